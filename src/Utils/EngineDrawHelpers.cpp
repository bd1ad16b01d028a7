/*
 * Draws a texture as an alpha-blended screen rectangle whose position, size, opacity and on/off
 * switch all come from tuning values named under one prefix.
 */
#include "Engine/EngineHelpers.h"

#include <d3d9.h>

#include "Engine/DXUtil.h"
#include "Engine/TuningControl.h"

void DrawTunedTexture(IDirect3DBaseTexture9* texture, TuningControl* tuning, const std::string& prefix)
{
    if (!texture || !tuning)
        return;
    std::string path = prefix;
    // The prefix gets a trailing dot when it lacks one, so "Hud.Map" reads "Hud.Map.Enable",
    // "Hud.Map.X" and so on; "Hud.Map." is kept as given.
    if (path.empty() || path.back() != '.')
        path += ".";
    if (*tuning->GetValuePtr(path + "Enable") == 0.0f)
        return;
    // The float values are truncated to int; with every default the rectangle runs from (200,10)
    // to (500,310) at full opacity.
    const int x = static_cast<int>(*tuning->GetValuePtrWithDefault(200.0f, path + "X"));
    const int y = static_cast<int>(*tuning->GetValuePtrWithDefault(10.0f, path + "Y"));
    const int width = static_cast<int>(*tuning->GetValuePtrWithDefault(300.0f, path + "Width"));
    const int height = static_cast<int>(*tuning->GetValuePtrWithDefault(300.0f, path + "Height"));
    const int alpha = static_cast<int>(*tuning->GetValuePtrWithDefault(255.0f, path + "Alpha"));
    IDirect3DDevice9* device = nullptr;
    // GetDevice adds a COM reference to the device, which the Release after the draw gives back.
    if (FAILED(texture->GetDevice(&device)) || !device)
        return;
    DXUtil::DrawTexture(device, x, y, x + width, y + height, texture, static_cast<BYTE>(alpha), D3DBLEND_SRCALPHA,
                        D3DBLEND_INVSRCALPHA, true, 0xFFFFFFFF);
    device->Release();
}
