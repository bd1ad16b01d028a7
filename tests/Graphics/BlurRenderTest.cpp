// The random-tap blur, the bright-pass selector and the screen blur on a real
// Wine device: strength rules, target alternation, batching of taps, pixels,
// device state around every call and device resets.
#include <Engine/BlurRender.h>

#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/ManagedTexture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceWrapperTest.h"
#include "RenderFrame.h"

namespace
{
// Tests the three blur effects through thin wrappers around a real device and checks both their
// results and their side effects. CStageLimitedDevice and CScissorRecordingDevice wrap the real
// device for a single case: the manager hands the wrapper out through SetDevice, and the test
// points the manager back at m_pDevice once the effect is destroyed. The CBlurTest fixture makes
// textures, releases them in TearDown, and takes device-state snapshots so a test can compare the
// state before and after each effect. CRandomBlur's limits and offset table are static, so any
// test that changes the limits restores the defaults (5, 4, 0.0001, 5) that the later tests
// expect.
typedef CCountingDevice Dev;

// Reads one 8-bit channel of an 0xAARRGGBB pixel: shift 16 gives red, 8 gives green and 0 gives
// blue, so 0xFF7F7F66 at shift 0 gives 0x66.
int Channel(DWORD pixel, int shift)
{
    return int((pixel >> shift) & 0xFF);
}

// Averages red, green and blue with integer division and ignores alpha; for example, 0xFF999999
// gives 153.
int Grey(DWORD pixel)
{
    return (Channel(pixel, 16) + Channel(pixel, 8) + Channel(pixel, 0)) / 3;
}

// A device whose caps report a given number of simultaneous textures.
class CStageLimitedDevice : public CCountingDevice
{
public:
    // Reads the device's current vertex format straight away, so a draw made before any SetFVF
    // through this wrapper is recorded with the real format instead of zero.
    CStageLimitedDevice(IDirect3DDevice9* device, DWORD stages) : CCountingDevice(device), m_Stages(stages)
    {
        device->GetFVF(&m_Format);
    }

    // Passes the real caps through but overwrites the texture-stage count; the blur reports that
    // count back through GetMaxTextures.
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS9* caps) override
    {
        const HRESULT hr = CCountingDevice::GetDeviceCaps(caps);
        caps->MaxSimultaneousTextures = m_Stages;
        return hr;
    }

    // Tracks the last format set so that DrawPrimitiveUP can record it, while the call still
    // reaches the real device.
    HRESULT STDMETHODCALLTYPE SetFVF(DWORD fvf) override
    {
        m_Format = fvf;
        return CCountingDevice::SetFVF(fvf);
    }

    // The vertex format of each draw.
    HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* vertices,
                                              UINT stride) override
    {
        // Adds one entry per draw, in call order; the batching test compares the entries with its
        // table by position.
        m_FVFs.push_back(m_Format);
        return CCountingDevice::DrawPrimitiveUP(type, count, vertices, stride);
    }

    // The test clears this list before each Render; afterwards its size must equal the
    // DrawPrimitiveUP count.
    std::vector<DWORD> m_FVFs;

private:
    // Reported in the caps as MaxSimultaneousTextures.
    DWORD m_Stages;
    DWORD m_Format = 0;
};

// A device that keeps the scissor rectangles it is given.
class CScissorRecordingDevice : public CCountingDevice
{
public:
    explicit CScissorRecordingDevice(IDirect3DDevice9* device) : CCountingDevice(device) {}

    // A rectangle set before the first SetRenderTarget has no pass to go into and is dropped,
    // although the device still receives it.
    HRESULT STDMETHODCALLTYPE SetScissorRect(const RECT* rect) override
    {
        if (!m_Passes.empty())
            m_Passes.back().push_back(*rect);
        return CCountingDevice::SetScissorRect(rect);
    }

    // A new render target starts a pass.
    HRESULT STDMETHODCALLTYPE SetRenderTarget(DWORD index, IDirect3DSurface9* surface) override
    {
        // The pass is opened before forwarding, so even a failing SetRenderTarget starts one.
        m_Passes.emplace_back();
        return CCountingDevice::SetRenderTarget(index, surface);
    }

    // Counts the rectangles over all passes; the bounds test expects this to equal the number of
    // draws, one draw per rectangle.
    size_t RectCount() const
    {
        size_t count = 0;
        for (const auto& pass : m_Passes)
            count += pass.size();
        return count;
    }

    // A pass with no rectangles means a target was set but nothing was scissored, and the bounds
    // test skips such passes.
    std::vector<std::vector<RECT>> m_Passes; // the scissor rectangles of each pass
};

// Owns the textures each test makes; m_pDevice, m_pTestDevice and m_pManager are inherited from
// CDeviceWrapperTest.
class CBlurTest : public CDeviceWrapperTest
{
protected:
    // Releases every texture MakeTexture created before the base TearDown runs.
    void TearDown() override
    {
        for (IDirect3DTexture9* texture : m_Textures)
            texture->Release();
        m_Textures.clear();
        CDeviceWrapperTest::TearDown();
    }

    // A managed A8R8G8B8 texture whose texels come from the function (0xAARRGGBB).
    IDirect3DTexture9* MakeTexture(UINT width, UINT height, const std::function<DWORD(UINT, UINT)>& texel)
    {
        IDirect3DTexture9* texture = nullptr;
        // Uses EXPECT rather than ASSERT, because ASSERT needs a void function; a failed creation
        // falls through to the null return below.
        EXPECT_EQ(S_OK, m_pDevice->CreateTexture(width, height, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture,
                                                 nullptr));
        if (!texture)
            return nullptr;
        D3DLOCKED_RECT locked;
        EXPECT_EQ(S_OK, texture->LockRect(0, &locked, nullptr, 0));
        // Rows are addressed through Pitch rather than width times four, because a locked row may
        // be longer than its texels.
        for (UINT y = 0; y < height; ++y)
            for (UINT x = 0; x < width; ++x)
                reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch)[x] = texel(x, y);
        texture->UnlockRect(0);
        // Only textures that were actually created are tracked, so TearDown never sees a null
        // pointer.
        m_Textures.push_back(texture);
        return texture;
    }

    // A white square of 16 x 16 texels in the middle of a black 64 x 64 texture.
    IDirect3DTexture9* MakeSquare()
    {
        // Texels 24 to 39 in both axes are white and centred on 32, which the spreading test uses
        // as its expected centroid.
        return MakeTexture(64, 64, [](UINT x, UINT y) {
            return x >= 24 && x < 40 && y >= 24 && y < 40 ? 0xFFFFFFFFu : 0xFF000000u;
        });
    }

    // Holds what every effect must put back as it found it: render target 0, the depth surface and
    // the viewport.
    struct TDeviceState
    {
        IDirect3DSurface9* m_pTarget;
        IDirect3DSurface9* m_pDepth;
        D3DVIEWPORT9 m_Viewport;
    };

    TDeviceState ReadState()
    {
        TDeviceState state = {};
        IDirect3DDevice9* real = m_pTestDevice->GetRealDevice();
        // Get adds a reference, which is dropped at once; the pointer is kept only for comparison,
        // and the device itself still holds the surface.
        real->GetRenderTarget(0, &state.m_pTarget);
        if (state.m_pTarget)
            state.m_pTarget->Release();
        // Without a depth surface this call fails and leaves m_pDepth null, which still compares
        // equal to a later null.
        if (SUCCEEDED(real->GetDepthStencilSurface(&state.m_pDepth)) && state.m_pDepth)
            state.m_pDepth->Release();
        real->GetViewport(&state.m_Viewport);
        return state;
    }

    // Compares the target, the depth surface and the viewport's width, height and X; Y and the
    // depth range are not checked, and where names the case in any failure message.
    void ExpectState(const TDeviceState& expected, const char* where)
    {
        const TDeviceState now = ReadState();
        EXPECT_EQ(expected.m_pTarget, now.m_pTarget) << where;
        EXPECT_EQ(expected.m_pDepth, now.m_pDepth) << where;
        EXPECT_EQ(expected.m_Viewport.Width, now.m_Viewport.Width) << where;
        EXPECT_EQ(expected.m_Viewport.Height, now.m_Viewport.Height) << where;
        EXPECT_EQ(expected.m_Viewport.X, now.m_Viewport.X) << where;
    }

    std::vector<IDirect3DTexture9*> m_Textures;
};
} // namespace

