#include "Engine/GeomObject.h"

#include "Engine/Octree.h"

#include <cfloat>
#include <cmath>
#include <deque>

#include "Engine/BufferManager.h"
#include "Engine/Camera.h"
#include "Engine/DeviceManager.h"
#include "Engine/Geometry.h"
#include "Engine/Light.h"
#include "Engine/Material.h"
#include "Engine/Mesh.h"
#include "Engine/Scene.h"
#include "Scene.pb.h"

namespace
{
// Ranks of the pooled vertex buffers in the order they were first met; kept for the run.
std::map<IDirect3DVertexBuffer9*, int>& VertexBufferRanks()
{
    static std::map<IDirect3DVertexBuffer9*, int> ranks;
    return ranks;
}

void SwitchOffLight(CDeviceManager* wrapper, Light* light)
{
    const int index = light->m_nDeviceIndex;
    if (index >= 0 && index < 8 && wrapper->IsLightEnabled(index))
        wrapper->LightEnable(index, FALSE);
}
} // namespace

GeomObjectPart::GeomObjectPart(GeomObject* owner, unsigned int meshIndex)
    : m_pOwner(owner)
    , m_nMeshIndex(meshIndex)
    , m_bPriorityResolved(false)
    , m_bTransparent(owner->GetMesh(meshIndex)->IsTransparent())
{
    m_nPriority = m_bTransparent ? 200000 : 100000;
}

void GeomObjectPart::UpdateSortKey()
{
    // Before any camera was applied there is no eye to measure from: key 0.
    float key = 0.0f;
    if (g_pLastAppliedCamera)
    {
        const D3DXVECTOR3 offset = *g_pLastAppliedCamera->GetWorldPosition() - *m_pOwner->GetWorldPosition();
        key = sqrtf(offset.x * offset.x + offset.y * offset.y + offset.z * offset.z);
        if (std::isnan(key))
            key = 0.0f;
    }
    key += static_cast<float>(m_nMeshIndex) * 0.0001f;
    if (m_bTransparent)
        key = -key;
    m_fSortKey = key;

    if (!m_bTransparent && !m_bPriorityResolved)
    {
        m_bPriorityResolved = true;
        IDirect3DVertexBuffer9* buffer = nullptr;
        if (const std::shared_ptr<CManagedVertexBuffer>& managed = m_pOwner->GetMesh(m_nMeshIndex)->GetVertexBuffer())
            buffer = managed->GetDeviceBuffer();
        std::map<IDirect3DVertexBuffer9*, int>& ranks = VertexBufferRanks();
        auto found = ranks.find(buffer);
        if (found == ranks.end())
            found = ranks.emplace(buffer, static_cast<int>(ranks.size())).first;
        m_nPriority = 100000 + found->second;
    }
}

void GeomObjectPart::Render()
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    if (m_bTransparent)
    {
        wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
        wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
        wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
        wrapper->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    }
    else
    {
        wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        wrapper->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    }
    m_pOwner->RenderMesh(wrapper->GetDevice(), m_nMeshIndex);
}

MeshAnimationState::MeshAnimationState()
    : m_fDuration(0.0f), m_fStart(0.0f), m_nLoops(0), m_bRunning(false), m_bReturnToStart(false),
      m_Clock(1.0f, 0.0f, GetGlobalTimer())
{
}

void MeshAnimationState::Start(float start, float end, float offset, float speed, int loops, bool returnToStart)
{
    if (start == end)
        return;
    m_nLoops = loops;
    m_fStart = start;
    m_fDuration = end - start;
    m_Clock.SetSpeed(speed);
    m_bReturnToStart = returnToStart;
    m_bRunning = true;
    m_Clock.SetTime(offset);
}

void MeshAnimationState::FindFrame(float cur, int* key, float* blend) const
{
    *key = 0;
    *blend = 0.0f;
    const int n = static_cast<int>(m_FrameTimes.size());
    if (n < 2)
        return;
    const float first = m_FrameTimes[0];
    const float last = m_FrameTimes[n - 1];
    // Equal first and last times leave no span to guess from.
    if (!(last - first != 0.0f))
        return;
    const float guess = (cur - first) * static_cast<float>(n - 1) / (last - first);
    if (!(guess >= 0.0f) || guess >= static_cast<float>(n))
        return;
    int g = static_cast<int>(guess);
    if (g == n - 1)
    {
        *key = n - 2;
        *blend = 1.0f;
        return;
    }
    const int direction = cur >= m_FrameTimes[g] ? 1 : -1;
    if (direction < 0)
        --g;
    while (g >= 0 && g < n - 1)
    {
        const float t0 = m_FrameTimes[g];
        const float t1 = m_FrameTimes[g + 1];
        if (t0 <= cur && cur <= t1)
        {
            *key = g;
            *blend = t1 != t0 ? (cur - t0) / (t1 - t0) : 0.0f;
            return;
        }
        g += direction;
    }
}

