/*
 * Plays background music as a list of tracks, each given by AddTrack one of four backends: the
 * BASS library loaded from the program folder, a DirectShow object, an Ogg stream or a
 * SoundObject. CMusicTrack forwards play, stop, volume and mute to whichever backend it holds,
 * testing them in one fixed order. CMusicPlayer owns the tracks and drives them through a queue of
 * (command, urgent) pairs. Start and Stop push command sequences, and Update drains the queue,
 * handing each command to Carry while the state is idle or an urgent command waits. Update must be
 * called repeatedly, because a WaitForEnd command holds the queue until the playing track stops.
 */
#include <Engine/MusicPlayer.h>

#include <Engine/DirectShowObject.h>
#include <Engine/Log.h>
#include <Engine/SoundObject.h>
#include <Engine/SoundStream.h>

namespace
{
// The outside audio library's entry points, bound by the player's constructor.
typedef BOOL(WINAPI* BassInitProc)(int, DWORD, DWORD, HWND, const GUID*);
typedef BOOL(WINAPI* BassFreeProc)();
typedef BOOL(WINAPI* BassSetConfigProc)(DWORD, DWORD);
typedef DWORD(WINAPI* BassGetConfigProc)(DWORD);
typedef DWORD(WINAPI* BassGetVersionProc)();
typedef DWORD(WINAPI* BassStreamCreateFileProc)(BOOL, const void*, unsigned long long, unsigned long long, DWORD);
typedef BOOL(WINAPI* BassStreamFreeProc)(DWORD);
typedef BOOL(WINAPI* BassChannelPlayProc)(DWORD, BOOL);
typedef BOOL(WINAPI* BassChannelStopProc)(DWORD);
typedef int(WINAPI* BassErrorGetCodeProc)();
typedef DWORD(WINAPI* BassChannelIsActiveProc)(DWORD);
typedef DWORD(WINAPI* BassChannelFlagsProc)(DWORD, DWORD, DWORD);
typedef DWORD(WINAPI* BassPluginLoadProc)(const char*, DWORD);

// These stay null until BindBass binds them. CMusicTrack reaches its BASS branch only through a
// stream handle, and AddTrack creates one only once m_bBassLoaded is set, which happens after
// every pointer is bound.
BassInitProc BASS_Init = nullptr;
BassFreeProc BASS_Free = nullptr;
BassSetConfigProc BASS_SetConfig = nullptr;
BassGetConfigProc BASS_GetConfig = nullptr;
BassGetVersionProc BASS_GetVersion = nullptr;
BassStreamCreateFileProc BASS_StreamCreateFile = nullptr;
BassStreamFreeProc BASS_StreamFree = nullptr;
BassChannelPlayProc BASS_ChannelPlay = nullptr;
BassChannelStopProc BASS_ChannelStop = nullptr;
BassErrorGetCodeProc BASS_ErrorGetCode = nullptr;
BassChannelIsActiveProc BASS_ChannelIsActive = nullptr;
BassChannelFlagsProc BASS_ChannelFlags = nullptr;
BassPluginLoadProc BASS_PluginLoad = nullptr;
FARPROC BASS_ChannelGetPosition = nullptr;
FARPROC BASS_ChannelBytes2Seconds = nullptr;
FARPROC BASS_ChannelGetLength = nullptr;

const DWORD BassConfigGlobalStreamVolume = 5;
// This is passed as both the flag value and the mask to BASS_ChannelFlags, so Play changes only
// this one flag on the channel.
const DWORD BassLoopFlag = 4;

// The folder of the program's own file, with a trailing backslash.
std::string ProgramFolder()
{
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // Zero means the call failed, and a length of MAX_PATH or more means the path was cut short.
    // Either way an empty string is returned, and BindBass then loads nothing.
    if (length == 0 || length >= MAX_PATH)
        return std::string();
    std::string folder(path, length);
    const size_t slash = folder.find_last_of("\\/");
    // Keeps everything up to and including the last slash of either kind, so C:\Game\game.exe
    // gives C:\Game\.
    return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

template <class T>
bool Bind(HMODULE module, T& pointer, const char* name)
{
    // The address goes through void* before the cast to the typed pointer. A missing export leaves
    // the pointer null and makes the result false.
    pointer = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return pointer != nullptr;
}
}

// ---------------------------------------------------------------------------
// CMusicTrack

CMusicTrack::CMusicTrack()
    : m_pSoundObject(nullptr)
    , m_pDirectShow(nullptr)
    , m_pOggStream(nullptr)
    , m_hStream(0)
    , m_dwSavedBassVolume(0)
    , m_bMuted(false)
    , m_nMinVolume(0)
    , m_nMaxVolume(100)
    , m_nVolume(100)
{
}

CMusicTrack::~CMusicTrack()
{
    // Releases whichever backend the track holds, stopping it first.
    Release();
}

bool CMusicTrack::Play(bool loop)
{
    // AddTrack gives each track one backend, and every method here tests them in the same order:
    // SoundObject, DirectShow, Ogg stream, then the BASS handle.
    if (m_pSoundObject)
        return SUCCEEDED(m_pSoundObject->PlayBuffer(loop));
    if (m_pDirectShow)
        return m_pDirectShow->Play(loop);
    if (m_pOggStream)
        return m_pOggStream->Play(loop);
    if (m_hStream)
    {
        // The loop flag is set or cleared before playing, so a track once played looped can later
        // play once. TRUE makes the channel restart from its beginning.
        BASS_ChannelFlags(m_hStream, loop ? BassLoopFlag : 0, BassLoopFlag);
        return BASS_ChannelPlay(m_hStream, TRUE) != FALSE;
    }
    return false;
}

void CMusicTrack::Stop()
{
    if (m_pSoundObject)
        m_pSoundObject->Stop();
    else if (m_pDirectShow)
        m_pDirectShow->Stop();
    else if (m_pOggStream)
        m_pOggStream->Stop();
    else if (m_hStream)
        BASS_ChannelStop(m_hStream);
}

bool CMusicTrack::IsPlaying()
{
    if (m_pSoundObject)
        return m_pSoundObject->IsPlaying();
    if (m_pDirectShow)
        return m_pDirectShow->IsRunning();
    if (m_pOggStream)
        return m_pOggStream->IsPlaying();
    if (m_hStream)
        return BASS_ChannelIsActive(m_hStream) == 1;
    return false;
}

void CMusicTrack::SetVolume(int percent)
{
    int volume = percent;
    // Maps the 0–100 percent into the track's own [min, max] range. With min 20 and max 80, 50
    // percent gives 60 * 0.5 + 20 = 50, and 100 percent gives 80. The default 0–100 range skips
    // the float math.
    if (m_nMinVolume != 0 || m_nMaxVolume != 100)
        volume = static_cast<int>((m_nMaxVolume - m_nMinVolume) * (percent * 0.01f) + m_nMinVolume);
    m_nVolume = volume;
    if (m_pSoundObject)
        m_pSoundObject->SetVolume(volume);
    else if (m_pDirectShow)
        m_pDirectShow->SetVolume(volume);
    else if (m_pOggStream)
    {
        // The Ogg stream's inner stream may be absent, and then the volume is only recorded in
        // m_nVolume.
        if (m_pOggStream->m_pStream)
            m_pOggStream->m_pStream->SetVolume(volume);
    }
    else if (m_hStream)
    {
        // While muted, the BASS volume is only saved, so unmuting restores the latest value set. A
        // volume of 50 is written as 5000.
        if (m_bMuted)
            m_dwSavedBassVolume = volume * 100;
        else
            BASS_SetConfig(BassConfigGlobalStreamVolume, volume * 100);
    }
}

void CMusicTrack::ToggleMute()
{
    if (m_pSoundObject)
        m_pSoundObject->ToggleMute();
    else if (m_pDirectShow)
        m_pDirectShow->ToggleMute();
    else if (m_pOggStream)
    {
        if (m_pOggStream->m_pStream)
            m_pOggStream->m_pStream->ToggleMute();
    }
    else if (m_hStream)
    {
        // There is no per-track mute on this path. Muting saves the current global stream volume
        // and sets it to 0, and unmuting writes the saved value back.
        if (m_bMuted)
        {
            BASS_SetConfig(BassConfigGlobalStreamVolume, m_dwSavedBassVolume);
            m_bMuted = false;
        }
        else
        {
            m_dwSavedBassVolume = BASS_GetConfig(BassConfigGlobalStreamVolume);
            BASS_SetConfig(BassConfigGlobalStreamVolume, 0);
            m_bMuted = true;
        }
    }
}

void CMusicTrack::Release()
{
    // Stops before deleting so no backend is torn down while playing. The pointers are nulled, so
    // a second Release does nothing; the destructor's call after CMusicPlayer's own Release is one
    // such case.
    Stop();
    delete m_pSoundObject;
    m_pSoundObject = nullptr;
    delete m_pDirectShow;
    m_pDirectShow = nullptr;
    delete m_pOggStream;
    m_pOggStream = nullptr;
    if (m_hStream)
        BASS_StreamFree(m_hStream);
    m_hStream = 0;
}

// ---------------------------------------------------------------------------
// CMusicPlayer

CMusicPlayer::CMusicPlayer()
    : m_hBass(nullptr)
    , m_bBassLoaded(false)
    , m_bUrgentPending(false)
    , m_state(0)
    , m_nCurrentTrack(-1)
    , m_nPlayingTrack(-1)
    , m_bLoop(false)
    , m_dwVolume(100)
    , m_nFailedStarts(0)
{
    // A binding failure is only logged. The player still works, and AddTrack falls back to the
    // other backends because m_bBassLoaded stays false.
    BindBass();
}

bool CMusicPlayer::BindBass()
{
    // Only from the program's own folder.
    const std::string folder = ProgramFolder();
    m_hBass = folder.empty() ? nullptr : LoadLibraryA((folder + "bass.dll").c_str());
    if (!m_hBass)
    {
        PrintToLog(&g_Log, "Loading bass library FAILED!\n");
        return false;
    }
    // Uses &= rather than &&, so every export is looked up even after one is missing. A single
    // missing export still makes the whole library unusable.
    bool all = true;
    all &= Bind(m_hBass, BASS_Init, "BASS_Init");
    all &= Bind(m_hBass, BASS_Free, "BASS_Free");
    all &= Bind(m_hBass, BASS_SetConfig, "BASS_SetConfig");
    all &= Bind(m_hBass, BASS_GetConfig, "BASS_GetConfig");
    all &= Bind(m_hBass, BASS_GetVersion, "BASS_GetVersion");
    all &= Bind(m_hBass, BASS_StreamCreateFile, "BASS_StreamCreateFile");
    all &= Bind(m_hBass, BASS_StreamFree, "BASS_StreamFree");
    all &= Bind(m_hBass, BASS_ChannelPlay, "BASS_ChannelPlay");
    all &= Bind(m_hBass, BASS_ChannelStop, "BASS_ChannelStop");
    all &= Bind(m_hBass, BASS_ErrorGetCode, "BASS_ErrorGetCode");
    all &= Bind(m_hBass, BASS_ChannelIsActive, "BASS_ChannelIsActive");
    all &= Bind(m_hBass, BASS_ChannelFlags, "BASS_ChannelFlags");
    all &= Bind(m_hBass, BASS_PluginLoad, "BASS_PluginLoad");
    all &= Bind(m_hBass, BASS_ChannelGetPosition, "BASS_ChannelGetPosition");
    all &= Bind(m_hBass, BASS_ChannelBytes2Seconds, "BASS_ChannelBytes2Seconds");
    all &= Bind(m_hBass, BASS_ChannelGetLength, "BASS_ChannelGetLength");
    if (!all)
    {
        // BASS_GetVersion may itself be the missing export, so it is checked before the version is
        // logged.
        if (BASS_GetVersion)
            PrintToLog(&g_Log, "Can't use bass library %x\n", static_cast<unsigned>(BASS_GetVersion()));
        return false;
    }
    PrintToLog(&g_Log, "Using bass library %x\n", static_cast<unsigned>(BASS_GetVersion()));
    // Device -1 selects the default output device, at 44100 Hz.
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr))
    {
        PrintToLog(&g_Log, "Bass init FAILED with error: %d!\n", BASS_ErrorGetCode());
        return false;
    }
    // This is set only after Init succeeds. It gates AddTrack's BASS path and the destructor's
    // BASS_Free and FreeLibrary.
    m_bBassLoaded = true;
    // Plugins are loaded from the same folder as bass.dll. A plugin that fails to load is only
    // logged and does not undo the setup.
    const char* plugins[] = {"basswma.dll", "bassmidi.dll", "bassflac.dll", "bass_aac.dll"};
    for (const char* plugin : plugins)
        if (!BASS_PluginLoad((folder + plugin).c_str(), 0))
            PrintToLog(&g_Log, "Bass: FAILED to load %s with error: %d!\n", plugin, BASS_ErrorGetCode());
    return true;
}

