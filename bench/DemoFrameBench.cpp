// The demo world as the scene program ships it (its packs, scripts and tuning from the program's
// resources) on a 1280 x 1024 device behind the counting proxy, at one graphics quality, frame by
// frame in fixed 40 ms steps of the testing clock along the scene's camera shots (the same path on
// every run). Per frame: the time of each step of the frame, the device calls by kind, the state
// changes against the sorted floor, the sets of what the device already held and the heap
// allocations (operator new and the unit scripts' allocator). Then as many frames with the
// drawing calls counted but not passed to the device (our own processor time), and as many with
// every step waiting for the device at its start and end (where the device's time goes).
//
//   DemoFrameBench.exe [--quality=0..4] [--frames=N] [--csv=FILE] [--allocation-sites]
// --allocation-sites lists the callers of the last counted frame's allocations.
// Other arguments (those of the Google Benchmark programs) are ignored; a --benchmark_filter
// that does not name "DemoFrame" skips the program.
#include "CountingNew.h"

#include "Dovenmere.h"

#include <Engine/DeviceManager.h>
#include <Engine/FramePhases.h>
#include <Engine/Scene.h>
#include <Engine/Timer.h>

#include <lua.hpp>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CountingDevice.h"
#include "FrameCallStats.h"

namespace
{
// Allocations and growths made by the unit scripts' allocator. Run reads it before and after each
// frame and keeps the difference.
long long g_ScriptAllocations = 0;

const UINT Width = 1280;
const UINT Height = 1024;
// Seconds of the testing clock per frame. main passes it to SetSpeed and prints it as 40 ms.
const float Step = 0.04f;

// The scripts' own allocator and its data, saved by Load. CountingScriptAllocator forwards every
// call to them.
lua_Alloc g_ScriptAllocator = nullptr;
void* g_ScriptAllocatorData = nullptr;

// The unit scripts' allocator with a count of what it allocates or grows.
void* CountingScriptAllocator(void*, void* block, size_t oldSize, size_t newSize)
{
    // A null block means a new allocation, so its old size counts as zero. Only requests that get
    // bigger are counted: 32 to 64 bytes counts, 64 to 16 and freeing (new size 0) do not.
    if (newSize > (block ? oldSize : 0))
        ++g_ScriptAllocations;
    // The data argument is ignored, because Load installs this function with nullptr and the saved
    // data is passed on instead.
    return g_ScriptAllocator(g_ScriptAllocatorData, block, oldSize, newSize);
}

double Seconds()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    // The frequency is fixed while the system runs, so querying it on each call gives the same
    // divisor.
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

// Processor time of the whole process (every thread), in seconds.
double ProcessSeconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto seconds = [](const FILETIME& t) {
        // FILETIME counts 100 ns ticks, so 2,500,000 ticks give 0.25 s. Kernel and user times
        // cover every thread, so a frame's value can exceed its wall time.
        return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

// Waits until the device has done every call made so far.
void FinishDrawing(void* data)
{
    IDirect3DQuery9* query = static_cast<IDirect3DQuery9*>(data);
    // Issues an event after everything already submitted, then spins. The flush flag pushes
    // pending work to the device. The loop ends on any result other than S_FALSE, including an
    // error.
    query->Issue(D3DISSUE_END);
    while (query->GetData(nullptr, 0, D3DGETDATA_FLUSH) == S_FALSE)
    {
    }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}

struct TDevice
{
    HWND m_hWnd = nullptr;
    IDirect3D9* m_pD3D = nullptr;
    IDirect3DDevice9* m_pDevice = nullptr;
    CCountingDevice* m_pProxy = nullptr;
    D3DPRESENT_PARAMETERS m_Parameters = {};

    bool Create()
    {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = WindowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "DemoFrameBench";
        // The result is not checked. If registration fails, CreateWindowA returns null, m_pD3D
        // stays null and Create returns false.
        RegisterClassA(&windowClass);
        m_hWnd = CreateWindowA("DemoFrameBench", "DemoFrameBench", WS_POPUP | WS_VISIBLE, 0, 0, Width, Height, nullptr,
                               nullptr, GetModuleHandleA(nullptr), nullptr);
        m_pD3D = m_hWnd ? Direct3DCreate9(D3D_SDK_VERSION) : nullptr;
        if (!m_pD3D)
            return false;
        m_Parameters.Windowed = TRUE;
        m_Parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
        m_Parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
        m_Parameters.BackBufferWidth = Width;
        m_Parameters.BackBufferHeight = Height;
        m_Parameters.BackBufferCount = 1;
        m_Parameters.EnableAutoDepthStencil = TRUE;
        m_Parameters.AutoDepthStencilFormat = D3DFMT_D24S8;
        m_Parameters.hDeviceWindow = m_hWnd;
        m_Parameters.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
        // CreateDevice can adjust the parameters it is given, so it gets a copy and m_Parameters
        // keeps the values as set.
        D3DPRESENT_PARAMETERS parameters = m_Parameters;
        if (FAILED(m_pD3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, m_hWnd,
                                        D3DCREATE_HARDWARE_VERTEXPROCESSING, &parameters, &m_pDevice)))
            return false;
        // Every engine call goes through this proxy, which counts it and passes it on to
        // m_pDevice.
        m_pProxy = new CCountingDevice(m_pDevice);
        return true;
    }
};

// One entry per frame in each vector: milliseconds for times, counts otherwise. Report reduces
// each vector to a mean, median or max.
struct TSummary
{
    std::vector<double> m_Phases[FramePhaseCount];
    std::vector<double> m_Frame;
    std::vector<double> m_Process;
    std::vector<double> m_Calls[CCountingDevice::CallCount];
    std::vector<double> m_ChangesByCall[CCountingDevice::CallCount], m_RedundantByCall[CCountingDevice::CallCount];
    std::vector<double> m_Changes, m_Redundant, m_Floor, m_DrawnChanges, m_Draws, m_Allocations, m_ScriptAllocations;
    // By the frame's step: state changes, redundant sets and operator new.
    std::vector<double> m_ChangesByPhase[FramePhaseCount], m_RedundantByPhase[FramePhaseCount],
        m_AllocationsByPhase[FramePhaseCount];
    // The last frame's redundant sets by step and call kind.
    unsigned m_LastRedundantByPhaseAndCall[CFrameCallStats::TFrame::TagCount][CCountingDevice::CallCount] = {};

