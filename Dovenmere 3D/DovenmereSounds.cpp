// The scene's sounds and music: the looping sounds on their buildings, the sounds that doors
// and people's animations raise, the random dog and bird sounds, the music queue, and the
// fade-in and volumes of every frame.
#include "Dovenmere.h"

#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/MusicPlayer.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/SoundObject.h>
#include <Engine/StringFormat.h>
#include <Engine/SystemHelpers.h>
#include <Engine/TextLineList.h>

#include <cmath>
#include <cstring>

namespace
{
// The built-in music track among the program's resources.
const char* const BuiltInMusicName = "music.ogg";
// Passed together with BuiltInMusicName to AddTrack when no playlist is used.
const DWORD BuiltInMusicId = 200;
// Seconds over which sounds, music and the picture fade in at the start.
const float FadeInSeconds = 3.0f;

// Matches the right-hand bone of units named with m, f or k followed by two to four digits.
const char* const PersonHandPattern = "Unit_[mfk][0-9]{2,4}_Bip01 R Hand";
const char* const DoorPattern = "Door[0-9]{2}";

// One looping sound: its resource id and file, the scene object it sits at, and the tuning keys of
// its maximum and minimum distance.
struct LoopSound
{
    DWORD id;
    const char* name;
    const char* object;
    const char* maxKey;
    const char* minKey;
};

// The index is shared with m_pLoopSounds and with LoopGroups in ApplySoundTuning, so these three
// must stay in the same order.
const LoopSound LoopSounds[CDovenmere::LoopSoundCount] = {
    {201, "wind.ogg", "Lighthouse01", "Sounds.WindMaxDist", "Sounds.WindMinDist"},
    {223, "church01.ogg", "Church01", "Sounds.ChurchMaxDist", "Sounds.ChurchMinDist"},
    {224, "bank01.ogg", "Bank01", "Sounds.BankMaxDist", "Sounds.BankMinDist"},
    {225, "Post01.ogg", "Postoffice01", "Sounds.PostMaxDist", "Sounds.PostMinDist"},
    {227, "school01.ogg", "School01", "Sounds.SchoolMaxDist", "Sounds.SchoolMinDist"},
    {228, "seashore01.ogg", "Dummy_seashore01", "Sounds.SeashoreMaxDist", "Sounds.SeashoreMinDist"},
};
} // namespace

// Static, so the loop sounds and the music are started at most once per process, even if the scene
// object is created again.
bool CDovenmere::s_bLoopSoundsStarted = false;
bool CDovenmere::s_bMusicStarted = false;

// Both keys must exist in the tuning, because the returned pointers are dereferenced unchecked.
// The keys come max first, but SetObjectProperties takes the minimum distance before the maximum.
SoundObject* CDovenmere::AddPlacedSound(DWORD id, const char* name, const D3DXVECTOR3& position, const char* maxKey,
                                        const char* minKey)
{
    SoundObject* sound = AddSound(id, name, true, false);
    const float maxDistance = *m_Tuning.GetValuePtr(maxKey);
    const float minDistance = *m_Tuning.GetValuePtr(minKey);
    sound->SetObjectProperties(position, D3DXVECTOR3(0.0f, 0.0f, 0.0f), minDistance, maxDistance);
    return sound;
}

// The base class sets up sound first. The scene's own sounds are added only while sound runs, but
// music is queued either way. Any exception turns off both sound and music and is logged.
void CDovenmere::InitSound()
{
    try
    {
        CScreensaverApp::InitSound();
        if (m_bSoundRunning)
        {
            InitLoopSounds();
            // Looks up the people count for the current quality. With no people, no unit raises
            // key or knocking events, so the animation sounds are skipped.
            const float people =
                *m_Tuning.GetValuePtr(FormatString("Units.People.NumPeople_%i", m_nPeopleQuality).c_str());
            if (people > 0.0f)
                InitAnimationSounds();
            InitDogSounds();
            // The bird sounds start at the bats, in boid order.
            std::vector<Object*> bats;
            // A missing boid area leaves the list empty; the null check is repeated on every pass
            // of the loop.
            for (int i = 0; m_pBoidArea && i < m_pBoidArea->GetNumBoids(); ++i)
                bats.push_back(m_pBoidArea->GetBoid(i)->GetGeometryObject());
            // The random bird sounds are placed at the boids' geometry objects.
            InitBirdSounds(bats);
        }
        QueueMusic();
    }
    catch (...)
    {
        m_bSoundRunning = false;
        m_bMusicRunning = false;
        PrintToLog(&g_Log, "EXCEPTION: Sounds initialization failed\n");
    }
}

