// Camera groups, shot switching, the fade curve and the shot's animation speed.
#include "CameraSelector.h"

#include <Engine/Camera.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
size_t CountInLog(size_t from, const std::string& text)
{
    const std::string all = g_Log.GetText().substr(from);
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

class CameraSelectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
    }

    // A camera whose matrix keys run from 0 to the given time in milliseconds.
    Camera* MakeCamera(const std::string& name, unsigned int lastKey = 20000)
    {
        m_Cameras.emplace_back(new Camera(name.c_str()));
        Camera* camera = m_Cameras.back().get();
        D3DXMATRIX matrix;
        D3DXMatrixIdentity(&matrix);
        camera->AddMatrixFrame(0, matrix);
        matrix._41 = 1000.0f;
        camera->AddMatrixFrame(lastKey, matrix);
        return camera;
    }

    CameraEntry Entry(const std::string& name, float duration, int group, unsigned int lastKey = 20000)
    {
        CameraEntry entry;
        entry.camera = MakeCamera(name, lastKey);
        entry.duration = duration;
        entry.group = group;
        return entry;
    }

    void SetTime(double seconds) { GetGlobalTimer()->SetTime(static_cast<float>(seconds)); }

    std::vector<std::unique_ptr<Camera>> m_Cameras;
};

TEST_F(CameraSelectorTest, CamerasAreFiledIntoTheirGroups)
{
    CameraSelector selector;
    EXPECT_TRUE(selector.m_Groups.m_Items.empty());
    EXPECT_EQ(0, selector.m_nInitialGroup);
    EXPECT_TRUE(selector.m_bUseInitialGroup);
    EXPECT_EQ(nullptr, selector.m_Current.camera);
    EXPECT_EQ(10.0f, selector.m_Current.duration);
    EXPECT_EQ(1, selector.m_Current.group);
    EXPECT_EQ(0.0f, selector.m_fShotDuration);
    EXPECT_EQ(1.0f, selector.m_fFadeTime);

    selector.AddCamera(Entry("Camera1_10", 10, 1));
    selector.AddCamera(Entry("Camera1_20", 20, 1));
    selector.AddCamera(Entry("Camera2_15", 15, 2));
    ASSERT_EQ(2u, selector.m_Groups.m_Items.size());
    ASSERT_EQ(2u, selector.m_Groups.m_Items[0]->m_Items.size());
    EXPECT_EQ(10.0f, selector.m_Groups.m_Items[0]->m_Items[0].duration);
    EXPECT_EQ(20.0f, selector.m_Groups.m_Items[0]->m_Items[1].duration);
    ASSERT_EQ(1u, selector.m_Groups.m_Items[1]->m_Items.size());
    EXPECT_EQ(15.0f, selector.m_Groups.m_Items[1]->m_Items[0].duration);

    // A camera of group 5 creates the groups up to it, empty.
    CameraSelector gaps;
    gaps.AddCamera(Entry("Camera5_8", 8, 5));
    ASSERT_EQ(5u, gaps.m_Groups.m_Items.size());
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(gaps.m_Groups.m_Items[i]->m_Items.empty());
    EXPECT_EQ(1u, gaps.m_Groups.m_Items[4]->m_Items.size());
    EXPECT_EQ(-1, gaps.m_Groups.m_nCurrent);

    // Group 0 or below, or a shot without length, is refused.
    const size_t logStart = g_Log.GetText().size();
    CameraSelector bad;
    bad.AddCamera(Entry("Camera0_10", 10, 0));
    bad.AddCamera(Entry("Camera-2_10", 10, -2));
    bad.AddCamera(Entry("Camera1_0", 0, 1));
    // A group number past 99 would create that many groups; the first past it is checked on its
    // own, so that a missing bound fails here instead of exhausting memory below.
    bad.AddCamera(Entry("Camera100_10", 10, 100));
    ASSERT_TRUE(bad.m_Groups.m_Items.empty());
    bad.AddCamera(Entry("Camera2147483647_10", 10, 2147483647));
    EXPECT_TRUE(bad.m_Groups.m_Items.empty());
    EXPECT_EQ(1u, CountInLog(logStart, "Bad camera Camera2147483647_10.\n"));
    EXPECT_EQ(1u, CountInLog(logStart, "Bad camera Camera100_10.\n"));
    CameraSelector highest;
    highest.AddCamera(Entry("Camera99_10", 10, 99));
    EXPECT_EQ(99u, highest.m_Groups.m_Items.size());
    EXPECT_EQ(1u, CountInLog(logStart, "Bad camera Camera0_10.\n"));
    EXPECT_EQ(1u, CountInLog(logStart, "Bad camera Camera-2_10.\n"));
    EXPECT_EQ(1u, CountInLog(logStart, "Bad camera Camera1_0.\n"));
}

