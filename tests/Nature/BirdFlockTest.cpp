#include "Engine/BirdFlock.h"
#include "Engine/GeomObject.h"
#include "Engine/Material.h"
#include "Engine/Mesh.h"
#include "Engine/Scene.h"
#include "Engine/TexMap.h"

#include "SceneTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace
{
const D3DXVECTOR3 Centre(0, 0, 16000);

BirdPath MakePath()
{
    BirdPath path(6000.0f, 20000.0f, 20000.0f);
    path.SetArea(Centre, 60000.0f, 8000.0f);
    return path;
}

float Horizontal(const D3DXVECTOR3& p)
{
    return std::sqrt((p.x - Centre.x) * (p.x - Centre.x) + (p.y - Centre.y) * (p.y - Centre.y));
}
} // namespace

TEST(BirdPathTest, PathsRunFromTheRimInsideTheBandToBeyondTheRim)
{
    for (unsigned seed = 1; seed <= 20; ++seed)
    {
        std::srand(seed);
        BirdPath path = MakePath();
        path.AddObstacle(ObstacleBox{D3DXVECTOR3(-5000, -5000, 0), D3DXVECTOR3(5000, 5000, 30000)});
        path.Generate();
        const unsigned count = path.GetPointCount();
        ASSERT_GE(count, 2u) << seed;
        EXPECT_NEAR(60000.0f - 0.01f, Horizontal(path.GetPoint(0)), 0.5f) << seed;
        EXPECT_TRUE(path.IsBeyondRim(path.GetPoint(count - 1))) << seed;
        for (unsigned i = 0; i < count; ++i)
        {
            EXPECT_LE(std::fabs(path.GetPoint(i).z - Centre.z), 4000.0f) << seed << " point " << i;
            if (i + 1 < count)
            {
                EXPECT_FALSE(path.IsBeyondRim(path.GetPoint(i))) << seed << " point " << i;
            }
            // The chord between points has the step length.
            if (i > 0)
            {
                const D3DXVECTOR3 chord = path.GetPoint(i) - path.GetPoint(i - 1);
                EXPECT_NEAR(20000.0f, D3DXVec3Length(&chord), 1.0f) << seed;
            }
        }
        // Sampled along its whole flight the bird stays out of the box.
        for (float t = 0.0f; t < path.GetDuration(); t += 0.05f)
        {
            const D3DXVECTOR3 p = path.GetPosition(t, false);
            EXPECT_FALSE(p.x > -4900 && p.x < 4900 && p.y > -4900 && p.y < 4900) << seed << " t " << t;
        }
    }
}

TEST(BirdPathTest, RegionWithoutRoomEndsTheGenerationInsteadOfHanging)
{
    std::srand(3);
    BirdPath path(6000.0f, 20000.0f, 20000.0f);
    path.SetArea(Centre, 60000.0f, 0.0f);
    path.Generate();
    EXPECT_GE(path.GetPointCount(), 1u);
    path.GetTransform(0.0f);
    path.GetTransform(1000.0f);
    EXPECT_TRUE(path.IsFinished());
}

TEST(BirdPathTest, FadesAndTheEnd)
{
    std::srand(5);
    BirdPath path = MakePath();
    path.Generate();
    const float duration = path.GetDuration();
    ASSERT_GT(duration, 7.0f);
    EXPECT_FLOAT_EQ(0.5f, path.GetFade(1.5f, 3.0f));
    EXPECT_FLOAT_EQ(1.0f, path.GetFade(duration / 2, 3.0f));
    EXPECT_NEAR(0.5f, path.GetFade(duration - 1.5f, 3.0f), 1e-3f);
    EXPECT_EQ(0.0f, path.GetFade(duration + 1.0f, 3.0f));
    // A fade longer than half the flight: fading in wins while t is within it.
    EXPECT_FLOAT_EQ((duration - 1.0f) / duration, path.GetFade(duration - 1.0f, duration));
    // No fade time: shown at once.
    EXPECT_EQ(1.0f, path.GetFade(0.0f, 0.0f));

    // Beyond the end the bird stays at the last point, finished.
    EXPECT_FALSE(path.IsFinished());
    const D3DXMATRIX end = path.GetTransform(duration + 5.0f);
    EXPECT_TRUE(path.IsFinished());
    const D3DXVECTOR3& last = path.GetPoint(path.GetPointCount() - 1);
    EXPECT_NEAR(last.x, end._41, 1.0f);
    EXPECT_NEAR(last.y, end._42, 1.0f);
    EXPECT_NEAR(last.z, end._43, 1.0f);
    for (int i = 0; i < 16; ++i)
        EXPECT_FALSE(std::isnan(end.m[i / 4][i % 4]));
}

