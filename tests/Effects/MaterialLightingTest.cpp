// Materials feeding engine values to their effects by variable name, drawing
// "OmniPass" techniques once per light over an ambient pass, and the colour mix
// chosen by the material's metadata, drawn by the shipped blend library.
#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/Light.h>
#include <Engine/Log.h>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"
#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "Scene.pb.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// The counting device wrapper, whose call list, counts and forced failures the tests below read
// and set.
typedef CCountingDevice Dev;

// Copies the float's bytes into a DWORD, the form in which float render states such as fog density
// and depth bias are set and read back; 0.25f gives 0x3E800000.
DWORD Bits(float value)
{
    DWORD bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Builds the Condition element from one Texture element per map kind; an empty list gives an empty
// Condition.
std::string Condition(const std::vector<std::string>& kinds)
{
    std::string text = "<Condition>";
    for (const std::string& kind : kinds)
        text += "<Texture>" + kind + "</Texture>";
    return text + "</Condition>";
}

// Wraps a name, the condition on map kinds and technique XML into a complete effect description
// for the storage.
std::string Description(const std::string& name, const std::vector<std::string>& kinds, const std::string& techniques)
{
    return "<?xml version=\"1.0\"?>\n<Effect>\n<Name>" + name + "</Name>\n" + Condition(kinds) + "\n" + techniques +
           "</Effect>\n";
}

// A vertex shader that only reads the constants.
const char* const ProbeShader = "<VertexShader Name=\"Probe\"><Declaration><Stream>"
                                "<Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>"
                                "</Stream></Declaration><Code><![CDATA[\nvs_1_1\ndcl_position v0\nmov oPos, v0\n"
                                "]]></Code></VertexShader>";

// One pass naming every semantic: matrices and vectors as shader constants
// (light values as arrays when asked), the DWORDs as render states, the cube as a texture.
std::string Probe(const std::string& name, const std::vector<std::string>& kinds, bool lightArrays)
{
    // Ten matrices of four registers each fill registers 0 to 39.
    const char* const matrices[] = {"WorldViewProjectionMatrix", "ViewProjectionMatrix",
                                    "WorldViewMatrix",           "WorldMatrix",
                                    "InverseWorldMatrix",        "InverseTransposeWorldMatrix",
                                    "InverseTransposeWorldViewMatrix", "InverseTransposeViewMatrix",
                                    "ProjectionMatrix",          "ViewMatrix"};
    // Ten vectors follow in registers 40 to 49.
    const char* const vectors[] = {"EyePosition", "MaterialDiffuse", "FogColor", "FogDensity", "FogLinearParameters",
                                   "AmbientColor", "Time",           "DepthBias", "ClipPlane", "TextureFactorAlpha"};
    // Light names with the array sizes of the array probe.
    const std::pair<const char*, int> lights[] = {
        {"LightPosition", 4},  {"LightRangeValues", 2}, {"LightMaterialAmbient", 4}, {"LightMaterialDiffuse", 4},
        {"LightMaterialSpecular", 4}, {"LightRange", 4}, {"LightDirection", 4},       {"ShaderLightParameters", 4}};
    // Four DWORD names go to render states and the cube map to a texture stage, bringing the bound
    // names to 10 + 10 + 8 + 4 + 1 = 33.
    std::string pass = "<Pass>"
                       "<RenderState State=\"TextureFactor\" Value=\"Variable:TextureFactor\"/>"
                       "<RenderState State=\"Ambient\" Value=\"Variable:Ambient\"/>"
                       "<RenderState State=\"FogTableMode\" Value=\"Variable:EnvironmentType\"/>"
                       "<RenderState State=\"FogVertexMode\" Value=\"Variable:SpecularType\"/>"
                       "<Stage><Texture Value=\"Variable:NormalizationCubeMap\"/></Stage>";
    // Next free constant register, advanced by each constant's size.
    int reg = 0;
    for (const char* matrix : matrices)
    {
        pass += "<VertexShaderConstant Register=\"" + std::to_string(reg) + "\" Type=\"Matrix\" Value=\"Variable:" +
                matrix + "\"/>";
        reg += 4;
    }
    for (const char* vector : vectors)
        pass += "<VertexShaderConstant Register=\"" + std::to_string(reg++) + "\" Type=\"Float4\" Value=\"Variable:" +
                vector + "\"/>";
    for (const auto& light : lights)
    {
        // Array mode declares each light value as an array and skips its declared size in
        // registers, so the eight light names take 4 + 2 + 4 + 4 + 4 + 4 + 4 + 4 = 30 registers
        // from 50; single mode gives one register each, 50 to 57.
        if (lightArrays)
        {
            pass += "<VertexShaderConstant Register=\"" + std::to_string(reg) +
                    "\" Type=\"Float4Array\" ArraySize=\"" + std::to_string(light.second) + "\" Value=\"Variable:" +
                    light.first + "\"/>";
            reg += light.second;
        }
        else
        {
            pass += "<VertexShaderConstant Register=\"" + std::to_string(reg++) +
                    "\" Type=\"Float4\" Value=\"Variable:" + light.first + "\"/>";
        }
    }
    pass += std::string(ProbeShader) + "</Pass>";
    return Description(name, kinds, "<Technique><Name>Probe</Name>" + pass + "</Technique>\n");
}

// A per-light technique of two passes, told apart by their texture factor; the
// first also asks for depth writes, which the material overrides after pass 0.
const char* const OmniLayout = "<Technique><Name>OmniPass</Name>"
                               "<Pass><RenderState State=\"TextureFactor\" Value=\"0x10\"/>"
                               "<RenderState State=\"ZWriteEnable\" Value=\"TRUE\"/>"
                               "<VertexShaderConstant Register=\"0\" Type=\"Float4\" Value=\"Variable:LightPosition\"/>"
                               "<VertexShaderConstant Register=\"1\" Type=\"Float4\" Value=\"Variable:LightAttenuations\"/>"
                               "<VertexShaderConstant Register=\"2\" Type=\"Float4\" "
                               "Value=\"Variable:LightMaterialAmbient\"/></Pass>"
                               "<Pass><RenderState State=\"TextureFactor\" Value=\"0x11\"/></Pass>"
                               "</Technique>";

// The ambient technique: the texture factor from the global ambient colour.
const char* const AmbientLayout = "<Technique><Name>Ambient</Name><Pass>"
                                  "<RenderState State=\"TextureFactor\" Value=\"Variable:TextureFactor\"/>"
                                  "</Pass></Technique>";

// A meta ambient effect compiled with the light map's texture-coordinate index.
const char* const AmbientMeta = "<Effect>\n<Name>AmbientMeta</Name>\n<Condition><Texture>Light</Texture></Condition>\n"
                                "<Technique><Name>Ambient</Name><Pass>"
                                "<RenderState State=\"TextureFactor\" "
                                "Value=\"<lua>print(100 + Variable.LightTexCoordIndex)</lua>\"/>"
                                "<Stage><Texture Value=\"Variable:Light\"/></Stage>"
                                "</Pass></Technique>\n</Effect>\n";

// Point-lit sphere: the light's diffuse colour by the cosine towards the light,
// added to what the earlier passes drew.
const char* const OmniLit =
    "<Technique><Name>OmniPass</Name><Pass>"
    "<RenderState State=\"AlphaBlendEnable\" Value=\"TRUE\"/>"
    "<RenderState State=\"SrcBlend\" Value=\"One\"/>"
    "<RenderState State=\"DestBlend\" Value=\"One\"/>"
    "<RenderState State=\"ZFunc\" Value=\"LessEqual\"/>"
    "<VertexShaderConstant Register=\"0\" Type=\"Matrix\" Value=\"Variable:WorldViewProjectionMatrix\"/>"
    "<VertexShaderConstant Register=\"4\" Type=\"Float4\" Value=\"Variable:LightPosition\"/>"
    "<VertexShaderConstant Register=\"5\" Type=\"Float4\" Value=\"Variable:LightMaterialDiffuse\"/>"
    "<VertexShader Name=\"PointLit\"><Declaration><Stream>"
    "<Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>"
    "<Register Number=\"1\" Type=\"Float3\" Semantics=\"Normal\"/>"
    "</Stream></Declaration><Code><![CDATA[\n"
    "vs_1_1\n"
    "def c6, 0, 0, 0, 1\n"
    "dcl_position v0\n"
    "dcl_normal v1\n"
    "m4x4 oPos, v0, c0\n"
    "sub r0.xyz, c4, v0\n"
    "dp3 r0.w, r0, r0\n"
    "rsq r0.w, r0.w\n"
    "mul r0.xyz, r0, r0.w\n"
    "dp3 r1.x, r0, v1\n"
    "max r1.x, r1.x, c6.x\n"
    "mul oD0.xyz, r1.x, c5\n"
    "mov oD0.w, c6.w\n"
    "]]></Code></VertexShader>"
    "<PixelShader Name=\"Colour\"><Code><![CDATA[\nps_2_0\ndcl v0\nmov oC0, v0\n]]></Code></PixelShader>"
    "</Pass></Technique>";

// The ambient pass of the sphere: global ambient through the texture factor,
// fixed-function colour stages, positions from the world, view and projection.
const char* const AmbientLit =
    "<Technique><Name>Ambient</Name><Pass>"
    "<RenderState State=\"AlphaBlendEnable\" Value=\"FALSE\"/>"
    "<RenderState State=\"ZFunc\" Value=\"LessEqual\"/>"
    "<RenderState State=\"TextureFactor\" Value=\"Variable:TextureFactor\"/>"
    "<Stage><TextureStageState State=\"ColorOp\" Value=\"SelectArg2\"/>"
    "<TextureStageState State=\"AlphaOp\" Value=\"SelectArg2\"/>"
    "<TextureStageState State=\"AlphaArg2\" Value=\"TFactor\"/></Stage>"
    "<VertexShaderConstant Register=\"0\" Type=\"Matrix\" Value=\"Variable:WorldViewProjectionMatrix\"/>"
    "<VertexShader Name=\"Position\"><Declaration><Stream>"
    "<Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>"
    "<Register Number=\"1\" Type=\"Float3\" Semantics=\"Normal\"/>"
    "</Stream></Declaration><Code><![CDATA[\n"
    "vs_1_1\ndcl_position v0\nm4x4 oPos, v0, c0\n"
    "]]></Code></VertexShader>"
    "</Pass></Technique>";

// The colour-mix effect: the texture colour blended with the material's diffuse
// colour by a statement that a script library writes for the mode.
const char* const MatDiffMix =
    "<Effect>\n<Name>MatDiffMix_Diffuse</Name>\n<Condition><Texture>Diffuse</Texture></Condition>\n"
    "<Technique><Name>Mix</Name><Pass>"
    "<RenderState State=\"TextureFactor\" Value=\"<lua>print(Variable.MatDiffMixIndex)</lua>\"/>"
    "<Stage><Texture Value=\"Variable:Diffuse\"/>"
    "<SamplerState State=\"MinFilter\" Value=\"Point\"/><SamplerState State=\"MagFilter\" Value=\"Point\"/></Stage>"
    "<PixelShaderConstant Register=\"0\" Type=\"Float4\" Value=\"Variable:MaterialDiffuse\"/>"
    "<PixelShader Name=\"Mix\"><Code><![CDATA[\n"
    "ps_2_0\n"
    "def c1, 1, 1, 1, 1\n"
    "def c2, 0.5, 0.5, 0.5, 0.5\n"
    "def c3, 0.3, 0.59, 0.11, 0\n"
    "dcl t0.xy\n"
    "dcl_2d s0\n"
    "texld r0, t0, s0\n"
    "<lua>require(\"BlendAsm\") print(BlendStatement(Variable.MatDiffMixType))</lua>\n"
    "mov oC0, r0\n"
    "]]></Code></PixelShader>"
    "</Pass></Technique>\n</Effect>\n";

// The colour-mix effect around the shipped blend library: the texture colour in r0, the
// material's diffuse colour in c4, as the program's colour-mix effects hold them.
const char* const ShippedMatDiffMix =
    "<Effect>\n<Name>MatDiffMix_Diffuse</Name>\n<Condition><Texture>Diffuse</Texture></Condition>\n"
    "<Technique><Name>Mix</Name><Pass>"
    "<Stage><Texture Value=\"Variable:Diffuse\"/>"
    "<SamplerState State=\"MinFilter\" Value=\"Point\"/><SamplerState State=\"MagFilter\" Value=\"Point\"/></Stage>"
    "<PixelShaderConstant Register=\"4\" Type=\"Float4\" Value=\"Variable:MaterialDiffuse\"/>"
    "<PixelShader Name=\"Mix\"><Code><![CDATA[\n"
    "ps_2_0\n"
    "dcl t0.xy\n"
    "dcl_2d s0\n"
    "<lua>require(\"PhotoshopMathFP.lua\") print(BlendingModesPS())</lua>\n"
    "texld r0, t0, s0\n"
    "<lua>print(PhotoshopBlend(\"diffuse\", Variable.MatDiffMixType))</lua>\n"
    "mov oC0, r0\n"
    "]]></Code></PixelShader>"
    "</Pass></Technique>\n</Effect>\n";

// The program's blend library, carried by this program as the scene program carries it.
std::string ShippedBlendLibrary()
{
    // Looks the library up among the executable's own resources; without it an empty string comes
    // back, which the test that uses it rejects.
    HRSRC resource = FindResourceA(nullptr, "PHOTOSHOPMATHFP.LUA", MAKEINTRESOURCEA(10));
    if (!resource)
        return std::string();
    HGLOBAL handle = LoadResource(nullptr, resource);
    // The resource data carries no terminator, so its size bounds the string.
    return std::string(static_cast<const char*>(LockResource(handle)), SizeofResource(nullptr, resource));
}

// Blend statements in pixel shader assembly: base in r0, blend colour in c0,
// ones in c1, halves in c2 and luminance weights in c3.
const char* const BlendLibrary = R"(
local statements = {
  [1] = "mul r0.rgb, r0, c0\n",
  [2] = "mul r1, r0, c0\nadd r1, r1, r1\nsub r3, c1, r0\nsub r4, c1, c0\nmul r3, r3, r4\nadd r3, r3, r3\n" ..
        "sub r2, c1, r3\nsub r5, r0, c2\ncmp r0.rgb, r5, r2, r1\n",
  [3] = "add_sat r0.rgb, r0, c0\n",
  [4] = "dp3 r1.x, r0, c3\ndp3 r2.x, c0, c3\nrcp r2.x, r2.x\nmul r1.x, r1.x, r2.x\nmul_sat r0.rgb, c0, r1.x\n",
  [5] = "mad r1.rgb, -r0, c0, c0\nadd r0.rgb, r0, r1\n",
}
function BlendStatement(mode)
  return statements[mode] or statements[1]
end
)";

