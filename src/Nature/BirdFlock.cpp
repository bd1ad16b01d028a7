/*
 * Flies a small flock of cloned bird models along random smooth paths inside a vertical cylinder
 * given by a centre, a radius and a height along z. BirdPath builds each path from its start just
 * inside the rim, which points at the centre, until a point lies outside the rim. It keeps the
 * points, Hermite tangents and cumulative arc lengths in three parallel vectors, and turns a time
 * into a position, heading and banked transform by speed and arc length. BirdFlock keeps m_Active,
 * m_Sizes and the front of m_Birds aligned by index. Update moves and fades each flying bird,
 * recycles finished ones and starts new paths at a fixed interval. Render then draws them
 * alpha-blended with fog scaled by their alpha.
 */
#include "Engine/BirdFlock.h"

#include "Engine/DebugInfo.h"
#include "Engine/DeviceManager.h"
#include "Engine/Effect/Material.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Mesh.h"
#include "Engine/Scene.h"
#include "Engine/TexMap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "NatureMath.h"

using NatureMath::Normalized;
using NatureMath::UnitRandom;

namespace
{

float RandomSign()
{
    // The low bit of std::rand() picks the sign, so each call yields +1 or -1.
    return (std::rand() & 1) ? 1.0f : -1.0f;
}

D3DXVECTOR3 Hermite(const D3DXVECTOR3& p0, const D3DXVECTOR3& t0, const D3DXVECTOR3& p1, const D3DXVECTOR3& t1,
                    float s)
{
    // Cubic Hermite basis: s=0 gives p0 and s=1 gives p1, with t0 and t1 as the end derivatives;
    // at s=0.5 the weights are 0.5, 0.125, 0.5 and -0.125.
    const float s2 = s * s, s3 = s2 * s;
    return p0 * (2 * s3 - 3 * s2 + 1) + t0 * (s3 - 2 * s2 + s) + p1 * (-2 * s3 + 3 * s2) + t1 * (s3 - s2);
}

bool StrictlyInside(const ObstacleBox& box, const D3DXVECTOR3& p)
{
    // Strict comparisons, so a point lying exactly on a face does not count as blocked.
    return box.min.x < p.x && p.x < box.max.x && box.min.y < p.y && p.y < box.max.y && box.min.z < p.z &&
           p.z < box.max.z;
}

BYTE ToByte(float x)
{
    // Clamps to [0,1] and rounds to nearest, so 0.5 maps to 128.
    if (x >= 1.0f)
        return 255;
    if (x <= 0.0f)
        return 0;
    return static_cast<BYTE>(static_cast<int>(x * 255.0f + 0.5f));
}
} // namespace

BirdPath::BirdPath(float speed, float tangentLength, float stepLength)
    : m_vCentre(0.0f, 0.0f, 0.0f), m_fRadius(0.0f), m_fHeight(0.0f), m_fSpeed(speed),
      m_fTangentLength(tangentLength), m_fStepLength(stepLength), m_fBank(0.0f), m_bFinished(false),
      m_fCacheStart(0.0f), m_fCacheEnd(0.0f), m_nCacheIndex(0)
{
    // Kept as identity until GetTransform meets a non-vertical direction.
    D3DXMatrixIdentity(&m_Orientation);
}

void BirdPath::SetArea(const D3DXVECTOR3& centre, float radius, float height)
{
    m_vCentre = centre;
    m_fRadius = radius;
    m_fHeight = height;
}

D3DXVECTOR3 BirdPath::RandomStart() const
{
    // Maps std::rand() onto an angle that reaches 2π when it returns 32767.
    const float angle = std::rand() * (D3DX_PI / 32767.0f) * 2.0f;
    const float dz = m_fHeight * UnitRandom() - m_fHeight / 2.0f;
    // The 0.01 inset keeps the start inside the rim, so Generate's loop runs at least once.
    return D3DXVECTOR3(m_vCentre.x + std::cos(angle) * (m_fRadius - 0.01f),
                       m_vCentre.y + std::sin(angle) * (m_fRadius - 0.01f), m_vCentre.z + dz);
}

