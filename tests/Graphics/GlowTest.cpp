// The glow on a real Wine device: its tuning keys, its occluder list and the materials its
// occluders draw with, the blurred glow picture added over the frame, the whole-viewport
// fall-back and device resets.
#include <Engine/Glow.h>

#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Mesh.h>
#include <Engine/ManagedTexture.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DeviceWrapperTest.h"
#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "SceneTestSupport.h"

namespace
{
int Grey(DWORD pixel)
{
    return (int((pixel >> 16) & 0xFF) + int((pixel >> 8) & 0xFF) + int(pixel & 0xFF)) / 3;
}

// A value edited in the tree, then announced.
void Change(TuningControl& tuning, const std::string& key, float value)
{
    *tuning.GetValuePtr(key) = value;
    tuning.Notify(key);
}

TEST(GlowSetup, TuningKeysDefaultsAndHandlers)
{
    TuningControl tuning;
    *tuning.GetValuePtrWithDefault(0.0f, "Glow.NumAdds") = 1.0f; // present keys keep their value
    *tuning.GetValuePtrWithDefault(0.0f, "Glow.IterNum") = 3.0f;
    *tuning.GetValuePtrWithDefault(0.0f, "Glow.StepNum") = 9.0f;
    *tuning.GetValuePtrWithDefault(0.0f, "Glow.Disp") = 0.003f;
    Glow glow;
    EXPECT_FALSE(glow.IsEnabled());
    EXPECT_TRUE(glow.GetUseTextureSpaceOptimization());
    glow.RegisterTuning(&tuning, "Glow");

    struct
    {
        const char* m_Key;
        float m_Value;
    } const keys[] = {{"Glow.TotalBlur", 10.0f},
                      {"Glow.NumAdds", 1.0f},
                      {"Glow.ViewportExtents.Left", 0.1f},
                      {"Glow.ViewportExtents.Top", 0.1f},
                      {"Glow.ViewportExtents.Right", 0.1f},
                      {"Glow.ViewportExtents.Bottom", 0.1f},
                      {"Glow.UseTextureSpaceOptimization", 1.0f},
                      {"Glow.DrawSource", 0.0f},
                      {"Glow.ModulateFactor", 1.0f},
                      {"Glow.UseAdvancedSettings", 0.0f}};
    for (const auto& key : keys)
    {
        EXPECT_TRUE(tuning.Exists(key.m_Key)) << key.m_Key;
        EXPECT_FLOAT_EQ(key.m_Value, *tuning.GetValuePtr(key.m_Key)) << key.m_Key;
    }
    EXPECT_EQ(10, glow.GetTotalBlur());
    EXPECT_EQ(1, glow.GetNumAdds());
    EXPECT_FLOAT_EQ(0.1f, glow.GetViewportExtents()[3]);

    // Changes reach the glow through the bound handlers.
    Change(tuning, "Glow.TotalBlur", 80.7f);
    Change(tuning, "Glow.NumAdds", 2.0f);
    Change(tuning, "Glow.DrawSource", 0.6f);
    Change(tuning, "Glow.UseTextureSpaceOptimization", 0.0f);
    Change(tuning, "Glow.UseAdvancedSettings", 1.0f);
    Change(tuning, "Glow.ViewportExtents.Left", 0.2f);
    EXPECT_EQ(80, glow.GetTotalBlur());
    EXPECT_EQ(2, glow.GetNumAdds());
    EXPECT_TRUE(glow.GetDrawSource());
    EXPECT_FALSE(glow.GetUseTextureSpaceOptimization());
    EXPECT_TRUE(glow.GetUseAdvancedSettings());
    EXPECT_FLOAT_EQ(0.2f, glow.GetViewportExtents()[0]);
    EXPECT_FLOAT_EQ(0.1f, glow.GetViewportExtents()[1]);
    Change(tuning, "Glow.DrawSource", 0.4f);
    EXPECT_FALSE(glow.GetDrawSource()) << "draw source is on above 0.5 only";
}

TEST(GlowSetup, OccludersNeedMeshesAndLeaveInOrder)
{
    Glow glow;
    GeomObject empty("Empty");
    glow.AddOccluder(&empty);
    glow.AddOccluder(nullptr);
    EXPECT_TRUE(glow.GetOccluders().empty()) << "objects without meshes are not occluders";
    glow.AddObject(nullptr);
    glow.AddObject(&empty);
    EXPECT_EQ(2u, glow.GetObjects().size()) << "any glow object is taken";

    // The depth materials: a plain one and one marked for a diffuse-alpha map.
    ASSERT_NE(nullptr, glow.GetDepthMaterial());
    ASSERT_NE(nullptr, glow.GetAlphaDepthMaterial());
    EXPECT_FALSE(glow.GetDepthMaterial()->HasAlphaMap());
    EXPECT_TRUE(glow.GetAlphaDepthMaterial()->HasAlphaMap());
    EXPECT_EQ(0.0f, glow.GetDepthMaterial()->GetColours().Diffuse.r);
    Material replacement;
    glow.SetDepthMaterial(&replacement);
    EXPECT_EQ(&replacement, glow.GetDepthMaterial());
}

class CGlowTest : public CSceneDeviceTest
{
protected:
    static const UINT Size = 64;

