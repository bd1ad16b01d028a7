// Techniques share one variable per name, copy deeply with new ids, link to
// tuning values; effects match map sets and choose a technique by validation.
#include <Engine/Effect/Effect.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>

#include <memory>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"

namespace
{
// Dev names only the counting device's call kinds, such as Call_SetRenderState and
// Call_ValidateDevice, in the device tests below.
typedef CCountingDevice Dev;

// Two passes that both read "Diffuse" (a texture-factor render state) and a local literal.
Technique MakeTwoPassTechnique()
{
    Technique technique;
    technique.SetName("TwoPass");
    technique.SetEffectName("Basic");
    for (int index = 0; index < 2; ++index)
    {
        // Both loop turns declare the same name, so the second call reuses the entry from the
        // first and only records pass 1 as another user. The empty string and "DiffuseG" are the X
        // and Y tuning names; the copy test later reads back ParamY as "DiffuseG".
        technique.DeclareVariable("Diffuse", index, "", "DiffuseG");
        Pass pass;
        // The render state stores the pointer taken from the name table, so both passes end up
        // pointing at one shared "Diffuse" object.
        pass.AddRenderState(D3DRS_TEXTUREFACTOR, 0, technique.GetVariablePtr("Diffuse"));
        // With nullptr the entry holds its own variable with the value D3DZB_FALSE. Later tests
        // reach it as render state [1] of a pass.
        pass.AddRenderState(D3DRS_ZENABLE, D3DZB_FALSE, nullptr);
        technique.AddPass(pass);
    }
    return technique;
}

// Returns the variable behind the first render state of a pass, which in MakeTwoPassTechnique is
// the texture-factor state bound to "Diffuse". The pointer is owned by the technique and is valid
// only while that technique lives.
EffectVariable* PassVariable(Technique& technique, int pass)
{
    return technique.GetPass(pass).GetRenderStates()[0].m_pVariable.get();
}

TEST(TechniqueTest, PassesShareOneVariablePerName)
{
    Technique technique = MakeTwoPassTechnique();
    EXPECT_EQ(PassVariable(technique, 0), PassVariable(technique, 1));
    // A single write by name reaches both passes because they share the one object checked just
    // above.
    technique.SetVariableDWORD("Diffuse", 0xFF00FF00);
    EXPECT_EQ(0xFF00FF00u, PassVariable(technique, 0)->m_dwValue);
    EXPECT_EQ(0xFF00FF00u, PassVariable(technique, 1)->m_dwValue);
    EXPECT_TRUE(technique.IsVariableUsedInPass(0, "Diffuse"));
    EXPECT_TRUE(technique.IsVariableUsedInPass(1, "Diffuse"));
    // The technique has only passes 0 and 1, so asking about index 2 gives false rather than
    // failing.
    EXPECT_FALSE(technique.IsVariableUsedInPass(2, "Diffuse"));
    // The variable took the technique's effect name because SetEffectName ran before
    // DeclareVariable.
    EXPECT_EQ("Basic", PassVariable(technique, 0)->GetEffectName());
}

// The literal entries' own variables, named by their kind with no effect, are out of reach of the
// technique's name table: its setters and an effect's renaming leave them alone.
TEST(TechniqueTest, LocalVariablesStayOutOfTheNameTable)
{
    Technique technique = MakeTwoPassTechnique();
    Pass pass;
    // Each nullptr here makes the entry build a local variable named after its kind, such as
    // "LocalTextureStageState".
    pass.AddTextureStageState(0, D3DTSS_COLOROP, D3DTOP_ADD, nullptr);
    pass.AddSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR, nullptr);
    pass.AddTexture(0, nullptr);
    pass.AddTransform(D3DTS_WORLD, nullptr);
    EffectVariable literal("Literal", "Basic");
    literal.SetVector(D3DXVECTOR4(1, 2, 3, 4));
    pass.AddLocalPixelShaderConstant(0, Pass::ConstantFloat4, literal);
    pass.AddLocalVertexShaderConstant(0, Pass::ConstantFloat4, literal);
    // This pass becomes index 2, after the two passes from MakeTwoPassTechnique.
    technique.AddPass(pass);

