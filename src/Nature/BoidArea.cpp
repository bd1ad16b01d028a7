/*
 * Owns a set of boids and obstacles inside an axis-aligned box and advances them from its own
 * timer. Each Update may first time one zero-length pass to raise the largest step size, then
 * splits the elapsed time into passes with PlanPasses. Every pass recomputes the centre of mass
 * and then updates the boids one after another, so later boids see earlier ones already moved. The
 * setters pass tuning values on to the boids present at call time, and the area deletes its boids
 * and obstacles when it is destroyed.
 */
#include "Engine/Boids.h"

#include "Engine/DebugInfo.h"
#include "Engine/GeomObject.h"
#include "Engine/ObjectModifier.h"
#include "Engine/Scene.h"

#include <cmath>

BoidArea::BoidArea(Scene* scene)
    : m_pScene(scene), m_vAreaPosition(0.0f, 0.0f, 0.0f), m_vAreaDimension(300.0f, 300.0f, 200.0f),
      m_vCenterOfMass(0.0f, 0.0f, 0.0f), m_ObstacleFactory(scene), m_Timer(1.0f, 0.0f, GetGlobalTimer()),
      m_bRetime(true), m_bSmoothedUpdate(false), m_fLastPassDuration(0.0f), m_fMaxUpdateDelta(0.1f),
      m_nMaxUpdates(10), m_nPassCount(0)
{
    m_Timer.SetTime(0.0f);
}

// The area owns every boid made by AddBoid and every obstacle taken from the factory.
BoidArea::~BoidArea()
{
    for (Boid* boid : m_Boids)
        delete boid;
    for (IObstacle* obstacle : m_Obstacles)
        delete obstacle;
}

Boid* BoidArea::AddBoid(const std::string& geometryObjectName, const std::string& objectName)
{
    // It returns null, and adds nothing, when there is no scene or either named object is missing.
    if (!m_pScene)
        return nullptr;
    GeomObject* geometry = m_pScene->GetGeomObject(geometryObjectName);
    Object* object = m_pScene->FindObject(objectName, 3);
    if (!geometry || !object)
        return nullptr;
    Boid* boid = new Boid(geometry, object, this);
    boid->SetPosition(GetRandomPoint());
    m_Boids.push_back(boid);
    // A pass now covers one more boid, so the next Update times a pass again.
    m_bRetime = true;
    return boid;
}

Boid* BoidArea::GetBoid(int index) const
{
    if (index < 0 || index >= GetNumBoids())
        return nullptr;
    return m_Boids[index];
}

D3DXVECTOR3 BoidArea::GetRandomPoint() const
{
    // The area position is the box centre and the dimension is its full size: the defaults 300,
    // 300, 200 give x and y in [-150, 150] and z in [-100, 100].
    const D3DXVECTOR3 low = m_vAreaPosition - m_vAreaDimension * 0.5f;
    const D3DXVECTOR3 high = m_vAreaPosition + m_vAreaDimension * 0.5f;
    D3DXVECTOR3 point;
    point.x = RandomFloat(low.x, high.x);
    point.y = RandomFloat(low.y, high.y);
    point.z = RandomFloat(low.z, high.z);
    return point;
}

bool BoidArea::IsInside(const D3DXVECTOR3& point) const
{
    const D3DXVECTOR3 low = m_vAreaPosition - m_vAreaDimension * 0.5f;
    const D3DXVECTOR3 high = m_vAreaPosition + m_vAreaDimension * 0.5f;
    return low.x < point.x && point.x < high.x && low.y < point.y && point.y < high.y && low.z < point.z &&
           point.z < high.z;
}

void BoidArea::ComputeCenterOfMass()
{
    // With no boids, the previous centre is kept.
    if (m_Boids.empty())
        return;
    D3DXVECTOR3 sum(0.0f, 0.0f, 0.0f);
    for (Boid* boid : m_Boids)
        sum += boid->GetPosition();
    m_vCenterOfMass = sum * (1.0f / m_Boids.size());
}

void BoidArea::RunPass(float dt)
{
    // The centre comes first, so cohesion during this pass aims at where the flock stood before
    // the pass began.
    ComputeCenterOfMass();
    for (Boid* boid : m_Boids)
        boid->Update(dt);
    ++m_nPassCount;
}

BoidArea::PassPlan BoidArea::PlanPasses(float dt, bool smoothed, float maxUpdateDelta, int maxUpdates)
{
    PassPlan plan = {1, dt, false, 0.0f};
    // A single pass with the whole dt is used when smoothing is off, when the limit is
    // non-positive, NaN or infinite, or when dt already fits within it, including a negative dt.
    if (!smoothed || !(maxUpdateDelta > 0.0f) || !std::isfinite(maxUpdateDelta) || !std::isfinite(dt) ||
        maxUpdateDelta >= dt)
        return plan;
    if (maxUpdates < 1)
        maxUpdates = 1;
    const float steps = dt / maxUpdateDelta;
    // With dt 2.0, limit 0.1 and at most 10 updates, 20 steps exceed the cap, so this gives 10
    // passes of 0.2 each.
    if (steps > static_cast<float>(maxUpdates))
    {
        plan.count = maxUpdates;
        plan.step = dt / maxUpdates;
        return plan;
    }
    // With dt 0.35 and limit 0.1, this gives 3 passes of 0.1 plus a rest pass of about 0.05; an
    // exact multiple still gets a rest pass of about zero.
    plan.count = static_cast<int>(steps);
    plan.step = maxUpdateDelta;
    plan.rest = true;
    plan.restStep = dt - plan.count * maxUpdateDelta;
    return plan;
}

