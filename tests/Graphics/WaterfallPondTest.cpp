// The pond's water on a real Wine device: its tuning keys and links, the depth pass,
// the water effect's mix of reflection and refraction checked pixel by pixel against
// the effect's formulas, and device resets.
#include <Engine/WaterfallPond.h>

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/RenderToTexture.h>
#include <Engine/Storage.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RenderFrame.h"
#include "SceneTestSupport.h"

namespace
{
// Width and height of every render target, depth texture and frame the fixture makes; the
// pixel-to-NDC maths in WaterPoint and Expected divides by it, so pixel 64 maps to the screen
// centre.
const UINT Size = 128;
// The reflection target: sky with a red box over these texels.
const int BoxLow = 40, BoxHigh = 88;
// Sky and Box fill the reflection target and Environment fills each cube face, so Expected can
// name these colours directly instead of reading those textures back.
const D3DXVECTOR3 Sky(0.6f, 0.7f, 0.9f), Box(1.0f, 0.1f, 0.1f), Environment(0.1f, 0.2f, 0.5f);
// SetUpPond writes FogColour and RefractFog into tuning keys and Expected reuses them; Specular
// fills the specular texture and is added to every expected pixel before clamping.
const D3DXVECTOR3 FogColour(0.34f, 0.43f, 0.5f), RefractFog(0.1f, 0.3f, 0.2f), Specular(0.1f, 0.05f, 0.0f);
// The one colour of the whole bump texture; Expected rebuilds the surface normal from its
// channels, so changing it needs the matching change there.
const DWORD BumpTexel = 0xFF8080FF;

// Packs a 0..1 RGB triple into an opaque D3DCOLOR for Clear calls and texture fills; each channel
// is scaled by 255.
DWORD ToColour(const D3DXVECTOR3& c)
{
    return D3DCOLOR_COLORVALUE(c.x, c.y, c.z, 1.0f);
}

// Unpacks the red, green and blue bytes of an 0xAARRGGBB value to 0..1 and ignores alpha; a round
// trip through ToColour can lose up to 1/255 per channel, well inside ExpectColour's 5/255.
D3DXVECTOR3 FromColour(DWORD c)
{
    return D3DXVECTOR3(((c >> 16) & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, (c & 0xFF) / 255.0f);
}

// A flat quad at height z from -half to half with tiled texture coordinates, facing up.
ScenePack::Mesh QuadRecord(float half, float z, float tiles)
{
    // Each vertex is 32 bytes: position (3 floats), normal (3 floats), one texture pair (2
    // floats), matching the FVF flags set below.
    ScenePack::Mesh record;
    record.set_materialname("");
    record.set_vertexformat(int(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1));
    record.set_numvertices(4);
    // Four vertices of 32 zeroed bytes, so only the normal's z has to be written and its x and y
    // stay 0.
    std::string bytes(4 * 32, '\0');
    // Bit 0 of i picks the x side and bit 1 the y side: vertex 0 is (-half,-half), 1 (half,-half),
    // 2 (-half,half), 3 (half,half); texture coordinates follow the same bits, so the texture
    // repeats tiles times across.
    for (int i = 0; i < 4; ++i)
    {
        float* v = reinterpret_cast<float*>(&bytes[i * 32]);
        v[0] = (i & 1) ? half : -half;
        v[1] = (i & 2) ? half : -half;
        v[2] = z;
        v[5] = 1.0f;
        v[6] = (i & 1) ? tiles : 0.0f;
        v[7] = (i & 2) ? tiles : 0.0f;
    }
    record.set_vertices(bytes);
    // Two triangles, 0-1-2 and 2-1-3, cover the square; the 16-bit indices are stored as raw
    // bytes.
    const uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
    record.set_numindices(6);
    record.set_indices(std::string(reinterpret_cast<const char*>(indices), sizeof(indices)));
    return record;
}

// A value edited in the tree, then announced.
void Change(TuningControl& tuning, const std::string& key, float value)
{
    *tuning.GetValuePtr(key) = value;
    // The pond reads the edit through this call; the tests check its getters right after it.
    tuning.Notify(key);
}

// Registering with the fog switch on while no pond key exists creates every key below with its
// default and copies each into the pond; an unrelated fog key must not feed the water fog.
TEST(WaterfallPondTuning, DefaultsWithoutAnyPondKey)
{
    TuningControl tuning;
    *tuning.GetValuePtrWithDefault(0.0f, "Fog.Color.r") = 0.9f; // the scene's own fog colour is another key
    CWaterfallPond pond;
    // The final true makes the Fog.* water keys appear; the next test passes false and finds none
    // of them.
    pond.RegisterTuning("Pond", &tuning, true);

    struct
    {
        const char* m_Key;
        float m_Value;
    } const keys[] = {
        // The pond's 33 defaults.
        {"Pond.Bump.TexCoord.Displ_X", 0.1f},
        {"Pond.Bump.TexCoord.Displ_Y", 0.1f},
        {"Pond.Bump.TexCoord.Displ_2X", 0.1f},
        {"Pond.Bump.TexCoord.Displ_2Y", 0.1f},
        {"Pond.Bump.TexCoord.Displ_3X", 0.1f},
        {"Pond.Bump.TexCoord.Displ_3Y", 0.1f},
        {"Pond.Bump.TexCoord.Tile", 5.0f},
        {"Pond.Bump.TexCoord.Correction_X", 0.5f},
        {"Pond.Bump.TexCoord.Correction_Y", 0.5f},
        {"Pond.Bump.Attenuation_HiQuality.Min", 0.0f},
        {"Pond.Bump.Attenuation_HiQuality.Max", 100000.0f},
        {"Pond.Refraction.Intensity", 0.2f},
        {"Pond.Refraction.DepthFactor", 0.0002f},
        {"Pond.Refraction.FogColor.R", 0.0f},
        {"Pond.Refraction.FogColor.G", 1.0f},
        {"Pond.Refraction.FogColor.B", 0.0f},
        {"Pond.Refraction.FogColor.A", 1.0f},
        {"Pond.Refraction.ShadeColor.R", 0.0f},
        {"Pond.Refraction.ShadeColor.G", 1.0f},
        {"Pond.Refraction.ShadeColor.B", 0.0f},
        {"Pond.Reflection.Intensity", 0.1f},
        {"Pond.Reflection.FresnelPow", 3.0f},
        {"Pond.Reflection.Color.R", 1.0f},
        {"Pond.Reflection.Color.G", 0.0f},
        {"Pond.Reflection.Color.B", 0.0f},
        {"Pond.Reflection.Color.A", 1.0f},
        {"Pond.Reflection.Contrast", 1.0f},
        {"Pond.Reflection.Brightness", 1.0f},
        {"Pond.Reflection.PlanarVsCubemapFactor", 2.0f},
        {"Pond.ProjectionScale.X", 1.0f},
        {"Pond.ProjectionScale.Y", 1.0f},
        {"Pond.ProjectionScale.Z", 1.0f},
        {"Pond.ProjectionScale.W", 1.0f},
        // The water fog's, under the scene's fog keys.
        {"Fog.WaterDensity", 0.00001f},
        {"Fog.ColorR", 1.0f},
        {"Fog.ColorG", 0.0f},
        {"Fog.ColorB", 0.0f},
        // Linked without a default of their own.
        {"Pond.WireframeMode", 0.0f},
        {"Pond.ClipPlaneShift", 0.0f},
        {"Pond.Refraction.Attenuation", 0.0f},
    };
    // Each listed key must exist and hold exactly its default.
    for (const auto& key : keys)
    {
        EXPECT_TRUE(tuning.Exists(key.m_Key)) << key.m_Key;
        EXPECT_FLOAT_EQ(key.m_Value, *tuning.GetValuePtr(key.m_Key)) << key.m_Key;
    }
    // The low-quality attenuation pair is absent because low quality was never set; the next test
    // sets it and finds them.
    EXPECT_FALSE(tuning.Exists("Pond.Bump.Attenuation_LowQuality.Min"));
    EXPECT_FALSE(tuning.Exists("Pond.Diffuse.Texture.Alpha")) << "only with simple diffuse water";
    EXPECT_FALSE(tuning.Exists("Pond.Specular.Power")) << "only with the specular light";

    // The pond took every default.
    EXPECT_FLOAT_EQ(0.1f, pond.GetBumpSpeed(0).x);
    // Index 2 is the third speed pair; with every default at 0.1 this check cannot tell the pairs
    // apart.
    EXPECT_FLOAT_EQ(0.1f, pond.GetBumpSpeed(2).y);
    EXPECT_FLOAT_EQ(5.0f, pond.GetBumpTile());
    // Only Correction_X and _Y exist as keys, yet the expected z is 0.5 too and w is 0.
    EXPECT_EQ(D3DXVECTOR4(0.5f, 0.5f, 0.5f, 0), pond.GetBumpCorrection());
    EXPECT_FLOAT_EQ(100000.0f, pond.GetBumpAttenuationMax());
    EXPECT_FLOAT_EQ(3.0f, pond.GetFresnelPow());
    EXPECT_EQ(D3DXVECTOR4(1, 0, 0, 1), pond.GetReflectColor()) << "reflection colour red";
    EXPECT_EQ(D3DXVECTOR4(0, 1, 0, 1), pond.GetRefractFogColor()) << "refraction fog green";
    EXPECT_EQ(D3DXVECTOR4(0, 1, 0, 1), pond.GetRefractShadeColor()) << "refraction shade green";
    EXPECT_EQ(D3DXVECTOR4(1, 1, 1, 1), pond.GetProjectionScale());
    EXPECT_EQ(D3DXVECTOR4(1, 0, 0, 1), pond.GetFogColor()) << "the water fog does not read Fog.Color.r";
    EXPECT_FLOAT_EQ(0.00001f, pond.GetFogDensity());
    // The second density is the square of the first: 1e-5 squared is 1e-10.
    EXPECT_FLOAT_EQ(0.00001f * 0.00001f, pond.GetFogDensity2());
    EXPECT_FLOAT_EQ(0.0002f, pond.GetDepthFactor());
    EXPECT_FLOAT_EQ(0.2f, pond.GetRefractIntensityPixel());
    EXPECT_FLOAT_EQ(0.1f, pond.GetReflectIntensityPixel());
    EXPECT_FLOAT_EQ(2.0f, pond.GetPlanarVsCubemapFactor());
    EXPECT_FALSE(pond.GetWireframe());

    // Changes arrive at once; the water fog follows Fog.ColorR, G and B.
    Change(tuning, "Fog.ColorG", 0.5f);
    // Only green changed; red, blue and alpha keep 1, 0 and 1.
    EXPECT_EQ(D3DXVECTOR4(1, 0.5f, 0, 1), pond.GetFogColor());
    // Fog.Color.r is a different key from Fog.ColorR, so the water fog stays (1, 0.5, 0, 1).
    Change(tuning, "Fog.Color.r", 0.1f);
    EXPECT_EQ(D3DXVECTOR4(1, 0.5f, 0, 1), pond.GetFogColor());
    Change(tuning, "Pond.ProjectionScale.Y", 0.8f);
    EXPECT_EQ(D3DXVECTOR4(1, 0.8f, 1, 1), pond.GetProjectionScale());
    // A value of 0.6 already switches wireframe on; only 0 is shown to mean off.
    Change(tuning, "Pond.WireframeMode", 0.6f);
    EXPECT_TRUE(pond.GetWireframe());
    Change(tuning, "Fog.WaterDensity", 0.0f);
    // A density of 0 squares to 0, which the pixel tests rely on so distance adds no water fog.
    EXPECT_EQ(0.0f, pond.GetFogDensity2());
}

// Low quality, fog switch off, the clip plane's response to its shift key, and link counts across
// re-registration and deletion.
TEST(WaterfallPondTuning, ClipPlaneQualityAndLinksOfOnePond)
{
    TuningControl tuning;
    *tuning.GetValuePtrWithDefault(0.0f, "Pond.Bump.Attenuation_HiQuality.Max") = 7.0f;
    auto pond = std::make_unique<CWaterfallPond>();
    // Set before registering, so registration links the low-quality attenuation pair instead of
    // the high one.
    pond->SetLowQuality(1);
    pond->RegisterTuning("Pond", &tuning, false);
    EXPECT_TRUE(tuning.Exists("Pond.Bump.Attenuation_LowQuality.Max"));
    // The pond reads the low-quality default, 100000, not the 7 stored under the high-quality key.
    EXPECT_FLOAT_EQ(100000.0f, pond->GetBumpAttenuationMax()) << "only the low-quality pair is read";
    EXPECT_FLOAT_EQ(7.0f, *tuning.GetValuePtr("Pond.Bump.Attenuation_HiQuality.Max"));
    EXPECT_FALSE(tuning.Exists("Fog.WaterDensity")) << "fog keys only with the fog switch";

    // The clip plane: through the water position, moved by the shift at once.
    const D3DXPLANE& plane = pond->GetClipPlane();
    EXPECT_FLOAT_EQ(0.0f, plane.d) << "a shift of 0 passes through the water position";
    // With c at -1 and d equal to the shift, c*z + d is zero at z = shift, so a shift of 140 puts
    // the plane 140 above the water.
    EXPECT_FLOAT_EQ(-1.0f, plane.c) << "the depth pass keeps what lies below";
    Change(tuning, "Pond.ClipPlaneShift", 140.0f);
    EXPECT_FLOAT_EQ(140.0f, pond->GetClipPlane().d) << "a point 140 above the water lies on the plane";

    // A second registration replaces the links instead of adding to them; the pond's end drops them.
    const size_t links = tuning.CountOwnedParameterLinks(pond.get());
    EXPECT_GT(links, 20u);
    pond->RegisterTuning("Pond", &tuning, false);
    EXPECT_EQ(links, tuning.CountOwnedParameterLinks(pond.get()));
    // Kept only as a value for counting; it is never dereferenced after the reset.
    const CWaterfallPond* gone = pond.get();
    pond.reset();
    EXPECT_EQ(0u, tuning.CountOwnedParameterLinks(gone));
    Change(tuning, "Pond.ClipPlaneShift", 3.0f); // nothing is called on the deleted pond
}

// Depth-object list handling and option switches, with no device or drawing.
TEST(WaterfallPondSetup, OptionsAndDepthObjects)
{
    CWaterfallPond pond;
    GeomObject a("A"), b("B");
    pond.AddDepthObject(&a);
    pond.AddDepthObject(&b);
    // Adding the same object twice is allowed: the list now holds a, b, a.
    pond.AddDepthObject(&a);
    pond.RemoveDepthObject(nullptr);
    EXPECT_EQ(3u, pond.GetDepthObjects().size()) << "an object not in the list changes nothing";
    // Only the first a is removed, leaving b then a.
    pond.RemoveDepthObject(&a);
    EXPECT_EQ((std::vector<GeomObject*>{&b, &a}), pond.GetDepthObjects()) << "the first equal entry goes";

    // The depth texture is on by default and follows the refraction switch.
    EXPECT_TRUE(pond.GetUseDepthTexture());
    pond.SetUseRefraction(false);
    EXPECT_FALSE(pond.GetUseRefraction());
    EXPECT_FALSE(pond.GetUseDepthTexture()) << "no refraction, no depth texture";
    // With refraction off, CreateDepthTarget returns E_FAIL and the target stays invalid.
    EXPECT_EQ(E_FAIL, pond.CreateDepthTarget());
    EXPECT_FALSE(pond.GetDepthTarget().IsValid());
    // The checks below give the pond's state after this call; the depth texture comes back on.
    pond.SetOptions(true, false, false, true, false);
    EXPECT_TRUE(pond.GetUseDepthTexture());
    EXPECT_FALSE(pond.GetUsePlanarReflection());
    EXPECT_FALSE(pond.GetUsePixelShaders());
    EXPECT_TRUE(pond.GetUseSimpleDiffuseWater());
    EXPECT_FALSE(pond.GetUseEnvironmentTexture());
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), pond.GetProjectionShift());
}

