// Pass application through the device wrapper, checked on the counting proxy
// over a real device, and pixels where a pass draws.
#include <Engine/Effect/Pass.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "EffectDeviceFixture.h"

namespace
{
// Short alias for the counting device type, used for its call kinds and call records.
typedef CCountingDevice Dev;

// The passes apply their states through m_pManager, and m_pDevice records the resulting calls. The
// tests read the actual device state back through Real().
class CPassTest : public CEffectDeviceTest
{
protected:
    // Every stage's colour and alpha operation switched on, so that switching one off shows as a call.
    void EnableAllStages()
    {
        for (DWORD stage = 0; stage < 8; ++stage)
        {
            m_pManager->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_MODULATE);
            m_pManager->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
        }
        // Counts are cleared so that only the calls Apply makes afterwards are seen.
        m_pDevice->ResetCounts();
    }

    // The stages whose colour operation the last calls switched off.
    std::set<DWORD> DisabledStages()
    {
        std::set<DWORD> stages;
        // Argument 0 of each recorded stage-state call is the stage. Only calls that set COLOROP
        // to DISABLE are collected.
        for (const Dev::TCall& call : m_pDevice->GetCalls(Dev::Call_SetTextureStageState))
        {
            if (call.m_Args[1] == D3DTSS_COLOROP && call.m_Args[2] == D3DTOP_DISABLE)
                stages.insert(call.m_Args[0]);
        }
        return stages;
    }

    // GetPixelShader adds a reference, which is dropped at once. The returned pointer is used only
    // for comparison while the shader is still bound.
    IDirect3DPixelShader9* BoundPixelShader()
    {
        IDirect3DPixelShader9* shader = nullptr;
        Real()->GetPixelShader(&shader);
        if (shader)
            shader->Release();
        return shader;
    }

    IDirect3DVertexShader9* BoundVertexShader()
    {
        IDirect3DVertexShader9* shader = nullptr;
        Real()->GetVertexShader(&shader);
        if (shader)
            shader->Release();
        return shader;
    }

    D3DXVECTOR4 PixelConstant(UINT index)
    {
        // The -1 fill shows up in the result if the read leaves the value untouched.
        D3DXVECTOR4 value(-1, -1, -1, -1);
        Real()->GetPixelShaderConstantF(index, &value.x, 1);
        return value;
    }

    D3DXVECTOR4 VertexConstant(UINT index)
    {
        D3DXVECTOR4 value(-1, -1, -1, -1);
        Real()->GetVertexShaderConstantF(index, &value.x, 1);
        return value;
    }
};

TEST_F(CPassTest, EmptyPassSwitchesOffStageZeroAndBindsNoPixelShader)
{
    // A vertex shader is bound beforehand so the test can check that a pass with no vertex shader
    // entry leaves it bound.
    IDirect3DVertexShader9* vertexShader = AssembleVertexShader("vs_2_0\ndcl_position v0\nmov oPos, v0\n");
    CReleaser<IDirect3DVertexShader9> releaseVertexShader(vertexShader);
    Real()->SetVertexShader(vertexShader);
    IDirect3DTexture9* texture = nullptr;
    ASSERT_TRUE(SUCCEEDED(Real()->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)));
    CReleaser<IDirect3DTexture9> releaseTexture(texture);
    // A texture is bound on stage 0 so the test can check that Apply clears it.
    Real()->SetTexture(0, texture);

    Pass pass;
    pass.Apply();

    // The empty pass makes exactly four calls: it switches stage 0's colour and alpha off, sets a
    // null texture there, and binds a null pixel shader. It makes no vertex shader call.
    std::vector<Dev::ECall> expected = {Dev::Call_SetTextureStageState, Dev::Call_SetTextureStageState,
                                        Dev::Call_SetTexture, Dev::Call_SetPixelShader};
    EXPECT_EQ(expected, CallKinds());
    std::vector<Dev::TCall> states = m_pDevice->GetCalls(Dev::Call_SetTextureStageState);
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ(0u, states[0].m_Args[0]);
    EXPECT_EQ(DWORD(D3DTSS_COLOROP), states[0].m_Args[1]);
    EXPECT_EQ(DWORD(D3DTOP_DISABLE), states[0].m_Args[2]);
    EXPECT_EQ(0u, states[1].m_Args[0]);
    EXPECT_EQ(DWORD(D3DTSS_ALPHAOP), states[1].m_Args[1]);
    EXPECT_EQ(DWORD(D3DTOP_DISABLE), states[1].m_Args[2]);

    IDirect3DBaseTexture9* bound = nullptr;
    Real()->GetTexture(0, &bound);
    EXPECT_EQ(nullptr, bound);
    EXPECT_EQ(nullptr, BoundPixelShader());
    EXPECT_EQ(vertexShader, BoundVertexShader());
    // The manager's cached value agrees with the call that was sent.
    EXPECT_EQ(DWORD(D3DTOP_DISABLE), m_pManager->GetTextureStageState(0, D3DTSS_COLOROP));
}

