// The pond: its set-up during loading, and the refraction, reflection and specular
// passes of each frame that feed the pond's water effect.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/FramePhases.h>
#include <Engine/Effect/Material.h>
#include <Engine/EngineHelpers.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Storage.h>
#include <Engine/TexMap.h>

#include <utility>
#include <vector>

namespace
{
// The first texture of the diffuse map of the first mesh's material of the object.
IDirect3DTexture9* FirstDiffuseTexture(GeomObject* object, Map** map = nullptr)
{
    // The out-parameter is written only once the first mesh has a material. Callers start it at
    // nullptr, so it stays null otherwise.
    if (!object || object->GetNumMeshes() == 0 || !object->GetMesh(0)->GetMaterial())
        return nullptr;
    Map* diffuse = object->GetMesh(0)->GetMaterial()->GetMap(MapKind_Diffuse);
    // The map is reported even when it has no textures or a non-2D first texture, so
    // InitPondTextureMixer can still retarget it.
    if (map)
        *map = diffuse;
    if (!diffuse || diffuse->GetTextureCount() == 0)
        return nullptr;
    IDirect3DBaseTexture9* texture = diffuse->GetTextures()[0];
    // Only a plain 2D texture is returned; a cube or volume texture gives null.
    return texture && texture->GetType() == D3DRTYPE_TEXTURE ? static_cast<IDirect3DTexture9*>(texture) : nullptr;
}
} // namespace

// The key must exist in the tuning, because the pointer is dereferenced unchecked.
float CDovenmere::WaterTuning(const char* path)
{
    return *m_Tuning.GetValuePtr(path);
}

