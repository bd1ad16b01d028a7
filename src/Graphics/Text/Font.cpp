/*
 * Loads a bitmap font from a text description of "common" and "char" lines plus one page texture,
 * taken either from executable resources or from baseName.fnt and baseName.tga, and draws
 * single-colour strings with it. Each Create method makes the vertex and index buffers, reads the
 * description, loads the page, parses glyphs into a 256-entry table indexed by byte, checks that
 * the page size matches and prefills the buffers. DrawText needs that load to have succeeded. It
 * turns up to 200 bytes into quads and draws them in one indexed call, after an optional
 * background rectangle drawn through DrawRect, whose buffers every instance shares.
 */
#include "Engine/BitmapFont.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Engine/DeviceManager.h"
#include "Engine/Log.h"

namespace
{
const DWORD TextFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
const DWORD RectFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;

// The layout matches TextFvf: a pre-transformed position, a diffuse colour and one texture
// coordinate pair.
struct TextVertex
{
    float x, y, z, rhw;
    D3DCOLOR color;
    float u, v;
};

struct RectVertex
{
    float x, y, z, rhw;
    D3DCOLOR color;
};

// Shared by all Font objects and created lazily in DrawRect.
std::shared_ptr<CManagedVertexBuffer> s_pRectVertices;
std::shared_ptr<CManagedIndexBuffer> s_pRectIndices;

bool ReadWholeFile(const std::string& path, std::string* text)
{
    // Binary mode keeps the bytes, including any carriage returns, as stored. The sscanf calls in
    // ParseDescription ignore anything after their last field.
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char chunk[4096];
    size_t read;
    // Reads in 4 KB chunks until fread returns 0, appending to *text without clearing it first.
    while ((read = fread(chunk, 1, sizeof(chunk), file)) > 0)
        text->append(chunk, read);
    fclose(file);
    return true;
}

bool ReadResource(int id, std::string* text)
{
    HMODULE module = GetModuleHandleA(nullptr);
    // Type 10 is RT_RCDATA, raw data stored in the running executable's module.
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10));
    HGLOBAL handle = resource ? LoadResource(module, resource) : nullptr;
    const char* data = handle ? static_cast<const char*>(LockResource(handle)) : nullptr;
    if (!data)
        return false;
    // The resource memory belongs to the module, so the bytes are copied out and nothing is freed.
    text->assign(data, SizeofResource(module, resource));
    return true;
}
}

// The vertex, index and character capacities agree: 800 / 4 = 1200 / 6 = 200 quads.
Font::Font()
    : m_fScale(1.0f)
    , m_nPageWidth(0)
    , m_nPageHeight(0)
    , m_nBase(0)
    , m_nLineHeight(0)
    , m_pDevice(nullptr)
    , m_pTexture(nullptr)
    , m_nVertexCapacity(800)
    , m_nIndexCapacity(1200)
    , m_nCharacterCapacity(200)
    , m_fSize(0.0f)
{
    for (int i = 0; i < 4; ++i)
    {
        // White opaque text and a background with alpha 0, which DrawText treats as no background.
        m_TextColor[i] = 1.0f;
        m_BackgroundColor[i] = 0.0f;
    }
    // Zeroed records give bytes without a "char" line zero size and zero advance, so they draw
    // nothing and take no width.
    memset(m_Glyphs, 0, sizeof(m_Glyphs));
}

Font::~Font()
{
    Release();
}

HRESULT Font::CreateBuffers()
{
    // Both buffers are replaced on each Create call, and a null from either manager is reported as
    // E_OUTOFMEMORY.
    m_pVertices = CVertexBufferManager::GetInstance()->CreateBuffer(
        m_nVertexCapacity * sizeof(TextVertex), TextFvf, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, true,
        "Font");
    m_pIndices = CIndexBufferManager::GetInstance()->CreateBuffer(
        m_nIndexCapacity * sizeof(WORD), D3DFMT_INDEX16, D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, true, "Font");
    return m_pVertices && m_pIndices ? S_OK : E_OUTOFMEMORY;
}

