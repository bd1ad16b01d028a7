/*
 * Binds a material's texture maps and lighting data to effect variables and drives the passes that
 * render the material. FindEffect asks the EffectManager for an effect matching the used map names
 * and keeps a copy of it. ChooseTechnique then takes its first technique, binds one MapVariables
 * record per map entry plus the semantics, and applies every pass once. A technique named OmniPass
 * switches to per-light multipass: the ambient effect's passes come first, then the main
 * technique's passes repeat once for each enabled light. ApplyPass turns a global pass index into
 * a technique pass and a light slot, writes changed map values and semantics, and then applies the
 * pass.
 */
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/Light.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>

#include <cstring>

namespace
{
// Suffix i names the variable that Bind stores in slot i, appended to a map's entry name. Slot 0
// is the bare entry name, so for Diffuse the lookups are "Diffuse", "DiffuseTexCoordIndex" and so
// on.
const char* const s_VariableSuffixes[MapVariables::VariableCount] = {
    "", "TexCoordIndex", "TransformMatrix", "TransformFlags", "AddressU", "AddressV"};
} // namespace

// ---- MapVariables ----

MapVariables::MapVariables() : m_nBits(0)
{
    for (EffectVariable*& variable : m_pVariables)
        variable = nullptr;
}

// Rebuilds the record from scratch, because every slot is cleared first. A null technique or a
// missing name leaves the slot null and its bit clear. Bit i of m_nBits marks slot i as found, and
// Apply checks it through Has before writing.
void MapVariables::Bind(Technique* technique, const std::string& entryName)
{
    m_nBits = 0;
    for (int i = 0; i < VariableCount; ++i)
    {
        m_pVariables[i] = nullptr;
        if (!technique)
            continue;
        const VariableTable& variables = technique->GetVariables();
        auto it = variables.find(entryName + s_VariableSuffixes[i]);
        // A table entry that exists but holds no variable object counts as absent.
        if (it == variables.end() || !it->second.m_pVariable)
            continue;
        m_pVariables[i] = it->second.m_pVariable.get();
        m_nBits |= 1u << i;
    }
}

// With force set, the values are written even when the map reports no change. BindMapVariables and
// the ambient pass use this so that freshly bound variables receive full values.
void MapVariables::Apply(Map* map, bool force)
{
    // HasChanged reports an animated map as always changed and clears the flag of a static one.
    if (!map->HasChanged() && !force)
        return;
    if (Has(Texture))
        m_pVariables[Texture]->SetTexture(map->GetTexture());
    if (Has(TexCoordIndex))
        m_pVariables[TexCoordIndex]->SetDWORD(map->GetTexCoordIndex());
    if (Has(TransformMatrix))
        m_pVariables[TransformMatrix]->SetMatrix(map->GetTextureMatrix());
    if (Has(TransformFlags))
        m_pVariables[TransformFlags]->SetDWORD(map->GetTextureTransformFlags());
    if (Has(AddressU))
        m_pVariables[AddressU]->SetDWORD(DWORD(map->GetAddressU()));
    if (Has(AddressV))
        m_pVariables[AddressV]->SetDWORD(DWORD(map->GetAddressV()));
}

// ---- MaterialEffect ----

MaterialEffect::MaterialEffect(Material* owner)
    : m_bEffectFound(false), m_bNewlyFound(false), m_strEffectNameTemplate("Basic.*"), m_pTechnique(nullptr),
      m_pDevice(nullptr), m_pDeviceManager(CDeviceManager::GetInstance()), m_pOwner(owner),
      m_Timer(1.0f, 0.0f, GetGlobalTimer()), m_bPerLight(false),
      m_strAmbientEffectNameTemplate("Basic.*"), m_bDeviceMaterialRead(false), m_nPassCount(0), m_bReady(false),
      m_bTexCoordsChanged(false)
{
    // Zeroes the cached device material so that its fields are defined before anything reads them.
    std::memset(&m_DeviceMaterial, 0, sizeof(m_DeviceMaterial));
    // Points each map entry at this object's own Map members, since the entries hold raw pointers
    // into the object.
    BuildMapList();
}

