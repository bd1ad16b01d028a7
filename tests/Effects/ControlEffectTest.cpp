// The twelve fixed-function control effects: the technique each class keeps on
// a device, the fallbacks when the device refuses validation or lacks texture
// stages, the placeholders filled from the maps, and two drawn pictures.
//
// A class keeps its technique for the whole program, so the suites run in
// separate processes (see CMakeLists.txt): ControlEffectFirstChoiceTest and
// ControlEffectPictureTest on the plain device, ControlEffectFallbackTest on
// devices told to refuse.
#include <Engine/Effect/ControlEffect.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"
#include "RenderFrame.h"

namespace
{
class CControlEffectFixture : public CEffectDeviceTest
{
protected:
    // Builds a new effect on the given device over the fixture's maps; the caller owns the result.
    typedef std::function<CControlEffect*(IDirect3DDevice9*)> Factory;

    // Pairs a class with its factory and its static class-technique accessor, so tests can check
    // the technique shared by every instance.
    struct EffectClass
    {
        const char* name;
        Factory make;
        const CControlTechnique& (*technique)();
    };

    void SetUp() override
    {
        CEffectDeviceTest::SetUp();
        // Stops here if the device fixture failed, so no texture is created without a device.
        if (HasFatalFailure())
            return;
        // The textures are kept so tests can compare them with what a pass binds. The other maps'
        // textures are reached through the maps.
        m_pDiffuseTexture = SolidTexture(D3DCOLOR_ARGB(255, 200, 100, 50));
        m_pOtherTexture = SolidTexture(D3DCOLOR_ARGB(255, 10, 20, 30));
        m_Diffuse.AddTexture(m_pDiffuseTexture);
        m_Alpha.AddTexture(SolidTexture(D3DCOLOR_ARGB(128, 128, 128, 128)));
        m_Light.AddTexture(SolidTexture(D3DCOLOR_ARGB(255, 128, 128, 128)));
        m_EnvAlpha.AddTexture(SolidTexture(D3DCOLOR_ARGB(64, 64, 64, 64)));
        m_Projection.AddTexture(SolidTexture(D3DCOLOR_ARGB(255, 255, 255, 255)));
        m_FlatEnvironment.AddTexture(SolidTexture(D3DCOLOR_ARGB(255, 0, 0, 255)));
        IDirect3DCubeTexture9* cube = nullptr;
        // A 4x4 single-level cube. The local reference is released once the map holds it, and
        // TearDown clears the map's cube with nullptr.
        ASSERT_TRUE(SUCCEEDED(Real()->CreateCubeTexture(4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &cube, nullptr)));
        m_Environment.SetCubeTexture(cube);
        cube->Release();
    }

    // The maps' cube is cleared and each texture the fixture made is released before the base
    // TearDown.
    void TearDown() override
    {
        m_Environment.SetCubeTexture(nullptr);
        for (IDirect3DTexture9* texture : m_Textures)
            texture->Release();
        m_Textures.clear();
        CEffectDeviceTest::TearDown();
    }

    // A managed texture of the given texels, left to right (one colour when only one is given).
    IDirect3DTexture9* SolidTexture(D3DCOLOR colour, UINT width = 2, const D3DCOLOR* texels = nullptr)
    {
        // Builds a texture one row high, filled with the texels when given, otherwise with the one
        // colour. A texture that fails to create returns null and is not recorded. A failed lock
        // returns the texture unfilled.
        IDirect3DTexture9* texture = nullptr;
        EXPECT_TRUE(
            SUCCEEDED(Real()->CreateTexture(width, 1, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)));
        if (!texture)
            return nullptr;
        D3DLOCKED_RECT locked;
        if (SUCCEEDED(texture->LockRect(0, &locked, nullptr, 0)))
        {
            DWORD* row = static_cast<DWORD*>(locked.pBits);
            for (UINT x = 0; x < width; ++x)
                row[x] = texels ? texels[x] : colour;
            texture->UnlockRect(0);
        }
        m_Textures.push_back(texture);
        return texture;
    }

