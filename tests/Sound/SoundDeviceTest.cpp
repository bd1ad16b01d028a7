/*
 * Tests the sound device layer and SoundObject: volume conversion, speaker sentences, calls made
 * with no device, device start and release, the 3-D listener and buffers, playback, mute, counted
 * plays, loading progress and broken files. Fixture tests use CSoundCaptureTest, which opens the
 * device; its Finish releases the device and analyses everything played. These tests destroy their
 * sounds before calling Finish. Tests declared with TEST open the device themselves or run without
 * one.
 */
#include "../Effects/LogCapture.h"
#include "SoundCaptureFixture.h"
#include "SoundTestSupport.h"

#include <Engine/Object.h>
#include <Engine/SoundDevice.h>
#include <Engine/SoundObject.h>
#include <Engine/SoundRead.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <memory>

namespace
{
using SoundDeviceTest = CSoundCaptureTest;

// limitMs guards against a hang only: a busy machine may mix slower than real time.
void WaitWhilePlaying(SoundObject& sound, DWORD limitMs)
{
    // The unsigned difference stays right across a wrap of GetTickCount.
    const DWORD start = GetTickCount();
    while (sound.IsPlaying() && GetTickCount() - start < limitMs)
        Sleep(10);
}
}

TEST(SoundVolume, PercentAndDecibelTable)
{
    const struct
    {
        DWORD percent;
        LONG volume;
    } table[] = {{0, -10000}, {1, -10000}, {10, -5000}, {50, -1505}, {100, 0}, {200, 1505}};
    for (const auto& row : table)
        EXPECT_EQ(row.volume, PercentToVolume(row.percent)) << row.percent << "%";
    EXPECT_EQ(0u, VolumeToPercent(-10000));
    EXPECT_EQ(50u, VolumeToPercent(-1505));
    EXPECT_EQ(100u, VolumeToPercent(0));
    EXPECT_EQ(10u, VolumeToPercent(-5000));
    // The round trip starts at 2, because 0 and 1 share -10000 and that comes back as 0.
    for (DWORD percent = 2; percent <= 100; ++percent)
        EXPECT_EQ(percent, VolumeToPercent(PercentToVolume(percent))) << percent << "%";
}

TEST(SoundSpeakers, ConfigurationSentences)
{
    // Each stereo arc adds its own sentence after this one.
    const std::string stereo = "The audio is played through stereo speakers.\n";
    const struct
    {
        DWORD config;
        std::string text;
    } table[] = {
        {DSSPEAKER_DIRECTOUT, "The audio is passed through directly, without being configured for speakers."},
        {DSSPEAKER_HEADPHONE, "The audio is played through headphones."},
        {DSSPEAKER_MONO, "The audio is played through a single speaker."},
        {DSSPEAKER_QUAD, "The audio is played through quadraphonic speakers."},
        {DSSPEAKER_COMBINED(DSSPEAKER_STEREO, 20), stereo + "The speakers are directed over an arc of 20 degrees."},
        {DSSPEAKER_COMBINED(DSSPEAKER_STEREO, 10), stereo + "The speakers are directed over an arc of 10 degrees."},
        {DSSPEAKER_COMBINED(DSSPEAKER_STEREO, 5), stereo + "The speakers are directed over an arc of 5 degrees."},
        {DSSPEAKER_COMBINED(DSSPEAKER_STEREO, 180), stereo + "The speakers are directed over an arc of 180 degrees."},
        {DSSPEAKER_COMBINED(DSSPEAKER_STEREO, 7), stereo},
        {DSSPEAKER_SURROUND, "The audio is played through surround speakers."},
        {DSSPEAKER_5POINT1, "The audio is played through a speaker arrangement of five surround speakers with a subwoofer."},
        {DSSPEAKER_7POINT1,
         "The audio is played through a speaker arrangement of seven surround speakers with a subwoofer."},
        {9, "unknown speaker config"},
    };
    // An arc of 7 degrees gives only the stereo sentence, and config 9 gives the unknown text.
    for (const auto& row : table)
        EXPECT_EQ(row.text, SpeakerConfigText(row.config)) << std::hex << row.config;
    // No device is open here, so the device query falls back to the unknown text.
    EXPECT_EQ("unknown speaker config", GetSoundDeviceSpeakerConfig()) << "no device";
}

