/*
 * Renders wind-animated, alpha-blended foliage that is taken out of the scene's own rendering and
 * drawn by a controller, back to front by camera distance. LeavesController finds named scene
 * objects, wraps each in a Leaves, and lazily assembles per-fog-mode vertex shaders into shared
 * slots that it hands to every Leaves and releases when destroyed. Each frame RenderAll refreshes
 * sort keys, sorts, and calls Render, which scales the wave distortion by a noise-driven wind
 * factor and uploads it through an effect's variables, a projected-shadow vertex shader or the
 * plain vertex shader. Tuning links set up by AddSceneLeaves and BindLeavesTuning feed wave, wind
 * and fog values back into these objects.
 */
#include <Engine/Leaves.h>

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Effect.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Noise.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/TuningControl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "VertexProgramConstants.h"

using VertexProgramConstants::SetConstant;
using VertexProgramConstants::SetTransposed;

namespace
{

// Releases a COM-style object and nulls the caller's pointer, so a second call on the same pointer
// does nothing.
template <class T>
void Release(T*& object)
{
    if (object)
        object->Release();
    object = nullptr;
}
} // namespace

// One vertex stream of 40 bytes: position and normal as three floats each at offsets 0 and 12,
// then two float pairs of texture coordinates at 24 and 32; every declaration LoadShader creates
// uses this layout.
const D3DVERTEXELEMENT9 LeavesController::s_VertexElements[5] = {
    {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
    {0, 12, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_NORMAL, 0},
    {0, 24, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
    {0, 32, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 1},
    D3DDECL_END()};

// ---------------------------------------------------------------------------
// Leaves

Leaves::Leaves(LeavesController* controller)
    : m_pController(controller), m_pWrapper(CDeviceManager::GetInstance()),
      m_pDevice(m_pWrapper ? m_pWrapper->GetDevice() : nullptr), m_bInitialised(false),
      m_pVertexDeclaration(nullptr), m_pVertexShader(nullptr), m_Timer(1.0f, 0.0f, GetGlobalTimer()),
      m_pScene(nullptr), m_pObject(nullptr), m_WaveDistortX(0, 0, 0, 0), m_WaveDistortY(0, 0, 0, 0),
      m_WaveDistortZ(0, 0, 0, 0), m_WaveDirX(0, 0, 0, 0), m_WaveDirY(0, 0, 0, 0), m_WaveSpeed(0, 0, 0, 0),
      m_LightingWaveScale(0, 0, 0, 0), m_LightingScaleBias(0, 0, 0, 0), m_bChanged(true), m_bReady(false),
      m_fWaveFrequency(1.0f), m_fWindMaxScale(1.0f), m_fWindMinScale(1.0f), m_fWindChangeFrequency(0.0f),
      m_ScaledWaveDistortX(0, 0, 0, 0), m_ScaledWaveDistortY(0, 0, 0, 0), m_ScaledWaveDistortZ(0, 0, 0, 0),
      m_pProjShadowsVertexDeclaration(nullptr), m_pProjShadowsVertexShader(nullptr), m_bUseProjShadows(false),
      m_AmbientColor(1, 1, 1, 1), m_bLighting(true), m_bUseEffects(false)
{
    m_nPriority = 200000;
    // Stays at the largest float until UpdateSortKey finds a camera; RenderAll sorts ascending, so
    // leaves without a key are drawn last.
    m_fSortKey = FLT_MAX;
    D3DXMatrixIdentity(&m_ProjShadowsMatrix);
    m_Timer.SetTime(0.0f);
}

// Fails only for a null object or one with no meshes; the shader and declaration may be null, in
// which case Render leaves the meshes on fixed-function setup.
bool Leaves::Init(Scene* scene, GeomObject* object, IDirect3DVertexShader9* shader,
                  IDirect3DVertexDeclaration9* declaration)
{
    if (!object || object->GetNumMeshes() == 0)
    {
        PrintToLog(&g_Log, "Error while initializing leaves. Leaves object contain 0 meshes. \n");
        return false;
    }
    m_pScene = scene;
    m_pObject = object;
    m_strName = object->GetName();
    m_pVertexShader = shader;
    m_pVertexDeclaration = declaration;
    if (shader)
    {
        // With a shader the meshes are switched off fixed-function setup here; Render sets the
        // flag again before and after each mesh draw.
        for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
            object->GetMesh(i)->m_bFixedFunctionSetup = false;
    }
    m_bInitialised = true;
    m_bReady = true;
    return true;
}

// Each scalar is copied into all four lanes; the scaled copies the shaders read change only at the
// next UpdateWind.
void Leaves::SetWaveDistort(float x, float y, float z)
{
    m_WaveDistortX = D3DXVECTOR4(x, x, x, x);
    m_WaveDistortY = D3DXVECTOR4(y, y, y, y);
    m_WaveDistortZ = D3DXVECTOR4(z, z, z, z);
}

// The wind factor comes from noise sampled along the diagonal at time times change frequency,
// mapped between the minimum and maximum scale: with minimum 0.5, maximum 1.5 and noise 0.5 the
// distortion keeps its set size. A change frequency of 0 samples the same point every frame, so
// the factor never changes.
void Leaves::UpdateWind()
{
    const double t = m_Timer.GetTime();
    const float x = static_cast<float>(t * static_cast<double>(m_fWindChangeFrequency));
    const float n = PerlinNoise3(x, x, x);
    const float scale = m_fWindMinScale + n * (m_fWindMaxScale - m_fWindMinScale);
    m_ScaledWaveDistortX = m_WaveDistortX * scale;
    m_ScaledWaveDistortY = m_WaveDistortY * scale;
    m_ScaledWaveDistortZ = m_WaveDistortZ * scale;
}

void Leaves::UpdateSortKey()
{
    if (!m_pScene || !m_pObject || !m_pScene->GetActiveCamera())
        return;
    const D3DXVECTOR3 d = *m_pScene->GetActiveCamera()->GetWorldPosition() - *m_pObject->GetWorldPosition();
    // Negated distance, so the ascending sort in RenderAll puts far leaves first: distances 10 and
    // 30 give keys -10 and -30, and the one at 30 is drawn first, as back-to-front alpha blending
    // needs.
    m_fSortKey = -D3DXVec3Length(&d);
}

void Leaves::Render()
{
    if (!m_pObject || !m_pDevice)
        return;
    // The world transform is set before the visibility test, so it is in place even when nothing
    // is drawn.
    m_pWrapper->SetTransform(D3DTS_WORLD, &m_pObject->GetWorldMatrix());
    bool visible = false;
    for (unsigned i = 0; i < m_pObject->GetNumMeshes(); ++i)
        visible = m_pObject->GetMesh(i)->IsVisible(true) || visible;
    if (!visible)
        return;
    if (!m_bInitialised)
        return;
    // A pending change makes the leaves ready again once they are visible and initialised.
    if (m_bChanged)
    {
        m_bReady = true;
        m_bChanged = false;
    }
    if (!m_bReady)
        return;
    UpdateWind();
    // Effects take precedence over projected shadows, which take precedence over the plain shader
    // path.
    if (m_bUseEffects)
        SetEffectVariables();
    else if (m_bUseProjShadows)
        SetProjShadowsShaderConstants();
    else
        SetShaderConstants();
    for (unsigned i = 0; i < m_pObject->GetNumMeshes(); ++i)
    {
        Mesh* mesh = m_pObject->GetMesh(i);
        // Fixed-function setup applies when effects drive the mesh or no vertex shader exists; it
        // is reset to true after the draw so other renderers of the mesh see the default.
        mesh->m_bFixedFunctionSetup = m_bUseEffects || !m_pVertexShader;
        m_pObject->RenderMesh(m_pDevice, i);
        mesh->m_bFixedFunctionSetup = true;
    }
}

// Fills the vertex shader registers shared by both shader paths; registers 18, 19 and 26 onward
// are left to the caller. It dereferences the object and wrapper, so it is only reached from
// Render after their checks.
void Leaves::SetCommonConstants()
{
    const D3DXMATRIX& world = m_pObject->GetWorldMatrix();
    const D3DXMATRIX view(m_pWrapper->GetTransformSlot(D3DTS_VIEW));
    const D3DXMATRIX projection(m_pWrapper->GetTransformSlot(D3DTS_PROJECTION));
    const D3DXMATRIX worldView = world * view;
    // Fog values come from the controller, so a SetFog call reaches every Leaves on its next
    // render.
    const LeavesFog fog = m_pController ? m_pController->GetFog() : LeavesFog();

    SetConstant(m_pWrapper, 0, 0.0f, 0.5f, 1.0f, 2.0f);
    SetConstant(m_pWrapper, 1, static_cast<float>(m_Timer.GetTime()), 0.0f, 0.0f, 0.0f);
    // The world-view-projection matrix is transposed into registers 4 to 7.
    SetTransposed(m_pWrapper, 4, worldView * projection);
    SetConstant(m_pWrapper, 8, -0.161616161f, 0.00833330024f, -0.000198409994f, 0.00000275573097f);
    SetConstant(m_pWrapper, 10, 1.07f, 0.0f, 0.0f, 0.0f);
    SetConstant(m_pWrapper, 11, m_ScaledWaveDistortX);
    SetConstant(m_pWrapper, 12, m_ScaledWaveDistortY);
    SetConstant(m_pWrapper, 13, m_ScaledWaveDistortZ);
    SetConstant(m_pWrapper, 14, m_WaveDirX);
    SetConstant(m_pWrapper, 15, m_WaveDirY);
    SetConstant(m_pWrapper, 16, m_WaveSpeed);
    // The shader receives 4 together with a quarter, a half and a whole turn in radians.
    SetConstant(m_pWrapper, 17, 4.0f, D3DX_PI / 2.0f, D3DX_PI, 2.0f * D3DX_PI);
    // The third component lets the shader scale by multiplication: start 10 and end 50 give 1 / 40
    // = 0.025.
    SetConstant(m_pWrapper, 20, fog.m_fLinearStart, fog.m_fLinearEnd, 1.0f / (fog.m_fLinearEnd - fog.m_fLinearStart),
                fog.m_fDensity);
    // The world-view matrix alone fills registers 21 to 24, apart from the projection.
    SetTransposed(m_pWrapper, 21, worldView);
    SetConstant(m_pWrapper, 25, m_fWaveFrequency, 0.01f, 0.001f, 0.0001f);
}

// Without a vertex shader no constants are uploaded, but the texture stages and alpha blending
// below are still set.
void Leaves::SetShaderConstants()
{
    if (m_pVertexShader)
    {
        SetCommonConstants();
        // The lighting registers are uploaded only when lighting is on; otherwise they keep
        // whatever was last written.
        if (m_bLighting)
        {
            SetConstant(m_pWrapper, 18, m_LightingWaveScale);
            SetConstant(m_pWrapper, 19, m_LightingScaleBias);
        }
        SetConstant(m_pWrapper, 26, m_AmbientColor);
        m_pWrapper->SetVertexDeclaration(m_pVertexDeclaration);
        m_pWrapper->SetVertexShader(m_pVertexShader);
        m_pWrapper->SetPixelShader(nullptr);
    }
    // Stage n reads texture coordinate set n for all eight stages.
    for (DWORD stage = 0; stage < 8; ++stage)
        m_pWrapper->SetTextureStageState(stage, D3DTSS_TEXCOORDINDEX, stage);
    // Standard alpha blending plus alpha testing, so translucent leaf edges blend over what was
    // drawn behind them.
    m_pWrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    m_pWrapper->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    m_pWrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    m_pWrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
}

// Returns before touching any state when the projected-shadow shader is missing, so in that case
// nothing is set up for the draw.
void Leaves::SetProjShadowsShaderConstants()
{
    if (!m_pProjShadowsVertexShader)
        return;
    SetCommonConstants();
    // Unlike the plain path, the lighting registers are always uploaded here.
    SetConstant(m_pWrapper, 18, m_LightingWaveScale);
    SetConstant(m_pWrapper, 19, m_LightingScaleBias);
    // Register 26, the ambient colour in the plain path, here starts the four registers of the
    // shadow projection matrix.
    SetTransposed(m_pWrapper, 26, m_ProjShadowsMatrix);
    m_pWrapper->SetVertexDeclaration(m_pProjShadowsVertexDeclaration);
    m_pWrapper->SetVertexShader(m_pProjShadowsVertexShader);
    m_pWrapper->SetPixelShader(nullptr);
}

// Effects get the wave directions already multiplied by the wave frequency, which the shader paths
// pass separately in register 25.
void Leaves::SetEffectVariables()
{
    struct
    {
        const char* m_Name;
        D3DXVECTOR4 m_Value;
    } const values[] = {{"waveDistortx", m_ScaledWaveDistortX},
                        {"waveDistorty", m_ScaledWaveDistortY},
                        {"waveDistortz", m_ScaledWaveDistortZ},
                        {"waveDirx", m_WaveDirX * m_fWaveFrequency},
                        {"waveDiry", m_WaveDirY * m_fWaveFrequency},
                        {"waveSpeed", m_WaveSpeed}};
    for (unsigned i = 0; i < m_pObject->GetNumMeshes(); ++i)
    {
        Material* material = m_pObject->GetMesh(i)->GetMaterial();
        if (!material)
            continue;
        // A dirty material is prepared first so its technique and variable table are current.
        if (material->IsDirty())
            material->Prepare();
        Technique* technique = material->GetTechnique();
        // Techniques that do not use the first wave variable are skipped entirely, with no error
        // logged.
        if (!technique || !technique->IsVariableUsed("waveDistortx"))
            continue;
        const VariableTable& variables = technique->GetVariables();
        for (const auto& value : values)
        {
            auto found = variables.find(value.m_Name);
            if (found == variables.end() || !found->second.m_pVariable)
            {
                // Reported once per effect and variable, not every frame.
                const std::string key = technique->GetEffectName() + "/" + value.m_Name;
                if (m_ReportedVariables.insert(key).second)
                    PrintToLog(&g_Log, "Error: Can't find variable \"%s\" in effect \"%s\"\n", value.m_Name,
                               technique->GetEffectName().c_str());
                continue;
            }
            found->second.m_pVariable->SetVector(value.m_Value);
        }
    }
}

// ---------------------------------------------------------------------------
// LeavesController

LeavesController::LeavesController(Scene* scene)
    : m_pScene(scene), m_Fog(), m_Slots(), m_bLighting(true), m_bUseEffects(false)
{
}

// Each Leaves owns the object it took from the scene, so the object is detached from its parent
// and deleted here, then the shared shader slots are released.
LeavesController::~LeavesController()
{
    for (Leaves* leaves : m_Leaves)
    {
        // The object left the scene's map when the leaves took it over; it goes with them.
        GeomObject* object = leaves->GetObject();
        if (object)
        {
            if (object->GetParent())
                object->GetParent()->RemoveChild(object);
            delete object;
        }
        delete leaves;
    }
    for (Slot& slot : m_Slots)
    {
        Release(slot.m_pShader);
        Release(slot.m_pDeclaration);
    }
}

// Returns null, logging why, when the scene or the named object is missing or Init rejects the
// object; the object then stays in the scene.
Leaves* LeavesController::AddLeaves(const std::string& objectName)
{
    GeomObject* object = m_pScene ? m_pScene->GetGeomObject(objectName) : nullptr;
    if (!object)
    {
        PrintToLog(&g_Log, "Error while adding leaves. No object with name \"%s\"\n", objectName.c_str());
        return nullptr;
    }
    Leaves* leaves = new Leaves(this);
    // New leaves start on the linear-fog slots, which stay null until a SetFog call loads them.
    if (!leaves->Init(m_pScene, object, m_Slots[SlotLinear].m_pShader, m_Slots[SlotLinear].m_pDeclaration))
    {
        PrintToLog(&g_Log, "Error while adding leaves. Failed to init leaves based on object \"%s\"\n",
                   objectName.c_str());
        delete leaves;
        return nullptr;
    }
    // Only after a successful Init does the object leave the scene, so the scene stops drawing it
    // and the controller owns it from here.
    m_pScene->RemoveObject(object);
    m_Leaves.push_back(leaves);
    leaves->SetProjShadowsVertexDeclaration(m_Slots[SlotProjShadowsLinear].m_pDeclaration);
    leaves->SetProjShadowsVertexShader(m_Slots[SlotProjShadowsLinear].m_pShader);
    // Lighting and effect use are copied from the controller's stored settings so late additions
    // match earlier ones.
    leaves->SetLighting(m_bLighting);
    leaves->SetUseEffects(m_bUseEffects);
    return leaves;
}

// Linear search returning the first match on the name copied from the object at Init, or null.
Leaves* LeavesController::FindLeaves(const std::string& name) const
{
    for (Leaves* leaves : m_Leaves)
        if (leaves->GetName() == name)
            return leaves;
    return nullptr;
}

// The frequency is not stored on the controller, so leaves added afterwards keep their own value.
void LeavesController::SetWaveFrequency(float frequency)
{
    for (Leaves* leaves : m_Leaves)
        leaves->SetWaveFrequency(frequency);
}

void LeavesController::SetLighting(bool lighting)
{
    m_bLighting = lighting;
    for (Leaves* leaves : m_Leaves)
        leaves->SetLighting(lighting);
}

void LeavesController::SetUseEffects(bool useEffects)
{
    m_bUseEffects = useEffects;
    for (Leaves* leaves : m_Leaves)
        leaves->SetUseEffects(useEffects);
}

// Effect-driven leaves get the fog on their object; a mode of 0 turns it off. The others get
// shaders matched to the fog mode: 1 picks exponential, 2 squared exponential, any other value
// linear.
void LeavesController::SetFog(LeavesFog fog)
{
    // Stored before the loop so SetCommonConstants reads the new values on the next render.
    m_Fog = fog;
    for (Leaves* leaves : m_Leaves)
    {
        if (leaves->IsUsingEffects())
        {
            GeomObject* object = leaves->GetObject();
            object->SetFogEnable(fog.m_nMode != 0);
            object->SetFogDensity(fog.m_fDensity);
            object->SetFogColor(fog.m_Color);
            continue;
        }
        // File names join base and suffix, for example "Leaves" and "FogExp.vsh" give
        // "LeavesFogExp.vsh".
        const std::string base = leaves->IsLighting() ? "Leaves" : "LeavesNoLighting";
        int plain = SlotLinear;
        const char* suffix = "FogLinear.vsh";
        if (fog.m_nMode == 1)
        {
            plain = SlotExp;
            suffix = "FogExp.vsh";
        }
        else if (fog.m_nMode == 2)
        {
            plain = SlotExp2;
            suffix = "FogExp2.vsh";
        }
        // The shadow slot sits at the same offset from SlotProjShadowsLinear as the plain slot
        // from SlotLinear: mode 2 picks SlotExp2 + SlotProjShadowsLinear.
        const int shadows = plain + SlotProjShadowsLinear;
        Slot& plainSlot = m_Slots[plain];
        Slot& shadowSlot = m_Slots[shadows];
        // Each slot is loaded once on first need; a failed load leaves it null and it is tried
        // again on the next SetFog.
        if (!plainSlot.m_pShader)
            LoadLeavesShader(&plainSlot.m_pShader, &plainSlot.m_pDeclaration, base + suffix);
        if (!shadowSlot.m_pShader)
            LoadLeavesProjShadowsShader(&shadowSlot.m_pShader, &shadowSlot.m_pDeclaration,
                                        std::string("LeavesProjShadows") + suffix);
        leaves->SetVertexShader(plainSlot.m_pShader);
        // The declaration is handed over only with a shader, so a Leaves never gets a declaration
        // without its shader.
        leaves->SetVertexDeclaration(plainSlot.m_pShader ? plainSlot.m_pDeclaration : nullptr);
        leaves->SetProjShadowsVertexShader(shadowSlot.m_pShader);
        leaves->SetProjShadowsVertexDeclaration(shadowSlot.m_pShader ? shadowSlot.m_pDeclaration : nullptr);
    }
}

void LeavesController::RenderAll()
{
    for (Leaves* leaves : m_Leaves)
        leaves->UpdateSortKey();
    // std::sort is not stable, so leaves at equal distance may swap drawing order between frames.
    std::sort(m_Leaves.begin(), m_Leaves.end(),
              [](const Leaves* a, const Leaves* b) { return a->GetSortKey() < b->GetSortKey(); });
    for (Leaves* leaves : m_Leaves)
        leaves->Render();
}

bool LeavesController::LoadLeavesShader(IDirect3DVertexShader9** shader, IDirect3DVertexDeclaration9** declaration,
                                        const std::string& fileName)
{
    return LoadShader(shader, declaration, fileName, "Error while initializing leafs. No file with shader.\n",
                      "Error while initializing leafs. Failed to create vertex shader.\n");
}

bool LeavesController::LoadLeavesProjShadowsShader(IDirect3DVertexShader9** shader,
                                                   IDirect3DVertexDeclaration9** declaration,
                                                   const std::string& fileName)
{
    return LoadShader(shader, declaration, fileName,
                      "Error while initializing leafs. No file with shader LeavesProjShadows.vsh.\n",
                      "Error while initializing leafs. Failed to create vertex shader with projection shadows.\n");
}

// Needs a device with vertex shader 1.1 support and a readable storage file. The output pointers
// are written only on success, so on any failure they keep their previous values.
bool LeavesController::LoadShader(IDirect3DVertexShader9** shader, IDirect3DVertexDeclaration9** declaration,
                                  const std::string& fileName, const char* noFileMessage, const char* createMessage)
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    IDirect3DDevice9* device = wrapper ? wrapper->GetDevice() : nullptr;
    if (!device)
        return false;
    D3DCAPS9 caps = {};
    // Without the capability query succeeding, or below version 1.1, it returns false without
    // logging.
    if (FAILED(device->GetDeviceCaps(&caps)) || caps.VertexShaderVersion < D3DVS_VERSION(1, 1))
        return false;
    std::vector<uint8_t> text;
    if (!ReadMainStorageFile(fileName.c_str(), text))
    {
        PrintToLog(&g_Log, "%s", noFileMessage);
        return false;
    }

    ID3DXBuffer* code = nullptr;
    ID3DXBuffer* errors = nullptr;
    if (FAILED(D3DXAssembleShader(reinterpret_cast<const char*>(text.data()), UINT(text.size()), nullptr, nullptr, 0,
                                  &code, &errors)) ||
        !code)
    {
        // The assembler's error buffer is used as the message when present, otherwise a fixed
        // text.
        const char* message = errors && errors->GetBufferPointer()
                                  ? static_cast<const char*>(errors->GetBufferPointer())
                                  : "no error text";
        PrintToLog(&g_Log, "Error while initializing leafs. Failed to assemble shader from file '%s': %s.\n",
                   fileName.c_str(), message);
        Release(errors);
        Release(code);
        return false;
    }
    Release(errors);

    IDirect3DVertexDeclaration9* newDeclaration = nullptr;
    device->CreateVertexDeclaration(s_VertexElements, &newDeclaration);
    IDirect3DVertexShader9* newShader = nullptr;
    const HRESULT created = device->CreateVertexShader(static_cast<const DWORD*>(code->GetBufferPointer()), &newShader);
    // The bytecode is needed only to create the shader, so it is released right after creation.
    Release(code);
    if (FAILED(created) || !newShader)
    {
        PrintToLog(&g_Log, "%s", createMessage);
        Release(newShader);
        Release(newDeclaration);
        return false;
    }
    *shader = newShader;
    *declaration = newDeclaration;
    return true;
}

// ---------------------------------------------------------------------------
// The scene's set-up

void BindLeavesTuning(Leaves* leaves, TuningControl* tuning, const std::string& group)
{
    // Keys take the form "Leaves.Fir.WaveDistortX.X", one set per group name.
    const std::string prefix = "Leaves." + group;
    typedef void (Leaves::*VectorSetter)(const D3DXVECTOR4&);
    struct
    {
        const char* m_Suffix;
        VectorSetter m_Setter;
    } const vectors[] = {{".WaveDistortX", &Leaves::SetWaveDistortX},
                         {".WaveDistortY", &Leaves::SetWaveDistortY},
                         {".WaveDistortZ", &Leaves::SetWaveDistortZ},
                         {".WaveDirX", &Leaves::SetWaveDirX},
                         {".WaveDirY", &Leaves::SetWaveDirY},
                         {".WaveSpeed", &Leaves::SetWaveSpeed},
                         {".LightingWaveScale", &Leaves::SetLightingWaveScale},
                         {".LightingScaleBias", &Leaves::SetLightingScaleBias}};
    for (const auto& vector : vectors)
    {
        const std::string key = prefix + vector.m_Suffix;
        const VectorSetter setter = vector.m_Setter;
        // Each link holds the raw Leaves pointer and a member-function pointer, so it is only
        // usable while those leaves exist; the four values arrive together as one vector.
        tuning->AddParameterLink4(key + ".X", key + ".Y", key + ".Z", key + ".W",
                                  [leaves, setter](float x, float y, float z, float w) {
                                      (leaves->*setter)(D3DXVECTOR4(x, y, z, w));
                                  });
    }
    tuning->AddParameterLink(prefix + ".WaveFrequency", [leaves](float value) { leaves->SetWaveFrequency(value); });
    // The three wind values are linked together and always set as a set.
    tuning->AddParameterLink3(prefix + ".Wind.ChangeFrequency", prefix + ".Wind.MaxScale", prefix + ".Wind.MinScale",
                              [leaves](float frequency, float maximum, float minimum) {
                                  leaves->SetWindChangeFrequency(frequency);
                                  leaves->SetWindMaxScale(maximum);
                                  leaves->SetWindMinScale(minimum);
                              });
}

namespace
{
// A colour channel of the fog link: clamped to 0..1, then the product with 255 truncated. Clamped
// rather than keeping the low byte of the product, which wraps a value above 1 round to a dark
// channel (1.5 gives 126).
DWORD FogChannel(float value)
{
    // Any value that fails the comparison, NaN among them, ends up as 0.
    const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    // 1.0 gives 255 and 0.5 gives 127, since 127.5 is truncated.
    return static_cast<DWORD>(static_cast<int>(clamped * 255.0f)) & 0xFF;
}
} // namespace

// Wraps every scene object matching each group's pattern in leaves and binds its tuning under the
// group's name, then adds the two fog links when a tuning control exists.
void AddSceneLeaves(LeavesController* controller, Scene* scene, TuningControl* tuning)
{
    const struct
    {
        const char* m_Pattern;
        const char* m_Group;
    } groups[] = {{"Snow_fir_branch\\d+", "Fir"}, {"Tree_branch\\d+", "Tree"}};
    for (const auto& group : groups)
    {
        // Names are copied out first, so the scene is changed by AddLeaves only after the lookup
        // is finished.
        std::vector<std::string> names;
        for (GeomObject* object : scene->GetGeomObjects(group.m_Pattern))
            names.push_back(object->GetName());
        for (const std::string& name : names)
        {
            Leaves* leaves = controller->AddLeaves(name);
            if (leaves && tuning)
                BindLeavesTuning(leaves, tuning, group.m_Group);
        }
    }
    if (!tuning)
        return;
    tuning->AddParameterLink4("Fog.ColorR", "Fog.ColorG", "Fog.ColorB", "Fog.Mode",
                              [controller](float r, float g, float b, float mode) {
                                  // Both fog links start from the controller's current fog, so
                                  // each changes only its own fields.
                                  LeavesFog fog = controller->GetFog();
                                  fog.m_Color = D3DCOLOR_ARGB(255, FogChannel(r), FogChannel(g), FogChannel(b));
                                  // The mode is truncated toward zero: 1.9 becomes mode 1.
                                  fog.m_nMode = static_cast<int32_t>(mode);
                                  controller->SetFog(fog);
                              });
    tuning->AddParameterLink3("Fog.Density", "Fog.LinearStart", "Fog.LinearEnd",
                              [controller](float density, float start, float end) {
                                  LeavesFog fog = controller->GetFog();
                                  fog.m_fDensity = density;
                                  fog.m_fLinearStart = start;
                                  fog.m_fLinearEnd = end;
                                  controller->SetFog(fog);
                              });
}
