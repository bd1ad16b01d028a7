/*
 * Reads the vertex and pixel shader elements of an effect description and turns them into Direct3D
 * 9 objects on the device. A Declaration builds the vertex element list stream by stream, with
 * offsets summed from each type's size, and each Code element is assembled, or compiled as HLSL
 * after register declarations for constants and samplers are prepended, then created on the device
 * and added to the current pass. A Match element names a variable and value attached to the shader
 * entries added after it, and named shaders are kept so later elements can reuse them through a
 * Link attribute. Compile errors are rewritten to show the offending source line with a caret
 * under the column.
 */
#include <Engine/BoundedRegex.h>
#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectCompiler.h>
#include <Engine/StringFormat.h>

#include "Effects/EffectTables.h"

#include <d3dx9.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace EffectTables;

namespace
{
bool ElementIs(const TiXmlElement* element, const char* name)
{
    // Tag names compare without regard to case.
    return EqualNoCase(element->Value(), name);
}

// Bytes a vertex element of the type takes in its stream.
WORD DeclarationTypeSize(DWORD type)
{
    // A type not listed here takes 0 bytes, so the next element in the same stream gets the same
    // offset.
    switch (type)
    {
    case D3DDECLTYPE_FLOAT1:
        return 4;
    case D3DDECLTYPE_FLOAT2:
        return 8;
    case D3DDECLTYPE_FLOAT3:
        return 12;
    case D3DDECLTYPE_FLOAT4:
        return 16;
    case D3DDECLTYPE_D3DCOLOR:
        return 4;
    case D3DDECLTYPE_UBYTE4:
        return 4;
    case D3DDECLTYPE_SHORT2:
        return 4;
    case D3DDECLTYPE_SHORT4:
        return 8;
    default:
        return 0;
    }
}

// Releases a D3DX buffer at the end of a scope.
struct BufferHolder
{
    // Holds one reference, released when the holder leaves scope.
    ID3DXBuffer* m_p = nullptr;
    ~BufferHolder()
    {
        if (m_p)
            m_p->Release();
    }
};

// The error text of a D3DX buffer; a missing buffer reads as empty.
std::string BufferText(ID3DXBuffer* buffer)
{
    if (!buffer || !buffer->GetBufferPointer())
        return std::string();
    const char* text = static_cast<const char*>(buffer->GetBufferPointer());
    // Stops at the first NUL or at the buffer's size, whichever comes first, so a buffer without a
    // terminator is not read past its end.
    return std::string(text, strnlen(text, buffer->GetBufferSize()));
}

// A number from the error text's position, capped so that a wild value
// cannot overflow nor ask for a huge run of spaces.
unsigned PositionNumber(const std::string& digits)
{
    // "12" gives 12, while "99999" passes the cap at 9999 and returns 4096.
    const unsigned Cap = 4096;
    unsigned value = 0;
    for (char digit : digits)
    {
        value = value * 10 + unsigned(digit - '0');
        if (value > Cap)
            return Cap;
    }
    return value;
}

// Emits one register declaration per constant: Matrix and MatrixArray become float4x4,
// MatrixArray4x3 becomes float4x3 with count/3 elements, and Float4Array or any other type becomes
// float4. Only more than one element gives an array, so MatrixArray4x3 Bones with count 12 at
// register 20 yields "float4x3 Bones[4] : register(c20);" and count 3 yields a plain float4x3.
std::string HeaderLines(const std::vector<ConstantDeclaration>& constants)
{
    std::string text;
    for (const ConstantDeclaration& constant : constants)
    {
        const char* type = "float4";
        int elements = 1;
        if (EqualNoCase(constant.m_type.c_str(), "Matrix"))
            type = "float4x4";
        else if (EqualNoCase(constant.m_type.c_str(), "MatrixArray"))
        {
            type = "float4x4";
            elements = constant.m_count;
        }
        else if (EqualNoCase(constant.m_type.c_str(), "MatrixArray4x3"))
        {
            type = "float4x3";
            elements = constant.m_count / 3;
        }
        else if (EqualNoCase(constant.m_type.c_str(), "Float4Array"))
            elements = constant.m_count;

        if (elements > 1)
            text += FormatString("%s %s[%u] : register(c%u);\n", type, constant.m_name.c_str(), unsigned(elements),
                                 unsigned(constant.m_register));
        else
            text += FormatString("%s %s : register(c%u);\n", type, constant.m_name.c_str(),
                                 unsigned(constant.m_register));
    }
    return text;
}
} // namespace

