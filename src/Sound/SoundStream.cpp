/*
 * Streams PCM through a looping DirectSound ring buffer and decodes Ogg data into it on a worker
 * thread. DirectSoundStream tracks a write offset against the play cursor under m_Lock; its Run
 * loop acts as a watchdog that stops the ring once elapsed time covers every queued byte, since a
 * looping buffer never stops itself. COggStream owns a COggSoundRead and a DirectSoundStream, must
 * have Init called before Open, and moves through New, Idle, PlayingOnce, PlayingLooped and
 * EndQueued. Play queues two blocks and starts both the ring and the decoder thread, whose Run
 * refills the ring block by block.
 */
#include <Engine/SoundStream.h>

#include <Engine/Log.h>
#include <Engine/SoundObject.h>
#include <Engine/SoundRead.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{
// Holds the critical section for its scope; copying is deleted so one lock is never left twice.
class CLock
{
public:
    explicit CLock(CRITICAL_SECTION& section)
        : m_Section(section)
    {
        EnterCriticalSection(&m_Section);
    }
    ~CLock() { LeaveCriticalSection(&m_Section); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    CRITICAL_SECTION& m_Section;
};
}

// ---------------------------------------------------------------------------
// DirectSoundStream

DirectSoundStream::DirectSoundStream()
    : m_pSoundBuffer(nullptr)
    , m_Caps()
    , m_Desc()
    , m_Format()
    , m_dwWriteOffset(0)
    , m_dwSavedVolume(0)
    , m_bMuted(false)
    , m_bEndReached(false)
    , m_dwQueuedTotal(0)
    , m_dwStartTime(0)
    , m_nState(NoBuffer)
    , m_bFull(false)
{
    InitializeCriticalSection(&m_Lock);
}

DirectSoundStream::~DirectSoundStream()
{
    // The thread is joined before the buffer goes, because Run reads m_pSoundBuffer.
    Join();
    if (m_pSoundBuffer)
    {
        m_pSoundBuffer->Stop();
        m_pSoundBuffer->Release();
        m_pSoundBuffer = nullptr;
    }
    DeleteCriticalSection(&m_Lock);
}

