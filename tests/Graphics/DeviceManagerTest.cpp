// The device wrapper over a real Wine device behind the counting proxy.
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DeviceWrapperTest.h"

namespace
{
// Short alias for the counting proxy, used to name its call kinds.
typedef CCountingDevice Dev;

// Float render states are stored as raw DWORD bits. memcpy reinterprets them without breaking
// aliasing rules, so 1.0f becomes 0x3F800000.
DWORD FloatBits(float value)
{
    DWORD bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

class CDeviceManagerTest : public CDeviceWrapperTest
{
protected:
    // Asks the real device directly, bypassing both the proxy's counts and the wrapper's cache. If
    // the get fails, the sentinel value is returned and shows up as a mismatch.
    DWORD RealRenderState(D3DRENDERSTATETYPE state)
    {
        DWORD value = 0xDEADBEEF;
        m_pTestDevice->GetRealDevice()->GetRenderState(state, &value);
        return value;
    }

    // The (kind, first argument, second, third) of every state call since the last reset of the counts.
    std::vector<std::vector<DWORD>> StateCalls()
    {
        std::vector<std::vector<DWORD>> calls;
        for (const Dev::TCall& call : m_pDevice->GetCalls())
        {
            // Only the three state-setting kinds are kept. For render states, which take two
            // arguments, the third slot reads 0, as the expected lists below show.
            if (call.m_Call == Dev::Call_SetRenderState || call.m_Call == Dev::Call_SetTextureStageState ||
                call.m_Call == Dev::Call_SetSamplerState)
                calls.push_back({DWORD(call.m_Call), call.m_Args[0], call.m_Args[1], call.m_Args[2]});
        }
        return calls;
    }

};

// A device object that notes the order in which it was told about a device loss.
class CRecordingObject : public CDeviceObject
{
public:
    // Constructing a device object registers it with the wrapper; the registry test below relies
    // on that.
    CRecordingObject(std::vector<std::string>* journal, const char* name) : m_pJournal(journal), m_strName(name) {}
    // Loss notices are journalled under the bare name.
    void OnDeviceLost() override { m_pJournal->push_back(m_strName); }
    // The restored notice, as "<name>+", with whether the device is reset by then.
    void OnDeviceRestored() override
    {
        IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
        // "+?" marks a restored notice that arrived while the device did not yet report D3D_OK.
        m_pJournal->push_back(m_strName + (device && device->TestCooperativeLevel() == D3D_OK ? "+" : "+?"));
    }

private:
    std::vector<std::string>* m_pJournal;
    std::string m_strName;
};

// A pre-transformed vertex laid out to match D3DFVF_XYZRHW | D3DFVF_DIFFUSE in DrawRect.
struct TVertex
{
    float x, y, z, rhw;
    DWORD colour;
};

void DrawRect(IDirect3DDevice9* device, float left, float top, float right, float bottom, DWORD colour)
{
    // The strip order top-left, top-right, bottom-left, bottom-right makes two triangles covering
    // the rectangle. z is 0.5 and rhw is 1 for every corner.
    const TVertex quad[4] = {{left, top, 0.5f, 1.0f, colour},
                             {right, top, 0.5f, 1.0f, colour},
                             {left, bottom, 0.5f, 1.0f, colour},
                             {right, bottom, 0.5f, 1.0f, colour}};
    device->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
    // Draws from user memory straight on the given device, outside the wrapper's caches.
    device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(TVertex));
}
} // namespace

// ---- Device object registry ----

TEST(DeviceObjectRegistryTest, FirstDeviceObjectCreatesTheWrapper)
{
    // The singleton is deleted so the test starts with no wrapper at all.
    CDeviceManager::DeleteInstance();
    ASSERT_EQ(nullptr, CDeviceManager::GetInstanceIfExists());
    std::vector<std::string> journal;
    {
        CRecordingObject object(&journal, "A");
        // Constructing the object brought the wrapper into existence without a device.
        CDeviceManager* manager = CDeviceManager::GetInstanceIfExists();
        ASSERT_NE(nullptr, manager);
        EXPECT_EQ(nullptr, manager->GetDevice());
        ASSERT_EQ(1u, manager->GetDeviceObjects().size());
        EXPECT_EQ(&object, manager->GetDeviceObjects().front());
    }
    // When the object went out of scope it unregistered itself, while the wrapper stayed alive.
    EXPECT_TRUE(CDeviceManager::GetInstance()->GetDeviceObjects().empty());
    // Deleted again so later tests get a fresh wrapper from their fixture.
    CDeviceManager::DeleteInstance();
}

TEST_F(CDeviceManagerTest, ResetTellsDeviceObjectsInRegistrationOrderThenResetsThenTellsThemItIsBack)
{
    std::vector<std::string> journal;
    std::unique_ptr<CRecordingObject> a(new CRecordingObject(&journal, "A"));
    CRecordingObject b(&journal, "B");
    CRecordingObject c(&journal, "C");

    m_pDevice->ResetCounts();
    // The expected order is that every object hears of the loss in registration order, then Reset
    // runs once, then each hears of the restore in the same order. The "+" entries show the device
    // already answers D3D_OK by then.
    ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "A+", "B+", "C+"}), journal);
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_Reset));

    // Removing one object leaves the others in their order.
    a.reset();
    journal.clear();
    ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    EXPECT_EQ((std::vector<std::string>{"B", "C", "B+", "C+"}), journal);

    // Releasing alone tells of the loss, not of a restored device.
    journal.clear();
    // ReleaseDeviceObjects sends only the loss notices, with no Reset and no restored notices.
    m_pManager->ReleaseDeviceObjects();
    EXPECT_EQ((std::vector<std::string>{"B", "C"}), journal);
}

TEST_F(CDeviceManagerTest, ResetWithoutObjectsGoesStraightToResetAndRestoresDefaults)
{
    // Non-default values are set so the reset can be seen to put the cache back.
    m_pManager->SetRenderState(D3DRS_ZFUNC, D3DCMP_ALWAYS);
    m_pManager->SetSamplerState(2, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    m_pDevice->ResetCounts();

    ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    const std::vector<Dev::TCall>& calls = m_pDevice->GetCalls();
    ASSERT_FALSE(calls.empty());
    // With no objects registered, the first call after the count reset is Reset itself; no state
    // is sent before it.
    EXPECT_EQ(Dev::Call_Reset, calls.front().m_Call);
    // After the reset the cache holds its defaults again, LESSEQUAL for ZFUNC and POINT for the
    // sampler filter.
    EXPECT_EQ(D3DCMP_LESSEQUAL, m_pManager->GetRenderState(D3DRS_ZFUNC));
    EXPECT_EQ(DWORD(D3DTEXF_POINT), m_pManager->GetSamplerState(2, D3DSAMP_MINFILTER));
    // The reset device holds the values the cache claims for it.
    EXPECT_EQ(FloatBits(1.0f), RealRenderState(D3DRS_FOGSTART));
    EXPECT_EQ(0u, RealRenderState(D3DRS_POINTSIZE_MAX));
}

TEST_F(CDeviceManagerTest, FailedResetIsLoggedAfterEveryObjectWasTold)
{
    std::vector<std::string> journal;
    CRecordingObject a(&journal, "A");
    CRecordingObject b(&journal, "B");
    m_pManager->SetRenderState(D3DRS_ZFUNC, D3DCMP_ALWAYS);
    // The proxy makes the next single Reset fail with D3DERR_DEVICELOST.
    m_pDevice->FailCall(Dev::Call_Reset, D3DERR_DEVICELOST, 1);

    const DWORD start = GetTickCount();
    EXPECT_FALSE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    // A failing reset does not return at once: the test requires at least 450 ms to pass before
    // ResetDevice gives up.
    EXPECT_GE(GetTickCount() - start, 450u);
    // No restored notice after a failed reset.
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), journal);
    // The log names the error code returned by Reset.
    EXPECT_NE(std::string::npos, g_Log.GetText().find("FAILED to reset device: D3DERR_DEVICELOST\n"));
    // The caches are untouched by a failed reset.
    EXPECT_EQ(DWORD(D3DCMP_ALWAYS), m_pManager->GetRenderState(D3DRS_ZFUNC));

    // A later reset succeeds and tells the objects again, then that the device is back.
    EXPECT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    // The journal keeps both attempts. The failed one adds A and B; the successful one adds A and
    // B again, then A+ and B+.
    EXPECT_EQ((std::vector<std::string>{"A", "B", "A", "B", "A+", "B+"}), journal);
}

