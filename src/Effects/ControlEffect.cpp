// The fixed-function control effects: technique choice per class and the
// passes filled from each instance's maps.
#include <Engine/DeviceManager.h>
#include <Engine/Effect/ControlEffect.h>
#include <Engine/Log.h>

#include <initializer_list>
#include <sstream>
#include <vector>

namespace
{
// Variable names, indexed by EControlEffectSlot, that PrepareClass and CPassFiller look up in a
// parsed technique; the order must follow the enum's.
const char* const s_SlotNames[ControlSlotCount] = {"ATF",   "Diff",     "DTCC",     "Alpha", "ATCC",
                                                   "Light", "LTCC",     "LightTCI", "Env",   "EnvAlpha",
                                                   "EATCC", "Projection"};

// Turns the camera-space normal into sphere-map coordinates (0.5x + 0.5, 0.5 - 0.5y).
const D3DMATRIX s_SphereMapMatrix = {{{0.5f, 0.0f, 0.0f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.5f,
                                       0.5f, 0.0f, 1.0f}}};
// Loaded into the diffuse stage's texture transform at the start of the projection-environment
// effect's first pass, replacing whatever matrix an earlier call left on that stage.
const D3DMATRIX s_IdentityMatrix = {
    {{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}}};

// Texture factor with 0x7F, about half of 255, in every byte, alpha included.
const DWORD s_HalfTextureFactor = 0x7F7F7F7F;
// Same half colour, but with full alpha.
const DWORD s_OpaqueHalfTextureFactor = 0xFF7F7F7F;

// Pairs a slot whose variable must be a texture with the word the missing-variable log line uses
// for it.
struct TTextureLookup
{
    EControlEffectSlot slot;
    const char* role; // as the log line names it
};

// Describes one effect class: the technique text to parse, the texture slots to resolve, and the
// slots whose variable index is cached for setting values on each pass.
struct TClassInfo
{
    const char* prefix; // of the log lines
    const char* text;
    std::vector<TTextureLookup> textures;    // looked up in this order
    std::vector<EControlEffectSlot> positions; // the names whose positions are kept
};

// Parses the class's text and keeps the first technique the device runs; logs
// the texture variables the chosen technique lacks, or that none was found.
void PrepareClass(CControlEffectClassState& state, IDirect3DDevice9* device, const TClassInfo& info,
                  bool excludeFirst)
{
    // Does its work only once per state: when the state already holds a parsed technique, the
    // device and excludeFirst of later calls are not looked at.
    if (state.m_Technique.IsParsed())
        return;

    CControlTechniqueList list;
    // Drops the technique named t0 from the candidates; the environment constructors ask for this
    // when the map has no cube texture.
    if (excludeFirst)
        list.ExcludeTechnique("t0");
    std::istringstream text(info.text);
    list.Parse(text);
    // When no technique is found here, every ApplyPass of the class returns at once.
    state.m_Technique = list.FindValidTechnique(device);

    if (!state.m_Technique.IsParsed())
    {
        PrintToLog(&g_Log, "%s: no techniques were validated!\n", info.prefix);
        return;
    }

    std::vector<const char*> missing;
    // A slot counts as found only if its variable exists and is a texture. Otherwise its stage is
    // 0 and its variable null, so Belongs is false for every pass and Apply works on stage 0.
    for (const TTextureLookup& lookup : info.textures)
    {
        const CVariable* variable = FindControlVariable(s_SlotNames[lookup.slot], state.m_Technique.GetVariables());
        if (variable && variable->GetKind() == CVariable::KindTexture)
        {
            state.m_Stages[lookup.slot] = static_cast<const CVariableTexture*>(variable)->m_Stage;
            state.m_pVariables[lookup.slot] = variable;
        }
        else
        {
            state.m_Stages[lookup.slot] = 0;
            state.m_pVariables[lookup.slot] = nullptr;
            missing.push_back(lookup.role);
        }
    }
    // The missing names are logged after the lookup, in the order of info.textures.
    for (const char* role : missing)
        PrintToLog(&g_Log, "%s: Can't find \"%s\" variable\n", info.prefix, role);

    // Every slot first gets the variable count, an index no variable has; only the slots in
    // info.positions then receive real indices from GetVariableIndex.
    for (int slot = 0; slot < ControlSlotCount; ++slot)
        state.m_Positions[slot] = state.m_Technique.GetVariableCount();
    for (EControlEffectSlot slot : info.positions)
        state.m_Positions[slot] = state.m_Technique.GetVariableIndex(s_SlotNames[slot]);
}

// The steps of ApplyPass over one class's state.
class CPassFiller
{
public:
    // Built on the stack for one ApplyPass call; it holds a reference to the class state, so it
    // must not outlive that state.
    CPassFiller(CControlEffectClassState& state, IDirect3DDevice9* device) : m_State(state), m_pDevice(device) {}

