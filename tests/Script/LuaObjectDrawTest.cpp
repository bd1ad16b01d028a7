// The debug drawing of a script wrapper: a white box around its object,
// sized by the script, queued only while debug output is on.
#include <Engine/BufferManager.h>
#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/LuaScene.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>

#include "TestDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
// Each test gets fresh device, device-manager and debug-info singletons, a camera on the origin,
// and an object "Gate" placed at x = 10 in a scene, with the fixture's wrapper bound to both.
class LuaObjectDrawTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pTestDevice.reset(new CTestDevice());
        ASSERT_TRUE(m_pTestDevice->IsValid());
        // The device manager is replaced before the test device is handed to it, so no state from
        // an earlier test reaches these draws.
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        CDeviceManager::GetInstance()->SetDevice(m_pTestDevice->GetDevice());
        CDebugInfo::ReplaceInstance(new CDebugInfo());
        m_pInfo = CDebugInfo::GetInstance();

        // Looking at the origin from 50 units away.
        D3DXMATRIX view, projection;
        D3DXVECTOR3 eye(0, 0, -50), at(0, 0, 0), up(0, 1, 0);
        D3DXMatrixLookAtLH(&view, &eye, &at, &up);
        D3DXMatrixPerspectiveFovLH(&projection, 1.0f, 4.0f / 3.0f, 1.0f, 1000.0f);
        CDeviceManager::GetInstance()->GetTransformSlot(D3DTS_VIEW) = view;
        CDeviceManager::GetInstance()->GetTransformSlot(D3DTS_PROJECTION) = projection;

        m_pGate = new Object("Gate");
        m_Scene.AddObject(m_pGate);
        // The translation only reaches the drawn box after UpdateHierarchy, which is why ExpectBox
        // measures every x from 10.
        D3DXMatrixTranslation(&m_pGate->GetLocalMatrix(), 10, 0, 0);
        m_Scene.GetRoot()->UpdateHierarchy();
        m_Wrapper.SetObject(m_pGate);
        m_Wrapper.SetScene(&m_Scene);
    }

    void TearDown() override
    {
        // The singletons are deleted before the device they were given is released.
        CDebugInfo::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CDeviceManager::DeleteInstance();
        m_pTestDevice.reset();
    }

    // Every queued line end lies at the half size from the object on each axis.
    void ExpectBox(float half)
    {
        // A box drawn as a line list has 12 edges of 2 ends each, so 24 indices.
        ASSERT_EQ(24, m_pInfo->GetWorldLines().GetIndexCount());
        for (const CDebugInfo::WorldVertex& v : m_pInfo->GetWorldLines().GetVertices())
        {
            // For a half size of 25 around x = 10, each x is either -15 or 35, so |x - 10| is 25.
            EXPECT_FLOAT_EQ(half, std::fabs(v.position.x - 10));
            EXPECT_FLOAT_EQ(half, std::fabs(v.position.y));
            EXPECT_FLOAT_EQ(half, std::fabs(v.position.z));
            // Every line end carries the same colour, the white the box is drawn in.
            EXPECT_EQ(0xFFFFFFFFu, v.color);
        }
    }

    std::unique_ptr<CTestDevice> m_pTestDevice;
    CDebugInfo* m_pInfo = nullptr;
    Scene m_Scene{nullptr};
    Object* m_pGate = nullptr;
    lua_Object m_Wrapper;
};

TEST_F(LuaObjectDrawTest, ABoxAroundTheObjectWhileDebugOutputIsOn)
{
    // The fixture's wrapper never turned debug output on, so it queues no lines.
    m_Wrapper.DrawDebugInfo();
    EXPECT_EQ(0, m_pInfo->GetWorldLines().GetIndexCount());

    lua_State* L = InitLuaState();
    LuaClass<lua_Object>::Register(L);
    ASSERT_TRUE(LuaRunText(L, "Gate = lua_Object()", "=make"));
    lua_getglobal(L, "Gate");
    // Test returns the native wrapper behind the script value on top of the stack, and the pop
    // keeps the stack balanced; the wrapper is then bound like the fixture's one.
    lua_Object* wrapper = LuaClass<lua_Object>::Test(L, -1);
    lua_pop(L, 1);
    wrapper->SetObject(m_pGate);
    wrapper->SetScene(&m_Scene);
    ASSERT_TRUE(LuaRunText(L, "Gate:OutputDebugInfo(true)", "=on"));
    wrapper->DrawDebugInfo();
    // Without a size set from script the half size is 25, so the box is 50 wide.
    ExpectBox(25.0f);

    // Reset empties the queued lines, so each check counts only the draw just before it.
    m_pInfo->Reset();
    ASSERT_TRUE(LuaRunText(L, "Gate:SetBoundingBoxSize(500)", "=grow"));
    wrapper->DrawDebugInfo();
    // The box's half size is half of the given size: 500 gives 250.
    ExpectBox(250.0f);

    // Its object gone, the wrapper draws nothing.
    m_pInfo->Reset();
    m_Scene.RemoveObject(m_pGate);
    wrapper->DrawDebugInfo();
    EXPECT_EQ(0, m_pInfo->GetWorldLines().GetIndexCount());
    // Added back so that Gate is in the scene again when the fixture is torn down.
    m_Scene.AddObject(m_pGate);
    lua_close(L);
}
} // namespace
