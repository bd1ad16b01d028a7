// A two-bone box bent by its second bone, drawn under the real device once skinned in the
// vertex shader and once skinned on the processor: both pictures agree.
#include <Engine/BufferManager.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Effect.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/SkeletalAnimation.h>
#include <Engine/Storage.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "SkinningSupport.h"

namespace
{
const bool s_bTestingClock = (EnableTestingTimer(), true);

class SkinnedDrawTest : public CSceneResourceTest
{
protected:
    // A white 8 x 8 PNG in the image table.
    void AddWhiteImage(TextureImageTable& images)
    {
        IDirect3DDevice9* real = m_pTestDevice->GetRealDevice();
        IDirect3DTexture9* texture = nullptr;
        ASSERT_TRUE(SUCCEEDED(real->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)));
        D3DLOCKED_RECT locked;
        ASSERT_TRUE(SUCCEEDED(texture->LockRect(0, &locked, nullptr, 0)));
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                static_cast<DWORD*>(locked.pBits)[y * locked.Pitch / 4 + x] = 0xFFFFFFFF;
        texture->UnlockRect(0);
        ID3DXBuffer* file = nullptr;
        ASSERT_TRUE(SUCCEEDED(D3DXSaveTextureToFileInMemory(&file, D3DXIFF_PNG, texture, nullptr)));
        texture->Release();
        ScenePack::TextureImage* image = new ScenePack::TextureImage();
        image->set_name("white.png");
        image->set_data(std::string(static_cast<const char*>(file->GetBufferPointer()), file->GetBufferSize()));
        file->Release();
        images["white.png"] = image;
    }

    static ScenePack::Material MaterialRecord()
    {
        ScenePack::Material record;
        record.set_name("Skin");
        for (ScenePack::Color* colour :
             {record.mutable_diffuse(), record.mutable_ambient(), record.mutable_specular(), record.mutable_emissive()})
        {
            colour->set_r(1);
            colour->set_g(1);
            colour->set_b(1);
            colour->set_a(1);
        }
        record.mutable_emissive()->set_r(0);
        record.mutable_emissive()->set_g(0);
        record.mutable_emissive()->set_b(0);
        record.set_twosided(true);
        ScenePack::TextureMap* map = record.add_texturemap();
        map->set_typename_("Diffuse");
        map->set_addressmodes(0);
        map->set_texcoordchannel(0);
        map->add_texture("white.png");
        return record;
    }

    void Draw(CRenderFrame& frame, GeomObject* object)
    {
        frame.Begin(0xFF000040);
        m_pManager->PushStates();
        D3DXMATRIX view, projection;
        const D3DXVECTOR3 eye(2, 1, 8), at(2, 1, 0), up(0, 1, 0);
        D3DXMatrixLookAtLH(&view, &eye, &at, &up);
        D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 4, 1.0f, 1.0f, 20.0f);
        m_pManager->SetTransform(D3DTS_VIEW, &view);
        m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
        m_pManager->SetRenderState(D3DRS_AMBIENT, 0x00303030);
        m_pManager->SetRenderState(D3DRS_ZENABLE, TRUE);
        object->RenderMesh(m_pDevice, 0);
        m_pManager->PopStates();
        ASSERT_TRUE(frame.End());
    }
};
} // namespace