// A texture map record of one 8 x 8 texture, read through the given texture-coordinate channel, 0
// unless given.
ScenePack::TextureMap MapRecord(const char* type, const char* texture, int texCoord = 0)
{
    ScenePack::TextureMap record;
    record.set_typename_(type);
    record.set_addressmodes(0);
    record.set_texcoordchannel(texCoord);
    record.set_width(8);
    record.set_height(8);
    record.add_texture(texture);
    return record;
}

void SetColour(ScenePack::Color* colour, float r, float g, float b, float a)
{
    colour->set_r(r);
    colour->set_g(g);
    colour->set_b(b);
    colour->set_a(a);
}

D3DCOLORVALUE Colour(float r, float g, float b, float a)
{
    D3DCOLORVALUE colour = {r, g, b, a};
    return colour;
}

// A light of the scene at a position, switched on.
std::unique_ptr<Light> MakeLight(const D3DCOLORVALUE& diffuse, const D3DXVECTOR3& position, float range,
                                 float attenuation0, float attenuation1, float attenuation2)
{
    // A point light named L with fixed specular (0.5, 0.5, 0.5) and ambient (0.1, 0.2, 0.3), the
    // figures the expected light-material products below rely on.
    ScenePack::Light record;
    record.mutable_object()->set_name("L");
    record.set_type(ScenePack::Light::POINT);
    SetColour(record.mutable_diffuse(), diffuse.r, diffuse.g, diffuse.b, diffuse.a);
    SetColour(record.mutable_specular(), 0.5f, 0.5f, 0.5f, 1.0f);
    SetColour(record.mutable_ambient(), 0.1f, 0.2f, 0.3f, 1.0f);
    record.set_range(range);
    record.set_attenconst(attenuation0);
    record.set_attenlinear(attenuation1);
    record.set_attenquad(attenuation2);
    std::unique_ptr<Light> light(new Light(record));
    light->m_bEnabled = true;
    D3DXMATRIX world;
    D3DXMatrixTranslation(&world, position.x, position.y, position.z);
    // The position comes from the world matrix, a translation to the given point.
    light->UpdateWorldMatrix(world);
    return light;
}

// Each test gets a new effect manager on an in-memory storage of generated effect files, a texture
// cache on the test device and an image table it fills.
class MaterialLightingTest : public CEffectDeviceTest
{
protected:
    void SetUp() override
    {
        CEffectDeviceTest::SetUp();
        // A live manager keeps the storage it was made with, so the old one is deleted before one
        // is made on this fixture's storage.
        EffectManager::DeleteInstance();
        m_Storage.Add("PROBESINGLE.XML", Probe("ProbeSingle", {}, false));
        m_Storage.Add("PROBEARRAY.XML", Probe("ProbeArray", {}, true));
        m_Storage.Add("PROBEDIFFUSE.XML", Probe("ProbeDiffuse", {"Diffuse"}, false));
        m_Storage.Add("OMNILAYOUT.XML", Description("OmniLayout", {}, OmniLayout));
        m_Storage.Add("OMNILAYOUTMAPS.XML", Description("OmniLayoutMaps", {"Diffuse", "Bump", "Light"}, OmniLayout));
        m_Storage.Add("OMNILAYOUTLIGHT.XML", Description("OmniLayoutLight", {"Light"}, OmniLayout));
        m_Storage.Add("AMBIENTMETA.XML", AmbientMeta);
        m_Storage.Add("AMBIENTLAYOUT.XML", Description("AmbientLayout", {}, AmbientLayout));
        m_Storage.Add("OMNILIT.XML", Description("OmniLit", {}, OmniLit));
        m_Storage.Add("AMBIENTLIT.XML", Description("AmbientLit", {}, AmbientLit));
        m_Storage.Add("BASICDIFFUSE.XML", Description("BasicDiffuse", {"Diffuse"}, AmbientLayout));
        m_Storage.Add("BARE.XML", Description("Bare", {}, "<Technique><Name>Bare</Name><Pass>"
                                                          "<RenderState State=\"TextureFactor\" Value=\"0x42\"/>"
                                                          "</Pass></Technique>"));
        m_Storage.Add("MATDIFFMIX.XML", MatDiffMix);
        m_Storage.Add("BlendAsm.lua", BlendLibrary);
        EffectManager::GetInstance(&m_Storage);
        // No camera applied yet: EyePosition reads zero until a test sets one.
        g_pLastAppliedCamera = nullptr;
        m_pScene.reset(new SceneTextureCache(m_pDevice));
    }

    void TearDown() override
    {
        // Tests point this at a camera on their own stack, which is gone once the test ends.
        g_pLastAppliedCamera = nullptr;
        // Sets the multipass depth bias to 0.001 after tests that change it to 0.25 or -0.00001.
        SetMultipassDepthBias(0.001f);
        m_pScene.reset();
        // The image table holds raw pointers that this fixture owns.
        for (auto& image : m_Images)
            delete image.second;
        // Manager and texture cache go before the base fixture's own tear-down.
        EffectManager::DeleteInstance();
        CEffectDeviceTest::TearDown();
    }

