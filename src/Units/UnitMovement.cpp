// Movement of a unit: the speed control and the steps of the movement
// commands that its script calls once a frame.
#include <Engine/Unit.h>

#include <Engine/DebugInfo.h>
#include <Engine/Log.h>
#include <Engine/Path.h>
#include <Engine/Surface.h>
#include <Engine/UnitManager.h>

#include <cmath>

namespace
{
// Two floats closer than this count as the same coordinate of a destination.
const float SameDestination = 1.1920929e-7f;

// A sentinel destination with every coordinate at FLT_MAX. Any real destination compares as
// different from it, so storing it forces the next step call to build a path again.
const D3DXVECTOR3 None(FLT_MAX, FLT_MAX, FLT_MAX);
} // namespace

// Turning acceleration off makes the unit move at full speed at once. Turning it on keeps the
// current speed, and UpdateSpeed ramps from there.
void CUnit::SetUseAcceleration(bool use)
{
    if (m_bUseAcceleration && !use)
        m_fSpeed = m_fMaxSpeed;
    m_bUseAcceleration = use;
    if (!use)
        m_fSpeed = m_fMaxSpeed;
}

// Runs once a frame before the unit moves. In automatic mode the speed comes from where the unit
// is along the path. In the other mode the speed ramps toward m_fDestSpeed over time. With
// acceleration off the speed stays as it is, but the collision flag is still cleared.
void CUnit::UpdateSpeed()
{
    m_bCollisionDetected = false;
    if (!m_bUseAcceleration)
        return;
    if (m_accelerationType == AccelerationAutomatic)
    {
        const float length = m_pPath->GetLength();
        const float a = m_fAccelerationDist, d = m_fDecelerationDist;
        const float s = m_fPathDistance;
        float accelerationEnd = a, decelerationLength = d;
        // If the path is too short for both ramps, its length is split between them in the ratio
        // a:d. Example: a=4, d=6, length=5 gives an acceleration part of 2 and a deceleration part
        // of 3.
        if (!(length > a + d))
        {
            accelerationEnd = a * length / (a + d);
            decelerationLength = length - accelerationEnd;
        }
        float speed = m_fMaxSpeed;
        if (s < accelerationEnd)
            speed = (1.0f - s / a) * m_fMinSpeed + (s / a) * m_fMaxSpeed;
        const float r = length - s;
        // r is the distance left to the end of the path. This assignment comes after the
        // acceleration one, so deceleration wins wherever the two ramps overlap.
        if (r < decelerationLength)
            speed = (1.0f - r / d) * m_fMinSpeed + (r / d) * m_fMaxSpeed;
        m_fSpeed = speed;
        return;
    }
    if (m_fSpeed == m_fDestSpeed)
        return;
    const float range = m_fMaxSpeed - m_fMinSpeed;
    const float t = float(m_timer.GetElapsedTime());
    if (m_fSpeed < m_fDestSpeed)
    {
        // The speed changes at range²/(2·distance) per second, times the frame time. Example:
        // range 4 over an acceleration distance of 8 gives 1 per second, so a 0.5 s frame adds
        // 0.5. The clamp below stops it from passing m_fDestSpeed.
        m_fSpeed += std::fabs(t * range * (0.5f / m_fAccelerationDist) * range);
        if (m_fSpeed > m_fDestSpeed)
            m_fSpeed = m_fDestSpeed;
    }
    else
    {
        m_fSpeed -= std::fabs(t * range * (0.5f / m_fDecelerationDist) * range);
        if (m_fSpeed < m_fDestSpeed)
            m_fSpeed = m_fDestSpeed;
    }
}

// Every step call starts with this, so the path works in the movement space of the unit's root
// object.
void CUnit::SetPathSpace()
{
    m_pPath->SetSpace(UnitMovementSpace(m_pRootObject));
}

// GetPositionOnPath takes the distance by pointer and may rewrite it. The direction is copied from
// the path even when the call fails, for example at the end of the path.
bool CUnit::AdvanceOnPath(float step)
{
    m_fPathDistance += step;
    const bool ok = m_pPath->GetPositionOnPath(&m_fPathDistance, &m_position);
    m_direction = m_pPath->m_currentDirection;
    return ok;
}