TEST(RandomBlurStrength, TotalBlurGivesPassesTapsAndScale)
{
    CRandomBlur::SetLimits(5, 4, 0.0001f, 5);
    // A null device and source leave the blur not OK, so Render returns null without drawing.
    CRandomBlur blur(nullptr, nullptr, 0, false);
    EXPECT_FALSE(blur.IsOK());
    EXPECT_EQ(nullptr, blur.Render());

    struct
    {
        int m_Total, m_Passes, m_Taps;
        float m_Scale;
    } const cases[] = {{-3, 0, 0, 0.0f},        {0, 0, 0, 0.0f},         {1, 1, 0, 0.000001f},
                       {2, 2, 1, 0.000001f},    {3, 3, 2, 0.000001f},    {4, 4, 3, 0.000001f},
                       {5, 5, 4, 0.000001f},    {6, 5, 4, 0.000101f},    {10, 5, 4, 0.000501f},
                       {105, 5, 4, 0.010001f}};
    // Under limits of 5 passes, 4 taps, step 0.0001 and threshold 5, a total of 0 or less gives
    // nothing. A total of 1 to 5 gives that many passes and one tap fewer at the base scale
    // 0.000001. Above 5, passes and taps stay at their maximum while the scale grows by the step
    // per unit: 10 gives 0.000001 + 5 × 0.0001 = 0.000501, and 105 gives 0.010001.
    for (const auto& c : cases)
    {
        blur.SetTotalBlur(c.m_Total);
        EXPECT_EQ(c.m_Passes, blur.GetPasses()) << c.m_Total;
        EXPECT_EQ(c.m_Taps, blur.GetTaps()) << c.m_Total;
        EXPECT_NEAR(c.m_Scale, blur.GetScale(), 1e-9) << c.m_Total;
    }

    // Other limits: 8 passes, 6 taps, step 0.01 from a threshold of 10.
    CRandomBlur::SetLimits(8, 6, 0.01f, 10);
    // Below the threshold of 10, a total of 5 gives 4 passes and 3 taps under these limits, not
    // the 5 and 4 it gives under the defaults.
    blur.SetTotalBlur(5);
    EXPECT_EQ(4, blur.GetPasses());
    EXPECT_EQ(3, blur.GetTaps());
    // Two above the threshold, passes and taps sit at the maxima 8 and 6, and the scale is
    // 0.000001 + 2 × 0.01 = 0.020001.
    blur.SetTotalBlur(12);
    EXPECT_EQ(8, blur.GetPasses());
    EXPECT_EQ(6, blur.GetTaps());
    EXPECT_NEAR(0.020001f, blur.GetScale(), 1e-7);
    // Puts back the default limits that later tests in this file assume.
    CRandomBlur::SetLimits(5, 4, 0.0001f, 5);

    // SetParameters clamps negative taps to 0 but keeps a negative scale as given.
    blur.SetParameters(0, -2, -0.5f);
    EXPECT_EQ(0, blur.GetPasses());
    EXPECT_EQ(0, blur.GetTaps());
    EXPECT_EQ(-0.5f, blur.GetScale());
    // Values above the limits are accepted here: 7 taps, although the tap limit is 4.
    blur.SetParameters(3, 7, 0.25f);
    EXPECT_EQ(3, blur.GetPasses());
    EXPECT_EQ(7, blur.GetTaps());
}

TEST(RandomBlurStrength, TextureFormatBits)
{
    // A texture-coordinate count from 0 to 8 maps to count × 0x100 in the vertex format, so 3
    // gives 0x300; any other count gives 0 and a log line.
    for (int count = 0; count <= 8; ++count)
        EXPECT_EQ(DWORD(count) * 0x100u, CRandomBlur::GetTextureFVF(count)) << count;
    // Only the log text added by these calls is searched, so earlier messages cannot satisfy the
    // check.
    const std::string before = g_Log.GetText();
    EXPECT_EQ(0u, CRandomBlur::GetTextureFVF(9));
    EXPECT_EQ(0u, CRandomBlur::GetTextureFVF(-1));
    const std::string added = g_Log.GetText().substr(before.size());
    EXPECT_NE(std::string::npos, added.find("CRandomBlur::GetTextureFVF bad texture count 9.\n"));
    EXPECT_NE(std::string::npos, added.find("CRandomBlur::GetTextureFVF bad texture count -1.\n"));
}

TEST(RandomBlurStrength, GaussianValuesAreStandardNormal)
{
    double sum = 0.0, squares = 0.0;
    const int n = 20000;
    // With 20000 samples the standard errors of the mean and of the variance are about 0.007 and
    // 0.01, well inside the tolerances of 0.05 and 0.08.
    for (int i = 0; i < n; ++i)
    {
        const double v = GaussianRandom();
        sum += v;
        squares += v * v;
    }
    EXPECT_NEAR(0.0, sum / n, 0.05);
    EXPECT_NEAR(1.0, squares / n, 0.08);
}

