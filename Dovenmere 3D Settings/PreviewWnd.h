#pragma once

#include "WindowLib.h"

#include <ocidl.h>
#include <olectl.h>

// The preview picture's resource: type "JPEGFILE", id 150.
const int PreviewPictureResourceId = 150;

// The child window in the screen-saver settings page's preview area: one
// still picture from the program's resources, stretched over the window.
class CPreviewWnd : public WindowLib::CWindowImpl<CPreviewWnd>
{
public:
    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    ~CPreviewWnd() override;

    // Loads the picture; on failure the picture stays empty.
    bool LoadPicture();
    bool HasPicture() const { return m_pPicture != nullptr; }

    IPicture* m_pPicture = nullptr;
    // The picture's size in HIMETRIC units.
    OLE_XSIZE_HIMETRIC m_nPictureWidth = 0;
    OLE_YSIZE_HIMETRIC m_nPictureHeight = 0;

private:
    void OnPaint(HWND window);
};

// The one preview window of the process.
CPreviewWnd& GetPreviewWindow();

// Shows the preview inside parent and runs the message loop until the
// window is destroyed. False when the window cannot be created.
bool RunPreview(HWND parent);
