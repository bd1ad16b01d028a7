/*
 * Vertical cylinder obstacles built from scene objects, with every test done in the horizontal xy
 * plane and the axis along z. Each query first copies the object's current world position, so a
 * moving object is tracked without any separate update. The factory looks objects up by name in
 * its scene and returns a new obstacle that it keeps no reference to.
 */
#include "Engine/Boids.h"

#include "Engine/DebugInfo.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Scene.h"

#include <cmath>

#include "NatureMath.h"

// A t of 0 yields b and a t of 1 yields a.
float Lerp(float t, float a, float b)
{
    return (1.0f - t) * b + t * a;
}

// Obstacles start enabled at the origin.
IObstacle::IObstacle() : m_bEnabled(1), m_vPosition(0.0f, 0.0f, 0.0f)
{
}

CylinderObstacle::CylinderObstacle(GeomObject* object) : m_pObject(object)
{
    m_vPosition = *object->GetWorldPosition();
    D3DXVECTOR3 low, high;
    object->GetBoundingBoxMin(&low, false);
    object->GetBoundingBoxMax(&high, false);
    // Height is the z extent and radius half the y extent; the x extent is not used. A y range of
    // -2 to 2 gives radius 2.
    m_fHeight = high.z - low.z;
    m_fRadius = (high.y - low.y) * 0.5f;
}

void CylinderObstacle::UpdatePosition()
{
    m_vPosition = *m_pObject->GetWorldPosition();
}

// Horizontal distance from the axis minus the radius, negative inside the cylinder; height is
// ignored.
float CylinderObstacle::GetDistance(D3DXVECTOR3 p)
{
    UpdatePosition();
    const float dx = p.x - m_vPosition.x, dy = p.y - m_vPosition.y;
    return std::sqrt(dx * dx + dy * dy) - m_fRadius;
}

// Strict test, so a point on the surface is outside; the cylinder is unbounded in z here.
bool CylinderObstacle::Contains(D3DXVECTOR3 p)
{
    UpdatePosition();
    const float dx = m_vPosition.x - p.x, dy = m_vPosition.y - p.y;
    return m_fRadius > std::sqrt(dx * dx + dy * dy);
}

// On course when the horizontal heading lies within the cone from p that just touches the circle:
// radius 1 at distance 1 gives a limit of a quarter of a half turn, about 0.785 radians.
bool CylinderObstacle::IsOnCourse(D3DXVECTOR3 p, D3DXVECTOR3 d)
{
    UpdatePosition();
    D3DXVECTOR3 v(m_vPosition.x - p.x, m_vPosition.y - p.y, 0.0f);
    const float distance = D3DXVec3Length(&v);
    v = NatureMath::Normalized(v);
    const D3DXVECTOR3 w(d.x, d.y, 0.0f);
    D3DXVECTOR3 cross;
    D3DXVec3Cross(&cross, &v, &w);
    const float angle = std::atan2(D3DXVec3Length(&cross), D3DXVec3Dot(&v, &w));
    // On the axis the limit is a quarter turn.
    const float limit = distance > 0.0f ? std::atan(m_fRadius / distance) : 1.5707964f;
    return angle <= limit;
}

// The side is the heading turned a quarter turn clockwise. Heading +x gives side (0, -1); with the
// centre at +y the angle to the centre is a half turn, so that side, away from the centre, is
// returned.
D3DXVECTOR3 CylinderObstacle::GetAvoidanceDirection(D3DXVECTOR3 p, D3DXVECTOR3 d)
{
    UpdatePosition();
    const D3DXVECTOR3 away = NatureMath::Normalized(D3DXVECTOR3(p.x - m_vPosition.x, p.y - m_vPosition.y, 0.0f));
    const D3DXVECTOR3 heading = NatureMath::Normalized(D3DXVECTOR3(d.x, d.y, 0.0f));
    const D3DXVECTOR3 side = NatureMath::Normalized(D3DXVECTOR3(heading.y, -heading.x, 0.0f));
    const D3DXVECTOR3 towards = -away;
    D3DXVECTOR3 cross;
    D3DXVec3Cross(&cross, &towards, &side);
    const float angle = std::atan2(D3DXVec3Length(&cross), D3DXVec3Dot(&towards, &side));
    return angle > 1.5707964f ? side : -side;
}

void CylinderObstacle::Draw()
{
    UpdatePosition();
    CDebugInfo* debug = CDebugInfo::GetInstance();
    const D3DXCOLOR white(1.0f, 1.0f, 1.0f, 1.0f);
    const D3DXVECTOR3& c = m_vPosition;
    D3DXVECTOR3 lastBottom(c.x + m_fRadius, c.y, c.z);
    D3DXVECTOR3 lastTop(c.x + m_fRadius, c.y, c.z + m_fHeight);
    // Eighteen steps of 20 degrees; step 18 lands back on the starting angle and closes both
    // rings.
    for (int k = 1; k <= 18; ++k)
    {
        const float theta = 20.0f * k * 3.1415927f / 180.0f;
        const float x = c.x + m_fRadius * std::cos(theta), y = c.y + m_fRadius * std::sin(theta);
        const D3DXVECTOR3 bottom(x, y, c.z), top(x, y, c.z + m_fHeight);
        debug->AddLine(bottom, top, white);
        debug->AddLine(lastBottom, bottom, white);
        debug->AddLine(lastTop, top, white);
        lastBottom = bottom;
        lastTop = top;
    }
}

// Returns null, with a log line, when there is no scene or no object of that name.
CylinderObstacle* ObstacleFactory::CreateCylinderObstacle(const std::string& name)
{
    GeomObject* object = m_pScene ? m_pScene->GetGeomObject(name) : nullptr;
    if (!object)
    {
        PrintToLog(&g_Log, "Error trying to add null as cylinder obstacle. No object with name \"%s\"\n", name.c_str());
        return nullptr;
    }
    return new CylinderObstacle(object);
}