// ---- State cache ----

TEST(DeviceManagerConstructionTest, FreshWrapperIsZeroedWithoutDevice)
{
    // Built directly rather than through the singleton, so no device is attached and every cache
    // entry is zero.
    std::unique_ptr<CDeviceManager> manager(new CDeviceManager());
    EXPECT_EQ(nullptr, manager->GetDevice());
    EXPECT_EQ(0u, manager->GetRenderState(D3DRS_ZFUNC));
    EXPECT_EQ(0u, manager->GetTextureStageState(3, D3DTSS_TEXCOORDINDEX));
    EXPECT_EQ(0u, manager->GetCurrentLevel());
    EXPECT_EQ(0, manager->GetEnabledLightCount());
    D3DLIGHT9 light;
    // A light that is not enabled gives E_FAIL, yet the out struct is still written: a point light
    // with range 0.
    EXPECT_EQ(E_FAIL, manager->GetLight(5, &light));
    EXPECT_EQ(D3DLIGHT_POINT, light.Type);
    EXPECT_EQ(0.0f, light.Range);
    EXPECT_EQ(0u, manager->GetTotalBytes());
}

TEST_F(CDeviceManagerTest, SetDeviceWritesTheDefaults)
{
    struct TCase
    {
        const char* m_Name;
        DWORD m_Actual;
        DWORD m_Expected;
    };
    CDeviceManager& m = *m_pManager;
    // Where the raw numbers are concerned, 0x3F800000 is the bit pattern of 1.0f, and each stage's
    // TEXCOORDINDEX defaults to its own stage number. States the defaults do not cover, such as
    // scissor testing and the stage constant, stay 0.
    const TCase cases[] = {
        {"ZFUNC", m.GetRenderState(D3DRS_ZFUNC), 4},
        {"FOGSTART", m.GetRenderState(D3DRS_FOGSTART), 0x3F800000},
        {"POINTSCALE_C", m.GetRenderState(D3DRS_POINTSCALE_C), 0x3F800000},
        {"POINTSIZE_MAX", m.GetRenderState(D3DRS_POINTSIZE_MAX), 0},
        {"DEBUGMONITORTOKEN", m.GetRenderState(D3DRS_DEBUGMONITORTOKEN), 0xBAADCAFE},
        {"COLORWRITEENABLE", m.GetRenderState(D3DRS_COLORWRITEENABLE), 0xF},
        {"TEXTUREFACTOR", m.GetRenderState(D3DRS_TEXTUREFACTOR), 0xFFFFFFFF},
        {"CULLMODE", m.GetRenderState(D3DRS_CULLMODE), 3},
        {"SCISSORTESTENABLE (not listed)", m.GetRenderState(D3DRS_SCISSORTESTENABLE), 0},
        {"stage 3 TEXCOORDINDEX", m.GetTextureStageState(3, D3DTSS_TEXCOORDINDEX), 3},
        {"stage 0 COLOROP", m.GetTextureStageState(0, D3DTSS_COLOROP), 4},
        {"stage 1 COLOROP", m.GetTextureStageState(1, D3DTSS_COLOROP), 1},
        {"stage 0 ALPHAOP", m.GetTextureStageState(0, D3DTSS_ALPHAOP), 2},
        {"stage 7 RESULTARG", m.GetTextureStageState(7, D3DTSS_RESULTARG), 1},
        {"stage 2 CONSTANT (not written)", m.GetTextureStageState(2, D3DTSS_CONSTANT), 0},
        {"sampler 5 ADDRESSW", m.GetSamplerState(5, D3DSAMP_ADDRESSW), 1},
        {"sampler 0 MAXANISOTROPY", m.GetSamplerState(0, D3DSAMP_MAXANISOTROPY), 1},
        {"sampler 7 MIPFILTER", m.GetSamplerState(7, D3DSAMP_MIPFILTER), 0},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.m_Expected, c.m_Actual) << c.m_Name;
}

TEST_F(CDeviceManagerTest, SetDeviceSendsTheDefaultsANewDeviceLacks)
{
    // Only the four values the device would not have are sent, once.
    m_pManager->SetDevice(m_pDevice);
    const std::vector<std::vector<DWORD>> expected = {
        {Dev::Call_SetRenderState, D3DRS_FOGSTART, FloatBits(1.0f), 0},
        {Dev::Call_SetRenderState, D3DRS_POINTSCALE_B, FloatBits(1.0f), 0},
        {Dev::Call_SetRenderState, D3DRS_POINTSCALE_C, FloatBits(1.0f), 0},
        {Dev::Call_SetRenderState, D3DRS_POINTSIZE_MAX, 0, 0}};
    EXPECT_EQ(expected, StateCalls());
    // The total count shows no device call of any other kind was made.
    EXPECT_EQ(4u, m_pDevice->TotalCount());

    // Setting one of them to the cached value makes no call, and the device agrees.
    m_pDevice->ResetCounts();
    // Both values equal the cache, so the wrapper skips the device. The real-device reads below
    // confirm the skip left the device right.
    m_pManager->SetRenderState(D3DRS_FOGSTART, FloatBits(1.0f));
    m_pManager->SetRenderState(D3DRS_POINTSIZE_MAX, 0);
    EXPECT_EQ(0u, m_pDevice->TotalCount());
    EXPECT_EQ(FloatBits(1.0f), RealRenderState(D3DRS_FOGSTART));
    EXPECT_EQ(FloatBits(1.0f), RealRenderState(D3DRS_POINTSCALE_B));
    EXPECT_EQ(FloatBits(1.0f), RealRenderState(D3DRS_POINTSCALE_C));
    EXPECT_EQ(0u, RealRenderState(D3DRS_POINTSIZE_MAX));
}

// Every value set here equals the cached default. No call is made and nothing is recorded in the
// level, so the pop has nothing to send.
TEST_F(CDeviceManagerTest, UnchangedValueMakesNoCallAndLeavesNothingToRestore)
{
    m_pManager->PushStates();
    m_pManager->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESSEQUAL);
    m_pManager->SetTextureStageState(3, D3DTSS_TEXCOORDINDEX, 3);
    m_pManager->SetSamplerState(1, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
    m_pManager->PopStates();
    EXPECT_EQ(0u, m_pDevice->TotalCount());
    EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
}

TEST_F(CDeviceManagerTest, LevelRecordsOnlyTheFirstOldValue)
{
    // Both states are changed twice inside one level, and each change differs from the last, so
    // all four reach the device.
    m_pManager->PushStates();
    m_pManager->SetRenderState(D3DRS_ALPHAREF, 10);
    m_pManager->SetRenderState(D3DRS_ALPHAREF, 20);
    m_pManager->SetSamplerState(4, D3DSAMP_BORDERCOLOR, 0x11);
    m_pManager->SetSamplerState(4, D3DSAMP_BORDERCOLOR, 0x22);
    EXPECT_EQ(4u, m_pDevice->TotalCount());
    m_pDevice->ResetCounts();
    // The pop restores the value from before the first change in the level, 0, not the
    // intermediate 10 or 0x11.
    m_pManager->PopStates();

    const std::vector<std::vector<DWORD>> expected = {{Dev::Call_SetRenderState, D3DRS_ALPHAREF, 0, 0},
                                                      {Dev::Call_SetSamplerState, 4, D3DSAMP_BORDERCOLOR, 0}};
    EXPECT_EQ(expected, StateCalls());
    EXPECT_EQ(0u, m_pManager->GetRenderState(D3DRS_ALPHAREF));
    EXPECT_EQ(0u, m_pManager->GetSamplerState(4, D3DSAMP_BORDERCOLOR));
}

// Each state is changed and then set back to its value from before the push. The test expects the
// pop to send nothing because the device already holds the saved value.
TEST_F(CDeviceManagerTest, StateSetBackBeforePopIsNotSentAgain)
{
    m_pManager->PushStates();
    m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW);
    m_pManager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_ADD);
    m_pManager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    m_pDevice->ResetCounts();
    m_pManager->PopStates();
    EXPECT_EQ(0u, m_pDevice->TotalCount());
}

