// The effect control of scene features: the technique chosen by validation,
// values bound by name, engine values by semantic name, meta effects compiled
// with the state values.
#include <Engine/Effect/EffectControl.h>
#include <Engine/LuaMetaText.h>

#include <gtest/gtest.h>

#include <cstring>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"

namespace
{
typedef CCountingDevice Dev;

// A technique of the given passes, each setting the texture factor from "Factor";
// every name of `used` is declared in pass 0.
Technique MakeTechnique(const char* name, int passes, std::initializer_list<const char*> used = {})
{
    Technique technique;
    technique.SetName(name);
    technique.SetEffectName("Feature");
    for (int index = 0; index < passes; ++index)
    {
        technique.DeclareVariable("Factor", index);
        Pass pass;
        pass.AddRenderState(D3DRS_TEXTUREFACTOR, 0, technique.GetVariablePtr("Factor"));
        technique.AddPass(pass);
    }
    for (const char* variable : used)
        technique.DeclareVariable(variable, 0);
    return technique;
}

class EffectControlTest : public CEffectDeviceTest
{
protected:
    // Counts only the ValidateDevice calls recorded since the device's last ResetCounts, so each
    // case measures just the selection it triggers.
    unsigned Validations() const { return m_pDevice->Count(Dev::Call_ValidateDevice); }
};

TEST_F(EffectControlTest, TechniqueIsTheFirstThatValidatesEveryPass)
{
    Effect effect;
    effect.SetName("Fallbacks");
    effect.AddTechnique(MakeTechnique("TwoPasses", 2));
    effect.AddTechnique(MakeTechnique("Second", 1));
    effect.AddTechnique(MakeTechnique("Last", 1));

    // One row per scenario. With refused and accepted, FailCall lets `accepted` validations pass,
    // then refuses `refused` of them (-1 refuses every one).
    struct Case
    {
        const char* what;
        int refused;  // validations refused, -1 for all
        int accepted; // validations let through before the refusals
        const char* chosen;
        unsigned validations;
        bool failed;
    };
    // Traces: refusing pass 0 of TwoPasses skips its pass 1, so Second validates on call 2.
    // Refusing pass 1 after pass 0 succeeded costs 3 calls (TwoPasses 0, TwoPasses 1, Second).
    // Refusing everything tries each technique's first pass once, so 3 calls, and keeps Last with
    // a logged failure.
    const Case cases[] = {
        {"every pass validates", 0, 0, "TwoPasses", 2, false},
        {"the first pass is refused", 1, 0, "Second", 2, false},
        {"the second pass is refused", 1, 1, "Second", 3, false},
        {"the first two techniques are refused", 2, 0, "Last", 3, false},
        {"nothing validates: the last one tried stays", -1, 0, "Last", 3, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Read before the control is made, to check later that validating leaves the texture
        // factor alone.
        const DWORD factorBefore = m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR);
        CEffectControl control;
        control.SetEffect(effect);
        control.SetDWORD("Factor", 0x11223344);
        // Counts and failures are reset after SetEffect and SetDWORD. The expected validations
        // therefore come from the first query below, so the technique is chosen lazily.
        m_pDevice->ResetCounts();
        // Clears any failure left by the previous case before the new one is armed.
        m_pDevice->StopFailing();
        if (c.refused)
            m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_UNSUPPORTEDCOLOROPERATION, c.refused, c.accepted);
        CLogCapture log;

        // GetPassCount is the first query after SetEffect and so triggers the selection. TwoPasses
        // has 2 passes and the others 1.
        EXPECT_EQ(c.chosen == std::string("TwoPasses") ? 2 : 1, control.GetPassCount());
        EXPECT_EQ(c.chosen, control.GetTechnique().GetName());
        EXPECT_EQ(c.validations, Validations());
        EXPECT_EQ(c.failed ? 1u : 0u, log.CountOf("FAILED to find valid technique: Fallbacks effect!\n")) << log.Text();
        // Validation leaves the device states as it found them.
        EXPECT_EQ(factorBefore, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
        // Selection must not leave a state block level open on the manager.
        EXPECT_EQ(0u, m_pManager->GetCurrentLevel());

        // Chosen once: drawing neither validates again nor logs again.
        control.ApplyPass(0);
        control.ApplyPass(1);
        EXPECT_EQ(c.validations, Validations());
        // Applying the chosen technique's pass 0 writes the bound "Factor" value through its
        // render state.
        EXPECT_EQ(0x11223344u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
        // Restores the factor and clears failures so the next case starts from the same device
        // state.
        m_pManager->SetRenderState(D3DRS_TEXTUREFACTOR, factorBefore);
        m_pDevice->StopFailing();
    }
}

TEST_F(EffectControlTest, TechniqueWithoutPassesOrEffectWithoutTechniques)
{
    Effect passless;
    passless.SetName("Passless");
    passless.AddTechnique(MakeTechnique("Empty", 0));
    passless.AddTechnique(MakeTechnique("Full", 1));
    CEffectControl control;
    control.SetEffect(passless);
    CLogCapture log;
    EXPECT_EQ(0, control.GetPassCount());
    EXPECT_EQ("Empty", control.GetTechnique().GetName());
    // A technique with no passes has nothing to validate, so it is accepted without any
    // ValidateDevice call, ahead of "Full".
    EXPECT_EQ(0u, Validations());

    // Without techniques the technique stays as it was, without a message.
    Effect none;
    none.SetName("None");
    control.SetEffect(none);
    EXPECT_EQ(0, control.GetPassCount());
    EXPECT_EQ("Empty", control.GetTechnique().GetName());
    control.ApplyPass(0);
    EXPECT_EQ("", log.Text());

    // Drawn before any effect was set: nothing to draw, nothing fails.
    CEffectControl unset;
    EXPECT_EQ(0, unset.GetPassCount());
    unset.ApplyPass(0);
    EXPECT_EQ("", log.Text());
}

TEST_F(EffectControlTest, ValuesAreKeptByNameAndBoundWhenTheTechniqueUsesThem)
{
    IDirect3DTexture9* texture = nullptr;
    // A real managed texture, so the texture binding holds a valid pointer. The releaser below
    // frees it at the end of the test.
    ASSERT_EQ(D3D_OK, Real()->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr));
    CReleaser<IDirect3DTexture9> release(texture);

    // Set before any effect: kept until a technique uses the names.
    CEffectControl control;
    control.SetVector("Tint", D3DXVECTOR4(1, 2, 3, 4));
    control.SetTexture("Detail", texture);
    // Stored by name although no technique declares it yet; bound later only if an effect uses it.
    control.SetVector("Unused", D3DXVECTOR4(9, 9, 9, 9));

    Effect effect;
    effect.SetName("Values");
    effect.AddTechnique(MakeTechnique("T", 1, {"Tint", "Detail"}));
    control.SetEffect(effect);
    control.ApplyPass(0);
    Technique& technique = control.GetTechnique();
    EXPECT_EQ(D3DXVECTOR4(1, 2, 3, 4), technique.GetVariable("Tint").m_vValue);
    EXPECT_EQ(texture, technique.GetVariable("Detail").m_pTexture);
    // One binding each: "Tint" and "Detail" are declared by the technique, and "Unused" is not, so
    // it adds none.
    EXPECT_EQ(1u, control.GetVectorBindingCount());
    EXPECT_EQ(1u, control.GetTextureBindingCount());
    EXPECT_FALSE(technique.IsVariableUsed("Unused"));

    // Set again: the entry is updated in place and written at once; no new preparation.
    const unsigned validations = Validations();
    control.SetVector("Tint", D3DXVECTOR4(5, 6, 7, 8));
    // A null texture is accepted and replaces the stored one in the same binding.
    control.SetTexture("Detail", nullptr);
    EXPECT_TRUE(control.IsPrepared());
    EXPECT_EQ(1u, control.GetVectorBindingCount());
    EXPECT_EQ(1u, control.GetTextureBindingCount());
    EXPECT_EQ(D3DXVECTOR4(5, 6, 7, 8), technique.GetVariable("Tint").m_vValue);
    EXPECT_EQ(nullptr, technique.GetVariable("Detail").m_pTexture);
    control.ApplyPass(0);
    EXPECT_EQ(validations, Validations());
    EXPECT_EQ(D3DXVECTOR4(5, 6, 7, 8), control.GetTechnique().GetVariable("Tint").m_vValue);

    // A state value prepares again, and a value written into the variable by someone else
    // is put back before every pass.
    control.SetDWORD("Factor", 0x80808080);
    // Unlike vectors and textures, a DWORD state value marks the control unprepared, and the next
    // ApplyPass validates once more.
    EXPECT_FALSE(control.IsPrepared());
    control.ApplyPass(0);
    EXPECT_EQ(validations + 1, Validations());
    EXPECT_EQ(1u, control.GetDWORDBindingCount());
    // Simulates another writer. ApplyPass rewrites bound values before each pass, so the stored
    // (5,6,7,8) wins.
    control.GetTechnique().GetVariable("Tint").SetVector(D3DXVECTOR4(0, 0, 0, 0));
    control.ApplyPass(0);
    EXPECT_EQ(D3DXVECTOR4(5, 6, 7, 8), control.GetTechnique().GetVariable("Tint").m_vValue);
    EXPECT_EQ(0x80808080u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));

