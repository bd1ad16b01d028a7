#pragma once

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Scene.pb.h"
#include "DeviceWrapperTest.h"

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

// The device wrapper fixture; the scene's camera pointers are cleared after each test.
class CSceneDeviceTest : public CDeviceWrapperTest
{
protected:
    void TearDown() override
    {
        g_pLastAppliedCamera = nullptr;
        g_pBillboardCamera = nullptr;
        CDeviceWrapperTest::TearDown();
    }

    std::vector<Dev::TCall> Calls(Dev::ECall kind) const { return m_pDevice->GetCalls(kind); }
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
