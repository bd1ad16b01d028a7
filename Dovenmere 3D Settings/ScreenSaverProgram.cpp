/*
 * Turns the screen-saver command line into one of five modes and runs it. ParseCommandLine skips
 * the program name, finds the first '/' or '-' and reads the letter after it; for /a, /c and /p it
 * also reads a window number. RunScreenSaverProgram then does one of four things: it shows the
 * settings dialog or the preview between StartWindowModes and EndWindowModes, starts the installed
 * scene program and waits for it, or hands the password change to a system library. /t does
 * nothing. FindMainProgram looks for the scene program in a fixed order: the module's folder,
 * install registry values and Program Files.
 */
#include "ScreenSaverProgram.h"

#include "PreviewWnd.h"
#include "SettingsDialog.h"
#include "WindowLib.h"

#include "Engine/Languages.h"
#include "Engine/SystemHelpers.h"

#include <commctrl.h>
#include <objbase.h>
#include <shlobj.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <vector>

namespace
{
bool IsSwitchStart(char c)
{
    return c == '/' || c == '-';
}

// Finds the first digit after the switch letter: ":1234" and " 1234" give 1234, text without
// digits gives 0, and " -5" gives 0.
int ReadWindowNumber(const char* text)
{
    const char* start = text;
    // Skips separators such as ':' or spaces before the number.
    while (*text && !isdigit(static_cast<unsigned char>(*text)))
        ++text;
    // A negative number names no window (0), not the window of its digits.
    if (!*text || (text > start && text[-1] == '-'))
        return 0;
    // Saturates instead of overflowing on an absurdly long number.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int>(value);
}

bool FileExists(const std::string& path)
{
    // An empty path is false without asking the file system.
    return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ReadInstallValue(const char* key, const char* name, bool view64)
{
    std::string value;
    // A failed read yields "", so callers only test for an empty value.
    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, key, name, value, view64)))
        value.clear();
    return value;
}

void ShowError(const std::string& text)
{
    std::string caption = g_Languages.Translate("Error!");
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
}

// The common start of the modes that open windows.
void StartWindowModes(HINSTANCE instance)
{
    // WMI queries in the settings dialog and OLE picture loading in the preview need COM. Security
    // is set once, before any COM proxy exists, so the later WMI connection can impersonate.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE, nullptr);
    // Registers the track bar and list view classes that the dialogs' controls use.
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    WindowLib::g_Module.Init(instance);
}

// Undoes StartWindowModes in reverse order: window library first, then COM.
void EndWindowModes()
{
    WindowLib::g_Module.Term();
    CoUninitialize();
}
} // namespace

// Defaults to Configure when the text is null or has no switch. "x.scr /p 1234" gives Preview with
// 1234, "x.scr /c:5678" gives Configure with 5678, and "x.scr /s" gives Run.
ScreenSaverCommand ParseCommandLine(const char* commandLine)
{
    ScreenSaverCommand command;
    if (!commandLine)
        return command;

    // Skip the program name.
    const char* p = commandLine;
    // A quoted program name may contain spaces, so it ends at the closing quote, not at a space.
    if (*p == '"')
    {
        ++p;
        while (*p && *p != '"')
            ++p;
        if (*p == '"')
            ++p;
    }
    else
    {
        while (*p && *p != ' ')
            ++p;
        if (*p == ' ')
            ++p;
    }

    // The first '/' or '-' anywhere after the name counts as the switch, even inside a word.
    while (*p && !IsSwitchStart(*p))
        ++p;
    if (!*p)
        return command;

    const char* letter = p + 1;
    // Letters are compared in lower case, so "/C" and "/c" both configure.
    switch (tolower(static_cast<unsigned char>(*letter)))
    {
    case 'a':
        command.m_Mode = ScreenSaverMode::ChangePassword;
        command.m_nWindow = ReadWindowNumber(letter + 1);
        break;
    case 'c':
        command.m_Mode = ScreenSaverMode::Configure;
        command.m_nWindow = ReadWindowNumber(letter + 1);
        break;
    case 'p':
        command.m_Mode = ScreenSaverMode::Preview;
        command.m_nWindow = ReadWindowNumber(letter + 1);
        break;
    case 't':
        command.m_Mode = ScreenSaverMode::Test;
        break;
    default: // any other letter, also the end of the text
        command.m_Mode = ScreenSaverMode::Run;
        break;
    }
    return command;
}

