// Compiles small effect descriptions: roots, names in any case, state values
// through the name tables, variable references, stages, transforms, constant
// registers, Disabled elements and the message texts.
#include <Engine/Effect/EffectCompiler.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Exposes the declaration lists of the last pass read.
class TestCompiler : public EffectCompiler
{
public:
    const std::vector<ConstantDeclaration>& VertexConstants() const { return m_vertexConstants; }
    const std::vector<ConstantDeclaration>& PixelConstants() const { return m_pixelConstants; }
    const std::vector<SamplerDeclaration>& Samplers() const { return m_samplers; }
};

struct Compiled
{
    bool m_result;
    Effect m_effect;
    TestCompiler m_compiler;

    explicit Compiled(const std::string& text)
    {
        m_result = m_compiler.Compile(text.c_str(), text.size(), m_effect);
    }
    const std::vector<std::string>& Messages() const { return m_compiler.GetMessages(); }
    Pass& FirstPass() { return m_effect.GetTechnique(0).GetPass(0); }
};

// One effect with one technique "T" and one pass holding the given elements.
std::string PassText(const std::string& elements)
{
    return "<Effect><Name>E</Name><Technique><Name>T</Name><Pass>" + elements + "</Pass></Technique></Effect>";
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

DWORD FloatBits(float value)
{
    DWORD bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// A description nested deeper than any real one is refused with a log line before the
// recursive parser sees it; the effect stays as it was.
TEST(EffectCompilerTest, DeeplyNestedDescriptionIsRefused)
{
    // The name comes before the nesting so that a refused description can be told apart from one
    // whose name was read: after a refusal the name stays empty.
    std::string deep = "<Effect><Name>Deep</Name>";
    // Twenty thousand unclosed Technique tags are far past the 256-level limit named in the
    // expected log line.
    for (int i = 0; i < 20000; ++i)
        deep += "<Technique>";
    // Case one is plain depth. Case two puts a '>' inside a quoted attribute, so the depth scan
    // must skip quoted text and still refuse. Case three hides the whole nest in a comment, which
    // must not count, so that description compiles.
    const struct
    {
        std::string text;
        bool result;
    } cases[] = {
        {deep, false},
        {"<Effect><Name>Deep</Name><Technique x='>'>" + deep, false},
        {"<Effect><Name>Flat</Name><!--" + deep + "--></Effect>", true},
    };
    for (const auto& c : cases)
    {
        // Only log text written during this compile is inspected, taken as the suffix past the
        // length recorded here.
        const size_t logged = g_Log.GetText().size();
        Effect effect;
        EffectCompiler compiler;
        EXPECT_EQ(c.result, compiler.Compile(c.text.c_str(), c.text.size(), effect));
        const std::string log = g_Log.GetText().substr(logged);
        // The refusal line must appear exactly when Compile returns false, so its absence is
        // checked for the flat case too.
        EXPECT_EQ(!c.result, log.find("Error: effect description nested deeper than 256 levels") != std::string::npos)
            << log;
        // A refused compile leaves the effect as constructed, with an empty name. The flat case
        // reads its name and still has no techniques, because tags inside a comment are not
        // elements.
        EXPECT_EQ(c.result ? "Flat" : "", effect.GetName());
        EXPECT_EQ(0, effect.GetTechniqueCount());
    }
}

// Compile fails only when the text holds no root element named Effect in any letter case. Errors
// inside an effect, such as an unknown render state, still return true.
TEST(EffectCompilerTest, ReturnsFalseOnlyWithoutATopLevelEffect)
{
    struct Case
    {
        const char* text;
        bool result;
    } cases[] = {
        {"", false},
        {"not xml at all", false},
        {"<Material><Effect/></Material>", false},
        {"<?xml version=\"1.0\"?><!-- comment --><eFFECT/>", true},
        {"<Effect/>", true},
        {"<Effect><Technique><Pass><RenderState State=\"Nonsense\" Value=\"1\"/></Pass></Technique></Effect>", true},
    };
    for (const Case& c : cases)
    {
        Effect effect;
        EffectCompiler compiler;
        EXPECT_EQ(c.result, compiler.Compile(c.text, std::strlen(c.text), effect)) << c.text;
        // A failed compile adds no message; the failure shows only in the return value.
        if (!c.result)
        {
            EXPECT_TRUE(compiler.GetMessages().empty()) << c.text;
        }
    }

    // An effect with no children compiles to an empty name, no techniques and no condition pairs.
    Compiled empty("<Effect/>");
    EXPECT_TRUE(empty.m_effect.GetName().empty());
    EXPECT_EQ(0, empty.m_effect.GetTechniqueCount());
    EXPECT_TRUE(empty.m_effect.GetConditionPairs().empty());
}

// Laid out as our description files are: declaration, comments, a Description
// in windows-1251, schema attributes on the root.
TEST(EffectCompilerTest, CompilesADescriptionInOurFileLayout)
{
    // The comment and Description text are single-byte windows-1251 and must not stop the compile,
    // and the schema attributes on the root produce no message.
    Compiled c("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
               "<!-- \xCE\xEF\xE8\xF1\xE0\xED\xE8\xE5 -->\r\n"
               "<Effect xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"Effect.xsd\">\r\n"
               "  <Name>BasicDiffuseAlphaLight</Name>\r\n"
               "  <Description>\xD2\xE5\xEA\xF1\xF2\xF3\xF0\xE0 &amp; \xF1\xE2\xE5\xF2</Description>\r\n"
               "  <Condition><Texture>Diffuse</Texture><Texture>Light</Texture><Texture>Alpha</Texture></Condition>\r\n"
               "  <Technique><Name>First</Name>\r\n"
               "    <Pass>\r\n"
               "      <Stage>\r\n"
               "        <Texture Value=\"Variable:Diffuse\"/>\r\n"
               "        <TextureStageState State=\"ColorOp\" Value=\"Modulate\"/>\r\n"
               "        <TextureStageState State=\"ColorArg1\" Value=\"Texture\"/>\r\n"
               "        <TextureStageState State=\"ColorArg2\" Value=\"Diffuse\"/>\r\n"
               "        <TextureStageState State=\"TexCoordIndex\" Value=\"0\"/>\r\n"
               "        <SamplerState State=\"MipFilter\" Value=\"Linear\"/>\r\n"
               "      </Stage>\r\n"
               "      <Stage><Texture Value=\"Variable:Light\"/>"
               "<TextureStageState State=\"ColorOp\" Value=\"Modulate2X\"/>"
               "<TextureStageState State=\"TexCoordIndex\" Value=\"1\"/></Stage>\r\n"
               "      <Stage><TextureStageState State=\"ColorOp\" Value=\"Disable\"/></Stage>\r\n"
               "      <RenderState State=\"AlphaTestEnable\" Value=\"TRUE\"/>\r\n"
               "      <RenderState State=\"AlphaRef\" Value=\"0x80\"/>\r\n"
               "      <RenderState State=\"AlphaFunc\" Value=\"GreaterEqual\"/>\r\n"
               "    </Pass>\r\n"
               "  </Technique>\r\n"
               "  <Technique><Name>Without lightmap</Name><Pass><Stage>"
               "<Texture Value=\"Variable:Diffuse\"/></Stage></Pass></Technique>\r\n"
               "</Effect>\r\n");
    ASSERT_TRUE(c.m_result);
    EXPECT_TRUE(c.Messages().empty());
    EXPECT_EQ("BasicDiffuseAlphaLight", c.m_effect.GetName());
    // The condition textures were listed as Diffuse, Light, Alpha; the match is given them in
    // another order and still succeeds.
    EXPECT_TRUE(c.m_effect.MatchesMaps({"Alpha", "Diffuse", "Light"}));
    ASSERT_EQ(2, c.m_effect.GetTechniqueCount());
    EXPECT_EQ("Without lightmap", c.m_effect.GetTechnique(1).GetName());
    Pass& pass = c.FirstPass();
    // Seven texture stage states in document order: four from stage 0, two from stage 1 and one
    // from stage 2.
    EXPECT_EQ(7u, pass.GetTextureStageStates().size());
    // The last entry is the ColorOp Disable of the third Stage, so its stage index is 2.
    EXPECT_EQ(2u, pass.GetTextureStageStates()[6].m_stage);
    EXPECT_EQ(1u, pass.GetSamplerStates().size());
    // Only stages 0 and 1 have a Texture, and only stage 0 has a SamplerState.
    EXPECT_EQ(2u, pass.GetTextures().size());
    ASSERT_EQ(3u, pass.GetRenderStates().size());
    // The hex literal 0x80 is read into the local variable's DWORD, and GreaterEqual is mapped
    // through the comparison-function names.
    EXPECT_EQ(0x80u, pass.GetRenderStates()[1].m_pVariable->m_dwValue);
    EXPECT_EQ(DWORD(D3DCMP_GREATEREQUAL), pass.GetRenderStates()[2].m_pVariable->m_dwValue);
}

TEST(EffectCompilerTest, ReadsOnlyTheGivenLength)
{
    const std::string text = "<Effect><Name>A</Name></Effect><Effect><Name>B</Name></Effect>";
    Effect effect;
    EffectCompiler compiler;
    // The length stops right before the second Effect root, so only the first is read. With the
    // whole text the two roots would merge and B would win, as the next test shows.
    EXPECT_TRUE(compiler.Compile(text.c_str(), text.find("<Effect><Name>B"), effect));
    EXPECT_EQ("A", effect.GetName());
}

TEST(EffectCompilerTest, EffectRootsMergeAndNamesMatchInAnyCase)
{
    // Root, Name, Condition, Texture, Technique and Pass are matched in any case. Description and
    // unknown children such as Other are skipped without a message.
    Compiled c("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<effect><NAME>First</NAME><Description>ignored</Description>"
               "<condition><TEXTURE>Diffuse</TEXTURE><Texture Type=\"Cube\">Bump</Texture>"
               "<Texture><b/></Texture><Other>x</Other></condition>"
               "<technique><name>One</name><pass/></technique></effect>"
               "<!-- between -->"
               "<Effect><Name><![CDATA[Second]]></Name><Condition><Texture>Light</Texture></Condition>"
               "<Technique><Name>Two</Name><Pass/><Pass/></Technique></Effect>");
    ASSERT_TRUE(c.m_result);
    EXPECT_TRUE(c.Messages().empty());
    // Both roots are read into the same effect. The Name of the later root replaces the earlier
    // one, and CDATA content counts as the element's text.
    EXPECT_EQ("Second", c.m_effect.GetName());
    // Conditions append across roots. The Texture whose content is an element rather than text is
    // left out, and the Type attribute becomes the second member of the pair, empty when absent.
    const std::vector<Effect::Condition> expected = {{"Diffuse", ""}, {"Bump", "Cube"}, {"Light", ""}};
    EXPECT_EQ(expected, c.m_effect.GetConditionPairs());
    ASSERT_EQ(2, c.m_effect.GetTechniqueCount());
    EXPECT_EQ("One", c.m_effect.GetTechnique(0).GetName());
    EXPECT_EQ(1, c.m_effect.GetTechnique(0).GetPassCount());
    // Each technique records the effect name current when it was read, so One keeps First although
    // the effect ends up named Second.
    EXPECT_EQ("First", c.m_effect.GetTechnique(0).GetEffectName());
    EXPECT_EQ("Two", c.m_effect.GetTechnique(1).GetName());
    EXPECT_EQ(2, c.m_effect.GetTechnique(1).GetPassCount());
    EXPECT_EQ("Second", c.m_effect.GetTechnique(1).GetEffectName());
}

// A literal state value becomes the DWORD of the pass entry's local variable.
TEST(EffectCompilerTest, StateValuesReadByKind)
{
    // Each case builds one state element. A RenderState goes straight into the pass; the others go
    // into a second Stage, so the expected stage or sampler index is 1, not 0.
    struct Case
    {
        const char* element; // RenderState, TextureStageState or SamplerState
        const char* state;
        const char* value;
        DWORD expected;
        DWORD type;
    } cases[] = {
        {"RenderState", "AlphaRef", "010", 8, D3DRS_ALPHAREF},
        {"RenderState", "ALPHAREF", "0x1f", 31, D3DRS_ALPHAREF},
        {"RenderState", "alpharef", "12abc", 12, D3DRS_ALPHAREF},
        {"RenderState", "FogColor", "0xff808080", 0xff808080, D3DRS_FOGCOLOR},
        {"RenderState", "StencilRef", "-1", 0xffffffff, D3DRS_STENCILREF},
        {"RenderState", "FogStart", "1.5", 0x3fc00000, D3DRS_FOGSTART},
        {"RenderState", "DepthBias", "-0.5", 0xbf000000, D3DRS_DEPTHBIAS},
        {"RenderState", "PointSizeMin", "2", FloatBits(2.0f), D3DRS_POINTSIZE_MIN},
        {"RenderState", "PointScaleC", "0.25", FloatBits(0.25f), D3DRS_POINTSCALE_C},
        {"RenderState", "AlphaBlendEnable", "true", TRUE, D3DRS_ALPHABLENDENABLE},
        {"RenderState", "ZWriteEnable", "False", FALSE, D3DRS_ZWRITEENABLE},
        {"RenderState", "ZEnable", "UseW", D3DZB_USEW, D3DRS_ZENABLE},
        {"RenderState", "CullMode", "ccw", D3DCULL_CCW, D3DRS_CULLMODE},
        {"RenderState", "SrcBlend", "InvSrcAlpha", D3DBLEND_INVSRCALPHA, D3DRS_SRCBLEND},
        {"RenderState", "VertexBlend", "0Weights", D3DVBF_0WEIGHTS, D3DRS_VERTEXBLEND},
        {"RenderState", "DebugMonitorToken", "Disable", D3DDMT_DISABLE, D3DRS_DEBUGMONITORTOKEN},
        {"RenderState", "BlendOp", "RevSubtract", D3DBLENDOP_REVSUBTRACT, D3DRS_BLENDOP},
        {"RenderState", "StencilPass", "IncrSat", D3DSTENCILOP_INCRSAT, D3DRS_STENCILPASS},
        {"RenderState", "EmissiveMaterialSource", "Color2", D3DMCS_COLOR2, D3DRS_EMISSIVEMATERIALSOURCE},
        {"TextureStageState", "ColorOp", "Modulate", D3DTOP_MODULATE, D3DTSS_COLOROP},
        {"TextureStageState", "AlphaOp", "ModulateInvColorAddAlpha", D3DTOP_MODULATEINVCOLOR_ADDALPHA,
         D3DTSS_ALPHAOP},
        {"TextureStageState", "ColorArg1", "texture", D3DTA_TEXTURE, D3DTSS_COLORARG1},
        {"TextureStageState", "ResultArg", "Temp", D3DTA_TEMP, D3DTSS_RESULTARG},
        {"TextureStageState", "TextureTransformFlags", "count2|projected", D3DTTFF_COUNT2 | D3DTTFF_PROJECTED,
         D3DTSS_TEXTURETRANSFORMFLAGS},
        {"TextureStageState", "TexCoordIndex", "1", 1, D3DTSS_TEXCOORDINDEX},
        {"TextureStageState", "TexCoordIndex", "CameraSpaceNormal", D3DTSS_TCI_CAMERASPACENORMAL,
         D3DTSS_TEXCOORDINDEX},
        {"TextureStageState", "BumpEnvMat01", "0.5", FloatBits(0.5f), D3DTSS_BUMPENVMAT01},
        {"SamplerState", "MinFilter", "Linear", D3DTEXF_LINEAR, D3DSAMP_MINFILTER},
        {"SamplerState", "AddressU", "MirrorOnce", D3DTADDRESS_MIRRORONCE, D3DSAMP_ADDRESSU},
        {"SamplerState", "MipMapLodBias", "-0.5", 0xbf000000, D3DSAMP_MIPMAPLODBIAS},
        {"SamplerState", "MaxAnisotropy", "4", 4, D3DSAMP_MAXANISOTROPY},
    };
    for (const Case& c : cases)
    {
        const std::string entry =
            std::string("<") + c.element + " State=" + Quoted(c.state) + " Value=" + Quoted(c.value) + "/>";
        const bool isRender = std::strcmp(c.element, "RenderState") == 0;
        // The empty first Stage only advances the stage counter.
        Compiled compiled(PassText(isRender ? entry : "<Stage/><Stage>" + entry + "</Stage>"));
        SCOPED_TRACE(entry);
        EXPECT_TRUE(compiled.Messages().empty());
        ASSERT_EQ(1, compiled.m_effect.GetTechniqueCount());
        Pass& pass = compiled.FirstPass();
        EffectVariable* variable = nullptr;
        if (isRender)
        {
            ASSERT_EQ(1u, pass.GetRenderStates().size());
            // The state name is matched in any case and mapped to the D3D enumerator stored in the
            // entry.
            EXPECT_EQ(c.type, DWORD(pass.GetRenderStates()[0].m_state));
            variable = pass.GetRenderStates()[0].m_pVariable.get();
            // A literal value gets a local variable with this fixed name instead of a technique
            // variable.
            EXPECT_EQ("LocalRenderState", variable->GetName());
        }
        else if (std::strcmp(c.element, "TextureStageState") == 0)
        {
            ASSERT_EQ(1u, pass.GetTextureStageStates().size());
            EXPECT_EQ(1u, pass.GetTextureStageStates()[0].m_stage);
            EXPECT_EQ(c.type, DWORD(pass.GetTextureStageStates()[0].m_type));
            variable = pass.GetTextureStageStates()[0].m_pVariable.get();
        }
        else
        {
            ASSERT_EQ(1u, pass.GetSamplerStates().size());
            EXPECT_EQ(1u, pass.GetSamplerStates()[0].m_sampler);
            EXPECT_EQ(c.type, DWORD(pass.GetSamplerStates()[0].m_type));
            variable = pass.GetSamplerStates()[0].m_pVariable.get();
        }
        // Integers honour base prefixes, as the cases show: 010 is octal 8, 0x1f is 31, text after
        // the digits as in 12abc is ignored, and -1 wraps to 0xffffffff. Float states store the
        // float's bits, e.g. 1.5 as 0x3fc00000 and -0.5 as 0xbf000000.
        EXPECT_EQ(c.expected, variable->m_dwValue);
        // Every literal, whether integer, float, boolean word or enumeration name, yields a
        // variable of DWORD type.
        EXPECT_EQ(EffectVariable::TVDWORD, variable->GetType());
    }
}

// Each bad entry gives exactly one message and leaves no state entry behind. Values are compared
// whole with no trimming, so leading or trailing spaces and spaces around '|' fail. The expected
// names are listed in upper case, sorted and joined by ', '.
TEST(EffectCompilerTest, RejectedStatesWriteWhatWasExpected)
{
    // The full list of texture operation names that the ColorOp message is expected to end with.
    const std::string operations =
        "ADD, ADDSIGNED, ADDSIGNED2X, ADDSMOOTH, BLENDCURRENTALPHA, BLENDDIFFUSEALPHA, BLENDFACTORALPHA, "
        "BLENDTEXTUREALPHA, BLENDTEXTUREALPHAPM, BUMPENVMAP, BUMPENVMAPLUMINANCE, DISABLE, DOTPRODUCT3, LERP, "
        "MODULATE, MODULATE2X, MODULATE4X, MODULATEALPHAADDCOLOR, MODULATECOLORADDALPHA, MODULATEINVALPHAADDCOLOR, "
        "MODULATEINVCOLORADDALPHA, MULTIPLYADD, PREMODULATE, SELECTARG1, SELECTARG2, SUBTRACT";
    struct Case
    {
        const char* entry;
        std::string message;
    } cases[] = {
        {"<RenderState State=\"AlphaBlendEnable\" Value=\"yes\"/>", "Error: Find: yes; expected: TRUE or FALSE."},
        {"<RenderState State=\"AlphaRef\" Value=\"abc\"/>", "Error: Find: abc; expected: dec or hex number."},
        {"<RenderState State=\"FogEnd\" Value=\"far\"/>", "Error: Find: far; expected: float number."},
        {"<RenderState State=\"ZEnable\" Value=\" TRUE\"/>", "Error: Find:  TRUE; expected: FALSE, TRUE, USEW."},
        {"<RenderState State=\"SrcBlend\" Value=\"BlendFactor\"/>",
         "Error: Find: BlendFactor; expected: BOTHINVSRCALPHA, BOTHSRCALPHA, DESTALPHA, DESTCOLOR, INVDESTALPHA, "
         "INVDESTCOLOR, INVSRCALPHA, INVSRCCOLOR, ONE, SRCALPHA, SRCALPHASAT, SRCCOLOR, ZERO."},
        {"<Stage><TextureStageState State=\"ColorOp\" Value=\"Modulate \"/></Stage>",
         "Error: Find: Modulate ; expected: " + operations + "."},
        {"<Stage><TextureStageState State=\"ColorArg1\" Value=\"Texture|Complement\"/></Stage>",
         "Error: Find: Texture|Complement; expected: CURRENT, DIFFUSE, SELECTMASK, SPECULAR, TEMP, TEXTURE, "
         "TFACTOR."},
        {"<Stage><TextureStageState State=\"TextureTransformFlags\" Value=\"COUNT2 | PROJECTED\"/></Stage>",
         "Error: Find: COUNT2 | PROJECTED; expected: COUNT1, COUNT1|PROJECTED, COUNT2, COUNT2|PROJECTED, COUNT3, "
         "COUNT3|PROJECTED, COUNT4, COUNT4|PROJECTED, DISABLE, PROJECTED."},
        {"<Stage><TextureStageState State=\"TexCoordIndex\" Value=\"Sphere\"/></Stage>",
         "Error: Find: Sphere; expected: Dec or Hex number or CAMERASPACENORMAL, CAMERASPACEPOSITION, "
         "CAMERASPACEREFLECTIONVECTOR."},
        {"<Stage><TextureStageState State=\"Bogus\" Value=\"1\"/></Stage>",
         "Error: Find: Bogus; expected: ALPHAARG0, ALPHAARG1, ALPHAARG2, ALPHAOP, BUMPENVLOFFSET, BUMPENVLSCALE, "
         "BUMPENVMAT00, BUMPENVMAT01, BUMPENVMAT10, BUMPENVMAT11, COLORARG0, COLORARG1, COLORARG2, COLOROP, "
         "RESULTARG, TEXCOORDINDEX, TEXTURETRANSFORMFLAGS."},
        {"<Stage><SamplerState State=\"SRGBTexture\" Value=\"1\"/></Stage>",
         "Error: Find: SRGBTexture; expected: ADDRESSU, ADDRESSV, ADDRESSW, BORDERCOLOR, MAGFILTER, MAXANISOTROPY, "
         "MAXMIPLEVEL, MINFILTER, MIPFILTER, MIPMAPLODBIAS."},
        {"<Stage><SamplerState State=\"MagFilter\" Value=\"Gaussian\"/></Stage>",
         "Error: Find: Gaussian; expected: ANISOTROPIC, LINEAR, NONE, POINT."},
        {"<RenderState state=\"ZEnable\" Value=\"TRUE\"/>", "Error in RenderState: missing attribute 'State'\n"},
        {"<RenderState State=\"ZEnable\"/>", "Error in RenderState: missing attribute 'Value'\n"},
        {"<Stage><SamplerState State=\"MinFilter\"/></Stage>", "Error in SamplerState: missing attribute 'Value'\n"},
    };
    // Attribute names, unlike element names and values, are case-sensitive: the lower-case state
    // attribute is reported as a missing State. The missing-attribute messages end in a newline;
    // the Find messages do not.
    for (const Case& c : cases)
    {
        Compiled compiled(PassText(c.entry));
        SCOPED_TRACE(c.entry);
        ASSERT_EQ(1u, compiled.Messages().size());
        EXPECT_EQ(c.message, compiled.Messages()[0]);
        Pass& pass = compiled.FirstPass();
        // A rejected name or value adds no entry to any of the three state lists.
        EXPECT_TRUE(pass.GetRenderStates().empty());
        EXPECT_TRUE(pass.GetTextureStageStates().empty());
        EXPECT_TRUE(pass.GetSamplerStates().empty());
    }
}

TEST(EffectCompilerTest, RenderStateNamesAreTheListedOnes)
{
    // ScissorTestEnable is not among the accepted render state names, so the message lists all of
    // them.
    Compiled c(PassText("<RenderState State=\"ScissorTestEnable\" Value=\"TRUE\"/>"));
    ASSERT_EQ(1u, c.Messages().size());
    const std::string& message = c.Messages()[0];
    // The list starts right after the prefix in alphabetical order, and names appear without the
    // D3D underscores, e.g. POINTSIZEMIN.
    EXPECT_EQ(0u, message.find("Error: Find: ScissorTestEnable; expected: ALPHABLENDENABLE, ALPHAFUNC, "));
    EXPECT_NE(std::string::npos, message.find(", POINTSIZEMIN, POINTSPRITEENABLE, "));
    // SlopeScaleDepthBias is absent from the list even though DepthBias is accepted.
    EXPECT_EQ(std::string::npos, message.find("SLOPESCALEDEPTHBIAS"));
    EXPECT_EQ(std::string::npos, message.find("POINTSIZE_MIN"));
    // 69 names joined by ", ".
    size_t commas = 0;
    // The prefix holds no comma, so each comma counted separates two names.
    for (char ch : message)
        commas += ch == ',';
    EXPECT_EQ(68u, commas);
}

TEST(EffectCompilerTest, VariableReferencesAreDeclaredForTheirPass)
{
    // A Variable: value makes the entry point at a technique variable instead of a local one. The
    // prefix and the element names match in any case.
    Compiled c("<Effect><Name>E</Name><Technique>"
               "<Pass><RenderState State=\"ZEnable\" Value=\"Variable:DepthOn\"/></Pass>"
               "<Pass><RENDERSTATE State=\"ZWriteEnable\" Value=\"VARIABLE:DepthOn\"/>"
               "<RenderState State=\"TextureFactor\" Value=\"variable:Diffuse\"/>"
               "<RenderState State=\"AlphaRef\" Value=\"Variable:\"/>"
               "<Stage><TextureStageState State=\"ColorOp\" Value=\"Variable:Op\"/>"
               "<SamplerState State=\"MinFilter\" Value=\"Variable:Filter\"/></Stage></Pass>"
               "</Technique></Effect>");
    EXPECT_TRUE(c.Messages().empty());
    Technique& technique = c.m_effect.GetTechnique(0);
    ASSERT_EQ(2, technique.GetPassCount());

    const Pass::RenderStateEntry& first = technique.GetPass(0).GetRenderStates()[0];
    EXPECT_EQ(D3DRS_ZENABLE, first.m_state);
    EXPECT_EQ(technique.GetVariablePtr("DepthOn"), first.m_pVariable);
    // A variable that is only referenced has no value yet: a DWORD of 0, undefined type, and the
    // name of the effect being read.
    EXPECT_EQ(0u, first.m_pVariable->m_dwValue);
    EXPECT_EQ(EffectVariable::TVUndefined, first.m_pVariable->GetType());
    EXPECT_EQ("E", first.m_pVariable->GetEffectName());

    const Pass& second = technique.GetPass(1);
    ASSERT_EQ(3u, second.GetRenderStates().size());
    // Two passes naming DepthOn share one variable object.
    EXPECT_EQ(first.m_pVariable, second.GetRenderStates()[0].m_pVariable);
    EXPECT_EQ("Diffuse", second.GetRenderStates()[1].m_pVariable->GetName());
    // Variable: with nothing after it still declares a variable, named by the empty string.
    EXPECT_EQ("", second.GetRenderStates()[2].m_pVariable->GetName());
    EXPECT_EQ(technique.GetVariablePtr("Op"), second.GetTextureStageStates()[0].m_pVariable);
    EXPECT_EQ(technique.GetVariablePtr("Filter"), second.GetSamplerStates()[0].m_pVariable);

    // Usage is recorded per pass index, so DepthOn counts for both passes and Diffuse only for
    // pass 1.
    EXPECT_TRUE(technique.IsVariableUsedInPass(0, "DepthOn"));
    EXPECT_TRUE(technique.IsVariableUsedInPass(1, "DepthOn"));
    EXPECT_FALSE(technique.IsVariableUsedInPass(0, "Diffuse"));
    EXPECT_TRUE(technique.IsVariableUsedInPass(1, "Diffuse"));
    EXPECT_TRUE(technique.IsVariableUsed(""));
    // Variable lookups are case-sensitive: diffuse does not find Diffuse.
    EXPECT_FALSE(technique.IsVariableUsed("diffuse"));
}

TEST(EffectCompilerTest, VariableReferenceSyntax)
{
    struct Case
    {
        const char* value;
        bool isReference;
        const char* name;
    } cases[] = {
        {"Variable:Diffuse", true, "Diffuse"}, {"variable:Diffuse", true, "Diffuse"},
        {"Variable:", true, ""},               {"Variable: Spaced Name ", true, " Spaced Name "},
        {"Variable", false, "untouched"},      {" Variable:X", false, "untouched"},
        {"Var:X", false, "untouched"},         {"", false, "untouched"},
    };
    for (const Case& c : cases)
    {
        std::string name = "untouched";
        // IsVariableReference looks for a case-insensitive Variable: prefix at the very start. On
        // a match it writes everything after the colon into the name, spaces included; otherwise
        // the name is left as it was.
        EXPECT_EQ(c.isReference, IsVariableReference(c.value, name)) << c.value;
        EXPECT_EQ(c.name, name) << c.value;
    }
}

TEST(EffectCompilerTest, StagesCountEveryStageElement)
{
    // Every Stage element advances the stage index by one, whatever its case or content, so the
    // five stages here are 0 to 4.
    Compiled c(PassText("<Stage/>"
                        "<Stage><TextureStageState State=\"ColorOp\" Value=\"Disable\"/><Disabled/>"
                        "<TextureStageState State=\"AlphaOp\" Value=\"Disable\"/></Stage>"
                        "<stage><Texture Value=\"Variable:Diffuse\"/>"
                        "<SamplerState State=\"AddressU\" Value=\"Clamp\"/></stage>"
                        "<Stage><Texture Value=\"0\"/></Stage>"
                        "<Stage><Texture Value=\"Variable:Bump\"/></Stage>"));
    ASSERT_EQ(1u, c.Messages().size());
    // The only message is for the Texture whose value is the literal 0, and that Texture is not
    // added.
    EXPECT_EQ("Warning: Texture value is not a variable(\"0\").", c.Messages()[0]);

    Pass& pass = c.FirstPass();
    // Disabled inside stage 1 ends the reading of that stage, so AlphaOp after it is dropped while
    // ColorOp before it stays.
    ASSERT_EQ(1u, pass.GetTextureStageStates().size());
    EXPECT_EQ(1u, pass.GetTextureStageStates()[0].m_stage);
    EXPECT_EQ(D3DTSS_COLOROP, pass.GetTextureStageStates()[0].m_type);
    ASSERT_EQ(1u, pass.GetSamplerStates().size());
    // The AddressU sampler state sits in the third Stage, index 2.
    EXPECT_EQ(2u, pass.GetSamplerStates()[0].m_sampler);
    ASSERT_EQ(2u, pass.GetTextures().size());
    // Textures keep their stage index: 2 for Diffuse and 4 for Bump. Stage 3, holding the literal,
    // has none.
    EXPECT_EQ(2u, pass.GetTextures()[0].m_stage);
    EXPECT_EQ(c.m_effect.GetTechnique(0).GetVariablePtr("Diffuse"), pass.GetTextures()[0].m_pVariable);
    EXPECT_EQ(4u, pass.GetTextures()[1].m_stage);

    // Each variable Texture also declares a sampler with its stage and variable name, kept for the
    // last pass read.
    ASSERT_EQ(2u, c.m_compiler.Samplers().size());
    EXPECT_EQ(2, c.m_compiler.Samplers()[0].m_stage);
    EXPECT_EQ("Diffuse", c.m_compiler.Samplers()[0].m_name);
    EXPECT_EQ(4, c.m_compiler.Samplers()[1].m_stage);
    EXPECT_EQ("Bump", c.m_compiler.Samplers()[1].m_name);
}

TEST(EffectCompilerTest, APassOfMoreThanEightStagesIsLeftOutWithAMessage)
{
    // The device wrapper keeps eight texture stages and samplers.
    std::string eight;
    for (int i = 0; i < 8; ++i)
        eight += "<Stage><TextureStageState State=\"ColorOp\" Value=\"Modulate\"/></Stage>";
    // Nine stages are one over the limit; the third pass adds a tenth.
    const std::string nine = eight + "<Stage><Texture Value=\"Variable:Ninth\"/></Stage>";
    Compiled c("<Effect><Name>E</Name><Technique><Name>T</Name>"
               "<Pass>" + eight + "</Pass>"
               "<Pass>" + nine + "</Pass>"
               "<Pass>" + nine + "<Stage/></Pass>"
               "<Pass><RenderState State=\"ZEnable\" Value=\"TRUE\"/></Pass>"
               "</Technique></Effect>");
    std::string all;
    for (const std::string& message : c.Messages())
        all += message;
    // There are two messages, one for the nine-stage pass and one for the ten-stage pass.
    ASSERT_EQ(2u, c.Messages().size()) << all;
    EXPECT_EQ("Error in Pass: more than 8 Stage elements; the pass is left out\n", c.Messages()[0]);
    ASSERT_EQ(1, c.m_effect.GetTechniqueCount());
    Technique& technique = c.m_effect.GetTechnique(0);
    // The eight-stage pass and the render state pass remain, as indices 0 and 1.
    ASSERT_EQ(2, technique.GetPassCount());
    EXPECT_EQ(8u, technique.GetPass(0).GetTextureStageStates().size());
    // Eight stages are indexed 0 to 7.
    EXPECT_EQ(7u, technique.GetPass(0).GetTextureStageStates()[7].m_stage);
    EXPECT_EQ(1u, technique.GetPass(1).GetRenderStates().size());
}

TEST(EffectCompilerTest, TransformsNeedAListedNameAndAVariable)
{
    // A Transform needs a State from the listed names, matched in any case, and a Variable: value;
    // a refused Transform adds no entry.
    Compiled c(PassText("<Transform State=\"View\" Value=\"Variable:ViewMatrix\"/>"
                        "<Transform State=\"texture3\" Value=\"Variable:TexMatrix\"/>"
                        "<Transform State=\"World\" Value=\"Variable:WorldMatrix\"/>"
                        "<Transform State=\"Projection\" Value=\"1\"/>"
                        "<Transform Value=\"Variable:X\"/>"));
    // Messages come in element order: the unknown World, the literal Projection value, then the
    // missing State.
    const std::vector<std::string> expected = {
        "Error: Find World; Expected: PROJECTION, TEXTURE0, TEXTURE1, TEXTURE2, TEXTURE3, TEXTURE4, TEXTURE5, "
        "TEXTURE6, TEXTURE7, VIEW\n",
        "Transformation value must be variable\n", "Error in Transform: missing attribute 'State'\n"};
    EXPECT_EQ(expected, c.Messages());

    Pass& pass = c.FirstPass();
    // Only View and texture3 are kept, mapped to their D3D transform states.
    ASSERT_EQ(2u, pass.GetTransforms().size());
    EXPECT_EQ(D3DTS_VIEW, pass.GetTransforms()[0].m_state);
    EXPECT_EQ(c.m_effect.GetTechnique(0).GetVariablePtr("ViewMatrix"), pass.GetTransforms()[0].m_pVariable);
    EXPECT_EQ(D3DTS_TEXTURE3, pass.GetTransforms()[1].m_state);
    // The refused World transform does not declare its variable.
    EXPECT_FALSE(c.m_effect.GetTechnique(0).IsVariableUsed("WorldMatrix"));
}

// A constant without Register takes the next register after the previous one, and Register sets
// the counter. Matrix takes 4 registers, Float4 1, Float4Array n, MatrixArray 4n and
// MatrixArray4x3 3n.
TEST(EffectCompilerTest, ConstantRegistersFollowOneAnother)
{
    // In the second case, Float4Array 8 takes registers 0 to 7 and MatrixArray 2 takes eight
    // registers from 8. MatrixArray4x3 33 then has 99 elements at 16, so the Float4 lands at 16 +
    // 99 = 115.
    struct Case
    {
        const char* constants;
        std::vector<UINT> registers;    // of the pass entries, in order
        std::vector<UINT> counts;       // element counts of the pass entries
        size_t messages;
    } cases[] = {
        {"<VertexShaderConstant Type=\"Matrix\" Value=\"Variable:A\"/>"
         "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:B\"/>"
         "<VertexShaderConstant Register=\"10\" Type=\"float4\" Value=\"Variable:C\"/>"
         "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:D\"/>",
         {0, 4, 10, 11}, {1, 1, 1, 1}, 0},
        {"<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"8\" Value=\"Variable:A\"/>"
         "<VertexShaderConstant Type=\"MatrixArray\" ArraySize=\"2\" Value=\"Variable:B\"/>"
         "<VertexShaderConstant Type=\"MatrixArray4x3\" ArraySize=\"33\" Value=\"Variable:C\"/>"
         "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:D\"/>",
         {0, 8, 16, 115}, {8, 2, 99, 1}, 0},
        // An ArraySize that is no number: no elements, no registers.
        {"<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"many\" Value=\"Variable:A\"/>"
         "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:B\"/>",
         {0, 0}, {0, 1}, 0},
        // An array size below 0 or past the 256 registers is refused and takes no registers.
        {"<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"-1\" Value=\"Variable:A\"/>"
         "<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"4294967295\" Value=\"Variable:B\"/>"
         "<VertexShaderConstant Type=\"MatrixArray\" ArraySize=\"65\" Value=\"Variable:C\"/>"
         "<VertexShaderConstant Type=\"MatrixArray4x3\" ArraySize=\"86\" Value=\"Variable:D\"/>"
         "<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"99999999999999999999\" Value=\"Variable:E\"/>"
         "<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"256\" Value=\"Variable:F\"/>",
         {0}, {256}, 5},
        {"<VertexShaderConstant Type=\"MatrixArray\" ArraySize=\"64\" Value=\"Variable:A\"/>"
         "<VertexShaderConstant Type=\"MatrixArray4x3\" ArraySize=\"85\" Value=\"Variable:B\"/>",
         {0, 256}, {64, 255}, 0},
        // A rejected Type takes no registers.
        {"<VertexShaderConstant Type=\"Float3\" Value=\"Variable:A\"/>"
         "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:B\"/>",
         {0}, {1}, 1},
        // A rejected Value still takes its registers.
        {"<VertexShaderConstant Type=\"Matrix\" Value=\"1, 2, 3, 4\"/>"
         "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:B\"/>",
         {4}, {1}, 1},
        // After an unreadable Register the counter goes on from -1.
        {"<VertexShaderConstant Register=\"c5\" Type=\"Matrix\" Value=\"Variable:A\"/>"
         "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:B\"/>",
         {3}, {1}, 1},
        // Literal vectors take registers and hold no element count.
        {"<VertexShaderConstant Register=\"0x10\" Type=\"Float4\" Value=\"(1,2,3,4)\"/>"
         "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:B\"/>",
         {16, 17}, {0, 1}, 0},
    };
    // In the limit case, -1, 4294967295, MatrixArray 65 (260 registers), MatrixArray4x3 86 (258)
    // and the overflowing number are refused, giving five messages. Float4Array 256 fits exactly
    // and starts at 0, since the refused entries took nothing. The next case checks each entry's
    // own size: 64 matrices fill 0 to 255, and 85 4x3 matrices (255 registers) start at 256.
    for (const Case& c : cases)
    {
        Compiled compiled(PassText(c.constants));
        SCOPED_TRACE(c.constants);
        // The unreadable Register c5 sets the counter to -1 and drops its Matrix with a message,
        // so B starts at -1 + 4 = 3. The refused literal Matrix list still advances from 0 to 4.
        // Register 0x10 is 16, so B follows at 17.
        EXPECT_EQ(c.messages, compiled.Messages().size());
        std::vector<UINT> registers, counts;
        for (const Pass::ShaderConstantEntry& entry : compiled.FirstPass().GetVertexShaderConstants())
        {
            registers.push_back(entry.m_firstRegister);
            // The element count is the array length in vectors or matrices. It is 1 for a single
            // variable and 0 for a literal or an unreadable ArraySize.
            counts.push_back(entry.m_elementCount);
        }
        EXPECT_EQ(c.registers, registers);
        EXPECT_EQ(c.counts, counts);
    }
}

TEST(EffectCompilerTest, ConstantVariablesAndDeclarations)
{
    // The vertex registers here are ViewProjection 0 to 3, Bones 4 to 102, Palette 103 to 110 and
    // the literal at 111.
    Compiled c(PassText(
        "<VertexShaderConstant Type=\"Matrix\" Value=\"Variable:ViewProjection\"/>"
        "<VertexShaderConstant Type=\"MatrixArray4x3\" ArraySize=\"33\" Value=\"Variable:Bones\"/>"
        "<VertexShaderConstant Type=\"MatrixArray\" ArraySize=\"2\" Value=\"Variable:Palette\"/>"
        "<VertexShaderConstant Type=\"Float4\" Value=\"(0.5, 0.5, 0.5, 0.25)\"/>"
        "<PixelShaderConstant Type=\"Float4\" Value=\"Variable:Tint\" Params=\"TintAll\" ParamY=\"TintY\"/>"
        "<PixelShaderConstant Type=\"Float4\" Value=\"Variable:Tint\" ParamX=\"Other\"/>"
        "<PixelShaderConstant Type=\"Float4\" Value=\"( -1,2.5,  3,4)trailing\"/>"));
    EXPECT_TRUE(c.Messages().empty());
    Technique& technique = c.m_effect.GetTechnique(0);
    Pass& pass = c.FirstPass();

    const std::vector<Pass::ShaderConstantEntry>& vertex = pass.GetVertexShaderConstants();
    ASSERT_EQ(4u, vertex.size());
    EXPECT_EQ(Pass::ConstantMatrix, vertex[0].m_kind);
    EXPECT_EQ(technique.GetVariablePtr("Bones"), vertex[1].m_pVariable);
    // A MatrixArray4x3 variable is typed as a vector array of 3 × 33 = 99 elements with nothing
    // stored yet. A MatrixArray variable keeps its matrix count of 2, and a plain Matrix reference
    // leaves the type undefined.
    EXPECT_EQ(99u, vertex[1].m_pVariable->GetArraySize());
    EXPECT_EQ(EffectVariable::TVVectorArray, vertex[1].m_pVariable->GetType());
    EXPECT_EQ(0u, vertex[1].m_pVariable->GetVectorArrayCount());
    EXPECT_EQ(EffectVariable::TVMatrixArray, vertex[2].m_pVariable->GetType());
    EXPECT_EQ(2u, vertex[2].m_pVariable->GetArraySize());
    EXPECT_EQ(EffectVariable::TVUndefined, vertex[0].m_pVariable->GetType());

    EXPECT_EQ(111u, vertex[3].m_firstRegister);
    EXPECT_EQ(Pass::ConstantFloat4, vertex[3].m_kind);
    // A literal vector, with spaces allowed around its numbers, gets a local vector variable with
    // an empty effect name and is not recorded as a used technique variable.
    EXPECT_EQ("LocalVertexShaderConstant", vertex[3].m_pVariable->GetName());
    EXPECT_EQ("", vertex[3].m_pVariable->GetEffectName());
    EXPECT_EQ(EffectVariable::TVVector, vertex[3].m_pVariable->GetType());
    EXPECT_EQ(D3DXVECTOR4(0.5f, 0.5f, 0.5f, 0.25f), vertex[3].m_pVariable->m_vValue);
    EXPECT_FALSE(technique.IsVariableUsed("LocalVertexShaderConstant"));

    const std::vector<Pass::ShaderConstantEntry>& pixel = pass.GetPixelShaderConstants();
    ASSERT_EQ(3u, pixel.size());
    EXPECT_EQ(0u, pixel[0].m_firstRegister);
    EXPECT_EQ(1u, pixel[1].m_firstRegister);
    // Two constants naming Tint take successive pixel registers but share one variable.
    EXPECT_EQ(pixel[0].m_pVariable, pixel[1].m_pVariable);
    EXPECT_EQ("LocalPixelShaderConstant", pixel[2].m_pVariable->GetName());
    // Text after the closing parenthesis is ignored.
    EXPECT_EQ(D3DXVECTOR4(-1.0f, 2.5f, 3.0f, 4.0f), pixel[2].m_pVariable->m_vValue);

    // Params fills all four parameter names, and ParamY then replaces Y. The later Tint entry's
    // ParamX does not replace the first entry's value.
    const VariableEntry& tint = technique.GetVariables().at("Tint");
    EXPECT_EQ("TintAll", tint.ParamX);
    EXPECT_EQ("TintY", tint.ParamY);
    EXPECT_EQ("TintAll", tint.ParamZ);
    EXPECT_EQ("TintAll", tint.ParamW);

    // Only variable constants are declared, so the literal vector adds none. That leaves three
    // vertex declarations and two pixel ones, with the repeated Tint counted twice.
    const std::vector<ConstantDeclaration>& declarations = c.m_compiler.VertexConstants();
    ASSERT_EQ(3u, declarations.size());
    // The declaration records register 4, the Type text as written, the variable name and the
    // element count of 99.
    EXPECT_EQ(4, declarations[1].m_register);
    EXPECT_EQ("MatrixArray4x3", declarations[1].m_type);
    EXPECT_EQ("Bones", declarations[1].m_name);
    EXPECT_EQ(99, declarations[1].m_count);
    EXPECT_EQ(2u, c.m_compiler.PixelConstants().size());
}

TEST(EffectCompilerTest, ConstantMessages)
{
    struct Case
    {
        const char* constant;
        const char* message;
    } cases[] = {
        {"<VertexShaderConstant Type=\"Vector\" Value=\"Variable:A\"/>",
         "Error in VertexShaderConstant->Type: Find Vector; Expected \"Matrix\", \"Float4\", \"MatrixArray\", "
         "\"MatrixArray4x3\" or \"Float4Array\"\n"},
        {"<PixelShaderConstant Register=\"-1\" Type=\"Float4\" Value=\"Variable:A\"/>",
         "Error in PixelShaderConstant->Register: Find -1; Expected Integer\n"},
        {"<PixelShaderConstant Type=\"Float4\" Value=\"(1, 2, 3)\"/>",
         "Error in PixelShaderConstant->Value: Find (1, 2, 3); Expected variable or vector\n"},
        {"<VertexShaderConstant Value=\"Variable:A\"/>", "Error in VertexShaderConstant: missing attribute 'Type'\n"},
        {"<PixelShaderConstant Type=\"Float4\"/>", "Error in PixelShaderConstant: missing attribute 'Value'\n"},
    };
    // Each of these constants adds one message and no entry, and leaves A undeclared. Register -1
    // is refused as not an integer, and a three-number vector as neither a variable nor a vector.
    for (const Case& c : cases)
    {
        Compiled compiled(PassText(c.constant));
        SCOPED_TRACE(c.constant);
        ASSERT_EQ(1u, compiled.Messages().size());
        EXPECT_EQ(c.message, compiled.Messages()[0]);
        EXPECT_TRUE(compiled.FirstPass().GetVertexShaderConstants().empty());
        EXPECT_TRUE(compiled.FirstPass().GetPixelShaderConstants().empty());
        EXPECT_FALSE(compiled.m_effect.GetTechnique(0).IsVariableUsed("A"));
    }
}

TEST(EffectCompilerTest, DisabledLeavesOutItsElement)
{
    // Disabled in a technique or pass drops that element whatever its position or letter case, and
    // adds no message.
    Compiled c("<Effect><Name>E</Name>"
               "<Technique><Name>Off</Name><Pass/><Disabled/></Technique>"
               "<Technique><Name>On</Name>"
               "<Pass><RenderState State=\"ZEnable\" Value=\"Variable:A\"/></Pass>"
               "<Pass><RenderState State=\"ZEnable\" Value=\"Variable:B\"/><DISABLED/>"
               "<RenderState State=\"ZEnable\" Value=\"Variable:C\"/></Pass>"
               "<Pass><RenderState State=\"ZEnable\" Value=\"Variable:D\"/></Pass>"
               "</Technique>"
               "<Technique><Disabled/><Name>AlsoOff</Name></Technique>"
               "</Effect>");
    EXPECT_TRUE(c.Messages().empty());
    // Off and AlsoOff are both dropped; Disabled before Name works as well as Disabled after Pass.
    ASSERT_EQ(1, c.m_effect.GetTechniqueCount());
    Technique& technique = c.m_effect.GetTechnique(0);
    EXPECT_EQ("On", technique.GetName());
    ASSERT_EQ(2, technique.GetPassCount());
    // The disabled middle pass is gone, so D's pass becomes index 1.
    EXPECT_EQ(technique.GetVariablePtr("D"), technique.GetPass(1).GetRenderStates()[0].m_pVariable);
    // The disabled pass's references stay declared under the index the next pass took.
    EXPECT_TRUE(technique.IsVariableUsedInPass(1, "B"));
    EXPECT_TRUE(technique.IsVariableUsedInPass(1, "D"));
    // C follows Disabled in the dropped pass and is never read, so it is not declared at all.
    EXPECT_FALSE(technique.IsVariableUsed("C"));
}

TEST(EffectCompilerTest, RegisterCountersAndDeclarationsStartAgainEachPass)
{
    // One compiler is reused across compiles to show what it keeps between passes and between
    // calls.
    TestCompiler compiler;
    Effect effect;
    const std::string text =
        "<Effect><Technique>"
        "<Pass><VertexShaderConstant Type=\"Matrix\" Value=\"Variable:A\"/><Stage><Texture Value=\"Variable:T\"/>"
        "</Stage></Pass>"
        "<Pass><VertexShaderConstant Type=\"Float4\" Value=\"Variable:B\"/></Pass>"
        "</Technique></Effect>";
    ASSERT_TRUE(compiler.Compile(text.c_str(), text.size(), effect));
    // The Matrix in pass 0 took registers 0 to 3, yet pass 1 starts again at 0.
    EXPECT_EQ(0u, effect.GetTechnique(0).GetPass(1).GetVertexShaderConstants()[0].m_firstRegister);
    ASSERT_EQ(1u, compiler.VertexConstants().size());
    EXPECT_EQ("B", compiler.VertexConstants()[0].m_name);
    // Declarations and samplers hold the last pass only, so pass 0's A and T are gone.
    EXPECT_TRUE(compiler.Samplers().empty());

    // A second compile starts with an empty message list.
    const std::string bad = PassText("<RenderState State=\"X\" Value=\"1\"/>");
    Effect other;
    // The unknown render state X gives one message.
    compiler.Compile(bad.c_str(), bad.size(), other);
    EXPECT_EQ(1u, compiler.GetMessages().size());
    compiler.Compile(text.c_str(), text.size(), other);
    EXPECT_TRUE(compiler.GetMessages().empty());
}

TEST(EffectCompilerTest, LongMessagesAreCutNotEmptied)
{
    // A message longer than the limit is cut to 4090 characters: the 13 of Error: Find: plus 4077
    // of the state name, so the expected-names part is lost.
    const std::string state(5000, 'A');
    Compiled c(PassText("<RenderState State=\"" + state + "\" Value=\"1\"/>"));
    ASSERT_EQ(1u, c.Messages().size());
    EXPECT_EQ(4090u, c.Messages()[0].size());
    EXPECT_EQ("Error: Find: " + state.substr(0, 4090 - 13), c.Messages()[0]);
}
TEST(EffectCompilerTest, ReadConditionFillsTheCompilersEffect)
{
    TiXmlDocument document;
    document.Parse("<Condition><Texture>Diffuse</Texture><texture Type=\"2D\">Alpha</texture></Condition>");
    ASSERT_TRUE(document.RootElement());

    Effect effect;
    // The constructor that takes an effect pointer gives ReadCondition its target, and the pairs
    // are appended to that effect.
    EffectCompiler compiler(&effect);
    compiler.ReadCondition(document.RootElement());
    const std::vector<Effect::Condition> expected = {{"Diffuse", ""}, {"Alpha", "2D"}};
    EXPECT_EQ(expected, effect.GetConditionPairs());
    // GetElementText returns an element's own text, or an empty string for an element that holds
    // only child elements.
    EXPECT_EQ("Diffuse", GetElementText(document.RootElement()->FirstChildElement()));
    EXPECT_EQ("", GetElementText(document.RootElement()));

    EffectCompiler without;
    // The test passes if this call returns; there is nothing to check afterwards.
    without.ReadCondition(document.RootElement()); // no effect: nothing to fill
}

TEST(EffectCompilerTest, LoadFileCompilesADescriptionFile)
{
    const char* const fileName = "EffectCompilerTest.xml";
    // Binary mode writes exactly the bytes of the string, newlines included, into the working
    // directory.
    FILE* file = std::fopen(fileName, "wb");
    ASSERT_TRUE(file);
    std::fputs("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<Effect><Name>Loaded</Name>"
               "<Condition><Texture>Diffuse</Texture></Condition>"
               "<Technique><Name>Simple</Name><Pass><RenderState State=\"Lighting\" Value=\"FALSE\"/></Pass>"
               "</Technique></Effect>\n",
               file);
    std::fclose(file);

    Effect effect;
    // LoadFile reads the file and compiles it into this effect, returning true when that succeeds.
    EXPECT_TRUE(effect.LoadFile(fileName));
    EXPECT_EQ("Loaded", effect.GetName());
    EXPECT_TRUE(effect.MatchesMaps({"Diffuse"}));
    ASSERT_EQ(1, effect.GetTechniqueCount());
    EXPECT_EQ(1, effect.GetTechnique(0).GetPassCount());
    // The file is removed once the loaded effect has been checked.
    std::remove(fileName);

    Effect missing;
    // A file that cannot be opened makes LoadFile return false.
    EXPECT_FALSE(missing.LoadFile("NoSuchEffect.xml"));
}
} // namespace
