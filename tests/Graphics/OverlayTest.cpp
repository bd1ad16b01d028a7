// The debug overlay, the object-information overlay's picking, frustum
// clipping and the device-state dump, over a real Wine device.
#include <Engine/BufferManager.h>
#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>
#include <Engine/FrustumClipping.h>
#include <Engine/Log.h>
#include <Engine/ObjectInformation.h>
#include <Engine/RenderInformation.h>
#include <Engine/Timer.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RenderFrame.h"
#include "TestDevice.h"

namespace
{
class COverlayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pTestDevice.reset(new CTestDevice());
        ASSERT_TRUE(m_pTestDevice->IsValid());
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        CDeviceManager::GetInstance()->SetDevice(m_pTestDevice->GetDevice());
        CDebugInfo::ReplaceInstance(new CDebugInfo());
        m_pInfo = CDebugInfo::GetInstance();
    }

    void TearDown() override
    {
        CDebugInfo::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CDeviceManager::DeleteInstance();
        m_pTestDevice.reset();
    }

    std::unique_ptr<CTestDevice> m_pTestDevice;
    CDebugInfo* m_pInfo = nullptr;
};

// Each case clears the overlay, adds one shape and checks the world line list: every line is
// expected to add two vertices and two indices. Triangles are counted by vertex, so 18 means six
// triangles. A grid of c by r cells gives (c + 1) + (r + 1) lines, so 1 x 1 gives 4 and 3 x 2
// gives 7, while a zero count gives no lines at all.
TEST_F(COverlayTest, ShapesGiveTheirEdgeAndTriangleCounts)
{
    const D3DXVECTOR3 o(1, 2, 3);
    const D3DXCOLOR c(1, 0, 0, 1);
    D3DXMATRIX turn;
    D3DXMatrixRotationZ(&turn, 0.5f);
    // The lambdas capture by reference, so each one reads o, c and turn, which stay alive for the
    // whole loop.
    const struct
    {
        const char* name;
        std::function<void()> add;
        int lines, triangleVertices;
    } cases[] = {
        {"box", [&] { m_pInfo->AddBox(o, 2, 4, 6, c); }, 12, 0},
        {"oriented box", [&] { m_pInfo->AddOrientedBox(o, D3DXVECTOR3(2, 4, 6), turn, c); }, 12, 0},
        {"diamond", [&] { m_pInfo->AddDiamond(2, o, c); }, 12, 0},
        {"circle", [&] { m_pInfo->AddCircle(1, o, D3DXVECTOR3(0, 0, 1), c); }, 40, 0},
        {"sphere", [&] { m_pInfo->AddSphere(1, o, c); }, 120, 0},
        {"cone", [&] { m_pInfo->AddCone(o, c); }, 41, 0},
        {"arrow", [&] { m_pInfo->AddArrow(o, D3DXVECTOR3(5, 2, 3), 0.1f, 0.5f, c); }, 0, 18},
        {"upright arrow", [&] { m_pInfo->AddArrow(o, D3DXVECTOR3(1, 2, 9), 0.1f, 0.5f, c); }, 0, 18},
        {"grid 0 columns", [&] { m_pInfo->AddGrid(o, 4, 4, 0, 3, c); }, 0, 0},
        {"grid 1 x 1", [&] { m_pInfo->AddGrid(o, 4, 4, 1, 1, c); }, 4, 0},
        {"grid 3 x 2", [&] { m_pInfo->AddGrid(o, 4, 4, 3, 2, c); }, 7, 0},
        {"cylinder", [&] { m_pInfo->AddCylinder(o, D3DXVECTOR3(0, 0, 1), 1, 2, false, false, c, 0); }, 240, 0},
        {"cylinder, spokes and top lines",
         [&] { m_pInfo->AddCylinder(o, D3DXVECTOR3(0, 0, 1), 1, 2, true, true, c, 0); }, 400, 0},
        {"triangle", [&] { m_pInfo->AddTriangle(o, o, o, c); }, 0, 3},
    };
    // Without the Reset before each case, counts from the earlier cases would pile up and every
    // expectation after the first would fail.
    for (const auto& k : cases)
    {
        m_pInfo->Reset();
        k.add();
        EXPECT_EQ(2 * k.lines, m_pInfo->GetWorldLines().GetVertexCount()) << k.name;
        EXPECT_EQ(2 * k.lines, m_pInfo->GetWorldLines().GetIndexCount()) << k.name;
        EXPECT_EQ(k.triangleVertices, m_pInfo->GetWorldTriangles().GetVertexCount()) << k.name;
    }
}

