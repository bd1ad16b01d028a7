// Named animations: timing, playing, blending, stopping and skeletal set-up.
#include <Engine/AnimationController.h>
#include <Engine/LuaClass.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/SkeletalAnimation.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SkinningSupport.h"

namespace
{
// Evaluated during static initialization, so EnableTestingTimer runs before any test; after that
// SetClock moves the global timer by hand.
const bool s_bTestingClock = (EnableTestingTimer(), true);

// The timer holds a float, so the double is narrowed; checks made at non-quarter times such as
// 100.6 use wider tolerances.
void SetClock(double seconds)
{
    GetGlobalTimer()->SetTime(static_cast<float>(seconds));
}

// An object with keys at the given times (ms), key i at z = i + 1, scene animation end `end`.
Object* Animated(const std::string& name, const std::vector<int>& times, int start, int end)
{
    // Key i gets z = i + 1, so keys {0, 1000, 2000} give z 1, 2 and 3, and the checks below read z
    // = 1 + t / 1000 between keys. For example, at t = 1250 ms z is 2.25.
    ScenePack::ObjectProperties record;
    record.set_name(name);
    record.set_animtimestart(start);
    record.set_animtimeend(end);
    for (size_t i = 0; i < times.size(); ++i)
    {
        ScenePack::MatrixFrame* frame = record.add_matrixframe();
        frame->set_time(times[i]);
        SetRecordMatrix(frame->mutable_matrix(), TranslationMatrix(0, 0, static_cast<float>(i + 1)));
    }
    Object* object = new Object(record);
    object->MakeDynamic();
    return object;
}

float LocalZ(Object* object)
{
    // _43 is the Z translation of the row-major local matrix, where each key put its z value.
    return object->GetLocalMatrix()._43;
}

void Sample(Object* object)
{
    // The tests rely on this update with a zero parent translation to sample the running animation
    // into the local matrix before LocalZ reads it.
    object->UpdateWorldMatrix(TranslationMatrix(0, 0, 0));
}

class AnimationControllerTest : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        // The buffer manager singletons are dropped after the base set-up so each test starts
        // without buffers left by another. The clock is put back to 100 s, and each Start below
        // begins from that time.
        CSceneDeviceTest::SetUp();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        SetClock(100.0);
    }
    void TearDown() override
    {
        // The managers are released before the base tear-down runs.
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CSceneDeviceTest::TearDown();
    }
};
} // namespace

TEST_F(AnimationControllerTest, LengthsAndStartTimesFromFrames)
{
    // Frame time 1/30 s for scene-file objects.
    std::unique_ptr<Object> door(Animated("Door", {0, 1000, 2000}, 1000, 2000));
    AnimationController controller;
    // Frames are 1/30 s. Open covers frames 0 to 10 (0 to 333 ms) and Close covers 30 to 60 (1000
    // to 2000 ms), which is z 2 to 3.
    controller.AddMatrixAnimation("Open", door.get(), 0, 10);
    controller.AddMatrixAnimation("Close", door.get(), 30, 60);
    controller.AddMatrixAnimation("Whole", door.get(), AnimationController::SceneStartFrame,
                                  AnimationController::SceneEndFrame);
    // The duplicate is added beside the first one and does not replace it; the startFrame check
    // below shows lookups still answer with frames 0 to 10.
    controller.AddMatrixAnimation("Open", door.get(), 5, 6); // a second "Open": lookups take the first

    const struct
    {
        const char* name;
        float speed;
        float length;
    } lengths[] = {{"Open", 1, 10.0f / 30}, {"Open", 2, 10.0f / 60}, {"Close", 0.5f, 2.0f}, {"Close", 1, 1.0f}};
    for (const auto& c : lengths)
    {
        controller.SetAnimationSpeed(c.name, c.speed);
        EXPECT_NEAR(c.length, controller.GetAnimationLength(c.name), 1e-5f) << c.name << " at " << c.speed;
    }
    EXPECT_EQ(0, controller.FindAnimation("Open")->startFrame);

    // Nothing started yet: not started, phase 0.
    EXPECT_FALSE(controller.IsAnimationStarted("Open"));
    EXPECT_EQ(0.0f, controller.GetAnimationPhase("Open"));

    // Close at speed 1 from frame 30 (1000 ms) to 60 (2000 ms), a quarter second in.
    ASSERT_TRUE(controller.Start("Close", 0.25f, -1, false, false));
    EXPECT_EQ(controller.FindAnimation("Close"), controller.GetCurrentAnimation());
    EXPECT_TRUE(controller.IsAnimationStarted("Close"));
    Sample(door.get());
    EXPECT_NEAR(2.25f, LocalZ(door.get()), 1e-3f);
    EXPECT_NEAR(0.25f, controller.GetAnimationPhase("Close"), 1e-4f);

    // The sentinels play the object's own range from the scene file: 1000 ms to 2000 ms.
    AnimationController::TStartParameters parameters;
    parameters.name = "Whole";
    parameters.loopCount = 1;
    parameters.recursive = false;
    // The clock goes back to 100 s, and the default startTime of the parameters is expected to
    // equal the controller's time at that moment.
    SetClock(100.0);
    ASSERT_TRUE(controller.Start(parameters));
    EXPECT_EQ(controller.GetTime(), parameters.startTime);
    // 0.5 s into the 1000 to 2000 ms range is 1500 ms, so z = 2.5.
    SetClock(100.5);
    Sample(door.get());
    EXPECT_NEAR(2.5f, LocalZ(door.get()), 1e-3f);
    SetClock(100.75);
    Sample(door.get());
    EXPECT_NEAR(2.75f, LocalZ(door.get()), 1e-3f);
    // One loop: over after a second.
    SetClock(102.0);
    Sample(door.get());
    EXPECT_FALSE(controller.IsAnimationStarted("Whole"));
}

