// Yachts sailing between their markers one trip at a time, and the clock's hands.
#include "Dovenmere.h"

#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>
#include <Engine/StringFormat.h>
#include <Engine/Timer.h>

#include <algorithm>
#include <ctime>

void CDovenmere::InitYachts()
{
    // Without a main scene no trip is built and m_pCurrentYachtTrip is not set here.
    if (!m_pMainScene)
        return;
    // paths[k] holds the marker positions of path k+1 in the order GetObjects returns them, and
    // reversed[k] holds the same points back to front, so the second yacht sails each path the
    // other way.
    std::vector<D3DXVECTOR3> paths[2], reversed[2];
    for (int n = 1; n <= 2; ++n)
    {
        for (Object* marker : m_pMainScene->GetObjects(FormatString("Yacht%02i_.*", n)))
            paths[n - 1].push_back(*marker->GetWorldPosition());
        reversed[n - 1].assign(paths[n - 1].rbegin(), paths[n - 1].rend());
        // A path with fewer than two markers is only logged here; the loop below skips it for both
        // yachts.
        if (paths[n - 1].size() < 2)
            PrintToLog(&g_Log, "Failed to find the markers of yacht path %i\n", n);
    }
    std::vector<Material*> materials[4];
    // Each stem ends with a space, so set 0 looks up "Yacht_L1 01" to "Yacht_L1 08". A missing
    // material is logged and left out, which moves every later material of that set one mesh
    // earlier when Start assigns them by index.
    const char* const stems[4] = {"Yacht_L1 ", "Yacht_L2 ", "Yacht_R1 ", "Yacht_R2 "};
    for (int set = 0; set < 4; ++set)
        for (int i = 1; i <= 8; ++i)
        {
            const std::string name = FormatString("%s%02i", stems[set], i);
            if (Material* material = m_pMainScene->GetMaterial(name))
                materials[set].push_back(material);
            else
                PrintToLog(&g_Log, "Failed to find yacht material %s\n", name.c_str());
        }

    // One trip serves as a template: each Add copies its current objects, path and materials, and
    // the next Set calls overwrite them before the next copy.
    YachtTrip trip;
    const struct
    {
        const char* yacht;
        const char* dummy;
        const std::vector<D3DXVECTOR3>* paths;
        int materials;
    } yachts[2] = {{"Yacht01", "Dummy_Yacht01", paths, 0}, {"Yacht02", "Dummy_Yacht02", reversed, 2}};
    for (const auto& yacht : yachts)
    {
        GeomObject* model = m_pMainScene->GetGeomObject(yacht.yacht);
        Object* dummy = m_pMainScene->FindObject(yacht.dummy, 3);
        // A yacht without its model or dummy sails no trip.
        if (!model || !dummy)
        {
            PrintToLog(&g_Log, "Failed to find yacht objects %s and %s\n", yacht.yacht, yacht.dummy);
            continue;
        }
        trip.SetObjects(model, dummy);
        for (int path = 0; path < 2; ++path)
        {
            if (yacht.paths[path].size() < 2)
                continue;
            for (int set = 0; set < 2; ++set)
            {
                trip.SetPath(yacht.paths[path]);
                trip.SetMaterials(materials[yacht.materials + set]);
                m_Yachts.Add(trip);
            }
        }
    }
    // Tuning is bound only after every Add. Its links capture pointers into each stored trip, and
    // binding the template or binding before the vector stops growing would leave them pointing
    // elsewhere. Every trip shares the "Yacht" prefix, so one tuning value drives all of them.
    for (YachtTrip& item : m_Yachts.m_Items)
        item.BindTuning(&m_Tuning, "Yacht");
    if (m_Yachts.m_Items.empty())
        return;
    m_pCurrentYachtTrip = &m_Yachts.Next();
    m_pCurrentYachtTrip->Start();
    m_pCurrentYachtTrip->SetRandomStartTime();
}

void CDovenmere::UpdateYachts()
{
    if (!m_pCurrentYachtTrip)
        return;
    m_pCurrentYachtTrip->Update();
    // The chooser returns a least-used trip other than the one just sailed, unless it is the only
    // trip.
    if (m_pCurrentYachtTrip->IsReadyForNext())
    {
        m_pCurrentYachtTrip = &m_Yachts.Next();
        m_pCurrentYachtTrip->Start();
    }
}

void CDovenmere::InitClockHands()
{
    if (!m_pMainScene)
        return;
    for (Object* hand : m_pMainScene->GetObjects("Clock_Arrow_hour.*"))
        m_HourHands.push_back(ClockHand{hand->GetLocalMatrix(), hand});
    for (Object* hand : m_pMainScene->GetObjects("Clock_Arrow_min.*"))
        m_MinuteHands.push_back(ClockHand{hand->GetLocalMatrix(), hand});
}

void CDovenmere::UpdateClockHands()
{
    if (m_HourHands.empty() && m_MinuteHands.empty())
        return;
    const __time64_t now = GetEngineTime();
    const struct tm* local = _localtime64(&now);
    if (!local)
        return;
    // Hours run from 0 to 24 with minutes folded in. At 15:30:00 hours is 15.5 and minutes is 30,
    // giving angles of about 8.11 and 3.14; twelve hours at 0.5233 is close to one full turn, so
    // 15:30 shows almost the same pose as 3:30.
    const float hours = static_cast<float>(local->tm_hour) + static_cast<float>(local->tm_min) / 60.0f;
    const float minutes = static_cast<float>(local->tm_min) + static_cast<float>(local->tm_sec) / 60.0f;
    // Close to 6.28 / 12 and 6.28 / 60, as the clock has always turned.
    const float hourAngle = hours * 0.523333371f;
    const float minuteAngle = minutes * 0.104666673f;
    D3DXMATRIX hourTurn, minuteTurn;
    D3DXMatrixRotationZ(&hourTurn, -hourAngle);
    D3DXMatrixRotationZ(&minuteTurn, -minuteAngle);
    for (const std::vector<ClockHand>* hands : {&m_HourHands, &m_MinuteHands})
        for (const ClockHand& hand : *hands)
        {
            // D3DX multiplies row vectors, so the turn about the hand's own Z axis is applied
            // before its authored matrix.
            hand.object->SetLocalMatrix((hands == &m_HourHands ? hourTurn : minuteTurn) * hand.initial);
            if (hand.object->IsStatic())
                hand.object->MakeDynamic();
        }
}
