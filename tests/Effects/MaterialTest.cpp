// Materials: map kinds and the loading of map records, effect choice by the
// used maps, the dirty rules, applying passes, meta effects and copies.
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/Log.h>
#include <Engine/TuningControl.h>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"
#include "MemoryStorage.h"
#include "Scene.pb.h"
#include "../Graphics/TextureFiles.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Short alias for CCountingDevice, used to name its call ids (Call_SetMaterial,
// Call_SetRenderState) and its recorded call type TCall.
typedef CCountingDevice Dev;

// Lists the kinds in the order given and keeps duplicates, so {"Diffuse", "Diffuse"} yields two
// Texture entries (DOUBLEDIFFUSE relies on this); an empty list yields an empty Condition element.
std::string Condition(const std::vector<std::string>& kinds)
{
    std::string text = "<Condition>";
    for (const std::string& kind : kinds)
        text += "<Texture>" + kind + "</Texture>";
    return text + "</Condition>";
}

// A description whose one pass sets the texture factor from the variable "Factor"
// and stage 0 from the diffuse variables.
std::string Description(const std::string& name, const std::vector<std::string>& kinds, bool condition = true,
                        const std::string& techniques = std::string())
{
    std::string text = "<?xml version=\"1.0\"?>\n<Effect>\n<Name>" + name + "</Name>\n";
    if (condition)
        text += Condition(kinds) + "\n";
    // A non-empty techniques text replaces the default technique entirely, so NOTECHNIQUE ends up
    // with a Bump condition and no Technique element at all.
    if (!techniques.empty())
        return text + techniques + "</Effect>\n";
    // The default technique is the one the texture-factor and diffuse-stage tests read back:
    // Factor goes to D3DRS_TEXTUREFACTOR and stage 0 outputs the diffuse texture unchanged.
    return text + "<Technique><Name>T</Name><Pass>"
                  "<RenderState State=\"TextureFactor\" Value=\"Variable:Factor\"/>"
                  "<Stage><Texture Value=\"Variable:Diffuse\"/>"
                  "<TextureStageState State=\"TexCoordIndex\" Value=\"Variable:DiffuseTexCoordIndex\"/>"
                  "<TextureStageState State=\"ColorOp\" Value=\"SelectArg1\"/>"
                  "<TextureStageState State=\"ColorArg1\" Value=\"Texture\"/></Stage>"
                  "</Pass></Technique>\n</Effect>\n";
}

// A meta effect for light maps: the texture factor is compiled from the light
// map's texture-coordinate index and the material variable "Level".
const char* const MetaLight = "<Effect>\n<Name>MetaLight</Name>\n"
                              "<Condition><Texture>Light</Texture></Condition>\n"
                              "<Technique><Name>T</Name><Pass>"
                              "<RenderState State=\"TextureFactor\" "
                              "Value=\"<lua>print(Variable.LightTexCoordIndex + 100 * Variable.Level)</lua>\"/>"
                              "</Pass></Technique>\n</Effect>\n";

// A meta effect whose script reads a new variable name on every evaluation (the script state
// starts afresh each time; the clock does not).
const char* const RunawayMeta = "<Effect>\n<Name>Runaway</Name>\n"
                                "<Condition><Texture>Light</Texture></Condition>\n"
                                "<Technique><Name>T</Name><Pass>"
                                "<RenderState State=\"TextureFactor\" "
                                "Value=\"<lua>local t = os.clock() while os.clock() == t do end "
                                "print(Variable['V' .. os.clock()])</lua>\"/>"
                                "</Pass></Technique>\n</Effect>\n";

// Vertex shader constant 4 from the variable "Tint", whose x and y are tuned as "TintR" and "TintG",
// with a vertex shader (constants go to the device with their shader only).
const std::string TunedConstant =
    "<VertexShaderConstant Register=\"4\" Type=\"Float4\" Value=\"Variable:Tint\" ParamX=\"TintR\" "
    "ParamY=\"TintG\"/>"
    "<VertexShader><Declaration><Stream><Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>"
    "</Stream></Declaration><Code><![CDATA[\nvs_1_1\ndcl_position v0\nmov oPos, v0\nmov oD0, c4\n]]></Code>"
    "</VertexShader>";

// Every record is 8 by 8. In the tests below, addressModes value 2 asks a diffuse map to merge a
// later alpha map. (2 << 2) | (3 << 4) comes back as D3DTADDRESS_CLAMP for U and
// D3DTADDRESS_BORDER for V. texCoord becomes the map's texture-coordinate index.
ScenePack::TextureMap MapRecord(const char* type, std::initializer_list<const char*> textures, int addressModes = 0,
                                int texCoord = 0)
{
    ScenePack::TextureMap record;
    record.set_typename_(type);
    record.set_addressmodes(addressModes);
    record.set_texcoordchannel(texCoord);
    record.set_width(8);
    record.set_height(8);
    for (const char* name : textures)
        record.add_texture(name);
    return record;
}

void SetColour(ScenePack::Color* colour, float r, float g, float b, float a)
{
    colour->set_r(r);
    colour->set_g(g);
    colour->set_b(b);
    colour->set_a(a);
}