TEST_F(COverlayTest, ShapeGeometry)
{
    // Alpha 2.0 is clamped when D3DX packs the colour as ARGB, so alpha and red give 0xFF, green
    // 0.5 gives 0x80 and blue gives 0x00, which is 0xFFFF8000.
    const D3DXCOLOR c(1.0f, 0.5f, 0.0f, 2.0f);
    // Box: every corner at centre +- half size; the colour as D3DX packs it.
    m_pInfo->AddBox(D3DXVECTOR3(1, 2, 3), 2, 4, 6, c);
    // With sizes 2, 4 and 6, each corner is expected to sit exactly 1, 2 and 3 away from the
    // centre (1, 2, 3) on each axis, whichever side it lies on.
    for (const CDebugInfo::WorldVertex& v : m_pInfo->GetWorldLines().GetVertices())
    {
        EXPECT_FLOAT_EQ(1.0f, std::fabs(v.position.x - 1));
        EXPECT_FLOAT_EQ(2.0f, std::fabs(v.position.y - 2));
        EXPECT_FLOAT_EQ(3.0f, std::fabs(v.position.z - 3));
        EXPECT_EQ(0xFFFF8000u, v.color);
    }
    // Diamond apexes at z +- 1.5 h.
    m_pInfo->Reset();
    m_pInfo->AddDiamond(2, D3DXVECTOR3(0, 0, 0), c);
    // For a diamond of size 2 at the origin, vertex 8 is expected at the upper apex and vertex 16
    // at the lower one.
    EXPECT_FLOAT_EQ(1.5f, m_pInfo->GetWorldLines().GetVertices()[8].position.z);
    EXPECT_FLOAT_EQ(-1.5f, m_pInfo->GetWorldLines().GetVertices()[16].position.z);

    // A circle around (0, 0, 1) lies in the x-y plane; around (2, 0, 0) it is an ellipse of 2r along y, 4r along z.
    m_pInfo->Reset();
    m_pInfo->AddCircle(1, D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 1), c);
    for (const CDebugInfo::WorldVertex& v : m_pInfo->GetWorldLines().GetVertices())
    {
        // Radius 1 around a unit z normal: each vertex lies within 1e-5 of the unit circle in the
        // z = 0 plane.
        EXPECT_NEAR(1.0f, std::hypot(v.position.x, v.position.y), 1e-5);
        EXPECT_FLOAT_EQ(0.0f, v.position.z);
    }
    m_pInfo->Reset();
    m_pInfo->AddCircle(1, D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(2, 0, 0), c);
    // Both maxima start at zero and use fabs, so the extremes on either side of the centre are
    // counted.
    float maxY = 0, maxZ = 0;
    for (const CDebugInfo::WorldVertex& v : m_pInfo->GetWorldLines().GetVertices())
    {
        EXPECT_FLOAT_EQ(0.0f, v.position.x);
        maxY = std::max(maxY, std::fabs(v.position.y));
        maxZ = std::max(maxZ, std::fabs(v.position.z));
    }
    EXPECT_NEAR(2.0f, maxY, 1e-4);
    EXPECT_NEAR(4.0f, maxZ, 1e-4);

    // Arrow head apex = to + 2 h d.
    m_pInfo->Reset();
    // The arrow runs from the origin to x = 4 with head size 0.5 along d = (1, 0, 0), so the apex
    // is at 4 + 2 * 0.5 = 5.
    m_pInfo->AddArrow(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(4, 0, 0), 0.1f, 0.5f, c);
    const D3DXVECTOR3 apex = m_pInfo->GetWorldTriangles().GetVertices()[2].position;
    EXPECT_FLOAT_EQ(5.0f, apex.x);
}

TEST_F(COverlayTest, TextsGraphsConsoleAndReset)
{
    // The later text checks rely on a font being loaded, so a zero height stops the test here.
    ASSERT_GT(m_pInfo->GetFontHeight(), 0);
    EXPECT_GT(m_pInfo->GetTextWidth("Width"), 20);
    // The largest unsigned x must arrive in the queued text as a large positive float, not wrapped
    // around to a negative number.
    m_pInfo->DrawText(4294967295u, 5, "far right", D3DXCOLOR(1, 1, 1, 1), false);
    ASSERT_EQ(1u, m_pInfo->GetQueuedText().GetTexts().size());
    EXPECT_GT(m_pInfo->GetQueuedText().GetTexts()[0].m_fX, 4.29e9f);

    m_pInfo->Print("%s %d", "line", 7);
    // A 3000-character line is expected to be cut to 2046 characters, which bounds what one Print
    // call can store.
    m_pInfo->Print("%s", std::string(3000, 'x').c_str());
    ASSERT_EQ(2u, m_pInfo->GetPrintedLines().size());
    EXPECT_EQ("line 7", m_pInfo->GetPrintedLines().front());
    EXPECT_EQ(2046u, m_pInfo->GetPrintedLines().back().size());

    for (float v : {1.0f, 2.0f, 3.0f})
        m_pInfo->AddGraphValue("fps", v);
    // Three stored values plus four more lines give seven lines of two vertices each. With x 10, y
    // 20, width 10 and height 12, the newest value sits at column 10 + 10 - 2 = 18. It rises from
    // 20 + 1 + 10 / 2 = 26 by scale 2 x value 3 = 6, ending at 20.
    m_pInfo->DrawGraph(10, 20, 10, 12, "fps", 2.0f, D3DXCOLOR(0, 1, 0, 1), D3DXCOLOR(1, 1, 1, 1));
    const auto& screen = m_pInfo->GetScreenLines().GetVertices();
    ASSERT_EQ(2 * (3 + 4), static_cast<int>(screen.size()));
    // Newest value at column x + width - 2, from the middle y + 1 + (height - 2) / 2 up by scale x value.
    EXPECT_FLOAT_EQ(18.0f, screen[0].x);
    EXPECT_FLOAT_EQ(26.0f, screen[0].y);
    EXPECT_FLOAT_EQ(20.0f, screen[1].y);
    // Drawing a graph under a name that has never had a value is expected to create an empty graph
    // for that name.
    m_pInfo->DrawGraph(0, 0, 10, 10, "new", 1.0f, D3DXCOLOR(0, 1, 0, 1), D3DXCOLOR(1, 1, 1, 1));
    EXPECT_EQ(1u, m_pInfo->GetGraphs().count("new"));

    m_pInfo->SetConsole(500, 0, 10);
    m_pInfo->AddTimedMessage(5.0f, "kept %i", 1);
    m_pInfo->AddLabel(D3DXVECTOR3(0, 0, 5), "label", D3DXCOLOR(1, 1, 1, 1), 1.0f);
    m_pInfo->AddLine(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1), D3DXCOLOR(1, 1, 1, 1));
    // Reset clears everything queued for one frame: lines, texts, labels and printed lines. Timed
    // messages and both graphs, fps and new, survive it.
    m_pInfo->Reset();
    EXPECT_EQ(0, m_pInfo->GetWorldLines().GetVertexCount());
    EXPECT_EQ(0, m_pInfo->GetScreenLines().GetVertexCount());
    EXPECT_TRUE(m_pInfo->GetQueuedText().GetTexts().empty());
    EXPECT_TRUE(m_pInfo->GetLabels().empty());
    EXPECT_TRUE(m_pInfo->GetPrintedLines().empty());
    EXPECT_EQ(1u, m_pInfo->GetTimedMessages().size());
    EXPECT_EQ(2u, m_pInfo->GetGraphs().size());
}

