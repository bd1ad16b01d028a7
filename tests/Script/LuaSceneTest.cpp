// The scene through the unit scripts: lookups by name and pattern, object
// wrappers that move, turn and re-parent objects, and wrappers that outlive
// their object or are collected.
#include <Engine/Camera.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaScene.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>

#include "../Effects/LogCapture.h"
#include "LuaEval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
// Fixture shared by every test below: a small scene of plain, geometry and camera objects, a fresh
// Lua state with the three wrapper classes registered, and a MainScene global bound to that scene.
// Tests drive it through scripts, then check the C++ objects directly.
class LuaSceneTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // SceneRoot
        //   Door_A
        //     Door_B (at 1, 0, 0 below Door_A)
        //   Box (geometry) at 10, 0, 0
        //     BoxChild (geometry) at 0, 5, 0 below Box
        //   Eye (camera) at 0, 0, 30
        m_pDoorA = new Object("Door_A");
        // Each object goes into the scene's map as well as under its parent; objects added without
        // a parent end up under SceneRoot, as Box's parent name later reads "SceneRoot".
        m_Scene.AddObject(m_pDoorA);
        m_pDoorB = new Object("Door_B");
        m_pDoorA->AddChild(m_pDoorB);
        m_Scene.AddObject(m_pDoorB);
        // Only the local matrix is written here; world matrices stay stale until the
        // UpdateHierarchy call at the end of SetUp.
        D3DXMatrixTranslation(&m_pDoorB->GetLocalMatrix(), 1, 0, 0);
        m_pBox = new GeomObject("Box");
        m_Scene.AddObject(m_pBox);
        D3DXMatrixTranslation(&m_pBox->GetLocalMatrix(), 10, 0, 0);
        m_pBoxChild = new GeomObject("BoxChild");
        m_pBox->AddChild(m_pBoxChild);
        m_Scene.AddObject(m_pBoxChild);
        D3DXMatrixTranslation(&m_pBoxChild->GetLocalMatrix(), 0, 5, 0);
        m_pEye = new Camera("Eye");
        m_Scene.AddObject(m_pEye);
        D3DXMatrixTranslation(&m_pEye->GetLocalMatrix(), 0, 0, 30);
        m_Scene.SetActiveCamera(m_pEye);
        // One update after all local matrices are set, so world positions such as BoxChild at (10,
        // 0, 0) + (0, 5, 0) = (10, 5, 0) are current before any script reads them.
        m_Scene.GetRoot()->UpdateHierarchy();

        // The scene is given a copy named Brick; the unnamed source only serves as a template and
        // is deleted at once.
        Material* plain = new Material();
        m_Scene.AddMaterial(new Material(*plain, "Brick"));
        delete plain;

        L = InitLuaState();
        ASSERT_NE(nullptr, L);
        LuaClass<lua_Scene>::Register(L);
        LuaClass<lua_Object>::Register(L);
        LuaClass<lua_GeomObject>::Register(L);
        // Vector must exist as a global table because GetPosition results are compared against it
        // as their metatable; MainScene is built by calling the registered lua_Scene class.
        ASSERT_TRUE(LuaRunText(L, "Vector = {} MainScene = lua_Scene()", "=setup"));
        lua_getglobal(L, "MainScene");
        // Test yields the C++ wrapper behind the userdata, or null; the value is popped again
        // because the tests assert an empty stack after each script.
        m_pLuaScene = LuaClass<lua_Scene>::Test(L, -1);
        lua_pop(L, 1);
        ASSERT_NE(nullptr, m_pLuaScene);
        // Bound only after the Lua object exists; every lookup a script makes goes through this
        // scene pointer.
        m_pLuaScene->SetScene(&m_Scene);
    }

    void TearDown() override
    {
        // A test may already have closed the state and nulled L, so it is closed at most once.
        if (L)
            lua_close(L);
    }

    // Runs a script; its one result as text ("error: " and the message on failure).
    std::string Eval(const std::string& script) { return LuaEval(L, script); }

    // The translation row, rounded to three places (no negative zero).
    static std::string Position(const D3DXMATRIX& m)
    {
        // In D3DX matrices the translation lives in _41, _42 and _43.
        float v[3] = {m._41, m._42, m._43};
        for (float& value : v)
            value = std::fabs(value) < 5e-4f ? 0.0f : value;
        char text[96];
        std::snprintf(text, sizeof(text), "%.3f %.3f %.3f", v[0], v[1], v[2]);
        return text;
    }

    // The scene is given a null device.
    Scene m_Scene{nullptr};
    Object* m_pDoorA = nullptr;
    Object* m_pDoorB = nullptr;
    GeomObject* m_pBox = nullptr;
    GeomObject* m_pBoxChild = nullptr;
    Camera* m_pEye = nullptr;
    lua_State* L = nullptr;
    // Taken from the MainScene userdata, so it is used only while L is open.
    lua_Scene* m_pLuaScene = nullptr;
};

