// Script wrappers on a unit's objects: named animations of every kind, the
// distance to a unit, and copies of a unit's hierarchy under suffixed names
// whose skins bind to the copied bones.
#include <Engine/AnimationController.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaScene.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/Timer.h>
#include <Engine/Unit.h>

#include "../Effects/LogCapture.h"
#include "../Scene/SkinningSupport.h"
#include "LuaEval.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// Static initialization runs EnableTestingTimer before any test; the comma expression only gives
// the call a place at namespace scope.
const bool s_bTestingClock = (EnableTestingTimer(), true);

// SceneRoot
//   Man_Dummy01 (geometry, no meshes)
//     Man (geometry, skinned by Man_Bip01_Spine and Man_Bip01_Head)
//     Man_Bip01 (geometry)
//       Man_Bip01_Spine (geometry)
//         Man_Bip01_Head (geometry)
//       Man_Footsteps (plain object)
//         Man_Toe (geometry)
//   Door (plain object with three keys, 1 s apart)
class LuaUnitObjectTest : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        // The buffer manager singletons are dropped before the scene is built, so each test starts
        // with fresh instances.
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        m_pScene.reset(new Scene(m_pDevice));
        Material plain;
        // The cloned skin later gets a material named after this one plus the suffix.
        m_pScene->AddMaterial(new Material(plain, "Skin"));

        m_pDummy = AddGeom("Man_Dummy01", nullptr);
        // Man's mesh names Man_Bip01_Spine and Man_Bip01_Head as its bones before those objects
        // are added.
        m_pMan = new GeomObject(GeomRecord("Man", BentBoxRecord("Man_Bip01_Spine", "Man_Bip01_Head")), m_pScene.get());
        m_pDummy->AddChild(m_pMan);
        m_pScene->AddObject(m_pMan);
        m_pBip = AddGeom("Man_Bip01", m_pDummy);
        m_pSpine = AddGeom("Man_Bip01_Spine", m_pBip);
        AddGeom("Man_Bip01_Head", m_pSpine);
        // Man_Footsteps is a plain object, not geometry, which the clone tests rely on.
        m_pFootsteps = MakeBone("Man_Footsteps", TranslationMatrix(0, 0, 0), m_pBip);
        m_pScene->AddObject(m_pFootsteps);
        AddGeom("Man_Toe", m_pFootsteps);

        // Three matrix keys at 0, 1000 and 2000 ms translate along Z by 0, 1 and 2; the end time
        // equals the last key.
        ScenePack::ObjectProperties record;
        record.set_name("Door");
        record.set_animtimeend(2000);
        for (int i = 0; i < 3; ++i)
        {
            ScenePack::MatrixFrame* frame = record.add_matrixframe();
            frame->set_time(1000 * i);
            SetRecordMatrix(frame->mutable_matrix(), TranslationMatrix(0, 0, float(i)));
        }
        m_pDoor = new Object(record);
        m_pScene->AddObject(m_pDoor);
        // World matrices are current before any script reads them.
        m_pScene->GetRoot()->UpdateHierarchy();

        L = InitLuaState();
        ASSERT_NE(nullptr, L);
        LuaClass<lua_Scene>::Register(L);
        LuaClass<lua_Object>::Register(L);
        LuaClass<lua_GeomObject>::Register(L);
        // Vector is the metatable global compared with GetPosition results; MainScene wraps the
        // scene bound below.
        ASSERT_TRUE(LuaRunText(L, "Vector = {} MainScene = lua_Scene()", "=setup"));
        lua_getglobal(L, "MainScene");
        m_pLuaScene = LuaClass<lua_Scene>::Test(L, -1);
        lua_pop(L, 1);
        ASSERT_NE(nullptr, m_pLuaScene);
        m_pLuaScene->SetScene(m_pScene.get());
    }

    void TearDown() override
    {
        // The Lua state goes first, while the scene its wrappers point at still exists; then the
        // scene, then the buffer singletons, then the device.
        if (L)
            lua_close(L);
        m_pScene.reset();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CSceneDeviceTest::TearDown();
    }

    // Links to the parent only when one is given; otherwise the object is just added to the scene,
    // which puts it under SceneRoot, as the dummy's clone parent check reads.
    GeomObject* AddGeom(const std::string& name, Object* parent)
    {
        GeomObject* object = new GeomObject(name.c_str());
        if (parent)
            parent->AddChild(object);
        m_pScene->AddObject(object);
        return object;
    }

    // Returns null for an unknown name instead of throwing as map::at would, so tests can assert
    // that an object is absent.
    Object* Find(const std::string& name) const
    {
        const Scene::ObjectMap& objects = m_pScene->GetObjectMap();
        Scene::ObjectMap::const_iterator found = objects.find(name);
        return found == objects.end() ? nullptr : found->second;
    }

    std::string Eval(const std::string& script) { return LuaEval(L, script); }

    // Owned here so TearDown can destroy the scene at a chosen point.
    std::unique_ptr<Scene> m_pScene;
    GeomObject* m_pDummy = nullptr;
    GeomObject* m_pMan = nullptr;
    GeomObject* m_pBip = nullptr;
    GeomObject* m_pSpine = nullptr;
    Object* m_pFootsteps = nullptr;
    Object* m_pDoor = nullptr;
    lua_State* L = nullptr;
    lua_Scene* m_pLuaScene = nullptr;
};

