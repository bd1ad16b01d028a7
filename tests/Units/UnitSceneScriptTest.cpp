// The scene's unit script "Units.lua", read from the resources as the program
// ships it, on a small world: two walking people, a duck in each of the two
// duck areas, and nothing else of the scene (its steps skip what is missing).
#include "UnitScriptFixture.h"

#include <Engine/TuningControl.h>

#include <cmath>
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

    void StartScene(float people = 2)
    {
        const std::string library = Resource("UnitUtil.lua"), units = Resource("Units.lua");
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

} // namespace
