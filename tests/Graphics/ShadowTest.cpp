// Projection shadows and shadow boxes on a real Wine device.
#include <Engine/BlurRender.h>
#include <Engine/BufferManager.h>
#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/RenderToTexture.h>
#include <Engine/Scene.h>
#include <Engine/Shadows.h>
#include <Engine/Storage.h>
#include <Engine/TexMap.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "CountingDevice.h"
#include "MemoryStorage.h"
#include "TextureFiles.h"
#include "DeviceWrapperTest.h"
#include "SceneTestSupport.h"
#include "RenderFrame.h"
#include "Scene.pb.h"

namespace
{
// Side of the shadow render target and of the frame, in pixels.
const UINT Size = 256;


// Each test gets its own Scene on the counting device; the scene is destroyed before the base
// TearDown so its objects go first.
class ShadowTest : public CSceneResourceTest
{
protected:
    // The testing timer lets Step choose how far each Update moves the clock.
    static void SetUpTestSuite() { EnableTestingTimer(); }
    void SetUp() override
    {
        CSceneResourceTest::SetUp();
        m_pScene.reset(new Scene(m_pDevice));
    }
    void TearDown() override
    {
        m_pScene.reset();
        CSceneResourceTest::TearDown();
    }
    GeomObject* AddBox(const char* name, const D3DXVECTOR3& low, const D3DXVECTOR3& high, bool material = false)
    {
        // Builds a box mesh from two corner points in a new object added to the scene. With the
        // flag set, the mesh gets its own named material with diffuse 0.8, 0.6, 0.4 and ambient
        // 0.5, which the scene also holds.
        GeomObject* object = new GeomObject(name);
        Mesh* mesh = new Mesh(BoxRecord("", low, high), nullptr, object, 0, true);
        object->AddMesh(mesh);
        // Without a material the mesh draws with the states it finds.
        mesh->DetachMaterial();
        if (material)
        {
            Material* m = new Material();
            m->SetName(std::string(name) + "Paint");
            D3DMATERIAL9 colours = {};
            colours.Diffuse = D3DXCOLOR(0.8f, 0.6f, 0.4f, 1.0f);
            colours.Ambient = D3DXCOLOR(0.5f, 0.5f, 0.5f, 1.0f);
            colours.Specular = D3DXCOLOR(0.2f, 0.2f, 0.2f, 1.0f);
            colours.Power = 8.0f;
            m->SetColours(colours);
            m_pScene->AddMaterial(m);
            mesh->SetMaterial(m);
        }
        // Identity world matrix: a box sits where its corners say until a test translates it.
        D3DXMatrixIdentity(&object->GetWorldMatrix());
        m_pScene->AddObject(object);
        return object;
    }
    // Sets the timer speed to the step and updates once; the fade test relies on each call
    // advancing time by that many seconds, so three steps of 0.1 use up a 0.3 s fade.
    static void Step(double seconds)
    {
        GetGlobalTimer()->SetSpeed(static_cast<float>(seconds));
        GetGlobalTimer()->Update();
    }
    std::unique_ptr<Scene> m_pScene;
};

// The 8-bit channel at the given shift: 16 for red, 8 for green, 0 for blue.
int Channel(DWORD pixel, int shift)
{
    return int((pixel >> shift) & 0xFF);
}
} // namespace

