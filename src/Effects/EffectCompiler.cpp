/*
 * Reads an XML effect description with TinyXML into an Effect. An Effect element holds Name,
 * Condition and Technique elements; a Technique holds Passes; and a Pass holds Stages, render
 * states, transforms and shader constants. The compiler builds one technique and one pass at a
 * time in m_technique and m_pass, appends each finished pass to the technique, and copies each
 * finished technique into the effect. Values written as "Variable:name" declare that name in the
 * technique under the current pass index and bind the pass to the shared variable, while literals
 * are stored directly. Faulty elements are skipped and their text is collected in m_messages.
 */
#include <Engine/Effect/EffectCompiler.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/StringFormat.h>
#include <Engine/XmlNesting.h>

#include "Effects/EffectTables.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

using namespace EffectTables;

namespace
{
// Element names match case-insensitively, so "pass" and "PASS" both read as Pass.
bool IsNamed(const TiXmlElement* element, const char* name)
{
    return EqualNoCase(element->Value(), name);
}

// Float4 constant registers of the largest shader model (vs_3_0); no array runs past them.
const long long MaxConstantRegisters = 256;

// Kinds of shader constants, by their Type text.
const char* const ConstantTypes[] = {"Float4", "Matrix", "MatrixArray", "MatrixArray4x3", "Float4Array"};

// Returns the index of type in ConstantTypes, or -1. The index is used as a Pass constant kind and
// compared with Pass::ConstantMatrix and its siblings, so this table's order has to match them.
int ConstantKind(const char* type)
{
    for (int kind = 0; kind < int(sizeof(ConstantTypes) / sizeof(ConstantTypes[0])); ++kind)
    {
        if (EqualNoCase(type, ConstantTypes[kind]))
            return kind;
    }
    return -1;
}
} // namespace

// Only the first child node is examined. Text preceded by a comment or by another element gives an
// empty string, as does an empty element.
std::string GetElementText(const TiXmlElement* element)
{
    const TiXmlNode* first = element->FirstChild();
    const TiXmlText* text = first ? first->ToText() : nullptr;
    return text ? std::string(text->Value()) : std::string();
}

// Case-insensitive prefix test that stops at the first terminator, so values shorter than the
// prefix are not read past their end. On success name gets the rest, e.g. "variable:Tex0" gives
// "Tex0".
bool IsVariableReference(const char* value, std::string& name)
{
    static const char Prefix[] = "Variable:";
    const size_t prefixLength = sizeof(Prefix) - 1;
    for (size_t i = 0; i < prefixLength; ++i)
    {
        if (value[i] == '\0' ||
            std::toupper(static_cast<unsigned char>(value[i])) != std::toupper(static_cast<unsigned char>(Prefix[i])))
            return false;
    }
    name = value + prefixLength;
    return true;
}

EffectCompiler::EffectCompiler(Effect* effect)
    : m_pEffect(effect)
    , m_passIndex(0)
    , m_streamNumber(0)
    , m_streamOffset(0)
    , m_nextVertexRegister(0)
    , m_nextPixelRegister(0)
    , m_matchEqual(0)
    , m_matchDefault(-1)
{
}

EffectCompiler::~EffectCompiler() = default;

// printf-style formatting. The text is appended to m_messages, which CompileDocument clears.
void EffectCompiler::AddMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    m_messages.push_back(FormatStringV(format, arguments));
    va_end(arguments);
}

