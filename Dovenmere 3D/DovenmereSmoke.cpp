// Textured smoke: billboards drawn after the main pass with their own material copies, a texture
// that scrolls along v and a noise modifier that bends them, each with its own phase.
#include "Dovenmere.h"

#include <Engine/BoundedRegex.h>
#include <Engine/GeomObject.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Modifiers.h>
#include <Engine/ObjectModifier.h>
#include <Engine/StringFormat.h>
#include <Engine/TexMap.h>
#include <Engine/TuningControl.h>

#include <vector>

// A private copy of the first mesh's material under the name; null without a first mesh or material.
Material* CDovenmere::GivePrivateMaterial(GeomObject* object, const std::string& suffix)
{
    // Returns null when there is no object, no meshes, no first mesh or no material on that mesh.
    // Past this check, GetMesh(0) and its material can be used without further checks.
    if (!object || object->GetNumMeshes() == 0 || !object->GetMesh(0) || !object->GetMesh(0)->GetMaterial())
        return nullptr;
    Mesh* mesh = object->GetMesh(0);
    Material* source = mesh->GetMaterial();
    // The copy's name is the source name plus the suffix; a material "Smoke" with suffix "_03"
    // gives "Smoke_03".
    Material* copy = new Material(*source, source->GetName() + suffix);
    // The entry keeps the mesh, its original material and sole ownership of the copy.
    // ReleasePrivateMaterials uses it to put the original back, and clearing the list destroys the
    // copy.
    m_PrivateMaterials.push_back({mesh, source, std::unique_ptr<Material>(copy)});
    mesh->SetMaterial(copy);
    return copy;
}

// With no private materials, nothing is unlinked. Otherwise the tuning links go first, because
// their lambdas hold map pointers inside the copies. Each mesh that still shows its copy gets its
// source back, and clearing the list then frees every copy.
void CDovenmere::ReleasePrivateMaterials()
{
    if (m_PrivateMaterials.empty())
        return;
    // Only the Alpha and TextureAnim_Speed links are removed by this pattern. The
    // "SmokeTextured.Noise." links stay registered.
    m_Tuning.RemoveParameterLinks("SmokeTextured\\.(Alpha|TextureAnim_Speed\\..*)");
    for (PrivateMaterial& material : m_PrivateMaterials)
        if (material.mesh->GetMaterial() == material.copy.get())
            material.mesh->SetMaterial(material.source);
    m_PrivateMaterials.clear();
}

void CDovenmere::InitTexturedSmoke()
{
    // The capture is the text after "bb_Smoke"; "bb_SmokeA_2" yields the group "A_2".
    const CBoundedRegex groupPattern("bb_Smoke(\\w+_\\w+)");
    const std::string prefix = "SmokeTextured.Noise.";
    // The phase starts somewhere in [-100, 100], and each object adds 10 to 100 more. Phases
    // therefore strictly increase in visiting order and no two objects share one.
    float phase = RandomFloat(-100.0f, 100.0f);
    // Pre-incremented below, so the first object's material gets "_01", the second "_02", and so
    // on.
    int number = 0;
    ForEachGeomObject(m_pMainScene, "bb_Smoke.*", [&](GeomObject* object) {
        m_SmokeObjects.push_back(object);
        object->SetVisible(false, true);
        // A billboard without meshes has no material to scroll or fade.
        Material* material = GivePrivateMaterial(object, FormatString("_%02i", ++number));
        // Source alpha over inverse source alpha blends each billboard over what is behind it.
        // With depth writes off, overlapping smoke billboards do not hide one another.
        object->SetSrcBlend(D3DBLEND_SRCALPHA);
        object->SetDestBlend(D3DBLEND_INVSRCALPHA);
        object->SetZWriteEnable(FALSE);
        object->SetFogColor(0);
        Map* diffuse = material ? material->GetMap(MapKind_Diffuse) : nullptr;
        // Makes sure "SmokeTextured.Alpha" exists, defaulting to 1.0, before any link to it is
        // added.
        m_Tuning.GetValuePtrWithDefault(1.0f, "SmokeTextured.Alpha");
        if (DiffuseMap* map = dynamic_cast<DiffuseMap*>(diffuse))
            m_Tuning.AddParameterLink("SmokeTextured.Alpha", [map](float value) {
                // The value is scaled to 0–255 and masked to 8 bits: 1.0 gives 255 and 0.5 gives
                // 127. A value above 1 wraps, so 1.2 gives 306 & 0xFF = 50.
                map->SetAlpha(static_cast<uint8_t>(static_cast<int>(value * 255.0f) & 0xFF));
            });

        // The shared_ptr in m_NoiseModifiers keeps each modifier alive. The raw pointer handed to
        // the object and to the lambdas stays valid while the vector holds it.
        m_NoiseModifiers.push_back(std::make_shared<MaxNoiseModifier>());
        MaxNoiseModifier* noise = m_NoiseModifiers.back().get();
        object->AddModifier(noise);
        // Every smoke object links to the same Noise.* keys, so one tuning value drives all the
        // modifiers at once.
        m_Tuning.AddParameterLink(prefix + "Scale", [noise](float value) { noise->SetScale(value); });
        m_Tuning.AddParameterLink(prefix + "Frequency", [noise](float value) { noise->SetFrequency(value); });
        noise->SetDistanceWeighting(true);
        m_Tuning.AddParameterLink(prefix + "Strength",
                                  [noise](float value) { noise->m_Amplitude = D3DXVECTOR3(value, 0.0f, 0.0f); });
        phase += RandomFloat(10.0f, 100.0f);
        noise->SetPhase(phase);
        m_Tuning.AddParameterLink(prefix + "NoiseMove_Speed",
                                  [noise](float value) { noise->SetDrift(D3DXVECTOR3(0.0f, 0.0f, -1.0f), value); });

        // An object whose name does not match the pattern falls into group "1_1".
        std::string group = "1_1";
        std::vector<std::string> match;
        // A successful match gives two entries: the whole match and the one capture group.
        if (groupPattern.Match(object->GetName(), &match) && match.size() == 2)
            group = match[1];
        // The speed key is per group, so every billboard of a group scrolls at the same v speed.
        // Each call builds fresh default transformation parameters, with only scrollSpeedV set.
        if (diffuse)
            m_Tuning.AddParameterLink("SmokeTextured.TextureAnim_Speed." + group, [diffuse](float value) {
                TextureTransformationParameters parameters;
                parameters.scrollSpeedV = value;
                diffuse->SetTextureTransformation(parameters, 0.0f);
            });
    });
}