// The changes are made in mixed order, and ZWRITEENABLE changes twice.
TEST_F(CDeviceManagerTest, PopRestoresRenderThenStageThenSamplerInFirstChangeOrder)
{
    m_pManager->PushStates();
    m_pManager->SetSamplerState(2, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
    m_pManager->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_ADD);
    m_pManager->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    m_pManager->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    m_pManager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    m_pManager->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    m_pManager->SetRenderState(D3DRS_ZWRITEENABLE, TRUE + 1);
    m_pDevice->ResetCounts();
    // The pop sends render states first, then stage states, then sampler states, each group in the
    // order its entries were first changed. ZWRITEENABLE goes once, back to TRUE.
    m_pManager->PopStates();

    const std::vector<std::vector<DWORD>> expected = {
        {Dev::Call_SetRenderState, D3DRS_ZWRITEENABLE, TRUE, 0},
        {Dev::Call_SetRenderState, D3DRS_ALPHABLENDENABLE, FALSE, 0},
        {Dev::Call_SetTextureStageState, 1, D3DTSS_COLOROP, D3DTOP_DISABLE},
        {Dev::Call_SetTextureStageState, 0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1},
        {Dev::Call_SetSamplerState, 2, D3DSAMP_MAGFILTER, D3DTEXF_POINT},
        {Dev::Call_SetSamplerState, 0, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP}};
    EXPECT_EQ(expected, StateCalls());
}

TEST_F(CDeviceManagerTest, NestedLevelsRestoreTheirOwnValues)
{
    // This set is made at level 0 with no push open, so no pop will undo it.
    m_pManager->SetRenderState(D3DRS_FOGCOLOR, 0x100); // level 0
    m_pManager->PushStates();
    m_pManager->SetRenderState(D3DRS_FOGCOLOR, 0x200);
    m_pManager->SetTextureStageState(2, D3DTSS_TEXCOORDINDEX, 0);
    m_pManager->PushStates();
    EXPECT_EQ(2u, m_pManager->GetCurrentLevel());
    m_pManager->SetRenderState(D3DRS_FOGCOLOR, 0x300);
    m_pManager->SetRenderState(D3DRS_STENCILREF, 7);

    // The inner pop restores only what level 2 changed. Fog colour goes back to level 1's 0x200
    // and the stencil reference to 0, while TEXCOORDINDEX keeps level 1's 0.
    m_pManager->PopStates();
    EXPECT_EQ(0x200u, m_pManager->GetRenderState(D3DRS_FOGCOLOR));
    EXPECT_EQ(0u, m_pManager->GetRenderState(D3DRS_STENCILREF));
    EXPECT_EQ(0u, m_pManager->GetTextureStageState(2, D3DTSS_TEXCOORDINDEX));

    // The outer pop restores level 1's entries: fog colour to 0x100 and stage 2's TEXCOORDINDEX to
    // its default of 2.
    m_pManager->PopStates();
    EXPECT_EQ(0x100u, m_pManager->GetRenderState(D3DRS_FOGCOLOR));
    EXPECT_EQ(2u, m_pManager->GetTextureStageState(2, D3DTSS_TEXCOORDINDEX));
    EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
    // The real device agrees with the cache after both pops.
    EXPECT_EQ(0x100u, RealRenderState(D3DRS_FOGCOLOR));
    EXPECT_EQ(0u, RealRenderState(D3DRS_STENCILREF));
}

TEST_F(CDeviceManagerTest, TenLevelsOfEveryStateRestoreCompletely)
{
    // The worst case the fixed record lists are sized for: every entry changed on every level.
    for (DWORD level = 1; level <= 10; ++level)
    {
        // Every render, stage and sampler state is changed on each of the ten levels.
        m_pManager->PushStates();
        for (DWORD s = 0; s < CDeviceManager::RenderStateCount; ++s)
            m_pManager->SetRenderState(D3DRENDERSTATETYPE(s), 1000 + level);
        for (DWORD stage = 0; stage < 8; ++stage)
            for (DWORD t = 0; t < CDeviceManager::StageStateCount; ++t)
                m_pManager->SetTextureStageState(stage, D3DTEXTURESTAGESTATETYPE(t), 2000 + level);
        for (DWORD sampler = 0; sampler < 8; ++sampler)
            for (DWORD t = 0; t < CDeviceManager::SamplerStateCount; ++t)
                m_pManager->SetSamplerState(sampler, D3DSAMPLERSTATETYPE(t), 3000 + level);
    }
    // Each level's values are visible until that level is popped.
    for (DWORD level = 10; level >= 1; --level)
    {
        EXPECT_EQ(1000 + level, m_pManager->GetRenderState(D3DRS_ZFUNC));
        EXPECT_EQ(3000 + level, m_pManager->GetSamplerState(7, D3DSAMP_DMAPOFFSET));
        m_pManager->PopStates();
    }
    EXPECT_EQ(4u, m_pManager->GetRenderState(D3DRS_ZFUNC));
    // Index 209 was overwritten on every level too, and it reads 0 again once all levels are
    // popped.
    EXPECT_EQ(0u, m_pManager->GetRenderState(D3DRENDERSTATETYPE(209)));
    EXPECT_EQ(7u, m_pManager->GetTextureStageState(7, D3DTSS_TEXCOORDINDEX));
    EXPECT_EQ(1u, m_pManager->GetSamplerState(7, D3DSAMP_ADDRESSW));
    // Restore the device for the teardown.
    m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters());
}

// A real draw shows that a pop changes what the device renders, not only what the cache holds.
TEST_F(CDeviceManagerTest, PoppedStatesReachARealFrame)
{
    IDirect3DDevice9* device = m_pDevice;
    // Level 0: colour from the vertices.
    m_pManager->SetRenderState(D3DRS_LIGHTING, FALSE);
    // At level 0, stage 0 outputs the vertex colour.
    m_pManager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    m_pManager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);

    ASSERT_TRUE(SUCCEEDED(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0)));
    ASSERT_TRUE(SUCCEEDED(device->BeginScene()));
    m_pManager->PushStates();
    m_pManager->SetRenderState(D3DRS_TEXTUREFACTOR, 0xFFFF0000);
    // Inside the level, stage 0 takes the red texture factor instead, so the blue vertex colour of
    // the first rectangle is not used.
    m_pManager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TFACTOR);
    // The left half, x 0 to 32, is drawn inside the level.
    DrawRect(device, 0, 0, 32, 64, 0xFF0000FF);
    m_pManager->PopStates();
    // The right half, x 32 to 64, is drawn after the pop with the vertex colour restored.
    DrawRect(device, 32, 0, 64, 64, 0xFF00FF00);
    device->EndScene();

    std::vector<DWORD> pixels;
    ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
    // Pixel (10,30) lies in the left rectangle and (50,30) in the right one.
    EXPECT_EQ(0xFF0000u, m_pTestDevice->Pixel(pixels, 10, 30)); // texture factor inside the level
    EXPECT_EQ(0x00FF00u, m_pTestDevice->Pixel(pixels, 50, 30)); // vertex colour after the pop
}

// ---- Transforms and depth bias ----

TEST_F(CDeviceManagerTest, OnlyViewAndProjectionMarkTheClipPlaneOutOfDate)
{
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    m_pManager->SetTransform(D3DTS_VIEW, &identity);
    m_pManager->SetTransform(D3DTS_PROJECTION, &identity);
    // ComputeClipSpacePlane answers true once after a view or projection change, then false until
    // the next change.
    EXPECT_TRUE(m_pManager->ComputeClipSpacePlane());
    EXPECT_FALSE(m_pManager->ComputeClipSpacePlane());

    // A world transform change does not make the clip-space plane out of date.
    m_pManager->SetTransform(D3DTS_WORLD, &identity);
    EXPECT_FALSE(m_pManager->ComputeClipSpacePlane());
    D3DXMATRIX moved;
    D3DXMatrixTranslation(&moved, 0, 0, 1);
    m_pManager->SetTransform(D3DTS_VIEW, &moved);
    EXPECT_TRUE(m_pManager->ComputeClipSpacePlane());
    m_pManager->SetTransform(D3DTS_PROJECTION, &moved);
    EXPECT_TRUE(m_pManager->ComputeClipSpacePlane());
    // Five matrices were sent: view, projection, world, the moved view and the moved projection.
    EXPECT_EQ(5u, m_pDevice->Count(Dev::Call_SetTransform));
    // The same view again reaches neither the device nor the plane.
    m_pManager->SetTransform(D3DTS_VIEW, &moved);
    EXPECT_FALSE(m_pManager->ComputeClipSpacePlane());
    EXPECT_EQ(5u, m_pDevice->Count(Dev::Call_SetTransform));
}

