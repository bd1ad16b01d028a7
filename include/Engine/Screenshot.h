#pragma once

#include <d3d9.h>

// Saves the front buffer of the adapter's swap chain (swap chain 0 unless
// multiHead) as JPEG. Without fileName the picture goes to the next free
// "<title> Screenshot NN.jpg" in the user's pictures folder.
// Throws std::runtime_error ("Function \"Screenshot\": ...") on any failure.
int Screenshot(UINT adapter, bool multiHead, IDirect3DDevice9* device, const char* title, const char* fileName);

// True when the program runs under Wine (ntdll exports wine_get_version).
bool IsRunningUnderWine();
