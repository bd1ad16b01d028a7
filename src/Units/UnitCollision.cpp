// Keeping units apart: near and overlapping units, pushing aside, the
// resolve arc, head-on avoidance and the crowd pause.
#include <Engine/Unit.h>

#include <Engine/Geometry.h>
#include <Engine/Path.h>
#include <Engine/Surface.h>
#include <Engine/UnitManager.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "UnitHelpers.h"

namespace
{
// Tolerance below which the time stamps m_fLowFactorSince and m_fPauseEnd count as unset; both use
// 0 to mean "not running".
const float Epsilon = 1.1920929e-7f;

// Unsigned angle in radians, from 0 to pi, taken as atan2 of the cross product's length and the
// dot product; neither vector needs to be normalised, because both terms scale alike.
float VectorAngle(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    D3DXVECTOR3 cross;
    D3DXVec3Cross(&cross, &a, &b);
    return std::atan2(D3DXVec3Length(&cross), D3DXVec3Dot(&a, &b));
}

// Full 3D distance; DistanceXY is the one that leaves z out.
float Distance3(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    const D3DXVECTOR3 d = a - b;
    return D3DXVec3Length(&d);
}
} // namespace

// Runs each frame. The crowd factor falls by 0.25 per second while the unit is near another or
// resolving, rises otherwise, and is clamped to [0,1]. DetectNearbyUnits scales the colliding
// radii by it, so a crowded unit collides at a smaller effective size. When the factor stays low
// for a second, the unit pauses by slowing down.
void CUnit::CrowdStep()
{
    const float t = float(m_timer.GetElapsedTime());
    const float now = float(m_timer.GetTime());
    // Example: from 1.0 it takes 3.6 seconds of crowding (0.9 / 0.25) to drop below 0.1.
    if (m_bNearOtherUnit || m_state == StateResolve)
        m_fCrowdFactor -= 0.25f * t;
    else
        m_fCrowdFactor += 0.25f * t;
    // The first frame below 0.1 arms a one-second timer; later low frames leave it alone, and a
    // factor back at 0.1 or more disarms it.
    if (m_fCrowdFactor < 0.1f)
    {
        if (m_fLowFactorSince <= Epsilon)
            m_fLowFactorSince = now + 1.0f;
    }
    else
        m_fLowFactorSince = 0.0f;
    // The clamp comes after the threshold test, so a factor pushed below zero still counts as low.
    m_fCrowdFactor = std::min(1.0f, std::max(0.0f, m_fCrowdFactor));

    if (m_fPauseEnd <= Epsilon)
    {
        if (m_fLowFactorSince > Epsilon && now > m_fLowFactorSince)
        {
            // The timer is disarmed whether or not the unit slows; if the factor stays low, the
            // next frame arms it again one second ahead.
            m_fLowFactorSince = 0.0f;
            bool othersSlowed = false;
            for (CUnit* other : m_nearbyUnits)
                othersSlowed = othersSlowed || other->m_bSpeedSaved;
            if (!othersSlowed)
            {
                // For rand() from 0 to 32767 the factor runs from 0.5 to 0.75, and the pause lasts
                // at least three seconds. The unit slows only when no nearby unit already holds a
                // saved speed.
                SlowDown(float(rand()) / 32767.0f * 0.25f + 0.5f);
                m_fPauseEnd = now + 3.0f;
            }
        }
    }
    else if (now > m_fPauseEnd && !m_bNearOtherUnit)
    {
        // The pause ends only after its time and once no unit is near. Resetting the factor to 1
        // gives back the full colliding radius, and the saved speed is restored.
        m_fPauseEnd = 0.0f;
        m_fCrowdFactor = 1.0f;
        RestoreMovement();
    }
}

// Scans all of the manager's units in world space. A unit within twice the sum of the radii is
// marked near and added to m_nearbyUnits, which this scan only adds to. A unit closer than the sum
// of the radii, each scaled by its own crowd factor, collides. Example: radii 1 and 1 with factors
// 1 and 0.5 give near below 4 and colliding below 1.5.
bool CUnit::DetectNearbyUnits()
{
    m_collidingUnits.clear();
    if (m_pManager)
        for (CUnit* other : m_pManager->m_units)
        {
            if (other == this)
                continue;
            // Units may move in differently scaled spaces: they meet in the world.
            const float d = DistanceXY(other->GetWorldPosition(), GetWorldPosition());
            const float otherRadius = other->GetWorldRadius(), radius = GetWorldRadius();
            if (d < 2.0f * (otherRadius + radius))
            {
                m_bNearOtherUnit = true;
                m_nearbyUnits.insert(other);
            }
            if (d < otherRadius * other->m_fCrowdFactor + radius * m_fCrowdFactor)
                m_collidingUnits.push_back(other);
        }
    if (!m_collidingUnits.empty())
    {
        m_bCollisionDetected = true;
        return true;
    }
    // Without collisions, a unit blocked by a failed avoid arc is unblocked and asks for its
    // animation back.
    if (m_bBlocked)
    {
        m_bBlocked = false;
        m_bRestoreAnimation = true;
    }
    m_bCollisionDetected = false;
    return false;
}

