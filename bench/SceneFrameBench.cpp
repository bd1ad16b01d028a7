// Whole-scene costs on a real device behind the counting proxy: one frame of the generated
// 3,000-object scene (time, device calls by kind, heap allocations), and loading a pack of about
// 150 MB through the scene loader (time, peak working set, how often the pack is opened).
#include "CountingNew.h"

#include <Engine/BufferManager.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/Timer.h>

#include <benchmark/benchmark.h>

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "FrameBenchScene.h"
#include "TestDevice.h"

namespace
{

// The frame benchmark's device and wrapper, made once.
CTestDevice* BenchDevice()
{
    // Function-local static, so the device, the wrapper's binding to it and the effect manager are
    // set up on the first call only and kept for the whole run. Both benchmarks share them.
    static CTestDevice* device = nullptr;
    if (!device)
    {
        device = new CTestDevice();
        CDeviceManager::GetInstance()->SetDevice(device->GetDevice());
        // Made here so the effect manager exists before any scene is built or timed.
        EffectManager::GetInstance(GetMainStorage());
    }
    return device;
}

// Adds the bench folder to the main storage once, so BM_SceneFrame can find FrameBench.Vexa by
// name.
Storage::CDiskStorage* BenchFolder()
{
    static Storage::CDiskStorage* folder = nullptr;
    if (!folder)
    {
        folder = new Storage::CDiskStorage();
        folder->SetRoot(FrameBenchFolder().c_str());
        GetMainStorage()->AddStorage(folder, false);
    }
    return folder;
}

void BM_SceneFrame(benchmark::State& state)
{
    CTestDevice* device = BenchDevice();
    if (!device->IsValid())
    {
        state.SkipWithError("no device");
        return;
    }
    BenchFolder();
    CCountingDevice* counting = device->GetDevice();
    Scene scene(counting);
    // A loaded scene is recognised by having an active camera; without one, the benchmark is
    // skipped.
    scene.Load("FrameBench.Vexa", nullptr);
    if (!scene.GetActiveCamera())
    {
        state.SkipWithError("FrameBench.Vexa not loaded");
        return;
    }
    StartFrameBenchAnimations(scene);
    CDeviceManager::GetInstance()->SetRenderState(D3DRS_LIGHTING, TRUE);
    // Each frame advances the global timer and clears the per-kind counts, so Count afterwards
    // reports this frame alone. It then draws and presents through the counting device.
    const auto frame = [&]() {
        GetGlobalTimer()->Update();
        counting->ResetCounts();
        counting->BeginScene();
        scene.Render();
        counting->EndScene();
        counting->Present(nullptr, nullptr, nullptr, nullptr);
    };
    // Three untimed frames run before the allocation baseline, so work done only by the first
    // frames is not counted.
    for (int i = 0; i < 3; ++i)
        frame();

    unsigned counts[CCountingDevice::CallCount] = {};
    const long long before = g_Allocations;
    for (auto _ : state)
    {
        frame();
        // The counts are added up after every frame because the next frame's ResetCounts clears
        // them.
        for (unsigned call = 0; call < CCountingDevice::CallCount; ++call)
            counts[call] += counting->Count(CCountingDevice::ECall(call));
    }
    state.counters["allocs/frame"] =
        benchmark::Counter(double(g_Allocations - before), benchmark::Counter::kAvgIterations);
    unsigned total = 0;
    for (unsigned call = 0; call < CCountingDevice::CallCount; ++call)
    {
        // The total includes BeginScene, EndScene and Present, but they get no counter of their
        // own. A frame with 100 other calls therefore shows calls/frame of 103.
        total += counts[call];
        // The three frame calls are the benchmark's own.
        if (counts[call] && call != CCountingDevice::Call_BeginScene && call != CCountingDevice::Call_EndScene &&
            call != CCountingDevice::Call_Present)
            state.counters[CCountingDevice::GetCallName(CCountingDevice::ECall(call))] =
                benchmark::Counter(double(counts[call]), benchmark::Counter::kAvgIterations);
    }
    state.counters["calls/frame"] = benchmark::Counter(double(total), benchmark::Counter::kAvgIterations);
}

// Counts the opens of each file name through it.
class CCountingStorage : public Storage::IStorage
{
public:
    // Forwards every call to the inner storage, which is not deleted here and must outlive this
    // wrapper. Only successful opens of LoadBench.Vexa are counted.
    explicit CCountingStorage(Storage::IStorage* inner) : m_pInner(inner) {}
    Storage::IStorageFile* OpenFile(const char* name) override
    {
        Storage::IStorageFile* file = m_pInner->OpenFile(name);
        if (file && std::strcmp(name, "LoadBench.Vexa") == 0)
            ++m_nPackOpens;
        return file;
    }
    void CloseFile(Storage::IStorageFile* file) override { m_pInner->CloseFile(file); }
    bool FindFiles(const char* pattern, std::vector<std::string>* names) override
    {
        return m_pInner->FindFiles(pattern, names);
    }
    // Public so the benchmark can reset it before each load and read it after.
    int m_nPackOpens = 0;

private:
    Storage::IStorage* m_pInner;
};

void BM_LoadPack(benchmark::State& state)
{
    CTestDevice* device = BenchDevice();
    if (!device->IsValid())
    {
        state.SkipWithError("no device");
        return;
    }
    // Both storages are locals, so counting must be removed from the main storage before every
    // return; the skip path and the normal end both do this.
    Storage::CDiskStorage folder;
    folder.SetRoot(FrameBenchFolder().c_str());
    CCountingStorage counting(&folder);
    GetMainStorage()->AddStorage(&counting, true);
    // Opened through folder directly, not through counting, so this size probe is not counted as a
    // pack open.
    Storage::IStorageFile* probe = folder.OpenFile("LoadBench.Vexa");
    const double megabytes = probe ? double(probe->GetSize()) / 1e6 : 0.0;
    if (probe)
        folder.CloseFile(probe);
    if (!probe)
    {
        GetMainStorage()->RemoveStorage(&counting);
        state.SkipWithError("LoadBench.Vexa missing: build the LoadBenchPack target");
        return;
    }
    PROCESS_MEMORY_COUNTERS memory = {};
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
    // The baseline for the growth ratio below, read before any load.
    const double startMegabytes = double(memory.WorkingSetSize) / 1e6;
    int opens = 0;
    for (auto _ : state)
    {
        counting.m_nPackOpens = 0;
        Scene scene(device->GetDevice());
        // The loading total first, as the scene program does: the pack is parsed once and kept.
        benchmark::DoNotOptimize(scene.ParseSceneFile("LoadBench.Vexa"));
        scene.Load("LoadBench.Vexa", nullptr);
        // With Iterations(1), opens is the count from the single load: parse plus Load.
        opens = counting.m_nPackOpens;
    }
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
    GetMainStorage()->RemoveStorage(&counting);
    state.counters["pack MB"] = megabytes;
    state.counters["peak working set MB"] = double(memory.PeakWorkingSetSize) / 1e6;
    // Growth over the baseline divided by the pack size. For example, a start of 100 MB, a peak of
    // 550 MB and a 150 MB pack give 3.0.
    state.counters["peak MB per pack MB"] = (double(memory.PeakWorkingSetSize) / 1e6 - startMegabytes) / megabytes;
    state.counters["opens"] = opens;
    // Pack bytes times iterations, so the reported rate is pack bytes loaded per second.
    state.SetBytesProcessed(int64_t(megabytes * 1e6) * state.iterations());
}

// Loading first, so that the process's peak working set is the load's.
BENCHMARK(BM_LoadPack)->Unit(benchmark::kMillisecond)->Iterations(1);
// Registered after BM_LoadPack, so the frame benchmark's allocations do not raise the peak working
// set that the load reports.
BENCHMARK(BM_SceneFrame)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    // Animations follow the testing clock, one step per frame.
    EnableTestingTimer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
