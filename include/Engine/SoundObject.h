#pragma once

#include <Engine/SoundDevice.h>

#include <string>
#include <vector>

class CSoundRead;
class Object;

// Percent (0..100) and DirectSound volume in hundredths of a decibel.
LONG PercentToVolume(DWORD percent);
DWORD VolumeToPercent(LONG volume);

// One sound effect, read whole into a static DirectSound buffer, 2-D or 3-D.
// Every sound object is listed in g_SoundObjects while it exists.
class SoundObject
{
public:
    // Told while long sounds decode, so that the loading screen stays alive.
    class CLoadingProgressHandler
    {
    public:
        virtual ~CLoadingProgressHandler() {}
        virtual void OnProgress(int done, int total) = 0;
    };

    // Reader kinds.
    enum
    {
        WaveReader = 0,
        OggReader = 1
    };

    // Times Restore is tried on a lost buffer before the sound gives up.
    static constexpr int MaxRestoreTries = 100;

    SoundObject();
    ~SoundObject();
    SoundObject(const SoundObject&) = delete;
    SoundObject& operator=(const SoundObject&) = delete;

    HRESULT Create(DWORD id, const std::string& name, int readerKind, bool is3D, bool frequencyControl);
    HRESULT CreateStaticBuffer(DWORD id, const std::string& name, int readerKind, bool is3D, bool frequencyControl);
    HRESULT FillBuffer();
    HRESULT RestoreBuffers();

    HRESULT PlayBuffer(bool loop);
    HRESULT PlayBuffer(DWORD count);
    HRESULT Stop();
    bool IsPlaying();
    HRESULT SetPlayTime(float seconds);

    HRESULT SetVolume(DWORD percent);
    DWORD GetVolume();
    void ToggleMute();
    static void ToggleMuteAll();

    // Position and velocity in scene axes.
    HRESULT SetObjectProperties(const D3DXVECTOR3& position, const D3DXVECTOR3& velocity, float minDistance,
                                float maxDistance);
    void SetPosition(const D3DXVECTOR3& position);
    D3DXVECTOR3 GetPosition();
    void SetAttachedObject(Object* object);

    void Update();
    static void UpdateAll();

    static void SetLoadingProgressHandler(CLoadingProgressHandler* handler);

    IDirectSoundBuffer* m_pDSBuffer;
    IDirectSound3DBuffer* m_pDS3DBuffer;
    DS3DBUFFER m_dsBufferParams;
    DWORD m_dwBufferSize;
    float m_fDuration;
    CSoundRead* m_pSoundRead;
    BOOL m_bPlaying;
    std::string m_strName;
    DWORD m_dwVolume;
    BOOL m_bMuted;
    DWORD m_dwPlayCount;
    D3DXVECTOR3 m_vPosition;
    Object* m_pObject;

private:
    HRESULT PlayFrom(DWORD flags, DWORD count);
    void ReleaseBuffers();

    // Where the data came from, so that a lost buffer can be refilled.
    DWORD m_dwResourceId;
    std::string m_strSource;
    int m_nReaderKind;
};

extern std::vector<SoundObject*> g_SoundObjects;