TEST(SoundWithoutDevice, EverythingRefusesWithALogLine)
{
    // Earlier tests must have released the device.
    ASSERT_EQ(nullptr, g_pDS);
    CLogCapture log;
    SoundObject sound;
    // The reader kinds used in this file are 0 for a wave file and 1 for an Ogg file; the fourth
    // argument asks for a 3-D buffer.
    EXPECT_EQ(E_FAIL, sound.Create(0, WriteWaveTone("nodevice.wav", 440, 0.1, 22050, 1), 0, true, false));
    EXPECT_TRUE(log.Has("  SoundObject error: No DirectSound interface\n"));
    EXPECT_EQ(E_FAIL, sound.PlayBuffer(false));
    const float factor = g_dsListenerParams.flDistanceFactor;
    EXPECT_EQ(E_FAIL, SetDistanceFactor(factor + 2.0f));
    // The distance factor is stored only when a listener takes it.
    EXPECT_EQ(factor, g_dsListenerParams.flDistanceFactor) << "nothing stored without a listener";
    EXPECT_EQ(E_FAIL, UpdateListener(D3DXVECTOR3(1, 2, 3), D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 1, 0),
                                     D3DXVECTOR3(0, 0, 1), 0.0f));
    // The record is updated even though sending fails. Scene y and z are swapped for DirectSound,
    // so (1, 2, 3) is kept with y 3 and z 2.
    EXPECT_FLOAT_EQ(3.0f, g_dsListenerParams.vPosition.y) << "the record keeps the new values";
    EXPECT_FLOAT_EQ(2.0f, g_dsListenerParams.vPosition.z);
}

TEST_F(SoundDeviceTest, StartLogsTheDeviceAndReleaseLogsEachInterface)
{
    EXPECT_NE(nullptr, g_pDS);
    EXPECT_NE(nullptr, g_pDSBPrimary);
    EXPECT_NE(nullptr, g_pDSListener);
    EXPECT_EQ(sizeof(DS3DLISTENER), g_dsListenerParams.dwSize);
    WAVEFORMATEX format = {};
    ASSERT_EQ(DS_OK, g_pDSBPrimary->GetFormat(&format, sizeof(format), nullptr));
    // The primary buffer is expected at 2 channels, 44100 Hz and 16 bits.
    EXPECT_EQ(2, format.nChannels);
    EXPECT_EQ(44100u, format.nSamplesPerSec);
    EXPECT_EQ(16, format.wBitsPerSample);

    CLogCapture log;
    ReleaseDirectSound();
    const std::string text = log.Text();
    const size_t primary = text.find(" Release g_pDSBPrimary\n");
    const size_t listener = text.find(" Release g_pDSListener\n");
    const size_t device = text.find(" Release g_pDS\n");
    // The release order is primary buffer, then listener, then device.
    EXPECT_TRUE(primary < listener && listener < device) << text;
    EXPECT_EQ(nullptr, g_pDS);
    EXPECT_EQ(nullptr, g_pDSBPrimary);
    EXPECT_EQ(nullptr, g_pDSListener);
    // All three pointers are already null, so this release only logs.
    ReleaseDirectSound(); // a second release only logs
}

