// Grass on a real Wine device: the budget of copies, the height-map coordinates, the
// placement surfaces and their cache files, generation over a slope into sub-area
// batches, the grass vertex programs per fog mode, one drawn grass area and its shadow
// roads, and the controller over a scene: its tuning keys, regeneration and draw order.
#include <Engine/Grass.h>

#include <Engine/BufferManager.h>
#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Storage.h>
#include <Engine/Scene.h>
#include <Engine/Surface.h>
#include <Engine/TexMap.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceWrapperTest.h"
#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "../Effects/LogCapture.h"
#include "Scene.pb.h"

namespace
{
// A 24-bit BMP of the given size; the colour of each pixel from (column, row), row 0 on top.
std::string MakeBmp(int width, int height, const std::function<uint32_t(int, int)>& colour)
{
    const int rowBytes = (width * 3 + 3) & ~3;
    const uint32_t dataSize = uint32_t(rowBytes * height), fileSize = 54 + dataSize;
    std::string bmp(fileSize, '\0');
    auto put32 = [&bmp](size_t at, uint32_t value) { memcpy(&bmp[at], &value, 4); };
    auto put16 = [&bmp](size_t at, uint16_t value) { memcpy(&bmp[at], &value, 2); };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, fileSize);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    put16(26, 1);
    put16(28, 24);
    put32(34, dataSize);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
        {
            const uint32_t c = colour(column, row);
            const size_t at = 54 + size_t(height - 1 - row) * rowBytes + size_t(column) * 3;
            bmp[at] = char(c & 0xFF);
            bmp[at + 1] = char((c >> 8) & 0xFF);
            bmp[at + 2] = char((c >> 16) & 0xFF);
        }
    return bmp;
}

// One triangle-list mesh record from positions (with v per vertex as the first texture set).
ScenePack::Mesh MeshRecord(const std::vector<D3DXVECTOR3>& positions, const std::vector<float>& vs,
                           const std::vector<uint16_t>& indices)
{
    const DWORD format = D3DFVF_XYZ | D3DFVF_TEX1;
    std::vector<float> data;
    for (size_t i = 0; i < positions.size(); ++i)
        data.insert(data.end(), {positions[i].x, positions[i].y, positions[i].z, 0.5f, vs.empty() ? 0.0f : vs[i]});
    ScenePack::Mesh record;
    record.set_materialname("Unknown");
    record.set_vertexformat(static_cast<int>(format));
    record.set_numvertices(static_cast<int>(positions.size()));
    record.set_vertices(std::string(reinterpret_cast<const char*>(data.data()), data.size() * 4));
    record.set_numindices(static_cast<int>(indices.size()));
    record.set_indices(std::string(reinterpret_cast<const char*>(indices.data()), indices.size() * 2));
    return record;
}

// The slope z = 0.5 x over [0, 100] x [0, 100].
float SlopeHeight(float x)
{
    return 0.5f * x;
}

class CGrassTest : public CDeviceWrapperTest
{
protected:
    void SetUp() override
    {
        CDeviceWrapperTest::SetUp();
        if (HasFatalFailure())
            return;
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        EnableTestingTimer();
        GetMainStorage()->AddStorage(&m_Files, true);
        m_Files.Add("Half.bmp", MakeBmp(8, 8, [](int column, int) { return column < 4 ? 0x000000u : 0xFFFFFFu; }));
        m_Files.Add("White.bmp", MakeBmp(8, 8, [](int, int) { return 0xFFFFFFu; }));
        m_Files.Add("Black.bmp", MakeBmp(8, 8, [](int, int) { return 0x000000u; }));
        m_Files.Add("Grey.bmp", MakeBmp(8, 8, [](int, int) { return 0x808080u; }));
        m_pDevice->GetDeviceCaps(&m_Caps);
        m_Caps.MaxVertexIndex = 0xFFFFFF;
        m_Caps.MaxPrimitiveCount = 0xFFFFFF;
        m_pController.reset(new GrassController(nullptr));
        m_pSurface = Object("Grass_surface01",
                            MeshRecord({{0, 0, 0}, {100, 0, SlopeHeight(100)}, {100, 100, SlopeHeight(100)},
                                        {0, 100, 0}},
                                       {}, {0, 1, 2, 0, 2, 3}));
        // A blade: v = 1 at its foot, v = 0 at its tip, ten units tall.
        m_pSample = Object("Grass_sample01", MeshRecord({{-1, 0, 0}, {1, 0, 0}, {1, 0, 10}, {-1, 0, 10}},
                                                        {1, 1, 0, 0}, {0, 1, 2, 0, 2, 3}));
    }

    void TearDown() override
    {
        m_Areas.clear();
        m_pController.reset();
        for (GeomObject* object : m_Objects)
            delete object;
        GetMainStorage()->RemoveStorage(&m_Files);
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CDeviceWrapperTest::TearDown();
    }

    GeomObject* Object(const char* name, const ScenePack::Mesh& record)
    {
        GeomObject* object = new GeomObject(name);
        object->AddMesh(new Mesh(record, nullptr, object, 0, true));
        m_Objects.push_back(object);
        return object;
    }

    GrassGenerator Settings(const char* map, int cells, float perCell, int subAreas, int minHeight = 0,
                            float maxScaleDelta = 0.0f)
    {
        return GrassGenerator(m_pSample, m_pSurface, map, cells, cells, perCell, subAreas, subAreas, minHeight, 1.0f,
                              maxScaleDelta);
    }

    GrassArea* Generate(const GrassGenerator& settings, bool* ok = nullptr)
    {
        m_Areas.emplace_back(new GrassArea(m_pController.get(), nullptr, &m_Caps));
        const bool generated = m_Areas.back()->Generate(settings);
        if (ok)
            *ok = generated;
        return m_Areas.back().get();
    }

    // The generated vertices: position x, y, z, u, v, scale.
    static const float* Vertices(GrassArea* area)
    {
        return static_cast<const float*>(area->GetVertexBuffer()->Lock(false));
    }

    CTestMemoryStorage m_Files;
    D3DCAPS9 m_Caps = {};
    std::unique_ptr<GrassController> m_pController;
    std::vector<std::unique_ptr<GrassArea>> m_Areas;
    std::vector<GeomObject*> m_Objects;
    GeomObject* m_pSurface = nullptr;
    GeomObject* m_pSample = nullptr;
};
} // namespace

// The copies one area may hold: cells x copies per cell, cut by the device's index and
// primitive limits; 32-bit indices only when the budget needs them and the device has them.
TEST(GrassBudget, CellsCopiesAndIndexLimits)
{
    const struct
    {
        int cells;
        float perCell;
        unsigned vertices, triangles, maxIndex, maxPrimitives;
        unsigned copies;
        bool index32;
    } cases[] = {
        {10, 0.5f, 4, 2, 0xFFFFFF, 0xFFFFFF, 50, false},    // 10 x 10 cells, half a copy each
        {10, 10.0f, 100, 50, 0xFFFFFF, 0xFFFFFF, 1000, true}, // beyond 16-bit indices, device allows more
        {10, 10.0f, 100, 50, 65535, 0xFFFFFF, 655, false},   // 16-bit device: as many as 65535 indices hold
        {10, 5.0f, 100, 50, 0xFFFFFF, 0xFFFFFF, 500, false}, // fits 16-bit indices
        {100, 2.0f, 4, 2, 0xFFFFF, 0xFFFFFF, 20000, true},   // 80000 vertices
        {400, 2.0f, 4, 2, 0xFFFFF, 0xFFFFFF, 262143, true},  // cut to the device's 32-bit maximum
        {20, 2.0f, 4, 2, 0xFFFFFF, 1000, 500, false},        // primitive limit
        {3, 0.4f, 4, 2, 0xFFFFFF, 0xFFFFFF, 3, false},       // 3.6 truncated
    };
    for (const auto& c : cases)
    {
        GrassGenerator settings;
        settings.m_nWidthCells = settings.m_nHeightCells = c.cells;
        settings.m_fGrassesPerCell = c.perCell;
        D3DCAPS9 caps = {};
        caps.MaxVertexIndex = c.maxIndex;
        caps.MaxPrimitiveCount = c.maxPrimitives;
        bool index32 = !c.index32;
        EXPECT_EQ(c.copies, GrassArea::ComputeBudget(settings, c.vertices, c.triangles, caps, &index32))
            << c.cells << " cells, " << c.perCell << " per cell, " << c.vertices << " vertices";
        EXPECT_EQ(c.index32, index32) << c.cells << " cells, " << c.vertices << " vertices";
    }
}