    // A later effect that uses the stored name binds it.
    Effect other;
    other.AddTechnique(MakeTechnique("U", 1, {"Unused"}));
    control.SetEffect(other);
    control.ApplyPass(0);
    EXPECT_EQ(D3DXVECTOR4(9, 9, 9, 9), control.GetTechnique().GetVariable("Unused").m_vValue);
    // The new technique declares only "Unused", so the stored "Detail" texture is not bound. The
    // value stays stored by name.
    EXPECT_EQ(0u, control.GetTextureBindingCount());
}

TEST_F(EffectControlTest, SemanticsTakeTheWrapperTransformsAndFog)
{
    D3DXMATRIX world, view, projection;
    D3DXMatrixRotationZ(&world, 0.5f);
    // A translation on top of the rotation, so the inverse-transpose differs from the plain world
    // matrix.
    world._41 = 3.0f;
    world._42 = -2.0f;
    D3DXMatrixTranslation(&view, 0.0f, 0.0f, 10.0f);
    D3DXMatrixPerspectiveFovLH(&projection, 1.0f, 1.5f, 1.0f, 500.0f);
    m_pManager->SetTransform(D3DTS_WORLD, &world);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
    const float density = 0.125f;
    DWORD densityBits;
    // The fog density render state holds the float's bit pattern, so it is copied bitwise rather
    // than converted.
    std::memcpy(&densityBits, &density, sizeof(densityBits));
    m_pManager->SetRenderState(D3DRS_FOGDENSITY, densityBits);
    m_pManager->SetRenderState(D3DRS_FOGCOLOR, 0xFF336699);

    Effect effect;
    effect.AddTechnique(MakeTechnique("T", 1,
        {"WorldViewProjectionMatrix", "EyePosition", "WorldMatrix", "InverseTransposeWorldMatrix",
         "ViewProjectionMatrix", "WorldViewMatrix", "FogColor", "FogDensity"}));
    CEffectControl control;
    control.SetEffect(effect);
    control.ApplyPass(0);
    // All eight declared names are recognised semantics, one binding each.
    EXPECT_EQ(8u, control.GetSemanticBindingCount());

    Technique& technique = control.GetTechnique();
    // Compares all 16 floats with a tolerance, because the products and inverse are computed
    // separately in the control and here.
    auto expectMatrix = [&](const char* name, const D3DXMATRIX& expected) {
        const D3DXMATRIX& actual = technique.GetVariable(name).m_mValue;
        EXPECT_EQ(EffectVariable::TVMatrix, technique.GetVariable(name).GetType()) << name;
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(static_cast<const float*>(expected)[i], static_cast<const float*>(actual)[i], 1e-5f)
                << name << " element " << i;
    };
    const D3DXMATRIX worldViewProjection = world * view * projection;
    const D3DXMATRIX viewProjection = view * projection;
    const D3DXMATRIX worldView = world * view;
    D3DXMATRIX expected, inverse;
    // Matrices are expected transposed, apparently for shader constant layout. For the
    // inverse-transpose, transposing it back leaves the plain inverse of the world matrix.
    D3DXMatrixTranspose(&expected, &worldViewProjection);
    expectMatrix("WorldViewProjectionMatrix", expected);
    D3DXMatrixTranspose(&expected, &world);
    expectMatrix("WorldMatrix", expected);
    D3DXMatrixInverse(&inverse, nullptr, &world);
    expectMatrix("InverseTransposeWorldMatrix", inverse);
    D3DXMatrixTranspose(&expected, &viewProjection);
    expectMatrix("ViewProjectionMatrix", expected);
    D3DXMatrixTranspose(&expected, &worldView);
    expectMatrix("WorldViewMatrix", expected);
    // The view is a pure translation by (0,0,10), so the eye sits at its negation, (0,0,-10), with
    // w = 1.
    EXPECT_EQ(D3DXVECTOR4(0.0f, 0.0f, -10.0f, 1.0f), technique.GetVariable("EyePosition").m_vValue);
    EXPECT_EQ(0xFF336699u, technique.GetVariable("FogColor").m_dwValue);
    // The scalar density is replicated into all four vector components.
    EXPECT_EQ(D3DXVECTOR4(density, density, density, density), technique.GetVariable("FogDensity").m_vValue);

    // The values follow the wrapper at every pass.
    D3DXMatrixTranslation(&view, 1.0f, 2.0f, 3.0f);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    control.ApplyPass(0);
    // After the view becomes a translation by (1,2,3), the next pass recomputes the eye as
    // (-1,-2,-3). Semantic values are not cached from the first pass.
    EXPECT_EQ(D3DXVECTOR4(-1.0f, -2.0f, -3.0f, 1.0f), technique.GetVariable("EyePosition").m_vValue);
}