TEST_F(CDeviceManagerTest, TransformSlotsKeepWhatTheCallerGave)
{
    D3DXMATRIX world, texture3, other;
    D3DXMatrixTranslation(&world, 1, 2, 3);
    D3DXMatrixScaling(&texture3, 4, 5, 6);
    D3DXMatrixRotationZ(&other, 0.5f);
    m_pManager->SetTransform(D3DTS_WORLD, &world);
    m_pManager->SetTransform(D3DTS_TEXTURE3, &texture3);
    m_pManager->SetTransform(D3DTS_WORLDMATRIX(7), &other);
    // The slot holds the caller's matrix exactly as given.
    EXPECT_EQ(0, memcmp(&world, &m_pManager->GetTransformSlot(D3DTS_WORLD), sizeof(D3DMATRIX)));
    EXPECT_EQ(0, memcmp(&texture3, &m_pManager->GetTransformSlot(D3DTS_TEXTURE3), sizeof(D3DMATRIX)));
    // Types without their own slot share one.
    EXPECT_EQ(&m_pManager->GetTransformSlot(D3DTS_WORLDMATRIX(7)), &m_pManager->GetTransformSlot(D3DTS_WORLDMATRIX(9)));
    D3DMATRIX onDevice;
    m_pTestDevice->GetRealDevice()->GetTransform(D3DTS_TEXTURE3, &onDevice);
    // The matrix also reached the real device unchanged.
    EXPECT_EQ(0, memcmp(&texture3, &onDevice, sizeof(D3DMATRIX)));
}

TEST_F(CDeviceManagerTest, DepthBiasPushesTheNearPlaneOnTheDeviceOnly)
{
    D3DXMATRIX projection;
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 3, 1.25f, 1.0f, 1000.0f);
    // The bias is set before the projection, so the projection below is the first one it affects.
    m_pManager->SetDepthBias(0.01f);
    m_pDevice->ResetCounts();
    m_pManager->SetTransform(D3DTS_PROJECTION, &projection);

    D3DMATRIX sent;
    m_pTestDevice->GetRealDevice()->GetTransform(D3DTS_PROJECTION, &sent);
    // For a left-handed perspective matrix, _33 = f/(f-n) and _43 = -n f/(f-n). So -_43/_33 gives
    // n and _43/(1-_33) gives f. Here n comes out at 1 + 0.01 = 1.01, while f stays at 1000.
    const float nearPlane = -sent._43 / sent._33;
    const float farPlane = sent._43 / (1.0f - sent._33);
    EXPECT_NEAR(1.01f, nearPlane, 1e-4f);
    EXPECT_NEAR(1000.0f, farPlane, 0.5f);
    // The field-of-view terms are untouched by the bias.
    EXPECT_NEAR(projection._11, sent._11, 1e-5f);
    EXPECT_NEAR(projection._22, sent._22, 1e-5f);
    // The cache keeps the caller's unbiased projection; only the device gets the biased one.
    EXPECT_EQ(0, memcmp(&projection, &m_pManager->GetTransformSlot(D3DTS_PROJECTION), sizeof(D3DMATRIX)));

    // The same bias, or one closer than 2^-23, changes nothing.
    m_pDevice->ResetCounts();
    m_pManager->SetDepthBias(0.01f);
    m_pManager->SetDepthBias(0.01f + 5e-8f);
    EXPECT_EQ(0u, m_pDevice->TotalCount());

    // Back to no bias: the device gets the caller's projection again.
    m_pManager->SetDepthBias(0.0f);
    // Clearing the bias sends the projection once more, now exactly the caller's matrix.
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetTransform));
    m_pTestDevice->GetRealDevice()->GetTransform(D3DTS_PROJECTION, &sent);
    EXPECT_EQ(0, memcmp(&projection, &sent, sizeof(D3DMATRIX)));
}

// ---- User clip plane ----

class CClipPlaneTest : public CDeviceManagerTest
{
protected:
    void SetUp() override
    {
        CDeviceManagerTest::SetUp();
        // A vs_1_1 shader that only copies the position. Having any vertex shader bound makes the
        // wrapper use the clip-space plane.
        ID3DXBuffer* code = nullptr;
        const char source[] = "vs_1_1\ndcl_position v0\nmov oPos, v0\n";
        ASSERT_EQ(D3D_OK, D3DXAssembleShader(source, sizeof(source) - 1, nullptr, nullptr, 0, &code, nullptr));
        ASSERT_EQ(D3D_OK, m_pDevice->CreateVertexShader(static_cast<const DWORD*>(code->GetBufferPointer()), &m_pShader));
        code->Release();

        // The eye at (0,-10,5) looks at the origin with +z up.
        const D3DXVECTOR3 eye(0, -10, 5), at(0, 0, 0), up(0, 0, 1);
        D3DXMatrixLookAtLH(&m_View, &eye, &at, &up);
        D3DXMatrixPerspectiveFovLH(&m_Projection, D3DX_PI / 4, 1.0f, 1.0f, 100.0f);
        m_pManager->SetTransform(D3DTS_VIEW, &m_View);
        m_pManager->SetTransform(D3DTS_PROJECTION, &m_Projection);
        // The counts are cleared so tests see only their own calls.
        m_pDevice->ResetCounts();
    }
    void TearDown() override
    {
        // The shader is unbound from the device before it is released.
        m_pDevice->SetVertexShader(nullptr);
        if (m_pShader)
            m_pShader->Release();
        CDeviceManagerTest::TearDown();
    }

    // Reads clip plane 0 straight from the real device.
    void DevicePlane(float* plane) { m_pTestDevice->GetRealDevice()->GetClipPlane(0, plane); }

    IDirect3DVertexShader9* m_pShader = nullptr;
    D3DXMATRIX m_View, m_Projection;
};

TEST_F(CClipPlaneTest, DisabledPlaneMakesNoCall)
{
    const float plane[4] = {0, 0, 1, -2};
    m_pManager->SetClipPlane(0, plane);
    m_pDevice->ResetCounts();
    // With D3DRS_CLIPPLANEENABLE off, UpdateClipPlane does nothing and answers false.
    EXPECT_FALSE(m_pManager->UpdateClipPlane());
    EXPECT_EQ(0u, m_pDevice->TotalCount());
}

TEST_F(CClipPlaneTest, SetClipPlaneAlwaysSetsPlaneZero)
{
    const float plane[4] = {1, 2, 3, 4};
    EXPECT_EQ(D3D_OK, m_pManager->SetClipPlane(3, plane));
    // The index passed in is ignored: plane 0 is set.
    std::vector<Dev::TCall> calls = m_pDevice->GetCalls(Dev::Call_SetClipPlane);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0u, calls[0].m_Args[0]);
    float onDevice[4];
    DevicePlane(onDevice);
    EXPECT_EQ(0, memcmp(plane, onDevice, sizeof(plane)));
    // The plane is kept as the world-space plane for later transforms.
    EXPECT_EQ(0, memcmp(plane, m_pManager->GetWorldClipPlane(), sizeof(plane)));
}

