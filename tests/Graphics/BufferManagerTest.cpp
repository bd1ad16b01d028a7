// Pooled vertex and index buffers over a real Wine device.
#include <Engine/BufferManager.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceWrapperTest.h"

namespace
{
// Tests the vertex and index buffer managers, which keep each buffer's bytes in memory and pack
// static buffers of the same format, usage and memory pool back to back into one shared device
// buffer. The fixture takes both manager singletons after the base setup, clears the device's call
// counters, and deletes both managers before the base teardown. Helpers lock device buffers
// directly to read, spoil or size them, so a test can see exactly which byte ranges an upload
// rewrote. The tests cover pool placement and growth, partial and whole-pool uploads, repacking
// after a buffer goes, rebuilding after device loss or a failed creation, buffers outliving their
// manager, and a real frame drawn from pooled quads before and after a reset.
typedef CCountingDevice Dev;
typedef std::shared_ptr<CManagedVertexBuffer> TVertexBuffer;
typedef std::shared_ptr<CManagedIndexBuffer> TIndexBuffer;

// Bytes per D3DFVF_XYZ vertex, three four-byte floats, so every byte offset below is an element
// count times 12.
const DWORD XyzStride = 12;

class CBufferManagerTest : public CDeviceWrapperTest
{
protected:
    void SetUp() override
    {
        CDeviceWrapperTest::SetUp();
        if (HasFatalFailure())
            return;
        // Pooled buffers sit at nonzero byte offsets inside a shared device buffer, and
        // SetStreamSource only accepts such offsets with this capability; the masked-capability
        // test shows each buffer then gets a pool of its own at offset 0.
        ASSERT_TRUE(m_pManager->GetDeviceCaps()->DevCaps2 & D3DDEVCAPS2_STREAMOFFSET);
        m_pVertices = CVertexBufferManager::GetInstance();
        m_pIndices = CIndexBufferManager::GetInstance();
        // Clearing after the singletons are fetched means each test's Count checks see only the
        // calls the test itself causes.
        m_pDevice->ResetCounts();
    }

    void TearDown() override
    {
        // Both singletons go before the base teardown, so their pools and the device buffers they
        // hold are released before the base fixture tears down.
        CVertexBufferManager::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CDeviceWrapperTest::TearDown();
    }

    // A static managed-pool buffer of `count` XYZ vertices whose bytes all equal `fill`.
    TVertexBuffer MakeXyz(DWORD count, BYTE fill, const char* name = "test")
    {
        // The dynamic flag is off so the buffer can join a shared pool; Lock(true) marks it as
        // changed, so its fill reaches the device on the next upload.
        TVertexBuffer buffer = m_pVertices->CreateBuffer(count * XyzStride, D3DFVF_XYZ, 0, D3DPOOL_MANAGED, false, name);
        memset(buffer->Lock(true), fill, buffer->GetSize());
        return buffer;
    }

    // The bytes of a managed device buffer.
    static std::vector<BYTE> Contents(IDirect3DVertexBuffer9* buffer)
    {
        D3DVERTEXBUFFER_DESC desc;
        buffer->GetDesc(&desc);
        // If the lock fails the vector stays all zeros, so Filled checks against a nonzero fill
        // then fail.
        std::vector<BYTE> bytes(desc.Size);
        void* data = nullptr;
        if (SUCCEEDED(buffer->Lock(0, 0, &data, D3DLOCK_READONLY)))
        {
            memcpy(bytes.data(), data, desc.Size);
            buffer->Unlock();
        }
        return bytes;
    }

    // Writes straight into the device buffer, bypassing the manager, so a later read shows whether
    // an upload rewrote that range; a failed lock ends the calling test.
    static void Overwrite(IDirect3DVertexBuffer9* buffer, DWORD offset, DWORD size, BYTE fill)
    {
        void* data = nullptr;
        ASSERT_EQ(D3D_OK, buffer->Lock(offset, size, &data, 0));
        memset(data, fill, size);
        buffer->Unlock();
    }

