// A grid path search across 200 x 200 cells: corner to corner around walls.
#include "Engine/RegularNet.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_FindPath200x200(benchmark::State& state)
{
    RegularNet net;
    net.Init(0.0f, 0.0f, 200.0f, 200.0f, 201, 201);
    for (int row = 0; row <= 200; ++row)
        for (int column = 0; column <= 200; ++column)
        {
            // Walls across the grid every 40 rows, each with a gap at alternating ends.
            const bool wall = row % 40 == 20 && ((row / 40) % 2 == 0 ? column < 190 : column > 10);
            if (!wall)
                net.SetNode(row, column, 0.0f);
        }
    net.BuildLinks();
    net.BuildNodeList();
    NetNode* start = net.GetNode(0, 0);
    NetNode* target = net.GetNode(200, 200);
    std::vector<NetNode*> path;
    path.reserve(2048);
    for (auto _ : state)
    {
        path.clear();
        benchmark::DoNotOptimize(net.FindPath(start, target, path, true));
    }
    state.counters["nodes"] = static_cast<double>(net.GetAllNodes().size());
    state.counters["path"] = static_cast<double>(path.size());
}
BENCHMARK(BM_FindPath200x200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
