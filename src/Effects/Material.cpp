/*
 * Provides a material with Direct3D colours, an alpha reference, a two-sided flag, a wrapped
 * effect and named integer variables, prepared lazily. Setters mark m_bDirty, and GetPassCount,
 * Apply, GetTechnique and the binding calls run Prepare when it is set. Prepare finds the effect,
 * applies the colour mix from the metadata, compiles a meta effect against the current variable
 * values, chooses a technique and drops the variable bindings. Compiled meta effects are shared
 * through the EffectManager, keyed by file name and by those values. Apply marks the material
 * dirty again when texture coordinates change, and OnEffectsUpdated does so when its effect is
 * reloaded.
 */
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>
#include <Engine/TuningControl.h>

#include "Scene.pb.h"

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>

namespace
{
// Process-wide setting, read by every material when it compiles a meta effect.
bool s_bDumpCompiledMetaEffects = false;

D3DCOLORVALUE Colour(float r, float g, float b, float a)
{
    D3DCOLORVALUE colour = {r, g, b, a};
    return colour;
}

// An absent colour is all zero rather than the default constructor's white, so a record without a
// diffuse colour gives black diffuse.
D3DCOLORVALUE Colour(bool present, const ScenePack::Color& colour)
{
    if (!present)
        return Colour(0, 0, 0, 0);
    return Colour(colour.r(), colour.g(), colour.b(), colour.a());
}

IDirect3DDevice9* WrapperDevice()
{
    CDeviceManager* manager = CDeviceManager::GetInstance();
    // Null when no device manager exists yet.
    return manager ? manager->GetDevice() : nullptr;
}

void DumpMetaEffect(const Effect& effect)
{
    // A failure to create the folder, for instance because it already exists, is ignored. The path
    // is relative to the working directory, and an unopenable file is skipped silently.
    CreateDirectoryA("CompiledMetaEffects", nullptr);
    // The effect name comes from a description file: keep it one plain file name.
    const std::string path = "CompiledMetaEffects\\" + MakeSafeFileNameComponent(effect.GetName()) + ".xml";
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return;
    const std::string& text = effect.GetMetaText().GetText();
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}
} // namespace

void SetDumpCompiledMetaEffects(bool dump)
{
    s_bDumpCompiledMetaEffects = dump;
}

bool GetDumpCompiledMetaEffects()
{
    return s_bDumpCompiledMetaEffects;
}

// Defaults are white diffuse and ambient, black specular and emissive, and two-sided. m_bDirty
// starts true, so the first use prepares the material.
Material::Material()
    : m_bTwoSided(TRUE), m_Effect(this), m_nAlphaRef(0), m_bPassCountOverride(false), m_nPassCountOverride(0),
      m_bDirty(true), m_pLifeToken(std::make_shared<Material*>(this))
{
    m_Colours.Diffuse = Colour(1, 1, 1, 1);
    m_Colours.Ambient = Colour(1, 1, 1, 1);
    m_Colours.Specular = Colour(0, 0, 0, 0);
    m_Colours.Emissive = Colour(0, 0, 0, 0);
    m_Colours.Power = 0.0f;
}

Material::Material(const ScenePack::Material& record, const TextureImageTable& images, SceneTextureCache* scene)
    : Material()
{
    m_strName = record.name();
    m_Colours.Diffuse = Colour(record.has_diffuse(), record.diffuse());
    m_Colours.Ambient = Colour(record.has_ambient(), record.ambient());
    m_Colours.Specular = Colour(record.has_specular(), record.specular());
    m_Colours.Emissive = Colour(record.has_emissive(), record.emissive());
    m_Colours.Power = record.power();
    // With allow_exceptions set to true, malformed metadata throws nlohmann's parse_error out of
    // this constructor.
    if (record.has_metadata())
        m_Metadata = nlohmann::json::parse(record.metadata(), nullptr, true, false);
    m_nAlphaRef = record.has_alpharef() ? record.alpharef() : 0;
    // Two-sided only when the record has the field and it is true. A record without it is
    // one-sided, unlike the default constructor.
    m_bTwoSided = record.has_twosided() && record.twosided() ? TRUE : FALSE;
    m_Effect.LoadMaps(record, images, scene);
    m_bPassCountOverride = false;
    m_nPassCountOverride = 0;
    m_bDirty = true;
}

