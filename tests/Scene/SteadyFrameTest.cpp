// A steady frame of the 3,000-object frame-cost scene: after a warm-up it sets nothing the device
// already holds and allocates nothing, whether the animations stand still or move.
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "FrameBenchScene.h"
#include "RenderFrame.h"
#include "SceneTestSupport.h"

namespace
{
// Every operator new of the process counts while counting is on.
std::atomic<bool> g_bCountAllocations(false);
std::atomic<long long> g_nAllocations(0);

void* CountedAllocate(size_t size)
{
    if (g_bCountAllocations)
        ++g_nAllocations;
    void* memory = std::malloc(size ? size : 1);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void* CountedAllocateAligned(size_t size, std::align_val_t alignment)
{
    if (g_bCountAllocations)
        ++g_nAllocations;
    void* memory = _aligned_malloc(size ? size : 1, static_cast<size_t>(alignment));
    if (!memory)
        throw std::bad_alloc();
    return memory;
}
} // namespace

void* operator new(size_t size) { return CountedAllocate(size); }
void* operator new[](size_t size) { return CountedAllocate(size); }
void* operator new(size_t size, std::align_val_t alignment) { return CountedAllocateAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return CountedAllocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { _aligned_free(memory); }

namespace
{
class SteadyFrameTest : public CSceneResourceTest
{
protected:
    void SetUp() override
    {
        // Animations read the testing clock, which moves only when the test says so.
        EnableTestingTimer();
        CSceneResourceTest::SetUp();
        if (HasFatalFailure())
            return;
        m_Folder.SetRoot(FrameBenchFolder().c_str());
        GetMainStorage()->AddStorage(&m_Folder, false);
    }
    void TearDown() override
    {
        g_bCountAllocations = false;
        GetMainStorage()->RemoveStorage(&m_Folder);
        CSceneResourceTest::TearDown();
    }

    // One frame into the render target; counts of the scene's own drawing only.
    void RenderFrame(Scene& scene, CRenderFrame& frame, long long* allocations)
    {
        frame.Begin(0xFF304050);
        m_pDevice->ResetCounts();
        const long long before = g_nAllocations;
        g_bCountAllocations = true;
        scene.Render();
        g_bCountAllocations = false;
        *allocations = g_nAllocations - before;
        m_nCalls = m_pDevice->TotalCount();
        m_nRedundant = m_pDevice->TotalRedundantCount();
        m_Redundant.str(std::string());
        for (unsigned call = 0; call < Dev::CallCount; ++call)
            if (m_pDevice->RedundantCount(Dev::ECall(call)))
                m_Redundant << Dev::GetCallName(Dev::ECall(call)) << " x"
                            << m_pDevice->RedundantCount(Dev::ECall(call)) << " ";
        frame.End();
    }

    Storage::CDiskStorage m_Folder;
    unsigned m_nCalls = 0;
    unsigned m_nRedundant = 0;
    std::ostringstream m_Redundant;
};

TEST_F(SteadyFrameTest, SecondFrameSetsOnlyWhatChangedAndAllocatesNothing)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    scene.Load("FrameBench.Vexa", nullptr);
    ASSERT_NE(nullptr, scene.GetGeomObject(FrameBenchObjectName(0)));
    ASSERT_NE(nullptr, scene.GetActiveCamera());
    ASSERT_EQ(FrameBenchAnimatedObjects, StartFrameBenchAnimations(scene));
    m_pManager->SetRenderState(D3DRS_LIGHTING, TRUE);

    CRenderFrame frame(m_pDevice, 256, 256);
    ASSERT_TRUE(frame.IsValid());
    long long allocations = 0;
    // Warm-up: effects chosen, buffers and queues grown; then the clock moves once so that every
    // animated box has left its first key.
    RenderFrame(scene, frame, &allocations);
    GetGlobalTimer()->Update();
    RenderFrame(scene, frame, &allocations);
    ASSERT_TRUE(frame.Save("SteadyFrame.png"));
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    // The picture is the scene's: boxes over most of it, not the clear colour.
    int boxes = 0;
    for (UINT y = 0; y < 256; y += 8)
        for (UINT x = 0; x < 256; x += 8)
            boxes += frame.Pixel(x, y) != 0x304050;
    EXPECT_GT(boxes, 256);

    // The same frame again: the device is told nothing it already holds.
    m_pDevice->TrackRedundantCalls(true);
    RenderFrame(scene, frame, &allocations);
    m_pDevice->TrackRedundantCalls(false);
    EXPECT_EQ(0u, m_nRedundant) << m_Redundant.str() << "of " << m_nCalls << " calls";
    EXPECT_EQ(0, allocations);
    EXPECT_GT(m_pDevice->Count(Dev::Call_DrawIndexedPrimitive), 100u);

    // Moving frames: the animated boxes follow their keys without allocating.
    for (int i = 0; i < 3; ++i)
    {
        GetGlobalTimer()->Update();
        RenderFrame(scene, frame, &allocations);
        EXPECT_EQ(0, allocations) << "moving frame " << i;
    }
}

// The walks of a subtree that units and passes make every frame (its visibility, its animation
// speed, its descendants) allocate nothing.
TEST(SteadyFrameWalks, SubtreeWalksAllocateNothing)
{
    GeomObject root("Root"), a("A"), b("B"), a1("A1"), b1("B1");
    root.AddChild(&a);
    root.AddChild(&b);
    a.AddChild(&a1);
    b.AddChild(&b1);
    int descendants = 0;
    const std::function<void(Object*)> count = [&descendants](Object*) { ++descendants; };

    const long long before = g_nAllocations;
    g_bCountAllocations = true;
    root.SetVisible(false, true);
    root.SetAnimationSpeed(0.5f);
    root.ForEachDescendant(count);
    g_bCountAllocations = false;
    EXPECT_EQ(0, g_nAllocations - before);
    EXPECT_EQ(4, descendants);
    EXPECT_FALSE(b1.IsVisible());
    EXPECT_FLOAT_EQ(0.5f, b1.GetAnimationSpeed());
}
} // namespace