// Makes the ring at least three seconds long or minimumBytes, whichever is larger, rounded up to
// whole frames: with a block of 4, 600001 bytes has remainder 1, so 3 bytes are added for 600004.
// State becomes Stopped only on success.
bool DirectSoundStream::Create(IDirectSound8* device, const WAVEFORMATEX& format, DWORD minimumBytes)
{
    if (!device || !IsPlayableFormat(format, "music stream"))
        return false;
    CLock lock(m_Lock);
    m_Format = format;
    m_Format.cbSize = 0;
    m_Desc = DSBUFFERDESC();
    m_Desc.dwSize = sizeof(DSBUFFERDESC);
    m_Desc.dwFlags = DSBCAPS_STATIC | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GETCURRENTPOSITION2;
    DWORD ring = std::max<DWORD>(3 * m_Format.nAvgBytesPerSec, minimumBytes);
    ring += (m_Format.nBlockAlign - ring % m_Format.nBlockAlign) % m_Format.nBlockAlign;
    m_Desc.dwBufferBytes = ring;
    // The description points at the member m_Format, and Run keeps looping only while this pointer
    // is set.
    m_Desc.lpwfxFormat = &m_Format;
    m_Desc.guid3DAlgorithm = GUID_NULL;
    HRESULT hr = device->CreateSoundBuffer(&m_Desc, &m_pSoundBuffer, nullptr);
    if (FAILED(hr))
    {
        m_pSoundBuffer = nullptr;
        PrintToLog(&g_Log, "pDirectSound->CreateSoundBuffer FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    m_Caps = DSBCAPS();
    m_Caps.dwSize = sizeof(DSBCAPS);
    // GetCaps gives the ring size all offset arithmetic uses.
    hr = m_pSoundBuffer->GetCaps(&m_Caps);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pSoundBuffer->GetCaps FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    m_nState = Stopped;
    return true;
}

// Free bytes between the write offset and the play cursor, wrapping round the ring; the caller
// holds m_Lock. With a 1000-byte ring, write 800 and play 200 leave 400 free; write 200 and play
// 800 leave 600. Equal offsets mean empty or full, told apart by m_bFull.
DWORD DirectSoundStream::AvailableLocked()
{
    if (!m_pSoundBuffer)
        return 0;
    DWORD play = 0;
    const HRESULT hr = m_pSoundBuffer->GetCurrentPosition(&play, nullptr);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pSoundBuffer->GetCurrentPosition FAILED: %x\n", static_cast<unsigned>(hr));
        return 0;
    }
    const DWORD size = m_Caps.dwBufferBytes;
    if (m_dwWriteOffset > play)
    {
        m_bFull = false;
        return size - m_dwWriteOffset + play;
    }
    if (m_dwWriteOffset < play)
    {
        m_bFull = false;
        return play - m_dwWriteOffset;
    }
    return m_bFull ? 0 : size;
}

DWORD DirectSoundStream::GetAvailableSize()
{
    CLock lock(m_Lock);
    return AvailableLocked();
}

DWORD DirectSoundStream::GetQueuedSize()
{
    CLock lock(m_Lock);
    if (!m_pSoundBuffer)
        return 0;
    // Queued bytes are whatever of the ring is not free.
    return m_Caps.dwBufferBytes - AvailableLocked();
}

// Queues all of data or none: a block larger than the free space is refused. After the copy the
// write offset wraps round the ring, m_dwQueuedTotal grows for the watchdog, and free space left
// over is silenced.
bool DirectSoundStream::AddSoundData(const void* data, DWORD size)
{
    CLock lock(m_Lock);
    if (!m_pSoundBuffer || !data || size == 0)
        return false;
    const DWORD available = AvailableLocked();
    if (available < size)
    {
        PrintToLog(&g_Log, "DirectSoundStream::AddSoundData: GetAvailableSize() < dwSize\n");
        return false;
    }

    void* part1 = nullptr;
    void* part2 = nullptr;
    DWORD size1 = 0;
    DWORD size2 = 0;
    HRESULT hr = m_pSoundBuffer->Lock(m_dwWriteOffset, size, &part1, &size1, &part2, &size2, 0);
    // A lost buffer is restored and locked from the write cursor instead of the stored offset.
    if (hr == DSERR_BUFFERLOST)
    {
        m_pSoundBuffer->Restore();
        hr = m_pSoundBuffer->Lock(0, size, &part1, &size1, &part2, &size2, DSBLOCK_FROMWRITECURSOR);
    }
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pSoundBuffer->Lock FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // A write that wraps splits in two: offset 900, size 300 in a 1000-byte ring copies 100 bytes
    // to part1 and 200 to part2.
    const DWORD first = size1 < size ? size1 : size;
    memcpy(part1, bytes, first);
    if (part2 && size > first)
        memcpy(part2, bytes + first, size - first < size2 ? size - first : size2);
    hr = m_pSoundBuffer->Unlock(part1, size1, part2, size2);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pSoundBuffer->Unlock FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    m_dwQueuedTotal += size;
    m_dwWriteOffset = (m_dwWriteOffset + size) % m_Caps.dwBufferBytes;
    // Filling exactly all free space makes write and play offsets meet, which only m_bFull marks
    // as full.
    if (size == available)
        m_bFull = true;
    else
        ClearFreeSpace(available - size);
    return true;
}

// Silences the free part of the ring behind the queued data, so that playing
// past the end of the data (before the watchdog stops the ring) never repeats
// old sound.
void DirectSoundStream::ClearFreeSpace(DWORD size)
{
    void* part1 = nullptr;
    void* part2 = nullptr;
    DWORD size1 = 0;
    DWORD size2 = 0;
    if (size == 0 || FAILED(m_pSoundBuffer->Lock(m_dwWriteOffset, size, &part1, &size1, &part2, &size2, 0)))
        return;
    // 8-bit PCM is unsigned with silence at 0x80; 16-bit is signed with silence at 0.
    const int silence = m_Format.wBitsPerSample == 8 ? 0x80 : 0;
    memset(part1, silence, size1);
    if (part2)
        memset(part2, silence, size2);
    m_pSoundBuffer->Unlock(part1, size1, part2, size2);
}

// Queues a tenth of a second of zero bytes in whole frames: 11025 Hz stereo 16-bit gives 4410
// bytes, cut to 4408. It returns true once the memory is allocated, even when the ring has no room
// for it.
bool DirectSoundStream::AddSilence()
{
    // A tenth of a second, in whole sample frames.
    DWORD size = static_cast<DWORD>(m_Format.nAvgBytesPerSec * 0.1);
    if (m_Format.nBlockAlign > 1)
        size -= size % m_Format.nBlockAlign;
    void* silence = size ? calloc(size, 1) : nullptr;
    if (!silence)
    {
        PrintToLog(&g_Log, "AddSilence::malloc FAILED\n");
        return false;
    }
    AddSoundData(silence, size);
    free(silence);
    return true;
}

bool DirectSoundStream::Play()
{
    {
        CLock lock(m_Lock);
        if (!m_pSoundBuffer)
        {
            PrintToLog(&g_Log, "DirectSoundStream == Can't play!\n");
            return false;
        }
        // The ring always plays looping; the watchdog in Run stops it after the queued data.
        const HRESULT hr = m_pSoundBuffer->Play(0, 0, DSBPLAY_LOOPING);
        if (FAILED(hr))
        {
            PrintToLog(&g_Log, "m_pSoundBuffer->Play FAILED: %x\n", static_cast<unsigned>(hr));
            return false;
        }
        m_bEndReached = false;
        // The start time lets Run estimate how many bytes have played.
        m_dwStartTime = timeGetTime();
        m_nState = Playing;
    }
    Resume();
    return true;
}

// Stops only a Playing ring, rewinds it and clears the write offset, queued total and full flag,
// so the next data starts a fresh count at offset 0; the caller holds m_Lock.
bool DirectSoundStream::StopLocked()
{
    if (!m_pSoundBuffer || m_nState != Playing)
        return false;
    HRESULT hr = m_pSoundBuffer->Stop();
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pSoundBuffer->Stop FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    hr = m_pSoundBuffer->SetCurrentPosition(0);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pSoundBuffer->SetCurrentPosition FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    m_dwWriteOffset = 0;
    m_dwQueuedTotal = 0;
    m_bFull = false;
    m_nState = Stopped;
    return true;
}

bool DirectSoundStream::Stop()
{
    CLock lock(m_Lock);
    return StopLocked();
}

bool DirectSoundStream::IsPlaying()
{
    CLock lock(m_Lock);
    return m_pSoundBuffer && m_nState == Playing;
}

bool DirectSoundStream::IsEndReached()
{
    CLock lock(m_Lock);
    return m_bEndReached;
}

bool DirectSoundStream::SetVolume(DWORD percent)
{
    CLock lock(m_Lock);
    if (!m_pSoundBuffer)
        return false;
    // While muted the percent is only stored, for ToggleMute to apply on unmuting.
    if (m_bMuted)
    {
        m_dwSavedVolume = percent;
        return true;
    }
    const HRESULT hr = m_pSoundBuffer->SetVolume(PercentToVolume(percent));
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pSoundBuffer->SetVolume FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    return true;
}

DWORD DirectSoundStream::GetVolume()
{
    CLock lock(m_Lock);
    if (!m_pSoundBuffer)
        return 0;
    LONG volume = 0;
    const HRESULT hr = m_pSoundBuffer->GetVolume(&volume);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pSoundBuffer->GetVolume FAILED: %x\n", static_cast<unsigned>(hr));
        return 0;
    }
    return volume == DSBVOLUME_MIN ? 0 : VolumeToPercent(volume);
}

