// One frame's culling of 5,000 static objects: the tree of boxes against testing every box.
#include <Engine/Camera.h>
#include <Engine/GeomObject.h>
#include <Engine/Octree.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace
{
// Shared fixture: 5,000 objects with random boxes, their records, the tree over the records and,
// as a side effect, the six frustum planes in g_FrustumPlanes that both benchmarks test against.
struct World
{
    std::vector<std::unique_ptr<GeomObject>> objects;
    std::vector<COctreeStaticObject*> records;
    COctreeNode root;

    World()
    {
        // Fixed seed, so every run builds the same boxes and culls the same count.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> position(-500.0f, 500.0f), size(1.0f, 20.0f);
        for (int i = 0; i < 5000; ++i)
        {
            objects.emplace_back(new GeomObject(("Box" + std::to_string(i)).c_str()));
            COctreeStaticObject* record = new COctreeStaticObject(objects.back().get());
            record->m_vBoxMin = D3DXVECTOR3(position(random), position(random), 0.0f);
            // Minimum corners lie in the z = 0 plane with x and y in [-500, 500), and each extent
            // is 1 to 20. Example: minimum (10, -3, 0) with sizes (5, 2, 7) gives maximum (15, -1,
            // 7).
            record->m_vBoxMax = record->m_vBoxMin + D3DXVECTOR3(size(random), size(random), size(random));
            records.push_back(record);
        }
        root.Build(records, nullptr, 3);
        // A camera in one corner looking across the scene.
        D3DXMATRIX view, projection;
        const D3DXVECTOR3 eye(-450, -450, 30), target(0, 0, 0), up(0, 0, 1);
        D3DXMatrixLookAtRH(&view, &eye, &target, &up);
        D3DXMatrixPerspectiveFovRH(&projection, D3DX_PI / 4, 4.0f / 3.0f, 1.0f, 800.0f);
        D3DXMATRIX m = view * projection;
        // Each side plane is the matrix's fourth column plus or minus the first or second. The
        // near plane is the third column alone, since this projection maps depth to 0..1. The far
        // plane is the fourth column minus the third.
        D3DXPLANE planes[6] = {
            D3DXPLANE(m._14 + m._11, m._24 + m._21, m._34 + m._31, m._44 + m._41),
            D3DXPLANE(m._14 - m._11, m._24 - m._21, m._34 - m._31, m._44 - m._41),
            D3DXPLANE(m._14 - m._12, m._24 - m._22, m._34 - m._32, m._44 - m._42),
            D3DXPLANE(m._14 + m._12, m._24 + m._22, m._34 + m._32, m._44 + m._42),
            D3DXPLANE(m._13, m._23, m._33, m._43),
            D3DXPLANE(m._14 - m._13, m._24 - m._23, m._34 - m._33, m._44 - m._43),
        };
        // After normalizing, a plane's value at a point is its signed distance in world units, and
        // positive means inside.
        for (int i = 0; i < 6; ++i)
            D3DXPlaneNormalize(&g_FrustumPlanes[i], &planes[i]);
    }
    ~World()
    {
        for (COctreeStaticObject* record : records)
            delete record;
    }
};

World& TheWorld()
{
    // Built on first use, so both benchmarks share one world and one set of planes.
    static World world;
    return world;
}

void BM_TreeCull(benchmark::State& state)
{
    World& world = TheWorld();
    for (auto _ : state)
    {
        // Every flag is cleared first, so each pass starts from the same state.
        for (COctreeStaticObject* record : world.records)
            record->m_pObject->SetCulled(false);
        world.root.Cull();
        benchmark::ClobberMemory();
    }
    size_t culled = 0;
    for (COctreeStaticObject* record : world.records)
        culled += record->m_pObject->IsCulled();
    state.counters["culled"] = static_cast<double>(culled);
}
BENCHMARK(BM_TreeCull);

void BM_BruteForceCull(benchmark::State& state)
{
    World& world = TheWorld();
    for (auto _ : state)
    {
        for (COctreeStaticObject* record : world.records)
        {
            const D3DXVECTOR3& low = record->m_vBoxMin;
            const D3DXVECTOR3& high = record->m_vBoxMax;
            bool outside = false;
            // A box is culled once some plane has all eight corners at or below zero. The corner
            // index bits pick the maximum per axis: i = 5 takes high x, low y and high z.
            for (int p = 0; p < 6 && !outside; ++p)
            {
                const D3DXPLANE& plane = g_FrustumPlanes[p];
                bool anyInside = false;
                for (int i = 0; i < 8 && !anyInside; ++i)
                    anyInside = plane.a * ((i & 1) ? high.x : low.x) + plane.b * ((i & 2) ? high.y : low.y) +
                                    plane.c * ((i & 4) ? high.z : low.z) + plane.d >
                                0;
                outside = !anyInside;
            }
            record->m_pObject->SetCulled(outside);
        }
        benchmark::ClobberMemory();
    }
    size_t culled = 0;
    for (COctreeStaticObject* record : world.records)
        culled += record->m_pObject->IsCulled();
    state.counters["culled"] = static_cast<double>(culled);
}
BENCHMARK(BM_BruteForceCull);
} // namespace

BENCHMARK_MAIN();
