/*
 * Steers one flocking agent on each update and then moves it along its heading at a constant
 * speed. Each turn blends in a pull toward the flock's centre of mass, a push away from close
 * neighbours, a pull back into the area box, a pull along neighbours' headings and a turn around
 * obstacles. Boid reads the shared BoidArea for the centre of mass, the boid list and the
 * obstacles, so the area must refresh its centre before a pass. After moving, it writes an
 * orientation and a translation, with optional noise, into its scene object's local matrix.
 */
#include "Engine/Boids.h"

#include "Engine/GeomObject.h"
#include "Engine/Noise.h"
#include "Engine/Object.h"
#include "Engine/ObjectModifier.h"

#include <cmath>
#include <cstdlib>

#include "NatureMath.h"

using NatureMath::IsZero;
using NatureMath::Normalized;

namespace
{
float SignedRandom()
{
    return 2.0f * std::rand() / 32767.0f - 1.0f;
}
} // namespace

Boid::Boid(GeomObject* geometryObject, Object* object, BoidArea* area)
    : m_pGeometryObject(geometryObject), m_pObject(object), m_fSpeed(100.0f), m_pArea(area),
      m_fCenterOfMassFactor(1.0f), m_fFlockSpeedFactor(1.0f), m_fCollisionFactor(1.0f),
      m_fCollisionCheckRadius(100.0f), m_fAreaDimensionsFactor(1.0f), m_fFlockDirectionFactor(1.0f),
      m_fFlockDirectionCheckRadius(150.0f), m_fObstacleCorrectionFactor(1.0f), m_fObstacleCheckDistance(100.0f),
      m_fZAxizMovementFactor(0.98f), m_fDelay(0.0f), m_NoiseTimer(1.0f, 0.0f, GetGlobalTimer()),
      m_vNoiseScale(1.0f, 1.0f, 1.0f), m_vNoiseFrequency(1.0f, 1.0f, 1.0f), m_bNoise(false)
{
    // The start lies in [-1, 1] on each axis; BoidArea::AddBoid overwrites it with a random point
    // inside the area box.
    m_vPosition.x = RandomFloat(-1.0f, 1.0f);
    m_vPosition.y = RandomFloat(-1.0f, 1.0f);
    m_vPosition.z = RandomFloat(-1.0f, 1.0f);
    D3DXVECTOR3 heading;
    heading.z = SignedRandom();
    heading.y = SignedRandom();
    heading.x = SignedRandom();
    m_vHeading = Normalized(heading);
    // Each boid starts its noise clock at a random time, so boids with noise enabled do not wobble
    // in step.
    m_NoiseTimer.SetTime(std::rand() / 32767.0f * 1000.0f);
}

void Boid::SetDirection(const D3DXVECTOR3& direction)
{
    m_vHeading = Normalized(direction);
}

void Boid::TurnTowards(const D3DXVECTOR3& target, float factor, float dt)
{
    // Only the target's direction counts, scaled by factor*dt, so distance has no effect: heading
    // (1,0,0), target (0,5,0), factor 1 and dt 0.1 give (1,0.1,0), about (0.995,0.0995,0) after
    // normalising.
    m_vHeading = Normalized(m_vHeading + Normalized(target) * factor * dt);
}

void Boid::ApplyCohesion(float dt)
{
    const D3DXVECTOR3 towards = m_pArea->GetCenterOfMass() - m_vPosition;
    // A boid exactly at the centre skips cohesion, because a zero offset has no direction.
    if (!IsZero(towards))
        TurnTowards(towards, m_fCenterOfMassFactor, dt);
}

void Boid::ApplySeparation(float dt)
{
    D3DXVECTOR3 sum(0.0f, 0.0f, 0.0f);
    for (Boid* other : m_pArea->GetBoids())
    {
        if (!other || other == this)
            continue;
        // Each close neighbour adds its unit offset divided by its distance, so one at 10 units
        // weighs 0.1 and one at 50 weighs 0.02; turning toward the negated sum leads away from the
        // nearest crowd first.
        const D3DXVECTOR3 offset = other->m_vPosition - m_vPosition;
        const float distance = D3DXVec3Length(&offset);
        // A neighbour at the very same point has no direction to leave it by.
        if (distance <= m_fCollisionCheckRadius && distance > 0.0f)
            sum += Normalized(offset) / distance;
    }
    if (!IsZero(sum))
        TurnTowards(-sum, m_fCollisionFactor, dt);
}

void Boid::ApplyAreaBounds(float dt)
{
    // IsInside is strict, so a boid lying on a face of the box already counts as outside and turns
    // toward the box centre.
    if (m_pArea->IsInside(m_vPosition))
        return;
    TurnTowards(m_pArea->GetAreaPosition() - m_vPosition, m_fAreaDimensionsFactor, dt);
}