    static double Mean(const std::vector<double>& values)
    {
        double sum = 0.0;
        for (double v : values)
            sum += v;
        // An empty list gives 0 instead of dividing by zero.
        return values.empty() ? 0.0 : sum / double(values.size());
    }
    static double Median(std::vector<double> values)
    {
        if (values.empty())
            return 0.0;
        std::sort(values.begin(), values.end());
        // The upper median for an even count: {1, 2, 3, 4} gives index 2, the value 3.
        return values[values.size() / 2];
    }
    static double Max(const std::vector<double>& values)
    {
        return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
    }
};

class CBench
{
public:
    CBench(TDevice& device, int quality) : m_Device(device), m_nQuality(quality) {}

    bool Load()
    {
        CCountingDevice* proxy = m_Device.m_pProxy;
        // The device manager and the app both get the proxy, so state set through either is
        // counted.
        CDeviceManager::GetInstance()->SetDevice(proxy);
        m_pApp.reset(new CDovenmere(""));
        CDovenmere* app = m_pApp.get();
        app->m_pd3dDevice = proxy;
        app->m_pDeviceManager = CDeviceManager::GetInstance();
        app->m_d3dsdBackBuffer.Width = Width;
        app->m_d3dsdBackBuffer.Height = Height;
        proxy->GetDeviceCaps(&app->m_d3dCaps);
        app->m_Tuning.LoadFromResource();
        // Settings are made before the load so LoadScene reads them. Sound is disabled and the
        // pending sound and music starts are cleared, so no sound is started.
        app->m_Settings.Get("DisableSound") = SettingsValue(1);
        app->m_Settings.Get("GraphicsQuality") = SettingsValue(m_nQuality);
        app->m_bSoundStartPending = false;
        app->m_bMusicStartPending = false;
        app->ApplyTextureFiltering();

        // Reading the packs alone, then the whole load as the program makes it.
        {
            // A separate scene over the same proxy parses the four packs, which times reading
            // alone. It is destroyed at the end of this block, before the real load.
            Scene reader(proxy);
            const double start = Seconds();
            for (const char* pack : {"units.Vexa", "swans&ducks.Vexa", "dovenmere.Vexa", "Skybox2048.vexa"})
                reader.ParseSceneFile(pack);
            m_fReadSeconds = Seconds() - start;
        }
        const double start = Seconds();
        if (FAILED(app->LoadScene()))
            return false;
        m_fLoadSeconds = Seconds() - start;
        // The counting allocator goes in only after the load, so the load's script allocations are
        // not counted. The previous allocator and its data are kept for forwarding.
        if (app->m_pUnitController && app->m_pUnitController->GetLuaState())
        {
            lua_State* state = app->m_pUnitController->GetLuaState();
            g_ScriptAllocator = lua_getallocf(state, &g_ScriptAllocatorData);
            lua_setallocf(state, CountingScriptAllocator, nullptr);
        }
        // A load that leaves no main scene counts as failed.
        return app->m_pMainScene != nullptr;
    }

