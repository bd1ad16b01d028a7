#pragma once

#include <d3d9.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <Engine/Effect/Effect.h>

class TiXmlElement;
struct ID3DXBuffer;

// Raised by the shader readers when the device refuses a shader or a vertex
// declaration; the technique being read is then left out.
class ErrorShaderLoading
{
};
class ErrorVertexShaderLoading : public ErrorShaderLoading
{
};
class ErrorPixelShaderLoading : public ErrorShaderLoading
{
};

// A shader constant of the pass being read, for the generated HLSL declarations.
struct ConstantDeclaration
{
    int m_register;
    std::string m_type; // the Type attribute as written
    std::string m_name;
    int m_count;
};

// A texture of the pass being read: the stage's sampler is named after the variable.
struct SamplerDeclaration
{
    int m_stage;
    std::string m_name;
};

// The named-shader maps hold a reference of their own for the compiler's
// life, so a Link never reaches an object that a left-out pass released.
struct NamedVertexShader
{
    Pass::CShaderRef<IDirect3DVertexShader9> m_pShader;
    std::vector<std::string> m_semantics;
    Pass::CShaderRef<IDirect3DVertexDeclaration9> m_pDeclaration;
};

class TiXmlDocument;

// Compiles one XML effect description into an Effect. Bad elements are
// reported in the message list and left out; reading goes on.
class EffectCompiler
{
public:
    // The effect is the one ReadCondition fills before any compile.
    explicit EffectCompiler(Effect* effect = nullptr);
    ~EffectCompiler();

    // False only when the text has no top-level Effect element. The effect
    // keeps whatever was read into it either way.
    bool Compile(const char* text, size_t length, Effect& effect);
    // The same for a parsed document.
    bool CompileDocument(const TiXmlDocument& document, Effect& effect);

    // Messages of the last compile, in the order written.
    const std::vector<std::string>& GetMessages() const { return m_messages; }

    // The error lines of a shader compiler that carry a "(line,column):"
    // position, each followed by that line of the compiled source and a caret
    // under the column. Lines without a position are left out.
    static std::string FormatShaderErrors(const std::string& source, const std::string& errors);
    // Whether a D3DX compile or assembly failed. Some D3DX builds report a
    // failed compile as a success with an "E5017" error text.
    static bool IsShaderCompileFailure(HRESULT result, const std::string& errors);

    // Appends the Texture children of a Condition element to the effect's conditions.
    void ReadCondition(const TiXmlElement* element);

    // The shader elements of a pass; they hand shader entries to the pass and
    // raise ErrorShaderLoading when the device refuses an object.
    void ReadVertexShader(const TiXmlElement* element);
    void ReadPixelShader(const TiXmlElement* element);

protected:
    void AddMessage(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(gnu_printf, 2, 3)))
#endif
        ;

    void ReadEffect(const TiXmlElement* element);
    void ReadTechnique(const TiXmlElement* element);
    void ReadPass(const TiXmlElement* element);
    void ReadStage(const TiXmlElement* element, int stage);
    void ReadTextureStageState(const TiXmlElement* element, int stage);
    void ReadSamplerState(const TiXmlElement* element, int sampler);
    void ReadRenderState(const TiXmlElement* element);
    void ReadStageTexture(const TiXmlElement* element, int stage);
    void ReadTransform(const TiXmlElement* element);
    void ReadShaderConstant(const TiXmlElement* element, bool vertex);

    void ReadMatch(const TiXmlElement* element);
    void ReadDeclaration(const TiXmlElement* element);
    void ReadStream(const TiXmlElement* element);
    void ReadRegister(const TiXmlElement* element);
    void CompileVertexShaderCode(const TiXmlElement* element);
    void CompilePixelShaderCode(const TiXmlElement* element);
    // The register declarations of the pass's constants (and, for the pixel
    // shader, its samplers) in front of an HLSL source.
    std::string BuildVertexShaderHeader(const std::string& source) const;
    std::string BuildPixelShaderHeader(const std::string& source) const;
    // The match value and variable of a shader entry from the match state.
    void ResolveMatch(DWORD& value, EffectVariablePtr& variable);
    // HLSL or assembly by the Code element's Type; false, with the message
    // written, when the compile fails. The code buffer is the caller's.
    bool CompileShaderCode(const TiXmlElement* element, bool vertex, ID3DXBuffer** code);

    // Declares a referenced variable for the current pass and returns it.
    EffectVariablePtr DeclareVariable(const std::string& name, const std::string& paramX = std::string(),
                                      const std::string& paramY = std::string(),
                                      const std::string& paramZ = std::string(),
                                      const std::string& paramW = std::string());

    std::vector<std::string> m_messages;
    Effect* m_pEffect;
    Technique m_technique;
    Pass m_pass;
    int m_passIndex;

    // Vertex declaration being read.
    int m_streamNumber;
    std::vector<D3DVERTEXELEMENT9> m_vertexElements;
    std::vector<std::string> m_semantics;
    std::map<int, int> m_usageCounters;
    WORD m_streamOffset;

    std::string m_shaderName;

    int m_nextVertexRegister;
    int m_nextPixelRegister;

    std::map<std::string, NamedVertexShader> m_namedVertexShaders;
    std::map<std::string, Pass::CShaderRef<IDirect3DPixelShader9>> m_namedPixelShaders;

    // Match condition of the shader element being read.
    std::string m_matchVariable;
    DWORD m_matchEqual;
    int m_matchDefault;

    std::vector<ConstantDeclaration> m_vertexConstants;
    std::vector<ConstantDeclaration> m_pixelConstants;
    std::vector<SamplerDeclaration> m_samplers;
};

// The text of an element: its first child when that is text (CDATA included), else "".
std::string GetElementText(const TiXmlElement* element);

// True when the value starts with "Variable:" in any case; the name then gets the rest.
bool IsVariableReference(const char* value, std::string& name);