void CDovenmere::InitWater()
{
    IDirect3DDevice9* device = m_pd3dDevice;
    // The clip plane of the reflection passes clips nothing until the first refraction pass sets it.
    m_AboveWaterClipPlane = D3DXPLANE(0, 0, 0, 1);
    // Quality 0 is the simple water. Any other quality falls back to 0 when Water01 is missing or
    // has no meshes, or when Bottom01 is missing.
    if (m_nWaterQuality != 0)
    {
        m_pWaterSurface = m_pMainScene->GetGeomObject("Water01");
        if (!m_pWaterSurface || m_pWaterSurface->GetNumMeshes() == 0 || !m_pMainScene->GetGeomObject("Bottom01"))
        {
            PrintToLog(&g_Log, "Warning: the pond objects \"Water01\" and \"Bottom01\" are missing; the simple water "
                               "is drawn instead.\n");
            m_nWaterQuality = 0;
        }
    }
    if (m_nWaterQuality != 0)
    {
        m_Pond.SetWaterObject(m_pWaterSurface);
        m_Pond.SetEffectFileName("GlenmossWater.fx");

        // A bump texture of an earlier set-up is let go before it is replaced.
        if (m_pBumpTexture)
        {
            // Releasing and nulling the old texture keeps a repeated set-up from holding two
            // references.
            m_pBumpTexture->Release();
            m_pBumpTexture = nullptr;
        }
        Storage::IStorage* storage = GetMainStorage();
        // The whole file is read into memory. An empty file makes no texture, and a failed
        // creation leaves the pointer null, which the pond then receives.
        if (Storage::IStorageFile* file = storage->OpenFile("Bump.dds"))
        {
            std::vector<char> data(file->GetSize());
            if (!data.empty())
                file->Read(data.data(), uint32_t(data.size()));
            // The wrapper counts the texture's bytes.
            if (!data.empty() && FAILED(m_pDeviceManager->CreateTextureFromFileInMemory(data.data(), UINT(data.size()),
                                                                                        &m_pBumpTexture)))
                m_pBumpTexture = nullptr;
            storage->CloseFile(file);
        }
        m_Pond.SetBumpTexture(m_pBumpTexture);

        // Quality 2 tries the high-quality textures and then the low ones. Quality 1 tries only
        // the low ones. If both fail, the simple water is used.
        HRESULT created = E_FAIL;
        if (m_nWaterQuality == 2)
            created = CreatePondTextures(2);
        if (FAILED(created))
            created = CreatePondTextures(1);
        if (FAILED(created))
            m_nWaterQuality = 0;

        // The blur is made only over a valid reflection target, with the tuned size used for both
        // width and height.
        if (m_ReflectionTarget.IsValid())
        {
            const int size = int(WaterTuning("Pond.ReflectionTexture.Smooth.Size"));
            m_pWaterBlur.reset(new CRandomBlur(device, m_ReflectionTarget.GetTexture(), size, size, false));
            m_pWaterBlur->SetTotalBlur(int(WaterTuning("Pond.ReflectionTexture.Smooth.TotalBlur")));
        }
    }

    // The object lists; a line that is no regular expression is logged and skipped.
    const char* const files[] = {"underwater.txt", "abovewater.txt", "SpecularObjects.txt", "SpecularOccluders.txt"};
    // Index 0 collects underwater objects, which also feed the pond's depth, 1 above-water
    // objects, 2 specular objects and 3 specular occluders.
    std::vector<GeomObject*>* const lists[] = {&m_UnderwaterObjects, &m_AbovewaterObjects, &m_SpecularObjects,
                                               &m_SpecularOccluders};
    std::vector<std::string> lines[4];
    for (int i = 0; i < 4; ++i)
        LoadTextLines(files[i], lines[i]);
    // Each non-empty line is a pattern, and every object it matches is appended. An object matched
    // by two lines is appended twice.
    for (int i = 0; i < 4; ++i)
        for (const std::string& line : lines[i])
            if (!line.empty())
                ForEachGeomObject(m_pMainScene, line, [this, i, &lists](GeomObject* object) {
                    lists[i]->push_back(object);
                    if (i == 0)
                        m_Pond.AddDepthObject(object);
                });

    // The black material stands in for each occluder mesh's own material in DrawSpecularOccluders.
    m_pBlackMaterial.reset(CreateDefaultMaterial());
    m_pLowQualityWater = m_pMainScene->GetGeomObject("Water02");

    RenderQueue& queue = m_pMainScene->GetRenderQueue();
    // The simple water drops Snow_horizon01 and Water01 from the queue and sets up the texture
    // mixer. The pond drops Bottom01 instead. Water02 leaves the queue in both cases and is drawn
    // only by RenderLowQualityWater.
    if (m_nWaterQuality == 0)
    {
        for (const char* name : {"Snow_horizon01", "Water01"})
            if (GeomObject* object = m_pMainScene->GetGeomObject(name))
                queue.RemoveObject(object);
        InitPondTextureMixer();
    }
    else if (GeomObject* bottom = m_pMainScene->GetGeomObject("Bottom01"))
        queue.RemoveObject(bottom);
    if (m_pLowQualityWater)
        queue.RemoveObject(m_pLowQualityWater);
    // The simple water needs none of the pond's textures or options.
    if (m_nWaterQuality == 0)
        return;

    m_pWaterEnvironment = DXUtil::LoadCubeTextureFromStorage("Environment.dds");
    m_Pond.SetDiffuseTexture(FirstDiffuseTexture(m_pWaterSurface));
    m_Pond.SetRefractionTexture(m_RefractionTarget.GetTexture());
    m_Pond.SetEnvironmentTexture(m_pWaterEnvironment);
    m_Pond.SetSpecularTexture(m_SpecularTarget.GetTexture());
    // The blur's rendered result, or null when no blur was made.
    m_Pond.SetReflectionTexture(m_pWaterBlur ? m_pWaterBlur->Render() : nullptr);
    // From here on the pond draws the water surface.
    m_pMainScene->RemoveObject(m_pWaterSurface);

    const bool environment = WaterTuning("Pond.UseEnvironmentTexture") != 0;
    const bool simpleDiffuse = WaterTuning("Pond.UseSimpleDiffuseWater") != 0;
    const bool pixelShaders = WaterTuning("Pond.UsePixelShaders") != 0;
    const bool planarReflection = WaterTuning("Pond.UsePlanarReflectionTexture") != 0;
    const bool depthTexture = WaterTuning("Pond.UseDepthTexture") != 0;
    // SetOptions takes its flags in a different order from the lookups above.
    m_Pond.SetOptions(depthTexture, planarReflection, pixelShaders, simpleDiffuse, environment);
    m_Pond.SetLowQuality(m_nWaterQuality == 1 ? 1 : 0);
    m_Pond.RegisterTuning("Pond", &m_Tuning, true);
}

