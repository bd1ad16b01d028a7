/*
 * Darkens scene objects while a chosen point of theirs lies inside hidden convex volumes built
 * from mesh faces. ShadowVolume turns one geometry object's triangles into world-space planes and
 * tests points against them. ShadowedObject keeps the material colours it captured when added and
 * rescales them each frame by an ambient factor and a light factor. ShadowVolumesControl owns both
 * lists, hides each volume object and gives each shadowed mesh its own material copy. On Update it
 * finds the first volume that contains each object's position object, then steps that object's
 * fade toward the volume's minimum factor, or back to full colour.
 */
#include "Engine/Shadows.h"

#include "Engine/DebugInfo.h"
#include "Engine/Effect/Material.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Mesh.h"
#include "Engine/Scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
// One counter for every material copy of every shadowed object.
int g_nShadowMaterialCopies = 0;

// Used after each fade step, so a step that overshoots either end of the range never reaches the
// materials.
float Clamp01(float value)
{
    return std::max(0.0f, std::min(1.0f, value));
}
} // namespace

ShadowVolume::ShadowVolume(GeomObject* object) : m_fMinFactor(0.0f), m_pObject(object)
{
    // Only the count is checked; BuildPlanes still reads every mesh the object has, so an object
    // that gets the warning still gets planes.
    if (object->GetNumMeshes() != 1)
        PrintToLog(&g_Log, "Warning: Shadow volume \"%s\" must contain one mesh, but it has %d.\n",
                   object->GetName().c_str(), static_cast<int>(object->GetNumMeshes()));
    // Planes come from the world matrix as it stands now, so a later move of the object is not
    // seen unless BuildPlanes runs again.
    BuildPlanes();
}

void ShadowVolume::BuildPlanes()
{
    // Both vectors are cleared together and grow in step, so m_Triangles[i] is always the face
    // that gave m_Planes[i]. DrawDebug reads the triangles and Contains reads the planes.
    m_Triangles.clear();
    m_Planes.clear();
    const D3DXMATRIX& world = m_pObject->GetWorldMatrix();
    for (unsigned m = 0; m < m_pObject->GetNumMeshes(); ++m)
    {
        const Mesh* mesh = m_pObject->GetMesh(m);
        if (!mesh || !mesh->GetIndexData())
            continue;
        // GetVertices copies positions only (D3DFVF_XYZ) into this buffer, whose size in bytes
        // comes from the vertex count.
        std::vector<D3DXVECTOR3> positions(mesh->GetNumVertices());
        if (positions.empty())
            continue;
        mesh->GetVertices(positions.data(), static_cast<unsigned>(positions.size() * sizeof(D3DXVECTOR3)),
                          D3DFVF_XYZ);
        const uint16_t* indices = mesh->GetIndexData().get();
        for (uint32_t f = 0; f < mesh->GetNumFaces(); ++f)
        {
            // Each face is three 16-bit indices. A face that names a vertex past the copied count
            // is skipped.
            const uint16_t i0 = indices[f * 3], i1 = indices[f * 3 + 1], i2 = indices[f * 3 + 2];
            if (i0 >= positions.size() || i1 >= positions.size() || i2 >= positions.size())
                continue;
            Triangle t;
            // The corners go to world space first, so the normal and the plane are in world space
            // and Contains takes world positions.
            D3DXVec3TransformCoord(&t.a, &positions[i0], &world);
            D3DXVec3TransformCoord(&t.b, &positions[i1], &world);
            D3DXVec3TransformCoord(&t.c, &positions[i2], &world);
            const D3DXVECTOR3 e1 = t.b - t.a, e2 = t.c - t.a;
            // The normal follows the winding a→b→c as cross(b−a, c−a). Swapping two indices flips
            // it, and that flips which side Contains accepts.
            D3DXVec3Cross(&t.normal, &e1, &e2);
            D3DXVec3Normalize(&t.normal, &t.normal);
            // A face whose unit normal is mostly along z (|z| above 0.8) gives no plane. For
            // example, the top and bottom faces of a prism standing along z add nothing, so the
            // volume stays open at both ends.
            if (std::fabs(t.normal.z) > 0.8f)
                continue;
            D3DXPLANE plane;
            D3DXPlaneFromPointNormal(&plane, &t.a, &t.normal);
            // Normalising makes (a,b,c) unit length, so the distance test below compares planes on
            // one scale and Contains sees signed distances.
            D3DXPlaneNormalize(&plane, &plane);
            bool known = false;
            for (const D3DXPLANE& other : m_Planes)
            {
                const float da = plane.a - other.a, db = plane.b - other.b, dc = plane.c - other.c,
                            dd = plane.d - other.d;
                // Two faces on one plane, such as the two triangles of a quad, give coefficient
                // vectors within 0.001 of each other. Only the first is kept, so each plane is
                // tested once.
                if (std::sqrt(da * da + db * db + dc * dc + dd * dd) < 0.001f)
                {
                    known = true;
                    break;
                }
            }
            if (known)
                continue;
            m_Triangles.push_back(t);
            m_Planes.push_back(plane);
        }
    }
}