TEST(SoundDeviceStart, LogsDevicesCapabilitiesAndSpeakers)
{
    CLogCapture log;
    ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
    DWORD config = 0;
    ASSERT_EQ(DS_OK, g_pDS->GetSpeakerConfig(&config));
    const std::string speakers = GetSoundDeviceSpeakerConfig();
    EXPECT_EQ(SpeakerConfigText(config), speakers);
    ReleaseDirectSound();
    EXPECT_TRUE(log.Has(" Sound device: ")) << log.Text();
    EXPECT_TRUE(log.Has(" Device module: "));
    EXPECT_TRUE(log.Has(" Sound device parameters:\n"));
    EXPECT_TRUE(log.Has("  supports sample rates from "));
    EXPECT_TRUE(log.Has("  maximum number of static 3-D buffers "));
    // Only the speakers' last line, the part after the final newline, is searched for in the log.
    EXPECT_TRUE(log.Has(speakers.substr(speakers.rfind('\n') + 1) + "\n")) << "the speakers' last line";
    EXPECT_FALSE(log.Has("error"));
}

TEST_F(SoundDeviceTest, ListenerGetsDirectSoundAxesAndKeepsTheDistanceFactor)
{
    // The factor is set before the update, which must send it again.
    EXPECT_EQ(DS_OK, SetDistanceFactor(0.25f));
    ASSERT_EQ(DS_OK, UpdateListener(D3DXVECTOR3(1, 2, 3), D3DXVECTOR3(4, 5, 6), D3DXVECTOR3(0, 1, 0),
                                    D3DXVECTOR3(0, 0, 1), 0.0f));
    DS3DLISTENER sent = {};
    sent.dwSize = sizeof(sent);
    ASSERT_EQ(DS_OK, g_pDSListener->GetAllParameters(&sent));
    // Scene y and z swap for DirectSound. Position (1, 2, 3) arrives as (1, 3, 2), velocity y is
    // the scene's z of 6, front (0, 1, 0) becomes (0, 0, 1) and top (0, 0, 1) becomes (0, 1, 0).
    EXPECT_FLOAT_EQ(1.0f, sent.vPosition.x);
    EXPECT_FLOAT_EQ(3.0f, sent.vPosition.y);
    EXPECT_FLOAT_EQ(2.0f, sent.vPosition.z);
    EXPECT_FLOAT_EQ(6.0f, sent.vVelocity.y);
    EXPECT_FLOAT_EQ(0.0f, sent.vOrientFront.y);
    EXPECT_FLOAT_EQ(1.0f, sent.vOrientFront.z);
    EXPECT_FLOAT_EQ(1.0f, sent.vOrientTop.y);
    EXPECT_FLOAT_EQ(0.0f, sent.vOrientTop.z);
    EXPECT_FLOAT_EQ(0.25f, sent.flDistanceFactor) << "sent again with the update";
    // The last UpdateListener argument, 0, arrives as the Doppler factor.
    EXPECT_FLOAT_EQ(0.0f, sent.flDopplerFactor);
}

TEST_F(SoundDeviceTest, WaveSoundPlaysCompletelyOnce)
{
    CLogCapture log;
    std::unique_ptr<SoundObject> sound(new SoundObject());
    ASSERT_EQ(S_OK, sound->Create(0, WriteWaveTone("tone440.wav", 440, 0.5, 22050, 1), 0, false, false));
    // 0.5 s at 22050 Hz, mono, 2 bytes a sample: 22050 bytes.
    EXPECT_EQ(22050u, sound->m_dwBufferSize);
    EXPECT_FLOAT_EQ(0.5f, sound->m_fDuration);
    EXPECT_EQ(nullptr, sound->m_pDS3DBuffer);
    ASSERT_EQ(S_OK, sound->PlayBuffer(false));
    EXPECT_TRUE(sound->IsPlaying());
    WaitWhilePlaying(*sound, 60000);
    EXPECT_FALSE(sound->IsPlaying());
    sound.reset();
    const CaptureAnalysis played = Finish();
    ASSERT_TRUE(played.Loud());
    EXPECT_NEAR(0.5, played.Seconds(), 0.03);
    EXPECT_NEAR(440.0, played.m_fFrequency, 10.0);
    EXPECT_LT(played.m_nLongestGap, 4410u) << "no dropouts beyond a stall of the output";
    // Both peaks must lie within 500 of each other.
    EXPECT_NEAR(played.m_fPeakLeft, played.m_fPeakRight, 500.0) << "a 2-D sound plays in the middle";
    EXPECT_FALSE(log.Has("error"));
}