// Reads sizes from "Pond.<group>.<axis>", or from "Pond.<group>.LowQuality.<axis>" for quality 1.
// Creates the refraction, reflection, specular and depth targets. On failure it returns the error
// with no target left.
HRESULT CDovenmere::CreatePondTextures(int quality)
{
    const bool low = quality == 1;
    auto size = [this, low](const char* group, const char* axis) {
        const std::string path = std::string("Pond.") + group + (low ? ".LowQuality." : ".") + axis;
        // The tuned float is truncated through int: 512.7 gives 512.
        return uint32_t(int(WaterTuning(path.c_str())));
    };
    const uint32_t refractionWidth = size("RefractionTexture", "Width");
    const uint32_t refractionHeight = size("RefractionTexture", "Height");
    const uint32_t reflectionWidth = size("ReflectionTexture", "Width");
    const uint32_t reflectionHeight = size("ReflectionTexture", "Height");
    const uint32_t depthWidth = size("DepthTexture", "Width");
    const uint32_t depthHeight = size("DepthTexture", "Height");
    size("BumpTexture", "Width");
    size("BumpTexture", "Height");
    m_Pond.SetDepthTextureSize(depthWidth, depthHeight);

    // A failed refraction target returns at once. Any later failure releases all three targets, so
    // the quality 1 attempt starts from nothing.
    HRESULT hr = m_RefractionTarget.Create(m_pd3dDevice, true, refractionWidth, refractionHeight, D3DFMT_A8R8G8B8);
    if (FAILED(hr))
        return hr;
    hr = m_ReflectionTarget.Create(m_pd3dDevice, true, reflectionWidth, reflectionHeight, D3DFMT_A8R8G8B8);
    if (SUCCEEDED(hr))
        hr = m_SpecularTarget.Create(m_pd3dDevice, false, reflectionWidth, reflectionHeight, D3DFMT_A8R8G8B8);
    if (SUCCEEDED(hr))
        hr = m_Pond.CreateDepthTarget();
    if (FAILED(hr))
    {
        m_RefractionTarget.ReleaseTextures();
        m_ReflectionTarget.ReleaseTextures();
        m_SpecularTarget.ReleaseTextures();
    }
    return hr;
}