// Delegating first gives the copy its own map list, built over its own members; CopyFrom then
// overwrites the values.
MaterialEffect::MaterialEffect(const MaterialEffect& other) : MaterialEffect(other.m_pOwner)
{
    CopyFrom(other);
}

MaterialEffect& MaterialEffect::operator=(const MaterialEffect& other)
{
    if (this != &other)
        CopyFrom(other);
    return *this;
}

// Copies values but not bindings. Effect variable pointers belong to the source's effect, so map
// variables, semantic bindings, light variables and ambient map variables are reset. m_bReady is
// cleared, so ChooseTechnique has to run again before rendering.
void MaterialEffect::CopyFrom(const MaterialEffect& other)
{
    m_Effect = other.m_Effect;
    m_bEffectFound = other.m_bEffectFound;
    m_bNewlyFound = other.m_bNewlyFound;
    m_strEffectNameTemplate = other.m_strEffectNameTemplate;
    m_pDevice = other.m_pDevice;
    m_pDeviceManager = other.m_pDeviceManager;
    m_pOwner = other.m_pOwner;
    m_Timer = other.m_Timer;

    m_DiffuseMap = other.m_DiffuseMap;
    m_Diffuse2Map = other.m_Diffuse2Map;
    m_Diffuse3Map = other.m_Diffuse3Map;
    m_BumpMap = other.m_BumpMap;
    m_EnvironmentMap = other.m_EnvironmentMap;
    m_AlphaMap = other.m_AlphaMap;
    m_LightMap = other.m_LightMap;
    m_DiffuseAlphaMap = other.m_DiffuseAlphaMap;
    m_EnvAlphaMap = other.m_EnvAlphaMap;
    m_ProjectionMap = other.m_ProjectionMap;
    m_SpecularMap = other.m_SpecularMap;

    // Copying the entries brings over the source's pointers to its maps. BuildMapList re-aims them
    // at this object's maps while keeping the copied names and used flags.
    m_MapEntries = other.m_MapEntries;
    BuildMapList();

    // The technique of the same place in this effect copy; pointers into the
    // other object's effect must not outlive it.
    m_pTechnique = nullptr;
    // Matching is by address. A technique is therefore found only when the source's pointer lies
    // in its own effect's technique list and the same index exists in this copy; otherwise
    // m_pTechnique stays null.
    for (size_t i = 0; i < other.m_Effect.m_techniques.size(); ++i)
    {
        if (&other.m_Effect.m_techniques[i] == other.m_pTechnique && i < m_Effect.m_techniques.size())
            m_pTechnique = &m_Effect.m_techniques[i];
    }
    // One empty record per map entry, so the sizes match m_MapEntries while every slot stays
    // unbound.
    m_MapVariables.assign(m_MapEntries.size(), MapVariables());
    m_SemanticBindings.clear();
    m_SemanticNames = other.m_SemanticNames;
    m_bPerLight = other.m_bPerLight;
    m_pAmbientEffect = other.m_pAmbientEffect;
    m_strAmbientEffectName = other.m_strAmbientEffectName;
    m_AmbientTechnique = other.m_AmbientTechnique;
    for (EffectVariablePtr& variable : m_LightVariables)
        variable.reset();
    // Bound again with the next technique choice.
    for (MapVariables& variables : m_AmbientMapVariables)
        variables = MapVariables();
    m_pAmbientTextureFactor.reset();
    m_strAmbientEffectNameTemplate = other.m_strAmbientEffectNameTemplate;
    m_nPassCount = other.m_nPassCount;
    m_bReady = false;
    m_bTexCoordsChanged = other.m_bTexCoordsChanged;
    m_TexCoordWatch = other.m_TexCoordWatch;
    m_strForcedTechnique = other.m_strForcedTechnique;
}

// Returns an empty string when no owner is set, so log calls can always pass the result to %s.
const char* MaterialEffect::OwnerName() const
{
    return m_pOwner ? m_pOwner->GetName().c_str() : "";
}