std::string EffectCompiler::FormatShaderErrors(const std::string& source, const std::string& errors)
{
    std::vector<std::string> sourceLines;
    // Splits on '\n' only, so index i holds source line i+1, matching the 1-based line number in
    // the error text.
    for (size_t start = 0;;)
    {
        size_t end = source.find('\n', start);
        sourceLines.push_back(source.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    static const CBoundedRegex Position(".*\\((\\d+),(\\d+)\\):.*");
    std::string result;
    size_t start = 0;
    while (start < errors.size())
    {
        size_t end = errors.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = errors.size();
        const std::string line = errors.substr(start, end - start);
        // Skips the whole run of CR and LF, so "\r\n" endings and blank lines produce no empty
        // entries.
        start = errors.find_first_not_of("\r\n", end);
        if (start == std::string::npos)
            start = errors.size();

        std::vector<std::string> match;
        if (line.empty() || !Position.Match(line, &match))
            continue;
        const unsigned lineNumber = PositionNumber(match[1]);
        const unsigned column = PositionNumber(match[2]);

        result += line;
        result += "\n";
        // A position outside the compiled text shows the error line alone.
        if (lineNumber == 0 || lineNumber > sourceLines.size())
            continue;
        std::string shown = sourceLines[lineNumber - 1];
        // CR is removed so source with "\r\n" endings does not break the shown line.
        shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
        result += shown;
        result += "\n";
        result += std::string(column, ' ');
        result += "^\n";
    }
    return result;
}

bool EffectCompiler::IsShaderCompileFailure(HRESULT result, const std::string& errors)
{
    // The error text is checked as well, so E5017 counts as failure even when the HRESULT reports
    // success.
    return FAILED(result) || errors.find("E5017") != std::string::npos;
}

std::string EffectCompiler::BuildVertexShaderHeader(const std::string& source) const
{
    // Constant declarations go first so the HLSL source can use the constants by name at their
    // fixed registers.
    return HeaderLines(m_vertexConstants) + source;
}

std::string EffectCompiler::BuildPixelShaderHeader(const std::string& source) const
{
    // Sampler declarations come first, then a blank line, then the constants and the source.
    std::string text;
    for (const SamplerDeclaration& sampler : m_samplers)
        text += FormatString("sampler %s : register(s%u);\n", sampler.m_name.c_str(), unsigned(sampler.m_stage));
    text += "\n";
    return text + HeaderLines(m_pixelConstants) + source;
}

void EffectCompiler::ReadVertexShader(const TiXmlElement* element)
{
    // Match state resets per shader element, so a Match applies only to Code children after it in
    // the same element and to the Link resolved at the end.
    m_matchVariable.clear();
    m_matchEqual = 0;
    m_matchDefault = -1;
    const char* name = element->Attribute("Name");
    m_shaderName = name ? name : "";

    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        // A Declaration must come before the Code that uses it; m_vertexElements is not cleared
        // here, so a Code without its own Declaration uses the last one read, even from an earlier
        // shader element.
        if (ElementIs(child, "Declaration"))
            ReadDeclaration(child);
        else if (ElementIs(child, "Code"))
            CompileVertexShaderCode(child);
        else if (ElementIs(child, "Match"))
            ReadMatch(child);
    }

    // Linked names come only from shaders compiled earlier, since m_namedVertexShaders fills as
    // named Code compiles.
    const char* link = element->Attribute("Link");
    if (!link)
        return;
    std::map<std::string, NamedVertexShader>::const_iterator found = m_namedVertexShaders.find(link);
    if (found == m_namedVertexShaders.end())
    {
        AddMessage("Can't find link to vertex shader %s\n", link);
        return;
    }
    DWORD matchValue = 0;
    EffectVariablePtr matchVariable;
    ResolveMatch(matchValue, matchVariable);
    // The pass entry takes its own reference on the shared objects.
    m_pass.AddVertexShader(found->second.m_pShader.Get(), found->second.m_pDeclaration.Get(), matchValue,
                           matchVariable);
    m_pass.SetVertexUsage(found->second.m_semantics);
}

void EffectCompiler::ReadPixelShader(const TiXmlElement* element)
{
    m_matchVariable.clear();
    m_matchEqual = 0;
    m_matchDefault = -1;
    const char* name = element->Attribute("Name");
    m_shaderName = name ? name : "";

    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (ElementIs(child, "Code"))
            CompilePixelShaderCode(child);
        else if (ElementIs(child, "Match"))
            ReadMatch(child);
    }

    // Same lookup as for vertex shaders, using names filled by CompilePixelShaderCode.
    const char* link = element->Attribute("Link");
    if (!link)
        return;
    std::map<std::string, Pass::CShaderRef<IDirect3DPixelShader9>>::const_iterator found =
        m_namedPixelShaders.find(link);
    if (found == m_namedPixelShaders.end())
    {
        AddMessage("Can't find link to pixel shader %s\n", link);
        return;
    }
    DWORD matchValue = 0;
    EffectVariablePtr matchVariable;
    ResolveMatch(matchValue, matchVariable);
    m_pass.AddPixelShader(found->second.Get(), matchValue, matchVariable);
}

