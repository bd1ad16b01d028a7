// A unit's animations: the remembered unblocked animation and the collision
// animation, speed-dependent animations and the animation set; the unit's debug texts.
#include "UnitScriptFixture.h"

#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>

#include "TestDevice.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace
{
class UnitAnimationTest : public UnitScriptFixture
{
protected:
    void SetUp() override
    {
        UnitScriptFixture::SetUp();
        // Added names count over the whole program: one of its own for each test.
        const std::string name = std::string("_ManAnimated") + testing::UnitTest::GetInstance()->current_test_info()->name();
        Start("function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '" + name + "', 'Stand') end\n"
              "function Unit:Stand() while true do self:Continue() end end\n");
        ASSERT_TRUE(m_pController->IsInitialised());
        m_pUnit = Manager()->FindUnit(name);
        ASSERT_NE(nullptr, m_pUnit);
        for (const char* name : {"Walk", "Wait", "Run"})
            m_pUnit->AddMatrixAnimation(name, 0, 30);
    }

    AnimationController* Controller() const { return m_pUnit->GetAnimationController(); }

    CUnit* m_pUnit = nullptr;
};

TEST_F(UnitAnimationTest, TheCollisionAnimationGivesWayToTheLastUnblockedOne)
{
    ASSERT_TRUE(m_pUnit->StartUnblockedAnimationBlending("Walk", 3, 0.25f, false, true));
    CLogCapture log;
    EXPECT_FALSE(m_pUnit->StartUnblockedAnimation("Nothing", 1, true, false));
    EXPECT_TRUE(log.Has("\tFailed to start animation \"Nothing\" for unit \"_ManAnimatedTheCollisionAnimationGivesWayToTheLastUnblockedOne\"\n"));
    EXPECT_EQ("Walk", m_pUnit->m_lastUnblockedAnimation.name);

    // Blocked: the collision animation plays while the switch is on.
    m_pUnit->SetCollisionAnimation("Wait", 2, 0.0f, true, false);
    EXPECT_TRUE(m_pUnit->m_bCollisionAnimationEnabled);
    m_pUnit->m_bBlocked = true;
    m_pUnit->UpdateCollisionAnimation();
    EXPECT_EQ("Wait", Controller()->GetCurrentAnimation()->name);

    // Released: the remembered animation starts again with its own parameters.
    m_pUnit->m_bBlocked = false;
    m_pUnit->m_bRestoreAnimation = true;
    m_pUnit->UpdateCollisionAnimation();
    EXPECT_EQ("Walk", Controller()->GetCurrentAnimation()->name);
    EXPECT_FALSE(m_pUnit->m_bRestoreAnimation);
    EXPECT_EQ(3, m_pUnit->m_lastUnblockedAnimation.loopCount);
    EXPECT_EQ(0.25f, m_pUnit->m_lastUnblockedAnimation.blendTime);
    EXPECT_TRUE(m_pUnit->m_lastUnblockedAnimation.endFlag);

    // Switched off, a blocked unit keeps its animation.
    m_pUnit->EnableCollisionAnimation(false);
    m_pUnit->m_bBlocked = true;
    m_pUnit->UpdateCollisionAnimation();
    EXPECT_EQ("Walk", Controller()->GetCurrentAnimation()->name);
}

TEST_F(UnitAnimationTest, SpeedDependentAnimationsFollowTheMoveSpeedAndScale)
{
    CLogCapture log;
    EXPECT_FALSE(m_pUnit->AddSpeedDependentAnimation("Walk", 0.0f));
    EXPECT_TRUE(log.Has("Failed to add speed dependent animation, unit speed must be > 0.\n"));
    EXPECT_FALSE(m_pUnit->AddSpeedDependentAnimation("Nothing", 2.0f));
    EXPECT_TRUE(log.Has("Failed to add speed dependent animation, no animation with name Nothing at unit _ManAnimatedSpeedDependentAnimationsFollowTheMoveSpeedAndScale.\n"));
    EXPECT_TRUE(m_pUnit->AddSpeedDependentAnimation("Walk", 4.0f));
    EXPECT_TRUE(m_pUnit->AddSpeedDependentAnimation("Walk", 2.0f));
    ASSERT_EQ(1u, m_pUnit->m_speedDependentAnimations.size());
    EXPECT_TRUE(m_pUnit->AddSpeedDependentAnimation("Run", 0.0001f));
    EXPECT_EQ(0.001f, m_pUnit->m_speedDependentAnimations[1].referenceSpeed);

    m_pUnit->SetSpeed(1.0f);
    m_pUnit->UpdateSpeedDependentAnimations();
    EXPECT_EQ(0.5f, Controller()->FindAnimation("Walk")->speed);
    m_pUnit->m_fScale = 2.0f;
    m_pUnit->UpdateSpeedDependentAnimations();
    EXPECT_EQ(0.25f, Controller()->FindAnimation("Walk")->speed);
}

TEST_F(UnitAnimationTest, TheAnimationSetQueue)
{
    CLogCapture log;
    EXPECT_FALSE(m_pUnit->AddAnimationToSet("Nothing"));
    EXPECT_TRUE(log.Has("Error at CUnit::AddAnimationToSet failed to add animation Nothing to set,\n"));
    EXPECT_TRUE(log.Has(" animation with given name was not added to controller\n"));
    for (const char* name : {"Walk", "Walk", "Wait"})
        m_pUnit->AddAnimationToSet(name);
    EXPECT_EQ(2, m_pUnit->CountSetAnimations("Walk"));
    EXPECT_EQ(0, m_pUnit->CountSetAnimations("Wait"));

    // Looping: the current entry goes round.
    m_pUnit->SetAnimationSetLoop(true);
    EXPECT_EQ("Walk", m_pUnit->AdvanceAnimationSet());
    EXPECT_EQ("Wait", m_pUnit->AdvanceAnimationSet());
    EXPECT_EQ(1, m_pUnit->CountSetAnimations("Wait"));
    EXPECT_EQ("Walk", m_pUnit->AdvanceAnimationSet());
    EXPECT_EQ(3u, m_pUnit->m_animationSet.size());

    // Not looping: the set is consumed.
    m_pUnit->SetAnimationSetLoop(false);
    EXPECT_EQ("Walk", m_pUnit->AdvanceAnimationSet());
    EXPECT_EQ("Wait", m_pUnit->AdvanceAnimationSet());
    EXPECT_EQ("", m_pUnit->AdvanceAnimationSet());
    EXPECT_TRUE(m_pUnit->m_animationSet.empty());
    EXPECT_EQ("", m_pUnit->GetCurrentSetAnimation());

    // Switching the set on switches the collision animation off; the first entry starts
    // and drives the speed from its start speed, never below 0.
    m_pUnit->SetCollisionAnimation("Wait", 1, 0.0f, true, false);
    m_pUnit->SetUseAnimationSet(true);
    EXPECT_FALSE(m_pUnit->m_bCollisionAnimationEnabled);
    m_pUnit->AddAnimationToSet("Run");
    m_pUnit->SetSetAnimationParameters("Run", -1.0f, 2.0f);
    m_pUnit->SetSpeed(7.0f);
    m_pUnit->UpdateAnimationSet();
    EXPECT_TRUE(m_pUnit->m_bSetAnimationStarted);
    EXPECT_EQ("Run", Controller()->GetCurrentAnimation()->name);
    EXPECT_EQ(0.0f, m_pUnit->GetSpeed());
}

// With keys to play, the set moves on when the time left of its animation runs out within a frame,
// not when the object stops; the next one starts with the rest of that frame, at its own speed.
TEST_F(UnitAnimationTest, TheAnimationSetStepsOnTimeWithTheRestOfTheFrame)
{
    Object* root = m_pUnit->GetRootObject();
    const D3DXMATRIX place = root->GetLocalMatrix();
    for (unsigned int time : {0u, 1000u, 2000u, 3000u})
        root->AddMatrixFrame(time, place);
    // 31 frames at 30 a second: 1.0333 s; 60 frames at double speed: 1 s.
    m_pUnit->AddMatrixAnimation("Short", 0, 31);
    m_pUnit->AddMatrixAnimation("Long", 0, 60);
    Controller()->SetAnimationSpeed("Long", 2.0f);
    for (const char* name : {"Short", "Long", "Short"})
        ASSERT_TRUE(m_pUnit->AddAnimationToSet(name));
    m_pUnit->SetAnimationSetLoop(false);
    m_pUnit->SetSetAnimationParameters("Short", 0.0f, 3.0f);
    m_pUnit->SetSetAnimationParameters("Long", 2.0f, 2.0f);
    m_pUnit->SetUseAnimationSet(true);

    std::vector<std::pair<int, std::string>> changes;
    std::string current;
    float longStartPhase = -1.0f;
    for (int frame = 1; frame <= 90; ++frame)
    {
        Frames(1);
        const std::string name = m_pUnit->GetCurrentSetAnimation();
        if (name != current)
        {
            changes.emplace_back(frame, name);
            current = name;
            if (name == "Long")
                longStartPhase = Controller()->GetAnimationPhase("Long");
        }
        if (name == "Short")
        {
            EXPECT_NEAR(3.0f * Controller()->GetAnimationPhase("Short"), m_pUnit->GetSpeed(), 1e-4f) << frame;
        }
        else if (name == "Long")
        {
            EXPECT_EQ(2.0f, m_pUnit->GetSpeed()) << frame;
        }
        m_Scene.GetRoot()->UpdateHierarchy();
    }
    // 0.04 s a frame: the first one starts in frame 1 and has 0.0333 s left after frame 25, so frame 26
    // starts the second with 0.0067 s of it, run at double speed: 0.0133 s of its 2 s of keys. That one
    // has 0.0333 s left after frame 49; the third starts in frame 50 with 0.0067 s and ends in frame 75.
    const std::vector<std::pair<int, std::string>> expected = {{1, "Short"}, {26, "Long"}, {50, "Short"}, {75, ""}};
    EXPECT_EQ(expected, changes);
    EXPECT_NEAR(0.0133f / 2.0f, longStartPhase, 5e-4f);
    EXPECT_TRUE(m_pUnit->m_animationSet.empty());
}

// Without a name, started means: the controller has a current animation and any of its
// animations runs, on whichever object.
TEST_F(UnitAnimationTest, StartedWithoutANameLooksAtEveryAnimationOfTheUnit)
{
    Object* other = m_Scene.FindObject("Woman_Dummy01", 3);
    ASSERT_NE(nullptr, other);
    Controller()->AddMatrixAnimation("Wave", other, 0, 30);
    // The other object's animation runs over keys of its own.
    const D3DXMATRIX place = other->GetLocalMatrix();
    other->AddMatrixFrame(0, place);
    other->AddMatrixFrame(2000, place);
    other->StartMatrixAnimation(0, 2000, 0.0f, 1.0f, -1, true, false);
    ASSERT_TRUE(other->IsAnimationStarted(false));
    EXPECT_FALSE(m_pUnit->IsAnimationStarted(nullptr)) << "no current animation";

    // The current animation does not run (its object has no keys); the other one does.
    ASSERT_TRUE(m_pUnit->StartUnblockedAnimation("Walk", 1, true, false));
    EXPECT_EQ("Walk", Controller()->GetCurrentAnimation()->name);
    const std::string walk = "Walk";
    EXPECT_FALSE(m_pUnit->IsAnimationStarted(&walk));
    EXPECT_TRUE(m_pUnit->IsAnimationStarted(nullptr));
    other->StopMatrixAnimation(true, false);
    EXPECT_FALSE(m_pUnit->IsAnimationStarted(nullptr));
}

// The unit's name and lines start at its projected place in the viewport, wherever the viewport
// lies on the target.
TEST_F(UnitAnimationTest, DebugTextStartsAtTheProjectedPlaceInTheViewport)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    CDeviceManager::ReplaceInstance(new CDeviceManager());
    CDeviceManager::GetInstance()->SetDevice(device.GetDevice());
    // The unit at the origin lands at (0.5, -0.5) of the view, in front of the camera.
    D3DXMATRIX view, identity;
    D3DXMatrixTranslation(&view, 0.5f, -0.5f, 0.5f);
    D3DXMatrixIdentity(&identity);
    device.GetRealDevice()->SetTransform(D3DTS_VIEW, &view);
    device.GetRealDevice()->SetTransform(D3DTS_PROJECTION, &identity);
    m_pUnit->m_position = D3DXVECTOR3(0, 0, 0);
    m_pUnit->m_bOutputDebugInfo = true;

    struct Case
    {
        DWORD x, y, width, height;
        float textX, textY;
    };
    // x = X + W / 2 * (0.5 + 1), y = Y + H / 2 * (1 + 0.5).
    const Case cases[] = {{0, 0, 64, 64, 48, 48}, {16, 8, 32, 40, 40, 38}, {30, 0, 20, 20, 45, 15},
                          {0, 24, 40, 20, 30, 39}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.width << " " << c.height);
        const D3DVIEWPORT9 viewport = {c.x, c.y, c.width, c.height, 0.0f, 1.0f};
        ASSERT_HRESULT_SUCCEEDED(device.GetRealDevice()->SetViewport(&viewport));
        CDebugInfo* debug = CDebugInfo::GetInstance();
        debug->GetQueuedText().Clear();
        m_pUnit->DrawDebugInfo();
        const std::vector<CachedText::TextEntry>& texts = debug->GetQueuedText().GetTexts();
        ASSERT_GE(texts.size(), 5u);
        EXPECT_EQ(m_pUnit->GetName(), texts[0].m_strText);
        EXPECT_NEAR(c.textX, texts[0].m_fX, 1.0f);
        EXPECT_NEAR(c.textY, texts[0].m_fY, 1.0f);
        // The next line 10 pixels below.
        EXPECT_NEAR(c.textY + 10.0f, texts[1].m_fY, 1.0f);
    }
    m_pUnit->m_bOutputDebugInfo = false;
    CDebugInfo::DeleteInstance();
    CDeviceManager::DeleteInstance();
}
} // namespace

