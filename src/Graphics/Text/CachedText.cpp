/*
 * Queues strings with a position, colour and scale, then lays out every defined glyph as a
 * screen-space quad in one dynamic vertex buffer and draws them all with a single indexed
 * triangle-list call. AddText and AddTextAligned only record entries and count the queued bytes.
 * Build sizes the buffers from that count, writes the quads and keeps only those that pass the
 * clip test. Render calls Build when m_bBuilt is false and then draws m_nQuadCount quads. Clear
 * empties the queue and clears m_bBuilt so the next Render lays the text out again; a font must be
 * set before Build, or no quad is written.
 */
#include "Engine/CachedText.h"

#include <cmath>

#include "Engine/DeviceManager.h"

namespace
{
// Outcode of a point against a rectangle; a point on an edge is inside.
int OutCode(float x, float y, int left, int top, int right, int bottom)
{
    // Bits are 8 left of the rectangle, 4 right, 2 above and 1 below. The comparisons are strict,
    // so a coordinate equal to an edge leaves its bit clear. Zero means inside, and two points
    // with the same nonzero code lie in the same outside region.
    int code = 0;
    if (x < left)
        code |= 8;
    else if (x > right)
        code |= 4;
    if (y < top)
        code |= 2;
    else if (y > bottom)
        code |= 1;
    return code;
}
}

CachedText::CachedText()
    : m_pDevice(nullptr)
    , m_pDeviceManager(nullptr)
    , m_nVertexCount(0)
    , m_nIndexCount(0)
    , m_nCapacity(0)
    , m_pFont(nullptr)
    , m_nQueuedCharacters(0)
    , m_nQuadCount(0)
    , m_bBuilt(false)
    , m_bLinearFiltering(true)
{
    // IsQuadVisible tests only m_ClipRect[0] for NoClip, so clipping starts disabled.
    for (int i = 0; i < 4; ++i)
    {
        m_ClipRect[i] = NoClip;
        m_OuterRect[i] = NoClip;
    }
}

CachedText::~CachedText()
{
    m_pVertexBuffer.reset();
    m_pIndexBuffer.reset();
}

float CachedText::AddText(const std::string& text, const D3DXVECTOR2& position, const D3DXCOLOR& color, float scale)
{
    TextEntry entry;
    entry.m_strText = text;
    // Snaps to a pixel centre: 10.7 becomes 10.5 and -0.2 becomes -0.5, so every entry starts on a
    // half-pixel position.
    entry.m_fX = std::floor(position.x) + 0.5f;
    entry.m_fY = std::floor(position.y) + 0.5f;
    entry.m_Color[0] = color.r;
    entry.m_Color[1] = color.g;
    entry.m_Color[2] = color.b;
    entry.m_Color[3] = color.a;
    entry.m_fScale = scale;
    m_Texts.push_back(entry);
    // Counts bytes, including bytes without a glyph. Build sizes the buffer from this total, so it
    // is an upper bound on the number of quads.
    m_nQueuedCharacters += static_cast<int>(text.size());
    return GetTextWidth(text, scale);
}

float CachedText::AddTextAligned(const std::string& text, const D3DXVECTOR2& position, const D3DXVECTOR2& alignment,
                                 const D3DXCOLOR& color, float scale)
{
    const float width = GetTextWidth(text, scale);
    const float lineHeight = m_pFont ? static_cast<float>(m_pFont->GetLineHeight()) : 0.0f;
    // Shifts left by width * alignment.x and up by the scaled line height * alignment.y. With
    // width 80, line height 16, scale 1 and alignment (0.5, 1), text at (200, 100) is queued at
    // (160, 84). Without a font both width and line height are 0, so no shift happens.
    AddText(text, D3DXVECTOR2(position.x - width * alignment.x, position.y - lineHeight * scale * alignment.y), color,
            scale);
    return width;
}

float CachedText::GetTextWidth(const std::string& text, float scale) const
{
    if (!m_pFont)
        return 0.0f;
    float width = 0.0f;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const BitmapFont::Glyph& glyph = m_pFont->GetGlyph(c);
        if (!glyph.m_bDefined)
            continue;
        // Kerning pairs the current byte with the next raw byte, even when that next byte has no
        // glyph, and the last byte gets none. For "AV" with advances of 10 and a kerning of -1 at
        // scale 2, the width is (10 - 1) * 2 + 10 * 2 = 38.
        const int kerning = i + 1 < text.size() ? m_pFont->GetKerning(c, static_cast<unsigned char>(text[i + 1])) : 0;
        width += (glyph.m_fXAdvance + kerning) * scale;
    }
    return width;
}

