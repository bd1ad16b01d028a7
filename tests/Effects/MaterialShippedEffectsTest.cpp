// Materials with the effect descriptions that the scene program carries, read
// from this program's copy of the same resources through the main storage.
#include <Engine/Camera.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/Light.h>
#include <Engine/Storage.h>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"
#include "RenderFrame.h"
#include "Scene.pb.h"
#include "../Graphics/TextureFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

namespace
{
D3DXVECTOR3 Rgb(DWORD colour)
{
    return D3DXVECTOR3(((colour >> 16) & 0xFF) / 255.0f, ((colour >> 8) & 0xFF) / 255.0f, (colour & 0xFF) / 255.0f);
}

D3DXVECTOR3 Rgb(const D3DCOLORVALUE& colour)
{
    return D3DXVECTOR3(colour.r, colour.g, colour.b);
}

D3DXVECTOR3 Times(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    return D3DXVECTOR3(a.x * b.x, a.y * b.y, a.z * b.z);
}

D3DXVECTOR3 Saturate(const D3DXVECTOR3& a)
{
    return D3DXVECTOR3(std::min(std::max(a.x, 0.0f), 1.0f), std::min(std::max(a.y, 0.0f), 1.0f),
                       std::min(std::max(a.z, 0.0f), 1.0f));
}

D3DXVECTOR3 Normalized(const D3DXVECTOR3& a)
{
    D3DXVECTOR3 n;
    D3DXVec3Normalize(&n, &a);
    return n;
}

DWORD Bits(float value)
{
    DWORD bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The colours the test sets up: the material's, the lights', the textures' halves.
const D3DCOLORVALUE MaterialDiffuse = {0.9f, 0.7f, 0.5f, 1.0f};
const D3DCOLORVALUE MaterialAmbient = {0.6f, 0.8f, 1.0f, 1.0f};
const D3DCOLORVALUE SunDiffuse = {1.0f, 0.9f, 0.7f, 1.0f};
const D3DCOLORVALUE SunAmbient = {0.1f, 0.05f, 0.0f, 1.0f};
const D3DCOLORVALUE LampDiffuse = {0.3f, 0.5f, 0.9f, 1.0f};
const DWORD GlobalAmbient = 0x00183040;
const DWORD PaintLeft = 0xFFC06020, PaintRight = 0xFF40A0E0;
const DWORD ShadeLeft = 0xFF808080, ShadeRight = 0xFFFFFFFF;
const DWORD FogColour = 0xFF3050A0;
const float FogDensity = 0.15f;
// The projected picture: one colour per quadrant, over a rectangle of 2 x 1 units of the projector's view.
const DWORD ProjectedTopLeft = 0xFFC0A040, ProjectedTopRight = 0xFF40C0A0;
const DWORD ProjectedBottomLeft = 0xFFA040C0, ProjectedBottomRight = 0xFF60A060;
const float ProjectionWidth = 1.0f, ProjectionHeight = 0.5f;
// The fountain water's highlight cube, one colour all round, and the time its maps have scrolled for.
const DWORD HighlightColour = 0xFF203040;
const float FountainTime = 2.5f;

// One point of the quad as a sample: where it is in the world, its texture coordinates' colours.
struct Sample
{
    float u;
    D3DXVECTOR3 world;
    D3DXVECTOR3 normal;
    D3DXVECTOR3 paint; // diffuse texture at the first coordinate set
    D3DXVECTOR3 shade; // light map at the second, mirrored set
};

// The scene the materials draw in: a camera, a sun (a directional light, first in the light list) and a
// lamp (a point light), global ambient, a quad turned and moved by its world matrix. A material sees all
// of it only through the values it binds by their names.
class CMaterialShippedDrawTest : public CMaterialShippedEffectsTest
{
public:
    // Public: the table's expectations read the scene through a reference to the fixture.
    static const UINT Cell = 96;

    struct Vertex
    {
        float x, y, z;
        float nx, ny, nz;
        float u, v;
        float u2, v2;
    };

    void SetUp() override
    {
        CMaterialShippedEffectsTest::SetUp();
        if (HasFatalFailure())
            return;
        AddPng("paint.png", PaintLeft, PaintRight);
        AddPng("shade.png", ShadeLeft, ShadeRight);
        AddPng("flat.png", 0xFF8080FF, 0xFF8080FF);
        MakeCube();
        MakeProjected();
        MakeHighlightCube();
        g_pLastAppliedCamera = nullptr;
        // The program's tuning value: the passes after the first are pulled slightly towards the eye.
        SetMultipassDepthBias(-0.00001f);

        D3DXMATRIX scale, turn, move;
        D3DXMatrixScaling(&scale, 1.2f, 1.2f, 1.2f);
        D3DXMatrixRotationZ(&turn, 0.35f);
        D3DXMatrixTranslation(&move, 0.1f, 0.5f, 0.05f);
        m_World = scale * turn * move;

        // The sun shines along the negative Z axis of its world matrix; the per-light passes take its
        // position, far away up and to the left.
        D3DXMATRIX tilt, away;
        D3DXMatrixRotationX(&tilt, 1.0f);
        D3DXMatrixTranslation(&away, -30, -40, 35);
        m_pSun = MakeLight("Sun", ScenePack::Light::DIRECTIONAL, SunDiffuse, SunAmbient, tilt * away);
        D3DXMATRIX lamp;
        D3DXMatrixTranslation(&lamp, 25, -30, -10);
        m_pLamp = MakeLight("Lamp", ScenePack::Light::POINT, LampDiffuse, {0, 0, 0, 1}, lamp);
        m_pLights.reset(new CLightList());
        m_pLights->AddLight(m_pSun.get());
        m_pLights->AddLight(m_pLamp.get());
        m_pLights->Update();

        // Four units in front of the quad, looking along +Y with Z up.
        m_pCamera.reset(new Camera("Eye"));
        const D3DXMATRIX eye(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, -4, 0, 1);
        m_pCamera->SetLocalMatrix(eye);
        m_pCamera->GetWorldMatrix() = eye;
        m_pCamera->SetFov(0.9f);
        m_pCamera->SetAspect(1.0f);
        m_pCamera->SetNearPlane(0.5f);
        m_pCamera->SetFarPlane(50.0f);

        // The projector looks the same way as the eye from further back, rolled about its view axis by half a
        // radian and moved up and a little to the left, so that the eye's view does not cancel out of the
        // projection by chance.
        m_pProjector.reset(new Camera("Projector"));
        D3DXMATRIX roll;
        D3DXMatrixRotationZ(&roll, 0.5f);
        const D3DXMATRIX projector = roll * D3DXMATRIX(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, -0.05f, -6, 0.39f, 1);
        m_pProjector->SetLocalMatrix(projector);
        m_pProjector->GetWorldMatrix() = projector;
        m_pProjector->UpdateView();
    }

    void TearDown() override
    {
        g_pLastAppliedCamera = nullptr;
        g_pProjectionMapCamera = nullptr;
        g_pProjectorCamera = nullptr;
        SetMultipassDepthBias(0.001f);
        m_pLights.reset();
        if (m_pCube)
            m_pCube->Release();
        if (m_pHighlightCube)
            m_pHighlightCube->Release();
        if (m_pProjected)
            m_pProjected->Release();
        CMaterialShippedEffectsTest::TearDown();
    }

    std::unique_ptr<Light> MakeLight(const char* name, ScenePack::Light::Type type, const D3DCOLORVALUE& diffuse,
                                     const D3DCOLORVALUE& ambient, const D3DXMATRIX& world)
    {
        ScenePack::Light record;
        record.mutable_object()->set_name(name);
        record.set_type(type);
        auto set = [](ScenePack::Color* colour, const D3DCOLORVALUE& value) {
            colour->set_r(value.r);
            colour->set_g(value.g);
            colour->set_b(value.b);
            colour->set_a(value.a);
        };
        set(record.mutable_diffuse(), diffuse);
        set(record.mutable_ambient(), ambient);
        set(record.mutable_specular(), {0, 0, 0, 1});
        record.set_range(100);
        record.set_attenconst(1);
        std::unique_ptr<Light> light(new Light(record));
        light->m_bEnabled = true;
        light->UpdateWorldMatrix(world);
        return light;
    }

    // A 16 x 16 PNG whose left half has one colour and whose right half another.
    void AddPng(const std::string& name, DWORD left, DWORD right)
    {
        IDirect3DTexture9* texture = nullptr;
        ASSERT_EQ(D3D_OK, Real()->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr));
        D3DLOCKED_RECT locked;
        ASSERT_EQ(D3D_OK, texture->LockRect(0, &locked, nullptr, 0));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                static_cast<DWORD*>(locked.pBits)[y * locked.Pitch / 4 + x] = x < 8 ? left : right;
        texture->UnlockRect(0);
        ID3DXBuffer* file = nullptr;
        ASSERT_EQ(D3D_OK, D3DXSaveTextureToFileInMemory(&file, D3DXIFF_PNG, texture, nullptr));
        texture->Release();
        ScenePack::TextureImage* image = new ScenePack::TextureImage();
        image->set_name(name);
        image->set_data(std::string(static_cast<const char*>(file->GetBufferPointer()), file->GetBufferSize()));
        file->Release();
        m_Images[name] = image;
    }

    // A cube map that shows each direction as a colour: 0.5 + 0.5 x, y and z of the unit vector in red,
    // green and blue.
    void MakeCube()
    {
        const int size = 64;
        ASSERT_EQ(D3D_OK, Real()->CreateCubeTexture(size, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &m_pCube, nullptr));
        for (int face = 0; face < 6; ++face)
        {
            D3DLOCKED_RECT locked;
            ASSERT_EQ(D3D_OK, m_pCube->LockRect(D3DCUBEMAP_FACES(face), 0, &locked, nullptr, 0));
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                {
                    // The direction through the texel's centre, as Direct3D lays out the faces.
                    const float s = 2.0f * (x + 0.5f) / size - 1.0f, t = 2.0f * (y + 0.5f) / size - 1.0f;
                    const D3DXVECTOR3 directions[6] = {D3DXVECTOR3(1, -t, -s), D3DXVECTOR3(-1, -t, s),
                                                       D3DXVECTOR3(s, 1, t),   D3DXVECTOR3(s, -1, -t),
                                                       D3DXVECTOR3(s, -t, 1),  D3DXVECTOR3(-s, -t, -1)};
                    const D3DXVECTOR3 c = DirectionColour(directions[face]) * 255.0f + D3DXVECTOR3(0.5f, 0.5f, 0.5f);
                    static_cast<DWORD*>(locked.pBits)[y * locked.Pitch / 4 + x] =
                        D3DCOLOR_ARGB(255, DWORD(c.x), DWORD(c.y), DWORD(c.z));
                }
            m_pCube->UnlockRect(D3DCUBEMAP_FACES(face), 0);
        }
    }

    // The projection map's picture: a 16 x 16 texture of four quadrants. Projection maps are filled by the
    // program's code, never from a scene record.
    void MakeProjected()
    {
        ASSERT_EQ(D3D_OK,
                  Real()->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &m_pProjected, nullptr));
        D3DLOCKED_RECT locked;
        ASSERT_EQ(D3D_OK, m_pProjected->LockRect(0, &locked, nullptr, 0));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                static_cast<DWORD*>(locked.pBits)[y * locked.Pitch / 4 + x] =
                    y < 8 ? (x < 8 ? ProjectedTopLeft : ProjectedTopRight)
                          : (x < 8 ? ProjectedBottomLeft : ProjectedBottomRight);
        m_pProjected->UnlockRect(0);
    }