TEST_F(AnimationControllerTest, PhaseSpeedAndStop)
{
    // A looping two-second animation: halfway through its third loop the phase is one half.
    std::unique_ptr<Object> wheel(Animated("Wheel", {0, 2000}, 0, 2000));
    AnimationController controller;
    controller.AddMatrixAnimation("Turn", wheel.get(), 0, 60);
    controller.AddMatrixAnimation("Idle", wheel.get(), 0, 30);
    ASSERT_TRUE(controller.Start("Turn", 0.0f, -1, false, false));
    // 5 s at speed 1 is 2.5 loops, which leaves phase 0.5.
    SetClock(105.0);
    EXPECT_NEAR(0.5f, controller.GetAnimationPhase("Turn"), 1e-4f);

    // Speed of the running current animation changes at once; another one only stores it.
    controller.SetAnimationSpeed("Turn", 2.0f);
    EXPECT_EQ(2.0f, wheel->GetAnimationSpeed());
    controller.SetAnimationSpeed("Idle", 3.0f);
    EXPECT_EQ(2.0f, wheel->GetAnimationSpeed());
    EXPECT_EQ(3.0f, controller.FindAnimation("Idle")->speed);
    // 0.25 s at speed 2 adds 0.5 s of animation, a quarter of the 2 s loop, so the phase goes from
    // 0.5 to 0.75.
    SetClock(105.25);
    EXPECT_NEAR(0.75f, controller.GetAnimationPhase("Turn"), 1e-4f);

    // Stop freezes where it is and still counts as started.
    controller.Stop("Turn");
    SetClock(106.0);
    Sample(wheel.get());
    const float frozen = LocalZ(wheel.get());
    SetClock(107.0);
    Sample(wheel.get());
    EXPECT_EQ(frozen, LocalZ(wheel.get()));
    EXPECT_TRUE(controller.IsAnimationStarted("Turn"));

    // Unknown names are reported and answered with false, 0 or nothing.
    CSceneLogCapture log;
    EXPECT_FALSE(controller.Start("Missing", 0, 1, false, false));
    EXPECT_FALSE(controller.StartBlended("Missing", 1, 1, 0, false, false));
    controller.Stop("Missing");
    controller.SetAnimationSpeed("Missing", 1);
    EXPECT_FALSE(controller.IsAnimationStarted("Missing"));
    EXPECT_EQ(0.0f, controller.GetAnimationLength("Missing"));
    EXPECT_EQ(0.0f, controller.GetAnimationPhase("Missing"));
    // A default-built parameter set fails with its own wrong-parameters message, not the
    // no-such-name message.
    AnimationController::TStartParameters empty;
    EXPECT_FALSE(controller.Start(empty));
    const char* const lines[] = {
        "Error at function AnimationController::Start no animation with given name \"Missing\".\n",
        "Error at function AnimationController::StartBlended no animation with given name \"Missing\".\n",
        "Error at function AnimationController::Stop no animation with given name \"Missing\".\n",
        "Error at function AnimationController::SetAnimationSpeed no animation with given name \"Missing\".\n",
        "ERROR: At function AnimationController::IsAnimationStarted trying to get status of unknown animation "
        "\"Missing\".\n",
        "Error at function AnimationController::GetAnimationLength no animation with name \"Missing\".\n",
        "Error at function AnimationController::Start wrong animation parameters.\n",
    };
    for (const char* line : lines)
        EXPECT_EQ(1u, log.CountOf(line)) << line;
}

