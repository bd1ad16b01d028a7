// The application layer: construction, single instance, start-up, settings,
// window messages, instance events, shutdown, display mode, default states,
// overlay font, frame drawing and identity texts.
#include "ScreensaverAppInclude/ScreensaverApp.h"

#include "ScreensaverAppInclude/OnScreenMessages.h"

#include <Engine/BufferManager.h>
#include <Engine/CrashHook.h>
#include <Engine/CrashReport.h>
#include <Engine/DebugInfo.h>
#include <Engine/DesktopWallpaper.h>
#include <Engine/DeviceManager.h>
#include <Engine/FramePhases.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/Languages.h>
#include <Engine/Camera.h>
#include <Engine/Log.h>
#include <Engine/MusicPlayer.h>
#include <Engine/ObjectInformation.h>
#include <Engine/RenderToTexture.h>
#include <Engine/Scene.h>
#include <Engine/SoundDevice.h>
#include <Engine/SoundObject.h>
#include <Engine/SystemHelpers.h>
#include <Engine/TexMap.h>

#include <mmsystem.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <winver.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

const std::string g_strRunValueName = "QuillfernAnimatedWallpaper";

const char* const ScreensaverMutexName = "Quillfern Screensaver mutex";
const char* const WallpaperMutexName = "Quillfern Animated Wallpaper mutex";
const char* const ScreensaverQuitEventName = "Quillfern Screensaver event";
const char* const WallpaperQuitEventName = "Quillfern Animated Wallpaper event";
const char* const WallpaperPauseEventName = "Quillfern Animated Wallpaper pause event";

std::string g_strTitleCopy;
volatile bool g_bHoldsWallpaperLock = false;

namespace
{
const char* const CompanyKey = "Software\\Quillfern";

// Time of the last wallpaper poll (timeGetTime).
DWORD g_dwLastWallpaperPoll = 0;

// Set by the crash path before it gives the desktop back.
volatile bool g_bCrashed = false;

// A record of the user's desktop belongs to the wallpaper copy that holds the single-instance
// lock: this one, or else no running copy when nobody holds it. Fixed buffers only.
bool IsRecordOurs()
{
    if (g_bHoldsWallpaperLock)
        return true;
    HANDLE wallpaper = nullptr;
    if (IsWriteRefusedForTests("LOCK"))
        SetLastError(ERROR_ACCESS_DENIED);
    else
        wallpaper = OpenMutexA(SYNCHRONIZE, FALSE, WallpaperMutexName);
    if (wallpaper)
    {
        CloseHandle(wallpaper);
        return false;
    }
    // Only a missing lock means that none runs: access denied is a wallpaper with other rights.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

#if defined(_WIN64)
const char* const ArchitectureName = "x64";
#else
const char* const ArchitectureName = "x86";
#endif

bool ReadCompanyValue(const char* name, std::string& value)
{
    return ReadRegistryString(HKEY_LOCAL_MACHINE, CompanyKey, name, value, true) == S_OK;
}

std::string TodayAsDdMMyy()
{
    char date[32] = {};
    GetDateFormatA(LOCALE_USER_DEFAULT, 0, nullptr, "ddMMyy", date, sizeof(date));
    return date;
}

std::string SystemFolder()
{
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    return folder;
}

// Whether the file can be written, made where it does not exist; an existing file is left as it is.
// A file that a running copy writes lies in a folder that can be written.
bool CanWriteFile(const std::string& path)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
        return true;
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
        file = CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, share, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

// The folder "LogsRootDir" names, else the system folder; with a backslash at its end.
std::string ConfiguredLogFolder()
{
    std::string folder;
    ReadCompanyValue("LogsRootDir", folder);
    if (folder.empty())
        folder = SystemFolder();
    if (folder.empty() || folder.back() != '\\')
        folder += "\\";
    return folder;
}

// The user's own folder for the log, under the local application data, with a backslash at its end;
// empty when unknown.
std::string UserLogFolder(bool create)
{
    char localData[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | (create ? CSIDL_FLAG_CREATE : 0), nullptr,
                                SHGFP_TYPE_CURRENT, localData)))
        return std::string();
    std::string folder = std::string(localData) + "\\Quillfern";
    if (create)
        CreateDirectoryA(folder.c_str(), nullptr);
    folder += "\\Dovenmere 3D Screensaver";
    if (create)
        CreateDirectoryA(folder.c_str(), nullptr);
    return folder + "\\";
}

// A log found in use by a running copy gives way to the next name: "<name> (2).log" and so on.
const int MaxLogNames = 9;

std::string LogFileName(const std::string& name, int number)
{
    return number <= 1 ? name + ".log" : name + " (" + std::to_string(number) + ").log";
}

// The log file of the given name: in the folder "LogsRootDir" names, else in the system folder;
// where that file cannot be written (a standard user's system folder), in the user's own folder
// under the local application data.
std::string LogFilePath(const std::string& name)
{
    const std::string path = ConfiguredLogFolder() + LogFileName(name, 1);
    if (!IsWriteRefusedForTests("LOG") && CanWriteFile(path))
        return path;
    const std::string folder = UserLogFolder(true);
    return folder.empty() ? path : folder + LogFileName(name, 1);
}

std::string FullPath(const std::string& path)
{
    char full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    return length > 0 && length < sizeof(full) ? std::string(full) : std::string();
}

// Whether the path is one that a copy of this program gives its log: one of the names of the given
// logs, in the log folder or the user's own folder.
bool IsLogOfThisProgram(const std::string& path, const std::vector<std::string>& names)
{
    const std::string full = FullPath(path);
    if (full.empty())
        return false;
    for (const std::string& folder : {ConfiguredLogFolder(), UserLogFolder(false)})
    {
        if (folder.size() <= 1)
            continue;
        for (const std::string& name : names)
            for (int number = 1; number <= MaxLogNames; ++number)
                if (lstrcmpiA(full.c_str(), FullPath(folder + LogFileName(name, number)).c_str()) == 0)
                    return true;
    }
    return false;
}

// Starts a command line; the program path inside it is already quoted.
bool StartProcess(const std::string& program, std::string commandLine, PROCESS_INFORMATION* pi)
{
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    return CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          pi) != FALSE;
}

std::string Quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// The full image path of a process; empty when it cannot be read.
std::string ProcessImagePath(HANDLE process)
{
    char path[MAX_PATH * 2] = {};
    DWORD size = sizeof(path);
    if (!QueryFullProcessImageNameA(process, 0, path, &size))
        return std::string();
    return std::string(path, size);
}
} // namespace

bool ReportedLogPath(const std::string& commandLine, const std::vector<std::string>& names, std::string& path)
{
    const char* const Switch = "/SHOWEXCEPTION";
    size_t at = commandLine.find(Switch);
    if (at == std::string::npos)
        return false;
    at = commandLine.find_first_not_of(' ', at + strlen(Switch));
    if (at == std::string::npos || commandLine[at] != '"')
        return false;
    const size_t end = commandLine.find('"', at + 1);
    path.clear();
    if (end == std::string::npos || end - at - 1 >= MAX_PATH)
        return true;
    const std::string named = commandLine.substr(at + 1, end - at - 1);
    if (IsLogOfThisProgram(named, names))
        path = named;
    return true;
}

// Construction.

