#pragma once

#include <d3d9.h>

#include "Engine/Object.h"
#include "Engine/TexMap.h"

namespace ScenePack
{
class Camera;
}

// The six planes of the last applied camera's view frustum in world space: left, right,
// top, bottom, near, far; not normalised; inside on the positive side.
extern D3DXPLANE g_FrustumPlanes[6];

// A scene object that looks along the negative Z axis of its world matrix. The scene is
// right-handed with Z up; the view matrix carries the change to Direct3D's view space.
class Camera : public Object, public IViewCamera
{
public:
    enum EPlane
    {
        Plane_Left,
        Plane_Right,
        Plane_Top,
        Plane_Bottom,
        Plane_Near,
        Plane_Far
    };

    // Field of view pi/2, near 10, far 10000, aspect 4/3, perspective.
    explicit Camera(const char* name);
    // The projection is rebuilt from the values read back from the record's matrix.
    explicit Camera(const ScenePack::Camera& record);

    int GetType() override { return 2; }
    // The eye: the world translation, with Y and Z exchanged when the swap flag is set
    // (then in one process-wide vector that the next call overwrites).
    const D3DXVECTOR3* GetWorldPosition() override;

    // Sets view and projection through the device wrapper, computes the frustum planes and
    // becomes the last applied camera.
    virtual void Apply(IDirect3DDevice9* device);
    // Moves the eye in the local matrix and updates the camera's own subtree.
    virtual void SetPosition(const D3DXVECTOR3& position);
    // Rebuilds the view from the world matrix, then the up and right vectors.
    void UpdateView() override;

    void SetFov(float fov);
    void SetNearPlane(float nearPlane);
    void SetFarPlane(float farPlane);
    void SetAspect(float aspect);
    void UpdateProjection();

    float GetFov() const { return m_fFov; }
    float GetNearPlane() const { return m_fNearPlane; }
    float GetFarPlane() const { return m_fFarPlane; }
    float GetAspect() const { return m_fAspect; }
    float GetWidth() const { return m_fWidth; }
    float GetHeight() const { return m_fHeight; }
    bool IsOrthographic() const { return m_bOrthographic; }

    // The direction the camera looks in (view updated first).
    D3DXVECTOR3 GetViewDirection();
    // The up direction in world space (view updated first); Y and Z exchanged under the swap flag.
    D3DXVECTOR3 GetUpVector();
    D3DXVECTOR3 GetRightVector() const { return m_vRight; }

    const D3DXMATRIX& GetViewMatrix() const override { return m_matView; }
    D3DXMATRIX& GetViewMatrix() { return m_matView; }
    void SetView(const D3DXMATRIX& view);
    D3DXMATRIX& GetProjectionMatrix() { return m_matProjection; }
    const D3DXPLANE* GetFrustumPlanes() const { return m_FrustumPlanes; }

    // The mirrored view of a reflection pass: reflection matrix x view x post-matrix.
    bool m_bReflection;
    D3DXMATRIX m_matReflectionPost;
    D3DXMATRIX m_matReflection;
    // The eye is given and returned with Y and Z exchanged.
    bool m_bSwapYZ;

protected:
    D3DXPLANE m_FrustumPlanes[6];
    bool m_bOrthographic;
    D3DXMATRIX m_matProjection;
    D3DXMATRIX m_matView;
    D3DXVECTOR3 m_vUp;
    D3DXVECTOR3 m_vRight;
    float m_fFov;
    float m_fNearPlane;
    float m_fFarPlane;
    float m_fAspect;
    float m_fWidth;
    float m_fHeight;

private:
    void InitDefaults();
};
