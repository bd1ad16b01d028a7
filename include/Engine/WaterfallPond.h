/*
 * Declares the pond's two types. WaterSurfaceObject keeps a world-space copy of a water mesh in
 * pooled buffers and draws it. CWaterfallPond owns one of them and shades it with a compiled water
 * effect, using a water-depth texture it draws itself from the objects listed by AddDepthObject.
 * Each frame the caller supplies the camera and the reflection, refraction and other textures
 * through the setters. As a device object and an effect-update observer, the pond hears of device
 * loss and of reloaded effects, and leaves the rebuilding to the next draw. Tuning keys under a
 * prefix feed its many shading values.
 */
#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Engine/BufferManager.h>
#include <Engine/DeviceObject.h>
#include <Engine/Effect/Effect.h>
#include <Engine/Effect/EffectUpdate.h>
#include <Engine/RenderToTexture.h>
#include <Engine/ShaderEffect.h>
#include <Engine/Timer.h>

class Camera;
class CDeviceManager;
class CLightList;
class GeomObject;
class TuningControl;

// The water mesh copied once into pooled write-only buffers in world space.
class WaterSurfaceObject
{
public:
    WaterSurfaceObject();

    HRESULT Create(GeomObject* source);
    void Draw();
    void Release();

    // True only when both the vertex and the index buffer exist, so one buffer on its own does not
    // count.
    bool HasBuffers() const { return m_pVertexBuffer && m_pIndexBuffer; }
    DWORD GetFVF() const { return m_FVF; }
    uint32_t GetVertexCount() const { return m_nVertexCount; }
    uint32_t GetTriangleCount() const { return m_nTriangleCount; }
    const D3DXVECTOR3& GetPosition() const { return m_Position; }
    const std::shared_ptr<CManagedVertexBuffer>& GetVertexBuffer() const { return m_pVertexBuffer; }

private:
    CDeviceManager* m_pDeviceManager;
    IDirect3DDevice9* m_pDevice;
    std::shared_ptr<CManagedVertexBuffer> m_pVertexBuffer;
    std::shared_ptr<CManagedIndexBuffer> m_pIndexBuffer;
    uint32_t m_nStride;
    uint32_t m_nVertexCount;
    uint32_t m_nTriangleCount;
    DWORD m_FVF;
    D3DXVECTOR3 m_Position;
};

// The scene's pond: the water object drawn by the water effect, which mixes the
// planar reflection, the refraction, an environment cube, scrolling bump layers,
// a specular picture and fog. The pond renders the water depth of the objects
// under the surface itself; the other textures come from the caller every frame.
class CWaterfallPond : public CDeviceObject, public EffectUpdateObserver
{
public:
    // A depth-effect variable found by name once and fed by its value source.
    struct TDepthBinding
    {
        std::string m_Name;
        Technique* m_pTechnique;
        EffectVariablePtr m_pVariable;
        bool m_bResolved;
        std::function<void(EffectVariable&)> m_Source;
    };

    CWaterfallPond();
    ~CWaterfallPond() override;

    void OnDeviceLost() override;
    // The effect arrives as a weak pointer, so it may already be gone when this runs and has to be
    // locked before it is used.
    void OnEffectsUpdated(std::weak_ptr<Effect> updatedEffect) override;

    // The frame's work: the depth pass, then the water surface. Set the camera first.
    void Render();
    HRESULT CreateDepthTarget();
    void UpdateClipPlane();
    // Binds the pond's values to the tuning keys under the prefix; a later call
    // (the restore step makes one) replaces the pond's earlier links.
    void RegisterTuning(const std::string& prefix, TuningControl* tuning, bool registerFog);

    HRESULT CompileEffect();
    // Drops the copy of the water-depth effect with its bindings: its shaders keep references on
    // the device. The next draw restores the pond and takes a fresh copy.
    void ReleaseDepthEffect();
    void BindEffectParameters();
    void UpdateEffectParameters();

