/*
 * A Pass records the state a rendering pass sets, as lists of entries that each pair a stage, slot
 * or register with an EffectVariable; a literal value is wrapped in a local variable so that every
 * entry is read the same way. Apply pushes the entries to the device manager in a fixed order:
 * render states, texture-stage and sampler states, textures, the disabling of the next unused
 * stage, transforms, then the pixel shader with its constants and the vertex shader with its
 * constants. RebindVariables swaps each entry's variable for the table's variable of the same
 * name. Shader entries are chosen at Apply time through a match variable and value.
 */
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Pass.h>

#include <algorithm>

Pass::Pass() : m_vertexUsage(UsageCount)
{
}

namespace
{
// Wraps a literal state value in a local variable of the given kind, so Apply reads it from
// m_dwValue just as it reads a shared variable.
EffectVariablePtr LocalState(EffectVariable::LocalKind kind, DWORD value)
{
    EffectVariablePtr variable = MakeLocalVariable(kind);
    variable->SetDWORD(value);
    return variable;
}
} // namespace

// When a variable is given, the literal value is ignored and Apply reads whatever the variable
// holds at that time.
void Pass::AddTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value,
                                const EffectVariablePtr& variable)
{
    m_textureStageStates.push_back(
        {stage, type, variable ? variable : LocalState(EffectVariable::LocalTextureStageState, value)});
}

void Pass::AddSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value, const EffectVariablePtr& variable)
{
    m_samplerStates.push_back(
        {sampler, type, variable ? variable : LocalState(EffectVariable::LocalSamplerState, value)});
}

void Pass::AddRenderState(D3DRENDERSTATETYPE state, DWORD value, const EffectVariablePtr& variable)
{
    m_renderStates.push_back({state, variable ? variable : LocalState(EffectVariable::LocalRenderState, value)});
}

void Pass::AddTexture(DWORD stage, const EffectVariablePtr& variable)
{
    EffectVariablePtr entryVariable = variable;
    if (!entryVariable)
    {
        entryVariable = MakeLocalVariable(EffectVariable::LocalTexture);
        // A local texture entry holds null, so Apply unbinds that stage.
        entryVariable->SetTexture(nullptr);
    }
    m_textures.push_back({stage, entryVariable});
}

void Pass::AddTransform(D3DTRANSFORMSTATETYPE state, const EffectVariablePtr& variable)
{
    m_transforms.push_back(
        {state, variable ? variable : MakeLocalVariable(EffectVariable::LocalTransformationVariable)});
}

// Entries are tried in the order they were added; see SelectShader.
void Pass::AddPixelShader(IDirect3DPixelShader9* shader, DWORD matchValue, const EffectVariablePtr& matchVariable)
{
    m_pixelShaders.push_back({matchValue, matchVariable, CShaderRef<IDirect3DPixelShader9>(shader)});
}

void Pass::AddVertexShader(IDirect3DVertexShader9* shader, IDirect3DVertexDeclaration9* declaration, DWORD matchValue,
                           const EffectVariablePtr& matchVariable)
{
    m_vertexShaders.push_back({matchValue, matchVariable, CShaderRef<IDirect3DVertexShader9>(shader),
                               CShaderRef<IDirect3DVertexDeclaration9>(declaration)});
}

void Pass::AddPixelShaderConstant(UINT firstRegister, int kind, UINT elementCount, const EffectVariablePtr& variable)
{
    m_pixelShaderConstants.push_back({firstRegister, kind, variable, elementCount});
}

void Pass::AddVertexShaderConstant(UINT firstRegister, int kind, UINT elementCount, const EffectVariablePtr& variable)
{
    m_vertexShaderConstants.push_back({firstRegister, kind, variable, elementCount});
}

void Pass::AddLocalPixelShaderConstant(UINT firstRegister, int kind, const EffectVariable& value)
{
    EffectVariablePtr variable = MakeLocalVariable(EffectVariable::LocalPixelShaderConstant);
    *variable = value;
    // Local constants record an element count of 0; ConstantData takes array lengths from the
    // variable, not from this field.
    m_pixelShaderConstants.push_back({firstRegister, kind, variable, 0});
}