    IDirect3DBaseTexture9* BoundTexture(DWORD stage)
    {
        IDirect3DBaseTexture9* texture = nullptr;
        // GetTexture adds a reference, which is dropped at once. The pointer is only compared for
        // identity and stays alive through its other owners.
        Real()->GetTexture(stage, &texture);
        if (texture)
            texture->Release();
        return texture;
    }

    // Every class over the fixture's maps, the environment map with a cube.
    std::vector<EffectClass> Classes()
    {
        // Twelve classes, in the order that the pass counts of the first-choice test follow. Each
        // lambda captures this, so every effect points at the fixture's maps.
        return {
            {"CDiffuseEffect", [this](IDirect3DDevice9* d) { return new CDiffuseEffect(d, &m_Diffuse); },
             &CDiffuseEffect::GetClassTechnique},
            {"CDiffuseAlphaEffect",
             [this](IDirect3DDevice9* d) { return new CDiffuseAlphaEffect(d, &m_Diffuse, &m_Alpha); },
             &CDiffuseAlphaEffect::GetClassTechnique},
            {"CDiffuseLightEffect",
             [this](IDirect3DDevice9* d) { return new CDiffuseLightEffect(d, &m_Diffuse, &m_Light); },
             &CDiffuseLightEffect::GetClassTechnique},
            {"CDiffuseEnvironmentEffect",
             [this](IDirect3DDevice9* d) { return new CDiffuseEnvironmentEffect(d, &m_Diffuse, &m_Environment); },
             &CDiffuseEnvironmentEffect::GetClassTechnique},
            {"CEnvironmentEffect", [this](IDirect3DDevice9* d) { return new CEnvironmentEffect(d, &m_Environment); },
             &CEnvironmentEffect::GetClassTechnique},
            {"CDiffuseEnvironmentAlphaEffect",
             [this](IDirect3DDevice9* d) {
                 return new CDiffuseEnvironmentAlphaEffect(d, &m_Diffuse, &m_Environment, &m_EnvAlpha);
             },
             &CDiffuseEnvironmentAlphaEffect::GetClassTechnique},
            {"CDiffuseProjectionEffect",
             [this](IDirect3DDevice9* d) { return new CDiffuseProjectionEffect(d, &m_Diffuse, &m_Projection); },
             &CDiffuseProjectionEffect::GetClassTechnique},
            {"CAlphaProjectionEffect",
             [this](IDirect3DDevice9* d) { return new CAlphaProjectionEffect(d, &m_Alpha, &m_Projection); },
             &CAlphaProjectionEffect::GetClassTechnique},
            {"CProjectionEffect", [this](IDirect3DDevice9* d) { return new CProjectionEffect(d, &m_Projection); },
             &CProjectionEffect::GetClassTechnique},
            {"CDiffuseProjectionEnvironmentAlphaEffect",
             [this](IDirect3DDevice9* d) {
                 return new CDiffuseProjectionEnvironmentAlphaEffect(d, &m_Diffuse, &m_Projection, &m_Environment,
                                                                     &m_EnvAlpha);
             },
             &CDiffuseProjectionEnvironmentAlphaEffect::GetClassTechnique},
            {"CDiffuseLightEnvironmentEffect",
             [this](IDirect3DDevice9* d) {
                 return new CDiffuseLightEnvironmentEffect(d, &m_Diffuse, &m_Light, &m_Environment);
             },
             &CDiffuseLightEnvironmentEffect::GetClassTechnique},
            {"CDiffuseLightProjectionEffect",
             [this](IDirect3DDevice9* d) {
                 return new CDiffuseLightProjectionEffect(d, &m_Diffuse, &m_Light, &m_Projection);
             },
             &CDiffuseLightProjectionEffect::GetClassTechnique},
        };
    }

    EffectClass Class(const std::string& name)
    {
        for (const EffectClass& c : Classes())
        {
            if (name == c.name)
                return c;
        }
        // An unknown name records a failure and returns an empty entry.
        ADD_FAILURE() << name;
        return EffectClass();
    }