TEST_F(COverlayTest, MissingFontsAreLogged)
{
    // Only the log text written after this point is searched, so older messages cannot satisfy the
    // check.
    const size_t before = g_Log.GetText().size();
    char folder[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, folder);
    // In an empty folder the new CDebugInfo constructor finds no fonts. The old folder is restored
    // before any expectation, so a failure cannot leave later tests running in the wrong
    // directory.
    CreateDirectoryA("nofonts", nullptr);
    SetCurrentDirectoryA("nofonts");
    CDebugInfo::ReplaceInstance(new CDebugInfo());
    SetCurrentDirectoryA(folder);
    EXPECT_NE(std::string::npos, g_Log.GetText().find("CDebugInfo: FAILED to find any fonts\n", before));
    // With no font loaded, drawing text immediately only has to return. The replaced instance is
    // deleted by TearDown.
    CDebugInfo::GetInstance()->DrawText(1, 1, "no font", D3DXCOLOR(1, 1, 1, 1), true);
}

// Lines, a triangle, labels, timed console lines and texts drawn over a
// cleared frame, kept as DebugOverlayFrame.png.
TEST_F(COverlayTest, RenderDrawsEverythingQueued)
{
    // The frame renders through the real device, while GetDevice returns the call-counting wrapper
    // used by the mesh test.
    IDirect3DDevice9* device = m_pTestDevice->GetRealDevice();
    CRenderFrame frame(device, 256, 256);
    ASSERT_TRUE(frame.IsValid());
    CDeviceManager* dm = CDeviceManager::GetInstance();
    D3DXMATRIX view, projection;
    // The eye is at y = -10 looking at the origin with z up, a 90 degree field and a near plane at
    // 1. At distance 10, half the 256-pixel height spans 10 units, so world z = -2 lands near row
    // 128 + 0.2 * 128 = 153.6.
    const D3DXVECTOR3 eye(0, -10, 0), at(0, 0, 0), up(0, 0, 1);
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 2, 1.0f, 1.0f, 100.0f);
    dm->SetTransform(D3DTS_VIEW, &view);
    dm->SetTransform(D3DTS_PROJECTION, &projection);

    // The console starts at x 20, y 200 with 12 pixels per line, so one line moves the console y
    // to 212.
    m_pInfo->SetConsole(20, 200, 12);
    m_pInfo->AddTimedMessage(100.0f, "Console %i", 1);
    // A message with zero seconds is expected to be dropped during the coming Render.
    m_pInfo->AddTimedMessage(0.0f, "gone");
    m_pInfo->AddLine2D(D3DXVECTOR2(10, 10), D3DXVECTOR2(240, 10), D3DXCOLOR(1, 0, 0, 1));
    m_pInfo->AddLine(D3DXVECTOR3(-5, 0, -2), D3DXVECTOR3(5, 0, -2), D3DXCOLOR(0, 1, 0, 1));
    m_pInfo->AddTriangle(D3DXVECTOR3(-1, 0, 1), D3DXVECTOR3(1, 0, 1), D3DXVECTOR3(0, 0, 3), D3DXCOLOR(0, 0, 1, 1));
    m_pInfo->AddLabel(D3DXVECTOR3(-4, 0, 4), "two\nlines", D3DXCOLOR(1, 1, 0, 1), 1.0f);
    // This label at y = -20 is behind the eye at y = -10, which looks toward +y.
    m_pInfo->AddLabel(D3DXVECTOR3(0, -20, 0), "behind", D3DXCOLOR(1, 1, 0, 1), 1.0f);
    m_pInfo->DrawText(20, 150, "Queued", D3DXCOLOR(1, 1, 1, 1), false);

    frame.Begin(0xFF404040);
    m_pInfo->Render();
    // The last argument true draws this text at once inside the frame instead of queuing it for
    // Render.
    m_pInfo->DrawText(150, 150, "Now", D3DXCOLOR(1, 1, 1, 1), true);
    ASSERT_TRUE(frame.End());
    EXPECT_TRUE(frame.Save("DebugOverlayFrame.png"));
    // Render is expected to leave the device manager back at level 0, with no level still open.
    EXPECT_EQ(0u, dm->GetCurrentLevel());

    // Screen line in red, world line (z = -2 projects below the centre) in green, triangle in blue above it.
    EXPECT_EQ(0xFF0000u, frame.Pixel(100, 10));
    int green = 0, blue = 0;
    // Green is searched only in the lower half, where z = -2 projects. The triangle at z 1 to 3
    // spans about rows 90 to 115, inside the 64 to 128 band searched for blue.
    for (int y = 128; y < 256; ++y)
        green += frame.Pixel(128, y) == 0x00FF00u;
    for (int y = 64; y < 128; ++y)
        blue += frame.Pixel(128, y) == 0x0000FFu;
    EXPECT_GE(green, 1);
    EXPECT_GT(blue, 5);

    // The timed message with time left is a console line on a black background; the other one is gone.
    ASSERT_EQ(1u, m_pInfo->GetTimedMessages().size());
    EXPECT_EQ(212, m_pInfo->GetConsoleY());
    // The console background is expected to reach beyond the text origin (20, 200): pixel (16,
    // 196) is black while (14, 196) keeps the clear grey.
    EXPECT_EQ(0u, frame.Pixel(16, 196));
    EXPECT_EQ(0x404040u, frame.Pixel(14, 196));
    EXPECT_GT(frame.CountBright(20, 200, 120, 212), 5);

    // Labels: the one behind the camera is skipped, the other gives two lines a console line apart.
    const auto& labels = m_pInfo->GetLabelText().GetTexts();
    ASSERT_EQ(2u, labels.size());
    EXPECT_EQ("two", labels[0].m_strText);
    EXPECT_EQ("lines", labels[1].m_strText);
    // The two lines of one label are expected one console line, 12 pixels, apart.
    EXPECT_FLOAT_EQ(12.0f, labels[1].m_fY - labels[0].m_fY);
    // The box starts at the first line's position and covers 40 pixels across and both lines down.
    EXPECT_GT(frame.CountBright(static_cast<int>(labels[0].m_fX), static_cast<int>(labels[0].m_fY),
                                static_cast<int>(labels[0].m_fX) + 40, static_cast<int>(labels[1].m_fY) + 12),
              10);
    // Queued and immediate texts.
    EXPECT_GT(frame.CountBright(20, 150, 80, 165), 5);
    EXPECT_GT(frame.CountBright(150, 150, 190, 165), 5);

    // The console width only grows; the background is not drawn in a frame without console lines.
    m_pInfo->Reset();
    // The console width recorded during the frame above must survive Reset.
    const int width = m_pInfo->GetConsoleWidth();
    EXPECT_GT(width, 30);
    // The -1 second message expires in this Render, so no console line is drawn and the width must
    // stay as it was.
    m_pInfo->AddTimedMessage(-1.0f, "x");
    frame.Begin(0xFF404040);
    m_pInfo->Render();
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(width, m_pInfo->GetConsoleWidth());
}

