#pragma once

#include "ScreensaverAppInclude/ScreensaverApp.h"

#include "CameraSelector.h"

#include <string>

class Camera;
class GeomObject;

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

    // Cameras: fills the selector from the main scene's "Camera<group>_<seconds>" cameras.
    void InitCameras();
    void SelectInitialCamera();
    // The frame's camera step: shots, or the fixed camera "CameraNo"; applies the camera.
    void ApplyControlledCameraTuning();

    // Sky box: loads the sky-box pack into the sky-box scene and draws it behind everything.
    void InitSkybox();
    void RenderSkybox();
    void DrawSkyboxObject(IDirect3DDevice9* device);

    // The frame's aspect ratio: the emulated one under widescreen emulation, else the back buffer's.
    float GetCurrentAspectRatio() const;

    CameraSelector m_CameraSelector;
    Scene* m_pSkyboxScene;
    bool m_bLargeSkybox;
    // The active camera of the previous camera step.
    Camera* m_pLastActiveCamera;
    bool m_bCameraStepDone;

    // "Skybox01" of the sky-box scene, looked up at the first draw of the process.
    static GeomObject* s_pSkyboxObject;
    static bool s_bSkyboxObjectLookedUp;

    // The quality members from "GraphicsQuality", then the device's override.
    void ApplyGraphicsQuality();

    // Quality members, written once by ApplyGraphicsQuality (the large sky box is m_bLargeSkybox).
    bool m_bProjectionShadows;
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