TEST_F(CPassTest, StageAfterTheHighestUsedIsSwitchedOff)
{
    // build fills the pass, disabled is the set of stages expected to be switched off, and
    // textureCalls is the expected number of SetTexture calls.
    struct Case
    {
        const char* name;
        void (*build)(Pass&);
        std::set<DWORD> disabled;
        unsigned textureCalls;
    };
    // The stage switched off is one past the highest stage used by any stage-state, sampler or
    // texture entry. No entries gives stage 0; stage state 2 gives 3; sampler 5 outranks stage
    // state 1 and gives 6. Texture 4 gives 5 and two SetTexture calls, its own and the null one at
    // 5. With stage 7 used, all eight stages are in use, so nothing is switched off and no texture
    // is cleared, whatever order the entries were added in.
    const Case cases[] = {
        {"no stage entries", [](Pass&) {}, {0}, 1},
        {"stage state at 2",
         [](Pass& p) { p.AddTextureStageState(2, D3DTSS_COLORARG1, D3DTA_DIFFUSE, nullptr); },
         {3},
         1},
        {"sampler at 5 after stage state at 1",
         [](Pass& p)
         {
             p.AddTextureStageState(1, D3DTSS_COLORARG1, D3DTA_DIFFUSE, nullptr);
             p.AddSamplerState(5, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP, nullptr);
         },
         {6},
         1},
        {"texture at 4", [](Pass& p) { p.AddTexture(4, nullptr); }, {5}, 2},
        {"stage state at 7",
         [](Pass& p)
         {
             p.AddTextureStageState(7, D3DTSS_COLORARG1, D3DTA_DIFFUSE, nullptr);
             p.AddTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE, nullptr);
         },
         {},
         0},
    };
    for (const Case& c : cases)
    {
        // All stages are switched back on before each case, so each disable shows up as a call.
        EnableAllStages();
        Pass pass;
        c.build(pass);
        pass.Apply();
        EXPECT_EQ(c.disabled, DisabledStages()) << c.name;
        EXPECT_EQ(c.textureCalls, m_pDevice->Count(Dev::Call_SetTexture)) << c.name;
        for (DWORD stage : c.disabled)
            EXPECT_EQ(DWORD(D3DTOP_DISABLE), m_pManager->GetTextureStageState(stage, D3DTSS_ALPHAOP)) << c.name;
    }
}

