/*
 * A batch of strings drawn with one bitmap font. Entries queued by AddText and AddTextAligned go
 * into m_Texts, and their character quads live in a managed vertex buffer and a managed index
 * buffer. m_bBuilt records whether those quads still match the entries, and Invalidate clears it.
 * Both buffers come from the buffer managers, so their system-memory copies survive a device loss
 * and are copied back on next use.
 */
#pragma once

#include <d3d9.h>
#include <d3dx9math.h>

#include <memory>
#include <string>
#include <vector>

#include <Engine/BitmapFont.h>
#include <Engine/BufferManager.h>

class CDeviceManager;

// A batch of strings drawn with one bitmap font in a single indexed draw
// call. The quads are built once after each Clear and then only redrawn.
class CachedText
{
public:
    struct TextEntry
    {
        std::string m_strText;
        float m_fX;
        float m_fY;
        float m_Color[4];
        float m_fScale;
    };

    // A pre-transformed vertex: with D3DFVF_XYZRHW the position is already in screen pixels. The
    // members follow the FVF order of position, diffuse colour and texture coordinates.
    struct Vertex
    {
        float x, y, z, rhw;
        D3DCOLOR color;
        float u, v;
    };

    static const DWORD Fvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
    static const int NoClip = static_cast<int>(0x80000000u);

    CachedText();
    ~CachedText();
    CachedText(const CachedText&) = delete;
    CachedText& operator=(const CachedText&) = delete;

    void SetFont(BitmapFont* font) { m_pFont = font; }
    BitmapFont* GetFont() const { return m_pFont; }
    void SetLinearFiltering(bool linear) { m_bLinearFiltering = linear; }

    float AddText(const std::string& text, const D3DXVECTOR2& position, const D3DXCOLOR& color, float scale);
    float AddTextAligned(const std::string& text, const D3DXVECTOR2& position, const D3DXVECTOR2& alignment,
                         const D3DXCOLOR& color, float scale);
    float GetTextWidth(const std::string& text, float scale) const;

    void Render();
    void Clear();
    void Build();
    void Invalidate() { m_bBuilt = false; }
    void SetCapacity(int characters);
    void SetClipRect(int left, int top, int right, int bottom);
    void SetOuterRect(int left, int top, int right, int bottom);

    const std::vector<TextEntry>& GetTexts() const { return m_Texts; }
    int GetCapacity() const { return m_nCapacity; }
    int GetQueuedCharacters() const { return m_nQueuedCharacters; }
    int GetQuadCount() const { return m_nQuadCount; }
    bool IsBuilt() const { return m_bBuilt; }
    const std::shared_ptr<CManagedVertexBuffer>& GetVertexBuffer() const { return m_pVertexBuffer; }
    const std::shared_ptr<CManagedIndexBuffer>& GetIndexBuffer() const { return m_pIndexBuffer; }

private:
    bool IsQuadVisible(const Vertex* quad) const;

    std::vector<TextEntry> m_Texts;
    // Shared pointers into the buffer managers' pools; once they are released, the pool's next
    // pass drops these arrays and closes up the layout.
    std::shared_ptr<CManagedVertexBuffer> m_pVertexBuffer;
    std::shared_ptr<CManagedIndexBuffer> m_pIndexBuffer;
    IDirect3DDevice9* m_pDevice;
    CDeviceManager* m_pDeviceManager;
    int m_nVertexCount;
    int m_nIndexCount;
    int m_nCapacity;
    BitmapFont* m_pFont;
    int m_nQueuedCharacters;
    int m_nQuadCount;
    int m_ClipRect[4];  // left, right, top, bottom
    int m_OuterRect[4]; // left, top, right, bottom
    bool m_bBuilt;
    bool m_bLinearFiltering;
};