CScreensaverApp::CScreensaverApp(std::string commandLine)
    : CD3DApplication(commandLine.c_str()), m_Timer(1.0f, 0.0f, GetGlobalTimer())
{
    m_hInstanceMutex = nullptr;
    m_TextScale = 1.0f;
    m_TextColor = D3DXCOLOR(0.0f, 0.0f, 0.0f, 0.0f);
    m_bPausedByScreensaver = 0;
    m_hQuitEvent = nullptr;
    m_hPauseEvent = nullptr;
    m_pMainScene = nullptr;
    m_bSplashWanted = true;
    m_pMusicPlayer = nullptr;
    m_bMusicStartPending = true;
    m_bMusicRunning = false;
    m_bSoundStartPending = true;
    m_bSoundRunning = false;
    m_bSoundsMutedWhileStopped = false;
    m_bMusicMutedWhileStopped = false;
    m_bTraySound = true;
    m_bTrayMusic = true;
    m_fGamma = 1.0f;
    m_nShowFPS = 0;
    m_bFPSChanged = false;
    m_bWidescreenChanged = false;
    m_pDeviceManager = nullptr;
    m_bNoWidescreenHotkey = false;
    m_bFPSAllowed = false;
    m_nLoadedItems = 0;
    m_nExpectedItems = 0;
    m_fMonitorAspectRatio = 4.0f / 3.0f;
    m_bWidescreenEmulation = false;
    m_fEmulatedAspectRatio = 1.6f;
    m_bSpanning = false;
    memset(&m_FullViewport, 0, sizeof(m_FullViewport));
    memset(&m_EmulationViewport, 0, sizeof(m_EmulationViewport));
    m_nHelpOffset = 0;
    m_LineSpacing[0] = 1.5f;
    m_LineSpacing[1] = 1.35f;
    m_LineSpacing[2] = 1.2f;
    m_LineSpacing[3] = 1.1f;
    m_ClearColor = 0xFF000000;
    m_bFirstFrameDrawn = false;
    m_bHighQualityTextures = 1;
    m_bOpenSettingsOnExit = false;
    m_bTuningOverlay = true;
    m_nLastMouseX = -1;
    m_nLastMouseY = -1;
    m_nStatFrames = 0;
    m_fStatLowestFPS = 0.0f;
    m_fStatHighestFPS = 0.0f;
    m_fStatStartTime = 0.0f;
    m_fStatRateStart = 0.0f;
    m_nStatRateFrames = 0;
    m_hTrayRequest = nullptr;
    m_bTrayIconAdded = false;
    m_bRestartPending = false;
    m_bDesktopGivenForSessionEnd = false;
    memset(&m_TrayIcon, 0, sizeof(m_TrayIcon));
    m_uTrayIconDpi = 0;
    m_uTaskbarCreatedMessage = 0;
    m_bRunAtStartup = false;
    m_bRunAtStartupChanged = false;
    m_hDesktopChangeEvent = nullptr;
    m_hDesktopKey = nullptr;
    m_bWallpaperStopped = false;
    m_hBroadcastWindow = nullptr;
    m_bShellLost = false;
    m_hShellWaitQuitEvent = nullptr;
    m_bQuitEventTaken = false;
    m_bShellWaitEnded = false;
    m_bHolding = false;
    m_bLayerWaitStarted = false;
    m_dwLayerWaitStart = 0;
    m_bLanguageSelected = false;
    m_bFirstRenderCall = true;
    m_bFirstRateSample = true;

    m_bWallpaperMode = commandLine.find("/w") != std::string::npos;
    m_bStartAtLogonSwitch = commandLine.find("/a") != std::string::npos;
    if (m_bWallpaperMode)
        m_Restarted = ParseRestartSwitch(commandLine);

    m_strAppName = "Simple";
    m_strTitle = m_strAppName + " 3D Screensaver";
    m_strProductId = "simple";
    m_strVersion = "1";

    m_dwCreationWidth = static_cast<DWORD>(GetSystemMetrics(SM_CXSCREEN));
    m_dwCreationHeight = static_cast<DWORD>(GetSystemMetrics(SM_CYSCREEN));

    if (m_bWallpaperMode)
        m_fFrameRateLimit = 25.0f;

    std::string value;
    if (!m_bWallpaperMode && ReadCompanyValue("EnableShowFPS", value))
        m_bFPSAllowed = value == "1";
    if (ReadCompanyValue("EnableVSync", value))
        m_bVSync = value == "1";

    char module[260] = {};
    if (GetModuleFileNameA(nullptr, module, 259))
    {
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeA(module, &handle);
        if (size)
        {
            std::string data(size, '\0');
            VS_FIXEDFILEINFO* info = nullptr;
            UINT length = 0;
            if (GetFileVersionInfoA(module, 0, size, &data[0]) &&
                VerQueryValueA(&data[0], "\\", reinterpret_cast<void**>(&info), &length) && info)
            {
                char version[32];
                snprintf(version, sizeof(version), "%u.%u", static_cast<unsigned>(HIWORD(info->dwFileVersionMS)),
                         static_cast<unsigned>(LOWORD(info->dwFileVersionMS)));
                m_strVersion = version;
            }
        }
    }

    if (m_bWallpaperMode && m_bStartAtLogonSwitch)
    {
        m_bRunAtStartup = true;
        m_bRunAtStartupChanged = true;
        WriteRunAtStartup();
        m_bRunAtStartup = false;
        m_bRunAtStartupChanged = false;
    }
}

CScreensaverApp::~CScreensaverApp()
{
    // The loading hooks point into this object.
    if (Map::GetTextureSizeModifier() == this)
        Map::SetTextureSizeModifier(nullptr);
    SoundObject::SetLoadingProgressHandler(nullptr);
    if (m_TrayIcon.hIcon)
        DestroyIcon(m_TrayIcon.hIcon);
}

// Start-up.

