// The scene's sounds and music: the random sound sets, the sounds that the scene class creates
// and places on its objects, the animation events of doors and hands, the music queue, and the
// fade-in with the sound and music volumes of the frame step.
#include "Dovenmere.h"

#include <Engine/Boids.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/MusicPlayer.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/SoundObject.h>
#include <Engine/SystemHelpers.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "SceneTestSupport.h"
#include "SoundTestSupport.h"

namespace
{
// RandomSoundSet alone: its waits, its loop counts and its slots.

TEST(RandomSoundSetTest, WaitsAndLoopCountsStayInTheirRangesAndAReversedRangeUsesTheMinimum)
{
    struct Case
    {
        float minWait, maxWait;
        int minLoops, maxLoops;
    };
    for (const Case& c : {Case{50.0f, 160.0f, 1, 3}, Case{6.0f, 6.0f, 2, 2}, Case{40.0f, 10.0f, 3, 1},
                          Case{0.0f, 0.0f, 1, 1}})
    {
        SCOPED_TRACE(testing::Message() << c.minWait << ".." << c.maxWait << ", " << c.minLoops << ".." << c.maxLoops);
        RandomSoundSet set;
        set.m_fMinWait = c.minWait;
        set.m_fMaxWait = c.maxWait;
        set.m_nMinLoops = c.minLoops;
        set.m_nMaxLoops = c.maxLoops;
        std::vector<bool> seen(8, false);
        for (int i = 0; i < 300; ++i)
        {
            const float wait = set.RandomWait();
            const int loops = set.RandomLoopCount();
            if (c.minWait > c.maxWait)
            {
                EXPECT_EQ(c.minWait, wait);
                EXPECT_EQ(c.minLoops, loops);
                continue;
            }
            EXPECT_GE(wait, c.minWait);
            EXPECT_LE(wait, c.maxWait);
            ASSERT_GE(loops, c.minLoops);
            ASSERT_LE(loops, c.maxLoops);
            seen[loops] = true;
        }
        if (c.minWait <= c.maxWait)
        {
            for (int loops = c.minLoops; loops <= c.maxLoops; ++loops)
                EXPECT_TRUE(seen[loops]) << loops;
        }
    }
}

class RandomSoundSetSlots : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
    }
    // Moves the global clock on, as frames do.
    void Advance(float seconds) { GetGlobalTimer()->SetTime(static_cast<float>(GetGlobalTimer()->GetTime()) + seconds); }
};

TEST_F(RandomSoundSetSlots, SlotsFallDueBetweenTheMinimumAndTheMaximumWaitAndStartAgainWithANewWait)
{
    RandomSoundSet set;
    SoundObject sound; // no buffer: it never plays, so it leaves the playing list at once
    Object place("Dummy_dog01");
    set.m_Sounds.Add(&sound);
    set.AddPosition(&place);
    set.m_fMinWait = 50.0f;
    set.m_fMaxWait = 160.0f;
    set.SetSlotCount(2);
    ASSERT_EQ(2u, set.m_Slots.size());
    EXPECT_EQ(2, set.m_nSlotCount);
    for (auto& slot : set.m_Slots)
    {
        EXPECT_LE(slot->GetTime(), -50.0);
        EXPECT_GE(slot->GetTime(), -160.0);
    }

    // Before 50 s no slot is due; by 160 s both have started a sound and wait again.
    Advance(49.9f);
    set.Update();
    for (auto& slot : set.m_Slots)
        EXPECT_LT(slot->GetTime(), 0.0);
    Advance(110.2f);
    for (auto& slot : set.m_Slots)
        EXPECT_GT(slot->GetTime(), 0.0);
    set.Update();
    for (auto& slot : set.m_Slots)
        EXPECT_LE(slot->GetTime(), -50.0 + 0.001);
    EXPECT_EQ(2, set.m_Sounds.m_UseCounts[0]);
    EXPECT_EQ(2, set.m_Positions.m_UseCounts[0]);
    EXPECT_TRUE(set.m_Playing.empty());
}

