/*
 * Drives TuningControl through its public calls and checks what each call leaves behind: dotted
 * paths that create missing leaves, defaults and the used flag, links of one to five values and
 * the order their handlers run, owner-tagged links, and name-remap rules that move links and
 * expand captured groups under a work limit. Values are loaded with m_pLoader->ParseLine(line, 2)
 * or written through the pointer GetValuePtr returns. Recorder is both the change handler and the
 * maker of link handlers, so every call lands in one vector and a test can compare the whole
 * sequence at once.
 */
#include "TuningTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace
{
typedef TuningControl TC;

// One recorded callback: the handler's name and the arguments it got. Equality on both lets
// EXPECT_EQ compare whole vectors of calls.
struct Call
{
    std::string name;
    std::vector<float> values;
    bool operator==(const Call& other) const
    {
        return name == other.name && values == other.values;
    }
};

// Lets gtest print a Call in failure messages. For example, {"color", {0.25, 0, 0.75}} prints as
// color(0.25 0 0.75 ).
std::ostream& operator<<(std::ostream& out, const Call& call)
{
    out << call.name << "(";
    for (float v : call.values)
        out << v << " ";
    return out << ")";
}

// OnChange and the handlers made by One and Three all append to calls in the order they run.
// OnChange prefixes its path with "change:" so a test can tell it apart from a link. The handlers
// capture this, so a Recorder must outlive every call made to them.
class Recorder : public TC::CChangeHandler
{
public:
    void OnChange(const std::string& path, const float& value) override
    {
        calls.push_back({"change:" + path, {value}});
    }

    TC::Handler1 One(const std::string& name)
    {
        return [this, name](float a) { calls.push_back({name, {a}}); };
    }

    TC::Handler3 Three(const std::string& name)
    {
        return [this, name](float a, float b, float c) { calls.push_back({name, {a, b, c}}); };
    }

    std::vector<Call> calls;
};
}

// GetValuePtr on a missing path creates the leaf with 0 and the branches above it. Exists answers
// only for leaves, so the branch A.B reads false though FindBranchByPath finds it.
TEST(TuningControlTest, LookupCreatesLeavesWithZero)
{
    TuningControl control;
    float* value = control.GetValuePtr("A.B.C");
    EXPECT_FLOAT_EQ(0.0f, *value);
    EXPECT_TRUE(control.Exists("A.B.C"));
    EXPECT_FALSE(control.Exists("A.B"));
    EXPECT_NE(nullptr, control.GetRoot().FindBranchByPath(Parts("A.B")));

    // Splitting keeps empty parts: two dots in a row give an empty name between them.
    EXPECT_EQ(std::vector<std::string>({"a", "", "b"}), SplitTuningPath("a..b"));
}

// A dotted path names the leaf its split parts name: empty parts, a branch or a leaf in the
// middle, names longer than the lookup's scratch text. A missing leaf is made there, and found
// there the next time.
TEST(TuningControlTest, PathsNameTheLeafOfTheirParts)
{
    TuningControl control;
    const std::string longName(100, 'n');
    // Two loaded leaves whose values, 2 and 7, must survive all the lookups below.
    ASSERT_TRUE(control.m_pLoader->ParseLine("Pond.All.ProjectionScale.x 2", 2));
    ASSERT_TRUE(control.m_pLoader->ParseLine("Pond." + longName + ".x 7", 2));
    // Besides the two loaded leaves: a branch, a path one part below a leaf, a change of case,
    // empty parts at the start, middle and end, the empty path, a missing sibling and a new long
    // path.
    const std::string paths[] = {"Pond.All.ProjectionScale.x", "Pond." + longName + ".x", "Pond.All",
                                 "Pond.All.ProjectionScale.x.y", "pond.All.ProjectionScale.x", "A..B", ".Lead",
                                 "Trail.", "", ".", "Pond.All.ProjectionScale.y", "New." + longName};
    // Round 0 may create leaves. Round 1 requires that every path now resolves to the leaf created
    // or found in round 0.
    for (int round = 0; round < 2; ++round)
        for (const std::string& path : paths)
        {
            // The leaf reached through the split parts is the reference, and Exists must agree
            // with it before GetValuePtr possibly creates it.
            TC::CLeaf* split = control.GetRoot().FindLeafByPath(SplitTuningPath(path));
            EXPECT_EQ(split != nullptr, control.Exists(path)) << path;
            EXPECT_TRUE(round == 0 || split) << path;
            float* value = control.GetValuePtr(path);
            TC::CLeaf* made = control.GetRoot().FindLeafByPath(SplitTuningPath(path));
            ASSERT_NE(nullptr, made) << path;
            // A leaf that already existed must be returned, not replaced, and the pointer must be
            // its first value's storage.
            EXPECT_TRUE(!split || split == made) << path;
            EXPECT_EQ(&made->GetValueList().front().m_fValue, value) << path;
            // The leaf exists by now, so the default 1.0 is not applied and the same address comes
            // back.
            EXPECT_EQ(value, control.GetValuePtrWithDefault(1.0f, path.c_str())) << path;
        }
    EXPECT_FLOAT_EQ(2.0f, *control.GetValuePtr("Pond.All.ProjectionScale.x"));
    EXPECT_FLOAT_EQ(7.0f, *control.GetValuePtr("Pond." + longName + ".x"));
    // The sibling y created during the loop holds 0, while the loaded leaves kept their values.
    EXPECT_FLOAT_EQ(0.0f, *control.GetValuePtr("Pond.All.ProjectionScale.y"));
}