Material::Material(const Material& source, const std::string& name) : Material()
{
    m_Colours = source.m_Colours;
    m_strName = source.m_strName;
    m_bTwoSided = source.m_bTwoSided;
    m_Effect = source.m_Effect;
    m_nAlphaRef = source.m_nAlphaRef;
    m_Variables = source.m_Variables;
    m_bPassCountOverride = source.m_bPassCountOverride;
    m_nPassCountOverride = source.m_nPassCountOverride;
    m_bDirty = source.m_bDirty;
    m_Metadata = source.m_Metadata;
    m_TunedComponents = source.m_TunedComponents;

    // The source's bindings and meta values point into the source; take ours.
    DropVariableBindings();
    // Each meta value pointing at the source's own variable is moved to the same-named variable
    // here, and one pointing at a source texture-coordinate watch is moved to ours. Any other
    // pointer becomes null. If the source's "X" points at its m_Variables["X"], ours points at
    // m_Variables["X"] of this copy.
    for (const auto& value : source.m_MetaValues)
    {
        int32_t* pointer = nullptr;
        auto variable = source.m_Variables.find(value.first);
        if (value.second && variable != source.m_Variables.end() && &variable->second.m_nValue == value.second)
            pointer = &m_Variables[value.first].m_nValue;
        for (const auto& watched : source.m_Effect.GetTexCoordWatch())
        {
            if (value.second == &watched.second)
                pointer = m_Effect.FindTexCoordWatch(watched.first);
        }
        m_MetaValues[value.first] = pointer;
    }

    if (!m_Effect.GetDevice())
        m_Effect.SetDevice(WrapperDevice());
    // Provisional: the copy is dirty and chooses again, with a report, before its first use.
    m_Effect.FindEffect(false);
    // After taking the source's effect state, the effect is pointed back at this material before
    // its map list is rebuilt.
    m_Effect.SetOwner(this);
    m_Effect.BuildMapList();

    // The copied name and pass-count override are replaced only now, after the effect work above.
    m_strName = name;
    m_bPassCountOverride = false;
    m_nPassCountOverride = 0;
    m_bDirty = true;
}

Material::~Material()
{
}

void Material::DropVariableBindings()
{
    for (auto& variable : m_Variables)
        variable.second.m_pVariable.reset();
}

// The order matters. The device must be set before FindEffect. The colour mix may change the
// effect template and meta variables before the compile reads them. The technique is chosen from
// the compiled effect. m_bDirty is cleared after the calls above, so SetVariable marking it during
// Prepare does not cause a second pass.
void Material::Prepare()
{
    if (!m_Effect.GetDevice())
        m_Effect.SetDevice(WrapperDevice());
    m_Effect.FindEffect();
    ApplyColourMix();
    CompileMetaEffect();
    m_Effect.ChooseTechnique();
    // The technique is a new copy now: bind the material variables to it at the next use, and
    // give it the tuned values.
    DropVariableBindings();
    m_bDirty = false;
    WriteTunedComponents();
}

void Material::WriteTunedComponents()
{
    // Tuned values are kept in m_TunedComponents, so they are written to each new technique, not
    // only to the one present when they were set.
    if (!m_Effect.IsReady())
        return;
    for (const auto& tuned : m_TunedComponents)
        Technique::WriteTunedComponent(m_Effect.GetTechnique(), tuned.first.first, tuned.first.second, tuned.second);
}

int Material::GetPassCount()
{
    if (m_bDirty)
        Prepare();
    if (m_bPassCountOverride)
        return m_nPassCountOverride;
    // An effect that is not ready reports zero passes.
    return m_Effect.IsReady() ? m_Effect.GetPassCount() : 0;
}