// Fixture that fills an in-memory storage with effect descriptions, rebuilds the EffectManager
// singleton over that storage, and provides a texture cache and three one-colour JPEG images for
// the map records to name.
class MaterialTest : public CEffectDeviceTest
{
protected:
    void SetUp() override
    {
        CEffectDeviceTest::SetUp();
        // The singleton is deleted first so a manager left by an earlier test, holding other
        // storage, is not reused; it is created again below only after every description has been
        // added.
        EffectManager::DeleteInstance();
        // EMPTY has no Condition element, and it is the effect picked for a material without maps.
        m_Storage.Add("EMPTY.XML", Description("BasicEmpty", {}, false));
        m_Storage.Add("MATDIFFMIX.XML", Description("MatDiffMix_DiffuseLight", {"Diffuse", "Light"}));
        m_Storage.Add("DIFFUSEALPHALIGHT.XML", Description("BasicDiffuseAlphaLight", {"Diffuse", "Alpha", "Light"}));
        m_Storage.Add("DIFFUSELIGHT.XML", Description("BasicDiffuseLight", {"Diffuse", "Light"}));
        m_Storage.Add("DIFFUSE.XML", Description("BasicDiffuse", {"Diffuse"}));
        m_Storage.Add("DIFFUSEALPHA.XML", Description("BasicDiffuseAlpha", {"Diffuse", "Alpha"}));
        m_Storage.Add("DOUBLEDIFFUSE.XML", Description("BasicDoubleDiffuse", {"Diffuse", "Diffuse"}));
        // Its condition matches a lone bump map, but it has no technique, so a material with only
        // a bump map finds an effect and still gets zero passes.
        m_Storage.Add("NOTECHNIQUE.XML", Description("BasicNoTechnique", {"Bump"}, true, "<Other/>"));
        // First technique has one pass and Second has two; a fresh preparation picks First, which
        // gives one pass.
        m_Storage.Add("TWOTECHNIQUES.XML",
                      Description("TwoTechniques", {}, false,
                                  "<Technique><Name>First</Name><Pass/></Technique>"
                                  "<Technique><Name>Second</Name><Pass/><Pass/></Technique>"));
        m_Storage.Add("METALIGHT.XML", MetaLight);
        m_Storage.Add("RUNAWAY.XML", RunawayMeta);
        // Both techniques carry the same tuned constant, so a switch to Second can be checked to
        // keep receiving tuning changes.
        m_Storage.Add("TUNEDTWO.XML", Description("TunedTwo", {}, false,
                                                  "<Technique><Name>First</Name><Pass>" + TunedConstant +
                                                      "</Pass></Technique>"
                                                      "<Technique><Name>Second</Name><Pass>" + TunedConstant +
                                                      "</Pass></Technique>"));
        // Combines the tuned constant with a Lua texture factor, so Level makes it a meta effect
        // that is recompiled when Level changes.
        m_Storage.Add("TUNEDMETA.XML",
                      Description("TunedMeta", {}, false,
                                  "<Technique><Name>T</Name><Pass>" + TunedConstant +
                                      "<RenderState State=\"TextureFactor\" "
                                      "Value=\"<lua>print(Variable.Level)</lua>\"/></Pass></Technique>"));
        // OmniPass is the first technique here, which switches the material to per-light passes;
        // OMNISECOND puts it second and stays ordinary.
        m_Storage.Add("OMNIFIRST.XML", Description("OmniFirst", {}, false,
                                                   "<Technique><Name>OmniPass</Name><Pass/><Pass/></Technique>"
                                                   "<Technique><Name>T</Name><Pass/></Technique>"));
        m_Storage.Add("OMNISECOND.XML", Description("OmniSecond", {}, false,
                                                    "<Technique><Name>T</Name><Pass/></Technique>"
                                                    "<Technique><Name>OmniPass</Name><Pass/></Technique>"));
        // Creates the manager over m_Storage; later calls to GetInstance with the same storage
        // return this instance.
        EffectManager::GetInstance(&m_Storage);

        m_pScene.reset(new SceneTextureCache(m_pDevice));
        // Mip-level counts for these kinds are set to one before any map texture is loaded through
        // the scene cache.
        DiffuseMipLevels = DiffuseAlphaMipLevels = AlphaMipLevels = LightMipLevels = 1;
        AddImage("red.jpg", 0xFF0000);
        AddImage("green.jpg", 0x00FF00);
        AddImage("grey.jpg", 0x808080);
    }

    void TearDown() override
    {
        // The texture cache is released before the images it was loaded from are freed and before
        // the device fixture tears down.
        m_pScene.reset();
        // The image table holds raw pointers created in AddImage, so they are deleted here one by
        // one.
        for (auto& image : m_Images)
            delete image.second;
        EffectManager::DeleteInstance();
        CEffectDeviceTest::TearDown();
    }

    // Encodes an 8 by 8 JPEG of a single 0xRRGGBB colour on the real device and stores it under
    // the name that map records use for their texture.
    void AddImage(const std::string& name, DWORD colour)
    {
        ScenePack::TextureImage* image = new ScenePack::TextureImage();
        image->set_name(name);
        image->set_data(TextureFiles::MakeJpeg(Real(), 8, 8, [colour](uint32_t, uint32_t) { return colour; }));
        m_Images[name] = image;
    }

    // Colours, power and one-sidedness are fixed so value checks can compare against them; maps
    // are appended in the order given, which matters because a merging diffuse map takes only a
    // later alpha map.
    ScenePack::Material Record(const std::string& name, std::initializer_list<ScenePack::TextureMap> maps)
    {
        ScenePack::Material record;
        record.set_name(name);
        SetColour(record.mutable_diffuse(), 1, 0.5f, 0.25f, 1);
        SetColour(record.mutable_ambient(), 0.1f, 0.1f, 0.1f, 1);
        SetColour(record.mutable_specular(), 0, 0, 0, 0);
        SetColour(record.mutable_emissive(), 0, 0, 0, 0);
        record.set_power(8);
        record.set_twosided(false);
        for (const ScenePack::TextureMap& map : maps)
            *record.add_texturemap() = map;
        return record;
    }

    std::unique_ptr<Material> Make(const std::string& name, std::initializer_list<ScenePack::TextureMap> maps)
    {
        return std::unique_ptr<Material>(new Material(Record(name, maps), m_Images, m_pScene.get()));
    }

    // GetPassCount prepares a dirty material, and the effect search happens then; without that
    // call, IsEffectFound would report the state of an earlier preparation. "(none)" stands for a
    // failed search.
    static std::string EffectName(Material& material)
    {
        material.GetPassCount();
        return material.GetMaterialEffect().IsEffectFound() ? material.GetMaterialEffect().GetEffect().GetName()
                                                             : "(none)";
    }

    CTestMemoryStorage m_Storage;
    std::unique_ptr<SceneTextureCache> m_pScene;
    TextureImageTable m_Images;
};

// Kinds are indexed 0 to 10 in this order. DiffuseAlpha's entry name is "Diffuse" and EnvAlpha's
// is "EnvironmentAlpha"; every other entry name equals its type name.
TEST(MapKindTest, TypeNamesAndEntryNames)
{
    const char* const types[] = {"Diffuse", "Diffuse2",     "Diffuse3", "Bump",       "Environment", "Alpha",
                                 "Light",   "DiffuseAlpha", "EnvAlpha", "Projection", "Specular"};
    const char* const entries[] = {"Diffuse", "Diffuse2", "Diffuse3",         "Bump",       "Environment", "Alpha",
                                   "Light",   "Diffuse",  "EnvironmentAlpha", "Projection", "Specular"};
    for (int kind = 0; kind < 11; ++kind)
    {
        EXPECT_EQ(kind, MapKindFromTypeName(types[kind]));
        EXPECT_STREQ(entries[kind], GetMapEntryName(kind));
    }
    // Matching is exact: lower case, an empty name and a trailing space all give 11, one past the
    // last kind.
    EXPECT_EQ(11, MapKindFromTypeName("diffuse"));
    EXPECT_EQ(11, MapKindFromTypeName(""));
    EXPECT_EQ(11, MapKindFromTypeName("Diffuse "));

    // The enabled flag is global, so the test switches it back on before returning, or later tests
    // would lose bump maps.
    EXPECT_TRUE(IsMapKindEnabled(MapKind_Bump));
    SetMapKindEnabled(MapKind_Bump, false);
    EXPECT_FALSE(IsMapKindEnabled(MapKind_Bump));
    SetMapKindEnabled(MapKind_Bump, true);
    EXPECT_TRUE(IsMapKindEnabled(MapKind_Bump));
}

