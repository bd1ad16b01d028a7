#pragma once

#include "Engine/Timer.h"

#include <d3dx9.h>

#include <string>
#include <vector>

class BoidArea;
class GeomObject;
class Object;
class Scene;

// (1 - t) * b + t * a: t = 0 gives b, t = 1 gives a.
float Lerp(float t, float a, float b);

// A solid shape the boids steer around. Distances and directions are horizontal (z up).
class IObstacle
{
public:
    IObstacle();
    virtual ~IObstacle() = default;
    virtual bool IsOnCourse(D3DXVECTOR3 position, D3DXVECTOR3 direction) = 0;
    virtual bool Contains(D3DXVECTOR3 position) = 0;
    virtual D3DXVECTOR3 GetAvoidanceDirection(D3DXVECTOR3 position, D3DXVECTOR3 direction) = 0;
    virtual float GetDistance(D3DXVECTOR3 position) = 0;
    virtual void Draw() {}
    virtual D3DXVECTOR3 GetPosition() { return m_vPosition; }
    virtual void SetPosition(D3DXVECTOR3 position) { m_vPosition = position; }

protected:
    int m_bEnabled;
    D3DXVECTOR3 m_vPosition;
};

// An upright cylinder standing on a scene object's pivot and following the object. Its height
// is the object's world box height at construction, its radius half the box's y extent.
class CylinderObstacle : public IObstacle
{
public:
    explicit CylinderObstacle(GeomObject* object);

    bool IsOnCourse(D3DXVECTOR3 position, D3DXVECTOR3 direction) override;
    bool Contains(D3DXVECTOR3 position) override;
    D3DXVECTOR3 GetAvoidanceDirection(D3DXVECTOR3 position, D3DXVECTOR3 direction) override;
    float GetDistance(D3DXVECTOR3 position) override;
    // 54 white debug lines: 18 vertical edges and both circles.
    void Draw() override;

    void UpdatePosition();
    float GetHeight() const { return m_fHeight; }
    float GetRadius() const { return m_fRadius; }

private:
    GeomObject* m_pObject;
    float m_fHeight;
    float m_fRadius;
};

class ObstacleFactory
{
public:
    explicit ObstacleFactory(Scene* scene) : m_pScene(scene) {}
    // A new cylinder on the named geometry object (owned by the caller), or null with a log line.
    CylinderObstacle* CreateCylinderObstacle(const std::string& name);

private:
    Scene* m_pScene;
};

// One flock member: five steering rules, then a constant-speed move along its heading.
class Boid
{
public:
    Boid(GeomObject* geometryObject, Object* object, BoidArea* area);

    void Update(float dt);
    // Writes the heading's frame and the position (with the optional noise) into the object.
    void UpdateTransform();

    GeomObject* GetGeometryObject() const { return m_pGeometryObject; }
    Object* GetObject() const { return m_pObject; }
    const D3DXVECTOR3& GetPosition() const { return m_vPosition; }
    void SetPosition(const D3DXVECTOR3& position) { m_vPosition = position; }
    const D3DXVECTOR3& GetDirection() const { return m_vHeading; }
    void SetDirection(const D3DXVECTOR3& direction);

    void SetCenterOfMassFactor(float value) { m_fCenterOfMassFactor = value; }
    void SetFlockSpeedFactor(float value) { m_fFlockSpeedFactor = value; }
    void SetCollisionFactor(float value) { m_fCollisionFactor = value; }
    void SetCollisionCheckRadius(float value) { m_fCollisionCheckRadius = value; }
    void SetAreaDimensionsFactor(float value) { m_fAreaDimensionsFactor = value; }
    void SetFlockDirectionFactor(float value) { m_fFlockDirectionFactor = value; }
    void SetFlockDirectionCheckRadius(float value) { m_fFlockDirectionCheckRadius = value; }
    void SetZAxisMovementFactor(float value) { m_fZAxizMovementFactor = value; }
    void SetObstacleCorrectionFactor(float value) { m_fObstacleCorrectionFactor = value; }
    void SetObstacleCheckDistance(float value) { m_fObstacleCheckDistance = value; }
    void SetSpeed(float value) { m_fSpeed = value; }
    void SetDelay(float value) { m_fDelay = value; }
    void SetNoiseScale(const D3DXVECTOR3& value) { m_vNoiseScale = value; }
    void SetNoiseFrequency(const D3DXVECTOR3& value) { m_vNoiseFrequency = value; }
    void EnableNoise() { m_bNoise = true; }

    float GetSpeed() const { return m_fSpeed; }
    float GetCollisionCheckRadius() const { return m_fCollisionCheckRadius; }
    float GetFlockSpeedFactor() const { return m_fFlockSpeedFactor; }
    bool IsNoiseEnabled() const { return m_bNoise; }

    void ApplyCohesion(float dt);
    void ApplySeparation(float dt);
    void ApplyAreaBounds(float dt);
    void ApplyAlignment(float dt);
    void ApplyObstacleAvoidance(float dt);

private:
    void TurnTowards(const D3DXVECTOR3& target, float factor, float dt);

