/*
 * Checks that rendering a Scene reaches a recording test device. A scene with a camera, a red
 * directional light and a custom render-queue object is drawn into a real back buffer. The test
 * then checks the global camera pointers, the recorded SetTransform and SetLight calls, the order
 * the queue parts ran in, and sampled pixel colours. QuadPart draws a lit white quad through the
 * device wrapper and appends its label to a shared vector, so the drawing order can be seen. A
 * second fixture puts an in-memory effect description in front of the main storage and checks that
 * the scene's TuningControl paths reach material technique variables, also after the effect is
 * reloaded.
 */
#include <Engine/Camera.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>


#include "MemoryStorage.h"
#include "SceneTestSupport.h"

namespace
{
// Vertex layout for D3DFVF_XYZ | D3DFVF_NORMAL: position, then normal. Its size is the stride
// given to DrawPrimitiveUP.
struct LitVertex
{
    float x, y, z;
    float nx, ny, nz;
};

// A quad in the scene's XZ plane facing -Y, drawn lit by the fixed-function pipeline
// with a white material; it notes the order it was drawn in.
class QuadPart : public RenderQueueObjectPart
{
public:
    // x0 and x1 bound the quad along X. The priority goes into the base-class m_nPriority that the
    // queue orders by. order is borrowed, not owned, and label is what Render appends to it.
    QuadPart(IDirect3DDevice9* device, float x0, float x1, int priority, std::vector<int>* order, int label)
        : m_pDevice(device), m_fX0(x0), m_fX1(x1), m_pOrder(order), m_nLabel(label)
    {
        m_nPriority = priority;
    }
    // A constant key for every part leaves priority as the only difference the tests give the
    // queue between parts.
    void UpdateSortKey() override { m_fSortKey = 0.0f; }
    void Render() override
    {
        // The label is recorded before any device work, so the order shows even if the draw itself
        // produces nothing.
        m_pOrder->push_back(m_nLabel);
        CDeviceManager* wrapper = CDeviceManager::GetInstance();
        // PushStates and PopStates bracket every state change here, so lighting, culling and depth
        // settings do not carry into later draws.
        wrapper->PushStates();
        wrapper->SetRenderState(D3DRS_LIGHTING, TRUE);
        wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        // With culling off and no depth test, the quad shows whatever its winding and whatever the
        // depth buffer holds.
        wrapper->SetRenderState(D3DRS_ZENABLE, FALSE);
        // Zero ambient means the colour comes only from the light, so the quad turns black once
        // the sun is disabled.
        wrapper->SetRenderState(D3DRS_AMBIENT, 0);
        // The output colour is the lit diffuse vertex colour, with no texture involved.
        wrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        wrapper->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
        D3DXMATRIX identity;
        D3DXMatrixIdentity(&identity);
        wrapper->SetTransform(D3DTS_WORLD, &identity);
        D3DMATERIAL9 material = {};
        // A white diffuse material makes the lit colour equal to the light's diffuse, which is
        // pure red with RedSun.
        material.Diffuse.r = material.Diffuse.g = material.Diffuse.b = material.Diffuse.a = 1.0f;
        m_pDevice->SetMaterial(&material);
        m_pDevice->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL);
        // The strip order (x0,-2), (x0,2), (x1,-2), (x1,2) at y=0 gives two triangles covering
        // x0..x1 by -2..2. The normal (0,-1,0) against a light direction of (0,1,0) gives N·(-D) =
        // 1, so the quad is fully lit.
        const LitVertex quad[4] = {{m_fX0, 0, -2, 0, -1, 0}, {m_fX0, 0, 2, 0, -1, 0},
                                   {m_fX1, 0, -2, 0, -1, 0}, {m_fX1, 0, 2, 0, -1, 0}};
        m_pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(LitVertex));
        wrapper->PopStates();
    }

private:
    IDirect3DDevice9* m_pDevice;
    float m_fX0, m_fX1;
    std::vector<int>* m_pOrder;
    int m_nLabel;
};

// GetPart returns addresses inside m_Parts, which a later emplace_back could reallocate. The tests
// therefore fill the vector before the object is queued.
class QuadObject : public RenderQueueObject
{
public:
    unsigned int GetPartCount() override { return static_cast<unsigned int>(m_Parts.size()); }
    RenderQueueObjectPart* GetPart(unsigned int index) override { return &m_Parts[index]; }
    std::vector<QuadPart> m_Parts;
};

