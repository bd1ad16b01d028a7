/*
 * Packs many small vertex or index arrays into a few shared Direct3D 9 buffers, and refills them
 * from system memory after a device loss. CreateBuffer hands out a CManagedBuffer. The caller
 * writes its system copy through Lock, and every getter that needs the device location calls
 * Unlock, which runs the pool's UpdateManagedBuffers. That pass grows the device buffer when
 * needed, picks the byte range holding dirty or new arrays and copies them in back to back. Pools
 * hold their arrays only weakly, so a released array is dropped and the layout closed up on the
 * next pass.
 */
#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/Singleton.h>


// What differs between the index and the vertex buffer pools.
template <class TBuffer, class TFormat>
struct CBufferTraits;

template <>
struct CBufferTraits<IDirect3DIndexBuffer9*, D3DFORMAT>
{
    // Only D3DFMT_INDEX16 gives 2-byte indices; every other format is counted as 4 bytes.
    static DWORD ElementSize(D3DFORMAT format) { return format == D3DFMT_INDEX16 ? 2 : 4; }
    static HRESULT Create(DWORD bytes, DWORD usage, D3DFORMAT format, D3DPOOL pool, IDirect3DIndexBuffer9** buffer)
    {
        return CDeviceManager::GetInstance()->CreateIndexBuffer(bytes, usage, format, pool, buffer);
    }
    // Hands a pool's byte count back to the device manager; ReleaseDeviceBuffer calls it with the
    // capacity even when that is 0.
    static void ReleaseBytes(DWORD bytes) { CDeviceManager::GetInstance()->ReleaseIndexBufferBytes(bytes); }
    // The name written to the log when a pool's device buffer cannot be created; it spells out the
    // index manager's template arguments.
    static const char* UpdateFunctionName()
    {
        return "CBufferManager<struct IDirect3DIndexBuffer9 *,enum _D3DFORMAT,1000000,40000>::TBufferInfo::"
               "UpdateManagedBuffers";
    }
};

template <>
struct CBufferTraits<IDirect3DVertexBuffer9*, DWORD>
{
    static DWORD ElementSize(DWORD fvf) { return D3DXGetFVFVertexSize(fvf); }
    static HRESULT Create(DWORD bytes, DWORD usage, DWORD fvf, D3DPOOL pool, IDirect3DVertexBuffer9** buffer)
    {
        return CDeviceManager::GetInstance()->CreateVertexBuffer(bytes, usage, fvf, pool, buffer);
    }
    static void ReleaseBytes(DWORD bytes) { CDeviceManager::GetInstance()->ReleaseVertexBufferBytes(bytes); }
    static const char* UpdateFunctionName()
    {
        return "CBufferManager<struct IDirect3DVertexBuffer9 *,unsigned long,4294967295,5000>::TBufferInfo::"
               "UpdateManagedBuffers";
    }
};

template <class TBuffer, class TFormat, DWORD MaxElements, DWORD GrowStep>
class CBufferManager;

// One user's vertex or index array: a system-memory copy and, once uploaded,
// a range of its pool's device buffer. Always held through a shared pointer.
template <class TBuffer, class TFormat, DWORD MaxElements, DWORD GrowStep>
class CManagedBuffer
{
public:
    typedef CBufferManager<TBuffer, TFormat, MaxElements, GrowStep> TManager;
    typedef typename TManager::TBufferInfo TPoolInfo;

