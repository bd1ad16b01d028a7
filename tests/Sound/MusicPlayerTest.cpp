/*
 * Tests the music player's playlist, volume and mute handling with and without the outside audio
 * library, and the DirectShow track on its own. Each fixture opens the sound device and waits 300
 * ms. The tests without the library judge what was heard by releasing the device and reading the
 * capture. The tests with it read the call record exported as FakeBass_Calls by the bass.dll the
 * player loaded. The three fixture classes differ only in name. Timing loops drive the player with
 * Update about every 20 ms and bound their waits, so a hang ends as a failure.
 */
#include "../Effects/LogCapture.h"
#include "SoundTestSupport.h"

#include <Engine/DirectShowObject.h>
#include <Engine/MusicPlayer.h>
#include <Engine/SoundDevice.h>
#include <Engine/SoundObject.h>
#include <Engine/SoundStream.h>

#include <gtest/gtest.h>

#include <memory>

// One program, run three times: in the test folder without the outside audio
// library, and from two folders that hold a stand-in for it (complete, and
// without one entry point).
namespace
{
class MusicTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
        // As in the capture fixture, sounds start only after the output's first burst has filled
        // the capture pipe.
        Sleep(300);
    }
    void TearDown() override
    {
        // A test that already released the device through ReadCaptureAfterRelease leaves g_pDS
        // null, and TearDown then skips a second release.
        if (g_pDS)
            ReleaseDirectSound();
    }
    std::vector<int16_t> ReadCaptureAfterRelease()
    {
        // Only after the release does the capture hold everything played.
        ReleaseDirectSound();
        return ReadCapture();
    }
};

std::string WriteTone(const std::string& name, double frequency, double seconds, bool ogg)
{
    const std::string path = WorkPath(name);
    const std::vector<int16_t> pcm = Tone(frequency, seconds, 22050, 1);
    EXPECT_TRUE(WriteBytes(path, ogg ? OggBytes(pcm, 1, 22050) : WaveBytes(pcm, 1, 22050)));
    return path;
}

// Frames of about 20 ms until the time is up.
void RunFrames(CMusicPlayer& player, DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    // The unsigned difference stays right across a wrap of GetTickCount.
    while (GetTickCount() - start < milliseconds)
    {
        player.Update();
        Sleep(20);
    }
}

typedef const char*(__cdecl* CallsProc)();
std::string BassCalls()
{
    // GetModuleHandleA finds bass.dll only if the player has already loaded it; it neither loads
    // the library nor keeps it loaded. The result is empty when the library or the export is
    // absent.
    HMODULE bass = GetModuleHandleA("bass.dll");
    CallsProc calls = bass ? reinterpret_cast<CallsProc>(GetProcAddress(bass, "FakeBass_Calls")) : nullptr;
    return calls ? calls() : std::string();
}
}

class MusicWithoutBass : public MusicTest
{
};

TEST_F(MusicWithoutBass, PlaylistPlaysInOrderAndOverAgain)
{
    {
        CLogCapture log;
        CMusicPlayer player;
        EXPECT_TRUE(log.Has("Loading bass library FAILED!\n"));
        EXPECT_FALSE(player.IsBassLoaded());
        // The third argument picks the player: 1 ends with an Ogg stream, 2 with DirectShow and 0
        // with a SoundObject, as the asserts below check. The last two arguments are the track's
        // volume range.
        ASSERT_TRUE(player.AddTrack(WriteTone("first.ogg", 330, 0.6, true), 0, 1, 0, 100));
        ASSERT_TRUE(player.AddTrack(WriteTone("second.wav", 660, 0.6, false), 0, 2, 0, 100)) << log.Text();
        ASSERT_TRUE(player.AddTrack(WriteTone("third.wav", 990, 0.6, false), 0, 0, 0, 100));
        ASSERT_NE(nullptr, player.m_tracks[0]->m_pOggStream);
        ASSERT_NE(nullptr, player.m_tracks[1]->m_pDirectShow);
        ASSERT_NE(nullptr, player.m_tracks[2]->m_pSoundObject);
        // Files that do not exist are refused for both kinds, and the list keeps its three tracks.
        EXPECT_FALSE(player.AddTrack(WorkPath("missing.ogg"), 0, 1, 0, 100));
        EXPECT_FALSE(player.AddTrack(WorkPath("missing.mp3"), 0, 2, 0, 100));
        EXPECT_EQ(3u, player.m_tracks.size());

        player.SetVolume(100);
        player.Start(false);
        // Until the first track starts again after the third (a busy machine may take longer over
        // each change of track; the minute is a hang guard), then long enough for it to be heard
        // and to pass the capture's pipe.
        bool third = false, again = false;
        const DWORD start = GetTickCount();
        while (!again && GetTickCount() - start < 60000)
        {
            RunFrames(player, 20);
            // Once track 2 has played, third stays true; again needs track 0 after that.
            third = third || player.m_nPlayingTrack == 2;
            again = third && player.m_nPlayingTrack == 0;
        }
        EXPECT_TRUE(again) << "the first track did not start again";
        // The first track's second start must reach the capture to be the fourth tone heard.
        RunFrames(player, 1500);
    }
    // The player was destroyed at the end of the inner scope, before the device is released.
    const std::vector<double> heard = ToneSequence(ReadCaptureAfterRelease());
    ASSERT_GE(heard.size(), 4u) << "three tracks and the first again";
    const double expected[] = {330, 660, 990, 330};
    // Each tone must lie within 40 Hz of its track: 330, 660, 990, then 330 again.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(expected[i], heard[i], 40.0) << i;
}

