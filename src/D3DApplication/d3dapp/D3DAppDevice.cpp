/*
 * Enumerates Direct3D 9 adapters, display modes and monitors, then creates the rendering device
 * from that table. BuildDeviceList fills m_Adapters with one HAL device per kept adapter and its
 * sorted, confirmed fullscreen modes. EnumerateMonitors pairs Win32 display devices with those
 * adapters by device name. Initialize3DEnvironment reads the adapter, device and mode selected by
 * m_dwCurMonitor, dwCurrentDevice and dwCurrentMode, fills m_d3dpp (plus a per-head array in
 * m_pPresentParams for adapter-group devices), and passes them to CreateDeviceWithFallbacks, which
 * retries with simpler settings. BuildDeviceList must run first, since mode lookups and monitor
 * matching read m_dwNumAdapters and m_Adapters.
 */
#include <Engine/D3DApp.h>

#include <Engine/DXError.h>
#include <Engine/DesktopWallpaper.h>
#include <Engine/DeviceManager.h>
#include <Engine/DirectInput.h>
#include <Engine/Log.h>
#include <Engine/Timer.h>
#include <Engine/VideoMemory.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{
// Drains every queued message for the calling thread without blocking, returning as soon as
// PeekMessageA finds the queue empty.
void PumpMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
} // namespace

// Three-way order used by the mode sort: width ascending, then height ascending, then format by
// descending enum value; refresh rate is ignored. Example: 800x600 against 1024x768 gives -1; two
// 800x600 modes in X8R8G8B8 (22) and R5G6B5 (23) put R5G6B5 first.
int CD3DApplication::CompareDisplayModes(const D3DDISPLAYMODE& a, const D3DDISPLAYMODE& b)
{
    if (a.Width < b.Width)
        return -1;
    if (a.Width > b.Width)
        return 1;
    if (a.Height < b.Height)
        return -1;
    if (a.Height > b.Height)
        return 1;
    if (a.Format > b.Format)
        return -1;
    if (a.Format < b.Format)
        return 1;
    return 0;
}

// Returns the first format in table order that meets m_dwMinDepthBits and m_dwMinStencilBits and
// that the adapter accepts for displayFormat. *depthStencilFormat is written only when true is
// returned; on false it is left untouched.
bool CD3DApplication::FindDepthStencilFormat(UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT displayFormat,
                                             D3DFORMAT* depthStencilFormat)
{
    const DWORD d = m_dwMinDepthBits, s = m_dwMinStencilBits;
    // Each allowed flag tests the minima; formats without stencil bits demand zero stencil.
    // Example: d=16, s=1 rejects D32, D24X8 and D16 (stencil must be 0) and D15S1 (16 > 15),
    // leaving D24S8, then D24X4S4, to be tried.
    const struct
    {
        D3DFORMAT format;
        bool allowed;
    } candidates[] = {
        {D3DFMT_D32, d <= 32 && s == 0},    {D3DFMT_D24X8, d <= 24 && s == 0}, {D3DFMT_D24S8, d <= 24 && s <= 8},
        {D3DFMT_D24X4S4, d <= 24 && s <= 4}, {D3DFMT_D16, d <= 16 && s == 0},  {D3DFMT_D15S1, d <= 15 && s <= 1},
    };
    for (const auto& candidate : candidates)
    {
        if (!candidate.allowed)
            continue;
        // Both checks are required: CheckDeviceFormat tests that the format can be a depth
        // surface, and CheckDepthStencilMatch tests it against displayFormat used as both adapter
        // and render target format.
        if (SUCCEEDED(m_pD3D->CheckDeviceFormat(adapter, deviceType, displayFormat, D3DUSAGE_DEPTHSTENCIL,
                                                D3DRTYPE_SURFACE, candidate.format)) &&
            SUCCEEDED(m_pD3D->CheckDepthStencilMatch(adapter, deviceType, displayFormat, displayFormat,
                                                     candidate.format)))
        {
            *depthStencilFormat = candidate.format;
            return true;
        }
    }
    return false;
}