    // An 8 x 8 PNG of one colour in the image table.
    void AddImage(const std::string& name, DWORD colour)
    {
        IDirect3DTexture9* texture = nullptr;
        // An ASSERT failing here returns from this void helper, leaving the image out of the
        // table.
        ASSERT_TRUE(SUCCEEDED(Real()->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr)));
        D3DLOCKED_RECT locked;
        ASSERT_TRUE(SUCCEEDED(texture->LockRect(0, &locked, nullptr, 0)));
        // Pitch is in bytes, so a row holds Pitch / 4 DWORD texels; the row index uses it rather
        // than the width of 8.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                static_cast<DWORD*>(locked.pBits)[y * locked.Pitch / 4 + x] = colour;
        texture->UnlockRect(0);
        ID3DXBuffer* file = nullptr;
        ASSERT_TRUE(SUCCEEDED(D3DXSaveTextureToFileInMemory(&file, D3DXIFF_PNG, texture, nullptr)));
        // The PNG bytes are kept in the image record, so the texture and the buffer can be
        // released here.
        texture->Release();
        ScenePack::TextureImage* image = new ScenePack::TextureImage();
        image->set_name(name);
        image->set_data(std::string(static_cast<const char*>(file->GetBufferPointer()), file->GetBufferSize()));
        file->Release();
        m_Images[name] = image;
    }

    // Builds a material from a record with fixed colours: diffuse (0.5, 1, 1, 1), ambient (1, 0.5,
    // 1, 1), specular (0.2, 0.4, 1, 1), no emission and power 8. The given maps are added, and
    // metadata only when given.
    std::unique_ptr<Material> Make(const std::string& name, const std::vector<ScenePack::TextureMap>& maps,
                                   const char* metadata = nullptr)
    {
        ScenePack::Material record;
        record.set_name(name);
        SetColour(record.mutable_diffuse(), 0.5f, 1.0f, 1.0f, 1.0f);
        SetColour(record.mutable_ambient(), 1.0f, 0.5f, 1.0f, 1.0f);
        SetColour(record.mutable_specular(), 0.2f, 0.4f, 1.0f, 1.0f);
        SetColour(record.mutable_emissive(), 0, 0, 0, 0);
        record.set_power(8);
        for (const ScenePack::TextureMap& map : maps)
            *record.add_texturemap() = map;
        if (metadata)
            record.set_metadata(metadata);
        // The material gets the image table and texture cache, both owned by the fixture and so
        // alive for the whole test body.
        return std::unique_ptr<Material>(new Material(record, m_Images, m_pScene.get()));
    }

    // Puts the lights in a light list that sets them on the device wrapper's slots.
    void SetLights(const std::vector<Light*>& lights)
    {
        // A new list replaces any earlier one; Update runs after all lights are added.
        m_LightList.reset(new CLightList());
        for (Light* light : lights)
            m_LightList->AddLight(light);
        m_LightList->Update();
    }

    CTestMemoryStorage m_Storage;
    std::unique_ptr<SceneTextureCache> m_pScene;
    // Owns the image records added by AddImage; freed in TearDown.
    TextureImageTable m_Images;
    std::unique_ptr<CLightList> m_LightList;
};

void ExpectVector(const D3DXVECTOR4& expected, const D3DXVECTOR4& actual, const std::string& what)
{
    // Each component within 1e-4, loose enough for float products such as 0.1 x 3.3.
    EXPECT_NEAR(expected.x, actual.x, 1e-4f) << what;
    EXPECT_NEAR(expected.y, actual.y, 1e-4f) << what;
    EXPECT_NEAR(expected.z, actual.z, 1e-4f) << what;
    EXPECT_NEAR(expected.w, actual.w, 1e-4f) << what;
}

// Fixes every engine input a probe name reads, from transforms and fog to two lights and the
// timer, and checks each bound value after one apply.
TEST_F(MaterialLightingTest, SemanticValuesOfAKnownCameraLightAndMaterial)
{
    // World: scale 2, then a move by (1, 2, 3); view: a move by (0, 0, 5); projection: (0.5, 0.25, 1).
    D3DXMATRIX world, view, projection, move;
    // World = scale x move, with rows (2,0,0,0), (0,2,0,0), (0,0,2,0) and (1,2,3,1) in the
    // row-vector form these matrices use.
    D3DXMatrixScaling(&world, 2, 2, 2);
    D3DXMatrixTranslation(&move, 1, 2, 3);
    world *= move;
    D3DXMatrixTranslation(&view, 0, 0, 5);
    D3DXMatrixScaling(&projection, 0.5f, 0.25f, 1);
    m_pManager->SetTransform(D3DTS_WORLD, &world);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
    // Fog colour with alpha 0x80, density 0.25, start 10 and end 110, so FogLinearParameters
    // expects 1 / (110 - 10) = 0.01 and 110.
    m_pManager->SetRenderState(D3DRS_FOGCOLOR, 0x80FF0000);
    m_pManager->SetRenderState(D3DRS_FOGDENSITY, Bits(0.25f));
    m_pManager->SetRenderState(D3DRS_FOGSTART, Bits(10.0f));
    m_pManager->SetRenderState(D3DRS_FOGEND, Bits(110.0f));
    // 0x33, 0x66 and 0x99 over 255 give 0.2, 0.4 and 0.6 for AmbientColor.
    m_pManager->SetRenderState(D3DRS_AMBIENT, 0x00336699);
    m_pManager->SetRenderState(D3DRS_DEPTHBIAS, Bits(0.5f));

    std::unique_ptr<Light> first = MakeLight(Colour(1, 0.5f, 0.25f, 1), D3DXVECTOR3(3, 0, 0), 10, 1, 0.5f, 0.25f);
    first->m_fAttenuationSmooth = 5;
    std::unique_ptr<Light> second = MakeLight(Colour(0, 1, 0, 1), D3DXVECTOR3(-4, 0, 0), 20, 0, 2, 0);
    second->m_fAttenuationSmooth = 4;
    // The first light takes device slot 0, so the single-valued light names read it.
    SetLights({first.get(), second.get()});

    auto material = Make("Probe", {});
    material->SetEffectNameTemplate("ProbeSingle");
    // The material's timer gives the Time vector, 2.5 in every component.
    material->GetTimer().SetTime(2.5f);
    ASSERT_EQ(1, material->GetPassCount());
    Technique* technique = material->GetTechnique();
    ASSERT_NE(nullptr, technique);
    // Every name of the probe gets a binding: 10 matrices, 10 vectors, 8 light values, 4 DWORDs
    // and the cube map.
    EXPECT_EQ(33u, material->GetMaterialEffect().GetSemanticBindings().size());
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));

    // Matrices: transposed products except the three inverse-transpose names.
    struct MatrixCase
    {
        const char* name;
        int row, column;
        float value;
    } matrices[] = {
        {"WorldViewProjectionMatrix", 0, 0, 1},    {"WorldViewProjectionMatrix", 1, 1, 0.5f},
        {"WorldViewProjectionMatrix", 2, 2, 2},    {"WorldViewProjectionMatrix", 0, 3, 0.5f},
        {"WorldViewProjectionMatrix", 1, 3, 0.5f}, {"WorldViewProjectionMatrix", 2, 3, 8},
        {"WorldViewProjectionMatrix", 3, 0, 0},    {"ViewProjectionMatrix", 2, 3, 5},
        {"ViewProjectionMatrix", 1, 1, 0.25f},     {"WorldViewMatrix", 2, 3, 8},
        {"WorldViewMatrix", 0, 0, 2},              {"WorldMatrix", 0, 3, 1},
        {"WorldMatrix", 3, 0, 0},                  {"InverseWorldMatrix", 0, 0, 0.5f},
        {"InverseWorldMatrix", 0, 3, -0.5f},       {"InverseWorldMatrix", 3, 0, 0},
        {"InverseTransposeWorldMatrix", 0, 0, 0.5f}, {"InverseTransposeWorldMatrix", 3, 0, -0.5f},
        {"InverseTransposeWorldMatrix", 3, 2, -1.5f}, {"InverseTransposeWorldMatrix", 0, 3, 0},
        {"InverseTransposeWorldViewMatrix", 3, 2, -4}, {"InverseTransposeWorldViewMatrix", 1, 1, 0.5f},
        {"InverseTransposeViewMatrix", 3, 2, -5},  {"ProjectionMatrix", 1, 1, 0.25f},
        {"ViewMatrix", 2, 3, 5},                   {"ViewMatrix", 3, 2, 0},
    };
    // WorldViewProjectionMatrix: W x V has last row (1, 2, 8, 1), and the projection scales it to
    // (0.5, 0.5, 8, 1), read transposed at [0][3], [1][3] and [2][3]. InverseWorldMatrix: the
    // scale 2 becomes 0.5 and the move (1, 2, 3) becomes -(0.5, 1, 1.5).
    for (const MatrixCase& c : matrices)
    {
        EffectVariable& variable = technique->GetVariable(c.name);
        EXPECT_EQ(EffectVariable::TVMatrix, variable.GetType()) << c.name;
        EXPECT_NEAR(c.value, variable.m_mValue.m[c.row][c.column], 1e-5f) << c.name << " " << c.row << c.column;
    }

    // Vectors, with the first light in device slot 0 and light index 0 for the per-light names.
    struct VectorCase
    {
        const char* name;
        D3DXVECTOR4 value;
    } vectors[] = {
        {"EyePosition", D3DXVECTOR4(0, 0, 0, 0)},
        {"MaterialDiffuse", D3DXVECTOR4(0.5f, 1, 1, 1)},
        {"FogColor", D3DXVECTOR4(1, 0, 0, 128 / 255.0f)},
        {"FogDensity", D3DXVECTOR4(0.25f, 0.25f, 0.25f, 0.25f)},
        {"FogLinearParameters", D3DXVECTOR4(0.01f, 110, 0, 0)},
        {"AmbientColor", D3DXVECTOR4(0.2f, 0.4f, 0.6f, 0)},
        {"Time", D3DXVECTOR4(2.5f, 2.5f, 2.5f, 2.5f)},
        {"DepthBias", D3DXVECTOR4(0.5f, 0, 0, 0)},
        {"ClipPlane", D3DXVECTOR4(0, 0, 0, 1)},
        // The texture factor's alpha in every component: full without maps.
        {"TextureFactorAlpha", D3DXVECTOR4(1, 1, 1, 1)},
        {"LightPosition", D3DXVECTOR4(3, 0, 0, 0)},
        {"LightRangeValues", D3DXVECTOR4(1, 0.5f, 0.25f, 0.08f)},
        // (light ambient + global ambient) x material ambient.
        {"LightMaterialAmbient", D3DXVECTOR4(0.3f, 0.3f, 0.9f, 0)},
        {"LightMaterialDiffuse", D3DXVECTOR4(0.5f, 0.5f, 0.25f, 1)},
        {"LightMaterialSpecular", D3DXVECTOR4(0.33f, 0.66f, 1.65f, 3.3f)},
        {"LightRange", D3DXVECTOR4(10, 10, 10, 10)},
        {"LightDirection", D3DXVECTOR4(0, 0, -1, 0)},
        {"ShaderLightParameters", D3DXVECTOR4(-0.1f, -0.2f, 3, 1 / 3.0f)},
    };
    // LightMaterialAmbient: (0.1, 0.2, 0.3) + (0.2, 0.4, 0.6) = (0.3, 0.6, 0.9), times the
    // material ambient (1, 0.5, 1), gives (0.3, 0.3, 0.9). LightMaterialDiffuse is (1, 0.5, 0.25)
    // x (0.5, 1, 1). LightMaterialSpecular is 0.5 x (0.2, 0.4, 1) = (0.1, 0.2, 0.5), times 3.3.
    // ShaderLightParameters fit -1 / range, -1 / smoothing, 1 + range / smoothing and its
    // reciprocal: 10 and 5 give -0.1, -0.2, 3 and 1/3.
    for (const VectorCase& c : vectors)
    {
        EffectVariable& variable = technique->GetVariable(c.name);
        EXPECT_EQ(EffectVariable::TVVector, variable.GetType()) << c.name;
        ExpectVector(c.value, variable.m_vValue, c.name);
    }

    // DWORDs: no maps, so the texture factor takes the diffuse-alpha map's full alpha.
    EXPECT_EQ(0xFF000000u, technique->GetVariable("TextureFactor").m_dwValue);
    // The bound variable also reached the device as the texture factor render state.
    EXPECT_EQ(0xFF000000u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EXPECT_EQ(0x00336699u, technique->GetVariable("Ambient").m_dwValue);
    EXPECT_EQ(2u, technique->GetVariable("EnvironmentType").m_dwValue);
    EXPECT_EQ(2u, technique->GetVariable("SpecularType").m_dwValue);
    // The shared normalisation cube map is created on first use and bound by name.
    EXPECT_NE(nullptr, technique->GetVariable("NormalizationCubeMap").m_pTexture);

    // The camera applied last gives the eye; a user clip plane replaces the default; the
    // environment map's cube switches its type.
    Camera camera("Eye");
    D3DXMATRIX eye;
    D3DXMatrixTranslation(&eye, 7, 8, 9);
    camera.SetWorldMatrix(eye);
    // Only the pointer is stored; the camera must stay alive until TearDown clears it.
    g_pLastAppliedCamera = &camera;
    const float plane[4] = {1, 2, 3, 4};
    // Set straight on the underlying device; the manager render state below turns plane 0 on,
    // which replaces the default (0, 0, 0, 1).
    Real()->SetClipPlane(0, plane);
    m_pManager->SetRenderState(D3DRS_CLIPPLANEENABLE, 1);
    IDirect3DCubeTexture9* cube = nullptr;
    ASSERT_TRUE(SUCCEEDED(Real()->CreateCubeTexture(4, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &cube, nullptr)));
    // A cube on the environment map changes EnvironmentType from 2 to 3.
    material->GetMaterialEffect().GetEnvironmentMap().SetCubeTexture(cube);
    cube->Release();
    // Applying again rebinds every value from the new camera, plane and map.
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    ExpectVector(D3DXVECTOR4(7, 8, 9, 0), technique->GetVariable("EyePosition").m_vValue, "EyePosition");
    ExpectVector(D3DXVECTOR4(1, 2, 3, 4), technique->GetVariable("ClipPlane").m_vValue, "ClipPlane");
    EXPECT_EQ(3u, technique->GetVariable("EnvironmentType").m_dwValue);
    // Turned off again so later applies see the default plane.
    m_pManager->SetRenderState(D3DRS_CLIPPLANEENABLE, 0);

    // A used diffuse map sends its alpha byte.
    auto diffuse = Make("Diffuse", {});
    diffuse->SetMapUsed(MapKind_Diffuse, true);
    // Alpha 128 with the diffuse map marked used gives texture factor 0x80000000, the alpha in the
    // top byte.
    diffuse->GetMaterialEffect().GetDiffuseMap().SetAlpha(128);
    diffuse->SetEffectNameTemplate("ProbeDiffuse");
    ASSERT_EQ(S_OK, diffuse->Apply(m_pDevice, 0));
    EXPECT_EQ(0x80000000u, diffuse->GetTechnique()->GetVariable("TextureFactor").m_dwValue);
}

