// Texel decoding and encoding, and the bulk copies and fills on real textures.
#include <Engine/Log.h>
#include <Engine/TextureConversion.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "TestDevice.h"

namespace
{
const float Eps = 1e-6f;

// ---- Single texels ----

TEST(DecodeTexel, ChannelsOfEachLayout)
{
    struct Case
    {
        D3DFORMAT format;
        uint32_t texel;
        float r, g, b, a;
    };
    const Case cases[] = {
        {D3DFMT_X8R8G8B8, 0xFF102030, 0x10 / 255.0f, 0x20 / 255.0f, 0x30 / 255.0f, 1.0f},
        {D3DFMT_A8R8G8B8, 0x80FF0000, 1.0f, 0.0f, 0.0f, 128 / 255.0f},
        {D3DFMT_R5G6B5, 0xF800 | (63 << 5), 1.0f, 1.0f, 0.0f, 0.0f},
        {D3DFMT_X1R5G5B5, 0x8000 | 31, 0.0f, 0.0f, 1.0f, 1.0f},
        {D3DFMT_A1R5G5B5, 31 << 10, 1.0f, 0.0f, 0.0f, 0.0f},
        {D3DFMT_A4R4G4B4, 0x5F00, 1.0f, 0.0f, 0.0f, 5 / 15.0f},
        {D3DFMT_X4R4G4B4, 0xF00F, 0.0f, 0.0f, 1.0f, 1.0f},
        {D3DFMT_A8R3G3B2, 0x40E3, 1.0f, 0.0f, 1.0f, 0x40 / 255.0f},
        {D3DFMT_V8U8, 0x40FF, 1.0f, 0x40 / 255.0f, 0.0f, 0.0f},
        {D3DFMT_L6V5U5, (63 << 10) | 31, 1.0f, 0.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        uint8_t row[8] = {};
        memcpy(row + 4, &c.texel, 4); // the second texel of the row
        const unsigned index = (c.format == D3DFMT_X8R8G8B8 || c.format == D3DFMT_A8R8G8B8) ? 1 : 2;
        D3DXCOLOR colour(9, 9, 9, 9);
        DecodeTexel(row, c.format, index, &colour);
        SCOPED_TRACE(c.format);
        EXPECT_NEAR(c.r, colour.r, Eps);
        EXPECT_NEAR(c.g, colour.g, Eps);
        EXPECT_NEAR(c.b, colour.b, Eps);
        EXPECT_NEAR(c.a, colour.a, Eps);
    }
}

TEST(DecodeTexel, BytesInMemoryOrderOfX8R8G8B8)
{
    const uint8_t bytes[4] = {0x30, 0x20, 0x10, 0xFF};
    D3DXCOLOR colour;
    DecodeTexel(bytes, D3DFMT_X8R8G8B8, 0, &colour);
    EXPECT_NEAR(0x10 / 255.0f, colour.r, Eps);
    EXPECT_NEAR(0x20 / 255.0f, colour.g, Eps);
    EXPECT_NEAR(0x30 / 255.0f, colour.b, Eps);
    EXPECT_NEAR(1.0f, colour.a, Eps);
}

TEST(DecodeTexel, FormatsWithoutLayoutAreLeftAlone)
{
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    D3DXCOLOR colour(0.25f, 0.5f, 0.75f, 1.0f);
    DecodeTexel(bytes, D3DFMT_DXT1, 0, &colour);
    EXPECT_EQ(D3DXCOLOR(0.25f, 0.5f, 0.75f, 1.0f), colour);

    uint8_t written[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EncodeTexel(written, D3DFMT_DXT5, 0, D3DXCOLOR(1, 1, 1, 1));
    EXPECT_EQ(0, memcmp(bytes, written, sizeof(bytes)));
}

TEST(EncodeTexel, KeepsAlphaAndTruncates)
{
    struct Case
    {
        D3DFORMAT format;
        uint32_t before;
        D3DXCOLOR colour;
        uint32_t after;
    };
    const Case cases[] = {
        {D3DFMT_A4R4G4B4, 0xA000, D3DXCOLOR(1.0f, 0.5f, 0.0f, 0.3f), 0xAF70},
        {D3DFMT_A8R8G8B8, 0x7F000000, D3DXCOLOR(0.3f, 0.6f, 0.9f, 1.0f), 0x7F4C99E5},
        {D3DFMT_R5G6B5, 0x0000, D3DXCOLOR(1.0f, 0.5f, 1.0f, 1.0f), 0xF800 | (31 << 5) | 31},
        {D3DFMT_X1R5G5B5, 0x8000, D3DXCOLOR(0.0f, 1.0f, 0.0f, 0.0f), 0x8000 | (31 << 5)},
        {D3DFMT_A8R3G3B2, 0x5500, D3DXCOLOR(1.0f, 0.0f, 1.0f, 0.0f), 0x55E3},
        // Out-of-range values stay inside their field.
        {D3DFMT_A4R4G4B4, 0x3000, D3DXCOLOR(2.0f, -1.0f, 0.0f, 0.0f), 0x3F00},
    };
    for (const Case& c : cases)
    {
        uint32_t texel = c.before;
        EncodeTexel(&texel, c.format, 0, c.colour);
        SCOPED_TRACE(c.format);
        const uint32_t mask = (c.format == D3DFMT_A8R8G8B8) ? 0xFFFFFFFF : 0xFFFF;
        EXPECT_EQ(c.after, texel & mask);
    }
}

// ---- Bulk operations on textures ----

class CTextureConversionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pTestDevice.reset(new CTestDevice());
        ASSERT_TRUE(m_pTestDevice->IsValid());
        m_pDevice = m_pTestDevice->GetRealDevice();
    }

    void TearDown() override { m_pTestDevice.reset(); }

    IDirect3DTexture9* Make(UINT width, UINT height, UINT levels, D3DFORMAT format, DWORD fill)
    {
        IDirect3DTexture9* texture = nullptr;
        EXPECT_TRUE(SUCCEEDED(
            m_pDevice->CreateTexture(width, height, levels, 0, format, D3DPOOL_MANAGED, &texture, nullptr)));
        if (!texture)
            return nullptr;
        for (UINT level = 0; level < texture->GetLevelCount(); ++level)
        {
            D3DSURFACE_DESC desc;
            texture->GetLevelDesc(level, &desc);
            D3DLOCKED_RECT locked;
            texture->LockRect(level, &locked, nullptr, 0);
            const UINT bytes = (format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8) ? 4 : 2;
            for (UINT y = 0; y < desc.Height; ++y)
                for (UINT x = 0; x < desc.Width; ++x)
                    memcpy(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch + x * bytes, &fill, bytes);
            texture->UnlockRect(level);
        }
        return texture;
    }

    static uint32_t Texel(IDirect3DTexture9* texture, UINT level, UINT x, UINT y)
    {
        D3DSURFACE_DESC desc;
        texture->GetLevelDesc(level, &desc);
        const UINT bytes = (desc.Format == D3DFMT_A8R8G8B8 || desc.Format == D3DFMT_X8R8G8B8) ? 4 : 2;
        D3DLOCKED_RECT locked;
        texture->LockRect(level, &locked, nullptr, D3DLOCK_READONLY);
        uint32_t value = 0;
        memcpy(&value, static_cast<const uint8_t*>(locked.pBits) + y * locked.Pitch + x * bytes, bytes);
        texture->UnlockRect(level);
        return value;
    }

    std::unique_ptr<CTestDevice> m_pTestDevice;
    IDirect3DDevice9* m_pDevice = nullptr;
};

TEST_F(CTextureConversionTest, CopyKeepsDestinationAlphaAcrossFormats)
{
    IDirect3DTexture9* destination = Make(4, 4, 3, D3DFMT_A4R4G4B4, 0x7000);
    IDirect3DTexture9* source = Make(4, 4, 3, D3DFMT_X8R8G8B8, 0xFF00FF00);
    EXPECT_TRUE(CopyTextureColours(destination, source));
    for (UINT level = 0; level < 3; ++level)
        EXPECT_EQ(0x70F0u, Texel(destination, level, 0, 0)) << level;
    destination->Release();
    source->Release();
}

TEST_F(CTextureConversionTest, CopyBetweenSizesCopiesTheOverlapAndFails)
{
    IDirect3DTexture9* destination = Make(4, 4, 1, D3DFMT_A8R8G8B8, 0x11000000);
    IDirect3DTexture9* source = Make(2, 2, 1, D3DFMT_A8R8G8B8, 0xFFABCDEF);
    EXPECT_FALSE(CopyTextureColours(destination, source));
    EXPECT_EQ(0x11ABCDEFu, Texel(destination, 0, 1, 1));
    EXPECT_EQ(0x11000000u, Texel(destination, 0, 2, 2));
    destination->Release();
    source->Release();

    // Different level counts: the common levels are copied, the result is false.
    destination = Make(4, 4, 1, D3DFMT_A8R8G8B8, 0x22000000);
    source = Make(4, 4, 3, D3DFMT_A8R8G8B8, 0xFF010203);
    EXPECT_FALSE(CopyTextureColours(destination, source));
    EXPECT_EQ(0x22010203u, Texel(destination, 0, 3, 3));
    destination->Release();
    source->Release();
}

TEST_F(CTextureConversionTest, CopyFromDxtChangesNothing)
{
    IDirect3DTexture9* destination = Make(4, 4, 1, D3DFMT_A8R8G8B8, 0x33445566);
    IDirect3DTexture9* source = nullptr;
    ASSERT_TRUE(SUCCEEDED(m_pDevice->CreateTexture(4, 4, 1, 0, D3DFMT_DXT1, D3DPOOL_MANAGED, &source, nullptr)));
    const size_t before = g_Log.GetText().size();
    EXPECT_FALSE(CopyTextureColours(destination, source));
    EXPECT_EQ(0x33445566u, Texel(destination, 0, 0, 0));
    EXPECT_NE(std::string::npos, g_Log.GetText().find("FAILED to read info from DXT texture!\n", before));
    destination->Release();
    source->Release();
}

TEST_F(CTextureConversionTest, AlphaFromLuminance)
{
    IDirect3DTexture9* texture = Make(2, 2, 2, D3DFMT_A8R8G8B8, 0x00FFFFFF);
    IDirect3DSurface9* level0 = nullptr;
    texture->GetSurfaceLevel(0, &level0);
    FillSurfaceWithColour(level0, D3DXCOLOR(0, 0, 0, 0.5f)); // level 0 black, level 1 white
    level0->Release();
    SetAlphaFromLuminance(texture);
    EXPECT_EQ(0x00000000u, Texel(texture, 0, 1, 1));
    EXPECT_EQ(0xFFFFFFFFu, Texel(texture, 1, 0, 0));

    IDirect3DTexture9* small = Make(2, 2, 1, D3DFMT_A4R4G4B4, 0x0F00);
    IDirect3DSurface9* surface = nullptr;
    small->GetSurfaceLevel(0, &surface);
    SetSurfaceAlphaFromLuminance(surface); // red only
    surface->Release();
    EXPECT_EQ(0x5F00u, Texel(small, 0, 0, 0)); // trunc(1 x 0.33333334 x 15) = 5
    small->Release();
    texture->Release();
}

TEST_F(CTextureConversionTest, FillFromColoursWritesColourAndMeanAlpha)
{
    IDirect3DTexture9* texture = Make(1, 1, 1, D3DFMT_A8R8G8B8, 0);
    FillTextureFromColours(texture, TextureColourGrid{{D3DXVECTOR3(0.3f, 0.6f, 0.9f)}});
    D3DLOCKED_RECT locked;
    texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY);
    const uint8_t* bytes = static_cast<const uint8_t*>(locked.pBits);
    EXPECT_EQ(229, bytes[0]);
    EXPECT_EQ(153, bytes[1]);
    EXPECT_EQ(76, bytes[2]);
    EXPECT_EQ(153, bytes[3]);
    texture->UnlockRect(0);
    texture->Release();

