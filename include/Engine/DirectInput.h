#pragma once

#ifndef DIRECTINPUT_VERSION
#define DIRECTINPUT_VERSION 0x0800
#endif
#include <dinput.h>

// The module instance the input devices are created with; set by the frame's Create.
extern HINSTANCE g_hInstance;

// The process-wide DirectInput 8 interface, created on first use.
class CDirectInput8
{
public:
    static CDirectInput8* GetInstance();

    IDirectInput8A* GetInterface() const { return m_pDirectInput; }

    IDirectInput8A* m_pDirectInput;

private:
    CDirectInput8();
    CDirectInput8(const CDirectInput8&) = delete;
    CDirectInput8& operator=(const CDirectInput8&) = delete;
};

// The process-wide system mouse, created on first use with its data format set.
class CDirectInputMouse
{
public:
    static CDirectInputMouse* GetInstance();

    IDirectInputDevice8A* GetDevice() const { return m_pDevice; }
    HRESULT SetDataFormat();
    HRESULT Acquire();
    void Release();
    // Reads the device state and adds its x, y and wheel movement to the totals kept in
    // m_State; gives the four totals (x, y, wheel, the button bytes). Without a device,
    // or when the read fails, the totals stay as they are.
    void Poll(int totals[4]);

    IDirectInputDevice8A* m_pDevice;
    DIMOUSESTATE m_State;

private:
    CDirectInputMouse();
    CDirectInputMouse(const CDirectInputMouse&) = delete;
    CDirectInputMouse& operator=(const CDirectInputMouse&) = delete;
};
