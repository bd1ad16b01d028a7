/*
 * Holds one rendering pass as lists of entries, one list per kind of device setting, each entry
 * naming the effect variable that supplies its value. The Add methods fill the lists while the
 * pass is built. Apply later reads every variable and sets the device through the device wrapper,
 * so a changed variable changes what the next Apply sends without rebuilding the pass. Because
 * copies share their variables, RebindVariables points a copied pass at another table's variables
 * by name. Shaders and declarations are held through counted references, so the pass keeps them
 * alive.
 */
#pragma once

#include <d3d9.h>

#include <boost/dynamic_bitset.hpp>

#include <string>
#include <vector>

#include <Engine/Effect/EffectVariable.h>

// Everything one rendering pass sets on the device, each value read from an
// effect variable when the pass is applied. Copies share the variables.
class Pass
{
public:
    // A counted reference on a Direct3D object: AddRef when taken or copied, Release when dropped.
    template <class T>
    class CShaderRef
    {
    public:
        // The reference takes a count of its own, so the caller keeps and still releases the
        // reference it passed in.
        CShaderRef(T* object = nullptr) : m_p(object)
        {
            if (m_p)
                m_p->AddRef();
        }
        CShaderRef(const CShaderRef& other) : CShaderRef(other.m_p) {}
        // AddRef on the new object comes before Release of the old one so that self-assignment, or
        // assigning a reference to the same object, never drops the count to zero and destroys the
        // object still being held.
        CShaderRef& operator=(const CShaderRef& other)
        {
            if (other.m_p)
                other.m_p->AddRef();
            if (m_p)
                m_p->Release();
            m_p = other.m_p;
            return *this;
        }
        ~CShaderRef()
        {
            if (m_p)
                m_p->Release();
        }
        T* Get() const { return m_p; }

    private:
        T* m_p;
    };

    // What a shader constant uploads from its variable.
    enum ConstantKind
    {
        // The register count per element decides how far an upload reaches. For example, a
        // ConstantMatrixArray of 3 elements at register 8 fills registers 8 to 19, and a
        // ConstantFloat4Array of 3 elements fills 8 to 10.
        ConstantFloat4 = 0,         // m_vValue, 1 register
        ConstantMatrix = 1,         // m_mValue, 4 registers
        ConstantMatrixArray = 2,    // matrix array, 4 registers a matrix
        ConstantMatrixArray4x3 = 3, // vector array, a register a row
        ConstantFloat4Array = 4     // vector array, a register an element
    };

    // Bits of the vertex usage.
    enum VertexUsage
    {
        // These are bit positions in the vertex usage set. UsageCount is the number of positions,
        // not a usage.
        UsagePosition = 0,
        UsageNormal = 1,
        UsageTexCoord = 2,
        UsageTangent = 3,
        UsageBinormal = 4,
        UsageCount = 5
    };

    // Every entry holds its variable through an EffectVariablePtr rather than a copied value,
    // which is why a copied pass sends whatever the shared variable holds.
    struct TextureStageStateEntry
    {
        DWORD m_stage;
        D3DTEXTURESTAGESTATETYPE m_type;
        EffectVariablePtr m_pVariable;
    };

    struct SamplerStateEntry
    {
        DWORD m_sampler;
        D3DSAMPLERSTATETYPE m_type;
        EffectVariablePtr m_pVariable;
    };

    struct RenderStateEntry
    {
        D3DRENDERSTATETYPE m_state;
        EffectVariablePtr m_pVariable;
    };

    struct TextureEntry
    {
        DWORD m_stage;
        EffectVariablePtr m_pVariable;
    };

    struct TransformEntry
    {
        D3DTRANSFORMSTATETYPE m_state;
        EffectVariablePtr m_pVariable;
    };

    // A shader entry pairs the shader with a match value and a match variable, and both are kept
    // for each added shader.
    struct PixelShaderEntry
    {
        DWORD m_matchValue;
        EffectVariablePtr m_pMatchVariable;
        CShaderRef<IDirect3DPixelShader9> m_pShader;
    };