    // Set and SetTexture write through the slot's cached position, never by name.
    void Set(EControlEffectSlot slot, DWORD value)
    {
        m_State.m_Technique.SetVariable(m_State.m_Positions[slot], value);
    }
    void SetTexture(EControlEffectSlot slot, IDirect3DBaseTexture9* texture)
    {
        m_State.m_Technique.SetTexture(m_State.m_Positions[slot], texture);
    }

    // The map's own per-use settings for the stage of the slot's texture.
    void Apply(Map* map, EControlEffectSlot slot) { map->Apply(m_pDevice, uint16_t(m_State.m_Stages[slot])); }

    // The slot's variable exists and is in the pass.
    bool Belongs(EControlEffectSlot slot, int pass) const
    {
        const CVariable* variable = m_State.m_pVariables[slot];
        return variable && variable->m_nPass == pass;
    }

    // The cube texture of the map, else its first texture seen through the sphere-map matrix.
    IDirect3DBaseTexture9* EnvironmentTexture(EnvironmentMap* environment)
    {
        if (IDirect3DCubeTexture9* cube = environment->GetCubeTexture())
        {
            Apply(environment, ControlSlot_Env);
            return cube;
        }
        // Without a cube texture, the sphere-map matrix goes into the environment stage's texture
        // transform through the device manager, and the map's own Apply is not called.
        CDeviceManager::GetInstance()->SetTransform(
            D3DTRANSFORMSTATETYPE(D3DTS_TEXTURE0 + m_State.m_Stages[ControlSlot_Env]), &s_SphereMapMatrix);
        // A map with no textures yields null.
        return environment->GetTextureCount() ? environment->GetTextures()[0] : nullptr;
    }

    void Pass(int pass) { m_State.m_Technique.ApplyPass(m_pDevice, pass); }

