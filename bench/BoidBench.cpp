// One update of a flock of 500 boids: every pass is quadratic in the flock size.
#include "Engine/Boids.h"
#include "Engine/GeomObject.h"
#include "Engine/Scene.h"
#include "Engine/Timer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

static void BM_BoidAreaUpdate500(benchmark::State& state)
{
    EnableTestingTimer();
    std::srand(1);
    Scene scene(nullptr);
    BoidArea area(&scene);
    area.SetAreaDimension(D3DXVECTOR3(45000, 51000, 7000));
    for (int i = 0; i < 500; ++i)
    {
        const std::string name = "Bat" + std::to_string(i);
        scene.AddObject(new GeomObject(name.c_str()));
        area.AddBoid(name, name);
    }
    area.SetCollisionCheckRadius(1000.0f);
    area.SetFlockDirectionCheckRadius(2000.0f);
    area.SetSpeed(6000.0f);
    // One pass of a 20 ms frame per update.
    GetGlobalTimer()->SetSpeed(0.02f);
    area.Update();
    for (auto _ : state)
    {
        GetGlobalTimer()->Update();
        area.Update();
    }
    state.counters["boids"] = 500;
}
BENCHMARK(BM_BoidAreaUpdate500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