CMusicPlayer::~CMusicPlayer()
{
    // Stop queues a stop only while the player waits for a track to end. The tracks are then
    // released and deleted, and each one stops its own backend.
    Stop();
    for (CMusicTrack* track : m_tracks)
    {
        track->Release();
        delete track;
    }
    m_tracks.clear();
    // BASS is freed only after the track releases above have freed every stream handle.
    if (m_bBassLoaded)
    {
        BASS_Free();
        FreeLibrary(m_hBass);
        m_hBass = nullptr;
        m_bBassLoaded = false;
    }
}

bool CMusicPlayer::AddTrack(const std::string& name, DWORD id, int kind, int minVolume, int maxVolume)
{
    // The track is built first and deleted on every failure path, so the list only ever receives a
    // track with a working backend.
    CMusicTrack* track = new CMusicTrack();
    if (m_bBassLoaded)
    {
        // A nonzero id names an integer resource, of which only the low 16 bits are used.
        // Otherwise the name is tried as a resource name, and an empty name finds nothing.
        HRSRC resource = id != 0 ? FindResourceA(nullptr, MAKEINTRESOURCEA(id & 0xFFFF), MAKEINTRESOURCEA(10))
                                 : (name.empty() ? nullptr : FindResourceA(nullptr, name.c_str(), MAKEINTRESOURCEA(10)));
        DWORD stream = 0;
        if (resource)
        {
            HGLOBAL loaded = LoadResource(nullptr, resource);
            const DWORD size = SizeofResource(nullptr, resource);
            const void* data = loaded ? LockResource(loaded) : nullptr;
            // A resource that was found but cannot be locked ends the add outright, without trying
            // the name as a file.
            if (!data)
            {
                PrintToLog(&g_Log, "  CMusicPlayer::AddTrack::LockResource error: returned NULL\n");
                delete track;
                return false;
            }
            // TRUE builds the stream from memory, reading size bytes from the resource data.
            stream = BASS_StreamCreateFile(TRUE, data, 0, size, 0);
            FreeResource(loaded);
        }
        // When no resource stream was made, the name is tried as a file path.
        if (!stream && !name.empty())
            stream = BASS_StreamCreateFile(FALSE, name.c_str(), 0, 0, 0);
        if (stream)
            track->m_hStream = stream;
        else
            PrintToLog(&g_Log, "BASS_StreamCreateFile FAILED with error: %d!\n", BASS_ErrorGetCode());
    }

    // Reached when BASS is not loaded or could not open the track. Kind 2 picks DirectShow, 1
    // picks the Ogg stream, and any other value picks a SoundObject, which also receives kind.
    if (!track->m_hStream)
    {
        bool made = false;
        if (kind == 2)
        {
            track->m_pDirectShow = new DirectShowObject();
            made = track->m_pDirectShow->Init() && track->m_pDirectShow->Open(name);
        }
        else if (kind == 1)
        {
            track->m_pOggStream = new COggStream();
            made = track->m_pOggStream->Init() && track->m_pOggStream->Open(id, name.c_str());
        }
        else
        {
            track->m_pSoundObject = new SoundObject();
            made = SUCCEEDED(track->m_pSoundObject->Create(id, name, kind, false, false));
        }
        if (!made)
        {
            delete track;
            return false;
        }
    }

    track->m_nMinVolume = minVolume;
    track->m_nMaxVolume = maxVolume;
    // Tracks start silent. The range is stored first, so SetVolume(0) maps to the track's minimum;
    // with min 20, the volume becomes 20. Start's VolumeFull step raises it later.
    track->SetVolume(0);
    m_tracks.push_back(track);
    return true;
}