// The expected colour of one water pixel, from the effect's formulas and the textures' contents.
struct TWaterInputs
{
    // World position of the camera, the origin of every view vector in Expected.
    D3DXVECTOR3 m_Eye;
    // Exponent of the Fresnel term; it has no effect when the view meets the reflection normal
    // head on.
    float m_FresnelPow;
    // Scales the normal's x and y before renormalising, giving the flatter normal used for
    // reflection and Fresnel.
    float m_ReflectIntensity;
    // Scales how far the refraction and second depth reads are shifted by the normal.
    float m_RefractIntensity;
    // Multiplies the deeper of the two depth reads in exp(-attenuation * depth), which fades the
    // refraction towards RefractFog.
    float m_Attenuation;
    // Squared water-fog density; the fog factor is 1 / exp(squared eye distance * this).
    float m_FogDensity2;
    // Projection scale applied around 0.5 to the screen texture coordinates of every read.
    float m_Scale;
    // Colour of the reflection target at wrapped coordinates.
    std::function<D3DXVECTOR3(float u, float v)> m_Reflection;
    // Colour of the read-back refraction target at wrapped coordinates.
    std::function<D3DXVECTOR3(float u, float v)> m_Refraction;
    // Value of the read-back depth texture at wrapped coordinates.
    std::function<float(float u, float v)> m_Depth;
};

