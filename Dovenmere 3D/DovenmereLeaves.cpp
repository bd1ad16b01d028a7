// Trees and fir branches in the wind: the leaves objects, their wave and wind tuning by type,
// the fog of the leaves shaders, and their draw after the main pass.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Leaves.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/TuningControl.h>

#include <string>
#include <vector>

namespace
{
// The leaf vertex program stays in force through a material's passes only when they set none:
// the branch materials ask their effect for no vertex program of its own, where it offers that.
void KeepLeafVertexProgram(Leaves* leaves)
{
    GeomObject* object = leaves->GetObject();
    for (unsigned i = 0; object && i < object->GetNumMeshes(); ++i)
    {
        Mesh* mesh = object->GetMesh(i);
        Material* material = mesh ? mesh->GetMaterial() : nullptr;
        if (material && material->GetTechnique())
            material->SetVariable("LeafVertexProgram", 1);
    }
}
} // namespace

void CDovenmere::InitLeaves()
{
    if (m_pLeavesController)
    {
        m_Tuning.RemoveParameterLinks("Leaves\\..*");
        delete m_pLeavesController;
    }
    m_pLeavesController = new LeavesController(m_pMainScene);
    LeavesController* controller = m_pLeavesController;

    const struct
    {
        const char* pattern;
        const char* type;
    } types[] = {{"Snow_fir_branch\\d+", "Fir"}, {"Tree_branch\\d+", "Tree"}};
    for (const auto& type : types)
    {
        // The names first: each leaves object takes its branch out of the scene.
        std::vector<std::string> names;
        ForEachGeomObject(m_pMainScene, type.pattern, [&names](GeomObject* object) { names.push_back(object->GetName()); });
        for (const std::string& name : names)
            if (Leaves* leaves = controller->AddLeaves(name))
            {
                KeepLeafVertexProgram(leaves);
                BindLeavesTuning(leaves, type.type);
            }
    }

    // The fog links outlive the controller: they find it through the scene class.
    m_Tuning.AddParameterLink4("Fog.ColorR", "Fog.ColorG", "Fog.ColorB", "Fog.Mode",
                               [this](float r, float g, float b, float mode) {
                                   LeavesController* controller = m_pLeavesController;
                                   if (!controller)
                                       return;
                                   LeavesFog fog = controller->GetFog();
                                   fog.m_Color = D3DCOLOR_ARGB(255, TruncatedFogChannel(r), TruncatedFogChannel(g),
                                                               TruncatedFogChannel(b));
                                   fog.m_nMode = static_cast<int32_t>(mode);
                                   controller->SetFog(fog);
                               });
    m_Tuning.AddParameterLink3("Fog.Density", "Fog.LinearStart", "Fog.LinearEnd",
                               [this](float density, float start, float end) {
                                   LeavesController* controller = m_pLeavesController;
                                   if (!controller)
                                       return;
                                   LeavesFog fog = controller->GetFog();
                                   fog.m_fDensity = density;
                                   fog.m_fLinearStart = start;
                                   fog.m_fLinearEnd = end;
                                   controller->SetFog(fog);
                               });
}

void CDovenmere::BindLeavesTuning(Leaves* leaves, const std::string& type)
{
    ::BindLeavesTuning(leaves, &m_Tuning, type);
}

void CDovenmere::RenderLeaves()
{
    if (!m_pLeavesController || !m_pDeviceManager)
        return;
    m_pDeviceManager->PushStates();
    m_pDeviceManager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    m_pDeviceManager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    m_pDeviceManager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    m_pDeviceManager->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    // Sort keys from the active camera, the farthest drawn first.
    m_pLeavesController->RenderAll();
    m_pDeviceManager->PopStates();
}

void CDovenmere::ReleaseSceneFeatures()
{
    // The flare and the flock's birds belong to the main scene's objects.
    m_pLensFlares.reset();
    m_BirdFlock.ReleaseBirds();
    // Their links point at materials, maps and records of the main scene.
    if (!m_EnvSpecGroups.empty())
        m_Tuning.RemoveParameterLinks("EnvSpecMaterials\\..*");
    m_EnvSpecGroups.clear();
    m_LampGlassObjects.clear();
    if (!m_StreamTransformations.empty())
        m_Tuning.RemoveParameterLinks("Fountain\\.Streams\\..*");
    m_StreamTransformations.clear();
    m_pFountainObject = nullptr;
    m_pFountainReflection = nullptr;
    m_bFountainShowsReflection = false;
    // Out of the scene's map, but still a child of an object of the main scene.
    if (m_pDroppedFountainWater)
    {
        if (Object* parent = m_pDroppedFountainWater->GetParent())
            parent->RemoveChild(m_pDroppedFountainWater);
        delete m_pDroppedFountainWater;
        m_pDroppedFountainWater = nullptr;
    }
    // The leaves delete their branch objects, whose parents live in the main scene.
    if (m_pLeavesController)
    {
        // The wave links point at the leaves objects.
        m_Tuning.RemoveParameterLinks("Leaves\\..*");
        delete m_pLeavesController;
        m_pLeavesController = nullptr;
    }
}