    // Allocates at least one byte, 16-byte aligned and zeroed, so a zero-size array still has a
    // valid data pointer. The element count truncates: 100 bytes of 32-byte vertices count as 3,
    // and an element size of 0 gives 0.
    CManagedBuffer(TManager* manager, DWORD bytes, TFormat format, DWORD usage, D3DPOOL pool, bool dynamic,
                   const char* name)
        : m_pData(static_cast<BYTE*>(_aligned_malloc(bytes ? bytes : 1, 16))), m_Size(bytes), m_pManager(manager),
          m_pDeviceBuffer(nullptr), m_Offset(0), m_bUploaded(false), m_bDynamic(dynamic), m_Format(format),
          m_Usage(usage), m_Pool(pool), m_ElementSize(CBufferTraits<TBuffer, TFormat>::ElementSize(format)),
          m_ElementCount(m_ElementSize ? bytes / m_ElementSize : 0), m_strName(name ? name : "")
    {
        memset(m_pData, 0, bytes ? bytes : 1);
    }

    ~CManagedBuffer() { _aligned_free(m_pData); }

    // The system-memory copy; with dirty true the next use uploads it again.
    void* Lock(bool dirty = true)
    {
        if (dirty)
            m_bUploaded = false;
        return m_pData;
    }

    // Makes sure the data is in the pool's device buffer.
    void Unlock()
    {
        // When the pool is gone the weak pointer is empty and nothing happens. Otherwise the pool
        // pass may also upload other dirty arrays of the same pool.
        if (m_bUploaded)
            return;
        if (std::shared_ptr<TPoolInfo> pool = m_pPoolInfo.lock())
            pool->UpdateManagedBuffers();
    }

    // Each getter calls Unlock first, so the buffer and offset it returns match the current
    // layout, which shifts when an earlier array of the pool is released.
    TBuffer GetDeviceBuffer()
    {
        Unlock();
        return m_pDeviceBuffer;
    }
    DWORD GetOffset()
    {
        Unlock();
        return m_Offset;
    }
    // In elements: a byte offset of 96 with 32-byte vertices gives 3.
    DWORD GetFirstElement()
    {
        Unlock();
        return m_ElementSize ? m_Offset / m_ElementSize : 0;
    }

    DWORD GetSize() const { return m_Size; }
    TFormat GetFormat() const { return m_Format; }
    DWORD GetUsage() const { return m_Usage; }
    D3DPOOL GetPool() const { return m_Pool; }
    bool IsDynamic() const { return m_bDynamic; }
    bool IsUploaded() const { return m_bUploaded; }
    DWORD GetElementSize() const { return m_ElementSize; }
    DWORD GetElementCount() const { return m_ElementCount; }
    const std::string& GetName() const { return m_strName; }
    std::shared_ptr<TPoolInfo> GetPoolInfo() const { return m_pPoolInfo.lock(); }

    void MarkNotUploaded() { m_bUploaded = false; }
    void SetDeviceBuffer(TBuffer buffer) { m_pDeviceBuffer = buffer; }

private:
    friend TManager;
    friend TPoolInfo;

    CManagedBuffer(const CManagedBuffer&) = delete;
    CManagedBuffer& operator=(const CManagedBuffer&) = delete;

    BYTE* m_pData;
    DWORD m_Size;
    TManager* m_pManager;
    std::weak_ptr<TPoolInfo> m_pPoolInfo;
    // Null until the first upload and again after a device loss; the pool pass treats a null here
    // as an array that needs placing.
    TBuffer m_pDeviceBuffer;
    DWORD m_Offset;
    // True while the device copy matches m_pData; Lock(true) and OnDeviceLost clear it.
    bool m_bUploaded;
    bool m_bDynamic;
    TFormat m_Format;
    DWORD m_Usage;
    D3DPOOL m_Pool;
    DWORD m_ElementSize;
    DWORD m_ElementCount;
    std::string m_strName;
};

// Packs the arrays of one format, usage and memory pool into shared device
// buffers and rebuilds them from the system-memory copies after a device loss.
template <class TBuffer, class TFormat, DWORD MaxElements, DWORD GrowStep>
class CBufferManager : public singleton<CBufferManager<TBuffer, TFormat, MaxElements, GrowStep>>, public CDeviceObject
{
public:
    typedef CManagedBuffer<TBuffer, TFormat, MaxElements, GrowStep> TManagedBuffer;
    typedef CBufferTraits<TBuffer, TFormat> TTraits;

