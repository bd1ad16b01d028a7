/*
 * Checks how a sound recovers a lost DirectSound buffer. A wrapper takes the place of a created
 * sound's buffer, zeroes the real buffer's memory, and reports itself lost until Restore has
 * failed a set number of times. Before each test the fixture opens the device and writes a 0.3 s,
 * 440 Hz mono wave. Lose creates the sound from that wave and swaps in the wrapper. One test
 * expects the buffer to be restored, refilled from the file and played. The other expects
 * PlayBuffer to give up after SoundObject::MaxRestoreTries failed restores and log an error.
 */
#include "../Effects/LogCapture.h"
#include "SoundTestSupport.h"

#include <Engine/SoundDevice.h>
#include <Engine/SoundObject.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// A sound buffer that reports itself lost until Restore has been called often
// enough; everything else goes to the real buffer behind it.
class CLosingBuffer final : public IDirectSoundBuffer
{
public:
    // The wrapper takes over the sound's one reference to real and releases it once, when its own
    // count reaches zero.
    CLosingBuffer(IDirectSoundBuffer* real, int failedRestores)
        : m_pReal(real)
        , m_nFailedRestores(failedRestores)
    {
    }
    // The interface handed out belongs to the real buffer, so calls made through it never see the
    // lost state.
    HRESULT WINAPI QueryInterface(REFIID iid, void** out) override { return m_pReal->QueryInterface(iid, out); }
    ULONG WINAPI AddRef() override { return ++m_nRefs; }
    ULONG WINAPI Release() override
    {
        if (--m_nRefs == 0)
        {
            m_pReal->Release();
            delete this;
            return 0;
        }
        return m_nRefs;
    }
    HRESULT WINAPI GetCaps(DSBCAPS* caps) override { return m_pReal->GetCaps(caps); }
    HRESULT WINAPI GetCurrentPosition(DWORD* play, DWORD* write) override
    {
        return m_pReal->GetCurrentPosition(play, write);
    }
    HRESULT WINAPI GetFormat(WAVEFORMATEX* format, DWORD size, DWORD* written) override
    {
        return m_pReal->GetFormat(format, size, written);
    }
    HRESULT WINAPI GetVolume(LONG* volume) override { return m_pReal->GetVolume(volume); }
    HRESULT WINAPI GetPan(LONG* pan) override { return m_pReal->GetPan(pan); }
    HRESULT WINAPI GetFrequency(DWORD* frequency) override { return m_pReal->GetFrequency(frequency); }
    // While lost, the real status gets DSBSTATUS_BUFFERLOST added, as DirectSound reports a lost
    // buffer.
    HRESULT WINAPI GetStatus(DWORD* status) override
    {
        const HRESULT hr = m_pReal->GetStatus(status);
        if (m_bLost)
            *status |= DSBSTATUS_BUFFERLOST;
        return hr;
    }
    HRESULT WINAPI Initialize(IDirectSound* device, const DSBUFFERDESC* desc) override
    {
        return m_pReal->Initialize(device, desc);
    }
    HRESULT WINAPI Lock(DWORD offset, DWORD size, void** part1, DWORD* size1, void** part2, DWORD* size2,
                        DWORD flags) override
    {
        // Only Lock and Play refuse while the buffer is lost; every other call goes straight
        // through.
        if (m_bLost)
            return DSERR_BUFFERLOST;
        return m_pReal->Lock(offset, size, part1, size1, part2, size2, flags);
    }
    HRESULT WINAPI Play(DWORD reserved, DWORD priority, DWORD flags) override
    {
        return m_bLost ? DSERR_BUFFERLOST : m_pReal->Play(reserved, priority, flags);
    }
    HRESULT WINAPI SetCurrentPosition(DWORD position) override { return m_pReal->SetCurrentPosition(position); }
    HRESULT WINAPI SetFormat(const WAVEFORMATEX* format) override { return m_pReal->SetFormat(format); }
    HRESULT WINAPI SetVolume(LONG volume) override { return m_pReal->SetVolume(volume); }
    HRESULT WINAPI SetPan(LONG pan) override { return m_pReal->SetPan(pan); }
    HRESULT WINAPI SetFrequency(DWORD frequency) override { return m_pReal->SetFrequency(frequency); }
    HRESULT WINAPI Stop() override { return m_pReal->Stop(); }
    HRESULT WINAPI Unlock(void* part1, DWORD size1, void* part2, DWORD size2) override
    {
        return m_pReal->Unlock(part1, size1, part2, size2);
    }
    // Every call is counted, failed ones too. The first m_nFailedRestores calls fail and the next
    // one clears the lost state: with 3, the fourth call succeeds.
    HRESULT WINAPI Restore() override
    {
        ++m_nRestoreCalls;
        if (m_nFailedRestores > 0)
        {
            --m_nFailedRestores;
            return DSERR_BUFFERLOST;
        }
        m_bLost = false;
        return DS_OK;
    }