TEST_F(ShadowTest, BoxCastsASoftShadowOnTheGround)
{
    // The ground's top face lies at z 0, the caster at 9..11 above it, and both cameras are placed
    // at z 50.
    GeomObject* ground = AddBox("Ground", D3DXVECTOR3(-50, -50, -1), D3DXVECTOR3(50, 50, 0));
    GeomObject* caster = AddBox("Caster", D3DXVECTOR3(-5, -5, 9), D3DXVECTOR3(5, 5, 11));
    Camera shadowCamera("Cam_shadow01"), eye("Eye");
    D3DXMatrixTranslation(&shadowCamera.GetWorldMatrix(), 0, 0, 50);
    D3DXMatrixTranslation(&eye.GetWorldMatrix(), 0, 0, 50);
    shadowCamera.SetFov(0.8f);
    shadowCamera.SetAspect(1.0f);
    shadowCamera.UpdateProjection();
    eye.SetAspect(1.0f);
    eye.UpdateProjection();

    // The caster into a grey target from the shadow camera, in the shadow colour.
    CRenderToTexture target;
    ASSERT_EQ(D3D_OK, target.Create(m_pDevice, false, Size, Size, D3DFMT_A8R8G8B8));
    m_pDevice->BeginScene();
    ASSERT_EQ(D3D_OK, target.BeginRender(false));
    // The target is cleared to mid grey because the shadow blend doubles source times destination:
    // 0x80 gives about 2 x 0.5 = 1 and leaves the ground as it is, while darker texels darken it.
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0x80808080, 1.0f, 0);
    shadowCamera.Apply(m_pDevice);
    m_pManager->PushStates();
    m_pManager->SetRenderState(D3DRS_ZENABLE, FALSE);
    m_pManager->SetRenderState(D3DRS_LIGHTING, TRUE);
    // With Z off and only ambient light on a white-ambient material, every caster pixel takes the
    // ambient colour 0.21, 0.25, 0.31 whatever its normals.
    m_pManager->SetRenderState(D3DRS_AMBIENT, D3DCOLOR_COLORVALUE(0.21f, 0.25f, 0.31f, 1.0f));
    m_pManager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    m_pManager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
    D3DMATERIAL9 flat = {};
    flat.Ambient = D3DXCOLOR(1, 1, 1, 1);
    m_pDevice->SetMaterial(&flat);
    caster->RenderMesh(m_pDevice, 0);
    m_pManager->PopStates();
    target.EndRender();
    CRandomBlur blur(m_pDevice, target.GetTexture(), Size, false);
    ASSERT_TRUE(blur.IsOK());
    // Four passes of four taps a fiftieth of the texture apart: a soft edge of some pixels.
    blur.SetParameters(4, 4, 0.02f);
    IDirect3DTexture9* shadow = blur.Render();
    m_pDevice->EndScene();
    ASSERT_NE(nullptr, shadow);

    ProjectionShadows shadows(m_pScene.get());
    shadows.SetCamera(&eye);
    shadows.SetProjectionCamera(&shadowCamera);
    shadows.SetTexture(shadow);
    ASSERT_TRUE(shadows.Validate());
    shadows.AddShadowedObject("Ground");
    // An unknown name is added too; the ground must still be shadowed.
    shadows.AddShadowedObject("Nothing");

    CRenderFrame frame(m_pDevice, Size, Size);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    eye.Apply(m_pDevice);
    m_pManager->PushStates();
    m_pManager->SetRenderState(D3DRS_LIGHTING, FALSE);
    m_pManager->SetRenderState(D3DRS_ZENABLE, TRUE);
    m_pManager->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
    // The ground draws flat grey from the texture factor, 0x80 in each channel, so the shadow acts
    // on a plain value of 128.
    m_pManager->SetRenderState(D3DRS_TEXTUREFACTOR, 0xFF808080);
    m_pManager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    m_pManager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TFACTOR);
    ground->RenderMesh(m_pDevice, 0);
    m_pManager->PopStates();
    shadows.SetTexture(shadow);
    shadows.SetCamera(&eye);
    shadows.UpdateCamera(&eye);
    shadows.Render(&eye);
    ASSERT_TRUE(frame.End());
    frame.Save("ProjectionShadow.png");

    // Under the box: twice the shadow colour times the ground's grey.
    const DWORD under = frame.Pixel(Size / 2, Size / 2);
    // Worked: red 2 x 0.21 x 128 is about 54, green 64, blue about 79, each within 8 for the blur
    // and rounding.
    EXPECT_NEAR(2 * 0.21 * 128, Channel(under, 16), 8);
    EXPECT_NEAR(2 * 0.25 * 128, Channel(under, 8), 8);
    EXPECT_NEAR(2 * 0.31 * 128, Channel(under, 0), 8);
    // Open ground keeps its grey (the grey texel and the border are neutral within 1%).
    for (UINT x : {20u, 60u, 200u, 236u})
        EXPECT_NEAR(128, Channel(frame.Pixel(x, Size / 2), 8), 3) << x;
    // The edge is soft: between the shadow and the open ground lie several shades.
    int between = 0;
    // Scans 60 pixels right from the centre; greens strictly between 75 and 118 stay clear of the
    // shadow's 64 and the ground's 128 by more than the tolerances above, so only edge shades are
    // counted.
    for (UINT x = Size / 2; x < Size / 2 + 60; ++x)
    {
        const int green = Channel(frame.Pixel(x, Size / 2), 8);
        if (green > 75 && green < 118)
            ++between;
    }
    EXPECT_GE(between, 2);
}