TEST(BirdPathTest, TransformFacesAlongThePathUprightAndBanksAtMostSixtyDegrees)
{
    std::srand(11);
    BirdPath path = MakePath();
    path.Generate();
    for (float t = 0.0f; t < path.GetDuration(); t += 0.25f)
    {
        const D3DXMATRIX m = path.GetTransform(t);
        const D3DXVECTOR3 forward(m._21, m._22, m._23);
        D3DXVECTOR3 p, f;
        path.GetPositionAndDirection(t, false, &p, &f);
        EXPECT_NEAR(1.0f, D3DXVec3Dot(&forward, &f), 1e-3f) << t << ": the model's y axis along the path";
        // The up axis leans by the bank alone, at most 60 degrees from the path's own up.
        EXPECT_GE(m._33, std::cos(1.0471976f) * std::sqrt(1 - f.z * f.z) - 1e-3f) << t;
    }
}

TEST(BirdFlockTest, CycleSpeedsFromSizes)
{
    BirdFlock flock;
    const struct
    {
        bool ranges;
        bool flapping;
        float size;
        float speed;
        int loops;
        unsigned start, end;
    } cases[] = {
        {true, true, 0.7f, 2.3f, 10, 0, 1000},      {true, true, 1.1f, 1.9f, 10, 0, 1000},
        {true, false, 0.7f, 1.8f, 1, 1000, 2666},   {true, false, 1.1f, 1.4f, 1, 1000, 2666},
        {false, true, 0.7f, 1.3f, 1, 0, 999},       {false, false, 1.1f, 0.9f, 1, 999, 2679},
    };
    for (const auto& c : cases)
    {
        BirdFlock local;
        if (c.ranges)
            local.SetAnimationRanges(0, 1000, 1000, 2666);
        const BirdFlock::Cycle cycle = local.ChooseCycle(c.flapping, c.size);
        EXPECT_NEAR(c.speed, cycle.speed, 1e-5f) << c.ranges << c.flapping << c.size;
        EXPECT_EQ(c.loops, cycle.loops);
        EXPECT_EQ(c.start, cycle.start);
        EXPECT_EQ(c.end, cycle.end);
    }
}

TEST(BirdFlockTest, StartsOneBirdPerUpdateUpToTheMaximumAndRecyclesFinishedOnes)
{
    std::srand(2);
    Scene scene(nullptr);
    GeomObject* bird = new GeomObject("Bird01");
    scene.AddObject(bird);
    BirdFlock flock;
    flock.CreateBirds(bird, &scene);
    ASSERT_EQ(20u, flock.GetBirds().size());
    EXPECT_EQ("Bird01Bird0", flock.GetBirds()[0]->GetName());
    EXPECT_EQ("Bird01Bird19", flock.GetBirds()[19]->GetName());
    EXPECT_EQ(flock.GetBirds()[7], scene.GetGeomObject("Bird01Bird7"));
    // Paths of about 200 seconds: nothing ends early.
    flock.SetArea(Centre, 600000.0f, 8000.0f);
    flock.SetParameters(0.7f, 1.1f, 6000.0f, 20000.0f, 20000.0f);
    flock.SetSpawnInterval(1.0f);

    // At most one bird starts per update, each one interval after the one before.
    unsigned before = 0;
    float time = 0.0f;
    while (flock.GetNumActive() < 20 && time < 200.0f)
    {
        time += 1.0f;
        flock.Update(time);
        ASSERT_LE(flock.GetNumActive(), before + 1);
        if (flock.GetNumActive() > before)
        {
            const unsigned last = flock.GetNumActive() - 1;
            EXPECT_FLOAT_EQ(time, flock.GetStartTime(last));
            EXPECT_GE(flock.GetSize(last), 0.7f);
            EXPECT_LE(flock.GetSize(last), 1.1f);
        }
        before = flock.GetNumActive();
    }
    ASSERT_EQ(20u, flock.GetNumActive());
    // The maximum is reached: no bird starts.
    flock.Update(time);
    EXPECT_EQ(20u, flock.GetNumActive());

    // Far in the future every path has ended: one finished bird is removed per update, its
    // object goes to the end of the pool, and a bird starts in the free place at once.
    GeomObject* first = flock.GetBirds()[0];
    flock.Update(100000.0f);
    EXPECT_EQ(20u, flock.GetNumActive());
    EXPECT_EQ(first, flock.GetBirds().back());
    EXPECT_FLOAT_EQ(time, flock.GetStartTime(19)) << "one interval after the last start the maximum allowed";
}

