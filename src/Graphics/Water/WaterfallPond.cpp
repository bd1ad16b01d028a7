/*
 * Draws a water surface with a compiled shader effect, after first rendering a depth texture of
 * registered objects that the effect can sample. WaterSurfaceObject copies the first mesh of a
 * scene object into its own vertex and index buffers, with positions baked into world space, and
 * CWaterfallPond drives it each frame. Render calls Restore when flagged, sets up the camera
 * matrices, runs the depth pass into m_DepthTarget, pushes per-frame values into the effect, and
 * draws the surface once per effect pass. Effect handles in m_Handles are zero while no effect
 * exists, so setters store values in members and BindEffectParameters replays them after each
 * compile. Tuning keys link to handlers owned by the pond that update those same members and
 * handles. Device loss or a missing light sets m_bRestoreNeeded so the next Render restores and
 * recompiles, while an update of the depth effect rebinds it at once.
 */
#include <Engine/WaterfallPond.h>

#include <Engine/Camera.h>
#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Storage.h>
#include <Engine/TexMap.h>
#include <Engine/TuningControl.h>

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------
// The water surface

WaterSurfaceObject::WaterSurfaceObject()
    : m_pDeviceManager(nullptr), m_pDevice(nullptr), m_nStride(0), m_nVertexCount(0), m_nTriangleCount(0), m_FVF(0),
      m_Position(0, 0, 0)
{
}

// Builds the surface from mesh 0 of the source only; any other meshes of the object are ignored.
// Returns E_FAIL for a null or meshless source, a missing device, or a buffer that could not be
// created, and leaves earlier fields set in that case.
HRESULT WaterSurfaceObject::Create(GeomObject* source)
{
    if (!source || source->GetNumMeshes() == 0)
        return E_FAIL;
    // The position is kept so the depth pass can send it as WaterPosition when it binds its
    // variables.
    m_Position = *source->GetWorldPosition();
    m_pDeviceManager = CDeviceManager::GetInstance();
    m_pDevice = m_pDeviceManager->GetDevice();
    if (!m_pDevice)
        return E_FAIL;
    Mesh* mesh = source->GetMesh(0);
    // Only the low 16 bits of the count are kept, which matches the 16-bit index format below; for
    // example, 70000 vertices become 4464.
    m_nVertexCount = mesh->GetNumVertices() & 0xFFFF;
    m_nStride = mesh->GetStride();
    m_nTriangleCount = mesh->GetNumFaces();
    m_FVF = mesh->GetVertexFormat();

    m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(
        m_nVertexCount * m_nStride, m_FVF, D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false, "WaterSurfaceObject_Vertices");
    // Three 16-bit indices per triangle give 6 bytes each; 100 triangles need a 600-byte buffer.
    m_pIndexBuffer = CIndexBufferManager::GetInstance()->CreateBuffer(
        m_nTriangleCount * 6, D3DFMT_INDEX16, D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false, "WaterSurfaceObject_Indices");
    if (!m_pVertexBuffer || !m_pIndexBuffer)
        return E_FAIL;

    // The vertices in world space: the surface draws with an identity world matrix.
    BYTE* vertices = static_cast<BYTE*>(m_pVertexBuffer->Lock());
    // The copy is limited to the smaller of the buffer's size and the source's full vertex bytes,
    // so a source larger than the buffer is cut off rather than overrunning it.
    const DWORD vertexBytes = m_pVertexBuffer->GetSize();
    const DWORD sourceBytes = mesh->GetVertexData() ? mesh->GetNumVertices() * m_nStride : 0;
    if (sourceBytes)
        memcpy(vertices, mesh->GetVertexData().get(), std::min(vertexBytes, sourceBytes));
    const D3DXMATRIX& world = source->GetWorldMatrix();
    // Each vertex is read as starting with a 3-float position, which is transformed in place by
    // the object's world matrix. A zero stride skips the loop.
    for (uint32_t i = 0; m_nStride && i < m_nVertexCount; ++i)
    {
        D3DXVECTOR3* position = reinterpret_cast<D3DXVECTOR3*>(vertices + i * m_nStride);
        D3DXVec3TransformCoord(position, position, &world);
    }

    // Both buffers are left locked when Create returns; Draw unlocks them before binding them to
    // the device.
    BYTE* indices = static_cast<BYTE*>(m_pIndexBuffer->Lock());
    const DWORD indexBytes = m_pIndexBuffer->GetSize();
    // Like the vertex copy, the index copy takes the smaller of the buffer size and 6 bytes per
    // source face, and is skipped when the mesh has no index data.
    const DWORD sourceIndexBytes = mesh->GetIndexData() ? mesh->GetNumFaces() * 6 : 0;
    if (sourceIndexBytes)
        memcpy(indices, mesh->GetIndexData().get(), std::min(indexBytes, sourceIndexBytes));
    return S_OK;
}

// Draws the whole surface as one indexed triangle list with whatever effect pass the caller has
// begun. It fetches the device lazily when Create never got one, and does nothing without buffers.
void WaterSurfaceObject::Draw()
{
    if (!m_pDevice)
    {
        m_pDeviceManager = CDeviceManager::GetInstance();
        m_pDevice = m_pDeviceManager->GetDevice();
        if (!m_pDevice)
            return;
    }
    if (!m_pVertexBuffer || !m_pIndexBuffer)
        return;
    // Unlocking here ends the lock taken in Create, so the device sees the copied data before the
    // draw.
    m_pVertexBuffer->Unlock();
    m_pIndexBuffer->Unlock();
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    // When the manager's current device is the surface's own device, the bindings go through the
    // manager; otherwise they go straight to the stored device.
    if (wrapper->GetDevice() == m_pDevice)
    {
        wrapper->SetStreamSource(0, m_pVertexBuffer->GetDeviceBuffer(), m_pVertexBuffer->GetOffset(), m_nStride);
        wrapper->SetIndices(m_pIndexBuffer->GetDeviceBuffer());
    }
    else
    {
        m_pDevice->SetStreamSource(0, m_pVertexBuffer->GetDeviceBuffer(), m_pVertexBuffer->GetOffset(), m_nStride);
        m_pDevice->SetIndices(m_pIndexBuffer->GetDeviceBuffer());
    }
    // The start index comes from the buffer's byte offset divided by the index size, with 2 bytes
    // assumed when the size is zero; an offset of 1200 bytes gives start index 600.
    const DWORD elementSize = m_pIndexBuffer->GetElementSize() ? m_pIndexBuffer->GetElementSize() : 2;
    // The manager's pending states are flushed after the stream and index bindings, just before
    // the raw draw call.
    wrapper->FlushStates();
    m_pDevice->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, m_nVertexCount, m_pIndexBuffer->GetOffset() / elementSize,
                                    m_nTriangleCount);
}

// Drops both buffer references; Draw then returns early until Create runs again.
void WaterSurfaceObject::Release()
{
    m_pVertexBuffer.reset();
    m_pIndexBuffer.reset();
}

// ---------------------------------------------------------------------------
// The pond