TEST_F(SkinnedDrawTest, HardwareAndSoftwareSkinningDrawTheSameBentBox)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    TextureImageTable images;
    AddWhiteImage(images);
    if (HasFatalFailure())
        return;

    Object* first = MakeBone("Bone01", TranslationMatrix(0, 0, 0), nullptr);
    Object* second = MakeBone("Bone02", TranslationMatrix(2, 0, 0), first);
    scene.AddObject(first);
    scene.AddObject(second);
    GeomObject* hardware = new GeomObject(GeomRecord("BoxHardware", BentBoxRecord("Bone01", "Bone02")), &scene);
    GeomObject* software = new GeomObject(GeomRecord("BoxSoftware", BentBoxRecord("Bone01", "Bone02")), &scene);
    for (GeomObject* box : {hardware, software})
    {
        box->MakeDynamic();
        scene.AddObject(box);
    }
    scene.GetRoot()->UpdateHierarchy();

    // One light shining down and a little sideways.
    ScenePack::Light lightRecord;
    D3DXMATRIX tilt;
    D3DXMatrixRotationYawPitchRoll(&tilt, 0.3f, -0.4f, 0.0f);
    FillProperties(lightRecord.mutable_object(), "Sun", tilt);
    lightRecord.set_type(ScenePack::Light::DIRECTIONAL);
    for (ScenePack::Color* colour : {lightRecord.mutable_diffuse(), lightRecord.mutable_specular()})
    {
        colour->set_r(1);
        colour->set_g(0.8f);
        colour->set_b(0.6f);
        colour->set_a(1);
    }
    lightRecord.mutable_ambient()->set_a(1);
    Light sun(lightRecord);
    sun.m_bEnabled = true;
    sun.UpdateWorldMatrix(tilt);
    CLightList lights;
    lights.AddLight(&sun);
    lights.Update();

    std::unique_ptr<Material> skinMaterial(new Material(MaterialRecord(), images, &scene));
    skinMaterial->SetEffectNameTemplate("DiffuseSkin");
    std::unique_ptr<Material> plainMaterial(new Material(MaterialRecord(), images, &scene));
    hardware->GetMesh(0)->SetMaterial(skinMaterial.get());
    software->GetMesh(0)->SetMaterial(plainMaterial.get());
    hardware->SetEnableHardwareSkinning(true);
    ASSERT_EQ(1, skinMaterial->GetPassCount());
    EXPECT_EQ("DiffuseSkin", skinMaterial->GetMaterialEffect().GetEffect().GetName());

    EXPECT_EQ("BasicDiffuse", (plainMaterial->GetPassCount(), plainMaterial->GetMaterialEffect().GetEffect().GetName()));

    // The modifier takes the skeleton's pose at its set-up as the rest pose.
    SkeletalAnimationModifierSSE modifier(&scene);
    software->AddModifier(&modifier);
    software->GetMesh(0)->m_bVisibilityTest = false;
    GetGlobalTimer()->SetTime(static_cast<float>(GetGlobalTimer()->GetTime() + 0.1));
    scene.GetRoot()->UpdateHierarchy();

    // Bend the second bone by 60 degrees about z and let the clock move.
    D3DXMATRIX bend;
    D3DXMatrixRotationZ(&bend, D3DX_PI / 3);
    second->SetLocalMatrix(bend * TranslationMatrix(2, 0, 0));
    GetGlobalTimer()->SetTime(static_cast<float>(GetGlobalTimer()->GetTime() + 0.1));
    scene.GetRoot()->UpdateHierarchy();
    ASSERT_TRUE(modifier.IsSetUp());
    ExpectMatrixNear(TranslationMatrix(0, 0, 0), software->GetWorldMatrix());

    CRenderFrame hardwareFrame(m_pDevice, 128, 128), softwareFrame(m_pDevice, 128, 128);
    ASSERT_TRUE(hardwareFrame.IsValid());
    m_pDevice->ResetCounts();
    Draw(hardwareFrame, hardware);
    // The bone stream went to stream 1, with 16-byte bone-info vertices.
    IDirect3DVertexBuffer9* boneStream = nullptr;
    UINT offset = 0, stride = 0;
    m_pTestDevice->GetRealDevice()->GetStreamSource(1, &boneStream, &offset, &stride);
    EXPECT_NE(nullptr, boneStream);
    EXPECT_EQ(16u, stride);
    if (boneStream)
        boneStream->Release();
    EXPECT_EQ(6u, hardware->GetMesh(0)->GetBoneConstants().size());
    Draw(softwareFrame, software);
    ASSERT_TRUE(hardwareFrame.Save("SkinnedBoxHardware.png"));
    ASSERT_TRUE(softwareFrame.Save("SkinnedBoxSoftware.png"));

    // Both cover the same pixels; edge pixels may differ. The two effects light the box in
    // their own ways (the skinned one with the library's per-light model), so colours may differ.
    int differing = 0, covered = 0;
    for (UINT y = 0; y < 128; ++y)
        for (UINT x = 0; x < 128; ++x)
        {
            const bool a = hardwareFrame.Pixel(x, y) != 0x000040, b = softwareFrame.Pixel(x, y) != 0x000040;
            if (a)
                ++covered;
            if (a != b)
                ++differing;
        }
    EXPECT_GT(covered, 800);
    EXPECT_LT(differing, 40) << "of " << covered << " covered pixels";

    // The far end has turned up: the straight box's far end is empty, the bent one's is drawn.
    // World (3.5, 0) would be the unbent box; (2 + 1.5 cos 60, 1.5 sin 60) the bent one.
    D3DXMATRIX view, projection, viewProjection;
    const D3DXVECTOR3 eye(2, 1, 8), at(2, 1, 0), up(0, 1, 0);
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 4, 1.0f, 1.0f, 20.0f);
    viewProjection = view * projection;
    auto pixelAt = [&](const CRenderFrame& frame, float x, float y) {
        D3DXVECTOR3 p(x, y, 0.5f), s;
        D3DXVec3TransformCoord(&s, &p, &viewProjection);
        return frame.Pixel(static_cast<UINT>((s.x + 1) * 64), static_cast<UINT>((1 - s.y) * 64));
    };
    for (const CRenderFrame* frame : {&hardwareFrame, &softwareFrame})
    {
        EXPECT_EQ(0x000040u, pixelAt(*frame, 3.7f, -0.2f));
        EXPECT_NE(0x000040u, pixelAt(*frame, 2.75f, 1.3f));
        EXPECT_NE(0x000040u, pixelAt(*frame, 0.5f, 0.0f));
    }
    EXPECT_EQ(0u, log.CountOf("FAILED"));
    software->RemoveModifier(&modifier);
    for (auto& image : images)
        delete image.second;
}

