// Texture maps loaded from scene-file records through the cache, the pack's
// images and the main storage, on a real device.
#include <Engine/DeviceManager.h>
#include <Engine/ImageTexture.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>
#include <Engine/TexMap.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include "Scene.pb.h"
#include "DeviceWrapperTest.h"
#include "FontFiles.h"
#include "TextureFiles.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
typedef CCountingDevice Dev;
using TextureFiles::LevelByte;
using TextureFiles::MakeDds;
using TextureFiles::Put32;

class HalvingHook : public Map::CTextureSizeModifier
{
public:
    void ModifySize(const std::string&, uint32_t* width, uint32_t* height) override
    {
        *width >>= 1;
        *height >>= 1;
    }
};

ScenePack::TextureMap Record(uint32_t width, uint32_t height, std::initializer_list<const char*> names,
                             int addressModes = 0, int texCoord = 0)
{
    ScenePack::TextureMap record;
    record.set_typename_("Diffuse");
    record.set_width(int32_t(width));
    record.set_height(int32_t(height));
    record.set_addressmodes(addressModes);
    record.set_texcoordchannel(texCoord);
    for (const char* name : names)
        record.add_texture(name);
    return record;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class CTextureLoadTest : public CDeviceWrapperTest
{
protected:
    void SetUp() override
    {
        CDeviceWrapperTest::SetUp();
        if (HasFatalFailure())
            return;
        m_pScene.reset(new SceneTextureCache(m_pDevice));
        m_nLogStart = g_Log.GetText().size();
        DiffuseMipLevels = DiffuseAlphaMipLevels = AlphaMipLevels = LightMipLevels = 1;
        Map::SetTextureSizeModifier(nullptr);
    }

    void TearDown() override
    {
        Map::SetTextureSizeModifier(nullptr);
        m_pScene.reset();
        for (auto& image : m_Images)
            delete image.second;
        m_Images.clear();
        CDeviceWrapperTest::TearDown();
    }

    void AddImage(const std::string& name, const std::string& data)
    {
        ScenePack::TextureImage* image = new ScenePack::TextureImage();
        image->set_name(name);
        image->set_data(data);
        delete m_Images[name];
        m_Images[name] = image;
    }

    std::string Log() const { return g_Log.GetText().substr(m_nLogStart); }

    std::string SolidJpeg(uint32_t size, DWORD colour)
    {
        return TextureFiles::MakeJpeg(m_pTestDevice->GetRealDevice(), size, size,
                                      [colour](uint32_t, uint32_t) { return colour; });
    }

    static IDirect3DTexture9* Texture(Map& map, size_t index = 0)
    {
        return static_cast<IDirect3DTexture9*>(map.GetTextures()[index]);
    }

    static DWORD Texel32(IDirect3DTexture9* texture, UINT x, UINT y)
    {
        D3DLOCKED_RECT locked;
        texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY);
        const DWORD value = reinterpret_cast<const DWORD*>(static_cast<const uint8_t*>(locked.pBits) + y * locked.Pitch)[x];
        texture->UnlockRect(0);
        return value;
    }

    std::unique_ptr<SceneTextureCache> m_pScene;
    TextureImageTable m_Images;
    size_t m_nLogStart = 0;
};

// ---- Dropping DDS levels ----

TEST(SkipDdsMipLevels, DropsTheLargestLevels)
{
    struct Case
    {
        bool dxt1;
        int levels;
        uint32_t skipped, width, mips;
    };
    const Case cases[] = {
        {false, 1, 1048576, 512, 10},
        {true, 1, 524288, 512, 10},
        {false, 2, 1048576 + 262144, 256, 9},
    };
    for (const Case& c : cases)
    {
        const std::string file = MakeDds(1024, 1024, 11, c.dxt1);
        uint32_t size = 0;
        const uint8_t* copy = static_cast<const uint8_t*>(SkipDdsMipLevels(file.data(), uint32_t(file.size()), c.levels, &size));
        ASSERT_NE(static_cast<const void*>(file.data()), copy);
        EXPECT_EQ(file.size() - c.skipped, size);
        EXPECT_EQ(0, memcmp(copy, file.data(), 12));
        EXPECT_EQ(c.width, *reinterpret_cast<const uint32_t*>(copy + 12));
        EXPECT_EQ(c.width, *reinterpret_cast<const uint32_t*>(copy + 16));
        EXPECT_EQ(c.mips, *reinterpret_cast<const uint32_t*>(copy + 28));
        EXPECT_EQ(0, memcmp(copy + 32, file.data() + 32, 96)); // the rest of the header
        EXPECT_EQ(0, memcmp(copy + 128, file.data() + 128 + c.skipped, size - 128));
        delete[] copy;
    }
}

TEST(SkipDdsMipLevels, LeavesOtherDataAlone)
{
    uint32_t size = 0;
    const std::string single = MakeDds(64, 64, 1, false); // one level: nothing to drop
    EXPECT_EQ(single.data(), SkipDdsMipLevels(single.data(), uint32_t(single.size()), 1, &size));
    EXPECT_EQ(single.size(), size);

    std::string notDxt = MakeDds(64, 64, 7, false);
    memcpy(&notDxt[84], "ATI2", 4);
    EXPECT_EQ(notDxt.data(), SkipDdsMipLevels(notDxt.data(), uint32_t(notDxt.size()), 1, &size));

    const std::string shortFile = "DDS ";
    EXPECT_EQ(shortFile.data(), SkipDdsMipLevels(shortFile.data(), uint32_t(shortFile.size()), 1, &size));
    EXPECT_EQ(4u, size);

    // A header that promises more than the file holds: never skip past the data.
    std::string truncated = MakeDds(1024, 1024, 11, false).substr(0, 128 + 4096);
    EXPECT_EQ(truncated.data(), SkipDdsMipLevels(truncated.data(), uint32_t(truncated.size()), 1, &size));
    EXPECT_EQ(truncated.size(), size);
}

