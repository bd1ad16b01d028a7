/*
 * Picks the camera for each shot from numbered groups. AddCamera files entries into groups 1 to
 * MaxGroup and creates empty groups for any gaps; the selector owns the groups and deletes them.
 * Update keeps the current camera until its shot duration has passed on the shot timer. It then
 * takes the next entry, from the initial group the first time and from m_Groups.Next() afterwards,
 * and starts the camera's key animation so that it spans the shot. GetFade gives an eased factor
 * that rises from 0 to 1 and falls back over the same shot timer.
 */
#include "CameraSelector.h"

#include <Engine/Camera.h>
#include <Engine/Log.h>

#include <algorithm>
#include <cmath>

CameraSelector::CameraSelector()
    : m_nInitialGroup(0)
    , m_bUseInitialGroup(true)
    , m_ShotTimer(1.0f, 0.0f, GetGlobalTimer())
    , m_fShotDuration(0.0f)
    , m_fFadeTime(1.0f)
    , m_bNoGroupsLogged(false)
    , m_bEmptyGroupLogged(false)
{
}

CameraSelector::~CameraSelector()
{
    for (CameraGroup* group : m_Groups.m_Items)
        delete group;
}

void CameraSelector::AddCamera(const CameraEntry& entry)
{
    // A shot without length would switch every frame and give its animation no speed; a group
    // past the two-digit numbers of the names would create that many empty groups.
    if (entry.group <= 0 || entry.group > MaxGroup || !(entry.duration > 0.0f))
    {
        PrintToLog(&g_Log, "Bad camera %s.\n", entry.camera ? entry.camera->GetName().c_str() : "");
        return;
    }
    // Groups are 1-based: an entry for group 3 with one group present adds groups 2 and 3, and
    // group 2 stays empty unless it is filled later.
    while (static_cast<int>(m_Groups.m_Items.size()) < entry.group)
        m_Groups.Add(new CameraGroup());
    m_Groups.m_Items[entry.group - 1]->Add(entry);
}

Camera* CameraSelector::Update()
{
    if (m_ShotTimer.GetTime() < static_cast<double>(m_fShotDuration))
        return m_Current.camera;
    if (m_Groups.m_Items.empty())
    {
        // Each warning is logged only once per selector, so a missing camera does not flood the
        // log every frame.
        if (!m_bNoGroupsLogged)
            PrintToLog(&g_Log, "Warning: No camera groups, the camera stays.\n");
        m_bNoGroupsLogged = true;
        return m_Current.camera;
    }

    // The old camera stays where it is.
    if (m_Current.camera && m_Current.camera->IsAnimationStarted(true))
        m_Current.camera->SetAnimationSpeed(0.0001f);
    m_ShotTimer.SetTime(0.0f);

    CameraGroup* group = nullptr;
    if (m_bUseInitialGroup)
    {
        m_bUseInitialGroup = false;
        // m_nInitialGroup is used as a 0-based index clamped into the list: 7 with three groups
        // picks index 2, and -1 picks index 0.
        const int index = std::min(std::max(m_nInitialGroup, 0), static_cast<int>(m_Groups.m_Items.size()) - 1);
        group = m_Groups.m_Items[index];
    }
    else
        group = m_Groups.Next();

    // An empty group (a gap in the group numbers) gives the default entry: no camera.
    Camera* previous = m_Current.camera;
    m_Current = group ? group->Next() : CameraGroup::DefaultItem();
    m_fShotDuration = m_Current.duration;
    if (!m_Current.camera)
    {
        if (!m_bEmptyGroupLogged)
            PrintToLog(&g_Log, "Warning: Empty camera group, the camera stays.\n");
        m_bEmptyGroupLogged = true;
        m_Current.camera = previous;
        return m_Current.camera;
    }

    // The whole key range plays once over the shot.
    const std::vector<float>& times = m_Current.camera->GetKeyTimes();
    // Key times are scaled by 1000 and the speed is chosen so that the key range spans the shot:
    // keys from 0 to 4 over a shot of duration 8 give start 0, end 4000 and speed 4000 / 8 * 0.001
    // = 0.5.
    const float start = times.empty() ? 0.0f : times.front() * 1000.0f;
    const float end = times.empty() ? 0.0f : times.back() * 1000.0f;
    const float speed = (end - start) / m_Current.duration * 0.001f;
    m_Current.camera->StartMatrixAnimation(static_cast<unsigned int>(start), static_cast<unsigned int>(end), 0.0f,
                                           speed, -1, true, false);
    return m_Current.camera;
}

float CameraSelector::GetFade()
{
    const double t = m_ShotTimer.GetTime();
    const double fade = m_fFadeTime;
    const double duration = m_fShotDuration;
    // Without a fade time the factor is 1 inside the shot and 0 outside it.
    if (!(fade > 0.0))
        return t >= 0.0 && t <= duration ? 1.0f : 0.0f;
    double a = 1.0;
    if (t <= fade)
        a = t / fade;
    else if (t > duration - fade)
        a = (duration - t) / fade;
    a = std::min(1.0, std::max(0.0, a));
    const double pi = 3.14159265358979323846;
    // (sin(pi a - pi/2) + 1) / 2 eases the linear ramp: a = 0, 0.5 and 1 give 0, 0.5 and 1, and a
    // = 0.25 gives about 0.15. With fade 1 and duration 6, t = 5.5 gives a = 0.5.
    return static_cast<float>((std::sin(pi * a - pi / 2.0) + 1.0) / 2.0);
}