namespace
{
// A description of our own whose vertex shader reads the tangent from stream 1 and shows it as
// colour: tangent * 0.5 + 0.5.
const char* const TangentColourDescription =
    "<?xml version=\"1.0\"?>\n<Effect>\n<Name>TangentColour</Name>\n"
    "<Condition><Texture>Diffuse</Texture></Condition>\n"
    "<Technique><Name>TangentColour</Name><Pass>"
    "<RenderState State=\"CullMode\" Value=\"None\"/>"
    "<VertexShaderConstant Register=\"0\" Type=\"Matrix\" Value=\"Variable:WorldViewProjectionMatrix\"/>"
    "<VertexShader Name=\"Tangent\"><Declaration>"
    "<Stream><Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/></Stream>"
    "<Stream><Register Number=\"1\" Type=\"Float3\" Semantics=\"Tangent\"/></Stream>"
    "</Declaration><Code><![CDATA[\n"
    "vs_1_1\n"
    "def c4, 0.5, 1, 0, 0\n"
    "dcl_position v0\n"
    "dcl_tangent v1\n"
    "m4x4 oPos, v0, c0\n"
    "mad oD0.xyz, v1, c4.x, c4.x\n"
    "mov oD0.w, c4.y\n"
    "]]></Code></VertexShader>"
    "<PixelShader Name=\"Colour\"><Code><![CDATA[\nps_2_0\ndcl v0\nmov oC0, v0\n]]></Code></PixelShader>"
    "</Pass></Technique>\n</Effect>\n";

// A quad from (0, -1) to (4, 3) in the XY plane facing +Z, its first texture coordinate running
// along +X, or along -X when mirrored.
ScenePack::Mesh TexturedQuadRecord(bool mirrored)
{
    ScenePack::Mesh record;
    record.set_materialname("Skin");
    record.set_vertexformat(static_cast<int>(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1));
    record.set_numvertices(4);
    std::string bytes(4 * 32, '\0');
    for (int i = 0; i < 4; ++i)
    {
        float* v = reinterpret_cast<float*>(&bytes[i * 32]);
        const float u = float(i & 1);
        v[0] = 4.0f * u;
        v[1] = (i & 2) ? 3.0f : -1.0f;
        v[5] = 1.0f;
        v[6] = mirrored ? 1.0f - u : u;
        v[7] = (i & 2) ? 0.0f : 1.0f;
    }
    record.set_vertices(bytes);
    const uint16_t indices[6] = {0, 1, 2, 1, 3, 2};
    record.set_numindices(6);
    record.set_indices(std::string(reinterpret_cast<const char*>(indices), sizeof(indices)));
    return record;
}
} // namespace