// A point counts as inside when it lies on every kept plane or on its normal's side, so the volume
// is an intersection of half-spaces. With no planes nothing rejects, and every point is inside.
bool ShadowVolume::Contains(const D3DXVECTOR3& point) const
{
    for (const D3DXPLANE& plane : m_Planes)
        if (plane.a * point.x + plane.b * point.y + plane.c * point.z + plane.d < 0.0f)
            return false;
    return true;
}

// triangle is an index into m_Triangles, or -1 for all of them; an index past the end draws
// nothing.
void ShadowVolume::DrawDebug(int triangle)
{
    CDebugInfo* debug = CDebugInfo::GetInstance();
    for (int i = 0; i < static_cast<int>(m_Triangles.size()); ++i)
    {
        if (triangle != -1 && triangle != i)
            continue;
        const Triangle& t = m_Triangles[i];
        const D3DXVECTOR3 centre = (t.a + t.b + t.c) / 3.0f;
        const D3DXCOLOR white(1, 1, 1, 1);
        // The centre box and a 1500-unit arrow along the normal show the side that Contains
        // accepts. The corner boxes are red for a, green for b and blue for c, which shows the
        // winding.
        debug->AddBox(centre, 200, 200, 200, white);
        debug->AddArrow(centre, centre + t.normal * 1500.0f, 50.0f, 200.0f, white);
        debug->AddBox(t.a, 200, 200, 200, D3DXCOLOR(1, 0, 0, 1));
        debug->AddBox(t.b, 200, 200, 200, D3DXCOLOR(0, 1, 0, 1));
        debug->AddBox(t.c, 200, 200, 200, D3DXCOLOR(0, 0, 1, 1));
    }
}

// Both factors start at 1 and the fade time at 1 second, so the object begins at full colour. The
// first mesh's material colours become the base that UpdateFade scales; with no meshes, or no
// material there, the base is all zeros.
ShadowedObject::ShadowedObject(GeomObject* object, Object* position)
    : m_pObject(object), m_pPosition(position), m_fFadeTime(1.0f), m_fAmbientFactor(1.0f), m_fLightFactor(1.0f),
      m_fMinFactorCap(1.0f)
{
    D3DMATERIAL9 colours = {};
    if (object->GetNumMeshes() > 0 && object->GetMesh(0)->GetMaterial())
        colours = object->GetMesh(0)->GetMaterial()->GetColours();
    m_Captured = m_Current = colours;
}

std::string ShadowedObject::GetName() const
{
    return m_pObject->GetName();
}

