#pragma once

#include <Engine/Timer.h>

#include "RandomChooser.h"

class Camera;

// One scene camera of a shot sequence: its group (from 1) and its shot length.
struct CameraEntry
{
    Camera* camera = nullptr;
    float duration = 10.0f;
    int group = 1;
};

typedef RandomChooser<CameraEntry> CameraGroup;

// The scene cameras in groups: plays one camera for its own duration, then the least-used
// camera of the least-used other group, fading in and out at each end of a shot.
class CameraSelector
{
public:
    CameraSelector();
    ~CameraSelector();

    // Highest group number a camera may name.
    static constexpr int MaxGroup = 99;

    // Files a camera into its group, creating the groups up to it.
    void AddCamera(const CameraEntry& entry);
    // Switches shots when the current one is over; the current camera (null when none).
    Camera* Update();
    // 0 at both ends of a shot, 1 in between, with a cosine ease over the fade time.
    float GetFade();
    void SetFadeTime(float seconds) { m_fFadeTime = seconds; }

    int m_nInitialGroup;
    RandomChooser<CameraGroup*> m_Groups;
    bool m_bUseInitialGroup;
    CameraEntry m_Current;
    CLocalTimer m_ShotTimer;
    float m_fShotDuration;
    float m_fFadeTime;

private:
    CameraSelector(const CameraSelector&) = delete;
    CameraSelector& operator=(const CameraSelector&) = delete;

    bool m_bNoGroupsLogged;
    bool m_bEmptyGroupLogged;
};