// A tuned slot count is bounded before it makes timers.
TEST_F(RandomSoundSetSlots, SlotCountsAreBounded)
{
    const size_t logStart = g_Log.GetText().size();
    RandomSoundSet set;
    // One past the bound first: a missing bound fails here instead of exhausting memory below.
    set.SetSlotCount(RandomSoundSet::MaxSlots + 1);
    ASSERT_EQ(size_t(RandomSoundSet::MaxSlots), set.m_Slots.size());
    set.SetSlotCount(2000000000);
    EXPECT_EQ(size_t(RandomSoundSet::MaxSlots), set.m_Slots.size());
    EXPECT_EQ(RandomSoundSet::MaxSlots, set.m_nSlotCount);
    EXPECT_NE(std::string::npos, g_Log.GetText().find("Warning: 2000000000 sound slots asked for, 32 are made.", logStart));
    set.SetSlotCount(-4);
    EXPECT_TRUE(set.m_Slots.empty());
    EXPECT_EQ(0, set.m_nSlotCount);

    const struct
    {
        float value;
        int count;
    } cases[] = {{2.9f, 2}, {-1.0f, 0}, {0.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 33}, {-std::numeric_limits<float>::infinity(), 0}, {1e30f, 33},
        {33.0f, 33}};
    for (const auto& c : cases)
        EXPECT_EQ(c.count, TunedCount(c.value, 33)) << c.value;
}

TEST_F(RandomSoundSetSlots, WithoutPositionsOrSoundsNothingStartsAndANullPlaceIsHarmless)
{
    SoundObject sound;
    {
        RandomSoundSet set; // sounds, no positions: the due slot stays due
        set.m_Sounds.Add(&sound);
        set.SetSlotCount(1);
        Advance(1.0f);
        set.Update();
        EXPECT_GT(set.m_Slots[0]->GetTime(), 0.0);
        EXPECT_EQ(0, set.m_Sounds.m_UseCounts[0]);
    }
    {
        RandomSoundSet set; // positions, no sounds
        Object place("Dummy_dog02");
        set.AddPosition(&place);
        set.SetSlotCount(1);
        Advance(1.0f);
        set.Update();
        EXPECT_GT(set.m_Slots[0]->GetTime(), 0.0);
    }
    {
        RandomSoundSet set; // a missing object is a place like any other
        set.m_Sounds.Add(&sound);
        set.AddPosition(nullptr);
        set.SetSlotCount(3);
        Advance(1.0f);
        set.Update();
        EXPECT_EQ(3, set.m_Sounds.m_UseCounts[0]);
        EXPECT_EQ(3, set.m_Positions.m_UseCounts[0]);
    }
}

// A scene object whose animation events the tests read.
class CEventObject : public Object
{
public:
    explicit CEventObject(const char* name) : Object(name) {}
    using Object::m_AnimationEvents;
};

// The scene class with a sound device over a small scene holding the objects the sounds look up.
class SceneSounds : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
        CSceneDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        MakeApp();
    }
    void TearDown() override
    {
        DeleteApp();
        CSceneDeviceTest::TearDown();
    }
    void MakeApp()
    {
        CDovenmere::s_bLoopSoundsStarted = false;
        CDovenmere::s_bMusicStarted = false;
        m_pApp.reset(new CDovenmere(""));
        m_pApp->m_pd3dDevice = m_pDevice;
        m_pApp->m_pDeviceManager = m_pManager;
        m_pApp->m_hWnd = GetDesktopWindow();
        m_pApp->m_Tuning.LoadFromResource();
        m_pApp->m_Settings.Get("SoundsVolumePercentage") = SettingsValue(100);
        m_pApp->m_Settings.Get("MusicVolumePercentage") = SettingsValue(100);
        m_pApp->m_pMainScene = new Scene(m_pDevice);
        int i = 0;
        for (const char* name : {"Lighthouse01", "Church01", "Bank01", "Postoffice01", "School01", "Dummy_seashore01",
                                 "Dummy_dog01", "Dummy_dog02", "Door01", "Door02", "Unit_m01_Bip01 R Hand",
                                 "Unit_f1234_Bip01 R Hand", "Unit_x01_Bip01 R Hand", "Door1"})
        {
            Object* object = new CEventObject(name);
            D3DXMATRIX matrix;
            ++i;
            D3DXMatrixTranslation(&matrix, 100.0f * i, -50.0f * i, 10.0f * i);
            object->SetLocalMatrix(matrix);
            object->SetWorldMatrix(matrix);
            m_pApp->m_pMainScene->AddObject(object);
        }
    }
    void DeleteApp()
    {
        if (m_pApp)
        {
            m_pApp->DeleteSounds();
            delete m_pApp->m_pMainScene;
            m_pApp->m_pMainScene = nullptr;
            m_pApp.reset();
        }
        if (g_pDS)
            ReleaseDirectSound();
        CDovenmere::s_bLoopSoundsStarted = false;
        CDovenmere::s_bMusicStarted = false;
    }
    CEventObject* Find(const char* name)
    {
        return static_cast<CEventObject*>(m_pApp->m_pMainScene->FindObject(name, 3));
    }
    size_t EventCount(const char* name) { return Find(name)->m_AnimationEvents.size(); }

    std::unique_ptr<CDovenmere> m_pApp;
};