// t = 0 gives a, t = 1 gives b; t is not clamped.
D3DXVECTOR3 Lerp(const D3DXVECTOR3& a, const D3DXVECTOR3& b, float t)
{
    return a + (b - a) * t;
}

// A device from CSceneResourceTest, a water quad at z 0 and a floor 20 below it, small filled
// textures, reflection and refraction targets and two cameras; Expected recomputes the shader's
// mix so single pixels can be compared.
class WaterfallPondTest : public CSceneResourceTest
{
protected:
    static void SetUpTestSuite() { EnableTestingTimer(); }

    void SetUp() override
    {
        CSceneResourceTest::SetUp();
        // The water spans 4000 units at z 0 with its texture once; the floor lies 20 below with
        // its checker repeated 8.5 times, so its cells show in the refraction.
        m_pWater = AddQuad("Water01", 2000.0f, 0.0f, 1.0f);
        m_pFloor = AddQuad("Floor", 2000.0f, -20.0f, 8.5f);
        m_pBump = MakeTexture(4, [](UINT, UINT) { return BumpTexel; });
        // A 2x2 texture whose two colours alternate by the parity of x + y.
        m_pChecker = MakeTexture(2, [](UINT x, UINT y) { return (x + y) % 2 ? 0xFFE0C040 : 0xFF40A040; });
        m_pSpecular = MakeTexture(4, [](UINT, UINT) { return ToColour(Specular); });
        // D3DPOOL_MANAGED textures are kept across device resets, unlike the default-pool render
        // targets.
        ASSERT_EQ(D3D_OK, D3DXCreateCubeTexture(m_pDevice, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &m_pCube));
        for (int face = 0; face < 6; ++face)
        {
            D3DLOCKED_RECT locked;
            // Every face gets the same colour, so any reflected direction samples Environment.
            ASSERT_EQ(D3D_OK, m_pCube->LockRect(D3DCUBEMAP_FACES(face), 0, &locked, nullptr, 0));
            for (UINT y = 0; y < 4; ++y)
                for (UINT x = 0; x < 4; ++x)
                    reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch)[x] =
                        ToColour(Environment);
            m_pCube->UnlockRect(D3DCUBEMAP_FACES(face), 0);
        }
        m_pReflection.reset(new CRenderToTexture());
        m_pRefraction.reset(new CRenderToTexture());
        // Refraction is created with the flag set and its pass clears a z-buffer; the reflection
        // pass clears colour only.
        ASSERT_EQ(D3D_OK, m_pReflection->Create(m_pDevice, false, Size, Size, D3DFMT_A8R8G8B8));
        ASSERT_EQ(D3D_OK, m_pRefraction->Create(m_pDevice, true, Size, Size, D3DFMT_A8R8G8B8));
        // Square aspect, 90 degree field of view, 100 above the origin; the tests treat this view
        // as looking straight down at the water.
        m_Straight.SetAspect(1.0f);
        m_Straight.SetFov(float(D3DX_PI) / 2);
        m_Straight.UpdateProjection();
        D3DXMatrixTranslation(&m_Straight.GetWorldMatrix(), 0, 0, 100);
        m_Grazing.SetAspect(1.0f);
        // The grazing view keeps the default field of view; the depth check's 20/15 ratio holds
        // with its eye 15 above the water.
        m_Grazing.UpdateProjection();
        m_Grazing.GetWorldMatrix() = LookingAlongY(0, -300, 15);
    }

    void TearDown() override
    {
        // Raw COM pointers made in SetUp are released here; any that failed to be created are null
        // and skipped.
        for (IUnknown* texture : std::initializer_list<IUnknown*>{m_pBump, m_pChecker, m_pSpecular, m_pCube})
            if (texture)
                texture->Release();
        // Objects, then targets, then the shared depth surfaces go before the base class tears
        // down the device they were made on.
        m_Objects.clear();
        m_pReflection.reset();
        m_pRefraction.reset();
        // The depth surfaces shared between targets belong to this test's device.
        CRenderToTexture::ReleaseSharedDepthSurfaces();
        CSceneResourceTest::TearDown();
    }

    // Returns a raw pointer; the fixture keeps ownership in m_Objects until TearDown.
    GeomObject* AddQuad(const char* name, float half, float z, float tiles)
    {
        auto object = std::make_unique<GeomObject>(name);
        Mesh* mesh = new Mesh(QuadRecord(half, z, tiles), nullptr, object.get(), 0, true);
        object->AddMesh(mesh);
        mesh->DetachMaterial();
        // An identity world matrix, so vertex positions are world positions.
        D3DXMatrixIdentity(&object->GetWorldMatrix());
        m_Objects.push_back(std::move(object));
        return m_Objects.back().get();
    }

    IDirect3DTexture9* MakeTexture(UINT size, const std::function<DWORD(UINT, UINT)>& colour)
    {
        IDirect3DTexture9* texture = nullptr;
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning
        // void.
        EXPECT_EQ(D3D_OK, D3DXCreateTexture(m_pDevice, size, size, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture));
        D3DLOCKED_RECT locked;
        // On failure the texture is returned null or unfilled; TearDown skips nulls.
        if (texture && SUCCEEDED(texture->LockRect(0, &locked, nullptr, 0)))
        {
            for (UINT y = 0; y < size; ++y)
                for (UINT x = 0; x < size; ++x)
                    reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch)[x] = colour(x, y);
            texture->UnlockRect(0);
        }
        return texture;
    }

    // The pond as the scene sets it up, tuned like the program's tuning file.
    void SetUpPond(CWaterfallPond& pond, TuningControl& tuning, float projectionScale = 1.0f)
    {
        // The water quad the pond renders with its effect.
        pond.SetWaterObject(m_pWater);
        pond.SetEffectFileName("GlenmossWater.fx");
        pond.SetBumpTexture(m_pBump);
        pond.SetDepthTextureSize(Size, Size);
        // An ASSERT failure here returns only from SetUpPond; the calling test goes on.
        ASSERT_EQ(D3D_OK, pond.CreateDepthTarget());
        // The floor is the only depth object by default; some tests remove or replace it.
        pond.AddDepthObject(m_pFloor);
        pond.SetDiffuseTexture(m_pChecker);
        pond.SetRefractionTexture(m_pRefraction->GetTexture());
        pond.SetEnvironmentTexture(m_pCube);
        pond.SetSpecularTexture(m_pSpecular);
        pond.SetReflectionTexture(m_pReflection->GetTexture());
        // Zero bump displacements keep the bump pattern still whatever the timer, a water density
        // of 0 disables distance fog, and the intensities, attenuation and Fresnel power match
        // what Inputs writes into TWaterInputs.
        const struct
        {
            const char* m_Key;
            float m_Value;
        } values[] = {{"Pond.Bump.TexCoord.Displ_X", 0},       {"Pond.Bump.TexCoord.Displ_Y", 0},
                      {"Pond.Bump.TexCoord.Displ_2X", 0},      {"Pond.Bump.TexCoord.Displ_2Y", 0},
                      {"Pond.Bump.TexCoord.Displ_3X", 0},      {"Pond.Bump.TexCoord.Displ_3Y", 0},
                      {"Pond.Bump.TexCoord.Tile", 1},          {"Fog.WaterDensity", 0},
                      {"Fog.ColorR", FogColour.x},             {"Fog.ColorG", FogColour.y},
                      {"Fog.ColorB", FogColour.z},             {"Pond.Refraction.Intensity", 0.19f},
                      {"Pond.Refraction.DepthFactor", 0.01f},  {"Pond.Refraction.FogColor.R", RefractFog.x},
                      {"Pond.Refraction.FogColor.G", RefractFog.y}, {"Pond.Refraction.FogColor.B", RefractFog.z},
                      {"Pond.Refraction.Attenuation", 4.7f},   {"Pond.Refraction.ShadeColor.R", 1},
                      {"Pond.Refraction.ShadeColor.G", 1},     {"Pond.Refraction.ShadeColor.B", 1},
                      {"Pond.Reflection.Intensity", 0.21f},    {"Pond.Reflection.FresnelPow", 6},
                      {"Pond.Reflection.Color.R", 1},          {"Pond.Reflection.Color.G", 1},
                      {"Pond.Reflection.Color.B", 1},          {"Pond.ProjectionScale.X", projectionScale},
                      {"Pond.ProjectionScale.Y", projectionScale}};
        // Creating each key before registering makes the pond take these values instead of its
        // defaults, which only fill keys that are absent.
        for (const auto& value : values)
            *tuning.GetValuePtrWithDefault(0.0f, value.m_Key) = value.m_Value;
        // ProjectionScale Z and W keep their default of 1.
        pond.RegisterTuning("Pond", &tuning, true);
    }

    // The scene's part of a frame: the reflection and refraction textures, then the pond.
    void DrawFrame(CWaterfallPond& pond, Camera& camera, CRenderFrame& frame)
    {
        frame.Begin(0xFF000000);
        // No culling, so a quad draws from either side; lighting off, so the fixed-function floor
        // shows its texture colour.
        m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        m_pManager->SetRenderState(D3DRS_LIGHTING, FALSE);
        m_pDevice->SetPixelShader(nullptr);
        // The reflection target gets no geometry: a sky clear, then the box rectangle from 40 to
        // 88 on both axes, which Inputs' reflection lookup mirrors.
        ASSERT_EQ(D3D_OK, m_pReflection->BeginRender(false));
        m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, ToColour(Sky), 1.0f, 0);
        const D3DRECT box = {BoxLow, BoxLow, BoxHigh, BoxHigh};
        m_pDevice->Clear(1, &box, D3DCLEAR_TARGET, ToColour(Box), 1.0f, 0);
        m_pReflection->EndRender();

        ASSERT_EQ(D3D_OK, m_pRefraction->BeginRender(false));
        // The refraction target gets the checker floor from the tested camera, point-sampled so
        // Expected's nearest-texel reads match its colours.
        m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        camera.Apply(m_pDevice);
        D3DXMATRIX identity;
        D3DXMatrixIdentity(&identity);
        m_pManager->SetTransform(D3DTS_WORLD, &identity);
        // PushStates and PopStates bracket the stage and sampler changes so the pond's pass starts
        // from the earlier states.
        m_pManager->PushStates();
        m_pManager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        m_pManager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        m_pManager->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
        m_pManager->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
        m_pDevice->SetTexture(0, m_pChecker);
        m_pFloor->RenderMesh(m_pDevice, 0);
        m_pDevice->SetTexture(0, nullptr);
        m_pManager->PopStates();
        m_pRefraction->EndRender();

        m_pManager->PushStates();
        // Fixed-function fog off, so only the effect's own water fog applies.
        m_pManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
        // Targets lose their textures on a reset: the pond gets them anew every frame.
        pond.SetReflectionTexture(m_pReflection->GetTexture());
        pond.SetRefractionTexture(m_pRefraction->GetTexture());
        pond.SetCamera(&camera);
        // Render also runs the depth pass; the tests read the depth texture right after DrawFrame.
        pond.Render();
        m_pManager->PopStates();
        // A failed ASSERT here leaves only DrawFrame.
        ASSERT_TRUE(frame.End());
    }

    // Pixels of a render-target texture, 0xAARRGGBB (or the red channel of an R16F target).
    std::vector<DWORD> ReadColours(IDirect3DTexture9* texture)
    {
        // Default-pool render targets cannot be locked, so GetRenderTargetData copies the level
        // into a system-memory surface first; on any failure the result is empty and callers check
        // its size.
        std::vector<DWORD> pixels;
        IDirect3DSurface9 *level = nullptr, *copy = nullptr;
        texture->GetSurfaceLevel(0, &level);
        m_pDevice->CreateOffscreenPlainSurface(Size, Size, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr);
        D3DLOCKED_RECT locked;
        if (level && copy && SUCCEEDED(m_pDevice->GetRenderTargetData(level, copy)) &&
            SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
        {
            for (UINT y = 0; y < Size; ++y)
                for (UINT x = 0; x < Size; ++x)
                    pixels.push_back(reinterpret_cast<const DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch)[x]);
            copy->UnlockRect();
        }
        // Both surfaces are released whether or not the copy succeeded.
        if (copy)
            copy->Release();
        if (level)
            level->Release();
        return pixels;
    }

    // Copies like ReadColours but into an R16F surface and converts each row of half floats to
    // 32-bit floats; Size*Size values on success, empty otherwise.
    std::vector<float> ReadDepth(IDirect3DTexture9* texture)
    {
        std::vector<float> values;
        IDirect3DSurface9 *level = nullptr, *copy = nullptr;
        texture->GetSurfaceLevel(0, &level);
        m_pDevice->CreateOffscreenPlainSurface(Size, Size, D3DFMT_R16F, D3DPOOL_SYSTEMMEM, &copy, nullptr);
        D3DLOCKED_RECT locked;
        if (level && copy && SUCCEEDED(m_pDevice->GetRenderTargetData(level, copy)) &&
            SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
        {
            for (UINT y = 0; y < Size; ++y)
            {
                float row[Size];
                D3DXFloat16To32Array(row, reinterpret_cast<const D3DXFLOAT16*>(static_cast<BYTE*>(locked.pBits) +
                                                                               y * locked.Pitch),
                                     Size);
                values.insert(values.end(), row, row + Size);
            }
            copy->UnlockRect();
        }
        if (copy)
            copy->Release();
        if (level)
            level->Release();
        return values;
    }

    // The point of the water plane (z = 0) seen through a pixel's centre.
    static D3DXVECTOR3 WaterPoint(Camera& camera, float px, float py)
    {
        // The inverse of view times projection maps normalised device coordinates back to world
        // space.
        D3DXMATRIX viewProjection = camera.GetViewMatrix() * camera.GetProjectionMatrix(), inverse;
        D3DXMatrixInverse(&inverse, nullptr, &viewProjection);
        // Pixel px maps to x = 2*px/Size - 1, so 64 gives 0; y is flipped because rows run
        // downwards; z 0 and 1 are the near and far planes.
        const D3DXVECTOR3 nearNdc(2 * px / Size - 1, 1 - 2 * py / Size, 0), farNdc(nearNdc.x, nearNdc.y, 1);
        D3DXVECTOR3 a, b;
        D3DXVec3TransformCoord(&a, &nearNdc, &inverse);
        D3DXVec3TransformCoord(&b, &farNdc, &inverse);
        // Moves along the near-to-far ray by the fraction a.z / (a.z - b.z), where z reaches 0;
        // the ray must not run parallel to the water.
        return a + (b - a) * (a.z / (a.z - b.z));
    }

    // The water colour at a pixel by the effect's formulas (the "GlenmossWater.fx" mix).
    static D3DXVECTOR3 Expected(const TWaterInputs& in, Camera& camera, float px, float py)
    {
        const D3DXVECTOR3 w = WaterPoint(camera, px, py);
        // The bump texel's red and green as 0..1; each normal component is channel * 6 - 3, giving
        // about 0.0118 for x and y and 3 for z, nearly straight up once normalised.
        const float bump = 128.0f / 255.0f;
        D3DXVECTOR3 n(bump * 6 - 3, bump * 6 - 3, 1.0f * 6 - 3), m, e = w - in.m_Eye;
        D3DXVec3Normalize(&n, &n);
        // The normal's x and y scaled by the reflection intensity (0.21 here) and renormalised:
        // the flatter normal used for reflection and Fresnel.
        D3DXVECTOR3 scaled(n.x * in.m_ReflectIntensity, n.y * in.m_ReflectIntensity, n.z);
        D3DXVec3Normalize(&m, &scaled);
        // Squared eye distance, kept for the fog before e is normalised.
        const float d2 = D3DXVec3Dot(&e, &e);
        e /= std::sqrt(d2);
        // The view direction reflected about m.
        const D3DXVECTOR3 r = e - m * (2 * D3DXVec3Dot(&e, &m));
        // Screen texture coordinates from the pixel, shrunk around 0.5 by the scale: pixel 64
        // gives 0.5, pixel 0 at scale 0.8 gives 0.1.
        const D3DXVECTOR2 s((2 * px / Size - 1) * in.m_Scale / 2 + 0.5f, (1 - 2 * py / Size) * in.m_Scale / 2 + 0.5f);
        // Depth and refraction reads negate v; Texel wraps -1 to 0, so pixel row 0 reads texel row
        // 0.
        const D3DXVECTOR2 t(s.x, -s.y);
        // The reflection read is shifted by r - e, which grows as the view turns from head on.
        const D3DXVECTOR2 q(s.x + r.x - e.x, s.y + r.y - e.y);
        const D3DXVECTOR3 R = in.m_Reflection(q.x, q.y);
        // 1 - e·r blends the reflection towards Environment; it is not clamped.
        const float a = 1 - D3DXVec3Dot(&e, &r);
        const D3DXVECTOR3 reflection = Lerp(R, Environment, a);

        const float depth = in.m_Depth(t.x, t.y);
        // d, k and c follow the refraction formula with a ratio of 0.01 (its square 0.0001); c is
        // the factor on the normal.
        const float d = D3DXVec3Dot(&e, &n);
        const float k = 1 - 0.0001f * (1 - d * d);
        const float c = -(0.01f * d + std::sqrt(k));
        // The second read moves by c * n.xy * intensity * depth, so deeper water shifts further.
        const D3DXVECTOR2 t2(t.x + c * n.x * in.m_RefractIntensity * depth,
                             t.y + c * n.y * in.m_RefractIntensity * depth);
        const float depth2 = in.m_Depth(t2.x, t2.y);
        // The deeper of the two reads sets the fade: depth 0.2 with attenuation 4.7 gives
        // exp(-0.94), about 0.39 floor and 0.61 RefractFog.
        const float fade = std::exp(-in.m_Attenuation * std::max(depth, depth2));
        const D3DXVECTOR3 refraction = Lerp(RefractFog, in.m_Refraction(t2.x, t2.y), fade);

        const D3DXVECTOR3 back = -e;
        // Head on, e is (0,0,-1) and m about (0,0,1), so base is about 0 and f is the constant
        // 0.1426 whatever the power; f ranges up to 1.
        const float base = 1 - D3DXVec3Dot(&m, &back);
        const float f = std::min(1.0f, std::max(0.0f, std::pow(std::fabs(base), in.m_FresnelPow))) * 0.85741376962f +
                        0.14258623038f;
        const D3DXVECTOR3 water = Lerp(refraction, reflection, f);
        // With a squared density of 0, g is 1 and the water colour passes through unfogged.
        const float g = 1 / std::exp(d2 * in.m_FogDensity2);
        // Specular is added after the fog and each channel then clamped to 0..1.
        D3DXVECTOR3 result = Lerp(FogColour, water, g) + Specular;
        for (float* channel : {&result.x, &result.y, &result.z})
            *channel = std::min(1.0f, std::max(0.0f, *channel));
        return result;
    }

    // Nearest texel of a read-back texture at wrapped coordinates.
    static size_t Texel(float u, float v)
    {
        // Wraps both coordinates into [0, 1).
        u -= std::floor(u);
        v -= std::floor(v);
        // Row from v, column from u; the min keeps a product that rounds up to Size on the last
        // texel.
        return size_t(std::min(Size - 1, UINT(v * Size))) * Size + std::min(Size - 1, UINT(u * Size));
    }

    // Reads back refraction and depth after a frame and fills the inputs with SetUpPond's tuned
    // values; fresnelPow and scale must match what the pond was tuned with.
    TWaterInputs Inputs(Camera& camera, CWaterfallPond& pond, float fresnelPow = 6.0f, float scale = 1.0f)
    {
        m_RefractionPixels = ReadColours(m_pRefraction->GetTexture());
        m_DepthValues = ReadDepth(pond.GetDepthTexture());
        EXPECT_EQ(size_t(Size * Size), m_RefractionPixels.size());
        EXPECT_EQ(size_t(Size * Size), m_DepthValues.size());
        TWaterInputs in;
        in.m_Eye = *camera.GetWorldPosition();
        in.m_FresnelPow = fresnelPow;
        in.m_ReflectIntensity = 0.21f;
        in.m_RefractIntensity = 0.19f;
        in.m_Attenuation = 4.7f;
        // Matches the Fog.WaterDensity of 0 set in SetUpPond.
        in.m_FogDensity2 = 0.0f;
        in.m_Scale = scale;
        // Computed from the box's extent instead of read back: wrapped coordinates times Size
        // inside [40, 88) on both axes give Box.
        in.m_Reflection = [](float u, float v) {
            const float x = (u - std::floor(u)) * Size, y = (v - std::floor(v)) * Size;
            return x >= BoxLow && x < BoxHigh && y >= BoxLow && y < BoxHigh ? Box : Sky;
        };
        // Captures this; reads the vectors last filled here, so Inputs must run again after each
        // frame.
        in.m_Refraction = [this](float u, float v) { return FromColour(m_RefractionPixels[Texel(u, v)]); };
        in.m_Depth = [this](float u, float v) { return m_DepthValues[Texel(u, v)]; };
        return in;
    }

    // Each channel may differ by up to 5/255; the raw pixel is printed in hex on failure.
    static void ExpectColour(const D3DXVECTOR3& expected, DWORD pixel, const char* what)
    {
        const D3DXVECTOR3 actual = FromColour(pixel);
        EXPECT_NEAR(expected.x, actual.x, 5 / 255.0f) << what << std::hex << " pixel " << pixel;
        EXPECT_NEAR(expected.y, actual.y, 5 / 255.0f) << what << std::hex << " pixel " << pixel;
        EXPECT_NEAR(expected.z, actual.z, 5 / 255.0f) << what << std::hex << " pixel " << pixel;
    }

    // Owns every quad; the pointers below and those AddQuad returns do not own.
    std::vector<std::unique_ptr<GeomObject>> m_Objects;
    GeomObject* m_pWater = nullptr;
    GeomObject* m_pFloor = nullptr;
    IDirect3DTexture9* m_pBump = nullptr;
    IDirect3DTexture9* m_pChecker = nullptr;
    IDirect3DTexture9* m_pSpecular = nullptr;
    IDirect3DCubeTexture9* m_pCube = nullptr;
    std::unique_ptr<CRenderToTexture> m_pReflection;
    std::unique_ptr<CRenderToTexture> m_pRefraction;
    Camera m_Straight{"Straight"};
    Camera m_Grazing{"Grazing"};
    // Last read-back, used through the lambdas Inputs builds.
    std::vector<DWORD> m_RefractionPixels;
    std::vector<float> m_DepthValues;
};
} // namespace

