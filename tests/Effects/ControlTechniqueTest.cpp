// The control-effect technique language: tokens, names and values, the parser's
// errors, variables over passes, pass application and the device checks, and
// the twelve shipped technique texts.
#include <Engine/Effect/ControlEffect.h>
#include <Engine/Effect/ControlTechnique.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"

namespace
{
// Wraps the text in a string stream and returns the list's parse result: an empty string on a
// clean parse, else one error text per line, each ending in "\n".
std::string Parse(const std::string& text, CControlTechniqueList& list)
{
    std::istringstream stream(text);
    return list.Parse(stream);
}

// The one technique of a text that must parse cleanly.
CControlTechnique ParseOne(const std::string& text)
{
    // EXPECT rather than ASSERT lets the helper return a value, so a failed parse is reported and
    // the calling test keeps going.
    CControlTechniqueList list;
    EXPECT_EQ("", Parse(text, list)) << text;
    EXPECT_EQ(1u, list.GetTechniques().size()) << text;
    // A default technique stands in when nothing was parsed, so callers never index an empty list;
    // otherwise the first stored technique is dereferenced and returned by value.
    return list.GetTechniques().empty() ? CControlTechnique() : *list.GetTechniques()[0];
}

// Collects tokens until ReadControlToken returns an empty string, which is how the end of the
// stream is signalled, so "" is never a token.
std::vector<std::string> Tokens(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> tokens;
    for (std::string token = ReadControlToken(stream); !token.empty(); token = ReadControlToken(stream))
        tokens.push_back(token);
    // The end repeats.
    EXPECT_EQ("", ReadControlToken(stream));
    return tokens;
}

TEST(ControlTokenTest, ReadsNamesDigitsAndSingleCharacters)
{
    typedef std::vector<std::string> V;
    // The cases pin down the token rules. Letters and digits run together, as in "0x10" and
    // "AlphaArg1". An underscore, bracket, sign or other punctuation is a token of its own.
    // Whitespace only separates tokens. "//" drops the rest of its line, while a single "/" stays
    // a token, even at the very end of the text.
    struct Case
    {
        const char* text;
        V tokens;
    } cases[] = {
        {"AlphaArg1[0]=Texture;", {"AlphaArg1", "[", "0", "]", "=", "Texture", ";"}},
        {"ModulateAlpha_AddColor", {"ModulateAlpha", "_", "AddColor"}},
        {" \t\r\n  tech\tt0\n{ ", {"tech", "t0", "{"}},
        {"0x10 -1", {"0x10", "-", "1"}},
        {"a // to the end of the line ; } \nb", {"a", "b"}},
        {"// only a comment", {}},
        {"a/b / c", {"a", "/", "b", "/", "c"}},
        {"a/", {"a", "/"}},
        {"<Diff>", {"<", "Diff", ">"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.tokens, Tokens(c.text)) << c.text;
}

TEST(ControlTokenTest, UpperCopyAndCaseFreeComparison)
{
    // The upper-case copy keeps digits and the underscore and changes only letters.
    EXPECT_EQ("ADDRESSU_1", MakeUpperCopy("AddressU_1"));
    // Results are -1, 0 or 1 after ignoring case. A prefix sorts first, so "Tech" < "Technique".
    // In "pass" against "PASR", 'S' > 'R' gives 1.
    struct Case
    {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"tech", "TECH", 0}, {"Tech", "Technique", -1}, {"Technique", "tech", 1}, {"pass", "PASR", 1},
        {"a", "B", -1},      {"", "", 0},                {"", "x", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, CompareNoCase(c.a, c.b)) << c.a << " / " << c.b;
}

// Every row of the name tables is what a statement in any letter case resolves to.
TEST(ControlNameTableTest, EveryTableRowParsesInAnyCase)
{
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(tolower(c)); });
        return text;
    };
    // The ASSERTs on each table stop the test if a table is empty, since an empty loop would pass
    // vacuously.
    ASSERT_FALSE(g_RenderStateNames.empty());
    for (const StateName& row : g_RenderStateNames)
    {
        // Each render-state name is written in lower case inside a minimal one-pass technique. The
        // bare number 5 is used so the value needs no name lookup.
        const std::string text = "tech t{pass p0{" + lower(row.name) + "=5;}}";
        const CControlPass pass = ParseOne(text).GetPasses().at(0);
        ASSERT_EQ(1u, pass.GetRenderStates().size()) << text;
        EXPECT_EQ(row.state, pass.GetRenderStates()[0].state) << text;
        EXPECT_EQ(5u, pass.GetRenderStates()[0].value) << text;
    }
    ASSERT_FALSE(g_TextureStageStateNames.empty());
    for (const StageStateName& row : g_TextureStageStateNames)
    {
        // Stage states need a bracketed stage index; 2 is checked to come back as the entry's
        // stage.
        const std::string text = "tech t{pass p0{" + lower(row.name) + "[2]=5;}}";
        const CControlPass pass = ParseOne(text).GetPasses().at(0);
        ASSERT_EQ(1u, pass.GetTextureStageStates().size()) << text;
        EXPECT_EQ(row.state, pass.GetTextureStageStates()[0].type) << text;
        EXPECT_EQ(2u, pass.GetTextureStageStates()[0].stage) << text;
    }
    ASSERT_FALSE(g_SamplerStateNames.empty());
    for (const auto& row : g_SamplerStateNames)
    {
        // The sampler table is a list of pairs: the name is first and the sampler state second,
        // and the bracket gives the sampler index.
        const std::string text = "tech t{pass p0{" + lower(row.first) + "[3]=5;}}";
        const CControlPass pass = ParseOne(text).GetPasses().at(0);
        ASSERT_EQ(1u, pass.GetSamplerStates().size()) << text;
        EXPECT_EQ(row.second, pass.GetSamplerStates()[0].type) << text;
        EXPECT_EQ(3u, pass.GetSamplerStates()[0].sampler) << text;
    }
    // A value name gives its row's value to a state of the row's key (the first such row of that name).
    ASSERT_FALSE(g_StateValueNames.empty());
    // Only the first row of a given name that can match a state is reachable. For example, if rows
    // 2 and 5 share a name and row 2 has key -1, row 5 is skipped, because the lookup stops at row
    // 2 for any state.
    for (size_t i = 0; i < g_StateValueNames.size(); ++i)
    {
        const StateValueName& row = g_StateValueNames[i];
        // A row with a negative key is tried against D3DRS_ZENABLE. The shadow check below treats
        // key -1 as matching any state.
        const int state = row.key >= 0 ? row.key : D3DRS_ZENABLE;
        bool shadowed = false;
        for (size_t j = 0; j < i; ++j)
            shadowed |= g_StateValueNames[j].name == row.name &&
                        (g_StateValueNames[j].key == -1 || g_StateValueNames[j].key == state);
        // A shadowed row's value would never come back from the lookup, so comparing it would test
        // the table order rather than the resolver.
        if (shadowed)
            continue;
        EXPECT_EQ(row.value, ResolveControlStateValue(lower(row.name), state)) << row.name << " for " << state;
    }
}