    // One frame as the run loop makes it: clock, sounds, clear, the scene's steps, present.
    void Frame()
    {
        CCountingDevice* proxy = m_Device.m_pProxy;
        CDeviceManager* manager = CDeviceManager::GetInstance();
        // The testing clock moves on by its speed (Step) on each call, so every frame advances 40
        // ms however long it took.
        GetGlobalTimer()->Update();
        m_pApp->FrameMove();
        proxy->BeginScene();
        {
            // Time, device calls and allocations in this scope go to the Clear step.
            CFramePhaseScope phase(FramePhase_Clear);
            // Alpha writes are on only for the Clear of target, depth and stencil. The scene's
            // steps then start with red, green and blue writes alone.
            manager->SetRenderState(D3DRS_COLORWRITEENABLE, D3DCOLORWRITEENABLE_RED | D3DCOLORWRITEENABLE_GREEN |
                                                                D3DCOLORWRITEENABLE_BLUE | D3DCOLORWRITEENABLE_ALPHA);
            proxy->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0, 1.0f, 0);
            manager->SetRenderState(D3DRS_COLORWRITEENABLE,
                                    D3DCOLORWRITEENABLE_RED | D3DCOLORWRITEENABLE_GREEN | D3DCOLORWRITEENABLE_BLUE);
        }
        m_pApp->RenderScene();
        {
            // The Present step covers both EndScene and Present.
            CFramePhaseScope phase(FramePhase_Present);
            proxy->EndScene();
            proxy->Present(nullptr, nullptr, nullptr, nullptr);
        }
    }

