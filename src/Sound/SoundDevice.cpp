/*
 * Sets up DirectSound for the process and keeps the device, its primary buffer and the 3D listener
 * in globals, along with a copy of the listener parameters. InitDirectSound runs once: it loads
 * dsound.dll from the system folder, logs devices and capabilities, creates a 16-bit 44.1 kHz
 * stereo primary buffer and takes the listener from it. Any failure is rolled back through
 * ReleaseDirectSound. SetDistanceFactor and UpdateListener write the listener copy and push it to
 * the device, converting scene vectors to DirectSound axes. ReleaseDirectSound frees everything
 * and balances the COM start, and the speaker functions turn the device's setting into log text.
 */
#include <Engine/SoundDevice.h>

#include <Engine/DXError.h>
#include <Engine/Log.h>

IDirectSound8* g_pDS = nullptr;
IDirectSoundBuffer* g_pDSBPrimary = nullptr;
IDirectSound3DListener* g_pDSListener = nullptr;
DS3DLISTENER g_dsListenerParams = {};

namespace
{
// Whether InitDirectSound's CoInitialize is still to be balanced.
bool g_bComStarted = false;

typedef HRESULT(WINAPI* DirectSoundCreate8Proc)(LPCGUID, IDirectSound8**, IUnknown*);
typedef HRESULT(WINAPI* DirectSoundEnumerateAProc)(LPDSENUMCALLBACKA, void*);

// dsound.dll from the system folder, loaded once for the life of the process.
HMODULE LoadSoundLibrary()
{
    // The module is cached for the process. A failed load leaves it null, so the next call tries
    // again.
    static HMODULE module = nullptr;
    if (!module)
    {
        char folder[MAX_PATH] = {};
        const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
        // The 12 spare characters hold the backslash and dsound.dll (11 characters) plus the
        // terminating null. A longer folder, or a failed call returning 0, gives null.
        if (length == 0 || length >= MAX_PATH - 12)
            return nullptr;
        module = LoadLibraryA((std::string(folder) + "\\dsound.dll").c_str());
    }
    return module;
}

BOOL CALLBACK EnumerateSoundDevice(GUID*, const char* description, const char* module, void*)
{
    PrintToLog(&g_Log, " Sound device: %s\n", description ? description : "");
    PrintToLog(&g_Log, " Device module: %s\n", module ? module : "");
    // Returning TRUE keeps the enumeration going, so every device is logged.
    return TRUE;
}

void LogDeviceCaps()
{
    DSCAPS caps = {};
    caps.dwSize = sizeof(DSCAPS);
    // Needs g_pDS already created; StartDirectSound calls this only after DirectSoundCreate8
    // succeeds.
    const HRESULT hr = g_pDS->GetCaps(&caps);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  GetSoundDeviceBufferCaps error: GetCaps returned %s\n", DXGetErrorString(hr));
        // On failure the caps are zeroed, so no flag line is printed and every count reads 0.
        caps = DSCAPS();
    }
    PrintToLog(&g_Log, " Sound device parameters:\n");
    static const struct
    {
        DWORD flag;
        const char* text;
    } flags[] = {
        {DSCAPS_EMULDRIVER, "  is being emulated through the waveform-audio functions\n"},
        {DSCAPS_PRIMARY16BIT, "  supports primary sound buffers with 16-bit samples\n"},
        {DSCAPS_PRIMARYSTEREO, "  supports stereo primary buffers\n"},
        {DSCAPS_SECONDARY16BIT, "  supports hardware-mixed secondary sound buffers with 16-bit samples\n"},
        {DSCAPS_SECONDARYSTEREO, "  supports hardware-mixed stereo secondary buffers\n"},
    };
    for (const auto& entry : flags)
        if (caps.dwFlags & entry.flag)
            PrintToLog(&g_Log, "%s", entry.text);
    PrintToLog(&g_Log, "  supports sample rates from %u Hz to %u Hz\n", (unsigned)caps.dwMinSecondarySampleRate,
               (unsigned)caps.dwMaxSecondarySampleRate);
    PrintToLog(&g_Log, "  number of unallocated static buffers %u\n", (unsigned)caps.dwFreeHwMixingStaticBuffers);
    PrintToLog(&g_Log, "  maximum number of static buffers %u\n", (unsigned)caps.dwMaxHwMixingStaticBuffers);
    PrintToLog(&g_Log, "  number of unallocated 3-D buffers %u\n", (unsigned)caps.dwFreeHw3DStaticBuffers);
    PrintToLog(&g_Log, "  maximum number of static 3-D buffers %u\n", (unsigned)caps.dwMaxHw3DStaticBuffers);
}