HRESULT Material::Apply(IDirect3DDevice9* device, int pass)
{
    if (m_bDirty)
        Prepare();
    if (!m_Effect.IsReady())
        return E_FAIL;

    CDeviceManager* manager = CDeviceManager::GetInstance();
    // The device manager's own device receives the material through the manager, another device
    // receives it directly, and a null device receives none. The render states always go through
    // the manager.
    if (device == manager->GetDevice())
        manager->SetMaterial(&m_Colours);
    else if (device)
        device->SetMaterial(&m_Colours);
    manager->SetRenderState(D3DRS_ALPHAREF, DWORD(m_nAlphaRef));
    manager->SetRenderState(D3DRS_CULLMODE, m_bTwoSided ? D3DCULL_NONE : D3DCULL_CCW);
    BindVariables();
    m_Effect.ApplyPass(pass);

    // Changed texture coordinates clear the meta script's result. The pass just applied keeps the
    // old setup, and the next use recompiles.
    if (m_Effect.HaveTexCoordsChanged())
    {
        m_Effect.GetEffect().GetMetaText().ClearResult();
        m_Effect.ClearTexCoordsChanged();
        m_bDirty = true;
    }
    return S_OK;
}

Technique* Material::GetTechnique()
{
    if (m_bDirty)
        Prepare();
    return m_Effect.IsReady() ? m_Effect.GetTechnique() : nullptr;
}

Technique* Material::GetAmbientTechnique()
{
    if (m_bDirty)
        Prepare();
    return m_Effect.IsReady() ? m_Effect.GetAmbientTechnique() : nullptr;
}

bool Material::NeedsTangents() const
{
    // Does not prepare, so on a dirty material it reads the previous technique or none.
    Technique* technique = m_Effect.GetTechnique();
    return technique && technique->UsesTangents();
}

// Each variable is looked up in the technique by name only when it is unbound, then written on
// every call. A negative value is cast, so -1 becomes 0xFFFFFFFF.
void Material::BindVariables()
{
    for (auto& entry : m_Variables)
    {
        MaterialVariable& variable = entry.second;
        if (!variable.m_pVariable)
        {
            if (m_bDirty)
                Prepare();
            if (m_Effect.IsReady() && m_Effect.GetTechnique())
                variable.m_pVariable = m_Effect.GetTechnique()->GetVariablePtr(entry.first);
        }
        if (variable.m_pVariable)
            variable.m_pVariable->SetDWORD(DWORD(variable.m_nValue));
    }
}

void Material::BindTuningVariables(TuningControl* tuning, const std::string& prefix)
{
    if (m_bDirty)
        Prepare();
    // Links this material owns are removed first, then added again from the current technique.
    if (tuning)
        tuning->RemoveOwnedParameterLinks(this);
    if (m_Effect.IsReady() && m_Effect.GetTechnique())
        m_Effect.GetTechnique()->AddMaterialParameterLinks(this, tuning, prefix);
}

void Material::SetTunedComponent(const std::string& name, int component, float value)
{
    // Stored first so that it survives later re-preparation; the write below prepares the material
    // if it is dirty.
    m_TunedComponents[std::make_pair(name, component)] = value;
    Technique::WriteTunedComponent(GetTechnique(), name, component, value);
}

void Material::SetEffectNameTemplate(const std::string& name)
{
    m_Effect.SetEffectNameTemplate(name);
    m_bDirty = true;
}

void Material::SetAmbientEffectNameTemplate(const std::string& name)
{
    m_Effect.SetAmbientEffectNameTemplate(name);
    m_bDirty = true;
}

void Material::SetMapUsed(int kind, bool used)
{
    // The material is marked dirty only when SetMapUsed reports a change.
    if (m_Effect.SetMapUsed(kind, used))
        m_bDirty = true;
}

void Material::SetMapCubeTexture(int kind, IDirect3DCubeTexture9* cube)
{
    EnvironmentMap* map = nullptr;
    // Only the environment and specular kinds take a cube texture; other kinds return without
    // marking the material dirty.
    if (kind == MapKind_Environment)
        map = &m_Effect.GetEnvironmentMap();
    else if (kind == MapKind_Specular)
        map = &m_Effect.GetSpecularMap();
    if (!map)
        return;
    map->SetCubeTexture(cube);
    m_bDirty = true;
}

void Material::SetVariable(const std::string& name, int32_t value)
{
    MaterialVariable& variable = m_Variables[name];
    const int32_t old = variable.m_nValue;
    variable.m_nValue = value;
    // Only a meta variable dirties the material, and only when its value changes. Plain variables
    // reach the technique at the next BindVariables.
    if (variable.m_bMeta && value != old)
        m_bDirty = true;
}