TEST_F(MusicWithoutBass, PlaylistOfBrokenAndMissingFilesEndsAfterOnePass)
{
    CLogCapture log;
    CMusicPlayer player;
    const std::string broken = WorkPath("broken-start.ogg");
    // The broken file still opens as a track; reading it fails, as the counted log line below
    // shows.
    ASSERT_TRUE(WriteBytes(broken, GarbledPage(OggBytes(Tone(440, 0.5, 22050, 1), 1, 22050))));
    EXPECT_FALSE(player.AddTrack(WorkPath("gone.ogg"), 0, 1, 0, 100));
    EXPECT_FALSE(player.AddTrack(WorkPath("gone.mp3"), 0, 2, 0, 100));
    ASSERT_TRUE(player.AddTrack(broken, 0, 1, 0, 100));
    // The same broken file is added twice to make two playlist entries.
    ASSERT_TRUE(player.AddTrack(broken, 0, 1, 0, 100));
    player.Start(false);
    // Each broken track ends after its tenth of a second of silence; a loaded machine takes longer.
    const DWORD start = GetTickCount();
    // The loop ends when the command queue empties or after 10 s. The 300 ms after it check that
    // the queue stays empty.
    while (!player.m_commands.empty() && GetTickCount() - start < 10000)
        RunFrames(player, 100);
    RunFrames(player, 300);
    EXPECT_TRUE(player.m_commands.empty());
    EXPECT_EQ(MusicCommand::Idle, player.GetState());
    EXPECT_EQ(1u, log.CountOf("no track of the list plays")) << log.Text();
    // One pass: one "no track plays" line and exactly one read error for each of the two entries.
    EXPECT_EQ(2u, log.CountOf("  COggSoundRead::Read error: error in the stream\n")) << "each track tried once";
}

TEST_F(MusicWithoutBass, VolumeRangesAndMute)
{
    CMusicPlayer player;
    player.Start(false);
    player.Update(); // no tracks: silent, nothing to do
    // With no tracks there is no current track, and -1 marks that.
    EXPECT_EQ(-1, player.m_nCurrentTrack);

    ASSERT_TRUE(player.AddTrack(WriteTone("range.wav", 440, 2.0, false), 0, 0, 20, 60));
    ASSERT_TRUE(player.AddTrack(WriteTone("other.ogg", 440, 2.0, true), 0, 1, 0, 100));
    CMusicTrack* ranged = player.m_tracks[0];
    // The range is the fourth and fifth AddTrack arguments, 20 to 60.
    EXPECT_EQ(20, ranged->m_nVolume) << "a new track starts at the bottom of its range";
    EXPECT_EQ(20u, ranged->m_pSoundObject->GetVolume());

    player.SetVolume(50);
    EXPECT_EQ(20, ranged->m_nVolume) << "nothing plays: the volume is only kept";
    player.Start(true);
    EXPECT_EQ(MusicCommand::Idle, player.GetState());
    EXPECT_TRUE(ranged->IsPlaying());
    // 20 + (60 - 20) * 50 / 100 = 40.
    EXPECT_EQ(40, ranged->m_nVolume) << "50 in the range 20 to 60";
    EXPECT_EQ(40u, ranged->m_pSoundObject->GetVolume());

    // Muting twice restores every track, also the one that is not playing.
    player.m_tracks[1]->SetVolume(70);
    player.ToggleMute();
    EXPECT_EQ(0u, ranged->m_pSoundObject->GetVolume());
    EXPECT_EQ(0u, player.m_tracks[1]->m_pOggStream->m_pStream->GetVolume());
    player.ToggleMute();
    EXPECT_EQ(40u, ranged->m_pSoundObject->GetVolume());
    EXPECT_EQ(70u, player.m_tracks[1]->m_pOggStream->m_pStream->GetVolume());

    // Start(true) made the track loop, so Stop leaves it playing.
    player.Stop(); // looping: the track plays on
    EXPECT_TRUE(ranged->IsPlaying());
}