// Only the first colliding unit is tried for a push-aside. If that fails, distance, position and
// direction go back to their values from before this frame's step, and the unit enters resolve
// from that spot.
void CUnit::CheckCollisions(float step, float savedDistance, const D3DXVECTOR3& savedPosition,
                            const D3DXVECTOR3& savedDirection)
{
    if (!DetectNearbyUnits() || m_collidingUnits.empty())
        return;
    if (PushAside(m_collidingUnits.front()))
        return;
    m_fPathDistance = savedDistance;
    m_position = savedPosition;
    m_direction = savedDirection;
    StartResolve(step);
}

// A wait time of zero means no wait. While the timer is below the wait time the caller skips
// movement. Once the time has passed, the wait is cleared and movement goes on in the same call.
bool CUnit::WaitBlocks()
{
    if (m_fWaitUntil == 0.0f)
        return false;
    if (m_fWaitUntil > float(m_timer.GetTime()))
        return true;
    m_fWaitUntil = 0.0f;
    return false;
}

bool CUnit::BuildGridPath(const D3DXVECTOR3& destination)
{
    // Built in the world, where the grid lies, and carried into the unit's space.
    SetPathSpace();
    return m_pPath->BuildTo(m_position, destination);
}

// The grid-path step. It rebuilds when the destination changes, then moves the unit according to
// its state: moving, resolve or avoid. It restores the unit's height through ApplyTransform at the
// end.
void CUnit::FollowPathStep(const D3DXVECTOR3& destination)
{
    SetPathSpace();
    UpdateSpeed();
    if (WaitBlocks())
        return;
    CrowdStep();
    m_bNearOtherUnit = false;
    m_nearbyUnits.clear();
    // Height before moving, handed to ApplyTransform so the unit's transform keeps it.
    const float z0 = m_position.z;
    const float elapsed = float(m_timer.GetElapsedTime());
    const float step = elapsed * m_fSpeed;

    // Only x and y are compared, so a change in z alone does not rebuild the path. On a frame with
    // a new destination, the unit only builds the path and does not move.
    if (std::fabs(destination.x - m_destination.x) > SameDestination ||
        std::fabs(destination.y - m_destination.y) > SameDestination)
    {
        m_destination = destination;
        m_bArrived = false;
        if (BuildGridPath(destination))
        {
            m_fPathDistance = 0.0f;
            m_state = StateMoving;
            ApplyTransform(z0);
            return;
        }
        if (m_bOutputDebugInfo)
        {
            m_debugStrings.push_back("___Debug_Error: Failed to build path");
            CDebugInfo* debug = CDebugInfo::GetInstance();
            const D3DXVECTOR3 from = ToWorld(m_position), to = ToWorld(destination);
            DrawPathMarker(debug, from, D3DXCOLOR(1, 0, 0, 1), 10.0f);
            DrawPathMarker(debug, to, D3DXCOLOR(1, 0, 0, 1), 10.0f);
            debug->AddLine(from, to, D3DXCOLOR(1, 0, 0, 1));
        }
        // Marking the unit as arrived lets the script go on after a failed build. The None
        // destination makes the next call with the same target try again.
        m_destination = None;
        m_bArrived = true;
        return;
    }

    // Snapshot of the state before this frame's step, restored by CheckCollisions if the unit
    // collides and cannot push the other unit aside.
    const float savedDistance = m_fPathDistance;
    const D3DXVECTOR3 savedPosition = m_position, savedDirection = m_direction;
    if (m_state == StateMoving)
    {
        if (!AdvanceOnPath(step))
        {
            m_position = m_destination;
            m_bArrived = true;
            m_fPathDistance = 0.0f;
        }
        CheckCollisions(step, savedDistance, savedPosition, savedDirection);
        // Checked again because CheckCollisions may have switched the unit to resolve. Avoidance
        // is only looked for while still moving.
        if (m_state == StateMoving)
            if (CUnit* other = FindUnitToAvoid())
            {
                m_state = StateAvoid;
                // Only the unit with the higher id sets the other unit's side, so a pair of units
                // does not both assign it.
                if (m_id > other->m_id)
                    other->m_side = ComputeSide(other);
                // Avoidance lasts at most three seconds of timer time. The end check is at the
                // bottom of the avoid branch.
                m_fAvoidEndTime = float(m_timer.GetTime()) + 3.0f;
            }
    }
    else if (m_state == StateResolve)
    {
        // Reaching the end of the path while resolving rebuilds it toward the stored destination.
        // If that fails, the unit returns to moving without being marked as arrived.
        if (!AdvanceOnPath(step))
        {
            if (!BuildGridPath(m_destination))
            {
                m_state = StateMoving;
                m_bArrived = false;
            }
            m_fPathDistance = 0.0f;
            m_fResolveTimeLeft = 0.0f;
        }
        CheckCollisions(step, savedDistance, savedPosition, savedDirection);
        // When resolve time runs out, the path is rebuilt and the unit returns to moving. After a
        // successful rebuild the destination is set to None, so the next call will build again
        // from wherever the unit then is.
        m_fResolveTimeLeft -= elapsed;
        if (m_fResolveTimeLeft <= 0.0f)
        {
            const bool rebuilt = BuildGridPath(m_destination);
            m_state = StateMoving;
            m_fPathDistance = 0.0f;
            m_fResolveTimeLeft = 0.0f;
            if (rebuilt)
                m_destination = None;
        }
    }
    else if (m_state == StateAvoid)
    {
        // While avoiding, the unit moves along its own, steered direction instead of the path. The
        // path only gives a reference point at the advanced distance, used to measure how far the
        // unit has drifted.
        if (FindUnitToAvoid())
            SteerBySide();
        m_fPathDistance += step;
        D3DXVECTOR3 reference = m_position;
        m_pPath->GetPositionOnPath(&m_fPathDistance, &reference);
        D3DXVec3Normalize(&m_direction, &m_direction);
        m_position += m_direction * step;
        const D3DXVECTOR3 away = m_position - reference;
        // Drifting more than three radii from the path ends avoidance, for example more than 1.5
        // for a radius of 0.5. The None destination then forces a new path from the current
        // position.
        if (D3DXVec3Length(&away) > 3.0f * m_fRadius)
        {
            m_destination = None;
            m_state = StateMoving;
            m_fPathDistance = 0.0f;
            m_fAvoidEndTime = 0.0f;
        }
        CheckCollisions(step, savedDistance, savedPosition, savedDirection);
        if (float(m_timer.GetTime()) > m_fAvoidEndTime)
        {
            m_destination = None;
            m_state = StateMoving;
            m_fAvoidEndTime = 0.0f;
            m_fPathDistance = 0.0f;
        }
    }
    ApplyTransform(z0);
}