// A null text reads as empty. The copy honours length and gives Parse the terminated string it
// needs. A refused description is compiled as an empty document, which has no Effect element, so
// the result is false and the messages are cleared.
bool EffectCompiler::Compile(const char* text, size_t length, Effect& effect)
{
    std::string source(text ? text : "", text ? length : 0);
    TiXmlDocument document;
    // The parser recurses per level: a description nested deeper than any real one is refused.
    if (XmlNestingDepth(source.data(), source.size()) > MaxXmlNestingDepth)
    {
        PrintToLog(&g_Log, "Error: effect description nested deeper than %u levels is not read\n",
            static_cast<unsigned>(MaxXmlNestingDepth));
        return CompileDocument(document, effect);
    }
    document.Parse(source.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    return CompileDocument(document, effect);
}

// Every top-level Effect element is read into the same effect, so several of them merge. The
// result only says whether one was found; skipped elements do not make it false.
bool EffectCompiler::CompileDocument(const TiXmlDocument& document, Effect& effect)
{
    m_messages.clear();
    m_pEffect = &effect;

    bool read = false;
    for (const TiXmlNode* node = document.FirstChild(); node; node = node->NextSibling())
    {
        const TiXmlElement* element = node->ToElement();
        if (element && IsNamed(element, "Effect"))
        {
            ReadEffect(element);
            read = true;
        }
    }
    return read;
}

// Children are handled in document order and unknown names are ignored. A technique takes the
// effect name as it stands when that technique is read.
void EffectCompiler::ReadEffect(const TiXmlElement* element)
{
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (IsNamed(child, "Name"))
            m_pEffect->SetName(GetElementText(child));
        else if (IsNamed(child, "Condition"))
            ReadCondition(child);
        else if (IsNamed(child, "Technique"))
            ReadTechnique(child);
    }
}

void EffectCompiler::ReadCondition(const TiXmlElement* element)
{
    if (!m_pEffect)
        return;
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (!IsNamed(child, "Texture"))
            continue;
        const TiXmlNode* first = child->FirstChild();
        if (!first || !first->ToText())
            continue;
        const char* type = child->Attribute("Type");
        m_pEffect->AddCondition(first->Value(), type ? type : "");
    }
}

// Resetting m_passIndex makes the usage indices recorded by DeclareVariable count passes from 0
// within this technique.
void EffectCompiler::ReadTechnique(const TiXmlElement* element)
{
    m_technique.Clear();
    m_technique.SetEffectName(m_pEffect->GetName().c_str());
    m_passIndex = 0;

    try
    {
        // A Disabled child drops the whole technique, passes already read included, because
        // returning skips AddTechnique.
        for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
        {
            if (IsNamed(child, "Name"))
                m_technique.SetName(GetElementText(child));
            else if (IsNamed(child, "Pass"))
                ReadPass(child);
            else if (IsNamed(child, "Disabled"))
                return;
        }
    }
    catch (const ErrorShaderLoading&)
    {
        // The shader reader wrote the message; the technique is left out.
        return;
    }
    // The effect stores a copy, so m_technique can be cleared for the next technique.
    m_pEffect->AddTechnique(m_technique);
}

// Constant lists, samplers and both register counters restart with each pass. A constant without
// Register therefore starts at register 0 of its shader type in every pass.
void EffectCompiler::ReadPass(const TiXmlElement* element)
{
    m_pass.Clear();
    m_vertexConstants.clear();
    m_pixelConstants.clear();
    m_samplers.clear();
    m_nextVertexRegister = 0;
    m_nextPixelRegister = 0;
    // Stages are numbered from 0 in the order of the Stage elements.
    int stage = 0;

    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (IsNamed(child, "Stage"))
        {
            // The device has eight texture stages and samplers: a pass that names more is left out.
            if (stage >= int(CDeviceManager::StageCount))
            {
                AddMessage("Error in Pass: more than %u Stage elements; the pass is left out\n",
                           CDeviceManager::StageCount);
                return;
            }
            ReadStage(child, stage++);
        }
        else if (IsNamed(child, "RenderState"))
            ReadRenderState(child);
        else if (IsNamed(child, "Transform"))
            ReadTransform(child);
        else if (IsNamed(child, "VertexShaderConstant"))
            ReadShaderConstant(child, true);
        else if (IsNamed(child, "PixelShaderConstant"))
            ReadShaderConstant(child, false);
        else if (IsNamed(child, "VertexShader"))
            ReadVertexShader(child);
        else if (IsNamed(child, "PixelShader"))
            ReadPixelShader(child);
        else if (IsNamed(child, "Disabled"))
            return;
    }
    // A pass ended by Disabled returns before this line, so it is neither added nor counted in
    // m_passIndex.
    m_technique.AddPass(m_pass);
    ++m_passIndex;
}

