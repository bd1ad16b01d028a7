// The on-screen tuning editor: keys fed to UpdateEditor, the filter, the
// drawn lines as queued text, and a drawn frame kept as TuningEditorFrame.png.
#include <Engine/BitmapFont.h>
#include <Engine/BufferManager.h>
#include <Engine/CachedText.h>
#include <Engine/DeviceManager.h>
#include <Engine/TuningControl.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RenderFrame.h"
#include "TestDevice.h"
#include "TuningTestSupport.h"

namespace
{
typedef TuningControl TC;

// Records every announced change as a path and value pair, in order.
class CRecorder : public TC::CChangeHandler
{
public:
    void OnChange(const std::string& path, const float& value) override { m_Changes.emplace_back(path, value); }
    std::vector<std::pair<std::string, float>> m_Changes;
};

// Holds a key down in this thread's keyboard state.
class CHeldKey
{
public:
    // 0x80 is the bit GetKeyboardState reports for a key that is down. The destructor clears the
    // byte, so the key reads up again once the object leaves scope.
    explicit CHeldKey(int key)
        : m_nKey(key)
    {
        Set(0x80);
    }
    ~CHeldKey() { Set(0); }

private:
    void Set(BYTE value)
    {
        // Reads the whole state first so that only this key's byte changes.
        BYTE state[256];
        GetKeyboardState(state);
        state[m_nKey] = value;
        SetKeyboardState(state);
    }
    int m_nKey;
};

// SetUp loads these in this order, which is also the order of the lines below. The draw tests show
// the second number as the step and <a, b> as bounds with an open end; (int) and (bool) as types;
// {Name=value} as presets; and [] with ;-separated values as an array.
const char* const TreeLines[] = {
    "Tuning.EnableDraw 1 (bool)",
    "Scene.Speed 1.5 0.1 <0, 10>",
    "Scene.Count 3 10 <0, > (int)",
    "Scene.List[] 1;2",
    "Scene.Mode 1 (int) {Slow=1} {Fast=2}",
    "Scene.On 1 (bool)",
    "Other.Value 5",
};

// Line numbers with the root and everything below it open.
enum
{
    LineRoot = 0,
    LineTuning,
    LineEnableDraw,
    LineScene,
    LineSpeed,
    LineCount,
    LineList,
    LineList0,
    LineList1,
    LineMode,
    LineOn,
    LineOther,
    LineOtherValue,
    // 13 lines in all; SetUp checks that the open tree has exactly this many.
    LineTotal
};

class CTuningEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* line : TreeLines)
            ASSERT_TRUE(m_Control.m_pLoader->ParseLine(line, 2)) << line;
        // Every change the editor announces goes to m_Recorder.
        m_Control.SetChangeHandler(&m_Recorder);
        // The root and every branch and array leaf start open, so the line values above hold.
        m_Control.GetRoot().SetOpen(true);
        m_Control.OpenAll(true);
        ASSERT_EQ(LineTotal, m_Control.GetRoot().GetLineCount());
        // An all-zero keyboard state, so that no Shift or Ctrl left down elsewhere changes what
        // UpdateEditor does with a key.
        BYTE state[256] = {};
        SetKeyboardState(state);
    }

    // Puts the cursor on a line directly. MoveCursor(0) then lets the control update the active
    // leaf and the value index for that line without moving.
    void Go(int line)
    {
        m_Control.m_nCursorLine = line;
        m_Control.MoveCursor(0);
    }

    // Reads the stored value without GetValuePtr, which would mark the leaf used or create a
    // missing one.
    float Value(const std::string& path, int index = 0)
    {
        return m_Control.GetRoot().FindLeafByPath(Parts(path))->GetValueList()[index].m_fValue;
    }

    // Null when the path names no leaf.
    TC::CLeaf* Leaf(const std::string& path) { return m_Control.GetRoot().FindLeafByPath(Parts(path)); }

    TuningControl m_Control;
    CRecorder m_Recorder;
};

