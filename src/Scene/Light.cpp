/*
 * Turns scene-pack light records into fixed-function D3DLIGHT9 descriptions and loads the enabled
 * ones into the device's light slots. While enabled, a Light keeps its world position and
 * direction in step with its transform. CLightList::Update registers the list with the device
 * manager, switches every slot off, then hands out slots to enabled lights in list order until
 * they run out. A list unregisters itself on destruction only while it is still the registered
 * one.
 */
#include "Engine/Light.h"

#include <cstring>

#include "Engine/DeviceManager.h"
#include "Scene.pb.h"

D3DCOLORVALUE ColorValueFromPack(const ScenePack::Color& color)
{
    D3DCOLORVALUE value;
    value.r = color.r();
    value.g = color.g();
    value.b = color.b();
    value.a = color.a();
    return value;
}

Light::Light(const ScenePack::Light& record)
    : Object(record.object())
    , m_bEnabled(false)
    , m_nDeviceIndex(0)
    , m_pDevice(nullptr)
    , m_pDeviceManager(CDeviceManager::GetInstance())
    , m_fAttenuationSmooth(0.0f)
    , m_fShaderRange(0.0f)
{
    // Zeroed first so fields a type leaves unset, such as range and attenuation for directional
    // lights, stay zero; a record type outside the three cases also leaves Type at zero.
    std::memset(&m_Light, 0, sizeof(m_Light));
    m_Light.Diffuse = ColorValueFromPack(record.diffuse());
    m_Light.Specular = ColorValueFromPack(record.specular());
    m_Light.Ambient = ColorValueFromPack(record.ambient());
    switch (record.type())
    {
    // Spot lights fall through so they also get attenuation and range; the type is chosen again
    // below because both cases reach it.
    case ScenePack::Light::SPOT:
        m_Light.Falloff = record.falloff();
        m_Light.Theta = record.theta();
        m_Light.Phi = record.phi();
        // fall through
    case ScenePack::Light::POINT:
        m_Light.Type = record.type() == ScenePack::Light::SPOT ? D3DLIGHT_SPOT : D3DLIGHT_POINT;
        m_Light.Attenuation0 = record.attenconst();
        m_Light.Attenuation1 = record.attenlinear();
        m_Light.Attenuation2 = record.attenquad();
        m_Light.Range = record.range();
        m_fShaderRange = record.range();
        break;
    case ScenePack::Light::DIRECTIONAL:
        m_Light.Type = D3DLIGHT_DIRECTIONAL;
        break;
    }
    for (int i = 0; i < record.excludedobject_size(); ++i)
        m_ExcludedObjects.push_back(record.excludedobject(i));
}

Light::~Light() = default;

void Light::UpdateWorldMatrix(const D3DXMATRIX& parentWorld)
{
    // Disabled lights keep the position and direction of their last enabled update.
    if (!m_bEnabled)
        return;
    Object::UpdateWorldMatrix(parentWorld);
    // Position is the world matrix's translation row and Direction its negated third row, so a
    // light shines along its local -Z axis.
    m_Light.Position = D3DXVECTOR3(m_matWorld._41, m_matWorld._42, m_matWorld._43);
    m_Light.Direction = D3DXVECTOR3(-m_matWorld._31, -m_matWorld._32, -m_matWorld._33);
}

D3DXVECTOR3 Light::GetDirection() const
{
    return D3DXVECTOR3(m_Light.Direction.x, m_Light.Direction.y, m_Light.Direction.z);
}

CLightList::CLightList() : m_pDeviceManager(CDeviceManager::GetInstance())
{
}

CLightList::~CLightList()
{
    CDeviceManager* wrapper = CDeviceManager::GetInstanceIfExists();
    if (wrapper && wrapper->GetLightList() == this)
        wrapper->SetLightList(nullptr);
}

void CLightList::AssignIndices()
{
    // Enabled, disabled, enabled gives indices 0, -1, 1.
    int index = 0;
    for (Light* light : m_Lights)
        light->m_nDeviceIndex = light->m_bEnabled ? index++ : -1;
}

void CLightList::Update(Camera*)
{
    m_pDeviceManager->SetLightList(this);
    // Every slot goes dark first, so a slot filled last update but not refilled now stays off.
    for (DWORD slot = 0; slot < CDeviceManager::LightCount; ++slot)
    {
        if (m_pDeviceManager->IsLightEnabled(slot))
            m_pDeviceManager->LightEnable(slot, FALSE);
    }
    m_ActiveLights.clear();
    DWORD slot = 0;
    for (Light* light : m_Lights)
    {
        if (!light->m_bEnabled)
            continue;
        // Disabled lights keep whatever index they last had.
        light->m_nDeviceIndex = static_cast<int>(slot);
        light->m_Light.Position = *light->GetWorldPosition();
        m_pDeviceManager->SetLight(slot, &light->m_Light);
        if (!m_pDeviceManager->IsLightEnabled(slot))
            m_pDeviceManager->LightEnable(slot, TRUE);
        m_ActiveLights.push_back(light);
        // Once LightCount slots are filled, later enabled lights stay out of the device and of
        // m_ActiveLights.
        if (++slot == CDeviceManager::LightCount)
            break;
    }
}
