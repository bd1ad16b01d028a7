// The scene's units: the people count from the graphics quality, the unit packs,
// the unit controller on the walk surface, lighting without the ambient term, the
// skin-shadow material, the detached hat variants, the animated duck and swan
// dummies, and the script event manager published into the units' script state.
#include "Dovenmere.h"

#include <Engine/EventManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Unit.h>
#include <Engine/UnitController.h>
#include <Engine/UnitManager.h>

#include <algorithm>
#include <cstdio>

void CDovenmere::InitUnits()
{
    // People count: the value for the current people quality becomes "Units.People.NumPeople".
    for (int i = 1; i <= 5; ++i)
        m_Tuning.GetValuePtr("Units.People.NumPeople_" + std::to_string(i));
    float* count = m_Tuning.GetValuePtr("Units.People.NumPeople");
    char key[64];
    std::snprintf(key, sizeof(key), "Units.People.NumPeople_%i", m_nPeopleQuality);
    *count = *m_Tuning.GetValuePtr(key);

    m_pMainScene->Load("swans&ducks.Vexa", GetLoadingProgressHandler());
    m_pMainScene->Load("units.Vexa", GetLoadingProgressHandler());

    GeomObject* walk = m_pMainScene->GetGeomObject("Unit_walk01");
    if (!walk)
    {
        // Without the walk surface there is nothing for the units to stand on.
        PrintToLog(&g_Log, "Error: no walk surface \"Unit_walk01\": the units are not created.\n");
        InitAnimatedObjects();
        return;
    }
    walk->SetVisible(false, true);

    m_pUnitController.reset(new UnitController());
    m_pUnitController->SetSurfaceObject(walk);
    m_pUnitController->Init(m_pMainScene, &m_Tuning, "Units.lua", walk->GetName() + ".bin");

    if (UnitManager* manager = m_pUnitController->GetUnitManager())
    {
        // A unit deleted by a script casts no shadow and hides no glow any more.
        manager->SetUnitRemovedHandler([this](CUnit* unit) {
            m_ShadowCasters.erase(std::remove_if(m_ShadowCasters.begin(), m_ShadowCasters.end(),
                                                 [unit](const ShadowCaster& caster) { return caster.unit == unit; }),
                                  m_ShadowCasters.end());
            m_Glow.RemoveOccluder(unit->GetMeshObject());
        });
        for (int i = 0; i < manager->GetUnitCount(); ++i)
        {
            GeomObject* mesh = manager->GetUnitAt(i)->GetMeshObject();
            if (!mesh)
                continue;
            mesh->EnableAmbient(false, false);
            // Every person hides the glow behind it; ducks and swans do not.
            if (mesh->GetName().compare(0, 4, "Duck") != 0 && mesh->GetName().compare(0, 4, "Swan") != 0)
                m_Glow.AddOccluder(mesh);
            if (!m_pSkinShadowMaterial && mesh->GetNumMeshes() > 0 && mesh->GetMesh(0)->GetMaterial())
            {
                m_pSkinShadowMaterial.reset(new Material(*mesh->GetMesh(0)->GetMaterial(), "SkinShadowMaterial"));
                m_pSkinShadowMaterial->SetEffectNameTemplate("DiffuseSkinShadow");
            }
        }
    }

    ForEachGeomObject(m_pMainScene, "(Unit_hat|Paint roller|Inventory|Cup|Book).*",
                      [](GeomObject* object) { object->EnableAmbient(false, false); });

    // Hat variants leave the hierarchy and the main pass; the scripts still find them by name.
    ForEachGeomObject(m_pMainScene, "Unit_hat\\d+_mat\\d+", [this](GeomObject* object) {
        if (Object* parent = object->GetParent())
            parent->RemoveChild(object);
        m_pMainScene->GetRenderQueue().RemoveObject(object);
    });

    InitAnimatedObjects();
}

void CDovenmere::InitAnimatedObjects()
{
    char name[32];
    for (int i = 1; i <= 9; ++i)
    {
        std::snprintf(name, sizeof(name), "Duck_Dummy_anim%02d", i);
        AddAnimatedObject(name);
    }
    for (int i = 1; i <= 7; ++i)
    {
        std::snprintf(name, sizeof(name), "Swan_Dummy_anim%02d", i);
        AddAnimatedObject(name);
    }
    ApplyAnimatedObjectsTuning();
}

void CDovenmere::AddAnimatedObject(const std::string& name)
{
    Object* object = m_pMainScene->FindObject(name, 3);
    if (!object)
    {
        PrintToLog(&g_Log, "Error: Trying to add NULL as object with matrix animation. Object name \"%s\"\n",
                   name.c_str());
        return;
    }
    object->StartMatrixAnimation(object->GetAnimationStartTime(), object->GetAnimationEndTime(), 0.0f, 1.0f, -1,
                                 true, false);
    m_AnimatedObjects.push_back(object);
}

void CDovenmere::ApplyAnimatedObjectsTuning()
{
    for (Object* object : m_AnimatedObjects)
        object->SetAnimationSpeed(*m_Tuning.GetValuePtr("AnimatedObjects.Matrix." + object->GetName() +
                                                        ".AnimationSpeed"));
}

void CDovenmere::UpdateUnits()
{
    if (m_pUnitController)
        m_pUnitController->Update();
}

void CDovenmere::DeleteUnits()
{
    // The event manager's object and handlers live in the units' script state, which closes with
    // the controller: the process-wide manager must not run them afterwards.
    m_pLuaEventManager = nullptr;
    // Every unit goes with the controller: its glow occluder and its shadow caster before it.
    m_ShadowCasters.clear();
    if (UnitManager* manager = m_pUnitController ? m_pUnitController->GetUnitManager() : nullptr)
    {
        for (int i = 0; i < manager->GetUnitCount(); ++i)
            m_Glow.RemoveOccluder(manager->GetUnitAt(i)->GetMeshObject());
        manager->SetUnitRemovedHandler(nullptr);
    }
    if (m_pUnitController && m_pUnitController->GetLuaState())
        EventManager::GetInstance()->ForgetState(m_pUnitController->GetLuaState());
    m_pUnitController.reset();
    // The units' shadow material copy holds the textures of its maps.
    m_pSkinShadowMaterial.reset();
    m_AnimatedObjects.clear();
}

void CDovenmere::InitEventManager()
{
    lua_State* L = m_pUnitController ? m_pUnitController->GetLuaState() : nullptr;
    m_pLuaEventManager = RegisterEventManager(L);
}

void CDovenmere::UpdateEventManager()
{
    if (!m_pLuaEventManager)
        return;
    m_pLuaEventManager->GetManager()->Update();
    EventManager::GetInstance()->NotifyEvent(ET_FRAME_RENDER);
}
