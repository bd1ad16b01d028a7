/*
 * Owns every object, material and light of a scene, keyed by name, and drives the per-frame path
 * from hierarchy update through culling to drawing. AddObject files an object by name, hangs
 * parentless ones under the root, and routes it by type: geometry goes to the render queue and the
 * occluder manager, lights go to the light list. Render points the process-wide cameras at the
 * active camera, updates the hierarchy, applies the camera, runs octree and occluder culling and
 * the light update, then lets the render queue draw. Tuning callbacks reach lights only while a
 * weak copy of m_pLifeToken is alive.
 */
#include "Engine/Scene.h"

#include "Engine/Camera.h"
#include "Engine/FramePhases.h"
#include "Engine/GeomObject.h"
#include "Engine/Light.h"
#include "Engine/Log.h"
#include "Engine/Material.h"
#include "Engine/Mesh.h"
#include "Engine/Occluder.h"
#include "Engine/Octree.h"
#include "Engine/TuningControl.h"
#include "Engine/Effect/EffectManager.h"
#include "Engine/Effect/Material.h"
#include "Scene.pb.h"

#include <algorithm>

// Set to the active camera on each Render, and cleared when the scene that deletes that camera is
// destroyed.
Camera* g_pNoiseCamera = nullptr;

bool IsGeomObject(Object* object)
{
    // Type 0 is geometry, as in GetGeomObject; 1 is a light and 2 is a camera.
    return object->GetType() == 0;
}

Scene::Scene(IDirect3DDevice9* device)
    : SceneTextureCache(device)
    , m_pRoot(nullptr)
    , m_pActiveCamera(nullptr)
    , m_pDevice(device)
    , m_bOwnsLightList(true)
    , m_pLightList(nullptr)
    , m_AmbientColor(0)
    , m_pOccluders(nullptr)
    , m_pOctree(nullptr)
    , m_nElementTotal(0)
    , m_pTuning(nullptr)
    , m_pLifeToken(std::make_shared<Scene*>(this))
{
    // The root, the light list, the occluder manager and the octree are created together and freed
    // in the destructor.
    m_pRoot = new GeomObject("SceneRoot");
    m_pLightList = new CLightList();
    m_pOccluders = new COccluderManager();
    m_pOctree = new COctreeManager(this);
}

Scene::~Scene()
{
    // Process-wide camera pointers must not outlive the cameras deleted here.
    auto forget = [](Object* object) {
        // Only cameras, type 2, can be held by these globals.
        if (object->GetType() != 2)
            return;
        Camera* camera = static_cast<Camera*>(object);
        if (g_pBillboardCamera == camera)
            g_pBillboardCamera = nullptr;
        if (g_pNoiseCamera == camera)
            g_pNoiseCamera = nullptr;
        if (g_pLastAppliedCamera == camera)
            g_pLastAppliedCamera = nullptr;
        if (g_pProjectionMapCamera == camera)
            g_pProjectionMapCamera = nullptr;
        if (g_pProjectorCamera == camera)
            g_pProjectorCamera = nullptr;
        if (g_pEnvironmentMapCamera == camera)
            g_pEnvironmentMapCamera = nullptr;
    };

    // Deletes every object registered by name and every refused duplicate. Objects taken out with
    // RemoveObject are in neither list.
    for (auto& entry : m_Objects)
    {
        forget(entry.second);
        delete entry.second;
    }
    m_Objects.clear();
    for (Object* object : m_RefusedObjects)
    {
        forget(object);
        delete object;
    }
    m_RefusedObjects.clear();
    for (auto& entry : m_Materials)
        delete entry.second;
    m_Materials.clear();
    // Materials that AddMaterial replaced under the same name are freed only now.
    for (Material* material : m_DisplacedMaterials)
        delete material;
    m_DisplacedMaterials.clear();
    ReleaseTextures();
    // When the flag is off, the light list belongs elsewhere and is only let go here.
    if (m_bOwnsLightList)
        delete m_pLightList;
    m_pLightList = nullptr;
    delete m_pRoot;
    m_pRoot = nullptr;
    delete m_pOccluders;
    m_pOccluders = nullptr;
    delete m_pOctree;
    m_pOctree = nullptr;
    m_PackCache.clear();
}

void Scene::OnEffectsUpdated(std::weak_ptr<Effect>)
{
    // Rebinding uses the fixed prefix "Scene." whatever prefix RegisterTuning was given.
    if (!m_pTuning)
        return;
    m_pTuning->NotifyAll();
    BindMaterialVariables("Scene.", m_pTuning);
}

// Replaces spaces and dots so a name fits as one segment of a dotted tuning path: "Key Light.001"
// becomes "Key_Light_001".
std::string MakeTuningName(const std::string& name)
{
    std::string result = name;
    for (char& c : result)
        if (c == ' ' || c == '.')
            c = '_';
    return result;
}