// Every kind of statement, the value tables' order and keys, and numbers.
TEST(ControlParseTest, ValuesResolveByTheStateTheyAreAssignedTo)
{
    // Selects which of the pass's three entry lists a statement is expected to land in.
    enum Kind
    {
        Render,
        Stage,
        Sampler
    };
    // Some cases pin down number parsing. "12abc" reads its leading digits to give 12. "0x10"
    // stops at the 'x' to give 0. An unknown name such as "Anything" gives 0. A value name is
    // resolved by the numeric key of the state it is assigned to, so a name keyed to a sampler
    // state also resolves for a render or stage state with the same number.
    struct Case
    {
        const char* statement;
        Kind kind;
        DWORD state;
        DWORD index;
        DWORD value;
    } cases[] = {
        {"AlphaBlendEnable=true;", Render, D3DRS_ALPHABLENDENABLE, 0, 1},
        {"AlphaBlendEnable=TRUE;", Render, D3DRS_ALPHABLENDENABLE, 0, 1},
        {"AlphaBlendEnable=True;", Render, D3DRS_ALPHABLENDENABLE, 0, 1},
        {"lighting=False;", Render, D3DRS_LIGHTING, 0, 0},
        {"ZEnable=UseW;", Render, D3DRS_ZENABLE, 0, D3DZB_USEW},
        {"ZEnable=False;", Render, D3DRS_ZENABLE, 0, D3DZB_FALSE},
        {"SrcBlend=SrcAlpha;", Render, D3DRS_SRCBLEND, 0, D3DBLEND_SRCALPHA},
        {"DestBlend=InvSrcAlpha;", Render, D3DRS_DESTBLEND, 0, D3DBLEND_INVSRCALPHA},
        {"DestBlend=BothInvSrcAlpha;", Render, D3DRS_DESTBLEND, 0, D3DBLEND_BOTHINVSRCALPHA},
        {"CullMode=CCW;", Render, D3DRS_CULLMODE, 0, D3DCULL_CCW},
        {"Ambient=12abc;", Render, D3DRS_AMBIENT, 0, 12},
        {"TextureFactor=Anything;", Render, D3DRS_TEXTUREFACTOR, 0, 0},
        // The key is a bare number: 7 is D3DRS_ZENABLE and D3DSAMP_MIPFILTER.
        {"ZEnable=Linear;", Render, D3DRS_ZENABLE, 0, D3DTEXF_LINEAR},
        {"TextureTransformFlags[1]=Disable;", Stage, D3DTSS_TEXTURETRANSFORMFLAGS, 1, D3DTTFF_DISABLE},
        {"TextureTransformFlags[0]=Count3Projected;", Stage, D3DTSS_TEXTURETRANSFORMFLAGS, 0,
         D3DTTFF_COUNT3 | D3DTTFF_PROJECTED},
        {"ColorOp[1]=Disable;", Stage, D3DTSS_COLOROP, 1, D3DTOP_DISABLE},
        {"ColorOp[2]=BlendTextureAlpha;", Stage, D3DTSS_COLOROP, 2, D3DTOP_BLENDTEXTUREALPHA},
        {"AlphaOp[3]=Lerp;", Stage, D3DTSS_ALPHAOP, 3, D3DTOP_LERP},
        {"ColorArg1[0]=TextureComplement;", Stage, D3DTSS_COLORARG1, 0, D3DTA_TEXTURE | D3DTA_COMPLEMENT},
        {"ColorArg0[0]=TFactor;", Stage, D3DTSS_COLORARG0, 0, D3DTA_TFACTOR},
        // 5 is D3DTSS_ALPHAARG1 and D3DSAMP_MAGFILTER.
        {"AlphaArg1[0]=Linear;", Stage, D3DTSS_ALPHAARG1, 0, D3DTEXF_LINEAR},
        {"TexCoordIndex[1]=1;", Stage, D3DTSS_TEXCOORDINDEX, 1, 1},
        {"TexCoordIndex[1]=0x10;", Stage, D3DTSS_TEXCOORDINDEX, 1, 0},
        {"TexCoordIndex[1]=CameraSpaceReflectionVector;", Stage, D3DTSS_TEXCOORDINDEX, 1,
         D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR},
        {"AddressU[2]=Border;", Sampler, D3DSAMP_ADDRESSU, 2, D3DTADDRESS_BORDER},
        {"ADDRESSW[0]=clamp;", Sampler, D3DSAMP_ADDRESSW, 0, D3DTADDRESS_CLAMP},
        {"MinFilter[3]=Anisotropic;", Sampler, D3DSAMP_MINFILTER, 3, D3DTEXF_ANISOTROPIC},
        {"MaxAnisotropy[1]=8;", Sampler, D3DSAMP_MAXANISOTROPY, 1, 8},
        {" ColorOp [ 4 ] = Modulate2x ; ", Stage, D3DTSS_COLOROP, 4, D3DTOP_MODULATE2X},
    };
    // Each statement is wrapped in a one-pass technique, and exactly one entry must appear in the
    // list its kind names.
    for (const Case& c : cases)
    {
        const std::string text = std::string("tech t{pass p0{") + c.statement + "}}";
        CControlTechnique technique = ParseOne(text);
        ASSERT_EQ(1, technique.GetPassCount()) << text;
        const CControlPass& pass = technique.GetPasses()[0];
        switch (c.kind)
        {
        case Render:
            ASSERT_EQ(1u, pass.GetRenderStates().size()) << text;
            // The entry's state field is compared through DWORD because the case table stores
            // states as plain numbers.
            EXPECT_EQ(c.state, DWORD(pass.GetRenderStates()[0].state)) << text;
            EXPECT_EQ(c.value, pass.GetRenderStates()[0].value) << text;
            break;
        case Stage:
            ASSERT_EQ(1u, pass.GetTextureStageStates().size()) << text;
            EXPECT_EQ(c.index, pass.GetTextureStageStates()[0].stage) << text;
            EXPECT_EQ(c.state, DWORD(pass.GetTextureStageStates()[0].type)) << text;
            EXPECT_EQ(c.value, pass.GetTextureStageStates()[0].value) << text;
            break;
        case Sampler:
            ASSERT_EQ(1u, pass.GetSamplerStates().size()) << text;
            EXPECT_EQ(c.index, pass.GetSamplerStates()[0].sampler) << text;
            EXPECT_EQ(c.state, DWORD(pass.GetSamplerStates()[0].type)) << text;
            EXPECT_EQ(c.value, pass.GetSamplerStates()[0].value) << text;
            break;
        }
        // Literal values never create placeholder variables.
        EXPECT_TRUE(technique.GetVariables().empty()) << text;
    }
}

