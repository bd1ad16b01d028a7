/*
 * Tests the WAV and Ogg readers by writing synthesized 440 Hz tones to work files, opening them
 * and checking four things: the reported format, the remaining byte size and frame count, the
 * decoded PCM against the source tone, and the behaviour on reset, double close, unplayable
 * formats and damaged headers. Resource reading runs in a copy of this executable that has tones
 * embedded as RT_RCDATA resources. An environment variable set around its start lets
 * SoundReadInResources run there, and the copy writes a marker file only if its checks pass.
 * ReadAll and ReadDamaged drive a reader either to its end or the way a looping sound would.
 */
#include "../Effects/LogCapture.h"
#include "SoundTestSupport.h"

#include <Engine/SoundRead.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "TestProcessStart.h"

namespace
{
// Half of the full 16-bit scale; a tenth of it, about 1638, is the largest sample error allowed
// after lossy Ogg coding, while WAV must match exactly.
const double Amplitude = 0.5 * 32767;

// Reusing a name overwrites the earlier file; a failed write is recorded as a test failure but the
// path is still returned, so the caller's Open fails on it too.
std::string WriteTone(const std::string& name, bool ogg, double seconds, int rate, int channels)
{
    const std::vector<int16_t> pcm = Tone(440, seconds, rate, channels);
    const std::string path = WorkPath(name);
    EXPECT_TRUE(WriteBytes(path, ogg ? OggBytes(pcm, channels, rate) : WaveBytes(pcm, channels, rate)));
    return path;
}

// Largest difference between decoded samples and the tone they were made from.
int LargestError(const std::vector<BYTE>& bytes, double seconds, int rate, int channels)
{
    // The tone is rebuilt with the same arguments, so sample i of the decode is compared with
    // sample i of the source, channels interleaved alike.
    const std::vector<int16_t> tone = Tone(440, seconds, rate, channels);
    // The decoded bytes are read as 16-bit samples, two bytes each.
    const int16_t* decoded = reinterpret_cast<const int16_t*>(bytes.data());
    int largest = 0;
    // Only the overlap of the two is compared, so a shorter decode is measured on what it has.
    for (size_t i = 0; i < tone.size() && i < bytes.size() / 2; ++i)
        largest = std::max(largest, abs(decoded[i] - tone[i]));
    return largest;
}

// Reads a damaged sound as a looping sound would: to its end or first error, then from the
// start again, three times. Only surviving counts.
void ReadDamaged(CSoundRead& reader)
{
    // Large enough for a few whole Ogg pages per read.
    std::vector<BYTE> block(30000);
    for (int pass = 0; pass < 3; ++pass)
    {
        // At most 200 reads of 30000 bytes per pass, so a reader that never reports its end cannot
        // hang the test.
        for (int reads = 0; reads < 200; ++reads)
        {
            DWORD read = 0;
            // A failed or empty read ends the pass the way the end of a looping sound does; Reset
            // then starts it again.
            if (FAILED(reader.Read(DWORD(block.size()), block.data(), &read)) || read == 0)
                break;
        }
        reader.Reset();
    }
}

std::vector<BYTE> ReadAll(CSoundRead& reader)
{
    // Sized from GetSize plus slack so a normal reader fits without growing.
    std::vector<BYTE> all(reader.GetSize() + 1000);
    DWORD total = 0;
    for (;;)
    {
        DWORD read = 0;
        // Every read, even the last one that returns nothing, must give S_OK: the end of data is
        // not an error.
        EXPECT_EQ(S_OK, reader.Read(30000, all.data() + total, &read));
        if (read == 0)
            break;
        total += read;
        // Keeps at least 30000 free bytes past total, so the next read never writes past the
        // vector.
        if (total + 30000 > all.size())
            all.resize(total + 30000);
    }
    // Trimmed to the bytes actually decoded so the size can be compared with GetSize.
    all.resize(total);
    return all;
}
}

