// Engine classes the unit scripts use through luabind: their texts, the
// bound calls and the script forms of the tuning tree.
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaClass.h>
#include <Engine/LuabindClasses.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/ScriptBudget.h>
#include <Engine/TuningControl.h>

#include "../Effects/LogCapture.h"
#include "LuaEval.h"

#include <gtest/gtest.h>
#include <luabind/luabind.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace
{
std::string Address(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

class LuabindClassesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Material plain;
        m_pBrick = new Material(plain, "Brick");
        m_Scene.AddMaterial(m_pBrick);
        m_pBox = new GeomObject("Box");
        m_pMesh = new Mesh();
        m_pMesh->SetMaterial(m_pBrick);
        m_pBox->AddMesh(m_pMesh);
        m_Scene.AddObject(m_pBox);
        m_pDoor = new Object("Door");
        m_Scene.AddObject(m_pDoor);

        L = InitLuaState();
        ASSERT_NE(nullptr, L);
        RegisterLuabindClasses(L);
        luabind::globals(L)["UnitScene"] = &m_Scene;
        luabind::globals(L)["Ctrl"] = &m_Tuning;
        luabind::globals(L)["Brick"] = m_pBrick;
        luabind::globals(L)["Door"] = m_pDoor;
        ASSERT_EQ(0, lua_gettop(L));
    }
    void TearDown() override
    {
        if (L)
            lua_close(L);
    }

    std::string Eval(const std::string& script) { return LuaEval(L, script); }

    Scene m_Scene{nullptr};
    TuningControl m_Tuning;
    GeomObject* m_pBox = nullptr;
    Object* m_pDoor = nullptr;
    Material* m_pBrick = nullptr;
    Mesh* m_pMesh = nullptr;
    lua_State* L = nullptr;
};