TEST_F(LuaUnitObjectTest, CloningAUnitRenamesItsObjectsAndBones)
{
    CLogCapture log;
    // CloneUnitObject answers the name of the unit object's own clone.
    EXPECT_EQ("Man_3", Eval("return MainScene:CloneUnitObject('Man', '_3')"));
    EXPECT_FALSE(log.Has("ERROR")) << log.Text();

    // Name and parent of every clone; only geometry objects are cloned.
    struct Expected
    {
        const char* name;
        const char* parent;
    } expected[] = {
        {"Man_3_Dummy01", "SceneRoot"},  {"Man_3", "Man_3_Dummy01"},
        {"Man_3_Bip01", "Man_3_Dummy01"}, {"Man_Bip01_Spine_3", "Man_3_Bip01"},
        {"Man_Bip01_Head_3", "Man_Bip01_Spine_3"},
        // Its parent is not a geometry object: it joins the original.
        {"Man_Toe_3", "Man_Footsteps"},
    };
    // Each clone must be reachable every way: its parent pointer, its parent's name and the
    // parent's child list.
    for (const Expected& e : expected)
    {
        Object* clone = Find(e.name);
        ASSERT_NE(nullptr, clone) << e.name;
        ASSERT_NE(nullptr, clone->GetParent()) << e.name;
        EXPECT_EQ(e.parent, clone->GetParent()->GetName()) << e.name;
        EXPECT_EQ(e.parent, clone->GetParentName()) << e.name;
        EXPECT_TRUE(clone->GetParent()->HasChild(clone)) << e.name;
        EXPECT_EQ(0, clone->GetType()) << e.name;
    }
    // The dummy's clone carries the suffix after the unit's name, Man_3_Dummy01, not at the end.
    EXPECT_EQ(nullptr, Find("Man_Footsteps_3"));
    EXPECT_EQ(nullptr, Find("Man_Dummy01_3"));
    // The originals stay where they were.
    EXPECT_EQ(2u, m_pDummy->GetChildCount());
    EXPECT_EQ(2u, m_pFootsteps->GetChildCount());

    // The cloned skin binds to the cloned bones, with a vertex buffer and a material of its own.
    GeomObject* man = static_cast<GeomObject*>(Find("Man_3"));
    ASSERT_EQ(1u, man->GetNumMeshes());
    Mesh* mesh = man->GetMesh(0);
    ASSERT_EQ(2u, mesh->GetBones().size());
    EXPECT_EQ("Man_Bip01_Spine_3", mesh->GetBones()[0].m_strName);
    EXPECT_EQ("Man_Bip01_Head_3", mesh->GetBones()[1].m_strName);
    // ResolveBones maps each bone name to the scene object of that name, so the renamed bones bind
    // to the clones.
    mesh->ResolveBones();
    EXPECT_EQ(Find("Man_Bip01_Spine_3"), mesh->GetBoneObjects()[0]);
    EXPECT_EQ(Find("Man_Bip01_Head_3"), mesh->GetBoneObjects()[1]);
    EXPECT_NE(m_pMan->GetMesh(0)->GetVertexBuffer(), mesh->GetVertexBuffer());
    ASSERT_NE(nullptr, mesh->GetMaterial());
    EXPECT_EQ("Skin_3", mesh->GetMaterial()->GetName());
    // The source's bones keep their names.
    EXPECT_EQ("Man_Bip01_Spine", m_pMan->GetMesh(0)->GetBones()[0].m_strName);

    // Without cloned meshes the clone draws from the source's vertex buffer.
    EXPECT_EQ("Man_4", Eval("return MainScene:CloneUnitObject('Man', '_4', false)"));
    GeomObject* shared = static_cast<GeomObject*>(Find("Man_4"));
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(m_pMan->GetMesh(0)->GetVertexBuffer(), shared->GetMesh(0)->GetVertexBuffer());
    EXPECT_EQ("Man_Bip01_Head_4", shared->GetMesh(0)->GetBones()[1].m_strName);

    // The same suffix again: the scene refuses the names it already has.
    CLogCapture again;
    // Still answers Man_3, but logs and leaves the first clone in place.
    EXPECT_EQ("Man_3", Eval("return MainScene:CloneUnitObject('Man', '_3')"));
    EXPECT_TRUE(again.Has("ERROR: object \"Man_3\" already exists in the scene!\n")) << again.Text();
    EXPECT_EQ(man, Find("Man_3"));

    struct Case
    {
        const char* script;
        const char* logged;
    } cases[] = {
        {"return MainScene:CloneUnitObject('Man', {})",
         "Error at function Scene::CloneUnitObject bad parameter 2, expected string.\n"},
        {"return MainScene:CloneUnitObject({}, '_5')",
         "Error at function Scene::CloneUnitObject bad parameter 1, expected string.\n"},
        // Arguments are taken from the last: a lone name is the suffix.
        {"return MainScene:CloneUnitObject('Man')",
         "Error at function Scene::CloneUnitObject bad parameter 1, expected string.\n"},
        // Only a boolean is the third argument; here the number is the suffix.
        {"return MainScene:CloneUnitObject('Man', '_5', 1)",
         "Error at function Scene::CloneUnitObject. Failed to find unit object _5 in scene.\n"},
        {"return MainScene:CloneUnitObject('Man_Footsteps', '_5')",
         "Error at function Scene::CloneUnitObject. Failed to find unit object Man_Footsteps in scene.\n"},
    };
    // Every bad call answers nil and logs without raising a Lua error; none creates Man_5.
    for (const Case& c : cases)
    {
        CLogCapture bad;
        EXPECT_EQ("nil", Eval(c.script)) << c.script;
        EXPECT_TRUE(bad.Has(c.logged)) << c.script << "\n" << bad.Text();
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }
    EXPECT_EQ(nullptr, Find("Man_5"));
}

