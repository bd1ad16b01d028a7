#pragma once

#include <d3dx9.h>

#include <string>
#include <vector>

class Object;
class Scene;
class GeomObject;

// A static geometry object and its world box over its meshes.
class COctreeStaticObject
{
public:
    explicit COctreeStaticObject(GeomObject* object);

    // Takes the object's world box without its children.
    void UpdateBoundingPoints();

    GeomObject* m_pObject;
    D3DXVECTOR3 m_vBoxMax;
    D3DXVECTOR3 m_vBoxMin;
};

// A node of the tree of static-object boxes: four children per level over x and y,
// each keeping its parent's full height.
class COctreeNode
{
public:
    COctreeNode();
    ~COctreeNode();
    COctreeNode(const COctreeNode&) = delete;
    COctreeNode& operator=(const COctreeNode&) = delete;

    // The root (no parent) takes every candidate and their union box; a child keeps the
    // candidates wholly inside the box its parent gave it.
    void Build(const std::vector<COctreeStaticObject*>& candidates, COctreeNode* parent, int levels);
    // Marks the objects of nodes wholly outside the current frustum as culled.
    void Cull();
    // Removes the record's first occurrence here and in every node below.
    void RemoveObject(COctreeStaticObject* record);

    std::vector<COctreeNode*> m_Children;
    std::vector<COctreeStaticObject*> m_Objects;
    std::vector<D3DXVECTOR3> m_Corners;
    D3DXVECTOR3 m_vBoxMax;
    D3DXVECTOR3 m_vBoxMin;
    bool m_bVisible;
    bool m_bInside;
};

// The tree of the scene's static geometry objects.
class COctreeManager
{
public:
    explicit COctreeManager(Scene* scene);
    ~COctreeManager();

    void AddExcludedStaticObject(const std::string& name);
    void CollectStaticObjects();
    void RemoveStaticObject(Object* object);

    const std::vector<COctreeStaticObject*>& GetStaticObjects() const { return m_StaticObjects; }
    const std::vector<GeomObject*>& GetExcludedObjects() const { return m_ExcludedObjects; }
    COctreeNode* GetRootNode() { return m_pRootNode; }
    bool IsEnabled() const { return m_bEnabled; }
    void SetEnabled(bool enabled) { m_bEnabled = enabled; }

private:
    COctreeManager(const COctreeManager&) = delete;
    COctreeManager& operator=(const COctreeManager&) = delete;

    Scene* m_pScene;
    std::vector<COctreeStaticObject*> m_StaticObjects;
    std::vector<GeomObject*> m_ExcludedObjects;
    COctreeNode* m_pRootNode;
    bool m_bEnabled;
};