TEST_F(CClipPlaneTest, ShaderGetsTheClipSpacePlaneOnceAfterTheWorldPlane)
{
    const float plane[4] = {0, 0, 1, -2};
    m_pManager->SetClipPlane(0, plane);
    m_pManager->SetRenderState(D3DRS_CLIPPLANEENABLE, D3DCLIPPLANE0);
    m_pDevice->SetVertexShader(m_pShader);
    m_pDevice->ResetCounts();

    // The world-plane flag is set after construction.
    EXPECT_TRUE(m_pManager->UpdateClipPlane());
    // The first update computes and sends the clip-space plane; the second finds it current. The
    // vertex shader is queried on each call.
    EXPECT_FALSE(m_pManager->UpdateClipPlane());
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_GetVertexShader));

    // Planes transform by the inverse transpose of the matrix that transforms points, here view *
    // projection.
    D3DXMATRIX viewProjection, inverse, inverseTranspose;
    D3DXMatrixMultiply(&viewProjection, &m_View, &m_Projection);
    D3DXMatrixInverse(&inverse, nullptr, &viewProjection);
    D3DXMatrixTranspose(&inverseTranspose, &inverse);
    const D3DXPLANE worldPlane(plane);
    D3DXPLANE expected;
    D3DXPlaneTransform(&expected, &worldPlane, &inverseTranspose);
    float onDevice[4];
    DevicePlane(onDevice);
    EXPECT_NEAR(expected.a, onDevice[0], 1e-5f);
    EXPECT_NEAR(expected.b, onDevice[1], 1e-5f);
    EXPECT_NEAR(expected.c, onDevice[2], 1e-5f);
    EXPECT_NEAR(expected.d, onDevice[3], 1e-5f);

    // A point on the world plane lies on the clip-space plane too.
    D3DXVECTOR4 clipPoint;
    // The plane z - 2 = 0 contains (0.5, 1, 2), so its clip-space image must have a zero dot
    // product with the transformed point.
    const D3DXVECTOR3 onPlane(0.5f, 1.0f, 2.0f);
    D3DXVec3Transform(&clipPoint, &onPlane, &viewProjection);
    EXPECT_NEAR(0.0f, D3DXPlaneDot(&expected, &clipPoint), 1e-4f);

    // Without a shader the world plane goes back and the flag is set again.
    m_pDevice->SetVertexShader(nullptr);
    // With no shader the world plane is sent back and the update answers false.
    EXPECT_FALSE(m_pManager->UpdateClipPlane());
    DevicePlane(onDevice);
    EXPECT_EQ(0, memcmp(plane, onDevice, sizeof(plane)));
    m_pDevice->SetVertexShader(m_pShader);
    // Binding the shader again makes the next update send the clip-space plane once more.
    EXPECT_TRUE(m_pManager->UpdateClipPlane());
}

TEST_F(CClipPlaneTest, ApplyAndComputeFollowTheEnableBitAndTheMark)
{
    const float plane[4] = {0, 1, 0, 0};
    m_pManager->SetClipPlane(0, plane);
    m_pDevice->ResetCounts();
    // While the enable bits are clear, both Apply calls make no device call.
    m_pManager->ApplyClipSpacePlane();
    m_pManager->ApplyWorldSpacePlane();
    EXPECT_EQ(0u, m_pDevice->TotalCount());

    // Any enabled plane bit, here planes 0 and 2, counts as the clip plane being enabled.
    m_pManager->SetRenderState(D3DRS_CLIPPLANEENABLE, D3DCLIPPLANE0 | D3DCLIPPLANE2);
    EXPECT_TRUE(m_pManager->IsClipPlaneEnabled());
    m_pManager->ApplyClipSpacePlane();
    // ApplyClipSpacePlane leaves nothing for ComputeClipSpacePlane to redo.
    EXPECT_FALSE(m_pManager->ComputeClipSpacePlane());
    m_pDevice->SetVertexShader(m_pShader);
    EXPECT_FALSE(m_pManager->UpdateClipPlane()); // the clip-space plane is already on the device
    // Marking the world-space plane as the one on the device makes the next update with a shader
    // send the clip-space plane.
    m_pManager->MarkWorldSpacePlane();
    EXPECT_TRUE(m_pManager->UpdateClipPlane());
    // Applying the world plane directly has the same effect as marking it.
    m_pManager->ApplyWorldSpacePlane();
    EXPECT_TRUE(m_pManager->UpdateClipPlane());
}

// ---- Lights ----

TEST_F(CDeviceManagerTest, LightEnableIsCachedAndCounted)
{
    // The second identical enable is served from the cache and makes no device call.
    EXPECT_EQ(D3D_OK, m_pManager->LightEnable(3, TRUE));
    EXPECT_EQ(D3D_OK, m_pManager->LightEnable(3, TRUE));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_LightEnable));
    EXPECT_EQ(1, m_pManager->GetEnabledLightCount());
    EXPECT_TRUE(m_pManager->IsLightEnabled(3));
    m_pManager->LightEnable(5, TRUE);
    // The device sees three calls: enable 3, enable 5, disable 3. The repeated disable is skipped,
    // leaving only light 5 enabled.
    m_pManager->LightEnable(3, FALSE);
    m_pManager->LightEnable(3, FALSE);
    EXPECT_EQ(1, m_pManager->GetEnabledLightCount());
    EXPECT_EQ(3u, m_pDevice->Count(Dev::Call_LightEnable));

    // A failing device keeps the cache.
    m_pDevice->FailCall(Dev::Call_LightEnable, D3DERR_INVALIDCALL, 1);
    // The device error is passed back, and neither the enabled flag nor the count changes.
    EXPECT_EQ(D3DERR_INVALIDCALL, m_pManager->LightEnable(6, TRUE));
    EXPECT_FALSE(m_pManager->IsLightEnabled(6));
    EXPECT_EQ(1, m_pManager->GetEnabledLightCount());
}

TEST_F(CDeviceManagerTest, LightsAreCachedOnlyWhenTheDeviceTakesThem)
{
    D3DLIGHT9 light = {};
    light.Type = D3DLIGHT_DIRECTIONAL;
    light.Diffuse.r = 0.5f;
    light.Direction.z = -1.0f;
    ASSERT_EQ(D3D_OK, m_pManager->SetLight(2, &light));

    D3DLIGHT9 out;
    // A light that is set but not enabled gives E_FAIL, while its data is still copied out.
    EXPECT_EQ(E_FAIL, m_pManager->GetLight(2, &out)); // disabled, still filled
    EXPECT_EQ(0, memcmp(&light, &out, sizeof(out)));
    m_pManager->LightEnable(2, TRUE);
    EXPECT_EQ(S_OK, m_pManager->GetLight(2, &out));

    D3DLIGHT9 other = light;
    other.Diffuse.r = 1.0f;
    m_pDevice->FailCall(Dev::Call_SetLight, D3DERR_INVALIDCALL, 1);
    // The device refused the new light, so the cache keeps the old diffuse 0.5.
    EXPECT_EQ(D3DERR_INVALIDCALL, m_pManager->SetLight(2, &other));
    m_pManager->GetLight(2, &out);
    EXPECT_EQ(0.5f, out.Diffuse.r);

    // Only the pointer is stored and read back here, so any address serves.
    CLightList* list = reinterpret_cast<CLightList*>(&other);
    m_pManager->SetLightList(list);
    EXPECT_EQ(list, m_pManager->GetLightList());
}

TEST_F(CDeviceManagerTest, ResetKeepsTransformsLightsAndCounters)
{
    D3DXMATRIX view;
    D3DXMatrixTranslation(&view, 1, 2, 3);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->LightEnable(1, TRUE);
    IDirect3DVertexBuffer9* buffer = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateVertexBuffer(1000, 0, D3DFVF_XYZ, D3DPOOL_MANAGED, &buffer));
    // The reset keeps the transform slots, the enabled-light count and the byte counters.
    ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    EXPECT_EQ(0, memcmp(&view, &m_pManager->GetTransformSlot(D3DTS_VIEW), sizeof(view)));
    EXPECT_EQ(1, m_pManager->GetEnabledLightCount());
    EXPECT_EQ(1000u, m_pManager->GetVertexBufferBytes());
    buffer->Release();
}

// ---- Resources and byte sizes ----

TEST_F(CDeviceManagerTest, ByteSizesFollowTheFormatRules)
{
    IDirect3DDevice9* device = m_pTestDevice->GetRealDevice();
    IDirect3DTexture9* dxt1 = nullptr;
    // A full DXT1 chain for 256 x 256 has nine levels.
    ASSERT_EQ(D3D_OK, device->CreateTexture(256, 256, 0, 0, D3DFMT_DXT1, D3DPOOL_MANAGED, &dxt1, nullptr));
    EXPECT_EQ(9u, dxt1->GetLevelCount());
    // Half a byte per pixel for the levels from 256 down to 4 gives 32768 + 8192 + 2048 + 512 +
    // 128 + 32 + 8 = 43688. The two smallest levels add nothing to this count.
    EXPECT_EQ(43688u, CDeviceManager::GetTextureByteSize(dxt1));
    dxt1->Release();

    struct TCase
    {
        UINT m_Width, m_Height;
        D3DFORMAT m_Format;
        DWORD m_Bytes;
    };
    // DXT5 counts one byte per pixel on every level: 2048 + 512 + 128 + 32 + 8 + 2 + 1 = 2731.
    // R5G6B5 counts two bytes: 2 * 341 = 682. L8 has no size here and counts 0.
    const TCase cases[] = {
        {64, 32, D3DFMT_DXT5, 64 * 32 + 32 * 16 + 16 * 8 + 8 * 4 + 4 * 2 + 2 * 1 + 1 * 1},
        {16, 16, D3DFMT_R5G6B5, 2 * (256 + 64 + 16 + 4 + 1)},
        {8, 8, D3DFMT_L8, 0},
    };
    for (const TCase& c : cases)
    {
        IDirect3DTexture9* texture = nullptr;
        ASSERT_EQ(D3D_OK, device->CreateTexture(c.m_Width, c.m_Height, 0, 0, c.m_Format, D3DPOOL_MANAGED, &texture,
                                                nullptr));
        EXPECT_EQ(c.m_Bytes, CDeviceManager::GetTextureByteSize(texture)) << c.m_Format;
        texture->Release();
    }
    // Null textures count 0.
    EXPECT_EQ(0u, CDeviceManager::GetTextureByteSize(nullptr));
    EXPECT_EQ(0u, CDeviceManager::GetCubeTextureByteSize(nullptr));
    EXPECT_EQ(4u, CDeviceManager::GetBytesPerPixel(D3DFMT_G16R16F));
    EXPECT_EQ(2u, CDeviceManager::GetBytesPerPixel(D3DFMT_R16F));
    // The 64-bit float format has no entry and reads 0.
    EXPECT_EQ(0u, CDeviceManager::GetBytesPerPixel(D3DFMT_A16B16G16R16F));
}