// A script finds objects by name and pattern and moves one; the world
// matrices show it after the next update.
TEST_F(LuaSceneTest, ScriptsFindAndMoveObjects)
{
    // The Doors table starts with three entries: the fill writes the two matches at indices 1 and
    // 2 and leaves 'z' at index 3, so the returned count, not the table length, tells how many
    // names were found.
    ASSERT_TRUE(LuaRunText(L,
                           "Doors = {'x', 'y', 'z'} "
                           "DoorCount = MainScene:FillTableWithObjectNames(Doors, 'Door') "
                           "Boxes = {} BoxCount = MainScene:FillTableWithGeomObjectNames(Boxes, 'ox') "
                           "local box = MainScene:GetGeomObject('Box') "
                           "box:SetPosition(1, 2, 3) "
                           "local p = box:GetPosition() "
                           "Moved = p[1] .. ' ' .. p[2] .. ' ' .. p[3] .. ' ' .. tostring(getmetatable(p) == Vector)",
                           "=find"));
    EXPECT_EQ("2", Eval("return DoorCount"));
    EXPECT_EQ("Door_A Door_B z", Eval("return table.concat(Doors, ' ')"));
    // The pattern 'ox' matches anywhere in a name and only geometry objects are searched, so Box
    // and BoxChild match while no door or camera does.
    EXPECT_EQ("2", Eval("return BoxCount"));
    EXPECT_EQ("Box BoxChild", Eval("return table.concat(Boxes, ' ')"));
    // The world position is current at once.
    EXPECT_EQ("1 2 3 true", Eval("return Moved"));
    // Moving an object from a script clears its static flag.
    EXPECT_FALSE(m_pBox->IsStatic());

    m_Scene.GetRoot()->UpdateHierarchy();
    // Box's world row equals the script's position because its parent is the root; BoxChild adds
    // its own (0, 5, 0): (1, 2, 3) + (0, 5, 0) = (1, 7, 3).
    EXPECT_EQ("1.000 2.000 3.000", Position(m_pBox->GetWorldMatrix()));
    EXPECT_EQ("1.000 7.000 3.000", Position(m_pBoxChild->GetWorldMatrix()));
    // A script run leaves nothing on the Lua stack; every case below checks the same.
    EXPECT_EQ(0, lua_gettop(L));

    // Counts and table checks.
    struct Case
    {
        const char* script;
        const char* result;
        // Text that must appear in the log, or null when the case must log nothing at all.
        const char* logged;
    } cases[] = {
        {"return MainScene:FillTableWithObjectNames({}, '^Box$')", "1", nullptr},
        {"return MainScene:FillTableWithObjectNames({}, 'Nothing')", "0", nullptr},
        {"return MainScene:FillTableWithObjectNames({}, '.')", "5", nullptr},
        {"return MainScene:FillTableWithGeomObjectNames({}, 'Door')", "0", nullptr},
        {"return MainScene:FillTableWithObjectNames('Door')", "nil",
         "Error at function CUnit::FillTableWithObjects invalid parameter count.\n"},
        {"return MainScene:FillTableWithGeomObjectNames({}, {}, 'Box')", "nil",
         "Error at function Scene::FillTableWithGeomObjectNames invalid parameter count.\n"},
        {"return MainScene:FillTableWithObjectNames({}, {})", "nil",
         "Error at function CUnit::FillTableWithObjects bad parameter 1, expected string.\n"},
        {"return MainScene:FillTableWithObjectNames({}, '(')", "0",
         "Error at function CUnit::FillTableWithObjects bad pattern \"(\""},
        // A script's pattern of any length is refused, not compiled on the stack.
        {"return MainScene:FillTableWithObjectNames({}, string.rep('Box', 100000))", "0",
         "Error at function CUnit::FillTableWithObjects bad pattern \"BoxBox"},
        {"return MainScene:FillTableWithGeomObjectNames({}, string.rep('(', 50000) .. 'Box' .. string.rep(')', 50000))",
         "0", "Error at function Scene::FillTableWithGeomObjectNames bad pattern \"((("},
        {"return MainScene:HasObject('Eye')", "true", nullptr},
        {"return MainScene:HasObject('Door_B')", "true", nullptr},
        {"return MainScene:HasObject('door_b')", "false", nullptr},
        {"return MainScene:HasObject({})", "false", "Error in function Scene:GetObject bad parameters\n"},
        {"return MainScene:GetObject()", "nil", "Error in function Scene:GetObject bad parameters\n"},
        {"return MainScene:GetObject('Nobody')", "nil",
         "Error in function Scene:GetObject() no object with name \"Nobody\"\n"},
        {"return MainScene:GetGeomObject('Door_A')", "nil",
         "Error in function Scene:GetGeomObject() no object with name \"Door_A\"\n"},
    };
    // The '.' case counts five, Door_A, Door_B, Box, BoxChild and Eye, so the root is not among
    // the searched objects; the wrong-type and bad-pattern cases show that a failed fill logs and
    // answers nil or 0 instead of raising a Lua error.
    for (const Case& c : cases)
    {
        // A fresh capture per case, so each expectation sees only what that one script logged.
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        if (c.logged)
            EXPECT_TRUE(log.Has(c.logged)) << c.script << "\n" << log.Text();
        else
            EXPECT_EQ("", log.Text()) << c.script;
        // Together with the stack-top check, this holds every error path to leaving the Lua stack
        // as it found it.
        EXPECT_FALSE(log.Has("Stack size")) << c.script;
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }
}