// For each adapter, up to D3DAPP_MAX_ADAPTERS kept, gathers unique modes of at least 640x480 from
// R5G6B5 and X8R8G8B8 enumeration. It confirms each display format with CheckDeviceType,
// ConfirmDevice and a depth format search, then keeps only the modes whose format passed. Returns
// D3DAPPERR_NOCOMPATIBLEDEVICES when no adapter survives; otherwise it selects the first entry,
// windowed, at the desktop's mode.
HRESULT CD3DApplication::BuildDeviceList()
{
    const UINT adapterCount = m_pD3D->GetAdapterCount();
    for (UINT a = 0; a < adapterCount && m_dwNumAdapters < D3DAPP_MAX_ADAPTERS; ++a)
    {
        // The slot is filled before the adapter is known to qualify; m_dwNumAdapters advances only
        // at the end, so a rejected adapter's slot is overwritten by the next one.
        D3DAdapterInfo& adapter = m_Adapters[m_dwNumAdapters];
        memset(&adapter, 0, sizeof(adapter));
        adapter.AdapterOrdinal = a;
        // The identifier's DeviceName is what EnumerateMonitors later compares with Win32 display
        // device names.
        m_pD3D->GetAdapterIdentifier(a, 0, &adapter.d3dAdapterIdentifier);
        m_pD3D->GetAdapterDisplayMode(a, &adapter.d3ddmDesktop);
        adapter.dwNumDevices = 0;
        adapter.dwCurrentDevice = 0;

        // Candidate modes of 640 x 480 and larger; display formats led by the desktop's.
        D3DDISPLAYMODE candidates[D3DAPP_MAX_CANDIDATE_MODES];
        DWORD numCandidates = 0;
        D3DFORMAT formats[D3DAPP_MAX_DISPLAY_FORMATS];
        DWORD numFormats = 0;
        // The desktop format is always formats[0]; the windowed decision further down reads
        // confirmed[0] on that basis.
        formats[numFormats++] = adapter.d3ddmDesktop.Format;
        for (D3DFORMAT enumFormat : {D3DFMT_R5G6B5, D3DFMT_X8R8G8B8})
        {
            const UINT modeCount = m_pD3D->GetAdapterModeCount(a, enumFormat);
            for (UINT m = 0; m < modeCount; ++m)
            {
                D3DDISPLAYMODE mode;
                if (FAILED(m_pD3D->EnumAdapterModes(a, enumFormat, m, &mode)))
                    continue;
                if (mode.Width < 640 || mode.Height < 480)
                    continue;
                // Duplicates are judged by width, height and format only. Example: 1024x768
                // X8R8G8B8 reported at both 60 and 75 Hz becomes one candidate.
                bool known = false;
                for (DWORD c = 0; c < numCandidates && !known; ++c)
                    known = candidates[c].Width == mode.Width && candidates[c].Height == mode.Height &&
                            candidates[c].Format == mode.Format;
                if (known || numCandidates >= D3DAPP_MAX_CANDIDATE_MODES)
                    continue;
                // Refresh is zeroed, so stored candidates never ask for a specific rate.
                mode.RefreshRate = 0;
                candidates[numCandidates++] = mode;
                // New formats are appended once, in discovery order, until the array is full. A
                // mode whose format did not fit is kept as a candidate but skipped later, because
                // its find yields numFormats.
                if (std::find(formats, formats + numFormats, mode.Format) == formats + numFormats &&
                    numFormats < D3DAPP_MAX_DISPLAY_FORMATS)
                    formats[numFormats++] = mode.Format;
            }
        }
        // Sorted ascending, so mode indices grow with resolution and the D3DAPP_MAX_MODES cap
        // below drops the largest modes first.
        std::sort(candidates, candidates + numCandidates, [](const D3DDISPLAYMODE& x, const D3DDISPLAYMODE& y) {
            return CompareDisplayModes(x, y) < 0;
        });

        // Only a HAL device is built, and it always lands in devices[0] because dwNumDevices was
        // just reset to 0.
        D3DDeviceInfo& device = adapter.devices[adapter.dwNumDevices];
        device.DeviceType = D3DDEVTYPE_HAL;
        m_pD3D->GetDeviceCaps(a, D3DDEVTYPE_HAL, &device.d3dCaps);
        device.strDesc = "HAL";
        device.bWindowed = FALSE;
        device.bCanDoWindowed = FALSE;
        device.dwCurrentMode = 0;
        device.MultiSampleType = D3DMULTISAMPLE_NONE;
        device.dwNumModes = 0;

        // Packs the version as major*10+minor, e.g. 2.0 becomes 20 and 1.4 becomes 14, the
        // encoding m_dwMinPixelShaderVersion is compared in. A failing adapter is skipped without
        // advancing m_dwNumAdapters.
        const DWORD pixelShaderVersion = D3DSHADER_VERSION_MAJOR(device.d3dCaps.PixelShaderVersion) * 10 +
                                         D3DSHADER_VERSION_MINOR(device.d3dCaps.PixelShaderVersion);
        if (pixelShaderVersion < m_dwMinPixelShaderVersion)
            continue;

        // Per-format results share the index of formats[]; zero initialisation means an unchecked
        // or failed format reads as rejected, and its depth format is D3DFMT_UNKNOWN (0).
        bool confirmed[D3DAPP_MAX_DISPLAY_FORMATS] = {};
        DWORD behaviors[D3DAPP_MAX_DISPLAY_FORMATS] = {};
        D3DFORMAT depthFormats[D3DAPP_MAX_DISPLAY_FORMATS] = {};
        for (DWORD f = 0; f < numFormats; ++f)
        {
            // The format must work as both adapter and back buffer format with bWindowed FALSE,
            // i.e. fullscreen.
            if (FAILED(m_pD3D->CheckDeviceType(a, device.DeviceType, formats[f], formats[f], FALSE)))
                continue;
            bool passed = false;
            DWORD behavior = 0;
            // Hardware vertex processing is tried first, but only when the caps report hardware
            // T&L and, if m_bRequireVertexShadersForHardwareVP is set, a non-zero vertex shader
            // major version. Otherwise, or if ConfirmDevice refuses, software vertex processing is
            // tried.
            if ((device.d3dCaps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) &&
                (!m_bRequireVertexShadersForHardwareVP ||
                 D3DSHADER_VERSION_MAJOR(device.d3dCaps.VertexShaderVersion) != 0))
            {
                if (SUCCEEDED(ConfirmDevice(&device.d3dCaps, D3DCREATE_HARDWARE_VERTEXPROCESSING, formats[f])))
                {
                    passed = true;
                    behavior = D3DCREATE_HARDWARE_VERTEXPROCESSING;
                }
            }
            if (!passed && SUCCEEDED(ConfirmDevice(&device.d3dCaps, D3DCREATE_SOFTWARE_VERTEXPROCESSING, formats[f])))
            {
                passed = true;
                behavior = D3DCREATE_SOFTWARE_VERTEXPROCESSING;
            }
            if (!passed)
                continue;
            // With a depth buffer requested, a format lacking a suitable depth/stencil format is
            // rejected outright; without one, depthFormats[f] stays D3DFMT_UNKNOWN.
            if (m_bUseDepthBuffer && !FindDepthStencilFormat(a, device.DeviceType, formats[f], &depthFormats[f]))
                continue;
            confirmed[f] = true;
            behaviors[f] = behavior;
        }

        // Candidates are copied in sorted order, each tagged with its format's chosen behavior and
        // depth format.
        for (DWORD c = 0; c < numCandidates && device.dwNumModes < D3DAPP_MAX_MODES; ++c)
        {
            // std::find yields numFormats when the format is absent, and the next test treats that
            // as rejected.
            const DWORD f = static_cast<DWORD>(std::find(formats, formats + numFormats, candidates[c].Format) - formats);
            if (f >= numFormats || !confirmed[f])
                continue;
            D3DModeInfo& mode = device.modes[device.dwNumModes++];
            mode.Width = candidates[c].Width;
            mode.Height = candidates[c].Height;
            mode.Format = candidates[c].Format;
            mode.dwBehavior = behaviors[f];
            mode.DepthStencilFormat = depthFormats[f];
        }

        // Windowed use is offered only when the desktop's own format passed confirmation.
        if (confirmed[0])
        {
            device.bCanDoWindowed = TRUE;
            device.bWindowed = TRUE;
        }

        // A device counts only with at least one mode, and an adapter only with a device;
        // otherwise the slot is reused.
        if (device.dwNumModes > 0)
            ++adapter.dwNumDevices;
        if (adapter.dwNumDevices > 0)
            ++m_dwNumAdapters;
    }

    if (m_dwNumAdapters == 0)
        return D3DAPPERR_NOCOMPATIBLEDEVICES;

    // Startup selection always uses entry 0 of m_Adapters and its devices[0], with the desktop
    // mode queried from adapter ordinal 0.
    D3DDISPLAYMODE desktop = {};
    m_pD3D->GetAdapterDisplayMode(0, &desktop);
    m_dwAdapter = 0;
    m_Adapters[0].dwCurrentDevice = 0;
    D3DDeviceInfo& device = m_Adapters[0].devices[0];
    // FindDisplayMode ignores the refresh argument and returns 0 on a miss; the bound check keeps
    // the index inside this device's mode list.
    const DWORD mode = FindDisplayMode(0, desktop.Width, desktop.Height, desktop.RefreshRate, desktop.Format);
    device.dwCurrentMode = mode < device.dwNumModes ? mode : 0;
    m_bWindowed = 1;
    return S_OK;
}