// The probe in array mode: each light value becomes one entry per light in the light list, capped
// by the declared size.
TEST_F(MaterialLightingTest, LightArraysFollowTheLightList)
{
    m_pManager->SetRenderState(D3DRS_AMBIENT, 0x00336699);
    // The third light lies at y = 6 with range 30 and smoothing 10, and stays out until the
    // overflow check.
    std::unique_ptr<Light> first = MakeLight(Colour(1, 0.5f, 0.25f, 1), D3DXVECTOR3(3, 0, 0), 10, 1, 0.5f, 0.25f);
    first->m_fAttenuationSmooth = 5;
    std::unique_ptr<Light> second = MakeLight(Colour(0, 1, 0, 1), D3DXVECTOR3(-4, 0, 0), 20, 0, 2, 0);
    second->m_fAttenuationSmooth = 4;
    std::unique_ptr<Light> third = MakeLight(Colour(0, 0, 1, 1), D3DXVECTOR3(0, 6, 0), 30, 1, 0.25f, 0);
    third->m_fAttenuationSmooth = 10;

    // Without a light list the arrays stay empty.
    auto material = Make("Arrays", {});
    material->SetEffectNameTemplate("ProbeArray");
    // No light list yet: every light array is left with no entries.
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    Technique* technique = material->GetTechnique();
    EXPECT_EQ(0u, technique->GetVariable("LightPosition").GetVectorArrayCount());

    SetLights({first.get(), second.get()});
    // Two lights fit every array, so applying logs nothing.
    CLogCapture quiet;
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_EQ("", quiet.Text());

    struct Case
    {
        const char* name;
        unsigned count;
        std::vector<D3DXVECTOR4> entries;
    } cases[] = {
        {"LightPosition", 4,
         {D3DXVECTOR4(3, 0, 0, 1), D3DXVECTOR4(-4, 0, 0, 1), D3DXVECTOR4(FLT_MAX, FLT_MAX, FLT_MAX, 0),
          D3DXVECTOR4(FLT_MAX, FLT_MAX, FLT_MAX, 0)}},
        {"LightRangeValues", 2, {D3DXVECTOR4(1, 0.5f, 0.25f, 0.08f), D3DXVECTOR4(0, 2, 0, 0.02f)}},
        {"LightMaterialAmbient", 2, {D3DXVECTOR4(0.3f, 0.3f, 0.9f, 0), D3DXVECTOR4(0.3f, 0.3f, 0.9f, 0)}},
        {"LightMaterialDiffuse", 4,
         {D3DXVECTOR4(0.5f, 0.5f, 0.25f, 1), D3DXVECTOR4(0, 1, 0, 1), D3DXVECTOR4(0, 0, 0, 0),
          D3DXVECTOR4(0, 0, 0, 0)}},
        // Array mode gives the plain product: a third of the single-valued figure over 3.3.
        {"LightMaterialSpecular", 2, {D3DXVECTOR4(0.1f, 0.2f, 0.5f, 1), D3DXVECTOR4(0.1f, 0.2f, 0.5f, 1)}},
        {"LightRange", 4,
         {D3DXVECTOR4(10, 10, 10, 10), D3DXVECTOR4(20, 20, 20, 20), D3DXVECTOR4(0, 0, 0, 0), D3DXVECTOR4(0, 0, 0, 0)}},
        {"LightDirection", 4,
         {D3DXVECTOR4(0, 0, -1, 0), D3DXVECTOR4(0, 0, -1, 0), D3DXVECTOR4(0, 0, 0, 0), D3DXVECTOR4(0, 0, 0, 0)}},
        {"ShaderLightParameters", 2, {D3DXVECTOR4(-0.1f, -0.2f, 3, 1 / 3.0f), D3DXVECTOR4(-0.05f, -0.25f, 6, 1 / 6.0f)}},
    };
    // The arrays are filled in two ways. LightPosition, LightMaterialDiffuse, LightRange and
    // LightDirection fill all four declared entries, padding unused ones with FLT_MAX positions or
    // zeros; the other four arrays pass only one entry per light. Positions carry w = 1 here,
    // where the single value has 0. The second light's parameters fit the same rule as the first:
    // range 20 and smoothing 4 give -0.05, -0.25, 6 and 1/6.
    for (const Case& c : cases)
    {
        EffectVariable& variable = technique->GetVariable(c.name);
        ASSERT_EQ(EffectVariable::TVVectorArray, variable.GetType()) << c.name;
        ASSERT_EQ(c.count, variable.GetVectorArrayCount()) << c.name;
        for (unsigned i = 0; i < c.count; ++i)
            ExpectVector(c.entries[i], variable.GetVectorArray()[i], std::string(c.name) + "[" + std::to_string(i) + "]");
    }

    // Three lights overflow the two-element array: the message, and two entries kept.
    SetLights({first.get(), second.get(), third.get()});
    // Three lights against LightRangeValues' size 2: one message and two entries kept, while the
    // size-4 arrays take all three.
    CLogCapture log;
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_EQ(1u, log.CountOf("Error: constant float4 vector array too big (3 > 2) [ProbeArray: LightRangeValues]\n"))
        << log.Text();
    EXPECT_EQ(2u, technique->GetVariable("LightRangeValues").GetVectorArrayCount());
    // LightMaterialSpecular, declared 4, now holds three entries, one per light.
    EXPECT_EQ(3u, technique->GetVariable("LightMaterialSpecular").GetVectorArrayCount());
    ExpectVector(D3DXVECTOR4(0, 6, 0, 1), technique->GetVariable("LightPosition").GetVectorArray()[2], "third");
}