TEST_F(LuaUnitObjectTest, WrappersPlayNamedAnimations)
{
    // The testing clock starts at 10 s, so the half-second step below is measured from a known
    // time.
    GetGlobalTimer()->SetTime(10.0f);
    ASSERT_TRUE(LuaRunText(L, "D = MainScene:GetObject('Door') M = MainScene:GetGeomObject('Man')", "=wrap"));
    // The comma expression pushes global D, then hands index -1 to Test; the value is popped right
    // after.
    lua_Object* door = LuaClass<lua_Object>::Test(L, (lua_getglobal(L, "D"), -1));
    lua_pop(L, 1);
    ASSERT_NE(nullptr, door);

    // Frames 0 to 30 of the door's keys, played once without the children.
    EXPECT_EQ("false", Eval("D:AddAnimation('Open', 0, 30) return D:IsAnimationStarted('Open')"));
    AnimationController::TAnimation* open = door->GetAnimations()->FindAnimation("Open");
    ASSERT_NE(nullptr, open);
    EXPECT_EQ(m_pDoor, open->target);
    EXPECT_EQ(30, open->endFrame);
    EXPECT_EQ("true", Eval("D:StartAnimation('Open', 1, false, false) return D:IsAnimationStarted('Open')"));
    GetGlobalTimer()->SetTime(10.5f);
    m_pScene->GetRoot()->UpdateHierarchy();
    // Started at 10 s and updated at 10.5 s: halfway between the key z = 0 at 0 s and z = 1 at 1
    // s, so z ≈ 0.5.
    EXPECT_NEAR(0.5f, m_pDoor->GetLocalMatrix()._43, 1e-3f);

    // Both the object's playback speed and the animation's record take the value 2.
    EXPECT_EQ("nil", Eval("return D:SetAnimationSpeed('Open', 2)"));
    EXPECT_FLOAT_EQ(2.0f, m_pDoor->GetAnimationSpeed());
    EXPECT_FLOAT_EQ(2.0f, open->speed);
    // A stopped animation freezes and still counts as started.
    EXPECT_EQ("true", Eval("D:StopAnimation('Open', true) return D:IsAnimationStarted('Open')"));
    EXPECT_FLOAT_EQ(0.0f, m_pDoor->GetAnimationSpeed());
    // Although started with speed 1, the object's speed reads 2 again, the value SetAnimationSpeed
    // stored.
    EXPECT_EQ("true", Eval("D:StartUnblockedAnimation('Open', 1, false, false) return D:IsAnimationStarted('Open')"));
    EXPECT_FLOAT_EQ(2.0f, m_pDoor->GetAnimationSpeed());

    // A geometry wrapper adds mesh and skeletal animations of its object; the skin gets its
    // modifier, which leaves the object with the wrapper.
    ASSERT_TRUE(LuaRunText(L, "M:AddMeshAnimation('Wave', 0, 10) M:AddSkeletalAnimation('Walk', 'Man_Bip01', 0, 30)",
                           "=add"));
    // The geometry wrapper is read through its lua_Object interface to reach its controller.
    lua_Object* man = LuaClass<lua_GeomObject>::Test(L, (lua_getglobal(L, "M"), -1));
    lua_pop(L, 1);
    ASSERT_NE(nullptr, man);
    ASSERT_NE(nullptr, man->GetAnimations()->FindAnimation("Wave"));
    EXPECT_EQ(AnimationController::KindMesh, man->GetAnimations()->FindAnimation("Wave")->kind);
    ASSERT_NE(nullptr, man->GetAnimations()->FindAnimation("Walk"));
    // A skeletal animation targets the named bone root, not Man itself.
    EXPECT_EQ(m_pBip, man->GetAnimations()->FindAnimation("Walk")->target);
    EXPECT_EQ(1, m_pMan->GetModifierCount());
    // Each wrapper has its own controller; nothing added through M shows on D's.
    EXPECT_EQ(nullptr, door->GetAnimations()->FindAnimation("Walk"));
    // Both references must go, since the lookup set the Man global as well as M; collecting the
    // wrapper removes the modifier it added to Man.
    ASSERT_TRUE(LuaRunText(L, "M = nil Man = nil collectgarbage() collectgarbage()", "=drop"));
    EXPECT_EQ(0, m_pMan->GetModifierCount());

    const char* doorName = "\tObject name: \"Door\"\n";
    const char* geomName = "\tlua_GeomObject name: \"Man\"\n";
    // A fresh geometry wrapper for the error cases, since M was dropped.
    ASSERT_TRUE(LuaRunText(L, "M = MainScene:GetGeomObject('Man')", "=again"));
    struct Case
    {
        const char* script;
        const char* result;
        const char* line;
        const char* name;
    } cases[] = {
        {"return D:AddAnimation('Close', 0)", "nil",
         "Units Error: bad parameters at function AnimationController::AddAnimation\n", nullptr},
        {"return D:StartAnimation('Open', 1, true)", "nil",
         "Units Error: bad parameters at function AnimationController::Start\n", nullptr},
        {"return D:StartAnimation('Shut', 1, true, false)", "nil",
         "Error at function AnimationController::Start no animation with given name \"Shut\".\n", nullptr},
        {"return D:StopAnimation('Open')", "nil", "Units Error: bad parameters at function AnimationController::Stop\n",
         nullptr},
        {"return D:StopAnimation('Open', nil)", "nil",
         "Units Error: bad parameters at function AnimationController::Stop\n", nullptr},
        {"return D:StopAnimation('Shut', false)", "nil",
         "Error at function AnimationController::Stop no animation with given name \"Shut\".\n", nullptr},
        {"return D:IsAnimationStarted()", "false",
         "Object Error: bad parameter(1) at function lua_Object::IsAnimationStarted. expected string\n", doorName},
        {"return D:IsAnimationStarted('Shut')", "false",
         "ERROR: At function AnimationController::IsAnimationStarted trying to get status of unknown animation "
         "\"Shut\".\n",
         nullptr},
        {"return D:SetAnimationSpeed('Open')", "nil",
         "Error: bad parameter(2) at function lua_Object::SetAnimationSpeeed. expected number\n", doorName},
        {"return D:SetAnimationSpeed({}, 1)", "nil",
         "Error: bad parameter(1) at function lua_Object::SetAnimationSpeeed. expected string\n", doorName},
        {"return D:SetAnimationSpeed('Shut', 1)", "nil",
         "Error at function AnimationController::SetAnimationSpeed no animation with given name \"Shut\".\n", nullptr},
        {"return M:AddMeshAnimation('Wave', 0)", "nil",
         "lua_GeomObject Error: bad parameters at function lua_GeomObject::AddMeshAnimation\n", geomName},
        {"return M:AddSkeletalAnimation('Walk', 'Man_Bip01', 0)", "nil",
         "lua_GeomObject Error: bad parameters at function lua_GeomObject::AddSkeletalAnimation\n", geomName},
        {"return M:AddSkeletalAnimation('Walk', 'Nobody', 0, 30)", "nil",
         "Error while adding animation no object with name \"Nobody\"\n", nullptr},
        {"return M:Clone('_2')", "nil", "Object Error: bad parameters at function lua_GeomObject::Clone\n",
         "\tObject name: \"Man\"\n"},
    };
    // Cases with a null name are logged by the controller, without the wrapper's name line.
    for (const Case& c : cases)
    {
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        EXPECT_TRUE(log.Has(c.line)) << c.script << "\n" << log.Text();
        if (c.name)
        {
            EXPECT_TRUE(log.Has(c.name)) << c.script << "\n" << log.Text();
        }
        EXPECT_FALSE(log.Has("Stack size error")) << c.script << "\n" << log.Text();
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }
    // The failed AddAnimation left no Close animation.
    EXPECT_EQ(nullptr, door->GetAnimations()->FindAnimation("Close"));
}