    // One pool: a device buffer shared by buffers laid out back to back in joining order.
    struct TBufferInfo
    {
        // Sum of the array sizes in bytes; recounted after the pass erases expired arrays.
        DWORD m_DataBytes = 0;
        // Bytes of the current device buffer, 0 when there is none; between device losses it only
        // grows.
        DWORD m_Capacity = 0;
        DWORD m_Usage = 0;
        D3DPOOL m_Pool = D3DPOOL_DEFAULT;
        TFormat m_Format = TFormat();
        TBuffer m_pBuffer = nullptr;
        DWORD m_ElementSize = 0;
        DWORD m_ElementCount = 0;
        // Weak pointers in joining order, which is also the byte order of the arrays in the device
        // buffer.
        std::vector<std::weak_ptr<TManagedBuffer>> m_Buffers;

        ~TBufferInfo()
        {
            if (m_pBuffer)
                m_pBuffer->Release();
        }

        void ReleaseDeviceBuffer()
        {
            TTraits::ReleaseBytes(m_Capacity);
            m_Capacity = 0;
            if (m_pBuffer)
            {
                m_pBuffer->Release();
                m_pBuffer = nullptr;
            }
        }

        void UpdateManagedBuffers();
    };

    ~CBufferManager() override = default;

    std::shared_ptr<TManagedBuffer> CreateBuffer(DWORD bytes, TFormat format, DWORD usage, D3DPOOL pool, bool dynamic,
                                                 const char* name);

    void OnDeviceLost() override;

    const std::vector<std::shared_ptr<TBufferInfo>>& GetPools() const { return m_Pools; }

private:
    std::vector<std::shared_ptr<TBufferInfo>> m_Pools;
};

template <class TBuffer, class TFormat, DWORD MaxElements, DWORD GrowStep>
std::shared_ptr<CManagedBuffer<TBuffer, TFormat, MaxElements, GrowStep>>
CBufferManager<TBuffer, TFormat, MaxElements, GrowStep>::CreateBuffer(DWORD bytes, TFormat format, DWORD usage,
                                                                      D3DPOOL pool, bool dynamic, const char* name)
{
    // Without stream offsets every buffer must start at offset 0 of its own device buffer.
    const D3DCAPS9* caps = CDeviceManager::GetInstance()->GetDeviceCaps();
    // Forcing dynamic makes the array skip the pool search below and open a pool of its own.
    if (!(caps->DevCaps2 & D3DDEVCAPS2_STREAMOFFSET))
        dynamic = true;

    std::shared_ptr<TManagedBuffer> buffer(new TManagedBuffer(this, bytes, format, usage, pool, dynamic, name));

    std::shared_ptr<TBufferInfo> target;
    if (!dynamic)
    {
        // First fit: the first pool with equal format, usage and memory pool whose element count
        // stays within MaxElements. The sum is taken in 64 bits, so the vertex limit, DWORD's
        // largest value, cannot wrap.
        for (const std::shared_ptr<TBufferInfo>& info : m_Pools)
        {
            if (info->m_Format == format && info->m_Usage == usage && info->m_Pool == pool &&
                static_cast<unsigned long long>(info->m_ElementCount) + buffer->m_ElementCount <= MaxElements)
            {
                target = info;
                break;
            }
        }
    }

    // No device buffer is made here; the array is only appended to the layout, and the first
    // Unlock creates or grows the buffer.
    if (target)
    {
        target->m_Buffers.push_back(buffer);
        target->m_DataBytes += bytes;
        target->m_ElementCount += buffer->m_ElementCount;
    }
    else
    {
        target = std::make_shared<TBufferInfo>();
        target->m_DataBytes = bytes;
        target->m_ElementCount = buffer->m_ElementCount;
        target->m_Format = format;
        target->m_Usage = usage;
        target->m_Pool = pool;
        target->m_ElementSize = buffer->m_ElementSize;
        target->m_Buffers.push_back(buffer);
        m_Pools.push_back(target);
    }
    buffer->m_pPoolInfo = target;
    return buffer;
}

