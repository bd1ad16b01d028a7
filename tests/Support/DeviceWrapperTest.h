#pragma once

#include <Engine/BufferManager.h>
#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>
#include <Engine/ObjectInformation.h>
#include <Engine/RenderToTexture.h>
#include <Engine/TexMap.h>

#include <gtest/gtest.h>

#include <memory>

#include "TestDevice.h"

// A real device behind the counting proxy, handed to a fresh device wrapper.
// Fixtures that add their own set-up call SetUp first and stop on a fatal failure.
// At the end the process-wide holders of device resources (the debug overlays, the
// buffer pools, the environment maps' cubes, the targets' shared depth surfaces) go before the device.
class CDeviceWrapperTest : public ::testing::Test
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
        // The overlays' lines live in the pools; the pools unregister from the wrapper.
        CObjectInformationOverlay::DeleteInstance();
        CDebugInfo::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        ReleaseCubeTextures();
        CRenderToTexture::ReleaseSharedDepthSurfaces();
        CDeviceManager::DeleteInstance();
        m_pTestDevice.reset();
    }

    std::unique_ptr<CTestDevice> m_pTestDevice;
    CCountingDevice* m_pDevice = nullptr;
    CDeviceManager* m_pManager = nullptr;
};
