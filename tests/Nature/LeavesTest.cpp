// Leaves on a real Wine device: the nine leaf vertex programs from the resources the
// scene program carries, their constants, the sway of a branch between two times, the
// fog, the shader slots per fog mode, the failures and the scene's tuning set-up.
#include <Engine/Leaves.h>

#include <Engine/BufferManager.h>
#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Noise.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceWrapperTest.h"
#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "../Effects/LogCapture.h"
#include "Scene.pb.h"

namespace
{
// The nine leaf vertex programs: plain, no-lighting and projection-shadow variants, each with Exp,
// Exp2 and Linear fog. The first test reads each name from the main storage and assembles it.
const char* const ShaderFiles[] = {"LeavesFogExp.vsh",           "LeavesFogExp2.vsh",
                                   "LeavesFogLinear.vsh",        "LeavesNoLightingFogExp.vsh",
                                   "LeavesNoLightingFogExp2.vsh", "LeavesNoLightingFogLinear.vsh",
                                   "LeavesProjShadowsFogExp.vsh", "LeavesProjShadowsFogExp2.vsh",
                                   "LeavesProjShadowsFogLinear.vsh"};

// The shader's displacement weight of one wave at time t: the fractional phase
// mapped to an angle and put through the same sine series.
float WaveValue(float phase)
{
    // Only the fractional part counts, so the weight repeats with each whole phase. Because floor
    // is used, a negative phase such as -0.25 also gives f = 0.75.
    const float f = phase - std::floor(phase);
    // Worked example: phase 0.25 gives f = 0.25, then (0.2675 - 0.5) * 6.2831855 ≈ -1.4608. Phase
    // 0.75 gives a ≈ 1.9007.
    const float a = (f * 1.07f - 0.5f) * 6.2831855f;
    const float a2 = a * a;
    // The odd polynomial is evaluated in Horner form with the same four coefficients that
    // ConstantsReadBackAfterOneFrame expects in c8. Traced through, phase 0.25 gives about -1.01
    // and phase 0.75 gives about 0.98.
    return a + a * a2 * (-0.161616161f + a2 * (0.00833330024f + a2 * (-0.000198409994f + a2 * 0.00000275573097f)));
}

// The field order and the ten-float, 40-byte size must match the FVF set in QuadsRecord (position,
// normal, two UV pairs), because the vertices are copied there as raw bytes.
struct LeafVertex
{
    float x, y, z;
    float nx, ny, nz;
    float u, v;
    float u1, v1;
};

// Axis-aligned quads in the xy plane; each quad's v is its own.
ScenePack::Mesh QuadsRecord(const std::vector<std::vector<float>>& quads)
{
    // Each quad adds the corners (x0,y0), (x1,y0), (x1,y1), (x0,y1) at z = 0 with normal +z. u
    // runs 0, 1, 1, 0 across the quad, v is the quad's fifth number, and the second UV pair is
    // always zero.
    std::vector<LeafVertex> vertices;
    std::vector<uint16_t> indices;
    for (const auto& q : quads) // x0, y0, x1, y1, v
    {
        // Indices are 16 bits, so base wraps once a mesh passes 65535 vertices, which is more than
        // 16384 quads. The tests build one or two quads.
        const uint16_t base = uint16_t(vertices.size());
        vertices.push_back({q[0], q[1], 0, 0, 0, 1, 0, q[4], 0, 0});
        vertices.push_back({q[2], q[1], 0, 0, 0, 1, 1, q[4], 0, 0});
        vertices.push_back({q[2], q[3], 0, 0, 0, 1, 1, q[4], 0, 0});
        vertices.push_back({q[0], q[3], 0, 0, 0, 1, 0, q[4], 0, 0});
        // Two triangles per quad share the diagonal from base to base + 2. With culling off in
        // PlainStages, their winding does not matter.
        indices.insert(indices.end(), {base, uint16_t(base + 1), uint16_t(base + 2), base, uint16_t(base + 2),
                                       uint16_t(base + 3)});
    }
    ScenePack::Mesh record;
    record.set_materialname("Unknown");
    record.set_vertexformat(static_cast<int>(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX2));
    record.set_numvertices(static_cast<int>(vertices.size()));
    // The vector is copied byte for byte, so the record holds numvertices * 40 bytes in the
    // LeafVertex layout.
    record.set_vertices(std::string(reinterpret_cast<const char*>(vertices.data()), vertices.size() * sizeof(LeafVertex)));
    record.set_numindices(static_cast<int>(indices.size()));
    // Two bytes per index, matching uint16_t.
    record.set_indices(std::string(reinterpret_cast<const char*>(indices.data()), indices.size() * 2));
    return record;
}

// The fixture gives each test a fresh scene and leaves controller on the wrapped device, with a
// 128x64 target where one world unit is one pixel. It also saves and restores the global frustum
// planes.
class CLeavesTest : public CDeviceWrapperTest
{
protected:
    static const UINT Width = 128;
    static const UINT Height = 64;

