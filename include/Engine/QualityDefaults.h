#pragma once

#include <windows.h>

class SettingsNode;

// Defaults that suit a graphics adapter: quality level and display mode.
struct AdapterQualityDefaults
{
    int m_nGraphicsQuality;
    int m_nUseDesktopRes;
    int m_nModeWidth;
    int m_nModeHeight;
    int m_nModeFormat; // 22 X8R8G8B8, 23 R5G6B5
};

// vendorId of the adapter, shaderVersion = pixel-shader major * 10 + minor,
// memoryMegabytes = total video memory in whole megabytes.
AdapterQualityDefaults ChooseAdapterQualityDefaults(DWORD vendorId, DWORD shaderVersion, DWORD memoryMegabytes);

// Writes GraphicsQuality, UseDesktopRes, ModeWidth, ModeHeight, ModeFormat, and the music (20)
// and sounds (100) volumes as integer settings.
void WriteAdapterQualityDefaults(SettingsNode& settings, DWORD vendorId, DWORD shaderVersion, DWORD memoryMegabytes);