    void MakeHighlightCube()
    {
        ASSERT_EQ(D3D_OK,
                  Real()->CreateCubeTexture(8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &m_pHighlightCube, nullptr));
        for (int face = 0; face < 6; ++face)
        {
            D3DLOCKED_RECT locked;
            ASSERT_EQ(D3D_OK, m_pHighlightCube->LockRect(D3DCUBEMAP_FACES(face), 0, &locked, nullptr, 0));
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    static_cast<DWORD*>(locked.pBits)[y * locked.Pitch / 4 + x] = HighlightColour;
            m_pHighlightCube->UnlockRect(D3DCUBEMAP_FACES(face), 0);
        }
    }

    // Gives the material the projected picture the way the program's code does: the texture added to its
    // projection map, the map's extents set and the map switched on.
    void UseProjection(Material& material) const
    {
        ProjectionMap* map = dynamic_cast<ProjectionMap*>(material.GetMap(MapKind_Projection));
        ASSERT_NE(nullptr, map);
        map->AddTexture(m_pProjected);
        map->SetProjectionSize(ProjectionWidth, ProjectionHeight);
        material.SetMapUsed(MapKind_Projection, true);
    }

    // The projected picture's colour at a world point: an orthographic projection along the projector's view,
    // its X and Y scaled by the extents onto the picture centred at (0.5, 0.5), V downwards.
    D3DXVECTOR3 Projected(const Sample& s) const
    {
        // The picture changes colour within a few pixels: take the point of the quad that the checked pixel's
        // centre shows (pixel centres lie on whole screen coordinates) rather than the sample's own point.
        const POINT pixel = Screen(s.world, 0);
        const D3DXMATRIX viewProjection = m_pCamera->GetViewMatrix() * m_pCamera->GetProjectionMatrix();
        D3DXMATRIX unproject;
        D3DXMatrixInverse(&unproject, nullptr, &viewProjection);
        const float x = float(pixel.x) / Cell * 2 - 1, y = 1 - float(pixel.y) / Cell * 2;
        D3DXVECTOR3 nearPoint, farPoint, seen;
        const D3DXVECTOR3 nearScreen(x, y, 0), farScreen(x, y, 1);
        D3DXVec3TransformCoord(&nearPoint, &nearScreen, &unproject);
        D3DXVec3TransformCoord(&farPoint, &farScreen, &unproject);
        D3DXPLANE quad;
        D3DXPlaneFromPointNormal(&quad, &s.world, &s.normal);
        if (!D3DXPlaneIntersectLine(&seen, &quad, &nearPoint, &farPoint))
            seen = s.world;
        D3DXVECTOR3 view;
        D3DXVec3TransformCoord(&view, &seen, &m_pProjector->GetViewMatrix());
        const float u = view.x * 0.5f / ProjectionWidth + 0.5f, v = -view.y * 0.5f / ProjectionHeight + 0.5f;
        // Linear filtering blends half a texel (1/32) either side of a split: the samples stay clear of it.
        if (std::fabs(u - 0.5f) < 0.04f || std::fabs(v - 0.5f) < 0.04f)
            ADD_FAILURE() << "sample u " << s.u << " falls on a split of the projected picture: " << u << ", " << v;
        return Rgb(v < 0.5f ? (u < 0.5f ? ProjectedTopLeft : ProjectedTopRight)
                            : (u < 0.5f ? ProjectedBottomLeft : ProjectedBottomRight));
    }