void EffectCompiler::ReadMatch(const TiXmlElement* element)
{
    // A bad Value changes nothing; a bad Equal leaves the new variable name set with the earlier
    // m_matchEqual.
    const char* value = element->Attribute("Value");
    std::string name;
    if (!value || !IsVariableReference(value, name))
    {
        AddMessage("Expected variable in 'Value' attribute\n");
        return;
    }
    m_matchVariable = name;

    const char* equal = element->Attribute("Equal");
    unsigned equalValue = 0;
    if (!equal || std::sscanf(equal, "%u", &equalValue) != 1)
    {
        AddMessage("Expected integer in 'Equal' attribute\n");
        return;
    }
    m_matchEqual = equalValue;

    const char* defaultText = element->Attribute("Default");
    int defaultValue = -1;
    // A missing or non-numeric Default becomes -1, meaning no default; %i also reads hex such as
    // 0x10 and octal such as 010, which is 8.
    if (!defaultText || std::sscanf(defaultText, "%i", &defaultValue) != 1)
        defaultValue = -1;
    m_matchDefault = defaultValue;
}

void EffectCompiler::ResolveMatch(DWORD& value, EffectVariablePtr& variable)
{
    // Without a Match the entry gets value 0 and no variable.
    if (m_matchVariable.empty())
    {
        value = 0;
        variable.reset();
        return;
    }
    variable = DeclareVariable(m_matchVariable);
    // A non-negative default is written only when the variable is still undefined or already holds
    // a DWORD.
    if (m_matchDefault >= 0 &&
        (variable->GetType() == EffectVariable::TVUndefined || variable->GetType() == EffectVariable::TVDWORD))
        variable->SetDWORD(DWORD(m_matchDefault));
    value = m_matchEqual;
}

void EffectCompiler::ReadDeclaration(const TiXmlElement* element)
{
    // Everything is reset, so each Declaration describes a complete vertex layout on its own.
    m_streamNumber = 0;
    m_vertexElements.clear();
    m_semantics.clear();
    m_usageCounters.clear();

    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (ElementIs(child, "Stream"))
            ReadStream(child);
    }
    // D3DDECL_END terminates the element list, which CreateVertexDeclaration needs to find its
    // end.
    const D3DVERTEXELEMENT9 end = D3DDECL_END();
    m_vertexElements.push_back(end);
}

void EffectCompiler::ReadStream(const TiXmlElement* element)
{
    // Offsets restart at 0 in each stream, and streams are numbered 0, 1, 2 by the order of the
    // Stream elements.
    m_streamOffset = 0;
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    {
        if (ElementIs(child, "Register"))
            ReadRegister(child);
    }
    ++m_streamNumber;
}