// Levels below 4 x 4 still take whole DXT blocks, edges never reach 0, only DXT1 to DXT5 are
// cut, and every face of a cube loses the same levels.
TEST(SkipDdsMipLevels, SmallLevelsOddCodesAndCubes)
{
    struct Case
    {
        const char* name;
        uint32_t width, height, levels;
        bool dxt1;
        int skip;
        uint32_t skipped, newWidth, newHeight, newLevels;
    } cases[] = {
        {"8 x 8 DXT1 to 1 x 1", 8, 8, 4, true, 3, 32 + 8 + 8, 1, 1, 1},
        {"8 x 1 DXT5 to 1 x 1", 8, 1, 4, false, 3, 32 + 16 + 16, 1, 1, 1},
        {"4 x 16 DXT5 by two", 4, 16, 5, false, 2, 64 + 32, 1, 4, 3},
    };
    for (const Case& c : cases)
    {
        const std::string file = MakeDds(c.width, c.height, c.levels, c.dxt1);
        uint32_t size = 0;
        const uint8_t* copy = static_cast<const uint8_t*>(SkipDdsMipLevels(file.data(), uint32_t(file.size()), c.skip, &size));
        ASSERT_NE(static_cast<const void*>(file.data()), copy) << c.name;
        EXPECT_EQ(file.size() - c.skipped, size) << c.name;
        EXPECT_EQ(c.newHeight, *reinterpret_cast<const uint32_t*>(copy + 12)) << c.name;
        EXPECT_EQ(c.newWidth, *reinterpret_cast<const uint32_t*>(copy + 16)) << c.name;
        EXPECT_EQ(c.newLevels, *reinterpret_cast<const uint32_t*>(copy + 28)) << c.name;
        EXPECT_EQ(0, memcmp(copy + 128, file.data() + 128 + c.skipped, size - 128)) << c.name;
        std::string reason;
        EXPECT_TRUE(IsImageHeaderSane(copy, size, &reason)) << c.name << ": " << reason;
        delete[] copy;
    }

    uint32_t size = 0;
    for (const char* code : {"DXT0", "DXT6", "DXTZ", "DX10"})
    {
        std::string odd = MakeDds(64, 64, 7, false);
        memcpy(&odd[84], code, 4);
        EXPECT_EQ(odd.data(), SkipDdsMipLevels(odd.data(), uint32_t(odd.size()), 1, &size)) << code;
    }

    const std::string cube = MakeDds(16, 16, 5, false, true);
    const uint8_t* copy = static_cast<const uint8_t*>(SkipDdsMipLevels(cube.data(), uint32_t(cube.size()), 1, &size));
    ASSERT_NE(static_cast<const void*>(cube.data()), copy);
    const uint32_t facesBefore = uint32_t(cube.size() - 128) / 6;
    const uint32_t facesAfter = facesBefore - 256;
    EXPECT_EQ(128 + 6 * facesAfter, size);
    for (uint32_t face = 0; face < 6; ++face)
    {
        EXPECT_EQ(LevelByte(1, face), char(copy[128 + face * facesAfter])) << face;
        EXPECT_EQ(LevelByte(4, face), char(copy[128 + (face + 1) * facesAfter - 1])) << face;
    }
    delete[] copy;
}

// DDS and BMP headers are checked before the bytes reach D3DX.
TEST(ImageHeaderCheck, RefusesDeclaredSizesTheDataCannotHold)
{
    auto dds = [](uint32_t offset, uint32_t value) {
        std::string file = MakeDds(64, 64, 7, false);
        Put32(file, offset, value);
        return file;
    };
    const std::string goodBmp(reinterpret_cast<const char*>(FontFiles::WhiteBmp(5, 3).data()),
        FontFiles::WhiteBmp(5, 3).size());
    auto bmp = [&goodBmp](uint32_t offset, uint32_t value) {
        std::string file = goodBmp;
        Put32(file, offset, value);
        return file;
    };
    std::string oddBits = goodBmp;
    oddBits[28] = 7;
    const std::string cube = MakeDds(16, 16, 5, false, true);
    const struct
    {
        const char* name;
        std::string bytes;
        const char* reason; // null: accepted
    } cases[] = {
        {"DDS", MakeDds(64, 64, 7, false), nullptr},
        {"DDS DXT1 of 1 x 1", MakeDds(1, 1, 1, true), nullptr},
        {"DDS cube", cube, nullptr},
        {"DDS mip count 0x7FFFFFFF", dds(28, 0x7FFFFFFF), "DDS declares 2147483647 mip levels"},
        {"DDS eight levels of 64", dds(28, 8), "DDS declares 8 mip levels, a 64 x 64 image has at most 7"},
        {"DDS width 0", dds(16, 0), "DDS size 0 x 64 x 1 out of range"},
        {"DDS height 0x7FFFFFFF", dds(12, 0x7FFFFFFF), "out of range"},
        {"DDS header size", dds(4, 0), "DDS header cut short or of a wrong size"},
        {"DDS cut", MakeDds(64, 64, 7, false).substr(0, 1000), "is shorter than the"},
        {"DDS cube of one face", cube.substr(0, 128 + (cube.size() - 128) / 6), "is shorter than the"},
        {"DDS header only", std::string("DDS ", 4), "DDS header cut short"},
        {"DDS unknown code", dds(84, 0x5A5A5A5A), "DDS pixel format not supported"},
        {"BMP", goodBmp, nullptr},
        {"BMP width 0x7FFFFFFF", bmp(18, 0x7FFFFFFF), "BMP size 2147483647 x 3 out of range"},
        {"BMP width -5", bmp(18, uint32_t(-5)), "out of range"},
        {"BMP height -2^31", bmp(22, 0x80000000u), "out of range"},
        {"BMP height -3", bmp(22, uint32_t(-3)), nullptr},
        {"BMP 7 bits", oddBits, "BMP with 7 bits per pixel"},
        {"BMP data offset", bmp(10, 0x7FFFFFFF), "BMP pixel data outside the file"},
        {"BMP info size", bmp(14, 13), "BMP header cut short or of a wrong size"},
        {"BMP cut", goodBmp.substr(0, goodBmp.size() - 1), "BMP pixel data of 47 bytes is shorter than the 48"},
        {"BMP header only", std::string("BM"), "BMP header cut short"},
        {"other bytes", std::string("\x89PNG\r\n"), nullptr},
    };
    for (const auto& c : cases)
    {
        std::string reason;
        EXPECT_EQ(c.reason == nullptr, IsImageHeaderSane(c.bytes.data(), uint32_t(c.bytes.size()), &reason)) << c.name;
        if (c.reason)
        {
            EXPECT_NE(std::string::npos, reason.find(c.reason)) << c.name << ": " << reason;
        }
    }
}