    // A white square drawn into the glow target by the post-object callback.
    void AddSquare(Glow& glow)
    {
        glow.AddPostObjectCallback([this]() {
            const D3DRECT square = {24, 24, 40, 40};
            m_pDevice->Clear(1, &square, D3DCLEAR_TARGET, 0xFFFFFFFF, 1.0f, 0);
            ++m_nCallbacks;
        });
    }

    // Draws a grey frame with the glow on top; pixels in the frame.
    void DrawFrame(Glow& glow, CRenderFrame& frame)
    {
        frame.Begin(0xFF202020);
        glow.Render();
        ASSERT_TRUE(frame.End());
    }

    int m_nCallbacks = 0;
};
} // namespace

TEST_F(CGlowTest, GlowingSquareGetsAHalo)
{
    Glow glow;
    ASSERT_EQ(S_OK, glow.Init(m_pDevice, Size, Size, Size));
    EXPECT_TRUE(glow.IsEnabled());
    ASSERT_NE(nullptr, glow.GetBlur());
    AddSquare(glow);
    glow.SetUseTextureSpaceOptimization(false);
    glow.SetViewportExtents(0.3f, 0.3f, 0.3f, 0.3f);
    glow.SetTotalBlur(105);
    glow.SetNumAdds(1);
    int postOccluder = 0;
    glow.AddPostOccluderCallback([&postOccluder]() { ++postOccluder; });

    CRenderFrame frame(m_pDevice, Size, Size);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF202020);
    D3DVIEWPORT9 before = {};
    m_pDevice->GetViewport(&before);
    glow.Render();
    D3DVIEWPORT9 after = {};
    m_pDevice->GetViewport(&after);
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(before.Width, after.Width);
    EXPECT_EQ(1, m_nCallbacks);
    EXPECT_EQ(1, postOccluder) << "occluders are drawn when the target has a depth surface of its own";

    // Without the optimisation the extents are ignored: the whole viewport.
    const RECT& rect = glow.GetDestinationRect();
    EXPECT_EQ(0, rect.left);
    EXPECT_EQ(0, rect.top);
    EXPECT_EQ(LONG(Size), rect.right);
    EXPECT_EQ(LONG(Size), rect.bottom);
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    EXPECT_TRUE(identity == glow.GetTextureSpaceMatrix());

    ASSERT_NE(nullptr, glow.GetBlurredTexture());
    EXPECT_GT(Grey(frame.Pixel(32, 32)), 0x20 + 100) << "the square glows";
    EXPECT_GT(Grey(frame.Pixel(42, 32)), 0x20) << "halo beside the square";
    EXPECT_GT(Grey(frame.Pixel(32, 21)), 0x20) << "halo above the square";
    EXPECT_EQ(0x202020u, frame.Pixel(2, 2)) << "the frame is untouched far from the glow";

    // Two additions add about twice the light.
    const int once = Grey(frame.Pixel(42, 32)) - 0x20;
    glow.SetNumAdds(2);
    DrawFrame(glow, frame);
    EXPECT_GT(Grey(frame.Pixel(42, 32)) - 0x20, once + once / 2);
    ASSERT_TRUE(frame.Save("Glow.png"));

    // No additions and no source: nothing is added, but the target is still drawn.
    glow.SetNumAdds(0);
    DrawFrame(glow, frame);
    EXPECT_EQ(0x202020u, frame.Pixel(32, 32));
    EXPECT_EQ(3, m_nCallbacks);
    // The unblurred picture alone: the square exactly, no halo.
    glow.SetDrawSource(true);
    DrawFrame(glow, frame);
    EXPECT_EQ(0xFFFFFFu, frame.Pixel(32, 32));
    EXPECT_EQ(0x202020u, frame.Pixel(44, 32));
}

