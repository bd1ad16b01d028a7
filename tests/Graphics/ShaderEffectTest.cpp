// Our small effect layer on a real Wine device: the effect text, macro switches in the
// text and in the assembler, parameters by semantic, constant packing, saved states.
#include <Engine/ShaderEffect.h>

#include <Engine/DeviceManager.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceWrapperTest.h"
#include "RenderFrame.h"

namespace
{
// Colour from three floats packed into one register, switched by RED in the shader
// and by GREEN_TEXTURE in the effect text.
const char* const s_Effect = R"(// a test effect
float Red : ColourRed = ps c0.x
float Green : ColourGreen = ps c0.y
float Blue : ColourBlue = ps c0.z
float4 Tint : Tint = ps c1
matrix Transform : Transform = vs c4
#ifdef GREEN_TEXTURE
texture Picture : Picture = s0
#else
texture Other : Other
#endif

shader Flat
vs_1_1
dcl_position v0
mov oPos, v0
endshader

shader Colour
ps_2_0
def c2, 0, 0, 0, 1
#ifdef RED
mov r0, c0
#else
mov r0, c1
#endif
mov r0.w, c2.w
mov oC0, r0
endshader

technique main
pass p0
AlphaBlendEnable = FALSE
ZEnable = FALSE
VertexShader = Flat
PixelShader = Colour
#ifdef SECOND
pass p1
AlphaBlendEnable = TRUE
VertexShader = Flat
PixelShader = Colour
#endif
)";

// Position-only vertex matching D3DFVF_XYZ, passed straight to oPos by the Flat vertex shader.
struct TVertex
{
    float x, y, z;
};

// Takes ownership of the D3DX error buffer: copies its text and releases it; a null buffer gives
// an empty string.
std::string ErrorText(ID3DXBuffer* errors)
{
    std::string text = errors ? static_cast<const char*>(errors->GetBufferPointer()) : "";
    if (errors)
        errors->Release();
    return text;
}

class ShaderEffectTest : public CDeviceWrapperTest
{
protected:
    CShaderEffect* Create(const std::vector<D3DXMACRO>& macros, const std::string& text = s_Effect)
    {
        // The caller's macros are copied and closed with the {nullptr, nullptr} entry that ends a
        // D3DX macro array.
        std::vector<D3DXMACRO> list = macros;
        list.push_back({nullptr, nullptr});
        CShaderEffect* effect = nullptr;
        ID3DXBuffer* errors = nullptr;
        const HRESULT hr =
            CreateShaderEffect(m_pDevice, text.c_str(), UINT(text.size()), list.data(), 0, &effect, &errors);
        // EXPECT rather than ASSERT, because gtest's ASSERT can only return from a void function;
        // on failure the null effect is returned for the caller's ASSERT_NE.
        EXPECT_EQ(D3D_OK, hr) << ErrorText(errors);
        return effect;
    }

    // A quad over the whole frame drawn by every pass; the centre pixel.
    DWORD Draw(CShaderEffect* effect)
    {
        CRenderFrame frame(m_pDevice, 16, 16);
        frame.Begin(0xFF000000);
        // The quad spans clip space -1..1, and Flat passes positions through, so it fills the 16 x
        // 16 frame; pixel (8, 8) is its centre.
        const TVertex quad[4] = {{-1, -1, 0.5f}, {-1, 1, 0.5f}, {1, -1, 0.5f}, {1, 1, 0.5f}};
        UINT passes = 0;
        effect->Begin(&passes, 0);
        for (UINT pass = 0; pass < passes; ++pass)
        {
            m_pDevice->SetFVF(D3DFVF_XYZ);
            effect->BeginPass(pass);
            m_pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(TVertex));
            effect->EndPass();
        }
        effect->End();
        EXPECT_TRUE(frame.End());
        return frame.Pixel(8, 8);
    }
};
} // namespace

