/*
 * Keeps a camera's view and projection matrices in step with its placement and settings. On Apply
 * it hands both to the device wrapper and derives six clip planes. The setters change a field and
 * rebuild the projection at once; the view is rebuilt from the world matrix by UpdateView, which
 * Apply and the direction getters call first. With m_bSwapYZ the position getter and setter
 * exchange Y and Z, and reflection folds a mirror across the Z = 0 plane into the view. Apply also
 * copies the planes into the global g_FrustumPlanes, so that array holds the planes of the camera
 * applied last.
 */
#include "Engine/Camera.h"

#include <cmath>

#include "Engine/DeviceManager.h"
#include "Scene.pb.h"

D3DXPLANE g_FrustumPlanes[6];

namespace
{
D3DXVECTOR3 g_SwappedPosition;

// Column k of the matrix plus sign times column 3.
D3DXPLANE Combine(const D3DXMATRIX& m, int k, float sign)
{
    return D3DXPLANE(m.m[0][3] + sign * m.m[0][k], m.m[1][3] + sign * m.m[1][k], m.m[2][3] + sign * m.m[2][k],
        m.m[3][3] + sign * m.m[3][k]);
}
} // namespace

void Camera::InitDefaults()
{
    m_bReflection = false;
    m_bSwapYZ = false;
    m_bOrthographic = false;
    D3DXMatrixScaling(&m_matReflectionPost, 1.0f, -1.0f, 1.0f);
    const D3DXPLANE ground(0.0f, 0.0f, 1.0f, 0.0f);
    D3DXMatrixReflect(&m_matReflection, &ground);
    D3DXMatrixIdentity(&m_matProjection);
    D3DXMatrixIdentity(&m_matView);
    m_vUp = D3DXVECTOR3(0.0f, 1.0f, 0.0f);
    m_vRight = D3DXVECTOR3(1.0f, 0.0f, 0.0f);
    for (D3DXPLANE& plane : m_FrustumPlanes)
        plane = D3DXPLANE(0.0f, 0.0f, 0.0f, 0.0f);
    m_fFov = D3DX_PI / 2.0f;
    m_fNearPlane = 10.0f;
    m_fFarPlane = 10000.0f;
    m_fAspect = 4.0f / 3.0f;
    m_fWidth = 1.0f;
    m_fHeight = 1.0f;
}

Camera::Camera(const char* name) : Object(name)
{
    InitDefaults();
    UpdateProjection();
}

Camera::Camera(const ScenePack::Camera& record) : Object(record.object())
{
    InitDefaults();
    D3DXMATRIX p;
    MatrixFromRecord(&p, record.projectionmatrix());
    // The lens values are recovered from a left-handed projection. For perspective with near 1 and
    // far 2, _33 = 2 and _43 = -2, giving far = -2 / (1 - 2) = 2 and near = (1 - 1/2) × 2 = 1. A
    // positive _44 marks the orthographic form, where _33 = 1/(far - near) and _43 = -near × _33.
    m_fAspect = p._22 / p._11;
    if (p._44 > 0.0f)
    {
        m_bOrthographic = true;
        m_fWidth = 2.0f / p._11;
        m_fHeight = 2.0f / p._22;
        m_fNearPlane = -p._43 / p._33;
        m_fFarPlane = m_fNearPlane + 1.0f / p._33;
    }
    else
    {
        m_fFarPlane = p._43 / (1.0f - p._33);
        m_fNearPlane = (1.0f - 1.0f / p._33) * m_fFarPlane;
    }
    m_fFov = 2.0f * std::atan(1.0f / p._22);
    UpdateProjection();
}

const D3DXVECTOR3* Camera::GetWorldPosition()
{
    if (!m_bSwapYZ)
        return Object::GetWorldPosition();
    // With swapped axes, the result points to a file-scope vector that the next such call
    // overwrites.
    g_SwappedPosition = D3DXVECTOR3(m_matWorld._41, m_matWorld._43, m_matWorld._42);
    return &g_SwappedPosition;
}