    // Forwarded, counted only, or forwarded with each step waiting for the device's work.
    enum EMode
    {
        // Calls reach the device as the program makes them.
        Mode_Drawn,
        // Drawing calls are counted but not passed to the device, so the times show the
        // processor's share alone.
        Mode_Counted,
        // As Mode_Drawn, but the clock waits for the device at each step's start and end through
        // FinishDrawing.
        Mode_Waited
    };
    void Run(int frames, EMode mode, TSummary& summary, FILE* csv)
    {
        CCountingDevice* proxy = m_Device.m_pProxy;
        const bool forward = mode != Mode_Counted;
        proxy->ForwardDrawing(forward);
        CFramePhaseClock clock;
        IDirect3DQuery9* query = nullptr;
        // If the query cannot be made, Mode_Waited runs without waiting, the same as Mode_Drawn.
        if (mode == Mode_Waited && SUCCEEDED(m_Device.m_pDevice->CreateQuery(D3DQUERYTYPE_EVENT, &query)))
            clock.SetSync(FinishDrawing, query);
        // Each counted call is tagged with the step current when it is made, or 0 outside a frame.
        proxy->SetTagSource([]() -> unsigned { return g_pFramePhaseClock ? g_pFramePhaseClock->GetCurrent() : 0u; });
        for (int i = 0; i < frames; ++i)
        {
            proxy->ResetCounts();
            // Snapshots taken before the frame. Each count below is the difference after it.
            const long long allocations = g_Allocations, scriptAllocations = g_ScriptAllocations;
            long long allocationsByPhase[FramePhaseCount];
            std::copy(g_AllocationsByPhase, g_AllocationsByPhase + FramePhaseCount, allocationsByPhase);
            const double processStart = ProcessSeconds();
            // The clock is installed only for the frame, so allocations made by the measuring code
            // between frames fall into no step.
            g_pFramePhaseClock = &clock;
            clock.Start();
            // Only the last frame of a counted run records call stacks. The count restarts at
            // zero, so the array holds that frame alone, up to AllocationSiteCount entries.
            const bool sites = m_bAllocationSites && mode == Mode_Counted && i + 1 == frames;
            if (sites)
            {
                g_nAllocationSites = 0;
                g_bRecordAllocationSites = true;
            }
            const double start = Seconds();
            Frame();
            const double seconds = Seconds() - start;
            // Recording stops right after the frame, before the measuring code allocates.
            g_bRecordAllocationSites = false;
            clock.Stop();
            g_pFramePhaseClock = nullptr;
            const double process = ProcessSeconds() - processStart;
            const long long newAllocations = g_Allocations - allocations;
            const long long newScriptAllocations = g_ScriptAllocations - scriptAllocations;
            // Taken before the report, which allocates for its own lists.
            if (sites)
                ReportAllocationSites();
            const CFrameCallStats::TFrame stats = m_Stats.Add(proxy->GetCalls());
            // Overwritten on every frame, so after the run it holds the last frame's values.
            memcpy(summary.m_LastRedundantByPhaseAndCall, stats.m_RedundantByTagAndCall,
                   sizeof(summary.m_LastRedundantByPhaseAndCall));

            summary.m_Frame.push_back(seconds * 1000.0);
            summary.m_Process.push_back(process * 1000.0);
            for (int p = 0; p < FramePhaseCount; ++p)
                summary.m_Phases[p].push_back(clock.GetSeconds(EFramePhase(p)) * 1000.0);
            for (int c = 0; c < CCountingDevice::CallCount; ++c)
                summary.m_Calls[c].push_back(proxy->Count(CCountingDevice::ECall(c)));
            for (int c = 0; c < CCountingDevice::CallCount; ++c)
            {
                summary.m_ChangesByCall[c].push_back(stats.m_ChangesByCall[c]);
                summary.m_RedundantByCall[c].push_back(stats.m_RedundantByCall[c]);
            }
            for (int p = 0; p < FramePhaseCount; ++p)
            {
                // A step whose index is past the last tag reads the last tag's counts.
                const unsigned tag = std::min(unsigned(p), CFrameCallStats::TFrame::TagCount - 1);
                summary.m_ChangesByPhase[p].push_back(stats.m_ChangesByTag[tag]);
                summary.m_RedundantByPhase[p].push_back(stats.m_RedundantByTag[tag]);
                summary.m_AllocationsByPhase[p].push_back(double(g_AllocationsByPhase[p] - allocationsByPhase[p]));
            }
            summary.m_Changes.push_back(stats.m_nChanges);
            summary.m_Redundant.push_back(stats.m_nRedundant);
            summary.m_Floor.push_back(stats.m_nFloor);
            summary.m_DrawnChanges.push_back(stats.m_nDrawnChanges);
            summary.m_Draws.push_back(stats.m_nDraws);
            summary.m_Allocations.push_back(double(newAllocations));
            summary.m_ScriptAllocations.push_back(double(newScriptAllocations));
            if (csv)
            {
                // Indexed by EMode, in its declared order.
                static const char* const modes[] = {"drawn", "counted", "waited"};
                // The columns follow the header written in main: the fixed ones, then one column
                // per step.
                std::fprintf(csv, "%d,%s,%d,%.3f,%.3f,%u,%u,%u,%u,%u,%lld,%lld", m_nQuality, modes[mode],
                             i, seconds * 1000.0, process * 1000.0, proxy->TotalCount(), stats.m_nDraws,
                             stats.m_nChanges, stats.m_nFloor, stats.m_nRedundant, newAllocations,
                             newScriptAllocations);
                for (int p = 0; p < FramePhaseCount; ++p)
                    std::fprintf(csv, ",%.3f", clock.GetSeconds(EFramePhase(p)) * 1000.0);
                std::fprintf(csv, "\n");
            }
        }
        // The proxy is put back to forwarding with no tag source, so the next Run starts from the
        // same state.
        proxy->SetTagSource(nullptr);
        proxy->ForwardDrawing(true);
        if (query)
            query->Release();
    }