D3DXVECTOR3 BirdPath::RandomStep(const D3DXVECTOR3& point, const D3DXVECTOR3& tangent) const
{
    // A product of three random factors biases the turn toward zero, up to a quarter turn either
    // way.
    float turn = UnitRandom();
    turn *= UnitRandom();
    turn *= UnitRandom();
    turn *= (D3DX_PI / 2.0f) * RandomSign();
    // Four factors bias the climb even harder toward level flight, up to π/4 either way.
    float climb = UnitRandom();
    climb *= UnitRandom();
    climb *= UnitRandom();
    climb *= UnitRandom();
    climb *= (D3DX_PI / 4.0f) * RandomSign();
    // A horizontal axis across the tangent, so rotating about it pitches the heading up or down.
    const D3DXVECTOR3 axis(tangent.y, -tangent.x, 0.0f);
    D3DXMATRIX pitch, yaw, rotation;
    // A vertical tangent has no axis across it: it only turns.
    if (NatureMath::IsZero(axis))
        D3DXMatrixIdentity(&pitch);
    else
        D3DXMatrixRotationAxis(&pitch, &axis, climb);
    D3DXMatrixRotationZ(&yaw, turn);
    // Pitch is applied first, then the yaw about z.
    D3DXMatrixMultiply(&rotation, &pitch, &yaw);
    D3DXVECTOR3 direction;
    D3DXVec3TransformNormal(&direction, &tangent, &rotation);
    // Every candidate point lies exactly m_fStepLength from the current point.
    return point + Normalized(direction) * m_fStepLength;
}

bool BirdPath::IsBeyondRim(const D3DXVECTOR3& point) const
{
    const float dx = point.x - m_vCentre.x, dy = point.y - m_vCentre.y;
    // Only the horizontal distance counts; height never ends a path.
    return std::sqrt(dx * dx + dy * dy) > m_fRadius;
}

bool BirdPath::NextPoint()
{
    // Needs a non-empty path; Restart guarantees one point.
    const D3DXVECTOR3 p = m_Points.back();
    const D3DXVECTOR3 t = m_Tangents.back();
    const float tangentLength = D3DXVec3Length(&t);
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        const D3DXVECTOR3 q = RandomStep(p, t);
        const D3DXVECTOR3 chord = q - p;
        const float chordLength = D3DXVec3Length(&chord);
        // Cosine of the angle between chord and old tangent; a zero-length vector falls back to 1.
        float cosine = chordLength > 0.0f && tangentLength > 0.0f
                           ? D3DXVec3Dot(&chord, &t) / (chordLength * tangentLength)
                           : 1.0f;
        cosine = std::max(-1.0f, std::min(1.0f, cosine));
        // cos(acos(x)) is x, so c is the length of t projected onto the chord.
        const float c = std::cos(std::acos(cosine)) * tangentLength;
        // 2c·chord̂ − t mirrors t about the chord; e.g. t=(1,0,0) and chord (1,1,0) give (0,1,0),
        // then rescaled to m_fTangentLength.
        const D3DXVECTOR3 next = Normalized(Normalized(chord) * (2.0f * c) - t) * m_fTangentLength;
        const float dz = q.z - m_vCentre.z;
        // Candidates outside the height band are rejected and another random step is tried.
        if (dz < -m_fHeight / 2.0f || dz > m_fHeight / 2.0f)
            continue;
        bool blocked = false;
        if (!m_Obstacles.empty())
            for (float s = 0.0f; s <= 1.0f && !blocked; s += 0.1f)
            {
                const D3DXVECTOR3 sample = Hermite(p, t, q, next, s);
                for (const ObstacleBox& box : m_Obstacles)
                    if (StrictlyInside(box, sample))
                    {
                        blocked = true;
                        break;
                    }
            }
        if (blocked)
            continue;
        // Approximates the segment's arc length by summing chords between samples 0.01 apart in s.
        float length = 0.0f;
        D3DXVECTOR3 previous = p;
        for (float s = 0.0f; s < 1.0f; s += 0.01f)
        {
            const D3DXVECTOR3 point = Hermite(p, t, q, next, s);
            const D3DXVECTOR3 step = point - previous;
            length += D3DXVec3Length(&step);
            previous = point;
        }
        // m_Lengths holds the distance from the path start to each point, with m_Lengths[0] = 0.
        const float total = m_Lengths.back() + length;
        m_Points.push_back(q);
        m_Tangents.push_back(next);
        m_Lengths.push_back(total);
        return true;
    }
    // After ten rejected candidates the path is left unchanged.
    return false;
}