// The straight-line step. It has no crowd step and no avoidance: an avoid state is turned back
// into moving. Destinations are compared exactly, without the tolerance used by the grid step.
void CUnit::MoveToStep(const D3DXVECTOR3& destination)
{
    SetPathSpace();
    // Already at the target in x and y: the unit arrives at once, before speed and wait are
    // handled.
    if (destination.x == m_position.x && destination.y == m_position.y)
    {
        m_bArrived = true;
        return;
    }
    UpdateSpeed();
    if (m_state == StateAvoid)
        m_state = StateMoving;
    if (WaitBlocks())
        return;
    const float z0 = m_position.z;
    const float elapsed = float(m_timer.GetElapsedTime());
    const float step = elapsed * m_fSpeed;

    if (destination.x != m_destination.x || destination.y != m_destination.y)
    {
        m_destination = destination;
        m_bArrived = false;
        // If the straight path cannot be built, the destination is cleared but the unit is not
        // marked as arrived.
        if (!m_pPath->BuildStraight(m_position, destination))
        {
            m_destination = None;
            return;
        }
        m_fPathDistance = 0.0f;
        m_state = StateMoving;
        ApplyTransform(z0);
        return;
    }

    const float savedDistance = m_fPathDistance;
    const D3DXVECTOR3 savedPosition = m_position, savedDirection = m_direction;
    if (m_state == StateMoving)
    {
        if (!AdvanceOnPath(step))
        {
            m_position = m_destination;
            m_bArrived = true;
            m_fPathDistance = 0.0f;
        }
        CheckCollisions(step, savedDistance, savedPosition, savedDirection);
    }
    else if (m_state == StateResolve)
    {
        if (!AdvanceOnPath(step))
        {
            if (!m_pPath->BuildStraight(m_position, m_destination))
            {
                m_state = StateMoving;
                m_bArrived = false;
            }
            m_fPathDistance = 0.0f;
            m_fResolveTimeLeft = 0.0f;
        }
        CheckCollisions(step, savedDistance, savedPosition, savedDirection);
        m_fResolveTimeLeft -= elapsed;
        if (m_fResolveTimeLeft <= 0.0f)
        {
            const bool rebuilt = m_pPath->BuildStraight(m_position, m_destination);
            m_state = StateMoving;
            m_fPathDistance = 0.0f;
            m_fResolveTimeLeft = 0.0f;
            if (rebuilt)
                m_destination = None;
        }
    }
    ApplyTransform(z0);
}

