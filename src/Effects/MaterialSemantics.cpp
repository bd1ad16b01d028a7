// Engine values sent to effect variables by name: the binding of a technique's
// variables, the computation of every value before a pass, and the cube of
// normalised directions.
#include <Engine/Camera.h>
#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/Light.h>
#include <Engine/Log.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "SemanticMatrices.h"

// Set by Camera::Apply; defined here so that the materials, below the scene, can read it.
Camera* g_pLastAppliedCamera = nullptr;

using SemanticMatrices::Inverse;
using SemanticMatrices::Transposed;

namespace
{
// The last, "TextureFactorAlpha", comes after the others: "TextureFactor" is a packed colour
// for the fixed-function stages, which no pixel shader can read, so the diffuse-with-alpha
// effect's shader gets the same alpha as a float vector, for faders and smoke to fade.
const char* const s_SemanticNames[SemanticCount] = {
    "WorldViewProjectionMatrix",
    "ViewProjectionMatrix",
    "WorldViewMatrix",
    "WorldMatrix",
    "InverseWorldMatrix",
    "EyePosition",
    "TextureFactor",
    "InverseTransposeWorldMatrix",
    "NormalizationCubeMap",
    "LightPosition",
    "LightRangeValues",
    "LightMaterialAmbient",
    "LightMaterialDiffuse",
    "LightMaterialSpecular",
    "MaterialDiffuse",
    "EnvironmentType",
    "InverseTransposeWorldViewMatrix",
    "SpecularType",
    "InverseTransposeViewMatrix",
    "FogColor",
    "FogDensity",
    "FogLinearParameters",
    "Ambient",
    "AmbientColor",
    "LightRange",
    "LightDirection",
    "ShaderLightParameters",
    "Time",
    "ProjectionMatrix",
    "ViewMatrix",
    "DepthBias",
    "ClipPlane",
    "TextureFactorAlpha",
};

// The cube of normalised directions belongs to the device it was made on; a
// reference on that device keeps its address from being reused by another.
IDirect3DDevice9* s_pCubeMapDevice = nullptr;
// Set when creating or filling the cube fails on the device in s_pCubeMapDevice, so later calls on
// that device do not retry; FollowDevice clears it when the device changes.
bool s_bCubeMapFailed = false;

// Edge length in texels that FillNormalizationCubeMap writes on level 0 of each face; its loops
// write this many rows and columns into every face.
const UINT CubeMapEdge = 256;

// Render states such as fog density, fog start and depth bias hold a float's bits in a DWORD;
// memcpy reinterprets them without breaking aliasing rules, so 0x3F800000 gives 1.0f.
float FloatFromBits(DWORD bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Unpacks an ARGB D3DCOLOR into (r, g, b, a) floats in [0, 1]; for example, 0xFF804000 gives
// (0.502, 0.251, 0, 1).
D3DXVECTOR4 ColourVector(D3DCOLOR colour)
{
    return D3DXVECTOR4(((colour >> 16) & 0xFF) / 255.0f, ((colour >> 8) & 0xFF) / 255.0f, (colour & 0xFF) / 255.0f,
                       ((colour >> 24) & 0xFF) / 255.0f);
}

// Packs the light's three attenuation factors, with 0.04 divided by the linear factor in w; an
// Attenuation1 of 0.02 gives w = 2.
D3DXVECTOR4 RangeValues(const D3DLIGHT9& light)
{
    return D3DXVECTOR4(light.Attenuation0, light.Attenuation1, light.Attenuation2,
                       float(0.04 / double(light.Attenuation1)));
}

// Derives four shader values from the shader range r and the smoothing s; r = 10 and s = 5 give
// (-0.1, -0.2, 3, 0.333), the last being the reciprocal of the third.
D3DXVECTOR4 ShaderLightParameters(const Light& light)
{
    const float r = light.m_fShaderRange;
    const float s = light.m_fAttenuationSmooth;
    return D3DXVECTOR4(-1.0f / r, -1.0f / s, r / s + 1.0f, 1.0f / (r / s + 1.0f));
}

// The index of the work array of an array-valued light semantic, or -1.
int WorkArrayIndex(int semantic)
{
    // The eight cases are exactly the semantics that SetSemanticValues passes on to
    // SetLightSemantic, so on that path the index is always 0 to 7; -1 tells BindSemantics to
    // reserve nothing.
    switch (semantic)
    {
    case Semantic_LightPosition:
        return 0;
    case Semantic_LightRangeValues:
        return 1;
    case Semantic_LightMaterialAmbient:
        return 2;
    case Semantic_LightMaterialDiffuse:
        return 3;
    case Semantic_LightMaterialSpecular:
        return 4;
    case Semantic_LightRange:
        return 5;
    case Semantic_LightDirection:
        return 6;
    case Semantic_ShaderLightParameters:
        return 7;
    }
    return -1;
}

// Byte of a direction component mapped from [-1, 1] to [0, 255].
BYTE DirectionByte(float component)
{
    // Clamps after mapping, so out-of-range input saturates; 0 maps to 0.5 and rounds to 128, -1
    // gives 0 and 1 gives 255.
    const float mapped = component * 0.5f + 0.5f;
    if (mapped >= 1.0f)
        return 255;
    if (mapped <= 0.0f)
        return 0;
    return BYTE(mapped * 255.0f + 0.5f);
}

// Writes a unit direction into every texel of level 0 on all six faces, as bytes red = x, green =
// y and blue = z in a 32-bit texel whose top byte is left 0. It stops at the first face that
// cannot be fetched or locked and returns false; faces already written stay written.
bool FillNormalizationCubeMap(IDirect3DCubeTexture9* cube)
{
    for (int face = 0; face < 6; ++face)
    {
        IDirect3DSurface9* surface = nullptr;
        HRESULT hr = cube->GetCubeMapSurface(D3DCUBEMAP_FACES(face), 0, &surface);
        if (FAILED(hr))
        {
            PrintToLog(&g_Log, "FAILED to get normalization cube map face %d: %s\n", face, DXGetErrorString(hr));
            return false;
        }
        D3DLOCKED_RECT locked;
        hr = surface->LockRect(&locked, nullptr, 0);
        if (FAILED(hr))
        {
            PrintToLog(&g_Log, "FAILED to lock normalization cube map face %d: %s\n", face, DXGetErrorString(hr));
            surface->Release();
            return false;
        }
        for (UINT y = 0; y < CubeMapEdge; ++y)
        {
            // Rows are stepped by the lock's Pitch rather than by CubeMapEdge * 4, because a
            // locked row may be padded.
            DWORD* row = reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch);
            for (UINT x = 0; x < CubeMapEdge; ++x)
            {
                // With CubeMapEdge 256, u and v run from -1 at texel 0 to 0.992 at texel 255, and
                // texel 128 gives 0, so samples sit on texel corners, not centres.
                const float u = float(x) / float(CubeMapEdge) * 2.0f - 1.0f;
                const float v = float(y) / float(CubeMapEdge) * 2.0f - 1.0f;
                D3DXVECTOR3 direction;
                // Face order follows D3DCUBEMAP_FACES (+X, -X, +Y, -Y, +Z, -Z); each case sets the
                // major axis to plus or minus 1 and places u and v on the other two axes with that
                // face's signs.
                switch (face)
                {
                case 0:
                    direction = D3DXVECTOR3(1.0f, -v, -u);
                    break;
                case 1:
                    direction = D3DXVECTOR3(-1.0f, -v, u);
                    break;
                case 2:
                    direction = D3DXVECTOR3(u, 1.0f, v);
                    break;
                case 3:
                    direction = D3DXVECTOR3(u, -1.0f, -v);
                    break;
                case 4:
                    direction = D3DXVECTOR3(u, -v, 1.0f);
                    break;
                default:
                    direction = D3DXVECTOR3(-u, -v, -1.0f);
                    break;
                }
                // Normalising before packing makes every stored vector unit length; the corner (1,
                // 1, 1) becomes about (0.577, 0.577, 0.577), stored as bytes of 201.
                D3DXVec3Normalize(&direction, &direction);
                row[x] = (DWORD(DirectionByte(direction.x)) << 16) | (DWORD(DirectionByte(direction.y)) << 8) |
                         DWORD(DirectionByte(direction.z));
            }
        }
        surface->UnlockRect();
        surface->Release();
    }
    return true;
}

// Forgets the cube of another device and takes a reference on the current one.
void FollowDevice(IDirect3DDevice9* device)
{
    // The same device, including null for both, keeps the texture and the failure flag as they
    // are.
    if (device == s_pCubeMapDevice)
        return;
    // The texture is released first, while the old device is still referenced.
    if (g_pNormalizationCubeTexture)
    {
        g_pNormalizationCubeTexture->Release();
        g_pNormalizationCubeTexture = nullptr;
    }
    if (s_pCubeMapDevice)
        s_pCubeMapDevice->Release();
    s_pCubeMapDevice = device;
    if (s_pCubeMapDevice)
        s_pCubeMapDevice->AddRef();
    // A new device, or none, gets a fresh attempt at creating the cube.
    s_bCubeMapFailed = false;
}
} // namespace

