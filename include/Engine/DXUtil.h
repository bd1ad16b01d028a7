#pragma once

#include <d3d9.h>
#include <d3dx9.h>

// Screen-space drawing and device odds and ends.
namespace DXUtil
{
enum TimerCommand
{
    TIMER_START = 1,
    TIMER_STOP = 2,
    TIMER_GETAPPTIME = 5,
};

// The pausable application clock: start (resume), stop (pause), application
// time in seconds; any other command returns -1.
float Timer(int command);

// A textured screen rectangle in pixels with the given blend factors.
void DrawTexture(IDirect3DDevice9* device, int left, int top, int right, int bottom, IDirect3DBaseTexture9* texture,
                 BYTE alpha, D3DBLEND srcBlend, D3DBLEND destBlend, bool alphaBlend, D3DCOLOR color);
void DrawTextureBlended(IDirect3DDevice9* device, int left, int top, int right, int bottom,
                        IDirect3DBaseTexture9* texture, BYTE alpha, bool additive, bool alphaBlend, D3DCOLOR color);

// The texture over (0, 0) - (width, height), alpha-blended.
void DrwaRect(IDirect3DDevice9* device, UINT width, UINT height, IDirect3DBaseTexture9* texture);

// Gamma ramp of swap chain 0 from the ramp taken at the first call.
typedef WORD (*RampFunction)(WORD entry, float parameter);
void SetGammaRamp(IDirect3DDevice9* device, RampFunction function, float parameter);
WORD LinearRamp(WORD entry, float factor);
WORD GammaRamp(WORD entry, float gamma);

// Textures read through the main storage; null when missing or not loadable.
IDirect3DTexture9* LoadTextureFromStorage(const char* fileName, UINT width, UINT height, UINT mipLevels,
                                          D3DFORMAT format, D3DXIMAGE_INFO* imageInfo);
IDirect3DCubeTexture9* LoadCubeTextureFromStorage(const char* fileName);

// Pixel position of a world point through the cached view and projection.
D3DXVECTOR3* ProjectToScreen(D3DXVECTOR3* out, const D3DXVECTOR3* world);
} // namespace DXUtil