// Values with no enabled light, and a technique that binds no engine name at all.
TEST_F(MaterialLightingTest, WithoutLightsAndWithoutSemantics)
{
    // No enabled light: the first-light names count the light as black or stay as they are.
    m_pManager->SetRenderState(D3DRS_AMBIENT, 0x00336699);
    auto material = Make("Dark", {});
    material->SetEffectNameTemplate("ProbeSingle");
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    Technique* technique = material->GetTechnique();
    // With no light only the global ambient remains: (0.2, 0.4, 0.6) x (1, 0.5, 1) = (0.2, 0.2,
    // 0.6), and diffuse is black with alpha 1.
    ExpectVector(D3DXVECTOR4(0.2f, 0.2f, 0.6f, 0), technique->GetVariable("LightMaterialAmbient").m_vValue, "ambient");
    ExpectVector(D3DXVECTOR4(0, 0, 0, 1), technique->GetVariable("LightMaterialDiffuse").m_vValue, "diffuse");
    // Position and range are never set, so these variables stay undefined.
    EXPECT_EQ(EffectVariable::TVUndefined, technique->GetVariable("LightPosition").GetType());
    EXPECT_EQ(EffectVariable::TVUndefined, technique->GetVariable("LightRange").GetType());

    // A technique without any of the names binds nothing and still applies.
    auto bare = Make("Bare", {});
    bare->SetEffectNameTemplate("Bare");
    ASSERT_EQ(S_OK, bare->Apply(m_pDevice, 0));
    EXPECT_TRUE(bare->GetMaterialEffect().GetSemanticBindings().empty());
    // The literal 0x42 in Bare's pass reaches the device unchanged.
    EXPECT_EQ(0x42u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
}

// The normalisation cube map is created once for all materials and holds unit directions as
// colours.
TEST_F(MaterialLightingTest, NormalizationCubeMapIsSharedAndFilled)
{
    auto first = Make("First", {});
    first->SetEffectNameTemplate("ProbeSingle");
    auto second = Make("Second", {});
    second->SetEffectNameTemplate("ProbeSingle");
    // Taken before the first apply so the check sees only the cube's bytes.
    const DWORD bytesBefore = m_pManager->GetCreatedTextureBytes();
    ASSERT_EQ(S_OK, first->Apply(m_pDevice, 0));
    ASSERT_EQ(S_OK, second->Apply(m_pDevice, 0));
    // Two materials, one creation: the cube is shared.
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_CreateCubeTexture));
    IDirect3DCubeTexture9* cube = GetNormalizationCubeMap();
    ASSERT_NE(nullptr, cube);
    EXPECT_EQ(cube, first->GetTechnique()->GetVariable("NormalizationCubeMap").m_pTexture);
    EXPECT_EQ(cube, second->GetTechnique()->GetVariable("NormalizationCubeMap").m_pTexture);
    // Six faces of 256 x 256 texels at 4 bytes each: 1,572,864 bytes.
    EXPECT_EQ(bytesBefore + 6u * 256u * 256u * 4u, m_pManager->GetCreatedTextureBytes());
    D3DSURFACE_DESC description;
    ASSERT_TRUE(SUCCEEDED(cube->GetLevelDesc(0, &description)));
    EXPECT_EQ(256u, description.Width);
    EXPECT_EQ(D3DFMT_X8R8G8B8, description.Format);
    EXPECT_EQ(D3DPOOL_MANAGED, description.Pool);
    EXPECT_EQ(1u, cube->GetLevelCount());

    // Texel corners: the centre texel of +X points along +X; the first texel of +Z
    // and the last of -Y along the normalised corner directions.
    struct Texel
    {
        D3DCUBEMAP_FACES face;
        UINT x, y;
        DWORD value;
    } texels[] = {
        {D3DCUBEMAP_FACE_POSITIVE_X, 128, 128, 0xFF8080},
        {D3DCUBEMAP_FACE_NEGATIVE_X, 128, 128, 0x008080},
        {D3DCUBEMAP_FACE_POSITIVE_Y, 128, 128, 0x80FF80},
        {D3DCUBEMAP_FACE_NEGATIVE_Z, 128, 128, 0x808000},
        {D3DCUBEMAP_FACE_POSITIVE_Z, 0, 0, 0x36C9C9},
        {D3DCUBEMAP_FACE_NEGATIVE_Y, 0, 0, 0x3636C9},
    };
    // Each component d of the unit direction is stored as (d x 0.5 + 0.5) x 255, red from x. Along
    // +X, x = 1 gives 0xFF and y = z = 0 give 0x80; at a corner, plus or minus 1/sqrt(3) gives
    // 0xC9 or 0x36.
    for (const Texel& t : texels)
    {
        D3DLOCKED_RECT locked;
        ASSERT_TRUE(SUCCEEDED(cube->LockRect(t.face, 0, &locked, nullptr, D3DLOCK_READONLY)));
        // The alpha byte is masked off, as X8R8G8B8 leaves it unused.
        const DWORD texel = static_cast<const DWORD*>(locked.pBits)[t.y * locked.Pitch / 4 + t.x] & 0xFFFFFF;
        cube->UnlockRect(t.face, 0);
        EXPECT_EQ(t.value, texel) << std::hex << "face " << t.face << ": " << texel;
    }

    // A device reset keeps the managed cube.
    ASSERT_TRUE(SUCCEEDED(m_pDevice->Reset(&m_pTestDevice->GetPresentParameters())));
    ASSERT_EQ(S_OK, first->Apply(m_pDevice, 0));
    EXPECT_EQ(cube, GetNormalizationCubeMap());
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_CreateCubeTexture));
}

// A failed cube creation is logged once and never attempted again.
TEST_F(MaterialLightingTest, NormalizationCubeMapFailureIsNotRetried)
{
    auto material = Make("NoCube", {});
    material->SetEffectNameTemplate("ProbeSingle");
    // Every cube creation fails with E_OUTOFMEMORY until StopFailing.
    m_pDevice->FailCall(Dev::Call_CreateCubeTexture, E_OUTOFMEMORY);
    CLogCapture log;
    // Apply succeeds even without the cube.
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    m_pDevice->StopFailing();
    // Even once creation could succeed again, the earlier failure is remembered: one message, one
    // creation attempt, no cube, and CreateNormalizationCubeMap returns false.
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_EQ(1u, log.CountOf("Failed to create normalization cube map: E_OUTOFMEMORY\n")) << log.Text();
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_CreateCubeTexture));
    EXPECT_EQ(nullptr, GetNormalizationCubeMap());
    EXPECT_EQ(nullptr, material->GetTechnique()->GetVariable("NormalizationCubeMap").m_pTexture);
    EXPECT_FALSE(CreateNormalizationCubeMap());
}

