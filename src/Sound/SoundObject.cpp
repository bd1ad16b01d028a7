/*
 * Plays whole sounds from one DirectSound buffer each, filled once from a wave or Ogg reader, with
 * optional 3D position and frequency control. Create runs CreateStaticBuffer, which picks the
 * reader and sizes the buffer, then FillBuffer, then closes the reader; the stored id, source and
 * reader object let RestoreBuffers reopen and refill a lost buffer before each play. Every
 * SoundObject registers itself in g_SoundObjects, so UpdateAll and ToggleMuteAll reach each live
 * sound. Update follows an attached Object's position and replays counted sounds. Engine vectors
 * and DirectSound vectors swap y and z at each crossing.
 */
#include <Engine/SoundObject.h>

#include <Engine/DXError.h>
#include <Engine/Log.h>
#include <Engine/Object.h>
#include <Engine/SoundRead.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

// Each constructor appends the new sound and each destructor removes it, so the list holds exactly
// the live SoundObjects walked by UpdateAll and ToggleMuteAll.
std::vector<SoundObject*> g_SoundObjects;

namespace
{
// Shared by all sounds: FillBuffer calls OnProgress(0, 0) once per block read, whichever sound is
// loading.
SoundObject::CLoadingProgressHandler* g_pLoadingProgressHandler = nullptr;

// Bytes asked of the reader per Read call; a 250000-byte sound is read as 100000, 100000 and
// 50000, giving three progress calls.
const DWORD FillBlockSize = 100000;
}

// Maps 0 to 100 percent onto DirectSound volume in hundredths of a decibel as 5000 * log10(percent
// / 100), rounded: 100 gives 0, 50 gives floor(-1505.15 + 0.5) = -1505, and 0 is special-cased
// because log10(0) has no finite value.
LONG PercentToVolume(DWORD percent)
{
    if (percent == 0)
        return DSBVOLUME_MIN;
    return static_cast<LONG>(floorf(5000.0f * log10f(static_cast<float>(percent) / 100.0f) + 0.5f));
}

// Inverse of PercentToVolume, so values survive a round trip: -1505 gives 100 * 10^(-0.301) =
// 49.997, rounded to 50; DSBVOLUME_MIN maps back to 0.
DWORD VolumeToPercent(LONG volume)
{
    if (volume == DSBVOLUME_MIN)
        return 0;
    return static_cast<DWORD>(floorf(100.0f * powf(10.0f, static_cast<float>(volume) / 5000.0f) + 0.5f));
}

SoundObject::SoundObject()
    : m_pDSBuffer(nullptr)
    , m_pDS3DBuffer(nullptr)
    , m_dsBufferParams()
    , m_dwBufferSize(0)
    , m_fDuration(0.0f)
    , m_pSoundRead(nullptr)
    , m_bPlaying(FALSE)
    , m_dwVolume(100)
    , m_bMuted(FALSE)
    , m_dwPlayCount(0)
    , m_vPosition(0.0f, 0.0f, 0.0f)
    , m_pObject(nullptr)
    , m_dwResourceId(0)
    , m_nReaderKind(-1)
{
    g_SoundObjects.push_back(this);
}

SoundObject::~SoundObject()
{
    // The reader is deleted before the buffers are released; the erase-remove drops every list
    // entry equal to this, so the list never keeps a pointer to a destroyed sound.
    delete m_pSoundRead;
    m_pSoundRead = nullptr;
    ReleaseBuffers();
    g_SoundObjects.erase(std::remove(g_SoundObjects.begin(), g_SoundObjects.end(), this), g_SoundObjects.end());
}

void SoundObject::ReleaseBuffers()
{
    if (m_pDS3DBuffer)
    {
        m_pDS3DBuffer->Release();
        m_pDS3DBuffer = nullptr;
    }
    if (m_pDSBuffer)
    {
        m_pDSBuffer->Release();
        m_pDSBuffer = nullptr;
    }
}

