// Processor use of the application layer in its idle states, with the wallpaper test program
// (tests/WallpaperApp.exe: the frame and the screen-saver layer over a scene that only clears)
// behind its stand-in shell: the wallpaper started while the system's screen-saver flag is set,
// drawing, paused by a running screen saver (a second copy started as one), that screen saver with its
// monitor turned off, the wallpaper stopped from its tray menu and with the monitor off.
// Per state: processor seconds per second of the wallpaper's process, of the screen saver's and
// of the Wine session's wineserver, read from the host's /proc through Wine's Z: drive (the
// processes found by name, Wine prefix and command line); the
// frame loop's idle passes and frames per second; the busiest threads by their host names.
//
//   IdleStatesBench.exe [--seconds=S]
// S is the measuring time per state (default 10). Other arguments (those of the Google
// Benchmark programs) are ignored; a --benchmark_filter that does not name "Idle" skips it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FakeShellProcess.h"

namespace
{
// The host's clock ticks of /proc's times (USER_HZ).
const double TicksPerSecond = 100.0;

struct TThreadTicks
{
    std::string m_strName;
    unsigned long long m_nTicks = 0;
};
typedef std::map<unsigned, TThreadTicks> TThreads;

std::string ReadHostFile(const std::string& path)
{
    std::string text;
    if (FILE* file = fopen(path.c_str(), "rb"))
    {
        char buffer[4096];
        size_t read = 0;
        while ((read = fread(buffer, 1, sizeof(buffer), file)) > 0 && text.size() < (1u << 20))
            text.append(buffer, read);
        fclose(file);
    }
    return text;
}

// utime + stime of a /proc stat line, and the name between its parentheses.
bool ParseStat(const std::string& stat, TThreadTicks* thread)
{
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    thread->m_strName = stat.substr(open + 1, close - open - 1);
    unsigned long long user = 0, system = 0;
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
    if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return false;
    thread->m_nTicks = user + system;
    return true;
}

TThreads ReadThreads(unsigned pid)
{
    TThreads threads;
    if (pid == 0)
        return threads;
    const std::string folder = "Z:\\proc\\" + std::to_string(pid) + "\\task\\";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return threads;
    do
    {
        const unsigned tid = static_cast<unsigned>(strtoul(found.cFileName, nullptr, 10));
        TThreadTicks thread;
        if (tid != 0 && ParseStat(ReadHostFile(folder + found.cFileName + "\\stat"), &thread))
            threads[tid] = thread;
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return threads;
}

unsigned long long TotalTicks(const TThreads& threads)
{
    unsigned long long total = 0;
    for (const auto& thread : threads)
        total += thread.second.m_nTicks;
    return total;
}

// A value of a host process's environment block (NUL-separated "name=value" entries).
std::string EnvironmentValue(const std::string& block, const std::string& name)
{
    const std::string key = name + "=";
    for (size_t at = 0; at < block.size();)
    {
        const size_t end = std::min(block.find('\0', at), block.size());
        if (block.compare(at, key.size(), key) == 0)
            return block.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "";
}

// Wine's server opens files for its clients, so /proc/self is the wineserver of this session.
unsigned WineServer()
{
    return static_cast<unsigned>(strtoul(ReadHostFile("Z:\\proc\\self\\stat").c_str(), nullptr, 10));
}

// The host process of the wallpaper test program in this Wine prefix, started as the wallpaper
// ("/w" on its command line) or as the screen saver; 0 when not found.
unsigned FindWallpaperApp(bool wallpaper)
{
    const std::string prefix = EnvironmentValue(ReadHostFile("Z:\\proc\\self\\environ"), "WINEPREFIX");
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    unsigned app = 0;
    do
    {
        const unsigned pid = static_cast<unsigned>(strtoul(found.cFileName, nullptr, 10));
        if (pid == 0)
            continue;
        const std::string folder = std::string("Z:\\proc\\") + found.cFileName + "\\";
        if (ReadHostFile(folder + "comm") != "WallpaperApp.ex\n" ||
            EnvironmentValue(ReadHostFile(folder + "environ"), "WINEPREFIX") != prefix)
            continue;
        // The Windows command line, its words separated by NULs.
        std::string commandLine = ReadHostFile(folder + "cmdline");
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        if ((commandLine.find(" /w ") != std::string::npos) == wallpaper)
            app = pid;
    } while (app == 0 && FindNextFileA(search, &found));
    FindClose(search);
    return app;
}

std::string ProgramFolder()
{
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string folder = module;
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

bool Start(const std::string& folder, const char* switches, PROCESS_INFORMATION* pi)
{
    const std::string program = ProgramFolder() + "..\\tests\\WallpaperApp.exe";
    std::string commandLine = "\"" + program + "\" " + switches;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    *pi = {};
    return CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si,
                          pi) != FALSE;
}

void Stop(PROCESS_INFORMATION& pi, HWND window)
{
    if (!pi.hProcess)
        return;
    if (window)
        PostMessageA(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 9);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi = {};
}

template <class Condition>
bool WaitFor(Condition condition, DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    while (!condition())
    {
        if (GetTickCount() - start > milliseconds)
            return false;
        Sleep(50);
    }
    return true;
}

unsigned Property(HWND window, const char* name)
{
    return window ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetPropA(window, name))) : 0;
}

HWND WallpaperWindow()
{
    HWND layer = CFakeShellProcess::LayerWorker();
    return layer ? FindWindowExA(layer, nullptr, "Direct3D Window", nullptr) : nullptr;
}

// The top-level frame window of a process.
HWND FrameWindow(DWORD process)
{
    struct TSearch
    {
        DWORD m_dwProcess;
        HWND m_hFound;
    } search = {process, nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            TSearch* search = reinterpret_cast<TSearch*>(parameter);
            char name[64] = {};
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            GetClassNameA(window, name, sizeof(name));
            if (owner != search->m_dwProcess || strcmp(name, "Direct3D Window") != 0)
                return TRUE;
            search->m_hFound = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.m_hFound;
}

void SetScreenSaverRunning(bool running)
{
    BOOL previous = FALSE;
    SystemParametersInfoA(SPI_SETSCREENSAVERRUNNING, running ? TRUE : FALSE, &previous, 0);
}

struct TWatched
{
    const char* m_pName;
    unsigned m_uPid;
    HWND m_hWindow;
};

// Measures the processes for the given time and prints one block.
void Measure(const char* state, const std::vector<TWatched>& watched, unsigned server, double seconds)
{
    std::vector<TThreads> before, after;
    std::vector<unsigned> passes, frames;
    for (const TWatched& w : watched)
    {
        before.push_back(ReadThreads(w.m_uPid));
        passes.push_back(Property(w.m_hWindow, "WallpaperIdlePasses"));
        frames.push_back(Property(w.m_hWindow, "WallpaperFrames"));
    }
    const unsigned long long serverBefore = TotalTicks(ReadThreads(server));
    LARGE_INTEGER start, end, frequency;
    QueryPerformanceCounter(&start);
    Sleep(static_cast<DWORD>(seconds * 1000.0));
    QueryPerformanceCounter(&end);
    QueryPerformanceFrequency(&frequency);
    const double elapsed = double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart);
    const unsigned long long serverAfter = TotalTicks(ReadThreads(server));

    printf("%s (%.1f s):\n", state, elapsed);
    for (size_t i = 0; i < watched.size(); ++i)
    {
        after.push_back(ReadThreads(watched[i].m_uPid));
        const double cores = double(TotalTicks(after[i]) - TotalTicks(before[i])) / TicksPerSecond / elapsed;
        const double passRate = (Property(watched[i].m_hWindow, "WallpaperIdlePasses") - passes[i]) / elapsed;
        const double frameRate = (Property(watched[i].m_hWindow, "WallpaperFrames") - frames[i]) / elapsed;
        printf("  %-12s %6.2f %% of a core, %7.1f idle passes/s, %5.1f frames/s; threads:", watched[i].m_pName,
               cores * 100.0, passRate, frameRate);
        std::vector<std::pair<unsigned long long, std::string>> busy;
        for (const auto& thread : after[i])
        {
            const auto old = before[i].find(thread.first);
            const unsigned long long was = old != before[i].end() ? old->second.m_nTicks : 0;
            if (thread.second.m_nTicks > was)
                busy.push_back({thread.second.m_nTicks - was, thread.second.m_strName + "/" + std::to_string(thread.first)});
        }
        std::sort(busy.rbegin(), busy.rend());
        if (busy.empty())
            printf(" none");
        for (size_t t = 0; t < busy.size() && t < 5; ++t)
            printf(" %s %.2f %%", busy[t].second.c_str(), double(busy[t].first) / TicksPerSecond / elapsed * 100.0);
        printf("\n");
    }
    printf("  %-12s %6.2f %% of a core\n", "wineserver",
           double(serverAfter - serverBefore) / TicksPerSecond / elapsed * 100.0);
    fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    double seconds = 10.0;
    for (int i = 1; i < argc; ++i)
    {
        if (strncmp(argv[i], "--seconds=", 10) == 0)
            seconds = std::max(1.0, std::min(600.0, atof(argv[i] + 10)));
        else if (strncmp(argv[i], "--benchmark_filter=", 19) == 0 && !strstr(argv[i], "Idle"))
            return 0;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);

    // Desktop composition for the wallpaper test program, no screen saver running.
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\WallpaperApp.exe", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS)
    {
        RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("win10"), 6);
        RegCloseKey(key);
    }
    SetScreenSaverRunning(false);
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + "IdleStatesBench";
    CreateDirectoryA(folder.c_str(), nullptr);