// One grazing frame checks compilation, the depth pass and sample pixels; then straight-down
// frames at three Fresnel powers.
TEST_F(WaterfallPondTest, ReflectionAndRefractionMixByTheFresnelTerm)
{
    // Captured log is checked at the end for "rror", matching both Error and error.
    CSceneLogCapture log;
    TuningControl tuning;
    CWaterfallPond pond;
    SetUpPond(pond, tuning);
    CRenderFrame frame(m_pDevice, Size, Size);
    ASSERT_TRUE(frame.IsValid());

    // Seen at a grazing angle: the box of the reflection target lies on the water.
    DrawFrame(pond, m_Grazing, frame);
    // The effect is made during Render, so it is checked after the first frame.
    ASSERT_NE(nullptr, pond.GetEffect()) << pond.GetEffectErrorText();
    EXPECT_EQ("", pond.GetEffectErrorText());
    ASSERT_TRUE(frame.Save("WaterfallPond.png"));
    TWaterInputs in = Inputs(m_Grazing, pond);
    // The depth pass: the distance under the surface along the view ray, times the depth factor.
    const D3DXVECTOR3 eye = *m_Grazing.GetWorldPosition(), w = WaterPoint(m_Grazing, 64, 80);
    D3DXVECTOR3 ray = w - eye;
    // With the eye 15 above the water and the floor 20 below, the part of the ray under the water
    // is 20/15 of the part above, times the depth factor 0.01.
    EXPECT_NEAR(0.01f * D3DXVec3Length(&ray) * 20 / 15, m_DepthValues[80 * Size + 64], 0.01f);
    // Row 20 lies above the horizon; nothing is drawn there, so the clear value 1 remains.
    EXPECT_EQ(1.0f, m_DepthValues[20 * Size + 64]) << "the sky above the horizon keeps the clear value";
    // Rows below the horizon, compared with Expected.
    for (float y : {68.0f, 72.0f, 100.0f})
        ExpectColour(Expected(in, m_Grazing, 64, y), frame.Pixel(64, UINT(y)), "grazing");
    const D3DXVECTOR3 grazing = Expected(in, m_Grazing, 64, 68);
    // At row 68 red exceeds green by more than 0.3.
    EXPECT_GT(grazing.x, grazing.y + 0.3f) << "mostly the red box at a grazing angle";

    // Straight down the normal the Fresnel term is 0.1426 whatever its power: mostly refraction.
    for (float power : {1.0f, 3.0f, 6.0f})
    {
        // The power changes each pass and Inputs gets the same power.
        Change(tuning, "Pond.Reflection.FresnelPow", power);
        DrawFrame(pond, m_Straight, frame);
        in = Inputs(m_Straight, pond, power);
        const D3DXVECTOR3 expected = Expected(in, m_Straight, 64, 64);
        ExpectColour(expected, frame.Pixel(64, 64), "straight down");
        // Saves only the last straight-down frame.
        if (power == 6.0f)
        {
            ASSERT_TRUE(frame.Save("WaterfallPondFromAbove.png"));
        }
    }
    // Straight down at the centre: 20 below the surface times 0.01 gives 0.2.
    EXPECT_NEAR(0.2f, m_DepthValues[64 * Size + 64], 0.002f) << "20 under the surface, depth factor 0.01";
    EXPECT_EQ(std::string::npos, log.Text().find("rror")) << log.Text();
}