TEST_F(CGlowTest, MissingObjectsUseTheWholeViewport)
{
    Glow glow;
    ASSERT_EQ(S_OK, glow.Init(m_pDevice, Size, Size, Size));
    AddSquare(glow);
    glow.AddObject(nullptr);
    glow.AddObject(nullptr);
    glow.SetViewportExtents(0.0f, 0.0f, 0.0f, 0.0f);
    glow.SetTotalBlur(105);
    glow.SetNumAdds(1);
    CRenderFrame frame(m_pDevice, Size, Size);
    DrawFrame(glow, frame);
    const RECT& rect = glow.GetDestinationRect();
    EXPECT_EQ(0, rect.left);
    EXPECT_EQ(LONG(Size), rect.right);
    EXPECT_EQ(LONG(Size), rect.bottom);
    EXPECT_GT(Grey(frame.Pixel(32, 32)), 0x20 + 100);

    // Extents widen the rectangle past the screen; the projection is zoomed out to match.
    glow.SetViewportExtents(0.25f, 0.25f, 0.25f, 0.25f);
    DrawFrame(glow, frame);
    EXPECT_EQ(-16, glow.GetDestinationRect().left);
    EXPECT_EQ(80, glow.GetDestinationRect().right);
    EXPECT_NEAR(1.0f / 1.5f, glow.GetTextureSpaceMatrix()._11, 1e-6);
    EXPECT_GT(Grey(frame.Pixel(32, 32)), 0x20 + 60) << "the glow picture is stretched over the wider rectangle";
}

TEST_F(CGlowTest, FailedInitLeavesTheGlowOff)
{
    Glow glow;
    EXPECT_NE(S_OK, glow.Init(nullptr, Size, Size, Size));
    EXPECT_FALSE(glow.IsEnabled());

    m_pDevice->FailCall(CCountingDevice::Call_GetRenderTarget, D3DERR_INVALIDCALL);
    Glow second;
    EXPECT_NE(S_OK, second.Init(m_pDevice, Size, Size, Size));
    m_pDevice->StopFailing();
    EXPECT_FALSE(second.IsEnabled());
}

TEST_F(CGlowTest, GlowDrawsAgainAfterADeviceReset)
{
    Glow glow;
    ASSERT_EQ(S_OK, glow.Init(m_pDevice, Size, Size, 32));
    AddSquare(glow);
    glow.SetUseTextureSpaceOptimization(false);
    glow.SetTotalBlur(105);
    glow.SetNumAdds(1);

    for (const char* when : {"before the reset", "after the reset"})
    {
        m_pDevice->BeginScene();
        m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF202020, 1.0f, 0);
        glow.Render();
        m_pDevice->EndScene();
        std::vector<DWORD> back;
        ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(back)) << when;
        EXPECT_GT(Grey(m_pTestDevice->Pixel(back, 32, 32)), 0x20 + 100) << when;
        EXPECT_EQ(0x202020u, m_pTestDevice->Pixel(back, 2, 2)) << when;
        if (when[0] == 'b')
        {
            ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()))
                << "every default-pool target of the glow was let go";
        }
    }
}

