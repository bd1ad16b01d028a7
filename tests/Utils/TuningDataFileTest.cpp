#include "TuningTestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

namespace
{
typedef TuningControl TC;

std::string ResourceText()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(108), "CONTROLFILE");
    if (!resource)
        return std::string();
    HGLOBAL handle = LoadResource(nullptr, resource);
    return std::string(static_cast<const char*>(LockResource(handle)), SizeofResource(nullptr, resource));
}

void ReadEveryValue(TC::CBranch& branch, const std::string& path, TuningControl& control)
{
    for (auto& child : branch.m_Branches)
        ReadEveryValue(child.second, path.empty() ? child.first : path + "." + child.first, control);
    for (auto& leaf : branch.m_Leaves)
        control.GetValues(path.empty() ? leaf.first : path + "." + leaf.first);
}
}

// Our own tuning file, carried as resource "CONTROLFILE" 108.
TEST(TuningDataFileTest, LoadsEveryLineAndHoldsTheKeysTheEngineReads)
{
    LogWatch log;
    TuningControl control;
    ASSERT_TRUE(control.LoadFromResource());
    EXPECT_EQ("", log.Text());
    EXPECT_EQ("EnableControl", control.GetCursorPath());

    struct Key
    {
        const char* path;
        float value;
    } keys[] = {
        {"EnableControl", 0.0f},       {"MipMapNumber", 4.0f},    {"Debug.Console.x", 500.0f},
        {"Debug.Console.y", 0.0f},     {"Debug.Console.LineHeight", 10.0f}, {"Tuning.EnableDraw", 0.0f},
        {"Tuning.EnableBackground", 1.0f}, {"Tuning.FontScale", 1.0f},
    };
    for (const Key& key : keys)
    {
        ASSERT_TRUE(control.Exists(key.path)) << key.path;
        EXPECT_FLOAT_EQ(key.value, *control.GetValuePtr(key.path)) << key.path;
    }
    for (const char* group : {"ActiveAdd", "Branches", "Leaves", "Values", "Details", "BackgroundColor", "Filter", "Path"})
        for (const char* component : {"r", "g", "b"})
            EXPECT_TRUE(control.Exists(std::string("Tuning.Colors.") + group + "." + component)) << group;
    for (const char* key : {"Tuning.BackgroundDispl.x", "Tuning.BackgroundDispl.y", "Tuning.TabShift", "Tuning.Pos.x",
                            "Tuning.Pos.y", "Tuning.ShowedParametersDispl"})
        EXPECT_TRUE(control.Exists(key)) << key;
}

TEST(TuningDataFileTest, RoundTripIsByteIdenticalOnceEveryValueWasRead)
{
    TuningControl control;
    ASSERT_TRUE(control.LoadFromResource());
    ReadEveryValue(control.GetRoot(), "", control);
    EXPECT_FALSE(control.IsModified());

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string file = std::string(temp) + "TuningDataFileTest.txt";
    DeleteFileA(file.c_str());
    ASSERT_TRUE(control.Save(file));
    std::ifstream in(file, std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    in.close();
    DeleteFileA(file.c_str());

    std::string original = ResourceText();
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(original, saved.str());
}
