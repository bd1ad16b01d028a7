/*
 * Tests the scene Object class with gtest. It covers building objects from ScenePack records (slot
 * tables, re-timed keys, defaults, metadata), sampling matrix animations against a global clock
 * set by hand, editing and walking the hierarchy, clones, modifiers and billboard orientation. The
 * helpers build records whose key i is a translation to z = i + 1, so a sampled local _43 shows
 * which keys were blended and by how much. ClockFixture pins the clock at 100 s and clears the
 * billboard camera before each test, so an Advance argument is the elapsed animation time. Log
 * checks read g_Log only from a length saved just before the call.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Engine/Camera.h"
#include "Engine/Log.h"
#include "Engine/Object.h"
#include "Engine/ObjectModifier.h"
#include "Engine/Timer.h"
#include "Scene.pb.h"

namespace
{
// Objects read the fixed-step clock, moved by hand below.
const bool s_bTestingClock = (EnableTestingTimer(), true);

// The time is narrowed to float. Near 100 s one float step is about 7.6e-6 s, so clock moves
// smaller than that may not register at all.
void SetClock(double seconds)
{
    GetGlobalTimer()->SetTime(static_cast<float>(seconds));
}

// Moves the global clock forward from the object's animation start.
class ClockFixture : public ::testing::Test
{
protected:
    // Both hooks clear g_pBillboardCamera. Tests point it at a Camera on their own stack, and
    // leaving it set would hand the next test a dangling pointer.
    void SetUp() override
    {
        SetClock(100.0);
        g_pBillboardCamera = nullptr;
    }
    void TearDown() override { g_pBillboardCamera = nullptr; }
    // The clock is set absolutely, not moved cumulatively. Advance(0.05) followed by Advance(0.09)
    // leaves the clock at 100.09 s, 0.09 s after a start made at 100 s.
    void Advance(double seconds) { SetClock(100.0 + seconds); }
};

D3DXMATRIX Translation(float x, float y, float z)
{
    D3DXMATRIX m;
    D3DXMatrixTranslation(&m, x, y, z);
    return m;
}

// D3DXMATRIX converts to its 16 floats in row order _11.._44, so values 12 to 14 carry the
// translation. Positions past 16 get 99 as a filler that a correct cut would never show.
void SetMatrix(ScenePack::Matrix* record, const D3DXMATRIX& m, int count = 16)
{
    const float* values = m;
    for (int i = 0; i < count; ++i)
        record->add_values(i < 16 ? values[i] : 99.0f);
}

// A record with one key per time, key i translated to z = i + 1.
ScenePack::ObjectProperties Record(const std::string& name, const std::vector<int>& times, int end)
{
    ScenePack::ObjectProperties record;
    record.set_name(name);
    record.set_parentname("Scene Root");
    record.set_animtimestart(0);
    record.set_animtimeend(end);
    // Times are stored exactly as given, so repeated or non-increasing times reach the Object
    // unchanged. The start is always 0 and the end is passed separately from the last key time.
    for (size_t i = 0; i < times.size(); ++i)
    {
        auto* frame = record.add_matrixframe();
        frame->set_time(times[i]);
        SetMatrix(frame->mutable_matrix(), Translation(0, 0, static_cast<float>(i + 1)));
    }
    return record;
}

// _43 is the z translation in D3DX's row-vector layout. With Record's keys, z = 1 means key 0 and
// 2.5 means halfway between keys 1 and 2.
float LocalZ(Object& object)
{
    return object.GetLocalMatrix()._43;
}

// start must not exceed the current log length, or substr throws std::out_of_range. Reading from
// start keeps text left by earlier tests from matching.
std::string LogSince(size_t start)
{
    return g_Log.GetText().substr(start);
}

// Compares cell by cell and names the failing row and column. A tolerance of 0 passes only on
// exact equality.
void ExpectMatrixNear(const D3DXMATRIX& expected, const D3DXMATRIX& actual, float tolerance = 1e-4f)
{
    for (int r = 0; r < 4; ++r)
    {
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(expected.m[r][c], actual.m[r][c], tolerance) << "row " << r << " column " << c;
    }
}
}

// ---------------------------------------------------------------------------
// Construction from a record: slot table and re-timed keys

TEST(ObjectRecord, SlotTablesAndKeyTimes)
{
    // times and end are record values in milliseconds. slots is the expected slot table, step the
    // expected slot step in milliseconds, and keyTimes the expected per-key times in seconds.
    struct Case
    {
        std::vector<int> times;
        int end;
        std::vector<int> slots;
        float step;
        std::vector<float> keyTimes;
    };
    // The slot table has one entry per step from 0 through the end time. In row two, the entries
    // at 0, 100, 200 and 300 ms name keys 0, 1, 1 and 2, because 200 ms comes before key 2 at 300
    // ms.
    const Case cases[] = {
        {{0, 33, 66, 100}, 100, {0, 1, 2, 3}, 33.333332f, {0.0f, 0.033f, 0.067f, 0.1f}},
        {{0, 100, 300}, 300, {0, 1, 1, 2}, 100.0f, {0.0f, 0.1f, 0.3f}},
        // d = 34 still uses 30 keys per second but the step comes from the end time.
        {{0, 34}, 34, {0, 1}, 34.0f, {0.0f, 0.034f}},
        // 10 keys per second as the shipped packs write them.
        {{0, 99, 199, 300}, 300, {0, 1, 2, 3}, 100.0f, {0.0f, 0.1f, 0.2f, 0.3f}},
        // Key 0 stays at 0 whatever the first frame's time.
        {{50, 83, 116}, 66, {0, 1, 2}, 33.333332f, {0.0f, 0.033f, 0.067f}},
    };
    for (const Case& c : cases)
    {
        // SCOPED_TRACE is set after construction, so anything the constructor logs is not tagged
        // with the case.
        Object object(Record("Anim", c.times, c.end));
        SCOPED_TRACE(::testing::PrintToString(c.times));
        EXPECT_EQ(c.slots, object.GetSlotTable());
        EXPECT_FLOAT_EQ(c.step, object.GetSlotStep());
        ASSERT_EQ(c.keyTimes.size(), object.GetKeyTimes().size());
        for (size_t i = 0; i < c.keyTimes.size(); ++i)
            EXPECT_NEAR(c.keyTimes[i], object.GetKeyTimes()[i], 1e-6f) << "key " << i;
        EXPECT_TRUE(object.HasMatrixAnimation());
        // Construction copies key 0, whose z is 1, into the local matrix.
        EXPECT_FLOAT_EQ(1.0f, LocalZ(object)) << "the first key is the local matrix";
        // The last key is a translation to z equal to the key count, so this checks the key order
        // survived.
        EXPECT_FLOAT_EQ(static_cast<float>(c.times.size()), object.GetKeyMatrices().back()._43);
    }
}

TEST(ObjectRecord, DefaultsAndBillboardNames)
{
    // A record with a single key starts no animation, but it does set a frame time of 1/30 s and
    // the upright-billboard flag.
    Object plain(Record("Plain", {0}, 0));
    EXPECT_EQ("Plain", plain.GetName());
    EXPECT_EQ("Scene Root", plain.GetParentName());
    EXPECT_EQ(nullptr, plain.GetParent());
    // The type value is compared as it stands.
    EXPECT_EQ(3, plain.GetType());
    EXPECT_FLOAT_EQ(1.0f / 30.0f, plain.GetFrameTime());
    EXPECT_TRUE(plain.IsUprightBillboard());
    EXPECT_FALSE(plain.IsBillboard());
    EXPECT_FALSE(plain.HasMatrixAnimation());
    EXPECT_EQ(1u, plain.GetMatrixFrameCount());
    EXPECT_TRUE(plain.GetStartAnimationFromParent());
    EXPECT_TRUE(plain.GetMetadata().is_null());

    // The "bb3" prefix on a record-built object gives a camera-up billboard without any
    // SetBillboard call.
    Object cameraUp(Record("bb3Grass", {0}, 0));
    EXPECT_TRUE(cameraUp.IsBillboard());
    EXPECT_TRUE(cameraUp.IsCameraUpBillboard());

    // The scene, not the record, turns "bb_" and "bb2_" names into billboards.
    Object later(Record("bb_Tree", {0}, 0));
    EXPECT_FALSE(later.IsBillboard());

    // The name-only constructor leaves the record defaults unset: frame time 0, no upright flag
    // and no frames.
    Object byName("Root");
    EXPECT_FLOAT_EQ(0.0f, byName.GetFrameTime());
    EXPECT_FALSE(byName.IsUprightBillboard());
    EXPECT_EQ(0u, byName.GetMatrixFrameCount());
}

TEST(ObjectRecord, MatrixRecordsOfOtherLengthsAndMissingFrames)
{
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);

    // Longer records are cut to 16 values.
    ScenePack::ObjectProperties longer;
    longer.set_name("Long");
    SetMatrix(longer.add_matrixframe()->mutable_matrix(), Translation(1, 2, 3), 20);
    // Exact comparison shows that none of the four 99 fillers past value 16 reached the matrix.
    Object a(longer);
    ExpectMatrixNear(Translation(1, 2, 3), a.GetLocalMatrix(), 0.0f);

    // Shorter records keep the identity's values where they end.
    ScenePack::ObjectProperties shorter;
    shorter.set_name("Short");
    auto* values = shorter.add_matrixframe()->mutable_matrix();
    values->add_values(2.0f);
    values->add_values(0.5f);
    // The two values fill _11 and _12 in row order. Every other cell keeps the identity's value.
    Object b(shorter);
    D3DXMATRIX expected = identity;
    expected._11 = 2.0f;
    expected._12 = 0.5f;
    ExpectMatrixNear(expected, b.GetLocalMatrix(), 0.0f);

    // No frames at all: identity and no animation.
    ScenePack::ObjectProperties none;
    none.set_name("None");
    none.set_animtimeend(100);
    // An end time with no frames still produces no animation.
    Object c(none);
    ExpectMatrixNear(identity, c.GetLocalMatrix(), 0.0f);
    EXPECT_EQ(0u, c.GetMatrixFrameCount());
    EXPECT_FALSE(c.HasMatrixAnimation());
    // GetFirstMatrixFrame is dereferenced, so it must return a frame (identity at time 0) even
    // when the count is 0.
    ExpectMatrixNear(identity, c.GetFirstMatrixFrame()->matrix, 0.0f);
    EXPECT_EQ(0.0f, c.GetFirstMatrixFrame()->time);
    // Starting an object that has no keys leaves it not started.
    c.StartMatrixAnimation(0, 100, 0, 1, -1, false, false);
    EXPECT_FALSE(c.IsAnimationStarted(false));
}

TEST(ObjectRecord, TimesThatDoNotIncreaseDropTheAnimation)
{
    // Saves the log length so that only this constructor's output is searched.
    const size_t start = g_Log.GetText().size();
    // The repeated 33 ms time makes the sequence non-increasing. The object keeps only key 0 (z =
    // 1), drops the animation and logs an error naming itself.
    Object object(Record("Stuck", {0, 33, 33, 66}, 66));
    EXPECT_FALSE(object.HasMatrixAnimation());
    EXPECT_EQ(1u, object.GetMatrixFrameCount());
    EXPECT_FLOAT_EQ(1.0f, LocalZ(object));
    EXPECT_NE(std::string::npos, LogSince(start).find("Error: matrix frame times of object \"Stuck\""));
}

TEST(ObjectRecord, Metadata)
{
    ScenePack::ObjectProperties record = Record("Meta", {0}, 0);
    // Valid JSON is parsed into an object value that can be read by key.
    record.set_metadata("{\"sway\": 0.5, \"tags\": [\"a\"]}");
    Object object(record);
    ASSERT_TRUE(object.GetMetadata().is_object());
    EXPECT_DOUBLE_EQ(0.5, object.GetMetadata()["sway"].get<double>());

    // Invalid text (comments included) is logged and leaves no metadata.
    for (const char* text : {"{\"sway\": ", "{/* no */ \"a\": 1}"})
    {
        const size_t start = g_Log.GetText().size();
        // The same record is reused, so the name stays "Meta", which the log search relies on.
        record.set_metadata(text);
        Object bad(record);
        EXPECT_TRUE(bad.GetMetadata().is_null()) << text;
        EXPECT_NE(std::string::npos, LogSince(start).find("Error: metadata of object \"Meta\"")) << text;
    }

    // Assignment copies the value.
    Object copy("Copy");
    // copy was built from a name alone with null metadata; after assignment it must equal the
    // source's value.
    copy = object;
    EXPECT_EQ(object.GetMetadata(), copy.GetMetadata());
}