    void SetUp() override
    {
        CDeviceWrapperTest::SetUp();
        if (HasFatalFailure())
            return;
        // The buffer-manager singletons are dropped both here and in TearDown, so no buffers made
        // on another test's device are reused.
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        EnableTestingTimer();
        // g_FrustumPlanes is global state shared with every other test, so it is saved before
        // being overwritten and copied back in TearDown.
        memcpy(m_SavedPlanes, g_FrustumPlanes, sizeof(m_SavedPlanes));
        // A plane of zero normal and d = 1 gives distance 1 for every point, so no leaf or object
        // is culled whatever its position.
        for (D3DXPLANE& plane : g_FrustumPlanes)
            plane = D3DXPLANE(0, 0, 0, 1); // everything inside
        m_pScene.reset(new Scene(m_pDevice));
        // The controller keeps the scene pointer, so it is created after the scene here and
        // destroyed before it in TearDown.
        m_pController.reset(new LeavesController(m_pScene.get()));
        // One unit is one pixel: x from -64 to 64, y from -32 to 32, looking down -z.
        D3DXMATRIX view, projection;
        D3DXMatrixIdentity(&view);
        D3DXMatrixOrthoOffCenterLH(&projection, -64, 64, -32, 32, -100, 100);
        m_pManager->SetTransform(D3DTS_VIEW, &view);
        m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
    }

    void TearDown() override
    {
        // The leaves hold objects of the scene's hierarchy: gone before the scene.
        m_pController.reset();
        m_pScene.reset();
        // The planes are restored only after the scene and controller are gone, so neither sees
        // the saved planes while being destroyed.
        memcpy(g_FrustumPlanes, m_SavedPlanes, sizeof(m_SavedPlanes));
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CDeviceWrapperTest::TearDown();
    }

    GeomObject* AddBranch(const std::string& name, const std::vector<std::vector<float>>& quads)
    {
        // An empty quad list gives an object with no mesh, which AddLeaves refuses, as shown in
        // AddingTakesTheObjectOverAndRefusesBadOnes.
        GeomObject* object = new GeomObject(name.c_str());
        if (!quads.empty())
        {
            Mesh* mesh = new Mesh(QuadsRecord(quads), nullptr, object, 0, true);
            mesh->m_bUseMaterial = false; // one plain pass; the test sets the stages
            object->AddMesh(mesh);
        }
        // The branch is first an ordinary scene object. AddLeaves later removes it from the
        // scene's lookup, as the adding test checks.
        m_pScene->AddObject(object);
        return object;
    }

    // Plain white geometry: colour from the vertex program, alpha from the texture factor.
    void PlainStages()
    {
        // Culling and depth are off so both quads always reach the target. Colour comes from the
        // vertex diffuse, and alpha is the factor's 0xFF, so blending cannot dim the result.
        m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        m_pManager->SetRenderState(D3DRS_ZENABLE, FALSE);
        m_pManager->SetRenderState(D3DRS_TEXTUREFACTOR, 0xFFFFFFFF);
        m_pManager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        m_pManager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
        m_pManager->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
        m_pManager->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
        m_pManager->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
        m_pManager->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }

    // A leaves object that sways along x only, all vertices with the same phase.
    Leaves* SwayingBranch(float amplitude)
    {
        // The "trunk" quad has v = 1 and stays; the leaf quad has v = 0 and moves fully.
        AddBranch("Tree_branch01", {{-40, -10, -30, 10, 1.0f}, {0, -10, 10, 10, 0.0f}});
        // The fields are colour, mode, density, linear start and linear end. Mode 3 uses the
        // linear slot, as FogModesShareTheirShaderSlots shows.
        LeavesFog fog = {0xFF000000, 3, 0.0f, 0.0f, 1000.0f};
        m_pController->SetFog(fog);
        Leaves* leaves = m_pController->AddLeaves("Tree_branch01");
        if (!leaves)
            return nullptr;
        // Leaves receive their slot shaders at a fog set-up, so calling SetFog again after
        // AddLeaves is what gives this object the program that the sway test requires to be
        // non-null.
        m_pController->SetFog(fog);
        // Only the first wave gets an amplitude, and only along x. With speed 0.25 the expected
        // shift at time t is amplitude * WaveValue(0.25 * t).
        leaves->SetWaveDistortX(D3DXVECTOR4(amplitude, 0, 0, 0));
        leaves->SetWaveSpeed(D3DXVECTOR4(0.25f, 0, 0, 0));
        leaves->SetLightingScaleBias(D3DXVECTOR4(0, 1, 0, 0));
        // With minimum and maximum both 1, the wind scale is 1 + noise * 0 = 1, so the amplitude
        // is applied unscaled.
        leaves->SetWindMinScale(1.0f);
        leaves->SetWindMaxScale(1.0f);
        return leaves;
    }

    // Draws the leaves at the time into the frame.
    void DrawAt(Leaves* leaves, float time, CRenderFrame& frame)
    {
        // Clearing to black means any lit pixel comes from the quads.
        frame.Begin(0xFF000000);
        // The pushed states are popped after drawing, so PlainStages and whatever Render sets do
        // not reach the next draw or test.
        m_pManager->PushStates();
        PlainStages();
        // The time is set on the leaves' own timer just before Render, so the wave phase uses
        // exactly this value.
        leaves->GetTimer().SetTime(time);
        leaves->Render();
        // The shader is set on the device directly, so it is cleared here before the states are
        // popped and the next draw starts without the leaf program bound.
        m_pDevice->SetVertexShader(nullptr);
        m_pManager->PopStates();
        ASSERT_TRUE(frame.End());
    }

    // The first lit column from `from` to the right on the middle row, -1 when none.
    static int FirstLitColumn(const CRenderFrame& frame, int from)
    {
        // Only the middle row (y = 32) is scanned, and the lowest byte is tested. White and the
        // blue fog-free quads both set it, while the black background does not.
        for (int x = from; x < int(frame.GetWidth()); ++x)
            if (frame.Pixel(x, frame.GetHeight() / 2) & 0xFF)
                return x;
        return -1;
    }

