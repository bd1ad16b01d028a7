// Hotkeys, the input that closes the screen saver, the help list and the
// mute message.
#include "ScreensaverAppInclude/ScreensaverApp.h"

#include "ScreensaverAppInclude/OnScreenMessages.h"

#include <Engine/Camera.h>
#include <Engine/ControlledCamera.h>
#include <Engine/Log.h>
#include <Engine/MusicPlayer.h>
#include <Engine/Screenshot.h>
#include <Engine/SoundObject.h>
#include <Engine/SystemHelpers.h>

#include <exception>

namespace
{
const int KeyF1 = VK_F1;
const int KeyW = 'W';
const int KeyF = 'F';
const int KeyM = 'M';
const int KeyP = 'P';
const int KeyS = 'S';
const int KeyF9 = VK_F9;

void SetAspectOfCamera(Object* object, void* data)
{
    if (Camera* camera = dynamic_cast<Camera*>(object))
        camera->SetAspect(*static_cast<float*>(data));
}

D3DXCOLOR SplitArgb(D3DCOLOR color)
{
    return D3DXCOLOR(((color >> 16) & 0xFF) / 255.0f, ((color >> 8) & 0xFF) / 255.0f, (color & 0xFF) / 255.0f,
                     ((color >> 24) & 0xFF) / 255.0f);
}
} // namespace

void CScreensaverApp::AddHotkey(int key, UINT message, const std::string& keyText, const std::string& description,
                                const std::function<bool(void*)>& callback, void* argument)
{
    HotkeyEntry entry;
    entry.m_nKey = key;
    entry.m_uMessage = message;
    entry.m_Callback = callback;
    entry.m_strKeyText = keyText;
    entry.m_strDescription = description;
    entry.m_pArgument = argument;
    m_Hotkeys.push_back(entry);
}

void CScreensaverApp::RegisterHotkeys()
{
    auto add = [this](int key, const char* keyText, const char* description) {
        const std::string translated = Translate(description);
        AddHotkey(key, WM_KEYDOWN, keyText, translated, [this](void* argument) { return OnHotkey(argument); },
                  reinterpret_cast<void*>(static_cast<intptr_t>(key)));
    };
    add(KeyF1, "F1", "- Help");
    if (!m_bNoWidescreenHotkey)
        add(KeyW, "W", "- Widescreen emulation");
    if (m_bFPSAllowed)
        add(KeyF, "F", "- Show FPS");
    add(KeyM, "M", "- Mute");
    add(KeyP, "P", "- Take a screenshot to My Pictures");
    if (!m_bWallpaperMode)
        add(KeyS, "S", "- Open settings");
    std::string recording;
    if (ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Quillfern", "EnableVideoRecording", recording, true) ==
            S_OK &&
        recording == "1")
        add(KeyF9, "F9", "- Start/stop video recording");
}

bool CScreensaverApp::OnKeyOrButton(HWND hWnd, UINT msg, WPARAM wParam, LPARAM)
{
    const int key = static_cast<int>(wParam);
    // GetKeyState reports a held key in its high bit (0x8000). Hotkeys fire only while neither
    // Control key is held, so a Control+key press skips the list and goes on to the camera check
    // and then to closing.
    if (!(GetKeyState(VK_LCONTROL) & 0x8000) && !(GetKeyState(VK_RCONTROL) & 0x8000))
    {
        for (size_t i = 0; i < m_Hotkeys.size(); ++i)
        {
            // A callback may add entries: copy before calling.
            const HotkeyEntry entry = m_Hotkeys[i];
            // The first entry whose key and message match and whose callback returns true consumes
            // the event. An entry that returns false lets the search go on. If no entry consumes
            // it, the event falls through to the code below, which closes the screen saver once
            // the first frame is drawn.
            if (entry.m_nKey == key && entry.m_uMessage == msg && entry.m_Callback && entry.m_Callback(entry.m_pArgument))
                return true;
        }
    }
    // The free camera's keys and buttons steer it.
    Camera* camera = m_pMainScene ? m_pMainScene->GetActiveCamera() : nullptr;
    // The name is checked before the dynamic_cast, so only a camera named "ControlledCamera" can
    // keep its steering keys from closing the screen saver.
    if (camera && camera->GetName() == "ControlledCamera")
    {
        CControlledCamera* controlled = dynamic_cast<CControlledCamera*>(camera);
        if (controlled && controlled->IsControlKey(key))
            return true;
    }
    // Until the first frame is drawn, every key and button is swallowed, so input left over from
    // startup cannot end the screen saver.
    if (!m_bFirstFrameDrawn)
        return true;
    // A Print Screen key-down is not consumed, but it does not close the screen saver either.
    if (msg == WM_KEYDOWN && key == VK_SNAPSHOT)
        return false;
    // Any other input ends the run: m_bActive is cleared, and WM_CLOSE is posted rather than sent,
    // so the window closes after this handler returns.
    m_bActive = 0;
    PostMessageA(hWnd, WM_CLOSE, 0, 0);
    return false;
}