// ---------------------------------------------------------------------------
// Matrix animation

using ObjectAnimation = ClockFixture;

TEST_F(ObjectAnimation, SamplesBetweenKeys)
{
    Object object(Record("Anim", {0, 33, 66, 100}, 100));
    EXPECT_EQ(0.0f, object.GetAnimationTime());
    EXPECT_EQ(0.0f, object.GetAnimationPhase());
    // Judging by the tests below, the fifth argument is the loop count (-1 never stops), the sixth
    // starts descendants as well, and the seventh returns to the first key when the animation
    // ends.
    object.StartMatrixAnimation(0, 100, 0, 1, -1, false, false);
    EXPECT_TRUE(object.IsAnimationStarted(false));

    Advance(0.05);
    // The world matrix is local times parent. The parent's x of 10 shows up in _41 and the sampled
    // local z in _43.
    object.UpdateWorldMatrix(Translation(10, 0, 0));
    // Slot 1 holds key 1 (0.033 s); halfway to key 2 (0.067 s).
    EXPECT_NEAR(2.5f, LocalZ(object), 1e-3f);
    EXPECT_NEAR(10.0f, object.GetWorldMatrix()._41, 1e-6f);
    EXPECT_NEAR(2.5f, object.GetWorldMatrix()._43, 1e-3f);
    // 0.05 s is 50 ms into the 0 to 100 ms range, a phase of 50 / 100 = 0.5.
    EXPECT_NEAR(50.0f, object.GetAnimationTime(), 0.01f);
    EXPECT_NEAR(0.5f, object.GetAnimationPhase(), 1e-3f);

    // A clock that moves by 1e-5 s or less samples nothing.
    object.GetLocalMatrix()._43 = 42.0f;
    // This is only 5e-6 s past the previous update.
    Advance(0.050005);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    EXPECT_EQ(42.0f, LocalZ(object));

    // Speed scales the clock.
    object.SetAnimationSpeed(0.5f);
    EXPECT_FLOAT_EQ(0.5f, object.GetAnimationSpeed());
}