TEST_F(SceneSounds, LoopSoundsSitOnTheirObjectsAndPeopleBringDoorKeyAndKnockingSounds)
{
    struct Case
    {
        float people;
        size_t sounds;
        size_t doorEvents, handEvents;
    };
    // 6 loops, 2 each of keys, door open, door close and knocking, 2 dogs and 4 birds.
    for (const Case& c : {Case{10.0f, 20u, 2u, 2u}, Case{0.0f, 12u, 0u, 0u}})
    {
        SCOPED_TRACE(c.people);
        if (!m_pApp)
            MakeApp();
        m_pApp->m_nPeopleQuality = 2;
        *m_pApp->m_Tuning.GetValuePtr("Units.People.NumPeople_2") = c.people;
        CSceneLogCapture log;
        m_pApp->InitSound();
        ASSERT_TRUE(m_pApp->m_bSoundRunning) << log.Text();
        EXPECT_EQ(c.sounds, m_pApp->m_Sounds.size());
        EXPECT_EQ(std::string::npos, log.Text().find("Error")) << log.Text();

        const char* const objects[] = {"Lighthouse01", "Church01", "Bank01", "Postoffice01", "School01", "Dummy_seashore01"};
        const char* const minKeys[] = {"Sounds.WindMinDist", "Sounds.ChurchMinDist", "Sounds.BankMinDist",
                                       "Sounds.PostMinDist", "Sounds.SchoolMinDist", "Sounds.SeashoreMinDist"};
        const char* const maxKeys[] = {"Sounds.WindMaxDist", "Sounds.ChurchMaxDist", "Sounds.BankMaxDist",
                                       "Sounds.PostMaxDist", "Sounds.SchoolMaxDist", "Sounds.SeashoreMaxDist"};
        for (int i = 0; i < CDovenmere::LoopSoundCount; ++i)
        {
            SCOPED_TRACE(objects[i]);
            SoundObject* sound = m_pApp->m_pLoopSounds[i];
            ASSERT_NE(nullptr, sound);
            ASSERT_NE(nullptr, sound->m_pDS3DBuffer);
            const D3DXVECTOR3 at = sound->GetPosition();
            const D3DXVECTOR3* expected = Find(objects[i])->GetWorldPosition();
            EXPECT_NEAR(expected->x, at.x, 0.01f);
            EXPECT_NEAR(expected->y, at.y, 0.01f);
            EXPECT_NEAR(expected->z, at.z, 0.01f);
            EXPECT_FLOAT_EQ(*m_pApp->m_Tuning.GetValuePtr(minKeys[i]), sound->m_dsBufferParams.flMinDistance);
            EXPECT_FLOAT_EQ(*m_pApp->m_Tuning.GetValuePtr(maxKeys[i]), sound->m_dsBufferParams.flMaxDistance);
        }
        // Doors get an open and a close event, hands a key and a knocking event; names that
        // match no pattern get none.
        EXPECT_EQ(c.doorEvents, EventCount("Door01"));
        EXPECT_EQ(c.handEvents, EventCount("Unit_m01_Bip01 R Hand"));
        EXPECT_EQ(c.handEvents, EventCount("Unit_f1234_Bip01 R Hand"));
        EXPECT_EQ(0u, EventCount("Unit_x01_Bip01 R Hand"));
        EXPECT_EQ(0u, EventCount("Door1"));
        EXPECT_EQ(2u, m_pApp->m_DogSounds.m_Sounds.m_Items.size());
        EXPECT_EQ(2u, m_pApp->m_DogSounds.m_Positions.m_Items.size());
        EXPECT_EQ(2u, m_pApp->m_DogSounds.m_Slots.size());
        EXPECT_EQ(4u, m_pApp->m_BirdSounds.m_Sounds.m_Items.size());
        EXPECT_EQ(3u, m_pApp->m_BirdSounds.m_Slots.size());
        EXPECT_EQ(1, m_pApp->m_BirdSounds.m_nMinLoops);
        EXPECT_EQ(3, m_pApp->m_BirdSounds.m_nMaxLoops);
        // The built-in music track is queued.
        ASSERT_NE(nullptr, m_pApp->m_pMusicPlayer);
        ASSERT_EQ(1u, m_pApp->m_pMusicPlayer->m_tracks.size());
        EXPECT_NE(nullptr, m_pApp->m_pMusicPlayer->m_tracks[0]->m_pOggStream);
        DeleteApp();
    }
}