    GeomObject* m_pGeometryObject;
    Object* m_pObject;
    D3DXVECTOR3 m_vPosition;
    D3DXVECTOR3 m_vHeading;
    float m_fSpeed;
    BoidArea* m_pArea;
    float m_fCenterOfMassFactor;
    float m_fFlockSpeedFactor;
    float m_fCollisionFactor;
    float m_fCollisionCheckRadius;
    float m_fAreaDimensionsFactor;
    float m_fFlockDirectionFactor;
    float m_fFlockDirectionCheckRadius;
    float m_fObstacleCorrectionFactor;
    float m_fObstacleCheckDistance;
    float m_fZAxizMovementFactor;
    float m_fDelay;
    CLocalTimer m_NoiseTimer;
    D3DXVECTOR3 m_vNoiseScale;
    D3DXVECTOR3 m_vNoiseFrequency;
    bool m_bNoise;
};

// A flock in a box with its obstacles, advanced every frame by the frame time in bounded passes.
class BoidArea
{
public:
    explicit BoidArea(Scene* scene);
    ~BoidArea();

    // A boid on two scene objects at a random point of the box; null when either is missing.
    Boid* AddBoid(const std::string& geometryObjectName, const std::string& objectName);
    int GetNumBoids() const { return static_cast<int>(m_Boids.size()); }
    Boid* GetBoid(int index) const;
    const std::vector<Boid*>& GetBoids() const { return m_Boids; }

    const D3DXVECTOR3& GetAreaPosition() const { return m_vAreaPosition; }
    void SetAreaPosition(const D3DXVECTOR3& position) { m_vAreaPosition = position; }
    const D3DXVECTOR3& GetAreaDimension() const { return m_vAreaDimension; }
    void SetAreaDimension(const D3DXVECTOR3& dimension) { m_vAreaDimension = dimension; }
    const D3DXVECTOR3& GetCenterOfMass() const { return m_vCenterOfMass; }
    D3DXVECTOR3 GetRandomPoint() const;
    bool IsInside(const D3DXVECTOR3& point) const;

    void ComputeCenterOfMass();
    void Update();
    // The box's 12 edges as white debug lines.
    void DrawDebug();

    void SetCenterOfMassFactor(float value);
    void SetFlockSpeedFactor(float value);
    void SetCollisionFactor(float value);
    void SetCollisionCheckRadius(float value);
    void SetAreaDimensionsFactor(float value);
    void SetFlockDirectionFactor(float value);
    void SetFlockDirectionCheckRadius(float value);
    void SetZAxisMovementFactor(float value);
    void SetObstacleCorrectionFactor(float value);
    void SetObstacleCheckDistance(float value);
    void SetSpeed(float value);
    void SetNoiseScale(const D3DXVECTOR3& value);
    void SetNoiseFrequency(const D3DXVECTOR3& value);
    void EnableNoise();

    void SetUsageSmoothedUpdate(bool on) { m_bSmoothedUpdate = on; }
    bool GetUsageSmoothedUpdate() const { return m_bSmoothedUpdate; }
    void SetMaxUpdateDelta(float seconds);
    float GetMaxUpdateDelta() const { return m_fMaxUpdateDelta; }
    // A value of 0 or less stores 1.
    void SetMaxUpdates(int count) { m_nMaxUpdates = count > 0 ? count : 1; }
    int GetMaxUpdates() const { return m_nMaxUpdates; }
    float GetLastPassDuration() const { return m_fLastPassDuration; }

    // How a frame of dt seconds is simulated: count passes of step seconds, then, when rest is
    // set, one pass of restStep seconds. A maximum step of 0 or less, or one that is not finite,
    // gives one pass of the whole frame.
    struct PassPlan
    {
        int count;
        float step;
        bool rest;
        float restStep;
    };
    static PassPlan PlanPasses(float dt, bool smoothed, float maxUpdateDelta, int maxUpdates);
    // Update passes run since construction, the timed passes of step 0 included.
    unsigned int GetPassCount() const { return m_nPassCount; }

    void AddCylinderObstacle(const std::string& name);
    int GetNumObstacles() const { return static_cast<int>(m_Obstacles.size()); }
    IObstacle* GetObstacle(int index) const;
    const std::vector<IObstacle*>& GetObstacles() const { return m_Obstacles; }
    void DrawObstacles();

private:
    void RunPass(float dt);

    Scene* m_pScene;
    std::vector<Boid*> m_Boids;
    D3DXVECTOR3 m_vAreaPosition;
    D3DXVECTOR3 m_vAreaDimension;
    D3DXVECTOR3 m_vCenterOfMass;
    ObstacleFactory m_ObstacleFactory;
    std::vector<IObstacle*> m_Obstacles;
    CQueryPerformanceTimer m_StepClock;
    CLocalTimer m_Timer;
    bool m_bRetime;
    bool m_bSmoothedUpdate;
    float m_fLastPassDuration;
    float m_fMaxUpdateDelta;
    int m_nMaxUpdates;
    unsigned int m_nPassCount;

    BoidArea(const BoidArea&) = delete;
    BoidArea& operator=(const BoidArea&) = delete;
};