void EffectCompiler::ReadRegister(const TiXmlElement* element)
{
    const char* semantics = element->Attribute("Semantics");
    if (!semantics)
    {
        AddMessage("Error in Declaration->Stream->Register->Semantics: empty value\n");
        return;
    }

    // The number must be there although the element's place follows from its order.
    const char* number = element->Attribute("Number");
    int numberValue = -1;
    if (number)
        std::sscanf(number, "%i", &numberValue);
    if (!number || numberValue == -1)
    {
        AddMessage("Error in Declaration->Stream->Register->Number: Find %s; Expected Integer\n", number ? number : "");
        return;
    }

    const char* typeText = element->Attribute("Type");
    if (!typeText)
        typeText = "";
    const DWORD* type = Find(DeclarationTypes(), typeText);
    const DWORD* usage = Find(DeclarationUsages(), semantics);
    const DWORD usageValue = usage ? *usage : 0;
    // Usage indices count per usage value across all streams of the Declaration, including
    // registers rejected for a bad type; two TEXCOORD registers get indices 0 and 1.
    const int usageIndex = m_usageCounters[int(usageValue)]++;

    if (!type)
        AddMessage("Error in Declaration->Stream->Register->Type: Find %s; Expected one of: %s\n", typeText,
                   JoinNames(DeclarationTypes()).c_str());
    if (!usage)
        AddMessage("Error in Declaration->Stream->Register->Semantic: Find %s; Expected one of: %s\n", semantics,
                   JoinNames(DeclarationUsages()).c_str());
    if (type && usage)
    {
        D3DVERTEXELEMENT9 vertexElement;
        vertexElement.Stream = WORD(m_streamNumber);
        vertexElement.Offset = m_streamOffset;
        vertexElement.Type = BYTE(*type);
        vertexElement.Method = D3DDECLMETHOD_DEFAULT;
        vertexElement.Usage = BYTE(*usage);
        vertexElement.UsageIndex = BYTE(usageIndex);
        m_vertexElements.push_back(vertexElement);
        // The offset advances by the type's size: FLOAT3 then FLOAT2 give offsets 0 and 12, and
        // the next element starts at 20.
        m_streamOffset = WORD(m_streamOffset + DeclarationTypeSize(*type));
    }
    // The semantic is recorded even for a rejected element, so m_semantics lists every Register
    // that had Semantics and a Number, in order.
    m_semantics.push_back(semantics);
}

bool EffectCompiler::CompileShaderCode(const TiXmlElement* element, bool vertex, ID3DXBuffer** code)
{
    std::string source = GetElementText(element);
    const char* type = element->Attribute("Type");
    BufferHolder errors;
    HRESULT result;
    // Type "hlsl" in any case compiles with the prepended header, defaulting Entry to main and
    // Profile to vs_2_0 or ps_2_0; any other or missing Type assembles the text as shader
    // assembly.
    if (type && EqualNoCase(type, "hlsl"))
    {
        source = vertex ? BuildVertexShaderHeader(source) : BuildPixelShaderHeader(source);
        const char* entry = element->Attribute("Entry");
        const char* profile = element->Attribute("Profile");
        result = D3DXCompileShader(source.c_str(), UINT(source.size()), nullptr, nullptr, entry ? entry : "main",
                                   profile ? profile : (vertex ? "vs_2_0" : "ps_2_0"), 0, code, &errors.m_p,
                                   nullptr);
    }
    else
    {
        result = D3DXAssembleShader(source.c_str(), UINT(source.size()), nullptr, nullptr, 0, code, &errors.m_p);
    }

    const std::string errorText = BufferText(errors.m_p);
    // Success needs a good result, no E5017 and a code buffer; on failure any buffer is released
    // and *code set to null so the caller holds nothing.
    if (!IsShaderCompileFailure(result, errorText) && *code)
        return true;
    if (*code)
    {
        (*code)->Release();
        *code = nullptr;
    }
    // For HLSL the source here includes the prepended header, so error line numbers index the text
    // that was actually compiled.
    const std::string formatted = FormatShaderErrors(source, errorText);
    if (vertex)
        AddMessage("Error in vertex shader: %s\n", formatted.c_str());
    else
        AddMessage("Error in pixel shader: \n%s\n", formatted.c_str());
    return false;
}