    std::unique_ptr<Scene> m_pScene;
    std::unique_ptr<LeavesController> m_pController;
    // Copies of the six global frustum planes, taken in SetUp and written back in TearDown.
    D3DXPLANE m_SavedPlanes[6];
};
} // namespace

TEST(LeavesShaderFiles, AllNineAssembleAsVertexShader11)
{
    for (const char* name : ShaderFiles)
    {
        Storage::IStorageFile* file = GetMainStorage()->OpenFile(name);
        ASSERT_NE(nullptr, file) << name;
        // The whole file is read into a string of its reported size before assembling, and the
        // file is closed before the result is checked.
        std::string text(file->GetSize(), '\0');
        file->Read(&text[0], file->GetSize());
        GetMainStorage()->CloseFile(file);
        ID3DXBuffer* code = nullptr;
        ID3DXBuffer* errors = nullptr;
        // The programs are assembled with no defines, no include handler and no flags, so each
        // file must stand alone.
        const HRESULT hr = D3DXAssembleShader(text.data(), UINT(text.size()), nullptr, nullptr, 0, &code, &errors);
        EXPECT_EQ(S_OK, hr) << name << ": "
                            << (errors ? static_cast<const char*>(errors->GetBufferPointer()) : "no error text");
        if (code)
        {
            // The first DWORD of assembled code is the version token, so this checks that every
            // program targets vertex shader 1.1.
            EXPECT_EQ(D3DVS_VERSION(1, 1), *static_cast<const DWORD*>(code->GetBufferPointer())) << name;
            code->Release();
        }
        if (errors)
            errors->Release();
    }
}

TEST(LeavesWind, ScaleFollowsTheNoiseBetweenMinimumAndMaximum)
{
    EnableTestingTimer();
    const struct
    {
        float minimum, maximum, frequency, time;
    } cases[] = {{0.6f, 1.0f, 0.0f, 3.7f}, {0.6f, 0.6f, 0.2f, 3.7f}, {0.6f, 1.0f, 0.2f, 3.7f}, {0.5f, 2.0f, 1.3f, 0.9f}};
    for (const auto& c : cases)
    {
        // A Leaves object with no scene object is enough here, because UpdateWind only combines
        // the timer, the wind settings and the distortion.
        Leaves leaves(nullptr);
        leaves.SetWaveDistortX(D3DXVECTOR4(10, 20, 30, 40));
        leaves.SetWindMinScale(c.minimum);
        leaves.SetWindMaxScale(c.maximum);
        leaves.SetWindChangeFrequency(c.frequency);
        leaves.GetTimer().SetTime(c.time);
        leaves.UpdateWind();
        // The same noise coordinate goes on all three axes. For example, 3.7 s at frequency 0.2
        // gives x = 0.74.
        const float x = float(double(c.time) * c.frequency);
        const float scale = c.minimum + PerlinNoise3(x, x, x) * (c.maximum - c.minimum);
        // Both degenerate cases collapse to the minimum. Zero frequency samples the noise at the
        // origin, and equal bounds leave a zero range.
        if (c.frequency == 0.0f || c.minimum == c.maximum)
        {
            EXPECT_FLOAT_EQ(c.minimum, scale);
        }
        // The scaled distortion is the set distortion times the scale, checked on the first and
        // last waves. For example, x = 10 * scale and w = 40 * scale.
        EXPECT_NEAR(10 * scale, leaves.GetScaledWaveDistortX().x, 1e-4f) << c.frequency;
        EXPECT_NEAR(40 * scale, leaves.GetScaledWaveDistortX().w, 1e-4f) << c.frequency;
    }
}

TEST_F(CLeavesTest, AddingTakesTheObjectOverAndRefusesBadOnes)
{
    CLogCapture log;
    // An unknown name gives null and one error line naming the object.
    EXPECT_EQ(nullptr, m_pController->AddLeaves("Tree_branch99"));
    EXPECT_EQ(1u, log.CountOf("Error while adding leaves. No object with name \"Tree_branch99\""));

    AddBranch("Tree_branch02", {});
    EXPECT_EQ(nullptr, m_pController->AddLeaves("Tree_branch02"));
    // An object without meshes produces two messages: one from initialising the leaves, one from
    // adding them.
    EXPECT_EQ(1u, log.CountOf("Error while initializing leaves. Leaves object contain 0 meshes. \n"));
    EXPECT_EQ(1u, log.CountOf("Error while adding leaves. Failed to init leaves based on object \"Tree_branch02\""));
    EXPECT_NE(nullptr, m_pScene->GetGeomObject("Tree_branch02")) << "a refused object stays in the scene";

    GeomObject* object = AddBranch("Tree_branch01", {{0, 0, 1, 1, 0}});
    Leaves* leaves = m_pController->AddLeaves("Tree_branch01");
    ASSERT_NE(nullptr, leaves);
    EXPECT_EQ(object, leaves->GetObject());
    // Once taken over, the object is no longer found through the scene, so it is drawn only by the
    // leaves.
    EXPECT_EQ(nullptr, m_pScene->GetGeomObject("Tree_branch01")) << "the leaves draw it now";
    EXPECT_EQ(1u, m_pController->GetLeavesCount());
    EXPECT_EQ(leaves, m_pController->GetLeaves(0));
    // An index past the last leaves gives null.
    EXPECT_EQ(nullptr, m_pController->GetLeaves(1));
    EXPECT_EQ(leaves, m_pController->FindLeaves("Tree_branch01"));
    EXPECT_EQ(leaves->GetPart(0), leaves->GetPart(5));
    // Before the first render the priority is fixed at 200000 and the sort key is FLT_MAX.
    // RenderAllDrawsFarthestFirst shows the key after a render.
    EXPECT_EQ(200000, leaves->m_nPriority);
    EXPECT_EQ(FLT_MAX, leaves->GetSortKey());
    EXPECT_EQ(nullptr, leaves->GetVertexShader()) << "slots fill only at the first fog set-up";
}