TEST_F(CTuningEditorTest, KeysAreIgnoredWhileEditingIsOffExceptX)
{
    *m_Control.GetValuePtr("Tuning.EnableDraw") = 0.0f;
    Go(LineSpeed);
    for (int key : std::initializer_list<int>{'A', 'Q', 'W', VK_TAB, VK_F6, '5', VK_RETURN})
        m_Control.UpdateEditor(key);
    EXPECT_EQ(LineSpeed, m_Control.GetCursorLine());
    EXPECT_FLOAT_EQ(1.5f, Value("Scene.Speed"));
    EXPECT_TRUE(m_Recorder.m_Changes.empty());

    // X switches EnableDraw on and announces it. The cursor still sits on Speed, so W then steps
    // 1.5 by 0.1 to 1.6.
    m_Control.UpdateEditor('X');
    ASSERT_EQ(1u, m_Recorder.m_Changes.size());
    EXPECT_EQ("Tuning.EnableDraw", m_Recorder.m_Changes[0].first);
    EXPECT_FLOAT_EQ(1.0f, m_Recorder.m_Changes[0].second);
    m_Control.UpdateEditor('W');
    EXPECT_FLOAT_EQ(1.6f, Value("Scene.Speed"));
}

TEST_F(CTuningEditorTest, CursorMovesAndStopsAtBothEnds)
{
    Go(0);
    m_Control.UpdateEditor('Q');
    EXPECT_EQ(0, m_Control.GetCursorLine());
    m_Control.UpdateEditor('A');
    m_Control.UpdateEditor('A');
    EXPECT_EQ(LineEnableDraw, m_Control.GetCursorLine());
    EXPECT_EQ("Tuning.EnableDraw", m_Control.GetCursorPath());
    Go(LineOtherValue);
    // A on the last line stays put, and the active flag follows the cursor to Other.Value.
    m_Control.UpdateEditor('A');
    EXPECT_EQ(LineOtherValue, m_Control.GetCursorLine());
    EXPECT_TRUE(Leaf("Other.Value")->IsActive());
    EXPECT_FALSE(Leaf("Scene.Speed")->IsActive());
}

TEST_F(CTuningEditorTest, ValueKeysStepTypeAndAnnounce)
{
    Go(LineSpeed);
    // Each step is announced: 1.5 + 0.1 + 0.1 - 0.1 = 1.6 after three changes.
    m_Control.UpdateEditor('W');
    m_Control.UpdateEditor('W');
    m_Control.UpdateEditor('S');
    EXPECT_NEAR(1.6f, Value("Scene.Speed"), 1e-6);
    ASSERT_EQ(3u, m_Recorder.m_Changes.size());
    EXPECT_EQ("Scene.Speed", m_Recorder.m_Changes[2].first);
    m_Control.UpdateEditor('E'); // step 1, nothing announced
    m_Control.UpdateEditor('W');
    EXPECT_NEAR(2.6f, Value("Scene.Speed"), 1e-6);
    EXPECT_EQ(4u, m_Recorder.m_Changes.size());
    // Each D lowers the step exponent by one from E's 0, giving -1 and then -2.
    m_Control.UpdateEditor('D');
    m_Control.UpdateEditor('D');
    EXPECT_EQ(-2, Leaf("Scene.Speed")->GetInfo().m_nStepExponent);

    // Typed text, committed by Return; the minus keys type "-".
    for (int key : std::initializer_list<int>{'2', VK_OEM_PERIOD, '5'})
        m_Control.UpdateEditor(key);
    // Digits and the period only build the value's text until Return commits it.
    EXPECT_EQ("2.5", Leaf("Scene.Speed")->GetValueList()[0].m_strText);
    m_Control.UpdateEditor(VK_RETURN);
    EXPECT_FLOAT_EQ(2.5f, Value("Scene.Speed"));
    EXPECT_EQ("Scene.Speed", m_Recorder.m_Changes.back().first);
    EXPECT_FLOAT_EQ(2.5f, m_Recorder.m_Changes.back().second);
    Go(LineOtherValue);
    for (int key : std::initializer_list<int>{VK_SUBTRACT, '4', VK_RETURN})
        m_Control.UpdateEditor(key);
    EXPECT_FLOAT_EQ(-4.0f, Value("Other.Value"));
    for (int key : std::initializer_list<int>{VK_OEM_MINUS, '7', VK_RETURN})
        m_Control.UpdateEditor(key);
    EXPECT_FLOAT_EQ(-7.0f, Value("Other.Value"));

    // Value keys on a branch line do nothing.
    const size_t changes = m_Recorder.m_Changes.size();
    Go(LineScene);
    for (int key : std::initializer_list<int>{'W', 'S', 'E', 'N', '1', VK_RETURN})
        m_Control.UpdateEditor(key);
    EXPECT_EQ(changes, m_Recorder.m_Changes.size());
}

