#pragma once

#include <d3d9.h>

#include <Engine/DeviceObject.h>
#include <Engine/RefCounter.h>

// A one-level texture of fixed size, format, usage and pool, created on first
// use. A default-pool texture is released before every device reset and made
// again by the next GetTexture; a managed-pool one is kept.
class CManagedTexture : public CDeviceObject, public RefCounter
{
public:
    // The levels argument is not used: the texture always has one level.
    CManagedTexture(UINT width, UINT height, UINT levels, D3DFORMAT format, DWORD usage, D3DPOOL pool);
    ~CManagedTexture() override;

    void OnDeviceLost() override;

    // Creates the texture on the device wrapper's device when there is none;
    // null when creation failed (tried again on the next call).
    IDirect3DTexture9* GetTexture();
    HRESULT GetLastResult() const { return m_hrLastResult; }

private:
    IDirect3DTexture9* m_pTexture;
    UINT m_nWidth;
    UINT m_nHeight;
    UINT m_nLevels;
    D3DFORMAT m_Format;
    DWORD m_nUsage;
    D3DPOOL m_Pool;
    bool m_bKeepOnDeviceLoss;
    HRESULT m_hrLastResult;
};
