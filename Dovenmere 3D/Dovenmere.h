#pragma once

#include "ScreensaverAppInclude/ScreensaverApp.h"

#include <string>

// The product's scene class: its identity texts and defaults. Loading,
// updating and drawing the scene come with the scene itself.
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
};