TEST_F(COverlayTest, SimpleMeshWithoutIndicesDrawsNothing)
{
    // A line mesh with one vertex and no indices must not reach DrawIndexedPrimitive at all.
    CDebugInfo::TWorldLines mesh;
    mesh.AddVertex(CDebugInfo::WorldVertex{D3DXVECTOR3(0, 0, 0), 0});
    // Counts are cleared here, so only the calls made by this mesh's Render are seen.
    m_pTestDevice->GetDevice()->ResetCounts();
    mesh.Render();
    EXPECT_EQ(0u, m_pTestDevice->GetDevice()->Count(CCountingDevice::Call_DrawIndexedPrimitive));
    mesh.AddIndex(0);
    mesh.AddIndex(0);
    mesh.Render();
    EXPECT_EQ(1u, m_pTestDevice->GetDevice()->Count(CCountingDevice::Call_DrawIndexedPrimitive));
    // After one Render the capacities match the contents exactly: 2 indices and 1 vertex.
    EXPECT_EQ(2, mesh.GetIndexCapacity());
    EXPECT_EQ(1, mesh.GetVertexCapacity());
    for (int i = 0; i < 10; ++i)
        mesh.AddIndex(0);
    mesh.Render();
    // Holding 12 indices, the mesh is expected to reserve 14, more than it holds.
    EXPECT_EQ(14, mesh.GetIndexCapacity());
}

// ---------------------------------------------------------------------------
// Object-information overlay