TEST_F(MaterialTest, MapRecordsGoToTheirKinds)
{
    // Each case lists the records in file order and the used entry names expected afterwards.
    struct Case
    {
        const char* what;
        std::vector<ScenePack::TextureMap> maps;
        std::vector<std::string> used;
    } cases[] = {
        // Bit 1 of the diffuse flags merges a later alpha map into a diffuse-alpha map.
        {"diffuse merging alpha",
         {MapRecord("Diffuse", {"red.jpg"}, 2), MapRecord("Alpha", {"grey.jpg"})},
         {"Diffuse"}},
        {"alpha before diffuse",
         {MapRecord("Alpha", {"grey.jpg"}), MapRecord("Diffuse", {"red.jpg"}, 2)},
         {"Diffuse", "Alpha"}},
        {"diffuse without the merge flag",
         {MapRecord("Diffuse", {"red.jpg"}), MapRecord("Alpha", {"grey.jpg"})},
         {"Diffuse", "Alpha"}},
        {"diffuse-alpha and diffuse",
         {MapRecord("DiffuseAlpha", {"red.jpg"}), MapRecord("Diffuse", {"green.jpg"})},
         {"Diffuse", "Diffuse"}},
        {"every loadable kind",
         {MapRecord("Diffuse2", {"red.jpg"}), MapRecord("Diffuse3", {"red.jpg"}), MapRecord("Bump", {"red.jpg"}),
          MapRecord("Light", {"green.jpg"}), MapRecord("EnvAlpha", {"grey.jpg"})},
         {"Diffuse2", "Diffuse3", "Bump", "Light", "EnvironmentAlpha"}},
        {"a map whose texture is missing stays unused",
         {MapRecord("Environment", {"nowhere.dds"}), MapRecord("Light", {})},
         {}},
    };
    for (const Case& c : cases)
    {
        // A fresh record per case, so the maps of one case never leak into the next.
        ScenePack::Material record = Record("M", {});
        for (const ScenePack::TextureMap& map : c.maps)
            *record.add_texturemap() = map;
        Material material(record, m_Images, m_pScene.get());
        // Names follow kind index, not record order: an alpha record before a merging diffuse
        // record gives {"Diffuse", "Alpha"}. A merged map reports one "Diffuse", the DiffuseAlpha
        // entry name. A missing file and an empty texture list both leave the map unused.
        EXPECT_EQ(c.used, material.GetMaterialEffect().GetUsedMapNames()) << c.what;
    }

    // The merged map holds the diffuse colour with the alpha from the alpha texture's brightness.
    Material merged(Record("Merged", {MapRecord("Diffuse", {"red.jpg"}, 2), MapRecord("Alpha", {"grey.jpg"})}),
                    m_Images, m_pScene.get());
    EXPECT_TRUE(merged.IsMapUsed(MapKind_DiffuseAlpha));
    EXPECT_FALSE(merged.IsMapUsed(MapKind_Diffuse));
    EXPECT_FALSE(merged.IsMapUsed(MapKind_Alpha));
    EXPECT_TRUE(merged.HasAlphaMap());
    // Only the merged kind is set in the mask; the diffuse and alpha bits stay clear.
    EXPECT_EQ(1u << MapKind_DiffuseAlpha, merged.GetUsedMapMask());
    auto* texture = static_cast<IDirect3DTexture9*>(merged.GetMap(MapKind_DiffuseAlpha)->GetTexture());
    ASSERT_NE(nullptr, texture);
    D3DLOCKED_RECT locked;
    ASSERT_TRUE(SUCCEEDED(texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY)));
    // The first texel as 0xAARRGGBB: red must stay near full, green near zero, and alpha must come
    // from the grey image's brightness 0x80. The tolerance of 6 allows for JPEG loss.
    const DWORD texel = *static_cast<const DWORD*>(locked.pBits);
    texture->UnlockRect(0);
    EXPECT_GT((texel >> 16) & 0xFF, 0xF0u);
    EXPECT_LT((texel >> 8) & 0xFF, 0x10u);
    EXPECT_NEAR(0x80, int(texel >> 24), 6);
}

TEST_F(MaterialTest, UnknownAndProgramOnlyKindsAreRejected)
{
    CLogCapture log;
    // Projection and Specular are valid kinds with indices 9 and 10, but as map records they are
    // rejected like the misspelt "diffuse"; only the real diffuse map is kept.
    auto material = Make("Odd", {MapRecord("Projection", {"red.jpg"}), MapRecord("Specular", {"red.jpg"}),
                                 MapRecord("diffuse", {"red.jpg"}), MapRecord("Diffuse", {"red.jpg"})});
    EXPECT_TRUE(log.Has("ERROR: material Odd, unknown map id Projection\n"));
    EXPECT_TRUE(log.Has("ERROR: material Odd, unknown map id Specular\n"));
    EXPECT_TRUE(log.Has("ERROR: material Odd, unknown map id diffuse\n"));
    EXPECT_EQ(1u << MapKind_Diffuse, material->GetUsedMapMask());

    // A switched-off kind is skipped without a message.
    SetMapKindEnabled(MapKind_Light, false);
    CLogCapture quiet;
    auto withoutLight = Make("NoLight", {MapRecord("Light", {"red.jpg"})});
    // Switched back on immediately after construction, since the flag is global and the material
    // has already read it.
    SetMapKindEnabled(MapKind_Light, true);
    EXPECT_EQ(0u, withoutLight->GetUsedMapMask());
    EXPECT_EQ("", quiet.Text());
}

TEST_F(MaterialTest, RecordValuesAndDefaults)
{
    // The address field (2 << 2) | (3 << 4) = 56 holds 2 in bits 2 to 3 and 3 in bits 4 to 5;
    // texture-coordinate channel 1 becomes the map's index.
    ScenePack::Material record = Record("Rec", {MapRecord("Diffuse", {"red.jpg"}, (2 << 2) | (3 << 4), 1)});
    record.set_alpharef(77);
    record.set_metadata("{\"a\": 1}");
    Material material(record, m_Images, m_pScene.get());
    EXPECT_EQ("Rec", material.GetName());
    EXPECT_FLOAT_EQ(0.5f, material.GetColours().Diffuse.g);
    EXPECT_FLOAT_EQ(0.1f, material.GetColours().Ambient.r);
    EXPECT_FLOAT_EQ(8.0f, material.GetColours().Power);
    EXPECT_EQ(77, material.GetAlphaRef());
    EXPECT_FALSE(material.IsTwoSided());
    // Metadata is parsed as JSON into a value that can be indexed by key.
    EXPECT_EQ(1, material.GetMetadata()["a"].get<int>());
    // A newly constructed material is dirty until its first preparation.
    EXPECT_TRUE(material.IsDirty());
    Map* diffuse = material.GetMap(MapKind_Diffuse);
    EXPECT_EQ(D3DTADDRESS_CLAMP, diffuse->GetAddressU());
    EXPECT_EQ(D3DTADDRESS_BORDER, diffuse->GetAddressV());
    EXPECT_EQ(1u, diffuse->GetTexCoordIndex());

    // A default-constructed material has no maps, is two-sided, has white diffuse and zero
    // specular, and uses "Basic.*" for both templates.
    Material plain;
    EXPECT_TRUE(plain.IsTwoSided());
    EXPECT_FLOAT_EQ(1.0f, plain.GetColours().Diffuse.r);
    EXPECT_FLOAT_EQ(0.0f, plain.GetColours().Specular.a);
    EXPECT_EQ(0, plain.GetAlphaRef());
    EXPECT_TRUE(plain.GetMetadata().is_null());
    EXPECT_EQ("Basic.*", plain.GetEffectNameTemplate());
    EXPECT_EQ("Basic.*", plain.GetAmbientEffectNameTemplate());
    EXPECT_TRUE(plain.IsDirty());

    ScenePack::Material bad = Record("Bad", {});
    // JSON comments are not accepted, so the constructor throws nlohmann's parse_error instead of
    // storing the text.
    bad.set_metadata("{ // no comments\n}");
    EXPECT_THROW(Material(bad, m_Images, m_pScene.get()), nlohmann::json::parse_error);
}

