// A scene loaded, run with its units, deleted and loaded again in one process: a unit deleted by
// a script and a device reset on the way. CTest runs this program under Wine's heap checking
// (freed blocks filled and held back, blocks freed twice reported), where a use of a freed object
// reads the fill pattern and any "err:heap" or "warn:heap" line fails the test; a write into a
// freed block shows when the heaps are validated.
#include <Engine/BufferManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>
#include <Engine/Unit.h>
#include <Engine/UnitController.h>
#include <Engine/UnitManager.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "FlatSurfaceFile.h"
#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "SceneTestSupport.h"

namespace
{
// Two people walking back and forth, a duck whose script deletes it after a few frames. Unit
// names count over the process, so the second scene's units take numbered names.
const char* const UnitScript = "LoadSurface = true\r\n"
                               "function UnitManager:Init()\r\n"
                               "  self:AddUnit('Man_Dummy01', 'Man', 'Man', 'Walk')\r\n"
                               "  self:AddUnit('Woman_Dummy01', 'Woman', 'Woman', 'Walk')\r\n"
                               "  self:AddUnit('Duck_Dummy01', 'Duck', 'Duck', 'Leave')\r\n"
                               "end\r\n"
                               "function Unit:Walk()\r\n"
                               "  while true do\r\n"
                               "    self:GoTo({3, 3, 0}) self:GoTo({-3, -3, 0})\r\n"
                               "  end\r\n"
                               "end\r\n"
                               "function Unit:Leave()\r\n"
                               "  for i = 1, 5 do self:Continue() end\r\n"
                               "  Manager:DeleteUnit(self:GetName())\r\n"
                               "end\r\n";

const char* const Library = "function lua_Proxy:Init() end\r\n"
                            "function lua_Proxy:Render() end\r\n"
                            "function Unit:Continue() coroutine.yield() end\r\n"
                            "function Unit:GoTo(p) self:MoveTo(p[1], p[2], p[3]) while not self:OnPosition() do "
                            "self:Continue() self:MoveTo(p[1], p[2], p[3]) end end\r\n";

// Whether every heap of the process validates: under heap checking a write into a freed block
// (the fill pattern broken) or past a block's end makes its heap invalid.
bool EveryHeapIsWhole()
{
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr))
            return false;
    return true;
}

class SceneLifetimeTest : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetSpeed(0.04f);
        CSceneDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        EffectManager::DeleteInstance();
        EffectManager::GetInstance(GetMainStorage());
        m_Scripts.Add("UnitUtil.lua", Library);
        m_Scripts.Add("Units.lua", UnitScript);
        UnitController::SetScriptStorage(&m_Scripts);
        AddFlatSurface(-20.0f, 40);
    }
    void TearDown() override
    {
        UnitController::SetScriptStorage(nullptr);
        GetMainStorage()->RemoveStorage(&m_Surfaces);
        EffectManager::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CSceneDeviceTest::TearDown();
    }

    // The surface file "Unit_walk01.bin": cells x cells cells of size 1 from (minimum, minimum).
    void AddFlatSurface(float minimum, int cells)
    {
        m_Surfaces.Add("Unit_walk01.bin", FlatSurfaceFile(minimum, cells));
        GetMainStorage()->AddStorage(&m_Surfaces, true);
    }

    // The quad pack with a dummy and a geometry object for each unit and the walk object.
    Scene* LoadScene()
    {
        Scene* scene = new Scene(m_pDevice);
        scene->Load("QuadScene.Vexa", nullptr);
        for (const char* name : {"Man", "Woman", "Duck"})
        {
            Object* dummy = new Object((std::string(name) + "_Dummy01").c_str());
            GeomObject* mesh = new GeomObject(name);
            dummy->AddChild(mesh);
            scene->AddObject(dummy);
            scene->AddObject(mesh);
        }
        scene->AddObject(new GeomObject("Unit_walk01"));
        scene->RegisterTuning(&m_Tuning, "Scene.");
        return scene;
    }

    void Frames(Scene* scene, UnitController& controller, int count)
    {
        CRenderFrame frame(m_pDevice, 64, 64);
        ASSERT_TRUE(frame.IsValid());
        m_pDevice->ResetCounts();
        for (int i = 0; i < count; ++i)
        {
            GetGlobalTimer()->Update();
            controller.Update();
            frame.Begin(0xFF000000);
            scene->Render();
            ASSERT_TRUE(frame.End());
        }
        // The quads are drawn.
        EXPECT_GE(Calls(Dev::Call_DrawIndexedPrimitive).size(), size_t(count));
    }

    CTestMemoryStorage m_Scripts;
    CTestMemoryStorage m_Surfaces;
    // The program's tuning outlives its scenes.
    TuningControl m_Tuning;
};

TEST_F(SceneLifetimeTest, ASceneRunsDeletedAndLoadedAgainWithAUnitDeletedAndADeviceReset)
{
    CSceneLogCapture log;
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        std::unique_ptr<Scene> scene(LoadScene());
        ASSERT_NE(nullptr, scene->GetActiveCamera());
        {
            UnitController controller;
            controller.SetSurfaceObject(scene->GetGeomObject("Unit_walk01"));
            controller.Init(scene.get(), &m_Tuning, "Units.lua", "Unit_walk01.bin");
            ASSERT_TRUE(controller.IsInitialised()) << log.Text();
            ASSERT_EQ(3, controller.GetUnitManager()->GetUnitCount());

            Frames(scene.get(), controller, 10);
            EXPECT_EQ(2, controller.GetUnitManager()->GetUnitCount()) << "the duck is deleted by its script";

            ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
            Frames(scene.get(), controller, 10);
            // A tuning change after the reset reaches the scene's lights.
            m_Tuning.NotifyChange(0.0f, "Scene.Lamp.Enable");
            Frames(scene.get(), controller, 2);
        }
        scene.reset();
        EXPECT_EQ(nullptr, m_pManager->GetLightList());
        // Every link of the deleted scene's lights does nothing now: nothing writes into them.
        m_Tuning.NotifyAll();
        EXPECT_TRUE(EveryHeapIsWhole());
    }
    EXPECT_EQ(std::string::npos, log.Text().find("FAILED")) << log.Text();
    EXPECT_EQ(std::string::npos, log.Text().find("LUA:")) << log.Text();
}
} // namespace
