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

// Set as the crash path begins: from then on nothing of this process changes the desktop or
// writes its record again, on any thread.
volatile LONG g_DesktopClosedAtCrash = 0;
// The thread that changes the desktop or its record now (0: none), and how often it holds it.
volatile LONG g_DesktopOwner = 0;
LONG g_DesktopDepth = 0;

// Everything below up to the class runs in the crash handler too: fixed buffers only.

// The longest the crash path waits for a change on another thread to end: one that takes longer
// waits for something the crashed thread holds (the heap, the log), and the desktop comes first.
const DWORD CrashWaitMs = 10000;

// Held while the desktop or its record changes, so that the crash path, on whichever thread
// crashed, never gives the desktop back in the middle of a change. The changes run on the main
// thread; they never wait for the crash path, which closes the desktop before it waits.
class CDesktopLock
{
public:
    // atCrash: closes the desktop to every other change, then waits for one that runs to end.
    explicit CDesktopLock(bool atCrash = false)
    {
        if (atCrash)
            InterlockedExchange(&g_DesktopClosedAtCrash, 1);
        const LONG self = static_cast<LONG>(GetCurrentThreadId());
        const DWORD start = GetTickCount();
        for (;;)
        {
            if (!atCrash && g_DesktopClosedAtCrash)
                return;
            const LONG owner = InterlockedCompareExchange(&g_DesktopOwner, self, 0);
            if (owner == 0 || owner == self)
                break;
            if (atCrash && GetTickCount() - start > CrashWaitMs)
                return;
            Sleep(1);
        }
        ++g_DesktopDepth;
        m_bHeld = true;
        // The crash path may have closed the desktop just before this thread took it.
        if (!atCrash && g_DesktopClosedAtCrash)
            Release();
    }
    ~CDesktopLock() { Release(); }
    CDesktopLock(const CDesktopLock&) = delete;
    CDesktopLock& operator=(const CDesktopLock&) = delete;

    // False once the crash path has closed the desktop: nothing may change. (The crash path goes
    // on without it after its wait.)
    bool IsHeld() const { return m_bHeld; }

private:
    void Release()
    {
        if (!m_bHeld)
            return;
        m_bHeld = false;
        if (--g_DesktopDepth == 0)
            InterlockedExchange(&g_DesktopOwner, 0);
    }

    bool m_bHeld = false;
};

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

// Writes a desktop setting's text without its terminating zero; false when it was not written.
bool WriteDesktopText(const char* name, const char* text)
{
    if (IsWriteRefusedForTests("DESKTOP"))
        return false;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool written = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                        static_cast<DWORD>(strlen(text))) == ERROR_SUCCESS;
    if (written)
        RegFlushKey(key);
    RegCloseKey(key);
    return written;
}

// Deletes a desktop setting; false when it is still there.
bool DeleteDesktopValue(const char* name)
{
    if (IsWriteRefusedForTests("DESKTOP"))
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const LONG error = RegDeleteValueA(key, name);
    RegCloseKey(key);
    return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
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

// The user's stored wallpaper style, when there is one.
bool ReadDesktopStyle(char (&style)[64])
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const bool read = ReadText(key, StyleValue, style);
    RegCloseKey(key);
    return read;
}

bool IsStyleTwo()
{
    char style[64];
    return ReadDesktopStyle(style) && strcmp(style, "2") == 0;
}

void CurrentWallpaper(char (&buffer)[MAX_PATH])
{
    memset(buffer, 0, sizeof(buffer));
    SystemParametersInfoA(SPI_GETDESKWALLPAPER, MAX_PATH, buffer, 0);
    buffer[MAX_PATH - 1] = '\0';
}

// False when the system refused the picture.
bool SetWallpaper(const char* path)
{
    return !IsWriteRefusedForTests("PICTURE") &&
           SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(path), SPIF_SENDWININICHANGE) != FALSE;
}

// Gives the saved desktop back where it still shows the program's picture (with style "2") or
// key colour; what the user changed meanwhile stays, also the style of a picture the user chose.
// E_FAIL when the style, the picture or the colour could not be given back.
HRESULT GiveBack(const TSavedDesktop& saved, COLORREF keyColor)
{
    bool given = true;
    char current[MAX_PATH];
    CurrentWallpaper(current);
    if (saved.m_szProgramWallpaper[0] && SameFile(current, saved.m_szProgramWallpaper))
    {
        // A refused style leaves our picture up, so that a later try still gives both back.
        if (saved.m_bStyleKnown && IsStyleTwo() && !WriteDesktopText(StyleValue, saved.m_szStyle))
            given = false;
        else if (!SetWallpaper(saved.m_szWallpaper))
            given = false;
    }
    else if (IsStyleTwo())
        // Only redraws the user's picture with the user's style.
        SetWallpaper(current);
    if (GetSysColor(COLOR_BACKGROUND) == keyColor)
    {
        const INT element = COLOR_BACKGROUND;
        if (!SetSysColors(1, &element, &saved.m_Background))
            given = false;
    }
    return given ? S_OK : E_FAIL;
}