namespace
{
// Birds from a box template with a material of its own, drawn on the test device.
class BirdFlockDrawTest : public CSceneResourceTest
{
};
} // namespace

// Each bird's fade reaches the diffuse and diffuse-alpha maps of its own material; drawing gives a
// fading bird the frame's fog colour times its share, and leaves an opaque bird's fog alone.
TEST_F(BirdFlockDrawTest, FadingBirdsCarryTheirAlphaAndDrawWithTheirShareOfTheFog)
{
    std::srand(2);
    Scene scene(m_pDevice);
    Material* material = new Material();
    material->SetName("Bird 01");
    scene.AddMaterial(material);
    GeomObject* bird = new GeomObject("Bird01");
    Mesh* mesh = new Mesh(BoxRecord("Bird 01", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1)), &scene, bird, 0, true);
    mesh->m_bVisibilityTest = false;
    bird->AddMesh(mesh);
    scene.AddObject(bird);
    BirdFlock flock;
    flock.CreateBirds(bird, &scene);
    flock.SetArea(Centre, 600000.0f, 8000.0f);
    flock.SetParameters(0.7f, 1.1f, 6000.0f, 20000.0f, 20000.0f);
    flock.SetSpawnInterval(1.0f);
    // Started at 1 and 2; at 4.5 the first is past its 3 seconds of fading in, the second 2.5 s in.
    for (float time : {1.0f, 2.0f, 4.5f})
        flock.Update(time);
    ASSERT_GE(flock.GetNumActive(), 2u);
    ASSERT_FLOAT_EQ(1.0f, flock.GetStartTime(0));
    ASSERT_FLOAT_EQ(2.0f, flock.GetStartTime(1));
    const BYTE alphas[2] = {255, 212};
    for (int i = 0; i < 2; ++i)
    {
        Material* own = flock.GetBirds()[i]->GetMesh(0)->GetMaterial();
        ASSERT_NE(material, own) << i;
        for (int kind : {MapKind_Diffuse, MapKind_DiffuseAlpha})
            EXPECT_EQ(alphas[i], static_cast<DiffuseMap*>(own->GetMap(kind))->GetAlpha()) << i << " " << kind;
    }

    m_pManager->SetRenderState(D3DRS_FOGCOLOR, 0xFF8040C0);
    m_pDevice->ResetCounts();
    flock.Render(m_pDevice);
    // (255, 128, 64, 192) times 212 / 255, to the nearest byte.
    std::vector<DWORD> fogs;
    for (const Dev::TCall& call : Calls(Dev::Call_SetRenderState))
        if (call.m_Args[0] == D3DRS_FOGCOLOR)
            fogs.push_back(call.m_Args[1]);
    ASSERT_FALSE(fogs.empty());
    EXPECT_EQ(DWORD(0xD46A35A0), fogs[0]);
    EXPECT_EQ(DWORD(0xFF8040C0), m_pManager->GetRenderState(D3DRS_FOGCOLOR)) << "restored after the flock";
    for (unsigned i = 0; i < flock.GetNumActive(); ++i)
        EXPECT_FALSE(flock.GetBirds()[i]->IsVisible()) << i;
}