    void SetCamera(Camera* camera) { m_pCamera = camera; }
    void SetWaterObject(GeomObject* object);
    void SetReflectionTexture(IDirect3DTexture9* texture);
    void SetRefractionTexture(IDirect3DTexture9* texture);
    void SetDiffuseTexture(IDirect3DTexture9* texture);
    void SetBumpTexture(IDirect3DTexture9* texture);
    void SetEnvironmentTexture(IDirect3DCubeTexture9* texture);
    void SetSpecularTexture(IDirect3DTexture9* texture);
    void SetRefractionFogColor(const D3DXVECTOR4& color);
    void SetDepthTextureSize(uint32_t width, uint32_t height);
    // Appends without checking for duplicates, so an object added twice stays in the list twice.
    void AddDepthObject(GeomObject* object) { m_DepthObjects.push_back(object); }
    void RemoveDepthObject(GeomObject* object);
    void SetOptions(bool depthTexture, bool planarReflection, bool pixelShaders, bool simpleDiffuse,
                    bool environmentTexture);
    void SetUseRefraction(bool use);
    void SetLowQuality(int lowQuality) { m_nLowQuality = lowQuality; }
    void SetClipPlaneShift(float shift);
    void SetEffectFileName(const std::string& name) { m_EffectFileName = name; }
    void SetUseSpecularLight(bool use, CLightList* lights);

    IDirect3DTexture9* GetDepthTexture();
    bool GetUsePlanarReflection() const { return m_bUsePlanarReflection; }
    bool GetUseRefraction() const { return m_bUseRefraction; }
    const std::string& GetEffectErrorText() const { return m_EffectErrorText; }
    // Both return non-const references, so a caller can change the projection scale and shift in
    // place without a setter.
    D3DXVECTOR4& GetProjectionScale() { return m_ProjectionScale; }
    D3DXVECTOR4& GetProjectionShift() { return m_ProjectionShift; }
    CLocalTimer& GetTimer() { return m_Timer; }

    // What the tests and the tuning read back.
    CShaderEffect* GetEffect() const { return m_pEffect; }
    bool GetUseDepthTexture() const { return m_bUseDepthTexture; }
    bool GetUsePixelShaders() const { return m_bUsePixelShaders; }
    bool GetUseSimpleDiffuseWater() const { return m_bSimpleDiffuseWater; }
    bool GetUseEnvironmentTexture() const { return m_bUseEnvironmentTexture; }
    bool GetWireframe() const { return m_bWireframe; }
    bool IsRestoreNeeded() const { return m_bRestoreNeeded; }
    const D3DXPLANE& GetClipPlane() const { return m_ClipPlane; }
    float GetClipPlaneShift() const { return m_fClipPlaneShift; }
    float GetDepthFactor() const { return m_fDepthFactor; }
    // The layer indexes three-entry arrays without a check, so it must be 0, 1 or 2; the same
    // holds for GetBumpOffset.
    const D3DXVECTOR2& GetBumpSpeed(int layer) const { return m_BumpSpeed[layer]; }
    const D3DXVECTOR2& GetBumpOffset(int layer) const { return m_BumpOffset[layer]; }
    float GetBumpTile() const { return m_fBumpTile; }
    const D3DXVECTOR4& GetBumpCorrection() const { return m_BumpCorrection; }
    float GetBumpAttenuationMin() const { return m_fBumpAttenuationMin; }
    float GetBumpAttenuationMax() const { return m_fBumpAttenuationMax; }
    float GetFresnelPow() const { return m_fFresnelPow; }
    float GetReflectIntensityPixel() const { return m_fReflectIntensityPixel; }
    float GetRefractIntensityPixel() const { return m_fRefractIntensityPixel; }
    float GetRefractAttenuation() const { return m_fRefractAttenuation; }
    const D3DXVECTOR4& GetReflectColor() const { return m_ReflectColor; }
    const D3DXVECTOR4& GetRefractFogColor() const { return m_RefractFogColor; }
    const D3DXVECTOR4& GetRefractShadeColor() const { return m_RefractShadeColor; }
    const D3DXVECTOR4& GetFogColor() const { return m_FogColor; }
    float GetFogDensity() const { return m_fFogDensity; }
    float GetFogDensity2() const { return m_fFogDensity2; }
    float GetReflectionContrast() const { return m_fReflectionContrast; }
    float GetReflectionBrightness() const { return m_fReflectionBrightness; }
    float GetPlanarVsCubemapFactor() const { return m_fPlanarVsCubemapFactor; }
    const std::vector<GeomObject*>& GetDepthObjects() const { return m_DepthObjects; }
    const std::vector<TDepthBinding>& GetDepthBindings() const { return m_DepthBindings; }
    Technique& GetDepthTechnique() { return m_DepthTechnique; }
    CRenderToTexture& GetDepthTarget() { return m_DepthTarget; }
    WaterSurfaceObject& GetSurface() { return m_Surface; }
    const D3DXMATRIX& GetWorldViewProjection() const { return m_WorldViewProjection; }

private:
    // Copying is deleted: the pond holds raw texture, effect, camera and light pointers that two
    // copies would share.
    CWaterfallPond(const CWaterfallPond&) = delete;
    CWaterfallPond& operator=(const CWaterfallPond&) = delete;

