#pragma once

#include <d3d9.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Engine/Object.h"
#include "Engine/ObjectInformation.h"
#include "Engine/RefCounter.h"
#include "Engine/RenderQueue.h"
#include "Engine/Timer.h"

class CDeviceManager;
class COctreeManager;
class GeomObject;
class Camera;
class Light;
class Material;
class Mesh;
class Scene;
class SoftwareMesh;

// One vertex key frame: its time in seconds and one key per mesh, in mesh order.
struct MeshFrame
{
    float m_fTime = 0.0f;
    std::vector<CRefPtr<SoftwareMesh>> m_Keys;
};

namespace ScenePack
{
class GeomObject;
}

// The render-queue part of one mesh of a geometry object. Opaque parts have priority
// 100000 + the rank of their pooled vertex buffer (fixed on the first key update) and sort
// near to far; transparent parts have 200000 and sort far to near. A fixed priority given to
// a part stays.
class GeomObjectPart : public RenderQueueObjectPart
{
public:
    GeomObjectPart(GeomObject* owner, unsigned int meshIndex);

    void Render() override;
    void UpdateSortKey() override;
    bool BindsThroughWrapper() const override { return true; }

    GeomObject* GetOwner() const { return m_pOwner; }
    unsigned int GetMeshIndex() const { return m_nMeshIndex; }
    bool IsTransparent() const { return m_bTransparent; }
    void SetTransparent(bool transparent) { m_bTransparent = transparent; }
    void SetFixedPriority(int priority)
    {
        m_nPriority = priority;
        m_bFixedPriority = true;
    }
    bool HasFixedPriority() const { return m_bFixedPriority; }

private:
    GeomObject* m_pOwner;
    unsigned int m_nMeshIndex;
    bool m_bPriorityResolved;
    bool m_bTransparent;
    bool m_bFixedPriority;
};

// The key-frame animation clock of a geometry object's meshes.
class MeshAnimationState
{
public:
    MeshAnimationState();

    void Start(float start, float end, float offset, float speed, int loops, bool returnToStart);
    void Stop() { m_bRunning = false; }
    bool IsRunning() const { return m_bRunning; }
    float GetDuration() const { return m_fDuration; }
    float GetStart() const { return m_fStart; }
    void SetSpeed(float speed) { m_Clock.SetSpeed(speed); }
    void AddFrameTime(float time) { m_FrameTimes.push_back(time); }
    unsigned int GetFrameCount() const { return static_cast<unsigned int>(m_FrameTimes.size()); }
    float GetFrameTime(unsigned int index) const { return m_FrameTimes[index]; }
    // The key frame and the blend towards the next one at the clock's time; blend and time may be null.
    void GetFrame(int* key, float* blend, float* time);
    // The lookup alone, for an animation time in seconds.
    void FindFrame(float time, int* key, float* blend) const;

    CLocalTimer& GetClock() { return m_Clock; }

private:
    float m_fDuration;
    float m_fStart;
    int m_nLoops;
    bool m_bRunning;
    bool m_bReturnToStart;
    CLocalTimer m_Clock;
    std::vector<float> m_FrameTimes;
};

// The render-time record of an object whose drawing is timed.
struct CQueryRenderTimeEntity
{
    CQueryRenderTimeEntity();

    std::string m_strObjectName;
    unsigned int m_nFrames;
    unsigned int m_nDraws;
    std::vector<float> m_BeginTimes;
    std::vector<float> m_EndTimes;
    std::vector<float> m_Durations;
    std::vector<float> m_Average;
};

// Every render-time entity made in this run.
std::vector<std::shared_ptr<CQueryRenderTimeEntity>>& GetRenderTimeEntities();

// The overlay's name query under a name of its own, so that it does not hide Object::GetName.
class GeomObjectInformation : public CObjectInformation
{
public:
    const char* GetName() override { return GetInformationName(); }

protected:
    virtual const char* GetInformationName() = 0;
};

// A scene object with meshes: visibility, ambient colour, excluded lights, per-object
// render-state overrides, mesh animation, debug drawing and the render-queue parts.
class GeomObject : public Object, public GeomObjectInformation, public RenderQueueObject
{
public:
    // Debug flags: what DrawDebug shows.
    enum
    {
        DebugAxes = 0x01,
        DebugBox = 0x02,
        DebugName = 0x08,
        DebugNameAtEdge = 0x10,
        DebugMesh = 0x20
    };

    explicit GeomObject(const char* name);
    // From a scene record; the meshes and the materials they name are bound now.
    GeomObject(const ScenePack::GeomObject& record, Scene* scene);
    // A clone under the source's parent: the fields copied, no children, parts or modifiers,
    // and meshes of its own that share the source's buffers unless ownVertexBuffers is set.
    GeomObject(const GeomObject& source, const std::string& name, bool ownVertexBuffers);
    ~GeomObject() override;

    using Object::GetName;
    int GetType() override { return 0; }
    bool HasGeometry() override { return true; }
    bool HasAlpha() override;
    bool IsVisible() override { return m_bVisible; }
    const D3DXVECTOR3* GetWorldPosition() override { return Object::GetWorldPosition(); }
    void UpdateMeshAnimation() override;

