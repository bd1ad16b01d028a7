#pragma once

#include <Engine/SoundDevice.h>

#include <atomic>

class COggSoundRead;

// A worker thread that exists from construction and first runs at the first
// Resume. It is never suspended or terminated from outside: it waits for
// Resume by itself (WaitForWake) and ends when Join asks it to, and Join
// waits for it.
template <BOOL t_bManaged>
class CThreadT
{
public:
    CThreadT()
        : m_hThread(nullptr)
        , m_dwThreadId(0)
        , m_hStopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr))
        , m_hWakeEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr))
        , m_bStarted(false)
    {
    }
    CThreadT(const CThreadT&) = delete;
    CThreadT& operator=(const CThreadT&) = delete;

    ~CThreadT()
    {
        Join();
        if (m_hStopEvent)
            CloseHandle(m_hStopEvent);
        if (m_hWakeEvent)
            CloseHandle(m_hWakeEvent);
    }

    virtual HANDLE GetHandle() { return m_hThread; }

    // Starts the thread the first time, then wakes it from WaitForWake.
    void Resume()
    {
        if (!m_hThread)
            return;
        if (!m_bStarted.exchange(true))
            ResumeThread(m_hThread);
        else
            SetEvent(m_hWakeEvent);
    }

    // Asks the thread to end, waits for it and closes its handle. The owner
    // calls it before anything the thread uses goes away.
    void Join()
    {
        if (!m_hThread)
            return;
        SetEvent(m_hStopEvent);
        if (!m_bStarted.exchange(true))
            ResumeThread(m_hThread);
        if (GetCurrentThreadId() != m_dwThreadId)
            WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }

    bool IsStopRequested() { return WaitForSingleObject(m_hStopEvent, 0) == WAIT_OBJECT_0; }

protected:
    // Called by the thread: waits until Resume or Join; false when it is to end.
    bool WaitForWake()
    {
        HANDLE events[2] = {m_hStopEvent, m_hWakeEvent};
        return WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
    }
    // Called by the thread: sleeps; false when it is to end.
    bool Pause(DWORD milliseconds) { return WaitForSingleObject(m_hStopEvent, milliseconds) == WAIT_TIMEOUT; }

    HANDLE m_hThread;
    DWORD m_dwThreadId;

private:
    HANDLE m_hStopEvent;
    HANDLE m_hWakeEvent;
    std::atomic<bool> m_bStarted;
};

template <class T>
class CThreadImpl : public CThreadT<TRUE>
{
public:
    CThreadImpl()
    {
        m_hThread = CreateThread(nullptr, 0, ThreadProc, this, CREATE_SUSPENDED, &m_dwThreadId);
    }

    static DWORD WINAPI ThreadProc(void* parameter)
    {
        return static_cast<T*>(static_cast<CThreadImpl*>(parameter))->Run();
    }
};

// A DirectSound ring buffer of three seconds that plays looping; its watchdog
// thread stops it when everything queued has played. One lock guards the
// ring's write offset, queued total and state.
class DirectSoundStream final : public CThreadImpl<DirectSoundStream>
{
public:
    enum
    {
        NoBuffer = 0,
        Stopped = 1,
        Playing = 2
    };

    DirectSoundStream();
    ~DirectSoundStream();

    // A ring of three seconds of the format, and at least minimumBytes (whole frames); an
    // unplayable format is refused with a log line.
    bool Create(IDirectSound8* device, const WAVEFORMATEX& format, DWORD minimumBytes = 0);
    // Free bytes of the ring.
    DWORD GetAvailableSize();
    bool AddSoundData(const void* data, DWORD size);
    // A tenth of a second of silence.
    bool AddSilence();
    bool Play();
    bool Stop();
    bool SetVolume(DWORD percent);
    DWORD GetVolume();
    void ToggleMute();
    bool IsPlaying();
    bool IsEndReached();
    // Bytes queued and not yet played, as far as the play cursor tells.
    DWORD GetQueuedSize();
    DWORD GetRingSize() const { return m_Caps.dwBufferBytes; }

    // The watchdog.
    DWORD Run();

    IDirectSoundBuffer* m_pSoundBuffer;
    DSBCAPS m_Caps;
    DSBUFFERDESC m_Desc;
    WAVEFORMATEX m_Format;
    DWORD m_dwWriteOffset;
    DWORD m_dwSavedVolume;
    bool m_bMuted;
    bool m_bEndReached;
    DWORD m_dwQueuedTotal;
    DWORD m_dwStartTime;
    int m_nState;

private:
    DWORD AvailableLocked();
    bool StopLocked();
    void ClearFreeSpace(DWORD size);

    CRITICAL_SECTION m_Lock;
    // Set when a write filled the ring to the play cursor, so that a full
    // ring is not read as an empty one.
    bool m_bFull;
};

// An Ogg Vorbis sound streamed through a DirectSoundStream by a worker thread.
class COggStream final : public CThreadImpl<COggStream>
{
public:
    enum
    {
        New = 0,
        Idle = 1,
        PlayingOnce = 2,
        EndQueued = 3,
        PlayingLooped = 4
    };

    static constexpr DWORD DecodeBlockSize = 40960;
    static constexpr DWORD RefillThreshold = 81920;
    static constexpr int MaxFails = 10;

    COggStream();
    ~COggStream();

    bool Init();
    bool Open(DWORD id, const char* name);
    bool Play(bool loop);
    bool Stop();
    bool IsPlaying();
    bool Decode();
    int GetState() const { return m_nState; }

    // The worker.
    DWORD Run();

    COggSoundRead* m_pOggStream;
    DirectSoundStream* m_pStream;
    HLOCAL m_hDecodeBlock;
    BYTE* m_pDecodeBlock;

private:
    bool DecodeLocked();
    void ResetReader();

    CRITICAL_SECTION m_Lock;
    bool m_bLockReady;
    std::atomic<int> m_nState;
    // Set when the data could not be decoded.
    bool m_bBroken;
};
