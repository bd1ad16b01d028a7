// The shader elements of effect descriptions on a real device: vertex
// declarations, generated HLSL register headers, error formatting, Match
// conditions, named shaders and links, and creation failures.
#include <Engine/Effect/EffectCompiler.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"

namespace
{
// Dev is the fixture's counting device; its call enum selects which creation is made to fail.
typedef CCountingDevice Dev;

// Exposes what the compiler keeps of the last pass and declaration read.
class TestCompiler : public EffectCompiler
{
public:
    std::string VertexHeader() const { return BuildVertexShaderHeader(""); }
    std::string PixelHeader() const { return BuildPixelShaderHeader(""); }
    // The element list ends with the D3DDECL_END marker, which the tests append to their expected
    // lists.
    const std::vector<D3DVERTEXELEMENT9>& Elements() const { return m_vertexElements; }
    // One entry for each register that named a semantic, including registers that were not placed.
    const std::vector<std::string>& Semantics() const { return m_semantics; }
};

// Minimal assembly: the vertex code reads the position from v0 and multiplies it by the matrix at
// c0, and the pixel code writes c0 as the colour.
const char* const VertexCode = "<Code>vs_1_1\ndcl_position v0\nm4x4 oPos, v0, c0\n</Code>";
const char* const PixelCode = "<Code>ps_2_0\nmov oC0, c0\n</Code>";
// A single Float3 position in stream 0, used wherever a vertex shader needs some declaration to be
// created.
const char* const PositionDeclaration =
    "<Declaration><Stream><Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/></Stream></Declaration>";

// One effect "E" whose technique "T" holds the given passes, each written out.
std::string PassesText(const std::vector<std::string>& passes)
{
    std::string text = "<Effect><Name>E</Name><Technique><Name>T</Name>";
    for (const std::string& pass : passes)
        text += "<Pass>" + pass + "</Pass>";
    return text + "</Technique></Effect>";
}

std::string VertexShader(const std::string& attributes, const std::string& children)
{
    return "<VertexShader " + attributes + ">" + children + "</VertexShader>";
}

std::string PixelShader(const std::string& attributes, const std::string& children)
{
    return "<PixelShader " + attributes + ">" + children + "</PixelShader>";
}

// AddRef then Release leaves the count as it was, and Release returns that count. This reads the
// current reference count without changing it.
template <class T>
ULONG References(T* object)
{
    object->AddRef();
    return object->Release();
}

class CEffectShaderTest : public CEffectDeviceTest
{
protected:
    // The passes' shaders go before the device.
    void TearDown() override
    {
        // The techniques and the compiler are both emptied before the base class tears the device
        // down.
        m_effect.m_techniques.clear();
        m_pCompiler.reset();
        CEffectDeviceTest::TearDown();
    }

    bool Compile(const std::string& text)
    {
        // A fresh compiler for each call, so its messages and the last declaration read start
        // empty; m_effect is not cleared here.
        m_pCompiler.reset(new TestCompiler());
        return m_pCompiler->Compile(text.c_str(), text.size(), m_effect);
    }
    // Messages belong to the compiler, so they can only be read before it is reset.
    const std::vector<std::string>& Messages() const { return m_pCompiler->GetMessages(); }
    Pass& GetPass(int technique, int pass) { return m_effect.GetTechnique(technique).GetPass(pass); }