    // The grid is indexed [x][y]; texels outside it are left alone.
    texture = Make(2, 2, 1, D3DFMT_X8R8G8B8, 0x12345678);
    FillTextureFromColours(texture, TextureColourGrid{{D3DXVECTOR3(1, 0, 0), D3DXVECTOR3(0, 1, 0)}});
    EXPECT_EQ(0x55FF0000u, Texel(texture, 0, 0, 0));
    EXPECT_EQ(0x5500FF00u, Texel(texture, 0, 0, 1));
    EXPECT_EQ(0x12345678u, Texel(texture, 0, 1, 0));
    texture->Release();
}

TEST_F(CTextureConversionTest, FillFromGeneratorAndWithColour)
{
    IDirect3DTexture9* texture = Make(4, 2, 1, D3DFMT_A4R4G4B4, 0);
    FillTextureFromGenerator(texture, [](unsigned level, unsigned x, unsigned y) {
        return D3DXVECTOR3(x / 3.0f, float(y), float(level));
    });
    EXPECT_EQ(0x0000u, Texel(texture, 0, 0, 0));
    EXPECT_EQ(0xAFF0u, Texel(texture, 0, 3, 1)); // alpha trunc(2 x 0.33333334 x 15) = 10
    texture->Release();

    IDirect3DTexture9* surfaceTexture = Make(2, 2, 1, D3DFMT_A8R8G8B8, 0);
    IDirect3DSurface9* surface = nullptr;
    surfaceTexture->GetSurfaceLevel(0, &surface);
    EXPECT_EQ(D3D_OK, FillSurfaceWithColour(surface, D3DXCOLOR(1.0f, 0.5f, 0.0f, 0.25f)));
    surface->Release();
    EXPECT_EQ(0x3FFF7F00u, Texel(surfaceTexture, 0, 1, 1));
    surfaceTexture->Release();
}
} // namespace