// Hostile files end with the texture's log line, fast; the map simply holds fewer textures.
TEST_F(CTextureLoadTest, HostileImagesAreRefusedWithTheTexturesLogLine)
{
    std::string manyLevels = MakeDds(64, 64, 7, false);
    Put32(manyLevels, 28, 0x7FFFFFFF);
    std::vector<unsigned char> bmp = FontFiles::WhiteBmp(4, 4);
    FontFiles::SetInt(bmp, 18, 0x7FFFFFFF);
    AddImage("levels.dds", manyLevels);
    AddImage("wide.bmp", std::string(bmp.begin(), bmp.end()));
    AddImage("good.dds", MakeDds(64, 64, 7, false));

    const ULONGLONG start = GetTickCount64();
    DiffuseMap map;
    map.LoadTextures(Record(64, 64, {"levels.dds", "wide.bmp", "good.dds"}), m_Images, m_pScene.get(), "");
    EXPECT_EQ(1u, map.GetTextureCount());
    EXPECT_TRUE(Contains(Log(), "Error loading texture levels.dds: DDS declares 2147483647 mip levels")) << Log();
    EXPECT_TRUE(Contains(Log(), "Error loading texture wide.bmp: BMP size 2147483647 x 4 out of range")) << Log();

    EnvironmentMap cube;
    cube.LoadTextures(Record(64, 64, {"levels.dds"}), m_Images, m_pScene.get(), "env");
    EXPECT_EQ(nullptr, cube.GetCubeTexture());
    EXPECT_TRUE(Contains(Log(), "Error creating EnvironmentMap levels.dds: DDS declares")) << Log();
    EnvironmentMap faces;
    faces.LoadTextures(Record(64, 64, {"wide.bmp", "good.dds"}), m_Images, m_pScene.get(), "faces");
    EXPECT_TRUE(Contains(Log(), "Error creating EnvironmentMap wide.bmp: BMP size")) << Log();
    EXPECT_LT(GetTickCount64() - start, 10000u);
}

TEST_F(CTextureLoadTest, HalvedSizeDropsTheFirstLevelOfDxtFiles)
{
    HalvingHook hook;
    Map::SetTextureSizeModifier(&hook);
    DiffuseMipLevels = 0; // every level of the file
    for (bool dxt1 : {false, true})
    {
        const char* name = dxt1 ? "big1.dds" : "big5.dds";
        AddImage(name, MakeDds(1024, 1024, 11, dxt1));
        DiffuseMap map;
        map.LoadTextures(Record(1024, 1024, {name}), m_Images, m_pScene.get(), "");
        ASSERT_EQ(1u, map.GetTextureCount()) << Log();
        IDirect3DTexture9* texture = Texture(map);
        D3DSURFACE_DESC desc;
        texture->GetLevelDesc(0, &desc);
        EXPECT_EQ(512u, desc.Width);
        EXPECT_EQ(512u, desc.Height);
        EXPECT_EQ(dxt1 ? D3DFMT_DXT1 : D3DFMT_DXT5, desc.Format);
        EXPECT_EQ(10u, texture->GetLevelCount());

        // Level 0 holds what was level 1 of the file.
        D3DLOCKED_RECT locked;
        ASSERT_EQ(D3D_OK, texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY));
        EXPECT_EQ(LevelByte(1), static_cast<const char*>(locked.pBits)[0]);
        texture->UnlockRect(0);
    }
    EXPECT_FALSE(Contains(Log(), "Error"));
}

TEST_F(CTextureLoadTest, JpegAtHalfSizeIsScaled)
{
    HalvingHook hook;
    Map::SetTextureSizeModifier(&hook);
    AddImage("wall.jpg", SolidJpeg(64, 0x808080));
    DiffuseMap map;
    map.LoadTextures(Record(64, 64, {"wall.jpg"}), m_Images, m_pScene.get(), "");
    ASSERT_EQ(1u, map.GetTextureCount());
    D3DSURFACE_DESC desc;
    Texture(map)->GetLevelDesc(0, &desc);
    EXPECT_EQ(32u, desc.Width);
    EXPECT_EQ(D3DFMT_X8R8G8B8, desc.Format);
}