    // Puts the map's alpha in the top byte with zero colour (0x80 gives 0x80000000), for the ATF
    // texture factor.
    static DWORD Alpha(DiffuseMap* map) { return DWORD(map->GetAlpha()) << 24; }
    // The map's texture at its current frame, null when it has none there.
    static IDirect3DBaseTexture9* Frame(Map* map)
    {
        const unsigned index = map->GetCurrentFrameIndex();
        // For example, frame 3 of a map with 3 textures is past the end and gives null.
        return index < map->GetTextureCount() ? map->GetTextures()[index] : nullptr;
    }
    static DWORD TexCoord(Map* map) { return map->GetTexCoordIndex(); }

private:
    CControlEffectClassState& m_State;
    IDirect3DDevice9* m_pDevice;
};

// In each table, the textures list sets the lookup and log order, and the positions list names
// every slot the class's ApplyPass fills with Set or SetTexture. Order within positions does not
// matter, because each index is stored under its own slot.
const TClassInfo s_DiffuseInfo = {"DiffuseEffect",
                                  CDiffuseEffect::s_TechniqueText,
                                  {{ControlSlot_Diff, "Diffuse"}},
                                  {ControlSlot_ATF, ControlSlot_Diff, ControlSlot_DTCC}};

const TClassInfo s_DiffuseAlphaInfo = {
    "DiffuseAlphaEffect",
    CDiffuseAlphaEffect::s_TechniqueText,
    {{ControlSlot_Diff, "Diffuse"}, {ControlSlot_Alpha, "Alpha"}},
    {ControlSlot_ATF, ControlSlot_Diff, ControlSlot_Alpha, ControlSlot_DTCC, ControlSlot_ATCC}};

const TClassInfo s_DiffuseLightInfo = {
    "DiffuseLightEffect",
    CDiffuseLightEffect::s_TechniqueText,
    {{ControlSlot_Diff, "Diffuse"}, {ControlSlot_Light, "Light"}},
    {ControlSlot_ATF, ControlSlot_Diff, ControlSlot_Light, ControlSlot_DTCC, ControlSlot_LTCC}};

const TClassInfo s_DiffuseEnvironmentInfo = {"DiffuseEnvironmentEffect",
                                             CDiffuseEnvironmentEffect::s_TechniqueText,
                                             {{ControlSlot_Diff, "Diffuse"}, {ControlSlot_Env, "Environment"}},
                                             {ControlSlot_ATF, ControlSlot_Diff, ControlSlot_Env, ControlSlot_DTCC}};

// The environment-only class resolves and positions the Env slot alone.
const TClassInfo s_EnvironmentInfo = {
    "EnvironmentEffect", CEnvironmentEffect::s_TechniqueText, {{ControlSlot_Env, "Environment"}}, {ControlSlot_Env}};

const TClassInfo s_DiffuseEnvironmentAlphaInfo = {
    "DiffuseEnvironmentAlphaEffect",
    CDiffuseEnvironmentAlphaEffect::s_TechniqueText,
    {{ControlSlot_Diff, "Diffuse"}, {ControlSlot_EnvAlpha, "EnvAlpha"}, {ControlSlot_Env, "Environment"}},
    {ControlSlot_Env, ControlSlot_Diff, ControlSlot_DTCC, ControlSlot_EnvAlpha, ControlSlot_EATCC, ControlSlot_ATF}};

const TClassInfo s_DiffuseProjectionInfo = {
    "DiffuseProjectionEffect",
    CDiffuseProjectionEffect::s_TechniqueText,
    {{ControlSlot_Diff, "Diffuse"}, {ControlSlot_Projection, "Projection"}},
    {ControlSlot_ATF, ControlSlot_Diff, ControlSlot_Projection, ControlSlot_DTCC}};

const TClassInfo s_AlphaProjectionInfo = {
    "AlphaProjectionEffect",
    CAlphaProjectionEffect::s_TechniqueText,
    {{ControlSlot_Alpha, "Alpha"}, {ControlSlot_Projection, "Projection"}},
    {ControlSlot_Alpha, ControlSlot_Projection, ControlSlot_DTCC, ControlSlot_ATF}};

const TClassInfo s_ProjectionInfo = {"ProjectionEffect",
                                     CProjectionEffect::s_TechniqueText,
                                     {{ControlSlot_Projection, "Projection"}},
                                     {ControlSlot_Projection}};

const TClassInfo s_DiffuseProjectionEnvironmentAlphaInfo = {
    "DiffuseProjectionEnvironmentAlphaEffect",
    CDiffuseProjectionEnvironmentAlphaEffect::s_TechniqueText,
    {{ControlSlot_Diff, "Diffuse"},
     {ControlSlot_Projection, "Projection"},
     {ControlSlot_EnvAlpha, "EnvAlpha"},
     {ControlSlot_Env, "Environment"}},
    {ControlSlot_Env, ControlSlot_Diff, ControlSlot_DTCC, ControlSlot_Projection, ControlSlot_EnvAlpha,
     ControlSlot_EATCC, ControlSlot_ATF}};

// The light map's coordinate index goes in LightTCI here, where the other light classes use LTCC;
// this class's ApplyPass sets LightTCI to match.
const TClassInfo s_DiffuseLightEnvironmentInfo = {
    "CDiffuseLightEnvironmentEffect",
    CDiffuseLightEnvironmentEffect::s_TechniqueText,
    {{ControlSlot_Diff, "Diffuse"}, {ControlSlot_Light, "Light"}, {ControlSlot_Env, "Environment"}},
    {ControlSlot_Env, ControlSlot_Diff, ControlSlot_DTCC, ControlSlot_Light, ControlSlot_LightTCI, ControlSlot_ATF}};

const TClassInfo s_DiffuseLightProjectionInfo = {
    "DiffuseLightProjectionEffect",
    CDiffuseLightProjectionEffect::s_TechniqueText,
    {{ControlSlot_Diff, "Diffuse"}, {ControlSlot_Projection, "Projection"}, {ControlSlot_Light, "Light"}},
    {ControlSlot_ATF, ControlSlot_Diff, ControlSlot_Projection, ControlSlot_Light, ControlSlot_DTCC,
     ControlSlot_LTCC}};
} // namespace