    void Restore();
    void RenderDepthTexture();
    void UpdateDepthEffectVariables();
    void LoadDepthEffect();
    void BindDepthEffectVariables();
    void ReleaseEffect();
    // Writes through the effect when it exists and has the parameter.
    void WriteTexture(D3DXHANDLE handle, IDirect3DBaseTexture9* texture);
    void WriteFloat(D3DXHANDLE handle, float value);
    void WriteVector(D3DXHANDLE handle, const D3DXVECTOR4& value);

    CLocalTimer m_Timer;
    CDeviceManager* m_pDeviceManager;
    WaterSurfaceObject m_Surface;
    Camera* m_pCamera;
    // Read back by IsRestoreNeeded; the next draw restores the pond when a release such as
    // ReleaseDepthEffect has left it incomplete.
    bool m_bRestoreNeeded;
    // One entry per bump layer, matched by index with m_pBumpTexture and the BumpTexCoordDispl
    // handles.
    D3DXVECTOR2 m_BumpOffset[3];
    D3DXVECTOR2 m_BumpSpeed[3];

    float m_fBumpTile;
    D3DXVECTOR4 m_BumpCorrection;
    float m_fRefractExpansionVertex;
    float m_fRefractDisplVertex;
    float m_fRefractIntensityPixel;
    float m_fRefractDepth;
    D3DXVECTOR4 m_RefractFogColor;
    D3DXVECTOR4 m_RefractShadeColor;
    float m_fRefractAttenuation;
    float m_fReflectIntensityVertex;
    float m_fReflectIntensityPixel;
    D3DXVECTOR4 m_ReflectColor;
    float m_fFresnelPow;
    float m_fBumpAttenuationMin;
    float m_fBumpAttenuationMax;
    float m_fFogDensity;
    float m_fFogDensity2;
    D3DXVECTOR4 m_FogColor;
    float m_fSpecularPower;
    float m_fSpecularLevel;
    float m_fSpecularIntensityPixel;
    float m_fReflectionContrast;
    float m_fReflectionBrightness;
    float m_fPlanarVsCubemapFactor;
    float m_fDiffuseTilingX;
    float m_fDiffuseTilingY;
    float m_fDiffuseSpeedX;
    float m_fDiffuseSpeedY;
    float m_fDiffuseAlpha;

    D3DXVECTOR4 m_ProjectionScale;
    D3DXVECTOR4 m_ProjectionShift;
    D3DXMATRIX m_WorldViewProjection;
    D3DXMATRIX m_World;
    D3DXMATRIX m_WorldView;

