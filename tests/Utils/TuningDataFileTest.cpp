/*
 * Checks the shipped tuning file. It loads without a log line and leaves the cursor on
 * EnableControl. It holds the keys the engine and the editor read, with their shipped values.
 * Saving it after every value was read gives back the resource's exact bytes. ResourceText reads
 * those raw bytes for the comparison, and ReadEveryValue walks the loaded tree so that each leaf
 * has been read before Save.
 */
#include "TuningTestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace
{
typedef TuningControl TC;

// Looks the resource up in the running module (the null module handle) and returns its bytes. The
// size comes from SizeofResource, so the text is not cut at a zero byte. Returns an empty string
// when the resource is missing, which the round-trip test rejects.
std::string ResourceText()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(108), "CONTROLFILE");
    if (!resource)
        return std::string();
    HGLOBAL handle = LoadResource(nullptr, resource);
    return std::string(static_cast<const char*>(LockResource(handle)), SizeofResource(nullptr, resource));
}

// Walks depth first, child branches before the branch's own leaves, building each dotted path from
// the root. The root's empty path keeps a leading dot off top-level names. Reading through
// GetValues marks each leaf used, as the control tests show, before Save writes the tree.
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
    // LogWatch collects log output from here on; an empty text means loading logged nothing.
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
    // Every colour group of the editor must carry all three components r, g and b.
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
    // Reads every leaf first; reading must not count as a modification.
    ReadEveryValue(control.GetRoot(), "", control);
    EXPECT_FALSE(control.IsModified());

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string file = std::string(temp) + "TuningDataFileTest.txt";
    // Removes a file left by an earlier run, so the comparison reads only what Save writes now.
    DeleteFileA(file.c_str());
    ASSERT_TRUE(control.Save(file));
    // Binary mode keeps line endings as written, so the byte comparison sees them.
    std::ifstream in(file, std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    in.close();
    DeleteFileA(file.c_str());

    // The raw resource bytes, the same text the control loaded from.
    std::string original = ResourceText();
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(original, saved.str());
}

// The values the scene's features ship with: the glow, the lens flares, the shadows, the sun rays,
// the fog of the main pass, the water, the leaves and the grass, the free camera and the frame.
TEST(TuningDataFileTest, ShipsTheSceneValues)
{
    TuningControl control;
    ASSERT_TRUE(control.LoadFromResource());
    struct Key
    {
        const char* path;
        float value;
    } const keys[] = {
        {"Glow.ViewportExtents.Left", 0.2f},
        {"Glow.ViewportExtents.Top", 0.2f},
        {"Glow.ViewportExtents.Right", 0.2f},
        {"Glow.ViewportExtents.Bottom", 0.2f},
        {"Glow.IterNum", 3.0f},
        {"Glow.StepNum", 9.0f},
        {"Glow.Disp", 0.003f},
        {"Glow.BlurSize", 1024.0f},
        {"Glow.Height", 1024.0f},
        {"Glow.Width", 1024.0f},
        {"Glow.NumAdds", 1.0f},
        {"Glow.TotalBlur", 80.0f},
        {"Glow.UseTextureSpaceOptimization", 0.0f},
        {"Glow.UseAdvancedSettings", 1.0f},
        {"LensFlares.ShowTime", 0.2f},
        {"LensFlares.HideTime", 0.2f},
        {"LensFlares.HideAngleMin", 1.5f},
        {"LensFlares.HideAngleMax", 9.0f},
        {"LensFlares.ShowDebugInfo", 0.0f},
        {"Shadow.Texture.Width", 2048.0f},
        {"Shadow.Texture.Height", 2048.0f},
        {"Shadow.Blur.ResultTextureSize", 2048.0f},
        {"Shadow.Blur.TotalBlur", 7.0f},
        {"ShadowVolumes.MinFactor_01", 1.0f},
        {"ShadowVolumes.FadeTime_01", 0.3f},
        {"SunRays.LifeTime.Min", 100.0f},
        {"SunRays.LifeTime.Max", 150.0f},
        {"SunRays.ShowTime.Min", 3.0f},
        {"SunRays.ShowTime.Max", 4.0f},
        {"SunRays.HideTime.Min", 3.0f},
        {"SunRays.HideTime.Max", 4.0f},
        {"SunRays.NumSimulateousRays.Min", 55.0f},
        {"SunRays.NumSimulateousRays.Max", 85.0f},
        {"SunRays.MaxOpacity", 0.44f},
        {"Fog.ColorR", 0.34f},
        {"Fog.ColorG", 0.43f},
        {"Fog.ColorB", 0.5f},
        {"Fog.Mode", 2.0f},
        {"Fog.Density", 0.0f},
        {"Fog.LinearStart", 15000.0f},
        {"Fog.LinearEnd", 146000.0f},
        {"Fog.GrassDensity", 0.0f},
        {"Fog.Color.r", 0.0f},
        {"Fog.Color.g", 0.0f},
        {"Fog.Color.b", 0.0f},
        {"Fog.WaterDensity", 0.0f},
        {"ControlledCamera.AspectRatio", 1.78f},
        {"MultipassDepthBias", -0.00001f},
        {"Windowed", 0.0f},
    };
    for (const Key& key : keys)
    {
        ASSERT_TRUE(control.Exists(key.path)) << key.path;
        EXPECT_FLOAT_EQ(key.value, *control.GetValuePtr(key.path)) << key.path;
    }

    // Nine flare elements with their own values, then ten unused ones.
    const float flares[9][3] = {{221, -0.12f, 0.2f}, {190, -0.11f, 0.4f}, {220, 0.3f, 1.0f},
                                {220, 0.2f, 0.2f},   {180, 0.36f, 0.2f},  {470, 0.65f, 0.4f},
                                {370, 0.84f, 0.1f},  {180, 0.54f, 0.4f},  {150, 0.5f, 0.5f}};
    // Flare00 to Flare08 take the table's size, position and alpha. Flare09 to Flare18 have size
    // 200, alpha 1 and positions from 1.0 up by 0.1; for example, Flare12 is at 1.0 + 0.1 * 3 =
    // 1.3.
    for (int i = 0; i < 19; ++i)
    {
        char prefix[32];
        // %02i pads to two digits, so 0 gives Flare00 and 18 gives Flare18.
        sprintf(prefix, "LensFlares.Flare%02i.", i);
        const float size = i < 9 ? flares[i][0] : 200.0f;
        const float position = i < 9 ? flares[i][1] : 1.0f + 0.1f * float(i - 9);
        const float alpha = i < 9 ? flares[i][2] : 1.0f;
        for (const auto& value : {std::make_pair("Size", size), std::make_pair("Position", position),
                                  std::make_pair("Alpha", alpha)})
        {
            const std::string path = std::string(prefix) + value.first;
            ASSERT_TRUE(control.Exists(path)) << path;
            EXPECT_FLOAT_EQ(value.second, *control.GetValuePtr(path)) << path;
        }
    }
}