// A per-light technique repeats its passes once for each enabled device light after one ambient
// pass.
TEST_F(MaterialLightingTest, OmniPassLayoutOverLightsAndAmbientPasses)
{
    // Later passes get this bias; pass 0 gets 0.
    SetMultipassDepthBias(0.25f);
    m_pManager->SetRenderState(D3DRS_AMBIENT, 0x00405060);
    // Three lights in slots 0, 2 and 5: the gaps are skipped.
    D3DLIGHT9 lights[3] = {};
    // Lights go straight to the device manager's slots, not through a light list; light i sits at
    // x = i + 1 with attenuations (1, i + 1, 0).
    const int slots[3] = {0, 2, 5};
    for (int i = 0; i < 3; ++i)
    {
        lights[i].Type = D3DLIGHT_POINT;
        lights[i].Position.x = float(i + 1);
        lights[i].Ambient = Colour(0.5f, 0.5f, 0.5f, 1);
        lights[i].Attenuation0 = 1;
        lights[i].Attenuation1 = float(i + 1);
        lights[i].Range = 100;
        m_pManager->SetLight(slots[i], &lights[i]);
        m_pManager->LightEnable(slots[i], TRUE);
    }

    auto material = Make("Omni", {});
    material->SetEffectNameTemplate("OmniLayout");
    material->SetAmbientEffectNameTemplate("AmbientLayout");
    // One ambient pass plus two technique passes for each of three lights: 1 + 3 x 2 = 7.
    ASSERT_EQ(7, material->GetPassCount());
    MaterialEffect& effect = material->GetMaterialEffect();
    EXPECT_TRUE(effect.IsPerLight());
    ASSERT_NE(nullptr, material->GetAmbientTechnique());
    EXPECT_EQ("Ambient", material->GetAmbientTechnique()->GetName());

    struct Case
    {
        int slot;
        DWORD factor; // which pass ran: the global ambient, or 0x10 / 0x11
        float lightX;
    } cases[] = {{0, 0x00405060, 0}, {0, 0x10, 1}, {0, 0x11, 1}, {2, 0x10, 2},
                 {2, 0x11, 2},        {5, 0x10, 3},  {5, 0x11, 3}};
    Technique* technique = material->GetTechnique();
    // Pass p above 0 uses light (p - 1) / 2 and technique pass (p - 1) % 2: pass 4 gives light 1
    // in slot 2 and factor 0x11.
    for (int pass = 0; pass < 7; ++pass)
    {
        const Case& c = cases[pass];
        // The ambient pass also reports slot 0; a pass past the lights reports -1.
        EXPECT_EQ(c.slot, effect.FindLightSlot(pass)) << pass;
        ASSERT_EQ(S_OK, material->Apply(m_pDevice, pass));
        EXPECT_EQ(c.factor, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR)) << pass;
        // Only pass 0 writes depth; the material turns off the write that OmniLayout's first pass
        // asks for.
        EXPECT_EQ(pass == 0 ? DWORD(TRUE) : DWORD(FALSE), m_pManager->GetRenderState(D3DRS_ZWRITEENABLE)) << pass;
        EXPECT_EQ(pass == 0 ? 0u : Bits(0.25f), m_pManager->GetRenderState(D3DRS_DEPTHBIAS)) << pass;
        if (pass == 0)
        {
            // The ambient pass runs with lighting off and the texture factor as colour argument 2.
            EXPECT_EQ(DWORD(FALSE), m_pManager->GetRenderState(D3DRS_LIGHTING));
            EXPECT_EQ(DWORD(D3DTA_TFACTOR), m_pManager->GetTextureStageState(0, D3DTSS_COLORARG2));
            continue;
        }
        // The pass's light: its position, attenuations and ambient colour times the material's.
        ExpectVector(D3DXVECTOR4(c.lightX, 0, 0, 0), technique->GetVariable("LightPosition").m_vValue, "position");
        ExpectVector(D3DXVECTOR4(1, c.lightX, 0, 0), technique->GetVariable("LightAttenuations").m_vValue, "att");
        // 0.5 x (1, 0.5, 1) = (0.5, 0.25, 0.5), with alpha 1 x 1.
        ExpectVector(D3DXVECTOR4(0.5f, 0.25f, 0.5f, 1), technique->GetVariable("LightMaterialAmbient").m_vValue,
                     "ambient");
    }
    EXPECT_EQ(-1, effect.FindLightSlot(7));

    // A pass beyond the lights: the message, and the previous light's values.
    CLogCapture log;
    // Pass 7 has no light: Apply still returns S_OK, logs the message and leaves the last light's
    // values, at x = 3.
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 7));
    EXPECT_TRUE(log.Has("FAILED to setup advanced lighting technique: can't find any light source for material Omni.\n"));
    ExpectVector(D3DXVECTOR4(3, 0, 0, 0), technique->GetVariable("LightPosition").m_vValue, "kept");

    // Fewer lights, fewer passes; none leaves the ambient pass alone.
    m_pManager->LightEnable(2, FALSE);
    // Two lights left: 1 + 2 x 2 = 5 passes, and pass 3 now finds slot 5.
    EXPECT_EQ(5, material->GetPassCount());
    EXPECT_EQ(5, effect.FindLightSlot(3));
    m_pManager->LightEnable(0, FALSE);
    m_pManager->LightEnable(5, FALSE);
    // With no light enabled only the ambient pass remains.
    EXPECT_EQ(1, material->GetPassCount());
}

// How the ambient effect is chosen from the material's maps, and what the material does when none
// fits.
TEST_F(MaterialLightingTest, AmbientEffectChoiceAndItsFailure)
{
    // Bump counts only together with an environment map.
    AddImage("white.png", 0xFFFFFFFF);
    auto material = Make("Mapped", {MapRecord("Diffuse", "white.png"), MapRecord("Light", "white.png"),
                                    MapRecord("Bump", "white.png")});
    material->SetEffectNameTemplate("OmniLayoutMaps");
    // A template that no effect matches.
    material->SetAmbientEffectNameTemplate("Nothing.*");
    CLogCapture log;
    m_pManager->LightEnable(0, TRUE);
    EXPECT_EQ(2, material->GetPassCount()); // no ambient passes: only the light's
    // The message lists only Diffuse and Light, the maps the search went by.
    EXPECT_TRUE(log.Has("Mapped: FAILED to find suitable ambient effect \"Nothing.*\" with maps: Diffuse Light\n"))
        << log.Text();
    // With no match the material keeps no ambient effect.
    EXPECT_EQ(nullptr, material->GetMaterialEffect().GetAmbientEffect());

    // Leaving the per-light technique clears the ambient technique.
    auto omni = Make("Omni", {});
    omni->SetEffectNameTemplate("OmniLayout");
    omni->SetAmbientEffectNameTemplate("AmbientLayout");
    // 1 ambient pass + 2 for the one enabled light.
    EXPECT_EQ(3, omni->GetPassCount());
    EXPECT_EQ("AmbientLayout", omni->GetMaterialEffect().GetAmbientEffect()->GetName());
    // A technique that is not per light: one pass, and the ambient technique is left with none.
    omni->SetEffectNameTemplate("ProbeSingle");
    EXPECT_EQ(1, omni->GetPassCount());
    EXPECT_FALSE(omni->GetMaterialEffect().IsPerLight());
    EXPECT_EQ(0, omni->GetAmbientTechnique()->GetPassCount());
}

