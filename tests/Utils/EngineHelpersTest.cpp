#include "Engine/EngineHelpers.h"
#include "Engine/Storage.h"

#include "TuningTestSupport.h"

#include <gtest/gtest.h>

TEST(EngineHelpersTest, LoadTextLinesSplitsAtEveryLineBreakCharacter)
{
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
    EXPECT_FALSE(broken.LoadFromStorage("Broken.txt", 2));
    EXPECT_TRUE(broken.Exists("Good"));
    EXPECT_FALSE(broken.Exists("Later"));

    TuningControl missing;
    EXPECT_FALSE(missing.LoadFromStorage("Missing.txt", 2));
    EXPECT_TRUE(missing.GetRoot().m_bOpen);
}