void Pass::AddLocalVertexShaderConstant(UINT firstRegister, int kind, const EffectVariable& value)
{
    EffectVariablePtr variable = MakeLocalVariable(EffectVariable::LocalVertexShaderConstant);
    *variable = value;
    m_vertexShaderConstants.push_back({firstRegister, kind, variable, 0});
}

// Each name sets its bit, and a name matching none of the five sets the Position bit; bits build
// up across calls until Clear.
void Pass::SetVertexUsage(const std::vector<std::string>& semantics)
{
    static const char* const names[UsageCount] = {"Position", "Normal", "TexCoord", "Tangent", "Binormal"};
    for (const std::string& name : semantics)
    {
        size_t bit = UsagePosition;
        for (size_t i = 0; i < UsageCount; ++i)
        {
            if (name == names[i])
                bit = i;
        }
        m_vertexUsage.set(bit);
    }
}

void Pass::Clear()
{
    m_textureStageStates.clear();
    m_samplerStates.clear();
    m_renderStates.clear();
    m_textures.clear();
    m_transforms.clear();
    m_pixelShaders.clear();
    m_vertexShaders.clear();
    m_pixelShaderConstants.clear();
    m_vertexShaderConstants.clear();
    m_vertexUsage.reset();
}

namespace
{
// The first shader entry whose match variable is absent or holds the entry's match value.
template <class Entry>
const Entry* SelectShader(const std::vector<Entry>& entries)
{
    // Order matters: an entry without a match variable always matches, so entries after it are
    // never chosen. Returns null when no entry matches.
    for (const Entry& entry : entries)
    {
        if (!entry.m_pMatchVariable || entry.m_pMatchVariable->m_dwValue == entry.m_matchValue)
            return &entry;
    }
    return nullptr;
}

// The data and register count a constant uploads; a count of 0 uploads nothing.
bool ConstantData(const Pass::ShaderConstantEntry& entry, const float** data, UINT* registers)
{
    EffectVariable& variable = *entry.m_pVariable;
    switch (entry.m_kind)
    {
    case Pass::ConstantFloat4:
        *data = &variable.m_vValue.x;
        *registers = 1;
        return true;
    case Pass::ConstantMatrix:
        *data = &variable.m_mValue._11;
        *registers = 4;
        return true;
    case Pass::ConstantMatrixArray:
        *data = variable.m_pMatrixArray ? &variable.m_pMatrixArray->_11 : nullptr;
        *registers = variable.m_matrixArrayCount * 4;
        return *data && *registers;
    case Pass::ConstantMatrixArray4x3:
    case Pass::ConstantFloat4Array:
        *data = variable.m_pVectorArray ? &variable.m_pVectorArray->x : nullptr;
        *registers = variable.m_vectorArrayCount;
        return *data && *registers;
    }
    return false;
}
} // namespace

