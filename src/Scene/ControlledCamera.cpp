/*
 * A single free-flying camera, made on demand by GetInstance, which a process-wide timer moves
 * each tick from mouse and keyboard state read through a replaceable input interface. It keeps its
 * own eye position and rotation matrix in a Y-up space, and UpdateView builds from them the view
 * and a world matrix for the Z-up scene, swapping Y and Z wherever positions cross between the two
 * spaces. A fixed array of stored views can be filled, cleared and restored with the digit keys.
 * The array is read from a binary file when the camera is made and written back, through a
 * temporary file, when the camera is destroyed, which also happens at process exit.
 */
#include "Engine/ControlledCamera.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Engine/DirectInput.h"
#include "Engine/Log.h"
#include "Engine/ObjectInformation.h"
#include "Engine/Scene.h"
#include "Engine/TexMap.h"

const char* const CControlledCamera::StatesFileName = "ControlledCameraStates.bin";
CControlledCamera* CControlledCamera::s_pInstance = nullptr;

namespace
{
const float RotationPerMickey = 0.002f;
const float PanPerMickey = 0.3f;
const float WheelStep = 0.05f;
// With Caps Lock on, every movement is slowed to a fifth.
const float CapsLockFactor = 0.2f;
// These limit the angle between the forward direction and straight up.
const float MinimumPolarAngle = 0.01f;
const float MaximumPolarAngle = 3.1315928f;

// Keys, cursor and the DirectInput mouse of the system.
class CSystemInput : public IControlledCameraInput
{
public:
    // The default input, used whenever SetInput has not set another one or was given null.
    SHORT KeyState(int virtualKey) override { return ::GetKeyState(virtualKey); }
    bool CursorPos(POINT* point) override { return ::GetCursorPos(point) != FALSE; }
    void SetCursorPos(int x, int y) override { ::SetCursorPos(x, y); }
    // A null window counts as a failed lookup, so ProcessInput treats the cursor as outside and
    // moves nothing.
    bool WindowRect(HWND window, RECT* rect) override { return window && ::GetWindowRect(window, rect); }
    void PollMouse(int totals[4]) override { CDirectInputMouse::GetInstance()->Poll(totals); }
};

CSystemInput s_SystemInput;
IControlledCameraInput* s_pInput = nullptr;
UINT_PTR s_Timer = 0;
D3DXVECTOR3 s_SwappedEye;

D3DXVECTOR3 Normalized(const D3DXVECTOR3& vector)
{
    D3DXVECTOR3 result;
    D3DXVec3Normalize(&result, &vector);
    return result;
}

// The horizontal direction to the right of the forward direction f.
D3DXVECTOR3 RightOf(const D3DXVECTOR3& f)
{
    // The cross product of the up axis (0,1,0) with f, which lies in the ground plane: f = (0,0,1)
    // gives (1,0,0). Looking straight up or down, its length is near zero and +X is used instead.
    const D3DXVECTOR3 right(f.z, 0.0f, -f.x);
    if (D3DXVec3Length(&right) < 1e-6f)
        return D3DXVECTOR3(1.0f, 0.0f, 0.0f);
    return Normalized(right);
}

// The camera goes with the process.
struct CInstanceCleanup
{
    // This file-scope object is destroyed during static destruction at exit, which deletes the
    // camera, whose destructor saves the stored views.
    ~CInstanceCleanup() { CControlledCamera::DestroyInstance(); }
} s_InstanceCleanup;
} // namespace

void CALLBACK ControlledCameraTimerProc(HWND, UINT, UINT_PTR, DWORD)
{
    // Runs each time the thread's message loop dispatches the timer, and does nothing once the
    // camera has been destroyed.
    if (CControlledCamera* camera = CControlledCamera::GetInstanceIfExists())
        camera->ProcessInput();
}

CControlledCamera::CControlledCamera()
    : Camera("ControlledCamera"), m_bCursorHeld(false), m_nHeldCursorX(0), m_nHeldCursorY(0),
      m_bStoreStatesOnExit(true), m_vEye(0.0f, 0.0f, 0.0f), m_fYaw(0.0f), m_fPitch(0.0f), m_States(ViewCount),
      m_hWnd(nullptr)
{
    // The views start zeroed, so every slot is invalid until LoadStates or StoreState fills it.
    D3DXMatrixIdentity(&m_matRotation);
    for (int i = 0; i < 3; ++i)
    {
        m_fMoveSpeeds[i] = 40.0f;
        m_fRotationSpeeds[i] = 0.0001f;
    }
    std::memset(m_States.data(), 0, m_States.size() * sizeof(CameraState));
    std::memset(m_MouseTotals, 0, sizeof(m_MouseTotals));
    m_fFov = 1.0471976f;
    m_fNearPlane = 2.0f;
    m_fFarPlane = 70000.0f;
    UpdateProjection();
}