TEST(TuningControlTest, DefaultsApplyOnlyToMissingLeaves)
{
    TuningControl control;
    ASSERT_TRUE(control.m_pLoader->ParseLine("Loaded 7", 2));
    // A loaded leaf ignores the default, so 7 stays.
    EXPECT_FLOAT_EQ(7.0f, *control.GetValuePtrWithDefault(3.0f, "Loaded"));
    EXPECT_FLOAT_EQ(3.0f, *control.GetValuePtrWithDefault(3.0f, "Fresh"));
    // The second call finds Fresh already made with 3, so 9 is ignored.
    EXPECT_FLOAT_EQ(3.0f, *control.GetValuePtrWithDefault(9.0f, "Fresh"));
    // Neither creating a leaf with a default nor reading one sets the modified flag.
    EXPECT_FALSE(control.IsModified());

    // GetValues on a missing path makes an array leaf holding a single 0.
    std::vector<float> values = control.GetValues("NewArray");
    EXPECT_EQ(std::vector<float>({0.0f}), values);
    EXPECT_TRUE(control.GetRoot().FindLeaf("NewArray")->IsArray());
}

TEST(TuningControlTest, ReadingMarksTheLeafUsed)
{
    TuningControl control;
    // A leading '#' loads the leaf as unused. The first read through GetValuePtr clears that and
    // marks its value used.
    ASSERT_TRUE(control.m_pLoader->ParseLine("#Old 1", 2));
    TC::CLeaf* leaf = control.GetRoot().FindLeaf("Old");
    EXPECT_TRUE(leaf->IsUnused());
    control.GetValuePtr("Old");
    EXPECT_FALSE(leaf->IsUnused());
    EXPECT_TRUE(leaf->GetValueList()[0].m_bUsed);
}

TEST(TuningControlTest, ThreeValueLinkCallsOnBindNotifyAndNotifyAll)
{
    TuningControl control;
    Recorder recorder;
    *control.GetValuePtr("Shadow.Color.R") = 0.25f;
    *control.GetValuePtr("Shadow.Color.B") = 0.75f;

    // Binding calls the handler at once with the current values: R is 0.25, G is created as 0, and
    // B is 0.75.
    control.AddParameterLink3("Shadow.Color.R", "Shadow.Color.G", "Shadow.Color.B", recorder.Three("color"));
    ASSERT_EQ(1u, recorder.calls.size());
    EXPECT_EQ((Call{"color", {0.25f, 0.0f, 0.75f}}), recorder.calls[0]);

    // Written through its address: nobody is told.
    *control.GetValuePtr("Shadow.Color.G") = 0.5f;
    EXPECT_EQ(1u, recorder.calls.size());

    // Notify runs the links stored under that path and reads the values stored now.
    control.Notify("Shadow.Color.G");
    ASSERT_EQ(2u, recorder.calls.size());
    EXPECT_EQ((Call{"color", {0.25f, 0.5f, 0.75f}}), recorder.calls[1]);

    control.NotifyAll();
    // NotifyAll calls a three-value link once for each path it stands under: 2 + 3 = 5.
    EXPECT_EQ(5u, recorder.calls.size());

    // A path with no leaf calls nothing and, unlike GetValuePtr, creates no leaf.
    control.Notify("Shadow.Color.Unknown");
    EXPECT_EQ(5u, recorder.calls.size());
    EXPECT_FALSE(control.Exists("Shadow.Color.Unknown"));
}