    // The callers of the recorded allocations, most frequent first, as addresses at the program's
    // preferred base (look them up with nm); callers outside the program show as 0.
    static void ReportAllocationSites()
    {
        // The program's own addresses are rebased from where it is loaded to the preferred base.
        // That way they match the file's symbols wherever the system placed the image.
        const uintptr_t base = reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr));
        const uintptr_t preferred = 0x140000000;
        std::vector<std::pair<unsigned, std::string>> counted;
        {
            std::vector<std::string> stacks;
            // Each stack becomes a string of AllocationSiteDepth hex addresses, so equal stacks
            // compare equal.
            for (unsigned n = 0; n < g_nAllocationSites; ++n)
            {
                std::string stack;
                for (unsigned d = 0; d < AllocationSiteDepth; ++d)
                {
                    const uintptr_t address = reinterpret_cast<uintptr_t>(g_AllocationSites[n][d]);
                    // An address within a fixed window above the loaded base is taken as the
                    // program's own.
                    const bool own = address >= base && address < base + 0x10000000;
                    char text[24];
                    std::snprintf(text, sizeof(text), " %llx",
                                  static_cast<unsigned long long>(own ? address - base + preferred : 0));
                    stack += text;
                }
                stacks.push_back(stack);
            }
            // After sorting, equal stacks are neighbours and each run is counted: A, A, B gives
            // (2, A) and (1, B).
            std::sort(stacks.begin(), stacks.end());
            for (size_t n = 0; n < stacks.size();)
            {
                size_t end = n;
                while (end < stacks.size() && stacks[end] == stacks[n])
                    ++end;
                counted.push_back({unsigned(end - n), stacks[n]});
                n = end;
            }
        }
        // Reverse iterators sort in descending order, by count first and then by the stack text.
        std::sort(counted.rbegin(), counted.rend());
        std::printf("allocation sites of the last counted frame (%u allocations):\n", g_nAllocationSites);
        // Only the 40 most frequent stacks are printed.
        for (size_t n = 0; n < counted.size() && n < 40; ++n)
            std::printf("  site %u:%s\n", counted[n].first, counted[n].second.c_str());
    }

    void Close()
    {
        if (m_pApp)
        {
            // The app's objects go first, then the main scene, which is deleted here and its
            // pointer cleared before the app itself is destroyed.
            m_pApp->DeleteSceneObjects();
            delete m_pApp->m_pMainScene;
            m_pApp->m_pMainScene = nullptr;
            m_pApp.reset();
        }
    }

    double m_fReadSeconds = 0.0;
    double m_fLoadSeconds = 0.0;
    bool m_bAllocationSites = false;

private:
    TDevice& m_Device;
    int m_nQuality;
    std::unique_ptr<CDovenmere> m_pApp;
    CFrameCallStats m_Stats;
};

