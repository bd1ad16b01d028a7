// Environment-mapped and specular materials: the reflective groups and their tuning, the lamp
// glass drawn after the main pass, the puddle and the wet stone; and the direct draw of object lists.
#include "Dovenmere.h"

#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/TuningControl.h>

#include <functional>

namespace
{
// Groups in the order a material name is compared with them.
const char* const EnvSpecGroupNames[] = {"Window", "Silver", "Gold", "Paint"};
// Above the 200000 of ordinary transparent parts.
const int LampGlassPriority = 200100;

// A colour byte from a factor: 255 at or above 1, 0 at or below 0, else rounded.
DWORD FactorByte(float value)
{
    if (value >= 1.0f)
        return 255;
    if (value <= 0.0f)
        return 0;
    return static_cast<DWORD>(value * 255.0f + 0.5f);
}

bool BeginsWith(const std::string& name, const char* prefix)
{
    return name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}
} // namespace

void CDovenmere::InitEnvironmentSpecularObjects()
{
    if (!m_pMainScene)
        return;
    IDirect3DCubeTexture9* const environment = m_pEnvironmentTextures[0];
    IDirect3DCubeTexture9* const environmentShadow = m_pEnvironmentTextures[1];
    IDirect3DCubeTexture9* const specular = m_pEnvironmentTextures[3];

    // The groups, by the first group name a material name begins with.
    std::vector<Material*> collected;
    for (const auto& entry : m_pMainScene->GetMaterials())
    {
        if (!entry.second)
            continue;
        for (const char* group : EnvSpecGroupNames)
            if (BeginsWith(entry.first, group))
            {
                collected.push_back(entry.second);
                m_EnvSpecGroups[group].insert(entry.second);
                break;
            }
    }

    for (Material* material : collected)
    {
        if (m_bLowestQuality)
        {
            material->SetMapUsed(MapKind_Bump, false);
            material->SetMapUsed(MapKind_EnvAlpha, false);
            continue;
        }
        material->SetMapCubeTexture(MapKind_Environment, environment);
        material->SetMapCubeTexture(MapKind_Specular, specular);
        material->SetMapUsed(MapKind_Environment, true);
        material->SetMapUsed(MapKind_Specular, true);
        if (m_bEnvBumpOff)
            material->SetMapUsed(MapKind_Bump, false);
    }

    if (!m_bLowestQuality)
    {
        // Copy the names first: a handler may add an empty group while the map is walked.
        std::vector<std::string> groups;
        for (const auto& entry : m_EnvSpecGroups)
            groups.push_back(entry.first);
        for (const std::string& group : groups)
            for (const char* variable : {"EnvironmentFactor", "SpecularFactor"})
            {
                const std::string name = variable;
                m_Tuning.AddParameterLink("EnvSpecMaterials." + group + "." + name, [this, name, group](float value) {
                    SetEnvSpecMaterialVariable(name, group, value);
                });
            }
    }

    // Every lamp glass's variables share the "LampGlass." values.
    m_Tuning.AddNameRemap("Scene\\..+glass_\\d+\\.(.+)", "LampGlass.\\1");
    m_Tuning.GetValuePtrWithDefault(3.0f, "LampGlass.FresnelPow");
    m_Tuning.GetValuePtrWithDefault(0.5f, "LampGlass.MinReflect");
    m_Tuning.GetValuePtrWithDefault(0.9f, "LampGlass.ReflectFactor");

    for (const char* name : {"Lamp_glass 01", "Lamp_glass 02", "Lamp_glass 03"})
    {
        Material* glass = m_pMainScene->GetMaterial(name);
        if (!glass)
            continue;
        glass->SetMapCubeTexture(MapKind_Environment, environment);
        glass->SetMapUsed(MapKind_Environment, true);
        glass->SetEffectNameTemplate("Glass2\\.0");
        ForEachGeomObject(m_pMainScene, ".*", [this, glass](GeomObject* object) {
            bool uses = false;
            for (unsigned int i = 0; i < object->GetNumMeshes(); ++i)
            {
                Mesh* mesh = object->GetMesh(i);
                if (!mesh || mesh->GetMaterial() != glass)
                    continue;
                GeomObjectPart* part = static_cast<GeomObjectPart*>(object->GetPart(i));
                part->SetFixedPriority(LampGlassPriority);
                part->SetTransparent(true);
                uses = true;
            }
            if (!uses)
                return;
            m_LampGlassObjects.push_back(object);
            object->SetVisible(false, true);
        });
    }

    if (Material* puddle = m_pMainScene->GetMaterial("Puddle 01"))
    {
        puddle->SetMapCubeTexture(MapKind_Environment, environment);
        puddle->SetMapUsed(MapKind_Environment, true);
        puddle->SetEffectNameTemplate("Puddle2\\.0");
    }

    for (const char* name : {"Square_church_wet 01", "Brick_wet 01", "Square_school_wet 01", "Bridge_stone_wet 01",
                             "River_wall_wet 01", "Lighthouse_bridge_wet 01"})
    {
        Material* wet = m_pMainScene->GetMaterial(name);
        if (!wet)
            continue;
        if (m_bEnvBumpOff)
        {
            wet->SetMapUsed(MapKind_EnvAlpha, false);
            wet->SetMapUsed(MapKind_Bump, false);
            continue;
        }
        wet->SetMapCubeTexture(MapKind_Environment, environmentShadow);
        wet->SetMapUsed(MapKind_Environment, true);
        wet->SetEffectNameTemplate(".*2\\.0");
    }
}

void CDovenmere::SetEnvSpecMaterialVariable(const std::string& variable, const std::string& group, float value)
{
    const std::set<Material*>& materials = m_EnvSpecGroups[group];
    const DWORD b = FactorByte(value);
    const DWORD colour = b << 24 | b << 16 | b << 8 | b;
    for (Material* material : materials)
    {
        if (material->IsDirty())
            material->Prepare();
        Technique* technique = material->GetTechnique();
        if (!technique || !technique->IsVariableUsed(variable))
            continue;
        if (m_bEnvBumpOff)
            // The fixed-function effects take the factor as a colour.
            technique->SetVariableDWORD(variable, colour);
        else
            technique->SetVariableVector(variable, D3DXVECTOR4(value, value, value, value));
    }
}

void CDovenmere::DrawObjectList(const std::vector<GeomObject*>& objects)
{
    if (!m_pd3dDevice)
        return;
    // The meshes bind through the wrapper, so within the list it drops what the device holds.
    CBindingScope bindings(CDeviceManager::GetInstance());
    std::vector<std::pair<GeomObject*, bool>>& visibility = m_DrawListVisibility;
    for (GeomObject* object : objects)
    {
        if (!object)
            continue;
        // Each geometry object of the subtree gets its own flag back after the draw; the list
        // is its own queue of the subtree.
        visibility.clear();
        visibility.emplace_back(object, object->IsVisible());
        for (size_t n = 0; n < visibility.size(); ++n)
        {
            GeomObject* node = visibility[n].first;
            for (unsigned int i = 0; i < node->GetChildCount(); ++i)
                if (IsGeomObject(node->GetChild(i)))
                {
                    GeomObject* child = static_cast<GeomObject*>(node->GetChild(i));
                    visibility.emplace_back(child, child->IsVisible());
                }
        }
        object->SetVisible(true, true);
        for (unsigned int i = 0; i < object->GetNumMeshes(); ++i)
            object->RenderMesh(m_pd3dDevice, i);
        for (const auto& entry : visibility)
            entry.first->SetVisible(entry.second, false);
    }
}
