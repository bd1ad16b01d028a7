#pragma once

#include <d3d9.h>
#include <d3dx9.h>

// Vertex-shader constants of the leaf and grass programs.
namespace VertexProgramConstants
{
// TDevice: the device, or the wrapper, which sends only registers that change.
template <class TDevice>
inline void SetConstant(TDevice* device, UINT reg, float x, float y, float z, float w)
{
    const float v[4] = {x, y, z, w};
    device->SetVertexShaderConstantF(reg, v, 1);
}

template <class TDevice>
inline void SetConstant(TDevice* device, UINT reg, const D3DXVECTOR4& v)
{
    device->SetVertexShaderConstantF(reg, static_cast<const float*>(v), 1);
}

// Four registers of the matrix, transposed for the shader's row-by-vector products.
template <class TDevice>
inline void SetTransposed(TDevice* device, UINT reg, const D3DXMATRIX& m)
{
    D3DXMATRIX t;
    D3DXMatrixTranspose(&t, &m);
    device->SetVertexShaderConstantF(reg, static_cast<const float*>(t), 4);
}
} // namespace VertexProgramConstants