// The script methods of each class, and nothing else.
TEST_F(LuaSceneTest, ClassesHaveTheirMethods)
{
    // The listing walks the class table with pairs, drops the constructor entry 'new' and sorts
    // the rest, so the expected strings are alphabetical and any added or lost method fails the
    // comparison.
    const char* listing = "local names = {} for name, value in pairs(%s) do "
                          "if name ~= 'new' then names[#names + 1] = name end end "
                          "table.sort(names) return table.concat(names, ' ')";
    struct Case
    {
        const char* className;
        const char* names;
    } cases[] = {
        {"lua_Scene", "CloneUnitObject FillTableWithGeomObjectNames FillTableWithObjectNames GetGeomObject GetObject "
                      "HasObject"},
        {"lua_Object",
         "AddAnimation Clone GetDistanceToCamera GetDistanceToUnit GetEulerAngles GetName GetParentName GetPosition "
         "IsAnimationStarted Link OutputDebugInfo PrintHierarchyToLog RotateParentZ RotateX RotateY RotateZ "
         "SetAnimationSpeed SetBoundingBoxSize SetMatrixFromObject SetMatrixFromObjectAbs SetPosition SetScale "
         "SetStartAnimationFromParent StartAnimation StartUnblockedAnimation StopAnimation Unlink"},
        {"lua_GeomObject",
         "AddAnimation AddMeshAnimation AddSkeletalAnimation Clone GetDistanceToUnit GetEulerAngles GetMaterialName "
         "GetName GetParentName GetPosition IsAnimationStarted IsVisible Link SetMaterial SetPosition "
         "SetStartAnimationFromParent SetVisible StartAnimation StartUnblockedAnimation StopAnimation Unlink"},
    };
    for (const Case& c : cases)
    {
        // 512 bytes hold the listing with the longest class name substituted for %s.
        char script[512];
        std::snprintf(script, sizeof(script), listing, c.className);
        // lua_GeomObject's list is no superset of lua_Object's: it lacks GetDistanceToCamera, the
        // rotations and SetScale, which the transform test relies on when G.GetDistanceToCamera
        // reads nil.
        EXPECT_EQ(c.names, Eval(script)) << c.className;
    }
}