TEST_F(ObjectAnimation, LoopCounts)
{
    struct Case
    {
        int loops;
        bool returnToStart;
        double at;
        bool running;
        float z;
    };
    // Each pass lasts 100 ms. With 1 loop, 0.15 s is past the single pass. With -1 loops, 1.05 s
    // is 0.05 s into the eleventh pass, and with 2 loops 0.15 s is 0.05 s into the second pass.
    // Both give z = 2.5.
    const Case cases[] = {
        {1, false, 0.05, true, 2.5f},
        {1, false, 0.15, false, 4.0f},   // the end pose
        {1, true, 0.15, false, 1.0f},    // the start pose
        {0, false, 0.01, false, 4.0f},   // stops on the first sampled update
        {-1, false, 1.05, true, 2.5f},   // never stops
        {2, false, 0.15, true, 2.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "loops " << c.loops << " at " << c.at);
        // SetUp runs only once per test, so every case puts the clock back at 100 s before it
        // starts its object.
        SetClock(100.0);
        Object object(Record("Anim", {0, 33, 66, 100}, 100));
        object.StartMatrixAnimation(0, 100, 0, 1, c.loops, false, c.returnToStart);
        Advance(c.at);
        object.UpdateWorldMatrix(Translation(0, 0, 0));
        EXPECT_EQ(c.running, object.IsAnimationStarted(false));
        EXPECT_NEAR(c.z, LocalZ(object), 0.02f);
    }
}

TEST_F(ObjectAnimation, EndBeforeStartPlaysThroughTheLastKey)
{
    Object object(Record("Anim", {0, 33, 66, 100}, 100));
    // The start time (66 ms) is after the end time (33 ms).
    object.StartMatrixAnimation(66, 33, 0, 1, -1, false, false);
    // 66 ms + 17 ms = 83 ms of animation time.
    Advance(0.017);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    // 0.083 s lies halfway between key 2 (0.067) and key 3 (0.1).
    EXPECT_NEAR(3.5f, LocalZ(object), 0.03f);
    // 66 + 50 = 116 ms is past the last key at 100 ms, so the last key (z = 4) is held.
    Advance(0.05);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    EXPECT_FLOAT_EQ(4.0f, LocalZ(object));

    // A start so far past the last key that no time is left for a pass holds the last key.
    Object late(Record("Late", {0, 33, 66, 100}, 100));
    SetClock(100.0);
    late.StartMatrixAnimation(3000, 100, 0, 1, -1, false, false);
    Advance(0.05);
    late.UpdateWorldMatrix(Translation(0, 0, 0));
    EXPECT_FLOAT_EQ(4.0f, LocalZ(late));
    // The animation time stays at the requested start and the phase stays 0.
    EXPECT_FLOAT_EQ(3000.0f, late.GetAnimationTime());
    EXPECT_EQ(0.0f, late.GetAnimationPhase());
}

TEST_F(ObjectAnimation, EndTimeBeyondTheLastSlotStaysOnTheTable)
{
    // Keys 33 ms apart but an end time far beyond them.
    Object object(Record("Anim", {0, 33}, 1000));
    object.StartMatrixAnimation(0, 1000, 0, 1, -1, false, false);
    Advance(0.5);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    // 500 ms is far past key 1 at 33 ms, yet the sample is key 1's pose (z = 2), not something
    // read past the slot table.
    EXPECT_FLOAT_EQ(2.0f, LocalZ(object));
}

