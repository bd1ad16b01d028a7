/*
 * Builds Direct3D 9 textures from in-memory JPEG and PNG files. It decodes them with the Windows
 * Imaging Component and copies the pixels straight into a managed texture, and it can decode a
 * batch ahead of time on worker threads. CImagePrefetch registers itself as the one active
 * instance, indexes the given buffers by address and lets its workers claim entries in order.
 * CreateImageTextureInMemory first asks Take for a prefetched result and otherwise decodes on its
 * own thread. Any input the direct path does not cover returns S_FALSE without creating a texture.
 */
#include <Engine/ImageTexture.h>

#include <Engine/RenderToTexture.h>
#include <Engine/TexMap.h>

#include <wincodec.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace
{
// COM for the imaging component, balanced only when this call started it.
struct TImageComScope
{
    // S_FALSE, returned when COM was already started in this mode, also counts as success and must
    // be balanced. A failed call, such as on a thread already in another apartment mode, leaves
    // nothing to undo.
    HRESULT m_hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~TImageComScope()
    {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }
};

// Holds one reference and releases it at scope exit. In DecodeImage these are declared after the
// COM scope, so they are released before CoUninitialize runs.
template <class T>
struct TImageComRef
{
    T* m_p = nullptr;
    ~TImageComRef()
    {
        if (m_p)
            m_p->Release();
    }
    T* operator->() const { return m_p; }
};

// The requested edge is the image's own: a default or the same number.
bool IsOwnEdge(UINT requested, UINT edge)
{
    // Example: for a 512-wide image, a request of 0 or D3DX_DEFAULT passes, and a request of 256
    // does not.
    return requested == 0 || requested == D3DX_DEFAULT || requested == D3DX_DEFAULT_NONPOW2 || requested == edge;
}

// Filters that leave an image loaded at its own size as it is: point to box, dithered or not.
bool KeepsOwnSize(DWORD filter)
{
    if (filter == D3DX_DEFAULT)
        return true;
    // The low 16 bits name the filter kind, and above them only the dither flag may be set.
    // Example: LINEAR | DITHER passes, while TRIANGLE | MIRROR fails on the mirror bit.
    const DWORD kind = filter & 0xFFFF;
    return kind >= D3DX_FILTER_NONE && kind <= D3DX_FILTER_BOX &&
           (filter & ~DWORD(0xFFFF) & ~DWORD(D3DX_FILTER_DITHER)) == 0;
}

// Larger images are left to D3DX: the decoded rows of one take at most 64 MB.
const uint64_t MaxDecodedPixels = 4096 * 4096;

const BYTE PngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// JPEG or PNG by the file's first bytes, else neither.
bool ImageKind(const void* data, uint32_t size, D3DXIMAGE_FILEFORMAT* kind)
{
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // A null buffer, or one shorter than the signature, is neither. When false is returned, *kind
    // is left unset.
    if (bytes && size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        *kind = D3DXIFF_JPG;
    else if (bytes && size >= sizeof(PngSignature) && memcmp(bytes, PngSignature, sizeof(PngSignature)) == 0)
        *kind = D3DXIFF_PNG;
    else
        return false;
    return true;
}

// The rows of a JPEG or PNG decoded to blue, green, red (three bytes a pixel) or blue, green, red,
// alpha (four); other pixel formats are left to D3DX.
bool DecodeImage(const void* data, uint32_t size, TDecodedImage* image)
{
    D3DXIMAGE_FILEFORMAT kind;
    // Only JPEG and PNG reach the decoder, and the detected kind picks the decoder directly.
    if (!ImageKind(data, size, &kind))
        return false;
    TImageComScope com;
    TImageComRef<IWICImagingFactory> factory;
    TImageComRef<IWICStream> stream;
    TImageComRef<IWICBitmapDecoder> decoder;
    TImageComRef<IWICBitmapFrameDecode> frame;
    // Each call runs only if the ones before it succeeded. A failure anywhere returns false, and
    // the wrappers release whatever was made.
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory.m_p))) ||
        FAILED(factory->CreateStream(&stream.m_p)) ||
        FAILED(stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(data)), size)) ||
        FAILED(factory->CreateDecoder(kind == D3DXIFF_JPG ? GUID_ContainerFormatJpeg : GUID_ContainerFormatPng,
                                      nullptr, &decoder.m_p)) ||
        FAILED(decoder->Initialize(stream.m_p, WICDecodeMetadataCacheOnDemand)) ||
        FAILED(decoder->GetFrame(0, &frame.m_p)))
        return false;
    WICPixelFormatGUID format;
    UINT width = 0, height = 0;
    // The size limit is checked before any allocation, and the product is taken in 64 bits so it
    // can't wrap.
    if (FAILED(frame->GetPixelFormat(&format)) || FAILED(frame->GetSize(&width, &height)) || width == 0 ||
        height == 0 || uint64_t(width) * height > MaxDecodedPixels)
        return false;
    // No pixel format conversion happens here: frames already in 24-bit BGR or 32-bit BGRA are
    // accepted, and any other format returns false.
    if (IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
        image->m_nBytesPerPixel = 3;
    else if (IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA))
        image->m_nBytesPerPixel = 4;
    else
        return false;
    const UINT stride = width * image->m_nBytesPerPixel;
    try
    {
        // resize can throw std::bad_alloc; that becomes false instead of escaping this function.
        image->m_Rows.resize(size_t(stride) * height);
    }
    catch (const std::exception&)
    {
        return false;
    }
    image->m_nWidth = width;
    image->m_nHeight = height;
    image->m_Kind = kind;
    // The buffer size fits a UINT, since it is at most 4096 × 4096 × 4 bytes.
    return SUCCEEDED(
        frame->CopyPixels(nullptr, stride, static_cast<UINT>(image->m_Rows.size()), image->m_Rows.data()));
}
} // namespace

