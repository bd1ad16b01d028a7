/*
 * Checks the ground grid that CSurface builds over the walk object of a disk scene, either
 * generated from the mesh or loaded from a surface file. The fixture chains disk storage and a
 * memory storage into the main storage, so tests can add hand-built files by name next to the
 * tool's file. Header and Record lay out those files byte by byte. The tests compare a generated
 * grid with the tool's file and check queries on it. They also cover refusals and damaged files
 * that leave a surface ready to generate, and grids at the accepted extremes.
 */
#include "Engine/BufferManager.h"
#include "Engine/Effect/EffectManager.h"
#include "Engine/GeomObject.h"
#include "Engine/Scene.h"
#include "Engine/Storage.h"
#include "Engine/Surface.h"

#include "MemoryStorage.h"
#include "SceneTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace
{
// The walk object of the test pack: 16 by 8 cells of size 1 from (92, 46), two meshes, heights
// z = x'^2 / 16 + y' / 2 + 2 over local (x', y'), and a hole over the local square (2..4, 0..2).
class SurfaceTest : public CSceneResourceTest
{
protected:
    void SetUp() override
    {
        CSceneResourceTest::SetUp();
        m_Disk.SetRoot(".");
        // Both storages are chained before the scene loads, and they are removed in reverse order
        // in TearDown after the scene is gone.
        GetMainStorage()->AddStorage(&m_Disk, true);
        GetMainStorage()->AddStorage(&m_Memory, true);
        m_pScene.reset(new Scene(m_pDevice));
        m_pScene->ParseSceneFile("WalkScene.Vexa");
        m_pScene->Load("WalkScene.Vexa", nullptr);
        // Brings the hierarchy up to date so the walk object's world placement is settled before
        // any surface reads it.
        m_pScene->GetRoot()->UpdateHierarchy();
        m_pWalk = m_pScene->GetGeomObject("Unit_walk01");
        // A fatal failure here stops every test in the file before it touches a null walk object.
        ASSERT_NE(nullptr, m_pWalk);
    }
    void TearDown() override
    {
        // The scene goes first, while the storages it loaded from are still chained.
        m_pScene.reset();
        GetMainStorage()->RemoveStorage(&m_Memory);
        GetMainStorage()->RemoveStorage(&m_Disk);
        CSceneResourceTest::TearDown();
    }

    // Expected ground height at a world point: the walk object's local origin is at world (100,
    // 50), so (98, 48) gives lx = -2, ly = -2 and height 4/16 - 1 + 2 = 1.25.
    static float Height(float x, float y)
    {
        const float lx = x - 100.0f, ly = y - 50.0f;
        return lx * lx / 16.0f + ly / 2.0f + 2.0f;
    }

    Storage::CDiskStorage m_Disk;
    CTestMemoryStorage m_Memory;
    std::unique_ptr<Scene> m_pScene;
    GeomObject* m_pWalk = nullptr;
};

std::string Header(int format, int version, float extentX, float extentY, float minX, float minY, int cellsX,
                   int cellsY)
{
    // 52 bytes: five int32 at offset 0 (format, version, three zeros), six floats at 20, two int32
    // cell counts at 44.
    std::string bytes(52, '\0');
    const int32_t ints[5] = {format, version, 0, 0, 0};
    std::memcpy(&bytes[0], ints, sizeof(ints));
    // Cell sizes are derived as extent over count in float, so a zero count yields an infinite
    // size rather than a trap. The NoCells case relies on this.
    const float floats[6] = {extentX, extentY, extentX / cellsX, extentY / cellsY, minX, minY};
    std::memcpy(&bytes[20], floats, sizeof(floats));
    const int32_t cells[2] = {cellsX, cellsY};
    std::memcpy(&bytes[44], cells, sizeof(cells));
    return bytes;
}

std::string Record(int row, int column, float x, float y, float z)
{
    // 20 bytes: row and column as int32, then x, y, z as floats.
    std::string bytes(20, '\0');
    const int32_t slot[2] = {row, column};
    const float position[3] = {x, y, z};
    std::memcpy(&bytes[0], slot, 8);
    std::memcpy(&bytes[8], position, 12);
    return bytes;
}
} // namespace