TEST(TuningControlTest, OneValueLinksInOrderAndNotifyChange)
{
    TuningControl control;
    Recorder recorder;
    // With a change handler set, NotifyChange calls it before the links.
    control.SetChangeHandler(&recorder);
    // Binding to a missing path creates the leaf, as GetValuePtr does.
    control.AddParameterLink("Missing.Value", recorder.One("first"));
    EXPECT_TRUE(control.Exists("Missing.Value"));
    control.AddParameterLink("Missing.Value", recorder.One("second"));
    control.AddParameterLink2("Missing.Value", "Other", [&](float a, float b) {
        recorder.calls.push_back({"pair", {a, b}});
    });
    // Drops the calls made on binding so that only the notification is compared.
    recorder.calls.clear();

    // The one-value links get the 4 passed in, in the order they were added. The two-value link
    // receives 0 and 0 rather than the 4.
    control.NotifyChange(4.0f, "Missing.Value");
    std::vector<Call> expected = {
        {"change:Missing.Value", {4.0f}}, {"first", {4.0f}}, {"second", {4.0f}}, {"pair", {0.0f, 0.0f}}};
    EXPECT_EQ(expected, recorder.calls);

    // Handlers see values changed by the handlers called before them.
    recorder.calls.clear();
    float* value = control.GetValuePtr("Missing.Value");
    // This fourth one-value link writes 2 into the same leaf and records nothing.
    control.AddParameterLink("Missing.Value", [value](float) { *value = 2.0f; });
    recorder.calls.clear();
    *value = 1.0f;
    // Notify calls no change handler, so only first, second and pair are recorded. All one-value
    // links, the writer included, run before the two-value link, so pair sees 2 although first saw
    // 1.
    control.Notify("Missing.Value");
    ASSERT_EQ(3u, recorder.calls.size());
    EXPECT_EQ((Call{"first", {1.0f}}), recorder.calls[0]);
    EXPECT_EQ((Call{"pair", {2.0f, 0.0f}}), recorder.calls[2]);
    control.NotifyAll();
    // NotifyAll keeps the same order: the last call is again pair, after the writer has run.
    EXPECT_EQ((Call{"pair", {2.0f, 0.0f}}), recorder.calls.back());
}

TEST(TuningControlTest, FiveValueLinkAndRemoval)
{
    TuningControl control;
    int five = 0, four = 0, one = 0;
    // Each link below is called once on binding. The five-value link stands under five paths and
    // the four-value one under four.
    control.AddParameterLink5("p.a", "p.b", "p.c", "p.d", "p.e", [&](float, float, float, float, float) { ++five; });
    control.AddParameterLink4("p.a", "p.b", "q.c", "q.d", [&](float, float, float, float) { ++four; });
    control.AddParameterLink("p.a", [&](float) { ++one; });
    EXPECT_EQ(1, five);
    control.NotifyAll();
    // NotifyAll adds one call per path: 1 + 5 = 6 for the five-value link and 1 + 4 for the
    // four-value one.
    EXPECT_EQ(6, five);
    EXPECT_EQ(1 + 4, four);

    // The argument is a regular expression over full paths: p.a and p.b match, q.c and q.d do not.
    control.RemoveParameterLinks("p\\..*");
    five = four = one = 0;
    control.NotifyAll();
    EXPECT_EQ(5, five); // the five-value table is left alone
    EXPECT_EQ(2, four); // still stored under q.c and q.d
    EXPECT_EQ(0, one);
}

TEST(TuningControlTest, OwnedLinksAreCountedAndDroppedByOwner)
{
    TuningControl control;
    int mine = 0, theirs = 0;
    // Only the addresses serve as owner tags; the two ints are distinct objects though equal in
    // value.
    const int owner = 0, other = 0;
    control.AddParameterLink("w.a", TuningControl::Owned(&owner, [&](float) { ++mine; }));
    control.AddParameterLink2("w.a", "w.b", TuningControl::Owned(&owner, [&](float, float) { ++mine; }));
    control.AddParameterLink3("w.a", "w.b", "w.c", TuningControl::Owned(&owner, [&](float, float, float) { ++mine; }));
    control.AddParameterLink4("w.a", "w.b", "w.c", "w.d",
                              TuningControl::Owned(&owner, [&](float, float, float, float) { ++mine; }));
    control.AddParameterLink("w.a", TuningControl::Owned(&other, [&](float) { ++theirs; }));
    // An untagged link, counted under no owner.
    control.AddParameterLink("w.a", [&](float) { ++theirs; });
    EXPECT_EQ(4, mine) << "owned handlers are called at once like any other";
    // A link of N values stands under each of its N paths.
    EXPECT_EQ(1u + 2u + 3u + 4u, control.CountOwnedParameterLinks(&owner));
    EXPECT_EQ(1u, control.CountOwnedParameterLinks(&other));

    control.RemoveOwnedParameterLinks(&owner);
    EXPECT_EQ(0u, control.CountOwnedParameterLinks(&owner));
    mine = theirs = 0;
    control.Notify("w.a");
    EXPECT_EQ(0, mine);
    EXPECT_EQ(2, theirs) << "links of other owners and untagged links stay";
}

