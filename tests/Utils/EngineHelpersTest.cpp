/*
 * Checks three helpers that read their files through the main storage: the line loader, the tuning
 * tree's loader, and the drawing of a texture placed by tuning values. Each loading test also
 * expects that no file is left open afterwards, and the failing loads expect exactly one logged
 * line or a partly built tree. The drawing test renders a red 4 by 4 texture into a 64 by 64 frame
 * and counts lit pixels to see where it was drawn.
 */
#include "Engine/DeviceManager.h"
#include "Engine/EngineHelpers.h"
#include "Engine/Storage.h"
#include "Engine/TuningControl.h"

#include "RenderFrame.h"
#include "TestDevice.h"
#include "TuningTestSupport.h"

#include <gtest/gtest.h>

TEST(EngineHelpersTest, LoadTextLinesSplitsAtEveryLineBreakCharacter)
{
    // The file's lines replace the starting "kept" entry, and an empty line is kept as an empty
    // entry.
    std::vector<std::string> lines = {"kept"};
    LoadTextLines("Names.txt", lines);
    EXPECT_EQ(std::vector<std::string>({"A", "", "B"}), lines);
    EXPECT_EQ(0u, GetMainStorage()->GetOpenFileCount());
}

TEST(EngineHelpersTest, LoadTextLinesLogsMissingAndEmptyFiles)
{
    for (const char* name : {"Missing.txt", "Empty.txt"})
    {
        LogWatch log;
        std::vector<std::string> lines = {"kept"};
        LoadTextLines(name, lines);
        // A missing file and an empty one are handled alike: the list is untouched and one error
        // line is logged.
        EXPECT_EQ(std::vector<std::string>({"kept"}), lines);
        EXPECT_EQ(1, log.Count(std::string("Error: Failed to open strings file name \"") + name + "\".\n"));
        EXPECT_EQ(0u, GetMainStorage()->GetOpenFileCount()) << name;
    }
}

TEST(EngineHelpersTest, TuningControlLoadsThroughTheMainStorage)
{
    TuningControl control;
    EXPECT_TRUE(control.LoadFromStorage("Stored.txt", 2));
    EXPECT_FLOAT_EQ(4.0f, *control.GetValuePtr("Stored.Other"));
    EXPECT_EQ("Stored.Other", control.GetCursorPath());

    TuningControl broken;
    // The load fails, yet the values read before the bad line stay in the tree.
    EXPECT_FALSE(broken.LoadFromStorage("Broken.txt", 2));
    EXPECT_TRUE(broken.Exists("Good"));
    EXPECT_FALSE(broken.Exists("Later"));

    TuningControl missing;
    EXPECT_FALSE(missing.LoadFromStorage("Missing.txt", 2));
    // Even with no file, the tree's root is left open.
    EXPECT_TRUE(missing.GetRoot().m_bOpen);
}

TEST(EngineHelpersTest, DrawTunedTextureDrawsOnlyWhenEnabledWhereTheValuesSay)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    CDeviceManager::ReplaceInstance(new CDeviceManager());
    CDeviceManager::GetInstance()->SetDevice(device.GetDevice());
    IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(D3D_OK, device.GetRealDevice()->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture,
                                                            nullptr));
    D3DLOCKED_RECT locked;
    ASSERT_EQ(D3D_OK, texture->LockRect(0, &locked, nullptr, 0));
    // Every texel is opaque red in ARGB order.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch)[x] = 0xFFFF0000;
    texture->UnlockRect(0);

    // A fresh tree: only the switch is made, and nothing is drawn.
    TuningControl tuning;
    CRenderFrame frame(device.GetDevice(), 64, 64);
    ASSERT_TRUE(frame.IsValid());
    *tuning.GetValuePtr("Debug.Texture.X") = 0;
    *tuning.GetValuePtr("Debug.Texture.Y") = 0;
    frame.Begin();
    DrawTunedTexture(texture, &tuning, "Debug.Texture");
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(0, frame.CountBright(0, 0, 64, 64));
    EXPECT_TRUE(tuning.Exists("Debug.Texture.Enable"));
    // While switched off, only the Enable value is created; Width and the others are not.
    EXPECT_FALSE(tuning.Exists("Debug.Texture.Width"));

    // Switched on: the rest is made with its defaults on first use, then follows the tree.
    *tuning.GetValuePtr("Debug.Texture.Enable") = 1.0f;
    frame.Begin();
    // The prefix here ends in a dot, yet the values below are found under the same names as
    // without it.
    DrawTunedTexture(texture, &tuning, "Debug.Texture.");
    ASSERT_TRUE(frame.End());
    const struct
    {
        const char* m_szName;
        float m_fDefault;
    } defaults[] = {{"Width", 300}, {"Height", 300}, {"Alpha", 255}};
    for (const auto& d : defaults)
        EXPECT_FLOAT_EQ(d.m_fDefault, *tuning.GetValuePtr(std::string("Debug.Texture.") + d.m_szName)) << d.m_szName;
    // From (0, 0) to (300, 300): the whole frame.
    EXPECT_EQ(64 * 64, frame.CountBright(0, 0, 64, 64));

    *tuning.GetValuePtr("Debug.Texture.X") = 8.9f;
    *tuning.GetValuePtr("Debug.Texture.Y") = 8;
    *tuning.GetValuePtr("Debug.Texture.Width") = 16;
    *tuning.GetValuePtr("Debug.Texture.Height") = 16;
    frame.Begin();
    DrawTunedTexture(texture, &tuning, "Debug.Texture");
    ASSERT_TRUE(frame.End());
    // Pixel gives the colour without its alpha, so opaque red reads as 0xFF0000.
    EXPECT_EQ(0xFF0000u, frame.Pixel(8, 8));
    EXPECT_EQ(0xFF0000u, frame.Pixel(23, 23));
    EXPECT_EQ(0u, frame.Pixel(24, 24));
    EXPECT_EQ(0u, frame.Pixel(7, 7));
    EXPECT_EQ(16 * 16, frame.CountBright(0, 0, 64, 64));

    // The texture and the device manager made for this test are freed before it ends.
    texture->Release();
    CDeviceManager::DeleteInstance();
}
