// The effect descriptions that the scene program carries, read from this
// program's copy of the same resources: each compiles without a message, and
// the diffuse effects draw their textures.
#include <Engine/Effect/EffectCompiler.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Storage.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"

namespace
{
// Opens the named file through the main storage and returns its whole contents. A buffer of
// GetSize bytes is read in one call, and the file is closed before returning. A name that fails to
// open gives an empty string, which the compiler then receives with length zero.
std::string ReadResource(const std::string& name)
{
    Storage::IStorage* storage = GetMainStorage();
    Storage::IStorageFile* file = storage->OpenFile(name.c_str());
    if (!file)
        return std::string();
    std::string text(file->GetSize(), '\0');
    file->Read(&text[0], file->GetSize());
    storage->CloseFile(file);
    return text;
}

class CBasicEffectsTest : public CEffectDeviceTest
{
protected:
    // Compiles a resource; every message fails the test.
    bool Load(const std::string& name, Effect& effect)
    {
        const std::string text = ReadResource(name);
        EffectCompiler compiler;
        const bool read = compiler.Compile(text.c_str(), text.size(), effect);
        for (const std::string& message : compiler.GetMessages())
            ADD_FAILURE() << name << ": " << message;
        // Compile's result alone is not enough: a description that compiles with warnings still
        // counts as a failure here, and each message has already been reported with the file name
        // in front.
        return read && compiler.GetMessages().empty();
    }
};

TEST_F(CBasicEffectsTest, EveryDescriptionCompilesWithItsNameAndConditions)
{
    // One row per description: the file, the effect name it must declare, its conditions in the
    // order GetConditions reports them, and whether pass 0 carries vertex and pixel shaders.
    struct Case
    {
        const char* file;
        const char* effect;
        std::vector<std::string> conditions;
        bool shaders;
    } cases[] = {
        {"EMPTY.XML", "BasicEmpty", {}, false},
        {"DIFFUSE.XML", "BasicDiffuse", {"Diffuse"}, true},
        {"DIFFUSELIGHT.XML", "BasicDiffuseLight", {"Diffuse", "Light"}, true},
        {"DIFFUSEALPHA.XML", "BasicDiffuseAlpha", {"Diffuse", "Alpha"}, true},
        {"DIFFUSEALPHALIGHT.XML", "BasicDiffuseAlphaLight", {"Diffuse", "Light", "Alpha"}, true},
    };

    // The whole library is listed; ShippedEffectsTest checks all of it.
    std::vector<std::string> listed;
    // The pattern is a regular expression over file names. Adding or removing any description in
    // the library changes the count of 47, here and in the manager test below.
    ASSERT_TRUE(GetMainStorage()->FindFiles(".*\\.xml", &listed));
    EXPECT_EQ(47u, listed.size());

    for (const Case& c : cases)
    {
        // Being listed is checked separately from loading, so a file that opens but is missing
        // from the listing still fails.
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), c.file)) << c.file;
        Effect effect;
        ASSERT_TRUE(Load(c.file, effect)) << c.file;
        EXPECT_EQ(c.effect, effect.GetName()) << c.file;
        std::vector<std::string> conditions;
        effect.GetConditions(conditions);
        EXPECT_EQ(c.conditions, conditions) << c.file;
        // The effect must accept exactly the map set it declares as its conditions; the empty
        // effect must accept an empty set.
        EXPECT_TRUE(effect.MatchesMaps(c.conditions)) << c.file;
        ASSERT_GE(effect.GetTechniqueCount(), 1) << c.file;
        Technique& technique = effect.GetTechnique(0);
        ASSERT_EQ(1, technique.GetPassCount()) << c.file;
        Pass& pass = technique.GetPass(0);
        // Vertex and pixel shaders come together: the empty description has neither, and every
        // diffuse one has both.
        EXPECT_EQ(c.shaders, !pass.GetVertexShaders().empty()) << c.file;
        EXPECT_EQ(c.shaders, !pass.GetPixelShaders().empty()) << c.file;
        if (c.shaders)
        {
            // Each shader pass reads position, normal and texture coordinates. The quad drawn
            // below supplies all three in that order.
            EXPECT_TRUE(pass.GetVertexUsage().test(Pass::UsagePosition)) << c.file;
            EXPECT_TRUE(pass.GetVertexUsage().test(Pass::UsageNormal)) << c.file;
            EXPECT_TRUE(pass.GetVertexUsage().test(Pass::UsageTexCoord)) << c.file;
        }
        // Every condition names a variable that pass 0 actually reads, so a map the effect asks
        // for is never ignored.
        for (const std::string& map : c.conditions)
            EXPECT_TRUE(technique.IsVariableUsedInPass(0, map)) << c.file << " " << map;
    }
}