// The bird sounds sing at the bats of the boid area, in boid order; without bats there is nowhere to sing.
TEST_F(SceneSounds, BirdSoundsSingAtTheBatsInBoidOrder)
{
    m_pApp->m_nPeopleQuality = 2;
    *m_pApp->m_Tuning.GetValuePtr("Units.People.NumPeople_2") = 0.0f;
    *m_pApp->m_Tuning.GetValuePtr("Sounds.Birds.MinTime") = 0.0f;
    *m_pApp->m_Tuning.GetValuePtr("Sounds.Birds.MaxTime") = 0.1f;
    *m_pApp->m_Tuning.GetValuePtr("Sounds.Birds.NumSimultaneousSounds") = 1.0f;
    std::vector<Object*> bats;
    m_pApp->m_pBoidArea.reset(new BoidArea(m_pApp->m_pMainScene));
    int i = 0;
    for (const char* name : {"Bird01Bat03", "Bird01", "Bird01Bat02"})
    {
        GeomObject* bat = new GeomObject(name);
        D3DXMATRIX matrix;
        ++i;
        D3DXMatrixTranslation(&matrix, 1000.0f * i, 2000.0f, 3000.0f + 10.0f * i);
        bat->SetLocalMatrix(matrix);
        bat->SetWorldMatrix(matrix);
        m_pApp->m_pMainScene->AddObject(bat);
        ASSERT_NE(nullptr, m_pApp->m_pBoidArea->AddBoid(name, name));
        bats.push_back(bat);
    }
    m_pApp->InitSound();
    ASSERT_TRUE(m_pApp->m_bSoundRunning);
    EXPECT_EQ(bats, m_pApp->m_BirdSounds.m_Positions.m_Items);
    ASSERT_EQ(4u, m_pApp->m_BirdSounds.m_Sounds.m_Items.size());

    // Once a slot is due, one bird sound plays at one of the bats.
    GetGlobalTimer()->SetTime(static_cast<float>(GetGlobalTimer()->GetTime()) + 1.0f);
    m_pApp->m_BirdSounds.Update();
    int playing = 0;
    for (SoundObject* sound : m_pApp->m_BirdSounds.m_Sounds.m_Items)
    {
        if (!sound->IsPlaying())
            continue;
        ++playing;
        const D3DXVECTOR3 at = sound->GetPosition();
        bool atABat = false;
        for (Object* bat : bats)
        {
            const D3DXVECTOR3 d = at - *bat->GetWorldPosition();
            atABat |= D3DXVec3Length(&d) < 0.01f;
        }
        EXPECT_TRUE(atABat) << at.x << " " << at.y << " " << at.z;
    }
    EXPECT_EQ(1, playing);
    DeleteApp();

    // No boid area: the set has no places and no bird sound starts.
    MakeApp();
    m_pApp->m_nPeopleQuality = 2;
    *m_pApp->m_Tuning.GetValuePtr("Units.People.NumPeople_2") = 0.0f;
    *m_pApp->m_Tuning.GetValuePtr("Sounds.Birds.MaxTime") = 0.1f;
    m_pApp->InitSound();
    ASSERT_TRUE(m_pApp->m_bSoundRunning);
    EXPECT_TRUE(m_pApp->m_BirdSounds.m_Positions.m_Items.empty());
    GetGlobalTimer()->SetTime(static_cast<float>(GetGlobalTimer()->GetTime()) + 1.0f);
    m_pApp->m_BirdSounds.Update();
    for (SoundObject* sound : m_pApp->m_BirdSounds.m_Sounds.m_Items)
        EXPECT_FALSE(sound->IsPlaying());
}