void CDovenmere::InitPondTextureMixer()
{
    Map* lowQualityMap = nullptr;
    // The mixer blends the first Water02 texture with itself, at that texture's size and format.
    IDirect3DTexture9* texture = FirstDiffuseTexture(m_pLowQualityWater, &lowQualityMap);
    D3DSURFACE_DESC desc = {};
    if (!texture || FAILED(texture->GetLevelDesc(0, &desc)))
        return;
    // The mixer keeps a target of its own, made again after a device reset; the two water
    // maps follow it through its handler.
    m_pTextureMixer.reset(new TextureMixer(texture, texture, desc.Width, desc.Height, desc.Format, 1.0f, 1.0f));
    // Without a target the mixer is dropped, and both maps keep their own textures.
    if (!m_pTextureMixer->GetTargetTexture())
    {
        m_pTextureMixer.reset();
        return;
    }
    m_pTextureMixer->SetMixMode(int(WaterTuning("Pond.TextureMixer.MixMode")));
    // Slots 0 and 1 hold the first speed's x and y; slots 2 and 3 hold the second speed's.
    m_pTextureMixer->m_MoveSpeed[0] = WaterTuning("Pond.TextureMixer.MoveSpeed1.x");
    m_pTextureMixer->m_MoveSpeed[1] = WaterTuning("Pond.TextureMixer.MoveSpeed1.y");
    m_pTextureMixer->m_MoveSpeed[2] = WaterTuning("Pond.TextureMixer.MoveSpeed2.x");
    m_pTextureMixer->m_MoveSpeed[3] = WaterTuning("Pond.TextureMixer.MoveSpeed2.y");
    Map* fountainMap = nullptr;
    FirstDiffuseTexture(m_pMainScene->GetGeomObject("Water_fountain02"), &fountainMap);
    // Without a target (the device was lost) each map shows its own textures again, never the
    // released target.
    typedef std::vector<IDirect3DBaseTexture9*> TextureList;
    // Copies each map's texture pointers as they are now, for use after a device loss.
    auto own = [](Map* map) {
        return map && map->GetTextureCount() ? TextureList(map->GetTextures(), map->GetTextures() + map->GetTextureCount())
                                              : TextureList();
    };
    const std::vector<std::pair<Map*, TextureList>> maps = {{lowQualityMap, own(lowQualityMap)},
                                                            {fountainMap, own(fountainMap)}};
    // The handler holds its own copy of the maps and their textures, so it can run on a device
    // reset after this method has returned.
    auto show = [maps](IDirect3DTexture9* target) {
        for (const auto& entry : maps)
            if (entry.first)
            {
                entry.first->ClearTextures();
                if (target)
                    entry.first->AddTexture(target);
                else
                    for (IDirect3DBaseTexture9* texture : entry.second)
                        entry.first->AddTexture(texture);
            }
    };
    // Points both maps at the target now. The same handler then runs whenever the mixer's target
    // changes.
    show(m_pTextureMixer->GetTargetTexture());
    m_pTextureMixer->SetTargetHandler(show);
}

// Blending one/zero makes each occluder replace what is below it, with alpha test on and no
// culling. Every mesh is drawn with the black material and gets its own material back afterwards.
// Pushing and popping the states leaves the device as it was.
void CDovenmere::DrawSpecularOccluders()
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    wrapper->PushStates();
    wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
    wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ZERO);
    wrapper->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    for (GeomObject* occluder : m_SpecularOccluders)
        for (unsigned int i = 0; i < occluder->GetNumMeshes(); ++i)
        {
            Mesh* mesh = occluder->GetMesh(i);
            Material* own = mesh->GetMaterial();
            mesh->SetMaterial(m_pBlackMaterial.get());
            occluder->RenderMesh(m_pd3dDevice, i);
            mesh->SetMaterial(own);
        }
    wrapper->PopStates();
}

// Returns the projection as it was before scaling, and the caller must assign it back. A tuned x
// scale of 1.1 turns _11 = 1.5 into 1.65.
D3DXMATRIX CDovenmere::ScalePondProjection(Camera* camera)
{
    const D3DXMATRIX saved = camera->GetProjectionMatrix();
    D3DXMATRIX& projection = camera->GetProjectionMatrix();
    projection._11 *= WaterTuning("Pond.All.ProjectionScale.x");
    projection._22 *= WaterTuning("Pond.All.ProjectionScale.y");
    projection._33 *= WaterTuning("Pond.All.ProjectionScale.z");
    return saved;
}

