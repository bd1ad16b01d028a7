#include "Dovenmere.h"

#include <Engine/Log.h>
#include <Engine/QualityDefaults.h>

#include <algorithm>
#include <cctype>

namespace
{
const char* const ProductName = "Dovenmere";
}

CDovenmere::CDovenmere(std::string commandLine)
    : CScreensaverApp(std::move(commandLine))
    , m_bProjectionShadows(false)
    , m_bLargeSkyBox(false)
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

CDovenmere::~CDovenmere() {}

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
    m_bLargeSkyBox = q >= 3;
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
void CDovenmere::OnChange(const std::string&, const float&) {}