HRESULT SoundObject::Create(DWORD id, const std::string& name, int readerKind, bool is3D, bool frequencyControl)
{
    if (!g_pDS)
    {
        PrintToLog(&g_Log, "  SoundObject error: No DirectSound interface\n");
        return E_FAIL;
    }
    // An empty name yields a log name from the id, e.g. id 7 becomes "Sound id 7"; the empty name
    // is still passed on, so the reader looks the sound up by id.
    if (!name.empty())
        m_strName = name;
    else
    {
        char text[32];
        snprintf(text, sizeof(text), "Sound id %u", static_cast<unsigned>(id));
        m_strName = text;
    }

    HRESULT hr = CreateStaticBuffer(id, name, readerKind, is3D, frequencyControl);
    if (FAILED(hr))
        return hr;

    // A sound whose data cannot be read has no buffer: it stays silent.
    hr = FillBuffer();
    // The reader is closed whether or not the fill worked, releasing its file or resource; the
    // reader object itself stays for RestoreBuffers to reopen.
    m_pSoundRead->Close();
    if (FAILED(hr))
    {
        // Dropping the buffer, size and duration leaves a silent sound: PlayFrom and Stop return
        // E_FAIL and SetPlayTime rejects every time.
        ReleaseBuffers();
        m_dwBufferSize = 0;
        m_fDuration = 0.0f;
        return hr;
    }
    return S_OK;
}

HRESULT SoundObject::CreateStaticBuffer(DWORD id, const std::string& name, int readerKind, bool is3D,
                                        bool frequencyControl)
{
    // Both the device and the listener must exist, even for a sound that is not 3D.
    if (!g_pDS || !g_pDSListener)
    {
        PrintToLog(&g_Log, "  SoundObject::CreateStaticBuffer error: No DirectSoundListener interface\n");
        return E_FAIL;
    }
    // Any previous reader and buffers are dropped first, so calling Create again rebuilds the
    // sound from scratch.
    delete m_pSoundRead;
    m_pSoundRead = nullptr;
    ReleaseBuffers();

    // A reader kind other than WaveReader or OggReader fails before the id, source and kind are
    // stored.
    if (readerKind == WaveReader)
        m_pSoundRead = new CWaveSoundRead();
    else if (readerKind == OggReader)
        m_pSoundRead = new COggSoundRead();
    else
        return E_FAIL;
    // Id, source name and reader kind are kept so RestoreBuffers can reopen the same data after a
    // buffer loss.
    m_dwResourceId = id;
    m_strSource = name;
    m_nReaderKind = readerKind;

    HRESULT hr = m_pSoundRead->Open(id, name.c_str());
    if (FAILED(hr))
        return hr;

    WAVEFORMATEX format = m_pSoundRead->GetFormat();
    DSBUFFERDESC desc = {};
    desc.dwSize = sizeof(DSBUFFERDESC);
    desc.dwFlags = DSBCAPS_CTRLVOLUME | DSBCAPS_GLOBALFOCUS;
    if (is3D)
        desc.dwFlags |= DSBCAPS_CTRL3D;
    if (frequencyControl)
        desc.dwFlags |= DSBCAPS_CTRLFREQUENCY;
    // The buffer holds the whole sound: its size is the reader's data size in bytes right after
    // Open, before any Read reduces it.
    desc.dwBufferBytes = m_pSoundRead->GetSize();
    desc.lpwfxFormat = &format;
    desc.guid3DAlgorithm = GUID_NULL;

    IDirectSoundBuffer* buffer = nullptr;
    hr = g_pDS->CreateSoundBuffer(&desc, &buffer, nullptr);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  SoundObject::CreateStaticBuffer error: g_pDS->CreateSoundBuffer for %s returned %s\n",
                   m_strName.c_str(), DXGetErrorString(hr));
        return hr;
    }
    m_pDSBuffer = buffer;
    m_dwBufferSize = desc.dwBufferBytes;
    // Duration is bytes over bytes per second, e.g. 441000 bytes at 176400 bytes/s is 2.5 s; a
    // zero byte rate gives 0 rather than a division by zero.
    m_fDuration = format.nAvgBytesPerSec ? static_cast<float>(m_dwBufferSize) / format.nAvgBytesPerSec : 0.0f;

    if (is3D)
    {
        // hr still holds CreateSoundBuffer's result here; DS_NO_VIRTUALIZATION is a success code,
        // so it is only logged.
        if (hr == DS_NO_VIRTUALIZATION)
            PrintToLog(&g_Log, "  SoundObject::CreateStaticBuffer warning: CreateSoundBuffer returned "
                               "DS_NO_VIRTUALIZATION\n");
        hr = m_pDSBuffer->QueryInterface(IID_IDirectSound3DBuffer, reinterpret_cast<void**>(&m_pDS3DBuffer));
        if (FAILED(hr))
        {
            m_pDS3DBuffer = nullptr;
            PrintToLog(&g_Log, "  SoundObject::CreateStaticBuffer error: QueryInterface for %s returned %s\n",
                       m_strName.c_str(), DXGetErrorString(hr));
            return hr;
        }
        // dwSize must be set before GetAllParameters; the fetched defaults are kept with only the
        // mode forced to normal, and failures of either call are logged but do not fail creation.
        m_dsBufferParams.dwSize = sizeof(DS3DBUFFER);
        hr = m_pDS3DBuffer->GetAllParameters(&m_dsBufferParams);
        if (FAILED(hr))
            PrintToLog(&g_Log, "  SoundObject::CreateStaticBuffer error: GetAllParameters for %s returned %s\n",
                       m_strName.c_str(), DXGetErrorString(hr));
        m_dsBufferParams.dwMode = DS3DMODE_NORMAL;
        hr = m_pDS3DBuffer->SetAllParameters(&m_dsBufferParams, DS3D_IMMEDIATE);
        if (FAILED(hr))
            PrintToLog(&g_Log, "  SoundObject::CreateStaticBuffer error: SetAllParameters for %s returned %s\n",
                       m_strName.c_str(), DXGetErrorString(hr));
    }
    return S_OK;
}