class CFakeObject : public CObjectInformation
{
public:
    // The fake reports a hit for any x below 100 unless its distance is zero. A negative distance
    // still reports a hit, and the overlay is expected to skip it.
    explicit CFakeObject(float distance)
        : m_fDistance(distance)
    {
    }
    const char* GetName() override { return "fake"; }
    unsigned GetNumVertices() override { return 3; }
    unsigned GetNumFaces() override { return 1; }
    const D3DXVECTOR3* GetWorldPosition() override { return &m_Position; }
    bool HitTest(int x, int y, float* distance) override
    {
        *distance = m_fDistance;
        return x < 100 && m_fDistance != 0.0f;
    }
    bool IsVisible() override { return true; }

    float m_fDistance;
    D3DXVECTOR3 m_Position{0, 0, 0};
};

TEST_F(COverlayTest, PickingCyclesThroughStackedObjects)
{
    CObjectInformationOverlay::ReplaceInstance(new CObjectInformationOverlay());
    CObjectInformationOverlay* overlay = CObjectInformationOverlay::GetInstance();
    CFakeObject farObject(9.0f), nearObject(5.0f), missed(0.0f), behind(-1.0f);
    // Constructing each fake registers it with the overlay, so four objects exist, the missed and
    // the behind one included.
    ASSERT_EQ(4u, overlay->GetObjects().size());
    CObjectInformation* picks[4];
    // Repeated picks at the same point alternate between the two valid hits, nearest first (5,
    // then 9). The miss and the object at -1 never come up.
    for (CObjectInformation*& pick : picks)
    {
        overlay->HandleInput(CObjectInformationOverlay::CommandPick, 10, 10);
        pick = overlay->GetPickedObject();
    }
    EXPECT_EQ(&nearObject, picks[0]);
    EXPECT_EQ(&farObject, picks[1]);
    EXPECT_EQ(&nearObject, picks[2]);
    EXPECT_EQ(&farObject, picks[3]);
    // A new point starts again from the nearest.
    overlay->HandleInput(CObjectInformationOverlay::CommandPick, 20, 20);
    EXPECT_EQ(&nearObject, overlay->GetPickedObject());
    // No hit: nothing changes.
    overlay->HandleInput(CObjectInformationOverlay::CommandPick, 500, 20);
    EXPECT_EQ(&nearObject, overlay->GetPickedObject());
    // An unknown command value is expected to leave the pick unchanged.
    overlay->HandleInput(7, 20, 20);
    EXPECT_EQ(&nearObject, overlay->GetPickedObject());

    // Objects that are not pickable are skipped; a single hit toggles.
    nearObject.m_bPickable = false;
    // Clearing the pick first makes the next pick start again from the nearest hit.
    overlay->SetPicked(nullptr);
    overlay->HandleInput(CObjectInformationOverlay::CommandPick, 30, 30);
    EXPECT_EQ(&farObject, overlay->GetPickedObject());
    // With farObject the only pickable hit, picking the same point again clears the pick and a
    // third pick selects it again.
    overlay->HandleInput(CObjectInformationOverlay::CommandPick, 30, 30);
    EXPECT_EQ(nullptr, overlay->GetPickedObject());
    overlay->HandleInput(CObjectInformationOverlay::CommandPick, 30, 30);
    EXPECT_EQ(&farObject, overlay->GetPickedObject());

    // Equal distances keep registration order; leaving drops the pick.
    {
        // The twin has the same distance 9 as farObject but was registered later, so it comes
        // second in the cycle.
        CFakeObject twin(9.0f);
        overlay->SetPicked(nullptr);
        overlay->HandleInput(CObjectInformationOverlay::CommandPick, 40, 40);
        EXPECT_EQ(&farObject, overlay->GetPickedObject());
        overlay->HandleInput(CObjectInformationOverlay::CommandPick, 40, 40);
        EXPECT_EQ(&twin, overlay->GetPickedObject());
    }
    // The twin was picked when it left scope, so its destruction is expected to clear the pick and
    // remove it from the list, leaving four objects.
    EXPECT_EQ(nullptr, overlay->GetPickedObject());
    EXPECT_EQ(4u, overlay->GetObjects().size());
    CObjectInformationOverlay::DeleteInstance();
}