// Scans each device of the adapter and returns the index j of the first mode equal in width,
// height and format; the index does not say which device it came from. The unnamed refresh
// parameter is unused. Both an out-of-range adapterIndex and a miss give 0, which callers cannot
// tell apart from a match at index 0.
DWORD CD3DApplication::FindDisplayMode(DWORD adapterIndex, DWORD width, DWORD height, DWORD, D3DFORMAT format)
{
    if (adapterIndex >= D3DAPP_MAX_ADAPTERS)
        return 0;
    const D3DAdapterInfo& adapter = m_Adapters[adapterIndex];
    for (DWORD d = 0; d < adapter.dwNumDevices; ++d)
        for (DWORD j = 0; j < adapter.devices[d].dwNumModes; ++j)
        {
            const D3DModeInfo& mode = adapter.devices[d].modes[j];
            if (mode.Width == width && mode.Height == height && mode.Format == format)
                return j;
        }
    return 0;
}

// Keeps a mode only when its width and height both strictly exceed the best so far. Example:
// 800x600, 1024x768, 1280x720 in that order returns the index of 1024x768, since 720 is not above
// 768. Returns 0 when nothing qualifies.
DWORD CD3DApplication::FindLargestDisplayMode(DWORD adapterIndex)
{
    if (adapterIndex >= D3DAPP_MAX_ADAPTERS)
        return 0;
    const D3DAdapterInfo& adapter = m_Adapters[adapterIndex];
    DWORD best = 0, bestWidth = 0, bestHeight = 0;
    for (DWORD d = 0; d < adapter.dwNumDevices; ++d)
        for (DWORD j = 0; j < adapter.devices[d].dwNumModes; ++j)
        {
            const D3DModeInfo& mode = adapter.devices[d].modes[j];
            if (mode.Width > bestWidth && mode.Height > bestHeight)
            {
                best = j;
                bestWidth = mode.Width;
                bestHeight = mode.Height;
            }
        }
    return best;
}