    // Textures handed in through the setters; the pond does not create them, and the bump array
    // holds one texture per layer.
    IDirect3DTexture9* m_pRefractionTexture;
    IDirect3DTexture9* m_pDiffuseTexture;
    IDirect3DTexture9* m_pBumpTexture[3];
    IDirect3DTexture9* m_pSpecularTexture;
    IDirect3DCubeTexture9* m_pEnvironmentTexture;
    IDirect3DTexture9* m_pReflectionTexture;

    bool m_bBelowSurface;
    D3DXPLANE m_ClipPlane;
    D3DXVECTOR3 m_WaterPosition;
    // The render target of the water depth drawn from m_DepthObjects; GetDepthTexture and
    // GetDepthTarget read it back.
    CRenderToTexture m_DepthTarget;
    std::vector<GeomObject*> m_DepthObjects;
    // The pond's copy of the water-depth effect. Together with m_DepthTechnique and the two
    // variables below, it is dropped by ReleaseDepthEffect and taken again on restore.
    Effect m_DepthEffect;
    Technique m_DepthTechnique;
    EffectVariablePtr m_pWorldMatrixVariable;
    EffectVariablePtr m_pDiffuseVariable;
    // Size of the depth texture, set by SetDepthTextureSize.
    uint32_t m_nDepthTextureWidth;
    uint32_t m_nDepthTextureHeight;

    // Rendering switches set by SetOptions and SetUseRefraction and read back by the matching Get
    // methods.
    bool m_bUseDepthTexture;
    bool m_bUsePlanarReflection;
    bool m_bUseRefraction;
    bool m_bSimpleDiffuseWater;
    bool m_bUseEnvironmentTexture;
    bool m_bWireframe;
    bool m_bUsePixelShaders;
    // Stored as given by SetLowQuality, with no range check.
    int m_nLowQuality;

    // Prefix and control of the current tuning links; each RegisterTuning call replaces both.
    std::string m_TuningPrefix;
    TuningControl* m_pTuning;
    float m_fDepthFactor;
    float m_fClipPlaneShift;
    // One binding per depth-effect variable; tests read them through GetDepthBindings.
    std::vector<TDepthBinding> m_DepthBindings;
    std::string m_EffectErrorText;
    CShaderEffect* m_pEffect;
    std::string m_EffectFileName;

    // One handle per parameter of the water effect, passed to the Write helpers, which skip a
    // parameter the effect lacks; the three-entry arrays follow the bump layers.
    struct THandles
    {
        D3DXHANDLE TextureDiffuse, TextureBump[3], TextureSpecular, TextureEnvironment, TextureReflection,
            TextureRefraction, TextureDepth, TextureReflectionDepth, MatrixWorld, MatrixWorldView,
            MatrixWorldViewProjection, BumpTexCoordDispl[3], BumpTexCoordTile, BumpCorrection,
            RefractExpansionVertex, RefractDisplVertex, RefractIntensityPixel, RefractDepth, RefractFogColor,
            RefractShadeColor, RefractAttenuation, ReflectIntensityVertex, ReflectIntensityPixel, ReflectShadeColor,
            ProjectionScale, ProjectionShift, FresnelPow, BumpAttenuationMin, BumpAttenuationMax, EyePosition,
            FogDensity, FogDensity2, FogColor, LightPosition, LightColor, SpecularPower, SpecularLevel,
            SpecularIntensityPixel, ReflectionContrast, ReflectionBrightness, PlanarVsCubemapFactor;
    } m_Handles;

    bool m_bSpecularTexturePresent;
    // Set together with m_pLights by SetUseSpecularLight.
    bool m_bUseSpecularLight;
    CLightList* m_pLights;
    // The registerFog flag of the last RegisterTuning call.
    bool m_bRegisterFog;
    bool m_bUseReflectionDepth;
};