bool CScreensaverApp::OnMouseMove(HWND hWnd, UINT, WPARAM, LPARAM lParam)
{
    if (!m_bFirstFrameDrawn)
        return true;
    // A nonzero DisableOnMouseActivate means mouse movement never closes the screen saver.
    if (GetIntSetting("DisableOnMouseActivate") != 0)
        return false;
    // The coordinates go through short so that negative positions, such as those on a monitor left
    // of the primary one, keep their sign.
    const int x = static_cast<short>(LOWORD(lParam));
    const int y = static_cast<short>(HIWORD(lParam));
    // A stored value of -1 means no position is known yet. The first move only records where the
    // mouse is, and a later move to any other point closes the screen saver.
    if (m_nLastMouseX == -1)
        m_nLastMouseX = x;
    if (m_nLastMouseY == -1)
        m_nLastMouseY = y;
    if (x != m_nLastMouseX || y != m_nLastMouseY)
    {
        m_bActive = 0;
        PostMessageA(hWnd, WM_CLOSE, 0, 0);
    }
    else
    {
        m_nLastMouseX = x;
        m_nLastMouseY = y;
    }
    return false;
}

bool CScreensaverApp::OnMuteMessage(HWND, UINT, WPARAM wParam, LPARAM)
{
    // A nonzero wParam mutes both sounds and music. Zero restores sounds to 100 and music to the
    // MusicVolumePercentage setting. The message is never marked as consumed.
    SetSoundsVolume(wParam ? 0 : 100, false);
    if (m_pMusicPlayer)
        m_pMusicPlayer->SetVolume(static_cast<DWORD>(wParam ? 0 : GetIntSetting("MusicVolumePercentage")));
    return false;
}

bool CScreensaverApp::OnHotkey(void* argument)
{
    // The argument holds the key code that RegisterHotkeys stored in it, so the cases here are the
    // same constants that were registered.
    switch (static_cast<int>(reinterpret_cast<intptr_t>(argument)))
    {
    case KeyF1:
        ShowHelp();
        return true;
    case KeyW:
    {
        // Returning false here means the press is not consumed, so OnKeyOrButton goes on and the
        // key closes the screen saver like any other key.
        if (m_bNoWidescreenHotkey || *m_Tuning.GetValuePtrWithDefault(0.0f, "Tuning.EnableDraw") >= 0.5f ||
            m_bSpanning)
            return false;
        m_bWidescreenEmulation = !m_bWidescreenEmulation;
        // The new ratio is either the emulated one or the monitor's, and it is pushed into every
        // camera in the scene, because ".*" matches every object name.
        m_fMonitorAspectRatio = m_bWidescreenEmulation ? m_fEmulatedAspectRatio : GetMonitorAspectRatio();
        if (m_pMainScene)
            m_pMainScene->ForEachObjectMatching(".*", SetAspectOfCamera, &m_fMonitorAspectRatio);
        m_bWidescreenChanged = true;
        return true;
    }
    case KeyF:
        if (!m_bFPSAllowed)
            return false;
        m_bFPSChanged = true;
        m_nShowFPS = m_nShowFPS ? 0 : 1;
        return true;
    case KeyM:
        SoundObject::ToggleMuteAll();
        if (m_pMusicPlayer)
            m_pMusicPlayer->ToggleMute();
        return true;
    case KeyP:
    {
        // The global clock stands still while the screenshot is taken, so the capture time does
        // not jump the animation. A std::exception from Screenshot is logged, and the clock is
        // resumed after it.
        CTimer* clock = GetGlobalTimer();
        clock->Pause();
        try
        {
            Screenshot(m_dwCurMonitor, m_bMultiHeadDevice != 0, m_pd3dDevice, m_strAppName.c_str(), nullptr);
        }
        catch (const std::exception& error)
        {
            PrintToLog(&g_Log, "Error: %s\n", error.what());
        }
        clock->Resume();
        return true;
    }
    case KeyS:
        // S sets the flags for opening the settings on exit, then returns false so that the key
        // goes on to close the screen saver.
        m_bOpenSettingsOnExit = true;
        m_bResetDeviceOnCleanup = true;
        return false;
    case KeyF9:
        // F9 is only consumed here, so it does not close the screen saver.
        return true;
    default:
        return false;
    }
}