// "C:\a\b.exe" gives "C:\a\" with its trailing backslash, and a path without a backslash gives "".
std::string GetFolderOfPath(const std::string& path)
{
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FindMainProgram(const std::string& fileName)
{
    std::vector<std::string> candidates;

    // A length equal to the buffer size means the path was cut short, so that candidate is left
    // out.
    char modulePath[261] = {};
    DWORD length = GetModuleFileNameA(nullptr, modulePath, sizeof(modulePath));
    if (length && length < sizeof(modulePath))
        candidates.push_back(GetFolderOfPath(modulePath) + fileName);

    // Only "AppPath" is read from the 64-bit view; the installer's values are read with the flag
    // off.
    std::string appPath = ReadInstallValue(ProductKey, "AppPath", true);
    if (!appPath.empty())
        candidates.push_back(appPath + "\\" + fileName);
    std::string installLocation = ReadInstallValue(UninstallKey, "InstallLocation", false);
    if (!installLocation.empty())
        candidates.push_back(installLocation + "\\" + fileName);
    std::string wallpaperLocation = ReadInstallValue(UninstallKeyWithWallpaper, "InstallLocation", false);
    if (!wallpaperLocation.empty())
        candidates.push_back(wallpaperLocation + "\\" + fileName);

    char programFiles[MAX_PATH] = {};
    if (SHGetSpecialFolderPathA(nullptr, programFiles, CSIDL_PROGRAM_FILES, FALSE))
        candidates.push_back(std::string(programFiles) + "\\" + ProductName + "\\" + fileName);
    // The current folder is never searched: whoever starts us chooses it.

    for (const std::string& candidate : candidates)
        if (FileExists(candidate))
            return candidate;
    return std::string();
}

std::string ReadInstallationFolder()
{
    std::string folder = ReadInstallValue(ProductKey, "AppPath", true);
    if (folder.empty())
        folder = ReadInstallValue(UninstallKey, "InstallLocation", true);
    return folder;
}

// Prefers the recorded install folder; only without one does the program start in its own folder.
std::string ChooseWorkingFolder(const std::string& programPath)
{
    std::string folder = ReadInstallationFolder();
    if (folder.empty())
        folder = GetFolderOfPath(programPath);
    return folder;
}

// Only the first "%u" is replaced: "Error code: %u." with 5 gives "Error code: 5.", and a text
// without "%u" comes back unchanged.
std::string InsertErrorCode(const std::string& text, unsigned code)
{
    std::string result = text;
    size_t at = result.find("%u");
    if (at != std::string::npos)
        result.replace(at, 2, std::to_string(code));
    return result;
}

void RunMainProgram()
{
    std::string path = FindMainProgram(MainProgramFileName);
    // FindMainProgram returns "" when no candidate exists, and "" fails this test, so the error
    // names the missing file.
    if (!FileExists(path))
    {
        ShowError(g_Languages.Translate("Can't find the main file! Please reinstall screensaver."));
        return;
    }

    std::string folder = ChooseWorkingFolder(path);
    // The path is quoted so spaces in it stay one argument; CreateProcess needs a writable command
    // line, hence the zero-ended copy.
    std::string commandLine = "\"" + path + "\"";
    std::vector<char> commandBuffer(commandLine.begin(), commandLine.end());
    commandBuffer.push_back('\0');

    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, commandBuffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &process))
    {
        // Read at once, before the translation and message box calls can change the last error.
        DWORD error = GetLastError();
        ShowError(InsertErrorCode(
            g_Languages.Translate("Can't start the screensaver! Error code: %u. Please try to restart your computer."),
            error));
        return;
    }
    // Keeps this process alive until the scene program ends; both handles are closed afterwards.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void ChangeScreenSaverPassword()
{
    // Only from the system folder.
    char systemFolder[MAX_PATH] = {};
    // Zero means failure, and a length at or above the buffer size means the folder did not fit.
    UINT length = GetSystemDirectoryA(systemFolder, sizeof(systemFolder));
    if (!length || length >= sizeof(systemFolder))
        return;
    std::string libraryPath = std::string(systemFolder) + "\\MPR.DLL";
    // The full path makes the library load from the system folder only.
    HMODULE library = LoadLibraryA(libraryPath.c_str());
    if (!library)
        return;
    typedef DWORD(WINAPI * PwdChangePasswordFunction)(LPCSTR, HWND, UINT, UINT);
    auto changePassword =
        reinterpret_cast<PwdChangePasswordFunction>(reinterpret_cast<void*>(GetProcAddress(library, "PwdChangePasswordA")));
    if (changePassword)
        changePassword("SCRSAVE", nullptr, 0, 0);
    FreeLibrary(library);
}

int RunScreenSaverProgram(HINSTANCE instance, const char* commandLine)
{
    ScreenSaverCommand command = ParseCommandLine(commandLine);
    // The parsed number is widened to a window handle; 0 gives no window.
    HWND window = reinterpret_cast<HWND>(static_cast<INT_PTR>(command.m_nWindow));
    switch (command.m_Mode)
    {
    case ScreenSaverMode::Configure:
        StartWindowModes(instance);
        // An owner that is no window would stop the dialog from showing: it shows without one.
        ShowSettingsDialog(window && IsWindow(window) ? window : nullptr);
        EndWindowModes();
        break;
    case ScreenSaverMode::Preview:
        StartWindowModes(instance);
        // Returns only after the preview window is destroyed.
        RunPreview(window);
        EndWindowModes();
        break;
    case ScreenSaverMode::Run:
        RunMainProgram();
        break;
    case ScreenSaverMode::ChangePassword:
        ChangeScreenSaverPassword();
        break;
    case ScreenSaverMode::Test:
        // Test mode starts nothing.
        break;
    }
    // The exit code is 0 in every mode, also after a shown error.
    return 0;
}
