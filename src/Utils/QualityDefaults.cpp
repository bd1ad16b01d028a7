/*
 * Picks first-run graphics settings from an adapter's vendor id, shader version and video memory
 * in megabytes, then writes them along with fixed volume levels into a settings node.
 */
#include "Engine/QualityDefaults.h"

#include "Engine/Settings.h"

AdapterQualityDefaults ChooseAdapterQualityDefaults(DWORD vendorId, DWORD shaderVersion, DWORD memoryMegabytes)
{
    // The fallback is quality 0 at 800 by 600 with format 22 and no desktop resolution.
    AdapterQualityDefaults result = {0, 0, 800, 600, 22};
    // Only the two listed vendors get the higher tiers: such an adapter with shader version 20 and
    // 192 MB gets quality 3, desktop resolution and 1024 by 768.
    if ((vendorId == 0x10DE || vendorId == 0x1002) && shaderVersion >= 14)
    {
        result.m_nModeWidth = 1024;
        result.m_nModeHeight = 768;
        if (memoryMegabytes > 256)
            result.m_nGraphicsQuality = 4;
        else if (memoryMegabytes > 128)
            result.m_nGraphicsQuality = 3;
        else if (memoryMegabytes > 64)
            result.m_nGraphicsQuality = 2;
        else
            result.m_nGraphicsQuality = 1;
        result.m_nUseDesktopRes = memoryMegabytes > 128 ? 1 : 0;
    }
    else if (shaderVersion >= 14 && memoryMegabytes > 64)
        result.m_nGraphicsQuality = 1;
    // The format check runs for every adapter, so 8 MB gives format 23 even on a listed vendor.
    if (memoryMegabytes < 16)
        result.m_nModeFormat = 23;
    return result;
}

void WriteAdapterQualityDefaults(SettingsNode& settings, DWORD vendorId, DWORD shaderVersion, DWORD memoryMegabytes)
{
    const AdapterQualityDefaults defaults = ChooseAdapterQualityDefaults(vendorId, shaderVersion, memoryMegabytes);
    settings.Get("GraphicsQuality") = SettingsValue(defaults.m_nGraphicsQuality);
    settings.Get("UseDesktopRes") = SettingsValue(defaults.m_nUseDesktopRes);
    settings.Get("ModeWidth") = SettingsValue(defaults.m_nModeWidth);
    settings.Get("ModeHeight") = SettingsValue(defaults.m_nModeHeight);
    settings.Get("ModeFormat") = SettingsValue(defaults.m_nModeFormat);
    // The volumes do not depend on the adapter.
    settings.Get("MusicVolumePercentage") = SettingsValue(20);
    settings.Get("SoundsVolumePercentage") = SettingsValue(100);
}