TEST_F(CBlurTest, ConstructionSizesTableAndLimits)
{
    // The source is 64 wide and 32 high, so a width taken from the source can be told apart from a
    // height.
    IDirect3DTexture9* source = MakeTexture(64, 32, [](UINT, UINT) { return 0xFF000000u; });
    ASSERT_NE(nullptr, source);

    struct
    {
        int m_Height, m_Width;
        int m_ExpectedWidth, m_ExpectedHeight;
    } const sizes[] = {{0, 0, 64, 32}, {16, 0, 64, 32}, {0, 16, 64, 32}, {-16, 8, 8, 16}, {128, -256, 256, 128}};
    // When either size is zero the blur falls back to the source's 64 × 32; negative sizes count
    // by magnitude, so height -16 with width 8 gives 8 × 16, and 128 with -256 gives 256 × 128.
    for (const auto& s : sizes)
    {
        CRandomBlur blur(m_pDevice, source, s.m_Height, s.m_Width, false);
        EXPECT_TRUE(blur.IsOK());
        EXPECT_EQ(s.m_ExpectedWidth, blur.GetWidth()) << s.m_Height << " " << s.m_Width;
        EXPECT_EQ(s.m_ExpectedHeight, blur.GetHeight()) << s.m_Height << " " << s.m_Width;
    }

    // The first valid construction fills the static offset table with OffsetCount entries.
    CRandomBlur first(m_pDevice, source, 32, false);
    ASSERT_EQ(size_t(CRandomBlur::OffsetCount), CRandomBlur::GetOffsetTableSize());
    double sum = 0.0, squares = 0.0;
    for (size_t i = 0; i < CRandomBlur::OffsetCount; ++i)
    {
        const D3DXVECTOR2& entry = CRandomBlur::GetOffset(i);
        sum += entry.x + entry.y;
        squares += entry.x * entry.x + entry.y * entry.y;
    }
    // Both components of every entry are pooled, so the 2 × OffsetCount values should have mean 0
    // and variance 1, like GaussianRandom.
    EXPECT_NEAR(0.0, sum / (2 * CRandomBlur::OffsetCount), 0.05);
    EXPECT_NEAR(1.0, squares / (2 * CRandomBlur::OffsetCount), 0.08);

    // A second blur refills the table and resets the limits.
    const D3DXVECTOR2 before[3] = {CRandomBlur::GetOffset(0), CRandomBlur::GetOffset(1), CRandomBlur::GetOffset(2)};
    // Sets non-default limits so the next construction can be seen putting the defaults back.
    CRandomBlur::SetLimits(2, 2, 0.5f, 2);
    CRandomBlur second(m_pDevice, source, 32, false);
    EXPECT_EQ(size_t(CRandomBlur::OffsetCount), CRandomBlur::GetOffsetTableSize());
    // After a refill with fresh random values, all three entries matching their old values is
    // vanishingly unlikely.
    EXPECT_FALSE(before[0] == CRandomBlur::GetOffset(0) && before[1] == CRandomBlur::GetOffset(1) &&
                 before[2] == CRandomBlur::GetOffset(2));
    // first is a separate object, but it reads the static limits, so a total of 4 gives the
    // default 4 passes and 3 taps.
    first.SetTotalBlur(4);
    EXPECT_EQ(4, first.GetPasses());
    EXPECT_EQ(3, first.GetTaps());

    // A failed construction leaves table and limits alone.
    CRandomBlur::SetLimits(2, 2, 0.5f, 2);
    // A null source makes construction fail before it touches either the table or the limits.
    CRandomBlur failed(m_pDevice, nullptr, 32, false);
    EXPECT_FALSE(failed.IsOK());
    EXPECT_EQ(size_t(CRandomBlur::OffsetCount), CRandomBlur::GetOffsetTableSize());
    first.SetTotalBlur(4);
    // The (2, 2, 0.5, 2) limits are still in force, and a total of 4 is above their threshold of
    // 2, so the passes stop at the maximum of 2.
    EXPECT_EQ(2, first.GetPasses());
    CRandomBlur::SetLimits(5, 4, 0.0001f, 5);
}

TEST_F(CBlurTest, OffBlurReturnsTheSourceAndTargetsAlternate)
{
    IDirect3DTexture9* source = MakeSquare();
    ASSERT_NE(nullptr, source);
    CRandomBlur blur(m_pDevice, source, 0, false);
    ASSERT_TRUE(blur.IsOK());
    // Render draws inside a scene, and the snapshot is taken inside it so every later comparison
    // sees the same target.
    m_pDevice->BeginScene();
    const TDeviceState state = ReadState();

    // Scale 0 at construction, then total blur 1 (no taps) and 0: the source itself.
    EXPECT_EQ(source, blur.Render());
    for (int total : {1, 0, -4})
    {
        blur.SetTotalBlur(total);
        EXPECT_EQ(source, blur.Render()) << total;
    }
    // Three passes at a scale of 0.00000001 are still treated as off, so Render returns the
    // source.
    blur.SetParameters(3, 2, 0.00000001f);
    EXPECT_EQ(source, blur.Render());
    // None of the off cases drew anything.
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_DrawPrimitiveUP));
    ExpectState(state, "off");

    struct
    {
        int m_Passes;
        unsigned m_Target;
    } const cases[] = {{1, 0}, {2, 1}, {5, 0}, {4, 1}};
    // Odd pass counts end in target 0 and even counts in target 1, so the passes alternate between
    // the two targets, starting with target 0.
    for (const auto& c : cases)
    {
        blur.SetParameters(c.m_Passes, 2, 0.01f);
        IDirect3DTexture9* result = blur.Render();
        ASSERT_NE(nullptr, result) << c.m_Passes;
        EXPECT_EQ(blur.GetTarget(c.m_Target)->GetTexture(), result) << c.m_Passes;
        EXPECT_NE(blur.GetTarget(1 - c.m_Target)->GetTexture(), result) << c.m_Passes;
        ExpectState(state, "after passes");
    }
    m_pDevice->EndScene();
}

TEST_F(CBlurTest, SmallScaleKeepsThePicture)
{
    // Every channel varies, so any shifted or smeared result shows up: at (10, 5), red is 40,
    // green 20 and blue 30.
    IDirect3DTexture9* source = MakeTexture(64, 64, [](UINT x, UINT y) {
        const DWORD r = x * 4, g = y * 4, b = (x + y) * 2;
        return 0xFF000000u | r << 16 | g << 8 | b;
    });
    CRandomBlur blur(m_pDevice, source, 0, false);
    ASSERT_TRUE(blur.IsOK());
    m_pDevice->BeginScene();
    // Totals from 2 to 5 stay at or below the threshold of 5, so the scale stays at its base of
    // 0.000001.
    for (int total = 2; total <= 5; ++total)
    {
        blur.SetTotalBlur(total);
        const std::vector<DWORD> pixels = ReadTextureLevel(m_pDevice, blur.Render());
        ASSERT_EQ(64u * 64u, pixels.size());
        int worst = 0;
        for (UINT y = 0; y < 64; ++y)
            for (UINT x = 0; x < 64; ++x)
            {
                const DWORD expected[3] = {x * 4, y * 4, (x + y) * 2};
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(Channel(pixels[y * 64 + x], 16 - 8 * c) - int(expected[c])));
            }
        // Only the 8-bit weight rounding, compounded over the passes.
        EXPECT_LE(worst, 6) << "total blur " << total;
    }
    m_pDevice->EndScene();
}