// Draws the underwater objects into the refraction target. It also sets m_AboveWaterClipPlane,
// which the reflection and specular passes of the same frame use. The camera's projection is
// restored at the end.
void CDovenmere::RenderPondRefraction()
{
    Camera* camera = m_pMainScene->GetActiveCamera();
    if (!m_Pond.GetUseRefraction() || !camera || FAILED(m_RefractionTarget.BeginRender(true)))
        return;
    const D3DXMATRIX saved = ScalePondProjection(camera);
    camera->Apply(m_pd3dDevice);
    m_pDeviceManager->FlushClearStates();
    m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x00000000, 1.0f, 0);
    const D3DXVECTOR3 position = *m_pWaterSurface->GetWorldPosition();
    const D3DXVECTOR3 point(position.x, position.y, position.z - WaterTuning("Pond.ClipPlaneShift")), up(0, 0, 1);
    // The normal is +z through a point lowered by the shift. A water surface at z = 10 with a
    // shift of 0.5 gives the plane (0, 0, 1, -9.5), keeping points above z = 9.5.
    D3DXPlaneFromPointNormal(&m_AboveWaterClipPlane, &point, &up);
    camera->Apply(m_pd3dDevice);
    DrawObjectList(m_UnderwaterObjects);
    m_RefractionTarget.EndRender();
    m_Pond.SetRefractionTexture(m_RefractionTarget.GetTexture());
    camera->GetProjectionMatrix() = saved;
}

// Builds the reflection across the horizontal plane through the water surface's position and marks
// the camera as reflected. The render passes clear the flag afterwards.
void CDovenmere::MirrorPondCamera(Camera* camera)
{
    const D3DXVECTOR3 position = *m_pWaterSurface->GetWorldPosition(), up(0, 0, 1);
    D3DXPLANE plane;
    D3DXPlaneFromPointNormal(&plane, &position, &up);
    D3DXMatrixReflect(&camera->m_matReflection, &plane);
    camera->m_bReflection = true;
}

void CDovenmere::RenderPondReflection()
{
    Camera* camera = m_pMainScene->GetActiveCamera();
    if (!m_Pond.GetUsePlanarReflection() || !camera || FAILED(m_ReflectionTarget.BeginRender(true)))
        return;
    const D3DXMATRIX saved = ScalePondProjection(camera);
    camera->Apply(m_pd3dDevice);
    MirrorPondCamera(camera);
    m_pDeviceManager->FlushClearStates();
    m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x00000000, 1.0f, 0);
    camera->Apply(m_pd3dDevice);
    // The sky is drawn before the clip plane is enabled, so it is never clipped.
    RenderSkybox();
    // The clip plane applies only while the above-water objects are drawn.
    m_pDeviceManager->SetRenderState(D3DRS_CLIPPLANEENABLE, 1);
    m_pDeviceManager->SetClipPlane(0, m_AboveWaterClipPlane);
    DrawObjectList(m_AbovewaterObjects);
    m_pDeviceManager->SetRenderState(D3DRS_CLIPPLANEENABLE, 0);
    m_ReflectionTarget.EndRender();
    camera->m_bReflection = false;
    if (m_pWaterBlur)
    {
        m_pWaterBlur->SetSource(m_ReflectionTarget.GetTexture());
        m_pWaterBlur->SetTotalBlur(int(WaterTuning("Pond.ReflectionTexture.Smooth.TotalBlur")));
        // The pond samples the blurred reflection, not the raw target.
        m_Pond.SetReflectionTexture(m_pWaterBlur->Render());
    }
    camera->GetProjectionMatrix() = saved;
}

void CDovenmere::RenderPondSpecular()
{
    Camera* camera = m_pMainScene->GetActiveCamera();
    if (!m_SpecularTarget.IsValid() || !camera || FAILED(m_SpecularTarget.BeginRender(true)))
        return;
    const D3DXMATRIX saved = ScalePondProjection(camera);
    MirrorPondCamera(camera);
    camera->Apply(m_pd3dDevice);
    m_pDeviceManager->SetRenderState(D3DRS_CLIPPLANEENABLE, 1);
    m_pDeviceManager->SetClipPlane(0, m_AboveWaterClipPlane);
    DrawObjectList(m_SpecularObjects);
    // Occluders are drawn after the specular objects, so they cover them in black.
    DrawSpecularOccluders();
    m_SpecularTarget.EndRender();
    m_Pond.SetSpecularTexture(m_SpecularTarget.GetTexture());
    m_pDeviceManager->SetRenderState(D3DRS_CLIPPLANEENABLE, 0);
    camera->m_bReflection = false;
    camera->GetProjectionMatrix() = saved;
}

