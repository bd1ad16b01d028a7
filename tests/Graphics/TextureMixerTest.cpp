/*
 * Tests a mixer that combines two source textures into a render-target texture, through a device
 * wrapper that records and can fail device calls. The fixture makes two solid Size x Size sources,
 * hands out render targets it releases itself, and runs each Render inside BeginScene/EndScene.
 * Tests then check the recorded calls, the new log text, the quad's vertices and pixels read back
 * from the target. Failures are injected with FailCall and must be cleared with StopFailing before
 * later device calls. The testing timer is enabled in SetUp, so how far the mixer scrolls each
 * frame follows the speed set on it.
 */
#include <Engine/Log.h>
#include <Engine/TextureMixer.h>
#include <Engine/Timer.h>

#include <d3dx9.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "DeviceWrapperTest.h"
#include "RenderFrame.h"

namespace
{
// Side of both sources and of default targets, so a read-back of one holds Size * Size = 256
// pixels.
const UINT Size = 16;
// A8R8G8B8 values, so Channel(Colour1, 16) is 200 and Channel(Colour2, 0) is 250.
const D3DCOLOR Colour1 = 0xFFC86428; // r 200, g 100, b 40
const D3DCOLOR Colour2 = 0xFF3296FA; // r 50, g 150, b 250

// Keeps the log length at construction, so Text and CountOf see only what was logged afterwards;
// build one just before the step whose logging is checked.
class CLogText
{
public:
    CLogText() : m_nStart(g_Log.GetText().size()) {}
    std::string Text() const { return g_Log.GetText().substr(m_nStart); }
    // Counts non-overlapping matches, because each search resumes past the end of the last one:
    // "aa" in "aaaa" counts 2.
    size_t CountOf(const std::string& text) const
    {
        const std::string all = g_Log.GetText().substr(m_nStart);
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++count;
        return count;
    }

private:
    size_t m_nStart;
};

// Shift 16 gives red, 8 green, 0 blue and 24 alpha; Channel(0xFFC86428, 8) is 0x64, which is 100.
int Channel(DWORD colour, int shift)
{
    return int((colour >> shift) & 0xFF);
}

class TextureMixerTest : public CDeviceWrapperTest
{
protected:
    void SetUp() override
    {
        CDeviceWrapperTest::SetUp();
        // A fatal failure in the base set-up leaves no usable device, so nothing below may run.
        if (HasFatalFailure())
            return;
        EnableTestingTimer();
        // Default for every test; ScrollingStaysBounded sets 1.0 so each render moves coordinates
        // by exactly their speed.
        GetGlobalTimer()->SetSpeed(0.5f);
        m_pTexture1 = SolidTexture(Colour1);
        m_pTexture2 = SolidTexture(Colour2);
        // Aborts the test when a source could not be created, since every test passes both to a
        // mixer.
        ASSERT_TRUE(m_pTexture1 && m_pTexture2);
    }
    // Sources are null-checked because SetUp may stop before making them; the base TearDown runs
    // last so the device outlives these releases.
    void TearDown() override
    {
        for (IDirect3DTexture9* texture : {m_pTexture1, m_pTexture2})
            if (texture)
                texture->Release();
        for (IDirect3DTexture9* texture : m_Targets)
            texture->Release();
        CDeviceWrapperTest::TearDown();
    }

    // Returns null only when CreateTexture fails. Rows are filled one at a time from pBits plus y
    // * Pitch, because a row's stride can exceed Size * 4 bytes.
    IDirect3DTexture9* SolidTexture(D3DCOLOR colour)
    {
        IDirect3DTexture9* texture = nullptr;
        if (FAILED(m_pDevice->CreateTexture(Size, Size, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)))
            return nullptr;
        D3DLOCKED_RECT locked;
        texture->LockRect(0, &locked, nullptr, 0);
        for (UINT y = 0; y < Size; ++y)
            std::fill_n(reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch), Size, colour);
        texture->UnlockRect(0);
        return texture;
    }

    // A failed creation is a non-fatal expectation and returns null. Every texture made is kept in
    // m_Targets and released in TearDown, so tests never release targets themselves.
    IDirect3DTexture9* Target(UINT width = Size, UINT height = Size)
    {
        IDirect3DTexture9* texture = nullptr;
        EXPECT_EQ(D3D_OK, m_pDevice->CreateTexture(width, height, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8,
                                                   D3DPOOL_DEFAULT, &texture, nullptr));
        if (texture)
            m_Targets.push_back(texture);
        return texture;
    }