    // One reference per texture made by SolidTexture, released in TearDown.
    std::vector<IDirect3DTexture9*> m_Textures;
    IDirect3DTexture9* m_pDiffuseTexture = nullptr;
    IDirect3DTexture9* m_pOtherTexture = nullptr;
    DiffuseAlphaMap m_Diffuse;
    AlphaMap m_Alpha;
    LightMap m_Light;
    EnvironmentMap m_Environment;
    // Holds only a flat 2D texture and no cube, for the sphere-map path and the missing-cube
    // fallback.
    EnvironmentMap m_FlatEnvironment;
    AlphaMap m_EnvAlpha;
    ProjectionMap m_Projection;
};

// ---- The plain device: every class keeps its richest technique ----

class ControlEffectFirstChoiceTest : public CControlEffectFixture
{
};

TEST_F(ControlEffectFirstChoiceTest, EveryClassKeepsItsFirstTechniqueOnce)
{
    // Index 9 (CDiffuseProjectionEnvironmentAlphaEffect) and index 10
    // (CDiffuseLightEnvironmentEffect) need two passes. Every other class needs one.
    const int passes[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1};
    int index = 0;
    for (const EffectClass& c : Classes())
    {
        SCOPED_TRACE(c.name);
        CLogCapture log;
        std::unique_ptr<CControlEffect> effect(c.make(m_pDevice));
        // On the plain device the first technique, t0, validates for every class.
        EXPECT_EQ("t0", c.technique().GetName());
        EXPECT_TRUE(c.technique().IsParsed());
        EXPECT_EQ(passes[index], effect->GetPassCount());
        EXPECT_FALSE(log.Has("Can't find")) << log.Text();
        EXPECT_FALSE(log.Has("no techniques")) << log.Text();

        // Later constructions only keep their maps.
        m_pDevice->ResetCounts();
        std::unique_ptr<CControlEffect> again(c.make(m_pDevice));
        // Zero device calls show that the second construction neither searches nor validates
        // again. The passes are applied only after the count is taken.
        EXPECT_EQ(0u, m_pDevice->TotalCount());
        for (int pass = 0; pass < again->GetPassCount(); ++pass)
            again->ApplyPass(m_pDevice, pass);
        ++index;
    }
}

TEST_F(ControlEffectFirstChoiceTest, DiffuseEffectFillsFactorTextureAndCoordinatesFromItsMap)
{
    // Coordinate index 1 on this map, while the other map keeps its default, so the two instances
    // must set different values.
    m_Diffuse.SetTexCoordIndex(1);
    DiffuseAlphaMap other;
    other.AddTexture(m_pOtherTexture);
    other.SetAlpha(0x40);
    CDiffuseEffect first(m_pDevice, &m_Diffuse);
    CDiffuseEffect second(m_pDevice, &other);
    ASSERT_EQ("t0", CDiffuseEffect::GetClassTechnique().GetName());

    struct Case
    {
        BYTE alpha;
        DWORD factor;
    } cases[] = {{255, 0xFF000000}, {128, 0x80000000}, {0, 0}};
    for (const Case& c : cases)
    {
        m_Diffuse.SetAlpha(c.alpha);
        first.ApplyPass(m_pDevice, 0);
        EXPECT_EQ(c.factor, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR)) << int(c.alpha);
        EXPECT_EQ(1u, m_pManager->GetTextureStageState(0, D3DTSS_TEXCOORDINDEX));
        EXPECT_EQ(m_pDiffuseTexture, BoundTexture(0));
        EXPECT_EQ(nullptr, BoundTexture(1));
        EXPECT_EQ(DWORD(D3DTOP_MODULATE), m_pManager->GetTextureStageState(0, D3DTSS_COLOROP));
        EXPECT_EQ(DWORD(D3DTADDRESS_WRAP), m_pManager->GetSamplerState(0, D3DSAMP_ADDRESSU));

        // Instances share the class technique but each sets it from its own map.
        second.ApplyPass(m_pDevice, 0);
        // 0x40 in the top byte, from the other map. It is applied right after the first instance,
        // so nothing stale from that instance may survive.
        EXPECT_EQ(0x40000000u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
        EXPECT_EQ(0u, m_pManager->GetTextureStageState(0, D3DTSS_TEXCOORDINDEX));
        EXPECT_EQ(m_pOtherTexture, BoundTexture(0));
    }

    // A map without textures unbinds the stage.
    DiffuseAlphaMap empty;
    // A temporary effect over a map with no textures; applying it must leave stage 0 empty.
    CDiffuseEffect(m_pDevice, &empty).ApplyPass(m_pDevice, 0);
    EXPECT_EQ(nullptr, BoundTexture(0));
}

TEST_F(ControlEffectFirstChoiceTest, EnvironmentTextureIsTheCubeOrASphereMap)
{
    // A row-major matrix mapping a reflection's x and y from -1..1 onto 0..1, with v flipped: u =
    // 0.5x + 0.5 and v = -0.5y + 0.5. For example, x = 1 gives u = 1 and y = 1 gives v = 0.
    const D3DXMATRIX sphere(0.5f, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0, 1);

    CEnvironmentEffect environment(m_pDevice, &m_Environment);
    environment.ApplyPass(m_pDevice, 0);
    EXPECT_EQ(m_Environment.GetCubeTexture(), BoundTexture(0));
    // The cube is looked up by the camera-space reflection vector rather than stored coordinates.
    EXPECT_EQ(DWORD(D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR), m_pManager->GetTextureStageState(0, D3DTSS_TEXCOORDINDEX));

    // Without a cube the first texture, seen through the sphere-map matrix of its stage.
    CDiffuseEnvironmentAlphaEffect withCube(m_pDevice, &m_Diffuse, &m_Environment, &m_EnvAlpha);
    // Two instances of the same class technique, one map with a cube and one without, so only the
    // map decides the path.
    CDiffuseEnvironmentAlphaEffect flat(m_pDevice, &m_Diffuse, &m_FlatEnvironment, &m_EnvAlpha);
    ASSERT_EQ("t0", CDiffuseEnvironmentAlphaEffect::GetClassTechnique().GetName());
    m_pDevice->ResetCounts();
    flat.ApplyPass(m_pDevice, 0);
    // In this class the environment sits on stage 0, its alpha on stage 1 and the diffuse map on
    // stage 2.
    EXPECT_EQ(m_FlatEnvironment.GetTextures()[0], BoundTexture(0));
    EXPECT_EQ(m_EnvAlpha.GetTextures()[0], BoundTexture(1));
    EXPECT_EQ(m_pDiffuseTexture, BoundTexture(2));
    EXPECT_EQ(0x7F7F7F7Fu, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    D3DMATRIX matrix;
    Real()->GetTransform(D3DTS_TEXTURE0, &matrix);
    EXPECT_EQ(0, memcmp(&sphere, &matrix, sizeof(matrix)));
    // The sphere matrix is the only transform set by the pass.
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetTransform));

