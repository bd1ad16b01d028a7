/*
 * Checks ChooseAdapterQualityDefaults against a table of adapter id, shader version and memory
 * size, then checks that WriteAdapterQualityDefaults puts the same choice into a SettingsNode. The
 * rows sit on boundaries: 256 against 257 megabytes, 64 against 65, shader 13 against 14, and 15
 * against 16 megabytes for the mode format. An all-zero adapter must fall to quality 0 at 800 by
 * 600.
 */
#include "Engine/QualityDefaults.h"
#include "Engine/Settings.h"

#include <gtest/gtest.h>

TEST(QualityDefaults, AdapterTable)
{
    const struct
    {
        DWORD vendor, shader, megabytes;
        // Expected outputs: quality 0 rows get 800 by 600 and the others 1024 by 768; format is 23
        // at 15 megabytes or less and 22 from 16 up.
        int quality, desktop, width, height, format;
    } cases[] = {
        {0x10DE, 30, 512, 4, 1, 1024, 768, 22},
        {0x1002, 20, 256, 3, 1, 1024, 768, 22}, // 256 is not above 256
        {0x1002, 20, 129, 3, 1, 1024, 768, 22},
        {0x10DE, 20, 128, 2, 0, 1024, 768, 22},
        {0x10DE, 20, 65, 2, 0, 1024, 768, 22},
        {0x10DE, 14, 64, 1, 0, 1024, 768, 22},
        {0x10DE, 13, 512, 0, 0, 800, 600, 22},
        {0x8086, 20, 64, 0, 0, 800, 600, 22},
        {0x8086, 20, 65, 1, 0, 800, 600, 22},
        {0x8086, 13, 512, 0, 0, 800, 600, 22},
        {0x10DE, 14, 8, 1, 0, 1024, 768, 23},
        {0x8086, 30, 15, 0, 0, 800, 600, 23},
        {0x8086, 30, 16, 0, 0, 800, 600, 22},
        {0, 0, 0, 0, 0, 800, 600, 23},
    };
    for (const auto& c : cases)
    {
        // The adapter id is printed in hex so a failing row can be found in the table.
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << std::dec << " v" << c.shader << " " << c.megabytes
                                        << " MB");
        const AdapterQualityDefaults d = ChooseAdapterQualityDefaults(c.vendor, c.shader, c.megabytes);
        EXPECT_EQ(c.quality, d.m_nGraphicsQuality);
        EXPECT_EQ(c.desktop, d.m_nUseDesktopRes);
        EXPECT_EQ(c.width, d.m_nModeWidth);
        EXPECT_EQ(c.height, d.m_nModeHeight);
        EXPECT_EQ(c.format, d.m_nModeFormat);

        SettingsNode settings;
        // Music volume starts at 100 so the test shows the write replaces an existing value rather
        // than only filling unset ones.
        settings.Get("MusicVolumePercentage") = SettingsValue(100);
        WriteAdapterQualityDefaults(settings, c.vendor, c.shader, c.megabytes);
        EXPECT_EQ(c.quality, settings.Get("GraphicsQuality").GetInt());
        EXPECT_EQ(c.format, settings.Get("ModeFormat").GetInt());
        // Besides the adapter choice, the write sets music to 20 and sounds to 100.
        EXPECT_EQ(20, settings.Get("MusicVolumePercentage").GetInt());
        EXPECT_EQ(100, settings.Get("SoundsVolumePercentage").GetInt());
        // UseDesktopRes must be stored as an int, not a bool or a float.
        EXPECT_EQ(SettingsValue::KindInt, settings.Get("UseDesktopRes").GetKind());
    }
}