namespace
{
class CGlowOccluderTest : public CSceneResourceTest
{
};
} // namespace

// Occluders draw into depth with the glow's flat materials, except meshes skinned in the vertex
// shader, which keep their own material (and effect) for the draw.
TEST_F(CGlowOccluderTest, HardwareSkinnedMeshesKeepTheirOwnMaterial)
{
    const UINT Size = 64;
    Glow glow;
    ASSERT_EQ(S_OK, glow.Init(m_pDevice, Size, Size, Size));
    glow.SetUseTextureSpaceOptimization(false);

    // The mesh's own material draws nothing, the stand-in depth material one pass.
    Material own;
    own.SetPassCountOverride(true, 0);
    Material depth;
    depth.SetPassCountOverride(true, 1);
    glow.SetDepthMaterial(&depth);
    GeomObject occluder("Occluder");
    Mesh* mesh = new Mesh(BoxRecord("", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1)), nullptr, &occluder, 0, true);
    occluder.AddMesh(mesh);
    D3DXMatrixIdentity(&occluder.GetWorldMatrix());
    mesh->m_bVisibilityTest = false;
    mesh->SetMaterial(&own);
    glow.AddOccluder(&occluder);

    unsigned occluderDraws = 0;
    glow.AddPostOccluderCallback([this, &occluderDraws]() {
        occluderDraws = m_pDevice->Count(Dev::Call_DrawIndexedPrimitive);
    });
    struct
    {
        bool m_bHardwareSkinning;
        bool m_bDrawn;
    } const cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases)
    {
        mesh->SetEnableHardwareSkinning(c.m_bHardwareSkinning);
        m_pDevice->ResetCounts();
        m_pDevice->BeginScene();
        glow.Render();
        m_pDevice->EndScene();
        EXPECT_EQ(c.m_bDrawn, occluderDraws > 0) << "hardware skinning " << c.m_bHardwareSkinning;
        EXPECT_EQ(&own, mesh->GetMaterial()) << "the own material is back after the pass";
    }
}