TEST_F(MaterialTest, EffectChoiceByUsedMaps)
{
    struct Case
    {
        const char* what;
        std::vector<ScenePack::TextureMap> maps;
        const char* effect;
    } cases[] = {
        {"no maps", {}, "BasicEmpty"},
        {"diffuse", {MapRecord("Diffuse", {"red.jpg"})}, "BasicDiffuse"},
        {"diffuse and light", {MapRecord("Light", {"red.jpg"}), MapRecord("Diffuse", {"red.jpg"})},
         "BasicDiffuseLight"},
        {"diffuse-alpha counts as diffuse", {MapRecord("DiffuseAlpha", {"red.jpg"})}, "BasicDiffuse"},
        {"merged diffuse and alpha", {MapRecord("Diffuse", {"red.jpg"}, 2), MapRecord("Alpha", {"red.jpg"})},
         "BasicDiffuse"},
        {"diffuse and alpha", {MapRecord("Diffuse", {"red.jpg"}), MapRecord("Alpha", {"red.jpg"})},
         "BasicDiffuseAlpha"},
        // Every name among the condition and as many: the earlier "Diffuse", "Light" wins.
        {"diffuse twice", {MapRecord("Diffuse", {"red.jpg"}), MapRecord("DiffuseAlpha", {"red.jpg"})},
         "BasicDiffuseLight"},
    };
    for (const Case& c : cases)
    {
        ScenePack::Material record = Record("M", {});
        for (const ScenePack::TextureMap& map : c.maps)
            *record.add_texturemap() = map;
        // Record order is irrelevant to the choice: Light listed before Diffuse still selects
        // BasicDiffuseLight. A lone diffuse map picks BasicDiffuse over the three-kind and
        // two-kind effects that also contain Diffuse.
        Material material(record, m_Images, m_pScene.get());
        EXPECT_EQ(c.effect, EffectName(material)) << c.what;
        // Every candidate here has one technique with one pass, and preparing clears the dirty
        // flag.
        EXPECT_EQ(1, material.GetPassCount()) << c.what;
        EXPECT_NE(nullptr, material.GetTechnique()) << c.what;
        EXPECT_FALSE(material.IsDirty()) << c.what;
    }
}

TEST_F(MaterialTest, MaterialSetNameIsPreferred)
{
    // Added after SetUp, so the manager is deleted and created again to pick up the new
    // description.
    m_Storage.Add("NIGHT.XML", Description("Night.BasicDiffuse", {"Diffuse"}));
    EffectManager::DeleteInstance();
    // With the set name "Night", the "Night."-prefixed effect is chosen over the plain
    // BasicDiffuse that also matches.
    EffectManager::GetInstance(&m_Storage)->SetMaterialSetName("Night");
    auto material = Make("M", {MapRecord("Diffuse", {"red.jpg"})});
    EXPECT_EQ("Night.BasicDiffuse", EffectName(*material));
}

TEST_F(MaterialTest, NoSuitableEffectIsReportedAtEveryPreparation)
{
    auto material = Make("Lonely", {MapRecord("Diffuse", {"red.jpg"}), MapRecord("Light", {"green.jpg"}),
                                    MapRecord("Bump", {"red.jpg"})});
    CLogCapture log;
    // The failure is logged during preparation; the following Apply finds the material clean and
    // does not search or log again, so the message appears once.
    EXPECT_EQ(0, material->GetPassCount());
    EXPECT_EQ(E_FAIL, material->Apply(m_pDevice, 0));
    EXPECT_EQ(nullptr, material->GetTechnique());
    // Maps are listed in kind order (Diffuse, Bump, Light) even though the records list Light
    // before Bump.
    EXPECT_TRUE(log.Has("Lonely: FAILED to find suitable effect \"Basic.*\" with maps: Diffuse Bump Light\n"));
    EXPECT_EQ(1u, log.CountOf("FAILED to find suitable effect"));

    m_pDevice->ResetCounts();
    // A new template dirties the material, so the next Apply searches again, logs a second time,
    // and fails before setting any material or render state.
    material->SetEffectNameTemplate("Nothing.*");
    EXPECT_EQ(E_FAIL, material->Apply(m_pDevice, 0));
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetMaterial));
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetRenderState));
    EXPECT_TRUE(log.Has("Lonely: FAILED to find suitable effect \"Nothing.*\" with maps: Diffuse Bump Light\n"));
    EXPECT_EQ(2u, log.CountOf("FAILED to find suitable effect"));

    // A found effect is kept when a later search fails.
    auto diffuse = Make("Kept", {MapRecord("Diffuse", {"red.jpg"})});
    EXPECT_EQ(1, diffuse->GetPassCount());
    // The failed search on the new template leaves BasicDiffuse and its single pass in place.
    diffuse->SetEffectNameTemplate("Nothing.*");
    EXPECT_EQ(1, diffuse->GetPassCount());
    EXPECT_EQ("BasicDiffuse", diffuse->GetMaterialEffect().GetEffect().GetName());

    // An effect without techniques.
    auto bump = Make("Bumpy", {MapRecord("Bump", {"red.jpg"})});
    CLogCapture noTechnique;
    // The effect is found by its Bump condition but has no technique, so zero passes and E_FAIL
    // follow, with a log line about the technique rather than the effect.
    EXPECT_EQ(0, bump->GetPassCount());
    EXPECT_EQ(E_FAIL, bump->Apply(m_pDevice, 0));
    EXPECT_TRUE(noTechnique.Has("Can't find valid technique in selected effect BasicNoTechnique\n"));
}

