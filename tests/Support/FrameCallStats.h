#pragma once

// What a frame's logged device calls say about its state changes: the changes made, the sets of
// a value the device already held, and the sorted floor, the changes that the same draws would
// need in an order sorted by shaders, textures and states within each band. A band is a run of
// draws into one render target with one blend switch: blended draws keep their order (their
// depth order decides what is seen); opaque draws are sorted.
#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "CountingDevice.h"

class CFrameCallStats
{
public:
    struct TFrame
    {
        unsigned m_nChanges = 0;
        unsigned m_nRedundant = 0;
        unsigned m_nFloor = 0;
        // The changes of the same order counting only the states the draws see: a slot set and
        // set back between two draws changes nothing.
        unsigned m_nDrawnChanges = 0;
        unsigned m_nDraws = 0;
        unsigned m_nBands = 0;
        // Changes and redundant sets by call kind.
        unsigned m_ChangesByCall[CCountingDevice::CallCount] = {};
        unsigned m_RedundantByCall[CCountingDevice::CallCount] = {};
        // Changes and redundant sets by the calls' tags (the last slot takes every tag beyond it).
        static const unsigned TagCount = 32;
        unsigned m_ChangesByTag[TagCount] = {};
        unsigned m_RedundantByTag[TagCount] = {};
        // Redundant sets by tag and call kind.
        unsigned m_RedundantByTagAndCall[TagCount][CCountingDevice::CallCount] = {};
    };

    // A binding or state slot: its kind in the high bits (the order of the sort), then its index.
    static bool SlotOf(const CCountingDevice::TCall& call, uint64_t* slot, uint64_t* value)
    {
        typedef CCountingDevice D;
        const uint64_t a0 = call.m_Args[0], a1 = call.m_Args[1];
        switch (call.m_Call)
        {
        case D::Call_SetPixelShader:
            *slot = Key(0, 0);
            *value = call.m_Args[0];
            return true;
        case D::Call_SetVertexShader:
            *slot = Key(1, 0);
            *value = call.m_Args[0];
            return true;
        // A declaration replaces the vertex format and the other way round: one slot for both.
        case D::Call_SetVertexDeclaration:
            *slot = Key(2, 0);
            *value = call.m_Args[0];
            return true;
        case D::Call_SetFVF:
            *slot = Key(2, 0);
            *value = uint64_t(1) << 32 | call.m_Args[0];
            return true;
        case D::Call_SetTexture:
            *slot = Key(4, a0);
            *value = call.m_Args[1];
            return true;
        case D::Call_SetSamplerState:
            *slot = Key(5, a0 << 16 | a1);
            *value = call.m_Args[2];
            return true;
        case D::Call_SetTextureStageState:
            *slot = Key(6, a0 << 16 | a1);
            *value = call.m_Args[2];
            return true;
        case D::Call_SetRenderState:
            *slot = Key(7, a0);
            *value = call.m_Args[1];
            return true;
        case D::Call_SetStreamSource:
            *slot = Key(8, a0);
            // The buffer and the offset.
            *value = call.m_Args[1] ^ (call.m_Args[2] * 2654435761u);
            return true;
        case D::Call_SetIndices:
            *slot = Key(9, 0);
            *value = call.m_Args[0];
            return true;
        case D::Call_LightEnable:
            *slot = Key(10, a0);
            *value = call.m_Args[1];
            return true;
        default:
            return false;
        }
    }