TEST_F(CDeviceManagerTest, CreatedResourcesAreCountedByKind)
{
    IDirect3DTexture9* target = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateRenderTargetTexture(512, 512, D3DFMT_A8R8G8B8, &target));
    // 512 * 512 * 4 bytes = 1048576.
    EXPECT_EQ(1048576u, m_pManager->GetCreatedTextureBytes());

    IDirect3DSurface9* depth16 = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateDepthStencilSurface(128, 128, D3DFMT_D16, &depth16));
    // The D16 surface adds nothing, while the D24S8 one adds 128 * 64 * 4 = 32768.
    EXPECT_EQ(1048576u, m_pManager->GetCreatedTextureBytes());
    IDirect3DSurface9* depth24 = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateDepthStencilSurface(128, 64, D3DFMT_D24S8, &depth24));
    EXPECT_EQ(1048576u + 32768u, m_pManager->GetCreatedTextureBytes());

    IDirect3DCubeTexture9* cube = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateCubeTexture(16, D3DFMT_A8R8G8B8, &cube));
    // The cube adds six faces of 16 * 16 * 4 = 1024 bytes.
    EXPECT_EQ(1048576u + 32768u + 6 * 1024u, m_pManager->GetCreatedTextureBytes());
    ASSERT_EQ(D3D_OK, m_pManager->CreateNormalizationCubeTexture());
    ASSERT_NE(nullptr, g_pNormalizationCubeTexture);
    // The normalization cube adds 262144 bytes per face.
    EXPECT_EQ(1048576u + 32768u + 6 * 1024u + 6 * 262144u, m_pManager->GetCreatedTextureBytes());

    IDirect3DVertexBuffer9* vertices = nullptr;
    IDirect3DIndexBuffer9* indices = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateVertexBuffer(960, D3DUSAGE_WRITEONLY, D3DFVF_XYZ, D3DPOOL_DEFAULT, &vertices));
    ASSERT_EQ(D3D_OK, m_pManager->CreateIndexBuffer(600, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &indices));
    EXPECT_EQ(960u, m_pManager->GetVertexBufferBytes());
    EXPECT_EQ(600u, m_pManager->GetIndexBufferBytes());
    // Buffer bytes are counted apart from texture bytes, and the total sums every counter.
    EXPECT_EQ(1048576u + 32768u + 6 * 1024u + 6 * 262144u + 960u + 600u, m_pManager->GetTotalBytes());

    // Failures pass the error back and count nothing.
    const DWORD total = m_pManager->GetTotalBytes();
    IDirect3DVertexBuffer9* failed = nullptr;
    // The proxy makes the next single create fail, so the wrapper's error path runs.
    m_pDevice->FailCall(Dev::Call_CreateVertexBuffer, E_OUTOFMEMORY, 1);
    EXPECT_EQ(E_OUTOFMEMORY, m_pManager->CreateVertexBuffer(960, 0, D3DFVF_XYZ, D3DPOOL_DEFAULT, &failed));
    m_pDevice->FailCall(Dev::Call_CreateTexture, D3DERR_OUTOFVIDEOMEMORY, 1);
    IDirect3DTexture9* failedTexture = nullptr;
    EXPECT_EQ(D3DERR_OUTOFVIDEOMEMORY, m_pManager->CreateRenderTargetTexture(64, 64, D3DFMT_A8R8G8B8, &failedTexture));
    EXPECT_EQ(total, m_pManager->GetTotalBytes());

    // Buffer bytes can be taken off again; texture bytes never are.
    m_pManager->ReleaseVertexBufferBytes(960);
    m_pManager->ReleaseIndexBufferBytes(600);
    EXPECT_EQ(0u, m_pManager->GetVertexBufferBytes());
    EXPECT_EQ(0u, m_pManager->GetIndexBufferBytes());
    // 960 + 600 = 1560 bytes come off the total.
    EXPECT_EQ(total - 1560u, m_pManager->GetTotalBytes());

    const DWORD createdBefore = m_pManager->GetCreatedTextureBytes();
    IDirect3DTexture9* targetD3DX = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateRenderTargetTextureD3DX(64, 32, D3DFMT_R5G6B5, &targetD3DX));
    EXPECT_EQ(1u, targetD3DX->GetLevelCount());
    // One level of 64 * 32 at two bytes per pixel adds 4096.
    EXPECT_EQ(createdBefore + 4096u, m_pManager->GetCreatedTextureBytes());
    targetD3DX->Release();

    vertices->Release();
    indices->Release();
    cube->Release();
    g_pNormalizationCubeTexture->Release();
    g_pNormalizationCubeTexture = nullptr;
    depth16->Release();
    depth24->Release();
    target->Release();
}

TEST_F(CDeviceManagerTest, LoadedTexturesAreCountedApart)
{
    // A 4 x 2 24-bit BMP in memory.
    std::vector<BYTE> bmp(54 + 2 * 12, 0);
    // The file header is 14 bytes and the info header 40, so the pixels start at offset 54. Each
    // row is 4 * 3 = 12 bytes, already a multiple of 4.
    BITMAPFILEHEADER* file = reinterpret_cast<BITMAPFILEHEADER*>(bmp.data());
    BITMAPINFOHEADER* info = reinterpret_cast<BITMAPINFOHEADER*>(bmp.data() + 14);
    file->bfType = 0x4D42;
    file->bfSize = DWORD(bmp.size());
    file->bfOffBits = 54;
    info->biSize = sizeof(BITMAPINFOHEADER);
    info->biWidth = 4;
    info->biHeight = 2;
    info->biPlanes = 1;
    info->biBitCount = 24;
    info->biCompression = BI_RGB;
    // The pixel bytes are stored in blue, green, red order, so setting every third byte from
    // offset 2 makes all pixels red.
    for (size_t i = 54; i < bmp.size(); i += 3)
        bmp[i + 2] = 0xFF;

    IDirect3DTexture9* plain = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateTextureFromFileInMemory(bmp.data(), UINT(bmp.size()), &plain));
    const DWORD plainBytes = CDeviceManager::GetTextureByteSize(plain);
    EXPECT_GT(plainBytes, 0u);
    // Loaded textures go to their own counter, not the created one.
    EXPECT_EQ(plainBytes, m_pManager->GetLoadedTextureBytes());

    IDirect3DTexture9* sized = nullptr;
    D3DXIMAGE_INFO source;
    ASSERT_EQ(D3D_OK, m_pManager->CreateTextureFromFileInMemoryEx(bmp.data(), UINT(bmp.size()), 8, 8, 1,
                                                                 D3DFMT_A8R8G8B8, D3DX_DEFAULT, D3DX_DEFAULT, &source,
                                                                 &sized));
    EXPECT_EQ(4u, source.Width);
    // The Ex call makes one 8 x 8 level at four bytes per pixel, 256 bytes, while the source info
    // still reports the 4-pixel width of the file.
    EXPECT_EQ(plainBytes + 256u, m_pManager->GetLoadedTextureBytes());
    EXPECT_EQ(plainBytes + 256u, m_pManager->GetTotalBytes());
    EXPECT_EQ(0u, m_pManager->GetCreatedTextureBytes());

    IDirect3DTexture9* missing = nullptr;
    // A missing file fails and adds nothing.
    EXPECT_TRUE(FAILED(m_pManager->CreateTextureFromFile("no such texture.bmp", &missing)));
    EXPECT_EQ(plainBytes + 256u, m_pManager->GetTotalBytes());

    // From a file: the Ex form keeps the full size and makes one level.
    const char* fileName = "DeviceManagerTest.bmp";
    // The file is written to the working directory and deleted at the end.
    FILE* stream = fopen(fileName, "wb");
    ASSERT_NE(nullptr, stream);
    fwrite(bmp.data(), 1, bmp.size(), stream);
    fclose(stream);
    IDirect3DTexture9* fromFileEx = nullptr;
    memset(&source, 0, sizeof(source));
    ASSERT_EQ(D3D_OK, m_pManager->CreateTextureFromFileEx(fileName, &source, &fromFileEx));
    EXPECT_EQ(1u, fromFileEx->GetLevelCount());
    EXPECT_EQ(2u, source.Height);
    const DWORD fileExBytes = CDeviceManager::GetTextureByteSize(fromFileEx);
    IDirect3DTexture9* fromFile = nullptr;
    ASSERT_EQ(D3D_OK, m_pManager->CreateTextureFromFile(fileName, &fromFile));
    // Both file loads are added to the loaded counter.
    EXPECT_EQ(plainBytes + 256u + fileExBytes + CDeviceManager::GetTextureByteSize(fromFile),
              m_pManager->GetLoadedTextureBytes());
    fromFile->Release();
    fromFileEx->Release();
    DeleteFileA(fileName);
    plain->Release();
    sized->Release();
}