TEST_F(CTuningEditorTest, ArrayLinesStepElementsAndAnnounceTheFirstValue)
{
    Go(LineList);
    // The array's own line has no value index, so -1. W there changes no element and announces
    // nothing.
    EXPECT_EQ(-1, m_Control.GetCursorValueIndex());
    m_Control.UpdateEditor('W');
    EXPECT_FLOAT_EQ(1.0f, Value("Scene.List", 0));
    EXPECT_TRUE(m_Recorder.m_Changes.empty());

    Go(LineList1);
    EXPECT_EQ(1, m_Control.GetCursorValueIndex());
    // List has no step of its own and steps by 1, so 2 becomes 3. The announcement names the leaf
    // and carries its first value, 1.
    m_Control.UpdateEditor('W');
    EXPECT_FLOAT_EQ(3.0f, Value("Scene.List", 1));
    ASSERT_EQ(1u, m_Recorder.m_Changes.size());
    EXPECT_EQ("Scene.List", m_Recorder.m_Changes[0].first);
    EXPECT_FLOAT_EQ(1.0f, m_Recorder.m_Changes[0].second);

    // VK_ADD inserts after the cursor's value and moves down onto it.
    Go(LineList0);
    m_Control.UpdateEditor(VK_ADD);
    ASSERT_EQ(3u, Leaf("Scene.List")->GetValueList().size());
    // The inserted value is 0, at index 1 after index 0.
    EXPECT_FLOAT_EQ(0.0f, Value("Scene.List", 1));
    EXPECT_EQ(LineList1, m_Control.GetCursorLine());
    // On the leaf's own line, at the front.
    Go(LineList);
    m_Control.UpdateEditor(VK_ADD);
    ASSERT_EQ(4u, Leaf("Scene.List")->GetValueList().size());
    EXPECT_FLOAT_EQ(0.0f, Value("Scene.List", 0));
    EXPECT_FLOAT_EQ(1.0f, Value("Scene.List", 1));

    // Not on a closed array leaf, nor on a single value.
    EXPECT_EQ(LineList0, m_Control.GetCursorLine());
    Go(LineList);
    m_Control.UpdateEditor(VK_TAB);
    EXPECT_FALSE(Leaf("Scene.List")->IsOpen());
    m_Control.UpdateEditor(VK_ADD);
    EXPECT_EQ(4u, Leaf("Scene.List")->GetValueList().size());
    m_Control.UpdateEditor(VK_TAB);
    Go(LineSpeed);
    m_Control.UpdateEditor(VK_ADD);
    // A single-value leaf gets no second value.
    EXPECT_EQ(1u, Leaf("Scene.Speed")->GetValueList().size());
}

TEST_F(CTuningEditorTest, ShiftDeleteRemovesValuesOrMarksUnused)
{
    // Shift stays down for the whole test.
    CHeldKey shift(VK_SHIFT);
    Go(LineList0);
    // Removes element 0 (value 1), leaves the 2 and announces the change.
    m_Control.UpdateEditor(VK_DELETE);
    ASSERT_EQ(1u, Leaf("Scene.List")->GetValueList().size());
    EXPECT_FLOAT_EQ(2.0f, Value("Scene.List"));
    ASSERT_EQ(1u, m_Recorder.m_Changes.size());
    // The only value stays, and is still announced.
    Go(LineList0);
    m_Control.UpdateEditor(VK_DELETE);
    EXPECT_EQ(1u, Leaf("Scene.List")->GetValueList().size());
    EXPECT_EQ(2u, m_Recorder.m_Changes.size());
    EXPECT_FALSE(Leaf("Scene.List")->IsUnused());

    Go(LineSpeed);
    m_Control.UpdateEditor(VK_DELETE);
    // On a single-value leaf, Shift+Delete marks the leaf unused instead of removing its value.
    EXPECT_TRUE(Leaf("Scene.Speed")->IsUnused());
    // Other keys with Shift do nothing.
    m_Control.UpdateEditor('W');
    EXPECT_FLOAT_EQ(1.5f, Value("Scene.Speed"));
}

