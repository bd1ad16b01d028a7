/*
 * Plays a media file through a DirectShow filter graph, with volume, mute and looping, and runs a
 * worker loop (Run) that watches for the end of playback. Init builds the graph and queries its
 * control, event, position and audio interfaces; any of them may be missing, and the methods that
 * need a missing one return false. Open renders a file into the graph, and Play runs it and then
 * calls Resume. Changes to m_nState by Play, Stop and the worker happen under m_Lock. The
 * destructor stops playback and calls Join before releasing the interfaces.
 */
#include <Engine/DirectShowObject.h>

#include <Engine/Log.h>
#include <Engine/SoundObject.h>

namespace
{
// How long the worker waits for the end of the file before it looks for a
// request to end.
const long CompletionPollMs = 50;
// A graph that answers "wrong state" this long while it should run is stopped.
const DWORD WrongStateLimitMs = 2000;
}

DirectShowObject::DirectShowObject()
    : m_pGraphBuilder(nullptr)
    , m_pMediaControl(nullptr)
    , m_pMediaPosition(nullptr)
    , m_pMediaEvent(nullptr)
    , m_pBasicAudio(nullptr)
    , m_dwSavedVolume(0)
    , m_bMuted(false)
    , m_bLoop(false)
    , m_nState(NoGraph)
{
    // The lock exists for the object's whole life and is deleted last in the destructor.
    InitializeCriticalSection(&m_Lock);
}

DirectShowObject::~DirectShowObject()
{
    // The graph is stopped before Join, and the interfaces Run uses are released only after it.
    if (m_nState == Running)
        Stop();
    Join();
    if (m_pBasicAudio)
        m_pBasicAudio->Release();
    m_pBasicAudio = nullptr;
    if (m_pMediaPosition)
        m_pMediaPosition->Release();
    m_pMediaPosition = nullptr;
    if (m_pMediaEvent)
        m_pMediaEvent->Release();
    m_pMediaEvent = nullptr;
    if (m_pMediaControl)
        m_pMediaControl->Release();
    m_pMediaControl = nullptr;
    if (m_pGraphBuilder)
        m_pGraphBuilder->Release();
    m_pGraphBuilder = nullptr;
    m_nState = NoGraph;
    DeleteCriticalSection(&m_Lock);
}

bool DirectShowObject::Init()
{
    // Init succeeds at once when a graph already exists.
    if (m_nState != NoGraph)
        return true;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&m_pGraphBuilder));
    if (FAILED(hr))
    {
        m_pGraphBuilder = nullptr;
        PrintToLog(&g_Log, "CoCreateInstance(CLSID_FilterGraph) FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    hr = m_pGraphBuilder->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pMediaControl));
    if (FAILED(hr))
    {
        m_pMediaControl = nullptr;
        // A missing interface is logged but not fatal. Init still reports success.
        PrintToLog(&g_Log, "m_pGraphBuilder->QueryInterface(IID_IMediaControl) FAILED: %x\n", static_cast<unsigned>(hr));
    }
    hr = m_pGraphBuilder->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&m_pMediaEvent));
    if (FAILED(hr))
    {
        m_pMediaEvent = nullptr;
        PrintToLog(&g_Log, "m_pGraphBuilder->QueryInterface(IID_IMediaEvent) FAILED: %x\n", static_cast<unsigned>(hr));
    }
    hr = m_pGraphBuilder->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&m_pMediaPosition));
    if (FAILED(hr))
    {
        m_pMediaPosition = nullptr;
        PrintToLog(&g_Log, "m_pGraphBuilder->QueryInterface(IID_IMediaPosition) FAILED: %x\n",
                   static_cast<unsigned>(hr));
    }
    hr = m_pGraphBuilder->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&m_pBasicAudio));
    if (FAILED(hr))
    {
        m_pBasicAudio = nullptr;
        PrintToLog(&g_Log, "m_pGraphBuilder->QueryInterface(IID_IBasicAudio) FAILED: %x\n", static_cast<unsigned>(hr));
    }
    m_nState = Stopped;
    return true;
}