    // EndScene runs even when Render fails, so each scene is closed; the result is Render's, not
    // the scene calls'.
    HRESULT RenderMixer(TextureMixer& mixer)
    {
        m_pDevice->BeginScene();
        const HRESULT hr = mixer.Render(m_pDevice);
        m_pDevice->EndScene();
        return hr;
    }

    // True if any recorded SetRenderState call set state to value, whatever came before or after
    // it.
    bool HasRenderState(D3DRENDERSTATETYPE state, DWORD value) const
    {
        for (const Dev::TCall& call : m_pDevice->GetCalls(Dev::Call_SetRenderState))
            if (call.m_Args[0] == DWORD(state) && call.m_Args[1] == value)
                return true;
        return false;
    }

    IDirect3DTexture9* m_pTexture1 = nullptr;
    IDirect3DTexture9* m_pTexture2 = nullptr;
    std::vector<IDirect3DTexture9*> m_Targets;
};

// Integer blend with a weight out of 255, truncated: Mix(50, 200, 128) = (6400 + 25400) / 255 =
// 124.
int Mix(int a, int b, int weightA)
{
    return (a * weightA + b * (255 - weightA)) / 255;
}

TEST_F(TextureMixerTest, VertexLayoutAndQuad)
{
    EXPECT_EQ(0x2C4u, TextureMixer::VertexFormat);
    EXPECT_EQ(40u, TextureMixer::VertexStride);
    EXPECT_EQ(40u, D3DXGetFVFVertexSize(TextureMixer::VertexFormat));
    EXPECT_EQ(12u, offsetof(TextureMixerVertex, rhw));
    EXPECT_EQ(16u, offsetof(TextureMixerVertex, diffuse));
    EXPECT_EQ(20u, offsetof(TextureMixerVertex, specular));
    EXPECT_EQ(24u, offsetof(TextureMixerVertex, tu1));
    EXPECT_EQ(32u, offsetof(TextureMixerVertex, tu2));

    TextureMixer mixer(m_pTexture1, m_pTexture2, Target(32, 8), 2.0f, 3.0f);
    const D3DVIEWPORT9& viewport = mixer.GetViewport();
    EXPECT_EQ(0u, viewport.X);
    EXPECT_EQ(0u, viewport.Y);
    EXPECT_EQ(32u, viewport.Width);
    EXPECT_EQ(8u, viewport.Height);
    EXPECT_EQ(0.0f, viewport.MinZ);
    EXPECT_EQ(1.0f, viewport.MaxZ);
    // Rows are x, y, tu1, tv1, tu2, tv2 for the corners top-left, top-right, bottom-right,
    // bottom-left. Positions are target pixels; texture 1 coordinates are scaled by 2.0 and
    // texture 2 by 3.0, so the bottom-right corner reads (32, 8, 2, 2, 3, 3).
    const float expected[4][6] = {
        {0, 0, 0, 0, 0, 0}, {32, 0, 2, 0, 3, 0}, {32, 8, 2, 2, 3, 3}, {0, 8, 0, 2, 0, 3}};
    ASSERT_EQ(4u, mixer.GetVertices().size());
    for (int i = 0; i < 4; ++i)
    {
        const TextureMixerVertex& v = mixer.GetVertices()[i];
        EXPECT_EQ(expected[i][0], v.x) << i;
        EXPECT_EQ(expected[i][1], v.y) << i;
        EXPECT_EQ(0.0f, v.z);
        EXPECT_EQ(1.0f, v.rhw);
        EXPECT_EQ(0xFFFFFFFFu, v.diffuse);
        EXPECT_EQ(0u, v.specular);
        EXPECT_EQ(expected[i][2], v.tu1) << i;
        EXPECT_EQ(expected[i][3], v.tv1) << i;
        EXPECT_EQ(expected[i][4], v.tu2) << i;
        EXPECT_EQ(expected[i][5], v.tv2) << i;
    }

    // Without a target no quad is built, and Render then returns E_FAIL.
    TextureMixer noTarget(m_pTexture1, m_pTexture2, nullptr, 1.0f, 1.0f);
    EXPECT_TRUE(noTarget.GetVertices().empty());
    EXPECT_EQ(E_FAIL, RenderMixer(noTarget));
}