void DirectSoundStream::ToggleMute()
{
    if (!m_bMuted)
    {
        // GetVolume takes the lock itself, so the current volume is read before this scope takes
        // it.
        const DWORD current = GetVolume();
        CLock lock(m_Lock);
        m_dwSavedVolume = current;
        if (m_pSoundBuffer)
        {
            const HRESULT hr = m_pSoundBuffer->SetVolume(DSBVOLUME_MIN);
            if (FAILED(hr))
                PrintToLog(&g_Log, "m_pSoundBuffer->SetVolume FAILED: %x\n", static_cast<unsigned>(hr));
        }
        m_bMuted = true;
    }
    else
    {
        CLock lock(m_Lock);
        m_bMuted = false;
        if (m_pSoundBuffer)
        {
            const HRESULT hr = m_pSoundBuffer->SetVolume(PercentToVolume(m_dwSavedVolume));
            if (FAILED(hr))
                PrintToLog(&g_Log, "m_pSoundBuffer->SetVolume FAILED: %x\n", static_cast<unsigned>(hr));
        }
    }
}

// Watchdog loop: every 50 ms it estimates bytes played as byte rate times elapsed milliseconds /
// 1000. At 176400 bytes/s, 2000 ms gives 352800 bytes; if only 300000 were queued, the end is
// flagged and the ring stopped. A stopped ring waits for a wake before checking again.
DWORD DirectSoundStream::Run()
{
    if (!m_pSoundBuffer)
        return 1;
    while (m_Desc.lpwfxFormat)
    {
        bool playing;
        {
            CLock lock(m_Lock);
            playing = m_pSoundBuffer && m_nState == Playing;
            if (playing)
            {
                const float played =
                    m_Format.nAvgBytesPerSec * static_cast<float>(timeGetTime() - m_dwStartTime) * 0.001f;
                if (!m_bEndReached && static_cast<DWORD>(played) >= m_dwQueuedTotal)
                {
                    m_bEndReached = true;
                    StopLocked();
                    playing = false;
                }
            }
        }
        // Play wakes the watchdog again.
        if (!playing && !WaitForWake())
            break;
        if (!Pause(50))
            break;
        if (!m_pSoundBuffer)
            break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// COggStream

COggStream::COggStream()
    : m_pOggStream(nullptr)
    , m_pStream(nullptr)
    , m_hDecodeBlock(nullptr)
    , m_pDecodeBlock(nullptr)
    , m_Lock()
    , m_bLockReady(false)
    , m_nState(New)
    , m_bBroken(false)
{
}

// Must run before Open, Play or Decode, which all check m_bLockReady; the decode block is
// allocated and locked once, and the critical section is initialized only on the first call.
bool COggStream::Init()
{
    m_hDecodeBlock = LocalAlloc(LMEM_FIXED, DecodeBlockSize);
    if (!m_hDecodeBlock)
    {
        PrintToLog(&g_Log, "m_pOggStream->Init FAILED, LocalAlloc returned NULL\n");
        return false;
    }
    m_pDecodeBlock = static_cast<BYTE*>(LocalLock(m_hDecodeBlock));
    if (!m_pDecodeBlock)
    {
        PrintToLog(&g_Log, "m_pOggStream->Init FAILED, LocalLock returned NULL\n");
        return false;
    }
    if (!m_bLockReady)
    {
        InitializeCriticalSection(&m_Lock);
        m_bLockReady = true;
    }
    m_nState = Idle;
    return true;
}

bool COggStream::Open(DWORD id, const char* name)
{
    if (!m_bLockReady)
        return false;
    CLock lock(m_Lock);
    // One reader and one ring per object: a second Open fails while either exists.
    if (m_pOggStream || m_pStream)
        return false;
    m_pOggStream = new COggSoundRead();
    const HRESULT hr = m_pOggStream->Open(id, name);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pOggStream->Open %u %s FAILED: %x\n", static_cast<unsigned>(id), name ? name : "",
                   static_cast<unsigned>(hr));
        return false;
    }
    const WAVEFORMATEX format = m_pOggStream->GetFormat();
    // Without a device the ring object exists but has no buffer.
    m_pStream = new DirectSoundStream();
    if (!g_pDS)
        return false;
    // The decoder refills whole blocks once more than the threshold is free.
    return m_pStream->Create(g_pDS, format, RefillThreshold + 2 * DecodeBlockSize);
}