// A lookup stores its wrapper as a global named after the object and hands back that same userdata
// on later lookups, until a geometry lookup of the same name takes over the global.
TEST_F(LuaSceneTest, WrappersAreSharedThroughTheGlobalOfTheirName)
{
    // rawequal compares userdata identity without any __eq metamethod.
    EXPECT_EQ("true", Eval("local a = MainScene:GetObject('Box') return rawequal(a, MainScene:GetObject('Box')) "
                           "and rawequal(a, Box)"));
    // An object wrapper of a geometry object has no geometry methods.
    EXPECT_EQ("nil", Eval("return Box.SetVisible"));
    // Two lookups and the global together made only one wrapper.
    EXPECT_EQ(1u, m_pLuaScene->GetWrappers().size());

    CLogCapture log;
    // GetGeomObject on a name already wrapped as a plain object makes a second, geometry wrapper,
    // warns, and replaces the Box global.
    EXPECT_EQ("true", Eval("local g = MainScene:GetGeomObject('Box') "
                           "return getmetatable(g) == lua_GeomObject and rawequal(g, Box) and g:IsVisible()"));
    EXPECT_TRUE(log.Has("Warning. There is object and GeomObject in scene with name \"Box\"\n"));
    // The first wrapper is still alive in the Lua heap until collected, so both are listed.
    EXPECT_EQ(2u, m_pLuaScene->GetWrappers().size());
    // Later lookups find the geometry wrapper; GetObject answers the global.
    EXPECT_EQ("true", Eval("return rawequal(MainScene:GetGeomObject('Box'), MainScene:GetObject('Box'))"));

    // Hiding Box also hides BoxChild, as the check on the child shows.
    EXPECT_EQ("false", Eval("Box:SetVisible(false) return Box:IsVisible()"));
    EXPECT_FALSE(m_pBoxChild->IsVisible());

    // The object wrapper is no longer referenced: collecting it takes it off the list.
    EXPECT_EQ("nil", Eval("collectgarbage() collectgarbage()"));
    ASSERT_EQ(1u, m_pLuaScene->GetWrappers().size());
    EXPECT_EQ(lua_Object::KindGeomObject, m_pLuaScene->GetWrappers()[0]->GetKind());
}

