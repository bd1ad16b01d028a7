/*
 * Geometry scene objects that own reference-counted meshes. A GeomObject builds them from a
 * ScenePack record or copies them from another object, then answers hit tests, bounds and
 * screen-rect queries and renders one mesh per call through GeomObjectPart entries created on
 * demand by GetPart. Each part keys its place in the render queue by distance to the last applied
 * camera and, when opaque, by the order in which its vertex buffer was first met.
 * MeshAnimationState turns a clock into a key-frame index and blend weight, which
 * UpdateMeshAnimation uses to fire registered events and interpolate vertices between stored key
 * frames. RenderMesh pushes device states, applies this object's overrides, switches off excluded
 * or out-of-range lights, draws, then restores the lights and pops the states.
 */
#include "Engine/GeomObject.h"

#include <algorithm>
#include "Engine/Octree.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>

#include "Engine/BufferManager.h"
#include "Engine/Camera.h"
#include "Engine/DXUtil.h"
#include "Engine/DebugInfo.h"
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
    // The map is a function-local static, so it is built on first use and every part in the run
    // shares it; a null buffer also gets a rank, for meshes without a managed vertex buffer.
    static std::map<IDirect3DVertexBuffer9*, int> ranks;
    return ranks;
}

// Length of the axis lines that DrawDebug draws; one value for all objects, changed through
// SetDebugAxisLength.
float g_fDebugAxisLength = 30.0f;

// SetRenderState takes float states such as depth bias and fog density as raw bits; memcpy copies
// the bits without an aliasing cast.
DWORD FloatBits(float value)
{
    DWORD bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Whether an event at e fires when the animation moves from last to cur.
bool EventFires(float e, float last, float cur)
{
    // Moving forward, events in (last, cur] fire. Moving backward after a wrap, the event must lie
    // past last or at or before cur. For example, last 0.9 and cur 0.1 fire 0.95 and 0.05 but not
    // 0.5. An event exactly at cur always fires, even when the time has not moved.
    return (last < cur && last < e && e <= cur) || (cur < last && (e > last || e <= cur)) || e == cur;
}

void SwitchOffLight(CDeviceManager* wrapper, Light* light)
{
    // Only device light slots 0 to 7 are switched; any other index is ignored.
    const int index = light->m_nDeviceIndex;
    if (index >= 0 && index < 8 && wrapper->IsLightEnabled(index))
        wrapper->LightEnable(index, FALSE);
}
} // namespace

// Transparency is read once from the mesh here, so later material changes do not move the part
// between the two bands.
GeomObjectPart::GeomObjectPart(GeomObject* owner, unsigned int meshIndex)
    : m_pOwner(owner)
    , m_nMeshIndex(meshIndex)
    , m_bPriorityResolved(false)
    , m_bTransparent(owner->GetMesh(meshIndex)->IsTransparent())
    , m_bFixedPriority(false)
{
    // Provisional priorities: transparent parts stay at 200000, while opaque ones are moved to
    // 100000 plus a buffer rank by UpdateSortKey.
    m_nPriority = m_bTransparent ? 200000 : 100000;
}