    const char* const kinds[] = {"LocalTextureStageState",      "LocalSamplerState",        "LocalRenderState",
                                 "LocalTexture",                "LocalTransformationVariable",
                                 "LocalPixelShaderConstant",    "LocalVertexShaderConstant"};
    for (const char* kind : kinds)
    {
        // A count of 0 shows that no kind name was entered into the table, however many local
        // entries exist.
        EXPECT_EQ(0u, technique.GetVariables().count(kind)) << kind;
        EXPECT_FALSE(technique.IsVariableUsed(kind)) << kind;
        EXPECT_FALSE(technique.IsVariableUsedInPass(2, kind)) << kind;
    }
    // Setting a variable of a kind's name reaches no entry.
    technique.SetVariableDWORD("LocalRenderState", 7);
    technique.SetVariableDWORD("LocalTextureStageState", 7);
    // The render state still holds D3DZB_FALSE and the stage state still holds D3DTOP_ADD, so
    // SetVariableDWORD by kind name touched neither.
    EXPECT_EQ(DWORD(D3DZB_FALSE), technique.GetPass(0).GetRenderStates()[1].m_pVariable->m_dwValue);
    EXPECT_EQ(DWORD(D3DTOP_ADD), technique.GetPass(2).GetTextureStageStates()[0].m_pVariable->m_dwValue);

    // Joining an effect renames the named variables, not the local ones.
    Effect effect;
    effect.SetName("Lake");
    effect.AddTechnique(technique);
    // AddTechnique stores its own copy, so joined refers to the effect's technique and not to the
    // local one.
    Technique& joined = effect.GetTechnique(0);
    EXPECT_EQ("Lake", joined.GetVariable("Diffuse").GetEffectName());
    const EffectVariable& state = *joined.GetPass(0).GetRenderStates()[1].m_pVariable;
    EXPECT_EQ("LocalRenderState", state.GetName());
    EXPECT_EQ("", state.GetEffectName());
    const Pass& own = joined.GetPass(2);
    EXPECT_EQ("", own.GetTextureStageStates()[0].m_pVariable->GetEffectName());
    EXPECT_EQ("", own.GetSamplerStates()[0].m_pVariable->GetEffectName());
    EXPECT_EQ("", own.GetTextures()[0].m_pVariable->GetEffectName());
    EXPECT_EQ("", own.GetTransforms()[0].m_pVariable->GetEffectName());
    // A literal constant is copied whole, so it keeps the names it came with.
    EXPECT_EQ("Literal", own.GetPixelShaderConstants()[0].m_pVariable->GetName());
    EXPECT_EQ("Basic", own.GetVertexShaderConstants()[0].m_pVariable->GetEffectName());

    // MakeLocalVariable builds a standalone variable with the given name and effect name, outside
    // any technique's table.
    EffectVariablePtr named = MakeLocalVariable("Fog", "Sky");
    EXPECT_EQ("Fog", named->GetName());
    EXPECT_EQ("Sky", named->GetEffectName());
}