// Height-map coordinates: columns along x from the minimum, rows from the maximum y down;
// values outside 0 to 1 fold back into the map.
TEST(GrassMapping, HeightMapCoordinatesFoldIntoTheMap)
{
    const struct
    {
        float x, y, u, v;
    } cases[] = {{0, 0, 0, 1},        {100, 100, 1, 0},    {50, 25, 0.5f, 0.75f},
                 {-10, 110, 0.1f, 0.1f}, {120, -20, 0.8f, 0.8f}, {10, 90, 0.1f, 0.1f}};
    for (const auto& c : cases)
    {
        float u = -1, v = -1;
        GrassArea::MapCoordinates(c.x, c.y, 0, 0, 100, 100, &u, &v);
        EXPECT_NEAR(c.u, u, 1e-6f) << c.x << ", " << c.y;
        EXPECT_NEAR(c.v, v, 1e-6f) << c.x << ", " << c.y;
    }
}

TEST_F(CGrassTest, SettingsAreClampedAndValidated)
{
    GrassGenerator clamped(m_pSample, m_pSurface, "White.bmp", 4, 4, 1.0f, 0, -3, 300, -2.0f, 1.5f);
    EXPECT_EQ(1, clamped.m_nWidthSubAreas);
    EXPECT_EQ(1, clamped.m_nHeightSubAreas);
    EXPECT_EQ(255, clamped.m_nMinHeight);
    EXPECT_EQ(0.0f, clamped.m_fTotalScale);
    EXPECT_EQ(1.0f, clamped.m_fMaxScaleDelta);
    ASSERT_NE(nullptr, clamped.m_pHeightMap);
    EXPECT_TRUE(clamped.Validate());
    clamped.ReleaseHeightMap();

    const struct
    {
        std::function<void(GrassGenerator&)> spoil;
        const char* message;
    } cases[] = {
        {[](GrassGenerator& g) { g.m_pSample = nullptr; }, "Grass instance is NULL.\n"},
        {[](GrassGenerator& g) { g.m_pSurface = nullptr; }, "Grass surface is NULL.\n"},
        {[](GrassGenerator& g) { g.m_nHeightCells = 0; }, "Surface height cells must be > 0. \n"},
        {[](GrassGenerator& g) { g.m_nWidthCells = -1; }, "Surface width cells must be > 0. \n"},
        {[](GrassGenerator& g) { g.m_fGrassesPerCell = 0; }, "Grasses per cell must be > 0. \n"},
        {[](GrassGenerator& g) { g.m_strHeightMapFile = "Missing.bmp"; }, "Failed to load height map. \n"},
        {[](GrassGenerator& g) { g.m_nWidthSubAreas = 0; }, "Width sub areas must be greater than 0. \n"},
        {[](GrassGenerator& g) { g.m_nHeightSubAreas = 0; }, "Height sub areas must be greater than 0. \n"},
        {[](GrassGenerator& g) { g.m_nMinHeight = 300; }, "Grass min height must be in range [0..255].\n"},
        {[](GrassGenerator& g) { g.m_nMinHeight = -1; }, "Grass min height must be in range [0..255].\n"},
    };
    for (const auto& c : cases)
    {
        GrassGenerator settings = Settings("White.bmp", 4, 1.0f, 1);
        settings.ReleaseHeightMap(); // validation loads it again
        c.spoil(settings);
        CLogCapture log;
        EXPECT_FALSE(settings.Validate()) << c.message;
        EXPECT_EQ(1u, log.CountOf(std::string("Error while generating grass. ") + c.message)) << log.Text();
        settings.ReleaseHeightMap();
    }
}

// Blades grow only where the map is bright, stand on the slope and are grouped by sub-area:
// the empty column of sub-areas is gone and each batch holds only its own rectangle's copies.
TEST_F(CGrassTest, GeneratedBladesStandOnTheSlopeInSubAreaBatches)
{
    std::srand(11);
    CLogCapture log;
    bool ok = false;
    GrassArea* area = Generate(Settings("Half.bmp", 10, 2.0f, 2), &ok);
    ASSERT_TRUE(ok) << log.Text();
    EXPECT_EQ(1u, log.CountOf("Warning. Grass surface must have a lightmap.\n"));
    EXPECT_EQ(1u, log.CountOf("Warning. No lightmap on grass surface. \"Grass_surface01\"\n"));
    ASSERT_NE(nullptr, area->GetSurface());
    EXPECT_TRUE(area->GetSurface()->IsBuilt());

    // Column 0 of the sub-area grid (x below 50) lies on black texels: deleted; column 1 stays.
    const auto& subs = area->GetSubAreas();
    ASSERT_EQ(2u, subs.size());
    EXPECT_FLOAT_EQ(50.0f, subs[0]->m_fMinX);
    EXPECT_FLOAT_EQ(0.0f, subs[0]->m_fMinY);
    EXPECT_FLOAT_EQ(50.0f, subs[1]->m_fMinX);
    EXPECT_FLOAT_EQ(50.0f, subs[1]->m_fMinY);
    const unsigned copies = unsigned(subs[0]->m_nCopies + subs[1]->m_nCopies);
    EXPECT_LE(copies, 200u) << "within the budget";
    EXPECT_GE(copies, 150u) << "half the attempts land on white, with ten attempts per copy";
    EXPECT_EQ(copies * 4, area->GetVertexCount());
    EXPECT_EQ(copies * 2, area->GetTriangleCount());
    EXPECT_EQ(D3DFMT_INDEX16, area->GetIndexFormat());
    EXPECT_TRUE(subs[0]->m_Copies.empty()) << "the copies live on only in the vertex buffer";

    const float* v = Vertices(area);
    const uint16_t* indices = static_cast<const uint16_t*>(area->GetIndexBuffer()->Lock(false));
    const uint16_t* sampleIndices = m_pSample->GetMesh(0)->GetIndexData().get();
    unsigned n = 0;
    for (const GrassArea::SubArea* sub : subs)
    {
        for (int c = 0; c < sub->m_nCopies; ++c, ++n)
        {
            const float* copy = v + size_t(n) * 4 * 6;
            // The foot (v = 1) is centred on the placement point: on the slope, inside the sub-area.
            float footX = 0, footY = 0, footZ = 0, tipZ = 0;
            for (int i = 0; i < 4; ++i)
            {
                const float* vertex = copy + i * 6;
                if (vertex[4] == 1.0f)
                {
                    footX += 0.5f * vertex[0];
                    footY += 0.5f * vertex[1];
                    footZ += 0.5f * vertex[2];
                }
                else
                    tipZ = vertex[2];
            }
            EXPECT_NEAR(SlopeHeight(footX), footZ, 1e-3f) << "copy " << n;
            EXPECT_GE(footX, sub->m_fMinX - 1e-3f);
            EXPECT_LE(footX, sub->m_fMaxX + 1e-3f);
            EXPECT_GE(footY, sub->m_fMinY - 1e-3f);
            EXPECT_LE(footY, sub->m_fMaxY + 1e-3f);
            EXPECT_GE(footZ, sub->m_fMinZ - 1e-3f);
            EXPECT_LE(footZ, sub->m_fMaxZ + 1e-3f);
            for (int i = 0; i < 4; ++i)
            {
                const float* vertex = copy + i * 6;
                EXPECT_GE(vertex[2], footZ - 1e-3f) << "no part of a blade below its foot";
                EXPECT_FLOAT_EQ(1.0f, vertex[5]) << "scale: white map, no random reduction";
            }
            EXPECT_NEAR(10.0f, tipZ - footZ, 1e-3f) << "upright, full height";
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(n * 4 + sampleIndices[i], indices[n * 6 + i]) << "copy " << n;
        }
    }
}