HRESULT CScreensaverApp::Create(HINSTANCE instance)
{
    g_strTitleCopy = m_strTitle;
    OnCrashReportSending = OnCrashReportSent;

    const std::string processCommandLine = GetCommandLineA();
    if (processCommandLine.find("/SHOWNORES") != std::string::npos)
    {
        const std::string text = Translate("Can't find the resource file! Please reinstall screensaver.");
        const std::string caption = Translate("Error!");
        MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
        exit(0);
    }

    if (processCommandLine.find("/SHOWEXCEPTION") != std::string::npos)
    {
        // First, as the crashed process that started this copy waits for it: that process's dump.
        const std::vector<unsigned char> dump = TakeCrashDump(GetParentProcessId());
        // The crashed copy names its log; without a name, the screen saver's log where the normal
        // start puts it.
        std::string logPath;
        if (!ReportedLogPath(processCommandLine, LogNames(), logPath))
            logPath = LogFilePath(m_strAppName);
        ReadSettings();
        SendCrashReport(logPath, dump);
    }

    const char* mutexName = m_bWallpaperMode ? WallpaperMutexName : ScreensaverMutexName;
    const char* quitEventName = m_bWallpaperMode ? WallpaperQuitEventName : ScreensaverQuitEventName;

    m_hInstanceMutex = CreateMutexA(nullptr, TRUE, mutexName);
    if (GetLastError() == ERROR_ALREADY_EXISTS)
    {
        HANDLE otherQuit = OpenEventA(EVENT_MODIFY_STATE, FALSE, quitEventName);
        if (otherQuit)
        {
            SetEvent(otherQuit);
            CloseHandle(otherQuit);
        }
        WaitForSingleObject(m_hInstanceMutex, 1000);
        CloseHandle(m_hInstanceMutex);
        m_hInstanceMutex = CreateMutexA(nullptr, TRUE, mutexName);
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS)
    {
        if (m_hInstanceMutex)
            CloseHandle(m_hInstanceMutex);
        m_hInstanceMutex = nullptr;
        TerminateOtherInstances();
        bool exists = true;
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            m_hInstanceMutex = CreateMutexA(nullptr, TRUE, mutexName);
            exists = GetLastError() == ERROR_ALREADY_EXISTS;
            if (m_hInstanceMutex && !exists)
                break;
            if (m_hInstanceMutex)
                CloseHandle(m_hInstanceMutex);
            m_hInstanceMutex = nullptr;
            SleepWithTimerResolution(500);
        }
        if (exists)
            return E_FAIL;
    }
    g_bHoldsWallpaperLock = m_bWallpaperMode;

    m_hQuitEvent = CreateEventA(nullptr, FALSE, FALSE, quitEventName);
    if (m_bWallpaperMode)
        m_hPauseEvent = CreateEventA(nullptr, FALSE, FALSE, WallpaperPauseEventName);
    else
    {
        HANDLE pause = OpenEventA(EVENT_MODIFY_STATE, FALSE, WallpaperPauseEventName);
        if (pause)
        {
            SetEvent(pause);
            CloseHandle(pause);
        }
    }

    if (!m_bTestingMode)
        srand(static_cast<unsigned>(time(nullptr)));

    SYSTEMTIME now;
    GetSystemTime(&now);
    char windowTitle[512];
    snprintf(windowTitle, sizeof(windowTitle), "%s - Copyright (c) %u Quillfern",
             (m_bWallpaperMode ? m_strWallpaperTitle : m_strTitle).c_str(), static_cast<unsigned>(now.wYear));
    m_strWindowTitle = _strdup(windowTitle);

    std::string disableLogging;
    ReadCompanyValue("DisableLogging", disableLogging);
    std::string logInUse;
    if (disableLogging != "1")
        logInUse = OpenLog();

    PrintToLog(&g_Log, "%s %s (%s %s)\n", (m_bWallpaperMode ? m_strWallpaperTitle : m_strTitle).c_str(),
               m_strVersion.c_str(), __DATE__, __TIME__);
    PrintToLog(&g_Log, "Architecture: %s\n", ArchitectureName);
    PrintToLog(&g_Log, "Build Hash: %s\n", GetBuildHash());
    if (!logInUse.empty())
        PrintToLog(&g_Log, "Log %s is in use by another copy\n", logInUse.c_str());

    GiveBackRecordedDesktop();

    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(WriteMiniDump);
    OnCrashFirstHook = GiveBackDesktopAfterCrash;
    OnCrashHook = OnCrashRestart;

    m_Tuning.LoadFromResource();

    std::string appPath;
    ReadRegistryString(HKEY_LOCAL_MACHINE, GetSettingsKey().c_str(), "AppPath", appPath, true);
    PrintToLog(&g_Log, "Installation directory: %s\n", appPath.c_str());

    m_Tuning.SetChangeHandler(this);

    ReadSettings();

    m_dwCurMonitor = static_cast<DWORD>(GetIntSetting("CurMonitor"));
    m_bMultiMonitorMode = static_cast<DWORD>(GetIntSetting("EnableMultiMonitorMode"));
    m_bShowBlackScreens = static_cast<DWORD>(GetIntSetting("ShowBlackScreens"));
    m_bAntialiasing = GetIntSetting("EnableAntialiasing") != 0;
    m_dwAntialiasingQuality = static_cast<DWORD>(GetIntSetting("AntialiasingQualityLevel"));
    m_bDisableMonitorSleep = GetIntSetting("DisableMonitorSleep") != 0 ? 1 : 0;

    if (m_bWallpaperMode && IsStartedByExplorer())
    {
        PrintToLog(&g_Log, "Autorun\n");
        SleepWithTimerResolution(5000);
    }
    // Read once, before a holding copy shows its tray icon; a toggle while it holds stays.
    if (m_bWallpaperMode)
        ReadRunAtStartup();
    if (m_bWallpaperMode && !m_Restarted.m_strReason.empty() && !HoldRestartedCopy())
        return E_FAIL;

    const HRESULT hr = CD3DApplication::Create(instance);
    return FAILED(hr) ? hr : S_OK;
}

std::vector<std::string> CScreensaverApp::LogNames() const
{
    std::vector<std::string> names{m_strAppName};
    if (!m_strWallpaperTitle.empty())
        names.push_back(m_strWallpaperTitle);
    return names;
}

std::string CScreensaverApp::OpenLog()
{
    // Each mode a log of its own, so that a wallpaper and a screen saver run side by side.
    const std::string name = m_bWallpaperMode && !m_strWallpaperTitle.empty() ? m_strWallpaperTitle : m_strAppName;
    const std::string first = LogFilePath(name);
    const std::string folder = first.substr(0, first.rfind('\\') + 1);
    for (int number = 1; number <= MaxLogNames; ++number)
    {
        bool inUse = false;
        if (g_Log.OpenLogFile((folder + LogFileName(name, number)).c_str(), "w+", &inUse))
            return number > 1 ? first : std::string();
        if (!inUse)
            break;
    }
    return std::string();
}

void CScreensaverApp::GiveBackRecordedDesktop()
{
    // A wallpaper copy holds the single-instance lock here, so no other one runs; otherwise a
    // running wallpaper owns the record.
    if (!IsRecordOurs())
        return;
    bool compositionOff = false, pictureRefused = false;
    const HRESULT hr = DesktopWallpaper::RestoreRecorded(&compositionOff, &pictureRefused);
    if (hr == S_FALSE)
        return;
    if (pictureRefused)
        PrintToLog(&g_Log, "The recorded picture of the user's desktop is too long or no text: the user's stored "
                           "picture stands for it\n");
    if (hr == S_OK)
        PrintToLog(&g_Log, "Desktop of an earlier run given back\n");
    else
        PrintToLog(&g_Log, "Desktop of an earlier run not given back, its record stays\n");
    if (compositionOff && QueryDwmComposition() != TRUE)
        EnableDwmComposition(TRUE);
}

void GiveBackDesktopAfterCrash()
{
    // Once: the filter calls it first, its crash hook again.
    if (g_bCrashed)
        return;
    // Our own windows only pass the system's notices on from now.
    g_bCrashed = true;
    // Nothing of this process changes the desktop from now; another copy's record stays its own.
    DesktopWallpaper::RestoreRecordedAtCrash(IsRecordOurs());
}

bool IsCrashPathStarted()
{
    return g_bCrashed;
}

void OnCrashRestart()
{
    // After a fatal start error the frame calls this hook alone: the desktop first here too.
    GiveBackDesktopAfterCrash();

    std::string lastReport;
    ReadRegistryString(HKEY_LOCAL_MACHINE, (std::string(CompanyKey) + "\\" + g_strTitleCopy).c_str(),
                       "LastErrorReportTime", lastReport, true);
    if (lastReport == TodayAsDdMMyy())
        exit(1);

    char program[260] = {};
    if (!GetModuleFileNameA(nullptr, program, 260))
        exit(1);

    // The report copy mails this copy's log: another copy may run beside it with a log of its own.
    // A copy without a log names none (""), so that no other copy's log is mailed.
    const std::string commandLine = Quoted(program) + " /SHOWEXCEPTION " + Quoted(g_Log.GetName());
    g_Log.Close();
    PROCESS_INFORMATION pi = {};
    if (StartProcess(program, commandLine, &pi))
    {
        WaitForCrashDumpTaken(pi.hProcess);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        exit(1);
    }
    SendCrashReport(g_Log.GetName(), TakeCrashDump(GetCurrentProcessId()));
}

void OnCrashReportSent()
{
    WriteRegistryString(HKEY_LOCAL_MACHINE, (std::string(CompanyKey) + "\\" + g_strTitleCopy).c_str(),
                        "LastErrorReportTime", TodayAsDdMMyy(), true);
}

