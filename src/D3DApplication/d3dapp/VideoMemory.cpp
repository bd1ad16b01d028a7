/*
 * Finds how much video memory the adapter driving a given monitor has, and sets a Direct3D 9
 * device cursor from a Windows cursor. GetDeviceIdFromMonitor turns the monitor into the adapter's
 * device ID text by way of a DirectDraw driver name and EnumDisplayDevicesA. GetVideoMemoryViaWMI
 * and GetVideoMemoryViaDxDiag each call it, search their own adapter list for an entry whose ID
 * contains that text, and report its memory in bytes. Both COM paths call CoInitialize themselves
 * and balance it only when it succeeded. The cursor path converts the cursor's bitmaps with
 * BuildCursorPixels into a scratch surface.
 */
#include <Engine/VideoMemory.h>

#include <Engine/SystemHelpers.h>

#define INITGUID
#include <ddraw.h>
#include <dxdiag.h>
#include <wbemidl.h>

#include <cstring>
#include <cwchar>
#include <vector>

namespace
{
// Context for DirectDrawMonitorCallback. monitor is the input; the other fields are filled in when
// a driver for that monitor is seen. The caller zeroes it, so found starts FALSE.
struct MonitorMatch
{
    GUID driverGuid;
    HMONITOR monitor;
    char driverName[512];
    BOOL found;
};

// Always returns TRUE, so enumeration never stops early, and a later driver on the same monitor
// overwrites an earlier one. The name is cut to 511 characters plus terminator, and a null GUID
// leaves driverGuid as it was.
BOOL WINAPI DirectDrawMonitorCallback(GUID* guid, LPSTR, LPSTR driverName, LPVOID context, HMONITOR monitor)
{
    MonitorMatch* match = static_cast<MonitorMatch*>(context);
    if (monitor == match->monitor)
    {
        lstrcpynA(match->driverName, driverName ? driverName : "", sizeof(match->driverName));
        if (guid)
            match->driverGuid = *guid;
        match->found = TRUE;
    }
    return TRUE;
}

// Both functions are looked up by name at run time with GetProcAddress.
typedef HRESULT(WINAPI* DirectDrawEnumerateExAFunc)(LPDDENUMCALLBACKEXA, LPVOID, DWORD);
typedef HRESULT(WINAPI* CoSetProxyBlanketFunc)(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD, RPC_AUTH_IDENTITY_HANDLE,
                                               DWORD);

// {A65B8071-3BFE-4213-9A5B-491DA4461CA7}
const CLSID ClsidDxDiagProvider = {0xA65B8071, 0x3BFE, 0x4213, {0x9A, 0x5B, 0x49, 0x1D, 0xA4, 0x46, 0x1C, 0xA7}};
// {9C6B4CB0-23F8-49CC-A3ED-45A55000A6D2}
const IID IidDxDiagProvider = {0x9C6B4CB0, 0x23F8, 0x49CC, {0xA3, 0xED, 0x45, 0xA5, 0x50, 0x00, 0xA6, 0xD2}};
} // namespace