// Generation over a table of surfaces and budgets: every budget is met on a white map, no
// batch holds a copy outside its rectangle, the batches together hold every copy, and the
// vertices are stored relative to the surface object.
TEST_F(CGrassTest, GenerationMeetsTheBudgetOverSurfaces)
{
    GeomObject* flat = Object("Grass_surface02", MeshRecord({{0, 0, 0}, {50, 0, 0}, {50, 30, 0}, {0, 30, 0}}, {},
                                                            {0, 1, 2, 0, 2, 3}));
    D3DXMatrixTranslation(&flat->GetWorldMatrix(), 200, -40, 5);
    const struct
    {
        GeomObject* surface;
        int cells;
        float perCell;
        int subAreas;
        unsigned copies;
    } cases[] = {{m_pSurface, 4, 1.0f, 1, 16},   {m_pSurface, 10, 0.5f, 3, 50}, {m_pSurface, 5, 7.0f, 4, 175},
                 {nullptr, 4, 2.0f, 2, 32},      {nullptr, 6, 0.25f, 5, 9}};
    for (const auto& c : cases)
    {
        GeomObject* surface = c.surface ? c.surface : flat;
        GrassGenerator settings(m_pSample, surface, "White.bmp", c.cells, c.cells, c.perCell, c.subAreas, c.subAreas,
                                0, 1.0f, 0.0f);
        std::srand(1);
        m_pController->ClearSurfaces();
        GrassArea* area = Generate(settings);
        const std::string label = surface->GetName() + " " + std::to_string(c.cells) + " cells";
        ASSERT_TRUE(area->IsGenerated()) << label;
        EXPECT_EQ(c.copies * 4, area->GetVertexCount()) << label;
        EXPECT_LE(area->GetSubAreas().size(), size_t(c.subAreas * c.subAreas)) << label;
        const D3DXVECTOR3 origin = *surface->GetWorldPosition();
        const float* v = Vertices(area);
        unsigned n = 0;
        for (const GrassArea::SubArea* sub : area->GetSubAreas())
        {
            EXPECT_GT(sub->m_nCopies, 0) << label;
            for (int k = 0; k < sub->m_nCopies; ++k, ++n)
            {
                float x = 0, y = 0;
                for (int i = 0; i < 4; ++i)
                    if (v[(n * 4 + i) * 6 + 4] == 1.0f)
                    {
                        x += 0.5f * (v[(n * 4 + i) * 6] + origin.x);
                        y += 0.5f * (v[(n * 4 + i) * 6 + 1] + origin.y);
                    }
                EXPECT_TRUE(x >= sub->m_fMinX - 1e-3f && x <= sub->m_fMaxX + 1e-3f && y >= sub->m_fMinY - 1e-3f &&
                            y <= sub->m_fMaxY + 1e-3f)
                    << label << ": copy " << n << " at " << x << ", " << y;
            }
        }
        EXPECT_EQ(c.copies, n) << label;
    }
}

// The same random sequence places the same grass.
TEST_F(CGrassTest, PlacementIsDeterministic)
{
    std::srand(5);
    GrassArea* first = Generate(Settings("Grey.bmp", 6, 1.5f, 3, 0, 0.5f));
    std::srand(5);
    GrassArea* second = Generate(Settings("Grey.bmp", 6, 1.5f, 3, 0, 0.5f));
    ASSERT_TRUE(first->IsGenerated() && second->IsGenerated());
    ASSERT_EQ(first->GetVertexCount(), second->GetVertexCount());
    EXPECT_EQ(0, memcmp(Vertices(first), Vertices(second), first->GetVertexCount() * 24));
    ASSERT_EQ(first->GetSubAreas().size(), second->GetSubAreas().size());
    EXPECT_EQ(54u * 4, first->GetVertexCount()) << "grey everywhere: the whole budget";
    // Grey 0x80 and a delta of 0.5: scales between half and all of 128/255.
    const float* v = Vertices(first);
    for (unsigned i = 0; i < first->GetVertexCount(); ++i)
    {
        EXPECT_LE(v[i * 6 + 5], 128.0f / 255.0f + 1e-5f);
        EXPECT_GE(v[i * 6 + 5], 64.0f / 255.0f - 1e-5f);
    }
}

// A budget beyond 16-bit indices switches the area to 32-bit indices on a device that has them.
TEST_F(CGrassTest, LargeBudgetUses32BitIndices)
{
    std::srand(3);
    GrassArea* area = Generate(Settings("White.bmp", 100, 2.0f, 4));
    ASSERT_TRUE(area->IsGenerated());
    EXPECT_EQ(D3DFMT_INDEX32, area->GetIndexFormat());
    EXPECT_EQ(20000u * 4, area->GetVertexCount());
    EXPECT_EQ(20000u * 6 * 4, area->GetIndexBytes());
    const uint32_t* indices = static_cast<const uint32_t*>(area->GetIndexBuffer()->Lock(false));
    EXPECT_EQ(19999u * 4 + m_pSample->GetMesh(0)->GetIndexData().get()[2], indices[19999 * 6 + 2]);

    // The same budget on a device limited to 16-bit indices keeps what they can address.
    m_Caps.MaxVertexIndex = 65535;
    GrassArea* limited = Generate(Settings("White.bmp", 100, 2.0f, 4));
    ASSERT_TRUE(limited->IsGenerated());
    EXPECT_EQ(D3DFMT_INDEX16, limited->GetIndexFormat());
    EXPECT_EQ(16383u * 4, limited->GetVertexCount());
}