bool IsStartedByExplorer()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0, explorer = 0;
    bool parentKnown = false, explorerKnown = false;
    bool result = false;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    {
        if (entry.th32ProcessID == self)
        {
            parent = entry.th32ParentProcessID;
            parentKnown = true;
        }
        if (!explorerKnown && lstrcmpiA(entry.szExeFile, "explorer.exe") == 0)
        {
            explorer = entry.th32ProcessID;
            explorerKnown = true;
        }
        if (parentKnown && explorerKnown)
        {
            result = parent == explorer;
            break;
        }
    }
    CloseHandle(snapshot);
    return result;
}

void TerminateOtherInstances()
{
    const std::string ownPath = ProcessImagePath(GetCurrentProcess());
    if (ownPath.empty())
        return;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPALL, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    {
        if (entry.th32ProcessID == self || !strstr(entry.szExeFile, " Screensaver.exe"))
            continue;
        HANDLE process =
            OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        // Only copies of this very program file, never others with a similar name.
        if (lstrcmpiA(ProcessImagePath(process).c_str(), ownPath.c_str()) == 0)
            TerminateProcess(process, 9);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
}

// Settings.

std::string CScreensaverApp::GetSettingsKey() const
{
    std::string key = std::string(CompanyKey) + "\\" + m_strTitle;
    if (key.size() > 199)
        key.resize(199);
    return key;
}

int CScreensaverApp::GetIntSetting(const std::string& path)
{
    try
    {
        return m_Settings.Get(path).GetInt();
    }
    catch (const Node::KeyNotFound&)
    {
        return 0;
    }
}

void CScreensaverApp::SetDefaultSettings()
{
    m_Settings.Get("EnableMultiMonitorMode") = SettingsValue(1);
    m_Settings.Get("ShowBlackScreens") = SettingsValue(1);
    m_Settings.Get("ShowFPS") = SettingsValue(0);
    m_Settings.Get("GammaControl") = SettingsValue(50);
    m_Settings.Get("DisableOnMouseActivate") = SettingsValue(1);
    m_Settings.Get("SoundsVolumePercentage") = SettingsValue(100);
    m_Settings.Get("MusicVolumePercentage") = SettingsValue(100);
    m_Settings.Get("DisableSound") = SettingsValue(0);
    m_Settings.Get("DisableMusic") = SettingsValue(0);
    m_Settings.Get("MonitorAspectRatio") = SettingsValue(4);
    m_Settings.Get("WidescreenMode") = SettingsValue(0);
    m_Settings.Get("HighQualityTextures") = SettingsValue(1);
    const CrashReportSettings crashReport;
    m_Settings.Get("CrashReportAddress") = SettingsValue(crashReport.m_strRecipient);
    m_Settings.Get("CrashReportServer") = SettingsValue(crashReport.m_strServer);
    m_Settings.Get("CrashReportSenderDomain") = SettingsValue(crashReport.m_strSenderDomain);
    m_Settings.Get("AnalyticsEndpoint") = SettingsValue("");
    m_Settings.Get("AnalyticsMeasurementId") = SettingsValue("");
}

std::string CScreensaverApp::GetStringSetting(const std::string& path)
{
    try
    {
        const SettingsValue& value = m_Settings.Get(path);
        return value.GetKind() == SettingsValue::KindString ? value.GetString() : std::string();
    }
    catch (const Node::KeyNotFound&)
    {
        return std::string();
    }
}

HRESULT CScreensaverApp::ReadSettings()
{
    PrintToLog(&g_Log, "Reading m_Settings\n");
    SetDefaultSettings();
    if (m_Settings.HasValue("GraphicsQuality", SettingsValue::KindInt))
        PrintToLog(&g_Log, "Autodetected graphics quality: %i\n", GetIntSetting("GraphicsQuality"));
    std::vector<std::string> warnings;
    if (!m_Settings.LoadFromRegistry(HKEY_LOCAL_MACHINE, GetSettingsKey(), &warnings))
        PrintToLog(&g_Log, "Warning: Can't load m_Settings!\n");
    // The settings are read more than once in a run; each damaged value is told once.
    for (const std::string& warning : warnings)
        if (m_SettingWarnings.insert(warning).second)
            PrintToLog(&g_Log, "Warning: %s\n", warning.c_str());
    // Where crash reports and usage hits go.
    g_CrashReportSettings.m_strRecipient = GetStringSetting("CrashReportAddress");
    g_CrashReportSettings.m_strServer = GetStringSetting("CrashReportServer");
    g_CrashReportSettings.m_strSenderDomain = GetStringSetting("CrashReportSenderDomain");
    m_AnalyticsEndpoint.m_strHost = GetStringSetting("AnalyticsEndpoint");
    m_AnalyticsEndpoint.m_strMeasurementId = GetStringSetting("AnalyticsMeasurementId");
    return 0;
}

// Window messages, instance events and shutdown.

LRESULT CScreensaverApp::MsgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (g_bCrashed)
        return DefWindowProcA(hWnd, msg, wParam, lParam);
    if (m_bWallpaperMode && (msg == WM_QUERYENDSESSION || msg == WM_ENDSESSION))
        return OnSessionEnd(msg, wParam);
    if (!m_pd3dDevice)
        return DefWindowProcA(hWnd, msg, wParam, lParam);

    if (m_bWallpaperMode && m_bWallpaperRendererReady)
    {
        if (msg == WM_DWMCOMPOSITIONCHANGED)
            OnCompositionChanged();
        else if (msg == WM_COMMAND && HIWORD(wParam) == 0)
        {
            OnTrayCommand(LOWORD(wParam));
            return 0;
        }
        if (HandleWallpaperMessage(hWnd, msg, wParam, lParam) == 0)
            return 0;
    }

    if (m_bDesktopChildWindow)
    {
        // With the device still there, the window goes with the shell's layer, not by our close.
        if (msg == WM_DESTROY && hWnd == m_hWnd)
            OnDesktopLayerLost();
        return CD3DApplication::MsgProc(hWnd, msg, wParam, lParam);
    }

    switch (msg)
    {
    case WM_DESTROY:
        m_bActive = 0;
        PostMessageA(hWnd, WM_CLOSE, 0, 0);
        break;

    case WM_ACTIVATEAPP:
        if (wParam == 0 && !(m_bWallpaperMode && m_bWallpaperRendererReady))
        {
            HWND foreground = GetForegroundWindow();
            char title[2048] = {};
            if (foreground && GetWindowTextA(foreground, title, 2047) > 0)
                PrintToLog(&g_Log, "WM_ACTIVATE received. New foreground window: %s\n", title);
            m_bActive = 0;
            PostMessageA(hWnd, WM_CLOSE, 0, 0);
        }
        break;

    case WM_SETCURSOR:
        if (!m_bWallpaperMode && !m_bShowCursorWhenFullscreen && !m_bWindowed)
            SetCursor(nullptr);
        return TRUE;

    case WM_KEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        if (!m_bWallpaperMode)
            OnKeyOrButton(hWnd, msg, wParam, lParam);
        break;

    case WM_MOUSEMOVE:
        if (!m_bWallpaperMode)
            OnMouseMove(hWnd, msg, wParam, lParam);
        break;

    case WM_USER:
        OnMuteMessage(hWnd, msg, wParam, lParam);
        break;

    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE || (wParam & 0xFFF0) == SC_SCREENSAVE)
            return 0;
        break;
    }
    return CD3DApplication::MsgProc(hWnd, msg, wParam, lParam);
}