void CachedText::SetCapacity(int characters)
{
    // The old buffers are released before new ones are made. With characters <= 0 the object is
    // left with no buffers but with the counts set, so Build calls back here on its next run.
    m_pVertexBuffer.reset();
    m_pIndexBuffer.reset();
    m_nCapacity = characters;
    m_nVertexCount = 4 * characters;
    m_nIndexCount = 6 * characters;
    if (characters <= 0)
        return;
    m_pDeviceManager = CDeviceManager::GetInstance();
    m_pDevice = m_pDeviceManager->GetDevice();
    m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(
        characters * 4 * sizeof(Vertex), Fvf, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, true,
        "CachedText");
    m_pIndexBuffer = CIndexBufferManager::GetInstance()->CreateBuffer(
        characters * 6 * sizeof(WORD), D3DFMT_INDEX16, D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, true, "CachedText");
    // Each character's four vertices are written by Build as top-left, top-right, bottom-right,
    // bottom-left, so triangles (0,1,2) and (2,3,0) cover the quad. The pattern never changes, so
    // it is written once here and Build only rewrites vertices.
    WORD* indices = static_cast<WORD*>(m_pIndexBuffer->Lock());
    for (int q = 0; q < characters; ++q)
    {
        const WORD base = static_cast<WORD>(4 * q);
        indices[6 * q + 0] = base;
        indices[6 * q + 1] = static_cast<WORD>(base + 1);
        indices[6 * q + 2] = static_cast<WORD>(base + 2);
        indices[6 * q + 3] = static_cast<WORD>(base + 2);
        indices[6 * q + 4] = static_cast<WORD>(base + 3);
        indices[6 * q + 5] = base;
    }
}

// Stored as left, right, top, bottom, unlike m_OuterRect, which holds left, top, right, bottom.
// IsQuadVisible reads each array in its own order.
void CachedText::SetClipRect(int left, int top, int right, int bottom)
{
    m_ClipRect[0] = left;
    m_ClipRect[1] = right;
    m_ClipRect[2] = top;
    m_ClipRect[3] = bottom;
}

void CachedText::SetOuterRect(int left, int top, int right, int bottom)
{
    m_OuterRect[0] = left;
    m_OuterRect[1] = top;
    m_OuterRect[2] = right;
    m_OuterRect[3] = bottom;
}

bool CachedText::IsQuadVisible(const Vertex* quad) const
{
    // Only the first entry is tested for NoClip, so SetClipRect with left equal to NoClip also
    // turns clipping off.
    if (m_ClipRect[0] == NoClip)
        return true;
    int codes[4];
    for (int i = 0; i < 4; ++i)
        codes[i] = OutCode(quad[i].x, quad[i].y, m_ClipRect[0], m_ClipRect[2], m_ClipRect[1], m_ClipRect[3]);
    // When all four corners share one region, the whole quad is kept if that region is inside and
    // dropped if it is any outside region.
    if (codes[0] == codes[1] && codes[1] == codes[2] && codes[2] == codes[3])
        return codes[0] == 0;
    // Corners in different regions mean the quad crosses a clip edge, and it is then kept only
    // when every corner lies within the outer rectangle. With clip x of 0..100, a glyph spanning x
    // 95..105 gets codes 0 and 4, so it is kept only if the outer rectangle reaches 105.
    for (int i = 0; i < 4; ++i)
    {
        if (OutCode(quad[i].x, quad[i].y, m_OuterRect[0], m_OuterRect[1], m_OuterRect[2], m_OuterRect[3]) != 0)
            return false;
    }
    return true;
}

