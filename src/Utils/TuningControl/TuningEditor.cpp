/*
 * Handles the tuning editor's keys and draws its header line. CVisibleFilter keeps the typed
 * filter text, splits it into dot-separated name parts, applies them to the root tree, and
 * rewrites the text normalised from those parts. UpdateEditor dispatches a key code. Ctrl plus a
 * character extends the filter, Shift+Delete removes an array element or marks a node unused, and
 * plain keys move the cursor, toggle open state, or step and type values, reporting changed leaves
 * through NotifyChange. Draw puts the cursor path and filter above the tree, and ReadEditorStyle
 * fills a CDrawStyle from tuning values under a prefix.
 */
#include "Engine/TuningControl.h"

#include <windows.h>

#include <cctype>

#include "Engine/BitmapFont.h"
#include "Engine/CachedText.h"

namespace
{
bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::vector<std::string> PathParts(const std::string& path)
{
    // An empty cursor path gives an empty part list without calling SplitTuningPath.
    return path.empty() ? std::vector<std::string>() : SplitTuningPath(path);
}
}

// ---------------------------------------------------------------------------
// Filter

void TuningControl::CVisibleFilter::Clear()
{
    // Every filter edit ends in Apply, so parts, tree match marks and m_strText are refreshed
    // after each change.
    m_strText.clear();
    Apply();
}

void TuningControl::CVisibleFilter::AddChar(char c)
{
    m_strText += c;
    Apply();
}

void TuningControl::CVisibleFilter::SetText(const std::string& text)
{
    m_strText = text;
    Apply();
}

void TuningControl::CVisibleFilter::RemoveLastChar()
{
    // Removing from empty text changes nothing, but the filter is still re-applied.
    if (!m_strText.empty())
        m_strText.erase(m_strText.size() - 1);
    Apply();
}

void TuningControl::CVisibleFilter::Apply()
{
    // Parts are rebuilt from scratch, and old match marks are cleared before the new parts are
    // applied. Without a root, only parsing and the text rebuild run.
    m_Parts.clear();
    Parse();
    if (m_pRoot)
    {
        m_pRoot->ClearMatch();
        m_pRoot->ApplyFilter(m_Parts);
    }
    RebuildText();
}

// Items of an optional name and a ".", blanks skipped; a name counts as soon
// as it is read, so a last name without its "." still becomes a part.
void TuningControl::CVisibleFilter::Parse()
{
    // As examples, " ab . cd" gives parts ab and cd, while "ab..cd" also gives ab and cd because
    // an empty name between dots adds nothing. With "ab-cd", parsing stops at '-' and gives only
    // ab.
    const std::string& text = m_strText;
    size_t p = 0;
    for (;;)
    {
        while (p < text.size() && text[p] == ' ')
            ++p;
        const size_t start = p;
        while (p < text.size() && IsNameChar(text[p]))
            ++p;
        if (p > start)
            AddPart(text.substr(start, p - start));
        while (p < text.size() && text[p] == ' ')
            ++p;
        if (p >= text.size() || text[p] != '.')
            break;
        ++p;
    }
}

void TuningControl::CVisibleFilter::RebuildText()
{
    // Empty text returns early, since back() needs a character.
    if (m_strText.empty())
        return;
    // The text is replaced by its parts joined with single dots, keeping a trailing dot so typing
    // can continue after it. For example, " ab . cd ." becomes "ab.cd.", and anything after an
    // invalid character is dropped.
    const bool endsWithDot = m_strText.back() == '.';
    std::string text;
    for (size_t i = 0; i < m_Parts.size(); ++i)
    {
        if (i)
            text += ".";
        text += m_Parts[i];
    }
    if (endsWithDot)
        text += ".";
    m_strText = text;
}

void TuningControl::CVisibleFilter::AddPart(const std::string& part)
{
    m_Parts.push_back(part);
}

// ---------------------------------------------------------------------------
// Keys

void TuningControl::OpenAll(bool open)
{
    m_Root.SetOpenAll(open);
    // The cursor goes back to the top, since after opening or closing everything the old line
    // number may point at a different node.
    m_nCursorLine = 0;
    MoveCursor(0);
}