TEST_F(CBlurTest, WhiteSquareSpreadsEvenly)
{
    IDirect3DTexture9* source = MakeSquare();
    CRandomBlur blur(m_pDevice, source, 0, false);
    ASSERT_TRUE(blur.IsOK());
    blur.SetParameters(5, 4, 0.05f);

    // The 128 × 64 frame holds the source and the blur side by side.
    CRenderFrame frame(m_pDevice, 128, 64);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin();
    IDirect3DTexture9* result = blur.Render();
    ASSERT_NE(nullptr, result);
    // The result is read before anything is drawn on the frame, so these are exactly the pixels
    // Render returned.
    const std::vector<DWORD> pixels = ReadTextureLevel(m_pDevice, result);
    DXUtil::DrawTexture(m_pDevice, 0, 0, 64, 64, source, 255, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, false,
                        0xFFFFFFFF);
    DXUtil::DrawTexture(m_pDevice, 64, 0, 128, 64, result, 255, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, false,
                        0xFFFFFFFF);
    ASSERT_TRUE(frame.End());
    frame.Save("RandomBlur.png");
    ASSERT_EQ(64u * 64u, pixels.size());

    double total = 0.0, cx = 0.0, cy = 0.0, left = 0.0, right = 0.0, top = 0.0, bottom = 0.0;
    int outside = 0;
    for (UINT y = 0; y < 64; ++y)
        for (UINT x = 0; x < 64; ++x)
        {
            // Grey is scaled to 0..1, so total approximates the number of lit texels; the input
            // square has 16 × 16 = 256.
            const double v = Grey(pixels[y * 64 + x]) / 255.0;
            total += v;
            // Adding 0.5 places each texel's weight at its centre, which puts the square's
            // centroid at exactly 32.
            cx += v * (x + 0.5);
            cy += v * (y + 0.5);
            (x < 32 ? left : right) += v;
            (y < 32 ? top : bottom) += v;
            const bool inSquare = x >= 24 && x < 40 && y >= 24 && y < 40;
            // Texels outside the square that are brighter than 0.05, about 13 of 255, count as
            // spread light.
            if (!inSquare && v > 0.05)
                ++outside;
        }
    const double input = 16.0 * 16.0;
    EXPECT_NEAR(input, total, input * 0.1) << "the blur keeps the brightness";
    EXPECT_NEAR(32.0, cx / total, 1.0);
    EXPECT_NEAR(32.0, cy / total, 1.0);
    EXPECT_NEAR(left, right, total * 0.1);
    EXPECT_NEAR(top, bottom, total * 0.1);
    EXPECT_GT(outside, 64) << "light spreads past the square's edges";
    EXPECT_LT(Grey(pixels[32 * 64 + 32]), 255) << "the centre is no longer pure white";
    EXPECT_GT(Grey(pixels[32 * 64 + 32]), 128);
    // (2, 2) lies 22 texels from the square's nearest edge.
    EXPECT_EQ(0, Grey(pixels[2 * 64 + 2])) << "far corners stay black";
    // The picture as drawn: the source on the left, the blur on the right.
    EXPECT_EQ(0xFFFFFFu, frame.Pixel(32, 32));
    // The frame's right half, at x + 64, shows the blurred texel at the same spot, with alpha
    // masked off.
    EXPECT_EQ(pixels[32 * 64 + 32] & 0xFFFFFF, frame.Pixel(64 + 32, 32));
}

TEST_F(CBlurTest, TapsAreBatchedUpToTheDeviceStages)
{
    IDirect3DTexture9* source = MakeSquare();
    struct
    {
        DWORD m_Stages;
        int m_Taps;
        std::vector<DWORD> m_FVFs; // one per draw of a pass
    } const cases[] = {
        {1, 4, {0x104, 0x104, 0x104, 0x104}},
        {2, 3, {0x204, 0x104}},
        {2, 4, {0x204, 0x204}},
        {8, 4, {0x804}},
        {4, 7, {0x404, 0x404}},
        {4, 5, {0x404, 0x104}},
    };
    // 0x004 is the pre-transformed position flag and count × 0x100 is the texture-coordinate
    // count, so 0x204 is a draw with two textures. Each case lists the draws of a single pass; for
    // example, 2 stages with 3 taps give one draw of two textures and then one draw of one.
    for (const auto& c : cases)
    {
        // Wraps the real device for this case and makes the manager hand out the wrapper.
        CStageLimitedDevice device(m_pTestDevice->GetRealDevice(), c.m_Stages);
        m_pManager->SetDevice(&device);
        {
            // The inner scope destroys the blur while the wrapper is still installed and alive.
            CRandomBlur blur(&device, source, 0, false);
            ASSERT_TRUE(blur.IsOK());
            EXPECT_EQ(int(c.m_Stages), blur.GetMaxTextures());
            blur.SetParameters(2, c.m_Taps, 0.01f);
            device.BeginScene();
            // Counts and formats are cleared after construction and BeginScene, so only Render's
            // calls are checked.
            device.ResetCounts();
            device.m_FVFs.clear();
            EXPECT_NE(nullptr, blur.Render());
            device.EndScene();
            const std::vector<DWORD>& fvfs = device.m_FVFs;
            // Both passes repeat the same batching, so there are twice as many draws, and draw i
            // must match entry i modulo the pass length.
            EXPECT_EQ(2 * c.m_FVFs.size(), device.Count(Dev::Call_DrawPrimitiveUP)) << c.m_Stages << "/" << c.m_Taps;
            ASSERT_EQ(2 * c.m_FVFs.size(), fvfs.size()) << c.m_Stages << "/" << c.m_Taps;
            for (size_t i = 0; i < fvfs.size(); ++i)
                EXPECT_EQ(c.m_FVFs[i % c.m_FVFs.size()], fvfs[i]) << c.m_Stages << "/" << c.m_Taps;
            // The manager's current level is back at 0 once Render returns.
            EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
        }
        m_pManager->SetDevice(m_pDevice);
    }
}

