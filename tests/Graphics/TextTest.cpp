// Bitmap fonts and cached text over a real Wine device.
#include <Engine/BitmapFont.h>
#include <Engine/BufferManager.h>
#include <Engine/CachedText.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "FontFiles.h"
#include "RenderFrame.h"
#include "TestDevice.h"

namespace
{
using FontFiles::Glyph;
using FontFiles::Pair;

// Each test gets its own test device and a fresh device manager bound to it. TearDown deletes the
// buffer managers and the device manager before resetting the test device, so they go while the
// device they were given still exists.
class CTextTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pTestDevice.reset(new CTestDevice());
        // A fatal assertion in SetUp keeps the test body from running when no device could be
        // made.
        ASSERT_TRUE(m_pTestDevice->IsValid());
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        CDeviceManager::GetInstance()->SetDevice(m_pTestDevice->GetDevice());
    }

    void TearDown() override
    {
        CVertexBufferManager::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CDeviceManager::DeleteInstance();
        m_pTestDevice.reset();
    }

    // 'A' (advance 10), 'V' (advance 9), 'x' (advance 7), kerning A-V -2, on a 64 x 64 page.
    static std::vector<unsigned char> SmallFont()
    {
        // Glyph fields are, in order: character, x offset, y offset, page x, page y, width, height
        // and x advance, as the tests below read them back. '0' here, against '1' in the
        // wide-encoding test, picks the character encoding, and 12 is the line height.
        return FontFiles::Make('0', 12, 64, 64,
                               {{'A', 1, 2, 0, 0, 8, 10, 10}, {'V', 0, 2, 8, 0, 8, 10, 9}, {'x', 0, 4, 16, 0, 6, 8, 7}},
                               {{'A', 'V', -2}}, FontFiles::WhiteBmp(64, 64));
    }

    const CachedText::Vertex* Quads(CachedText& text)
    {
        // The vertex buffer holds four vertices per quad and is read back here without drawing, so
        // quad i, corner k is q[4 * i + k].
        return static_cast<const CachedText::Vertex*>(text.GetVertexBuffer()->Lock(false));
    }

    std::unique_ptr<CTestDevice> m_pTestDevice;
};

TEST_F(CTextTest, DamagedFontImagesAreRefused)
{
    const std::vector<unsigned char> good = SmallFont();
    // Each variant damages one field of a good image at the header offset its case name describes,
    // e.g. 24 for the glyph count and 20 for the page image size.
    std::vector<unsigned char> shortImage(good.begin(), good.begin() + 31);
    std::vector<unsigned char> badMagic = good;
    badMagic[3] = '1';
    std::vector<unsigned char> moreGlyphs = good;
    FontFiles::SetInt(moreGlyphs, 24, 4000);
    std::vector<unsigned char> negativeGlyphs = good;
    FontFiles::SetInt(negativeGlyphs, 24, -1);
    std::vector<unsigned char> hugeCounts = good;
    FontFiles::SetInt(hugeCounts, 24, 0x7FFFFFFF);
    FontFiles::SetInt(hugeCounts, 28, 0x7FFFFFFF);
    std::vector<unsigned char> negativeImage = good;
    FontFiles::SetInt(negativeImage, 20, -100);
    std::vector<unsigned char> longImage = good;
    FontFiles::SetInt(longImage, 20, static_cast<int32_t>(good.size()));
    std::vector<unsigned char> zeroPage = good;
    FontFiles::SetInt(zeroPage, 12, 0);
    // Dropping the last byte leaves every count intact but the data one byte short of what they
    // promise.
    std::vector<unsigned char> truncated(good.begin(), good.end() - 1);

    const struct
    {
        const char* name;
        const std::vector<unsigned char>* data;
    } cases[] = {{"31 bytes", &shortImage},         {"magic", &badMagic},
                 {"more glyphs", &moreGlyphs},      {"negative glyph count", &negativeGlyphs},
                 {"huge counts", &hugeCounts},      {"negative image size", &negativeImage},
                 {"image past the end", &longImage}, {"page width 0", &zeroPage},
                 {"one byte short", &truncated}};
    const size_t logSize = g_Log.GetText().size();
    for (const auto& c : cases)
    {
        BitmapFont font;
        // A fresh font per case, so each refusal is checked on an empty font and must leave no
        // page.
        EXPECT_FALSE(font.LoadFromMemory(c.data->data(), c.data->size())) << c.name;
        EXPECT_EQ(nullptr, font.GetTexture()) << c.name;
    }
    BitmapFont font;
    // A null buffer is refused even with a nonzero size.
    EXPECT_FALSE(font.LoadFromMemory(nullptr, 100));
    // None of the refusals writes to the log.
    EXPECT_EQ(logSize, g_Log.GetText().size());
    // The same object that just refused null data still loads a good image.
    EXPECT_TRUE(font.LoadFromMemory(good.data(), good.size()));
}