// A hidden geometry object with a plain mesh and an alpha-tested one, as occluder: it is drawn
// although hidden (its geometry child too) and hidden again after the pass; the plain mesh draws with
// the depth material, the alpha-tested one with the alpha depth material, which takes the mesh's
// alpha texture, its coordinate set and its alpha reference.
TEST_F(CGlowOccluderTest, HiddenOccludersDrawPlainAndAlphaTestedMeshesWithTheirDepthMaterials)
{
    const UINT Size = 64;
    Glow glow;
    ASSERT_EQ(S_OK, glow.Init(m_pDevice, Size, Size, Size));
    glow.SetUseTextureSpaceOptimization(false);
    // One draw for the depth material's pass, two for the alpha depth material's.
    Material depth;
    depth.SetPassCountOverride(true, 1);
    glow.SetDepthMaterial(&depth);
    ASSERT_NE(nullptr, glow.GetAlphaDepthMaterial());
    glow.GetAlphaDepthMaterial()->SetPassCountOverride(true, 2);

    IDirect3DTexture9* alphaTexture = nullptr;
    ASSERT_TRUE(SUCCEEDED(m_pTestDevice->GetRealDevice()->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                                                                      &alphaTexture, nullptr)));
    Material plain, alphaTested;
    plain.SetPassCountOverride(true, 0);
    alphaTested.SetPassCountOverride(true, 0);
    alphaTested.SetMapUsed(MapKind_DiffuseAlpha, true);
    alphaTested.GetMap(MapKind_DiffuseAlpha)->AddTexture(alphaTexture);
    alphaTested.GetMap(MapKind_DiffuseAlpha)->SetTexCoordIndex(1);
    alphaTested.SetAlphaRef(77);

    GeomObject occluder("Occluder");
    GeomObject* child = new GeomObject("OccluderPart");
    occluder.AddChild(child);
    Material* materials[2] = {&plain, &alphaTested};
    for (Material* material : materials)
    {
        Mesh* mesh = new Mesh(BoxRecord("", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1)), nullptr, &occluder, 0, true);
        mesh->m_bVisibilityTest = false;
        mesh->SetMaterial(material);
        occluder.AddMesh(mesh);
    }
    D3DXMatrixIdentity(&occluder.GetWorldMatrix());
    occluder.SetVisible(false, true);
    glow.AddOccluder(&occluder);

    unsigned occluderDraws = 0;
    glow.AddPostOccluderCallback([this, &occluderDraws]() {
        occluderDraws = m_pDevice->Count(Dev::Call_DrawIndexedPrimitive);
    });
    m_pDevice->ResetCounts();
    m_pDevice->BeginScene();
    glow.Render();
    m_pDevice->EndScene();
    EXPECT_EQ(3u, occluderDraws);
    EXPECT_FALSE(occluder.IsVisible());
    EXPECT_FALSE(child->IsVisible());
    EXPECT_EQ(&plain, occluder.GetMesh(0)->GetMaterial());
    EXPECT_EQ(&alphaTested, occluder.GetMesh(1)->GetMaterial());
    Map* taken = glow.GetAlphaDepthMaterial()->GetMap(MapKind_DiffuseAlpha);
    ASSERT_EQ(1u, taken->GetTextureCount());
    EXPECT_EQ(alphaTexture, taken->GetTextures()[0]);
    EXPECT_EQ(1u, taken->GetTexCoordIndex());
    EXPECT_EQ(77, glow.GetAlphaDepthMaterial()->GetAlphaRef());

    // Shown, it stays shown.
    occluder.SetVisible(true, true);
    m_pDevice->BeginScene();
    glow.Render();
    m_pDevice->EndScene();
    EXPECT_TRUE(occluder.IsVisible());
    EXPECT_TRUE(child->IsVisible());
    occluder.RemoveChild(child);
    delete child;
    alphaTested.GetMap(MapKind_DiffuseAlpha)->ClearTextures();
    taken->ClearTextures();
    alphaTexture->Release();
}

namespace
{
// A flat colour drawn through the world, view and projection the material binds by name.
std::string FlatDescription(const std::string& name, const char* colour)
{
    return "<?xml version=\"1.0\"?>\n<Effect>\n<Name>" + name +
           "</Name>\n<Technique><Name>Flat</Name><Pass>"
           "<RenderState State=\"CullMode\" Value=\"None\"/>"
           "<RenderState State=\"ZEnable\" Value=\"TRUE\"/>"
           "<VertexShaderConstant Register=\"0\" Type=\"Matrix\" Value=\"Variable:WorldViewProjectionMatrix\"/>"
           "<VertexShader><Declaration><Stream>"
           "<Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>"
           "<Register Number=\"1\" Type=\"Float3\" Semantics=\"Normal\"/>"
           "</Stream></Declaration><Code><![CDATA[\nvs_1_1\ndef c4, " +
           colour +
           "\ndcl_position v0\nm4x4 oPos, v0, c0\nmov oD0, c4\n]]></Code></VertexShader>"
           "<PixelShader><Code><![CDATA[\nps_2_0\ndcl v0\nmov oC0, v0\n]]></Code></PixelShader>"
           "</Pass></Technique>\n</Effect>\n";
}

// Glow objects that are real geometry objects: meshes with materials of their own, seen by a camera.
class CGlowObjectTest : public CSceneResourceTest
{
protected:
    static const UINT Size = 64;