CControlledCamera::~CControlledCamera()
{
    // The views are written back first; clearing m_bStoreStatesOnExit turns that off.
    if (m_bStoreStatesOnExit)
        SaveStates();
    if (s_pInstance == this)
        s_pInstance = nullptr;
    // The process-wide camera pointers must not outlive the camera.
    if (g_pLastAppliedCamera == this)
        g_pLastAppliedCamera = nullptr;
    if (g_pBillboardCamera == this)
        g_pBillboardCamera = nullptr;
    if (g_pNoiseCamera == this)
        g_pNoiseCamera = nullptr;
    if (g_pProjectionMapCamera == this)
        g_pProjectionMapCamera = nullptr;
    if (g_pProjectorCamera == this)
        g_pProjectorCamera = nullptr;
    if (g_pEnvironmentMapCamera == this)
        g_pEnvironmentMapCamera = nullptr;
}

CControlledCamera* CControlledCamera::GetInstance(Camera* current)
{
    // Later calls return the existing camera and ignore current.
    if (s_pInstance)
        return s_pInstance;

    CControlledCamera* camera = new CControlledCamera();
    s_pInstance = camera;
    camera->LoadStates();

    // Slot 1 is the startup view. When it is valid, its rotation, eye and field of view are used,
    // and the move speed comes from its far plane: 20000 × 0.0025 = 50 per tick.
    const CameraState& view = camera->m_States[1];
    if (view.valid)
    {
        std::memcpy(&camera->m_matRotation, view.rotation, sizeof(view.rotation));
        camera->UpdateView();
        camera->SetPosition(D3DXVECTOR3(view.eye[0], view.eye[1], view.eye[2]));
        if (view.fov > 0.0f)
            camera->SetFov(view.fov);
        for (float& speed : camera->m_fMoveSpeeds)
            speed = view.farPlane * 0.0025f;
    }
    else if (current)
    {
        // Otherwise the given camera's projection is copied and its position taken over with Y and
        // Z swapped into this camera's space. Yaw and pitch are read from its world matrix. _13 at
        // ±1 is handled separately because the general atan2 terms degenerate there. GetAngles
        // reads them back; the mouse turns m_matRotation and leaves them unchanged.
        current->UpdateView();
        camera->m_matProjection = current->GetProjectionMatrix();
        const D3DXVECTOR3 position = *current->GetWorldPosition();
        camera->m_vEye = D3DXVECTOR3(position.x, position.z, position.y);

        const D3DXMATRIX& w = current->GetWorldMatrix();
        if (w._13 > -1.0f && w._13 < 1.0f)
        {
            camera->m_fYaw = std::atan2(-w._23, w._33) + D3DX_PI / 2.0f;
            camera->m_fPitch = std::atan2(-w._12, w._11);
        }
        else if (w._13 >= 1.0f)
        {
            camera->m_fYaw = std::atan2(w._21, w._22) + D3DX_PI / 2.0f;
            camera->m_fPitch = 0.0f;
        }
        else
        {
            camera->m_fYaw = -std::atan2(w._21, w._22) + D3DX_PI / 2.0f;
            camera->m_fPitch = 0.0f;
        }

        // Near and far are recovered from the projection: with near 1 and far 2, _33 = 2 and _43 =
        // -2, so near = 2/2 = 1 and far = 2 × 1 / (2 - 1) = 2. The move speed is then far × 0.005.
        const D3DXMATRIX& p = camera->m_matProjection;
        camera->m_fNearPlane = -p._43 / p._33;
        camera->m_fFarPlane = p._33 * camera->m_fNearPlane / (p._33 - 1.0f);
        for (float& speed : camera->m_fMoveSpeeds)
            speed = camera->m_fFarPlane * 0.005f;
    }
    else
    {
        // With neither a stored view nor a camera to copy, only the clip planes are set.
        camera->SetNearPlane(100.0f);
        camera->SetFarPlane(260000.0f);
    }

    // One timer for the process: a camera made again after DestroyInstance uses it too.
    if (!s_Timer)
        s_Timer = SetTimer(nullptr, 0, TimerInterval, ControlledCameraTimerProc);
    return camera;
}

