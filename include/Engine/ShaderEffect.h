#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <string>
#include <utility>
#include <vector>

// A small effect of our own with the part of D3DX's effect interface that the
// pond uses (Wine's D3DX cannot compile effect text). The effect text declares
// parameters by name and semantic with the shader registers or samplers they
// feed, named assembly shaders, and one technique of passes with render states
// and shaders. Macros switch lines outside the shaders with #ifdef, #ifndef,
// #else and #endif; inside a shader the assembler's own preprocessor sees them.
//
//     float4 EyePosition : EyePosition = ps c0, vs c12
//     float FresnelPow : FresnelPow = ps c7.w
//     matrix MatrixWorld : MatrixWorld = vs c4
//     texture TextureBump : TextureBump = s0
//     shader WaterPixel
//     ps_2_0
//     ...
//     endshader
//     technique main
//     pass p0
//     AlphaBlendEnable = FALSE
//     VertexShader = WaterVertex
//     PixelShader = WaterPixel
//
// Matrices go to four registers transposed, so that m4x4 multiplies a row vector.
class CShaderEffect
{
public:
    enum EKind
    {
        Kind_Float,
        Kind_Vector,
        Kind_Matrix,
        Kind_Texture
    };

    enum EStage
    {
        Stage_Vertex,
        Stage_Pixel,
        Stage_Sampler
    };

    struct TBinding
    {
        EStage m_Stage;
        UINT m_Register;
        // 0..3 for one component of a float, -1 for the whole register.
        int m_Component;
    };

    struct TParameter
    {
        std::string m_Name;
        std::string m_Semantic;
        EKind m_Kind;
        std::vector<TBinding> m_Bindings;
        D3DXMATRIX m_Value;
        IDirect3DBaseTexture9* m_pTexture;
    };

    struct TPass
    {
        std::string m_Name;
        std::vector<std::pair<D3DRENDERSTATETYPE, DWORD>> m_States;
        IDirect3DVertexShader9* m_pVertexShader;
        IDirect3DPixelShader9* m_pPixelShader;
    };

    ULONG AddRef();
    ULONG Release();

    // Null when no parameter has the semantic (the name for the second form).
    D3DXHANDLE GetParameterBySemantic(D3DXHANDLE parent, const char* semantic);
    D3DXHANDLE GetParameterByName(D3DXHANDLE parent, const char* name);

    // D3DERR_INVALIDCALL for an unknown handle or a parameter of another kind.
    HRESULT SetTexture(D3DXHANDLE parameter, IDirect3DBaseTexture9* texture);
    HRESULT SetMatrix(D3DXHANDLE parameter, const D3DXMATRIX* matrix);
    HRESULT SetVector(D3DXHANDLE parameter, const D3DXVECTOR4* vector);
    HRESULT SetFloat(D3DXHANDLE parameter, FLOAT value);
    HRESULT GetVector(D3DXHANDLE parameter, D3DXVECTOR4* vector) const;
    HRESULT GetMatrix(D3DXHANDLE parameter, D3DXMATRIX* matrix) const;
    IDirect3DBaseTexture9* GetTexture(D3DXHANDLE parameter) const;

    // Without D3DXFX_DONOTSAVESTATE, Begin saves the shaders, the textures of the
    // effect's samplers and (through the device wrapper) the render states, and End
    // sets them back.
    HRESULT Begin(UINT* passes, DWORD flags);
    HRESULT BeginPass(UINT pass);
    // Uploads the parameters again inside a pass.
    HRESULT CommitChanges();
    HRESULT EndPass();
    HRESULT End();

    const std::string& GetTechniqueName() const { return m_TechniqueName; }
    const std::vector<TParameter>& GetParameters() const { return m_Parameters; }
    const std::vector<TPass>& GetPasses() const { return m_Passes; }

private:
    friend HRESULT CreateShaderEffect(IDirect3DDevice9*, const void*, UINT, const D3DXMACRO*, DWORD, CShaderEffect**,
                                      ID3DXBuffer**);
    explicit CShaderEffect(IDirect3DDevice9* device);
    ~CShaderEffect();
    CShaderEffect(const CShaderEffect&) = delete;
    CShaderEffect& operator=(const CShaderEffect&) = delete;

    TParameter* Find(D3DXHANDLE parameter);
    const TParameter* Find(D3DXHANDLE parameter) const;
    void Upload();
    void RestoreSaved();

    ULONG m_nRefs;
    IDirect3DDevice9* m_pDevice;
    std::vector<TParameter> m_Parameters;
    std::vector<TPass> m_Passes;
    std::string m_TechniqueName;
    int m_nActivePass;
    bool m_bBegun;
    bool m_bSaved;
    IDirect3DVertexShader9* m_pSavedVertexShader;
    IDirect3DPixelShader9* m_pSavedPixelShader;
    std::vector<std::pair<DWORD, IDirect3DBaseTexture9*>> m_SavedTextures;
    // Scratch of Begin and Upload, kept for its room: the samplers, and the vertex and pixel
    // registers sorted by register.
    std::vector<DWORD> m_Samplers;
    std::vector<std::pair<UINT, D3DXVECTOR4>> m_Registers[2];
};

// Reads the effect text with the macros (null-terminated list, may be null) and
// assembles its shaders on the device. On failure returns E_FAIL (or the
// device's error), leaves *effect null and, when errors is given, hands back
// the error text in a new buffer ("line N: ..." for the effect's own lines).
HRESULT CreateShaderEffect(IDirect3DDevice9* device, const void* text, UINT length, const D3DXMACRO* defines,
                           DWORD flags, CShaderEffect** effect, ID3DXBuffer** errors);
