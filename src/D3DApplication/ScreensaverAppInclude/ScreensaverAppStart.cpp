// The device-object start: tuning links, widescreen emulation, gamma, texture
// quality, hotkeys, frame-rate limit, splash target, the scene's loading with
// its loading screen.
#include "ScreensaverAppInclude/ScreensaverApp.h"

#include <Engine/DXError.h>
#include <Engine/DXUtil.h>
#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/MusicPlayer.h>
#include <Engine/RenderToTexture.h>
#include <Engine/SoundObject.h>
#include <Engine/SystemHelpers.h>

#include <mmsystem.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// A viewport whose width-to-height ratio is above 32:9 is treated as spanning several monitors and
// is emulated at 32:9.
const float SpanningAspectRatio = 32.0f / 9.0f;
const unsigned LogoResourceId = 104;

// The value is clamped to 0..1 and rounded to the nearest byte, so 0.5 gives 127.5+0.5, truncated
// to 128.
DWORD ChannelByte(float c)
{
    if (c >= 1.0f)
        return 255;
    if (c <= 0.0f)
        return 0;
    return static_cast<DWORD>(static_cast<int>(c * 255.0f + 0.5f));
}

// Packs the channels in ARGB order, the reverse of what SplitArgb unpacks.
DWORD ToArgb(const D3DXCOLOR& color)
{
    return ChannelByte(color.a) << 24 | ChannelByte(color.r) << 16 | ChannelByte(color.g) << 8 |
           ChannelByte(color.b);
}

// The printf conversions of a format, "%%" left out.
std::vector<std::string> Conversions(const std::string& format)
{
    std::vector<std::string> result;
    // Each conversion runs from '%' across any flag, width, precision and length characters, and
    // includes the first other character. For "Loading... %.1i%%" the result is the single entry
    // "%.1i".
    for (size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] != '%')
            continue;
        if (i + 1 < format.size() && format[i + 1] == '%')
        {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < format.size() && strchr("-+ #0123456789.hlLqjzt", format[end]))
            ++end;
        result.push_back(format.substr(i, end + 1 - i));
        i = end;
    }
    return result;
}
} // namespace

// A gamma of 1 or less scales the entry linearly. Above 1, the entry follows a 1/gamma power
// curve, so with gamma 1.5 an entry of 32768 maps to about 41285.
WORD CScreensaverApp::GammaCurve(WORD entry, float gamma)
{
    if (gamma <= 1.0f)
        return static_cast<WORD>(static_cast<int>(entry * gamma));
    return static_cast<WORD>(static_cast<int>(65535.0 * std::pow(entry / 65535.0, 1.0 / gamma)));
}

void CScreensaverApp::ApplyTextureQuality()
{
    // A GraphicsQuality stored as an int takes priority, and a value of 2 or more means high
    // quality. Without it, HighQualityTextures is used as it stands.
    if (m_Settings.HasValue("GraphicsQuality", SettingsValue::KindInt))
        m_bHighQualityTextures = GetIntSetting("GraphicsQuality") >= 2 ? 1 : 0;
    else
        m_bHighQualityTextures = GetIntSetting("HighQualityTextures");
}

float CScreensaverApp::GetMonitorAspectRatio()
{
    switch (GetIntSetting("MonitorAspectRatio"))
    {
    case 0:
        return 1.25f;
    case 1:
        return 4.0f / 3.0f;
    case 2:
        return 16.0f / 9.0f;
    case 3:
        return 1.6f;
    case 4:
    {
        // The adapter index falls back to 0 when it is out of range. A zero desktop height keeps
        // the current ratio, so there is no division by zero.
        const D3DDISPLAYMODE& mode = m_Adapters[m_dwAdapter < D3DAPP_MAX_ADAPTERS ? m_dwAdapter : 0].d3ddmDesktop;
        if (mode.Height == 0)
            return m_fMonitorAspectRatio;
        return static_cast<float>(mode.Width) / static_cast<float>(mode.Height);
    }
    case 5:
        return 7.0f / 3.0f;
    default:
        return m_fMonitorAspectRatio;
    }
}