// A projection scale of 0.8 reaches the effect halved and widens the area the depth and water
// reads cover.
TEST_F(WaterfallPondTest, ProjectionScaleWidensTheDepthAndWaterReads)
{
    TuningControl tuning;
    CWaterfallPond pond;
    SetUpPond(pond, tuning, 0.8f);
    // A floor that just fills the straight-down view at scale 1.
    pond.RemoveDepthObject(m_pFloor);
    GeomObject* tile = AddQuad("Tile", 120.0f, -20.0f, 1.0f);
    pond.AddDepthObject(tile);
    CRenderFrame frame(m_pDevice, Size, Size);
    DrawFrame(pond, m_Straight, frame);
    ASSERT_NE(nullptr, pond.GetEffect());
    D3DXVECTOR4 written;
    // Reads the value the effect holds for the ProjectionScale semantic.
    ASSERT_EQ(D3D_OK, pond.GetEffect()->GetVector(pond.GetEffect()->GetParameterBySemantic(nullptr, "ProjectionScale"),
                                                  &written));
    // The X and Y keys of 0.8 are written as 0.4; Z and W stay 1.
    EXPECT_EQ(D3DXVECTOR4(0.4f, 0.4f, 1, 1), written);

    // The tile covers the middle 80 percent of the depth texture; the border keeps the clear value.
    TWaterInputs in = Inputs(m_Straight, pond, 6.0f, 0.8f);
    EXPECT_NEAR(0.2f, m_DepthValues[64 * Size + 64], 0.002f);
    // At texel 16 the view ray leaves the vertical by atan(0.75 / 0.8): a longer way under the water.
    EXPECT_NEAR(0.2f * std::sqrt(1 + 0.9375f * 0.9375f), m_DepthValues[64 * Size + 16], 0.004f);
    // Texel 5 gives -0.922 / 0.8 = -1.15, past the tile's edge at 1, so the clear value remains;
    // row 122 likewise gives 1.13.
    EXPECT_EQ(1.0f, m_DepthValues[64 * Size + 5]);
    EXPECT_EQ(1.0f, m_DepthValues[122 * Size + 64]);
    // Samples along the middle row, from near the edge to the centre.
    for (UINT x : {8u, 40u, 64u})
        ExpectColour(Expected(in, m_Straight, float(x), 64), frame.Pixel(x, 64), "scaled");
}

