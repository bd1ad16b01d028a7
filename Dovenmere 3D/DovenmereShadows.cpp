// The people's soft shadows: the bridge volumes in which they fade out, the shadow picture drawn
// from the shadow camera, blurred and projected onto the receivers; and the shadow boxes that
// fade the lighting of the objects inside them.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/Shadows.h>
#include <Engine/EngineHelpers.h>
#include <Engine/Unit.h>
#include <Engine/UnitController.h>
#include <Engine/UnitManager.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

// Draws each unit's shadow casters into a grey shadow target from the shadow camera, blurs that
// target only around the casters, and projects the result onto cloned receiver objects. The bridge
// volumes from InitBridgeVolume and the shadow-box control from InitShadowBoxes set each caster's
// strength: its ambient colour moves from the shadow colour towards the background grey.
// LinkUnitShadow can only attach a shadow box to a caster that AddShadowCaster has already stored,
// so InitProjectionShadows has to run before InitShadowBoxes. The static tuning values are shared
// by all instances, are read on the first render, and stay as read because DeleteShadows leaves
// their flags set.
bool CDovenmere::s_bShadowColourRead = false;
// Filled from Shadow.Color.R/G/B on the first shadow picture; later changes to those tuning values
// do not reach it.
float CDovenmere::s_ShadowColour[3] = {0.0f, 0.0f, 0.0f};
bool CDovenmere::s_bBridgeFadeRead = false;
// Read once from Shadow.BridgeFadeDistance on the first drawn caster, and then handed to
// BridgeShadowStrength for every caster.
float CDovenmere::s_fBridgeFadeDistance = 0.0f;

namespace
{
// The grey a unit fades to: one step below the cleared target's 128.
const float FadedGrey = 0.499f;

// Clamps to 0..255 and rounds: 0.5 gives 128 and FadedGrey gives 127.745, truncated to 127.
DWORD ColourByte(float value)
{
    if (value >= 1.0f)
        return 255;
    if (value <= 0.0f)
        return 0;
    return static_cast<DWORD>(value * 255.0f + 0.5f);
}
} // namespace

// Collects every geometry object among the descendants of the mesh object's parent, so the mesh
// and its siblings cast together. shadowedObject stays null until LinkUnitShadow sets it.
ShadowCaster::ShadowCaster(CUnit* casterUnit, Object* meshObject) : unit(casterUnit), shadowedObject(nullptr)
{
    Object* parent = meshObject ? meshObject->GetParent() : nullptr;
    if (!parent)
    {
        // Without a parent the mesh object alone casts the shadow.
        if (meshObject && meshObject->GetType() == 0)
            objects.push_back(static_cast<GeomObject*>(meshObject));
        return;
    }
    parent->ForEachDescendant([this](Object* object) {
        // Type 0 is treated as a geometry object here and above, and the static_cast depends on
        // that.
        if (object->GetType() == 0)
            objects.push_back(static_cast<GeomObject*>(object));
    });
}

// Returns 0 when p is inside any volume, meaning its distance to every tested plane is at least 0.
// Otherwise it returns nearest / fadeDistance, capped at 1. nearest is the smallest distance among
// the planes passed before a volume's first negative plane. Example: distances 3, 5, -2 and a fade
// distance of 10 give 0.3.
float CDovenmere::BridgeShadowStrength(const D3DXVECTOR3& p, const std::vector<std::vector<D3DXPLANE>>& volumes,
                                       float fadeDistance)
{
    float nearest = 1000000.0f;
    for (const std::vector<D3DXPLANE>& planes : volumes)
    {
        float smallest = FLT_MAX;
        bool inside = true;
        // Only the first BridgeVolumePlanes planes are tested. An empty plane list would count as
        // inside, but InitBridgeVolume never stores one that short.
        for (size_t i = 0; i < planes.size() && i < BridgeVolumePlanes; ++i)
        {
            const D3DXPLANE& plane = planes[i];
            const float distance = plane.a * p.x + plane.b * p.y + plane.c * p.z + plane.d;
            if (distance < 0.0f)
            {
                // If the very first plane is already negative, smallest is still FLT_MAX and this
                // volume leaves nearest unchanged.
                nearest = std::min(nearest, smallest);
                inside = false;
                break;
            }
            smallest = std::min(smallest, distance);
        }
        if (inside)
            return 0.0f;
    }
    // A fade distance of zero or less gives 1 everywhere outside the volumes, because nearest is
    // never negative.
    return nearest < fadeDistance ? nearest / fadeDistance : 1.0f;
}