TEST_F(ShadowTest, StatesValidationAndWhatDrawsNothing)
{
    AddBox("Ground", D3DXVECTOR3(-50, -50, -1), D3DXVECTOR3(50, 50, 0));
    Camera shadowCamera("Cam_shadow01"), eye("Eye");
    D3DXMatrixTranslation(&eye.GetWorldMatrix(), 0, 0, 50);
    ProjectionShadows shadows(m_pScene.get());
    // Only log text written after this point is searched.
    const size_t logStart = g_Log.GetText().size();
    shadows.SetCamera(nullptr);
    shadows.AddShadowedObject("Missing");
    shadows.AddAlphaShadowedObject("Missing");
    const std::string logged = g_Log.GetText().substr(logStart);
    EXPECT_NE(std::string::npos, logged.find("ERROR: Trying to add NULL as camera for projection shadows"));
    EXPECT_NE(std::string::npos, logged.find("ERROR: Trying to add NULL to shadowed objects. Object name: \"Missing\"\n"));
    EXPECT_NE(std::string::npos,
              logged.find("ERROR: Trying to add NULL to alpha shadowed objects. Object name: \"Missing\"\n"));
    EXPECT_FALSE(shadows.Validate()) << "no cameras";

    // Before a successful validation nothing is drawn, even with both cameras.
    shadows.SetCamera(&eye);
    shadows.SetProjectionCamera(&shadowCamera);
    shadows.AddShadowedObject("Ground");
    // Counts are reset so that any draw made by Render would show; before a successful Validate
    // there are none.
    m_pDevice->ResetCounts();
    shadows.UpdateCamera(&eye);
    shadows.Render(&eye);
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));

    // A device that refuses the set-up keeps the effect off.
    m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_UNSUPPORTEDTEXTUREFILTER, 1);
    EXPECT_FALSE(shadows.Validate());
    EXPECT_FALSE(shadows.IsEnabled());
    EXPECT_EQ(0u, m_pManager->GetCurrentLevel()) << "the saved states are restored";
    // The next Validate succeeds and enables the effect.
    ASSERT_TRUE(shadows.Validate());

    // The plain set-up: a depth bias of -0.000001 and the 0x7F border.
    m_pManager->PushStates();
    shadows.SetShadowStates();
    EXPECT_EQ(0xB58637BDu, m_pManager->GetRenderState(D3DRS_DEPTHBIAS));
    EXPECT_EQ(0x007F7F7Fu, m_pManager->GetSamplerState(0, D3DSAMP_BORDERCOLOR));
    EXPECT_EQ(DWORD(D3DBLEND_DESTCOLOR), m_pManager->GetRenderState(D3DRS_SRCBLEND));
    // COUNT4 with PROJECTED divides the texture coordinates by their fourth component, which gives
    // the projection from the shadow camera.
    EXPECT_EQ(DWORD(D3DTTFF_COUNT4 | D3DTTFF_PROJECTED),
              m_pManager->GetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS));
    m_pManager->PopStates();

    // An invisible receiver draws nothing; one added twice draws twice.
    m_pDevice->BeginScene();
    eye.Apply(m_pDevice);
    // Ground, already added above, is added a second time; the list keeps the duplicate and draws
    // each entry.
    shadows.AddShadowedObject("Ground");
    m_pDevice->ResetCounts();
    shadows.UpdateCamera(&eye);
    shadows.Render(&eye);
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));
    // Hiding the receiver skips it in both entries.
    m_pScene->GetGeomObject("Ground")->SetVisible(false, false);
    m_pDevice->ResetCounts();
    shadows.Render(&eye);
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));
    m_pDevice->EndScene();

    const size_t before = g_Log.GetText().size();
    // A missing file leaves no texture and logs the file's name.
    shadows.LoadTexture("Missing.dds");
    EXPECT_EQ(nullptr, shadows.GetTexture());
    EXPECT_NE(std::string::npos,
              g_Log.GetText().find("Error: Failed to open projection texture file name \"Missing.dds\".", before));
}