CWaterfallPond::CWaterfallPond()
    : m_Timer(1.0f, 0.0f, GetGlobalTimer()), m_pDeviceManager(nullptr), m_pCamera(nullptr), m_bRestoreNeeded(true),
      m_fBumpTile(0), m_BumpCorrection(0, 0, 0, 0), m_fRefractExpansionVertex(0), m_fRefractDisplVertex(0),
      m_fRefractIntensityPixel(0), m_fRefractDepth(0), m_RefractFogColor(0, 0, 0, 0), m_RefractShadeColor(0, 0, 0, 0),
      m_fRefractAttenuation(0), m_fReflectIntensityVertex(0), m_fReflectIntensityPixel(0), m_ReflectColor(0, 0, 0, 0),
      m_fFresnelPow(0), m_fBumpAttenuationMin(0), m_fBumpAttenuationMax(1000000.0f), m_fFogDensity(0),
      m_fFogDensity2(0), m_FogColor(0, 0, 0, 0), m_fSpecularPower(0), m_fSpecularLevel(0), m_fSpecularIntensityPixel(0),
      m_fReflectionContrast(0), m_fReflectionBrightness(0), m_fPlanarVsCubemapFactor(0), m_fDiffuseTilingX(0),
      m_fDiffuseTilingY(0), m_fDiffuseSpeedX(0), m_fDiffuseSpeedY(0), m_fDiffuseAlpha(0),
      m_ProjectionScale(1, 1, 1, 1), m_ProjectionShift(0, 0, 0, 0), m_pRefractionTexture(nullptr),
      m_pDiffuseTexture(nullptr), m_pSpecularTexture(nullptr), m_pEnvironmentTexture(nullptr),
      m_pReflectionTexture(nullptr), m_bBelowSurface(true), m_ClipPlane(0, 0, 0, 0), m_WaterPosition(0, 0, 0),
      m_nDepthTextureWidth(0), m_nDepthTextureHeight(0), m_bUseDepthTexture(true), m_bUsePlanarReflection(true),
      m_bUseRefraction(true), m_bSimpleDiffuseWater(false), m_bUseEnvironmentTexture(true), m_bWireframe(false),
      m_bUsePixelShaders(true), m_nLowQuality(0), m_pTuning(nullptr), m_fDepthFactor(0.01f), m_fClipPlaneShift(0),
      m_pEffect(nullptr), m_EffectFileName("water.fx"), m_bSpecularTexturePresent(false), m_bUseSpecularLight(false),
      m_pLights(nullptr), m_bRegisterFog(true), m_bUseReflectionDepth(false)
{
    // All three bump layers start with zero offset and speed and no texture, so a layer is inert
    // until the tuning or a setter gives it values.
    for (int i = 0; i < 3; ++i)
    {
        m_BumpOffset[i] = D3DXVECTOR2(0, 0);
        m_BumpSpeed[i] = D3DXVECTOR2(0, 0);
        m_pBumpTexture[i] = nullptr;
    }
    // m_World stays identity in this file, and the two other matrices are rebuilt in each Render.
    D3DXMatrixIdentity(&m_WorldViewProjection);
    D3DXMatrixIdentity(&m_World);
    D3DXMatrixIdentity(&m_WorldView);
    // Zeroed handles make WriteTexture, WriteFloat and WriteVector do nothing until
    // BindEffectParameters fills them after a compile.
    memset(&m_Handles, 0, sizeof(m_Handles));
}

// Tuning links are removed first, because their handlers capture this pond and must not run after
// it is gone.
CWaterfallPond::~CWaterfallPond()
{
    if (m_pTuning)
        m_pTuning->RemoveOwnedParameterLinks(this);
    ReleaseEffect();
    m_Surface.Release();
    m_DepthBindings.clear();
}

// Clearing the handles with the effect keeps the Write helpers from using handles that belong to a
// released effect.
void CWaterfallPond::ReleaseEffect()
{
    if (m_pEffect)
        m_pEffect->Release();
    m_pEffect = nullptr;
    memset(&m_Handles, 0, sizeof(m_Handles));
}

// Setting m_bRestoreNeeded makes the next Render call Restore, which reloads the depth effect if
// the depth target is valid.
void CWaterfallPond::ReleaseDepthEffect()
{
    m_DepthBindings.clear();
    m_pWorldMatrixVariable.reset();
    m_pDiffuseVariable.reset();
    m_DepthTechnique = Technique();
    m_DepthEffect = Effect();
    m_bRestoreNeeded = true;
}

// The effect is released on device loss, and the flag makes the next Render recompile it through
// Restore.
void CWaterfallPond::OnDeviceLost()
{
    ReleaseEffect();
    m_bRestoreNeeded = true;
}

// Only an update to the effect named "WaterDepth" matters here; it is reloaded and its variables
// rebound immediately, without waiting for Restore.
void CWaterfallPond::OnEffectsUpdated(std::weak_ptr<Effect> updatedEffect)
{
    std::shared_ptr<Effect> effect = updatedEffect.lock();
    if (effect && effect->GetName() == "WaterDepth")
        LoadDepthEffect();
}

// ---------------------------------------------------------------------------
// Setters

void CWaterfallPond::WriteTexture(D3DXHANDLE handle, IDirect3DBaseTexture9* texture)
{
    // Each Write helper is a no-op without an effect or with a null handle. That is why setters
    // may run before the first compile: the stored member is written later by
    // BindEffectParameters.
    if (m_pEffect && handle)
        m_pEffect->SetTexture(handle, texture);
}

void CWaterfallPond::WriteFloat(D3DXHANDLE handle, float value)
{
    if (m_pEffect && handle)
        m_pEffect->SetFloat(handle, value);
}

void CWaterfallPond::WriteVector(D3DXHANDLE handle, const D3DXVECTOR4& value)
{
    if (m_pEffect && handle)
        m_pEffect->SetVector(handle, &value);
}

// The result of Create is ignored. With a null object, the surface is left unbuilt and the water
// position keeps its previous value, but the clip plane is still recomputed.
void CWaterfallPond::SetWaterObject(GeomObject* object)
{
    m_Surface.Create(object);
    if (object)
        m_WaterPosition = *object->GetWorldPosition();
    UpdateClipPlane();
}

void CWaterfallPond::SetReflectionTexture(IDirect3DTexture9* texture)
{
    m_pReflectionTexture = texture;
    WriteTexture(m_Handles.TextureReflection, texture);
}

void CWaterfallPond::SetRefractionTexture(IDirect3DTexture9* texture)
{
    m_pRefractionTexture = texture;
    WriteTexture(m_Handles.TextureRefraction, texture);
}

void CWaterfallPond::SetDiffuseTexture(IDirect3DTexture9* texture)
{
    m_pDiffuseTexture = texture;
    WriteTexture(m_Handles.TextureDiffuse, texture);
}

void CWaterfallPond::SetBumpTexture(IDirect3DTexture9* texture)
{
    // Sets bump layer 0 only; layers 1 and 2 keep whatever texture they already hold.
    m_pBumpTexture[0] = texture;
    WriteTexture(m_Handles.TextureBump[0], texture);
}