void CDovenmere::InitLoopSounds()
{
    for (int i = 0; i < LoopSoundCount; ++i)
    {
        const LoopSound& loop = LoopSounds[i];
        SoundObject* sound = AddSound(loop.id, loop.name, true, false);
        m_pLoopSounds[i] = sound;
        // Without a scene or the named object, the loop sound sits at the origin.
        Object* object = m_pMainScene ? m_pMainScene->FindObject(loop.object, 3) : nullptr;
        const D3DXVECTOR3 position = object ? *object->GetWorldPosition() : D3DXVECTOR3(0.0f, 0.0f, 0.0f);
        sound->SetObjectProperties(position, D3DXVECTOR3(0.0f, 0.0f, 0.0f), *m_Tuning.GetValuePtr(loop.minKey),
                                   *m_Tuning.GetValuePtr(loop.maxKey));
    }
}

// Takes the chooser's next sound and does nothing if it is null. Attaching it to the object that
// raised the event and updating it moves it there before it plays. It plays with false, where the
// loop sounds pass true.
void CDovenmere::PlayAnimationSound(RandomChooser<SoundObject*>& sounds, Object* object)
{
    SoundObject* sound = sounds.Next();
    if (!sound)
        return;
    if (object)
    {
        sound->SetAttachedObject(object);
        sound->Update();
    }
    sound->PlayBuffer(false);
}

// Registers an event at frame × frame time on every object matching the pattern. Each lambda
// captures the chooser by reference, so the chooser must outlive those events. Two instances of
// the sound are then added for the chooser to hand out.
void CDovenmere::AddAnimationSounds(const char* pattern, int frame, RandomChooser<SoundObject*>& sounds, DWORD id,
                                    const char* name, const char* maxKey, const char* minKey)
{
    if (m_pMainScene)
        for (Object* object : m_pMainScene->GetObjects(pattern))
            if (object)
                object->AddAnimationEvent(
                    static_cast<float>(frame) * object->GetFrameTime(),
                    [&sounds](void*, Object* source, float) { PlayAnimationSound(sounds, source); }, nullptr);
    for (int i = 0; i < 2; ++i)
        sounds.Add(AddPlacedSound(id, name, D3DXVECTOR3(0.0f, 0.0f, 0.0f), maxKey, minKey));
}

void CDovenmere::InitAnimationSounds()
{
    // Keys sound at frame 81 and knocking at frame 152 of the hand bones' animation; doors open at
    // frame 1 and close at frame 11.
    AddAnimationSounds(PersonHandPattern, 81, m_KeySounds, 215, "keys_dooropen.ogg", "Sounds.KeysDoorOpenMaxDist",
                       "Sounds.KeysDoorOpenMinDist");
    AddAnimationSounds(DoorPattern, 1, m_DoorOpenSounds, 213, "door_open_01.ogg", "Sounds.DoorMaxDist",
                       "Sounds.DoorMinDist");
    AddAnimationSounds(DoorPattern, 11, m_DoorCloseSounds, 214, "door_close_01.ogg", "Sounds.DoorMaxDist",
                       "Sounds.DoorMinDist");
    AddAnimationSounds(PersonHandPattern, 152, m_KnockingSounds, 212, "knocking_01.ogg", "Sounds.KnockingMaxDist",
                       "Sounds.KnockingMinDist");
}

void CDovenmere::InitDogSounds()
{
    const D3DXVECTOR3 origin(0.0f, 0.0f, 0.0f);
    m_DogSounds.m_Sounds.Add(AddPlacedSound(220, "dogs_1.ogg", origin, "Sounds.Dogs.MaxDist", "Sounds.Dogs.MinDist"));
    m_DogSounds.m_Sounds.Add(AddPlacedSound(221, "dogs_3.ogg", origin, "Sounds.Dogs.MaxDist", "Sounds.Dogs.MinDist"));
    // A dummy that is not found is still passed to AddPosition, as null.
    for (const char* name : {"Dummy_dog01", "Dummy_dog02"})
        m_DogSounds.AddPosition(m_pMainScene ? m_pMainScene->FindObject(name, 3) : nullptr);
    m_DogSounds.m_fMinWait = *m_Tuning.GetValuePtr("Sounds.Dogs.MinTime");
    m_DogSounds.m_fMaxWait = *m_Tuning.GetValuePtr("Sounds.Dogs.MaxTime");
    m_DogSounds.SetSlotCount(
        TunedCount(*m_Tuning.GetValuePtr("Sounds.Dogs.NumSimultaneousSounds"), RandomSoundSet::MaxSlots + 1));
}

