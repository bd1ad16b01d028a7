#pragma once

#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>
#include <d3dx9math.h>

#include <string>

// The process-wide DirectSound device, its primary buffer and the 3-D listener.
// The scene is Z-up, DirectSound Y-up: vectors cross with y and z exchanged.
extern IDirectSound8* g_pDS;
extern IDirectSoundBuffer* g_pDSBPrimary;
extern IDirectSound3DListener* g_pDSListener;
// The listener record sent with every update (DirectSound axes).
extern DS3DLISTENER g_dsListenerParams;

// Creates the device (default playback device), the primary buffer and the listener.
HRESULT InitDirectSound(HWND window);
// Metres per scene unit; E_FAIL without a listener.
HRESULT SetDistanceFactor(float factor);
// Moves the listener; vectors in scene axes. E_FAIL without a listener.
HRESULT UpdateListener(const D3DXVECTOR3& position, const D3DXVECTOR3& velocity, const D3DXVECTOR3& front,
                       const D3DXVECTOR3& top, float dopplerFactor);
void ReleaseDirectSound();

// The sentence that describes the device's speaker configuration.
std::string GetSoundDeviceSpeakerConfig();
// The same sentence for a DirectSound speaker configuration value.
std::string SpeakerConfigText(DWORD config);