void CScreensaverApp::SetupWidescreenEmulation()
{
    // The emulation viewport starts as a copy of the full viewport, and then only its height and
    // Y, or its width and X, are narrowed.
    if (m_pd3dDevice)
        m_pd3dDevice->GetViewport(&m_FullViewport);
    m_EmulationViewport = m_FullViewport;
    const float width = static_cast<float>(m_FullViewport.Width);
    const float height = static_cast<float>(m_FullViewport.Height);
    const float pixelAspect = height > 0.0f ? width / height : 1.0f;
    // For example, 5760x1080 has a ratio of 5.33, which is above 3.56, so it counts as spanning.
    if (pixelAspect > SpanningAspectRatio)
    {
        m_fEmulatedAspectRatio = SpanningAspectRatio;
        m_bSpanning = true;
    }
    const float monitor = GetMonitorAspectRatio();
    // k corrects for pixels that are not square: it is the monitor's physical ratio divided by its
    // pixel ratio. For 1280x1024 on a 1.25 monitor, k is 1.0. Emulating 16:9 there gives bars:
    // h=1280/1.778=720 and Y=(1024-720)/2=152.
    const float k = width > 0.0f ? monitor * height / width : 1.0f;
    if (m_fEmulatedAspectRatio > pixelAspect)
    {
        const int h = static_cast<int>(width / m_fEmulatedAspectRatio * k);
        m_EmulationViewport.Height = static_cast<DWORD>(h);
        m_EmulationViewport.Y = static_cast<DWORD>(static_cast<int>((height - h) * 0.5f));
    }
    else
    {
        // When the emulated ratio is not wider than the pixels, the picture is narrowed to w and
        // centred horizontally instead.
        const int w = static_cast<int>(height * m_fEmulatedAspectRatio / k);
        m_EmulationViewport.Width = static_cast<DWORD>(w);
        m_EmulationViewport.X = static_cast<DWORD>(static_cast<int>((width - w) * 0.5f));
    }

    m_bWidescreenEmulation = false;
    // Emulation is on at start only outside wallpaper mode with WidescreenMode set, and only for a
    // 5:4 or 4:3 setting, or for an auto-detected desktop narrower than 1.59. The auto case
    // indexes adapters by CurMonitor.
    if (!m_bWallpaperMode && GetIntSetting("WidescreenMode") != 0)
    {
        const int setting = GetIntSetting("MonitorAspectRatio");
        if (setting == 0 || setting == 1)
            m_bWidescreenEmulation = true;
        else if (setting == 4)
        {
            const DWORD monitorIndex = static_cast<DWORD>(GetIntSetting("CurMonitor"));
            const D3DDISPLAYMODE& mode = m_Adapters[monitorIndex < D3DAPP_MAX_ADAPTERS ? monitorIndex : 0].d3ddmDesktop;
            if (mode.Height && static_cast<float>(mode.Width) / static_cast<float>(mode.Height) < 1.59f)
                m_bWidescreenEmulation = true;
        }
    }
    // The ratio the cameras use is the emulated one while emulating or spanning.
    m_fMonitorAspectRatio = m_bWidescreenEmulation || m_bSpanning ? m_fEmulatedAspectRatio : GetMonitorAspectRatio();
    // Monitors wider than 1.6 get no W hotkey. RegisterHotkeys reads this flag, so this setup has
    // to run before it.
    if (GetMonitorAspectRatio() > 1.6f)
        m_bNoWidescreenHotkey = true;
}

void CScreensaverApp::ApplyGamma()
{
    const int control = GetIntSetting("GammaControl");
    // For example, a control of 50 gives gamma 1.0, which leaves the ramp untouched, and 100 gives
    // 1.5.
    m_fGamma = control / 100.0f + 0.5f;
    if (control != 50 && m_pd3dDevice)
        DXUtil::SetGammaRamp(m_pd3dDevice, GammaCurve, m_fGamma);
}

void CScreensaverApp::ModifySize(const std::string&, uint32_t* width, uint32_t* height)
{
    // At low texture quality both sides are halved, so 1024x512 is loaded as 512x256. Map calls
    // this through SetTextureSizeModifier.
    if (m_bHighQualityTextures == 0)
    {
        *width >>= 1;
        *height >>= 1;
    }
}