void Boid::ApplyAlignment(float dt)
{
    D3DXVECTOR3 sum(0.0f, 0.0f, 0.0f);
    for (Boid* other : m_pArea->GetBoids())
    {
        if (!other || other == this)
            continue;
        const D3DXVECTOR3 offset = other->m_vPosition - m_vPosition;
        // Unlike separation, a neighbour at zero distance still counts here; only this boid itself
        // is left out.
        if (D3DXVec3Length(&offset) <= m_fFlockDirectionCheckRadius)
            sum += other->m_vHeading;
    }
    if (!IsZero(sum))
        TurnTowards(sum, m_fFlockDirectionFactor, dt);
}

void Boid::ApplyObstacleAvoidance(float dt)
{
    for (IObstacle* obstacle : m_pArea->GetObstacles())
    {
        // Within the check distance the obstacle's own avoidance direction is applied; within a
        // third of that distance, a second, direct push away from the obstacle's position is
        // added.
        if (obstacle->GetDistance(m_vPosition) <= m_fObstacleCheckDistance)
            TurnTowards(obstacle->GetAvoidanceDirection(m_vPosition, m_vHeading), m_fObstacleCorrectionFactor, dt);
        if (obstacle->GetDistance(m_vPosition) <= m_fObstacleCheckDistance / 3.0f)
            TurnTowards(m_vPosition - obstacle->GetPosition(), m_fObstacleCorrectionFactor, dt);
    }
}

void Boid::Update(float dt)
{
    // Steering and motion run only once the delay drops below zero, and the delay is then cleared:
    // a delay of 0.5 with dt 0.2 skips two updates and moves on the third.
    m_fDelay -= dt;
    if (m_fDelay < 0.0f)
    {
        m_fDelay = 0.0f;
        ApplyCohesion(dt);
        ApplySeparation(dt);
        ApplyAreaBounds(dt);
        ApplyAlignment(dt);
        ApplyObstacleAvoidance(dt);
        // This shrinks the vertical part on every steering update, so headings drift toward the
        // horizontal.
        m_vHeading.z *= m_fZAxizMovementFactor;
        m_vHeading = Normalized(m_vHeading);
        m_vPosition += m_vHeading * m_fSpeed * dt;
    }
    // The transform is written even on delayed updates, so noise still animates a waiting boid.
    UpdateTransform();
}

void Boid::UpdateTransform()
{
    if (!m_pObject)
        return;
    D3DXVECTOR3 translation = m_vPosition;
    if (m_bNoise)
    {
        // Noise only offsets the rendered translation; m_vPosition, which steering and neighbours
        // read, is untouched.
        const float tau = static_cast<float>(m_NoiseTimer.GetTime());
        const float frequency[3] = {m_vNoiseFrequency.x, m_vNoiseFrequency.y, m_vNoiseFrequency.z};
        const float scale[3] = {m_vNoiseScale.x, m_vNoiseScale.y, m_vNoiseScale.z};
        float* axes[3] = {&translation.x, &translation.y, &translation.z};
        for (int k = 0; k < 3; ++k)
        {
            const float u = tau * frequency[k];
            *axes[k] += PerlinNoise3(u, u, u) * scale[k];
        }
    }
    D3DXMATRIX& matrix = m_pObject->GetLocalMatrix();
    // This is a horizontal vector perpendicular to the heading.
    const D3DXVECTOR3 right = Normalized(D3DXVECTOR3(m_vHeading.y, -m_vHeading.x, 0.0f));
    // A vertical heading has no right vector: the orientation stays as it was.
    if (!IsZero(right))
    {
        D3DXVECTOR3 up;
        D3DXVec3Cross(&up, &right, &m_vHeading);
        up = Normalized(up);
        // The rows become the local x, y and z axes, so the object's local y axis points along the
        // heading.
        const D3DXVECTOR3 rows[3] = {right, m_vHeading, up};
        for (int row = 0; row < 3; ++row)
        {
            matrix.m[row][0] = rows[row].x;
            matrix.m[row][1] = rows[row].y;
            matrix.m[row][2] = rows[row].z;
            matrix.m[row][3] = 0.0f;
        }
    }
    // D3DX row-vector matrices keep the translation in the fourth row.
    matrix._41 = translation.x;
    matrix._42 = translation.y;
    matrix._43 = translation.z;
    matrix._44 = 1.0f;
    // Once the matrix is written, a static object is switched to dynamic.
    if (m_pObject->IsStatic())
        m_pObject->MakeDynamic();
}
