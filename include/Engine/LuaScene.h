#pragma once

// The scene as the unit scripts see it: wrappers of scene objects
// ("lua_Object", "lua_GeomObject") made by the script scene ("lua_Scene").

#include <Engine/LuaClass.h>
#include <Engine/ScriptMemory.h>

#include <d3dx9math.h>

#include <memory>
#include <string>
#include <vector>

class AnimationController;
class Object;
class Scene;
class lua_Scene;

// A script wrapper of one scene object. The wrapper never owns the object;
// it keeps the object's name so that it can tell when the scene no longer
// holds the object, and then answers nil or 0 instead of using it.
class lua_Object
{
public:
    enum Kind
    {
        KindObject = 1,
        KindGeomObject = 2,
    };

    static const char* const LuaClassName;
    static const LuaMethod<lua_Object> LuaMethods[];
    static lua_Object* LuaConstruct(lua_State*) { return new lua_Object(); }

    lua_Object();
    virtual ~lua_Object();
    // Draws the box and the name of the object while debug output is on.
    virtual void DrawDebugInfo();

    void SetObject(Object* object);
    void SetScene(Scene* scene) { m_pScene = scene; }
    // The list that names this wrapper; the wrapper leaves it when deleted.
    void SetOwner(lua_Scene* owner) { m_pOwner = owner; }
    lua_Scene* GetOwner() const { return m_pOwner; }

    // The object while the scene still holds it under its name, else null.
    Object* GetLiveObject() const;
    // The object pointer as set, without the check.
    Object* GetObjectPointer() const { return m_pObject; }
    const std::string& GetObjectName() const { return m_strObjectName; }
    Scene* GetScene() const { return m_pScene; }
    int GetKind() const { return m_nKind; }
    bool IsDebugInfo() const { return m_bDebugInfo; }
    float GetBoundingBoxSize() const { return m_fBoundingBoxSize; }
    // The wrapper's own named animations.
    AnimationController* GetAnimations() const { return m_pAnimations.get(); }

    // Angles in radians from a world matrix, as scripts get them.
    static void ComputeEulerAngles(const D3DXMATRIX& world, D3DXVECTOR3* angles);

    // Script methods.
    int GetPosition(lua_State* L);
    int SetPosition(lua_State* L);
    int AddAnimation(lua_State* L);
    int StartAnimation(lua_State* L);
    int StopAnimation(lua_State* L);
    int Link(lua_State* L);
    int Unlink(lua_State* L);
    int Clone(lua_State* L);
    int GetName(lua_State* L);
    int IsAnimationStarted(lua_State* L);
    int StartUnblockedAnimation(lua_State* L);
    int OutputDebugInfo(lua_State* L);
    int SetBoundingBoxSize(lua_State* L);
    int SetStartAnimationFromParent(lua_State* L);
    int GetDistanceToUnit(lua_State* L);
    int GetDistanceToCamera(lua_State* L);
    int SetAnimationSpeed(lua_State* L);
    int PrintHierarchyToLog(lua_State* L);
    int SetMatrixFromObject(lua_State* L);
    int SetMatrixFromObjectAbs(lua_State* L);
    int RotateX(lua_State* L);
    int RotateY(lua_State* L);
    int RotateZ(lua_State* L);
    int RotateParentZ(lua_State* L);
    int SetScale(lua_State* L);
    int GetEulerAngles(lua_State* L);
    int GetParentName(lua_State* L);

protected:
    // The live object; when it is gone, logs and answers null.
    Object* UseObject(const char* function) const;
    void LogNameLine() const;
    // Pushes {x, y, z} with the metatable of the global "Vector".
    static void PushVector(lua_State* L, const D3DXVECTOR3& value);
    // Local := the matrix, made dynamic when it was static.
    static void StoreLocal(Object* object, const D3DXMATRIX& matrix);
    // RotateX/Y/Z, RotateParentZ and SetScale: one number, one matrix.
    int Transform(lua_State* L, const char* function, int operation);
    // Link and Unlink.
    int Move(lua_State* L, bool link);
    int CopyMatrix(lua_State* L, bool world);

    bool m_bDebugInfo;
    float m_fBoundingBoxSize;
    Object* m_pObject;
    Scene* m_pScene;
    int m_nKind;
    std::string m_strObjectName;
    lua_Scene* m_pOwner;
    std::unique_ptr<AnimationController> m_pAnimations;
    CScriptHolding m_AnimationsHeld;
};

// The wrapper of a geometry object.
class lua_GeomObject : public lua_Object
{
public:
    static const char* const LuaClassName;
    static const LuaMethod<lua_GeomObject> LuaMethods[];
    static lua_GeomObject* LuaConstruct(lua_State*) { return new lua_GeomObject(); }

    lua_GeomObject();
    ~lua_GeomObject() override;

    int CloneGeomObject(lua_State* L);
    int IsVisible(lua_State* L);
    int SetVisible(lua_State* L);
    int AddMeshAnimation(lua_State* L);
    int AddSkeletalAnimation(lua_State* L);
    int SetMaterial(lua_State* L);
    int GetMaterialName(lua_State* L);

private:
    void LogGeomNameLine() const;
};

// The script view of a scene: object lookup by name and by pattern, and
// copies of a unit's objects under suffixed names.
class lua_Scene
{
public:
    static const char* const LuaClassName;
    static const LuaMethod<lua_Scene> LuaMethods[];
    static lua_Scene* LuaConstruct(lua_State*) { return new lua_Scene(); }

    lua_Scene();
    // Frees the list; the wrappers belong to their userdata.
    ~lua_Scene();

    void SetScene(Scene* scene) { m_pScene = scene; }
    Scene* GetScene() const { return m_pScene; }
    const std::vector<lua_Object*>& GetWrappers() const { return m_Wrappers; }
    // Called by a wrapper that is being deleted.
    void RemoveWrapper(lua_Object* wrapper);
    // Empties the list without touching the wrappers.
    void ClearWrappers();

    // Script methods.
    int LuaGetObject(lua_State* L);
    int LuaGetGeomObject(lua_State* L);
    int FillTableWithObjectNames(lua_State* L);
    int FillTableWithGeomObjectNames(lua_State* L);
    int CloneUnitObject(lua_State* L);
    int HasObject(lua_State* L);

    // Clones the geometry objects of the hierarchy below and including the
    // root, breadth first, with the suffix; a name ending in "_Dummy01" or
    // "_Bip01" keeps that ending last. The clones' meshes bind to bones with
    // the suffix. cloneMeshes gives the clones vertex buffers of their own.
    void CloneHierarchy(Object* root, const std::string& suffix, bool cloneMeshes);

private:
    // Makes a wrapper of the class for the object, stores it as the global of
    // the name and pushes it.
    template <class T>
    void Wrap(lua_State* L, const std::string& name, Object* object);
    int FillTable(lua_State* L, bool geomOnly);

    Scene* m_pScene;
    std::vector<lua_Object*> m_Wrappers;
};

// What copies under a suffix of an object (and of everything below it, when asked) cost the
// scripts that make them (ScriptMemory.h): an object, its name and its place in the scene each.
size_t ScriptCloneCost(const Object* object, size_t suffixLength, bool withChildren);