TEST_F(SurfaceTest, ToolFileLoadsToTheGeneratedGrid)
{
    CSurface generated, loaded;
    ASSERT_TRUE(generated.Generate(m_pWalk, 16, 8));
    // Counts of 0 put no constraint on the file's own cell counts.
    ASSERT_TRUE(loaded.Load("Unit_walk01.bin", m_pWalk, 0, 0));
    EXPECT_EQ(m_pWalk, loaded.GetSourceObject());
    RegularNet& a = generated.GetNet();
    RegularNet& b = loaded.GetNet();
    EXPECT_FLOAT_EQ(a.GetMinX(), b.GetMinX());
    EXPECT_FLOAT_EQ(a.GetMaxY(), b.GetMaxY());
    EXPECT_FLOAT_EQ(92.0f, a.GetMinX());
    EXPECT_FLOAT_EQ(46.0f, a.GetMinY());
    EXPECT_EQ(16, b.GetCellsX());
    EXPECT_EQ(8, b.GetCellsY());
    int nodes = 0;
    for (int row = 0; row <= 8; ++row)
        for (int column = 0; column <= 16; ++column)
        {
            NetNode* g = a.GetNode(row, column);
            NetNode* l = b.GetNode(row, column);
            ASSERT_EQ(g != nullptr, l != nullptr) << row << "," << column;
            if (!g)
                continue;
            ++nodes;
            EXPECT_NEAR(g->position.z, l->position.z, 1e-4f);
            EXPECT_EQ(g->m_links.size(), l->m_links.size());
        }
    // A 16 by 8 grid has 9 * 17 = 153 lattice points. Node (5, 11) lies at world (103, 51), which
    // is local (3, 1), inside the hole's square.
    EXPECT_EQ(9 * 17 - 1, nodes) << "one lattice point lies over the hole";
    EXPECT_EQ(nullptr, a.GetNode(5, 11));

    // Ground points: on the lattice, and on the cells' triangles.
    D3DXVECTOR3 point;
    // (98, 48) is exactly on the lattice at row 2, column 6.
    ASSERT_TRUE(loaded.GetSurfacePosition(98.0f, 48.0f, &point));
    EXPECT_NEAR(Height(98.0f, 48.0f), point.z, 1e-4f);
    // On the cell diagonal both triangles agree.
    ASSERT_TRUE(loaded.GetSurfacePosition(92.5f, 46.5f, &point));
    const float diagonal = point.z;
    ASSERT_TRUE(loaded.GetSurfacePosition(92.5f + 1e-4f, 46.5f, &point));
    EXPECT_NEAR(diagonal, point.z, 1e-3f);
    // Next to the hole and in the last row there is no ground point.
    EXPECT_FALSE(loaded.GetSurfacePosition(102.5f, 50.5f, &point));
    EXPECT_FALSE(loaded.GetSurfacePosition(95.5f, 54.0f, &point));
    // Near a node the point is still acceptable; far off it is not.
    point = D3DXVECTOR3(102.5f, 50.5f, Height(102.5f, 50.5f));
    EXPECT_TRUE(loaded.ValidatePosition(point.x, point.y, &point));
    point = D3DXVECTOR3(300.0f, 300.0f, 0.0f);
    EXPECT_FALSE(loaded.ValidatePosition(point.x, point.y, &point));
    EXPECT_EQ(a.GetNode(0, 0), generated.GetNodeAt(92.2f, 46.2f));
    EXPECT_EQ(a.GetNode(6, 11), generated.GetNodeAt(103.5f, 51.5f)) << "the hole's slot falls to (row + 1)";
}