void COggStream::ResetReader()
{
    const HRESULT hr = m_pOggStream ? m_pOggStream->Reset() : E_FAIL;
    if (FAILED(hr))
        PrintToLog(&g_Log, "m_pOggStream->Reset FAILED: %x\n", static_cast<unsigned>(hr));
}

// Adds one decoded block to the ring when a whole block fits, returning false when it does not or
// the data fails. At the end of the data a looping sound rewinds, while a single play queues a
// tenth of a second of silence and moves to EndQueued. The caller holds m_Lock.
bool COggStream::DecodeLocked()
{
    if (!m_pStream || !m_pOggStream || !m_pDecodeBlock)
        return false;
    if (m_pStream->GetAvailableSize() < DecodeBlockSize)
        return false;
    if (m_pOggStream->GetSamplesLeft() == 0)
    {
        if (m_nState != PlayingLooped)
        {
            m_pStream->AddSilence();
            m_nState = EndQueued;
            return true;
        }
        m_pOggStream->Reset();
    }
    DWORD read = 0;
    const HRESULT hr = m_pOggStream->Read(DecodeBlockSize, m_pDecodeBlock, &read);
    if (FAILED(hr))
    {
        // Broken data ends the sound.
        PrintToLog(&g_Log, "m_pOggStream->Read FAILED: %x\n", static_cast<unsigned>(hr));
        m_pStream->AddSilence();
        m_nState = EndQueued;
        m_bBroken = true;
        return false;
    }
    if (read == 0)
    {
        // The stream ended before the length it announced.
        m_pStream->AddSilence();
        m_nState = EndQueued;
        return true;
    }
    // The result is AddSoundData's, so a block the ring refuses counts as a failure in Run.
    return m_pStream->AddSoundData(m_pDecodeBlock, read);
}

bool COggStream::Decode()
{
    if (!m_bLockReady)
        return false;
    CLock lock(m_Lock);
    return DecodeLocked();
}