    const unsigned server = WineServer();
    // Wine gives a process the screen-saver flag as it was when the process first read it, so the
    // wallpaper that sees the flag set is started with it set, measured and closed.
    SetScreenSaverRunning(true);
    {
        PROCESS_INFORMATION flagged;
        HWND flaggedWindow = nullptr;
        if (Start(folder, "/w --shell", &flagged) &&
            WaitFor([&] { return (flaggedWindow = WallpaperWindow()) != nullptr &&
                                 Property(flaggedWindow, "WallpaperIdlePasses") >= 10; },
                    120000))
        {
            Sleep(2000);
            Measure("Wallpaper started while the system's screen-saver flag is set",
                    {{"wallpaper", FindWallpaperApp(true), flaggedWindow}}, server, seconds);
            PostMessageA(flaggedWindow, WM_COMMAND, 1001, 0);
        }
        else
            printf("IdleStatesBench: the wallpaper with the screen-saver flag set did not start\n");
        Stop(flagged, nullptr);
    }
    SetScreenSaverRunning(false);

    PROCESS_INFORMATION wallpaper;
    if (!Start(folder, "/w --shell", &wallpaper))
    {
        printf("IdleStatesBench: WallpaperApp.exe did not start\n");
        return 1;
    }
    HWND window = nullptr;
    if (!WaitFor([&] { return (window = WallpaperWindow()) != nullptr && Property(window, "WallpaperFrames") >= 40; },
                 120000))
    {
        printf("IdleStatesBench: the wallpaper did not draw\n");
        Stop(wallpaper, nullptr);
        return 1;
    }
    const unsigned wallpaperPid = FindWallpaperApp(true);
    printf("IdleStatesBench: wallpaper host process %u, wineserver %u\n", wallpaperPid, server);
    if (wallpaperPid == 0)
    {
        printf("IdleStatesBench: the wallpaper's host process was not found through Z:\\proc\n");
        PostMessageA(window, WM_COMMAND, 1001, 0);
        Stop(wallpaper, nullptr);
        return 1;
    }
    const std::vector<TWatched> wallpaperOnly = {{"wallpaper", wallpaperPid, window}};
    Sleep(2000);
    Measure("Wallpaper drawing", wallpaperOnly, server, seconds);