// The passes run in this order because refraction sets the clip plane that reflection and specular
// use. Each pass runs under its own frame phase, and the pond itself draws with fog off.
void CDovenmere::RenderPond()
{
    if (m_nWaterQuality == 0)
        return;
    {
        CFramePhaseScope phase(FramePhase_Refraction);
        RenderPondRefraction();
    }
    {
        CFramePhaseScope phase(FramePhase_Reflection);
        RenderPondReflection();
    }
    {
        CFramePhaseScope phase(FramePhase_Specular);
        RenderPondSpecular();
    }
    CFramePhaseScope phase(FramePhase_Water);
    Camera* camera = m_pMainScene->GetActiveCamera();
    m_pDeviceManager->PushStates();
    m_pDeviceManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    m_Pond.SetCamera(camera);
    if (camera)
        m_Pond.Render();
    m_pDeviceManager->PopStates();
    // The passes leave the camera's own view and projection on the device again.
    if (camera)
        camera->Apply(m_pd3dDevice);
}

void CDovenmere::RenderLowQualityWater()
{
    if (m_nWaterQuality != 0)
        return;
    if (m_pTextureMixer)
        m_pTextureMixer->Render(m_pd3dDevice);
    if (m_pLowQualityWater)
        for (unsigned int i = 0; i < m_pLowQualityWater->GetNumMeshes(); ++i)
            m_pLowQualityWater->RenderMesh(m_pd3dDevice, i);
}

void CDovenmereDeviceNotice::OnDeviceLost()
{
    // Forwards the device loss to the scene so it drops its texture references.
    m_pScene->ReleaseTargetHolders();
}

void CDovenmereDeviceNotice::OnDeviceRestored()
{
    m_pScene->RestoreTargetHolders();
}

// Clears every holder that points at a render target, so nothing refers to a target while the
// device is lost.
void CDovenmere::ReleaseTargetHolders()
{
    if (m_bFountainShowsReflection)
        SetFountainReflection(nullptr);
    if (m_pWaterBlur)
        m_pWaterBlur->SetSource(nullptr);
    if (m_nWaterQuality != 0)
    {
        m_Pond.SetRefractionTexture(nullptr);
        m_Pond.SetSpecularTexture(nullptr);
        m_Pond.SetReflectionTexture(nullptr);
    }
    if (m_pShadowBlur)
        m_pShadowBlur->SetSource(nullptr);
    if (m_pProjectionShadows)
        m_pProjectionShadows->OnDeviceLost();
}

void CDovenmere::RestoreTargetHolders()
{
    // Targets made again here; the pond's reflection (the blur's result) and the projection
    // shadows' texture come with the next frame's passes, which draw them before they are used.
    if (m_bFountainShowsReflection && m_ReflectionTarget.IsValid())
        SetFountainReflection(m_ReflectionTarget.GetTexture());
    // The blur is given the new reflection target; the pond gets the blur's result on the next
    // reflection pass.
    if (m_pWaterBlur && m_ReflectionTarget.IsValid())
        m_pWaterBlur->SetSource(m_ReflectionTarget.GetTexture());
    if (m_nWaterQuality != 0)
    {
        if (m_RefractionTarget.IsValid())
            m_Pond.SetRefractionTexture(m_RefractionTarget.GetTexture());
        if (m_SpecularTarget.IsValid())
            m_Pond.SetSpecularTexture(m_SpecularTarget.GetTexture());
    }
    if (m_pShadowBlur && m_ShadowTarget.IsValid())
        m_pShadowBlur->SetSource(m_ShadowTarget.GetTexture());
}

void CDovenmere::DeleteWaterObjects()
{
    if (m_pBumpTexture)
        m_pBumpTexture->Release();
    m_pBumpTexture = nullptr;
    if (m_pWaterEnvironment)
        m_pWaterEnvironment->Release();
    m_pWaterEnvironment = nullptr;
    // Both textures are released and nulled, so a second call does nothing to them.
    m_Pond.ReleaseDepthEffect();
}