TEST(TuningControlTest, RemapMovesExistingOneValueLinks)
{
    TuningControl control;
    Recorder recorder;
    *control.GetValuePtr("Scene.lampglass_12.Alpha") = 0.3f;
    // Two links on a path the rule below matches, and one on a path it does not match, because
    // Scene.Other has no glass_ part.
    control.AddParameterLink("Scene.lampglass_12.Alpha", recorder.One("lamp"));
    control.AddParameterLink("Scene.lampglass_12.Alpha", recorder.One("lamp2"));
    control.AddParameterLink("Scene.Other", recorder.One("other"));
    recorder.calls.clear();

    // Adding the rule moves existing one-value links from matching paths: Scene.lampglass_12.Alpha
    // becomes LampGlass.\1 with \1 = Alpha. The old leaf is marked unused, and the moved handlers
    // are called with the new leaf's value, 0, not the old 0.3.
    control.AddNameRemap("Scene\\..+glass_\\d+\\.(.+)", "LampGlass.\\1");
    EXPECT_TRUE(control.GetRoot().FindLeafByPath(Parts("Scene.lampglass_12.Alpha"))->IsUnused());
    ASSERT_TRUE(control.Exists("LampGlass.Alpha"));
    std::vector<Call> expected = {{"lamp", {0.0f}}, {"lamp2", {0.0f}}};
    EXPECT_EQ(expected, recorder.calls);

    recorder.calls.clear();
    *control.GetValuePtr("LampGlass.Alpha") = 0.9f;
    // Notify reaches the moved links only through the new path; the old path has none left.
    control.Notify("LampGlass.Alpha");
    EXPECT_EQ(2u, recorder.calls.size());
    control.Notify("Scene.lampglass_12.Alpha");
    EXPECT_EQ(2u, recorder.calls.size());

    // Links added after the rule stay where they are put.
    control.AddParameterLink("Scene.lampglass_3.Alpha", recorder.One("late"));
    recorder.calls.clear();
    control.Notify("Scene.lampglass_3.Alpha");
    EXPECT_EQ(1u, recorder.calls.size());

    // The same rule given again (as each effect reload binds the scene's materials anew) moves
    // the links added since and is kept once.
    control.AddNameRemap("Scene\\..+glass_\\d+\\.(.+)", "LampGlass.\\1");
    EXPECT_EQ(1u, control.GetNameRemapCount());
    recorder.calls.clear();
    // lamp, lamp2 and the late link now all sit under LampGlass.Alpha, which gives three calls.
    control.Notify("LampGlass.Alpha");
    EXPECT_EQ(3u, recorder.calls.size());
}

TEST(TuningControlTest, RemapNameExpansion)
{
    TuningControl control;
    // With no rules, RemapName returns the empty string.
    EXPECT_EQ("", control.RemapName("anything"));
    // For Scene.Materials.bump_stone_01.Shininess, the lazy group takes stone, .+ takes 01 and the
    // last group takes Shininess.
    control.AddNameRemap(".*Materials\\.[Bb]ump_(.+?)_.+\\.(.+)", "BumpMaterials.\\1.\\2");
    control.AddNameRemap("x(.)", "[&|\\1|\\2|\\9|\\&|\\\\|end\\");
    EXPECT_EQ("BumpMaterials.stone.Shininess", control.RemapName("Scene.Materials.bump_stone_01.Shininess"));
    // Rules are tried in order. The first does not match xy, and the second gives [xy|y|||&|\|end.
    EXPECT_EQ("[xy|y|||&|\\|end", control.RemapName("xy"));
    EXPECT_EQ("", control.RemapName("axy")); // the whole name must match
    EXPECT_EQ("", control.RemapName("xyz"));
}

