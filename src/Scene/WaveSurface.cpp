/*
 * Animates the first mesh of a geometry object as a water surface by summing up to MaxWaves random
 * travelling sine waves into each vertex's height. Update is the per-frame entry point. It checks
 * that the vertex format has normals, then builds a cached Vertex grid with neighbour links
 * through BuildVertices. Next it advances, adds and retires waves in UpdateWaves, recomputes
 * heights and then normals in ComputeNormals, and writes height and normal back into the vertex
 * bytes. The cache is kept across calls and is rebuilt only when the mesh or its vertex count
 * changes.
 */
#include <Engine/WaveSurface.h>

#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Noise.h>
#include <Engine/Object.h>
#include <Engine/ObjectModifier.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
// Side length of each wave's square noise table, so the table holds 30 * 30 = 900 samples.
const int NoiseTableSize = 30;

// Divides std::rand() by 32767; AddRandomWave scales and offsets the result to draw wavelength,
// speed and duration.
float RandomUnit()
{
    return static_cast<float>(std::rand() / 32767.0);
}
} // namespace

// The timer starts from the global timer, so m_fTime counts from the wave's creation. Amplitude,
// direction, wavelength, speed and duration stay at these defaults until AddRandomWave sets them.
WaveSurface::Wave::Wave()
    : m_Timer(1.0f, 0.0f, GetGlobalTimer())
    , m_fTime(0.0f)
    , m_fDuration(0.0f)
    , m_fEnvelope(1.0f)
    , m_fAmplitude(0.0f)
    , m_fAngularSpeed(0.0f)
    , m_fWavelengthScale(1.0f)
    , m_Direction(0.0f, 0.0f, 0.0f)
{
    m_fNoiseSeed = RandomFloat(0.0f, 1000.0f);
    m_fNoiseStep = RandomFloat(0.1f, 0.3f);
    m_fSpare = RandomFloat(0.0f, 1.0f);
    // Row-major, a * 30 + b, sampled on a grid with spacing m_fNoiseStep at depth m_fNoiseSeed.
    m_NoiseTable.reserve(NoiseTableSize * NoiseTableSize);
    for (int a = 0; a < NoiseTableSize; ++a)
        for (int b = 0; b < NoiseTableSize; ++b)
            m_NoiseTable.push_back(PerlinNoise3(a * m_fNoiseStep, b * m_fNoiseStep, m_fNoiseSeed));
}

// Trapezoid fade: it rises linearly over the first quarter, holds at 1, then falls over the last
// quarter. Example with duration 8, so quarter 2: time 1 gives 0.5, time 4 gives 1, and time 7
// gives 1 - (7 - 6) / 2 = 0.5. Past the duration the value goes negative, but UpdateWaves removes
// such waves.
float WaveSurface::Wave::ComputeEnvelope(float time, float duration)
{
    const float quarter = 0.25f * duration;
    if (time < quarter)
        return time / quarter;
    if (time > 0.75f * duration)
        return 1.0f - (time - 0.75f * duration) / quarter;
    return 1.0f;
}

void WaveSurface::Wave::UpdateTime()
{
    // Must precede ComputeEnvelope, which reads the freshly stored time.
    m_fTime = static_cast<float>(m_Timer.GetTime());
    m_fEnvelope = ComputeEnvelope(m_fTime, m_fDuration);
}

// sin(direction · (x, y) / m_fWavelengthScale + time * angular speed) * amplitude * envelope, so
// the spatial period is 2π times the wavelength scale. A zero direction makes the wave rise and
// fall uniformly over the whole surface.
float WaveSurface::Wave::GetHeight(float x, float y) const
{
    return sinf((m_Direction.x * x + m_Direction.y * y) / m_fWavelengthScale + m_fTime * m_fAngularSpeed) *
           m_fAmplitude * m_fEnvelope;
}

WaveSurface::WaveSurface(float amplitude) : m_fAmplitude(amplitude), m_pMesh(nullptr), m_pRefusedMesh(nullptr) {}