void CMusicPlayer::Push(int command, int urgent)
{
    // Commands queue in arrival order, with urgent set to 1 for a command that may cut in.
    m_commands.push_back(std::make_pair(command, urgent));
    if (urgent == 1)
    {
        // An urgent push drops every queued command ahead of the first urgent one still queued,
        // which is usually the one just added. For example, [A, B(urgent), C] plus urgent D leaves
        // [B, C, D].
        while (!m_commands.empty() && m_commands.front().second != 1)
            m_commands.erase(m_commands.begin());
        // Lets Update keep draining even while the state is not idle, such as during WaitForEnd.
        m_bUrgentPending = true;
    }
}

std::pair<int, int> CMusicPlayer::Take()
{
    // Requires a non-empty queue, which Update checks before calling.
    const std::pair<int, int> front = m_commands.front();
    m_commands.erase(m_commands.begin());
    // The flag now reflects only the new front. Urgency therefore covers a run of urgent commands
    // and ends at the first ordinary one.
    m_bUrgentPending = !m_commands.empty() && m_commands.front().second == 1;
    return front;
}

void CMusicPlayer::Start(bool loop)
{
    if (!m_tracks.empty())
    {
        // The first start picks track 0. Later starts keep the current track, which NextTrack
        // advances.
        if (m_nCurrentTrack == -1)
            m_nCurrentTrack = 0;
        m_bLoop = loop;
        // The urgent Idle clears pending ordinary commands and lets the new sequence cut in, even
        // during a WaitForEnd. A looped start ends after VolumeFull. A one-shot start adds
        // WaitForEnd, Stop and NextTrack, so the list plays through track by track.
        Push(MusicCommand::Idle, 1);
        Push(MusicCommand::VolumeMin, 0);
        Push(loop ? MusicCommand::PlayLooped : MusicCommand::PlayOnce, 0);
        Push(MusicCommand::VolumeFull, 0);
        if (!loop)
        {
            Push(MusicCommand::WaitForEnd, 0);
            Push(MusicCommand::Stop, 0);
            Push(MusicCommand::NextTrack, 0);
        }
    }
    // Update runs even with no tracks, and then returns at once because no track has been chosen.
    Update();
}