// Each case shows the first token the parser expected and did not find. An unfinished technique is
// kept in the list but is not marked parsed.
TEST(ControlParseTest, EveryErrorTextStopsItsTechnique)
{
    struct Case
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"tech t0 pass p0{}", "\"{\" not found"},
        {"tech", "\"{\" not found"},
        {"tech t0{pass p0{ColorOp 0]=Modulate;}}", "\"[\" not found"},
        {"tech t0{pass p0{Texture=NULL;}}", "\"[\" not found"},
        {"tech t0{pass p0{AddressU[0=Wrap;}}", "\"]\" not found"},
        {"tech t0{pass p0{ZEnable True;}}", "\"=\" not found"},
        {"tech t0{pass p0{ColorOp[0] Modulate;}}", "\"=\" not found"},
        // A pass named like a state starts a statement.
        {"tech t0{pass ZEnable{}}", "\"=\" not found"},
        {"tech t0{pass p0{Texture[0]=<Diff;}}", "\">\" not found"},
        {"tech t0{pass p0{ZEnable=True}}", "\";\" not found"},
        {"tech t0{pass p0{ColorOp[0]=ModulateAlpha_AddColor;}}", "\";\" not found"},
        {"tech t0{pass p0{ZFunc=-1;}}", "\";\" not found"},
        {"tech t0{pass p0{ZEnable=", "\";\" not found"},
        // The text ends inside the technique.
        {"tech t0{pass p0{ZEnable=True;", "\"}\" not found"},
        {"tech t0{pass p0{{}", "\"}\" not found"},
        // A statement before the first pass has no pass to go to.
        {"tech t0{ZEnable=True; pass p0{}}", "\"pass\" not found"},
    };
    // The error string is compared whole, so each text must yield exactly one error line.
    for (const Case& c : cases)
    {
        CControlTechniqueList list;
        EXPECT_EQ(std::string(c.error) + "\n", Parse(c.text, list)) << c.text;
        ASSERT_EQ(1u, list.GetTechniques().size()) << c.text;
        EXPECT_FALSE(list.GetTechniques()[0]->IsParsed()) << c.text;
    }

    // Nothing before the first pass reaches a pass.
    CControlTechniqueList list;
    // "ZEnable=True;" before any pass gives the "pass" error and is dropped, so the technique ends
    // with no passes.
    Parse("tech t0{ZEnable=True; pass p0{}}", list);
    EXPECT_EQ(0, list.GetTechniques()[0]->GetPassCount());
}

// After an error the technique keeps what it had read, and the parser skips ahead to the next
// "tech" keyword.
TEST(ControlParseTest, BrokenTechniqueKeepsWhatItReadAndTheTextGoesOn)
{
    CControlTechniqueList list;
    // Technique a keeps its pass, with TextureFactor and ZEnable, plus the ATF variable. It then
    // fails on "CullMode CW" with no "=". "stray; } tokens" are passed over until "tech b".
    const std::string errors = Parse(
        "tech a{pass p0{TextureFactor=<ATF>; ZEnable=True; CullMode CW;}} stray; } tokens tech b{pass p0{}}", list);
    // Position 0 only proves the error output starts with this line; further lines may follow it.
    EXPECT_EQ(0u, errors.find("\"=\" not found\n"));
    ASSERT_EQ(2u, list.GetTechniques().size());
    const CControlTechnique& broken = *list.GetTechniques()[0];
    EXPECT_FALSE(broken.IsParsed());
    EXPECT_EQ("a", broken.GetName());
    ASSERT_EQ(1, broken.GetPassCount());
    EXPECT_EQ(2u, broken.GetPasses()[0].GetRenderStates().size());
    EXPECT_EQ(1, broken.GetVariableCount());
    EXPECT_TRUE(list.GetTechniques()[1]->IsParsed());
    EXPECT_EQ("b", list.GetTechniques()[1]->GetName());
}

