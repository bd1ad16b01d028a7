#pragma once

#include "SoundTestSupport.h"

#include <Engine/SoundDevice.h>

#include <gtest/gtest.h>

#include <string>

// A sound device for one test, playing into the capture; released (and the capture completed)
// by Finish.
class CSoundCaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
        // The output starts with a burst that fills the capture pipe; sounds start after it.
        Sleep(300);
    }
    void TearDown() override
    {
        if (g_pDS)
            ReleaseDirectSound();
    }
    // Releases the device; the capture file then holds everything played.
    CaptureAnalysis Finish()
    {
        ReleaseDirectSound();
        return AnalyseCapture(ReadCapture());
    }
};

// A tone written as a wave or an Ogg Vorbis file in the tests' work folder; its path.
inline std::string WriteWaveTone(const std::string& name, double frequency, double seconds, int rate, int channels)
{
    const std::string path = WorkPath(name);
    EXPECT_TRUE(WriteBytes(path, WaveBytes(Tone(frequency, seconds, rate, channels), channels, rate)));
    return path;
}

inline std::string WriteOggTone(const std::string& name, double frequency, double seconds, int rate, int channels)
{
    const std::string path = WorkPath(name);
    EXPECT_TRUE(WriteBytes(path, OggBytes(Tone(frequency, seconds, rate, channels), channels, rate)));
    return path;
}