// Glyphs outside the page, negative sizes, a page image of another size than the header's and
// a hostile page image are refused; a font that held another font keeps it.
TEST_F(CTextTest, GlyphsOutsideThePageAndMismatchedPagesAreRefused)
{
    using FontFiles::Glyph;
    std::vector<unsigned char> wideBmp = FontFiles::WhiteBmp(64, 64);
    // Offset 18 of a BMP is its width field, so this page image claims a width of 0x7FFFFFFF.
    FontFiles::SetInt(wideBmp, 18, 0x7FFFFFFF);
    const struct
    {
        const char* name;
        std::vector<Glyph> glyphs;
        int32_t pageWidth;
        std::vector<unsigned char> image;
    } cases[] = {
        {"past the right edge", {{'B', 0, 0, 60, 0, 8, 4, 5}}, 64, FontFiles::WhiteBmp(64, 64)},
        {"past the bottom", {{'B', 0, 0, 0, 60, 4, 8, 5}}, 64, FontFiles::WhiteBmp(64, 64)},
        {"negative x", {{'B', 0, 0, -4, 0, 4, 4, 5}}, 64, FontFiles::WhiteBmp(64, 64)},
        {"negative width", {{'B', 0, 0, 8, 0, -4, 4, 5}}, 64, FontFiles::WhiteBmp(64, 64)},
        {"huge rectangle", {{'B', 0, 0, 0x7FFFFFFF, 0, 0x7FFFFFFF, 4, 5}}, 64, FontFiles::WhiteBmp(64, 64)},
        {"header wider than the image", {{'B', 0, 0, 0, 0, 4, 4, 5}}, 128, FontFiles::WhiteBmp(64, 64)},
        {"image wider than the header", {{'B', 0, 0, 0, 0, 4, 4, 5}}, 32, FontFiles::WhiteBmp(64, 64)},
        {"hostile page image", {{'B', 0, 0, 0, 0, 4, 4, 5}}, 64, wideBmp},
    };
    const std::vector<unsigned char> good = SmallFont();
    for (const auto& c : cases)
    {
        BitmapFont font;
        // Loading a good font first lets each case check that a failed load keeps the earlier
        // tables and page.
        ASSERT_TRUE(font.LoadFromMemory(good.data(), good.size()));
        IDirect3DTexture9* page = font.GetTexture();
        // The bad font says line height 20, so a line height still at 12 shows that nothing of its
        // header was taken.
        const std::vector<unsigned char> bad = FontFiles::Make('0', 20, c.pageWidth, 64, c.glyphs, {}, c.image);
        EXPECT_FALSE(font.LoadFromMemory(bad.data(), bad.size())) << c.name;
        EXPECT_EQ(page, font.GetTexture()) << c.name;
        EXPECT_TRUE(font.GetGlyph('A').m_bDefined) << c.name;
        EXPECT_FALSE(font.GetGlyph('B').m_bDefined) << c.name;
        EXPECT_EQ(12, font.GetLineHeight()) << c.name;
    }
    // A glyph touching the page's far corner is inside it.
    const std::vector<unsigned char> corner =
        FontFiles::Make('0', 20, 64, 64, {{'B', 0, 0, 60, 56, 4, 8, 5}}, {}, FontFiles::WhiteBmp(64, 64));
    // 60 + 4 = 64 and 56 + 8 = 64, so a rectangle ending exactly at the page size counts as
    // inside.
    BitmapFont font;
    EXPECT_TRUE(font.LoadFromMemory(corner.data(), corner.size()));
}