TEST(WaveSoundRead, SizeFallsAsDataIsReadAndReturnsOnReset)
{
    CWaveSoundRead reader;
    // Half a second of mono 16-bit at 22050 Hz is 11025 samples, 22050 bytes of data.
    ASSERT_EQ(S_OK, reader.Open(0, WriteTone("read.wav", false, 0.5, 22050, 1).c_str()));
    const WAVEFORMATEX format = reader.GetFormat();
    EXPECT_EQ(WAVE_FORMAT_PCM, format.wFormatTag);
    EXPECT_EQ(1, format.nChannels);
    EXPECT_EQ(22050u, format.nSamplesPerSec);
    EXPECT_EQ(44100u, format.nAvgBytesPerSec);
    EXPECT_EQ(0, format.cbSize);
    EXPECT_EQ(22050u, reader.GetSize());
    // This reader reports no sample count.
    EXPECT_EQ(0u, reader.GetSamplesLeft());

    std::vector<BYTE> data(30000);
    DWORD read = 0;
    ASSERT_EQ(S_OK, reader.Read(10000, data.data(), &read));
    EXPECT_EQ(10000u, read);
    // 22050 - 10000 = 12050 bytes remain.
    EXPECT_EQ(12050u, reader.GetSize());
    ASSERT_EQ(S_OK, reader.Read(20000, data.data() + 10000, &read));
    // 20000 bytes were asked for, but only the 12050 left in the data are given.
    EXPECT_EQ(12050u, read) << "no more than the data chunk";
    EXPECT_EQ(0u, reader.GetSize());
    data.resize(22050);
    // WAV stores the PCM as it is, so the decode must match the tone exactly.
    EXPECT_EQ(0, LargestError(data, 0.5, 22050, 1));

    ASSERT_EQ(S_OK, reader.Reset());
    // Reset restores the full data size.
    EXPECT_EQ(22050u, reader.GetSize());
    EXPECT_EQ(S_OK, reader.Close());
    // Both closes return S_OK.
    EXPECT_EQ(S_OK, reader.Close());
}

TEST(OggSoundRead, FormatsOfStereoAndMonoStreams)
{
    const struct
    {
        int rate, channels;
        WORD blockAlign;
        DWORD bytesPerSecond;
    } table[] = {{44100, 2, 4, 176400}, {22050, 1, 2, 44100}};
    for (const auto& row : table)
    {
        COggSoundRead reader;
        ASSERT_EQ(S_OK, reader.Open(0, WriteTone("format.ogg", true, 1.0, row.rate, row.channels).c_str()));
        const WAVEFORMATEX format = reader.GetFormat();
        EXPECT_EQ(WAVE_FORMAT_PCM, format.wFormatTag);
        EXPECT_EQ(row.channels, format.nChannels);
        EXPECT_EQ(static_cast<DWORD>(row.rate), format.nSamplesPerSec);
        EXPECT_EQ(16, format.wBitsPerSample);
        EXPECT_EQ(row.blockAlign, format.nBlockAlign);
        EXPECT_EQ(row.bytesPerSecond, format.nAvgBytesPerSec);
        EXPECT_EQ(static_cast<DWORD>(row.rate) * row.blockAlign, reader.GetSize());
        EXPECT_EQ(static_cast<DWORD>(row.rate), reader.GetSamplesLeft());
    }
}