TEST_F(COverlayTest, DescriptionPieces)
{
    using ObjectInformation::VertexFormatText;
    // Texture set 1 is declared with three components, while set 0 keeps the default two.
    const DWORD tex2 = D3DFVF_TEX2 | D3DFVF_TEXCOORDSIZE3(1);
    EXPECT_EQ("S: POSITION NORMAL TEXCOORD0(2) ", VertexFormatText(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1, false, false));
    EXPECT_EQ("S: POSITION_RHW COLOR0 COLOR1 ", VertexFormatText(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_SPECULAR, false, false));
    // The two true arguments add a second segment with TANGENT BINORMAL and a third one holding
    // TEXCOORD0(3) and BLENDINDICES.
    EXPECT_EQ("S: POSITION_B3 TEXCOORD0(2) TEXCOORD1(3)  S: TANGENT BINORMAL  S: TEXCOORD0(3) BLENDINDICES ",
              VertexFormatText(D3DFVF_XYZB3 | tex2, true, true));
    EXPECT_EQ("S: TEXCOORD0(1) ", VertexFormatText(D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE1(0), false, false));
    // Each of the 11 map flags has its own letter or pair: 0 gives D, 6 gives L, 7 gives Da, 8
    // gives Ea and 10 gives S, always in index order.
    bool maps[11] = {};
    maps[0] = maps[6] = true;
    EXPECT_EQ("DL", ObjectInformation::MapLetters(maps));
    maps[7] = maps[8] = maps[10] = true;
    EXPECT_EQ("DLDaEaS", ObjectInformation::MapLetters(maps));

    ObjectInformation::ObjectDescription object;
    object.name = "Duck";
    // The distance line is expected to read 5, the length of (3, 4, 0).
    object.position = D3DXVECTOR3(3, 4, 0);
    object.animationTime = 1.5f;
    object.hasCamera = true;
    object.parent = "Pond";
    object.visible = false;
    // A mesh without a material prints only counts and format. The dressed one adds material,
    // maps, effect, material properties and metadata, while unset ambient and specular print as
    // zeros.
    ObjectInformation::MeshDescription bare;
    bare.faces = 12;
    bare.vertices = 65535;
    bare.fvf = D3DFVF_XYZ;
    ObjectInformation::MeshDescription dressed;
    dressed.faces = 2;
    dressed.vertices = 4;
    dressed.fvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1;
    dressed.hasMaterial = true;
    dressed.materialName = "Feathers";
    dressed.maps[0] = dressed.maps[6] = true;
    dressed.effectName = "Lightmapped";
    dressed.lighting.Diffuse = {1, 0.5f, 0.25f, 1};
    dressed.metadata = "{\"a\":1}";
    object.meshes = {bare, dressed};
    // PrintDescription writes through the overlay's Print, so each output line shows up in the
    // printed lines.
    ObjectInformation::PrintDescription(object);
    const std::vector<std::string> expected = {
        "Object: Duck",
        "Position: 3.000000, 4.000000, 0.000000",
        "Animation time: 1.500000",
        "Distance from camera: 5.000000",
        "Parent: Pond",
        "Visible: false",
        "Mesh 0: [faces: 12   vertices: 65535",
        "   format: S: POSITION \n",
        "]",
        "Mesh 1: [faces: 2   vertices: 4   material: Feathers   maps: DL",
        "   effect: Lightmapped",
        "   format: S: POSITION NORMAL TEXCOORD0(2) \n",
        "   material props: (D 1.00 0.50 0.25 1.00, A 0.00 0.00 0.00 0.00, S 0.00 0.00 0.00 0.00)",
        "   metadata: {\"a\":1}]"};
    const std::list<std::string>& lines = m_pInfo->GetPrintedLines();
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.end()));
}

// ---------------------------------------------------------------------------
// Frustum clipping

struct TClipVertex
{
    // The layout must match ClipFvf: position, normal and one two-component texture coordinate.
    float x, y, z;
    float nx, ny, nz;
    float u, v;
};
const DWORD ClipFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1;

class CClipTest : public COverlayTest
{
protected:
    // Make uploads the given vertices and 16-bit indices to managed buffers and clips them once.
    // It uses an identity view and world and a 90 degree projection with near 1 and far 100, so at
    // z 10 the frustum spans x and y from -10 to 10.
    void Make(const std::vector<TClipVertex>& vertices, const std::vector<WORD>& indices)
    {
        m_pVertices = CVertexBufferManager::GetInstance()->CreateBuffer(
            static_cast<DWORD>(vertices.size() * sizeof(TClipVertex)), ClipFvf, 0, D3DPOOL_MANAGED, false, "source");
        memcpy(m_pVertices->Lock(), vertices.data(), vertices.size() * sizeof(TClipVertex));
        m_pIndices = CIndexBufferManager::GetInstance()->CreateBuffer(
            static_cast<DWORD>(indices.size() * 2), D3DFMT_INDEX16, 0, D3DPOOL_MANAGED, false, "source");
        memcpy(m_pIndices->Lock(), indices.data(), indices.size() * 2);
        D3DXMatrixIdentity(&m_View);
        D3DXMatrixPerspectiveFovLH(&m_Projection, D3DX_PI / 2, 1.0f, 1.0f, 100.0f);
        m_Clipper.SetCamera(&m_View, &m_Projection);
        m_Clipper.Init(m_pVertices, m_pIndices);
        D3DXMATRIX world;
        D3DXMatrixIdentity(&world);
        m_Clipper.Clip(world);
    }

    std::vector<WORD> Indices()
    {
        // Only the first GetIndexCount entries are read, because the clipped index buffer may have
        // room for more.
        const WORD* p = static_cast<const WORD*>(m_Clipper.GetIndexBuffer()->Lock(false));
        return std::vector<WORD>(p, p + m_Clipper.GetIndexCount());
    }
    const TClipVertex& Vertex(int i)
    {
        // The index refers to the clipped vertex buffer, where source vertices keep their slots
        // and cut vertices come after them.
        return static_cast<const TClipVertex*>(m_Clipper.GetVertexBuffer()->Lock(false))[i];
    }

