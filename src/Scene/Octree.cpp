/*
 * Sorts static scene objects into a tree of boxes so that frustum culling can decide whole groups
 * at once. COctreeManager collects the objects that never move, each wrapped in a
 * COctreeStaticObject that caches its box. Build on the root takes the union of those boxes, and
 * each level splits its box into four in x and y while keeping the full z range; every node lists
 * the objects that fit wholly inside it. Cull walks the tree against g_FrustumPlanes and sets
 * culled flags, relying on the caller to clear them first. Record boxes must be filled by
 * UpdateBoundingPoints before Build reads them.
 */
#include "Engine/Octree.h"

#include "Engine/Camera.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Mesh.h"
#include "Engine/Scene.h"

#include <algorithm>
#include <cfloat>

namespace
{
// Containment includes the faces, so an object touching a node's edge still belongs to it. An
// object straddling two children stays only in their parent.
bool Contains(const D3DXVECTOR3& nodeMin, const D3DXVECTOR3& nodeMax, const COctreeStaticObject* record)
{
    return nodeMax.x >= record->m_vBoxMax.x && nodeMax.y >= record->m_vBoxMax.y && nodeMax.z >= record->m_vBoxMax.z &&
           record->m_vBoxMin.x >= nodeMin.x && record->m_vBoxMin.y >= nodeMin.y && record->m_vBoxMin.z >= nodeMin.z;
}
} // namespace

COctreeStaticObject::COctreeStaticObject(GeomObject* object)
    : m_pObject(object), m_vBoxMax(0.0f, 0.0f, 0.0f), m_vBoxMin(0.0f, 0.0f, 0.0f)
{
}

void COctreeStaticObject::UpdateBoundingPoints()
{
    // Without meshes the box collapses to a point at the origin, so the object only fits nodes
    // that reach the origin.
    if (!m_pObject->GetNumMeshes())
    {
        PrintToLog(&g_Log, "Error while updating bounding points for static object %s, object doesn't contain meshes.\n",
                   m_pObject->GetName().c_str());
        m_vBoxMax = m_vBoxMin = D3DXVECTOR3(0.0f, 0.0f, 0.0f);
        return;
    }
    m_pObject->GetBoundingBoxMax(&m_vBoxMax, false);
    m_pObject->GetBoundingBoxMin(&m_vBoxMin, false);
}

COctreeNode::COctreeNode()
    : m_Corners(8, D3DXVECTOR3(0.0f, 0.0f, 0.0f)), m_vBoxMax(0.0f, 0.0f, 0.0f), m_vBoxMin(0.0f, 0.0f, 0.0f),
      m_bVisible(true), m_bInside(false)
{
}

COctreeNode::~COctreeNode()
{
    for (COctreeNode* child : m_Children)
        delete child;
}

// With no parent this is the root: it keeps every candidate and grows its box to their union. A
// child instead keeps those of its parent's objects that lie wholly inside the box its parent set
// before the call.
void COctreeNode::Build(const std::vector<COctreeStaticObject*>& candidates, COctreeNode* parent, int levels)
{
    for (COctreeNode* child : m_Children)
        delete child;
    m_Children.clear();
    if (!parent)
    {
        m_Objects = candidates;
        m_vBoxMax = D3DXVECTOR3(-FLT_MAX, -FLT_MAX, -FLT_MAX);
        m_vBoxMin = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
        for (const COctreeStaticObject* record : candidates)
        {
            D3DXVec3Maximize(&m_vBoxMax, &m_vBoxMax, &record->m_vBoxMax);
            D3DXVec3Minimize(&m_vBoxMin, &m_vBoxMin, &record->m_vBoxMin);
        }
    }
    else
    {
        m_Objects.clear();
        for (COctreeStaticObject* record : candidates)
            if (Contains(m_vBoxMin, m_vBoxMax, record))
                m_Objects.push_back(record);
    }

    for (int i = 0; i < 8; ++i)
        m_Corners[i] = D3DXVECTOR3((i & 1) ? m_vBoxMax.x : m_vBoxMin.x, (i & 2) ? m_vBoxMax.y : m_vBoxMin.y,
                                   (i & 4) ? m_vBoxMax.z : m_vBoxMin.z);

    // levels counts the splits still to make: 2 at the root gives 4 children and 16 leaves.
    if (levels <= 0)
        return;
    // Only x and y are halved. For a root box with x 0..10 and y 0..6, hx is 5 and hy is 3, so
    // case 0 spans x 0..5 and y 3..6.
    const float hx = (m_vBoxMax.x - m_vBoxMin.x) * 0.5f;
    const float hy = (m_vBoxMax.y - m_vBoxMin.y) * 0.5f;
    for (int i = 0; i < 4; ++i)
    {
        COctreeNode* child = new COctreeNode();
        child->m_vBoxMax = m_vBoxMax;
        child->m_vBoxMin = m_vBoxMin;
        switch (i)
        {
        case 0: // low x, high y
            child->m_vBoxMax.x -= hx;
            child->m_vBoxMin.y += hy;
            break;
        case 1: // high x, high y
            child->m_vBoxMin.x += hx;
            child->m_vBoxMin.y += hy;
            break;
        case 2: // low x, low y
            child->m_vBoxMax.x -= hx;
            child->m_vBoxMax.y -= hy;
            break;
        default: // high x, low y
            child->m_vBoxMin.x += hx;
            child->m_vBoxMax.y -= hy;
            break;
        }
        m_Children.push_back(child);
        child->Build(m_Objects, this, levels - 1);
    }
}