TEST_F(LuaSceneTest, WrappersTransformTheirObjects)
{
    // The four wrappers stay in globals for the whole test, so later scripts act on the same
    // objects.
    ASSERT_TRUE(LuaRunText(L,
                           "A = MainScene:GetObject('Door_A') B = MainScene:GetObject('Door_B') "
                           "G = MainScene:GetGeomObject('Box') E = MainScene:GetObject('Eye')",
                           "=wrap"));
    struct Case
    {
        const char* script;
        const char* result;
    } cases[] = {
        {"local e = A:GetEulerAngles() return string.format('%g %g %g', e[1], e[2], e[3])", "0 -0 0"},
        {"return B:GetParentName() .. ' ' .. G:GetParentName() .. ' ' .. B:GetName()", "Door_A SceneRoot Door_B"},
        {"return string.format('%.3f', A:GetDistanceToCamera())", "30.000"},
        {"return G.GetDistanceToCamera", "nil"},
    };
    // Door_A is at the origin and Eye at (0, 0, 30), so the distance case reads 30; G has no
    // GetDistanceToCamera, so indexing it yields nil rather than an error.
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }

    // Turning twice by 90 degrees is one turn by 180 degrees.
    ASSERT_TRUE(LuaRunText(L, "B:SetPosition(1, 0, 0) B:RotateZ(90) B:RotateZ(90)", "=twice"));
    // Copied before the second script overwrites the same local matrix.
    D3DXMATRIX twice = m_pDoorB->GetLocalMatrix();
    ASSERT_TRUE(LuaRunText(L, "B:SetPosition(1, 0, 0) B:RotateZ(180)", "=once"));
    // All 16 entries must agree, so the two turns compose exactly and neither script moves the
    // translation.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(m_pDoorB->GetLocalMatrix()[i], twice[i], 1e-6f) << i;
    // cos 180° = -1 in the first rotation entry; the translation stays at (1, 0, 0) because
    // RotateZ turns about the object's own axis.
    EXPECT_NEAR(-1.0f, twice._11, 1e-6f);
    EXPECT_EQ("1.000 0.000 0.000", Position(twice));
    // A turn about the parent's axis moves the position.
    ASSERT_TRUE(LuaRunText(L, "B:SetPosition(1, 0, 0) B:RotateParentZ(90)", "=parent"));
    // Turning (1, 0, 0) by 90 degrees about Z gives (0, 1, 0).
    EXPECT_EQ("0.000 1.000 0.000", Position(m_pDoorB->GetLocalMatrix()));
    // The world matrix follows at the next update; the angles read it.
    m_Scene.GetRoot()->UpdateHierarchy();
    // Adding 0.0001 to x keeps a tiny negative rounding error from printing "-0.000": for example
    // -1e-8 + 0.0001 formats as "0.000".
    EXPECT_EQ("0.000 1.000 0.000", Eval("local p = B:GetPosition() "
                                        "return string.format('%.3f %.3f %.3f', p[1] + 0.0001, p[2], p[3])"));
    // The second angle reads 1.5708, that is π/2, for the 90 degree turn, since Door_A itself has
    // no rotation.
    EXPECT_EQ("1.5708", Eval("return string.format('%.4f', B:GetEulerAngles()[2])"));

    // Without an active camera the distance is 0.
    m_Scene.SetActiveCamera(nullptr);
    // The capture starts after the camera is cleared, so the message must come from the distance
    // call.
    CLogCapture noCamera;
    EXPECT_EQ("0", Eval("return A:GetDistanceToCamera()"));
    EXPECT_TRUE(noCamera.Has("the scene has no active camera"));
    // Restored so the rest of the test runs with the scene as set up.
    m_Scene.SetActiveCamera(m_pEye);

    // Scaling twice multiplies the scale.
    ASSERT_TRUE(LuaRunText(L, "B:SetPosition(0, 0, 0) B:SetScale(2) B:SetScale(2)", "=scale"));
    EXPECT_FLOAT_EQ(4.0f, m_pDoorB->GetLocalMatrix()._11);
    EXPECT_FLOAT_EQ(4.0f, m_pDoorB->GetLocalMatrix()._33);

    // Re-parenting keeps the world position; unlinking puts it under the root.
    ASSERT_TRUE(LuaRunText(L, "B:SetPosition(3, 4, 5) A:SetPosition(-2, 0, 0)", "=place"));
    // Door_B's local (3, 4, 5) under Door_A at (-2, 0, 0) gives world (1, 4, 5), the value each
    // relink below must keep.
    m_Scene.GetRoot()->UpdateHierarchy();
    EXPECT_EQ("1.000 4.000 5.000", Position(m_pDoorB->GetWorldMatrix()));
    // Link is called on the new parent with the child as argument: Eye becomes Door_B's parent.
    ASSERT_TRUE(LuaRunText(L, "E:Link(B)", "=link"));
    EXPECT_EQ(m_pEye, m_pDoorB->GetParent());
    m_Scene.GetRoot()->UpdateHierarchy();
    EXPECT_EQ("1.000 4.000 5.000", Position(m_pDoorB->GetWorldMatrix()));
    // Unlink takes the parent's wrapper and the child, as Link does; the child falls back to
    // SceneRoot, not to its earlier parent Door_A.
    ASSERT_TRUE(LuaRunText(L, "E:Unlink(B)", "=unlink"));
    EXPECT_EQ(static_cast<Object*>(m_Scene.GetRoot()), m_pDoorB->GetParent());
    EXPECT_EQ("SceneRoot", m_pDoorB->GetParentName());
    EXPECT_FALSE(m_pEye->HasChild(m_pDoorB));
    m_Scene.GetRoot()->UpdateHierarchy();
    EXPECT_EQ("1.000 4.000 5.000", Position(m_pDoorB->GetWorldMatrix()));

    // Matrices copied from another object, local or world.
    ASSERT_TRUE(LuaRunText(L, "B:Link(A) B:SetMatrixFromObject(E)", "=copy"));
    EXPECT_EQ(m_pDoorB, m_pDoorA->GetParent());
    EXPECT_EQ("0.000 0.000 30.000", Position(m_pDoorB->GetLocalMatrix()));
    // The Abs form copies Eye's world matrix into Door_A's local matrix, as the comparison of the
    // two rows shows.
    ASSERT_TRUE(LuaRunText(L, "G:SetPosition(7, 0, 0) A:SetMatrixFromObjectAbs(E)", "=copyAbs"));
    EXPECT_EQ(Position(m_pEye->GetWorldMatrix()), Position(m_pDoorA->GetLocalMatrix()));

    // An object never goes below itself.
    CLogCapture loop;
    m_Scene.GetRoot()->UpdateHierarchy();
    // Door_A is now Door_B's child, so making Door_B a child of Door_A would close a loop; the
    // call logs, returns nothing and leaves the parent unchanged.
    EXPECT_EQ("nil", Eval("return A:Link(B)"));
    EXPECT_TRUE(loop.Has("lua_Object::Link cannot move \"Door_B\" below itself\n")) << loop.Text();
    EXPECT_EQ(m_pDoorB, m_pDoorA->GetParent());
}

