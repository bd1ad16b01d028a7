// Texture-map animation and texture matrices, on the fixed-step testing clock.
#include <Engine/TexMap.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// A global whose constructor runs during static initialisation, before any test, and puts the
// engine on the testing timer. The clock is shared by every test and never reset, so each test
// works with time differences from its own set-up calls.
const struct TestingClock
{
    TestingClock() { EnableTestingTimer(); }
} g_TestingClock;

// A map kind that loads nothing.
class TestMap : public Map
{
public:
    // Loading always yields no texture, so these maps hold only the pointers handed to AddTexture.
    IDirect3DBaseTexture9* Load(IDirect3DDevice9*, const void*, uint32_t, const TextureLoadParameters&) override
    {
        return nullptr;
    }
    int GetType() const override { return MapKind_Diffuse; }
};

// Stand-ins: the map only stores and hands back texture pointers.
IDirect3DBaseTexture9* FakeTexture(int n)
{
    // Each index gives a distinct non-null value 16 apart, e.g. n = 3 gives 0x1030, so a
    // comparison tells which frame the map picked.
    return reinterpret_cast<IDirect3DBaseTexture9*>(static_cast<intptr_t>(0x1000 + 0x10 * n));
}

// The new time is stored back through a float, so the clock moves by the given seconds on top of
// wherever earlier tests left it.
void Advance(double seconds)
{
    GetGlobalTimer()->SetTime(float(GetGlobalTimer()->GetTime() + seconds));
}

// Camera double that returns a view matrix the test fills in and counts UpdateView calls, so the
// projection test can check that Apply refreshes each camera.
class ViewCamera : public IViewCamera
{
public:
    const D3DXMATRIX& GetViewMatrix() const override { return m_View; }
    void UpdateView() override { ++m_nUpdates; }

    D3DXMATRIX m_View;
    int m_nUpdates = 0;
};

TEST(Map, WithoutTexturesShowsNothing)
{
    TestMap map;
    EXPECT_EQ(nullptr, map.GetTexture());
    EXPECT_EQ(0u, map.GetCurrentFrameIndex());
    TextureTransformationParameters parameters;
    parameters.scrollSpeedU = 1.0f;
    map.SetTextureTransformation(parameters, 0.0f);
    map.Apply();
    // Even with a scroll speed set, Apply on a map with no textures leaves texture transforms
    // disabled.
    EXPECT_EQ(DWORD(D3DTTFF_DISABLE), map.GetTextureTransformFlags());
    EXPECT_EQ(nullptr, map.GetTextures());
}

TEST(Map, AnimationFramesFollowTheClock)
{
    TestMap map;
    for (int i = 0; i < 4; ++i)
        map.AddTexture(FakeTexture(i));
    // The frames below fit floor(seconds since this call × 2) mod 4: at 1.6 s that is 3.2, so
    // frame 3; at 2.1 s it is 4.2, and frame 4 mod 4 = 0.
    map.SetFrameRate(2.0f);
    EXPECT_EQ(0u, map.GetCurrentFrameIndex());
    Advance(1.6);
    EXPECT_EQ(3u, map.GetCurrentFrameIndex());
    EXPECT_EQ(FakeTexture(3), map.GetTexture());
    Advance(0.5);
    EXPECT_EQ(0u, map.GetCurrentFrameIndex());

    // ChangeFrameRate keeps the frame reached; SetFrameRate starts again at 0.
    Advance(0.5); // 2.6 s: frame 5 -> 1
    // At 2.6 s the map is on frame 1, and the new rate carries on from there, so one more second
    // at 1 frame per second reaches frame 2.
    map.ChangeFrameRate(1.0f);
    EXPECT_EQ(1u, map.GetCurrentFrameIndex());
    Advance(1.0);
    EXPECT_EQ(2u, map.GetCurrentFrameIndex());
    map.SetFrameRate(1.0f);
    EXPECT_EQ(0u, map.GetCurrentFrameIndex());

    // SetAnimationTime sets the clock to minus the time.
    map.SetFrameRate(1.0f);
    // With the clock 2.5 s into the animation at 1 frame per second, floor(2.5) gives frame 2.
    map.SetAnimationTime(-2.5f);
    EXPECT_EQ(2u, map.GetCurrentFrameIndex());
}