TEST_F(CTextTest, GlyphTableKerningAndPage)
{
    const std::vector<unsigned char> data = SmallFont();
    CDeviceManager* manager = CDeviceManager::GetInstance();
    const DWORD loaded = manager->GetLoadedTextureBytes();
    BitmapFont font;
    ASSERT_TRUE(font.LoadFromMemory(data.data(), data.size()));
    EXPECT_EQ(12, font.GetLineHeight());
    ASSERT_NE(nullptr, font.GetTexture());
    // The page is counted at 4 bytes per pixel: 64 × 64 × 4 = 16384 bytes more than before the
    // load.
    EXPECT_EQ(loaded + 64 * 64 * 4, manager->GetLoadedTextureBytes());

    const BitmapFont::Glyph& v = font.GetGlyph('V');
    EXPECT_TRUE(v.m_bDefined);
    // V is 8 pixels wide on a 64-pixel page, so 8 / 64 = 0.125. Its corners run from u = 8 / 64 to
    // 16 / 64 and down to v = 10 / 64.
    EXPECT_FLOAT_EQ(0.125f, v.m_fWidthInPage);
    ASSERT_EQ(4u, v.m_Corners.size());
    EXPECT_FLOAT_EQ(0.125f, v.m_Corners[0].first);
    EXPECT_FLOAT_EQ(0.25f, v.m_Corners[2].first);
    EXPECT_FLOAT_EQ(10.0f / 64, v.m_Corners[2].second);
    EXPECT_FLOAT_EQ(9.0f, v.m_fXAdvance);
    EXPECT_FALSE(font.GetGlyph('B').m_bDefined);
    // Kerning is looked up by ordered pair: A then V gives -2, while V then A has no entry and
    // gives 0.
    EXPECT_EQ(-2, font.GetKerning('A', 'V'));
    EXPECT_EQ(0, font.GetKerning('V', 'A'));
    ASSERT_EQ(1u, font.GetKerningPairs().size());

    // A second load replaces the tables and the page.
    const std::vector<unsigned char> other =
        FontFiles::Make('0', 20, 32, 32, {{'B', 0, 0, 0, 0, 4, 4, 5}}, {}, FontFiles::WhiteBmp(32, 32));
    // The second image defines only B, with line height 20 and a 32 × 32 page, so A and the A-V
    // kerning must be gone rather than merged.
    ASSERT_TRUE(font.LoadFromMemory(other.data(), other.size()));
    EXPECT_FALSE(font.GetGlyph('A').m_bDefined);
    EXPECT_TRUE(font.GetGlyph('B').m_bDefined);
    EXPECT_EQ(0, font.GetKerning('A', 'V'));

    // Release drops the page and the glyph table alike.
    font.Release();
    EXPECT_EQ(nullptr, font.GetTexture());
    EXPECT_FALSE(font.GetGlyph('B').m_bDefined);
}

TEST_F(CTextTest, WideEncodingMapsToTheAnsiCodePage)
{
    // U+00E9 is byte 0xE9 in code page 1252; kerning characters are UTF-16 in any encoding.
    const std::vector<unsigned char> data = FontFiles::Make(
        '1', 12, 64, 64, {{0x00E9, 0, 0, 0, 0, 4, 4, 6}, {0x20AC, 0, 0, 4, 0, 4, 4, 6}}, {{0x00E9, 0x20AC, 3}},
        FontFiles::WhiteBmp(64, 64));
    // The byte each UTF-16 glyph lands on depends on the ANSI code page, so the test requires
    // 1252, where U+20AC is 0x80.
    ASSERT_EQ(1252u, GetACP());
    BitmapFont font;
    ASSERT_TRUE(font.LoadFromMemory(data.data(), data.size()));
    EXPECT_TRUE(font.GetGlyph(0xE9).m_bDefined);
    EXPECT_TRUE(font.GetGlyph(0x80).m_bDefined);
    // The kerning pair is mapped the same way, so it is found under the 8-bit codes 0xE9 and 0x80.
    EXPECT_EQ(3, font.GetKerning(0xE9, 0x80));
}