// Link names carry material and object names from the scene pack, so the remap rules meet
// names of any length: the match ends with bounded work, never on the stack's end.
TEST(TuningControlTest, RemapOfLongNamesHasBoundedWork)
{
    const std::string longTail(200000, 'S');
    std::string pairs;
    for (int i = 0; i < 20000; ++i)
        pairs += "a_";
    // The rows are: a 200000-character last part; 200000 underscores, where the lazy group takes a
    // single _; a name with no dot after bump_, so no match; and a 200000-character prefix taken
    // by the leading .*.
    struct Row
    {
        std::string name;
        std::string expected;
    } rows[] = {
        {"Scene.Materials.bump_stone_01." + longTail, "BumpMaterials.stone." + longTail},
        {"Scene.Materials.bump_" + std::string(200000, '_') + ".x", "BumpMaterials._.x"},
        {"Scene.Materials.bump_" + pairs, ""},
        {std::string(200000, 'M') + "Materials.bump_a_b.c", "BumpMaterials.a.c"},
    };
    TuningControl control;
    control.AddNameRemap(".*Materials\\.[Bb]ump_(.+?)_.+\\.(.+)", "BumpMaterials.\\1.\\2");
    for (const Row& row : rows)
    {
        // Each name must be remapped within 10 seconds, measured on the steady clock so that
        // changes to the wall clock do not affect it.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(row.expected, control.RemapName(row.name)) << row.name.substr(0, 40);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << row.name.substr(0, 40);
    }

    // A link under a long name is moved by a rule given later, like the scene's.
    Recorder recorder;
    const std::string path = "Scene.Materials.bump_brick_02." + longTail;
    // The link is added before the rules, so the bump rule moves it; the lampglass rule does not
    // match it.
    control.AddParameterLink(path, recorder.One("long"));
    control.AddNameRemap("Scene\\..+glass_\\d+\\.(.+)", "LampGlass.\\1");
    control.AddNameRemap(".*Materials\\.[Bb]ump_(.+?)_.+\\.(.+)", "BumpMaterials.\\1.\\2");
    EXPECT_TRUE(control.Exists("BumpMaterials.brick." + longTail));
}

// A rule whose match passes the work limit remaps nothing, with one log line for the rule,
// and still remaps the names it can match.
TEST(TuningControlTest, RemapStoppedAtTheWorkLimitIsLoggedOnce)
{
    TuningControl control;
    // A nested quantifier, applied to names made only of a's that never end with b.
    control.AddNameRemap("(a+)+b", "B");
    LogWatch log;
    // Both names fail and are stopped, but the rule logs only once, naming the 40-character name.
    EXPECT_EQ("", control.RemapName(std::string(40, 'a')));
    EXPECT_EQ("", control.RemapName(std::string(41, 'a')));
    EXPECT_EQ(1, log.Count("stopped on a name of 40 characters")) << log.Text();
    EXPECT_EQ(1, log.Count("stopped on a name")) << log.Text();
    // The same rule still matches a short name.
    EXPECT_EQ("B", control.RemapName("aab"));
}

// A pattern the engine refuses costs a log line, not an exception, and changes nothing.
TEST(TuningControlTest, BadRemapAndLinkPatternsAreLogged)
{
    TuningControl control;
    Recorder recorder;
    control.AddParameterLink("p.a", recorder.One("a"));
    // An unclosed group, a reversed range and a 300-character pattern; each is expected to be
    // refused.
    for (const std::string& pattern : {std::string("p.(a"), std::string("[z-a]"), std::string(300, 'p')})
    {
        LogWatch log;
        // The same pattern is given both as a remap rule and as a link-removal pattern, and each
        // call logs once under its own text.
        EXPECT_NO_THROW(control.AddNameRemap(pattern, "q"));
        EXPECT_NO_THROW(control.RemoveParameterLinks(pattern));
        EXPECT_EQ(1, log.Count("tuning name remap")) << pattern.substr(0, 20);
        EXPECT_EQ(1, log.Count("tuning link pattern")) << pattern.substr(0, 20);
    }
    // No refused rule was stored.
    EXPECT_EQ(0u, control.GetNameRemapCount());
    recorder.calls.clear();
    control.Notify("p.a");
    // The link on p.a survived all three removal attempts.
    EXPECT_EQ(1u, recorder.calls.size());
}