TEST_F(ShaderEffectTest, MacrosSwitchTheTextAndTheAssembly)
{
    struct
    {
        std::vector<D3DXMACRO> m_Macros;
        DWORD m_Pixel;
        bool m_Picture;
        UINT m_Passes;
    } const cases[] = {
        {{}, 0x336699, false, 1},
        {{{"RED", ""}}, 0xFF8000, false, 1},
        {{{"GREEN_TEXTURE", ""}, {"RED", ""}}, 0xFF8000, true, 1},
        {{{"SECOND", ""}}, 0x66CCFF, false, 2}, // the second pass adds the tint once more
    };
    // Worked colours: without RED the shader outputs Tint, 0.2, 0.4, 0.6 times 255, giving
    // 0x336699; with RED it outputs c0, where Red 1.0 fills x, Green 0.5 fills y (127.5, about
    // 0x80) and z stays 0, giving 0xFF8000. With SECOND, pass p1 adds ONE + ONE over p0's result:
    // 0x33 and 0x66 double to 0x66 and 0xCC, and 0x99 doubles past 0xFF and saturates.
    for (const auto& c : cases)
    {
        CShaderEffect* effect = Create(c.m_Macros);
        ASSERT_NE(nullptr, effect);
        EXPECT_EQ("main", effect->GetTechniqueName());
        EXPECT_EQ(c.m_Passes, effect->GetPasses().size());
        // GREEN_TEXTURE picks which texture parameter the text declares: Picture, found by
        // semantic, or Other, found by name, and the #ifdef/#else never gives both.
        EXPECT_EQ(c.m_Picture, effect->GetParameterBySemantic(nullptr, "Picture") != nullptr);
        EXPECT_EQ(!c.m_Picture, effect->GetParameterByName(nullptr, "Other") != nullptr);
        EXPECT_EQ(D3D_OK, effect->SetFloat(effect->GetParameterBySemantic(nullptr, "ColourRed"), 1.0f));
        EXPECT_EQ(D3D_OK, effect->SetFloat(effect->GetParameterBySemantic(nullptr, "ColourGreen"), 0.5f));
        const D3DXVECTOR4 tint(0.2f, 0.4f, 0.6f, 1.0f);
        EXPECT_EQ(D3D_OK, effect->SetVector(effect->GetParameterBySemantic(nullptr, "Tint"), &tint));
        // Pass p1 sets only AlphaBlendEnable, so its additive factors come from these states.
        m_pManager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
        m_pManager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
        const DWORD pixel = Draw(effect);
        // Shifts 0, 8 and 16 compare blue, green and red, each within 2 for rounding.
        for (int shift : {0, 8, 16})
            EXPECT_NEAR(int((c.m_Pixel >> shift) & 0xFF), int((pixel >> shift) & 0xFF), 2) << std::hex << pixel;
        effect->Release();
    }
}