D3DCOLOR CDovenmere::ShadowCasterColour(float s, const float colour[3])
{
    const DWORD r = ColourByte(colour[0] * s + (1.0f - s) * FadedGrey);
    const DWORD g = ColourByte(colour[1] * s + (1.0f - s) * FadedGrey);
    const DWORD b = ColourByte(colour[2] * s + (1.0f - s) * FadedGrey);
    // (1 - s) + s comes to 1 or within rounding of it, so alpha is 255 for any finite s.
    const DWORD a = ColourByte((1.0f - s) + s);
    return a << 24 | r << 16 | g << 8 | b;
}

void CDovenmere::InitBridgeVolume()
{
    // Each matching object is hidden whether or not its volume is kept.
    ForEachGeomObject(m_pMainScene, "Bridge_volume.*", [this](GeomObject* object) {
        std::vector<D3DXPLANE> planes;
        const D3DXMATRIX& world = object->GetWorldMatrix();
        for (unsigned int m = 0; m < object->GetNumMeshes(); ++m)
        {
            // Each mesh is one face: its first vertex's position and normal give the plane.
            const Mesh* mesh = object->GetMesh(m);
            // The layout assumed here is position in floats 0 to 2 and normal in floats 3 to 5. A
            // stride below 24 bytes copies less and leaves the rest of the array zero.
            float vertex[6] = {};
            const BYTE* data = mesh->GetVertexData().get();
            if (data && mesh->GetNumVertices() > 0)
                std::memcpy(vertex, data, std::min<size_t>(sizeof(vertex), mesh->GetStride()));
            D3DXVECTOR3 point, normal;
            const D3DXVECTOR3 position(vertex[0], vertex[1], vertex[2]), direction(vertex[3], vertex[4], vertex[5]);
            D3DXVec3TransformCoord(&point, &position, &world);
            D3DXVec3TransformNormal(&normal, &direction, &world);
            D3DXVec3Normalize(&normal, &normal);
            // Outward normals: the inside is the side of non-negative distance. Floors and roofs add nothing.
            const D3DXVECTOR3 inward = -normal;
            D3DXPLANE plane;
            // Building the plane from the negated outward normal makes the distance positive on
            // the inner side, which is the side BridgeShadowStrength tests for.
            D3DXPlaneFromPointNormal(&plane, &point, &inward);
            // The test uses the normalised world normal, so a face whose normal is more than 0.1
            // along z is dropped as a floor or roof.
            if (std::fabs(normal.z) < 0.1f)
                planes.push_back(plane);
        }
        // A volume with more upright faces than BridgeVolumePlanes is kept, but only its first
        // BridgeVolumePlanes planes are ever tested.
        if (planes.size() < BridgeVolumePlanes)
            PrintToLog(&g_Log, "Warning: Bridge volume \"%s\" has %d upright faces, but it needs %d; it is ignored.\n",
                       object->GetName().c_str(), static_cast<int>(planes.size()), static_cast<int>(BridgeVolumePlanes));
        else
            m_BridgeVolumes.push_back(planes);
        object->SetVisible(false, true);
    });
}