TEST(TechniqueTest, CopyOwnsItsVariablesAndTakesNewIds)
{
    Technique source = MakeTwoPassTechnique();
    source.SetVariableDWORD("Diffuse", 5);

    Technique copy(source);
    // Ids grow with each construction, so the copy's id is both different from and larger than the
    // source's.
    EXPECT_NE(source.GetId(), copy.GetId());
    EXPECT_GT(copy.GetId(), source.GetId());
    EXPECT_EQ("TwoPass", copy.GetName());
    EXPECT_EQ("Basic", copy.GetEffectName());
    ASSERT_EQ(2, copy.GetPassCount());
    // The copy rebuilds the sharing from its own table: its two passes share one object, distinct
    // from the source's.
    EXPECT_EQ(PassVariable(copy, 0), PassVariable(copy, 1));
    EXPECT_NE(PassVariable(source, 0), PassVariable(copy, 0));
    EXPECT_EQ(&copy.GetVariable("Diffuse"), PassVariable(copy, 0));
    // The value 5 and the DWORD type set on the source carry over into the copied variable.
    EXPECT_EQ(5u, PassVariable(copy, 1)->m_dwValue);
    EXPECT_EQ(EffectVariable::TVDWORD, PassVariable(copy, 1)->GetType());
    EXPECT_TRUE(copy.IsVariableUsedInPass(1, "Diffuse"));
    // The tuning names travel with the copied table entry.
    EXPECT_EQ("DiffuseG", copy.GetVariables().at("Diffuse").ParamY);

    copy.SetVariableDWORD("Diffuse", 9);
    // A write to the copy leaves the source at 5, which shows the named variables are not shared.
    EXPECT_EQ(5u, PassVariable(source, 0)->m_dwValue);
    EXPECT_EQ(9u, PassVariable(copy, 0)->m_dwValue);

    // Literal settings stay shared with the source.
    EXPECT_EQ(source.GetPass(0).GetRenderStates()[1].m_pVariable, copy.GetPass(0).GetRenderStates()[1].m_pVariable);

    Technique assigned;
    int before = assigned.GetId();
    // Assignment also takes a fresh id, larger than the copy's because it is issued later, and it
    // deep-copies the named variables like the copy constructor.
    assigned = source;
    EXPECT_GT(assigned.GetId(), copy.GetId());
    EXPECT_NE(before, assigned.GetId());
    EXPECT_NE(PassVariable(source, 1), PassVariable(assigned, 1));

    int beforeSelf = assigned.GetId();
    Technique& self = assigned;
    // Self-assignment keeps the current id, so no new id is issued in that case.
    assigned = self;
    EXPECT_EQ(beforeSelf, assigned.GetId());

    // Clear issues a new id and drops passes, variables and name, but keeps the effect name
    // "Basic".
    assigned.Clear();
    EXPECT_GT(assigned.GetId(), beforeSelf);
    EXPECT_EQ(0, assigned.GetPassCount());
    EXPECT_TRUE(assigned.GetVariables().empty());
    EXPECT_EQ("", assigned.GetName());
    EXPECT_EQ("Basic", assigned.GetEffectName());
}

TEST(TechniqueTest, GetVariableCreatesSilentlyWhileSettersLogMissingNames)
{
    Technique technique = MakeTwoPassTechnique();
    {
        CLogCapture log;
        // Setters do not create missing names. Each call logs one error naming the effect, so the
        // two calls give two messages and no table entry.
        technique.SetVariableVector("Missing", D3DXVECTOR4(1, 2, 3, 4));
        technique.SetVariableTexture("Missing", nullptr);
        EXPECT_EQ(2u, log.CountOf("Error: Can't find variable \"Missing\" in effect \"Basic\"\n")) << log.Text();
        EXPECT_EQ(0u, technique.GetVariables().count("Missing"));
    }
    {
        CLogCapture log;
        // GetVariable instead creates the entry on demand, with the technique's effect name and
        // without logging.
        EffectVariable& fresh = technique.GetVariable("Fresh");
        EXPECT_EQ("Fresh", fresh.GetName());
        EXPECT_EQ("Basic", fresh.GetEffectName());
        // A created entry counts as used only once a pass declares it, which "Fresh" never does.
        EXPECT_FALSE(technique.IsVariableUsed("Fresh"));
        technique.SetVariableDWORD("Fresh", 3);
        EXPECT_EQ(3u, fresh.m_dwValue);
        // Repeated lookups return the same object, so references stay valid across them.
        EXPECT_EQ(&fresh, &technique.GetVariable("Fresh"));
        EXPECT_EQ("", log.Text());
    }
}