// Any kind outside the entry list reads as unused.
bool MaterialEffect::IsMapUsed(int kind) const
{
    return kind >= 0 && kind < int(m_MapEntries.size()) && m_MapEntries[kind].m_bUsed;
}

// Returns true only when the flag actually changes. An out-of-range kind or an unchanged value
// returns false.
bool MaterialEffect::SetMapUsed(int kind, bool used)
{
    if (kind < 0 || kind >= int(m_MapEntries.size()) || m_MapEntries[kind].m_bUsed == used)
        return false;
    m_MapEntries[kind].m_bUsed = used;
    return true;
}

// Bit k is set when entry k is used. For example, entry 0 (Diffuse) and entry 3 (Bump) together
// give 0x9.
uint32_t MaterialEffect::GetUsedMapMask() const
{
    uint32_t mask = 0;
    for (size_t kind = 0; kind < m_MapEntries.size(); ++kind)
    {
        if (m_MapEntries[kind].m_bUsed)
            mask |= 1u << kind;
    }
    return mask;
}

// An alpha texture counts whether it is a separate alpha map or merged into the diffuse texture.
bool MaterialEffect::HasAlphaMap() const
{
    return IsMapUsed(MapKind_Alpha) || IsMapUsed(MapKind_DiffuseAlpha);
}

// Kinds that GetMap does not know return null and are ignored.
void MaterialEffect::SetMapFrameRate(int framesPerSecond, int kind)
{
    if (Map* map = GetMap(kind))
        map->SetFrameRate(float(framesPerSecond));
}

// Names are listed in entry order. The DiffuseAlpha entry is named Diffuse, so an effect search
// sees it as a diffuse map.
std::vector<std::string> MaterialEffect::GetUsedMapNames() const
{
    std::vector<std::string> names;
    for (const MapEntry& entry : m_MapEntries)
    {
        if (entry.m_bUsed)
            names.push_back(entry.m_name);
    }
    return names;
}

// Searches by used map names and the name template, and keeps a copy of the effect it finds. On a
// failed search the previous effect and m_bEffectFound stay as they were. m_bReady is cleared
// either way, so ChooseTechnique must run again.
void MaterialEffect::FindEffect(bool report)
{
    // Per-light mode is decided again by ChooseTechnique.
    m_bPerLight = false;
    const std::vector<std::string> names = GetUsedMapNames();

    EffectManager* manager = EffectManager::GetInstance(GetMainStorage());
    Effect* found = manager ? manager->FindEffect(names, m_strEffectNameTemplate.c_str()) : nullptr;
    if (found)
    {
        m_bEffectFound = true;
        m_bNewlyFound = true;
        // Stored as a copy, so its techniques and variables belong to this material and the old
        // technique pointer cannot be kept.
        m_Effect = *found;
        m_pTechnique = nullptr;
        // A meta effect has its meta text parsed on this copy.
        if (m_Effect.IsMeta())
            m_Effect.GetMetaText().Parse();
        m_strForcedTechnique.clear();
    }
    else if (report)
    {
        // Reported at preparation, when the maps are final. A copy's choice is not: the scene's
        // shadow receivers are copied with their full map set and only then lose their light,
        // bump and reflection maps, and the reflective materials get their environment and
        // specular maps after that, so no effect lists the set they are copied with.
        PrintToLog(&g_Log, "%s: FAILED to find suitable effect \"%s\" with maps:", OwnerName(),
                   m_strEffectNameTemplate.c_str());
        for (const std::string& name : names)
            PrintToLog(&g_Log, " %s", name.c_str());
        PrintToLog(&g_Log, "\n");
    }
    m_bReady = false;
}