void GeomObjectPart::UpdateSortKey()
{
    // Before any camera was applied there is no eye to measure from: key 0.
    float key = 0.0f;
    // With a camera, the key is the straight-line distance from the camera to the owner's world
    // position.
    if (g_pLastAppliedCamera)
    {
        const D3DXVECTOR3 offset = *g_pLastAppliedCamera->GetWorldPosition() - *m_pOwner->GetWorldPosition();
        key = sqrtf(offset.x * offset.x + offset.y * offset.y + offset.z * offset.z);
        // A NaN distance, from non-finite positions, falls back to 0 so it does not break
        // ordering.
        if (std::isnan(key))
            key = 0.0f;
    }
    // Tie-breaker so meshes of one object at the same distance get distinct keys: distance 10 and
    // mesh 3 give 10.0003.
    key += static_cast<float>(m_nMeshIndex) * 0.0001f;
    // Negating reverses the order for transparent parts: distances 10 and 5 become -10 and -5, so
    // ordering upward puts the farther one first.
    if (m_bTransparent)
        key = -key;
    m_fSortKey = key;

    // Runs once per opaque part without a fixed priority. Parts whose meshes share a vertex buffer
    // get the same priority, so they can be grouped; the first buffer met gets 100000 and the
    // second 100001.
    if (!m_bTransparent && !m_bPriorityResolved && !m_bFixedPriority)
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
    // Transparent parts blend by source alpha and keep alpha testing on; opaque parts turn both
    // off. ApplyRenderStates inside RenderMesh may override these afterwards.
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

// The state stays idle, with zero duration and not running, until Start is called.
MeshAnimationState::MeshAnimationState()
    : m_fDuration(0.0f), m_fStart(0.0f), m_nLoops(0), m_bRunning(false), m_bReturnToStart(false),
      m_Clock(1.0f, 0.0f, GetGlobalTimer())
{
}

// Times here are in seconds. If start equals end the call is ignored and any earlier animation
// keeps its settings. The clock is set to the offset, so playback begins that far past start.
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

// Assumes evenly spaced frame times to guess an index, then walks one pair at a time toward cur
// until a pair brackets it. For times 0, 1, 2, 4 and cur 3, the guess is 3·3/4 = 2.25, so g is 2,
// and the pair (2, 4) gives key 2 with blend 0.5. With fewer than two frames, or when no pair is
// found, the result is key 0 and blend 0.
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
    // A negative or NaN guess means cur lies before the first time. A guess of n or more is
    // rejected, while a guess in [n-1, n) falls into the clamp below.
    if (!(guess >= 0.0f) || guess >= static_cast<float>(n))
        return;
    int g = static_cast<int>(guess);
    // At the last time, or up to one average step past it, the result is the last pair at full
    // blend. For times 0 to 3, cur 3.5 gives key 2 and blend 1, while cur 4 gives key 0 and blend
    // 0.
    if (g == n - 1)
    {
        *key = n - 2;
        *blend = 1.0f;
        return;
    }
    const int direction = cur >= m_FrameTimes[g] ? 1 : -1;
    // Walking backward starts at the pair that ends at the guessed frame.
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

// Clock time wraps within the duration and is offset by start. A loop count of -1 plays forever.
// Otherwise, once the completed loops reach the count, the animation stops and is pinned to start
// or end. With duration 2, 3 loops and t 6.5, floor(3.25) = 3, so it stops. When not running, only
// key is written; blend and time are left as they were.
void MeshAnimationState::GetFrame(int* key, float* blend, float* time)
{
    *key = 0;
    if (!m_bRunning)
        return;
    const float t = static_cast<float>(m_Clock.GetTime());
    float a = m_fDuration != 0.0f ? fmodf(t, m_fDuration) : 0.0f;
    if (m_nLoops != -1 && m_fDuration != 0.0f && floorf(t / m_fDuration) >= static_cast<float>(m_nLoops))
    {
        // Stopping happens inside this getter, so any caller, including GetCurrentMeshFrameTime,
        // can end the animation.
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

// Defaults shared by the name and record constructors; the copy constructor copies every field
// instead. The local box starts inverted, with min FLT_MAX above max -FLT_MAX, so the first mesh's
// extents replace it.
void GeomObject::Init()
{
    m_bHasExcludedLights = false;
    m_bVisible = true;
    m_AmbientColor = 0;
    m_bAmbientEnabled = false;
    m_ZWrite = TRUE;
    m_SrcBlend = m_DestBlend = m_AlphaTest = 0;
    m_bSrcBlend = m_bDestBlend = m_bAlphaTest = m_bAlphaBlend = m_bAlphaBlendSet = false;
    m_FogColor = 0;
    m_bFogColor = m_bFogEnable = m_bFogEnableSet = m_bDepthBias = m_bFogDensity = false;
    m_fDepthBias = m_fFogDensity = 0.0f;
    m_CullMode = 0;
    m_fLastMeshAnimationTime = 0.0f;
    m_DebugFlags = 0;
    m_pRenderTimeQuery = nullptr;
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
    // Objects made by name draw both faces; record-loaded objects keep Init's cull value of 0.
    m_CullMode = D3DCULL_NONE;
}

// Meshes are built from frame 0 only, and each mesh is told whether the record has exactly one
// frame. With two or more frames, every frame also becomes a key frame. Its time goes both to
// m_MeshAnimation, which FindFrame searches, and to m_MeshFrames, which UpdateMeshAnimation
// interpolates. Both are filled in the same order, so key index i means the same frame in each.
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
    // Vertex key frames: positions and normals of every mesh, blended while the animation runs.
    if (frames >= 2)
    {
        m_MeshFrames.resize(frames);
        for (int i = 0; i < frames; ++i)
        {
            const ScenePack::MeshFrame& frame = record.meshframe(i);
            // Record times are milliseconds; animation state works in seconds, so 1500 becomes
            // 1.5.
            const float time = static_cast<float>(frame.time()) * 0.001f;
            m_MeshAnimation.AddFrameTime(time);
            m_MeshFrames[i].m_fTime = time;
            // The mesh count passes through uint16_t, so it is taken modulo 65536.
            const int count = static_cast<uint16_t>(frame.mesh_size());
            for (int j = 0; j < count; ++j)
                m_MeshFrames[i].m_Keys.emplace_back(new SoftwareMesh(frame.mesh(j)));
        }
    }

    ComputeLocalBox();
}

// Pointer fields are copied as they are: the octree, the render-time query entity and the excluded
// lights are shared with the source, and the key frames share their SoftwareMesh references. Parts
// are not copied, so GetPart rebuilds them for the clone. Each mesh is either cloned with its own
// vertex buffers or copy-constructed, then re-owned under the same index and referenced through
// AddMesh.
GeomObject::GeomObject(const GeomObject& source, const std::string& name, bool ownVertexBuffers)
    : Object(source, name), m_ExcludedLights(source.m_ExcludedLights),
      m_bHasExcludedLights(source.m_bHasExcludedLights), m_MeshAnimation(source.m_MeshAnimation),
      m_MeshFrames(source.m_MeshFrames), m_bVisible(source.m_bVisible), m_AmbientColor(source.m_AmbientColor),
      m_bAmbientEnabled(source.m_bAmbientEnabled), m_ZWrite(source.m_ZWrite), m_SrcBlend(source.m_SrcBlend),
      m_bSrcBlend(source.m_bSrcBlend), m_DestBlend(source.m_DestBlend), m_bDestBlend(source.m_bDestBlend),
      m_AlphaTest(source.m_AlphaTest), m_bAlphaTest(source.m_bAlphaTest), m_bAlphaBlend(source.m_bAlphaBlend),
      m_bAlphaBlendSet(source.m_bAlphaBlendSet), m_FogColor(source.m_FogColor), m_bFogColor(source.m_bFogColor),
      m_bFogEnable(source.m_bFogEnable), m_bFogEnableSet(source.m_bFogEnableSet), m_fDepthBias(source.m_fDepthBias),
      m_bDepthBias(source.m_bDepthBias), m_fFogDensity(source.m_fFogDensity), m_bFogDensity(source.m_bFogDensity),
      m_CullMode(source.m_CullMode), m_fLastMeshAnimationTime(source.m_fLastMeshAnimationTime),
      m_MeshAnimationEvents(source.m_MeshAnimationEvents), m_DebugFlags(source.m_DebugFlags),
      m_bOcclusionTest(source.m_bOcclusionTest), m_bOctreeCulling(source.m_bOctreeCulling),
      m_bCulled(source.m_bCulled), m_pOctree(source.m_pOctree), m_LocalBoxMin(source.m_LocalBoxMin),
      m_LocalBoxMax(source.m_LocalBoxMax), m_bLightRangeTest(source.m_bLightRangeTest),
      m_ExtraStates(source.m_ExtraStates), m_pRenderTimeQuery(source.m_pRenderTimeQuery)
{
    for (unsigned int i = 0; i < source.GetNumMeshes(); ++i)
    {
        Mesh* mesh = ownVertexBuffers ? source.m_Meshes[i]->Clone() : new Mesh(*source.m_Meshes[i]);
        mesh->SetOwner(this, i);
        AddMesh(mesh);
    }
}

GeomObject::~GeomObject()
{
    // Parts, which index into m_Meshes, are dropped before the mesh references are released.
    m_Parts.clear();
    for (Mesh* mesh : m_Meshes)
        mesh->Release();
}

// Uses the identity matrix, so the box is the union of the mesh extents in object space. With no
// meshes, it stays inverted.
void GeomObject::ComputeLocalBox()
{
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    m_LocalBoxMin = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
    m_LocalBoxMax = D3DXVECTOR3(-FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (Mesh* mesh : m_Meshes)
    {
        const D3DXVECTOR3 low = mesh->GetTransformedMin(identity);
        const D3DXVECTOR3 high = mesh->GetTransformedMax(identity);
        D3DXVec3Minimize(&m_LocalBoxMin, &m_LocalBoxMin, &low);
        D3DXVec3Maximize(&m_LocalBoxMax, &m_LocalBoxMax, &high);
    }
}

// Each cloned mesh is switched to a material named with the suffix: for suffix "_2", "Rock"
// becomes "Rock_2". An existing scene material with that name is reused; otherwise the source
// material is copied and added to the scene. The unnamed int argument is not read. Children whose
// type is 0 are cloned recursively with this clone as their parent.
GeomObject* GeomObject::Clone(const std::string& suffix, Scene* scene, Object* parent, int, bool ownVertexBuffers,
                              bool attach, bool recursive)
{
    GeomObject* clone = new GeomObject(*this, GetName() + suffix, ownVertexBuffers);
    for (Mesh* mesh : clone->m_Meshes)
    {
        Material* source = mesh->GetMaterial();
        if (!source || !scene)
            continue;
        const std::string name = source->GetName() + suffix;
        Material* material = scene->GetMaterial(name);
        if (!material)
        {
            material = new Material(*source, name);
            scene->AddMaterial(material);
        }
        mesh->SetMaterial(material);
    }
    if (attach)
    {
        // Attaching goes under the given parent, or else under this object's own parent; with
        // neither, the clone is left unattached.
        Object* adopter = parent ? parent : m_pParent;
        if (adopter)
            adopter->AddChild(clone);
    }
    if (recursive)
        for (Object* child : std::vector<Object*>(m_Children))
            if (child->GetType() == 0)
                static_cast<GeomObject*>(child)->Clone(suffix, scene, clone, 1, ownVertexBuffers, attach, recursive);
    // Descendant clones reach the scene before this clone, because the recursion runs first.
    if (scene && attach)
        scene->AddObject(clone);
    return clone;
}

bool GeomObject::HasAlpha()
{
    // Only the first mesh's material is checked.
    return !m_Meshes.empty() && m_Meshes[0]->GetMaterial() && m_Meshes[0]->GetMaterial()->HasAlphaMap();
}

void GeomObject::AddMesh(Mesh* mesh)
{
    // The object holds one reference per entry, released in RemoveMesh and the destructor.
    mesh->AddRef();
    m_Meshes.push_back(mesh);
    ComputeLocalBox();
}

void GeomObject::RemoveMesh(Mesh* mesh)
{
    auto found = std::find(m_Meshes.begin(), m_Meshes.end(), mesh);
    if (found == m_Meshes.end())
        return;
    // Only the first matching entry is removed; a mesh not in the list leaves everything
    // unchanged.
    m_Meshes.erase(found);
    mesh->Release();
    ComputeLocalBox();
}

// The pixel becomes normalized device coordinates, so in an 800x600 viewport, (400, 300) maps to
// (0, 0). Unprojecting it with the inverse view-projection gives p, and c is the camera position
// taken from the inverse view. The first mesh in list order that the ray hits is reported, not the
// nearest one; meshes that fail their visibility test are skipped.
bool GeomObject::HitTest(int x, int y, float* distance)
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    IDirect3DDevice9* device = wrapper->GetDevice();
    if (!device)
        return false;
    D3DVIEWPORT9 viewport = {};
    if (FAILED(device->GetViewport(&viewport)) || viewport.Width == 0 || viewport.Height == 0)
        return false;
    const D3DXMATRIX view(wrapper->GetTransformSlot(D3DTS_VIEW));
    const D3DXMATRIX projection(wrapper->GetTransformSlot(D3DTS_PROJECTION));
    D3DXMATRIX inverseViewProjection, inverseView;
    const D3DXMATRIX viewProjection = view * projection;
    if (!D3DXMatrixInverse(&inverseViewProjection, nullptr, &viewProjection) ||
        !D3DXMatrixInverse(&inverseView, nullptr, &view))
        return false;
    // Depth 2 lies behind the camera: the ray from the camera away from that point.
    const D3DXVECTOR3 screen(2.0f * x / viewport.Width - 1.0f, 1.0f - 2.0f * y / viewport.Height, 2.0f);
    D3DXVECTOR3 p, c;
    D3DXVec3TransformCoord(&p, &screen, &inverseViewProjection);
    const D3DXVECTOR3 zero(0, 0, 0);
    D3DXVec3TransformCoord(&c, &zero, &inverseView);
    const D3DXVECTOR3 direction = c - p;
    for (Mesh* mesh : m_Meshes)
    {
        if (mesh->m_bVisibilityTest && !mesh->IsVisible(false))
            continue;
        D3DXVECTOR3 hit;
        if (!mesh->IntersectRay(&hit, nullptr, c, direction, m_matWorld))
            continue;
        if (distance)
        {
            const D3DXVECTOR3 offset = hit - c;
            const D3DXVECTOR3 towardsP = p - c;
            const float length = D3DXVec3Length(&offset);
            *distance = D3DXVec3Dot(&offset, &towardsP) >= 0.0f ? -length : length;
        }
        return true;
    }
    return false;
}

// Unlike HitTest, this keeps the nearest hit over all meshes, measured from origin; hit is written
// only when a closer one is found.
bool GeomObject::IntersectRay(D3DXVECTOR3* hit, const D3DXVECTOR3& origin, const D3DXVECTOR3& direction)
{
    bool found = false;
    float best = 0.0f;
    for (Mesh* mesh : m_Meshes)
    {
        D3DXVECTOR3 point;
        if (!mesh->IntersectRay(&point, nullptr, origin, direction, m_matWorld))
            continue;
        const D3DXVECTOR3 offset = point - origin;
        const float distance = D3DXVec3Length(&offset);
        if (!found || distance < best)
        {
            found = true;
            best = distance;
            if (hit)
                *hit = point;
        }
    }
    return found;
}

void GeomObject::BuildCollisionTrees()
{
    for (Mesh* mesh : m_Meshes)
        mesh->BuildCollisionTree();
}

void GeomObject::SortFaces(const D3DXVECTOR3& point, bool farToNear)
{
    for (Mesh* mesh : m_Meshes)
        mesh->SortFaces(point, m_matWorld, farToNear);
}

void GeomObject::AddMeshFrame(unsigned int time, const std::vector<CRefPtr<SoftwareMesh>>& keys)
{
    MeshFrame frame;
    // Converts milliseconds to seconds, as the record constructor does.
    frame.m_fTime = static_cast<float>(time) * 0.001f;
    frame.m_Keys = keys;
    m_MeshFrames.push_back(frame);
}

// Always returns true.
bool GeomObject::Describe(ObjectInformation::ObjectDescription& description, Camera* camera)
{
    description.name = GetName();
    description.position = *GetWorldPosition();
    description.animationTime = GetAnimationTime();
    description.hasCamera = camera != nullptr;
    if (camera)
        description.cameraPosition = *camera->GetWorldPosition();
    description.parent = m_pParent ? GetParentName() : std::string();
    description.visible = m_bVisible;
    description.meshes.clear();
    for (Mesh* mesh : m_Meshes)
    {
        ObjectInformation::MeshDescription item;
        item.faces = mesh->GetNumFaces();
        // The vertex count is cast to WORD, so counts above 65535 wrap.
        item.vertices = static_cast<WORD>(mesh->GetNumVertices());
        item.fvf = mesh->GetVertexFormat();
        if (Material* material = mesh->GetMaterial())
        {
            item.hasMaterial = true;
            item.materialName = material->GetName();
            // Reports all 11 map slots.
            for (int kind = 0; kind < 11; ++kind)
                item.maps[kind] = material->IsMapUsed(kind);
            item.effectName = material->GetMaterialEffect().IsEffectFound()
                                  ? material->GetMaterialEffect().GetEffect().GetName()
                                  : std::string();
            item.tangents = material->NeedsTangents();
            item.lighting = material->GetColours();
            if (!material->GetMetadata().is_null())
                item.metadata = material->GetMetadata().dump();
        }
        description.meshes.push_back(item);
    }
    return true;
}

void GeomObject::SetEnableHardwareSkinning(bool on)
{
    for (Mesh* mesh : m_Meshes)
        mesh->SetEnableHardwareSkinning(on);
}

// Every mesh must have hardware skinning enabled; an object with no meshes reports true.
bool GeomObject::IsHardwareSkinningEnabled() const
{
    for (Mesh* mesh : m_Meshes)
        if (!mesh->IsHardwareSkinningEnabled())
            return false;
    return true;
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

// Arguments are in milliseconds, and at least two frame times with start before end are needed.
// Static objects are skipped by UpdateMeshAnimation, so the object is made dynamic first, and each
// vertex buffer gains D3DUSAGE_DYNAMIC because its vertices are rewritten every frame.
void GeomObject::StartMeshAnimation(unsigned int start, unsigned int end, unsigned int offset, float speed, int loops,
                                    bool returnToStart)
{
    if (m_MeshAnimation.GetFrameCount() < 2 || start >= end)
        return;
    m_MeshAnimation.Start(start * 0.001f, end * 0.001f, offset * 0.001f, speed, loops, returnToStart);
    if (m_bStatic)
        MakeDynamic();
    for (Mesh* mesh : m_Meshes)
        if (mesh->GetVertexBuffer())
            mesh->SetVertexBufferUsage(mesh->GetVertexBuffer()->GetUsage() | D3DUSAGE_DYNAMIC);
}

void GeomObject::UpdateMeshAnimation()
{
    if (m_bStatic || !m_MeshAnimation.IsRunning())
        return;
    int key = 0;
    float blend = 0.0f;
    float cur = 0.0f;
    m_MeshAnimation.GetFrame(&key, &blend, &cur);
    const float start = m_MeshAnimation.GetStart();
    const float end = start + m_MeshAnimation.GetDuration();
    // Only events inside [start, end] are checked, each against the move from the previous
    // update's time to cur.
    for (size_t i = 0; i < m_MeshAnimationEvents.size(); ++i)
    {
        const AnimationEvent& event = m_MeshAnimationEvents[i];
        if (event.time >= start && event.time <= end && EventFires(event.time, m_fLastMeshAnimationTime, cur))
            event.callback(event.data, this, cur);
    }
    // The time is stored before the key check, so later events still see the correct previous
    // position.
    m_fLastMeshAnimationTime = cur;
    // Interpolation needs both key and key + 1 in m_MeshFrames.
    if (key < 0 || static_cast<size_t>(key) + 1 >= m_MeshFrames.size())
        return;
    const MeshFrame& from = m_MeshFrames[key];
    const MeshFrame& to = m_MeshFrames[key + 1];
    // Stops at the shortest of the two frames' key lists and the mesh list, so extra entries on
    // any side are ignored.
    for (size_t j = 0; j < to.m_Keys.size() && j < from.m_Keys.size() && j < m_Meshes.size(); ++j)
        m_Meshes[j]->InterpolateFrames(blend, from.m_Keys[j].get(), to.m_Keys[j].get());
}

int GeomObject::GetMeshAnimationStart() const
{
    const unsigned int count = m_MeshAnimation.GetFrameCount();
    // First and last frame times, converted back to whole milliseconds and truncated.
    return count ? static_cast<int>(m_MeshAnimation.GetFrameTime(0) * 1000.0f) : 0;
}

int GeomObject::GetMeshAnimationEnd() const
{
    const unsigned int count = m_MeshAnimation.GetFrameCount();
    return count ? static_cast<int>(m_MeshAnimation.GetFrameTime(count - 1) * 1000.0f) : 0;
}

int GeomObject::GetCurrentMeshFrameTime()
{
    int key = 0;
    // GetFrame advances the clock reading and can stop a finished animation as a side effect.
    m_MeshAnimation.GetFrame(&key, nullptr, nullptr);
    if (key < 0 || static_cast<unsigned int>(key) >= m_MeshAnimation.GetFrameCount())
        return 0;
    // Returns the frame time as stored, in seconds truncated to an int.
    return static_cast<int>(m_MeshAnimation.GetFrameTime(static_cast<unsigned int>(key)));
}

void GeomObject::AddMeshAnimationEvent(float time, const AnimationEvent::Callback& callback, void* data)
{
    m_MeshAnimationEvents.push_back(AnimationEvent{time, callback, data});
}

void GeomObject::SetAlphaRef(DWORD alphaRef)
{
    for (Mesh* mesh : m_Meshes)
        if (Material* material = mesh->GetMaterial())
            material->SetAlphaRef(static_cast<int32_t>(alphaRef));
}

void GeomObject::ReplaceMaterial(Material* newMaterial, Material* oldMaterial)
{
    for (Mesh* mesh : m_Meshes)
        if (mesh->GetMaterial() == oldMaterial)
            mesh->SetMaterial(newMaterial);
}

// The time is passed on as given, converted only to float, to the map at mapIndex of every
// material that has one.
void GeomObject::SetMapTime(unsigned int time, int mapIndex)
{
    for (Mesh* mesh : m_Meshes)
        if (Material* material = mesh->GetMaterial())
            if (Map* map = material->GetMap(mapIndex))
                map->SetAnimationTime(static_cast<float>(time));
}

void GeomObject::SetCullMode(DWORD cullMode)
{
    m_CullMode = cullMode;
    for (Mesh* mesh : m_Meshes)
        mesh->m_CullMode = cullMode;
}

void GeomObject::SetRenderInfoDump(bool dump)
{
    for (Mesh* mesh : m_Meshes)
        mesh->m_bRenderInfoDump = dump;
}

bool GeomObject::IsAnyMeshVisible()
{
    // The world transform is set on the device before the meshes are tested.
    CDeviceManager::GetInstance()->SetTransform(D3DTS_WORLD, &GetWorldMatrix());
    bool visible = false;
    for (Mesh* mesh : m_Meshes)
        visible = mesh->IsVisible(true) || visible;
    return visible;
}

// The callback's return value decides whether the walk enters that object's children: non-geometry
// children stop it, and when recursive is false only this object is measured. Each mesh's minimum
// is taken through its own object's world matrix. With no meshes, the result stays at FLT_MAX.
D3DXVECTOR3* GeomObject::GetBoundingBoxMin(D3DXVECTOR3* out, bool recursive)
{
    D3DXVECTOR3 result(FLT_MAX, FLT_MAX, FLT_MAX);
    // This object, and with recursive its geometry children and theirs.
    WalkObjectTree(this, [this, recursive, &result](Object* object) {
        if (object != this && object->GetType() != 0)
            return false;
        for (Mesh* mesh : static_cast<GeomObject*>(object)->m_Meshes)
        {
            const D3DXVECTOR3 low = mesh->GetTransformedMin(object->GetWorldMatrix());
            D3DXVec3Minimize(&result, &result, &low);
        }
        return recursive;
    });
    *out = result;
    return out;
}

D3DXVECTOR3* GeomObject::GetBoundingBoxMax(D3DXVECTOR3* out, bool recursive)
{
    D3DXVECTOR3 result(-FLT_MAX, -FLT_MAX, -FLT_MAX);
    // This object, and with recursive its geometry children and theirs.
    WalkObjectTree(this, [this, recursive, &result](Object* object) {
        if (object != this && object->GetType() != 0)
            return false;
        for (Mesh* mesh : static_cast<GeomObject*>(object)->m_Meshes)
        {
            const D3DXVECTOR3 high = mesh->GetTransformedMax(object->GetWorldMatrix());
            D3DXVec3Maximize(&result, &result, &high);
        }
        return recursive;
    });
    *out = result;
    return out;
}

int GeomObject::ClassifyPoint(const D3DXPLANE& plane, const D3DXVECTOR3& point)
{
    const float d = plane.a * point.x + plane.b * point.y + plane.c * point.z + plane.d;
    // Sign of the plane equation at the point: 1 in front, -1 behind, 0 on the plane.
    return d < 0.0f ? -1 : (d > 0.0f ? 1 : 0);
}

namespace
{
// The point where the segment a-b crosses the plane; false when it is parallel or the
// crossing lies outside the segment.
bool IntersectSegmentPlane(const D3DXVECTOR3& a, const D3DXVECTOR3& b, const D3DXPLANE& plane, D3DXVECTOR3* out)
{
    const D3DXVECTOR3 normal(plane.a, plane.b, plane.c);
    const D3DXVECTOR3 span = a - b;
    const float denominator = D3DXVec3Dot(&normal, &span);
    // A dot product this close to zero, the float epsilon, counts as parallel.
    if (fabsf(denominator) <= 1.1920929e-7f)
        return false;
    // Solving n·(a + t(b - a)) + d = 0 gives t. For the plane z = 0 with a at z 2 and b at z -2, t
    // = 2/4 = 0.5, the midpoint.
    const float t = (D3DXVec3Dot(&normal, &a) + plane.d) / denominator;
    if (t < 0.0f || t > 1.0f)
        return false;
    *out = a + t * (b - a);
    return true;
}
} // namespace

// Uses this object's own world-space box, without children. Corners inside the frustum are
// projected as they are. When some corner lies outside, each edge that leaves the frustum is cut
// by planes 0 to 3. Crossings in front of plane 4 are projected and clamped to the viewport, so
// the rect covers only the visible part of the box. Without a device, the viewport stays
// zero-sized.
void GeomObject::GetScreenRect(Camera* camera, float* left, float* top, float* right, float* bottom)
{
    *left = *top = FLT_MAX;
    *right = *bottom = FLT_MIN;
    D3DVIEWPORT9 viewport = {};
    if (IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice())
        device->GetViewport(&viewport);
    const float x0 = static_cast<float>(viewport.X);
    const float y0 = static_cast<float>(viewport.Y);
    const float w = static_cast<float>(viewport.Width);
    const float h = static_cast<float>(viewport.Height);

    D3DXMATRIX viewProjection;
    D3DXMatrixMultiply(&viewProjection, &camera->GetViewMatrix(), &camera->GetProjectionMatrix());
    D3DXVECTOR3 low, high;
    GetBoundingBoxMin(&low, false);
    GetBoundingBoxMax(&high, false);
    D3DXPLANE planes[6];
    ExtractFrustumPlanes(planes, viewProjection);
    // Any use of planes[5] now sees plane 0.
    planes[5] = planes[0];

    auto widen = [&](const D3DXVECTOR3& point, bool clamp) {
        D3DXVECTOR4 clip;
        D3DXVec3Transform(&clip, &point, &viewProjection);
        // Maps NDC to pixels, with y flipped. For width 800, x 0.5 becomes 600; for height 600, y
        // 0.5 becomes 150.
        float x = (clip.x / clip.w * 0.5f + 0.5f) * w;
        float y = (0.5f - clip.y / clip.w * 0.5f) * h;
        if (clamp)
        {
            x = std::min(std::max(x, x0), x0 + w);
            y = std::min(std::max(y, y0), y0 + h);
        }
        *left = std::min(*left, x);
        *right = std::max(*right, x);
        *top = std::min(*top, y);
        *bottom = std::max(*bottom, y);
    };

    // The corner index bits choose high over low: bit 0 for x, bit 1 for y, bit 2 for z. Index 5
    // is (high.x, low.y, high.z), and each edge joins indices that differ in one bit.
    const D3DXVECTOR3 corners[8] = {
        D3DXVECTOR3(low.x, low.y, low.z),   D3DXVECTOR3(high.x, low.y, low.z),
        D3DXVECTOR3(low.x, high.y, low.z),  D3DXVECTOR3(high.x, high.y, low.z),
        D3DXVECTOR3(low.x, low.y, high.z),  D3DXVECTOR3(high.x, low.y, high.z),
        D3DXVECTOR3(low.x, high.y, high.z), D3DXVECTOR3(high.x, high.y, high.z)};
    bool inside[8];
    bool anyOutside = false;
    for (int i = 0; i < 8; ++i)
    {
        inside[i] = IsPointInFrustum(planes, corners[i], nullptr);
        if (inside[i])
            widen(corners[i], false);
        else
            anyOutside = true;
    }
    if (!anyOutside)
        return;
    static const int Edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                     {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (const auto& edge : Edges)
    {
        if (inside[edge[0]] && inside[edge[1]])
            continue;
        for (int p = 0; p < 4; ++p)
        {
            D3DXVECTOR3 crossing;
            if (IntersectSegmentPlane(corners[edge[0]], corners[edge[1]], planes[p], &crossing) &&
                PlaneDotCoord(planes[4], crossing) > 0.0f)
                widen(crossing, true);
        }
    }
}

// Recursion passes only through geometry objects: a child of another type, and everything below
// it, is left unchanged.
void GeomObject::SetVisible(bool visible, bool recursive)
{
    m_bVisible = visible;
    if (!recursive)
        return;
    // The geometry children and theirs.
    WalkObjectTree(this, [this, visible](Object* object) {
        if (object == this)
            return true;
        if (object->GetType() != 0)
            return false;
        static_cast<GeomObject*>(object)->m_bVisible = visible;
        return true;
    });
}

// Unlike SetVisible, this breadth-first walk queues every child, so geometry objects below
// non-geometry ones are updated too.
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
    // Duplicates are kept; switching a light off twice has no further effect.
    m_ExcludedLights.push_back(light);
    m_bHasExcludedLights = true;
}

// Parts are created on demand for every index up to the one asked for, each bound to its mesh
// index. The part constructor reads that mesh, so the index must name an existing mesh.
RenderQueueObjectPart* GeomObject::GetPart(unsigned int index)
{
    while (m_Parts.size() <= index)
        m_Parts.push_back(std::make_shared<GeomObjectPart>(this, static_cast<unsigned int>(m_Parts.size())));
    return m_Parts[index].get();
}

// Z writes are always set. Every other override applies only when its flag is set, and extra
// states come last so they win over earlier ones. RenderMesh calls this after PushStates, so
// PopStates undoes all of it.
void GeomObject::ApplyRenderStates(CDeviceManager* wrapper)
{
    wrapper->SetRenderState(D3DRS_ZWRITEENABLE, m_ZWrite);
    if (m_bAmbientEnabled)
        wrapper->SetRenderState(D3DRS_AMBIENT, m_AmbientColor);
    if (m_bSrcBlend)
        wrapper->SetRenderState(D3DRS_SRCBLEND, m_SrcBlend);
    if (m_bDestBlend)
        wrapper->SetRenderState(D3DRS_DESTBLEND, m_DestBlend);
    if (m_bFogColor)
        wrapper->SetRenderState(D3DRS_FOGCOLOR, m_FogColor);
    if (m_bAlphaTest)
        wrapper->SetRenderState(D3DRS_ALPHATESTENABLE, m_AlphaTest);
    if (m_bFogEnableSet)
        wrapper->SetRenderState(D3DRS_FOGENABLE, m_bFogEnable ? TRUE : FALSE);
    if (m_bDepthBias)
        wrapper->SetRenderState(D3DRS_DEPTHBIAS, FloatBits(m_fDepthBias));
    if (m_bAlphaBlendSet)
        wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, m_bAlphaBlend ? TRUE : FALSE);
    if (m_bFogDensity)
        wrapper->SetRenderState(D3DRS_FOGDENSITY, FloatBits(m_fFogDensity));
    for (const auto& entry : m_ExtraStates)
        wrapper->SetRenderState(entry.first, entry.second);
}

// Lights switched off here are added to the set so RenderMesh can turn them back on after drawing.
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

    // Range culling needs the test enabled and a device light list.
    if (!m_bLightRangeTest || !wrapper->GetLightList())
        return;
    bool perLight = false;
    for (Mesh* mesh : m_Meshes)
    {
        Material* material = mesh->GetMaterial();
        if (!material)
            continue;
        // Range culling is skipped unless every mesh with a material uses a per-light effect;
        // meshes without a material are ignored, and with no materials at all nothing is culled.
        if (!material->GetMaterialEffect().IsPerLight())
            return;
        perLight = true;
    }
    if (!perLight)
        return;
    // An enabled light is switched off when its shader-range sphere, centred on its world
    // position, does not reach the world-transformed local box.
    for (Light* light : wrapper->GetLightList()->GetLights())
        if (light->m_bEnabled &&
            !SphereIntersectsTransformedBox(m_LocalBoxMin, m_LocalBoxMax, light->m_fShaderRange, GetWorldMatrix(),
                *light->GetWorldPosition()))
        {
            SwitchOffLight(wrapper, light);
            lights.insert(light);
        }
}

void GeomObject::OnMakeDynamic()
{
    // The object is removed from the octree's static set only while it is in an octree and still
    // reports static.
    if (m_pOctree && IsStatic())
        m_pOctree->RemoveStaticObject(this);
}

// Hidden, culled or out-of-range meshes draw nothing but their debug output. Otherwise, meshes
// with a visibility test must pass the visibility check and then the occlusion query, whose flag
// is read right after. After that the order is push, apply states, switch lights off, render,
// debug drawing, restore lights, pop.
void GeomObject::RenderMesh(IDirect3DDevice9* device, unsigned int meshIndex)
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    if (m_Meshes.empty() || !m_bVisible || (m_bOctreeCulling && m_bCulled) || meshIndex >= m_Meshes.size())
    {
        // Hidden objects still show their debug drawing.
        if (m_DebugFlags != 0)
        {
            wrapper->PushStates();
            wrapper->SetTransform(D3DTS_WORLD, &GetWorldMatrix());
            wrapper->FlushStates();
            DrawDebug(meshIndex);
            wrapper->ForgetBindings();
            wrapper->PopStates();
        }
        return;
    }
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
    if (m_pRenderTimeQuery)
        ++m_pRenderTimeQuery->m_nDraws;
    if (m_DebugFlags != 0)
    {
        // Debug drawing binds and draws on the device itself.
        wrapper->FlushStates();
        DrawDebug(meshIndex);
        wrapper->ForgetBindings();
    }
    for (Light* light : lights)
    {
        const int index = light->m_nDeviceIndex;
        // A light comes back on only if it is still enabled and its device slot is currently off.
        if (light->m_bEnabled && index >= 0 && index < 8 && !wrapper->IsLightEnabled(index))
            wrapper->LightEnable(index, TRUE);
    }
    wrapper->PopStates();
}