// The effect manager lists the same resources through the main storage and
// picks them by map kinds.
TEST_F(CBasicEffectsTest, EffectManagerFindsTheDescriptionsByMapKinds)
{
    // Drops any manager left over from an earlier test. The instance fetched next is then created
    // here over the main storage, and its log output falls inside this test.
    EffectManager::DeleteInstance();
    EffectManager* manager = EffectManager::GetInstance(GetMainStorage());
    CLogCapture log;
    // The kinds are given in a different order from the effects' conditions. For example,
    // {"Alpha", "Diffuse"} must still find BasicDiffuseAlpha, so matching does not depend on
    // order.
    struct Case
    {
        std::vector<std::string> kinds;
        const char* effect;
    } cases[] = {
        {{"Diffuse"}, "BasicDiffuse"},
        {{"Alpha", "Diffuse"}, "BasicDiffuseAlpha"},
        {{"Light", "Alpha", "Diffuse"}, "BasicDiffuseAlphaLight"},
        {{"Diffuse", "Light"}, "BasicDiffuseLight"},
        {{}, "BasicEmpty"},
    };
    for (const Case& c : cases)
    {
        Effect* effect = manager->FindEffect(c.kinds, "Basic.*");
        ASSERT_NE(nullptr, effect) << c.effect;
        EXPECT_EQ(c.effect, effect->GetName());
        // Only the alpha-and-light effect carries a second technique.
        EXPECT_EQ(std::string(c.effect) == "BasicDiffuseAlphaLight" ? 2 : 1, effect->GetTechniqueCount()) << c.effect;
        EXPECT_FALSE(effect->IsMeta()) << c.effect;
    }
    // An exact "Diffuse" finds nothing, while "Diffuse.*" finds DiffuseSkin. So the pattern must
    // cover the whole name rather than just match its start.
    EXPECT_EQ(nullptr, manager->FindEffect({"Diffuse"}, "Diffuse"));
    ASSERT_NE(nullptr, manager->FindEffect({"Diffuse"}, "Diffuse.*"));
    EXPECT_EQ("DiffuseSkin", manager->FindEffect({"Diffuse"}, "Diffuse.*")->GetName());
    // None of the Basic effects accepts a bump map, so the search returns null instead of settling
    // for a partial match.
    EXPECT_EQ(nullptr, manager->FindEffect({"Bump"}, "Basic.*"));
    ASSERT_NE(nullptr, manager->FindWaterDepthEffect());
    EXPECT_EQ("WaterDepth", manager->FindWaterDepthEffect()->GetName());
    EXPECT_EQ(47u, manager->GetEffectFiles().size());
    // Listing and compiling all 47 descriptions must not log anything.
    EXPECT_EQ("", log.Text());
    // The compiled effects hold device shaders: gone before the device.
    EffectManager::DeleteInstance();
}

TEST_F(CBasicEffectsTest, LightMapShaderFollowsTheLightTexCoordIndex)
{
    for (const char* file : {"DIFFUSELIGHT.XML", "DIFFUSEALPHALIGHT.XML"})
    {
        Effect effect;
        ASSERT_TRUE(Load(file, effect)) << file;
        Technique& technique = effect.GetTechnique(0);
        const std::vector<Pass::VertexShaderEntry>& shaders = technique.GetPass(0).GetVertexShaders();
        // Both shaders are keyed on the same variable. Entry 0 is chosen when it holds 1 (two
        // coordinate sets) and entry 1 when it holds 0.
        ASSERT_EQ(2u, shaders.size()) << file;
        EffectVariablePtr index = technique.GetVariablePtr("LightTexCoordIndex");
        // The entries point at the technique's own variable object, so setting it through the
        // technique switches the shader.
        EXPECT_EQ(index, shaders[0].m_pMatchVariable) << file;
        EXPECT_EQ(index, shaders[1].m_pMatchVariable) << file;
        EXPECT_EQ(1u, shaders[0].m_matchValue) << file;
        EXPECT_EQ(0u, shaders[1].m_matchValue) << file;
        // Two coordinate sets unless the material says otherwise.
        EXPECT_EQ(EffectVariable::TVDWORD, index->GetType()) << file;
        EXPECT_EQ(1u, index->m_dwValue) << file;
    }
}

