// The scene's unit script "Units.lua", read from the resources as the program
// ships it, on a small world: two walking people, a duck in each of the two
// duck areas, and nothing else of the scene (its steps skip what is missing).
#include "UnitScriptFixture.h"

#include <Engine/TuningControl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
class UnitSceneScriptTest : public UnitScriptFixture
{
protected:
    static std::string Resource(const char* name)
    {
        Storage::IStorage* resources = GetMainStorage()->GetResources();
        Storage::IStorageFile* file = resources->OpenFile(name);
        if (!file)
            return "";
        std::string text(file->GetSize(), '\0');
        file->Read(&text[0], uint32_t(text.size()));
        resources->CloseFile(file);
        return text;
    }

    // "<dummy>" at the position holding the geometry object "<mesh>".
    void AddPair(const std::string& dummyName, const std::string& meshName, const D3DXVECTOR3& position)
    {
        Object* dummy = new Object(dummyName.c_str());
        D3DXMATRIX place;
        D3DXMatrixTranslation(&place, position.x, position.y, position.z);
        dummy->SetLocalMatrix(place);
        dummy->SetWorldMatrix(place);
        m_Scene.AddObject(dummy);
        if (meshName.empty())
            return;
        GeomObject* mesh = new GeomObject(meshName.c_str());
        dummy->AddChild(mesh);
        m_Scene.AddObject(mesh);
    }

    // extra: a chunk run after the library, before the scene's script.
    void StartScene(float people = 2, const std::string& extra = "")
    {
        const std::string library = Resource("UnitUtil.lua") + extra, units = Resource("Units.lua");
        ASSERT_FALSE(library.empty());
        ASSERT_FALSE(units.empty());
        ASSERT_NE(std::string::npos, units.find("\r\n"));
        m_Scripts.Add("UnitUtil.lua", library);
        m_Scripts.Add("Units.lua", units);

        AddPair("Unit_f01_Dummy01", "Unit_f01", D3DXVECTOR3(-5, 5, 0));
        AddPair("Unit_f02_Dummy01", "Unit_f02", D3DXVECTOR3(5, 5, 0));
        AddPair("Duck_area_Dummy01", "", D3DXVECTOR3(0, 0, 0));
        AddPair("Duck_area_Dummy02", "", D3DXVECTOR3(0, -12, 0));
        AddPair("Duck_Dummy01", "Duck01", D3DXVECTOR3(0, 0, 0));
        AddPair("Duck_Dummy06", "Duck06", D3DXVECTOR3(0, -12, 0));
        AddFlatSurface(-20.0f, 40);

        *m_Tuning.GetValuePtr("Units.People.NumPeople") = people;
        for (const char* name : {"Unit_f01", "Unit_f02"})
        {
            *m_Tuning.GetValuePtr(std::string("Units.People.Speeds.") + name) = 2;
            *m_Tuning.GetValuePtr(std::string("Units.People.OrigSpeeds.") + name) = 2;
        }
        m_pController.reset(new UnitController());
        m_pController->SetSurfaceObject(m_pWalk);
        m_pController->Init(&m_Scene, &m_Tuning, "Units.lua", "Unit_walk01.bin");
        ASSERT_TRUE(m_pController->IsInitialised());
    }

    CUnit* Unit(const std::string& name) { return Manager()->FindUnit(name); }

    TuningControl m_Tuning;
};