void CDovenmere::InitProjectionShadows()
{
    float width = *m_Tuning.GetValuePtr("Shadow.Texture.Width");
    float height = *m_Tuning.GetValuePtr("Shadow.Texture.Height");
    // Any quality other than 1 halves the size, so 1024 becomes 512. At quality 1 a failed
    // creation is retried at half size.
    if (m_nHighShadowQuality != 1)
    {
        width *= 0.5f;
        height *= 0.5f;
    }
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    HRESULT hr = m_ShadowTarget.Create(m_pd3dDevice, false, static_cast<uint32_t>(std::max(w, 0)),
                                       static_cast<uint32_t>(std::max(h, 0)), D3DFMT_UNKNOWN);
    if (FAILED(hr) && m_nHighShadowQuality == 1)
        hr = m_ShadowTarget.Create(m_pd3dDevice, false, static_cast<uint32_t>(std::max(w / 2, 0)),
                                   static_cast<uint32_t>(std::max(h / 2, 0)), D3DFMT_UNKNOWN);
    // Without a valid target nothing else is set up, and RenderProjectionShadows returns at its
    // first check.
    if (!m_ShadowTarget.IsValid())
        return;

    m_pShadowCamera = m_pMainScene->GetCamera("Cam_shadow01");
    if (!m_pShadowCamera)
    {
        PrintToLog(&g_Log, "Error: no shadow camera \"Cam_shadow01\"; the projection shadows are off.\n");
        m_bProjectionShadows = false;
        return;
    }
    Camera* camera = m_pShadowCamera;
    // These links hold the raw camera pointer; DeleteShadows removes them before it clears
    // m_pShadowCamera.
    m_Tuning.AddParameterLink("Shadow.CameraFov", [camera](float value) { camera->SetFov(value); });
    m_Tuning.AddParameterLink("Shadow.AspectRatio", [camera](float value) { camera->SetAspect(value); });

    // Black diffuse with white ambient means that, under fixed-function lighting, the drawn colour
    // comes from the D3DRS_AMBIENT state each caster sets.
    m_pShadowMaterial.reset(new Material());
    m_pShadowMaterial->SetName("ShadowMaterial");
    D3DMATERIAL9 colours = {};
    colours.Diffuse = D3DXCOLOR(0, 0, 0, 1);
    colours.Ambient = D3DXCOLOR(1, 1, 1, 1);
    m_pShadowMaterial->SetColours(colours);

    const int size = static_cast<int>(*m_Tuning.GetValuePtr("Shadow.Blur.ResultTextureSize"));
    // The blur takes the texture when it is constructed, so the texture must exist by this point.
    if (!m_ShadowTarget.GetTexture())
        m_ShadowTarget.CreateRenderTarget();
    m_pShadowBlur.reset(new CRandomBlur(m_pd3dDevice, m_ShadowTarget.GetTexture(), size, size, false));

    m_pProjectionShadows.reset(new ProjectionShadows(m_pMainScene));
    m_pProjectionShadows->SetCamera(m_pMainScene->GetActiveCamera());
    m_pProjectionShadows->SetProjectionCamera(m_pShadowCamera);

    // The first blur pass runs here; if it yields no texture, the projection shadows are turned
    // off, although the object built above stays.
    IDirect3DTexture9* blurred = m_pShadowBlur->Render();
    if (!blurred)
    {
        m_bProjectionShadows = false;
        return;
    }
    m_pProjectionShadows->SetTexture(blurred);
    m_pProjectionShadows->Validate();

    // The receivers: plain copies of the listed objects, without their light, alpha and
    // environment maps; their children stay out.
    std::vector<std::string> lines;
    // Empty lines and names not in the scene are skipped. A name listed twice is cloned twice.
    LoadTextLines("shadowed.txt", lines);
    for (const std::string& line : lines)
    {
        GeomObject* source = line.empty() ? nullptr : m_pMainScene->GetGeomObject(line);
        if (!source)
            continue;
        GeomObject* receiver = source->Clone("ShadowedObject", m_pMainScene, nullptr, 0, false, false, false);
        for (unsigned int m = 0; m < receiver->GetNumMeshes(); ++m)
        {
            Material* material = receiver->GetMesh(m)->GetMaterial();
            if (!material)
                continue;
            for (int kind : {MapKind_Light, MapKind_Alpha, MapKind_EnvAlpha, MapKind_Environment, MapKind_Bump})
                if (material->IsMapUsed(kind))
                    material->SetMapUsed(kind, false);
        }
        // The receivers stay in m_ShadowReceivers until DeleteShadows clears it.
        m_ShadowReceivers.emplace_back(receiver);
        m_pProjectionShadows->AddShadowedObject(receiver);
    }
    // Every unit casts, also outside the main camera's view.
    if (UnitManager* manager = m_pUnitController ? m_pUnitController->GetUnitManager() : nullptr)
        for (int i = 0; i < manager->GetUnitCount(); ++i)
        {
            CUnit* unit = manager->GetUnitAt(i);
            unit->EnableFrustumCulling(false);
            // Casters are stored in unit index order; a unit without a mesh object gets a caster
            // with no objects.
            AddShadowCaster(unit, unit->GetMeshObject());
        }
}

