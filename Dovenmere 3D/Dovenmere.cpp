/*
 * Sets up and runs the product's scene class. The constructor fills its identity texts. The
 * defaults and ApplyGraphicsQuality turn the adapter and the "GraphicsQuality" setting into
 * quality members, which LoadScene then reads while it parses and loads the scene packs and runs
 * each feature's set-up in a fixed order. Each frame, FrameMove moves only sounds and music, while
 * RenderScene runs the camera step and the animation, script, unit and boid updates, then the
 * drawing phases inside one binding scope. OnChange re-applies the tuning group that a changed
 * path begins with, and DeleteSceneObjects and the destructor release what loading created.
 */
#include "Dovenmere.h"
#include "SceneObjectRange.h"

#include <Engine/Camera.h>
#include <Engine/ControlledCamera.h>
#include <Engine/DXUtil.h>
#include <Engine/DebugInfo.h>
#include <Engine/Effect/Material.h>
#include <Engine/DeviceManager.h>
#include <Engine/EngineHelpers.h>
#include <Engine/EventManager.h>
#include <Engine/FramePhases.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Octree.h>
#include <Engine/QualityDefaults.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
// Source of the app name, both titles and the product id; the constructor derives the id by
// removing spaces and lowering case, so "Dovenmere" gives "dovenmere".
const char* const ProductName = "Dovenmere";
// Progress steps that the sound set-up reports while it loads the sounds.
const int SoundProgressSteps = 286;

// A colour channel from a tuning value: 0 at or below 0, 255 at or above 1, else rounded.
DWORD ClampedChannel(float value)
{
    // Rounds to the nearest step: 0.5 gives 0.5 * 255 + 0.5 = 128.0, so 128; 1.2 gives 255 and
    // -0.3 gives 0.
    if (value >= 1.0f)
        return 255;
    if (value <= 0.0f)
        return 0;
    return static_cast<DWORD>(value * 255.0f + 0.5f);
}

// Direct3D takes float render and sampler states as the float's bit pattern in a DWORD; memcpy
// copies the bits without a conversion, so 1.0f becomes 0x3F800000.
DWORD FloatBits(float value)
{
    DWORD bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
} // namespace

// Unlike ClampedChannel this truncates, so 0.5 gives 127 (127.5 cut down) where the ambient
// channel would give 128; a NaN fails the first test and gives 0.
DWORD TruncatedFogChannel(float value)
{
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return 255;
    return static_cast<DWORD>(value * 255.0f);
}

// Shared by every instance and looked up by the first RenderSkybox; DeleteSceneObjects sets it
// back to null when the sky-box scene goes.
GeomObject* CDovenmere::s_pSkyboxObject = nullptr;
bool CDovenmere::s_bSkyboxObjectLookedUp = false;

// The quality members start with defaults here, but LoadScene overwrites them all through
// ApplyGraphicsQuality before any feature reads them.
CDovenmere::CDovenmere(std::string commandLine)
    : CScreensaverApp(std::move(commandLine))
    , m_pEnvironmentTextures{}
    , m_bGlow(true)
    , m_pSkyboxScene(nullptr)
    , m_bLargeSkybox(true)
    , m_pLastActiveCamera(nullptr)
    , m_bCameraStepDone(false)
    , m_pFountainObject(nullptr)
    , m_pDroppedFountainWater(nullptr)
    , m_pLeavesController(nullptr)
    , m_pGrassController(nullptr)
    , m_bGrassFogRead(false)
    , m_GrassFog()
    , m_pLoopSounds{}
    , m_bProjectionShadows(true)
    , m_nHighShadowQuality(1)
    , m_nPeopleQuality(5)
    , m_nBoidQuality(5)
    , m_bLeaves(true)
    , m_bEnvBumpOff(false)
    , m_bLowestQuality(false)
    , m_bSunRays(true)
    , m_nWaterQuality(2)
{
    m_strAppName = ProductName;
    m_strTitle = m_strAppName + " 3D Screensaver";
    m_strWallpaperTitle = m_strAppName + " 3D Animated Wallpaper";
    std::string id = ProductName;
    // The lambda takes an unsigned char so that tolower never receives a negative value from a
    // char above 127.
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    m_strProductId = id;
    m_strVersion = "1.0";
}