void CWaterfallPond::SetEnvironmentTexture(IDirect3DCubeTexture9* texture)
{
    m_pEnvironmentTexture = texture;
    WriteTexture(m_Handles.TextureEnvironment, texture);
}

void CWaterfallPond::SetSpecularTexture(IDirect3DTexture9* texture)
{
    // The flag is set even for a null texture. It changes only the macros and handle lookup of the
    // next CompileEffect, so until a recompile, the handle may still be null and the write does
    // nothing.
    m_bSpecularTexturePresent = true;
    m_pSpecularTexture = texture;
    WriteTexture(m_Handles.TextureSpecular, texture);
}

void CWaterfallPond::SetRefractionFogColor(const D3DXVECTOR4& color)
{
    m_RefractFogColor = color;
    WriteVector(m_Handles.RefractFogColor, color);
}

// The size is used only when CreateDepthTarget runs, which Restore does only while the target is
// invalid.
void CWaterfallPond::SetDepthTextureSize(uint32_t width, uint32_t height)
{
    m_nDepthTextureWidth = width;
    m_nDepthTextureHeight = height;
}

void CWaterfallPond::RemoveDepthObject(GeomObject* object)
{
    // Only the first matching entry is removed; if an object was added twice, one copy stays.
    std::vector<GeomObject*>::iterator found = std::find(m_DepthObjects.begin(), m_DepthObjects.end(), object);
    if (found != m_DepthObjects.end())
        m_DepthObjects.erase(found);
}

void CWaterfallPond::SetOptions(bool depthTexture, bool planarReflection, bool pixelShaders, bool simpleDiffuse,
                                bool environmentTexture)
{
    // These flags are read at the next Restore, compile and tuning registration; Restore may still
    // clear pixel shaders or planar reflection depending on the device or a missing reflection
    // texture.
    m_bUseDepthTexture = depthTexture;
    m_bUsePlanarReflection = planarReflection;
    m_bUsePixelShaders = pixelShaders;
    m_bSimpleDiffuseWater = simpleDiffuse;
    m_bUseEnvironmentTexture = environmentTexture;
}

void CWaterfallPond::SetUseRefraction(bool use)
{
    // Turning refraction off also turns the depth texture off, but turning it back on leaves the
    // depth texture off until SetOptions enables it.
    m_bUseRefraction = use;
    if (!use)
        m_bUseDepthTexture = false;
}

void CWaterfallPond::SetClipPlaneShift(float shift)
{
    m_fClipPlaneShift = shift;
    // The plane is rebuilt at once so the depth pass uses the new shift on its next frame.
    UpdateClipPlane();
}

void CWaterfallPond::SetUseSpecularLight(bool use, CLightList* lights)
{
    // The flag takes effect at the next compile, through the USE_SPECULAR_LIGHTSOURCE macro, and
    // at the next tuning registration.
    m_bUseSpecularLight = use;
    m_pLights = lights;
}

IDirect3DTexture9* CWaterfallPond::GetDepthTexture()
{
    // Returns null while the depth target is invalid, so the effect's depth slot is cleared rather
    // than left pointing at an old target.
    return m_DepthTarget.IsValid() ? m_DepthTarget.GetTexture() : nullptr;
}

// ---------------------------------------------------------------------------
// The depth pass

void CWaterfallPond::UpdateClipPlane()
{
    // Builds a horizontal plane through the water position, moved by the shift along its normal.
    // For water at z=10 with shift 2 below the surface, the point is z=12 and the normal is
    // (0,0,-1), giving d=12, so points with z up to 12 are kept. Above the surface, the point is
    // z=8 with normal +z and d=-8.
    const D3DXVECTOR3& p = m_WaterPosition;
    const float s = m_fClipPlaneShift;
    D3DXVECTOR3 point, normal;
    if (m_bBelowSurface)
    {
        point = D3DXVECTOR3(p.x, p.y, p.z + s);
        normal = D3DXVECTOR3(0, 0, -1);
    }
    else
    {
        point = D3DXVECTOR3(p.x, p.y, p.z - s);
        normal = D3DXVECTOR3(0, 0, 1);
    }
    D3DXPlaneFromPointNormal(&m_ClipPlane, &point, &normal);
    // The normal is already unit length, so normalizing leaves the plane unchanged; it is kept as
    // a plain rule for any normal.
    D3DXPlaneNormalize(&m_ClipPlane, &m_ClipPlane);
}

HRESULT CWaterfallPond::CreateDepthTarget()
{
    if (!m_bUseDepthTexture)
        return E_FAIL;
    if (!m_pDeviceManager)
        m_pDeviceManager = CDeviceManager::GetInstance();
    // The target is created in a 16-bit float single-channel format at the size given by
    // SetDepthTextureSize. A failure disables the depth texture, and only SetOptions can turn it
    // back on.
    const HRESULT hr = m_DepthTarget.Create(m_pDeviceManager->GetDevice(), true, m_nDepthTextureWidth,
                                            m_nDepthTextureHeight, D3DFMT_R16F);
    if (FAILED(hr))
        m_bUseDepthTexture = false;
    return hr;
}

void CWaterfallPond::LoadDepthEffect()
{
    EffectManager* manager = EffectManager::GetInstance(GetMainStorage());
    // If no effect manager or no WaterDepth effect with at least one technique is found, the depth
    // texture is switched off and the pass is skipped from then on.
    Effect* found = manager ? manager->FindWaterDepthEffect() : nullptr;
    if (!found || found->GetTechniqueCount() == 0)
    {
        PrintToLog(&g_Log, "ERROR: Can't find WaterDepth effect\n");
        m_bUseDepthTexture = false;
        return;
    }
    // The effect is copied into the member, and technique 0 becomes the one the depth pass
    // applies, before any variables are bound to it.
    m_DepthEffect = *found;
    m_DepthTechnique = found->GetTechnique(0);
    BindDepthEffectVariables();
}