// Every slot starts at position 0, stage 0 and no variable; the technique stays unparsed until
// PrepareClass succeeds.
CControlEffectClassState::CControlEffectClassState()
{
    for (int slot = 0; slot < ControlSlotCount; ++slot)
    {
        m_Positions[slot] = 0;
        m_Stages[slot] = 0;
        m_pVariables[slot] = nullptr;
    }
}

// Unbinds stages 0 to 3, through the device manager when the device is the one it manages and on
// the device directly otherwise.
void CControlEffect::ResetTextures(IDirect3DDevice9* device)
{
    CDeviceManager* manager = CDeviceManager::GetInstance();
    for (DWORD stage = 0; stage < 4; ++stage)
        if (manager->GetDevice() == device)
            manager->SetTexture(stage, nullptr);
        else
            device->SetTexture(stage, nullptr);
}

// ---- CDiffuseEffect ----

CDiffuseEffect::CDiffuseEffect(IDirect3DDevice9* device, DiffuseMap* diffuse) : m_pDiffuseMap(diffuse)
{
    PrepareClass(State(), device, s_DiffuseInfo, false);
}

// Does nothing until the class has a valid technique. Values are written first, then the pass is
// applied, then the diffuse map's own stage settings, so the map's settings are made last.
void CDiffuseEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    fill.Set(ControlSlot_ATF, CPassFiller::Alpha(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
    fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
    fill.Pass(pass);
    fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
}

// ---- CDiffuseAlphaEffect ----

CDiffuseAlphaEffect::CDiffuseAlphaEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, AlphaMap* alpha)
    : m_pDiffuseMap(diffuse), m_pAlphaMap(alpha)
{
    PrepareClass(State(), device, s_DiffuseAlphaInfo, false);
}

void CDiffuseAlphaEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    fill.Set(ControlSlot_ATF, CPassFiller::Alpha(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
    fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Alpha, CPassFiller::Frame(m_pAlphaMap));
    fill.Set(ControlSlot_ATCC, CPassFiller::TexCoord(m_pAlphaMap));
    fill.Pass(pass);
    fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
    // Both maps apply their settings after the pass, each at the stage of its own slot.
    fill.Apply(m_pAlphaMap, ControlSlot_Alpha);
}

// ---- CDiffuseLightEffect ----

CDiffuseLightEffect::CDiffuseLightEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, LightMap* light)
    : m_pDiffuseMap(diffuse), m_pLightMap(light)
{
    PrepareClass(State(), device, s_DiffuseLightInfo, false);
}

void CDiffuseLightEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    // The light map is filled and applied before the diffuse map, while ATF still comes from the
    // diffuse map's alpha.
    fill.SetTexture(ControlSlot_Light, CPassFiller::Frame(m_pLightMap));
    fill.Set(ControlSlot_LTCC, CPassFiller::TexCoord(m_pLightMap));
    fill.Set(ControlSlot_ATF, CPassFiller::Alpha(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
    fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
    fill.Pass(pass);
    fill.Apply(m_pLightMap, ControlSlot_Light);
    fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
}

// ---- CDiffuseEnvironmentEffect ----

CDiffuseEnvironmentEffect::CDiffuseEnvironmentEffect(IDirect3DDevice9* device, DiffuseMap* diffuse,
                                                     EnvironmentMap* environment)
    : m_pDiffuseMap(diffuse), m_pEnvironmentMap(environment)
{
    // t0 is skipped when the environment map has no cube texture; only the call that first parses
    // the shared state decides this.
    PrepareClass(State(), device, s_DiffuseEnvironmentInfo, !environment->GetCubeTexture());
}

void CDiffuseEnvironmentEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    fill.Set(ControlSlot_ATF, CPassFiller::Alpha(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
    fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
    // EnvironmentTexture runs as an argument, before Pass. With a cube texture it also applies the
    // map's settings; otherwise it sets the sphere-map transform. The diffuse map is applied after
    // the pass.
    fill.SetTexture(ControlSlot_Env, fill.EnvironmentTexture(m_pEnvironmentMap));
    fill.Pass(pass);
    fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
}

// ---- CEnvironmentEffect ----

CEnvironmentEffect::CEnvironmentEffect(IDirect3DDevice9* device, EnvironmentMap* environment)
    : m_pEnvironmentMap(environment)
{
    PrepareClass(State(), device, s_EnvironmentInfo, false);
}

void CEnvironmentEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    // Only a cube texture is used here, with no sphere-map fallback, and the map's settings are
    // applied before the pass.
    fill.SetTexture(ControlSlot_Env, m_pEnvironmentMap->GetCubeTexture());
    fill.Apply(m_pEnvironmentMap, ControlSlot_Env);
    fill.Pass(pass);
}

// ---- CDiffuseEnvironmentAlphaEffect ----

CDiffuseEnvironmentAlphaEffect::CDiffuseEnvironmentAlphaEffect(IDirect3DDevice9* device, DiffuseMap* diffuse,
                                                               EnvironmentMap* environment,
                                                               AlphaMap* environmentAlpha)
    : m_pDiffuseMap(diffuse), m_pEnvironmentMap(environment), m_pEnvironmentAlphaMap(environmentAlpha)
{
    PrepareClass(State(), device, s_DiffuseEnvironmentAlphaInfo, false);
}

void CDiffuseEnvironmentAlphaEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    // Each map's values and settings are made only in the pass that holds its texture variable, so
    // each pass touches only its own slots. ATF gets the fixed half factor in the env-alpha pass.
    if (fill.Belongs(ControlSlot_Diff, pass))
    {
        fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
        fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
        fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
    }
    if (fill.Belongs(ControlSlot_EnvAlpha, pass))
    {
        fill.Set(ControlSlot_ATF, s_HalfTextureFactor);
        fill.SetTexture(ControlSlot_EnvAlpha, CPassFiller::Frame(m_pEnvironmentAlphaMap));
        fill.Set(ControlSlot_EATCC, CPassFiller::TexCoord(m_pEnvironmentAlphaMap));
        fill.Apply(m_pEnvironmentAlphaMap, ControlSlot_EnvAlpha);
    }
    // The environment texture is set only in its own pass; the map's Apply happens inside
    // EnvironmentTexture, and only when the map has a cube texture.
    if (fill.Belongs(ControlSlot_Env, pass))
        fill.SetTexture(ControlSlot_Env, fill.EnvironmentTexture(m_pEnvironmentMap));
    fill.Pass(pass);
}