// Releases shadows and scene features before the sky-box scene is deleted; an environment texture
// already released by DeleteSceneObjects is null there, so it is not released twice.
CDovenmere::~CDovenmere()
{
    DeleteShadows();
    ReleaseSceneFeatures();
    delete m_pSkyboxScene;
    for (IDirect3DCubeTexture9*& texture : m_pEnvironmentTextures)
        if (texture)
            texture->Release();
}

// Prefers the frame's enumerated adapter and its device caps, and queries adapter 0 through a
// temporary Direct3D object only for the values that are still missing.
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
        // The temporary interface is released below whether or not either query succeeds.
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
    // Packs major and minor into one number: pixel shader 2.0 gives 20 and 1.4 gives 14; a version
    // of 0 gives 0.
    shaderVersion = D3DSHADER_VERSION_MAJOR(pixelShaderVersion) * 10 + D3DSHADER_VERSION_MINOR(pixelShaderVersion);
    // Bytes shifted down by 20 bits: 268435456 bytes gives 256 megabytes.
    memoryMegabytes = GetVideoMemoryViaDirectDraw() >> 20;
}

void CDovenmere::SetDefaultSettings()
{
    // The base defaults come first, so the adapter-based quality defaults written next replace any
    // of the same keys.
    CScreensaverApp::SetDefaultSettings();
    DWORD vendorId = 0, shaderVersion = 0, memoryMegabytes = 0;
    GetAdapterQualityInputs(vendorId, shaderVersion, memoryMegabytes);
    WriteAdapterQualityDefaults(m_Settings, vendorId, shaderVersion, memoryMegabytes);
    m_Settings.Get("ControlledCamera.Enable") = SettingsValue(0);
}

// Example for q = 2: high-quality textures and leaves are on; projection shadows, the large sky
// box, high shadow quality and sun rays are off; people and boid quality are 3 and water quality
// is 2. Environment bump can only be switched on from q = 3, by "DisableEnvBump" at 0.5 or below.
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

// Only the sound step runs here; every scene move and animation step runs inside RenderScene.
HRESULT CDovenmere::FrameMove()
{
    CFramePhaseScope phase(FramePhase_Sounds);
    return MoveSoundsAndMusic();
}

Scene::CLoadingProgressHandler* CDovenmere::GetLoadingProgressHandler()
{
    // The cast first goes to the base class so that dynamic_cast can cross over to the handler
    // interface; it yields null when the complete object does not derive from it.
    return dynamic_cast<Scene::CLoadingProgressHandler*>(static_cast<CScreensaverApp*>(this));
}

// Returns false for a null scene, an invalid pattern or a stopped pattern, and true otherwise,
// even when nothing matched and the function never ran.
bool CDovenmere::ForEachGeomObject(Scene* scene, const std::string& pattern,
                                   const std::function<void(GeomObject*)>& function)
{
    if (!scene)
        return false;
    const SceneObjectRange range = MatchSceneObjects(scene, pattern);
    if (!range.pattern->IsValid())
    {
        PrintToLog(&g_Log, "Error: \"%s\" is no valid object name pattern (%s).\n", pattern.c_str(),
            range.pattern->GetError().c_str());
        return false;
    }
    // All matches first: a pattern stopped by the work limit changes nothing.
    std::vector<GeomObject*> objects;
    for (SceneGeomObjectIterator it(range); !it.AtEnd(); it.Advance())
        objects.push_back(it.Current());
    if (range.pattern->WasStopped())
    {
        PrintToLog(&g_Log, "Error: the object name pattern \"%s\" is skipped: %s.\n", pattern.c_str(),
            range.pattern->GetError().c_str());
        return false;
    }
    for (GeomObject* object : objects)
        function(object);
    return true;
}

