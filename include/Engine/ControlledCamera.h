#pragma once

#include <windows.h>

#include <d3dx9math.h>

#include <cstdint>
#include <vector>

#include "Engine/Camera.h"

// Where the controlled camera reads keys, cursor and mouse. The camera asks its
// input every timer tick; tests give it one of their own.
class IControlledCameraInput
{
public:
    virtual ~IControlledCameraInput() = default;
    // As GetKeyState: the bits 0xF000 for a key that is down, 0x000F for a toggle that is on.
    virtual SHORT KeyState(int virtualKey) = 0;
    virtual bool CursorPos(POINT* point) = 0;
    virtual void SetCursorPos(int x, int y) = 0;
    // False when the window has no rectangle.
    virtual bool WindowRect(HWND window, RECT* rect) = 0;
    // Polls the mouse: its totals of x, y and wheel movement and a fourth value.
    virtual void PollMouse(int totals[4]) = 0;
};

// One stored view, also a record of the views file.
#pragma pack(push, 1)
struct CameraState
{
    float eye[3];
    uint8_t unused1[24];
    float rotation[16];
    uint8_t unused2[8];
    uint8_t valid;
    uint8_t unused3[3];
    float farPlane;
    float nearPlane;
    float fov;
    uint8_t unused4[4];
};
#pragma pack(pop)
static_assert(sizeof(CameraState) == 128, "a stored view is a 128-byte record");

// The free camera that the user flies with keys and mouse. One per process, moved by
// a 20 ms timer (50 steps a second whatever the frame rate). It works in a space of
// its own with Y up: the eye (x, height, z) is at (x, z, height) in the scene.
class CControlledCamera : public Camera
{
public:
    static const int ViewCount = 10;
    static const char* const StatesFileName;
    static const UINT TimerInterval = 20;

    // Creates the camera on the first call, where record 1 of the views file or the
    // given camera (may be null) is, and starts the timer; later calls return it.
    static CControlledCamera* GetInstance(Camera* current);
    static CControlledCamera* GetInstanceIfExists() { return s_pInstance; }
    // Stores the views and destroys the camera; the timer stays and does nothing.
    static void DestroyInstance();
    // The input of every camera from now on, not owned; null means the system's.
    static void SetInput(IControlledCameraInput* input);
    static IControlledCameraInput* GetInput();

    ~CControlledCamera() override;

    const D3DXVECTOR3* GetWorldPosition() override;
    void Apply(IDirect3DDevice9* device) override;
    // The point becomes the eye, in the camera's own space.
    void SetPosition(const D3DXVECTOR3& position) override;
    void UpdateView() override;

    // One timer step: keys, cursor and mouse move and turn the camera, digits store
    // and recall views.
    virtual void ProcessInput();
    // True for the keys and buttons the camera reads.
    virtual bool IsControlKey(int virtualKey);
    virtual void GetAngles(float* yaw, float* pitch);

    // Move speeds forward-back, left-right, up-down, then rotation speeds roll, pitch,
    // yaw; every move goes by the forward-back speed.
    void SetSpeeds(float forwardBack, float leftRight, float upDown, float roll, float pitch, float yaw);
    void SetWindow(HWND window) { m_hWnd = window; }
    // Brings back a stored view; an empty record or an index past the last does nothing.
    void RestoreState(int index);

    const D3DXVECTOR3& GetEye() const { return m_vEye; }
    const D3DXMATRIX& GetRotation() const { return m_matRotation; }
    const float* GetMoveSpeeds() const { return m_fMoveSpeeds; }
    const float* GetRotationSpeeds() const { return m_fRotationSpeeds; }
    const CameraState& GetState(int index) const { return m_States[index]; }
    bool IsCursorHeld() const { return m_bCursorHeld; }

    // Reads the views file into the records: a shorter file fills the whole records it holds; a
    // stored view with a value that is not finite is logged and marked empty.
    void LoadStates();
    // Writes the ten records through a temporary file renamed over the old one;
    // false when the file could not be written.
    bool SaveStates() const;

private:
    CControlledCamera();

    bool IsDown(int virtualKey);
    void StoreState(int index);

    static CControlledCamera* s_pInstance;

    bool m_bCursorHeld;
    int m_nHeldCursorX;
    int m_nHeldCursorY;
    bool m_bStoreStatesOnExit;
    D3DXVECTOR3 m_vEye;
    D3DXMATRIX m_matRotation;
    float m_fYaw;
    float m_fPitch;
    float m_fMoveSpeeds[3];
    float m_fRotationSpeeds[3];
    std::vector<CameraState> m_States;
    int m_MouseTotals[4];
    HWND m_hWnd;
};

// The timer procedure: one input step of the camera when it exists.
void CALLBACK ControlledCameraTimerProc(HWND window, UINT message, UINT_PTR id, DWORD time);