    static D3DXVECTOR3 DirectionColour(const D3DXVECTOR3& direction)
    {
        return Normalized(direction) * 0.5f + D3DXVECTOR3(0.5f, 0.5f, 0.5f);
    }

    // The material of a scene record: its colours, its maps by name and coordinate set.
    std::unique_ptr<Material> MakeMaterial(const std::vector<std::pair<const char*, const char*>>& maps,
                                           const char* metadata)
    {
        ScenePack::Material record;
        record.set_name("Shipped");
        auto set = [](ScenePack::Color* colour, const D3DCOLORVALUE& value) {
            colour->set_r(value.r);
            colour->set_g(value.g);
            colour->set_b(value.b);
            colour->set_a(value.a);
        };
        set(record.mutable_diffuse(), MaterialDiffuse);
        set(record.mutable_ambient(), MaterialAmbient);
        set(record.mutable_specular(), {0, 0, 0, 1});
        set(record.mutable_emissive(), {0, 0, 0, 0});
        record.set_power(0);
        record.set_twosided(true);
        if (metadata)
            record.set_metadata(metadata);
        for (const auto& map : maps)
        {
            ScenePack::TextureMap* added = record.add_texturemap();
            added->set_typename_(map.first);
            added->set_addressmodes(0);
            added->set_texcoordchannel(std::string(map.first) == "Light" ? 1 : 0);
            added->add_texture(map.second);
        }
        return std::unique_ptr<Material>(new Material(record, m_Images, m_pScene.get()));
    }

