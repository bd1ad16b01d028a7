/*
 * Builds byte images of a "fnt0" font in memory: an 8-byte tag, six int32 header fields, 32-byte
 * glyph records, 8-byte kerning pairs, then the embedded image bytes. Every integer is stored
 * little-endian. WhiteBmp makes an image to embed, and SetInt lets a test overwrite a field after
 * Make.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// Builds "fnt0" font images in memory for tests.
namespace FontFiles
{
struct Glyph
{
    int32_t character, xOffset, yOffset, x, y, width, height, xAdvance;
};

struct Pair
{
    uint16_t first, second;
    int32_t amount;
};

// Writes v least significant byte first; negative values keep their two's-complement bits.
inline void PutInt(std::vector<unsigned char>& out, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
}

// A white 24-bit BMP image.
inline std::vector<unsigned char> WhiteBmp(int width, int height)
{
    // Each row is padded to a multiple of four bytes: width 5 gives 15 bytes, padded to 16.
    const int row = (width * 3 + 3) & ~3;
    std::vector<unsigned char> out = {'B', 'M'};
    // The 54 header bytes are a 14-byte file header plus a 40-byte info header.
    PutInt(out, 54 + row * height);
    PutInt(out, 0);
    PutInt(out, 54);
    PutInt(out, 40);
    PutInt(out, width);
    PutInt(out, height);
    out.push_back(1), out.push_back(0), out.push_back(24), out.push_back(0);
    PutInt(out, 0);
    PutInt(out, row * height);
    for (int i = 0; i < 4; ++i)
        PutInt(out, 0);
    out.insert(out.end(), row * height, 0xFF);
    return out;
}

inline std::vector<unsigned char> Make(char encoding, int32_t lineHeight, int32_t pageWidth, int32_t pageHeight,
                                       const std::vector<Glyph>& glyphs, const std::vector<Pair>& pairs,
                                       const std::vector<unsigned char>& image)
{
    // The three zero bytes after the encoding byte put the header's int fields at offsets 8 to 28;
    // glyph records start at 32.
    std::vector<unsigned char> out = {'f', 'n', 't', '0', static_cast<unsigned char>(encoding), 0, 0, 0};
    PutInt(out, lineHeight);
    PutInt(out, pageWidth);
    PutInt(out, pageHeight);
    PutInt(out, static_cast<int32_t>(image.size()));
    PutInt(out, static_cast<int32_t>(glyphs.size()));
    PutInt(out, static_cast<int32_t>(pairs.size()));
    for (const Glyph& g : glyphs)
    {
        const int32_t fields[8] = {g.character, g.xOffset, g.yOffset, g.x, g.y, g.width, g.height, g.xAdvance};
        for (int32_t f : fields)
            PutInt(out, f);
    }
    for (const Pair& p : pairs)
    {
        // Each pair code is written as two little-endian bytes.
        out.push_back(p.first & 0xFF), out.push_back(p.first >> 8);
        out.push_back(p.second & 0xFF), out.push_back(p.second >> 8);
        PutInt(out, p.amount);
    }
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

// Overwrites the int32 at a byte offset.
inline void SetInt(std::vector<unsigned char>& data, size_t offset, int32_t v)
{
    // The four bytes at offset must already exist, because no size check is made.
    for (int i = 0; i < 4; ++i)
        data[offset + i] = static_cast<unsigned char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}
} // namespace FontFiles