// An object deleted while its wrapper still holds animations and a skinning
// modifier of it: the wrapper answers as a wrapper without an object, and
// collecting it touches nothing of the freed object.
TEST_F(LuaUnitObjectTest, AnimatedWrapperOutlivingItsObject)
{
    // Both animations and the skin modifier exist before Man is deleted.
    ASSERT_TRUE(LuaRunText(L,
                           "M = MainScene:GetGeomObject('Man') "
                           "M:AddSkeletalAnimation('Walk', 'Man_Bip01', 0, 30) M:AddMeshAnimation('Wave', 0, 10)",
                           "=hold"));
    EXPECT_EQ(1, m_pMan->GetModifierCount());
    // Removed from the scene, unlinked and deleted; the pointer is nulled.
    m_pScene->RemoveObject(m_pMan);
    m_pDummy->RemoveChild(m_pMan);
    delete m_pMan;
    m_pMan = nullptr;

    struct Case
    {
        const char* script;
        const char* result;
    } cases[] = {
        {"return M:IsAnimationStarted('Walk')", "false"},
        {"return M:StartAnimation('Walk', 1, true, false)", "nil"},
        {"return M:AddMeshAnimation('Wave', 0, 10)", "nil"},
        {"return M:Clone('_2', 'SceneRoot')", "nil"},
        {"return M:GetDistanceToUnit(nil)", "0"},
    };
    // Each call answers as a wrapper without an object; GetDistanceToUnit(nil) fails on its
    // argument first, hence the second accepted message.
    for (const Case& c : cases)
    {
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        EXPECT_TRUE(log.Has("the object \"Man\" is no longer in the scene") ||
                    log.Has("Error at function lua_Object::GetDistanceToUnit bad parameter 1, expected unit.\n"))
            << c.script << "\n" << log.Text();
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }
    // The failed Clone created nothing.
    EXPECT_EQ(nullptr, Find("Man_2"));

    CLogCapture collected;
    // Collecting the wrapper must release its animations and modifier without the deleted object;
    // afterwards the wrapper list is empty.
    ASSERT_TRUE(LuaRunText(L, "M = nil Man = nil collectgarbage() collectgarbage()", "=drop"));
    EXPECT_TRUE(m_pLuaScene->GetWrappers().empty());
    EXPECT_EQ(nullptr, Find("Man"));
}