// DirectSound (x, y, z) = scene (x, z, y), and back.
D3DVECTOR SwapYZ(const D3DXVECTOR3& v)
{
    // A vector (1, 2, 3) becomes (1, 3, 2).
    D3DVECTOR out;
    out.x = v.x;
    out.y = v.z;
    out.z = v.y;
    return out;
}
}

namespace
{
HRESULT StartDirectSound(HWND window);
}

HRESULT InitDirectSound(HWND window)
{
    // Started once: a second call keeps what the first made.
    if (g_pDS)
        return S_OK;
    const HRESULT hr = StartDirectSound(window);
    // A failed start leaves nothing behind: no interface, no COM start to balance.
    if (FAILED(hr))
        ReleaseDirectSound();
    return hr;
}

namespace
{
HRESULT StartDirectSound(HWND window)
{
    // Success codes other than S_OK also count as started and need the matching CoUninitialize,
    // which the flag records.
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  InitDirectSound error: CoInitialize returned %s\n", DXGetErrorString(hr));
        return hr;
    }
    g_bComStarted = true;

    HMODULE module = LoadSoundLibrary();
    DirectSoundCreate8Proc create =
        module ? reinterpret_cast<DirectSoundCreate8Proc>(GetProcAddress(module, "DirectSoundCreate8")) : nullptr;
    DirectSoundEnumerateAProc enumerate =
        module ? reinterpret_cast<DirectSoundEnumerateAProc>(GetProcAddress(module, "DirectSoundEnumerateA")) : nullptr;
    // Both exports are required. A missing library or export fails the start, and InitDirectSound
    // then undoes the COM start.
    if (!create || !enumerate)
    {
        PrintToLog(&g_Log, "  InitDirectSound error: dsound.dll of the system folder could not be loaded\n");
        return E_FAIL;
    }

    // Enumeration is for logging only, and its result is not checked.
    enumerate(EnumerateSoundDevice, nullptr);

    // A null GUID asks for the default playback device.
    hr = create(nullptr, &g_pDS, nullptr);
    if (FAILED(hr))
    {
        g_pDS = nullptr;
        PrintToLog(&g_Log, "  InitDirectSound error: DirectSoundCreate8 returned %s\n", DXGetErrorString(hr));
        return hr;
    }

    LogDeviceCaps();
    PrintToLog(&g_Log, "%s\n", GetSoundDeviceSpeakerConfig().c_str());

    // SetFormat on the primary buffer below needs at least priority level.
    hr = g_pDS->SetCooperativeLevel(window, DSSCL_PRIORITY);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  InitDirectSound error: SetCooperativeLevel returned %s\n", DXGetErrorString(hr));
        return hr;
    }

    DSBUFFERDESC desc = {};
    desc.dwSize = sizeof(DSBUFFERDESC);
    // Volume control is asked for first. If the device refuses, the buffer is made again without
    // it, keeping only 3D control.
    desc.dwFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_CTRL3D | DSBCAPS_CTRLVOLUME;
    desc.guid3DAlgorithm = GUID_NULL;
    hr = g_pDS->CreateSoundBuffer(&desc, &g_pDSBPrimary, nullptr);
    if (FAILED(hr))
    {
        g_pDSBPrimary = nullptr;
        PrintToLog(&g_Log, "  InitDirectSound error: CreateSoundBuffer with DSBCAPS_CTRLVOLUME returned %s\n",
                   DXGetErrorString(hr));
        desc.dwFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_CTRL3D;
        hr = g_pDS->CreateSoundBuffer(&desc, &g_pDSBPrimary, nullptr);
        if (FAILED(hr))
        {
            g_pDSBPrimary = nullptr;
            PrintToLog(&g_Log, "  InitDirectSound error: CreateSoundBuffer returned %s\n", DXGetErrorString(hr));
            return hr;
        }
    }

    // The listener comes from the primary buffer, which needs the 3D flag set above.
    hr = g_pDSBPrimary->QueryInterface(IID_IDirectSound3DListener, reinterpret_cast<void**>(&g_pDSListener));
    if (FAILED(hr))
    {
        g_pDSListener = nullptr;
        PrintToLog(&g_Log, "  InitDirectSound error: QueryInterface( IID_IDirectSound3DListener8 ) returned %s\n",
                   DXGetErrorString(hr));
        return hr;
    }

    g_dsListenerParams.dwSize = sizeof(DS3DLISTENER);
    // Reads the device's current listener values into the copy, so later updates that change only
    // some fields keep the rest.
    g_pDSListener->GetAllParameters(&g_dsListenerParams);

    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = 44100;
    format.wBitsPerSample = 16;
    // Block align is 2 channels times 16 bits / 8 = 4 bytes, and the byte rate is 44100 * 4 =
    // 176400.
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = 176400;
    format.cbSize = 0;
    hr = g_pDSBPrimary->SetFormat(&format);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  InitDirectSound error: SetFormat returned %s\n", DXGetErrorString(hr));
        return hr;
    }
    return S_OK;
}
} // namespace

