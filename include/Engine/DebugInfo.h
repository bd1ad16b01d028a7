/*
 * Provides the pieces for debug drawing. SimpleMesh keeps vertices and 32-bit indices in CPU
 * vectors; when it renders, it copies them into dynamic default-pool buffers taken from the vertex
 * and index buffer managers and draws them with one fixed-function indexed call. CDebugInfo is a
 * singleton that owns three such meshes (world lines, screen lines and world triangles) and
 * several other collections: a bitmap font with three text caches, a list of world labels, named
 * graph series, console lines and timed messages. Callers fill these through the Add, Draw and
 * Print methods; Render and Reset act on them as a whole.
 */
#pragma once

#include <d3d9.h>
#include <d3dx9math.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Engine/BitmapFont.h>
#include <Engine/BufferManager.h>
#include <Engine/CachedText.h>
#include <Engine/DeviceManager.h>
#include <Engine/Singleton.h>
#include <Engine/Timer.h>

// A growable vertex and index list uploaded into pooled buffers and drawn
// with one indexed draw call of the given primitive type.
template <class TVertex, D3DPRIMITIVETYPE Primitive, DWORD Fvf>
class SimpleMesh
{
public:
    SimpleMesh()
        : m_pDevice(nullptr)
        , m_pDeviceManager(nullptr)
        , m_nVertexCapacity(0)
        , m_nIndexCapacity(0)
    {
    }

    // Returns the new vertex's position in the list so that the caller can pass it to AddIndex.
    // Indices are never checked against the vertex count, so an index past the last vertex reaches
    // the draw call unchanged.
    DWORD AddVertex(const TVertex& vertex)
    {
        m_Vertices.push_back(vertex);
        return static_cast<DWORD>(m_Vertices.size() - 1);
    }
    void AddIndex(DWORD index) { m_Indices.push_back(index); }
    // Empties only the CPU lists. The device buffers and their capacities stay, so a mesh that is
    // refilled each frame reuses them.
    void Clear()
    {
        m_Vertices.clear();
        m_Indices.clear();
    }
    int GetVertexCount() const { return static_cast<int>(m_Vertices.size()); }
    int GetIndexCount() const { return static_cast<int>(m_Indices.size()); }
    const std::vector<TVertex>& GetVertices() const { return m_Vertices; }
    const std::vector<DWORD>& GetIndices() const { return m_Indices; }
    int GetVertexCapacity() const { return m_nVertexCapacity; }
    int GetIndexCapacity() const { return m_nIndexCapacity; }

    // Buffers grow by the factor 1.2 and never shrink.
    void EnsureCapacity(int vertices, int indices)
    {
        // The device manager is looked up once, on the first call.
        if (!m_pDeviceManager)
            m_pDeviceManager = CDeviceManager::GetInstance();
        // Capacities count elements, not bytes. A new buffer replaces the shared pointer, and the
        // old buffer is dropped with it. Example: a need of 100 vertices at capacity 0 gives 120
        // (100 * 1.2). A later need of 110 creates nothing. A need of 121 gives 145, because 145.2
        // is truncated.
        if (m_nVertexCapacity < vertices)
        {
            m_nVertexCapacity = static_cast<int>(vertices * 1.2);
            m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(
                m_nVertexCapacity * sizeof(TVertex), Fvf, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT,
                true, "SimpleMesh");
        }
        if (m_nIndexCapacity < indices)
        {
            m_nIndexCapacity = static_cast<int>(indices * 1.2);
            m_pIndexBuffer = CIndexBufferManager::GetInstance()->CreateBuffer(
                m_nIndexCapacity * sizeof(DWORD), D3DFMT_INDEX32, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY,
                D3DPOOL_DEFAULT, false, "SimpleMesh");
        }
    }

    // Leaves both buffers locked after copying. Render unlocks them straight afterwards, so
    // calling this on its own keeps them locked.
    void UpdateBuffers()
    {
        // With either list empty, nothing is sized, locked or copied.
        if (m_Vertices.empty() || m_Indices.empty())
            return;
        EnsureCapacity(GetVertexCount(), GetIndexCount());
        // A null lock result skips the copy, and the buffer then keeps its old contents.
        if (void* vertices = m_pVertexBuffer->Lock())
            memcpy(vertices, m_Vertices.data(), m_Vertices.size() * sizeof(TVertex));
        if (void* indices = m_pIndexBuffer->Lock())
            memcpy(indices, m_Indices.data(), m_Indices.size() * sizeof(DWORD));
    }