TEST(TechniqueTest, FirstDeclarationKeepsItsTuningNames)
{
    Technique technique;
    technique.DeclareVariable("Colour", 0, "R", "G", "B", "A");
    EffectVariable* first = &technique.GetVariable("Colour");
    // A second declaration only adds pass 3 as a user. The object and the tuning names from the
    // first call are kept, and "X" and "W" are ignored.
    technique.DeclareVariable("Colour", 3, "X", "", "", "W");
    const VariableEntry& entry = technique.GetVariables().at("Colour");
    EXPECT_EQ(first, entry.m_pVariable.get());
    EXPECT_EQ("R", entry.ParamX);
    EXPECT_EQ("G", entry.ParamY);
    EXPECT_EQ("B", entry.ParamZ);
    EXPECT_EQ("A", entry.ParamW);
    EXPECT_TRUE(technique.IsVariableUsedInPass(0, "Colour"));
    EXPECT_TRUE(technique.IsVariableUsedInPass(3, "Colour"));
    // Only passes 0 and 3 were recorded, so pass 1 reports false.
    EXPECT_FALSE(technique.IsVariableUsedInPass(1, "Colour"));
}

TEST(TechniqueTest, ArraySettersByNameFollowTheArrayRules)
{
    Technique technique;
    technique.SetEffectName("Skin");
    technique.DeclareVariable("Rows", 0);
    technique.GetVariable("Rows").SetArraySize(8);
    D3DXVECTOR4 rows[10];
    CLogCapture log;
    // Ten vectors exceed the array size of 8. The error names the effect and the variable in
    // brackets, and the stored count is 8.
    technique.SetVariableVectorArray("Rows", rows, 10);
    EXPECT_TRUE(log.Has("Error: constant float4 vector array too big (10 > 8) [Skin: Rows]\n")) << log.Text();
    EXPECT_EQ(8u, technique.GetVariable("Rows").GetVectorArrayCount());
}

TEST(TechniqueTest, TuningLinksDriveOneComponentOfUsedVectors)
{
    Technique technique;
    technique.SetEffectName("Water");
    // Wave and Mode link only their Y component, while Tint links all four components.
    technique.DeclareVariable("Wave", 0, "", "WaveY");
    technique.DeclareVariable("Mode", 0, "", "ModeY");
    technique.DeclareVariable("Tint", 0, "TintR", "TintG", "TintB", "TintA");
    // Mode is typed DWORD before linking, which keeps linking from turning it into a vector.
    technique.GetVariable("Mode").SetDWORD(4);
    // Present in the table but not used by any pass.
    technique.GetVariable("Idle");
    // The pass is empty; usage of Wave, Mode and Tint in pass 0 comes only from DeclareVariable.
    technique.AddPass(Pass());

    TuningControl tuning;
    *tuning.GetValuePtr("Pond.WaveY") = 2.5f;
    *tuning.GetValuePtr("Pond.TintB") = 0.75f;
    // Linking pushes the present tuning values at once. Wave gets Y = 2.5, giving (0, 2.5, 0, 0),
    // and Tint gets B = 0.75. Names without a value, such as Pond.TintA, are created in the tuning
    // control.
    technique.AddParameterLinks(&tuning, "Pond.");

    EXPECT_EQ(EffectVariable::TVVector, technique.GetVariable("Wave").GetType());
    EXPECT_EQ(D3DXVECTOR4(0, 2.5f, 0, 0), technique.GetVariable("Wave").m_vValue);
    EXPECT_EQ(EffectVariable::TVDWORD, technique.GetVariable("Mode").GetType());
    // Mode keeps its DWORD type and its vector stays zero even though ModeY is linked.
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), technique.GetVariable("Mode").m_vValue);
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0.75f, 0), technique.GetVariable("Tint").m_vValue);
    EXPECT_TRUE(tuning.Exists("Pond.TintA"));
    // Idle is not used by any pass, so linking makes no tuning value for it.
    EXPECT_FALSE(tuning.Exists("Pond.Idle"));

    *tuning.GetValuePtr("Pond.TintR") = 0.5f;
    // Notify pushes one changed value into its linked component only. Tint goes from (0, 0, 0.75,
    // 0) to (0.5, 0, 0.75, 0).
    tuning.Notify("Pond.TintR");
    *tuning.GetValuePtr("Pond.WaveY") = -1.0f;
    tuning.Notify("Pond.WaveY");
    EXPECT_EQ(D3DXVECTOR4(0.5f, 0, 0.75f, 0), technique.GetVariable("Tint").m_vValue);
    EXPECT_EQ(D3DXVECTOR4(0, -1.0f, 0, 0), technique.GetVariable("Wave").m_vValue);
}