// Each mix mode's technique, its draws and blend factors, and the mixed pixels.
TEST_F(TextureMixerTest, TechniquesMixTheTargetPixels)
{
    const int r1 = Channel(Colour1, 16), g1 = Channel(Colour1, 8), b1 = Channel(Colour1, 0);
    const int r2 = Channel(Colour2, 16), g2 = Channel(Colour2, 8), b2 = Channel(Colour2, 0);
    // failedValidations is how many ValidateDevice calls are made to fail; technique is the
    // expected GetTechnique; draws is the expected count of DrawIndexedPrimitiveUP calls.
    const struct
    {
        const char* name;
        int mode;
        bool withTexture2;
        int failedValidations;
        int technique;
        unsigned draws;
        int r, g, b;
        int alpha; // -1: not checked
    } cases[] = {
        {"modulate", 0, true, 0, 1, 1, r1 * r2 / 255, g1 * g2 / 255, b1 * b2 / 255, 128},
        {"two passes after a failed stage blend", 0, true, 1, 2, 2, Mix(r2, r1, 128), Mix(g2, g1, 128),
         Mix(b2, b1, 128), -1},
        {"mode 1", 1, true, 0, 4, 2, Mix(r2, r1, 128), Mix(g2, g1, 128), Mix(b2, b1, 128), -1},
        {"mode 2", 2, true, 0, 5, 2, Mix(r2, r1, 127), Mix(g2, g1, 127), Mix(b2, b1, 127), -1},
        {"texture 1 alone", 0, false, 0, 1, 1, r1, g1, b1, 128},
        {"texture 1 alone in two passes", 2, false, 0, 5, 1, r1, g1, b1, -1},
    };
    // Worked red values: modulate gives 200 * 50 / 255 = 39; mode 1 gives Mix(50, 200, 128) = 124;
    // mode 2 weights texture 2 by 127 and texture 1 by 128, giving 123.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        IDirect3DTexture9* target = Target();
        TextureMixer mixer(m_pTexture1, c.withTexture2 ? m_pTexture2 : nullptr, target, 1.0f, 1.0f);
        mixer.SetMixMode(c.mode);
        // Counts are reset before failures are injected, so the counts checked cover this render
        // only.
        m_pDevice->ResetCounts();
        // One failed validation of technique 1 makes the mixer fall back to technique 2, drawn in
        // two passes.
        if (c.failedValidations)
            m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_UNSUPPORTEDCOLOROPERATION, c.failedValidations);
        CLogText log;
        ASSERT_EQ(S_OK, RenderMixer(mixer));
        // Cleared before any further device call so reads below are not failed too.
        m_pDevice->StopFailing();
        EXPECT_EQ(c.technique, mixer.GetTechnique());
        EXPECT_FALSE(mixer.IsChoiceRequested());
        EXPECT_EQ(c.draws, m_pDevice->Count(Dev::Call_DrawIndexedPrimitiveUP));
        // Without a second texture the mixer picks its technique without validating at all.
        if (!c.withTexture2)
        {
            EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_ValidateDevice));
        }
        if (c.failedValidations)
        {
            EXPECT_EQ(1u, log.CountOf("TextureMixer: ValidateDevice on tech 1 failed(Error: "
                                      "D3DERR_UNSUPPORTEDCOLOROPERATION)"));
        }
        // Runs for single-pass modulate and for every two-texture case drawn in two passes.
        if (c.technique == 1 || (c.withTexture2 && c.draws == 2))
        {
            EXPECT_TRUE(HasRenderState(D3DRS_TEXTUREFACTOR, 0x80000000));
        }
        if (c.technique == 5 && c.withTexture2)
        {
            EXPECT_TRUE(HasRenderState(D3DRS_SRCBLEND, D3DBLEND_INVSRCALPHA));
            EXPECT_TRUE(HasRenderState(D3DRS_DESTBLEND, D3DBLEND_SRCALPHA));
        }
        // Read from the real device, bypassing the wrapper, to show Render left the mixer's vertex
        // format set.
        DWORD fvf = 0;
        m_pDevice->GetRealDevice()->GetFVF(&fvf);
        EXPECT_EQ(TextureMixer::VertexFormat, fvf);
        // The wrapper's states are back as they were.
        EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
        EXPECT_EQ(DWORD(FALSE), m_pManager->GetRenderState(D3DRS_ALPHABLENDENABLE));

        const std::vector<DWORD> pixels = ReadTextureLevel(m_pDevice, target);
        ASSERT_EQ(Size * Size, pixels.size());
        // Samples the first pixel, the centre one (row 8, column 8, index 136) and the last; the
        // tolerance of 2 covers rounding in the blend.
        for (UINT at : {0u, Size * Size / 2 + Size / 2, Size * Size - 1})
        {
            const DWORD p = pixels[at];
            EXPECT_NEAR(c.r, Channel(p, 16), 2) << at;
            EXPECT_NEAR(c.g, Channel(p, 8), 2) << at;
            EXPECT_NEAR(c.b, Channel(p, 0), 2) << at;
            if (c.alpha >= 0)
            {
                EXPECT_NEAR(c.alpha, Channel(p, 24), 2) << at;
            }
        }
    }
}