void ShadowedObject::UpdateFade(float step, float target, bool inside)
{
    // The target can never exceed this object's own cap, which starts at 1.
    const float t = std::max(0.0f, std::min(m_fMinFactorCap, target));
    const float T = m_fFadeTime;
    if (inside)
    {
        // Already in the shadowed state: nothing moves and the materials are not rewritten.
        if (m_fAmbientFactor == t && m_fLightFactor == 0.0f)
            return;
        if (T <= 0.0f)
        {
            // No fade time: the change is immediate.
            m_fAmbientFactor = t;
            m_fLightFactor = 0.0f;
        }
        else
        {
            // The ambient rate makes the longer of the two trips (from 1 down to t, or from 0 up
            // to t) take T seconds. Example: T = 2, t = 0.25, step = 0.1 gives a = max(0.375,
            // 0.125) × 0.1 = 0.0375 and l = 0.05. Ambient (1 → 0.25) and light (1 → 0) then both
            // arrive after 20 steps.
            const float a = std::max((1.0f - t) / T, t / T) * step;
            const float l = step / T;
            // Factors are not negative after the clamp, so this is the distance to t. Within one
            // step, the factor snaps onto t rather than stepping past it.
            if (std::fabs(std::fabs(t) - std::fabs(m_fAmbientFactor)) <= a)
                m_fAmbientFactor = t;
            else
                m_fAmbientFactor += m_fAmbientFactor < t ? a : -a;
            // Light may drop below 0 here; the clamp below brings it back to 0.
            m_fLightFactor -= l;
        }
    }
    else
    {
        // Already back at full colour: skip, as above.
        if (m_fAmbientFactor == 1.0f && m_fLightFactor == 1.0f)
            return;
        if (T <= 0.0f)
            m_fAmbientFactor = m_fLightFactor = 1.0f;
        else
        {
            const float a = std::max((1.0f - t) / T, t / T) * step;
            const float l = step / T;
            // Outside, Update passes a target of 1, so with a cap of 1, a = step/T, the same as l.
            // From ambient 0.25 with T = 2, the climb back takes 1.5 s, and the last step snaps to
            // 1.
            m_fAmbientFactor = 1.0f - m_fAmbientFactor < a ? 1.0f : m_fAmbientFactor + a;
            m_fLightFactor = 1.0f - m_fLightFactor < l ? 1.0f : m_fLightFactor + l;
        }
    }
    m_fAmbientFactor = Clamp01(m_fAmbientFactor);
    m_fLightFactor = Clamp01(m_fLightFactor);
    // Each colour is the captured one times a factor, never the current one, so repeated steps
    // don't compound. Alpha is copied unscaled.
    auto scale = [](D3DCOLORVALUE& out, const D3DCOLORVALUE& in, float factor) {
        out.r = in.r * factor;
        out.g = in.g * factor;
        out.b = in.b * factor;
        out.a = in.a;
    };
    // Diffuse and specular follow the light factor, while ambient and emissive follow the ambient
    // factor. In shadow, direct lighting fades to nothing and ambient settles at the target.
    scale(m_Current.Diffuse, m_Captured.Diffuse, m_fLightFactor);
    scale(m_Current.Specular, m_Captured.Specular, m_fLightFactor);
    scale(m_Current.Ambient, m_Captured.Ambient, m_fAmbientFactor);
    scale(m_Current.Emissive, m_Captured.Emissive, m_fAmbientFactor);
    m_Current.Power = m_Captured.Power;
    // Every mesh gets the same colours, scaled from mesh 0's capture. Each mesh holds its own copy
    // made in AddShadowedObject, so other objects that share the source material are untouched.
    for (unsigned i = 0; i < m_pObject->GetNumMeshes(); ++i)
        if (Material* material = m_pObject->GetMesh(i)->GetMaterial())
            material->SetColours(m_Current);
}

ShadowVolumesControl::ShadowVolumesControl(Scene* scene) : m_pScene(scene), m_Timer(1.0f, 0.0f, GetGlobalTimer())
{
    m_Timer.SetTime(0.0f);
}

ShadowVolumesControl::~ShadowVolumesControl()
{
    // The control owns every volume and shadowed object it created. The material copies were given
    // to the scene and are not freed here.
    for (auto& group : m_Groups)
        for (ShadowVolume* volume : group)
            delete volume;
    for (ShadowedObject* object : m_Objects)
        delete object;
}

bool ShadowVolumesControl::AddShadowVolume(const std::string& name)
{
    GeomObject* object = m_pScene ? m_pScene->GetGeomObject(name) : nullptr;
    if (!object)
    {
        PrintToLog(&g_Log, "Error: trying to add NULL as shadow volume. Volume name: \"%s\"\n", name.c_str());
        return false;
    }
    // Hidden with its geometry children.
    object->SetVisible(false, true);
    // The planes are built from the object's current world matrix.
    ShadowVolume* volume = new ShadowVolume(object);
    // Resizing to 1 keeps a single group, so every volume added here goes to group 0, and
    // SetFadeTime(0, …) and SetMinFactor(0, …) reach all of them.
    m_Groups.resize(1);
    m_Groups[0].push_back(volume);
    return true;
}

