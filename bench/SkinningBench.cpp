// Software skinning of 10,000 vertices over 30 bones, four influences each: the vector kernel
// against the plain floating-point reference.
#include <Engine/Object.h>
#include <Engine/SkeletalAnimation.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
// One input set shared by both kernels: 64-byte source vertices, 32-byte outputs, and a palette of
// BoneSlots matrices of which only the first Bones entries are filled.
struct SkinData
{
    static const unsigned Vertices = 10000;
    // Bone indices are drawn modulo this value, so it must not exceed
    // SkeletalAnimationModifierSSE::BoneSlots.
    static const int Bones = 30;

    std::vector<BYTE, AlignedAllocator<BYTE>> source;
    std::vector<BYTE, AlignedAllocator<BYTE>> destination;
    std::vector<D3DXMATRIX, AlignedAllocator<D3DXMATRIX>> palette;

    // 10,000 vertices take 640,000 source bytes and 320,000 destination bytes.
    SkinData() : source(Vertices * 64), destination(Vertices * 32), palette(SkeletalAnimationModifierSSE::BoneSlots)
    {
        // The fixed seed gives the same data on every run, so timings compare the same input.
        std::mt19937 random(29);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f), weight(0.1f, 1.0f);
        for (int i = 0; i < Bones; ++i)
        {
            D3DXMATRIX rotation, move;
            D3DXVECTOR3 axis(unit(random), unit(random), 1.0f);
            D3DXMatrixRotationAxis(&rotation, &axis, unit(random));
            D3DXMatrixTranslation(&move, unit(random), unit(random), unit(random));
            // With D3DX row vectors, each bone rotates about a random axis first and then
            // translates.
            palette[i] = rotation * move;
        }
        for (unsigned i = 0; i < Vertices; ++i)
        {
            // Each vertex is viewed in place at its 64-byte slot.
            auto& v = *reinterpret_cast<SkeletalAnimationModifierSSE::TSkinVertex*>(&source[i * 64]);
            v.position[0] = 100 * unit(random);
            v.position[1] = 100 * unit(random);
            v.position[2] = 100 * unit(random);
            v.position[3] = 1.0f;
            v.normal[0] = unit(random);
            v.normal[1] = unit(random);
            v.normal[2] = unit(random);
            v.normal[3] = 0.0f;
            float sum = 0.0f;
            for (float& w : v.weights)
                sum += (w = weight(random));
            // The weights are normalised to sum to 1. For example, 0.2, 0.4, 0.6 and 0.8 (sum 2.0)
            // become 0.1, 0.2, 0.3 and 0.4.
            for (float& w : v.weights)
                w /= sum;
            v.count = 4;
            for (uint8_t& index : v.indices)
                index = static_cast<uint8_t>(random() % Bones);
            v.texCoord1[0] = v.texCoord1[1] = 0.5f;
        }
    }
};

SkinData& Data()
{
    // Built on first use and shared, so both kernels skin identical data.
    static SkinData data;
    return data;
}

void VectorKernel(benchmark::State& state)
{
    SkinData& data = Data();
    for (auto _ : state)
    {
        SkeletalAnimationModifierSSE::SkinVertices(SkinData::Vertices, data.source.data(), 64,
                                                   data.destination.data(), 32, data.palette.data());
        // Keeps the destination writes from being treated as unused and removed.
        benchmark::ClobberMemory();
    }
    // Items are vertices, so the reported rate is vertices skinned per second.
    state.SetItemsProcessed(state.iterations() * SkinData::Vertices);
}
BENCHMARK(VectorKernel)->Unit(benchmark::kMicrosecond);

void ReferenceKernel(benchmark::State& state)
{
    SkinData& data = Data();
    for (auto _ : state)
    {
        // Same buffers and the same 64 and 32 byte strides as the vector kernel, with two extra
        // arguments passed as null.
        SkeletalAnimationModifierSSE::SkinVerticesReference(SkinData::Vertices, data.source.data(), 64, nullptr,
                                                            data.destination.data(), 32, nullptr,
                                                            data.palette.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * SkinData::Vertices);
}
BENCHMARK(ReferenceKernel)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