TEST_F(LuaUnitObjectTest, GeometryClonesJoinTheNamedParent)
{
    // Clone(suffix, parent name) copies the geometry subtree; the first Head clone with '_2'
    // collides with the Man_Bip01_Head_2 that the Bip01 clone has just made.
    ASSERT_TRUE(LuaRunText(L, "MainScene:GetGeomObject('Man_Bip01'):Clone('_2', 'Door') "
                              "MainScene:GetGeomObject('Man_Bip01_Head'):Clone('_2', 'Nobody') "
                              "MainScene:GetGeomObject('Man_Bip01_Head'):Clone('_9', 'Nobody')",
                           "=clone"));
    // The whole geometry subtree, named with the suffix, below the named parent.
    struct Expected
    {
        const char* name;
        const char* parent;
    } expected[] = {
        {"Man_Bip01_2", "Door"},
        {"Man_Bip01_Spine_2", "Man_Bip01_2"},
        // Already taken by the first clone: the second stays out of the scene.
        {"Man_Bip01_Head_2", "Man_Bip01_Spine_2"},
        // No object of the parent's name: the clone joins the source's parent.
        {"Man_Bip01_Head_9", "Man_Bip01_Spine"},
    };
    for (const Expected& e : expected)
    {
        Object* clone = Find(e.name);
        ASSERT_NE(nullptr, clone) << e.name;
        EXPECT_EQ(e.parent, clone->GetParentName()) << e.name;
    }
    // Geometry children only.
    EXPECT_EQ(nullptr, Find("Man_Footsteps_2"));
    EXPECT_EQ(nullptr, Find("Man_Toe_2"));
    // Man_Bip01_2 holds only Man_Bip01_Spine_2; the plain Man_Footsteps was skipped together with
    // its geometry child Man_Toe.
    EXPECT_EQ(1u, Find("Man_Bip01_2")->GetChildCount());
}

