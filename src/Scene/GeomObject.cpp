#include "Engine/GeomObject.h"

#include <cmath>

#include "Engine/Camera.h"
#include "Engine/Mesh.h"

GeomObjectPart::GeomObjectPart(GeomObject* owner, unsigned int meshIndex)
    : m_pOwner(owner)
    , m_nMeshIndex(meshIndex)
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
}

GeomObject::GeomObject(const char* name)
    : Object(name)
    , m_bVisible(true)
    , m_bOcclusionTest(true)
    , m_bCulled(false)
{
}

GeomObject::~GeomObject()
{
    for (Mesh* mesh : m_Meshes)
        mesh->Release();
}

void GeomObject::AddMesh(Mesh* mesh)
{
    mesh->AddRef();
    m_Meshes.push_back(mesh);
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

RenderQueueObjectPart* GeomObject::GetPart(unsigned int index)
{
    while (m_Parts.size() <= index)
        m_Parts.push_back(std::make_shared<GeomObjectPart>(this, static_cast<unsigned int>(m_Parts.size())));
    return m_Parts[index].get();
}