// The slot pair of each fog mode is loaded once and shared; modes 0 and 3 both take the
// linear files.
TEST_F(CLeavesTest, FogModesShareTheirShaderSlots)
{
    AddBranch("Tree_branch01", {{0, 0, 1, 1, 0}});
    AddBranch("Tree_branch02", {{0, 0, 1, 1, 0}});
    Leaves* first = m_pController->AddLeaves("Tree_branch01");
    Leaves* second = m_pController->AddLeaves("Tree_branch02");
    ASSERT_TRUE(first && second);
    const struct
    {
        int mode;
        int slot;
        unsigned created;
    } cases[] = {{2, LeavesController::SlotExp2, 2}, {2, LeavesController::SlotExp2, 0},
                 {0, LeavesController::SlotLinear, 2}, {3, LeavesController::SlotLinear, 0},
                 {1, LeavesController::SlotExp, 2},    {7, LeavesController::SlotLinear, 0}};
    CLogCapture log;
    for (const auto& c : cases)
    {
        // Counts are reset per case, so created counts only this SetFog call.
        m_pDevice->ResetCounts();
        m_pController->SetFog({0xFF808080, c.mode, 0.001f, 10.0f, 100.0f});
        EXPECT_EQ(c.created, m_pDevice->Count(Dev::Call_CreateVertexShader)) << "mode " << c.mode;
        ASSERT_NE(nullptr, m_pController->GetSlotShader(c.slot)) << "mode " << c.mode;
        // Each projection-shadow slot lies at a fixed offset from its plain slot, and both must be
        // filled after any fog set-up.
        ASSERT_NE(nullptr, m_pController->GetSlotShader(c.slot + LeavesController::SlotProjShadowsLinear));
        for (Leaves* leaves : {first, second})
        {
            // Both leaves point at the controller's one shader and declaration per slot, not at
            // copies of their own.
            EXPECT_EQ(m_pController->GetSlotShader(c.slot), leaves->GetVertexShader()) << "mode " << c.mode;
            EXPECT_EQ(m_pController->GetSlotDeclaration(c.slot), leaves->GetVertexDeclaration());
            EXPECT_EQ(m_pController->GetSlotShader(c.slot + LeavesController::SlotProjShadowsLinear),
                      leaves->GetProjShadowsVertexShader());
        }
        EXPECT_EQ(c.mode, m_pController->GetFog().m_nMode);
    }
    // Unknown mode 7 falls back to the linear pair without any log line.
    EXPECT_EQ("", log.Text());
}