// Walks Win32 display devices by index until EnumDisplayDevicesA fails or D3DAPP_MAX_MONITORS
// entries are filled, skipping mirroring drivers. A slot is claimed only by the final increment,
// so devices not attached to the desktop, or whose current settings cannot be read, leave their
// half-filled slot to be overwritten.
void CD3DApplication::EnumerateMonitors()
{
    m_dwNumMonitors = 0;
    DISPLAY_DEVICEA device;
    for (DWORD index = 0; m_dwNumMonitors < D3DAPP_MAX_MONITORS; ++index)
    {
        memset(&device, 0, sizeof(device));
        device.cb = sizeof(device);
        if (!EnumDisplayDevicesA(nullptr, index, &device, 0))
            break;
        if (device.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER)
            continue;

        D3DMonitorInfo& monitor = m_Monitors[m_dwNumMonitors];
        memset(&monitor, 0, sizeof(monitor));
        lstrcpynA(monitor.strAdapterDesc, device.DeviceString, sizeof(monitor.strAdapterDesc));
        DISPLAY_DEVICEA attached;
        memset(&attached, 0, sizeof(attached));
        attached.cb = sizeof(attached);
        // Passing the adapter's DeviceName enumerates the monitors on that adapter; index 0 is the
        // first one.
        if (EnumDisplayDevicesA(device.DeviceName, 0, &attached, 0))
            lstrcpynA(monitor.strMonitorDesc, attached.DeviceString, sizeof(monitor.strMonitorDesc));
        // -1 means no kept Direct3D adapter has the same device name; the match depends on
        // BuildDeviceList having filled m_Adapters.
        monitor.AdapterOrdinal = -1;
        for (DWORD a = 0; a < m_dwNumAdapters; ++a)
            if (strcmp(m_Adapters[a].d3dAdapterIdentifier.DeviceName, device.DeviceName) == 0)
            {
                monitor.AdapterOrdinal = static_cast<int>(a);
                break;
            }

        if (!(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
            continue;
        DEVMODEA settings;
        memset(&settings, 0, sizeof(settings));
        settings.dmSize = sizeof(settings);
        if (!EnumDisplaySettingsA(device.DeviceName, ENUM_CURRENT_SETTINGS, &settings))
            continue;
        // The primary device is pinned at the origin; others take dmPosition in virtual desktop
        // coordinates.
        if (device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)
            monitor.rcMonitor.left = monitor.rcMonitor.top = 0;
        else
        {
            monitor.rcMonitor.left = settings.dmPosition.x;
            monitor.rcMonitor.top = settings.dmPosition.y;
        }
        // Example: a secondary display at (1920, 0) running 1280x1024 gives the rectangle {1920,
        // 0, 3200, 1024}.
        monitor.rcMonitor.right = monitor.rcMonitor.left + static_cast<LONG>(settings.dmPelsWidth);
        monitor.rcMonitor.bottom = monitor.rcMonitor.top + static_cast<LONG>(settings.dmPelsHeight);
        // MONITOR_DEFAULTTONULL yields a null handle when the rectangle meets no monitor, and
        // Initialize3DEnvironment skips such entries when it creates per-monitor windows.
        monitor.hMonitor = MonitorFromRect(&monitor.rcMonitor, MONITOR_DEFAULTTONULL);
        monitor.dwRefreshRate = settings.dmDisplayFrequency;
        PrintToLog(&g_Log, "Monitor %u found. l: %i r: %i t: %i b: %i %u Hz\n", static_cast<unsigned>(m_dwNumMonitors),
                   static_cast<int>(monitor.rcMonitor.left), static_cast<int>(monitor.rcMonitor.right),
                   static_cast<int>(monitor.rcMonitor.top), static_cast<int>(monitor.rcMonitor.bottom),
                   static_cast<unsigned>(monitor.dwRefreshRate));
        ++m_dwNumMonitors;
    }
}

// Compares the adapter's current width and height with the desktop mode BuildDeviceList stored;
// format and refresh are not compared. Returns false with no Direct3D object, an index past
// D3DAPP_MAX_ADAPTERS, or a failed query. The same number serves as both adapter ordinal and
// m_Adapters slot.
bool CD3DApplication::HasDesktopModeChanged(UINT adapter)
{
    if (!m_pD3D || adapter >= D3DAPP_MAX_ADAPTERS)
        return false;
    D3DDISPLAYMODE mode;
    if (FAILED(m_pD3D->GetAdapterDisplayMode(adapter, &mode)))
        return false;
    return mode.Width != m_Adapters[adapter].d3ddmDesktop.Width ||
           mode.Height != m_Adapters[adapter].d3ddmDesktop.Height;
}

// Second attempt after an adapter-group device fails: every head is set windowed at its desktop
// size and format, with its window resized to match. A single device is then created on the given
// adapter, and the other heads are attached as additional swap chains.
HRESULT CD3DApplication::CreateMultiHeadFallback(UINT adapter, D3DDEVTYPE deviceType, DWORD behavior)
{
    m_bWindowed = 1;
    PumpMessages();
    // The head count comes from m_d3dCaps as it stands when this runs.
    const UINT heads = m_d3dCaps.NumberOfAdaptersInGroup;
    for (UINT i = 0; i < heads; ++i)
    {
        D3DDISPLAYMODE mode = {};
        m_pD3D->GetAdapterDisplayMode(i, &mode);
        D3DPRESENT_PARAMETERS& entry = m_pPresentParams[i];
        // SWP_NOMOVE keeps each window where it is; only its size changes to the head's desktop
        // resolution.
        SetWindowPos(entry.hDeviceWindow, nullptr, 0, 0, mode.Width, mode.Height,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW | SWP_NOOWNERZORDER |
                         SWP_NOSENDCHANGING);
        entry.Windowed = TRUE;
        entry.BackBufferWidth = mode.Width;
        entry.BackBufferHeight = mode.Height;
        entry.BackBufferFormat = mode.Format;
        entry.FullScreen_RefreshRateInHz = 0;
        entry.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
    }
    // m_dwCurMonitor is used here as an index into m_Adapters.
    const D3DAdapterInfo& adapterInfo = m_Adapters[m_dwCurMonitor];
    m_d3dpp.Windowed = TRUE;
    m_d3dpp.BackBufferWidth = m_rcWindowClient.right - m_rcWindowClient.left;
    m_d3dpp.BackBufferHeight = m_rcWindowClient.bottom - m_rcWindowClient.top;
    m_d3dpp.BackBufferFormat = adapterInfo.d3ddmDesktop.Format;
    m_d3dpp.FullScreen_RefreshRateInHz = 0;
    m_d3dpp.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
    m_d3dpp.MultiSampleType = D3DMULTISAMPLE_NONE;
    m_d3dpp.MultiSampleQuality = 0;
    m_d3dpp.EnableAutoDepthStencil = m_bUseDepthBuffer ? TRUE : FALSE;

    // The focus window is that of the last monitor on adapter m_dwCurMonitor, or m_hWndFocus when
    // none matches.
    HWND focus = m_hWndFocus;
    for (DWORD i = 0; i < m_dwNumMonitors; ++i)
        if (m_Monitors[i].AdapterOrdinal == static_cast<int>(m_dwCurMonitor))
            focus = m_Monitors[i].hWnd;
    // The group flag is removed so a plain single-head device is created against m_d3dpp.
    HRESULT hr = m_pD3D->CreateDevice(adapter, deviceType, focus,
                                      (behavior & ~D3DCREATE_ADAPTERGROUP_DEVICE) | D3DCREATE_FPU_PRESERVE, &m_d3dpp,
                                      &m_pd3dDevice);
    if (FAILED(hr))
        return hr;
    // The current monitor's head is skipped because the device's implicit swap chain already
    // serves it.
    for (UINT i = 0; i < heads; ++i)
    {
        if (i == m_dwCurMonitor)
            continue;
        if (m_nAdditionalSwapChains >= D3DAPP_MAX_SWAP_CHAINS)
            break;
        hr = m_pd3dDevice->CreateAdditionalSwapChain(&m_pPresentParams[i],
                                                    &m_pAdditionalSwapChains[m_nAdditionalSwapChains]);
        // A failure resets the count to 0 and the loop continues; hr holds only the last attempt,
        // so an earlier failure followed by a later success returns success.
        if (FAILED(hr))
        {
            PrintToLog(&g_Log, "ERROR: Failed to create additional swap chain\n");
            m_nAdditionalSwapChains = 0;
        }
        else
            ++m_nAdditionalSwapChains;
    }
    return hr;
}

// Tries device creation, then falls back step by step, each step only when the previous one failed
// with something other than D3DERR_DEVICELOST. The multi-head path goes windowed, then interval
// one, then single head. Then come interval one, windowed, and finally 640x480 R5G6B5 with copy
// swap. Each step edits m_d3dpp, so later attempts inherit earlier changes; the last HRESULT is
// returned.
HRESULT CD3DApplication::CreateDeviceWithFallbacks(UINT adapter, D3DDEVTYPE deviceType, DWORD behavior)
{
    // The mode's own behavior is captured up front for the last attempt, which uses it instead of
    // the behavior argument.
    D3DDeviceInfo& device = m_Adapters[m_dwCurMonitor].devices[m_Adapters[m_dwCurMonitor].dwCurrentDevice];
    const DWORD modeBehavior = device.modes[device.dwCurrentMode].dwBehavior;

    // m_pPresentParams is the per-head array in multi-head mode and &m_d3dpp otherwise.
    HRESULT hr = m_pD3D->CreateDevice(adapter, deviceType, m_hWndFocus, behavior | D3DCREATE_FPU_PRESERVE,
                                      m_pPresentParams, &m_pd3dDevice);
    // Captures hr by reference, so each test reads the latest attempt's result.
    auto lost = [&hr]() { return hr == D3DERR_DEVICELOST; };
    // Prefers the window of the first monitor on the current adapter that has one, else the
    // existing focus window.
    auto focusOfMainMonitor = [this]() {
        for (DWORD i = 0; i < m_dwNumMonitors; ++i)
            if (m_Monitors[i].AdapterOrdinal == static_cast<int>(m_dwCurMonitor) && m_Monitors[i].hWnd)
                return m_Monitors[i].hWnd;
        return m_hWndFocus;
    };

    if (FAILED(hr) && !lost() && m_bMultiHeadDevice)
    {
        PrintToLog(&g_Log, "ERROR: Failed to create multihead device %s\n", DXGetErrorString(hr));
        hr = CreateMultiHeadFallback(adapter, deviceType, behavior);
        if (FAILED(hr) && !lost())
        {
            const UINT heads = m_d3dCaps.NumberOfAdaptersInGroup;
            bool allIntervalOne = true;
            // When every head already uses interval one, a retry would repeat the same call, so it
            // is skipped.
            for (UINT i = 0; i < heads; ++i)
                allIntervalOne = allIntervalOne && m_pPresentParams[i].PresentationInterval == D3DPRESENT_INTERVAL_ONE;
            if (!allIntervalOne)
            {
                PrintToLog(&g_Log, "ERROR: Failed to create device %s\n", DXGetErrorString(hr));
                PrintToLog(&g_Log, "       Trying to create device with D3DPRESENT_INTERVAL_ONE\n");
                for (UINT i = 0; i < heads; ++i)
                    m_pPresentParams[i].PresentationInterval = D3DPRESENT_INTERVAL_ONE;
                hr = m_pD3D->CreateDevice(adapter, deviceType, m_hWndFocus, behavior | D3DCREATE_FPU_PRESERVE,
                                          m_pPresentParams, &m_pd3dDevice);
            }
        }
        if (FAILED(hr) && !lost())
        {
            PrintToLog(&g_Log, "ERROR: Failed to create device in multi head mode: %s\n", DXGetErrorString(hr));
            PrintToLog(&g_Log, "       Trying to create device when multi head mode is disabled\n");
            // Leaving multi-head mode frees the per-head array and repoints m_pPresentParams at
            // m_d3dpp. This keeps Initialize3DEnvironment's rule of deleting it only when it
            // differs from &m_d3dpp. The adapter also switches to m_dwCurMonitor.
            m_bMultiHeadDevice = 0;
            behavior &= ~D3DCREATE_ADAPTERGROUP_DEVICE;
            m_d3dpp.EnableAutoDepthStencil = m_bUseDepthBuffer ? TRUE : FALSE;
            m_hWndFocus = focusOfMainMonitor();
            delete[] m_pPresentParams;
            m_pPresentParams = &m_d3dpp;
            adapter = m_dwCurMonitor;
            hr = m_pD3D->CreateDevice(adapter, deviceType, m_hWndFocus, behavior | D3DCREATE_FPU_PRESERVE, &m_d3dpp,
                                      &m_pd3dDevice);
        }
    }

    if (FAILED(hr) && !lost() && m_d3dpp.PresentationInterval != D3DPRESENT_INTERVAL_ONE)
    {
        PrintToLog(&g_Log, "ERROR: Failed to create device %s\n", DXGetErrorString(hr));
        PrintToLog(&g_Log, "       Trying to create device with D3DPRESENT_INTERVAL_ONE\n");
        m_d3dpp.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
        hr = m_pD3D->CreateDevice(adapter, deviceType, m_hWndFocus, behavior | D3DCREATE_FPU_PRESERVE, &m_d3dpp,
                                  &m_pd3dDevice);
    }
    if (FAILED(hr) && !lost() && !m_d3dpp.Windowed)
    {
        PrintToLog(&g_Log, "ERROR: Failed to create device %s\n", DXGetErrorString(hr));
        PrintToLog(&g_Log, "       Trying to create device in windowed mode\n");
        // Windowed presentation requires a refresh rate of 0.
        m_d3dpp.Windowed = TRUE;
        m_d3dpp.FullScreen_RefreshRateInHz = 0;
        hr = m_pD3D->CreateDevice(adapter, deviceType, m_hWndFocus, behavior | D3DCREATE_FPU_PRESERVE, &m_d3dpp,
                                  &m_pd3dDevice);
    }
    if (FAILED(hr) && !lost())
    {
        PrintToLog(&g_Log, "ERROR: Failed to create device %s\n", DXGetErrorString(hr));
        PrintToLog(&g_Log, "       Trying to create device in 640x480x16 mode\n");
        // Last resort; it also drops D3DCREATE_FPU_PRESERVE and uses m_dwCurMonitor with the
        // device's own type. On success dwCurrentMode is repointed at the matching 640x480 R5G6B5
        // entry, or 0 if there is none.
        m_d3dpp.BackBufferWidth = 640;
        m_d3dpp.BackBufferHeight = 480;
        m_d3dpp.BackBufferFormat = D3DFMT_R5G6B5;
        m_d3dpp.SwapEffect = D3DSWAPEFFECT_COPY;
        hr = m_pD3D->CreateDevice(m_dwCurMonitor, device.DeviceType, m_hWndFocus, modeBehavior, &m_d3dpp,
                                  &m_pd3dDevice);
        if (SUCCEEDED(hr))
            device.dwCurrentMode = FindDisplayMode(m_dwCurMonitor, 640, 480, 0, D3DFMT_R5G6B5);
    }
    if (FAILED(hr))
        PrintToLog(&g_Log, "Can't CreateDevice: %s!\n", DXGetErrorString(hr));
    return hr;
}

HRESULT CD3DApplication::Initialize3DEnvironment()
{
    // Adapter and device are chosen by m_dwCurMonitor and that adapter's dwCurrentDevice.
    D3DAdapterInfo& adapterInfo = m_Adapters[m_dwCurMonitor];
    D3DDeviceInfo& deviceInfo = adapterInfo.devices[adapterInfo.dwCurrentDevice];
    HRESULT hr = PreInitialize3DEnvironment();
    if (FAILED(hr))
        return hr;
    // The mode is read after PreInitialize3DEnvironment returns, so a selection made there is
    // used.
    const D3DModeInfo& modeInfo = deviceInfo.modes[deviceInfo.dwCurrentMode];
    if (m_bMultiHeadDevice)
        m_bVSync = false;

    // Zeroing leaves every field not set below, such as the refresh rate in windowed mode, at 0.
    memset(&m_d3dpp, 0, sizeof(m_d3dpp));
    m_d3dpp.BackBufferCount = 1;
    m_d3dpp.MultiSampleType = m_bAntialiasing ? D3DMULTISAMPLE_NONMASKABLE : D3DMULTISAMPLE_NONE;
    if (m_bAntialiasing)
    {
        DWORD levels = 0;
        if (FAILED(m_pD3D->CheckDeviceMultiSampleType(m_dwCurMonitor, deviceInfo.DeviceType,
                                                      adapterInfo.d3ddmDesktop.Format, m_bWindowed ? TRUE : FALSE,
                                                      D3DMULTISAMPLE_NONMASKABLE, &levels)))
            levels = 0;
        // Quality is clamped to levels-1. Example: 4 levels with a request of 7 gives 3; a failed
        // check or 0 levels gives 0. The check always uses the desktop format.
        m_d3dpp.MultiSampleQuality = levels ? std::min<DWORD>(m_dwAntialiasingQuality, levels - 1) : 0;
    }
    m_d3dpp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    m_d3dpp.hDeviceWindow = m_hWnd;
    m_d3dpp.Windowed = m_bWindowed ? TRUE : FALSE;
    // Multi-head devices get no automatic depth buffer; a shared surface is created after device
    // creation instead.
    m_d3dpp.EnableAutoDepthStencil = (!m_bMultiHeadDevice && m_bUseDepthBuffer) ? TRUE : FALSE;
    m_d3dpp.AutoDepthStencilFormat = modeInfo.DepthStencilFormat;
    m_d3dpp.Flags = 0;
    m_d3dpp.PresentationInterval = m_bVSync ? D3DPRESENT_INTERVAL_ONE : D3DPRESENT_INTERVAL_IMMEDIATE;
    // Back buffer size comes from the desktop in ready wallpaper mode, from the client rectangle
    // when windowed, and from the selected mode in fullscreen.
    if (m_bWallpaperMode && m_bWallpaperRendererReady)
    {
        m_d3dpp.BackBufferWidth = adapterInfo.d3ddmDesktop.Width;
        m_d3dpp.BackBufferHeight = adapterInfo.d3ddmDesktop.Height;
        m_d3dpp.BackBufferFormat = adapterInfo.d3ddmDesktop.Format;
    }
    else if (m_bWindowed)
    {
        m_d3dpp.BackBufferWidth = m_rcWindowClient.right - m_rcWindowClient.left;
        m_d3dpp.BackBufferHeight = m_rcWindowClient.bottom - m_rcWindowClient.top;
        m_d3dpp.BackBufferFormat = adapterInfo.d3ddmDesktop.Format;
    }
    else
    {
        m_d3dpp.BackBufferWidth = modeInfo.Width;
        m_d3dpp.BackBufferHeight = modeInfo.Height;
        m_d3dpp.BackBufferFormat = modeInfo.Format;
        m_d3dpp.FullScreen_RefreshRateInHz = 0;
    }

    UINT adapter = m_dwCurMonitor;
    D3DDEVTYPE deviceType = deviceInfo.DeviceType;
    DWORD behavior = modeInfo.dwBehavior;
    // An adapter whose description contains this substring overrides the choice: its ordinal, the
    // REF type and hardware vertex processing are used. The first match wins.
    for (DWORD a = 0; a < m_dwNumAdapters; ++a)
        if (strstr(m_Adapters[a].d3dAdapterIdentifier.Description, "PerfHUD"))
        {
            adapter = m_Adapters[a].AdapterOrdinal;
            deviceType = D3DDEVTYPE_REF;
            behavior = D3DCREATE_HARDWARE_VERTEXPROCESSING;
            break;
        }

    // Creates a topmost window over each other monitor that has a valid handle; they stay hidden
    // until the device exists.
    if (m_bMultiMonitorMode || m_bMultiHeadDevice)
    {
        for (DWORD i = 0; i < m_dwNumMonitors; ++i)
        {
            D3DMonitorInfo& monitor = m_Monitors[i];
            if (!monitor.hMonitor || monitor.AdapterOrdinal == static_cast<int>(m_dwCurMonitor))
                continue;
            monitor.hWnd = CreateWindowExA(WS_EX_TOPMOST, "Direct3D Window", m_strWindowTitle, m_dwWindowStyle,
                                           monitor.rcMonitor.left, monitor.rcMonitor.top,
                                           monitor.rcMonitor.right - monitor.rcMonitor.left,
                                           monitor.rcMonitor.bottom - monitor.rcMonitor.top, nullptr, nullptr,
                                           m_hInstance, nullptr);
        }
    }

    // m_pPresentParams owns its memory only when it does not point at m_d3dpp.
    if (m_pPresentParams && m_pPresentParams != &m_d3dpp)
        delete[] m_pPresentParams;
    m_pPresentParams = &m_d3dpp;
    if (m_bMultiHeadDevice)
    {
        behavior |= D3DCREATE_ADAPTERGROUP_DEVICE;
        // At least one entry is allocated even if the caps report zero heads.
        const UINT heads = std::max<UINT>(1, deviceInfo.d3dCaps.NumberOfAdaptersInGroup);
        m_pPresentParams = new D3DPRESENT_PARAMETERS[heads];
        for (UINT i = 0; i < heads; ++i)
        {
            // Each head starts as a copy of m_d3dpp; the current monitor's head keeps that copy
            // unchanged.
            m_pPresentParams[i] = m_d3dpp;
            if (i == m_dwCurMonitor)
                continue;
            SelectDisplayMode(i);
            for (DWORD m = 0; m < m_dwNumMonitors; ++m)
                if (m_Monitors[m].AdapterOrdinal == static_cast<int>(i))
                    m_pPresentParams[i].hDeviceWindow = m_Monitors[m].hWnd;
            // Heads past m_dwNumAdapters keep m_d3dpp's size and format.
            if (i < m_dwNumAdapters)
            {
                const D3DDeviceInfo& head = m_Adapters[i].devices[m_Adapters[i].dwCurrentDevice];
                const D3DModeInfo& headMode = head.modes[head.dwCurrentMode];
                m_pPresentParams[i].BackBufferWidth = headMode.Width;
                m_pPresentParams[i].BackBufferHeight = headMode.Height;
                m_pPresentParams[i].BackBufferFormat = headMode.Format;
            }
        }
        // The focus window becomes the last window found on a monitor of adapter 0.
        for (DWORD m = 0; m < m_dwNumMonitors; ++m)
            if (m_Monitors[m].AdapterOrdinal == 0 && m_Monitors[m].hWnd)
                m_hWndFocus = m_Monitors[m].hWnd;
    }

    hr = CreateDeviceWithFallbacks(adapter, deviceType, behavior);
    if (FAILED(hr))
        return hr;

    // Secondary windows are shown maximized only once a device exists.
    for (DWORD i = 0; i < m_dwNumMonitors; ++i)
        if (m_Monitors[i].hWnd && m_Monitors[i].AdapterOrdinal != static_cast<int>(m_dwCurMonitor))
            ShowWindow(m_Monitors[i].hWnd, SW_SHOWMAXIMIZED);

    CDeviceManager::GetInstance()->SetDevice(m_pd3dDevice);

    CDirectInputMouse* mouse = CDirectInputMouse::GetInstance();
    mouse->SetDataFormat();
    mouse->Acquire();

    // dwCurrentMode is read again because the last fallback may have changed it.
    const D3DModeInfo& usedMode = deviceInfo.modes[deviceInfo.dwCurrentMode];
    m_pd3dDevice->GetDeviceCaps(&m_d3dCaps);
    m_dwCreateFlags = usedMode.dwBehavior;
    // Scale is relative to 1024x768. Example: a 1280x1024 back buffer gives 1.25 and 1.333.
    m_fScaleX = m_d3dpp.BackBufferWidth / 1024.0f;
    m_fScaleY = m_d3dpp.BackBufferHeight / 768.0f;

    // Type and behavior are read back from the device, since fallbacks and the substring override
    // may differ from the request.
    D3DDEVICE_CREATION_PARAMETERS creation = {};
    m_pd3dDevice->GetCreationParameters(&creation);
    const D3DDEVTYPE usedType = creation.DeviceType;
    const DWORD usedBehavior = creation.BehaviorFlags;
    // Any type other than HAL or REF is labelled SW, and every non-HAL type is reported as
    // simulated. The pure test comes first, because a pure device also carries the hardware flag.
    const char* typeName = usedType == D3DDEVTYPE_HAL ? "HAL" : usedType == D3DDEVTYPE_REF ? "REF" : "SW";
    const bool simulated = usedType != D3DDEVTYPE_HAL;
    const char* vp = "";
    if ((usedBehavior & D3DCREATE_PUREDEVICE) && (usedBehavior & D3DCREATE_HARDWARE_VERTEXPROCESSING))
        vp = simulated ? " (simulated pure hw vp)" : " (pure hw vp)";
    else if (usedBehavior & D3DCREATE_HARDWARE_VERTEXPROCESSING)
        vp = simulated ? " (simulated hw vp)" : " (hw vp)";
    else if (usedBehavior & D3DCREATE_MIXED_VERTEXPROCESSING)
        vp = simulated ? " (simulated mixed vp)" : " (mixed vp)";
    else if (usedBehavior & D3DCREATE_SOFTWARE_VERTEXPROCESSING)
        vp = " (sw vp)";
    // Example result: "HAL (hw vp): " followed by the adapter description; non-HAL types omit the
    // description. snprintf truncates to the buffer size.
    if (usedType == D3DDEVTYPE_HAL)
        snprintf(m_strDeviceStats, sizeof(m_strDeviceStats), "%s%s: %s", typeName, vp,
                 adapterInfo.d3dAdapterIdentifier.Description);
    else
        snprintf(m_strDeviceStats, sizeof(m_strDeviceStats), "%s%s", typeName, vp);
    PrintToLog(&g_Log, "Using device: %s\n", m_strDeviceStats);

    // Bytes divided by 1048576 give megabytes.
    PrintToLog(&g_Log, "Available texture memory: %.2f MB\n", m_pd3dDevice->GetAvailableTextureMem() / 1048576.0);
    PrintToLog(&g_Log, "\n");

    IDirect3DSurface9* backBuffer = nullptr;
    // The back buffer description is cached in m_d3dsdBackBuffer for later use.
    if (SUCCEEDED(m_pd3dDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer)) && backBuffer)
    {
        backBuffer->GetDesc(&m_d3dsdBackBuffer);
        backBuffer->Release();
    }

    if (m_bMultiHeadDevice)
    {
        if (m_bUseDepthBuffer)
        {
            // The shared depth surface is sized to the last monitor on the current adapter, or to
            // m_rcWindow when none matches, using the mode's depth format and the current
            // multisample settings.
            RECT main = m_rcWindow;
            for (DWORD i = 0; i < m_dwNumMonitors; ++i)
                if (m_Monitors[i].AdapterOrdinal == static_cast<int>(m_dwCurMonitor))
                    main = m_Monitors[i].rcMonitor;
            IDirect3DSurface9* depth = nullptr;
            hr = m_pd3dDevice->CreateDepthStencilSurface(main.right - main.left, main.bottom - main.top,
                                                         usedMode.DepthStencilFormat, m_d3dpp.MultiSampleType,
                                                         m_d3dpp.MultiSampleQuality, TRUE, &depth, nullptr);
            if (FAILED(hr))
            {
                PrintToLog(&g_Log, "ERROR: Failed to create depth stencil surface: %s\n", DXGetErrorString(hr));
                EndProcessAfterFailure();
            }
            m_pd3dDevice->SetDepthStencilSurface(depth);
            depth->Release();
        }
        // When the current monitor is not head 0, its swap chain's back buffer becomes render
        // target 0. Chain 0 is used when additional chains exist, since the single-head fallback
        // made the current monitor's chain the implicit one.
        if (m_dwCurMonitor != 0)
        {
            IDirect3DSwapChain9* chain = nullptr;
            hr = m_pd3dDevice->GetSwapChain(m_nAdditionalSwapChains ? 0 : m_dwCurMonitor, &chain);
            if (FAILED(hr))
                PrintToLog(&g_Log, "ERROR: Failed to get main swap chain: %s\n", DXGetErrorString(hr));
            else
            {
                IDirect3DSurface9* chainBackBuffer = nullptr;
                hr = chain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &chainBackBuffer);
                if (FAILED(hr))
                    PrintToLog(&g_Log, "ERROR: Failed to get main swap chain back buffer: %s\n", DXGetErrorString(hr));
                else
                {
                    hr = m_pd3dDevice->SetRenderTarget(0, chainBackBuffer);
                    if (FAILED(hr))
                        PrintToLog(&g_Log, "ERROR: Failed to set render target for main chain: %s\n", DXGetErrorString(hr));
                    chainBackBuffer->Release();
                }
                chain->Release();
            }
        }
    }

    // Child-window wallpaper just marks the renderer ready; otherwise InitWallpaperRenderer runs.
    // Its failure restores the desktop, re-enables DWM composition, reports the error and ends the
    // process.
    if (m_bWallpaperMode)
    {
        if (m_bDesktopChildWindow)
            m_bWallpaperRendererReady = true;
        else if (FAILED(InitWallpaperRenderer()))
        {
            // The user's desktop comes back even though the wallpaper never ran.
            if (m_pDesktopWallpaper)
                m_pDesktopWallpaper->Restore();
            SetDwmComposition(true);
            MessageBoxA(nullptr, "Failed to setup wallpaper", "Error", MB_ICONERROR);
            EndProcessAfterFailure();
        }
    }

    // In fullscreen the device cursor is taken from the window class's cursor.
    if (m_bShowCursorWhenFullscreen && !m_bWindowed)
    {
        HCURSOR cursor = reinterpret_cast<HCURSOR>(GetClassLongPtrA(m_hWnd, GCLP_HCURSOR));
        SetDeviceCursorFromCursor(m_pd3dDevice, cursor);
        m_pd3dDevice->ShowCursor(TRUE);
    }

    // The timer is reset and paused whatever InitDeviceObjects returns. On failure, objects are
    // torn down as invalidate, delete, then release of the device, and the error is returned.
    hr = InitDeviceObjects();
    m_pTimer->SetTime(0.0f);
    m_pTimer->Pause();
    PrintToLog(&g_Log, "Available texture memory: %.2f MB\n", m_pd3dDevice->GetAvailableTextureMem() / 1048576.0);
    if (SUCCEEDED(hr))
    {
        m_bActive = 1;
        return S_OK;
    }
    PrintToLog(&g_Log, "Error: InitDeviceObjects FAILED!\n");
    InvalidateDeviceObjects();
    DeleteDeviceObjects();
    ReleaseDevice();
    return hr;
}