HRESULT SetDistanceFactor(float factor)
{
    // Without a listener nothing is changed, not even the copy.
    if (!g_pDSListener)
        return E_FAIL;
    const HRESULT hr = g_pDSListener->SetDistanceFactor(factor, DS3D_IMMEDIATE);
    if (FAILED(hr))
        PrintToLog(&g_Log, "  SetDistanceFactor error: SetDistanceFactor returned %s\n", DXGetErrorString(hr));
    // The copy takes the factor even when the device call failed, and UpdateListener sends it
    // again with the other parameters.
    g_dsListenerParams.flDistanceFactor = factor;
    return hr;
}

HRESULT UpdateListener(const D3DXVECTOR3& position, const D3DXVECTOR3& velocity, const D3DXVECTOR3& front,
                       const D3DXVECTOR3& top, float dopplerFactor)
{
    // The copy is written even with no listener. The whole copy, including the stored distance
    // factor, then goes out in one immediate call.
    g_dsListenerParams.vPosition = SwapYZ(position);
    g_dsListenerParams.vVelocity = SwapYZ(velocity);
    g_dsListenerParams.vOrientFront = SwapYZ(front);
    g_dsListenerParams.vOrientTop = SwapYZ(top);
    g_dsListenerParams.flDopplerFactor = dopplerFactor;
    if (!g_pDSListener)
        return E_FAIL;
    return g_pDSListener->SetAllParameters(&g_dsListenerParams, DS3D_IMMEDIATE);
}

void ReleaseDirectSound()
{
    // Each interface is released once and nulled, so this can run after a partial start or twice
    // in a row. The buffer and listener go before the device that made them.
    PrintToLog(&g_Log, " Release g_pDSBPrimary\n");
    if (g_pDSBPrimary)
    {
        g_pDSBPrimary->Release();
        g_pDSBPrimary = nullptr;
    }
    PrintToLog(&g_Log, " Release g_pDSListener\n");
    if (g_pDSListener)
    {
        g_pDSListener->Release();
        g_pDSListener = nullptr;
    }
    PrintToLog(&g_Log, " Release g_pDS\n");
    if (g_pDS)
    {
        g_pDS->Release();
        g_pDS = nullptr;
    }
    // CoUninitialize runs only to balance a CoInitialize that succeeded.
    if (g_bComStarted)
    {
        g_bComStarted = false;
        CoUninitialize();
    }
}

std::string SpeakerConfigText(DWORD config)
{
    // The low byte holds the speaker arrangement, and for stereo, bits 16 to 23 hold the geometry.
    switch (DSSPEAKER_CONFIG(config))
    {
    case DSSPEAKER_DIRECTOUT:
        return "The audio is passed through directly, without being configured for speakers.";
    case DSSPEAKER_HEADPHONE:
        return "The audio is played through headphones.";
    case DSSPEAKER_MONO:
        return "The audio is played through a single speaker.";
    case DSSPEAKER_QUAD:
        return "The audio is played through quadraphonic speakers.";
    case DSSPEAKER_STEREO:
    {
        std::string text = "The audio is played through stereo speakers.\n";
        // Only the four named geometries add a second line. Any other value leaves just the stereo
        // line with its trailing newline.
        switch ((config >> 16) & 0xFF)
        {
        case DSSPEAKER_GEOMETRY_WIDE:
            text += "The speakers are directed over an arc of 20 degrees.";
            break;
        case DSSPEAKER_GEOMETRY_NARROW:
            text += "The speakers are directed over an arc of 10 degrees.";
            break;
        case DSSPEAKER_GEOMETRY_MIN:
            text += "The speakers are directed over an arc of 5 degrees.";
            break;
        case DSSPEAKER_GEOMETRY_MAX:
            text += "The speakers are directed over an arc of 180 degrees.";
            break;
        }
        return text;
    }
    case DSSPEAKER_SURROUND:
        return "The audio is played through surround speakers.";
    case DSSPEAKER_5POINT1:
        return "The audio is played through a speaker arrangement of five surround speakers with a subwoofer.";
    case DSSPEAKER_7POINT1:
        return "The audio is played through a speaker arrangement of seven surround speakers with a subwoofer.";
    }
    // Reached for arrangements not listed above.
    return "unknown speaker config";
}

std::string GetSoundDeviceSpeakerConfig()
{
    // Without a device, or when the query fails, the same text as for an unknown setting is
    // returned.
    if (!g_pDS)
        return "unknown speaker config";
    DWORD config = 0;
    const HRESULT hr = g_pDS->GetSpeakerConfig(&config);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "  GetSoundDeviceSpeakerConfig error: GetSpeakerConfig returned %s\n", DXGetErrorString(hr));
        return "unknown speaker config";
    }
    return SpeakerConfigText(config);
}