void CWaterfallPond::BindDepthEffectVariables()
{
    if (!m_bUseDepthTexture)
        return;
    // A reload or a restore binds the new copy afresh: one set of bindings at any time.
    m_DepthBindings.clear();
    m_pWorldMatrixVariable.reset();
    m_pDiffuseVariable.reset();
    // A binding stores a name and a source closure but no variable yet; UpdateDepthEffectVariables
    // looks the name up on first use. Each binding also keeps the address of m_DepthTechnique.
    auto add = [this](const char* name, std::function<void(EffectVariable&)> source) {
        m_DepthBindings.push_back({name, &m_DepthTechnique, EffectVariablePtr(), false, source});
    };
    // The closure reads m_WorldViewProjection when the pass runs. Render sets it to view,
    // projection, shift and scale just before the depth pass, and it is transposed before it is
    // set.
    add("ViewProjectionMatrix", [this](EffectVariable& variable) {
        D3DXMATRIX transposed;
        D3DXMatrixTranspose(&transposed, &m_WorldViewProjection);
        variable.SetMatrix(transposed);
    });
    // Uses the camera last applied to the device, or a zero vector when none has been applied.
    add("EyePosition", [](EffectVariable& variable) {
        D3DXVECTOR4 eye(0, 0, 0, 0);
        if (g_pLastAppliedCamera)
        {
            const D3DXVECTOR3* position = g_pLastAppliedCamera->GetWorldPosition();
            eye = D3DXVECTOR4(position->x, position->y, position->z, 0);
        }
        variable.SetVector(eye);
    });
    add("DepthFactor",
        [this](EffectVariable& variable) { variable.SetVector(D3DXVECTOR4(m_fDepthFactor, 0, 0, 0)); });
    add("ClipPlane", [this](EffectVariable& variable) {
        variable.SetVector(D3DXVECTOR4(m_ClipPlane.a, m_ClipPlane.b, m_ClipPlane.c, m_ClipPlane.d));
    });

    // WorldMatrix and Diffuse are fetched now because they change for each mesh inside the pass
    // loop, unlike the per-frame bindings above.
    const VariableTable& variables = m_DepthTechnique.GetVariables();
    if (variables.count("WorldMatrix"))
        m_pWorldMatrixVariable = m_DepthTechnique.GetVariablePtr("WorldMatrix");
    if (variables.count("Diffuse"))
        m_pDiffuseVariable = m_DepthTechnique.GetVariablePtr("Diffuse");
    // WaterPosition is written once here from the surface's position, so moving the water object
    // takes effect in the depth pass only after the next rebind.
    if (variables.count("WaterPosition"))
    {
        const D3DXVECTOR3& position = m_Surface.GetPosition();
        m_DepthTechnique.GetVariablePtr("WaterPosition")->SetVector(D3DXVECTOR4(position.x, position.y, position.z, 0));
    }
    else
        PrintToLog(&g_Log, "Error: Can't find variable \"%s\" in effect \"%s\"\n", "WaterPosition",
                   m_DepthEffect.GetName().c_str());
}

// Runs once per depth pass. Each binding looks up its variable only the first time, and a name
// that is missing stays resolved with a null variable and is skipped until the next rebind.
void CWaterfallPond::UpdateDepthEffectVariables()
{
    if (!m_bUseDepthTexture)
        return;
    for (TDepthBinding& binding : m_DepthBindings)
    {
        if (!binding.m_bResolved)
        {
            if (binding.m_pTechnique->GetVariables().count(binding.m_Name))
                binding.m_pVariable = binding.m_pTechnique->GetVariablePtr(binding.m_Name);
            binding.m_bResolved = true;
        }
        if (binding.m_pVariable)
            binding.m_Source(*binding.m_pVariable);
    }
}

namespace
{
// The texture a depth object's material shows: the alpha map, the diffuse-alpha map, then the diffuse map.
IDirect3DBaseTexture9* DepthObjectTexture(Mesh* mesh)
{
    Material* material = mesh->GetMaterial();
    if (!material)
        return nullptr;
    // The kinds are tried in order, and the first map that has a texture wins; a mesh with no
    // material, or none of these maps, gets null.
    for (int kind : {MapKind_Alpha, MapKind_DiffuseAlpha, MapKind_Diffuse})
        if (Map* map = material->GetMap(kind))
            if (IDirect3DBaseTexture9* texture = map->GetTexture())
                return texture;
    return nullptr;
}
} // namespace

// Renders every registered depth object into m_DepthTarget, using each technique pass per mesh.
// Returns early when the depth texture is off or the target cannot begin rendering. PushStates and
// PopStates bracket the pass so the device state afterwards matches the state before it.
void CWaterfallPond::RenderDepthTexture()
{
    if (!m_bUseDepthTexture || FAILED(m_DepthTarget.BeginRender(false)))
        return;
    IDirect3DDevice9* device = m_pDeviceManager->GetDevice();
    m_pDeviceManager->PushStates();
    // The depth objects' meshes and the depth technique bind through the wrapper.
    CBindingScope scope(m_pDeviceManager);
    D3DPERF_BeginEvent(0xFFFFFFFF, L"Render_water_depth_texture");
    m_pDeviceManager->FlushClearStates();
    // The target is cleared to white and full depth, so pixels that no depth object covers read as
    // far away.
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFFFFFFFF, 1.0f, 0);
    // The depth pass always clips with the below-surface plane, so it is forced here and the plane
    // is rebuilt before the bindings read it.
    m_bBelowSurface = true;
    UpdateClipPlane();
    UpdateDepthEffectVariables();

    for (GeomObject* object : m_DepthObjects)
    {
        if (!object)
            continue;
        for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
        {
            Mesh* mesh = object->GetMesh(i);
            // The world matrix and diffuse texture are set before the passes of each mesh, so
            // every mesh draws with its own transform and alpha source.
            if (m_pWorldMatrixVariable)
            {
                D3DXMATRIX transposed;
                D3DXMatrixTranspose(&transposed, &object->GetWorldMatrix());
                m_pWorldMatrixVariable->SetMatrix(transposed);
            }
            if (m_pDiffuseVariable)
                m_pDiffuseVariable->SetTexture(DepthObjectTexture(mesh));
            // The depth pass's own shaders and declaration draw the mesh, not its material.
            const bool useMaterial = mesh->m_bUseMaterial;
            const bool fixedFunction = mesh->m_bFixedFunctionSetup;
            // Clearing the flags makes RenderMesh skip the mesh's material and fixed-function
            // setup; both are restored after the passes so normal rendering is unchanged.
            mesh->m_bUseMaterial = false;
            mesh->m_bFixedFunctionSetup = false;
            for (int pass = 0; pass < m_DepthTechnique.GetPassCount(); ++pass)
            {
                m_DepthTechnique.ApplyPass(pass);
                object->RenderMesh(device, i);
            }
            mesh->m_bUseMaterial = useMaterial;
            mesh->m_bFixedFunctionSetup = fixedFunction;
        }
    }
    // The shaders are cleared before PopStates so the technique's shaders do not leak into later
    // drawing.
    m_pDeviceManager->SetVertexShader(nullptr);
    m_pDeviceManager->SetPixelShader(nullptr);

    D3DPERF_EndEvent();
    m_pDeviceManager->PopStates();
    m_DepthTarget.EndRender();
}

// ---------------------------------------------------------------------------
// The frame