// Must come before LinkUnitShadow for the same unit, or that unit's caster never gets its shadow
// box.
void CDovenmere::AddShadowCaster(CUnit* unit, Object* meshObject)
{
    m_ShadowCasters.emplace_back(unit, meshObject);
}

// The shadow picture is grey except where the casters were drawn: the blur works
// only there. A skinned mesh's vertex is a weighted mean of its bind-pose place
// moved by each of its bones, so it lies within the boxes of the mesh's
// bind-pose box as each bone moves it. A skinned mesh without bones leaves the
// blur unbounded.
void CDovenmere::BoundShadowBlur()
{
    // The view and projection are whatever the wrapper holds at this point.
    // RenderProjectionShadows calls this inside the shadow picture, after the shadow camera's
    // Apply.
    const D3DXMATRIX view(m_pDeviceManager->GetTransformSlot(D3DTS_VIEW));
    const D3DXMATRIX projection(m_pDeviceManager->GetTransformSlot(D3DTS_PROJECTION));
    D3DXMATRIX viewProjection;
    D3DXMatrixMultiply(&viewProjection, &view, &projection);
    m_pShadowBlur->BeginSourceBounds(false);
    for (ShadowCaster& caster : m_ShadowCasters)
        for (GeomObject* object : caster.objects)
            for (unsigned int m = 0; m < object->GetNumMeshes(); ++m)
            {
                Mesh* mesh = object->GetMesh(m);
                D3DXVECTOR3 low, high;
                if (mesh->GetSkinData().empty())
                {
                    // An unskinned mesh uses its bind box carried into world space by the object's
                    // matrix.
                    const D3DXMATRIX& world = object->GetWorldMatrix();
                    low = mesh->GetTransformedMin(world);
                    high = mesh->GetTransformedMax(world);
                }
                else
                {
                    // The device's bone matrices. A mesh skinned on the processor moves by
                    // its modifier's palette instead, which starts from the bones' and the
                    // owner's places when the modifier was set up: the same matrices as long
                    // as that was the bind pose.
                    if (!mesh->AreBonesResolved())
                        mesh->ResolveBones();
                    if (mesh->GetBoneObjects().empty())
                    {
                        m_pShadowBlur->ClearSourceBounds();
                        return;
                    }
                    // The box starts inverted, so the first corner sets both low and high.
                    low = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
                    high = -low;
                    const D3DXVECTOR3& bindLow = mesh->GetBoundingBoxMin();
                    const D3DXVECTOR3& bindHigh = mesh->GetBoundingBoxMax();
                    for (size_t k = 0; k < mesh->GetBoneObjects().size(); ++k)
                    {
                        const D3DXMATRIX moved = mesh->GetBoneMatrix(k);
                        for (int i = 0; i < 8; ++i)
                        {
                            // The bits of i choose the corner: 5 is binary 101, which takes high
                            // x, low y and high z. Each bone moves all eight corners.
                            const D3DXVECTOR3 corner(i & 1 ? bindHigh.x : bindLow.x, i & 2 ? bindHigh.y : bindLow.y,
                                                     i & 4 ? bindHigh.z : bindLow.z);
                            D3DXVECTOR3 point;
                            D3DXVec3TransformCoord(&point, &corner, &moved);
                            D3DXVec3Minimize(&low, &low, &point);
                            D3DXVec3Maximize(&high, &high, &point);
                        }
                    }
                }
                // A single box the blur cannot take clears every bound gathered so far, leaving
                // the whole picture to the unbounded blur.
                if (!m_pShadowBlur->AddSourceBox(low, high, viewProjection))
                {
                    m_pShadowBlur->ClearSourceBounds();
                    return;
                }
            }
}