TEST(ControlParseTest, KeywordsCommentsAndSkippedTokens)
{
    CControlTechniqueList list;
    // Only "tech", in any case, starts a technique. "Technique d{}" and "x ;" are skipped as loose
    // tokens, so four techniques come out, not five, and "PASS" is read as the pass keyword.
    EXPECT_EQ("", Parse("tech a{} TECH b{} Tech c{} Technique d{} x ; tEcH e{PASS p0{}}", list));
    ASSERT_EQ(4u, list.GetTechniques().size());
    const char* names[] = {"a", "b", "c", "e"};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(names[i], list.GetTechniques()[i]->GetName());
        EXPECT_TRUE(list.GetTechniques()[i]->IsParsed());
    }
    EXPECT_EQ(1, list.GetTechniques()[3]->GetPassCount());

    // Comments, a lone slash, an unknown state and nested braces change nothing.
    CControlTechnique technique = ParseOne("// tech hidden{}\n"
                                           "tech a { pass p0 { / FogEnable=False; { ZEnable = True ; } // x\n"
                                           " Unknown[1]=2; } }");
    // The expectations that follow pin down exactly one render entry and no stage entries.
    ASSERT_EQ(1, technique.GetPassCount());
    ASSERT_EQ(1u, technique.GetPasses()[0].GetRenderStates().size());
    EXPECT_EQ(D3DRS_ZENABLE, technique.GetPasses()[0].GetRenderStates()[0].state);
    EXPECT_TRUE(technique.GetPasses()[0].GetTextureStageStates().empty());

    CControlTechniqueList empty;
    // Empty text is not an error and produces no techniques.
    EXPECT_EQ("", Parse("", empty));
    EXPECT_TRUE(empty.GetTechniques().empty());
}

TEST(ControlParseTest, RepeatedAssignmentsAndNullTextures)
{
    // Assignments go through the pass's look-up-or-append: an identical state and value reuses its
    // entry, while a new value appends one. That gives ZEnable once and CullMode twice, None then
    // CW. A texture value that is not a placeholder yields a null texture, and a repeated
    // identical texture is stored once.
    CControlTechnique technique = ParseOne("tech a{pass p0{ZEnable=True; ZEnable=True; CullMode=None; CullMode=CW;"
                                           " Texture[1]=NULL; Texture[1]=NULL; Texture[2]=Whatever;}}");
    const CControlPass& pass = technique.GetPasses()[0];
    // Three entries result: ZEnable, CullMode None, then CullMode CW; entry 0 is ZEnable.
    ASSERT_EQ(3u, pass.GetRenderStates().size());
    EXPECT_EQ(DWORD(D3DCULL_NONE), pass.GetRenderStates()[1].value);
    EXPECT_EQ(DWORD(D3DCULL_CW), pass.GetRenderStates()[2].value);
    ASSERT_EQ(2, pass.GetTextureCount());
    EXPECT_EQ(1u, pass.GetTextures()[0].stage);
    EXPECT_EQ(nullptr, pass.GetTextures()[0].texture);
    EXPECT_EQ(2u, pass.GetTextures()[1].stage);
    EXPECT_EQ(nullptr, pass.GetTextures()[1].texture);
}

// Variables are recorded in order of appearance. "entry" is the index within the pass's list of
// that kind, counted after earlier statements. For example, in p1 "ColorOp[1]=Add" takes stage
// entry 0, so <Op> takes entry 1 and <TCI> entry 2. In p0 <ATF> follows ZEnable as render entry 1.
TEST(ControlParseTest, PlaceholdersBecomeVariablesOfTheirKind)
{
    CControlTechnique technique = ParseOne("tech a{pass p0{ZEnable=False; TextureFactor=<ATF>;}"
                                           " pass p1{ColorOp[1]=Add; ColorOp[1]=<Op>; AddressU[2]=<AU>;"
                                           " Texture[3]=<Tex>; TextureFactor=<ATF>; TexCoordIndex[3]=<TCI>;}}");
    ASSERT_EQ(6, technique.GetVariableCount());
    struct Expected
    {
        const char* name;
        int kind;
        int pass;
        int entry;
    } expected[] = {
        {"ATF", CVariable::KindRenderState, 0, 1},      {"Op", CVariable::KindTextureStageState, 1, 1},
        {"AU", CVariable::KindSamplerState, 1, 0},      {"Tex", CVariable::KindTexture, 1, 0},
        {"ATF", CVariable::KindRenderState, 1, 0},      {"TCI", CVariable::KindTextureStageState, 1, 2},
    };
    for (int i = 0; i < 6; ++i)
    {
        // An empty name with a position looks the variable up by position; the loop runs over all
        // six.
        const CVariable* variable = technique.GetVariable(std::string(), i);
        ASSERT_NE(nullptr, variable);
        EXPECT_EQ(expected[i].name, variable->m_Name);
        EXPECT_EQ(expected[i].kind, variable->GetKind()) << expected[i].name;
        EXPECT_EQ(expected[i].pass, variable->m_nPass) << expected[i].name;
        EXPECT_EQ(expected[i].entry, variable->m_nEntry) << expected[i].name;
    }
    // Each kind keeps its index from the brackets (sampler 2, stage 3, stage 1), which the casts
    // expose.
    EXPECT_EQ(2u, static_cast<const CVariableSamplerState*>(technique.GetVariable("AU"))->m_Sampler);
    EXPECT_EQ(3u, static_cast<const CVariableTexture*>(technique.GetVariable("Tex"))->m_Stage);
    EXPECT_EQ(1u, static_cast<const CVariableTextureStageState*>(technique.GetVariable("Op"))->m_Stage);

    // Names are case-sensitive; the first of two equal names wins.
    EXPECT_EQ(0, technique.GetVariableIndex("ATF"));
    // A failed lookup returns the variable count, here 6, rather than -1, and GetVariable gives
    // null for it.
    EXPECT_EQ(6, technique.GetVariableIndex("atf"));
    EXPECT_EQ(nullptr, technique.GetVariable("atf"));
    // FindControlVariable searches a variable list by name and, like the technique, returns the
    // first match.
    EXPECT_EQ(technique.GetVariable(std::string(), 0), FindControlVariable("ATF", technique.GetVariables()));
}

