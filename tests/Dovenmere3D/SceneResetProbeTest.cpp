// The scene program's testing run with a device reset after its first screenshot (the reset probe, a
// test-only build of the program), at every quality: it ends as the run without the reset does, and
// its later screenshots look like that run's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SceneProgram.h"
#include "SceneShots.h"

using namespace ScenePrograms;

namespace
{
const char* const ProbeProgram = "Dovenmere 3D Reset Probe.exe";
const char* const Program = "Dovenmere 3D Screensaver.exe";
// Three screenshots, a second apart, the first after one second.
const char* const TestingRun = "/TESTINGMODE=3,1,1";

// The mean channel difference of two pictures of one size; -1 when they cannot be compared.
double MeanDifference(const std::string& first, const std::string& second)
{
    UINT w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    std::vector<DWORD> a, b;
    if (!LoadPicture(first, w1, h1, a) || !LoadPicture(second, w2, h2, b) || w1 != w2 || h1 != h2 || a.empty())
        return -1.0;
    long long total = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift : {0, 8, 16})
            total += std::abs(int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF));
    return double(total) / (3.0 * double(a.size()));
}

class SceneResetProbe : public ::testing::Test
{
protected:
    // One testing run of the program in a fresh folder of its own, with its log there; its exit code.
    DWORD Run(const char* program, const std::string& folder)
    {
        m_Registry.Set(CompanyKey, "LogsRootDir", folder.c_str());
        m_Registry.Remove(CompanyKey, "DisableLogging");
        // The debug overlay's fonts lie in the program's working folder, as installed.
        for (const char* font : {"NewFont.fnt", "SmallFont.fnt"})
            CopyFileA(font, (folder + "\\" + font).c_str(), FALSE);
        PROCESS_INFORMATION pi;
        if (!StartProgramNamed(program, folder, TestingRun, &pi))
        {
            ADD_FAILURE() << "cannot start " << program;
            return 0xFFFFFFFF;
        }
        CProcessGuard guard{pi};
        return WaitForExit(pi, 600000);
    }

    CRegistryValues m_Registry;
};

TEST_F(SceneResetProbe, RunWithAResetEndsLikeTheRunWithoutItAtEveryQuality)
{
    for (int quality = 0; quality <= 4; ++quality)
    {
        SCOPED_TRACE(quality);
        const std::string value = "2: " + std::to_string(quality);
        m_Registry.Set(SettingsKey, "GraphicsQuality", value.c_str());
        const std::string plain = TestFolder(("DovenmerePlainRun" + std::to_string(quality)).c_str());
        const std::string probe = TestFolder(("DovenmereResetRun" + std::to_string(quality)).c_str());
        const DWORD started = GetTickCount();
        EXPECT_EQ(0u, Run(Program, plain));
        const DWORD between = GetTickCount();
        EXPECT_EQ(0u, Run(ProbeProgram, probe));

        const std::string log = ReadTextFile(probe + "\\Dovenmere.log");
        EXPECT_NE(std::string::npos, log.find("Reset probe: resetting the device after the first screenshot"))
            << log;
        EXPECT_EQ(std::string::npos, log.find("FAILED to reset device")) << log;
        EXPECT_EQ(std::string::npos, log.find("Error in ")) << log;
        EXPECT_NE(std::string::npos, log.find("Deleting resources completed")) << log;
        std::string differences;
        // The second screenshot, a second after the reset, differs where the loading screen still fades
        // out in the run without the reset (the splash's picture goes with the device); the third, after
        // the fade, shows the same frame.
        const struct
        {
            const char* shot;
            double bound;
        } shots[] = {{"Dovenmere02.jpg", 6.0}, {"Dovenmere03.jpg", 1.0}};
        for (const auto& s : shots)
        {
            const char* shot = s.shot;
            ASSERT_TRUE(FileExists(probe + "\\" + shot)) << shot;
            const double mean = MeanDifference(plain + "\\" + shot, probe + "\\" + shot);
            EXPECT_GE(mean, 0.0) << shot;
            EXPECT_LT(mean, s.bound) << shot;
            // Kept in the test's build folder for a person to look at.
            const std::string kept = "ResetProbe" + std::to_string(quality) + "_" + shot;
            CopyFileA((plain + "\\" + shot).c_str(), ("Plain" + kept).c_str(), FALSE);
            CopyFileA((probe + "\\" + shot).c_str(), kept.c_str(), FALSE);
            char text[64];
            std::snprintf(text, sizeof(text), " %s %.2f", shot, mean);
            differences += text;
        }
        std::printf("quality %d: runs of %lu and %lu ms, mean differences of the later screenshots:%s\n", quality,
                    static_cast<unsigned long>(between - started), static_cast<unsigned long>(GetTickCount() - between),
                    differences.c_str());
    }
}
} // namespace
