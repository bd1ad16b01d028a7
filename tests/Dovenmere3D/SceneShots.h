/*
 * Checks that a screenshot file is a JPEG, then decodes it through a test device into its size and
 * pixel rows.
 */
#pragma once

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <string>
#include <vector>

#include "RenderFrame.h"
#include "TestDevice.h"

// Decodes one of the program's JPEG screenshots into 0x00RRGGBB rows.
inline bool LoadPicture(const std::string& path, UINT& width, UINT& height, std::vector<DWORD>& pixels)
{
    D3DXIMAGE_INFO info = {};
    if (FAILED(D3DXGetImageInfoFromFileA(path.c_str(), &info)))
        return false;
    // A wrong format only records a failure, and decoding still goes on.
    EXPECT_EQ(D3DXIFF_JPG, info.ImageFileFormat);
    CTestDevice device;
    if (!device.IsValid() || !LoadPictureFile(device.GetRealDevice(), path, width, height, pixels))
        return false;
    // Keeps only the low 24 bits of each pixel, so 0xFF102030 becomes 0x00102030.
    for (DWORD& pixel : pixels)
        pixel &= 0xFFFFFF;
    return true;
}