// Always queries adapter 0 with the HAL device type; returns false when there is no Direct3D
// object.
bool CD3DApplication::IsTextureFormatSupported(DWORD usage, D3DFORMAT adapterFormat, D3DFORMAT format)
{
    return m_pD3D &&
           SUCCEEDED(m_pD3D->CheckDeviceFormat(0, D3DDEVTYPE_HAL, adapterFormat, usage, D3DRTYPE_TEXTURE, format));
}

bool CD3DApplication::IsDepthFormatSupported(D3DFORMAT adapterFormat, D3DFORMAT format)
{
    return m_pD3D && SUCCEEDED(m_pD3D->CheckDeviceFormat(0, D3DDEVTYPE_HAL, adapterFormat, D3DUSAGE_DEPTHSTENCIL,
                                                         D3DRTYPE_SURFACE, format));
}

// Logs the name of each format in the fixed list that the adapter accepts for usage, and returns
// how many passed; 0 when m_pD3D is null.
int CD3DApplication::LogSupportedTextureFormats(DWORD usage, D3DFORMAT adapterFormat)
{
    static const D3DFORMAT formats[] = {
        D3DFMT_R8G8B8,   D3DFMT_A8R8G8B8, D3DFMT_X8R8G8B8, D3DFMT_R5G6B5,   D3DFMT_X1R5G5B5, D3DFMT_A1R5G5B5,
        D3DFMT_A4R4G4B4, D3DFMT_R3G3B2,   D3DFMT_A8,       D3DFMT_A8R3G3B2, D3DFMT_X4R4G4B4, D3DFMT_A8P8,
        D3DFMT_P8,       D3DFMT_L8,       D3DFMT_A8L8,     D3DFMT_A4L4,     D3DFMT_V8U8,     D3DFMT_L6V5U5,
        D3DFMT_X8L8V8U8, D3DFMT_Q8W8V8U8, D3DFMT_V16U16,   D3DFMT_UYVY,     D3DFMT_YUY2,     D3DFMT_DXT1,
        D3DFMT_DXT2,     D3DFMT_DXT3,     D3DFMT_DXT4,     D3DFMT_DXT5};
    int count = 0;
    for (D3DFORMAT format : formats)
        if (IsTextureFormatSupported(usage, adapterFormat, format))
        {
            PrintToLog(&g_Log, "%s\n", GetD3DFormatName(format));
            ++count;
        }
    return count;
}