CImagePrefetch* CImagePrefetch::s_pActive = nullptr;

CImagePrefetch::CImagePrefetch(const std::vector<std::pair<const void*, uint32_t>>& images)
{
    // A second instance made while one is active stays empty and starts no threads; Take keeps
    // using the first.
    if (s_pActive)
        return;
    for (const auto& image : images)
    {
        D3DXIMAGE_FILEFORMAT kind;
        // Only JPEG or PNG buffers are indexed, each address once; a repeated address keeps its
        // first entry.
        if (ImageKind(image.first, image.second, &kind) && m_Index.emplace(image.first, m_Entries.size()).second)
            m_Entries.push_back(TEntry{image.first, image.second});
    }
    // m_Entries is complete before any worker starts and is not grown afterwards. This keeps the
    // entry pointers that workers hold valid, and lets Take read m_Index without the lock.
    s_pActive = this;
    // At least one thread, at most MaxThreads or the core count, and never more than there are
    // entries. With no entries none start, and a hardware_concurrency of 0 still counts as 1.
    const unsigned threads = std::min<size_t>(std::max(1u, std::min(MaxThreads, std::thread::hardware_concurrency())),
                                              m_Entries.size());
    try
    {
        for (unsigned i = 0; i < threads; ++i)
            m_Threads.emplace_back(&CImagePrefetch::Work, this);
    }
    catch (const std::exception&)
    {
        // Fewer workers; what none starts is decoded when it is asked for.
    }
}

CImagePrefetch::~CImagePrefetch()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The flag is set under the lock. A worker finishes its current decode, stores the result,
        // and exits at its next claim.
        m_bStop = true;
    }
    WaitForWorkers();
    // Only the registered instance clears the slot, so destroying an inactive second instance
    // leaves the active one reachable.
    if (s_pActive == this)
        s_pActive = nullptr;
}

void CImagePrefetch::WaitForWorkers()
{
    for (std::thread& thread : m_Threads)
        if (thread.joinable())
            thread.join();
}

void CImagePrefetch::Work()
{
    for (;;)
    {
        TEntry* entry = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The cursor only moves forward, past entries that are already claimed or that Take
            // marked taken before a worker reached them.
            while (m_nNext < m_Entries.size() && m_Entries[m_nNext].m_State != State_Waiting)
                ++m_nNext;
            if (m_bStop || m_nNext == m_Entries.size())
                return;
            entry = &m_Entries[m_nNext++];
            entry->m_State = State_Decoding;
        }
        TDecodedImage image;
        // Decoding runs outside the lock, so several workers can decode at once and Take can still
        // check other entries.
        const bool decoded = DecodeImage(entry->m_pData, entry->m_nSize, &image);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // MaxHeldBytes caps the decoded rows held but not yet taken; Take subtracts them again
            // when it hands them out.
            if (decoded && m_nHeldBytes + image.m_Rows.size() <= MaxHeldBytes)
            {
                m_nHeldBytes += image.m_Rows.size();
                entry->m_Image = std::move(image);
                entry->m_State = State_Decoded;
            }
            else
            {
                // Over the budget the asker decodes it again; a failed decode fails there too.
                entry->m_State = State_Taken;
            }
        }
        // Every finished entry wakes all waiters, since Take may be waiting on any entry.
        m_Done.notify_all();
    }
}

bool CImagePrefetch::Take(const void* data, TDecodedImage* image)
{
    CImagePrefetch* active = s_pActive;
    if (!active)
        return false;
    // Lookup is by buffer address, not contents, so a copy of a prefetched file at another address
    // is not found.
    const auto found = active->m_Index.find(data);
    if (found == active->m_Index.end())
        return false;
    TEntry& entry = active->m_Entries[found->second];
    std::unique_lock<std::mutex> lock(active->m_Mutex);
    // Waits only while a worker is decoding this entry. An entry still waiting is marked taken at
    // once, so no worker starts it and the caller decodes it itself.
    active->m_Done.wait(lock, [&] { return entry.m_State != State_Decoding; });
    const bool decoded = entry.m_State == State_Decoded;
    // Each entry is handed out at most once; a second Take for the same address returns false.
    entry.m_State = State_Taken;
    if (!decoded)
        return false;
    active->m_nHeldBytes -= entry.m_Image.m_Rows.size();
    *image = std::move(entry.m_Image);
    // Reset so that the moved-from entry holds no rows.
    entry.m_Image = TDecodedImage();
    return true;
}

