/*
 * Clips an indexed triangle mesh against the camera frustum on the CPU, writing into dynamic
 * system-memory buffers. Init sizes the output buffers at 1.5 times the source counts and keeps a
 * CPU copy of the source indices, and SetCamera supplies view and projection. Each Clip call
 * recopies the source vertices, keeps triangles that lie fully inside, clips the rest plane by
 * plane and fan-triangulates what survives. New intersection vertices go after the copied source
 * vertices, and m_nVertexCount and m_nIndexCount then describe the result.
 */
#include "Engine/FrustumClipping.h"

#include <cmath>
#include <cstring>

namespace
{
// At most 3 corners plus one per plane; shared by every clipper.
const int MaxCorners = 16;
WORD s_PolygonA[MaxCorners];
WORD s_PolygonB[MaxCorners];

// Reads the first three floats of the vertex, so the position must sit at offset 0.
D3DXVECTOR3 Position(const BYTE* vertices, int stride, int index)
{
    const float* p = reinterpret_cast<const float*>(vertices + static_cast<size_t>(index) * stride);
    return D3DXVECTOR3(p[0], p[1], p[2]);
}
}

FrustumClipping::FrustumClipping()
    : m_pView(nullptr)
    , m_pProjection(nullptr)
    , m_nIndexCapacity(0)
    , m_nVertexCapacity(0)
    , m_nSourceVertexCount(0)
    , m_nSourceIndexCount(0)
    , m_nVertexCount(0)
    , m_nIndexCount(0)
    , m_Layout()
    , m_nStride(0)
{
}

void FrustumClipping::SetCamera(const D3DXMATRIX* view, const D3DXMATRIX* projection)
{
    m_pView = view;
    m_pProjection = projection;
}

void FrustumClipping::Init(const std::shared_ptr<CManagedVertexBuffer>& vertices,
                           const std::shared_ptr<CManagedIndexBuffer>& indices)
{
    const DWORD fvf = vertices->GetFormat();
    m_Layout = GetFvfLayout(fvf);
    m_nStride = static_cast<int>(vertices->GetElementSize());
    m_nSourceVertexCount = static_cast<int>(vertices->GetElementCount());
    m_nSourceIndexCount = static_cast<int>(indices->GetElementCount());
    // For example, 1000 source indices give room for 1500 output indices; running past that makes
    // Clip stop early.
    m_nIndexCapacity = static_cast<int>(m_nSourceIndexCount * 1.5);
    m_nVertexCapacity = static_cast<int>(m_nSourceVertexCount * 1.5);
    m_pSourceVertices = vertices;
    m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(
        m_nVertexCapacity * m_nStride, fvf, D3DUSAGE_DYNAMIC, D3DPOOL_SYSTEMMEM, true, "FrustumClipping");
    m_pIndexBuffer = CIndexBufferManager::GetInstance()->CreateBuffer(
        m_nIndexCapacity * sizeof(WORD), D3DFMT_INDEX16, D3DUSAGE_DYNAMIC, D3DPOOL_SYSTEMMEM, true, "FrustumClipping");
    const WORD* source = static_cast<const WORD*>(indices->Lock(false));
    m_SourceIndices.assign(source, source + m_nSourceIndexCount);
}

bool FrustumClipping::AppendIndex(WORD* indices, WORD index)
{
    if (m_nIndexCount >= m_nIndexCapacity)
        return false;
    indices[m_nIndexCount++] = index;
    return true;
}

void FrustumClipping::Interpolate(BYTE* vertices, int target, int a, int b, float t) const
{
    // Position, normal slot and three texture-coordinate pairs, kept inside the vertex.
    const struct
    {
        int offset;
        int floats;
    } ranges[] = {{0, 3}, {m_Layout.normalOffset, 3}, {m_Layout.texCoordOffset, 6}};
    float* out = reinterpret_cast<float*>(vertices + static_cast<size_t>(target) * m_nStride);
    const float* pa = reinterpret_cast<const float*>(vertices + static_cast<size_t>(a) * m_nStride);
    const float* pb = reinterpret_cast<const float*>(vertices + static_cast<size_t>(b) * m_nStride);
    for (const auto& range : ranges)
    {
        for (int k = 0; k < range.floats; ++k)
        {
            const int byte = range.offset + 4 * k;
            // Only whole floats inside the stride are blended; with a 24-byte stride, a range
            // starting at byte 24 is skipped.
            if (byte + 4 > m_nStride)
                break;
            const int f = byte / 4;
            out[f] = pa[f] + (pb[f] - pa[f]) * t;
        }
    }
}