// A meta ambient effect is compiled with values taken from the material's maps.
TEST_F(MaterialLightingTest, MetaAmbientEffectCompilesWithTheMaterialsIndices)
{
    AddImage("white.png", 0xFFFFFFFF);
    // The light map reads texture-coordinate channel 1.
    auto material = Make("Lit", {MapRecord("Light", "white.png", 1)});
    material->SetEffectNameTemplate("OmniLayoutLight");
    material->SetAmbientEffectNameTemplate("AmbientMeta");
    m_pManager->LightEnable(0, TRUE);
    // The ambient pass plus the one enabled light's two passes.
    ASSERT_EQ(3, material->GetPassCount());
    const Effect* ambient = material->GetMaterialEffect().GetAmbientEffect();
    ASSERT_NE(nullptr, ambient);
    EXPECT_TRUE(ambient->IsCompiled());
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    // The meta ambient's script printed 100 + LightTexCoordIndex 1 = 101.
    EXPECT_EQ(101u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    // The ambient pass sends the light map with force.
    EXPECT_EQ(material->GetMap(MapKind_Light)->GetTexture(),
              material->GetAmbientTechnique()->GetVariable("Light").m_pTexture);
    // The map's texture exists, so the match above is not between two nulls.
    EXPECT_NE(nullptr, material->GetMap(MapKind_Light)->GetTexture());

    // A reload of the ambient effect makes the material prepare again.
    std::shared_ptr<::Effect> reloaded = std::make_shared<::Effect>();
    reloaded->SetName("AmbientMeta");
    // An update naming the ambient effect marks the material dirty, so it prepares again before
    // its next use.
    material->OnEffectsUpdated(reloaded);
    EXPECT_TRUE(material->IsDirty());
}

// The ambient effect is looked up again by name after the manager frees it.
TEST_F(MaterialLightingTest, TheAmbientEffectDroppedByTheManagerIsNeverRead)
{
    AddImage("white.png", 0xFFFFFFFF);
    auto material = Make("Lit", {MapRecord("Light", "white.png", 1)});
    material->SetEffectNameTemplate("OmniLayoutLight");
    material->SetAmbientEffectNameTemplate("AmbientMeta");
    m_pManager->LightEnable(0, TRUE);
    ASSERT_EQ(3, material->GetPassCount());
    ASSERT_NE(nullptr, material->GetMaterialEffect().GetAmbientEffect());
    // The name is kept apart from the effect pointer.
    EXPECT_EQ("AmbientMeta", material->GetMaterialEffect().GetAmbientEffectName());

    // The manager frees its compiled effects (as a reload of the files does); the material
    // still knows the name, and the reloaded effect of that name makes it prepare again.
    EffectManager::DeleteInstance();
    EffectManager::GetInstance(&m_Storage);
    // The material's ambient effect reads null rather than the freed one.
    EXPECT_EQ(nullptr, material->GetMaterialEffect().GetAmbientEffect());
    std::shared_ptr<::Effect> reloaded = std::make_shared<::Effect>();
    reloaded->SetName("AmbientMeta");
    material->OnEffectsUpdated(reloaded);
    EXPECT_TRUE(material->IsDirty());
    // GetPassCount prepares again and finds the effect by the kept name.
    EXPECT_EQ(3, material->GetPassCount());
    EXPECT_NE(nullptr, material->GetMaterialEffect().GetAmbientEffect());
}

// A unit sphere as a list of triangles with positions and normals.
struct SphereVertex
{
    float x, y, z, nx, ny, nz;
};

// Builds a (stacks + 1) x (slices + 1) grid, repeating the seam column and the pole rows so each
// cell has its own four corners, then emits two triangles per cell. On a unit sphere each normal
// equals its position. For 48 x 24 that makes 48 x 24 x 6 = 6912 vertices.
std::vector<SphereVertex> MakeSphere(int slices, int stacks)
{
    std::vector<SphereVertex> grid;
    for (int stack = 0; stack <= stacks; ++stack)
    {
        const float phi = float(M_PI) * stack / stacks;
        for (int slice = 0; slice <= slices; ++slice)
        {
            const float theta = 2.0f * float(M_PI) * slice / slices;
            // phi runs from 0 at the top pole to pi at the bottom and theta once around, so stack
            // 0 gives (0, 1, 0).
            const float x = std::sin(phi) * std::cos(theta), y = std::cos(phi), z = std::sin(phi) * std::sin(theta);
            grid.push_back({x, y, z, x, y, z});
        }
    }
    std::vector<SphereVertex> triangles;
    for (int stack = 0; stack < stacks; ++stack)
        for (int slice = 0; slice < slices; ++slice)
        {
            // a is a cell's corner on this stack and b the same slice one stack down; the
            // triangles are (a, b, a+1) and (a+1, b, b+1).
            const int a = stack * (slices + 1) + slice, b = a + slices + 1;
            for (int index : {a, b, a + 1, a + 1, b, b + 1})
                triangles.push_back(grid[index]);
        }
    return triangles;
}

// Renders the whole multipass sequence into a 128 x 128 frame and checks both the recorded device
// states and the pixels.
TEST_F(MaterialLightingTest, SphereLitByTwoColouredPointLights)
{
    // The program's tuning value: later passes are pulled slightly towards the eye.
    SetMultipassDepthBias(-0.00001f);
    std::unique_ptr<Light> red = MakeLight(Colour(1, 0, 0, 1), D3DXVECTOR3(4, 0, 0), 50, 1, 0, 0);
    std::unique_ptr<Light> green = MakeLight(Colour(0, 1, 0, 1), D3DXVECTOR3(-4, 0, 0), 50, 1, 0, 0);
    // Red at +x and green at -x, both with constant attenuation 1.
    SetLights({red.get(), green.get()});

    auto material = Make("Sphere", {});
    material->SetEffectNameTemplate("OmniLit");
    material->SetAmbientEffectNameTemplate("AmbientLit");
    D3DMATERIAL9 white = {};
    white.Diffuse = white.Ambient = Colour(1, 1, 1, 1);
    // White diffuse and ambient, so the lit colour is the light's own.
    material->SetColours(white);
    material->SetTwoSided(TRUE);

    D3DXMATRIX world, view, projection;
    D3DXMatrixIdentity(&world);
    const D3DXVECTOR3 eye(0, 0, -5), at(0, 0, 0), up(0, 1, 0);
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    // Eye at z = -5 looking at the origin, with a 45-degree field, near 1 and far 20.
    D3DXMatrixPerspectiveFovLH(&projection, float(M_PI) / 4, 1.0f, 1.0f, 20.0f);
    m_pManager->SetTransform(D3DTS_WORLD, &world);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
    m_pManager->SetRenderState(D3DRS_AMBIENT, 0x00303030);
    m_pManager->SetRenderState(D3DRS_ZENABLE, TRUE);
    m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);

    const std::vector<SphereVertex> sphere = MakeSphere(48, 24);
    const int passes = material->GetPassCount();
    // The ambient pass plus one pass for each of the two lights.
    ASSERT_EQ(3, passes);

    CRenderFrame frame(m_pDevice, 128, 128);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000040);
    // Counting starts here so the scan below sees only this frame's calls.
    m_pDevice->ResetCounts();
    // The states in force before the first recorded change.
    const DWORD startZWrite = m_pManager->GetRenderState(D3DRS_ZWRITEENABLE);
    const DWORD startBias = m_pManager->GetRenderState(D3DRS_DEPTHBIAS);
    for (int pass = 0; pass < passes; ++pass)
    {
        // PushStates before and PopStates after each pass bracket the states that pass sets.
        m_pManager->PushStates();
        ASSERT_EQ(S_OK, material->Apply(m_pDevice, pass));
        // The triangle count is the vertex count / 3, and the stride is SphereVertex's 24 bytes.
        m_pDevice->DrawPrimitiveUP(D3DPT_TRIANGLELIST, UINT(sphere.size() / 3), sphere.data(), sizeof(SphereVertex));
        m_pManager->PopStates();
    }
    ASSERT_TRUE(frame.End());
    // Written out for inspection; the checks read the frame's own pixels.
    ASSERT_TRUE(frame.Save("OmniPassSphere.png"));

    // The counting device saw each draw with depth writes on for the first pass only
    // and the depth bias on the later passes.
    DWORD zwrite = startZWrite, bias = startBias, lighting = TRUE;
    std::vector<std::vector<DWORD>> draws;
    // Replays the call log, tracking the latest value of each watched state and recording the
    // three at every draw; lighting counts as TRUE until a call sets it.
    for (const Dev::TCall& call : m_pDevice->GetCalls())
    {
        if (call.m_Call == Dev::Call_SetRenderState && call.m_Args[0] == D3DRS_ZWRITEENABLE)
            zwrite = call.m_Args[1];
        else if (call.m_Call == Dev::Call_SetRenderState && call.m_Args[0] == D3DRS_DEPTHBIAS)
            bias = call.m_Args[1];
        else if (call.m_Call == Dev::Call_SetRenderState && call.m_Args[0] == D3DRS_LIGHTING)
            lighting = call.m_Args[1];
        else if (call.m_Call == Dev::Call_DrawPrimitiveUP)
            draws.push_back({zwrite, bias, lighting});
    }
    ASSERT_EQ(3u, draws.size());
    // The ambient pass: depth writes on, no bias, lighting off.
    EXPECT_EQ((std::vector<DWORD>{TRUE, 0, FALSE}), draws[0]);
    EXPECT_EQ(DWORD(FALSE), draws[1][0]);
    EXPECT_EQ(Bits(-0.00001f), draws[1][1]);
    EXPECT_EQ(DWORD(FALSE), draws[2][0]);
    EXPECT_EQ(Bits(-0.00001f), draws[2][1]);

    // Red on the right, green on the left, the ambient grey in the middle, the clear colour outside.
    const DWORD right = frame.Pixel(92, 64), left = frame.Pixel(36, 64), middle = frame.Pixel(64, 64);
    // The right side's red is well lit, and its green sits at the 0x30 ambient within 6.
    EXPECT_GT(int((right >> 16) & 0xFF), 0xA0) << std::hex << right;
    EXPECT_NEAR(0x30, int((right >> 8) & 0xFF), 6) << std::hex << right;
    // The mirror check for the green light on the left.
    EXPECT_GT(int((left >> 8) & 0xFF), 0xA0) << std::hex << left;
    EXPECT_NEAR(0x30, int((left >> 16) & 0xFF), 6) << std::hex << left;
    // At the centre the surface point (0, 0, -1) faces away from both lights: (4, 0, 1) . (0, 0,
    // -1) < 0, so max gives 0 and only the 0x30 ambient grey remains.
    for (int shift : {0, 8, 16})
        EXPECT_NEAR(0x30, int((middle >> shift) & 0xFF), 8) << std::hex << middle;
    // The corner misses the sphere and keeps the clear colour's RGB.
    EXPECT_EQ(0x000040u, frame.Pixel(2, 2));
}

// Metadata JSON picks the colour-mix mode and index; bad values are logged and replaced by
// defaults.
TEST_F(MaterialLightingTest, ColourMixFromMetadata)
{
    AddImage("paint.png", 0xFFC87828);
    struct Case
    {
        const char* metadata;
        const char* effect;
        // The expected mix type and index, or -1 when no mix variables should exist.
        int type, index;
        // The one error expected, or null when no Error may appear.
        const char* message;
    } cases[] = {
        {"{\"diffuseMixMode\": \"MULTIPLY\"}", "MatDiffMix_Diffuse", 1, 0, nullptr},
        {"{\"diffuseMixMode\": \"OVERLAY\"}", "MatDiffMix_Diffuse", 2, 0, nullptr},
        {"{\"diffuseMixMode\": \"ADD\", \"diffuseMixIndex\": true}", "MatDiffMix_Diffuse", 3, 1, nullptr},
        {"{\"diffuseMixMode\": \"COLOR\", \"diffuseMixIndex\": false}", "MatDiffMix_Diffuse", 4, 0, nullptr},
        {"{\"diffuseMixMode\": \"SCREEN\", \"diffuseMixIndex\": 0}", "MatDiffMix_Diffuse", 5, 0, nullptr},
        {"{\"diffuseMixMode\": \"ADD\", \"diffuseMixIndex\": 2.9}", "MatDiffMix_Diffuse", 3, 2, nullptr},
        {"{\"diffuseMixMode\": \"ADD\", \"diffuseMixIndex\": -2.9}", "MatDiffMix_Diffuse", 3, -2, nullptr},
        {"{\"diffuseMixMode\": \"ADD\", \"diffuseMixIndex\": 7}", "MatDiffMix_Diffuse", 3, 7, nullptr},
        {"{\"diffuseMixMode\": \"screen\"}", "MatDiffMix_Diffuse", 1, 0,
         "Error: Unknown color mix mode: screen in material Mix.\n"},
        // Wrong types and ranges: the message and the default.
        {"{\"diffuseMixMode\": 5}", "MatDiffMix_Diffuse", 1, 0, "Error: Unknown color mix mode: 5 in material Mix.\n"},
        {"{\"diffuseMixMode\": \"ADD\", \"diffuseMixIndex\": \"1\"}", "MatDiffMix_Diffuse", 3, 0,
         "Error: Unknown color mix index: \"1\" in material Mix.\n"},
        {"{\"diffuseMixMode\": \"ADD\", \"diffuseMixIndex\": 1e20}", "MatDiffMix_Diffuse", 3, 0,
         "Error: Unknown color mix index: 1e+20 in material Mix.\n"},
        // Without a mode nothing changes, whatever else is there.
        {"{\"diffuseMixIndex\": 1}", "BasicDiffuse", -1, -1, nullptr},
        {"[\"diffuseMixMode\"]", "BasicDiffuse", -1, -1, nullptr},
    };
    // Mode names map to types MULTIPLY 1, OVERLAY 2, ADD 3, COLOR 4 and SCREEN 5, matched
    // case-sensitively. An index of true becomes 1 and false 0, and a fraction is cut toward zero,
    // 2.9 to 2 and -2.9 to -2. A bad mode logs and falls back to type 1; a bad index logs and
    // falls back to 0, and 1e20 is rejected the same way.
    for (const Case& c : cases)
    {
        CLogCapture log;
        // A fresh material and log for each case, so each message count covers one case.
        auto material = Make("Mix", {MapRecord("Diffuse", "paint.png")}, c.metadata);
        ASSERT_EQ(1, material->GetPassCount()) << c.metadata;
        EXPECT_EQ(c.effect, material->GetMaterialEffect().GetEffect().GetName()) << c.metadata;
        const Material::Variables& variables = material->GetVariables();
        // No mode: no mix variables, and the template stays Basic.*, which picks BasicDiffuse.
        if (c.type < 0)
        {
            EXPECT_EQ(0u, variables.count("MatDiffMixType")) << c.metadata;
            EXPECT_EQ("Basic.*", material->GetEffectNameTemplate()) << c.metadata;
        }
        else
        {
            ASSERT_EQ(1u, variables.count("MatDiffMixType")) << c.metadata;
            EXPECT_EQ(c.type, variables.at("MatDiffMixType").m_nValue) << c.metadata;
            EXPECT_EQ(c.index, variables.at("MatDiffMixIndex").m_nValue) << c.metadata;
            EXPECT_TRUE(variables.at("MatDiffMixType").m_bMeta) << c.metadata;
            // A mode switches the template to the MatDiffMix family.
            EXPECT_EQ("MatDiffMix.*", material->GetEffectNameTemplate()) << c.metadata;
            // The index reaches the compiled effect.
            ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
            // The script printed the index into the texture factor, so -2 arrives as DWORD(-2).
            EXPECT_EQ(DWORD(c.index), m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR)) << c.metadata;
        }
        if (c.message)
            EXPECT_EQ(1u, log.CountOf(c.message)) << log.Text();
        else
            EXPECT_EQ(0u, log.CountOf("Error")) << c.metadata << log.Text();
    }

    // An effect chosen from the family by another template keeps that template.
    auto chosen = Make("Chosen", {MapRecord("Diffuse", "paint.png")}, "{\"diffuseMixMode\": \"ADD\"}");
    // A template set after creation replaces MatDiffMix.*, and the mix type stays 3 for ADD.
    chosen->SetEffectNameTemplate("MatDiffMix_Diff.*");
    ASSERT_EQ(1, chosen->GetPassCount());
    EXPECT_EQ("MatDiffMix_Diff.*", chosen->GetEffectNameTemplate());
    EXPECT_EQ(3, chosen->GetVariables().at("MatDiffMixType").m_nValue);
}

