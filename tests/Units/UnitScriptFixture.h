#pragma once

// A unit controller on a scene built in the test, with its scripts held in
// memory: a small script library and a main script given by each test.
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/Timer.h>
#include <Engine/Unit.h>
#include <Engine/UnitController.h>
#include <Engine/UnitManager.h>

#include "../Effects/LogCapture.h"
#include "../Script/LuaEval.h"
#include "FlatSurfaceFile.h"
#include "MemoryStorage.h"
#include "Scene.pb.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <Engine/Storage.h>

#include <cstring>
#include <memory>
#include <string>

class UnitScriptFixture : public testing::Test
{
protected:
    // Lines end in CR LF, as the shipped scripts do.
    static std::string Lines(const std::string& text)
    {
        std::string out;
        for (char c : text)
        {
            if (c == '\n')
                out += '\r';
            out += c;
        }
        return out;
    }

    static std::string Library()
    {
        return Lines("function lua_Proxy:Init() end\n"
                     "function lua_Proxy:Render() end\n"
                     "Vector = {}\n"
                     "Vector.__index = Vector\n"
                     "function Unit:Continue() coroutine.yield() end\n"
                     "function Unit:DoNothing() while true do self:Continue() end end\n"
                     "function Unit:GoTo(p) self:MoveTo(p[1], p[2], p[3]) while not self:OnPosition() do "
                     "self:Continue() self:MoveTo(p[1], p[2], p[3]) end end\n");
    }

    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetSpeed(0.04f);
        AddUnitObjects("Man", D3DXVECTOR3(0, 0, 0));
        AddUnitObjects("Woman", D3DXVECTOR3(10, 0, 0));
        AddUnitObjects("Duck", D3DXVECTOR3(0, 10, 0));
        m_Scripts.Add("UnitUtil.lua", Library());
        UnitController::SetScriptStorage(&m_Scripts);
    }

    void TearDown() override
    {
        m_pController.reset();
        UnitController::SetScriptStorage(nullptr);
        if (m_bSurfaceMounted)
            GetMainStorage()->RemoveStorage(&m_Surfaces);
    }

    // A dummy "<name>_Dummy01" at the position holding the geometry object "<name>"; the dummy
    // comes from a record, as a scene pack's objects do, so that its animations run on the
    // scene's frame time.
    void AddUnitObjects(const std::string& name, const D3DXVECTOR3& position)
    {
        ScenePack::ObjectProperties record;
        record.set_name(name + "_Dummy01");
        Object* dummy = new Object(record);
        D3DXMATRIX place;
        D3DXMatrixTranslation(&place, position.x, position.y, position.z);
        dummy->SetLocalMatrix(place);
        dummy->SetWorldMatrix(place);
        GeomObject* mesh = new GeomObject(name.c_str());
        dummy->AddChild(mesh);
        m_Scene.AddObject(dummy);
        m_Scene.AddObject(mesh);
    }

    // A flat surface file "Unit_walk01.bin" of cells x cells cells of size 1 from (minimum, minimum) at
    // height 0, for a surface object without meshes, read through the main storage.
    void AddFlatSurface(float minimum, int cells)
    {
        m_Surfaces.Add("Unit_walk01.bin", FlatSurfaceFile(minimum, cells));
        GetMainStorage()->AddStorage(&m_Surfaces, true);
        m_bSurfaceMounted = true;
        m_pWalk = new GeomObject("Unit_walk01");
        m_Scene.AddObject(m_pWalk);
    }

    // memoryLimit: the scripts' memory limit when not 0.
    void Start(const std::string& mainScript, size_t memoryLimit = 0)
    {
        m_Scripts.Add("Units.lua", Lines(mainScript));
        m_pController.reset(new UnitController());
        if (memoryLimit)
            m_pController->SetScriptMemoryLimit(memoryLimit);
        m_pController->SetSurfaceObject(m_pWalk);
        m_pController->Init(&m_Scene, nullptr, "Units.lua", "Unit_walk01.bin");
    }

    void Frames(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            GetGlobalTimer()->Update();
            m_pController->Update();
        }
    }

    lua_State* State() const { return m_pController->GetLuaState(); }
    UnitManager* Manager() const { return m_pController->GetUnitManager(); }

    // Runs a chunk in the units' state and gives its first result as text ("error: ..." on failure).
    std::string Eval(const std::string& script) { return LuaEval(State(), script); }

    Scene m_Scene{nullptr};
    CTestMemoryStorage m_Scripts;
    CTestMemoryStorage m_Surfaces;
    bool m_bSurfaceMounted = false;
    GeomObject* m_pWalk = nullptr;
    std::unique_ptr<UnitController> m_pController;
};
