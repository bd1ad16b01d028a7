// Billboards, the lens flare and glow sprites on a real Wine device, with our flare pictures.
#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/LensFlares.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "DeviceWrapperTest.h"
#include "MemoryStorage.h"
#include "RenderFrame.h"

namespace
{
// The frame is 256 pixels square, so the screen centre that the flare line runs through is (128,
// 128).
const UINT Size = 256;

// A translation to the point. It serves as the world position of suns, billboards and sprites, and
// as the point handed to ProjectToScreenVertex.
D3DXMATRIX At(float x, float y, float z)
{
    D3DXMATRIX m;
    D3DXMatrixTranslation(&m, x, y, z);
    return m;
}

// Takes the strongest of the three colour channels and ignores alpha, so a flare picture tinted in
// one colour still counts as bright. For example, 0x00FF2010 gives 255.
int Brightest(DWORD pixel)
{
    return std::max(std::max(int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF)), int(pixel & 0xFF));
}

// Each test gets a device, the flare pictures from disk, a memory storage for files a test makes
// itself, and a camera at the origin.
class LensFlareTest : public CDeviceWrapperTest
{
protected:
    // The testing timer is switched on once for the suite. After that, Step alone moves the global
    // clock.
    static void SetUpTestSuite() { EnableTestingTimer(); }
    void SetUp() override
    {
        CDeviceWrapperTest::SetUp();
        // The flare pictures are found by name, such as "Flare02.jpg", through the main storage
        // rooted at this directory.
        m_Flares.SetRoot(DOVENMERE_FLARE_DIR);
        GetMainStorage()->AddStorage(&m_Flares, true);
        GetMainStorage()->AddStorage(&m_Memory, true);
        m_pCamera.reset(new Camera("Eye"));
        // Aspect 1 matches the square frame. The identity world matrix puts the eye at the origin,
        // where points at z -100 lie in front, as the tests use them.
        m_pCamera->SetAspect(1.0f);
        m_pCamera->UpdateProjection();
        D3DXMatrixIdentity(&m_pCamera->GetWorldMatrix());
        // The camera is applied before any test calls Project, which reads the device's
        // transforms.
        m_pCamera->Apply(m_pDevice);
        // Starts each test from a zero step, so nothing carries over from an earlier test's last
        // step.
        Step(0.0);
    }
    void TearDown() override
    {
        // Storages are removed in the reverse order of adding, and the camera goes before the
        // device wrapper is torn down.
        GetMainStorage()->RemoveStorage(&m_Memory);
        GetMainStorage()->RemoveStorage(&m_Flares);
        m_pCamera.reset();
        CDeviceWrapperTest::TearDown();
    }
    // The step length is handed over as the timer's speed before the update. Each call therefore
    // advances the clock by that many seconds; 60 steps of 1/60 give the one second checked in the
    // sprite fade.
    static void Step(double seconds)
    {
        GetGlobalTimer()->SetSpeed(static_cast<float>(seconds));
        GetGlobalTimer()->Update();
    }
    // Screen position of a world point.
    D3DXVECTOR2 Project(float x, float y, float z)
    {
        // Only the projected x and y are kept; the vertex's depth and colour are unused.
        ScreenVertex v;
        ProjectToScreenVertex(m_pDevice, At(x, y, z), &v);
        return D3DXVECTOR2(v.x, v.y);
    }
    // An opaque dark square written into the depth buffer at depth 0.1 around a point.
    void DrawOccluder(const D3DXVECTOR2& centre, float half)
    {
        // Triangle-strip order (top-left, top-right, bottom-left, bottom-right) gives two
        // triangles covering the square, at screen depth 0.1.
        const ScreenVertex quad[4] = {
            ScreenVertex(D3DXVECTOR3(centre.x - half, centre.y - half, 0.1f), 0xFF303030, 0, 0, 0),
            ScreenVertex(D3DXVECTOR3(centre.x + half, centre.y - half, 0.1f), 0xFF303030, 0, 0, 0),
            ScreenVertex(D3DXVECTOR3(centre.x - half, centre.y + half, 0.1f), 0xFF303030, 0, 0, 0),
            ScreenVertex(D3DXVECTOR3(centre.x + half, centre.y + half, 0.1f), 0xFF303030, 0, 0, 0)};
        // The states are pushed and popped so the flare draws with its own states. Z writes are on
        // so the square lands in the depth buffer where the flare looks. Culling is off, and the
        // colour comes from the diffuse only, untextured.
        m_pManager->PushStates();
        m_pManager->SetRenderState(D3DRS_ZENABLE, TRUE);
        m_pManager->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
        m_pManager->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        m_pManager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        m_pManager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
        m_pDevice->SetTexture(0, nullptr);
        m_pDevice->SetFVF(ScreenVertex::Fvf);
        m_pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(ScreenVertex));
        m_pManager->PopStates();
    }

    Storage::CDiskStorage m_Flares;
    CTestMemoryStorage m_Memory;
    std::unique_ptr<Camera> m_pCamera;
};
} // namespace