TEST(ControlVariableTest, SettersWriteTheirOwnEntryOnly)
{
    // Variable positions are 0 ATF in p0, 1 Tex, 2 ATF in p1, 3 Op and 4 Filter.
    CControlTechnique technique = ParseOne("tech a{pass p0{TextureFactor=<ATF>; Texture[0]=<Tex>;}"
                                           " pass p1{TextureFactor=<ATF>; ColorOp[1]=<Op>; MagFilter[1]=<Filter>;}}");
    const std::vector<CControlPass>& passes = technique.GetPasses();

    // By name the first variable of the name: pass 0.
    EXPECT_TRUE(technique.SetVariable("ATF", 0xFF000000));
    EXPECT_EQ(0xFF000000u, passes[0].GetRenderStates()[0].value);
    EXPECT_EQ(0u, passes[1].GetRenderStates()[0].value);
    technique.SetVariable(2, 0x80000000);
    EXPECT_EQ(0x80000000u, passes[1].GetRenderStates()[0].value);

    // Op writes the value of its own stage entry, entry 0 of p1, and leaves the entry's stage
    // index at 1.
    EXPECT_TRUE(technique.SetVariable("Op", D3DTOP_MODULATE));
    EXPECT_EQ(DWORD(D3DTOP_MODULATE), passes[1].GetTextureStageStates()[0].value);
    EXPECT_EQ(1u, passes[1].GetTextureStageStates()[0].stage);

    // A sampler variable writes its sampler entry and nothing else.
    EXPECT_TRUE(technique.SetVariable("Filter", D3DTEXF_LINEAR));
    ASSERT_EQ(1u, passes[1].GetSamplerStates().size());
    EXPECT_EQ(DWORD(D3DTEXF_LINEAR), passes[1].GetSamplerStates()[0].value);
    EXPECT_EQ(DWORD(D3DTOP_MODULATE), passes[1].GetTextureStageStates()[0].value);

    // Texture variables take textures only; state variables take values only.
    IDirect3DBaseTexture9* fake = reinterpret_cast<IDirect3DBaseTexture9*>(0x1234);
    EXPECT_FALSE(technique.SetVariable("Tex", 7));
    // Position 1 is Tex, so a numeric value is ignored there. Position 0 is ATF, so the texture
    // set below leaves its value at 0xFF000000.
    technique.SetVariable(1, 7);
    EXPECT_EQ(nullptr, passes[0].GetTextures()[0].texture);
    EXPECT_FALSE(technique.SetTexture("ATF", fake));
    technique.SetTexture(0, fake);
    EXPECT_EQ(0xFF000000u, passes[0].GetRenderStates()[0].value);
    EXPECT_TRUE(technique.SetTexture("Tex", fake));
    EXPECT_EQ(fake, passes[0].GetTextures()[0].texture);

    // Unknown names and positions at or past the end change nothing.
    EXPECT_FALSE(technique.SetVariable("Missing", 1));
    EXPECT_FALSE(technique.SetTexture("Missing", nullptr));
    // The count itself and -1 both lie outside 0..count-1, so none of these calls changes a pass.
    technique.SetVariable(technique.GetVariableCount(), 1);
    technique.SetTexture(technique.GetVariableCount(), nullptr);
    technique.SetVariable(-1, 1);
    EXPECT_EQ(fake, passes[0].GetTextures()[0].texture);
    EXPECT_EQ(0x80000000u, passes[1].GetRenderStates()[0].value);
    EXPECT_EQ(1u, passes[1].GetRenderStates().size());
}

// Copying a technique duplicates its variables, so the copy's setters write the copy's passes and
// not the source's.
TEST(ControlVariableTest, CopiesOwnTheirVariablesAndPasses)
{
    CControlTechnique source = ParseOne("tech a{pass p0{TextureFactor=<ATF>; Texture[0]=<Tex>;}}");
    CControlTechnique copy(source);
    EXPECT_EQ("a", copy.GetName());
    EXPECT_TRUE(copy.IsParsed());
    ASSERT_EQ(2, copy.GetVariableCount());
    // Different addresses show that the variables were cloned, not shared.
    EXPECT_NE(source.GetVariable("ATF"), copy.GetVariable("ATF"));

    copy.SetVariable("ATF", 5);
    EXPECT_EQ(5u, copy.GetPasses()[0].GetRenderStates()[0].value);
    EXPECT_EQ(0u, source.GetPasses()[0].GetRenderStates()[0].value);

    CControlTechnique assigned = ParseOne("tech other{pass p0{} pass p1{ZEnable=<Z>;}}");
    // Assignment replaces name, passes and variables, so the Z variable and the second pass of
    // "other" are gone.
    assigned = copy;
    EXPECT_EQ("a", assigned.GetName());
    EXPECT_EQ(1, assigned.GetPassCount());
    EXPECT_EQ(nullptr, assigned.GetVariable("Z"));
    assigned.SetVariable("ATF", 9);
    EXPECT_EQ(5u, copy.GetPasses()[0].GetRenderStates()[0].value);
    EXPECT_EQ(9u, assigned.GetPasses()[0].GetRenderStates()[0].value);

    // Clone returns a new, caller-owned variable of the same kind, name and stage.
    std::unique_ptr<CVariable> clone(source.GetVariable("Tex")->Clone());
    EXPECT_EQ(CVariable::KindTexture, clone->GetKind());
    EXPECT_EQ("Tex", clone->m_Name);
    EXPECT_EQ(0u, static_cast<CVariableTexture*>(clone.get())->m_Stage);

    // A default technique is unparsed, unnamed and has no passes; a failed search returns one of
    // these.
    CControlTechnique empty;
    EXPECT_FALSE(empty.IsParsed());
    EXPECT_EQ(0, empty.GetPassCount());
    EXPECT_EQ("", empty.GetName());
}

