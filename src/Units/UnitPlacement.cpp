// Turning and placement of a unit: the transform written into its root
// object after every step, the turning rules and the placement commands.
#include <Engine/Unit.h>

#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/ObjectModifier.h>
#include <Engine/Path.h>
#include <Engine/Surface.h>
#include <Engine/UnitManager.h>

#include <cmath>

namespace
{
const float TwoPi = 2.0f * D3DX_PI;

// Once into [0, 2 pi].
float IntoRange(float angle)
{
    // A single add or subtract of TwoPi. For example, -0.5 becomes about 5.78 and 7.0 becomes
    // about 0.72, but 13.0 only drops to about 6.72. An input must therefore lie within one turn
    // of the range to land inside it.
    if (angle > TwoPi)
        angle -= TwoPi;
    else if (angle < 0.0f)
        angle += TwoPi;
    return angle;
}

// Turns current towards target by step the short way, without passing the target.
float TurnShortWay(float current, float target, float step)
{
    // With current above target, the short way is downward unless the gap is at least pi; in that
    // case it runs upward through TwoPi and wraps. Example: current 6.0, target 0.5, step 0.4
    // gives 6.4, which wraps to about 0.12.
    if (current > target)
    {
        if (current - target >= D3DX_PI)
            return IntoRange(current + step);
        // A downward step is clamped so it stops at the target: current 1.0, target 0.9, step 0.3
        // returns 0.9.
        current -= step;
        return current < target ? target : current;
    }
    // This is the mirror case, with current below target: a gap of pi or more goes downward
    // through zero and wraps.
    if (target - current >= D3DX_PI)
        return IntoRange(current - step);
    current += step;
    return current > target ? target : current;
}

// The start angle of a turn from its start direction.
float StartAngle(const D3DXVECTOR3& direction)
{
    // Only x and y count and z is ignored, so the angle describes a turn about the Z axis.
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y);
    // asin gives values in [-pi/2, pi/2]. A zero-length XY direction divides 0 by 0, so asin
    // yields NaN, which the next test catches.
    float a = std::asin(direction.y / length);
    if (std::isnan(a))
        return D3DX_PI / 2.0f;
    // asin alone cannot tell x > 0 from x < 0, so directions pointing to negative x are mirrored
    // here.
    if (direction.x < 0.0f)
        a = D3DX_PI - a;
    // The shift by pi/2 puts the angle in [0, 2pi] and gives the same value as HeadingAngle, so a
    // start angle and a target angle can be compared directly.
    return a < -D3DX_PI / 2.0f ? a + 2.5f * D3DX_PI : a + D3DX_PI / 2.0f;
}

// FLT_MAX in all three components marks a vector as not set. m_turnStartDirection holds this value
// between turns.
bool IsUnset(const D3DXVECTOR3& v)
{
    return v.x == FLT_MAX && v.y == FLT_MAX && v.z == FLT_MAX;
}
} // namespace

// Measures the heading as a turn about Z: (0,-1) gives 0, (1,0) gives pi/2, (0,1) gives pi and
// (-1,0) gives 3pi/2. A zero-length XY direction gives pi/2, the same as +x.
float CUnit::HeadingAngle(const D3DXVECTOR3& direction)
{
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y);
    float a = std::asin(direction.y / length);
    if (std::isnan(a))
        return D3DX_PI / 2.0f;
    if (direction.x < 0.0f)
        a = D3DX_PI - a;
    a += D3DX_PI / 2.0f;
    if (a < 0.0f)
        a += TwoPi;
    return a;
}

void CUnit::WriteTransform(float angle)
{
    // Without a root object nothing is written, so the unit's turn and position have no visible
    // effect.
    if (!m_pRootObject)
        return;
    // With D3DX row vectors, the model is scaled first, then turned by the user angles, then by
    // the heading about Z, then moved to m_position. Scaling after the translation would also
    // scale the position.
    D3DXMATRIX user, turn, scale, translation, world;
    // The user angles are passed with y as yaw, x as pitch and z as roll.
    D3DXMatrixRotationYawPitchRoll(&user, m_userAngles.y, m_userAngles.x, m_userAngles.z);
    D3DXMatrixRotationZ(&turn, angle);
    D3DXMatrixScaling(&scale, m_fScale, m_fScale, m_fScale);
    D3DXMatrixTranslation(&translation, m_position.x, m_position.y, m_position.z);
    world = scale * user * turn * translation;
    m_pRootObject->SetLocalMatrix(world);
    if (m_pRootObject->IsStatic())
        m_pRootObject->MakeDynamic();
}