TEST_F(LensFlareTest, TuningKeysScaleAndDefaults)
{
    const struct
    {
        float height;
        int size;
    } screens[] = {{1080.0f, 200}, {768.0f, 142}};
    for (const auto& screen : screens)
    {
        TuningControl tuning;
        *tuning.GetValuePtrWithDefault(0.0f, "LensFlares.Flare01.Position") = 0.54f; // present keys win
        LensFlaresSystem flares(m_pDevice, At(0, 0, -100), 0.0f, 0.0f);
        for (int i = 1; i <= 3; ++i)
        {
            char name[16];
            std::snprintf(name, sizeof(name), "Flare%02i.jpg", i);
            // The names are Flare01.jpg to Flare03.jpg at positions 0.1, 0.2 and 0.3. AddFlare
            // returns each element's index, 0 to 2.
            EXPECT_EQ(i - 1, flares.AddFlare(name, 256, i * 0.1f));
        }
        const float scale = (screen.height * (1.0f / 768.0f)) * 768.0f / 1080.0f;
        flares.RegisterTuning(scale, "LensFlares.", &tuning);
        EXPECT_EQ(screen.size, flares.GetFlare(0)->GetSize()) << screen.height;
        EXPECT_EQ(static_cast<unsigned>(screen.size), flares.GetFlare(0)->GetBillBoard()->GetSize());
        EXPECT_FLOAT_EQ(0.54f, flares.GetFlare(1)->GetPosition());
        EXPECT_FLOAT_EQ(0.3f, flares.GetFlare(2)->GetPosition());
        EXPECT_FLOAT_EQ(1.0f, flares.GetFlare(2)->GetAlpha());
        EXPECT_FLOAT_EQ(1.0f, flares.GetShowTime());
        // The hide angles are kept in radians: 0.017453292 is π/180, so 0.5° and 7°.
        EXPECT_NEAR(0.5f * 0.017453292f, flares.GetHideAngleMin(), 1e-7f);
        EXPECT_NEAR(7.0f * 0.017453292f, flares.GetHideAngleMax(), 1e-7f);
        EXPECT_TRUE(tuning.Exists("LensFlares.ShowDebugInfo"));
        // Three elements are keyed Flare00 to Flare02, so no Flare03 key is made.
        EXPECT_FALSE(tuning.Exists("LensFlares.Flare03.Size"));
        *tuning.GetValuePtr("LensFlares.Flare02.Alpha") = 0.25f;
        tuning.Notify("LensFlares.Flare02.Alpha");
        EXPECT_FLOAT_EQ(0.25f, flares.GetFlare(2)->GetAlpha());
    }
    // Without elements only the fade keys and the debug switch are bound.
    TuningControl tuning;
    LensFlaresSystem empty(m_pDevice, At(0, 0, -100), 0.0f, 0.0f);
    empty.RegisterTuning(1.0f, "LensFlares.", &tuning);
    EXPECT_TRUE(tuning.Exists("LensFlares.HideTime"));
    EXPECT_TRUE(tuning.Exists("LensFlares.HideAngleMax"));
    EXPECT_FALSE(tuning.Exists("LensFlares.Flare00.Size"));
}

