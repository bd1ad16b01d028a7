/*
 * Holds named float parameters in a tree of branches and leaves reached by dot-separated paths,
 * and links paths to handlers that are called with the current values. CTree resolves paths and
 * creates a one-value leaf on demand, so reading any path also defines it. Links live in tables
 * keyed by path that allow repeated keys: m_Links1 maps a path to a one-argument handler, and
 * m_Links2..m_Links5 store a record under each of its paths. Notification copies the entries
 * first, AddNameRemap moves single-path links by regex rules, and the cursor methods track a line
 * of the editor view.
 */
#include "Engine/TuningControl.h"

#include "Engine/Log.h"

#include <algorithm>
#include <set>

// Splits at every dot and keeps empty parts: "a..b" gives {"a", "", "b"}, "a." gives {"a", ""} and
// "" gives {""}.
std::vector<std::string> SplitTuningPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        size_t dot = path.find('.', start);
        if (dot == std::string::npos)
        {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

namespace
{
// sed-style expansion: "&" the whole match, "\d" group d (nothing when there
// is no such group), "\c" the character c, a final "\" nothing.
std::string ExpandReplacement(const std::string& replacement, const std::vector<std::string>& match)
{
    std::string result;
    for (size_t i = 0; i < replacement.size(); ++i)
    {
        char c = replacement[i];
        if (c == '&')
        {
            result += match[0];
        }
        else if (c == '\\')
        {
            if (++i >= replacement.size())
                break;
            char next = replacement[i];
            if (next >= '0' && next <= '9')
            {
                // A single digit names the group: with two groups "\2" appends the second, "\7"
                // nothing, and "\12" group 1 then "2".
                size_t group = static_cast<size_t>(next - '0');
                if (group < match.size())
                    result += match[group];
            }
            else
            {
                result += next;
            }
        }
        else
        {
            result += c;
        }
    }
    return result;
}
}

// ---------------------------------------------------------------------------
// CTree

TuningControl::CTree::CTree(CBranch* root)
    : m_pRoot(root)
{
    // m_Name and m_Parts are scratch members reused by every lookup, so lookups on one tree share
    // state and must not overlap.
    m_Name.reserve(64);
}

// Walks one branch per dot-separated part and asks the last branch for the final part as a leaf:
// "a.b.c" goes root, a, b, then leaf c. A missing branch gives nullptr.
TuningControl::CLeaf* TuningControl::CTree::FindLeaf(std::string_view path)
{
    CBranch* branch = m_pRoot;
    for (;;)
    {
        const size_t dot = path.find('.');
        m_Name.assign(path.substr(0, dot));
        if (dot == std::string_view::npos)
            return branch->FindLeaf(m_Name);
        branch = branch->FindBranch(m_Name);
        if (!branch)
            return nullptr;
        path.remove_prefix(dot + 1);
    }
}

TuningControl::CLeaf* TuningControl::CTree::FindOrCreateLeaf(std::string_view path, bool array)
{
    if (CLeaf* leaf = FindLeaf(path))
        return leaf;
    // When the leaf is missing, the split parts go to AddLeaf with one 0.0 value and the array
    // flag, and the new leaf is then found by the same parts.
    m_Parts = SplitTuningPath(std::string(path));
    CLeafInfo info;
    info.m_bArray = array;
    m_pRoot->AddLeaf(m_Parts, info, std::vector<float>(1, 0.0f));
    return m_pRoot->FindLeafByPath(m_Parts);
}

bool TuningControl::CTree::Exists(std::string_view path)
{
    return FindLeaf(path) != nullptr;
}

TuningControl::CChangeHandler::~CChangeHandler() = default;

// ---------------------------------------------------------------------------
// TuningControl

TuningControl::TuningControl()
    : m_pLoader(nullptr)
    , m_pTree(nullptr)
    , m_pChangeHandler(nullptr)
    , m_pCursorNode(nullptr)
    , m_nCursorValueIndex(0)
    , m_nCursorLine(0)
    , m_bDetails(true)
    , m_Filter(&m_Root)
{
    m_Root.SetKeep();
    m_pLoader = new CStructLoader(&m_Root);
    m_pTree = new CTree(&m_Root);
}

TuningControl::~TuningControl()
{
    delete m_pLoader;
    delete m_pTree;
}

void TuningControl::SetChangeHandler(CChangeHandler* handler)
{
    m_pChangeHandler = handler;
}

TuningControl::CBranch& TuningControl::GetRoot()
{
    return m_Root;
}

bool TuningControl::Exists(std::string_view path)
{
    return m_pTree->Exists(path);
}

float* TuningControl::GetValuePtr(std::string_view path)
{
    // Creates the leaf with 0 when missing, so even a read defines the path.
    return m_pTree->FindOrCreateLeaf(path, false)->GetValueAddress();
}

TuningControl::CValue* TuningControl::GetValueEntryWithDefault(float defaultValue, std::string_view path)
{
    // The default is applied only when the path is new, and an existing value is kept; saved and
    // current value both take it.
    if (!Exists(path))
    {
        CLeaf* leaf = m_pTree->FindOrCreateLeaf(path, false);
        // Created with the default: it is the value the leaf was created with.
        CValue& value = leaf->GetValueList().front();
        value.m_fSavedValue = value.m_fValue = defaultValue;
        value.m_bShowPreset = false;
    }
    CLeaf* leaf = m_pTree->FindOrCreateLeaf(path, false);
    leaf->GetValueAddress();
    return &leaf->GetValueList().front();
}

float* TuningControl::GetValuePtrWithDefault(float defaultValue, std::string_view path)
{
    return &GetValueEntryWithDefault(defaultValue, path)->m_fValue;
}

std::vector<float> TuningControl::GetValues(const std::string& path)
{
    return m_pTree->FindOrCreateLeaf(path, true)->GetValues();
}

float TuningControl::CurrentValue(const std::string& path)
{
    return *GetValuePtr(path);
}

// Stores the record once under each of its paths, so a change of any of them finds it, then
// creates each leaf, last path first, and calls the handler once with the current values.
template <class Record, class Table>
void TuningControl::AddRecord(Table& table, const Record& record)
{
    for (const std::string& path : record.m_Paths)
        table.emplace(path, record);
    for (size_t i = record.m_Paths.size(); i-- > 0;)
        GetValuePtr(record.m_Paths[i]);
    CallRecord(record);
}

namespace
{
// Expands the array into arguments: for three values, I = 0, 1, 2 gives m_Handler(values[0],
// values[1], values[2]).
template <class Record, size_t... I>
void CallWithValues(const Record& record, const float (&values)[sizeof...(I)], std::index_sequence<I...>)
{
    record.m_Handler(values[I]...);
}
}

template <class Record>
void TuningControl::CallRecord(const Record& record)
{
    // The path count is the fixed size of m_Paths, so the value array and the index sequence are
    // sized at compile time.
    const size_t count = std::tuple_size<decltype(record.m_Paths)>::value;
    float values[count];
    for (size_t i = 0; i < count; ++i)
        values[i] = CurrentValue(record.m_Paths[i]);
    CallWithValues(record, values, std::make_index_sequence<count>());
}

// Calls the handler at once with the current value, creating the leaf when missing.
void TuningControl::AddParameterLink(const std::string& path, const Handler1& handler)
{
    m_Links1.emplace(path, handler);
    float value = CurrentValue(path);
    handler(value);
}

void TuningControl::AddParameterLink2(const std::string& path1, const std::string& path2, const Handler2& handler)
{
    AddRecord(m_Links2, CLinkRecord<2, Handler2>{handler, {{path1, path2}}});
}

void TuningControl::AddParameterLink3(const std::string& path1, const std::string& path2, const std::string& path3,
                                      const Handler3& handler)
{
    AddRecord(m_Links3, CLinkRecord<3, Handler3>{handler, {{path1, path2, path3}}});
}

void TuningControl::AddParameterLink4(const std::string& path1, const std::string& path2, const std::string& path3,
                                      const std::string& path4, const Handler4& handler)
{
    AddRecord(m_Links4, CLinkRecord<4, Handler4>{handler, {{path1, path2, path3, path4}}});
}

void TuningControl::AddParameterLink5(const std::string& path1, const std::string& path2, const std::string& path3,
                                      const std::string& path4, const std::string& path5, const Handler5& handler)
{
    AddRecord(m_Links5, CLinkRecord<5, Handler5>{handler, {{path1, path2, path3, path4, path5}}});
}

namespace
{
// Copies of the entries stored under a path, so that handlers may add or
// remove links while they are called.
template <class Table>
std::vector<typename Table::mapped_type> EntriesUnder(const Table& table, const std::string& path)
{
    std::vector<typename Table::mapped_type> entries;
    auto range = table.equal_range(path);
    for (auto it = range.first; it != range.second; ++it)
        entries.push_back(it->second);
    return entries;
}

template <class Table>
std::vector<std::pair<std::string, typename Table::mapped_type>> AllEntries(const Table& table)
{
    return std::vector<std::pair<std::string, typename Table::mapped_type>>(table.begin(), table.end());
}
}

void TuningControl::NotifyRecords(const std::string& path)
{
    for (const auto& record : EntriesUnder(m_Links2, path))
        CallRecord(record);
    for (const auto& record : EntriesUnder(m_Links3, path))
        CallRecord(record);
    for (const auto& record : EntriesUnder(m_Links4, path))
        CallRecord(record);
    for (const auto& record : EntriesUnder(m_Links5, path))
        CallRecord(record);
}

void TuningControl::Notify(const std::string& path)
{
    // Notify reads each value from the tree; NotifyChange below hands every handler the given
    // value after the change handler has run.
    for (const Handler1& handler : EntriesUnder(m_Links1, path))
        handler(CurrentValue(path));
    NotifyRecords(path);
}

void TuningControl::NotifyChange(const float& value, const std::string& path)
{
    float newValue = value;
    if (m_pChangeHandler)
        m_pChangeHandler->OnChange(path, newValue);
    for (const Handler1& handler : EntriesUnder(m_Links1, path))
        handler(newValue);
    NotifyRecords(path);
}

void TuningControl::NotifyAll()
{
    for (const auto& entry : AllEntries(m_Links1))
        entry.second(CurrentValue(entry.first));
    for (const auto& entry : AllEntries(m_Links2))
        CallRecord(entry.second);
    for (const auto& entry : AllEntries(m_Links3))
        CallRecord(entry.second);
    for (const auto& entry : AllEntries(m_Links4))
        CallRecord(entry.second);
    for (const auto& entry : AllEntries(m_Links5))
        CallRecord(entry.second);
}

// The first rule that matches wins, and an empty result means none did. The warning fires only
// when this call set the rule's stop flag.
std::string TuningControl::RemapName(const std::string& name) const
{
    for (const CRemapRule& rule : m_RemapRules)
    {
        // Link names hold names from the scene pack: the match has bounded work.
        std::vector<std::string> match;
        const bool stoppedBefore = rule.m_Pattern.WasStopped();
        if (rule.m_Pattern.Match(name, &match))
            return ExpandReplacement(rule.m_strReplacement, match);
        if (rule.m_Pattern.WasStopped() && !stoppedBefore) // once per rule
            PrintToLog(&g_Log, "Warning: tuning name remap '%s' stopped on a name of %u characters: %s\n",
                rule.m_strPattern.c_str(), unsigned(name.size()), rule.m_Pattern.GetError().c_str());
    }
    return std::string();
}

// An invalid pattern is logged and nothing moves. Each call runs every single-path link through
// all rules, moves the handlers of each match to the new path, erases the old path and marks its
// leaf unused, then defines and notifies each new path. Records in m_Links2..m_Links5 keep their
// paths.
void TuningControl::AddNameRemap(const std::string& pattern, const std::string& replacement)
{
    // A rule given again moves the links added since, and is kept once.
    const bool known = std::any_of(m_RemapRules.begin(), m_RemapRules.end(), [&](const CRemapRule& rule) {
        return rule.m_strPattern == pattern && rule.m_strReplacement == replacement;
    });
    if (!known)
    {
        CBoundedRegex expression(pattern);
        if (!expression.IsValid())
        {
            PrintToLog(&g_Log, "Error: tuning name remap '%s' refused: %s\n", pattern.c_str(),
                expression.GetError().c_str());
            return;
        }
        m_RemapRules.push_back(CRemapRule{expression, replacement, pattern});
    }

    // Moves are collected first, since the loop below changes m_Links1.
    std::vector<std::pair<std::string, std::string>> moves;
    std::set<std::string> newPaths;
    for (const auto& entry : m_Links1)
    {
        std::string newPath = RemapName(entry.first);
        if (!newPath.empty())
        {
            moves.emplace_back(entry.first, newPath);
            newPaths.insert(newPath);
        }
    }
    for (const auto& move : moves)
    {
        if (move.first == move.second)
            continue; // moving onto itself would drop the links
        for (const Handler1& handler : EntriesUnder(m_Links1, move.first))
            m_Links1.emplace(move.second, handler);
        m_Links1.erase(move.first);
        m_pTree->FindOrCreateLeaf(move.first, false)->MarkUnused();
    }
    for (const std::string& path : newPaths)
    {
        GetValuePtr(path);
        Notify(path);
    }
}

// Erases each entry whose key matches; a record stored under several paths stays under the keys
// that do not match.
void TuningControl::RemoveParameterLinks(const std::string& pattern)
{
    const CBoundedRegex expression(pattern);
    if (!expression.IsValid())
    {
        PrintToLog(&g_Log, "Error: tuning link pattern '%s' refused: %s\n", pattern.c_str(),
            expression.GetError().c_str());
        return;
    }
    auto removeMatching = [&expression](auto& table) {
        for (auto it = table.begin(); it != table.end();)
        {
            if (expression.Match(it->first))
                it = table.erase(it);
            else
                ++it;
        }
    };
    removeMatching(m_Links1);
    removeMatching(m_Links2);
    removeMatching(m_Links3);
    removeMatching(m_Links4);
}

namespace
{
template <class Handler>
bool IsOwnedBy(const Handler& handler, const void* owner)
{
    // target gives a pointer only when the stored callable is exactly a COwnedHandler of this
    // handler type; any other callable counts as unowned.
    const auto* owned = handler.template target<TuningControl::COwnedHandler<Handler>>();
    return owned && owned->m_pOwner == owner;
}

template <class Handler>
const Handler& HandlerOf(const Handler& handler)
{
    return handler;
}

// HandlerOf lets one lambda read handlers from plain and record tables alike.
template <size_t N, class Handler>
const Handler& HandlerOf(const TuningControl::CLinkRecord<N, Handler>& record)
{
    return record.m_Handler;
}
} // namespace

// Counts table entries, so an owned record of three paths counts 3.
size_t TuningControl::CountOwnedParameterLinks(const void* owner) const
{
    size_t count = 0;
    auto countIn = [owner, &count](const auto& table) {
        for (const auto& entry : table)
            if (IsOwnedBy(HandlerOf(entry.second), owner))
                ++count;
    };
    countIn(m_Links1);
    countIn(m_Links2);
    countIn(m_Links3);
    countIn(m_Links4);
    countIn(m_Links5);
    return count;
}

void TuningControl::RemoveOwnedParameterLinks(const void* owner)
{
    auto removeFrom = [owner](auto& table) {
        for (auto it = table.begin(); it != table.end();)
        {
            if (IsOwnedBy(HandlerOf(it->second), owner))
                it = table.erase(it);
            else
                ++it;
        }
    };
    removeFrom(m_Links1);
    removeFrom(m_Links2);
    removeFrom(m_Links3);
    removeFrom(m_Links4);
    removeFrom(m_Links5);
}

bool TuningControl::IsModified()
{
    return m_Root.IsModified();
}

// ---------------------------------------------------------------------------
// Editor cursor

void TuningControl::MoveCursor(int delta)
{
    m_Root.ClearActive();
    int line = m_nCursorLine + delta;
    int count = m_Root.GetLineCount();
    if (line >= count - 1)
        line = count - 1;
    if (line < 1)
        line = 0;
    m_nCursorLine = line;
    CLine cursor = m_Root.GetLine(line, std::string());
    m_pCursorNode = cursor.m_pNode;
    m_nCursorValueIndex = cursor.m_nElement;
    m_strCursorPath = cursor.m_strPath;
    if (m_pCursorNode)
    {
        m_pCursorNode->SetActive(true);
        if (m_pCursorNode->IsLeaf())
            static_cast<CLeaf*>(m_pCursorNode)->SetActiveElement(m_nCursorValueIndex);
    }
}

// Opens every branch above the last part so the target line exists in the view before its number
// is looked up; empty parts keep the current line.
void TuningControl::SelectPath(const std::vector<std::string>& parts, int valueIndex)
{
    if (!parts.empty())
    {
        m_Root.OpenPath(std::vector<std::string>(parts.begin(), parts.end() - 1));
        m_nCursorLine = m_Root.GetLineOfPath(parts, valueIndex);
    }
    MoveCursor(0);
}

TuningControl::CNode* TuningControl::GetCursorNode() const
{
    return m_pCursorNode;
}

int TuningControl::GetCursorValueIndex() const
{
    return m_nCursorValueIndex;
}

const std::string& TuningControl::GetCursorPath() const
{
    return m_strCursorPath;
}

int TuningControl::GetCursorLine() const
{
    return m_nCursorLine;
}