HRESULT CreateImageTextureInMemory(IDirect3DDevice9* device, const void* data, uint32_t size, UINT width, UINT height,
                                   UINT mipLevels, D3DFORMAT format, DWORD filter, DWORD mipFilter,
                                   D3DXIMAGE_INFO* srcInfo, IDirect3DTexture9** texture)
{
    D3DXIMAGE_FILEFORMAT kind;
    // S_FALSE means the request is not handled here and no texture is made. Only the two 32-bit
    // formats are written by this path.
    if (!device || !ImageKind(data, size, &kind) || (format != D3DFMT_X8R8G8B8 && format != D3DFMT_A8R8G8B8) ||
        !KeepsOwnSize(filter))
        return S_FALSE;
    TDecodedImage image;
    // A prefetched result is used if there is one; otherwise the file is decoded on this thread.
    if (!CImagePrefetch::Take(data, &image) && !DecodeImage(data, size, &image))
        return S_FALSE;
    // Alpha goes only into a format that keeps it.
    if ((image.m_nBytesPerPixel == 4 && format != D3DFMT_A8R8G8B8) || !IsPowerOfTwo(image.m_nWidth) ||
        !IsPowerOfTwo(image.m_nHeight) || !IsOwnEdge(width, image.m_nWidth) || !IsOwnEdge(height, image.m_nHeight))
        return S_FALSE;

    // A default count is the whole chain; a count read from the file is one level.
    const UINT levels = mipLevels == D3DX_DEFAULT ? 0 : mipLevels == D3DX_FROM_FILE ? 1 : mipLevels;
    IDirect3DTexture9* created = nullptr;
    // Example: a 256 × 64 image with levels 0 gets the full chain of 9 levels, from 256 × 64 down
    // to 1 × 1.
    HRESULT hr =
        device->CreateTexture(image.m_nWidth, image.m_nHeight, levels, 0, format, D3DPOOL_MANAGED, &created, nullptr);
    if (FAILED(hr))
        return hr;
    D3DLOCKED_RECT locked;
    hr = created->LockRect(0, &locked, nullptr, 0);
    if (SUCCEEDED(hr))
    {
        // The source stride is the packed row width; target rows step by locked.Pitch, which may
        // be wider.
        const size_t stride = size_t(image.m_nWidth) * image.m_nBytesPerPixel;
        // Without alpha in the file: opaque; the unused byte of X8R8G8B8 stays zero, as D3DX leaves it.
        const DWORD alpha = format == D3DFMT_A8R8G8B8 ? 0xFF000000 : 0;
        for (UINT y = 0; y < image.m_nHeight; ++y)
        {
            const BYTE* source = image.m_Rows.data() + y * stride;
            BYTE* target = static_cast<BYTE*>(locked.pBits) + size_t(y) * locked.Pitch;
            if (image.m_nBytesPerPixel == 4)
            {
                // BGRA rows already match A8R8G8B8's byte order in memory, so each row is copied
                // whole.
                memcpy(target, source, stride);
                continue;
            }
            DWORD* pixels = reinterpret_cast<DWORD*>(target);
            // Each BGR triple is packed from the high byte down as alpha, red, green, blue. Bytes
            // 10, 20, 30 with A8R8G8B8 give 0xFF1E140A.
            for (UINT x = 0; x < image.m_nWidth; ++x, source += 3)
                pixels[x] = alpha | DWORD(source[2]) << 16 | DWORD(source[1]) << 8 | source[0];
        }
        created->UnlockRect(0);
    }
    // Level 0 holds the image. Lower levels are generated from it with mipFilter only when the
    // chain has more than one level.
    if (SUCCEEDED(hr) && created->GetLevelCount() > 1)
        hr = D3DXFilterTexture(created, nullptr, 0, mipFilter);
    // A lock or filter failure releases the new texture and returns that error.
    if (FAILED(hr))
    {
        created->Release();
        return hr;
    }
    // srcInfo describes the file as one 2D level in its own format: A8R8G8B8 for four bytes a
    // pixel and R8G8B8 for three.
    if (srcInfo)
    {
        memset(srcInfo, 0, sizeof(*srcInfo));
        srcInfo->Width = image.m_nWidth;
        srcInfo->Height = image.m_nHeight;
        srcInfo->Depth = 1;
        srcInfo->MipLevels = 1;
        srcInfo->Format = image.m_nBytesPerPixel == 4 ? D3DFMT_A8R8G8B8 : D3DFMT_R8G8B8;
        srcInfo->ResourceType = D3DRTYPE_TEXTURE;
        srcInfo->ImageFileFormat = image.m_Kind;
    }
    *texture = created;
    // On success, the caller owns the reference written to *texture.
    return S_OK;
}