// Byte offset of the normal inside a vertex: it follows the position part, whose size depends on
// the position type. Returns -1 when the format has no normal or the position type is not listed.
int WaveSurface::GetNormalOffset(DWORD format)
{
    if (!(format & D3DFVF_NORMAL))
        return -1;
    switch (format & D3DFVF_POSITION_MASK)
    {
    case D3DFVF_XYZ:
        return 12;
    case D3DFVF_XYZRHW:
    case D3DFVF_XYZW:
        return 16;
    // 12 bytes of XYZ plus one 4-byte blend weight; each further weight adds 4 bytes, up to 32 for
    // five.
    case D3DFVF_XYZB1:
        return 16;
    case D3DFVF_XYZB2:
        return 20;
    case D3DFVF_XYZB3:
        return 24;
    case D3DFVF_XYZB4:
        return 28;
    case D3DFVF_XYZB5:
        return 32;
    default:
        return -1;
    }
}

void WaveSurface::Update(Object* object)
{
    // Only objects whose GetType() is 0 are treated as GeomObject; anything else is left
    // untouched.
    if (!object || object->GetType() != 0)
        return;
    GeomObject* geometry = static_cast<GeomObject*>(object);
    if (geometry->GetNumMeshes() == 0)
        return;
    Mesh* mesh = geometry->GetMesh(0);
    if (!mesh || mesh->GetNumVertices() == 0)
        return;
    const int normalOffset = GetNormalOffset(mesh->GetVertexFormat());
    // The 12-byte normal must fit inside one vertex stride, otherwise the write-back would spill
    // into the next vertex.
    if (normalOffset < 0 || mesh->GetStride() < static_cast<uint32_t>(normalOffset + 12))
    {
        // Logs once per refused mesh; later frames for the same mesh return silently.
        if (m_pRefusedMesh != mesh)
            PrintToLog(&g_Log, "WaveSurface: the mesh of %s has no vertex normals, it is not animated\n",
                       object->GetName().c_str());
        m_pRefusedMesh = mesh;
        return;
    }

    // The copy that is drawn: the vertex buffer's, marked for upload; else the mesh's own.
    const std::shared_ptr<CManagedVertexBuffer>& buffer = mesh->GetVertexBuffer();
    BYTE* data = mesh->GetVertexData().get();
    BYTE* drawn = buffer ? static_cast<BYTE*>(buffer->Lock()) : data;

    // The cache holds pointers between its own elements, so it is rebuilt whenever the mesh or its
    // vertex count differs.
    if (m_pMesh != mesh || m_Vertices.size() != mesh->GetNumVertices())
        BuildVertices(mesh, drawn);

    UpdateWaves();
    for (Vertex& vertex : m_Vertices)
    {
        // Heights are recomputed from zero each frame, so the base z read in BuildVertices is not
        // kept.
        vertex.height = 0.0f;
        for (const std::unique_ptr<Wave>& wave : m_Waves)
            vertex.height += wave->GetHeight(vertex.x, vertex.y);
    }
    ComputeNormals();

    // Both copies keep the same heights, so bounds and readers of the mesh see the surface drawn.
    const uint32_t stride = mesh->GetStride();
    auto writeBack = [&](BYTE* target) {
        for (size_t i = 0; i < m_Vertices.size(); ++i)
        {
            BYTE* vertex = target + i * stride;
            // Byte 8 is the third position float, the same one BuildVertices read as the height.
            memcpy(vertex + 8, &m_Vertices[i].height, 4);
            memcpy(vertex + normalOffset, &m_Vertices[i].normal, 12);
        }
    };
    writeBack(drawn);
    if (data && data != drawn)
        writeBack(data);
}

// Copies each vertex's x, y, z from the first 12 bytes of its stride, then links every vertex to
// one neighbour along +x and one along +y, taken from the triangles it shares.
void WaveSurface::BuildVertices(Mesh* mesh, const BYTE* vertices)
{
    m_pMesh = mesh;
    const uint32_t count = mesh->GetNumVertices();
    const uint32_t stride = mesh->GetStride();
    m_Vertices.assign(count, Vertex());
    for (uint32_t i = 0; i < count; ++i)
    {
        float position[3];
        memcpy(position, vertices + i * stride, sizeof(position));
        Vertex& vertex = m_Vertices[i];
        vertex.x = position[0];
        vertex.y = position[1];
        vertex.height = position[2];
        vertex.normal = vertex.tangent = vertex.binormal = D3DXVECTOR3(0.0f, 0.0f, 0.0f);
        vertex.xNeighbour = vertex.yNeighbour = nullptr;
    }

    // Each triangle corner's two partners, duplicates kept.
    std::vector<std::vector<uint16_t>> neighbours(count);
    const uint16_t* indices = mesh->GetIndexData().get();
    for (uint32_t f = 0; f < mesh->GetNumFaces(); ++f)
    {
        const uint16_t a = indices[3 * f], b = indices[3 * f + 1], c = indices[3 * f + 2];
        // A face with any index past the vertex count is skipped entirely.
        if (a >= count || b >= count || c >= count)
            continue;
        neighbours[a].push_back(b);
        neighbours[a].push_back(c);
        neighbours[b].push_back(a);
        neighbours[b].push_back(c);
        neighbours[c].push_back(a);
        neighbours[c].push_back(b);
    }
    // A partner counts as the +y neighbour when its x lies within 0.1 and its y is larger, and
    // likewise for +x. When several partners qualify, the last one listed wins.
    for (uint32_t v = 0; v < count; ++v)
    {
        Vertex& vertex = m_Vertices[v];
        for (uint16_t u : neighbours[v])
        {
            Vertex& other = m_Vertices[u];
            if (fabsf(other.x - vertex.x) < 0.1f && other.y - vertex.y > 0.0f)
                vertex.yNeighbour = &other;
            if (fabsf(other.y - vertex.y) < 0.1f && other.x - vertex.x > 0.0f)
                vertex.xNeighbour = &other;
        }
    }
}