// When no camera exists, this deletes a null pointer, which does nothing.
void CControlledCamera::DestroyInstance()
{
    delete s_pInstance;
    s_pInstance = nullptr;
}

void CControlledCamera::SetInput(IControlledCameraInput* input)
{
    s_pInput = input;
}

IControlledCameraInput* CControlledCamera::GetInput()
{
    return s_pInput ? s_pInput : &s_SystemInput;
}

const D3DXVECTOR3* CControlledCamera::GetWorldPosition()
{
    // As in Camera, the swapped result points to a file-scope vector that the next such call
    // overwrites.
    if (!m_bSwapYZ)
        return &m_vEye;
    s_SwappedEye = D3DXVECTOR3(m_vEye.x, m_vEye.z, m_vEye.y);
    return &s_SwappedEye;
}

void CControlledCamera::Apply(IDirect3DDevice9* device)
{
    Camera::Apply(device);
}

void CControlledCamera::SetPosition(const D3DXVECTOR3& position)
{
    // Takes the position in the camera's Y-up space, with no swap and no hierarchy update, unlike
    // Camera::SetPosition.
    m_vEye = position;
}

void CControlledCamera::UpdateView()
{
    // Exchanges the Y and Z axes: the camera's Y-up space to the scene's Z-up space.
    D3DXMATRIX swap;
    D3DXMatrixRotationX(&swap, -D3DX_PI / 2.0f);
    swap._13 = -swap._13;
    swap._23 = -swap._23;
    swap._33 = -swap._33;
    swap._43 = -swap._43;

    D3DXMATRIX translation;
    D3DXMatrixTranslation(&translation, m_vEye.x, m_vEye.y, m_vEye.z);
    // The rotation is applied first, then the eye translation, then the axis swap; the inverse of
    // the product is the view. m_matWorld gets the eye with Y and Z swapped, so code reading the
    // world matrix sees the scene-space position.
    const D3DXMATRIX m = m_matRotation * translation * swap;
    D3DXMatrixInverse(&m_matView, nullptr, &m);
    if (m_bReflection)
        m_matView = m_matReflection * m_matView * m_matReflectionPost;
    m_vUp = D3DXVECTOR3(m_matView._12, m_matView._22, m_matView._32);
    m_vRight = D3DXVECTOR3(m_matView._11, m_matView._21, m_matView._31);
    D3DXMatrixTranslation(&m_matWorld, m_vEye.x, m_vEye.z, m_vEye.y);
}

bool CControlledCamera::IsDown(int virtualKey)
{
    const SHORT state = GetInput()->KeyState(virtualKey);
    // GetKeyState sets the high bit while a key is held and the low bit while a toggle key is on.
    // So for Caps Lock this reports the lock state, and for every other key whether it is held.
    if (virtualKey == VK_CAPITAL)
        return (state & 0x000F) != 0;
    return (state & 0xF000) != 0;
}