TEST_F(MusicWithoutBass, DirectShowTrackStopsTwiceAndKeepsItsVolumeWhileMuted)
{
    DirectShowObject track;
    ASSERT_TRUE(track.Init());
    CLogCapture log;
    // The missing file makes the graph's RenderFile fail, and the failure is logged.
    EXPECT_FALSE(track.Open(WorkPath("nothing-here.mp3")));
    EXPECT_TRUE(log.Has("m_pGraphBuilder->RenderFile FAILED: "));

    DirectShowObject wave;
    ASSERT_TRUE(wave.Init());
    ASSERT_TRUE(wave.Open(WriteTone("show.wav", 550, 0.5, false)));
    EXPECT_TRUE(wave.SetVolume(50));
    wave.ToggleMute();
    // While muted the new volume is kept but not sent; the graph stays at -10000, the level the
    // volume table gives for 0%.
    EXPECT_TRUE(wave.SetVolume(80));
    long volume = 0;
    wave.m_pBasicAudio->get_Volume(&volume);
    EXPECT_EQ(-10000, volume) << "kept while muted";
    wave.ToggleMute();
    wave.m_pBasicAudio->get_Volume(&volume);
    // On unmute the volume asked for while muted is applied.
    EXPECT_EQ(PercentToVolume(80), volume);
    ASSERT_TRUE(wave.Play(false));
    EXPECT_TRUE(wave.Stop());
    EXPECT_TRUE(wave.Stop()) << "a second stop does nothing";
    EXPECT_EQ(DirectShowObject::Stopped, wave.GetState());

    // Played to its end without looping, the graph stops by itself.
    ASSERT_TRUE(wave.Play(false));
    const DWORD start = GetTickCount();
    // A 0.5 s wave; the minute only guards against a hang.
    while (wave.IsRunning() && GetTickCount() - start < 60000)
        Sleep(20);
    EXPECT_FALSE(wave.IsRunning());
}

namespace
{
// Processor time of a thread, in milliseconds.
double ThreadMilliseconds(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return -1.0;
    auto ticks = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // FILETIME counts 100 ns ticks, so dividing by 10000 gives milliseconds; 25 ms of kernel time
    // plus user time is 250000 ticks.
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;
}
} // namespace

// A graph paused behind the track's back answers "wrong state" at once: the worker waits between
// its questions instead of spinning, and stops the track after a while.
TEST_F(MusicWithoutBass, DirectShowWorkerWaitsOnAGraphThatDoesNotRun)
{
    CLogCapture log;
    DirectShowObject wave;
    ASSERT_TRUE(wave.Init());
    ASSERT_TRUE(wave.Open(WriteTone("paused.wav", 550, 3.0, false)));
    ASSERT_TRUE(wave.Play(true));
    Sleep(200);
    // Pausing the graph directly makes WaitForCompletion with no timeout answer VFW_E_WRONG_STATE
    // at once, the answer the worker keeps getting.
    ASSERT_EQ(S_OK, wave.m_pMediaControl->Pause());
    long code = 0;
    ASSERT_EQ(VFW_E_WRONG_STATE, wave.m_pMediaEvent->WaitForCompletion(0, &code));
    const double before = ThreadMilliseconds(wave.GetHandle());
    ASSERT_GE(before, 0.0);
    const DWORD slept = GetTickCount();
    Sleep(1000);
    const double busy = ThreadMilliseconds(wave.GetHandle()) - before;
    // Over the time that passed: a busy machine can wake this thread late.
    const DWORD elapsed = GetTickCount() - slept;
    // Under 15% of the elapsed time: over 1000 ms the worker may use at most 150 ms of processor
    // time.
    EXPECT_LT(busy, 0.15 * elapsed) << "processor time of the worker in " << elapsed << " ms";
    // After a second the worker has not stopped the track yet.
    EXPECT_TRUE(wave.IsRunning());

    const DWORD start = GetTickCount();
    while (wave.IsRunning() && GetTickCount() - start < 60000)
        Sleep(20);
    EXPECT_FALSE(wave.IsRunning());
    EXPECT_TRUE(log.Has("the graph does not run; stopped")) << log.Text();
}