void MeshAnimationState::GetFrame(int* key, float* blend, float* time)
{
    *key = 0;
    if (!m_bRunning)
        return;
    const float t = static_cast<float>(m_Clock.GetTime());
    float a = m_fDuration != 0.0f ? fmodf(t, m_fDuration) : 0.0f;
    if (m_nLoops != -1 && m_fDuration != 0.0f && floorf(t / m_fDuration) >= static_cast<float>(m_nLoops))
    {
        m_bRunning = false;
        a = m_bReturnToStart ? 0.0f : m_fDuration;
    }
    const float cur = a + m_fStart;
    if (time)
        *time = cur;
    float foundBlend = 0.0f;
    FindFrame(cur, key, &foundBlend);
    if (blend)
        *blend = foundBlend;
}

void GeomObject::Init()
{
    m_bHasExcludedLights = false;
    m_bVisible = true;
    m_AmbientColor = 0;
    m_bAmbientEnabled = false;
    m_ZWrite = TRUE;
    m_SrcBlend = m_DestBlend = m_AlphaTest = 0;
    m_bSrcBlend = m_bDestBlend = m_bAlphaTest = m_bAlphaBlend = m_bAlphaBlendSet = false;
    m_bOcclusionTest = true;
    m_bOctreeCulling = true;
    m_bCulled = false;
    m_pOctree = nullptr;
    m_bLightRangeTest = true;
    m_LocalBoxMin = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
    m_LocalBoxMax = D3DXVECTOR3(-FLT_MAX, -FLT_MAX, -FLT_MAX);
}

GeomObject::GeomObject(const char* name)
    : Object(name)
{
    Init();
}

GeomObject::GeomObject(const ScenePack::GeomObject& record, Scene* scene)
    : Object(record.has_object() ? record.object() : ScenePack::ObjectProperties::default_instance())
{
    Init();
    const int frames = record.meshframe_size();
    if (frames > 0)
    {
        const ScenePack::MeshFrame& first = record.meshframe(0);
        for (int i = 0; i < first.mesh_size(); ++i)
            AddMesh(new Mesh(first.mesh(i), scene, this, static_cast<unsigned int>(i), frames == 1));
    }
    // Vertex key frames are blended in software; until then only the frame times are kept.
    if (frames >= 2)
        for (int i = 0; i < frames; ++i)
            m_MeshAnimation.AddFrameTime(static_cast<float>(record.meshframe(i).time()) * 0.001f);

    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    for (Mesh* mesh : m_Meshes)
    {
        const D3DXVECTOR3 low = mesh->GetTransformedMin(identity);
        const D3DXVECTOR3 high = mesh->GetTransformedMax(identity);
        D3DXVec3Minimize(&m_LocalBoxMin, &m_LocalBoxMin, &low);
        D3DXVec3Maximize(&m_LocalBoxMax, &m_LocalBoxMax, &high);
    }
}

GeomObject::~GeomObject()
{
    m_Parts.clear();
    for (Mesh* mesh : m_Meshes)
        mesh->Release();
}

bool GeomObject::HasAlpha()
{
    return !m_Meshes.empty() && m_Meshes[0]->GetMaterial() && m_Meshes[0]->GetMaterial()->HasAlphaMap();
}

void GeomObject::AddMesh(Mesh* mesh)
{
    mesh->AddRef();
    m_Meshes.push_back(mesh);
}

unsigned int GeomObject::GetNumVertices() const
{
    unsigned int count = 0;
    for (Mesh* mesh : m_Meshes)
        count += mesh->GetNumVertices();
    return count;
}

unsigned int GeomObject::GetNumFaces() const
{
    unsigned int count = 0;
    for (Mesh* mesh : m_Meshes)
        count += mesh->GetNumFaces();
    return count;
}

