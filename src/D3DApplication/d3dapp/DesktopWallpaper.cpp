// The user's desktop wallpaper, style and background colour: saved, replaced
// by the key-colour picture beside the program, and restored; a record of them
// outlives the process until they are back.
#include <Engine/DesktopWallpaper.h>

#include <Engine/Log.h>
#include <Engine/SystemHelpers.h>

#include <cstdio>
#include <cstring>

namespace
{
const char* const DesktopKey = "Control Panel\\Desktop";
const char* const StyleValue = "WallpaperStyle";
const char* const WallpaperValue = "WallPaper";
const char* const RecordKey = "Software\\Quillfern\\Saved Desktop";
const char* const RecordBackground = "Background";
const char* const RecordComposition = "CompositionOff";
const char* const RecordProgramWallpaper = "ProgramWallPaper";

// Everything below up to the class runs in the crash handler too: fixed buffers only.

template <size_t N>
void CopyText(char (&target)[N], const char* text)
{
    const size_t length = strnlen(text, N - 1);
    memcpy(target, text, length);
    target[length] = '\0';
}

// File names compare without regard to ASCII letter case.
bool SameFile(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (x == '\0')
            return true;
    }
}

// Writes the text without its terminating zero; failures are skipped.
void WriteText(const char* subKey, const char* name, const char* text)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, subKey, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    if (RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       static_cast<DWORD>(strlen(text))) == ERROR_SUCCESS)
        RegFlushKey(key);
    RegCloseKey(key);
}

// A REG_SZ value into the buffer, with or without its stored terminating zero; false when it
// cannot be read or does not fit whole.
template <size_t N>
bool ReadText(HKEY key, const char* name, char (&buffer)[N])
{
    DWORD type = 0, size = N;
    memset(buffer, 0, N);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ || (size == N && buffer[N - 1] != '\0'))
    {
        buffer[0] = '\0';
        return false;
    }
    buffer[size < N ? size : N - 1] = '\0';
    return true;
}

// A REG_DWORD value; false when it cannot be read.
bool ReadNumber(HKEY key, const char* name, DWORD* value)
{
    DWORD type = 0, size = sizeof(*value);
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

bool IsStyleTwo()
{
    char style[64];
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const bool read = ReadText(key, StyleValue, style);
    RegCloseKey(key);
    return read && strcmp(style, "2") == 0;
}

void CurrentWallpaper(char (&buffer)[MAX_PATH])
{
    memset(buffer, 0, sizeof(buffer));
    SystemParametersInfoA(SPI_GETDESKWALLPAPER, MAX_PATH, buffer, 0);
    buffer[MAX_PATH - 1] = '\0';
}

void SetWallpaper(const char* path)
{
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(path), SPIF_SENDWININICHANGE);
}

// Gives the saved desktop back where it still shows the program's picture (with style "2") or
// key colour; what the user changed meanwhile stays, also the style of a picture the user chose.
HRESULT GiveBack(const TSavedDesktop& saved, COLORREF keyColor)
{
    char current[MAX_PATH];
    CurrentWallpaper(current);
    if (saved.m_szProgramWallpaper[0] && SameFile(current, saved.m_szProgramWallpaper))
    {
        if (saved.m_bStyleKnown && IsStyleTwo())
            WriteText(DesktopKey, StyleValue, saved.m_szStyle);
        SetWallpaper(saved.m_szWallpaper);
    }
    else if (IsStyleTwo())
        SetWallpaper(current);
    if (GetSysColor(COLOR_BACKGROUND) == keyColor)
    {
        const INT element = COLOR_BACKGROUND;
        if (!SetSysColors(1, &element, &saved.m_Background))
            return E_FAIL;
    }
    return S_OK;
}

// True when every value was written.
bool WriteRecord(const TSavedDesktop& saved)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, RecordKey, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool written = true;
    const auto text = [key, &written](const char* name, const char* value) {
        written = written && RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                            static_cast<DWORD>(strlen(value) + 1)) == ERROR_SUCCESS;
    };
    const auto number = [key, &written](const char* name, DWORD value) {
        written = written && RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                            sizeof(value)) == ERROR_SUCCESS;
    };
    // Whatever an earlier record held goes first: a record without the user's picture is not one.
    RegDeleteValueA(key, WallpaperValue);
    text(RecordProgramWallpaper, saved.m_szProgramWallpaper);
    if (saved.m_bStyleKnown)
        text(StyleValue, saved.m_szStyle);
    else
        RegDeleteValueA(key, StyleValue);
    number(RecordBackground, saved.m_Background);
    number(RecordComposition, saved.m_bCompositionOff ? 1 : 0);
    // Last, and only after all the others.
    text(WallpaperValue, saved.m_szWallpaper);
    RegFlushKey(key);
    RegCloseKey(key);
    return written;
}

bool ReadRecord(TSavedDesktop* saved)
{
    *saved = {};
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, RecordKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const bool found = ReadText(key, WallpaperValue, saved->m_szWallpaper);
    if (found)
    {
        saved->m_bStyleKnown = ReadText(key, StyleValue, saved->m_szStyle);
        ReadText(key, RecordProgramWallpaper, saved->m_szProgramWallpaper);
        DWORD value = 0;
        if (ReadNumber(key, RecordBackground, &value))
            saved->m_Background = value;
        if (ReadNumber(key, RecordComposition, &value))
            saved->m_bCompositionOff = value != 0;
    }
    RegCloseKey(key);
    return found;
}

