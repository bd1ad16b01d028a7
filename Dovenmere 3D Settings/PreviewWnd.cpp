/*
 * Shows a still JPEG from the program's resources in the preview area Windows gives a screen
 * saver. RunPreview registers a message loop, creates the single CPreviewWnd as a child of the
 * given parent sized to its client area, loads the picture and runs the loop. Destroying the
 * window posts the quit message that ends that loop. LoadPicture copies the resource into movable
 * global memory, wraps it in a stream and lets OLE decode it into an IPicture. OnPaint then uses
 * the picture's HIMETRIC size to stretch it over the client area.
 */
#include "PreviewWnd.h"

#include <cstring>
#include <memory>

// Releases the one reference LoadPicture keeps.
CPreviewWnd::~CPreviewWnd()
{
    if (m_pPicture)
        m_pPicture->Release();
}

BOOL CPreviewWnd::ProcessWindowMessage(HWND window, UINT message, WPARAM, LPARAM, LRESULT& result)
{
    switch (message)
    {
    case WM_PAINT:
        OnPaint(window);
        result = 0;
        return TRUE;
    case WM_DESTROY:
        // Ends the message loop that RunPreview is running.
        PostQuitMessage(0);
        result = 0;
        return TRUE;
    default:
        return FALSE;
    }
}

void CPreviewWnd::OnPaint(HWND window)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    if (m_pPicture)
        m_pPicture->Render(dc, 0, 0, client.right - client.left, client.bottom - client.top, 0, m_nPictureHeight,
                           m_nPictureWidth, -m_nPictureHeight, nullptr);
    EndPaint(window, &paint);
}

bool CPreviewWnd::LoadPicture()
{
    HMODULE module = WindowLib::g_Module.GetModuleInstance();
    // Falls back to the executable's own module when the window library has no module set.
    if (!module)
        module = GetModuleHandleA(nullptr);
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(PreviewPictureResourceId), "JPEGFILE");
    if (!resource)
        return false;
    HGLOBAL loaded = LoadResource(module, resource);
    DWORD size = SizeofResource(module, resource);
    if (!loaded || !size)
        return false;

    // OLE reads the picture from a stream over global memory, so the resource bytes are copied
    // into a movable block it can own.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!block)
        return false;
    const void* bytes = LockResource(loaded);
    if (bytes)
    {
        if (void* target = GlobalLock(block))
        {
            memcpy(target, bytes, size);
            GlobalUnlock(block);
        }
    }
    FreeResource(loaded);

    IStream* stream = nullptr;
    // TRUE hands the block to the stream, which frees it on release; only when creation fails is
    // it freed here.
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream)))
    {
        GlobalFree(block);
        return false;
    }
    IPicture* picture = nullptr;
    HRESULT hr = OleLoadPicture(stream, static_cast<LONG>(size), FALSE, IID_IPicture,
                                reinterpret_cast<void**>(&picture));
    // The picture keeps what it needs, so the stream's reference is dropped whether or not loading
    // worked.
    stream->Release();
    if (FAILED(hr) || !picture)
        return false;

    // Releasing any earlier picture keeps one reference even when LoadPicture is called twice.
    if (m_pPicture)
        m_pPicture->Release();
    m_pPicture = picture;
    m_pPicture->get_Width(&m_nPictureWidth);
    m_pPicture->get_Height(&m_nPictureHeight);
    return true;
}

// The same window object is returned on every call; RunPreview creates its window through it.
CPreviewWnd& GetPreviewWindow()
{
    // Created on first use, destroyed at exit.
    static std::unique_ptr<CPreviewWnd> window(new CPreviewWnd);
    return *window;
}

bool RunPreview(HWND parent)
{
    WindowLib::CMessageLoop loop;
    WindowLib::g_Module.AddMessageLoop(&loop);

    RECT rect = {};
    GetClientRect(parent, &rect);
    // The window is meant to cover the parent's client area.
    AdjustWindowRect(&rect, WS_CHILD | WS_VISIBLE, FALSE);

    CPreviewWnd& window = GetPreviewWindow();
    if (!window.Create(parent, rect, "", WS_CHILD | WS_VISIBLE, 0))
    {
        // Unregisters the loop on this path too, so every AddMessageLoop is paired with a
        // RemoveMessageLoop.
        WindowLib::g_Module.RemoveMessageLoop();
        return false;
    }
    // A picture that fails to load leaves the window blank, but the preview still runs.
    window.LoadPicture();
    ShowWindow(window.m_hWnd, SW_SHOW);
    // Returns only after WM_DESTROY has posted the quit message.
    loop.Run();

    WindowLib::g_Module.RemoveMessageLoop();
    return true;
}