    // Clones this object (and its subtree when recursive) with the suffix appended to every
    // name; the meshes take copies of their materials named with the suffix, shared by clones
    // of the same suffix through the scene's material table. The scene must be given.
    GeomObject* Clone(const std::string& suffix, Scene* scene, Object* parent, int unused, bool ownVertexBuffers,
                      bool attach, bool recursive);

    // Takes a reference of the mesh.
    void AddMesh(Mesh* mesh);
    // Drops the first occurrence of the mesh and its reference.
    void RemoveMesh(Mesh* mesh);
    unsigned int GetNumMeshes() const { return static_cast<unsigned int>(m_Meshes.size()); }
    Mesh* GetMesh(unsigned int index) const { return m_Meshes[index]; }
    unsigned int GetNumVertices() const;
    unsigned int GetNumFaces() const;
    // The hardware-skinning switch of every mesh; enabled means every mesh has it on.
    void SetEnableHardwareSkinning(bool on);
    bool IsHardwareSkinningEnabled() const;

    // The object-information overlay's view of the object.
    unsigned GetNumVertices() override { return static_cast<const GeomObject*>(this)->GetNumVertices(); }
    unsigned GetNumFaces() override { return static_cast<const GeomObject*>(this)->GetNumFaces(); }
    // Picking from the screen point through the device's view and projection: the first mesh
    // hit in mesh order; the distance is negative for a hit behind the camera.
    bool HitTest(int x, int y, float* distance) override;
    GeomObject* AsGeomObject() override { return this; }
    bool Describe(ObjectInformation::ObjectDescription& description, Camera* camera) override;

    void SetVisible(bool visible, bool recursive) override;
    void EnableAmbient(bool enable, bool recursive);
    bool IsAmbientEnabled() const { return m_bAmbientEnabled; }
    void SetAmbientColor(D3DCOLOR color)
    {
        m_AmbientColor = color;
        m_bAmbientEnabled = true;
    }
    D3DCOLOR GetAmbientColor() const { return m_AmbientColor; }
    void AddExcludedLight(Light* light);
    const std::vector<Light*>& GetExcludedLights() const { return m_ExcludedLights; }
    bool HasExcludedLights() const { return m_bHasExcludedLights; }

    void EnableOcclusionTest() { m_bOcclusionTest = true; }
    void DisableOcclusionTest() { m_bOcclusionTest = false; }
    bool IsOcclusionTestEnabled() const { return m_bOcclusionTest; }
    bool IsCulled() const { return m_bCulled; }
    void SetCulled(bool culled) { m_bCulled = culled; }
    void SetOctreeCulling(bool on) { m_bOctreeCulling = on; }
    // The scene's tree of static objects, which a moving object leaves.
    void SetOctree(COctreeManager* octree) { m_pOctree = octree; }
    COctreeManager* GetOctree() const { return m_pOctree; }
    void OnMakeDynamic() override;
    void SetLightRangeTest(bool on) { m_bLightRangeTest = on; }

    // Vertex key frames; time in milliseconds.
    void AddMeshFrame(unsigned int time, const std::vector<CRefPtr<SoftwareMesh>>& keys);
    unsigned int GetMeshFrameCount() const { return static_cast<unsigned int>(m_MeshFrames.size()); }
    const MeshFrame& GetMeshFrame(unsigned int index) const { return m_MeshFrames[index]; }

    // The nearest hit of the meshes placed by the world matrix.
    bool IntersectRay(D3DXVECTOR3* hit, const D3DXVECTOR3& origin, const D3DXVECTOR3& direction);
    void BuildCollisionTrees();
    // Sorts every mesh's triangles by distance from point; mode true is far to near.
    void SortFaces(const D3DXVECTOR3& point, bool farToNear);

    // Mesh animation; times in milliseconds.
    void StartMeshAnimation(unsigned int start, unsigned int end, unsigned int offset, float speed, int loops,
                            bool returnToStart);
    void SetMeshAnimationSpeed(float speed) { m_MeshAnimation.SetSpeed(speed); }
    int GetMeshAnimationStart() const;
    int GetMeshAnimationEnd() const;
    bool IsMeshAnimationRunning() const { return m_MeshAnimation.IsRunning(); }
    int GetCurrentMeshFrameTime();
    void AddMeshAnimationEvent(float time, const AnimationEvent::Callback& callback, void* data);
    MeshAnimationState& GetMeshAnimation() { return m_MeshAnimation; }

    // Materials of the meshes.
    void SetAlphaRef(DWORD alphaRef);
    void ReplaceMaterial(Material* newMaterial, Material* oldMaterial);
    void SetMapTime(unsigned int time, int mapIndex);
    void SetCullMode(DWORD cullMode);
    DWORD GetCullMode() const { return m_CullMode; }
    void SetRenderInfoDump(bool dump);

    // Sets the world transform and tests every mesh against the current frustum.
    bool IsAnyMeshVisible();