// Returns the cube as it stands, which may be null; it never creates one.
IDirect3DCubeTexture9* GetNormalizationCubeMap()
{
    return g_pNormalizationCubeTexture;
}

// Passing null releases the texture and the device reference and clears the failure flag, so the
// next CreateNormalizationCubeMap starts over.
void ReleaseNormalizationCubeMap()
{
    FollowDevice(nullptr);
}

// Returns true if a cube for the current device already exists or is made and filled now. Returns
// false when there is no device or when a failure is already recorded for this device, which it
// does not retry.
bool CreateNormalizationCubeMap()
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    IDirect3DDevice9* device = wrapper ? wrapper->GetDevice() : nullptr;
    if (!device)
        return false;
    FollowDevice(device);
    if (s_bCubeMapFailed)
        return false;
    if (g_pNormalizationCubeTexture)
        return true;

    // The fill below reads g_pNormalizationCubeTexture, so a successful manager call is what puts
    // the new cube there.
    const HRESULT hr = wrapper->CreateNormalizationCubeTexture();
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "Failed to create normalization cube map: %s\n", DXGetErrorString(hr));
        g_pNormalizationCubeTexture = nullptr;
        s_bCubeMapFailed = true;
        return false;
    }
    // A fill failure is recorded like a creation failure, so SetSemanticValues stops asking for
    // this cube until the device changes.
    if (!FillNormalizationCubeMap(g_pNormalizationCubeTexture))
    {
        s_bCubeMapFailed = true;
        return false;
    }
    return true;
}