void CDovenmere::RenderProjectionShadows()
{
    if (!m_ShadowTarget.IsValid() || !m_pProjectionShadows || !m_pDeviceManager)
        return;
    // When the target cannot begin, the casters are not drawn, but the blur and projection below
    // still run on the target's texture.
    const bool drawing = SUCCEEDED(m_ShadowTarget.BeginRender(true));
    if (drawing)
    {
        if (m_pShadowCamera)
            m_pShadowCamera->Apply(m_pd3dDevice);
        if (!s_bShadowColourRead)
        {
            s_bShadowColourRead = true;
            s_ShadowColour[0] = *m_Tuning.GetValuePtr("Shadow.Color.R");
            s_ShadowColour[1] = *m_Tuning.GetValuePtr("Shadow.Color.G");
            s_ShadowColour[2] = *m_Tuning.GetValuePtr("Shadow.Color.B");
        }
        m_pDeviceManager->FlushClearStates();
        // The 0x80808080 grey is the background that FadedGrey sits one step below.
        m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0x80808080, 1.0f, 0);
        // The meshes and their materials bind through the wrapper: within the picture it drops
        // what the device already holds.
        {
            CBindingScope bindings(m_pDeviceManager);
            for (ShadowCaster& caster : m_ShadowCasters)
            {
                if (!s_bBridgeFadeRead)
                {
                    s_bBridgeFadeRead = true;
                    s_fBridgeFadeDistance = *m_Tuning.GetValuePtr("Shadow.BridgeFadeDistance");
                }
                // A caster without a unit is measured at the origin.
                const D3DXVECTOR3 position = caster.unit ? caster.unit->GetWorldPosition() : D3DXVECTOR3(0, 0, 0);
                float s = BridgeShadowStrength(position, m_BridgeVolumes, s_fBridgeFadeDistance);
                // Deep in a shadow box the unit's shadow fades with its diffuse lighting.
                if (caster.shadowedObject)
                    s *= caster.shadowedObject->GetLightFactor();
                const D3DCOLOR colour = ShadowCasterColour(s, s_ShadowColour);
                m_pDeviceManager->SetRenderState(D3DRS_AMBIENT, colour);
                for (GeomObject* object : caster.objects)
                    for (unsigned int m = 0; m < object->GetNumMeshes(); ++m)
                    {
                        Mesh* mesh = object->GetMesh(m);
                        Material* own = mesh->GetMaterial();
                        object->SetAmbientColor(colour);
                        // A hardware-skinned mesh takes the skin shadow material when one exists;
                        // any other mesh takes the plain shadow material.
                        Material* shadow = mesh->IsHardwareSkinningEnabled() && m_pSkinShadowMaterial
                                               ? m_pSkinShadowMaterial.get()
                                               : m_pShadowMaterial.get();
                        mesh->SetMaterial(shadow);
                        m_pDeviceManager->SetPixelShader(nullptr);
                        object->RenderMesh(m_pd3dDevice, m);
                        // The mesh's own material is put back right after its draw, so every other
                        // pass still sees it.
                        mesh->SetMaterial(own);
                        object->EnableAmbient(false, false);
                    }
            }
        }
        // Bounds are gathered while the shadow camera's transforms are still in force.
        if (m_pShadowBlur)
            BoundShadowBlur();
        m_ShadowTarget.EndRender();
    }
    else if (m_pShadowBlur)
        m_pShadowBlur->ClearSourceBounds(); // the picture of an earlier frame

    if (m_pShadowBlur)
    {
        if (!m_ShadowTarget.GetTexture())
            m_ShadowTarget.CreateRenderTarget();
        m_pShadowBlur->SetSource(m_ShadowTarget.GetTexture());
        m_pShadowBlur->SetTotalBlur(static_cast<int>(*m_Tuning.GetValuePtr("Shadow.Blur.TotalBlur")));
    }
    // The active camera is applied again so that everything drawn afterwards uses the main view.
    Camera* active = m_pMainScene->GetActiveCamera();
    if (active)
        active->Apply(m_pd3dDevice);
    m_pProjectionShadows->SetTexture(m_pShadowBlur ? m_pShadowBlur->Render() : nullptr);
    m_pProjectionShadows->SetCamera(active);
    // The matrices are updated only when both cameras exist and the projection is enabled, but
    // Render is called in every case.
    if (m_pProjectionShadows->IsEnabled() && active && m_pShadowCamera)
        m_pProjectionShadows->UpdateMatrices();
    m_pProjectionShadows->Render(active);
}

