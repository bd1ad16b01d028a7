#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

class SoundObject;
class DirectShowObject;
class COggStream;

// The player's commands.
namespace MusicCommand
{
enum
{
    Stop = 0,
    PlayOnce = 1,
    PlayLooped = 2,
    VolumeMin = 4,
    VolumeFull = 5,
    NextTrack = 8,
    WaitForEnd = 9,
    Idle = 11
};
}

// One music track, played by exactly one of: a sound in a static buffer, a
// DirectShow graph, an Ogg stream, or a stream of the outside audio library.
class CMusicTrack
{
public:
    CMusicTrack();
    ~CMusicTrack();
    CMusicTrack(const CMusicTrack&) = delete;
    CMusicTrack& operator=(const CMusicTrack&) = delete;

    // False when the track could not start.
    bool Play(bool loop);
    void Stop();
    bool IsPlaying();
    void SetVolume(int percent);
    void ToggleMute();
    // Stops and frees the player.
    void Release();

    SoundObject* m_pSoundObject;
    DirectShowObject* m_pDirectShow;
    COggStream* m_pOggStream;
    DWORD m_hStream;
    DWORD m_dwSavedBassVolume;
    bool m_bMuted;
    int m_nMinVolume;
    int m_nMaxVolume;
    int m_nVolume;
};

// The scene's music: the built-in track looped, or a playlist played in turn,
// driven by a queue of commands that Update carries out once a frame.
class CMusicPlayer
{
public:
    CMusicPlayer();
    ~CMusicPlayer();
    CMusicPlayer(const CMusicPlayer&) = delete;
    CMusicPlayer& operator=(const CMusicPlayer&) = delete;

    // Kind 1: Ogg Vorbis; 2: a file for DirectShow; others: a static sound read by that reader kind.
    bool AddTrack(const std::string& name, DWORD id, int kind, int minVolume, int maxVolume);
    void Start(bool loop);
    void Stop();
    void Update();
    void SetVolume(DWORD percent);
    void ToggleMute();

    int GetState() const { return m_state; }
    bool IsBassLoaded() const { return m_bBassLoaded; }

    HMODULE m_hBass;
    bool m_bBassLoaded;
    std::vector<std::pair<int, int>> m_commands;
    bool m_bUrgentPending;
    int m_state;
    std::vector<CMusicTrack*> m_tracks;
    int m_nCurrentTrack;
    int m_nPlayingTrack;
    bool m_bLoop;
    DWORD m_dwVolume;

private:
    void Push(int command, int urgent);
    std::pair<int, int> Take();
    void Carry(int command);
    bool BindBass();

    // Starts in a row without any track playing; one pass over the list ends the music.
    size_t m_nFailedStarts;
};