// One technique; a material with LeafVertexProgram 1 selects no vertex shader, so that the
// leaves' own stays in force, and the pixel shader that reads both maps on the first set.
TEST_F(CBasicEffectsTest, DiffuseAlphaLeavesTheVertexProgramToTheLeaves)
{
    Effect effect;
    ASSERT_TRUE(Load("DIFFUSEALPHA.XML", effect));
    ASSERT_EQ(1, effect.GetTechniqueCount());
    Technique& technique = effect.GetTechnique(0);
    EXPECT_EQ("Simple", technique.GetName());
    const Pass& pass = technique.GetPass(0);
    // The variable must exist in the technique, since both shader lists below are keyed on it.
    EffectVariablePtr leaves = technique.GetVariablePtr("LeafVertexProgram");
    ASSERT_NE(nullptr, leaves);
    EXPECT_EQ(0u, leaves->m_dwValue) << "a vertex shader of its own unless asked";
    // The only vertex shader matches value 0. With the value 1 no entry matches, and no vertex
    // shader is set.
    ASSERT_EQ(1u, pass.GetVertexShaders().size());
    EXPECT_EQ(leaves, pass.GetVertexShaders()[0].m_pMatchVariable);
    EXPECT_EQ(0u, pass.GetVertexShaders()[0].m_matchValue);
    // There is a pixel shader for each value of the variable, so a pixel shader is set either way.
    ASSERT_EQ(2u, pass.GetPixelShaders().size());
    EXPECT_EQ(leaves, pass.GetPixelShaders()[0].m_pMatchVariable);
    EXPECT_EQ(leaves, pass.GetPixelShaders()[1].m_pMatchVariable);
    EXPECT_EQ(0u, pass.GetPixelShaders()[0].m_matchValue);
    EXPECT_EQ(1u, pass.GetPixelShaders()[1].m_matchValue);
}

// A quad over the whole target, facing the viewer; its second texture-coordinate
// set is the first one mirrored left to right.
struct Vertex
{
    // Position in clip space. With identity matrices, -1..1 spans the whole render target.
    float x, y, z;
    float nx, ny, nz;
    // The first coordinate set ends at byte 32. Drawing with a stride of 32 passes only this set,
    // and a stride of 40 adds u2 and v2.
    float u, v;
    float u2, v2;
};

// The order top-left, top-right, bottom-left, bottom-right forms two triangles as a strip. The
// normal (0, 0, -1) points back at the viewer, and u2 is 1 - u in every vertex.
const Vertex QuadVertices[] = {
    {-1, 1, 0.5f, 0, 0, -1, 0, 0, 1, 0},
    {1, 1, 0.5f, 0, 0, -1, 1, 0, 0, 0},
    {-1, -1, 0.5f, 0, 0, -1, 0, 1, 1, 1},
    {1, -1, 0.5f, 0, 0, -1, 1, 1, 0, 1},
};