TEST_F(CGrassTest, FailedGenerationsReportTheirReason)
{
    CLogCapture log;
    bool ok = true;
    Generate(Settings("Black.bmp", 4, 1.0f, 1), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(1u, log.CountOf("Error while generating grass. No grass were added to surface \"Grass_surface01\". \n"));

    // Only full-white texels pass a minimum height of 255.
    ok = true;
    Generate(Settings("Grey.bmp", 4, 1.0f, 1, 255), &ok);
    EXPECT_FALSE(ok);

    // A sample of two meshes.
    GeomObject* twoMeshes = Object("Grass_sample02", MeshRecord({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {}, {0, 1, 2}));
    twoMeshes->AddMesh(new Mesh(MeshRecord({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {}, {0, 1, 2}), nullptr, twoMeshes, 1, true));
    GrassGenerator settings = Settings("White.bmp", 4, 1.0f, 1);
    settings.m_pSample = twoMeshes;
    ok = true;
    Generate(settings, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(1u, log.CountOf("Grass sample(\"Grass_sample02\") has wrong number of meshes. One mesh required.\n"));

    GrassGenerator bad = Settings("White.bmp", 4, 1.0f, 1);
    bad.m_nMinHeight = 300;
    ok = true;
    GrassArea* area = Generate(bad, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(1u, log.CountOf("Error while generating grass. Bad parameters passed.\n"));
    EXPECT_FALSE(area->IsGenerated());
    area->Render(); // draws nothing
    EXPECT_EQ(0, area->GetRenderedSubAreaCount());
}

// Cache files of the surface: a good one is used as it is; damaged ones never crash, are
// reported and the surface is built over the object instead.
TEST_F(CGrassTest, SurfaceCacheFilesFallBackToBuilding)
{
    const SurfaceFingerprint print = CSurface::ComputeFingerprint(m_pSurface);
    auto file = [&print](int cells, float extent, int records) {
        std::string data(52 + 20 * size_t(records), '\0');
        auto i32 = [&data](size_t at, int32_t value) { memcpy(&data[at], &value, 4); };
        auto f32 = [&data](size_t at, float value) { memcpy(&data[at], &value, 4); };
        i32(0, 0);
        i32(4, 1);
        memcpy(&data[8], print.words, 12);
        f32(20, extent);
        f32(24, extent);
        f32(36, 0);
        f32(40, 0);
        i32(44, cells);
        i32(48, cells);
        for (int r = 0; r < records; ++r)
        {
            const int row = r / (cells + 1), column = r % (cells + 1);
            i32(52 + 20 * r, row);
            i32(56 + 20 * r, column);
            f32(68 + 20 * r, 7.0f); // a flat grid at height 7
        }
        return data;
    };
    const std::string good = file(4, 100, 25);
    auto patch = [](std::string data, size_t at, int32_t value) {
        memcpy(&data[at], &value, 4);
        return data;
    };
    const float nan = std::nanf("");
    int32_t nanBits;
    memcpy(&nanBits, &nan, 4);
    const struct
    {
        const char* name;
        std::string data;
        bool loads;
        size_t nodes = 25;
    } cases[] = {
        {"good", good, true},
        {"good with a record outside the grid", patch(good, 52 + 20 * 24, 99), true, 24},
        {"a partial record at the end", good + std::string(7, '\x01'), false},
        {"more records than the grid has slots", file(4, 100, 26), false},
        {"empty", std::string(), false},
        {"shorter than the header", good.substr(0, 51), false},
        {"bad format", patch(good, 0, 3), false},
        {"bad version", patch(good, 4, 2), false},
        {"other object", patch(good, 8, int32_t(print.words[0] ^ 1)), false},
        {"other cell count", file(5, 100, 36), false},
        {"no cells", patch(patch(good, 44, 0), 48, 0), false},
        {"negative cells", patch(patch(good, 44, -4), 48, -4), false},
        {"huge cells", patch(patch(good, 44, 0x7FFFFFFF), 48, 0x7FFFFFFF), false},
        {"extent not a number", patch(good, 20, nanBits), false},
        {"negative extent", file(4, -100, 25), false},
    };
    for (const auto& c : cases)
    {
        m_Files.Add("Grass_surface01.bin", c.data);
        m_pController->ClearSurfaces();
        CLogCapture log;
        CSurface* surface = m_pController->GetSurface(m_pSurface, 4, 4);
        ASSERT_NE(nullptr, surface) << c.name;
        EXPECT_TRUE(surface->IsBuilt()) << c.name;
        EXPECT_EQ(c.loads ? 0u : 1u, log.CountOf("Error loading grass surface Grass_surface01.bin at GrassController::GetSurface.\n"))
            << c.name << ": " << log.Text();
        // Loaded: the file's flat grid at height 7; built: the slope under the rays.
        EXPECT_FLOAT_EQ(c.loads ? 7.0f : 50.0f, surface->GetMaxHeight()) << c.name;
        EXPECT_EQ(c.nodes, surface->GetNet().GetAllNodes().size()) << c.name;
    }

    // One surface per object: a second request, even with other cell counts, shares it.
    CSurface* first = m_pController->GetSurface(m_pSurface, 4, 4);
    EXPECT_EQ(first, m_pController->GetSurface(m_pSurface, 9, 9));
    EXPECT_EQ(1u, m_pController->GetSurfaceCount());
}

// The programs of the fog mode: created on first request, shared, and made again when the
// mode changes; modes 0 and 3 both take the linear files.
TEST_F(CGrassTest, VertexProgramsFollowTheFogMode)
{
    CLogCapture log;
    const struct
    {
        int mode;
        unsigned created;
    } cases[] = {{2, 2}, {2, 0}, {1, 2}, {0, 2}, {3, 2}, {3, 0}};
    for (const auto& c : cases)
    {
        m_pDevice->ResetCounts();
        GrassFogParameters fog = {0xFF808080, c.mode, 0, 0.001f, 10.0f, 100.0f};
        m_pController->SetFogParameters(fog);
        EXPECT_NE(nullptr, m_pController->GetGrassVertexShader()) << c.mode;
        EXPECT_NE(nullptr, m_pController->GetProjShadowsVertexShader()) << c.mode;
        EXPECT_EQ(c.created, m_pDevice->Count(Dev::Call_CreateVertexShader)) << "mode " << c.mode;
    }
    IDirect3DVertexDeclaration9* declaration = m_pController->GetGrassVertexDeclaration();
    ASSERT_NE(nullptr, declaration);
    EXPECT_EQ(declaration, m_pController->GetGrassVertexDeclaration());
    D3DVERTEXELEMENT9 elements[MAXD3DDECLLENGTH] = {};
    UINT count = MAXD3DDECLLENGTH;
    ASSERT_EQ(S_OK, declaration->GetDeclaration(elements, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(12, elements[1].Offset);
    EXPECT_EQ(D3DDECLTYPE_FLOAT3, elements[1].Type);
    EXPECT_EQ(D3DDECLUSAGE_TEXCOORD, elements[1].Usage);
    EXPECT_EQ("", log.Text());

    // Without vertex shader 1.1 there are no programs and nothing is logged.
    m_pDevice->EditCaps([](D3DCAPS9& caps) { caps.VertexShaderVersion = D3DVS_VERSION(1, 0); });
    m_pController->SetFogParameters({0, 1, 0, 0, 0, 1});
    EXPECT_EQ(nullptr, m_pController->GetGrassVertexShader());
    EXPECT_EQ("", log.Text());
    m_pDevice->EditCaps(nullptr);

    CLogCapture missing;
    EXPECT_EQ(nullptr, CreateGrassVertexShader("Missing.vsh"));
    EXPECT_EQ(1u, missing.CountOf("Error while generating grass. Failed to open file with shader \"Missing.vsh\". \n"));
}

// A small grass area on the slope drawn with the grass program: dark blades against the
// sky, none above the tallest blade, and the constants the program reads.
TEST_F(CGrassTest, GrassAreaDrawsOnTheSlope)
{
    std::srand(21);
    GrassArea* area = Generate(Settings("White.bmp", 8, 3.0f, 2));
    ASSERT_TRUE(area->IsGenerated());
    m_pController->SetFogParameters({0xFF000000, 3, 0, 0.0f, 0.0f, 100000.0f});
    area->SetWaveDistortX(D3DXVECTOR4(0.5f, 0.5f, 0, 0));
    area->SetWaveSpeed(D3DXVECTOR4(0.3f, 0.2f, 0, 0));
    area->SetLightingScaleBias(D3DXVECTOR4(0, 1, 0, 0));
    area->SetAmbient(D3DXVECTOR4(1, 1, 1, 1));

    // From the low end of the slope, looking up along +y.
    D3DXMATRIX view, projection;
    const D3DXVECTOR3 eye(50, -120, 60), at(50, 50, 30), up(0, 0, 1);
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&projection, 0.8f, 1.0f, 1.0f, 1000.0f);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
    area->SetCameraPosition(eye);
    EXPECT_GT(area->GetDistance(), 0.0f);

    const UINT size = 128;
    CRenderFrame frame(m_pDevice, size, size);
    frame.Begin(0xFF80B0FF);
    m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    area->Render();
    m_pDevice->SetVertexShader(nullptr);
    ASSERT_TRUE(frame.End());
    frame.Save("GrassAreaOnSlope.png");
    EXPECT_EQ(4, area->GetRenderedSubAreaCount()) << "every sub-area of the white map";

    // The slope rises from z 0 to 50 under the blades; the sky above the highest blade
    // (60 units up at the far end) stays clear.
    int grass = 0;
    for (UINT y = 0; y < size; ++y)
        for (UINT x = 0; x < size; ++x)
            if (frame.Pixel(x, y) != 0x80B0FF)
                ++grass;
    EXPECT_GT(grass, 200) << "blades drawn";
    for (UINT x = 0; x < size; ++x)
        EXPECT_EQ(0x80B0FFu, frame.Pixel(x, 2)) << "column " << x;

    float c[39][4] = {};
    ASSERT_EQ(S_OK, m_pTestDevice->GetRealDevice()->GetVertexShaderConstantF(0, &c[0][0], 39));
    EXPECT_FLOAT_EQ(0.01f, c[20][0]) << "1 / grid extent x";
    EXPECT_FLOAT_EQ(100.0f, c[21][0]) << "grid maximum x - surface position";
    EXPECT_FLOAT_EQ(100000.0f, c[22][1]);
    EXPECT_FLOAT_EQ(eye.y, c[32][1]);
    EXPECT_FLOAT_EQ(FLT_MAX, c[37][2]) << "no draw distance set";
    EXPECT_FLOAT_EQ(1.0f, c[38][0]);

    // Culling: a frustum that holds nothing hides the whole area, unless culling is off.
    D3DXPLANE saved[6];
    memcpy(saved, g_FrustumPlanes, sizeof(saved));
    for (D3DXPLANE& plane : g_FrustumPlanes)
        plane = D3DXPLANE(0, 0, 0, 1);
    g_FrustumPlanes[5] = D3DXPLANE(0, 0, 1, -1000); // everything lies below z = 1000
    for (bool culling : {true, false})
    {
        area->SetUseFrustumCulling(culling);
        frame.Begin(0xFF80B0FF);
        area->Render();
        m_pDevice->SetVertexShader(nullptr);
        ASSERT_TRUE(frame.End());
        EXPECT_EQ(culling ? 0 : 4, area->GetRenderedSubAreaCount()) << "culling " << culling;
        EXPECT_FALSE(area->IsVisible()) << "without culling the last result stays";
    }
    memcpy(g_FrustumPlanes, saved, sizeof(saved));

    // Without vertex programs the grass draws through the fixed-function pipeline with the
    // format of its own vertices.
    m_pDevice->EditCaps([](D3DCAPS9& caps) { caps.VertexShaderVersion = D3DVS_VERSION(1, 0); });
    m_pController->SetFogParameters({0xFF000000, 1, 0, 0.0f, 0.0f, 100000.0f});
    m_pDevice->ResetCounts();
    frame.Begin(0xFF80B0FF);
    area->Render();
    ASSERT_TRUE(frame.End());
    m_pDevice->EditCaps(nullptr);
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetVertexShaderConstantF));
    const auto fvf = m_pDevice->GetCalls(Dev::Call_SetFVF);
    ASSERT_EQ(1u, fvf.size());
    EXPECT_EQ(DWORD(D3DFVF_XYZ | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE3(0)), fvf[0].m_Args[0]);
    EXPECT_EQ(4, area->GetRenderedSubAreaCount());

    // A maximum draw distance closer than every sub-area draws none of them.
    area->SetMaxDrawDistance(10.0f);
    frame.Begin(0xFF80B0FF);
    area->Render();
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(0, area->GetRenderedSubAreaCount());
}

namespace
{
// A managed texture of the given size, each texel's ARGB from (column, row).
IDirect3DTexture9* MakeTexture(IDirect3DDevice9* device, UINT size, const std::function<uint32_t(UINT, UINT)>& colour)
{
    IDirect3DTexture9* texture = nullptr;
    if (FAILED(device->CreateTexture(size, size, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)))
        return nullptr;
    D3DLOCKED_RECT rect;
    if (SUCCEEDED(texture->LockRect(0, &rect, nullptr, 0)))
    {
        for (UINT row = 0; row < size; ++row)
            for (UINT column = 0; column < size; ++column)
                static_cast<uint32_t*>(rect.pBits)[row * (rect.Pitch / 4) + column] = colour(column, row);
        texture->UnlockRect(0);
    }
    return texture;
}
} // namespace

// The shadow roads: a texture projected from above with a dark road along x = 40..60 darkens
// the blades standing on the road, on the single shadowed pass and on the double pass, and the
// shadow matrix reaches the program transposed in c27..c30.
TEST_F(CGrassTest, ShadowRoadDarkensTheBladesOverIt)
{
    IDirect3DTexture9* light = MakeTexture(m_pDevice, 8, [](UINT, UINT) { return 0xFFFFFFFFu; });
    IDirect3DTexture9* blade = MakeTexture(m_pDevice, 8, [](UINT, UINT) { return 0xFFFFFFFFu; });
    // The road covers u from 0.4 to 0.6 of the shadow texture.
    IDirect3DTexture9* road =
        MakeTexture(m_pDevice, 64, [](UINT column, UINT) { return column >= 26 && column < 38 ? 0xFF000000u : 0xFFFFFFFFu; });
    ASSERT_TRUE(light && blade && road);
    Material surfaceMaterial, bladeMaterial;
    surfaceMaterial.GetMaterialEffect().GetLightMap().AddTexture(light);
    bladeMaterial.GetMaterialEffect().GetDiffuseAlphaMap().AddTexture(blade);
    m_pSurface->GetMesh(0)->SetMaterial(&surfaceMaterial);
    m_pSample->GetMesh(0)->SetMaterial(&bladeMaterial);

    std::srand(21);
    GrassArea* area = Generate(Settings("White.bmp", 8, 3.0f, 2));
    ASSERT_TRUE(area->IsGenerated());
    m_pController->SetFogParameters({0xFF000000, 3, 0, 0.0f, 0.0f, 100000.0f});
    area->SetLightingScaleBias(D3DXVECTOR4(0, 1, 0, 0));
    area->SetAmbient(D3DXVECTOR4(0.25f, 0.25f, 0.25f, 0.25f));

    D3DXMATRIX view, projection, inverseView;
    const D3DXVECTOR3 eye(50, -120, 60), at(50, 50, 30), up(0, 0, 1);
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&projection, 0.8f, 1.0f, 1.0f, 1000.0f);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
    area->SetCameraPosition(eye);
    // View space back to the world, then straight down onto the texture: u = x / 100, v = 1 - y / 100.
    D3DXMatrixInverse(&inverseView, nullptr, &view);
    const D3DXMATRIX topDown(0.01f, 0, 0, 0, 0, -0.01f, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1);
    const D3DXMATRIX shadowMatrix = inverseView * topDown;
    area->SetShadowMatrix(shadowMatrix);
    area->SetUseProjectionShadows(true);

    const UINT size = 128;
    CRenderFrame frame(m_pDevice, size, size);
    const uint32_t sky = 0x80B0FF;
    auto draw = [&](bool doublePass, const char* picture) {
        area->SetUseDoublePassRendering(doublePass);
        frame.Begin(0xFF000000 | sky);
        area->Render();
        m_pDevice->SetVertexShader(nullptr);
        ASSERT_TRUE(frame.End());
        frame.Save(picture);
    };
    // Blade pixels of a band of columns: the brightest channel of each, counted below and above.
    struct Band
    {
        int dark = 0, bright = 0, other = 0;
    };
    auto band = [&](UINT first, UINT last, uint32_t low, uint32_t high) {
        Band b;
        for (UINT y = 0; y < size; ++y)
            for (UINT x = first; x <= last; ++x)
            {
                const uint32_t p = frame.Pixel(x, y);
                if (p == sky)
                    continue;
                const uint32_t top = std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
                const uint32_t bottom = std::min({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF});
                if (top <= 0x10)
                    ++b.dark;
                else if (bottom >= low && top <= high)
                    ++b.bright;
                else
                    ++b.other;
            }
        return b;
    };

    // Without a shadow texture the flags change nothing: the plain road, nothing shadowed.
    area->SetUseDoublePassRendering(true);
    frame.Begin(0xFF000000 | sky);
    m_pDevice->ResetCounts();
    area->Render();
    m_pDevice->SetVertexShader(nullptr);
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(4, area->GetRenderedSubAreaCount());
    EXPECT_EQ(4u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));

    area->SetShadowTexture(road);
    // Single shadowed pass: the grass map doubled, times four times the diffuse 0.25, where the
    // light map and the shadow texture are white; black on the road.
    draw(false, "GrassShadowRoadSinglePass.png");
    EXPECT_EQ(4, area->GetRenderedSubAreaCount());
    // The middle columns look along x = 50 and see only the road; the outer ones never see it.
    const Band roadSingle = band(60, 67, 0xF0, 0xFF);
    const Band leftSingle = band(0, 20, 0xF0, 0xFF), rightSingle = band(107, 127, 0xF0, 0xFF);
    EXPECT_GT(roadSingle.dark, 20) << "blades on the road are black";
    EXPECT_EQ(0, roadSingle.bright);
    EXPECT_GT(leftSingle.bright, 20) << "blades beside the road stay lit";
    EXPECT_GT(rightSingle.bright, 20);
    EXPECT_EQ(0, leftSingle.dark + rightSingle.dark);

    float c[39][4] = {};
    ASSERT_EQ(S_OK, m_pTestDevice->GetRealDevice()->GetVertexShaderConstantF(0, &c[0][0], 39));
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_FLOAT_EQ(shadowMatrix(column, row), c[27 + row][column]) << "c" << 27 + row << "[" << column << "]";

    // Double pass: the grass times its diffuse 0.25, then multiplied by twice the shadowed light
    // map: 0.5 beside the road, black on it; every sub-area is drawn once per pass.
    m_pDevice->ResetCounts();
    draw(true, "GrassShadowRoadDoublePass.png");
    EXPECT_EQ(8, area->GetRenderedSubAreaCount());
    EXPECT_EQ(8u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));
    EXPECT_EQ(3u, m_pDevice->Count(Dev::Call_SetVertexShader)) << "both programs, then the test's null";
    const Band roadDouble = band(60, 67, 0x70, 0x90);
    const Band sideDouble = band(0, 20, 0x70, 0x90);
    EXPECT_GT(roadDouble.dark, 20);
    EXPECT_EQ(0, roadDouble.bright);
    EXPECT_GT(sideDouble.bright, 20) << "twice the first pass's 0x40";
    EXPECT_EQ(0, sideDouble.dark);

    // Without the projection-shadow program both roads fall back to the fixed-function pipeline.
    m_pDevice->EditCaps([](D3DCAPS9& caps) { caps.VertexShaderVersion = D3DVS_VERSION(1, 0); });
    m_pController->SetFogParameters({0xFF000000, 1, 0, 0.0f, 0.0f, 100000.0f});
    for (bool doublePass : {false, true})
    {
        m_pDevice->ResetCounts();
        area->SetUseDoublePassRendering(doublePass);
        frame.Begin(0xFF000000 | sky);
        area->Render();
        ASSERT_TRUE(frame.End());
        EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetFVF)) << "double pass " << doublePass;
        EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetVertexShaderConstantF));
        EXPECT_EQ(4, area->GetRenderedSubAreaCount());
    }
    m_pDevice->EditCaps(nullptr);

    m_Areas.clear();
    for (IDirect3DTexture9* texture : {light, blade, road})
        texture->Release();
}

