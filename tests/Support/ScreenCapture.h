#pragma once

#include "TestDevice.h"

#include <d3dx9.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

// Reading a window's pixels from the screen and keeping them as a PNG.
// Reads width x height pixels from the window's client area on the screen, 0xRRGGBB each.
inline std::vector<DWORD> ReadClientPixels(HWND window, int width, int height)
{
    std::vector<DWORD> pixels(width * height);
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY);
    GdiFlush();
    for (int i = 0; i < width * height; ++i)
        pixels[i] = static_cast<DWORD*>(bits)[i] & 0xFFFFFF;
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

inline void SavePng(const std::string& path, const std::vector<DWORD>& pixels, UINT width, UINT height)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    IDirect3DSurface9* surface = nullptr;
    ASSERT_TRUE(SUCCEEDED(device.GetRealDevice()->CreateOffscreenPlainSurface(width, height, D3DFMT_X8R8G8B8,
                                                                             D3DPOOL_SYSTEMMEM, &surface, nullptr)));
    D3DLOCKED_RECT locked;
    ASSERT_TRUE(SUCCEEDED(surface->LockRect(&locked, nullptr, 0)));
    for (UINT y = 0; y < height; ++y)
        memcpy(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch, &pixels[y * width], width * 4);
    surface->UnlockRect();
    EXPECT_TRUE(SUCCEEDED(D3DXSaveSurfaceToFileA(path.c_str(), D3DXIFF_PNG, surface, nullptr, nullptr)));
    surface->Release();
}


// The whole window (frame and caption included) as it is on the screen.
inline std::vector<DWORD> ReadWindowPixels(HWND window, int& width, int& height)
{
    RECT rect;
    GetWindowRect(window, &rect);
    width = rect.right - rect.left;
    height = rect.bottom - rect.top;
    POINT client = {0, 0};
    ClientToScreen(window, &client);
    std::vector<DWORD> pixels(width * height);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    GetDIBits(memory, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
    for (DWORD& pixel : pixels)
        pixel &= 0xFFFFFF;
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}