TEST_F(LuabindClassesTest, ClassesAnswerWithTheValuesOfTheEngine)
{
    struct Case
    {
        std::string script;
        std::string result;
    } cases[] = {
        {"return tostring(UnitScene)", "Scene(0x" + Address(&m_Scene) + ")"},
        {"return tostring(UnitScene:GetGeomObject('Box'))", "GeomObject(Box, 0x" + Address(m_pBox) + ")"},
        {"return tostring(Door)", "Object(Door, 0x" + Address(m_pDoor) + ")"},
        {"return tostring(Brick)", "Object(Brick, 0x" + Address(m_pBrick) + ")"},
        // Inherited from "Object".
        {"return UnitScene:GetGeomObject('Box'):GetName()", "Box"},
        {"return Door:GetName()", "Door"},
        {"return UnitScene:GetGeomObject('Door')", "nil"},
        {"return UnitScene:GetGeomObject('Nobody')", "nil"},
        {"return UnitScene:GetGeomObject('Box'):GetNumMeshes()", "1"},
        {"return tostring(UnitScene:GetGeomObject('Box'):GetMesh(0))", "Mesh(0x" + Address(m_pMesh) + ")"},
        {"return tostring(UnitScene:GetGeomObject('Box'):GetMesh(0):GetMaterial())",
         "Object(Brick, 0x" + Address(m_pBrick) + ")"},
        {"return UnitScene:GetGeomObject('Box'):GetMesh(1)", "nil"},
        {"UnitScene:GetGeomObject('Box'):SetVisible(false, true) return 'hidden'", "hidden"},
        {"UnitScene:GetGeomObject('Box'):EnableAmbient(true, false) return 'ambient'", "ambient"},
        {"Door:StartMatrixAnimation(0, 1000, 0, 1, 0, false, false) return 'started'", "started"},
        {"Brick:SetEffectNameTemplate('DiffuseSkin') return 'set'", "set"},
        {"return Ctrl:Get('Units.People.Walk', 3)", "3"},
        {"return Ctrl:Get('Units.People.Walk', 7)", "3"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }
    EXPECT_EQ(std::string::npos, Eval("return tostring(UnitScene)").find("0x0x"));
    EXPECT_FALSE(m_pBox->IsVisible());
    EXPECT_TRUE(m_pBox->IsAmbientEnabled());
    EXPECT_EQ("DiffuseSkin", m_pBrick->GetEffectNameTemplate());
    EXPECT_FLOAT_EQ(3.0f, *m_Tuning.GetValuePtr("Units.People.Walk"));

    // The skinned people's set-up: hardware skinning on the object, the skin effect on every
    // mesh's material; a mesh switches back on its own.
    EXPECT_EQ("2", Eval("Brick:SetEffectNameTemplate('Plain') local person = UnitScene:GetGeomObject('Box') "
                        "person:SetEnableHardwareSkinning(true) "
                        "for i = 0, person:GetNumMeshes() - 1 do "
                        "  person:GetMesh(i):GetMaterial():SetEffectNameTemplate('DiffuseSkin') end "
                        "return person:GetNumMeshes() + 1"));
    EXPECT_TRUE(m_pMesh->IsHardwareSkinningEnabled());
    EXPECT_TRUE(m_pBox->IsHardwareSkinningEnabled());
    EXPECT_EQ("DiffuseSkin", m_pBrick->GetEffectNameTemplate());
    EXPECT_EQ("nil", Eval("return UnitScene:GetGeomObject('Box'):GetMesh(0):SetEnableHardwareSkinning(false)"));
    EXPECT_FALSE(m_pMesh->IsHardwareSkinningEnabled());
    EXPECT_EQ(0u, Eval("return UnitScene:GetGeomObject('Box'):SetEnableHardwareSkinning('yes')").find("error: "));

    // Reads without a mesh or a material answer nil with a log line.
    CLogCapture missing;
    EXPECT_EQ("nil", Eval("return UnitScene:GetGeomObject('Box'):GetMesh(3)"));
    EXPECT_TRUE(missing.Has("Error at function GeomObject::GetMesh, mesh number 3 of \"Box\" must be in range [0, 0].\n"))
        << missing.Text();
    m_pMesh->SetMaterial(nullptr);
    EXPECT_EQ("nil", Eval("return UnitScene:GetGeomObject('Box'):GetMesh(0):GetMaterial()"));
    EXPECT_TRUE(missing.Has("Error at function Mesh::GetMaterial, the mesh has no material.\n")) << missing.Text();

    // Calls that match no bound signature are Lua errors of the script.
    EXPECT_EQ(0u, Eval("return Ctrl:Get()").find("error: ")) << Eval("return Ctrl:Get()");
    EXPECT_EQ(0u, Eval("return UnitScene:GetGeomObject({})").find("error: "));
}

int g_Finalized = 0;

int CountFinalizer(lua_State*)
{
    ++g_Finalized;
    return 0;
}

// The collector would run a script's "__finalize" with the hooks off and outside any call's
// limits (a loop in it would never end): it is never called, neither when the object is
// collected nor when the state closes. The objects themselves still work.
TEST_F(LuabindClassesTest, AScriptsFinalizerIsNeverCalled)
{
    lua_register(L, "Finalized", CountFinalizer);
    const char* const scripts[] = {
        "local box = UnitScene:GetGeomObject('Box') box.__finalize = function() Finalized() end "
        "assert(box:GetName() == 'Box')",
        "Kept = UnitScene:GetGeomObject('Box') Kept.__finalize = function() Finalized() end",
        "class 'Pet' function Pet:__init() self.name = 'pet' end function Pet:__finalize() Finalized() end "
        "local pet = Pet() assert(pet.name == 'pet') KeptPet = Pet()",
    };
    g_Finalized = 0;
    for (const char* script : scripts)
    {
        EXPECT_TRUE(LuaRunText(L, script, "=finalizer")) << script;
        EXPECT_TRUE(LuaRunText(L, "collectgarbage() collectgarbage()", "=collect")) << script;
        EXPECT_EQ(0, g_Finalized) << script;
    }
    lua_close(L);
    L = nullptr;
    EXPECT_EQ(0, g_Finalized);
}

// Recursion through luabind's calls into Lua (a script class's constructor, a linked function
// that links again) ends as a Lua error the script can catch.
TEST_F(LuabindClassesTest, RecursionThroughTheBindingsIsAnError)
{
    EnableUnitScriptBudget(L);
    for (const char* script : {"class 'Deep' function Deep:__init() Deep() end Deep()",
                               "local function f() Ctrl:AddParameterLink('Deep.Link', f) end f()"})
    {
        StartUnitScriptCall(L);
        const std::string caught =
            Eval(std::string("local ok, e = pcall(function() ") + script + " end) return tostring(e)");
        EXPECT_NE(std::string::npos, caught.find("C stack overflow")) << script << ": " << caught;
        EXPECT_EQ("went on", Eval("return 'went on'")) << script;
        EXPECT_EQ(0, lua_gettop(L));
    }
}

TEST_F(LuabindClassesTest, LinkedFunctionsFollowTheTuningValue)
{
    *m_Tuning.GetValuePtr("Units.Birds.Count") = 12.0f;
    ASSERT_TRUE(LuaRunText(L, "Seen = '' Ctrl:AddParameterLink('Units.Birds.Count', function(v) Seen = Seen .. v .. ' ' end)",
                           "=link"));
    EXPECT_EQ("12 ", Eval("return Seen"));
    m_Tuning.NotifyChange(20.0f, "Units.Birds.Count");
    EXPECT_EQ("12 20 ", Eval("return Seen"));

    // A failing function fails the script that links it; at a later change
    // there is no script, so the error is logged.
    CLogCapture log;
    *m_Tuning.GetValuePtr("Units.Birds.Count") = 20.0f;
    EXPECT_FALSE(LuaRunText(L, "Ctrl:AddParameterLink('Units.Birds.Count', function(v) error('bad ' .. v) end)",
                            "=bad"));
    EXPECT_TRUE(log.Has("LUA: bad:1: bad 20\n")) << log.Text();
    CLogCapture later;
    m_Tuning.NotifyChange(30.0f, "Units.Birds.Count");
    EXPECT_TRUE(later.Has("LUA: bad:1: bad 30\n")) << later.Text();
    EXPECT_EQ("12 20 30 ", Eval("return Seen"));
    EXPECT_EQ(0, lua_gettop(L));

    // After the state is closed the links call nothing.
    lua_close(L);
    L = nullptr;
    CLogCapture closed;
    m_Tuning.NotifyChange(40.0f, "Units.Birds.Count");
    EXPECT_EQ("", closed.Text());
}
} // namespace