// Each setter returns the index of the entry it used. A matching entry, with the same state, index
// and value, is reused; otherwise a new one is appended. A third argument overwrites the entry at
// that position instead.
TEST(ControlPassTest, LookUpOrAppendAndOverwriteByPosition)
{
    CControlPass pass;
    // Trace: (ZENABLE,TRUE) gives 0. (ZENABLE,FALSE) appends at 1. (ZENABLE,TRUE) finds 0 again.
    // (CULLMODE,CW,1) then overwrites entry 1, leaving two entries.
    EXPECT_EQ(0, pass.SetRenderState(D3DRS_ZENABLE, TRUE));
    EXPECT_EQ(1, pass.SetRenderState(D3DRS_ZENABLE, FALSE));
    EXPECT_EQ(0, pass.SetRenderState(D3DRS_ZENABLE, TRUE));
    EXPECT_EQ(1, pass.SetRenderState(D3DRS_CULLMODE, D3DCULL_CW, 1));
    EXPECT_EQ(D3DRS_CULLMODE, pass.GetRenderStates()[1].state);
    EXPECT_EQ(2u, pass.GetRenderStates().size());

    EXPECT_EQ(0, pass.SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_ADD));
    EXPECT_EQ(1, pass.SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_ADD));
    EXPECT_EQ(1, pass.SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_ADD));
    // For sampler 0 AddressU, WRAP is found again at 0, while CLAMP, a different value, appends at
    // 1.
    EXPECT_EQ(0, pass.SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP));
    EXPECT_EQ(0, pass.SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP));
    EXPECT_EQ(1, pass.SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP));
    // Two null textures on stage 0 share one entry.
    EXPECT_EQ(0, pass.SetTexture(0, nullptr));
    EXPECT_EQ(0, pass.SetTexture(0, nullptr));
    EXPECT_EQ(1, pass.GetTextureCount());

    // A position past the end writes nothing.
    pass.SetRenderState(D3DRS_LIGHTING, TRUE, 5);
    EXPECT_EQ(2u, pass.GetRenderStates().size());
}

// Textures are made on the real device behind the wrapper. The caller owns the returned reference.
class ControlDeviceTest : public CEffectDeviceTest
{
protected:
    IDirect3DTexture9* CreateTexture()
    {
        IDirect3DTexture9* texture = nullptr;
        // A small 4x4 texture with one level in the managed pool is enough to be bound and read
        // back.
        Real()->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr);
        EXPECT_NE(nullptr, texture);
        return texture;
    }
};

TEST_F(ControlDeviceTest, PassAppliesStatesThroughTheWrapperAndTexturesDirectly)
{
    // The CReleaser drops the creation reference at scope end.
    IDirect3DTexture9* texture = CreateTexture();
    CReleaser<IDirect3DTexture9> release(texture);
    // Binding stage 2 first lets the test see the pass's "Texture[2]=NULL" clear it.
    m_pDevice->SetTexture(2, texture);

    // Both TextureFactor values are kept as separate entries, in order. ColorOp[9] names a stage
    // the wrapper does not cache.
    CControlTechnique technique = ParseOne("tech a{pass p0{TextureFactor=1; TextureFactor=2; ColorOp[1]=Modulate;"
                                           " ColorOp[9]=Add; MagFilter[2]=Point; Texture[1]=<T>; Texture[2]=NULL;}"
                                           " pass p1{}}");
    technique.SetTexture("T", texture);
    // Counts are reset so that only calls made by ApplyPass are counted.
    m_pDevice->ResetCounts();
    technique.ApplyPass(m_pDevice, 0);

    // Both texture factors in order, the later one in effect.
    std::vector<Dev::TCall> renderStates = m_pDevice->GetCalls(Dev::Call_SetRenderState);
    ASSERT_EQ(2u, renderStates.size());
    EXPECT_EQ(1u, renderStates[0].m_Args[1]);
    EXPECT_EQ(2u, renderStates[1].m_Args[1]);
    EXPECT_EQ(2u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EXPECT_EQ(DWORD(D3DTOP_MODULATE), m_pManager->GetTextureStageState(1, D3DTSS_COLOROP));
    // The stage the wrapper does not cache is left out.
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetTextureStageState));
    EXPECT_EQ(DWORD(D3DTEXF_POINT), m_pManager->GetSamplerState(2, D3DSAMP_MAGFILTER));

    IDirect3DBaseTexture9* bound = nullptr;
    // GetTexture adds a reference to the returned texture, so each non-null result is released.
    Real()->GetTexture(1, &bound);
    EXPECT_EQ(texture, bound);
    if (bound)
        bound->Release();
    bound = nullptr;
    Real()->GetTexture(2, &bound);
    EXPECT_EQ(nullptr, bound);
    if (bound)
        bound->Release();

    // Unchanged states cost nothing; an empty pass applies nothing.
    m_pDevice->ResetCounts();
    technique.ApplyPass(m_pDevice, 1);
    EXPECT_EQ(0u, m_pDevice->TotalCount());
    // Stage 1 is cleared so the texture is no longer bound to the device when the releaser frees
    // it.
    m_pDevice->SetTexture(1, nullptr);
}

// Validation first compares the number of texture stages a pass uses with the device's limit. Only
// when that check passes is ValidateDevice called.
TEST_F(ControlDeviceTest, ValidationChecksTextureStagesThenTheDevice)
{
    CControlTechnique two = ParseOne("tech two{pass p0{Texture[0]=NULL; Texture[1]=NULL;}}");
    CControlTechnique none = ParseOne("tech none{}");
    EXPECT_TRUE(two.Validate(m_pDevice));
    EXPECT_TRUE(none.Validate(m_pDevice));

    {
        CLogCapture log;
        // With a limit of one stage, the two-texture pass fails the stage check, so ValidateDevice
        // is never reached and its count stays 0.
        m_pDevice->LimitSimultaneousTextures(1);
        m_pDevice->ResetCounts();
        EXPECT_FALSE(two.Validate(m_pDevice));
        EXPECT_TRUE(log.Has("Validation technique failed\n"));
        EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_ValidateDevice));
        m_pDevice->LimitSimultaneousTextures(0);
    }
    {
        CLogCapture log;
        // The next ValidateDevice call fails, and the log names the technique and the error code.
        m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_CONFLICTINGRENDERSTATE, 1);
        EXPECT_FALSE(two.Validate(m_pDevice));
        EXPECT_TRUE(log.Has("ValidateDevice on tech two failed(Error: D3DERR_CONFLICTINGRENDERSTATE)\n"))
            << log.Text();
    }
}