// Follows a path built from the current position through a and b. The full vectors, z included,
// decide whether to rebuild. On arrival the unit snaps to b.
void CUnit::FollowRoundPathStep(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    SetPathSpace();
    UpdateSpeed();
    if (m_state == StateAvoid)
        m_state = StateMoving;
    if (WaitBlocks())
        return;
    const float z0 = m_position.z;
    const float elapsed = float(m_timer.GetElapsedTime());
    const float step = elapsed * m_fSpeed;

    if (a != m_roundPointA || b != m_roundPointB)
    {
        m_roundPointA = a;
        m_roundPointB = b;
        m_bArrived = false;
        if (!m_pPath->BuildRoundPath(m_position, a, b))
        {
            m_roundPointA = None;
            m_roundPointB = None;
            return;
        }
        m_fPathDistance = 0.0f;
        m_state = StateMoving;
        ApplyTransform(z0);
        return;
    }

    const float savedDistance = m_fPathDistance;
    const D3DXVECTOR3 savedPosition = m_position, savedDirection = m_direction;
    if (m_state == StateMoving)
    {
        if (!AdvanceOnPath(step))
        {
            m_position = b;
            m_bArrived = true;
            m_fPathDistance = 0.0f;
        }
        CheckCollisions(step, savedDistance, savedPosition, savedDirection);
    }
    else if (m_state == StateResolve)
    {
        if (!AdvanceOnPath(step))
        {
            if (!m_pPath->BuildRoundPath(m_position, m_roundPointA, m_roundPointB))
            {
                m_roundPointA = None;
                m_roundPointB = None;
                m_state = StateMoving;
                m_bArrived = false;
            }
            m_fPathDistance = 0.0f;
            m_fResolveTimeLeft = 0.0f;
        }
        CheckCollisions(step, savedDistance, savedPosition, savedDirection);
        m_fResolveTimeLeft -= elapsed;
        if (m_fResolveTimeLeft <= 0.0f)
        {
            // Unlike the other steps, a successful rebuild here keeps the stored points. Only a
            // failure clears them, so that the next call rebuilds.
            const bool rebuilt = m_pPath->BuildRoundPath(m_position, m_roundPointA, m_roundPointB);
            if (!rebuilt)
            {
                m_roundPointA = None;
                m_roundPointB = None;
            }
            m_state = StateMoving;
            m_fPathDistance = 0.0f;
            m_fResolveTimeLeft = 0.0f;
        }
    }
    ApplyTransform(z0);
}

// Advances along whatever path is set, with no destination check, wait, collision handling or
// avoidance. The direction changes only while still on the path. Arrival is reported once
// GetPositionOnPath fails.
void CUnit::Move()
{
    SetPathSpace();
    UpdateSpeed();
    m_state = StateMoving;
    const float z0 = m_position.z;
    float distance = m_fPathDistance + float(m_timer.GetElapsedTime()) * m_fSpeed;
    const bool ok = m_pPath->GetPositionOnPath(&distance, &m_position);
    if (ok)
        m_direction = m_pPath->m_currentDirection;
    m_bArrived = !ok;
    m_fPathDistance = distance;
    ApplyTransform(z0);
}

