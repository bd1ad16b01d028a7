#pragma once

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/BufferManager.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>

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
    CSceneLogCapture() : m_nStart(g_Log.GetWrittenSize()) {}
    std::string Text() const { return g_Log.GetTextSince(m_nStart); }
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

// The device wrapper fixture; the scene's camera pointers are cleared after each test, and the
// effects and the normalisation cube made on its device are released.
class CSceneDeviceTest : public CDeviceWrapperTest
{
protected:
    void TearDown() override
    {
        g_pLastAppliedCamera = nullptr;
        g_pBillboardCamera = nullptr;
        EffectManager::DeleteInstance();
        ReleaseNormalizationCubeMap();
        CDeviceWrapperTest::TearDown();
    }

    std::vector<Dev::TCall> Calls(Dev::ECall kind) const { return m_pDevice->GetCalls(kind); }
};

// The scene fixture with fresh vertex and index buffer managers and a fresh effect manager on
// the main storage, for tests that build meshes or load packs.
class CSceneResourceTest : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        EffectManager::DeleteInstance();
        EffectManager::GetInstance(GetMainStorage());
    }
    void TearDown() override
    {
        EffectManager::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CSceneDeviceTest::TearDown();
    }
};

// A box mesh record from low to high: eight vertices with position and normal, twelve triangles.
inline ScenePack::Mesh BoxRecord(const std::string& material, const D3DXVECTOR3& low, const D3DXVECTOR3& high)
{
    ScenePack::Mesh record;
    record.set_materialname(material);
    const DWORD format = D3DFVF_XYZ | D3DFVF_NORMAL;
    record.set_vertexformat(static_cast<int>(format));
    record.set_numvertices(8);
    std::string bytes(8 * 24, '\0');
    for (int i = 0; i < 8; ++i)
    {
        float* v = reinterpret_cast<float*>(&bytes[i * 24]);
        v[0] = (i & 1) ? high.x : low.x;
        v[1] = (i & 2) ? high.y : low.y;
        v[2] = (i & 4) ? high.z : low.z;
        D3DXVECTOR3 normal((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f);
        D3DXVec3Normalize(reinterpret_cast<D3DXVECTOR3*>(v + 3), &normal);
    }
    record.set_vertices(bytes);
    const uint16_t indices[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                  2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    record.set_numindices(36);
    record.set_indices(std::string(reinterpret_cast<const char*>(indices), sizeof(indices)));
    return record;
}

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

// A camera at `eye` looking at `target`, z up, added to the scene.
inline Camera* AddLookingCamera(Scene* scene, const std::string& name, const D3DXVECTOR3& eye,
                                const D3DXVECTOR3& target)
{
    D3DXVECTOR3 forward = target - eye, right, up;
    D3DXVec3Normalize(&forward, &forward);
    const D3DXVECTOR3 z(0, 0, 1);
    D3DXVec3Cross(&right, &forward, &z);
    D3DXVec3Normalize(&right, &right);
    D3DXVec3Cross(&up, &right, &forward);
    const D3DXMATRIX matrix(right.x, right.y, right.z, 0, up.x, up.y, up.z, 0, -forward.x, -forward.y, -forward.z, 0,
                            eye.x, eye.y, eye.z, 1);
    Camera* camera = new Camera(name.c_str());
    camera->SetLocalMatrix(matrix);
    camera->GetWorldMatrix() = matrix;
    camera->SetFov(0.8f);
    camera->SetAspect(4.0f / 3.0f);
    camera->SetNearPlane(100.0f);
    camera->SetFarPlane(250000.0f);
    scene->AddObject(camera);
    return camera;
}

inline void ExpectMatrixNear(const D3DXMATRIX& expected, const D3DXMATRIX& actual, float tolerance = 1e-5f)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(static_cast<const float*>(expected)[i], static_cast<const float*>(actual)[i], tolerance)
            << "element " << i;
}