void CMusicPlayer::Stop()
{
    // The stop is queued only while the player waits for a track to end; in any other state the
    // call does nothing.
    if (m_state != MusicCommand::WaitForEnd)
        return;
    Push(MusicCommand::Idle, 1);
    Push(MusicCommand::Stop, 0);
    Update();
}

void CMusicPlayer::Carry(int command)
{
    // This is read before the switch. VolumeMin and VolumeFull therefore act on the track already
    // playing, and in Start's sequence VolumeMin runs before PlayOnce or PlayLooped sets a new
    // one.
    CMusicTrack* playing = m_nPlayingTrack >= 0 ? m_tracks[m_nPlayingTrack] : nullptr;
    switch (command)
    {
    case MusicCommand::Stop:
        if (playing)
            playing->Stop();
        m_nPlayingTrack = -1;
        m_state = MusicCommand::Idle;
        break;
    case MusicCommand::PlayOnce:
    case MusicCommand::PlayLooped:
        m_nPlayingTrack = m_nCurrentTrack;
        // A start counts as a success only if Play reports success and the track then reports
        // playing. m_nFailedStarts counts failures in a row and is reset by any success.
        if (m_tracks[m_nPlayingTrack]->Play(command == MusicCommand::PlayLooped) &&
            m_tracks[m_nPlayingTrack]->IsPlaying())
            m_nFailedStarts = 0;
        else
            ++m_nFailedStarts;
        m_state = MusicCommand::Idle;
        break;
    case MusicCommand::VolumeMin:
        if (playing)
            playing->SetVolume(0);
        m_state = MusicCommand::Idle;
        break;
    case MusicCommand::VolumeFull:
        if (playing)
            playing->SetVolume(static_cast<int>(m_dwVolume));
        m_state = MusicCommand::Idle;
        break;
    case MusicCommand::NextTrack:
        // Wraps around, so with 3 tracks, track 2 is followed by track 0.
        m_nCurrentTrack = (m_nCurrentTrack + 1) % static_cast<int>(m_tracks.size());
        // With 3 tracks and every start failing, the count reaches 3 on the third NextTrack, and
        // the queue is cleared instead of cycling forever. Otherwise, an empty queue restarts the
        // sequence for the new track with the same loop setting, and a non-empty one is left to
        // Update.
        if (m_nFailedStarts >= m_tracks.size())
        {
            // A whole pass without a track that plays: the music ends here.
            PrintToLog(&g_Log, "CMusicPlayer::Update: no track of the list plays, the music stops\n");
            m_commands.clear();
            m_bUrgentPending = false;
            m_nFailedStarts = 0;
            m_state = MusicCommand::Idle;
        }
        else if (m_commands.empty())
            Start(m_bLoop);
        else
            m_state = MusicCommand::Idle;
        break;
    // WaitForEnd and Idle fall here and keep the state Update assigned. For WaitForEnd, that holds
    // ordinary commands in the queue.
    default:
        break;
    }
}