TEST_F(SoundDeviceTest, PositionOfA3DSoundSetsItsBalance)
{
    // The listener looks along the scene's y axis with z up: x is to the right.
    ASSERT_EQ(DS_OK, UpdateListener(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 1, 0),
                                    D3DXVECTOR3(0, 0, 1), 0.0f));
    const std::string path = WriteOggTone("tone660.ogg", 660, 0.4, 44100, 1);
    double left[2] = {};
    double right[2] = {};
    // Finish releases the device, so the second side opens it again and sets the listener again
    // before its sound.
    for (int side = 0; side < 2; ++side)
    {
        if (side == 1)
        {
            ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
            UpdateListener(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 1, 0), D3DXVECTOR3(0, 0, 1),
                           0.0f);
        }
        {
            SoundObject sound;
            ASSERT_EQ(S_OK, sound.Create(0, path, 1, true, false));
            ASSERT_NE(nullptr, sound.m_pDS3DBuffer);
            // Three units to the right (side 0) or left (side 1), one ahead, at ear height.
            const D3DXVECTOR3 at(side == 0 ? 3.0f : -3.0f, 1.0f, 0.0f);
            ASSERT_EQ(DS_OK, sound.SetObjectProperties(at, D3DXVECTOR3(0, 0, 0), 1.0f, 100.0f));
            ASSERT_EQ(S_OK, sound.PlayBuffer(false));
            WaitWhilePlaying(sound, 60000);
        }
        const CaptureAnalysis played = Finish();
        ASSERT_TRUE(played.Loud()) << side;
        EXPECT_NEAR(660.0, played.m_fFrequency, 15.0);
        left[side] = played.m_fPeakLeft;
        right[side] = played.m_fPeakRight;
    }
    // Each side must have more than twice the peak of the other.
    EXPECT_GT(right[0], 2.0 * left[0]) << "a sound at +x is heard on the right";
    EXPECT_GT(left[1], 2.0 * right[1]) << "a sound at -x is heard on the left";
}

TEST_F(SoundDeviceTest, ThreeDimensionalParametersAndPosition)
{
    SoundObject sound3D;
    ASSERT_EQ(S_OK, sound3D.Create(0, WriteWaveTone("pos.wav", 440, 0.2, 22050, 1), 0, true, true));
    ASSERT_EQ(DS_OK, sound3D.SetObjectProperties(D3DXVECTOR3(1, 2, 3), D3DXVECTOR3(0, 0, 0), 0.0f, 50.0f));
    DS3DBUFFER sent = {};
    sent.dwSize = sizeof(sent);
    ASSERT_EQ(DS_OK, sound3D.m_pDS3DBuffer->GetAllParameters(&sent));
    EXPECT_FLOAT_EQ(FLT_EPSILON, sent.flMinDistance) << "a minimum distance of 0 is sent as the float epsilon";
    EXPECT_FLOAT_EQ(50.0f, sent.flMaxDistance);
    EXPECT_FLOAT_EQ(3.0f, sent.vPosition.y);
    EXPECT_EQ(static_cast<DWORD>(DS3DMODE_NORMAL), sent.dwMode);
    // GetPosition answers in scene axes, y 2 and z 3, though the buffer got y 3.
    const D3DXVECTOR3 back = sound3D.GetPosition();
    EXPECT_FLOAT_EQ(2.0f, back.y);
    EXPECT_FLOAT_EQ(3.0f, back.z);

    // An attached object carries the sound with it.
    Object carrier("Carrier");
    carrier.SetLocalPosition(D3DXVECTOR3(7, 8, 9));
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    // With an identity parent the world position equals the local one; the sound reads it only
    // after this update.
    carrier.UpdateWorldMatrix(identity);
    sound3D.SetAttachedObject(&carrier);
    EXPECT_FLOAT_EQ(8.0f, sound3D.GetPosition().y);
    carrier.SetLocalPosition(D3DXVECTOR3(-1, -2, -3));
    carrier.UpdateWorldMatrix(identity);
    // UpdateAll moves each attached sound to its object's new world position.
    SoundObject::UpdateAll();
    EXPECT_FLOAT_EQ(-3.0f, sound3D.GetPosition().z);
    sound3D.SetAttachedObject(nullptr);
    // Null is ignored, so the sound keeps the carrier.
    EXPECT_EQ(&carrier, sound3D.m_pObject) << "a sound is never detached";

    SoundObject sound2D;
    ASSERT_EQ(S_OK, sound2D.Create(0, WriteWaveTone("pos2d.wav", 440, 0.2, 22050, 1), 0, false, false));
    sound2D.SetPosition(D3DXVECTOR3(5, 5, 5));
    const D3DXVECTOR3 none = sound2D.GetPosition();
    // A 2-D sound keeps no position, so SetPosition leaves it at zero, and its 3-D properties
    // fail.
    EXPECT_EQ(0.0f, none.x + none.y + none.z);
    EXPECT_EQ(E_FAIL, sound2D.SetObjectProperties(D3DXVECTOR3(1, 1, 1), D3DXVECTOR3(0, 0, 0), 1, 2));
}