TEST_F(LuaSceneTest, BadArgumentsAreLoggedWithTheObjectName)
{
    ASSERT_TRUE(LuaRunText(L, "A = MainScene:GetObject('Door_A') G = MainScene:GetGeomObject('Box')", "=wrap"));
    // A failing call of a plain wrapper logs this line, naming its object, after the message
    // itself.
    const char* nameLine = "\tObject name: \"Door_A\"\n";
    // Geometry methods name their object with this class prefix instead; SetVisible logs the plain
    // "Object name" line, as its case shows.
    const char* geomNameLine = "\tlua_GeomObject name: \"Box\"\n";
    struct Case
    {
        const char* script;
        const char* result;
        const char* line;
        const char* name;
    } cases[] = {
        {"return A:SetPosition(1, 2)", "nil", "Object Error: bad parameters at function Object::SetPosition\n", nameLine},
        {"return A:Clone()", "nil", "Object Error: bad parameters at function lua_Object::Clone\n", nameLine},
        {"return A:OutputDebugInfo(nil)", "nil", "Object Error: bad parameters at function lua_Object::OutputDebugInfo\n",
         nameLine},
        {"return A:SetBoundingBoxSize('big')", "nil",
         "Object Error: bad parameters at function lua_Object::SetBoundingBoxSize\n", nameLine},
        {"return A:SetStartAnimationFromParent(true, 1)", "nil",
         "Error at function lua_Object::SetStartAnimationFromParent bad parameter 2 expected boolean.\n", nameLine},
        {"return A:SetStartAnimationFromParent(true)", "nil",
         "Error at function lua_Object::SetStartAnimationFromParent bad parameter 1 expected boolean.\n", nameLine},
        {"return A:SetStartAnimationFromParent(1, true)", "nil",
         "Error at function lua_Object::SetStartAnimationFromParent bad parameter 1 expected boolean.\n", nameLine},
        {"return A:RotateX('x')", "nil", "Object Error: bad parameter (1) at function lua_Object::RotateX expected number\n",
         nameLine},
        {"return A:SetScale()", "nil", "Object Error: bad parameter (1) at function lua_Object::SetScale expected number\n",
         nameLine},
        {"return G:SetVisible(1)", "nil", "Object Error: bad parameters at function lua_GeomObject::SetVisible\n",
         "\tObject name: \"Box\"\n"},
        {"return G:SetMaterial('Brick')", "nil",
         "lua_GeomObject Error: bad parameter 2 at function lua_GeomObject::SetMaterial expected number.\n", geomNameLine},
        {"return G:SetMaterial({}, 0)", "nil",
         "lua_GeomObject Error: bad parameter 1 at function lua_GeomObject::SetMaterial expected string.\n", geomNameLine},
        {"return G:SetMaterial('Stone', 0)", "nil",
         "Error at function lua_GeomObject::SetMaterial, no material with name Stone.\n", geomNameLine},
        {"return G:SetMaterial('Brick', -1)", "nil",
         "Error at function lua_GeomObject::SetMaterial, mesh number must be in range [0, -1].\n", geomNameLine},
        {"return G:SetMaterial('Brick', 1e30)", "nil",
         "Error at function lua_GeomObject::SetMaterial, mesh number must be in range [0, -1].\n", geomNameLine},
        {"return G:GetMaterialName()", "nil",
         "lua_GeomObject Error: bad parameter 1 at function lua_GeomObject::GetMaterialName expected number.\n",
         geomNameLine},
        {"return G:GetMaterialName(5)", "",
         "Error at function lua_GeomObject::GetMaterialName, mesh number must be in range [0, -1].\n", geomNameLine},
    };
    for (const Case& c : cases)
    {
        // With no meshes the valid range reads [0, -1], which is empty, so -1, 1e30 and 5 are all
        // refused; each case needs both the message and the name line.
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        EXPECT_TRUE(log.Has(c.line)) << c.script << "\n" << log.Text();
        EXPECT_TRUE(log.Has(c.name)) << c.script << "\n" << log.Text();
        EXPECT_FALSE(log.Has("Stack size")) << c.script;
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }

    // With meshes: the material of a mesh by number, and a new one set.
    Mesh* first = new Mesh();
    Mesh* second = new Mesh();
    m_pBox->AddMesh(first);
    m_pBox->AddMesh(second);
    CLogCapture noMaterial;
    // A mesh without a material answers nil and logs, unlike an out-of-range number, whose answer
    // is empty text.
    EXPECT_EQ("nil", Eval("return G:GetMaterialName(0)"));
    EXPECT_TRUE(noMaterial.Has("Error at function lua_GeomObject::GetMaterialName, mesh 0 has no material.\n"));
    EXPECT_TRUE(noMaterial.Has(geomNameLine));
    // 1.9 selects mesh 1, the second mesh, so the number is truncated, not rounded; SetMaterial
    // returns nothing, hence "nil", and the first mesh keeps no material.
    EXPECT_EQ("nil", Eval("return G:SetMaterial('Brick', 1.9)"));
    EXPECT_EQ(m_Scene.GetMaterial("Brick"), second->GetMaterial());
    EXPECT_EQ(nullptr, first->GetMaterial());
    EXPECT_EQ("Brick", Eval("return G:GetMaterialName(1)"));
    CLogCapture range;
    // 2 is one past the last mesh, and the message now shows the upper bound 1.
    EXPECT_EQ("", Eval("return G:GetMaterialName(2)"));
    EXPECT_TRUE(range.Has("Error at function lua_GeomObject::GetMaterialName, mesh number must be in range [0, 1].\n"));
    EXPECT_FALSE(range.Has("Stack size"));

    // Another object must be an object wrapper; a geometry wrapper is refused.
    struct Refused
    {
        const char* script;
        const char* error;
    } refused[] = {
        {"local r = A:Link(G) return r", "error: case:1: calling 'Link' on bad self (lua_Object expected, got userdata)"},
        {"local r = A:SetMatrixFromObject(5) return r",
         "error: case:1: calling 'SetMatrixFromObject' on bad self (lua_Object expected, got number)"},
        {"local r = A:Unlink() return r", "error: case:1: calling 'Unlink' on bad self (lua_Object expected, got no value)"},
        {"local r = lua_Object.GetName(G) return r",
         "error: case:1: bad argument #1 to 'GetName' (lua_Object expected, got userdata)"},
    };
    // These raise Lua errors instead of logging: the object argument is checked against the
    // lua_Object metatable, so a geometry wrapper, a number or nothing fails and Eval returns the
    // message prefixed with "error: ".
    for (const Refused& c : refused)
        EXPECT_EQ(c.error, Eval(c.script)) << c.script;

    // Door_A, its child Door_B and a second child Knob, and Handle below Door_B.
    Object* knob = new Object("Knob");
    m_pDoorA->AddChild(knob);
    m_Scene.AddObject(knob);
    Object* handle = new Object("Handle");
    m_pDoorB->AddChild(handle);
    m_Scene.AddObject(handle);
    CLogCapture hierarchy;
    // The print logs a header, then one line per object with more dashes the deeper the object
    // sits below the start object.
    ASSERT_TRUE(LuaRunText(L, "A:PrintHierarchyToLog()", "=hierarchy"));
    std::string text = hierarchy.Text();
    for (const char* line : {"Hierarchy.\n", " - \"Door_A\"\n", "-\"Door_B\"\n", "-\"Knob\"\n", "--\"Handle\"\n"})
        EXPECT_TRUE(hierarchy.Has(line)) << line << "\n" << text;
    // Breadth first: the second child comes before the grandchild.
    EXPECT_LT(text.find("\"Knob\""), text.find("\"Handle\""));
    // The header plus four objects gives five newlines, so nothing else is printed.
    EXPECT_EQ(5u, hierarchy.CountOf("\n"));
    CLogCapture leaf;
    ASSERT_TRUE(LuaRunText(L, "MainScene:GetObject('Eye'):PrintHierarchyToLog()", "=leaf"));
    // Eye has no children: only the header and its own line.
    EXPECT_EQ(2u, leaf.CountOf("\n"));
    EXPECT_TRUE(leaf.Has(" - \"Eye\"\n")) << leaf.Text();
}