void BirdPath::Restart()
{
    m_Points.clear();
    m_Tangents.clear();
    m_Lengths.clear();
    const D3DXVECTOR3 start = RandomStart();
    m_Points.push_back(start);
    // The first tangent aims at the centre, so the path heads inward.
    m_Tangents.push_back(Normalized(m_vCentre - start) * m_fTangentLength);
    m_Lengths.push_back(0.0f);
}

void BirdPath::Generate()
{
    Restart();
    size_t failures = 0;
    int tries = 0;
    while (!IsBeyondRim(m_Points.back()))
    {
        // A region no step fits in (no height, boxes everywhere) ends the path where it is.
        if (++tries > MaxGenerationTries)
            break;
        // An over-long path is thrown away and started again.
        if (m_Points.size() > 500)
        {
            Restart();
            failures = 0;
            continue;
        }
        if (NextPoint())
            continue;
        // failures resets only on restart, not on success, so each failure backtracks further: the
        // third failure removes three points.
        ++failures;
        const size_t remove = std::min(failures, m_Points.size());
        m_Points.resize(m_Points.size() - remove);
        m_Tangents.resize(m_Tangents.size() - remove);
        m_Lengths.resize(m_Lengths.size() - remove);
        // Backtracking past the start begins a fresh path.
        if (m_Points.empty())
        {
            failures = 0;
            Restart();
        }
    }
    // Empties the time cache so GetPosition searches the new points.
    m_fCacheStart = m_fCacheEnd = 0.0f;
    m_nCacheIndex = 0;
}

D3DXVECTOR3 BirdPath::GetPosition(float t, bool markEnd)
{
    if (m_Points.empty())
        return m_vCentre;
    const float total = m_Lengths.back();
    // Time becomes travelled distance, which is compared against m_Lengths.
    const float d = m_fSpeed * t;
    if (m_Points.size() < 2)
    {
        if (markEnd)
            m_bFinished = true;
        return m_Points[0];
    }
    // The search is skipped while t stays within the cached segment's time window.
    if (!(t >= m_fCacheStart && t <= m_fCacheEnd))
    {
        // Counts points, excluding the last, whose distance is at most d; for lengths {0,4,9,15}
        // and d=6 this gives 2, so i=1 and the segment spans 4..9.
        int reached = 0;
        for (size_t k = 0; k + 1 < m_Lengths.size(); ++k)
            if (d >= m_Lengths[k])
                ++reached;
        const int i = std::max(0, reached - 1);
        m_nCacheIndex = i;
        // The segment's bounds are converted back into time for the cache check.
        m_fCacheStart = m_Lengths[i] / m_fSpeed;
        m_fCacheEnd = m_Lengths[i + 1] / m_fSpeed;
        // Finishing is noticed only on a cache refresh, which happens once d passes the total,
        // since that lies past the last window.
        if (markEnd && d > total)
            m_bFinished = true;
    }
    const int i = m_nCacheIndex;
    const float span = m_Lengths[i + 1] - m_Lengths[i];
    // d is capped at the total so a bird rests at the end; in the example s=(6−4)/5=0.4.
    float s = span > 0.0f ? (std::min(d, total) - m_Lengths[i]) / span : 0.0f;
    s = std::max(0.0f, std::min(1.0f, s));
    return Hermite(m_Points[i], m_Tangents[i], m_Points[i + 1], m_Tangents[i + 1], s);
}

void BirdPath::GetPositionAndDirection(float t, bool markEnd, D3DXVECTOR3* position, D3DXVECTOR3* direction)
{
    // Paths are generated lazily on first use.
    if (m_Points.empty())
        Generate();
    *position = GetPosition(t, markEnd);
    *direction = Normalized(GetPosition(t + 0.1f, false) - *position);
}