    // A screen saver starts: it sets the wallpaper's pause event and holds its mutex.
    PROCESS_INFORMATION saver;
    HWND saverWindow = nullptr;
    if (Start(folder, "", &saver) &&
        WaitFor([&] { return (saverWindow = FrameWindow(saver.dwProcessId)) != nullptr &&
                             Property(saverWindow, "WallpaperFrames") >= 20; },
                120000))
    {
        Sleep(2000);
        const std::vector<TWatched> both = {{"wallpaper", wallpaperPid, window},
                                            {"screen saver", FindWallpaperApp(false), saverWindow}};
        Measure("Wallpaper paused by a running screen saver", both, server, seconds);
        PostMessageA(saverWindow, RegisterWindowMessageA("WallpaperAppMonitorOff"), 0, 0);
        Sleep(1500);
        Measure("Screen saver with the monitor off, the wallpaper paused", both, server, seconds);
        Stop(saver, saverWindow);
    }
    else
    {
        printf("IdleStatesBench: the screen saver did not draw\n");
        Stop(saver, saverWindow);
    }
    SetScreenSaverRunning(false);
    const unsigned resumed = Property(window, "WallpaperFrames");
    if (!WaitFor([&] { return Property(window, "WallpaperFrames") >= resumed + 10; }, 10000))
        printf("IdleStatesBench: the wallpaper did not resume\n");

    PostMessageA(window, WM_COMMAND, 1003, 0);
    Sleep(1500);
    Measure("Wallpaper stopped from the tray", wallpaperOnly, server, seconds);
    PostMessageA(window, WM_COMMAND, 1002, 0);
    const unsigned started = Property(window, "WallpaperFrames");
    if (!WaitFor([&] { return Property(window, "WallpaperFrames") >= started + 10; }, 10000))
        printf("IdleStatesBench: the wallpaper did not start again\n");

    const UINT monitorPower = RegisterWindowMessageA("WallpaperAppMonitorPower");
    PostMessageA(window, monitorPower, 0, 0);
    Sleep(1500);
    Measure("Wallpaper with the monitor off", wallpaperOnly, server, seconds);
    PostMessageA(window, monitorPower, 1, 0);

    PostMessageA(window, WM_COMMAND, 1001, 0);
    Stop(wallpaper, nullptr);
    SetScreenSaverRunning(false);
    return 0;
}
