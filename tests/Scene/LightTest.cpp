/*
 * Tests how a Light built from a ScenePack::Light record fills the D3DLIGHT9 it holds for each
 * light type, how its pose follows the hierarchy only while it is enabled, and how a Scene's
 * CLightList assigns device slots and issues device calls. LightRecord fills the shared object
 * properties and fixed colours, so each test sets only the fields it checks. LightListDevice adds
 * point lights to a Scene on the recording test device. The device tests reset the call counts of
 * m_pDevice before the step under test, then compare the result with the wrapper m_pManager and
 * with the real device behind m_pTestDevice.
 */
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Scene.h>

#include <gtest/gtest.h>

#include <memory>

#include "SceneTestSupport.h"

namespace
{
void SetColor(ScenePack::Color* color, float r, float g, float b, float a)
{
    color->set_r(r);
    color->set_g(g);
    color->set_b(b);
    color->set_a(a);
}

// The diffuse and specular channels all differ, so a test can tell which colour reached which
// D3DLIGHT9 member: for example Diffuse.b is 0.25 and Specular.a is 0.4. The matrix defaults to a
// translation to the origin.
ScenePack::Light LightRecord(const std::string& name, ScenePack::Light::Type type,
    const D3DXMATRIX& matrix = TranslationMatrix(0, 0, 0))
{
    ScenePack::Light record;
    FillProperties(record.mutable_object(), name, matrix);
    record.set_type(type);
    SetColor(record.mutable_diffuse(), 1.0f, 0.5f, 0.25f, 1.0f);
    SetColor(record.mutable_specular(), 0.1f, 0.2f, 0.3f, 0.4f);
    SetColor(record.mutable_ambient(), 0.0f, 0.0f, 0.0f, 1.0f);
    return record;
}

TEST(Light, RecordsByType)
{
    ScenePack::Light point = LightRecord("Omni01", ScenePack::Light::POINT);
    point.set_range(3000);
    point.set_attenconst(1);
    point.set_attenlinear(0);
    point.set_attenquad(0);
    point.add_excludedobject("Ground");
    point.add_excludedobject("Water");
    Light omni(point);
    EXPECT_EQ(1, omni.GetType());
    EXPECT_EQ(D3DLIGHT_POINT, omni.m_Light.Type);
    EXPECT_EQ(3000.0f, omni.m_Light.Range);
    // For a point light the shader range is the record range, 3000, unchanged.
    EXPECT_EQ(3000.0f, omni.m_fShaderRange);
    EXPECT_EQ(1.0f, omni.m_Light.Attenuation0);
    EXPECT_EQ(0.0f, omni.m_Light.Theta);
    EXPECT_EQ(0.25f, omni.m_Light.Diffuse.b);
    EXPECT_EQ(0.4f, omni.m_Light.Specular.a);
    EXPECT_EQ((std::vector<std::string>{"Ground", "Water"}), omni.m_ExcludedObjects);
    // A light built from a record starts disabled with device index 0. Adding it to a Scene
    // changes both, as the device tests below show.
    EXPECT_FALSE(omni.m_bEnabled);
    EXPECT_EQ(0, omni.m_nDeviceIndex);

    ScenePack::Light spotRecord = LightRecord("Spot01", ScenePack::Light::SPOT);
    spotRecord.set_range(50);
    spotRecord.set_attenquad(0.5f);
    spotRecord.set_falloff(1);
    spotRecord.set_theta(0.3f);
    spotRecord.set_phi(0.6f);
    Light spot(spotRecord);
    EXPECT_EQ(D3DLIGHT_SPOT, spot.m_Light.Type);
    EXPECT_EQ(0.5f, spot.m_Light.Attenuation2);
    EXPECT_EQ(1.0f, spot.m_Light.Falloff);
    EXPECT_EQ(0.3f, spot.m_Light.Theta);
    EXPECT_EQ(0.6f, spot.m_Light.Phi);
    EXPECT_EQ(50.0f, spot.m_fShaderRange);

    // A directional light drops its range and cone angle: the record's 99 and 1 come out as 0, and
    // so does the shader range, while the colours still copy.
    ScenePack::Light sunRecord = LightRecord("Sun", ScenePack::Light::DIRECTIONAL);
    sunRecord.set_range(99);
    sunRecord.set_theta(1);
    Light sun(sunRecord);
    EXPECT_EQ(D3DLIGHT_DIRECTIONAL, sun.m_Light.Type);
    EXPECT_EQ(0.0f, sun.m_Light.Range);
    EXPECT_EQ(0.0f, sun.m_Light.Theta);
    EXPECT_EQ(0.0f, sun.m_fShaderRange);
    EXPECT_EQ(1.0f, sun.m_Light.Diffuse.r);
}

TEST(Light, FollowsItsWorldMatrixOnlyWhileEnabled)
{
    Light lamp(LightRecord("Lamp", ScenePack::Light::POINT));
    Object* child = new Object("Shade");
    lamp.AddChild(child);
    // The child sits one unit above the lamp on z, so its world z is expected to be 7 + 1 = 8.
    child->SetLocalMatrix(TranslationMatrix(0, 0, 1));
    lamp.SetLocalMatrix(TranslationMatrix(5, 6, 7));

    lamp.m_bEnabled = true;
    lamp.UpdateWorldMatrix(TranslationMatrix(0, 0, 0));
    lamp.UpdateHierarchy();
    // The matrix holds only a translation, so the lamp keeps the default direction -Z.
    EXPECT_EQ(D3DXVECTOR3(0, 0, -1), lamp.GetDirection());
    EXPECT_EQ(5.0f, lamp.m_Light.Position.x);
    EXPECT_EQ(7.0f, lamp.m_Light.Position.z);
    EXPECT_EQ(8.0f, child->GetWorldMatrix()._43);

    // Disabled: the light keeps its pose, its children still update from it.
    lamp.m_bEnabled = false;
    // Both local matrices change, but only the child's world matrix is expected to follow,
    // combining the lamp's kept world z of 7 with its new offset of 2 to give 9.
    lamp.SetLocalMatrix(TranslationMatrix(50, 60, 70));
    child->SetLocalMatrix(TranslationMatrix(0, 0, 2));
    lamp.UpdateWorldMatrix(TranslationMatrix(0, 0, 0));
    lamp.UpdateHierarchy();
    EXPECT_EQ(5.0f, lamp.GetWorldMatrix()._41);
    EXPECT_EQ(5.0f, lamp.m_Light.Position.x);
    EXPECT_EQ(9.0f, child->GetWorldMatrix()._43);
    // The child is detached before it is deleted, so the lamp no longer refers to it when lamp
    // goes out of scope.
    lamp.RemoveChild(child);
    delete child;
}

// The Scene takes each light through AddObject; the tests never delete these lights themselves.
class LightListDevice : public CSceneDeviceTest
{
protected:
    Light* AddLight(Scene& scene, const std::string& name)
    {
        Light* light = new Light(LightRecord(name, ScenePack::Light::POINT));
        scene.AddObject(light);
        return light;
    }
};

TEST_F(LightListDevice, IndicesSlotsAndTheActiveVector)
{
    Scene scene(m_pDevice);
    Light* a = AddLight(scene, "A");
    Light* b = AddLight(scene, "B");
    Light* d = AddLight(scene, "D");
    d->m_bEnabled = false;
    Light* c = AddLight(scene, "C");
    EXPECT_TRUE(a->m_bEnabled);
    EXPECT_EQ(m_pDevice, a->m_pDevice);
    // C was added while A and B were enabled.
    EXPECT_EQ(2, c->m_nDeviceIndex);
    EXPECT_EQ(-1, d->m_nDeviceIndex);
    // GetLights keeps insertion order and includes disabled lights, unlike the active list checked
    // below.
    EXPECT_EQ((std::vector<Light*>{a, b, d, c}), scene.GetLights());

    CLightList* list = scene.GetLightList();
    // Update registers the list with the manager and sends one SetLight for each active light:
    // three here.
    list->Update();
    EXPECT_EQ(list, m_pManager->GetLightList());
    EXPECT_EQ((std::vector<Light*>{a, b, c}), list->GetActiveLights());
    EXPECT_EQ(3, m_pManager->GetEnabledLightCount());
    EXPECT_EQ(3u, m_pDevice->Count(Dev::Call_SetLight));

    // With B disabled, C moves down to slot 1 and B keeps its stale index. Slot 2 is then switched
    // off both in the wrapper's cache and on the real device.
    b->m_bEnabled = false;
    m_pDevice->ResetCounts();
    list->Update();
    EXPECT_EQ((std::vector<Light*>{a, c}), list->GetActiveLights());
    EXPECT_EQ(1, c->m_nDeviceIndex);
    EXPECT_EQ(1, b->m_nDeviceIndex);
    EXPECT_FALSE(m_pManager->IsLightEnabled(2));
    EXPECT_EQ(2, m_pManager->GetEnabledLightCount());
    BOOL enabled = TRUE;
    m_pTestDevice->GetRealDevice()->GetLightEnable(2, &enabled);
    EXPECT_FALSE(enabled);
    D3DLIGHT9 slot1;
    m_pTestDevice->GetRealDevice()->GetLight(1, &slot1);
    // The real device's slot 1 must hold C's light byte for byte.
    EXPECT_EQ(0, memcmp(&slot1, &c->m_Light, sizeof(slot1)));
}

TEST_F(LightListDevice, TheWrapperForgetsTheListOfADeletedScene)
{
    std::unique_ptr<Scene> first(new Scene(m_pDevice));
    AddLight(*first, "A");
    first->GetLightList()->Update();
    // Update is what registers a scene's list with the manager.
    ASSERT_EQ(first->GetLightList(), m_pManager->GetLightList());
    // Another scene's list stays when a scene that is not the wrapper's goes.
    std::unique_ptr<Scene> second(new Scene(m_pDevice));
    // Updating the second list takes the registration over, so deleting the first scene afterwards
    // must not clear it.
    second->GetLightList()->Update();
    first.reset();
    EXPECT_EQ(second->GetLightList(), m_pManager->GetLightList());
    second.reset();
    EXPECT_EQ(nullptr, m_pManager->GetLightList());
}

TEST_F(LightListDevice, OneLightCostsThreeCallsPerFrameAndTwoWhenItStandsStill)
{
    Scene scene(m_pDevice);
    Light* lamp = AddLight(scene, "Lamp");
    lamp->GetLocalMatrix() = TranslationMatrix(1, 2, 3);
    scene.GetRoot()->UpdateHierarchy();
    scene.GetLightList()->Update();
    // The lamp moves: switched off, set, switched on.
    lamp->GetLocalMatrix() = TranslationMatrix(1, 2, 4);
    scene.GetRoot()->UpdateHierarchy();
    m_pDevice->ResetCounts();
    scene.GetLightList()->Update();
    const std::vector<Dev::TCall>& calls = m_pDevice->GetCalls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(Dev::Call_LightEnable, calls[0].m_Call);
    // The second recorded argument of LightEnable is the enable flag.
    EXPECT_EQ(FALSE, BOOL(calls[0].m_Args[1]));
    EXPECT_EQ(Dev::Call_SetLight, calls[1].m_Call);
    EXPECT_EQ(Dev::Call_LightEnable, calls[2].m_Call);
    EXPECT_EQ(TRUE, BOOL(calls[2].m_Args[1]));
    EXPECT_EQ(4.0f, lamp->m_Light.Position.z);
    // Standing still, the device already holds the light: no SetLight.
    m_pDevice->ResetCounts();
    scene.GetLightList()->Update();
    // The enable is still sent twice (off and on), but SetLight is skipped because the light is
    // unchanged.
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_LightEnable));
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetLight));
}