TEST_F(CTextTest, OurFontsLoadFromResourcesAndFromTheWorkingFolder)
{
    const struct
    {
        const char* name;
        bool resource;
        int lineHeight;
        unsigned char probe;
    } cases[] = {{"NewFont.fnt", true, 36, 0xE9},   {"RUSFONT.FNT", true, 36, 0xC6}, {"rusfont.fnt", true, 36, 0xFF},
                 {"NewFont.fnt", false, 36, 'W'},   {"SmallFont.fnt", false, 15, 'g'}};
    for (const auto& c : cases)
    {
        BitmapFont font;
        // Windows matches resource names without regard to case, so both spellings of RUSFONT.FNT
        // load.
        ASSERT_TRUE(c.resource ? font.LoadFromResource(c.name) : font.LoadFromFile(c.name)) << c.name;
        EXPECT_EQ(c.lineHeight, font.GetLineHeight()) << c.name;
        EXPECT_TRUE(font.GetGlyph(c.probe).m_bDefined) << c.name;
        EXPECT_TRUE(font.GetGlyph(' ').m_bDefined) << c.name;
        EXPECT_FALSE(font.GetGlyph('\n').m_bDefined) << c.name;
        ASSERT_NE(nullptr, font.GetTexture()) << c.name;
        D3DSURFACE_DESC desc;
        font.GetTexture()->GetLevelDesc(0, &desc);
        // Pages are loaded with a single mip level.
        EXPECT_EQ(1u, font.GetTexture()->GetLevelCount());
        EXPECT_GE(desc.Width, 256u) << c.name;
    }
    BitmapFont font;
    EXPECT_FALSE(font.LoadFromResource("Missing.fnt"));
    EXPECT_FALSE(font.LoadFromFile("Missing.fnt"));
}

TEST_F(CTextTest, AddTextSnapsPositionsAndMeasuresWithKerning)
{
    const std::vector<unsigned char> data = SmallFont();
    BitmapFont font;
    ASSERT_TRUE(font.LoadFromMemory(data.data(), data.size()));
    CachedText text;
    text.SetFont(&font);
    // Width 17 = A's advance 10, kerning -2 and V's advance 9. The start (10.7, 20.2) is stored as
    // (10.5, 20.5), which fits floor(v) + 0.5 for both.
    EXPECT_FLOAT_EQ(17.0f, text.AddText("AV", D3DXVECTOR2(10.7f, 20.2f), D3DXCOLOR(1, 1, 1, 1), 1.0f));
    ASSERT_EQ(1u, text.GetTexts().size());
    EXPECT_FLOAT_EQ(10.5f, text.GetTexts()[0].m_fX);
    EXPECT_FLOAT_EQ(20.5f, text.GetTexts()[0].m_fY);

    // Undefined characters add nothing; scale multiplies advance and kerning.
    EXPECT_FLOAT_EQ(38.0f, text.GetTextWidth("A?V", 2.0f));
    EXPECT_FLOAT_EQ(34.0f, text.GetTextWidth("AV", 2.0f));

    // Aligned: right and bottom at (100, 50) with line height 12.
    text.Clear();
    // Alignment (1, 1) puts the text's right edge and bottom at the point: x = 100 - (10 + 7) = 83
    // and y = 50 - 12 = 38, each then snapped to .5.
    text.AddTextAligned("Ax", D3DXVECTOR2(100.0f, 50.0f), D3DXVECTOR2(1.0f, 1.0f), D3DXCOLOR(1, 1, 1, 1), 1.0f);
    EXPECT_FLOAT_EQ(83.5f, text.GetTexts()[0].m_fX);
    EXPECT_FLOAT_EQ(38.5f, text.GetTexts()[0].m_fY);
}

TEST_F(CTextTest, QuadsUseKerningSkipUndefinedGlyphsAndStayUntilCleared)
{
    const std::vector<unsigned char> data = SmallFont();
    BitmapFont font;
    ASSERT_TRUE(font.LoadFromMemory(data.data(), data.size()));
    CachedText text;
    text.SetFont(&font);
    // Alpha 2 is beyond 1. The expected colour 0xFFFF8000 shows it clamped to 0xFF, with green 0.5
    // stored as 0x80.
    text.AddText("A?V", D3DXVECTOR2(10.0f, 20.0f), D3DXCOLOR(1.0f, 0.5f, 0.0f, 2.0f), 1.0f);
    text.Build();
    ASSERT_EQ(2, text.GetQuadCount());
    const CachedText::Vertex* q = Quads(text);
    // A: x offset 1. V: pen 10, kerning -2, x offset 0.
    EXPECT_FLOAT_EQ(11.5f, q[0].x);
    EXPECT_FLOAT_EQ(22.5f, q[0].y);
    EXPECT_FLOAT_EQ(19.5f, q[1].x);
    EXPECT_FLOAT_EQ(32.5f, q[2].y);
    // V starts at 10 + 10 - 2 + 0.5 = 18.5 and ends 8 further right at 26.5. Its first u is 8 /
    // 64.
    EXPECT_FLOAT_EQ(18.5f, q[4].x);
    EXPECT_FLOAT_EQ(26.5f, q[5].x);
    EXPECT_FLOAT_EQ(0.125f, q[4].u);
    EXPECT_EQ(0xFFFF8000u, q[0].color);
    EXPECT_FLOAT_EQ(1.0f, q[0].rhw);

    // Added after a build, not drawn until the next clear.
    text.Render();
    text.AddText("x", D3DXVECTOR2(0, 0), D3DXCOLOR(1, 1, 1, 1), 1.0f);
    text.Render();
    EXPECT_EQ(2, text.GetQuadCount());
    text.Clear();
    EXPECT_FALSE(text.IsBuilt());
    text.AddText("x", D3DXVECTOR2(0, 0), D3DXCOLOR(1, 1, 1, 1), 1.0f);
    text.Render();
    EXPECT_EQ(1, text.GetQuadCount());
}

