/*
 * Projects a texture from a projector camera onto chosen receiver objects using fixed-function
 * texture-coordinate generation, and blends the result into the frame. Callers set both cameras
 * and register objects. Validate checks that the device accepts the shadow states and enables the
 * effect, UpdateCamera rebuilds the texture matrix from the viewing camera, and Render draws each
 * receiver mesh with those states between PushStates and PopStates. The texture is either borrowed
 * through SetTexture or loaded and owned through LoadTexture, as m_bTextureOwned records. The
 * projection camera is also published in the shared g_pProjectorCamera.
 */
#include "Engine/Shadows.h"

#include "Engine/Camera.h"
#include "Engine/DeviceManager.h"
#include "Engine/Effect/Material.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Mesh.h"
#include "Engine/Scene.h"
#include "Engine/Storage.h"
#include "Engine/TexMap.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
// Returns the float's bit pattern, since Direct3D takes float render states such as depth bias
// packed in a DWORD.
DWORD FloatBits(float value)
{
    DWORD bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
} // namespace

ProjectionShadows::ProjectionShadows(Scene* scene)
    : m_pWrapper(CDeviceManager::GetInstance()), m_pTexture(nullptr), m_bTextureOwned(false), m_pCamera(nullptr),
      m_pProjectionCamera(nullptr), m_pScene(scene), m_bEnabled(false)
{
    D3DXMatrixIdentity(&m_TextureMatrix);
}

ProjectionShadows::~ProjectionShadows()
{
    ReleaseOwnedTexture();
    // The shared projector pointer is cleared only while it still names this object's camera.
    if (m_pProjectionCamera && g_pProjectorCamera == m_pProjectionCamera)
        g_pProjectorCamera = nullptr;
}

void ProjectionShadows::ReleaseOwnedTexture()
{
    // Only a texture this object loaded is released; a borrowed one is just forgotten.
    if (m_bTextureOwned && m_pTexture)
        m_pTexture->Release();
    m_pTexture = nullptr;
    m_bTextureOwned = false;
}

void ProjectionShadows::SetTexture(IDirect3DTexture9* texture)
{
    // A borrowed texture is never released here. An owned one is released unless the same pointer
    // is passed back, in which case it becomes borrowed.
    if (m_bTextureOwned && m_pTexture != texture)
        ReleaseOwnedTexture();
    m_pTexture = texture;
    m_bTextureOwned = false;
}

void ProjectionShadows::OnDeviceLost()
{
    // Only a borrowed pointer is dropped; an owned texture is kept.
    if (!m_bTextureOwned)
        m_pTexture = nullptr;
}

void ProjectionShadows::LoadTexture(const std::string& fileName)
{
    ReleaseOwnedTexture();
    Storage::CMainStorage* storage = GetMainStorage();
    Storage::IStorageFile* file = storage->OpenFile(fileName.c_str());
    IDirect3DTexture9* texture = nullptr;
    if (!file)
        PrintToLog(&g_Log, "Error: Failed to open projection texture file name \"%s\".\n", fileName.c_str());
    else
    {
        // A zero-size file skips the read and passes an empty buffer to the texture loader.
        std::vector<uint8_t> data(file->GetSize());
        if (!data.empty())
            file->Read(data.data(), static_cast<uint32_t>(data.size()));
        CDeviceManager* wrapper = CDeviceManager::GetInstance();
        if (FAILED(wrapper->CreateTextureFromFileInMemoryEx(data.data(), static_cast<UINT>(data.size()), D3DX_DEFAULT,
                                                            D3DX_DEFAULT, 1, D3DFMT_A8R8G8B8, D3DX_FILTER_TRIANGLE,
                                                            D3DX_FILTER_TRIANGLE, nullptr, &texture)))
            texture = nullptr;
        storage->CloseFile(file);
    }
    m_pTexture = texture;
    m_bTextureOwned = true;
}

void ProjectionShadows::SetCamera(Camera* camera)
{
    if (!camera)
        PrintToLog(&g_Log, "ERROR: Trying to add NULL as camera for projection shadows");
    m_pCamera = camera;
}

void ProjectionShadows::SetProjectionCamera(Camera* camera)
{
    if (!camera)
        PrintToLog(&g_Log, "ERROR: Trying to add NULL as proj camera for projection shadows");
    // The previous camera is unpublished only if the shared pointer still names it, so another
    // owner's camera is left alone.
    if (m_pProjectionCamera && g_pProjectorCamera == m_pProjectionCamera)
        g_pProjectorCamera = nullptr;
    m_pProjectionCamera = camera;
    // The projection maps (the fountain water) project from the shadow camera too.
    if (camera)
        g_pProjectorCamera = camera;
}

