#pragma once

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Scene.pb.h"
#include "TestDevice.h"

// What the global log received since construction.
class CSceneLogCapture
{
public:
    CSceneLogCapture() : m_nStart(g_Log.GetText().size()) {}
    std::string Text() const { return g_Log.GetText().substr(m_nStart); }
    size_t CountOf(const std::string& text) const
    {
        const std::string all = Text();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++count;
        return count;
    }

private:
    size_t m_nStart;
};

// A real device behind the counting proxy, handed to a fresh device wrapper.
class CSceneDeviceTest : public ::testing::Test
{
protected:
    typedef CCountingDevice Dev;

    void SetUp() override
    {
        m_pTestDevice.reset(new CTestDevice());
        ASSERT_TRUE(m_pTestDevice->IsValid());
        m_pDevice = m_pTestDevice->GetDevice();
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        m_pManager = CDeviceManager::GetInstance();
        m_pManager->SetDevice(m_pDevice);
        m_pDevice->ResetCounts();
    }

    void TearDown() override
    {
        g_pLastAppliedCamera = nullptr;
        g_pBillboardCamera = nullptr;
        CDeviceManager::DeleteInstance();
        m_pTestDevice.reset();
    }

    std::vector<Dev::TCall> Calls(Dev::ECall kind) const { return m_pDevice->GetCalls(kind); }

    std::unique_ptr<CTestDevice> m_pTestDevice;
    CCountingDevice* m_pDevice = nullptr;
    CDeviceManager* m_pManager = nullptr;
};

inline void SetRecordMatrix(ScenePack::Matrix* record, const D3DXMATRIX& m)
{
    record->clear_values();
    for (int i = 0; i < 16; ++i)
        record->add_values(static_cast<const float*>(m)[i]);
}

// Object properties with one key matrix at time 0.
inline void FillProperties(ScenePack::ObjectProperties* record, const std::string& name, const D3DXMATRIX& m)
{
    record->set_name(name);
    ScenePack::MatrixFrame* frame = record->add_matrixframe();
    frame->set_time(0);
    SetRecordMatrix(frame->mutable_matrix(), m);
}

inline D3DXMATRIX TranslationMatrix(float x, float y, float z)
{
    D3DXMATRIX m;
    D3DXMatrixTranslation(&m, x, y, z);
    return m;
}

// At `eye` looking along +Y with its up axis along +Z (the scene is right-handed, Z up).
inline D3DXMATRIX LookingAlongY(float x, float y, float z)
{
    return D3DXMATRIX(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, x, y, z, 1);
}

inline void ExpectMatrixNear(const D3DXMATRIX& expected, const D3DXMATRIX& actual, float tolerance = 1e-5f)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(static_cast<const float*>(expected)[i], static_cast<const float*>(actual)[i], tolerance)
            << "element " << i;
}
