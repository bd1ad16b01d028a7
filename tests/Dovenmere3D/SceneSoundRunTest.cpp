// The real scene program's testing run with sound, its output captured through ALSA's file
// plugin: the ambient sounds alone, then the music alone with the scene's sounds switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SceneProgram.h"
#include "SoundTestSupport.h"

using namespace ScenePrograms;

namespace
{
// The capture file as this program sees it; each run that opens the sound output writes it anew.
std::string CaptureFile()
{
    const char* unixPath = getenv("SOUND_CAPTURE_FILE");
    std::string path = std::string("Z:") + (unixPath ? unixPath : "");
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

struct TRun
{
    std::vector<std::string> log;
    CaptureAnalysis capture;
    size_t loadedSounds = 0;
};

// One testing run with the given settings; its log lines and what it played.
TRun RunProgram(const char* name, int disableSound, int disableMusic)
{
    TRun run;
    CRegistryValues registry;
    const std::string folder = TestFolder(name);
    registry.Set(CompanyKey, "LogsRootDir", folder.c_str());
    registry.Remove(CompanyKey, "DisableLogging");
    registry.Set(SettingsKey, "DisableSound", disableSound ? "2: 1" : "2: 0");
    registry.Set(SettingsKey, "DisableMusic", disableMusic ? "2: 1" : "2: 0");
    registry.Set(SettingsKey, "UsePlaylist", "2: 0");
    registry.Set(SettingsKey, "SoundsVolumePercentage", "2: 100");
    registry.Set(SettingsKey, "MusicVolumePercentage", "2: 100");
    // What is heard does not depend on the world's looks: the quickest frames.
    registry.Set(SettingsKey, "GraphicsQuality", "2: 0");
    DeleteFileA((folder + "\\Dovenmere.log").c_str());
    DeleteFileA(CaptureFile().c_str());

    PROCESS_INFORMATION pi;
    CProcessGuard guard{pi};
    const DWORD started = GetTickCount();
    if (!StartProgram(folder, "/TESTINGMODE=1,2,1", &pi))
    {
        ADD_FAILURE() << "the program did not start";
        return run;
    }
    EXPECT_EQ(0u, WaitForExit(pi, 300000));
    std::printf("%s: %lu ms\n", name, static_cast<unsigned long>(GetTickCount() - started));
    for (const std::string& line : SplitLines(ReadTextFile(folder + "\\Dovenmere.log")))
    {
        run.log.push_back(StripTimeStamp(line));
        if (run.log.back().compare(0, 14, "Loading sound ") == 0)
            ++run.loadedSounds;
    }
    // The capture is complete once the program has closed its sound device and the capture
    // script has drained its pipe.
    Sleep(1500);
    run.capture = AnalyseCapture(ReadCapture(), 300);
    std::printf("%s: %zu sounds loaded, %.2f s loud, peaks %.0f / %.0f\n", name, run.loadedSounds,
                run.capture.Seconds(), run.capture.m_fPeakLeft, run.capture.m_fPeakRight);
    return run;
}

bool HasLine(const TRun& run, const std::string& start)
{
    return std::any_of(run.log.begin(), run.log.end(),
                       [&](const std::string& line) { return line.compare(0, start.size(), start) == 0; });
}
} // namespace

TEST(SceneSoundRun, AmbientSoundsAndMusicAreHeardAndWithoutSoundTheSceneLoadsNoSound)
{
    ASSERT_TRUE(HasCapture());

    // The ambient sounds alone: the scene's sounds are loaded from the program and heard.
    const TRun ambient = RunProgram("DovenmereSoundAmbient", 0, 1);
    EXPECT_TRUE(HasLine(ambient, "Init sounds"));
    EXPECT_TRUE(HasLine(ambient, "Loading sound wind.ogg"));
    EXPECT_TRUE(HasLine(ambient, "Loading sound seashore01.ogg"));
    EXPECT_TRUE(HasLine(ambient, "Loading sound birds_01.ogg"));
    EXPECT_GE(ambient.loadedSounds, 12u);
    EXPECT_FALSE(HasLine(ambient, "EXCEPTION: Sounds initialization failed"));
    EXPECT_TRUE(ambient.capture.Loud());
    EXPECT_GT(ambient.capture.Seconds(), 0.5);

    // The music alone: with "DisableSound" no sound is loaded, and the built-in track plays.
    const TRun music = RunProgram("DovenmereSoundMusic", 1, 0);
    EXPECT_EQ(0u, music.loadedSounds);
    EXPECT_TRUE(music.capture.Loud());
    EXPECT_GT(music.capture.Seconds(), 0.5);

    for (const TRun* run : {&ambient, &music})
        for (const std::string& line : run->log)
        {
            EXPECT_EQ(std::string::npos, line.find("EXCEPTION")) << line;
            // A sound that cannot be made from its resource.
            EXPECT_EQ(std::string::npos, line.find("Error in ScreensaverAppInclude")) << line;
        }
}