TEST_F(ObjectAnimation, Events)
{
    Object object(Record("Anim", {0, 33, 66, 100}, 100));
    std::vector<std::pair<intptr_t, float>> fired;
    Object* expectedTarget = &object;
    // The callback checks which object fired it and records the tag passed as data together with
    // the reported time.
    auto record = [&](void* data, Object* target, float time) {
        EXPECT_EQ(expectedTarget, target);
        fired.emplace_back(reinterpret_cast<intptr_t>(data), time);
    };
    object.AddAnimationEvent(0.02f, record, reinterpret_cast<void*>(1));
    object.AddAnimationEvent(0.08f, record, reinterpret_cast<void*>(2));
    object.AddAnimationEvent(0.095f, record, reinterpret_cast<void*>(3));
    object.AddAnimationEvent(0.5f, record, reinterpret_cast<void*>(4)); // outside the pass: never
    object.StartMatrixAnimation(0, 100, 0, 1, -1, false, false);

    Advance(0.05);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    ASSERT_EQ(1u, fired.size());
    EXPECT_EQ(1, fired[0].first);
    // Event 1 was set for 0.02 s, but the callback receives the sampled time 0.05 s.
    EXPECT_NEAR(0.05f, fired[0].second, 1e-5f);

    fired.clear();
    // The clock is now 0.09 s after the start. Only the 0.08 s event lies in (0.05, 0.09].
    Advance(0.09);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    ASSERT_EQ(1u, fired.size());
    EXPECT_EQ(2, fired[0].first);

    // The wrap: events after the last time and events up to the current time fire together.
    fired.clear();
    // 0.13 s wraps past the 0.1 s pass end. The 0.095 s event is left over from the old pass and
    // the 0.02 s event falls in the new one (0.03 s in). They are expected in the order 1 then 3.
    Advance(0.13);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    ASSERT_EQ(2u, fired.size());
    EXPECT_EQ(1, fired[0].first);
    EXPECT_EQ(3, fired[1].first);

    // No clock movement: nothing fires.
    fired.clear();
    // The clock is still at 0.13 s, the same as the previous update.
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    EXPECT_TRUE(fired.empty());

    // An event exactly at the sampled time fires.
    object.ClearAnimationEvents();
    Object exact(Record("Exact", {0, 33, 66, 100}, 100));
    // 0.0625 and 100.0625 are exact in binary float, so the elapsed time equals the event time
    // with no rounding.
    exact.AddAnimationEvent(0.0625f, record, reinterpret_cast<void*>(5));
    // The shared callback now has to see the second object as its target.
    expectedTarget = &exact;
    SetClock(100.0);
    exact.StartMatrixAnimation(0, 100, 0, 1, -1, false, false);
    SetClock(100.0625);
    exact.UpdateWorldMatrix(Translation(0, 0, 0));
    ASSERT_EQ(1u, fired.size());
    EXPECT_EQ(5, fired[0].first);
}

TEST_F(ObjectAnimation, RecursiveStartStopAndStartFromParent)
{
    Object root("Root");
    Object parent(Record("Parent", {0, 33, 66, 100}, 100));
    Object follower(Record("Follower", {0, 33, 66, 100}, 100));
    Object loner(Record("Loner", {0, 33, 66, 100}, 100));
    Object lonersChild(Record("LonersChild", {0, 33, 66, 100}, 100));
    root.AddChild(&parent);
    parent.AddChild(&follower);
    parent.AddChild(&loner);
    loner.AddChild(&lonersChild);
    // Opting loner out also keeps its own child from starting, so a recursive start skips the
    // whole subtree under an opted-out object.
    loner.SetStartAnimationFromParent(false, false);
    follower.SetStatic(true);

    parent.StartMatrixAnimation(0, 100, 0, 1, -1, true, false);
    EXPECT_TRUE(parent.IsAnimationStarted(false));
    EXPECT_TRUE(follower.IsAnimationStarted(false));
    EXPECT_FALSE(follower.IsStatic()) << "a start makes a static object dynamic";
    EXPECT_FALSE(loner.IsAnimationStarted(false));
    EXPECT_FALSE(lonersChild.IsAnimationStarted(false));
    // The true argument also asks about descendants: root itself is not running, but its children
    // are.
    EXPECT_TRUE(root.IsAnimationStarted(true));
    EXPECT_FALSE(root.IsAnimationStarted(false));

    Advance(0.05);
    root.UpdateHierarchy();
    EXPECT_NEAR(2.5f, parent.GetWorldMatrix()._43, 1e-3f);
    // The follower's world z is the parent's sampled 2.5 plus its own sampled 2.5.
    EXPECT_NEAR(5.0f, follower.GetWorldMatrix()._43, 1e-3f);

    // With these arguments the stop reaches the descendants, and the parent and the follower both
    // go back to key 0 (z = 1).
    parent.StopMatrixAnimation(true, true);
    EXPECT_FALSE(root.IsAnimationStarted(true));
    EXPECT_FLOAT_EQ(1.0f, LocalZ(parent));
    EXPECT_FLOAT_EQ(1.0f, LocalZ(follower));
}

TEST_F(ObjectAnimation, BlendedStart)
{
    Object object(Record("Anim", {0, 33, 66, 100}, 100));
    // This z of 10 is the pose the blend starts from.
    object.GetLocalMatrix()._43 = 10.0f;
    object.StartMatrixAnimationBlended(0, 100, 0, 1, 0.1f, -1, false, false);
    Advance(0.05);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    // Halfway from the captured matrix to the key after the start slot (z = 2).
    EXPECT_NEAR(6.0f, LocalZ(object), 1e-3f);

    // After the blend the clock goes back by the blend time and the animation proper runs.
    Advance(0.15);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    EXPECT_NEAR(2.5f, LocalZ(object), 1e-3f);

    // A blend below 5 ms is a plain start.
    Object plain(Record("Plain", {0, 33, 66, 100}, 100));
    plain.GetLocalMatrix()._43 = 10.0f;
    SetClock(100.0);
    // The 1 ms blend is below the 5 ms floor, so the captured z of 10 is ignored.
    plain.StartMatrixAnimationBlended(0, 100, 0, 1, 0.001f, -1, false, false);
    Advance(0.05);
    plain.UpdateWorldMatrix(Translation(0, 0, 0));
    EXPECT_NEAR(2.5f, LocalZ(plain), 1e-3f);
}