TEST_F(UnitSceneScriptTest, PeopleWalkAndDucksStayInTheirAreas)
{
    CLogCapture log;
    StartScene();
    // The ducks' areas scaled down to the small world.
    ASSERT_EQ("", Eval("HalfDuckAreaWidth = 4 HalfDuckAreaHeight = 3 HalfDuckArea2Width = 3 "
                       "HalfDuckArea2Height = 2 return ''"));
    // Missing figures, doors and sights are skipped with a line each.
    EXPECT_TRUE(log.Has("Warning: Units.lua: object \"Dummy_painter01_01\" is missing, its step is skipped."));
    EXPECT_TRUE(log.Has("Warning: Units.lua: object \"LookAtDummy_01\" is missing, its step is skipped."));
    EXPECT_TRUE(log.Has("Error while adding doors failed to add door with number 1"));

    CUnit* walkers[] = {Unit("_Unit_f01"), Unit("_Unit_f02")};
    CUnit* duck = Unit("Duck01");
    CUnit* duck2 = Unit("Duck06");
    ASSERT_TRUE(walkers[0] && walkers[1] && duck && duck2);
    EXPECT_EQ("adult", Eval("return _Unit_f01:GetVariable('Group')"));
    EXPECT_EQ("Walk", Eval("return _Unit_f01:GetVariable('MoveAnimation')"));
    EXPECT_EQ("2", Eval("return _Unit_f02:GetSpeed()"));

    D3DXVECTOR3 before[2] = {walkers[0]->GetPosition(), walkers[1]->GetPosition()};
    int moved[2] = {0, 0};
    for (int step = 0; step < 40; ++step)
    {
        Frames(25);
        for (int i = 0; i < 2; ++i)
        {
            const D3DXVECTOR3 p = walkers[i]->GetPosition();
            const D3DXVECTOR3 d = p - before[i];
            if (D3DXVec3Length(&d) > 0.01f)
                ++moved[i];
            before[i] = p;
            EXPECT_TRUE(std::fabs(p.x) <= 20.0f && std::fabs(p.y) <= 20.0f) << i << " " << p.x << " " << p.y;
        }
        // Inside the areas (the test's ducks have no meshes, so no size to make way with).
        const float slack = 0.01f;
        const D3DXVECTOR3 a = duck->GetPosition(), b = duck2->GetPosition();
        EXPECT_TRUE(std::fabs(a.x) <= 4 + slack && std::fabs(a.y) <= 3 + slack) << a.x << " " << a.y;
        EXPECT_TRUE(std::fabs(b.x) <= 3 + slack && std::fabs(b.y + 12) <= 2 + slack) << b.x << " " << b.y;
    }
    EXPECT_GE(moved[0], 10);
    EXPECT_GE(moved[1], 10);
    EXPECT_EQ(10.0f, duck->m_fScale);
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
    EXPECT_FALSE(log.Has("Script error")) << log.Text();
    EXPECT_FALSE(log.Has("bad parameter")) << log.Text();
    EXPECT_FALSE(log.Has("Stack size")) << log.Text();
}

TEST_F(UnitSceneScriptTest, TheDoorChoiceTakesTheLeastUsedDoor)
{
    StartScene();
    struct Case
    {
        const char* setup;
        const char* choice;
    } cases[] = {
        {"Doors = {{Occupied = false, TimesUsed = 0}, {Occupied = false, TimesUsed = 0}, "
         "{Occupied = false, TimesUsed = 0}}",
         "1 2"},
        {"Doors = {{Occupied = false, TimesUsed = 2}, {Occupied = false, TimesUsed = 1}, "
         "{Occupied = false, TimesUsed = 1}}",
         "2 3"},
        {"Doors = {{Occupied = true, TimesUsed = 0}, {Occupied = false, TimesUsed = 5}, "
         "{Occupied = false, TimesUsed = 0}}",
         "3 2"},
        {"Doors = {{Occupied = false, TimesUsed = 0}}", "1 0"},
        {"Doors = {}", "0 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.choice, Eval(std::string(c.setup) + " local d1 = GetValidDoor(0) "
                                                       "return d1 .. ' ' .. GetValidDoor(d1)"))
            << c.setup;
    EXPECT_EQ("kid adult kid", Eval("return GetUnitGroup('Unit_k01_clone_12') .. ' ' .. GetUnitGroup('Unit_k02') "
                                    ".. ' ' .. GetUnitGroup('Unit_k04')"));
}

// No people: none is added and the people's objects are hidden.
TEST_F(UnitSceneScriptTest, PeopleCountZeroAddsNoneAndHidesThem)
{
    CLogCapture log;
    StartScene(0);
    EXPECT_EQ("0", Eval("return #AllPeopleList"));
    EXPECT_EQ("true", Eval("return _Unit_f01 == nil and _Unit_f02 == nil"));
    for (const char* name : {"Unit_f01", "Unit_f02"})
    {
        GeomObject* object = m_Scene.GetGeomObject(name);
        ASSERT_NE(nullptr, object) << name;
        EXPECT_FALSE(object->IsVisible()) << name;
    }
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
}