    m_pDevice->ResetCounts();
    withCube.ApplyPass(m_pDevice, 0);
    EXPECT_EQ(m_Environment.GetCubeTexture(), BoundTexture(0));
    // With a cube no texture transform is set at all, so the sphere matrix from the flat instance
    // is not reapplied.
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetTransform));
}

TEST_F(ControlEffectFirstChoiceTest, TwoPassEffectFillsEachPassFromItsOwnMaps)
{
    CDiffuseProjectionEnvironmentAlphaEffect effect(m_pDevice, &m_Diffuse, &m_Projection, &m_Environment,
                                                    &m_EnvAlpha);
    ASSERT_EQ(2, effect.GetPassCount());

    m_pDevice->ResetCounts();
    effect.ApplyPass(m_pDevice, 0);
    EXPECT_EQ(m_pDiffuseTexture, BoundTexture(0));
    EXPECT_EQ(m_Projection.GetTextures()[0], BoundTexture(1));
    // The diffuse stage's texture transform is reset to the identity.
    std::vector<Dev::TCall> transforms = m_pDevice->GetCalls(Dev::Call_SetTransform);
    ASSERT_EQ(1u, transforms.size());
    EXPECT_EQ(DWORD(D3DTS_TEXTURE0), transforms[0].m_Args[0]);

    effect.ApplyPass(m_pDevice, 1);
    EXPECT_EQ(m_Environment.GetCubeTexture(), BoundTexture(0));
    EXPECT_EQ(m_EnvAlpha.GetTextures()[0], BoundTexture(1));
    // Pass 1 has its own factor with alpha 0xFF. Its source blend of DESTCOLOR multiplies its
    // output by what pass 0 already drew.
    EXPECT_EQ(0xFF7F7F7Fu, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EXPECT_EQ(DWORD(D3DBLEND_DESTCOLOR), m_pManager->GetRenderState(D3DRS_SRCBLEND));

    // Clears texture stages 0 to 3 in one call.
    CControlEffect::ResetTextures(m_pDevice);
    for (DWORD stage = 0; stage < 4; ++stage)
        EXPECT_EQ(nullptr, BoundTexture(stage));
}

// ---- Pictures ----

class ControlEffectPictureTest : public CControlEffectFixture
{
protected:
    // Pre-transformed screen-space vertices. The FVF set in DrawQuad must describe this exact
    // layout.
    struct Vertex
    {
        float x, y, z, rhw;
        D3DCOLOR diffuse;
        float u0, v0, u1, v1;
    };

    // A screen-space quad; the first coordinate set is constant, the second spans the quad.
    void DrawQuad(float left, float top, float right, float bottom)
    {
        // The first set always samples u = 0.25, the centre of the left texel of a two-texel
        // texture. The second set runs 0..1 across the quad, so a two-texel map splits it in half.
        const Vertex quad[] = {
            {left, top, 0.5f, 1.0f, 0xFFFFFFFF, 0.25f, 0.5f, 0.0f, 0.0f},
            {right, top, 0.5f, 1.0f, 0xFFFFFFFF, 0.25f, 0.5f, 1.0f, 0.0f},
            {left, bottom, 0.5f, 1.0f, 0xFFFFFFFF, 0.25f, 0.5f, 0.0f, 1.0f},
            {right, bottom, 0.5f, 1.0f, 0xFFFFFFFF, 0.25f, 0.5f, 1.0f, 1.0f},
        };
        m_pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX2);
        m_pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
    }

    // The sprite states of a lens flare around one draw.
    void DrawSprite(CControlEffect& effect, float left, float right, float height, bool blend)
    {
        // The pass is applied before the sprite states are pushed. Its settings stay in force and
        // the overrides below are popped after the single draw.
        effect.ApplyPass(m_pDevice, 0);
        m_pManager->PushStates();
        m_pManager->SetRenderState(D3DRS_ALPHABLENDENABLE, blend);
        // SRCALPHA with ONE adds colour times alpha to the black frame, so each sprite shows its
        // texture scaled by the alpha the factor supplied.
        m_pManager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
        m_pManager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
        m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        m_pManager->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
        m_pManager->SetRenderState(D3DRS_LIGHTING, FALSE);
        DrawQuad(left, 0.0f, right, height);
        m_pManager->PopStates();
    }

    static void ExpectColour(const CRenderFrame& frame, UINT x, UINT y, int r, int g, int b, int tolerance)
    {
        const DWORD pixel = frame.Pixel(x, y);
        EXPECT_NEAR(r, int((pixel >> 16) & 0xFF), tolerance) << x << "," << y;
        EXPECT_NEAR(g, int((pixel >> 8) & 0xFF), tolerance) << x << "," << y;
        EXPECT_NEAR(b, int(pixel & 0xFF), tolerance) << x << "," << y;
    }
};

