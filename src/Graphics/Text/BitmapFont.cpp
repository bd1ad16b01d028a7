/*
 * Loads a bitmap font from a little-endian binary blob made of a 32-byte header, fixed-size glyph
 * records, kerning pairs and an embedded page image. LoadFromMemory checks sizes, glyph bounds and
 * the image header before changing any member. It then fills a 256-entry glyph table indexed by
 * ANSI byte, stores kerning both as a list and per first glyph, and creates the page texture
 * through the device manager. LoadFromFile and LoadFromResource only gather bytes and pass them to
 * LoadFromMemory. GetGlyph and GetKerning answer lookups afterwards, and Release drops the texture
 * and tables.
 */
#include "Engine/BitmapFont.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Engine/DeviceManager.h"
#include "Engine/TexMap.h"

namespace
{
// Fixed byte sizes of the blob's parts. Header fields are read from offsets 8 to 28, in steps of
// 4.
const size_t HeaderSize = 32;
const size_t GlyphRecordSize = 32;
const size_t KerningPairSize = 8;

// Signed 32-bit read built byte by byte, so neither alignment nor host byte order matters.
int32_t ReadInt(const unsigned char* p)
{
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

WORD ReadWord(const unsigned char* p)
{
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

// One UTF-16 code unit as a byte of the ANSI code page.
unsigned char ToAnsi(WORD unit)
{
    wchar_t wide = static_cast<wchar_t>(unit);
    char narrow = 0;
    WideCharToMultiByte(CP_ACP, 0, &wide, 1, &narrow, 1, nullptr, nullptr);
    return static_cast<unsigned char>(narrow);
}
}

BitmapFont::BitmapFont()
    : m_pTexture(nullptr)
    , m_nLineHeight(0)
{
}

BitmapFont::~BitmapFont()
{
    Release();
}

// A short, mis-tagged or inconsistent blob returns false before any member is touched.
bool BitmapFont::LoadFromMemory(const void* data, size_t size)
{
    if (!data || size < HeaderSize)
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (memcmp(bytes, "fnt0", 4) != 0)
        return false;

    // A '1' in byte 4 means glyph records begin with a 16-bit character code; otherwise their
    // first byte is the code.
    const bool wide = bytes[4] == '1';
    const int32_t lineHeight = ReadInt(bytes + 8);
    const int32_t pageWidth = ReadInt(bytes + 12);
    const int32_t pageHeight = ReadInt(bytes + 16);
    const int32_t imageSize = ReadInt(bytes + 20);
    const int32_t glyphCount = ReadInt(bytes + 24);
    const int32_t pairCount = ReadInt(bytes + 28);

    // Counts and sizes in 64 bits: a damaged header is refused, never read out of range.
    if (glyphCount < 0 || pairCount < 0 || imageSize < 0 || pageWidth <= 0 || pageHeight <= 0)
        return false;
    // Example: 95 glyphs, 10 pairs and a 4096-byte image need 32 + 3040 + 80 + 4096 = 7248 bytes.
    const uint64_t needed = HeaderSize + GlyphRecordSize * static_cast<uint64_t>(glyphCount) +
                            KerningPairSize * static_cast<uint64_t>(pairCount) + static_cast<uint64_t>(imageSize);
    if (needed > size)
        return false;

    // Every glyph lies inside the page, and the page image is as large as the header says;
    // anything else is refused before the font changes.
    const unsigned char* glyphRecords = bytes + HeaderSize;
    for (int32_t i = 0; i < glyphCount; ++i)
    {
        const unsigned char* r = glyphRecords + GlyphRecordSize * static_cast<size_t>(i);
        // Read into 64-bit values so that x + width cannot wrap around.
        const int64_t x = ReadInt(r + 12), y = ReadInt(r + 16), width = ReadInt(r + 20), height = ReadInt(r + 24);
        if (x < 0 || y < 0 || width < 0 || height < 0 || x + width > pageWidth || y + height > pageHeight)
            return false;
    }
    // The image follows the glyph records and then the kerning pairs.
    const unsigned char* image = glyphRecords + GlyphRecordSize * static_cast<size_t>(glyphCount) +
                                 KerningPairSize * static_cast<size_t>(pairCount);
    D3DXIMAGE_INFO imageInfo;
    if (!IsImageHeaderSane(image, static_cast<uint32_t>(imageSize), nullptr) ||
        FAILED(D3DXGetImageInfoFromFileInMemory(image, static_cast<UINT>(imageSize), &imageInfo)) ||
        imageInfo.Width != static_cast<UINT>(pageWidth) || imageInfo.Height != static_cast<UINT>(pageHeight))
        return false;

    m_nLineHeight = lineHeight;
    // One slot for each byte value, all undefined until a record names them. A later record for
    // the same byte overwrites an earlier one.
    m_Glyphs.assign(256, Glyph());
    m_KerningPairs.clear();

    const float fPageWidth = static_cast<float>(pageWidth);
    const float fPageHeight = static_cast<float>(pageHeight);
    const unsigned char* record = bytes + HeaderSize;
    for (int32_t i = 0; i < glyphCount; ++i, record += GlyphRecordSize)
    {
        const unsigned char c = wide ? ToAnsi(ReadWord(record)) : record[0];
        Glyph& glyph = m_Glyphs[c];
        const float width = static_cast<float>(ReadInt(record + 20));
        const float height = static_cast<float>(ReadInt(record + 24));
        // Page position divided by page size gives the UV; for example, x = 64 on a 256-wide page
        // gives u = 0.25.
        const float u = static_cast<float>(ReadInt(record + 12)) / fPageWidth;
        const float v = static_cast<float>(ReadInt(record + 16)) / fPageHeight;
        glyph.m_bDefined = true;
        glyph.m_fWidth = width;
        glyph.m_fHeight = height;
        glyph.m_fWidthInPage = width / fPageWidth;
        glyph.m_fHeightInPage = height / fPageHeight;
        const float w = glyph.m_fWidthInPage;
        const float h = glyph.m_fHeightInPage;
        // Corners in the order top-left, top-right, bottom-right, bottom-left, in page UVs.
        glyph.m_Corners = {{u, v}, {u + w, v}, {u + w, v + h}, {u, v + h}};
        glyph.m_fXOffset = static_cast<float>(ReadInt(record + 4));
        glyph.m_fYOffset = static_cast<float>(ReadInt(record + 8));
        glyph.m_fXAdvance = static_cast<float>(ReadInt(record + 28));
    }

    // After the glyph loop, record points at the first kerning pair.
    const unsigned char* pair = record;
    m_KerningPairs.reserve(static_cast<size_t>(pairCount));
    for (int32_t i = 0; i < pairCount; ++i, pair += KerningPairSize)
    {
        KerningPair entry = {ReadWord(pair), ReadWord(pair + 2), ReadInt(pair + 4)};
        m_KerningPairs.push_back(entry);
        // Kerning codes always go through ToAnsi, even when glyph codes are single bytes. A
        // repeated pair overwrites the earlier amount in the map but stays in the list.
        m_Glyphs[ToAnsi(entry.m_First)].m_Kerning[ToAnsi(entry.m_Second)] = entry.m_nAmount;
    }

    if (m_pTexture)
    {
        m_pTexture->Release();
        m_pTexture = nullptr;
    }
    // After the pair loop, pair points at the page image, which is loaded with one mip level in
    // the file's own format.
    const HRESULT hr = CDeviceManager::GetInstance()->CreateTextureFromFileInMemoryEx(
        pair, static_cast<UINT>(imageSize), D3DX_DEFAULT, D3DX_DEFAULT, 1, D3DFMT_UNKNOWN,
        D3DX_FILTER_TRIANGLE | D3DX_FILTER_DITHER, D3DX_FILTER_BOX, nullptr, &m_pTexture);
    if (FAILED(hr))
    {
        m_pTexture = nullptr;
        return false;
    }
    return true;
}

// Reads the whole file in 64 KB chunks. An empty file passes null, which LoadFromMemory refuses.
bool BitmapFont::LoadFromFile(const char* path)
{
    FILE* file = path ? fopen(path, "rb") : nullptr;
    if (!file)
        return false;
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t read;
    while ((read = fread(chunk, 1, sizeof(chunk), file)) > 0)
        data.insert(data.end(), chunk, chunk + read);
    fclose(file);
    return LoadFromMemory(data.empty() ? nullptr : data.data(), data.size());
}

bool BitmapFont::LoadFromResource(const char* name)
{
    HMODULE module = GetModuleHandleA(nullptr);
    // Looks in the executable's own module for resource type 10, which is RT_RCDATA.
    HRSRC resource = FindResourceA(module, name, MAKEINTRESOURCEA(10));
    if (!resource)
        return false;
    HGLOBAL handle = LoadResource(module, resource);
    const void* data = handle ? LockResource(handle) : nullptr;
    if (!data)
        return false;
    // The locked resource memory belongs to the module and is not freed here.
    return LoadFromMemory(data, SizeofResource(module, resource));
}

// Afterwards, GetGlyph returns the shared undefined glyph and GetKerning returns 0 for every code.
void BitmapFont::Release()
{
    if (m_pTexture)
    {
        m_pTexture->Release();
        m_pTexture = nullptr;
    }
    m_KerningPairs.clear();
    m_Glyphs.clear();
}

const BitmapFont::Glyph& BitmapFont::GetGlyph(unsigned char c) const
{
    static const Glyph s_Undefined;
    // The table is empty before a load and after Release, so every code then maps to one default
    // glyph.
    return c < m_Glyphs.size() ? m_Glyphs[c] : s_Undefined;
}

int BitmapFont::GetKerning(unsigned char first, unsigned char second) const
{
    // A pair not present in the map kerns by 0.
    if (first >= m_Glyphs.size())
        return 0;
    const std::map<unsigned char, int>& kerning = m_Glyphs[first].m_Kerning;
    std::map<unsigned char, int>::const_iterator it = kerning.find(second);
    return it == kerning.end() ? 0 : it->second;
}