TEST_F(CTuningEditorTest, TabOpensBranchesAndArrayHeadersOnly)
{
    Go(LineScene);
    // Closing Scene leaves the root, Tuning, EnableDraw and Scene, then Other and its value: 3 + 1
    // + 2 = 6 lines.
    m_Control.UpdateEditor(VK_TAB);
    EXPECT_FALSE(m_Control.GetRoot().FindBranch("Scene")->IsOpen());
    EXPECT_EQ(LineScene + 1 + 2, m_Control.GetRoot().GetLineCount());
    m_Control.UpdateEditor(VK_TAB);
    EXPECT_EQ(LineTotal, m_Control.GetRoot().GetLineCount());
    Go(LineSpeed);
    // Tab on a plain leaf changes nothing.
    m_Control.UpdateEditor(VK_TAB);
    EXPECT_EQ(LineTotal, m_Control.GetRoot().GetLineCount());

    m_Control.UpdateEditor(VK_F6);
    EXPECT_EQ(0, m_Control.GetCursorLine());
    EXPECT_EQ(4, m_Control.GetRoot().GetLineCount());
    m_Control.UpdateEditor(VK_F5);
    EXPECT_EQ(LineTotal, m_Control.GetRoot().GetLineCount());
}

TEST_F(CTuningEditorTest, SwitchesPresetsDetailsAndBackground)
{
    Go(LineMode);
    // Mode's value 1 is shown by its preset name Slow, and N switches the leaf to plain numbers.
    EXPECT_EQ("Slow", Leaf("Scene.Mode")->GetValueList()[0].GetText());
    m_Control.UpdateEditor('N');
    EXPECT_EQ("1", Leaf("Scene.Mode")->GetValueList()[0].GetText());
    m_Control.UpdateEditor('W');
    EXPECT_EQ("2", Leaf("Scene.Mode")->GetValueList()[0].GetText());
    // Stepped to 2, the value shows its preset Fast once N is pressed again.
    m_Control.UpdateEditor('N');
    EXPECT_EQ("Fast", Leaf("Scene.Mode")->GetValueList()[0].GetText());
    Go(LineSpeed);
    m_Control.UpdateEditor('N'); // no presets: stays off
    EXPECT_FALSE(Leaf("Scene.Speed")->GetValueList()[0].m_bShowPreset);

    EXPECT_TRUE(m_Control.m_bDetails);
    m_Control.UpdateEditor('I');
    EXPECT_FALSE(m_Control.m_bDetails);

    const size_t changes = m_Recorder.m_Changes.size();
    // Z flips Tuning.EnableBackground, first to 1 and then to 0, without announcing either change.
    m_Control.UpdateEditor('Z');
    EXPECT_FLOAT_EQ(1.0f, *m_Control.GetValuePtr("Tuning.EnableBackground"));
    m_Control.UpdateEditor('Z');
    EXPECT_FLOAT_EQ(0.0f, *m_Control.GetValuePtr("Tuning.EnableBackground"));
    EXPECT_EQ(changes, m_Recorder.m_Changes.size());
}