// Three sprites over black, the map's alpha 255, 128 and 0: the texture factor
// carries the fade into the sprite's alpha.
TEST_F(ControlEffectPictureTest, DiffuseSpriteFadesWithTheMapAlpha)
{
    CDiffuseEffect effect(m_pDevice, &m_Diffuse);
    ASSERT_EQ("t0", CDiffuseEffect::GetClassTechnique().GetName());

    CRenderFrame frame(m_pDevice, 96, 32);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    const BYTE fades[] = {255, 128, 0};
    for (int i = 0; i < 3; ++i)
    {
        m_Diffuse.SetAlpha(fades[i]);
        // Sprite i covers x from 32i to 32(i + 1), so the checks sample the centres at 16, 48 and
        // 80.
        DrawSprite(effect, 32.0f * i, 32.0f * (i + 1), 32.0f, true);
    }
    ASSERT_TRUE(frame.End());
    EXPECT_TRUE(frame.Save("ControlDiffuseEffect.png"));

    ExpectColour(frame, 16, 16, 200, 100, 50, 4);
    // Alpha 128 halves the texel (200, 100, 50) to about (100, 50, 25). Alpha 0 adds nothing,
    // hence zero tolerance on the third sprite.
    ExpectColour(frame, 48, 16, 100, 50, 25, 4);
    ExpectColour(frame, 80, 16, 0, 0, 0, 0);
}