TEST(OggSoundRead, DecodesTheWholeToneAndStopsAtItsEnd)
{
    COggSoundRead reader;
    ASSERT_EQ(S_OK, reader.Open(0, WriteTone("decode.ogg", true, 1.5, 44100, 2).c_str()));
    const DWORD size = reader.GetSize();
    // 1.5 s * 44100 frames * 4 bytes = 264600.
    ASSERT_EQ(264600u, size);

    // Every block lands behind the one before it.
    std::vector<BYTE> all = ReadAll(reader);
    EXPECT_EQ(size, all.size());
    EXPECT_LT(LargestError(all, 1.5, 44100, 2), Amplitude / 10);
    EXPECT_EQ(0u, reader.GetSamplesLeft());

    // A read of 100000 bytes near the end gives what is left, the next one nothing.
    ASSERT_EQ(S_OK, reader.Reset());
    // After Reset the count is back to 1.5 * 44100 = 66150 frames.
    EXPECT_EQ(66150u, reader.GetSamplesLeft());
    std::vector<BYTE> block(100000);
    DWORD read = 0;
    // The first read takes 100000 bytes; its count is not checked.
    ASSERT_EQ(S_OK, reader.Read(100000, block.data(), &read));
    ASSERT_EQ(S_OK, reader.Read(100000, block.data(), &read));
    EXPECT_EQ(100000u, read);
    ASSERT_EQ(S_OK, reader.Read(100000, block.data(), &read));
    // The third read gets only the remaining 264600 - 200000 = 64600 bytes.
    EXPECT_EQ(size - 200000, read);
    ASSERT_EQ(S_OK, reader.Read(100000, block.data(), &read));
    EXPECT_EQ(0u, read);

    EXPECT_EQ(S_OK, reader.Close());
    EXPECT_EQ(S_OK, reader.Close()) << "a second close does nothing";
    EXPECT_EQ(0u, reader.GetSamplesLeft());
}

// Formats DirectSound cannot play are refused at opening, with a log line: channel counts
// and rates from a changed identification header, and chained links that change format.
TEST(OggSoundRead, RefusesFormatsDirectSoundCannotPlay)
{
    const std::vector<BYTE> mono = OggBytes(Tone(440, 0.3, 22050, 1), 1, 22050);
    const std::vector<BYTE> stereo = OggBytes(Tone(440, 0.3, 44100, 2), 2, 44100, 77);
    // A mono link followed by a stereo link at another rate, so the format changes between links.
    std::vector<BYTE> chained = mono;
    chained.insert(chained.end(), stereo.begin(), stereo.end());
    const struct
    {
        const char* name;
        std::vector<BYTE> bytes;
        const char* logged;
    } table[] = {
        {"channels255.ogg", WithOggFormat(mono, 255, 22050), "has 255 channels at 22050 Hz"},
        {"channels9.ogg", WithOggFormat(mono, 9, 22050), "has 9 channels at 22050 Hz"},
        {"rate1.ogg", WithOggFormat(mono, 1, 1), "has 1 channels at 1 Hz"},
        {"rate99.ogg", WithOggFormat(mono, 1, 99), "has 1 channels at 99 Hz"},
        {"ratehuge.ogg", WithOggFormat(mono, 1, 0x7FFFFFFF), "has 1 channels at 2147483647 Hz"},
        {"chained.ogg", chained, "link 1 of "},
    };
    for (const auto& row : table)
    {
        const std::string path = WorkPath(row.name);
        ASSERT_TRUE(WriteBytes(path, row.bytes));
        // A fresh capture per row ties the checked line to this open only.
        CLogCapture log;
        COggSoundRead reader;
        EXPECT_EQ(E_FAIL, reader.Open(0, path.c_str())) << row.name;
        EXPECT_TRUE(log.Has(row.logged)) << row.name << ":\n" << log.Text();
        // A refused open leaves no size behind.
        EXPECT_EQ(0u, reader.GetSize()) << row.name;
    }

    // A chain whose links share the format plays through.
    std::vector<BYTE> same = mono;
    // The second link has the first link's channels and rate.
    const std::vector<BYTE> second = OggBytes(Tone(440, 0.3, 22050, 1), 1, 22050, 78);
    same.insert(same.end(), second.begin(), second.end());
    ASSERT_TRUE(WriteBytes(WorkPath("chained-same.ogg"), same));
    COggSoundRead reader;
    ASSERT_EQ(S_OK, reader.Open(0, WorkPath("chained-same.ogg").c_str()));
    // Two links of 0.3 s at 22050 Hz are 6615 frames each, 2 bytes per frame, 26460 bytes in all.
    EXPECT_EQ(2u * 2 * 6615, ReadAll(reader).size());
}

