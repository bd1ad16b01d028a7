// The device wrapper's state cache against raw device calls, on a real device.
// Every wrapper benchmark reports the heap allocations it made per iteration.
#include "CountingNew.h"

#include <Engine/DeviceManager.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace
{

// The device every benchmark works on. It is created once in main before any benchmark runs and
// released after all of them finish, so the benchmarks themselves never test it for null.
IDirect3DDevice9* g_pDevice = nullptr;

// The window only exists as the device's target and is created without WS_VISIBLE, so every
// message goes to the default handling.
LRESULT CALLBACK BenchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}

// Builds a 64 x 64 windowed HAL device on the default adapter with hardware vertex processing. It
// returns null when the window or the Direct3D object could not be made, and also when
// CreateDevice fails, because device starts as nullptr and its result is not checked.
IDirect3DDevice9* CreateBenchDevice()
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = BenchWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "DovenmereBenchWindow";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowA("DovenmereBenchWindow", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
    IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!window || !d3d)
        return nullptr;
    D3DPRESENT_PARAMETERS parameters = {};
    parameters.Windowed = TRUE;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferWidth = 64;
    parameters.BackBufferHeight = 64;
    parameters.hDeviceWindow = window;
    IDirect3DDevice9* device = nullptr;
    d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, D3DCREATE_HARDWARE_VERTEXPROCESSING, &parameters,
                      &device);
    return device;
}

// Sets the device only when the singleton holds a different one. After main's first call, each
// benchmark gets the wrapper without another SetDevice.
CDeviceManager* Wrapper()
{
    CDeviceManager* manager = CDeviceManager::GetInstance();
    if (manager->GetDevice() != g_pDevice)
        manager->SetDevice(g_pDevice);
    return manager;
}

// kAvgIterations divides the allocation difference by the iteration count. For example, 2,000,000
// allocations over 1,000,000 iterations reports 2.0.
void ReportAllocations(benchmark::State& state, long long before)
{
    state.counters["allocs/iter"] =
        benchmark::Counter(double(g_Allocations - before), benchmark::Counter::kAvgIterations);
}

void BM_RawDevice_SameValue(benchmark::State& state)
{
    // The untimed first call makes every timed call repeat the value the device already holds.
    g_pDevice->SetRenderState(D3DRS_ALPHAREF, 0);
    for (auto _ : state)
        g_pDevice->SetRenderState(D3DRS_ALPHAREF, 0);
}

void BM_RawDevice_Change(benchmark::State& state)
{
    DWORD value = 0;
    // The masked counter runs 1, 2, ..., 255, 0, 1, and so on, so each call passes a value
    // different from the previous one and stays inside the 0-255 alpha reference range.
    for (auto _ : state)
        g_pDevice->SetRenderState(D3DRS_ALPHAREF, (++value) & 0xFF);
}

void BM_Wrapper_SetUnchanged(benchmark::State& state)
{
    CDeviceManager* manager = Wrapper();
    // Priming the value to 0 before timing means the loop only ever passes an unchanged value.
    manager->SetRenderState(D3DRS_ALPHAREF, 0);
    // The baseline is taken after the priming call, so any allocation that call makes is not
    // counted.
    const long long before = g_Allocations;
    for (auto _ : state)
    {
        manager->SetRenderState(D3DRS_ALPHAREF, 0);
        // Keeps the compiler from merging or dropping the repeated identical calls.
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
}

void BM_Wrapper_Change(benchmark::State& state)
{
    CDeviceManager* manager = Wrapper();
    DWORD value = 0;
    const long long before = g_Allocations;
    for (auto _ : state)
        manager->SetRenderState(D3DRS_ALPHAREF, (++value) & 0xFF);
    ReportAllocations(state, before);
}

// One drawing routine's bracket: push, change a render, a stage and a sampler state, pop.
void BM_Wrapper_PushSetPop(benchmark::State& state)
{
    // Pairs with BM_RawDevice_SetAndRestore, which issues the same three changes and three
    // restores as six direct device calls.
    CDeviceManager* manager = Wrapper();
    const long long before = g_Allocations;
    for (auto _ : state)
    {
        manager->PushStates();
        manager->SetRenderState(D3DRS_ZENABLE, FALSE);
        manager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        manager->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
        manager->PopStates();
    }
    ReportAllocations(state, before);
}

// The same changes as raw device calls, set and set back.
void BM_RawDevice_SetAndRestore(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_pDevice->SetRenderState(D3DRS_ZENABLE, FALSE);
        g_pDevice->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        g_pDevice->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
        g_pDevice->SetRenderState(D3DRS_ZENABLE, TRUE);
        g_pDevice->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
        g_pDevice->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
    }
}

// A push and pop with nothing changed in between.
void BM_Wrapper_EmptyPushPop(benchmark::State& state)
{
    CDeviceManager* manager = Wrapper();
    const long long before = g_Allocations;
    for (auto _ : state)
    {
        manager->PushStates();
        manager->PopStates();
    }
    ReportAllocations(state, before);
}

// Shows that the counter sees allocations: one per iteration.
void BM_Control_OneAllocation(benchmark::State& state)
{
    // Nothing else runs in this loop, so the expected allocs/iter is exactly 1.
    const long long before = g_Allocations;
    for (auto _ : state)
    {
        int* p = new int(1);
        // Without this the compiler may remove the new/delete pair, and the counter would read 0.
        benchmark::DoNotOptimize(p);
        delete p;
    }
    ReportAllocations(state, before);
}

// Benchmarks run in registration order. The control runs first, then each raw-device case is
// followed by its wrapper counterpart.
BENCHMARK(BM_Control_OneAllocation);
BENCHMARK(BM_RawDevice_SameValue);
BENCHMARK(BM_Wrapper_SetUnchanged);
BENCHMARK(BM_RawDevice_Change);
BENCHMARK(BM_Wrapper_Change);
BENCHMARK(BM_RawDevice_SetAndRestore);
BENCHMARK(BM_Wrapper_PushSetPop);
BENCHMARK(BM_Wrapper_EmptyPushPop);
} // namespace

int main(int argc, char** argv)
{
    // The device must exist before any wrapper call or benchmark; if it cannot be made, the
    // program exits with 1 and runs nothing.
    g_pDevice = CreateBenchDevice();
    if (!g_pDevice)
    {
        fprintf(stderr, "No Direct3D 9 device\n");
        return 1;
    }
    // Construct the wrapper outside the timed loops; its storage is all made here.
    Wrapper();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The wrapper is deleted while g_pDevice is still alive, and only then is the device released.
    CDeviceManager::DeleteInstance();
    g_pDevice->Release();
    return 0;
}
