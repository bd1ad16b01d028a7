#include "Engine/Camera.h"

Camera::Camera(const char* name)
    : Object(name)
    , m_vUp(0.0f, 1.0f, 0.0f)
{
    D3DXMatrixIdentity(&m_matView);
}

void Camera::SetView(const D3DXMATRIX& view)
{
    m_matView = view;
    D3DXVECTOR3 up(view._12, view._22, view._32);
    D3DXVec3Normalize(&m_vUp, &up);
}