ScenePack::Light RedSun()
{
    ScenePack::Light record;
    // Shines along its local -Z, which this matrix turns to world +Y.
    FillProperties(record.mutable_object(), "Sun", LookingAlongY(0, 0, 0));
    record.set_type(ScenePack::Light::DIRECTIONAL);
    // Every channel is zeroed first, so only the red diffuse set afterwards contributes. With a
    // white material and zero ambient, a lit surface reads 0xFF0000.
    for (ScenePack::Color* color : {record.mutable_diffuse(), record.mutable_specular(), record.mutable_ambient()})
    {
        color->set_r(0);
        color->set_g(0);
        color->set_b(0);
        color->set_a(1);
    }
    record.mutable_diffuse()->set_r(1);
    return record;
}

class SceneRender : public CSceneDeviceTest
{
protected:
    // A failed ASSERT here returns only from this helper, and the calling test carries on with
    // whatever pixels holds.
    void RenderFrame(Scene& scene, std::vector<DWORD>& pixels)
    {
        IDirect3DDevice9* real = m_pTestDevice->GetRealDevice();
        // 0xFF0000FF is opaque blue in ARGB. Pixels where nothing was drawn read back as 0x0000FF.
        real->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0);
        ASSERT_TRUE(SUCCEEDED(real->BeginScene()));
        scene.Render();
        real->EndScene();
        ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
    }
};

TEST_F(SceneRender, CameraLightsAndQueueReachTheDevice)
{
    Scene scene(m_pDevice);
    Camera* camera = new Camera("Camera01");
    // The camera sits 10 units below the y=0 quad and looks along +Y. An aspect of 1 scales X and
    // Z alike.
    camera->SetLocalMatrix(LookingAlongY(0, -10, 0));
    camera->SetAspect(1.0f);
    scene.AddObject(camera);
    Light* sun = new Light(RedSun());
    scene.AddObject(sun);
    scene.SetActiveCamera(camera);

    std::vector<int> order;
    QuadObject quads;
    // Only the right-hand side of the world (+X) is covered; the later band draws first.
    quads.m_Parts.emplace_back(m_pDevice, 1.0f, 5.0f, 200000, &order, 2);
    quads.m_Parts.emplace_back(m_pDevice, 1.0f, 5.0f, 100000, &order, 1);
    scene.GetRenderQueue().AddObject(&quads);

    std::vector<DWORD> pixels;
    RenderFrame(scene, pixels);

    // With an active camera, rendering installs it as the billboard, noise, projection-map,
    // environment-map and last-applied camera.
    EXPECT_EQ(camera, g_pBillboardCamera);
    EXPECT_EQ(camera, g_pNoiseCamera);
    EXPECT_EQ(static_cast<IViewCamera*>(camera), g_pProjectionMapCamera);
    EXPECT_EQ(static_cast<IViewCamera*>(camera), g_pEnvironmentMapCamera);
    EXPECT_EQ(camera, g_pLastAppliedCamera);
    EXPECT_EQ((std::vector<int>{1, 2}), order);

    // View and projection went to the device through the wrapper.
    D3DMATRIX view, projection;
    m_pTestDevice->GetRealDevice()->GetTransform(D3DTS_VIEW, &view);
    m_pTestDevice->GetRealDevice()->GetTransform(D3DTS_PROJECTION, &projection);
    ExpectMatrixNear(camera->GetViewMatrix(), D3DXMATRIX(&view._11));
    ExpectMatrixNear(camera->GetProjectionMatrix(), D3DXMATRIX(&projection._11));
    // Calls returns recorded calls of one kind in call order, so the view must be set before the
    // projection.
    const std::vector<Dev::TCall> transforms = Calls(Dev::Call_SetTransform);
    ASSERT_GE(transforms.size(), 2u);
    EXPECT_EQ(DWORD(D3DTS_VIEW), transforms[0].m_Args[0]);
    EXPECT_EQ(DWORD(D3DTS_PROJECTION), transforms[1].m_Args[0]);

    // The sun took slot 0, shining along world +Y.
    ASSERT_EQ(1u, Calls(Dev::Call_SetLight).size());
    EXPECT_EQ(0u, Calls(Dev::Call_SetLight)[0].m_Args[0]);
    D3DLIGHT9 slot0;
    m_pTestDevice->GetRealDevice()->GetLight(0, &slot0);
    EXPECT_EQ(D3DLIGHT_DIRECTIONAL, slot0.Type);
    EXPECT_NEAR(1.0f, slot0.Direction.y, 1e-6f);
    BOOL enabled = FALSE;
    m_pTestDevice->GetRealDevice()->GetLightEnable(0, &enabled);
    EXPECT_TRUE(enabled);
    EXPECT_EQ((std::vector<Light*>{sun}), scene.GetLightList()->GetActiveLights());

    // The lit quad shows red on the right of the frame, the clear colour on the left.
    EXPECT_EQ(0xFF0000u, m_pTestDevice->Pixel(pixels, 44, 32));
    EXPECT_EQ(0x0000FFu, m_pTestDevice->Pixel(pixels, 20, 32));
    EXPECT_EQ(0x0000FFu, m_pTestDevice->Pixel(pixels, 44, 4));

    // Switched off, the sun leaves the quad black.
    sun->m_bEnabled = false;
    RenderFrame(scene, pixels);
    EXPECT_EQ(0x000000u, m_pTestDevice->Pixel(pixels, 44, 32));
    // quads is declared after scene and so is destroyed first. It is removed here so the queue
    // does not keep its address.
    scene.GetRenderQueue().RemoveObject(&quads);
}