void CachedText::Build()
{
    // Grows to the queued count plus 1000 spare characters when there is no buffer or it is too
    // small: 250 queued with capacity 0 gives 1250.
    if (!m_pVertexBuffer || m_nCapacity < m_nQueuedCharacters)
        SetCapacity(m_nQueuedCharacters + 1000);
    m_nQuadCount = 0;
    // Marked built even without a font or buffer, so Render does not retry the layout every frame;
    // only Clear resets the flag.
    m_bBuilt = true;
    if (!m_pVertexBuffer || !m_pFont)
        return;

    Vertex* vertices = static_cast<Vertex*>(m_pVertexBuffer->Lock());
    for (const TextEntry& entry : m_Texts)
    {
        const D3DCOLOR color = ColorFromFloats(entry.m_Color[0], entry.m_Color[1], entry.m_Color[2], entry.m_Color[3]);
        const float scale = entry.m_fScale;
        // The pen is kept in font units and scaled per glyph, so kerning and offsets scale
        // together with the advance.
        float pen = 0.0f;
        bool havePrevious = false;
        unsigned char previous = 0;
        for (char ch : entry.m_strText)
        {
            const unsigned char c = static_cast<unsigned char>(ch);
            const BitmapFont::Glyph& glyph = m_pFont->GetGlyph(c);
            if (!glyph.m_bDefined)
                continue;
            // Kerning uses the previous defined glyph of this entry, not the previous byte;
            // undefined bytes are skipped entirely.
            const float kerning = havePrevious ? static_cast<float>(m_pFont->GetKerning(previous, c)) : 0.0f;
            previous = c;
            havePrevious = true;

            const float x0 = entry.m_fX + (pen + glyph.m_fXOffset + kerning) * scale;
            const float y0 = entry.m_fY + glyph.m_fYOffset * scale;
            const float x1 = x0 + glyph.m_fWidth * scale;
            const float y1 = y0 + glyph.m_fHeight * scale;
            pen += kerning + glyph.m_fXAdvance;
            // Once capacity is reached, further glyphs are still laid out but not written, so the
            // text is cut off instead of running past the buffer.
            if (m_nQuadCount >= m_nCapacity)
                continue;

            // A quad is written into the next free slot and counted only when visible. A clipped
            // quad's slot is therefore reused by the next glyph, and the visible quads stay packed
            // at the front.
            Vertex* quad = vertices + 4 * m_nQuadCount;
            const float xs[4] = {x0, x1, x1, x0};
            const float ys[4] = {y0, y0, y1, y1};
            // Corners go top-left, top-right, bottom-right, bottom-left, and the texture
            // coordinates come from m_Corners in the same index order.
            for (int k = 0; k < 4; ++k)
            {
                quad[k].x = xs[k];
                quad[k].y = ys[k];
                quad[k].z = 0.0f;
                quad[k].rhw = 1.0f;
                quad[k].color = color;
                quad[k].u = glyph.m_Corners[k].first;
                quad[k].v = glyph.m_Corners[k].second;
            }
            if (IsQuadVisible(quad))
                ++m_nQuadCount;
        }
    }
}

void CachedText::Render()
{
    // An empty queue returns before Build, so no buffers are created for nothing.
    if (m_nQueuedCharacters == 0)
        return;
    if (!m_bBuilt)
        Build();
    if (!m_pVertexBuffer || !m_pIndexBuffer || m_nQuadCount == 0)
        return;

    CDeviceManager* manager = m_pDeviceManager ? m_pDeviceManager : CDeviceManager::GetInstance();
    IDirect3DDevice9* device = manager->GetDevice();
    if (!device)
        return;
    // Point filtering keeps glyph texels sharp when m_bLinearFiltering is off. The same filter is
    // used for magnification, minification and mips.
    const DWORD filter = m_bLinearFiltering ? D3DTEXF_LINEAR : D3DTEXF_POINT;
    // Every state change goes through the manager between PushStates and PopStates, so the
    // caller's states come back after the draw. Colour and alpha are both texture times vertex
    // colour, so each entry's colour tints its glyphs and its alpha fades them.
    manager->PushStates();
    manager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
    manager->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_TEXTURE);
    manager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    manager->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    manager->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    manager->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    manager->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
    manager->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
    manager->SetSamplerState(0, D3DSAMP_MAGFILTER, filter);
    manager->SetSamplerState(0, D3DSAMP_MINFILTER, filter);
    manager->SetSamplerState(0, D3DSAMP_MIPFILTER, filter);
    // Stages 1 and 2 are disabled so leftover textures or operations there do not alter the
    // result.
    for (DWORD stage = 1; stage <= 2; ++stage)
    {
        manager->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);
        manager->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }
    manager->SetRenderState(D3DRS_LIGHTING, FALSE);
    manager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    manager->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    manager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    manager->SetRenderState(D3DRS_COLORVERTEX, TRUE);
    manager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    manager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    device->SetTexture(0, m_pFont ? m_pFont->GetTexture() : nullptr);
    device->SetTexture(1, nullptr);
    device->SetTexture(2, nullptr);
    device->SetStreamSource(0, m_pVertexBuffer->GetDeviceBuffer(), m_pVertexBuffer->GetOffset(), sizeof(Vertex));
    device->SetIndices(m_pIndexBuffer->GetDeviceBuffer());
    device->SetFVF(Fvf);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    // The vertex count covers the packed visible quads, indices start at the buffer's first
    // element, and each quad is two triangles.
    device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, m_nQuadCount * 4, m_pIndexBuffer->GetFirstElement(),
                                 m_nQuadCount * 2);
    manager->PopStates();
}

void CachedText::Clear()
{
    m_Texts.clear();
    m_nQueuedCharacters = 0;
    m_bBuilt = false;
}