// Drops every pointer to the unit from both lists; the manager calls it for each unit when another
// is removed.
void CUnit::ForgetUnit(CUnit* other)
{
    m_nearbyUnits.erase(other);
    m_collidingUnits.erase(std::remove(m_collidingUnits.begin(), m_collidingUnits.end(), other),
                           m_collidingUnits.end());
}

// Moves the other unit aside. This happens only if pushing is on and this unit's id is not lower
// than the other's, so of two pushing units the higher id pushes. The other keeps its distance
// along this unit's heading and is offset sideways so its centre lies 1.01 times the sum of the
// radii from this unit's centre.
bool CUnit::PushAside(CUnit* other)
{
    if (!other || !m_bPushLowerPriority || m_id < other->m_id)
        return false;
    D3DXVECTOR3 d = FromWorld(other->GetWorldPosition()) - m_position;
    d.z = 0.0f;
    const float distance = D3DXVec3Length(&d);
    D3DXVec3Normalize(&d, &d);
    D3DXVECTOR3 heading(m_direction.x, m_direction.y, 0.0f);
    D3DXVec3Normalize(&heading, &heading);
    const float theta = VectorAngle(heading, d);
    // A perpendicular to the heading, flipped toward the side the other already lies on.
    D3DXVECTOR3 side(heading.y, -heading.x, 0.0f);
    if (VectorAngle(side, d) > D3DX_PI / 2.0f)
        side = -side;
    const float along = std::cos(theta) * distance;
    // The other's radius in this unit's space (a space squashed flat keeps it as it is).
    const float scale = SpaceScale();
    const float otherRadius = scale > 1e-6f ? other->GetWorldRadius() / scale : other->m_fRadius;
    const float reach = (otherRadius + m_fRadius) * 1.01f;
    // Example: radii 1 and 1 give a reach of 2.02; with the other 1 ahead (along = 1), lateral =
    // sqrt(4.0804 - 1) ≈ 1.755. When along exceeds reach, lateral is 0 and the other stays
    // straight ahead.
    const float lateral = std::sqrt(std::max(0.0f, reach * reach - along * along));
    const D3DXVECTOR3 place = m_position + heading * along + side * lateral;
    // The place is in this unit's space, so it goes through world space into the other unit's
    // space.
    return other->TryPlaceAt(other->FromWorld(ToWorld(place)));
}

// Refused when any other unit covers the point. On success the unit's movement is reset: it is set
// to Moving, its destination is set to FLT_MAX, a half-second wait starts, the path distance and
// resolve time are cleared, and the transform takes the new height.
bool CUnit::TryPlaceAt(const D3DXVECTOR3& point)
{
    D3DXVECTOR3 place = point;
    if (m_bUseSurface)
        PutOnSurface(&place);
    if (m_pManager && m_pManager->IsPositionOccupied(place, this))
        return false;
    m_position = place;
    m_state = StateMoving;
    m_destination = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
    m_fWaitUntil = float(m_timer.GetTime()) + 0.5f;
    m_fPathDistance = 0.0f;
    m_fResolveTimeLeft = 0.0f;
    ApplyTransform(place.z);
    return true;
}

// Only the first colliding unit is avoided. The state becomes Resolve even when no arc could
// start, and m_bBlocked records that failure.
void CUnit::StartResolve(float step)
{
    if (m_collidingUnits.empty())
        return;
    CUnit* other = m_collidingUnits.front();
    // A moving other gives a freshly computed side; otherwise the side last stored in the other
    // unit is reused.
    const int side = other->m_state == StateMoving ? ComputeSide(other) : other->m_side;
    bool started;
    if (m_bAllowPriorityWhileResolving && other->m_id > m_id)
    {
        // When yielding to a higher id, the arc is set up without stepping along it, and a 0.3 s
        // wait begins.
        started = BuildAvoidPath(0.0f, other, side);
        m_fWaitUntil = float(m_timer.GetTime()) + 0.3f;
    }
    else
        started = BuildAvoidPath(step, other, side);
    m_state = StateResolve;
    if (m_bBlocked && started)
        m_bRestoreAnimation = true;
    m_bBlocked = !started;
}

int CUnit::ComputeSide(CUnit* other)
{
    const D3DXVECTOR3 toOther = FromWorld(other->GetWorldPosition()) - m_position;
    const D3DXVECTOR3 perpendicular(m_direction.y, -m_direction.x, 0.0f);
    // Side 1 when the other lies within a right angle of the perpendicular (heading.y,
    // -heading.x), side 2 otherwise; SteerBySide reads the stored value.
    m_side = VectorAngle(toOther, perpendicular) > D3DX_PI / 2.0f ? 2 : 1;
    return m_side;
}