namespace
{
// The controller over a scene of its own, with grass objects and a tuning tree that starts empty.
class CGrassControllerTest : public CGrassTest
{
protected:
    void SetUp() override
    {
        CGrassTest::SetUp();
        if (HasFatalFailure())
            return;
        m_pScene.reset(new Scene(m_pDevice));
        m_Files.Add("Grass_Surface01_01.jpg", MakeBmp(8, 8, [](int, int) { return 0xFFFFFFu; }));
        m_Files.Add("Grass_Surface02_01.jpg", MakeBmp(8, 8, [](int, int) { return 0xFFFFFFu; }));
    }

    void TearDown() override
    {
        m_pGrass.reset();
        // What the controller took out of the scene is the caller's to delete.
        std::vector<GeomObject*> taken;
        for (GeomObject* object : m_SceneObjects)
            if (m_pScene->GetGeomObject(object->GetName()) != object)
                taken.push_back(object);
        m_pScene.reset();
        for (GeomObject* object : taken)
            delete object;
        CGrassTest::TearDown();
    }

    // A flat 40 x 40 square at (x, y).
    GeomObject* AddSurface(const char* name, float x = 0, float y = 0)
    {
        GeomObject* object = new GeomObject(name);
        object->AddMesh(new Mesh(MeshRecord({{0, 0, 0}, {40, 0, 0}, {40, 40, 0}, {0, 40, 0}}, {}, {0, 1, 2, 0, 2, 3}),
                                 nullptr, object, 0, true));
        D3DXMatrixTranslation(&object->GetWorldMatrix(), x, y, 0);
        m_pScene->AddObject(object);
        m_SceneObjects.push_back(object);
        return object;
    }