// A JPEG or PNG at its own size is decoded once by the loader itself: every level holds what D3DX
// makes of the file; any other image or request is left to D3DX.
TEST_F(CTextureLoadTest, ImageAtItsOwnSizeMatchesWhatD3DXLoads)
{
    IDirect3DDevice9* real = m_pTestDevice->GetRealDevice();
    const auto pattern = [](uint32_t x, uint32_t y) {
        return DWORD((x * 37 + y * 11) & 0xFF) << 16 | DWORD((x * y * 5) & 0xFF) << 8 | DWORD((x ^ y) * 9 & 0xFF);
    };
    const std::string jpeg = TextureFiles::MakeJpeg(real, 64, 32, pattern);
    const std::string png = TextureFiles::MakeImage(
        real, 32, 32, [&](uint32_t x, uint32_t y) { return DWORD(x * 8 + y) << 24 | pattern(x, y); }, D3DXIFF_PNG,
        D3DFMT_A8R8G8B8);
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(png.empty());
    const auto levels = [](IDirect3DTexture9* texture) {
        std::vector<std::string> bytes;
        for (DWORD level = 0; level < texture->GetLevelCount(); ++level)
        {
            D3DSURFACE_DESC desc;
            D3DLOCKED_RECT locked;
            texture->GetLevelDesc(level, &desc);
            texture->LockRect(level, &locked, nullptr, D3DLOCK_READONLY);
            std::string rows;
            for (UINT y = 0; y < desc.Height; ++y)
                rows.append(static_cast<const char*>(locked.pBits) + y * locked.Pitch, desc.Width * 4);
            texture->UnlockRect(level);
            bytes.push_back(rows);
        }
        return bytes;
    };
    struct TCase
    {
        const std::string* file;
        UINT width, height, mipLevels;
        DWORD filter, mipFilter;
        D3DFORMAT format;
    };
    const TCase cases[] = {
        {&jpeg, 0, 0, 1, D3DX_FILTER_TRIANGLE, D3DX_DEFAULT, D3DFMT_X8R8G8B8},
        {&jpeg, D3DX_DEFAULT, D3DX_DEFAULT, D3DX_DEFAULT, D3DX_DEFAULT, D3DX_DEFAULT, D3DFMT_X8R8G8B8},
        {&jpeg, 64, 32, 4, D3DX_FILTER_NONE, D3DX_FILTER_POINT, D3DFMT_X8R8G8B8},
        {&jpeg, D3DX_DEFAULT_NONPOW2, 32, 0, D3DX_FILTER_BOX | D3DX_FILTER_DITHER, D3DX_FILTER_BOX, D3DFMT_A8R8G8B8},
        {&png, 0, 0, 0, D3DX_DEFAULT, D3DX_DEFAULT, D3DFMT_A8R8G8B8},
        {&png, 32, 32, 1, D3DX_FILTER_TRIANGLE, D3DX_DEFAULT, D3DFMT_A8R8G8B8},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.file == &png ? "PNG " : "JPEG ") << c.width << " x " << c.height
                                        << ", " << c.mipLevels << " levels");
        IDirect3DTexture9* ours = nullptr;
        IDirect3DTexture9* theirs = nullptr;
        D3DXIMAGE_INFO ourInfo, theirInfo;
        const std::string& file = *c.file;
        ASSERT_EQ(S_OK, CreateImageTextureInMemory(real, file.data(), uint32_t(file.size()), c.width, c.height,
                                                   c.mipLevels, c.format, c.filter, c.mipFilter, &ourInfo, &ours));
        ASSERT_EQ(D3D_OK, D3DXCreateTextureFromFileInMemoryEx(real, file.data(), UINT(file.size()), c.width, c.height,
                                                              c.mipLevels, 0, c.format, D3DPOOL_MANAGED,
                                                              c.filter, c.mipFilter, 0, &theirInfo, nullptr, &theirs));
        EXPECT_EQ(theirs->GetLevelCount(), ours->GetLevelCount());
        EXPECT_TRUE(levels(theirs) == levels(ours));
        EXPECT_EQ(0, memcmp(&theirInfo, &ourInfo, sizeof(ourInfo)));
        ours->Release();
        theirs->Release();
    }

    // Left to D3DX: another format, size or filter, edges that are not powers of two, other images.
    const std::string wide = TextureFiles::MakeJpeg(real, 48, 32, pattern);
    const std::string dds = MakeDds(16, 16, 1, true);
    struct TRefusal
    {
        const std::string* data;
        UINT width;
        D3DFORMAT format;
        DWORD filter;
    };
    const TRefusal refusals[] = {
        {&jpeg, 0, D3DFMT_R5G6B5, D3DX_FILTER_TRIANGLE}, {&jpeg, 32, D3DFMT_X8R8G8B8, D3DX_FILTER_TRIANGLE},
        {&jpeg, 0, D3DFMT_X8R8G8B8, D3DX_FILTER_TRIANGLE | D3DX_FILTER_MIRROR_U},
        {&wide, 0, D3DFMT_X8R8G8B8, D3DX_FILTER_TRIANGLE}, {&dds, 0, D3DFMT_X8R8G8B8, D3DX_FILTER_TRIANGLE},
        {&png, 0, D3DFMT_X8R8G8B8, D3DX_FILTER_TRIANGLE},
    };
    for (const TRefusal& r : refusals)
    {
        IDirect3DTexture9* texture = nullptr;
        EXPECT_EQ(S_FALSE, CreateImageTextureInMemory(real, r.data->data(), uint32_t(r.data->size()), r.width, 0, 1,
                                                      r.format, r.filter, D3DX_DEFAULT, nullptr, &texture));
        EXPECT_EQ(nullptr, texture);
    }
    // A file cut short fails the decode and is left to D3DX too.
    IDirect3DTexture9* texture = nullptr;
    EXPECT_EQ(S_FALSE, CreateImageTextureInMemory(real, jpeg.data(), uint32_t(jpeg.size() / 3), 0, 0, 1,
                                                  D3DFMT_X8R8G8B8, D3DX_FILTER_TRIANGLE, D3DX_DEFAULT, nullptr,
                                                  &texture));
    EXPECT_EQ(nullptr, texture);
    // A texture the device refuses is the device's error, not left to D3DX.
    m_pDevice->FailCall(Dev::Call_CreateTexture, D3DERR_OUTOFVIDEOMEMORY, 1);
    EXPECT_EQ(D3DERR_OUTOFVIDEOMEMORY,
              CreateImageTextureInMemory(m_pDevice, jpeg.data(), uint32_t(jpeg.size()), 0, 0, 1, D3DFMT_X8R8G8B8,
                                         D3DX_FILTER_TRIANGLE, D3DX_DEFAULT, nullptr, &texture));
    EXPECT_EQ(nullptr, texture);

    // Decoded ahead on other threads: the same texture; each image's rows are taken once, and only
    // while the prefetch lives.
    const std::string other = TextureFiles::MakeJpeg(real, 32, 32, pattern);
    std::vector<std::pair<const void*, uint32_t>> images;
    for (const std::string* image : {&jpeg, &wide, &dds, &other, &png})
        images.emplace_back(image->data(), uint32_t(image->size()));
    {
        CImagePrefetch prefetch(images);
        IDirect3DTexture9* ours = nullptr;
        IDirect3DTexture9* theirs = nullptr;
        ASSERT_EQ(S_OK, CreateImageTextureInMemory(real, jpeg.data(), uint32_t(jpeg.size()), 0, 0, 0, D3DFMT_X8R8G8B8,
                                                   D3DX_DEFAULT, D3DX_DEFAULT, nullptr, &ours));
        ASSERT_EQ(D3D_OK, D3DXCreateTextureFromFileInMemoryEx(real, jpeg.data(), UINT(jpeg.size()), 0, 0, 0, 0,
                                                              D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, D3DX_DEFAULT,
                                                              D3DX_DEFAULT, 0, nullptr, nullptr, &theirs));
        EXPECT_TRUE(levels(theirs) == levels(ours));
        ours->Release();
        theirs->Release();
        // The workers may not have reached an image yet (the asker then decodes it itself): wait for them.
        prefetch.WaitForWorkers();
        TDecodedImage image;
        EXPECT_FALSE(CImagePrefetch::Take(jpeg.data(), &image));
        EXPECT_FALSE(CImagePrefetch::Take(dds.data(), &image));
        ASSERT_TRUE(CImagePrefetch::Take(wide.data(), &image));
        EXPECT_EQ(48u, image.m_nWidth);
        EXPECT_EQ(32u, image.m_nHeight);
        EXPECT_EQ(48u * 32u * 3u, image.m_Rows.size());
        ASSERT_TRUE(CImagePrefetch::Take(png.data(), &image));
        EXPECT_EQ(32u * 32u * 4u, image.m_Rows.size());
        EXPECT_EQ(D3DXIFF_PNG, image.m_Kind);
        // A second prefetch while one lives does nothing.
        CImagePrefetch second(images);
        EXPECT_FALSE(CImagePrefetch::Take(wide.data(), &image));
    }
    TDecodedImage image;
    EXPECT_FALSE(CImagePrefetch::Take(other.data(), &image));
}