// ---- CDiffuseProjectionEffect ----

CDiffuseProjectionEffect::CDiffuseProjectionEffect(IDirect3DDevice9* device, DiffuseMap* diffuse,
                                                   ProjectionMap* projection)
    : m_pDiffuseMap(diffuse), m_pProjectionMap(projection)
{
    PrepareClass(State(), device, s_DiffuseProjectionInfo, false);
}

void CDiffuseProjectionEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    fill.Set(ControlSlot_ATF, CPassFiller::Alpha(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
    fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Projection, CPassFiller::Frame(m_pProjectionMap));
    // Here the map settings come before the pass, unlike the diffuse-only class.
    fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
    fill.Apply(m_pProjectionMap, ControlSlot_Projection);
    fill.Pass(pass);
}

// ---- CAlphaProjectionEffect ----

CAlphaProjectionEffect::CAlphaProjectionEffect(IDirect3DDevice9* device, AlphaMap* alpha, ProjectionMap* projection)
    : m_pAlphaMap(alpha), m_pProjectionMap(projection)
{
    PrepareClass(State(), device, s_AlphaProjectionInfo, false);
}

void CAlphaProjectionEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    // With no diffuse map, ATF gets the fixed half factor, and the alpha map's coordinate index
    // goes in DTCC, the only coordinate slot this class positions.
    fill.Set(ControlSlot_ATF, s_HalfTextureFactor);
    fill.SetTexture(ControlSlot_Alpha, CPassFiller::Frame(m_pAlphaMap));
    fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pAlphaMap));
    fill.SetTexture(ControlSlot_Projection, CPassFiller::Frame(m_pProjectionMap));
    fill.Apply(m_pAlphaMap, ControlSlot_Alpha);
    fill.Apply(m_pProjectionMap, ControlSlot_Projection);
    fill.Pass(pass);
}

// ---- CProjectionEffect ----

CProjectionEffect::CProjectionEffect(IDirect3DDevice9* device, ProjectionMap* projection)
    : m_pProjectionMap(projection)
{
    PrepareClass(State(), device, s_ProjectionInfo, false);
}

void CProjectionEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    fill.SetTexture(ControlSlot_Projection, CPassFiller::Frame(m_pProjectionMap));
    fill.Apply(m_pProjectionMap, ControlSlot_Projection);
    fill.Pass(pass);
}

// ---- CDiffuseProjectionEnvironmentAlphaEffect ----

CDiffuseProjectionEnvironmentAlphaEffect::CDiffuseProjectionEnvironmentAlphaEffect(IDirect3DDevice9* device,
                                                                                   DiffuseMap* diffuse,
                                                                                   ProjectionMap* projection,
                                                                                   EnvironmentMap* environment,
                                                                                   AlphaMap* environmentAlpha)
    : m_pDiffuseMap(diffuse), m_pProjectionMap(projection), m_pEnvironmentMap(environment),
      m_pEnvironmentAlphaMap(environmentAlpha)
{
    PrepareClass(State(), device, s_DiffuseProjectionEnvironmentAlphaInfo, !environment->GetCubeTexture());
}

void CDiffuseProjectionEnvironmentAlphaEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    // Pass 0 binds diffuse and projection, and pass 1 binds the environment alpha and the
    // environment texture; any other pass gets only the ATF value. ATF is set to the opaque half
    // factor before every pass.
    if (pass == 0)
    {
        CDeviceManager::GetInstance()->SetTransform(
            D3DTRANSFORMSTATETYPE(D3DTS_TEXTURE0 + State().m_Stages[ControlSlot_Diff]), &s_IdentityMatrix);
        fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
        fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
        fill.SetTexture(ControlSlot_Projection, CPassFiller::Frame(m_pProjectionMap));
        fill.Apply(m_pProjectionMap, ControlSlot_Projection);
        fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
    }
    else if (pass == 1)
    {
        fill.SetTexture(ControlSlot_EnvAlpha, CPassFiller::Frame(m_pEnvironmentAlphaMap));
        fill.Set(ControlSlot_EATCC, CPassFiller::TexCoord(m_pEnvironmentAlphaMap));
        fill.Apply(m_pEnvironmentAlphaMap, ControlSlot_EnvAlpha);
        fill.SetTexture(ControlSlot_Env, fill.EnvironmentTexture(m_pEnvironmentMap));
    }
    fill.Set(ControlSlot_ATF, s_OpaqueHalfTextureFactor);
    fill.Pass(pass);
}

