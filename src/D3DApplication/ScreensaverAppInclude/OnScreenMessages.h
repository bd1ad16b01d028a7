#pragma once

#include <Engine/Timer.h>

#include <string>
#include <vector>

class CachedText;

// One fading text on the screen.
struct OnScreenMessage
{
    std::string m_strText;
    float m_fStartTime;
    float m_fDuration;
    float m_fX;
    float m_fY;
    float m_Color[4];
    float m_fScale;
    // Opacity (0..255) at which the message was drawn last.
    int m_nCurrentAlpha;
};

// The process-wide list of short texts that fade in, stay and fade out, drawn
// with a dark shadow. Main thread only.
class OnScreenMessages
{
public:
    static OnScreenMessages* GetInstance();

    void Add(const std::string& text, float x, float y, const float color[4], float scale, float delay,
             float duration);
    // Drops the messages whose time is over and queues the visible ones.
    void Draw(CachedText& text);

    float m_fFadeInTime;
    float m_fFadeOutTime;
    float m_fShadowOffsetX;
    float m_fShadowOffsetY;
    CLocalTimer m_Timer;
    std::vector<OnScreenMessage> m_Messages;

private:
    OnScreenMessages();
};