TEST_F(CDeviceManagerTest, DeviceCapsAreAskedAtEveryCall)
{
    const D3DCAPS9* caps = m_pManager->GetDeviceCaps();
    EXPECT_EQ(caps, m_pManager->GetDeviceCaps());
    // The same buffer is returned both times, while the device is asked at each call.
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_GetDeviceCaps));
    EXPECT_GT(caps->MaxTextureWidth, 0u);
}

TEST_F(CDeviceManagerTest, CacheMatchesAFreshDeviceAfterSetDevice)
{
    // Every render state the cache has a default for (the states up to BLENDOP; 164 is no
    // Direct3D 9 state) holds on the device what the cache says, the four sent ones included.
    IDirect3DDevice9* device = m_pTestDevice->GetRealDevice();
    // States whose get fails are skipped, as is 164.
    for (DWORD s = D3DRS_ZENABLE; s <= D3DRS_BLENDOP; ++s)
    {
        DWORD value = 0;
        if (s == 164 || FAILED(device->GetRenderState(D3DRENDERSTATETYPE(s), &value)))
            continue;
        EXPECT_EQ(value, m_pManager->GetRenderState(D3DRENDERSTATETYPE(s))) << "render state " << s;
    }
    // D3DRS_DEPTHBIAS lies past BLENDOP, so it is checked on its own.
    DWORD depthBias = 1;
    device->GetRenderState(D3DRS_DEPTHBIAS, &depthBias);
    EXPECT_EQ(depthBias, m_pManager->GetRenderState(D3DRS_DEPTHBIAS));
    for (DWORD stage = 0; stage < 8; ++stage)
        for (DWORD t = 1; t < D3DTSS_CONSTANT; ++t)
        {
            DWORD value = 0;
            if (SUCCEEDED(device->GetTextureStageState(stage, D3DTEXTURESTAGESTATETYPE(t), &value)))
            {
                EXPECT_EQ(value, m_pManager->GetTextureStageState(stage, D3DTEXTURESTAGESTATETYPE(t)))
                    << "stage " << stage << " type " << t;
            }
        }
    for (DWORD sampler = 0; sampler < 8; ++sampler)
        for (DWORD t = 1; t < CDeviceManager::SamplerStateCount; ++t)
        {
            DWORD value = 0;
            if (SUCCEEDED(device->GetSamplerState(sampler, D3DSAMPLERSTATETYPE(t), &value)))
            {
                EXPECT_EQ(value, m_pManager->GetSamplerState(sampler, D3DSAMPLERSTATETYPE(t)))
                    << "sampler " << sampler << " type " << t;
            }
        }
}

// ---- Bindings ----

TEST_F(CDeviceManagerTest, BindingScopeSkipsOnlyWhatTheDeviceHolds)
{
    IDirect3DTexture9* first = nullptr;
    IDirect3DTexture9* second = nullptr;
    ASSERT_EQ(D3D_OK, m_pDevice->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &first, nullptr));
    ASSERT_EQ(D3D_OK, m_pDevice->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &second, nullptr));
    // The calls a step makes once what it set has been sent (as a draw would send it).
    const auto textureCalls = [this](const std::function<void()>& step) {
        m_pDevice->ResetCounts();
        step();
        m_pManager->FlushStates();
        return m_pDevice->Count(Dev::Call_SetTexture);
    };

    // Outside a scope every set reaches the device.
    EXPECT_EQ(2u, textureCalls([&] {
        m_pManager->SetTexture(0, first);
        m_pManager->SetTexture(0, first);
    }));
    // A scope starts from what the device holds.
    m_pManager->BeginBindingScope();
    // Inside the scope the wrapper starts from what the device holds, so setting the texture it
    // already has sends nothing.
    EXPECT_EQ(0u, textureCalls([&] { m_pManager->SetTexture(0, first); }));
    EXPECT_EQ(1u, textureCalls([&] {
        m_pManager->SetTexture(0, second);
        m_pManager->SetTexture(0, second);
    }));
    // A set waits for the draw: set and set back before it, nothing is sent.
    EXPECT_EQ(0u, textureCalls([&] {
        // The device already holds the second texture. Setting the first and then the second again
        // leaves nothing to send at the flush.
        m_pManager->SetTexture(0, first);
        m_pManager->SetTexture(0, second);
    }));
    m_pDevice->ResetCounts();
    m_pManager->SetTexture(0, first);
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetTexture));
    // FindStaleBinding reports the waiting set until a flush sends it.
    EXPECT_STREQ("texture waiting", m_pManager->FindStaleBinding());
    m_pManager->FlushStates();
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetTexture));
    EXPECT_EQ(nullptr, m_pManager->FindStaleBinding());
    // A bind behind the wrapper's back, then ForgetBindings: the device is asked again.
    m_pDevice->SetTexture(0, second);
    m_pManager->ForgetBindings();
    // After ForgetBindings the wrapper believes the device again: the bind made behind its back is
    // skipped, and a different texture is sent.
    EXPECT_EQ(0u, textureCalls([&] { m_pManager->SetTexture(0, second); }));
    EXPECT_EQ(1u, textureCalls([&] { m_pManager->SetTexture(0, first); }));
    // A refused set is not remembered: the next one is sent again.
    m_pDevice->FailCall(Dev::Call_SetTexture, D3DERR_INVALIDCALL, 1);
    // The first set fails on the device but still counts as a call. It is not remembered, so the
    // identical set after it is sent again.
    EXPECT_EQ(1u, textureCalls([&] { m_pManager->SetTexture(1, first); }));
    EXPECT_EQ(1u, textureCalls([&] { m_pManager->SetTexture(1, first); }));
    m_pManager->EndBindingScope();
    // After the scope ends, sets reach the device once more.
    EXPECT_EQ(1u, textureCalls([&] { m_pManager->SetTexture(0, second); }));
    // Both stages are unbound directly on the device before the textures are released.
    m_pDevice->SetTexture(0, nullptr);
    m_pDevice->SetTexture(1, nullptr);
    first->Release();
    second->Release();
}