TEST_F(LensFlareTest, ElementsLieOnTheLineThroughTheCentre)
{
    CRenderFrame frame(m_pDevice, Size, Size);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    m_pCamera->Apply(m_pDevice);
    // The sun is projected before drawing, with the camera applied, so its pixel can be checked
    // afterwards.
    const D3DXVECTOR2 sun = Project(40, 30, -100);
    LensFlaresSystem flares(m_pDevice, At(40, 30, -100), 0.0f, 0.0f);
    // Positions 0, 0.5 and 1 put the three elements at the sun, at the centre and at the sun
    // mirrored through the centre.
    flares.AddFlare("Flare02.jpg", 40, 0.0f);
    flares.AddFlare("Flare06.jpg", 30, 0.5f);
    flares.AddFlare("Flare08.jpg", 30, 1.0f);
    flares.Render(m_pCamera.get());
    ASSERT_TRUE(frame.End());
    frame.Save("LensFlares.png");

    EXPECT_FLOAT_EQ(1.0f, flares.GetLastFactor());
    // The sun up and to the right (screen y grows downwards): the line leans accordingly.
    D3DXVECTOR2 d(sun.x - 128.0f, sun.y - 128.0f);
    D3DXVec2Normalize(&d, &d);
    ASSERT_LT(d.y, 0.0f);
    EXPECT_NEAR(-3.1415927f - std::asin(-d.x), flares.GetLastAngle(), 1e-5f);
    // The sun mirrored through (128, 128). For a sun at (x, y), this is (256 − x, 256 − y).
    const D3DXVECTOR2 mirror(256.0f - sun.x, 256.0f - sun.y);
    EXPECT_GT(Brightest(frame.Pixel(UINT(sun.x), UINT(sun.y))), 120) << "at the sun";
    EXPECT_GT(Brightest(frame.Pixel(128, 128)), 40) << "at the centre";
    // A 21 by 21 box is searched rather than one pixel, because the element at the mirror point
    // need not be bright at its exact centre.
    EXPECT_GT(frame.CountBright(int(mirror.x) - 10, int(mirror.y) - 10, int(mirror.x) + 10, int(mirror.y) + 10, 20),
              0)
        << "at the mirror point";
    // Far from the line nothing is drawn.
    EXPECT_LT(Brightest(frame.Pixel(UINT(mirror.x), UINT(sun.y))), 10);
    EXPECT_LT(Brightest(frame.Pixel(UINT(sun.x), UINT(mirror.y))), 10);
}