// Makes the unit's path a type 4 arc around the other unit. Its radius is 1.01 times their
// distance, and it starts at the angle pointing from the other unit to this one. It then tries to
// advance step along the arc; if that fails or lands on another unit, the saved position,
// direction and path distance come back and false is returned.
bool CUnit::BuildAvoidPath(float step, CUnit* other, int side)
{
    m_fPathDistance = 0.0f;
    const D3DXVECTOR3 otherPosition = FromWorld(other->GetWorldPosition());
    const D3DXVECTOR3 toOther = otherPosition - m_position;
    const float theta = VectorAngle(m_direction, toOther);

    SetPathSpace();
    CPath& path = *m_pPath;
    path.m_type = 4;
    path.m_arcCentre = otherPosition;
    path.m_straightStart = m_position;
    path.m_bLoop = false;
    path.m_fArcRadius = Distance3(m_position, otherPosition) * 1.01f;
    D3DXVECTOR3 away = m_position - otherPosition;
    D3DXVec3Normalize(&away, &away);
    float yaw = 0.0f, pitch = 0.0f;
    DirectionToYawPitch(away, &yaw, &pitch);
    path.m_fArcStartAngle = yaw;
    // The random factor runs from 0.8 to 1.2. Example: heading straight at the other (theta 0)
    // gives a base sweep of pi; theta of pi/2 or more gives the floor of 0.5.
    path.m_fArcSweep = (float(rand()) / 32767.0f * 0.40000004f + 0.8f) * std::max(0.5f, D3DX_PI - 2.0f * theta);
    path.m_arcSide = side;
    // Half the arc length over the speed. Example: radius 2, sweep pi and speed 1 give about 3.14
    // s; zero speed gives 0.
    m_fResolveTimeLeft = m_fSpeed != 0.0f ? path.m_fArcRadius * path.m_fArcSweep / m_fSpeed * 0.5f : 0.0f;

    const D3DXVECTOR3 savedPosition = m_position, savedDirection = m_direction;
    m_fPathDistance = step;
    if (path.GetPositionOnPath(&m_fPathDistance, &m_position))
    {
        m_direction = path.m_currentDirection;
        if (!m_pManager || !m_pManager->IsOverlappingAnyUnit(this))
            return true;
    }
    m_position = savedPosition;
    m_direction = savedDirection;
    m_fPathDistance = 0.0f;
    return false;
}

// Among units with avoiding enabled that IsHeadOn accepts, returns the one nearest in 3D world
// distance. Returns null when there is none, when this unit has avoiding off, or when it has no
// manager.
CUnit* CUnit::FindUnitToAvoid()
{
    if (!m_bAllowAvoiding || !m_pManager)
        return nullptr;
    CUnit* nearest = nullptr;
    float best = 0.0f;
    for (CUnit* other : m_pManager->m_units)
    {
        if (other == this || !other->m_bAllowAvoiding || !IsHeadOn(other))
            continue;
        const float distance = Distance3(other->GetWorldPosition(), GetWorldPosition());
        if (!nearest || distance < best)
        {
            nearest = other;
            best = distance;
        }
    }
    return nearest;
}

bool CUnit::IsHeadOn(CUnit* other)
{
    const D3DXVECTOR3 direction = GetWorldDirection(), position = GetWorldPosition();
    // The two world headings must be within 0.34906587 rad of opposite.
    if (std::fabs(VectorAngle(direction, other->GetWorldDirection()) - D3DX_PI) > 0.34906587f)
        return false;
    D3DXVECTOR3 toOther = other->GetWorldPosition() - position;
    D3DXVec3Normalize(&toOther, &toOther);
    // The other must lie within 0.17453294 rad of straight ahead, and be no farther than ten world
    // radii.
    if (VectorAngle(direction, toOther) > 0.17453294f)
        return false;
    return Distance3(other->GetWorldPosition(), position) <= 10.0f * GetWorldRadius();
}

void CUnit::SteerBySide()
{
    // The turn is rotation speed times elapsed time, counter-clockwise about z for side 1 and
    // clockwise otherwise; renormalising keeps rounding from changing the length.
    const float angle = m_fRotationSpeed * float(m_timer.GetElapsedTime()) * (m_side == 1 ? 1.0f : -1.0f);
    D3DXMATRIX rotation;
    D3DXMatrixRotationZ(&rotation, angle);
    D3DXVec3TransformNormal(&m_direction, &m_direction, &rotation);
    D3DXVec3Normalize(&m_direction, &m_direction);
}

void CUnit::SlowDown(float factor)
{
    // Only the first slowdown saves the speed, so RestoreMovement returns to the speed from before
    // any slowing.
    if (m_bSpeedSaved)
        return;
    m_fSavedSpeed = m_fSpeed;
    m_bSpeedSaved = true;
    m_fSpeed *= factor;
}

void CUnit::RestoreMovement()
{
    if (m_bSpeedSaved)
        m_fSpeed = m_fSavedSpeed;
    m_bSpeedSaved = false;
}

// True when the other lies within half of m_fFOV on either side of the world heading; null or
// itself gives false.
bool CUnit::IsUnitInFOV(CUnit* other)
{
    if (!other || other == this)
        return false;
    D3DXVECTOR3 toOther = other->GetWorldPosition() - GetWorldPosition();
    D3DXVec3Normalize(&toOther, &toOther);
    return VectorAngle(GetWorldDirection(), toOther) <= m_fFOV * 0.5f;
}
