// Sun rays: additive billboards in a queue of their own, faded in and out at random.
#include "Dovenmere.h"

#include <Engine/GeomObject.h>
#include <Engine/Scene.h>
#include <Engine/TuningControl.h>

// Gives each "bb_Ray" object additive blending (source alpha onto one), so rays only brighten what
// is behind them. Each also gets a private material, and is moved from the main render queue into
// m_SunRayQueue so only that queue draws it. Objects matching "bb_Ray\d+" are then handed to the
// fader.
void CDovenmere::InitSunRays()
{
    if (!m_pMainScene)
        return;
    RenderQueue& mainQueue = m_pMainScene->GetRenderQueue();
    ForEachGeomObject(m_pMainScene, "bb_Ray.*", [&](GeomObject* object) {
        object->EnableAlphaBlend();
        object->DisableAlphaTest();
        object->SetSrcBlend(D3DBLEND_SRCALPHA);
        object->SetDestBlend(D3DBLEND_ONE);
        // Each ray fades on its own; a ray without meshes has nothing to copy.
        GivePrivateMaterial(object, "_" + object->GetName());
        m_SunRayQueue.AddObject(object);
        mainQueue.RemoveObject(object);
    });
    m_pMainScene->ForEachObjectMatching("bb_Ray\\d+", &BillboardFader::AddObject, &m_SunRayFader);

    const struct
    {
        const char* path;
        float value;
    } defaults[] = {{"SunRays.LifeTime.Min", 14.0f},           {"SunRays.LifeTime.Max", 20.0f},
                    {"SunRays.ShowTime.Min", 4.0f},            {"SunRays.ShowTime.Max", 7.0f},
                    {"SunRays.HideTime.Min", 4.0f},            {"SunRays.HideTime.Max", 7.0f},
                    {"SunRays.NumSimulateousRays.Min", 5.0f},  {"SunRays.NumSimulateousRays.Max", 9.0f},
                    {"SunRays.MaxOpacity", 1.0f}};
    // The defaults are put in place first, so every key already has a value when it is linked.
    for (const auto& value : defaults)
        m_Tuning.GetValuePtrWithDefault(value.value, value.path);
    BillboardFader* fader = &m_SunRayFader;
    // Each pair of keys drives one callback that receives both the minimum and the maximum.
    m_Tuning.AddParameterLink2("SunRays.LifeTime.Min", "SunRays.LifeTime.Max",
                               [fader](float min, float max) { fader->SetLifeTimeRange(min, max); });
    m_Tuning.AddParameterLink2("SunRays.ShowTime.Min", "SunRays.ShowTime.Max",
                               [fader](float min, float max) { fader->SetShowTimeRange(min, max); });
    m_Tuning.AddParameterLink2("SunRays.HideTime.Min", "SunRays.HideTime.Max",
                               [fader](float min, float max) { fader->SetHideTimeRange(min, max); });
    m_Tuning.AddParameterLink2("SunRays.NumSimulateousRays.Min", "SunRays.NumSimulateousRays.Max",
                               [fader](float burst, float most) {
                                   // Both counts are truncated, so the defaults 5.0 and 9.0 become
                                   // 5 and 9.
                                   fader->SetCounts(static_cast<int>(burst), static_cast<int>(most));
                               });
    m_Tuning.AddParameterLink("SunRays.MaxOpacity", [fader](float opacity) { fader->SetOpacity(opacity); });
}

// Hides every ray and takes it out of the main queue. The rays stay in m_SunRayQueue and in the
// fader.
void CDovenmere::HideSunRays()
{
    if (!m_pMainScene)
        return;
    RenderQueue& mainQueue = m_pMainScene->GetRenderQueue();
    ForEachGeomObject(m_pMainScene, "bb_Ray.*", [&](GeomObject* object) {
        object->SetVisible(false, true);
        mainQueue.RemoveObject(object);
    });
}