void CControlledCamera::ProcessInput()
{
    IControlledCameraInput* input = GetInput();

    // Mouse motion outside the window is dropped.
    POINT cursor = {0, 0};
    input->CursorPos(&cursor);
    RECT rect;
    const bool inside = input->WindowRect(m_hWnd, &rect) && cursor.x >= rect.left && cursor.x <= rect.right &&
                        cursor.y >= rect.top && cursor.y <= rect.bottom;
    if (!inside)
    {
        // The totals are still taken here, so motion made outside the window is not applied when
        // the cursor returns.
        input->PollMouse(m_MouseTotals);
        return;
    }

    const float speed = m_fMoveSpeeds[0] * (IsDown(VK_CAPITAL) ? CapsLockFactor : 1.0f);

    // The mouse reports running totals. Each tick uses the difference from the totals stored last
    // tick and then stores the new ones; dw is the wheel.
    int totals[4];
    input->PollMouse(totals);
    const int dx = totals[0] - m_MouseTotals[0];
    const int dy = totals[1] - m_MouseTotals[1];
    const int dw = totals[2] - m_MouseTotals[2];
    std::memcpy(m_MouseTotals, totals, sizeof(m_MouseTotals));

    const D3DXVECTOR3 ahead(0.0f, 0.0f, 1.0f);
    const bool orbit = IsDown(VK_MBUTTON);
    if (IsDown(VK_LBUTTON) || orbit)
    {
        // Each mouse count turns 0.002 radian, so 50 counts to the side turn 0.1 radian about the
        // vertical axis.
        const float yawStep = dx * RotationPerMickey;
        float pitchStep = dy * RotationPerMickey;

        D3DXVECTOR3 f;
        D3DXVec3TransformNormal(&f, &ahead, &m_matRotation);
        f = Normalized(f);
        // Never tip over the vertical.
        const float polar = std::acos(f.y > 1.0f ? 1.0f : f.y < -1.0f ? -1.0f : f.y) + pitchStep;
        // The pitch step is dropped, not clamped, when the angle from straight up would leave
        // [MinimumPolarAngle, MaximumPolarAngle].
        if (polar < MinimumPolarAngle || polar > MaximumPolarAngle)
            pitchStep = 0.0f;

        const D3DXVECTOR3 axis = RightOf(f);
        D3DXMATRIX pitch, yaw;
        D3DXMatrixRotationAxis(&pitch, &axis, pitchStep);
        D3DXMatrixRotationY(&yaw, yawStep);
        // Pitch about the horizontal right axis and yaw about world Y are applied after the
        // current rotation.
        const D3DXMATRIX turn = pitch * yaw;
        m_matRotation = m_matRotation * turn;

        if (orbit)
        {
            // Orbiting turns the eye about the picked object's position, swapped into camera
            // space, or about the origin when nothing is picked.
            D3DXVECTOR3 pivot(0.0f, 0.0f, 0.0f);
            CObjectInformationOverlay* overlay = CObjectInformationOverlay::GetInstanceIfExists();
            CObjectInformation* selected = overlay ? overlay->GetPickedObject() : nullptr;
            if (const D3DXVECTOR3* position = selected ? selected->GetWorldPosition() : nullptr)
                pivot = D3DXVECTOR3(position->x, position->z, position->y);
            D3DXVECTOR3 offset = m_vEye - pivot;
            D3DXVec3TransformNormal(&offset, &offset, &turn);
            m_vEye = pivot + offset;
        }

        // The cursor stays where the drag began.
        if (!m_bCursorHeld)
        {
            m_bCursorHeld = true;
            m_nHeldCursorX = cursor.x;
            m_nHeldCursorY = cursor.y;
        }
        input->SetCursorPos(m_nHeldCursorX, m_nHeldCursorY);
    }
    else if (m_bCursorHeld)
    {
        m_bCursorHeld = false;
        // On release, the cursor is put back once more and holding ends.
        input->SetCursorPos(m_nHeldCursorX, m_nHeldCursorY);
    }

    if (IsDown(VK_RBUTTON))
    {
        D3DXVECTOR3 f;
        D3DXVec3TransformNormal(&f, &ahead, &m_matRotation);
        const D3DXVECTOR3 r = RightOf(f);
        D3DXVECTOR3 u;
        D3DXVec3Cross(&u, &r, &f);
        u = Normalized(u);
        // Right-drag pans along the camera's right and up directions: with speed 40 and 10 counts
        // to the side, the eye moves 40 × 10 × 0.3 = 120 units.
        m_vEye += r * (speed * dx * PanPerMickey) + u * (speed * dy * PanPerMickey);
    }

    // Each key moves a whole speed per tick. Left and right strafe, up and down go along the
    // forward direction, and End and Insert change the height. Left wins over right, and up over
    // down, when both are held.
    const int side = IsDown(VK_LEFT) ? -1 : IsDown(VK_RIGHT) ? 1 : 0;
    if (side)
    {
        D3DXVECTOR3 f;
        D3DXVec3TransformNormal(&f, &ahead, &m_matRotation);
        m_vEye += RightOf(f) * (speed * side);
    }

    const int forward = IsDown(VK_UP) ? 1 : IsDown(VK_DOWN) ? -1 : 0;
    if (forward || dw)
    {
        // A wheel change of 120 moves 120 × 0.05 = 6 times the speed along the view.
        D3DXVECTOR3 f;
        D3DXVec3TransformNormal(&f, &ahead, &m_matRotation);
        f = Normalized(f);
        // The wheel wins over the keys.
        if (dw)
            m_vEye += f * (speed * dw * WheelStep);
        else
            m_vEye += f * (speed * forward);
    }

    if (IsDown(VK_END))
        m_vEye.y += speed;
    if (IsDown(VK_INSERT))
        m_vEye.y -= speed;

    // A held digit repeats its action every step.
    for (int i = 0; i < ViewCount; ++i)
    {
        if (!IsDown('0' + i))
            continue;
        // Control stores the current view into the slot, Shift clears the slot, and a digit alone
        // restores it.
        if (IsDown(VK_CONTROL))
            StoreState(i);
        else if (IsDown(VK_SHIFT))
            m_States[i].valid = 0;
        else
            RestoreState(i);
    }
}