void CScreensaverApp::ApplyCustomFrameRateLimit()
{
    std::string value;
    // When the registry value is missing, the current limit is left as it is.
    if (ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Quillfern", "CustomFPSLimit", value, true) != S_OK)
        return;
    const long n = strtol(value.c_str(), nullptr, 10);
    // A positive number becomes the limit. Zero, a negative number or a non-numeric value falls
    // back to the refresh rate.
    m_fFrameRateLimit = n > 0 ? static_cast<float>(n) : m_fRefreshRate;
}

HRESULT CScreensaverApp::InitDeviceObjects()
{
    CDebugInfo::GetInstance();
    m_Tuning.AddParameterLink3("Debug.Console.x", "Debug.Console.y", "Debug.Console.LineHeight",
                               [](float x, float y, float lineHeight) {
                                   CDebugInfo::GetInstance()->SetConsole(static_cast<int>(x), static_cast<int>(y),
                                                                         static_cast<int>(lineHeight));
                               });
    m_Tuning.AddParameterLink("Debug.VectorsLength", [](float length) { Mesh::SetDebugVectorsLength(length); });
    // Gives MultipassDepthBias a default of -0.00001 before the link to it is added.
    m_Tuning.GetValuePtrWithDefault(-0.00001f, "MultipassDepthBias");
    m_Tuning.AddParameterLink("MultipassDepthBias", [](float bias) { SetMultipassDepthBias(bias); });
    SoundObject::SetLoadingProgressHandler(&m_SoundLoadingProgress);

    // Widescreen setup has to come before RegisterHotkeys, which reads m_bNoWidescreenHotkey.
    // Texture quality and the size modifier have to be in place before LoadScene loads textures.
    SetupWidescreenEmulation();
    SetupOverlayFont();
    m_pDeviceManager = CDeviceManager::GetInstance();
    ApplyGamma();

    ApplyTextureQuality();
    Map::SetTextureSizeModifier(this);

    // The cursor is hidden only in fullscreen outside wallpaper mode, and only when it is not
    // requested to show.
    if (!m_bWallpaperMode && !m_bShowCursorWhenFullscreen && !m_bWindowed)
        SetCursor(nullptr);
    ApplyTextureFiltering();
    RegisterHotkeys();
    if (!m_bWallpaperMode)
        ApplyCustomFrameRateLimit();
    if (m_bWallpaperMode && m_bWallpaperRendererReady)
        SetupWallpaperMode();

    if (m_bSplashWanted && m_pd3dDevice)
    {
        // The splash target is the size of the back buffer. If creating it fails, any splash
        // already present is kept. On success, the old one is replaced.
        CRenderToTexture* splash = new CRenderToTexture();
        if (FAILED(splash->Create(m_pd3dDevice, false, m_d3dsdBackBuffer.Width, m_d3dsdBackBuffer.Height,
                                  D3DFMT_UNKNOWN)))
            delete splash;
        else
        {
            delete m_pSplash;
            m_pSplash = splash;
        }
    }

    LoadScene();

    if (m_bSoundStartPending || m_bMusicStartPending)
    {
        PrintToLog(&g_Log, "Sound initialization...\n");
        InitSound();
        PrintToLog(&g_Log, "Sound initialization completed\n");
    }
    // In wallpaper mode, sounds and music that the wallpaper settings exclude are muted by
    // toggling them once.
    if (m_bWallpaperMode)
    {
        if (m_bSoundRunning && !IsSoundsInWallpaper())
            SoundObject::ToggleMuteAll();
        if (m_bMusicRunning && m_pMusicPlayer && !IsMusicInWallpaper())
            m_pMusicPlayer->ToggleMute();
    }

    m_nShowFPS = m_bFPSAllowed && GetIntSetting("ShowFPS") != 0 ? 1 : 0;
    // A mismatch between the counted and the expected items shows how far the progress estimate
    // was off. The difference is printed signed, so a shortfall shows as negative.
    if (m_nLoadedItems != m_nExpectedItems)
        PrintToLog(&g_Log, "Loading index: %u of %u (diff. %i)\n", m_nLoadedItems, m_nExpectedItems,
                   static_cast<int>(m_nLoadedItems - m_nExpectedItems));
    // The large increment pushes the count past the expected total, which forces the 100 % frame.
    // If that frame was already drawn, the call frees the logo instead.
    DrawLoadingScreen(100000);
    return S_OK;
}

// Loading screen.

int CScreensaverApp::OnProgress(int, int)
{
    // Each progress report draws, subject to the throttle in DrawLoadingScreen, and pumps pending
    // messages, so the window stays responsive during a long load.
    DrawLoadingScreen(1);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        if (msg.message == WM_CLOSE)
        {
            // Closed while loading: the loading code does not run on, but the user's desktop
            // and the tray come back first (and a restart starts the new copy after that).
            PrintToLog(&g_Log, "WM_CLOSE while loading\n");
            if (m_bWallpaperMode)
                FinishWallpaperMode();
            g_Log.Close();
            ExitProcess(0);
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}

RECT CScreensaverApp::PlaceLogo(UINT imageWidth, UINT imageHeight, UINT backBufferWidth, UINT backBufferHeight,
                                float monitorAspect, float lowestBottom)
{
    // The logo is scaled against a 1080-pixel-high screen, or a 1920-pixel-wide one when the
    // aspect is 1 or less, then centred. It is moved up if its bottom would pass lowestBottom. For
    // example, an 800x400 image on 1920x1200 gives s≈1.11, w=888, h=444 and a rect from (516,378)
    // to (1404,822).
    const float s = monitorAspect > 1.0f ? backBufferHeight / 1080.0f : backBufferWidth / 1920.0f;
    const int w = static_cast<int>(imageWidth * s);
    const int h = static_cast<int>(imageHeight * s);
    RECT rc;
    rc.left = static_cast<int>((static_cast<int>(backBufferWidth) - w) * 0.5f);
    rc.right = rc.left + w;
    rc.top = static_cast<int>((static_cast<int>(backBufferHeight) - h) * 0.5f);
    rc.bottom = rc.top + h;
    if (rc.bottom > lowestBottom)
    {
        rc.bottom = static_cast<int>(lowestBottom);
        rc.top = rc.bottom - h;
    }
    return rc;
}

namespace
{
const char* const LoadingText = "Loading... %.1i%%";
}

std::string CScreensaverApp::FormatLoadingText(unsigned percent)
{
    return FormatLoadingText(Translate(LoadingText), percent);
}

std::string CScreensaverApp::FormatLoadingText(const std::string& translated, unsigned percent)
{
    static const char* const English = LoadingText;
    std::string format = translated;
    // If the translated format's conversions differ from the English ones, the English text is
    // used, so snprintf always receives a format with the same conversions as the English one for
    // its single int. Longer output is cut at 1023 characters.
    if (Conversions(format) != Conversions(English))
    {
        PrintToLog(&g_Log, "Warning: the translated loading text \"%s\" does not fit; the English text is used\n",
                   format.c_str());
        format = English;
    }
    char text[1024];
    snprintf(text, sizeof(text), format.c_str(), static_cast<int>(percent));
    return text;
}

void CScreensaverApp::DrawLoadingScreen(unsigned increment)
{
    TLoadingState& st = m_Loading;
    if (!st.m_bColorsRead)
    {
        st.m_bColorsRead = true;
        // Each colour is built from the tuning values LoadingColors.<name>.R, .G and .B. The same
        // default is used for all three channels. The colours are read only once.
        auto read = [this](const char* name, float component) {
            const std::string base = std::string("LoadingColors.") + name;
            return D3DXCOLOR(*m_Tuning.GetValuePtrWithDefault(component, base + ".R"),
                             *m_Tuning.GetValuePtrWithDefault(component, base + ".G"),
                             *m_Tuning.GetValuePtrWithDefault(component, base + ".B"), 1.0f);
        };
        st.m_Help = read("Help", 0.549f);
        st.m_ProgressText = read("ProgressText", 0.431f);
        st.m_BarBackground = read("ProgressLineBackground", 0.549f);
        st.m_BarForeground = read("ProgressLineForeground", 1.0f);
    }
    if (!m_pd3dDevice)
        return;

    // If the device is waiting for a reset, the device objects are restored first and its state is
    // checked again. Drawing goes ahead only if the device is usable.
    HRESULT cooperative = m_pd3dDevice->TestCooperativeLevel();
    if (cooperative == D3DERR_DEVICENOTRESET)
    {
        PrintToLog(&g_Log, "DrawLoadingScreen: RestoreDeviceObjects\n");
        // The 100 % frame that the splash holds goes with the reset.
        if (st.m_nLastPercent == 100)
            DeleteSplash();
        RestoreDeviceObjects();
        // A reset that failed leaves the device lost: nothing is drawn until a later one succeeds.
        cooperative = m_pd3dDevice->TestCooperativeLevel();
    }
    if (FAILED(cooperative))
    {
        PrintToLog(&g_Log, "DrawLoadingScreen FAILED: %s\n", DXGetErrorString(cooperative));
        return;
    }

    // Positions are given in 800x600 units and scaled by the window size. Without a window the
    // factors stay at 1.
    RECT window = {0, 0, 800, 600};
    if (m_hWnd)
        GetWindowRect(m_hWnd, &window);
    const float wx = (window.right - window.left) / 800.0f;
    const float wy = (window.bottom - window.top) / 600.0f;
    const DWORD foreground = ToArgb(st.m_BarForeground);

    m_nLoadedItems += increment;
    BYTE percent = 100;
    // The percentage is truncated, so 37 of 120 items gives 30. With no expected items it is 100.
    if (m_nExpectedItems != 0)
        percent = static_cast<BYTE>(static_cast<int>(static_cast<float>(m_nLoadedItems) /
                                                     static_cast<float>(m_nExpectedItems) * 100.0f));
    // Once the count passes the expected total, the percentage is held at 100. If the 100 % frame
    // was already drawn, only the logo is released.
    if (m_nLoadedItems > m_nExpectedItems)
    {
        if (st.m_nLastPercent >= 100)
        {
            if (st.m_pLogo)
            {
                st.m_pLogo->Release();
                st.m_pLogo = nullptr;
            }
            return;
        }
        percent = 100;
    }

    const float now = timeGetTime() / 1000.0f;
    if (!st.m_bTimeSet)
    {
        st.m_bTimeSet = true;
        // The first call sets the last draw time one second back, so that its frame passes the
        // throttle.
        st.m_fLastDrawTime = now - 1.0f;
    }
    // A frame is drawn only at 100 %, or when more than 50 ms have passed and the percentage has
    // changed.
    if (!(percent == 100 || (now - st.m_fLastDrawTime > 0.05f && percent != st.m_nLastPercent)))
        return;

    st.m_fLastDrawTime = now;
    bool toSplash = false;
    // The 100 % frame is rendered into the splash target when that target can begin rendering, so
    // it can be held after loading. Otherwise it is presented as usual.
    if (percent == 100 && m_pSplash && m_pSplash->IsValid())
        toSplash = SUCCEEDED(m_pSplash->BeginRender(false));
    st.m_nLastPercent = percent;

    const UINT bbWidth = m_d3dsdBackBuffer.Width, bbHeight = m_d3dsdBackBuffer.Height;
    if (!st.m_bLogoLoaded)
    {
        st.m_bLogoLoaded = true;
        CDeviceManager* manager = CDeviceManager::GetInstance();
        D3DXIMAGE_INFO info = {};
        // The logo is tried once: first logo.jpg, then the embedded resource. If both fail, no
        // logo is drawn.
        if (FAILED(manager->CreateTextureFromFileEx("logo.jpg", &info, &st.m_pLogo)) || !st.m_pLogo)
        {
            st.m_pLogo = nullptr;
            if (FAILED(manager->CreateTextureFromResourceEx(MAKEINTRESOURCEA(LogoResourceId), &info, &st.m_pLogo)))
                st.m_pLogo = nullptr;
        }
        if (st.m_pLogo)
        {
            // The lowest allowed bottom, 450 units, is fixed on first use.
            if (!st.m_bLowestBottomSet)
            {
                st.m_bLowestBottomSet = true;
                st.m_fLowestBottom = 450.0f * wy;
            }
            st.m_LogoRect = PlaceLogo(info.Width, info.Height, bbWidth, bbHeight, m_fMonitorAspectRatio,
                                      st.m_fLowestBottom);
        }
    }

    CDeviceManager* manager = CDeviceManager::GetInstance();
    // The clear runs with alpha writes on, so the target's alpha becomes 0xFF. Alpha writes stay
    // off for the rest of the frame.
    manager->SetRenderState(D3DRS_COLORWRITEENABLE, D3DCOLORWRITEENABLE_RED | D3DCOLORWRITEENABLE_GREEN |
                                                        D3DCOLORWRITEENABLE_BLUE | D3DCOLORWRITEENABLE_ALPHA);
    m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
    manager->SetRenderState(D3DRS_COLORWRITEENABLE,
                            D3DCOLORWRITEENABLE_RED | D3DCOLORWRITEENABLE_GREEN | D3DCOLORWRITEENABLE_BLUE);
    m_pd3dDevice->BeginScene();

    if (st.m_pLogo)
        DXUtil::DrawTextureBlended(m_pd3dDevice, st.m_LogoRect.left, st.m_LogoRect.top, st.m_LogoRect.right,
                                   st.m_LogoRect.bottom, st.m_pLogo, 255, false, false,
                                   D3DCOLOR_ARGB(255, 255, 255, 255));

    m_Text.Clear();
    m_Text.AddTextAligned(FormatLoadingText(percent), D3DXVECTOR2(400.0f * wx, 470.0f * wy), D3DXVECTOR2(0.5f, 0.5f),
                          st.m_ProgressText, 1.5f * m_TextScale);
    if (!m_bWallpaperMode)
        DrawHotkeyList(ToArgb(st.m_Help), 37, 645, 15);

    // PushStates here and PopStates at the end bracket the render and texture-stage states set
    // below.
    manager->PushStates();
    struct TVertex
    {
        float x, y, z, rhw;
        DWORD color;
    };
    // The bar spans 330 to 470 units (140 wide) and starts at 499 units. Its height is 0.2 % of
    // the back-buffer height. At 50 %, the fill ends at 330+70=400 units.
    const float top = 499.0f * wy;
    const float bottom = top + 0.002f * bbHeight;
    const float left = 330.0f * wx;
    const float backgroundRight = 470.0f * wx;
    const float fillRight = left + (percent / 100.0f) * 140.0f * wx;
    const DWORD background = ToArgb(st.m_BarBackground);
    const TVertex backgroundQuad[4] = {{left, top, 0.0f, 1.0f, background},
                                       {backgroundRight, top, 0.0f, 1.0f, background},
                                       {backgroundRight, bottom, 0.0f, 1.0f, background},
                                       {left, bottom, 0.0f, 1.0f, background}};
    const TVertex fillQuad[4] = {{left, top, 0.0f, 1.0f, foreground},
                                 {fillRight, top, 0.0f, 1.0f, foreground},
                                 {fillRight, bottom, 0.0f, 1.0f, foreground},
                                 {left, bottom, 0.0f, 1.0f, foreground}};
    // Each quad is two triangles over pre-transformed vertices. Textures and shaders are unset, so
    // only the diffuse colour is drawn.
    static const WORD indices[6] = {0, 1, 2, 0, 2, 3};
    m_pd3dDevice->SetTexture(0, nullptr);
    m_pd3dDevice->SetTexture(1, nullptr);
    manager->SetRenderState(D3DRS_ZENABLE, FALSE);
    manager->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    manager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
    manager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    manager->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    manager->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    manager->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    m_pd3dDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
    m_pd3dDevice->SetVertexShader(nullptr);
    m_pd3dDevice->SetPixelShader(nullptr);
    m_pd3dDevice->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, indices, D3DFMT_INDEX16, backgroundQuad,
                                         sizeof(TVertex));
    m_pd3dDevice->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, indices, D3DFMT_INDEX16, fillQuad,
                                         sizeof(TVertex));

    DrawLoadingExtras();
    m_Text.Render();
    m_Text.Clear();
    m_pd3dDevice->EndScene();

    // A splash frame is only ended, not presented. Wallpaper mode hands the frame to the wallpaper
    // renderer. Otherwise the other monitors are presented first on a multi-head device, then this
    // device.
    if (toSplash)
        m_pSplash->EndRender();
    else if (m_bWallpaperMode && m_bWallpaperRendererReady && m_pDesktopWallpaper)
        RenderWallpaperFrame();
    else
    {
        if (m_bMultiHeadDevice)
            PresentToAllMonitors();
        m_pd3dDevice->Present(nullptr, nullptr, nullptr, nullptr);
    }
    ++st.m_nFramesDrawn;
    manager->PopStates();
}
