// The sky's extras: the lens flare of the sun "bb_Sun01", and the bird flock over the region of
// "Birdarea_center01", "Birdarea_height01" and "Birdarea_radius01".
#include "Dovenmere.h"

#include <Engine/GeomObject.h>
#include <Engine/LensFlares.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>

#include <cstdio>

namespace
{
// Nine flare textures, "Flare01.jpg" to "Flare09.jpg". The loop below passes i * 0.1 as the third
// AddFlare argument, so the flares get 0.1, 0.2 … 0.9 in loading order.
const int FlareCount = 9;
const unsigned FlareSize = 256;
} // namespace

// The old system is dropped first, so a repeated call replaces it. Without a scene or a "bb_Sun01"
// object, no system is left at all, and RenderLensFlares tests for exactly that.
void CDovenmere::InitLensFlares()
{
    PrintToLog(&g_Log, "Init lens flares\n");
    m_pLensFlares.reset();
    Object* sun = m_pMainScene ? m_pMainScene->FindObject("bb_Sun01", 3) : nullptr;
    if (!sun)
        return;
    m_pLensFlares.reset(new LensFlaresSystem(m_pd3dDevice, sun->GetWorldMatrix(), 0.0f, 0.0f));
    for (int i = 1; i <= FlareCount; ++i)
    {
        char texture[32];
        // "%02i" pads to two digits: i = 1 gives "Flare01.jpg" and i = 9 gives "Flare09.jpg", both
        // well inside the 32-byte buffer.
        std::snprintf(texture, sizeof(texture), "Flare%02i.jpg", i);
        m_pLensFlares->AddFlare(texture, FlareSize, static_cast<float>(i) * 0.1f);
    }
    // Flare sizes in the tuning are pixels of a 1080-line screen.
    const float scale = (static_cast<float>(m_d3dsdBackBuffer.Height) * (1.0f / 768.0f)) * 768.0f / 1080.0f;
    // The scale above reduces to the back-buffer height divided by 1080. A 1080-line buffer gives
    // 1.0, and a 720-line buffer gives about 0.667, shrinking every tuned flare size by that
    // factor.
    m_pLensFlares->RegisterTuning(scale, "LensFlares.", &m_Tuning);
}

void CDovenmere::RenderLensFlares()
{
    if (m_pLensFlares && m_pMainScene)
        m_pLensFlares->Render(m_pMainScene->GetActiveCamera());
}

// Needs the three marker objects and the template "Bird01". If any one is missing, the method logs
// and returns before CreateBirds, and the flock is never set up.
void CDovenmere::InitBirdFlock()
{
    if (!m_pMainScene)
        return;
    const char* const names[] = {"Birdarea_center01", "Birdarea_height01", "Birdarea_radius01"};
    D3DXVECTOR3 places[3];
    for (int i = 0; i < 3; ++i)
    {
        Object* object = m_pMainScene->FindObject(names[i], 3);
        if (!object)
        {
            PrintToLog(&g_Log, "Error: no bird area object \"%s\": the birds are not created.\n", names[i]);
            return;
        }
        // The slots follow the order of names: 0 is the centre, 1 the height marker and 2 the
        // radius marker.
        places[i] = *object->GetWorldPosition();
    }
    GeomObject* bird = m_pMainScene->GetGeomObject("Bird01");
    if (!bird)
    {
        PrintToLog(&g_Log, "Error: no bird \"Bird01\": the birds are not created.\n");
        return;
    }
    m_BirdFlock.CreateBirds(bird, m_pMainScene);
    const D3DXVECTOR3 toRim = places[2] - places[0];
    const D3DXVECTOR3 toTop = places[1] - places[0];
    // The radius is the centre-to-rim distance, and the height is twice the centre-to-top
    // distance. A top marker 50 units above the centre gives a height of 100.
    m_BirdFlock.SetArea(places[0], D3DXVec3Length(&toRim), 2.0f * D3DXVec3Length(&toTop));
    m_BirdFlock.SetSpawnInterval(1.0f);
    m_BirdFlock.SetParameters(0.7f, 1.1f, 6000.0f, 20000.0f, 20000.0f);
    // Flapping over frames 0 to 30 of the template's animation, gliding over frames 30 to 80.
    const float frameTime = bird->GetFrameTime();
    // Frame index times frame time, times 1000, truncated to an int. With a frame time of 1/30,
    // frame 30 gives 1000 and frame 80 gives about 2666.
    const int flapEnd = static_cast<int>(frameTime * 30.0f * 1000.0f);
    m_BirdFlock.SetAnimationRanges(0, flapEnd, flapEnd, static_cast<int>(frameTime * 80.0f * 1000.0f));
    // One update at the current timer value gives the new flock a state before the first frame
    // draws it.
    m_BirdFlock.Update(static_cast<float>(m_Timer.GetTime()));
    // The template and its GeomObject children are hidden, so only the birds the flock draws from
    // it are seen.
    bird->SetVisible(false, false);
    for (unsigned i = 0; i < bird->GetChildCount(); ++i)
        if (IsGeomObject(bird->GetChild(i)))
            static_cast<GeomObject*>(bird->GetChild(i))->SetVisible(false, true);
}

void CDovenmere::UpdateBirdFlock()
{
    // Each frame's update adds a fixed 25 to the timer value before the flock is drawn.
    m_BirdFlock.Update(static_cast<float>(m_Timer.GetTime()) + 25.0f);
    m_BirdFlock.Render(m_pd3dDevice);
}