void BoidArea::Update()
{
    if (m_bRetime)
    {
        const double start = m_StepClock.GetTime();
        // With dt 0, a boid whose delay is not below zero does no steering, so this pass mostly
        // measures the centre computation and the transform writes; it also counts toward
        // m_nPassCount.
        RunPass(0.0f);
        m_fLastPassDuration = static_cast<float>(m_StepClock.GetTime() - start);
        // The limit only grows, to twice the measured pass duration; it is compared in
        // m_StepClock's units, and SetMaxUpdateDelta resets it and asks for a new timing.
        if (2.0f * m_fLastPassDuration > m_fMaxUpdateDelta)
            m_fMaxUpdateDelta = 2.0f * m_fLastPassDuration;
        m_bRetime = false;
    }
    const float dt = static_cast<float>(m_Timer.GetElapsedTime());
    const PassPlan plan = PlanPasses(dt, m_bSmoothedUpdate, m_fMaxUpdateDelta, m_nMaxUpdates);
    for (int i = 0; i < plan.count; ++i)
        RunPass(plan.step);
    if (plan.rest)
        RunPass(plan.restStep);
}

void BoidArea::SetMaxUpdateDelta(float seconds)
{
    m_fMaxUpdateDelta = seconds;
    m_bRetime = true;
}

void BoidArea::DrawDebug()
{
    CDebugInfo* debug = CDebugInfo::GetInstance();
    const D3DXCOLOR white(1.0f, 1.0f, 1.0f, 1.0f);
    const D3DXVECTOR3 half = m_vAreaDimension * 0.5f;
    // The sign pairs walk the four corners of a face in order, so linking neighbours i and i+1
    // closes each loop.
    const float signs[4][2] = {{1, 1}, {1, -1}, {-1, -1}, {-1, 1}};
    D3DXVECTOR3 top[4], bottom[4];
    for (int i = 0; i < 4; ++i)
    {
        const D3DXVECTOR3 offset(signs[i][0] * half.x, signs[i][1] * half.y, 0.0f);
        top[i] = m_vAreaPosition + offset + D3DXVECTOR3(0.0f, 0.0f, half.z);
        bottom[i] = m_vAreaPosition + offset - D3DXVECTOR3(0.0f, 0.0f, half.z);
    }
    // Four vertical edges, then the top and bottom loops, draw the box's twelve edges.
    for (int i = 0; i < 4; ++i)
        debug->AddLine(top[i], bottom[i], white);
    for (int i = 0; i < 4; ++i)
        debug->AddLine(top[i], top[(i + 1) % 4], white);
    for (int i = 0; i < 4; ++i)
        debug->AddLine(bottom[i], bottom[(i + 1) % 4], white);
}

// Each generated setter forwards its value to the boids present now; boids added later keep Boid's
// constructor defaults.
#define DOVENMERE_SET_ON_ALL_BOIDS(Name, Type)    \
    void BoidArea::Name(Type value)              \
    {                                             \
        for (Boid* boid : m_Boids)                \
            boid->Name(value);                    \
    }

DOVENMERE_SET_ON_ALL_BOIDS(SetCenterOfMassFactor, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetFlockSpeedFactor, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetCollisionFactor, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetCollisionCheckRadius, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetAreaDimensionsFactor, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetFlockDirectionFactor, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetFlockDirectionCheckRadius, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetZAxisMovementFactor, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetObstacleCorrectionFactor, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetObstacleCheckDistance, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetSpeed, float)
DOVENMERE_SET_ON_ALL_BOIDS(SetNoiseScale, const D3DXVECTOR3&)
DOVENMERE_SET_ON_ALL_BOIDS(SetNoiseFrequency, const D3DXVECTOR3&)

#undef DOVENMERE_SET_ON_ALL_BOIDS

void BoidArea::EnableNoise()
{
    // As with the setters above, boids added after this call start with noise off.
    for (Boid* boid : m_Boids)
        boid->EnableNoise();
}

void BoidArea::AddCylinderObstacle(const std::string& name)
{
    // A null factory result adds nothing; any obstacle that is added is deleted by the destructor.
    if (CylinderObstacle* obstacle = m_ObstacleFactory.CreateCylinderObstacle(name))
        m_Obstacles.push_back(obstacle);
}

IObstacle* BoidArea::GetObstacle(int index) const
{
    if (index < 0 || index >= GetNumObstacles())
        return nullptr;
    return m_Obstacles[index];
}

void BoidArea::DrawObstacles()
{
    for (IObstacle* obstacle : m_Obstacles)
        obstacle->Draw();
}