    // True when every byte of [offset, offset + size) equals fill.
    static bool Filled(const std::vector<BYTE>& bytes, DWORD offset, DWORD size, BYTE fill)
    {
        // A range reaching past the end counts as not filled, e.g. offset 1200 with size 12
        // against a 1200-byte buffer.
        if (offset + size > bytes.size())
            return false;
        for (DWORD i = offset; i < offset + size; ++i)
            if (bytes[i] != fill)
                return false;
        return true;
    }

    // The device allocation's size, which is the pool's capacity rather than the bytes in use.
    static DWORD Capacity(IDirect3DVertexBuffer9* buffer)
    {
        D3DVERTEXBUFFER_DESC desc;
        buffer->GetDesc(&desc);
        return desc.Size;
    }

    CVertexBufferManager* m_pVertices = nullptr;
    CIndexBufferManager* m_pIndices = nullptr;
};
} // namespace

TEST_F(CBufferManagerTest, CreateBufferMakesAZeroedCopyAndNoDeviceBuffer)
{
    // With the dynamic flag set, creation only makes the zeroed in-memory copy; no device buffer
    // exists until one is asked for.
    TVertexBuffer buffer =
        m_pVertices->CreateBuffer(96, D3DFVF_XYZRHW | D3DFVF_TEX1, D3DUSAGE_WRITEONLY | D3DUSAGE_DYNAMIC,
                                  D3DPOOL_DEFAULT, true, "DXUtil::DrwaRect");
    TIndexBuffer indices =
        m_pIndices->CreateBuffer(12, D3DFMT_INDEX16, D3DUSAGE_WRITEONLY, D3DPOOL_MANAGED, true, "DXUtil::DrwaRect");
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_CreateVertexBuffer) + m_pDevice->Count(Dev::Call_CreateIndexBuffer));
    // The in-memory copy must be 16-byte aligned.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer->Lock(false)) % 16);
    const BYTE* data = static_cast<const BYTE*>(buffer->Lock(false));
    EXPECT_TRUE(std::all_of(data, data + 96, [](BYTE b) { return b == 0; }));
    EXPECT_EQ(96u, buffer->GetSize());
    // XYZRHW is four floats and TEX1 two more, 24 bytes per vertex, so 96 bytes hold 4 vertices.
    EXPECT_EQ(24u, buffer->GetElementSize());
    EXPECT_EQ(4u, buffer->GetElementCount());
    EXPECT_EQ(DWORD(D3DFVF_XYZRHW | D3DFVF_TEX1), buffer->GetFormat());
    EXPECT_EQ(DWORD(D3DUSAGE_WRITEONLY | D3DUSAGE_DYNAMIC), buffer->GetUsage());
    EXPECT_EQ(D3DPOOL_DEFAULT, buffer->GetPool());
    EXPECT_TRUE(buffer->IsDynamic());
    EXPECT_EQ("DXUtil::DrwaRect", buffer->GetName());
    // INDEX16 entries are 2 bytes, so 12 bytes give 6; the INDEX32 buffer below gives 3 entries of
    // 4 bytes.
    EXPECT_EQ(2u, indices->GetElementSize());
    EXPECT_EQ(6u, indices->GetElementCount());
    TIndexBuffer wide = m_pIndices->CreateBuffer(12, D3DFMT_INDEX32, 0, D3DPOOL_MANAGED, false, "wide");
    EXPECT_EQ(4u, wide->GetElementSize());
    EXPECT_EQ(3u, wide->GetElementCount());
}

TEST_F(CBufferManagerTest, WithoutStreamOffsetsEveryBufferGetsItsOwnPool)
{
    // With the capability masked the manager treats even buffers created with the dynamic flag off
    // as dynamic, each alone at offset 0.
    m_pDevice->MaskDevCaps2(D3DDEVCAPS2_STREAMOFFSET);
    TVertexBuffer a = MakeXyz(10, 1);
    TVertexBuffer b = MakeXyz(10, 2);
    EXPECT_TRUE(a->IsDynamic());
    EXPECT_TRUE(b->IsDynamic());
    EXPECT_EQ(2u, m_pVertices->GetPools().size());
    EXPECT_EQ(0u, a->GetOffset());
    EXPECT_EQ(0u, b->GetOffset());
    EXPECT_NE(a->GetDeviceBuffer(), b->GetDeviceBuffer());
    // Each pool asks for the capabilities again.
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_GetDeviceCaps));
}