// Each feature's set-up runs after its log line, in this order; a feature whose set-up is not
// written yet leaves its line alone and is missing from the picture.
HRESULT CDovenmere::LoadScene()
{
    // The quality members first: every later step depends on them.
    ApplyGraphicsQuality();

    // The shared environment textures, unless nothing at the lowest quality uses them.
    const char* const environmentFiles[] = {"Environment.dds", "Environment_shadow.dds", nullptr, "Specular.dds"};
    // Skipped only when both lowest quality and water quality 0 hold. Null names and slots filled
    // by an earlier load are passed over, and DeleteSceneObjects empties the slots so the next
    // load reads the files again.
    if (!(m_bLowestQuality && m_nWaterQuality == 0))
        for (int i = 0; i < 4; ++i)
            if (environmentFiles[i] && !m_pEnvironmentTextures[i])
                m_pEnvironmentTextures[i] = DXUtil::LoadCubeTextureFromStorage(environmentFiles[i]);

    // The main scene is replaced by a new one on each load; the old one is deleted first.
    delete m_pMainScene;
    m_pMainScene = new Scene(m_pd3dDevice);
    delete m_pSkyboxScene;
    m_pSkyboxScene = new Scene(m_pd3dDevice);
    PrintToLog(&g_Log, "Loading scene...\n");

    // Every pack counts towards the loading screen's total; parsed packs stay cached for their load.
    int total = 0;
    // Each ParseSceneFile returns the progress steps of its pack; for example packs worth 400
    // steps with sound enabled give 400 + 286 = 686 expected items.
    for (const char* pack : {"units.Vexa", "swans&ducks.Vexa", "dovenmere.Vexa"})
        total += m_pMainScene->ParseSceneFile(pack);
    total += m_pSkyboxScene->ParseSceneFile("Skybox2048.vexa");
    if (GetIntSetting("DisableSound") == 0)
        total += SoundProgressSteps;
    m_nExpectedItems = static_cast<unsigned>(total);

    m_pMainScene->Load("dovenmere.Vexa", GetLoadingProgressHandler());
    // Runs before the octree below, so the static objects' bounding points are taken from updated
    // placements.
    m_pMainScene->GetRoot()->UpdateHierarchy();

    // The octree of the static objects, without the large landscape pieces.
    COctreeManager* octree = m_pMainScene->GetOctreeManager();
    // Exclusions must be registered before CollectStaticObjects, which gathers the static objects
    // that the build uses.
    for (const char* name : {"Landscape01", "Landscape02", "Snow_horizon01"})
        octree->AddExcludedStaticObject(name);
    octree->CollectStaticObjects();
    std::vector<COctreeStaticObject*> records(octree->GetStaticObjects());
    // Each record's bounding points are refreshed before the root node is built from the records.
    for (COctreeStaticObject* record : records)
        record->UpdateBoundingPoints();
    octree->GetRootNode()->Build(records, nullptr, 3);

    if (GeomObject* landscape = m_pMainScene->GetGeomObject("Landscape03"))
        landscape->SetVisible(false, true);

    PrintToLog(&g_Log, "Init units\n");
    // Header notes tie the order: the unit set-up adds one shadow caster per unit, and the event
    // manager further down publishes into the units' script state, so InitUnits must precede both.
    InitUnits();
    PrintToLog(&g_Log, "Init boids\n");
    InitBoids();
    InitBridgeVolume();
    if (m_bProjectionShadows)
    {
        PrintToLog(&g_Log, "Init projection shadows\n");
        InitProjectionShadows();
    }
    if (m_bGlow)
    {
        PrintToLog(&g_Log, "Init glow\n");
        InitGlow();
    }
    PrintToLog(&g_Log, "Init cameras\n");
    InitCameras();
    PrintToLog(&g_Log, "Init sounds\n");
    InitSound();
    PrintToLog(&g_Log, "Init water\n");
    InitWater();
    PrintToLog(&g_Log, "Init skybox\n");
    InitSkybox();
    PrintToLog(&g_Log, "Init environment-specular objects\n");
    InitEnvironmentSpecularObjects();
    PrintToLog(&g_Log, "Init fountain\n");
    InitFountain();
    if (m_bLeaves)
    {
        PrintToLog(&g_Log, "Init leaves\n");
        InitLeaves();
    }
    PrintToLog(&g_Log, "Init grass\n");
    InitGrass();
    LoadHiddenObjects();
    InitShadowBoxes();
    InitTexturedSmoke();

    // Plays the flag's mesh animation over its whole range from start to end frame; absent, the
    // flag is skipped.
    if (GeomObject* flag = m_pMainScene->GetGeomObject("Flag01"))
        flag->StartMeshAnimation(static_cast<unsigned int>(flag->GetMeshAnimationStart()),
                                 static_cast<unsigned int>(flag->GetMeshAnimationEnd()), 0, 1.0f, -1, false);
    m_pMainScene->RegisterTuning(&m_Tuning, "Scene.");
    InitYachts();
    if (m_bSunRays)
        InitSunRays();
    else
        HideSunRays();

    // Source-alpha against a destination factor of one adds the rainbow's colour weighted by its
    // alpha, so it only brightens what is behind it.
    if (GeomObject* rainbow = m_pMainScene->GetGeomObject("Rainbow01"))
    {
        rainbow->EnableAlphaBlend();
        rainbow->SetSrcBlend(D3DBLEND_SRCALPHA);
        rainbow->SetDestBlend(D3DBLEND_ONE);
    }
    InitEventManager();
    InitClockHands();
    return S_OK;
}