TEST_F(CPassTest, ApplyFollowsTheFixedOrderAndOverridesTexCoordSettings)
{
    IDirect3DPixelShader9* pixelShader = AssemblePixelShader("ps_2_0\nmov oC0, c0\n");
    CReleaser<IDirect3DPixelShader9> releasePixelShader(pixelShader);
    IDirect3DVertexShader9* vertexShader = AssembleVertexShader("vs_2_0\ndcl_position v0\nmov oPos, v0\n");
    CReleaser<IDirect3DVertexShader9> releaseVertexShader(vertexShader);
    IDirect3DVertexDeclaration9* declaration = CreatePositionDeclaration();
    CReleaser<IDirect3DVertexDeclaration9> releaseDeclaration(declaration);

    // Stage 2 is the first stage after the highest one used (stage 1), and it is switched on so
    // that turning it off is recorded.
    m_pManager->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_MODULATE);
    m_pManager->SetTextureStageState(2, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    m_pDevice->ResetCounts();

    // Entries are added out of order on purpose: the kind decides when each is set.
    EffectVariable colour("Colour", "");
    colour.SetVector(D3DXVECTOR4(0.25f, 0.5f, 0.75f, 1.0f));
    Pass pass;
    pass.AddVertexShader(vertexShader, declaration, 0, nullptr);
    pass.AddPixelShader(pixelShader, 0, nullptr);
    pass.AddLocalVertexShaderConstant(4, Pass::ConstantFloat4, colour);
    pass.AddLocalPixelShaderConstant(0, Pass::ConstantFloat4, colour);
    pass.AddTransform(D3DTS_WORLD, nullptr);
    pass.AddTexture(1, nullptr);
    pass.AddSamplerState(1, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP, nullptr);
    pass.AddTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_COUNT2, nullptr);
    pass.AddTextureStageState(1, D3DTSS_TEXCOORDINDEX, 3, nullptr);
    pass.AddRenderState(D3DRS_ZENABLE, D3DZB_FALSE, nullptr);
    pass.Apply();

    struct Expected
    {
        Dev::ECall call;
        DWORD a0, a1, a2;
    };
    // Apply sets render states, then texture-stage states, sampler states and textures. Next it
    // switches off stage 2 and clears its texture, then sets transforms, pixel constants and the
    // pixel shader, then vertex constants. After that it resets stage 0's texture transform flags
    // and stage 1's texcoord index, and it binds the vertex shader and declaration last. Shader
    // and declaration arguments are compared by object identity. Constant uploads are expected
    // with zero in all three argument fields.
    const Expected expected[] = {
        {Dev::Call_SetRenderState, D3DRS_ZENABLE, D3DZB_FALSE, 0},
        {Dev::Call_SetTextureStageState, 0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_COUNT2},
        {Dev::Call_SetTextureStageState, 1, D3DTSS_TEXCOORDINDEX, 3},
        {Dev::Call_SetSamplerState, 1, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP},
        {Dev::Call_SetTexture, 1, 0, 0},
        {Dev::Call_SetTextureStageState, 2, D3DTSS_COLOROP, D3DTOP_DISABLE},
        {Dev::Call_SetTextureStageState, 2, D3DTSS_ALPHAOP, D3DTOP_DISABLE},
        {Dev::Call_SetTexture, 2, 0, 0},
        {Dev::Call_SetTransform, D3DTS_WORLD, 0, 0},
        {Dev::Call_SetPixelShaderConstantF, 0, 0, 0},
        {Dev::Call_SetPixelShader, Dev::GetObjectIdentity(pixelShader), 0, 0},
        {Dev::Call_SetVertexShaderConstantF, 0, 0, 0},
        {Dev::Call_SetTextureStageState, 0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE},
        {Dev::Call_SetTextureStageState, 1, D3DTSS_TEXCOORDINDEX, 1},
        {Dev::Call_SetVertexShader, Dev::GetObjectIdentity(vertexShader), 0, 0},
        {Dev::Call_SetVertexDeclaration, Dev::GetObjectIdentity(declaration), 0, 0},
    };
    const std::vector<Dev::TCall>& calls = m_pDevice->GetCalls();
    // The counts are checked first so that the loop below never indexes past either array.
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), calls.size());
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ(expected[i].call, calls[i].m_Call) << "call " << i << ": " << Dev::GetCallName(calls[i].m_Call);
        EXPECT_EQ(expected[i].a0, calls[i].m_Args[0]) << "call " << i;
        EXPECT_EQ(expected[i].a1, calls[i].m_Args[1]) << "call " << i;
        EXPECT_EQ(expected[i].a2, calls[i].m_Args[2]) << "call " << i;
    }

    DWORD index = 0;
    // The device ends with index 1 on stage 1, the value of the override rather than the 3 the
    // pass asked for.
    Real()->GetTextureStageState(1, D3DTSS_TEXCOORDINDEX, &index);
    EXPECT_EQ(1u, index);
    EXPECT_EQ(pixelShader, BoundPixelShader());
    EXPECT_EQ(vertexShader, BoundVertexShader());
    EXPECT_EQ(colour.m_vValue, PixelConstant(0));
    EXPECT_EQ(colour.m_vValue, VertexConstant(4));
    // Every stage's index is its own number afterwards.
    for (DWORD stage = 0; stage < 8; ++stage)
        EXPECT_EQ(stage, m_pManager->GetTextureStageState(stage, D3DTSS_TEXCOORDINDEX));
}