TEST_F(CTextTest, BuffersGrowWithRoomForAThousandMoreCharacters)
{
    const std::vector<unsigned char> data = SmallFont();
    BitmapFont font;
    ASSERT_TRUE(font.LoadFromMemory(data.data(), data.size()));
    CachedText text;
    text.SetFont(&font);
    // With nothing added, Render creates no buffers.
    text.Render();
    EXPECT_EQ(nullptr, text.GetVertexBuffer());
    text.AddText(std::string(1200, 'x'), D3DXVECTOR2(0, 0), D3DXCOLOR(1, 1, 1, 1), 1.0f);
    text.Render();
    // Capacity is the characters needed plus 1000: 1200 + 1000 = 2200.
    EXPECT_EQ(2200, text.GetCapacity());
    ASSERT_NE(nullptr, text.GetVertexBuffer());
    // Each character takes 112 bytes of vertices (four vertices) and six 16-bit indices, which is
    // 12 bytes.
    EXPECT_EQ(2200u * 112, text.GetVertexBuffer()->GetSize());
    EXPECT_EQ(2200u * 6 * 2, text.GetIndexBuffer()->GetSize());
    const WORD* indices = static_cast<const WORD*>(text.GetIndexBuffer()->Lock(false));
    // The second quad's two triangles use its vertices 4 to 7, in the order 4-5-6 and 6-7-4.
    const WORD second[6] = {4, 5, 6, 6, 7, 4};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(second[i], indices[6 + i]);

    // Up to 2,200 characters reuse the buffers.
    std::shared_ptr<CManagedVertexBuffer> buffer = text.GetVertexBuffer();
    text.Clear();
    text.AddText(std::string(2200, 'x'), D3DXVECTOR2(0, 0), D3DXCOLOR(1, 1, 1, 1), 1.0f);
    text.Render();
    // 2200 characters fit the capacity, so the very same buffer object is kept.
    EXPECT_EQ(buffer, text.GetVertexBuffer());
    text.Clear();
    text.AddText(std::string(2201, 'x'), D3DXVECTOR2(0, 0), D3DXCOLOR(1, 1, 1, 1), 1.0f);
    text.Render();
    // One past capacity makes the buffers grow again: 2201 + 1000 = 3201.
    EXPECT_EQ(3201, text.GetCapacity());
}

TEST_F(CTextTest, ClipRectangleDropsOutsideGlyphsAndKeepsEdgeGlyphsInsideTheOuterRectangle)
{
    const std::vector<unsigned char> data = SmallFont();
    BitmapFont font;
    ASSERT_TRUE(font.LoadFromMemory(data.data(), data.size()));
    // 'x' quads are 6 x 8 at (x + 0.5, y + 4.5).
    const struct
    {
        const char* name;
        float x, y;
        int outer[4];
        int expected;
    } cases[] = {
        {"inside", 50, 50, {0, 0, 1000, 1000}, 1},
        {"outside left", 0, 50, {0, 0, 1000, 1000}, 0},
        {"outside below", 50, 200, {0, 0, 1000, 1000}, 0},
        {"across the left edge, inside the outer rectangle", 37, 50, {0, 0, 1000, 1000}, 1},
        {"across the left edge, outside the outer rectangle", 37, 50, {39, 0, 1000, 1000}, 0},
        {"across the bottom edge, inside the outer rectangle", 50, 95, {0, 0, 1000, 1000}, 1},
    };
    for (const auto& c : cases)
    {
        CachedText text;
        text.SetFont(&font);
        // The clip rectangle is left, top, right, bottom = 40, 40, 100, 100. The outer rectangle
        // decides only for glyphs that straddle a clip edge.
        text.SetClipRect(40, 40, 100, 100);
        // With 'x' at x 37, its quad spans 37.5 to 43.5, across the clip's left edge at 40, and an
        // outer left of 39 no longer contains it, so it is dropped. At y 95 the quad spans 99.5 to
        // 107.5, across the bottom edge at 100.
        text.SetOuterRect(c.outer[0], c.outer[1], c.outer[2], c.outer[3]);
        text.AddText("x", D3DXVECTOR2(c.x, c.y), D3DXCOLOR(1, 1, 1, 1), 1.0f);
        text.Build();
        EXPECT_EQ(c.expected, text.GetQuadCount()) << c.name;
    }
}