    void SetUp() override
    {
        CSceneResourceTest::SetUp();
        m_Files.Add("GLOWRED.XML", FlatDescription("GlowRed", "1, 0, 0, 1"));
        m_Files.Add("GLOWGREEN.XML", FlatDescription("GlowGreen", "0, 1, 0, 1"));
        // What the glow's plain depth material finds: the default template, no maps.
        m_Files.Add("BASICPLAIN.XML", FlatDescription("BasicPlain", "0, 0, 0, 1"));
        GetMainStorage()->AddStorage(&m_Files, true);
        EffectManager::DeleteInstance();
        EffectManager::GetInstance(GetMainStorage());
    }

    void TearDown() override
    {
        EffectManager::DeleteInstance();
        GetMainStorage()->RemoveStorage(&m_Files);
        CSceneResourceTest::TearDown();
    }

    // A box mesh of the object drawn by the material.
    void AddBox(GeomObject& object, Material& material, const D3DXVECTOR3& low, const D3DXVECTOR3& high)
    {
        Mesh* mesh = new Mesh(BoxRecord("", low, high), nullptr, &object, object.GetNumMeshes(), true);
        mesh->m_bVisibilityTest = false;
        mesh->SetMaterial(&material);
        object.AddMesh(mesh);
    }

    CTestMemoryStorage m_Files;
};
} // namespace