TEST_F(CPassTest, MatchVariablePicksThePixelShaderAndItsConstants)
{
    // Each shader outputs a different constant register, c0, c1 or c2, so the shaders are
    // distinct.
    IDirect3DPixelShader9* first = AssemblePixelShader("ps_2_0\nmov oC0, c0\n");
    CReleaser<IDirect3DPixelShader9> releaseFirst(first);
    IDirect3DPixelShader9* second = AssemblePixelShader("ps_2_0\nmov oC0, c1\n");
    CReleaser<IDirect3DPixelShader9> releaseSecond(second);
    IDirect3DPixelShader9* fallback = AssemblePixelShader("ps_2_0\nmov oC0, c2\n");
    CReleaser<IDirect3DPixelShader9> releaseFallback(fallback);

    EffectVariablePtr variant = MakeLocalVariable("Variant", "");
    EffectVariablePtr tint = MakeLocalVariable("Tint", "");
    tint->SetVector(D3DXVECTOR4(0.5f, 0.25f, 1.0f, 1.0f));

    Pass pass;
    // The two entries are chosen by the variant variable holding 0 or 1.
    pass.AddPixelShader(first, 0, variant);
    pass.AddPixelShader(second, 1, variant);
    pass.AddPixelShaderConstant(3, Pass::ConstantFloat4, 0, tint);

    variant->SetDWORD(1);
    pass.Apply();
    EXPECT_EQ(second, BoundPixelShader());
    // With variant 1 the second shader is bound and the tint goes to register 3 in a single
    // upload.
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetPixelShaderConstantF));
    EXPECT_EQ(tint->m_vValue, PixelConstant(3));

    variant->SetDWORD(2);
    m_pDevice->ResetCounts();
    pass.Apply();
    // Variant 2 matches no entry, so one null pixel shader is set and no constant is uploaded.
    EXPECT_EQ(nullptr, BoundPixelShader());
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetPixelShaderConstantF));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetPixelShader));

    // An entry without a match variable is taken when none before it matched.
    pass.AddPixelShader(fallback, 7, nullptr);
    pass.Apply();
    EXPECT_EQ(fallback, BoundPixelShader());
    variant->SetDWORD(0);
    pass.Apply();
    EXPECT_EQ(first, BoundPixelShader());
}

