#pragma once

#include <d3dx9math.h>

#include <string>
#include <vector>

#include "Engine/ObjectModifier.h"
#include "Engine/Spline.h"
#include "Engine/Timer.h"

// Moves and turns an object along a Catmull-Rom path at a fixed speed; no looping.
class CSplinePathMovementModifier : public ObjectModifier
{
public:
    CSplinePathMovementModifier();

    void Update(Object* object) override;
    std::string GetName() override { return "CSplinePathMovementModifier"; }

    void AddPoint(const D3DXVECTOR3& position) { m_Path.AddPoint(position); }
    void ClearPoints() { m_Path.Clear(); }
    // A speed that is not above 0 (or not finite) is refused with a log line: the path would
    // never end, and a random start would divide by it.
    void SetSpeed(float speed);
    bool IsFinished() const { return m_bFinished; }
    void Restart();
    void StartAtRandomPosition();

    CLocalTimer& GetTimer() { return m_Timer; }
    CSpline& GetPath() { return m_Path; }

private:
    CLocalTimer m_Timer;
    CSpline m_Path;
    float m_fSpeed;
    bool m_bFinished;
};

// Turns the sky box by a random angle about Z; enabled once a sky-box object is attached.
class CSkyBoxRotation
{
public:
    CSkyBoxRotation();

    void Attach(Object* skyBox);
    void SetRandomAngle();

    float m_fNegativeAngle;
    float m_fPositiveAngle;
    float m_fRotationSpeed;

private:
    Object* m_pSkyBox;
    D3DXMATRIX m_BaseMatrix;
    CLocalTimer m_Timer;
    bool m_bEnabled;
};

// Three-axis Perlin noise, each axis travelling at its own frequency.
class CNoiseGenerator
{
public:
    CNoiseGenerator();

    void SetFrequency(float x, float y, float z);
    // Axes whose strength exceeds 1e-6 in magnitude are enabled for good.
    void SetStrength(float x, float y, float z);
    D3DXVECTOR3 GetValue();

private:
    CLocalTimer m_Timers[3];
    float m_Strength[3];
    bool m_Enabled[3];
};

// Shifts the world matrix by the noise.
class CNoiseTranslation : public ObjectModifier
{
public:
    void Update(Object* object) override;
    std::string GetName() override { return "NoiseTranslation"; }
    CNoiseGenerator& GetGenerator() { return m_Generator; }

private:
    CNoiseGenerator m_Generator;
};

// Turns the world matrix about the object's own axes by the noise (radians).
class CNoiseRotation : public ObjectModifier
{
public:
    void Update(Object* object) override;
    std::string GetName() override { return "NoiseRotation"; }
    CNoiseGenerator& GetGenerator() { return m_Generator; }

private:
    CNoiseGenerator m_Generator;
};

// Displaces the vertices of a geometry object's meshes by Perlin noise around their rest shape.
class MaxNoiseModifier : public ObjectModifier
{
public:
    struct TVertexRecord
    {
        D3DXVECTOR3 m_Position;
        float m_fDistance;
        float m_fWeight;
    };

    MaxNoiseModifier();

    void Update(Object* object) override;

    void SetScale(float scale) { m_fScale = scale; }
    void SetFrequency(float frequency) { m_fFrequency = frequency; }
    void SetPhase(float phase)
    {
        m_fPhase = phase;
        m_bInitialised = false;
    }
    void SetDrift(const D3DXVECTOR3& direction, float speed)
    {
        m_DriftDirection = direction;
        m_fDriftSpeed = speed;
    }
    // Weighting by distance from the mesh origin; the records are rebuilt on the next update.
    void SetDistanceWeighting(bool on)
    {
        m_bDistanceWeighting = on;
        m_bInitialised = false;
    }

    D3DXVECTOR3 m_Amplitude;

    const std::vector<std::vector<TVertexRecord>>& GetRecords() const { return m_Records; }
    CLocalTimer& GetTimer() { return m_Timer; }

private:
    void Init(Object* object);

    float m_fScale;
    float m_fFrequency;
    float m_fPhase;
    std::vector<std::vector<TVertexRecord>> m_Records;
    std::vector<std::vector<D3DXVECTOR3>> m_RestPositions;
    bool m_bInitialised;
    bool m_bDistanceWeighting;
    float m_fNoiseTime;
    CLocalTimer m_Timer;
    float m_fLastTime;
    D3DXVECTOR3 m_Offset;
    D3DXVECTOR3 m_DriftDirection;
    float m_fDriftSpeed;
};
