// Meta effects: recognising script blocks at load, reading the single-line
// Name and Condition blocks before any script runs, evaluating and compiling.
#include <Engine/Effect/Effect.h>
#include <Engine/LuaMetaText.h>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Each test gets a fresh Lua context whose variable table is named "Variable", with PrintToLog and
// print registered as script functions, so the meta scripts below can read supplied values and
// write to the log.
class MetaEffectTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_Context.SetVariableTable("Variable");
        m_Context.RegisterFunction(LuaPrintToLog, "PrintToLog");
        m_Context.RegisterFunction(LuaPrint, "print");
    }

    // The context has to be set on the meta text before LoadMeta runs. The result is LoadMeta's
    // return value, which the tests expect to be true only when the text holds a script block.
    bool Load(Effect& effect, const std::string& text)
    {
        effect.GetMetaText().SetContext(&m_Context);
        return effect.LoadMeta(text.c_str(), text.size());
    }

    CLuaContext m_Context;
};

// Name and Condition each sit on one line, so they are read at load without running any script.
// The lua block inside the AlphaRef value reads Variable.Z, which the compile test supplies as 1.
const char* const MetaText = "<Effect>\n"
                             "<Name>BasicMeta</Name>\n"
                             "<Condition><Texture>Diffuse</Texture><Texture Type=\"x\">Bump</Texture></Condition>\n"
                             "<Technique><Name>T</Name><Pass>\n"
                             "<RenderState State=\"AlphaRef\" Value=\"<lua>print(Variable.Z)</lua>\"/>\n"
                             "</Pass></Technique>\n"
                             "</Effect>\n";

TEST_F(MetaEffectTest, TextWithoutBlocksIsNoMetaEffect)
{
    // The name and condition set beforehand let the test check that loading text with no script
    // block leaves them untouched.
    Effect effect;
    effect.SetName("Kept");
    effect.AddCondition("Diffuse", "");
    const std::string text = "<Effect><Name>Other</Name></Effect>";
    EXPECT_FALSE(Load(effect, text));
    EXPECT_FALSE(effect.IsMeta());
    EXPECT_EQ("Kept", effect.GetName());
    EXPECT_EQ(1u, effect.GetConditionPairs().size());
    // The source is stored even though the text is not treated as a meta effect.
    EXPECT_EQ(text, effect.GetMetaText().GetSource());
    EXPECT_FALSE(Load(effect, ""));
}

TEST_F(MetaEffectTest, LoadReadsNameAndConditionOfTheSourceOnly)
{
    Effect effect;
    effect.SetName("Old");
    effect.AddCondition("Alpha", "");
    CLogCapture log;
    ASSERT_TRUE(Load(effect, MetaText));
    EXPECT_TRUE(effect.IsMeta());
    EXPECT_FALSE(effect.IsCompiled());
    EXPECT_EQ("BasicMeta", effect.GetName());
    // GetConditions lists the texture names in the order they appear, Diffuse then Bump; the Type
    // attribute on the second one does not change its entry.
    std::vector<std::string> kinds;
    effect.GetConditions(kinds);
    EXPECT_EQ((std::vector<std::string>{"Diffuse", "Bump"}), kinds);
    // Techniques exist only after compiling, so none are present straight after load.
    EXPECT_EQ(0, effect.GetTechniqueCount());
    EXPECT_EQ("", log.Text());

    // Tags on different lines are not a block; a second Condition block is reported.
    Effect split;
    // The Name tags are split across lines, so the name stays empty. Only the first Condition
    // block is kept and the second is logged as an error. The empty lua block is enough to make
    // the text a meta effect.
    ASSERT_TRUE(Load(split, "<Effect><Name>\nSplit</Name>\n"
                            "<Condition><Texture>Diffuse</Texture></Condition>\n"
                            "<Condition><Texture>Bump</Texture></Condition><lua></lua></Effect>"));
    EXPECT_EQ("", split.GetName());
    kinds.clear();
    split.GetConditions(kinds);
    EXPECT_EQ((std::vector<std::string>{"Diffuse"}), kinds);
    EXPECT_TRUE(log.Has("Error: second Condition block in meta effect \n"));

    CLogCapture unknown;
    // Effect, Condition and Name are accepted block names and log nothing; only a name outside
    // that set, such as Other, is reported.
    split.LoadMetaBlock("Effect");
    EXPECT_EQ("", unknown.Text());
    split.LoadMetaBlock("Condition");
    split.LoadMetaBlock("Name");
    Effect named;
    ASSERT_TRUE(Load(named, "<Name>A</Name><Other>x</Other><lua></lua>"));
    named.LoadMetaBlock("Other");
    EXPECT_TRUE(unknown.Has("Error: unknown block name 'Other' in meta effect \n"));
}