void Scene::RegisterTuning(TuningControl* tuning, const std::string& prefix)
{
    // Behind the materials in the notification order.
    if (EffectManager* manager = EffectManager::IsExitCleanupDone() ? nullptr : EffectManager::GetInstanceIfExists())
    {
        // Removing and then adding moves the scene to the end of the observer list. Nothing is
        // done once the effect manager is cleaned up or absent.
        manager->RemoveObserver(this);
        manager->AddObserver(this);
    }
    m_pTuning = tuning;
    BindLightVariables(prefix, tuning);
    BindMaterialVariables(prefix, tuning);
}

void Scene::BindLightVariables(const std::string& prefix, TuningControl* tuning)
{
    if (!tuning)
        return;
    // The tuning outlives the scene: its links of the lights do nothing once the scene is gone,
    // and binding again replaces them.
    tuning->RemoveOwnedParameterLinks(this);
    // Each link holds this weak token alongside a raw light pointer. Once the scene and its token
    // are gone, the link does nothing instead of writing to a freed light.
    std::weak_ptr<Scene*> alive = m_pLifeToken;
    for (Light* light : m_Lights)
    {
        const std::string p = prefix + MakeTuningName(light->GetName()) + ".";
        // Defaults come from the light's current values, so the loaded settings stay until the
        // tuning changes them. Enable defaults to 1, which reads as on.
        const D3DLIGHT9 defaults = light->m_Light;
        tuning->GetValuePtrWithDefault(defaults.Attenuation0, p + "AttenuationConst");
        tuning->GetValuePtrWithDefault(defaults.Attenuation1, p + "AttenuationLinear");
        tuning->GetValuePtrWithDefault(defaults.Attenuation2, p + "AttenuationQuadratic");
        tuning->GetValuePtrWithDefault(light->m_fShaderRange, p + "Range");
        tuning->GetValuePtrWithDefault(1.0f, p + "Enable");
        tuning->AddParameterLink3(p + "AttenuationConst", p + "AttenuationLinear", p + "AttenuationQuadratic",
                                  TuningControl::Owned(this, [alive, light](float constant, float linear, float quadratic) {
                                      if (alive.expired())
                                          return;
                                      light->m_Light.Attenuation0 = constant;
                                      light->m_Light.Attenuation1 = linear;
                                      light->m_Light.Attenuation2 = quadratic;
                                  }));
        tuning->AddParameterLink(p + "Range", TuningControl::Owned(this, [alive, light](float range) {
                                     if (!alive.expired())
                                         light->m_fShaderRange = range;
                                 }));
        tuning->AddParameterLink(p + "ShaderAttenuationSmooth", TuningControl::Owned(this, [alive, light](float smooth) {
                                     if (!alive.expired())
                                         light->m_fAttenuationSmooth = smooth;
                                 }));
        tuning->AddParameterLink(p + "Enable", TuningControl::Owned(this, [alive, light](float enable) {
                                     // Any value above 0.5 enables the light: 0.4 turns it off and
                                     // 1 turns it on.
                                     if (!alive.expired())
                                         light->m_bEnabled = enable > 0.5f;
                                 }));

        const std::string c = p + "Color";
        tuning->GetValuePtrWithDefault(defaults.Diffuse.r, c + ".r");
        tuning->GetValuePtrWithDefault(defaults.Diffuse.g, c + ".g");
        tuning->GetValuePtrWithDefault(defaults.Diffuse.b, c + ".b");
        tuning->AddParameterLink3(c + ".r", c + ".g", c + ".b",
                                  TuningControl::Owned(this, [alive, light](float r, float g, float b) {
                                      if (alive.expired())
                                          return;
                                      // The one colour sets both diffuse and specular, with alpha
                                      // fixed at 1.
                                      light->m_Light.Diffuse = D3DCOLORVALUE{r, g, b, 1.0f};
                                      light->m_Light.Specular = D3DCOLORVALUE{r, g, b, 1.0f};
                                  }));
    }
}

void Scene::BindMaterialVariables(const std::string& prefix, TuningControl* tuning)
{
    if (!tuning)
        return;
    for (auto& entry : m_Materials)
        if (entry.second)
            entry.second->BindTuningVariables(tuning, prefix + "Materials." + MakeTuningName(entry.first) + ".");
    // Folds materials whose names start with Bump_ or bump_ into one group.
    // "Scene.Materials.Bump_Rock_01.Gloss" maps to "BumpMaterials.Rock.Gloss", because the lazy
    // group stops at the first underscore.
    tuning->AddNameRemap(".*Materials\\.[Bb]ump_(.+?)_.+\\.(.+)", "BumpMaterials.\\1.\\2");
}