TEST_F(ShadowTest, AlphaReceiverStatesTakeTheMaterialsAlpha)
{
    // A receiver material with a diffuse-alpha map on the third coordinate set and its alpha reference.
    ScenePack::TextureImage image;
    // An 8 x 8 grey JPEG serves as the map's image, looked up by name through the image table.
    image.set_name("leaf.jpg");
    image.set_data(TextureFiles::MakeJpeg(m_pDevice->GetRealDevice(), 8, 8, [](uint32_t, uint32_t) { return 0x808080u; }));
    TextureImageTable images;
    images["leaf.jpg"] = &image;
    ScenePack::Material record;
    record.set_name("Leaves");
    ScenePack::TextureMap* map = record.add_texturemap();
    map->set_typename_("DiffuseAlpha");
    map->set_width(8);
    map->set_height(8);
    map->add_texture("leaf.jpg");
    // The material built from the record loads its DiffuseAlpha map from the table and is added to
    // the scene.
    Material* material = new Material(record, images, m_pScene.get());
    m_pScene->AddMaterial(material);
    material->SetAlphaRef(96);
    Map* alphaMap = material->GetMap(MapKind_DiffuseAlpha);
    ASSERT_NE(nullptr, alphaMap);
    ASSERT_NE(nullptr, alphaMap->GetTexture());
    // The alpha map reads coordinate set 2, which shows up below as stage 3's TEXCOORDINDEX.
    alphaMap->SetTexCoordIndex(2);

    GeomObject* receiver = AddBox("Hedge", D3DXVECTOR3(-5, -5, 0), D3DXVECTOR3(5, 5, 10));
    receiver->GetMesh(0)->SetMaterial(material);
    Camera shadowCamera("Cam_shadow01"), eye("Eye");
    ProjectionShadows shadows(m_pScene.get());
    shadows.SetCamera(&eye);
    shadows.SetProjectionCamera(&shadowCamera);
    shadows.AddAlphaShadowedObject("Hedge");
    EXPECT_TRUE(shadows.IsAlphaShadowed(receiver));
    // Alpha receivers are validated with their own set-up, and never drawn by the shadow pass.
    m_pDevice->ResetCounts();
    // One ValidateDevice call in all, and the state level is back to 0 afterwards.
    ASSERT_TRUE(shadows.Validate());
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_ValidateDevice));
    EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
    m_pDevice->BeginScene();
    eye.Apply(m_pDevice);
    m_pDevice->ResetCounts();
    // Alpha receivers draw nothing in Render.
    shadows.Render(&eye);
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));
    m_pDevice->EndScene();

    enum Kind
    {
        Render,
        Stage,
        Sampler
    };
    // Stages 1 and 2 add and then subtract 0x7F, each saturating: a texel channel of 0xFF becomes
    // 0xFF then 0x80, one of 0x40 becomes 0xBF then 0x40, so the shadow's range is capped at 0x80,
    // neutral under the doubling blend. Stage 3 passes the colour on and takes alpha from the
    // material's map for the alpha test at 96.
    const struct
    {
        Kind kind;
        DWORD stage, state, value;
    } expected[] = {
        {Stage, 0, D3DTSS_COLORARG1, D3DTA_TEXTURE},
        {Stage, 0, D3DTSS_COLOROP, D3DTOP_SELECTARG1},
        {Stage, 0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE},
        {Stage, 0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1},
        {Sampler, 0, D3DSAMP_ADDRESSU, D3DTADDRESS_BORDER},
        {Sampler, 0, D3DSAMP_ADDRESSV, D3DTADDRESS_BORDER},
        {Sampler, 0, D3DSAMP_BORDERCOLOR, 0x00FFFFFF},
        {Stage, 0, D3DTSS_TEXCOORDINDEX, D3DTSS_TCI_CAMERASPACEPOSITION},
        {Stage, 0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_COUNT4 | D3DTTFF_PROJECTED},
        {Render, 0, D3DRS_TEXTUREFACTOR, 0x007F7F7F},
        {Stage, 1, D3DTSS_COLORARG1, D3DTA_CURRENT},
        {Stage, 1, D3DTSS_COLORARG2, D3DTA_TFACTOR},
        {Stage, 1, D3DTSS_COLOROP, D3DTOP_ADD},
        {Stage, 1, D3DTSS_ALPHAARG1, D3DTA_CURRENT},
        {Stage, 1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1},
        {Stage, 2, D3DTSS_COLORARG1, D3DTA_CURRENT},
        {Stage, 2, D3DTSS_COLORARG2, D3DTA_TFACTOR},
        {Stage, 2, D3DTSS_COLOROP, D3DTOP_SUBTRACT},
        {Stage, 2, D3DTSS_ALPHAARG1, D3DTA_CURRENT},
        {Stage, 2, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1},
        {Stage, 3, D3DTSS_COLORARG1, D3DTA_CURRENT},
        {Stage, 3, D3DTSS_COLOROP, D3DTOP_SELECTARG1},
        {Stage, 3, D3DTSS_ALPHAARG1, D3DTA_TEXTURE},
        {Stage, 3, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1},
        {Stage, 3, D3DTSS_TEXCOORDINDEX, 2},
        {Stage, 3, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE},
        {Stage, 4, D3DTSS_COLOROP, D3DTOP_DISABLE},
        {Stage, 4, D3DTSS_ALPHAOP, D3DTOP_DISABLE},
        {Render, 0, D3DRS_ALPHAREF, 96},
        {Render, 0, D3DRS_ALPHABLENDENABLE, TRUE},
        {Render, 0, D3DRS_ALPHATESTENABLE, TRUE},
        {Render, 0, D3DRS_SRCBLEND, D3DBLEND_DESTCOLOR},
        {Render, 0, D3DRS_DESTBLEND, D3DBLEND_SRCCOLOR},
        // Neither the depth bias nor depth writing is touched.
        {Render, 0, D3DRS_DEPTHBIAS, 0x3F800000},
        {Render, 0, D3DRS_ZWRITEENABLE, TRUE},
    };
    // Known values are set first, so finding them unchanged afterwards shows that
    // SetAlphaShadowStates leaves depth bias and depth writes alone.
    m_pManager->PushStates();
    m_pManager->SetRenderState(D3DRS_DEPTHBIAS, 0x3F800000);
    m_pManager->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
    shadows.SetAlphaShadowStates(material);
    for (const auto& e : expected)
    {
        // The getter is picked by kind; stage is the texture stage or sampler index and is not
        // used for render states.
        const DWORD actual = e.kind == Render    ? m_pManager->GetRenderState(static_cast<D3DRENDERSTATETYPE>(e.state))
                             : e.kind == Stage   ? m_pManager->GetTextureStageState(
                                                     e.stage, static_cast<D3DTEXTURESTAGESTATETYPE>(e.state))
                                                 : m_pManager->GetSamplerState(
                                                     e.stage, static_cast<D3DSAMPLERSTATETYPE>(e.state));
        EXPECT_EQ(e.value, actual) << "kind " << e.kind << " stage " << e.stage << " state " << e.state;
    }
    IDirect3DBaseTexture9* bound = nullptr;
    // GetTexture adds a reference, released below.
    ASSERT_EQ(D3D_OK, m_pDevice->GetRealDevice()->GetTexture(3, &bound));
    EXPECT_EQ(alphaMap->GetTexture(), bound);
    if (bound)
        bound->Release();

    // Without a material: no alpha texture, coordinate set 0, alpha reference 0.
    shadows.SetAlphaShadowStates(nullptr);
    EXPECT_EQ(0u, m_pManager->GetRenderState(D3DRS_ALPHAREF));
    EXPECT_EQ(0u, m_pManager->GetTextureStageState(3, D3DTSS_TEXCOORDINDEX));
    ASSERT_EQ(D3D_OK, m_pDevice->GetRealDevice()->GetTexture(3, &bound));
    EXPECT_EQ(nullptr, bound);
    if (bound)
        bound->Release();
    m_pManager->PopStates();
}