// Each non-empty line is a name pattern; an invalid or stopped pattern is logged by
// ForEachGeomObject and hides nothing.
void CDovenmere::LoadHiddenObjects()
{
    std::vector<std::string> lines;
    LoadTextLines("HiddenObjects.txt", lines);
    for (const std::string& line : lines)
        if (!line.empty())
            ForEachGeomObject(m_pMainScene, line, [](GeomObject* object) { object->SetVisible(false, true); });
}

void CDovenmere::InitGlow()
{
    // Each size defaults to 1024 when the tuning has no value, and a fractional value is
    // truncated.
    const int width = static_cast<int>(*m_Tuning.GetValuePtrWithDefault(1024.0f, "Glow.Width"));
    const int height = static_cast<int>(*m_Tuning.GetValuePtrWithDefault(1024.0f, "Glow.Height"));
    const int blurSize = static_cast<int>(*m_Tuning.GetValuePtrWithDefault(1024.0f, "Glow.BlurSize"));
    // On a failed Init no objects or occluders are added and the glow's tuning is not registered.
    if (FAILED(m_Glow.Init(m_pd3dDevice, static_cast<uint32_t>(width), static_cast<uint32_t>(height), blurSize)))
        return;
    std::vector<std::string> lines;
    LoadTextLines("glow_objects.txt", lines);
    for (const std::string& line : lines)
        if (!line.empty())
            ForEachGeomObject(m_pMainScene, line, [this](GeomObject* object) { m_Glow.AddObject(object); });
    // Emptied so that the occluder loop sees only the lines of "glow_occluders.txt".
    lines.clear();
    LoadTextLines("glow_occluders.txt", lines);
    for (const std::string& line : lines)
        if (!line.empty())
            ForEachGeomObject(m_pMainScene, line, [this](GeomObject* object) { m_Glow.AddOccluder(object); });
    m_Glow.RegisterTuning(&m_Tuning, "Glow");
}

HRESULT CDovenmere::DeleteSceneObjects()
{
    // The texture mixer with its target, the water's textures and the environment textures, the
    // private material copies, then the unit controller; the sky-box scene last.
    m_pTextureMixer.reset();
    DeleteWaterObjects();
    for (IDirect3DCubeTexture9*& texture : m_pEnvironmentTextures)
        if (texture)
        {
            texture->Release();
            // Nulled so that the destructor does not release it again and the next LoadScene loads
            // it afresh.
            texture = nullptr;
        }
    ReleasePrivateMaterials();
    DeleteUnits();
    // The grass holds device objects and objects of the main scene: gone before both.
    delete m_pGrassController;
    m_pGrassController = nullptr;
    DeleteShadows();
    DeleteBoids();
    ReleaseSceneFeatures();
    // The sky box's textures and buffers go with the main scene's, and the draw forgets its object.
    delete m_pSkyboxScene;
    m_pSkyboxScene = nullptr;
    s_pSkyboxObject = nullptr;
    return S_OK;
}

