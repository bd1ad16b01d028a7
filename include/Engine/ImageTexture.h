#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// A JPEG or PNG of power-of-two edges loaded at its own size into A8R8G8B8, or a JPEG into X8R8G8B8:
// what D3DX would make of it (the same pixels, the smaller levels filtered by D3DXFilterTexture),
// decoded once. S_FALSE, with nothing created, for any other image or request, which D3DX then
// loads; the device's error when it refuses the texture.
HRESULT CreateImageTextureInMemory(IDirect3DDevice9* device, const void* data, uint32_t size, UINT width, UINT height,
                                   UINT mipLevels, D3DFORMAT format, DWORD filter, DWORD mipFilter,
                                   D3DXIMAGE_INFO* srcInfo, IDirect3DTexture9** texture);

// An image's decoded rows: blue, green, red and, with four bytes a pixel, alpha.
struct TDecodedImage
{
    UINT m_nWidth = 0;
    UINT m_nHeight = 0;
    UINT m_nBytesPerPixel = 0;
    D3DXIMAGE_FILEFORMAT m_Kind = D3DXIFF_JPG;
    std::vector<BYTE> m_Rows;
};

// While it lives, the JPEG and PNG images among those given (bytes and size) are decoded on worker
// threads and CreateImageTextureInMemory takes the rows of an image whose bytes it is given. One at
// a time (a second one made meanwhile does nothing); made, used and destroyed on the main thread,
// which waits for the workers' current images when it goes.
class CImagePrefetch
{
public:
    explicit CImagePrefetch(const std::vector<std::pair<const void*, uint32_t>>& images);
    ~CImagePrefetch();
    CImagePrefetch(const CImagePrefetch&) = delete;
    CImagePrefetch& operator=(const CImagePrefetch&) = delete;

    // The decoded image at these bytes, after waiting for the worker decoding it. False when no
    // worker decoded it: the asker decodes it itself.
    static bool Take(const void* data, TDecodedImage* image);

    // Returns once the workers have finished every image they will decode.
    void WaitForWorkers();

    static constexpr unsigned MaxThreads = 4;
    // Decoded rows waiting to be taken, at most.
    static constexpr size_t MaxHeldBytes = size_t(192) << 20;

private:
    enum EState
    {
        State_Waiting,
        State_Decoding,
        State_Decoded,
        State_Taken
    };
    struct TEntry
    {
        const void* m_pData;
        uint32_t m_nSize;
        EState m_State = State_Waiting;
        TDecodedImage m_Image;
    };

    void Work();

    std::vector<TEntry> m_Entries;
    std::unordered_map<const void*, size_t> m_Index;
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    size_t m_nNext = 0;
    size_t m_nHeldBytes = 0;
    bool m_bStop = false;
    std::vector<std::thread> m_Threads;

    static CImagePrefetch* s_pActive;
};