// Who may start a conversation with whom, on stand-in people: each row breaks one rule.
TEST_F(UnitSceneScriptTest, TalkRulesRefuseEachMissingCondition)
{
    StartScene();
    const std::string people =
        "local function Person(group) local p = {Group = group, Fov = true, Distance = 500} "
        "function p:GetVariable(name) return name == 'Group' and self.Group or nil end "
        "function p:GetNearestUnit() return self.Nearest end "
        "function p:IsInFOV(other) return self.Fov end "
        "function p:GetDistanceToUnit(other) return self.Distance end return p end "
        "A = Person('adult') B = Person('adult') A.Nearest = B B.Nearest = A "
        "local now = Proxy:GetTime() "
        "PeopleTalkData[A] = {Busy = false, TalkRequested = false, LastTalkTime = now - 31} "
        "PeopleTalkData[B] = {Busy = false, TalkRequested = false, LastTalkTime = now - 31} ";
    struct Case
    {
        const char* change;
        const char* result; // GetUnitToTalk(A) and CheckIfCanTalk(A)
    } cases[] = {
        {"", "B true"},
        {"A.Nearest = nil", "nil false"},
        {"PeopleTalkData[A].LastTalkUnit = B", "nil false"},
        {"PeopleTalkData[B] = nil", "nil false"},
        {"PeopleTalkData[B].Busy = true", "nil false"},
        {"PeopleTalkData[B].TalkRequested = true", "nil false"},
        {"PeopleTalkData[A].LastTalkTime = Proxy:GetTime() - 29", "nil false"},
        {"PeopleTalkData[B].LastTalkTime = Proxy:GetTime() - 29", "nil false"},
        {"A.Fov = false", "nil false"},
        {"B.Fov = false", "nil false"},
        {"A.Group = 'kid'", "nil false"},
        {"B.Group = 'kid'", "nil false"},
        {"A.Distance = 1001", "nil false"},
        {"A.Distance = 1000", "B true"},
        // Busy people start nothing; an invited one accepts whoever is near.
        {"PeopleTalkData[A].Busy = true", "B false"},
        {"A.Nearest = nil PeopleTalkData[A].TalkRequested = true", "nil true"},
    };
    CLogCapture log;
    for (const Case& c : cases)
        EXPECT_EQ(c.result, Eval(people + c.change +
                                 " local v = GetUnitToTalk(A) "
                                 "return (v == B and 'B' or tostring(v)) .. ' ' .. tostring(CheckIfCanTalk(A))"))
            << c.change;
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
}

// Two adults and a kid face each other: the adults talk to each other once their wait is over,
// the kid never; afterwards neither starts again with the same partner.
TEST_F(UnitSceneScriptTest, AdultsTalkToEachOtherAndTheKidNever)
{
    CLogCapture log;
    StartScene();
    // The people of this scene, whatever names earlier scenes of this program left them.
    Frames(1);
    ASSERT_EQ("", Eval("Talkers = {} for u, _ in pairs(PeopleTalkData) do Talkers[#Talkers + 1] = u end "
                       "table.sort(Talkers, function(a, b) return a:GetName() < b:GetName() end) return ''"));
    ASSERT_EQ("2", Eval("return #Talkers"));
    // Close together, facing each other, with their last talk long ago; the kid stands between.
    ASSERT_EQ("", Eval("local a, b = Talkers[1], Talkers[2] "
                       "for _, u in ipairs(Talkers) do u:SetSpeed(0) u:SetFOV(360) end "
                       "a:ForceSetPosition(-2, 0, 0) b:ForceSetPosition(2, 0, 0) "
                       "for _, u in ipairs(Talkers) do PeopleTalkData[u].LastTalkTime = Proxy:GetTime() - 100 "
                       "PeopleTalkData[u].NextLookAtTime = Proxy:GetTime() + 1000 end return ''"));
    int frames = 0;
    for (; frames < 600 && Eval("return PeopleTalkData[Talkers[1]].LastTalkUnit == Talkers[2] and "
                                "PeopleTalkData[Talkers[2]].LastTalkUnit == Talkers[1]") != "true";
         ++frames)
        Frames(1);
    EXPECT_EQ("true", Eval("return PeopleTalkData[Talkers[1]].LastTalkUnit == Talkers[2] and "
                           "PeopleTalkData[Talkers[2]].LastTalkUnit == Talkers[1]"));
    // A conversation lasts 10 seconds: 250 frames.
    EXPECT_GE(frames, 250);
    EXPECT_EQ("false false", Eval("return tostring(CheckIfCanTalk(Talkers[1])) .. ' ' .. tostring(CheckIfCanTalk(Talkers[2]))"));
    // A kid in the same place, with the same old last talk, is never chosen and never chooses.
    EXPECT_EQ("nil nil", Eval("local a, b = Talkers[1], Talkers[2] local now = Proxy:GetTime() "
                              "for _, u in ipairs(Talkers) do PeopleTalkData[u].LastTalkTime = now - 100 "
                              "PeopleTalkData[u].LastTalkUnit = nil end b:SetVariable('Group', 'kid') "
                              "return tostring(GetUnitToTalk(a)) .. ' ' .. tostring(GetUnitToTalk(b))"));
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
    EXPECT_FALSE(log.Has("Script error")) << log.Text();
}