// Disabled stops only this stage; states and textures read before it stay in the pass.
void EffectCompiler::ReadStage(const TiXmlElement* element, int stage)
{
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (IsNamed(child, "TextureStageState"))
            ReadTextureStageState(child, stage);
        else if (IsNamed(child, "Texture"))
            ReadStageTexture(child, stage);
        else if (IsNamed(child, "Disabled"))
            return;
        else if (IsNamed(child, "SamplerState"))
            ReadSamplerState(child, stage);
    }
}

// Records use by the current pass, then returns the technique's shared variable for the pass to
// bind.
EffectVariablePtr EffectCompiler::DeclareVariable(const std::string& name, const std::string& paramX,
                                                  const std::string& paramY, const std::string& paramZ,
                                                  const std::string& paramW)
{
    m_technique.DeclareVariable(name, m_passIndex, paramX, paramY, paramZ, paramW);
    return m_technique.GetVariablePtr(name);
}

namespace
{
// A state element read up to its entry: the state, and either a variable or a literal value.
struct StateValue
{
    DWORD m_state;
    DWORD m_value;
    std::string m_variable;
    // When set, m_variable names the variable and m_value stays 0.
    bool m_isVariable;
};

// Reads State and Value of a state element against its state table; false,
// with the message in error, when the entry is to be left out.
bool ReadStateValue(const TiXmlElement* element, const char* elementName, const StateTable& table,
                           StateValue& result, std::string& error)
{
    const char* state = element->Attribute("State");
    const char* value = element->Attribute("Value");
    // When both attributes are missing, the message names State.
    if (!state || !value)
    {
        error = FormatString("Error in %s: missing attribute '%s'\n", elementName, state ? "Value" : "State");
        return false;
    }

    const StateInfo* info = Find(table, state);
    if (!info)
    {
        error = FormatString("Error: Find: %s; expected: %s.", state, JoinNames(table).c_str());
        return false;
    }
    result.m_state = info->m_state;
    result.m_value = 0;
    // A variable reference skips value parsing: the state takes its value from the variable, and
    // the literal slot stays 0.
    result.m_isVariable = IsVariableReference(value, result.m_variable);
    if (result.m_isVariable)
        return true;

    std::string expected;
    if (!ParseStateValue(*info, value, result.m_value, expected))
    {
        error = FormatString("Error: Find: %s; expected: %s.", value, expected.c_str());
        return false;
    }
    return true;
}
} // namespace

// The three state readers share ReadStateValue and differ only in table and target. A
// variable-backed state is declared for this pass and passed with value 0; a literal state is
// passed with a null variable.
void EffectCompiler::ReadTextureStageState(const TiXmlElement* element, int stage)
{
    StateValue state;
    std::string error;
    if (!ReadStateValue(element, "TextureStageState", TextureStageStates(), state, error))
    {
        m_messages.push_back(error);
        return;
    }
    EffectVariablePtr variable = state.m_isVariable ? DeclareVariable(state.m_variable) : EffectVariablePtr();
    m_pass.AddTextureStageState(DWORD(stage), D3DTEXTURESTAGESTATETYPE(state.m_state), state.m_value, variable);
}

void EffectCompiler::ReadSamplerState(const TiXmlElement* element, int sampler)
{
    StateValue state;
    std::string error;
    if (!ReadStateValue(element, "SamplerState", SamplerStates(), state, error))
    {
        m_messages.push_back(error);
        return;
    }
    EffectVariablePtr variable = state.m_isVariable ? DeclareVariable(state.m_variable) : EffectVariablePtr();
    m_pass.AddSamplerState(DWORD(sampler), D3DSAMPLERSTATETYPE(state.m_state), state.m_value, variable);
}