void Font::FillConstantParts()
{
    // Every vertex gets rhw 1 and the current text colour; DrawText rewrites all fields of the
    // quads it uses.
    TextVertex* vertices = static_cast<TextVertex*>(m_pVertices->Lock());
    const D3DCOLOR color = ColorFromFloats(m_TextColor[0], m_TextColor[1], m_TextColor[2], m_TextColor[3]);
    for (int i = 0; i < m_nVertexCapacity; ++i)
    {
        vertices[i] = TextVertex{0.0f, 0.0f, 0.0f, 1.0f, color, 0.0f, 0.0f};
    }
    WORD* indices = static_cast<WORD*>(m_pIndices->Lock());
    // DrawText orders each quad top-left, top-right, bottom-left, bottom-right, so triangles
    // (0,1,2) and (1,3,2) cover it. 1200 / 6 = 200 quads get indices.
    for (int c = 0; c < m_nIndexCapacity / 6; ++c)
    {
        const WORD base = static_cast<WORD>(4 * c);
        const WORD quad[6] = {base, WORD(base + 1), WORD(base + 2), WORD(base + 1), WORD(base + 3), WORD(base + 2)};
        memcpy(indices + 6 * c, quad, sizeof(quad));
    }
}

void Font::ParseDescription(const std::string& text)
{
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // A line of 1024 or more bytes ends parsing altogether, and every line after it is
        // ignored.
        if (end - start >= 1024)
            break;
        const std::string line = text.substr(start, end - start);
        // start moves past the newline; a final line without one ends the loop at text.size().
        start = end + 1;

        // Only the first four letters decide the kind of line, and any other line is skipped.
        if (line.compare(0, 4, "char") == 0)
        {
            int id, x, y, width, height, xoffset, yoffset, xadvance, page;
            // All nine fields must parse and the id must index the 256-entry table; otherwise that
            // glyph is left unchanged. The page size comes from the "common" line, so a "char"
            // line that precedes it is checked against 0 x 0 and rejected unless it has zero size.
            if (sscanf(line.c_str(), "char id=%i x=%i y=%i width=%i height=%i xoffset=%i yoffset=%i xadvance=%i page=%i",
                       &id, &x, &y, &width, &height, &xoffset, &yoffset, &xadvance, &page) == 9 &&
                id >= 0 && id <= 255)
            {
                // A glyph must lie inside the page the "common" line declared.
                if (x < 0 || y < 0 || width < 0 || height < 0 || int64_t(x) + width > int64_t(m_nPageWidth) ||
                    int64_t(y) + height > int64_t(m_nPageHeight))
                {
                    // A rejected glyph keeps its previous record. The sums are taken in 64 bits so
                    // x + width cannot wrap past the check. On a 256 x 256 page, x = 250 with
                    // width 10 reaches 260 and lands here.
                    PrintToLog(&g_Log, "Error: font glyph %i (%i, %i, %i x %i) lies outside its %u x %u page\n", id, x,
                               y, width, height, m_nPageWidth, m_nPageHeight);
                    continue;
                }
                const float pw = static_cast<float>(m_nPageWidth);
                const float ph = static_cast<float>(m_nPageHeight);
                // Page position and size are stored as fractions of the page, while width, height
                // and offsets stay in pixels for layout: x = 64 on a 256-wide page gives u = 0.25.
                // The y offset is stored 7 less than the file's value.
                m_Glyphs[id] = GlyphRecord{x / pw, y / ph, width / pw, height / ph, float(width), float(height),
                                           float(xoffset), float(yoffset - 7), float(xadvance)};
            }
        }
        else if (line.compare(0, 4, "comm") == 0)
        {
            unsigned lineHeight, base, scaleW, scaleH;
            int pages;
            if (sscanf(line.c_str(), "common lineHeight=%u base=%u scaleW=%u scaleH=%u pages=%i", &lineHeight, &base,
                       &scaleW, &scaleH, &pages) == 5)
            {
                m_nLineHeight = lineHeight;
                // m_nBase is stored 6 less than the file's base and also becomes the default size,
                // so SetSize scales relative to it.
                m_nBase = base - 6;
                // Later "char" lines and PageMatches check against the page size set here.
                m_nPageWidth = scaleW;
                m_nPageHeight = scaleH;
                m_fSize = static_cast<float>(m_nBase);
            }
        }
    }
}