    void Render()
    {
        if (m_Vertices.empty() || m_Indices.empty())
            return;
        // The device is cached on the first render that finds one. While there is no device,
        // nothing is drawn and the lookup is tried again on the next call.
        if (!m_pDevice)
            m_pDevice = CDeviceManager::GetInstance()->GetDevice();
        if (!m_pDevice)
            return;
        UpdateBuffers();
        m_pVertexBuffer->Unlock();
        m_pIndexBuffer->Unlock();
        // A managed buffer without a device buffer behind it skips the draw for this frame, even
        // though the data was copied.
        if (!m_pVertexBuffer->GetDeviceBuffer() || !m_pIndexBuffer->GetDeviceBuffer())
            return;
        m_pDevice->SetStreamSource(0, m_pVertexBuffer->GetDeviceBuffer(), m_pVertexBuffer->GetOffset(),
                                   sizeof(TVertex));
        m_pDevice->SetIndices(m_pIndexBuffer->GetDeviceBuffer());
        // Clearing the vertex shader makes the template's FVF drive the fixed-function pipeline.
        m_pDevice->SetVertexShader(nullptr);
        m_pDevice->SetFVF(Fvf);
        // A line list takes 2 indices per primitive; any other type is counted as 3, as for a
        // triangle list. Leftover indices are truncated: 10 triangle indices give 3 primitives.
        const UINT primitives =
            static_cast<UINT>(m_Indices.size() / (Primitive == D3DPT_LINELIST ? 2 : 3));
        // The start index is the buffer's byte offset divided by its element size. For example, an
        // offset of 400 with 4-byte indices starts at index 100. The vertex offset is applied by
        // SetStreamSource instead, so the base vertex is 0.
        m_pDevice->DrawIndexedPrimitive(Primitive, 0, 0, GetVertexCount(),
                                        m_pIndexBuffer->GetOffset() / m_pIndexBuffer->GetElementSize(), primitives);
    }

private:
    std::vector<TVertex> m_Vertices;
    std::vector<DWORD> m_Indices;
    IDirect3DDevice9* m_pDevice;
    std::shared_ptr<CManagedVertexBuffer> m_pVertexBuffer;
    std::shared_ptr<CManagedIndexBuffer> m_pIndexBuffer;
    CDeviceManager* m_pDeviceManager;
    // Only grows, and stays in step with the buffers created in EnsureCapacity.
    int m_nVertexCapacity;
    int m_nIndexCapacity;
};

// The process-wide debug-drawing collector: world and screen lines, shapes,
// labels, graphs and console texts queued during a frame, and texts drawn at once.
class CDebugInfo : public singleton<CDebugInfo>
{
public:
    struct WorldVertex
    {
        D3DXVECTOR3 position;
        D3DCOLOR color;
    };
    // Pre-transformed XYZRHW positions are pixel coordinates, so screen lines are drawn without
    // the view or projection matrices.
    struct ScreenVertex
    {
        float x, y, z, rhw;
        D3DCOLOR color;
    };
    // Every mesh type uses D3DFVF_DIFFUSE, so each vertex carries its own colour.
    typedef SimpleMesh<WorldVertex, D3DPT_LINELIST, D3DFVF_XYZ | D3DFVF_DIFFUSE> TWorldLines;
    typedef SimpleMesh<ScreenVertex, D3DPT_LINELIST, D3DFVF_XYZRHW | D3DFVF_DIFFUSE> TScreenLines;
    typedef SimpleMesh<WorldVertex, D3DPT_TRIANGLELIST, D3DFVF_XYZ | D3DFVF_DIFFUSE> TWorldTriangles;

    struct Label
    {
        D3DXVECTOR3 position;
        std::string text;
        D3DXCOLOR color;
        float scale;
    };
    // An entry holds its text together with the time left to show it, which AddTimedMessage starts
    // from its seconds argument.
    struct TimedMessage
    {
        float remaining;
        std::string text;
    };

    CDebugInfo();
    ~CDebugInfo();