void Report(const char* title, const TSummary& s, int quality)
{
    typedef TSummary T;
    std::printf("\n== quality %d, %s: %zu frames ==\n", quality, title, s.m_Frame.size());
    const double median = T::Median(s.m_Frame);
    // fps is taken from the median frame. Cores busy is mean processor time over mean wall time:
    // 30 ms over 20 ms gives 1.50.
    std::printf("frame: median %.1f ms (%.1f fps), mean %.1f ms, max %.1f ms; process processor time per frame: "
                "mean %.1f ms (%.2f cores busy)\n",
                median, median > 0 ? 1000.0 / median : 0.0, T::Mean(s.m_Frame), T::Max(s.m_Frame),
                T::Mean(s.m_Process), T::Mean(s.m_Frame) > 0 ? T::Mean(s.m_Process) / T::Mean(s.m_Frame) : 0.0);
    std::printf("steps (ms, mean / max):");
    // Steps whose maximum is under 0.005 ms, which would print as 0.00, are left out.
    for (int p = 0; p < FramePhaseCount; ++p)
        if (T::Max(s.m_Phases[p]) >= 0.005)
            std::printf(" %s %.2f/%.2f;", GetFramePhaseName(EFramePhase(p)), T::Mean(s.m_Phases[p]),
                        T::Max(s.m_Phases[p]));
    std::printf("\n");
    double total = 0.0;
    // The sum of the per-kind means equals the mean total number of calls per frame.
    for (int c = 0; c < CCountingDevice::CallCount; ++c)
        total += T::Mean(s.m_Calls[c]);
    std::printf("device calls per frame: %.0f:", total);
    for (int c = 0; c < CCountingDevice::CallCount; ++c)
        if (T::Mean(s.m_Calls[c]) >= 0.5)
            std::printf(" %s %.0f;", CCountingDevice::GetCallName(CCountingDevice::ECall(c)), T::Mean(s.m_Calls[c]));
    std::printf("\n");
    const double floor = T::Mean(s.m_Floor);
    // The ratio shows how many state changes were made per change of the sorted floor.
    std::printf("draws %.0f; state changes %.0f against a sorted floor of %.0f (%.2fx); redundant sets %.0f\n",
                T::Mean(s.m_Draws), T::Mean(s.m_Changes), floor, floor > 0 ? T::Mean(s.m_Changes) / floor : 0.0,
                T::Mean(s.m_Redundant));
    std::printf("  changes the draws see (the same order, sets undone before the next draw left out): %.0f (%.2fx "
                "the floor)\n",
                T::Mean(s.m_DrawnChanges), floor > 0 ? T::Mean(s.m_DrawnChanges) / floor : 0.0);
    // The two arrays decay to pointers, and comparing the pointer picks the label.
    for (const auto* byCall : {s.m_ChangesByCall, s.m_RedundantByCall})
    {
        std::printf(byCall == s.m_ChangesByCall ? "  changes by kind:" : "  redundant by kind:");
        for (int c = 0; c < CCountingDevice::CallCount; ++c)
            if (T::Mean(byCall[c]) >= 0.5)
                std::printf(" %s %.0f;", CCountingDevice::GetCallName(CCountingDevice::ECall(c)), T::Mean(byCall[c]));
        std::printf("\n");
    }
    for (const auto* byPhase : {s.m_ChangesByPhase, s.m_RedundantByPhase})
    {
        std::printf(byPhase == s.m_ChangesByPhase ? "  changes by step:" : "  redundant by step:");
        for (int p = 0; p < FramePhaseCount; ++p)
            if (T::Mean(byPhase[p]) >= 0.5)
                std::printf(" %s %.0f;", GetFramePhaseName(EFramePhase(p)), T::Mean(byPhase[p]));
        std::printf("\n");
    }
    std::printf("heap allocations per frame: operator new %.1f (max %.0f), unit scripts %.1f (max %.0f)\n",
                T::Mean(s.m_Allocations), T::Max(s.m_Allocations), T::Mean(s.m_ScriptAllocations),
                T::Max(s.m_ScriptAllocations));
    // The last frame's operator new by step: the steady frame once the units walk.
    std::printf("  last frame's operator new by step:");
    // Only the last frame's value per step is printed, through back().
    for (int p = 0; p < FramePhaseCount; ++p)
        if (!s.m_AllocationsByPhase[p].empty() && s.m_AllocationsByPhase[p].back() > 0)
            std::printf(" %s %.0f;", GetFramePhaseName(EFramePhase(p)), s.m_AllocationsByPhase[p].back());
    std::printf("\n");
    std::printf("  last frame's redundant sets by step and kind:");
    // Bounded by both counts, because the array's first dimension is the tag count.
    for (unsigned p = 0; p < FramePhaseCount && p < CFrameCallStats::TFrame::TagCount; ++p)
        for (int c = 0; c < CCountingDevice::CallCount; ++c)
            if (const unsigned n = s.m_LastRedundantByPhaseAndCall[p][c])
                std::printf(" %s %s %u;", GetFramePhaseName(EFramePhase(p)),
                            CCountingDevice::GetCallName(CCountingDevice::ECall(c)), n);
    std::printf("\n");
}
} // namespace