TEST_F(CBufferManagerTest, StaticBuffersShareOnePoolBackToBack)
{
    // Three 1000-vertex buffers use 3000 elements; pools grow in 5000-element steps, so one
    // 5000-vertex device buffer of 60000 bytes holds all three and is the only one created.
    TVertexBuffer a = MakeXyz(1000, 1), b = MakeXyz(1000, 2), c = MakeXyz(1000, 3);
    ASSERT_EQ(1u, m_pVertices->GetPools().size());
    EXPECT_EQ(2000u * XyzStride, c->GetOffset());
    EXPECT_EQ(1000u * XyzStride, b->GetOffset());
    EXPECT_EQ(0u, a->GetOffset());
    // GetFirstElement is the offset in elements: 12000 bytes / 12 = 1000.
    EXPECT_EQ(1000u, b->GetFirstElement());
    IDirect3DVertexBuffer9* device = a->GetDeviceBuffer();
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(device, b->GetDeviceBuffer());
    EXPECT_EQ(device, c->GetDeviceBuffer());
    EXPECT_EQ(5000u * XyzStride, Capacity(device));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_CreateVertexBuffer));
    EXPECT_EQ(5000u * XyzStride, m_pManager->GetVertexBufferBytes());

    // The GetDeviceBuffer call above uploaded every pending buffer, so each range holds its own
    // fill.
    const std::vector<BYTE> bytes = Contents(device);
    EXPECT_TRUE(Filled(bytes, 0, 1000 * XyzStride, 1));
    EXPECT_TRUE(Filled(bytes, 1000 * XyzStride, 1000 * XyzStride, 2));
    EXPECT_TRUE(Filled(bytes, 2000 * XyzStride, 1000 * XyzStride, 3));

    // Another format, usage or memory pool starts its own pool.
    m_pVertices->CreateBuffer(24, D3DFVF_XYZ | D3DFVF_NORMAL, 0, D3DPOOL_MANAGED, false, "n");
    m_pVertices->CreateBuffer(24, D3DFVF_XYZ, D3DUSAGE_WRITEONLY, D3DPOOL_MANAGED, false, "u");
    m_pVertices->CreateBuffer(24, D3DFVF_XYZ, 0, D3DPOOL_DEFAULT, false, "p");
    EXPECT_EQ(4u, m_pVertices->GetPools().size());
}

TEST_F(CBufferManagerTest, GrowthIsAlwaysOneStepMoreThanTheData)
{
    // 5000 vertices exactly fill one step, yet the pool still reserves a further step: 10000
    // vertices, 120000 bytes.
    TVertexBuffer exact = MakeXyz(5000, 7);
    EXPECT_EQ(10000u * XyzStride, Capacity(exact->GetDeviceBuffer()));

    // Index pools grow by 40,000 indices.
    TIndexBuffer indices = m_pIndices->CreateBuffer(2 * 40001, D3DFMT_INDEX16, 0, D3DPOOL_MANAGED, false, "i");
    IDirect3DIndexBuffer9* device = indices->GetDeviceBuffer();
    ASSERT_NE(nullptr, device);
    D3DINDEXBUFFER_DESC desc;
    device->GetDesc(&desc);
    // 40001 indices exceed one 40000-index step, so capacity is 80000 indices of 2 bytes each.
    EXPECT_EQ(2u * 80000u, desc.Size);
    EXPECT_EQ(160000u, m_pManager->GetIndexBufferBytes());
    // The total is index plus vertex bytes: 160000 + 120000.
    EXPECT_EQ(160000u + 10000u * XyzStride, m_pManager->GetTotalBytes());
}