// deviceId must hold at least 512 WCHARs. Finds the DirectDraw driver name of the monitor, then
// the first desktop-attached, non-mirroring display device whose DeviceName matches it
// case-insensitively, and returns that device's DeviceID as wide characters. Returns E_FAIL if
// either search finds nothing.
HRESULT GetDeviceIdFromMonitor(HMONITOR monitor, WCHAR* deviceId)
{
    HMODULE ddraw = LoadSystemLibrary("ddraw.dll");
    if (!ddraw)
        return E_FAIL;
    MonitorMatch match = {};
    match.monitor = monitor;
    DirectDrawEnumerateExAFunc enumerate =
        reinterpret_cast<DirectDrawEnumerateExAFunc>(GetProcAddress(ddraw, "DirectDrawEnumerateExA"));
    if (enumerate)
        enumerate(DirectDrawMonitorCallback, &match, DDENUM_ATTACHEDSECONDARYDEVICES);
    FreeLibrary(ddraw);
    if (!match.found)
        return E_FAIL;

    DISPLAY_DEVICEA device;
    // Runs until EnumDisplayDevicesA reports no device at the index.
    for (DWORD index = 0;; ++index)
    {
        memset(&device, 0, sizeof(device));
        device.cb = sizeof(device);
        if (!EnumDisplayDevicesA(nullptr, index, &device, 0))
            break;
        if (device.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER)
            continue;
        if (!(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
            continue;
        if (lstrcmpiA(device.DeviceName, match.driverName) != 0)
            continue;
        deviceId[0] = 0;
        MultiByteToWideChar(CP_ACP, 0, device.DeviceID, -1, deviceId, 512);
        // Forces termination in case the converted ID filled all 512 characters.
        deviceId[511] = 0;
        return S_OK;
    }
    return E_FAIL;
}

// Zeroes *bytes first, so any failure reports 0. Connects to the local root\cimv2 namespace, sets
// impersonation on the proxy, lists Win32_VideoController objects, and takes AdapterRAM from the
// first one whose PNPDeviceID contains the monitor's device ID.
HRESULT GetVideoMemoryViaWMI(HMONITOR monitor, DWORD* bytes)
{
    *bytes = 0;
    WCHAR deviceId[512];
    if (FAILED(GetDeviceIdFromMonitor(monitor, deviceId)))
        return E_FAIL;

    bool found = false;
    const HRESULT init = CoInitialize(nullptr);
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IEnumWbemClassObject* enumerator = nullptr;
    IWbemClassObject* objects[10] = {};
    ULONG returned = 0;

    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator));
    if (SUCCEEDED(hr) && locator)
    {
        BSTR ns = SysAllocString(L"\\\\.\\root\\cimv2");
        hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
        SysFreeString(ns);
    }
    if (services)
    {
        HMODULE ole32 = LoadSystemLibrary("ole32.dll");
        if (ole32)
        {
            CoSetProxyBlanketFunc setBlanket =
                reinterpret_cast<CoSetProxyBlanketFunc>(GetProcAddress(ole32, "CoSetProxyBlanket"));
            // CoSetProxyBlanket is called through a pointer taken from ole32.dll; if it is not
            // found, the services proxy keeps its default security.
            if (setBlanket)
                setBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0);
            FreeLibrary(ole32);
        }
        BSTR className = SysAllocString(L"Win32_VideoController");
        hr = services->CreateInstanceEnum(className, 0, nullptr, &enumerator);
        SysFreeString(className);
    }
    if (enumerator)
    {
        enumerator->Reset();
        // A single Next call returns up to 10 adapters within 5000 ms; adapters past the tenth are
        // never examined, and a failed call leaves nothing to search.
        if (FAILED(enumerator->Next(5000, 10, objects, &returned)))
            returned = 0;
        BSTR pnpName = SysAllocString(L"PNPDeviceID");
        BSTR ramName = SysAllocString(L"AdapterRAM");
        for (ULONG i = 0; i < returned && i < 10; ++i)
        {
            if (!objects[i])
                continue;
            VARIANT pnp;
            VariantInit(&pnp);
            if (SUCCEEDED(objects[i]->Get(pnpName, 0, &pnp, nullptr, nullptr)) && pnp.vt == VT_BSTR && pnp.bstrVal &&
                wcsstr(pnp.bstrVal, deviceId))
            {
                VARIANT ram;
                VariantInit(&ram);
                // AdapterRAM is converted in place to an unsigned 32-bit value; if the conversion
                // fails, found stays false.
                if (SUCCEEDED(objects[i]->Get(ramName, 0, &ram, nullptr, nullptr)) &&
                    SUCCEEDED(VariantChangeType(&ram, &ram, 0, VT_UI4)))
                {
                    *bytes = ram.ulVal;
                    found = true;
                }
                VariantClear(&ram);
                VariantClear(&pnp);
                // Stops at the first adapter whose ID matches, whether or not its memory could be
                // read.
                break;
            }
            VariantClear(&pnp);
        }
        SysFreeString(pnpName);
        SysFreeString(ramName);
    }
    // Releases in reverse order of creation; only the first returned slots can hold objects.
    for (ULONG i = 0; i < returned && i < 10; ++i)
        if (objects[i])
            objects[i]->Release();
    if (enumerator)
        enumerator->Release();
    if (services)
        services->Release();
    if (locator)
        locator->Release();
    if (SUCCEEDED(init))
        CoUninitialize();
    return found ? S_OK : E_FAIL;
}

