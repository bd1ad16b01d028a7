/*
 * Saves a JPEG screenshot of what a Direct3D 9 device shows. Screenshot reads the adapter's
 * display mode, picks the swap chain (the adapter index in multi-head mode, otherwise 0) and fills
 * a scratch A8R8G8B8 surface. The surface is filled either from the front buffer or, under Wine,
 * by copying the presentation window's client area from the screen DC once the picture has
 * settled. D3DX then writes the surface to the given path, or to the next free numbered name in
 * the Pictures folder. Failures throw std::runtime_error, a null device throws
 * std::invalid_argument, and SurfaceHolder releases the surface on every path.
 */
#include <Engine/Screenshot.h>

#include <d3dx9.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// Prefixes every error with the function's name and always throws, so it never returns.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error("Function \"Screenshot\": " + what);
}

// Releases the surface when the holder leaves scope, including when Fail throws after the surface
// was created.
struct SurfaceHolder
{
    IDirect3DSurface9* p = nullptr;
    ~SurfaceHolder()
    {
        if (p)
            p->Release();
    }
};

// The window the swap chain presents to.
HWND GetPresentationWindow(IDirect3DDevice9* device, UINT swapChainIndex)
{
    HWND window = nullptr;
    IDirect3DSwapChain9* swapChain = nullptr;
    if (SUCCEEDED(device->GetSwapChain(swapChainIndex, &swapChain)))
    {
        D3DPRESENT_PARAMETERS pp = {};
        if (SUCCEEDED(swapChain->GetPresentParameters(&pp)))
            window = pp.hDeviceWindow;
        swapChain->Release();
    }
    // Falls back to the focus window given at device creation when the swap chain names no device
    // window.
    if (!window)
    {
        D3DDEVICE_CREATION_PARAMETERS cp = {};
        if (SUCCEEDED(device->GetCreationParameters(&cp)))
            window = cp.hFocusWindow;
    }
    return window;
}

// Waits until the device has carried out everything queued so far, the
// presentations included (at most two seconds).
void WaitForDevice(IDirect3DDevice9* device)
{
    IDirect3DQuery9* query = nullptr;
    if (FAILED(device->CreateQuery(D3DQUERYTYPE_EVENT, &query)) || !query)
        return;
    if (SUCCEEDED(query->Issue(D3DISSUE_END)))
    {
        const DWORD start = GetTickCount();
        // Polls with a flush every 1 ms; the unsigned GetTickCount difference stays right across
        // the counter's wraparound.
        while (query->GetData(nullptr, 0, D3DGETDATA_FLUSH) == S_FALSE && GetTickCount() - start < 2000)
            Sleep(1);
    }
    query->Release();
}

// Reads a screen rectangle into 32-bit rows; false when it cannot be read.
bool ReadScreen(int x, int y, int width, int height, std::vector<DWORD>& pixels)
{
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = width;
    // A negative height makes the DIB top-down, so row 0 is the screen's top row, the same order
    // as the surface rows.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool copied = false;
    if (bitmap && memory)
    {
        HGDIOBJ old = SelectObject(memory, bitmap);
        copied = BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY) != 0;
        // Makes GDI finish the BitBlt before the bits are read through the DIB pointer.
        GdiFlush();
        SelectObject(memory, old);
        if (copied)
        {
            const DWORD* source = static_cast<const DWORD*>(bits);
            // pixels changes only on a successful copy, so a failed read leaves its previous
            // contents.
            pixels.assign(source, source + static_cast<size_t>(width) * height);
        }
    }
    if (bitmap)
        DeleteObject(bitmap);
    if (memory)
        DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return copied;
}

