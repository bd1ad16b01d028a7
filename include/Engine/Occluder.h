#pragma once

#include <d3dx9.h>

#include <vector>

class Camera;
class GeomObject;

// One occluder rectangle (object-space corners, no planes) or one occlusion volume
// (world-space corners and the five planes whose common negative side it hides).
struct OccluderRecord
{
    D3DXVECTOR3 m_Corners[4];
    GeomObject* m_pObject;
    D3DXPLANE m_Planes[5];
};

// The scene's occluders, turned into occlusion volumes once per frame.
class COccluderManager
{
public:
    COccluderManager();

    void AddOccluder(GeomObject* object);
    // Builds the volumes of the occluders the camera sees.
    void Test(Camera* camera);
    // Whether the box, in the given object's world, lies wholly inside one volume.
    bool IsBoxOccluded(const D3DXVECTOR3& boxMin, const D3DXVECTOR3& boxMax, const D3DXMATRIX& world) const;

    const std::vector<OccluderRecord>& GetOccluders() const { return m_Occluders; }
    const std::vector<OccluderRecord>& GetVolumes() const { return m_Volumes; }
    bool IsEnabled() const { return m_bEnabled; }

private:
    std::vector<OccluderRecord> m_Occluders;
    std::vector<OccluderRecord> m_Volumes;
    bool m_bEnabled;
    const D3DXPLANE* m_pFrustum;
    D3DXVECTOR3 m_vEye;
    Camera* m_pCamera;
};