// Reads the leading decimal digits as megabytes and returns bytes; the first non-digit ends the
// number, and null or non-numeric text gives 0. For example, "512 MB" gives 512 * 1048576 =
// 536870912. The running value is capped at 0xFFFFFFFF, so a long digit string cannot overflow the
// 64-bit accumulator.
DWORD ParseDxDiagMemoryText(const WCHAR* text)
{
    unsigned long long megabytes = 0;
    while (text && *text >= L'0' && *text <= L'9')
    {
        megabytes = megabytes * 10 + static_cast<unsigned>(*text - L'0');
        if (megabytes > 0xFFFFFFFFull)
            megabytes = 0xFFFFFFFFull;
        ++text;
    }
    return static_cast<DWORD>(megabytes * 1048576ull);
}

// Same contract as GetVideoMemoryViaWMI, but through the DxDiag provider. It walks the children of
// DxDiag_DisplayDevices and, for each one whose szKeyDeviceID contains the device ID, parses
// szDisplayMemoryEnglish. The loop does not stop at a match, so the last matching child wins, and
// found is set even when the text parses to 0.
HRESULT GetVideoMemoryViaDxDiag(HMONITOR monitor, DWORD* bytes)
{
    *bytes = 0;
    WCHAR deviceId[512];
    if (FAILED(GetDeviceIdFromMonitor(monitor, deviceId)))
        return E_FAIL;

    bool found = false;
    const HRESULT init = CoInitialize(nullptr);
    IDxDiagProvider* provider = nullptr;
    IDxDiagContainer* root = nullptr;
    IDxDiagContainer* displays = nullptr;
    if (SUCCEEDED(CoCreateInstance(ClsidDxDiagProvider, nullptr, CLSCTX_INPROC_SERVER, IidDxDiagProvider,
                                   reinterpret_cast<void**>(&provider))) &&
        provider)
    {
        DXDIAG_INIT_PARAMS params = {};
        params.dwSize = sizeof(params);
        // WHQL checks are turned off for this query.
        params.dwDxDiagHeaderVersion = 111;
        params.bAllowWHQLChecks = FALSE;
        if (SUCCEEDED(provider->Initialize(&params)) && SUCCEEDED(provider->GetRootContainer(&root)) && root)
            root->GetChildContainer(L"DxDiag_DisplayDevices", &displays);
    }
    if (displays)
    {
        DWORD count = 0;
        displays->GetNumberOfChildContainers(&count);
        for (DWORD i = 0; i < count; ++i)
        {
            WCHAR childName[256];
            IDxDiagContainer* child = nullptr;
            if (FAILED(displays->EnumChildContainerNames(i, childName, 256)) ||
                FAILED(displays->GetChildContainer(childName, &child)) || !child)
                continue;
            VARIANT id;
            VariantInit(&id);
            if (SUCCEEDED(child->GetProp(L"szKeyDeviceID", &id)) && id.vt == VT_BSTR && id.bstrVal &&
                wcsstr(id.bstrVal, deviceId))
            {
                VARIANT memory;
                VariantInit(&memory);
                if (SUCCEEDED(child->GetProp(L"szDisplayMemoryEnglish", &memory)) && memory.vt == VT_BSTR)
                {
                    *bytes = ParseDxDiagMemoryText(memory.bstrVal);
                    found = true;
                }
                VariantClear(&memory);
            }
            VariantClear(&id);
            child->Release();
        }
        displays->Release();
    }
    if (root)
        root->Release();
    if (provider)
        provider->Release();
    if (SUCCEEDED(init))
        CoUninitialize();
    return found ? S_OK : E_FAIL;
}

