#include "../Effects/LogCapture.h"
#include "SoundTestSupport.h"

#include <Engine/SoundDevice.h>
#include <Engine/SoundObject.h>
#include <Engine/SoundStream.h>

#include <gtest/gtest.h>

// Runs with an ALSA configuration that has no output at all.
TEST(SoundNoDevice, StartFailsWithOneLineAndEverythingStaysSilent)
{
    CLogCapture log;
    const HRESULT hr = InitDirectSound(GetDesktopWindow());
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(1u, log.CountOf("  InitDirectSound error: DirectSoundCreate8 returned ")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("error")) << log.Text();
    EXPECT_EQ(nullptr, g_pDS);
    EXPECT_EQ(nullptr, g_pDSListener);
    EXPECT_EQ("unknown speaker config", GetSoundDeviceSpeakerConfig());

    const std::string path = WorkPath("nodevice.ogg");
    ASSERT_TRUE(WriteBytes(path, OggBytes(Tone(440, 0.3, 22050, 1), 1, 22050)));
    SoundObject sound;
    EXPECT_EQ(E_FAIL, sound.Create(0, path, SoundObject::OggReader, true, false));
    EXPECT_EQ(E_FAIL, sound.PlayBuffer(true));
    EXPECT_EQ(E_FAIL, sound.SetVolume(50));
    sound.ToggleMute();
    SoundObject::UpdateAll();
    EXPECT_EQ(E_FAIL, UpdateListener(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 1, 0),
                                     D3DXVECTOR3(0, 0, 1), 0.0f));

    COggStream stream;
    ASSERT_TRUE(stream.Init());
    EXPECT_FALSE(stream.Open(0, path.c_str()));
    EXPECT_FALSE(stream.Play(true));
    EXPECT_FALSE(stream.IsPlaying());
    ReleaseDirectSound();
}

// The sounds' start fails, then the music's start tries again: neither leaves a device or an
// unbalanced COM start behind.
TEST(SoundNoDevice, FailedStartsLeaveNothingToRelease)
{
    EXPECT_TRUE(FAILED(InitDirectSound(GetDesktopWindow())));
    EXPECT_TRUE(FAILED(InitDirectSound(GetDesktopWindow())));
    EXPECT_EQ(nullptr, g_pDS);
    EXPECT_EQ(nullptr, g_pDSBPrimary);
    ReleaseDirectSound();
    // COM no longer runs on this thread: another threading model is taken.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(S_OK, hr);
    if (SUCCEEDED(hr))
        CoUninitialize();
}