    std::shared_ptr<CManagedVertexBuffer> m_pVertices;
    std::shared_ptr<CManagedIndexBuffer> m_pIndices;
    D3DXMATRIX m_View, m_Projection;
    FrustumClipping m_Clipper;
};

// Looking along +z with a 90 degree field: inside when |x| < z and |y| < z, 1 < z < 100.
TEST_F(CClipTest, InsideTrianglesStayAndCrossingOnesAreCut)
{
    // Triangle 0-1-2 lies inside. Triangle 3-4-5 reaches x = 20, past the right plane x = z = 10.
    Make({{0, 0, 10, 0, 0, 1, 0, 0}, {1, 0, 10, 0, 0, 1, 1, 0}, {0, 1, 10, 0, 0, 1, 0, 1},
          {0, 0, 10, 0, 0, 1, 0, 0}, {0, 5, 10, 0, 0, 1, 0, 0}, {20, 0, 10, 0, 0, 1, 1, 0}},
         {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(9, m_Clipper.GetVertexCapacity());
    EXPECT_EQ(9, m_Clipper.GetIndexCapacity());
    // The inside triangle unchanged; the crossing one a quad of two new vertices on the right plane x = z.
    const std::vector<WORD> indices = Indices();
    ASSERT_EQ(9u, indices.size());
    EXPECT_EQ((std::vector<WORD>{0, 1, 2}), std::vector<WORD>(indices.begin(), indices.begin() + 3));
    EXPECT_EQ(8, m_Clipper.GetVertexCount());
    std::set<WORD> used(indices.begin() + 3, indices.end());
    // Source vertex 5 is cut away; the quad uses kept vertices 3 and 4 plus new vertices 6 and 7.
    // It gives two triangles, so 3 + 6 = 9 indices.
    EXPECT_EQ((std::set<WORD>{3, 4, 6, 7}), used);
    for (int i = 6; i < 8; ++i)
    {
        EXPECT_NEAR(10.0f, Vertex(i).x, 1e-4) << i;
        EXPECT_NEAR(10.0f, Vertex(i).z, 1e-4) << i;
        EXPECT_NEAR(1.0f, Vertex(i).nz, 1e-6) << i;
    }
    // Texture coordinates interpolated with the position: u = 0.5 at x = 10 on the edge from x 0 to 20.
    const TClipVertex& a = Vertex(6);
    const TClipVertex& b = Vertex(7);
    // The edge from vertex 3 to 5 stays at y = 0, so its cut point is the one to test. It crosses
    // x = 10 halfway, where u = 0 + 0.5 * (1 - 0).
    EXPECT_NEAR(0.5f, a.y == 0.0f ? a.u : b.u, 1e-4);
}

TEST_F(CClipTest, WhollyInsideKeepsTheSourceAndBehindTheNearPlaneGivesNothing)
{
    // The first two triangles share vertices with opposite windings, and both are expected to
    // survive. The third lies at z = 0.5, in front of the near plane at 1, so it is dropped.
    Make({{0, 0, 10}, {1, 0, 10}, {0, 1, 10}, {0, 0, 0.5f}, {0.1f, 0, 0.5f}, {0, 0.1f, 0.5f}},
         {0, 1, 2, 0, 2, 1, 3, 4, 5});
    EXPECT_EQ((std::vector<WORD>{0, 1, 2, 0, 2, 1}), Indices());
    EXPECT_EQ(6, m_Clipper.GetVertexCount());
}

TEST_F(CClipTest, AClipThatNeedsMoreRoomStopsAtTheCapacity)
{
    // One triangle crossing two planes needs 4 new vertices; there is room for 4 vertices and 4 indices.
    Make({{0, 0, 10}, {50, 0, 10}, {0, 50, 10}}, {0, 1, 2});
    EXPECT_LE(m_Clipper.GetVertexCount(), m_Clipper.GetVertexCapacity());
    EXPECT_LE(m_Clipper.GetIndexCount(), m_Clipper.GetIndexCapacity());
    EXPECT_EQ(0, m_Clipper.GetIndexCount() % 3);
    for (WORD index : Indices())
        EXPECT_LT(index, m_Clipper.GetVertexCount());
}

// ---------------------------------------------------------------------------
// Device-state dump

std::string ReadFile(const std::string& path)
{
    std::string text;
    if (FILE* file = fopen(path.c_str(), "rb"))
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
            text.append(buffer, n);
        fclose(file);
    }
    return text;
}

// Only bare file names are returned. A missing folder or one without bitmaps gives an empty list.
std::vector<std::string> Bitmaps(const std::string& directory)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((directory + "\\*.bmp").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE)
    {
        do
            names.push_back(data.cFileName);
        while (FindNextFileA(find, &data));
        FindClose(find);
    }
    return names;
}

