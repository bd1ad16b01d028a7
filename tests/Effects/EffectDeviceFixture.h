/*
 * Extends the device wrapper fixture with helpers that build test objects on the real device and
 * inspect the recorded calls. Shader text is assembled with D3DX into code, and the code becomes
 * pixel or vertex shaders. Creation failures surface as test failures, not exceptions, and the
 * helpers then return null. TearDown releases the materials' normalization cube map before the
 * base fixture tears down. CReleaser frees a Direct3D object at scope end.
 */
#pragma once

#include <Engine/DeviceManager.h>
#include <Engine/Effect/MaterialEffect.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceWrapperTest.h"

// The device wrapper fixture with shader assembly; the materials' normalisation cube goes
// before the device.
class CEffectDeviceTest : public CDeviceWrapperTest
{
protected:
    void TearDown() override
    {
        ReleaseNormalizationCubeMap();
        CDeviceWrapperTest::TearDown();
    }

    IDirect3DDevice9* Real() const { return m_pTestDevice->GetRealDevice(); }

    IDirect3DPixelShader9* AssemblePixelShader(const char* text)
    {
        IDirect3DPixelShader9* shader = nullptr;
        ID3DXBuffer* code = Assemble(text);
        if (code)
        {
            // The creation result is not checked here. On failure the shader stays null and the
            // expectation below reports the source text.
            Real()->CreatePixelShader(static_cast<const DWORD*>(code->GetBufferPointer()), &shader);
            code->Release();
        }
        EXPECT_NE(nullptr, shader) << text;
        return shader;
    }

    IDirect3DVertexShader9* AssembleVertexShader(const char* text)
    {
        IDirect3DVertexShader9* shader = nullptr;
        ID3DXBuffer* code = Assemble(text);
        if (code)
        {
            Real()->CreateVertexShader(static_cast<const DWORD*>(code->GetBufferPointer()), &shader);
            code->Release();
        }
        EXPECT_NE(nullptr, shader) << text;
        return shader;
    }

    // A declaration of one float3 position.
    IDirect3DVertexDeclaration9* CreatePositionDeclaration()
    {
        const D3DVERTEXELEMENT9 elements[] = {
            {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0}, D3DDECL_END()};
        IDirect3DVertexDeclaration9* declaration = nullptr;
        Real()->CreateVertexDeclaration(elements, &declaration);
        EXPECT_NE(nullptr, declaration);
        return declaration;
    }

    // The kinds of the calls since the last reset of the counts, without the ones listed.
    std::vector<Dev::ECall> CallKinds()
    {
        // Gathers the call kind of each recorded call, in the order GetCalls returns them.
        std::vector<Dev::ECall> kinds;
        for (const Dev::TCall& call : m_pDevice->GetCalls())
            kinds.push_back(call.m_Call);
        return kinds;
    }

private:
    ID3DXBuffer* Assemble(const char* text)
    {
        ID3DXBuffer* code = nullptr;
        ID3DXBuffer* errors = nullptr;
        HRESULT result = D3DXAssembleShader(text, UINT(strlen(text)), nullptr, nullptr, 0, &code, &errors);
        // Reports the assembler's error text when it gave one, otherwise the source, so a failing
        // shader shows why.
        EXPECT_TRUE(SUCCEEDED(result)) << (errors ? static_cast<const char*>(errors->GetBufferPointer()) : text);
        if (errors)
            errors->Release();
        // Null when assembly failed. Both callers skip shader creation in that case.
        return code;
    }
};

// Releases a Direct3D object at the end of a scope.
template <class T>
struct CReleaser
{
    explicit CReleaser(T* object) : m_p(object) {}
    ~CReleaser()
    {
        // Tolerates a null object, so it can guard a creation that may have failed.
        if (m_p)
            m_p->Release();
    }
    T* m_p;
};