class EffectControlMetaTest : public EffectControlTest
{
protected:
    void SetUp() override
    {
        EffectControlTest::SetUp();
        // Exposes the control's state values to Lua as the table "Variable", so the meta text can
        // read Variable.Ref.
        m_Context.SetVariableTable("Variable");
        m_Context.RegisterFunction(LuaPrintToLog, "PrintToLog");
        m_Context.RegisterFunction(LuaPrint, "print");
    }

    CLuaContext m_Context;
};

TEST_F(EffectControlMetaTest, MetaEffectIsCompiledOncePerStateValueSet)
{
    // The top-level Lua logs once per evaluation of the meta text. The AlphaRef value is produced
    // by printing Variable.Ref into the XML.
    const std::string text = "<lua>PrintToLog('evaluated')</lua>\n"
                             "<Effect><Name>Meta</Name>\n"
                             "<Technique><Name>T</Name><Pass>\n"
                             "<RenderState State=\"AlphaRef\" Value=\"<lua>print(Variable.Ref)</lua>\"/>\n"
                             "</Pass></Technique></Effect>\n";
    Effect effect;
    effect.GetMetaText().SetContext(&m_Context);
    ASSERT_TRUE(effect.LoadMeta(text.c_str(), text.size()));
    // Set after LoadMeta but before the first compile, and the log line carries this name, so
    // evaluation happens later, at ApplyPass.
    effect.SetFileName("FeatureMeta.xml");
    const char* const evaluated = "FeatureMeta.xml(0) - evaluated \n";

    CEffectControl control;
    control.SetEffect(effect);
    CLogCapture log;
    control.SetDWORD("Ref", 40);
    // Both DWORDs are set before any pass and form one state value set, so three passes give a
    // single evaluation.
    control.SetDWORD("Other", 1);
    for (int i = 0; i < 3; ++i)
        control.ApplyPass(0);
    EXPECT_EQ(1u, log.CountOf(evaluated)) << log.Text();
    EXPECT_EQ(1, control.GetPassCount());
    EXPECT_EQ(40u, m_pManager->GetRenderState(D3DRS_ALPHAREF));
    // Compilation publishes the effect's file name in this global.
    EXPECT_EQ("FeatureMeta.xml", g_MetaEffectFileName);

    // Vectors and textures do not regenerate it.
    control.SetVector("Tint", D3DXVECTOR4(1, 1, 1, 1));
    control.ApplyPass(0);
    EXPECT_EQ(1u, log.CountOf(evaluated));

    // A new state value does, once.
    control.SetDWORD("Ref", 80);
    control.ApplyPass(0);
    control.ApplyPass(0);
    EXPECT_EQ(2u, log.CountOf(evaluated));
    EXPECT_EQ(80u, m_pManager->GetRenderState(D3DRS_ALPHAREF));

    // The source effect is left as it was given.
    EXPECT_FALSE(effect.IsCompiled());
    EXPECT_EQ(0, effect.GetTechniqueCount());
}
} // namespace