// The hierarchy is updated before the boxes and objects are named to the control. On a repeat
// call, the old links are removed before reset deletes the control, because they capture its raw
// pointer.
void CDovenmere::InitShadowBoxes()
{
    m_pMainScene->GetRoot()->UpdateHierarchy();
    if (m_pShadowVolumes)
        m_Tuning.RemoveParameterLinks("ShadowVolumes\\..*");
    m_pShadowVolumes.reset(new ShadowVolumesControl(m_pMainScene));
    ShadowVolumesControl* control = m_pShadowVolumes.get();
    // Matches Shadow_box or Shadow_Box followed by digits.
    ForEachGeomObject(m_pMainScene, "Shadow_[bB]ox\\d+",
                      [control](GeomObject* object) { control->AddShadowVolume(object->GetName()); });
    const int boxes = control->GetVolumeCount();
    PrintToLog(&g_Log, "Number of shadow boxes: %d\n", boxes);
    if (UnitManager* manager = m_pUnitController ? m_pUnitController->GetUnitManager() : nullptr)
        for (int i = 0; i < manager->GetUnitCount(); ++i)
        {
            CUnit* unit = manager->GetUnitAt(i);
            GeomObject* mesh = unit->GetMeshObject();
            Object* root = unit->GetRootObject();
            // A missing mesh or root object is passed as an empty name.
            LinkUnitShadow(unit, mesh ? mesh->GetName() : std::string(), root ? root->GetName() : std::string());
        }
    // Each of these props is registered with its own name as both its mesh name and its root name.
    ForEachGeomObject(m_pMainScene, "(Unit_hat|Paint roller|Inventory|Cup|Book).*", [control](GeomObject* object) {
        control->AddShadowedObject(object->GetName(), object->GetName());
    });
    // Every shadow box is in group 0: one group once there is a box.
    const unsigned int groups = boxes > 0 ? 1 : 0;
    for (unsigned int i = 0; i < groups; ++i)
    {
        // The longest path, such as ShadowVolumes.MinFactor_01, is 26 characters plus the
        // terminator, well inside 40.
        char minPath[40], fadePath[40];
        std::snprintf(minPath, sizeof(minPath), "ShadowVolumes.MinFactor_%02u", i + 1);
        std::snprintf(fadePath, sizeof(fadePath), "ShadowVolumes.FadeTime_%02u", i + 1);
        // The index is captured by value, so group 0 is driven by the tuning name ending in _01.
        m_Tuning.AddParameterLink(minPath, [control, i](float value) { control->SetMinFactor(i, value); });
        m_Tuning.AddParameterLink(fadePath, [control, i](float value) { control->SetFadeTime(i, value); });
    }
}

// Does nothing before InitShadowBoxes. Only the first caster of the unit is linked, and a null
// result from FindShadowedObject leaves that caster unfaded by boxes.
void CDovenmere::LinkUnitShadow(CUnit* unit, const std::string& meshObjectName, const std::string& rootObjectName)
{
    if (!m_pShadowVolumes)
        return;
    m_pShadowVolumes->AddShadowedObject(meshObjectName, rootObjectName);
    for (ShadowCaster& caster : m_ShadowCasters)
        if (caster.unit == unit)
        {
            caster.shadowedObject = m_pShadowVolumes->FindShadowedObject(meshObjectName);
            break;
        }
}

// Does nothing before InitShadowBoxes or after DeleteShadows.
void CDovenmere::UpdateShadowBoxes()
{
    if (m_pShadowVolumes)
        m_pShadowVolumes->Update();
}

void CDovenmere::DeleteShadows()
{
    // Their links point at the shadow camera and the control.
    m_Tuning.RemoveParameterLinks("Shadow\\.(CameraFov|AspectRatio)");
    m_Tuning.RemoveParameterLinks("ShadowVolumes\\..*");
    m_ShadowCasters.clear();
    // The projection, which was given the receivers, is reset before the receivers are cleared.
    m_pProjectionShadows.reset();
    m_ShadowReceivers.clear();
    m_pShadowBlur.reset();
    m_pShadowVolumes.reset();
    m_pShadowMaterial.reset();
    m_pShadowCamera = nullptr;
}