void CWaterfallPond::Restore()
{
    // Restore order matters: the depth target is created before the depth effect is loaded,
    // because the effect loads only for a valid target, and CompileEffect runs last so its macros
    // see the final flags.
    m_pDeviceManager = CDeviceManager::GetInstance();
    if (!m_DepthTarget.IsValid())
        CreateDepthTarget();
    if (m_DepthTarget.IsValid())
        LoadDepthEffect();
    if (!m_pReflectionTexture)
        m_bUsePlanarReflection = false;
    if (const D3DCAPS9* caps = m_pDeviceManager->GetDeviceCaps())
    {
        // For pixel shader 1.4, the version is 1 + 4 × 0.1, which is about 1.4; comparing against
        // 1.3999999 keeps rounding from rejecting it, while 1.3 and lower disable pixel shaders.
        const float version = float(D3DSHADER_VERSION_MAJOR(caps->PixelShaderVersion)) +
                              float(D3DSHADER_VERSION_MINOR(caps->PixelShaderVersion)) * 0.1f;
        if (version < 1.3999999f)
            m_bUsePixelShaders = false;
    }
    // The links stay bound across restores; only a pond that never registered does it here.
    if (!m_TuningPrefix.empty() && m_pTuning && m_pTuning->CountOwnedParameterLinks(this) == 0)
        RegisterTuning(m_TuningPrefix, m_pTuning, m_bRegisterFog);
    // The flag is cleared before compiling, so a failed compile is not retried every frame; Render
    // just returns while m_pEffect is null.
    m_bRestoreNeeded = false;
    CompileEffect();
}

// Runs once per frame. Without a device or camera nothing is drawn, not even the depth pass, and a
// failed compile skips only the surface draw.
void CWaterfallPond::Render()
{
    if (!m_pDeviceManager)
        m_pDeviceManager = CDeviceManager::GetInstance();
    if (m_bRestoreNeeded)
        Restore();
    IDirect3DDevice9* device = m_pDeviceManager->GetDevice();
    if (!device || !m_pCamera)
        return;
    // m_World is only ever set to identity in this file, so the device's world transform is
    // identity for the surface, whose vertices were baked into world space.
    device->SetTransform(D3DTS_WORLD, &m_World);

    D3DXMATRIX scale, shift;
    D3DXMatrixScaling(&scale, m_ProjectionScale.x, m_ProjectionScale.y, m_ProjectionScale.z);
    // The Y shift is negated here and in the ProjectionShift parameter, so the depth pass and the
    // effect move in the same direction.
    D3DXMatrixTranslation(&shift, m_ProjectionShift.x, -m_ProjectionShift.y, m_ProjectionShift.z);

    D3DXMatrixIdentity(&m_World);
    m_pCamera->Apply(device);
    const D3DXMATRIX& view = m_pCamera->GetViewMatrix();
    const D3DXMATRIX& projection = m_pCamera->GetProjectionMatrix();
    m_WorldView = m_World * view;

    // The depth pass bakes shift and scale into its matrix, while the water effect gets plain view
    // and projection and receives scale and shift through its own parameters.
    m_WorldViewProjection = view * projection * shift * scale;
    RenderDepthTexture();
    m_WorldViewProjection = view * projection;
    UpdateEffectParameters();

    if (!m_pEffect)
        return;
    // With stenciling on, the surface is drawn only where the stencil value is not 1, and passing
    // pixels keep their stencil value.
    if (m_pDeviceManager->GetRenderState(D3DRS_STENCILENABLE))
    {
        m_pDeviceManager->SetRenderState(D3DRS_STENCILFUNC, D3DCMP_NOTEQUAL);
        m_pDeviceManager->SetRenderState(D3DRS_STENCILREF, 1);
        m_pDeviceManager->SetRenderState(D3DRS_STENCILMASK, 0xFF);
        m_pDeviceManager->SetRenderState(D3DRS_STENCILPASS, D3DSTENCILOP_KEEP);
    }
    UINT passes = 0;
    m_pEffect->Begin(&passes, 0);
    for (UINT pass = 0; pass < passes; ++pass)
    {
        // The FVF and a null vertex shader are set before each BeginPass, so any shader the pass
        // sets is applied after them.
        m_pDeviceManager->SetFVF(m_Surface.GetFVF());
        m_pDeviceManager->SetVertexShader(nullptr);
        m_pEffect->BeginPass(pass);
        m_Surface.Draw();
        m_pEffect->EndPass();
    }
    m_pEffect->End();
}

// ---------------------------------------------------------------------------
// The water effect

HRESULT CWaterfallPond::CompileEffect()
{
    // The macros depend on flags as they stand at call time, so a changed flag takes effect only
    // on the next compile.
    IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
    std::vector<D3DXMACRO> macros;
    if (m_bSpecularTexturePresent)
        macros.push_back({"USE_SPECULAR_PLANAR_TEXTURE", ""});
    if (m_bUseSpecularLight)
        macros.push_back({"USE_SPECULAR_LIGHTSOURCE", ""});
    if (m_bUseRefraction)
        macros.push_back({"USE_REFRACTION_TEXTURE", ""});
    if (m_bUseReflectionDepth)
        macros.push_back({"USE_REFLECTION_DEPTH_TEXTURE", ""});
    // The null entry ends the macro list, as the effect compiler expects.
    macros.push_back({nullptr, nullptr});

    // The old effect is released before the file is read, so any failure below leaves no effect
    // and zeroed handles.
    ReleaseEffect();
    std::vector<uint8_t> text;
    if (!ReadMainStorageFile(m_EffectFileName.c_str(), text))
    {
        // Reported like a failed compile; nothing is read.
        m_EffectErrorText = "the file cannot be opened";
        PrintToLog(&g_Log, "FAILED to compile effect %s (%s): %s\n", m_EffectFileName.c_str(), DXGetErrorString(E_FAIL),
                   m_EffectErrorText.c_str());
        return E_FAIL;
    }
    // The size passed to the compiler excludes the zero appended after it, which lets the text
    // also be read as a C string.
    const UINT size = UINT(text.size());
    text.push_back(0);

    ID3DXBuffer* errors = nullptr;
    const HRESULT hr = CreateShaderEffect(device, reinterpret_cast<const char*>(text.data()), size, macros.data(), 0,
                                          &m_pEffect, &errors);
    if (SUCCEEDED(hr))
    {
        m_EffectErrorText.clear();
        if (errors)
            errors->Release();
        BindEffectParameters();
        return hr;
    }
    m_pEffect = nullptr;
    if (errors)
    {
        const char* message = static_cast<const char*>(errors->GetBufferPointer());
        // The message length is bounded by the buffer size, so an error buffer without a
        // terminating zero is still copied correctly.
        m_EffectErrorText.assign(message, strnlen(message, errors->GetBufferSize()));
        errors->Release();
    }
    PrintToLog(&g_Log, "FAILED to compile effect %s (%s): %s\n", m_EffectFileName.c_str(), DXGetErrorString(hr),
               m_EffectErrorText.c_str());
    return hr;
}