TEST_F(ObjectAnimation, ReversedAndEditedKeys)
{
    // The key gaps are 100 and 200 ms. Reversed, they become 200 then 100, giving key times 0, 0.2
    // and 0.3 s, and the last key (z = 3) comes first.
    Object object(Record("Anim", {0, 100, 300}, 300));
    object.SetReversed(true);
    EXPECT_TRUE(object.IsReversed());
    ASSERT_EQ(3u, object.GetKeyTimes().size());
    EXPECT_EQ(0.0f, object.GetKeyTimes()[0]);
    EXPECT_NEAR(0.2f, object.GetKeyTimes()[1], 1e-6f);
    EXPECT_NEAR(0.3f, object.GetKeyTimes()[2], 1e-6f);
    EXPECT_FLOAT_EQ(3.0f, object.GetKeyMatrices().front()._43);
    object.SetReversed(true);
    EXPECT_FLOAT_EQ(3.0f, object.GetKeyMatrices().front()._43) << "setting the same value changes nothing";

    // Clearing the frames also clears the reversed flag.
    object.ClearMatrixFrames();
    EXPECT_FALSE(object.IsReversed());
    EXPECT_EQ(0u, object.GetMatrixFrameCount());
    // AddMatrixFrame takes milliseconds, so the key at 250 ms becomes 0.25 s.
    object.AddMatrixFrame(0, Translation(0, 0, 7));
    object.AddMatrixFrame(250, Translation(0, 0, 8));
    EXPECT_EQ(2u, object.GetMatrixFrameCount());
    EXPECT_NEAR(0.25f, object.GetKeyTimes().back(), 1e-6f);
    EXPECT_FLOAT_EQ(7.0f, object.GetFirstMatrixFrame()->matrix._43);
}

// ---------------------------------------------------------------------------
// Hierarchy, clones and modifiers

TEST(ObjectHierarchy, AddChildMovesAndRemoveChild)
{
    Object a("A"), b("B"), c1("C1"), c2("C2");
    a.AddChild(&c1);
    a.AddChild(&c2);
    EXPECT_TRUE(a.HasChildren());
    EXPECT_EQ("A", c1.GetParentName());

    a.AddChild(&c1); // already a child: moves to the end
    ASSERT_EQ(2u, a.GetChildCount());
    EXPECT_EQ(&c2, a.GetChild(0));
    EXPECT_EQ(&c1, a.GetChild(1));
    EXPECT_EQ(nullptr, a.GetChild(2));

    b.AddChild(&c1); // leaves its former parent
    EXPECT_FALSE(a.HasChild(&c1));
    EXPECT_EQ(&b, c1.GetParent());
    EXPECT_EQ("B", c1.GetParentName());

    // RemoveChild on an object that is not a child leaves the child list as it was.
    a.RemoveChild(&c1); // not a child: nothing changes
    EXPECT_TRUE(a.HasChildren());
    EXPECT_EQ(1u, a.GetChildCount());
    a.RemoveChild(&c2);
    EXPECT_FALSE(a.HasChildren());
    EXPECT_EQ(&a, c2.GetParent()) << "removal leaves the child's parent pointer";
}

TEST(ObjectHierarchy, DescendantsOrderPrintingAndWorldMatrices)
{
    Object root("Root"), a("A"), b("B"), a1("A1"), b1("B1"), a11("A11");
    root.AddChild(&a);
    root.AddChild(&b);
    a.AddChild(&a1);
    b.AddChild(&b1);
    a1.AddChild(&a11);

    std::vector<std::string> names;
    // The walk lists a node's children in order and then goes into each child in turn. That yields
    // A and B, then A1 and its child A11, then B1.
    root.ForEachDescendant([&](Object* o) { names.push_back(o->GetName()); });
    EXPECT_EQ((std::vector<std::string>{"A", "B", "A1", "A11", "B1"}), names);

    const size_t start = g_Log.GetText().size();
    // Each depth level adds one tab before the name, and each name ends with a newline.
    root.PrintHierarchy("");
    const std::string text = LogSince(start);
    EXPECT_NE(std::string::npos, text.find("Root\n"));
    EXPECT_NE(std::string::npos, text.find("\t\tA11\n"));
    EXPECT_NE(std::string::npos, text.find("\tB\n"));

    root.SetLocalMatrix(Translation(100, 0, 0)); // the root's own matrices stay as they are
    a.SetLocalPosition(D3DXVECTOR3(1, 0, 0));
    a1.SetLocalPosition(D3DXVECTOR3(0, 2, 0));
    b.SetLocalPosition(D3DXVECTOR3(0, 0, 3));
    b.SetStatic(true);
    root.UpdateHierarchy();
    // The root's world x stays 0 even though its local x is 100, and a1's x is 1 rather than 101,
    // so the children never see the root's local matrix.
    EXPECT_FLOAT_EQ(0.0f, root.GetWorldMatrix()._41);
    EXPECT_FLOAT_EQ(1.0f, a1.GetWorldPosition()->x);
    EXPECT_FLOAT_EQ(2.0f, a1.GetWorldPosition()->y);
    EXPECT_FLOAT_EQ(0.0f, b.GetWorldPosition()->z) << "a static object keeps its world matrix";
    // a1 sits at (1, 2, 0), and its distance to (4, -2, 0) is sqrt(3² + 4²) = 5.
    EXPECT_NEAR(5.0f, a1.GetDistanceTo(4, -2, 0), 1e-3f);
    EXPECT_EQ(0.0f, a1.GetDistanceTo(1, 2, 0));
    // The local distance uses a1's own position (0, 2, 0), which is 2 from the origin.
    EXPECT_NEAR(2.0f, a1.GetLocalDistanceTo(0, 0, 0), 1e-3f);

    b.SetStatic(true);
    b1.SetStatic(true);
    // MakeDynamic clears the static flag down the subtree, so b1 is dynamic too.
    b.MakeDynamic();
    EXPECT_FALSE(b1.IsStatic());
}

