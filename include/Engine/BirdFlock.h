#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <string>
#include <utility>
#include <vector>

class CLog;
class GeomObject;
class Scene;

// An axis-aligned box a bird's path keeps out of.
struct ObstacleBox
{
    D3DXVECTOR3 min;
    D3DXVECTOR3 max;
};

// One bird's flight: a chain of cubic Hermite segments of fixed chord length through a vertical
// cylinder, from a rim point to the first point beyond the rim. Generated at the first evaluation.
class BirdPath
{
public:
    BirdPath(float speed, float tangentLength, float stepLength);

    void SetArea(const D3DXVECTOR3& centre, float radius, float height);
    void AddObstacle(const ObstacleBox& box) { m_Obstacles.push_back(box); }

    // Scale-free orientation, bank and position at the local time (seconds from the start).
    D3DXMATRIX GetTransform(float t);
    // 0 to 1: fading in over the fade time, out over the last fade time of the flight.
    float GetFade(float t, float fadeTime);
    bool IsFinished() const { return m_bFinished; }

    void Generate();
    bool NextPoint();
    D3DXVECTOR3 RandomStart() const;
    D3DXVECTOR3 RandomStep(const D3DXVECTOR3& point, const D3DXVECTOR3& tangent) const;
    bool IsBeyondRim(const D3DXVECTOR3& point) const;
    D3DXVECTOR3 GetPosition(float t, bool markEnd);
    void GetPositionAndDirection(float t, bool markEnd, D3DXVECTOR3* position, D3DXVECTOR3* direction);

    unsigned int GetPointCount() const { return static_cast<unsigned int>(m_Points.size()); }
    const D3DXVECTOR3& GetPoint(unsigned int index) const { return m_Points[index]; }
    const D3DXVECTOR3& GetTangent(unsigned int index) const { return m_Tangents[index]; }
    float GetLength() const { return m_Lengths.empty() ? 0.0f : m_Lengths.back(); }
    float GetDuration() const { return m_fSpeed > 0.0f ? GetLength() / m_fSpeed : 0.0f; }
    void DebugDraw(const D3DXCOLOR& colour);
    void Print(const char* prefix, CLog* log) const;

    // A generation gives up after this many tries of a next point; the path then ends where it is.
    static const int MaxGenerationTries = 100000;

private:
    void Restart();

    std::vector<D3DXVECTOR3> m_Points;
    std::vector<D3DXVECTOR3> m_Tangents;
    std::vector<float> m_Lengths;
    D3DXVECTOR3 m_vCentre;
    float m_fRadius;
    float m_fHeight;
    std::vector<ObstacleBox> m_Obstacles;
    float m_fSpeed;
    float m_fTangentLength;
    float m_fStepLength;
    float m_fBank;
    D3DXMATRIX m_Orientation;
    bool m_bFinished;
    float m_fCacheStart;
    float m_fCacheEnd;
    int m_nCacheIndex;
};

// Up to 20 birds, clones of a template, each on its own path; one starts per interval while
// there is room. Positions, fades and animates them and draws their first meshes blended.
class BirdFlock
{
public:
    BirdFlock();
    ~BirdFlock();

    void SetArea(const D3DXVECTOR3& centre, float radius, float height);
    void SetParameters(float minimumSize, float maximumSize, float speed, float stepLength, float tangentLength);
    void SetAnimationRanges(int flapStart, int flapEnd, int glideStart, int glideEnd);
    void SetAnimationSpeeds(float flapping, float gliding);
    void SetSpawnInterval(float seconds) { m_fStartInterval = seconds; }
    void SetFadeTime(float seconds) { m_fFadeTime = seconds; }
    void AddObstacle(const ObstacleBox& box) { m_Obstacles.push_back(box); }
    // Clones the template up to 20 birds, named with the suffix "Bird<i>".
    void CreateBirds(GeomObject* birdTemplate, Scene* scene);
    // Drops the paths and forgets the birds, whose scene is going; the settings stay.
    void ReleaseBirds();

    void Update(float time);
    void Render(IDirect3DDevice9* device);

    // The mesh-animation cycle a bird of the size plays: range in milliseconds, speed, loops.
    struct Cycle
    {
        unsigned int start;
        unsigned int end;
        float speed;
        int loops;
    };
    Cycle ChooseCycle(bool flapping, float size) const;

    unsigned int GetNumActive() const { return static_cast<unsigned int>(m_Active.size()); }
    BirdPath* GetPath(unsigned int index) const { return m_Active[index].first; }
    float GetStartTime(unsigned int index) const { return m_Active[index].second; }
    float GetSize(unsigned int index) const { return m_Sizes[index]; }
    const std::vector<GeomObject*>& GetBirds() const { return m_Birds; }
    unsigned int GetMaximum() const { return m_nMaximum; }

private:
    std::vector<GeomObject*> m_Birds;
    std::vector<float> m_Sizes;
    std::vector<std::pair<BirdPath*, float>> m_Active;
    std::vector<ObstacleBox> m_Obstacles;
    D3DXVECTOR3 m_vCentre;
    float m_fRadius;
    float m_fHeight;
    unsigned int m_nMaximum;
    float m_fLastStart;
    float m_fStartInterval;
    float m_fMinimumSize;
    float m_fMaximumSize;
    float m_fSpeed;
    float m_fStepLength;
    float m_fTangentLength;
    bool m_bRangesSet;
    int m_nFlapStart;
    int m_nFlapEnd;
    int m_nGlideStart;
    int m_nGlideEnd;
    float m_fFlapFactor;
    float m_fGlideFactor;
    float m_fFadeTime;

    BirdFlock(const BirdFlock&) = delete;
    BirdFlock& operator=(const BirdFlock&) = delete;
};