TEST_F(CPassTest, ConstantKindsUploadTheirRegisters)
{
    IDirect3DPixelShader9* pixelShader = AssemblePixelShader("ps_2_0\nmov oC0, c0\n");
    CReleaser<IDirect3DPixelShader9> releasePixelShader(pixelShader);

    // These are static so that the captureless lambdas in the case table can reach them.
    static const D3DXVECTOR4 s_vectors[3] = {D3DXVECTOR4(1, 2, 3, 4), D3DXVECTOR4(5, 6, 7, 8),
                                             D3DXVECTOR4(9, 10, 11, 12)};
    static D3DXMATRIX s_matrices[2];
    D3DXMatrixTranslation(&s_matrices[0], 1, 2, 3);
    D3DXMatrixScaling(&s_matrices[1], 4, 5, 6);

    struct Case
    {
        const char* name;
        int kind;
        void (*set)(EffectVariable&);
        unsigned calls;
        unsigned registers;
    };
    // Expected register extents: float4 uses 1 register, a matrix 4, and an array of 2 matrices 8.
    // The 4x3 array and the float4 array of 3 elements each use 3. An array with no elements set,
    // an array whose size is set but whose values are never filled, and the unknown kind 9 upload
    // nothing.
    const Case cases[] = {
        {"float4", Pass::ConstantFloat4, [](EffectVariable& v) { v.SetVector(s_vectors[1]); }, 1, 1},
        {"matrix", Pass::ConstantMatrix, [](EffectVariable& v) { v.SetMatrix(s_matrices[0]); }, 1, 4},
        {"matrix array", Pass::ConstantMatrixArray,
         [](EffectVariable& v)
         {
             v.SetArraySize(2);
             v.SetMatrixArray(s_matrices, 2);
         },
         1, 8},
        {"empty matrix array", Pass::ConstantMatrixArray, [](EffectVariable&) {}, 0, 0},
        {"4x3 matrix array", Pass::ConstantMatrixArray4x3,
         [](EffectVariable& v)
         {
             v.SetArraySize(3);
             v.SetVectorArray(s_vectors, 3);
         },
         1, 3},
        {"float4 array", Pass::ConstantFloat4Array,
         [](EffectVariable& v)
         {
             v.SetArraySize(3);
             v.SetVectorArray(s_vectors, 3);
         },
         1, 3},
        {"empty float4 array", Pass::ConstantFloat4Array,
         [](EffectVariable& v)
         {
             v.SetArraySize(3);
             v.SetVectorArray(s_vectors, 0);
         },
         0, 0},
        {"unknown kind", 9, [](EffectVariable& v) { v.SetVector(s_vectors[0]); }, 0, 0},
    };
    // Twelve registers from 10 upward cover the largest case, which needs 8.
    const UINT first = 10;
    for (const Case& c : cases)
    {
        // Mark the registers so that an upload shows.
        std::vector<float> marks(4 * 12, -7.0f);
        Real()->SetPixelShaderConstantF(first, marks.data(), 12);

        EffectVariablePtr variable = MakeLocalVariable("Constant", "");
        c.set(*variable);
        Pass pass;
        pass.AddPixelShader(pixelShader, 0, nullptr);
        // The shader entry has no match variable, so it is always taken and the constant is
        // uploaded under it.
        pass.AddPixelShaderConstant(first, c.kind, 99, variable);
        m_pDevice->ResetCounts();
        pass.Apply();
        EXPECT_EQ(c.calls, m_pDevice->Count(Dev::Call_SetPixelShaderConstantF)) << c.name;

        std::vector<float> after(4 * 12);
        Real()->GetPixelShaderConstantF(first, after.data(), 12);
        unsigned changed = 0;
        // changed ends as one past the highest register whose first component lost the -7 mark, so
        // it measures how far the upload reached.
        for (unsigned r = 0; r < 12; ++r)
        {
            if (after[r * 4] != -7.0f)
                changed = r + 1;
        }
        EXPECT_EQ(c.registers, changed) << c.name;
        if (c.kind == Pass::ConstantMatrix)
        {
            // The registers hold the matrix's memory as stored, so it is uploaded without being
            // rearranged.
            EXPECT_EQ(0, memcmp(&after[0], &s_matrices[0], sizeof(D3DXMATRIX))) << c.name;
        }
        if (c.kind == Pass::ConstantMatrixArray && c.registers)
        {
            EXPECT_EQ(0, memcmp(&after[0], s_matrices, sizeof(s_matrices))) << c.name;
        }
        if (c.kind == Pass::ConstantFloat4Array && c.registers)
        {
            EXPECT_EQ(0, memcmp(&after[0], s_vectors, sizeof(s_vectors))) << c.name;
        }
    }
}