// Always takes technique 0, binds map variables and semantics, sets up per-light state when that
// technique is OmniPass, and then applies every pass once to push initial values. Device states
// are pushed and popped around the whole step so these trial passes leave no state behind; the
// early return pops as well.
void MaterialEffect::ChooseTechnique()
{
    if (!m_bEffectFound)
        return;

    m_pDeviceManager->PushStates();
    if (m_Effect.GetTechniqueCount() == 0)
    {
        PrintToLog(&g_Log, "Can't find valid technique in selected effect %s\n%s", m_Effect.GetName().c_str(), "");
        m_pTechnique = nullptr;
        m_bReady = false;
        m_pDeviceManager->PopStates();
        return;
    }

    m_pTechnique = &m_Effect.GetTechnique(0);
    BindMapVariables();
    m_SemanticBindings.clear();
    BindSemantics(m_pTechnique, m_SemanticBindings);

    // OmniPass is the per-light technique. Its passes repeat for each light after the ambient
    // technique's passes.
    if (m_pTechnique->GetName() == "OmniPass")
    {
        m_bPerLight = true;
        BindLightVariables();
        ChooseAmbientEffect();
        CLightList* lights = m_pDeviceManager->GetLightList();
        // Primes the light variables from slot 0, but only when the light list has at least one
        // active light.
        if (lights && !lights->GetActiveLights().empty())
            SetLightParameters(0);
    }
    else
    {
        // Drops any ambient technique left over from an earlier OmniPass choice.
        m_AmbientTechnique.Clear();
    }

    SetSemanticValues(0);
    // Computed after the per-light setup, because the count depends on m_bPerLight and on the
    // ambient technique.
    m_nPassCount = GetPassCount();
    ApplyMapsAndSemantics(0);
    for (int i = 0; i < m_nPassCount; ++i)
        m_pTechnique->ApplyPass(i);
    m_bReady = true;
    m_pDeviceManager->PopStates();
}

// In per-light mode the count is the ambient passes plus the technique passes once per enabled
// light. For example, 1 ambient pass, 2 technique passes and 3 enabled lights give 1 + 2*3 = 7.
// The result is cached in m_nPassCount.
int MaterialEffect::GetPassCount()
{
    if (!m_pTechnique)
        return m_nPassCount = 0;
    const int passes = m_pTechnique->GetPassCount();
    if (m_bPerLight)
        m_nPassCount = passes * m_pDeviceManager->GetEnabledLightCount() + m_AmbientTechnique.GetPassCount();
    else
        m_nPassCount = passes;
    return m_nPassCount;
}

// Every entry is bound whether used or not, but only used maps are applied. The apply is forced so
// the new variables get full values.
void MaterialEffect::BindMapVariables()
{
    m_MapVariables.resize(m_MapEntries.size());
    for (size_t i = 0; i < m_MapEntries.size(); ++i)
        m_MapVariables[i].Bind(m_pTechnique, m_MapEntries[i].m_name);
    for (size_t i = 0; i < m_MapEntries.size(); ++i)
    {
        if (!m_MapEntries[i].m_bUsed)
            continue;
        // The map's own device state is applied before its values are written into the effect.
        m_MapEntries[i].m_pMap->Apply(m_pDevice, 0);
        m_MapVariables[i].Apply(m_MapEntries[i].m_pMap, true);
    }
}

// Not forced, so only maps that report a change are written. The loop stops at the shorter of the
// two lists.
void MaterialEffect::ApplyMapsAndSemantics(int lightSlot)
{
    for (size_t i = 0; i < m_MapEntries.size() && i < m_MapVariables.size(); ++i)
    {
        if (!m_MapEntries[i].m_bUsed)
            continue;
        m_MapEntries[i].m_pMap->Apply(m_pDevice, 0);
        m_MapVariables[i].Apply(m_MapEntries[i].m_pMap, false);
    }
    SetSemanticValues(lightSlot);
}

void MaterialEffect::ApplyTechniquePass(Technique* technique, int index)
{
    technique->ApplyPass(index);
}

