#pragma once

#include "Engine/Object.h"

// A scene object that looks along the negative Z axis of its world matrix.
// So far it carries what the billboards read: the view matrix and the up direction.
class Camera : public Object
{
public:
    explicit Camera(const char* name);

    int GetType() override { return 2; }

    // World to view space.
    D3DXMATRIX& GetViewMatrix() { return m_matView; }
    // The camera's up direction in world space.
    D3DXVECTOR3 GetUpVector() { return m_vUp; }
    void SetView(const D3DXMATRIX& view);

protected:
    D3DXMATRIX m_matView;
    D3DXVECTOR3 m_vUp;
};
