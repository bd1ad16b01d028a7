#pragma once

#include "Engine/Timer.h"

#include <d3d9.h>
#include <d3dx9.h>

#include <string>
#include <vector>

class Camera;
class CDeviceManager;
class GeomObject;
class Material;
class Object;
class Scene;

// Projects a shadow texture seen from a shadow camera onto receiver objects: each receiver is
// drawn again over the scene with the texture multiplied in twice (mid-grey leaves it as it is).
class ProjectionShadows
{
public:
    explicit ProjectionShadows(Scene* scene);
    ~ProjectionShadows();

    // Not owned; an owned texture it replaces is released.
    void SetTexture(IDirect3DTexture9* texture);
    // Reads the texture through the main storage; owned.
    void LoadTexture(const std::string& fileName);
    IDirect3DTexture9* GetTexture() const { return m_pTexture; }
    void SetCamera(Camera* camera);
    void SetProjectionCamera(Camera* camera);
    void AddShadowedObject(const std::string& name);
    // A receiver that is no object of the scene (not owned); null is ignored.
    void AddShadowedObject(GeomObject* object);
    void AddAlphaShadowedObject(const std::string& name);
    bool IsAlphaShadowed(GeomObject* object) const;
    bool Validate();
    void UpdateCamera(Camera* camera);
    void UpdateMatrices();
    void Render(Camera* camera);
    bool IsEnabled() const { return m_bEnabled; }
    // The device is lost: a texture of someone else may be gone; the next SetTexture brings one.
    void OnDeviceLost();

    const D3DXMATRIX& GetTextureMatrix() const { return m_TextureMatrix; }
    const std::vector<GeomObject*>& GetShadowedObjects() const { return m_ShadowedObjects; }
    void SetShadowStates();
    void SetAlphaShadowStates(Material* material);

private:
    void ReleaseOwnedTexture();
    // Stage 0 samples the projected texture, with the border colour outside it.
    void SetProjectionStage(DWORD borderColour);

    std::vector<GeomObject*> m_ShadowedObjects;
    std::vector<GeomObject*> m_AlphaShadowedObjects;
    D3DXMATRIX m_TextureMatrix;
    CDeviceManager* m_pWrapper;
    IDirect3DTexture9* m_pTexture;
    bool m_bTextureOwned;
    Camera* m_pCamera;
    Camera* m_pProjectionCamera;
    Scene* m_pScene;
    bool m_bEnabled;

    ProjectionShadows(const ProjectionShadows&) = delete;
    ProjectionShadows& operator=(const ProjectionShadows&) = delete;
};

// A hidden box mesh turned into vertical planes; a point on the inner side of all is inside.
class ShadowVolume
{
public:
    struct Triangle
    {
        D3DXVECTOR3 a, b, c, normal;
    };

    explicit ShadowVolume(GeomObject* object);
    void BuildPlanes();
    bool Contains(const D3DXVECTOR3& point) const;
    void SetMinFactor(float factor) { m_fMinFactor = factor; }
    float GetMinFactor() const { return m_fMinFactor; }
    GeomObject* GetObject() const { return m_pObject; }
    const std::vector<D3DXPLANE>& GetPlanes() const { return m_Planes; }
    void DrawDebug(int triangle);

private:
    std::vector<Triangle> m_Triangles;
    std::vector<D3DXPLANE> m_Planes;
    float m_fMinFactor;
    GeomObject* m_pObject;
};

// An object whose material colours fade while its position object is inside a shadow volume.
class ShadowedObject
{
public:
    ShadowedObject(GeomObject* object, Object* position);

    void UpdateFade(float step, float target, bool inside);
    void SetFadeTime(float seconds) { m_fFadeTime = seconds; }
    void SetMinFactor(float cap) { m_fMinFactorCap = cap; }
    GeomObject* GetObject() const { return m_pObject; }
    Object* GetPositionObject() const { return m_pPosition; }
    std::string GetName() const;
    float GetLightFactor() const { return m_fLightFactor; }
    float GetAmbientFactor() const { return m_fAmbientFactor; }
    const D3DMATERIAL9& GetCurrentMaterial() const { return m_Current; }

private:
    D3DMATERIAL9 m_Captured;
    D3DMATERIAL9 m_Current;
    GeomObject* m_pObject;
    Object* m_pPosition;
    float m_fFadeTime;
    float m_fAmbientFactor;
    float m_fLightFactor;
    float m_fMinFactorCap;
};

class ShadowVolumesControl
{
public:
    explicit ShadowVolumesControl(Scene* scene);
    ~ShadowVolumesControl();

    bool AddShadowVolume(const std::string& name);
    void AddShadowedObject(const std::string& name, const std::string& positionName);
    void Update();
    void SetFadeTime(unsigned group, float seconds);
    void SetMinFactor(unsigned group, float factor);
    void SetObjectMinFactor(const std::string& name, float factor);
    ShadowVolume* FindVolume(const std::string& name) const;
    ShadowedObject* FindShadowedObject(const std::string& name) const;
    void DrawDebug(int volume, int triangle);
    int GetVolumeCount() const;

private:
    std::vector<std::vector<ShadowVolume*>> m_Groups;
    std::vector<float> m_FadeTimes;
    std::vector<ShadowedObject*> m_Objects;
    Scene* m_pScene;
    CLocalTimer m_Timer;

    ShadowVolumesControl(const ShadowVolumesControl&) = delete;
    ShadowVolumesControl& operator=(const ShadowVolumesControl&) = delete;
};