void ProjectionShadows::AddShadowedObject(const std::string& name)
{
    // A missing scene or an unknown name is logged and adds nothing.
    GeomObject* object = m_pScene ? m_pScene->GetGeomObject(name) : nullptr;
    if (!object)
    {
        PrintToLog(&g_Log, "ERROR: Trying to add NULL to shadowed objects. Object name: \"%s\"\n", name.c_str());
        return;
    }
    m_ShadowedObjects.push_back(object);
}

void ProjectionShadows::AddShadowedObject(GeomObject* object)
{
    if (object)
        m_ShadowedObjects.push_back(object);
}

void ProjectionShadows::AddAlphaShadowedObject(const std::string& name)
{
    GeomObject* object = m_pScene ? m_pScene->GetGeomObject(name) : nullptr;
    if (!object)
    {
        PrintToLog(&g_Log, "ERROR: Trying to add NULL to alpha shadowed objects. Object name: \"%s\"\n",
                   name.c_str());
        return;
    }
    m_AlphaShadowedObjects.push_back(object);
}

bool ProjectionShadows::IsAlphaShadowed(GeomObject* object) const
{
    // Linear search by pointer.
    return std::find(m_AlphaShadowedObjects.begin(), m_AlphaShadowedObjects.end(), object) !=
           m_AlphaShadowedObjects.end();
}

void ProjectionShadows::UpdateCamera(Camera* camera)
{
    // Does nothing until Validate has enabled the effect. The matrices need both cameras.
    if (!m_bEnabled)
        return;
    m_pCamera = camera;
    if (m_pCamera && m_pProjectionCamera)
        UpdateMatrices();
}

void ProjectionShadows::UpdateMatrices()
{
    // Both view matrices are refreshed before they are read.
    m_pProjectionCamera->UpdateView();
    m_pCamera->UpdateView();
    D3DXMATRIX inverseView;
    D3DXMatrixInverse(&inverseView, nullptr, &m_pCamera->GetViewMatrix());
    // Maps projected x and y from [-1, 1] to texture space with y flipped: u = 0.5x + 0.5w and v =
    // -0.5y + 0.5w, so clip point (1, 1) with w = 1 lands at u = 1, v = 0.
    const D3DXMATRIX bias(0.5f, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0, 1);
    // Camera-space positions go back to world space through the inverse view, then through the
    // projector's view and projection, then the bias.
    m_TextureMatrix = inverseView * m_pProjectionCamera->GetViewMatrix() *
                      m_pProjectionCamera->GetProjectionMatrix() * bias;
}

void ProjectionShadows::SetProjectionStage(DWORD borderColour)
{
    CDeviceManager* w = m_pWrapper ? m_pWrapper : CDeviceManager::GetInstance();
    w->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    w->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    w->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    w->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    // Border addressing paints the given colour wherever the projection falls outside the texture.
    w->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_BORDER);
    w->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_BORDER);
    w->SetSamplerState(0, D3DSAMP_BORDERCOLOR, borderColour);
    w->SetTexture(0, m_pTexture);
    // Coordinates come from the camera-space position, transformed by m_TextureMatrix and divided
    // by their fourth component.
    w->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, D3DTSS_TCI_CAMERASPACEPOSITION);
    w->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_COUNT4 | D3DTTFF_PROJECTED);
    w->SetTransform(D3DTS_TEXTURE0, &m_TextureMatrix);
}

void ProjectionShadows::SetShadowStates()
{
    SetProjectionStage(0x007F7F7F);
    CDeviceManager* w = m_pWrapper ? m_pWrapper : CDeviceManager::GetInstance();
    w->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    w->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    w->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    w->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    // With source factor DESTCOLOR and destination factor SRCCOLOR, the result is src*dst +
    // dst*src = 2*src*dst.
    w->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_DESTCOLOR);
    w->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_SRCCOLOR);
    // A small negative depth bias, passed as float bits, so the receiver drawn again over itself
    // passes the depth test; depth writes are off.
    w->SetRenderState(D3DRS_DEPTHBIAS, FloatBits(-0.000001f));
    w->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
}