bool CUnit::PutOnSurface(D3DXVECTOR3* point) const
{
    // A point the surface leaves keeps its exact value.
    return !m_pSurface || m_pSurface->ValidatePositionIn(UnitMovementSpace(m_pRootObject), point);
}

// Called after each change of position or direction. It snaps to the surface, derives the heading,
// limits the vertical change since previousZ, then writes the matrix. previousZ is the caller's z
// from before the snap.
void CUnit::ApplyTransform(float previousZ)
{
    if (m_bUseSurface)
        PutOnSurface(&m_position);
    D3DXVec3Normalize(&m_direction, &m_direction);
    const float angle = RotateSmoothly(HeadingAngle(m_direction));
    if (m_bUseSurface)
    {
        // Example: previousZ 10, surface z 12, elapsed 0.1, m_fZChangeSpeed 5 give a limit of 0.5,
        // so z becomes 10.5. Because the clamp runs after PutOnSurface, the written z can lie off
        // the surface.
        const float limit = float(m_timer.GetElapsedTime()) * m_fZChangeSpeed;
        const float z = m_position.z;
        if (z > previousZ && z - previousZ > limit)
            m_position.z = previousZ + limit;
        else if (z < previousZ && previousZ - z > limit)
            m_position.z = previousZ - limit;
    }
    WriteTransform(angle);
}

float CUnit::RotateSmoothly(float target)
{
    // With smoothing off, the heading jumps to the target in one call.
    if (!m_bSmoothRotation)
    {
        m_fAngle = target;
        return m_fAngle;
    }
    float speed = m_fRotationSpeed;
    // Turn speed follows move speed: k is where m_fSpeed lies between min and max speed. Example:
    // min 2, max 6, speed 4 give k 0.5, a turn speed halfway between m_fMinRotSpeed and
    // m_fMaxRotSpeed. k is not clamped, so a speed outside that range extrapolates.
    if (m_bUseAcceleration && m_bUseRotAcceleration)
    {
        // Equal speeds give the fastest turn rather than a division by zero.
        const float range = m_fMaxSpeed - m_fMinSpeed;
        const float k = range != 0.0f ? (m_fSpeed - m_fMinSpeed) / range : 1.0f;
        speed = (1.0f - k) * m_fMinRotSpeed + k * m_fMaxRotSpeed;
    }
    // FLT_MAX means no heading has been set yet, so the first call snaps to the target.
    if (m_fAngle == FLT_MAX)
        m_fAngle = target;
    m_fAngle = IntoRange(m_fAngle);
    target = IntoRange(target);
    const float step = float(m_timer.GetElapsedTime()) * speed;
    const float difference = std::fabs(target - m_fAngle);
    // Arrival is tested both ways round. Example: current 0.2, target 6.0 give a difference of 5.8
    // and a wrap gap of about 0.48, so a step of 0.5 snaps to 6.0.
    if (step >= difference || step >= TwoPi - difference)
        m_fAngle = target;
    else
        m_fAngle = TurnShortWay(m_fAngle, target, step);
    return m_fAngle;
}