// Looks up every parameter by semantic and writes the members' stored values into the new effect.
// This is how setters and tuning values applied while no effect existed reach the compiled effect.
void CWaterfallPond::BindEffectParameters()
{
    if (!m_pEffect)
        return;
    THandles& h = m_Handles;
    auto find = [this](const char* semantic) { return m_pEffect->GetParameterBySemantic(nullptr, semantic); };
    h.TextureDiffuse = find("TextureDiffuse");
    h.TextureBump[0] = find("TextureBump");
    h.TextureBump[1] = find("TextureBump1");
    h.TextureBump[2] = find("TextureBump2");
    // The specular and reflection-depth handles are looked up only when their macros were compiled
    // in, and otherwise stay null so writes to them do nothing.
    h.TextureSpecular = m_bSpecularTexturePresent ? find("TextureSpecular") : nullptr;
    h.TextureEnvironment = find("TextureEnvironment");
    h.TextureReflection = find("TextureReflection");
    h.TextureRefraction = find("TextureRefraction");
    h.TextureDepth = find("TextureDepth");
    h.TextureReflectionDepth = m_bUseReflectionDepth ? find("TextureReflectionDepth") : nullptr;
    h.MatrixWorld = find("MatrixWorld");
    h.MatrixWorldView = find("MatrixWorldView");
    h.MatrixWorldViewProjection = find("MatrixWorldViewProjection");
    h.BumpTexCoordDispl[0] = find("BumpTexCoordDispl1");
    h.BumpTexCoordDispl[1] = find("BumpTexCoordDispl2");
    h.BumpTexCoordDispl[2] = find("BumpTexCoordDispl3");
    h.BumpTexCoordTile = find("BumpTexCoordTile");
    h.BumpCorrection = find("BumpCorrection");
    h.RefractExpansionVertex = find("RefractExpansionVertex");
    h.RefractDisplVertex = find("RefractDisplVertex");
    h.RefractIntensityPixel = find("RefractIntensityPixel");
    h.RefractDepth = find("RefractDepth");
    h.RefractFogColor = find("RefractFogColor");
    h.RefractShadeColor = find("RefractShadeColor");
    h.RefractAttenuation = find("RefractAttenuation");
    h.ReflectIntensityVertex = find("ReflectIntensityVertex");
    h.ReflectIntensityPixel = find("ReflectIntensityPixel");
    h.ReflectShadeColor = find("ReflectShadeColor");
    h.ProjectionScale = find("ProjectionScale");
    h.ProjectionShift = find("ProjectionShift");
    h.FresnelPow = find("FresnelPow");
    h.BumpAttenuationMin = find("BumpAttenuationMin");
    h.BumpAttenuationMax = find("BumpAttenuationMax");
    h.EyePosition = find("EyePosition");
    h.FogDensity = find("FogDensity");
    h.FogDensity2 = find("FogDensity2");
    h.FogColor = find("FogColor");
    h.LightPosition = find("LightPosition");
    h.LightColor = find("LightColor");
    h.SpecularPower = find("SpecularPower");
    h.SpecularLevel = find("SpecularLevel");
    h.SpecularIntensityPixel = find("SpecularIntensityPixel");
    h.ReflectionContrast = find("ReflectionContrast");
    h.ReflectionBrightness = find("ReflectionBrightness");
    h.PlanarVsCubemapFactor = find("PlanarVsCubemapFactor");

    WriteTexture(h.TextureDiffuse, m_pDiffuseTexture);
    for (int i = 0; i < 3; ++i)
        WriteTexture(h.TextureBump[i], m_pBumpTexture[i]);
    WriteTexture(h.TextureEnvironment, m_pEnvironmentTexture);
    if (m_bSpecularTexturePresent)
        WriteTexture(h.TextureSpecular, m_pSpecularTexture);
    WriteTexture(h.TextureReflection, m_pReflectionTexture);
    WriteTexture(h.TextureRefraction, m_pRefractionTexture);
    if (h.TextureDepth)
        WriteTexture(h.TextureDepth, GetDepthTexture());

    WriteFloat(h.BumpTexCoordTile, m_fBumpTile);
    WriteVector(h.BumpCorrection, m_BumpCorrection);
    WriteFloat(h.RefractExpansionVertex, m_fRefractExpansionVertex);
    WriteFloat(h.RefractDisplVertex, m_fRefractDisplVertex);
    WriteFloat(h.RefractIntensityPixel, m_fRefractIntensityPixel);
    WriteFloat(h.RefractDepth, m_fRefractDepth);
    WriteVector(h.RefractFogColor, m_RefractFogColor);
    WriteVector(h.RefractShadeColor, m_RefractShadeColor);
    WriteFloat(h.RefractAttenuation, m_fRefractAttenuation);
    WriteFloat(h.ReflectIntensityVertex, m_fReflectIntensityVertex);
    WriteFloat(h.ReflectIntensityPixel, m_fReflectIntensityPixel);
    WriteVector(h.ReflectShadeColor, m_ReflectColor);
    // The effect receives half the projection scale in X and Y; a scale of (2,2) is sent as
    // (1,1,1,1), while Render uses the full value for the depth matrix.
    WriteVector(h.ProjectionScale, D3DXVECTOR4(m_ProjectionScale.x / 2, m_ProjectionScale.y / 2, 1, 1));
    WriteVector(h.ProjectionShift, D3DXVECTOR4(m_ProjectionShift.x, -m_ProjectionShift.y, 0, 0));
    WriteFloat(h.FresnelPow, m_fFresnelPow);
    WriteFloat(h.BumpAttenuationMin, m_fBumpAttenuationMin);
    WriteFloat(h.BumpAttenuationMax, m_fBumpAttenuationMax);
    WriteFloat(h.FogDensity, m_fFogDensity);
    WriteFloat(h.FogDensity2, m_fFogDensity2);
    WriteVector(h.FogColor, m_FogColor);
    WriteFloat(h.SpecularPower, m_fSpecularPower);
    WriteFloat(h.SpecularLevel, m_fSpecularLevel);
    WriteFloat(h.SpecularIntensityPixel, m_fSpecularIntensityPixel);
    WriteFloat(h.ReflectionBrightness, m_fReflectionBrightness);
    WriteFloat(h.ReflectionContrast, m_fReflectionContrast);
    WriteFloat(h.PlanarVsCubemapFactor, m_fPlanarVsCubemapFactor);
    // The reflection-depth slot is cleared whenever that option is compiled in.
    if (m_bUseReflectionDepth)
        WriteTexture(h.TextureReflectionDepth, nullptr);
}