TEST_F(CameraSelectorTest, FadeCurveOverAShot)
{
    CameraSelector selector;
    selector.AddCamera(Entry("Camera1_10", 10, 1));
    selector.SetFadeTime(3.0f);
    ASSERT_NE(nullptr, selector.Update());
    struct FadeCase
    {
        double time;
        float fade;
    };
    const FadeCase cases[] = {{0.0, 0.0f}, {0.75, 0.1464466f}, {1.5, 0.5f}, {3.0, 1.0f}, {5.0, 1.0f},
                              {7.0, 1.0f}, {8.5, 0.5f},        {10.0, 0.0f}, {11.0, 0.0f}};
    for (const FadeCase& c : cases)
    {
        SetTime(c.time);
        EXPECT_NEAR(c.fade, selector.GetFade(), 1e-5f) << "t = " << c.time;
    }
    // No fade time: the whole shot is shown, never a division by zero.
    selector.SetFadeTime(0.0f);
    SetTime(0.0);
    EXPECT_EQ(1.0f, selector.GetFade());
    SetTime(5.0);
    EXPECT_EQ(1.0f, selector.GetFade());
}

TEST_F(CameraSelectorTest, ShotPlaysTheWholeKeyRangeOnceAndTheOldCameraStops)
{
    struct SpeedCase
    {
        unsigned int lastKey;
        float duration;
        float speed;
    };
    for (const SpeedCase& c : {SpeedCase{20000, 10, 2.0f}, SpeedCase{30000, 60, 0.5f}, SpeedCase{24000, 24, 1.0f}})
    {
        SetTime(0.0);
        CameraSelector selector;
        // One group of two: the second shot is the other camera.
        selector.AddCamera(Entry("Camera1_a", c.duration, 1, c.lastKey));
        selector.AddCamera(Entry("Camera1_b", c.duration, 1, c.lastKey));
        Camera* first = selector.Update();
        ASSERT_NE(nullptr, first);
        EXPECT_TRUE(first->IsAnimationStarted(false));
        EXPECT_FLOAT_EQ(c.speed, first->GetAnimationSpeed()) << c.lastKey << " ms over " << c.duration << " s";
        EXPECT_EQ(c.duration, selector.m_fShotDuration);

        // Before the end of the shot nothing changes.
        SetTime(c.duration - 0.01);
        EXPECT_EQ(first, selector.Update());
        SetTime(c.duration);
        Camera* second = selector.Update();
        ASSERT_NE(nullptr, second);
        EXPECT_NE(first, second);
        EXPECT_FLOAT_EQ(0.0001f, first->GetAnimationSpeed());
        EXPECT_FLOAT_EQ(c.speed, second->GetAnimationSpeed());
        // The shot timer starts again with the new shot.
        EXPECT_NEAR(0.0, selector.m_ShotTimer.GetTime(), 1e-6);
    }
}

TEST_F(CameraSelectorTest, GroupsAndCamerasComeUpInTurn)
{
    for (unsigned seed = 1; seed <= 10; ++seed)
    {
        srand(seed);
        SetTime(0.0);
        CameraSelector selector;
        std::map<Camera*, int> groupOf;
        for (int i = 1; i <= 3; ++i)
        {
            const CameraEntry entry = Entry("Camera1_" + std::to_string(i), 10, 1);
            groupOf[entry.camera] = 1;
            selector.AddCamera(entry);
        }
        const CameraEntry other = Entry("Camera2_10", 10, 2);
        groupOf[other.camera] = 2;
        selector.AddCamera(other);
        selector.m_nInitialGroup = 1;

        std::vector<Camera*> shots;
        for (int shot = 0; shot < 14; ++shot)
        {
            SetTime(shot * 10.0);
            shots.push_back(selector.Update());
        }
        // The first shot from the initial group; the second from either, then they alternate.
        EXPECT_EQ(2, groupOf[shots[0]]);
        for (size_t i = 2; i < shots.size(); ++i)
            EXPECT_NE(groupOf[shots[i - 1]], groupOf[shots[i]]) << "seed " << seed << " shot " << i;
        // Within group 1, every camera before any of them a second time.
        std::vector<Camera*> group1;
        for (Camera* camera : shots)
            if (groupOf[camera] == 1)
                group1.push_back(camera);
        for (size_t i = 0; i + 3 <= group1.size(); i += 3)
            EXPECT_EQ(3u, std::set<Camera*>(group1.begin() + i, group1.begin() + i + 3).size()) << "seed " << seed;
    }
}

TEST_F(CameraSelectorTest, NoGroupsOrAnEmptyGroupKeepTheCamera)
{
    const size_t logStart = g_Log.GetText().size();
    CameraSelector none;
    for (int i = 0; i < 3; ++i)
    {
        SetTime(i * 20.0);
        EXPECT_EQ(nullptr, none.Update());
    }
    EXPECT_EQ(1u, CountInLog(logStart, "camera stays"));

    // Only group 3 holds a camera; the first shot from group 1 finds nothing.
    SetTime(0.0);
    CameraSelector gaps;
    gaps.AddCamera(Entry("Camera3_8", 8, 3));
    EXPECT_EQ(nullptr, gaps.Update());
    EXPECT_EQ(10.0f, gaps.m_fShotDuration);
    // Later shots come from the groups chooser; an empty group keeps the camera shown before.
    Camera* shown = nullptr;
    for (int i = 1; i < 12; ++i)
    {
        SetTime(i * 10.0);
        Camera* camera = gaps.Update();
        if (camera)
            shown = camera;
        EXPECT_EQ(shown, camera);
        EXPECT_GT(gaps.m_fShotDuration, 0.0f);
    }
    EXPECT_EQ(m_Cameras.back().get(), shown);
    EXPECT_EQ(2u, CountInLog(logStart, "camera stays"));
}
} // namespace