int main(int argc, char** argv)
{
    int quality = 2, frames = 40;
    bool allocationSites = false;
    std::string csvName;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Quality is clamped to 0..4 and frames to 1..10000. A value atoi cannot read gives 0, so
        // "--frames=x" runs 1 frame.
        if (arg.compare(0, 10, "--quality=") == 0)
            quality = std::max(0, std::min(4, std::atoi(arg.c_str() + 10)));
        else if (arg.compare(0, 9, "--frames=") == 0)
            frames = std::max(1, std::min(10000, std::atoi(arg.c_str() + 9)));
        else if (arg.compare(0, 6, "--csv=") == 0)
            csvName = arg.substr(6);
        else if (arg == "--allocation-sites")
            allocationSites = true;
        else if (arg.compare(0, 19, "--benchmark_filter=") == 0 && arg.find("DemoFrame") == std::string::npos)
            return 0;
    }
    // Animations, scripts and shots follow the testing clock, 40 ms per frame.
    EnableTestingTimer();
    // The testing clock starts at zero, and the random seed is fixed, so the shots and random
    // choices repeat on every run.
    GetGlobalTimer()->SetTime(0.0f);
    GetGlobalTimer()->SetSpeed(Step);
    std::srand(1);

    TDevice device;
    if (!device.Create())
    {
        std::printf("DemoFrameBench: no %u x %u device\n", Width, Height);
        return 1;
    }
    // The file is opened for appending, so several runs collect in one file, each writing its own
    // header line.
    FILE* csv = csvName.empty() ? nullptr : std::fopen(csvName.c_str(), "a");
    if (csv)
    {
        std::fprintf(csv, "quality,mode,frame,ms,process_ms,calls,draws,changes,floor,redundant,new,script_allocs");
        for (int p = 0; p < FramePhaseCount; ++p)
            std::fprintf(csv, ",%s", GetFramePhaseName(EFramePhase(p)));
        std::fprintf(csv, "\n");
    }
    // The bare loop first: clear and present alone, on the same device.
    {
        // The bare loop also goes through the proxy and the manager, so it pays the same counting
        // cost as the demo frames.
        CDeviceManager::GetInstance()->SetDevice(device.m_pProxy);
        std::vector<double> wall, process;
        for (int i = 0; i < frames; ++i)
        {
            const double start = Seconds(), processStart = ProcessSeconds();
            device.m_pProxy->ResetCounts();
            device.m_pProxy->BeginScene();
            device.m_pProxy->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0, 1.0f, 0);
            device.m_pProxy->EndScene();
            device.m_pProxy->Present(nullptr, nullptr, nullptr, nullptr);
            wall.push_back((Seconds() - start) * 1000.0);
            process.push_back((ProcessSeconds() - processStart) * 1000.0);
        }
        std::printf("bare clear and present: median %.2f ms, process processor time %.2f ms per frame (mean)\n",
                    TSummary::Median(wall), TSummary::Mean(process));
    }
    CBench bench(device, quality);
    bench.m_bAllocationSites = allocationSites;
    if (!bench.Load())
    {
        std::printf("DemoFrameBench: the demo world did not load\n");
        return 1;
    }
    std::printf("DemoFrameBench: quality %d, %u x %u, %d frames per mode, %.0f ms steps\n", quality, Width, Height,
                frames, Step * 1000.0f);
    std::printf("reading the packs %.0f ms; loading the world %.0f ms (%.1fx)\n", bench.m_fReadSeconds * 1000.0,
                bench.m_fLoadSeconds * 1000.0,
                bench.m_fReadSeconds > 0 ? bench.m_fLoadSeconds / bench.m_fReadSeconds : 0.0);
    // Warm-up: the first frames create what the frame keeps.
    TSummary warmUp;
    // The warm-up summary is discarded.
    bench.Run(5, CBench::Mode_Drawn, warmUp, nullptr);
    TSummary drawn, counted, waited;
    // The clock is never reset between runs, so each mode renders a later stretch of the shots
    // than the one before.
    bench.Run(frames, CBench::Mode_Drawn, drawn, csv);
    bench.Run(frames, CBench::Mode_Counted, counted, csv);
    bench.Run(frames, CBench::Mode_Waited, waited, csv);
    Report("drawn (calls passed to Wine's device)", drawn, quality);
    Report("counted, not passed on (our own time)", counted, quality);
    Report("drawn, each step waiting for the device (where the device's time goes)", waited, quality);
    if (csv)
        std::fclose(csv);
    // The scene and app are released before returning.
    bench.Close();
    std::fflush(stdout);
    return 0;
}