    struct VertexShaderEntry
    {
        DWORD m_matchValue;
        EffectVariablePtr m_pMatchVariable;
        CShaderRef<IDirect3DVertexShader9> m_pShader;
        CShaderRef<IDirect3DVertexDeclaration9> m_pDeclaration;
    };

    // m_kind holds a ConstantKind value. m_elementCount is the number of elements uploaded for the
    // array kinds, starting at m_firstRegister.
    struct ShaderConstantEntry
    {
        UINT m_firstRegister;
        int m_kind;
        EffectVariablePtr m_pVariable;
        UINT m_elementCount;
    };

    Pass();

    // Building. A null variable makes a local one holding the literal value.
    void AddTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value,
                              const EffectVariablePtr& variable);
    void AddSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value, const EffectVariablePtr& variable);
    void AddRenderState(D3DRENDERSTATETYPE state, DWORD value, const EffectVariablePtr& variable);
    void AddTexture(DWORD stage, const EffectVariablePtr& variable);
    void AddTransform(D3DTRANSFORMSTATETYPE state, const EffectVariablePtr& variable);
    void AddPixelShader(IDirect3DPixelShader9* shader, DWORD matchValue, const EffectVariablePtr& matchVariable);
    void AddVertexShader(IDirect3DVertexShader9* shader, IDirect3DVertexDeclaration9* declaration, DWORD matchValue,
                         const EffectVariablePtr& matchVariable);
    void AddPixelShaderConstant(UINT firstRegister, int kind, UINT elementCount, const EffectVariablePtr& variable);
    void AddVertexShaderConstant(UINT firstRegister, int kind, UINT elementCount, const EffectVariablePtr& variable);
    void AddLocalPixelShaderConstant(UINT firstRegister, int kind, const EffectVariable& value);
    void AddLocalVertexShaderConstant(UINT firstRegister, int kind, const EffectVariable& value);
    // Fills the vertex usage bits from the listed semantic names of the pass's vertex input.
    void SetVertexUsage(const std::vector<std::string>& semantics);
    void Clear();

    // Sets the pass on the device through the device wrapper.
    void Apply();
    // This is true only when SetVertexUsage set the UsageTangent bit (position 3).
    bool UsesTangents() const { return m_vertexUsage.test(UsageTangent); }
    const boost::dynamic_bitset<>& GetVertexUsage() const { return m_vertexUsage; }

    // Points every entry whose variable name the table has at the table's variable.
    void RebindVariables(const VariableTable& variables);

    const std::vector<TextureStageStateEntry>& GetTextureStageStates() const { return m_textureStageStates; }
    const std::vector<SamplerStateEntry>& GetSamplerStates() const { return m_samplerStates; }
    const std::vector<RenderStateEntry>& GetRenderStates() const { return m_renderStates; }
    const std::vector<TextureEntry>& GetTextures() const { return m_textures; }
    const std::vector<TransformEntry>& GetTransforms() const { return m_transforms; }
    const std::vector<PixelShaderEntry>& GetPixelShaders() const { return m_pixelShaders; }
    const std::vector<VertexShaderEntry>& GetVertexShaders() const { return m_vertexShaders; }
    const std::vector<ShaderConstantEntry>& GetPixelShaderConstants() const { return m_pixelShaderConstants; }
    const std::vector<ShaderConstantEntry>& GetVertexShaderConstants() const { return m_vertexShaderConstants; }

private:
    std::vector<TextureStageStateEntry> m_textureStageStates;
    std::vector<SamplerStateEntry> m_samplerStates;
    std::vector<RenderStateEntry> m_renderStates;
    std::vector<TextureEntry> m_textures;
    std::vector<TransformEntry> m_transforms;
    std::vector<PixelShaderEntry> m_pixelShaders;
    std::vector<VertexShaderEntry> m_vertexShaders;
    std::vector<ShaderConstantEntry> m_pixelShaderConstants;
    std::vector<ShaderConstantEntry> m_vertexShaderConstants;
    // This is indexed by the VertexUsage positions and written by SetVertexUsage.
    boost::dynamic_bitset<> m_vertexUsage;
};