void COctreeNode::Cull()
{
    // A node without objects leaves its flags and its objects' state as they were, and skips its
    // children, which can only hold subsets of its list.
    if (m_Objects.empty())
        return;
    m_bVisible = true;
    m_bInside = false;
    // count tallies corner-plane passes. 48 means all 8 corners are inside all 6 planes, which
    // marks the node as wholly inside.
    int count = 0;
    for (int p = 0; p < 6 && m_bVisible; ++p)
    {
        const D3DXPLANE& plane = g_FrustumPlanes[p];
        bool anyInside = false;
        for (const D3DXVECTOR3& corner : m_Corners)
        {
            if (plane.a * corner.x + plane.b * corner.y + plane.c * corner.z + plane.d > 0.0f)
            {
                ++count;
                anyInside = true;
            }
        }
        if (!anyInside)
            m_bVisible = false;
    }
    if (m_bVisible && count == 48)
        m_bInside = true;

    // A node that straddles a plane hands the decision to its children. Objects that fit no child
    // keep the state the caller gave them.
    if (m_bVisible && !m_bInside)
    {
        for (COctreeNode* child : m_Children)
            child->Cull();
        return;
    }
    // Reached when the node is wholly inside (objects are unculled) or wholly outside (objects are
    // culled). The list also holds every object of the subtree, so no descent is needed.
    for (COctreeStaticObject* record : m_Objects)
        record->m_pObject->SetCulled(!m_bInside);
}

void COctreeNode::RemoveObject(COctreeStaticObject* record)
{
    // The record is removed here and in every child, since it can sit in one node and in each of
    // that node's ancestors.
    auto it = std::find(m_Objects.begin(), m_Objects.end(), record);
    if (it != m_Objects.end())
        m_Objects.erase(it);
    for (COctreeNode* child : m_Children)
        child->RemoveObject(record);
}

COctreeManager::COctreeManager(Scene* scene) : m_pScene(scene), m_pRootNode(new COctreeNode()), m_bEnabled(true)
{
}

COctreeManager::~COctreeManager()
{
    for (COctreeStaticObject* record : m_StaticObjects)
        delete record;
    m_StaticObjects.clear();
    delete m_pRootNode;
}

void COctreeManager::AddExcludedStaticObject(const std::string& name)
{
    GeomObject* object = m_pScene->GetGeomObject(name);
    if (!object)
    {
        PrintToLog(&g_Log, "Error at function COctreeManager::AddExcludedStaticObject no object with name %s\n",
                   name.c_str());
        return;
    }
    m_ExcludedObjects.push_back(object);
}

// Every geometry object gets the manager through SetOctree. Only objects that have meshes, are not
// billboards, are not skinned and are not on the excluded list become static records, so
// exclusions must be added before this runs.
void COctreeManager::CollectStaticObjects()
{
    std::vector<GeomObject*> boneObjects;
    for (GeomObject* object : m_pScene->GetGeomObjects(".*"))
    {
        object->SetOctree(this);
        if (!object->GetNumMeshes() || object->IsBillboard())
            continue;
        // An object counts as skinned when any of its meshes has a bone. The bone objects named
        // are gathered, once each, to be made dynamic.
        bool skinned = false;
        for (unsigned int i = 0; i < object->GetNumMeshes(); ++i)
        {
            for (const Mesh::TBone& bone : object->GetMesh(i)->GetBones())
            {
                skinned = true;
                GeomObject* boneObject = m_pScene->GetGeomObject(bone.m_strName);
                if (boneObject && std::find(boneObjects.begin(), boneObjects.end(), boneObject) == boneObjects.end())
                    boneObjects.push_back(boneObject);
            }
        }
        if (skinned ||
            std::find(m_ExcludedObjects.begin(), m_ExcludedObjects.end(), object) != m_ExcludedObjects.end())
            continue;
        object->SetStatic(true);
        m_StaticObjects.push_back(new COctreeStaticObject(object));
    }
    // Bones move, so their subtrees cannot be static.
    for (GeomObject* boneObject : boneObjects)
        boneObject->MakeDynamic();
    // An object stays static only when the top-level object of its branch is static.
    GeomObject* root = m_pScene->GetRoot();
    // Only direct children of the scene root are checked here. A branch top that the loop above
    // did not mark static, such as a node without meshes, is made dynamic.
    for (unsigned int i = 0; root && i < root->GetChildCount(); ++i)
    {
        Object* child = root->GetChild(i);
        if (!child->IsStatic())
            child->MakeDynamic();
    }
}

void COctreeManager::RemoveStaticObject(Object* object)
{
    auto it = std::find_if(m_StaticObjects.begin(), m_StaticObjects.end(),
                           [object](const COctreeStaticObject* record) { return record->m_pObject == object; });
    if (it == m_StaticObjects.end())
        return;
    COctreeStaticObject* record = *it;
    m_pRootNode->RemoveObject(record);
    m_StaticObjects.erase(it);
    // The object leaves the octree's control, so its culled flag is cleared to keep it from
    // staying hidden.
    record->m_pObject->SetCulled(false);
    delete record;
}
