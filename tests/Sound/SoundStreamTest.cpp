#include "../Effects/LogCapture.h"
#include "SoundCaptureFixture.h"
#include "SoundTestSupport.h"

#include <Engine/SoundDevice.h>
#include <Engine/SoundRead.h>
#include <Engine/SoundStream.h>

#include <gtest/gtest.h>

#include <memory>

namespace
{
using SoundStreamTest = CSoundCaptureTest;

std::unique_ptr<COggStream> OpenStream(const std::string& path)
{
    std::unique_ptr<COggStream> stream(new COggStream());
    EXPECT_TRUE(stream->Init());
    EXPECT_TRUE(stream->Open(0, path.c_str()));
    return stream;
}

// limitMs guards against a hang only: a busy machine may mix slower than real time.
bool WaitUntilIdle(COggStream& stream, DWORD limitMs)
{
    const DWORD start = GetTickCount();
    while (stream.IsPlaying() && GetTickCount() - start < limitMs)
        Sleep(10);
    return !stream.IsPlaying();
}

WAVEFORMATEX StereoFormat()
{
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    return format;
}
}

TEST_F(SoundStreamTest, RingSizesAndRefusals)
{
    DirectSoundStream ring;
    ASSERT_TRUE(ring.Create(g_pDS, StereoFormat()));
    EXPECT_EQ(529200u, ring.GetRingSize());
    EXPECT_EQ(529200u, ring.GetAvailableSize()) << "a new ring is empty";
    EXPECT_FALSE(ring.Stop()) << "stopping a stopped ring";

    std::vector<BYTE> block(529200 - 40000, 0);
    ASSERT_TRUE(ring.AddSoundData(block.data(), static_cast<DWORD>(block.size())));
    EXPECT_EQ(40000u, ring.GetAvailableSize());
    {
        CLogCapture log;
        std::vector<BYTE> tooMuch(40960, 0);
        EXPECT_FALSE(ring.AddSoundData(tooMuch.data(), 40960));
        EXPECT_TRUE(log.Has("DirectSoundStream::AddSoundData: GetAvailableSize() < dwSize\n"));
        EXPECT_EQ(40000u, ring.GetAvailableSize()) << "nothing was queued";
    }
    // Filled to the play cursor: full, not empty.
    ASSERT_TRUE(ring.AddSoundData(block.data(), 40000));
    EXPECT_EQ(0u, ring.GetAvailableSize());
    EXPECT_FALSE(ring.AddSoundData(block.data(), 4));
    EXPECT_FALSE(ring.AddSoundData(nullptr, 4));
    EXPECT_FALSE(ring.AddSoundData(block.data(), 0));

    // Volume while muted is kept and applied when unmuted.
    EXPECT_TRUE(ring.SetVolume(50));
    EXPECT_EQ(50u, ring.GetVolume());
    ring.ToggleMute();
    EXPECT_EQ(0u, ring.GetVolume());
    EXPECT_TRUE(ring.SetVolume(10));
    EXPECT_EQ(0u, ring.GetVolume());
    ring.ToggleMute();
    EXPECT_EQ(10u, ring.GetVolume());

    DirectSoundStream noRing;
    EXPECT_FALSE(noRing.Create(nullptr, StereoFormat()));
    EXPECT_EQ(0u, noRing.GetAvailableSize());
    CLogCapture log;
    EXPECT_FALSE(noRing.Play());
    EXPECT_TRUE(log.Has("DirectSoundStream == Can't play!\n"));
}

TEST_F(SoundStreamTest, ToneLongerThanTheRingArrivesComplete)
{
    CLogCapture log;
    std::unique_ptr<COggStream> stream = OpenStream(WriteOggTone("stream.ogg", 523.25, 4.0, 44100, 2));
    ASSERT_TRUE(stream->Play(false));
    EXPECT_TRUE(stream->IsPlaying());
    EXPECT_TRUE(WaitUntilIdle(*stream, 60000)) << "the stream ends by itself";
    stream.reset();
    const CaptureAnalysis played = Finish();
    ASSERT_TRUE(played.Loud());
    EXPECT_NEAR(4.0, played.Seconds(), 0.1);
    EXPECT_LT(played.Span() - played.Seconds(), 0.2) << "nothing after the end";
    EXPECT_NEAR(523.25, played.m_fFrequency, 5.0);
    EXPECT_LT(played.m_nLongestGap, 4410u) << "no dropouts beyond a stall of the output";
    EXPECT_FALSE(log.Has("FAILED")) << log.Text();
}