// Name and Condition blocks nested deeper than any real description are not parsed.
TEST_F(MetaEffectTest, DeeplyNestedBlocksAreNotParsed)
{
    std::string deep;
    // 20000 nested Texture tags go far past the 256-level limit that the expected message names.
    for (int i = 0; i < 20000; ++i)
        deep += "<Texture>";
    for (const char* block : {"Name", "Condition"})
    {
        CLogCapture log;
        Effect effect;
        const std::string tag(block);
        ASSERT_TRUE(Load(effect, "<" + tag + ">" + deep + "</" + tag + "><lua></lua>"));
        EXPECT_EQ("", effect.GetName());
        EXPECT_TRUE(effect.GetConditionPairs().empty());
        // Exactly one error is expected per block, and neither a name nor a condition is read.
        EXPECT_EQ(1u, log.CountOf("Error: " + tag + " block of meta effect nested deeper than 256 levels is not read\n"))
            << log.Text();
    }
}

TEST_F(MetaEffectTest, WithoutStaticVariablesEvaluatesOnceAndCompiles)
{
    Effect effect;
    // The script prints the whole effect description, with the value of Variable.SpecularPow
    // appended to the name, so the compiled name shows which value the script saw.
    ASSERT_TRUE(Load(effect, "<lua>print('<Effect><Name>Made', Variable.SpecularPow, "
                             "'</Name><Condition><Texture>Diffuse</Texture></Condition>"
                             "<Technique><Name>T</Name><Pass/></Technique></Effect>')</lua>"));
    CLogCapture log;
    // With no variables supplied, the missing SpecularPow is reported once. The effect still
    // compiles, and the value reads as 0, which gives the name Made0.
    MakeMetaEffectWithoutStaticVariables(&effect, nullptr);
    EXPECT_EQ(1u, log.CountOf("Error in MakeMetaEffectWithoutStaticVariables - pNewAccessedVariables exist \n"));
    EXPECT_TRUE(effect.IsCompiled());
    EXPECT_EQ("Made0", effect.GetName());
    EXPECT_EQ(1, effect.GetTechniqueCount());
    EXPECT_TRUE(effect.MatchesMaps({"Diffuse"}));

    // Evaluated and compiled already: nothing happens again.
    MakeMetaEffectWithoutStaticVariables(&effect, nullptr);
    // The count is still 1, so the second call evaluated nothing.
    EXPECT_EQ(1u, log.CountOf("pNewAccessedVariables"));

    // With the value supplied nothing is reported.
    Effect supplied;
    Load(supplied, effect.GetMetaText().GetSource());
    int32_t power = 16;
    // Variables are given as name-to-pointer pairs; pointing SpecularPow at 16 makes the name
    // Made16.
    MetaTextVariables variables = {{"SpecularPow", &power}};
    CLogCapture quiet;
    MakeMetaEffectWithoutStaticVariables(&supplied, &variables);
    EXPECT_EQ("Made16", supplied.GetName());
    EXPECT_EQ("", quiet.Text());

    // A null effect, and an effect that was never loaded as meta, are both left alone; the plain
    // effect stays uncompiled.
    MakeMetaEffectWithoutStaticVariables(nullptr, nullptr);
    Effect plain;
    MakeMetaEffectWithoutStaticVariables(&plain, nullptr);
    EXPECT_FALSE(plain.IsCompiled());
}

TEST_F(MetaEffectTest, CompileLogsMessagesUnderTheCompiledName)
{
    Effect effect;
    ASSERT_TRUE(Load(effect, MetaText));
    int32_t z = 1;
    // Update runs the script with Z set to 1, and CompileMetaText then builds the technique and
    // the two condition pairs from the printed result.
    effect.GetMetaText().Update({{"Z", &z}});
    CLogCapture clean;
    effect.CompileMetaText();
    EXPECT_EQ("", clean.Text());
    EXPECT_TRUE(effect.IsCompiled());
    EXPECT_EQ(1, effect.GetTechniqueCount());
    EXPECT_EQ(2u, effect.GetConditionPairs().size());

    // A copy carries the script text and compiles on its own.
    Effect copy = effect;
    EXPECT_TRUE(copy.IsMeta());
    EXPECT_EQ(effect.GetMetaText().GetSource(), copy.GetMetaText().GetSource());
    EXPECT_EQ(&m_Context, copy.GetMetaText().GetContext());

    // Replacing the copy's text, then parsing, updating and compiling it, leaves the original's
    // name BasicMeta untouched. Compile messages are headed with the name compiled from the new
    // text, here Bad.
    copy.GetMetaText().SetText("<Effect><Name>Bad</Name><Technique><Pass>"
                               "<RenderState State=\"NoSuchState\" Value=\"1\"/></Pass></Technique></Effect>");
    copy.GetMetaText().Parse();
    copy.GetMetaText().Update({});
    CLogCapture messages;
    copy.CompileMetaText();
    EXPECT_TRUE(messages.Has("Messages on load meta effect Bad:\n"));
    EXPECT_EQ("BasicMeta", effect.GetName());
}

TEST_F(MetaEffectTest, FileNameTagsScriptLogLines)
{
    Effect effect;
    ASSERT_TRUE(Load(effect, "<lua>PrintToLog('hello')</lua>"));
    // While the global file name is set, script log lines are prefixed with it and a line number
    // in parentheses. It is cleared afterwards so that later tests are not tagged.
    g_MetaEffectFileName = "META.XML";
    CLogCapture log;
    effect.GetMetaText().Update({});
    EXPECT_TRUE(log.Has("META.XML(0) - hello \n"));
    g_MetaEffectFileName.clear();
}
} // namespace