// A draw from user memory leaves stream 0 without a buffer (the indexed one the indices too): the
// buffer bound before goes to the device again, no buffer does not; the scope's belief is what
// the device answers throughout.
TEST_F(CDeviceManagerTest, ScopedStreamsFollowDrawsFromUserMemory)
{
    IDirect3DVertexBuffer9* vertices = nullptr;
    IDirect3DIndexBuffer9* indices = nullptr;
    ASSERT_EQ(D3D_OK, m_pDevice->CreateVertexBuffer(256, 0, 0, D3DPOOL_MANAGED, &vertices, nullptr));
    ASSERT_EQ(D3D_OK, m_pDevice->CreateIndexBuffer(64, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &indices, nullptr));
    const float quad[3][4] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
    const WORD order[3] = {0, 1, 2};
    m_pManager->BeginBindingScope();
    // Each call binds stream 0, clears stream 1 and binds the index buffer, then returns the
    // stream and index calls made.
    const auto bind = [&] {
        m_pDevice->ResetCounts();
        m_pManager->SetStreamSource(0, vertices, 0, 16);
        m_pManager->SetStreamSource(1, nullptr, 0, 0);
        m_pManager->SetIndices(indices);
        m_pManager->FlushStates();
        return std::make_pair(m_pDevice->Count(Dev::Call_SetStreamSource), m_pDevice->Count(Dev::Call_SetIndices));
    };
    // The first bind establishes the device's bindings, so the second sends nothing.
    bind();
    EXPECT_EQ(std::make_pair(0u, 0u), bind());
    m_pManager->SetFVF(D3DFVF_XYZRHW);
    m_pManager->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad, sizeof(quad[0]));
    EXPECT_EQ(nullptr, m_pManager->FindStaleBinding());
    // After a DrawPrimitiveUP, only stream 0 has to be bound again.
    EXPECT_EQ(std::make_pair(1u, 0u), bind());
    m_pManager->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 3, 1, order, D3DFMT_INDEX16, quad, sizeof(quad[0]));
    EXPECT_EQ(nullptr, m_pManager->FindStaleBinding());
    // After a DrawIndexedPrimitiveUP, both stream 0 and the indices have to be bound again.
    EXPECT_EQ(std::make_pair(1u, 1u), bind());
    // No buffer after the draw: setting none again is skipped, whatever offset and stride it names.
    m_pManager->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, quad, sizeof(quad[0]));
    m_pDevice->ResetCounts();
    m_pManager->SetStreamSource(0, nullptr, 0, 0);
    m_pManager->SetStreamSource(1, nullptr, 64, 32);
    m_pManager->FlushStates();
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetStreamSource));
    // A bind behind the wrapper's back is found.
    m_pDevice->SetIndices(nullptr);
    // Indices cleared straight on the device are caught as a stale binding.
    EXPECT_STREQ("indices", m_pManager->FindStaleBinding());
    m_pManager->ForgetBindings();
    EXPECT_EQ(nullptr, m_pManager->FindStaleBinding());
    m_pManager->EndBindingScope();
    // Stream 0 and the indices are unbound on the device before the buffers are released.
    m_pDevice->SetStreamSource(0, nullptr, 0, 0);
    m_pDevice->SetIndices(nullptr);
    vertices->Release();
    indices->Release();
}

// Inside a scope the states wait for the next draw: a state set and set back (a save level popped)
// costs nothing, a clear takes only the states it uses, the end of the scope sends what waits, and
// outside a scope every change is sent.
TEST_F(CDeviceManagerTest, ScopedStatesWaitForTheDraw)
{
    const auto stateCalls = [this](const std::function<void()>& step) {
        m_pDevice->ResetCounts();
        step();
        return m_pDevice->Count(Dev::Call_SetRenderState) + m_pDevice->Count(Dev::Call_SetSamplerState) +
               m_pDevice->Count(Dev::Call_SetTextureStageState);
    };
    m_pManager->BeginBindingScope();
    EXPECT_EQ(0u, stateCalls([&] {
        // Each pass pushes a level, changes three states and pops it. Nothing reaches the device
        // because the flush finds every value back where it was.
        for (int i = 0; i < 2; ++i)
        {
            m_pManager->PushStates();
            m_pManager->SetRenderState(D3DRS_FOGENABLE, TRUE);
            m_pManager->SetSamplerState(1, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
            m_pManager->SetTextureStageState(2, D3DTSS_TEXCOORDINDEX, 5);
            m_pManager->PopStates();
        }
        m_pManager->FlushStates();
    }));
    // The set only waits, even though the getter already answers the new value.
    EXPECT_EQ(0u, stateCalls([&] { m_pManager->SetRenderState(D3DRS_FOGENABLE, TRUE); }));
    EXPECT_EQ(DWORD(TRUE), m_pManager->GetRenderState(D3DRS_FOGENABLE));
    EXPECT_NE(nullptr, m_pManager->FindStaleState());
    // The flush sends the one waiting render state.
    EXPECT_EQ(1u, stateCalls([&] { m_pManager->FlushStates(); }));
    EXPECT_EQ(nullptr, m_pManager->FindStaleState());
    // The sampler change also waits, since no draw or flush has happened.
    EXPECT_EQ(0u, stateCalls([&] { m_pManager->SetSamplerState(1, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP); }));
    // Before a clear only the scissor test and sRGB writes go.
    m_pManager->SetRenderState(D3DRS_SCISSORTESTENABLE, TRUE);
    // FlushClearStates sends the waiting scissor state and only that; the sampler change stays
    // waiting.
    EXPECT_EQ(1u, stateCalls([&] { m_pManager->FlushClearStates(); }));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetRenderState));
    m_pManager->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
    EXPECT_EQ(1u, stateCalls([&] { m_pManager->FlushClearStates(); }));
    // Ending the scope sends the sampler change that was still waiting.
    EXPECT_EQ(1u, stateCalls([&] { m_pManager->EndBindingScope(); }));
    EXPECT_EQ(nullptr, m_pManager->FindStaleState());
    // Outside the scope each of the two changes is sent at once.
    EXPECT_EQ(2u, stateCalls([&] {
        m_pManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
        m_pManager->SetSamplerState(1, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
    }));
}

TEST_F(CDeviceManagerTest, ScopedConstantsSendOnlyTheChangedRegisters)
{
    float registers[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    m_pManager->BeginBindingScope();
    m_pDevice->ResetCounts();
    m_pManager->SetVertexShaderConstantF(10, registers[0], 3);
    // The same three registers sent twice cause one device call.
    m_pManager->SetVertexShaderConstantF(10, registers[0], 3);
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetVertexShaderConstantF));

    // Only the middle register changed: one call for it, and the device holds all three.
    registers[1][2] = 70.0f;
    m_pDevice->ResetCounts();
    m_pManager->SetVertexShaderConstantF(10, registers[0], 3);
    // One call is made for the changed middle register, and the device then holds all three
    // registers.
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetVertexShaderConstantF));
    float held[3][4] = {};
    m_pTestDevice->GetRealDevice()->GetVertexShaderConstantF(10, held[0], 3);
    EXPECT_EQ(0, memcmp(registers, held, sizeof(held)));

    // The same for the material, the vertex format and the pixel-shader constants.
    D3DMATERIAL9 material = {};
    material.Diffuse.r = 0.25f;
    m_pDevice->ResetCounts();
    for (int i = 0; i < 2; ++i)
    {
        m_pManager->SetMaterial(&material);
        m_pManager->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL);
        m_pManager->SetPixelShaderConstantF(0, registers[2], 1);
    }
    // Across two identical rounds, each of the material, the vertex format and the constant
    // reaches the device once.
    m_pManager->FlushStates();
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetMaterial));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetFVF));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetPixelShaderConstantF));
    m_pManager->EndBindingScope();
}

TEST_F(CDeviceManagerTest, EqualTransformsAndLightsAreNotSentAgainUntilTheDeviceIsReset)
{
    D3DXMATRIX view;
    D3DXMatrixTranslation(&view, 1, 2, 3);
    D3DLIGHT9 light = {};
    light.Type = D3DLIGHT_DIRECTIONAL;
    light.Direction.z = 1.0f;
    m_pDevice->ResetCounts();
    for (int i = 0; i < 2; ++i)
    {
        D3DXMATRIX copy = view;
        // A fresh copy of equal value is passed each time, so equality is judged by the matrix
        // contents.
        m_pManager->SetTransform(D3DTS_VIEW, &copy);
        m_pManager->SetLight(0, &light);
    }
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetTransform));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetLight));
    // A slot edited in place always goes to the device.
    m_pManager->SetTransform(D3DTS_VIEW, &m_pManager->GetTransformSlot(D3DTS_VIEW));
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_SetTransform));
    // A reset device holds its defaults again.
    ASSERT_TRUE(m_pManager->ResetDevice(&m_pTestDevice->GetPresentParameters()));
    m_pDevice->ResetCounts();
    // After the reset the same values are sent again, once each.
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->SetLight(0, &light);
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetTransform));
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_SetLight));
}