bool CControlledCamera::IsControlKey(int virtualKey)
{
    // Every digit counts, matching the view-slot keys. The cases below add the mouse buttons,
    // modifiers and movement keys.
    if (virtualKey >= '0' && virtualKey <= '9')
        return true;
    switch (virtualKey)
    {
    case VK_LBUTTON:
    case VK_RBUTTON:
    case VK_MBUTTON:
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_CAPITAL:
    case 255:
    case VK_END:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_INSERT:
        return true;
    }
    return false;
}

void CControlledCamera::GetAngles(float* yaw, float* pitch)
{
    *yaw = m_fYaw;
    *pitch = m_fPitch;
}

void CControlledCamera::SetSpeeds(float forwardBack, float leftRight, float upDown, float roll, float pitch, float yaw)
{
    m_fMoveSpeeds[0] = forwardBack;
    m_fMoveSpeeds[1] = leftRight;
    m_fMoveSpeeds[2] = upDown;
    m_fRotationSpeeds[0] = roll;
    m_fRotationSpeeds[1] = pitch;
    m_fRotationSpeeds[2] = yaw;
}

void CControlledCamera::StoreState(int index)
{
    CameraState& state = m_States[index];
    // Overwrites the slot unconditionally and marks it valid.
    std::memcpy(state.rotation, &m_matRotation, sizeof(state.rotation));
    state.eye[0] = m_vEye.x;
    state.eye[1] = m_vEye.y;
    state.eye[2] = m_vEye.z;
    state.nearPlane = m_fNearPlane;
    state.farPlane = m_fFarPlane;
    state.fov = m_fFov;
    state.valid = 1;
}

void CControlledCamera::RestoreState(int index)
{
    // Only rotation, eye and field of view are restored; the clip planes stay as they are.
    if (index < 0 || index >= ViewCount || !m_States[index].valid)
        return;
    const CameraState& state = m_States[index];
    std::memcpy(&m_matRotation, state.rotation, sizeof(state.rotation));
    m_vEye = D3DXVECTOR3(state.eye[0], state.eye[1], state.eye[2]);
    // The projection takes it at its next rebuild.
    if (state.fov > 0.0f)
        m_fFov = state.fov;
}

void CControlledCamera::LoadStates()
{
    FILE* file = std::fopen(StatesFileName, "rb");
    if (!file)
    {
        PrintToLog(&g_Log, "Warning: no stored camera views: can't open \"%s\"\n", StatesFileName);
        return;
    }
    // The read counts whole records only: a file the length of 2.5 records yields count 2.
    const long expected = long(ViewCount * sizeof(CameraState));
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    // A shorter file fills the whole records it holds; bytes past the ten records are not read.
    std::vector<CameraState> states(ViewCount);
    size_t count = 0;
    if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0)
        count = std::fread(states.data(), sizeof(CameraState), ViewCount, file);
    std::fclose(file);
    if (size != expected)
        PrintToLog(&g_Log, "Warning: \"%s\" holds %ld bytes instead of %ld: %u stored camera views read\n",
                   StatesFileName, size, expected, unsigned(count));
    // Invalid slots are copied as they are, and slots past count keep the zeroed state from the
    // constructor.
    for (size_t i = 0; i < count; ++i)
    {
        // A stored view with a value that is not finite would put the camera nowhere.
        CameraState& state = states[i];
        bool finite = std::isfinite(state.farPlane) && std::isfinite(state.nearPlane) && std::isfinite(state.fov);
        for (float value : state.eye)
            finite = finite && std::isfinite(value);
        for (float value : state.rotation)
            finite = finite && std::isfinite(value);
        if (state.valid && !finite)
        {
            PrintToLog(&g_Log, "Warning: stored camera view %u of \"%s\" ignored: a value is not finite\n",
                       unsigned(i), StatesFileName);
            state.valid = 0;
        }
        m_States[i] = state;
    }
}

bool CControlledCamera::SaveStates() const
{
    // Writing to a temporary file and then renaming it over the old one leaves the previous file
    // in place when writing or closing fails. The temporary file is then removed and false
    // returned.
    const std::string temporary = std::string(StatesFileName) + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    bool written = std::fwrite(m_States.data(), sizeof(CameraState), m_States.size(), file) == m_States.size();
    written = std::fclose(file) == 0 && written;
    if (!written || !MoveFileExA(temporary.c_str(), StatesFileName, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