TEST_F(LightListDevice, FailedSetLightStillTakesTheSlotAndNinthLightWaits)
{
    Scene scene(m_pDevice);
    std::vector<Light*> lights;
    for (int i = 0; i < 9; ++i)
        lights.push_back(AddLight(scene, "L" + std::to_string(i)));
    // At AddObject time the ninth light gets index 8, even though the device list below takes only
    // eight.
    EXPECT_EQ(8, lights[8]->m_nDeviceIndex);

    // One SetLight call is made to fail; the checks below show it is slot 0's.
    m_pDevice->FailCall(Dev::Call_SetLight, D3DERR_INVALIDCALL, 1);
    scene.GetLightList()->Update();
    EXPECT_EQ(8u, scene.GetLightList()->GetActiveLights().size());
    EXPECT_EQ(lights[0], scene.GetLightList()->GetActiveLights()[0]);
    EXPECT_EQ(8, m_pManager->GetEnabledLightCount());
    // The failed call is still counted among the eight SetLight calls, and its light stays active
    // and enabled.
    EXPECT_EQ(8u, m_pDevice->Count(Dev::Call_SetLight));
    // The failed slot keeps the wrapper's previous (empty) light.
    D3DLIGHT9 cached;
    m_pManager->GetLight(0, &cached);
    // The wrapper's cached slot 0 never received lights[0], so its diffuse red differs from 1.0.
    EXPECT_NE(lights[0]->m_Light.Diffuse.r, cached.Diffuse.r);
    // The ninth keeps the index of its assignment.
    EXPECT_EQ(8, lights[8]->m_nDeviceIndex);
}
} // namespace
