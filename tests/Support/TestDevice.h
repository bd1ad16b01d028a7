#pragma once

#include <d3d9.h>

#include <vector>

#include "CountingDevice.h"

// A real Direct3D 9 device on a small hidden window of its own, wrapped in a
// counting proxy. Tests hand GetDevice() to the code under test. Its destructor
// fails the running test when the device's last Release (or the proxy's) does
// not return 0: everything made on the device must be released before it.
class CTestDevice
{
public:
    static const UINT Width = 64;
    static const UINT Height = 64;

    CTestDevice();
    ~CTestDevice();

    bool IsValid() const { return m_pProxy != nullptr; }
    CCountingDevice* GetDevice() const { return m_pProxy; }
    IDirect3DDevice9* GetRealDevice() const { return m_pDevice; }
    D3DPRESENT_PARAMETERS& GetPresentParameters() { return m_PresentParameters; }

    // Copies the back buffer to system memory; pixels are 0xAARRGGBB, row by row.
    bool ReadBackBuffer(std::vector<DWORD>& pixels);
    // A textured quad over the whole back buffer in screen coordinates (texture 0..1 across it).
    void DrawScreenQuad();
    DWORD Pixel(const std::vector<DWORD>& pixels, UINT x, UINT y) const { return pixels[y * Width + x] & 0xFFFFFF; }

private:
    HWND m_hWnd;
    IDirect3D9* m_pD3D;
    IDirect3DDevice9* m_pDevice;
    CCountingDevice* m_pProxy;
    D3DPRESENT_PARAMETERS m_PresentParameters;
};