TEST_F(CTuningEditorTest, CtrlKeysTypeTheFilter)
{
    Go(LineSpeed);
    {
        CHeldKey ctrl(VK_CONTROL);
        // With Ctrl down, letters type in upper case, the period types '.', and the comma and
        // space type nothing, giving SCENE.SP.
        for (int key : std::initializer_list<int>{'S', 'C', 'E', 'N', 'E', VK_OEM_PERIOD, 'S', 'P', VK_OEM_COMMA, VK_SPACE})
            m_Control.UpdateEditor(key);
    }
    EXPECT_EQ("SCENE.SP", m_Control.GetFilter().m_strText);
    // The filter matches regardless of case and hides the leaves outside it.
    EXPECT_TRUE(Leaf("Scene.Speed")->IsVisible());
    EXPECT_FALSE(Leaf("Scene.Count")->IsVisible());
    EXPECT_FALSE(Leaf("Other.Value")->IsVisible());
    EXPECT_EQ(2, m_Control.GetCursorLine());
    EXPECT_EQ("Scene.Speed", m_Control.GetCursorPath());

    // Delete without Shift clears the filter and puts the cursor back on Speed's line in the full
    // tree.
    m_Control.UpdateEditor(VK_DELETE);
    EXPECT_EQ("", m_Control.GetFilter().m_strText);
    EXPECT_TRUE(Leaf("Other.Value")->IsVisible());
    EXPECT_EQ(LineSpeed, m_Control.GetCursorLine());

    {
        CHeldKey ctrl(VK_CONTROL);
        m_Control.UpdateEditor(VK_OEM_MINUS);
        m_Control.UpdateEditor('b'); // VK_NUMPAD2 gives a small letter
    }
    EXPECT_EQ("_b", m_Control.GetFilter().m_strText);
    // Back removes the filter's last character.
    m_Control.UpdateEditor(VK_BACK);
    EXPECT_EQ("_", m_Control.GetFilter().m_strText);
    m_Control.UpdateEditor(VK_BACK);
    EXPECT_EQ("", m_Control.GetFilter().m_strText);
    // With an empty filter Back still re-selects the cursor path.
    Go(LineOtherValue);
    // Changes only the line number; the cursor path stays Other.Value for Back to find again.
    m_Control.m_nCursorLine = 0;
    m_Control.UpdateEditor(VK_BACK);
    EXPECT_EQ(LineOtherValue, m_Control.GetCursorLine());
}

TEST_F(CTuningEditorTest, FilterTextIsParsedAndRebuilt)
{
    const struct
    {
        const char* text;
        std::vector<std::string> parts;
        const char* rebuilt;
    } cases[] = {{".", {}, "."},
                 {"Scene.", {"Scene"}, "Scene."},
                 {"Scene . Spe", {"Scene", "Spe"}, "Scene.Spe"},
                 {"..Other", {"Other"}, "Other"},
                 {"Scene Speed.", {"Scene"}, "Scene."},
                 {"", {}, ""}};
    // The text is split at dots, spaces around a part are trimmed and empty parts are dropped. A
    // part holding a space keeps only its first word, as Scene Speed shows. The rebuilt text joins
    // the parts with dots and keeps a trailing dot; leading dots go, and a lone dot stays.
    for (const auto& c : cases)
    {
        m_Control.GetFilter().SetText(c.text);
        EXPECT_EQ(c.parts, m_Control.GetFilter().m_Parts) << c.text;
        EXPECT_EQ(c.rebuilt, m_Control.GetFilter().m_strText) << c.text;
    }
    // Matching ignores case.
    m_Control.GetFilter().SetText("SCENE.SPEED");
    EXPECT_TRUE(Leaf("Scene.Speed")->IsVisible());
    EXPECT_FALSE(Leaf("Other.Value")->IsVisible());
}

// Drawing: the queued texts of the editor's lines, then a drawn frame.
class CTuningDrawTest : public CTuningEditorTest
{
protected:
    void SetUp() override
    {
        // Builds the tree from the editor fixture, then a test device for the device manager to
        // draw on and the font the text queue uses.
        CTuningEditorTest::SetUp();
        m_pTestDevice.reset(new CTestDevice());
        ASSERT_TRUE(m_pTestDevice->IsValid());
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        CDeviceManager::GetInstance()->SetDevice(m_pTestDevice->GetDevice());
        ASSERT_TRUE(m_Font.LoadFromFile("NewFont.fnt"));
        m_Text.SetFont(&m_Font);
        m_Style.m_fPosX = 10.0f;
        m_Style.m_fPosY = 200.0f;
        m_Style.m_nTabShift = 20;
        m_Style.m_nShownLines = 20;
        // The leaves colour 0.8 plus the active add 0.79 exceeds 1, so the active line's colour
        // shows clamping. Alpha 0.5 marks the plain lines.
        m_Style.m_Leaves[0] = m_Style.m_Leaves[1] = m_Style.m_Leaves[2] = 0.8f;
        m_Style.m_ActiveAdd[0] = m_Style.m_ActiveAdd[1] = m_Style.m_ActiveAdd[2] = 0.79f;
        m_Style.m_Leaves[3] = 0.5f;
    }

