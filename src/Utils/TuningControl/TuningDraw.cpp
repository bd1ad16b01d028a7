/*
 * Renders the tuning tree as indented text lines placed relative to a cursor line. Branch and leaf
 * Draw walk the open tree depth-first, handing each child the next line number and then advancing
 * it by that child's GetLineCount. Only lines within m_nShownLines of the cursor are emitted, but
 * lines that are not drawn still advance the count. CLinePen lays a line's pieces end to end from
 * a position derived from depth and distance to the cursor, and draws the optional background
 * behind them. CDrawStyle supplies the colours, offsets and scale shared by every line.
 */
#include "Engine/TuningControl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Engine/BitmapFont.h"
#include "Engine/CachedText.h"

typedef TuningControl TC;

namespace
{
// Inactive colours pass through unchanged. Active ones add m_ActiveAdd per channel, capped at 1,
// and are forced opaque; for example, red 0.8 plus 0.5 gives 1.0.
D3DXCOLOR Colour(const float c[4], bool active, const TC::CDrawStyle& style)
{
    if (!active)
        return D3DXCOLOR(c[0], c[1], c[2], c[3]);
    return D3DXCOLOR(std::min(1.0f, c[0] + style.m_ActiveAdd[0]), std::min(1.0f, c[1] + style.m_ActiveAdd[1]),
                     std::min(1.0f, c[2] + style.m_ActiveAdd[2]), 1.0f);
}

float LineHeight(CachedText& text)
{
    // Without a font the height is 0, so every line lands at m_fPosY and backgrounds shrink to
    // their displacement margins.
    return text.GetFont() ? static_cast<float>(text.GetFont()->GetLineHeight()) : 0.0f;
}

// Where the texts of line n at the given depth start.
struct CLinePen
{
    CLinePen(CachedText& text, const TC::CDrawStyle& style, int line, int depth, int cursorLine)
        : m_Text(text)
        , m_Style(style)
        , m_fX(static_cast<float>(static_cast<int>(style.m_fPosX + style.m_nTabShift * depth)))
        , m_fY(static_cast<float>(static_cast<int>(style.m_fPosY + style.m_fFontScale * (line - cursorLine) *
                                                                       LineHeight(text))))
        , m_fWidth(0.0f)
    {
    }

    void Add(const std::string& piece, const D3DXCOLOR& colour)
    {
        if (piece.empty())
            return;
        // AddText returns the advance width, which is accumulated so the next piece starts right
        // after this one.
        m_fWidth += m_Text.AddText(piece, D3DXVECTOR2(m_fX + m_fWidth, m_fY), colour, m_Style.m_fFontScale);
    }

    // Background behind the texts from `from` pixels on to the current end.
    void Background(float from)
    {
        if (!m_Style.m_bBackground)
            return;
        const float* c = m_Style.m_Background;
        // The rectangle runs from the given offset to the accumulated width, is padded by the
        // displacement on each side, and is one scaled line tall.
        Font::DrawRect(nullptr, static_cast<int>(m_fX + from - m_Style.m_fBackgroundDisplX),
                       static_cast<int>(m_fY - m_Style.m_fBackgroundDisplY),
                       static_cast<int>(m_fX + m_fWidth + m_Style.m_fBackgroundDisplX),
                       static_cast<int>(m_fY + LineHeight(m_Text) * m_Style.m_fFontScale + m_Style.m_fBackgroundDisplY),
                       c[0], c[1], c[2], c[3]);
    }

    // Prefix and name in one colour, with their own background.
    void NamePart(const std::string& prefix, const std::string& name, const D3DXCOLOR& colour)
    {
        Add(prefix, colour);
        Add(name, colour);
        // This covers only prefix and name; a later Background(0) call on the same pen draws a
        // second, wider rectangle from the same start.
        Background(0.0f);
    }

    CachedText& m_Text;
    const TC::CDrawStyle& m_Style;
    float m_fX;
    float m_fY;
    float m_fWidth;
};

bool IsShown(int line, int cursorLine, const TC::CDrawStyle& style)
{
    // With m_nShownLines at 0, only the cursor line itself is drawn.
    return std::abs(line - cursorLine) <= style.m_nShownLines;
}

std::string NumberText(float value, const TC::CLeafInfo& info)
{
    // Formats through a temporary CValue, so detail numbers use the same text rules as this leaf's
    // values.
    TC::CValue temporary(value, &info, false);
    return temporary.GetText();
}

std::string DetailsGroup(const TC::CLeafInfo& info, bool details, bool active)
{
    // Bool leaves get no details group at all.
    if (info.m_eKind == TC::KindBool)
        return std::string();
    std::string group = "(";
    if (details && active)
    {
        // The step is shown as 10 to the power m_nStepExponent; for example, exponent -2 shows
        // 0.01 in the leaf's format.
        group += NumberText(std::pow(10.0f, static_cast<float>(info.m_nStepExponent)), info);
        // An unset bound prints as ".."; for example, only a lower bound of 0 gives "(0.01 [0 -
        // ..])".
        if (info.m_bLowerBoundSet || info.m_bUpperBoundSet)
        {
            group += " [";
            group += info.m_bLowerBoundSet ? NumberText(info.m_fLowerBound, info) : std::string("..");
            group += " - ";
            group += info.m_bUpperBoundSet ? NumberText(info.m_fUpperBound, info) : std::string("..");
            group += "]";
        }
    }
    else
    {
        // The collapsed form "(..)" is used when details are off or the line is inactive.
        group += "..";
    }
    return group + ")";
}
}