// Draws the mix effect over the whole target with the test's blend library and reads the centre
// colour.
TEST_F(MaterialLightingTest, ColourMixBlendsTheTextureWithTheMaterialColour)
{
    // Texture (200, 120, 40) against the material's diffuse colour (0.5, 0.5, 1).
    AddImage("paint.png", 0xFFC87828);
    struct Case
    {
        const char* mode;
        int r, g, b;
    } cases[] = {{"MULTIPLY", 100, 60, 40}, {"SCREEN", 227, 187, 255}, {"ADD", 255, 247, 255}};
    // Worked for red, 200 / 255 = 0.784 against 0.5: MULTIPLY gives 0.784 x 0.5 = 0.392, so 100;
    // SCREEN gives a + b - ab = 0.892, so 227; ADD saturates 1.284 to 1, so 255.
    for (const Case& c : cases)
    {
        const std::string metadata = std::string("{\"diffuseMixMode\": \"") + c.mode + "\"}";
        auto material = Make("Mix", {MapRecord("Diffuse", "paint.png")}, metadata.c_str());
        // Starts from the material's own colours and changes only the diffuse.
        D3DMATERIAL9 colours = material->GetColours();
        colours.Diffuse = Colour(0.5f, 0.5f, 1.0f, 1.0f);
        material->SetColours(colours);
        ASSERT_EQ(1, material->GetPassCount()) << c.mode;
        // Cleared to blue so an undrawn centre would show.
        ASSERT_TRUE(SUCCEEDED(Real()->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0)));
        ASSERT_TRUE(SUCCEEDED(Real()->BeginScene()));
        // The depth buffer is not cleared, so depth testing is turned off for the quad.
        m_pManager->SetRenderState(D3DRS_ZENABLE, FALSE);
        ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
        // The quad is drawn with no vertex shader on the underlying device, leaving the material's
        // pixel shader and texture in place.
        Real()->SetVertexShader(nullptr);
        m_pTestDevice->DrawScreenQuad();
        Real()->EndScene();
        std::vector<DWORD> pixels;
        ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
        // The texture has a single colour, so the centre pixel stands for the whole quad.
        const DWORD centre = m_pTestDevice->Pixel(pixels, CTestDevice::Width / 2, CTestDevice::Height / 2);
        EXPECT_NEAR(c.r, int((centre >> 16) & 0xFF), 3) << c.mode << std::hex << " " << centre;
        EXPECT_NEAR(c.g, int((centre >> 8) & 0xFF), 3) << c.mode << std::hex << " " << centre;
        EXPECT_NEAR(c.b, int(centre & 0xFF), 3) << c.mode << std::hex << " " << centre;
    }
}

// Every mode of the shipped library on known colours: the texture colour in linear light
// (power 2.2) blended with the material colour, and back.
TEST_F(MaterialLightingTest, ShippedBlendLibraryMixesKnownColours)
{
    const std::string library = ShippedBlendLibrary();
    // Fails the test when the executable carries no library resource.
    ASSERT_FALSE(library.empty());
    // The shipped effect and library replace the test's own while no manager exists, and then a
    // new manager is made on the same storage.
    EffectManager::DeleteInstance();
    m_Storage.Add("MATDIFFMIX.XML", ShippedMatDiffMix);
    m_Storage.Add("PhotoshopMathFP.lua", library);
    EffectManager::GetInstance(&m_Storage);
    AddImage("orange.png", 0xFFC87828);
    // Sky is (60, 160, 220) and orange (200, 120, 40).
    AddImage("sky.png", 0xFF3CA0DC);
    struct Case
    {
        const char* texture;
        D3DCOLORVALUE colour;
        const char* mode;
        int r, g, b;
    } const cases[] = {
        {"orange.png", {0.5f, 0.5f, 1.0f, 1.0f}, "MULTIPLY", 146, 88, 40},
        {"orange.png", {0.5f, 0.5f, 1.0f, 1.0f}, "OVERLAY", 200, 120, 55},
        {"orange.png", {0.5f, 0.5f, 1.0f, 1.0f}, "ADD", 255, 215, 255},
        {"orange.png", {0.5f, 0.5f, 1.0f, 1.0f}, "COLOR", 0, 0, 203},
        {"orange.png", {0.5f, 0.5f, 1.0f, 1.0f}, "SCREEN", 229, 201, 255},
        {"sky.png", {0.8f, 0.3f, 0.1f, 1.0f}, "MULTIPLY", 54, 93, 77},
        {"sky.png", {0.8f, 0.3f, 0.1f, 1.0f}, "OVERLAY", 74, 127, 186},
        {"sky.png", {0.8f, 0.3f, 0.1f, 1.0f}, "ADD", 236, 211, 233},
        {"sky.png", {0.8f, 0.3f, 0.1f, 1.0f}, "COLOR", 214, 137, 83},
        {"sky.png", {0.8f, 0.3f, 0.1f, 1.0f}, "SCREEN", 231, 194, 224},
        // A grey material colour has no hue: the texture's lightness in grey.
        {"orange.png", {1.0f, 1.0f, 1.0f, 1.0f}, "COLOR", 148, 148, 148},
        {"orange.png", {1.0f, 1.0f, 1.0f, 1.0f}, "OVERLAY", 255, 164, 55},
    };
    // MULTIPLY on orange's red: 0.784 ^ 2.2 = 0.586, times 0.5 gives 0.293, and ^ (1 / 2.2) gives
    // 0.572, so 146; blue 40 times 1 stays 40.
    for (const Case& c : cases)
    {
        // Labels each case by mode, texture and colour red for failure messages.
        const std::string what = std::string(c.mode) + " " + c.texture + " " + std::to_string(c.colour.r);
        CLogCapture log;
        const std::string metadata = std::string("{\"diffuseMixMode\": \"") + c.mode + "\"}";
        auto material = Make("Mix", {MapRecord("Diffuse", c.texture)}, metadata.c_str());
        D3DMATERIAL9 colours = material->GetColours();
        colours.Diffuse = c.colour;
        material->SetColours(colours);
        ASSERT_EQ(1, material->GetPassCount()) << what << log.Text();
        ASSERT_TRUE(SUCCEEDED(Real()->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0)));
        ASSERT_TRUE(SUCCEEDED(Real()->BeginScene()));
        m_pManager->SetRenderState(D3DRS_ZENABLE, FALSE);
        ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0)) << what;
        Real()->SetVertexShader(nullptr);
        m_pTestDevice->DrawScreenQuad();
        Real()->EndScene();
        std::vector<DWORD> pixels;
        ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
        const DWORD centre = m_pTestDevice->Pixel(pixels, CTestDevice::Width / 2, CTestDevice::Height / 2);
        EXPECT_NEAR(c.r, int((centre >> 16) & 0xFF), 3) << what << std::hex << " " << centre;
        EXPECT_NEAR(c.g, int((centre >> 8) & 0xFF), 3) << what << std::hex << " " << centre;
        EXPECT_NEAR(c.b, int(centre & 0xFF), 3) << what << std::hex << " " << centre;
        // No Error may be logged for any case.
        EXPECT_EQ(0u, log.CountOf("Error")) << what << log.Text();
    }
}
} // namespace
