// The user's desktop wallpaper, style and background colour: saved, replaced
// by the key-colour picture beside the program, and restored.
#include <Engine/DesktopWallpaper.h>

#include <Engine/SystemHelpers.h>

namespace
{
const char* const DesktopKey = "Control Panel\\Desktop";
const char* const StyleValue = "WallpaperStyle";

// Writes the style text without its terminating zero; failures are skipped.
void WriteStyle(const std::string& text)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    if (RegSetValueExA(key, StyleValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size())) == ERROR_SUCCESS)
    {
        RegFlushKey(key);
        RegCloseKey(key);
    }
    else
        RegCloseKey(key);
}

std::string CurrentWallpaper()
{
    char buffer[260] = {};
    SystemParametersInfoA(SPI_GETDESKWALLPAPER, 260, buffer, 0);
    return std::string(buffer, strnlen(buffer, sizeof(buffer)));
}

void SetWallpaper(const std::string& path)
{
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(path.c_str()), SPIF_SENDWININICHANGE);
}
} // namespace

DesktopWallpaper::DesktopWallpaper()
{
    char module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string folder(module, length < MAX_PATH ? length : 0);
    folder = folder.substr(0, folder.find_last_of('\\') + 1);
    m_strBackgroundImage = folder + "Background.bmp";
}

DesktopWallpaper::~DesktopWallpaper()
{
    delete m_pOverlayRenderer;
    m_pOverlayRenderer = nullptr;
    m_pActiveRenderer = nullptr;
}

HRESULT DesktopWallpaper::SaveState()
{
    m_bSaved = false;
    // Our own key colour and picture (left by a copy that could not give them back) are never
    // taken as the user's: what was saved before stays, at first no picture and black.
    const COLORREF background = GetSysColor(COLOR_BACKGROUND);
    if (background != OverlayKeyColor)
        m_SavedBackgroundColor = background;
    ReadRegistryString(HKEY_CURRENT_USER, DesktopKey, StyleValue, m_strSavedStyle, false);
    const std::string wallpaper = CurrentWallpaper();
    if (lstrcmpiA(wallpaper.c_str(), m_strBackgroundImage.c_str()) != 0)
        m_strSavedWallpaper = wallpaper;
    m_bSaved = true;
    return S_OK;
}

HRESULT DesktopWallpaper::SetBackgroundImage()
{
    WriteStyle("2");
    SetWallpaper(m_strBackgroundImage);
    InvalidateRect(nullptr, nullptr, TRUE);
    return S_OK;
}

HRESULT DesktopWallpaper::SetBackgroundColor(int)
{
    if (!m_pActiveRenderer || !m_bReady)
        return E_FAIL;
    m_KeyColorSet = OverlayKeyColor;
    HRESULT hr = m_pActiveRenderer->ShowOverlay(OverlayKeyColor);
    if (hr == 0 && m_bColorChangeAllowed)
    {
        const INT element = COLOR_BACKGROUND;
        const COLORREF color = OverlayKeyColor;
        if (!SetSysColors(1, &element, &color))
            hr = E_FAIL;
    }
    return hr;
}

HRESULT DesktopWallpaper::Restore()
{
    if (!m_bSaved)
        return E_FAIL;
    if (!IsStyleChanged())
        WriteStyle(m_strSavedStyle);
    if (CurrentWallpaper() == m_strBackgroundImage)
        SetWallpaper(m_strSavedWallpaper);
    else if (!IsStyleChanged())
        SetWallpaper(CurrentWallpaper());
    if (GetSysColor(COLOR_BACKGROUND) == m_KeyColorSet)
    {
        const INT element = COLOR_BACKGROUND;
        if (!SetSysColors(1, &element, &m_SavedBackgroundColor))
            return E_FAIL;
    }
    return S_OK;
}

bool DesktopWallpaper::IsStyleChanged()
{
    std::string style;
    ReadRegistryString(HKEY_CURRENT_USER, DesktopKey, StyleValue, style, false);
    return style != "2";
}