TEST_F(COverlayTest, DeviceStateDumpWritesStatesMatricesAndTextures)
{
    IDirect3DDevice9* device = m_pTestDevice->GetRealDevice();
    IDirect3DCubeTexture9* cube = nullptr;
    // Zero levels asks for a full mip chain, so 256 down to 1 gives 9 levels.
    ASSERT_EQ(D3D_OK, device->CreateCubeTexture(256, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &cube, nullptr));
    ASSERT_EQ(9u, cube->GetLevelCount());
    IDirect3DTexture9* plain = nullptr;
    ASSERT_EQ(D3D_OK, device->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &plain, nullptr));

    // No texture on stage 0: no bitmaps, whatever later stages hold.
    device->SetTexture(1, cube);
    OutRenderInformation("DumpEmpty");
    EXPECT_TRUE(Bitmaps("DumpEmpty").empty());

    device->SetTexture(0, plain);
    // These stage-0 values are expected to print with an empty name in the dump.
    device->SetRenderState(D3DRS_SRCBLEND, 14);
    device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    // The dump reads this state as the bits of a float, so it is expected to print 1.000000.
    device->SetRenderState(D3DRS_FOGSTART, 0x3F800000);
    device->SetTextureStageState(0, D3DTSS_COLORARG1, 0x12);
    device->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, 259);
    device->SetTextureStageState(1, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_COUNT2);
    D3DXMATRIX world;
    D3DXMatrixTranslation(&world, 1, 2, 3);
    CDeviceManager::GetInstance()->SetTransform(D3DTS_WORLD, &world);
    D3DMATERIAL9 material = {};
    material.Diffuse.r = 0.5f;
    material.Power = 8.0f;
    device->SetMaterial(&material);
    OutRenderInformation("Dump");

    const std::vector<std::string> bitmaps = Bitmaps("Dump");
    int cubeFaces = 0;
    for (const std::string& name : bitmaps)
        cubeFaces += name.compare(0, 10, "Texture_1_") == 0;
    // Six cube faces over nine levels give 54 bitmaps, and the single-level 8 x 8 texture on stage
    // 0 makes 55.
    EXPECT_EQ(54, cubeFaces);
    EXPECT_EQ(55u, bitmaps.size());
    for (const char* name : {"Texture_0_0.bmp", "Texture_1_PosX_0.bmp", "Texture_1_NegZ_8.bmp"})
        EXPECT_FALSE(ReadFile(std::string("Dump\\") + name).empty()) << name;

    const std::string states = ReadFile("Dump\\RenderStates.txt");
    EXPECT_EQ(0u, states.find("ZEnable = "));
    EXPECT_NE(std::string::npos, states.find("\nFillMode = Solid\r\nShadeMode = Gouraud\r\n"));
    EXPECT_NE(std::string::npos, states.find("\nSrcBlend = \r\nDestBlend = InvSrcAlpha\r\n"));
    EXPECT_NE(std::string::npos, states.find("\nFogStart = 1.000000\r\n"));
    EXPECT_NE(std::string::npos, states.find("\nMustisampleMask = 0xffffffff\r\n"));
    EXPECT_NE(std::string::npos, states.find("\nBlendOp = Add\r\n"));
    int lines = 0;
    for (char c : states)
        lines += c == '\n';
    // The state file is expected to hold exactly 69 lines, each ended by a newline.
    EXPECT_EQ(69, lines);

    const std::string stages = ReadFile("Dump\\TextureStageStates.txt");
    EXPECT_EQ(0u, stages.find("Stage: 0\r\n\tColorOp = Modulate\r\n\tColorArg1 = \r\n"));
    // The first Texture Transform Flags line, from stage 0, prints empty. Stage 1 prints its
    // Count2 by name.
    EXPECT_NE(std::string::npos, stages.find("\tTextureTransformFlags = \r\n\tColorArg0"));
    EXPECT_NE(std::string::npos, stages.find("\tTextureTransformFlags = Count2\r\n"));
    EXPECT_NE(std::string::npos, stages.find("Stage: 7\r\n"));

    const std::string matrices = ReadFile("Dump\\Matrices.txt");
    EXPECT_EQ(0u, matrices.find("World:\r\n1.000000 0.000000 0.000000 0.000000 \r\n"));
    // The translation (1, 2, 3) is expected in the world matrix's last row, right before the View
    // section.
    EXPECT_NE(std::string::npos, matrices.find("1.000000 2.000000 3.000000 1.000000 \r\nView:\r\n"));
    EXPECT_NE(std::string::npos, matrices.find("Texture07:\r\n"));
    EXPECT_NE(std::string::npos, ReadFile("Dump\\Material.txt").find("Diffuse: R:0.500000 G:0.000000"));
    EXPECT_NE(std::string::npos, ReadFile("Dump\\Material.txt").find("Power: 8.000000\r\n"));
    EXPECT_NE(std::string::npos, ReadFile("Dump\\Shaders.txt").find("VertexShader: 0x"));

    using namespace RenderInformation;
    // Names and values the tables do not know come back as Undefined followed by the number.
    EXPECT_EQ("Undefined: 1", RenderStateName(1));
    EXPECT_EQ("Undefined: 6", RenderStateValue(6, 0));
    EXPECT_EQ("Tweening", RenderStateValue(151, 255));
    EXPECT_EQ("AlphaReplicate", TextureStageStateValue(2, 32));
    EXPECT_EQ("Undefined: 12", TextureStageStateName(12));

    // Both stages are cleared before the textures are released, so the device no longer holds
    // them.
    device->SetTexture(0, nullptr);
    device->SetTexture(1, nullptr);
    cube->Release();
    plain->Release();
}
} // namespace