// The projection maps project from the shadows' camera while both exist: the pointer is cleared
// when the shadows go, when the scene with the camera goes, and when another camera replaces it.
TEST_F(ShadowTest, ProjectionMapsProjectFromTheShadowCameraWhileItLasts)
{
    enum Ending
    {
        ShadowsGo,
        SceneGoes,
        CameraReplaced
    };
    // Each ending starts from a new scene holding both cameras, so neither camera is deleted by
    // hand.
    for (Ending ending : {ShadowsGo, SceneGoes, CameraReplaced})
    {
        SCOPED_TRACE(int(ending));
        m_pScene.reset(new Scene(m_pDevice));
        Camera* shadowCamera = new Camera("Cam_shadow01");
        Camera* other = new Camera("Other");
        m_pScene->AddObject(shadowCamera);
        m_pScene->AddObject(other);
        std::unique_ptr<ProjectionShadows> shadows(new ProjectionShadows(m_pScene.get()));
        // The global must start null in every iteration.
        ASSERT_EQ(nullptr, g_pProjectorCamera);
        shadows->SetProjectionCamera(shadowCamera);
        EXPECT_EQ(static_cast<IViewCamera*>(shadowCamera), g_pProjectorCamera);
        switch (ending)
        {
        case ShadowsGo:
            shadows.reset();
            EXPECT_EQ(nullptr, g_pProjectorCamera);
            break;
        case SceneGoes:
            m_pScene.reset();
            EXPECT_EQ(nullptr, g_pProjectorCamera);
            break;
        case CameraReplaced:
            shadows->SetProjectionCamera(other);
            EXPECT_EQ(static_cast<IViewCamera*>(other), g_pProjectorCamera);
            shadows.reset();
            EXPECT_EQ(nullptr, g_pProjectorCamera);
            break;
        }
        // Cleared by hand so that a failed expectation in one ending cannot make the next
        // iteration's ASSERT fail.
        g_pProjectorCamera = nullptr;
    }
}