template <class TBuffer, class TFormat, DWORD MaxElements, DWORD GrowStep>
void CBufferManager<TBuffer, TFormat, MaxElements, GrowStep>::TBufferInfo::UpdateManagedBuffers()
{
    if (m_Buffers.empty())
    {
        ReleaseDeviceBuffer();
        m_DataBytes = 0;
        m_ElementCount = 0;
        return;
    }

    bool recreated = false;
    // The new capacity is the next multiple of GrowStep elements strictly above the data. For
    // 16-bit indices the step is 80000 bytes, so 100000 bytes get 160000, and exactly 80000 also
    // get 160000. Old contents are lost, so a recreated buffer forces a full copy.
    if (m_DataBytes > m_Capacity)
    {
        ReleaseDeviceBuffer();
        const DWORD step = m_ElementSize * GrowStep;
        const DWORD capacity = (m_DataBytes / step + 1) * step;
        const HRESULT hr = TTraits::Create(capacity, m_Usage, m_Format, m_Pool, &m_pBuffer);
        // On failure the capacity stays 0 and the arrays stay not uploaded, so the next Unlock
        // tries again.
        if (FAILED(hr))
        {
            m_pBuffer = nullptr;
            PrintToLog(&g_Log, "FAILED to create buffer: %s (%s)\n", TTraits::UpdateFunctionName(),
                       DXGetErrorString(hr));
            return;
        }
        m_Capacity = capacity;
        recreated = true;
    }
    // The buffer is null here only when data and capacity are both 0, so a pool of empty arrays
    // never gets a device buffer and its arrays stay not uploaded.
    if (!m_pBuffer)
        return;

    // Choose the range to copy: [first, last] in the list, from byte rangeStart to rangeEnd.
    const size_t count = m_Buffers.size();
    // A full copy is needed after recreation, and for dynamic usage, whose lock discards the old
    // contents.
    bool whole = recreated || (m_Usage & D3DUSAGE_DYNAMIC) != 0;
    size_t first = 0, last = count - 1;
    DWORD rangeStart = 0, rangeEnd = m_DataBytes;
    if (!whole)
    {
        bool found = false;
        DWORD offset = 0;
        // The scan adds up sizes to find each array's byte position. With sizes 100, 200, 300 and
        // 50, where the second and fourth are dirty, bytes 100 to 650 are copied, the clean third
        // array included.
        for (size_t i = 0; i < count; ++i)
        {
            std::shared_ptr<TManagedBuffer> buffer = m_Buffers[i].lock();
            // An expired array leaves a hole that every later array must move into, so the whole
            // pool is rewritten.
            if (!buffer)
            {
                // A buffer has gone: close up the whole pool.
                whole = true;
                break;
            }
            // An array without a device buffer is new or was lost with the device; the range then
            // runs to the pool's end and the scan stops.
            if (!buffer->m_pDeviceBuffer)
            {
                if (!found)
                {
                    first = i;
                    rangeStart = offset;
                    found = true;
                }
                last = count - 1;
                rangeEnd = m_DataBytes;
                break;
            }
            if (!buffer->m_bUploaded)
            {
                if (!found)
                {
                    first = i;
                    rangeStart = offset;
                    found = true;
                }
                last = i;
                rangeEnd = offset + buffer->m_Size;
            }
            offset += buffer->m_Size;
        }
        if (!whole && !found)
            return;
    }
    if (whole)
    {
        first = 0;
        last = count - 1;
        rangeStart = 0;
        rangeEnd = m_DataBytes;
    }

    void* locked = nullptr;
    const DWORD lockFlags = (m_Usage & D3DUSAGE_DYNAMIC) ? D3DLOCK_DISCARD : 0;
    // A zero-byte range (only empty arrays to place) is not locked, but the loop still sets their
    // offsets and marks them uploaded. A failed lock of a real range returns with nothing marked,
    // so the next use retries.
    if (rangeEnd <= rangeStart || FAILED(m_pBuffer->Lock(rangeStart, rangeEnd - rangeStart, &locked, lockFlags)))
    {
        if (rangeEnd > rangeStart)
            return;
        // Nothing but empty buffers to place.
        locked = nullptr;
    }

    // Lays the arrays of [first, last] back to back from rangeStart, erasing expired entries; end
    // shrinks with each erase so the loop still stops after the same last array.
    bool removed = false;
    DWORD offset = rangeStart;
    size_t end = last + 1;
    for (size_t i = first; i < end;)
    {
        std::shared_ptr<TManagedBuffer> buffer = m_Buffers[i].lock();
        if (!buffer)
        {
            m_Buffers.erase(m_Buffers.begin() + i);
            --end;
            removed = true;
            continue;
        }
        buffer->m_pDeviceBuffer = m_pBuffer;
        buffer->m_Offset = offset;
        if (buffer->m_Size)
            memcpy(static_cast<BYTE*>(locked) + (offset - rangeStart), buffer->m_pData, buffer->m_Size);
        buffer->m_bUploaded = true;
        offset += buffer->m_Size;
        ++i;
    }

    if (locked)
        m_pBuffer->Unlock();

    // The totals are recounted from the live arrays; the capacity is kept.
    if (removed)
    {
        m_DataBytes = 0;
        m_ElementCount = 0;
        for (const std::weak_ptr<TManagedBuffer>& weak : m_Buffers)
        {
            if (std::shared_ptr<TManagedBuffer> buffer = weak.lock())
            {
                m_DataBytes += buffer->m_Size;
                m_ElementCount += buffer->m_ElementCount;
            }
        }
    }
}