void Camera::SetPosition(const D3DXVECTOR3& position)
{
    m_matLocal._41 = position.x;
    m_matLocal._42 = m_bSwapYZ ? position.z : position.y;
    m_matLocal._43 = m_bSwapYZ ? position.y : position.z;
    UpdateHierarchy();
}

void Camera::UpdateView()
{
    // Negating the third row reverses the world matrix's local Z axis before inversion, so the
    // view looks down that negated axis.
    D3DXMATRIX forward = m_matWorld;
    forward._31 = -forward._31;
    forward._32 = -forward._32;
    forward._33 = -forward._33;
    forward._34 = -forward._34;
    D3DXMatrixInverse(&m_matView, nullptr, &forward);
    if (m_bReflection)
        m_matView = m_matReflection * m_matView * m_matReflectionPost;
    const D3DXVECTOR3 up(m_matView._12, m_matView._22, m_matView._32);
    const D3DXVECTOR3 right(m_matView._11, m_matView._21, m_matView._31);
    D3DXVec3Normalize(&m_vUp, &up);
    D3DXVec3Normalize(&m_vRight, &right);
}

void Camera::SetView(const D3DXMATRIX& view)
{
    m_matView = view;
    const D3DXVECTOR3 up(view._12, view._22, view._32);
    const D3DXVECTOR3 right(view._11, view._21, view._31);
    D3DXVec3Normalize(&m_vUp, &up);
    D3DXVec3Normalize(&m_vRight, &right);
}

void Camera::Apply(IDirect3DDevice9*)
{
    g_pLastAppliedCamera = this;
    UpdateView();

    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    wrapper->SetTransform(D3DTS_VIEW, &m_matView);
    wrapper->MarkClipPlaneDirty();
    wrapper->SetTransform(D3DTS_PROJECTION, &m_matProjection);

    // The planes come from the columns of view × projection and are not normalized. The near plane
    // uses the third column alone because Direct3D clip depth starts at 0.
    D3DXMATRIX m;
    D3DXMatrixMultiply(&m, &m_matView, &m_matProjection);
    m_FrustumPlanes[Plane_Left] = Combine(m, 0, 1.0f);
    m_FrustumPlanes[Plane_Right] = Combine(m, 0, -1.0f);
    m_FrustumPlanes[Plane_Top] = Combine(m, 1, -1.0f);
    m_FrustumPlanes[Plane_Bottom] = Combine(m, 1, 1.0f);
    m_FrustumPlanes[Plane_Near] = D3DXPLANE(m._13, m._23, m._33, m._43);
    m_FrustumPlanes[Plane_Far] = Combine(m, 2, -1.0f);
    for (int i = 0; i < 6; ++i)
        g_FrustumPlanes[i] = m_FrustumPlanes[i];
}

void Camera::SetFov(float fov)
{
    m_fFov = fov;
    UpdateProjection();
}

void Camera::SetNearPlane(float nearPlane)
{
    m_fNearPlane = nearPlane;
    UpdateProjection();
}

void Camera::SetFarPlane(float farPlane)
{
    m_fFarPlane = farPlane;
    UpdateProjection();
}

void Camera::SetAspect(float aspect)
{
    m_fAspect = aspect;
    UpdateProjection();
}

void Camera::UpdateProjection()
{
    if (m_bOrthographic)
        D3DXMatrixOrthoLH(&m_matProjection, m_fWidth, m_fHeight, m_fNearPlane, m_fFarPlane);
    else
        D3DXMatrixPerspectiveFovLH(&m_matProjection, m_fFov, m_fAspect, m_fNearPlane, m_fFarPlane);
}

D3DXVECTOR3 Camera::GetViewDirection()
{
    UpdateView();
    // The third column of the view matrix is the forward direction. It is returned in view space
    // without the Y/Z swap that GetUpVector applies.
    return D3DXVECTOR3(m_matView._13, m_matView._23, m_matView._33);
}

D3DXVECTOR3 Camera::GetUpVector()
{
    UpdateView();
    if (m_bSwapYZ)
        return D3DXVECTOR3(m_vUp.x, m_vUp.z, m_vUp.y);
    return m_vUp;
}
