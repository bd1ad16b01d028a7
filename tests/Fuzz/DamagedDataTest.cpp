// Damaged copies of our own data that load without a crash: each damage gets a log line that
// names the file and what is wrong, and what loads is what the undamaged part gives.
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/Surface.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../Effects/LogCapture.h"
#include "FlatSurfaceFile.h"
#include "MemoryStorage.h"
#include "Scene.pb.h"

namespace
{
// This program also holds an empty tuning file, and none under the number after it.
const int EmptyTuningResource = 109;
const int MissingTuningResource = 110;

// This program's built-in tuning file: the shipped one cut inside a line half way through.
std::string BuiltInTuningText()
{
    // With a null module, FindResourceA searches this program's own image for the resource of type
    // CONTROLFILE under the tuning control's id.
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(TuningControl::ControlFileResourceId), "CONTROLFILE");
    // With no such resource the text is empty, and the ASSERT in the test then stops it before any
    // cut-line message is checked.
    if (!resource)
        return std::string();
    // The string takes SizeofResource's byte count rather than stopping at a terminating zero, so
    // the resource text need not end in one.
    return std::string(static_cast<const char*>(LockResource(LoadResource(nullptr, resource))),
                       SizeofResource(nullptr, resource));
}

class DamagedDataTest : public ::testing::Test
{
protected:
    // Registering m_Files with the main storage lets the surface and scene loaders find the files
    // the test adds by name; TearDown unregisters it before the fixture and its files go away.
    void SetUp() override { Storage::GetMainStorage()->AddStorage(&m_Files, true); }
    void TearDown() override { Storage::GetMainStorage()->RemoveStorage(&m_Files); }

    // In-memory files, filled by the loader lambdas just before each load.
    CTestMemoryStorage m_Files;
};
} // namespace

TEST_F(DamagedDataTest, EachDamageIsNamedInTheLog)
{
    const std::string tuningText = BuiltInTuningText();
    ASSERT_FALSE(tuningText.empty()) << "no built-in tuning file";
    const unsigned cutLine = 1 + static_cast<unsigned>(std::count(tuningText.begin(), tuningText.end(), '\n'));
    // The text up to the first space, taken as the first line's path, is used to check that lines
    // before the cut still load; with no space, find gives npos and substr takes the whole text.
    const std::string firstPath = tuningText.substr(0, tuningText.find(' '));

    ScenePack::Scene environmentOnly;
    // A default message serializes to zero bytes and would repeat the empty case, so one excluded
    // object gives the pack some bytes while still holding nothing to load.
    environmentOnly.mutable_environment()->add_ambientexcludedobject("Nothing");
    const std::string environmentBytes = environmentOnly.SerializeAsString();

    // With the "\n" added when it is logged, the message is 20001 characters, the count the
    // expected warning names.
    const std::string longMessage(20000, 'x');

    // Load's result must match IsBuilt, so a failed load never leaves a surface that reports
    // itself built.
    auto surface = [this](const char* name, const std::string& bytes) {
        m_Files.Add(name, bytes);
        CSurface loaded;
        const bool result = loaded.Load(name, nullptr, 0, 0);
        EXPECT_EQ(result, loaded.IsBuilt()) << name;
        return result;
    };
    // The parsed element count is the result; Load still runs, and the root must stay childless
    // because damage must add no objects.
    auto scenePack = [this](const char* name, const std::string& bytes) {
        m_Files.Add(name, bytes);
        Scene scene(nullptr);
        const int elements = scene.ParseSceneFile(name);
        scene.Load(name, nullptr);
        EXPECT_EQ(0u, scene.GetRoot()->GetChildCount()) << name << ": an empty scene still";
        return elements != 0;
    };

    const struct
    {
        const char* m_szDamage;
        std::function<bool()> m_Load; // the loader's own result
        bool m_bLoaded;
        // Each entry is a substring that must appear somewhere in the captured text, in any order;
        // the second case matches only a prefix, since its byte count is computed.
        std::vector<std::string> m_Logged;
    } cases[] = {
        {"an empty scene pack", [&] { return scenePack("Empty.Vexa", ""); }, false,
         {"Error: Scene file Empty.Vexa holds nothing to load (0 bytes, no images, materials, objects, cameras or "
          "lights)\n"}},
        {"a scene pack of its environment alone", [&] { return scenePack("Bare.Vexa", environmentBytes); }, false,
         {"Error: Scene file Bare.Vexa holds nothing to load (" + std::to_string(environmentBytes.size()) +
          " bytes"}},
        {"the built-in tuning file cut inside a line",
         [&] {
             TuningControl control;
             const bool result = control.LoadFromResource();
             EXPECT_TRUE(control.Exists(firstPath)) << "the lines before the cut still load: " << firstPath;
             return result;
         },
         false,
         {"Warning: The built-in tuning file (CONTROLFILE 108) ends inside its line " + std::to_string(cutLine) +
              ": it is cut short\n",
          "Error: The built-in tuning file (CONTROLFILE 108) stops at its damaged line " + std::to_string(cutLine) +
              " of " + std::to_string(cutLine) + ": the lines after it are not read\n"}},
        {"an empty tuning file", [] { return TuningControl().LoadFromResource(EmptyTuningResource); }, true,
         {"Error: The built-in tuning file (CONTROLFILE 109) is empty: no tuning value is loaded\n"}},
        {"a missing tuning file", [] { return TuningControl().LoadFromResource(MissingTuningResource); }, false,
         {"Error: The built-in tuning file (CONTROLFILE 110) is missing: no tuning value is loaded\n"}},
        {"a surface of extents 1e-38", [&] { return surface("Tiny.bin", FlatSurfaceFile(0.0f, 4, 1e-38f / 4)); },
         false, {"Error while loading surface \"Tiny.bin\": its cells are too small to give ground heights. \n"}},
        {"a surface of cells too small for their place",
         [&] { return surface("Far.bin", FlatSurfaceFile(1e8f, 200, 2.0f)); }, false,
         {"Error while loading surface \"Far.bin\": its cells are too small to give ground heights. \n"}},
        {"a surface reaching beyond 1e9 units",
         [&] { return surface("Huge.bin", FlatSurfaceFile(-1e30f, 4, 5e29f)); }, false,
         {"Error while loading surface \"Huge.bin\": its grid reaches beyond 1e9 units. \n"}},
        {"a surface of heights beyond 1e9 units",
         [&] { return surface("High.bin", FlatSurfaceFile(0.0f, 4, 1.0f, 1e30f)); }, false,
         {"Error while loading surface \"High.bin\": record 0 has a height that is not finite or beyond 1e9 "
          "units. \n"}},
        {"a log message longer than the log's buffer",
         [&] {
             // The long text goes in as a %s argument, so only the log's buffer limit can cut it;
             // the next message checks that logging carries on whole after the cut.
             PrintToLog(&g_Log, "%s\n", longMessage.c_str());
             PrintToLog(&g_Log, "The next message\n");
             return true;
         },
         true,
         {std::string(100, 'x') + "\n", " - Warning: The log message above was cut at 14997 of its 20001 characters\n",
          " - The next message\n"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szDamage);
        // A new capture is made inside the loop, before c.m_Load runs.
        CLogCapture log;
        EXPECT_EQ(c.m_bLoaded, c.m_Load());
        // Failure output shows at most 2000 characters of the captured text, because the
        // long-message case logs more than 20000.
        const std::string text = log.Text();
        for (const std::string& line : c.m_Logged)
            EXPECT_NE(std::string::npos, text.find(line)) << line << "\nlogged:\n" << text.substr(0, 2000);
    }
}
