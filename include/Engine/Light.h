#pragma once

#include <d3d9.h>

#include <string>
#include <vector>

#include "Engine/Object.h"

class Camera;
class CDeviceManager;

namespace ScenePack
{
class Color;
class Light;
}

D3DCOLORVALUE ColorValueFromPack(const ScenePack::Color& color);

// A scene object that carries a Direct3D light; it shines along the negative Z axis of its
// world matrix from the world translation.
class Light : public Object
{
public:
    explicit Light(const ScenePack::Light& record);
    ~Light() override;

    int GetType() override { return 1; }
    // A disabled light keeps its last world matrix, position and direction.
    void UpdateWorldMatrix(const D3DXMATRIX& parentWorld) override;

    D3DXVECTOR3 GetDirection() const;

    D3DLIGHT9 m_Light;
    bool m_bEnabled;
    // The device slot at the last update; -1 after an index assignment found it disabled.
    int m_nDeviceIndex;
    IDirect3DDevice9* m_pDevice;
    // Names of the geometry objects this light does not light.
    std::vector<std::string> m_ExcludedObjects;
    CDeviceManager* m_pDeviceManager;
    float m_fAttenuationSmooth;
    float m_fShaderRange;
};

// The scene's lights, and the lights set on the device's eight slots at the last update.
class CLightList
{
public:
    CLightList();
    // The device wrapper forgets the list when it is the one it holds.
    ~CLightList();
    CLightList(const CLightList&) = delete;
    CLightList& operator=(const CLightList&) = delete;

    void AddLight(Light* light) { m_Lights.push_back(light); }
    // Numbers the enabled lights from 0 in order; disabled lights get -1.
    void AssignIndices();
    // Switches every slot off, then sets and switches on the first eight enabled lights.
    void Update(Camera* camera = nullptr);

    const std::vector<Light*>& GetLights() const { return m_Lights; }
    // Entry i is the light in device slot i.
    const std::vector<Light*>& GetActiveLights() const { return m_ActiveLights; }

private:
    std::vector<Light*> m_Lights;
    std::vector<Light*> m_ActiveLights;
    CDeviceManager* m_pDeviceManager;
};