    Effect m_effect;
    std::unique_ptr<TestCompiler> m_pCompiler;
};

// Compares all six fields of the two elements.
bool SameElement(const D3DVERTEXELEMENT9& a, const D3DVERTEXELEMENT9& b)
{
    return a.Stream == b.Stream && a.Offset == b.Offset && a.Type == b.Type && a.Method == b.Method &&
           a.Usage == b.Usage && a.UsageIndex == b.UsageIndex;
}

TEST_F(CEffectShaderTest, SkinnedVertexHeaderAndTwoStreamDeclaration)
{
    const std::string pass =
        "<VertexShaderConstant Type=\"Matrix\" Value=\"Variable:ViewProjectionMatrix\"/>"
        "<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"8\" Value=\"Variable:LightPosition\"/>"
        "<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"8\" Value=\"Variable:LightMaterialDiffuse\"/>"
        "<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"8\" Value=\"Variable:LightRangeValues\"/>"
        "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:LightMaterialAmbient\"/>"
        "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:DiffuseLevel\"/>"
        "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:FogLinearParameters\"/>"
        "<VertexShaderConstant Type=\"Float4\" Value=\"Variable:EyePosition\"/>"
        "<VertexShaderConstant Type=\"MatrixArray4x3\" ArraySize=\"33\" Value=\"Variable:BoneMatrices\"/>"
        "<VertexShader><Declaration>"
        "<Stream><Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>"
        "<Register Number=\"1\" Type=\"Float3\" Semantics=\"Normal\"/>"
        "<Register Number=\"2\" Type=\"Float2\" Semantics=\"TexCoord\"/></Stream>"
        "<Stream><Register Number=\"3\" Type=\"Float3\" Semantics=\"TexCoord\"/>"
        "<Register Number=\"4\" Type=\"UByte4\" Semantics=\"BlendIndices\"/></Stream>"
        "</Declaration></VertexShader>";
    ASSERT_TRUE(Compile(PassesText({pass})));
    EXPECT_TRUE(Messages().empty());

    // Registers are assigned in order. A Matrix takes four (c0 to c3), and each 8-element Float4
    // array takes eight (c4, c12, c20). Each Float4 takes one (c28 to c31). BoneMatrices starts at
    // c32, and each of its 33 4x3 matrices takes three registers.
    EXPECT_EQ("float4x4 ViewProjectionMatrix : register(c0);\n"
              "float4 LightPosition[8] : register(c4);\n"
              "float4 LightMaterialDiffuse[8] : register(c12);\n"
              "float4 LightRangeValues[8] : register(c20);\n"
              "float4 LightMaterialAmbient : register(c28);\n"
              "float4 DiffuseLevel : register(c29);\n"
              "float4 FogLinearParameters : register(c30);\n"
              "float4 EyePosition : register(c31);\n"
              "float4x3 BoneMatrices[33] : register(c32);\n",
              m_pCompiler->VertexHeader());

    // Offsets grow by each type's size within a stream and restart at 0 in the next stream. Float3
    // is 12 bytes, so Normal sits at 12 and the Float2 TexCoord at 24. The second TexCoord, in
    // stream 1, gets usage index 1.
    const D3DVERTEXELEMENT9 expected[] = {
        {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
        {0, 12, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_NORMAL, 0},
        {0, 24, D3DDECLTYPE_FLOAT2, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
        {1, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 1},
        {1, 12, D3DDECLTYPE_UBYTE4, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_BLENDINDICES, 0},
        D3DDECL_END()};
    const std::vector<D3DVERTEXELEMENT9>& elements = m_pCompiler->Elements();
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), elements.size());
    for (size_t i = 0; i < elements.size(); ++i)
        EXPECT_TRUE(SameElement(expected[i], elements[i])) << "element " << i;
    // Semantics keep the spelling used in the description.
    EXPECT_EQ((std::vector<std::string>{"Position", "Normal", "TexCoord", "TexCoord", "BlendIndices"}),
              m_pCompiler->Semantics());
}

TEST_F(CEffectShaderTest, PixelHeaderDeclaresSamplersThenConstants)
{
    const std::string pass = "<Stage><Texture Value=\"Variable:Diffuse\"/></Stage>"
                             "<PixelShaderConstant Type=\"Float4\" Value=\"Variable:EyePosition\"/>"
                             "<PixelShaderConstant Type=\"Float4\" Value=\"Variable:DepthFactor\"/>"
                             "<PixelShaderConstant Type=\"Float4\" Value=\"Variable:WaterPosition\"/>"
                             "<PixelShaderConstant Type=\"Float4\" Value=\"Variable:ClipPlane\"/>";
    ASSERT_TRUE(Compile(PassesText({pass})));
    // Samplers take s registers from s0 and are followed by a blank line. Pixel constants number
    // from c0 on their own, apart from the vertex ones.
    EXPECT_EQ("sampler Diffuse : register(s0);\n"
              "\n"
              "float4 EyePosition : register(c0);\n"
              "float4 DepthFactor : register(c1);\n"
              "float4 WaterPosition : register(c2);\n"
              "float4 ClipPlane : register(c3);\n",
              m_pCompiler->PixelHeader());
}

TEST_F(CEffectShaderTest, HeaderArraySizesAndRegisters)
{
    const std::string pass =
        "<VertexShaderConstant Type=\"Float4Array\" ArraySize=\"1\" Value=\"Variable:One\"/>"
        "<VertexShaderConstant Type=\"MatrixArray4x3\" ArraySize=\"2\" Value=\"Variable:Bones\"/>"
        "<VertexShaderConstant Type=\"MatrixArray\" ArraySize=\"2\" Value=\"Variable:Matrices\"/>"
        "<VertexShaderConstant Type=\"float4\" Register=\"40\" Value=\"Variable:Next\"/>"
        "<VertexShaderConstant Type=\"Float4\" Value=\"(1, 2, 3, 4)\"/>"
        "<PixelShaderConstant Type=\"MatrixArray4x3\" ArraySize=\"2\" Value=\"Variable:PixelBones\"/>"
        "<PixelShaderConstant Type=\"Float4\" Value=\"Variable:After\"/>";
    ASSERT_TRUE(Compile(PassesText({pass})));
    // An array of one is written without brackets. Two 4x3 matrices take c1 to c6, so Matrices
    // starts at c7. The lower-case "float4" is accepted, and its Register attribute puts it at
    // c40. The literal constant has no variable, so it gets no line.
    EXPECT_EQ("float4 One : register(c0);\n"
              "float4x3 Bones[2] : register(c1);\n"
              "float4x4 Matrices[2] : register(c7);\n"
              "float4 Next : register(c40);\n",
              m_pCompiler->VertexHeader());
    // With no samplers the blank line still comes first. The pixel 4x3 array again takes three
    // registers per element, which puts After at c6.
    EXPECT_EQ("\nfloat4x3 PixelBones[2] : register(c0);\n"
              "float4 After : register(c6);\n",
              m_pCompiler->PixelHeader());
}

TEST(EffectShaderErrorsTest, FormatsPositionedErrorsWithLineAndCaret)
{
    // Four source lines; the first ends in a carriage return that must not reach the output.
    const std::string source = "float4 a : register(c0);\r\n"
                               "\n"
                               "float4 main() : COLOR\n"
                               "{ return b; }";
    // After every error line with a "(line,column)" position, the formatter adds the source line
    // of that number, counted from 1. It then adds a caret after as many spaces as the column. For
    // "memory(3,5)" that is "float4 main() : COLOR" and a caret after five spaces.
    struct Case
    {
        const char* name;
        const char* errors;
        std::string expected;
    } cases[] = {
        {"native error at (3,5)", "memory(3,5): error X3004: undeclared identifier 'b'\n",
         "memory(3,5): error X3004: undeclared identifier 'b'\nfloat4 main() : COLOR\n     ^\n"},
        {"carriage return of the source line removed", "x(1,2): error\n",
         "x(1,2): error\nfloat4 a : register(c0);\n  ^\n"},
        {"empty line keeps its place", "x(2,0): error\n", "x(2,0): error\n\n^\n"},
        {"last position of a line counts", "a(9,9) b(4,1): error\n", "a(9,9) b(4,1): error\n{ return b; }\n ^\n"},
        {"lines without a position are left out", "error X3000: syntax error\r\n\r\nwarning\n", ""},
        {"runs of line breaks split once", "x(4,0): one\r\n\r\ny(1,0): two",
         "x(4,0): one\n{ return b; }\n^\ny(1,0): two\nfloat4 a : register(c0);\n^\n"},
        {"line 0 shows the error alone", "x(0,3): error\n", "x(0,3): error\n"},
        {"line past the end shows the error alone", "x(5,1): error\n", "x(5,1): error\n"},
        {"no error text", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, EffectCompiler::FormatShaderErrors(source, c.errors)) << c.name;
}

TEST(EffectShaderErrorsTest, AnE5017TextIsAFailureWhateverTheResult)
{
    // Success with no text, or with only a warning, is not a failure. An E5017 text fails even
    // with S_OK, and a failing result fails even with no text.
    EXPECT_FALSE(EffectCompiler::IsShaderCompileFailure(S_OK, ""));
    EXPECT_FALSE(EffectCompiler::IsShaderCompileFailure(S_OK, "memory(1,1): warning X3206: implicit truncation\n"));
    EXPECT_TRUE(EffectCompiler::IsShaderCompileFailure(S_OK, "<anonymous>:3:1: E5017: Aborting due to not yet "
                                                             "implemented feature\n"));
    EXPECT_TRUE(EffectCompiler::IsShaderCompileFailure(E_FAIL, ""));
}

TEST_F(CEffectShaderTest, RegisterElementsUsageIndicesOffsetsAndMessages)
{
    // Each case gives the registers of one declaration, the elements expected (without the end
    // marker), the semantics listed and the messages.
    struct Case
    {
        const char* name;
        std::string registers;
        std::vector<D3DVERTEXELEMENT9> elements; // without the end marker
        std::vector<std::string> semantics;
        std::vector<std::string> messages;
    } cases[] = {
        {"texture coordinates in two streams",
         "<Stream><Register Number=\"0\" Type=\"Float2\" Semantics=\"TexCoord\"/></Stream>"
         "<Stream><Register Number=\"1\" Type=\"Float2\" Semantics=\"texcoord\"/></Stream>",
         {{0, 0, D3DDECLTYPE_FLOAT2, 0, D3DDECLUSAGE_TEXCOORD, 0},
          {1, 0, D3DDECLTYPE_FLOAT2, 0, D3DDECLUSAGE_TEXCOORD, 1}},
         {"TexCoord", "texcoord"},
         {}},
        {"unknown semantics counts as position",
         "<Stream><Register Number=\"0\" Type=\"Float3\" Semantics=\"Place\"/>"
         "<Register Number=\"1\" Type=\"Float3\" Semantics=\"POSITION\"/></Stream>",
         {{0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_POSITION, 1}},
         {"Place", "POSITION"},
         {"Error in Declaration->Stream->Register->Semantic: Find Place; Expected one of: BINORMAL, BLENDINDICES, "
          "BLENDWEIGHT, COLOR, NORMAL, POSITION, TANGENT, TEXCOORD\n"}},
        {"type sizes place the elements",
         "<Stream><Register Number=\"0\" Type=\"Short4\" Semantics=\"Position\"/>"
         "<Register Number=\"1\" Type=\"FLOAT1\" Semantics=\"BlendWeight\"/>"
         "<Register Number=\"2\" Type=\"Color\" Semantics=\"Color\"/></Stream>",
         {{0, 0, D3DDECLTYPE_SHORT4, 0, D3DDECLUSAGE_POSITION, 0},
          {0, 8, D3DDECLTYPE_FLOAT1, 0, D3DDECLUSAGE_BLENDWEIGHT, 0},
          {0, 12, D3DDECLTYPE_D3DCOLOR, 0, D3DDECLUSAGE_COLOR, 0}},
         {"Position", "BlendWeight", "Color"},
         {}},
        {"bad type and semantics: both messages, type first, nothing placed",
         "<Stream><Register Number=\"0\" Type=\"Double\" Semantics=\"Where\"/>"
         "<Register Number=\"1\" Type=\"Float2\" Semantics=\"Tangent\"/></Stream>",
         {{0, 0, D3DDECLTYPE_FLOAT2, 0, D3DDECLUSAGE_TANGENT, 0}},
         {"Where", "Tangent"},
         {"Error in Declaration->Stream->Register->Type: Find Double; Expected one of: COLOR, FLOAT1, FLOAT2, FLOAT3, "
          "FLOAT4, SHORT2, SHORT4, UBYTE4\n",
          "Error in Declaration->Stream->Register->Semantic: Find Where; Expected one of: BINORMAL, BLENDINDICES, "
          "BLENDWEIGHT, COLOR, NORMAL, POSITION, TANGENT, TEXCOORD\n"}},
        {"missing semantics or number leave the register out",
         "<Stream><Register Number=\"0\" Type=\"Float3\"/>"
         "<Register Type=\"Float3\" Semantics=\"Normal\"/>"
         "<Register Number=\"-1\" Type=\"Float3\" Semantics=\"Normal\"/>"
         "<Register Number=\"x\" Type=\"Float3\" Semantics=\"Normal\"/>"
         "<Register Number=\"7\" Type=\"Float3\" Semantics=\"Normal\"/></Stream>",
         {{0, 0, D3DDECLTYPE_FLOAT3, 0, D3DDECLUSAGE_NORMAL, 0}},
         {"Normal"},
         {"Error in Declaration->Stream->Register->Semantics: empty value\n",
          "Error in Declaration->Stream->Register->Number: Find ; Expected Integer\n",
          "Error in Declaration->Stream->Register->Number: Find -1; Expected Integer\n",
          "Error in Declaration->Stream->Register->Number: Find x; Expected Integer\n"}},
    };
    // Short4 is 8 bytes and Float1 is 4, so BlendWeight sits at 8 and Color at 12. Type and
    // semantic names ignore case. An unknown semantic is reported yet counts as a position, so the
    // next POSITION gets index 1 at offset 0. A bad type is reported before the semantic and
    // places nothing. Registers with no semantics, or a missing, negative or non-numeric Number,
    // are left out; Number 7 still lands at offset 0.
    for (const Case& c : cases)
    {
        // Compile reports success even when messages were recorded, so the messages are checked
        // separately.
        ASSERT_TRUE(Compile(PassesText({VertexShader("", "<Declaration>" + c.registers + "</Declaration>")})));
        EXPECT_EQ(c.messages, Messages()) << c.name;
        EXPECT_EQ(c.semantics, m_pCompiler->Semantics()) << c.name;
        std::vector<D3DVERTEXELEMENT9> expected = c.elements;
        expected.push_back(D3DDECL_END());
        const std::vector<D3DVERTEXELEMENT9>& elements = m_pCompiler->Elements();
        ASSERT_EQ(expected.size(), elements.size()) << c.name;
        for (size_t i = 0; i < elements.size(); ++i)
            EXPECT_TRUE(SameElement(expected[i], elements[i])) << c.name << ", element " << i;
    }
}

TEST_F(CEffectShaderTest, CompiledShadersReachThePassWithOneReferenceEach)
{
    const std::string declaration =
        "<Declaration><Stream><Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>"
        "<Register Number=\"1\" Type=\"Float3\" Semantics=\"Tangent\"/></Stream></Declaration>";
    ASSERT_TRUE(Compile(PassesText({VertexShader("", declaration + VertexCode) + PixelShader("", PixelCode)})));
    EXPECT_TRUE(Messages().empty()) << Messages()[0];
    // The compiler is reset before the counts are read, so only the pass's references remain.
    m_pCompiler.reset();

    Pass& pass = GetPass(0, 0);
    ASSERT_EQ(1u, pass.GetVertexShaders().size());
    ASSERT_EQ(1u, pass.GetPixelShaders().size());
    const Pass::VertexShaderEntry& vertex = pass.GetVertexShaders()[0];
    EXPECT_EQ(nullptr, vertex.m_pMatchVariable);
    EXPECT_EQ(0u, vertex.m_matchValue);
    EXPECT_EQ(1u, References(vertex.m_pShader.Get()));
    EXPECT_EQ(1u, References(vertex.m_pDeclaration.Get()));
    EXPECT_EQ(1u, References(pass.GetPixelShaders()[0].m_pShader.Get()));
    // A Tangent register in the declaration makes the pass report that it uses tangents.
    EXPECT_TRUE(pass.UsesTangents());
    EXPECT_TRUE(pass.GetVertexUsage().test(Pass::UsagePosition));

    // The device has the declaration that was read.
    D3DVERTEXELEMENT9 elements[MAXD3DDECLLENGTH + 1];
    UINT count = MAXD3DDECLLENGTH + 1;
    // The count includes the end marker, so two registers give 3.
    ASSERT_EQ(D3D_OK, vertex.m_pDeclaration.Get()->GetDeclaration(elements, &count));
    ASSERT_EQ(3u, count);
    EXPECT_EQ(D3DDECLUSAGE_TANGENT, elements[1].Usage);
    EXPECT_EQ(12, elements[1].Offset);
}

TEST_F(CEffectShaderTest, MatchGivesOneEntryPerValueOnASharedVariable)
{
    std::string shaders;
    for (int value = 3; value <= 10; ++value)
    {
        // Only the first shader gives a Default, which sets the variable's type and value.
        const std::string defaultText = value == 3 ? " Default=\"3\"" : "";
        shaders += PixelShader("", "<Match Value=\"Variable:SpecularPow\" Equal=\"" + std::to_string(value) + "\"" +
                                       defaultText + "/>" + PixelCode);
    }
    ASSERT_TRUE(Compile(PassesText({shaders})));
    EXPECT_TRUE(Messages().empty());

    // Eight shaders give one entry each, in the order written, with Equal values 3 to 10.
    const std::vector<Pass::PixelShaderEntry>& entries = GetPass(0, 0).GetPixelShaders();
    ASSERT_EQ(8u, entries.size());
    EffectVariablePtr variable = m_effect.GetTechnique(0).GetVariablePtr("SpecularPow");
    for (size_t i = 0; i < entries.size(); ++i)
    {
        EXPECT_EQ(DWORD(3 + i), entries[i].m_matchValue);
        // All entries share one variable, looked up by name in the technique.
        EXPECT_EQ(variable, entries[i].m_pMatchVariable);
    }
    EXPECT_EQ(EffectVariable::TVDWORD, variable->GetType());
    EXPECT_EQ(3u, variable->m_dwValue);
    EXPECT_TRUE(m_effect.GetTechnique(0).IsVariableUsedInPass(0, "SpecularPow"));
}

TEST_F(CEffectShaderTest, MatchMessagesAndWhatTheyLeave)
{
    // Each case puts one Match into a pixel shader and gives the message expected and what the
    // entry keeps. A Value that is not a "Variable:" reference leaves no variable, so the entry
    // always applies. A missing or non-numeric Equal keeps the variable with value 0. Of two
    // Matches, the later replaces the earlier.
    struct Case
    {
        const char* name;
        const char* match;
        const char* message; // null: none
        const char* variable; // null: the entry always applies
        DWORD value;
    } cases[] = {
        {"value not a variable", "<Match Value=\"SpecularPow\" Equal=\"2\"/>",
         "Expected variable in 'Value' attribute\n", nullptr, 0},
        {"value missing", "<Match Equal=\"2\"/>", "Expected variable in 'Value' attribute\n", nullptr, 0},
        {"equal missing keeps the variable", "<Match Value=\"Variable:Mode\"/>",
         "Expected integer in 'Equal' attribute\n", "Mode", 0},
        {"equal not a number", "<Match Value=\"Variable:Mode\" Equal=\"two\"/>",
         "Expected integer in 'Equal' attribute\n", "Mode", 0},
        {"later match wins", "<Match Value=\"Variable:A\" Equal=\"1\"/><Match Value=\"Variable:B\" Equal=\"5\"/>",
         nullptr, "B", 5},
    };
    for (const Case& c : cases)
    {
        // Compile succeeds even when the Match is rejected.
        ASSERT_TRUE(Compile(PassesText({PixelShader("", std::string(c.match) + PixelCode)}))) << c.name;
        if (c.message)
            EXPECT_EQ(std::vector<std::string>{c.message}, Messages()) << c.name;
        else
            EXPECT_TRUE(Messages().empty()) << c.name;
        // Reads the last technique, the one this case's compile produced.
        const std::vector<Pass::PixelShaderEntry>& entries =
            GetPass(m_effect.GetTechniqueCount() - 1, 0).GetPixelShaders();
        ASSERT_EQ(1u, entries.size()) << c.name;
        EXPECT_EQ(c.value, entries[0].m_matchValue) << c.name;
        if (c.variable)
        {
            ASSERT_NE(nullptr, entries[0].m_pMatchVariable) << c.name;
            EXPECT_EQ(c.variable, entries[0].m_pMatchVariable->GetName()) << c.name;
            // Without a default the variable holds no value.
            EXPECT_EQ(EffectVariable::TVUndefined, entries[0].m_pMatchVariable->GetType()) << c.name;
        }
        else
        {
            EXPECT_EQ(nullptr, entries[0].m_pMatchVariable) << c.name;
        }
    }
}

TEST_F(CEffectShaderTest, LinkSharesANamedShaderOfAnEarlierPassOrTechnique)
{
    // The first pass names both shaders. The linking elements carry no code, only a Match on the
    // vertex link.
    const std::string named = VertexShader("Name=\"BumpVS\"", std::string(PositionDeclaration) + VertexCode) +
                              PixelShader("Name=\"BumpPS\"", PixelCode);
    const std::string linked = VertexShader("Link=\"BumpVS\"", "<Match Value=\"Variable:Level\" Equal=\"2\"/>") +
                               PixelShader("Link=\"BumpPS\"", "");
    // The links follow in the next pass and in a second technique, so links reach across
    // techniques.
    const std::string text = "<Effect><Name>E</Name>"
                             "<Technique><Pass>" + named + "</Pass><Pass>" + linked + "</Pass></Technique>"
                             "<Technique><Pass>" + linked + "</Pass></Technique></Effect>";
    ASSERT_TRUE(Compile(text));
    EXPECT_TRUE(Messages().empty());
    m_pCompiler.reset();

    const Pass::VertexShaderEntry& first = GetPass(0, 0).GetVertexShaders().at(0);
    for (int technique = 0; technique < 2; ++technique)
    {
        Pass& pass = GetPass(technique, technique == 0 ? 1 : 0);
        ASSERT_EQ(1u, pass.GetVertexShaders().size());
        const Pass::VertexShaderEntry& link = pass.GetVertexShaders()[0];
        // Links reuse the named shader and declaration objects rather than creating new ones, and
        // the vertex usage comes with them.
        EXPECT_EQ(first.m_pShader.Get(), link.m_pShader.Get());
        EXPECT_EQ(first.m_pDeclaration.Get(), link.m_pDeclaration.Get());
        EXPECT_EQ(2u, link.m_matchValue);
        ASSERT_NE(nullptr, link.m_pMatchVariable);
        // The Match variable belongs to the technique holding the link, not to the one that named
        // the shader.
        EXPECT_EQ(m_effect.GetTechnique(technique).GetVariablePtr("Level"), link.m_pMatchVariable);
        EXPECT_TRUE(pass.GetVertexUsage().test(Pass::UsagePosition));
        EXPECT_EQ(GetPass(0, 0).GetPixelShaders().at(0).m_pShader.Get(), pass.GetPixelShaders().at(0).m_pShader.Get());
    }
    // One reference for each of the three entries, none left with the compiler.
    EXPECT_EQ(3u, References(first.m_pShader.Get()));
    EXPECT_EQ(3u, References(first.m_pDeclaration.Get()));
    EXPECT_EQ(3u, References(GetPass(0, 0).GetPixelShaders()[0].m_pShader.Get()));
}

TEST_F(CEffectShaderTest, CodeAndLinkInOneElementGiveTwoEntriesCompiledFirst)
{
    // The second pass's element both links to "A" and carries its own code.
    const std::string text = PassesText(
        {VertexShader("Name=\"A\"", std::string(PositionDeclaration) + VertexCode),
         VertexShader("Link=\"A\"", std::string("<Match Value=\"Variable:M\" Equal=\"1\"/>") + VertexCode)});
    ASSERT_TRUE(Compile(text));
    EXPECT_TRUE(Messages().empty());
    const std::vector<Pass::VertexShaderEntry>& second = GetPass(0, 1).GetVertexShaders();
    ASSERT_EQ(2u, second.size());
    // The code compiled in that element comes first and the linked shader second; the Match
    // applies to both.
    EXPECT_NE(GetPass(0, 0).GetVertexShaders()[0].m_pShader.Get(), second[0].m_pShader.Get());
    EXPECT_EQ(GetPass(0, 0).GetVertexShaders()[0].m_pShader.Get(), second[1].m_pShader.Get());
    EXPECT_EQ(1u, second[0].m_matchValue);
    EXPECT_EQ(1u, second[1].m_matchValue);
}

TEST_F(CEffectShaderTest, LinkBeforeTheNameIsReported)
{
    // Links are resolved only against names seen earlier in the description, so both links here
    // fail.
    const std::string text =
        PassesText({VertexShader("Link=\"BumpVS\"", "") + PixelShader("Link=\"BumpPS\"", ""),
                    VertexShader("Name=\"BumpVS\"", std::string(PositionDeclaration) + VertexCode)});
    ASSERT_TRUE(Compile(text));
    EXPECT_EQ((std::vector<std::string>{"Can't find link to vertex shader BumpVS\n",
                                        "Can't find link to pixel shader BumpPS\n"}),
              Messages());
    // A failed link adds no entry, and the later named shader is still created.
    EXPECT_TRUE(GetPass(0, 0).GetVertexShaders().empty());
    EXPECT_TRUE(GetPass(0, 0).GetPixelShaders().empty());
    EXPECT_EQ(1u, GetPass(0, 1).GetVertexShaders().size());
}

TEST_F(CEffectShaderTest, LinkToAShaderOfALeftOutPassOrTechniqueStaysAlive)
{
    // The named shaders' only pass entries go with the disabled pass and the
    // failed technique; the links after them still get live objects.
    m_pDevice->FailCall(Dev::Call_CreatePixelShader, E_FAIL, 1);
    const std::string text =
        "<Effect><Name>E</Name>"
        "<Technique><Pass>" + VertexShader("Name=\"VS\"", std::string(PositionDeclaration) + VertexCode) +
        "<Disabled/></Pass>"
        "<Pass>" + VertexShader("Link=\"VS\"", "") + "</Pass></Technique>"
        "<Technique><Pass>" + VertexShader("Name=\"VS2\"", std::string(PositionDeclaration) + VertexCode) +
        PixelShader("", PixelCode) + "</Pass></Technique>"
        "<Technique><Pass>" + VertexShader("Link=\"VS2\"", "") + "</Pass></Technique></Effect>";
    ASSERT_TRUE(Compile(text));
    EXPECT_EQ((std::vector<std::string>{"Effect E: Failed to create pixel shader: E_FAIL\n"}), Messages());
    // The first technique keeps only its link pass, since the disabled pass is left out. The
    // second is dropped, and the third keeps its link.
    ASSERT_EQ(2, m_effect.GetTechniqueCount());
    m_pCompiler.reset();

    // Pass 0 of each kept technique is a link pass. Its shader has one reference, the link's own,
    // and still answers GetFunction, so the object survived the removal of the named entries.
    for (int technique = 0; technique < 2; ++technique)
    {
        Pass& pass = GetPass(technique, 0);
        ASSERT_EQ(1u, pass.GetVertexShaders().size());
        IDirect3DVertexShader9* shader = pass.GetVertexShaders()[0].m_pShader.Get();
        EXPECT_EQ(1u, References(shader));
        UINT size = 0;
        EXPECT_EQ(D3D_OK, shader->GetFunction(nullptr, &size));
        EXPECT_GT(size, 0u);
    }
}

TEST_F(CEffectShaderTest, CreationFailuresLeaveOutTheTechnique)
{
    struct Case
    {
        const char* name;
        Dev::ECall failing;
        std::string shader;
        const char* message;
    } cases[] = {
        {"vertex shader", Dev::Call_CreateVertexShader,
         VertexShader("", std::string(PositionDeclaration) + VertexCode),
         "Effect E: Failed to create vertex shader: E_OUTOFMEMORY\n"},
        {"vertex declaration", Dev::Call_CreateVertexDeclaration,
         VertexShader("", std::string(PositionDeclaration) + VertexCode),
         "Effect E: Failed to create vertex declaration: E_OUTOFMEMORY\n"},
        {"pixel shader", Dev::Call_CreatePixelShader, PixelShader("", PixelCode),
         "Effect E: Failed to create pixel shader: E_OUTOFMEMORY\n"},
    };
    for (const Case& c : cases)
    {
        // The effect is reset for each case so that each case counts only its own techniques.
        m_effect = Effect();
        // Only the case's own creation call is made to fail.
        m_pDevice->FailCall(c.failing, E_OUTOFMEMORY, 1);
        const std::string text = "<Effect><Name>E</Name><Technique><Name>Bad</Name><Pass/><Pass>" + c.shader +
                                 "</Pass></Technique><Technique><Name>Good</Name><Pass/></Technique></Effect>";
        ASSERT_TRUE(Compile(text)) << c.name;
        EXPECT_EQ(std::vector<std::string>{c.message}, Messages()) << c.name;
        // The failure drops the whole "Bad" technique, empty pass included, while "Good" stays.
        ASSERT_EQ(1, m_effect.GetTechniqueCount()) << c.name;
        EXPECT_EQ("Good", m_effect.GetTechnique(0).GetName()) << c.name;
        // Failing stops before the next case starts.
        m_pDevice->StopFailing();
    }
}

TEST_F(CEffectShaderTest, VertexCodeBeforeAnyDeclarationCannotBeCreated)
{
    // With no declaration read, creating the vertex declaration fails with an invalid call, and
    // the technique is dropped.
    ASSERT_TRUE(Compile(PassesText({VertexShader("", VertexCode)})));
    EXPECT_EQ((std::vector<std::string>{"Effect E: Failed to create vertex declaration: D3DERR_INVALIDCALL\n"}),
              Messages());
    EXPECT_EQ(0, m_effect.GetTechniqueCount());
}

TEST_F(CEffectShaderTest, LaterCodeReusesTheLastDeclarationRead)
{
    const std::string text = PassesText({VertexShader("", std::string(PositionDeclaration) + VertexCode),
                                         VertexShader("", VertexCode)});
    ASSERT_TRUE(Compile(text));
    EXPECT_TRUE(Messages().empty());
    ASSERT_EQ(1u, GetPass(0, 1).GetVertexShaders().size());
    // The second shader has no declaration of its own, yet it still gets the position usage of the
    // one read before.
    EXPECT_TRUE(GetPass(0, 1).GetVertexUsage().test(Pass::UsagePosition));
}

TEST_F(CEffectShaderTest, FailedAssemblyIsReportedAndThePassKept)
{
    // Code without a Type attribute is assembled, so this HLSL text fails. The pixel code uses
    // register r99, which the assembler reports as an error.
    const std::string hlsl = "<Code>float4 main(float4 p : POSITION) : POSITION { return p; }</Code>";
    const std::string badPixel = "<Code>ps_2_0\nmov oC0, r99\n</Code>";
    ASSERT_TRUE(Compile(PassesText({VertexShader("", std::string(PositionDeclaration) + hlsl) +
                                    PixelShader("", badPixel)})));
    ASSERT_EQ(2u, Messages().size());
    EXPECT_EQ(0u, Messages()[0].find("Error in vertex shader: ")) << Messages()[0];
    // The pixel error has a line break right after its prefix; the vertex one is checked only for
    // its prefix.
    EXPECT_EQ(0u, Messages()[1].find("Error in pixel shader: \n")) << Messages()[1];
    // Failed assembly keeps the technique and the pass, just without shaders.
    ASSERT_EQ(1, m_effect.GetTechniqueCount());
    ASSERT_EQ(1, m_effect.GetTechnique(0).GetPassCount());
    EXPECT_TRUE(GetPass(0, 0).GetVertexShaders().empty());
    EXPECT_TRUE(GetPass(0, 0).GetPixelShaders().empty());
}

TEST_F(CEffectShaderTest, TrivialHlslCompilesAfterItsHeader)
{
    // The constant declared before the shader becomes part of its header, and Entry names the
    // function to compile.
    const std::string pass =
        "<VertexShaderConstant Type=\"Matrix\" Value=\"Variable:WorldViewProjectionMatrix\"/>" +
        VertexShader("", std::string(PositionDeclaration) +
                             "<Code Type=\"HLSL\" Entry=\"vs\">"
                             "float4 vs(float4 p : POSITION) : POSITION { return p; }</Code>");
    ASSERT_TRUE(Compile(PassesText({pass})));
    EXPECT_TRUE(Messages().empty()) << Messages()[0];
    EXPECT_EQ(1u, GetPass(0, 0).GetVertexShaders().size());
}

TEST_F(CEffectShaderTest, HlslSeesOnlyTheConstantsDeclaredBeforeIt)
{
    const std::string constant = "<PixelShaderConstant Type=\"Float4\" Value=\"Variable:Tint\"/>";
    const std::string shader =
        PixelShader("", "<Code Type=\"hlsl\">float4 main() : COLOR { return Tint; }</Code>");
    // The same shader appears once after the constant and once before it. Only the first sees
    // Tint; the second fails on an undeclared name.
    ASSERT_TRUE(Compile(PassesText({constant + shader, shader + constant})));
    ASSERT_EQ(1u, Messages().size());
    EXPECT_EQ(0u, Messages()[0].find("Error in pixel shader: \n")) << Messages()[0];
    EXPECT_EQ(1u, GetPass(0, 0).GetPixelShaders().size());
    // The failing shader adds no entry but leaves its pass in place.
    EXPECT_TRUE(GetPass(0, 1).GetPixelShaders().empty());
    // The constant after the shader is still uploaded.
    EXPECT_EQ(1u, GetPass(0, 1).GetPixelShaderConstants().size());
}
} // namespace