TEST(ObjectHierarchy, ClonesShareKeysAndHangUnderTheSourcesParent)
{
    Object parent("Parent"), child("Child");
    Object source(Record("Source", {0, 33, 66, 100}, 100));
    parent.AddChild(&source);
    source.AddChild(&child);
    // This modifier only needs to exist so the test can show the clone does not copy it.
    struct Named : ObjectModifier
    {
        void Update(Object*) override {}
    } modifier;
    source.AddModifier(&modifier);

    // The clone is placed under the source's parent, right after the source. It takes none of the
    // source's children or modifiers.
    std::unique_ptr<Object> clone(new Object(source, "Clone"));
    // The test requires the clone's heap address to be a multiple of 16.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(clone.get()) % 16);
    EXPECT_EQ("Clone", clone->GetName());
    EXPECT_EQ(0u, clone->GetChildCount());
    EXPECT_EQ(0, clone->GetModifierCount());
    EXPECT_EQ(&parent, clone->GetParent());
    EXPECT_EQ(&source, parent.GetChild(0));
    EXPECT_EQ(clone.get(), parent.GetChild(1));
    EXPECT_TRUE(clone->SharesKeysWith(source));
    EXPECT_EQ(source.GetSlotTable(), clone->GetSlotTable());
    EXPECT_FLOAT_EQ(1.0f / 30.0f, clone->GetFrameTime());

    // The frame is added to the source while the keys are still shared, so the clone sees it too
    // (4 + 1 = 5).
    source.AddMatrixFrame(133, Translation(0, 0, 5));
    EXPECT_EQ(5u, clone->GetMatrixFrameCount());
    // After MakeMatrixFramesUnique the clone has its own keys, so the next frame added to the
    // source leaves its count at 5.
    clone->MakeMatrixFramesUnique();
    EXPECT_FALSE(clone->SharesKeysWith(source));
    source.AddMatrixFrame(166, Translation(0, 0, 6));
    EXPECT_EQ(5u, clone->GetMatrixFrameCount());
    // The clone is destroyed before the parent, so it is unlinked first to keep the parent from
    // holding a freed pointer.
    parent.RemoveChild(clone.get());
}

namespace
{
// Records each Update as "name@object". On its first Update it hands m_pDeferred to
// AddModifierDeferred, then clears it so the hand-off happens only once.
class RecordingModifier : public ObjectModifier
{
public:
    RecordingModifier(std::string name, std::vector<std::string>* calls)
        : m_strName(std::move(name))
        , m_pCalls(calls)
    {
    }
    void Update(Object* object) override
    {
        m_pCalls->push_back(m_strName + "@" + object->GetName());
        if (m_pDeferred)
        {
            object->AddModifierDeferred(m_pDeferred);
            m_pDeferred = nullptr;
        }
    }
    std::string GetName() override { return m_strName; }

    // Public so the test can arm the deferred hand-off before an update.
    ObjectModifier* m_pDeferred = nullptr;

private:
    std::string m_strName;
    std::vector<std::string>* m_pCalls;
};

// Overrides only Update, so GetName falls back to the base implementation.
class Unnamed : public ObjectModifier
{
public:
    void Update(Object*) override {}
};
}

TEST(ObjectHierarchy, Modifiers)
{
    std::vector<std::string> calls;
    RecordingModifier first("First", &calls), second("Second", &calls), late("Late", &calls),
        again("First", &calls);
    Unnamed unnamed;
    // The base GetName returns "Undefined".
    EXPECT_EQ("Undefined", unnamed.GetName());

    Object root("Root"), child("Child");
    root.AddChild(&child);
    root.AddModifier(&first);
    root.AddModifier(&second);
    child.AddModifier(&again);
    first.m_pDeferred = &late;

    // Late is added during this pass but does not run until the next one, even though it already
    // counts as modifier 2 when the pass ends.
    root.UpdateHierarchy();
    EXPECT_EQ((std::vector<std::string>{"First@Root", "Second@Root", "First@Child"}), calls);
    EXPECT_EQ(3, root.GetModifierCount());
    EXPECT_EQ(&late, root.GetModifier(2));
    EXPECT_EQ(nullptr, root.GetModifier(3));
    // Indexes below 0 or at the count or above return null.
    EXPECT_EQ(nullptr, root.GetModifier(-1));

    calls.clear();
    root.UpdateHierarchy();
    EXPECT_EQ((std::vector<std::string>{"First@Root", "Second@Root", "Late@Root", "First@Child"}), calls);

    // again shares the name "First", so FindModifier's second argument picks the n-th match in
    // list order.
    root.AddModifier(&again);
    EXPECT_EQ(&first, root.FindModifier("First"));
    EXPECT_EQ(&again, root.FindModifier("First", 1));
    EXPECT_EQ(nullptr, root.FindModifier("First", 2));
    EXPECT_EQ(nullptr, root.FindModifier("Missing"));
    // Removing modifier 0 shifts the rest down by one.
    root.RemoveModifier(&first);
    EXPECT_EQ(&second, root.GetModifier(0));
}

// ---------------------------------------------------------------------------
// Billboards

using ObjectBillboard = ClockFixture;