TEST_F(ShadowTest, ProjectionTextureLoadsFromTheMainStorage)
{
    CTestMemoryStorage files;
    // A 16 x 8 JPEG of grey 0x40, served from memory under the name LoadTexture asks for.
    files.Add("Shadow.jpg", TextureFiles::MakeJpeg(m_pDevice->GetRealDevice(), 16, 8,
                                                   [](uint32_t, uint32_t) { return 0x404040u; }));
    GetMainStorage()->AddStorage(&files, true);
    {
        ProjectionShadows shadows(m_pScene.get());
        const DWORD totalBefore = m_pManager->GetTotalBytes();
        const DWORD loadedBefore = m_pManager->GetLoadedTextureBytes();
        shadows.LoadTexture("Shadow.jpg");
        auto* texture = static_cast<IDirect3DTexture9*>(shadows.GetTexture());
        ASSERT_NE(nullptr, texture);
        D3DSURFACE_DESC description = {};
        ASSERT_EQ(D3D_OK, texture->GetLevelDesc(0, &description));
        EXPECT_EQ(16u, description.Width);
        EXPECT_EQ(8u, description.Height);
        EXPECT_EQ(D3DFMT_A8R8G8B8, description.Format);
        EXPECT_EQ(D3DPOOL_MANAGED, description.Pool);
        EXPECT_EQ(1u, texture->GetLevelCount());
        // Counted as loaded texture memory: 16 x 8 texels of four bytes.
        EXPECT_EQ(512u, m_pManager->GetTotalBytes() - totalBefore);
        EXPECT_EQ(512u, m_pManager->GetLoadedTextureBytes() - loadedBefore);
        D3DLOCKED_RECT locked;
        ASSERT_EQ(D3D_OK, texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY));
        const DWORD texel = *static_cast<const DWORD*>(locked.pBits);
        texture->UnlockRect(0);
        // JPEG is lossy, so green only has to be within 4 of 0x40; alpha comes out fully opaque.
        EXPECT_NEAR(0x40, int((texel >> 8) & 0xFF), 4);
        EXPECT_EQ(0xFFu, texel >> 24);
        // Every file is handed back to the storage.
        EXPECT_EQ(0u, files.OpenCount());
    }
    GetMainStorage()->RemoveStorage(&files);
}

