/*
 * Creates Direct3D 9 textures from in-memory colour JPEG files. It decodes them with the Windows
 * Imaging Component into BGR rows and packs those into a managed 32-bit texture, optionally using
 * images decoded ahead of time on worker threads. CJpegPrefetch indexes the given buffers by
 * address, registers itself as the single active instance and lets its workers claim entries in
 * order, holding results within a byte budget. CreateJpegTextureInMemory takes a prefetched result
 * through the static Take or decodes on the calling thread. Inputs outside this path, including
 * JPEGs that don't decode as 24-bit BGR and resizing filters, return S_FALSE without a texture.
 */
#include <Engine/JpegTexture.h>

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
struct TJpegComScope
{
    // This is entered once per decode, so each worker thread starts COM for itself. S_FALSE counts
    // as success and is balanced too.
    HRESULT m_hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~TJpegComScope()
    {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }
};

// Declared after the COM scope in DecodeColourJpeg, so each interface is released before
// CoUninitialize runs.
template <class T>
struct TJpegComRef
{
    T* m_p = nullptr;
    ~TJpegComRef()
    {
        if (m_p)
            m_p->Release();
    }
    T* operator->() const { return m_p; }
};

// The requested edge is the image's own: a default or the same number.
bool IsOwnEdge(UINT requested, UINT edge)
{
    // Example: a request of 1024 for a 1024-wide image passes like a default, and a request of 512
    // does not.
    return requested == 0 || requested == D3DX_DEFAULT || requested == D3DX_DEFAULT_NONPOW2 || requested == edge;
}

// Filters that leave an image loaded at its own size as it is: point to box, dithered or not.
bool KeepsOwnSize(DWORD filter)
{
    if (filter == D3DX_DEFAULT)
        return true;
    // Example: D3DX_FILTER_POINT alone passes, BOX | DITHER passes, and POINT | MIRROR fails on
    // its flag bits.
    const DWORD kind = filter & 0xFFFF;
    return kind >= D3DX_FILTER_NONE && kind <= D3DX_FILTER_BOX &&
           (filter & ~DWORD(0xFFFF) & ~DWORD(D3DX_FILTER_DITHER)) == 0;
}

// Larger images are left to D3DX: the decoded rows of one stay below 48 MB.
const uint64_t MaxDecodedPixels = 4096 * 4096;

// The rows of a colour JPEG, three bytes a pixel (blue, green, red), and its size.
bool DecodeColourJpeg(const void* data, uint32_t size, UINT* width, UINT* height, std::vector<BYTE>* rows)
{
    TJpegComScope com;
    TJpegComRef<IWICImagingFactory> factory;
    TJpegComRef<IWICStream> stream;
    TJpegComRef<IWICBitmapDecoder> decoder;
    TJpegComRef<IWICBitmapFrameDecode> frame;
    // Each step runs only after the previous one succeeded; the JPEG decoder is chosen directly,
    // with no format probing.
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory.m_p))) ||
        FAILED(factory->CreateStream(&stream.m_p)) ||
        FAILED(stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(data)), size)) ||
        FAILED(factory->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, &decoder.m_p)) ||
        FAILED(decoder->Initialize(stream.m_p, WICDecodeMetadataCacheOnDemand)) ||
        FAILED(decoder->GetFrame(0, &frame.m_p)))
        return false;
    WICPixelFormatGUID format;
    // Only frames already in 24-bit BGR are accepted. Width and height are written even when a
    // later check fails.
    if (FAILED(frame->GetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) ||
        FAILED(frame->GetSize(width, height)) || *width == 0 || *height == 0 ||
        uint64_t(*width) * *height > MaxDecodedPixels)
        return false;
    const UINT stride = *width * 3;
    try
    {
        // An allocation failure becomes false rather than an exception.
        rows->resize(size_t(stride) * *height);
    }
    catch (const std::exception&)
    {
        return false;
    }
    // Rows are tightly packed at width × 3 bytes, at most 4096 × 4096 × 3 in total, which fits a
    // UINT.
    return SUCCEEDED(frame->CopyPixels(nullptr, stride, static_cast<UINT>(rows->size()), rows->data()));
}
} // namespace