TEST_F(SoundDeviceTest, VolumeAndMute)
{
    SoundObject sound;
    ASSERT_EQ(S_OK, sound.Create(0, WriteWaveTone("volume.wav", 440, 0.2, 22050, 1), 0, false, false));
    LONG volume = 1;
    // 0% is sent as -10000 and read back as 0%.
    EXPECT_EQ(DS_OK, sound.SetVolume(0));
    sound.m_pDSBuffer->GetVolume(&volume);
    EXPECT_EQ(-10000, volume);
    EXPECT_EQ(0u, sound.GetVolume());
    EXPECT_EQ(DS_OK, sound.SetVolume(50));
    EXPECT_EQ(50u, sound.GetVolume());
    {
        CLogCapture log;
        // 200% maps to +1505, above DirectSound's maximum of 0, so the buffer rejects it.
        EXPECT_TRUE(FAILED(sound.SetVolume(200)));
        EXPECT_TRUE(log.Has("  SoundObject::SetVolume error: SetVolume for "));
        // DSERR_INVALIDPARAM is E_INVALIDARG.
        EXPECT_TRUE(log.Has("volume.wav returned E_INVALIDARG")) << log.Text();
    }
    sound.SetVolume(50);
    sound.ToggleMute();
    sound.m_pDSBuffer->GetVolume(&volume);
    EXPECT_EQ(-10000, volume);
    // While muted the call fails but keeps 10, which the unmute applies.
    EXPECT_EQ(E_FAIL, sound.SetVolume(10)) << "muted";
    EXPECT_EQ(10u, sound.m_dwVolume);
    sound.ToggleMute();
    EXPECT_EQ(10u, sound.GetVolume()) << "the volume asked for while muted applies on unmute";

    // Muting all twice restores everyone; a sound made between the two ends up muted.
    SoundObject::ToggleMuteAll();
    SoundObject later;
    ASSERT_EQ(S_OK, later.Create(0, WriteWaveTone("later.wav", 440, 0.2, 22050, 1), 0, false, false));
    SoundObject::ToggleMuteAll();
    EXPECT_EQ(10u, sound.GetVolume());
    // Created while everything was muted, this sound stays muted after the second toggle.
    EXPECT_TRUE(later.m_bMuted);
    EXPECT_EQ(0u, later.GetVolume());
}