void GeomObject::SetVisible(bool visible, bool recursive)
{
    m_bVisible = visible;
    if (!recursive)
        return;
    for (Object* child : m_Children)
        if (child->GetType() == 0)
            static_cast<GeomObject*>(child)->SetVisible(visible, true);
}

void GeomObject::EnableAmbient(bool enable, bool recursive)
{
    m_bAmbientEnabled = enable;
    if (!recursive)
        return;
    std::deque<Object*> queue(1, this);
    while (!queue.empty())
    {
        Object* object = queue.front();
        queue.pop_front();
        if (object->GetType() == 0)
            static_cast<GeomObject*>(object)->m_bAmbientEnabled = enable;
        for (unsigned int i = 0; i < object->GetChildCount(); ++i)
            queue.push_back(object->GetChild(i));
    }
}

void GeomObject::AddExcludedLight(Light* light)
{
    m_ExcludedLights.push_back(light);
    m_bHasExcludedLights = true;
}

RenderQueueObjectPart* GeomObject::GetPart(unsigned int index)
{
    while (m_Parts.size() <= index)
        m_Parts.push_back(std::make_shared<GeomObjectPart>(this, static_cast<unsigned int>(m_Parts.size())));
    return m_Parts[index].get();
}

void GeomObject::ApplyRenderStates(CDeviceManager* wrapper)
{
    wrapper->SetRenderState(D3DRS_ZWRITEENABLE, m_ZWrite);
    if (m_bAmbientEnabled)
        wrapper->SetRenderState(D3DRS_AMBIENT, m_AmbientColor);
    if (m_bSrcBlend)
        wrapper->SetRenderState(D3DRS_SRCBLEND, m_SrcBlend);
    if (m_bDestBlend)
        wrapper->SetRenderState(D3DRS_DESTBLEND, m_DestBlend);
    if (m_bAlphaTest)
        wrapper->SetRenderState(D3DRS_ALPHATESTENABLE, m_AlphaTest);
    if (m_bAlphaBlendSet)
        wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, m_bAlphaBlend ? TRUE : FALSE);
    for (const auto& entry : m_ExtraStates)
        wrapper->SetRenderState(entry.first, entry.second);
}

void GeomObject::SwitchOffLights(std::unordered_set<Light*>& lights)
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    if (m_bHasExcludedLights)
        for (Light* light : m_ExcludedLights)
            if (light->m_bEnabled)
            {
                SwitchOffLight(wrapper, light);
                lights.insert(light);
            }

    if (!m_bLightRangeTest || !wrapper->GetLightList())
        return;
    bool perLight = false;
    for (Mesh* mesh : m_Meshes)
    {
        Material* material = mesh->GetMaterial();
        if (!material)
            continue;
        if (!material->GetMaterialEffect().IsPerLight())
            return;
        perLight = true;
    }
    if (!perLight)
        return;
    for (Light* light : wrapper->GetLightList()->GetLights())
        if (light->m_bEnabled &&
            !SphereIntersectsTransformedBox(m_LocalBoxMin, m_LocalBoxMax, light->m_fShaderRange, GetWorldMatrix(),
                *light->GetWorldPosition()))
        {
            SwitchOffLight(wrapper, light);
            lights.insert(light);
        }
}

void GeomObject::MakeDynamic()
{
    if (m_pOctree && IsStatic())
        m_pOctree->RemoveStaticObject(this);
    Object::MakeDynamic();
}

void GeomObject::RenderMesh(IDirect3DDevice9* device, unsigned int meshIndex)
{
    if (m_Meshes.empty() || !m_bVisible || (m_bOctreeCulling && m_bCulled) || meshIndex >= m_Meshes.size())
        return;
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    wrapper->SetTransform(D3DTS_WORLD, &GetWorldMatrix());
    Mesh* mesh = m_Meshes[meshIndex];
    if (mesh->m_bVisibilityTest)
    {
        if (!mesh->IsVisible(true))
            return;
        mesh->IsOccluded(device);
        if (mesh->IsOccludedFlag())
            return;
    }
    wrapper->PushStates();
    ApplyRenderStates(wrapper);
    std::unordered_set<Light*> lights;
    SwitchOffLights(lights);
    mesh->Render(device);
    for (Light* light : lights)
    {
        const int index = light->m_nDeviceIndex;
        if (light->m_bEnabled && index >= 0 && index < 8 && !wrapper->IsLightEnabled(index))
            wrapper->LightEnable(index, TRUE);
    }
    wrapper->PopStates();
}
