#include "Dovenmere.h"

#include <Engine/Log.h>

#include <algorithm>
#include <cctype>

namespace
{
const char* const ProductName = "Dovenmere";
}

CDovenmere::CDovenmere(std::string commandLine)
    : CScreensaverApp(std::move(commandLine))
{
    m_strAppName = ProductName;
    m_strTitle = m_strAppName + " 3D Screensaver";
    m_strWallpaperTitle = m_strAppName + " 3D Animated Wallpaper";
    std::string id = ProductName;
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    m_strProductId = id;
    m_strVersion = "1.0";
}

CDovenmere::~CDovenmere() {}

void CDovenmere::SetDefaultSettings()
{
    CScreensaverApp::SetDefaultSettings();
    // The adapter's desktop mode until the user picks another.
    D3DDISPLAYMODE desktop = {};
    desktop.Width = static_cast<UINT>(GetSystemMetrics(SM_CXSCREEN));
    desktop.Height = static_cast<UINT>(GetSystemMetrics(SM_CYSCREEN));
    desktop.Format = D3DFMT_X8R8G8B8;
    if (m_dwNumAdapters > 0)
        desktop = m_Adapters[0].d3ddmDesktop;
    m_Settings.Get("GraphicsQuality") = SettingsValue(2);
    m_Settings.Get("UseDesktopRes") = SettingsValue(1);
    m_Settings.Get("ModeWidth") = SettingsValue(static_cast<int>(desktop.Width));
    m_Settings.Get("ModeHeight") = SettingsValue(static_cast<int>(desktop.Height));
    m_Settings.Get("ModeFormat") = SettingsValue(static_cast<int>(desktop.Format));
    m_Settings.Get("MusicVolumePercentage") = SettingsValue(100);
    m_Settings.Get("SoundsVolumePercentage") = SettingsValue(100);
    m_Settings.Get("ControlledCamera.Enable") = SettingsValue(0);
}

// The scene is not built yet: nothing to load, move or draw.
HRESULT CDovenmere::FrameMove() { return S_OK; }
HRESULT CDovenmere::LoadScene() { return S_OK; }
HRESULT CDovenmere::DeleteSceneObjects() { return S_OK; }
HRESULT CDovenmere::RenderScene() { return S_OK; }
void CDovenmere::OnChange(const std::string&, const float&) {}
