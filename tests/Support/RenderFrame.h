#pragma once

#include <d3d9.h>

#include <string>
#include <vector>

// An off-screen render target of any size on a test device: drawing goes into
// it between Begin and End, then its pixels are read back and can be saved as
// a PNG for a person to look at.
class CRenderFrame
{
public:
    CRenderFrame(IDirect3DDevice9* device, UINT width, UINT height);
    ~CRenderFrame();

    bool IsValid() const { return m_pTarget != nullptr; }
    // Makes the target and its depth buffer current, clears them and begins a scene.
    void Begin(D3DCOLOR clear = 0xFF000000);
    // Ends the scene, restores the old targets and reads the pixels back.
    bool End();
    bool Save(const std::string& fileName) const;

    UINT GetWidth() const { return m_Width; }
    UINT GetHeight() const { return m_Height; }
    // 0xRRGGBB of a pixel read by End.
    DWORD Pixel(UINT x, UINT y) const { return m_Pixels[y * m_Width + x] & 0xFFFFFF; }
    // Pixels of the rectangle [left, right) x [top, bottom) whose brightest channel exceeds the threshold.
    int CountBright(int left, int top, int right, int bottom, int threshold = 96) const;

private:
    IDirect3DDevice9* m_pDevice;
    IDirect3DSurface9* m_pTarget;
    IDirect3DSurface9* m_pDepth;
    IDirect3DSurface9* m_pOldTarget;
    IDirect3DSurface9* m_pOldDepth;
    UINT m_Width;
    UINT m_Height;
    std::vector<DWORD> m_Pixels;
};

// Reads a picture file at its own size into 0xAARRGGBB rows, through a scratch
// surface of the device.
bool LoadPictureFile(IDirect3DDevice9* device, const std::string& path, UINT& width, UINT& height,
                     std::vector<DWORD>& pixels);

// The texels of a render-target texture's first level (32 bits each) as rows of 0xAARRGGBB;
// empty when they cannot be read back.
std::vector<DWORD> ReadTextureLevel(IDirect3DDevice9* device, IDirect3DTexture9* texture);