// Example with every RandomUnit() giving 0.5: wavelength scale 3 + 1.5 = 4.5, angular speed 4 + 2
// = 6, and duration 5 + 2.5 = 7.5. The wave also takes the surface's amplitude.
void WaveSurface::AddRandomWave()
{
    // Drawn in this order: direction x and y, wavelength, angular speed, duration, then the wave's own.
    const float dx = RandomFloat(-1.0f, 1.0f);
    const float dy = RandomFloat(-1.0f, 1.0f);
    const float wavelength = RandomUnit() * 3.0f + 3.0f;
    const float angularSpeed = RandomUnit() * 4.0f + 4.0f;
    const float duration = RandomUnit() * 5.0f + 5.0f;
    std::unique_ptr<Wave> wave(new Wave());
    D3DXVECTOR3 direction(dx, dy, 0.0f);
    const float length = D3DXVec3Length(&direction);
    // A drawn direction of exactly zero length stays zero instead of being divided by zero.
    wave->m_Direction = length > 0.0f ? direction / length : D3DXVECTOR3(0.0f, 0.0f, 0.0f);
    wave->m_fWavelengthScale = wavelength;
    wave->m_fAngularSpeed = angularSpeed;
    wave->m_fDuration = duration;
    wave->m_fAmplitude = m_fAmplitude;
    m_Waves.push_back(std::move(wave));
}

// Each call adds at most one wave, and only while fewer than MaxWaves exist. It advances every
// wave's time and envelope, then removes at most one wave, the first found past its duration.
void WaveSurface::UpdateWaves()
{
    if (m_Waves.size() < MaxWaves)
        AddRandomWave();
    for (const std::unique_ptr<Wave>& wave : m_Waves)
        wave->UpdateTime();
    for (auto it = m_Waves.begin(); it != m_Waves.end(); ++it)
        if ((*it)->m_fTime > (*it)->m_fDuration)
        {
            // Erasing invalidates the iterator, so the loop stops; any other expired waves go on
            // later calls.
            m_Waves.erase(it);
            break;
        }
}

// The normal is the normalised cross product of the +x edge (ax, 0, az) and the +y edge (0, by,
// bz). For a flat patch, with az = bz = 0, it gives (0, 0, ax * by), which points up for positive
// spacings.
void WaveSurface::ComputeNormals()
{
    for (Vertex& vertex : m_Vertices)
    {
        // Vertices lacking either neighbour, as on the +x or +y border, keep their previous
        // normal, which is zero after BuildVertices.
        if (!vertex.xNeighbour || !vertex.yNeighbour)
            continue;
        const float ax = vertex.xNeighbour->x - vertex.x;
        const float az = vertex.xNeighbour->height - vertex.height;
        const float by = vertex.yNeighbour->y - vertex.y;
        const float bz = vertex.yNeighbour->height - vertex.height;
        D3DXVECTOR3 normal(-az * by, -ax * bz, ax * by);
        const float length = D3DXVec3Length(&normal);
        vertex.normal = length > 0.0f ? normal / length : D3DXVECTOR3(0.0f, 0.0f, 0.0f);
        vertex.tangent = D3DXVECTOR3(ax, 0.0f, az);
        vertex.binormal = D3DXVECTOR3(0.0f, by, bz);
    }
}