// ---- The cache, the record and the sources ----

TEST_F(CTextureLoadTest, RecordFieldsAndNames)
{
    DiffuseMap unnamed;
    unnamed.LoadTextures(Record(16, 16, {}, 40, 1), m_Images, m_pScene.get(), "");
    EXPECT_EQ("Unloaded", unnamed.GetName());
    EXPECT_EQ(0u, unnamed.GetTextureCount());
    EXPECT_EQ(D3DTADDRESS_CLAMP, unnamed.GetAddressU());
    EXPECT_EQ(D3DTADDRESS_CLAMP, unnamed.GetAddressV());
    EXPECT_EQ(1u, unnamed.GetTexCoordIndex());
    EXPECT_EQ(40u, unnamed.GetAddressFlags());

    AddImage("a.jpg", SolidJpeg(16, 0xFF0000));
    DiffuseMap named;
    named.LoadTextures(Record(16, 16, {"a.jpg"}, (2 << 2) | (1 << 4)), m_Images, m_pScene.get(), "pre");
    EXPECT_EQ("prea.jpg", named.GetName());
    EXPECT_EQ(D3DTADDRESS_CLAMP, named.GetAddressU());
    EXPECT_EQ(D3DTADDRESS_MIRROR, named.GetAddressV());
    EXPECT_TRUE(named.IsNewlyLoaded());
    EXPECT_NE(nullptr, m_pScene->FindTexture("prea.jpg", MapKind_Diffuse));
}

TEST_F(CTextureLoadTest, EachNameAndKindLoadsOnce)
{
    AddImage("shared.jpg", SolidJpeg(16, 0x00FF00));
    m_pDevice->ResetCounts();
    DiffuseMap first, second;
    AlphaMap alpha;
    first.LoadTextures(Record(16, 16, {"shared.jpg"}), m_Images, m_pScene.get(), "");
    second.LoadTextures(Record(16, 16, {"shared.jpg"}), m_Images, m_pScene.get(), "");
    alpha.LoadTextures(Record(16, 16, {"shared.jpg"}), m_Images, m_pScene.get(), "");
    EXPECT_EQ(first.GetTexture(), second.GetTexture());
    EXPECT_FALSE(second.IsNewlyLoaded());
    EXPECT_NE(first.GetTexture(), alpha.GetTexture());
    EXPECT_EQ(2u, m_pScene->GetTextures().size());
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_CreateTexture));
}

TEST_F(CTextureLoadTest, MissingNamesAreLoggedAndSkipped)
{
    AddImage("there.jpg", SolidJpeg(16, 0x0000FF));
    DiffuseMap map;
    map.LoadTextures(Record(16, 16, {"there.jpg", "nothere.jpg"}), m_Images, m_pScene.get(), "");
    EXPECT_EQ(1u, map.GetTextureCount());
    EXPECT_TRUE(map.IsNewlyLoaded());
    EXPECT_TRUE(Contains(Log(), "FAILED to find and load texture: nothere.jpg\n")) << Log();
}

