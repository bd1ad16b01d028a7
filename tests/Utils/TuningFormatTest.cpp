/*
 * Checks the single-line tuning format by feeding lines straight to the loader's ParseLine, then
 * inspecting the leaves, their info and the text each leaf writes back. Parse defaults to mode 2,
 * in which a leading # keeps the leaf but marks it unused. WrittenLine reads the value address
 * before saving, because a leaf the program never read is written with a leading #. CaptureWrites
 * collects the text Save writes. One TuningControl is shared by all Parse calls within a test, so
 * a later line with the same path replaces the earlier leaf.
 */
#include "TuningTestSupport.h"

#include <gtest/gtest.h>

namespace
{
typedef TuningControl TC;

class TuningFormatTest : public ::testing::Test
{
protected:
    bool Parse(const std::string& line, int mode = 2)
    {
        // The mode decides what a leading # does: 0 drops the line, 1 keeps the leaf as used, and
        // 2 keeps it as unused.
        return m_Control.m_pLoader->ParseLine(line, mode);
    }

    TC::CLeaf* Leaf(const std::string& path)
    {
        return m_Control.GetRoot().FindLeafByPath(Parts(path));
    }

    // The line the leaf writes after the program has read its value.
    std::string WrittenLine(const std::string& path)
    {
        TC::CLeaf* leaf = Leaf(path);
        // Reading the address clears the unused state, so the written line carries no # prefix.
        leaf->GetValueAddress();
        return CaptureWrites([&](FILE* file) { leaf->Save(file, path); });
    }

    TuningControl m_Control;
};

// Logged once for each extra value on a line without the [] array mark.
const char* const NotVectorMessage =
    "Ошибка файла настроек: невекторный параметр содержит более одного значения.\n";
}

// Each shipped line must read and write back byte for byte, with nothing logged.
TEST_F(TuningFormatTest, ShippedLinesReadAndWriteBackIdentically)
{
    const char* lines[] = {
        "Units.People.NumPeople 40.0000000000 10.0000000000",
        "Tuning.Pos.x 10.0000000000 10.0000000000 <0.0000000000, > (int)",
        "Tuning.Colors.ActiveAdd.b 0.6499999762 0.0099999998 <0.0000000000, 1.0000000000> (-3)",
        "Tuning.EnableBackground 1.0000000000 (bool)",
        "ControlledCamera.AspectRatio 1.7799999714 {AR_4_3 = 1.330000} {AR_5_4 = 1.250000} {AR_16_9 = 1.780000} "
        "{AR_16_10 = 1.600000}",
        "MultipassDepthBias -0.0000100000",
        "Example.Pair[] 0.5000000000; 0.2500000000",
        "Tuning.FontScale 1.0000000000 0.1000000015 <0.1000000015, 4.0000000000>",
        "Small.Step 1.0000000000 0.0010000000",
    };
    for (const char* line : lines)
    {
        LogWatch log;
        ASSERT_TRUE(Parse(line)) << line;
        std::string text(line);
        // The path ends at the first blank or [, so Example.Pair is found without its array mark.
        std::string path = text.substr(0, text.find_first_of(" ["));
        EXPECT_EQ(text + "\n", WrittenLine(path));
        EXPECT_EQ("", log.Text()) << line;
    }

    TC::CLeaf* people = Leaf("Units.People.NumPeople");
    EXPECT_FLOAT_EQ(40.0f, people->GetValueList()[0].m_fValue);
    // A step of 10 gives exponent 1, the power of ten of the step.
    EXPECT_EQ(1, people->GetInfo().m_nStepExponent);

    const TC::CLeafInfo& pos = Leaf("Tuning.Pos.x")->GetInfo();
    EXPECT_EQ(TC::KindInt, pos.m_eKind);
    EXPECT_TRUE(pos.m_bLowerBoundSet);
    EXPECT_FALSE(pos.m_bUpperBoundSet);

    const TC::CLeafInfo& add = Leaf("Tuning.Colors.ActiveAdd.b")->GetInfo();
    // A step of 0.01 gives exponent -2, while the precision -3 comes from the (-3) field.
    EXPECT_EQ(-2, add.m_nStepExponent);
    EXPECT_EQ(-3, add.m_nPrecision);
    EXPECT_FLOAT_EQ(1.0f, add.m_fUpperBound);

    EXPECT_EQ(-3, Leaf("Small.Step")->GetInfo().m_nStepExponent);
    EXPECT_EQ(4u, Leaf("ControlledCamera.AspectRatio")->GetInfo().m_Presets.size());
    EXPECT_EQ(2u, Leaf("Example.Pair")->GetValueList().size());
}