// Decoder thread: it sleeps while New or Idle, polls every 10 ms in EndQueued, and otherwise
// refills the ring while more than RefillThreshold is free. fails counts every failed DecodeLocked
// over the thread's life and is never reset; MaxFails of them stop the sound and end the thread.
DWORD COggStream::Run()
{
    int fails = 0;
    while (fails < MaxFails)
    {
        const int state = m_nState;
        if (state == Idle || state == New)
        {
            if (!WaitForWake())
                return 0;
            continue;
        }
        if (state == EndQueued)
        {
            if (!Pause(10))
                return 0;
        }
        else if (m_pStream->GetAvailableSize() > RefillThreshold)
        {
            // The lock is taken per block, so Play, Stop and Decode can get in between blocks.
            while (fails < MaxFails && !IsStopRequested())
            {
                CLock lock(m_Lock);
                if (m_nState != PlayingOnce && m_nState != PlayingLooped)
                    break;
                if (m_pStream->GetAvailableSize() <= RefillThreshold)
                    break;
                if (!DecodeLocked())
                    ++fails;
                // After an underrun, play again once two blocks wait.
                if (m_pStream->IsEndReached() && !m_pStream->IsPlaying() &&
                    m_pStream->GetQueuedSize() > RefillThreshold)
                    m_pStream->Play();
            }
        }
        else if (!Pause(10))
            return 0;
        if (IsStopRequested())
            return 0;

        CLock lock(m_Lock);
        const int now = m_nState;
        // A sound whose ring has stopped becomes Idle when no samples are left, when the stop was
        // not the watchdog's end-of-data stop, or when its end was already queued.
        if ((now == PlayingOnce || now == EndQueued || now == PlayingLooped) && !m_pStream->IsPlaying())
        {
            if (m_pOggStream->GetSamplesLeft() == 0 || !m_pStream->IsEndReached() || now == EndQueued)
                m_nState = Idle;
        }
    }

    PrintToLog(&g_Log, "OggStream::Run NumFails >= 10\n");
    CLock lock(m_Lock);
    m_pStream->Stop();
    ResetReader();
    m_nState = Idle;
    return 0;
}

// Restarts a playing sound from the start, queues two blocks before starting the ring so playback
// begins with data in hand, then wakes the decoder thread. It returns false if the data broke
// within those blocks, though the ring may still play the queued silence.
bool COggStream::Play(bool loop)
{
    if (!m_bLockReady)
        return false;
    {
        CLock lock(m_Lock);
        if (!m_pOggStream || !m_pStream)
            return false;
        const int state = m_nState;
        if (state == PlayingOnce || state == EndQueued || state == PlayingLooped)
        {
            m_pStream->Stop();
            ResetReader();
            m_nState = Idle;
        }
        m_pOggStream->Reset();
        m_bBroken = false;
        DecodeLocked();
        DecodeLocked();
        // Data that broke in the first blocks stays ended.
        m_nState = m_bBroken ? EndQueued : (loop ? PlayingLooped : PlayingOnce);
        if (!m_pStream->Play())
        {
            m_nState = Idle;
            return false;
        }
    }
    Resume();
    return !m_bBroken;
}

bool COggStream::Stop()
{
    if (!m_bLockReady)
        return false;
    CLock lock(m_Lock);
    if (m_pStream)
        m_pStream->Stop();
    ResetReader();
    m_nState = Idle;
    return true;
}

bool COggStream::IsPlaying()
{
    // Reads the state without the lock, so the answer may already be outdated when used.
    const int state = m_nState;
    return state == PlayingOnce || state == EndQueued || state == PlayingLooped;
}

// Stops the ring under the lock so the decoder thread has nothing to do, joins it, then frees the
// reader, ring, decode block and finally the lock.
COggStream::~COggStream()
{
    if (m_bLockReady)
    {
        CLock lock(m_Lock);
        m_nState = New;
        if (m_pStream)
            m_pStream->Stop();
        if (m_pOggStream)
            ResetReader();
        m_nState = Idle;
    }
    Join();
    if (m_pOggStream)
    {
        m_pOggStream->Close();
        delete m_pOggStream;
        m_pOggStream = nullptr;
    }
    delete m_pStream;
    m_pStream = nullptr;
    if (m_hDecodeBlock)
    {
        LocalUnlock(m_hDecodeBlock);
        LocalFree(m_hDecodeBlock);
        m_hDecodeBlock = nullptr;
        m_pDecodeBlock = nullptr;
    }
    if (m_bLockReady)
        DeleteCriticalSection(&m_Lock);
}
