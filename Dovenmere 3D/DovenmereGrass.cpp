// The scene's grass: its controller, its regeneration and its fog and draw of every frame.
#include "Dovenmere.h"

#include <Engine/Log.h>
#include <Engine/TuningControl.h>

namespace
{
// A fog colour channel: 255 at or above 1, 0 at or below 0, else rounded.
DWORD FogChannel(float value)
{
    if (value >= 1.0f)
        return 255;
    if (value <= 0.0f)
        return 0;
    return static_cast<DWORD>(value * 255.0f + 0.5f);
}
} // namespace

void CDovenmere::InitGrass()
{
    const int quality = GetIntSetting("GraphicsQuality");
    m_pGrassController = new GrassController(m_pMainScene, &m_d3dCaps, &m_Tuning, "Grass", quality, "Ambient.Grass");
}

void CDovenmere::RegenerateGrass()
{
    if (m_pGrassController)
        m_pGrassController->Regenerate(GetIntSetting("GraphicsQuality"));
}

void CDovenmere::ApplyFog()
{
    if (!m_pGrassController)
        return;
    // The grass's fog is read once, at the first frame.
    if (!m_bGrassFogRead)
    {
        m_bGrassFogRead = true;
        m_GrassFog.m_nMode = static_cast<int32_t>(*m_Tuning.GetValuePtr("Fog.Mode"));
        m_GrassFog.m_nReserved = 0;
        m_GrassFog.m_fDensity = *m_Tuning.GetValuePtr("Fog.GrassDensity");
        m_GrassFog.m_fLinearStart = *m_Tuning.GetValuePtr("Fog.LinearStart");
        m_GrassFog.m_fLinearEnd = *m_Tuning.GetValuePtr("Fog.LinearEnd");
        const DWORD r = FogChannel(*m_Tuning.GetValuePtr("Fog.Color.r"));
        const DWORD g = FogChannel(*m_Tuning.GetValuePtr("Fog.Color.g"));
        const DWORD b = FogChannel(*m_Tuning.GetValuePtr("Fog.Color.b"));
        m_GrassFog.m_Color = 0xFF000000u | r << 16 | g << 8 | b;
    }
    m_pGrassController->SetFogParameters(m_GrassFog);
    m_pGrassController->Render();
}
