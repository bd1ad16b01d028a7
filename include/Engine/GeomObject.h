#pragma once

#include <memory>
#include <vector>

#include "Engine/Object.h"
#include "Engine/RenderQueue.h"

class GeomObject;
class Mesh;

// The render-queue part of one mesh of a geometry object: priority 100000 when opaque,
// 200000 when transparent; the key is the distance from the last applied camera,
// negated for transparent parts so that they draw back to front.
class GeomObjectPart : public RenderQueueObjectPart
{
public:
    GeomObjectPart(GeomObject* owner, unsigned int meshIndex);

    // Drawing arrives with the meshes; for now a part draws nothing.
    void Render() override {}
    void UpdateSortKey() override;

    GeomObject* GetOwner() const { return m_pOwner; }
    unsigned int GetMeshIndex() const { return m_nMeshIndex; }
    bool IsTransparent() const { return m_bTransparent; }

private:
    GeomObject* m_pOwner;
    unsigned int m_nMeshIndex;
    bool m_bTransparent;
};

// A scene object with meshes. So far: the meshes (reference-counted), visibility, the
// occlusion-test and culling flags and the render-queue parts.
class GeomObject : public Object, public RenderQueueObject
{
public:
    explicit GeomObject(const char* name);
    ~GeomObject() override;

    int GetType() override { return 0; }
    bool HasGeometry() override { return true; }
    bool IsVisible() override { return m_bVisible; }

    // Takes a reference of the mesh.
    void AddMesh(Mesh* mesh);
    unsigned int GetNumMeshes() const { return static_cast<unsigned int>(m_Meshes.size()); }
    Mesh* GetMesh(unsigned int index) const { return m_Meshes[index]; }

    void SetVisible(bool visible, bool recursive);
    void EnableOcclusionTest() { m_bOcclusionTest = true; }
    void DisableOcclusionTest() { m_bOcclusionTest = false; }
    bool IsOcclusionTestEnabled() const { return m_bOcclusionTest; }
    bool IsCulled() const { return m_bCulled; }
    void SetCulled(bool culled) { m_bCulled = culled; }

    unsigned int GetPartCount() override { return GetNumMeshes(); }
    RenderQueueObjectPart* GetPart(unsigned int index) override;

private:
    std::vector<Mesh*> m_Meshes;
    bool m_bVisible;
    bool m_bOcclusionTest;
    bool m_bCulled;
    std::vector<std::shared_ptr<GeomObjectPart>> m_Parts;
};