template <class TBuffer, class TFormat, DWORD MaxElements, DWORD GrowStep>
void CBufferManager<TBuffer, TFormat, MaxElements, GrowStep>::OnDeviceLost()
{
    // Pools and their membership stay and only device buffers go. With capacity 0 the next pass
    // recreates the buffer and copies every array.
    for (const std::shared_ptr<TBufferInfo>& info : m_Pools)
    {
        info->ReleaseDeviceBuffer();
        for (const std::weak_ptr<TManagedBuffer>& weak : info->m_Buffers)
        {
            if (std::shared_ptr<TManagedBuffer> buffer = weak.lock())
            {
                buffer->m_bUploaded = false;
                buffer->m_pDeviceBuffer = nullptr;
            }
        }
    }
}

// Index pools hold at most 1000000 indices and grow by 40000; vertex pools are bounded only by
// DWORD's range and grow by 5000 vertices.
typedef CBufferManager<IDirect3DIndexBuffer9*, D3DFORMAT, 1000000, 40000> CIndexBufferManager;
typedef CBufferManager<IDirect3DVertexBuffer9*, DWORD, 0xFFFFFFFF, 5000> CVertexBufferManager;
typedef CIndexBufferManager::TManagedBuffer CManagedIndexBuffer;
typedef CVertexBufferManager::TManagedBuffer CManagedVertexBuffer;

// Both managers are instantiated once, in the Graphics library.
extern template class CBufferManager<IDirect3DIndexBuffer9*, D3DFORMAT, 1000000, 40000>;
extern template class CBufferManager<IDirect3DVertexBuffer9*, DWORD, 0xFFFFFFFF, 5000>;
extern template class CManagedBuffer<IDirect3DIndexBuffer9*, D3DFORMAT, 1000000, 40000>;
extern template class CManagedBuffer<IDirect3DVertexBuffer9*, DWORD, 0xFFFFFFFF, 5000>;