D3DXMATRIX BirdPath::GetTransform(float t)
{
    D3DXVECTOR3 p, f;
    GetPositionAndDirection(t, true, &p, &f);
    // A horizontal side vector across the heading; it vanishes when the heading is vertical.
    const D3DXVECTOR3 a = Normalized(D3DXVECTOR3(f.y, -f.x, 0.0f));
    // A vertical or vanished direction keeps the last orientation.
    if (!NatureMath::IsZero(a))
    {
        D3DXVECTOR3 b;
        D3DXVec3Cross(&b, &a, &f);
        b = Normalized(b);
        // Rows map local x to the side, local y to the heading and local z to a × f.
        const D3DXVECTOR3 rows[3] = {a, f, b};
        D3DXMatrixIdentity(&m_Orientation);
        for (int row = 0; row < 3; ++row)
        {
            m_Orientation.m[row][0] = rows[row].x;
            m_Orientation.m[row][1] = rows[row].y;
            m_Orientation.m[row][2] = rows[row].z;
        }
    }
    D3DXVECTOR3 p2, f2;
    // A point 0.3 time units ahead measures how sharply the path is turning.
    GetPositionAndDirection(t + 0.3f, false, &p2, &f2);
    const float horizontal = std::sqrt(f.x * f.x + f.y * f.y);
    const float horizontal2 = std::sqrt(f2.x * f2.x + f2.y * f2.y);
    if (horizontal2 >= 1e-6f && horizontal >= 1e-6f)
    {
        // The horizontal turn angle is tripled and capped at 60 degrees; the sign of the 2D cross
        // product chooses which way to bank.
        const float cosine = (f.x * f2.x + f.y * f2.y) / (horizontal * horizontal2);
        // Rounding can push the cosine just above 1; that case counts as no turn.
        const float phi = cosine <= 1.0f ? std::acos(std::max(-1.0f, cosine)) : 0.0f;
        const float bank = std::min(3.0f * phi, 1.0471976f);
        m_fBank = (f.y * f2.x - f.x * f2.y) < 0.0f ? -bank : bank;
    }
    D3DXMATRIX roll, move, result;
    // Rolls about local y, the heading, before orienting and translating.
    D3DXMatrixRotationY(&roll, m_fBank);
    D3DXMatrixTranslation(&move, p.x, p.y, p.z);
    D3DXMatrixMultiply(&result, &roll, &m_Orientation);
    D3DXMatrixMultiply(&result, &result, &move);
    return result;
}

float BirdPath::GetFade(float t, float fadeTime)
{
    // No fade time: shown at once, gone at the end.
    if (fadeTime > 0.0f && t <= fadeTime)
        return std::max(0.0f, t / fadeTime);
    // Past the duration the bird is invisible, which is the fade value only.
    const float duration = GetDuration();
    if (t >= duration)
        return 0.0f;
    // Fades out linearly over the last fadeTime; with fadeTime 3 and duration 20, t=18.5 gives
    // 0.5.
    if (fadeTime > 0.0f && t >= duration - fadeTime)
        return (duration - t) / fadeTime;
    return 1.0f;
}

void BirdPath::DebugDraw(const D3DXCOLOR& colour)
{
    CDebugInfo* debug = CDebugInfo::GetInstance();
    for (size_t i = 0; i + 1 < m_Points.size(); ++i)
    {
        D3DXVECTOR3 previous = m_Points[i];
        for (float s = 0.01f; s <= 1.0f; s += 0.01f)
        {
            const D3DXVECTOR3 point = Hermite(m_Points[i], m_Tangents[i], m_Points[i + 1], m_Tangents[i + 1], s);
            debug->AddLine(previous, point, colour);
            previous = point;
        }
    }
}

void BirdPath::Print(const char* prefix, CLog* log) const
{
    PrintToLog(log, "%s%u control points, length %f\n", prefix, GetPointCount(), GetLength());
    for (const D3DXVECTOR3& point : m_Points)
        PrintToLog(log, "%s%f %f %f\n", prefix, point.x, point.y, point.z);
}