// The counts below fit one ValidateDevice per pass that gets past the stage check, and a technique
// stops at its first failing pass.
TEST_F(ControlDeviceTest, SearchTakesTheFirstTechniqueThatValidatesAndIsNotExcluded)
{
    const char* text = "tech t0{pass p0{ZEnable=False;} pass p1{Texture[0]=NULL; Texture[1]=NULL;}}"
                       " tech t1{pass p0{Texture[0]=<T>;} pass p1{CullMode=CW;}}"
                       " tech t2{pass p0{}}";
    {
        CControlTechniqueList list;
        Parse(text, list);
        // With no limit, t0 validates and is returned as a copy.
        EXPECT_EQ("t0", list.FindValidTechnique(m_pDevice).GetName());
    }
    {
        // The second pass of t0 needs two stages: t1 and its variable come back.
        CControlTechniqueList list;
        Parse(text, list);
        m_pDevice->LimitSimultaneousTextures(1);
        m_pDevice->ResetCounts();
        CLogCapture log;
        // Traced: t0's p0 validates (call 1), then its p1 fails the stage check (the one log
        // line). t1's p0 and p1 make calls 2 and 3, and t1 is chosen with its <T> variable.
        CControlTechnique chosen = list.FindValidTechnique(m_pDevice);
        m_pDevice->LimitSimultaneousTextures(0);
        EXPECT_EQ("t1", chosen.GetName());
        EXPECT_TRUE(chosen.IsParsed());
        EXPECT_NE(nullptr, chosen.GetVariable("T"));
        EXPECT_EQ(1u, log.CountOf("Validation technique failed\n"));
        EXPECT_EQ(3u, m_pDevice->Count(Dev::Call_ValidateDevice));
        // The device keeps the states of the last pass tried.
        EXPECT_EQ(DWORD(D3DCULL_CW), m_pManager->GetRenderState(D3DRS_CULLMODE));
    }
    {
        // An excluded technique is still applied and validated first.
        CControlTechniqueList list;
        Parse(text, list);
        // Excluding t0 does not save its work: both of its passes reach ValidateDevice (calls 1
        // and 2), and t1 adds calls 3 and 4.
        list.ExcludeTechnique("t0");
        m_pDevice->ResetCounts();
        EXPECT_EQ("t1", list.FindValidTechnique(m_pDevice).GetName());
        EXPECT_EQ(4u, m_pDevice->Count(Dev::Call_ValidateDevice));
    }
    {
        CControlTechniqueList list;
        Parse(text, list);
        // Three failures are consumed by the first pass of t0, t1 and t2, one per technique. No
        // technique validates, so the result is a default technique.
        m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_CONFLICTINGRENDERSTATE, 3);
        CLogCapture log;
        CControlTechnique chosen = list.FindValidTechnique(m_pDevice);
        EXPECT_FALSE(chosen.IsParsed());
        EXPECT_EQ(0, chosen.GetPassCount());
        EXPECT_EQ(0, chosen.GetVariableCount());
        EXPECT_EQ("", chosen.GetName());
        EXPECT_EQ(3u, log.CountOf("ValidateDevice on tech"));
    }
}