// A changed sound value re-applies only its own group: the sounds keep their places, the
// random sets take their new waits and slots; a path of no group changes nothing.
TEST_F(SceneSounds, ATuningChangeReappliesTheDistancesAndSlotsOfItsGroupOnly)
{
    m_pApp->m_nPeopleQuality = 2;
    *m_pApp->m_Tuning.GetValuePtr("Units.People.NumPeople_2") = 10.0f;
    m_pApp->InitSound();
    ASSERT_TRUE(m_pApp->m_bSoundRunning);
    SoundObject* wind = m_pApp->m_pLoopSounds[0];
    SoundObject* church = m_pApp->m_pLoopSounds[1];
    const D3DXVECTOR3 windAt = wind->GetPosition();
    const float churchMin = church->m_dsBufferParams.flMinDistance;

    *m_pApp->m_Tuning.GetValuePtr("Sounds.WindMinDist") = 500.0f;
    *m_pApp->m_Tuning.GetValuePtr("Sounds.ChurchMinDist") = 77.0f;
    *m_pApp->m_Tuning.GetValuePtr("Sounds.DoorMaxDist") = 1234.0f;
    *m_pApp->m_Tuning.GetValuePtr("Sounds.Dogs.NumSimultaneousSounds") = 3.0f;
    *m_pApp->m_Tuning.GetValuePtr("Sounds.Birds.MaxLoop") = 5.0f;
    for (const char* path : {"Sounds.WindMinDist", "Sounds.DoorMaxDist", "Sounds.Dogs.NumSimultaneousSounds",
                             "Sounds.Birds.MaxLoop", "Pond.TextureMixer.MoveSpeed1.x", "Sounds"})
        m_pApp->OnChange(path, 0.0f);

    EXPECT_FLOAT_EQ(500.0f, wind->m_dsBufferParams.flMinDistance);
    const D3DXVECTOR3 windNow = wind->GetPosition();
    EXPECT_NEAR(windAt.x, windNow.x, 0.01f);
    EXPECT_NEAR(windAt.y, windNow.y, 0.01f);
    EXPECT_NEAR(windAt.z, windNow.z, 0.01f);
    EXPECT_FLOAT_EQ(churchMin, church->m_dsBufferParams.flMinDistance) << "its group did not change";
    ASSERT_FALSE(m_pApp->m_DoorOpenSounds.m_Items.empty());
    for (SoundObject* door : m_pApp->m_DoorOpenSounds.m_Items)
        EXPECT_FLOAT_EQ(1234.0f, door->m_dsBufferParams.flMaxDistance);
    for (SoundObject* door : m_pApp->m_DoorCloseSounds.m_Items)
        EXPECT_FLOAT_EQ(1234.0f, door->m_dsBufferParams.flMaxDistance);
    EXPECT_EQ(3u, m_pApp->m_DogSounds.m_Slots.size());
    EXPECT_EQ(5, m_pApp->m_BirdSounds.m_nMaxLoops);
}

TEST_F(SceneSounds, AnEventPlaysTheNextSoundOfItsListAtTheObjectThatRaisedIt)
{
    m_pApp->m_nPeopleQuality = 2;
    m_pApp->InitSound();
    ASSERT_EQ(2u, m_pApp->m_DoorOpenSounds.m_Items.size());
    CEventObject* door = Find("Door02");
    ASSERT_EQ(2u, door->m_AnimationEvents.size());
    // The open event at frame 1, the close event at frame 11.
    EXPECT_FLOAT_EQ(1.0f * door->GetFrameTime(), door->m_AnimationEvents[0].time);
    EXPECT_FLOAT_EQ(11.0f * door->GetFrameTime(), door->m_AnimationEvents[1].time);
    CEventObject* hand = Find("Unit_m01_Bip01 R Hand");
    EXPECT_FLOAT_EQ(81.0f * hand->GetFrameTime(), hand->m_AnimationEvents[0].time);
    EXPECT_FLOAT_EQ(152.0f * hand->GetFrameTime(), hand->m_AnimationEvents[1].time);

    const AnimationEvent& open = door->m_AnimationEvents[0];
    open.callback(open.data, door, open.time);
    SoundObject* played = nullptr;
    for (SoundObject* sound : m_pApp->m_DoorOpenSounds.m_Items)
        if (sound->IsPlaying())
            played = sound;
    ASSERT_NE(nullptr, played);
    EXPECT_EQ(door, played->m_pObject);
    const D3DXVECTOR3 at = played->GetPosition();
    EXPECT_NEAR(door->GetWorldPosition()->x, at.x, 0.01f);
    EXPECT_NEAR(door->GetWorldPosition()->y, at.y, 0.01f);
    // The next open event takes the other sound of the list.
    open.callback(open.data, door, open.time);
    for (SoundObject* sound : m_pApp->m_DoorOpenSounds.m_Items)
        EXPECT_TRUE(sound->IsPlaying());
    for (SoundObject* sound : m_pApp->m_DoorCloseSounds.m_Items)
        EXPECT_FALSE(sound->IsPlaying());
}

