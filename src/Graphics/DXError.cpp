/*
 * Returns the DirectX 9 error library's name for an HRESULT code.
 */
#include <Engine/DXError.h>

#include <dxerr9.h>

const char* DXGetErrorString(HRESULT result)
{
    return DXGetErrorString9A(result);
}