// The diffuse texture through the first coordinate set, doubled by a two-texel
// light map through the second: the light map's texels split the quad.
TEST_F(ControlEffectPictureTest, DiffuseLightModulatesTwiceThroughTheSecondCoordinates)
{
    const D3DCOLOR texels[] = {D3DCOLOR_ARGB(255, 128, 128, 128), D3DCOLOR_ARGB(255, 64, 255, 0)};
    LightMap light;
    // The colour argument is ignored when texels are given. Index 1 routes the light map through
    // the second coordinate set, which spans the quad.
    light.AddTexture(SolidTexture(0, 2, texels));
    light.SetTexCoordIndex(1);
    CDiffuseLightEffect effect(m_pDevice, &m_Diffuse, &light);
    ASSERT_EQ("t0", CDiffuseLightEffect::GetClassTechnique().GetName());

    CRenderFrame frame(m_pDevice, 64, 16);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    DrawSprite(effect, 0.0f, 64.0f, 16.0f, false);
    ASSERT_TRUE(frame.End());
    EXPECT_TRUE(frame.Save("ControlDiffuseLightEffect.png"));

    ExpectColour(frame, 16, 8, 200, 100, 50, 4);
    // Doubled modulation: the grey texel (about 0.5) doubled leaves (200, 100, 50). The texel (64,
    // 255, 0) scales to 0.5, 2 and 0, giving (100, 200, 0).
    ExpectColour(frame, 48, 8, 100, 200, 0, 4);
}

// ---- Devices that refuse: later techniques, or none ----

class ControlEffectFallbackTest : public CControlEffectFixture
{
};