TEST_F(SoundDeviceTest, CountedPlaysAndRestart)
{
    SoundObject sound;
    ASSERT_EQ(S_OK, sound.Create(0, WriteWaveTone("count.wav", 440, 0.15, 22050, 1), 0, false, false));
    // DWORD(3) asks for three counted plays. In the loop each end is counted and Update starts the
    // next play, until the count reaches 0.
    ASSERT_EQ(S_OK, sound.PlayBuffer(DWORD(3)));
    int ends = 0;
    const DWORD start = GetTickCount();
    while (sound.m_dwPlayCount != 0 && GetTickCount() - start < 60000)
    {
        Sleep(5);
        if (!sound.IsPlaying())
        {
            ++ends;
            sound.Update();
        }
    }
    EXPECT_EQ(3, ends);
    // Three plays of 0.15 s take 0.45 s, so at least 400 ms must pass.
    EXPECT_GE(GetTickCount() - start, 400u);

    // Playing again: a 3-D sound starts over, a 2-D sound plays on.
    SoundObject sound3D;
    ASSERT_EQ(S_OK, sound3D.Create(0, WriteWaveTone("restart.wav", 440, 1.0, 22050, 1), 0, true, false));
    ASSERT_EQ(S_OK, sound3D.PlayBuffer(false));
    ASSERT_EQ(S_OK, sound.PlayBuffer(true));
    DWORD before3D = 0, before2D = 0, after3D = 0, after2D = 0;
    // Until the 3-D sound has played about a quarter of a second, however slowly the machine mixes.
    const DWORD playing = GetTickCount();
    do
    {
        Sleep(10);
        sound3D.m_pDSBuffer->GetCurrentPosition(&before3D, nullptr);
    } while (before3D <= 12000u && GetTickCount() - playing < 60000);
    sound.m_pDSBuffer->GetCurrentPosition(&before2D, nullptr);
    ASSERT_EQ(S_OK, sound3D.PlayBuffer(false));
    ASSERT_EQ(S_OK, sound.PlayBuffer(true));
    sound3D.m_pDSBuffer->GetCurrentPosition(&after3D, nullptr);
    sound.m_pDSBuffer->GetCurrentPosition(&after2D, nullptr);
    EXPECT_GT(before3D, 4000u);
    // The position went back, so the 3-D sound started over.
    EXPECT_LT(after3D, before3D);
    EXPECT_TRUE(sound.IsPlaying());
    EXPECT_EQ(S_OK, sound.Stop());
    EXPECT_FALSE(sound.IsPlaying());
    EXPECT_FALSE(sound.m_bPlaying);
}

// Stopped during the first of three counted plays, a sound stays silent however often it is
// updated: no update starts it again, and the output holds only the part before the stop.
TEST_F(SoundDeviceTest, AStoppedCountedSoundStaysStopped)
{
    const double seconds = 2.0;
    std::unique_ptr<SoundObject> sound(new SoundObject());
    ASSERT_EQ(S_OK, sound->Create(0, WriteWaveTone("stopped.wav", 440, seconds, 22050, 1), 0, false, false));
    ASSERT_EQ(S_OK, sound->PlayBuffer(DWORD(3)));
    // Stopped once a twentieth of the first play is out, long before its end.
    DWORD played = 0, written = 0;
    // The first play is 2 s * 22050 * 2 = 88200 bytes, so the loop waits for 4410 bytes.
    while (sound->IsPlaying() && SUCCEEDED(sound->m_pDSBuffer->GetCurrentPosition(&played, &written)) &&
           played < sound->m_dwBufferSize / 20)
        Sleep(5);
    ASSERT_TRUE(sound->IsPlaying());
    ASSERT_EQ(S_OK, sound->Stop());
    // The updates that would start the two plays left; a play they start is heard to its end.
    for (int update = 0; update < 3; ++update)
    {
        SoundObject::UpdateAll();
        EXPECT_FALSE(sound->IsPlaying()) << "update " << update << " started the sound again";
        // This returns at once when nothing plays. If an update did start a play, the wait lets it
        // run to its end, and the capture grows to at least the full 2 s.
        WaitWhilePlaying(*sound, 20000);
    }
    sound.reset();
    const CaptureAnalysis output = Finish();
    ASSERT_TRUE(output.Loud());
    // A full play would last two seconds, so less means the sound stopped early.
    EXPECT_LT(output.Seconds(), seconds) << "only the part before the stop";
}