    void TearDown() override
    {
        // The font, the buffer managers and the device manager are released before the test
        // device.
        m_Font.Release();
        CVertexBufferManager::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CDeviceManager::DeleteInstance();
        m_pTestDevice.reset();
    }

    // The queued texts whose y is that of the line, joined.
    std::string LineText(int line)
    {
        std::string text;
        // Each line is 36 units below the one before, and the cursor line sits at m_fPosY; the y
        // is truncated and then offset by 0.5. For example, with the cursor on Count (5), Speed
        // (4) gets 200 - 36 = 164, giving 164.5.
        const float y = static_cast<int>(m_Style.m_fPosY + (line - m_Control.GetCursorLine()) * 36.0f) + 0.5f;
        for (const CachedText::TextEntry& entry : m_Text.GetTexts())
            if (entry.m_fY == y)
                text += entry.m_strText;
        return text;
    }

    const CachedText::TextEntry* Find(const std::string& piece, int line)
    {
        const float y = static_cast<int>(m_Style.m_fPosY + (line - m_Control.GetCursorLine()) * 36.0f) + 0.5f;
        for (const CachedText::TextEntry& entry : m_Text.GetTexts())
            if (entry.m_strText == piece && entry.m_fY == y)
                return &entry;
        return nullptr;
    }

    void DrawTree()
    {
        m_Text.Clear();
        // Draws from the root at depth 0; " --------" is the text on the root's own line.
        m_Control.GetRoot().Draw(m_Text, m_Style, 0, 0, " --------", m_Control.GetCursorLine(), m_Control.m_bDetails);
    }

    std::unique_ptr<CTestDevice> m_pTestDevice;
    BitmapFont m_Font;
    CachedText m_Text;
    TC::CDrawStyle m_Style;
};

TEST_F(CTuningDrawTest, LinesOfBranchesLeavesAndArrays)
{
    Go(LineCount);
    m_Control.m_bDetails = false;
    DrawTree();
    // A leading - marks an open branch, + a closed one, and (..) stands for details not shown.
    EXPECT_EQ("-  --------", LineText(LineRoot));
    EXPECT_EQ("- Scene", LineText(LineScene));
    EXPECT_EQ("Speed = 1.5000000000 (..)", LineText(LineSpeed));
    EXPECT_EQ("Count = 3 (..)", LineText(LineCount));
    EXPECT_EQ("- List (..)", LineText(LineList));
    EXPECT_EQ("[0] = 1.0000000000", LineText(LineList0));
    EXPECT_EQ("[1] = 2.0000000000", LineText(LineList1));
    EXPECT_EQ("On = true ", LineText(LineOn));
    // Indentation: one tab shift per depth.
    EXPECT_FLOAT_EQ(50.5f, Find("Speed", LineSpeed)->m_fX);
    EXPECT_FLOAT_EQ(70.5f, Find("[", LineList0)->m_fX);

    // Details on the cursor line: step and bounds.
    m_Control.m_bDetails = true;
    DrawTree();
    // Details are drawn only on the cursor line: Count shows step 10 and bounds from 0 to open.
    EXPECT_EQ("Count = 3 (10 [0 - ..])", LineText(LineCount));
    EXPECT_EQ("Speed = 1.5000000000 (..)", LineText(LineSpeed));
    Go(LineSpeed);
    DrawTree();
    // 0.1 prints as 0.1000000015, the float closest to it, at ten decimals.
    EXPECT_EQ("Speed = 1.5000000000 (0.1000000015 [0.0000000000 - 10.0000000000])", LineText(LineSpeed));

    // A closed array leaf is one line.
    Leaf("Scene.List")->SetOpen(false);
    DrawTree();
    // Closed, the array takes one line, and the lines after it move up by two.
    EXPECT_EQ("+ List (..)", LineText(LineList));
    EXPECT_EQ("Mode = Slow (..)", LineText(LineList + 1));
    EXPECT_EQ("On = true ", LineText(LineList + 2));
    EXPECT_EQ("- Other", LineText(LineList + 3));
}