TEST_F(SceneRender, WithoutActiveCameraStillUpdatesLightsAndDraws)
{
    Scene scene(m_pDevice);
    Light* sun = new Light(RedSun());
    scene.AddObject(sun);
    Object* mover = new Object("Mover");
    // After Render, the world _43 of 3 shows the hierarchy is updated even with no active camera.
    mover->SetLocalMatrix(TranslationMatrix(1, 2, 3));
    scene.AddObject(mover);
    std::vector<int> order;
    QuadObject quads;
    quads.m_Parts.emplace_back(m_pDevice, 1.0f, 5.0f, 0, &order, 7);
    scene.GetRenderQueue().AddObject(&quads);

    std::vector<DWORD> pixels;
    RenderFrame(scene, pixels);
    EXPECT_EQ(nullptr, g_pLastAppliedCamera);
    // With no camera, no view transform may be sent to the device.
    for (const Dev::TCall& call : Calls(Dev::Call_SetTransform))
        EXPECT_NE(DWORD(D3DTS_VIEW), call.m_Args[0]);
    EXPECT_EQ(3.0f, mover->GetWorldMatrix()._43);
    EXPECT_EQ(1u, Calls(Dev::Call_SetLight).size());
    EXPECT_EQ((std::vector<int>{7}), order);
    scene.GetRenderQueue().RemoveObject(&quads);
}

// A vertex shader constant "Tint" whose x and y are tuned as "TintR" and "TintG", in a technique of the name.
std::string TunedDescription(const char* technique)
{
    // The shader copies register c4 into the output colour. Value "Variable:Tint" ties c4 to the
    // technique variable Tint, and ParamX and ParamY name the tunable values for its x and y. The
    // technique name is the argument, so a recompile can be recognised by the name.
    return std::string("<?xml version=\"1.0\"?>\n<Effect>\n<Name>TunedScene</Name>\n<Technique><Name>") + technique +
           "</Name><Pass>"
           "<VertexShaderConstant Register=\"4\" Type=\"Float4\" Value=\"Variable:Tint\" ParamX=\"TintR\" "
           "ParamY=\"TintG\"/>"
           "<VertexShader><Declaration><Stream><Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>"
           "</Stream></Declaration><Code><![CDATA[\nvs_1_1\ndcl_position v0\nmov oPos, v0\nmov oD0, c4\n]]></Code>"
           "</VertexShader></Pass></Technique>\n</Effect>\n";
}

