/*
 * Modifiers that move or deform scene objects on each update: following a spline path, turning a
 * sky box to a random angle, jittering an object's world matrix with Perlin noise, and displacing
 * mesh vertices with noise. CNoiseGenerator supplies the per-axis noise that CNoiseTranslation and
 * CNoiseRotation apply, with each axis driven by its own timer. The path, sky box and noise-matrix
 * modifiers switch a static object to dynamic after changing its matrix. MaxNoiseModifier captures
 * rest positions on its first Update and, whenever its timer has moved, rewrites the vertex
 * positions in the buffer from them.
 */
#include "Engine/Modifiers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Engine/BufferManager.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Mesh.h"
#include "Engine/Noise.h"
#include "Engine/Object.h"

namespace
{
const float kTiny = 1.1920928955078125e-07f;
} // namespace

CSplinePathMovementModifier::CSplinePathMovementModifier()
    : m_Timer(1.0f, 0.0f, GetGlobalTimer()), m_fSpeed(1.0f), m_bFinished(false)
{
}

void CSplinePathMovementModifier::Update(Object* object)
{
    // Distance along the path is elapsed time times speed. Once GetPoint fails, the flag is set
    // and the object stays where it was.
    const float distance = static_cast<float>(m_Timer.GetTime() * m_fSpeed);
    D3DXVECTOR3 position;
    if (!m_Path.GetPoint(distance, &position))
    {
        m_bFinished = true;
        return;
    }
    const D3DXVECTOR3 d = m_Path.GetDirection();
    const D3DXVECTOR3 up(0, 0, 1);
    // a is the side vector d x up and b the up vector a x d. The inverse's rows then put the
    // object's x axis along d, its y along -a and its z along b.
    D3DXVECTOR3 a, b;
    D3DXVec3Cross(&a, &d, &up);
    D3DXVec3Normalize(&a, &a);
    D3DXVec3Cross(&b, &a, &d);
    D3DXVec3Normalize(&b, &b);
    D3DXMATRIX frame(d.x, -a.x, b.x, 0, d.y, -a.y, b.y, 0, d.z, -a.z, b.z, 0, 0, 0, 0, 1);
    D3DXMATRIX local;
    if (D3DXMatrixInverse(&local, nullptr, &frame))
    {
        D3DXMATRIX translation;
        D3DXMatrixTranslation(&translation, position.x, position.y, position.z);
        // Rotation comes first and translation second, so the position lands in the bottom row.
        local = local * translation;
    }
    else
    {
        // Travelling straight up or down: keep the previous orientation.
        local = object->GetLocalMatrix();
        local._41 = position.x;
        local._42 = position.y;
        local._43 = position.z;
    }
    object->SetLocalMatrix(local);
    if (object->IsStatic())
        object->MakeDynamic();
}

void CSplinePathMovementModifier::SetSpeed(float speed)
{
    // The negated comparison also rejects NaN. Keeping the speed positive keeps the division in
    // StartAtRandomPosition defined.
    if (!(speed > 0.0f) || !std::isfinite(speed))
    {
        PrintToLog(&g_Log, "Error: path speed %g refused, the speed stays %g\n", speed, m_fSpeed);
        return;
    }
    m_fSpeed = speed;
}

void CSplinePathMovementModifier::Restart()
{
    m_Timer.SetTime(0.0f);
    m_bFinished = false;
}

void CSplinePathMovementModifier::StartAtRandomPosition()
{
    // Picks a time that maps to a random distance between 0 and the path length; m_bFinished is
    // left as it was.
    m_Timer.SetTime(RandomFloat(0.0f, m_Path.GetLength() / m_fSpeed));
}

CSkyBoxRotation::CSkyBoxRotation()
    : m_fNegativeAngle(0.0f), m_fPositiveAngle(0.0f), m_fRotationSpeed(0.0f), m_pSkyBox(nullptr),
      m_Timer(1.0f, 0.0f, GetGlobalTimer()), m_bEnabled(false)
{
    D3DXMatrixIdentity(&m_BaseMatrix);
}

// The base matrix is captured at attach time, and each rotation replaces the last one on top of it
// instead of accumulating. A null sky box changes nothing.
void CSkyBoxRotation::Attach(Object* skyBox)
{
    if (!skyBox)
        return;
    m_pSkyBox = skyBox;
    m_BaseMatrix = skyBox->GetLocalMatrix();
    m_bEnabled = true;
}