HRESULT SoundObject::FillBuffer()
{
    if (!m_pSoundRead || !m_pDSBuffer)
        return E_FAIL;
    // The whole sound is read into memory first, then copied into the buffer with one Lock over
    // its full size.
    const DWORD size = m_pSoundRead->GetSize();
    std::vector<BYTE> block;
    try
    {
        block.resize(size);
    }
    catch (const std::bad_alloc&)
    {
        PrintToLog(&g_Log, "  SoundObject::FillBuffer error: no memory for the %u bytes of %s\n",
                   static_cast<unsigned>(size), m_strName.c_str());
        return E_OUTOFMEMORY;
    }
    DWORD offset = 0;
    while (offset < size)
    {
        DWORD read = 0;
        const HRESULT hr = m_pSoundRead->Read(std::min(FillBlockSize, size - offset), block.data() + offset, &read);
        if (FAILED(hr))
            return hr;
        // A reader that returns no bytes before reaching size would loop forever, so a short
        // source fails the fill instead.
        if (read == 0)
        {
            PrintToLog(&g_Log, "  SoundObject::FillBuffer error: the data of %s ended after %u of %u bytes\n",
                       m_strName.c_str(), static_cast<unsigned>(offset), static_cast<unsigned>(size));
            return E_FAIL;
        }
        offset += read;
        if (g_pLoadingProgressHandler)
            g_pLoadingProgressHandler->OnProgress(0, 0);
    }
    // Rewinds the reader so its position and, for wave data, remaining chunk size are back at the
    // start of the data.
    m_pSoundRead->Reset();

    void* locked = nullptr;
    DWORD lockedSize = 0;
    HRESULT hr = m_pDSBuffer->Lock(0, m_dwBufferSize, &locked, &lockedSize, nullptr, nullptr, 0);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  SoundObject::FillBuffer error: m_pDSBuffer->Lock for %s returned %s\n",
                   m_strName.c_str(), DXGetErrorString(hr));
        return hr;
    }
    // Copies the smaller of the locked size and the read size, so neither the lock nor the block
    // is overrun.
    memcpy(locked, block.data(), std::min(lockedSize, size));
    m_pDSBuffer->Unlock(locked, lockedSize, nullptr, 0);
    return S_OK;
}