// The exponent is log10 of the step truncated toward zero, and the written step is ten to that
// power. 0.05 gives -1.30, so -1, written as 0.1 in float. 250 gives 2, written as 100. Zero and
// negative steps give 0, and no step is written.
TEST_F(TuningFormatTest, StepExponentFromTheStep)
{
    struct Case
    {
        const char* line;
        int exponent;
        const char* written;
    } cases[] = {
        {"a.b 1 0.05", -1, "a.b 1.0000000000 0.1000000015\n"},
        {"a.b 1 0", 0, "a.b 1.0000000000\n"},
        {"a.b 1 -3", 0, "a.b 1.0000000000\n"},
        {"a.b 1 250", 2, "a.b 1.0000000000 100.0000000000\n"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(Parse(c.line)) << c.line;
        EXPECT_EQ(c.exponent, Leaf("a.b")->GetInfo().m_nStepExponent) << c.line;
        EXPECT_EQ(c.written, WrittenLine("a.b")) << c.line;
    }
}

// Without [] only the last value is kept, and each extra value logs once. "1; 2" logs one and "1;
// 2; 3" logs two more, making 3. With [] both values stay and nothing is logged.
TEST_F(TuningFormatTest, SeveralValuesWithoutArrayMarkKeepTheLast)
{
    LogWatch log;
    ASSERT_TRUE(Parse("a.b 1; 2"));
    EXPECT_EQ(1, log.Count(NotVectorMessage));
    ASSERT_EQ(1u, Leaf("a.b")->GetValueList().size());
    EXPECT_FLOAT_EQ(2.0f, Leaf("a.b")->GetValueList()[0].m_fValue);

    ASSERT_TRUE(Parse("c.d 1; 2; 3"));
    EXPECT_EQ(3, log.Count(NotVectorMessage));

    ASSERT_TRUE(Parse("a.e[] 1; 2"));
    EXPECT_EQ(3, log.Count(NotVectorMessage));
    ASSERT_EQ(2u, Leaf("a.e")->GetValueList().size());
    EXPECT_TRUE(Leaf("a.e")->IsArray());
}

// The reported column is that of the blank after the last accepted item. In "a.b 1 2 3" it is 8.
// The leading tab in the third case moves that blank to column 12.
TEST_F(TuningFormatTest, TrailingTextLogsTheColumnAndKeepsTheValues)
{
    struct Case
    {
        const char* line;
        unsigned column;
    } cases[] = {
        {"a.b 1 2 3", 8},
        {"a.b 1 2\t3", 8},
        {"\ta.b 1 2 x", 12},
        {"a.b 1 (bool) garbage\r\n", 13},
    };
    for (const Case& c : cases)
    {
        LogWatch log;
        EXPECT_TRUE(Parse(c.line)) << c.line;
        std::string expected = "Get : Error: Expected command or object tag [Line: 1; Column: " +
                               std::to_string(c.column) + "]\n";
        EXPECT_EQ(1, log.Count(expected)) << c.line << "\n" << log.Text();
        EXPECT_FLOAT_EQ(1.0f, Leaf("a.b")->GetValueList()[0].m_fValue);
    }
    EXPECT_EQ(0, Leaf("a.b")->GetInfo().m_nStepExponent); // log10 2 truncated
}

// Empty lines and comment lines, even with leading blanks, parse as success, but a line of blanks
// ending in \r\n fails. Open-state and cursor lines ignore text after the path. Lines with no
// value, a value like .5 or -inf, or a non-number fail. No failed line creates a leaf.
TEST_F(TuningFormatTest, LinesThatMatchNoForm)
{
    struct Case
    {
        const char* line;
        bool parsed;
    } cases[] = {
        {"", true},
        {"\r\n", true},
        {"\n", true},
        {"   \r\n", false},
        {"#word", false},
        {"#a.b", false},
        {"a.b .5", false},
        {"a.b -inf", false},
        {"a.b", false},
        {"\\ comment", true},
        {"/ comment", true},
        {"; comment", true},
        {"  // comment", true},
        {"(a.b) trailing text", true},
        {"%a.b anything", true},
        {"a b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.parsed, Parse(c.line)) << "\"" << c.line << "\"";
    EXPECT_EQ(nullptr, Leaf("a.b"));
    EXPECT_EQ(nullptr, Leaf("a.b.5"));
}

TEST_F(TuningFormatTest, InfIsZeroAndBlanksMayStandBetweenItems)
{
    // Plain inf reads as 0, while -inf above fails.
    ASSERT_TRUE(Parse("a.b inf"));
    EXPECT_FLOAT_EQ(0.0f, Leaf("a.b")->GetValueList()[0].m_fValue);

    // Blanks may stand around every item. In mode 2 the # marks the leaf unused, and the step 10
    // gives exponent 1.
    ASSERT_TRUE(Parse(" # a . c [] 1 ; 2 10 < 0 , 5 > ( int ) { One = 1 } \r\n"));
    TC::CLeaf* leaf = Leaf("a.c");
    ASSERT_NE(nullptr, leaf);
    EXPECT_TRUE(leaf->IsUnused());
    EXPECT_TRUE(leaf->IsArray());
    ASSERT_EQ(2u, leaf->GetValueList().size());
    EXPECT_EQ(1, leaf->GetInfo().m_nStepExponent);
    EXPECT_FLOAT_EQ(5.0f, leaf->GetInfo().m_fUpperBound);
    EXPECT_EQ(TC::KindInt, leaf->GetInfo().m_eKind);
    ASSERT_EQ(1u, leaf->GetInfo().m_Presets.size());
    EXPECT_EQ("One", leaf->GetInfo().m_Presets[0].m_strName);
}

TEST_F(TuningFormatTest, UnknownKindAndDuplicatePathAreLogged)
{
    LogWatch log;
    // An unknown kind is logged, and the leaf keeps the float kind.
    ASSERT_TRUE(Parse("a.b 1 (double)"));
    EXPECT_EQ(1, log.Count("Ошибка файла настроек: неизвестный тип параметра: double \n"));
    EXPECT_EQ(TC::KindFloat, Leaf("a.b")->GetInfo().m_eKind);

    ASSERT_TRUE(Parse("a.c 5"));
    // A repeated path is logged once, and the new line's value and kind replace the old leaf.
    ASSERT_TRUE(Parse("a.b 7 (int)"));
    EXPECT_EQ(1, log.Count("ошибка файла настроек: неуникальное имя параметра ...a.b\n"));
    EXPECT_FLOAT_EQ(7.0f, Leaf("a.b")->GetValueList()[0].m_fValue);
    EXPECT_EQ(TC::KindInt, Leaf("a.b")->GetInfo().m_eKind);
    // The replaced leaf keeps its place before a.c.
    EXPECT_EQ("b", m_Control.GetRoot().FindBranch("a")->m_Leaves.front().first);
}

TEST_F(TuningFormatTest, PresetWithoutClosingBraceIsKept)
{
    // A preset missing its closing brace at the line end still counts, so there are two presets.
    ASSERT_TRUE(Parse("a.b 1 {One = 1} {Two = 2"));
    EXPECT_EQ(2u, Leaf("a.b")->GetInfo().m_Presets.size());
}

TEST_F(TuningFormatTest, UnusedMarkByMode)
{
    EXPECT_TRUE(Parse("#m0.b 1", 0));
    EXPECT_EQ(nullptr, m_Control.GetRoot().FindBranch("m0"));

    EXPECT_TRUE(Parse("#m1.b 1", 1));
    ASSERT_NE(nullptr, Leaf("m1.b"));
    EXPECT_FALSE(Leaf("m1.b")->IsUnused());

    EXPECT_TRUE(Parse("#m2.b 1", 2));
    ASSERT_NE(nullptr, Leaf("m2.b"));
    EXPECT_TRUE(Leaf("m2.b")->IsUnused());

    // Without # the line is kept even in mode 0.
    EXPECT_TRUE(Parse("m0.c 1", 0));
    EXPECT_NE(nullptr, Leaf("m0.c"));
}

TEST_F(TuningFormatTest, UnreadValueIsWrittenWithTheUnusedMark)
{
    ASSERT_TRUE(Parse("a.b 3"));
    // Parsed but not yet read by the program, the leaf is written with #. WrittenLine reads it and
    // writes it plain, and MarkUnused brings the # back.
    std::string written = CaptureWrites([&](FILE* file) { Leaf("a.b")->Save(file, "a.b"); });
    EXPECT_EQ("#a.b 3.0000000000\n", written);
    EXPECT_EQ("a.b 3.0000000000\n", WrittenLine("a.b"));
    Leaf("a.b")->MarkUnused();
    EXPECT_EQ("#a.b 3.0000000000\n",
              CaptureWrites([&](FILE* file) { Leaf("a.b")->Save(file, "a.b"); }));
}

TEST_F(TuningFormatTest, OpenStateLines)
{
    ASSERT_TRUE(Parse("a.b 1"));
    ASSERT_TRUE(Parse("a.c.d 1"));
    // %a.b names a leaf without [], so it changes nothing and does not open the parent branch a.
    ASSERT_TRUE(Parse("%a.b"));
    EXPECT_FALSE(Leaf("a.b")->IsOpen());
    EXPECT_FALSE(m_Control.GetRoot().FindBranch("a")->m_bOpen);

    ASSERT_TRUE(Parse("%a.b[]"));
    EXPECT_TRUE(Leaf("a.b")->IsOpen()); // opened although it is not an array

    // A % line on a branch path opens that branch.
    ASSERT_TRUE(Parse("%a.c"));
    EXPECT_TRUE(m_Control.GetRoot().FindBranchByPath(Parts("a.c"))->m_bOpen);

    // An unknown path creates nothing.
    ASSERT_TRUE(Parse("%x.y"));
    EXPECT_EQ(nullptr, m_Control.GetRoot().FindBranch("x"));

    // A parenthesized path sets the loader's cursor path.
    ASSERT_TRUE(Parse("(a.c.d) "));
    EXPECT_EQ(Parts("a.c.d"), m_Control.m_pLoader->GetCursorPath());
}

TEST_F(TuningFormatTest, SmallAndNegativeValuesAreWrittenWithTenDecimals)
{
    // Ten fixed decimals round 4e-11 to zero but keep the minus sign, and 1.234567e-6 rounds to
    // 0.0000012346.
    ASSERT_TRUE(Parse("a.tiny 0.00000000004"));
    ASSERT_TRUE(Parse("a.negtiny -0.00000000004"));
    ASSERT_TRUE(Parse("a.micro 1.234567e-6"));
    EXPECT_EQ("a.tiny 0.0000000000\n", WrittenLine("a.tiny"));
    EXPECT_EQ("a.negtiny -0.0000000000\n", WrittenLine("a.negtiny"));
    EXPECT_EQ("a.micro 0.0000012346\n", WrittenLine("a.micro"));
}

TEST_F(TuningFormatTest, TreeWritesBranchesBeforeLeavesAndOpenStates)
{
    // At each level branches are written before leaves, so a.b.* comes before a.y and the root
    // leaf z comes last. The open-state lines follow all the values.
    const char* lines[] = {"z 1", "a.y 2", "a.b.c[] 3; 4", "a.b.d 5", "%a", "%a.b.c[]"};
    for (const char* line : lines)
        ASSERT_TRUE(Parse(line));
    for (const char* path : {"z", "a.y", "a.b.c", "a.b.d"})
        m_Control.GetValues(path);
    EXPECT_EQ("a.b.c[] 3.0000000000; 4.0000000000\n"
              "a.b.d 5.0000000000\n"
              "a.y 2.0000000000\n"
              "z 1.0000000000\n"
              "%a \n"
              "%a.b.c[] \n",
              SaveLines(m_Control));
}