CJpegPrefetch* CJpegPrefetch::s_pActive = nullptr;

CJpegPrefetch::CJpegPrefetch(const std::vector<std::pair<const void*, uint32_t>>& images)
{
    // Only the first live instance does any work; a second one stays empty and starts no threads.
    if (s_pActive)
        return;
    for (const auto& image : images)
    {
        const BYTE* bytes = static_cast<const BYTE*>(image.first);
        // This is the same three-byte test that CreateJpegTextureInMemory applies, so only buffers
        // that function would accept are indexed. A repeated address keeps its first slot.
        if (bytes && image.second >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF &&
            m_Index.emplace(image.first, m_Entries.size()).second)
            m_Entries.push_back(TEntry{image.first, image.second});
    }
    // The entries are final before workers start, so pointers into m_Entries and the lock-free
    // reads of m_Index in Take stay valid.
    s_pActive = this;
    // Example: 2 entries on an 8-core machine start at most 2 workers, and no entries start none.
    const unsigned threads = std::min<size_t>(std::max(1u, std::min(MaxThreads, std::thread::hardware_concurrency())),
                                              m_Entries.size());
    try
    {
        for (unsigned i = 0; i < threads; ++i)
            m_Threads.emplace_back(&CJpegPrefetch::Work, this);
    }
    catch (const std::exception&)
    {
        // Fewer workers; what none starts is decoded when it is asked for.
    }
}

CJpegPrefetch::~CJpegPrefetch()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bStop = true;
    }
    // Every thread in m_Threads was started by the constructor, so each is joined. Workers see the
    // stop flag at their next claim.
    for (std::thread& thread : m_Threads)
        thread.join();
    if (s_pActive == this)
        s_pActive = nullptr;
}

void CJpegPrefetch::Work()
{
    for (;;)
    {
        TEntry* entry = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Skips entries that Take already marked taken, so the caller's own decode is not
            // repeated by a worker.
            while (m_nNext < m_Entries.size() && m_Entries[m_nNext].m_State != State_Waiting)
                ++m_nNext;
            if (m_bStop || m_nNext == m_Entries.size())
                return;
            entry = &m_Entries[m_nNext++];
            entry->m_State = State_Decoding;
        }
        UINT width = 0, height = 0;
        std::vector<BYTE> rows;
        // Decoded outside the lock so that workers run in parallel.
        const bool decoded = DecodeColourJpeg(entry->m_pData, entry->m_nSize, &width, &height, &rows);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // A result that would push held bytes past MaxHeldBytes is dropped; Take then returns
            // false and the caller decodes again.
            if (decoded && m_nHeldBytes + rows.size() <= MaxHeldBytes)
            {
                m_nHeldBytes += rows.size();
                // swap moves the rows in without copying and leaves the local vector empty.
                entry->m_Rows.swap(rows);
                entry->m_nWidth = width;
                entry->m_nHeight = height;
                entry->m_State = State_Decoded;
            }
            else
            {
                // Over the budget the asker decodes it again; a failed decode fails there too.
                entry->m_State = State_Taken;
            }
        }
        // Wakes any Take that is waiting for this entry.
        m_Done.notify_all();
    }
}

bool CJpegPrefetch::Take(const void* data, UINT* width, UINT* height, std::vector<BYTE>* rows)
{
    CJpegPrefetch* active = s_pActive;
    if (!active)
        return false;
    const auto found = active->m_Index.find(data);
    if (found == active->m_Index.end())
        return false;
    TEntry& entry = active->m_Entries[found->second];
    std::unique_lock<std::mutex> lock(active->m_Mutex);
    // Blocks only while a worker is decoding this exact entry.
    active->m_Done.wait(lock, [&] { return entry.m_State != State_Decoding; });
    // If the entry is not decoded, or still waiting, it is marked taken so no worker starts it,
    // and the caller decodes it itself.
    if (entry.m_State != State_Decoded)
    {
        entry.m_State = State_Taken;
        return false;
    }
    entry.m_State = State_Taken;
    // Held bytes shrink by the rows handed out, which frees budget for workers still decoding.
    active->m_nHeldBytes -= entry.m_Rows.size();
    rows->swap(entry.m_Rows);
    // After the swap, the entry holds whatever buffer the caller passed in. Swapping with an empty
    // vector releases that storage.
    std::vector<BYTE>().swap(entry.m_Rows);
    *width = entry.m_nWidth;
    *height = entry.m_nHeight;
    return true;
}

