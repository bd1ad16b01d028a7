#pragma once

#include <d3d9.h>
#include <d3dx9math.h>

#include <string>
#include <vector>

#include <Engine/BitmapFont.h>
#include <Engine/CachedText.h>
#include <Engine/Singleton.h>

class Camera;
class GeomObject;

namespace ObjectInformation
{
struct ObjectDescription;
}

// What a scene object tells the object-information overlay about itself.
// Constructing one registers it with the overlay; destroying it leaves.
class CObjectInformation
{
public:
    CObjectInformation();
    virtual ~CObjectInformation();

    virtual const char* GetName() = 0;
    virtual unsigned GetNumVertices() = 0;
    virtual unsigned GetNumFaces() = 0;
    virtual const D3DXVECTOR3* GetWorldPosition() = 0;
    // True when the screen point hits the object, with its distance.
    virtual bool HitTest(int x, int y, float* distance) = 0;
    virtual bool IsVisible() = 0;

    // What the overlay does to a picked object; an object without these does nothing.
    virtual GeomObject* AsGeomObject() { return nullptr; }
    virtual void SetDebugFlags(DWORD) {}
    virtual void ClearDebugFlags(DWORD) {}
    virtual void SetVisible(bool, bool) {}
    // Fills the description; false when the object has none to give.
    virtual bool Describe(ObjectInformation::ObjectDescription&, Camera*) { return false; }

    bool m_bPickable;

private:
    CObjectInformation(const CObjectInformation&) = delete;
    CObjectInformation& operator=(const CObjectInformation&) = delete;
};

// Picks registered objects under a screen point, cycling through those
// stacked under the same point.
class CObjectInformationOverlay : public singleton<CObjectInformationOverlay>
{
public:
    enum
    {
        CommandPick = 0,
        CommandToggleVisibility = 1
    };
    // The debug drawings a pick switches on.
    static const DWORD PickedDebugFlags = 0x3F;

    CObjectInformationOverlay();

    void Register(CObjectInformation* object);
    void Unregister(CObjectInformation* object);
    // The picked geometry object; null when nothing is picked or the pick is of another kind.
    GeomObject* GetPicked() const { return m_pPicked ? m_pPicked->AsGeomObject() : nullptr; }
    CObjectInformation* GetPickedObject() const { return m_pPicked; }
    // Moves the debug drawings (the six low debug flags) from the old pick to the new one.
    void SetPicked(CObjectInformation* object);
    void HandleInput(int command, int x, int y);
    void ReloadFont();
    // Prints the description of the picked object through the debug overlay.
    void UpdateText();
    // A null camera is ignored.
    void SetCamera(Camera* camera);
    Camera* GetCamera() const { return m_pCamera; }

    const std::vector<CObjectInformation*>& GetObjects() const { return m_Objects; }
    int GetCycleIndex() const { return m_nCycleIndex; }
    BitmapFont& GetFont() { return m_Font; }
    CachedText& GetText() { return m_Text; }

private:
    void Pick(int x, int y);

    BitmapFont m_Font;
    CachedText m_Text;
    Camera* m_pCamera;
    std::vector<CObjectInformation*> m_Objects;
    int m_nCycleIndex;
    int m_LastPick[2];
    CObjectInformation* m_pPicked;
};

// Pieces of an object's description.
namespace ObjectInformation
{
struct MeshDescription
{
    unsigned faces = 0;
    WORD vertices = 0;
    DWORD fvf = 0;
    bool hardwareSkinning = false;
    // The rest only counts when the mesh has a material.
    bool hasMaterial = false;
    std::string materialName;
    bool maps[11] = {};
    std::string effectName;
    bool tangents = false;
    D3DMATERIAL9 lighting = {};
    // Compact JSON, empty when the material has no metadata.
    std::string metadata;
};

struct ObjectDescription
{
    std::string name;
    D3DXVECTOR3 position{0, 0, 0};
    float animationTime = 0.0f;
    bool hasCamera = false;
    D3DXVECTOR3 cameraPosition{0, 0, 0};
    std::string parent;
    bool visible = true;
    std::vector<MeshDescription> meshes;
};

// Prints the description, one CDebugInfo::Print line at a time.
void PrintDescription(const ObjectDescription& object);

// "S: POSITION NORMAL TEXCOORD0(2) " and the tangent and skinning streams.
std::string VertexFormatText(DWORD fvf, bool tangents, bool hardwareSkinning);
// One letter code per texture-map kind 0 to 10 the material has, in kind order.
std::string MapLetters(const bool present[11]);
} // namespace ObjectInformation