// An object deleted while a script still holds its wrapper: the wrapper
// answers nil or 0 and logs, and nothing touches the freed object.
TEST_F(LuaSceneTest, AWrapperOutlivingItsObjectAnswersNil)
{
    // The lookups also set the globals Door_B and BoxChild; with Held and HeldGeom as further
    // references, neither wrapper can be collected here.
    ASSERT_TRUE(LuaRunText(L, "Held = MainScene:GetObject('Door_B') HeldGeom = MainScene:GetGeomObject('BoxChild')",
                           "=hold"));
    // Removed from the scene map, unlinked from its parent and deleted in that order; the pointer
    // is nulled so nothing later uses it.
    m_Scene.RemoveObject(m_pDoorB);
    m_pDoorA->RemoveChild(m_pDoorB);
    delete m_pDoorB;
    m_pDoorB = nullptr;
    m_Scene.RemoveObject(m_pBoxChild);
    m_pBox->RemoveChild(m_pBoxChild);
    delete m_pBoxChild;
    m_pBoxChild = nullptr;

    // A collection runs while both wrappers still point at deleted objects and must not touch
    // them.
    EXPECT_EQ("nil", Eval("collectgarbage() collectgarbage()"));
    struct Case
    {
        const char* script;
        const char* result;
    } cases[] = {
        {"return Held:GetName()", "nil"},
        {"return Held:GetPosition()", "nil"},
        {"return Held:GetEulerAngles()", "nil"},
        {"return Held:GetParentName()", "nil"},
        {"return Held:GetDistanceToCamera()", "0"},
        {"return Held:SetPosition(1, 2, 3)", "nil"},
        {"return Held:RotateZ(10)", "nil"},
        {"return Held:PrintHierarchyToLog()", "nil"},
        {"return MainScene:GetObject('Door_A'):Link(Held)", "nil"},
        {"return HeldGeom:IsVisible()", "nil"},
        {"return HeldGeom:SetVisible(true)", "nil"},
        {"return HeldGeom:GetMaterialName(0)", "nil"},
    };
    // Every call, reading or writing, answers nil (or 0 for the distance) and logs one of the two
    // messages; Link with a stale argument is refused the same way.
    for (const Case& c : cases)
    {
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        EXPECT_TRUE(log.Has("is no longer in the scene") || log.Has("does not have attached Object"))
            << c.script << "\n" << log.Text();
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }
    CLogCapture lookup;
    // The scene no longer knows the name, so a new lookup logs and answers nil rather than
    // reviving the held wrapper.
    EXPECT_EQ("nil", Eval("return MainScene:GetObject('Door_B')"));
    EXPECT_TRUE(lookup.Has("Error in function Scene:GetObject() no object with name \"Door_B\"\n"));
    // Door_A has lost its only child.
    EXPECT_EQ(0u, m_pDoorA->GetChildCount());
}