TEST_F(LensFlareTest, OccluderFadesTheFlareAndLookingAtTheSunHidesIt)
{
    CRenderFrame frame(m_pDevice, Size, Size);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    LensFlaresSystem flares(m_pDevice, At(40, 30, -100), 0.0f, 0.0f);
    // Showing and hiding each take 0.2 s.
    flares.SetFadeTimes(0.2f, 0.2f);
    flares.AddFlare("Flare02.jpg", 40, 0.0f);
    const D3DXVECTOR2 sun = Project(40, 30, -100);
    // This frame only brackets the projection of the sun; nothing is drawn in it.
    ASSERT_TRUE(frame.End());

    // Fully shown without an occluder, from the first frame on.
    auto frameWith = [&](bool occluder) {
        Step(0.05);
        frame.Begin(0xFF000000);
        m_pCamera->Apply(m_pDevice);
        if (occluder)
            DrawOccluder(sun, 12.0f);
        flares.Render(m_pCamera.get());
        EXPECT_TRUE(frame.End());
        return flares.GetVisibility();
    };
    EXPECT_FLOAT_EQ(1.0f, frameWith(false));
    EXPECT_FLOAT_EQ(1.0f, frameWith(false));
    // Hidden: the fade runs over 0.2 s and then nothing is drawn.
    float last = 1.0f;
    for (int i = 0; i < 8; ++i)
    {
        const float v = frameWith(true);
        EXPECT_LE(v, last);
        EXPECT_GE(v, last - 0.26f) << "no jump";
        last = v;
    }
    EXPECT_EQ(0.0f, last);
    EXPECT_EQ(0.0f, flares.GetLastFactor());
    // Fifteen pixels right of the sun lies inside the 40-pixel element; it is dark once the fade
    // has ended.
    EXPECT_LT(Brightest(frame.Pixel(UINT(sun.x) + 15, UINT(sun.y))), 10);
    frame.Save("LensFlareHidden.png");
    // Shown again, then hidden half-way: the fade turns round without a jump.
    frameWith(false);
    frameWith(false);
    // After 0.15 s of a 0.2 s show, the visibility is part-way.
    const float half = frameWith(false);
    EXPECT_GT(half, 0.0f);
    EXPECT_LT(half, 1.0f);
    const float turned = frameWith(true);
    // At the reversal the visibility holds its value, and the fade back down starts from it.
    EXPECT_FLOAT_EQ(half, turned) << "the clock is rescaled, the value kept";
    const float next = frameWith(true);
    EXPECT_LE(next, half);
    EXPECT_LT(frameWith(true), next);

    // A sun straight ahead draws nothing, visible or not.
    LensFlaresSystem ahead(m_pDevice, At(0, 0, -100), 0.0f, 0.0f);
    ahead.AddFlare("Flare02.jpg", 40, 0.0f);
    frame.Begin(0xFF000000);
    m_pCamera->Apply(m_pDevice);
    ahead.Render(m_pCamera.get());
    ASSERT_TRUE(frame.End());
    EXPECT_FLOAT_EQ(1.0f, ahead.GetVisibility());
    EXPECT_EQ(0.0f, ahead.GetLastFactor());
    EXPECT_EQ(0, frame.CountBright(0, 0, Size, Size, 10));
}