TEST_F(CPassTest, TransformEntriesSetTheirMatrices)
{
    D3DXMATRIX scale;
    D3DXMatrixScaling(&scale, 2, 3, 4);
    // The world matrix is set to a scale first, so that resetting it shows.
    m_pManager->SetTransform(D3DTS_WORLD, &scale);

    D3DXMATRIX view;
    D3DXMatrixTranslation(&view, 1, 2, 3);
    EffectVariablePtr viewVariable = MakeLocalVariable("View", "");
    viewVariable->SetMatrix(view);

    Pass pass;
    // The world entry has no variable and ends as identity on the device; the view entry takes the
    // variable's matrix.
    pass.AddTransform(D3DTS_WORLD, nullptr);
    pass.AddTransform(D3DTS_VIEW, viewVariable);
    pass.Apply();

    D3DXMATRIX identity, world, deviceView;
    D3DXMatrixIdentity(&identity);
    Real()->GetTransform(D3DTS_WORLD, &world);
    Real()->GetTransform(D3DTS_VIEW, &deviceView);
    EXPECT_EQ(identity, world);
    EXPECT_EQ(view, deviceView);
    // The manager's world slot is identity as well, so its cache matches the device.
    EXPECT_EQ(identity, D3DXMATRIX(m_pManager->GetTransformSlot(D3DTS_WORLD)));
}

TEST_F(CPassTest, VertexUsageBitsAndTangents)
{
    struct Case
    {
        std::vector<std::string> names;
        const char* bits; // Position first
    };
    // Bit order is Position, Normal, TexCoord, Tangent, Binormal. Names are case-sensitive:
    // Texcoord, tangent and Colour are not recognised, and these cases expect only the Position
    // bit, while an empty list sets no bit.
    const Case cases[] = {
        {{}, "00000"},           {{"Position", "Normal"}, "11000"},  {{"TexCoord"}, "00100"},
        {{"Texcoord"}, "10000"}, {{"Tangent", "Binormal"}, "00011"}, {{"tangent", "Colour"}, "10000"},
    };
    for (const Case& c : cases)
    {
        Pass pass;
        pass.SetVertexUsage(c.names);
        std::string bits;
        for (size_t i = 0; i < 5; ++i)
            bits += pass.GetVertexUsage().test(i) ? '1' : '0';
        EXPECT_EQ(c.bits, bits) << c.names.size();
        // UsesTangents follows the Tangent bit, index 3.
        EXPECT_EQ(c.bits[3] == '1', pass.UsesTangents());
    }

    Pass pass;
    pass.SetVertexUsage({"Tangent"});
    // A second call adds to the bits already set, so Tangent stays set alongside Normal.
    pass.SetVertexUsage({"Normal"});
    EXPECT_TRUE(pass.UsesTangents());
    EXPECT_TRUE(pass.GetVertexUsage().test(Pass::UsageNormal));
    pass.AddRenderState(D3DRS_ZENABLE, 0, nullptr);
    // Clear removes the entries and resets every usage bit, and the bitset keeps its 5 positions.
    pass.Clear();
    EXPECT_EQ(5u, pass.GetVertexUsage().size());
    EXPECT_TRUE(pass.GetVertexUsage().none());
    EXPECT_TRUE(pass.GetRenderStates().empty());
}

