#pragma once

#include <windows.h>

#include <ddraw.h>

#include <string>

// The desktop background colour that lets the overlay show through.
const DWORD OverlayKeyColor = 0x00100010;

// FOURCC codes of the packed 4:2:2 overlay formats.
const DWORD FourCCUYVY = MAKEFOURCC('U', 'Y', 'V', 'Y');
const DWORD FourCCYUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');

// A presenter that puts finished frames on the desktop.
class DesktopRenderer
{
public:
    virtual ~DesktopRenderer() = default;

    // pixels: the locked 32-bit frame of the presenter's size, rows without gaps.
    virtual HRESULT Render(const void* pixels) = 0;
    // Shows the output keyed on the colour; 0 on success.
    virtual HRESULT ShowOverlay(DWORD keyColor) { return 0; }
    virtual bool IsInitialized() { return m_bInitialized; }
    // The frames already hold Y in red, V in green and U in blue.
    virtual void SetPreconvertedInput(bool preconverted) { m_bPreconvertedInput = preconverted; }

    bool IsPreconvertedInput() const { return m_bPreconvertedInput; }

protected:
    bool m_bInitialized = false;
    bool m_bPreconvertedInput = false;
};

// The DirectDraw 7 presenter: a YUV 4:2:2 overlay over the whole primary
// surface, shown where the desktop has the key colour.
class OverlayRenderer : public DesktopRenderer
{
public:
    OverlayRenderer() = default;
    ~OverlayRenderer() override;

    HRESULT Initialize(int width, int height);
    HRESULT Render(const void* pixels) override;
    HRESULT ShowOverlay(DWORD keyColor) override;
    // Releases the DirectDraw object, the primary surface and the overlay.
    void ReleaseDirectDraw();

    // Packs a frame into rows of pitch bytes in the byte order of the FOURCC:
    // two input pixels give four bytes.
    static void PackFrame(const DWORD* pixels, int width, int height, BYTE* rows, LONG pitch, DWORD fourCC,
                          bool preconverted);
    // One pixel pair in the FOURCC's byte order.
    static void PackPair(DWORD p0, DWORD p1, DWORD fourCC, bool preconverted, BYTE out[4]);

    DWORD GetFourCC() const { return m_PixelFormat.dwFourCC; }
    DWORD GetKeyColor() const { return m_dwKeyColor; }

private:
    HRESULT CreateOverlay();

    int m_nWidth = 0;
    int m_nHeight = 0;
    bool m_bCapsOverlay = false;
    bool m_bCapsStretch = false;
    bool m_bCapsDestKey = false;
    DDPIXELFORMAT m_PixelFormat = {};
    IDirectDraw7* m_pDirectDraw = nullptr;
    IDirectDrawSurface7* m_pPrimary = nullptr;
    IDirectDrawSurface7* m_pOverlay = nullptr;
    IDirectDrawSurface7* m_pBackBuffer = nullptr;
    DWORD m_dwKeyColor = 0;
};

// Saves the user's wallpaper, style and background colour, replaces them by
// the program's key-colour picture while the animated wallpaper runs and gives
// them back; holds the presenter the frame feeds.
class DesktopWallpaper
{
public:
    DesktopWallpaper();
    virtual ~DesktopWallpaper();

    HRESULT SaveState();
    HRESULT SetBackgroundImage();
    HRESULT SetBackgroundColor(int unused = 0);
    HRESULT Restore();
    // True unless "WallpaperStyle" holds exactly "2".
    bool IsStyleChanged();

    const std::string& GetBackgroundImagePath() const { return m_strBackgroundImage; }
    bool IsSaved() const { return m_bSaved; }

    // A presenter is initialised and in use.
    bool m_bReady = false;
    DesktopRenderer* m_pActiveRenderer = nullptr;
    OverlayRenderer* m_pOverlayRenderer = nullptr;
    bool m_bColorChangeAllowed = false;

private:
    bool m_bSaved = false;
    COLORREF m_SavedBackgroundColor = 0;
    std::string m_strSavedWallpaper;
    std::string m_strBackgroundImage;
    std::string m_strSavedStyle;
    COLORREF m_KeyColorSet = 0;
};
