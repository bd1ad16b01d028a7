#pragma once

#include <d3d9.h>
#include <d3dx9math.h>

#include <memory>
#include <string>
#include <unordered_map>

// One named, typed value of an effect. All value fields exist side by side;
// the type records which one was given a value first (arrays always win).
// Readers take the field they need whatever the type says.
class EffectVariable
{
public:
    enum ValueType
    {
        TVUndefined = 0,
        TVDWORD = 1,
        TVVector = 2,
        TVMatrix = 3,
        TVTexture = 4,
        TVMatrixArray = 5,
        TVVectorArray = 6
    };

    // The kinds of anonymous variables that pass entries make for literal values.
    enum LocalKind
    {
        LocalTextureStageState,
        LocalSamplerState,
        LocalRenderState,
        LocalTexture,
        LocalTransformationVariable,
        LocalPixelShaderConstant,
        LocalVertexShaderConstant
    };

    EffectVariable(const char* name, const char* effectName);

    // A setter stores its value when the variable is undefined or already of its type.
    void SetDWORD(DWORD value);
    void SetVector(const D3DXVECTOR4& value);
    void SetMatrix(const D3DXMATRIX& value);
    void SetTexture(IDirect3DBaseTexture9* texture);

    // Arrays are referenced, not copied, and capped at the declared size.
    void SetMatrixArray(const D3DXMATRIX* matrices, unsigned count);
    unsigned SetVectorArray(const D3DXVECTOR4* vectors, unsigned count);
    void SetArraySize(unsigned size) { m_arraySize = size; }
    unsigned GetArraySize() const { return m_arraySize; }

    ValueType GetType() const { return m_type; }
    std::string GetName() const { return m_name; }
    const std::string& GetEffectName() const { return m_effectName; }
    void SetEffectName(const char* effectName) { m_effectName = effectName ? effectName : ""; }

    DWORD* GetDWORDAddress() { return &m_dwValue; }
    D3DXVECTOR4* GetVectorAddress() { return &m_vValue; }
    D3DXMATRIX* GetMatrixAddress() { return &m_mValue; }
    IDirect3DBaseTexture9** GetTextureAddress() { return &m_pTexture; }
    const D3DXMATRIX* GetMatrixArray() const { return m_pMatrixArray; }
    unsigned GetMatrixArrayCount() const { return m_matrixArrayCount; }
    const D3DXVECTOR4* GetVectorArray() const { return m_pVectorArray; }
    unsigned GetVectorArrayCount() const { return m_vectorArrayCount; }

    // Writes the text form of the value to the log, without a final line break.
    void Print() const;

    DWORD m_dwValue;
    D3DXVECTOR4 m_vValue;
    D3DXMATRIX m_mValue;
    IDirect3DBaseTexture9* m_pTexture;
    ValueType m_type;
    std::string m_name;
    std::string m_effectName;
    const D3DXMATRIX* m_pMatrixArray;
    unsigned m_matrixArrayCount;
    const D3DXVECTOR4* m_pVectorArray;
    unsigned m_vectorArrayCount;
    unsigned m_arraySize;
};

typedef std::shared_ptr<EffectVariable> EffectVariablePtr;

// A named variable of a technique with the tuning names of its x, y, z and w.
struct VariableEntry
{
    EffectVariablePtr m_pVariable;
    std::string ParamX;
    std::string ParamY;
    std::string ParamZ;
    std::string ParamW;
};

typedef std::unordered_map<std::string, VariableEntry> VariableTable;

const char* GetLocalVariableName(EffectVariable::LocalKind kind);

// A new variable named after the kind, with an empty effect name.
EffectVariablePtr MakeLocalVariable(EffectVariable::LocalKind kind);
EffectVariablePtr MakeLocalVariable(const char* name, const char* effectName);