HRESULT CreateJpegTextureInMemory(IDirect3DDevice9* device, const void* data, uint32_t size, UINT width, UINT height,
                                  UINT mipLevels, D3DFORMAT format, DWORD filter, DWORD mipFilter,
                                  D3DXIMAGE_INFO* srcInfo, IDirect3DTexture9** texture)
{
    const BYTE* bytes = static_cast<const BYTE*>(data);
    // Rejected before any decoding: no device, not a JPEG, a format other than the two 32-bit
    // ones, or a resizing filter.
    if (!device || !data || size < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF ||
        (format != D3DFMT_X8R8G8B8 && format != D3DFMT_A8R8G8B8) || !KeepsOwnSize(filter))
        return S_FALSE;
    UINT imageWidth = 0, imageHeight = 0;
    std::vector<BYTE> rows;
    // After decoding, sizes that are not powers of two, or explicit sizes other than the image's
    // own, also return S_FALSE.
    if ((!CJpegPrefetch::Take(data, &imageWidth, &imageHeight, &rows) &&
         !DecodeColourJpeg(data, size, &imageWidth, &imageHeight, &rows)) ||
        !IsPowerOfTwo(imageWidth) ||
        !IsPowerOfTwo(imageHeight) || !IsOwnEdge(width, imageWidth) || !IsOwnEdge(height, imageHeight))
        return S_FALSE;

    // A default count is the whole chain; a count read from the file is one level.
    const UINT levels = mipLevels == D3DX_DEFAULT ? 0 : mipLevels == D3DX_FROM_FILE ? 1 : mipLevels;
    IDirect3DTexture9* created = nullptr;
    // Example: a 128 × 128 image with D3DX_DEFAULT mip levels gets all 8 levels.
    HRESULT hr =
        device->CreateTexture(imageWidth, imageHeight, levels, 0, format, D3DPOOL_MANAGED, &created, nullptr);
    if (FAILED(hr))
        return hr;
    D3DLOCKED_RECT locked;
    hr = created->LockRect(0, &locked, nullptr, 0);
    if (SUCCEEDED(hr))
    {
        // Opaque alpha; the unused byte of X8R8G8B8 stays zero, as D3DX leaves it.
        const DWORD alpha = format == D3DFMT_A8R8G8B8 ? 0xFF000000 : 0;
        for (UINT y = 0; y < imageHeight; ++y)
        {
            // Source rows are packed at width × 3 bytes, while target rows step by locked.Pitch.
            const BYTE* source = rows.data() + size_t(y) * imageWidth * 3;
            DWORD* target = reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + size_t(y) * locked.Pitch);
            // B, G, R bytes 0x10, 0x20, 0x30 become 0x00302010 in X8R8G8B8.
            for (UINT x = 0; x < imageWidth; ++x, source += 3)
                target[x] = alpha | DWORD(source[2]) << 16 | DWORD(source[1]) << 8 | source[0];
        }
        created->UnlockRect(0);
    }
    // Mips are built from level 0 only when the texture has more than one level.
    if (SUCCEEDED(hr) && created->GetLevelCount() > 1)
        hr = D3DXFilterTexture(created, nullptr, 0, mipFilter);
    if (FAILED(hr))
    {
        // A failure frees the new texture and returns the error.
        created->Release();
        return hr;
    }
    // srcInfo reports the file as one 24-bit RGB JPEG level at its own size.
    if (srcInfo)
    {
        memset(srcInfo, 0, sizeof(*srcInfo));
        srcInfo->Width = imageWidth;
        srcInfo->Height = imageHeight;
        srcInfo->Depth = 1;
        srcInfo->MipLevels = 1;
        srcInfo->Format = D3DFMT_R8G8B8;
        srcInfo->ResourceType = D3DRTYPE_TEXTURE;
        srcInfo->ImageFileFormat = D3DXIFF_JPG;
    }
    *texture = created;
    // The caller owns the reference written to *texture.
    return S_OK;
}