    // Wipes the real buffer, as a lost buffer's memory is gone.
    void Lose()
    {
        void* part = nullptr;
        DWORD size = 0;
        // With DSBLOCK_ENTIREBUFFER the offset and size are ignored and the whole buffer comes
        // back in the first part. The buffer is marked lost even if this lock fails.
        if (SUCCEEDED(m_pReal->Lock(0, 0, &part, &size, nullptr, nullptr, DSBLOCK_ENTIREBUFFER)))
        {
            memset(part, 0, size);
            m_pReal->Unlock(part, size, nullptr, 0);
        }
        m_bLost = true;
    }
    bool BufferHoldsSound()
    {
        void* part = nullptr;
        DWORD size = 0;
        bool loud = false;
        if (SUCCEEDED(m_pReal->Lock(0, 0, &part, &size, nullptr, nullptr, DSBLOCK_ENTIREBUFFER)))
        {
            const int16_t* samples = static_cast<const int16_t*>(part);
            // The buffer is read as 16-bit samples, size / 2 of them. It holds sound as soon as
            // one sample's magnitude passes 1000, so a zeroed buffer gives false.
            for (DWORD i = 0; i < size / 2 && !loud; ++i)
                loud = abs(samples[i]) > 1000;
            m_pReal->Unlock(part, size, nullptr, 0);
        }
        return loud;
    }

    int m_nRestoreCalls = 0;

private:
    IDirectSoundBuffer* m_pReal;
    int m_nFailedRestores;
    bool m_bLost = false;
    // It starts at 1: the reference the sound holds once Lose has put the wrapper in place of its
    // buffer.
    ULONG m_nRefs = 1;
};

class LostBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
        m_strPath = WorkPath("lost.wav");
        ASSERT_TRUE(WriteBytes(m_strPath, WaveBytes(Tone(440, 0.3, 22050, 1), 1, 22050)));
    }
    void TearDown() override { ReleaseDirectSound(); }

    // A created sound whose buffer is then lost.
    CLosingBuffer* Lose(SoundObject& sound, int failedRestores)
    {
        EXPECT_EQ(S_OK, sound.Create(0, m_strPath, SoundObject::WaveReader, false, false));
        // The sound's reference to the real buffer moves to the wrapper without an AddRef. The
        // sound's own release of its buffer then frees both.
        CLosingBuffer* buffer = new CLosingBuffer(sound.m_pDSBuffer, failedRestores);
        sound.m_pDSBuffer = buffer;
        // The wipe comes after Create has filled the buffer, so the first PlayBuffer finds a lost,
        // empty buffer.
        buffer->Lose();
        return buffer;
    }

    std::string m_strPath;
};
}

TEST_F(LostBufferTest, RestoredAndRefilledBeforeItPlays)
{
    SoundObject sound;
    CLosingBuffer* buffer = Lose(sound, 3);
    EXPECT_FALSE(buffer->BufferHoldsSound());
    ASSERT_EQ(S_OK, sound.PlayBuffer(false));
    // Three failed restores and then the successful fourth.
    EXPECT_EQ(4, buffer->m_nRestoreCalls);
    EXPECT_TRUE(buffer->BufferHoldsSound()) << "the sound was read again";
    EXPECT_TRUE(sound.IsPlaying());
    sound.Stop();
    ASSERT_EQ(S_OK, sound.PlayBuffer(false)) << "a buffer that is not lost plays at once";
    // The count stays the same, so a buffer that is not lost is played without a Restore.
    EXPECT_EQ(4, buffer->m_nRestoreCalls);
}

TEST_F(LostBufferTest, GivesUpAfterABoundedNumberOfTries)
{
    CLogCapture log;
    SoundObject sound;
    // The restores fail far more often than any bound on retries, so only that bound can end
    // PlayBuffer.
    CLosingBuffer* buffer = Lose(sound, 1000000);
    const DWORD start = GetTickCount();
    EXPECT_EQ(DSERR_BUFFERLOST, sound.PlayBuffer(true));
    // A hundred tries 10 ms apart: about a second, far longer only on a busy machine; no endless retry.
    EXPECT_LT(GetTickCount() - start, 30000u);
    EXPECT_EQ(SoundObject::MaxRestoreTries, buffer->m_nRestoreCalls);
    EXPECT_TRUE(log.Has("  SoundObject::RestoreBuffers error: Restore for "));
    EXPECT_FALSE(sound.IsPlaying());
}