void ProjectionShadows::SetAlphaShadowStates(Material* material)
{
    SetProjectionStage(0x00FFFFFF);
    CDeviceManager* w = m_pWrapper ? m_pWrapper : CDeviceManager::GetInstance();
    w->SetRenderState(D3DRS_TEXTUREFACTOR, 0x007F7F7F);
    // Stage 1 adds the texture factor and stage 2 subtracts it again, with each stage's result
    // saturated in between.
    for (DWORD stage : {1u, 2u})
    {
        w->SetTextureStageState(stage, D3DTSS_COLORARG1, D3DTA_CURRENT);
        w->SetTextureStageState(stage, D3DTSS_COLORARG2, D3DTA_TFACTOR);
        w->SetTextureStageState(stage, D3DTSS_COLOROP, stage == 1 ? D3DTOP_ADD : D3DTOP_SUBTRACT);
        w->SetTextureStageState(stage, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
        w->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    }
    // Stage 3 keeps the colour and takes alpha from the material's diffuse-alpha map, for the
    // alpha test against the material's reference value.
    Map* alphaMap = material ? material->GetMap(MapKind_DiffuseAlpha) : nullptr;
    w->SetTexture(3, alphaMap ? alphaMap->GetTexture() : nullptr);
    w->SetTextureStageState(3, D3DTSS_COLORARG1, D3DTA_CURRENT);
    w->SetTextureStageState(3, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    w->SetTextureStageState(3, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    w->SetTextureStageState(3, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    w->SetTextureStageState(3, D3DTSS_TEXCOORDINDEX, alphaMap ? alphaMap->GetTexCoordIndex() : 0);
    w->SetTextureStageState(3, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
    w->SetTextureStageState(4, D3DTSS_COLOROP, D3DTOP_DISABLE);
    w->SetTextureStageState(4, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    w->SetRenderState(D3DRS_ALPHAREF, material ? static_cast<DWORD>(material->GetAlphaRef()) : 0);
    w->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    w->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    w->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_DESTCOLOR);
    w->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_SRCCOLOR);
}

bool ProjectionShadows::Validate()
{
    // Without both cameras the effect stays in its current enabled state and false is returned.
    if (!m_pCamera || !m_pProjectionCamera)
        return false;
    m_bEnabled = true;
    CDeviceManager* w = m_pWrapper ? m_pWrapper : CDeviceManager::GetInstance();
    IDirect3DDevice9* device = w->GetDevice();
    // Pass 0 checks the plain shadow states on receivers, pass 1 the alpha states for each
    // alpha-shadowed mesh's material, with states pushed and popped around each object.
    for (int pass = 0; pass < 2; ++pass)
    {
        const std::vector<GeomObject*>& objects = pass == 0 ? m_ShadowedObjects : m_AlphaShadowedObjects;
        for (GeomObject* object : objects)
        {
            w->PushStates();
            for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
            {
                if (pass == 0)
                    SetShadowStates();
                else
                    SetAlphaShadowStates(object->GetMesh(i)->GetMaterial());
                DWORD passes = 0;
                // Any state setup the device cannot handle disables the effect and ends
                // validation. The pushed states are popped before returning.
                if (device->ValidateDevice(&passes) != D3D_OK)
                {
                    m_bEnabled = false;
                    w->PopStates();
                    return false;
                }
            }
            w->PopStates();
        }
    }
    // The receivers are lit without their light maps from now on.
    for (GeomObject* object : m_ShadowedObjects)
        for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
        {
            // Changes the receivers' materials permanently; nothing in this class turns the light
            // map back on.
            Material* material = object->GetMesh(i)->GetMaterial();
            if (material && material->IsMapUsed(MapKind_Light))
                material->SetMapUsed(MapKind_Light, false);
        }
    // Also true when no objects are registered.
    return true;
}

void ProjectionShadows::Render(Camera* camera)
{
    if (!m_bEnabled)
        return;
    m_pCamera = camera;
    if (!m_pCamera || !m_pProjectionCamera)
        return;
    // The device manager is fetched lazily if none was held.
    if (!m_pWrapper)
        m_pWrapper = CDeviceManager::GetInstance();
    IDirect3DDevice9* device = m_pWrapper->GetDevice();
    m_pWrapper->PushStates();
    // Only m_ShadowedObjects are drawn here.
    for (GeomObject* object : m_ShadowedObjects)
        for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
        {
            Mesh* mesh = object->GetMesh(i);
            Material* material = mesh->GetMaterial();
            // The material is taken off for the draw and put back from a local afterwards, so the
            // draw uses the states SetShadowStates just set.
            mesh->DetachMaterial();
            SetShadowStates();
            object->RenderMesh(device, i);
            mesh->SetMaterial(material);
        }
    m_pWrapper->PopStates();
}
