/*
 * Tests for the TuningControl tree of branches and leaves. They cover how many display lines a
 * node takes when open or closed, lookups by path and by line, stepping through presets, typed
 * text and committing it, bounds and booleans, how the value kind normalises a leaf's info,
 * inserting and removing values, and filtering by name. The helpers Info and WithPresets build
 * leaf infos, and Parts from the support header turns dotted paths into lists of names.
 */
#include "TuningTestSupport.h"

#include <gtest/gtest.h>

namespace
{
typedef TuningControl TC;

// Gives a default leaf info that differs only in its value kind, which is float unless another
// kind is passed.
TC::CLeafInfo Info(TC::EValueKind kind = TC::KindFloat)
{
    TC::CLeafInfo info;
    info.m_eKind = kind;
    return info;
}

// Adds the first count name/value pairs as presets, so count must not exceed 4, the length of both
// arrays.
TC::CLeafInfo WithPresets(int count)
{
    TC::CLeafInfo info;
    const char* names[] = {"AR_4_3", "AR_5_4", "AR_16_9", "AR_16_10"};
    const float values[] = {1.33f, 1.25f, 1.78f, 1.6f};
    for (int i = 0; i < count; ++i)
        info.m_Presets.emplace_back(names[i], values[i]);
    return info;
}
}

// Setting keep makes an empty branch take one line of its own and count as visible and used.
TEST(TuningNodesTest, EmptyBranchHasNoLinesAndIsUnusedAndInvisible)
{
    TC::CBranch branch;
    EXPECT_EQ(0, branch.GetLineCount());
    EXPECT_FALSE(branch.IsVisible());
    EXPECT_TRUE(branch.IsUnused());
    branch.SetKeep();
    EXPECT_EQ(1, branch.GetLineCount());
    EXPECT_TRUE(branch.IsVisible());
    EXPECT_FALSE(branch.IsUnused());
}

TEST(TuningNodesTest, ArrayLeafLines)
{
    TC::CBranch root;
    TC::CLeafInfo info;
    info.m_bArray = true;
    root.AddLeaf(Parts("a.v"), info, {1, 2, 3});
    TC::CLeaf* leaf = root.FindLeafByPath(Parts("a.v"));
    EXPECT_EQ(1, leaf->GetLineCount());
    leaf->SetOpen(true);
    EXPECT_EQ(4, leaf->GetLineCount());
    TC::CLine line = leaf->GetLine(2, "a.v");
    EXPECT_EQ(leaf, line.m_pNode);
    EXPECT_EQ(1, line.m_nElement);

    root.SetOpen(true);
    root.FindBranch("a")->SetOpen(true);
    EXPECT_EQ(6, root.GetLineCount());
    line = root.GetLine(3, "");
    EXPECT_EQ(leaf, line.m_pNode);
    EXPECT_EQ(0, line.m_nElement);
    EXPECT_EQ("a.v", line.m_strPath);
    EXPECT_EQ(nullptr, root.GetLine(6, "").m_pNode);
    EXPECT_EQ(3, root.GetLineOfPath(Parts("a.v"), 0));
    EXPECT_EQ(2, root.GetLineOfPath(Parts("a.v"), -1));
}

// Adding an existing path again updates the leaf in place, so a pointer from GetValueAddress stays
// valid and reads the new 7.
TEST(TuningNodesTest, SetValuesKeepsTheAddressesItHandedOut)
{
    TC::CBranch root;
    root.AddLeaf(Parts("a.b"), Info(), {5});
    TC::CLeaf* leaf = root.FindLeafByPath(Parts("a.b"));
    float* address = leaf->GetValueAddress();
    root.AddLeaf(Parts("a.b"), Info(), {7});
    EXPECT_EQ(address, leaf->GetValueAddress());
    EXPECT_FLOAT_EQ(7.0f, *address);
    // The values refer to the leaf's own info.
    EXPECT_EQ(&leaf->GetInfo(), leaf->GetValueList()[0].m_pInfo);
}

// Runs with an odd and an even preset count. Starting on preset 0 (1.33), one step down wraps to
// the last preset, one step up wraps back to 0, and another step lands on preset 1, value 1.25.
TEST(TuningNodesTest, StepThroughPresetsWrapsAround)
{
    for (int count : {3, 4})
    {
        TC::CLeaf leaf;
        leaf.SetValues(WithPresets(count), {1.33f});
        ASSERT_TRUE(leaf.GetValueList()[0].m_bShowPreset);
        leaf.StepValue(0, -1);
        EXPECT_EQ(count - 1, leaf.GetValueList()[0].FindPreset());
        leaf.StepValue(0, +1);
        EXPECT_EQ(0, leaf.GetValueList()[0].FindPreset());
        leaf.StepValue(0, +1);
        EXPECT_FLOAT_EQ(1.25f, leaf.GetValueList()[0].m_fValue);
    }
}