TEST_F(CTextureLoadTest, NamesNotInThePackComeFromTheMainStorage)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::string root = std::string(folder) + "DovenmereTextureLoadTest";
    CreateDirectoryA(root.c_str(), nullptr);
    const std::string jpeg = SolidJpeg(16, 0xFFFFFF);
    FILE* file = fopen((root + "\\loose.jpg").c_str(), "wb");
    ASSERT_NE(nullptr, file);
    fwrite(jpeg.data(), 1, jpeg.size(), file);
    fclose(file);

    Storage::CDiskStorage disk;
    disk.SetRoot(root.c_str());
    GetMainStorage()->AddStorage(&disk, false);
    DiffuseMap map;
    map.LoadTextures(Record(16, 16, {"loose.jpg"}), m_Images, m_pScene.get(), "");
    EXPECT_EQ(0u, GetMainStorage()->GetOpenFileCount());
    GetMainStorage()->RemoveStorage(&disk);
    DeleteFileA((root + "\\loose.jpg").c_str());
    RemoveDirectoryA(root.c_str());

    ASSERT_EQ(1u, map.GetTextureCount());
    EXPECT_GE(Texel32(Texture(map), 8, 8) & 0xFF, 0xF0u);
}

// ---- Creation failures ----

TEST_F(CTextureLoadTest, RefusedLargeTextureIsRetriedAtHalfSize)
{
    AddImage("huge.jpg", SolidJpeg(16, 0x808080));
    m_pDevice->FailCall(Dev::Call_CreateTexture, D3DERR_OUTOFVIDEOMEMORY, 1);
    DiffuseMap map;
    map.LoadTextures(Record(4096, 4096, {"huge.jpg"}), m_Images, m_pScene.get(), "");
    ASSERT_EQ(1u, map.GetTextureCount());
    D3DSURFACE_DESC desc;
    Texture(map)->GetLevelDesc(0, &desc);
    EXPECT_EQ(2048u, desc.Width);
    EXPECT_TRUE(Contains(Log(), "Error loading texture huge.jpg: D3DERR_OUTOFVIDEOMEMORY\n")) << Log();
    EXPECT_TRUE(Contains(Log(), "Trying to load half sized texture: SUCCEEDED\n"));

    m_pDevice->FailCall(Dev::Call_CreateTexture, D3DERR_OUTOFVIDEOMEMORY, 2);
    DiffuseMap failing;
    failing.LoadTextures(Record(2048, 16, {"huge.jpg"}), m_Images, m_pScene.get(), "again");
    EXPECT_EQ(0u, failing.GetTextureCount());
    EXPECT_TRUE(Contains(Log(), "Trying to load half sized texture: FAILED\n"));
    EXPECT_TRUE(Contains(Log(), "Error: D3DERR_OUTOFVIDEOMEMORY\n"));
}

TEST_F(CTextureLoadTest, SmallTextureIsNotRetried)
{
    AddImage("small.jpg", SolidJpeg(16, 0x808080));
    m_pDevice->FailCall(Dev::Call_CreateTexture, D3DERR_OUTOFVIDEOMEMORY, 1);
    m_pDevice->ResetCounts();
    DiffuseMap map;
    map.LoadTextures(Record(1024, 1024, {"small.jpg"}), m_Images, m_pScene.get(), "");
    EXPECT_EQ(0u, map.GetTextureCount());
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_CreateTexture));
    EXPECT_FALSE(Contains(Log(), "Trying to load half sized texture"));
    EXPECT_EQ(nullptr, m_pScene->FindTexture("small.jpg", MapKind_Diffuse));
}

// ---- Alpha from luminance and combining ----

TEST_F(CTextureLoadTest, DiffuseAlphaJpegTakesAlphaFromLuminance)
{
    // Left half black, right half grey, in whole 8 x 8 blocks.
    AddImage("leaf.jpg", TextureFiles::MakeJpeg(m_pTestDevice->GetRealDevice(), 32, 32,
                                                [](uint32_t x, uint32_t) { return x < 16 ? 0x000000u : 0x606060u; }));
    DiffuseAlphaMap smooth, threshold;
    smooth.LoadTextures(Record(32, 32, {"leaf.jpg"}), m_Images, m_pScene.get(), "");
    threshold.LoadTextures(Record(32, 32, {"leaf.jpg"}, 1), m_Images, m_pScene.get(), "bit0");
    ASSERT_EQ(1u, smooth.GetTextureCount());
    ASSERT_EQ(1u, threshold.GetTextureCount());

    const DWORD dark = Texel32(Texture(smooth), 4, 4);
    const DWORD grey = Texel32(Texture(smooth), 28, 4);
    EXPECT_NEAR(0x60, int(grey >> 24), 3);
    EXPECT_EQ((grey >> 16) & 0xFF, grey >> 24); // the mean of equal channels
    EXPECT_LT(int(dark >> 24), 5);
    EXPECT_EQ(0x00u, Texel32(Texture(threshold), 4, 4) >> 24);
    EXPECT_EQ(0xFFu, Texel32(Texture(threshold), 28, 4) >> 24);
}

TEST_F(CTextureLoadTest, AlphaRecordCombinedWithTheDiffuseColour)
{
    AddImage("body.jpg", SolidJpeg(16, 0xFF0000));
    AddImage("mask.jpg", TextureFiles::MakeJpeg(m_pTestDevice->GetRealDevice(), 16, 16,
                                                [](uint32_t x, uint32_t) { return x < 8 ? 0x000000u : 0xFFFFFFu; }));
    DiffuseMap diffuse;
    diffuse.LoadTextures(Record(16, 16, {"body.jpg"}, 2), m_Images, m_pScene.get(), "");
    DiffuseAlphaMap combined;
    combined.LoadFromScene(Record(16, 16, {"mask.jpg"}), m_Images, m_pScene.get(), &diffuse);
    EXPECT_EQ("body.jpgmask.jpg", combined.GetName());
    ASSERT_EQ(1u, combined.GetTextureCount());
    const DWORD left = Texel32(Texture(combined), 2, 2);
    const DWORD right = Texel32(Texture(combined), 13, 2);
    EXPECT_NEAR(0xFF, int((right >> 16) & 0xFF), 8); // red from the diffuse image
    EXPECT_LT(int(right & 0xFF), 8);
    EXPECT_NEAR(0xFF, int(right >> 24), 8); // alpha from the mask
    EXPECT_LT(int(left >> 24), 8);
    EXPECT_NEAR(0xFF, int((left >> 16) & 0xFF), 8);
}