TEST_F(SoundDeviceTest, NameOfAnUnnamedSound)
{
    CLogCapture log;
    SoundObject sound;
    EXPECT_EQ(E_FAIL, sound.Create(201, "", 0, false, false));
    // An empty path is named by its id instead.
    EXPECT_EQ("Sound id 201", sound.m_strName);
    EXPECT_TRUE(log.Has("  WaveOpenFile error: mmioOpen returned NULL\n"));
    // Reader kind 7 is neither 0 nor 1.
    EXPECT_EQ(E_FAIL, sound.Create(0, "", 7, false, false)) << "unknown reader kind";
}

TEST_F(SoundDeviceTest, LoadingProgressIsToldWhileLongSoundsDecode)
{
    struct Counter : SoundObject::CLoadingProgressHandler
    {
        int calls = 0;
        void OnProgress(int done, int total) override
        {
            // Every report gives 0 for both the done and total counts.
            EXPECT_EQ(0, done);
            EXPECT_EQ(0, total);
            ++calls;
        }
    } counter;
    SoundObject::SetLoadingProgressHandler(&counter);
    SoundObject sound;
    // 2 seconds of 16-bit stereo at 44100 Hz: 352800 bytes, read in blocks of 100000.
    EXPECT_EQ(S_OK, sound.Create(0, WriteOggTone("long.ogg", 300, 2.0, 44100, 2), 1, false, false));
    SoundObject::SetLoadingProgressHandler(nullptr);
    EXPECT_EQ(4, counter.calls);
}

