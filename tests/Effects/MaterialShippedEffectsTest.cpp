// Materials with the effect descriptions that the scene program carries, read
// from this program's copy of the same resources through the main storage.
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/Storage.h>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"
#include "Scene.pb.h"
#include "../Graphics/TextureFiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
typedef CCountingDevice Dev;

class CMaterialShippedEffectsTest : public CEffectDeviceTest
{
protected:
    void SetUp() override
    {
        CEffectDeviceTest::SetUp();
        EffectManager::DeleteInstance();
        EffectManager::GetInstance(GetMainStorage());
        m_pScene.reset(new SceneTextureCache(m_pDevice));
        DiffuseMipLevels = DiffuseAlphaMipLevels = AlphaMipLevels = LightMipLevels = 1;
        for (const char* name : {"a.jpg", "b.jpg"})
        {
            ScenePack::TextureImage* image = new ScenePack::TextureImage();
            image->set_name(name);
            image->set_data(TextureFiles::MakeJpeg(Real(), 8, 8, [](uint32_t, uint32_t) { return 0xFF8040; }));
            m_Images[name] = image;
        }
    }

    void TearDown() override
    {
        // The compiled effects hold device shaders: gone before the device.
        EffectManager::DeleteInstance();
        m_pScene.reset();
        for (auto& image : m_Images)
            delete image.second;
        CEffectDeviceTest::TearDown();
    }

    std::unique_ptr<Material> Make(const std::vector<std::pair<const char*, int>>& maps)
    {
        ScenePack::Material record;
        record.set_name("Shipped");
        for (ScenePack::Color* colour :
             {record.mutable_diffuse(), record.mutable_ambient(), record.mutable_specular(), record.mutable_emissive()})
        {
            colour->set_r(1);
            colour->set_g(1);
            colour->set_b(1);
            colour->set_a(1);
        }
        record.set_power(0);
        record.set_twosided(true);
        for (const auto& map : maps)
        {
            ScenePack::TextureMap* added = record.add_texturemap();
            added->set_typename_(map.first);
            added->set_addressmodes(map.second);
            added->set_texcoordchannel(std::string(map.first) == "Light" ? 1 : 0);
            added->add_texture(std::string(map.first) == "Light" ? "b.jpg" : "a.jpg");
        }
        return std::unique_ptr<Material>(new Material(record, m_Images, m_pScene.get()));
    }

    std::unique_ptr<SceneTextureCache> m_pScene;
    TextureImageTable m_Images;
};

TEST_F(CMaterialShippedEffectsTest, MaterialsPickTheShippedEffects)
{
    CLogCapture log;
    struct Case
    {
        std::vector<std::pair<const char*, int>> maps;
        const char* effect;
    } cases[] = {
        {{}, "BasicEmpty"},
        {{{"Diffuse", 0}}, "BasicDiffuse"},
        {{{"Diffuse", 0}, {"Light", 0}}, "BasicDiffuseLight"},
        {{{"Diffuse", 0}, {"Alpha", 0}}, "BasicDiffuseAlpha"},
        {{{"Diffuse", 2}, {"Alpha", 0}}, "BasicDiffuse"},
        {{{"Diffuse", 2}, {"Alpha", 0}, {"Light", 0}}, "BasicDiffuseLight"},
        {{{"Light", 0}, {"Alpha", 0}, {"Diffuse", 0}}, "BasicDiffuseAlphaLight"},
    };
    for (const Case& c : cases)
    {
        auto material = Make(c.maps);
        ASSERT_EQ(1, material->GetPassCount()) << c.effect;
        EXPECT_EQ(c.effect, material->GetMaterialEffect().GetEffect().GetName());
        EXPECT_FALSE(material->NeedsTangents()) << c.effect;
    }
    EXPECT_EQ(0u, log.CountOf("FAILED"));

    auto bump = Make({{"Bump", 0}});
    EXPECT_EQ(0, bump->GetPassCount());
    EXPECT_TRUE(log.Has("Shipped: FAILED to find suitable effect \"Basic.*\" with maps: Bump\n"));
}

TEST_F(CMaterialShippedEffectsTest, PassesSetTheMaterialsTextures)
{
    auto material = Make({{"Diffuse", 0}, {"Light", 0}});
    ASSERT_EQ(1, material->GetPassCount());
    IDirect3DBaseTexture9* diffuse = material->GetMap(MapKind_Diffuse)->GetTexture();
    IDirect3DBaseTexture9* light = material->GetMap(MapKind_Light)->GetTexture();
    ASSERT_NE(nullptr, diffuse);
    ASSERT_NE(nullptr, light);
    Technique* technique = material->GetTechnique();
    EXPECT_EQ(1u, technique->GetVariable("LightTexCoordIndex").m_dwValue);

    m_pDevice->ResetCounts();
    ASSERT_EQ(S_OK, material->Apply(m_pDevice, 0));
    EXPECT_GE(m_pDevice->Count(Dev::Call_SetTexture), 2u);
    bool diffuseSet = false, lightSet = false;
    for (DWORD stage = 0; stage < 8; ++stage)
    {
        IDirect3DBaseTexture9* set = nullptr;
        Real()->GetTexture(stage, &set);
        diffuseSet |= set == diffuse;
        lightSet |= set == light;
        if (set)
            set->Release();
    }
    EXPECT_TRUE(diffuseSet);
    EXPECT_TRUE(lightSet);
    EXPECT_EQ(DWORD(D3DCULL_NONE), m_pManager->GetRenderState(D3DRS_CULLMODE));
}
} // namespace