TEST_F(CBufferManagerTest, IndexPoolsHoldAtMostAMillionIndices)
{
    // 990000 indices plus 20000 more would pass a million, so the second buffer starts a new pool;
    // the 10000 below reaches exactly 1000000 and still joins the first.
    TIndexBuffer big = m_pIndices->CreateBuffer(990000 * 2, D3DFMT_INDEX16, 0, D3DPOOL_MANAGED, false, "big");
    TIndexBuffer tooMany = m_pIndices->CreateBuffer(20000 * 2, D3DFMT_INDEX16, 0, D3DPOOL_MANAGED, false, "more");
    EXPECT_EQ(2u, m_pIndices->GetPools().size());
    EXPECT_NE(big->GetPoolInfo(), tooMany->GetPoolInfo());
    TIndexBuffer fits = m_pIndices->CreateBuffer(10000 * 2, D3DFMT_INDEX16, 0, D3DPOOL_MANAGED, false, "fits");
    EXPECT_EQ(big->GetPoolInfo(), fits->GetPoolInfo());
    EXPECT_EQ(1000000u, big->GetPoolInfo()->m_ElementCount);
}

TEST_F(CBufferManagerTest, ChangingTheMiddleBufferCopiesOnlyIt)
{
    TVertexBuffer a = MakeXyz(100, 1), b = MakeXyz(100, 2), c = MakeXyz(100, 3);
    IDirect3DVertexBuffer9* device = c->GetDeviceBuffer();
    // Spoil the device copies of the outer buffers: a partial upload must not touch them.
    Overwrite(device, 0, 100 * XyzStride, 0xEE);
    Overwrite(device, 200 * XyzStride, 100 * XyzStride, 0xEE);

    // Lock(true) marks only b as pending; a and c stay uploaded.
    memset(b->Lock(true), 9, b->GetSize());
    EXPECT_FALSE(b->IsUploaded());
    EXPECT_TRUE(a->IsUploaded());
    // Unlock uploads b's range alone, so the spoiled 0xEE bytes on both sides survive.
    b->Unlock();
    EXPECT_TRUE(b->IsUploaded());
    const std::vector<BYTE> bytes = Contents(device);
    EXPECT_TRUE(Filled(bytes, 0, 100 * XyzStride, 0xEE));
    EXPECT_TRUE(Filled(bytes, 100 * XyzStride, 100 * XyzStride, 9));
    EXPECT_TRUE(Filled(bytes, 200 * XyzStride, 100 * XyzStride, 0xEE));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_CreateVertexBuffer));

    // Lock(false) reads without marking; MarkNotUploaded marks without writing.
    b->Lock(false);
    EXPECT_TRUE(b->IsUploaded());
    a->MarkNotUploaded();
    EXPECT_FALSE(a->IsUploaded());
    // a's Unlock uploads only a's range, leaving c's spoiled bytes in place.
    a->Unlock();
    EXPECT_TRUE(Filled(Contents(device), 0, 100 * XyzStride, 1));
    EXPECT_TRUE(Filled(Contents(device), 200 * XyzStride, 100 * XyzStride, 0xEE));
}

