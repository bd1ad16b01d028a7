#pragma once

#include <d3dx9.h>

// Matrices as the effects' semantic variables take them.
namespace SemanticMatrices
{
inline D3DXMATRIX Transposed(const D3DXMATRIX& matrix)
{
    D3DXMATRIX result;
    D3DXMatrixTranspose(&result, &matrix);
    return result;
}

// A singular matrix gives the identity.
inline D3DXMATRIX Inverse(const D3DXMATRIX& matrix)
{
    D3DXMATRIX result;
    D3DXMatrixIdentity(&result);
    D3DXMatrixInverse(&result, nullptr, &matrix);
    return result;
}
} // namespace SemanticMatrices
