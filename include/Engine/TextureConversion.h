#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <functional>
#include <vector>

// Texel access for the uncompressed formats the scene uses, with colours as
// four floats in [0, 1]. Formats without a layout (DXT among them) are left alone.

// Colour grid: [x][y] is the colour of texel (x, y).
typedef std::vector<std::vector<D3DXVECTOR3>> TextureColourGrid;
// Colour of texel (x, y) of a level.
typedef std::function<D3DXVECTOR3(unsigned level, unsigned x, unsigned y)> TextureColourGenerator;

// Reads the texel at index of a row; a channel the format lacks reads as 0.
void DecodeTexel(const void* row, D3DFORMAT format, unsigned index, D3DXCOLOR* colour);
// Writes red, green and blue of the texel at index of a row; its alpha is kept.
void EncodeTexel(void* row, D3DFORMAT format, unsigned index, const D3DXCOLOR& colour);

// Colour of the source into the destination, keeping the destination's alpha.
// True when the sizes (and for textures the level counts) match and every copy worked.
bool CopySurfaceColours(IDirect3DSurface9* destination, IDirect3DSurface9* source);
bool CopyTextureColours(IDirect3DTexture9* destination, IDirect3DTexture9* source);

// Alpha of every texel from the mean of its red, green and blue.
void SetAlphaFromLuminance(IDirect3DTexture9* texture);
void SetSurfaceAlphaFromLuminance(IDirect3DSurface9* surface);

// Colour from the grid, alpha from the colour's mean; for single-level textures.
void FillTextureFromColours(IDirect3DTexture9* texture, const TextureColourGrid& colours);
void FillSurfaceFromColours(IDirect3DSurface9* surface, const TextureColourGrid& colours);
void FillTextureFromGenerator(IDirect3DTexture9* texture, const TextureColourGenerator& generator);

// Every texel (alpha included) set to the colour; returns the lock's result.
HRESULT FillSurfaceWithColour(IDirect3DSurface9* surface, const D3DXCOLOR& colour);