TEST_F(SoundStreamTest, LoopedStreamPlaysOnWithoutGaps)
{
    // Longer than the two blocks queued at the start, so that no silence is queued (a shorter
    // looped stream gets the end's tenth of a second of silence once).
    std::unique_ptr<COggStream> stream = OpenStream(WriteOggTone("loop.ogg", 440, 1.0, 44100, 1));
    ASSERT_TRUE(stream->Play(true));
    Sleep(2500);
    EXPECT_EQ(COggStream::PlayingLooped, stream->GetState()) << "a looped stream never reaches its end";
    EXPECT_TRUE(stream->Stop());
    EXPECT_FALSE(stream->IsPlaying());
    stream.reset();
    const CaptureAnalysis played = Finish();
    ASSERT_TRUE(played.Loud());
    EXPECT_NEAR(2.5, played.Seconds(), 0.25);
    EXPECT_NEAR(440.0, played.m_fFrequency, 5.0);
    EXPECT_LT(played.m_nLongestGap, 4410u) << "the loop is seamless";
}

TEST_F(SoundStreamTest, StreamShorterThanOneBlockEndsAndCanPlayAgain)
{
    std::unique_ptr<COggStream> stream = OpenStream(WriteOggTone("short.ogg", 880, 0.1, 22050, 1));
    for (int round = 0; round < 2; ++round)
    {
        ASSERT_TRUE(stream->Play(false));
        EXPECT_TRUE(WaitUntilIdle(*stream, 60000)) << round;
        EXPECT_EQ(COggStream::Idle, stream->GetState());
    }
    stream.reset();
    const CaptureAnalysis played = Finish();
    EXPECT_EQ(2u, played.m_nSegments);
    EXPECT_NEAR(0.2, played.Seconds(), 0.02);
    EXPECT_NEAR(880.0, played.m_fFrequency, 10.0);
}

TEST_F(SoundStreamTest, StartingAndStoppingLeaksNothing)
{
    const std::string path = WriteOggTone("cycle.ogg", 440, 1.0, 22050, 2);
    {
        // Warm up whatever the system creates once.
        std::unique_ptr<COggStream> stream = OpenStream(path);
        stream->Play(false);
        Sleep(50);
    }
    Sleep(200);
    const DWORD threads = ThreadCount();
    const DWORD handles = HandleCount();
    DWORD slowest = 0;
    int overASecond = 0;
    const auto timed = [&](DWORD start) {
        const DWORD took = GetTickCount() - start;
        slowest = std::max(slowest, took);
        if (took >= 1000)
            ++overASecond;
    };
    for (int i = 0; i < 100; ++i)
    {
        std::unique_ptr<COggStream> stream = OpenStream(path);
        ASSERT_TRUE(stream->Play(i % 2 == 0));
        Sleep(i % 10);
        DWORD start = GetTickCount();
        EXPECT_TRUE(stream->Stop());
        timed(start);
        if (i % 3 == 0)
        {
            ASSERT_TRUE(stream->Play(false)); // deleted while playing
        }
        start = GetTickCount();
        stream.reset();
        timed(start);
    }
    // The system's own helpers may end a moment after the streams: wait for them, a minute at most.
    const DWORD settle = GetTickCount();
    while ((ThreadCount() > threads || HandleCount() > handles) && GetTickCount() - settle < 60000)
        Sleep(50);
    // No stop or delete waits for a timer: a wait for one would hold back each of the 200 calls by a
    // second or more; a machine that keeps this program's threads waiting holds back a few.
    EXPECT_LE(overASecond, 5) << "the slowest took " << slowest << " ms";
    EXPECT_LE(ThreadCount(), threads);
    EXPECT_LE(HandleCount(), handles);
}

