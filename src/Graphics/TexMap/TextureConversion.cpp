/*
 * Converts texels of a set of uncompressed Direct3D 9 formats to and from floating-point colours,
 * and uses that to copy surfaces, fill them, or derive alpha across whole surfaces and textures.
 * GetLayout maps a format to a Layout giving the texel's byte size and each channel's bit field.
 * ReadBits and WriteBits move one little-endian texel, and DecodeField and EncodeField scale each
 * field to and from [0, 1]. Surface routines lock the whole rect, walk rows by the locked pitch
 * and unlock before returning. Texture routines repeat this for each mip level, using the layout
 * of level 0; texels of formats GetLayout does not know are not written.
 */
#include <Engine/TextureConversion.h>

#include <Engine/Log.h>

#include <cstdint>
#include <cstring>

namespace
{
// One channel, stored as a run of `bits` bits that starts `shift` bits above the texel's lowest
// bit.
struct Field
{
    unsigned bits;
    unsigned shift;
};

// Byte size of a texel and the position of each channel. alphaMaximum is the largest stored alpha
// that EncodeMeanAlpha writes, and it also decides whether FillSurfaceWithColour writes alpha.
struct Layout
{
    unsigned bytes;
    Field red, green, blue, alpha; // bits 0: the format lacks the channel
    unsigned alphaMaximum;         // written alpha scale; 0: no alpha is written
};

// Fills *layout for a known format and returns true; on false, *layout is not touched. Example:
// A8R8G8B8 is 4 bytes, with blue in bits 0..7, green in 8..15, red in 16..23 and alpha in 24..31.
// The X variants share the layout of their A counterparts.
bool GetLayout(D3DFORMAT format, Layout* layout)
{
    switch (format)
    {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
        *layout = {4, {8, 16}, {8, 8}, {8, 0}, {8, 24}, 255};
        return true;
    case D3DFMT_R8G8B8:
        *layout = {3, {8, 16}, {8, 8}, {8, 0}, {0, 0}, 0};
        return true;
    case D3DFMT_R5G6B5:
        *layout = {2, {5, 11}, {6, 5}, {5, 0}, {0, 0}, 0};
        return true;
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
        *layout = {2, {5, 10}, {5, 5}, {5, 0}, {1, 15}, 1};
        return true;
    case D3DFMT_A4R4G4B4:
    case D3DFMT_X4R4G4B4:
        *layout = {2, {4, 8}, {4, 4}, {4, 0}, {4, 12}, 15};
        return true;
    case D3DFMT_A8R3G3B2:
        *layout = {2, {3, 5}, {3, 2}, {2, 0}, {8, 8}, 255};
        return true;
    // V8U8 and L6V5U5 reuse the colour slots. Red and green hold the two low fields, and blue
    // holds the 6-bit field of L6V5U5.
    case D3DFMT_V8U8:
        *layout = {2, {8, 0}, {8, 8}, {0, 0}, {0, 0}, 0};
        return true;
    case D3DFMT_L6V5U5:
        *layout = {2, {5, 0}, {5, 5}, {6, 10}, {0, 0}, 0};
        return true;
    default:
        return false;
    }
}

// Builds texel `index` of a row from `bytes` little-endian bytes. For example, 0x34, 0x12 with
// bytes = 2 gives 0x1234. This also handles the 3-byte R8G8B8 texel.
uint32_t ReadBits(const void* row, unsigned bytes, unsigned index)
{
    const uint8_t* p = static_cast<const uint8_t*>(row) + index * bytes;
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        value |= uint32_t(p[i]) << (8 * i);
    return value;
}

// Inverse of ReadBits. It writes only the low bytes*8 bits of value, so a 2-byte texel never
// touches the texel next to it.
void WriteBits(void* row, unsigned bytes, unsigned index, uint32_t value)
{
    uint8_t* p = static_cast<uint8_t*>(row) + index * bytes;
    for (unsigned i = 0; i < bytes; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// The field's bits set in place. For example, {5, 10} gives 0x1F << 10 = 0x7C00, and a 0-bit field
// gives 0.
uint32_t Mask(const Field& field)
{
    return ((1u << field.bits) - 1) << field.shift;
}

// Scales the raw field by its maximum, so a 5-bit value of 16 gives 16/31, about 0.516.
float DecodeField(uint32_t texel, const Field& field)
{
    if (!field.bits)
        return 0.0f;
    const uint32_t maximum = (1u << field.bits) - 1;
    return float((texel >> field.shift) & maximum) / float(maximum);
}

// trunc(maximum x value); the value is held to [0, 1] so that it stays in its field.
uint32_t EncodeField(uint32_t texel, const Field& field, float value)
{
    if (!field.bits)
        return texel;
    const uint32_t maximum = (1u << field.bits) - 1;
    if (value < 0.0f)
        value = 0.0f;
    if (value > 1.0f)
        value = 1.0f;
    // Truncates rather than rounds: 0.5 in a 5-bit field gives int(31 * 0.5) = int(15.5) = 15.
    const uint32_t stored = uint32_t(float(maximum) * value);
    // Clears the field, then ORs in the new value, so every other bit of the texel is kept.
    return (texel & ~Mask(field)) | ((stored << field.shift) & Mask(field));
}

// Alpha from the mean of the colour's channels.
uint32_t EncodeMeanAlpha(uint32_t texel, const Layout& layout, const D3DXCOLOR& colour)
{
    // Formats with alphaMaximum 0 keep the texel unchanged.
    if (!layout.alphaMaximum)
        return texel;
    // Mean of r, g and b times the alpha scale, truncated. Example: r = 1, g = 0.5, b = 0 with
    // alphaMaximum 15 gives 0.5 * 15 = 7.5, which is stored as 7.
    int value = int((colour.r + colour.g + colour.b) * 0.33333334f * float(layout.alphaMaximum));
    // Clamped to [0, alphaMaximum], because the colour channels are not clamped before this.
    if (value < 0)
        value = 0;
    if (value > int(layout.alphaMaximum))
        value = int(layout.alphaMaximum);
    return (texel & ~Mask(layout.alpha)) | ((uint32_t(value) << layout.alpha.shift) & Mask(layout.alpha));
}

// Writes red, green and blue only; alpha bits and unused bits stay as read.
uint32_t EncodeColour(uint32_t texel, const Layout& layout, const D3DXCOLOR& colour)
{
    texel = EncodeField(texel, layout.red, colour.r);
    texel = EncodeField(texel, layout.green, colour.g);
    return EncodeField(texel, layout.blue, colour.b);
}

// Converts the overlapping top-left region texel by texel through DecodeTexel and EncodeTexel, so
// the two surfaces may differ in format. Returns false if either lock fails. A size mismatch still
// copies the overlap but returns false.
bool CopyLocked(IDirect3DSurface9* destination, IDirect3DSurface9* source)
{
    D3DSURFACE_DESC dd, sd;
    destination->GetDesc(&dd);
    source->GetDesc(&sd);
    const UINT rows = dd.Height < sd.Height ? dd.Height : sd.Height;
    const UINT columns = dd.Width < sd.Width ? dd.Width : sd.Width;

    D3DLOCKED_RECT dl, sl;
    if (FAILED(destination->LockRect(&dl, nullptr, 0)))
    {
        PrintToLog(&g_Log, "FAILED to lock destination texture!\n");
        return false;
    }
    if (FAILED(source->LockRect(&sl, nullptr, D3DLOCK_READONLY)))
    {
        PrintToLog(&g_Log, "FAILED to lock source texture!\n");
        // The destination is already locked at this point, so it is unlocked before returning.
        destination->UnlockRect();
        return false;
    }
    for (UINT y = 0; y < rows; ++y)
    {
        // Rows advance by each surface's own locked Pitch, which can be larger than the width
        // times the texel size.
        const uint8_t* sourceRow = static_cast<const uint8_t*>(sl.pBits) + y * sl.Pitch;
        uint8_t* destinationRow = static_cast<uint8_t*>(dl.pBits) + y * dl.Pitch;
        for (UINT x = 0; x < columns; ++x)
        {
            // Starts as zero. DecodeTexel leaves it untouched for an unknown source format, so
            // zeros are encoded in that case.
            D3DXCOLOR colour(0, 0, 0, 0);
            DecodeTexel(sourceRow, sd.Format, x, &colour);
            // EncodeTexel keeps the destination's alpha bits, so only colour is transferred.
            EncodeTexel(destinationRow, dd.Format, x, colour);
        }
    }
    source->UnlockRect();
    destination->UnlockRect();
    return dd.Width == sd.Width && dd.Height == sd.Height;
}

// Replaces each texel's alpha with the mean of its decoded colour channels and keeps the colour
// bits. layout is assumed to describe the surface's format. A failed GetDesc or LockRect leaves
// the surface unchanged.
void SurfaceAlphaFromLuminance(IDirect3DSurface9* surface, const Layout& layout)
{
    D3DSURFACE_DESC desc;
    if (FAILED(surface->GetDesc(&desc)))
        return;
    D3DLOCKED_RECT locked;
    if (FAILED(surface->LockRect(&locked, nullptr, 0)))
        return;
    for (UINT y = 0; y < desc.Height; ++y)
    {
        uint8_t* row = static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch;
        for (UINT x = 0; x < desc.Width; ++x)
        {
            uint32_t texel = ReadBits(row, layout.bytes, x);
            const D3DXCOLOR colour(DecodeField(texel, layout.red), DecodeField(texel, layout.green),
                                   DecodeField(texel, layout.blue), 0.0f);
            WriteBits(row, layout.bytes, x, EncodeMeanAlpha(texel, layout, colour));
        }
    }
    surface->UnlockRect();
}

// Writes colour and mean alpha from the source into every texel of the surface.
void FillLocked(IDirect3DSurface9* surface, const Layout& layout,
                const std::function<bool(unsigned x, unsigned y, D3DXVECTOR3* colour)>& source)
{
    D3DSURFACE_DESC desc;
    if (FAILED(surface->GetDesc(&desc)))
        return;
    D3DLOCKED_RECT locked;
    if (FAILED(surface->LockRect(&locked, nullptr, 0)))
        return;
    for (UINT y = 0; y < desc.Height; ++y)
    {
        uint8_t* row = static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch;
        for (UINT x = 0; x < desc.Width; ++x)
        {
            D3DXVECTOR3 rgb;
            // When the source returns false, the texel is skipped and keeps its bits.
            if (!source(x, y, &rgb))
                continue;
            // The alpha of 0 is not used, because EncodeMeanAlpha derives alpha from r, g and b.
            const D3DXCOLOR colour(rgb.x, rgb.y, rgb.z, 0.0f);
            uint32_t texel = ReadBits(row, layout.bytes, x);
            texel = EncodeColour(texel, layout, colour);
            WriteBits(row, layout.bytes, x, EncodeMeanAlpha(texel, layout, colour));
        }
    }
    surface->UnlockRect();
}

// Returns false for a null texture, a failed level query or an unknown format. The texture
// functions reuse this layout for every level.
bool LevelZeroLayout(IDirect3DTexture9* texture, Layout* layout)
{
    D3DSURFACE_DESC desc;
    return texture && SUCCEEDED(texture->GetLevelDesc(0, &desc)) && GetLayout(desc.Format, layout);
}

// Looks (x, y) up in the grid; texels outside it are left alone.
bool GridColour(const TextureColourGrid& colours, unsigned x, unsigned y, D3DXVECTOR3* colour)
{
    // The grid is indexed column first, as colours[x][y]. Each column's length is checked on its
    // own, so columns may differ in length.
    if (x >= colours.size() || y >= colours[x].size())
        return false;
    *colour = colours[x][y];
    return true;
}
} // namespace

// On an unknown format, *colour is not written and the caller's preset value survives. Missing
// channels decode as 0, including alpha for formats without it.
void DecodeTexel(const void* row, D3DFORMAT format, unsigned index, D3DXCOLOR* colour)
{
    Layout layout;
    if (!GetLayout(format, &layout))
        return;
    const uint32_t texel = ReadBits(row, layout.bytes, index);
    colour->r = DecodeField(texel, layout.red);
    colour->g = DecodeField(texel, layout.green);
    colour->b = DecodeField(texel, layout.blue);
    colour->a = DecodeField(texel, layout.alpha);
}

// Reads the texel first so that alpha and unused bits keep their old values; colour.a is not used.
// Does nothing for an unknown format.
void EncodeTexel(void* row, D3DFORMAT format, unsigned index, const D3DXCOLOR& colour)
{
    Layout layout;
    if (!GetLayout(format, &layout))
        return;
    const uint32_t texel = ReadBits(row, layout.bytes, index);
    WriteBits(row, layout.bytes, index, EncodeColour(texel, layout, colour));
}

// Null check on both surfaces, then CopyLocked.
bool CopySurfaceColours(IDirect3DSurface9* destination, IDirect3DSurface9* source)
{
    if (!destination || !source)
        return false;
    return CopyLocked(destination, source);
}

// Copies every mip level the two textures share. Returns true only if the level counts match and
// every shared level copies with matching size. Only the source format is checked against DXT.
bool CopyTextureColours(IDirect3DTexture9* destination, IDirect3DTexture9* source)
{
    if (!destination || !source)
        return false;
    D3DSURFACE_DESC desc;
    if (SUCCEEDED(source->GetLevelDesc(0, &desc)) &&
        (desc.Format == D3DFMT_DXT1 || desc.Format == D3DFMT_DXT2 || desc.Format == D3DFMT_DXT3 ||
         desc.Format == D3DFMT_DXT4 || desc.Format == D3DFMT_DXT5))
    {
        PrintToLog(&g_Log, "FAILED to read info from DXT texture!\n");
        return false;
    }
    const DWORD destinationLevels = destination->GetLevelCount();
    const DWORD sourceLevels = source->GetLevelCount();
    bool result = destinationLevels == sourceLevels;
    const DWORD levels = destinationLevels < sourceLevels ? destinationLevels : sourceLevels;
    for (DWORD level = 0; level < levels; ++level)
    {
        // Each surface from GetSurfaceLevel carries a reference, and it is released whether or not
        // the copy ran.
        IDirect3DSurface9* d = nullptr;
        IDirect3DSurface9* s = nullptr;
        bool copied = false;
        if (SUCCEEDED(destination->GetSurfaceLevel(level, &d)) && SUCCEEDED(source->GetSurfaceLevel(level, &s)))
            copied = CopyLocked(d, s);
        if (d)
            d->Release();
        if (s)
            s->Release();
        // Later levels are still copied after a failure; the failure shows only in the result.
        result = result && copied;
    }
    return result;
}

// Runs SurfaceAlphaFromLuminance on each mip level with level 0's layout. A level whose surface
// cannot be fetched is skipped.
void SetAlphaFromLuminance(IDirect3DTexture9* texture)
{
    Layout layout;
    if (!LevelZeroLayout(texture, &layout))
        return;
    const DWORD levels = texture->GetLevelCount();
    for (DWORD level = 0; level < levels; ++level)
    {
        IDirect3DSurface9* surface = nullptr;
        if (FAILED(texture->GetSurfaceLevel(level, &surface)))
            continue;
        SurfaceAlphaFromLuminance(surface, layout);
        surface->Release();
    }
}

// Returns without change for a null surface, a failed GetDesc or an unknown format.
void SetSurfaceAlphaFromLuminance(IDirect3DSurface9* surface)
{
    D3DSURFACE_DESC desc;
    Layout layout;
    if (!surface || FAILED(surface->GetDesc(&desc)) || !GetLayout(desc.Format, &layout))
        return;
    SurfaceAlphaFromLuminance(surface, layout);
}

// Every level reads the grid from (0, 0), so smaller mip levels take the top-left part of the same
// grid.
void FillTextureFromColours(IDirect3DTexture9* texture, const TextureColourGrid& colours)
{
    Layout layout;
    if (!LevelZeroLayout(texture, &layout))
        return;
    const DWORD levels = texture->GetLevelCount();
    for (DWORD level = 0; level < levels; ++level)
    {
        IDirect3DSurface9* surface = nullptr;
        if (FAILED(texture->GetSurfaceLevel(level, &surface)))
            continue;
        FillLocked(surface, layout,
                   [&](unsigned x, unsigned y, D3DXVECTOR3* colour) { return GridColour(colours, x, y, colour); });
        surface->Release();
    }
}

void FillSurfaceFromColours(IDirect3DSurface9* surface, const TextureColourGrid& colours)
{
    D3DSURFACE_DESC desc;
    Layout layout;
    if (!surface || FAILED(surface->GetDesc(&desc)) || !GetLayout(desc.Format, &layout))
        return;
    FillLocked(surface, layout,
               [&](unsigned x, unsigned y, D3DXVECTOR3* colour) { return GridColour(colours, x, y, colour); });
}

// Asks the generator for each texel together with its mip level, so each level can be computed at
// its own size. An empty generator, or a texture without a usable layout, is left unchanged.
void FillTextureFromGenerator(IDirect3DTexture9* texture, const TextureColourGenerator& generator)
{
    Layout layout;
    if (!generator || !LevelZeroLayout(texture, &layout))
        return;
    const DWORD levels = texture->GetLevelCount();
    for (DWORD level = 0; level < levels; ++level)
    {
        IDirect3DSurface9* surface = nullptr;
        if (FAILED(texture->GetSurfaceLevel(level, &surface)))
            continue;
        FillLocked(surface, layout, [&](unsigned x, unsigned y, D3DXVECTOR3* colour) {
            *colour = generator(level, x, y);
            return true;
        });
        surface->Release();
    }
}

// Sets every texel to one colour, and alpha too when alphaMaximum is nonzero, using EncodeField
// instead of the mean alpha used elsewhere. Returns E_POINTER for null, or the failing HRESULT.
// For an unknown format, the surface is locked and unlocked with nothing written, and LockRect's
// result is returned.
HRESULT FillSurfaceWithColour(IDirect3DSurface9* surface, const D3DXCOLOR& colour)
{
    if (!surface)
        return E_POINTER;
    D3DSURFACE_DESC desc;
    HRESULT hr = surface->GetDesc(&desc);
    if (FAILED(hr))
        return hr;
    D3DLOCKED_RECT locked;
    hr = surface->LockRect(&locked, nullptr, 0);
    if (FAILED(hr))
        return hr;
    Layout layout;
    if (GetLayout(desc.Format, &layout))
    {
        for (UINT y = 0; y < desc.Height; ++y)
        {
            uint8_t* row = static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch;
            for (UINT x = 0; x < desc.Width; ++x)
            {
                uint32_t texel = EncodeColour(ReadBits(row, layout.bytes, x), layout, colour);
                if (layout.alphaMaximum)
                    texel = EncodeField(texel, layout.alpha, colour.a);
                WriteBits(row, layout.bytes, x, texel);
            }
        }
    }
    surface->UnlockRect();
    return hr;
}