void EffectCompiler::CompileVertexShaderCode(const TiXmlElement* element)
{
    // Runs only when the first child is text; an empty Code element or one starting with another
    // node is skipped without a message.
    const TiXmlNode* first = element->FirstChild();
    if (!first || !first->ToText())
        return;

    BufferHolder code;
    if (!CompileShaderCode(element, true, &code.m_p))
        return;

    IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
    IDirect3DVertexDeclaration9* declaration = nullptr;
    // Before the first Declaration there is not even the end marker to create from.
    HRESULT result = D3DERR_INVALIDCALL;
    if (device && !m_vertexElements.empty())
        result = device->CreateVertexDeclaration(&m_vertexElements[0], &declaration);
    if (FAILED(result) || !declaration)
    {
        AddMessage("Effect %s: Failed to create vertex declaration: %s\n", m_pEffect->GetName().c_str(),
                   DXGetErrorString(FAILED(result) ? result : D3DERR_INVALIDCALL));
        // Device object failures throw, unlike compile errors, which only add a message and
        // return.
        throw ErrorVertexShaderLoading();
    }
    // The pass entry and the name take references of their own.
    Pass::CShaderRef<IDirect3DVertexDeclaration9> declarationRef(declaration);
    declaration->Release();

    IDirect3DVertexShader9* shader = nullptr;
    result = device->CreateVertexShader(static_cast<const DWORD*>(code.m_p->GetBufferPointer()), &shader);
    if (FAILED(result) || !shader)
    {
        AddMessage("Effect %s: Failed to create vertex shader: %s\n", m_pEffect->GetName().c_str(),
                   DXGetErrorString(FAILED(result) ? result : D3DERR_INVALIDCALL));
        throw ErrorVertexShaderLoading();
    }
    Pass::CShaderRef<IDirect3DVertexShader9> shaderRef(shader);
    shader->Release();

    DWORD matchValue = 0;
    EffectVariablePtr matchVariable;
    ResolveMatch(matchValue, matchVariable);
    // The raw pointers stay alive during this call because shaderRef and declarationRef hold
    // references to them.
    m_pass.AddVertexShader(shader, declaration, matchValue, matchVariable);
    m_pass.SetVertexUsage(m_semantics);

    // Only named shaders are remembered for Link, and a later shader with the same name replaces
    // the earlier one.
    if (!m_shaderName.empty())
        m_namedVertexShaders[m_shaderName] = NamedVertexShader{shaderRef, m_semantics, declarationRef};
}

void EffectCompiler::CompilePixelShaderCode(const TiXmlElement* element)
{
    const TiXmlNode* first = element->FirstChild();
    if (!first || !first->ToText())
        return;

    BufferHolder code;
    if (!CompileShaderCode(element, false, &code.m_p))
        return;

    IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
    IDirect3DPixelShader9* shader = nullptr;
    // A missing device leaves the result failed, so it is reported as a creation failure and
    // throws.
    HRESULT result = D3DERR_INVALIDCALL;
    if (device)
        result = device->CreatePixelShader(static_cast<const DWORD*>(code.m_p->GetBufferPointer()), &shader);
    if (FAILED(result) || !shader)
    {
        AddMessage("Effect %s: Failed to create pixel shader: %s\n", m_pEffect->GetName().c_str(),
                   DXGetErrorString(FAILED(result) ? result : D3DERR_INVALIDCALL));
        throw ErrorPixelShaderLoading();
    }
    Pass::CShaderRef<IDirect3DPixelShader9> shaderRef(shader);
    shader->Release();

    DWORD matchValue = 0;
    EffectVariablePtr matchVariable;
    ResolveMatch(matchValue, matchVariable);
    m_pass.AddPixelShader(shader, matchValue, matchVariable);

    // Same naming rule as for vertex shaders; the map entry holds its own reference through
    // shaderRef.
    if (!m_shaderName.empty())
        m_namedPixelShaders[m_shaderName] = shaderRef;
}