TEST_F(LuaSceneTest, CollectedWrappersLeaveTheList)
{
    // Three lookups make three wrappers; OutputDebugInfo(true) turns on logging for Door_B's
    // wrapper only.
    ASSERT_TRUE(LuaRunText(L,
                           "MainScene:GetObject('Door_A') MainScene:GetObject('Door_B'):OutputDebugInfo(true) "
                           "MainScene:GetGeomObject('BoxChild')",
                           "=wrap"));
    ASSERT_EQ(3u, m_pLuaScene->GetWrappers().size());

    // Dropping the globals lets the collector delete the wrappers.
    CLogCapture log;
    // The Door_A global still holds its wrapper, so only the two dropped ones are collected.
    ASSERT_TRUE(LuaRunText(L, "Door_B = nil BoxChild = nil collectgarbage() collectgarbage()", "=drop"));
    ASSERT_EQ(1u, m_pLuaScene->GetWrappers().size());
    EXPECT_EQ("Door_A", m_pLuaScene->GetWrappers()[0]->GetObjectName());
    EXPECT_TRUE(log.Has("\tLuaObject \"Door_B\" deleted.\n"));
    // Without debug output a wrapper leaves quietly.
    EXPECT_FALSE(log.Has("BoxChild"));
    // The objects themselves stay.
    EXPECT_EQ(m_pDoorB, m_Scene.GetObjectMap().at("Door_B"));

    // A new lookup makes a new wrapper.
    EXPECT_EQ("Door_B", Eval("return MainScene:GetObject('Door_B'):GetName()"));
    // Door_A's old wrapper plus the new Door_B one.
    EXPECT_EQ(2u, m_pLuaScene->GetWrappers().size());

    // Closing the state frees scene and wrappers in whatever order.
    lua_close(L);
    // Nulled so TearDown does not close the state a second time.
    L = nullptr;
}

TEST_F(LuaSceneTest, CloneAddsACopyToTheScene)
{
    CLogCapture log;
    // Clone takes a suffix, adds the copy under the source's parent and returns nothing, so the
    // copy is fetched by its new name.
    EXPECT_EQ("Door_B_2 Door_A", Eval("MainScene:GetObject('Door_B'):Clone('_2') "
                                      "local c = MainScene:GetObject('Door_B_2') return c:GetName() .. ' ' .. "
                                      "c:GetParentName()"));
    ASSERT_TRUE(m_Scene.GetObjectMap().count("Door_B_2"));
    EXPECT_EQ(m_pDoorA, m_Scene.GetObjectMap().at("Door_B_2")->GetParent());
    // The same suffix again: the scene refuses the duplicate name.
    EXPECT_EQ("nil", Eval("return Door_B:Clone('_2')"));
    EXPECT_TRUE(log.Has("ERROR: object \"Door_B_2\" already exists in the scene!\n"));
}
} // namespace