// With no depth objects the pass draws nothing, the whole texture keeps 1, and the bindings count
// stays 4.
TEST_F(WaterfallPondTest, EmptyDepthListLeavesTheClearValue)
{
    TuningControl tuning;
    CWaterfallPond pond;
    SetUpPond(pond, tuning);
    pond.RemoveDepthObject(m_pFloor);
    CRenderFrame frame(m_pDevice, Size, Size);
    DrawFrame(pond, m_Straight, frame);
    const std::vector<float> depth = ReadDepth(pond.GetDepthTexture());
    ASSERT_EQ(size_t(Size * Size), depth.size());
    EXPECT_TRUE(std::all_of(depth.begin(), depth.end(), [](float value) { return value == 1.0f; }));
    EXPECT_EQ(4u, pond.GetDepthBindings().size());
}

TEST_F(WaterfallPondTest, TenResetsKeepOneSetOfBindingsAndLinks)
{
    TuningControl tuning;
    CWaterfallPond pond;
    SetUpPond(pond, tuning);
    // Link count before any drawing, compared after the first restore and after the resets.
    const size_t links = tuning.CountOwnedParameterLinks(&pond);
    std::vector<DWORD> first;
    {
        CRenderFrame frame(m_pDevice, Size, Size);
        DrawFrame(pond, m_Grazing, frame);
        // Every fourth pixel on both axes: 32 by 32 samples.
        for (UINT y = 0; y < Size; y += 4)
            for (UINT x = 0; x < Size; x += 4)
                first.push_back(frame.Pixel(x, y));
    }
    ASSERT_NE(nullptr, pond.GetEffect());
    EXPECT_EQ(links, tuning.CountOwnedParameterLinks(&pond)) << "the first restore adds no links";
    EXPECT_EQ(4u, pond.GetDepthBindings().size());

    for (int reset = 0; reset < 10; ++reset)
    {
        // Each reset releases the effect; with no drawing in between, the restore stays pending.
        ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters())) << "reset " << reset;
        EXPECT_EQ(nullptr, pond.GetEffect()) << "released on device loss";
        EXPECT_TRUE(pond.IsRestoreNeeded());
    }
    CRenderFrame frame(m_pDevice, Size, Size);
    // The first frame after the resets performs the restore once.
    DrawFrame(pond, m_Grazing, frame);
    ASSERT_NE(nullptr, pond.GetEffect());
    EXPECT_EQ(links, tuning.CountOwnedParameterLinks(&pond));
    EXPECT_EQ(4u, pond.GetDepthBindings().size());
    size_t i = 0, differing = 0;
    for (UINT y = 0; y < Size; y += 4)
        for (UINT x = 0; x < Size; x += 4)
        {
            // Blue, green and red are compared within one step, alpha ignored; a pixel counts once
            // however many channels differ.
            const DWORD a = first[i++], b = frame.Pixel(x, y);
            for (int shift : {0, 8, 16})
                if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 1)
                {
                    ++differing;
                    break;
                }
        }
    EXPECT_EQ(0u, differing);
}