// One changed bit in the code books with valid page check sums: the decoder must refuse or
// decode, never divide by zero (libvorbis kept half-built books after a failed set-up, and
// decoding again used them).
TEST(OggSoundRead, SurvivesDamagedHeadersThatPassThePageChecks)
{
    const std::vector<BYTE> ogg = OggBytes(Tone(440, 0.3, 22050, 1), 1, 22050);
    // 96 copies, each with one flipped header bit.
    const std::vector<std::vector<BYTE>> damaged = OggHeaderBitFlips(ogg, 96);
    ASSERT_EQ(96u, damaged.size());
    int opened = 0;
    for (size_t i = 0; i < damaged.size(); ++i)
    {
        const std::string path = WorkPath("damaged.ogg");
        ASSERT_TRUE(WriteBytes(path, damaged[i]));
        COggSoundRead reader;
        // Refusal is an accepted outcome; only a reader that opened is read.
        if (FAILED(reader.Open(0, path.c_str())))
            continue;
        ++opened;
        ReadDamaged(reader);
    }
    // At least one copy must open, or the damaged decoding path would go untested.
    EXPECT_GT(opened, 0) << "some damage passes the opening";
}

TEST(SoundRead, NoResourceAndNoName)
{
    CLogCapture log;
    CWaveSoundRead wave;
    // An empty name fails in each reader, each with its own log line.
    EXPECT_EQ(E_FAIL, wave.Open(0, ""));
    EXPECT_TRUE(log.Has("  WaveOpenFile error: mmioOpen returned NULL\n"));
    COggSoundRead ogg;
    EXPECT_EQ(E_FAIL, ogg.Open(0, ""));
    EXPECT_TRUE(log.Has("  CCOggSoundRead::Open error: fopen call failed\n"));
    EXPECT_EQ(E_FAIL, ogg.Open(0, nullptr));
    // Set to 1 beforehand, so the check shows that the failing Read writes 0.
    DWORD read = 1;
    BYTE byte;
    EXPECT_EQ(E_FAIL, ogg.Read(1, &byte, &read));
    EXPECT_EQ(0u, read);
}