bool Material::SelectTechnique(const std::string& name)
{
    if (!m_Effect.SelectTechnique(name))
        return false;
    // The newly selected technique has its own variables, so old bindings are dropped and tuned
    // values are written again.
    DropVariableBindings();
    WriteTunedComponents();
    return true;
}

namespace
{
// Blend modes of the colour mix by name.
const std::map<std::string, int32_t>& ColourMixModes()
{
    // The numbers are the values written to MatDiffMixType.
    static const std::map<std::string, int32_t> modes = {
        {"MULTIPLY", 1}, {"OVERLAY", 2}, {"ADD", 3}, {"COLOR", 4}, {"SCREEN", 5}};
    return modes;
}
} // namespace

void Material::ApplyColourMix()
{
    if (!m_Metadata.is_object())
        return;
    auto mode = m_Metadata.find("diffuseMixMode");
    if (mode == m_Metadata.end())
        return;

    // The template is switched only when the current effect's name lacks "MatDiffMix".
    if (m_Effect.GetEffect().GetName().find("MatDiffMix") == std::string::npos)
    {
        m_Effect.SetEffectNameTemplate("MatDiffMix.*");
        if (!m_Effect.GetDevice())
            m_Effect.SetDevice(WrapperDevice());
        m_Effect.FindEffect();
    }

    m_Variables["MatDiffMixType"].m_bMeta = true;
    m_Variables["MatDiffMixIndex"].m_bMeta = true;

    // Values of the wrong type or range are reported and replaced by the default.
    int32_t modeNumber = 1;
    // "OVERLAY" gives 2. Because the lookup is case-sensitive, "overlay" is reported and gives 1.
    // A number such as 3 is not a string, so it is dumped as "3", reported, and gives 1.
    const std::string modeName = mode->is_string() ? mode->get<std::string>() : mode->dump();
    auto known = mode->is_string() ? ColourMixModes().find(modeName) : ColourMixModes().end();
    if (known != ColourMixModes().end())
        modeNumber = known->second;
    else
        PrintToLog(&g_Log, "Error: Unknown color mix mode: %s in material %s.\n", modeName.c_str(), m_strName.c_str());
    SetVariable("MatDiffMixType", modeNumber);

    int32_t index = 0;
    auto indexValue = m_Metadata.find("diffuseMixIndex");
    if (indexValue != m_Metadata.end())
    {
        bool valid = true;
        if (indexValue->is_boolean())
        {
            index = indexValue->get<bool>() ? 1 : 0;
        }
        else if (indexValue->is_number())
        {
            // Integers as they are, floating-point numbers truncated toward zero.
            const double value = indexValue->is_number_float() ? std::trunc(indexValue->get<double>())
                                 : indexValue->is_number_unsigned() ? double(indexValue->get<uint64_t>())
                                                                    : double(indexValue->get<int64_t>());
            valid = value >= double(INT32_MIN) && value <= double(INT32_MAX);
            if (valid)
                index = int32_t(value);
        }
        else
        {
            valid = false;
        }
        if (!valid)
        {
            index = 0;
            PrintToLog(&g_Log, "Error: Unknown color mix index: %s in material %s.\n", indexValue->dump().c_str(),
                       m_strName.c_str());
        }
    }
    SetVariable("MatDiffMixIndex", index);
}

