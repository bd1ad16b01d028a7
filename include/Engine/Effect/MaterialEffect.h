#pragma once

#include <d3d9.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Engine/Effect/Effect.h>
#include <Engine/TexMap.h>
#include <Engine/Timer.h>

class CDeviceManager;
class Material;

namespace ScenePack
{
class Material;
}

// Number of map kinds a material holds (kinds 0 to 10).
const int MaterialMapKindCount = 11;

// The kind of a scene-file map record's type name (exact, case-sensitive);
// MapKind_Unknown for anything else.
int MapKindFromTypeName(const std::string& typeName);
// The name effects use for a kind: "Diffuse" for the diffuse-alpha map too.
const char* GetMapEntryName(int kind);

// Process-wide switch per kind; a kind never entered counts as enabled.
void SetMapKindEnabled(int kind, bool enabled);
bool IsMapKindEnabled(int kind);

// One map of a material, as effect choice and binding see it.
struct MapEntry
{
    MapEntry() : m_pMap(nullptr), m_bUsed(false) {}

    std::string m_name;
    Map* m_pMap;
    bool m_bUsed;
};

// The variables of a technique that take one map's values: the texture under
// the entry name and the five suffixed names. A bit is set per variable found.
struct MapVariables
{
    enum EVariable
    {
        Texture,
        TexCoordIndex,
        TransformMatrix,
        TransformFlags,
        AddressU,
        AddressV,
        VariableCount
    };

    MapVariables();

    // Looks the names up in the technique; creates nothing.
    void Bind(Technique* technique, const std::string& entryName);
    // Sends the map's values; a static map only when it changed, unless forced.
    void Apply(Map* map, bool force);
    bool Has(EVariable variable) const { return (m_nBits & (1u << variable)) != 0; }
    EffectVariable* Get(EVariable variable) const { return m_pVariables[variable]; }

    unsigned m_nBits;
    EffectVariable* m_pVariables[VariableCount];
};

// The engine values that effect variables receive by name (see the table in
// MaterialSemantics.cpp for the names).
enum ESemantic
{
    Semantic_WorldViewProjectionMatrix,
    Semantic_ViewProjectionMatrix,
    Semantic_WorldViewMatrix,
    Semantic_WorldMatrix,
    Semantic_InverseWorldMatrix,
    Semantic_EyePosition,
    Semantic_TextureFactor,
    Semantic_InverseTransposeWorldMatrix,
    Semantic_NormalizationCubeMap,
    Semantic_LightPosition,
    Semantic_LightRangeValues,
    Semantic_LightMaterialAmbient,
    Semantic_LightMaterialDiffuse,
    Semantic_LightMaterialSpecular,
    Semantic_MaterialDiffuse,
    Semantic_EnvironmentType,
    Semantic_InverseTransposeWorldViewMatrix,
    Semantic_SpecularType,
    Semantic_InverseTransposeViewMatrix,
    Semantic_FogColor,
    Semantic_FogDensity,
    Semantic_FogLinearParameters,
    Semantic_Ambient,
    Semantic_AmbientColor,
    Semantic_LightRange,
    Semantic_LightDirection,
    Semantic_ShaderLightParameters,
    Semantic_Time,
    Semantic_ProjectionMatrix,
    Semantic_ViewMatrix,
    Semantic_DepthBias,
    Semantic_ClipPlane,
    Semantic_TextureFactorAlpha,
    SemanticCount
};

// A technique variable that receives an engine value by semantic number.
struct SemanticBinding
{
    EffectVariablePtr m_pVariable;
    int m_nSemantic;
};

// The process-wide cube of normalised directions, or null.
IDirect3DCubeTexture9* GetNormalizationCubeMap();
// Creates and fills the cube for the device wrapper's device unless it exists
// (for that device) or an attempt there failed; true when it is filled.
bool CreateNormalizationCubeMap();
// Releases the cube and the reference it keeps on its device.
void ReleaseNormalizationCubeMap();

// Depth bias of the passes after the first in per-light multipass drawing.
void SetMultipassDepthBias(float bias);
float GetMultipassDepthBias();