// A duck whose random places are taken tries again, a number of places a frame, until one is free.
TEST_F(UnitSceneScriptTest, DucksTryOtherPlacesUntilOneIsFree)
{
    CLogCapture log;
    StartScene(0);
    ASSERT_EQ("", Eval("HalfDuckAreaWidth = 4 HalfDuckAreaHeight = 3 HalfDuckArea2Width = 3 "
                       "HalfDuckArea2Height = 2 Tries = {} "
                       "local place = Unit.SetRandomPosition "
                       "Unit.SetRandomPosition = function(self, x, y, z, r) "
                       "local n = self:GetName() Tries[n] = Tries[n] or {} "
                       "table.insert(Tries[n], {x, y}) "
                       "if #Tries[n] <= 23 then return false end "
                       "local placed = place(self, x, y, z, r) if n:find('Duck01') then Placed = placed end "
                       "return placed end return ''"));
    const char* count = "local n = 0 for name, t in pairs(Tries) do if name:find('Duck01') ~= nil then n = n + #t end "
                        "end return n";
    Frames(1);
    EXPECT_EQ("10", Eval(count));
    Frames(1);
    EXPECT_EQ("20", Eval(count));
    // The 24th try is the first one that may place the duck; it does, and the tries end.
    Frames(1);
    EXPECT_EQ("24", Eval(count));
    EXPECT_EQ("true", Eval("return Placed"));
    // Every try lies in the duck's area.
    EXPECT_EQ("true", Eval("local ok = true for name, t in pairs(Tries) do if name:find('Duck01') ~= nil then "
                           "for _, p in ipairs(t) do ok = ok and math.abs(p[1]) <= 4 and math.abs(p[2]) <= 3 end "
                           "end end return ok"));
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
}

// With 12 people the twelfth is a clone of the first with the next skin; later clones lie three of
// their radii further along -Y for each round of the eleven and change skins by round. Unit names
// count over the whole program, so this runs in a process of its own, where "_Unit_f01" is new.
TEST_F(UnitSceneScriptTest, TheTwelfthPersonIsACloneOfTheFirstInItsNextSkin)
{
    EXPECT_EXIT(
        {
            // The test's units have no meshes: a radius and the materials asked for by stand-ins.
            StartScene(12, "\r\nMaterials = {}\r\n"
                           "lua_GeomObject.SetMaterial = function(self, name, index) "
                           "Materials[self:GetName()] = name .. ' #' .. index end\r\n"
                           "Unit.GetRadius = function(self) return 0.5 end\r\n");
            const std::string got = Eval(
                "local out = {} for _, u in ipairs(AllPeopleList) do out[#out + 1] = u:GetName() end "
                "local e = People[AllPeopleList[3]] "
                "out[#out + 1] = e.MeshName .. ' ' .. e.MainBone .. ' ' .. e.OrigName .. ' ' .. "
                "AllPeopleList[3]:GetVariable('Group') .. ' ' .. tostring(Materials[e.MeshName]) "
                // Clones made later start at the same place: offsets in radii from the clone 23.
                "local first for _, n in ipairs({23, 34, 45}) do "
                "  Manager:CloneHuman('Unit_f01', n, 1) "
                "  local p = _G['_Unit_f01_clone_' .. n]:GetPosition() first = first or p "
                "  out[#out + 1] = n .. ' ' .. tostring(Materials['Unit_f01_clone_' .. n]) .. ' ' .. "
                "    math.floor((first[2] - p[2]) / 0.5 + 0.5) .. ' ' .. math.floor(math.abs(first[1] - p[1]) * 100) "
                "end return table.concat(out, ', ')");
            const std::string expected = "_Unit_f01, _Unit_f02, _Unit_f01_clone_12, "
                                         "Unit_f01_clone_12 Unit_f01_Bip01_clone_12 Unit_f01 adult Unit_f01 02 #0, "
                                         "23 Unit_f01 03 #0 0 0, 34 Unit_f01 02 #0 3 0, 45 Unit_f01 03 #0 6 0";
            if (got != expected)
            {
                std::fprintf(stderr, "got \"%s\"\n", got.c_str());
                std::exit(1);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
} // namespace