// A line with kerning drawn with our font into a render target; the frame is
// kept as CachedTextFrame.png in the test's folder.
TEST_F(CTextTest, DrawnLineShowsGlyphPixelsWhereTheQuadsAre)
{
    BitmapFont font;
    ASSERT_TRUE(font.LoadFromResource("NEWFONT.FNT"));
    // The kerning check below needs a font whose A-V kerning is nonzero.
    ASSERT_NE(0, font.GetKerning('A', 'V'));
    CRenderFrame frame(m_pTestDevice->GetRealDevice(), 512, 64);
    ASSERT_TRUE(frame.IsValid());

    CachedText text;
    text.SetFont(&font);
    const std::string line = "AVATAR Tuning";
    text.AddText(line, D3DXVECTOR2(8.0f, 10.0f), D3DXCOLOR(1.0f, 1.0f, 0.5f, 1.0f), 1.0f);
    text.Build();
    // "AVATAR Tuning" has 13 characters and each one, the blank too, gets a quad, so quad i
    // matches line[i].
    ASSERT_EQ(13, text.GetQuadCount()); // the blank's quad is empty
    const CachedText::Vertex* q = Quads(text);

    frame.Begin();
    text.Render();
    ASSERT_TRUE(frame.End());
    EXPECT_TRUE(frame.Save("CachedTextFrame.png"));

    // Every glyph shows inside its quad, and nothing shows outside the quads.
    int inside = 0;
    for (int i = 0; i < text.GetQuadCount(); ++i)
    {
        // Quad i's corners are vertex 4i (top-left) and vertex 4i + 2 (bottom-right). The far
        // edges are rounded up so that partly covered pixels are counted.
        const int left = static_cast<int>(q[4 * i].x), top = static_cast<int>(q[4 * i].y);
        const int right = static_cast<int>(std::ceil(q[4 * i + 2].x)), bottom = static_cast<int>(std::ceil(q[4 * i + 2].y));
        const int bright = frame.CountBright(left, top, right, bottom);
        if (line[i] != ' ')
        {
            EXPECT_GT(bright, 4) << "glyph " << i;
        }
        inside += bright;
    }
    const int right = static_cast<int>(std::ceil(q[4 * 12 + 2].x));
    // Nothing may be bright right of the last quad, above row 9 or left of column 8, since the
    // text starts at (8, 10).
    EXPECT_EQ(0, frame.CountBright(right + 1, 0, 512, 64));
    EXPECT_EQ(0, frame.CountBright(0, 0, 512, 9));
    EXPECT_EQ(0, frame.CountBright(0, 0, 8, 64));
    EXPECT_GT(inside, 300);

    // The pair A-V is drawn closer than the advances alone would place it.
    const float advanceOnly = q[0].x - font.GetGlyph('A').m_fXOffset + font.GetGlyph('A').m_fXAdvance +
                              font.GetGlyph('V').m_fXOffset;
    // q[0].x minus A's x offset is the pen position. Adding A's advance and V's x offset gives V's
    // left edge without kerning, and the kerning must move it by exactly its amount.
    EXPECT_FLOAT_EQ(advanceOnly + font.GetKerning('A', 'V'), q[4].x);
    // Text colour: yellowish white.
    bool yellow = false;
    for (int x = static_cast<int>(q[0].x); x < right && !yellow; ++x)
        for (int y = static_cast<int>(q[0].y); y < static_cast<int>(q[2].y) && !yellow; ++y)
        {
            const DWORD p = frame.Pixel(x, y);
            // Pixels read as 0x00RRGGBB. Red above 200 and blue between 90 and 150 match the
            // colour (1, 1, 0.5), whose blue is about 128.
            yellow = ((p >> 16) & 0xFF) > 200 && (p & 0xFF) > 90 && (p & 0xFF) < 150;
        }
    EXPECT_TRUE(yellow);
}