HRESULT SoundObject::RestoreBuffers()
{
    if (!m_pDSBuffer)
        return S_OK;
    DWORD status = 0;
    HRESULT hr = m_pDSBuffer->GetStatus(&status);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  SoundObject::RestoreBuffers error: m_pDSBuffer->GetStatus for %s returned %s\n",
                   m_strName.c_str(), DXGetErrorString(hr));
        return hr;
    }
    // Only a lost buffer needs work; an intact one returns at once without touching the reader.
    if (!(status & DSBSTATUS_BUFFERLOST))
        return S_OK;

    // Restore is tried up to MaxRestoreTries times (at least once), sleeping 10 ms between
    // failures.
    for (int attempt = 0;; ++attempt)
    {
        hr = m_pDSBuffer->Restore();
        if (SUCCEEDED(hr))
            break;
        if (attempt + 1 >= MaxRestoreTries)
        {
            PrintToLog(&g_Log, "  SoundObject::RestoreBuffers error: Restore for %s returned %s\n",
                       m_strName.c_str(), DXGetErrorString(hr));
            return hr;
        }
        Sleep(10);
    }

    // The reader was closed after the first fill: open it again for the refill.
    if (!m_pSoundRead)
        return E_FAIL;
    hr = m_pSoundRead->Open(m_dwResourceId, m_strSource.c_str());
    if (SUCCEEDED(hr))
        hr = FillBuffer();
    m_pSoundRead->Close();
    return FAILED(hr) ? hr : S_OK;
}

// A sound not yet playing is started with the given flags; one already playing is only rewound via
// SetPlayTime, so its looping flag is not changed. count is stored for Update's replay countdown.
HRESULT SoundObject::PlayFrom(DWORD flags, DWORD count)
{
    if (!m_pDSBuffer)
        return E_FAIL;
    HRESULT hr = RestoreBuffers();
    if (FAILED(hr))
        return hr;
    DWORD status = 0;
    hr = m_pDSBuffer->GetStatus(&status);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  SoundObject::PlayBuffer error: m_pDSBuffer->GetStatus for %s returned %s\n",
                   m_strName.c_str(), DXGetErrorString(hr));
        return hr;
    }
    if (!(status & DSBSTATUS_PLAYING))
    {
        hr = m_pDSBuffer->Play(0, 0, flags);
        if (FAILED(hr))
            return hr;
    }
    else
        SetPlayTime(0.0f);
    m_dwPlayCount = count;
    m_bPlaying = TRUE;
    return S_OK;
}

// Looping sounds get count 1, which Update leaves alone while the buffer keeps playing.
HRESULT SoundObject::PlayBuffer(bool loop)
{
    return PlayFrom(loop ? DSBPLAY_LOOPING : 0, 1);
}

// Plays count times through Update: with count 3 the first play ends, Update drops the count to 2
// and replays, then to 1 and replays, then to 0 and stops. Count 0 still plays once but is never
// replayed.
HRESULT SoundObject::PlayBuffer(DWORD count)
{
    return PlayFrom(0, count);
}

HRESULT SoundObject::Stop()
{
    if (!m_pDSBuffer)
        return E_FAIL;
    HRESULT hr = m_pDSBuffer->Stop();
    if (FAILED(hr))
        return hr;
    m_bPlaying = FALSE;
    // No further counted plays: a stopped sound stays stopped.
    m_dwPlayCount = 0;
    // Rewinding makes the next play start from the beginning.
    return m_pDSBuffer->SetCurrentPosition(0);
}

bool SoundObject::IsPlaying()
{
    if (!m_pDSBuffer)
        return false;
    DWORD status = 0;
    if (FAILED(m_pDSBuffer->GetStatus(&status)))
        return false;
    return (status & DSBSTATUS_PLAYING) != 0;
}

// Only a sound with a 3D buffer and a time below its duration is moved; the byte offset is
// proportional, e.g. 1.25 s of a 2.5 s, 441000-byte sound gives 220500.
HRESULT SoundObject::SetPlayTime(float seconds)
{
    if (!m_pDS3DBuffer || !(seconds < m_fDuration))
        return E_FAIL;
    return m_pDSBuffer->SetCurrentPosition(static_cast<DWORD>(seconds / m_fDuration * m_dwBufferSize));
}

HRESULT SoundObject::SetVolume(DWORD percent)
{
    // The percent is stored first, even when muted or bufferless, so ToggleMute can apply it on
    // unmuting.
    m_dwVolume = percent;
    if (!m_pDSBuffer || m_bMuted)
        return E_FAIL;
    const HRESULT hr = m_pDSBuffer->SetVolume(PercentToVolume(percent));
    if (FAILED(hr))
        PrintToLog(&g_Log, "  SoundObject::SetVolume error: SetVolume for %s returned %s\n", m_strName.c_str(),
                   DXGetErrorString(hr));
    return hr;
}