TEST_F(SurfaceTest, UnbuiltAndFailedSurfaces)
{
    CSurface surface;
    D3DXVECTOR3 point(1, 2, 3);
    // An unbuilt surface accepts every point and leaves the output untouched.
    EXPECT_TRUE(surface.GetSurfacePosition(5, 5, &point));
    EXPECT_EQ(D3DXVECTOR3(1, 2, 3), point);
    EXPECT_TRUE(surface.ValidatePosition(5, 5, &point));
    EXPECT_EQ(nullptr, surface.GetNodeAt(5, 5));
    EXPECT_EQ(0.0f, surface.GetMaxHeight());

    CSceneLogCapture log;
    EXPECT_FALSE(surface.Generate(nullptr, 10, 10));
    EXPECT_EQ(1u, log.CountOf("Error while generating surface. Object to generate surface does not exist.\n"));
    {
        CSceneLogCapture missing;
        EXPECT_FALSE(surface.Load("Missing.bin", m_pWalk, 0, 0));
        EXPECT_EQ("", missing.Text()) << "a missing file is silent";
    }
    // The tool's file is for 16 by 8 cells: other counts, or another object, are refused.
    EXPECT_FALSE(surface.Load("Unit_walk01.bin", m_pWalk, 200, 200));
    GeomObject* lawn = m_pScene->GetGeomObject("Lawn01");
    ASSERT_NE(nullptr, lawn);
    EXPECT_FALSE(surface.Load("Unit_walk01.bin", lawn, 0, 0)) << "one mesh: a fingerprint of its own";
    EXPECT_EQ(2u, log.CountOf("Warning trying to load surface, while object (to generate surface from) is "
                              "different from hashed. \n"));
    EXPECT_FALSE(surface.IsBuilt());

    // Cell counts past the largest grid are refused before any grid is laid out.
    EXPECT_FALSE(surface.Generate(m_pWalk, 1 << 30, 8));
    EXPECT_FALSE(surface.Generate(m_pWalk, 2048, 2048));
    EXPECT_EQ(1u, log.CountOf("Error while generating surface. 1073741824 x 8 cells are out of range.\n"));
    EXPECT_EQ(1u, log.CountOf("Error while generating surface. 2048 x 2048 cells are out of range.\n"));

    // A surface over an object whose rays all miss: no nodes.
    GeomObject* empty = new GeomObject("Nothing");
    m_pScene->AddObject(empty);
    // Generation still succeeds when no ray hits, but it yields an empty grid.
    EXPECT_TRUE(surface.Generate(empty, 4, 4));
    EXPECT_EQ(nullptr, surface.GetNodeAt(0, 0));
    point = D3DXVECTOR3(0, 0, 0);
    EXPECT_FALSE(surface.ValidatePosition(0, 0, &point));
}