void CScreensaverApp::ShowHelp()
{
    // The help clock is created on first use as a child of the global timer. Its time is measured
    // from the last layout, because that layout resets it to 0.
    if (!m_pHelpClock)
        m_pHelpClock.reset(new CLocalTimer(1.0f, 0.0f, GetGlobalTimer()));
    OnScreenMessages* messages = OnScreenMessages::GetInstance();
    const float c = static_cast<float>(m_pHelpClock->GetTime());
    // A fresh list is queued on the first call, or once more than 7 s have passed since the last
    // layout. Otherwise the code below works on the messages already shown.
    if (m_bHelpFirstShow || c > 7.0f)
    {
        m_bHelpFirstShow = false;
        const float sx = m_fScaleX, sy = m_fScaleY;
        const float s = GetLineSpacing(m_d3dsdBackBuffer.Width);
        // The key column sits at 37 scaled pixels and the description column 20 scaled pixels to
        // its right. Rows are 15 scaled pixels plus twice the line spacing apart.
        const int x0 = static_cast<int>(37.0f * sx);
        const int x1 = static_cast<int>(20.0f * sx + x0);
        int y = static_cast<int>((m_nHelpOffset + 100) * sy);
        const int step = static_cast<int>(15.0f * sy + 2.0f * s);
        // Each colour channel comes from a logo tuning value, truncated to an int and masked into
        // 0..255.
        const int r = static_cast<int>(*m_Tuning.GetValuePtrWithDefault(0.0f, "LogoColorR")) & 0xFF;
        const int g = static_cast<int>(*m_Tuning.GetValuePtrWithDefault(0.0f, "LogoColorG")) & 0xFF;
        const int b = static_cast<int>(*m_Tuning.GetValuePtrWithDefault(0.0f, "LogoColorB")) & 0xFF;
        const float colour[4] = {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f};
        // Each row appears 0.1 s after the one before it and lives 0.25 s less, so later rows
        // leave earlier. With six rows, d ends at 0.6 and t at 5.5. Those end values, one step
        // past the last row, are kept for a second press.
        float d = 0.0f, t = 7.0f;
        for (const HotkeyEntry& entry : m_Hotkeys)
        {
            if (entry.m_strKeyText.empty() || entry.m_strDescription.empty())
                continue;
            messages->Add(entry.m_strKeyText, static_cast<float>(x0), static_cast<float>(y), colour, m_TextScale, d, t);
            messages->Add(entry.m_strDescription, static_cast<float>(x1), static_cast<float>(y), colour, m_TextScale,
                          d, t);
            d += 0.1f;
            y += step;
            t -= 0.25f;
        }
        m_fHelpDelay = d;
        m_fHelpDuration = t;
        m_pHelpClock->SetTime(0.0f);
        return;
    }
    // On a second press while the list is fully visible (after fade-in plus delay, before
    // fade-out), T is the visible time left. Every message in the instance has its start time
    // moved back by T, and the help clock is moved on by T. For example, with t=5.5, d=0.6,
    // fi=fo=0.5 and c=2, T=5.5-0.9-0.5=4.1 and the clock becomes 6.1, so another press does
    // nothing until the clock passes 7.
    const float fi = messages->m_fFadeInTime, fo = messages->m_fFadeOutTime;
    const float d = m_fHelpDelay, t = m_fHelpDuration;
    if (c > fi + d && c < t + d - fo)
    {
        const float T = t - (c - fi - d) - fo;
        for (OnScreenMessage& message : messages->m_Messages)
            message.m_fStartTime -= T;
        m_pHelpClock->SetTime(c + T);
    }
}

// DrawHotkeyList uses the same column and row layout as ShowHelp, but it draws at once into m_Text
// with the caller's colour, origin and line height. The key column's x is truncated through
// unsigned.
void CScreensaverApp::DrawHotkeyList(D3DCOLOR color, unsigned x, unsigned y, unsigned lineHeight)
{
    const float sx = m_fScaleX, sy = m_fScaleY;
    const float s = GetLineSpacing(m_d3dsdBackBuffer.Width);
    const float x0 = static_cast<float>(static_cast<unsigned>(x * sx));
    const int x1 = static_cast<int>(20.0f * sx + x0);
    int yy = static_cast<int>(y * sy);
    const int step = static_cast<int>(lineHeight * sy + 2.0f * s);
    const D3DXCOLOR colour = SplitArgb(color);
    for (const HotkeyEntry& entry : m_Hotkeys)
    {
        if (entry.m_strKeyText.empty() || entry.m_strDescription.empty())
            continue;
        m_Text.AddTextAligned(entry.m_strKeyText, D3DXVECTOR2(x0, static_cast<float>(yy)), D3DXVECTOR2(0.0f, 1.0f),
                              colour, m_TextScale);
        m_Text.AddTextAligned(entry.m_strDescription, D3DXVECTOR2(static_cast<float>(x1), static_cast<float>(yy)),
                              D3DXVECTOR2(0.0f, 1.0f), colour, m_TextScale);
        yy += step;
    }
}

int CScreensaverApp::GetHelpAlpha()
{
    const OnScreenMessages* messages = OnScreenMessages::GetInstance();
    // The alpha is taken from the first queued message only, and is 0 when the queue is empty.
    return messages->m_Messages.empty() ? 0 : messages->m_Messages.front().m_nCurrentAlpha;
}