void CMusicPlayer::Update()
{
    // Nothing runs until Start has chosen a track.
    if (m_nCurrentTrack == -1)
        return;
    // Commands are taken while the state is idle or an urgent command is at the front. WaitForEnd
    // leaves the state set, so ordinary commands behind it wait until the check below sees the
    // track stop and a later Update continues.
    while (!m_commands.empty() && (m_bUrgentPending || m_state == MusicCommand::Idle))
    {
        const int command = Take().first;
        // The state is the command being carried out, and Carry sets it back to idle for each
        // command it completes.
        m_state = command;
        Carry(command);
    }
    // Also ends the wait when no track is playing, so a cleared playing index does not hold the
    // queue.
    if (m_state == MusicCommand::WaitForEnd &&
        (m_nPlayingTrack < 0 || !m_tracks[m_nPlayingTrack]->IsPlaying()))
        m_state = MusicCommand::Idle;
}

void CMusicPlayer::SetVolume(DWORD percent)
{
    // Stored for later VolumeFull steps, and applied at once to the playing track through that
    // track's own range.
    m_dwVolume = percent;
    if (m_nPlayingTrack >= 0)
        m_tracks[m_nPlayingTrack]->SetVolume(static_cast<int>(percent));
}

void CMusicPlayer::ToggleMute()
{
    // Each track toggles its own backend. Because a toggle flips state, calls must pair up to
    // restore sound.
    for (CMusicTrack* track : m_tracks)
        track->ToggleMute();
}