TEST_F(ShadowTest, ShadowBoxFadesTheObjectsInsideIt)
{
    // Mirrored along x, the box's faces point inwards: the inside is on the planes' positive side.
    GeomObject* box = AddBox("Shadow_box01", D3DXVECTOR3(10, 0, 0), D3DXVECTOR3(0, 10, 10));
    GeomObject* inside = AddBox("Unit01", D3DXVECTOR3(-1, -1, 0), D3DXVECTOR3(1, 1, 2), true);
    GeomObject* outside = AddBox("Unit02", D3DXVECTOR3(-1, -1, 0), D3DXVECTOR3(1, 1, 2), true);
    // Unit01 moves to (5, 5, 0), inside the 0..10 square; Unit02 moves to x 30, outside it.
    D3DXMatrixTranslation(&inside->GetWorldMatrix(), 5, 5, 0);
    D3DXMatrixTranslation(&outside->GetWorldMatrix(), 30, 5, 0);
    ShadowVolumesControl control(m_pScene.get());
    EXPECT_FALSE(control.AddShadowVolume("Missing"));
    // A box taken as a shadow volume is hidden.
    ASSERT_TRUE(control.AddShadowVolume("Shadow_box01"));
    EXPECT_FALSE(box->IsVisible());
    ShadowVolume* volume = control.FindVolume("Shadow_box01");
    ASSERT_NE(nullptr, volume);
    EXPECT_EQ(4u, volume->GetPlanes().size()) << "four sides, each of two triangles; top and bottom skipped";
    // With no top or bottom planes the volume is unbounded in z: z 500 is inside, x 11 is outside.
    EXPECT_TRUE(volume->Contains(D3DXVECTOR3(5, 5, 500)));
    EXPECT_FALSE(volume->Contains(D3DXVECTOR3(11, 5, 5)));

    control.AddShadowedObject("Unit01", "Unit01");
    control.AddShadowedObject("Unit02", "Unit02");
    // Volume 0's fade lasts 0.3 s and its lowest ambient factor is 0.4.
    control.SetFadeTime(0, 0.3f);
    control.SetMinFactor(0, 0.4f);
    ShadowedObject* in = control.FindShadowedObject("Unit01");
    ShadowedObject* out = control.FindShadowedObject("Unit02");
    ASSERT_TRUE(in && out);
    Material* material = inside->GetMesh(0)->GetMaterial();
    EXPECT_NE(std::string::npos, material->GetName().find("_ShadVol")) << "a copy of its own";

    // A zero step sets the starting point before the timed updates.
    Step(0.0);
    control.Update();
    float lastLight = 1.0f;
    // Three 0.1 s steps cover the 0.3 s fade, and the light factor must fall on each.
    for (int i = 0; i < 3; ++i)
    {
        Step(0.1);
        control.Update();
        EXPECT_LT(in->GetLightFactor(), lastLight);
        lastLight = in->GetLightFactor();
    }
    EXPECT_NEAR(0.0f, in->GetLightFactor(), 1e-4f) << "faded out within the fade time";
    EXPECT_NEAR(0.4f, in->GetAmbientFactor(), 1e-4f);
    // The copied material follows the factors: diffuse red reaches 0 with the light, and ambient
    // green reaches 0.4.
    EXPECT_NEAR(0.0f, material->GetColours().Diffuse.r, 1e-4f);
    EXPECT_NEAR(0.4f, material->GetColours().Ambient.g, 1e-4f);
    EXPECT_EQ(1.0f, out->GetLightFactor());
    EXPECT_EQ(1.0f, outside->GetMesh(0)->GetMaterial()->GetColours().Diffuse.r) << "untouched";

    // The cap holds the ambient below the box's factor.
    control.SetObjectMinFactor("Unit01", 0.25f);
    // A 0.5 s step lets the ambient settle at the object's 0.25.
    Step(0.5);
    control.Update();
    EXPECT_NEAR(0.25f, in->GetAmbientFactor(), 1e-4f);

    // Leaving the box with a fade time of 0: back to full at once.
    in->SetFadeTime(0.0f);
    D3DXMatrixTranslation(&inside->GetWorldMatrix(), 50, 5, 0);
    // Both the object's and the volume's fade times are now 0, so a 0.001 s step is enough to
    // bring back full light and ambient.
    control.SetFadeTime(0, 0.0f);
    Step(0.001);
    control.Update();
    EXPECT_EQ(1.0f, in->GetLightFactor());
    EXPECT_EQ(1.0f, in->GetAmbientFactor());
    EXPECT_FLOAT_EQ(1.0f, material->GetColours().Diffuse.r);
}