// pass is the global pass index. In per-light mode, indices below the ambient count are ambient
// passes, and the rest wrap over the technique's passes. For example, with 1 ambient and 2
// technique passes, pass 4 gives technique pass (4-1)%2 = 1.
void MaterialEffect::ApplyPass(int pass)
{
    if (!m_pDeviceManager)
        m_pDeviceManager = CDeviceManager::GetInstance();
    if (!m_pTechnique)
        return;

    int techniquePass = pass;
    if (m_bPerLight)
    {
        const int ambientPasses = m_AmbientTechnique.GetPassCount();
        const int passes = m_pTechnique->GetPassCount();
        if (pass < ambientPasses)
            techniquePass = pass;
        else
            techniquePass = passes > 0 ? (pass - ambientPasses) % passes : 0;
    }

    // Compares each watched map's current texture-coordinate index with the last recorded value
    // and sets m_bTexCoordsChanged when any differ. The flag is only set here, never cleared.
    for (auto& watched : m_TexCoordWatch)
    {
        const int32_t index = int32_t(m_MapEntries[watched.first].m_pMap->GetTexCoordIndex());
        if (index != watched.second)
            m_bTexCoordsChanged = true;
        watched.second = index;
    }

    // The light slot is derived from the global pass index by FindLightSlot.
    ApplyMapsAndSemantics(FindLightSlot(pass));

    // Per-light passes choose between the ambient and the light technique inside ApplyLightPass,
    // so techniquePass is not used on this path.
    if (m_bPerLight)
    {
        ApplyLightPass(pass);
        return;
    }
    ApplyTechniquePass(m_pTechnique, techniquePass);
}

// Hands out a pointer to the stored texture-coordinate index of a used map whose entry name plus
// "TexCoordIndex" equals name, and starts watching that map in ApplyPass. When two used entries
// share a name, as Diffuse and DiffuseAlpha do, the pointer refers to the later one.
bool MaterialEffect::RegisterTexCoordValue(const std::string& name, int32_t*& value)
{
    bool found = false;
    for (size_t i = 0; i < m_MapEntries.size(); ++i)
    {
        if (!m_MapEntries[i].m_bUsed || name != m_MapEntries[i].m_name + "TexCoordIndex")
            continue;
        int32_t& watched = m_TexCoordWatch[int(i)];
        watched = int32_t(m_MapEntries[i].m_pMap->GetTexCoordIndex());
        value = &watched;
        found = true;
    }
    return found;
}

// Returns false when no effect is loaded, when name is already the forced technique, or when no
// technique has that name. On success it rebinds map variables and semantics, but it neither
// reruns the per-light setup nor recounts the passes.
bool MaterialEffect::SelectTechnique(const std::string& name)
{
    if (!m_bEffectFound || name == m_strForcedTechnique)
        return false;
    for (int i = 0; i < m_Effect.GetTechniqueCount(); ++i)
    {
        Technique& technique = m_Effect.GetTechnique(i);
        if (technique.GetName() != name)
            continue;
        m_pTechnique = &technique;
        BindMapVariables();
        m_SemanticBindings.clear();
        BindSemantics(m_pTechnique, m_SemanticBindings);
        m_strForcedTechnique = name;
        return true;
    }
    return false;
}

// ---- Per-light multipass lighting ----