void Scene::AddObject(Object* object)
{
    if (!object)
        return;
    const std::string& name = object->GetName();
    auto found = m_Objects.find(name);
    // A second object under a used name is refused: it is not filed, queued or parented here. It
    // is kept for deletion unless it is the filed object itself or is already kept.
    if (found != m_Objects.end())
    {
        PrintToLog(&g_Log, "ERROR: object \"%s\" already exists in the scene!\n", name.c_str());
        // Refused, it stays where its maker linked it; the scene frees it when it goes, since no
        // maker (the loader, the clones) keeps it.
        if (found->second != object &&
            std::find(m_RefusedObjects.begin(), m_RefusedObjects.end(), object) == m_RefusedObjects.end())
            m_RefusedObjects.push_back(object);
        return;
    }
    m_Objects.emplace(name, object);

    // A bb_ prefix makes a billboard, and bb2_ also clears the upright setting. "bb2_tree" fails
    // the first test because its third character is 2.
    if (name.compare(0, 3, "bb_") == 0)
        object->SetBillboard(true);
    else if (name.compare(0, 4, "bb2_") == 0)
    {
        object->SetBillboard(true);
        object->ClearUprightBillboard();
    }

    if (!object->GetParent())
        m_pRoot->AddChild(object);

    switch (object->GetType())
    {
    case 0:
    {
        GeomObject* geom = static_cast<GeomObject*>(object);
        // Geometry without meshes is neither queued nor given the occluder manager.
        if (geom->GetNumMeshes() == 0)
            break;
        m_RenderQueue.AddObject(geom);
        for (unsigned int i = 0; i < geom->GetNumMeshes(); ++i)
            geom->GetMesh(i)->SetOccluderManager(m_pOccluders);
        // Any name containing Occluder becomes an occluder quad; the object is hidden and left out
        // of occlusion tests itself.
        if (name.find("Occluder") != std::string::npos)
        {
            m_pOccluders->AddOccluder(geom);
            geom->DisableOcclusionTest();
            geom->SetVisible(false, false);
        }
        break;
    }
    case 1:
    {
        Light* light = static_cast<Light*>(object);
        light->m_bEnabled = true;
        light->m_pDevice = m_pDevice;
        m_pLightList->AddLight(light);
        // Indices are reassigned after every added light.
        m_pLightList->AssignIndices();
        m_Lights.push_back(light);
        break;
    }
    default:
        break;
    }
}

void Scene::RemoveObject(Object* object)
{
    if (!object)
        return;
    // The search is by pointer, not by name. The object is not deleted, unparented or taken off
    // the light list here, and the destructor will no longer free it.
    for (auto it = m_Objects.begin(); it != m_Objects.end(); ++it)
    {
        if (it->second == object)
        {
            m_Objects.erase(it);
            break;
        }
    }
    if (object->GetType() == 0)
        m_RenderQueue.RemoveObject(static_cast<GeomObject*>(object));
}

Object* Scene::FindObject(const std::string& name, int kind)
{
    auto found = m_Objects.find(name);
    if (found == m_Objects.end())
        return nullptr;
    // Kind 3 matches any type; otherwise a name held by an object of another type gives null.
    if (kind != 3 && found->second->GetType() != kind)
        return nullptr;
    return found->second;
}

GeomObject* Scene::GetGeomObject(const std::string& name)
{
    return static_cast<GeomObject*>(FindObject(name, 0));
}

Camera* Scene::GetCamera(const std::string& name)
{
    return static_cast<Camera*>(FindObject(name, 2));
}

Material* Scene::GetMaterial(const std::string& name)
{
    auto found = m_Materials.find(name);
    return found == m_Materials.end() ? nullptr : found->second;
}

void Scene::AddMaterial(Material* material)
{
    if (!material)
        return;
    // Re-adding the same pointer changes nothing. A different material under that name replaces
    // the entry, and the old one is kept in m_DisplacedMaterials.
    Material*& entry = m_Materials[material->GetName()];
    if (entry && entry != material)
        m_DisplacedMaterials.push_back(entry);
    entry = material;
}

void Scene::ForEachObjectMatching(const std::string& pattern, const ObjectCallback& callback, void* data)
{
    // The pattern is tested against each object name, in the map's name order.
    const CBoundedRegex expression(pattern);
    for (auto& entry : m_Objects)
    {
        if (expression.Match(entry.first))
            callback(entry.second, data);
    }
}

void Scene::Render()
{
    if (m_pActiveCamera)
    {
        // These process-wide cameras follow the active camera; without one they keep their last
        // values.
        g_pBillboardCamera = m_pActiveCamera;
        g_pNoiseCamera = m_pActiveCamera;
        g_pProjectionMapCamera = m_pActiveCamera;
        g_pEnvironmentMapCamera = m_pActiveCamera;
    }
    {
        CFramePhaseScope phase(FramePhase_Hierarchy);
        m_pRoot->UpdateHierarchy();
    }
    {
        CFramePhaseScope phase(FramePhase_Culling);
        // The camera is applied before the octree and occluder tests, which both read
        // g_FrustumPlanes.
        if (m_pActiveCamera)
            m_pActiveCamera->Apply(m_pDevice);
        if (!m_pOctree->GetStaticObjects().empty() && m_pOctree->IsEnabled())
        {
            // Every static object is unculled first, because Cull leaves some objects alone: those
            // in empty nodes, and those in straddling nodes whose children don't hold them.
            for (COctreeStaticObject* record : m_pOctree->GetStaticObjects())
                record->m_pObject->SetCulled(false);
            m_pOctree->GetRootNode()->Cull();
        }
        // Without an active camera, the occluder volumes from the last test stay in use.
        if (m_pActiveCamera)
            m_pOccluders->Test(m_pActiveCamera);
        m_pLightList->Update(m_pActiveCamera);
    }
    m_RenderQueue.Render();
}