// ERROR_SUCCESS when every value was written, else the first error.
LONG WriteRecord(const TSavedDesktop& saved)
{
    if (IsWriteRefusedForTests("RECORD"))
        return ERROR_ACCESS_DENIED;
    HKEY key = nullptr;
    LONG error = RegCreateKeyExA(HKEY_CURRENT_USER, RecordKey, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS)
        return error;
    const auto text = [key, &error](const char* name, const char* value) {
        if (error == ERROR_SUCCESS)
            error = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                   static_cast<DWORD>(strlen(value) + 1));
    };
    const auto number = [key, &error](const char* name, DWORD value) {
        if (error == ERROR_SUCCESS)
            error = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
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
    return error;
}

// The user's own stored picture, which the program never writes; empty when it cannot be read,
// does not fit or is the program's.
void StoredPicture(const char* programWallpaper, char (&buffer)[MAX_PATH])
{
    buffer[0] = '\0';
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    ReadText(key, WallpaperValue, buffer);
    RegCloseKey(key);
    if (programWallpaper[0] && SameFile(buffer, programWallpaper))
        buffer[0] = '\0';
}

// False when there is no record. A recorded picture that is no text or does not fit (260
// characters or more; the program writes at most 259) is refused: the user's stored picture
// stands for it, and the rest of the record, the style too, holds.
bool ReadRecord(TSavedDesktop* saved)
{
    *saved = {};
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, RecordKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const bool found = RegQueryValueExA(key, WallpaperValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    if (found)
    {
        ReadText(key, RecordProgramWallpaper, saved->m_szProgramWallpaper);
        if (!ReadText(key, WallpaperValue, saved->m_szWallpaper))
        {
            saved->m_bPictureRefused = true;
            StoredPicture(saved->m_szProgramWallpaper, saved->m_szWallpaper);
        }
        saved->m_bStyleKnown = ReadText(key, StyleValue, saved->m_szStyle);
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
        if (recorded.m_bPictureRefused)
            PrintToLog(&g_Log, "The recorded picture of the user's desktop is too long or no text: the user's "
                               "stored picture stands for it\n");
        CopyText(m_Saved.m_szWallpaper, recorded.m_szWallpaper);
        CopyText(m_Saved.m_szStyle, recorded.m_szStyle);
        m_Saved.m_bStyleKnown = recorded.m_bStyleKnown;
        m_Saved.m_Background = recorded.m_Background;
        m_Saved.m_bCompositionOff = recorded.m_bCompositionOff || compositionOff;
        m_bReplaced = true;
        // The earlier copy's picture may be up still, or the user's choice since.
        m_bAskPicture = true;
        m_bSaved = true;
        return S_OK;
    }
    m_Saved.m_bCompositionOff = compositionOff;
    SaveCurrent();
    m_bSaved = true;
    return S_OK;
}

void DesktopWallpaper::SaveCurrent()
{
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
}

bool DesktopWallpaper::IsProgramPictureUp() const
{
    char current[MAX_PATH];
    CurrentWallpaper(current);
    return SameFile(current, m_Saved.m_szProgramWallpaper);
}

bool DesktopWallpaper::SaveUsersChanges()
{
    // With our picture up, we set no colour but the key colour and no style but "2".
    bool changed = false;
    const COLORREF background = GetSysColor(COLOR_BACKGROUND);
    if (background != OverlayKeyColor && background != m_Saved.m_Background)
    {
        m_Saved.m_Background = background;
        changed = true;
    }
    char style[64];
    if (!ReadDesktopStyle(style))
        return changed;
    if (strcmp(style, "2") != 0 && (!m_Saved.m_bStyleKnown || strcmp(style, m_Saved.m_szStyle) != 0))
    {
        CopyText(m_Saved.m_szStyle, style);
        m_Saved.m_bStyleKnown = true;
        changed = true;
    }
    return changed;
}

void DesktopWallpaper::BeforeChange()
{
    // The desktop has been the user's since the last give-back, or since our picture went (a
    // give-back the system refused, then the user's own choice): what the user chose meanwhile
    // (the tray's Stop, or a picture chosen while ours ran) is what comes back. With our picture
    // still up, a colour or style the user chose meanwhile comes back. Whether ours is up is
    // asked only where it may have gone without a give-back: a picture the user chose while ours
    // ran stops it first.
    bool users = !m_bReplaced;
    if (!users && (m_bAskPicture || m_bPictureRefused))
        users = !IsProgramPictureUp();
    bool changed = false;
    if (m_bSaved && users)
    {
        SaveCurrent();
        changed = true;
    }
    else if (m_bSaved)
        changed = SaveUsersChanges();
    if (changed || !m_bReplaced || !HasRecord())
        WriteOwnRecord();
    m_bReplaced = true;
}

LONG DesktopWallpaper::WriteOwnRecord()
{
    const LONG error = WriteRecord(m_Saved);
    // Said once while it fails, again when the error changes or the record is written again.
    if (error != ERROR_SUCCESS && error != m_RecordError)
        PrintToLog(&g_Log, "The record of the user's desktop could not be written (error %ld)\n",
                   static_cast<long>(error));
    else if (error == ERROR_SUCCESS && m_RecordError != ERROR_SUCCESS)
        PrintToLog(&g_Log, "The record of the user's desktop is written again\n");
    m_RecordError = error;
    return error;
}

void DesktopWallpaper::KeepRecord()
{
    CDesktopLock lock;
    if (!lock.IsHeld() || !m_bReplaced || HasRecord())
        return;
    // A failing write says so itself; a record written again after one that failed too.
    const bool writing = m_RecordError == ERROR_SUCCESS;
    if (WriteOwnRecord() == ERROR_SUCCESS && writing)
        PrintToLog(&g_Log, "The record of the user's desktop is gone: written again\n");
}

HRESULT DesktopWallpaper::SetBackgroundImage()
{
    CDesktopLock lock;
    if (!lock.IsHeld())
        return S_OK;
    BeforeChange();
    // The style first, so that our picture shows with it; without our picture it goes back to
    // what it was, so that the user's picture keeps the user's style.
    char style[64];
    HKEY key = nullptr;
    bool styleFound = false, styleRead = false;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS)
    {
        styleFound = RegQueryValueExA(key, StyleValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        styleRead = ReadText(key, StyleValue, style);
        RegCloseKey(key);
    }
    const bool styleWritten = (!styleRead || strcmp(style, "2") != 0) && WriteDesktopText(StyleValue, "2");
    // Refused while ours is still up (a give-back was refused before), it is as good as set.
    if (SetWallpaper(m_strBackgroundImage.c_str()) || IsProgramPictureUp())
    {
        m_bPictureRefused = false;
        m_bAskPicture = false;
    }
    else
    {
        if (styleWritten)
        {
            if (styleRead)
                WriteDesktopText(StyleValue, style);
            else if (!styleFound)
                DeleteDesktopValue(StyleValue);
        }
        if (!m_bPictureRefused)
            PrintToLog(&g_Log, "The program's picture could not be put on the desktop: the user's picture and "
                               "style stay\n");
        m_bPictureRefused = true;
    }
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
        CDesktopLock lock;
        if (!lock.IsHeld())
            return E_FAIL;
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
    CDesktopLock lock;
    // The crash path gives the desktop back.
    if (!lock.IsHeld())
        return E_FAIL;
    const HRESULT hr = GiveBack(m_Saved, m_KeyColorSet);
    if (hr == S_OK)
    {
        DeleteRecord();
        m_bReplaced = false;
        m_bAskPicture = false;
    }
    else if (m_bReplaced)
    {
        PrintToLog(&g_Log, "The user's desktop could not be given back, its record stays\n");
        // Our picture may be up still, or the user's choice since.
        m_bAskPicture = true;
    }
    return hr;
}

bool DesktopWallpaper::IsStyleChanged()
{
    return !IsStyleTwo();
}

namespace
{
HRESULT RestoreRecordedDesktop(bool* compositionOff, bool* pictureRefused)
{
    TSavedDesktop recorded;
    if (!ReadRecord(&recorded))
        return S_FALSE;
    if (compositionOff)
        *compositionOff = recorded.m_bCompositionOff;
    if (pictureRefused)
        *pictureRefused = recorded.m_bPictureRefused;
    const HRESULT hr = GiveBack(recorded, OverlayKeyColor);
    if (hr != S_OK)
        return hr;
    DeleteRecord();
    return S_OK;
}
} // namespace

HRESULT DesktopWallpaper::RestoreRecorded(bool* compositionOff, bool* pictureRefused)
{
    CDesktopLock lock;
    if (!lock.IsHeld())
        return S_FALSE;
    return RestoreRecordedDesktop(compositionOff, pictureRefused);
}

HRESULT DesktopWallpaper::RestoreRecordedAtCrash(bool recordOurs)
{
    CDesktopLock lock(true);
    return recordOurs ? RestoreRecordedDesktop(nullptr, nullptr) : S_FALSE;
}

bool DesktopWallpaper::HasRecord()
{
    TSavedDesktop recorded;
    return ReadRecord(&recorded);
}