void CSkyBoxRotation::SetRandomAngle()
{
    if (!m_bEnabled || !m_pSkyBox)
        return;
    // x is rand scaled by 32767 and blends the two angle limits. With limits -0.5 and 0.5, x =
    // 0.25 gives 0.75*-0.5 + 0.25*0.5 = -0.25.
    const float x = static_cast<float>(std::rand() / 32767.0);
    const float angle = (1.0f - x) * m_fNegativeAngle + x * m_fPositiveAngle;
    D3DXMATRIX rotation;
    D3DXMatrixRotationZ(&rotation, angle);
    // The rotation about z is applied in local space, before the base matrix.
    m_pSkyBox->SetLocalMatrix(rotation * m_BaseMatrix);
    if (m_pSkyBox->IsStatic())
        m_pSkyBox->MakeDynamic();
}

CNoiseGenerator::CNoiseGenerator()
    : m_Timers{CLocalTimer(1.0f, 0.0f, GetGlobalTimer()), CLocalTimer(1.0f, 0.0f, GetGlobalTimer()),
               CLocalTimer(1.0f, 0.0f, GetGlobalTimer())},
      m_Strength{0, 0, 0}, m_Enabled{false, false, false}
{
}

// Each axis's timer speed sets how fast that axis moves through the noise.
void CNoiseGenerator::SetFrequency(float x, float y, float z)
{
    m_Timers[0].SetSpeed(x);
    m_Timers[1].SetSpeed(y);
    m_Timers[2].SetSpeed(z);
}

void CNoiseGenerator::SetStrength(float x, float y, float z)
{
    const float values[3] = {x, y, z};
    for (int i = 0; i < 3; ++i)
    {
        m_Strength[i] = values[i];
        // An axis is enabled once it is given a strength above 1e-6 in magnitude. A later zero
        // keeps it enabled but scales its output to 0.
        if (std::fabs(values[i]) > 0.000001f)
            m_Enabled[i] = true;
    }
}

D3DXVECTOR3 CNoiseGenerator::GetValue()
{
    const float tx = static_cast<float>(m_Timers[0].GetTime());
    const float ty = static_cast<float>(m_Timers[1].GetTime());
    const float tz = static_cast<float>(m_Timers[2].GetTime());
    // Each axis samples the noise along a different coordinate line, so the three outputs vary
    // independently. A disabled axis returns 0 without sampling.
    return D3DXVECTOR3(m_Enabled[0] ? PerlinNoise3(0, 0, tx) * m_Strength[0] : 0.0f,
                       m_Enabled[1] ? PerlinNoise3(0, ty, 0) * m_Strength[1] : 0.0f,
                       m_Enabled[2] ? PerlinNoise3(tz, 0, 0) * m_Strength[2] : 0.0f);
}

void CNoiseTranslation::Update(Object* object)
{
    const D3DXVECTOR3 n = m_Generator.GetValue();
    D3DXMATRIX translation;
    D3DXMatrixTranslation(&translation, n.x, n.y, n.z);
    // The offset is appended to the world matrix, so it acts in world space after the object's own
    // transform.
    object->GetWorldMatrix() = object->GetWorldMatrix() * translation;
    if (object->IsStatic())
        object->MakeDynamic();
}

void CNoiseRotation::Update(Object* object)
{
    const D3DXVECTOR3 n = m_Generator.GetValue();
    D3DXMATRIX x, y, z;
    D3DXMatrixIdentity(&x);
    D3DXMatrixIdentity(&y);
    D3DXMatrixIdentity(&z);
    // Near-zero angles keep identity. The product y * x * z is premultiplied, so the rotation acts
    // in the object's local space.
    if (std::fabs(n.x) > kTiny)
        D3DXMatrixRotationX(&x, n.x);
    if (std::fabs(n.y) > kTiny)
        D3DXMatrixRotationY(&y, n.y);
    if (std::fabs(n.z) > kTiny)
        D3DXMatrixRotationZ(&z, n.z);
    object->GetWorldMatrix() = y * x * z * object->GetWorldMatrix();
    if (object->IsStatic())
        object->MakeDynamic();
}

MaxNoiseModifier::MaxNoiseModifier()
    : m_Amplitude(0, 0, 0), m_fScale(1.0f), m_fFrequency(1.0f), m_fPhase(0.0f), m_bInitialised(false),
      m_bDistanceWeighting(false), m_fNoiseTime(0.0f), m_Timer(1.0f, 0.0f, GetGlobalTimer()), m_fLastTime(0.0f),
      m_Offset(0, 0, 0), m_DriftDirection(0, 0, 0), m_fDriftSpeed(0.0f)
{
}