TEST_F(ShaderEffectTest, PassesSetTheirStatesAndEndSetsThemBack)
{
    CShaderEffect* effect = Create({});
    ASSERT_NE(nullptr, effect);
    // Opposite values to pass p0's, so both what the pass sets and what End restores can be seen.
    m_pManager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    m_pDevice->SetPixelShader(nullptr);
    D3DXMATRIX transform(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    ASSERT_EQ(D3D_OK, effect->SetMatrix(effect->GetParameterBySemantic(nullptr, "Transform"), &transform));

    UINT passes = 0;
    ASSERT_EQ(D3D_OK, effect->Begin(&passes, 0));
    ASSERT_EQ(D3D_OK, effect->BeginPass(0));
    EXPECT_EQ(DWORD(FALSE), m_pManager->GetRenderState(D3DRS_ALPHABLENDENABLE));
    IDirect3DPixelShader9* shader = nullptr;
    m_pDevice->GetPixelShader(&shader);
    // GetPixelShader adds a reference, released right after.
    EXPECT_EQ(effect->GetPasses()[0].m_pPixelShader, shader);
    if (shader)
        shader->Release();
    // Matrices go transposed: register c4 holds the first column.
    float registers[16] = {};
    // Reads c4..c7; each register holds one column of the matrix, so c4 is (1, 5, 9, 13) and c5
    // starts with 2.
    m_pDevice->GetVertexShaderConstantF(4, registers, 4);
    EXPECT_EQ(1.0f, registers[0]);
    EXPECT_EQ(5.0f, registers[1]);
    EXPECT_EQ(13.0f, registers[3]);
    EXPECT_EQ(2.0f, registers[4]);
    EXPECT_EQ(D3DERR_INVALIDCALL, effect->BeginPass(0)) << "one pass at a time";
    EXPECT_EQ(D3D_OK, effect->EndPass());
    EXPECT_EQ(D3D_OK, effect->End());

    EXPECT_EQ(DWORD(TRUE), m_pManager->GetRenderState(D3DRS_ALPHABLENDENABLE));
    m_pDevice->GetPixelShader(&shader);
    EXPECT_EQ(nullptr, shader);
    if (shader)
        shader->Release();
    EXPECT_EQ(D3DERR_INVALIDCALL, effect->BeginPass(0)) << "a pass needs Begin";

    // Writes of the wrong kind or to unknown handles are refused.
    D3DXHANDLE red = effect->GetParameterBySemantic(nullptr, "ColourRed");
    // A float parameter rejects a texture, and a pointer that is no handle of this effect is
    // rejected.
    EXPECT_EQ(D3DERR_INVALIDCALL, effect->SetTexture(red, nullptr));
    EXPECT_EQ(D3DERR_INVALIDCALL, effect->SetFloat(reinterpret_cast<D3DXHANDLE>(&transform), 1.0f));
    EXPECT_EQ(nullptr, effect->GetParameterBySemantic(nullptr, "Missing"));
    effect->Release();
}

TEST_F(ShaderEffectTest, FaultyTextIsRefusedWithItsLine)
{
    struct
    {
        const char* m_Text;
        const char* m_Error;
    } const cases[] = {
        {"float4 A : A = ps c0\n", "no pass"},
        {"float4 A : A = q c0\ntechnique t\npass p\n", "line 1: bad binding"},
        {"float4 A : A = s0\ntechnique t\npass p\n", "line 1: bad binding"},
        {"texture T : T = ps c1\ntechnique t\npass p\n", "line 1: bad binding"},
        {"float4 A\ntechnique t\npass p\n", "line 1: expected a parameter"},
        {"technique t\npass p\nNoSuchState = TRUE\n", "line 3: unknown render state"},
        {"technique t\npass p\nPixelShader = Missing\n", "line 2: no shader named Missing"},
        {"#ifdef X\ntechnique t\npass p\n", "#ifdef without #endif"},
        {"#endif\ntechnique t\npass p\n", "line 1: #endif without #ifdef"},
        {"shader S\nps_2_0\nmov oC0, r99\nendshader\ntechnique t\npass p\nPixelShader = S\n", "line 1: shader S"},
        {"shader S\nvs_1_1\nmov oPos, v0\nendshader\ntechnique t\npass p\nPixelShader = S\n", "other stage"},
        {"shader S\nps_2_0\n", "shader without endshader"},
    };
    // Each text must fail, leave the effect null and give a message containing its fragment; no
    // macro list is passed.
    for (const auto& c : cases)
    {
        // Set to a non-null value first so the test sees CreateShaderEffect write null on failure.
        CShaderEffect* effect = reinterpret_cast<CShaderEffect*>(1);
        ID3DXBuffer* errors = nullptr;
        const std::string text = c.m_Text;
        const HRESULT hr = CreateShaderEffect(m_pDevice, text.c_str(), UINT(text.size()), nullptr, 0, &effect, &errors);
        EXPECT_TRUE(FAILED(hr)) << c.m_Text;
        EXPECT_EQ(nullptr, effect);
        const std::string message = ErrorText(errors);
        EXPECT_NE(std::string::npos, message.find(c.m_Error)) << c.m_Text << "\n" << message;
    }
}