// The scene with effect descriptions held in memory in front of the main storage.
class SceneEffects : public CSceneResourceTest
{
protected:
    void SetUp() override
    {
        // m_Files starts at version 1. The manager is deleted and created again so it reads the
        // main storage with these files in front, rather than an instance left by an earlier test.
        CSceneResourceTest::SetUp();
        m_Files.Add("TUNEDSCENE.XML", TunedDescription("T"), 1);
        GetMainStorage()->AddStorage(&m_Files, true);
        EffectManager::DeleteInstance();
        EffectManager::GetInstance(GetMainStorage());
    }
    void TearDown() override
    {
        // The manager is deleted before the storage it reads from is removed.
        EffectManager::DeleteInstance();
        GetMainStorage()->RemoveStorage(&m_Files);
        CSceneResourceTest::TearDown();
    }
    Material* AddMaterial(Scene& scene, const char* name, const char* effect)
    {
        // The material is handed to the scene, which keeps it for the test's lookups and tuning.
        Material* material = new Material();
        material->SetName(name);
        material->SetEffectNameTemplate(effect);
        scene.AddMaterial(material);
        return material;
    }
    static D3DXVECTOR4 Tint(Material* material)
    {
        // GetPassCount is called before the technique is read, and its count is discarded. Without
        // a technique the result is (-1,-1,-1,-1), which no expectation matches.
        material->GetPassCount();
        return material->GetTechnique() ? material->GetTechnique()->GetVariable("Tint").m_vValue
                                        : D3DXVECTOR4(-1, -1, -1, -1);
    }
    CTestMemoryStorage m_Files;
};

void Tune(TuningControl& tuning, const std::string& path, float value)
{
    *tuning.GetValuePtr(path) = value;
    // The value is written through the pointer first, so Notify finds the new value in place for
    // listeners.
    tuning.Notify(path);
}

// A tunable value of a material's effect is reached under "Scene.Materials.<name>.", bump materials of one
// group share "BumpMaterials.<group>.", and both hold after the effect is compiled again.
TEST_F(SceneEffects, MaterialValuesAreTunedUnderTheScenesPaths)
{
    Scene scene(m_pDevice);
    Material* glass = AddMaterial(scene, "Glass 01", "TunedScene");
    Material* brick1 = AddMaterial(scene, "Bump_Brick_01", "TunedScene");
    Material* brick2 = AddMaterial(scene, "Bump_Brick_02", "TunedScene");
    Material* alone = AddMaterial(scene, "Bump_Brick", "TunedScene");
    TuningControl tuning;
    // Names map to paths as this test shows. "Glass 01" becomes "Scene.Materials.Glass_01.".
    // Bump_Brick_01 and Bump_Brick_02 share "BumpMaterials.Brick.", without the scene prefix.
    // "Bump_Brick", having no trailing number, is reached as "Scene.Materials.Bump_Brick.".
    scene.RegisterTuning(&tuning, "Scene.");

    Tune(tuning, "Scene.Materials.Glass_01.TintR", 0.25f);
    EXPECT_EQ(D3DXVECTOR4(0.25f, 0, 0, 0), Tint(glass));
    // Tuning one material leaves the others at zero. Likewise, the group value below skips
    // "Bump_Brick", and tuning that one leaves the group alone.
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), Tint(brick1));
    Tune(tuning, "BumpMaterials.Brick.TintG", 0.5f);
    EXPECT_EQ(D3DXVECTOR4(0, 0.5f, 0, 0), Tint(brick1));
    EXPECT_EQ(D3DXVECTOR4(0, 0.5f, 0, 0), Tint(brick2));
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), Tint(alone));
    EXPECT_EQ(D3DXVECTOR4(0.25f, 0, 0, 0), Tint(glass));
    Tune(tuning, "Scene.Materials.Bump_Brick.TintR", 0.75f);
    EXPECT_EQ(D3DXVECTOR4(0.75f, 0, 0, 0), Tint(alone));
    EXPECT_EQ(D3DXVECTOR4(0, 0.5f, 0, 0), Tint(brick1));

    // The description changes on disk and is compiled again: the values reach the new techniques.
    m_Files.Add("TUNEDSCENE.XML", TunedDescription("Again"), 2);
    EffectManager::GetInstance(GetMainStorage())->ReloadChangedFiles();
    Tint(glass);
    ASSERT_NE(nullptr, glass->GetTechnique());
    EXPECT_EQ("Again", glass->GetTechnique()->GetName());
    Tune(tuning, "Scene.Materials.Glass_01.TintR", 0.125f);
    EXPECT_EQ(D3DXVECTOR4(0.125f, 0, 0, 0), Tint(glass));
    Tune(tuning, "BumpMaterials.Brick.TintR", 0.375f);
    EXPECT_EQ("Again", brick2->GetTechnique()->GetName());
    EXPECT_EQ(0.375f, Tint(brick1).x);
    EXPECT_EQ(0.375f, Tint(brick2).x);
    // "Bump_Brick" keeps 0.75 from before the reload, so tuned values carry over to the recompiled
    // technique.
    EXPECT_EQ(0.75f, Tint(alone).x);
}

} // namespace
