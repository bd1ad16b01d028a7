// The state-change figures of a logged frame: changes, repeats of what the device holds, and the
// floor of the same draws sorted within their bands.
#include <gtest/gtest.h>

#include <vector>

#include "FrameCallStats.h"

namespace
{
typedef CCountingDevice D;

D::TCall Call(D::ECall call, DWORD a0 = 0, DWORD a1 = 0, DWORD a2 = 0)
{
    return D::TCall{call, {a0, a1, a2}};
}

// Opaque or blended draws, each after binding its texture to stage 0.
std::vector<D::TCall> Draws(const std::vector<DWORD>& textures, bool blended)
{
    std::vector<D::TCall> calls = {Call(D::Call_SetRenderState, D3DRS_ALPHABLENDENABLE, blended)};
    for (DWORD texture : textures)
    {
        calls.push_back(Call(D::Call_SetTexture, 0, texture));
        calls.push_back(Call(D::Call_DrawIndexedPrimitive));
    }
    return calls;
}

TEST(FrameCallStats, OpaqueDrawsAreSortedWithinTheirBandAndBlendedOnesKeepTheirOrder)
{
    struct Case
    {
        std::vector<DWORD> textures;
        bool blended;
        unsigned changes, floor, redundant;
    } const cases[] = {
        // The blend switch and four texture changes; sorted, two texture changes.
        {{1, 2, 1, 2}, false, 5, 3, 0},
        {{1, 2, 1, 2}, true, 5, 5, 0},
        {{1, 1, 2, 2}, false, 3, 3, 2},
        {{3, 1, 2, 1, 3}, false, 6, 4, 0},
    };
    for (const Case& c : cases)
    {
        CFrameCallStats stats;
        const CFrameCallStats::TFrame frame = stats.Add(Draws(c.textures, c.blended));
        EXPECT_EQ(c.changes, frame.m_nChanges) << c.blended << " " << c.textures.size();
        EXPECT_EQ(c.floor, frame.m_nFloor) << c.blended << " " << c.textures.size();
        EXPECT_EQ(c.redundant, frame.m_nRedundant);
        EXPECT_EQ(c.textures.size(), frame.m_nDraws);
        EXPECT_EQ(c.changes - 1, frame.m_ChangesByCall[D::Call_SetTexture]);
    }
}

TEST(FrameCallStats, RenderTargetsAndClearsBoundTheSortAndHeldValuesAreRedundantAcrossFrames)
{
    CFrameCallStats stats;
    std::vector<D::TCall> calls = Draws({1}, false);
    calls.push_back(Call(D::Call_SetRenderTarget, 0, 77));
    calls.push_back(Call(D::Call_SetTexture, 0, 2));
    calls.push_back(Call(D::Call_DrawIndexedPrimitive));
    calls.push_back(Call(D::Call_Clear));
    calls.push_back(Call(D::Call_SetTexture, 0, 1));
    calls.push_back(Call(D::Call_DrawIndexedPrimitive));
    // A set after the last draw counts in both orders.
    calls.push_back(Call(D::Call_SetRenderState, D3DRS_ZENABLE, 0));
    CFrameCallStats::TFrame frame = stats.Add(calls);
    EXPECT_EQ(5u, frame.m_nChanges);
    EXPECT_EQ(5u, frame.m_nFloor);
    EXPECT_EQ(3u, frame.m_nBands);

    // The next frame sets what the device holds from the last one.
    frame = stats.Add({Call(D::Call_SetTexture, 0, 1), Call(D::Call_SetRenderState, D3DRS_ZENABLE, 0),
                       Call(D::Call_SetSamplerState, 0, D3DSAMP_MINFILTER, 2),
                       Call(D::Call_SetSamplerState, 0, D3DSAMP_MINFILTER, 2),
                       Call(D::Call_SetSamplerState, 1, D3DSAMP_MINFILTER, 2), Call(D::Call_DrawPrimitive)});
    EXPECT_EQ(3u, frame.m_nRedundant);
    EXPECT_EQ(1u, frame.m_RedundantByCall[D::Call_SetTexture]);
    EXPECT_EQ(1u, frame.m_RedundantByCall[D::Call_SetSamplerState]);
    EXPECT_EQ(2u, frame.m_nChanges);
    EXPECT_EQ(2u, frame.m_nFloor);
}

// A declaration replaces the vertex format and a format the declaration: neither repeats the other.
TEST(FrameCallStats, VertexFormatAndDeclarationShareOneSlot)
{
    CFrameCallStats stats;
    const CFrameCallStats::TFrame frame =
        stats.Add({Call(D::Call_SetFVF, D3DFVF_XYZ), Call(D::Call_SetVertexDeclaration, 9),
                   Call(D::Call_SetFVF, D3DFVF_XYZ), Call(D::Call_SetVertexDeclaration, 9),
                   Call(D::Call_SetVertexDeclaration, 9), Call(D::Call_SetFVF, 9)});
    EXPECT_EQ(5u, frame.m_nChanges);
    EXPECT_EQ(1u, frame.m_nRedundant);
    EXPECT_EQ(1u, frame.m_RedundantByCall[D::Call_SetVertexDeclaration]);
}

// A draw from user memory unbinds stream 0 (the indexed one the indices too): binding the same
// buffer again afterwards is a change, binding nothing is a repeat.
TEST(FrameCallStats, DrawsFromUserMemoryUnbindStreamZero)
{
    CFrameCallStats stats;
    const CFrameCallStats::TFrame frame = stats.Add(
        {Call(D::Call_SetStreamSource, 0, 5, 0), Call(D::Call_SetStreamSource, 1, 6, 0), Call(D::Call_SetIndices, 7),
         Call(D::Call_DrawPrimitiveUP), Call(D::Call_SetStreamSource, 0, 5, 0), Call(D::Call_SetStreamSource, 1, 6, 0),
         Call(D::Call_SetIndices, 7), Call(D::Call_DrawIndexedPrimitiveUP), Call(D::Call_SetStreamSource, 0, 0, 0),
         Call(D::Call_SetIndices, 7)});
    EXPECT_EQ(5u, frame.m_nChanges);
    EXPECT_EQ(3u, frame.m_nRedundant);
    EXPECT_EQ(2u, frame.m_RedundantByCall[D::Call_SetStreamSource]);
    EXPECT_EQ(1u, frame.m_RedundantByCall[D::Call_SetIndices]);
}

// A state set and set back before the next draw is two changes that no draw sees.
TEST(FrameCallStats, ChangesUndoneBeforeADrawAreNotSeenByIt)
{
    CFrameCallStats stats;
    const CFrameCallStats::TFrame frame =
        stats.Add({Call(D::Call_SetRenderState, D3DRS_ZENABLE, 0), Call(D::Call_SetTexture, 0, 1),
                   Call(D::Call_DrawPrimitive), Call(D::Call_SetRenderState, D3DRS_ZENABLE, 1),
                   Call(D::Call_SetTexture, 0, 2), Call(D::Call_SetRenderState, D3DRS_ZENABLE, 0),
                   Call(D::Call_DrawPrimitive)});
    EXPECT_EQ(5u, frame.m_nChanges);
    EXPECT_EQ(3u, frame.m_nDrawnChanges);
}
} // namespace