void TuningControl::UpdateEditor(int code)
{
    // The flag is created as 0 if absent. While it is 0, every key except 'X' is ignored, so 'X'
    // is the only key that turns the editor back on.
    float* enableDraw = GetValuePtrWithDefault(0.0f, "Tuning.EnableDraw");
    if (*enableDraw == 0.0f && code != 'X')
        return;

    // A negative GetKeyState means Ctrl is held. Letters and digits, whose virtual key codes equal
    // their uppercase ASCII, go into the filter; period becomes '.' and minus becomes '_', which
    // filter names accept. Any other key with Ctrl does nothing.
    if (GetKeyState(VK_CONTROL) < 0)
    {
        char c = 0;
        if (code >= 0 && code < 128 && std::isalnum(code))
            c = static_cast<char>(code);
        else if (code == VK_OEM_PERIOD)
            c = '.';
        else if (code == VK_OEM_MINUS)
            c = '_';
        if (c)
        {
            m_Filter.AddChar(c);
            MoveCursor(0);
        }
        return;
    }

    // The cursor node counts as a leaf only when IsLeaf says so. A value exists only for an
    // in-range index, so the array header at index -1 has none.
    CLeaf* leaf = m_pCursorNode && m_pCursorNode->IsLeaf() ? static_cast<CLeaf*>(m_pCursorNode) : nullptr;
    CValue* value = leaf && m_nCursorValueIndex >= 0 && m_nCursorValueIndex < static_cast<int>(leaf->m_Values.size())
                        ? &leaf->m_Values[m_nCursorValueIndex]
                        : nullptr;
    // Drops the leaf's unused mark and always reports the first value under the cursor path, even
    // when another array element changed.
    auto announce = [&]() {
        leaf->ClearUnused();
        if (!leaf->m_Values.empty())
            NotifyChange(leaf->m_Values[0].m_fValue, m_strCursorPath);
    };

    // With Shift held, only Delete acts.
    if (GetKeyState(VK_SHIFT) < 0)
    {
        if (code != VK_DELETE)
            return;
        if (leaf && leaf->IsArray() && m_nCursorValueIndex >= 0)
        {
            // An array keeps at least one element: with a single element the removal is skipped,
            // but the change is still announced.
            if (leaf->m_Values.size() >= 2)
                leaf->RemoveValue(m_nCursorValueIndex);
            announce();
        }
        else if (m_pCursorNode)
        {
            // Branches, scalar leaves and the array header line are marked unused instead.
            m_pCursorNode->MarkUnused();
        }
        MoveCursor(0);
        return;
    }

    // Plain keys arrive as virtual key codes, so letters are uppercase; 'A' moves down and 'Q'
    // moves up.
    switch (code)
    {
    case 'A':
        MoveCursor(1);
        break;
    case 'Q':
        MoveCursor(-1);
        break;
    case VK_TAB:
        // Tab toggles only branches and array headers; on a scalar leaf or array element it just
        // refreshes the cursor.
        if (m_pCursorNode && (!leaf || (leaf->IsArray() && m_nCursorValueIndex == -1)))
            m_pCursorNode->SetOpen(!m_pCursorNode->IsOpen());
        MoveCursor(0);
        break;
    case VK_F5:
        OpenAll(true);
        break;
    case VK_F6:
        OpenAll(false);
        break;
    case 'I':
        m_bDetails = !m_bDetails;
        break;
    case 'W':
    case 'S':
        // 'W' steps the value under the cursor up and 'S' steps it down; both need a real value,
        // not a header.
        if (value)
        {
            leaf->StepValue(m_nCursorValueIndex, code == 'W' ? 1 : -1);
            announce();
        }
        break;
    case 'E':
    case 'D':
        // 'E' and 'D' change the leaf's step and need only a leaf, so they also work on an array
        // header.
        if (leaf)
            leaf->ChangeStep(code == 'E' ? 1 : -1);
        break;
    case 'N':
        if (value)
        {
            // 'N' toggles preset display, which can only switch on when the leaf has presets.
            value->SetShowPreset(!value->m_bShowPreset && !leaf->GetInfo().m_Presets.empty());
            announce();
        }
        break;
    case VK_SUBTRACT:
    case VK_OEM_MINUS:
    case VK_OEM_PERIOD:
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (value)
        {
            leaf->ClearUnused();
            // Keypad subtract and main minus both append '-', digit codes equal their ASCII
            // digits, and the typed text takes effect only on Return.
            value->AppendChar(code == VK_OEM_PERIOD ? '.' : (code >= '0' && code <= '9') ? static_cast<char>(code)
                                                                                            : '-');
        }
        break;
    case VK_RETURN:
        if (value)
        {
            leaf->ClearUnused();
            value->CommitText();
            announce();
        }
        break;
    case VK_ADD:
        if (leaf && leaf->IsArray() && leaf->IsOpen())
        {
            // Inserts at the cursor's index, which is -1 on the header, then moves the cursor one
            // line down.
            leaf->InsertValue(m_nCursorValueIndex);
            announce();
            MoveCursor(1);
        }
        break;
    case VK_DELETE:
        // Delete clears the filter and reselects the node by its path, because the tree's visible
        // lines change with the filter.
        m_Filter.Clear();
        SelectPath(PathParts(m_strCursorPath), m_nCursorValueIndex);
        break;
    case VK_BACK:
        // Backspace shortens the filter and reselects the node by its path for the same reason.
        if (!m_Filter.m_strText.empty())
            m_Filter.RemoveLastChar();
        SelectPath(PathParts(m_strCursorPath), m_nCursorValueIndex);
        break;
    case 'X':
        *enableDraw = *enableDraw == 0.0f ? 1.0f : 0.0f;
        NotifyChange(*enableDraw, "Tuning.EnableDraw");
        break;
    case 'Z':
    {
        float* background = GetValuePtr("Tuning.EnableBackground");
        *background = *background == 0.0f ? 1.0f : 0.0f;
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Drawing

void TuningControl::DrawFilterText(CachedText& text, const CDrawStyle& style)
{
    const float h = text.GetFont() ? static_cast<float>(text.GetFont()->GetLineHeight()) : 0.0f;
    const float s = style.m_fFontScale;
    const int x0 = static_cast<int>(style.m_fPosX);
    // The header sits 2 + m_nShownLines lines above PosY, one blank line above the highest tree
    // line that can be shown.
    const int y0 = static_cast<int>((-2 - style.m_nShownLines) * h * s + style.m_fPosY);
    const float* path = style.m_Path;
    // x1 accumulates text widths, so the filter text follows the path and the background ends
    // after both.
    float x1 = x0 + text.AddText(m_strCursorPath, D3DXVECTOR2(float(x0), float(y0)),
                                 D3DXCOLOR(path[0], path[1], path[2], path[3]), s);
    if (!m_Filter.m_strText.empty())
    {
        const float* filter = style.m_Filter;
        x1 += text.AddText(" (" + m_Filter.m_strText + ")", D3DXVECTOR2(x1, float(y0)),
                           D3DXCOLOR(filter[0], filter[1], filter[2], filter[3]), s);
    }
    if (style.m_bBackground)
    {
        const float* c = style.m_Background;
        Font::DrawRect(nullptr, static_cast<int>(x0 - style.m_fBackgroundDisplX),
                       static_cast<int>(y0 - style.m_fBackgroundDisplY),
                       static_cast<int>(x1 + style.m_fBackgroundDisplX),
                       static_cast<int>(h * s + y0 + style.m_fBackgroundDisplY), c[0], c[1], c[2], c[3]);
    }
}

void TuningControl::Draw(CachedText& text, const CDrawStyle& style)
{
    DrawFilterText(text, style);
    m_Root.Draw(text, style, 0, 0, " --------", m_nCursorLine, m_bDetails);
}

void TuningControl::ReadEditorStyle(CDrawStyle& style, const std::string& prefix)
{
    struct CColourKey
    {
        float* m_pColour;
        const char* m_szName;
    } colours[] = {{style.m_ActiveAdd, ".Colors.ActiveAdd"}, {style.m_Branches, ".Colors.Branches"},
                   {style.m_Leaves, ".Colors.Leaves"},       {style.m_Values, ".Colors.Values"},
                   {style.m_Details, ".Colors.Details"},     {style.m_Background, ".Colors.BackgroundColor"},
                   {style.m_Filter, ".Colors.Filter"},       {style.m_Path, ".Colors.Path"}};
    for (const CColourKey& key : colours)
    {
        // Each colour reads .r, .g and .b under the prefix plus its key, and alpha is always
        // forced to 1.
        const std::string base = prefix + key.m_szName;
        key.m_pColour[0] = *GetValuePtr(base + ".r");
        key.m_pColour[1] = *GetValuePtr(base + ".g");
        key.m_pColour[2] = *GetValuePtr(base + ".b");
        key.m_pColour[3] = 1.0f;
    }
    // Pointers are dereferenced directly; only FontScale gets an explicit default of 1. Counts are
    // truncated from float to int.
    style.m_bBackground = *GetValuePtr(prefix + ".EnableBackground") != 0.0f;
    style.m_fBackgroundDisplX = *GetValuePtr(prefix + ".BackgroundDispl.x");
    style.m_fBackgroundDisplY = *GetValuePtr(prefix + ".BackgroundDispl.y");
    style.m_nTabShift = static_cast<int>(*GetValuePtr(prefix + ".TabShift"));
    style.m_fFontScale = *GetValuePtrWithDefault(1.0f, prefix + ".FontScale");
    style.m_fPosX = *GetValuePtr(prefix + ".Pos.x");
    style.m_fPosY = *GetValuePtr(prefix + ".Pos.y");
    style.m_nShownLines = static_cast<int>(*GetValuePtr(prefix + ".ShowedParametersDispl"));
}
