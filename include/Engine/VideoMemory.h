#pragma once

#include <d3d9.h>
#include <windows.h>

// Plug-and-Play device id (DeviceID of the display device) of the adapter that
// drives the monitor; deviceId holds 512 wide characters.
HRESULT GetDeviceIdFromMonitor(HMONITOR monitor, WCHAR* deviceId);

// Dedicated video memory of the monitor's adapter, in bytes (0 unless found).
HRESULT GetVideoMemoryViaWMI(HMONITOR monitor, DWORD* bytes);
HRESULT GetVideoMemoryViaDxDiag(HMONITOR monitor, DWORD* bytes);

// Leading decimal number of a DxDiag memory text ("512 MB") in bytes.
DWORD ParseDxDiagMemoryText(const WCHAR* text);

// Makes the Windows cursor the device's cursor.
HRESULT SetDeviceCursorFromCursor(IDirect3DDevice9* device, HCURSOR cursor);

// Builds the A8R8G8B8 pixels of a device cursor from 32-bit bottom-up DIB rows:
// mask rows (AND mask, then the XOR mask when there is no colour bitmap) and
// optional colour rows. Returns the cursor height.
UINT BuildCursorPixels(const DWORD* maskRows, const DWORD* colorRows, UINT width, UINT maskHeight, DWORD* pixels);