TEST_F(SoundStreamTest, BrokenStreamsEndWithALogLine)
{
    // Broken two thirds in, well behind the two blocks queued at the start.
    const std::vector<BYTE> garbled = GarbledPage(OggBytes(Tone(440, 6.0, 22050, 1), 1, 22050));
    ASSERT_TRUE(WriteBytes(WorkPath("garbled-stream.ogg"), garbled));
    ASSERT_TRUE(WriteBytes(WorkPath("text-stream.ogg"), std::vector<BYTE>(3000, 'x')));
    {
        CLogCapture log;
        COggStream stream;
        ASSERT_TRUE(stream.Init());
        EXPECT_FALSE(stream.Open(0, WorkPath("text-stream.ogg").c_str()));
        EXPECT_TRUE(log.Has("m_pOggStream->Open 0 "));
        EXPECT_FALSE(stream.Play(false));
    }
    CLogCapture log;
    std::unique_ptr<COggStream> stream = OpenStream(WorkPath("garbled-stream.ogg"));
    ASSERT_TRUE(stream->Play(false));
    EXPECT_TRUE(WaitUntilIdle(*stream, 60000));
    EXPECT_TRUE(log.Has("  COggSoundRead::Read error: error in the stream\n"));
    stream.reset();
    const CaptureAnalysis played = Finish();
    EXPECT_GT(played.Seconds(), 1.5);
    EXPECT_LT(played.Seconds(), 4.5) << "the sound ends at the broken part";
}

// The ring is sized from the file's byte rate: a format DirectSound cannot play is refused,
// and a low rate still gets a ring that holds the decoder's blocks.
TEST_F(SoundStreamTest, RingRefusesUnplayableFormatsAndHoldsTheDecodeBlocks)
{
    const struct
    {
        WAVEFORMATEX format;
        const char* logged;
    } refused[] = {
        {{WAVE_FORMAT_PCM, 2, 1, 4, 4, 16, 0}, "a rate outside 100 to 200000 Hz"},
        {{WAVE_FORMAT_PCM, 0, 44100, 0, 0, 16, 0}, "not 1 to 8 channels"},
        {{WAVE_FORMAT_PCM, 255, 44100, 44100 * 510, 510, 16, 0}, "not 1 to 8 channels"},
        {{WAVE_FORMAT_PCM, 2, 44100, 176400, 3, 16, 0}, "a block alignment that does not fit"},
        {{WAVE_FORMAT_PCM, 2, 44100, 4, 4, 16, 0}, "a byte rate that does not fit"},
    };
    for (const auto& row : refused)
    {
        CLogCapture log;
        DirectSoundStream ring;
        EXPECT_FALSE(ring.Create(g_pDS, row.format)) << row.logged;
        EXPECT_TRUE(log.Has(row.logged)) << log.Text();
        EXPECT_EQ(0u, ring.GetAvailableSize());
    }
    DirectSoundStream low;
    const WAVEFORMATEX mono8k = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    ASSERT_TRUE(low.Create(g_pDS, mono8k, 163841));
    EXPECT_EQ(163842u, low.GetRingSize()) << "whole frames, at least the minimum";

    // A stream of a low-rate file plays to its end.
    ASSERT_TRUE(WriteBytes(WorkPath("low-rate.ogg"), OggBytes(Tone(440, 0.5, 8000, 1), 1, 8000)));
    std::unique_ptr<COggStream> stream = OpenStream(WorkPath("low-rate.ogg"));
    ASSERT_TRUE(stream->Play(false));
    EXPECT_TRUE(WaitUntilIdle(*stream, 60000));
}

// Damaged code books with valid page check sums: the stream's decoder tries again after a
// failed read, which reached libvorbis's half-built books and divided by zero.
TEST_F(SoundStreamTest, DamagedHeadersEndTheStreamWithoutACrash)
{
    const std::vector<std::vector<BYTE>> damaged =
        OggHeaderBitFlips(OggBytes(Tone(440, 0.3, 22050, 1), 1, 22050), 24);
    for (size_t i = 0; i < damaged.size(); ++i)
    {
        const std::string path = WorkPath("damaged-stream.ogg");
        ASSERT_TRUE(WriteBytes(path, damaged[i]));
        COggStream stream;
        ASSERT_TRUE(stream.Init());
        if (!stream.Open(0, path.c_str()) || !stream.Play(false))
            continue;
        EXPECT_TRUE(WaitUntilIdle(stream, 60000)) << i;
    }
}

TEST(SoundStreamWithoutDevice, OpenRefuses)
{
    const std::string path = WriteOggTone("nodevice.ogg", 440, 0.2, 22050, 1);
    COggStream stream;
    ASSERT_TRUE(stream.Init());
    EXPECT_FALSE(stream.Open(0, path.c_str()));
    EXPECT_FALSE(stream.Play(false));
    EXPECT_FALSE(stream.IsPlaying());
}