// Builds the name-to-semantic map once, then appends a binding for each semantic whose name the
// technique has a non-null variable for; bindings is appended to, never cleared here.
void MaterialEffect::BindSemantics(Technique* technique, std::vector<SemanticBinding>& bindings)
{
    // The map is filled whenever its size is not SemanticCount; the names in s_SemanticNames are
    // distinct, so one fill reaches that size and later calls skip this step.
    if (m_SemanticNames.size() != size_t(SemanticCount))
    {
        for (int semantic = 0; semantic < SemanticCount; ++semantic)
            m_SemanticNames[s_SemanticNames[semantic]] = semantic;
    }
    if (!technique)
        return;
    const VariableTable& variables = technique->GetVariables();
    // Bindings are added in the map's iteration order, not in the order of the semantic enum.
    for (const auto& semantic : m_SemanticNames)
    {
        auto it = variables.find(semantic.first);
        if (it == variables.end() || !it->second.m_pVariable)
            continue;
        bindings.push_back(SemanticBinding{it->second.m_pVariable, semantic.second});

        // Room for the longest array ever handed to the variable (at most eight
        // lights), so that refilling a work array never moves it under a variable.
        const int work = WorkArrayIndex(semantic.second);
        if (work >= 0)
        {
            // A 4-element array variable reserves max(4, LightCount) entries.
            const size_t needed = std::max<size_t>(it->second.m_pVariable->GetArraySize(), CDeviceManager::LightCount);
            if (m_WorkArrays[work].capacity() < needed)
                m_WorkArrays[work].reserve(needed);
        }
    }
}

// Reads the device's material at most once per SetSemanticValues call, which clears the flag; with
// no device the material stays all zero, so every product with it comes out black.
const D3DMATERIAL9& MaterialEffect::DeviceMaterial()
{
    if (!m_bDeviceMaterialRead)
    {
        std::memset(&m_DeviceMaterial, 0, sizeof(m_DeviceMaterial));
        if (m_pDeviceManager->GetDevice())
            m_pDeviceManager->GetMaterial(&m_DeviceMaterial);
        m_bDeviceMaterialRead = true;
    }
    return m_DeviceMaterial;
}