TEST(TechniqueTest, TuningLinksOfAGoneTechniqueDoNothing)
{
    TuningControl tuning;
    std::unique_ptr<Technique> technique(new Technique());
    technique->DeclareVariable("Wave", 0, "WaveX");
    technique->AddParameterLinks(&tuning, "Pond.");
    // The copy is taken after linking, and the original is then destroyed while its links remain
    // registered in the tuning control.
    Technique copy(*technique);
    technique.reset();

    // The copy has its own variables and no links of its own.
    *tuning.GetValuePtr("Pond.WaveX") = 4.0f;
    tuning.Notify("Pond.WaveX");
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), copy.GetVariable("Wave").m_vValue);

    // Linking the copy reads the present value 4.0 into its X component.
    copy.AddParameterLinks(&tuning, "Pond.");
    EXPECT_EQ(D3DXVECTOR4(4, 0, 0, 0), copy.GetVariable("Wave").m_vValue);
}

TEST(TechniqueTest, TuningLinksThroughAFinderFollowTheCurrentTechnique)
{
    Technique first;
    first.DeclareVariable("Gloss", 0, "GlossX");
    Technique second;
    second.DeclareVariable("Gloss", 0, "GlossX");
    Technique unused;

    Technique* current = nullptr;
    TuningControl tuning;
    // The finder is asked at notify time which technique receives the update. Here the technique
    // that made the link is not the target, and with current still null nothing is written yet, so
    // Gloss stays undefined.
    first.AddParameterLinks(&tuning, "Material.", [&current]() { return current; });
    EXPECT_EQ(EffectVariable::TVUndefined, first.GetVariable("Gloss").GetType());

    current = &second;
    *tuning.GetValuePtr("Material.GlossX") = 3.0f;
    tuning.Notify("Material.GlossX");
    // The update lands in second, the technique current points at, while first stays at zero.
    EXPECT_EQ(D3DXVECTOR4(3, 0, 0, 0), second.GetVariable("Gloss").m_vValue);
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), first.GetVariable("Gloss").m_vValue);

    // A technique whose passes do not use the name is left alone.
    current = &unused;
    tuning.Notify("Material.GlossX");
    EXPECT_FALSE(unused.IsVariableUsed("Gloss"));
    // Notifying does not create the name in a technique that lacks it.
    EXPECT_EQ(0u, unused.GetVariables().count("Gloss"));
}

TEST(TechniqueTest, PrintVariablesDumpsEveryEntry)
{
    Technique technique;
    technique.DeclareVariable("Alpha", 0);
    technique.GetVariable("Alpha").SetDWORD(12);
    CLogCapture log;
    // The dump is a header line, then one line per entry giving name, type and value, then a
    // footer.
    technique.PrintVariables();
    EXPECT_TRUE(log.Has("Variables========================= \n")) << log.Text();
    EXPECT_TRUE(log.Has(">>> Alpha >>>TVDWORD:12\n")) << log.Text();
    EXPECT_TRUE(log.Has("================================== \n")) << log.Text();
}