// Turns 32-bit bottom-up mask and colour rows into top-down ARGB pixels and returns the picture
// height. With no colour rows the cursor is black and white: the mask is twice as tall, its upper
// buffer rows are the AND mask and its lower rows are the picture. For example, a 32 x 64 mask
// gives height 32, and output row 0 takes its AND bits from buffer row 63 and its colour from row
// 31.
UINT BuildCursorPixels(const DWORD* maskRows, const DWORD* colorRows, UINT width, UINT maskHeight, DWORD* pixels)
{
    const bool blackAndWhite = colorRows == nullptr;
    const UINT height = blackAndWhite ? maskHeight / 2 : maskHeight;
    for (UINT y = 0; y < height; ++y)
    {
        // Bottom-up rows: the top of the picture is the last row.
        const UINT row = height - 1 - y;
        for (UINT x = 0; x < width; ++x)
        {
            // In a black-and-white mask bitmap the AND mask is the top half,
            // which is the upper rows of the bottom-up buffer.
            const DWORD mask = blackAndWhite ? maskRows[(row + height) * width + x] : maskRows[row * width + x];
            const DWORD color = blackAndWhite ? maskRows[row * width + x] : colorRows[row * width + x];
            // A set mask bit makes the pixel fully transparent (0); otherwise the colour is kept
            // with alpha forced to 0xFF.
            pixels[y * width + x] = mask ? 0 : (0xFF000000 | color);
        }
    }
    return height;
}

// Fails at once when there is no device or GetIconInfo fails. After that, the bitmaps GetIconInfo
// created, the screen DC and the scratch surface are freed on every path. hr stays E_FAIL if the
// mask bitmap cannot be described.
HRESULT SetDeviceCursorFromCursor(IDirect3DDevice9* device, HCURSOR cursor)
{
    ICONINFO info = {};
    if (!device || !GetIconInfo(cursor, &info))
        return E_FAIL;

    HRESULT hr = E_FAIL;
    IDirect3DSurface9* surface = nullptr;
    HDC dc = nullptr;
    std::vector<DWORD> mask, color, pixels;
    BITMAP bm = {};
    if (info.hbmMask && GetObjectA(info.hbmMask, sizeof(bm), &bm))
    {
        const UINT width = bm.bmWidth;
        const UINT maskHeight = bm.bmHeight;
        const bool blackAndWhite = info.hbmColor == nullptr;
        const UINT height = blackAndWhite ? maskHeight / 2 : maskHeight;
        // Sized to the picture, so a black-and-white cursor's surface is half as tall as its mask
        // bitmap.
        hr = device->CreateOffscreenPlainSurface(width, height, D3DFMT_A8R8G8B8, D3DPOOL_SCRATCH, &surface, nullptr);
        dc = GetDC(nullptr);
        if (SUCCEEDED(hr) && dc)
        {
            BITMAPINFO bi = {};
            bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
            bi.bmiHeader.biWidth = width;
            // A positive height asks GetDIBits for bottom-up rows, the order BuildCursorPixels
            // expects, and 32 bits per pixel gives one DWORD per pixel.
            bi.bmiHeader.biHeight = maskHeight;
            bi.bmiHeader.biPlanes = 1;
            bi.bmiHeader.biBitCount = 32;
            bi.bmiHeader.biCompression = BI_RGB;
            mask.resize(static_cast<size_t>(width) * maskHeight);
            bool read = GetDIBits(dc, info.hbmMask, 0, maskHeight, mask.data(), &bi, DIB_RGB_COLORS) != 0;
            if (read && !blackAndWhite)
            {
                color.resize(static_cast<size_t>(width) * height);
                // For a colour cursor height equals maskHeight, so the same header, with only the
                // height reset, reads the colour bitmap.
                bi.bmiHeader.biHeight = height;
                read = GetDIBits(dc, info.hbmColor, 0, height, color.data(), &bi, DIB_RGB_COLORS) != 0;
            }
            D3DLOCKED_RECT locked;
            if (read && SUCCEEDED(hr = surface->LockRect(&locked, nullptr, 0)))
            {
                pixels.resize(static_cast<size_t>(width) * height);
                BuildCursorPixels(mask.data(), blackAndWhite ? nullptr : color.data(), width, maskHeight,
                                  pixels.data());
                // Copied row by row because the locked pitch can be wider than width * 4 bytes.
                for (UINT y = 0; y < height; ++y)
                    memcpy(static_cast<BYTE*>(locked.pBits) + static_cast<size_t>(y) * locked.Pitch,
                           &pixels[static_cast<size_t>(y) * width], width * 4);
                surface->UnlockRect();
                hr = device->SetCursorProperties(info.xHotspot, info.yHotspot, surface);
            }
            else if (!read)
                hr = E_FAIL;
        }
    }
    if (dc)
        ReleaseDC(nullptr, dc);
    if (surface)
        surface->Release();
    if (info.hbmMask)
        DeleteObject(info.hbmMask);
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    return hr;
}
