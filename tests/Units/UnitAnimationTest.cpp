// A unit's animations: the remembered unblocked animation and the collision
// animation, speed-dependent animations and the animation set; the unit's debug texts.
#include "UnitScriptFixture.h"

#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>

#include "TestDevice.h"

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