void EffectCompiler::ReadRenderState(const TiXmlElement* element)
{
    StateValue state;
    std::string error;
    if (!ReadStateValue(element, "RenderState", RenderStates(), state, error))
    {
        m_messages.push_back(error);
        return;
    }
    EffectVariablePtr variable = state.m_isVariable ? DeclareVariable(state.m_variable) : EffectVariablePtr();
    m_pass.AddRenderState(D3DRENDERSTATETYPE(state.m_state), state.m_value, variable);
}

// Textures can only come from variables. The stage and name are also recorded in m_samplers.
void EffectCompiler::ReadStageTexture(const TiXmlElement* element, int stage)
{
    const char* value = element->Attribute("Value");
    if (!value)
    {
        AddMessage("Error in Texture: missing attribute 'Value'\n");
        return;
    }
    std::string name;
    if (!IsVariableReference(value, name))
    {
        AddMessage("Warning: Texture value is not a variable(\"%s\").", value);
        return;
    }
    m_pass.AddTexture(DWORD(stage), DeclareVariable(name));
    m_samplers.push_back(SamplerDeclaration{stage, name});
}

// State is looked up in the transform table first, and the value must be a variable.
void EffectCompiler::ReadTransform(const TiXmlElement* element)
{
    const char* state = element->Attribute("State");
    const char* value = element->Attribute("Value");
    if (!state || !value)
    {
        AddMessage("Error in Transform: missing attribute '%s'\n", state ? "Value" : "State");
        return;
    }
    const DWORD* transform = Find(Transforms(), state);
    if (!transform)
    {
        AddMessage("Error: Find %s; Expected: %s\n", state, JoinNames(Transforms()).c_str());
        return;
    }
    std::string name;
    if (!IsVariableReference(value, name))
    {
        AddMessage("Transformation value must be variable\n");
        return;
    }
    m_pass.AddTransform(D3DTRANSFORMSTATETYPE(*transform), DeclareVariable(name));
}