TEST_F(SceneSounds, WithSoundsOffNoSoundIsMadeButTheMusicIsQueuedAndStartSoundsDoesNothing)
{
    m_pApp->m_Settings.Get("DisableSound") = SettingsValue(1);
    m_pApp->InitSound();
    EXPECT_FALSE(m_pApp->m_bSoundRunning);
    EXPECT_TRUE(m_pApp->m_Sounds.empty());
    ASSERT_NE(nullptr, m_pApp->m_pMusicPlayer);
    EXPECT_EQ(1u, m_pApp->m_pMusicPlayer->m_tracks.size());
    m_pApp->StartSounds();
    EXPECT_FALSE(CDovenmere::s_bLoopSoundsStarted);
}

TEST_F(SceneSounds, LoopSoundsStartInTheFirstFrameWithSoundAndNeverAgain)
{
    m_pApp->InitSound();
    ASSERT_TRUE(m_pApp->m_bSoundRunning);
    m_pApp->StartSounds();
    for (SoundObject* sound : m_pApp->m_pLoopSounds)
        EXPECT_TRUE(sound->IsPlaying()) << sound->m_strName;
    for (SoundObject* sound : m_pApp->m_pLoopSounds)
        sound->Stop();
    m_pApp->StartSounds();
    for (SoundObject* sound : m_pApp->m_pLoopSounds)
        EXPECT_FALSE(sound->IsPlaying()) << sound->m_strName;
}

TEST_F(SceneSounds, FadeInDrivesThePictureSoundAndMusicThenTheShotsDriveTheSound)
{
    m_pApp->InitSound();
    ASSERT_TRUE(m_pApp->m_bSoundRunning);
    ASSERT_TRUE(m_pApp->m_bMusicRunning);
    m_pApp->m_Settings.Get("MusicVolumePercentage") = SettingsValue(80);
    SoundObject* wind = m_pApp->m_pLoopSounds[0];

    // The first frame starts the music at volume 0.
    m_pApp->m_Timer.SetTime(0.0f);
    EXPECT_EQ(S_OK, m_pApp->FrameMove());
    EXPECT_TRUE(CDovenmere::s_bMusicStarted);
    EXPECT_EQ(0u, m_pApp->m_pMusicPlayer->m_dwVolume);
    EXPECT_FLOAT_EQ(0.0f, m_pApp->m_fFadeLevel);
    EXPECT_EQ(0u, wind->m_dwVolume);

    struct Case
    {
        float t;
        float fade;
        DWORD sound, music;
    };
    // Sound: t / 3 in percent; music: its setting (80) times sin(t / 3 * pi / 2).
    for (const Case& c : {Case{1.5f, 0.70710677f, 50u, 56u}, Case{0.3f, 0.15643446f, 10u, 12u},
                          Case{2.4f, 0.95105652f, 80u, 76u}})
    {
        SCOPED_TRACE(c.t);
        m_pApp->m_Timer.SetTime(c.t);
        m_pApp->FrameMove();
        EXPECT_NEAR(c.fade, m_pApp->m_fFadeLevel, 1e-4f);
        EXPECT_EQ(c.sound, wind->m_dwVolume);
        EXPECT_EQ(c.music, m_pApp->m_pMusicPlayer->m_dwVolume);
    }

    // After the fade-in the sound follows the shots' fade and the music stays where it was.
    m_pApp->m_Timer.SetTime(4.0f);
    const float shotFade = m_pApp->m_CameraSelector.GetFade();
    m_pApp->FrameMove();
    EXPECT_EQ(static_cast<DWORD>(static_cast<int>(shotFade * 100.0f)), wind->m_dwVolume);
    EXPECT_EQ(76u, m_pApp->m_pMusicPlayer->m_dwVolume);
    // A controlled camera leaves the sound volume alone.
    *m_pApp->m_Tuning.GetValuePtr("ControlledCamera.Enable") = 1.0f;
    wind->SetVolume(33);
    m_pApp->m_Timer.SetTime(5.0f);
    m_pApp->FrameMove();
    EXPECT_EQ(33u, wind->m_dwVolume);
}