TEST_F(CTuningDrawTest, ShownLinesScrollingAndHighlight)
{
    Go(LineOn);
    // With zero shown lines only the cursor line is drawn, so every text sits at m_fPosY + 0.5.
    m_Style.m_nShownLines = 0;
    DrawTree();
    ASSERT_FALSE(m_Text.GetTexts().empty());
    for (const CachedText::TextEntry& entry : m_Text.GetTexts())
        EXPECT_FLOAT_EQ(200.5f, entry.m_fY) << entry.m_strText;
    EXPECT_EQ("On = true ", LineText(LineOn));

    // The Scene branch's own line is out of range, its leaves below are drawn.
    m_Style.m_nShownLines = 2;
    DrawTree();
    EXPECT_EQ("", LineText(LineScene));
    EXPECT_EQ("", LineText(LineList0));
    EXPECT_EQ("[1] = 2.0000000000", LineText(LineList1));
    EXPECT_EQ("Value = 5.0000000000 (..)", LineText(LineOtherValue));

    // Active: 0.8 + 0.79 is drawn as 1.0 with alpha 1; the blank after " = value" keeps the plain colour.
    const CachedText::TextEntry* name = Find("On", LineOn);
    ASSERT_NE(nullptr, name);
    EXPECT_FLOAT_EQ(1.0f, name->m_Color[0]);
    EXPECT_FLOAT_EQ(1.0f, name->m_Color[3]);
    const CachedText::TextEntry* blank = Find(" ", LineOn);
    ASSERT_NE(nullptr, blank);
    EXPECT_FLOAT_EQ(0.8f, blank->m_Color[0]);
    EXPECT_FLOAT_EQ(0.5f, blank->m_Color[3]);
    // Other lines keep the plain leaves colour and alpha.
    const CachedText::TextEntry* other = Find("Value", LineOtherValue);
    EXPECT_FLOAT_EQ(0.8f, other->m_Color[0]);
    EXPECT_FLOAT_EQ(0.5f, other->m_Color[3]);
}