BirdFlock::BirdFlock()
    : m_vCentre(0.0f, 0.0f, 0.0f), m_fRadius(0.0f), m_fHeight(0.0f), m_nMaximum(0), m_fLastStart(0.0f),
      m_fStartInterval(0.0f), m_fMinimumSize(0.0f), m_fMaximumSize(0.0f), m_fSpeed(0.0f), m_fStepLength(0.0f),
      m_fTangentLength(0.0f), m_bRangesSet(false), m_nFlapStart(0), m_nFlapEnd(0), m_nGlideStart(0),
      m_nGlideEnd(0), m_fFlapFactor(1.0f), m_fGlideFactor(1.0f), m_fFadeTime(3.0f)
{
}

BirdFlock::~BirdFlock()
{
    // The flock owns and deletes each active path.
    for (auto& entry : m_Active)
        delete entry.first;
}

void BirdFlock::SetArea(const D3DXVECTOR3& centre, float radius, float height)
{
    m_vCentre = centre;
    m_fRadius = radius;
    m_fHeight = height;
}

void BirdFlock::SetParameters(float minimumSize, float maximumSize, float speed, float stepLength,
                              float tangentLength)
{
    m_fMinimumSize = minimumSize;
    m_fMaximumSize = maximumSize;
    m_fSpeed = speed;
    m_fStepLength = stepLength;
    m_fTangentLength = tangentLength;
}

void BirdFlock::SetAnimationRanges(int flapStart, int flapEnd, int glideStart, int glideEnd)
{
    m_nFlapStart = flapStart;
    m_nFlapEnd = flapEnd;
    m_nGlideStart = glideStart;
    m_nGlideEnd = glideEnd;
    m_bRangesSet = true;
}

void BirdFlock::SetAnimationSpeeds(float flapping, float gliding)
{
    m_fFlapFactor = flapping;
    m_fGlideFactor = gliding;
}

void BirdFlock::CreateBirds(GeomObject* birdTemplate, Scene* scene)
{
    // The cap is set even when no template is given.
    m_nMaximum = 20;
    if (!birdTemplate)
        return;
    // Only tops the pool up to 20 clones, so repeated calls add nothing more.
    for (size_t i = m_Birds.size(); i < 20; ++i)
    {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), "Bird%zu", i);
        Object* parent = scene ? scene->GetRoot() : nullptr;
        m_Birds.push_back(birdTemplate->Clone(suffix, scene, parent, 0, true, true, true));
    }
}

void BirdFlock::ReleaseBirds()
{
    for (auto& entry : m_Active)
        delete entry.first;
    m_Active.clear();
    m_Sizes.clear();
    // Only drops the pointers; nothing here deletes the clones.
    m_Birds.clear();
}

BirdFlock::Cycle BirdFlock::ChooseCycle(bool flapping, float size) const
{
    Cycle cycle;
    if (flapping)
    {
        // Without set ranges, flapping uses frames 0–999 and gliding 999–2679.
        cycle.start = m_bRangesSet ? m_nFlapStart : 0;
        cycle.end = m_bRangesSet ? m_nFlapEnd : 999;
        // Bigger birds animate slower: with ranges set, size 1.2 and factor 1 give a speed of 1.8.
        cycle.speed = ((m_bRangesSet ? 3.0f : 2.0f) - size) * m_fFlapFactor;
        cycle.loops = m_bRangesSet ? 10 : 1;
    }
    else
    {
        cycle.start = m_bRangesSet ? m_nGlideStart : 999;
        cycle.end = m_bRangesSet ? m_nGlideEnd : 2679;
        cycle.speed = ((m_bRangesSet ? 2.5f : 2.0f) - size) * m_fGlideFactor;
        cycle.loops = 1;
    }
    return cycle;
}