TEST_F(LuaUnitObjectTest, AGeometryCloneNeverGoesBelowItself)
{
    // As Link: the object itself or anything below it is no parent for its clone.
    for (const char* parent : {"Man_Bip01", "Man_Bip01_Spine", "Man_Bip01_Head"})
    {
        SCOPED_TRACE(parent);
        CLogCapture log;
        // Each parent tried is Man_Bip01 or one of its descendants.
        EXPECT_EQ("nil", Eval(std::string("return MainScene:GetGeomObject('Man_Bip01'):Clone('_loop', '") + parent +
                              "')"));
        EXPECT_TRUE(log.Has("lua_GeomObject::Clone cannot clone \"Man_Bip01\" below itself\n")) << log.Text();
        EXPECT_EQ(nullptr, Find("Man_Bip01_loop"));
        EXPECT_EQ(0, lua_gettop(L));
    }
    // Man_Bip01 still holds Man_Bip01_Spine and Man_Footsteps, and nothing more.
    EXPECT_EQ(2u, Find("Man_Bip01")->GetChildCount());
    // Beside itself it is cloned.
    EXPECT_EQ("nil", Eval("return MainScene:GetGeomObject('Man_Bip01_Head'):Clone('_side', 'Man_Bip01_Spine')"));
    ASSERT_NE(nullptr, Find("Man_Bip01_Head_side"));
    EXPECT_EQ("Man_Bip01_Spine", Find("Man_Bip01_Head_side")->GetParentName());
}