TEST_F(CTextureLoadTest, CombiningWithDxtIsLogged)
{
    AddImage("skin.dds", MakeDds(16, 16, 1, true));
    AddImage("skinmask.jpg", SolidJpeg(16, 0xFFFFFF));
    DiffuseMap diffuse;
    diffuse.LoadTextures(Record(16, 16, {"skin.dds"}), m_Images, m_pScene.get(), "");
    DiffuseAlphaMap combined;
    combined.LoadFromScene(Record(16, 16, {"skinmask.jpg"}), m_Images, m_pScene.get(), &diffuse);
    const std::string log = Log();
    const size_t dxt = log.find("FAILED to read info from DXT texture!\n");
    ASSERT_NE(std::string::npos, dxt) << log;
    EXPECT_NE(std::string::npos, log.find("Can't combine two textures: 'skin.ddsskinmask.jpg' and 'skin.dds'. ", dxt));

    // Already in the cache: nothing is combined again.
    const size_t before = g_Log.GetText().size();
    DiffuseAlphaMap again;
    again.LoadFromScene(Record(16, 16, {"skinmask.jpg"}), m_Images, m_pScene.get(), &diffuse);
    EXPECT_EQ(combined.GetTexture(), again.GetTexture());
    EXPECT_FALSE(Contains(g_Log.GetText().substr(before), "Can't combine"));
}

// ---- Environment maps ----

TEST_F(CTextureLoadTest, EnvironmentFromDdsCube)
{
    AddImage("sky.dds", MakeDds(16, 16, 1, true, true));
    EnvironmentMap map;
    map.LoadTextures(Record(16, 16, {"sky.dds", "unused.jpg"}), m_Images, m_pScene.get(), "");
    ASSERT_NE(nullptr, map.GetCubeTexture()) << Log();
    EXPECT_TRUE(map.IsCubeComplete());
    EXPECT_EQ(map.GetCubeTexture(), GetCubeTexture("sky.dds"));
    EXPECT_EQ(0u, map.GetTextureCount());
    EXPECT_EQ(static_cast<IDirect3DBaseTexture9*>(map.GetCubeTexture()), map.GetTexture());
    EXPECT_EQ(DWORD(D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR), map.GetTexCoordIndex());
    EXPECT_EQ(DWORD(D3DTTFF_COUNT3), map.GetTextureTransformFlags());
    EXPECT_FALSE(Contains(Log(), "unused.jpg"));

    // With the environment camera: inverse view without translation, then -pi/2 about X and a z flip.
    class Camera : public IViewCamera
    {
    public:
        const D3DXMATRIX& GetViewMatrix() const override { return m_View; }
        void UpdateView() override {}
        D3DXMATRIX m_View;
    } camera;
    D3DXMATRIX rotation, translation;
    D3DXMatrixRotationZ(&rotation, 0.3f);
    D3DXMatrixTranslation(&translation, 5.0f, 6.0f, 7.0f);
    D3DXMatrixMultiply(&camera.m_View, &rotation, &translation);
    g_pEnvironmentMapCamera = &camera;
    map.Apply();
    g_pEnvironmentMapCamera = nullptr;
    D3DXMATRIX expected, inverse, r, s;
    D3DXMatrixInverse(&inverse, nullptr, &camera.m_View);
    inverse._41 = inverse._42 = inverse._43 = 0.0f;
    D3DXMatrixRotationX(&r, -1.5707964f);
    D3DXMatrixScaling(&s, 1.0f, 1.0f, -1.0f);
    expected = inverse * r * s;
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(expected[i], map.GetTextureMatrix()[i], 1e-5f) << i;

    // Copies share the cube; a copy starts incomplete.
    EnvironmentMap copy(map);
    EXPECT_EQ(map.GetCubeTexture(), copy.GetCubeTexture());
    EXPECT_FALSE(copy.IsCubeComplete());
}

TEST_F(CTextureLoadTest, EnvironmentFromSixFaces)
{
    const DWORD colours[7] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xFFFFFF};
    const char* names[7] = {"f0.jpg", "f1.jpg", "f2.jpg", "f3.jpg", "f4.jpg", "f5.jpg", "f6.jpg"};
    for (int i = 0; i < 7; ++i)
        AddImage(names[i], SolidJpeg(16, colours[i]));

    auto faceColour = [](IDirect3DCubeTexture9* cube, int face) {
        D3DLOCKED_RECT locked;
        cube->LockRect(D3DCUBEMAP_FACES(face), 0, &locked, nullptr, D3DLOCK_READONLY);
        const DWORD value = static_cast<const DWORD*>(locked.pBits)[0] & 0xFFFFFF;
        cube->UnlockRect(D3DCUBEMAP_FACES(face), 0);
        return value;
    };
    auto similar = [](DWORD a, DWORD b) {
        for (int shift = 0; shift < 24; shift += 8)
            if (abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 8)
                return false;
        return true;
    };

    EnvironmentMap six;
    six.LoadTextures(Record(32, 32, {names[0], names[1], names[2], names[3], names[4], names[5]}), m_Images,
                     m_pScene.get(), "");
    IDirect3DCubeTexture9* cube = six.GetCubeTexture();
    ASSERT_NE(nullptr, cube) << Log();
    EXPECT_TRUE(six.IsCubeComplete());
    D3DSURFACE_DESC desc;
    cube->GetLevelDesc(0, &desc);
    EXPECT_EQ(32u, desc.Width);
    ASSERT_EQ(1u, six.GetTextureCount()); // the first face is also the list's texture
    for (int face = 0; face < 6; ++face)
        EXPECT_TRUE(similar(colours[face], faceColour(cube, face))) << face << " " << std::hex << faceColour(cube, face);
    EXPECT_EQ(cube, GetCubeTexture("f0.jpg"));

    EnvironmentMap seven;
    seven.LoadTextures(Record(32, 32, {names[6], names[0], names[1], names[2], names[3], names[4], names[5]}),
                       m_Images, m_pScene.get(), "seven");
    ASSERT_NE(nullptr, seven.GetCubeTexture());
    ASSERT_EQ(1u, seven.GetTextureCount());
    EXPECT_TRUE(similar(colours[6], Texel32(Texture(seven), 4, 4) & 0xFFFFFF));
    for (int face = 0; face < 6; ++face)
        EXPECT_TRUE(similar(colours[face], faceColour(seven.GetCubeTexture(), face))) << face;

    // A second map of the same name takes the finished cube from the table.
    EnvironmentMap again;
    again.LoadTextures(Record(32, 32, {names[0], names[1], names[2], names[3], names[4], names[5]}), m_Images,
                       m_pScene.get(), "");
    EXPECT_EQ(cube, again.GetCubeTexture());
    EXPECT_EQ(1u, again.GetTextureCount());
}