// A missing effect file is logged once and draws no water while the depth pass still runs; a plain
// pond with refraction off still gets an effect.
TEST_F(WaterfallPondTest, MissingFileOrFaultyTextLeavesNoEffect)
{
    CSceneLogCapture log;
    TuningControl tuning;
    CWaterfallPond pond;
    SetUpPond(pond, tuning);
    // Changed after registration; the next Render tries to compile this file.
    pond.SetEffectFileName("NoSuchWater.fx");
    CRenderFrame frame(m_pDevice, Size, Size);
    DrawFrame(pond, m_Straight, frame);
    EXPECT_EQ(nullptr, pond.GetEffect());
    // Exactly one log line for the failed compile.
    EXPECT_EQ(1u, log.CountOf("FAILED to compile effect NoSuchWater.fx (E_FAIL): "));
    EXPECT_EQ(0x000000u, frame.Pixel(64, 64)) << "no water is drawn";
    // The depth texture still holds 0.2 at the centre without an effect.
    EXPECT_NEAR(0.2f, ReadDepth(pond.GetDepthTexture())[64 * Size + 64], 0.002f) << "the depth pass still runs";

    // The plainer mix of "water.fx" compiles with all switches off too.
    CWaterfallPond plain;
    plain.SetWaterObject(m_pWater);
    // Refraction off, so the effect has no depth texture parameter.
    plain.SetUseRefraction(false);
    plain.SetBumpTexture(m_pBump);
    plain.SetReflectionTexture(m_pReflection->GetTexture());
    DrawFrame(plain, m_Straight, frame);
    ASSERT_NE(nullptr, plain.GetEffect()) << plain.GetEffectErrorText();
    // Neither the depth nor the specular texture parameter exists in this effect.
    EXPECT_EQ(nullptr, plain.GetEffect()->GetParameterBySemantic(nullptr, "TextureDepth"));
    EXPECT_EQ(nullptr, plain.GetEffect()->GetParameterBySemantic(nullptr, "TextureSpecular"));
}