void CScreensaverApp::PollInstanceEvents()
{
    // A layer destroyed with its shell's process may take our window without a message.
    if (m_bWallpaperMode && m_bDesktopChildWindow && m_pd3dDevice && m_hWnd && !IsWindow(m_hWnd))
        OnDesktopLayerLost();
    if (m_hQuitEvent && WaitForSingleObject(m_hQuitEvent, 0) == WAIT_OBJECT_0)
    {
        m_bQuitEventTaken = true;
        m_bActive = 0;
        PostCloseRequest();
    }

    if (!m_bWallpaperMode)
        return;
    const DWORD now = timeGetTime();
    if (now - g_dwLastWallpaperPoll <= 1000)
        return;

    if (m_bPausedByScreensaver)
    {
        HANDLE screensaver = OpenMutexA(SYNCHRONIZE, FALSE, ScreensaverMutexName);
        if (screensaver)
            CloseHandle(screensaver);
        else
        {
            m_pTimer->SetTime(static_cast<float>(m_pTimer->GetTime()));
            m_bPausedByScreensaver = 0;
            // Drawing again only with the monitor on.
            ResumeDrawingIfChosen();
            if (m_bSoundRunning && IsSoundsInWallpaper() && m_bSoundsMutedWhileStopped)
            {
                SoundObject::ToggleMuteAll();
                m_bSoundsMutedWhileStopped = false;
            }
            if (m_pMusicPlayer && IsMusicInWallpaper() && m_bMusicMutedWhileStopped)
            {
                m_pMusicPlayer->ToggleMute();
                m_bMusicMutedWhileStopped = false;
            }
        }
    }
    // Also while the monitor is off: a wallpaper that was drawing stays paused after it comes on.
    if (m_hPauseEvent && WaitForSingleObject(m_hPauseEvent, 0) == WAIT_OBJECT_0 && IsDrawingChosen())
    {
        m_bActive = 0;
        if (m_bSoundRunning && IsSoundsInWallpaper())
        {
            SoundObject::ToggleMuteAll();
            m_bSoundsMutedWhileStopped = true;
        }
        if (m_pMusicPlayer && IsMusicInWallpaper())
        {
            m_pMusicPlayer->ToggleMute();
            m_bMusicMutedWhileStopped = true;
        }
        m_bPausedByScreensaver = 1;
    }
    // While the desktop is ours, its record stays: one that went otherwise is written again.
    if (m_pDesktopWallpaper)
        m_pDesktopWallpaper->KeepRecord();
    g_dwLastWallpaperPoll = now;
}

void CScreensaverApp::CountStatisticsFrame()
{
    const float now = static_cast<float>(m_Timer.GetTime());
    if (m_nStatFrames++ == 0)
    {
        m_fStatStartTime = now;
        m_fStatRateStart = now;
        m_nStatRateFrames = 0;
        return;
    }
    ++m_nStatRateFrames;
    if (now - m_fStatRateStart <= 1.0f)
        return;
    const float rate = m_nStatRateFrames / (now - m_fStatRateStart);
    m_fStatRateStart = now;
    m_nStatRateFrames = 0;
    if (rate <= 1.0f)
        return;
    if (m_bFirstRateSample)
    {
        m_fStatLowestFPS = m_fStatHighestFPS = rate;
        m_bFirstRateSample = false;
    }
    m_fStatLowestFPS = std::min(m_fStatLowestFPS, rate);
    m_fStatHighestFPS = std::max(m_fStatHighestFPS, rate);
}

void CScreensaverApp::LogFrameStatistics()
{
    // The frames after the first over the time since it, as the one-second rates count.
    const float elapsed = static_cast<float>(m_Timer.GetTime()) - m_fStatStartTime;
    if (m_nStatFrames <= 1 || elapsed <= 0.0f)
        return;
    const float average = (m_nStatFrames - 1) / elapsed;
    PrintToLog(&g_Log, "\n");
    if (m_bFirstRateSample)
        PrintToLog(&g_Log, "Average FPS: %.1f (lowest and highest: no one-second rate above 1 was counted)\n",
                   average);
    else
        PrintToLog(&g_Log, "Average FPS: %.1f (lowest: %.1f, highest: %.1f)\n", average, m_fStatLowestFPS,
                   m_fStatHighestFPS);
    PrintToLog(&g_Log, "\n");
}

HRESULT CScreensaverApp::DeleteDeviceObjects()
{
    if (m_pMusicPlayer)
        m_pMusicPlayer->Stop();
    LogFrameStatistics();

    if (m_bFPSChanged)
        WriteRegistryString(HKEY_LOCAL_MACHINE, GetSettingsKey().c_str(), "ShowFPS",
                            m_nShowFPS ? "2: 1" : "2: 0", true);
    if (m_bWidescreenChanged)
        WriteRegistryString(HKEY_LOCAL_MACHINE, GetSettingsKey().c_str(), "WidescreenMode",
                            m_bWidescreenEmulation ? "2: 1" : "2: 0", true);

    if (m_Loading.m_pLogo)
    {
        m_Loading.m_pLogo->Release();
        m_Loading.m_pLogo = nullptr;
    }

    PrintToLog(&g_Log, "Deleting resources...\n");
    DeleteSceneObjects();

    PrintToLog(&g_Log, "Delete m_pMainScene\n");
    delete m_pMainScene;
    m_pMainScene = nullptr;

    PrintToLog(&g_Log, "Delete sounds\n");
    DeleteSounds();

    PrintToLog(&g_Log, "Releasing DirectSound\n");
    ReleaseDirectSound();

    // The overlay font's page texture.
    m_Font.Release();

    PrintToLog(&g_Log, "Releasing managers\n");
    ReleaseManagers();

    PrintToLog(&g_Log, "Deleting resources completed\n");

    if (m_strWindowTitle)
    {
        free(const_cast<char*>(m_strWindowTitle));
        m_strWindowTitle = nullptr;
    }
    for (HANDLE* handle : {&m_hQuitEvent, &m_hPauseEvent, &m_hDesktopChangeEvent})
    {
        if (*handle)
        {
            CloseHandle(*handle);
            *handle = nullptr;
        }
    }
    if (m_hDesktopKey)
    {
        RegCloseKey(m_hDesktopKey);
        m_hDesktopKey = nullptr;
    }
    return 0;
}

void CScreensaverApp::ReleaseManagers()
{
    // The overlays' fonts and lines first: their lines live in the pools.
    CObjectInformationOverlay::DeleteInstance();
    CDebugInfo::DeleteInstance();
    CIndexBufferManager::DeleteInstance();
    CVertexBufferManager::DeleteInstance();
    EffectManager::DeleteInstance();
    ReleaseNormalizationCubeMap();
    ReleaseCubeTextures();
    CRenderToTexture::ReleaseSharedDepthSurfaces();
    CDeviceManager::GetInstance()->ReleaseDeviceObjects();
}

void CScreensaverApp::DeleteSounds()
{
    for (SoundObject*& sound : m_Sounds)
    {
        if (!sound)
            continue;
        sound->Stop();
        delete sound;
        sound = nullptr;
    }
    m_Sounds.clear();
    if (m_pMusicPlayer)
    {
        // Stops the music, deletes the tracks and frees the outside audio library.
        delete m_pMusicPlayer;
        m_pMusicPlayer = nullptr;
    }
}