// Telling the blur where its source differs from one uniform colour changes no pixel of
// the result, the mirrored edges included; the passes draw only as far as their taps reach,
// in rectangles that never overlap (an overlap would add its taps twice). A black outside
// keeps the targets' clear; a grey one is copied from a pixel drawn through all passes.
TEST_F(CBlurTest, SourceBoundsKeepThePictureAndCutTheDraws)
{
    struct TSquare
    {
        UINT m_Left, m_Top, m_Right, m_Bottom;
    };
    const struct
    {
        const char* m_szWhat;
        UINT m_Size;
        DWORD m_Outside;
        float m_Scale;
        std::vector<TSquare> m_Squares; // white texels
    } cases[] = {{"middle", 64, 0, 0.03f, {{24, 24, 40, 40}}},
                 {"top left corner", 64, 0, 0.03f, {{0, 0, 12, 10}}},
                 {"right edge", 64, 0, 0.03f, {{56, 20, 64, 30}}},
                 {"two apart", 64, 0, 0.03f, {{4, 40, 10, 46}, {44, 6, 52, 12}}},
                 {"nothing", 64, 0, 0.03f, {}},
                 {"grey, middle", 256, 0x80808080, 0.005f, {{120, 100, 136, 116}}},
                 {"grey, two at the edges", 256, 0x80808080, 0.005f, {{0, 200, 10, 210}, {240, 6, 256, 20}}},
                 {"grey, nothing", 256, 0x80808080, 0.005f, {}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szWhat);
        const UINT size = c.m_Size;
        // Texels inside any listed square are white and the rest take the case's outside colour;
        // 0x80808080 is mid grey with half alpha.
        IDirect3DTexture9* source = MakeTexture(size, size, [&c](UINT x, UINT y) -> DWORD {
            for (const TSquare& q : c.m_Squares)
                if (x >= q.m_Left && x < q.m_Right && y >= q.m_Top && y < q.m_Bottom)
                    return 0xFFFFFFFFu;
            return c.m_Outside;
        });
        CScissorRecordingDevice device(m_pTestDevice->GetRealDevice());
        m_pManager->SetDevice(&device);
        {
            CRandomBlur blur(&device, source, 0, false);
            ASSERT_TRUE(blur.IsOK());
            blur.SetParameters(3, 6, c.m_Scale);
            device.BeginScene();
            // A first Render without bounds gives the full result to compare against, and it sets
            // no scissor rectangle.
            IDirect3DTexture9* result = blur.Render();
            ASSERT_NE(nullptr, result);
            const std::vector<DWORD> whole = ReadTextureLevel(&device, result);
            EXPECT_EQ(0u, device.RectCount());
            // Drops the passes of the unbounded Render, so only the bounded one is examined.
            device.m_Passes.clear();

            // Bounds are given in 0..1 texture units; for example, texel 24 of 64 becomes 0.375.
            blur.BeginSourceBounds(c.m_Outside == 0);
            for (const TSquare& q : c.m_Squares)
                blur.AddSourceBounds(float(q.m_Left) / size, float(q.m_Top) / size, float(q.m_Right) / size,
                                     float(q.m_Bottom) / size);
            device.ResetCounts();
            result = blur.Render();
            device.EndScene();
            ASSERT_NE(nullptr, result);
            // The bounded result must equal the unbounded one exactly.
            EXPECT_EQ(whole, ReadTextureLevel(&device, result));
            DWORD scissorTest = TRUE;
            // Reads from the real device, past the wrapper, to confirm that the scissor test is
            // off again after Render; the initial TRUE makes a failed read fail the check.
            m_pTestDevice->GetRealDevice()->GetRenderState(D3DRS_SCISSORTESTENABLE, &scissorTest);
            EXPECT_EQ(DWORD(FALSE), scissorTest);
            EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
            const bool black = c.m_Outside == 0;
            // A black outside needs no copies, while a grey one takes two StretchRect calls.
            EXPECT_EQ(black ? 0u : 2u, device.Count(Dev::Call_StretchRect)) << "the uniform colour's copies";
            if (black && c.m_Squares.empty())
            {
                EXPECT_EQ(0u, device.Count(Dev::Call_DrawPrimitiveUP)) << "nothing to carry: only the clears";
                // With nothing white and a black outside, the middle texel is opaque black.
                EXPECT_EQ(0xFF000000u, whole[size / 2 * size + size / 2]);
            }
            // One draw of the six taps a rectangle; in every pass the rectangles cover each square
            // and do not overlap (the last pass of a grey outside first draws its uniform cell alone).
            EXPECT_EQ(device.RectCount(), device.Count(Dev::Call_DrawPrimitiveUP));
            int drawn = 0, passes = 0;
            // The pass is copied by value because the grey case erases a rectangle from its copy.
            for (auto pass : device.m_Passes)
            {
                if (pass.empty())
                    continue;
                ++passes;
                // In the third non-empty pass of a grey outside, the first rectangle is the
                // uniform cell, which is left out of the overlap and cover checks.
                if (!black && passes == 3)
                    pass.erase(pass.begin());
                for (size_t i = 0; i < pass.size(); ++i)
                {
                    // Only the first pass's area is summed, for the size check below.
                    if (passes == 1)
                        drawn += (pass[i].right - pass[i].left) * (pass[i].bottom - pass[i].top);
                    // Two rectangles are disjoint when one lies wholly to the left of, right of,
                    // above or below the other; since right and bottom are exclusive, rectangles
                    // whose edges touch still count as disjoint.
                    for (size_t j = 0; j < i; ++j)
                        EXPECT_TRUE(pass[i].right <= pass[j].left || pass[j].right <= pass[i].left ||
                                    pass[i].bottom <= pass[j].top || pass[j].bottom <= pass[i].top);
                }
                // Every white texel must lie inside some rectangle in every pass.
                for (const TSquare& q : c.m_Squares)
                    for (UINT y = q.m_Top; y < q.m_Bottom; ++y)
                        for (UINT x = q.m_Left; x < q.m_Right; ++x)
                            EXPECT_TRUE(std::any_of(pass.begin(), pass.end(), [x, y](const RECT& r) {
                                return LONG(x) >= r.left && LONG(x) < r.right && LONG(y) >= r.top && LONG(y) < r.bottom;
                            })) << x << "," << y;
            }
            // Three passes were requested, but an all-black case draws none.
            EXPECT_EQ(black && c.m_Squares.empty() ? 0 : 3, passes);
            if (!c.m_Squares.empty())
            {
                // Half the target is 2048 texels at size 64 and 32768 at size 256.
                EXPECT_LT(drawn, int(size * size / 2)) << "the first pass draws less than half its target";
            }
        }
        m_pManager->SetDevice(m_pDevice);
    }
}

TEST_F(CBlurTest, WeightFactorScalesTheTaps)
{
    // The texture is a uniform 0xC8 = 200 grey, so any mix of taps still reads 200 before the
    // factor applies.
    IDirect3DTexture9* source = MakeTexture(32, 32, [](UINT, UINT) { return 0xFFC8C8C8u; });
    for (bool useFactor : {false, true})
    {
        // The last constructor argument decides whether SetWeightFactor takes effect: the factor
        // of 0.5 halves 200 to 100 only when it is true.
        CRandomBlur blur(m_pDevice, source, 0, useFactor);
        blur.SetWeightFactor(0.5f);
        blur.SetParameters(1, 4, 0.001f);
        m_pDevice->BeginScene();
        const std::vector<DWORD> pixels = ReadTextureLevel(m_pDevice, blur.Render());
        m_pDevice->EndScene();
        ASSERT_FALSE(pixels.empty());
        EXPECT_NEAR(useFactor ? 100 : 200, Grey(pixels[16 * 32 + 16]), 4) << useFactor;
    }
}

TEST_F(CBlurTest, FailedPassReportsFailureOnce)
{
    IDirect3DTexture9* source = MakeSquare();
    struct
    {
        Dev::ECall m_Call;
        const char* m_Name;
    } const cases[] = {{Dev::Call_SetRenderTarget, "render target"},
                       {Dev::Call_SetDepthStencilSurface, "depth surface"},
                       {Dev::Call_SetViewport, "viewport"}};
    for (const auto& c : cases)
    {
        CRandomBlur blur(m_pDevice, source, 0, false);
        blur.SetParameters(2, 2, 0.01f);
        m_pDevice->BeginScene();
        const TDeviceState state = ReadState();
        const std::string before = g_Log.GetText();
        // The named device call fails with D3DERR_INVALIDCALL until StopFailing, partway through
        // the blur's passes.
        m_pDevice->FailCall(c.m_Call, D3DERR_INVALIDCALL, 1);
        EXPECT_EQ(nullptr, blur.Render()) << c.m_Name;
        m_pDevice->StopFailing();
        EXPECT_FALSE(blur.IsOK()) << c.m_Name;
        // Even after a failed pass, the original target, depth surface and viewport are back in
        // place.
        ExpectState(state, c.m_Name);
        const std::string logged = g_Log.GetText().substr(before.size());
        EXPECT_NE(std::string::npos, logged.find("Error in src/Graphics/BlurRender/BlurRender.cpp, line "))
            << c.m_Name;
        // After a failure, Render must return null without making any device call and without
        // logging again.
        m_pDevice->ResetCounts();
        EXPECT_EQ(nullptr, blur.Render()) << c.m_Name;
        EXPECT_EQ(0u, m_pDevice->TotalCount()) << "a failed blur does nothing more";
        // The log grew only by the first failure's text.
        EXPECT_EQ(logged.size(), g_Log.GetText().size() - before.size()) << "logged once";
        m_pDevice->EndScene();
    }
}