// The part of a material that owns its maps, finds the effect whose condition
// names exactly its used maps, keeps a private copy of it and applies its passes.
class MaterialEffect
{
public:
    explicit MaterialEffect(Material* owner = nullptr);
    MaterialEffect(const MaterialEffect& other);
    // Copies everything; map entries point at this object's own maps, and the
    // technique at the same technique of this object's effect copy. Variable
    // bindings are left empty until the next technique choice.
    MaterialEffect& operator=(const MaterialEffect& other);

    // Eleven entries, named and pointed at the own maps, used flags kept.
    void BuildMapList();
    // Loads the scene-file record's maps.
    void LoadMaps(const ScenePack::Material& record, const TextureImageTable& images, SceneTextureCache* scene);

    // Chooses the effect for the used maps; a failure is logged unless report is false (a copy's
    // provisional choice: the copy chooses again at its first preparation).
    void FindEffect(bool report = true);
    void ChooseTechnique();
    int GetPassCount();
    void ApplyPass(int pass);
    bool SelectTechnique(const std::string& name);
    void BindMapVariables();
    void ApplyMapsAndSemantics(int lightSlot);

    // Appends a binding for every semantic name the technique declares (looked up, not created).
    void BindSemantics(Technique* technique, std::vector<SemanticBinding>& bindings);
    // Computes and sets every bound value; the light index picks the light of
    // the single-valued light semantics that follow the pass's light.
    void SetSemanticValues(int lightIndex);
    const std::vector<SemanticBinding>& GetSemanticBindings() const { return m_SemanticBindings; }

    // Per-light multipass lighting ("OmniPass" techniques): the light variables,
    // the ambient effect and its variables, the light slot of a pass and the
    // application of light and ambient passes.
    void BindLightVariables();
    void ChooseAmbientEffect();
    void BindAmbientVariables();
    int FindLightSlot(int pass) const;
    void SetLightParameters(int lightSlot);
    void ApplyLightPass(int pass);
    void ApplyAmbientPass(int ambientPass);
    // Points the meta value at the watched texture-coordinate index of every
    // used map whose entry name + "TexCoordIndex" equals the name.
    bool RegisterTexCoordValue(const std::string& name, int32_t*& value);

    void SetEffectNameTemplate(const std::string& name) { m_strEffectNameTemplate = name; }
    const std::string& GetEffectNameTemplate() const { return m_strEffectNameTemplate; }
    void SetAmbientEffectNameTemplate(const std::string& name) { m_strAmbientEffectNameTemplate = name; }
    const std::string& GetAmbientEffectNameTemplate() const { return m_strAmbientEffectNameTemplate; }
    void SetOwner(Material* owner) { m_pOwner = owner; }
    Material* GetOwner() const { return m_pOwner; }
    void SetDevice(IDirect3DDevice9* device) { m_pDevice = device; }
    IDirect3DDevice9* GetDevice() const { return m_pDevice; }

    Effect& GetEffect() { return m_Effect; }
    const Effect& GetEffect() const { return m_Effect; }
    Technique* GetTechnique() const { return m_pTechnique; }
    Technique* GetAmbientTechnique() { return &m_AmbientTechnique; }
    // The manager's ambient effect; null once a reload has dropped it.
    Effect* GetAmbientEffect() const { return m_pAmbientEffect.lock().get(); }
    const std::string& GetAmbientEffectName() const { return m_strAmbientEffectName; }
    bool IsEffectFound() const { return m_bEffectFound; }
    bool IsNewlyFound() const { return m_bNewlyFound; }
    void ClearNewlyFound() { m_bNewlyFound = false; }
    bool IsPerLight() const { return m_bPerLight; }
    bool IsReady() const { return m_bReady; }
    void SetNotReady() { m_bReady = false; }
    bool HaveTexCoordsChanged() const { return m_bTexCoordsChanged; }
    void ClearTexCoordsChanged() { m_bTexCoordsChanged = false; }
    const std::string& GetForcedTechniqueName() const { return m_strForcedTechnique; }
    CLocalTimer& GetTimer() { return m_Timer; }
    const std::map<int, int32_t>& GetTexCoordWatch() const { return m_TexCoordWatch; }
    // The watched index of a map entry; null when the entry is not watched.
    int32_t* FindTexCoordWatch(int entry)
    {
        auto it = m_TexCoordWatch.find(entry);
        return it == m_TexCoordWatch.end() ? nullptr : &it->second;
    }

