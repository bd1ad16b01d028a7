#pragma once

#include <d3d9.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Engine/BufferManager.h>

// A bitmap font read from an "fnt0" file: glyph table, kerning pairs and
// one page texture (managed pool) in a single file.
class BitmapFont
{
public:
    struct Glyph
    {
        // Amount to add between this character and the next one.
        std::map<unsigned char, int> m_Kerning;
        bool m_bDefined = false;
        // Page coordinates: top-left, top-right, bottom-right, bottom-left.
        std::vector<std::pair<float, float>> m_Corners;
        float m_fWidth = 0.0f;
        float m_fHeight = 0.0f;
        float m_fWidthInPage = 0.0f;
        float m_fHeightInPage = 0.0f;
        float m_fXOffset = 0.0f;
        float m_fYOffset = 0.0f;
        float m_fXAdvance = 0.0f;
    };

    struct KerningPair
    {
        WORD m_First;
        WORD m_Second;
        int m_nAmount;
    };

    BitmapFont();
    ~BitmapFont();
    BitmapFont(const BitmapFont&) = delete;
    BitmapFont& operator=(const BitmapFont&) = delete;

    bool LoadFromMemory(const void* data, size_t size);
    // A plain file, read whole.
    bool LoadFromFile(const char* path);
    // An RT_RCDATA resource of the module; names match without regard to case.
    bool LoadFromResource(const char* name);
    void Release();

    const Glyph& GetGlyph(unsigned char c) const;
    int GetLineHeight() const { return m_nLineHeight; }
    IDirect3DTexture9* GetTexture() const { return m_pTexture; }
    const std::vector<KerningPair>& GetKerningPairs() const { return m_KerningPairs; }
    // The kerning between first and second, 0 when the pair has none.
    int GetKerning(unsigned char first, unsigned char second) const;

private:
    IDirect3DTexture9* m_pTexture;
    std::vector<Glyph> m_Glyphs;
    std::vector<KerningPair> m_KerningPairs;
    int m_nLineHeight;
};

// A font read from a text description (one "char" line per glyph) with a
// separate page image. Its rectangle filler draws the editor's panels.
class Font
{
public:
    struct GlyphRecord
    {
        float u, v, widthInPage, heightInPage, width, height, xOffset, yOffset, xAdvance;
    };

    Font();
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    HRESULT CreateFromResource(IDirect3DDevice9* device, int descriptionId, int pageId);
    // Reads baseName + ".fnt" and baseName + ".tga".
    HRESULT CreateFromFile(IDirect3DDevice9* device, const char* baseName);

    // Reads a description text into the glyph table; the page size comes from its "common" line.
    void ParseDescription(const std::string& text);
    // False, with a log line and the page released, when the page image's size is not the
    // description's page size.
    bool PageMatches(const D3DXIMAGE_INFO& info);

    void SetSize(float pixels);
    float GetSize() const { return m_fSize; }
    void SetBackgroundColor(D3DCOLOR color);
    int GetTextWidth(const char* text) const;
    void DrawText(int x, int y, const char* text);
    void DrawTextAligned(int x, int y, float horizontal, float vertical, const char* text);
    void Release();

    // A filled rectangle drawn at once; a null device means the device wrapper's.
    static void DrawRect(IDirect3DDevice9* device, int left, int top, int right, int bottom, float r, float g,
                         float b, float a);

    const GlyphRecord& GetRecord(unsigned char c) const { return m_Glyphs[c]; }
    unsigned GetBase() const { return m_nBase; }

    float m_TextColor[4];
    float m_BackgroundColor[4];
    float m_fScale;
    unsigned m_nPageWidth;
    unsigned m_nPageHeight;
    unsigned m_nBase;
    unsigned m_nLineHeight;

private:
    HRESULT CreateBuffers();
    void FillConstantParts();

    IDirect3DDevice9* m_pDevice;
    IDirect3DTexture9* m_pTexture;
    int m_nVertexCapacity;
    int m_nIndexCapacity;
    int m_nCharacterCapacity;
    std::shared_ptr<CManagedVertexBuffer> m_pVertices;
    std::shared_ptr<CManagedIndexBuffer> m_pIndices;
    GlyphRecord m_Glyphs[256];
    float m_fSize;
};

// A float colour component as a byte: 255 at or above 1, 0 at or below 0.
inline DWORD ColorComponentToByte(float c)
{
    if (c >= 1.0f)
        return 255;
    if (c <= 0.0f)
        return 0;
    return static_cast<DWORD>(c * 255.0f + 0.5f);
}

inline D3DCOLOR ColorFromFloats(float r, float g, float b, float a)
{
    return (ColorComponentToByte(a) << 24) | (ColorComponentToByte(r) << 16) | (ColorComponentToByte(g) << 8) |
           ColorComponentToByte(b);
}