// Adds one vertex or pixel constant to the pass, from a variable or a literal vector. Without
// Register, the constant starts where the previous one of the same shader type in this pass ended.
// With it, the text is read by %i, so "0x10" means 16, and unreadable text leaves -1.
void EffectCompiler::ReadShaderConstant(const TiXmlElement* element, bool vertex)
{
    const char* const elementName = vertex ? "VertexShaderConstant" : "PixelShaderConstant";
    int& nextRegister = vertex ? m_nextVertexRegister : m_nextPixelRegister;

    const char* registerText = element->Attribute("Register");
    const char* type = element->Attribute("Type");
    const char* value = element->Attribute("Value");
    const char* params = element->Attribute("Params");
    const char* paramX = element->Attribute("ParamX");
    const char* paramY = element->Attribute("ParamY");
    const char* paramZ = element->Attribute("ParamZ");
    const char* paramW = element->Attribute("ParamW");
    const char* arraySize = element->Attribute("ArraySize");

    if (!type || !value)
    {
        AddMessage("Error in %s: missing attribute '%s'\n", elementName, type ? "Value" : "Type");
        return;
    }

    const int kind = ConstantKind(type);
    if (kind < 0)
    {
        AddMessage("Error in %s->Type: Find %s; Expected %s\n", elementName, type,
                   "\"Matrix\", \"Float4\", \"MatrixArray\", \"MatrixArray4x3\" or \"Float4Array\"");
        return;
    }

    int firstRegister = nextRegister;
    if (registerText)
    {
        firstRegister = -1;
        std::sscanf(registerText, "%i", &firstRegister);
        nextRegister = firstRegister;
    }

    // Read like atoi, but wide enough to see a huge number for what it is.
    const long long elements = arraySize ? std::strtoll(arraySize, nullptr, 10) : 1;
    // Matrix and MatrixArray take four registers per count and the other kinds take one;
    // MatrixArray4x3 counts three per element. Example: MatrixArray4x3 with ArraySize 10 starting
    // at 8 gives count 30 and registers 8 to 37, and the next constant starts at 38.
    const int registersPerCount = kind == Pass::ConstantMatrix || kind == Pass::ConstantMatrixArray ? 4 : 1;
    const long long countPerElement = kind == Pass::ConstantMatrixArray4x3 ? 3 : 1;
    // The total must fit in 256 registers, so MatrixArray allows an ArraySize up to 64 and
    // MatrixArray4x3 up to 85. A missing ArraySize means 1, and text that strtoll cannot read
    // gives 0.
    if (elements < 0 || elements * countPerElement * registersPerCount > MaxConstantRegisters)
    {
        AddMessage("Error in %s->ArraySize: Find %s; Expected 0 to %lld\n", elementName, arraySize,
                   static_cast<long long>(MaxConstantRegisters / (countPerElement * registersPerCount)));
        return;
    }
    const int count = static_cast<int>(elements * countPerElement);
    nextRegister = firstRegister + count * registersPerCount;

    if (firstRegister == -1)
    {
        AddMessage("Error in %s->Register: Find %s; Expected Integer\n", elementName, registerText);
        return;
    }

    std::string name;
    // Params names all four components, and ParamX to ParamW each override one. Params "Color"
    // with ParamW "Alpha" gives Color, Color, Color, Alpha. The technique keeps only the names
    // from the first declaration of a variable.
    if (IsVariableReference(value, name))
    {
        std::string names[4];
        if (params)
            names[0] = names[1] = names[2] = names[3] = params;
        const char* const components[4] = {paramX, paramY, paramZ, paramW};
        for (int i = 0; i < 4; ++i)
        {
            if (components[i])
                names[i] = components[i];
        }
        EffectVariablePtr variable = DeclareVariable(name, names[0], names[1], names[2], names[3]);
        variable->SetArraySize(unsigned(count));
        if (kind == Pass::ConstantMatrixArray)
            variable->SetMatrixArray(nullptr, 0);
        else if (kind == Pass::ConstantMatrixArray4x3 || kind == Pass::ConstantFloat4Array)
            variable->SetVectorArray(nullptr, 0);

        // The pass gets the variable itself, and the declaration list keeps its register, type
        // text, name and count. Literal constants below are not listed there.
        if (vertex)
            m_pass.AddVertexShaderConstant(UINT(firstRegister), kind, UINT(count), variable);
        else
            m_pass.AddPixelShaderConstant(UINT(firstRegister), kind, UINT(count), variable);
        (vertex ? m_vertexConstants : m_pixelConstants)
            .push_back(ConstantDeclaration{firstRegister, type, name, count});
        return;
    }

    // A literal must give all four floats in parentheses, e.g. "(1, 0, 0.5, 1)"; blanks in the
    // format match any whitespace. Its count is not passed to the pass.
    D3DXVECTOR4 vector;
    if (std::sscanf(value, "(%f, %f, %f, %f)", &vector.x, &vector.y, &vector.z, &vector.w) == 4)
    {
        EffectVariable literal(vertex ? "LocalVertexShaderConstant" : "LocalPixelShaderConstant", "");
        literal.SetVector(vector);
        if (vertex)
            m_pass.AddLocalVertexShaderConstant(UINT(firstRegister), kind, literal);
        else
            m_pass.AddLocalPixelShaderConstant(UINT(firstRegister), kind, literal);
        return;
    }

    // The value is neither a variable nor a four-float vector, so the constant is skipped.
    AddMessage("Error in %s->Value: Find %s; Expected variable or vector\n", elementName, value);
}

// Fails when TinyXML cannot load or parse the file, or when the file has no Effect element. The
// compiler and its messages end with this call.
bool Effect::LoadFile(const char* fileName)
{
    TiXmlDocument document;
    if (!document.LoadFile(fileName, TIXML_DEFAULT_ENCODING))
        return false;
    EffectCompiler compiler(this);
    return compiler.CompileDocument(document, *this);
}