    void AddLine(const D3DXVECTOR3& from, const D3DXVECTOR3& to, const D3DXCOLOR& color);
    void AddLine2D(const D3DXVECTOR2& from, const D3DXVECTOR2& to, const D3DXCOLOR& color);
    void AddTriangle(const D3DXVECTOR3& a, const D3DXVECTOR3& b, const D3DXVECTOR3& c, const D3DXCOLOR& color);
    void AddBox(const D3DXVECTOR3& centre, float sizeX, float sizeY, float sizeZ, const D3DXCOLOR& color);
    void AddOrientedBox(const D3DXVECTOR3& centre, const D3DXVECTOR3& size, const D3DXMATRIX& matrix,
                        const D3DXCOLOR& color);
    void AddBoxFromCorners(const D3DXVECTOR3 corners[8], const D3DXCOLOR& color);
    void AddDiamond(float size, const D3DXVECTOR3& centre, const D3DXCOLOR& color);
    void AddCircle(float radius, const D3DXVECTOR3& centre, const D3DXVECTOR3& normal, const D3DXCOLOR& color);
    void AddSphere(float radius, const D3DXVECTOR3& centre, const D3DXCOLOR& color);
    void AddCone(const D3DXVECTOR3& position, const D3DXCOLOR& color);
    void AddArrow(const D3DXVECTOR3& from, const D3DXVECTOR3& to, float shaftHalfWidth, float headHalfWidth,
                  const D3DXCOLOR& color);
    void AddGrid(const D3DXVECTOR3& centre, float width, float height, int columns, int rows, const D3DXCOLOR& color);
    void AddCylinder(const D3DXVECTOR3& baseCentre, const D3DXVECTOR3& axis, float radius, float height,
                     bool linesToTop, bool spokes, const D3DXCOLOR& color, float startAngle);

    // The immediate flag is the only thing that separates the two calls of this kind. The class
    // keeps a queued and an immediate text cache side by side.
    void DrawText(unsigned x, unsigned y, const std::string& text, const D3DXCOLOR& color, bool immediate);
    void DrawTextAligned(unsigned x, unsigned y, float horizontal, float vertical, const std::string& text,
                         const D3DXCOLOR& color, bool immediate);
    int GetTextWidth(const std::string& text);
    int GetFontHeight();

    void AddLabel(const D3DXVECTOR3& position, const std::string& text, const D3DXCOLOR& color, float scale);
    // Values are appended to the series under the name. DrawGraph reads the same series by name,
    // and each distinct name creates its own series.
    void AddGraphValue(const std::string& name, float value);
    void DrawGraph(int x, int y, int width, int height, const std::string& name, float scale, const D3DXCOLOR& color,
                   const D3DXCOLOR& frameColor);

    void SetConsole(int x, int y, int lineHeight);
    void Print(const char* format, ...);
    void AddTimedMessage(float seconds, const char* format, ...);

    void Render();
    void Reset();

    TWorldLines& GetWorldLines() { return m_WorldLines; }
    TScreenLines& GetScreenLines() { return m_ScreenLines; }
    TWorldTriangles& GetWorldTriangles() { return m_WorldTriangles; }
    CachedText& GetQueuedText() { return m_QueuedText; }
    CachedText& GetImmediateText() { return m_ImmediateText; }
    CachedText& GetLabelText() { return m_LabelText; }
    BitmapFont& GetFont() { return m_Font; }
    const std::list<Label>& GetLabels() const { return m_Labels; }
    const std::list<std::string>& GetPrintedLines() const { return m_PrintedLines; }
    const std::list<TimedMessage>& GetTimedMessages() const { return m_TimedMessages; }
    const std::map<std::string, std::vector<float>>& GetGraphs() const { return m_Graphs; }
    int GetConsoleX() const { return m_nConsoleX; }
    int GetConsoleTop() const { return m_nConsoleTop; }
    int GetConsoleY() const { return m_nConsoleY; }
    int GetConsoleWidth() const { return m_nConsoleWidth; }

private:
    void PrintConsoleLine(const std::string& text);

    CDeviceManager* m_pDeviceManager;
    IDirect3DDevice9* m_pDevice;
    TWorldLines m_WorldLines;
    TScreenLines m_ScreenLines;
    TWorldTriangles m_WorldTriangles;
    BitmapFont m_Font;
    CachedText m_QueuedText;
    CachedText m_ImmediateText;
    CachedText m_LabelText;
    std::list<Label> m_Labels;
    // Keyed by graph name; each vector holds that graph's values in the order they were added.
    std::map<std::string, std::vector<float>> m_Graphs;
    int m_nConsoleX;
    int m_nConsoleTop;
    int m_nConsoleWidth;
    int m_nConsoleLineHeight;
    int m_nConsoleY;
    std::list<std::string> m_PrintedLines;
    std::list<TimedMessage> m_TimedMessages;
    CLocalTimer m_Timer;
};
