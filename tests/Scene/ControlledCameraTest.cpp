// The free camera: keys, mouse and wheel through a scripted input, stepped by its
// 20 ms timer, and the ten stored views in the views file of the current folder.
#include <Engine/ControlledCamera.h>
#include <Engine/Log.h>
#include <Engine/ObjectInformation.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace
{
// Keys held down, a cursor, a window rectangle and mouse totals set by the test.
class CScriptedInput : public IControlledCameraInput
{
public:
    SHORT KeyState(int virtualKey) override
    {
        if (virtualKey == VK_CAPITAL)
            return m_bCapsLock ? 0x0001 : 0;
        return m_Down.count(virtualKey) ? SHORT(0x8000) : SHORT(0);
    }
    bool CursorPos(POINT* point) override
    {
        ++m_nTicks;
        *point = m_Cursor;
        return true;
    }
    void SetCursorPos(int x, int y) override
    {
        m_CursorSets.push_back(POINT{x, y});
        m_Cursor = POINT{x, y};
    }
    bool WindowRect(HWND window, RECT* rect) override
    {
        if (!window)
            return false;
        *rect = m_Window;
        return true;
    }
    void PollMouse(int totals[4]) override
    {
        // Each poll moves the mouse by the step the test set.
        for (int i = 0; i < 3; ++i)
            m_Totals[i] += m_Step[i];
        std::memcpy(totals, m_Totals, sizeof(m_Totals));
    }

    std::set<int> m_Down;
    bool m_bCapsLock = false;
    POINT m_Cursor{320, 240};
    RECT m_Window{0, 0, 640, 480};
    int m_Totals[4] = {};
    int m_Step[3] = {};
    int m_nTicks = 0;
    std::vector<POINT> m_CursorSets;
};

const HWND TestWindow = reinterpret_cast<HWND>(0x1234);

std::string Slurp(const char* name)
{
    std::ifstream file(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const char* name, const std::string& bytes)
{
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

void ExpectVectorNear(const D3DXVECTOR3& expected, const D3DXVECTOR3& actual, float tolerance = 1e-3f)
{
    EXPECT_NEAR(expected.x, actual.x, tolerance);
    EXPECT_NEAR(expected.y, actual.y, tolerance);
    EXPECT_NEAR(expected.z, actual.z, tolerance);
}

D3DXVECTOR3 Forward(const CControlledCamera* camera)
{
    const D3DXVECTOR3 ahead(0.0f, 0.0f, 1.0f);
    D3DXVECTOR3 forward;
    D3DXVec3TransformNormal(&forward, &ahead, &camera->GetRotation());
    return forward;
}

// An object the object-information overlay can select.
class CSelectable : public CObjectInformation
{
public:
    explicit CSelectable(const D3DXVECTOR3& position) : m_Position(position) {}
    const char* GetName() override { return "Selectable"; }
    unsigned GetNumVertices() override { return 0; }
    unsigned GetNumFaces() override { return 0; }
    const D3DXVECTOR3* GetWorldPosition() override { return &m_Position; }
    bool HitTest(int, int, float*) override { return false; }
    bool IsVisible() override { return true; }

    D3DXVECTOR3 m_Position;
};

// Each test runs in a folder of its own, where the views file lives.
class ControlledCameraTest : public testing::Test
{
protected:
    void SetUp() override
    {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        char folder[MAX_PATH];
        GetTempFileNameA(base, "ccv", 0, folder);
        DeleteFileA(folder);
        ASSERT_TRUE(CreateDirectoryA(folder, nullptr));
        m_Folder = folder;
        GetCurrentDirectoryA(MAX_PATH, base);
        m_Previous = base;
        ASSERT_TRUE(SetCurrentDirectoryA(m_Folder.c_str()));
        CControlledCamera::SetInput(&m_Input);
    }

    void TearDown() override
    {
        CControlledCamera::DestroyInstance();
        CControlledCamera::SetInput(nullptr);
        SetCurrentDirectoryA(m_Previous.c_str());
        for (const char* name : {"ControlledCameraStates.bin", "ControlledCameraStates.bin.tmp"})
        {
            const std::string path = m_Folder + "\\" + name;
            DeleteFileA(path.c_str());
            RemoveDirectoryA(path.c_str());
        }
        RemoveDirectoryA(m_Folder.c_str());
    }

    CControlledCamera* Create(Camera* current = nullptr)
    {
        CControlledCamera* camera = CControlledCamera::GetInstance(current);
        camera->SetWindow(TestWindow);
        return camera;
    }

    void Ticks(int count)
    {
        for (int i = 0; i < count; ++i)
            ControlledCameraTimerProc(nullptr, WM_TIMER, 0, 0);
    }

    void Hold(std::initializer_list<int> keys)
    {
        m_Input.m_Down = std::set<int>(keys);
    }

    CScriptedInput m_Input;
    std::string m_Folder;
    std::string m_Previous;
};

TEST_F(ControlledCameraTest, KeysMoveByTheForwardSpeedPerTick)
{
    struct Case
    {
        const char* what;
        std::initializer_list<int> keys;
        bool capsLock;
        int wheelPerTick;
        D3DXVECTOR3 afterOneSecond;
    };
    const Case cases[] = {
        {"up arrow: forward", {VK_UP}, false, 0, {0, 0, 2000}},
        {"caps lock: a fifth", {VK_UP}, true, 0, {0, 0, 400}},
        {"down arrow: back", {VK_DOWN}, false, 0, {0, 0, -2000}},
        {"up wins over down", {VK_UP, VK_DOWN}, false, 0, {0, 0, 2000}},
        {"left arrow", {VK_LEFT}, false, 0, {-2000, 0, 0}},
        {"right arrow", {VK_RIGHT}, false, 0, {2000, 0, 0}},
        {"left wins over right", {VK_LEFT, VK_RIGHT}, false, 0, {-2000, 0, 0}},
        {"end: up", {VK_END}, false, 0, {0, 2000, 0}},
        {"insert: down", {VK_INSERT}, false, 0, {0, -2000, 0}},
        {"end and insert cancel", {VK_END, VK_INSERT}, false, 0, {0, 0, 0}},
        {"three directions at once", {VK_UP, VK_RIGHT, VK_END}, true, 0, {400, 400, 400}},
        {"wheel alone", {}, false, 1, {0, 0, 100}},
        {"the wheel wins over the keys", {VK_UP}, false, -2, {0, 0, -200}},
        {"keys the camera does not read", {VK_SPACE, 'A', VK_F2}, false, 0, {0, 0, 0}},
    };
    CControlledCamera* camera = Create();
    // Without a views record or a current camera the speeds stay at 40.
    EXPECT_EQ(40.0f, camera->GetMoveSpeeds()[0]);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        camera->SetPosition(D3DXVECTOR3(0, 0, 0));
        Hold(c.keys);
        m_Input.m_bCapsLock = c.capsLock;
        m_Input.m_Step[2] = c.wheelPerTick;
        Ticks(50);
        ExpectVectorNear(c.afterOneSecond, camera->GetEye());
    }
    m_Input.m_Step[2] = 0;

    // Every direction goes by the forward-back speed; the other speeds are only kept.
    camera->SetSpeeds(10.0f, 99.0f, 98.0f, 1.0f, 2.0f, 3.0f);
    EXPECT_EQ(98.0f, camera->GetMoveSpeeds()[2]);
    EXPECT_EQ(3.0f, camera->GetRotationSpeeds()[2]);
    camera->SetPosition(D3DXVECTOR3(0, 0, 0));
    m_Input.m_bCapsLock = false;
    Hold({VK_LEFT, VK_END});
    Ticks(50);
    ExpectVectorNear(D3DXVECTOR3(-500, 500, 0), camera->GetEye());

    // A cursor outside the window, or no window at all, stops the camera.
    camera->SetPosition(D3DXVECTOR3(0, 0, 0));
    m_Input.m_Cursor = POINT{641, 100};
    Ticks(5);
    m_Input.m_Cursor = POINT{640, 480};
    Ticks(1);
    ExpectVectorNear(D3DXVECTOR3(-10, 10, 0), camera->GetEye());
    camera->SetWindow(nullptr);
    Ticks(5);
    ExpectVectorNear(D3DXVECTOR3(-10, 10, 0), camera->GetEye());
}

// The timer steps the camera, however often frames come between its messages.
TEST_F(ControlledCameraTest, MotionPerTickDoesNotDependOnTheFrameRate)
{
    for (int framesPerSecond : {10, 100})
    {
        SCOPED_TRACE(framesPerSecond);
        CControlledCamera* camera = Create();
        camera->SetPosition(D3DXVECTOR3(0, 0, 0));
        Hold({VK_UP});
        m_Input.m_nTicks = 0;
        const DWORD start = GetTickCount();
        const int wanted = 8;
        while (m_Input.m_nTicks < wanted && GetTickCount() - start < 30000)
        {
            // A frame: draw with the view, then the message loop runs.
            Sleep(1000 / framesPerSecond);
            camera->UpdateView();
            MSG message;
            while (m_Input.m_nTicks < wanted && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&message);
        }
        ASSERT_EQ(wanted, m_Input.m_nTicks);
        ExpectVectorNear(D3DXVECTOR3(0, 0, 40.0f * wanted), camera->GetEye());
        camera->UpdateView();
        const D3DXMATRIX& world = camera->GetWorldMatrix();
        EXPECT_NEAR(40.0f * wanted, world._42, 1e-3f);
        CControlledCamera::DestroyInstance();
    }
}

TEST_F(ControlledCameraTest, MouseTurnsPansAndHoldsTheCursor)
{
    CControlledCamera* camera = Create();
    const POINT start = m_Input.m_Cursor;
    Hold({VK_CONTROL, '0'});
    Ticks(1);

    // Yawing is unlimited: 40 ticks of 0.2 radians.
    Hold({VK_LBUTTON});
    m_Input.m_Step[0] = 100;
    Ticks(40);
    ExpectVectorNear(D3DXVECTOR3(std::sin(8.0f), 0, std::cos(8.0f)), Forward(camera));
    // The cursor went back to where the drag began at every tick.
    EXPECT_EQ(40u, m_Input.m_CursorSets.size());
    EXPECT_TRUE(camera->IsCursorHeld());

    // Pitching up stops 0.01 radians short of straight up; down short of straight down.
    m_Input.m_Step[0] = 0;
    m_Input.m_Step[1] = -100;
    Ticks(30);
    float polar = std::acos(Forward(camera).y);
    EXPECT_GE(polar, 0.01f);
    EXPECT_LT(polar, 0.21f);
    m_Input.m_Step[1] = 100;
    Ticks(30);
    polar = std::acos(Forward(camera).y);
    EXPECT_LE(polar, 3.1315928f);
    EXPECT_GT(polar, 3.1315928f - 0.21f);
    ExpectVectorNear(D3DXVECTOR3(0, 0, 0), camera->GetEye());

    // Letting go puts the cursor back once.
    m_Input.m_Step[1] = 0;
    m_Input.m_Cursor = POINT{10, 10};
    Hold({});
    const size_t sets = m_Input.m_CursorSets.size();
    Ticks(3);
    ASSERT_EQ(sets + 1, m_Input.m_CursorSets.size());
    EXPECT_EQ(start.x, m_Input.m_CursorSets.back().x);
    EXPECT_EQ(start.y, m_Input.m_CursorSets.back().y);
    EXPECT_FALSE(camera->IsCursorHeld());

    // Level again from a stored view, then turned by 785 mickeys (1.57 radians) to the
    // right, the up arrow goes along +X.
    camera->RestoreState(0);
    ExpectVectorNear(D3DXVECTOR3(0, 0, 1), Forward(camera), 0.0f);
    Hold({VK_LBUTTON});
    m_Input.m_Step[0] = 785;
    Ticks(1);
    m_Input.m_Step[0] = 0;
    Hold({VK_UP});
    Ticks(1);
    ExpectVectorNear(D3DXVECTOR3(40 * std::sin(1.57f), 0, 40 * std::cos(1.57f)), camera->GetEye(), 1e-3f);

    // Mouse motion outside the window is dropped: no jump on return.
    const D3DXMATRIX before = camera->GetRotation();
    Hold({VK_LBUTTON});
    m_Input.m_Cursor = POINT{700, 240};
    m_Input.m_Step[0] = 500;
    Ticks(4);
    m_Input.m_Step[0] = 0;
    m_Input.m_Cursor = POINT{320, 240};
    Ticks(1);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(static_cast<const float*>(before)[i], static_cast<const float*>(camera->GetRotation())[i], 1e-6f);

    // The right button pans along the camera's right and up by speed x 0.3 per mickey.
    camera->SetPosition(D3DXVECTOR3(0, 0, 0));
    Hold({VK_RBUTTON});
    m_Input.m_Step[0] = 2;
    m_Input.m_Step[1] = 1;
    Ticks(1);
    // Looking along +X: right x forward is -Y, so dragging right and down moves the eye
    // along -Z and down (to the precision of the 1.57 turn).
    ExpectVectorNear(D3DXVECTOR3(0, -12, -24), camera->GetEye(), 0.05f);
}

TEST_F(ControlledCameraTest, MiddleButtonOrbitsTheSelectedObject)
{
    CControlledCamera* camera = Create();
    Hold({VK_MBUTTON});

    // Nothing selected: around the origin. One radian of yaw.
    camera->SetPosition(D3DXVECTOR3(0, 0, -100));
    m_Input.m_Step[0] = 500;
    Ticks(1);
    ExpectVectorNear(D3DXVECTOR3(-100 * std::sin(1.0f), 0, -100 * std::cos(1.0f)), camera->GetEye());

    // Around the selected object, its Z up becoming the camera's Y.
    CSelectable selected(D3DXVECTOR3(10, 50, 7));
    CObjectInformationOverlay::GetInstance()->SetPicked(&selected);
    camera->SetPosition(D3DXVECTOR3(10, 7, 0));
    Ticks(1);
    const D3DXVECTOR3 pivot(10, 7, 50);
    ExpectVectorNear(pivot + D3DXVECTOR3(-50 * std::sin(1.0f), 0, -50 * std::cos(1.0f)), camera->GetEye());
    CObjectInformationOverlay::GetInstance()->SetPicked(nullptr);
}

TEST_F(ControlledCameraTest, DigitsStoreRecallAndForgetViews)
{
    CControlledCamera* camera = Create();
    camera->SetPosition(D3DXVECTOR3(1, 2, 3));
    camera->SetFov(0.75f);

    Hold({VK_CONTROL, '3'});
    Ticks(1);
    const CameraState& stored = camera->GetState(3);
    EXPECT_EQ(1, stored.valid);
    EXPECT_EQ(1.0f, stored.eye[0]);
    EXPECT_EQ(3.0f, stored.eye[2]);
    EXPECT_EQ(0.75f, stored.fov);
    EXPECT_EQ(100.0f, stored.nearPlane);
    EXPECT_EQ(260000.0f, stored.farPlane);
    EXPECT_EQ(1.0f, stored.rotation[0]);
    EXPECT_EQ(0, camera->GetState(2).valid);

    // Moved and turned away, 3 alone brings the view back (the field of view with it,
    // for the next projection rebuild).
    Hold({VK_UP, VK_LBUTTON});
    m_Input.m_Step[0] = 50;
    Ticks(5);
    m_Input.m_Step[0] = 0;
    camera->SetFov(1.5f);
    Hold({'3'});
    Ticks(1);
    ExpectVectorNear(D3DXVECTOR3(1, 2, 3), camera->GetEye(), 0.0f);
    ExpectVectorNear(D3DXVECTOR3(0, 0, 1), Forward(camera), 0.0f);
    EXPECT_EQ(0.75f, camera->GetFov());

    // Shift+3 forgets it; after that 3 does nothing. An empty record does nothing either.
    Hold({VK_SHIFT, '3'});
    Ticks(1);
    EXPECT_EQ(0, camera->GetState(3).valid);
    camera->SetPosition(D3DXVECTOR3(9, 9, 9));
    for (int key : {'3', '0', '9'})
    {
        Hold({key});
        Ticks(1);
    }
    camera->RestoreState(-1);
    camera->RestoreState(10);
    ExpectVectorNear(D3DXVECTOR3(9, 9, 9), camera->GetEye(), 0.0f);
}

TEST_F(ControlledCameraTest, ViewsRoundTripThroughTheStatesFile)
{
    // A file from an earlier run whose unused bytes must come back as they were.
    std::string bytes(1280, '\0');
    for (int i = 0; i < 1280; ++i)
        if ((i % 128) >= 12 && (i % 128) < 36)
            bytes[i] = char(0xA0 + i % 7);
    WriteFile("ControlledCameraStates.bin", bytes);

    CControlledCamera* camera = Create();
    camera->SetPosition(D3DXVECTOR3(100, 200, 300));
    camera->SetFarPlane(8000.0f);
    camera->SetFov(0.9f);
    Hold({VK_CONTROL, '1'});
    Ticks(1);
    Hold({VK_LBUTTON});
    m_Input.m_Step[0] = 300;
    Ticks(1);
    m_Input.m_Step[0] = 0;
    camera->SetPosition(D3DXVECTOR3(-5, -6, -7));
    Hold({VK_CONTROL, '7'});
    Ticks(1);
    const D3DXMATRIX turned = camera->GetRotation();
    CControlledCamera::DestroyInstance();

    const std::string saved = Slurp("ControlledCameraStates.bin");
    ASSERT_EQ(1280u, saved.size());
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ((i == 1 || i == 7) ? 1 : 0, saved[108 + 128 * i]) << i;
        EXPECT_EQ(bytes.substr(128 * i + 12, 24), saved.substr(128 * i + 12, 24)) << i;
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("ControlledCameraStates.bin.tmp"));

    // The next camera starts at view 1, its speeds from the view's far plane.
    Camera other("Other");
    camera = Create(&other);
    ExpectVectorNear(D3DXVECTOR3(100, 200, 300), camera->GetEye(), 0.0f);
    ExpectVectorNear(D3DXVECTOR3(0, 0, 1), Forward(camera), 0.0f);
    EXPECT_FLOAT_EQ(0.9f, camera->GetFov());
    EXPECT_FLOAT_EQ(20.0f, camera->GetMoveSpeeds()[0]);
    Hold({'7'});
    Ticks(1);
    ExpectVectorNear(D3DXVECTOR3(-5, -6, -7), camera->GetEye(), 0.0f);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(static_cast<const float*>(turned)[i], static_cast<const float*>(camera->GetRotation())[i]);

    // A write that cannot be made leaves the old file whole.
    Hold({VK_SHIFT, '1'});
    Ticks(1);
    ASSERT_TRUE(CreateDirectoryA("ControlledCameraStates.bin.tmp", nullptr));
    EXPECT_FALSE(camera->SaveStates());
    CControlledCamera::DestroyInstance();
    EXPECT_EQ(saved, Slurp("ControlledCameraStates.bin"));
}

TEST_F(ControlledCameraTest, ShortDamagedOrMissingStatesFileFillsWhatItHolds)
{
    std::string valid(1280, '\0');
    valid[108 + 128] = 1;
    const float eye[3] = {5, 6, 7};
    std::memcpy(&valid[128], eye, sizeof(eye));

    struct Case
    {
        const char* what;
        int size; // -1: no file
        bool view; // record 1 was read
    };
    // Whole records are read, up to ten; a part of a record is not.
    const Case cases[] = {{"missing", -1, false},  {"empty", 0, false},         {"one record", 128, false},
                          {"a record and most of one", 240, false}, {"two records", 256, true},
                          {"truncated", 1279, true}, {"oversized", 1281, true}, {"twice the size", 2560, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeleteFileA("ControlledCameraStates.bin");
        if (c.size >= 0)
        {
            std::string bytes = valid;
            bytes.resize(size_t(c.size), '\x01');
            WriteFile("ControlledCameraStates.bin", bytes);
        }
        const size_t logStart = g_Log.GetText().size();
        CControlledCamera* camera = Create();
        const std::string log = g_Log.GetText().substr(logStart);
        EXPECT_EQ(1u, CountOf(log, "Warning: ")) << log;
        EXPECT_EQ(1u, CountOf(log, "ControlledCameraStates.bin")) << log;
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ((c.view && i == 1) ? 1 : 0, camera->GetState(i).valid) << i;
        if (c.view)
        {
            ExpectVectorNear(D3DXVECTOR3(5, 6, 7), camera->GetEye(), 0.0f);
            EXPECT_EQ(70000.0f, camera->GetFarPlane());
        }
        else
        {
            ExpectVectorNear(D3DXVECTOR3(0, 0, 0), camera->GetEye(), 0.0f);
            EXPECT_EQ(100.0f, camera->GetNearPlane());
            EXPECT_EQ(260000.0f, camera->GetFarPlane());
            EXPECT_EQ(40.0f, camera->GetMoveSpeeds()[0]);
        }
        CControlledCamera::DestroyInstance();
        // What is written at exit is a whole file: the records read, the others empty.
        EXPECT_EQ(c.view ? valid : std::string(1280, '\0'), Slurp("ControlledCameraStates.bin"));
    }

    // The intact file is read without a message.
    WriteFile("ControlledCameraStates.bin", valid);
    const size_t logStart = g_Log.GetText().size();
    CControlledCamera* camera = Create();
    EXPECT_EQ("", g_Log.GetText().substr(logStart));
    ExpectVectorNear(D3DXVECTOR3(5, 6, 7), camera->GetEye(), 0.0f);
}

// A stored view with a value that is not finite is logged and not used; the views beside it are.
TEST_F(ControlledCameraTest, StoredViewsThatAreNotFiniteAreRefused)
{
    const float nan = std::nanf(""), infinity = HUGE_VALF;
    struct Case
    {
        const char* what;
        int offset; // of the bad value in the record
        float value;
    };
    const Case cases[] = {{"eye x NaN", 0, nan},       {"eye z infinite", 8, -infinity},
                          {"rotation NaN", 36 + 20, nan}, {"far plane infinite", 112, infinity},
                          {"near plane NaN", 116, nan},   {"field of view NaN", 120, nan}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string bytes(1280, '\0');
        for (int record : {1, 4})
        {
            const float eye[3] = {1.0f + record, 2, 3};
            std::memcpy(&bytes[128 * record], eye, sizeof(eye));
            const D3DXMATRIX identity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
            std::memcpy(&bytes[128 * record + 36], &identity, sizeof(identity));
            const float planes[3] = {5000.0f, 10.0f, 1.0f};
            std::memcpy(&bytes[128 * record + 112], planes, sizeof(planes));
            bytes[128 * record + 108] = 1;
        }
        std::memcpy(&bytes[128 + c.offset], &c.value, sizeof(c.value));
        WriteFile("ControlledCameraStates.bin", bytes);

        const size_t logStart = g_Log.GetText().size();
        CControlledCamera* camera = Create();
        const std::string log = g_Log.GetText().substr(logStart);
        EXPECT_EQ(1u, CountOf(log, "Warning: stored camera view 1 of \"ControlledCameraStates.bin\" ignored")) << log;
        EXPECT_EQ(0, camera->GetState(1).valid);
        EXPECT_EQ(1, camera->GetState(4).valid);
        // The camera starts as without a stored view; view 4 still comes back.
        ExpectVectorNear(D3DXVECTOR3(0, 0, 0), camera->GetEye(), 0.0f);
        EXPECT_EQ(40.0f, camera->GetMoveSpeeds()[0]);
        Hold({'1'});
        Ticks(1);
        ExpectVectorNear(D3DXVECTOR3(0, 0, 0), camera->GetEye(), 0.0f);
        Hold({'4'});
        Ticks(1);
        ExpectVectorNear(D3DXVECTOR3(5, 2, 3), camera->GetEye(), 0.0f);
        Hold({});
        CControlledCamera::DestroyInstance();
    }
}

// A stored view looking straight up has no horizontal right: the camera then takes +X
// rather than a direction of NaNs.
TEST_F(ControlledCameraTest, ViewStraightUpStillMovesAndTurns)
{
    std::string bytes(1280, '\0');
    D3DXMATRIX up;
    D3DXMatrixRotationX(&up, -D3DX_PI / 2.0f);
    up._32 = 1.0f;
    up._33 = 0.0f;
    std::memcpy(&bytes[128 + 36], &up, sizeof(up));
    bytes[128 + 108] = 1;
    const float farPlane = 16000.0f;
    std::memcpy(&bytes[128 + 112], &farPlane, sizeof(farPlane));
    WriteFile("ControlledCameraStates.bin", bytes);

    CControlledCamera* camera = Create();
    ExpectVectorNear(D3DXVECTOR3(0, 1, 0), Forward(camera), 0.0f);
    Hold({VK_RIGHT, VK_UP});
    Ticks(1);
    ExpectVectorNear(D3DXVECTOR3(40, 40, 0), camera->GetEye(), 1e-4f);
    Hold({VK_LBUTTON});
    m_Input.m_Step[0] = 100;
    m_Input.m_Step[1] = 100;
    Ticks(1);
    const D3DXVECTOR3 forward = Forward(camera);
    EXPECT_FALSE(std::isnan(forward.x) || std::isnan(forward.y) || std::isnan(forward.z));
    EXPECT_NEAR(1.0f, D3DXVec3Length(&forward), 1e-4f);
}

TEST_F(ControlledCameraTest, StartsWhereTheCurrentCameraIs)
{
    // Turned 0.3 about the scene's Z axis, at (100, 200, 300), planes 5 and 5000.
    Camera source("Source");
    D3DXMATRIX world;
    D3DXMatrixRotationZ(&world, 0.3f);
    world._41 = 100.0f;
    world._42 = 200.0f;
    world._43 = 300.0f;
    source.SetWorldMatrix(world);
    source.SetNearPlane(5.0f);
    source.SetFarPlane(5000.0f);

    CControlledCamera* camera = Create(&source);
    EXPECT_EQ(camera, CControlledCamera::GetInstance(nullptr));
    ExpectVectorNear(D3DXVECTOR3(100, 300, 200), camera->GetEye(), 0.0f);
    float yaw = 0, pitch = 0;
    camera->GetAngles(&yaw, &pitch);
    EXPECT_FLOAT_EQ(D3DX_PI / 2.0f, yaw);
    EXPECT_FLOAT_EQ(-0.3f, pitch);
    EXPECT_NEAR(5.0f, camera->GetNearPlane(), 1e-3f);
    EXPECT_NEAR(5000.0f, camera->GetFarPlane(), 1.0f);
    EXPECT_NEAR(25.0f, camera->GetMoveSpeeds()[0], 1e-2f);
    EXPECT_EQ("ControlledCamera", camera->GetName());
    // The projection is the source's; the rotation stays the identity.
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_EQ(static_cast<const float*>(source.GetProjectionMatrix())[i],
                  static_cast<const float*>(camera->GetProjectionMatrix())[i]);
        EXPECT_EQ(i % 5 == 0 ? 1.0f : 0.0f, static_cast<const float*>(camera->GetRotation())[i]);
    }

    // The view carries the camera's Y-up space into the scene: looking along the scene's
    // +Y from (100, 200, 300), the eye itself, with the swap flag, as a scene point.
    camera->UpdateView();
    D3DXVECTOR3 ahead;
    const D3DXVECTOR3 scenePoint(100, 210, 300);
    D3DXVec3TransformCoord(&ahead, &scenePoint, &camera->GetViewMatrix());
    ExpectVectorNear(D3DXVECTOR3(0, 0, 10), ahead);
    EXPECT_EQ(300.0f, camera->GetWorldMatrix()._43);
    ExpectVectorNear(D3DXVECTOR3(100, 300, 200), *camera->GetWorldPosition(), 0.0f);
    camera->m_bSwapYZ = true;
    ExpectVectorNear(D3DXVECTOR3(100, 200, 300), *camera->GetWorldPosition(), 0.0f);

    // Without a current camera, the defaults.
    CControlledCamera::DestroyInstance();
    camera = Create();
    EXPECT_FLOAT_EQ(1.0471976f, camera->GetFov());
    EXPECT_EQ(100.0f, camera->GetNearPlane());
    EXPECT_EQ(260000.0f, camera->GetFarPlane());
    camera->GetAngles(&yaw, &pitch);
    EXPECT_EQ(0.0f, yaw);
    EXPECT_EQ(0.0f, pitch);
}

// The process-wide camera pointers that may hold the free camera let go of it when it goes.
TEST_F(ControlledCameraTest, ItsEndClearsTheCameraPointersThatHoldIt)
{
    Camera other("Other");
    CControlledCamera* camera = Create();
    g_pBillboardCamera = g_pNoiseCamera = g_pLastAppliedCamera = camera;
    g_pProjectionMapCamera = g_pProjectorCamera = g_pEnvironmentMapCamera = camera;
    CControlledCamera::DestroyInstance();
    EXPECT_EQ(nullptr, g_pBillboardCamera);
    EXPECT_EQ(nullptr, g_pNoiseCamera);
    EXPECT_EQ(nullptr, g_pLastAppliedCamera);
    EXPECT_EQ(nullptr, g_pProjectionMapCamera);
    EXPECT_EQ(nullptr, g_pProjectorCamera);
    EXPECT_EQ(nullptr, g_pEnvironmentMapCamera);

    // Pointers at another camera stay.
    camera = Create();
    g_pProjectorCamera = &other;
    CControlledCamera::DestroyInstance();
    EXPECT_EQ(static_cast<IViewCamera*>(&other), g_pProjectorCamera);
    g_pProjectorCamera = nullptr;
}

TEST_F(ControlledCameraTest, ControlKeys)
{
    CControlledCamera* camera = Create();
    for (int key : {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_SHIFT, VK_CONTROL, VK_CAPITAL, int('0'), int('5'), int('9'),
                    255, VK_END, VK_LEFT, VK_UP, VK_RIGHT, VK_DOWN, VK_INSERT})
        EXPECT_TRUE(camera->IsControlKey(key)) << key;
    for (int key : {VK_F1, VK_F2, VK_SPACE, VK_HOME, VK_DELETE, int('A'), int('/'), int(':'), VK_NUMPAD5, 254})
        EXPECT_FALSE(camera->IsControlKey(key)) << key;
}
} // namespace