// A destination within tolerance of the current one in x and y is accepted without rebuilding. A
// failed build clears the destination and returns false, leaving the unit not arrived.
bool CUnit::SetDestination(const D3DXVECTOR3& destination)
{
    if (std::fabs(destination.x - m_destination.x) <= SameDestination &&
        std::fabs(destination.y - m_destination.y) <= SameDestination)
        return true;
    m_destination = destination;
    m_bArrived = false;
    if (BuildGridPath(destination))
    {
        m_state = StateMoving;
        m_fPathDistance = 0.0f;
        return true;
    }
    m_destination = None;
    return false;
}

// Places the unit directly at a distance along its path. It is refused if no position can be found
// there, or if the unit manager reports the spot occupied by another unit.
bool CUnit::SetDistanceOnPath(float distance)
{
    SetPathSpace();
    D3DXVECTOR3 point = m_position;
    float wrapped = distance;
    if (!m_pPath->GetPositionOnPath(&wrapped, &point))
    {
        PrintToLog(&g_Log, "Warning unable to set new path position, failed to get position from path.\n");
        LogNameLine();
        return false;
    }
    if (m_pManager && m_pManager->IsPositionOccupied(point, this))
    {
        PrintToLog(&g_Log, "Warning unable to set new path position, collisions detected.\n");
        LogNameLine();
        return false;
    }
    m_fPathDistance = wrapped;
    m_position = point;
    m_direction = m_pPath->m_currentDirection;
    // Arrival uses the requested distance, not the one the path may have rewritten. It counts only
    // when the request equals the path length exactly.
    m_bArrived = distance == m_pPath->GetLength();
    if (m_bUseSurface)
        PutOnSurface(&m_position);
    ApplyTransform(m_position.z);
    return true;
}

// Copies the manager's named path into the unit's space, then builds a transition of
// transitionLength from the unit's current distance onto it. Afterwards the unit is put at the
// start of the new path. distanceOnPath, if given, receives where the transition joins the copied
// path.
bool CUnit::BuildIntermediatePath(const std::string& pathName, float transitionLength, float* distanceOnPath)
{
    CPath* custom = m_pManager ? m_pManager->FindCustomPath(pathName) : nullptr;
    if (!custom)
    {
        PrintToLog(&g_Log, "Error at function CUnit::BuildIntermediatePath, no path with name %s.\n", pathName.c_str());
        LogNameLine();
        return false;
    }
    // The manager's paths lie in the world; the transition is built in the unit's space.
    CPath carried = *custom;
    if (!carried.CarryInto(UnitMovementSpace(m_pRootObject)))
    {
        PrintToLog(&g_Log, "Error at function CUnit::BuildIntermediatePath, path %s cannot be carried into the unit's "
                           "space.\n",
                   pathName.c_str());
        LogNameLine();
        return false;
    }
    SetPathSpace();
    float onPath = 0.0f;
    if (!m_pPath->BuildIntermediatePath(m_fPathDistance, &carried, &onPath, transitionLength))
    {
        PrintToLog(&g_Log, "Error at function CUnit::BuildIntermediatePath failed to build path.\n");
        LogNameLine();
        return false;
    }
    SetDistanceOnPath(0.0f);
    if (distanceOnPath)
        *distanceOnPath = onPath;
    return true;
}

// Replaces the unit's path with a copy carried into its space. The distance along the path and the
// position are left unchanged.
bool CUnit::SetCustomPath(const std::string& pathName)
{
    CPath* custom = m_pManager ? m_pManager->FindCustomPath(pathName) : nullptr;
    if (!custom)
    {
        PrintToLog(&g_Log, "Failed to set custom path '%s' (doesn't exist)\n", pathName.c_str());
        return false;
    }
    // The manager's paths lie in the world; the unit's copy lies in its space.
    CPath carried = *custom;
    if (!carried.CarryInto(UnitMovementSpace(m_pRootObject)))
    {
        PrintToLog(&g_Log, "Failed to set custom path '%s' (cannot be carried into the unit's space)\n",
                   pathName.c_str());
        return false;
    }
    *m_pPath = carried;
    m_bArrived = false;
    return true;
}