    // The quad: two units square in the XZ plane before its world matrix, facing -Y; the second coordinate
    // set mirrors the first left to right.
    std::vector<Vertex> Quad() const
    {
        const Vertex corners[4] = {
            {-1, 0, 1, 0, -1, 0, 0, 0, 1, 0},
            {1, 0, 1, 0, -1, 0, 1, 0, 0, 0},
            {-1, 0, -1, 0, -1, 0, 0, 1, 1, 1},
            {1, 0, -1, 0, -1, 0, 1, 1, 0, 1},
        };
        return {corners[0], corners[1], corners[2], corners[1], corners[3], corners[2]};
    }

    // The quad's point at (u, 0.5) and what lies there.
    Sample At(float u) const
    {
        Sample s;
        s.u = u;
        const D3DXVECTOR3 local(u * 2 - 1, 0, 0), normal(0, -1, 0);
        D3DXVec3TransformCoord(&s.world, &local, &m_World);
        D3DXVec3TransformNormal(&s.normal, &normal, &m_World);
        s.normal = Normalized(s.normal);
        s.paint = Rgb(u < 0.5f ? PaintLeft : PaintRight);
        s.shade = Rgb(u < 0.5f ? ShadeRight : ShadeLeft);
        return s;
    }

    // Where the camera shows a world point inside a cell.
    POINT Screen(const D3DXVECTOR3& world, int cell) const
    {
        const D3DXMATRIX viewProjection = m_pCamera->GetViewMatrix() * m_pCamera->GetProjectionMatrix();
        D3DXVECTOR3 projected;
        D3DXVec3TransformCoord(&projected, &world, &viewProjection);
        return {LONG(cell * Cell + (projected.x * 0.5f + 0.5f) * Cell), LONG((0.5f - projected.y * 0.5f) * Cell)};
    }