class MusicWithBass : public MusicTest
{
};

TEST_F(MusicWithBass, FoundAndUsedForPlayback)
{
    CLogCapture log;
    CMusicPlayer player;
    ASSERT_TRUE(player.IsBassLoaded()) << log.Text();
    // The version is logged in hex, without its leading zero.
    EXPECT_TRUE(log.Has("Using bass library 2041100\n"));
    EXPECT_TRUE(log.Has("Bass: FAILED to load basswma.dll with error: 2!\n"));
    EXPECT_TRUE(log.Has("Bass: FAILED to load bass_aac.dll with error: 2!\n"));
    // Initialised on device -1 at 44100 Hz with no flags.
    EXPECT_NE(std::string::npos, BassCalls().find("Init -1 44100 0;"));

    ASSERT_TRUE(player.AddTrack(WriteTone("one-bass.ogg", 440, 0.3, true), 0, 1, 0, 100));
    ASSERT_TRUE(player.AddTrack(WriteTone("two-bass.wav", 440, 0.3, false), 0, 2, 0, 100));
    // A nonzero handle shows the library opened this track.
    EXPECT_NE(0u, player.m_tracks[0]->m_hStream);
    // A file the library cannot open falls back to our own players by its kind.
    ASSERT_TRUE(player.AddTrack(WriteTone("plain.ogg", 440, 0.3, true), 0, 1, 0, 100));
    EXPECT_TRUE(log.Has("BASS_StreamCreateFile FAILED with error: 2!\n"));
    EXPECT_EQ(0u, player.m_tracks[2]->m_hStream);
    EXPECT_NE(nullptr, player.m_tracks[2]->m_pOggStream);

    player.Start(false);
    // Forty updates without sleeping, so the order of the Play entries comes from the player
    // alone.
    for (int frame = 0; frame < 40; ++frame)
        player.Update();
    const std::string calls = BassCalls();
    const size_t first = calls.find("Play " + WorkPath("one-bass.ogg"));
    const size_t second = calls.find("Play " + WorkPath("two-bass.wav"));
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << calls;
}

TEST_F(MusicWithBass, PlaylistOfTracksThatNeverPlayEndsAfterOnePass)
{
    CLogCapture log;
    std::string calls;
    {
        CMusicPlayer player;
        // Names holding "silent" fail to play, so no track of this list ever plays.
        ASSERT_TRUE(player.AddTrack(WriteTone("silent1-bass.ogg", 440, 0.3, true), 0, 1, 0, 100));
        ASSERT_TRUE(player.AddTrack(WriteTone("silent2-bass.ogg", 440, 0.3, true), 0, 1, 0, 100));
        player.Start(false);
        for (int frame = 0; frame < 20; ++frame)
            player.Update();
        EXPECT_TRUE(player.m_commands.empty());
        EXPECT_EQ(MusicCommand::Idle, player.GetState());
        calls = BassCalls();
    }
    EXPECT_EQ(1u, log.CountOf("no track of the list plays"));
    size_t plays = 0;
    // Each search starts one past the last match, so every Play entry is counted once.
    for (size_t at = calls.find("Play "); at != std::string::npos; at = calls.find("Play ", at + 1))
        ++plays;
    EXPECT_EQ(2u, plays) << "each track tried once";
}

class MusicWithPartialBass : public MusicTest
{
};

TEST_F(MusicWithPartialBass, MissingEntryPointFallsBackToOurPlayers)
{
    CLogCapture log;
    CMusicPlayer player;
    // This library lacks BASS_ChannelGetLength, so the player refuses it, logs the version and
    // uses its own players.
    EXPECT_FALSE(player.IsBassLoaded());
    EXPECT_TRUE(log.Has("Can't use bass library 2041100\n"));
    ASSERT_TRUE(player.AddTrack(WriteTone("partial-bass.ogg", 440, 0.3, true), 0, 1, 0, 100));
    EXPECT_EQ(0u, player.m_tracks[0]->m_hStream);
    EXPECT_NE(nullptr, player.m_tracks[0]->m_pOggStream);
}