namespace
{
// The unit's debug drawing: the heading in red and the heading at the turn's start in blue, each as
// three lines of length five radii (100 for a negative radius); the last 24 lines are the white
// destination box of size 10 and the culling box at the root's place.
TEST_F(UnitAnimationTest, DebugDrawingShowsHeadingsDestinationAndCullingBox)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    CDeviceManager::ReplaceInstance(new CDeviceManager());
    CDeviceManager::GetInstance()->SetDevice(device.GetDevice());
    D3DXMATRIX view, identity;
    // The unit lands in the middle of the view.
    D3DXMatrixTranslation(&view, -1.0f, -2.0f, 0.5f);
    D3DXMatrixIdentity(&identity);
    device.GetRealDevice()->SetTransform(D3DTS_VIEW, &view);
    device.GetRealDevice()->SetTransform(D3DTS_PROJECTION, &identity);

    m_pUnit->m_position = D3DXVECTOR3(1, 2, 0);
    m_pUnit->m_direction = D3DXVECTOR3(1, 0, 0);
    m_pUnit->m_destination = D3DXVECTOR3(50, 60, 0);
    m_pUnit->m_fAngle = 3.14159265f / 2;
    m_pUnit->m_boxCorners.clear();
    for (int i = 0; i < 8; ++i)
        m_pUnit->m_boxCorners.push_back(D3DXVECTOR3(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)));
    D3DXMATRIX place;
    D3DXMatrixTranslation(&place, 100, 0, 0);
    m_pUnit->GetRootObject()->SetWorldMatrix(place);
    m_pUnit->m_variables["Group"] = "kid";
    m_pUnit->m_debugStrings = {"first line"};
    m_pUnit->m_bOutputDebugInfo = true;

    struct Case
    {
        float radius;
        bool turning;
        float length;
    } cases[] = {{2, false, 10}, {2, true, 10}, {-1, true, 100}};
    CDebugInfo* debug = CDebugInfo::GetInstance();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.radius << " " << c.turning);
        m_pUnit->m_fRadius = c.radius;
        m_pUnit->m_turnStartDirection = c.turning ? D3DXVECTOR3(0, 1, 0) : D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
        debug->GetWorldLines().Clear();
        debug->GetQueuedText().Clear();
        m_pUnit->DrawDebugInfo();
        const std::vector<CDebugInfo::WorldVertex>& v = debug->GetWorldLines().GetVertices();
        ASSERT_GE(v.size(), size_t(6 + (c.turning ? 6 : 0) + 48));
        const D3DXVECTOR3 p(1, 2, 0), above(1, 2, c.length / 2);
        struct Line
        {
            D3DXVECTOR3 from, to;
            D3DCOLOR colour;
        };
        std::vector<Line> headings = {{p, p + D3DXVECTOR3(c.length, 0, 0), 0xFFFF0000},
                                      {p, above, 0xFFFF0000},
                                      {p + D3DXVECTOR3(c.length, 0, 0), above, 0xFFFF0000}};
        if (c.turning)
            headings.insert(headings.end(), {{p, p + D3DXVECTOR3(0, c.length, 0), 0xFF0000FF},
                                             {p, above, 0xFF0000FF},
                                             {p + D3DXVECTOR3(0, c.length, 0), above, 0xFF0000FF}});
        for (size_t i = 0; i < headings.size(); ++i)
        {
            EXPECT_EQ(headings[i].colour, v[2 * i].color) << i;
            EXPECT_EQ(headings[i].colour, v[2 * i + 1].color) << i;
            const D3DXVECTOR3 a = v[2 * i].position - headings[i].from, b = v[2 * i + 1].position - headings[i].to;
            EXPECT_LT(D3DXVec3Length(&a) + D3DXVec3Length(&b), 1e-4f) << i;
        }
        if (!c.turning)
        {
            EXPECT_NE(D3DCOLOR(0xFF0000FF), v[6].color);
        }
        // The destination box: 12 white edges within 5 of the destination on each axis; the culling
        // box: the unit cube moved by the root's world matrix.
        const size_t boxes = v.size() - 48;
        for (size_t i = boxes; i < v.size(); ++i)
        {
            EXPECT_EQ(D3DCOLOR(0xFFFFFFFF), v[i].color) << i;
            const D3DXVECTOR3& q = v[i].position;
            if (i < boxes + 24)
            {
                EXPECT_TRUE(std::fabs(std::fabs(q.x - 50) - 5) < 1e-4f && std::fabs(std::fabs(q.y - 60) - 5) < 1e-4f &&
                            std::fabs(std::fabs(q.z) - 5) < 1e-4f)
                    << i << ": " << q.x << " " << q.y << " " << q.z;
            }
            else
            {
                EXPECT_TRUE((q.x == 100 || q.x == 101) && (q.y == 0 || q.y == 1) && (q.z == 0 || q.z == 1))
                    << i << ": " << q.x << " " << q.y << " " << q.z;
            }
        }
        // The texts: name, angle in degrees, speed, state, position, the script's lines, the variables.
        const std::vector<CachedText::TextEntry>& texts = debug->GetQueuedText().GetTexts();
        std::vector<std::string> lines;
        for (const CachedText::TextEntry& text : texts)
            lines.push_back(text.m_strText);
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ("Angle: 90.000000", lines[1]);
        EXPECT_EQ(0u, lines[2].find("Speed: "));
        EXPECT_EQ(0u, lines[3].find("State: "));
        EXPECT_EQ("Position: 1.0, 2.0, 0.0", lines[4]);
        EXPECT_EQ("first line", lines[5]);
        EXPECT_NE(lines.end(), std::find(lines.begin() + 6, lines.end(), "Group: kid"));
    }
    m_pUnit->m_bOutputDebugInfo = false;
    CDebugInfo::DeleteInstance();
    CDeviceManager::DeleteInstance();
}
} // namespace