void BirdFlock::Update(float time)
{
    for (size_t i = 0; i < m_Active.size(); ++i)
    {
        BirdPath* path = m_Active[i].first;
        // The i-th active path, i-th bird and i-th size belong together.
        GeomObject* bird = m_Birds[i];
        const float k = m_Sizes[i];
        // Each bird's time counts from its own path's start.
        const float t = time - m_Active[i].second;
        D3DXMATRIX scale;
        D3DXMatrixScaling(&scale, k, k, k);
        const D3DXMATRIX transform = path->GetTransform(t);
        D3DXMATRIX m;
        D3DXMatrixMultiply(&m, &scale, &transform);
        // The fade is clamped at zero and truncated to a byte.
        const BYTE alpha = static_cast<BYTE>(static_cast<int>(std::max(0.0f, path->GetFade(t, m_fFadeTime)) * 255.0f));
        if (!bird->IsMeshAnimationRunning())
        {
            // A new cycle is chosen only after the previous one ends; the sign of m.m[2][1] picks
            // flapping or gliding.
            const Cycle cycle = ChooseCycle(m.m[2][1] > 0.0f, k);
            bird->StartMeshAnimation(cycle.start, cycle.end, 0, cycle.speed, cycle.loops, true);
        }
        bird->SetLocalMatrix(m);
        if (bird->IsStatic())
            bird->MakeDynamic();
        bird->UpdateMeshAnimation();
        D3DXMATRIX identity;
        D3DXMatrixIdentity(&identity);
        bird->UpdateWorldMatrix(identity);
        // Both diffuse maps get the alpha; Render reads it back from the DiffuseAlpha map.
        if (bird->GetNumMeshes() > 0)
            if (Material* material = bird->GetMesh(0)->GetMaterial())
                for (int kind : {MapKind_Diffuse, MapKind_DiffuseAlpha})
                    if (Map* map = material->GetMap(kind))
                        static_cast<DiffuseMap*>(map)->SetAlpha(alpha);
        if (path->IsFinished())
        {
            delete path;
            m_Active.erase(m_Active.begin() + i);
            // The finished bird moves to the back of the pool so the three lists stay aligned; the
            // break leaves later birds unupdated this frame.
            m_Birds.erase(m_Birds.begin() + i);
            m_Birds.push_back(bird);
            m_Sizes.erase(m_Sizes.begin() + i);
            break;
        }
    }
    if (m_Active.size() >= m_nMaximum || m_Active.size() >= m_Birds.size())
    {
        // Primes the timer so a bird starts as soon as a slot frees up.
        m_fLastStart = time - m_fStartInterval;
        return;
    }
    if (time - m_fLastStart >= m_fStartInterval)
    {
        const float size = m_fMinimumSize + (m_fMaximumSize - m_fMinimumSize) * UnitRandom();
        BirdPath* path = new BirdPath(m_fSpeed, m_fTangentLength, m_fStepLength);
        path->SetArea(m_vCentre, m_fRadius, m_fHeight);
        for (const ObstacleBox& box : m_Obstacles)
            path->AddObstacle(box);
        // Advancing by the interval rather than to time keeps a fixed schedule: interval 2, last
        // 10 and time 13.5 start a bird at 12, already 1.5 into its path.
        m_fLastStart += m_fStartInterval;
        m_Active.emplace_back(path, m_fLastStart);
        m_Sizes.push_back(size);
    }
}

void BirdFlock::Render(IDirect3DDevice9* device)
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    // States are pushed and popped so the blend settings stay within this draw.
    wrapper->PushStates();
    wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    wrapper->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    const D3DXCOLOR fog(static_cast<D3DCOLOR>(wrapper->GetRenderState(D3DRS_FOGCOLOR)));
    for (size_t i = 0; i < m_Active.size(); ++i)
    {
        GeomObject* bird = m_Birds[i];
        // Each bird is made visible only for its own draw and hidden again after it.
        bird->SetVisible(true, true);
        BYTE alpha = 255;
        // Birds without a DiffuseAlpha map stay opaque and keep their fog colour.
        if (bird->GetNumMeshes() > 0)
            if (Material* material = bird->GetMesh(0)->GetMaterial())
                if (Map* map = material->GetMap(MapKind_DiffuseAlpha))
                    alpha = static_cast<DiffuseMap*>(map)->GetAlpha();
        if (alpha < 255)
        {
            // Fog is scaled by the bird's alpha; alpha 128 turns a full fog channel into 128.
            const float share = alpha / 255.0f;
            bird->SetFogColor(D3DCOLOR_ARGB(ToByte(fog.a * share), ToByte(fog.r * share), ToByte(fog.g * share),
                                            ToByte(fog.b * share)));
        }
        bird->RenderMesh(device, 0);
        bird->SetVisible(false, true);
    }
    wrapper->PopStates();
}
