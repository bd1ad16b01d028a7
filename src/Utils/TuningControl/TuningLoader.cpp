/*
 * Reads a tuning file line by line into the tree using a Spirit Classic grammar. ParseLine resets
 * pending state, then tries the value line, open-state line, cursor line and comment line in that
 * order. Semantic actions on CStructLoader collect path parts, values, step, bounds, kind,
 * precision and presets into pending fields. A matched line ends in StoreLeaf, ApplyOpenState or
 * StoreCursorPath. Numbers pass through FiniteFloat, and paths deeper than MaxPathDepth make the
 * line fail.
 */
#include "Engine/Log.h"
#include "Engine/TuningControl.h"

#include <boost/spirit/include/classic_core.hpp>

#include <cmath>
#include <limits>

namespace sc = boost::spirit::classic;

namespace
{
// The phrase scanner skips white space between items; lexeme_d keeps names from being split by it.
typedef sc::rule<sc::phrase_scanner_t> Rule;

const char* const MessageNotVector =
    "Ошибка файла настроек: невекторный параметр содержит более одного значения.\n";
const char* const MessageUnknownKind = "Ошибка файла настроек: неизвестный тип параметра: %s \n";
const char* const MessageDuplicate = "ошибка файла настроек: неуникальное имя параметра ...%s\n";

std::string JoinPath(const std::vector<std::string>& parts)
{
    std::string path;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        if (i)
            path += ".";
        path += parts[i];
    }
    return path;
}

// 1-based column after the text, a tab moving to the next multiple of 4 plus 1.
unsigned int ColumnAfter(const char* first, const char* last)
{
    unsigned int column = 1;
    // For example, "a\tb" ends at column 6: 'a' moves to column 2, the tab adds 3 to reach 5, and
    // 'b' reaches 6.
    for (const char* p = first; p != last; ++p)
    {
        if (*p == '\t')
            column += 4 - (column - 1) % 4;
        else
            ++column;
    }
    return column;
}

// Numbers beyond the float range are kept at its ends: saved values must read back.
float FiniteFloat(double value)
{
    // NaN is stored as 0.
    if (std::isnan(value))
        value = 0.0;
    // Beyond the largest float plus half its step the conversion would give infinity.
    const double limit = std::numeric_limits<float>::max();
    const double overflow = limit + std::ldexp(1.0, 103);
    if (value >= overflow || value <= -overflow)
    {
        // For example, 1e39 is logged and kept as the largest float.
        const double kept = value > 0 ? limit : -limit;
        PrintToLog(&g_Log, "Warning: tuning value %g is out of range, kept as %g\n", value, kept);
        value = kept;
    }
    return static_cast<float>(value);
}

// Only spaces and tabs before the line end (CR, LF, CR LF) or the end of the text.
bool OnlyBlanksToLineEnd(const char* p, const char* last)
{
    // Lets a matched value line end with trailing blanks without being reported.
    while (p != last && (*p == ' ' || *p == '\t'))
        ++p;
    return p == last || *p == '\r' || *p == '\n';
}
}

typedef TuningControl::CStructLoader Loader;