TEST_F(ControlEffectFallbackTest, LaterTechniqueWhenTheDeviceRefusesOrLacksStages)
{
    enum Mode
    {
        RefuseValidation, // the next n ValidateDevice calls fail
        LimitStages,      // MaxSimultaneousTextures is n
        NoCube            // the environment map has no cube texture
    };
    struct Case
    {
        const char* name;
        Mode mode;
        // How many validations fail, or how many stages the device reports, depending on the mode.
        int n;
        const char* technique; // "" for none
        // Pass count of the chosen technique; 0 when none was chosen.
        int passes;
        std::vector<std::string> missing; // roles logged as missing, in order
        char stage0; // what pass 0 binds to stage 0: Diffuse, Environment cube, Projection
    } cases[] = {
        {"CDiffuseLightEffect", RefuseValidation, 2, "t2", 1, {}, 'D'},
        {"CDiffuseEnvironmentEffect", NoCube, 0, "t1", 1, {}, 'D'},
        {"CEnvironmentEffect", RefuseValidation, 1, "", 0, {}, 0},
        {"CDiffuseEnvironmentAlphaEffect", LimitStages, 1, "SimpleEnvironment", 1, {"Diffuse", "EnvAlpha"}, 'E'},
        {"CDiffuseProjectionEffect", LimitStages, 1, "t1", 1, {"Projection"}, 'D'},
        {"CAlphaProjectionEffect", LimitStages, 1, "", 0, {}, 0},
        {"CProjectionEffect", RefuseValidation, 1, "t1", 1, {}, 'P'},
        {"CDiffuseProjectionEnvironmentAlphaEffect", RefuseValidation, 2, "t2", 1,
         {"Projection", "EnvAlpha", "Environment"}, 'D'},
        {"CDiffuseLightEnvironmentEffect", LimitStages, 1, "t1", 1, {"Light", "Environment"}, 'D'},
        {"CDiffuseLightProjectionEffect", LimitStages, 2, "t1", 2, {}, 'D'},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A class keeps its technique for the whole process. Each class appears once here, and the
        // suite's other tests use CDiffuseEffect and CDiffuseAlphaEffect, which are not in this
        // table.
        EffectClass effectClass = Class(c.name);
        // Refusals and limits are armed before construction, because choosing the technique
        // happens there. For example, with 2 refusals CDiffuseLightEffect skips t0 and t1 and
        // keeps t2.
        if (c.mode == RefuseValidation)
            m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_CONFLICTINGRENDERSTATE, c.n);
        if (c.mode == LimitStages)
            m_pDevice->LimitSimultaneousTextures(c.n);
        m_pDevice->ResetCounts();
        CLogCapture log;
        std::unique_ptr<CControlEffect> effect;
        // The missing-cube case builds over the flat map itself. The class entry is still used for
        // its technique accessor.
        if (c.mode == NoCube)
            effect.reset(new CDiffuseEnvironmentEffect(m_pDevice, &m_Diffuse, &m_FlatEnvironment));
        else
            effect.reset(effectClass.make(m_pDevice));
        // The device is restored right after construction, so applying passes and later cases run
        // on the plain device.
        m_pDevice->LimitSimultaneousTextures(0);
        m_pDevice->StopFailing();

        // The log lines name the class without its C, but for one class.
        const std::string name = c.name;
        // For example, "CProjectionEffect" is logged as "ProjectionEffect".
        const std::string prefix = name == "CDiffuseLightEnvironmentEffect" ? name : name.substr(1);
        EXPECT_EQ(c.technique, effectClass.technique().GetName());
        EXPECT_EQ(c.passes, effect->GetPassCount());
        // The technique counts as parsed exactly when one was chosen. Only then does the "no
        // techniques" line stay out of the log.
        EXPECT_EQ(*c.technique != 0, effectClass.technique().IsParsed());
        EXPECT_EQ(*c.technique ? 0u : 1u, log.CountOf(prefix + ": no techniques were validated!\n")) << log.Text();
        if (c.mode == RefuseValidation)
        {
            // One "ValidateDevice on tech" line for each refused validation.
            EXPECT_EQ(size_t(c.n), log.CountOf("ValidateDevice on tech t")) << log.Text();
        }
        if (c.mode == NoCube)
        {
            // t0 is applied and validated before it is passed over.
            EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_ValidateDevice));
        }

        size_t at = 0;
        for (const std::string& role : c.missing)
        {
            // The search resumes from the last match, so roles must appear in the listed order. A
            // role that is not found leaves the position as it was, so later roles are still
            // checked.
            const size_t found = log.Text().find(prefix + ": Can't find \"" + role + "\" variable\n", at);
            EXPECT_NE(std::string::npos, found) << role << "\n" << log.Text();
            at = found == std::string::npos ? at : found;
        }
        // The total count rules out extra missing roles beyond those listed.
        EXPECT_EQ(c.missing.size(), log.CountOf("Can't find")) << log.Text();

        // What was chosen applies without the missing variables.
        for (int pass = effect->GetPassCount() - 1; pass >= 0; --pass)
            effect->ApplyPass(m_pDevice, pass);
        // A zero in the table means no texture check.
        IDirect3DBaseTexture9* expected = c.stage0 == 'D'   ? m_pDiffuseTexture
                                          : c.stage0 == 'E' ? m_Environment.GetCubeTexture()
                                          : c.stage0 == 'P' ? m_Projection.GetTextures()[0]
                                                            : nullptr;
        if (expected)
        {
            EXPECT_EQ(expected, BoundTexture(0));
        }
    }
}