TEST_F(CBufferManagerTest, ABufferJoiningLaterIsCopiedToTheEnd)
{
    TVertexBuffer a = MakeXyz(100, 1), b = MakeXyz(100, 2);
    IDirect3DVertexBuffer9* device = a->GetDeviceBuffer();
    // a's device range is spoiled and b is marked pending before c joins at element 200.
    Overwrite(device, 0, 100 * XyzStride, 0xEE);
    b->MarkNotUploaded();
    TVertexBuffer c = MakeXyz(100, 3);
    EXPECT_EQ(200u * XyzStride, c->GetOffset());
    // The upload starts at the first pending buffer, b, and runs to the end of the pool, so a's
    // spoiled bytes stay.
    const std::vector<BYTE> bytes = Contents(device);
    EXPECT_TRUE(Filled(bytes, 0, 100 * XyzStride, 0xEE)); // before the range
    EXPECT_TRUE(Filled(bytes, 100 * XyzStride, 100 * XyzStride, 2));
    EXPECT_TRUE(Filled(bytes, 200 * XyzStride, 100 * XyzStride, 3));

    // Outgrowing the device buffer makes a new one, filled completely.
    TVertexBuffer d = MakeXyz(5000, 4);
    // 5300 elements pass the 5000-element capacity, so the pool moves to a 10000-vertex buffer;
    // the byte counter then holds only the new 120000 bytes.
    IDirect3DVertexBuffer9* grown = d->GetDeviceBuffer();
    EXPECT_EQ(10000u * XyzStride, Capacity(grown));
    EXPECT_EQ(10000u * XyzStride, m_pManager->GetVertexBufferBytes());
    EXPECT_EQ(grown, a->GetDeviceBuffer());
    const std::vector<BYTE> all = Contents(grown);
    // The new device buffer receives every range, so a's bytes are back to 1 and d starts after
    // 300 elements.
    EXPECT_TRUE(Filled(all, 0, 100 * XyzStride, 1));
    EXPECT_TRUE(Filled(all, 300 * XyzStride, 5000 * XyzStride, 4));
}

TEST_F(CBufferManagerTest, LettingTheFirstGoRepacksThePool)
{
    // 100 + 200 + 300 elements, so 600 * 12 = 7200 data bytes.
    TVertexBuffer a = MakeXyz(100, 1), b = MakeXyz(200, 2), c = MakeXyz(300, 3);
    IDirect3DVertexBuffer9* device = c->GetDeviceBuffer();
    std::shared_ptr<CVertexBufferManager::TBufferInfo> pool = c->GetPoolInfo();
    EXPECT_EQ(600u * XyzStride, pool->m_DataBytes);

    // Releasing a leaves a gap at the front; the upload on c's Unlock closes it, moving b to 0 and
    // c to element 200, 500 elements in use.
    a.reset();
    memset(c->Lock(true), 5, c->GetSize());
    c->Unlock();
    EXPECT_EQ(0u, b->GetOffset());
    EXPECT_EQ(200u * XyzStride, c->GetOffset());
    EXPECT_EQ(500u * XyzStride, pool->m_DataBytes);
    EXPECT_EQ(500u, pool->m_ElementCount);
    EXPECT_EQ(2u, pool->m_Buffers.size());
    const std::vector<BYTE> bytes = Contents(device);
    EXPECT_TRUE(Filled(bytes, 0, 200 * XyzStride, 2));
    EXPECT_TRUE(Filled(bytes, 200 * XyzStride, 300 * XyzStride, 5));
}

TEST_F(CBufferManagerTest, AGoneBufferBehindAChangeRepacksTheWholePool)
{
    TVertexBuffer a = MakeXyz(10, 1), b = MakeXyz(20, 2), c = MakeXyz(30, 3), d = MakeXyz(40, 4);
    IDirect3DVertexBuffer9* device = d->GetDeviceBuffer();
    // Spoiling a's range reveals whether the next upload rewrites the whole pool.
    Overwrite(device, 0, 10 * XyzStride, 0xEE);

    memset(b->Lock(true), 6, b->GetSize());
    // c goes while b is locked, leaving a gap after the changed buffer; b's Unlock then repacks
    // and copies every buffer, restoring a and moving d from element 60 to 30.
    c.reset();
    b->Unlock();
    EXPECT_EQ(0u, a->GetOffset());
    EXPECT_EQ(10u * XyzStride, b->GetOffset());
    EXPECT_EQ(30u * XyzStride, d->GetOffset());
    const std::vector<BYTE> bytes = Contents(device);
    EXPECT_TRUE(Filled(bytes, 0, 10 * XyzStride, 1)); // the whole pool was copied
    EXPECT_TRUE(Filled(bytes, 10 * XyzStride, 20 * XyzStride, 6));
    EXPECT_TRUE(Filled(bytes, 30 * XyzStride, 40 * XyzStride, 4));
    EXPECT_EQ(70u * XyzStride, a->GetPoolInfo()->m_DataBytes);
}