void CScreensaverApp::InitSound()
{
    if (m_bSoundStartPending)
    {
        m_bSoundStartPending = false;
        const bool disabled = GetIntSetting("DisableSound") != 0;
        if (!disabled && SUCCEEDED(InitDirectSound(m_hWnd)))
        {
            m_bSoundRunning = true;
            Object* first = m_pMainScene ? m_pMainScene->FindObject("Dummy_meter01", 3) : nullptr;
            Object* second = m_pMainScene ? m_pMainScene->FindObject("Dummy_meter02", 3) : nullptr;
            if (first && second)
            {
                const D3DXVECTOR3 offset = *first->GetWorldPosition() - *second->GetWorldPosition();
                const float distance = D3DXVec3Length(&offset);
                if (distance > 0.0f)
                {
                    // The two dummies stand one metre apart.
                    if (FAILED(SetDistanceFactor(1.0f / distance)))
                        PrintToLog(&g_Log, "Error in %s, line %u\n", "ScreensaverAppInclude", 2688u);
                    else
                        PrintToLog(&g_Log, " SetDistanceFactor: %f\n", 1.0f / distance);
                }
                else
                    PrintToLog(&g_Log, "Warning: Dummy_meter01 and Dummy_meter02 stand at the same place\n");
            }
        }
        else if (!disabled)
        {
            PrintToLog(&g_Log, "Warning: DirectSound init failed!\n");
            m_Settings.Get("DisableSound") = SettingsValue(1);
        }
    }

    if (m_bMusicStartPending)
    {
        m_bMusicStartPending = false;
        m_pMusicPlayer = new CMusicPlayer();
        if (GetIntSetting("DisableMusic") != 0)
            return;
        if (m_bSoundRunning || SUCCEEDED(InitDirectSound(m_hWnd)))
            m_bMusicRunning = true;
        else
        {
            PrintToLog(&g_Log, "Warning: DirectSound init failed!\n");
            m_Settings.Get("DisableMusic") = SettingsValue(1);
        }
    }
}

SoundObject* CScreensaverApp::AddSound(DWORD id, const std::string& name, bool is3D, bool frequencyControl)
{
    SoundObject* sound = new SoundObject();
    if (m_bSoundRunning)
    {
        if (!name.empty())
            PrintToLog(&g_Log, "Loading sound %s\n", name.c_str());
        const size_t length = name.size();
        const bool wave = length > 4 && (name.compare(length - 4, 4, ".wav") == 0 ||
                                         name.compare(length - 4, 4, ".WAV") == 0);
        if (FAILED(sound->Create(id, name, wave ? SoundObject::WaveReader : SoundObject::OggReader, is3D,
                                 frequencyControl)))
        {
            PrintToLog(&g_Log, "Error in %s, line %u\n", "ScreensaverAppInclude", 2831u);
            if (name.empty())
                PrintToLog(&g_Log, "Error: the sound of resource %u could not be loaded\n", unsigned(id));
            else
                PrintToLog(&g_Log, "Error: the sound \"%s\" could not be loaded\n", name.c_str());
        }
        else if (FAILED(sound->SetVolume(static_cast<DWORD>(GetIntSetting("SoundsVolumePercentage")))))
            PrintToLog(&g_Log, "Error in %s, line %u\n", "ScreensaverAppInclude", 2825u);
    }
    if (m_Sounds.empty())
    {
        // The first sound primes the output: played at volume 0 and stopped at once.
        const DWORD volume = sound->GetVolume();
        sound->SetVolume(0);
        sound->PlayBuffer(false);
        sound->Stop();
        sound->SetVolume(volume);
    }
    m_Sounds.push_back(sound);
    return sound;
}

void CScreensaverApp::UpdateSounds()
{
    SoundObject::UpdateAll();
    Camera* camera = m_pMainScene ? m_pMainScene->GetActiveCamera() : nullptr;
    if (!camera)
        return;
    const D3DXVECTOR3 position = *camera->GetWorldPosition();
    camera->UpdateView();
    const D3DXMATRIX& view = camera->GetViewMatrix();
    const D3DXVECTOR3 front(view._13, view._23, view._33);
    const D3DXVECTOR3 top = camera->GetUpVector();
    UpdateListener(position, D3DXVECTOR3(0.0f, 0.0f, 0.0f), front, top, 0.0f);
}

bool CScreensaverApp::IsMusicInWallpaper()
{
    return GetIntSetting("MusicInWallpaper") > 0;
}

void CScreensaverApp::ToggleSoundsInWallpaper()
{
    const int enabled = IsSoundsInWallpaper() ? 0 : 1;
    m_Settings.Get("SoundsInWallpaper") = SettingsValue(enabled);
    if (m_bActive)
        SoundObject::ToggleMuteAll();
    else
        m_bSoundsMutedWhileStopped = enabled != 0;
    WriteRegistryString(HKEY_LOCAL_MACHINE, GetSettingsKey().c_str(), "SoundsInWallpaper",
                        enabled ? "2: 1" : "2: 0", true);
}

void CScreensaverApp::ToggleMusicInWallpaper()
{
    if (!m_pMusicPlayer)
        return;
    const int enabled = IsMusicInWallpaper() ? 0 : 1;
    m_Settings.Get("MusicInWallpaper") = SettingsValue(enabled);
    if (m_bActive)
        m_pMusicPlayer->ToggleMute();
    else
        m_bMusicMutedWhileStopped = enabled != 0;
    WriteRegistryString(HKEY_LOCAL_MACHINE, GetSettingsKey().c_str(), "MusicInWallpaper",
                        enabled ? "2: 1" : "2: 0", true);
}

void CScreensaverApp::SetSoundsVolume(int percent, bool only3D)
{
    const unsigned volume = static_cast<unsigned>(GetIntSetting("SoundsVolumePercentage"));
    for (SoundObject* sound : m_Sounds)
    {
        if (!sound || (only3D && !sound->m_pDS3DBuffer))
            continue;
        sound->SetVolume(static_cast<DWORD>(percent / 100.0f * volume));
    }
}

bool CScreensaverApp::IsSoundsInWallpaper()
{
    return GetIntSetting("SoundsInWallpaper") > 0;
}

std::string CScreensaverApp::FindSettingsProgram(const std::string& title)
{
    bool ntfs = false;
    char fileSystem[MAX_PATH + 1] = {};
    if (GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof(fileSystem)))
    {
        std::string name = fileSystem;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return toupper(c); });
        ntfs = name == "NTFS";
    }
    const std::string fileName = title + ".scr";
    const std::string folder = SystemFolder();
    if (ntfs)
    {
        std::string underscored = fileName;
        std::replace(underscored.begin(), underscored.end(), ' ', '_');
        const std::string path = folder + "\\" + underscored;
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return path;
    }
    return folder + "\\" + fileName;
}