TEST(EffectTest, MatchesMapsNeedsExactlyTheConditionKinds)
{
    Effect effect;
    effect.AddCondition("Diffuse", nullptr);
    // The first condition is added with a nullptr second value and this one with "Normal".
    effect.AddCondition("Bump", "Normal");
    struct Case
    {
        std::vector<std::string> maps;
        bool matches;
    };
    // Order does not matter, but the kinds must match exactly: a missing or extra kind, a
    // different letter case, or a duplicate each make the match fail.
    const Case cases[] = {
        {{"Bump", "Diffuse"}, true},
        {{"Diffuse", "Bump"}, true},
        {{"Diffuse"}, false},
        {{"Diffuse", "Bump", "Light"}, false},
        {{"Diffuse", "bump"}, false},
        {{"Diffuse", "Diffuse"}, false},
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.matches, effect.MatchesMaps(c.maps)) << c.maps.size();

    Effect plain;
    // An effect without conditions matches only an empty map list.
    EXPECT_TRUE(plain.MatchesMaps({}));
    EXPECT_FALSE(plain.MatchesMaps({"Diffuse"}));

    std::vector<std::string> texts = {"Existing"};
    // GetConditions appends after the existing element instead of replacing the contents.
    effect.GetConditions(texts);
    EXPECT_EQ((std::vector<std::string>{"Existing", "Diffuse", "Bump"}), texts);
    // The nullptr second value is stored as an empty string.
    EXPECT_EQ("", effect.GetConditionPairs()[0].second);
    EXPECT_EQ("Normal", effect.GetConditionPairs()[1].second);
}

TEST(EffectTest, AddTechniqueNamesItsVariablesAndCopiesOwnThem)
{
    Effect unnamed;
    unnamed.AddTechnique(MakeTwoPassTechnique());
    // AddTechnique overwrites the effect name even when the effect's own name is empty, replacing
    // "Basic".
    EXPECT_EQ("", unnamed.GetTechnique(0).GetEffectName());
    EXPECT_EQ("", unnamed.GetTechnique(0).GetVariable("Diffuse").GetEffectName());

    Technique technique = MakeTwoPassTechnique();
    Effect effect;
    effect.SetName("Lake");
    effect.SetFileName("Lake.xml");
    effect.AddCondition("Diffuse", nullptr);
    effect.AddTechnique(technique);
    ASSERT_EQ(1, effect.GetTechniqueCount());
    // The stored technique is a copy with its own id. The source keeps "Basic", as checked below.
    EXPECT_NE(technique.GetId(), effect.GetTechnique(0).GetId());
    EXPECT_EQ("Lake", effect.GetTechnique(0).GetEffectName());
    EXPECT_EQ("Lake", PassVariable(effect.GetTechnique(0), 1)->GetEffectName());
    EXPECT_EQ("Basic", PassVariable(technique, 1)->GetEffectName());

    Effect copy = effect;
    EXPECT_EQ("Lake", copy.GetName());
    EXPECT_EQ("Lake.xml", copy.GetFileName());
    EXPECT_TRUE(copy.MatchesMaps({"Diffuse"}));
    // Copying an effect copies its techniques deeply, with new ids and separate variables, so 77
    // stays in the copy.
    EXPECT_NE(effect.GetTechnique(0).GetId(), copy.GetTechnique(0).GetId());
    copy.GetTechnique(0).SetVariableDWORD("Diffuse", 77);
    EXPECT_EQ(77u, PassVariable(copy.GetTechnique(0), 1)->m_dwValue);
    EXPECT_EQ(0u, PassVariable(effect.GetTechnique(0), 1)->m_dwValue);

    Effect assigned;
    assigned = effect;
    EXPECT_NE(PassVariable(effect.GetTechnique(0), 0), PassVariable(assigned.GetTechnique(0), 0));
    // A freshly assigned effect reports neither meta nor compiled.
    EXPECT_FALSE(assigned.IsMeta());
    EXPECT_FALSE(assigned.IsCompiled());
}

// The derived fixture only groups the technique device tests under their own name.
class CTechniqueDeviceTest : public CEffectDeviceTest
{
};