TEST_F(CBufferManagerTest, DeviceLossReleasesAndTheNextUseRebuilds)
{
    TVertexBuffer a = MakeXyz(100, 1), b = MakeXyz(100, 2);
    TIndexBuffer i = m_pIndices->CreateBuffer(600, D3DFMT_INDEX16, 0, D3DPOOL_MANAGED, false, "i");
    // Unlocking uploads, creating a 5000-vertex pool of 60000 bytes and, for the 300 indices, a
    // 40000-index pool of 80000 bytes.
    a->Unlock();
    i->Unlock();
    EXPECT_EQ(5000u * XyzStride + 80000u, m_pManager->GetTotalBytes());

    // Releasing drops every device buffer and its byte count, marks each buffer pending and sets
    // pool capacity to 0 while keeping the packed size of 200 elements.
    m_pManager->ReleaseDeviceObjects();
    EXPECT_EQ(0u, m_pManager->GetTotalBytes());
    EXPECT_EQ(0u, m_pManager->GetVertexBufferBytes());
    EXPECT_FALSE(a->IsUploaded());
    EXPECT_FALSE(b->IsUploaded());
    EXPECT_EQ(0u, a->GetPoolInfo()->m_Capacity);
    EXPECT_EQ(200u * XyzStride, a->GetPoolInfo()->m_DataBytes);
    m_pManager->ReleaseDeviceObjects(); // twice in a row does nothing more
    EXPECT_EQ(0u, m_pManager->GetTotalBytes());

    m_pDevice->ResetCounts();
    // Asking b for its device buffer recreates the pool once and uploads both a and b at their old
    // offsets.
    IDirect3DVertexBuffer9* rebuilt = b->GetDeviceBuffer();
    ASSERT_NE(nullptr, rebuilt);
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_CreateVertexBuffer));
    EXPECT_TRUE(a->IsUploaded());
    EXPECT_EQ(100u * XyzStride, b->GetOffset());
    EXPECT_EQ(5000u * XyzStride, m_pManager->GetVertexBufferBytes());
    const std::vector<BYTE> bytes = Contents(rebuilt);
    EXPECT_TRUE(Filled(bytes, 0, 100 * XyzStride, 1));
    EXPECT_TRUE(Filled(bytes, 100 * XyzStride, 100 * XyzStride, 2));
    // The index pool is rebuilt on demand the same way.
    EXPECT_NE(nullptr, i->GetDeviceBuffer());
    EXPECT_EQ(80000u, m_pManager->GetIndexBufferBytes());
}

TEST_F(CBufferManagerTest, FailedCreationIsLoggedAndRetried)
{
    TVertexBuffer a = MakeXyz(10, 1);
    // Only the next creation fails; later ones go through.
    m_pDevice->FailCall(Dev::Call_CreateVertexBuffer, E_OUTOFMEMORY, 1);
    // The failed attempt returns null, logs the error name, and leaves the buffer pending with no
    // bytes counted.
    EXPECT_EQ(nullptr, a->GetDeviceBuffer());
    EXPECT_FALSE(a->IsUploaded());
    EXPECT_EQ(0u, m_pManager->GetTotalBytes());
    EXPECT_NE(std::string::npos,
              g_Log.GetText().find("FAILED to create buffer: CBufferManager<struct IDirect3DVertexBuffer9 *,unsigned "
                                   "long,4294967295,5000>::TBufferInfo::UpdateManagedBuffers (E_OUTOFMEMORY)\n"));
    // The failure is not remembered, so the next request creates the buffer again and uploads.
    EXPECT_NE(nullptr, a->GetDeviceBuffer());
    EXPECT_TRUE(a->IsUploaded());
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_CreateVertexBuffer));

    TIndexBuffer i = m_pIndices->CreateBuffer(6, D3DFMT_INDEX16, 0, D3DPOOL_MANAGED, false, "i");
    // Index pools report their failure the same way, with the error returned by the device.
    m_pDevice->FailCall(Dev::Call_CreateIndexBuffer, D3DERR_OUTOFVIDEOMEMORY, 1);
    EXPECT_EQ(nullptr, i->GetDeviceBuffer());
    EXPECT_NE(std::string::npos,
              g_Log.GetText().find("FAILED to create buffer: CBufferManager<struct IDirect3DIndexBuffer9 *,enum "
                                   "_D3DFORMAT,1000000,40000>::TBufferInfo::UpdateManagedBuffers "
                                   "(D3DERR_OUTOFVIDEOMEMORY)\n"));
}