void CDovenmere::ApplyAmbientTuning()
{
    // Packs an opaque ARGB colour: r = 1, g = 0.5, b = 0 gives 0xFFFF8000.
    const DWORD b = ClampedChannel(*m_Tuning.GetValuePtr("Ambient.b"));
    const DWORD g = ClampedChannel(*m_Tuning.GetValuePtr("Ambient.g"));
    const DWORD r = ClampedChannel(*m_Tuning.GetValuePtr("Ambient.r"));
    m_pDeviceManager->SetRenderState(D3DRS_AMBIENT, 0xFF000000 | r << 16 | g << 8 | b);
}

void CDovenmere::ApplyFogTuning()
{
    const float end = *m_Tuning.GetValuePtr("Fog.LinearEnd");
    const float start = *m_Tuning.GetValuePtr("Fog.LinearStart");
    const float density = *m_Tuning.GetValuePtr("Fog.Density");
    const int mode = static_cast<int>(*m_Tuning.GetValuePtr("Fog.Mode"));
    const DWORD r = TruncatedFogChannel(*m_Tuning.GetValuePtr("Fog.ColorR"));
    const DWORD g = TruncatedFogChannel(*m_Tuning.GetValuePtr("Fog.ColorG"));
    const DWORD b = TruncatedFogChannel(*m_Tuning.GetValuePtr("Fog.ColorB"));
    // Mode follows the Direct3D fog modes (0 none, 1 exponential, 2 squared exponential, 3
    // linear), so any nonzero mode switches fog on.
    m_pDeviceManager->SetRenderState(D3DRS_FOGENABLE, mode != 0);
    m_pDeviceManager->SetRenderState(D3DRS_FOGCOLOR, 0xFF000000 | r << 16 | g << 8 | b);
    m_pDeviceManager->SetRenderState(D3DRS_FOGVERTEXMODE, static_cast<DWORD>(mode));
    // Linear fog reads start and end, the exponential modes read density; each state is sent as
    // float bits.
    if (mode == D3DFOG_LINEAR)
    {
        m_pDeviceManager->SetRenderState(D3DRS_FOGSTART, FloatBits(start));
        m_pDeviceManager->SetRenderState(D3DRS_FOGEND, FloatBits(end));
    }
    else
        m_pDeviceManager->SetRenderState(D3DRS_FOGDENSITY, FloatBits(density));
}

