/*
 * Keeps a set of occluder quads and, each frame, turns the ones near the view into shadow volumes
 * that hide boxes behind them. AddOccluder stores four corners from the first mesh's local bounds
 * and enables the manager. Test runs after the camera is applied: it moves the corners into world
 * space, drops quads wholly outside any frustum plane, and builds five planes per kept quad from
 * the quad and the eye into m_Volumes. IsBoxOccluded reads only m_Volumes, so its answers follow
 * the latest Test.
 */
#include "Engine/Occluder.h"

#include "Engine/Camera.h"
#include "Engine/GeomObject.h"
#include "Engine/Mesh.h"

namespace
{
// Evaluates the plane equation at the point: the result is positive on the side the normal faces
// and zero on the plane.
float Distance(const D3DXPLANE& plane, const D3DXVECTOR3& point)
{
    return plane.a * point.x + plane.b * point.y + plane.c * point.z + plane.d;
}
} // namespace

COccluderManager::COccluderManager() : m_bEnabled(false), m_pFrustum(nullptr), m_vEye(0.0f, 0.0f, 0.0f), m_pCamera(nullptr)
{
}

void COccluderManager::AddOccluder(GeomObject* object)
{
    if (!object || !object->GetNumMeshes())
        return;
    // The bounds are taken in the mesh's own space. The object's world matrix is applied on every
    // Test, so a moving occluder needs no re-add.
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    const D3DXVECTOR3 low = object->GetMesh(0)->GetTransformedMin(identity);
    const D3DXVECTOR3 high = object->GetMesh(0)->GetTransformedMax(identity);
    OccluderRecord record = {};
    // Walks the box around its x and y extent (low-low, low-high, high-high, high-low). Corner 0
    // takes low z and the others take high z.
    record.m_Corners[0] = D3DXVECTOR3(low.x, low.y, low.z);
    record.m_Corners[1] = D3DXVECTOR3(low.x, high.y, high.z);
    record.m_Corners[2] = D3DXVECTOR3(high.x, high.y, high.z);
    record.m_Corners[3] = D3DXVECTOR3(high.x, low.y, high.z);
    record.m_pObject = object;
    m_Occluders.push_back(record);
    m_bEnabled = true;
}

void COccluderManager::Test(Camera* camera)
{
    if (!m_bEnabled)
        return;
    m_Volumes.clear();
    m_pCamera = camera;
    m_pFrustum = g_FrustumPlanes;
    if (camera)
        m_vEye = *camera->GetWorldPosition();

    for (const OccluderRecord& occluder : m_Occluders)
    {
        D3DXVECTOR3 t[4];
        for (int i = 0; i < 4; ++i)
            D3DXVec3TransformCoord(&t[i], &occluder.m_Corners[i], &occluder.m_pObject->GetWorldMatrix());

        bool outside = false;
        // A quad is dropped only when all four corners give a value <= 0 for one and the same
        // frustum plane; corners outside different planes keep it.
        for (int p = 0; p < 6 && !outside; ++p)
        {
            bool anyInside = false;
            for (int i = 0; i < 4; ++i)
                anyInside = anyInside || Distance(m_pFrustum[p], t[i]) > 0.0f;
            outside = !anyInside;
        }
        if (outside)
            continue;

        D3DXPLANE q;
        D3DXPlaneFromPoints(&q, &t[0], &t[3], &t[1]);
        // The sign tells which face of the quad the eye sees, and it picks the plane windings
        // below.
        const float s = Distance(q, m_vEye);

        OccluderRecord volume = {};
        for (int i = 0; i < 4; ++i)
            volume.m_Corners[i] = t[i];
        volume.m_pObject = occluder.m_pObject;
        const D3DXVECTOR3& e = m_vEye;
        // The second branch reverses every winding of the first, which flips each normal. So in
        // both cases the eye is on the non-negative side of plane 0, and the region behind the
        // quad is where all five values are <= 0.
        if (s > 0.0f)
        {
            D3DXPlaneFromPoints(&volume.m_Planes[0], &t[0], &t[3], &t[1]);
            D3DXPlaneFromPoints(&volume.m_Planes[1], &e, &t[1], &t[0]);
            D3DXPlaneFromPoints(&volume.m_Planes[2], &e, &t[3], &t[2]);
            D3DXPlaneFromPoints(&volume.m_Planes[3], &e, &t[2], &t[1]);
            D3DXPlaneFromPoints(&volume.m_Planes[4], &e, &t[0], &t[3]);
        }
        else
        {
            D3DXPlaneFromPoints(&volume.m_Planes[0], &t[0], &t[1], &t[3]);
            D3DXPlaneFromPoints(&volume.m_Planes[1], &e, &t[2], &t[3]);
            D3DXPlaneFromPoints(&volume.m_Planes[2], &e, &t[0], &t[1]);
            D3DXPlaneFromPoints(&volume.m_Planes[3], &e, &t[1], &t[2]);
            D3DXPlaneFromPoints(&volume.m_Planes[4], &e, &t[3], &t[0]);
        }
        m_Volumes.push_back(volume);
    }
}

bool COccluderManager::IsBoxOccluded(const D3DXVECTOR3& boxMin, const D3DXVECTOR3& boxMax,
                                     const D3DXMATRIX& world) const
{
    if (m_Volumes.empty())
        return false;
    D3DXVECTOR3 corners[8];
    for (int i = 0; i < 8; ++i)
    {
        const D3DXVECTOR3 corner((i & 1) ? boxMax.x : boxMin.x, (i & 2) ? boxMax.y : boxMin.y,
                                 (i & 4) ? boxMax.z : boxMin.z);
        D3DXVec3TransformCoord(&corners[i], &corner, &world);
    }
    for (const OccluderRecord& volume : m_Volumes)
    {
        // A box counts as hidden only when all eight corners lie inside one single volume. A box
        // that spans two neighbouring quads is kept.
        bool inside = true;
        for (int p = 0; p < 5 && inside; ++p)
            for (int i = 0; i < 8 && inside; ++i)
                inside = Distance(volume.m_Planes[p], corners[i]) <= 0.0f;
        if (inside)
            return true;
    }
    return false;
}