TEST_F(CTuningDrawTest, EditorFrameWithHeaderBackgroundsAndCursor)
{
    const char* style[] = {"Tuning.Colors.ActiveAdd.r 0.65", "Tuning.Colors.ActiveAdd.g 0.65",
                           "Tuning.Colors.ActiveAdd.b 0.65", "Tuning.Colors.Branches.r 1",
                           "Tuning.Colors.Branches.g 0.8",   "Tuning.Colors.Branches.b 0.3",
                           "Tuning.Colors.Leaves.r 0.8",     "Tuning.Colors.Leaves.g 0.8",
                           "Tuning.Colors.Leaves.b 0.8",     "Tuning.Colors.Values.r 0.4",
                           "Tuning.Colors.Values.g 1",       "Tuning.Colors.Values.b 0.4",
                           "Tuning.Colors.Details.r 0.5",    "Tuning.Colors.Details.g 0.5",
                           "Tuning.Colors.Details.b 0.7",    "Tuning.Colors.Filter.r 1",
                           "Tuning.Colors.Filter.g 0.5",     "Tuning.Colors.Filter.b 0.2",
                           "Tuning.Colors.Path.r 0.6",       "Tuning.Colors.Path.g 0.8",
                           "Tuning.Colors.Path.b 1",         "Tuning.BackgroundDispl.x 4",
                           "Tuning.BackgroundDispl.y 2",     "Tuning.Pos.x 10",
                           "Tuning.Pos.y 150",               "Tuning.EnableBackground 1 (bool)",
                           "Tuning.TabShift 20",             "Tuning.ShowedParametersDispl 3",
                           "Tuning.FontScale 0.5"};
    // The style comes in as leaves under Tuning, like any other tuning value.
    for (const char* line : style)
        ASSERT_TRUE(m_Control.m_pLoader->ParseLine(line, 2)) << line;
    TC::CDrawStyle drawStyle;
    m_Control.ReadEditorStyle(drawStyle, "Tuning");
    EXPECT_EQ(20, drawStyle.m_nTabShift);
    EXPECT_FLOAT_EQ(1.0f, drawStyle.m_Path[3]);
    EXPECT_TRUE(drawStyle.m_bBackground);
    EXPECT_FLOAT_EQ(0.5f, drawStyle.m_fFontScale);
    TC::CDrawStyle fresh;
    // A control with no Tuning leaves gives the defaults: font scale 1 and no background.
    TuningControl empty;
    empty.ReadEditorStyle(fresh, "Tuning");
    EXPECT_FLOAT_EQ(1.0f, fresh.m_fFontScale);
    EXPECT_FALSE(fresh.m_bBackground);

    m_Control.GetRoot().SetOpen(true);
    m_Control.OpenAll(true);
    m_Control.SelectPath(Parts("Scene.Speed"), 0);
    m_Control.GetFilter().SetText("SCENE.");
    m_Control.SelectPath(Parts("Scene.Speed"), 0);
    const int cursor = m_Control.GetCursorLine();

    CRenderFrame frame(m_pTestDevice->GetRealDevice(), 400, 256);
    ASSERT_TRUE(frame.IsValid());
    // Clears to the colour 0x203080 with full alpha, which the background checks below compare
    // against.
    frame.Begin(0xFF203080);
    m_Text.Clear();
    m_Control.Draw(m_Text, drawStyle);
    m_Text.Render();
    ASSERT_TRUE(frame.End());
    EXPECT_TRUE(frame.Save("TuningEditorFrame.png"));
    // Drawing leaves the device manager's current level at 0.
    EXPECT_EQ(0u, CDeviceManager::GetInstance()->GetCurrentLevel());

    // The header: path "Scene.Speed" and " (Scene.)" two lines above the first shown line.
    const int lineHeight = 18; // 36 pixels at scale 0.5
    // Three shown lines above the cursor plus two for the header, 18 units each, above Pos.y 150:
    // 150 - 5 * 18 = 60.
    const int headerY = static_cast<int>((-2 - 3) * 36 * 0.5f + 150);
    EXPECT_EQ("Scene.Speed", m_Text.GetTexts()[0].m_strText);
    EXPECT_FLOAT_EQ(headerY + 0.5f, m_Text.GetTexts()[0].m_fY);
    EXPECT_EQ(" (SCENE.)", m_Text.GetTexts()[1].m_strText);
    EXPECT_GT(frame.CountBright(10, headerY, 200, headerY + lineHeight), 20);

    // Backgrounds are black behind the texts, the clear colour elsewhere.
    EXPECT_EQ(0x203080u, frame.Pixel(2, 150 + 5));
    EXPECT_EQ(0x000000u, frame.Pixel(47, 150 + 2));
    // The cursor line (Speed) is brighter than the same leaves colour on other lines: 0.8 + 0.65 saturates.
    int saturated = 0;
    for (int y = 150; y < 150 + lineHeight; ++y)
        for (int x = 50; x < 110; ++x)
            if ((frame.Pixel(x, y) & 0xFF) > 215)
                ++saturated;
    EXPECT_GT(saturated, 5);
    // Scene (the branch line) one line above is drawn in the branches colour: red high, blue low.
    int orange = 0;
    for (int y = 150 - lineHeight; y < 150; ++y)
        for (int x = 30; x < 100; ++x)
        {
            const DWORD p = frame.Pixel(x, y);
            // The branches colour 1, 0.8, 0.3 gives red 255 and blue 76, so red is high and more
            // than twice blue.
            if (((p >> 16) & 0xFF) > 150 && 2 * (p & 0xFF) < ((p >> 16) & 0xFF))
                ++orange;
        }
    EXPECT_GT(orange, 5);
    EXPECT_EQ(2, cursor);
}
} // namespace
