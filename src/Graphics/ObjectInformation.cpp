/*
 * Backs a debug overlay for inspecting scene objects. Each CObjectInformation registers with the
 * overlay singleton when constructed and unregisters when destroyed. The overlay picks the object
 * under a screen point, cycles through overlapping hits on repeated picks at the same spot, and
 * marks the picked object with debug flags. UpdateText asks the picked object to fill an
 * ObjectDescription and prints it through CDebugInfo, using the helpers below to turn vertex
 * formats, map flags and colours into text.
 */
#include "Engine/ObjectInformation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Engine/DebugInfo.h"

CObjectInformation::CObjectInformation()
    : m_bPickable(true)
{
    // Construction creates the overlay singleton if it doesn't exist yet; objects start pickable.
    CObjectInformationOverlay::GetInstance()->Register(this);
}

CObjectInformation::~CObjectInformation()
{
    // Only unregisters when the overlay already exists, so destruction never creates one.
    if (CObjectInformationOverlay* overlay = CObjectInformationOverlay::GetInstanceIfExists())
        overlay->Unregister(this);
}

CObjectInformationOverlay::CObjectInformationOverlay()
    : m_pCamera(nullptr)
    , m_nCycleIndex(-1)
    , m_LastPick{0, 0}
    , m_pPicked(nullptr)
{
    m_Font.LoadFromFile("NewFont.fnt");
    m_Text.SetFont(&m_Font);
}

void CObjectInformationOverlay::Register(CObjectInformation* object)
{
    m_Objects.push_back(object);
}

void CObjectInformationOverlay::Unregister(CObjectInformation* object)
{
    std::vector<CObjectInformation*>::iterator it = std::find(m_Objects.begin(), m_Objects.end(), object);
    if (it != m_Objects.end())
        m_Objects.erase(it);
    // Clears the pick so it never points at an unregistered object.
    if (m_pPicked == object)
        m_pPicked = nullptr;
}

void CObjectInformationOverlay::SetPicked(CObjectInformation* object)
{
    // The debug flags follow the pick: they are cleared from the previous object before being set
    // on the new one, and null only clears.
    if (m_pPicked)
        m_pPicked->ClearDebugFlags(PickedDebugFlags);
    m_pPicked = object;
    if (m_pPicked)
        m_pPicked->SetDebugFlags(PickedDebugFlags);
}

void CObjectInformationOverlay::HandleInput(int command, int x, int y)
{
    // Any other command is ignored, and the visibility toggle needs a picked object.
    if (command == CommandPick)
        Pick(x, y);
    else if (command == CommandToggleVisibility && m_pPicked)
        m_pPicked->SetVisible(!m_pPicked->IsVisible(), true);
}

void CObjectInformationOverlay::UpdateText()
{
    // The text is cleared on each call; nothing is printed without a pick or when Describe returns
    // false.
    m_Text.Clear();
    ObjectInformation::ObjectDescription description;
    if (m_pPicked && m_pPicked->Describe(description, m_pCamera))
        ObjectInformation::PrintDescription(description);
}

void CObjectInformationOverlay::Pick(int x, int y)
{
    // Picking at a new point restarts the cycle at the nearest hit.
    if (x != m_LastPick[0] || y != m_LastPick[1])
        m_nCycleIndex = -1;

    std::vector<std::pair<float, int>> hits;
    for (size_t i = 0; i < m_Objects.size(); ++i)
    {
        float distance = 0.0f;
        // Only pickable objects with a positive hit distance count, each stored with its index
        // into m_Objects.
        if (m_Objects[i]->m_bPickable && m_Objects[i]->HitTest(x, y, &distance) && distance > 0.0f)
            hits.emplace_back(distance, static_cast<int>(i));
    }
    if (hits.empty())
        return;
    // Sorted nearest first; the stable sort keeps registration order for equal distances, so the
    // cycle order repeats between clicks.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const std::pair<float, int>& a, const std::pair<float, int>& b) { return a.first < b.first; });

    size_t taken = 0;
    // Takes the hit after the previously cycled one; if that was the last hit or is absent,
    // nothing matches and the nearest is taken. With hits A 2.0, B 5.0 and C 9.0 at one spot,
    // successive picks give A, B, C, then A again.
    for (size_t i = 0; i + 1 < hits.size(); ++i)
    {
        if (hits[i].second == m_nCycleIndex)
        {
            taken = i + 1;
            break;
        }
    }
    m_nCycleIndex = hits[taken].second;
    CObjectInformation* object = m_Objects[m_nCycleIndex];
    // Landing on the already picked object unpicks it and leaves the stored point unchanged, so
    // with a single hit a second click at the same spot clears the pick.
    if (object == m_pPicked)
    {
        SetPicked(nullptr);
        return;
    }
    SetPicked(object);
    m_LastPick[0] = x;
    m_LastPick[1] = y;
}

void CObjectInformationOverlay::SetCamera(Camera* camera)
{
    // A null camera is ignored and the previous one is kept.
    if (camera)
        m_pCamera = camera;
}

void CObjectInformationOverlay::ReloadFont()
{
    m_Font.LoadFromFile("NewFont.fnt");
    m_Text.SetFont(&m_Font);
}