    // One frame's calls; the state the device holds carries over from the frames before.
    TFrame Add(const std::vector<CCountingDevice::TCall>& calls)
    {
        typedef CCountingDevice D;
        TFrame frame;
        std::vector<TDraw> band;
        std::map<uint64_t, uint64_t> floorState = m_State;
        bool bandBlend = false;
        const auto closeBand = [&]() {
            if (band.empty())
                return;
            ++frame.m_nBands;
            if (!bandBlend)
                std::stable_sort(band.begin(), band.end(),
                                 [](const TDraw& a, const TDraw& b) { return a.m_State < b.m_State; });
            for (const TDraw& draw : band)
                for (const auto& slot : draw.m_State)
                {
                    auto held = floorState.find(slot.first);
                    if (held == floorState.end() || held->second != slot.second)
                    {
                        ++frame.m_nFloor;
                        floorState[slot.first] = slot.second;
                    }
                }
            band.clear();
        };
        for (const D::TCall& call : calls)
        {
            uint64_t slot;
            uint64_t value;
            if (SlotOf(call, &slot, &value))
            {
                auto held = m_State.find(slot);
                if (held != m_State.end() && held->second == value)
                {
                    ++frame.m_nRedundant;
                    ++frame.m_RedundantByCall[call.m_Call];
                    const unsigned tag = std::min(call.m_nTag, TFrame::TagCount - 1);
                    ++frame.m_RedundantByTag[tag];
                    ++frame.m_RedundantByTagAndCall[tag][call.m_Call];
                }
                else
                {
                    m_Dirty.push_back(slot);
                    ++frame.m_nChanges;
                    ++frame.m_ChangesByCall[call.m_Call];
                    ++frame.m_ChangesByTag[std::min(call.m_nTag, TFrame::TagCount - 1)];
                    m_State[slot] = value;
                }
                continue;
            }
            switch (call.m_Call)
            {
            case D::Call_SetRenderTarget:
            case D::Call_SetDepthStencilSurface:
            case D::Call_Clear:
            case D::Call_StretchRect:
            case D::Call_ColorFill:
                closeBand();
                break;
            case D::Call_DrawPrimitive:
            case D::Call_DrawIndexedPrimitive:
            case D::Call_DrawPrimitiveUP:
            case D::Call_DrawIndexedPrimitiveUP:
            {
                ++frame.m_nDraws;
                for (uint64_t dirty : m_Dirty)
                {
                    const uint64_t now = m_State[dirty];
                    auto drawn = m_Drawn.find(dirty);
                    if (drawn == m_Drawn.end() || drawn->second != now)
                    {
                        ++frame.m_nDrawnChanges;
                        m_Drawn[dirty] = now;
                    }
                }
                m_Dirty.clear();
                const auto blend = m_State.find(Key(7, D3DRS_ALPHABLENDENABLE));
                const bool blended = blend != m_State.end() && blend->second != FALSE;
                if (blended != bandBlend)
                {
                    closeBand();
                    bandBlend = blended;
                }
                TDraw draw;
                draw.m_State.assign(m_State.begin(), m_State.end());
                band.push_back(std::move(draw));
                // A draw from user memory leaves stream 0 unbound (no buffer, offset 0), the indexed one the
                // indices too.
                if (call.m_Call == D::Call_DrawPrimitiveUP || call.m_Call == D::Call_DrawIndexedPrimitiveUP)
                {
                    m_State[Key(8, 0)] = 0;
                    m_Dirty.push_back(Key(8, 0));
                }
                if (call.m_Call == D::Call_DrawIndexedPrimitiveUP)
                {
                    m_State[Key(9, 0)] = 0;
                    m_Dirty.push_back(Key(9, 0));
                }
                break;
            }
            default:
                break;
            }
        }
        closeBand();
        // Sets after the last draw are changes in both orders.
        for (const auto& slot : m_State)
        {
            auto held = floorState.find(slot.first);
            if (held == floorState.end() || held->second != slot.second)
                ++frame.m_nFloor;
        }
        return frame;
    }

private:
    struct TDraw
    {
        std::vector<std::pair<uint64_t, uint64_t>> m_State;
    };
    static uint64_t Key(uint64_t kind, uint64_t index) { return kind << 48 | index; }

    std::map<uint64_t, uint64_t> m_State;
    // The values at the last draw, and the slots changed since.
    std::map<uint64_t, uint64_t> m_Drawn;
    std::vector<uint64_t> m_Dirty;
};
