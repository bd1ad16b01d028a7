#pragma once

#include <Engine/Timer.h>

#include <vector>

class DiffuseMap;
class GeomObject;
class Object;

// One billboard of a fader: fades in, shines for its life and fades out.
class FadingBillboard
{
public:
    explicit FadingBillboard(GeomObject* object);

    // Times in seconds; the life runs from the start to the end of the fade-out.
    void Start(float fadeIn, float fadeOut, float life);
    // Alpha from the timer; shows the object with its alpha while active, hides it otherwise.
    void Update();
    void SetOpacity(float opacity) { m_fOpacity = opacity; }

    CLocalTimer m_Timer;
    GeomObject* m_pObject;
    bool m_bActive;
    float m_fFadeInTime;
    float m_fFadeOutTime;
    float m_fLifeTime;
    float m_fOpacity;
    float m_fAlpha;
};

// Billboards that come and go at random: a burst when none is active, then single starts every
// 1 to 3 seconds up to the maximum.
class BillboardFader
{
public:
    BillboardFader();

    // Scene for-each callback: the object (a geometry object) and the fader.
    static void AddObject(Object* object, void* fader);
    void Add(GeomObject* object);

    void SetLifeTimeRange(float min, float max)
    {
        m_fLifeMin = min;
        m_fLifeMax = max;
    }
    void SetShowTimeRange(float min, float max)
    {
        m_fShowMin = min;
        m_fShowMax = max;
    }
    void SetHideTimeRange(float min, float max)
    {
        m_fHideMin = min;
        m_fHideMax = max;
    }
    void SetCounts(int burstCount, int maxActive)
    {
        m_nBurstCount = burstCount;
        m_nMaxActive = maxActive;
    }
    // The opacity of every billboard added so far.
    void SetOpacity(float opacity);
    void Update();

    std::vector<FadingBillboard> m_Billboards;
    CLocalTimer m_SpawnTimer;
    float m_fLifeMin, m_fLifeMax;
    float m_fShowMin, m_fShowMax;
    float m_fHideMin, m_fHideMax;
    int m_nBurstCount;
    int m_nMaxActive;
    int m_nActiveCount;
    float m_fSpawnInterval;

private:
    // Starts the k-th inactive billboard, k drawn at random.
    void StartRandomInactive();
};

// The map whose alpha byte the material's effect uses as its texture factor.
DiffuseMap* GetTextureFactorMap(class Material* material);