void MaterialEffect::SetSemanticValues(int lightIndex)
{
    // The manager is looked up on first use and kept.
    if (!m_pDeviceManager)
        m_pDeviceManager = CDeviceManager::GetInstance();
    CDeviceManager* wrapper = m_pDeviceManager;
    // Clearing the flag makes the first DeviceMaterial call in this pass reread the device's
    // material rather than reuse one read for an earlier pass.
    m_bDeviceMaterialRead = false;

    // The three transforms are read once and shared by every binding; product is scratch space
    // that each case needing it overwrites.
    const D3DXMATRIX world(wrapper->GetTransformSlot(D3DTS_WORLD));
    const D3DXMATRIX view(wrapper->GetTransformSlot(D3DTS_VIEW));
    const D3DXMATRIX projection(wrapper->GetTransformSlot(D3DTS_PROJECTION));
    D3DXMATRIX product;

    for (const SemanticBinding& binding : m_SemanticBindings)
    {
        EffectVariable* variable = binding.m_pVariable.get();
        switch (binding.m_nSemantic)
        {
        // Row-vector order: world, then view, then projection. Every matrix is sent transposed;
        // the inverse-transpose semantics below send the plain inverse, which is the transpose of
        // the inverse-transpose, so they arrive in the same layout.
        case Semantic_WorldViewProjectionMatrix:
            D3DXMatrixMultiply(&product, &world, &view);
            D3DXMatrixMultiply(&product, &product, &projection);
            variable->SetMatrix(Transposed(product));
            break;
        case Semantic_ViewProjectionMatrix:
            D3DXMatrixMultiply(&product, &view, &projection);
            variable->SetMatrix(Transposed(product));
            break;
        case Semantic_WorldViewMatrix:
            D3DXMatrixMultiply(&product, &world, &view);
            variable->SetMatrix(Transposed(product));
            break;
        case Semantic_WorldMatrix:
            variable->SetMatrix(Transposed(world));
            break;
        case Semantic_InverseWorldMatrix:
            variable->SetMatrix(Transposed(Inverse(world)));
            break;
        case Semantic_EyePosition:
            // Without an applied camera the eye sits at the origin; w is 0 either way.
            if (Camera* camera = g_pLastAppliedCamera)
            {
                const D3DXVECTOR3* eye = camera->GetWorldPosition();
                variable->SetVector(D3DXVECTOR4(eye->x, eye->y, eye->z, 0.0f));
            }
            else
            {
                variable->SetVector(D3DXVECTOR4(0.0f, 0.0f, 0.0f, 0.0f));
            }
            break;
        case Semantic_TextureFactor:
        {
            // The alpha comes from the diffuse map, else from the projection map, else from the
            // diffuse-alpha map; an alpha of 128 is sent as 0x80000000, with the colour bytes 0.
            const DiffuseMap& map = IsMapUsed(MapKind_Diffuse)      ? m_DiffuseMap
                                    : IsMapUsed(MapKind_Projection) ? static_cast<const DiffuseMap&>(m_ProjectionMap)
                                                                    : m_DiffuseAlphaMap;
            variable->SetDWORD(DWORD(map.GetAlpha()) << 24);
            break;
        }
        // The texture factor's alpha for pixel shaders, in every component.
        case Semantic_TextureFactorAlpha:
        {
            const DiffuseMap& map = IsMapUsed(MapKind_Diffuse)      ? m_DiffuseMap
                                    : IsMapUsed(MapKind_Projection) ? static_cast<const DiffuseMap&>(m_ProjectionMap)
                                                                    : m_DiffuseAlphaMap;
            // An alpha of 128 becomes 0.502 in all four components.
            const float alpha = map.GetAlpha() / 255.0f;
            variable->SetVector(D3DXVECTOR4(alpha, alpha, alpha, alpha));
            break;
        }
        case Semantic_InverseTransposeWorldMatrix:
            variable->SetMatrix(Inverse(world));
            break;
        case Semantic_NormalizationCubeMap:
        {
            IDirect3DDevice9* device = wrapper->GetDevice();
            // After a recorded failure on this device, the variable is not set in this call.
            if (device == s_pCubeMapDevice && s_bCubeMapFailed)
                break;
            // A device change, or no cube yet, triggers creation; the texture is then set even
            // when creation failed and it is null.
            if (device != s_pCubeMapDevice || !g_pNormalizationCubeTexture)
                CreateNormalizationCubeMap();
            variable->SetTexture(g_pNormalizationCubeTexture);
            break;
        }
        case Semantic_MaterialDiffuse:
        {
            const D3DCOLORVALUE& diffuse = DeviceMaterial().Diffuse;
            variable->SetVector(D3DXVECTOR4(diffuse.r, diffuse.g, diffuse.b, diffuse.a));
            break;
        }
        case Semantic_EnvironmentType:
            variable->SetDWORD(m_EnvironmentMap.GetCubeTexture() ? 3 : 2);
            break;
        case Semantic_InverseTransposeWorldViewMatrix:
            D3DXMatrixMultiply(&product, &world, &view);
            variable->SetMatrix(Inverse(product));
            break;
        case Semantic_SpecularType:
            variable->SetDWORD(m_SpecularMap.GetCubeTexture() ? 3 : 2);
            break;
        case Semantic_InverseTransposeViewMatrix:
            variable->SetMatrix(Inverse(view));
            break;
        case Semantic_FogColor:
            variable->SetVector(ColourVector(wrapper->GetRenderState(D3DRS_FOGCOLOR)));
            break;
        case Semantic_FogDensity:
        {
            const float density = FloatFromBits(wrapper->GetRenderState(D3DRS_FOGDENSITY));
            variable->SetVector(D3DXVECTOR4(density, density, density, density));
            break;
        }
        case Semantic_FogLinearParameters:
        {
            const float start = FloatFromBits(wrapper->GetRenderState(D3DRS_FOGSTART));
            const float end = FloatFromBits(wrapper->GetRenderState(D3DRS_FOGEND));
            // Sends (1 / (end - start), end, 0, 0); fog from 10 to 110 gives (0.01, 110, 0, 0).
            variable->SetVector(D3DXVECTOR4(1.0f / (end - start), end, 0.0f, 0.0f));
            break;
        }
        case Semantic_Ambient:
            // Ambient goes out packed, as the render state holds it; AmbientColor below sends the
            // same value as float components.
            variable->SetDWORD(wrapper->GetRenderState(D3DRS_AMBIENT));
            break;
        case Semantic_AmbientColor:
            variable->SetVector(ColourVector(wrapper->GetRenderState(D3DRS_AMBIENT)));
            break;
        case Semantic_Time:
        {
            const float time = float(m_Timer.GetTime());
            variable->SetVector(D3DXVECTOR4(time, time, time, time));
            break;
        }
        case Semantic_ProjectionMatrix:
            variable->SetMatrix(Transposed(projection));
            break;
        case Semantic_ViewMatrix:
            variable->SetMatrix(Transposed(view));
            break;
        case Semantic_DepthBias:
            // Depth bias is held as float bits in the render state and goes out in x only.
            variable->SetVector(D3DXVECTOR4(FloatFromBits(wrapper->GetRenderState(D3DRS_DEPTHBIAS)), 0.0f, 0.0f, 0.0f));
            break;
        case Semantic_ClipPlane:
        {
            // Only user clip plane 0 is read, and only when bit 0 of D3DRS_CLIPPLANEENABLE is set
            // and a device exists; otherwise the plane is (0, 0, 0, 1).
            D3DXVECTOR4 plane(0.0f, 0.0f, 0.0f, 1.0f);
            IDirect3DDevice9* device = wrapper->GetDevice();
            if ((wrapper->GetRenderState(D3DRS_CLIPPLANEENABLE) & 1) && device)
                device->GetClipPlane(0, &plane.x);
            variable->SetVector(plane);
            break;
        }
        default:
            // Only the eight light semantics reach this branch.
            SetLightSemantic(variable, binding.m_nSemantic, lightIndex);
            break;
        }
    }
}