void GeomObject::SetDebugAxisLength(float length)
{
    g_fDebugAxisLength = length;
}

float GeomObject::GetDebugAxisLength()
{
    return g_fDebugAxisLength;
}

// Mesh debug drawing is for the given mesh. Axes, name and box are for the whole object, drawn at
// its world position and orientation. Names are drawn only with mesh 0, so once per object.
void GeomObject::DrawDebug(unsigned int meshIndex)
{
    CDebugInfo* info = CDebugInfo::GetInstance();
    if ((m_DebugFlags & DebugMesh) && meshIndex < m_Meshes.size())
        m_Meshes[meshIndex]->RenderDebug();

    const D3DXVECTOR3 position = *GetWorldPosition();
    if (m_DebugFlags & DebugAxes)
    {
        static const D3DXCOLOR Colours[3] = {D3DXCOLOR(1, 0, 0, 1), D3DXCOLOR(0, 1, 0, 1), D3DXCOLOR(0, 0, 1, 1)};
        for (int axis = 0; axis < 3; ++axis)
        {
            D3DXVECTOR3 unit(axis == 0 ? 1.0f : 0.0f, axis == 1 ? 1.0f : 0.0f, axis == 2 ? 1.0f : 0.0f);
            D3DXVECTOR3 direction;
            D3DXVec3TransformNormal(&direction, &unit, &GetWorldMatrix());
            D3DXVec3Normalize(&direction, &direction);
            // Each axis is the world-transformed unit vector, normalized so scaling does not
            // change its length: red for x, green for y, blue for z.
            info->AddLine(position, position + g_fDebugAxisLength * direction, Colours[axis]);
        }
    }

    if ((m_DebugFlags & (DebugName | DebugNameAtEdge)) && meshIndex == 0)
    {
        D3DVIEWPORT9 viewport = {};
        if (IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice())
            device->GetViewport(&viewport);
        const float w = static_cast<float>(viewport.Width);
        const float h = static_cast<float>(viewport.Height);
        D3DXVECTOR3 screen;
        DXUtil::ProjectToScreen(&screen, &position);
        // On screen means inside the viewport and in front of the camera.
        const bool onScreen = screen.x >= 0.0f && screen.x < w && screen.y >= 0.0f && screen.y < h && screen.z > 0.0f;
        if (onScreen && (m_DebugFlags & DebugName))
            info->DrawText(static_cast<unsigned>(screen.x), static_cast<unsigned>(screen.y), GetName(),
                           D3DXCOLOR(1, 1, 1, 1), false);
        else if (!onScreen && (m_DebugFlags & DebugNameAtEdge) && screen.z > 0.0f)
        {
            const float x = std::isnan(screen.x) ? 0.0f : std::min(std::max(screen.x, 0.0f), w);
            const float y = std::isnan(screen.y) ? 0.0f : std::min(std::max(screen.y, 0.0f), h);
            const float alignX = x + info->GetTextWidth(GetName()) > w ? 1.0f : 0.0f;
            const float alignY = y + info->GetFontHeight() > h ? 1.0f : 0.0f;
            info->DrawTextAligned(static_cast<unsigned>(x), static_cast<unsigned>(y), alignX, alignY, GetName(),
                                  D3DXCOLOR(1, 0.7f, 0.7f, 1), false);
        }
    }

    if (m_DebugFlags & DebugBox)
    {
        const D3DXVECTOR3& a = m_LocalBoxMin;
        const D3DXVECTOR3& b = m_LocalBoxMax;
        D3DXVECTOR3 corners[8];
        for (int i = 0; i < 8; ++i)
        {
            // Same corner bit order as GetScreenRect; corners are in object space and transformed
            // by the world matrix.
            const D3DXVECTOR3 local((i & 1) ? b.x : a.x, (i & 2) ? b.y : a.y, (i & 4) ? b.z : a.z);
            D3DXVec3TransformCoord(&corners[i], &local, &GetWorldMatrix());
        }
        static const int Edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                         {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
        for (const auto& edge : Edges)
            info->AddLine(corners[edge[0]], corners[edge[1]], D3DXCOLOR(1, 1, 1, 1));
    }
}

CQueryRenderTimeEntity::CQueryRenderTimeEntity()
    : m_nFrames(0), m_nDraws(0)
{
    m_BeginTimes.reserve(6);
    m_EndTimes.reserve(6);
    m_Durations.reserve(6);
    m_Average.reserve(1);
}

// The registry holds shared ownership of every entity, so an object's raw pointer to its entity
// stays valid after the object is gone, and copies of the object share the entity.
std::vector<std::shared_ptr<CQueryRenderTimeEntity>>& GetRenderTimeEntities()
{
    static std::vector<std::shared_ptr<CQueryRenderTimeEntity>> entities;
    return entities;
}

// Only the first call creates an entity; the name is captured at that moment, and RenderMesh
// counts draws into it.
void GeomObject::EnableRenderTimeQuery()
{
    if (m_pRenderTimeQuery)
        return;
    std::shared_ptr<CQueryRenderTimeEntity> entity = std::make_shared<CQueryRenderTimeEntity>();
    entity->m_strObjectName = GetName();
    GetRenderTimeEntities().push_back(entity);
    m_pRenderTimeQuery = entity.get();
}