TEST_F(SurfaceTest, RecordsInAnyOrderAndDamagedFilesFallBack)
{
    // Records in reverse order, the last one included; those outside the grid are left out and
    // counted in the log.
    std::string good = Header(0, 1, 4.0f, 2.0f, 10.0f, 20.0f, 4, 2);
    good += Record(2, 4, 14, 22, 7.0f) + Record(1, 1, 11, 21, 3.0f) + Record(9, 9, 0, 0, 1.0f) +
            Record(0, 0, 10, 20, 5.0f) + Record(-1, 0, 0, 0, 1.0f) + Record(0, 5, 0, 0, 1.0f);
    m_Memory.Add("Good.bin", good);
    CSurface surface;
    {
        CSceneLogCapture log;
        ASSERT_TRUE(surface.Load("Good.bin", m_pWalk, 0, 0));
        EXPECT_EQ(1u, log.CountOf("Warning while loading surface \"Good.bin\": 3 records outside its grid are left "
                                  "out. \n")) << log.Text();
    }
    RegularNet& net = surface.GetNet();
    EXPECT_EQ(3u, net.GetAllNodes().size());
    ASSERT_NE(nullptr, net.GetNode(2, 4));
    EXPECT_EQ(7.0f, net.GetNode(2, 4)->position.z);
    EXPECT_EQ(5.0f, net.GetNode(0, 0)->position.z);
    EXPECT_EQ(D3DXVECTOR3(11, 21, 3), net.GetNode(1, 1)->position);

    const float inf = INFINITY;
    // Each row gives a file name, its bytes and a substring the load must log.
    const struct
    {
        const char* name;
        std::string bytes;
        const char* logged;
    } damaged[] = {
        {"Empty.bin", "", "shorter than a surface file header"},
        {"Short.bin", good.substr(0, 51), "shorter than a surface file header"},
        {"Format.bin", Header(1, 1, 4, 2, 10, 20, 4, 2), "bad surface format"},
        {"Version.bin", Header(0, 2, 4, 2, 10, 20, 4, 2), "bad surface file header version"},
        {"NoCells.bin", Header(0, 1, 4, 2, 10, 20, 0, 2), "cell counts are out of range"},
        {"NegativeCells.bin", Header(0, 1, 4, 2, 10, 20, 4, -3), "cell counts are out of range"},
        {"HugeCells.bin", Header(0, 1, 4, 2, 10, 20, 1 << 30, 1 << 30), "cell counts are out of range"},
        {"Infinite.bin", Header(0, 1, inf, 2, 10, 20, 4, 2), "not finite"},
        {"NaN.bin", Header(0, 1, 4, 2, NAN, 20, 4, 2), "not finite"},
        {"Flat.bin", Header(0, 1, 0, 2, 10, 20, 4, 2), "not positive"},
        {"Cut.bin", good.substr(0, good.size() - 7), "does not fit its grid"},
        {"TooMany.bin", Header(0, 1, 1, 1, 0, 0, 1, 1) + std::string(5 * 20, '\0'), "does not fit its grid"},
        {"NaNHeight.bin", Header(0, 1, 4, 2, 10, 20, 4, 2) + Record(0, 0, 10, 20, 1.0f) + Record(1, 1, 11, 21, NAN),
         "record 1 has a height that is not finite"},
        {"InfiniteHeight.bin", Header(0, 1, 4, 2, 10, 20, 4, 2) + Record(0, 0, 10, 20, -inf),
         "record 0 has a height that is not finite"},
    };
    // Each failed load must leave the surface unbuilt, and still able to generate the full
    // 152-node grid on the same object.
    for (const auto& d : damaged)
    {
        m_Memory.Add(d.name, d.bytes);
        CSceneLogCapture log;
        CSurface fallback;
        // This and the next two expectations are EXPECT rather than ASSERT, so one failing case
        // still lets the later cases run and report.
        EXPECT_FALSE(fallback.Load(d.name, m_pWalk, 0, 0)) << d.name;
        EXPECT_NE(std::string::npos, log.Text().find(d.logged)) << d.name << ": " << log.Text();
        EXPECT_FALSE(fallback.IsBuilt());
        // The caller then generates on the same surface.
        EXPECT_TRUE(fallback.Generate(m_pWalk, 16, 8)) << d.name;
        EXPECT_EQ(9u * 17u - 1u, fallback.GetNet().GetAllNodes().size()) << d.name;
    }
}

// The grids a surface file may hold at the edges of what it accepts: the smallest cells at the
// origin, the smallest cells far out, the widest grid, each with the steepest heights. Every
// ground point inside their cells is a finite height.
TEST_F(SurfaceTest, GridsAtTheLimitsGiveFiniteHeights)
{
    const struct
    {
        const char* name;
        float minimum, extent;
        int cells;
    } grids[] = {
        {"Smallest.bin", 0.0f, 4e-6f, 4},
        {"SmallestFarOut.bin", 1e8f, 4.0f * 1526.0f, 4},
        {"SmallestNegative.bin", -1e8f - 4.0f * 1526.0f, 4.0f * 1526.0f, 4},
        {"Widest.bin", -1e9f, 2e9f, 2},
    };
    for (const auto& g : grids)
    {
        SCOPED_TRACE(g.name);
        const float side = g.extent / g.cells;
        std::string bytes = Header(0, 1, g.extent, g.extent, g.minimum, g.minimum, g.cells, g.cells);
        for (int row = 0; row <= g.cells; ++row)
            for (int column = 0; column <= g.cells; ++column)
                bytes += Record(row, column, 0, 0, (row + column) % 2 ? 1e9f : -1e9f);
        m_Memory.Add(g.name, bytes);
        CSurface surface;
        ASSERT_TRUE(surface.Load(g.name, m_pWalk, 0, 0));
        for (float u : {0.1f, 0.5f, 0.9f})
            for (float v : {0.2f, 0.5f, 0.8f})
            {
                D3DXVECTOR3 point(0, 0, 0);
                // The samples lie in the first column and the last row of cells (cells - 1 + v),
                // away from every cell edge.
                const float x = g.minimum + side * u, y = g.minimum + side * (g.cells - 1 + v);
                ASSERT_TRUE(surface.GetSurfacePosition(x, y, &point)) << u << ", " << v;
                EXPECT_TRUE(std::isfinite(point.z)) << u << ", " << v << ": " << point.z;
            }
    }
}
