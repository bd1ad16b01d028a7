#pragma once

#include <Engine/SoundStream.h>

#include <dshow.h>

#include <atomic>
#include <string>

// A music file played through a DirectShow filter graph; its worker waits for
// the end of the file and starts it again (looping) or stops the graph.
class DirectShowObject final : public CThreadImpl<DirectShowObject>
{
public:
    enum
    {
        NoGraph = 0,
        Stopped = 1,
        Running = 2
    };

    DirectShowObject();
    ~DirectShowObject();

    bool Init();
    bool Open(const std::string& path);
    bool Play(bool loop);
    bool Stop();
    bool Rewind();
    bool SetVolume(DWORD percent);
    void ToggleMute();
    bool IsRunning() const { return m_nState == Running; }
    int GetState() const { return m_nState; }

    // The worker.
    DWORD Run();

    IGraphBuilder* m_pGraphBuilder;
    IMediaControl* m_pMediaControl;
    IMediaPosition* m_pMediaPosition;
    IMediaEvent* m_pMediaEvent;
    IBasicAudio* m_pBasicAudio;
    DWORD m_dwSavedVolume;
    bool m_bMuted;
    bool m_bLoop;

private:
    bool StopLocked();

    CRITICAL_SECTION m_Lock;
    std::atomic<int> m_nState;
};
