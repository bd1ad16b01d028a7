#include "RenderFrame.h"

#include <d3dx9.h>

#include <algorithm>
#include <cstring>

CRenderFrame::CRenderFrame(IDirect3DDevice9* device, UINT width, UINT height)
    : m_pDevice(device)
    , m_pTarget(nullptr)
    , m_pDepth(nullptr)
    , m_pOldTarget(nullptr)
    , m_pOldDepth(nullptr)
    , m_Width(width)
    , m_Height(height)
{
    if (FAILED(device->CreateRenderTarget(width, height, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &m_pTarget,
                                          nullptr)))
        m_pTarget = nullptr;
    if (FAILED(device->CreateDepthStencilSurface(width, height, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, TRUE, &m_pDepth,
                                                 nullptr)))
        m_pDepth = nullptr;
}

CRenderFrame::~CRenderFrame()
{
    if (m_pTarget)
        m_pTarget->Release();
    if (m_pDepth)
        m_pDepth->Release();
}

void CRenderFrame::Begin(D3DCOLOR clear)
{
    m_pDevice->GetRenderTarget(0, &m_pOldTarget);
    m_pDevice->GetDepthStencilSurface(&m_pOldDepth);
    m_pDevice->SetRenderTarget(0, m_pTarget);
    m_pDevice->SetDepthStencilSurface(m_pDepth);
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET | (m_pDepth ? D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL : 0), clear, 1.0f,
                     0);
    m_pDevice->BeginScene();
}

bool CRenderFrame::End()
{
    m_pDevice->EndScene();
    m_pDevice->SetRenderTarget(0, m_pOldTarget);
    m_pDevice->SetDepthStencilSurface(m_pOldDepth);
    if (m_pOldTarget)
        m_pOldTarget->Release();
    if (m_pOldDepth)
        m_pOldDepth->Release();
    m_pOldTarget = m_pOldDepth = nullptr;

    IDirect3DSurface9* copy = nullptr;
    bool ok = false;
    if (SUCCEEDED(m_pDevice->CreateOffscreenPlainSurface(m_Width, m_Height, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &copy,
                                                         nullptr)) &&
        SUCCEEDED(m_pDevice->GetRenderTargetData(m_pTarget, copy)))
    {
        D3DLOCKED_RECT locked;
        if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
        {
            m_Pixels.resize(m_Width * m_Height);
            for (UINT y = 0; y < m_Height; ++y)
                memcpy(&m_Pixels[y * m_Width], static_cast<BYTE*>(locked.pBits) + y * locked.Pitch, m_Width * 4);
            copy->UnlockRect();
            ok = true;
        }
    }
    if (copy)
        copy->Release();
    return ok;
}

bool CRenderFrame::Save(const std::string& fileName) const
{
    return SUCCEEDED(D3DXSaveSurfaceToFileA(fileName.c_str(), D3DXIFF_PNG, m_pTarget, nullptr, nullptr));
}

int CRenderFrame::CountBright(int left, int top, int right, int bottom, int threshold) const
{
    int count = 0;
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, static_cast<int>(m_Width));
    bottom = std::min(bottom, static_cast<int>(m_Height));
    for (int y = top; y < bottom; ++y)
    {
        for (int x = left; x < right; ++x)
        {
            const DWORD p = Pixel(x, y);
            const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (std::max(r, std::max(g, b)) > threshold)
                ++count;
        }
    }
    return count;
}

bool LoadPictureFile(IDirect3DDevice9* device, const std::string& path, UINT& width, UINT& height,
                     std::vector<DWORD>& pixels)
{
    D3DXIMAGE_INFO info = {};
    if (FAILED(D3DXGetImageInfoFromFileA(path.c_str(), &info)))
        return false;
    width = info.Width;
    height = info.Height;
    IDirect3DSurface9* picture = nullptr;
    if (FAILED(device->CreateOffscreenPlainSurface(width, height, D3DFMT_A8R8G8B8, D3DPOOL_SCRATCH, &picture,
                                                   nullptr)))
        return false;
    bool loaded = false;
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(D3DXLoadSurfaceFromFileA(picture, nullptr, nullptr, path.c_str(), nullptr, D3DX_FILTER_NONE, 0,
                                           nullptr)) &&
        SUCCEEDED(picture->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
    {
        pixels.resize(static_cast<size_t>(width) * height);
        for (UINT y = 0; y < height; ++y)
            memcpy(&pixels[static_cast<size_t>(y) * width], static_cast<const BYTE*>(locked.pBits) + y * locked.Pitch,
                   width * 4);
        picture->UnlockRect();
        loaded = true;
    }
    picture->Release();
    return loaded;
}

std::vector<DWORD> ReadTextureLevel(IDirect3DDevice9* device, IDirect3DTexture9* texture)
{
    std::vector<DWORD> pixels;
    D3DSURFACE_DESC desc = {};
    IDirect3DSurface9* level = nullptr;
    IDirect3DSurface9* copy = nullptr;
    if (!texture || FAILED(texture->GetLevelDesc(0, &desc)) || FAILED(texture->GetSurfaceLevel(0, &level)))
        return pixels;
    if (SUCCEEDED(device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &copy,
                                                      nullptr)) &&
        SUCCEEDED(device->GetRenderTargetData(level, copy)))
    {
        D3DLOCKED_RECT locked;
        if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
        {
            pixels.resize(static_cast<size_t>(desc.Width) * desc.Height);
            for (UINT y = 0; y < desc.Height; ++y)
                memcpy(&pixels[static_cast<size_t>(y) * desc.Width],
                       static_cast<const BYTE*>(locked.pBits) + y * locked.Pitch, desc.Width * 4);
            copy->UnlockRect();
        }
    }
    if (copy)
        copy->Release();
    level->Release();
    return pixels;
}