// With a fixed camera no shot fades the sound: after the fade-in the sounds play at their set
// volume and are heard, and the music keeps its set volume.
TEST_F(SceneSounds, AFixedCameraPlaysAtTheSetVolumeAfterTheFadeIn)
{
    m_pApp->InitSound();
    ASSERT_TRUE(m_pApp->m_bSoundRunning);
    ASSERT_TRUE(m_pApp->m_bMusicRunning);
    m_pApp->m_Settings.Get("MusicVolumePercentage") = SettingsValue(80);
    *m_pApp->m_Tuning.GetValuePtr("ControlledCamera.Enable") = 0.0f;
    *m_pApp->m_Tuning.GetValuePtr("CameraSelector.Enable") = 0.0f;
    SoundObject* wind = m_pApp->m_pLoopSounds[0];
    m_pApp->m_Timer.SetTime(0.0f);
    // The first frame starts the sounds and the music at volume 0; the frames of the fade-in
    // are left out, so that only what plays after it is heard.
    m_pApp->FrameMove();
    // A second of frames, longer while the capture holds less than a second of sound: a busy
    // machine may mix slower than real time (the minute is a hang guard).
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 1000 ||
           (AnalyseCapture(ReadCapture(), 300).Seconds() < 1.0 && GetTickCount() - start < 60000))
    {
        m_pApp->m_Timer.SetTime(3.5f + (GetTickCount() - start) / 1000.0f);
        m_pApp->FrameMove();
        Sleep(20);
    }
    EXPECT_EQ(100u, wind->m_dwVolume);
    EXPECT_EQ(80u, m_pApp->m_pMusicPlayer->m_dwVolume);
    DeleteApp();
    const CaptureAnalysis played = AnalyseCapture(ReadCapture(), 300);
    EXPECT_GT(played.Seconds(), 0.5) << "what plays after the fade-in is heard";
}

TEST_F(SceneSounds, APlaylistQueuesItsExistingFilesInOrderOggByItsLowerCaseEnding)
{
    const std::string ogg = WorkPath("playlist-first.ogg");
    const std::string wave = WorkPath("playlist-second.wav");
    ASSERT_TRUE(WriteBytes(ogg, OggBytes(Tone(440.0, 0.5, 22050, 1), 1, 22050)));
    ASSERT_TRUE(WriteBytes(wave, WaveBytes(Tone(660.0, 0.5, 22050, 1), 1, 22050)));
    const std::string key = m_pApp->GetSettingsKey();
    std::string saved;
    const bool had = SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), "PlayList", saved, true));
    ASSERT_EQ(S_OK, WriteRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), "PlayList",
                                        ogg + "\n\n#" + wave + "\n" + WorkPath("missing.ogg") + "\n" + wave, true));
    m_pApp->m_Settings.Get("UsePlaylist") = SettingsValue(1);
    CSceneLogCapture log;
    m_pApp->InitSound();
    // The missing file is said by name, once.
    EXPECT_EQ(1u, log.CountOf("The list line \"" + WorkPath("missing.ogg") +
                              "\" names a file that is not there: skipped.\n"));
    EXPECT_EQ(1u, log.CountOf("missing.ogg"));
    if (had)
        WriteRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), "PlayList", saved, true);
    else
    {
        HKEY handle = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &handle) == ERROR_SUCCESS)
        {
            RegDeleteValueA(handle, "PlayList");
            RegCloseKey(handle);
        }
    }
    ASSERT_NE(nullptr, m_pApp->m_pMusicPlayer);
    const std::vector<CMusicTrack*>& tracks = m_pApp->m_pMusicPlayer->m_tracks;
    ASSERT_EQ(2u, tracks.size());
    EXPECT_NE(nullptr, tracks[0]->m_pOggStream);
    EXPECT_NE(nullptr, tracks[1]->m_pDirectShow);
}
} // namespace