TEST_F(CBufferManagerTest, BuffersOutliveTheirManager)
{
    TVertexBuffer a = MakeXyz(10, 3);
    a->Unlock();
    // The buffer keeps its in-memory bytes after its manager goes; Lock and Unlock still work but
    // upload nothing.
    CVertexBufferManager::DeleteInstance();
    a->Lock(true);
    a->Unlock(); // no pool any more: nothing happens
    EXPECT_FALSE(a->IsUploaded());
    EXPECT_EQ(3, static_cast<const BYTE*>(a->Lock(false))[0]);
    // The pool's device buffer went without touching the counters.
    EXPECT_EQ(5000u * XyzStride, m_pManager->GetVertexBufferBytes());
}

namespace
{
// Layout matching ColourFvf: four floats for XYZRHW then the diffuse colour, 20 bytes per vertex.
struct TColourVertex
{
    float x, y, z, rhw;
    DWORD colour;
};

const DWORD ColourFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;

// A static quad buffer pair covering [left, right) x [0, 64).
struct TQuad
{
    TVertexBuffer m_Vertices;
    TIndexBuffer m_Indices;

    // Corners run top-left, top-right, bottom-left, bottom-right, which the index order 0,1,2 and
    // 2,1,3 turns into two triangles; Lock(true) and Unlock push the new corners to the device.
    void Write(float left, float right, DWORD colour)
    {
        TColourVertex* v = static_cast<TColourVertex*>(m_Vertices->Lock(true));
        const float xs[4] = {left, right, left, right};
        const float ys[4] = {0, 0, 64, 64};
        for (int k = 0; k < 4; ++k)
            v[k] = TColourVertex{xs[k], ys[k], 0.5f, 1.0f, colour};
        m_Vertices->Unlock();
    }

    void Draw(IDirect3DDevice9* device)
    {
        // The byte stream offset puts the quad's first vertex at index 0, so indices stay 0 to 3;
        // the start index is the index buffer's first element in its pool, e.g. the third quad
        // reads vertices from byte 160 and indices from 12.
        device->SetStreamSource(0, m_Vertices->GetDeviceBuffer(), m_Vertices->GetOffset(), sizeof(TColourVertex));
        device->SetIndices(m_Indices->GetDeviceBuffer());
        device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, m_Indices->GetFirstElement(), 2);
    }
};
} // namespace