// Runs after the depth pass each frame. It sends the matrices, the current depth texture, the bump
// scroll offsets, the eye position and, when specular lighting is on, the first light.
void CWaterfallPond::UpdateEffectParameters()
{
    if (!m_pEffect)
        return;
    THandles& h = m_Handles;
    if (h.MatrixWorld)
        m_pEffect->SetMatrix(h.MatrixWorld, &m_World);
    if (h.MatrixWorldView)
        m_pEffect->SetMatrix(h.MatrixWorldView, &m_WorldView);
    if (h.MatrixWorldViewProjection)
        m_pEffect->SetMatrix(h.MatrixWorldViewProjection, &m_WorldViewProjection);
    // The depth texture is written every frame because Restore may have created a new target since
    // the last bind.
    if (h.TextureDepth)
        WriteTexture(h.TextureDepth, GetDepthTexture());

    const float dt = float(m_Timer.GetElapsedTime());
    // Offsets grow by elapsed time times speed only for layers the effect declares; at speed 0.1
    // and dt 0.016, a layer moves 0.0016 per frame.
    for (int i = 0; i < 3; ++i)
    {
        if (!h.BumpTexCoordDispl[i])
            continue;
        m_BumpOffset[i].x += dt * m_BumpSpeed[i].x;
        m_BumpOffset[i].y += dt * m_BumpSpeed[i].y;
        WriteVector(h.BumpTexCoordDispl[i], D3DXVECTOR4(m_BumpOffset[i].x, m_BumpOffset[i].y, 0, 0));
    }
    if (m_pCamera)
    {
        const D3DXVECTOR3* eye = m_pCamera->GetWorldPosition();
        WriteVector(h.EyePosition, D3DXVECTOR4(eye->x, eye->y, eye->z, 0));
    }

    if (!m_bUseSpecularLight)
        return;
    // Only the first light in the list is used, with its position sent with w set to 1 and its
    // diffuse color as the light color.
    if (m_pLights && !m_pLights->GetLights().empty())
    {
        const Light* light = m_pLights->GetLights().front();
        const D3DLIGHT9& values = light->m_Light;
        WriteVector(h.LightPosition, D3DXVECTOR4(values.Position.x, values.Position.y, values.Position.z, 1));
        WriteVector(h.LightColor, D3DXVECTOR4(values.Diffuse.r, values.Diffuse.g, values.Diffuse.b, values.Diffuse.a));
        return;
    }
    // The first message is logged only when the effect declares a light parameter, and the second
    // only when no light list was given.
    if (m_pLights && (h.LightPosition || h.LightColor))
        PrintToLog(&g_Log, "Error: WaterfallPond effect needs to setup light parameters but scene (LightSystem) hasn't "
                           "light sources.\n");
    else if (!m_pLights)
        PrintToLog(&g_Log, "Error: WaterfallPond need to set light system.\n");
    // Specular lighting is switched off and a restore is flagged, so the next Render recompiles
    // the effect without the light-source macro.
    m_bUseSpecularLight = false;
    m_bRestoreNeeded = true;
}

// ---------------------------------------------------------------------------
// Tuning