HRESULT Font::CreateFromResource(IDirect3DDevice9* device, int descriptionId, int pageId)
{
    m_pDevice = device;
    // The buffers are made first, and a later failure leaves them in place.
    HRESULT hr = CreateBuffers();
    if (FAILED(hr))
        return hr;
    std::string text;
    if (!ReadResource(descriptionId, &text))
        return E_FAIL;
    D3DXIMAGE_INFO info;
    // Any earlier page is released before loading, so a failed load leaves m_pTexture null.
    if (m_pTexture)
        m_pTexture->Release();
    m_pTexture = nullptr;
    hr = CDeviceManager::GetInstance()->CreateTextureFromResourceEx(MAKEINTRESOURCEA(pageId), &info, &m_pTexture);
    if (FAILED(hr))
        return hr;
    // Parsing follows the texture load so that PageMatches can compare the parsed page size with
    // the loaded image's info.
    ParseDescription(text);
    if (!PageMatches(info))
        return E_FAIL;
    // Only a fully successful load prefills the buffers.
    FillConstantParts();
    return S_OK;
}

HRESULT Font::CreateFromFile(IDirect3DDevice9* device, const char* baseName)
{
    m_pDevice = device;
    HRESULT hr = CreateBuffers();
    if (FAILED(hr))
        return hr;
    std::string text;
    // The description is baseName.fnt and the page is baseName.tga.
    if (!ReadWholeFile(std::string(baseName) + ".fnt", &text))
        return E_FAIL;
    D3DXIMAGE_INFO info;
    if (m_pTexture)
        m_pTexture->Release();
    m_pTexture = nullptr;
    hr = CDeviceManager::GetInstance()->CreateTextureFromFileEx((std::string(baseName) + ".tga").c_str(), &info,
                                                               &m_pTexture);
    if (FAILED(hr))
        return hr;
    ParseDescription(text);
    if (!PageMatches(info))
        return E_FAIL;
    FillConstantParts();
    return S_OK;
}

// The page image must have the size the description's "common" line gives it.
bool Font::PageMatches(const D3DXIMAGE_INFO& info)
{
    if (info.Width == m_nPageWidth && info.Height == m_nPageHeight)
        return true;
    PrintToLog(&g_Log, "Error: font page of %u x %u does not match the %u x %u of its description\n", info.Width,
               info.Height, m_nPageWidth, m_nPageHeight);
    // The mismatched page is released here, so callers get E_FAIL and no texture.
    m_pTexture->Release();
    m_pTexture = nullptr;
    return false;
}

void Font::SetSize(float pixels)
{
    m_fSize = pixels;
    // The scale maps the requested pixel size onto the font's base: base 20 with 30 pixels gives
    // 1.5. A zero base keeps scale 1.
    m_fScale = m_nBase ? pixels / static_cast<float>(m_nBase) : 1.0f;
}

void Font::SetBackgroundColor(D3DCOLOR color)
{
    // D3DCOLOR is packed A8R8G8B8, so 0x80FF0000 becomes r = 1, g = 0, b = 0 and a = 128 / 255.
    m_BackgroundColor[0] = ((color >> 16) & 0xFF) / 255.0f;
    m_BackgroundColor[1] = ((color >> 8) & 0xFF) / 255.0f;
    m_BackgroundColor[2] = (color & 0xFF) / 255.0f;
    m_BackgroundColor[3] = ((color >> 24) & 0xFF) / 255.0f;
}