bool DirectShowObject::Open(const std::string& path)
{
    if (!m_pGraphBuilder)
        return false;
    // The zeroed buffer holds MAX_PATH characters plus the terminator. Passing -1 converts the
    // terminator too, and the conversion returns 0 when the text does not fit.
    WCHAR wide[MAX_PATH + 1] = {};
    if (path.empty() || !MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH + 1))
    {
        // Empty, or longer than a Windows path.
        PrintToLog(&g_Log, "m_pGraphBuilder->RenderFile FAILED: %x\n", static_cast<unsigned>(E_INVALIDARG));
        return false;
    }
    const HRESULT hr = m_pGraphBuilder->RenderFile(wide, nullptr);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pGraphBuilder->RenderFile FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    IVideoWindow* video = nullptr;
    if (SUCCEEDED(m_pGraphBuilder->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&video))) && video)
    {
        // The graph's video window is not shown automatically when the graph runs, so a file with
        // video plays only its sound.
        video->put_AutoShow(OAFALSE);
        video->Release();
    }
    return true;
}

bool DirectShowObject::Play(bool loop)
{
    if (!m_pMediaControl)
        return false;
    {
        EnterCriticalSection(&m_Lock);
        // Playing while already running first stops and rewinds, so playback restarts from the
        // beginning.
        if (m_nState == Running)
            StopLocked();
        const HRESULT hr = m_pMediaControl->Run();
        if (FAILED(hr))
        {
            // On failure the lock is released and the state is left unchanged.
            LeaveCriticalSection(&m_Lock);
            PrintToLog(&g_Log, "m_pMediaControl->Run FAILED: %x\n", static_cast<unsigned>(hr));
            return false;
        }
        // m_bLoop and m_nState change together under the lock, because the worker reads them.
        m_bLoop = loop;
        m_nState = Running;
        LeaveCriticalSection(&m_Lock);
    }
    Resume();
    return true;
}

// The caller must hold m_Lock.
bool DirectShowObject::StopLocked()
{
    if (!m_pMediaControl)
        return false;
    // An already stopped graph is not stopped again.
    if (m_nState == Stopped)
        return true;
    const HRESULT hr = m_pMediaControl->Stop();
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pMediaControl->Stop FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    Rewind();
    // The worker waits for Play again once it sees the stopped state.
    m_nState = Stopped;
    return true;
}

bool DirectShowObject::Stop()
{
    EnterCriticalSection(&m_Lock);
    const bool result = StopLocked();
    LeaveCriticalSection(&m_Lock);
    return result;
}

bool DirectShowObject::Rewind()
{
    if (!m_pMediaPosition)
        return false;
    const HRESULT hr = m_pMediaPosition->put_CurrentPosition(0.0);
    if (FAILED(hr))
        PrintToLog(&g_Log, "m_pMediaPosition->put_CurrentPosition FAILED: %x\n", static_cast<unsigned>(hr));
    // Only a missing position interface gives false; a failed seek is just logged.
    return true;
}

bool DirectShowObject::SetVolume(DWORD percent)
{
    if (!m_pBasicAudio)
        return false;
    // While muted, the new volume is only saved; unmuting applies it.
    if (m_bMuted)
    {
        m_dwSavedVolume = percent;
        return true;
    }
    const HRESULT hr = m_pBasicAudio->put_Volume(PercentToVolume(percent));
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "m_pBasicAudio->put_Volume FAILED: %x\n", static_cast<unsigned>(hr));
        return false;
    }
    return true;
}