    // Map entries and the maps by kind.
    const std::vector<MapEntry>& GetMapEntries() const { return m_MapEntries; }
    const std::vector<MapVariables>& GetMapVariables() const { return m_MapVariables; }
    Map* GetMap(int kind) const;
    bool IsMapUsed(int kind) const;
    // True when the flag changed.
    bool SetMapUsed(int kind, bool used);
    uint32_t GetUsedMapMask() const;
    bool HasAlphaMap() const;
    void SetMapFrameRate(int framesPerSecond, int kind);
    // The entry names of the used maps in kind order.
    std::vector<std::string> GetUsedMapNames() const;

    DiffuseMap& GetDiffuseMap() { return m_DiffuseMap; }
    DiffuseMap& GetDiffuse2Map() { return m_Diffuse2Map; }
    DiffuseMap& GetDiffuse3Map() { return m_Diffuse3Map; }
    DiffuseMap& GetBumpMap() { return m_BumpMap; }
    EnvironmentMap& GetEnvironmentMap() { return m_EnvironmentMap; }
    AlphaMap& GetAlphaMap() { return m_AlphaMap; }
    LightMap& GetLightMap() { return m_LightMap; }
    DiffuseAlphaMap& GetDiffuseAlphaMap() { return m_DiffuseAlphaMap; }
    AlphaMap& GetEnvAlphaMap() { return m_EnvAlphaMap; }
    ProjectionMap& GetProjectionMap() { return m_ProjectionMap; }
    EnvironmentMap& GetSpecularMap() { return m_SpecularMap; }

private:
    void CopyFrom(const MaterialEffect& other);
    const char* OwnerName() const;
    void ApplyTechniquePass(Technique* technique, int index);
    // One light semantic, in array mode for vector-array variables, else single.
    void SetLightSemantic(EffectVariable* variable, int semantic, int lightIndex);
    const D3DMATERIAL9& DeviceMaterial();

    Effect m_Effect;
    bool m_bEffectFound;
    bool m_bNewlyFound;
    std::string m_strEffectNameTemplate;
    Technique* m_pTechnique;
    IDirect3DDevice9* m_pDevice;
    CDeviceManager* m_pDeviceManager;
    Material* m_pOwner;
    CLocalTimer m_Timer;
    std::vector<MapEntry> m_MapEntries;

    DiffuseMap m_DiffuseMap;
    DiffuseMap m_Diffuse2Map;
    DiffuseMap m_Diffuse3Map;
    DiffuseMap m_BumpMap;
    EnvironmentMap m_EnvironmentMap;
    AlphaMap m_AlphaMap;
    LightMap m_LightMap;
    DiffuseAlphaMap m_DiffuseAlphaMap;
    AlphaMap m_EnvAlphaMap;
    ProjectionMap m_ProjectionMap;
    EnvironmentMap m_SpecularMap;

    std::vector<MapVariables> m_MapVariables;
    std::vector<SemanticBinding> m_SemanticBindings;
    std::map<std::string, int> m_SemanticNames;
    bool m_bPerLight;
    std::weak_ptr<Effect> m_pAmbientEffect;
    std::string m_strAmbientEffectName;
    Technique m_AmbientTechnique;
    EffectVariablePtr m_LightVariables[8];
    MapVariables m_AmbientMapVariables[5];
    EffectVariablePtr m_pAmbientTextureFactor;
    std::string m_strAmbientEffectNameTemplate;
    // One array per array-valued light semantic; the variables reference them.
    std::vector<D3DXVECTOR4> m_WorkArrays[8];
    // The device's material, read once per computation of the semantic values.
    D3DMATERIAL9 m_DeviceMaterial;
    bool m_bDeviceMaterialRead;
    int m_nPassCount;
    bool m_bReady;
    bool m_bTexCoordsChanged;
    std::map<int, int32_t> m_TexCoordWatch;
    std::string m_strForcedTechnique;
};