TEST_F(CLeavesTest, ShaderFailuresAreReportedAndLeaveTheSlotEmpty)
{
    CLogCapture log;
    IDirect3DVertexShader9* shader = nullptr;
    IDirect3DVertexDeclaration9* declaration = nullptr;
    EXPECT_FALSE(m_pController->LoadLeavesShader(&shader, &declaration, "Missing.vsh"));
    EXPECT_EQ(1u, log.CountOf("Error while initializing leafs. No file with shader.\n"));
    // The projection-shadow loader reports a missing file with its own message, so each message is
    // counted separately.
    EXPECT_FALSE(m_pController->LoadLeavesProjShadowsShader(&shader, &declaration, "Missing.vsh"));
    EXPECT_EQ(1u, log.CountOf("Error while initializing leafs. No file with shader LeavesProjShadows.vsh.\n"));

    // A program that does not assemble: its file is handed back and nothing is created.
    CTestMemoryStorage broken;
    broken.Add("Broken.vsh", "vs_1_1\nnot an instruction r0, r1\n");
    // The broken program is reachable through the main storage until it is removed after the
    // failure checks.
    GetMainStorage()->AddStorage(&broken, true);
    const size_t open = GetMainStorage()->GetOpenFileCount();
    EXPECT_FALSE(m_pController->LoadLeavesShader(&shader, &declaration, "Broken.vsh"));
    EXPECT_EQ(1u, log.CountOf("Error while initializing leafs. Failed to assemble shader from file 'Broken.vsh': "));
    // The open-file count is unchanged, so the file is closed even though assembly failed.
    EXPECT_EQ(open, GetMainStorage()->GetOpenFileCount());
    // Assembly fails before any declaration is made for the program.
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_CreateVertexDeclaration));

    // Shader creation fails: the declaration made for it is released again.
    m_pDevice->FailCall(Dev::Call_CreateVertexShader, E_FAIL);
    EXPECT_FALSE(m_pController->LoadLeavesShader(&shader, &declaration, "LeavesFogExp.vsh"));
    EXPECT_FALSE(m_pController->LoadLeavesProjShadowsShader(&shader, &declaration, "LeavesProjShadowsFogExp.vsh"));
    m_pDevice->StopFailing();
    EXPECT_EQ(1u, log.CountOf("Error while initializing leafs. Failed to create vertex shader.\n"));
    EXPECT_EQ(1u, log.CountOf("Error while initializing leafs. Failed to create vertex shader with projection shadows.\n"));
    // After the failed creations, both out-parameters are left null rather than holding a released
    // declaration.
    EXPECT_EQ(nullptr, shader);
    EXPECT_EQ(nullptr, declaration);
    GetMainStorage()->RemoveStorage(&broken);

    // A failed slot is tried again, with its message, at the next fog set-up.
    AddBranch("Tree_branch01", {{0, 0, 1, 1, 0}});
    Leaves* leaves = m_pController->AddLeaves("Tree_branch01");
    ASSERT_NE(nullptr, leaves);
    // With 1 as the last argument, only the next shader creation fails. The plain exp slot stays
    // empty while its shadow partner is created.
    m_pDevice->FailCall(Dev::Call_CreateVertexShader, E_FAIL, 1);
    m_pController->SetFog({0, 1, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(nullptr, leaves->GetVertexShader());
    EXPECT_NE(nullptr, leaves->GetProjShadowsVertexShader());
    // The empty slot is loaded again at the next SetFog with the same mode, and this time it
    // succeeds.
    m_pController->SetFog({0, 1, 0.0f, 0.0f, 1.0f});
    EXPECT_NE(nullptr, leaves->GetVertexShader());
    // The two messages come from the direct LoadLeavesShader call above and from the first fog
    // set-up. The second set-up succeeds and adds none.
    EXPECT_EQ(2u, log.CountOf("Error while initializing leafs. Failed to create vertex shader.\n"));
}

// Without vertex shader 1.1 nothing loads and nothing is logged; the meshes draw through
// the fixed-function set-up.
TEST_F(CLeavesTest, NoShaderSupportDrawsFixedFunctionSilently)
{
    // Reporting version 1.0 puts the device below the 1.1 the programs need, so the controller
    // loads nothing and logs nothing.
    m_pDevice->EditCaps([](D3DCAPS9& caps) { caps.VertexShaderVersion = D3DVS_VERSION(1, 0); });
    AddBranch("Tree_branch01", {{0, -10, 10, 10, 0.0f}});
    Leaves* leaves = m_pController->AddLeaves("Tree_branch01");
    ASSERT_NE(nullptr, leaves);
    CLogCapture log;
    m_pController->SetFog({0, 2, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(nullptr, leaves->GetVertexShader());
    EXPECT_EQ("", log.Text());
    m_pDevice->ResetCounts();
    CRenderFrame frame(m_pDevice, Width, Height);
    DrawAt(leaves, 1.0f, frame);
    // With no program, no vertex constants are written during the draw.
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_SetVertexShaderConstantF));
    EXPECT_LE(1u, m_pDevice->Count(Dev::Call_SetFVF)) << "the mesh's fixed-function set-up";
    EXPECT_TRUE(leaves->GetObject()->GetMesh(0)->m_bFixedFunctionSetup);
    // The caps edit is cleared before the fixture tears the device down.
    m_pDevice->EditCaps(nullptr);
}

// Every register the leaf programs read, read back from the device after one draw.
TEST_F(CLeavesTest, ConstantsReadBackAfterOneFrame)
{
    GeomObject* object = AddBranch("Tree_branch01", {{0, -10, 10, 10, 0.0f}});
    // The world translation (1, 2, 3) makes the matrices in c4-c7 and c21-c24 differ from the bare
    // view and projection.
    D3DXMatrixTranslation(&object->GetWorldMatrix(), 1, 2, 3);
    Leaves* leaves = m_pController->AddLeaves("Tree_branch01");
    ASSERT_NE(nullptr, leaves);
    m_pController->SetFog({0xFF102030, 3, 0.25f, 100.0f, 300.0f});
    leaves->SetWaveDistortX(D3DXVECTOR4(1, 2, 3, 4));
    leaves->SetWaveDistortY(D3DXVECTOR4(5, 6, 7, 8));
    leaves->SetWaveDistortZ(D3DXVECTOR4(9, 10, 11, 12));
    leaves->SetWaveDirX(D3DXVECTOR4(-0.004f, 0.021f, 0.025f, 0.048f));
    leaves->SetWaveDirY(D3DXVECTOR4(0.044f, -0.119f, 0.015f, -0.052f));
    leaves->SetWaveSpeed(D3DXVECTOR4(0.3f, 0.3f, 0.3f, 0.3f));
    leaves->SetLightingWaveScale(D3DXVECTOR4(0.4f, 0.2f, 0.1f, 0));
    leaves->SetLightingScaleBias(D3DXVECTOR4(0, 0.9f, 0.3f, 0));
    leaves->SetAmbientColor(D3DXVECTOR4(0.5f, 0.6f, 0.7f, 1));
    leaves->SetWaveFrequency(1.7f);
    leaves->SetWindMinScale(0.5f);
    // Equal wind bounds of 0.5 make the scale exactly 0.5, so the distortions are expected halved
    // in c11-c13.
    leaves->SetWindMaxScale(0.5f);
    CRenderFrame frame(m_pDevice, Width, Height);
    DrawAt(leaves, 2.5f, frame);

    IDirect3DDevice9* device = m_pTestDevice->GetRealDevice();
    // The first read covers c0-c26, which includes c26 for the ambient colour.
    float c[27][4] = {};
    // The constants are read from the real device behind the wrapper, so they are what the program
    // actually sees.
    ASSERT_EQ(S_OK, device->GetVertexShaderConstantF(0, &c[0][0], 27));
    auto expectRegister = [&c](int reg, float x, float y, float z, float w) {
        const float expected[4] = {x, y, z, w};
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(expected[i], c[reg][i]) << "c" << reg << "[" << i << "]";
    };
    expectRegister(0, 0, 0.5f, 1, 2);
    // c1 holds the time passed to DrawAt, 2.5 s.
    expectRegister(1, 2.5f, 0, 0, 0);
    uint32_t bits;
    memcpy(&bits, &c[8][0], 4);
    // Comparing the raw bits means a value within the four-ULP tolerance of the EXPECT_FLOAT_EQ on
    // the next line would still fail here.
    EXPECT_EQ(0xBE257EB5u, bits) << "the series' first coefficient is not -1/6";
    expectRegister(8, -0.161616161f, 0.00833330024f, -0.000198409994f, 0.00000275573097f);
    expectRegister(10, 1.07f, 0, 0, 0);
    // Worked example: the x distortion (1, 2, 3, 4) times the wind scale 0.5 gives (0.5, 1, 1.5,
    // 2). c12 and c13 apply the same scaling to y and z.
    expectRegister(11, 0.5f, 1, 1.5f, 2);
    expectRegister(12, 2.5f, 3, 3.5f, 4);
    expectRegister(13, 4.5f, 5, 5.5f, 6);
    expectRegister(14, -0.004f, 0.021f, 0.025f, 0.048f);
    expectRegister(15, 0.044f, -0.119f, 0.015f, -0.052f);
    expectRegister(16, 0.3f, 0.3f, 0.3f, 0.3f);
    expectRegister(17, 4, 1.5707964f, 3.1415927f, 6.2831855f);
    expectRegister(18, 0.4f, 0.2f, 0.1f, 0);
    expectRegister(19, 0, 0.9f, 0.3f, 0);
    // Linear start 100 and end 300 give 1 / (300 - 100) = 0.005, and the density 0.25 goes in w.
    expectRegister(20, 100, 300, 1.0f / 200.0f, 0.25f);
    expectRegister(25, 1.7f, 0.01f, 0.001f, 0.0001f);
    // The ambient colour is passed through unchanged.
    expectRegister(26, 0.5f, 0.6f, 0.7f, 1);

    // c4-c7: transposed world x view x projection; c21-c24: transposed world x view.
    const D3DXMATRIX world = object->GetWorldMatrix();
    const D3DXMATRIX view(m_pManager->GetTransformSlot(D3DTS_VIEW));
    const D3DXMATRIX projection(m_pManager->GetTransformSlot(D3DTS_PROJECTION));
    const D3DXMATRIX wvp = world * view * projection, wv = world * view;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
        {
            // Register 4 + row holds column row of the matrix. For example, with identity view,
            // c21.w = wv(3,0) = the world translation x = 1.
            EXPECT_FLOAT_EQ(wvp(column, row), c[4 + row][column]) << row << "," << column;
            EXPECT_FLOAT_EQ(wv(column, row), c[21 + row][column]) << row << "," << column;
        }

    // The projection-shadow variant: c18 and c19 whatever the lighting, c26-c29 the
    // transposed shadow matrix.
    D3DXMATRIX shadow;
    D3DXMatrixScaling(&shadow, 2, 3, 4);
    // In the D3DX row-vector layout, _41 is the x translation. After transposing it lands in the
    // fourth component of the first shadow register.
    shadow._41 = 5;
    leaves->SetProjShadowsMatrix(shadow);
    leaves->SetUseProjShadows(true);
    // Lighting is turned off to show that c19 still takes the new scale-bias values on the
    // projection-shadow path.
    leaves->SetLighting(false);
    leaves->SetLightingScaleBias(D3DXVECTOR4(0.1f, 0.2f, 0.3f, 0.4f));
    DrawAt(leaves, 2.5f, frame);
    ASSERT_EQ(S_OK, device->GetVertexShaderConstantF(0, &c[0][0], 27));
    // The shadow rows start at c26 and run past the 27 registers read above, so all four are
    // fetched on their own.
    float m[4][4] = {};
    ASSERT_EQ(S_OK, device->GetVertexShaderConstantF(26, &m[0][0], 4));
    expectRegister(19, 0.1f, 0.2f, 0.3f, 0.4f);
    EXPECT_FLOAT_EQ(2.0f, m[0][0]);
    EXPECT_FLOAT_EQ(5.0f, m[0][3]) << "transposed: the translation in the fourth column";
    EXPECT_FLOAT_EQ(3.0f, m[1][1]);
    EXPECT_FLOAT_EQ(4.0f, m[2][2]);
    IDirect3DVertexShader9* current = nullptr;
    // The fog mode is still 3, so binding the projection-shadow constants also binds the linear
    // shadow program.
    leaves->SetProjShadowsShaderConstants();
    device->GetVertexShader(&current);
    EXPECT_EQ(m_pController->GetSlotShader(LeavesController::SlotProjShadowsLinear), current);
    if (current)
        current->Release();
    leaves->SetUseProjShadows(false);

    // The plain path's blending, on the device after the frame's pop as before it.
    leaves->SetShaderConstants();
    EXPECT_EQ(DWORD(TRUE), m_pManager->GetRenderState(D3DRS_ALPHABLENDENABLE));
    EXPECT_EQ(DWORD(D3DBLEND_INVSRCALPHA), m_pManager->GetRenderState(D3DRS_DESTBLEND));
    EXPECT_EQ(DWORD(5), m_pManager->GetTextureStageState(5, D3DTSS_TEXCOORDINDEX));
}

// The leaf quad (v = 0) moves along x by the wave formula between two times; the quad
// with v = 1 stays where it is.
TEST_F(CLeavesTest, BranchSwaysByTheWaveFormulaBetweenTwoTimes)
{
    const float amplitude = 8.0f;
    Leaves* leaves = SwayingBranch(amplitude);
    ASSERT_NE(nullptr, leaves);
    ASSERT_NE(nullptr, leaves->GetVertexShader());
    // Worked numbers: at 1 s the phase is 0.25 and the shift is about 8 * -1.01 ≈ -8.1, so the
    // leaf edge is near column 55.9. At 3 s the phase is 0.75, the shift is about +7.8, and the
    // edge is near 71.8.
    const float times[] = {1.0f, 3.0f};
    int leafEdges[2] = {};
    for (int i = 0; i < 2; ++i)
    {
        CRenderFrame frame(m_pDevice, Width, Height);
        DrawAt(leaves, times[i], frame);
        frame.Save(i == 0 ? "LeavesSwayAt1s.png" : "LeavesSwayAt3s.png");
        // The v = 1 quad spans x -40 to -30, which is columns 24 to 34. Its first column stays 24
        // at both times.
        EXPECT_EQ(64 - 40, FirstLitColumn(frame, 0)) << "the quad with v = 1 stays at t = " << times[i];
        const float shift = amplitude * WaveValue(0.25f * times[i]);
        // Scanning from column 44 skips the trunk quad, which ends at 34, and finds the leaf's
        // left edge.
        leafEdges[i] = FirstLitColumn(frame, 64 - 20);
        EXPECT_NEAR(64.0f + shift, float(leafEdges[i]), 1.0f) << "t = " << times[i];
    }
    // From the worked numbers, the two edges lie about 16 columns apart, so more than 12 shows
    // real movement and not rounding.
    EXPECT_GT(leafEdges[1] - leafEdges[0], 12) << "the leaf moved between the two times";
}

// The programs' own fog: density 0 gives no fog, a dense exponential fog hides the
// leaves in the fog colour, and the linear range follows start and end.
TEST_F(CLeavesTest, FogFollowsModeAndDensity)
{
    // Zero amplitude keeps the leaf quad fixed at columns 64 to 74, so column 69 is always inside
    // it.
    Leaves* leaves = SwayingBranch(0.0f);
    ASSERT_NE(nullptr, leaves);
    const struct
    {
        int mode;
        float density, start, end;
        DWORD colour; // at the leaf quad
    } cases[] = {{1, 0.0f, 0, 1, 0xFFFFFF},     {2, 0.0f, 0, 1, 0xFFFFFF},    {1, 2.0f, 0, 1, 0xFF0000},
                 {2, 1.0f, 0, 1, 0xFF0000},     {3, 0.0f, 0, 10000, 0xFFFFFF}, {3, 0.0f, -100, -50, 0xFF0000}};
    for (const auto& c : cases)
    {
        m_pController->SetFog({0xFFFF0000, c.mode, c.density, c.start, c.end});
        CRenderFrame frame(m_pDevice, Width, Height);
        frame.Begin(0xFF000000);
        m_pManager->PushStates();
        PlainStages();
        // Fog is on with both table and vertex modes set to none, so the blend uses the fog value
        // the program writes, not a fixed-function formula.
        m_pManager->SetRenderState(D3DRS_FOGENABLE, TRUE);
        m_pManager->SetRenderState(D3DRS_FOGCOLOR, 0xFFFF0000);
        m_pManager->SetRenderState(D3DRS_FOGTABLEMODE, D3DFOG_NONE);
        m_pManager->SetRenderState(D3DRS_FOGVERTEXMODE, D3DFOG_NONE);
        leaves->Render();
        m_pDevice->SetVertexShader(nullptr);
        m_pManager->PopStates();
        ASSERT_TRUE(frame.End());
        if (c.mode == 1 && c.density > 0)
            frame.Save("LeavesFogExp.png");
        const DWORD pixel = frame.Pixel(64 + 5, 32);
        // Each of red, green and blue may differ from the expectation by up to 8.
        for (int shift : {16, 8, 0})
            EXPECT_NEAR(int((c.colour >> shift) & 0xFF), int((pixel >> shift) & 0xFF), 8)
                << "mode " << c.mode << " density " << c.density << " end " << c.end << " pixel " << std::hex << pixel;
    }
}

// The scene's set-up: every branch of both groups, their tuning keys and the fog links.
TEST_F(CLeavesTest, SceneSetUpBindsGroupsAndFog)
{
    for (const char* name : {"Tree_branch01", "Tree_branch02", "Snow_fir_branch01", "Tree_branchA", "Tree_branch"})
        AddBranch(name, {{0, 0, 1, 1, 0}});
    TuningControl tuning;
    *tuning.GetValuePtrWithDefault(0, "Leaves.Tree.WaveDistortX.X") = 30.0f;
    *tuning.GetValuePtrWithDefault(0, "Leaves.Tree.WaveDirY.W") = -0.052f;
    *tuning.GetValuePtrWithDefault(0, "Leaves.Fir.WaveFrequency") = 1.0f;
    *tuning.GetValuePtrWithDefault(0, "Leaves.Tree.WaveFrequency") = 1.7f;
    *tuning.GetValuePtrWithDefault(0, "Leaves.Tree.Wind.MinScale") = 0.6f;
    *tuning.GetValuePtrWithDefault(0, "Fog.ColorR") = 1.5f;  // clamped to 1
    *tuning.GetValuePtrWithDefault(0, "Fog.ColorG") = -0.2f; // clamped to 0
    *tuning.GetValuePtrWithDefault(0, "Fog.ColorB") = 0.5f;
    *tuning.GetValuePtrWithDefault(0, "Fog.Mode") = 2.7f;
    *tuning.GetValuePtrWithDefault(0, "Fog.Density") = 0.001f;
    *tuning.GetValuePtrWithDefault(0, "Fog.LinearStart") = 15000.0f;
    *tuning.GetValuePtrWithDefault(0, "Fog.LinearEnd") = 146000.0f;
    AddSceneLeaves(m_pController.get(), m_pScene.get(), &tuning);

    // Only three of the five names become leaves. Tree_branchA and Tree_branch are left as
    // ordinary objects.
    ASSERT_EQ(3u, m_pController->GetLeavesCount());
    // Tuning keys under Leaves.Fir reach this fir leaves, as its wave frequency of 1.0 below
    // confirms.
    EXPECT_EQ("Snow_fir_branch01", m_pController->GetLeaves(0)->GetName()) << "firs first";
    Leaves* tree = m_pController->FindLeaves("Tree_branch02");
    ASSERT_NE(nullptr, tree);
    EXPECT_EQ(nullptr, m_pController->FindLeaves("Tree_branchA"));
    EXPECT_FLOAT_EQ(30.0f, tree->GetWaveDistortX().x);
    EXPECT_FLOAT_EQ(0.0f, tree->GetWaveDistortX().y) << "a missing key reads 0";
    EXPECT_FLOAT_EQ(-0.052f, tree->GetWaveDirY().w);
    EXPECT_FLOAT_EQ(1.7f, tree->GetWaveFrequency());
    EXPECT_FLOAT_EQ(0.6f, tree->GetWindMinScale());
    EXPECT_FLOAT_EQ(1.0f, m_pController->GetLeaves(0)->GetWaveFrequency());

    const LeavesFog fog = m_pController->GetFog();
    // Worked example: red 1.5 clamps to 0xFF, green -0.2 clamps to 0, blue 0.5 * 255 = 127.5 gives
    // 0x7F, and alpha is 0xFF.
    EXPECT_EQ(D3DCOLOR(0xFFFF007F), fog.m_Color);
    // The tuned mode 2.7 becomes 2, so the fractional part is dropped, and the tree takes the Exp2
    // slot.
    EXPECT_EQ(2, fog.m_nMode);
    EXPECT_FLOAT_EQ(0.001f, fog.m_fDensity);
    EXPECT_FLOAT_EQ(146000.0f, fog.m_fLinearEnd);
    EXPECT_EQ(m_pController->GetSlotShader(LeavesController::SlotExp2), tree->GetVertexShader());
    EXPECT_NE(nullptr, tree->GetVertexShader());

    // Changes reach the leaves through the links.
    *tuning.GetValuePtr("Leaves.Tree.WaveSpeed.Z") = 0.7f;
    // Notify is needed after writing the value. The write alone is only checked after this call.
    tuning.Notify("Leaves.Tree.WaveSpeed.Z");
    EXPECT_FLOAT_EQ(0.7f, tree->GetWaveSpeed().z);
    *tuning.GetValuePtr("Fog.Mode") = 1.0f;
    // A mode change sent through the fog link runs a fresh fog set-up, which swaps the tree's
    // shader to the Exp slot.
    tuning.Notify("Fog.Mode");
    EXPECT_EQ(m_pController->GetSlotShader(LeavesController::SlotExp), tree->GetVertexShader());
}

// Far leaves draw first: the list is sorted by the negated camera distance.
TEST_F(CLeavesTest, RenderAllDrawsFarthestFirst)
{
    Camera camera("Camera01");
    m_pScene->SetActiveCamera(&camera);
    // These are the x translations of the three branches. Drawing farthest first gives the order
    // 90, 60, 30, that is branch02, branch03, branch01.
    const float distances[] = {30, 90, 60};
    for (int i = 0; i < 3; ++i)
    {
        const std::string name = "Tree_branch0" + std::to_string(i + 1);
        GeomObject* object = AddBranch(name, {{0, 0, 1, 1, 0}});
        D3DXMatrixTranslation(&object->GetWorldMatrix(), distances[i], 0, 0);
        ASSERT_NE(nullptr, m_pController->AddLeaves(name));
    }
    CRenderFrame frame(m_pDevice, Width, Height);
    frame.Begin();
    // RenderAll reorders the controller's own list, so the indices after it follow draw order and
    // not order of adding.
    m_pController->RenderAll();
    ASSERT_TRUE(frame.End());
    EXPECT_EQ("Tree_branch02", m_pController->GetLeaves(0)->GetName());
    EXPECT_EQ("Tree_branch03", m_pController->GetLeaves(1)->GetName());
    EXPECT_EQ("Tree_branch01", m_pController->GetLeaves(2)->GetName());
    // The key is the negated distance of the farthest branch.
    EXPECT_FLOAT_EQ(-90.0f, m_pController->GetLeaves(0)->GetSortKey());
    m_pScene->SetActiveCamera(nullptr);
}