// Broken sound files: a log line, a sound without a buffer, no crash.
TEST_F(SoundDeviceTest, BrokenFilesGiveALogLineAndSilence)
{
    const std::vector<BYTE> wave = WaveBytes(Tone(440, 0.5, 22050, 1), 1, 22050);
    const std::vector<BYTE> ogg = OggBytes(Tone(440, 3.0, 22050, 1), 1, 22050);
    auto with = [](std::vector<BYTE> bytes, size_t at, const char* text) {
        memcpy(bytes.data() + at, text, strlen(text));
        return bytes;
    };
    auto cut = [](const std::vector<BYTE>& bytes, size_t size) {
        return std::vector<BYTE>(bytes.begin(), bytes.begin() + std::min(size, bytes.size()));
    };

    std::vector<BYTE> shortFormat = wave;
    // Offset 16 is the low byte of the "fmt " chunk's size, after the 12-byte RIFF header and the
    // chunk id.
    shortFormat[16] = 14; // "fmt " of 14 bytes
    // The "fmt " id sits at offset 12 and the "data" id at 36, so each row replaces one of them
    // with "junk".
    std::vector<BYTE> noFormat = with(wave, 12, "junk");
    std::vector<BYTE> noData = with(wave, 36, "junk");
    std::vector<BYTE> adpcm = wave;
    adpcm[20] = 2; // another format tag: its extra bytes run past the chunk
    auto put = [](std::vector<BYTE> bytes, size_t at, uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes[at + i] = static_cast<BYTE>(value >> (8 * i));
        return bytes;
    };
    // The format fields: channels at 22, rate 24, byte rate 28, block alignment 32, bits 34;
    // the data chunk's size at 40.
    const struct
    {
        const char* name;
        int kind;
        std::vector<BYTE> bytes;
        // logged is a piece of the line each broken file must leave in the log. For nine channels,
        // the block alignment of 18 and byte rate of 22050 * 18 keep only the channel count wrong.
        // For rate 1 the byte rate becomes 2. The truncated file keeps 5000 bytes while its data
        // chunk claims 22050.
        const char* logged;
    } table[] = {
        {"empty.wav", 0, {}, "  ReadMMIO error: mmioDescend returned "},
        {"text.wav", 0, std::vector<BYTE>(200, 'x'), "  ReadMMIO error: not RIFF/WAVE format\n"},
        {"avi.wav", 0, with(wave, 8, "AVI "), "  ReadMMIO error: not RIFF/WAVE format\n"},
        {"shortfmt.wav", 0, shortFormat, "  ReadMMIO error: ckIn.cksize < size of PCMWAVEFORMAT\n"},
        {"nofmt.wav", 0, noFormat, "  ReadMMIO error: mmioDescend (MMIO_FINDCHUNK) returned "},
        {"nodata.wav", 0, noData, "  WaveStartDataRead error: mmioDescend returned "},
        {"adpcm.wav", 0, adpcm, "  ReadMMIO error: mmioRead returned != size of cbExtraBytes\n"},
        {"headeronly.wav", 0, cut(wave, 30), "  ReadMMIO error: "},
        {"truncated.wav", 0, cut(wave, 5000), "  WaveStartDataRead error: the data chunk claims 22050 bytes"},
        {"hugedata.wav", 0, put(wave, 40, 0xFFFFFFF0u, 4), "  WaveStartDataRead error: the data chunk claims"},
        {"nochannels.wav", 0, put(wave, 22, 0, 2), "not 1 to 8 channels"},
        {"ninechannels.wav", 0, put(put(put(wave, 22, 9, 2), 32, 18, 2), 28, 22050 * 18, 4), "not 1 to 8 channels"},
        {"bits24.wav", 0, put(wave, 34, 24, 2), "not 8 or 16 bits a sample"},
        {"rate1.wav", 0, put(put(wave, 24, 1, 4), 28, 2, 4), "a rate outside 100 to 200000 Hz"},
        {"blockalign.wav", 0, put(wave, 32, 3, 2), "a block alignment that does not fit"},
        {"byterate.wav", 0, put(wave, 28, 4, 4), "a byte rate that does not fit"},
        {"empty.ogg", 1, {}, "  CCOggSoundRead::Open error: ov_open returned "},
        {"text.ogg", 1, std::vector<BYTE>(5000, 'x'), "  CCOggSoundRead::Open error: ov_open returned "},
        {"headers.ogg", 1, cut(ogg, 200), "  CCOggSoundRead::Open error: ov_open returned "},
        {"garbled.ogg", 1, GarbledPage(ogg), "  COggSoundRead::Read error: error in the stream\n"},
        {"missing.ogg", 1, {}, "  CCOggSoundRead::Open error: fopen call failed\n"},
        {"missing.wav", 0, {}, "  WaveOpenFile error: mmioOpen returned NULL\n"},
    };
    for (const auto& row : table)
    {
        const std::string path = WorkPath(row.name);
        // A file left by an earlier run is deleted, so the "missing" rows find nothing; only those
        // rows are not written.
        DeleteFileA(path.c_str());
        if (strncmp(row.name, "missing", 7) != 0)
        {
            ASSERT_TRUE(WriteBytes(path, row.bytes));
        }
        CLogCapture log;
        SoundObject sound;
        // Each broken file is created as a 3-D sound, which must fail and leave no buffer.
        EXPECT_TRUE(FAILED(sound.Create(0, path, row.kind, true, false))) << row.name;
        EXPECT_TRUE(log.Has(row.logged)) << row.name << ":\n" << log.Text();
        EXPECT_EQ(nullptr, sound.m_pDSBuffer) << row.name;
        EXPECT_EQ(E_FAIL, sound.PlayBuffer(false)) << row.name;
        EXPECT_FALSE(sound.IsPlaying()) << row.name;
    }
    // No row may have made any sound.
    EXPECT_FALSE(Finish().Loud()) << "nothing was heard";
}