// The four line forms; items are separated by any white space.
struct TuningControl::CStructLoader::CGrammar
{
    explicit CGrammar(Loader* loader)
    {
        using namespace sc;
        // These adapters turn loader member pointers into functors Spirit can call; action0
        // accepts and ignores any arguments.
        auto action0 = [loader](void (Loader::*method)()) {
            return [loader, method](auto&&...) { (loader->*method)(); };
        };
        auto actionText = [loader](void (Loader::*method)(const char*, const char*)) {
            return [loader, method](const char* first, const char* last) { (loader->*method)(first, last); };
        };
        auto actionReal = [loader](void (Loader::*method)(double)) {
            return [loader, method](double value) { (loader->*method)(value); };
        };

        // A name may start with a digit and is used for path parts. An identifier must start with
        // a letter or underscore and is used for kind words and preset names.
        name = lexeme_d[+(alnum_p | ch_p('_'))];
        identifier = lexeme_d[(alpha_p | ch_p('_')) >> *(alnum_p | ch_p('_'))];
        path = name[actionText(&Loader::OnPathName)] >> *(ch_p('.') >> name[actionText(&Loader::OnPathName)]);
        firstValue = real_p[actionReal(&Loader::OnValue)] | str_p("inf")[action0(&Loader::OnInf)];
        step = real_p[actionReal(&Loader::OnStep)];
        // Each bound is optional; for example, "<,5>" sets only the upper bound.
        range = ch_p('<') >> !real_p[actionReal(&Loader::OnLowerBound)] >> ch_p(',') >>
                !real_p[actionReal(&Loader::OnUpperBound)] >> ch_p('>');
        // The parentheses hold either a kind word or an integer precision.
        kind = ch_p('(') >>
               (identifier[actionText(&Loader::OnKindWord)] |
                int_p[([loader](int precision) { loader->OnPrecision(precision); })]) >>
               ch_p(')');
        preset = ch_p('{') >> identifier[actionText(&Loader::OnPresetName)] >> ch_p('=') >>
                 real_p[actionReal(&Loader::OnPresetValue)] >> ch_p('}');
        // For example, "#a.b[] 1;2;3 100 <0,10> (float) {lo=0}" gives the unused mark, path a.b,
        // an array of three values, step exponent 2, both bounds, kind float and preset lo.
        valueLine = !ch_p('#')[action0(&Loader::OnUnusedMark)] >> path >>
                    !str_p("[]")[action0(&Loader::OnArrayMark)] >> firstValue >>
                    *(ch_p(';') >> real_p[actionReal(&Loader::OnValue)]) >> !step >> !range >> !kind >> *preset;
        // For example, "%a.b" opens a branch and "%a.b[]" opens an array leaf.
        openStateLine = ch_p('%')[action0(&Loader::OnOpenStateMark)] >> path >>
                        !str_p("[]")[action0(&Loader::OnArrayMark)];
        // For example, "(a.b)" records the cursor path.
        cursorLine = ch_p('(') >> path >> ch_p(')');
        // Lines starting with a backslash, slash or semicolon are comments; the rest of the line
        // is ignored.
        commentLine = (ch_p('\\') | ch_p('/') | ch_p(';')) >> *anychar_p;
    }

    Rule name, identifier, path, firstValue, step, range, kind, preset;
    Rule valueLine, openStateLine, cursorLine, commentLine;
};

TuningControl::CStructLoader::CStructLoader(CBranch* root)
    : m_pRoot(root)
    , m_nMode(2)
    , m_pGrammar(new CGrammar(this))
{
}

TuningControl::CStructLoader::~CStructLoader()
{
    delete m_pGrammar;
}

const std::vector<std::string>& TuningControl::CStructLoader::GetCursorPath() const
{
    return m_CursorPath;
}

void TuningControl::CStructLoader::Reset()
{
    m_PendingInfo.Reset();
    m_PendingValues.clear();
    m_PendingPath.clear();
    m_strPendingPresetName.clear();
}

bool TuningControl::CStructLoader::ParseLine(const std::string& line, int mode)
{
    // Empty lines and lines starting with a line break succeed without touching any state.
    if (line.empty() || line[0] == '\r' || line[0] == '\n')
        return true;
    Reset();
    m_nMode = mode;

    const char* first = line.c_str();
    const char* last = first + line.size();

    // parse succeeds on a prefix match; info.stop tells where matching ended.
    sc::parse_info<const char*> info = sc::parse(first, last, m_pGrammar->valueLine, sc::space_p);
    // The depth check runs before anything is stored. A line that fails it returns false with
    // pending state reset.
    if (info.hit && !IsPathDepthSane())
        return false;
    if (info.hit)
    {
        // Trailing text after a matched value line is only logged with a computed column; the leaf
        // is still stored.
        if (!OnlyBlanksToLineEnd(info.stop, last))
        {
            PrintToLog(&g_Log, "%s : %s [Line: %u; Column: %u]\n", "Get", "Error: Expected command or object tag", 1u,
                       ColumnAfter(first, info.stop));
        }
        StoreLeaf();
        return true;
    }
    if (sc::parse(first, last, m_pGrammar->openStateLine, sc::space_p).hit)
    {
        if (!IsPathDepthSane())
            return false;
        ApplyOpenState();
        return true;
    }
    if (sc::parse(first, last, m_pGrammar->cursorLine, sc::space_p).hit)
    {
        if (!IsPathDepthSane())
            return false;
        StoreCursorPath();
        return true;
    }
    // Any other line fails unless it is a comment.
    return sc::parse(first, last, m_pGrammar->commentLine, sc::space_p).hit;
}

bool TuningControl::CStructLoader::IsPathDepthSane()
{
    if (m_PendingPath.size() <= MaxPathDepth)
        return true;
    // Only the first path part is logged, cut to 64 characters.
    PrintToLog(&g_Log, "Error: tuning path of %u levels is deeper than %u: %s...\n",
               static_cast<unsigned>(m_PendingPath.size()), static_cast<unsigned>(MaxPathDepth),
               m_PendingPath.front().substr(0, 64).c_str());
    Reset();
    return false;
}

