#pragma once

#include <windows.h>

// The name of a Direct3D or DirectSound HRESULT for log lines ("D3DERR_INVALIDCALL").
const char* DXGetErrorString(HRESULT result);
