/*
 * Instantiates the buffer manager and managed buffer templates here for Direct3D 9 index and
 * vertex buffers.
 */
#include <Engine/BufferManager.h>

template class CBufferManager<IDirect3DIndexBuffer9*, D3DFORMAT, 1000000, 40000>;
template class CBufferManager<IDirect3DVertexBuffer9*, DWORD, 0xFFFFFFFF, 5000>;
template class CManagedBuffer<IDirect3DIndexBuffer9*, D3DFORMAT, 1000000, 40000>;
template class CManagedBuffer<IDirect3DVertexBuffer9*, DWORD, 0xFFFFFFFF, 5000>;