DWORD SoundObject::GetVolume()
{
    // Reads the live buffer volume, so a muted sound reports 0 rather than its stored percent.
    if (!m_pDSBuffer)
        return 0;
    LONG volume = 0;
    const HRESULT hr = m_pDSBuffer->GetVolume(&volume);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  SoundObject::GetVolume error: GetVolume for %s returned %s\n", m_strName.c_str(),
                   DXGetErrorString(hr));
        return 0;
    }
    return VolumeToPercent(volume);
}

void SoundObject::ToggleMute()
{
    if (m_bMuted)
    {
        m_bMuted = FALSE;
        // Unmuting reapplies the stored percent through SetVolume, which now passes its mute
        // check.
        SetVolume(m_dwVolume);
    }
    else
    {
        if (m_pDSBuffer)
            m_pDSBuffer->SetVolume(DSBVOLUME_MIN);
        m_bMuted = TRUE;
    }
}

void SoundObject::ToggleMuteAll()
{
    // Each sound flips on its own, so a sound that was muted alone becomes unmuted while the
    // others become muted.
    for (SoundObject* sound : g_SoundObjects)
        sound->ToggleMute();
}

// Parameters are stored even without a 3D buffer; minDistance is raised to FLT_EPSILON, so zero or
// negative values never reach DirectSound.
HRESULT SoundObject::SetObjectProperties(const D3DXVECTOR3& position, const D3DXVECTOR3& velocity, float minDistance,
                                         float maxDistance)
{
    m_vPosition = position;
    m_dsBufferParams.vPosition.x = position.x;
    // DirectSound takes y and z swapped relative to engine vectors; GetPosition swaps them back.
    m_dsBufferParams.vPosition.y = position.z;
    m_dsBufferParams.vPosition.z = position.y;
    m_dsBufferParams.vVelocity.x = velocity.x;
    m_dsBufferParams.vVelocity.y = velocity.z;
    m_dsBufferParams.vVelocity.z = velocity.y;
    m_dsBufferParams.flMinDistance = std::max(minDistance, FLT_EPSILON);
    m_dsBufferParams.flMaxDistance = maxDistance;
    if (!m_pDS3DBuffer)
        return E_FAIL;
    const HRESULT hr = m_pDS3DBuffer->SetAllParameters(&m_dsBufferParams, DS3D_IMMEDIATE);
    if (FAILED(hr))
        PrintToLog(&g_Log, "  SoundObject::SetObjectProperties error: SetAllParameters for %s returned %s\n",
                   m_strName.c_str(), DXGetErrorString(hr));
    return hr;
}

void SoundObject::SetPosition(const D3DXVECTOR3& position)
{
    m_vPosition = position;
    if (m_pDS3DBuffer)
        m_pDS3DBuffer->SetPosition(position.x, position.z, position.y, DS3D_IMMEDIATE);
}

// Reads back from the 3D buffer, so a non-3D sound reports the origin rather than m_vPosition.
D3DXVECTOR3 SoundObject::GetPosition()
{
    D3DXVECTOR3 position(0.0f, 0.0f, 0.0f);
    if (m_pDS3DBuffer)
    {
        D3DVECTOR v = {};
        m_pDS3DBuffer->GetPosition(&v);
        position = D3DXVECTOR3(v.x, v.z, v.y);
    }
    return position;
}

void SoundObject::SetAttachedObject(Object* object)
{
    // A null object is ignored, so an attached object cannot be cleared through this call.
    if (!object)
        return;
    m_pObject = object;
    Update();
}

void SoundObject::Update()
{
    if (m_pObject)
    {
        const D3DXVECTOR3* world = m_pObject->GetWorldPosition();
        // The last known position is kept when the object has no world position.
        if (world)
            m_vPosition = *world;
        if (m_pDS3DBuffer)
            m_pDS3DBuffer->SetPosition(m_vPosition.x, m_vPosition.z, m_vPosition.y, DS3D_IMMEDIATE);
    }
    // A counted sound that has stopped is replayed with one fewer play left; see
    // PlayBuffer(DWORD).
    if (m_dwPlayCount != 0 && !IsPlaying())
    {
        --m_dwPlayCount;
        if (m_dwPlayCount != 0)
            PlayBuffer(m_dwPlayCount);
    }
}

void SoundObject::UpdateAll()
{
    for (SoundObject* sound : g_SoundObjects)
        sound->Update();
}

void SoundObject::SetLoadingProgressHandler(CLoadingProgressHandler* handler)
{
    g_pLoadingProgressHandler = handler;
}
