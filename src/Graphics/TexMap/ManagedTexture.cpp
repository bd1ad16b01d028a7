/*
 * Wraps one Direct3D 9 texture that is created lazily from a stored size, format, usage and pool.
 * GetTexture builds it through the device manager's device on first use and keeps the HRESULT, and
 * OnDeviceLost drops textures outside the managed pool, so the next GetTexture rebuilds them.
 */
#include <Engine/ManagedTexture.h>

#include <Engine/DeviceManager.h>

// The levels argument is ignored, so one level is always created.
CManagedTexture::CManagedTexture(UINT width, UINT height, UINT /*levels*/, D3DFORMAT format, DWORD usage,
                                 D3DPOOL pool)
    : m_pTexture(nullptr), m_nWidth(width), m_nHeight(height), m_nLevels(1), m_Format(format), m_nUsage(usage),
      m_Pool(pool), m_bKeepOnDeviceLoss(pool == D3DPOOL_MANAGED), m_hrLastResult(S_OK)
{
}

CManagedTexture::~CManagedTexture()
{
    if (m_pTexture)
        m_pTexture->Release();
}

void CManagedTexture::OnDeviceLost()
{
    if (!m_bKeepOnDeviceLoss && m_pTexture)
    {
        m_pTexture->Release();
        m_pTexture = nullptr;
    }
}

IDirect3DTexture9* CManagedTexture::GetTexture()
{
    if (!m_pTexture)
    {
        IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
        if (!device)
        {
            m_hrLastResult = D3DERR_INVALIDCALL;
            return nullptr;
        }
        m_hrLastResult =
            device->CreateTexture(m_nWidth, m_nHeight, m_nLevels, m_nUsage, m_Format, m_Pool, &m_pTexture, nullptr);
        if (FAILED(m_hrLastResult))
            m_pTexture = nullptr;
    }
    return m_pTexture;
}
