/*
 * Holds the value of one effect variable. The first scalar, vector, matrix or texture setter fixes
 * the variable's type, and later setters of a different type are ignored without notice. The array
 * setters instead always set the type and keep a pointer to the caller's array, clamping its
 * length to m_arraySize. Print writes the value to the log according to its type, and
 * MakeLocalVariable builds shared instances.
 */
#include <Engine/Effect/EffectVariable.h>
#include <Engine/Log.h>

// A null name or effect name becomes an empty string. m_arraySize starts at 0, so until it is set
// otherwise, both array setters log an error for any non-zero count and keep a count of zero.
EffectVariable::EffectVariable(const char* name, const char* effectName)
    : m_dwValue(0), m_vValue(0.0f, 0.0f, 0.0f, 0.0f), m_pTexture(nullptr), m_type(TVUndefined),
      m_name(name ? name : ""), m_effectName(effectName ? effectName : ""), m_pMatrixArray(nullptr),
      m_matrixArrayCount(0), m_pVectorArray(nullptr), m_vectorArrayCount(0), m_arraySize(0)
{
    // An unset matrix therefore prints and reads as the identity, not as zeros.
    D3DXMatrixIdentity(&m_mValue);
}

namespace
{
// True when a setter of `type` may store its value.
bool TakeType(EffectVariable::ValueType& current, EffectVariable::ValueType type)
{
    // SetDWORD followed by SetVector: the first call takes TVDWORD, the second finds TVDWORD, not
    // TVVector, and returns false, so the vector is dropped.
    if (current == EffectVariable::TVUndefined)
        current = type;
    return current == type;
}
} // namespace

void EffectVariable::SetDWORD(DWORD value)
{
    if (TakeType(m_type, TVDWORD))
        m_dwValue = value;
}

void EffectVariable::SetVector(const D3DXVECTOR4& value)
{
    if (TakeType(m_type, TVVector))
        m_vValue = value;
}

void EffectVariable::SetMatrix(const D3DXMATRIX& value)
{
    if (TakeType(m_type, TVMatrix))
        m_mValue = value;
}

void EffectVariable::SetTexture(IDirect3DBaseTexture9* texture)
{
    if (TakeType(m_type, TVTexture))
        m_pTexture = texture;
}

void EffectVariable::SetMatrixArray(const D3DXMATRIX* matrices, unsigned count)
{
    // The array is logged as too big and then clamped: count 10 with m_arraySize 8 keeps 8. Only
    // the pointer is stored, so the caller's array must stay alive as long as the variable is
    // read.
    if (count > m_arraySize)
        PrintToLog(&g_Log, "Error: constant float4x4 matrix array too big (%u > %u) [%s: %s]\n", count, m_arraySize,
                   m_effectName.c_str(), m_name.c_str());
    m_pMatrixArray = matrices;
    // Bypasses TakeType, so an array replaces whatever type the variable had.
    m_type = TVMatrixArray;
    m_matrixArrayCount = count < m_arraySize ? count : m_arraySize;
}

unsigned EffectVariable::SetVectorArray(const D3DXVECTOR4* vectors, unsigned count)
{
    if (count > m_arraySize)
        PrintToLog(&g_Log, "Error: constant float4 vector array too big (%u > %u) [%s: %s]\n", count, m_arraySize,
                   m_effectName.c_str(), m_name.c_str());
    m_pVectorArray = vectors;
    m_type = TVVectorArray;
    m_vectorArrayCount = count < m_arraySize ? count : m_arraySize;
    // Returns the clamped count, which can be smaller than the count passed in.
    return m_vectorArrayCount;
}

namespace
{
// Prints a matrix as four pieces: the first with `head`, the others indented by `indent`.
void PrintMatrix(const char* head, const char* indent, const D3DXMATRIX& m)
{
    // Prints one row per call; only the last piece closes the parenthesis, and it ends without a
    // newline.
    PrintToLog(&g_Log, "%s(%f, %f, %f, %f\n", head, m._11, m._12, m._13, m._14);
    PrintToLog(&g_Log, "%s%f, %f, %f, %f\n", indent, m._21, m._22, m._23, m._24);
    PrintToLog(&g_Log, "%s%f, %f, %f, %f\n", indent, m._31, m._32, m._33, m._34);
    PrintToLog(&g_Log, "%s%f, %f, %f, %f)", indent, m._41, m._42, m._43, m._44);
}
} // namespace

void EffectVariable::Print() const
{
    switch (m_type)
    {
    case TVUndefined:
        PrintToLog(&g_Log, "TVUndefined:?;");
        break;
    case TVDWORD:
        PrintToLog(&g_Log, "TVDWORD:%i", int(m_dwValue));
        break;
    case TVVector:
        PrintToLog(&g_Log, "TVVector:(%f, %f, %f, %f)", m_vValue.x, m_vValue.y, m_vValue.z, m_vValue.w);
        break;
    case TVMatrix:
        PrintMatrix("TVMatrix:", "          ", m_mValue);
        break;
    case TVTexture:
        PrintToLog(&g_Log, "TVTexture:(-----)");
        break;
    case TVVectorArray:
        for (unsigned i = 0; i < m_vectorArrayCount; ++i)
        {
            const D3DXVECTOR4& v = m_pVectorArray[i];
            PrintToLog(&g_Log, "TVVectorArray[%i]:(%f, %f, %f, %f)", int(i), v.x, v.y, v.z, v.w);
        }
        break;
    case TVMatrixArray:
        for (unsigned i = 0; i < m_matrixArrayCount; ++i)
        {
            char head[40];
            // snprintf truncates rather than overruns if an index ever made the head longer than
            // the buffer.
            snprintf(head, sizeof(head), "TVMatrixArray[%i]:", int(i));
            PrintMatrix(head, "                  ", m_pMatrixArray[i]);
        }
        break;
    }
}

const char* GetLocalVariableName(EffectVariable::LocalKind kind)
{
    switch (kind)
    {
    case EffectVariable::LocalTextureStageState:
        return "LocalTextureStageState";
    case EffectVariable::LocalSamplerState:
        return "LocalSamplerState";
    case EffectVariable::LocalRenderState:
        return "LocalRenderState";
    case EffectVariable::LocalTexture:
        return "LocalTexture";
    case EffectVariable::LocalTransformationVariable:
        return "LocalTransformationVariable";
    case EffectVariable::LocalPixelShaderConstant:
        return "LocalPixelShaderConstant";
    case EffectVariable::LocalVertexShaderConstant:
        return "LocalVertexShaderConstant";
    }
    // Reached only for a value outside LocalKind.
    return "";
}

EffectVariablePtr MakeLocalVariable(EffectVariable::LocalKind kind)
{
    // A local variable is named after its kind and has an empty effect name.
    return std::make_shared<EffectVariable>(GetLocalVariableName(kind), "");
}

EffectVariablePtr MakeLocalVariable(const char* name, const char* effectName)
{
    return std::make_shared<EffectVariable>(name, effectName);
}
