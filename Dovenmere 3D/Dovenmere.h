#pragma once

#include "ScreensaverAppInclude/ScreensaverApp.h"

#include <string>

// The product's scene class: its identity texts, defaults and quality members.
// Loading, updating and drawing the scene come with the scene itself.
class CDovenmere : public CScreensaverApp
{
public:
    explicit CDovenmere(std::string commandLine);
    ~CDovenmere() override;

    HRESULT FrameMove() override;
    HRESULT LoadScene() override;
    HRESULT DeleteSceneObjects() override;
    HRESULT RenderScene() override;
    void SetDefaultSettings() override;
    void OnChange(const std::string& path, const float& value) override;

    // The quality members from "GraphicsQuality", then the device's override.
    void ApplyGraphicsQuality();

    // Quality members, written once by ApplyGraphicsQuality.
    bool m_bProjectionShadows;
    bool m_bLargeSkyBox;
    int m_nHighShadowQuality;
    int m_nPeopleQuality;
    int m_nBoidQuality;
    bool m_bLeaves;
    bool m_bEnvBumpOff;
    bool m_bLowestQuality;
    bool m_bSunRays;
    int m_nWaterQuality;

protected:
    // The adapter's vendor, pixel-shader version (major * 10 + minor) and video memory in
    // megabytes, from which the defaults are chosen.
    virtual void GetAdapterQualityInputs(DWORD& vendorId, DWORD& shaderVersion, DWORD& memoryMegabytes);
};