HRESULT CDovenmere::RenderScene()
{
    // Without a main scene or device manager the frame draws nothing but still reports success.
    if (!m_pMainScene || !m_pDeviceManager)
        return S_OK;
    if (CDebugInfo* overlay = CDebugInfo::GetInstanceIfExists())
        overlay->Reset();
    {
        CFramePhaseScope phase(FramePhase_Camera);
        const DWORD bias = FloatBits(*m_Tuning.GetValuePtr("MipMapLODBias"));
        // The same LOD bias goes to samplers 0 and 1.
        m_pDeviceManager->SetSamplerState(0, D3DSAMP_MIPMAPLODBIAS, bias);
        m_pDeviceManager->SetSamplerState(1, D3DSAMP_MIPMAPLODBIAS, bias);
        ApplyAmbientTuning();
        // The camera step runs before every update and draw, so they all use this frame's active
        // camera.
        ApplyControlledCameraTuning();
    }
    {
        CFramePhaseScope phase(FramePhase_Animation);
        UpdateClockHands();
    }
    {
        CFramePhaseScope phase(FramePhase_Scripts);
        UpdateEventManager();
    }
    {
        CFramePhaseScope phase(FramePhase_Animation);
        UpdateYachts();
        if (m_bSunRays)
            m_SunRayFader.Update();
        UpdateShadowBoxes();
    }
    {
        CFramePhaseScope phase(FramePhase_Units);
        UpdateUnits();
    }
    {
        CFramePhaseScope phase(FramePhase_Boids);
        UpdateBoids();
    }
    ApplyFogTuning();
    {
        // The drawing steps bind through the wrapper, which then sends only what changes; the
        // steps that bind on the device themselves (grass, the simple water, the flares) run
        // outside the scope.
        CBindingScope bindings(m_pDeviceManager);
        {
            CFramePhaseScope phase(FramePhase_Sky);
            RenderSkybox();
        }
        {
            CFramePhaseScope phase(FramePhase_Hierarchy);
            // Runs after the yacht, unit and boid updates, so the draws below read their new
            // placements.
            m_pMainScene->GetRoot()->UpdateHierarchy();
        }
        RenderPond();
        m_pMainScene->Render();
        {
            CFramePhaseScope phase(FramePhase_Grass);
            // The break gets the device manager only when a grass controller exists; ApplyFog
            // hands the grass its fog and draws it.
            CBindingScopeBreak direct(m_pGrassController ? m_pDeviceManager : nullptr);
            ApplyFog();
        }
        {
            CFramePhaseScope phase(FramePhase_Leaves);
            RenderLeaves();
        }
        {
            CFramePhaseScope phase(FramePhase_Transparent);
            DrawObjectList(m_LampGlassObjects);
            DrawObjectList(m_SmokeObjects);
        }
        {
            CFramePhaseScope phase(FramePhase_Mixer);
            CBindingScopeBreak direct(m_nWaterQuality == 0 ? m_pDeviceManager : nullptr);
            RenderLowQualityWater();
        }
        {
            CFramePhaseScope phase(FramePhase_Boids);
            DrawBoids();
        }
        // Fog goes off before the shadows, sun rays and glow, so none of these is fogged.
        m_pDeviceManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
        if (m_bProjectionShadows)
        {
            CFramePhaseScope phase(FramePhase_Shadows);
            RenderProjectionShadows();
        }
        {
            CFramePhaseScope phase(FramePhase_SunRays);
            m_SunRayQueue.Render();
        }
        // The glow comes last but for the flares, which draw over it.
        if (m_bGlow && m_Glow.IsEnabled())
        {
            CFramePhaseScope phase(FramePhase_Glow);
            m_Glow.Render();
        }
    }
    {
        CFramePhaseScope phase(FramePhase_Flares);
        RenderLensFlares();
    }
    return S_OK;
}

// A changed tuning value re-applies the group its path begins with, and nothing else.
void CDovenmere::OnChange(const std::string& path, const float&)
{
    // A prefix test: "Boids.Speed" matches "Boids". Order matters: any path not taken by the first
    // three groups goes to ApplySoundTuning, which returns false for non-sound paths so the chain
    // continues.
    const auto inGroup = [&path](const char* group) { return path.compare(0, std::strlen(group), group) == 0; };
    if (inGroup("Debug"))
    {
        const DWORD labels = GeomObject::DebugAxes | GeomObject::DebugName;
        // Labels switch on above 0 and apply to every object, since ".*" matches every name.
        const bool on = *m_Tuning.GetValuePtr("Debug.DrawLabels") > 0.0f;
        ForEachGeomObject(m_pMainScene, ".*", [on, labels](GeomObject* object) {
            if (on)
                object->SetDebugFlags(labels);
            else
                object->ClearDebugFlags(labels);
        });
    }
    else if (inGroup("Boids"))
        RegisterBoidsTuning();
    else if (inGroup("CameraSelector"))
        SelectInitialCamera();
    else if (ApplySoundTuning(path))
        return;
    else if (inGroup("Pond.TextureMixer"))
    {
        // The mixer exists only at water quality 0; otherwise the change is ignored.
        if (m_pTextureMixer)
        {
            m_pTextureMixer->m_MoveSpeed[0] = *m_Tuning.GetValuePtr("Pond.TextureMixer.MoveSpeed1.x");
            m_pTextureMixer->m_MoveSpeed[1] = *m_Tuning.GetValuePtr("Pond.TextureMixer.MoveSpeed1.y");
            m_pTextureMixer->m_MoveSpeed[2] = *m_Tuning.GetValuePtr("Pond.TextureMixer.MoveSpeed2.x");
            m_pTextureMixer->m_MoveSpeed[3] = *m_Tuning.GetValuePtr("Pond.TextureMixer.MoveSpeed2.y");
        }
    }
    else if (inGroup("Grass.Generation"))
        RegenerateGrass();
    else if (inGroup("AnimatedObjects"))
        ApplyAnimatedObjectsTuning();
}