TEST_F(ObjectBillboard, NothingChangesWithoutACamera)
{
    // All three billboard setups are tried with no camera set. In each, the world matrix must be
    // exactly local times parent.
    for (const char* name : {"bb3Grass", "Upright", "Facing"})
    {
        Object object(Record(name, {0}, 0));
        object.SetBillboard(true);
        if (std::string(name) == "Facing")
            object.ClearUprightBillboard();
        D3DXMATRIX rotation;
        D3DXMatrixRotationZ(&rotation, 0.3f);
        object.SetLocalMatrix(rotation * Translation(1, 2, 3));
        object.UpdateWorldMatrix(Translation(10, 0, 0));
        // Rotation, then translation (1, 2, 3), then the parent's +10 in x.
        ExpectMatrixNear(rotation * Translation(11, 2, 3), object.GetWorldMatrix(), 1e-5f);
    }
}

TEST_F(ObjectBillboard, UprightTurnsAboutZTowardsTheCamera)
{
    Camera camera("Camera");
    camera.SetWorldMatrix(Translation(10, 0, 5));
    g_pBillboardCamera = &camera;

    // The "bb_" name needs SetBillboard here, since construction from a record does not make it a
    // billboard.
    Object object(Record("bb_Tree", {0}, 0));
    object.SetBillboard(true);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    const D3DXMATRIX& w = object.GetWorldMatrix();
    // Local Y points to the camera in the XY plane, local X to its right-hand side; Z stays.
    D3DXMATRIX expected(0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1);
    ExpectMatrixNear(expected, w);
}

TEST_F(ObjectBillboard, FacingKeepsScaleAndPosition)
{
    Camera camera("Camera");
    // At (0, -10, 0) looking along +Y with its up axis along +Z: view up column (0, 0, 1).
    camera.SetWorldMatrix(D3DXMATRIX(1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, -10, 0, 1));
    g_pBillboardCamera = &camera;

    Object object("bb2_Sprite");
    object.SetBillboard(true);
    D3DXMATRIX scaling, rotation;
    D3DXMatrixScaling(&scaling, 2, 2, 2);
    D3DXMatrixRotationZ(&rotation, 1.0f);
    // The rotation about Z is replaced by the camera-facing axes, while the uniform scale of 2
    // survives.
    object.SetLocalMatrix(scaling * rotation);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    // X = D x up = (-1, 0, 0), Y axis to the camera, Z = X x D = (0, 0, 1); scale 2 kept.
    D3DXMATRIX expected(-2, 0, 0, 0, 0, -2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1);
    ExpectMatrixNear(expected, object.GetWorldMatrix());
}

TEST_F(ObjectBillboard, CameraUpFollowsTheViewUpAxis)
{
    Camera camera("Camera");
    camera.SetWorldMatrix(Translation(0, 0, 10));
    D3DXMATRIX view;
    D3DXMatrixIdentity(&view); // up column (0, 1, 0)
    camera.SetView(view);
    g_pBillboardCamera = &camera;

    // "bb3Grass" becomes a billboard at construction, so no SetBillboard call is made.
    Object object(Record("bb3Grass", {0}, 0));
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    // U = (0, 1, 0): R = Z x U = (-1, 0, 0), U' = Z x R = (0, -1, 0).
    D3DXMATRIX expected(-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1);
    ExpectMatrixNear(expected, object.GetWorldMatrix());
}

TEST(ObjectUtilities, LerpDecomposeAndPrint)
{
    D3DXMATRIX a = Translation(0, 0, 0), b = Translation(10, 20, 30), out;
    // The interpolation is per element: 0.25 × (10, 20, 30) = (2.5, 5, 7.5).
    LerpMatrix(&out, a, b, 0.25f);
    ExpectMatrixNear(Translation(2.5f, 5, 7.5f), out, 1e-6f);

    D3DXMATRIX scaling, rotation;
    D3DXMatrixScaling(&scaling, 2, 3, 4);
    D3DXMatrixRotationZ(&rotation, 0.5f);
    D3DXVECTOR3 scale, translation;
    D3DXMATRIX pureRotation;
    // The per-axis scales of 2, 3 and 4 must come back out despite the rotation about Z.
    DecomposeMatrix(rotation * scaling * Translation(1, 2, 3), &scale, &pureRotation, &translation);
    EXPECT_NEAR(2.0f, scale.x, 1e-5f);
    EXPECT_NEAR(3.0f, scale.y, 1e-5f);
    EXPECT_NEAR(4.0f, scale.z, 1e-5f);
    EXPECT_NEAR(3.0f, translation.z, 1e-6f);

    const size_t start = g_Log.GetText().size();
    PrintMatrix(&g_Log, Translation(1, 2, 3));
    // PrintMatrix writes each row with six decimals, and the translation row is matched here.
    EXPECT_NE(std::string::npos, LogSince(start).find("1.000000 2.000000 3.000000 1.000000\n"));
}

// Keys far apart in time: a slot per step would take gigabytes; they are found by their times.
TEST_F(ObjectAnimation, KeysFarApartAreFoundByTime)
{
    // The table holds at most 4096 slots and 64 per key: 4 keys 1 ms apart with the last at
    // 4300 ms keep theirs, at 5000 ms they do not. Checked first, so that a missing limit fails
    // here instead of reserving gigabytes below.
    const struct
    {
        int last;
        size_t slots;
    } limits[] = {{4300, 4301}, {5000, 0}};
    for (const auto& limit : limits)
    {
        Object object(Record("Limit", {0, 1, 2, limit.last}, limit.last));
        ASSERT_EQ(limit.slots, object.GetSlotTable().size()) << limit.last;
        ASSERT_EQ(4u, object.GetKeyTimes().size());
        EXPECT_NEAR(limit.last * 0.001f, object.GetKeyTimes()[3], 1e-3f) << limit.last;
    }

    // The last key is at 2,000,000 s, while the first three are 1 ms apart.
    Object object(Record("Far", {0, 1, 2, 2000000002}, 2000000002));
    EXPECT_TRUE(object.GetSlotTable().empty());
    ASSERT_EQ(4u, object.GetKeyTimes().size());
    EXPECT_NEAR(0.002f, object.GetKeyTimes()[2], 1e-6f);
    EXPECT_NEAR(2000000.0f, object.GetKeyTimes()[3], 1.0f);
    object.StartMatrixAnimation(0, 2000000002, 0, 1, -1, false, false);
    // 1.5 ms lies halfway between keys 1 and 2, so z = 2.5.
    Advance(0.0015);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    EXPECT_NEAR(2.5f, LocalZ(object), 1e-2f);
    // 1,000,000 s lies halfway between the key at 0.002 s and the one at 2,000,000 s, so z = 3.5.
    Advance(1000000.0);
    object.UpdateWorldMatrix(Translation(0, 0, 0));
    EXPECT_NEAR(3.5f, LocalZ(object), 1e-2f);

    // Keys a little apart keep their table.
    Object closer(Record("Closer", {0, 33, 66, 10000}, 10000));
    // 301 entries matches 33.3 ms steps from 0 through 10000 ms (300 steps plus one).
    EXPECT_EQ(301u, closer.GetSlotTable().size());
}