TEST_F(CBufferManagerTest, PooledQuadsDrawARealFrameBeforeAndAfterAReset)
{
    IDirect3DDevice9* device = m_pDevice;
    TQuad quads[3];
    const DWORD colours[3] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
    for (int q = 0; q < 3; ++q)
    {
        // Static default-pool buffers with the dynamic flag off share one vertex pool and one
        // index pool.
        quads[q].m_Vertices = m_pVertices->CreateBuffer(4 * sizeof(TColourVertex), ColourFvf, D3DUSAGE_WRITEONLY,
                                                        D3DPOOL_DEFAULT, false, "quad");
        quads[q].m_Indices = m_pIndices->CreateBuffer(12, D3DFMT_INDEX16, D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false,
                                                      "quad");
        // The indices stay pending until Draw asks for the index device buffer, which uploads
        // them.
        WORD* indices = static_cast<WORD*>(quads[q].m_Indices->Lock(true));
        const WORD order[6] = {0, 1, 2, 2, 1, 3};
        memcpy(indices, order, sizeof(order));
        quads[q].Write(q * 20.0f, q * 20.0f + 20.0f, colours[q]);
    }
    // A dynamic-usage buffer of its own, refilled whole each time.
    TQuad overlay;
    // The overlay lives in a pool of its own and borrows the first quad's indices, which start at
    // element 0.
    overlay.m_Vertices = m_pVertices->CreateBuffer(4 * sizeof(TColourVertex), ColourFvf,
                                                   D3DUSAGE_WRITEONLY | D3DUSAGE_DYNAMIC, D3DPOOL_DEFAULT, true, "o");
    overlay.m_Indices = quads[0].m_Indices;
    overlay.Write(60, 64, 0xFFFFFFFF);
    ASSERT_EQ(quads[0].m_Vertices->GetDeviceBuffer(), quads[2].m_Vertices->GetDeviceBuffer());
    // Two quads before it, each 4 vertices of 20 bytes: 160 bytes.
    EXPECT_EQ(2u * sizeof(TColourVertex) * 4, quads[2].m_Vertices->GetOffset());
    EXPECT_EQ(12u, quads[2].m_Indices->GetFirstElement());

    // States go through the device manager instance and are set on every call, because a reset
    // returns the device to default state; no lighting, no culling and diffuse output make each
    // pixel exactly its quad's colour, and the overlay drawn last covers x 60 to 64.
    auto render = [&](std::vector<DWORD>& pixels) {
        CDeviceManager* wrapper = CDeviceManager::GetInstance();
        wrapper->SetRenderState(D3DRS_LIGHTING, FALSE);
        wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        wrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        wrapper->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
        device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        device->BeginScene();
        device->SetFVF(ColourFvf);
        for (TQuad& quad : quads)
            quad.Draw(device);
        overlay.Draw(device);
        device->EndScene();
        ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
    };

    std::vector<DWORD> pixels;
    render(pixels);
    // Pixel values carry no alpha: x 10 lies in [0,20), 30 in [20,40), 50 in [40,60) and 62 in the
    // overlay.
    EXPECT_EQ(0xFF0000u, m_pTestDevice->Pixel(pixels, 10, 32));
    EXPECT_EQ(0x00FF00u, m_pTestDevice->Pixel(pixels, 30, 32));
    EXPECT_EQ(0x0000FFu, m_pTestDevice->Pixel(pixels, 50, 32));
    EXPECT_EQ(0xFFFFFFu, m_pTestDevice->Pixel(pixels, 62, 32));

    // Change the middle quad and the overlay.
    quads[1].Write(20, 40, 0xFFFFFF00);
    overlay.Write(60, 64, 0xFF00FFFF);
    render(pixels);
    EXPECT_EQ(0xFF0000u, m_pTestDevice->Pixel(pixels, 10, 32));
    EXPECT_EQ(0xFFFF00u, m_pTestDevice->Pixel(pixels, 30, 32));
    EXPECT_EQ(0x0000FFu, m_pTestDevice->Pixel(pixels, 50, 32));
    EXPECT_EQ(0x00FFFFu, m_pTestDevice->Pixel(pixels, 62, 32));

    // A reset through the wrapper: the managers drop their default-pool buffers first, so it succeeds.
    device->SetStreamSource(0, nullptr, 0, 0);
    device->SetIndices(nullptr);
    ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    // The reset released every buffer; the next render rebuilds each pool from the in-memory
    // copies, so all four colours, the changed ones included, come back.
    EXPECT_EQ(0u, m_pManager->GetTotalBytes());
    render(pixels);
    EXPECT_EQ(0xFF0000u, m_pTestDevice->Pixel(pixels, 10, 32));
    EXPECT_EQ(0xFFFF00u, m_pTestDevice->Pixel(pixels, 30, 32));
    EXPECT_EQ(0x0000FFu, m_pTestDevice->Pixel(pixels, 50, 32));
    EXPECT_EQ(0x00FFFFu, m_pTestDevice->Pixel(pixels, 62, 32));
    // Unbinding again leaves nothing bound when TearDown deletes the managers.
    device->SetStreamSource(0, nullptr, 0, 0);
    device->SetIndices(nullptr);
}