    // The sun's light on the material at the point, as the lit descriptions compute it per vertex.
    D3DXVECTOR3 Lit(const Sample& s) const
    {
        const D3DXVECTOR3 toSun = -m_pSun->GetDirection();
        const float facing = std::max(0.0f, D3DXVec3Dot(&s.normal, &toSun));
        const D3DXVECTOR3 ambient = Times(Rgb(SunAmbient) + Rgb(GlobalAmbient), Rgb(MaterialAmbient));
        return Saturate(facing * Times(Rgb(MaterialDiffuse), Rgb(SunDiffuse)) + ambient);
    }

    // The cube's colour in the reflection of the eye in the surface, as the environment descriptions look it
    // up (the scene's Z up is the cube's Y).
    D3DXVECTOR3 Reflected(const Sample& s) const
    {
        const D3DXVECTOR3 eye(m_pCamera->GetWorldMatrix()._41, m_pCamera->GetWorldMatrix()._42,
                              m_pCamera->GetWorldMatrix()._43);
        const D3DXVECTOR3 toEye = Normalized(eye - s.world);
        const D3DXVECTOR3 r = 2 * D3DXVec3Dot(&s.normal, &toEye) * s.normal - toEye;
        return DirectionColour(D3DXVECTOR3(r.x, r.z, r.y));
    }

    float Facing(const Sample& s) const
    {
        const D3DXVECTOR3 eye(m_pCamera->GetWorldMatrix()._41, m_pCamera->GetWorldMatrix()._42,
                              m_pCamera->GetWorldMatrix()._43);
        const D3DXVECTOR3 toEye = Normalized(eye - s.world);
        return D3DXVec3Dot(&s.normal, &toEye);
    }

    D3DXMATRIX m_World;
    std::unique_ptr<Light> m_pSun, m_pLamp;
    std::unique_ptr<CLightList> m_pLights;
    std::unique_ptr<Camera> m_pCamera, m_pProjector;
    IDirect3DCubeTexture9* m_pCube = nullptr;
    IDirect3DCubeTexture9* m_pHighlightCube = nullptr;
    IDirect3DTexture9* m_pProjected = nullptr;
};
} // namespace