TEST_F(CPassTest, LiteralEntriesGetLocalVariablesAndShadersAreReferenced)
{
    EffectVariable literal("Literal", "Effect");
    literal.SetVector(D3DXVECTOR4(1, 2, 3, 4));

    Pass pass;
    // Each entry added with a null variable gets a local variable named after its kind that holds
    // the literal value. Render states are typed DWORD, textures texture, and transforms
    // undefined.
    pass.AddTextureStageState(0, D3DTSS_COLOROP, D3DTOP_ADD, nullptr);
    pass.AddSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR, nullptr);
    pass.AddRenderState(D3DRS_ZENABLE, D3DZB_FALSE, nullptr);
    pass.AddTexture(0, nullptr);
    pass.AddTransform(D3DTS_WORLD, nullptr);
    pass.AddLocalPixelShaderConstant(0, Pass::ConstantFloat4, literal);

    EXPECT_EQ("LocalTextureStageState", pass.GetTextureStageStates()[0].m_pVariable->GetName());
    EXPECT_EQ(DWORD(D3DTOP_ADD), pass.GetTextureStageStates()[0].m_pVariable->m_dwValue);
    EXPECT_EQ("LocalSamplerState", pass.GetSamplerStates()[0].m_pVariable->GetName());
    EXPECT_EQ("LocalRenderState", pass.GetRenderStates()[0].m_pVariable->GetName());
    EXPECT_EQ(EffectVariable::TVDWORD, pass.GetRenderStates()[0].m_pVariable->GetType());
    EXPECT_EQ("LocalTexture", pass.GetTextures()[0].m_pVariable->GetName());
    EXPECT_EQ(EffectVariable::TVTexture, pass.GetTextures()[0].m_pVariable->GetType());
    EXPECT_EQ("LocalTransformationVariable", pass.GetTransforms()[0].m_pVariable->GetName());
    EXPECT_EQ(EffectVariable::TVUndefined, pass.GetTransforms()[0].m_pVariable->GetType());
    // The literal is copied whole, its names included.
    const Pass::ShaderConstantEntry& constant = pass.GetPixelShaderConstants()[0];
    EXPECT_EQ("Literal", constant.m_pVariable->GetName());
    EXPECT_EQ(literal.m_vValue, constant.m_pVariable->m_vValue);
    EXPECT_EQ(0u, constant.m_elementCount);

    // A given variable wins over the literal value.
    EffectVariablePtr shared = MakeLocalVariable("Shared", "");
    pass.AddRenderState(D3DRS_CULLMODE, D3DCULL_CW, shared);
    EXPECT_EQ(shared, pass.GetRenderStates()[1].m_pVariable);
    // The literal D3DCULL_CW is not written into the given variable, which keeps 0.
    EXPECT_EQ(0u, shared->m_dwValue);

    IDirect3DPixelShader9* shader = AssemblePixelShader("ps_2_0\nmov oC0, c0\n");
    // AddRef followed by Release returns the current reference count without changing it.
    shader->AddRef();
    ULONG before = shader->Release();
    {
        Pass holder;
        holder.AddPixelShader(shader, 0, nullptr);
        Pass copy = holder;
        shader->AddRef();
        // The pass and its copy each hold one reference to the shader.
        EXPECT_EQ(before + 2, shader->Release());
    }
    shader->AddRef();
    // Both references are gone once the passes go out of scope.
    EXPECT_EQ(before, shader->Release());
    // Drops the reference returned by AssemblePixelShader.
    shader->Release();
}

// A quad over the left half of the frame in screen space, drawn with the current states.
void DrawLeftHalf(IDirect3DDevice9* device)
{
    struct Vertex
    {
        float x, y, z, rhw;
    };
    // Pretransformed XYZRHW corners covering x 0 to 32 and y 0 to 64 in pixels, so x 10 lies
    // inside the quad and x 50 outside it.
    const Vertex quad[4] = {{0, 0, 0.5f, 1}, {32, 0, 0.5f, 1}, {0, 64, 0.5f, 1}, {32, 64, 0.5f, 1}};
    device->SetFVF(D3DFVF_XYZRHW);
    device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
}