// A value that matches a preset shows that preset's name, and a value that matches none shows the
// undefined marker. With presets off it shows ten decimals. AppendChar starts a fresh edit buffer
// whose text replaces the display, giving "7" and not "1.57".
TEST(TuningNodesTest, GetTextOfPresetsAndKinds)
{
    TC::CLeaf leaf;
    leaf.SetValues(WithPresets(1), {1.33f});
    TC::CValue& value = leaf.GetValueList()[0];
    EXPECT_EQ("AR_4_3", value.GetText());
    value.SetValue(1.5f);
    EXPECT_EQ("--Undefined--", value.GetText());
    value.SetShowPreset(false);
    EXPECT_EQ("1.5000000000", value.GetText());
    value.AppendChar('7');
    EXPECT_EQ("7", value.GetText());

    TC::CLeaf noPresets;
    noPresets.SetValues(Info(), {1.0f});
    // SetShowPreset reports false when the leaf has no presets to show.
    EXPECT_FALSE(noPresets.GetValueList()[0].SetShowPreset(true));

    TC::CLeaf integer;
    // An int leaf shows -2.7 as -2, which drops the fraction toward zero.
    integer.SetValues(Info(TC::KindInt), {-2.7f});
    EXPECT_EQ("-2", integer.GetValueList()[0].GetText());
}

// With the lower-bound flag set, stepping down from 0.5 ends at 0.0 and not below it.
TEST(TuningNodesTest, BoundsAndBooleans)
{
    TC::CLeafInfo info;
    info.m_bLowerBoundSet = true;
    TC::CLeaf leaf;
    leaf.SetValues(info, {0.5f});
    leaf.StepValue(0, -1);
    EXPECT_FLOAT_EQ(0.0f, leaf.GetValueList()[0].m_fValue);

    // A bool leaf turns 0.3 into 1 (true) and 1e-11 into 0 (false) when the value is set.
    TC::CLeaf flag;
    flag.SetValues(Info(TC::KindBool), {0.0f});
    TC::CValue& value = flag.GetValueList()[0];
    value.SetValue(0.3f);
    EXPECT_FLOAT_EQ(1.0f, value.m_fValue);
    EXPECT_EQ("true", value.GetText());
    value.SetValue(1e-11f);
    EXPECT_FLOAT_EQ(0.0f, value.m_fValue);
    EXPECT_EQ("false", value.GetText());
}

// The int kind raises a negative precision and step exponent to 0. ChangeStep cannot take the
// exponent below 0 but can raise it.
TEST(TuningNodesTest, KindNormalisesStepAndPrecision)
{
    TC::CLeafInfo info = Info(TC::KindInt);
    info.m_nPrecision = -3;
    info.m_nStepExponent = -2;
    TC::CLeaf leaf;
    leaf.SetValues(info, {1.0f});
    EXPECT_EQ(0, leaf.GetInfo().m_nPrecision);
    EXPECT_EQ(0, leaf.GetInfo().m_nStepExponent);
    leaf.ChangeStep(-1);
    EXPECT_EQ(0, leaf.GetInfo().m_nStepExponent);
    leaf.ChangeStep(+1);
    EXPECT_EQ(1, leaf.GetInfo().m_nStepExponent);
}

// CommitText reads the longest leading number it can: "12abc" gives 12, " -.5" gives -0.5 and
// "1e2x" gives 100. For "abc" and "-" it returns false and the value stays 3. The edit buffer is
// emptied either way.
TEST(TuningNodesTest, CommitText)
{
    struct Case
    {
        const char* text;
        bool recognised;
        float value;
    } cases[] = {
        {"12abc", true, 12.0f}, {"abc", false, 3.0f}, {" -.5", true, -0.5f}, {"1e2x", true, 100.0f}, {"-", false, 3.0f},
    };
    for (const Case& c : cases)
    {
        TC::CLeaf leaf;
        leaf.SetValues(Info(), {3.0f});
        TC::CValue& value = leaf.GetValueList()[0];
        for (const char* p = c.text; *p; ++p)
            value.AppendChar(*p);
        EXPECT_EQ(c.recognised, value.CommitText()) << c.text;
        EXPECT_FLOAT_EQ(c.value, value.m_fValue) << c.text;
        EXPECT_TRUE(value.m_strText.empty());
    }
    // Committing with nothing typed reports false.
    TC::CLeaf leaf;
    leaf.SetValues(Info(), {3.0f});
    EXPECT_FALSE(leaf.GetValueList()[0].CommitText());
}

