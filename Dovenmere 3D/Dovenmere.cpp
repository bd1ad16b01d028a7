#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/EventManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/QualityDefaults.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{
const char* const ProductName = "Dovenmere";
}

GeomObject* CDovenmere::s_pSkyboxObject = nullptr;
bool CDovenmere::s_bSkyboxObjectLookedUp = false;

CDovenmere::CDovenmere(std::string commandLine)
    : CScreensaverApp(std::move(commandLine))
    , m_pSkyboxScene(nullptr)
    , m_bLargeSkybox(true)
    , m_pLastActiveCamera(nullptr)
    , m_bCameraStepDone(false)
    , m_bProjectionShadows(false)
    , m_nHighShadowQuality(0)
    , m_nPeopleQuality(1)
    , m_nBoidQuality(1)
    , m_bLeaves(false)
    , m_bEnvBumpOff(true)
    , m_bLowestQuality(true)
    , m_bSunRays(false)
    , m_nWaterQuality(1)
{
    m_strAppName = ProductName;
    m_strTitle = m_strAppName + " 3D Screensaver";
    m_strWallpaperTitle = m_strAppName + " 3D Animated Wallpaper";
    std::string id = ProductName;
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    m_strProductId = id;
    m_strVersion = "1.0";
}

CDovenmere::~CDovenmere()
{
    delete m_pSkyboxScene;
}

void CDovenmere::GetAdapterQualityInputs(DWORD& vendorId, DWORD& shaderVersion, DWORD& memoryMegabytes)
{
    vendorId = 0;
    DWORD pixelShaderVersion = 0;
    if (m_dwNumAdapters > 0)
        vendorId = m_Adapters[0].d3dAdapterIdentifier.VendorId;
    if (m_pd3dDevice)
        pixelShaderVersion = m_d3dCaps.PixelShaderVersion;
    // Before the frame has enumerated the adapters, ask Direct3D for adapter 0.
    if (m_dwNumAdapters == 0 || !m_pd3dDevice)
    {
        if (IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION))
        {
            D3DADAPTER_IDENTIFIER9 identifier = {};
            if (m_dwNumAdapters == 0 && SUCCEEDED(d3d->GetAdapterIdentifier(0, 0, &identifier)))
                vendorId = identifier.VendorId;
            D3DCAPS9 caps = {};
            if (!m_pd3dDevice && SUCCEEDED(d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps)))
                pixelShaderVersion = caps.PixelShaderVersion;
            d3d->Release();
        }
    }
    shaderVersion = D3DSHADER_VERSION_MAJOR(pixelShaderVersion) * 10 + D3DSHADER_VERSION_MINOR(pixelShaderVersion);
    memoryMegabytes = GetVideoMemoryViaDirectDraw() >> 20;
}

void CDovenmere::SetDefaultSettings()
{
    CScreensaverApp::SetDefaultSettings();
    DWORD vendorId = 0, shaderVersion = 0, memoryMegabytes = 0;
    GetAdapterQualityInputs(vendorId, shaderVersion, memoryMegabytes);
    WriteAdapterQualityDefaults(m_Settings, vendorId, shaderVersion, memoryMegabytes);
    m_Settings.Get("ControlledCamera.Enable") = SettingsValue(0);
}

void CDovenmere::ApplyGraphicsQuality()
{
    const int q = GetIntSetting("GraphicsQuality");
    m_bHighQualityTextures = q >= 2 ? 1 : 0;
    m_bProjectionShadows = q >= 3;
    m_bLargeSkybox = q >= 3;
    m_nHighShadowQuality = q >= 4 ? 1 : 0;
    m_nPeopleQuality = q + 1;
    m_nBoidQuality = q + 1;
    m_bLeaves = q >= 2;
    m_bEnvBumpOff = true;
    if (q >= 3)
        m_bEnvBumpOff = *m_Tuning.GetValuePtrWithDefault(0.0f, "DisableEnvBump") > 0.5f;
    m_bLowestQuality = q == 0;
    m_bSunRays = q >= 3;
    m_nWaterQuality = q < 2 ? 1 : 2;
    // Without pixel shader 1.4 there is no shader water and no environment bump.
    if (static_cast<unsigned>(m_d3dCaps.PixelShaderVersion) < 0xFFFF0104u)
    {
        m_nWaterQuality = 0;
        m_bEnvBumpOff = true;
    }
}