float CDovenmere::GetCurrentAspectRatio() const
{
    // A 1920 by 1080 back buffer gives 1.778; a zero width or height falls back to 4:3, which is
    // 1.333.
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
    for (SceneCameraIterator it(MatchSceneObjects(scene, ".*")); !it.AtEnd(); it.Advance())
        cameras.push_back(it.Current());
    return cameras;
}
} // namespace

void CDovenmere::InitCameras()
{
    // A 16-bit depth buffer needs the near plane further out.
    float nearPlane = 300.0f;
    IDirect3DSurface9* depth = nullptr;
    // GetDepthStencilSurface adds a reference, which the Release below gives back.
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
        // Every camera gets the aspect and near plane, including those that the selector does not
        // receive.
        camera->SetAspect(aspect);
        camera->SetNearPlane(nearPlane);
        int group = 0, seconds = 0;
        // "Camera2_15" gives group 2 and 15 seconds; "Camera01" stops at the missing underscore
        // with one field read, so it is left out of the selector.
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
    // The tuning group counts from 1 while the index counts from 0; the index is clamped to the
    // groups that exist.
    const int group = static_cast<int>(*m_Tuning.GetValuePtr("CameraSelector.InitialCameraGroup"));
    const int last = static_cast<int>(m_CameraSelector.m_Groups.m_Items.size()) - 1;
    // With two groups, 3 gives max(2, 0) = 2 then min(1, 2) = 1; 0 or a negative gives 0; with no
    // groups last is -1, and the outer max still gives 0.
    m_CameraSelector.m_nInitialGroup = std::max(0, std::min(last, std::max(group - 1, 0)));
}