TEST_F(AnimationControllerTest, BlendingBetweenTwoAnimations)
{
    // Walk holds z from 1 to 2 over its keys; Run starts from wherever Walk left the object.
    std::unique_ptr<Object> body(Animated("Body", {0, 1000, 2000, 3000}, 0, 3000));
    AnimationController controller;
    controller.AddMatrixAnimation("Walk", body.get(), 0, 30);
    controller.AddMatrixAnimation("Run", body.get(), 60, 90);
    ASSERT_TRUE(controller.Start("Walk", 0.0f, -1, false, false));
    SetClock(100.5);
    Sample(body.get());
    EXPECT_NEAR(1.5f, LocalZ(body.get()), 1e-3f);

    // Blended over 0.2 s from z = 1.5 towards Run's next key (z = 4).
    AnimationController::TStartParameters run;
    run.name = "Run";
    run.loopCount = -1;
    run.blendTime = 0.2f;
    run.recursive = false;
    ASSERT_TRUE(controller.Start(run));
    EXPECT_EQ(controller.FindAnimation("Run"), controller.GetCurrentAnimation());
    // 0.1 s into the 0.2 s blend is halfway from 1.5 to 4, so z = 2.75.
    SetClock(100.6);
    Sample(body.get());
    EXPECT_NEAR(1.5f + 0.5f * (4.0f - 1.5f), LocalZ(body.get()), 1e-2f);
    // After the blend Run plays on its own: 0.1 s past the blend is z = 3.1.
    SetClock(100.8);
    Sample(body.get());
    EXPECT_NEAR(3.1f, LocalZ(body.get()), 1e-2f);

    // Mesh animations cannot blend.
    CSceneLogCapture log;
    GeomObject shape("Shape");
    controller.AddMeshAnimation("Morph", &shape, 0, 10);
    // The failed blended start leaves Run as the current animation.
    EXPECT_FALSE(controller.StartBlended("Morph", 0.5f, 1, 0, false, false));
    EXPECT_EQ(1u, log.CountOf("Error at function AnimationController::StartBlended impossible to start mesh "
                              "animation with blending.\n"));
    EXPECT_EQ(controller.FindAnimation("Run"), controller.GetCurrentAnimation());
}

