/*
 * Wraps DirectInput 8 for one system mouse. CDirectInput8 lazily creates the DirectInput
 * interface, and CDirectInputMouse, also created on first use, gets the mouse device from it and
 * sets its data format. Poll adds each read's relative motion to a stored state, so callers see
 * running totals. If a creation step fails the pointers stay null, and the mouse methods return
 * S_FALSE or the last totals.
 */
#include <Engine/DirectInput.h>

#include <Engine/Log.h>

#include <cstring>

HINSTANCE g_hInstance = nullptr;

namespace
{
// {BF798030-483A-4DA2-AA99-5D64ED369700}
const IID IidDirectInput8A = {0xBF798030, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
// {6F1D2B60-D5A0-11CF-BFC7-444553540000}
const GUID GuidSysMouse = {0x6F1D2B60, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

CDirectInput8* s_pDirectInput = nullptr;
CDirectInputMouse* s_pMouse = nullptr;
} // namespace

CDirectInput8::CDirectInput8() : m_pDirectInput(nullptr)
{
    void* object = nullptr;
    // Uses the executable's module handle when no instance handle has been stored in g_hInstance.
    if (FAILED(DirectInput8Create(g_hInstance ? g_hInstance : GetModuleHandleA(nullptr), DIRECTINPUT_VERSION,
                                  IidDirectInput8A, &object, nullptr)) ||
        !object)
    {
        PrintToLog(&g_Log, "Failed to create DirectInput8\n");
        return;
    }
    m_pDirectInput = static_cast<IDirectInput8A*>(object);
}

CDirectInput8* CDirectInput8::GetInstance()
{
    if (!s_pDirectInput)
        s_pDirectInput = new CDirectInput8();
    return s_pDirectInput;
}

CDirectInputMouse::CDirectInputMouse() : m_pDevice(nullptr)
{
    IDirectInput8A* input = CDirectInput8::GetInstance()->GetInterface();
    // With no interface, m_pDevice keeps its null initializer; a failed CreateDevice is also reset
    // to null.
    if (input && FAILED(input->CreateDevice(GuidSysMouse, &m_pDevice, nullptr)))
        m_pDevice = nullptr;
    memset(&m_State, 0, sizeof(m_State));
    if (m_pDevice)
        SetDataFormat();
}

CDirectInputMouse* CDirectInputMouse::GetInstance()
{
    if (!s_pMouse)
        s_pMouse = new CDirectInputMouse();
    return s_pMouse;
}

HRESULT CDirectInputMouse::SetDataFormat()
{
    return m_pDevice ? m_pDevice->SetDataFormat(&c_dfDIMouse) : S_FALSE;
}

HRESULT CDirectInputMouse::Acquire()
{
    return m_pDevice ? m_pDevice->Acquire() : S_FALSE;
}

void CDirectInputMouse::Release()
{
    if (m_pDevice)
    {
        m_pDevice->Release();
        m_pDevice = nullptr;
    }
}

void CDirectInputMouse::Poll(int totals[4])
{
    DIMOUSESTATE state;
    // A failed read leaves the totals unchanged.
    if (m_pDevice && SUCCEEDED(m_pDevice->GetDeviceState(sizeof(state), &state)))
    {
        m_State.lX += state.lX;
        m_State.lY += state.lY;
        m_State.lZ += state.lZ;
    }
    totals[0] = int(m_State.lX);
    totals[1] = int(m_State.lY);
    totals[2] = int(m_State.lZ);
    int buttons = 0;
    // Copies the stored state's four button bytes into one int in memory order.
    memcpy(&buttons, m_State.rgbButtons, sizeof(buttons));
    totals[3] = buttons;
}