// Coordinates move by speed x step; a coordinate past 5 is pulled back by 5 on
// all four vertices in the same frame.
TEST_F(TextureMixerTest, ScrollingStaysBounded)
{
    // Each render now advances a coordinate by exactly its speed, so the rows below follow by
    // adding 3 or -3.
    GetGlobalTimer()->SetSpeed(1.0f);
    TextureMixer mixer(m_pTexture1, m_pTexture2, Target(), 1.0f, 1.0f);
    mixer.m_MoveSpeed[0] = 3.0f;  // tu1
    mixer.m_MoveSpeed[3] = -3.0f; // tv2
    // Frame 2 leaves tu1 at 6 and 7 without pulling back; frame 3 starts there, removes 5 (1, 2)
    // and adds 3, giving 4 and 5. The check thus runs before the frame's move, and tv2 goes
    // likewise from -6 through -1 to -4.
    const struct
    {
        float tu1[4];
        float tv2[4];
    } frames[] = {
        {{3, 4, 4, 3}, {-3, -3, -2, -2}},
        {{6, 7, 7, 6}, {-6, -6, -5, -5}},
        {{4, 5, 5, 4}, {-4, -4, -3, -3}},
    };
    for (const auto& frame : frames)
    {
        ASSERT_EQ(S_OK, RenderMixer(mixer));
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_FLOAT_EQ(frame.tu1[i], mixer.GetVertices()[i].tu1) << i;
            EXPECT_FLOAT_EQ(frame.tv2[i], mixer.GetVertices()[i].tv2) << i;
            EXPECT_FLOAT_EQ(i == 2 || i == 3 ? 1.0f : 0.0f, mixer.GetVertices()[i].tv1) << i;
        }
    }

    // A target of the same size keeps the coordinates, another size rebuilds the quad.
    mixer.SetTargetTexture(Target());
    EXPECT_FLOAT_EQ(5.0f, mixer.GetVertices()[1].tu1);
    mixer.SetTargetTexture(Target(8, 8));
    EXPECT_FLOAT_EQ(1.0f, mixer.GetVertices()[1].tu1);
    EXPECT_FLOAT_EQ(8.0f, mixer.GetVertices()[2].x);

    // Offsets shift the rebuilt quad: tu1 is 0.25 plus {0, 1, 1, 0} and tv1 is -0.5 plus {0, 0, 1,
    // 1}.
    mixer.SetOffset1(0.25f, -0.5f);
    mixer.SetOffset2(1.0f, 2.0f);
    const float tu1[4] = {0.25f, 1.25f, 1.25f, 0.25f}, tv1[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
    const float tu2[4] = {1, 2, 2, 1}, tv2[4] = {2, 2, 3, 3};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FLOAT_EQ(tu1[i], mixer.GetVertices()[i].tu1) << i;
        EXPECT_FLOAT_EQ(tv1[i], mixer.GetVertices()[i].tv1) << i;
        EXPECT_FLOAT_EQ(tu2[i], mixer.GetVertices()[i].tu2) << i;
        EXPECT_FLOAT_EQ(tv2[i], mixer.GetVertices()[i].tv2) << i;
    }

    // Without speeds the same mix comes every frame.
    mixer.m_MoveSpeed[0] = mixer.m_MoveSpeed[3] = 0.0f;
    ASSERT_EQ(S_OK, RenderMixer(mixer));
    // m_Targets.back() is the 8x8 target set last, so both reads come from the texture being
    // rendered.
    const std::vector<DWORD> first = ReadTextureLevel(m_pDevice, m_Targets.back());
    ASSERT_EQ(S_OK, RenderMixer(mixer));
    EXPECT_EQ(first, ReadTextureLevel(m_pDevice, m_Targets.back()));
}