void CDovenmere::InitBirdSounds(const std::vector<Object*>& birds)
{
    const D3DXVECTOR3 origin(0.0f, 0.0f, 0.0f);
    // Four instances of the same bird sound file share one pair of distance keys.
    for (int i = 0; i < 4; ++i)
        m_BirdSounds.m_Sounds.Add(
            AddPlacedSound(222, "birds_01.ogg", origin, "Sounds.Birds.MaxDist", "Sounds.Birds.MinDist"));
    for (Object* bird : birds)
        m_BirdSounds.AddPosition(bird);
    // The loop counts are truncated, so a tuned 2.9 becomes 2.
    m_BirdSounds.m_nMinLoops = static_cast<int>(*m_Tuning.GetValuePtr("Sounds.Birds.MinLoop"));
    m_BirdSounds.m_nMaxLoops = static_cast<int>(*m_Tuning.GetValuePtr("Sounds.Birds.MaxLoop"));
    m_BirdSounds.m_fMinWait = *m_Tuning.GetValuePtr("Sounds.Birds.MinTime");
    m_BirdSounds.m_fMaxWait = *m_Tuning.GetValuePtr("Sounds.Birds.MaxTime");
    m_BirdSounds.SetSlotCount(
        TunedCount(*m_Tuning.GetValuePtr("Sounds.Birds.NumSimultaneousSounds"), RandomSoundSet::MaxSlots + 1));
}

void CDovenmere::QueueMusic()
{
    if (!m_pMusicPlayer)
        return;
    // A setting of 0 plays only the built-in track from the program's resources.
    if (GetIntSetting("UsePlaylist") == 0)
    {
        m_pMusicPlayer->AddTrack(BuiltInMusicName, BuiltInMusicId, 1, 0, 100);
        return;
    }
    std::string text;
    // The playlist is read from the settings key under HKEY_LOCAL_MACHINE.
    ReadRegistryString(HKEY_LOCAL_MACHINE, GetSettingsKey().c_str(), "PlayList", text, true);
    TextLineList list;
    list.AddExistingFiles("", text);
    for (int i = 0; i < list.GetCount(); ++i)
    {
        const std::string path = list.GetLine(i);
        // Case-sensitive: only a lower-case "ogg" ending plays as Ogg Vorbis.
        const bool ogg = path.size() >= 3 && path.compare(path.size() - 3, 3, "ogg") == 0;
        // Ogg files get kind 1, as the built-in track does; any other file gets kind 2.
        m_pMusicPlayer->AddTrack(path, 0, ogg ? 1 : 2, 0, 100);
    }
}

// Runs every frame from MoveSoundsAndMusic. The loop sounds start only on the first call while
// sound runs; the dog and bird sets update on every call.
void CDovenmere::StartSounds()
{
    if (!m_bSoundRunning)
        return;
    if (!s_bLoopSoundsStarted)
    {
        s_bLoopSoundsStarted = true;
        for (SoundObject* sound : m_pLoopSounds)
            if (sound)
                sound->PlayBuffer(true);
    }
    m_DogSounds.Update();
    m_BirdSounds.Update();
}

HRESULT CDovenmere::MoveSoundsAndMusic()
{
    try
    {
        const float t = static_cast<float>(m_Timer.GetTime());
        if (t < FadeInSeconds)
        {
            // f rises linearly from 0 to 1, and the fade level follows a quarter sine. At t = 1.5,
            // f = 0.5, the sound volume is 50 and the fade level is sin(π/4) ≈ 0.707.
            const float f = t / FadeInSeconds;
            m_fFadeLevel = sinf(f * D3DX_PI / 2.0f);
            if (m_bSoundRunning)
                SetSoundsVolume(static_cast<int>(f * 100.0f), false);
            if (m_bMusicRunning && m_pMusicPlayer)
            {
                // The music setting is scaled by the fade level: 80 % at t = 1.5 gives 56.
                m_pMusicPlayer->SetVolume(
                    static_cast<DWORD>(static_cast<float>(GetIntSetting("MusicVolumePercentage")) * m_fFadeLevel));
                // On the first fade frame the volume just set is overwritten with 0 and the music
                // starts. Later frames raise it along the curve.
                if (!s_bMusicStarted)
                {
                    s_bMusicStarted = true;
                    m_pMusicPlayer->SetVolume(0);
                    // Start receives true when the built-in track is the only one queued.
                    m_pMusicPlayer->Start(GetIntSetting("UsePlaylist") == 0);
                }
            }
        }
        else if (*m_Tuning.GetValuePtr("ControlledCamera.Enable") <= 0.0f)
        {
            // Only reached after the fade-in and while the controlled camera is off. With it on,
            // the volumes are left as they are.
            if (*m_Tuning.GetValuePtr("CameraSelector.Enable") > 0.0f)
                SetSoundsVolume(static_cast<int>(m_CameraSelector.GetFade() * 100.0f), false);
            else
            {
                // A fixed camera has no shots to fade: sounds and music at their set volume.
                if (m_bSoundRunning)
                    SetSoundsVolume(100, false);
                const DWORD music = static_cast<DWORD>(GetIntSetting("MusicVolumePercentage"));
                // The music volume is set only when it differs from the player's current volume.
                if (m_bMusicRunning && m_pMusicPlayer && m_pMusicPlayer->m_dwVolume != music)
                    m_pMusicPlayer->SetVolume(music);
            }
        }
        StartSounds();
        if (m_pMusicPlayer)
            m_pMusicPlayer->Update();
    }
    catch (...)
    {
        m_bSoundRunning = false;
        m_bMusicRunning = false;
        PrintToLog(&g_Log, "EXCEPTION: Update sounds failed\n");
    }
    // Returns S_OK even after an exception, which only turns sound and music off.
    return S_OK;
}

