#pragma once

#include <d3d9.h>

#include <string>

// Saves the front buffer of the adapter's swap chain (swap chain 0 unless
// multiHead) as JPEG. Without fileName the picture goes to GetScreenshotFileName(title).
// Throws std::invalid_argument for a null device and std::runtime_error
// ("Function \"Screenshot\": ...") on any other failure.
int Screenshot(UINT adapter, bool multiHead, IDirect3DDevice9* device, const char* title, const char* fileName);

// The first free "<pictures folder>\<baseName> Screenshot NN.jpg", NN from 01 to 999
// (the 999th when all are taken); the folder is "C:\" when the pictures folder is unknown.
std::string GetScreenshotFileName(const char* baseName);

// True when the program runs under Wine (ntdll exports wine_get_version).
bool IsRunningUnderWine();