TEST_F(TextureMixerTest, FailedChoiceIsRetriedAndLoggedOnce)
{
    TextureMixer mixer(m_pTexture1, m_pTexture2, Target(), 1.0f, 1.0f);
    mixer.SetMixMode(2);
    // No count is given, so every ValidateDevice fails until StopFailing.
    m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_UNSUPPORTEDALPHAOPERATION);
    CLogText log;
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_EQ(E_FAIL, RenderMixer(mixer));
    // Technique 5 is validated again on each of the three frames, yet logged once and never drawn,
    // and the choice stays requested.
    EXPECT_EQ(3u, m_pDevice->Count(Dev::Call_ValidateDevice));
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitiveUP));
    EXPECT_TRUE(mixer.IsChoiceRequested());
    EXPECT_EQ(1u, log.CountOf("TextureMixer: ValidateDevice on tech 5 failed(Error: D3DERR_UNSUPPORTEDALPHAOPERATION)"));

    // Mode 0: technique 1 and both passes of technique 2 fail.
    mixer.SetMixMode(0);
    EXPECT_EQ(E_FAIL, RenderMixer(mixer));
    EXPECT_EQ(E_FAIL, RenderMixer(mixer));
    EXPECT_EQ(1u, log.CountOf("TextureMixer: ValidateDevice on tech 1 failed(Error: D3DERR_UNSUPPORTEDALPHAOPERATION)"));
    EXPECT_EQ(1u, log.CountOf("TextureMixer: this device doesn't support mix two textures in two stages"));

    m_pDevice->StopFailing();
    // With validation working again, the pending choice settles on technique 1.
    EXPECT_EQ(S_OK, RenderMixer(mixer));
    EXPECT_EQ(1, mixer.GetTechnique());
}

TEST_F(TextureMixerTest, RenderTargetFailuresRestoreTheDevice)
{
    TextureMixer mixer(m_pTexture1, m_pTexture2, Target(), 1.0f, 1.0f);
    IDirect3DSurface9* backBuffer = nullptr;
    ASSERT_EQ(D3D_OK, m_pDevice->GetRenderTarget(0, &backBuffer));
    // Each failure logs one line naming the mixer's source file and the line of its own call.
    const std::regex errorLine("Error in ([^\n]*), line ([0-9]+)\n");
    std::set<unsigned> lines;
    for (Dev::ECall call : {Dev::Call_GetRenderTarget, Dev::Call_GetDepthStencilSurface, Dev::Call_SetViewport})
    {
        SCOPED_TRACE(Dev::GetCallName(call));
        CLogText log;
        // Only the first such call fails, so each render is stopped at a different step.
        m_pDevice->FailCall(call, D3DERR_INVALIDCALL, 1);
        EXPECT_EQ(E_FAIL, RenderMixer(mixer));
        m_pDevice->StopFailing();
        EXPECT_EQ(1u, log.CountOf("Error in "));
        const std::string text = log.Text();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match, errorLine)) << text;
        std::string file = match[1].str();
        // Backslashes become slashes so the suffix test below works for Windows paths.
        std::replace(file.begin(), file.end(), '\\', '/');
        // 42 is the length of the expected relative path, so only the path's tail is compared.
        EXPECT_EQ("src/Graphics/TextureMixer/TextureMixer.cpp", file.substr(file.size() >= 42 ? file.size() - 42 : 0))
            << file;
        const unsigned line = static_cast<unsigned>(std::stoul(match[2].str()));
        EXPECT_GT(line, 0u);
        // insert fails on a repeat, proving each failing call is logged from its own line.
        EXPECT_TRUE(lines.insert(line).second) << "line " << line << " is logged for another call too";
        EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
        IDirect3DSurface9* current = nullptr;
        ASSERT_EQ(D3D_OK, m_pDevice->GetRenderTarget(0, &current));
        EXPECT_EQ(backBuffer, current);
        // GetRenderTarget adds a reference, so each read is released inside the loop.
        current->Release();
    }
    backBuffer->Release();
    EXPECT_EQ(S_OK, RenderMixer(mixer));
}

