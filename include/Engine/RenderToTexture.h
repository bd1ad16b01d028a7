#pragma once

#include <d3d9.h>

#include <cstdint>

#include <Engine/DeviceObject.h>

// An off-screen colour target that is drawn into and then sampled. Its depth
// surface comes from a list shared by all targets of equal size and format.
// Texture and depth surface live in the default pool: they are dropped before
// every device reset and made again on next use.
class CRenderToTexture : public CDeviceObject
{
public:
    CRenderToTexture();
    ~CRenderToTexture() override;

    void OnDeviceLost() override;

    // A width or height of 0 means the back buffer's; D3DFMT_UNKNOWN its format.
    HRESULT Create(IDirect3DDevice9* device, bool withDepth, uint32_t width, uint32_t height, D3DFORMAT format);
    HRESULT BeginRender(bool clear);
    HRESULT EndRender();
    HRESULT Clear();

    IDirect3DTexture9* GetTexture();
    IDirect3DSurface9* GetDepthSurface();
    HRESULT CreateRenderTarget();
    void ReleaseTextures();

    void SetClearColor(float r, float g, float b, float a);
    void SetViewport(const D3DVIEWPORT9& viewport) { m_Viewport = viewport; }
    const D3DVIEWPORT9& GetViewport() const { return m_Viewport; }
    bool IsValid() const { return m_bValid; }
    bool GetUseDeviceDepth() const { return m_bUseDeviceDepth; }
    void SetUseDeviceDepth(bool use) { m_bUseDeviceDepth = use; }
    uint32_t GetWidth() const { return m_nWidth; }
    uint32_t GetHeight() const { return m_nHeight; }
    D3DFORMAT GetFormat() const { return m_Format; }

    // The first shared depth surface of this size and format, or a new one;
    // the caller receives a reference of its own.
    HRESULT GetSharedDepthSurface(uint32_t width, uint32_t height, D3DFORMAT format, IDirect3DSurface9** surface);
    // Releases the list's own references and empties it.
    static void ReleaseSharedDepthSurfaces();
    static size_t GetSharedDepthSurfaceCount();

    // A8R8G8B8 from four floats, each held to [0, 1] and rounded.
    static D3DCOLOR MakeClearColour(float r, float g, float b, float a);

private:
    bool m_bValid;
    bool m_bWithDepth;
    bool m_bDepthHasStencil;
    bool m_bCapsRead;
    bool m_bPowerOfTwoOnly;
    uint32_t m_nWidth;
    uint32_t m_nHeight;
    D3DFORMAT m_Format;
    D3DSURFACE_DESC m_BackBufferDesc;
    IDirect3DTexture9* m_pTexture;
    IDirect3DSurface9* m_pSavedRenderTarget;
    IDirect3DSurface9* m_pSavedDepthSurface;
    IDirect3DSurface9* m_pDepthSurface;
    IDirect3DDevice9* m_pDevice;
    bool m_bDepthParametersKnown;
    uint32_t m_nDepthWidth;
    uint32_t m_nDepthHeight;
    D3DFORMAT m_DepthFormat;
    D3DVIEWPORT9 m_SavedViewport;
    D3DVIEWPORT9 m_Viewport;
    bool m_bUseDeviceDepth;
    float m_ClearColour[4];
};

uint32_t FloorPowerOfTwo(uint32_t n);
uint32_t NearestPowerOfTwo(uint32_t n);
bool IsPowerOfTwo(uint32_t n);

bool IsRenderTargetFormatSupported(IDirect3D9* d3d, D3DFORMAT adapterFormat, D3DFORMAT format);
D3DFORMAT ChooseRenderTargetFormat(IDirect3DDevice9* device);