// The scene is not built yet: nothing to load, move or draw.
HRESULT CDovenmere::FrameMove() { return S_OK; }
HRESULT CDovenmere::LoadScene()
{
    ApplyGraphicsQuality();
    return S_OK;
}
HRESULT CDovenmere::DeleteSceneObjects() { return S_OK; }
HRESULT CDovenmere::RenderScene() { return S_OK; }

void CDovenmere::OnChange(const std::string& path, const float&)
{
    if (path.compare(0, std::strlen("CameraSelector"), "CameraSelector") == 0)
        SelectInitialCamera();
}

float CDovenmere::GetCurrentAspectRatio() const
{
    if (m_bWidescreenEmulation)
        return m_fEmulatedAspectRatio;
    if (m_d3dsdBackBuffer.Width > 0 && m_d3dsdBackBuffer.Height > 0)
        return static_cast<float>(m_d3dsdBackBuffer.Width) / static_cast<float>(m_d3dsdBackBuffer.Height);
    return 4.0f / 3.0f;
}

namespace
{
// The main scene's cameras in name order.
std::vector<Camera*> SceneCameras(Scene* scene)
{
    std::vector<Camera*> cameras;
    if (!scene)
        return cameras;
    for (Object* object : scene->GetObjects(".*"))
        if (object && object->GetType() == 2)
            cameras.push_back(static_cast<Camera*>(object));
    return cameras;
}
} // namespace

void CDovenmere::InitCameras()
{
    // A 16-bit depth buffer needs the near plane further out.
    float nearPlane = 300.0f;
    IDirect3DSurface9* depth = nullptr;
    if (m_pd3dDevice && SUCCEEDED(m_pd3dDevice->GetDepthStencilSurface(&depth)) && depth)
    {
        D3DSURFACE_DESC desc = {};
        if (SUCCEEDED(depth->GetDesc(&desc)) && desc.Format == D3DFMT_D16)
            nearPlane = 1000.0f;
        depth->Release();
    }
    const float aspect = GetCurrentAspectRatio();
    for (Camera* camera : SceneCameras(m_pMainScene))
    {
        camera->SetAspect(aspect);
        camera->SetNearPlane(nearPlane);
        int group = 0, seconds = 0;
        if (std::sscanf(camera->GetName().c_str(), "Camera%d_%d", &group, &seconds) == 2)
        {
            CameraEntry entry;
            entry.camera = camera;
            entry.duration = static_cast<float>(seconds);
            entry.group = group;
            m_CameraSelector.AddCamera(entry);
        }
    }
    SelectInitialCamera();
}

void CDovenmere::SelectInitialCamera()
{
    const int group = static_cast<int>(*m_Tuning.GetValuePtr("CameraSelector.InitialCameraGroup"));
    const int last = static_cast<int>(m_CameraSelector.m_Groups.m_Items.size()) - 1;
    m_CameraSelector.m_nInitialGroup = std::max(0, std::min(last, std::max(group - 1, 0)));
}