TEST_F(CTextTest, FontRectangleFillsAndTextDescriptionIsRead)
{
    CRenderFrame frame(m_pTestDevice->GetRealDevice(), 64, 64);
    frame.Begin();
    // Drawn with no font object. The red rectangle covers x 10 to 30 and y 10 to 20, so (31, 15)
    // and (20, 21), just past its right and bottom, stay black.
    Font::DrawRect(nullptr, 10, 10, 30, 20, 1.0f, 0.0f, 0.0f, 1.0f);
    Font::DrawRect(nullptr, 40, 40, 50, 50, 0.0f, 1.0f, 0.0f, 0.5f);
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(0xFF0000u, frame.Pixel(20, 15));
    EXPECT_EQ(0u, frame.Pixel(31, 15));
    EXPECT_EQ(0u, frame.Pixel(20, 21));
    // Green at alpha 0.5 over black blends to about 0x80 in the green byte.
    EXPECT_NEAR(0x80, (frame.Pixel(45, 45) >> 8) & 0xFF, 2);
    EXPECT_EQ(0u, CDeviceManager::GetInstance()->GetCurrentLevel());

    Font font;
    font.ParseDescription("info face=x\n"
                          "common lineHeight=24 base=20 scaleW=256 scaleH=128 pages=1\n"
                          "char id=65 x=16 y=32 width=10 height=12 xoffset=1 yoffset=10 xadvance=11 page=0\n"
                          "char id=300 x=0 y=0 width=1 height=1 xoffset=0 yoffset=0 xadvance=1 page=0\n"
                          "char id=66 x=16\n");
    EXPECT_EQ(14u, font.GetBase());
    EXPECT_FLOAT_EQ(14.0f, font.GetSize());
    EXPECT_FLOAT_EQ(3.0f, font.GetRecord('A').yOffset);
    // Page coordinates are divided by scaleW and scaleH: u = 16 / 256 and v = 32 / 128 = 0.25.
    EXPECT_FLOAT_EQ(16.0f / 256, font.GetRecord('A').u);
    EXPECT_FLOAT_EQ(0.25f, font.GetRecord('A').v);
    // B's line stops after x, so its advance stays 0.
    EXPECT_FLOAT_EQ(0.0f, font.GetRecord('B').xAdvance);
    font.SetSize(28.0f);
    // SetSize(28) on a size of 14 doubles the scale: 3 × 11 × 2 = 66.
    EXPECT_EQ(66, font.GetTextWidth("AAA"));
}
// A text-description font with its page as a TGA file beside it.
// Text descriptions: glyphs outside the page are left out with a log line, and a page image
// whose size is not the description's page size fails the font.
TEST_F(CTextTest, TextDescriptionRefusesGlyphsOutsideItsPage)
{
    const size_t logged = g_Log.GetText().size();
    Font font;
    // Glyph B ends at 28 + 8 = 36, past the 32-pixel page; C has a negative width, and D starts at
    // y = -2147483648. Each is left out with an advance of 0 and a log line, while A stays.
    font.ParseDescription("common lineHeight=16 base=16 scaleW=32 scaleH=32 pages=1\n"
                          "char id=65 x=0 y=0 width=8 height=12 xoffset=0 yoffset=7 xadvance=10 page=0\n"
                          "char id=66 x=28 y=0 width=8 height=12 xoffset=0 yoffset=7 xadvance=10 page=0\n"
                          "char id=67 x=0 y=0 width=-8 height=12 xoffset=0 yoffset=7 xadvance=10 page=0\n"
                          "char id=68 x=0 y=-2147483648 width=8 height=12 xoffset=0 yoffset=7 xadvance=10 page=0\n");
    // Only the log text written since this test began is searched.
    const std::string log = g_Log.GetText().substr(logged);
    EXPECT_FLOAT_EQ(8.0f, font.GetRecord('A').width);
    for (unsigned char c : {'B', 'C', 'D'})
        EXPECT_FLOAT_EQ(0.0f, font.GetRecord(c).xAdvance) << c;
    EXPECT_NE(std::string::npos, log.find("Error: font glyph 66 (28, 0, 8 x 12) lies outside its 32 x 32 page\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Error: font glyph 67")) << log;
    EXPECT_NE(std::string::npos, log.find("Error: font glyph 68")) << log;

    FILE* description = fopen("WrongPage.fnt", "wb");
    ASSERT_NE(nullptr, description);
    fputs("common lineHeight=16 base=16 scaleW=64 scaleH=32 pages=1\n", description);
    fclose(description);
    // An 18-byte TGA header: type 2 is uncompressed true colour, bytes 12 and 14 give width and
    // height 32, byte 16 is 32 bits per pixel and byte 17 an 8-bit alpha. It is followed by 32 ×
    // 32 × 4 bytes of 0xFF.
    std::vector<unsigned char> tga(18, 0);
    tga[2] = 2;
    tga[12] = 32;
    tga[14] = 32;
    tga[16] = 32;
    tga[17] = 8;
    tga.insert(tga.end(), 32 * 32 * 4, 0xFF);
    FILE* page = fopen("WrongPage.tga", "wb");
    ASSERT_NE(nullptr, page);
    fwrite(tga.data(), 1, tga.size(), page);
    fclose(page);
    Font wrong;
    // Given the base name of the two files written above, the 32-pixel-wide page fails against the
    // description's scaleW of 64.
    EXPECT_EQ(E_FAIL, wrong.CreateFromFile(m_pTestDevice->GetDevice(), "WrongPage"));
    EXPECT_NE(std::string::npos,
              g_Log.GetText().find("Error: font page of 32 x 32 does not match the 64 x 32 of its description\n"));
}