    GeomObject* AddSample(const char* name)
    {
        GeomObject* object = new GeomObject(name);
        object->AddMesh(new Mesh(MeshRecord({{-1, 0, 0}, {1, 0, 0}, {1, 0, 10}, {-1, 0, 10}}, {1, 1, 0, 0},
                                            {0, 1, 2, 0, 2, 3}),
                                 nullptr, object, 0, true));
        m_pScene->AddObject(object);
        m_SceneObjects.push_back(object);
        return object;
    }

    GrassController* Make(int quality)
    {
        m_pGrass.reset();
        m_pGrass.reset(new GrassController(m_pScene.get(), &m_Caps, &m_Tuning, "Grass", quality, "Ambient.Grass"));
        return m_pGrass.get();
    }

    void Set(const std::string& path, float value) { *m_Tuning.GetValuePtr(path) = value; }
    // A value changed as the tuning editor changes it.
    void Change(const std::string& path, float value)
    {
        Set(path, value);
        m_Tuning.NotifyChange(value, path);
    }
    float Get(const std::string& path) { return m_Tuning.Exists(path) ? *m_Tuning.GetValuePtr(path) : -12345.0f; }

    TuningControl m_Tuning;
    std::unique_ptr<Scene> m_pScene;
    std::unique_ptr<GrassController> m_pGrass;
    std::vector<GeomObject*> m_SceneObjects;
};

void ExpectVector(const D3DXVECTOR4& expected, const D3DXVECTOR4& actual, const std::string& label)
{
    EXPECT_FLOAT_EQ(expected.x, actual.x) << label;
    EXPECT_FLOAT_EQ(expected.y, actual.y) << label;
    EXPECT_FLOAT_EQ(expected.z, actual.z) << label;
    EXPECT_FLOAT_EQ(expected.w, actual.w) << label;
}
} // namespace

// An empty tuning tree and one switched-on pair: surface 1 (surface 3 without a surface 2 is
// never found), both samples taken out of the scene, the hidden surface, every key of the pair
// for all five levels, the record's defaults at level 2 and the wind, lighting and ambient
// defaults on the area.
TEST_F(CGrassControllerTest, EmptyTuningGeneratesWithTheDefaults)
{
    GeomObject* surface = AddSurface("Grass_Surface01");
    AddSurface("Grass_Surface03");
    GeomObject* sample1 = AddSample("Grass_Sample01");
    GeomObject* sample2 = AddSample("Grass_Sample02");
    Set("Grass.Generation.Grass_Surface01.Grass_Sample01", 1);
    std::srand(4);
    GrassController* grass = Make(2);

    ASSERT_EQ(1u, grass->GetSurfaceObjects().size());
    EXPECT_EQ(surface, grass->GetSurfaceObjects()[0]);
    ASSERT_EQ(2u, grass->GetSampleObjects().size());
    EXPECT_EQ(sample2, grass->GetSampleObjects()[1]);
    EXPECT_EQ(nullptr, m_pScene->GetGeomObject("Grass_Surface01")) << "ShowSurface 0: out of the scene";
    EXPECT_FALSE(surface->IsVisible());
    EXPECT_NE(nullptr, m_pScene->GetGeomObject("Grass_Surface03"));
    EXPECT_EQ(nullptr, m_pScene->GetGeomObject("Grass_Sample01"));
    EXPECT_EQ(nullptr, m_pScene->GetGeomObject("Grass_Sample02"));
    EXPECT_TRUE(sample1->IsVisible()) << "samples are only taken out of the scene";

    ASSERT_EQ(1u, grass->GetAreas().size());
    GrassArea* area = grass->GetAreas()[0];
    const GrassGenerator& record = area->GetSettings();
    EXPECT_EQ(sample1, record.m_pSample);
    EXPECT_EQ(surface, record.m_pSurface);
    EXPECT_EQ("Grass_Surface01_01.jpg", record.m_strHeightMapFile);
    EXPECT_EQ(10, record.m_nWidthCells);
    EXPECT_EQ(10, record.m_nHeightCells);
    EXPECT_EQ(3, record.m_nWidthSubAreas);
    EXPECT_EQ(3, record.m_nHeightSubAreas);
    EXPECT_FLOAT_EQ(1.0f, record.m_fGrassesPerCell);
    EXPECT_EQ(10, record.m_nMinHeight);
    EXPECT_FLOAT_EQ(1.0f, record.m_fTotalScale);
    EXPECT_FLOAT_EQ(0.1f, record.m_fMaxScaleDelta);
    EXPECT_FALSE(area->GetUseSoftGrass());

    // Keys of the pair for every level, created with the defaults; none for the pair that is off.
    const struct
    {
        const char* suffix;
        float value;
    } levelKeys[] = {{"GrassPerCell", 1}, {"MinHeight", 10}, {"TotalScale", 100}, {"MaxScaleDelta", 10},
                     {"UseSoftGrass", 0}};
    for (int q = 0; q <= 4; ++q)
        for (const auto& key : levelKeys)
        {
            const std::string path = "Grass.Generation.Quality" + std::to_string(q) + ".Grass_Surface01_01." + key.suffix;
            EXPECT_FLOAT_EQ(key.value, Get(path)) << path;
        }
    EXPECT_FALSE(m_Tuning.Exists("Grass.Generation.Quality2.Grass_Surface01_02.GrassPerCell"));
    EXPECT_FALSE(m_Tuning.Exists("Grass.Generation.Quality-1.Grass_Surface01_01.GrassPerCell"));
    EXPECT_FLOAT_EQ(0.0f, Get("Grass.Generation.Grass_Surface01.Grass_Sample02"));
    EXPECT_FLOAT_EQ(10.0f, Get("Grass.Generation.Grass_Surface01.Subdivisions.WidthCells"));

    // The wind, lighting and render defaults, as keys and on the area.
    const struct
    {
        const char* group;
        D3DXVECTOR4 value;
        D3DXVECTOR4 (*read)(GrassArea*);
    } vectors[] = {
        {"Grass.WaveDirX", {-0.004f, 0.001f, 0.005f, 0.008f}, [](GrassArea* a) { return a->GetWaveDirX(); }},
        {"Grass.WaveDirY", {0.004f, 0.001f, 0.005f, -0.002f}, [](GrassArea* a) { return a->GetWaveDirY(); }},
        {"Grass.WaveSpeed", {0.3f, 0.3f, 0.3f, 0.3f}, [](GrassArea* a) { return a->GetWaveSpeed(); }},
        {"Grass.LightingWaveScale", {0.1f, 0.1f, 0.1f, 0.1f}, [](GrassArea* a) { return a->GetLightingWaveScale(); }},
        {"Grass.LightingScaleBias", {0.5f, 0.9f, 0.4f, 0.4f}, [](GrassArea* a) { return a->GetLightingScaleBias(); }},
    };
    for (const auto& v : vectors)
    {
        ExpectVector(v.value, v.read(area), v.group);
        EXPECT_FLOAT_EQ(v.value.w, Get(std::string(v.group) + ".W")) << v.group;
    }
    for (const D3DXVECTOR4& distort : {area->GetWaveDistortX(), area->GetWaveDistortY(), area->GetWaveDistortZ()})
        ExpectVector(D3DXVECTOR4(1, 1, 1, 1), distort, "wave distortion");
    EXPECT_FALSE(m_Tuning.Exists("Grass.WaveDistort.W"));
    EXPECT_FLOAT_EQ(1000.0f, area->GetMaxDrawDistance());
    for (const char* key : {"Grass.UseFrustumCulling", "Grass.UseProjectionShadows", "Grass.UseDoublePassRendering"})
        EXPECT_FLOAT_EQ(0.0f, Get(key)) << key << ": created by its binding";
    EXPECT_FALSE(area->GetUseFrustumCulling());
    EXPECT_FALSE(area->GetUseProjectionShadows());
    EXPECT_FALSE(area->GetUseDoublePassRendering());
    ExpectVector(D3DXVECTOR4(0.25f, 0.25f, 0.25f, 0.25f), area->GetAmbient(), "ambient");

    // The ambient colour: blue fills the fourth component too.
    Change("Ambient.Grass.R", 0.3f);
    Change("Ambient.Grass.G", 0.4f);
    Change("Ambient.Grass.B", 0.5f);
    ExpectVector(D3DXVECTOR4(0.3f, 0.4f, 0.5f, 0.5f), area->GetAmbient(), "changed ambient");

    // Wind and switches reach the same area at once, each switch on its own, 0.5 counting as off.
    Change("Grass.WaveDirX.W", 0.25f);
    Change("Grass.WaveDistort.Y", 2.0f);
    Change("Grass.UseDoublePassRendering", 1.0f);
    Change("Grass.UseProjectionShadows", 0.5f);
    Change("Grass.UseFrustumCulling", 0.51f);
    ASSERT_EQ(1u, grass->GetAreas().size());
    EXPECT_EQ(area, grass->GetAreas()[0]) << "no regeneration";
    ExpectVector(D3DXVECTOR4(-0.004f, 0.001f, 0.005f, 0.25f), area->GetWaveDirX(), "changed direction");
    ExpectVector(D3DXVECTOR4(2, 2, 2, 2), area->GetWaveDistortY(), "changed distortion");
    EXPECT_TRUE(area->GetUseDoublePassRendering());
    EXPECT_FALSE(area->GetUseProjectionShadows());
    EXPECT_TRUE(area->GetUseFrustumCulling());
}