// A material whose technique reads tangents gets them computed on first draw and bound as stream 1
// with 32-byte frames; the picture shows the tangent along the texture's U direction.
TEST_F(SkinnedDrawTest, TangentStreamIsBoundAndDrawnForAMaterialThatReadsIt)
{
    // Outlives the fixture's effect manager.
    static CTestMemoryStorage* descriptions = new CTestMemoryStorage();
    descriptions->Add("TANGENTCOLOUR.XML", TangentColourDescription);
    EffectManager::DeleteInstance();
    EffectManager::GetInstance(descriptions);
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    TextureImageTable images;
    AddWhiteImage(images);
    if (HasFatalFailure())
        return;

    struct Case
    {
        bool mirrored;
        DWORD colour; // tangent (1, 0, 0) or (-1, 0, 0) as colour
        const char* picture;
    } cases[] = {{false, 0xFF8080, "TangentQuad.png"}, {true, 0x008080, "TangentQuadMirrored.png"}};
    std::unique_ptr<Material> material(new Material(MaterialRecord(), images, &scene));
    material->SetEffectNameTemplate("TangentColour");
    ASSERT_EQ(1, material->GetPassCount());
    ASSERT_TRUE(material->NeedsTangents());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.picture);
        GeomObject* quad = new GeomObject(GeomRecord(c.picture, TexturedQuadRecord(c.mirrored)), &scene);
        quad->MakeDynamic();
        scene.AddObject(quad);
        scene.GetRoot()->UpdateHierarchy();
        quad->GetMesh(0)->SetMaterial(material.get());
        quad->GetMesh(0)->m_bVisibilityTest = false;

        CRenderFrame frame(m_pDevice, 64, 64);
        ASSERT_TRUE(frame.IsValid());
        Draw(frame, quad);
        ASSERT_TRUE(frame.Save(c.picture));
        IDirect3DVertexBuffer9* stream = nullptr;
        UINT offset = 0, stride = 0;
        m_pTestDevice->GetRealDevice()->GetStreamSource(1, &stream, &offset, &stride);
        EXPECT_NE(nullptr, stream);
        EXPECT_EQ(32u, stride);
        if (stream)
            stream->Release();
        // The middle of the quad, and a corner of the frame outside it.
        const DWORD middle = frame.Pixel(32, 32);
        for (int shift : {16, 8, 0})
            EXPECT_NEAR(int((c.colour >> shift) & 0xFF), int((middle >> shift) & 0xFF), 2) << std::hex << middle;
        EXPECT_EQ(0x000040u, frame.Pixel(1, 1));
    }
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    for (auto& image : images)
        delete image.second;
}

namespace
{
// A per-light technique ("OmniPass") and a plain one, both for materials with a diffuse map.
std::string PassOnlyDescription(const std::string& effect, const std::string& technique)
{
    return "<?xml version=\"1.0\"?>\n<Effect>\n<Name>" + effect +
           "</Name>\n<Condition><Texture>Diffuse</Texture></Condition>\n<Technique><Name>" + technique +
           "</Name><Pass><RenderState State=\"TextureFactor\" Value=\"0x10\"/></Pass></Technique>\n</Effect>\n";
}
} // namespace

