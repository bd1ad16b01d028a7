#pragma once

#include <windows.h>

#include <string>

// Writes the device's render states, texture-stage states, cached transforms,
// bound textures (as BMP files), material and shaders into files of one
// directory, for looking at one draw call.
void OutRenderInformation(const std::string& directory);

// The names and value texts the dump writes.
namespace RenderInformation
{
std::string RenderStateName(unsigned state);
std::string RenderStateValue(unsigned state, DWORD value);
std::string TextureStageStateName(unsigned state);
std::string TextureStageStateValue(unsigned state, DWORD value);
} // namespace RenderInformation
