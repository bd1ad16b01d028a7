/*
 * Starts sounds from one pool at places from another after random waits, then keeps each playing
 * sound moving with its place. SetSlotCount builds the slots, and no sound can start before it is
 * called. Each slot's timer starts at minus a random wait. When a slot's timer passes 0, Update
 * rearms it, takes the next sound and place from the two RandomChooser pools, positions the sound
 * and plays it a random number of times. m_Playing then follows each started sound until it stops.
 */
#include "RandomSoundSet.h"

#include <Engine/Log.h>
#include <Engine/Object.h>
#include <Engine/SoundObject.h>

#include <algorithm>
#include <cstdlib>

RandomSoundSet::RandomSoundSet()
    : m_fMinWait(0.0f), m_fMaxWait(0.0f), m_nMinLoops(1), m_nMaxLoops(1), m_nSlotCount(0)
{
}

RandomSoundSet::~RandomSoundSet() = default;

float RandomSoundSet::RandomWait() const
{
    if (m_fMinWait > m_fMaxWait)
        return m_fMinWait;
    // This assumes rand() tops out at 32767. With a minimum of 2, a maximum of 6 and rand() at
    // 16383, the wait is about 0.5 × 4 + 2 = 4.
    return static_cast<float>(rand()) / 32767.0f * (m_fMaxWait - m_fMinWait) + m_fMinWait;
}

int RandomSoundSet::RandomLoopCount() const
{
    // A minimum of 1 and a maximum of 3 give a range of 3, so the result is 1, 2 or 3.
    const int range = m_nMaxLoops - m_nMinLoops + 1;
    if (range <= 0)
        return m_nMinLoops;
    return m_nMinLoops + rand() % range;
}

void RandomSoundSet::SetSlotCount(int n)
{
    if (n > MaxSlots)
    {
        PrintToLog(&g_Log, "Warning: %d sound slots asked for, %d are made.\n", n, MaxSlots);
        n = MaxSlots;
    }
    // A negative count becomes 0, which leaves no slots and starts no sound.
    n = std::max(n, 0);
    m_nSlotCount = n;
    m_Slots.clear();
    for (int i = 0; i < n; ++i)
        m_Slots.emplace_back(new CLocalTimer(1.0f, 0.0f, GetGlobalTimer()));
    for (std::unique_ptr<CLocalTimer>& slot : m_Slots)
        slot->SetTime(-RandomWait());
}

void RandomSoundSet::AddPosition(Object* object) { m_Positions.Add(object); }

void RandomSoundSet::Update()
{
    if (m_Positions.m_Items.empty() || m_Sounds.m_Items.empty())
        return;
    for (std::unique_ptr<CLocalTimer>& slot : m_Slots)
    {
        if (!(slot->GetTime() > 0.0))
            continue;
        // The slot is rearmed before choosing, so a slot that draws a null sound still waits a
        // full new interval.
        slot->SetTime(-RandomWait());
        SoundObject* sound = m_Sounds.Next();
        Object* place = m_Positions.Next();
        if (!sound)
            continue;
        m_Playing.emplace_back(sound, place);
        // A place without an object leaves the sound where it last was.
        if (place)
            sound->SetPosition(*place->GetWorldPosition());
        sound->PlayBuffer(static_cast<DWORD>(RandomLoopCount()));
    }
    for (size_t i = 0; i < m_Playing.size();)
    {
        SoundObject* sound = m_Playing[i].first;
        Object* object = m_Playing[i].second;
        if (sound->m_pDSBuffer && sound->IsPlaying())
        {
            if (object)
                sound->SetPosition(*object->GetWorldPosition());
            // The index moves on only for kept entries. After an erase the same index already
            // holds the next entry.
            ++i;
        }
        else
            m_Playing.erase(m_Playing.begin() + static_cast<std::ptrdiff_t>(i));
    }
}