void Pass::Apply()
{
    CDeviceManager* manager = CDeviceManager::GetInstance();

    // Every value is read from its variable at Apply time, so changes made after the entry was
    // added take effect here.
    for (const RenderStateEntry& entry : m_renderStates)
        manager->SetRenderState(entry.m_state, entry.m_pVariable->m_dwValue);

    // Tracks the highest stage touched by any stage state, sampler state or texture. A pass using
    // stages 0 and 1 disables stage 2; a pass using none disables stage 0; a pass that reaches
    // stage 7 disables nothing.
    int highestStage = -1;
    for (const TextureStageStateEntry& entry : m_textureStageStates)
    {
        manager->SetTextureStageState(entry.m_stage, entry.m_type, entry.m_pVariable->m_dwValue);
        highestStage = std::max(highestStage, int(entry.m_stage));
    }
    for (const SamplerStateEntry& entry : m_samplerStates)
    {
        manager->SetSamplerState(entry.m_sampler, entry.m_type, entry.m_pVariable->m_dwValue);
        highestStage = std::max(highestStage, int(entry.m_sampler));
    }
    for (const TextureEntry& entry : m_textures)
    {
        manager->SetTexture(entry.m_stage, entry.m_pVariable->m_pTexture);
        highestStage = std::max(highestStage, int(entry.m_stage));
    }

    // Switch off the stage after the last one the pass uses.
    if (highestStage < 7)
    {
        DWORD next = DWORD(highestStage + 1);
        manager->SetTextureStageState(next, D3DTSS_COLOROP, D3DTOP_DISABLE);
        manager->SetTextureStageState(next, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
        manager->SetTexture(next, nullptr);
    }

    for (const TransformEntry& entry : m_transforms)
        manager->SetTransform(entry.m_state, &entry.m_pVariable->m_mValue);

    const float* data = nullptr;
    UINT registers = 0;

    const PixelShaderEntry* pixelShader = SelectShader(m_pixelShaders);
    // With no matching pixel shader, the fixed-function pixel pipeline is selected and the pixel
    // constants are not uploaded.
    if (!pixelShader)
    {
        manager->SetPixelShader(nullptr);
    }
    else
    {
        // Constants are uploaded from the variables' current values before the shader is set.
        for (const ShaderConstantEntry& entry : m_pixelShaderConstants)
        {
            if (ConstantData(entry, &data, &registers))
                manager->SetPixelShaderConstantF(entry.m_firstRegister, data, registers);
        }
        manager->SetPixelShader(pixelShader->m_pShader.Get());
    }

    // Without a vertex shader the pass leaves the vertex side as it is.
    const VertexShaderEntry* vertexShader = SelectShader(m_vertexShaders);
    if (!vertexShader)
        return;
    for (const ShaderConstantEntry& entry : m_vertexShaderConstants)
    {
        if (ConstantData(entry, &data, &registers))
            manager->SetVertexShaderConstantF(entry.m_firstRegister, data, registers);
    }
    // With a vertex shader, each of the eight stages gets a texture coordinate index equal to its
    // own number and has texture transforms turned off.
    for (DWORD stage = 0; stage < 8; ++stage)
    {
        manager->SetTextureStageState(stage, D3DTSS_TEXCOORDINDEX, stage);
        manager->SetTextureStageState(stage, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
    }
    manager->SetVertexShader(vertexShader->m_pShader.Get());
    manager->SetVertexDeclaration(vertexShader->m_pDeclaration.Get());
}

namespace
{
// Replaces a variable with the table's entry of the same name; a null variable, a name not in the
// table or a null table entry leaves it as it is.
void Rebind(EffectVariablePtr& variable, const VariableTable& variables)
{
    if (!variable)
        return;
    VariableTable::const_iterator found = variables.find(variable->m_name);
    if (found != variables.end() && found->second.m_pVariable)
        variable = found->second.m_pVariable;
}
} // namespace

// Covers every entry kind, including the shaders' match variables, so shader selection follows the
// table too.
void Pass::RebindVariables(const VariableTable& variables)
{
    for (TextureStageStateEntry& entry : m_textureStageStates)
        Rebind(entry.m_pVariable, variables);
    for (SamplerStateEntry& entry : m_samplerStates)
        Rebind(entry.m_pVariable, variables);
    for (RenderStateEntry& entry : m_renderStates)
        Rebind(entry.m_pVariable, variables);
    for (TextureEntry& entry : m_textures)
        Rebind(entry.m_pVariable, variables);
    for (TransformEntry& entry : m_transforms)
        Rebind(entry.m_pVariable, variables);
    for (ShaderConstantEntry& entry : m_pixelShaderConstants)
        Rebind(entry.m_pVariable, variables);
    for (ShaderConstantEntry& entry : m_vertexShaderConstants)
        Rebind(entry.m_pVariable, variables);
    for (PixelShaderEntry& entry : m_pixelShaders)
        Rebind(entry.m_pMatchVariable, variables);
    for (VertexShaderEntry& entry : m_vertexShaders)
        Rebind(entry.m_pMatchVariable, variables);
}