void TuningControl::CStructLoader::OnUnusedMark()
{
    // In mode 1 the '#' unused mark is ignored.
    if (m_nMode != 1)
        m_PendingInfo.m_bUnused = true;
}

void TuningControl::CStructLoader::OnPathName(const char* first, const char* last)
{
    m_PendingPath.emplace_back(first, last);
}

void TuningControl::CStructLoader::OnArrayMark()
{
    m_PendingInfo.m_bArray = true;
}

void TuningControl::CStructLoader::OnValue(double value)
{
    // The array mark is parsed before the values, so the flag is already known here. On a
    // non-array line, a second value logs a message and discards the earlier ones; for example, "a
    // 1;2" keeps 2.
    if (!m_PendingValues.empty() && !m_PendingInfo.m_bArray)
    {
        PrintToLog(&g_Log, "%s", MessageNotVector);
        m_PendingValues.clear();
    }
    m_PendingValues.push_back(FiniteFloat(value));
}

void TuningControl::CStructLoader::OnInf()
{
    OnValue(0.0);
}

void TuningControl::CStructLoader::OnStep(double step)
{
    // In float, so that a written step (10^n rounded to float) reads back as n.
    float s = FiniteFloat(step);
    // Steps below 1e-10, including zero and negatives, give exponent 0. The cast truncates toward
    // zero, so 500 gives 2 and 0.05 gives -1.
    m_PendingInfo.m_nStepExponent = s >= 1e-10f ? static_cast<int>(std::log10(s)) : 0;
}

void TuningControl::CStructLoader::OnLowerBound(double value)
{
    m_PendingInfo.m_fLowerBound = FiniteFloat(value);
    m_PendingInfo.m_bLowerBoundSet = true;
}

void TuningControl::CStructLoader::OnUpperBound(double value)
{
    m_PendingInfo.m_fUpperBound = FiniteFloat(value);
    m_PendingInfo.m_bUpperBoundSet = true;
}

void TuningControl::CStructLoader::OnKindWord(const char* first, const char* last)
{
    std::string word(first, last);
    if (word == "bool")
        m_PendingInfo.m_eKind = KindBool;
    else if (word == "int")
        m_PendingInfo.m_eKind = KindInt;
    else if (word == "float")
        m_PendingInfo.m_eKind = KindFloat;
    else
    {
        PrintToLog(&g_Log, MessageUnknownKind, word.c_str());
        // An unknown kind is logged and treated as float.
        m_PendingInfo.m_eKind = KindFloat;
    }
}

void TuningControl::CStructLoader::OnPrecision(int precision)
{
    m_PendingInfo.m_nPrecision = precision;
}

void TuningControl::CStructLoader::OnPresetName(const char* first, const char* last)
{
    m_strPendingPresetName.assign(first, last);
}

void TuningControl::CStructLoader::OnPresetValue(double value)
{
    // The preset name comes from the identifier matched just before the '='.
    m_PendingInfo.m_Presets.emplace_back(m_strPendingPresetName, FiniteFloat(value));
}

void TuningControl::CStructLoader::OnOpenStateMark()
{
    // The open-state line starts from an empty path and no array flag, so only its own path parts
    // and "[]" count.
    m_PendingPath.clear();
    m_PendingInfo.m_bArray = false;
}

void TuningControl::CStructLoader::StoreLeaf()
{
    // In mode 0, leaves marked unused are dropped. Otherwise a duplicate path is logged, but
    // AddLeaf is still called.
    if (!(m_nMode == 0 && m_PendingInfo.m_bUnused))
    {
        if (m_pRoot->FindLeafByPath(m_PendingPath))
            PrintToLog(&g_Log, MessageDuplicate, JoinPath(m_PendingPath).c_str());
        m_pRoot->AddLeaf(m_PendingPath, m_PendingInfo, m_PendingValues);
    }
    Reset();
}

void TuningControl::CStructLoader::ApplyOpenState()
{
    // With "[]" the target is an array leaf. Otherwise the loop walks the branches, and any
    // missing part ends without change; an empty path opens the root.
    if (m_PendingInfo.m_bArray)
    {
        if (CLeaf* leaf = m_pRoot->FindLeafByPath(m_PendingPath))
            leaf->SetOpen(true);
        return;
    }
    CBranch* branch = m_pRoot;
    for (const std::string& part : m_PendingPath)
    {
        branch = branch->FindBranch(part);
        if (!branch)
            return;
    }
    branch->SetOpen(true);
}

void TuningControl::CStructLoader::StoreCursorPath()
{
    // Reset does not clear m_CursorPath, so the path stays available through GetCursorPath after
    // later lines.
    m_CursorPath = m_PendingPath;
}