void Material::CompileMetaEffect()
{
    Effect& effect = m_Effect.GetEffect();
    // A plain effect has no meta variables, so all variables and meta values are discarded,
    // including those set through SetVariable.
    if (!effect.IsMeta())
    {
        m_Variables.clear();
        m_MetaValues.clear();
        return;
    }

    // A different effect has been found, so the old meta names no longer apply to it.
    if (m_Effect.IsNewlyFound())
    {
        m_MetaValues.clear();
        for (auto& variable : m_Variables)
            variable.second.m_bMeta = false;
        m_Effect.ClearNewlyFound();
    }

    CLuaMetaText& text = effect.GetMetaText();
    if (!text.IsUpdated())
    {
        effect.ResetCompiled();
        // A script that names new variables on every evaluation never settles: it is compiled
        // as it stands after a bounded number of rounds or names.
        const int MaxMetaRounds = 16;
        const size_t MaxMetaValues = 256;
        // Each round evaluates the script with the current values, then gives every name it
        // reports unknown a variable and a slot, and runs again. For example, round 1 reports {A},
        // A is added, and round 2 reports nothing and ends the loop.
        for (int round = 1;; ++round)
        {
            g_MetaEffectFileName = effect.GetFileName();
            MetaTextVariables values(m_MetaValues.begin(), m_MetaValues.end());
            const std::set<std::string> unknown = text.Update(values);
            if (unknown.empty())
                break;
            if (round >= MaxMetaRounds || m_MetaValues.size() + unknown.size() > MaxMetaValues)
            {
                PrintToLog(&g_Log, "Error: meta effect %s asks for new variables on every evaluation (material %s)\n",
                           effect.GetFileName().c_str(), m_strName.c_str());
                break;
            }
            for (const std::string& name : unknown)
            {
                MaterialVariable& variable = m_Variables[name];
                variable.m_bMeta = true;
                int32_t*& value = m_MetaValues[name];
                // A texture-coordinate name takes its slot from the effect; any other name points
                // at the material variable's value.
                if (m_Effect.RegisterTexCoordValue(name, value))
                    continue;
                if (variable.m_pVariable && variable.m_pVariable->GetType() == EffectVariable::TVUndefined)
                    variable.m_pVariable->SetDWORD(3);
                value = &variable.m_nValue;
            }
        }
        if (s_bDumpCompiledMetaEffects)
            DumpMetaEffect(effect);
    }

    if (effect.IsCompiled())
        return;

    // The key holds the current values of the non-null slots, so the same file with the same
    // values reuses one compiled effect.
    std::map<std::string, int32_t> key;
    for (const auto& value : m_MetaValues)
    {
        if (value.second)
            key[value.first] = *value.second;
    }
    EffectManager* manager = EffectManager::GetInstance(GetMainStorage());
    const std::string fileName = effect.GetFileName();
    Effect* cached = manager ? manager->FindCompiledMetaEffect(fileName, key) : nullptr;
    if (cached)
    {
        effect = *cached;
    }
    else
    {
        effect.CompileMetaText();
        if (manager)
            manager->AddCompiledMetaEffect(fileName, key, effect);
    }
    // The effect's content has just been replaced, so it is marked not ready before the technique
    // is chosen.
    m_Effect.SetNotReady();
}

void Material::OnEffectsUpdated(std::weak_ptr<Effect> updatedEffect)
{
    std::shared_ptr<Effect> updated = updatedEffect.lock();
    // An effect that is already gone is ignored.
    if (!updated)
        return;
    const std::string name = updated->GetName();
    const bool current = m_Effect.IsEffectFound() && name == m_Effect.GetEffect().GetName();
    // By name: the reload has already dropped the effect the material chose.
    const bool ambient = !m_Effect.GetAmbientEffectName().empty() && name == m_Effect.GetAmbientEffectName();
    if (!current && !ambient)
        return;
    m_bDirty = true;
    DropVariableBindings();
}

void Material::Print() const
{
    // Type names of the kinds in alphabetical order.
    static const int s_Order[] = {MapKind_Alpha,        MapKind_Bump,     MapKind_Diffuse,     MapKind_Diffuse2,
                                  MapKind_Diffuse3,     MapKind_DiffuseAlpha, MapKind_EnvAlpha, MapKind_Environment,
                                  MapKind_Light,        MapKind_Projection,   MapKind_Specular};
    static const char* const s_TypeNames[] = {"Diffuse", "Diffuse2",     "Diffuse3", "Bump",       "Environment", "Alpha",
                                              "Light",   "DiffuseAlpha", "EnvAlpha", "Projection", "Specular"};
    PrintToLog(&g_Log, "Material: %s\n", m_strName.c_str());
    PrintToLog(&g_Log, "Maps: ");
    bool first = true;
    for (int kind : s_Order)
    {
        if (!IsMapUsed(kind))
            continue;
        PrintToLog(&g_Log, first ? "%s" : ", %s", s_TypeNames[kind]);
        first = false;
    }
    PrintToLog(&g_Log, "\n");
}
