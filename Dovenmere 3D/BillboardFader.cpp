/*
 * Fades a set of scene billboards in and out at random. BillboardFader owns one FadingBillboard
 * per added geometry object and starts inactive ones, either in a burst or by spawn timer. On each
 * Update it advances every billboard and keeps m_nActiveCount equal to the number of billboards
 * whose m_bActive is set. Each billboard derives its alpha from its own timer and writes it,
 * scaled by the opacity, into the alpha byte of its first mesh's material map.
 */
#include "BillboardFader.h"

#include <Engine/GeomObject.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/ObjectModifier.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>

#include <cstdlib>

DiffuseMap* GetTextureFactorMap(Material* material)
{
    if (!material)
        return nullptr;
    // The alpha-only map is chosen only when the plain diffuse map is unused; a map of any other
    // type gives null through dynamic_cast.
    const int kind = material->IsMapUsed(MapKind_DiffuseAlpha) && !material->IsMapUsed(MapKind_Diffuse)
                         ? MapKind_DiffuseAlpha
                         : MapKind_Diffuse;
    return dynamic_cast<DiffuseMap*>(material->GetMap(kind));
}

FadingBillboard::FadingBillboard(GeomObject* object)
    : m_Timer(1.0f, 0.0f, GetGlobalTimer())
    , m_pObject(object)
    , m_bActive(false)
    , m_fFadeInTime(0.0f)
    , m_fFadeOutTime(0.0f)
    , m_fLifeTime(0.0f)
    , m_fOpacity(1.0f)
    , m_fAlpha(0.0f)
{
}

void FadingBillboard::Start(float fadeIn, float fadeOut, float life)
{
    m_fFadeInTime = fadeIn;
    m_fFadeOutTime = fadeOut;
    m_fLifeTime = life;
    m_bActive = true;
    m_Timer.SetTime(0.0f);
}

void FadingBillboard::Update()
{
    const float t = static_cast<float>(m_Timer.GetTime());
    // With fade-in 1, fade-out 2 and life 5: t = 0.5 gives 0.5, t = 2 gives 1, t = 4 gives (5 - 4)
    // / 2 = 0.5, and from t = 5 the billboard turns inactive. Where the two fades overlap, the
    // fade-out value wins.
    m_fAlpha = 1.0f;
    if (t < m_fFadeInTime)
        m_fAlpha = t / m_fFadeInTime;
    if (t > m_fLifeTime - m_fFadeOutTime)
    {
        if (t < m_fLifeTime)
            m_fAlpha = (m_fLifeTime - t) / m_fFadeOutTime;
        else
            m_bActive = false;
    }
    if (!m_pObject)
        return;
    if (!m_bActive)
    {
        m_pObject->SetVisible(false, true);
        return;
    }
    m_pObject->SetVisible(true, true);
    if (m_pObject->GetNumMeshes() == 0 || !m_pObject->GetMesh(0))
        return;
    if (DiffuseMap* map = GetTextureFactorMap(m_pObject->GetMesh(0)->GetMaterial()))
        map->SetAlpha(static_cast<uint8_t>(static_cast<int>(m_fAlpha * 255.0f * m_fOpacity) & 0xFF));
}

BillboardFader::BillboardFader()
    : m_SpawnTimer(1.0f, 0.0f, GetGlobalTimer())
    , m_fLifeMin(0.0f)
    , m_fLifeMax(0.0f)
    , m_fShowMin(0.0f)
    , m_fShowMax(0.0f)
    , m_fHideMin(0.0f)
    , m_fHideMax(0.0f)
    , m_nBurstCount(0)
    , m_nMaxActive(0)
    , m_nActiveCount(0)
    , m_fSpawnInterval(0.0f)
{
}

void BillboardFader::AddObject(Object* object, void* fader)
{
    if (fader && object && IsGeomObject(object))
        static_cast<BillboardFader*>(fader)->Add(static_cast<GeomObject*>(object));
}

void BillboardFader::Add(GeomObject* object)
{
    object->SetZWriteEnable(FALSE);
    // The billboard stays hidden until StartRandomInactive picks it.
    object->SetVisible(false, true);
    m_Billboards.emplace_back(object);
}

void BillboardFader::SetOpacity(float opacity)
{
    for (FadingBillboard& billboard : m_Billboards)
        billboard.SetOpacity(opacity);
}

void BillboardFader::StartRandomInactive()
{
    const int inactive = static_cast<int>(m_Billboards.size()) - m_nActiveCount;
    if (inactive <= 0)
        return;
    // k counts down over inactive billboards only: with 5 billboards, 2 of them active and k = 1,
    // the second inactive one in vector order starts. This relies on m_nActiveCount matching the
    // active flags.
    int k = std::rand() % inactive;
    for (FadingBillboard& billboard : m_Billboards)
    {
        if (billboard.m_bActive)
            continue;
        if (k-- > 0)
            continue;
        const float life = RandomFloat(m_fLifeMin, m_fLifeMax);
        const float fadeOut = RandomFloat(m_fHideMin, m_fHideMax);
        const float fadeIn = RandomFloat(m_fShowMin, m_fShowMax);
        billboard.Start(fadeIn, fadeOut, life);
        ++m_nActiveCount;
        return;
    }
}

void BillboardFader::Update()
{
    const int count = static_cast<int>(m_Billboards.size());
    // The burst is limited by the number of billboards, not by m_nMaxActive.
    if (m_nActiveCount == 0 && count > 0 && m_nBurstCount > 0)
        for (int i = 0; i < m_nBurstCount && m_nActiveCount < count; ++i)
            StartRandomInactive();
    // m_fSpawnInterval starts at 0, so the first Update already tries a start; each later interval
    // is drawn anew between 1 and 3.
    if (m_SpawnTimer.GetTime() >= m_fSpawnInterval)
    {
        m_SpawnTimer.SetTime(0.0f);
        m_fSpawnInterval = RandomFloat(1.0f, 3.0f);
        if (m_nActiveCount < m_nMaxActive && m_nActiveCount < count)
            StartRandomInactive();
    }
    for (FadingBillboard& billboard : m_Billboards)
    {
        // The count drops only on a change from active to inactive, which matches the increment in
        // StartRandomInactive.
        const bool wasActive = billboard.m_bActive;
        billboard.Update();
        if (wasActive && !billboard.m_bActive)
            --m_nActiveCount;
    }
}