// Works like RotateSmoothly, but ramps the turn speed up and down over the whole turn, measured
// from the turn's recorded start direction.
float CUnit::RotateWithAcceleration(float target)
{
    if (!m_bUseRotAcceleration)
        return RotateSmoothly(target);
    if (m_fAngle == FLT_MAX)
        m_fAngle = target;
    m_fAngle = IntoRange(m_fAngle);
    target = IntoRange(target);
    const float elapsed = float(m_timer.GetElapsedTime());
    // The snap test uses the fixed m_fRotationSpeed and only the direct difference, not the wrap
    // gap.
    if (elapsed * m_fRotationSpeed >= std::fabs(target - m_fAngle))
    {
        m_fAngle = target;
        return m_fAngle;
    }
    // This is the start angle of the whole turn, taken from the direction that TurnTowards or
    // TurnToPathDirectionStep recorded. When none is recorded, the current angle counts as the
    // start.
    const float start = IsUnset(m_turnStartDirection) ? m_fAngle : StartAngle(m_turnStartDirection);
    float total, covered;
    // total is the short arc between start and target. Example: start 6.0, target 0.5 fall in the
    // second case (gap 5.5 ≥ pi), so total = 2pi - 5.5 ≈ 0.78. The second value, set per case,
    // drives the ramps below.
    if (start > target && start - target < D3DX_PI)
    {
        total = start - target;
        covered = m_fAngle - target;
    }
    else if (start > target)
    {
        total = TwoPi - (start - target);
        covered = IntoRange(m_fAngle - start);
    }
    else if (target - start < D3DX_PI)
    {
        total = target - start;
        covered = m_fAngle - start;
    }
    else
    {
        total = TwoPi - (target - start);
        covered = IntoRange(m_fAngle - target);
    }
    const float a = m_fRotAccelerationDist, d = m_fRotDecelerationDist;
    float accelerationEnd = a, decelerationLength = d;
    // When the turn is not longer than both ramps together, the ramps shrink in their own ratio: a
    // 1, d 1, total 1 give 0.5 each.
    if (!(total > a + d))
    {
        accelerationEnd = a * total / (a + d);
        decelerationLength = total - accelerationEnd;
    }
    float speed = m_fMaxRotSpeed;
    // Ramps from min to max turn speed over a. Example: a 0.4, covered 0.1, min 1, max 3 give
    // 0.75·1 + 0.25·3 = 1.5. The deceleration test runs next and wins where both apply.
    if (covered < accelerationEnd)
        speed = (1.0f - covered / a) * m_fMinRotSpeed + (covered / a) * m_fMaxRotSpeed;
    const float remaining = total - covered;
    if (remaining < decelerationLength)
        speed = (1.0f - remaining / d) * m_fMinRotSpeed + (remaining / d) * m_fMaxRotSpeed;
    // fabs keeps the step positive, since TurnShortWay chooses the direction itself.
    speed = std::fabs(speed);
    m_fAngle = TurnShortWay(m_fAngle, target, elapsed * speed);
    return m_fAngle;
}

// Performs one frame of a turn towards a point. It returns true once the heading equals the target
// and false while the turn is still under way.
bool CUnit::TurnTowards(const D3DXVECTOR3& point)
{
    if (point == m_position)
        return true;
    // The first call of a turn records the flattened current direction as the turn's start. Later
    // calls keep it, so the ramps measure from one fixed start.
    if (IsUnset(m_turnStartDirection))
    {
        m_turnStartDirection = D3DXVECTOR3(m_direction.x, m_direction.y, 0.0f);
        D3DXVec3Normalize(&m_turnStartDirection, &m_turnStartDirection);
    }
    m_direction = D3DXVECTOR3(point.x - m_position.x, point.y - m_position.y, 0.0f);
    D3DXVec3Normalize(&m_direction, &m_direction);
    const float target = HeadingAngle(m_direction);
    const float angle = RotateWithAcceleration(target);
    // An exact compare works because the rotation functions return the target value itself on
    // arrival.
    const bool done = angle == IntoRange(target);
    if (done)
        m_turnStartDirection = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
    WriteTransform(angle);
    return done;
}

bool CUnit::TurnToPathDirectionStep(const D3DXVECTOR3& destination)
{
    // Only x and y are compared. A new destination rebuilds the grid path, clears arrival and sets
    // the moving state. If the build fails, the destination becomes unset and true is returned, so
    // the caller sees the turn as finished.
    if (destination.x != m_destination.x || destination.y != m_destination.y)
    {
        m_destination = destination;
        m_bArrived = false;
        if (!BuildGridPath(destination))
        {
            m_destination = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
            return true;
        }
        m_state = StateMoving;
    }
    // Looks one unit ahead from the current position. The path's direction there, flattened,
    // becomes the target. If the lookup fails, the previous direction is kept.
    float distance = 1.0f;
    D3DXVECTOR3 point = m_position;
    SetPathSpace();
    if (m_pPath->GetPositionOnPath(&distance, &point))
    {
        m_direction = m_pPath->m_currentDirection;
        m_direction.z = 0.0f;
        D3DXVec3Normalize(&m_direction, &m_direction);
    }
    if (IsUnset(m_turnStartDirection))
        m_turnStartDirection = m_direction;
    const float target = HeadingAngle(m_direction);
    const float angle = RotateWithAcceleration(target);
    const bool done = angle == IntoRange(target);
    if (done)
        m_turnStartDirection = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
    WriteTransform(angle);
    return done;
}