    // World-space bounds of the meshes, with the geometry children's when recursive.
    D3DXVECTOR3* GetBoundingBoxMin(D3DXVECTOR3* out, bool recursive);
    D3DXVECTOR3* GetBoundingBoxMax(D3DXVECTOR3* out, bool recursive);
    void GetLocalBoundingBoxMin(D3DXVECTOR3* out) const { *out = m_LocalBoxMin; }
    void GetLocalBoundingBoxMax(D3DXVECTOR3* out) const { *out = m_LocalBoxMax; }
    void GetLocalSize(D3DXVECTOR3* out) const { *out = m_LocalBoxMax - m_LocalBoxMin; }
    // The screen rectangle of the world box as the camera sees it, in viewport pixels.
    void GetScreenRect(Camera* camera, float* left, float* top, float* right, float* bottom);
    // -1 behind the plane, 1 in front of it, 0 on it.
    static int ClassifyPoint(const D3DXPLANE& plane, const D3DXVECTOR3& point);

    // Overrides; each counts once set.
    void SetZWriteEnable(DWORD value) { m_ZWrite = value; }
    void SetSrcBlend(DWORD value) { m_SrcBlend = value; m_bSrcBlend = true; }
    void SetDestBlend(DWORD value) { m_DestBlend = value; m_bDestBlend = true; }
    void DisableAlphaTest() { m_AlphaTest = FALSE; m_bAlphaTest = true; }
    void EnableAlphaBlend() { m_bAlphaBlend = true; m_bAlphaBlendSet = true; }
    void SetFogColor(DWORD value) { m_FogColor = value; m_bFogColor = true; }
    void SetFogEnable(bool value) { m_bFogEnable = value; m_bFogEnableSet = true; }
    void SetDepthBias(float value) { m_fDepthBias = value; m_bDepthBias = true; }
    void SetFogDensity(float value) { m_fFogDensity = value; m_bFogDensity = true; }
    void SetRenderState(D3DRENDERSTATETYPE state, DWORD value) { m_ExtraStates[state] = value; }
    void RemoveRenderState(D3DRENDERSTATETYPE state) { m_ExtraStates.erase(state); }

    // Draws one mesh: culling, world transform, overrides, light exclusion, the mesh's passes.
    void RenderMesh(IDirect3DDevice9* device, unsigned int meshIndex);
    void ApplyRenderStates(CDeviceManager* wrapper);
    void SwitchOffLights(std::unordered_set<Light*>& lights);
    // Draws what the debug flags ask for.
    void DrawDebug(unsigned int meshIndex);

    // Debug flags are or-ed in and cleared bit by bit.
    void SetDebugFlags(DWORD flags) override { m_DebugFlags |= flags; }
    void ClearDebugFlags(DWORD flags) override { m_DebugFlags &= ~flags; }
    DWORD GetDebugFlags() const { return m_DebugFlags; }
    // Length of the debug axes of every object.
    static void SetDebugAxisLength(float length);
    static float GetDebugAxisLength();

    void EnableRenderTimeQuery();
    // Forgets the entity; the list of entities keeps it.
    void DisableRenderTimeQuery() { m_pRenderTimeQuery = nullptr; }
    CQueryRenderTimeEntity* GetRenderTimeQuery() const { return m_pRenderTimeQuery; }

    unsigned int GetPartCount() override { return GetNumMeshes(); }
    RenderQueueObjectPart* GetPart(unsigned int index) override;

protected:
    const char* GetInformationName() override { return GetName().c_str(); }

private:
    void Init();
    void ComputeLocalBox();

    std::vector<Mesh*> m_Meshes;
    std::vector<Light*> m_ExcludedLights;
    bool m_bHasExcludedLights;
    MeshAnimationState m_MeshAnimation;
    std::vector<MeshFrame> m_MeshFrames;
    bool m_bVisible;
    D3DCOLOR m_AmbientColor;
    bool m_bAmbientEnabled;
    DWORD m_ZWrite;
    DWORD m_SrcBlend;
    bool m_bSrcBlend;
    DWORD m_DestBlend;
    bool m_bDestBlend;
    DWORD m_AlphaTest;
    bool m_bAlphaTest;
    bool m_bAlphaBlend;
    bool m_bAlphaBlendSet;
    DWORD m_FogColor;
    bool m_bFogColor;
    bool m_bFogEnable;
    bool m_bFogEnableSet;
    float m_fDepthBias;
    bool m_bDepthBias;
    float m_fFogDensity;
    bool m_bFogDensity;
    DWORD m_CullMode;
    float m_fLastMeshAnimationTime;
    std::vector<AnimationEvent> m_MeshAnimationEvents;
    DWORD m_DebugFlags;
    bool m_bOcclusionTest;
    bool m_bOctreeCulling;
    bool m_bCulled;
    COctreeManager* m_pOctree;
    D3DXVECTOR3 m_LocalBoxMin;
    D3DXVECTOR3 m_LocalBoxMax;
    std::vector<std::shared_ptr<GeomObjectPart>> m_Parts;
    bool m_bLightRangeTest;
    std::map<D3DRENDERSTATETYPE, DWORD> m_ExtraStates;
    CQueryRenderTimeEntity* m_pRenderTimeQuery;
};
