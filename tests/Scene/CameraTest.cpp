/*
 * Checks Camera's default perspective, projections read from scene records, the Y/Z swap of its
 * position, reflection of the view and what Apply sends to the device. CameraRecord builds a
 * camera record looking along +Y from (0, -10, 0) with up to 16 projection values. PlaneDistance
 * measures points against the frustum planes that Apply publishes in g_FrustumPlanes.
 */
#include <Engine/Camera.h>
#include <Engine/Scene.h>
#include <Engine/GeomObject.h>

#include <gtest/gtest.h>

#include "SceneTestSupport.h"

namespace
{
ScenePack::Camera CameraRecord(const std::string& name, const D3DXMATRIX& projection, int values = 16)
{
    ScenePack::Camera record;
    FillProperties(record.mutable_object(), name, LookingAlongY(0, -10, 0));
    for (int i = 0; i < values; ++i)
        record.mutable_projectionmatrix()->add_values(static_cast<const float*>(projection)[i]);
    return record;
}

float PlaneDistance(const D3DXPLANE& plane, const D3DXVECTOR3& point)
{
    // Positive on the side the plane's normal points to, which the frustum checks take as inside;
    // for planes that are not normalized the value is scaled rather than a true distance.
    return plane.a * point.x + plane.b * point.y + plane.c * point.z + plane.d;
}

TEST(Camera, MadeByNameHasTheDefaultPerspective)
{
    Camera camera("Free");
    EXPECT_EQ(2, camera.GetType());
    EXPECT_FLOAT_EQ(1.5707964f, camera.GetFov());
    EXPECT_FLOAT_EQ(10.0f, camera.GetNearPlane());
    EXPECT_FLOAT_EQ(10000.0f, camera.GetFarPlane());
    EXPECT_FLOAT_EQ(1.3333334f, camera.GetAspect());
    EXPECT_FALSE(camera.IsOrthographic());
    EXPECT_FALSE(camera.m_bReflection);
    EXPECT_FALSE(camera.m_bSwapYZ);
    D3DXMATRIX expected;
    // The defaults are a 90 degree field of view, a 4:3 aspect ratio and planes at 10 and 10000,
    // in a left-handed projection.
    D3DXMatrixPerspectiveFovLH(&expected, D3DX_PI / 2, 4.0f / 3.0f, 10.0f, 10000.0f);
    ExpectMatrixNear(expected, camera.GetProjectionMatrix());

    // Unmoved, it sits at the origin and looks along -Z with up +Y.
    const D3DXVECTOR3 direction = camera.GetViewDirection();
    EXPECT_NEAR(0.0f, direction.x, 1e-6f);
    EXPECT_NEAR(0.0f, direction.y, 1e-6f);
    EXPECT_NEAR(-1.0f, direction.z, 1e-6f);
    const D3DXVECTOR3 up = camera.GetUpVector();
    EXPECT_NEAR(1.0f, up.y, 1e-6f);
    EXPECT_EQ(0.0f, camera.GetWorldPosition()->x);

    // Each setter is expected to rebuild the projection, so the matrix matches one built from the
    // new values.
    camera.SetFov(0.5f);
    camera.SetAspect(2.0f);
    camera.SetNearPlane(1.0f);
    camera.SetFarPlane(100.0f);
    D3DXMatrixPerspectiveFovLH(&expected, 0.5f, 2.0f, 1.0f, 100.0f);
    ExpectMatrixNear(expected, camera.GetProjectionMatrix());
}

TEST(Camera, RecordProjectionsReadBack)
{
    D3DXMATRIX perspective, ortho;
    D3DXMatrixPerspectiveFovLH(&perspective, 0.9f, 1.6f, 10.0f, 1000.0f);
    D3DXMatrixOrthoLH(&ortho, 200.0f, 100.0f, 1.0f, 500.0f);

    Camera p(CameraRecord("Camera01", perspective));
    EXPECT_EQ("Camera01", p.GetName());
    EXPECT_FALSE(p.IsOrthographic());
    EXPECT_NEAR(0.9f, p.GetFov(), 1e-5f);
    EXPECT_NEAR(1.6f, p.GetAspect(), 1e-5f);
    EXPECT_NEAR(10.0f, p.GetNearPlane(), 1e-3f);
    EXPECT_NEAR(1000.0f, p.GetFarPlane(), 0.1f);
    ExpectMatrixNear(perspective, p.GetProjectionMatrix(), 1e-4f);

    Camera o(CameraRecord("Top", ortho));
    EXPECT_TRUE(o.IsOrthographic());
    EXPECT_NEAR(200.0f, o.GetWidth(), 1e-3f);
    EXPECT_NEAR(100.0f, o.GetHeight(), 1e-3f);
    EXPECT_NEAR(1.0f, o.GetNearPlane(), 1e-4f);
    EXPECT_NEAR(500.0f, o.GetFarPlane(), 0.01f);
    ExpectMatrixNear(ortho, o.GetProjectionMatrix(), 1e-5f);

    // Missing values come from the identity: an orthographic 2 x 2 volume from 0 to 1.
    Camera s(CameraRecord("Short", perspective, 4));
    EXPECT_TRUE(s.IsOrthographic());
    EXPECT_NEAR(1.0f, s.GetFarPlane(), 1e-6f);
}

TEST(Camera, SwappedPositionRoundTripsThroughTheHierarchy)
{
    Scene scene(nullptr);
    Camera* camera = new Camera("Swapped");
    scene.AddObject(camera);
    // With the swap on, SetPosition stores (x, z, y) in the local matrix, while the world position
    // reads back as (1, 2, 3) and world _43 keeps the stored 2.
    camera->m_bSwapYZ = true;
    camera->SetPosition(D3DXVECTOR3(1, 2, 3));
    EXPECT_EQ(1.0f, camera->GetLocalMatrix()._41);
    EXPECT_EQ(3.0f, camera->GetLocalMatrix()._42);
    EXPECT_EQ(2.0f, camera->GetLocalMatrix()._43);
    scene.GetRoot()->UpdateHierarchy();
    const D3DXVECTOR3 eye = *camera->GetWorldPosition();
    EXPECT_EQ(D3DXVECTOR3(1, 2, 3), eye);
    EXPECT_EQ(2.0f, camera->GetWorldMatrix()._43);
}

TEST(Camera, ReflectionMirrorsTheViewUntilSwitchedOff)
{
    Camera camera("Water");
    camera.SetWorldMatrix(LookingAlongY(0, -10, 5));
    camera.UpdateView();
    const D3DXMATRIX plain = camera.GetViewMatrix();

    camera.m_bReflection = true;
    camera.UpdateView();
    // A point above the water is seen where its mirror image below would be, upside down.
    D3DXVECTOR3 above(1, 0, 3), below(1, 0, -3), reflected, mirrored;
    D3DXVec3TransformCoord(&reflected, &above, &camera.GetViewMatrix());
    D3DXVec3TransformCoord(&mirrored, &below, &plain);
    EXPECT_NEAR(mirrored.x, reflected.x, 1e-5f);
    EXPECT_NEAR(-mirrored.y, reflected.y, 1e-5f);
    EXPECT_NEAR(mirrored.z, reflected.z, 1e-5f);

    camera.m_bReflection = false;
    // Switching the flag off and updating again gives back the plain view exactly.
    camera.UpdateView();
    ExpectMatrixNear(plain, camera.GetViewMatrix());
}

class CameraDevice : public CSceneDeviceTest
{
};

TEST_F(CameraDevice, ApplySetsViewAndProjectionAndPublishesTheFrustum)
{
    Camera camera("Camera01");
    camera.SetWorldMatrix(LookingAlongY(0, -10, 0));
    // Apply records the camera as the last applied one and issues two SetTransform calls, view
    // first and then projection, whose values the device must hold.
    camera.Apply(m_pDevice);

    EXPECT_EQ(&camera, g_pLastAppliedCamera);
    const std::vector<Dev::TCall> transforms = Calls(Dev::Call_SetTransform);
    ASSERT_EQ(2u, transforms.size());
    EXPECT_EQ(DWORD(D3DTS_VIEW), transforms[0].m_Args[0]);
    EXPECT_EQ(DWORD(D3DTS_PROJECTION), transforms[1].m_Args[0]);
    D3DMATRIX onDevice;
    m_pTestDevice->GetRealDevice()->GetTransform(D3DTS_VIEW, &onDevice);
    ExpectMatrixNear(camera.GetViewMatrix(), D3DXMATRIX(&onDevice._11));
    m_pTestDevice->GetRealDevice()->GetTransform(D3DTS_PROJECTION, &onDevice);
    ExpectMatrixNear(camera.GetProjectionMatrix(), D3DXMATRIX(&onDevice._11));

    // A point 15 units ahead is inside every plane; a point behind the eye is not.
    const D3DXVECTOR3 seen(0, 5, 0), behind(0, -20, 0), farAway(0, 20000, 0), right(50, 0, 0);
    // The point 15 units ahead of the eye (at y = -10) is on the inside of all six planes, and the
    // camera's own planes equal the published ones.
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_GT(PlaneDistance(g_FrustumPlanes[i], seen), 0.0f) << "plane " << i;
        EXPECT_EQ(camera.GetFrustumPlanes()[i], g_FrustumPlanes[i]);
    }
    // The point behind the eye fails the near plane, the point 20000 ahead fails the far plane,
    // and the point at x = 50 fails the right plane only.
    EXPECT_LT(PlaneDistance(g_FrustumPlanes[Camera::Plane_Near], behind), 0.0f);
    EXPECT_LT(PlaneDistance(g_FrustumPlanes[Camera::Plane_Far], farAway), 0.0f);
    EXPECT_LT(PlaneDistance(g_FrustumPlanes[Camera::Plane_Right], right), 0.0f);
    EXPECT_GT(PlaneDistance(g_FrustumPlanes[Camera::Plane_Left], right), 0.0f);
}
} // namespace