// Resources: a copy of this program gets the tones as RT_RCDATA resources and runs
// the checks below in a process of its own.
TEST(SoundReadResources, ReadFromTheProgramsOwnResources)
{
    char self[MAX_PATH] = {};
    // The running executable is copied and the copy is changed, never the running file.
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    const std::string copy = WorkPath("SoundReadResources.exe");
    ASSERT_TRUE(CopyFileA(self, copy.c_str(), FALSE));
    const std::vector<BYTE> wave = WaveBytes(Tone(440, 0.5, 22050, 1), 1, 22050);
    const std::vector<BYTE> ogg = OggBytes(Tone(440, 1.5, 44100, 2), 2, 44100);
    HANDLE update = BeginUpdateResourceA(copy.c_str(), FALSE);
    ASSERT_NE(nullptr, update);
    const WORD language = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    // The WAV tone goes in under number 301, the Ogg tone under the name TONE.OGG.
    ASSERT_TRUE(UpdateResourceA(update, RT_RCDATA, MAKEINTRESOURCEA(301), language, const_cast<BYTE*>(wave.data()),
                                static_cast<DWORD>(wave.size())));
    ASSERT_TRUE(UpdateResourceA(update, RT_RCDATA, "TONE.OGG", language, const_cast<BYTE*>(ogg.data()),
                                static_cast<DWORD>(ogg.size())));
    // Damaged copies read from memory.
    const std::vector<std::vector<BYTE>> damaged = OggHeaderBitFlips(OggBytes(Tone(440, 0.3, 22050, 1), 1, 22050), 48);
    // The damaged copies are named DAMAGED0.OGG to DAMAGED47.OGG, the names the child opens.
    for (size_t i = 0; i < damaged.size(); ++i)
    {
        const std::string name = "DAMAGED" + std::to_string(i) + ".OGG";
        ASSERT_TRUE(UpdateResourceA(update, RT_RCDATA, name.c_str(), language, const_cast<BYTE*>(damaged[i].data()),
                                    static_cast<DWORD>(damaged[i].size())));
    }
    // FALSE writes the changes into the copy.
    ASSERT_TRUE(EndUpdateResourceA(update, FALSE));
    // The file the child opens when no resource 999 exists.
    WriteTone("fallback.ogg", true, 0.5, 22050, 1);

    const std::string checked = WorkPath("SoundReadResources.checked");
    // Removes a marker from an earlier run, so only this run's child can create it.
    DeleteFileA(checked.c_str());
    std::string command = "\"" + copy + "\" --gtest_filter=SoundReadInResources.*";
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // The child inherits the variable; clearing it right after keeps the parent's own
    // SoundReadInResources test skipped.
    SetEnvironmentVariableA("SOUND_READ_IN_RESOURCES", "1");
    ASSERT_TRUE(
        CreateTestProcess(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    SetEnvironmentVariableA("SOUND_READ_IN_RESOURCES", nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
    // Starts at 1, so an unread exit code counts as a failure.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    EXPECT_EQ(0u, exitCode) << "the checks in the copy failed";
    // An exit code of 0 alone would also come from a child whose tests were all skipped or
    // filtered out; the marker shows they ran.
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(checked.c_str())) << "the checks in the copy ran";
}

TEST(SoundReadInResources, ByNumberByNameAndFallingBackToAFile)
{
    // In the normal run there are no resources, so the test skips.
    if (!getenv("SOUND_READ_IN_RESOURCES"))
        GTEST_SKIP() << "runs in the copy that holds the resources";

    CWaveSoundRead wave;
    // Resource 301 exists, so the name is not used.
    ASSERT_EQ(S_OK, wave.Open(301, "ignored"));
    EXPECT_EQ(22050u, wave.GetSize());
    std::vector<BYTE> pcm = ReadAll(wave);
    EXPECT_EQ(22050u, pcm.size());
    EXPECT_EQ(0, LargestError(pcm, 0.5, 22050, 1));
    ASSERT_EQ(S_OK, wave.Reset());
    EXPECT_EQ(22050u, wave.GetSize());
    EXPECT_EQ(S_OK, wave.Open(0x10000 + 301, "")) << "only the low 16 bits of the id count";

    COggSoundRead ogg;
    // An id of 0 looks the resource up by name.
    ASSERT_EQ(S_OK, ogg.Open(0, "TONE.OGG"));
    EXPECT_EQ(264600u, ogg.GetSize());
    pcm = ReadAll(ogg);
    EXPECT_EQ(264600u, pcm.size());
    EXPECT_LT(LargestError(pcm, 1.5, 44100, 2), Amplitude / 10);
    ASSERT_EQ(S_OK, ogg.Reset());
    EXPECT_EQ(66150u, ogg.GetSamplesLeft());
    pcm = ReadAll(ogg);
    EXPECT_EQ(264600u, pcm.size()) << "the whole tone again after a reset";
    EXPECT_EQ(S_OK, ogg.Close());

    // Each damaged resource is read from memory if it opens; surviving is all that counts.
    for (int i = 0; i < 48; ++i)
    {
        COggSoundRead damaged;
        if (SUCCEEDED(damaged.Open(0, ("DAMAGED" + std::to_string(i) + ".OGG").c_str())))
            ReadDamaged(damaged);
    }

    // No resource 999: the name is a file path.
    COggSoundRead file;
    ASSERT_EQ(S_OK, file.Open(999, WorkPath("fallback.ogg").c_str()));
    // Half a second of mono 16-bit at 22050 Hz, 22050 bytes.
    EXPECT_EQ(22050u, file.GetSize());

    // The marker is written only when every check above passed.
    if (!HasFailure())
        WriteBytes(WorkPath("SoundReadResources.checked"), {});
}