TEST_F(AnimationControllerTest, SkeletalAnimationsShareOneModifierPerObject)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    // Two bones, the child offset 2 along X, and three boxes skinned to both bones and placed 3
    // along Y.
    Object* root = MakeBone("Bip01", TranslationMatrix(0, 0, 0), nullptr);
    Object* child = MakeBone("Bip01 Spine", TranslationMatrix(2, 0, 0), root);
    scene.AddObject(root);
    scene.AddObject(child);
    auto addBox = [&](const std::string& name) {
        GeomObject* box = new GeomObject(GeomRecord(name, BentBoxRecord("Bip01", "Bip01 Spine"),
                                                    TranslationMatrix(0, 3, 0)),
                                         &scene);
        box->MakeDynamic();
        scene.AddObject(box);
        box->UpdateWorldMatrix(TranslationMatrix(0, 0, 0));
        return box;
    };
    GeomObject* person = addBox("Person");
    GeomObject* other = addBox("Other");
    GeomObject* hardware = addBox("Hardware");
    // With hardware skinning on, this box takes no software modifier.
    hardware->SetEnableHardwareSkinning(true);

    {
        AnimationController controller;
        controller.AddSkeletalAnimation("Walk", 0, 30, &scene, "Bip01", "Person");
        controller.AddSkeletalAnimation("Run", 30, 60, &scene, "Bip01", "Person");
        controller.AddSkeletalAnimation("Swim", 0, 30, &scene, "Bip01", "Other");
        controller.AddSkeletalAnimation("Fly", 0, 30, &scene, "Bip01", "Hardware");
        // Walk and Run on Person share one modifier, and Other gets its own, so there are two
        // entries. Hardware adds none, yet Fly is still registered as skeletal.
        ASSERT_EQ(2u, controller.GetSkeletalAnimations().size());
        EXPECT_EQ(1, person->GetModifierCount());
        EXPECT_EQ(1, other->GetModifierCount());
        EXPECT_EQ(0, hardware->GetModifierCount());
        EXPECT_NE(controller.GetSkeletalAnimations()[0]->modifier, controller.GetSkeletalAnimations()[1]->modifier);
        EXPECT_EQ(AnimationController::KindSkeletal, controller.FindAnimation("Fly")->kind);
        // The target of a skeletal animation is the root bone object, not the mesh.
        EXPECT_EQ(root, controller.FindAnimation("Run")->target);

        // Set up at once; the local matrix is the identity, the world matrix kept; no culling.
        SkeletalAnimationModifierSSE* modifier = controller.GetSkeletalAnimations()[0]->modifier.get();
        EXPECT_TRUE(modifier->IsSetUp());
        EXPECT_EQ(2, modifier->GetBoneCount());
        ExpectMatrixNear(TranslationMatrix(0, 0, 0), person->GetLocalMatrix());
        ExpectMatrixNear(TranslationMatrix(0, 3, 0), person->GetWorldMatrix());
        EXPECT_FALSE(person->GetMesh(0)->m_bVisibilityTest);

        controller.EnableSkeletalAnimations(false);
        EXPECT_FALSE(modifier->IsEnabled());

        // An unknown mesh name and an unknown bone name each log one line and add nothing.
        controller.AddSkeletalAnimation("Lost", 0, 30, &scene, "Bip01", "Nobody");
        controller.AddSkeletalAnimation("Boneless", 0, 30, &scene, "NoBone", "Person");
        EXPECT_EQ(nullptr, controller.FindAnimation("Lost"));
        EXPECT_EQ(nullptr, controller.FindAnimation("Boneless"));
    }
    // The controller went out of scope just above, so these counts include its whole life.
    EXPECT_EQ(1u, log.CountOf("Error while adding animation no GeomObject with name \"Nobody\"\n"));
    EXPECT_EQ(1u, log.CountOf("Error while adding animation no object with name \"NoBone\"\n"));
    // Gone with the controller: the modifiers leave and culling returns.
    EXPECT_EQ(0, person->GetModifierCount());
    EXPECT_TRUE(person->GetMesh(0)->m_bVisibilityTest);
}

TEST_F(AnimationControllerTest, ScriptFormsTakeTheirArgumentsFromTheStack)
{
    CSceneLogCapture log;
    std::unique_ptr<Object> door(Animated("Door", {0, 1000, 2000}, 0, 2000));
    AnimationController controller;
    lua_State* L = luaL_newstate();
    // The stack holds name, start frame and end frame. The numbers are cut to 3 and 30, and all
    // three values are popped.
    lua_pushstring(L, "Open");
    lua_pushnumber(L, 3.7);
    lua_pushnumber(L, 30.9);
    controller.AddAnimation(L, door.get());
    EXPECT_EQ(0, lua_gettop(L));
    ASSERT_NE(nullptr, controller.FindAnimation("Open"));
    EXPECT_EQ(3, controller.FindAnimation("Open")->startFrame);
    EXPECT_EQ(30, controller.FindAnimation("Open")->endFrame);
    EXPECT_EQ(door.get(), controller.FindAnimation("Open")->target);

    // StartAnimation("Open", 1, true, false)
    lua_pushstring(L, "Open");
    lua_pushnumber(L, 1);
    lua_pushboolean(L, 1);
    lua_pushboolean(L, 0);
    controller.Start(L);
    EXPECT_EQ(0, lua_gettop(L));
    EXPECT_TRUE(controller.IsAnimationStarted("Open"));
    EXPECT_EQ(0u, log.CountOf("Error"));

    // A wrong type leaves values behind: both lines are logged.
    lua_pushstring(L, "Open");
    lua_pushstring(L, "one");
    lua_pushboolean(L, 1);
    lua_pushboolean(L, 0);
    controller.Start(L);
    EXPECT_EQ(1u, log.CountOf("Units Error: bad parameters at function AnimationController::Start\n"));
    EXPECT_EQ(1u, log.CountOf("ERROR: Function AnimationController:Start stack size error. \n"));
    EXPECT_EQ(1u, log.CountOf("       Stack size before 4 after 2\n"));
    // The stack is cleared so AddAnimation meets an empty stack; it logs bad parameters, and the
    // size stays 0.
    lua_settop(L, 0);
    controller.AddAnimation(L, door.get());
    EXPECT_EQ(1u, log.CountOf("Units Error: bad parameters at function AnimationController::AddAnimation\n"));
    EXPECT_EQ(1u, log.CountOf("       Stack size before 0 after 0\n"));
    lua_close(L);
}
