#pragma once

// Texture files made by the tests: DXT DDS files with a recognisable byte
// pattern per level, and JPEG and PNG files saved through D3DX.

#include <d3d9.h>
#include <d3dx9.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace TextureFiles
{
inline void Put32(std::string& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char(value >> (8 * i));
}

// Byte size of one DXT level.
inline uint32_t DxtLevelSize(uint32_t width, uint32_t height, bool dxt1)
{
    const uint32_t blocks = ((width + 3) / 4) * ((height + 3) / 4);
    return blocks * (dxt1 ? 8 : 16);
}

// The pattern byte of a level (and face).
inline char LevelByte(uint32_t level, uint32_t face = 0)
{
    return char(0x10 + level * 7 + face * 50);
}

// A DDS file: DXT1 or DXT5, `levels` mip levels, six faces for a cube.
inline std::string MakeDds(uint32_t width, uint32_t height, uint32_t levels, bool dxt1, bool cube = false)
{
    std::string bytes(128, '\0');
    memcpy(&bytes[0], "DDS ", 4);
    Put32(bytes, 4, 124);
    Put32(bytes, 8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000 | 0x80000);
    Put32(bytes, 12, height);
    Put32(bytes, 16, width);
    Put32(bytes, 20, DxtLevelSize(width, height, dxt1));
    Put32(bytes, 28, levels);
    Put32(bytes, 76, 32);
    Put32(bytes, 80, 0x4);
    memcpy(&bytes[84], dxt1 ? "DXT1" : "DXT5", 4);
    Put32(bytes, 108, 0x1000 | (levels > 1 ? 0x400008 : 0) | (cube ? 0x8 : 0));
    Put32(bytes, 112, cube ? 0x200 | 0xFC00 : 0);
    const uint32_t faces = cube ? 6 : 1;
    for (uint32_t face = 0; face < faces; ++face)
    {
        uint32_t w = width, h = height;
        for (uint32_t level = 0; level < levels; ++level)
        {
            bytes.append(DxtLevelSize(w, h, dxt1), LevelByte(level, face));
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
    }
    return bytes;
}

// An image file of the given size and format whose pixels come from colour(x, y) as 0xAARRGGBB,
// saved through D3DX.
inline std::string MakeImage(IDirect3DDevice9* device, uint32_t width, uint32_t height,
                             const std::function<DWORD(uint32_t x, uint32_t y)>& colour, D3DXIMAGE_FILEFORMAT kind,
                             D3DFORMAT format)
{
    IDirect3DTexture9* texture = nullptr;
    if (FAILED(device->CreateTexture(width, height, 1, 0, format, D3DPOOL_MANAGED, &texture, nullptr)))
        return std::string();
    D3DLOCKED_RECT locked;
    texture->LockRect(0, &locked, nullptr, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            reinterpret_cast<DWORD*>(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch)[x] = colour(x, y);
    texture->UnlockRect(0);
    ID3DXBuffer* buffer = nullptr;
    std::string bytes;
    if (SUCCEEDED(D3DXSaveTextureToFileInMemory(&buffer, kind, texture, nullptr)))
    {
        bytes.assign(static_cast<const char*>(buffer->GetBufferPointer()), buffer->GetBufferSize());
        buffer->Release();
    }
    texture->Release();
    return bytes;
}

// A JPEG of the given size whose pixels come from colour(x, y) as 0xRRGGBB.
inline std::string MakeJpeg(IDirect3DDevice9* device, uint32_t width, uint32_t height,
                            const std::function<DWORD(uint32_t x, uint32_t y)>& colour)
{
    return MakeImage(
        device, width, height, [&](uint32_t x, uint32_t y) { return 0xFF000000 | colour(x, y); }, D3DXIFF_JPG,
        D3DFMT_X8R8G8B8);
}
} // namespace TextureFiles
