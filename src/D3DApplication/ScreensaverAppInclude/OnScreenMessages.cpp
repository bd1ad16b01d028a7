/*
 * Keeps a process-wide list of timed screen messages. Add stamps each message with a start time on
 * the object's own timer. Draw drops the messages past their duration and adds the rest to the
 * cached text, faded at both ends and with a black copy.
 */
#include "ScreensaverAppInclude/OnScreenMessages.h"

#include <Engine/CachedText.h>

OnScreenMessages::OnScreenMessages()
    : m_fFadeInTime(0.25f), m_fFadeOutTime(0.25f), m_fShadowOffsetX(0.8f), m_fShadowOffsetY(0.9f),
      m_Timer(1.0f, 0.0f, GetGlobalTimer())
{
}

OnScreenMessages* OnScreenMessages::GetInstance()
{
    // Lives until the process ends.
    static OnScreenMessages* instance = new OnScreenMessages();
    return instance;
}

void OnScreenMessages::Add(const std::string& text, float x, float y, const float color[4], float scale,
                           float delay, float duration)
{
    OnScreenMessage message;
    message.m_strText = text;
    // The start is now plus the delay: at time 10, with delay 2 and duration 3, the message shows
    // from 12 to 15.
    message.m_fStartTime = static_cast<float>(m_Timer.GetTime()) + delay;
    message.m_fDuration = duration;
    message.m_fX = x;
    message.m_fY = y;
    for (int i = 0; i < 4; ++i)
        message.m_Color[i] = color[i];
    message.m_fScale = scale;
    message.m_nCurrentAlpha = 0;
    m_Messages.push_back(message);
}

void OnScreenMessages::Draw(CachedText& text)
{
    // A message that moves up into the place of a removed one waits for the next call.
    for (size_t i = 0; i < m_Messages.size(); ++i)
    {
        const float t = static_cast<float>(m_Timer.GetTime());
        if (t - m_Messages[i].m_fStartTime > m_Messages[i].m_fDuration)
            m_Messages.erase(m_Messages.begin() + static_cast<std::ptrdiff_t>(i));
    }

    for (OnScreenMessage& message : m_Messages)
    {
        const float d = static_cast<float>(m_Timer.GetTime()) - message.m_fStartTime;
        // Nothing is drawn while the delay runs, or at exactly the start or end time.
        if (!(d > 0.0f && d < message.m_fDuration))
            continue;
        float a = message.m_Color[3];
        // With colour alpha 1, d 0.1 gives 0.4 in the fade-in. With duration 3 and d 2.9, the
        // fade-out also gives 0.4. A message shorter than 0.5 can take both factors.
        if (d < m_fFadeInTime)
            a = d / m_fFadeInTime * a;
        if (d > message.m_fDuration - m_fFadeOutTime)
            a = a * (message.m_fDuration - d) / m_fFadeOutTime;
        message.m_nCurrentAlpha = static_cast<int>(a * 255.0f);
        // The black copy is added first at the message's place, and the coloured copy after it,
        // shifted back by the shadow offsets.
        text.AddText(message.m_strText, D3DXVECTOR2(message.m_fX, message.m_fY), D3DXCOLOR(0.0f, 0.0f, 0.0f, a),
                     message.m_fScale);
        text.AddText(message.m_strText,
                     D3DXVECTOR2(message.m_fX - m_fShadowOffsetX, message.m_fY - m_fShadowOffsetY),
                     D3DXCOLOR(message.m_Color[0], message.m_Color[1], message.m_Color[2], a), message.m_fScale);
    }
}