// Each value read for the record, converted and clamped at level 2; the switches compare
// strictly with 0.5; levels outside 0 to 4.
TEST_F(CGrassControllerTest, SettingsAreConvertedAndClampedPerLevel)
{
    AddSurface("Grass_Surface01");
    AddSample("Grass_Sample01");
    Set("Grass.Generation.Grass_Surface01.Grass_Sample01", 1);
    GrassController* grass = Make(2);
    ASSERT_EQ(1u, grass->GetAreas().size());
    const std::string level = "Grass.Generation.Quality2.Grass_Surface01_01.";
    const std::string subdivisions = "Grass.Generation.Grass_Surface01.Subdivisions.";

    const struct
    {
        std::string key;
        float value;
        std::function<float(const GrassGenerator&)> field;
        float expected;
    } cases[] = {
        {level + "MinHeight", 300, [](const GrassGenerator& g) { return float(g.m_nMinHeight); }, 255},
        {level + "MinHeight", -4, [](const GrassGenerator& g) { return float(g.m_nMinHeight); }, 0},
        {level + "MinHeight", 2.9f, [](const GrassGenerator& g) { return float(g.m_nMinHeight); }, 2},
        {level + "MaxScaleDelta", 250, [](const GrassGenerator& g) { return g.m_fMaxScaleDelta; }, 1.0f},
        {level + "MaxScaleDelta", -3, [](const GrassGenerator& g) { return g.m_fMaxScaleDelta; }, 0.0f},
        {level + "TotalScale", -50, [](const GrassGenerator& g) { return g.m_fTotalScale; }, 0.0f},
        {level + "TotalScale", 150, [](const GrassGenerator& g) { return g.m_fTotalScale; }, 1.5f},
        {level + "GrassPerCell", 0.5f, [](const GrassGenerator& g) { return g.m_fGrassesPerCell; }, 0.5f},
        {subdivisions + "HeightSubAreas", 0, [](const GrassGenerator& g) { return float(g.m_nHeightSubAreas); }, 1},
        {subdivisions + "HeightSubAreas", -2, [](const GrassGenerator& g) { return float(g.m_nHeightSubAreas); }, 1},
        {subdivisions + "WidthSubAreas", 2.9f, [](const GrassGenerator& g) { return float(g.m_nWidthSubAreas); }, 2},
        {subdivisions + "WidthCells", 7.9f, [](const GrassGenerator& g) { return float(g.m_nWidthCells); }, 7},
    };
    for (const auto& c : cases)
    {
        const float saved = Get(c.key);
        Set(c.key, c.value);
        grass->Regenerate(2);
        ASSERT_EQ(1u, grass->GetAreas().size()) << c.key << " " << c.value;
        EXPECT_FLOAT_EQ(c.expected, c.field(grass->GetAreas()[0]->GetSettings())) << c.key << " " << c.value;
        Set(c.key, saved);
    }

    // Cell counts below 1 reach the record, which refuses them: no area.
    {
        CLogCapture log;
        Set(subdivisions + "HeightCells", 0);
        grass->Regenerate(2);
        EXPECT_TRUE(grass->GetAreas().empty());
        EXPECT_EQ(1u, log.CountOf("Error while generating grass. Surface height cells must be > 0. \n"));
        Set(subdivisions + "HeightCells", 10);
    }
    // Exactly 0.5 is off for the pair switch and soft grass.
    for (float value : {0.5f, 0.51f})
    {
        Set(level + "UseSoftGrass", value);
        grass->Regenerate(2);
        ASSERT_EQ(1u, grass->GetAreas().size());
        EXPECT_EQ(value > 0.5f, grass->GetAreas()[0]->GetUseSoftGrass()) << value;
    }
    Set("Grass.Generation.Grass_Surface01.Grass_Sample01", 0.5f);
    grass->Regenerate(2);
    EXPECT_TRUE(grass->GetAreas().empty());
    Set("Grass.Generation.Grass_Surface01.Grass_Sample01", 1);

    // At level 3 the level-4 copy is not read.
    Set("Grass.Generation.Quality4.Grass_Surface01_01.GrassPerCell", 6);
    Set("Grass.Generation.Quality3.Grass_Surface01_01.GrassPerCell", 2);
    grass->Regenerate(3);
    ASSERT_EQ(1u, grass->GetAreas().size());
    EXPECT_FLOAT_EQ(2.0f, grass->GetAreas()[0]->GetSettings().m_fGrassesPerCell);

    // Above 4 nothing is generated, silently; below 0 the reading defaults create the keys.
    CLogCapture log;
    grass->Regenerate(5);
    EXPECT_TRUE(grass->GetAreas().empty());
    EXPECT_EQ("", log.Text());
    grass->Regenerate(-1);
    ASSERT_EQ(1u, grass->GetAreas().size());
    const GrassGenerator& below = grass->GetAreas()[0]->GetSettings();
    EXPECT_FLOAT_EQ(3.0f, below.m_fGrassesPerCell);
    EXPECT_EQ(30, below.m_nMinHeight);
    EXPECT_FLOAT_EQ(0.2f, below.m_fMaxScaleDelta);
    EXPECT_FLOAT_EQ(20.0f, Get("Grass.Generation.Quality-1.Grass_Surface01_01.MaxScaleDelta"));
    grass->Regenerate(2);
    EXPECT_EQ(1u, grass->GetAreas().size());
}