TEST_F(CTextTest, TextDescriptionFontDrawsItsGlyphs)
{
    FILE* description = fopen("TestFont.fnt", "wb");
    ASSERT_NE(nullptr, description);
    fputs("common lineHeight=16 base=16 scaleW=32 scaleH=32 pages=1\n"
          "char id=65 x=0 y=0 width=8 height=12 xoffset=0 yoffset=7 xadvance=10 page=0\n",
          description);
    fclose(description);
    // 32 x 32 white, 32-bit uncompressed TGA.
    std::vector<unsigned char> tga(18, 0);
    tga[2] = 2;
    tga[12] = 32;
    tga[14] = 32;
    tga[16] = 32;
    tga[17] = 8;
    tga.insert(tga.end(), 32 * 32 * 4, 0xFF);
    FILE* page = fopen("TestFont.tga", "wb");
    ASSERT_NE(nullptr, page);
    fwrite(tga.data(), 1, tga.size(), page);
    fclose(page);

    Font font;
    // A base name with no files written for it fails with E_FAIL.
    EXPECT_EQ(E_FAIL, font.CreateFromFile(m_pTestDevice->GetDevice(), "Missing"));
    ASSERT_EQ(S_OK, font.CreateFromFile(m_pTestDevice->GetDevice(), "TestFont"));
    EXPECT_FLOAT_EQ(10.0f, font.GetSize());
    // Size 10 doubled to 20 scales advances by 2: 2 × 10 × 2 = 40.
    font.SetSize(20.0f);
    EXPECT_EQ(40, font.GetTextWidth("AA"));
    font.SetBackgroundColor(0xFF0000FF);

    CRenderFrame frame(m_pTestDevice->GetRealDevice(), 64, 64);
    frame.Begin();
    // At scale 2 each 8 × 12 glyph covers 16 × 24, and the second starts 10 × 2 = 20 further on,
    // at x 30.
    font.DrawText(10, 10, "AA");
    ASSERT_TRUE(frame.End());
    // Glyphs of 16 x 24 pixels at (10, 10) and (30, 10); the blue background around them.
    EXPECT_EQ(0xFFFFFFu, frame.Pixel(15, 20));
    EXPECT_EQ(0xFFFFFFu, frame.Pixel(35, 20));
    // x 28 lies in the gap between the first glyph's right edge at 26 and the second's start at
    // 30, so it shows the background; x 55 is past the text and stays black.
    EXPECT_EQ(0x0000FFu, frame.Pixel(28, 20));
    EXPECT_EQ(0x0000FFu, frame.Pixel(9, 10));
    EXPECT_EQ(0u, frame.Pixel(55, 20));
    EXPECT_EQ(0u, CDeviceManager::GetInstance()->GetCurrentLevel());
}
} // namespace