void DeleteRecord()
{
    RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
}

// The background colour of the user's settings ("R G B"), which the program never writes.
bool StoredBackground(COLORREF* color)
{
    std::string text;
    unsigned r = 0, g = 0, b = 0;
    if (ReadRegistryString(HKEY_CURRENT_USER, "Control Panel\\Colors", "Background", text, false) != S_OK ||
        sscanf(text.c_str(), "%u %u %u", &r, &g, &b) != 3 || r > 255 || g > 255 || b > 255)
        return false;
    *color = RGB(r, g, b);
    return true;
}
} // namespace

DesktopWallpaper::DesktopWallpaper()
{
    char module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string folder(module, length < MAX_PATH ? length : 0);
    folder = folder.substr(0, folder.find_last_of('\\') + 1);
    m_strBackgroundImage = folder + "Background.bmp";
    CopyText(m_Saved.m_szProgramWallpaper, m_strBackgroundImage.c_str());
}

DesktopWallpaper::~DesktopWallpaper()
{
    delete m_pOverlayRenderer;
    m_pOverlayRenderer = nullptr;
    m_pActiveRenderer = nullptr;
}

HRESULT DesktopWallpaper::SaveState(bool compositionOff)
{
    m_bSaved = false;
    TSavedDesktop recorded;
    if (ReadRecord(&recorded))
    {
        // A copy that could not give the desktop back recorded the user's: they stay the user's.
        CopyText(m_Saved.m_szWallpaper, recorded.m_szWallpaper);
        CopyText(m_Saved.m_szStyle, recorded.m_szStyle);
        m_Saved.m_bStyleKnown = recorded.m_bStyleKnown;
        m_Saved.m_Background = recorded.m_Background;
        m_Saved.m_bCompositionOff = recorded.m_bCompositionOff || compositionOff;
        m_bReplaced = true;
        m_bSaved = true;
        return S_OK;
    }
    m_Saved.m_bCompositionOff = compositionOff;
    // Our own key colour and picture (left by a copy without a record) are never taken as the
    // user's: then the user's settings, which the program never writes, give them; without
    // those, what was saved before stays, at first no picture and black.
    COLORREF background = GetSysColor(COLOR_BACKGROUND);
    if (background != OverlayKeyColor || (StoredBackground(&background) && background != OverlayKeyColor))
        m_Saved.m_Background = background;
    char wallpaper[MAX_PATH];
    CurrentWallpaper(wallpaper);
    if (!SameFile(wallpaper, m_Saved.m_szProgramWallpaper))
    {
        CopyText(m_Saved.m_szWallpaper, wallpaper);
        // The style belongs to the user's picture (a missing one is empty); with ours up, "2" is ours.
        std::string style;
        ReadRegistryString(HKEY_CURRENT_USER, DesktopKey, StyleValue, style, false);
        CopyText(m_Saved.m_szStyle, style.c_str());
        m_Saved.m_bStyleKnown = true;
    }
    else
    {
        std::string stored;
        if (ReadRegistryString(HKEY_CURRENT_USER, DesktopKey, WallpaperValue, stored, false) == S_OK &&
            !SameFile(stored.c_str(), m_Saved.m_szProgramWallpaper))
            CopyText(m_Saved.m_szWallpaper, stored.c_str());
    }
    m_bSaved = true;
    return S_OK;
}

void DesktopWallpaper::BeforeChange()
{
    if (!m_bReplaced || !HasRecord())
        WriteOwnRecord();
    m_bReplaced = true;
}

void DesktopWallpaper::WriteOwnRecord()
{
    if (!WriteRecord(m_Saved))
        PrintToLog(&g_Log, "The record of the user's desktop could not be written\n");
}

void DesktopWallpaper::KeepRecord()
{
    if (!m_bReplaced || HasRecord())
        return;
    PrintToLog(&g_Log, "The record of the user's desktop is gone: written again\n");
    WriteOwnRecord();
}

HRESULT DesktopWallpaper::SetBackgroundImage()
{
    BeforeChange();
    WriteText(DesktopKey, StyleValue, "2");
    SetWallpaper(m_strBackgroundImage.c_str());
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
        BeforeChange();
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
    const HRESULT hr = GiveBack(m_Saved, m_KeyColorSet);
    if (hr == S_OK)
    {
        DeleteRecord();
        m_bReplaced = false;
    }
    return hr;
}

bool DesktopWallpaper::IsStyleChanged()
{
    return !IsStyleTwo();
}

HRESULT DesktopWallpaper::RestoreRecorded(bool* compositionOff)
{
    TSavedDesktop recorded;
    if (!ReadRecord(&recorded))
        return S_FALSE;
    if (compositionOff)
        *compositionOff = recorded.m_bCompositionOff;
    const HRESULT hr = GiveBack(recorded, OverlayKeyColor);
    if (hr == S_OK)
        DeleteRecord();
    return hr;
}

bool DesktopWallpaper::HasRecord()
{
    TSavedDesktop recorded;
    return ReadRecord(&recorded);
}