int CScreensaverApp::Run()
{
    const int result = CD3DApplication::Run();
    if (m_bWallpaperMode)
        FinishWallpaperMode();

    if (m_bOpenSettingsOnExit)
    {
        const std::string path = FindSettingsProgram(m_strTitle);
        PrintToLog(&g_Log, "Opening settings window: %s ... ", path.c_str());
        PROCESS_INFORMATION pi = {};
        // Quoted: the path holds blanks.
        if (StartProcess(path, Quoted(path), &pi))
        {
            PrintToLog(&g_Log, "succeeded\n");
            WaitForSingleObject(pi.hThread, 60000);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        else
        {
            PrintToLog(&g_Log, "failed (%u)\n", static_cast<unsigned>(GetLastError()));
            char windows[260] = {};
            GetWindowsDirectoryA(windows, 260);
            const std::string page = std::string(windows) + "\\" + m_strTitle + ".html";
            ShellExecuteA(GetDesktopWindow(), "open", page.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        }
    }
    return result;
}

// Display mode, default states and overlay font.

HRESULT CScreensaverApp::OneTimeSceneInit()
{
    ReadSettings();
    if (m_Settings.HasValue("GraphicsQuality", SettingsValue::KindInt))
        PrintToLog(&g_Log, "Setting graphics quality: %i\n", GetIntSetting("GraphicsQuality"));
    m_bWindowed = static_cast<DWORD>(static_cast<int>(*m_Tuning.GetValuePtrWithDefault(0.0f, "Windowed")));
    if (m_bWallpaperMode)
    {
        PrintToLog(&g_Log, "Switching to windowed mode\n");
        m_bWindowed = 1;
    }
    SelectDisplayMode(m_dwCurMonitor);
    return 0;
}

void CScreensaverApp::SelectDisplayMode(UINT adapter)
{
    if (adapter >= m_dwNumAdapters)
        return;
    D3DAdapterInfo& info = m_Adapters[adapter];
    info.dwCurrentDevice = 0;

    char name[64];
    auto setting = [&](const char* base) {
        snprintf(name, sizeof(name), "%s%u", base, adapter);
        try
        {
            return m_Settings.GetWithFallback(name, base).GetInt();
        }
        catch (const Node::KeyNotFound&)
        {
            return 0;
        }
    };
    const int useDesktop = setting("UseDesktopRes");
    DWORD width = static_cast<DWORD>(setting("ModeWidth"));
    DWORD height = static_cast<DWORD>(setting("ModeHeight"));
    D3DFORMAT format = static_cast<D3DFORMAT>(setting("ModeFormat"));

    if (useDesktop || m_bWallpaperMode)
    {
        D3DDISPLAYMODE desktop = {};
        if (m_pD3D && SUCCEEDED(m_pD3D->GetAdapterDisplayMode(info.AdapterOrdinal, &desktop)))
        {
            width = desktop.Width;
            height = desktop.Height;
            format = desktop.Format;
        }
    }

    D3DDeviceInfo& device = info.devices[info.dwCurrentDevice];
    const DWORD mode = FindDisplayMode(adapter, width, height, 0, format);
    device.dwCurrentMode = mode < device.dwNumModes ? mode : 0;

    const char* monitorName = "";
    for (DWORD m = 0; m < m_dwNumMonitors; ++m)
        if (m_Monitors[m].AdapterOrdinal == static_cast<int>(adapter))
        {
            monitorName = m_Monitors[m].strMonitorDesc;
            break;
        }
    PrintToLog(&g_Log, "Monitor %s:\n", monitorName);
    PrintToLog(&g_Log, useDesktop ? "Setting desktop resolution: %ux%ux%s\n" : "Setting video mode: %ux%ux%s\n",
               static_cast<unsigned>(width), static_cast<unsigned>(height), GetD3DFormatName(format));
    PrintToLog(&g_Log, "Supported texture formats for %s:\n", GetD3DFormatName(format));
    LogSupportedTextureFormats(0, format);
    PrintToLog(&g_Log, "Supported depth/stencil buffer formats for %s:\n", GetD3DFormatName(format));
    LogSupportedDepthFormats(format);
    PrintToLog(&g_Log, "Supported render target texture formats for %s:\n", GetD3DFormatName(format));
    LogSupportedTextureFormats(D3DUSAGE_RENDERTARGET, format);
    PrintToLog(&g_Log, "\n");
}

void CScreensaverApp::ApplyTextureFiltering()
{
    CDeviceManager* manager = CDeviceManager::GetInstance();
    const DWORD filterCaps = m_d3dCaps.TextureFilterCaps;
    const bool anisotropic = GetIntSetting("DisableAnisotropicFiltering") == 0;
    for (DWORD stage = 0; stage < 8; ++stage)
    {
        if (anisotropic && (filterCaps & D3DPTFILTERCAPS_MAGFANISOTROPIC))
            manager->SetSamplerState(stage, D3DSAMP_MAGFILTER, D3DTEXF_ANISOTROPIC);
        else if (filterCaps & D3DPTFILTERCAPS_MAGFLINEAR)
            manager->SetSamplerState(stage, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
        else if (filterCaps & D3DPTFILTERCAPS_MAGFPOINT)
            manager->SetSamplerState(stage, D3DSAMP_MAGFILTER, D3DTEXF_POINT);

        if (anisotropic && (filterCaps & D3DPTFILTERCAPS_MINFANISOTROPIC))
            manager->SetSamplerState(stage, D3DSAMP_MINFILTER, D3DTEXF_ANISOTROPIC);
        else if (filterCaps & D3DPTFILTERCAPS_MINFLINEAR)
            manager->SetSamplerState(stage, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
        else if (filterCaps & D3DPTFILTERCAPS_MINFPOINT)
            manager->SetSamplerState(stage, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    }

    if (m_d3dCaps.TextureCaps & D3DPTEXTURECAPS_MIPMAP)
    {
        static const DWORD PointMipDevices[] = {0x0020, 0x0028, 0x0029, 0x002C, 0x002D, 0x00A0};
        const DWORD deviceId = m_Adapters[0].d3dAdapterIdentifier.DeviceId;
        const bool pointOnly = std::find(std::begin(PointMipDevices), std::end(PointMipDevices), deviceId) !=
                               std::end(PointMipDevices);
        DWORD mip = 0;
        if ((filterCaps & D3DPTFILTERCAPS_MIPFLINEAR) && !pointOnly)
            mip = D3DTEXF_LINEAR;
        else if (filterCaps & D3DPTFILTERCAPS_MIPFPOINT)
            mip = D3DTEXF_POINT;
        if (mip)
            for (DWORD stage = 0; stage < 8; ++stage)
                manager->SetSamplerState(stage, D3DSAMP_MIPFILTER, mip);
    }

    manager->SetRenderState(D3DRS_NORMALIZENORMALS, TRUE);
    manager->SetRenderState(D3DRS_DITHERENABLE, FALSE);
    manager->SetRenderState(D3DRS_SPECULARENABLE, FALSE);
    manager->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
    manager->SetRenderState(D3DRS_LIGHTING, TRUE);
    manager->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
    manager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    manager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    manager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    manager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    manager->SetRenderState(D3DRS_CLIPPING, TRUE);
    manager->SetRenderState(D3DRS_RANGEFOGENABLE, TRUE);
    manager->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    manager->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATER);
    manager->SetRenderState(D3DRS_ALPHAREF, 0);

    const UINT mipLevels = static_cast<UINT>(static_cast<int>(*m_Tuning.GetValuePtr("MipMapNumber")));
    DiffuseMipLevels = mipLevels;
    DiffuseAlphaMipLevels = mipLevels;
    LightMipLevels = mipLevels;
    AlphaMipLevels = mipLevels;
}

float CScreensaverApp::GetLineSpacing(UINT backBufferWidth) const
{
    if (backBufferWidth <= 640)
        return m_LineSpacing[0];
    if (backBufferWidth <= 800)
        return m_LineSpacing[1];
    if (backBufferWidth <= 1024)
        return m_LineSpacing[2];
    if (backBufferWidth <= 1280)
        return m_LineSpacing[3];
    return 1.0f;
}

void CScreensaverApp::SetupOverlayFont()
{
    if (strcmp(GetLanguage(), "ru") == 0)
        m_Font.LoadFromResource("rusfont.fnt");
    else if (!m_Font.LoadFromFile("newfont.fnt"))
        m_Font.LoadFromResource("newfont.fnt");
    const int lineHeight = m_Font.GetLineHeight();
    const float scale = lineHeight > 0 ? m_fScaleY * 15.0f / lineHeight : m_fScaleY;
    m_Text.SetFont(&m_Font);
    m_TextScale = scale * GetLineSpacing(m_d3dsdBackBuffer.Width);
    m_TextColor = D3DXCOLOR(110.0f / 255.0f, 110.0f / 255.0f, 110.0f / 255.0f, 1.0f);
}

// Frame drawing.

void CScreensaverApp::QueueTuningEditor()
{
    TuningControl::CDrawStyle style;
    m_Tuning.ReadEditorStyle(style, "Tuning");
    style.m_fFontScale = m_TextScale * *m_Tuning.GetValuePtrWithDefault(1.0f, "Tuning.FontScale");
    // The header (filter) line, then the tree's lines.
    m_Tuning.Draw(m_Text, style);
}

HRESULT CScreensaverApp::Render()
{
    static const bool tuningDraw = *m_Tuning.GetValuePtrWithDefault(0.0f, "Tuning.EnableDraw") > 0.5f;
    static const bool tuningControl = *m_Tuning.GetValuePtrWithDefault(0.0f, "EnableControl") > 0.5f;
    static const float shiftX = *m_Tuning.GetValuePtr("NamesTextShadowShiftX");
    static const float shiftY = *m_Tuning.GetValuePtr("NamesTextShadowShiftY");
    static const int logoR = static_cast<int>(*m_Tuning.GetValuePtr("LogoColorR"));
    static const int logoG = static_cast<int>(*m_Tuning.GetValuePtr("LogoColorG"));
    static const int logoB = static_cast<int>(*m_Tuning.GetValuePtr("LogoColorB"));
    static char fpsText[200];

    const bool firstCall = m_bFirstRenderCall;

    if (SUCCEEDED(m_pd3dDevice->BeginScene()))
    {
        CDeviceManager* manager = CDeviceManager::GetInstance();
        manager->SetRenderState(D3DRS_COLORWRITEENABLE, D3DCOLORWRITEENABLE_RED | D3DCOLORWRITEENABLE_GREEN |
                                                            D3DCOLORWRITEENABLE_BLUE | D3DCOLORWRITEENABLE_ALPHA);
        DWORD clearFlags = D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER;
        if (m_d3dpp.EnableAutoDepthStencil && (m_d3dpp.AutoDepthStencilFormat == D3DFMT_D24S8 ||
                                               m_d3dpp.AutoDepthStencilFormat == D3DFMT_D24X4S4 ||
                                               m_d3dpp.AutoDepthStencilFormat == D3DFMT_D15S1 ||
                                               m_d3dpp.AutoDepthStencilFormat == D3DFMT_D24FS8))
            clearFlags |= D3DCLEAR_STENCIL;
        if (!m_d3dpp.EnableAutoDepthStencil)
            clearFlags &= ~D3DCLEAR_ZBUFFER;
        const bool emulated = m_bWidescreenEmulation || m_bSpanning;
        {
            CFramePhaseScope phase(FramePhase_Clear);
            if (emulated)
            {
                m_pd3dDevice->Clear(0, nullptr, clearFlags, 0, 1.0f, 0);
                m_pd3dDevice->SetViewport(&m_EmulationViewport);
                m_pd3dDevice->Clear(0, nullptr, clearFlags, m_ClearColor, 1.0f, 0);
                m_pd3dDevice->SetViewport(&m_FullViewport);
            }
            else
                m_pd3dDevice->Clear(0, nullptr, clearFlags, m_ClearColor, 1.0f, 0);
        }

        manager->SetRenderState(D3DRS_COLORWRITEENABLE,
                                D3DCOLORWRITEENABLE_RED | D3DCOLORWRITEENABLE_GREEN | D3DCOLORWRITEENABLE_BLUE);
        m_bFirstFrameDrawn = true;

        if (emulated)
            m_pd3dDevice->SetViewport(&m_EmulationViewport);
        RenderScene();
        if (m_bWidescreenEmulation)
            m_pd3dDevice->SetViewport(&m_FullViewport);

        if (m_bSoundRunning)
        {
            CFramePhaseScope phase(FramePhase_Sounds);
            UpdateSounds();
        }
        CFramePhaseScope overlays(FramePhase_Overlays);

        if (m_bTuningOverlay && tuningDraw && tuningControl)
        {
            m_pd3dDevice->SetPixelShader(nullptr);
            QueueTuningEditor();
        }

        const float sx = m_fScaleX;
        const float sy = m_fScaleY;
        if (m_nShowFPS)
        {
            snprintf(fpsText, sizeof(fpsText), "FPS: %4.1f", m_fFPS);
            m_Text.AddText(fpsText, D3DXVECTOR2(8.0f * sx, 8.0f * sy), D3DXCOLOR(0.0f, 0.0f, 0.0f, 1.0f),
                           m_TextScale);
            m_Text.AddText(fpsText, D3DXVECTOR2(8.0f * sx - shiftX * sx, 8.0f * sy - shiftY * sy),
                           D3DXCOLOR(logoR / 255.0f, logoG / 255.0f, logoB / 255.0f, 1.0f), m_TextScale);
        }

        OnScreenMessages* messages = OnScreenMessages::GetInstance();
        messages->m_fShadowOffsetX = shiftX * sx;
        messages->m_fShadowOffsetY = shiftY * sy;
        messages->Draw(m_Text);

        m_Text.Render();
        m_Text.Clear();
        m_pd3dDevice->EndScene();

        CountStatisticsFrame();
    }

    if (firstCall)
    {
        CDeviceManager* manager = CDeviceManager::GetInstance();
        const double mb = 1048576.0;
        PrintToLog(&g_Log, "Total video memory used: %.1f\n", manager->GetTotalBytes() / mb);
        PrintToLog(&g_Log, " vertex buffers: %.1f\n", manager->GetVertexBufferBytes() / mb);
        PrintToLog(&g_Log, " index buffers: %.1f\n", manager->GetIndexBufferBytes() / mb);
        PrintToLog(&g_Log, " created textures: %.1f\n", manager->GetCreatedTextureBytes() / mb);
        PrintToLog(&g_Log, " loaded textures: %.1f\n", manager->GetLoadedTextureBytes() / mb);
        m_bFirstRenderCall = false;
    }
    if (m_bWallpaperMode)
        CheckDesktopWallpaper();
    return S_OK;
}

void CScreensaverApp::OnChange(const std::string&, const float&) {}

// Languages.

const char* CScreensaverApp::GetLanguage()
{
    std::string value;
    ReadRegistryString(HKEY_LOCAL_MACHINE, GetSettingsKey().c_str(), "Language", value, true);
    if (value == "3: de")
        m_strLanguage = "de";
    else if (value == "3: fr")
        m_strLanguage = "fr";
    else if (value == "3: ru")
        m_strLanguage = "ru";
    else
        m_strLanguage = "en";
    return m_strLanguage.c_str();
}

const char* CScreensaverApp::Translate(const char* text)
{
    if (!m_bLanguageSelected)
    {
        m_bLanguageSelected = true;
        g_Languages.SelectLanguage(GetLanguage());
        g_Languages.SelectTextBlock("Screensaver");
    }
    m_strTranslated = g_Languages.Translate(text);
    return m_strTranslated.c_str();
}

// Identity texts, build hash and device restore.

const char* CScreensaverApp::GetAppName() { return m_strAppName.c_str(); }
const char* CScreensaverApp::GetProductId() { return m_strProductId.c_str(); }
const char* CScreensaverApp::GetAppVersion() { return m_strVersion.c_str(); }

const char* CScreensaverApp::GetBuildHash()
{
    if (m_strBuildHash.empty())
    {
        HRSRC resource = FindResourceA(nullptr, "BUILDHASH", MAKEINTRESOURCEA(10));
        HGLOBAL loaded = resource ? LoadResource(nullptr, resource) : nullptr;
        const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
        if (bytes)
            m_strBuildHash.assign(bytes, strnlen(bytes, SizeofResource(nullptr, resource)));
    }
    return m_strBuildHash.c_str();
}

HRESULT CScreensaverApp::RestoreDeviceObjects()
{
    CDeviceManager* manager = CDeviceManager::GetInstance();
    if (manager->ResetDevice(m_pPresentParams ? m_pPresentParams : &m_d3dpp))
        GetGlobalTimer()->Resume();
    ApplyTextureFiltering();
    return S_OK;
}
