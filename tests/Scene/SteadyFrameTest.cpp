// A steady frame of the 3,000-object frame-cost scene: after a warm-up it sets nothing the device
// already holds and allocates nothing, whether the animations stand still or move. So do the
// other steps of the demo world's frame: the units' scripts, an effect's passes and the tuning
// values read by name.
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>
#include <Engine/ShaderEffect.h>
#include <Engine/Spline.h>
#include <Engine/Storage.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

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
#include "UnitScriptFixture.h"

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

// The operator news the work makes.
template <class TWork>
long long AllocationsOf(TWork&& work)
{
    const long long before = g_nAllocations;
    g_bCountAllocations = true;
    work();
    g_bCountAllocations = false;
    return g_nAllocations - before;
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
        *allocations = AllocationsOf([&] { scene.Render(); });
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

// An effect's frame as the pond's water makes it: Begin saves the samplers' textures, the pass packs
// the parameters into registers and sets them. After the first frame none of it allocates.
TEST_F(SteadyFrameTest, AnEffectsFrameAllocatesNothing)
{
    const std::string text = "float Red : ColourRed = ps c0.x\n"
                             "float Green : ColourGreen = ps c0.y\n"
                             "float4 Tint : Tint = ps c1\n"
                             "matrix Transform : Transform = vs c4\n"
                             "texture Picture : Picture = s1\n"
                             "texture Other : Other = s0\n"
                             "shader Flat\nvs_1_1\ndcl_position v0\nmov oPos, v0\nendshader\n"
                             "shader Colour\nps_2_0\nmov r0, c0\nadd r0, r0, c1\nmov oC0, r0\nendshader\n"
                             "technique main\n"
                             "pass p0\nVertexShader = Flat\nPixelShader = Colour\n"
                             "pass p1\nAlphaBlendEnable = TRUE\nVertexShader = Flat\nPixelShader = Colour\n";
    const D3DXMACRO none = {nullptr, nullptr};
    CShaderEffect* effect = nullptr;
    ASSERT_EQ(D3D_OK, CreateShaderEffect(m_pDevice, text.c_str(), UINT(text.size()), &none, 0, &effect, nullptr));
    ASSERT_NE(nullptr, effect);
    effect->SetFloat(effect->GetParameterBySemantic(nullptr, "ColourRed"), 1.0f);
    effect->SetFloat(effect->GetParameterBySemantic(nullptr, "ColourGreen"), 0.5f);
    const D3DXVECTOR4 tint(0.25f, 0.5f, 0.75f, 1.0f);
    effect->SetVector(effect->GetParameterBySemantic(nullptr, "Tint"), &tint);
    const D3DXMATRIX transform(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    effect->SetMatrix(effect->GetParameterBySemantic(nullptr, "Transform"), &transform);

    float pixel[8] = {}, vertex[16] = {};
    auto frame = [&]() {
        // The counting device's list of calls starts again from its kept room.
        m_pDevice->ResetCounts();
        UINT passes = 0;
        effect->Begin(&passes, 0);
        for (UINT pass = 0; pass < passes; ++pass)
        {
            effect->BeginPass(pass);
            m_pDevice->GetPixelShaderConstantF(0, pixel, 2);
            m_pDevice->GetVertexShaderConstantF(4, vertex, 4);
            effect->EndPass();
        }
        effect->End();
        return passes;
    };
    EXPECT_EQ(2u, frame());
    UINT passes = 0;
    EXPECT_EQ(0, AllocationsOf([&] { passes = frame(); }));
    EXPECT_EQ(2u, passes);
    // The components packed into c0 over zero, the vector in c1, the matrix transposed from c4.
    const float packed[8] = {1.0f, 0.5f, 0.0f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(packed[i], pixel[i]) << i;
    const float columns[16] = {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(columns[i], vertex[i]) << i;
    effect->Release();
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

    EXPECT_EQ(0, AllocationsOf([&] {
        root.SetVisible(false, true);
        root.SetAnimationSpeed(0.5f);
        root.ForEachDescendant(count);
    }));
    EXPECT_EQ(4, descendants);
    EXPECT_FALSE(b1.IsVisible());
    EXPECT_FLOAT_EQ(0.5f, b1.GetAnimationSpeed());
}

// The values the water, the bats, the fog and the camera read by name every frame are found
// without allocating once they exist, however long their names.
TEST(SteadyFrameTuning, ValuesReadByNameAllocateNothing)
{
    TuningControl tuning;
    const char* const paths[] = {"Pond.All.ProjectionScale.x", "Boids.SetToAll.CollisionCheckRadius",
                                 "Pond.ReflectionTexture.Smooth.TotalBlur", "Fog",
                                 "Camera.AFarLongerNameThanMostNamesInTheTuningText.X"};
    for (const char* path : paths)
        *tuning.GetValuePtrWithDefault(1.0f, path) = 2.0f;

    float sum = 0.0f;
    bool found = true;
    EXPECT_EQ(0, AllocationsOf([&] {
        for (const char* path : paths)
        {
            sum += *tuning.GetValuePtr(path) + *tuning.GetValuePtrWithDefault(5.0f, path);
            found = found && tuning.Exists(path);
        }
    }));
    EXPECT_TRUE(found);
    EXPECT_EQ(20.0f, sum);
}

// A curve rebuilt with no more points than before (a unit starting its next walk) is made in the
// room of the last one: the spline's segments and the Bezier path's resampled spline.
TEST(SteadyFrameCurves, RebuildingACurveOfNoMorePointsAllocatesNothing)
{
    const auto point = [](int i, float bend) { return D3DXVECTOR3(float(i), bend * float(i % 3), 0.0f); };
    CSpline spline;
    CBezierPath path;
    const auto build = [&](int points, float bend) {
        spline.Clear();
        path.Clear();
        for (int i = 0; i < points; ++i)
        {
            spline.AddPoint(point(i, bend));
            path.AddPoint(point(i, bend));
        }
        spline.Build();
        return path.GetLength();
    };
    // The resampled spline's point count follows the path's length, so the first path is the longest.
    const float first = build(61, 2.0f);
    ASSERT_EQ(60u, spline.GetSegments().size());

    float again = 0.0f, shorter = 0.0f;
    EXPECT_EQ(0, AllocationsOf([&] {
        spline.Clear();
        for (int i = 0; i < 61; ++i)
            spline.AddPoint(point(i, 1.0f));
        spline.Build();
        again = build(60, 1.0f);
        shorter = build(30, 1.0f);
    }));
    EXPECT_EQ(29u, spline.GetSegments().size());
    EXPECT_LT(again, first);
    EXPECT_GT(shorter, 25.0f);
    EXPECT_LT(shorter, again);
}

// The units' frame: every coroutine resumed, the units followed. Their coroutines' names are
// longer than a string keeps in place.
using SteadyUnitFrames = UnitScriptFixture;

TEST_F(SteadyUnitFrames, ResumingTheUnitsAllocatesNothing)
{
    Start("Steps = 0\n"
          "function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManWalkingAbout', 'Walk')\n"
          "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanWalkingAbout', 'Walk')\n"
          "end\n"
          "function Unit:Walk() while true do Steps = Steps + 1 self:Continue() end end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    Frames(3);
    EXPECT_EQ(0, AllocationsOf([&] { Frames(3); }));
    EXPECT_EQ("12", Eval("return Steps"));
}

// A unit that starts its walks over the grid again, on routes no longer than before, allocates
// nothing for their curves.
TEST_F(SteadyUnitFrames, StartingWalksAgainAllocatesNothing)
{
    AddFlatSurface(-5.0f, 40);
    Start("LoadSurface = true\n"
          "Length = 0\n"
          "function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManStartingWalks', 'Plan')\n"
          "end\n"
          "function Unit:Plan()\n"
          "  self:SetUseSmoothPath(false)\n"
          "  local far = true\n"
          "  while true do\n"
          "    self:BuildPath(far and 30 or 20, 25, 0)\n"
          "    Length = self:GetPathLength()\n"
          "    far = not far\n"
          "    self:Continue()\n"
          "  end\n"
          "end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    ASSERT_TRUE(m_pController->GetSurface().IsBuilt());
    Frames(2);
    EXPECT_EQ(0, AllocationsOf([&] { Frames(4); }));
    // The last walk, to (20, 25), follows the grid's cells of size 1 without thinning.
    EXPECT_GT(std::stof(Eval("return Length")), 25.0f);
}
} // namespace