void ShadowVolumesControl::AddShadowedObject(const std::string& name, const std::string& positionName)
{
    GeomObject* object = m_pScene ? m_pScene->GetGeomObject(name) : nullptr;
    Object* position = m_pScene ? m_pScene->FindObject(positionName, 3) : nullptr;
    if (!object)
    {
        PrintToLog(&g_Log, "Error: trying to add NULL as shadowed object. Object name: \"%s\"\n", name.c_str());
        return;
    }
    if (!position)
    {
        PrintToLog(&g_Log, "Error: trying to add NULL as position object. Object name: \"%s\"\n",
                   positionName.c_str());
        return;
    }
    for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
    {
        Mesh* mesh = object->GetMesh(i);
        Material* source = mesh->GetMaterial();
        char suffix[32];
        // One counter across all objects keeps names apart. If the third copy made overall is of
        // material "Rock", it is named "Rock_ShadVol03"; %02i pads to two digits but allows more.
        std::snprintf(suffix, sizeof(suffix), "_ShadVol%02i", ++g_nShadowMaterialCopies);
        Material* copy = source ? new Material(*source, source->GetName() + suffix) : new Material();
        if (!source)
            copy->SetName(std::string("Material") + suffix);
        // Copies start with white diffuse and ambient and every other colour zero. The
        // ShadowedObject is built only after this loop, so these are the colours it captures and
        // fades from.
        D3DMATERIAL9 colours = {};
        colours.Diffuse = D3DXCOLOR(1, 1, 1, 1);
        colours.Ambient = D3DXCOLOR(1, 1, 1, 1);
        copy->SetColours(colours);
        mesh->SetMaterial(copy);
        m_pScene->AddMaterial(copy);
    }
    m_Objects.push_back(new ShadowedObject(object, position));
}

void ShadowVolumesControl::Update()
{
    // One elapsed time per call serves every object, so all fades advance by the same step.
    const float step = static_cast<float>(m_Timer.GetElapsedTime());
    for (ShadowedObject* object : m_Objects)
    {
        // The test point is the position object's world position, not the shadowed geometry
        // itself.
        const D3DXVECTOR3 p = *object->GetPositionObject()->GetWorldPosition();
        bool inside = false;
        float target = 1.0f;
        // Groups are scanned in order and the first containing volume wins. The break leaves the
        // inner loop, and !inside stops the outer one.
        for (size_t g = 0; g < m_Groups.size() && !inside; ++g)
            for (ShadowVolume* volume : m_Groups[g])
                if (volume->Contains(p))
                {
                    // The volume's factor, clamped to [0, 1], becomes the target that the object
                    // fades toward.
                    target = std::max(0.0f, std::min(1.0f, volume->GetMinFactor()));
                    // A group without a fade time of its own fades at once.
                    object->SetFadeTime(g < m_FadeTimes.size() ? m_FadeTimes[g] : 0.0f);
                    inside = true;
                    break;
                }
        // This runs for every object each frame, inside or not, so objects that have left all
        // volumes fade back up.
        object->UpdateFade(step, target, inside);
    }
}

void ShadowVolumesControl::SetFadeTime(unsigned group, float seconds)
{
    // Setting group 3 first grows the list to four entries, with 0 for groups 0 to 2, so those
    // groups fade at once.
    if (m_FadeTimes.size() <= group)
        m_FadeTimes.resize(group + 1, 0.0f);
    m_FadeTimes[group] = seconds;
}

void ShadowVolumesControl::SetMinFactor(unsigned group, float factor)
{
    // Groups with no volumes yet are ignored. The factor is stored per volume, so volumes added
    // later start at 0.
    if (group < m_Groups.size())
        for (ShadowVolume* volume : m_Groups[group])
            volume->SetMinFactor(factor);
}

void ShadowVolumesControl::SetObjectMinFactor(const std::string& name, float factor)
{
    if (ShadowedObject* object = FindShadowedObject(name))
        object->SetMinFactor(factor);
}

// Linear search by object name, returning the first match across groups.
ShadowVolume* ShadowVolumesControl::FindVolume(const std::string& name) const
{
    for (const auto& group : m_Groups)
        for (ShadowVolume* volume : group)
            if (volume->GetObject()->GetName() == name)
                return volume;
    return nullptr;
}

ShadowedObject* ShadowVolumesControl::FindShadowedObject(const std::string& name) const
{
    for (ShadowedObject* object : m_Objects)
        if (object->GetObject()->GetName() == name)
            return object;
    return nullptr;
}

// The total across all groups, counted the same way as the flat index DrawDebug takes.
int ShadowVolumesControl::GetVolumeCount() const
{
    int count = 0;
    for (const auto& group : m_Groups)
        count += static_cast<int>(group.size());
    return count;
}

// volume is a flat index counted across all groups in order, and -1 draws every volume. triangle
// is passed on unchanged.
void ShadowVolumesControl::DrawDebug(int volume, int triangle)
{
    int index = 0;
    for (auto& group : m_Groups)
        for (ShadowVolume* v : group)
        {
            if (volume == -1 || volume == index)
                v->DrawDebug(triangle);
            ++index;
        }
}