// Rest positions are read only for meshes that have no entry yet, so calling Init again rebuilds
// the records from the original positions rather than displaced ones. The records themselves are
// rebuilt on every call, using m_bDistanceWeighting as it is at that moment. The buffer is made
// dynamic because Update rewrites it.
void MaxNoiseModifier::Init(Object* object)
{
    m_bInitialised = true;
    m_Records.clear();
    GeomObject* geom = static_cast<GeomObject*>(object);
    for (unsigned int i = 0; i < geom->GetNumMeshes(); ++i)
    {
        m_Records.emplace_back();
        Mesh* mesh = geom->GetMesh(i);
        if (m_RestPositions.size() <= i)
        {
            m_RestPositions.emplace_back();
            if (mesh->GetVertexBuffer())
                mesh->SetVertexBufferUsage(mesh->GetVertexBuffer()->GetUsage() | D3DUSAGE_DYNAMIC);
            const std::shared_ptr<CManagedVertexBuffer>& buffer = mesh->GetVertexBuffer();
            if (buffer && mesh->GetStride() >= 12)
            {
                const BYTE* data = static_cast<const BYTE*>(buffer->Lock(false));
                // The count is capped by what the buffer actually holds at this stride.
                const uint32_t count = std::min<uint32_t>(mesh->GetNumVertices(), buffer->GetSize() / mesh->GetStride());
                for (uint32_t j = 0; j < count; ++j)
                    m_RestPositions[i].push_back(*reinterpret_cast<const D3DXVECTOR3*>(data + j * mesh->GetStride()));
            }
        }
        float largest = -3.4028235e38f;
        for (const D3DXVECTOR3& p : m_RestPositions[i])
        {
            float distance = 0.0f;
            if (m_bDistanceWeighting)
            {
                distance = D3DXVec3Length(&p);
                largest = std::max(largest, distance);
            }
            m_Records[i].push_back(TVertexRecord{p, distance, 1.0f});
        }
        // The weight grows with the square of the distance relative to the farthest vertex;
        // distances 1 and 2 give 0.25 and 1. A mesh whose positions are all at the origin gives
        // weight 0. With weighting off, every weight stays 1.
        if (m_bDistanceWeighting)
            for (TVertexRecord& record : m_Records[i])
            {
                const float ratio = largest > 0.0f ? record.m_fDistance / largest : 0.0f;
                record.m_fWeight = ratio * ratio;
            }
    }
}

void MaxNoiseModifier::Update(Object* object)
{
    // Only objects of type 0 are handled, and they are cast to GeomObject below.
    if (!object || object->GetType() != 0)
        return;
    if (!m_bInitialised)
        Init(object);
    const float now = static_cast<float>(m_Timer.GetTime());
    // Nothing is rewritten while the timer stands still.
    if (std::fabs(m_fLastTime - now) < kTiny)
        return;
    m_fNoiseTime += static_cast<float>(m_Timer.GetElapsedTime()) * m_fFrequency;
    m_fLastTime = now;
    // Drift adds a fixed step per update that passes the check above, not per second.
    m_Offset += m_fDriftSpeed * m_DriftDirection;

    GeomObject* geom = static_cast<GeomObject*>(object);
    const float t = m_fNoiseTime + m_fPhase;
    for (unsigned int i = 0; i < geom->GetNumMeshes() && i < m_Records.size(); ++i)
    {
        Mesh* mesh = geom->GetMesh(i);
        const std::shared_ptr<CManagedVertexBuffer>& buffer = mesh->GetVertexBuffer();
        if (!buffer)
            continue;
        BYTE* data = static_cast<BYTE*>(buffer->Lock());
        const uint32_t stride = mesh->GetStride();
        if (!data || stride < 12)
            continue;
        const std::vector<TVertexRecord>& records = m_Records[i];
        // The count is the smallest of the mesh's vertex count, the record count and the buffer's
        // capacity, so neither side is overrun.
        const size_t count = std::min<size_t>({mesh->GetNumVertices(), records.size(), buffer->GetSize() / stride});
        for (size_t j = 0; j < count; ++j)
        {
            const TVertexRecord& r = records[j];
            const float x = m_fScale * r.m_Position.x + m_Offset.x;
            const float y = m_fScale * r.m_Position.y + m_Offset.y;
            const float z = m_fScale * r.m_Position.z + m_Offset.z;
            const float w = m_bDistanceWeighting ? r.m_fWeight : 1.0f;
            float* p = reinterpret_cast<float*>(data + j * stride);
            // Each coordinate is its rest position plus noise sampled from the other two scaled
            // coordinates and time, so displacement never accumulates between updates.
            p[0] = r.m_Position.x + PerlinNoise3(y, z, t) * m_Amplitude.x * w;
            p[1] = r.m_Position.y + PerlinNoise3(x, z, t) * m_Amplitude.y * w;
            p[2] = r.m_Position.z + PerlinNoise3(x, y, t) * m_Amplitude.z * w;
        }
    }
}