namespace
{
// Depth bias used by per-light passes after the first. It is set and read through the two
// functions below.
float s_fMultipassDepthBias = 0.001f;

// Eight names in m_LightVariables order. Only the first six have ELightVariable values and are
// written by SetLightParameters.
const char* const s_LightVariableNames[8] = {"LightPosition",    "LightMaterialDiffuse", "LightMaterialAmbient",
                                             "LightMaterialSpecular", "LightRangeValues", "LightAttenuations",
                                             "LightRange",       "ShaderLightParameters"};
enum ELightVariable
{
    LightVariable_Position,
    LightVariable_MaterialDiffuse,
    LightVariable_MaterialAmbient,
    LightVariable_MaterialSpecular,
    LightVariable_RangeValues,
    LightVariable_Attenuations
};

// The records of the ambient technique's map variables.
enum EAmbientMaps
{
    AmbientMap_Diffuse,
    AmbientMap_Light,
    AmbientMap_Environment,
    AmbientMap_Bump,
    AmbientMap_EnvironmentAlpha
};
// Indexed by EAmbientMaps. These are the entry names under which the ambient technique's map
// variables are bound.
const char* const s_AmbientMapNames[5] = {"Diffuse", "Light", "Environment", "Bump", "EnvironmentAlpha"};

// Component-wise product, used to premultiply a material colour by a light colour.
D3DXVECTOR4 Product(const D3DCOLORVALUE& a, const D3DCOLORVALUE& b)
{
    return D3DXVECTOR4(a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a);
}

// Copies the float's bits into a DWORD, the form in which render states that carry floats, such as
// D3DRS_DEPTHBIAS, take their value.
DWORD FloatBits(float value)
{
    DWORD bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
} // namespace

void SetMultipassDepthBias(float bias)
{
    s_fMultipassDepthBias = bias;
}

float GetMultipassDepthBias()
{
    return s_fMultipassDepthBias;
}

// Each variable is looked up by name in the current technique. With no technique, every slot is
// null.
void MaterialEffect::BindLightVariables()
{
    for (int i = 0; i < 8; ++i)
        m_LightVariables[i] = m_pTechnique ? m_pTechnique->GetVariablePtr(s_LightVariableNames[i]) : nullptr;
}

// Builds the ambient map name list. Diffuse is added for either diffuse kind, Light when a light
// map is used, and Bump and EnvironmentAlpha only together with Environment. The effect is held
// weakly and locked only for this setup. On failure the function logs and leaves the previous
// ambient technique and bindings untouched.
void MaterialEffect::ChooseAmbientEffect()
{
    std::vector<std::string> names;
    if (IsMapUsed(MapKind_Diffuse) || IsMapUsed(MapKind_DiffuseAlpha))
        names.push_back("Diffuse");
    if (IsMapUsed(MapKind_Light))
        names.push_back("Light");
    if (IsMapUsed(MapKind_Environment))
    {
        names.push_back("Environment");
        if (IsMapUsed(MapKind_Bump))
            names.push_back("Bump");
        if (IsMapUsed(MapKind_EnvAlpha))
            names.push_back("EnvironmentAlpha");
    }

    EffectManager* manager = EffectManager::GetInstance(GetMainStorage());
    m_pAmbientEffect = manager ? manager->FindSharedEffect(names, m_strAmbientEffectNameTemplate.c_str())
                               : std::weak_ptr<Effect>();
    std::shared_ptr<Effect> ambientEffect = m_pAmbientEffect.lock();
    m_strAmbientEffectName = ambientEffect ? ambientEffect->GetName() : std::string();
    if (!ambientEffect)
    {
        PrintToLog(&g_Log, "%s: FAILED to find suitable ambient effect \"%s\" with maps:", OwnerName(),
                   m_strAmbientEffectNameTemplate.c_str());
        for (const std::string& name : names)
            PrintToLog(&g_Log, " %s", name.c_str());
        PrintToLog(&g_Log, "\n");
        return;
    }

    if (ambientEffect->IsMeta())
    {
        // Compiled in place with the texture-coordinate indices of this material's maps.
        int32_t bump = int32_t(m_BumpMap.GetTexCoordIndex());
        int32_t light = int32_t(m_LightMap.GetTexCoordIndex());
        int32_t environmentAlpha = int32_t(m_EnvAlphaMap.GetTexCoordIndex());
        MetaTextVariables values;
        values["BumpTexCoordIndex"] = &bump;
        values["LightTexCoordIndex"] = &light;
        values["EnvironmentAlphaTexCoordIndex"] = &environmentAlpha;
        CLuaMetaText& text = ambientEffect->GetMetaText();
        text.Parse();
        // values points at the locals above, so they are valid only for the Update and compile
        // inside this block.
        g_MetaEffectFileName = ambientEffect->GetFileName();
        text.Update(values);
        ambientEffect->CompileMetaText();
    }

    // Only the first technique is used. An effect without techniques leaves the ambient technique
    // empty.
    if (ambientEffect->GetTechniqueCount() > 0)
        m_AmbientTechnique = ambientEffect->GetTechnique(0);
    else
        m_AmbientTechnique.Clear();
    BindAmbientVariables();
}

// Resets every ambient record and then binds only those whose maps are used, following
// ChooseAmbientEffect's name list. The ambient technique's semantics are added to the main
// bindings without clearing them first.
void MaterialEffect::BindAmbientVariables()
{
    for (MapVariables& variables : m_AmbientMapVariables)
        variables = MapVariables();
    Technique* ambient = &m_AmbientTechnique;
    if (IsMapUsed(MapKind_Diffuse) || IsMapUsed(MapKind_DiffuseAlpha))
        m_AmbientMapVariables[AmbientMap_Diffuse].Bind(ambient, s_AmbientMapNames[AmbientMap_Diffuse]);
    if (IsMapUsed(MapKind_Light))
        m_AmbientMapVariables[AmbientMap_Light].Bind(ambient, s_AmbientMapNames[AmbientMap_Light]);
    m_pAmbientTextureFactor.reset();
    // TextureFactor is optional. When it is absent the pointer stays empty and ApplyAmbientPass
    // skips it.
    if (ambient->GetVariables().count("TextureFactor"))
        m_pAmbientTextureFactor = ambient->GetVariablePtr("TextureFactor");
    if (IsMapUsed(MapKind_Environment))
    {
        m_AmbientMapVariables[AmbientMap_Environment].Bind(ambient, s_AmbientMapNames[AmbientMap_Environment]);
        if (IsMapUsed(MapKind_Bump))
            m_AmbientMapVariables[AmbientMap_Bump].Bind(ambient, s_AmbientMapNames[AmbientMap_Bump]);
        if (IsMapUsed(MapKind_EnvAlpha))
            m_AmbientMapVariables[AmbientMap_EnvironmentAlpha].Bind(ambient,
                                                                   s_AmbientMapNames[AmbientMap_EnvironmentAlpha]);
    }
    BindSemantics(ambient, m_SemanticBindings);
}

// Maps a global pass index to the device slot of the n-th enabled light, where n = (pass -
// ambientPasses) / techniquePasses with truncating division. For example, 1 ambient pass, 2
// technique passes and pass 5 give n = 2; with slots 0, 3 and 4 enabled, the result is 4. Returns
// -1 when the technique has no passes, when n is negative, or when fewer than n+1 lights are
// enabled.
int MaterialEffect::FindLightSlot(int pass) const
{
    const int passes = m_pTechnique ? m_pTechnique->GetPassCount() : 0;
    if (passes <= 0 || !m_pDeviceManager)
        return -1;
    int n = (pass - m_AmbientTechnique.GetPassCount()) / passes;
    if (n < 0)
        return -1;
    for (DWORD slot = 0; slot < CDeviceManager::LightCount; ++slot)
    {
        if (!m_pDeviceManager->IsLightEnabled(slot))
            continue;
        if (n == 0)
            return int(slot);
        --n;
    }
    return -1;
}

// Writes the light's position (with w = 0) and its colours, premultiplied by the current device
// material, into whichever light variables are bound. Out-of-range slots are ignored. Without a
// device the material stays zero, so every colour product is zero.
void MaterialEffect::SetLightParameters(int lightSlot)
{
    if (lightSlot < 0 || lightSlot >= int(CDeviceManager::LightCount) || !m_pDeviceManager)
        return;
    const D3DLIGHT9& light = m_pDeviceManager->m_Lights[lightSlot].m_Light;
    D3DMATERIAL9 material;
    std::memset(&material, 0, sizeof(material));
    if (m_pDeviceManager->GetDevice())
        m_pDeviceManager->GetMaterial(&material);

    if (EffectVariable* variable = m_LightVariables[LightVariable_Position].get())
        variable->SetVector(D3DXVECTOR4(light.Position.x, light.Position.y, light.Position.z, 0.0f));
    if (EffectVariable* variable = m_LightVariables[LightVariable_MaterialAmbient].get())
        variable->SetVector(Product(material.Ambient, light.Ambient));
    if (EffectVariable* variable = m_LightVariables[LightVariable_MaterialDiffuse].get())
        variable->SetVector(Product(material.Diffuse, light.Diffuse));
    if (EffectVariable* variable = m_LightVariables[LightVariable_MaterialSpecular].get())
        variable->SetVector(Product(material.Specular, light.Specular));
    // The w component is 0.04 divided by Attenuation1; for example, Attenuation1 = 0.02 gives 2.0.
    if (EffectVariable* variable = m_LightVariables[LightVariable_RangeValues].get())
        variable->SetVector(D3DXVECTOR4(light.Attenuation0, light.Attenuation1, light.Attenuation2,
                                        float(0.04 / double(light.Attenuation1))));
    if (EffectVariable* variable = m_LightVariables[LightVariable_Attenuations].get())
        variable->SetVector(D3DXVECTOR4(light.Attenuation0, light.Attenuation1, light.Attenuation2, 0.0f));
}

// Ambient indices run an ambient pass. The rest set up the light found for the pass and run the
// matching technique pass. If no light is found, the failure is logged and the pass still renders
// with the previous light values.
void MaterialEffect::ApplyLightPass(int pass)
{
    const int ambientPasses = m_AmbientTechnique.GetPassCount();
    if (pass < ambientPasses)
    {
        ApplyAmbientPass(pass);
    }
    else
    {
        const int slot = FindLightSlot(pass);
        if (slot < 0)
            PrintToLog(&g_Log,
                       "FAILED to setup advanced lighting technique: can't find any light source for material %s.\n",
                       OwnerName());
        else
            SetLightParameters(slot);
        const int passes = m_pTechnique->GetPassCount();
        ApplyTechniquePass(m_pTechnique, passes > 0 ? (pass - ambientPasses) % passes : 0);
    }
    // Only the first pass writes depth; the later ones add to it, slightly biased.
    m_pDeviceManager->SetRenderState(D3DRS_ZWRITEENABLE, pass == 0 ? TRUE : FALSE);
    // Pass 0 gets zero bias. Later passes get s_fMultipassDepthBias as float bits, 0.001 unless
    // changed.
    m_pDeviceManager->SetRenderState(D3DRS_DEPTHBIAS, pass == 0 ? 0 : FloatBits(s_fMultipassDepthBias));
}

// Feeds the ambient technique the material's maps with forced writes. The diffuse slot takes the
// DiffuseAlpha map when it has textures, and otherwise the plain diffuse map. TextureFactor
// receives the device's D3DRS_AMBIENT colour.
void MaterialEffect::ApplyAmbientPass(int ambientPass)
{
    if (m_DiffuseAlphaMap.GetTextureCount() > 0)
        m_AmbientMapVariables[AmbientMap_Diffuse].Apply(&m_DiffuseAlphaMap, true);
    else if (m_DiffuseMap.GetTextureCount() > 0)
        m_AmbientMapVariables[AmbientMap_Diffuse].Apply(&m_DiffuseMap, true);
    if (IsMapUsed(MapKind_Light))
        m_AmbientMapVariables[AmbientMap_Light].Apply(&m_LightMap, true);
    if (IsMapUsed(MapKind_Environment))
    {
        m_AmbientMapVariables[AmbientMap_Environment].Apply(&m_EnvironmentMap, true);
        if (IsMapUsed(MapKind_Bump))
            m_AmbientMapVariables[AmbientMap_Bump].Apply(&m_BumpMap, true);
        if (IsMapUsed(MapKind_EnvAlpha))
            m_AmbientMapVariables[AmbientMap_EnvironmentAlpha].Apply(&m_EnvAlphaMap, true);
    }
    if (m_pAmbientTextureFactor)
        m_pAmbientTextureFactor->SetDWORD(m_pDeviceManager->GetRenderState(D3DRS_AMBIENT));
    ApplyTechniquePass(&m_AmbientTechnique, ambientPass);
    // Modulate by the global ambient colour, unlit.
    m_pDeviceManager->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_TFACTOR);
    m_pDeviceManager->SetRenderState(D3DRS_LIGHTING, FALSE);
}