void CDovenmere::ApplyControlledCameraTuning()
{
    if (!m_pMainScene)
        return;
    // Three modes in priority order: the free camera, the selector's shots, or the fixed camera
    // numbered "CameraNo".
    if (*m_Tuning.GetValuePtr("ControlledCamera.Enable") > 0.0f)
    {
        // The free camera, made where the active camera is on the first call.
        CControlledCamera* camera = CControlledCamera::GetInstance(m_pMainScene->GetActiveCamera());
        camera->SetWindow(m_hWnd);
        m_pMainScene->SetActiveCamera(camera);
        camera->SetFov(*m_Tuning.GetValuePtr("ControlledCamera.FOV"));
        camera->SetAspect(*m_Tuning.GetValuePtr("ControlledCamera.AspectRatio"));
        camera->SetFarPlane(*m_Tuning.GetValuePtr("ControlledCamera.FarPlane"));
        camera->SetNearPlane(*m_Tuning.GetValuePtr("ControlledCamera.NearPlane"));
        camera->SetSpeeds(*m_Tuning.GetValuePtr("ControlledCamera.fForwardBackMoveSpeed"),
                          *m_Tuning.GetValuePtr("ControlledCamera.fLeftRightMoveSpeed"),
                          *m_Tuning.GetValuePtr("ControlledCamera.fUpDownMoveSpeed"),
                          *m_Tuning.GetValuePtr("ControlledCamera.fRollRotationSpeed"),
                          *m_Tuning.GetValuePtr("ControlledCamera.fPitchRotationSpeed"),
                          *m_Tuning.GetValuePtr("ControlledCamera.fYawRotationSpeed"));
        camera->m_bSwapYZ = *m_Tuning.GetValuePtr("ControlledCamera.SwizzleYZ") > 0.5f;
    }
    else if (*m_Tuning.GetValuePtr("CameraSelector.Enable") > 0.0f)
    {
        // The fade time is read every frame, so a tuning change takes effect on the next shot
        // edge.
        m_CameraSelector.SetFadeTime(*m_Tuning.GetValuePtr("CameraSelector.BlackTime"));
        Camera* camera = m_CameraSelector.Update();
        m_fFadeLevel = m_CameraSelector.GetFade();
        // A null camera keeps whichever camera is already active.
        if (camera)
            m_pMainScene->SetActiveCamera(camera);
    }
    else
    {
        const int number = static_cast<int>(*m_Tuning.GetValuePtr("CameraNo"));
        const std::vector<Camera*> cameras = SceneCameras(m_pMainScene);
        // "CameraNo" indexes the name-ordered camera list; a negative or too large number leaves
        // the active camera as it is.
        if (number >= 0 && number < static_cast<int>(cameras.size()))
            m_pMainScene->SetActiveCamera(cameras[number]);
        if (Camera* active = m_pMainScene->GetActiveCamera())
            active->m_bSwapYZ = false;
    }

    Camera* active = m_pMainScene->GetActiveCamera();
    if (active && m_pd3dDevice)
        active->Apply(m_pd3dDevice);
    // The first step only records the camera, so the start raises no ET_CAMERA_CHANGED; each later
    // change of camera raises one.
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
    // Level count and size modifier are set aside during the sky-box load and restored after it,
    // so the other scenes' textures keep their settings.
    DiffuseMipLevels = 1;
    Map::CTextureSizeModifier* sizeModifier = Map::GetTextureSizeModifier();
    Map::SetTextureSizeModifier(nullptr);
    // The 2048 pack is used from graphics quality 3, the 1024 pack below.
    const char* pack = m_bLargeSkybox ? "Skybox2048.vexa" : "Skybox1024.vexa";
    m_pSkyboxScene->Load(pack, GetLoadingProgressHandler());
    PrintToLog(&g_Log, "Loading %s\n", pack);
    DiffuseMipLevels = mipLevels;
    Map::SetTextureSizeModifier(sizeModifier);

    GeomObject* sky = m_pSkyboxScene->GetGeomObject("Skybox01");
    if (!sky)
        return;
    // Without depth writes the sky occupies no depth, and m_bVisibilityTest is cleared on each of
    // its meshes.
    sky->SetZWriteEnable(FALSE);
    for (unsigned int i = 0; i < sky->GetNumMeshes(); ++i)
        sky->GetMesh(i)->m_bVisibilityTest = false;
}

void CDovenmere::RenderSkybox()
{
    // The lookup happens once per process; a missing sky-box scene or object leaves the pointer
    // null and DrawSkyboxObject draws nothing.
    if (!s_bSkyboxObjectLookedUp)
    {
        s_bSkyboxObjectLookedUp = true;
        s_pSkyboxObject = m_pSkyboxScene ? m_pSkyboxScene->GetGeomObject("Skybox01") : nullptr;
    }
    Camera* camera = m_pMainScene ? m_pMainScene->GetActiveCamera() : nullptr;
    if (!camera || !m_pDeviceManager)
        return;
    // States are pushed before fog is turned off and popped after the draw, so the rest of the
    // frame keeps its fog setting.
    m_pDeviceManager->PushStates();
    m_pDeviceManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    camera->Apply(m_pd3dDevice);
    // Depth before the division is a constant just inside the far plane: nothing clips the sky.
    D3DXMATRIX projection = camera->GetProjectionMatrix();
    projection._33 = 0.0f;
    projection._43 = 0.999998987f;
    // The wrapper's projection slot is saved and restored after the draw, so later draws use the
    // camera's own projection again.
    const D3DXMATRIX saved = m_pDeviceManager->GetTransformSlot(D3DTS_PROJECTION);
    m_pDeviceManager->SetTransform(D3DTS_PROJECTION, &projection);
    DrawSkyboxObject(m_pd3dDevice);
    m_pDeviceManager->SetTransform(D3DTS_PROJECTION, &saved);
    m_pDeviceManager->PopStates();
}

// Only the sky's own meshes are rendered; its geometry children are made visible for the draw and
// hidden again with it afterwards.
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
