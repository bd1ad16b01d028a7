#pragma once

#include <vector>

class Object;
class Scene;
class GeomObject;

// A node of the tree of static-object boxes. Placeholder: no boxes yet, so culling marks nothing.
class COctreeNode
{
public:
    void Cull() {}
};

// A static geometry object and its world box.
class COctreeStaticObject
{
public:
    GeomObject* m_pObject = nullptr;
};

// The tree of the scene's static geometry objects. Placeholder: it never collects an object,
// so the scene never culls through it.
class COctreeManager
{
public:
    explicit COctreeManager(Scene* scene) : m_pScene(scene), m_bEnabled(true) {}
    ~COctreeManager() = default;

    const std::vector<COctreeStaticObject*>& GetStaticObjects() const { return m_StaticObjects; }
    COctreeNode* GetRootNode() { return &m_RootNode; }
    bool IsEnabled() const { return m_bEnabled; }
    void SetEnabled(bool enabled) { m_bEnabled = enabled; }
    void RemoveStaticObject(Object*) {}

private:
    COctreeManager(const COctreeManager&) = delete;
    COctreeManager& operator=(const COctreeManager&) = delete;

    Scene* m_pScene;
    std::vector<COctreeStaticObject*> m_StaticObjects;
    COctreeNode m_RootNode;
    bool m_bEnabled;
};