// One shipped description of each family drawn by a material from a scene record, with nothing fed by hand:
// the matrices come from the camera and the quad's world matrix, the light values from the light list, the
// fog and the ambient colour from the device's states, the textures from the material's maps, the projected
// picture's matrix from the eye and the projector. Each pixel is what those values give through the
// description's own formula ("MaterialShippedEffects.png", one cell each).
TEST_F(CMaterialShippedDrawTest, ShippedDescriptionsDrawWithTheValuesTheMaterialBinds)
{
    CLogCapture log;
    const D3DXVECTOR3 background = Rgb(0xFF101010);
    struct Case
    {
        const char* what;
        std::vector<std::pair<const char*, const char*>> maps;
        const char* metadata;
        const char* pattern;
        bool environment;
        bool fog;
        const char* effect;
        int passes;
        std::function<D3DXVECTOR3(const CMaterialShippedDrawTest&, const Sample&)> expected;
        // What the program's code adds to the material beyond its scene record.
        std::function<void(const CMaterialShippedDrawTest&, Material&)> prepare;
    } const cases[] = {
        // The texture lit by the first device light and the ambient colours.
        {"sun", {{"Diffuse", "paint.png"}}, nullptr, nullptr, false, false, "BasicDiffuse", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) { return Times(s.paint, t.Lit(s)); }},
        // The same in the device's exponential fog over the view depth.
        {"fog", {{"Diffuse", "paint.png"}}, nullptr, nullptr, false, true, "BasicDiffuse", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) {
             const float depth = s.world.y - t.m_pCamera->GetWorldMatrix()._42;
             const float f = std::exp(-FogDensity * depth);
             return f * Times(s.paint, t.Lit(s)) + (1 - f) * Rgb(FogColour);
         }},
        // The light map on the second coordinate set times the texture, unlit.
        {"light map", {{"Diffuse", "paint.png"}, {"Light", "shade.png"}}, nullptr, nullptr, false, false,
         "BasicDiffuseLight", 1, [](const CMaterialShippedDrawTest&, const Sample& s) { return Times(s.paint, s.shade); }},
        // The texture multiplied with the material's diffuse colour in linear light (the colour is taken as
        // linear already), then lit.
        {"colour mix", {{"Diffuse", "paint.png"}}, "{\"diffuseMixMode\": \"MULTIPLY\"}", nullptr, false, false,
         "MatDiffMix_Diffuse", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) {
             const float g = 1 / 2.2f;
             const D3DXVECTOR3 mix(std::pow(MaterialDiffuse.r, g), std::pow(MaterialDiffuse.g, g),
                                   std::pow(MaterialDiffuse.b, g));
             return Times(Times(s.paint, mix), t.Lit(s));
         }},
        // The lit texture with 45 % of the cube's colour in the eye's reflection.
        {"environment", {{"Diffuse", "paint.png"}}, nullptr, nullptr, true, false, "BasicDiffuseEnvironment", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) {
             return 0.45f * t.Reflected(s) + 0.55f * Times(s.paint, t.Lit(s));
         }},
        // Glass: the reflection weighted by a Fresnel term of the eye's angle, blended over the background by
        // an alpha that grows with the same term.
        {"glass", {{"Diffuse", "paint.png"}}, nullptr, "Glass.*", true, false, "Glass2.0", 1,
         [background](const CMaterialShippedDrawTest& t, const Sample& s) {
             const float edge = 1 - std::max(0.0f, t.Facing(s));
             const float fresnel = edge * edge * edge * 0.9f + 0.1f;
             const D3DXVECTOR3 colour = fresnel * t.Reflected(s) + (1 - fresnel) * Times(s.paint, t.Lit(s));
             const float alpha = fresnel * 0.65f + 0.35f;
             return alpha * colour + (1 - alpha) * background;
         }},
        // A puddle: through the flat bump map (whose alpha marks the whole quad wet) the lit texture, with the
        // reflection weighted by the same Fresnel term, opaque.
        {"puddle", {{"Diffuse", "paint.png"}, {"Bump", "flat.png"}}, nullptr, "Puddle.*", true, false, "Puddle2.0", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) {
             const float edge = 1 - std::max(0.0f, t.Facing(s));
             const float fresnel = edge * edge * edge * 0.9f + 0.1f;
             return fresnel * t.Reflected(s) + (1 - fresnel) * Times(s.paint, t.Lit(s));
         }},
        // The environment through the bump map alone: white lit by the sun, 45 % of the reflection.
        {"bumped environment", {{"Bump", "flat.png"}}, nullptr, ".*", true, false, "EnvironmentBump", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) {
             return 0.45f * t.Reflected(s) + 0.55f * t.Lit(s);
         }},
        // One pass per light through the flat bump map: the texture times the material's and the light's diffuse
        // colours by the cosine towards the light's position, added over the ambient pass of the diffuse
        // description, whose light values are left to the light passes (black).
        {"per light", {{"Diffuse", "paint.png"}, {"Bump", "flat.png"}}, nullptr, nullptr, false, false,
         "BasicDiffuseBumpOmni", 3,
         [](const CMaterialShippedDrawTest& t, const Sample& s) {
             D3DXVECTOR3 sum(0, 0, 0);
             for (Light* light : {t.m_pSun.get(), t.m_pLamp.get()})
             {
                 const D3DXVECTOR3 position(light->GetWorldMatrix()._41, light->GetWorldMatrix()._42,
                                            light->GetWorldMatrix()._43);
                 const D3DXVECTOR3 toLight = Normalized(position - s.world);
                 const float cosine = std::max(0.0f, D3DXVec3Dot(&s.normal, &toLight));
                 const D3DCOLORVALUE& diffuse = light == t.m_pSun.get() ? SunDiffuse : LampDiffuse;
                 sum += Saturate(cosine * Times(s.paint, Times(Rgb(MaterialDiffuse), Rgb(diffuse))));
             }
             return Saturate(sum);
         }},
        // The projected picture, lit: the projection map's matrix takes the eye's view space into the
        // projector's.
        {"projection", {}, nullptr, nullptr, false, false, "BasicProjection", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) { return Times(t.Lit(s), t.Projected(s)); },
         [](const CMaterialShippedDrawTest& t, Material& m) { t.UseProjection(m); }},
        // The lit texture times the projected picture.
        {"diffuse projection", {{"Diffuse", "paint.png"}}, nullptr, nullptr, false, false, "BasicDiffuseProjection", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) {
             return Times(Times(s.paint, t.Lit(s)), t.Projected(s));
         },
         [](const CMaterialShippedDrawTest& t, Material& m) { t.UseProjection(m); }},
        // The fountain's water as the program sets it up (bump, environment, highlight and projection maps, its
        // own effect): the texture, scrolled by the material's time along both axes and lit through the flat
        // bump map, 45 % of it over the projected picture; the reflection by the Fresnel term of the eye's angle
        // over that; the highlight cube's colour added.
        {"fountain water", {{"Diffuse", "paint.png"}, {"Bump", "flat.png"}}, nullptr, "FountainWater", true, false,
         "FountainWater", 1,
         [](const CMaterialShippedDrawTest& t, const Sample& s) {
             const float u = s.u + 0.1f * FountainTime;
             const D3DXVECTOR3 paint = Rgb(u - std::floor(u) < 0.5f ? PaintLeft : PaintRight);
             const D3DXVECTOR3 toSun = -t.m_pSun->GetDirection();
             const float facing = std::max(0.0f, D3DXVec3Dot(&s.normal, &toSun));
             const D3DXVECTOR3 lit = facing * Times(Rgb(MaterialDiffuse), Rgb(SunDiffuse)) +
                                     Times(Rgb(SunAmbient) + Rgb(GlobalAmbient), Rgb(MaterialAmbient));
             const D3DXVECTOR3 water = 0.45f * Times(paint, lit) + 0.55f * t.Projected(s);
             const float edge = 1 - std::max(0.0f, t.Facing(s));
             const float fresnel = edge * edge * edge * 0.9f + 0.1f;
             return Saturate(fresnel * t.Reflected(s) + (1 - fresnel) * water + 0.6f * Rgb(HighlightColour));
         },
         [](const CMaterialShippedDrawTest& t, Material& m) {
             m.SetMapUsed(MapKind_Specular, true);
             m.SetMapCubeTexture(MapKind_Specular, t.m_pHighlightCube);
             t.UseProjection(m);
             m.GetMaterialEffect().GetTimer().SetSpeed(0.0f);
             m.GetMaterialEffect().GetTimer().SetTime(FountainTime);
         }},
    };
    const int count = int(sizeof(cases) / sizeof(cases[0]));

    CRenderFrame frame(m_pDevice, Cell * count, Cell);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF101010);
    m_pManager->SetRenderState(D3DRS_AMBIENT, GlobalAmbient);
    m_pManager->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
    m_pManager->SetRenderState(D3DRS_FOGCOLOR, FogColour);
    m_pManager->SetRenderState(D3DRS_FOGDENSITY, Bits(FogDensity));
    m_pManager->SetRenderState(D3DRS_FOGTABLEMODE, D3DFOG_NONE);
    m_pManager->SetRenderState(D3DRS_FOGVERTEXMODE, D3DFOG_EXP);
    m_pCamera->Apply(m_pDevice);
    // As the scene's frame does: the eye is the camera of projection maps; the projector is set by the
    // feature that projects.
    g_pProjectionMapCamera = m_pCamera.get();
    g_pProjectorCamera = m_pProjector.get();
    m_pManager->SetTransform(D3DTS_WORLD, &m_World);
    const std::vector<Vertex> quad = Quad();
    std::vector<std::unique_ptr<Material>> materials;
    for (int i = 0; i < count; ++i)
    {
        const Case& c = cases[i];
        std::unique_ptr<Material> material = MakeMaterial(c.maps, c.metadata);
        if (c.pattern)
            material->SetEffectNameTemplate(c.pattern);
        if (c.environment)
        {
            material->SetMapUsed(MapKind_Environment, true);
            material->SetMapCubeTexture(MapKind_Environment, m_pCube);
        }
        if (c.prepare)
            c.prepare(*this, *material);
        ASSERT_EQ(c.passes, material->GetPassCount()) << c.what << log.Text();
        EXPECT_EQ(c.effect, material->GetMaterialEffect().GetEffect().GetName()) << c.what;
        D3DVIEWPORT9 viewport = {DWORD(i * Cell), 0, Cell, Cell, 0, 1};
        Real()->SetViewport(&viewport);
        m_pManager->SetRenderState(D3DRS_FOGENABLE, c.fog);
        for (int pass = 0; pass < c.passes; ++pass)
        {
            m_pManager->PushStates();
            ASSERT_EQ(S_OK, material->Apply(m_pDevice, pass)) << c.what << " pass " << pass;
            EXPECT_EQ(D3D_OK, m_pDevice->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, quad.data(), sizeof(Vertex)))
                << c.what << " pass " << pass;
            m_pManager->PopStates();
        }
        materials.push_back(std::move(material));
    }
    m_pManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    ASSERT_TRUE(frame.End());
    ASSERT_TRUE(frame.Save("MaterialShippedEffects.png"));

    // Points across the quad, each well inside one half of the textures.
    for (int i = 0; i < count; ++i)
    {
        const Case& c = cases[i];
        for (float u : {0.15f, 0.3f, 0.42f, 0.58f, 0.7f, 0.85f})
        {
            const Sample s = At(u);
            const POINT at = Screen(s.world, i);
            const DWORD pixel = frame.Pixel(UINT(at.x), UINT(at.y));
            const D3DXVECTOR3 expected = c.expected(*this, s) * 255.0f;
            const int channels[3] = {int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF), int(pixel & 0xFF)};
            const float wanted[3] = {expected.x, expected.y, expected.z};
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(wanted[channel], float(channels[channel]), 4.0f)
                    << c.what << " u " << u << " channel " << channel << " at " << at.x << "," << at.y << std::hex
                    << " pixel " << pixel;
        }
    }
    EXPECT_EQ(0u, log.CountOf("Error")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}