void CWaterfallPond::RegisterTuning(const std::string& prefix, TuningControl* tuning, bool registerFog)
{
    // Links from an earlier registration are removed first, so registering again does not leave
    // duplicate handlers.
    if (m_pTuning)
        m_pTuning->RemoveOwnedParameterLinks(this);
    // The prefix, tuning and fog flag are stored even when tuning is null, so Restore can register
    // later.
    m_TuningPrefix = prefix;
    m_pTuning = tuning;
    m_bRegisterFog = registerFog;
    if (!tuning)
        return;
    const std::string& p = prefix;
    // A missing key is created with its default and marked used.
    auto defaultOf = [tuning](const std::string& key, float value) { tuning->GetValuePtrWithDefault(value, key); };
    auto link1 = [this, tuning](const std::string& key, const TuningControl::Handler1& handler) {
        tuning->AddParameterLink(key, TuningControl::Owned(this, handler));
    };
    // A value kept in a member and written to its effect parameter (the handle as bound then).
    auto linkParameter = [&link1, this](const std::string& key, float& member, const D3DXHANDLE& handle) {
        link1(key, [this, &member, &handle](float value) {
            member = value;
            WriteFloat(handle, value);
        });
    };

    // Bump layers.
    const char* attenuation = m_nLowQuality ? ".Bump.Attenuation_LowQuality" : ".Bump.Attenuation_HiQuality";
    defaultOf(p + ".Bump.TexCoord.Displ_X", 0.1f);
    defaultOf(p + ".Bump.TexCoord.Displ_Y", 0.1f);
    defaultOf(p + ".Bump.TexCoord.Displ_2X", 0.1f);
    defaultOf(p + ".Bump.TexCoord.Displ_2Y", 0.1f);
    defaultOf(p + ".Bump.TexCoord.Displ_3X", 0.1f);
    defaultOf(p + ".Bump.TexCoord.Displ_3Y", 0.1f);
    defaultOf(p + ".Bump.TexCoord.Tile", 5.0f);
    defaultOf(p + ".Bump.TexCoord.Correction_X", 0.5f);
    defaultOf(p + ".Bump.TexCoord.Correction_Y", 0.5f);
    defaultOf(p + attenuation + ".Min", 0.0f);
    defaultOf(p + attenuation + ".Max", 100000.0f);
    const char* displ[3][2] = {{".Bump.TexCoord.Displ_X", ".Bump.TexCoord.Displ_Y"},
                               {".Bump.TexCoord.Displ_2X", ".Bump.TexCoord.Displ_2Y"},
                               {".Bump.TexCoord.Displ_3X", ".Bump.TexCoord.Displ_3Y"}};
    // These keys drive scroll speeds in m_BumpSpeed, not offsets; UpdateEffectParameters turns
    // speeds into offsets each frame.
    for (int layer = 0; layer < 3; ++layer)
    {
        link1(p + displ[layer][0], [this, layer](float value) { m_BumpSpeed[layer].x = value; });
        link1(p + displ[layer][1], [this, layer](float value) { m_BumpSpeed[layer].y = value; });
    }
    linkParameter(p + ".Bump.TexCoord.Tile", m_fBumpTile, m_Handles.BumpTexCoordTile);
    // Z is fixed at 0.5, and only the X and Y correction come from tuning.
    tuning->AddParameterLink2(p + ".Bump.TexCoord.Correction_X", p + ".Bump.TexCoord.Correction_Y",
                              TuningControl::Owned(this, [this](float x, float y) {
                                  m_BumpCorrection = D3DXVECTOR4(x, y, 0.5f, 0);
                                  WriteVector(m_Handles.BumpCorrection, m_BumpCorrection);
                              }));
    linkParameter(p + attenuation + ".Min", m_fBumpAttenuationMin, m_Handles.BumpAttenuationMin);
    linkParameter(p + attenuation + ".Max", m_fBumpAttenuationMax, m_Handles.BumpAttenuationMax);

    // Water fog, under the scene's own fog keys.
    if (registerFog)
    {
        defaultOf("Fog.WaterDensity", 0.00001f);
        defaultOf("Fog.ColorR", 1.0f);
        defaultOf("Fog.ColorG", 0.0f);
        defaultOf("Fog.ColorB", 0.0f);
        // The density and its square are sent together; a density of 0.00001 gives 1e-10.
        link1("Fog.WaterDensity", [this](float value) {
            m_fFogDensity = value;
            m_fFogDensity2 = value * value;
            WriteFloat(m_Handles.FogDensity, m_fFogDensity);
            WriteFloat(m_Handles.FogDensity2, m_fFogDensity2);
        });
        tuning->AddParameterLink3("Fog.ColorR", "Fog.ColorG", "Fog.ColorB",
                                  TuningControl::Owned(this, [this](float r, float g, float b) {
                                      m_FogColor = D3DXVECTOR4(r, g, b, 1);
                                      WriteVector(m_Handles.FogColor, m_FogColor);
                                  }));
    }

    // The value is read as a switch: 1 turns wireframe on, and values of 0.5 or below turn it off.
    link1(p + ".WireframeMode", [this](float value) { m_bWireframe = value > 0.5f; });

    // Simple diffuse water stores its values in members only and writes no effect parameters here.
    if (m_bSimpleDiffuseWater)
    {
        defaultOf(p + ".Diffuse.Texture.Tiling_X", 1.0f);
        defaultOf(p + ".Diffuse.Texture.Tiling_Y", 1.0f);
        defaultOf(p + ".Diffuse.Texture.Speed_X", 0.0f);
        defaultOf(p + ".Diffuse.Texture.Speed_Y", 0.0f);
        defaultOf(p + ".Diffuse.Texture.Alpha", 0.7f);
        link1(p + ".Diffuse.Texture.Tiling_X", [this](float value) { m_fDiffuseTilingX = value; });
        link1(p + ".Diffuse.Texture.Tiling_Y", [this](float value) { m_fDiffuseTilingY = value; });
        link1(p + ".Diffuse.Texture.Speed_X", [this](float value) { m_fDiffuseSpeedX = value; });
        link1(p + ".Diffuse.Texture.Speed_Y", [this](float value) { m_fDiffuseSpeedY = value; });
        link1(p + ".Diffuse.Texture.Alpha", [this](float value) { m_fDiffuseAlpha = value; });
    }
    else
    {
        if (m_bUseRefraction)
        {
            defaultOf(p + ".Refraction.Intensity", 0.2f);
            defaultOf(p + ".Refraction.DepthFactor", 0.0002f);
            defaultOf(p + ".Refraction.FogColor.R", 0.0f);
            defaultOf(p + ".Refraction.FogColor.G", 1.0f);
            defaultOf(p + ".Refraction.FogColor.B", 0.0f);
            // The A default is registered, but the link below reads only R, G and B and sets alpha
            // to 1.
            defaultOf(p + ".Refraction.FogColor.A", 1.0f);
            defaultOf(p + ".Refraction.ShadeColor.R", 0.0f);
            defaultOf(p + ".Refraction.ShadeColor.G", 1.0f);
            defaultOf(p + ".Refraction.ShadeColor.B", 0.0f);
            linkParameter(p + ".Refraction.Intensity", m_fRefractIntensityPixel, m_Handles.RefractIntensityPixel);
            tuning->AddParameterLink3(p + ".Refraction.FogColor.R", p + ".Refraction.FogColor.G",
                                      p + ".Refraction.FogColor.B",
                                      TuningControl::Owned(this, [this](float r, float g, float b) {
                                          SetRefractionFogColor(D3DXVECTOR4(r, g, b, 1));
                                      }));
            link1(p + ".Refraction.DepthFactor", [this](float value) { m_fDepthFactor = value; });
            // No default is registered for the attenuation key before it is linked.
            linkParameter(p + ".Refraction.Attenuation", m_fRefractAttenuation, m_Handles.RefractAttenuation);
        }
        // The shade color is linked whether or not refraction is on, but its defaults are
        // registered only in the refraction branch.
        tuning->AddParameterLink3(p + ".Refraction.ShadeColor.R", p + ".Refraction.ShadeColor.G",
                                  p + ".Refraction.ShadeColor.B",
                                  TuningControl::Owned(this, [this](float r, float g, float b) {
                                      m_RefractShadeColor = D3DXVECTOR4(r, g, b, 1);
                                      WriteVector(m_Handles.RefractShadeColor, m_RefractShadeColor);
                                  }));

        defaultOf(p + ".Reflection.Intensity", 0.1f);
        defaultOf(p + ".Reflection.FresnelPow", 3.0f);
        defaultOf(p + ".Reflection.Color.R", 1.0f);
        defaultOf(p + ".Reflection.Color.G", 0.0f);
        defaultOf(p + ".Reflection.Color.B", 0.0f);
        defaultOf(p + ".Reflection.Color.A", 1.0f);
        defaultOf(p + ".Reflection.Contrast", 1.0f);
        defaultOf(p + ".Reflection.Brightness", 1.0f);
        defaultOf(p + ".Reflection.PlanarVsCubemapFactor", 2.0f);
        linkParameter(p + ".Reflection.Intensity", m_fReflectIntensityPixel, m_Handles.ReflectIntensityPixel);
        linkParameter(p + ".Reflection.FresnelPow", m_fFresnelPow, m_Handles.FresnelPow);
        tuning->AddParameterLink3(p + ".Reflection.Color.R", p + ".Reflection.Color.G", p + ".Reflection.Color.B",
                                  TuningControl::Owned(this, [this](float r, float g, float b) {
                                      m_ReflectColor = D3DXVECTOR4(r, g, b, 1);
                                      WriteVector(m_Handles.ReflectShadeColor, m_ReflectColor);
                                  }));
        linkParameter(p + ".Reflection.Contrast", m_fReflectionContrast, m_Handles.ReflectionContrast);
        linkParameter(p + ".Reflection.Brightness", m_fReflectionBrightness, m_Handles.ReflectionBrightness);
        linkParameter(p + ".Reflection.PlanarVsCubemapFactor", m_fPlanarVsCubemapFactor,
                      m_Handles.PlanarVsCubemapFactor);

        defaultOf(p + ".ProjectionScale.X", 1.0f);
        defaultOf(p + ".ProjectionScale.Y", 1.0f);
        defaultOf(p + ".ProjectionScale.Z", 1.0f);
        defaultOf(p + ".ProjectionScale.W", 1.0f);
        // All four components are stored for the depth-pass matrix in Render, while the effect
        // gets half of X and Y, the same as in BindEffectParameters.
        tuning->AddParameterLink4(p + ".ProjectionScale.X", p + ".ProjectionScale.Y", p + ".ProjectionScale.Z",
                                  p + ".ProjectionScale.W",
                                  TuningControl::Owned(this, [this](float x, float y, float z, float w) {
                                      m_ProjectionScale = D3DXVECTOR4(x, y, z, w);
                                      WriteVector(m_Handles.ProjectionScale, D3DXVECTOR4(x / 2, y / 2, 1, 1));
                                  }));
    }

    // Specular keys are linked only when specular lighting was on at registration; turning it on
    // later does not add them.
    if (m_bUseSpecularLight)
    {
        defaultOf(p + ".Specular.Power", 40.0f);
        defaultOf(p + ".Specular.Level", 2.0f);
        defaultOf(p + ".Specular.Intensity", 1.0f);
        linkParameter(p + ".Specular.Power", m_fSpecularPower, m_Handles.SpecularPower);
        linkParameter(p + ".Specular.Level", m_fSpecularLevel, m_Handles.SpecularLevel);
        linkParameter(p + ".Specular.Intensity", m_fSpecularIntensityPixel, m_Handles.SpecularIntensityPixel);
    }

    // Going through the setter rebuilds the clip plane as soon as the value changes.
    link1(p + ".ClipPlaneShift", [this](float value) { SetClipPlaneShift(value); });
}