// Returns true when the path falls under one of the known sound groups, after re-applying that
// group's values. Returns false for any other path.
bool CDovenmere::ApplySoundTuning(const std::string& path)
{
    // A prefix test: "Sounds.ChurchMaxDist" and "Sounds.ChurchMinDist" both fall under
    // "Sounds.Church".
    const auto inGroup = [&path](const char* group) { return path.compare(0, std::strlen(group), group) == 0; };
    // A sound keeps its place; only its distances change.
    const auto applyDistances = [this](SoundObject* sound, const char* maxKey, const char* minKey) {
        if (sound)
            sound->SetObjectProperties(sound->GetPosition(), D3DXVECTOR3(0.0f, 0.0f, 0.0f),
                                       *m_Tuning.GetValuePtr(minKey), *m_Tuning.GetValuePtr(maxKey));
    };
    static const char* const LoopGroups[LoopSoundCount] = {"Sounds.Wind",   "Sounds.Church", "Sounds.Bank",
                                                           "Sounds.Post",   "Sounds.School", "Sounds.Seashore"};
    // The loop groups are tested first, and the first match returns at once.
    for (int i = 0; i < LoopSoundCount; ++i)
        if (inGroup(LoopGroups[i]))
        {
            applyDistances(m_pLoopSounds[i], LoopSounds[i].maxKey, LoopSounds[i].minKey);
            return true;
        }
    if (inGroup("Sounds.Door"))
    {
        // The open and close door sounds share the same door distance keys.
        for (SoundObject* sound : m_DoorOpenSounds.m_Items)
            applyDistances(sound, "Sounds.DoorMaxDist", "Sounds.DoorMinDist");
        for (SoundObject* sound : m_DoorCloseSounds.m_Items)
            applyDistances(sound, "Sounds.DoorMaxDist", "Sounds.DoorMinDist");
        return true;
    }
    if (inGroup("Sounds.Knocking"))
    {
        for (SoundObject* sound : m_KnockingSounds.m_Items)
            applyDistances(sound, "Sounds.KnockingMaxDist", "Sounds.KnockingMinDist");
        return true;
    }
    if (inGroup("Sounds.Dogs"))
    {
        m_DogSounds.m_fMinWait = *m_Tuning.GetValuePtr("Sounds.Dogs.MinTime");
        m_DogSounds.m_fMaxWait = *m_Tuning.GetValuePtr("Sounds.Dogs.MaxTime");
        m_DogSounds.SetSlotCount(
            TunedCount(*m_Tuning.GetValuePtr("Sounds.Dogs.NumSimultaneousSounds"), RandomSoundSet::MaxSlots + 1));
        for (SoundObject* sound : m_DogSounds.m_Sounds.m_Items)
            applyDistances(sound, "Sounds.Dogs.MaxDist", "Sounds.Dogs.MinDist");
        return true;
    }
    if (inGroup("Sounds.Birds"))
    {
        m_BirdSounds.m_nMinLoops = static_cast<int>(*m_Tuning.GetValuePtr("Sounds.Birds.MinLoop"));
        m_BirdSounds.m_nMaxLoops = static_cast<int>(*m_Tuning.GetValuePtr("Sounds.Birds.MaxLoop"));
        m_BirdSounds.m_fMinWait = *m_Tuning.GetValuePtr("Sounds.Birds.MinTime");
        m_BirdSounds.m_fMaxWait = *m_Tuning.GetValuePtr("Sounds.Birds.MaxTime");
        m_BirdSounds.SetSlotCount(
            TunedCount(*m_Tuning.GetValuePtr("Sounds.Birds.NumSimultaneousSounds"), RandomSoundSet::MaxSlots + 1));
        for (SoundObject* sound : m_BirdSounds.m_Sounds.m_Items)
            applyDistances(sound, "Sounds.Birds.MaxDist", "Sounds.Birds.MinDist");
        return true;
    }
    return false;
}