TEST_F(CTextureLoadTest, EnvironmentCreationFailures)
{
    AddImage("bad0.jpg", SolidJpeg(16, 0x808080));
    AddImage("bad1.jpg", SolidJpeg(16, 0x808080));
    m_pDevice->FailCall(Dev::Call_CreateTexture, D3DERR_OUTOFVIDEOMEMORY, 1);
    m_pDevice->FailCall(Dev::Call_CreateCubeTexture, D3DERR_OUTOFVIDEOMEMORY, 1);
    EnvironmentMap map;
    map.LoadTextures(Record(16, 16, {"bad0.jpg", "bad1.jpg", "bad1.jpg", "bad1.jpg", "bad1.jpg", "bad1.jpg"}), m_Images,
                     m_pScene.get(), "");
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("Error creating EnvironmentMap bad0.jpg: D3DERR_OUTOFVIDEOMEMORY\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Warning: Can't create cube environment map!\n"));
    // The cube counts as complete: the other faces make no further attempt.
    EXPECT_TRUE(map.IsCubeComplete());
    EXPECT_EQ(nullptr, map.GetCubeTexture());
    EXPECT_EQ(0u, map.GetTextureCount());
}

// The hook may ask for no size or for more than the file has: nothing is skipped.
TEST_F(CTextureLoadTest, UnusualRequestedSizesSkipNothing)
{
    class Hook : public Map::CTextureSizeModifier
    {
    public:
        void ModifySize(const std::string&, uint32_t* width, uint32_t* height) override
        {
            *width = m_nWidth;
            *height = m_nWidth;
        }
        uint32_t m_nWidth = 0;
    } hook;
    Map::SetTextureSizeModifier(&hook);
    AddImage("odd.dds", MakeDds(256, 256, 9, false));
    const uint32_t cases[][3] = {
        // record width, requested width, expected width
        {256, 0, 256},
        {0, 0, 256},
        {128, 256, 256},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        hook.m_nWidth = c[1];
        DiffuseMap map;
        map.LoadTextures(Record(c[0], c[0], {"odd.dds"}), m_Images, m_pScene.get(), std::to_string(n++));
        ASSERT_EQ(1u, map.GetTextureCount()) << Log();
        D3DSURFACE_DESC desc;
        Texture(map)->GetLevelDesc(0, &desc);
        EXPECT_EQ(c[2], desc.Width) << c[0] << " " << c[1];
        D3DLOCKED_RECT locked;
        ASSERT_EQ(D3D_OK, Texture(map)->LockRect(0, &locked, nullptr, D3DLOCK_READONLY));
        EXPECT_EQ(LevelByte(0), static_cast<const char*>(locked.pBits)[0]);
        Texture(map)->UnlockRect(0);
    }
}

// ---- Accounting ----

TEST_F(CTextureLoadTest, LoadedBytesAreCounted)
{
    CDeviceManager* manager = CDeviceManager::GetInstance();
    const DWORD loaded = manager->GetLoadedTextureBytes();
    const uint32_t registered = CResourceManager::GetInstance()->GetTotalBytes();
    AddImage("count.dds", MakeDds(64, 64, 1, false));
    DiffuseMap map;
    map.LoadTextures(Record(64, 64, {"count.dds"}), m_Images, m_pScene.get(), "");
    ASSERT_EQ(1u, map.GetTextureCount());
    EXPECT_EQ(4096u, manager->GetLoadedTextureBytes() - loaded);
    EXPECT_EQ(4096u, CResourceManager::GetInstance()->GetTotalBytes() - registered);

    IDirect3DVolumeTexture9* volume = nullptr;
    ASSERT_EQ(D3D_OK, m_pDevice->CreateVolumeTexture(4, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &volume, nullptr));
    CResourceManager::GetInstance()->AddTexture("volume", volume);
    volume->Release();
    EXPECT_TRUE(Contains(Log(), "CResourceManager: unknown texture type: 4\n"));
    EXPECT_EQ(4096u, CResourceManager::GetInstance()->GetTotalBytes() - registered);
}

TEST_F(CTextureLoadTest, FormatChoicesOnThisDisplay)
{
    // A 32-bit display: the first candidates of each list.
    EXPECT_EQ(D3DFMT_A8R8G8B8, ChooseAlphaTextureFormat(m_pDevice));
    EXPECT_EQ(D3DFMT_A8R8G8B8, ChooseDiffuseAlphaTextureFormat(m_pDevice));
    EXPECT_EQ(D3DFMT_X8R8G8B8, ChooseOpaqueTextureFormat(m_pDevice));
    EXPECT_EQ(D3DFMT_A8R8G8B8, ChooseLightTextureFormat(m_pDevice));
    EXPECT_FALSE(IsTextureFormatSupported(m_pDevice, D3DFORMAT(MAKEFOURCC('N', 'O', 'P', 'E')), false));
}
} // namespace