int Font::GetTextWidth(const char* text) const
{
    int width = 0;
    // Sums unscaled advances without kerning and scales once at the end, truncating: three
    // advances of 10 at scale 1.5 give 45.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        width = static_cast<int>(width + m_Glyphs[*p].xAdvance);
    return static_cast<int>(width * m_fScale);
}

void Font::DrawText(int x, int y, const char* text)
{
    if (!m_pVertices || !m_pIndices || !text)
        return;
    // The rectangle extends 2 pixels left and right of the text and 1 pixel past the top and past
    // m_fSize. It is drawn first so the text lands on top.
    if (m_BackgroundColor[3] > 0.000001f)
        DrawRect(m_pDevice, x - 2, y - 1, x + GetTextWidth(text) + 2, static_cast<int>(y + m_fSize + 1),
                 m_BackgroundColor[0], m_BackgroundColor[1], m_BackgroundColor[2], m_BackgroundColor[3]);

    TextVertex* vertices = static_cast<TextVertex*>(m_pVertices->Lock());
    // The colour is written into every vertex, so a change to m_TextColor shows on the next call.
    const D3DCOLOR color = ColorFromFloats(m_TextColor[0], m_TextColor[1], m_TextColor[2], m_TextColor[3]);
    float pen = static_cast<float>(x);
    int count = 0;
    // Stops at the terminator or at the buffers' quad capacity, so bytes beyond the 200th are
    // dropped.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
         *p && count < m_nCharacterCapacity && count < m_nVertexCapacity / 4; ++p, ++count)
    {
        const GlyphRecord& g = m_Glyphs[*p];
        // Corners are offset from the pen and y by the scaled glyph offsets. The pen then moves by
        // the scaled advance, with no kerning.
        const float x0 = g.xOffset * m_fScale + pen;
        const float y0 = g.yOffset * m_fScale + y;
        const float x1 = (g.width + g.xOffset) * m_fScale + pen;
        const float y1 = (g.yOffset + g.height) * m_fScale + y;
        TextVertex* q = vertices + 4 * count;
        q[0] = TextVertex{x0, y0, 0.0f, 1.0f, color, g.u, g.v};
        q[1] = TextVertex{x1, y0, 0.0f, 1.0f, color, g.u + g.widthInPage, g.v};
        q[2] = TextVertex{x0, y1, 0.0f, 1.0f, color, g.u, g.v + g.heightInPage};
        q[3] = TextVertex{x1, y1, 0.0f, 1.0f, color, g.u + g.widthInPage, g.v + g.heightInPage};
        pen += g.xAdvance * m_fScale;
    }
    if (!count)
        return;

    CDeviceManager* manager = CDeviceManager::GetInstance();
    // The device given at creation is preferred over the manager's.
    IDirect3DDevice9* device = m_pDevice ? m_pDevice : manager->GetDevice();
    manager->PushStates();
    // Colour and alpha are texture times vertex colour. The alpha test (greater than 0) discards
    // fully transparent texels, and blending mixes the rest. Depth testing and culling are off, so
    // the text draws over everything whatever its winding, and PopStates restores the caller's
    // states.
    manager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    manager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    manager->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    manager->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    manager->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    manager->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    for (DWORD stage = 1; stage <= 2; ++stage)
    {
        manager->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);
        manager->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }
    manager->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    manager->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATER);
    manager->SetRenderState(D3DRS_ALPHAREF, 0);
    manager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    manager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    manager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    manager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    manager->SetRenderState(D3DRS_ZENABLE, FALSE);
    manager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    manager->SetRenderState(D3DRS_COLORVERTEX, TRUE);
    device->SetTexture(0, m_pTexture);
    device->SetTexture(1, nullptr);
    device->SetTexture(2, nullptr);
    device->SetStreamSource(0, m_pVertices->GetDeviceBuffer(), m_pVertices->GetOffset(), sizeof(TextVertex));
    device->SetIndices(m_pIndices->GetDeviceBuffer());
    device->SetVertexShader(nullptr);
    device->SetFVF(TextFvf);
    device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4 * count, m_pIndices->GetFirstElement(), 2 * count);
    manager->PopStates();
}

