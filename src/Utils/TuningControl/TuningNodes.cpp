/*
 * Builds and edits a tree of named tuning values: branches hold child branches and leaves in
 * insertion order, and each leaf holds one or more floats that share a CLeafInfo with bounds,
 * kind, step, precision and presets. Each CValue points back at its leaf's info, so every copy,
 * assignment or rebuild of a leaf re-points the values. The tree becomes display lines by counting
 * lines per node (GetLineCount) and descending by index (GetLine); open flags, filter matches and
 * visibility all change those counts. Name lookups use per-branch maps that are rebuilt when
 * stale, and file writing walks the tree with an explicit stack.
 */
#include "Engine/TuningControl.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

typedef TuningControl TC;

// Returned by GetLineOfPath when the named node is hidden, or when path parts remain after the
// branches run out and the search reaches the leaves.
const int TuningControl::InvalidLine = INT_MIN;

namespace
{
// Any difference between saved and current value larger than this makes IsModified true.
const float ModifiedThreshold = 1.1920929e-7f;

// An empty parent path gives the bare name, so ("a", "b") gives "a.b" and ("", "b") gives "b",
// with no leading dot at the root.
std::string ChildPath(const std::string& path, const std::string& name)
{
    return path.empty() ? name : path + "." + name;
}

// Each byte goes through unsigned char so negative char values are valid for toupper. The filter
// compares upper-cased names against its parts as given, so a lower-case letter in a part can
// match nothing.
std::string ToUpper(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

float Bound(float value, const TC::CLeafInfo& info)
{
    if (info.m_bLowerBoundSet)
        value = std::max(info.m_fLowerBound, value);
    if (info.m_bUpperBoundSet)
        value = std::min(info.m_fUpperBound, value);
    if (info.m_eKind == TC::KindBool)
        value = std::fabs(value) > 1e-10f ? 1.0f : 0.0f;
    return value;
}

// Reads a decimal real at the start of text (leading blanks allowed); false
// when the text does not begin with a number.
bool ReadLeadingReal(const std::string& text, double* value)
{
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v')
        ++p;
    const char* start = p;
    if (*p == '+' || *p == '-')
        ++p;
    const char* digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    bool intDigits = p != digits;
    bool fracDigits = false;
    if (*p == '.')
    {
        const char* fraction = ++p;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
        fracDigits = p != fraction;
    }
    // With no digit on either side of the point the text is not a number, so ".", "+" or "abc"
    // return false; "5." and ".5" are both accepted.
    if (!intDigits && !fracDigits)
        return false;
    // The exponent is taken only when a digit follows the optional sign, so "2e" and "2e+" read as
    // 2. Only the scanned prefix is handed to strtod, so "3.5abc" gives 3.5 and text such as "inf"
    // has already been rejected.
    if (*p == 'e' || *p == 'E')
    {
        const char* q = p + 1;
        if (*q == '+' || *q == '-')
            ++q;
        if (std::isdigit(static_cast<unsigned char>(*q)))
        {
            while (std::isdigit(static_cast<unsigned char>(*q)))
                ++q;
            p = q;
        }
    }
    *value = std::strtod(std::string(start, p).c_str(), nullptr);
    return true;
}

// Writes one double through a 512-byte buffer; snprintf truncates anything longer. Even "%.10f" of
// a float near its maximum is about 50 characters.
std::string Format(const char* format, double value)
{
    char buffer[512];
    snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
}
}

// ---------------------------------------------------------------------------
// Presets, leaf info, values, lines

TuningControl::CPreset::CPreset(const std::string& name, float value)
    : m_strName(name)
    , m_fValue(value)
{
}

TuningControl::CLeafInfo::CLeafInfo()
{
    Reset();
}

void TuningControl::CLeafInfo::Reset()
{
    m_nStepExponent = 0;
    // -5 is the default precision: Save writes no "(n)" tag for it, and FindPreset then uses a
    // tolerance of 0.5 * 10^-5.
    m_nPrecision = -5;
    m_fUpperBound = 0.0f;
    m_bUpperBoundSet = false;
    m_fLowerBound = 0.0f;
    m_bLowerBoundSet = false;
    m_Presets.clear();
    m_eKind = KindFloat;
    m_bArray = false;
    m_bUnused = false;
}

// Int leaves get a step of at least 10^0 and a preset tolerance of at least 0.5. Bool leaves
// always step by 1 and use a tolerance of 0.5. Float leaves keep their values unchanged.
void TuningControl::CLeafInfo::NormalizeForKind()
{
    if (m_eKind == KindInt)
    {
        m_nStepExponent = std::max(0, m_nStepExponent);
        m_nPrecision = std::max(0, m_nPrecision);
    }
    else if (m_eKind == KindBool)
    {
        m_nStepExponent = 0;
        m_nPrecision = 0;
    }
}

TuningControl::CValue::CValue(float value, const CLeafInfo* info, bool presetsEnabled)
    : m_fSavedValue(value)
    , m_fValue(value)
    , m_bUsed(false)
    , m_pInfo(info)
    , m_bShowPreset(false)
    , m_bPresetsEnabled(presetsEnabled)
{
    // A value starts with saved equal to current, so it is unmodified. Preset display starts on
    // only when presets are enabled and the value already matches a preset.
    m_bShowPreset = presetsEnabled && FindPreset() >= 0;
}

float* TuningControl::CValue::GetValueAddress()
{
    // Handing out the address marks the value as used; Save comments out a leaf whose first value
    // was never marked.
    m_bUsed = true;
    return &m_fValue;
}

void TuningControl::CValue::SetValue(float value)
{
    m_fValue = Bound(value, *m_pInfo);
}

void TuningControl::CValue::Clamp()
{
    m_fValue = Bound(m_fValue, *m_pInfo);
}

int TuningControl::CValue::FindPreset() const
{
    // The tolerance is half a unit in the last shown digit. With precision 0, a value of 2.3 and
    // presets {1, 2}, only |2 - 2.3| < 0.5, so the result is 1. The first preset within tolerance
    // wins; -1 means none matched.
    float tolerance = 0.5f * std::pow(10.0f, static_cast<float>(m_pInfo->m_nPrecision));
    const std::vector<CPreset>& presets = m_pInfo->m_Presets;
    for (size_t i = 0; i < presets.size(); ++i)
    {
        if (std::fabs(presets[i].m_fValue - m_fValue) < tolerance)
            return static_cast<int>(i);
    }
    return -1;
}

std::string TuningControl::CValue::GetText() const
{
    // Text typed but not yet committed takes precedence over the stored value.
    if (!m_strText.empty())
        return m_strText;
    if (m_bShowPreset)
    {
        int preset = FindPreset();
        // In preset mode a value that matches no preset shows "--Undefined--" instead of a number.
        return preset >= 0 ? m_pInfo->m_Presets[preset].m_strName : std::string("--Undefined--");
    }
    switch (m_pInfo->m_eKind)
    {
    case KindInt:
    {
        char buffer[32];
        // The cast truncates toward zero: 2.9 shows "2" and -2.9 shows "-2".
        snprintf(buffer, sizeof(buffer), "%i", static_cast<int>(m_fValue));
        return buffer;
    }
    case KindBool:
        return std::fabs(m_fValue) <= 1e-10f ? "false" : "true";
    default:
        return Format("%.10f", m_fValue);
    }
}

// Returns false without changes when nothing was typed. Otherwise the leading number is applied
// through the bounds. The text and preset display are cleared even when parsing fails, so a bad
// entry is dropped and the old value stays.
bool TuningControl::CValue::CommitText()
{
    if (m_strText.empty())
        return false;
    double number = 0.0;
    bool recognised = ReadLeadingReal(m_strText, &number);
    if (recognised)
        SetValue(static_cast<float>(number));
    m_strText.clear();
    m_bShowPreset = false;
    return recognised;
}

void TuningControl::CValue::AppendChar(char c)
{
    m_strText += c;
}

bool TuningControl::CValue::SetShowPreset(bool on)
{
    // Preset display stays off for a leaf without presets; the return value is the resulting
    // state.
    m_bShowPreset = on && !m_pInfo->m_Presets.empty();
    return m_bShowPreset;
}

bool TuningControl::CValue::IsModified() const
{
    return std::fabs(m_fSavedValue - m_fValue) > ModifiedThreshold;
}

// Element is -1 for a branch line, 0 for a scalar leaf, and for an array leaf the element index,
// with -1 meaning the array's header line.
TuningControl::CLine::CLine(CNode* node, int element, const std::string& path)
    : m_pNode(node)
    , m_nElement(element)
    , m_strPath(path)
{
}

// ---------------------------------------------------------------------------
// CNode

TuningControl::CNode::CNode()
    : m_bOpen(false)
    , m_bActive(false)
{
}

TuningControl::CNode::~CNode() = default;

void TuningControl::CNode::SetOpen(bool open)
{
    m_bOpen = open;
}

bool TuningControl::CNode::IsOpen() const
{
    return m_bOpen;
}

void TuningControl::CNode::SetActive(bool active)
{
    m_bActive = active;
}

bool TuningControl::CNode::IsActive() const
{
    return m_bActive;
}

// ---------------------------------------------------------------------------
// CLeaf

TuningControl::CLeaf::CLeaf()
    : m_bVisible(true)
    , m_nActiveElement(0)
{
}

TuningControl::CLeaf::CLeaf(const CLeaf& other)
    : CNode(other)
    , m_bVisible(other.m_bVisible)
    , m_Info(other.m_Info)
    , m_Values(other.m_Values)
    , m_nActiveElement(other.m_nActiveElement)
{
    // The memberwise copies still point at other's m_Info; they must point at this leaf's own
    // copy.
    PointValuesAtInfo();
}

TuningControl::CLeaf& TuningControl::CLeaf::operator=(const CLeaf& other)
{
    if (this != &other)
    {
        CNode::operator=(other);
        m_bVisible = other.m_bVisible;
        m_Info = other.m_Info;
        m_Values = other.m_Values;
        m_nActiveElement = other.m_nActiveElement;
        // Values copied by assignment also point at other's info until re-pointed here.
        PointValuesAtInfo();
    }
    return *this;
}

void TuningControl::CLeaf::PointValuesAtInfo()
{
    for (CValue& value : m_Values)
        value.m_pInfo = &m_Info;
}

bool TuningControl::CLeaf::IsLeaf() const
{
    return true;
}

int TuningControl::CLeaf::GetLineCount() const
{
    // A hidden leaf takes no lines. An open array takes its header plus one line per element, so
    // an open array of 3 takes 4 lines; anything else takes 1.
    if (!IsVisible())
        return 0;
    if (m_Info.m_bArray && m_bOpen)
        return 1 + static_cast<int>(m_Values.size());
    return 1;
}

TuningControl::CLine TuningControl::CLeaf::GetLine(int index, const std::string& path)
{
    return CLine(this, m_Info.m_bArray ? index - 1 : 0, path);
}

// Writes one line: a '#' prefix when the leaf is unused, empty or its first value was never used;
// the path, plus "[]" for arrays; values joined by "; "; the step as 10^exponent when the exponent
// is not 0 (-2 gives " 0.0100000000"); bounds as "<lo, hi>" with an unset side left blank; a kind
// tag or a non-default precision; then each preset in braces.
void TuningControl::CLeaf::Save(FILE* file, const std::string& path) const
{
    std::string line;
    if (m_Info.m_bUnused || m_Values.empty() || !m_Values.front().m_bUsed)
        line += "#";
    line += path;
    if (m_Info.m_bArray)
        line += "[]";
    for (size_t i = 0; i < m_Values.size(); ++i)
        line += Format(i == 0 ? " %.10f" : "; %.10f", m_Values[i].m_fValue);
    if (m_Info.m_nStepExponent != 0)
        line += Format(" %.10f", std::pow(10.0f, static_cast<float>(m_Info.m_nStepExponent)));
    if (m_Info.m_bLowerBoundSet || m_Info.m_bUpperBoundSet)
    {
        line += " <";
        if (m_Info.m_bLowerBoundSet)
            line += Format("%.10f", m_Info.m_fLowerBound);
        line += ", ";
        if (m_Info.m_bUpperBoundSet)
            line += Format("%.10f", m_Info.m_fUpperBound);
        line += ">";
    }
    if (m_Info.m_eKind == KindInt)
        line += " (int)";
    else if (m_Info.m_eKind == KindBool)
        line += " (bool)";
    else if (m_Info.m_nPrecision != -5)
    {
        char buffer[32];
        snprintf(buffer, sizeof(buffer), " (%i)", m_Info.m_nPrecision);
        line += buffer;
    }
    for (const CPreset& preset : m_Info.m_Presets)
        line += " {" + preset.m_strName + " = " + Format("%f", preset.m_fValue) + "}";
    line += "\n";
    fputs(line.c_str(), file);
}

void TuningControl::CLeaf::SaveOpenState(FILE* file, const std::string& path) const
{
    // Only open arrays are recorded, as "%path[] ".
    if (m_Info.m_bArray && m_bOpen)
        fprintf(file, "%%%s[] \n", path.c_str());
}

bool TuningControl::CLeaf::IsUnused() const
{
    return m_Info.m_bUnused;
}

bool TuningControl::CLeaf::IsVisible() const
{
    // An unused leaf stays hidden even when the filter sets its visible flag.
    return !m_Info.m_bUnused && m_bVisible;
}

void TuningControl::CLeaf::MarkUnused()
{
    m_Info.m_bUnused = true;
}

void TuningControl::CLeaf::SetVisible(bool visible)
{
    m_bVisible = visible;
}

// Replaces the info and all values. Each new value is unmodified and shows its preset when it
// matches one. Values are not clamped to the new bounds here.
void TuningControl::CLeaf::SetValues(const CLeafInfo& info, const std::vector<float>& values)
{
    m_Info = info;
    m_Info.NormalizeForKind();
    // clear() keeps the room, so values are rebuilt at the addresses they had.
    m_Values.clear();
    for (float number : values)
        m_Values.emplace_back(number, &m_Info, true);
    PointValuesAtInfo();
}

void TuningControl::CLeaf::SetInfo(const CLeafInfo& info)
{
    // Existing values are kept as they are and are not re-bounded against the new info.
    m_Info = info;
    m_Info.NormalizeForKind();
    PointValuesAtInfo();
}

float* TuningControl::CLeaf::GetValueAddress()
{
    // Reading the address marks the leaf as in use. An empty leaf first gets a single 0 value.
    m_Info.m_bUnused = false;
    if (m_Values.empty())
        m_Values.emplace_back(0.0f, &m_Info, true);
    return m_Values.front().GetValueAddress();
}

// Marks every value used and returns copies; later changes to the leaf do not reach the returned
// vector.
std::vector<float> TuningControl::CLeaf::GetValues()
{
    m_Info.m_bUnused = false;
    std::vector<float> result;
    result.reserve(m_Values.size());
    for (CValue& value : m_Values)
    {
        value.m_bUsed = true;
        result.push_back(value.m_fValue);
    }
    return result;
}

void TuningControl::CLeaf::StepValue(int index, int direction)
{
    // An index outside the values is ignored.
    if (index < 0 || index >= static_cast<int>(m_Values.size()))
        return;
    CValue& value = m_Values[index];
    if (value.m_bShowPreset && !m_Info.m_Presets.empty())
    {
        int count = static_cast<int>(m_Info.m_Presets.size());
        // Wraps both ways: with 3 presets, stepping -1 from preset 0 gives ((-1 % 3) + 3) % 3 = 2.
        // A value matching no preset counts as -1, so +1 goes to 0 and -1 goes to 1.
        int preset = ((value.FindPreset() + direction) % count + count) % count;
        value.SetValue(m_Info.m_Presets[preset].m_fValue);
    }
    else
    {
        // Adds or subtracts 10^step exponent, then bounds the result; an exponent of -2 moves the
        // value by 0.01.
        value.SetValue(value.m_fValue + std::pow(10.0f, static_cast<float>(m_Info.m_nStepExponent)) * direction);
    }
}

void TuningControl::CLeaf::ChangeStep(int direction)
{
    m_Info.m_nStepExponent += direction;
    // Normalizing keeps int and bool steps from dropping below 10^0.
    m_Info.NormalizeForKind();
}

void TuningControl::CLeaf::InsertValue(int index)
{
    // The new zero goes after the given element, with the position clamped to [0, size]: index -1
    // inserts at the front and any index at or past the end appends. The zero is not bounded.
    size_t position = static_cast<size_t>(std::max(0, std::min(index + 1, static_cast<int>(m_Values.size()))));
    m_Values.insert(m_Values.begin() + position, CValue(0.0f, &m_Info, true));
}

void TuningControl::CLeaf::RemoveValue(int index)
{
    // At least one value always remains; an out-of-range index is ignored.
    if (m_Values.size() < 2 || index < 0 || index >= static_cast<int>(m_Values.size()))
        return;
    m_Values.erase(m_Values.begin() + index);
}

bool TuningControl::CLeaf::IsModified() const
{
    // Only the visible flag is checked here; an unused leaf with changed values still reports
    // modified.
    if (!m_bVisible)
        return false;
    for (const CValue& value : m_Values)
    {
        if (value.IsModified())
            return true;
    }
    return false;
}

void TuningControl::CLeaf::SetActiveElement(int element)
{
    m_nActiveElement = element;
}

int TuningControl::CLeaf::GetActiveElement() const
{
    return m_nActiveElement;
}

bool TuningControl::CLeaf::IsArray() const
{
    return m_Info.m_bArray;
}

void TuningControl::CLeaf::ClearUnused()
{
    m_Info.m_bUnused = false;
}

TuningControl::CLeafInfo& TuningControl::CLeaf::GetInfo()
{
    return m_Info;
}

const TuningControl::CLeafInfo& TuningControl::CLeaf::GetInfo() const
{
    return m_Info;
}

std::vector<TuningControl::CValue>& TuningControl::CLeaf::GetValueList()
{
    return m_Values;
}

const std::vector<TuningControl::CValue>& TuningControl::CLeaf::GetValueList() const
{
    return m_Values;
}

// ---------------------------------------------------------------------------
// CBranch

TuningControl::CBranch::CBranch()
    : m_bKeep(false)
    , m_bMatch(false)
{
}

// Branches below are taken apart through a list of our own, so depth costs no call stack:
// each one destroyed has had its own branches moved out first.
TuningControl::CBranch::~CBranch()
{
    BranchList pending;
    pending.splice(pending.end(), m_Branches);
    while (!pending.empty())
    {
        pending.splice(pending.end(), pending.front().second.m_Branches);
        pending.pop_front();
    }
}

bool TuningControl::CBranch::IsLeaf() const
{
    return false;
}

// An explicit open or close clears the match flags of this branch and of every branch below it, so
// filter-driven opening of the subtree ends.
void TuningControl::CBranch::SetOpen(bool open)
{
    m_bOpen = open;
    m_bMatch = false;
    for (auto& child : m_Branches)
        child.second.ClearMatch();
}

bool TuningControl::CBranch::HasMatchBelow() const
{
    for (const auto& child : m_Branches)
    {
        if (child.second.m_bMatch || child.second.HasMatchBelow())
            return true;
    }
    return false;
}

bool TuningControl::CBranch::IsOpen() const
{
    // A branch also shows as open while it or any branch below it holds a filter match.
    return m_bOpen || m_bMatch || HasMatchBelow();
}

// Lines are counted as the branch's own line, then all child branches, then leaves, which is the
// same order GetLine walks.
int TuningControl::CBranch::GetLineCount() const
{
    if (!IsVisible())
        return 0;
    if (!IsOpen())
        return 1;
    int count = 1;
    for (const auto& child : m_Branches)
        count += child.second.GetLineCount();
    for (const auto& leaf : m_Leaves)
        count += leaf.second.GetLineCount();
    return count;
}

TuningControl::CLine TuningControl::CBranch::GetLine(int index, const std::string& path)
{
    if (index == 0)
        return CLine(this, -1, path);
    int start = 1;
    for (auto& child : m_Branches)
    {
        int count = child.second.GetLineCount();
        if (index < start + count)
            return child.second.GetLine(index - start, ChildPath(path, child.first));
        start += count;
    }
    for (auto& leaf : m_Leaves)
    {
        int count = leaf.second.GetLineCount();
        if (index < start + count)
            return leaf.second.GetLine(index - start, ChildPath(path, leaf.first));
        start += count;
    }
    return CLine(nullptr, 0, std::string());
}

// Both writers walk the tree with a stack of their own and one path that grows and shrinks,
// so depth costs neither call stack nor copies of long paths.
namespace
{
// One frame per branch being walked; next is the first child branch not yet entered.
struct TSaveFrame
{
    const TC::CBranch* branch;
    TC::CBranch::BranchList::const_iterator next;
    size_t pathLength; // of the parent's path, restored when the frame ends
};

// Visits branches in pre-order, calling enter before any descendant. A branch's leaves are
// reported only after all of its child subtrees are finished. The path gains ".name" on each
// descent and is cut back to the parent's length when the frame ends.
template <class EnterFn, class LeafFn>
void WalkBranches(const TC::CBranch& root, const std::string& rootPath, EnterFn enter, LeafFn leaf)
{
    std::string path = rootPath;
    enter(root, path);
    std::vector<TSaveFrame> stack{{&root, root.m_Branches.begin(), path.size()}};
    while (!stack.empty())
    {
        TSaveFrame& top = stack.back();
        if (top.next != top.branch->m_Branches.end())
        {
            // The iterator advances before push_back, because push_back can reallocate the stack
            // and leave 'top' dangling; the loop then re-reads back() after continue.
            const auto& child = *top.next++;
            const size_t parentLength = path.size();
            if (!path.empty())
                path += '.';
            path += child.first;
            enter(child.second, path);
            stack.push_back({&child.second, child.second.m_Branches.begin(), parentLength});
            continue;
        }
        for (const auto& entry : top.branch->m_Leaves)
            leaf(entry.second, ChildPath(path, entry.first));
        path.resize(top.pathLength);
        stack.pop_back();
    }
}
} // namespace

void TuningControl::CBranch::Save(FILE* file, const std::string& path) const
{
    WalkBranches(*this, path, [](const CBranch&, const std::string&) {},
        [file](const CLeaf& leaf, const std::string& at) { leaf.Save(file, at); });
}

void TuningControl::CBranch::SaveOpenState(FILE* file, const std::string& path) const
{
    WalkBranches(*this, path,
        [file](const CBranch& branch, const std::string& at) {
            // The root's empty path is skipped; every other open branch is written as "%path ".
            if (branch.m_bOpen && !at.empty())
                fprintf(file, "%%%s \n", at.c_str());
        },
        [file](const CLeaf& leaf, const std::string& at) { leaf.SaveOpenState(file, at); });
}

// A kept branch is always in use. Otherwise a branch is unused only when every child branch and
// leaf is unused, so an empty branch counts as unused.
bool TuningControl::CBranch::IsUnused() const
{
    if (m_bKeep)
        return false;
    for (const auto& child : m_Branches)
    {
        if (!child.second.IsUnused())
            return false;
    }
    for (const auto& leaf : m_Leaves)
    {
        if (!leaf.second.IsUnused())
            return false;
    }
    return true;
}

// A branch without the keep flag is shown only when some node below it is visible; an empty one is
// hidden.
bool TuningControl::CBranch::IsVisible() const
{
    if (m_bKeep)
        return true;
    for (const auto& child : m_Branches)
    {
        if (child.second.IsVisible())
            return true;
    }
    for (const auto& leaf : m_Leaves)
    {
        if (leaf.second.IsVisible())
            return true;
    }
    return false;
}

// Only leaves carry the unused flag; branches derive it through IsUnused.
void TuningControl::CBranch::MarkUnused()
{
    for (auto& child : m_Branches)
        child.second.MarkUnused();
    for (auto& leaf : m_Leaves)
        leaf.second.MarkUnused();
}

void TuningControl::CBranch::SetVisible(bool visible)
{
    for (auto& child : m_Branches)
        child.second.SetVisible(visible);
    for (auto& leaf : m_Leaves)
        leaf.second.SetVisible(visible);
}

// The maps are rebuilt when this branch object is not the one that built them, or when a child
// count differs from its map size. Their pointers go into list nodes, which stay put while the
// branch itself does not move.
void TuningControl::CBranch::UpdateIndex()
{
    if (m_pIndexedBy == this && m_BranchIndex.size() == m_Branches.size() && m_LeafIndex.size() == m_Leaves.size())
        return;
    // The first child of a name is the one found, as in a walk of the list.
    m_BranchIndex.clear();
    m_LeafIndex.clear();
    for (auto& child : m_Branches)
        m_BranchIndex.emplace(child.first, &child.second);
    for (auto& leaf : m_Leaves)
        m_LeafIndex.emplace(leaf.first, &leaf.second);
    m_pIndexedBy = this;
}

TuningControl::CBranch* TuningControl::CBranch::FindBranch(const std::string& name)
{
    UpdateIndex();
    auto found = m_BranchIndex.find(name);
    return found == m_BranchIndex.end() ? nullptr : found->second;
}

TuningControl::CLeaf* TuningControl::CBranch::FindLeaf(const std::string& name)
{
    UpdateIndex();
    auto found = m_LeafIndex.find(name);
    return found == m_LeafIndex.end() ? nullptr : found->second;
}

// Every part except the last names a branch, and the last names the leaf: ["a", "b", "x"] finds
// leaf x in branch a.b. An empty list, or any missing branch, gives null.
TuningControl::CLeaf* TuningControl::CBranch::FindLeafByPath(const std::vector<std::string>& parts)
{
    if (parts.empty())
        return nullptr;
    CBranch* branch = this;
    for (size_t i = 0; i + 1 < parts.size() && branch; ++i)
        branch = branch->FindBranch(parts[i]);
    return branch ? branch->FindLeaf(parts.back()) : nullptr;
}

// An empty list returns this branch itself.
TuningControl::CBranch* TuningControl::CBranch::FindBranchByPath(const std::vector<std::string>& parts)
{
    CBranch* branch = this;
    for (size_t i = 0; i < parts.size() && branch; ++i)
        branch = branch->FindBranch(parts[i]);
    return branch;
}

// Missing branches and the leaf are created on the way. Each new entry is also put in its map
// directly, so UpdateIndex's count check keeps matching. An existing leaf has its info and values
// replaced. An empty path does nothing.
void TuningControl::CBranch::AddLeaf(const std::vector<std::string>& parts, const CLeafInfo& info,
                                     const std::vector<float>& values)
{
    if (parts.empty())
        return;
    CBranch* branch = this;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
    {
        CBranch* next = branch->FindBranch(parts[i]);
        if (!next)
        {
            branch->m_Branches.emplace_back(parts[i], CBranch());
            next = &branch->m_Branches.back().second;
            branch->m_BranchIndex.emplace(parts[i], next);
        }
        branch = next;
    }
    CLeaf* leaf = branch->FindLeaf(parts.back());
    if (!leaf)
    {
        branch->m_Leaves.emplace_back(parts.back(), CLeaf());
        leaf = &branch->m_Leaves.back().second;
        branch->m_LeafIndex.emplace(parts.back(), leaf);
    }
    leaf->SetValues(info, values);
}

void TuningControl::CBranch::ApplyFilter(const std::vector<std::string>& parts)
{
    ApplyFilterFrom(parts, 0);
}

// Parts are matched in order down the tree. A branch whose upper-cased name contains the current
// part consumes it, and its subtree matches the rest; other branches pass the same part down.
// Leaves are shown only when exactly one part is left and the leaf name contains it. Once all
// parts are consumed, the whole subtree is set visible. For ["REN", "FOG"], a branch "Render"
// consumes "REN", and a leaf "fogStart" below it is shown.
void TuningControl::CBranch::ApplyFilterFrom(const std::vector<std::string>& parts, size_t first)
{
    if (first >= parts.size())
    {
        SetVisible(true);
        return;
    }
    const std::string& part = parts[first];
    for (auto& child : m_Branches)
    {
        if (ToUpper(child.first).find(part) == std::string::npos)
        {
            child.second.ApplyFilterFrom(parts, first);
        }
        else
        {
            child.second.ApplyFilterFrom(parts, first + 1);
            // When a child branch consumes the last part, this branch is flagged as a match, which
            // makes IsOpen true and shows the child.
            if (first + 1 >= parts.size())
                m_bMatch = true;
        }
    }
    bool single = parts.size() - first == 1;
    for (auto& leaf : m_Leaves)
    {
        bool visible = single && ToUpper(leaf.first).find(part) != std::string::npos;
        leaf.second.SetVisible(visible);
        if (visible)
            m_bMatch = true;
    }
}

void TuningControl::CBranch::ClearMatch()
{
    m_bMatch = false;
    for (auto& child : m_Branches)
        child.second.ClearMatch();
}

// Opens each branch along the path and stops at the first missing name. SetOpen also clears the
// match flags below each opened branch.
void TuningControl::CBranch::OpenPath(const std::vector<std::string>& parts)
{
    CBranch* branch = this;
    for (const std::string& part : parts)
    {
        branch = branch->FindBranch(part);
        if (!branch)
            return;
        branch->SetOpen(true);
    }
}

int TuningControl::CBranch::GetLineOfPath(const std::vector<std::string>& parts, int element)
{
    return GetLineOfPathFrom(parts, 0, element);
}

// Returns the line offset relative to this branch's own line: child branch lines come before leaf
// lines. A fully consumed path gives 0, the branch's own line. An array leaf's element e is at
// header + 1 + e, so with 3 lines before an array leaf, element 1 is at 3 + 2 + 1 = 6. A name not
// found also gives 0.
int TuningControl::CBranch::GetLineOfPathFrom(const std::vector<std::string>& parts, size_t first, int element)
{
    if (first >= parts.size())
        return 0;
    const std::string& part = parts[first];
    // Unsigned sums wrap like the int32 arithmetic the line numbers follow.
    unsigned int lines = 0;
    for (auto& child : m_Branches)
    {
        if (child.first == part)
        {
            if (!child.second.IsVisible())
                return InvalidLine;
            return static_cast<int>(lines + 1u +
                                    static_cast<unsigned int>(child.second.GetLineOfPathFrom(parts, first + 1, element)));
        }
        lines += static_cast<unsigned int>(child.second.GetLineCount());
    }
    // Leaves end a path, so a name still followed by more parts cannot be a leaf.
    if (parts.size() - first > 1)
        return InvalidLine;
    for (auto& leaf : m_Leaves)
    {
        if (leaf.first == part)
        {
            if (!leaf.second.IsVisible())
                return InvalidLine;
            if (leaf.second.IsArray())
                return static_cast<int>(lines + 2u + static_cast<unsigned int>(element));
            return static_cast<int>(lines + 1u);
        }
        lines += static_cast<unsigned int>(leaf.second.GetLineCount());
    }
    return 0;
}

void TuningControl::CBranch::SetOpenAll(bool open)
{
    // A kept branch keeps its open state. Leaves get the flag too, which affects only how arrays
    // are listed.
    if (!m_bKeep)
        m_bOpen = open;
    for (auto& child : m_Branches)
        child.second.SetOpenAll(open);
    for (auto& leaf : m_Leaves)
        leaf.second.SetOpen(open);
}

void TuningControl::CBranch::ClearActive()
{
    m_bActive = false;
    for (auto& child : m_Branches)
        child.second.ClearActive();
    for (auto& leaf : m_Leaves)
        leaf.second.SetActive(false);
}

bool TuningControl::CBranch::IsModified() const
{
    for (const auto& child : m_Branches)
    {
        if (child.second.IsModified())
            return true;
    }
    for (const auto& leaf : m_Leaves)
    {
        if (leaf.second.IsModified())
            return true;
    }
    return false;
}

// A kept branch counts as used and visible even when it is empty, and SetOpenAll leaves its open
// flag alone.
void TuningControl::CBranch::SetKeep()
{
    m_bKeep = true;
}