TEST_F(CPassTest, FixedFunctionPassDrawsWithItsVariableValues)
{
    EffectVariablePtr factor = MakeLocalVariable("Factor", "");
    // factor feeds the texture factor render state. The loop below changes m_dwValue directly, and
    // each Apply sends the current value.
    factor->SetDWORD(0xFFFF0000);

    Pass pass;
    pass.AddRenderState(D3DRS_LIGHTING, FALSE, nullptr);
    pass.AddRenderState(D3DRS_ZENABLE, D3DZB_FALSE, nullptr);
    pass.AddRenderState(D3DRS_CULLMODE, D3DCULL_NONE, nullptr);
    pass.AddRenderState(D3DRS_TEXTUREFACTOR, 0, factor);
    pass.AddTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1, nullptr);
    pass.AddTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TFACTOR, nullptr);
    pass.AddTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1, nullptr);
    pass.AddTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR, nullptr);

    std::vector<DWORD> pixels;
    for (DWORD colour : {0xFFFF0000u, 0xFF00FF00u})
    {
        factor->m_dwValue = colour;
        Real()->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0);
        ASSERT_TRUE(SUCCEEDED(Real()->BeginScene()));
        pass.Apply();
        DrawLeftHalf(Real());
        Real()->EndScene();
        ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
        // Pixels are compared without alpha. Inside the quad the pixel is the factor colour, and
        // outside it stays the blue clear colour.
        EXPECT_EQ(colour & 0xFFFFFF, m_pTestDevice->Pixel(pixels, 10, 32));
        EXPECT_EQ(0x0000FFu, m_pTestDevice->Pixel(pixels, 50, 32));
    }
}

TEST_F(CPassTest, ShaderPassDrawsTheMatchedVariantWithItsConstant)
{
    IDirect3DPixelShader9* constantColour = AssemblePixelShader("ps_2_0\nmov oC0, c0\n");
    CReleaser<IDirect3DPixelShader9> releaseConstant(constantColour);
    // This shader defines c1 itself, so it draws white whatever constant the pass uploads.
    IDirect3DPixelShader9* white = AssemblePixelShader("ps_2_0\ndef c1, 1, 1, 1, 1\nmov oC0, c1\n");
    CReleaser<IDirect3DPixelShader9> releaseWhite(white);
    IDirect3DVertexShader9* vertexShader = AssembleVertexShader("vs_2_0\ndcl_position v0\nmov oPos, v0\n");
    CReleaser<IDirect3DVertexShader9> releaseVertexShader(vertexShader);
    IDirect3DVertexDeclaration9* declaration = CreatePositionDeclaration();
    CReleaser<IDirect3DVertexDeclaration9> releaseDeclaration(declaration);

    EffectVariablePtr variant = MakeLocalVariable("Variant", "");
    EffectVariablePtr colour = MakeLocalVariable("Colour", "");
    colour->SetVector(D3DXVECTOR4(0, 1, 0, 1));

    Pass pass;
    pass.AddRenderState(D3DRS_ZENABLE, D3DZB_FALSE, nullptr);
    pass.AddRenderState(D3DRS_CULLMODE, D3DCULL_NONE, nullptr);
    pass.AddPixelShader(constantColour, 0, variant);
    pass.AddPixelShader(white, 1, variant);
    // The colour goes to register c0, which the first shader outputs.
    pass.AddPixelShaderConstant(0, Pass::ConstantFloat4, 1, colour);
    pass.AddVertexShader(vertexShader, declaration, 0, nullptr);

    // The right half of clip space.
    const float quad[4][3] = {{0, -1, 0.5f}, {0, 1, 0.5f}, {1, -1, 0.5f}, {1, 1, 0.5f}};
    struct Case
    {
        DWORD variant;
        DWORD expected;
    };
    // Variant 0 draws green from c0 and variant 1 draws white.
    for (const Case& c : {Case{0, 0x00FF00u}, Case{1, 0xFFFFFFu}})
    {
        variant->m_dwValue = c.variant;
        Real()->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFFFF0000, 1.0f, 0);
        ASSERT_TRUE(SUCCEEDED(Real()->BeginScene()));
        pass.Apply();
        Real()->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(quad[0]));
        Real()->EndScene();
        std::vector<DWORD> pixels;
        ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
        EXPECT_EQ(0xFF0000u, m_pTestDevice->Pixel(pixels, 10, 32)) << c.variant;
        EXPECT_EQ(c.expected, m_pTestDevice->Pixel(pixels, 50, 32)) << c.variant;
    }
}
} // namespace
