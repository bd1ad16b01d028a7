#pragma once

#include <d3d9.h>

#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "Engine/Object.h"
#include "Engine/RenderQueue.h"
#include "Engine/Timer.h"

class CDeviceManager;
class COctreeManager;
class GeomObject;
class Light;
class Mesh;
class Scene;

namespace ScenePack
{
class GeomObject;
}

// The render-queue part of one mesh of a geometry object. Opaque parts have priority
// 100000 + the rank of their pooled vertex buffer (fixed on the first key update) and sort
// near to far; transparent parts have 200000 and sort far to near.
class GeomObjectPart : public RenderQueueObjectPart
{
public:
    GeomObjectPart(GeomObject* owner, unsigned int meshIndex);

    void Render() override;
    void UpdateSortKey() override;

    GeomObject* GetOwner() const { return m_pOwner; }
    unsigned int GetMeshIndex() const { return m_nMeshIndex; }
    bool IsTransparent() const { return m_bTransparent; }

private:
    GeomObject* m_pOwner;
    unsigned int m_nMeshIndex;
    bool m_bPriorityResolved;
    bool m_bTransparent;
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

// A scene object with meshes: visibility, ambient colour, excluded lights, per-object
// render-state overrides and the render-queue parts.
class GeomObject : public Object, public RenderQueueObject
{
public:
    explicit GeomObject(const char* name);
    // From a scene record; the meshes and the materials they name are bound now.
    GeomObject(const ScenePack::GeomObject& record, Scene* scene);
    ~GeomObject() override;

    int GetType() override { return 0; }
    bool HasGeometry() override { return true; }
    bool HasAlpha() override;
    bool IsVisible() override { return m_bVisible; }

    // Takes a reference of the mesh.
    void AddMesh(Mesh* mesh);
    unsigned int GetNumMeshes() const { return static_cast<unsigned int>(m_Meshes.size()); }
    Mesh* GetMesh(unsigned int index) const { return m_Meshes[index]; }
    unsigned int GetNumVertices() const;
    unsigned int GetNumFaces() const;

    void SetVisible(bool visible, bool recursive);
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
    void MakeDynamic() override;
    void SetLightRangeTest(bool on) { m_bLightRangeTest = on; }

    MeshAnimationState& GetMeshAnimation() { return m_MeshAnimation; }
    void GetLocalBoundingBoxMin(D3DXVECTOR3* out) const { *out = m_LocalBoxMin; }
    void GetLocalBoundingBoxMax(D3DXVECTOR3* out) const { *out = m_LocalBoxMax; }

    // Overrides; each counts once set.
    void SetZWriteEnable(DWORD value) { m_ZWrite = value; }
    void SetSrcBlend(DWORD value) { m_SrcBlend = value; m_bSrcBlend = true; }
    void SetDestBlend(DWORD value) { m_DestBlend = value; m_bDestBlend = true; }
    void DisableAlphaTest() { m_AlphaTest = FALSE; m_bAlphaTest = true; }
    void EnableAlphaBlend() { m_bAlphaBlend = true; m_bAlphaBlendSet = true; }
    void SetRenderState(D3DRENDERSTATETYPE state, DWORD value) { m_ExtraStates[state] = value; }
    void RemoveRenderState(D3DRENDERSTATETYPE state) { m_ExtraStates.erase(state); }

    // Draws one mesh: culling, world transform, overrides, light exclusion, the mesh's passes.
    void RenderMesh(IDirect3DDevice9* device, unsigned int meshIndex);
    void ApplyRenderStates(CDeviceManager* wrapper);
    void SwitchOffLights(std::unordered_set<Light*>& lights);

    unsigned int GetPartCount() override { return GetNumMeshes(); }
    RenderQueueObjectPart* GetPart(unsigned int index) override;

private:
    void Init();

    std::vector<Mesh*> m_Meshes;
    std::vector<Light*> m_ExcludedLights;
    bool m_bHasExcludedLights;
    MeshAnimationState m_MeshAnimation;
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
    bool m_bOcclusionTest;
    bool m_bOctreeCulling;
    bool m_bCulled;
    COctreeManager* m_pOctree;
    D3DXVECTOR3 m_LocalBoxMin;
    D3DXVECTOR3 m_LocalBoxMax;
    std::vector<std::shared_ptr<GeomObjectPart>> m_Parts;
    bool m_bLightRangeTest;
    std::map<D3DRENDERSTATETYPE, DWORD> m_ExtraStates;
};
