#pragma once

#include <d3d9.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <Engine/Effect/EffectUpdate.h>
#include <Engine/Effect/MaterialEffect.h>

class TuningControl;

namespace ScenePack
{
class Material;
}

// A named integer of a material, sent to the effect variable of the same name
// and, when the meta effect reads it, compiled into the effect.
struct MaterialVariable
{
    MaterialVariable() : m_bMeta(false), m_nValue(0) {}

    EffectVariablePtr m_pVariable;
    bool m_bMeta;
    int32_t m_nValue;
};

// The look of a mesh: fixed-function colours, culling, alpha reference, the
// texture maps and the effect chosen for them. Prepared lazily: changes only
// mark it dirty, the next query or draw prepares it again.
class Material : public EffectUpdateObserver
{
public:
    typedef std::map<std::string, MaterialVariable> Variables;
    typedef std::map<std::string, int32_t*> MetaValues;

    Material();
    // From a scene-file record; the images and the scene's texture cache feed the maps.
    // Metadata that is not JSON throws the reader's parse error.
    Material(const ScenePack::Material& record, const TextureImageTable& images, SceneTextureCache* scene);
    // A copy under a new name with maps of its own.
    Material(const Material& source, const std::string& name);
    ~Material() override;

    void Prepare();
    int GetPassCount();
    // E_FAIL when the material is not ready after preparing.
    HRESULT Apply(IDirect3DDevice9* device, int pass);
    Technique* GetTechnique();
    Technique* GetAmbientTechnique();
    bool NeedsTangents() const;
    void BindVariables();
    // Links the technique's tunable components to the tuning values at the prefix, replacing the
    // links this material made before.
    void BindTuningVariables(TuningControl* tuning, const std::string& prefix);
    // A tuned component of a vector variable: kept, and written into the current technique and
    // every technique prepared later.
    void SetTunedComponent(const std::string& name, int component, float value);

    void SetEffectNameTemplate(const std::string& name);
    void SetAmbientEffectNameTemplate(const std::string& name);
    void SetMapUsed(int kind, bool used);
    // The cube that overrides the loaded texture of the "Environment" or the "Specular" map (the
    // map takes a reference; null draws without it); the material is prepared again before use.
    void SetMapCubeTexture(int kind, IDirect3DCubeTexture9* cube);
    void SetVariable(const std::string& name, int32_t value);
    bool SelectTechnique(const std::string& name);

    bool IsMapUsed(int kind) const { return m_Effect.IsMapUsed(kind); }
    uint32_t GetUsedMapMask() const { return m_Effect.GetUsedMapMask(); }
    bool HasAlphaMap() const { return m_Effect.HasAlphaMap(); }
    void SetMapFrameRate(int framesPerSecond, int kind) { m_Effect.SetMapFrameRate(framesPerSecond, kind); }
    void SetAlphaRef(int32_t alphaRef) { m_nAlphaRef = alphaRef; }
    int32_t GetAlphaRef() const { return m_nAlphaRef; }
    const std::string& GetEffectNameTemplate() const { return m_Effect.GetEffectNameTemplate(); }
    const std::string& GetAmbientEffectNameTemplate() const { return m_Effect.GetAmbientEffectNameTemplate(); }
    CLocalTimer& GetTimer() { return m_Effect.GetTimer(); }
    Map* GetMap(int kind) const { return m_Effect.GetMap(kind); }
    void Print() const;

    const std::string& GetName() const { return m_strName; }
    void SetName(const std::string& name) { m_strName = name; }
    const D3DMATERIAL9& GetColours() const { return m_Colours; }
    void SetColours(const D3DMATERIAL9& colours) { m_Colours = colours; }
    BOOL IsTwoSided() const { return m_bTwoSided; }
    void SetTwoSided(BOOL twoSided) { m_bTwoSided = twoSided; }
    void SetPassCountOverride(bool on, int32_t count)
    {
        m_bPassCountOverride = on;
        m_nPassCountOverride = count;
    }
    bool IsDirty() const { return m_bDirty; }
    const nlohmann::json& GetMetadata() const { return m_Metadata; }
    void SetMetadata(const nlohmann::json& metadata) { m_Metadata = metadata; }
    const Variables& GetVariables() const { return m_Variables; }
    const MetaValues& GetMetaValues() const { return m_MetaValues; }
    MaterialEffect& GetMaterialEffect() { return m_Effect; }
    const MaterialEffect& GetMaterialEffect() const { return m_Effect; }

    void OnEffectsUpdated(std::weak_ptr<Effect> updatedEffect) override;

    // Lives as long as the material; links made elsewhere watch it through weak pointers.
    const std::shared_ptr<Material*>& GetLifeToken() const { return m_pLifeToken; }

private:
    Material(const Material&) = delete;
    Material& operator=(const Material&) = delete;

    // Switches effect choice to the colour-mix family when the metadata asks for it.
    void ApplyColourMix();
    void CompileMetaEffect();
    void DropVariableBindings();
    // Writes the kept tuned components into the current technique.
    void WriteTunedComponents();

    D3DMATERIAL9 m_Colours;
    std::string m_strName;
    BOOL m_bTwoSided;
    MaterialEffect m_Effect;
    int32_t m_nAlphaRef;
    Variables m_Variables;
    bool m_bPassCountOverride;
    int32_t m_nPassCountOverride;
    MetaValues m_MetaValues;
    bool m_bDirty;
    nlohmann::json m_Metadata;
    // Tuned vector components by variable name and component.
    std::map<std::pair<std::string, int>, float> m_TunedComponents;
    std::shared_ptr<Material*> m_pLifeToken;
};

// Debug switch: write every evaluated meta effect to "CompiledMetaEffects".
void SetDumpCompiledMetaEffects(bool dump);
bool GetDumpCompiledMetaEffects();