TEST_F(LuaUnitObjectTest, DistanceToAUnit)
{
    // A stand-in "Unit" userdata around a unit at (3, 4, 12) from the door at the origin.
    CUnit unit;
    unit.SetPosition(D3DXVECTOR3(3, 4, 12));
    // GetDistanceToUnit checks its argument against the metatable registered under this name.
    luaL_newmetatable(L, "Unit");
    lua_pop(L, 1);
    // The userdata holds a LuaObjectBlock with the unit pointer and no table reference.
    LuaObjectBlock* block = static_cast<LuaObjectBlock*>(lua_newuserdata(L, sizeof(LuaObjectBlock)));
    block->object = &unit;
    block->tableRef = LUA_NOREF;
    luaL_getmetatable(L, "Unit");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "U");
    // Same metatable with a null object: a unit userdata with nothing behind it.
    block = static_cast<LuaObjectBlock*>(lua_newuserdata(L, sizeof(LuaObjectBlock)));
    block->object = nullptr;
    block->tableRef = LUA_NOREF;
    luaL_getmetatable(L, "Unit");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "Empty");
    // Door and Man both sit at the world origin, as the distance results show.
    ASSERT_TRUE(LuaRunText(L, "D = MainScene:GetObject('Door') M = MainScene:GetGeomObject('Man')", "=wrap"));

    struct Case
    {
        const char* script;
        const char* result;
        const char* logged;
    } cases[] = {
        {"return D:GetDistanceToUnit(U)", "13", nullptr},
        {"return M:GetDistanceToUnit(U)", "13", nullptr},
        {"return D:GetDistanceToUnit(Empty)", "0", nullptr},
        {"return D:GetDistanceToUnit(5)", "0", "Error at function lua_Object::GetDistanceToUnit bad parameter 1, expected unit.\n"},
        {"return D:GetDistanceToUnit()", "0", "\tObject name: \"Door\"\n"},
        {"return D:GetDistanceToUnit(M)", "error: bad argument #1 to '?' (Unit expected, got userdata)", nullptr},
    };
    // sqrt(3² + 4² + 12²) = sqrt(169) = 13; a number argument logs and answers 0, while a userdata
    // of another metatable raises a Lua error from the argument check.
    for (const Case& c : cases)
    {
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        if (c.logged)
        {
            EXPECT_TRUE(log.Has(c.logged)) << c.script << "\n" << log.Text();
        }
        EXPECT_FALSE(log.Has("Stack size error")) << c.script;
    }
    ASSERT_TRUE(LuaRunText(L, "D:SetPosition(3, 4, 0)", "=move"));
    // With the door at (3, 4, 0): sqrt(0 + 0 + 144) = 12.
    EXPECT_EQ("12", Eval("return D:GetDistanceToUnit(U)"));
    // Empties the stack, which the loop above does not check.
    lua_settop(L, 0);
}
} // namespace