std::string ObjectInformation::VertexFormatText(DWORD fvf, bool tangents, bool hardwareSkinning)
{
    std::string text = "S: ";
    // Unknown position types add nothing.
    switch (fvf & D3DFVF_POSITION_MASK)
    {
    case D3DFVF_XYZ:
        text += "POSITION ";
        break;
    case D3DFVF_XYZRHW:
        text += "POSITION_RHW ";
        break;
    case D3DFVF_XYZB1:
        text += "POSITION_B1 ";
        break;
    case D3DFVF_XYZB2:
        text += "POSITION_B2 ";
        break;
    case D3DFVF_XYZB3:
        text += "POSITION_B3 ";
        break;
    case D3DFVF_XYZB4:
        text += "POSITION_B4 ";
        break;
    case D3DFVF_XYZB5:
        text += "POSITION_B5 ";
        break;
    case D3DFVF_XYZW:
        text += "POSITION_W ";
        break;
    default:
        break;
    }
    if (fvf & D3DFVF_NORMAL)
        text += "NORMAL ";
    if (fvf & D3DFVF_DIFFUSE)
        text += "COLOR0 ";
    if (fvf & D3DFVF_SPECULAR)
        text += "COLOR1 ";
    // Each texture set's size sits in two bits starting at bit 16 + 2*i. A format with two sets,
    // the second holding three components, prints TEXCOORD0(2) TEXCOORD1(3).
    const int sets = static_cast<int>((fvf & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT);
    for (int i = 0; i < sets; ++i)
    {
        // D3DFVF_TEXCOORDSIZE bits: 0 two, 1 three, 2 four, 3 one component.
        static const int Components[4] = {2, 3, 4, 1};
        char piece[32];
        snprintf(piece, sizeof(piece), "TEXCOORD%i(%i) ", i, Components[(fvf >> (16 + 2 * i)) & 3]);
        text += piece;
    }
    // Tangents and hardware skinning each add a separate stream section that opens with its own
    // S:.
    if (tangents)
        text += " S: TANGENT BINORMAL ";
    if (hardwareSkinning)
        text += " S: TEXCOORD0(3) BLENDINDICES ";
    return text;
}

std::string ObjectInformation::MapLetters(const bool present[11])
{
    // present must hold 11 entries. Letters are appended in index order and the first three kinds
    // all print D, so present[0] and present[9] give DP.
    static const char* const Letters[11] = {"D", "D", "D", "B", "E", "A", "L", "Da", "Ea", "P", "S"};
    std::string text;
    for (int kind = 0; kind < 11; ++kind)
        if (present[kind])
            text += Letters[kind];
    return text;
}

namespace
{
std::string ColourText(const D3DCOLORVALUE& c)
{
    char text[64];
    // Four components with two decimals, e.g. 1.00 0.50 0.00 1.00.
    snprintf(text, sizeof(text), "%.2f %.2f %.2f %.2f", c.r, c.g, c.b, c.a);
    return text;
}
}

void ObjectInformation::PrintDescription(const ObjectDescription& object)
{
    CDebugInfo* info = CDebugInfo::GetInstance();
    info->Print("Object: %s", object.name.c_str());
    info->Print("Position: %f, %f, %f", object.position.x, object.position.y, object.position.z);
    info->Print("Animation time: %f", object.animationTime);
    // Distance is shown only when the description carries a camera position.
    if (object.hasCamera)
    {
        const D3DXVECTOR3 d = object.position - object.cameraPosition;
        info->Print("Distance from camera: %f", std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
    }
    if (!object.parent.empty())
        info->Print("Parent: %s", object.parent.c_str());
    info->Print("Visible: %s", object.visible ? "true" : "false");
    for (size_t i = 0; i < object.meshes.size(); ++i)
    {
        const MeshDescription& mesh = object.meshes[i];
        std::string line;
        char head[96];
        // Each mesh block opens with [ on its first line and is closed by the final print, with or
        // without metadata.
        snprintf(head, sizeof(head), "Mesh %u: [faces: %u   vertices: %u", static_cast<unsigned>(i), mesh.faces,
                 static_cast<unsigned>(mesh.vertices));
        line = head;
        if (mesh.hasMaterial)
            line += "   material: " + mesh.materialName + "   maps: " + MapLetters(mesh.maps);
        info->Print("%s", line.c_str());
        if (mesh.hasMaterial)
            info->Print("   effect: %s", mesh.effectName.c_str());
        info->Print("   format: %s\n",
                    VertexFormatText(mesh.fvf, mesh.hasMaterial && mesh.tangents, mesh.hardwareSkinning).c_str());
        if (mesh.hasMaterial)
            info->Print("   material props: (D %s, A %s, S %s)", ColourText(mesh.lighting.Diffuse).c_str(),
                        ColourText(mesh.lighting.Ambient).c_str(), ColourText(mesh.lighting.Specular).c_str());
        if (mesh.hasMaterial && !mesh.metadata.empty())
            info->Print("   metadata: %s]", mesh.metadata.c_str());
        else
            info->Print("]");
    }
}