TEST(Map, FixedFrame)
{
    TestMap map;
    for (int i = 0; i < 3; ++i)
        map.AddTexture(FakeTexture(i));
    map.SetFixedFrame(2);
    EXPECT_EQ(FakeTexture(2), map.GetTexture());
    // An index past the three textures shows nothing rather than wrapping.
    map.SetFixedFrame(5);
    EXPECT_EQ(nullptr, map.GetTexture());
    // A negative index stops fixing the frame.
    map.SetFixedFrame(-1);
    EXPECT_EQ(FakeTexture(0), map.GetTexture()); // no frame rate: the first
}

TEST(Map, ScrollMovesTheThirdRow)
{
    TestMap map;
    map.AddTexture(FakeTexture(0));
    TextureTransformationParameters parameters;
    parameters.scrollSpeedU = 0.1f;
    map.SetTextureTransformation(parameters, 0.0f);
    // 0.1 per second over 2 s gives the 0.2 offset. With two-component coordinates Direct3D takes
    // the translation from the matrix's third row, and the test expects the same offset in the
    // fourth row too.
    Advance(2.0);
    map.Apply();
    const D3DXMATRIX& m = map.GetTextureMatrix();
    EXPECT_NEAR(0.2f, m._31, 1e-5f);
    EXPECT_NEAR(0.2f, m._41, 1e-5f);
    EXPECT_NEAR(0.0f, m._32, 1e-5f);
    EXPECT_NEAR(1.0f, m._11, 1e-5f);
    EXPECT_EQ(DWORD(D3DTTFF_COUNT2), map.GetTextureTransformFlags());

    // The start time counts: started at 1 s, 1 s later the scroll is 2 s worth.
    parameters.scrollSpeedU = 0.0f;
    parameters.scrollSpeedV = 0.5f;
    // The matrix stays the identity until the next Apply. After one more second it holds (1 + 1) ×
    // 0.5 = 1.0 in _32.
    map.SetTextureTransformation(parameters, 1.0f);
    EXPECT_TRUE(map.GetTextureMatrix() == D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
    Advance(1.0);
    map.Apply();
    EXPECT_NEAR(1.0f, map.GetTextureMatrix()._32, 1e-5f);
}

TEST(Map, RotationAboutTheCentreWithScaleAndOffset)
{
    TestMap map;
    map.AddTexture(FakeTexture(0));
    map.SetTextureOffset(0.25f, 0.0f);
    map.SetTextureScale(2.0f, 1.0f);
    TextureTransformationParameters parameters;
    // After the one second advanced below, this is exactly a quarter turn.
    parameters.rotationSpeed = float(M_PI / 2); // a quarter turn per second
    parameters.rotationCenterU = 0.5f;
    parameters.rotationCenterV = 0.5f;
    map.SetTextureTransformation(parameters, 0.0f);
    Advance(1.0);
    map.Apply();

    // Scaled by (2, 1), turned a quarter about (0.5, 0.5), moved by (0.25, 0).
    const D3DXMATRIX& m = map.GetTextureMatrix();
    D3DXVECTOR3 point(0.5f, 0.0f, 0.0f), out;
    D3DXVec3TransformCoord(&out, &point, &m);
    // (0.5, 0) scaled -> (1, 0); about (0.5, 0.5) by +90 degrees -> (1, 1); + (0.25, 0).
    EXPECT_NEAR(1.25f, out.x, 1e-5f);
    EXPECT_NEAR(1.0f, out.y, 1e-5f);
    // The translation is kept in both the third and the fourth row, so transforming with
    // D3DXVec3TransformCoord, which reads the fourth row, gives the same offset as the third-row
    // one.
    EXPECT_EQ(m._41, m._31);
    EXPECT_EQ(m._42, m._32);
}

TEST(Map, HasChanged)
{
    TestMap map;
    // HasChanged reports a flag and clears it on reading. A new map has it unset, and AddTexture
    // and SetAddressModes each set it once.
    EXPECT_FALSE(map.HasChanged());
    map.AddTexture(FakeTexture(0));
    EXPECT_TRUE(map.HasChanged());
    EXPECT_FALSE(map.HasChanged()); // read and cleared
    map.SetAddressModes(D3DTADDRESS_CLAMP, D3DTADDRESS_MIRROR);
    EXPECT_TRUE(map.HasChanged());
    // Once a frame rate is set, it reports true on every call without clearing.
    map.SetFrameRate(1.0f); // an animated map may always show something new
    EXPECT_TRUE(map.HasChanged());
    EXPECT_TRUE(map.HasChanged());
}

TEST(Map, CopyingSharesTexturesAndKeepsState)
{
    TestMap map;
    map.AddTexture(FakeTexture(0));
    map.AddTexture(FakeTexture(1));
    map.SetFixedFrame(1);
    map.SetAddressModes(D3DTADDRESS_CLAMP, D3DTADDRESS_BORDER);
    TestMap copy;
    // Assignment carries over the texture pointers, the fixed frame and the address modes, so the
    // copy shows texture 1 with border addressing on V.
    copy = map;
    EXPECT_EQ(FakeTexture(1), copy.GetTexture());
    EXPECT_EQ(D3DTADDRESS_BORDER, copy.GetAddressV());
    EXPECT_EQ(2u, copy.GetTextureCount());
}

// Without a cube: the camera-space normal through the sphere-map matrix, the first texture.
TEST(EnvironmentMap, SphereMapWithoutCube)
{
    EnvironmentMap map;
    map.AddTexture(FakeTexture(0));
    map.AddTexture(FakeTexture(1));
    map.SetFrameRate(10.0f);
    // 0.15 s at 10 frames per second would be frame 1 of an animated map.
    Advance(0.15);
    EXPECT_EQ(MapKind_Environment, map.GetType());
    EXPECT_EQ(DWORD(D3DTSS_TCI_CAMERASPACENORMAL), map.GetTexCoordIndex());
    EXPECT_EQ(DWORD(D3DTTFF_COUNT2), map.GetTextureTransformFlags());
    EXPECT_EQ(FakeTexture(0), map.GetTexture()); // the first, not the animated frame
    map.Apply();
    // Scaling by (0.5, -0.5) and then offsetting by (0.5, 0.5) maps a camera-space normal in -1..1
    // onto 0..1 with V flipped: normal x = 1 gives u = 1, and normal y = 1 gives v = 0.
    EXPECT_TRUE(map.GetTextureMatrix() ==
                D3DXMATRIX(0.5f, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0, 1));
}

TEST(ProjectionMap, ProjectsFromTheProjectorView)
{
    ProjectionMap map;
    EXPECT_EQ(MapKind_Projection, map.GetType());
    EXPECT_EQ(255, map.GetAlpha());
    map.AddTexture(FakeTexture(0));

    // Without cameras the base result stands.
    map.Apply();
    EXPECT_TRUE(map.GetTextureMatrix() == D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));

    ViewCamera camera, projector;
    D3DXMatrixTranslation(&camera.m_View, 0.0f, 0.0f, 10.0f);
    D3DXMatrixTranslation(&projector.m_View, 100.0f, -50.0f, 0.0f);
    // The global camera pointers are set only around Apply and cleared after it, so other tests
    // see none.
    g_pProjectionMapCamera = &camera;
    g_pProjectorCamera = &projector;
    map.SetProjectionSize(400.0f, 200.0f);
    map.Apply();
    g_pProjectionMapCamera = nullptr;
    g_pProjectorCamera = nullptr;
    EXPECT_EQ(1, camera.m_nUpdates);
    EXPECT_EQ(1, projector.m_nUpdates);

    // A camera-space point at (0, 0, 10) is the world origin, (100, -50) in the projector's view.
    D3DXVECTOR3 point(0.0f, 0.0f, 10.0f), out;
    D3DXVec3TransformCoord(&out, &point, &map.GetTextureMatrix());
    // Through the projector view the point lies at (100, -50), so u = 100 × 0.5 / 400 + 0.5 =
    // 0.625 and v = -50 × -0.5 / 200 + 0.5 = 0.625.
    EXPECT_NEAR(100.0f * 0.5f / 400.0f + 0.5f, out.x, 1e-5f);
    EXPECT_NEAR(-50.0f * -0.5f / 200.0f + 0.5f, out.y, 1e-5f);
}

TEST(Map, KindsReportTheirNumbers)
{
    EXPECT_EQ(0, DiffuseMap().GetType());
    EXPECT_EQ(7, DiffuseAlphaMap().GetType());
    EXPECT_EQ(6, LightMap().GetType());
    EXPECT_EQ(5, AlphaMap().GetType());
    EXPECT_EQ(4, EnvironmentMap().GetType());
    EXPECT_EQ(9, ProjectionMap().GetType());
}
} // namespace
