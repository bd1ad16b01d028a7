#include "TestDevice.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
const char* const WindowClass = "DovenmereTestDeviceWindow";

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}
} // namespace

CTestDevice::CTestDevice() : m_hWnd(nullptr), m_pD3D(nullptr), m_pDevice(nullptr), m_pProxy(nullptr)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = TestWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = WindowClass;
    RegisterClassA(&windowClass);
    m_hWnd = CreateWindowA(WindowClass, "test", WS_OVERLAPPEDWINDOW, 0, 0, Width, Height, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
    if (!m_hWnd)
        return;

    m_pD3D = Direct3DCreate9(D3D_SDK_VERSION);
    if (!m_pD3D)
        return;

    memset(&m_PresentParameters, 0, sizeof(m_PresentParameters));
    m_PresentParameters.Windowed = TRUE;
    m_PresentParameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    m_PresentParameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    m_PresentParameters.BackBufferWidth = Width;
    m_PresentParameters.BackBufferHeight = Height;
    m_PresentParameters.BackBufferCount = 1;
    m_PresentParameters.EnableAutoDepthStencil = TRUE;
    m_PresentParameters.AutoDepthStencilFormat = D3DFMT_D24S8;
    m_PresentParameters.hDeviceWindow = m_hWnd;
    m_PresentParameters.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;

    D3DPRESENT_PARAMETERS parameters = m_PresentParameters;
    if (FAILED(m_pD3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, m_hWnd, D3DCREATE_HARDWARE_VERTEXPROCESSING,
                                    &parameters, &m_pDevice)))
        return;
    m_pProxy = new CCountingDevice(m_pDevice);
}

CTestDevice::~CTestDevice()
{
    // Whatever the test made on the device holds a reference to it: every one must be gone.
    if (m_pProxy)
    {
        const ULONG proxyRefs = m_pProxy->Release();
        EXPECT_EQ(0u, proxyRefs) << "references to the test device's proxy were left at its end";
    }
    if (m_pDevice)
    {
        const ULONG deviceRefs = m_pDevice->Release();
        EXPECT_EQ(0u, deviceRefs) << "references to the test device were left at its end (objects made on it "
                                     "are still alive)";
    }
    if (m_pD3D)
        m_pD3D->Release();
    if (m_hWnd)
        DestroyWindow(m_hWnd);
}

bool CTestDevice::ReadBackBuffer(std::vector<DWORD>& pixels)
{
    IDirect3DSurface9* backBuffer = nullptr;
    IDirect3DSurface9* copy = nullptr;
    bool ok = false;
    if (SUCCEEDED(m_pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer)) &&
        SUCCEEDED(m_pDevice->CreateOffscreenPlainSurface(Width, Height, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &copy,
                                                         nullptr)) &&
        SUCCEEDED(m_pDevice->GetRenderTargetData(backBuffer, copy)))
    {
        D3DLOCKED_RECT locked;
        if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
        {
            pixels.resize(Width * Height);
            for (UINT y = 0; y < Height; ++y)
                memcpy(&pixels[y * Width], static_cast<BYTE*>(locked.pBits) + y * locked.Pitch, Width * 4);
            copy->UnlockRect();
            ok = true;
        }
    }
    if (copy)
        copy->Release();
    if (backBuffer)
        backBuffer->Release();
    return ok;
}

void CTestDevice::DrawScreenQuad()
{
    struct Vertex
    {
        float x, y, z, rhw, u, v;
    };
    const float size = float(Width);
    const Vertex quad[] = {{-0.5f, -0.5f, 0, 1, 0, 0},
                           {size - 0.5f, -0.5f, 0, 1, 1, 0},
                           {-0.5f, size - 0.5f, 0, 1, 0, 1},
                           {size - 0.5f, size - 0.5f, 0, 1, 1, 1}};
    m_pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
    m_pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
}