// Removing the only value is refused. InsertValue(-1) puts 0 in front, giving [0, 1], and
// InsertValue(1) adds a third value after index 1, leaving [0, 1, new].
TEST(TuningNodesTest, InsertAndRemoveValues)
{
    TC::CLeaf leaf;
    leaf.SetValues(Info(), {1.0f});
    leaf.RemoveValue(0);
    EXPECT_EQ(1u, leaf.GetValueList().size());
    leaf.InsertValue(-1);
    leaf.InsertValue(1);
    ASSERT_EQ(3u, leaf.GetValueList().size());
    EXPECT_FLOAT_EQ(0.0f, leaf.GetValueList()[0].m_fValue);
    EXPECT_FLOAT_EQ(1.0f, leaf.GetValueList()[1].m_fValue);
    leaf.RemoveValue(0);
    EXPECT_FLOAT_EQ(1.0f, leaf.GetValueList()[0].m_fValue);
}

// The filter "LEAV" matches "Leaves" without regard to case and at any depth. Matching leaves and
// their parents become visible and open through IsOpen, while each branch's own m_bOpen flag stays
// false.
TEST(TuningNodesTest, FilterShowsMatchingLeavesAndOpensTheirParents)
{
    TC::CBranch root;
    root.SetKeep();
    for (const char* path :
         {"Tuning.Colors.Leaves.r", "Tuning.Colors.Leaves.g", "Tuning.Colors.Branches.r", "Tuning.Pos.x", "Leaves.Tree"})
        root.AddLeaf(Parts(path), Info(), {1});
    root.ClearMatch();
    root.ApplyFilter({"LEAV"});

    EXPECT_TRUE(root.FindLeafByPath(Parts("Tuning.Colors.Leaves.r"))->IsVisible());
    EXPECT_TRUE(root.FindLeafByPath(Parts("Tuning.Colors.Leaves.g"))->IsVisible());
    EXPECT_TRUE(root.FindLeafByPath(Parts("Leaves.Tree"))->IsVisible());
    EXPECT_FALSE(root.FindLeafByPath(Parts("Tuning.Colors.Branches.r"))->IsVisible());
    EXPECT_FALSE(root.FindLeafByPath(Parts("Tuning.Pos.x"))->IsVisible());
    TC::CBranch* colors = root.FindBranchByPath(Parts("Tuning.Colors"));
    EXPECT_TRUE(colors->IsOpen());
    EXPECT_TRUE(root.FindBranch("Tuning")->IsOpen());
    EXPECT_FALSE(root.FindBranchByPath(Parts("Tuning.Pos"))->IsVisible());
    EXPECT_FALSE(colors->m_bOpen);

    // A hidden leaf never counts as modified; the open flag alone is saved.
    root.FindLeafByPath(Parts("Tuning.Pos.x"))->GetValueList()[0].SetValue(5);
    EXPECT_FALSE(root.IsModified());
    std::string open = CaptureWrites([&](FILE* file) { root.SaveOpenState(file, ""); });
    EXPECT_EQ("", open);
    EXPECT_LT(root.GetLineOfPath(Parts("Tuning.Pos.x"), -1), 0);

    // An empty filter shows everything again, which brings the hidden change back into IsModified
    // and returns Colors to its own closed state.
    root.ClearMatch();
    root.ApplyFilter({});
    EXPECT_TRUE(root.IsModified());
    EXPECT_FALSE(colors->IsOpen());
}

TEST(TuningNodesTest, LineOfPath)
{
    TC::CBranch root;
    root.SetKeep();
    root.SetOpen(true);
    for (const char* path : {"a.x", "a.y", "b.z", "w"})
        root.AddLeaf(Parts(path), Info(), {1});
    root.FindBranch("a")->SetOpen(true);
    // 0 root, 1 a, 2 a.x, 3 a.y, 4 b, 5 w
    EXPECT_EQ(3, root.GetLineOfPath(Parts("a.y"), -1));
    EXPECT_EQ(5, root.GetLineOfPath(Parts("w"), -1));
    // A path whose last part is unknown gives the line of the deepest branch reached, but an
    // unknown first part gives InvalidLine.
    EXPECT_EQ(1, root.GetLineOfPath(Parts("a.none"), -1)); // the deepest branch reached
    EXPECT_EQ(TC::InvalidLine, root.GetLineOfPath(Parts("none.x"), -1));
    root.OpenPath(Parts("b.z"));
    EXPECT_TRUE(root.FindBranch("b")->m_bOpen);
    EXPECT_EQ(5, root.GetLineOfPath(Parts("b.z"), -1));
    root.SetOpenAll(false);
    EXPECT_TRUE(root.m_bOpen); // the kept root keeps its own state
    // With every child closed, the kept, open root shows itself plus a, b and w, which is 4 lines.
    EXPECT_EQ(4, root.GetLineCount());
}