bool FrustumClipping::ClipPolygon(const D3DXPLANE& plane, BYTE* vertices, const WORD* in, int inCount, WORD* out,
                                  int* outCount)
{
    *outCount = 0;
    for (int i = 0; i < inCount; ++i)
    {
        const WORD a = in[i];
        const WORD b = in[(i + 1) % inCount];
        const float sa = PlaneDotCoord(plane, Position(vertices, m_nStride, a));
        const float sb = PlaneDotCoord(plane, Position(vertices, m_nStride, b));
        // A point exactly on the plane counts as outside.
        const bool aInside = sa > 0.0f;
        const bool bInside = sb > 0.0f;
        if (aInside && *outCount < MaxCorners)
            out[(*outCount)++] = a;
        if (aInside != bInside)
        {
            // Running out of vertex capacity or corner slots ends the whole Clip call.
            if (m_nVertexCount >= m_nVertexCapacity || *outCount >= MaxCorners)
                return false;
            // sa and sb have opposite signs, so this is |sa| / (|sa| + |sb|), the fraction of the
            // way from a to b where the edge meets the plane. For example, sa = 2 and sb = -6 give
            // t = 1 / (3 + 1) = 0.25, and 2 + 0.25 * (-8) = 0.
            const float t = 1.0f / (std::fabs(sb / sa) + 1.0f);
            Interpolate(vertices, m_nVertexCount, a, b, t);
            out[(*outCount)++] = static_cast<WORD>(m_nVertexCount++);
        }
    }
    return true;
}

void FrustumClipping::Clip(const D3DXMATRIX& world)
{
    // Planes taken from world * view * projection lie in the mesh's own space, so untransformed
    // positions can be tested directly.
    D3DXMATRIX m = world;
    if (m_pView)
        m *= *m_pView;
    if (m_pProjection)
        m *= *m_pProjection;
    D3DXPLANE planes[6];
    ExtractFrustumPlanes(planes, m);

    // Resetting to the source count reuses the slots of the previous call's intersection vertices.
    m_nVertexCount = m_nSourceVertexCount;
    m_nIndexCount = 0;
    if (!m_pSourceVertices || !m_pIndexBuffer || !m_pVertexBuffer)
        return;
    WORD* indices = static_cast<WORD*>(m_pIndexBuffer->Lock());
    BYTE* vertices = static_cast<BYTE*>(m_pVertexBuffer->Lock());
    const BYTE* source = static_cast<const BYTE*>(m_pSourceVertices->Lock(false));
    if (!indices || !vertices || !source)
        return;
    // Starting from an exact copy keeps the original indices valid.
    memcpy(vertices, source, static_cast<size_t>(m_nSourceVertexCount) * m_nStride);

    for (int i = 0; i + 2 < m_nSourceIndexCount; i += 3)
    {
        const WORD* triangle = &m_SourceIndices[i];
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k)
            inside = IsPointInFrustum(planes, Position(vertices, m_nStride, triangle[k]), nullptr);
        if (inside)
        {
            if (m_nIndexCount + 3 > m_nIndexCapacity)
                return;
            for (int k = 0; k < 3; ++k)
                AppendIndex(indices, triangle[k]);
            continue;
        }

        // Clipping alternates between the two shared arrays, swapping them after each plane; a
        // polygon clipped to nothing ends the loop.
        WORD* polygon = s_PolygonA;
        WORD* next = s_PolygonB;
        int count = 3;
        memcpy(polygon, triangle, 3 * sizeof(WORD));
        for (int p = 0; p < 6 && count > 0; ++p)
        {
            int nextCount = 0;
            if (!ClipPolygon(planes[p], vertices, polygon, count, next, &nextCount))
                return;
            std::swap(polygon, next);
            count = nextCount;
        }
        // A convex polygon of n corners becomes n - 2 triangles fanned from corner 0; for example,
        // 5 corners give (0,1,2), (0,2,3) and (0,3,4).
        for (int k = 1; k + 1 < count; ++k)
        {
            if (m_nIndexCount + 3 > m_nIndexCapacity)
                return;
            AppendIndex(indices, polygon[0]);
            AppendIndex(indices, polygon[k]);
            AppendIndex(indices, polygon[k + 1]);
        }
    }
}