void DirectShowObject::ToggleMute()
{
    if (!m_bMuted)
    {
        // If the current volume cannot be read, saved stays 0, and unmuting restores 0 percent.
        DWORD saved = 0;
        if (m_pBasicAudio)
        {
            long volume = 0;
            const HRESULT hr = m_pBasicAudio->get_Volume(&volume);
            if (FAILED(hr))
                PrintToLog(&g_Log, "m_pBasicAudio->get_Volume FAILED: %x\n", static_cast<unsigned>(hr));
            else
                saved = VolumeToPercent(volume);
            // -10000 is the lowest IBasicAudio volume, which is silence.
            const HRESULT put = m_pBasicAudio->put_Volume(-10000);
            if (FAILED(put))
                PrintToLog(&g_Log, "m_pBasicAudio->put_Volume FAILED: %x\n", static_cast<unsigned>(put));
        }
        m_dwSavedVolume = saved;
        m_bMuted = true;
    }
    else
    {
        m_bMuted = false;
        if (m_pBasicAudio)
        {
            const HRESULT hr = m_pBasicAudio->put_Volume(PercentToVolume(m_dwSavedVolume));
            if (FAILED(hr))
                PrintToLog(&g_Log, "m_pBasicAudio->put_Volume FAILED: %x\n", static_cast<unsigned>(hr));
        }
    }
}

DWORD DirectShowObject::Run()
{
    // Without the event interface the worker ends at once with 1. A requested stop ends it with 0.
    if (!m_pMediaEvent)
        return 1;
    bool wrongState = false;
    DWORD wrongStateSince = 0;
    for (;;)
    {
        // When not running, the worker blocks in WaitForWake, and a false answer ends the loop
        // with 0.
        if (m_nState != Running)
        {
            wrongState = false;
            if (!WaitForWake())
                return 0;
            continue;
        }
        long code = 0;
        // Each wait lasts at most CompletionPollMs, so a stop request is seen within about 50 ms.
        const HRESULT hr = m_pMediaEvent->WaitForCompletion(CompletionPollMs, &code);
        if (IsStopRequested())
            return 0;
        // E_ABORT means the wait timed out before completion.
        if (hr == E_ABORT)
        {
            wrongState = false;
            continue; // still playing
        }
        if (hr == VFW_E_WRONG_STATE)
        {
            // The graph does not run (stopped meanwhile, or not yet running): the answer comes at
            // once, so wait before asking again, and give up after a while.
            const DWORD now = GetTickCount();
            // The first wrong-state answer starts the clock. For example, answers from tick 1000
            // lead to a stop at tick 3000 or later; the unsigned subtraction also holds across a
            // wrap of GetTickCount.
            if (!wrongState)
            {
                wrongState = true;
                wrongStateSince = now;
            }
            else if (now - wrongStateSince >= WrongStateLimitMs)
            {
                wrongState = false;
                EnterCriticalSection(&m_Lock);
                // The state is checked again under the lock, because Play or Stop may have changed
                // it meanwhile.
                if (m_nState == Running)
                {
                    PrintToLog(&g_Log, "m_pMediaEvent->WaitForCompletion: the graph does not run; stopped\n");
                    StopLocked();
                }
                LeaveCriticalSection(&m_Lock);
                continue;
            }
            // The pause spaces out the repeated asks, because the wrong-state answer returns at
            // once.
            if (!Pause(CompletionPollMs))
                return 0;
            continue;
        }
        wrongState = false;
        if (FAILED(hr))
        {
            PrintToLog(&g_Log, "m_pMediaEvent->WaitForCompletion FAILED: %x\n", static_cast<unsigned>(hr));
            return 1;
        }
        // An event other than completion ends the worker with 0.
        if (code != EC_COMPLETE)
            return 0;
        EnterCriticalSection(&m_Lock);
        if (m_nState == Running)
        {
            // At the end the graph is rewound. When looping, the state stays Running and the next
            // wait continues from the start; otherwise the graph is stopped.
            Rewind();
            if (!m_bLoop)
                StopLocked();
        }
        LeaveCriticalSection(&m_Lock);
    }
}
