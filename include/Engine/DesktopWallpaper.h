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

// The user's desktop as saved, in fixed buffers so that it can be given back
// from the crash handler.
struct TSavedDesktop
{
    char m_szWallpaper[MAX_PATH];
    char m_szStyle[64];
    // The style is taken only together with the user's own picture.
    bool m_bStyleKnown;
    COLORREF m_Background;
    // Desktop composition was on and the program switched it off.
    bool m_bCompositionOff;
    // The program's own picture, which is never the user's.
    char m_szProgramWallpaper[MAX_PATH];
    // Read from a record whose picture was no text or did not fit: the user's stored picture
    // stands for it.
    bool m_bPictureRefused;
};

// Saves the user's wallpaper, style and background colour, replaces them by
// the program's key-colour picture while the animated wallpaper runs and gives
// them back; holds the presenter the frame feeds. Before its first change it
// records the user's desktop under HKCU "Software\Quillfern\Saved Desktop",
// which outlives the process and goes after a successful restore. Each change
// after a give-back, or once our picture is no longer up, first saves the
// desktop as the user left it. Once the crash path has begun, nothing of the
// process changes the desktop or its record again.
class DesktopWallpaper
{
public:
    DesktopWallpaper();
    virtual ~DesktopWallpaper();

    // compositionOff: the caller has just switched desktop composition off.
    HRESULT SaveState(bool compositionOff = false);
    // Puts our picture up with style "2". A picture the system refuses leaves the
    // style as it was, and is logged once until a picture is set again.
    HRESULT SetBackgroundImage();
    HRESULT SetBackgroundColor(int unused = 0);
    HRESULT Restore();
    // True unless "WallpaperStyle" holds exactly "2".
    bool IsStyleChanged();

    // Gives back the desktop that a copy which could not restore it recorded, leaving what the
    // user changed since, and removes the record. Only registry and system-parameter calls on
    // fixed buffers: the crash handler uses it. S_OK when given back, S_FALSE when there was no
    // record, E_FAIL when the style, the picture or the colour could not be given back (the
    // record stays); *compositionOff tells whether that copy had switched composition off,
    // *pictureRefused that the record's picture was refused (see TSavedDesktop).
    static HRESULT RestoreRecorded(bool* compositionOff = nullptr, bool* pictureRefused = nullptr);
    // The crash path's give-back: from its start no object of this process changes the desktop or
    // writes the record again, also on a thread that runs on; a change running on another thread
    // ends first. With recordOurs it then gives the desktop back as RestoreRecorded does.
    static HRESULT RestoreRecordedAtCrash(bool recordOurs = true);
    static bool HasRecord();
    // While the desktop is replaced: writes the record again when it has gone, and says so once
    // written. A failing write is logged once, and again when its error changes or it succeeds.
    void KeepRecord();

    const std::string& GetBackgroundImagePath() const { return m_strBackgroundImage; }
    bool IsSaved() const { return m_bSaved; }
    // The desktop shows the program's picture or key colour since the last restore.
    bool IsReplaced() const { return m_bReplaced; }

    // A presenter is initialised and in use.
    bool m_bReady = false;
    DesktopRenderer* m_pActiveRenderer = nullptr;
    OverlayRenderer* m_pOverlayRenderer = nullptr;
    bool m_bColorChangeAllowed = false;

private:
    // Records the saved desktop before the first change since the last restore, and again
    // before a later one when the record has gone.
    void BeforeChange();
    // Writes the record of the saved desktop; a failure is logged. ERROR_SUCCESS or the error.
    LONG WriteOwnRecord();
    // Our picture is on the desktop now.
    bool IsProgramPictureUp() const;
    // Saves the desktop as it is now as the user's.
    void SaveCurrent();
    // With our picture up: saves a colour other than the key colour and a style other than "2"
    // as the user's; true when that changed what was saved.
    bool SaveUsersChanges();

    bool m_bSaved = false;
    bool m_bReplaced = false;
    TSavedDesktop m_Saved = {};
    std::string m_strBackgroundImage;
    COLORREF m_KeyColorSet = 0;
    // The last record write's error, ERROR_SUCCESS when it succeeded.
    LONG m_RecordError = ERROR_SUCCESS;
    // The system refused our picture at the last take-over (logged).
    bool m_bPictureRefused = false;
    // The desktop stays replaced without our picture known to be up (a give-back refused, a
    // record taken over): the next change asks.
    bool m_bAskPicture = false;
};