// ---- CDiffuseLightEnvironmentEffect ----

CDiffuseLightEnvironmentEffect::CDiffuseLightEnvironmentEffect(IDirect3DDevice9* device, DiffuseMap* diffuse,
                                                               LightMap* light, EnvironmentMap* environment)
    : m_pDiffuseMap(diffuse), m_pLightMap(light), m_pEnvironmentMap(environment)
{
    PrepareClass(State(), device, s_DiffuseLightEnvironmentInfo, false);
}

void CDiffuseLightEnvironmentEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    fill.Set(ControlSlot_ATF, CPassFiller::Alpha(m_pDiffuseMap));
    // Textures and coordinate indices for all three maps are set in every pass, but each map's own
    // settings are applied only in the pass that holds its texture variable.
    fill.SetTexture(ControlSlot_Env, m_pEnvironmentMap->GetCubeTexture());
    fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
    fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Light, CPassFiller::Frame(m_pLightMap));
    fill.Set(ControlSlot_LightTCI, CPassFiller::TexCoord(m_pLightMap));
    if (fill.Belongs(ControlSlot_Env, pass))
        fill.Apply(m_pEnvironmentMap, ControlSlot_Env);
    if (fill.Belongs(ControlSlot_Light, pass))
        fill.Apply(m_pLightMap, ControlSlot_Light);
    if (fill.Belongs(ControlSlot_Diff, pass))
        fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
    fill.Pass(pass);
}

// ---- CDiffuseLightProjectionEffect ----

CDiffuseLightProjectionEffect::CDiffuseLightProjectionEffect(IDirect3DDevice9* device, DiffuseMap* diffuse,
                                                             LightMap* light, ProjectionMap* projection)
    : m_pDiffuseMap(diffuse), m_pLightMap(light), m_pProjectionMap(projection)
{
    PrepareClass(State(), device, s_DiffuseLightProjectionInfo, false);
}

void CDiffuseLightProjectionEffect::ApplyPass(IDirect3DDevice9* device, int pass)
{
    if (!State().m_Technique.IsParsed())
        return;
    CPassFiller fill(State(), device);
    fill.Set(ControlSlot_ATF, CPassFiller::Alpha(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Diff, CPassFiller::Frame(m_pDiffuseMap));
    fill.Set(ControlSlot_DTCC, CPassFiller::TexCoord(m_pDiffuseMap));
    fill.SetTexture(ControlSlot_Light, CPassFiller::Frame(m_pLightMap));
    fill.Set(ControlSlot_LTCC, CPassFiller::TexCoord(m_pLightMap));
    // The projection texture gets no coordinate slot in this class, and each map's settings are
    // again applied only in its own pass.
    fill.SetTexture(ControlSlot_Projection, CPassFiller::Frame(m_pProjectionMap));
    if (fill.Belongs(ControlSlot_Diff, pass))
        fill.Apply(m_pDiffuseMap, ControlSlot_Diff);
    if (fill.Belongs(ControlSlot_Light, pass))
        fill.Apply(m_pLightMap, ControlSlot_Light);
    if (fill.Belongs(ControlSlot_Projection, pass))
        fill.Apply(m_pProjectionMap, ControlSlot_Projection);
    fill.Pass(pass);
}