// Turns instantly: m_fAngle is set directly, bypassing smoothing and leaving the turn-start record
// untouched.
void CUnit::SetHeadingTowards(const D3DXVECTOR3& point)
{
    if (point == m_position)
        return;
    m_direction = D3DXVECTOR3(point.x - m_position.x, point.y - m_position.y, 0.0f);
    D3DXVec3Normalize(&m_direction, &m_direction);
    m_fAngle = HeadingAngle(m_direction);
    WriteTransform(m_fAngle);
}

// The angle is in radians about Z. ApplyTransform then moves the visible heading toward the new
// direction, gradually if smoothing is on.
void CUnit::TurnByAngle(float angle)
{
    D3DXMATRIX rotation;
    D3DXMatrixRotationZ(&rotation, angle);
    D3DXVec3TransformNormal(&m_direction, &m_direction, &rotation);
    D3DXVec3Normalize(&m_direction, &m_direction);
    ApplyTransform(m_position.z);
}

// Checks occupancy first, then the surface. Either failure logs with the unit's name and leaves
// position and transform unchanged.
bool CUnit::SetPositionChecked(const D3DXVECTOR3& point)
{
    if (m_pManager && m_pManager->IsPositionOccupied(point, this))
    {
        PrintToLog(&g_Log, "Error in function Unit:SetPosition. Failed to set new position, position already occupied.\n");
        LogNameLine();
        return false;
    }
    // Works on a copy, so a point the surface rejects never reaches m_position.
    D3DXVECTOR3 placed = point;
    if (m_bUseSurface && !PutOnSurface(&placed))
    {
        PrintToLog(&g_Log, "Error in function Unit:SetPosition. Trying to set incorrect position. Position must be on surface\n");
        LogNameLine();
        return false;
    }
    m_position = placed;
    ApplyTransform(m_position.z);
    return true;
}

// There is no occupancy test and the surface result is ignored, so the point is kept even where
// the surface rejects it.
void CUnit::ForceSetPosition(const D3DXVECTOR3& point)
{
    m_position = point;
    if (m_bUseSurface)
        PutOnSurface(&m_position);
    ApplyTransform(m_position.z);
}

bool CUnit::SetRandomPosition(const D3DXVECTOR3& centre, float radius)
{
    // Tries up to 10 points on the circle of the given radius around centre, at centre's z (on the
    // circle, not inside it). The first free point the surface accepts wins. A radius of 0 tries
    // the centre 10 times.
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        const float angle = RandomFloat(0.0f, TwoPi);
        D3DXVECTOR3 candidate(centre.x + std::cos(angle) * radius, centre.y + std::sin(angle) * radius, centre.z);
        if (m_pManager && m_pManager->IsPositionOccupied(candidate, this))
            continue;
        if (m_bUseSurface && !PutOnSurface(&candidate))
            continue;
        m_position = candidate;
        ApplyTransform(m_position.z);
        return true;
    }
    return false;
}

// Tries up to 5 random grid nodes and writes *point only on success; the unit itself never moves.
// A missing or unbuilt surface uses up every attempt and gives false.
bool CUnit::FindRandomSurfacePosition(D3DXVECTOR3* point)
{
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        if (!m_pSurface || !m_pSurface->IsBuilt())
            continue;
        NetNode* node = m_pSurface->GetNet().GetRandomNode();
        if (!node)
            continue;
        // The grid's nodes lie in the world.
        D3DXVECTOR3 candidate = FromWorld(node->position);
        if (m_pManager && m_pManager->IsPositionOccupied(candidate, this))
            continue;
        // The surface test runs only while the unit follows the surface.
        if (m_bUseSurface && !PutOnSurface(&candidate))
            continue;
        *point = candidate;
        return true;
    }
    return false;
}
