#pragma once

#include <windows.h>

// A presenter that puts finished frames on the desktop.
class DesktopRenderer
{
public:
    virtual ~DesktopRenderer() = default;

    // pixels: the locked 32-bit frame of the back-buffer size.
    virtual void Render(const void* pixels) = 0;
    // Returns 0 on success.
    virtual int ShowOverlay(DWORD colorKey) = 0;
    virtual bool IsInitialized() = 0;
    virtual void SetStretch(int stretch) = 0;
};

// The DirectDraw 7 overlay presenter.
class OverlayRenderer;

// Saves, replaces and restores the user's wallpaper and owns the presenters.
class DesktopWallpaper
{
public:
    DesktopWallpaper() = default;
    virtual ~DesktopWallpaper() = default;

    void SaveState();
    HRESULT SetBackgroundColor(int unused);

    bool m_bReady = false;
    DesktopRenderer* m_pActiveRenderer = nullptr;
    OverlayRenderer* m_pOverlayRenderer = nullptr;
    bool m_bColorChangeAllowed = false;
};