void Font::DrawTextAligned(int x, int y, float horizontal, float vertical, const char* text)
{
    // horizontal and vertical are the fractions of the width and of m_fSize to shift back by:
    // width 100 at x = 400 with horizontal 0.5 starts at 350.
    DrawText(static_cast<int>(x - GetTextWidth(text) * horizontal), static_cast<int>(y - m_fSize * vertical), text);
}

void Font::Release()
{
    // Everything is nulled or reset, so a second Release, or the destructor after one, does
    // nothing more.
    if (m_pTexture)
    {
        m_pTexture->Release();
        m_pTexture = nullptr;
    }
    m_pVertices.reset();
    m_pIndices.reset();
}

void Font::DrawRect(IDirect3DDevice9* device, int left, int top, int right, int bottom, float r, float g, float b,
                    float a)
{
    CDeviceManager* manager = CDeviceManager::GetInstance();
    // Falls back to the manager's device, and returns when there is none.
    if (!device)
        device = manager->GetDevice();
    if (!device)
        return;
    // Made on first use, and again when the buffer managers were replaced.
    if (!s_pRectVertices || !s_pRectVertices->GetPoolInfo() || !s_pRectIndices->GetPoolInfo())
    {
        s_pRectVertices = CVertexBufferManager::GetInstance()->CreateBuffer(
            4 * sizeof(RectVertex), RectFvf, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false,
            "Font::DrawRect");
        s_pRectIndices = CIndexBufferManager::GetInstance()->CreateBuffer(
            6 * sizeof(WORD), D3DFMT_INDEX16, D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false, "Font::DrawRect");
        // Corners go top-left, top-right, bottom-left, bottom-right, matching the vertex order
        // below.
        const WORD indices[6] = {0, 1, 2, 1, 3, 2};
        memcpy(s_pRectIndices->Lock(), indices, sizeof(indices));
    }
    const D3DCOLOR color = ColorFromFloats(r, g, b, a);
    const float l = static_cast<float>(left), t = static_cast<float>(top);
    const float rt = static_cast<float>(right), bt = static_cast<float>(bottom);
    const RectVertex vertices[4] = {
        {l, t, 0.0f, 1.0f, color}, {rt, t, 0.0f, 1.0f, color}, {l, bt, 0.0f, 1.0f, color}, {rt, bt, 0.0f, 1.0f, color}};
    // The four vertices are rewritten on every call, so the shared buffer always holds the latest
    // rectangle.
    memcpy(s_pRectVertices->Lock(), vertices, sizeof(vertices));

    manager->PushStates();
    device->SetStreamSource(0, s_pRectVertices->GetDeviceBuffer(), s_pRectVertices->GetOffset(), sizeof(RectVertex));
    device->SetIndices(s_pRectIndices->GetDeviceBuffer());
    device->SetVertexShader(nullptr);
    device->SetFVF(RectFvf);
    // No texture is bound and stage 0 selects the vertex colour, so the rectangle is a flat colour
    // blended by its alpha.
    for (DWORD stage = 0; stage <= 2; ++stage)
        device->SetTexture(stage, nullptr);
    manager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    manager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
    manager->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    manager->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
    for (DWORD stage = 1; stage <= 2; ++stage)
    {
        manager->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);
        manager->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }
    manager->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    manager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    manager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    manager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    manager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    manager->SetRenderState(D3DRS_ZENABLE, FALSE);
    manager->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    manager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    manager->SetRenderState(D3DRS_COLORVERTEX, TRUE);
    device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, s_pRectIndices->GetFirstElement(), 2);
    manager->PopStates();
}
