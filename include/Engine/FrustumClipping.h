#pragma once

#include <d3dx9math.h>

#include <memory>
#include <vector>

#include <Engine/BufferManager.h>
#include <Engine/Geometry.h>

// Cuts a 16-bit indexed triangle mesh to a camera's view frustum: triangles
// inside are kept, crossing ones are clipped and re-triangulated with
// interpolated vertices. The output lives in two buffers of its own that hold
// 1.5 times the source's vertices and indices; a clip that needs more stops
// where the room ends.
class FrustumClipping
{
public:
    FrustumClipping();

    // The camera's view and projection matrices, read at every clip.
    void SetCamera(const D3DXMATRIX* view, const D3DXMATRIX* projection);
    void Init(const std::shared_ptr<CManagedVertexBuffer>& vertices,
              const std::shared_ptr<CManagedIndexBuffer>& indices);
    void Clip(const D3DXMATRIX& world);

    const std::shared_ptr<CManagedIndexBuffer>& GetIndexBuffer() const { return m_pIndexBuffer; }
    const std::shared_ptr<CManagedVertexBuffer>& GetVertexBuffer() const { return m_pVertexBuffer; }
    int GetVertexCount() const { return m_nVertexCount; }
    int GetIndexCount() const { return m_nIndexCount; }
    int GetVertexCapacity() const { return m_nVertexCapacity; }
    int GetIndexCapacity() const { return m_nIndexCapacity; }

private:
    bool AppendIndex(WORD* indices, WORD index);
    // Clips the polygon against one plane; false when the output is full.
    bool ClipPolygon(const D3DXPLANE& plane, BYTE* vertices, const WORD* in, int inCount, WORD* out, int* outCount);
    void Interpolate(BYTE* vertices, int target, int a, int b, float t) const;

    const D3DXMATRIX* m_pView;
    const D3DXMATRIX* m_pProjection;
    int m_nIndexCapacity;
    int m_nVertexCapacity;
    int m_nSourceVertexCount;
    int m_nSourceIndexCount;
    std::shared_ptr<CManagedVertexBuffer> m_pSourceVertices;
    std::vector<WORD> m_SourceIndices;
    int m_nVertexCount;
    int m_nIndexCount;
    std::shared_ptr<CManagedIndexBuffer> m_pIndexBuffer;
    std::shared_ptr<CManagedVertexBuffer> m_pVertexBuffer;
    FvfLayout m_Layout;
    int m_nStride;
};