TEST_F(ControlEffectFallbackTest, WithoutATechniqueNothingIsDrawnUntilADeviceRunsOne)
{
    // One stage is too few for any CDiffuseEffect technique, so the search ends with none.
    m_pDevice->LimitSimultaneousTextures(1);
    CLogCapture log;
    CDiffuseEffect first(m_pDevice, &m_Diffuse);
    EXPECT_EQ(0, first.GetPassCount());
    EXPECT_FALSE(CDiffuseEffect::GetClassTechnique().IsParsed());
    m_pDevice->ResetCounts();
    first.ApplyPass(m_pDevice, 0);
    // With no technique, ApplyPass makes no device calls.
    EXPECT_EQ(0u, m_pDevice->TotalCount());

    // Every construction searches again.
    CDiffuseEffect second(m_pDevice, &m_Diffuse);
    EXPECT_EQ(2u, log.CountOf("DiffuseEffect: no techniques were validated!\n"));
    // The two searches log eight validation failures between them.
    EXPECT_EQ(8u, log.CountOf("Validation technique failed\n"));

    // t1 has no texture-factor placeholder: the device's factor stays, and nothing is reported.
    m_pDevice->LimitSimultaneousTextures(0);
    // Only t0 is refused, so this construction settles the class on t1.
    m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_CONFLICTINGRENDERSTATE, 1);
    CDiffuseEffect third(m_pDevice, &m_Diffuse);
    m_pDevice->StopFailing();
    EXPECT_EQ("t1", CDiffuseEffect::GetClassTechnique().GetName());
    EXPECT_FALSE(log.Has("Can't find"));
    m_pManager->SetRenderState(D3DRS_TEXTUREFACTOR, 0x12345678);
    m_Diffuse.SetAlpha(0);
    // The first instance, built when there was no technique, now runs t1 too, since the technique
    // belongs to the class. Its alpha of 0 does not touch the factor of 0x12345678.
    first.ApplyPass(m_pDevice, 0);
    EXPECT_EQ(0x12345678u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EXPECT_EQ(m_pDiffuseTexture, BoundTexture(0));
    // Stage 1 modulates as well in t1, so the colour is still combined on the second stage.
    EXPECT_EQ(DWORD(D3DTOP_MODULATE), m_pManager->GetTextureStageState(1, D3DTSS_COLOROP));
    EXPECT_EQ(1, first.GetPassCount());

    // Once chosen the class does not search again.
    m_pDevice->ResetCounts();
    CDiffuseEffect fourth(m_pDevice, &m_Diffuse);
    // Once a technique is chosen, construction validates nothing.
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_ValidateDevice));
}

TEST_F(ControlEffectFallbackTest, PlainestAlphaTechniqueDisablesBothStages)
{
    // Three refusals pass over three techniques, and the next one, tnotsupported, is kept.
    m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_CONFLICTINGRENDERSTATE, 3);
    CLogCapture log;
    CDiffuseAlphaEffect effect(m_pDevice, &m_Diffuse, &m_Alpha);
    m_pDevice->StopFailing();
    EXPECT_EQ("tnotsupported", CDiffuseAlphaEffect::GetClassTechnique().GetName());
    const size_t diffuse = log.Text().find("DiffuseAlphaEffect: Can't find \"Diffuse\" variable\n");
    const size_t alpha = log.Text().find("DiffuseAlphaEffect: Can't find \"Alpha\" variable\n");
    EXPECT_NE(std::string::npos, diffuse);
    EXPECT_NE(std::string::npos, alpha);
    // The roles are reported in order: Diffuse before Alpha.
    EXPECT_LT(diffuse, alpha);

    // A texture is bound first, so the check below shows that the pass unbinds it.
    m_pDevice->SetTexture(0, m_pDiffuseTexture);
    effect.ApplyPass(m_pDevice, 0);
    for (DWORD stage = 0; stage < 2; ++stage)
    {
        EXPECT_EQ(DWORD(D3DTOP_DISABLE), m_pManager->GetTextureStageState(stage, D3DTSS_COLOROP));
        EXPECT_EQ(DWORD(D3DTOP_DISABLE), m_pManager->GetTextureStageState(stage, D3DTSS_ALPHAOP));
        EXPECT_EQ(nullptr, BoundTexture(stage));
    }
}
} // namespace