// The shipped texts: techniques in order, texture entries per pass, placeholders.
TEST(ControlEffectTextTest, ShippedTextsParseCleanly)
{
    // Each case gives the effect's class name for the trace, its technique text, the techniques in
    // order with texture entries per pass, and the union of placeholder names across all
    // techniques.
    typedef std::vector<int> Passes;
    struct Technique
    {
        const char* name;
        Passes textures; // texture entries per pass
    };
    struct Case
    {
        const char* className;
        const char* text;
        std::vector<Technique> techniques;
        std::set<std::string> placeholders;
    } cases[] = {
        {"CDiffuseEffect",
         CDiffuseEffect::s_TechniqueText,
         {{"t0", {2}}, {"t1", {2}}, {"t2", {2}}, {"atirage128", {2}}},
         {"ATF", "Diff", "DTCC"}},
        {"CDiffuseAlphaEffect",
         CDiffuseAlphaEffect::s_TechniqueText,
         {{"t0", {2}}, {"t1", {2}}, {"atirage128", {2}}, {"tnotsupported", {2}}},
         {"ATF", "Diff", "DTCC", "Alpha", "ATCC"}},
        {"CDiffuseLightEffect",
         CDiffuseLightEffect::s_TechniqueText,
         {{"t0", {2}}, {"t1", {2}}, {"t2", {2}}, {"atirage128", {2}}},
         {"ATF", "Diff", "DTCC", "Light", "LTCC"}},
        {"CDiffuseEnvironmentEffect",
         CDiffuseEnvironmentEffect::s_TechniqueText,
         {{"t0", {2}}, {"t1", {2}}, {"t2", {1}}},
         {"ATF", "Diff", "DTCC", "Env"}},
        {"CEnvironmentEffect", CEnvironmentEffect::s_TechniqueText, {{"t0", {1}}}, {"Env"}},
        {"CDiffuseEnvironmentAlphaEffect",
         CDiffuseEnvironmentAlphaEffect::s_TechniqueText,
         {{"t0", {3}}, {"t1", {1, 2}}, {"SimpleEnvironment", {1}}},
         {"ATF", "Env", "EnvAlpha", "EATCC", "Diff", "DTCC"}},
        {"CDiffuseProjectionEffect",
         CDiffuseProjectionEffect::s_TechniqueText,
         {{"t0", {2}}, {"t1", {1}}},
         {"ATF", "Diff", "DTCC", "Projection"}},
        {"CAlphaProjectionEffect",
         CAlphaProjectionEffect::s_TechniqueText,
         {{"t0", {2}}},
         {"ATF", "Projection", "Alpha", "DTCC"}},
        {"CProjectionEffect", CProjectionEffect::s_TechniqueText, {{"t0", {1}}, {"t1", {1}}}, {"Projection"}},
        {"CDiffuseProjectionEnvironmentAlphaEffect",
         CDiffuseProjectionEnvironmentAlphaEffect::s_TechniqueText,
         {{"t0", {2, 2}}, {"t1", {2, 2}}, {"t2", {1}}},
         {"Diff", "DTCC", "Projection", "ATF", "Env", "EnvAlpha", "EATCC"}},
        {"CDiffuseLightEnvironmentEffect",
         CDiffuseLightEnvironmentEffect::s_TechniqueText,
         {{"t0", {2, 1}}, {"t1", {1}}},
         {"Diff", "DTCC", "Env", "ATF", "Light", "LightTCI"}},
        {"CDiffuseLightProjectionEffect",
         CDiffuseLightProjectionEffect::s_TechniqueText,
         {{"t0", {3}}, {"t1", {2, 1}}, {"t2", {1}}},
         {"ATF", "Diff", "DTCC", "Projection", "Light", "LTCC"}},
    };

    for (const Case& c : cases)
    {
        // The class name tags every failure inside the loop.
        SCOPED_TRACE(c.className);
        CControlTechniqueList list;
        EXPECT_EQ("", Parse(c.text, list));
        ASSERT_EQ(c.techniques.size(), list.GetTechniques().size());
        // Placeholder names are gathered from all techniques of the text, so a name shared by
        // several techniques is counted once.
        std::set<std::string> placeholders;
        for (size_t t = 0; t < c.techniques.size(); ++t)
        {
            const CControlTechnique& technique = *list.GetTechniques()[t];
            EXPECT_EQ(c.techniques[t].name, technique.GetName());
            EXPECT_TRUE(technique.IsParsed());
            Passes textures;
            for (const CControlPass& pass : technique.GetPasses())
            {
                // The texture count per pass is compared with the expected list, e.g. {2, 1} for
                // two passes.
                textures.push_back(pass.GetTextureCount());
                // Sampler statements are only addresses, and never placeholders.
                for (const CControlPass::SamplerStateEntry& entry : pass.GetSamplerStates())
                {
                    EXPECT_TRUE(entry.type == D3DSAMP_ADDRESSU || entry.type == D3DSAMP_ADDRESSV ||
                                entry.type == D3DSAMP_ADDRESSW);
                    EXPECT_TRUE(entry.value == D3DTADDRESS_WRAP || entry.value == D3DTADDRESS_CLAMP);
                }
            }
            EXPECT_EQ(c.techniques[t].textures, textures) << technique.GetName();
            for (const std::unique_ptr<CVariable>& variable : technique.GetVariables())
            {
                placeholders.insert(variable->m_Name);
                // This matches the check above: no shipped text assigns a placeholder to a sampler
                // statement.
                EXPECT_NE(CVariable::KindSamplerState, variable->GetKind());
            }
        }
        EXPECT_EQ(c.placeholders, placeholders);
    }
}

TEST(ControlEffectTextTest, ShippedTextDetails)
{
    // Only t0 and atirage128 of the diffuse text carry the texture factor.
    CControlTechniqueList diffuse;
    Parse(CDiffuseEffect::s_TechniqueText, diffuse);
    // Flags by technique position: t0, t1, t2, atirage128.
    const bool hasFactor[] = {true, false, false, true};
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(hasFactor[t], diffuse.GetTechniques()[t]->GetVariable("ATF") != nullptr) << t;
    // Diffuse t0 has a single pass holding one render state (the factor), nine stage states and
    // two sampler states.
    const CControlPass& t0 = diffuse.GetTechniques()[0]->GetPasses()[0];
    ASSERT_EQ(1u, t0.GetRenderStates().size());
    EXPECT_EQ(D3DRS_TEXTUREFACTOR, t0.GetRenderStates()[0].state);
    EXPECT_EQ(9u, t0.GetTextureStageStates().size());
    EXPECT_EQ(2u, t0.GetSamplerStates().size());

    // "FogEnable=False;" in the first pass of t1 sets nothing: three render states stay.
    CControlTechniqueList environmentAlpha;
    Parse(CDiffuseEnvironmentAlphaEffect::s_TechniqueText, environmentAlpha);
    const CControlPass& t1p0 = environmentAlpha.GetTechniques()[1]->GetPasses()[0];
    ASSERT_EQ(3u, t1p0.GetRenderStates().size());
    EXPECT_EQ(D3DRS_ALPHABLENDENABLE, t1p0.GetRenderStates()[0].state);
    EXPECT_EQ(DWORD(TRUE), t1p0.GetRenderStates()[0].value);
    EXPECT_EQ(DWORD(D3DBLEND_SRCALPHA), t1p0.GetRenderStates()[1].value);
    EXPECT_EQ(DWORD(D3DBLEND_INVSRCALPHA), t1p0.GetRenderStates()[2].value);

    // The plainest alpha technique has no placeholder and disables both stages.
    CControlTechniqueList diffuseAlpha;
    Parse(CDiffuseAlphaEffect::s_TechniqueText, diffuseAlpha);
    // Index 3 of the diffuse-alpha text is "tnotsupported", as listed in the previous test.
    const CControlTechnique& plain = *diffuseAlpha.GetTechniques()[3];
    EXPECT_EQ(0, plain.GetVariableCount());
    // Every stage state entry of its only pass carries D3DTOP_DISABLE.
    for (const CControlPass::TextureStageStateEntry& entry : plain.GetPasses()[0].GetTextureStageStates())
        EXPECT_EQ(DWORD(D3DTOP_DISABLE), entry.value);
}
} // namespace