TEST_F(CTechniqueDeviceTest, ApplyPassOutsideTheRangeAppliesNothingButCallsTheCallback)
{
    Technique technique = MakeTwoPassTechnique();
    int callbacks = 0;
    // The callback runs on every ApplyPass, including out-of-range indices that apply nothing.
    technique.SetPassCallback([&callbacks](Technique&) { ++callbacks; });
    technique.ApplyPass(-1);
    // Indices -1 and 2 fall outside passes 0 and 1, so the device records no calls at all.
    technique.ApplyPass(2);
    EXPECT_EQ(2, callbacks);
    EXPECT_EQ(0u, m_pDevice->TotalCount());

    technique.SetVariableDWORD("Diffuse", 0xFF123456);
    technique.ApplyPass(1);
    EXPECT_EQ(3, callbacks);
    // Applying pass 1 sends the shared variable's value through the state manager to the device.
    EXPECT_EQ(0xFF123456u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EXPECT_LT(0u, m_pDevice->Count(Dev::Call_SetRenderState));
}

TEST_F(CTechniqueDeviceTest, FirstTechniqueWithoutPassesIsTakenWithoutDeviceCalls)
{
    Effect effect;
    Technique empty;
    empty.SetName("Empty");
    effect.AddTechnique(empty);
    effect.AddTechnique(MakeTwoPassTechnique());
    // A first technique with zero passes is chosen without any validation call.
    EXPECT_EQ("Empty", effect.GetValidTechnique().GetName());
    EXPECT_EQ(0u, m_pDevice->TotalCount());
}

TEST_F(CTechniqueDeviceTest, ValidTechniqueFallsBackWhenValidationFails)
{
    Effect effect;
    effect.SetName("Lake");
    Technique first = MakeTwoPassTechnique();
    first.SetName("First");
    Technique second = MakeTwoPassTechnique();
    second.SetName("Second");
    effect.AddTechnique(first);
    effect.AddTechnique(second);

    EXPECT_EQ("First", effect.GetValidTechnique().GetName());
    // Each of the first technique's two passes is validated once, and the search stops at that
    // technique, giving 2 calls.
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_ValidateDevice));

    // The first pass of the first technique fails; the second technique validates.
    m_pDevice->ResetCounts();
    // Only the next single validation call fails.
    m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_UNSUPPORTEDCOLOROPERATION, 1);
    Technique& chosen = effect.GetValidTechnique();
    EXPECT_EQ("Second", chosen.GetName());
    EXPECT_EQ(&effect.GetTechnique(1), &chosen);
    // Three calls: pass 0 of First fails, then both passes of Second validate.
    EXPECT_EQ(3u, m_pDevice->Count(Dev::Call_ValidateDevice));
    // Every trial is bracketed by a push and a pop: the states are back.
    EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
    // Both passes set ZENABLE to FALSE, yet the manager and the real device are back at TRUE after
    // the trials.
    EXPECT_EQ(DWORD(D3DZB_TRUE), m_pManager->GetRenderState(D3DRS_ZENABLE));
    DWORD zenable = 0;
    Real()->GetRenderState(D3DRS_ZENABLE, &zenable);
    EXPECT_EQ(DWORD(D3DZB_TRUE), zenable);

    // Nothing validates: the log says so and an empty technique comes back.
    m_pDevice->FailCall(Dev::Call_ValidateDevice, E_FAIL);
    CLogCapture log;
    Technique& none = effect.GetValidTechnique();
    EXPECT_EQ(0, none.GetPassCount());
    EXPECT_TRUE(log.Has("Error: Can't find valid technique in effect Lake\n")) << log.Text();
    // The empty result is one shared object: a temporary Effect hands back the same address.
    EXPECT_EQ(&none, &Effect().GetValidTechnique());
    // The injected failures end here, so the device returns to normal calls before the fixture is
    // torn down.
    m_pDevice->StopFailing();
}
} // namespace