// An own target goes with the device and comes back at the next render, handed
// to the user each time; a borrowed one is dropped until it is given again.
TEST_F(TextureMixerTest, TargetFollowsDeviceLoss)
{
    std::vector<IDirect3DTexture9*> handed;
    {
        // This constructor makes the mixer's own target from a size and format, so OwnsTarget
        // holds.
        TextureMixer mixer(m_pTexture1, m_pTexture2, Size, Size, D3DFMT_A8R8G8B8, 1.0f, 1.0f);
        ASSERT_NE(nullptr, mixer.GetTargetTexture());
        EXPECT_TRUE(mixer.OwnsTarget());
        mixer.SetTargetHandler([&](IDirect3DTexture9* texture) { handed.push_back(texture); });
        ASSERT_EQ(S_OK, RenderMixer(mixer));

        // Losing device objects hands nullptr to the handler and clears the target.
        m_pManager->ReleaseDeviceObjects();
        ASSERT_EQ(1u, handed.size());
        EXPECT_EQ(nullptr, handed[0]);
        EXPECT_EQ(nullptr, mixer.GetTargetTexture());

        // The next render remakes the target and hands it over; its red must be the modulate value
        // 39.
        ASSERT_EQ(S_OK, RenderMixer(mixer));
        ASSERT_EQ(2u, handed.size());
        ASSERT_NE(nullptr, handed[1]);
        EXPECT_EQ(handed[1], mixer.GetTargetTexture());
        const std::vector<DWORD> pixels = ReadTextureLevel(m_pDevice, handed[1]);
        ASSERT_FALSE(pixels.empty());
        EXPECT_NEAR(Channel(Colour1, 16) * Channel(Colour2, 16) / 255, Channel(pixels[0], 16), 2);
    }

    handed.clear();
    TextureMixer borrowed(m_pTexture1, m_pTexture2, Target(), 1.0f, 1.0f);
    borrowed.SetTargetHandler([&](IDirect3DTexture9* texture) { handed.push_back(texture); });
    // A borrowed target is dropped the same way, but Render fails until SetTargetTexture gives one
    // again.
    m_pManager->ReleaseDeviceObjects();
    ASSERT_EQ(1u, handed.size());
    EXPECT_EQ(nullptr, handed[0]);
    EXPECT_EQ(nullptr, borrowed.GetTargetTexture());
    EXPECT_EQ(E_FAIL, RenderMixer(borrowed));
    borrowed.SetTargetTexture(Target());
    EXPECT_EQ(S_OK, RenderMixer(borrowed));
}

// The preview shows the target at twice its size, 600 pixels from the left.
TEST_F(TextureMixerTest, PreviewShowsTheTarget)
{
    TextureMixer mixer(m_pTexture1, m_pTexture2, Target(), 1.0f, 1.0f);
    mixer.SetMixMode(2);
    ASSERT_EQ(S_OK, RenderMixer(mixer));
    // A 640 x 40 frame; the 16 x 16 target shown twice its size covers x 600 to 632 and y 0 to 32.
    CRenderFrame frame(m_pDevice, 640, 40);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    mixer.DrawPreview(m_pDevice);
    ASSERT_TRUE(frame.End());
    frame.Save("TextureMixerPreview.png");
    // Alpha is masked off so only red, green and blue are compared.
    const DWORD mixed = ReadTextureLevel(m_pDevice, mixer.GetTargetTexture())[0] & 0xFFFFFF;
    for (int shift : {16, 8, 0})
    {
        // Both points fall inside the preview: (610, 10) near its top-left, (630, 30) near its
        // bottom-right.
        EXPECT_NEAR(Channel(mixed, shift), Channel(frame.Pixel(610, 10), shift), 2);
        EXPECT_NEAR(Channel(mixed, shift), Channel(frame.Pixel(630, 30), shift), 2);
    }
    // Points left of and below the preview keep the clear colour, read as 0.
    EXPECT_EQ(0u, frame.Pixel(590, 10));
    EXPECT_EQ(0u, frame.Pixel(610, 35));
}
} // namespace