// A regeneration replaces every area over surfaces loaded anew, keeps the objects it found,
// and hands the new areas the values changed since start; two samples share a placement surface.
TEST_F(CGrassControllerTest, RegenerationRebuildsAreasWithTheCurrentValues)
{
    GeomObject* surface = AddSurface("Grass_Surface01");
    AddSample("Grass_Sample01");
    AddSample("Grass_Sample02");
    Set("Grass.Generation.Grass_Surface01.Grass_Sample01", 1);
    Set("Grass.Generation.Grass_Surface01.Grass_Sample02", 1);
    Set("Grass.Generation.Grass_Surface01.ShowSurface", 1);
    Set("Grass.Generation.Grass_Surface01.Subdivisions.WidthCells", 4);
    Set("Grass.Generation.Grass_Surface01.Subdivisions.HeightCells", 4);
    CLogCapture log;
    GrassController* grass = Make(2);
    ASSERT_EQ(2u, grass->GetAreas().size());
    EXPECT_EQ(surface, m_pScene->GetGeomObject("Grass_Surface01")) << "ShowSurface 1 keeps it";
    EXPECT_TRUE(surface->IsVisible());
    // Sample 2 has no map of its own: surface 1's first map.
    EXPECT_EQ("Grass_Surface01_01.jpg", grass->GetAreas()[1]->GetSettings().m_strHeightMapFile);
    EXPECT_EQ(grass->GetAreas()[0]->GetSurface(), grass->GetAreas()[1]->GetSurface());
    EXPECT_EQ(1u, grass->GetSurfaceCount());
    EXPECT_EQ(1u, log.CountOf("Error loading grass surface Grass_Surface01.bin at GrassController::GetSurface.\n"))
        << "one cache file read for both samples";
    EXPECT_EQ(25u, grass->GetAreas()[0]->GetSurface()->GetNet().GetAllNodes().size());

    // Values changed in the editor since start, a map for the pair, a wider grid, a new object.
    Change("Grass.WaveDirX.W", 0.5f);
    Change("Grass.MaxDrawDistance", 5000.0f);
    Change("Ambient.Grass.B", 0.75f);
    Change("Grass.UseProjectionShadows", 1.0f);
    Set("Grass.Generation.Grass_Surface01.Subdivisions.WidthCells", 6);
    Set("Grass.Generation.Grass_Surface01.ShowSurface", 0);
    m_Files.Add("Grass_Surface01_02.jpg", MakeBmp(8, 8, [](int, int) { return 0xFFFFFFu; }));
    AddSurface("Grass_Surface02");
    Set("Grass.Generation.Grass_Surface02.Grass_Sample01", 1);
    grass->Regenerate(2);

    ASSERT_EQ(2u, grass->GetAreas().size()) << "the objects found first serve every regeneration";
    EXPECT_EQ(1u, grass->GetSurfaceObjects().size());
    EXPECT_EQ("Grass_Surface01_02.jpg", grass->GetAreas()[1]->GetSettings().m_strHeightMapFile);
    EXPECT_EQ(surface, m_pScene->GetGeomObject("Grass_Surface01")) << "visibility is applied once";
    EXPECT_TRUE(surface->IsVisible());
    EXPECT_EQ(35u, grass->GetAreas()[0]->GetSurface()->GetNet().GetAllNodes().size()) << "6 x 4 cells";
    for (GrassArea* area : grass->GetAreas())
    {
        EXPECT_FLOAT_EQ(0.5f, area->GetWaveDirX().w);
        EXPECT_FLOAT_EQ(5000.0f, area->GetMaxDrawDistance());
        ExpectVector(D3DXVECTOR4(0.25f, 0.25f, 0.75f, 0.75f), area->GetAmbient(), "ambient");
        EXPECT_TRUE(area->GetUseProjectionShadows());
        EXPECT_FLOAT_EQ(1.0f, area->GetWaveDistortZ().x);
    }
}

// Without grass objects the controller draws nothing and logs nothing, frame after frame;
// objects added later are found by the next regeneration, and the areas are then drawn
// farthest first.
TEST_F(CGrassControllerTest, RenderDrawsFarthestFirstAndNothingWithoutGrass)
{
    Camera* camera = new Camera("Camera01");
    m_pScene->AddObject(camera);
    m_pScene->SetActiveCamera(camera);
    CRenderFrame frame(m_pDevice, 64, 64);
    CLogCapture log;
    GrassController* grass = Make(2);
    EXPECT_TRUE(grass->GetSurfaceObjects().empty());
    m_pDevice->ResetCounts();
    for (int i = 0; i < 3; ++i)
    {
        frame.Begin();
        grass->SetFogParameters({0xFF000000, 2, 0, 0.0f, 0.0f, 1000.0f});
        grass->Render();
        ASSERT_TRUE(frame.End());
    }
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_CreateVertexShader));
    EXPECT_EQ("", log.Text());

    AddSurface("Grass_Surface01", 80, 0);
    AddSurface("Grass_Surface02", 380, 0);
    AddSample("Grass_Sample01");
    Set("Grass.Generation.Grass_Surface01.Grass_Sample01", 1);
    Set("Grass.Generation.Grass_Surface02.Grass_Sample01", 1);
    grass->Regenerate(2);
    ASSERT_EQ(2u, grass->GetAreas().size());
    GrassArea* nearArea = grass->GetAreas()[0];
    GrassArea* farArea = grass->GetAreas()[1];
    EXPECT_EQ("Grass_Surface01", nearArea->GetSettings().m_pSurface->GetName());

    // The camera at (-20, 0, 0): the surfaces' origins 100 and 400 away.
    D3DXMatrixTranslation(&camera->GetWorldMatrix(), -20, 0, 0);
    frame.Begin();
    grass->Render();
    ASSERT_TRUE(frame.End());
    ASSERT_EQ(2u, grass->GetAreas().size());
    EXPECT_EQ(farArea, grass->GetAreas()[0]);
    EXPECT_EQ(nearArea, grass->GetAreas()[1]);
    EXPECT_FLOAT_EQ(400.0f, farArea->GetDistance());
    EXPECT_FLOAT_EQ(100.0f, nearArea->GetDistance());
    m_pScene->SetActiveCamera(nullptr);
}

// The tuning links outlive the controller harmlessly.
TEST_F(CGrassControllerTest, LinksOutliveTheController)
{
    AddSurface("Grass_Surface01");
    AddSample("Grass_Sample01");
    Set("Grass.Generation.Grass_Surface01.Grass_Sample01", 1);
    // The controller in storage of the test's own, so that what is left of it can be spoilt.
    alignas(GrassController) unsigned char storage[sizeof(GrassController)];
    GrassController* grass =
        new (storage) GrassController(m_pScene.get(), &m_Caps, &m_Tuning, "Grass", 2, "Ambient.Grass");
    ASSERT_EQ(1u, grass->GetAreas().size());
    GrassArea* area = grass->GetAreas()[0];
    Change("Grass.MaxDrawDistance", 20.0f);
    EXPECT_FLOAT_EQ(20.0f, area->GetMaxDrawDistance());
    grass->~GrassController();
    // A link that still reached the controller would walk an area list at unmapped addresses.
    uint64_t* words = reinterpret_cast<uint64_t*>(storage);
    for (size_t i = 0; i < sizeof(storage) / sizeof(uint64_t); ++i)
        words[i] = 0x10000u + i * 0x100u;

    // The links stay with the tuning and do nothing.
    Change("Grass.WaveDirX.X", 1.0f);
    Change("Ambient.Grass.R", 1.0f);
    Change("Grass.MaxDrawDistance", 10.0f);
    EXPECT_FLOAT_EQ(10.0f, Get("Grass.MaxDrawDistance"));
    EXPECT_FLOAT_EQ(1.0f, Get("Ambient.Grass.R"));
}