TuningControl::CDrawStyle::CDrawStyle()
    : m_bBackground(false)
    , m_fBackgroundDisplX(0.0f)
    , m_fBackgroundDisplY(0.0f)
    , m_nTabShift(0)
    , m_fFontScale(1.0f)
    , m_fPosX(0.0f)
    , m_fPosY(0.0f)
    , m_nShownLines(0)
{
    // All eight colours start as opaque black until a style reader overwrites them.
    float* colours[] = {m_ActiveAdd, m_Branches, m_Leaves, m_Values, m_Details, m_Background, m_Filter, m_Path};
    for (float* c : colours)
    {
        c[0] = c[1] = c[2] = 0.0f;
        c[3] = 1.0f;
    }
}

void TuningControl::CBranch::Draw(CachedText& text, const CDrawStyle& style, int line, int depth,
                                  const std::string& name, int cursorLine, bool details)
{
    // Hidden branches return before drawing their line or recursing into children.
    if (!IsVisible())
        return;
    const bool open = IsOpen();
    // An off-screen branch still recurses, because its children may fall inside the shown window.
    if (IsShown(line, cursorLine, style))
    {
        CLinePen pen(text, style, line, depth, cursorLine);
        pen.NamePart(open ? "- " : "+ ", name, Colour(style.m_Branches, m_bActive, style));
    }
    if (!open)
        return;
    // Sub-branches come first and leaves after them, each advancing next by its own GetLineCount.
    int next = line + 1;
    for (auto& child : m_Branches)
    {
        child.second.Draw(text, style, next, depth + 1, child.first, cursorLine, details);
        next += child.second.GetLineCount();
    }
    for (auto& leaf : m_Leaves)
    {
        leaf.second.Draw(text, style, next, depth + 1, leaf.first, cursorLine, details);
        next += leaf.second.GetLineCount();
    }
}

void TuningControl::CLeaf::Draw(CachedText& text, const CDrawStyle& style, int line, int depth,
                                const std::string& name, int cursorLine, bool details)
{
    if (!IsVisible())
        return;
    // The " " separator uses the plain leaf colour, so it is never highlighted.
    const D3DXCOLOR plainLeaves(style.m_Leaves[0], style.m_Leaves[1], style.m_Leaves[2], style.m_Leaves[3]);

    // A scalar leaf is a single line of the form "name = value (details)".
    if (!m_Info.m_bArray)
    {
        if (!IsShown(line, cursorLine, style))
            return;
        // For a scalar leaf the active element index is 0.
        const bool active = m_bActive && m_nActiveElement == 0;
        CLinePen pen(text, style, line, depth, cursorLine);
        pen.NamePart("", name, Colour(style.m_Leaves, active, style));
        pen.Add(" = ", Colour(style.m_Leaves, active, style));
        // An empty value list prints no value text.
        pen.Add(m_Values.empty() ? std::string() : m_Values[0].GetText(), Colour(style.m_Values, active, style));
        pen.Add(" ", plainLeaves);
        pen.Add(DetailsGroup(m_Info, details, active), Colour(style.m_Details, active, style));
        pen.Background(0.0f);
        return;
    }

    const bool open = IsOpen();
    if (IsShown(line, cursorLine, style))
    {
        // Element index -1 marks the array header line as the active one.
        const bool active = m_bActive && m_nActiveElement == -1;
        CLinePen pen(text, style, line, depth, cursorLine);
        pen.NamePart(open ? "- " : "+ ", name, Colour(style.m_Leaves, active, style));
        pen.Add(" ", plainLeaves);
        pen.Add(DetailsGroup(m_Info, details, active), Colour(style.m_Details, active, style));
        pen.Background(0.0f);
    }
    if (!open)
        return;
    // Element i sits on line+1+i; elements that are skipped as off-screen still take their line
    // numbers.
    for (size_t i = 0; i < m_Values.size(); ++i)
    {
        const int elementLine = line + 1 + static_cast<int>(i);
        if (!IsShown(elementLine, cursorLine, style))
            continue;
        const bool active = m_bActive && m_nActiveElement == static_cast<int>(i);
        const D3DXCOLOR leaves = Colour(style.m_Leaves, active, style);
        // Elements indent one level beyond the header and read "[i] = value".
        CLinePen pen(text, style, elementLine, depth + 1, cursorLine);
        char index[16];
        snprintf(index, sizeof(index), "%i", static_cast<int>(i));
        pen.Add("[", leaves);
        pen.Add(index, leaves);
        pen.Add("] = ", leaves);
        pen.Add(m_Values[i].GetText(), Colour(style.m_Values, active, style));
        pen.Background(0.0f);
    }
}