// Wide trees put more objects on the walk's stack than it holds in place: the order stays
// parents before children, children in order.
TEST(ObjectHierarchy, WideTreesAreWalkedInOrder)
{
    // The widths fall on both sides of 64 and well past it.
    for (const int width : {3, 63, 64, 65, 200})
    {
        Object root("Root");
        std::vector<std::unique_ptr<Object>> children, grandchildren;
        std::vector<std::string> expected;
        for (int i = 0; i < width; ++i)
        {
            children.emplace_back(new Object(("C" + std::to_string(i)).c_str()));
            grandchildren.emplace_back(new Object(("G" + std::to_string(i)).c_str()));
            root.AddChild(children.back().get());
            children.back()->AddChild(grandchildren.back().get());
            expected.push_back(children.back()->GetName());
        }
        // Expected order: all children in order, then all grandchildren in order.
        for (const auto& grandchild : grandchildren)
            expected.push_back(grandchild->GetName());

        std::vector<std::string> names;
        root.ForEachDescendant([&](Object* o) { names.push_back(o->GetName()); });
        EXPECT_EQ(expected, names) << width;
        // The speed must reach the first and the last grandchild, so it spreads through the whole
        // tree.
        root.SetAnimationSpeed(0.25f);
        EXPECT_FLOAT_EQ(0.25f, grandchildren.back()->GetAnimationSpeed()) << width;
        EXPECT_FLOAT_EQ(0.25f, grandchildren.front()->GetAnimationSpeed()) << width;
    }
}

// A chain of parents deeper than a small stack allows to recurse: every walk of the hierarchy
// reaches the bottom on a thread of 256 KB of stack.
TEST_F(ObjectAnimation, DeepChainsAreWalkedWithoutRecursion)
{
    // Holds the chain and every result the worker thread writes. The main thread reads them only
    // after the thread has finished.
    struct TWalk
    {
        std::vector<std::unique_ptr<Object>> chain;
        float bottomX = 0.0f;
        int descendants = 0;
        bool bottomStatic = true, bottomStarted = false, topStarted = true, bottomStartedAlone = false;
        float bottomSpeed = 0.0f;

        // Runs each hierarchy walk once from the top of the chain and records what the bottom link
        // ended up with.
        static DWORD WINAPI Run(void* data)
        {
            TWalk& walk = *static_cast<TWalk*>(data);
            Object& top = *walk.chain.front();
            Object& bottom = *walk.chain.back();
            top.UpdateHierarchy();
            // Each link is a translation of 1 in x, and the top's own matrix is not applied, so
            // the bottom sits at depth - 1.
            walk.bottomX = bottom.GetWorldMatrix()._41;
            top.ForEachDescendant([&walk](Object*) { ++walk.descendants; });
            for (auto& link : walk.chain)
                link->SetStatic(true);
            top.MakeDynamic();
            walk.bottomStatic = bottom.IsStatic();
            top.SetStartAnimationFromParent(true, true);
            top.StartMatrixAnimation(0, 100, 0, 1, -1, true, false);
            walk.bottomStarted = bottom.IsAnimationStarted(false);
            top.SetAnimationSpeed(0.5f);
            walk.bottomSpeed = bottom.GetAnimationSpeed();
            top.StopMatrixAnimation(true, false);
            walk.topStarted = top.IsAnimationStarted(true);
            bottom.StartMatrixAnimation(0, 100, 0, 1, -1, false, false);
            // Only the bottom link is started. A recursive check from the top must reach it
            // through every level.
            walk.bottomStartedAlone = top.IsAnimationStarted(true);
            return 0;
        }
    } walk;
    const int depth = 100000;
    walk.chain.reserve(depth);
    for (int i = 0; i < depth; ++i)
    {
        walk.chain.emplace_back(new Object(Record("Link", {0, 33, 66, 100}, 100)));
        // Replaces the key-0 pose set at construction with a plain x translation of 1.
        walk.chain.back()->GetLocalMatrix() = Translation(1, 0, 0);
        if (i > 0)
            walk.chain[i - 1]->AddChild(walk.chain.back().get());
    }
    // With STACK_SIZE_PARAM_IS_A_RESERVATION, 256 KB is the thread's reserved stack size rather
    // than its initial commit.
    HANDLE thread = CreateThread(nullptr, 256 * 1024, TWalk::Run, &walk, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(nullptr, thread);
    // Waits up to 120 s for the walks over 100000 objects.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 120000));
    // The code starts non-zero, so the test passes only if the thread actually returned 0.
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    ASSERT_EQ(0u, code);
    // 99999 is exact in float, and summing whole numbers of 1 stays exact below 2^24.
    EXPECT_FLOAT_EQ(float(depth - 1), walk.bottomX);
    EXPECT_EQ(depth - 1, walk.descendants);
    EXPECT_FALSE(walk.bottomStatic);
    EXPECT_TRUE(walk.bottomStarted);
    EXPECT_FLOAT_EQ(0.5f, walk.bottomSpeed);
    EXPECT_FALSE(walk.topStarted);
    EXPECT_TRUE(walk.bottomStartedAlone);
}