TEST_F(MaterialTest, ApplySetsMaterialAlphaRefAndCulling)
{
    auto culled = Make("Culled", {MapRecord("Diffuse", {"red.jpg"})});
    culled->SetAlphaRef(33);
    Material twoSided;
    twoSided.SetAlphaRef(5);

    struct Case
    {
        Material* material;
        DWORD alphaRef;
        DWORD cull;
    } cases[] = {{culled.get(), 33, D3DCULL_CCW}, {&twoSided, 5, D3DCULL_NONE}};
    for (const Case& c : cases)
    {
        // Prepared before the counts are reset, so the counts cover only what Apply sends.
        c.material->GetPassCount();
        m_pDevice->ResetCounts();
        EXPECT_EQ(S_OK, c.material->Apply(m_pDevice, 0));
        EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetMaterial));
        // The manager's cached value must match even where no call reached the device.
        EXPECT_EQ(c.alphaRef, m_pManager->GetRenderState(D3DRS_ALPHAREF));
        EXPECT_EQ(c.cull, m_pManager->GetRenderState(D3DRS_CULLMODE));
        bool alphaRefSent = false, cullSent = false;
        // Scans the recorded SetRenderState calls for the exact state and value pairs.
        for (const Dev::TCall& call : m_pDevice->GetCalls(Dev::Call_SetRenderState))
        {
            alphaRefSent |= call.m_Args[0] == D3DRS_ALPHAREF && call.m_Args[1] == c.alphaRef;
            cullSent |= call.m_Args[0] == D3DRS_CULLMODE && call.m_Args[1] == c.cull;
        }
        EXPECT_TRUE(alphaRefSent);
        EXPECT_TRUE(cullSent || c.cull == D3DCULL_CCW); // CCW is the device default the wrapper caches
    }
    // The device keeps the last applied material, the default one, whose diffuse red and ambient
    // green are both 1.
    D3DMATERIAL9 applied;
    Real()->GetMaterial(&applied);
    EXPECT_FLOAT_EQ(1.0f, applied.Diffuse.r);
    EXPECT_FLOAT_EQ(1.0f, applied.Ambient.g);
}

TEST_F(MaterialTest, DrawsTheDiffuseTextureThroughItsEffect)
{
    auto material = Make("Red", {MapRecord("Diffuse", {"red.jpg"})});
    // The target is cleared to blue, so a blue centre would show that the quad was not textured.
    ASSERT_TRUE(SUCCEEDED(Real()->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0)));
    ASSERT_TRUE(SUCCEEDED(Real()->BeginScene()));
    // Lighting and depth testing are switched off so that only the texture stage decides the
    // colour of the quad.
    m_pManager->SetRenderState(D3DRS_LIGHTING, FALSE);
    m_pManager->SetRenderState(D3DRS_ZENABLE, FALSE);
    const int passes = material->GetPassCount();
    ASSERT_EQ(1, passes);
    for (int pass = 0; pass < passes; ++pass)
    {
        ASSERT_EQ(S_OK, material->Apply(m_pDevice, pass));
        m_pTestDevice->DrawScreenQuad();
    }
    Real()->EndScene();
    std::vector<DWORD> pixels;
    ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
    const DWORD centre = m_pTestDevice->Pixel(pixels, CTestDevice::Width / 2, CTestDevice::Height / 2);
    // The centre must be nearly pure red from red.jpg: the red channel above 0xF0 and blue below
    // 0x10.
    EXPECT_GT((centre >> 16) & 0xFF, 0xF0u) << std::hex << centre;
    EXPECT_LT(centre & 0xFF, 0x10u) << std::hex << centre;
}

TEST_F(MaterialTest, MapVariablesReachTheTechnique)
{
    auto material = Make("Vars", {MapRecord("Diffuse", {"red.jpg"}, (2 << 2), 1)});
    // GetTechnique prepares the dirty material itself, with no GetPassCount call before it.
    Technique* technique = material->GetTechnique();
    ASSERT_NE(nullptr, technique);
    EffectVariable& texture = technique->GetVariable("Diffuse");
    EXPECT_EQ(EffectVariable::TVTexture, texture.GetType());
    // The texture variable holds the very texture object that the diffuse map loaded.
    EXPECT_EQ(material->GetMap(MapKind_Diffuse)->GetTexture(), texture.m_pTexture);
    EXPECT_EQ(1u, technique->GetVariable("DiffuseTexCoordIndex").m_dwValue);
    const MapVariables& variables = material->GetMaterialEffect().GetMapVariables()[MapKind_Diffuse];
    EXPECT_TRUE(variables.Has(MapVariables::Texture));
    EXPECT_TRUE(variables.Has(MapVariables::TexCoordIndex));
    EXPECT_FALSE(variables.Has(MapVariables::AddressU)); // looked up, never created
    EXPECT_EQ(0u, technique->GetVariables().count("DiffuseAddressU"));

    // A changed static map sends its values again at the next pass.
    material->GetMap(MapKind_Diffuse)->SetTexCoordIndex(0);
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_EQ(0u, technique->GetVariable("DiffuseTexCoordIndex").m_dwValue);
    EXPECT_EQ(0u, m_pManager->GetTextureStageState(0, D3DTSS_TEXCOORDINDEX));
}

TEST_F(MaterialTest, DirtyRules)
{
    auto material = Make("D", {MapRecord("Diffuse", {"red.jpg"}), MapRecord("Light", {"green.jpg"})});
    // Diffuse plus light selects BasicDiffuseLight, and preparing it clears the dirty flag.
    EXPECT_EQ("BasicDiffuseLight", EffectName(*material));
    EXPECT_FALSE(material->IsDirty());

    // Setting a map to the state it already has does not dirty the material.
    material->SetMapUsed(MapKind_Light, true); // already used
    material->SetMapUsed(MapKind_Bump, false); // already unused
    EXPECT_FALSE(material->IsDirty());
    material->SetMapUsed(MapKind_Light, false);
    EXPECT_TRUE(material->IsDirty());
    // With the light map switched off, only Diffuse is used, so preparing picks BasicDiffuse.
    EXPECT_EQ("BasicDiffuse", EffectName(*material));

    // A new template dirties the material even before any map changes.
    material->SetEffectNameTemplate("MatDiffMix_.*");
    EXPECT_TRUE(material->IsDirty());
    material->SetMapUsed(MapKind_Light, true);
    EXPECT_EQ("MatDiffMix_DiffuseLight", EffectName(*material));
    material->SetAmbientEffectNameTemplate("Basic.*");
    EXPECT_TRUE(material->IsDirty());
    // Prepared here so the reload checks below start from a clean material.
    material->GetPassCount();

    // Reloads: an unrelated effect leaves the material alone; its own makes it dirty.
    std::shared_ptr<Effect> other = std::make_shared<Effect>();
    other->SetName("BasicDiffuse");
    // The reload is matched by effect name: BasicDiffuse is not this material's effect, so nothing
    // changes.
    material->OnEffectsUpdated(other);
    EXPECT_FALSE(material->IsDirty());
    std::shared_ptr<Effect> own = std::make_shared<Effect>();
    own->SetName("MatDiffMix_DiffuseLight");
    material->OnEffectsUpdated(own);
    EXPECT_TRUE(material->IsDirty());
    // An empty pointer is passed; the test only needs the call to return.
    material->OnEffectsUpdated(std::weak_ptr<Effect>());
}