// Array-typed variables get one entry per light from the active light list. Any other variable
// gets a single vector: from the first enabled device light slot for the position, range-value and
// colour semantics, or from the pass's light at lightIndex for the other three.
void MaterialEffect::SetLightSemantic(EffectVariable* variable, int semantic, int lightIndex)
{
    CDeviceManager* wrapper = m_pDeviceManager;
    CLightList* list = wrapper->GetLightList();

    if (variable->GetType() == EffectVariable::TVVectorArray)
    {
        // Without a light list, the array variable is left unset.
        if (!list)
            return;
        const std::vector<Light*>& lights = list->GetActiveLights();
        const unsigned n = unsigned(lights.size());
        const unsigned d = variable->GetArraySize();
        // d is the declared array size and n the number of active lights. With d = 4 and n = 2,
        // positions, diffuse colours, ranges and directions send 4 entries, padded after the
        // second; range values and ambient colours send n = 2; specular colours and shader
        // parameters send min(d, n) = 2.
        const unsigned lower = std::min(d, n);
        const DWORD ambient = wrapper->GetRenderState(D3DRS_AMBIENT);
        const D3DXVECTOR4 global = ColourVector(ambient);
        std::vector<D3DXVECTOR4>& work = m_WorkArrays[WorkArrayIndex(semantic)];
        unsigned count = 0;
        switch (semantic)
        {
        case Semantic_LightPosition:
            count = d;
            work.resize(count);
            for (unsigned i = 0; i < count; ++i)
            {
                if (i < n)
                {
                    const D3DXVECTOR3* position = lights[i]->GetWorldPosition();
                    // w is taken from element _44 of the light's world matrix.
                    work[i] = D3DXVECTOR4(position->x, position->y, position->z, lights[i]->GetWorldMatrix()._44);
                }
                else
                {
                    // Entries past the active lights get FLT_MAX coordinates and w = 0.
                    work[i] = D3DXVECTOR4(FLT_MAX, FLT_MAX, FLT_MAX, 0.0f);
                }
            }
            break;
        case Semantic_LightRangeValues:
            // With no active lights, range values are not sent at all.
            if (n == 0)
                return;
            count = n;
            work.resize(count);
            for (unsigned i = 0; i < count; ++i)
                work[i] = RangeValues(lights[i]->m_Light);
            break;
        case Semantic_LightMaterialAmbient:
        {
            const D3DCOLORVALUE& material = DeviceMaterial().Ambient;
            count = n;
            work.resize(count);
            for (unsigned i = 0; i < count; ++i)
            {
                const D3DCOLORVALUE& light = lights[i]->m_Light.Ambient;
                // Ambient is (light ambient + global ambient) times material ambient; light 0.2,
                // global 0.1 and material 0.5 give 0.15.
                work[i] = D3DXVECTOR4((light.r + global.x) * material.r, (light.g + global.y) * material.g,
                                      (light.b + global.z) * material.b, 0.0f);
            }
            break;
        }
        case Semantic_LightMaterialDiffuse:
        {
            const D3DCOLORVALUE& material = DeviceMaterial().Diffuse;
            count = d;
            work.resize(count);
            for (unsigned i = 0; i < count; ++i)
            {
                if (i < lower)
                {
                    const D3DCOLORVALUE& light = lights[i]->m_Light.Diffuse;
                    // Entries for active lights get w = 1, and padding entries get w = 0.
                    work[i] = D3DXVECTOR4(material.r * light.r, material.g * light.g, material.b * light.b, 1.0f);
                }
                else
                {
                    work[i] = D3DXVECTOR4(0.0f, 0.0f, 0.0f, 0.0f);
                }
            }
            break;
        }
        case Semantic_LightMaterialSpecular:
        {
            const D3DCOLORVALUE& material = DeviceMaterial().Specular;
            count = lower;
            work.resize(count);
            for (unsigned i = 0; i < count; ++i)
            {
                const D3DCOLORVALUE& light = lights[i]->m_Light.Specular;
                work[i] = D3DXVECTOR4(material.r * light.r, material.g * light.g, material.b * light.b,
                                      material.a * light.a);
            }
            break;
        }
        case Semantic_LightRange:
            count = d;
            work.resize(count);
            for (unsigned i = 0; i < count; ++i)
            {
                const float r = i < n ? lights[i]->m_fShaderRange : 0.0f;
                work[i] = D3DXVECTOR4(r, r, r, r);
            }
            break;
        case Semantic_LightDirection:
            count = d;
            work.resize(count);
            for (unsigned i = 0; i < count; ++i)
            {
                if (i < n)
                {
                    const D3DVECTOR& direction = lights[i]->m_Light.Direction;
                    work[i] = D3DXVECTOR4(direction.x, direction.y, direction.z, 0.0f);
                }
                else
                {
                    work[i] = D3DXVECTOR4(0.0f, 0.0f, 0.0f, 0.0f);
                }
            }
            break;
        case Semantic_ShaderLightParameters:
            count = lower;
            work.resize(count);
            for (unsigned i = 0; i < count; ++i)
                work[i] = ShaderLightParameters(*lights[i]);
            break;
        default:
            return;
        }
        // BindSemantics reserved capacity for these arrays, so the resizes above reallocate only
        // when a count goes past that reservation.
        variable->SetVectorArray(work.data(), count);
        return;
    }

    switch (semantic)
    {
    case Semantic_LightPosition:
    case Semantic_LightRangeValues:
    case Semantic_LightMaterialAmbient:
    case Semantic_LightMaterialDiffuse:
    case Semantic_LightMaterialSpecular:
    {
        // Per-light passes set these from the pass's light instead.
        if (m_bPerLight)
            return;
        const D3DLIGHT9* first = nullptr;
        // Scans the device's light slots in order and takes the first enabled one; with none
        // enabled, first stays null.
        for (DWORD slot = 0; slot < CDeviceManager::LightCount && !first; ++slot)
        {
            if (wrapper->IsLightEnabled(slot))
                first = &wrapper->m_Lights[slot].m_Light;
        }
        const D3DMATERIAL9& material = DeviceMaterial();
        switch (semantic)
        {
        case Semantic_LightPosition:
            if (first)
                variable->SetVector(D3DXVECTOR4(first->Position.x, first->Position.y, first->Position.z, 0.0f));
            break;
        case Semantic_LightRangeValues:
            if (first)
                variable->SetVector(RangeValues(*first));
            break;
        case Semantic_LightMaterialAmbient:
        {
            const D3DXVECTOR4 global = ColourVector(wrapper->GetRenderState(D3DRS_AMBIENT));
            // A missing light counts as black, so the result is global ambient times material
            // ambient alone.
            const D3DCOLORVALUE light = first ? first->Ambient : D3DCOLORVALUE{0.0f, 0.0f, 0.0f, 0.0f};
            variable->SetVector(D3DXVECTOR4((light.r + global.x) * material.Ambient.r,
                                            (light.g + global.y) * material.Ambient.g,
                                            (light.b + global.z) * material.Ambient.b, 0.0f));
            break;
        }
        case Semantic_LightMaterialDiffuse:
        {
            const D3DCOLORVALUE light = first ? first->Diffuse : D3DCOLORVALUE{0.0f, 0.0f, 0.0f, 0.0f};
            variable->SetVector(D3DXVECTOR4(material.Diffuse.r * light.r, material.Diffuse.g * light.g,
                                            material.Diffuse.b * light.b, 1.0f));
            break;
        }
        default:
        {
            // A missing light counts as black, as for the other colour products.
            const D3DCOLORVALUE light = first ? first->Specular : D3DCOLORVALUE{0.0f, 0.0f, 0.0f, 0.0f};
            variable->SetVector(D3DXVECTOR4(material.Specular.r * light.r, material.Specular.g * light.g,
                                            material.Specular.b * light.b, material.Specular.a * light.a) *
                                3.3f);
            break;
        }
        }
        break;
    }
    default:
    {
        // The light of the pass, by its index in the light list.
        if (!list || lightIndex < 0 || size_t(lightIndex) >= list->GetActiveLights().size())
            return;
        const Light& light = *list->GetActiveLights()[size_t(lightIndex)];
        switch (semantic)
        {
        case Semantic_LightRange:
        {
            const float r = light.m_fShaderRange;
            variable->SetVector(D3DXVECTOR4(r, r, r, r));
            break;
        }
        case Semantic_LightDirection:
        {
            const D3DVECTOR& direction = light.m_Light.Direction;
            variable->SetVector(D3DXVECTOR4(direction.x, direction.y, direction.z, 0.0f));
            break;
        }
        case Semantic_ShaderLightParameters:
            variable->SetVector(ShaderLightParameters(light));
            break;
        }
        break;
    }
    }
}