TEST_F(LensFlareTest, BillboardTurnsWithItsAngleAndShortNamesAreLogged)
{
    CRenderFrame frame(m_pDevice, Size, Size);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    // The board is placed at screen point (100, 60) with half-size 10.
    BillBoard board(m_pDevice, "Flare05.jpg", 20, At(100, 60, 0), true);
    ASSERT_NE(nullptr, board.GetTexture());
    // A quarter turn maps the corner (−10, −10) to (+10, −10), giving (110, 50).
    board.SetAngle(1.5707964f);
    board.Render();
    ASSERT_TRUE(frame.End());
    const ScreenVertex& first = board.GetVertices()[0];
    EXPECT_NEAR(110.0f, first.x, 1e-3f) << "(-h, -h) turns to (+h, -h)";
    EXPECT_NEAR(50.0f, first.y, 1e-3f);
    EXPECT_EQ(0.0f, first.u);
    // Bright pixels are counted in the 20 by 20 square the turned sprite covers.
    EXPECT_GT(frame.CountBright(90, 50, 110, 70, 40), 20);

    // A name too short to carry a kind is loaded without the alpha conversion, with a log line.
    std::ifstream file(std::string(DOVENMERE_FLARE_DIR) + "/Flare01.jpg", std::ios::binary);
    // The picture's bytes are stored under the two-character name "ab".
    m_Memory.Add("ab", std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    // Only log text written after this point is searched.
    const size_t before = g_Log.GetText().size();
    BillBoard shortName(m_pDevice, "ab", 20, At(0, 0, 0), true);
    EXPECT_NE(nullptr, shortName.GetTexture());
    EXPECT_NE(std::string::npos, g_Log.GetText().find("too short", before));
    // A missing picture: an untextured sprite, still drawn.
    BillBoard missing(m_pDevice, "Missing.jpg", 20, At(0, 0, 0), true);
    EXPECT_EQ(nullptr, missing.GetTexture());
}

TEST_F(LensFlareTest, GlowSpritesFadeShrinkWithDistanceAndShareTextures)
{
    CRenderFrame frame(m_pDevice, Size, Size);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    GlowSpriteSet set(m_pDevice);
    // Both sprites name the same picture, so the set loads it once and both hold the same texture.
    const int a = set.AddSprite("Flare02.jpg", At(0, 0, -100), 1000, 5000);
    const int b = set.AddSprite("Flare02.jpg", At(10, 0, -100), 1000, 1000);
    EXPECT_EQ(set.GetSprite(a)->GetTexture(), set.GetSprite(b)->GetTexture());
    ASSERT_NE(nullptr, set.GetSprite(a)->GetTexture());
    // There is no sprite 7; the query answers 0.
    EXPECT_EQ(0.0f, set.GetSpriteMaxDistance(7));
    GlowSprite* sprite = set.GetSprite(a);
    set.SetSpriteJitter(a, false);
    set.SetSpriteEnabled(b, false);

    // Size 0: never tested or shown.
    set.Render(m_pCamera.get());
    EXPECT_FALSE(sprite->IsVisible());
    sprite->SetSize(20);
    // The set size is scaled by the screen scale, and the maximum distance becomes ten times the
    // scaled size.
    EXPECT_EQ(static_cast<unsigned>(20 * sprite->GetScreenScale()), sprite->GetSize());
    EXPECT_FLOAT_EQ(sprite->GetSize() * 10.0f, sprite->GetMaxDistance());

    // Distance: full size up to half the maximum, half the size at three quarters of it.
    const float full = static_cast<float>(sprite->GetSize());
    const struct
    {
        float share;
        float size;
    } distances[] = {{0.5f, full}, {0.75f, full / 2}};
    for (const auto& d : distances)
    {
        sprite->SetMaxDistance(100.0f / d.share);
        sprite->SetAlpha(255.0f);
        set.Render(m_pCamera.get());
        EXPECT_TRUE(sprite->IsVisible());
        const std::vector<ScreenVertex>& v = sprite->GetVertices();
        // The width from vertex 0 to vertex 3 is the drawn sprite size.
        EXPECT_NEAR(d.size, v[3].x - v[0].x, 1e-3f) << d.share;
    }
    ASSERT_TRUE(frame.End());
    EXPECT_GT(frame.CountBright(118, 118, 138, 138, 40), 10) << "the sprite at the screen centre";

    // A slow fade still advances: 5000 ms of fade in 60 frames a second.
    sprite->SetMaxDistance(1000.0f);
    sprite->SetAlpha(0.0f);
    frame.Begin(0xFF000000);
    m_pCamera->Apply(m_pDevice);
    set.Render(m_pCamera.get());
    // 60 steps of 1/60 s make one second of a five-second fade in, so the alpha reaches about
    // 255/5 = 51.
    for (int i = 0; i < 60; ++i)
    {
        Step(1.0 / 60.0);
        set.Render(m_pCamera.get());
    }
    ASSERT_TRUE(frame.End());
    EXPECT_NEAR(255.0f / 5.0f, sprite->GetAlpha(), 2.0f);

    // Textures go on device loss and come back on the next draw.
    set.ReleaseTextures();
    EXPECT_EQ(nullptr, sprite->GetTexture());
    frame.Begin(0xFF000000);
    set.Render(m_pCamera.get());
    ASSERT_TRUE(frame.End());
    EXPECT_NE(nullptr, sprite->GetTexture());
    EXPECT_EQ(sprite->GetTexture(), set.GetSprite(b)->GetTexture());
}