// Same as the texture version, but tests each listed format as a depth/stencil surface.
int CD3DApplication::LogSupportedDepthFormats(D3DFORMAT adapterFormat)
{
    static const D3DFORMAT formats[] = {D3DFMT_D16_LOCKABLE, D3DFMT_D32,     D3DFMT_D15S1,
                                        D3DFMT_D24S8,        D3DFMT_D16,     D3DFMT_D24X8,
                                        D3DFMT_D24X4S4,      D3DFMT_D32F_LOCKABLE, D3DFMT_D24FS8};
    int count = 0;
    for (D3DFORMAT format : formats)
        if (IsDepthFormatSupported(adapterFormat, format))
        {
            PrintToLog(&g_Log, "%s\n", GetD3DFormatName(format));
            ++count;
        }
    return count;
}

const char* CD3DApplication::GetD3DFormatName(D3DFORMAT format)
{
// Each use expands to a case returning "D3DFMT_" plus the stringized token; e.g. FORMAT_NAME(DXT1)
// returns "D3DFMT_DXT1" for D3DFMT_DXT1.
#define FORMAT_NAME(f)                                                                                                 \
    case D3DFMT_##f:                                                                                                   \
        return "D3DFMT_" #f;
    switch (format)
    {
        FORMAT_NAME(UNKNOWN)
        FORMAT_NAME(R8G8B8)
        FORMAT_NAME(A8R8G8B8)
        FORMAT_NAME(X8R8G8B8)
        FORMAT_NAME(R5G6B5)
        FORMAT_NAME(X1R5G5B5)
        FORMAT_NAME(A1R5G5B5)
        FORMAT_NAME(A4R4G4B4)
        FORMAT_NAME(R3G3B2)
        FORMAT_NAME(A8)
        FORMAT_NAME(A8R3G3B2)
        FORMAT_NAME(X4R4G4B4)
        FORMAT_NAME(A8P8)
        FORMAT_NAME(P8)
        FORMAT_NAME(L8)
        FORMAT_NAME(A8L8)
        FORMAT_NAME(A4L4)
        FORMAT_NAME(V8U8)
        FORMAT_NAME(L6V5U5)
        FORMAT_NAME(X8L8V8U8)
        FORMAT_NAME(Q8W8V8U8)
        FORMAT_NAME(V16U16)
        FORMAT_NAME(D16_LOCKABLE)
        FORMAT_NAME(D32)
        FORMAT_NAME(D15S1)
        FORMAT_NAME(D24S8)
        FORMAT_NAME(D24X8)
        FORMAT_NAME(D24X4S4)
        FORMAT_NAME(D16)
        FORMAT_NAME(L16)
        FORMAT_NAME(D32_LOCKABLE)
        FORMAT_NAME(S8_LOCKABLE)
        FORMAT_NAME(VERTEXDATA)
        FORMAT_NAME(INDEX16)
        FORMAT_NAME(INDEX32)
        FORMAT_NAME(Q16W16V16U16)
        FORMAT_NAME(R16F)
        FORMAT_NAME(G16R16F)
        FORMAT_NAME(A16B16G16R16F)
        FORMAT_NAME(R32F)
        FORMAT_NAME(G32R32F)
        FORMAT_NAME(A32B32G32R32F)
        FORMAT_NAME(CxV8U8)
        FORMAT_NAME(MULTI2_ARGB8)
        FORMAT_NAME(UYVY)
        FORMAT_NAME(YUY2)
        FORMAT_NAME(DXT1)
        FORMAT_NAME(DXT2)
        FORMAT_NAME(DXT3)
        FORMAT_NAME(DXT4)
        FORMAT_NAME(DXT5)
    default:
        // Any format not listed, such as D3DFMT_D24FS8, falls here; D3DFMT_UNKNOWN itself has its
        // own case and returns "D3DFMT_UNKNOWN".
        return "UNKNOWN FORMAT";
    }
#undef FORMAT_NAME
}