// A hidden geometry object as glow object: drawn into the glow picture with each mesh's own material (red
// left, green right), although hidden; the texture-space zoom onto its screen rectangle puts the picture back
// where the object is; afterwards the object and its geometry child have the object's own visibility again.
// A hidden occluder in front of one box takes it out of the glow picture.
TEST_F(CGlowObjectTest, HiddenObjectGlowsWithItsOwnMaterialsWhereTheCameraSeesIt)
{
    Material red, green;
    red.SetEffectNameTemplate("GlowRed");
    green.SetEffectNameTemplate("GlowGreen");
    ASSERT_EQ(1, red.GetPassCount());
    ASSERT_EQ(1, green.GetPassCount());

    GeomObject lamp("Lamp");
    AddBox(lamp, red, D3DXVECTOR3(-2, -0.5f, -1), D3DXVECTOR3(-0.5f, 0.5f, 1));
    AddBox(lamp, green, D3DXVECTOR3(0.5f, -0.5f, -1), D3DXVECTOR3(2, 0.5f, 1));
    D3DXMatrixIdentity(&lamp.GetWorldMatrix());
    GeomObject* part = new GeomObject("LampPart");
    lamp.AddChild(part);
    D3DXMatrixIdentity(&part->GetWorldMatrix());

    // Ten units in front of the lamp, looking at it along +Y.
    Camera camera("Eye");
    camera.SetLocalMatrix(LookingAlongY(0, -10, 0));
    camera.GetWorldMatrix() = LookingAlongY(0, -10, 0);
    camera.SetFov(0.8f);
    camera.SetAspect(1.0f);
    camera.SetNearPlane(1.0f);
    camera.SetFarPlane(100.0f);

    Glow glow;
    ASSERT_EQ(S_OK, glow.Init(m_pDevice, Size, Size, Size));
    glow.AddObject(&lamp);
    glow.SetViewportExtents(0.1f, 0.1f, 0.1f, 0.1f);
    glow.SetTotalBlur(105);

    // The lamp's screen rectangle as the camera projects its corners.
    camera.Apply(m_pDevice);
    D3DXMATRIX viewProjection = camera.GetViewMatrix() * camera.GetProjectionMatrix();
    float left = 1e9f, right = -1e9f, top = 1e9f, bottom = -1e9f;
    for (int corner = 0; corner < 8; ++corner)
    {
        const D3DXVECTOR3 point(corner & 1 ? 2.0f : -2.0f, corner & 2 ? 0.5f : -0.5f, corner & 4 ? 1.0f : -1.0f);
        D3DXVECTOR3 screen;
        D3DXVec3TransformCoord(&screen, &point, &viewProjection);
        left = std::min(left, (screen.x * 0.5f + 0.5f) * Size);
        right = std::max(right, (screen.x * 0.5f + 0.5f) * Size);
        top = std::min(top, (0.5f - screen.y * 0.5f) * Size);
        bottom = std::max(bottom, (0.5f - screen.y * 0.5f) * Size);
    }
    ASSERT_LT(right - left, float(Size) * 0.7f) << "the lamp fills part of the view";
    // The middle row, a column over each box.
    const UINT y = UINT((top + bottom) / 2);
    const UINT redX = UINT(left + (right - left) * 0.15f), greenX = UINT(right - (right - left) * 0.15f);
    CRenderFrame frame(m_pDevice, Size, Size);
    ASSERT_TRUE(frame.IsValid());

    // Visibility before and after the glow pass: the object's own flag, and its geometry child takes it too.
    struct Case
    {
        bool zoom;
        bool lampVisible, partVisible;
        bool partAfter;
    } const cases[] = {
        {false, false, false, false},
        {true, false, false, false},
        {true, true, true, true},
        {true, false, true, false},
    };
    for (const Case& c : cases)
    {
        const std::string what = std::string(c.zoom ? "zoomed" : "whole view") + (c.lampVisible ? " shown" : " hidden") +
                                 (c.partVisible ? ", part shown" : ", part hidden");
        lamp.SetVisible(c.lampVisible, false);
        part->SetVisible(c.partVisible, true);
        glow.SetUseTextureSpaceOptimization(c.zoom);
        // The unblurred picture alone: the glow target as it was drawn.
        glow.SetDrawSource(true);
        glow.SetNumAdds(0);
        frame.Begin(0xFF202020);
        camera.Apply(m_pDevice);
        glow.Render();
        ASSERT_TRUE(frame.End());
        if (&c == &cases[1])
        {
            ASSERT_TRUE(frame.Save("GlowObject.png"));
        }
        EXPECT_EQ(c.lampVisible, lamp.IsVisible()) << what;
        EXPECT_EQ(c.partAfter, part->IsVisible()) << what;

        const RECT& rect = glow.GetDestinationRect();
        if (c.zoom)
        {
            EXPECT_NEAR(left - 0.1f * Size, float(rect.left), 1.0f) << what;
            EXPECT_NEAR(right + 0.1f * Size, float(rect.right), 1.0f) << what;
            EXPECT_NEAR(top - 0.1f * Size, float(rect.top), 1.0f) << what;
            EXPECT_NEAR(bottom + 0.1f * Size, float(rect.bottom), 1.0f) << what;
        }
        else
        {
            EXPECT_EQ(0, rect.left) << what;
            EXPECT_EQ(LONG(Size), rect.right) << what;
        }
        // Red over the left box, green over the right one, the frame between and around them.
        EXPECT_EQ(0xFF2020u, frame.Pixel(redX, y)) << what << std::hex << " " << frame.Pixel(redX, y);
        EXPECT_EQ(0x20FF20u, frame.Pixel(greenX, y)) << what << std::hex << " " << frame.Pixel(greenX, y);
        EXPECT_EQ(0x202020u, frame.Pixel(Size / 2, y)) << what;
        EXPECT_EQ(0x202020u, frame.Pixel(redX, UINT(top) - 3)) << what;
        EXPECT_EQ(0x202020u, frame.Pixel(2, 2)) << what;
    }

    // A hidden occluder in front of the red box hides it in the glow picture, and stays hidden.
    GeomObject wall("Wall");
    Material unused;
    AddBox(wall, unused, D3DXVECTOR3(-2.5f, -3, -1.5f), D3DXVECTOR3(-0.2f, -2, 1.5f));
    D3DXMatrixIdentity(&wall.GetWorldMatrix());
    wall.SetVisible(false, true);
    glow.AddOccluder(&wall);
    lamp.SetVisible(false, true);
    frame.Begin(0xFF202020);
    camera.Apply(m_pDevice);
    glow.Render();
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(0x202020u, frame.Pixel(redX, y)) << std::hex << frame.Pixel(redX, y);
    EXPECT_EQ(0x20FF20u, frame.Pixel(greenX, y)) << std::hex << frame.Pixel(greenX, y);
    EXPECT_FALSE(wall.IsVisible());
    EXPECT_FALSE(lamp.IsVisible());
    glow.RemoveOccluder(&wall);

    // Blurred and added: the light spreads past the boxes' edges.
    glow.SetDrawSource(false);
    glow.SetNumAdds(1);
    frame.Begin(0xFF202020);
    camera.Apply(m_pDevice);
    glow.Render();
    ASSERT_TRUE(frame.End());
    EXPECT_GT(int((frame.Pixel(UINT(left) - 2, y) >> 16) & 0xFF), 0x20) << "red halo left of the lamp";
    EXPECT_GT(int((frame.Pixel(UINT(right) + 1, y) >> 8) & 0xFF), 0x20) << "green halo right of the lamp";

    // Over the whole view the blur works only around the glow objects' screen rectangle; the blurred
    // picture is the one of a blur over the whole target (which a callback, drawing anywhere, asks for).
    // The lamp from ten units away, and a bar that runs from behind the eye to far before it, beside
    // the view's axis: its corners before the near plane alone would give a narrow rectangle.
    GeomObject bar("Bar");
    AddBox(bar, red, D3DXVECTOR3(0.5f, -3, -0.1f), D3DXVECTOR3(0.7f, 5, 0.1f));
    D3DXMatrixIdentity(&bar.GetWorldMatrix());
    const struct
    {
        GeomObject* m_pObject;
        float m_fEyeY;
    } views[] = {{&lamp, -10.0f}, {&bar, 0.0f}};
    // All built before any draws: every blur's construction draws the offsets that all of them share.
    Glow checks[2][2];
    for (int v = 0; v < 2; ++v)
        for (int whole = 0; whole < 2; ++whole)
        {
            Glow& check = checks[v][whole];
            ASSERT_EQ(S_OK, check.Init(m_pDevice, Size, Size, Size));
            check.AddObject(views[v].m_pObject);
            check.SetTotalBlur(105);
            check.SetUseTextureSpaceOptimization(false);
            if (whole)
                check.AddPostObjectCallback([]() {});
        }
    std::vector<DWORD> blurred[2][2];
    for (int v = 0; v < 2; ++v)
    {
        const D3DXMATRIX eye = LookingAlongY(0, views[v].m_fEyeY, 0);
        camera.SetLocalMatrix(eye);
        camera.GetWorldMatrix() = eye;
        for (int whole = 0; whole < 2; ++whole)
        {
            frame.Begin(0xFF202020);
            camera.Apply(m_pDevice);
            checks[v][whole].Render();
            ASSERT_TRUE(frame.End());
            ASSERT_NE(nullptr, checks[v][whole].GetBlurredTexture());
            blurred[v][whole] = ReadTextureLevel(m_pDevice, checks[v][whole].GetBlurredTexture());
        }
        const std::vector<DWORD>& bounded = blurred[v][0];
        EXPECT_EQ(blurred[v][1], bounded) << views[v].m_pObject->GetName();
        EXPECT_TRUE(std::any_of(bounded.begin(), bounded.end(), [](DWORD p) { return (p & 0xFFFFFF) != 0; }));
        EXPECT_EQ(0xFF000000u, bounded[2 * Size + 2]) << "far from the object the blur leaves its clear";
    }
    lamp.RemoveChild(part);
    delete part;
}