// ---------------------------------------------------------------------------

TEST_F(CBlurTest, SelectorPassesBrightPixelsOnly)
{
    // Columns: a grey ramp over the left 48; then (0.6, 0.6, 0.6) and (0.5, 0.5, 0.4).
    IDirect3DTexture9* source = MakeTexture(64, 16, [](UINT x, UINT) -> DWORD {
        // Each column x below 48 gets g = x × 255 / 47, from 0 at the left edge to 255 at column
        // 47.
        if (x < 48)
        {
            const DWORD g = x * 255 / 47;
            return 0xFF000000u | g << 16 | g << 8 | g;
        }
        return x < 56 ? 0xFF999999u : 0xFF7F7F66u;
    });
    // A default-pool render-target texture serves as the selector's destination.
    CManagedTexture destination(64, 16, 1, D3DFMT_A8R8G8B8, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
    ASSERT_NE(nullptr, destination.GetTexture());

    CBrillianceSelector selector(m_pDevice, source, destination.GetTexture());
    ASSERT_TRUE(selector.IsOK());
    const float offset[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // A threshold of 0.5 per channel is 127.5 out of 255.
    const float threshold[3] = {0.5f, 0.5f, 0.5f};
    selector.Setup(offset, threshold);

    m_pDevice->BeginScene();
    const TDeviceState state = ReadState();
    EXPECT_EQ(S_OK, selector.Render());
    m_pDevice->EndScene();
    ExpectState(state, "selector");
    const std::vector<DWORD> pixels = ReadTextureLevel(m_pDevice, destination.GetTexture());
    ASSERT_EQ(64u * 16u, pixels.size());

    // The quad has no half-pixel shift, so a pixel shows its own texel or its left neighbour.
    int passed = 0;
    // Columns with g from 123 to 137 are skipped, because such a pixel may show its left
    // neighbour, about 5 lower, on the other side of 127.5. Column 26 (g 141) must pass close to
    // its own value, and column 22 (g 119) must be black.
    for (UINT x = 1; x < 48; ++x)
    {
        const int g = int(x * 255 / 47);
        const int out = Grey(pixels[8 * 64 + x]);
        if (g >= 138)
        {
            EXPECT_NEAR(g, out, 6) << "column " << x;
            ++passed;
        }
        else if (g <= 122)
        {
            EXPECT_EQ(0, out) << "column " << x;
        }
    }
    // Columns 26 to 47 pass, 22 in all, so at least 20 must do so.
    EXPECT_GE(passed, 20);
    EXPECT_NEAR(0x99, Channel(pixels[8 * 64 + 50], 8), 2) << "(0.6, 0.6, 0.6) passes";
    EXPECT_EQ(0u, pixels[8 * 64 + 60] & 0xFFFFFF) << "(0.5, 0.5, 0.4) turns black";

    // A picture of the ramp and what passed, for a person to look at.
    CRenderFrame frame(m_pDevice, 64, 32);
    frame.Begin();
    DXUtil::DrawTexture(m_pDevice, 0, 0, 64, 16, source, 255, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA, false,
                        0xFFFFFFFF);
    DXUtil::DrawTexture(m_pDevice, 0, 16, 64, 32, destination.GetTexture(), 255, D3DBLEND_SRCALPHA,
                        D3DBLEND_INVSRCALPHA, false, 0xFFFFFFFF);
    ASSERT_TRUE(frame.End());
    frame.Save("BrightPass.png");
    // Frame row 24 is row 8 of the destination, and column 10 (g 54) was cut.
    EXPECT_EQ(0u, frame.Pixel(10, 24));
    EXPECT_NEAR(255, Grey(frame.Pixel(47, 24)), 2);

    // A higher threshold lets less through.
    const float high[3] = {0.8f, 0.8f, 0.8f};
    selector.Setup(offset, high);
    m_pDevice->BeginScene();
    EXPECT_EQ(S_OK, selector.Render());
    m_pDevice->EndScene();
    const std::vector<DWORD> strict = ReadTextureLevel(m_pDevice, destination.GetTexture());
    // At column 30, 30 × 255 / 47 = 162, which is below 0.8 × 255 = 204.
    EXPECT_EQ(0, Grey(strict[8 * 64 + 30])) << "0.64 grey is below a threshold of 0.8";
    EXPECT_NEAR(255, Grey(strict[8 * 64 + 47]), 2);
}

TEST_F(CBlurTest, SelectorFailureRestoresTargetsAndLogsOnce)
{
    IDirect3DTexture9* source = MakeSquare();
    CManagedTexture destination(64, 64, 1, D3DFMT_A8R8G8B8, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
    for (Dev::ECall call : {Dev::Call_SetRenderTarget, Dev::Call_SetDepthStencilSurface})
    {
        CBrillianceSelector selector(m_pDevice, source, destination.GetTexture());
        m_pDevice->BeginScene();
        const TDeviceState state = ReadState();
        const std::string before = g_Log.GetText();
        m_pDevice->FailCall(call, D3DERR_INVALIDCALL, 1);
        // Render returns the device's error, and later calls return E_FAIL.
        EXPECT_EQ(D3DERR_INVALIDCALL, selector.Render());
        m_pDevice->StopFailing();
        ExpectState(state, Dev::GetCallName(call));
        EXPECT_FALSE(selector.IsOK());
        EXPECT_EQ(E_FAIL, selector.Render());
        m_pDevice->EndScene();
        const std::string logged = g_Log.GetText().substr(before.size());
        // The same line is expected whether the render-target call or the depth-surface call
        // fails.
        const std::string line = "Failed to set render target in CBrillianceSelector::Render: D3DERR_INVALIDCALL\n";
        ASSERT_NE(std::string::npos, logged.find(line)) << Dev::GetCallName(call);
        // A second search starting past the first match must find nothing.
        EXPECT_EQ(std::string::npos, logged.find(line, logged.find(line) + 1)) << "logged once";
    }
}

TEST_F(CBlurTest, SelectorSupportIsAskedOnce)
{
    m_pDevice->ResetCounts();
    // The device is asked at most once and the answer is kept, so a call made by an earlier test
    // may mean there is no call here at all.
    const bool supported = CBrillianceSelector::IsSupported();
    EXPECT_TRUE(supported) << "Wine validates every stage set-up";
    EXPECT_EQ(supported, CBrillianceSelector::IsSupported());
    EXPECT_LE(m_pDevice->Count(Dev::Call_ValidateDevice), 1u);
    EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
}

// ---------------------------------------------------------------------------

TEST_F(CBlurTest, ScreenBlurTexturesAndParameters)
{
    {
        // The arguments are the whole-screen flag, the selector flag and a size; true sizes the
        // scene texture to the back buffer, and false leaves the blur without a selector.
        CScreenBlur whole(m_pDevice, true, false, 0);
        ASSERT_TRUE(whole.IsOK());
        D3DSURFACE_DESC desc = {};
        ASSERT_NE(nullptr, whole.GetSceneTexture());
        whole.GetSceneTexture()->GetLevelDesc(0, &desc);
        EXPECT_EQ(UINT(CTestDevice::Width), desc.Width);
        EXPECT_EQ(UINT(CTestDevice::Height), desc.Height);
        EXPECT_EQ(nullptr, whole.GetSelector());
        whole.GetResultTexture()->GetLevelDesc(0, &desc);
        EXPECT_EQ(512u, desc.Width);
        EXPECT_EQ(whole.GetBlurFormat(), desc.Format);
        for (int steps : {0, -3})
        {
            // Step counts of 0 or below clamp to 1.
            whole.SetParameters(5, 50, steps, 2, 100);
            EXPECT_EQ(1, whole.GetSteps()) << steps;
        }
    }
    CScreenBlur square(m_pDevice, false, true, 128);
    ASSERT_TRUE(square.IsOK());
    D3DSURFACE_DESC desc = {};
    square.GetSceneTexture()->GetLevelDesc(0, &desc);
    EXPECT_EQ(128u, desc.Width);
    EXPECT_EQ(128u, desc.Height);
    EXPECT_NE(nullptr, square.GetSelector());

    // When GetRenderTarget fails, construction fails, and the object then refuses both
    // BeginCapture and Render with E_FAIL.
    m_pDevice->FailCall(Dev::Call_GetRenderTarget, D3DERR_INVALIDCALL);
    CScreenBlur failed(m_pDevice, true, true, 0);
    m_pDevice->StopFailing();
    EXPECT_FALSE(failed.IsOK());
    EXPECT_EQ(nullptr, failed.GetSceneTexture());
    EXPECT_EQ(E_FAIL, failed.BeginCapture());
    EXPECT_EQ(E_FAIL, failed.Render(1, 1, 1, 1));
}

namespace
{
// Draws a frame through a screen blur: a white square at (24, 24)-(40, 40) and a
// dark grey one at (88, 88)-(104, 104) of a 128 x 128 frame.
void DrawBlurredFrame(IDirect3DDevice9* device, CScreenBlur& blur, CRenderFrame& frame)
{
    frame.Begin();
    // BeginCapture is followed by the scene's clears, and Render then puts the frame and its glow
    // on the frame's own target.
    ASSERT_EQ(S_OK, blur.BeginCapture());
    device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
    const D3DRECT white = {24, 24, 40, 40};
    device->Clear(1, &white, D3DCLEAR_TARGET, 0xFFFFFFFF, 1.0f, 0);
    const D3DRECT grey = {88, 88, 104, 104};
    // The 0x4C grey is the dark square, which the selector test below expects to be cut.
    device->Clear(1, &grey, D3DCLEAR_TARGET, 0xFF4C4C4C, 1.0f, 0);
    EXPECT_EQ(S_OK, blur.Render(1.0f, 1.0f, 1.0f, 1.0f));
    ASSERT_TRUE(frame.End());
}
} // namespace

TEST_F(CBlurTest, ScreenBlurGlowsAroundBrightParts)
{
    for (bool useSelector : {false, true})
    {
        CRenderFrame frame(m_pDevice, 128, 128);
        ASSERT_TRUE(frame.IsValid());
        // The blur is constructed between Begin and End so it takes its sizes from the frame's 128
        // × 128 target, as GetFrameDescription confirms.
        frame.Begin();
        CScreenBlur blur(m_pDevice, true, useSelector, 0);
        frame.End();
        ASSERT_TRUE(blur.IsOK());
        EXPECT_EQ(128u, blur.GetFrameDescription().Width);
        DrawBlurredFrame(m_pDevice, blur, frame);
        if (useSelector)
            frame.Save("ScreenBlur.png");

        EXPECT_EQ(0xFFFFFFu, frame.Pixel(32, 32)) << "the frame itself is kept";
        // Column 40 is just past the square's last column, 39, and row 40 just below its last row;
        // 23 is just before its left and top edges at 24.
        EXPECT_GT(Grey(frame.Pixel(40, 32)), 8) << "glow right of the white square";
        EXPECT_GT(Grey(frame.Pixel(23, 32)), 8) << "glow left of the white square";
        EXPECT_GT(Grey(frame.Pixel(32, 40)), 8) << "glow below the white square";
        EXPECT_GT(Grey(frame.Pixel(32, 23)), 8) << "glow above the white square";
        EXPECT_EQ(0, Grey(frame.Pixel(60, 60))) << "nothing far from the squares";
        EXPECT_EQ(0, Grey(frame.Pixel(45, 45))) << "the blur runs along rows and columns only";
        // (104, 96) is just right of the grey square's last column, 103.
        const int besideGrey = Grey(frame.Pixel(104, 96));
        if (useSelector)
            EXPECT_EQ(0, besideGrey) << "the dark square is cut by the selector";
        else
            EXPECT_GT(besideGrey, 0) << "without a selector the dark square glows too";
    }
}

// A 4 x 4 white square of a 128 x 128 frame is 16 x 16 in the 512 x 512 pictures: shifted copies 16 and 32
// pixels apart there lie 4 and 8 pixels apart in the frame, each with its weight, first along the row, then
// each row's copies again along the column.
TEST_F(CBlurTest, ScreenBlurCopiesLieAtTheirStepsWithTheirWeights)
{
    const struct
    {
        int first, last;
        int nearWeight, farWeight; // weights of the copies 16 and 32 pixels out
    } cases[] = {{40, 200, 120, 40}, {100, 100, 100, 100}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.first << " to " << c.last);
        CRenderFrame frame(m_pDevice, 128, 128);
        ASSERT_TRUE(frame.IsValid());
        frame.Begin();
        CScreenBlur blur(m_pDevice, true, false, 0);
        frame.End();
        ASSERT_TRUE(blur.IsOK());
        // Per the cases table, with 2 steps 16 pixels apart in the 512 picture, the weights of the
        // centre, near and far copies are 200, 120 and 40 in the first case and 100 throughout in
        // the second.
        blur.SetParameters(c.first, c.last, 2, 16, 255);
        frame.Begin();
        ASSERT_EQ(S_OK, blur.BeginCapture());
        m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
        const D3DRECT square = {60, 60, 64, 64};
        m_pDevice->Clear(1, &square, D3DCLEAR_TARGET, 0xFFFFFFFF, 1.0f, 0);
        // The colour of the copies does not tint them.
        EXPECT_EQ(S_OK, blur.Render(1.0f, 0.0f, 0.0f, 1.0f));
        ASSERT_TRUE(frame.End());

        // A copy shifted both ways carries both weights; for example, the first case's near
        // horizontal copy gives 120 × 200 / 255 = 94.
        auto expected = [&](int horizontal, int vertical) { return horizontal * vertical / 255; };
        EXPECT_EQ(0xFFFFFFu, frame.Pixel(61, 61));
        const struct
        {
            int x, y, value;
        } points[] = {
            {66, 61, expected(c.nearWeight, c.last)},  {57, 62, expected(c.nearWeight, c.last)},
            {70, 61, expected(c.farWeight, c.last)},   {53, 62, expected(c.farWeight, c.last)},
            {62, 66, expected(c.last, c.nearWeight)},  {61, 53, expected(c.last, c.farWeight)},
            {66, 66, expected(c.nearWeight, c.nearWeight)},  {70, 57, expected(c.farWeight, c.nearWeight)},
            {75, 61, 0},                         {61, 46, 0},
        };
        // (66, 61) lies in the square's copy 4 pixels to the right (columns 64 to 67), and (70,
        // 61) in the copy 8 to the right (68 to 71); (75, 61) and (61, 46) lie past the farthest
        // copies and stay black.
        for (const auto& p : points)
        {
            const DWORD pixel = frame.Pixel(p.x, p.y);
            EXPECT_NEAR(p.value, Grey(pixel), 8) << p.x << ", " << p.y;
            EXPECT_NEAR(int((pixel >> 16) & 0xFF), int(pixel & 0xFF), 2) << p.x << ", " << p.y;
        }
    }
}

TEST_F(CBlurTest, ScreenBlurFailureRestoresTheFrame)
{
    CRenderFrame frame(m_pDevice, 128, 128);
    frame.Begin();
    // The frame's own target is the state every failing case must restore.
    const TDeviceState state = ReadState();
    struct
    {
        bool m_InCapture;
        Dev::ECall m_Call;
    } const cases[] = {{true, Dev::Call_SetRenderTarget},
                       {true, Dev::Call_SetDepthStencilSurface},
                       {false, Dev::Call_SetRenderTarget},
                       {false, Dev::Call_SetDepthStencilSurface}};
    for (const auto& c : cases)
    {
        const std::string where = std::string(c.m_InCapture ? "capture, " : "render, ") + Dev::GetCallName(c.m_Call);
        CScreenBlur blur(m_pDevice, false, false, 0);
        ASSERT_TRUE(blur.IsOK());
        const std::string before = g_Log.GetText();
        HRESULT hr;
        // In capture cases BeginCapture itself fails; in render cases a good capture is followed
        // by a failing Render.
        if (c.m_InCapture)
        {
            m_pDevice->FailCall(c.m_Call, D3DERR_INVALIDCALL, 1);
            hr = blur.BeginCapture();
        }
        else
        {
            ASSERT_EQ(S_OK, blur.BeginCapture());
            m_pDevice->FailCall(c.m_Call, D3DERR_INVALIDCALL, 1);
            hr = blur.Render(1, 1, 1, 1);
        }
        m_pDevice->StopFailing();
        EXPECT_EQ(D3DERR_INVALIDCALL, hr) << where;
        EXPECT_FALSE(blur.IsOK()) << where;
        ExpectState(state, where.c_str());
        // Once the blur has failed, both entry points refuse with E_FAIL.
        EXPECT_EQ(E_FAIL, blur.BeginCapture()) << where;
        EXPECT_EQ(E_FAIL, blur.Render(1, 1, 1, 1)) << where;
        const std::string logged = g_Log.GetText().substr(before.size());
        const std::string line = "Error in src/Graphics/BlurRender/BlurRender.cpp, line ";
        ASSERT_NE(std::string::npos, logged.find(line)) << where;
        EXPECT_EQ(std::string::npos, logged.find(line, logged.find(line) + 1)) << "logged once: " << where;
    }
    frame.End();
}

// ---------------------------------------------------------------------------

TEST_F(CBlurTest, EveryEffectDrawsAgainAfterADeviceReset)
{
    IDirect3DTexture9* source = MakeSquare();
    CRandomBlur blur(m_pDevice, source, 0, false);
    blur.SetParameters(3, 4, 0.05f);
    std::unique_ptr<CManagedTexture> destination(
        new CManagedTexture(64, 64, 1, D3DFMT_A8R8G8B8, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT));
    // Starts without a destination; drawAll supplies one through SetTextures on every run.
    CBrillianceSelector selector(m_pDevice, source, nullptr);
    const float offset[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    const float threshold[3] = {0.5f, 0.5f, 0.5f};
    selector.Setup(offset, threshold);
    CScreenBlur screenBlur(m_pDevice, true, true, 0);

    auto drawAll = [&](const char* when) {
        m_pDevice->BeginScene();
        const std::vector<DWORD> blurred = ReadTextureLevel(m_pDevice, blur.Render());
        ASSERT_FALSE(blurred.empty()) << when;
        // Texel 21 is 3 to the left of the square's edge at 24, so any light there has spread from
        // the square.
        EXPECT_GT(Grey(blurred[32 * 64 + 32]), 100) << when;
        EXPECT_GT(Grey(blurred[32 * 64 + 21]), 0) << when;

        selector.SetTextures(source, destination->GetTexture());
        EXPECT_EQ(S_OK, selector.Render()) << when;
        const std::vector<DWORD> selected = ReadTextureLevel(m_pDevice, destination->GetTexture());
        ASSERT_FALSE(selected.empty()) << when;
        EXPECT_EQ(0xFFFFFFu, selected[32 * 64 + 32] & 0xFFFFFF) << when;
        // (4, 4) is black in the source and must stay black.
        EXPECT_EQ(0u, selected[4 * 64 + 4] & 0xFFFFFF) << when;

        // Clears the back buffer first, so nothing left by earlier draws shows up in the
        // read-back.
        m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
        ASSERT_EQ(S_OK, screenBlur.BeginCapture()) << when;
        m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
        const D3DRECT white = {24, 24, 40, 40};
        m_pDevice->Clear(1, &white, D3DCLEAR_TARGET, 0xFFFFFFFF, 1.0f, 0);
        EXPECT_EQ(S_OK, screenBlur.Render(1, 1, 1, 1)) << when;
        m_pDevice->EndScene();
        std::vector<DWORD> back;
        // Reads the back buffer after EndScene, where Render put the frame and its glow.
        ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(back)) << when;
        EXPECT_EQ(0xFFFFFFu, m_pTestDevice->Pixel(back, 32, 32)) << when;
        EXPECT_GT(Grey(m_pTestDevice->Pixel(back, 40, 32)), 4) << when;
        // (50, 32) is 11 pixels past the square's last column, 39, beyond the glow's reach.
        EXPECT_EQ(0, Grey(m_pTestDevice->Pixel(back, 50, 32))) << when;
    };

    drawAll("before the reset");
    // The device refuses a reset while a default-pool resource is alive ...
    D3DPRESENT_PARAMETERS parameters = m_pTestDevice->GetPresentParameters();
    EXPECT_EQ(D3DERR_INVALIDCALL, m_pTestDevice->GetRealDevice()->Reset(&parameters));
    // ... so a reset that succeeds shows that every target was let go.
    ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    // Running the same checks after the reset shows that each effect still draws once the device
    // is back.
    drawAll("after the reset");
}