// Wine's GetFrontBufferData gives a black picture; the screen DC holds the real
// frame. Copies the window's client area on the screen into a new scratch surface.
void CaptureFromScreenDC(IDirect3DDevice9* device, UINT swapChainIndex, SurfaceHolder& surface)
{
    HWND window = GetPresentationWindow(device, swapChainIndex);
    RECT rc = {};
    if (!window || !GetClientRect(window, &rc))
        Fail("no presentation window");
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    const int width = rc.right - rc.left, height = rc.bottom - rc.top;
    if (width <= 0 || height <= 0)
        Fail("the presentation window is empty");

    if (FAILED(device->CreateOffscreenPlainSurface(width, height, D3DFMT_A8R8G8B8, D3DPOOL_SCRATCH, &surface.p,
                                                   nullptr)))
        Fail("IDirect3DDevice8::CreateOffscreenPlainSurface failed.");

    // The screen shows a presented frame some time after the presentation, later
    // on a loaded machine: wait for the device, then read until the picture has
    // stayed the same for 300 ms (at most about five seconds).
    WaitForDevice(device);
    std::vector<DWORD> pixels, previous;
    bool copied = ReadScreen(origin.x, origin.y, width, height, pixels);
    // Example: when the three reads after the first each match the one before, the loop stops
    // after about 300 ms; a picture that keeps changing stops after 50 attempts, about five
    // seconds. A failed read ends the loop and the capture fails.
    for (int attempt = 0, unchanged = 0; copied && attempt < 50 && unchanged < 3; ++attempt)
    {
        previous.swap(pixels);
        Sleep(100);
        copied = ReadScreen(origin.x, origin.y, width, height, pixels);
        unchanged = pixels == previous ? unchanged + 1 : 0;
    }
    bool stored = false;
    D3DLOCKED_RECT locked;
    if (copied && SUCCEEDED(surface.p->LockRect(&locked, nullptr, 0)))
    {
        for (int y = 0; y < height; ++y)
        {
            const DWORD* src = pixels.data() + static_cast<size_t>(y) * width;
            // Rows are copied one at a time because the surface pitch may exceed width times four
            // bytes; every alpha byte is set to 0xFF so the saved picture is opaque.
            DWORD* dst = reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + static_cast<size_t>(y) * locked.Pitch);
            for (int x = 0; x < width; ++x)
                dst[x] = src[x] | 0xFF000000;
        }
        surface.p->UnlockRect();
        stored = true;
    }
    if (!stored)
        Fail("the screen could not be read");
}
} // namespace

// Detects Wine by the wine_get_version export of its ntdll; GetModuleHandleA neither loads a
// module nor adds a reference.
bool IsRunningUnderWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string GetScreenshotFileName(const char* baseName)
{
    char pictures[MAX_PATH] = {};
    std::string folder = "C:\\";
    if (SHGetSpecialFolderPathA(nullptr, pictures, CSIDL_MYPICTURES, FALSE))
        folder = std::string(pictures) + "\\";
    const std::string prefix = folder + (baseName ? baseName : "");
    std::string name;
    for (int number = 1; number < 1000; ++number)
    {
        char suffix[32];
        snprintf(suffix, sizeof(suffix), " Screenshot %02i.jpg", number);
        name = prefix + suffix;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(name.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return name;
        FindClose(search);
    }
    // Every number is taken: the 999th picture is overwritten.
    return name;
}

// Always returns 0; every failure is reported by an exception instead.
int Screenshot(UINT adapter, bool multiHead, IDirect3DDevice9* device, const char* title, const char* fileName)
{
    if (!device)
        throw std::invalid_argument("Function \"Screenshot\": LPDIRECT3DDEVICE9 lpDevice is NULL.");

    IDirect3D9* d3d = nullptr;
    if (FAILED(device->GetDirect3D(&d3d)))
        Fail("GetDirect3D failed");
    D3DDISPLAYMODE mode = {};
    const HRESULT modeResult = d3d->GetAdapterDisplayMode(adapter, &mode);
    // Released before the result is checked, so a failure does not keep the reference GetDirect3D
    // added.
    d3d->Release();
    if (FAILED(modeResult))
        Fail("GetAdapterDisplayMode failed");

    const UINT swapChain = multiHead ? adapter : 0;
    const std::string path = fileName ? std::string(fileName) : GetScreenshotFileName(title);

    SurfaceHolder surface;
    if (IsRunningUnderWine())
    {
        CaptureFromScreenDC(device, swapChain, surface);
    }
    else
    {
        // The surface has the full display-mode size because GetFrontBufferData copies the whole
        // screen, not just the window.
        if (FAILED(device->CreateOffscreenPlainSurface(mode.Width, mode.Height, D3DFMT_A8R8G8B8, D3DPOOL_SCRATCH,
                                                       &surface.p, nullptr)))
            Fail("IDirect3DDevice8::CreateOffscreenPlainSurface failed.");
        if (FAILED(device->GetFrontBufferData(swapChain, surface.p)))
            Fail("IDirect3DDevice8::GetFrontBuffer failed.");
    }
    if (FAILED(D3DXSaveSurfaceToFileA(path.c_str(), D3DXIFF_JPG, surface.p, nullptr, nullptr)))
        Fail("The file \"" + path + "\" could not be created.");
    return 0;
}