class CBasicEffectsDrawTest : public CBasicEffectsTest
{
protected:
    // A texture whose left half has one colour and whose right half another.
    IDirect3DTexture9* CreateTexture(D3DCOLOR left, D3DCOLOR right)
    {
        // With 16 texels per row, texels 0..7 take the left colour and 8..15 the right one.
        const UINT Size = 16;
        IDirect3DTexture9* texture = nullptr;
        EXPECT_EQ(D3D_OK, Real()->CreateTexture(Size, Size, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr));
        if (!texture)
            return nullptr;
        D3DLOCKED_RECT locked;
        texture->LockRect(0, &locked, nullptr, 0);
        for (UINT y = 0; y < Size; ++y)
        {
            // Rows are stepped by the locked Pitch, which may be wider than 16 * 4 bytes.
            DWORD* row = reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch);
            for (UINT x = 0; x < Size; ++x)
                row[x] = x < Size / 2 ? left : right;
        }
        texture->UnlockRect(0);
        return texture;
    }

    // Draws the quad with pass 0 of the technique, saves the frame to a file and reads it back.
    std::vector<DWORD> DrawAndSave(Technique& technique, UINT stride, const char* fileName)
    {
        // Only the first stride bytes of each vertex are packed, so the buffer holds exactly the
        // layout the chosen shader reads. For example, a stride of 32 leaves out the second
        // coordinate set.
        std::vector<Vertex> vertices(QuadVertices, QuadVertices + 4);
        std::vector<BYTE> data(4 * stride);
        for (size_t i = 0; i < 4; ++i)
            memcpy(&data[i * stride], &vertices[i], stride);

        // The frame is cleared to opaque black, so any pixel the quad misses reads 0x000000.
        Real()->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        // Culling, depth testing and fixed-function lighting are turned off. The quad then shows
        // whatever its winding, and its colour comes only from the pass.
        m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        m_pManager->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
        m_pManager->SetRenderState(D3DRS_LIGHTING, FALSE);
        EXPECT_EQ(D3D_OK, Real()->BeginScene());
        // The pass is applied inside the scene and just before the draw, so its shaders and
        // variables are the ones in force.
        technique.ApplyPass(0);
        EXPECT_EQ(D3D_OK, Real()->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, &data[0], stride));
        EXPECT_EQ(D3D_OK, Real()->EndScene());

        std::vector<DWORD> pixels;
        IDirect3DSurface9* backBuffer = nullptr;
        if (FAILED(Real()->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer)))
            return pixels;
        CReleaser<IDirect3DSurface9> releaseBackBuffer(backBuffer);
        // The frame goes through a BMP file and back into an X8R8G8B8 system-memory surface. The
        // pixels checked are therefore those of the saved picture, and D3DX_FILTER_NONE keeps them
        // from being resampled.
        EXPECT_EQ(D3D_OK, D3DXSaveSurfaceToFileA(fileName, D3DXIFF_BMP, backBuffer, nullptr, nullptr));

        IDirect3DSurface9* saved = nullptr;
        EXPECT_EQ(D3D_OK, Real()->CreateOffscreenPlainSurface(CTestDevice::Width, CTestDevice::Height,
                                                              D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &saved, nullptr));
        if (!saved)
            return pixels;
        CReleaser<IDirect3DSurface9> releaseSaved(saved);
        EXPECT_EQ(D3D_OK, D3DXLoadSurfaceFromFileA(saved, nullptr, nullptr, fileName, nullptr, D3DX_FILTER_NONE, 0,
                                                   nullptr));
        D3DLOCKED_RECT locked;
        if (FAILED(saved->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
            return pixels;
        pixels.resize(CTestDevice::Width * CTestDevice::Height);
        for (UINT y = 0; y < CTestDevice::Height; ++y)
            memcpy(&pixels[y * CTestDevice::Width], static_cast<BYTE*>(locked.pBits) + y * locked.Pitch,
                   CTestDevice::Width * 4);
        saved->UnlockRect();
        return pixels;
    }

    static DWORD At(const std::vector<DWORD>& pixels, UINT x, UINT y)
    {
        // Alpha is masked off. An empty frame yields 0xDEADBEEF, which fails Near, instead of
        // indexing past the end.
        return pixels.empty() ? 0xDEADBEEF : pixels[y * CTestDevice::Width + x] & 0xFFFFFF;
    }

    // Each channel within one step of the expected one.
    static ::testing::AssertionResult Near(DWORD expected, DWORD actual)
    {
        for (int shift = 0; shift < 24; shift += 8)
        {
            // Compares the blue, green and red bytes in turn, failing on a difference above 2. For
            // example, 0xC06020 against 0xC16122 passes, but against 0xC06024 it fails.
            if (std::abs(int((expected >> shift) & 0xFF) - int((actual >> shift) & 0xFF)) > 2)
                return ::testing::AssertionFailure() << std::hex << "expected 0x" << expected << ", got 0x" << actual;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(CBasicEffectsDrawTest, BasicDiffuseDrawsItsTextureLitByTheLight)
{
    Effect effect;
    ASSERT_TRUE(Load("DIFFUSE.XML", effect));
    Technique& technique = effect.GetTechnique(0);
    // The two halves differ in every channel, so sampling the wrong half cannot pass.
    IDirect3DTexture9* texture = CreateTexture(0xFFC06020, 0xFF2080E0);
    ASSERT_NE(nullptr, texture);
    CReleaser<IDirect3DTexture9> releaseTexture(texture);

    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    technique.SetVariableTexture("Diffuse", texture);
    // The map's addressing, as a material sets it.
    technique.SetVariableDWORD("DiffuseAddressU", D3DTADDRESS_WRAP);
    technique.SetVariableDWORD("DiffuseAddressV", D3DTADDRESS_WRAP);
    technique.SetVariableMatrix("WorldViewProjectionMatrix", identity);
    technique.SetVariableMatrix("WorldMatrix", identity);
    // The light shines into the screen, onto the quad's face.
    technique.SetVariableVector("LightDirection", D3DXVECTOR4(0, 0, 1, 0));
    technique.SetVariableVector("LightMaterialDiffuse", D3DXVECTOR4(1, 1, 1, 1));
    technique.SetVariableVector("LightMaterialAmbient", D3DXVECTOR4(0, 0, 0, 0));

    // Stride 32: the diffuse shader reads only the first coordinate set. Pixel 16 lies under the
    // left half of the texture and pixel 48 under the right half.
    std::vector<DWORD> pixels = DrawAndSave(technique, 32, "BasicDiffuse.bmp");
    ASSERT_FALSE(pixels.empty());
    EXPECT_TRUE(Near(0xC06020, At(pixels, 16, 32)));
    EXPECT_TRUE(Near(0x2080E0, At(pixels, 48, 32)));

    // Half the light and a little ambient colour.
    technique.GetVariable("LightMaterialDiffuse").SetVector(D3DXVECTOR4(0.5f, 0.5f, 0.5f, 1));
    technique.GetVariable("LightMaterialAmbient").SetVector(D3DXVECTOR4(0.25f, 0.25f, 0.25f, 0));
    pixels = DrawAndSave(technique, 32, "BasicDiffuseHalfLight.bmp");
    // Expected value is the texel times 0.5 + 0.25 = 0.75: 0xC0 (192) gives 144 (0x90), 0x60 (96)
    // gives 72 (0x48), and 0x20 (32) gives 24 (0x18).
    EXPECT_TRUE(Near(0x904818, At(pixels, 16, 32)));

    // Lit from behind: the ambient colour alone.
    technique.GetVariable("LightDirection").SetVector(D3DXVECTOR4(0, 0, -1, 0));
    pixels = DrawAndSave(technique, 32, "BasicDiffuseFromBehind.bmp");
    // Expected value is the texel times the ambient 0.25: 192 gives 48 (0x30), 96 gives 24 (0x18),
    // and 32 gives 8 (0x08).
    EXPECT_TRUE(Near(0x301808, At(pixels, 16, 32)));
}

TEST_F(CBasicEffectsDrawTest, BasicDiffuseLightMultipliesByTheLightMapOnEitherCoordinateSet)
{
    Effect effect;
    ASSERT_TRUE(Load("DIFFUSELIGHT.XML", effect));
    Technique& technique = effect.GetTechnique(0);
    IDirect3DTexture9* diffuse = CreateTexture(0xFFC06020, 0xFFC06020);
    // The light map is mid-grey on the left (0x80, about half) and white on the right. Its product
    // with the solid diffuse colour shows which coordinate set sampled it.
    IDirect3DTexture9* light = CreateTexture(0xFF808080, 0xFFFFFFFF);
    ASSERT_NE(nullptr, diffuse);
    ASSERT_NE(nullptr, light);
    CReleaser<IDirect3DTexture9> releaseDiffuse(diffuse);
    CReleaser<IDirect3DTexture9> releaseLight(light);

    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    technique.SetVariableTexture("Diffuse", diffuse);
    technique.SetVariableTexture("Light", light);
    technique.SetVariableMatrix("WorldViewProjectionMatrix", identity);

    // Two coordinate sets (the default): the light map on the mirrored second set.
    std::vector<DWORD> pixels = DrawAndSave(technique, 40, "LightMapTwoSets.bmp");
    ASSERT_FALSE(pixels.empty());
    EXPECT_TRUE(Near(0xC06020, At(pixels, 16, 32)));
    EXPECT_TRUE(Near(0x603010, At(pixels, 48, 32)));

    // One coordinate set: the light map on the first.
    technique.SetVariableDWORD("LightTexCoordIndex", 0);
    pixels = DrawAndSave(technique, 32, "LightMapOneSet.bmp");
    ASSERT_FALSE(pixels.empty());
    EXPECT_TRUE(Near(0x603010, At(pixels, 16, 32)));
    EXPECT_TRUE(Near(0xC06020, At(pixels, 48, 32)));
}
} // namespace