void CDovenmere::ApplyControlledCameraTuning()
{
    if (!m_pMainScene)
        return;
    if (*m_Tuning.GetValuePtr("ControlledCamera.Enable") > 0.0f)
    {
        // The free camera comes with the controlled camera; until then the active camera stays.
    }
    else if (*m_Tuning.GetValuePtr("CameraSelector.Enable") > 0.0f)
    {
        m_CameraSelector.SetFadeTime(*m_Tuning.GetValuePtr("CameraSelector.BlackTime"));
        Camera* camera = m_CameraSelector.Update();
        m_fFadeLevel = m_CameraSelector.GetFade();
        if (camera)
            m_pMainScene->SetActiveCamera(camera);
    }
    else
    {
        const int number = static_cast<int>(*m_Tuning.GetValuePtr("CameraNo"));
        const std::vector<Camera*> cameras = SceneCameras(m_pMainScene);
        if (number >= 0 && number < static_cast<int>(cameras.size()))
            m_pMainScene->SetActiveCamera(cameras[number]);
        if (Camera* active = m_pMainScene->GetActiveCamera())
            active->m_bSwapYZ = false;
    }

    Camera* active = m_pMainScene->GetActiveCamera();
    if (active && m_pd3dDevice)
        active->Apply(m_pd3dDevice);
    if (!m_bCameraStepDone)
    {
        m_bCameraStepDone = true;
        m_pLastActiveCamera = active;
    }
    else if (active != m_pLastActiveCamera)
    {
        EventManager::GetInstance()->NotifyEvent(ET_CAMERA_CHANGED);
        m_pLastActiveCamera = active;
    }
}

void CDovenmere::InitSkybox()
{
    if (!m_pSkyboxScene)
        return;
    // The sky's diffuse textures get one level and their stored size.
    const UINT mipLevels = DiffuseMipLevels;
    DiffuseMipLevels = 1;
    Map::CTextureSizeModifier* sizeModifier = Map::GetTextureSizeModifier();
    Map::SetTextureSizeModifier(nullptr);
    const char* pack = m_bLargeSkybox ? "Skybox2048.vexa" : "Skybox1024.vexa";
    m_pSkyboxScene->Load(pack, nullptr);
    PrintToLog(&g_Log, "Loading %s\n", pack);
    DiffuseMipLevels = mipLevels;
    Map::SetTextureSizeModifier(sizeModifier);

    GeomObject* sky = m_pSkyboxScene->GetGeomObject("Skybox01");
    if (!sky)
        return;
    sky->SetZWriteEnable(FALSE);
    for (unsigned int i = 0; i < sky->GetNumMeshes(); ++i)
        sky->GetMesh(i)->m_bVisibilityTest = false;
}

void CDovenmere::RenderSkybox()
{
    if (!s_bSkyboxObjectLookedUp)
    {
        s_bSkyboxObjectLookedUp = true;
        s_pSkyboxObject = m_pSkyboxScene ? m_pSkyboxScene->GetGeomObject("Skybox01") : nullptr;
    }
    Camera* camera = m_pMainScene ? m_pMainScene->GetActiveCamera() : nullptr;
    if (!camera || !m_pDeviceManager)
        return;
    m_pDeviceManager->PushStates();
    m_pDeviceManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    camera->Apply(m_pd3dDevice);
    // Depth before the division is a constant just inside the far plane: nothing clips the sky.
    D3DXMATRIX projection = camera->GetProjectionMatrix();
    projection._33 = 0.0f;
    projection._43 = 0.999998987f;
    const D3DXMATRIX saved = m_pDeviceManager->GetTransformSlot(D3DTS_PROJECTION);
    m_pDeviceManager->SetTransform(D3DTS_PROJECTION, &projection);
    DrawSkyboxObject(m_pd3dDevice);
    m_pDeviceManager->SetTransform(D3DTS_PROJECTION, &saved);
    m_pDeviceManager->PopStates();
}

void CDovenmere::DrawSkyboxObject(IDirect3DDevice9* device)
{
    GeomObject* sky = s_pSkyboxObject;
    if (!sky)
        return;
    sky->SetVisible(true, false);
    for (unsigned int i = 0; i < sky->GetChildCount(); ++i)
        if (IsGeomObject(sky->GetChild(i)))
            static_cast<GeomObject*>(sky->GetChild(i))->SetVisible(true, true);
    for (unsigned int i = 0; i < sky->GetNumMeshes(); ++i)
        sky->RenderMesh(device, i);
    sky->SetVisible(false, false);
    for (unsigned int i = 0; i < sky->GetChildCount(); ++i)
        if (IsGeomObject(sky->GetChild(i)))
            static_cast<GeomObject*>(sky->GetChild(i))->SetVisible(false, true);
}
