#pragma once

#include <Engine/Timer.h>

#include "RandomChooser.h"

#include <memory>
#include <utility>
#include <vector>

class Object;
class SoundObject;

// A set of sounds started at random places after random waits: each slot waits its own
// random time, then plays the least-used sound at the least-used place and waits again.
class RandomSoundSet
{
public:
    RandomSoundSet();
    ~RandomSoundSet();

    // n slots (0 to MaxSlots), each waiting a new random time from now.
    void SetSlotCount(int n);
    static constexpr int MaxSlots = 32;
    // A place where a sound may start (a null object is kept as well).
    void AddPosition(Object* object);
    // Starts the sounds of the slots that are due and moves the playing ones with their objects.
    void Update();
    // A wait in seconds between the minimum and the maximum; the minimum when it is the larger.
    float RandomWait() const;
    // Times a started sound plays in a row; the minimum when it is the larger.
    int RandomLoopCount() const;

    float m_fMinWait;
    float m_fMaxWait;
    int m_nMinLoops;
    int m_nMaxLoops;
    int m_nSlotCount;
    // One timer per slot; a slot is due when its timer reads above 0.
    std::vector<std::unique_ptr<CLocalTimer>> m_Slots;
    // Sounds started and not yet finished, with the object each follows.
    std::vector<std::pair<SoundObject*, Object*>> m_Playing;
    RandomChooser<Object*> m_Positions;
    RandomChooser<SoundObject*> m_Sounds;

private:
    RandomSoundSet(const RandomSoundSet&) = delete;
    RandomSoundSet& operator=(const RandomSoundSet&) = delete;
};