// With the light range test, an object whose every material draws per light switches off the lights
// whose range misses its box; a material that does not draw per light, or the test switched off,
// keeps every light; meshes without a material do not count.
TEST_F(SkinnedDrawTest, LightsOutOfRangeAreSwitchedOffForPerLightMaterials)
{
    static CTestMemoryStorage* descriptions = new CTestMemoryStorage();
    descriptions->Add("PERLIGHT.XML", PassOnlyDescription("PerLight", "OmniPass"));
    descriptions->Add("PLAIN.XML", PassOnlyDescription("Plain", "Plain"));
    EffectManager::DeleteInstance();
    EffectManager::GetInstance(descriptions);
    Scene scene(m_pDevice);
    TextureImageTable images;
    AddWhiteImage(images);
    if (HasFatalFailure())
        return;
    std::unique_ptr<Material> perLight(new Material(MaterialRecord(), images, &scene));
    perLight->SetEffectNameTemplate("PerLight");
    perLight->SetAmbientEffectNameTemplate("Plain");
    std::unique_ptr<Material> plain(new Material(MaterialRecord(), images, &scene));
    plain->SetEffectNameTemplate("Plain");
    plain->GetPassCount();
    perLight->GetPassCount();
    ASSERT_TRUE(perLight->GetMaterialEffect().IsPerLight());
    ASSERT_FALSE(plain->GetMaterialEffect().IsPerLight());

    // Ranges of 5: the near light reaches the box from -1 to 1, the far one does not; the third is
    // far as well but switched off in the scene.
    std::vector<std::unique_ptr<Light>> lights;
    CLightList list;
    for (float x : {3.0f, 10.0f, 12.0f})
    {
        ScenePack::Light record;
        FillProperties(record.mutable_object(), "Lamp" + std::to_string(int(x)), TranslationMatrix(x, 0, 0));
        record.set_type(ScenePack::Light::POINT);
        record.set_range(5);
        lights.emplace_back(new Light(record));
        lights.back()->m_bEnabled = x != 12.0f;
        lights.back()->UpdateWorldMatrix(TranslationMatrix(0, 0, 0));
        list.AddLight(lights.back().get());
    }
    ASSERT_EQ(5.0f, lights[0]->m_fShaderRange);

    struct Case
    {
        std::vector<Material*> materials; // one mesh each
        bool rangeTest;
        bool farSwitchedOff;
    } cases[] = {
        {{perLight.get()}, true, true},
        {{perLight.get(), nullptr}, true, true},
        {{perLight.get()}, false, false},
        {{perLight.get(), plain.get()}, true, false},
        {{nullptr}, true, false},
    };
    int number = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(number);
        GeomObject* box = new GeomObject(("Box" + std::to_string(++number)).c_str());
        for (Material* material : c.materials)
        {
            Mesh* mesh = new Mesh(BoxRecord("", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1)), nullptr, box, 0, true);
            mesh->SetMaterial(material);
            box->AddMesh(mesh);
        }
        scene.AddObject(box);
        box->MakeDynamic();
        scene.GetRoot()->UpdateHierarchy();
        box->SetLightRangeTest(c.rangeTest);
        list.Update();
        ASSERT_TRUE(m_pManager->IsLightEnabled(0));
        ASSERT_TRUE(m_pManager->IsLightEnabled(1));

        std::unordered_set<Light*> off;
        box->SwitchOffLights(off);
        EXPECT_TRUE(m_pManager->IsLightEnabled(0));
        EXPECT_EQ(!c.farSwitchedOff, bool(m_pManager->IsLightEnabled(1)));
        EXPECT_EQ(c.farSwitchedOff ? std::unordered_set<Light*>{lights[1].get()} : std::unordered_set<Light*>{}, off);
    }
    for (auto& image : images)
        delete image.second;
}