TEST_F(MaterialTest, VariablesOfOrdinaryEffects)
{
    Material material;
    // Set before any preparation; the preparation in the next step discards it.
    material.SetVariable("Factor", 7);
    EXPECT_TRUE(material.IsDirty());
    // Preparing with an ordinary effect empties the table.
    EXPECT_EQ("BasicEmpty", EffectName(material));
    EXPECT_TRUE(material.GetVariables().empty());

    material.SetVariable("Factor", 0x11223344);
    // After preparation, changing an ordinary variable does not dirty the material; Apply writes
    // the value straight to the texture factor.
    EXPECT_FALSE(material.IsDirty());
    ASSERT_EQ(S_OK, material.Apply(m_pDevice, 0));
    EXPECT_EQ(0x11223344u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    material.SetVariable("Factor", 0x55);
    EXPECT_FALSE(material.IsDirty());
    ASSERT_EQ(S_OK, material.Apply(m_pDevice, 0));
    EXPECT_EQ(0x55u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));

    // After a new preparation the value reaches the new technique copy too.
    material.SetEffectNameTemplate("Basic.*");
    // This value is set while the material is dirty, so the preparation below drops it, as the
    // empty table above showed; it is set again once the material is prepared.
    material.SetVariable("Factor", 0x66);
    material.GetPassCount();
    material.SetVariable("Factor", 0x66);
    ASSERT_EQ(S_OK, material.Apply(m_pDevice, 0));
    EXPECT_EQ(0x66u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
}

TEST_F(MaterialTest, MetaEffectCompilesWithMaterialValues)
{
    // Texture-coordinate channel 1 with Level 2 gives a factor of 1 + 100 * 2 = 201.
    auto material = Make("Meta", {MapRecord("Light", {"green.jpg"}, 0, 1)});
    material->SetEffectNameTemplate("Meta.*");
    material->SetVariable("Level", 2);
    ASSERT_EQ(1, material->GetPassCount());
    EXPECT_EQ("MetaLight", material->GetMaterialEffect().GetEffect().GetName());
    // Both values read by the script are recorded as meta variables, and those two make up the
    // meta values that key the compiled effect.
    EXPECT_TRUE(material->GetVariables().at("Level").m_bMeta);
    EXPECT_TRUE(material->GetVariables().at("LightTexCoordIndex").m_bMeta);
    EXPECT_EQ(2u, material->GetMetaValues().size());
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_EQ(201u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EffectManager* manager = EffectManager::GetInstance(&m_Storage);
    // One compiled meta effect is cached so far, for the pair (index 1, Level 2).
    EXPECT_EQ(1u, manager->GetCompiledMetaEffectCount());

    // A meta variable's change recompiles; the same value does not.
    material->SetVariable("Level", 2);
    EXPECT_FALSE(material->IsDirty());
    material->SetVariable("Level", 3);
    EXPECT_TRUE(material->IsDirty());
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_EQ(301u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EXPECT_EQ(2u, manager->GetCompiledMetaEffectCount());

    // A second material with the same values takes the cached effect.
    auto same = Make("Same", {MapRecord("Light", {"green.jpg"}, 0, 1)});
    same->SetEffectNameTemplate("Meta.*");
    same->SetVariable("Level", 3);
    ASSERT_EQ(S_OK, same->Apply(m_pDevice, 0));
    EXPECT_EQ(301u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EXPECT_EQ(2u, manager->GetCompiledMetaEffectCount());

    // A texture-coordinate index change seen while applying recompiles once, at the next use.
    material->GetMap(MapKind_Light)->SetTexCoordIndex(4);
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_TRUE(material->IsDirty());
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_EQ(304u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    EXPECT_FALSE(material->IsDirty());
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_FALSE(material->IsDirty());
    EXPECT_EQ(3u, manager->GetCompiledMetaEffectCount());
}

// A script that never settles on its variables is compiled as it stands after a bounded number
// of evaluations, with a log line.
TEST_F(MaterialTest, MetaEffectThatNeverSettlesIsCompiledAsItStands)
{
    // An unbounded compile never returns: the program ends with a failure after a minute instead
    // of growing until the CTest timeout.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Watchdog thread that ends the process with exit code 3 if the event is not signalled within
    // 60000 ms.
    HANDLE watchdog = CreateThread(
        nullptr, 0,
        [](void* event) -> DWORD {
            if (WaitForSingleObject(static_cast<HANDLE>(event), 60000) == WAIT_TIMEOUT)
            {
                fprintf(stderr, "The meta effect that never settles is still being compiled after 60 s\n");
                fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
            return 0;
        },
        done, 0, nullptr);
    ASSERT_NE(nullptr, watchdog);
    // Captures the log from before construction, so the single warning about the runaway script is
    // counted.
    CLogCapture log;
    auto material = Make("Runaway", {MapRecord("Light", {"green.jpg"}, 0, 1)});
    material->SetEffectNameTemplate("Runaway.*");
    // The compile stops after a bounded number of evaluations and yields the effect's one pass.
    EXPECT_EQ(1, material->GetPassCount());
    // The watchdog is released and joined before any check, so it cannot kill the process
    // afterwards.
    SetEvent(done);
    WaitForSingleObject(watchdog, INFINITE);
    CloseHandle(watchdog);
    CloseHandle(done);
    EXPECT_EQ("Runaway", material->GetMaterialEffect().GetEffect().GetName());
    // Each evaluation asks for a new variable, so the number of recorded meta values is capped by
    // that bound of evaluations.
    EXPECT_LE(material->GetMetaValues().size(), 256u);
    EXPECT_EQ(1u, log.CountOf("Error: meta effect RUNAWAY.XML asks for new variables on every evaluation (material Runaway)"))
        << log.Text();
}

TEST_F(MaterialTest, CopiesOwnTheirMapsAndPrepareAgain)
{
    auto source = Make("Source", {MapRecord("Diffuse", {"red.jpg"}, 0, 1)});
    source->SetAlphaRef(12);
    ASSERT_EQ(1, source->GetPassCount());

    // Copying with a new name gives a dirty material that keeps the alpha reference, the sidedness
    // and the used-map mask.
    Material copy(*source, "Copy");
    EXPECT_EQ("Copy", copy.GetName());
    EXPECT_TRUE(copy.IsDirty());
    EXPECT_EQ(12, copy.GetAlphaRef());
    EXPECT_FALSE(copy.IsTwoSided());
    EXPECT_EQ(source->GetUsedMapMask(), copy.GetUsedMapMask());
    for (int kind = 0; kind < MaterialMapKindCount; ++kind)
    {
        // Each map of the copy is a new object, and the copy's effect entries point at the copy's
        // own maps, never at the source's.
        EXPECT_EQ(copy.GetMap(kind), copy.GetMaterialEffect().GetMapEntries()[kind].m_pMap);
        EXPECT_NE(source->GetMap(kind), copy.GetMap(kind));
    }
    EXPECT_EQ(&copy, copy.GetMaterialEffect().GetOwner());
    EXPECT_EQ(1u, copy.GetMap(MapKind_Diffuse)->GetTexCoordIndex());
    // Changing the copy's map leaves the source's map at index 1.
    copy.GetMap(MapKind_Diffuse)->SetTexCoordIndex(3);
    EXPECT_EQ(1u, source->GetMap(MapKind_Diffuse)->GetTexCoordIndex());
    ASSERT_EQ(1, copy.GetPassCount());
    EXPECT_NE(source->GetTechnique(), copy.GetTechnique());
    // After the source is destroyed the copy still applies, so it depends on none of the source's
    // objects.
    source.reset();
    EXPECT_EQ(S_OK, copy.Apply(m_pDevice, 0));

    // The copy's choice is provisional: no failure while copying, nor once the copy's maps have an
    // effect; a copy whose final maps have none reports it at its preparation, under its own name.
    auto lonely = Make("LonelySource", {MapRecord("Diffuse", {"red.jpg"}), MapRecord("Bump", {"red.jpg"}),
                                        MapRecord("Light", {"red.jpg"}), MapRecord("EnvAlpha", {"grey.jpg"})});
    CLogCapture log;
    // Copying a material whose maps have no effect logs nothing; the search happens at the copy's
    // own preparation.
    Material settled(*lonely, "Settled");
    Material lonelyCopy(*lonely, "LonelyCopy");
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    // With only Diffuse left, the copy selects BasicDiffuse and logs no failure.
    for (int kind : {MapKind_Bump, MapKind_Light, MapKind_EnvAlpha})
        settled.SetMapUsed(kind, false);
    EXPECT_EQ(1, settled.GetPassCount());
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    // The unchanged copy fails at its preparation and reports under its own name, with the maps in
    // kind order.
    EXPECT_EQ(0, lonelyCopy.GetPassCount());
    EXPECT_TRUE(log.Has("LonelyCopy: FAILED to find suitable effect \"Basic.*\" with maps: Diffuse Bump Light "
                        "EnvironmentAlpha\n"))
        << log.Text();
}

TEST_F(MaterialTest, SelectTechniqueAndPrint)
{
    Material material;
    // Returns false while no effect has been found.
    EXPECT_FALSE(material.SelectTechnique("Second")); // nothing found yet
    material.SetEffectNameTemplate("TwoTechniques");
    ASSERT_EQ(1, material.GetPassCount());
    EXPECT_EQ("First", material.GetTechnique()->GetName());
    EXPECT_TRUE(material.SelectTechnique("Second"));
    EXPECT_EQ("Second", material.GetTechnique()->GetName());
    // Selecting the technique already in use returns false, as does an unknown name.
    EXPECT_FALSE(material.SelectTechnique("Second"));
    EXPECT_FALSE(material.SelectTechnique("Third"));
    // The next preparation takes the first technique again.
    material.SetEffectNameTemplate("TwoTechniques");
    EXPECT_EQ("First", material.GetTechnique()->GetName());

    auto maps = Make("Printed", {MapRecord("Light", {"red.jpg"}), MapRecord("DiffuseAlpha", {"red.jpg"}),
                                 MapRecord("Alpha", {"grey.jpg"}), MapRecord("Bump", {"red.jpg"})});
    CLogCapture log;
    // The maps are printed by type name in alphabetical order, not by kind index (Bump is kind 3,
    // Alpha 5); DiffuseAlpha and Alpha stay separate because no merge flag is set.
    maps->Print();
    EXPECT_TRUE(log.Has("Material: Printed\n"));
    EXPECT_TRUE(log.Has("Maps: Alpha, Bump, DiffuseAlpha, Light\n"));
}
TEST_F(MaterialTest, PerLightModeFollowsTheFirstTechnique)
{
    D3DLIGHT9 light = {};
    light.Type = D3DLIGHT_DIRECTIONAL;
    light.Direction.z = 1;
    // Three enabled directional lights in slots 0 to 2.
    for (DWORD slot = 0; slot < 3; ++slot)
    {
        m_pManager->SetLight(slot, &light);
        m_pManager->LightEnable(slot, TRUE);
    }
    ASSERT_EQ(3, m_pManager->GetEnabledLightCount());

    Material first;
    first.SetEffectNameTemplate("OmniFirst");
    // Per-light mode gives one ambient pass plus two OmniPass passes for each enabled light: 1 + 2
    // * 3 = 7.
    EXPECT_EQ(7, first.GetPassCount()); // two passes per enabled light after the ambient "BasicEmpty" pass
    EXPECT_TRUE(first.GetMaterialEffect().IsPerLight());
    m_pManager->LightEnable(2, FALSE);
    // The count follows the lights enabled at the time of the call: 1 + 2 * 2 = 5.
    EXPECT_EQ(5, first.GetPassCount());

    Material second;
    second.SetEffectNameTemplate("OmniSecond");
    // OmniPass is not the first technique here, so the material prepares normally with the one
    // pass of technique T.
    EXPECT_EQ(1, second.GetPassCount());
    EXPECT_FALSE(second.GetMaterialEffect().IsPerLight());
}
TEST_F(MaterialTest, DumpsEvaluatedMetaEffectsWhenSwitchedOn)
{
    const char* const path = "CompiledMetaEffects\\MetaLight.xml";
    // Deletes any file left by an earlier run, so the check that nothing is written with dumping
    // off is meaningful.
    remove(path);
    auto material = Make("Dumped", {MapRecord("Light", {"green.jpg"}, 0, 1)});
    material->SetEffectNameTemplate("Meta.*");
    material->SetVariable("Level", 5);
    EXPECT_FALSE(GetDumpCompiledMetaEffects());
    ASSERT_EQ(1, material->GetPassCount());
    // With dumping off (the default), preparing writes no file.
    EXPECT_EQ(nullptr, fopen(path, "rb"));

    SetDumpCompiledMetaEffects(true);
    // The template is set again so the material is prepared again while dumping is on.
    material->SetEffectNameTemplate("Meta.*");
    material->GetPassCount();
    // Switched off at once, since the setting is global.
    SetDumpCompiledMetaEffects(false);
    FILE* file = fopen(path, "rb");
    ASSERT_NE(nullptr, file);
    char text[1024] = {};
    fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    // The file holds the evaluated value 1 + 100 * 5 = 501 with no Lua left in it.
    EXPECT_NE(nullptr, strstr(text, "Value=\"501\""));
    EXPECT_EQ(nullptr, strstr(text, "<lua>"));
}
} // namespace

TEST_F(MaterialTest, TuningLinksFollowTechniqueSwitchesReloadsAndRecompiles)
{
    TuningControl tuning;
    // Writes a tuning value and notifies its path, which drives the bound links.
    auto tune = [&tuning](const std::string& path, float value) {
        *tuning.GetValuePtr(path) = value;
        tuning.Notify(path);
    };
    // The tinted constant as the device holds it after drawing pass 0.
    auto drawnTint = [this](Material& material) {
        float constant[4] = {-1, -1, -1, -1};
        EXPECT_EQ(S_OK, material.Apply(m_pDevice, 0));
        Real()->GetVertexShaderConstantF(4, constant, 1);
        return D3DXVECTOR4(constant[0], constant[1], constant[2], constant[3]);
    };

    Material material;
    material.SetEffectNameTemplate("TunedTwo");
    *tuning.GetValuePtr("Mat.TintG") = 0.5f;
    material.BindTuningVariables(&tuning, "Mat.");
    EXPECT_EQ(D3DXVECTOR4(0, 0.5f, 0, 0), drawnTint(material));
    tune("Mat.TintR", 0.25f);
    EXPECT_EQ(D3DXVECTOR4(0.25f, 0.5f, 0, 0), drawnTint(material));

    // Another technique of the same effect.
    ASSERT_TRUE(material.SelectTechnique("Second"));
    tune("Mat.TintR", 0.125f);
    EXPECT_EQ("Second", material.GetTechnique()->GetName());
    EXPECT_FLOAT_EQ(0.125f, drawnTint(material).x);

    // A reload of its effect: the next change prepares the material and reaches the new copy.
    std::shared_ptr<Effect> reloaded = std::make_shared<Effect>();
    reloaded->SetName("TunedTwo");
    // A reload of TunedTwo dirties the material. The next tuning change prepares it again (the
    // material is clean afterwards) and writes into the new technique copy.
    material.OnEffectsUpdated(reloaded);
    EXPECT_TRUE(material.IsDirty());
    tune("Mat.TintR", 0.75f);
    EXPECT_FALSE(material.IsDirty());
    EXPECT_FLOAT_EQ(0.75f, drawnTint(material).x);

    // A meta effect recompiled for a new value of a meta variable.
    Material meta;
    meta.SetEffectNameTemplate("TunedMeta");
    // Level 1 makes the factor print as 1.
    meta.SetVariable("Level", 1);
    meta.BindTuningVariables(&tuning, "Meta.");
    tune("Meta.TintR", 0.5f);
    EXPECT_FLOAT_EQ(0.5f, drawnTint(meta).x);
    EXPECT_EQ(1u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));
    // A new Level dirties the meta material; the tuning change prepares it, the recompiled effect
    // sets the factor to 2, and the tuned x still reaches it.
    meta.SetVariable("Level", 2);
    EXPECT_TRUE(meta.IsDirty());
    tune("Meta.TintR", 0.375f);
    EXPECT_FLOAT_EQ(0.375f, drawnTint(meta).x);
    EXPECT_EQ(2u, m_pManager->GetRenderState(D3DRS_TEXTUREFACTOR));

    // Links of a material that is gone do nothing.
    {
        // This material binds its own links under "Gone." and is destroyed at the end of the
        // block.
        Material gone;
        gone.SetEffectNameTemplate("TunedTwo");
        gone.BindTuningVariables(&tuning, "Gone.");
    }
    // Notifying a path whose material is gone changes nothing; the other material keeps 0.75.
    tune("Gone.TintR", 1.0f);
    EXPECT_FLOAT_EQ(0.75f, drawnTint(material).x);
}

TEST_F(MaterialTest, TunedValuesSurviveEveryNewPreparationAndBindingAgainReplacesTheLinks)
{
    TuningControl tuning;
    auto drawnTint = [this](Material& material) {
        float constant[4] = {-1, -1, -1, -1};
        EXPECT_EQ(S_OK, material.Apply(m_pDevice, 0));
        Real()->GetVertexShaderConstantF(4, constant, 1);
        return D3DXVECTOR4(constant[0], constant[1], constant[2], constant[3]);
    };
    Material meta;
    meta.SetEffectNameTemplate("TunedMeta");
    meta.SetVariable("Level", 1);
    *tuning.GetValuePtr("Meta.TintG") = 0.5f;
    // TintG is read at binding and TintR arrives through a notification; both must survive the
    // preparations below.
    meta.BindTuningVariables(&tuning, "Meta.");
    *tuning.GetValuePtr("Meta.TintR") = 0.25f;
    tuning.Notify("Meta.TintR");
    ASSERT_EQ(D3DXVECTOR4(0.25f, 0.5f, 0, 0), drawnTint(meta));

    // Prepared again without a tuning change: each new technique copy gets the tuned values.
    struct
    {
        const char* m_Cause;
        std::function<void(Material&)> m_Change;
    } const causes[] = {
        {"meta variable", [](Material& m) { m.SetVariable("Level", 2); }},
        {"template", [](Material& m) { m.SetEffectNameTemplate("TunedMeta"); }},
        {"map switch", [](Material& m) { m.SetMapUsed(MapKind_Light, true); m.SetMapUsed(MapKind_Light, false); }},
        {"reload", [](Material& m) {
             std::shared_ptr<Effect> reloaded = std::make_shared<Effect>();
             reloaded->SetName("TunedMeta");
             m.OnEffectsUpdated(reloaded);
         }},
    };
    // Each cause dirties the material without any tuning change, yet the drawn constant keeps both
    // tuned values, so the tuned values are applied at every preparation.
    for (const auto& cause : causes)
    {
        cause.m_Change(meta);
        EXPECT_TRUE(meta.IsDirty()) << cause.m_Cause;
        EXPECT_EQ(D3DXVECTOR4(0.25f, 0.5f, 0, 0), drawnTint(meta)) << cause.m_Cause;
    }

    // Bound again (as after every effect reload): its links replace the earlier ones.
    const size_t links = tuning.CountOwnedParameterLinks(&meta);
    EXPECT_EQ(2u, links);
    // Binding twice replaces the earlier links, so the count stays at two instead of growing.
    meta.BindTuningVariables(&tuning, "Meta.");
    meta.BindTuningVariables(&tuning, "Meta.");
    EXPECT_EQ(links, tuning.CountOwnedParameterLinks(&meta));
    *tuning.GetValuePtr("Meta.TintR") = 0.125f;
    tuning.Notify("Meta.TintR");
    // After rebinding, a notification still reaches the material, and the untouched TintG keeps
    // 0.5.
    EXPECT_EQ(D3DXVECTOR4(0.125f, 0.5f, 0, 0), drawnTint(meta));
}
