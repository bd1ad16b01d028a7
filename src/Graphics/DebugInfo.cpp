/*
 * Collects debug drawing requests during a frame and draws them together in Render. Shape helpers
 * break boxes, circles, cones, cylinders, arrows and grids into world lines or triangles, while 2D
 * lines, queued text, labels and graphs go into their own batches. Render draws lines opaque with
 * depth testing, then alpha-blended triangles without culling, then timed messages, projected
 * labels, the console background and queued text, all between PushStates and PopStates. Reset then
 * clears the per-frame batches; timed messages, graph series and the console width carry over
 * between frames.
 */
#include "Engine/DebugInfo.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "Engine/DXUtil.h"
#include "Engine/Log.h"

namespace
{
// Each step times its segment count makes one full turn: 40 segments for circles, 20 for the cone
// rim and 80 for cylinders.
const float CircleStep = 0.15707964f;   // pi / 20
const float ConeStep = 0.31415927f;     // pi / 10
const float CylinderStep = 0.07853982f; // pi / 40

// Shared by every Print and AddTimedMessage call.
char s_FormatBuffer[2048];

// Formats into the shared buffer, then copies into a static string, so the returned reference is
// overwritten by the next call and callers copy it first. Output is cut to 2046 characters: a
// 3000-character message keeps its first 2046.
const std::string& FormatLine(const char* format, va_list args)
{
    static std::string s_Text;
    memset(s_FormatBuffer, 0, sizeof(s_FormatBuffer));
    vsnprintf(s_FormatBuffer, 2047, format, args);
    s_FormatBuffer[2046] = 0;
    s_Text = s_FormatBuffer;
    return s_Text;
}

D3DCOLOR ToArgb(const D3DXCOLOR& c)
{
    return ColorFromFloats(c.r, c.g, c.b, c.a);
}

D3DXVECTOR3 Cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    D3DXVECTOR3 out;
    D3DXVec3Cross(&out, &a, &b);
    return out;
}

D3DXVECTOR3 Normalised(const D3DXVECTOR3& v)
{
    D3DXVECTOR3 out;
    D3DXVec3Normalize(&out, &v);
    return out;
}

// Plane axes of a circle around the normal; not normalised.
void CircleAxes(const D3DXVECTOR3& normal, D3DXVECTOR3* u, D3DXVECTOR3* v)
{
    // Crosses the normal with +Z, or with +Y when the normal lies within about 26 degrees of +Z,
    // so the product is not near zero. Each axis is as long as the sine of the angle between the
    // normal and the reference. Example: a unit normal (0.6,0,0.8) gives both axes length 0.6, so
    // the circle comes out at 0.6 times the radius.
    const D3DXVECTOR3 up(0.0f, 0.0f, 1.0f);
    *u = D3DXVec3Dot(&normal, &up) > 0.9f ? Cross(normal, D3DXVECTOR3(0.0f, 1.0f, 0.0f)) : Cross(normal, up);
    *v = Cross(normal, *u);
}
}

// All three text caches share m_Font. If neither font file loads, the failure is only logged and
// construction goes on.
CDebugInfo::CDebugInfo()
    : m_pDeviceManager(CDeviceManager::GetInstance())
    , m_pDevice(nullptr)
    , m_nConsoleX(0)
    , m_nConsoleTop(0)
    , m_nConsoleWidth(0)
    , m_nConsoleLineHeight(0)
    , m_nConsoleY(0)
    , m_Timer(1.0f, 0.0f, GetGlobalTimer())
{
    if (!m_Font.LoadFromFile("SmallFont.fnt") && !m_Font.LoadFromFile("NewFont.fnt"))
        PrintToLog(&g_Log, "CDebugInfo: FAILED to find any fonts\n");
    for (CachedText* text : {&m_QueuedText, &m_ImmediateText, &m_LabelText})
    {
        text->SetFont(&m_Font);
        text->SetLinearFiltering(false);
    }
}

CDebugInfo::~CDebugInfo() = default;

// Each line appends two fresh vertices and their indices to the world batch, so the vertex count
// follows the line count rather than any shared corners.
void CDebugInfo::AddLine(const D3DXVECTOR3& from, const D3DXVECTOR3& to, const D3DXCOLOR& color)
{
    const D3DCOLOR c = ToArgb(color);
    m_WorldLines.AddIndex(m_WorldLines.AddVertex(WorldVertex{from, c}));
    m_WorldLines.AddIndex(m_WorldLines.AddVertex(WorldVertex{to, c}));
}

void CDebugInfo::AddLine2D(const D3DXVECTOR2& from, const D3DXVECTOR2& to, const D3DXCOLOR& color)
{
    const D3DCOLOR c = ToArgb(color);
    m_ScreenLines.AddIndex(m_ScreenLines.AddVertex(ScreenVertex{from.x, from.y, 0.0f, 1.0f, c}));
    m_ScreenLines.AddIndex(m_ScreenLines.AddVertex(ScreenVertex{to.x, to.y, 0.0f, 1.0f, c}));
}

void CDebugInfo::AddTriangle(const D3DXVECTOR3& a, const D3DXVECTOR3& b, const D3DXVECTOR3& c,
                             const D3DXCOLOR& color)
{
    const D3DCOLOR argb = ToArgb(color);
    m_WorldTriangles.AddIndex(m_WorldTriangles.AddVertex(WorldVertex{a, argb}));
    m_WorldTriangles.AddIndex(m_WorldTriangles.AddVertex(WorldVertex{b, argb}));
    m_WorldTriangles.AddIndex(m_WorldTriangles.AddVertex(WorldVertex{c, argb}));
}

// Draws an axis-aligned wireframe box.
void CDebugInfo::AddBox(const D3DXVECTOR3& centre, float sizeX, float sizeY, float sizeZ, const D3DXCOLOR& color)
{
    const D3DXVECTOR3 h(sizeX / 2, sizeY / 2, sizeZ / 2);
    D3DXVECTOR3 corners[8];
    // The bits of a corner's index pick the sign on each axis: bit 0 for x, bit 1 for y, bit 2 for
    // z. Each edge joins two corners that differ in one bit and is drawn only from the corner
    // where that bit is clear. Corner 0 links to 1, 2 and 4, giving 12 edges in all.
    for (int i = 0; i < 8; ++i)
        corners[i] = D3DXVECTOR3(centre.x + ((i & 1) ? h.x : -h.x), centre.y + ((i & 2) ? h.y : -h.y),
                                 centre.z + ((i & 4) ? h.z : -h.z));
    // Edges along x, y and z.
    for (int i = 0; i < 8; ++i)
        for (int bit = 1; bit <= 4; bit <<= 1)
            if (!(i & bit))
                AddLine(corners[i], corners[i | bit], color);
}

// matrix only rotates and scales the corners, since TransformNormal drops its translation, so
// centre alone places the box. Corners 0-3 form the +z face and 4-7 the -z face, each listed
// around its loop, which is the order AddBoxFromCorners expects.
void CDebugInfo::AddOrientedBox(const D3DXVECTOR3& centre, const D3DXVECTOR3& size, const D3DXMATRIX& matrix,
                                const D3DXCOLOR& color)
{
    const D3DXVECTOR3 h = size / 2;
    const D3DXVECTOR3 local[8] = {{-h.x, -h.y, h.z},  {-h.x, h.y, h.z},  {h.x, h.y, h.z},  {h.x, -h.y, h.z},
                                  {-h.x, -h.y, -h.z}, {-h.x, h.y, -h.z}, {h.x, h.y, -h.z}, {h.x, -h.y, -h.z}};
    D3DXVECTOR3 corners[8];
    for (int i = 0; i < 8; ++i)
    {
        D3DXVec3TransformNormal(&corners[i], &local[i], &matrix);
        corners[i] += centre;
    }
    AddBoxFromCorners(corners, color);
}

// Expects corners 0-3 around one face and 4-7 around the opposite face, with corner i+4 facing
// corner i. The table draws both face loops plus the four joining edges.
void CDebugInfo::AddBoxFromCorners(const D3DXVECTOR3 c[8], const D3DXCOLOR& color)
{
    static const int Edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                     {6, 7}, {7, 4}, {4, 0}, {5, 1}, {6, 2}, {7, 3}};
    for (const auto& edge : Edges)
        AddLine(c[edge[0]], c[edge[1]], color);
}

// Draws a square of side size in the plane z = centre.z, plus tips 1.5 half-sizes above and below,
// each joined to every square corner: 12 lines in all. Example: size 2 gives corners at ±1 and
// tips at ±1.5.
void CDebugInfo::AddDiamond(float size, const D3DXVECTOR3& centre, const D3DXCOLOR& color)
{
    const float h = size / 2;
    const D3DXVECTOR3 square[4] = {{centre.x - h, centre.y - h, centre.z},
                                   {centre.x + h, centre.y - h, centre.z},
                                   {centre.x + h, centre.y + h, centre.z},
                                   {centre.x - h, centre.y + h, centre.z}};
    for (int i = 0; i < 4; ++i)
        AddLine(square[i], square[(i + 1) % 4], color);
    const D3DXVECTOR3 top(centre.x, centre.y, centre.z + 1.5f * h);
    const D3DXVECTOR3 bottom(centre.x, centre.y, centre.z - 1.5f * h);
    for (int i = 0; i < 4; ++i)
        AddLine(top, square[i], color);
    for (int i = 0; i < 4; ++i)
        AddLine(bottom, square[i], color);
}

void CDebugInfo::AddCircle(float radius, const D3DXVECTOR3& centre, const D3DXVECTOR3& normal, const D3DXCOLOR& color)
{
    D3DXVECTOR3 u, v;
    CircleAxes(normal, &u, &v);
    float angle = 0.0f;
    D3DXVECTOR3 previous = centre + radius * (u * std::cos(angle) + v * std::sin(angle));
    // 40 steps of pi/20 bring the angle back to the start, closing the loop.
    for (int i = 0; i < 40; ++i)
    {
        angle += CircleStep;
        const D3DXVECTOR3 next = centre + radius * (u * std::cos(angle) + v * std::sin(angle));
        AddLine(previous, next, color);
        previous = next;
    }
}

void CDebugInfo::AddSphere(float radius, const D3DXVECTOR3& centre, const D3DXCOLOR& color)
{
    AddCircle(radius, centre, D3DXVECTOR3(1, 0, 0), color);
    AddCircle(radius, centre, D3DXVECTOR3(0, 1, 0), color);
    AddCircle(radius, centre, D3DXVECTOR3(0, 0, 1), color);
}

// Draws a fixed cone whose base has radius 0.1 around position, in a plane normal to +Z, with the
// apex one unit above along +Z. i runs 0..20 inclusive, so the 21st rim point repeats the first
// and closes the rim. Rim segments start at i = 1 because before that there is no previous point.
void CDebugInfo::AddCone(const D3DXVECTOR3& position, const D3DXCOLOR& color)
{
    const D3DXVECTOR3 up(0.0f, 0.0f, 1.0f);
    const D3DXVECTOR3 e1 = Normalised(Cross(up, D3DXVECTOR3(0.0f, 1.0f, 0.0f)));
    const D3DXVECTOR3 e2 = Normalised(Cross(up, e1));
    const D3DXVECTOR3 apex = position + up;
    D3DXVECTOR3 previous;
    for (int i = 0; i <= 20; ++i)
    {
        const float angle = i * ConeStep;
        const D3DXVECTOR3 q = position + 0.1f * std::cos(angle) * e1 + 0.1f * std::sin(angle) * e2;
        if (i > 0)
            AddLine(previous, q, color);
        AddLine(apex, q, color);
        previous = q;
    }
}

// Draws an arrow along from-to. The head is two crossed triangles of half-width headHalfWidth
// whose tip lies 2 times headHalfWidth beyond to; the shaft is two crossed quads, each made of two
// triangles. Example: from (0,0,0) to (1,0,0) with head half-width 0.1 puts the tip at (1.2,0,0).
// Winding order does not matter, since Render turns culling off for triangles.
void CDebugInfo::AddArrow(const D3DXVECTOR3& from, const D3DXVECTOR3& to, float shaftHalfWidth, float headHalfWidth,
                          const D3DXCOLOR& color)
{
    const D3DXVECTOR3 d = Normalised(to - from);
    const D3DXVECTOR3 up(0.0f, 0.0f, 1.0f);
    // The side vector comes from crossing with +Z, or with +Y when the direction is nearly +Z; t
    // then completes a frame perpendicular to both.
    const D3DXVECTOR3 s =
        Normalised(D3DXVec3Dot(&d, &up) >= 0.99f ? Cross(d, D3DXVECTOR3(0.0f, 1.0f, 0.0f)) : Cross(d, up));
    const D3DXVECTOR3 t = Normalised(Cross(d, s));
    const float h = headHalfWidth, w = shaftHalfWidth;
    const D3DXVECTOR3 apex = to + 2 * h * d;
    AddTriangle(to - h * s, to + h * s, apex, color);
    AddTriangle(to - h * t, to + h * t, apex, color);
    AddTriangle(from - w * s, from + w * s, to + w * s, color);
    AddTriangle(to + w * s, to - w * s, from - w * s, color);
    AddTriangle(from - w * t, from + w * t, to + w * t, color);
    AddTriangle(to + w * t, to - w * t, from - w * t, color);
}

// Draws a grid in the plane z = centre.z: columns+1 lines along y and rows+1 lines along x. Counts
// below 1 return early, which also keeps the divisions below off zero. Example: width 4 with 2
// columns puts lines at centre.x-2, centre.x and centre.x+2.
void CDebugInfo::AddGrid(const D3DXVECTOR3& centre, float width, float height, int columns, int rows,
                         const D3DXCOLOR& color)
{
    if (columns < 1 || rows < 1)
        return;
    for (int i = 0; i <= columns; ++i)
    {
        const float x = centre.x - width / 2 + i * width / columns;
        AddLine(D3DXVECTOR3(x, centre.y - height / 2, centre.z), D3DXVECTOR3(x, centre.y + height / 2, centre.z),
                color);
    }
    for (int j = 0; j <= rows; ++j)
    {
        const float y = centre.y - height / 2 + j * height / rows;
        AddLine(D3DXVECTOR3(centre.x - width / 2, y, centre.z), D3DXVECTOR3(centre.x + width / 2, y, centre.z),
                color);
    }
}

// Starting at startAngle, each of 80 steps draws a bottom rim segment, a top rim segment and a
// side line. Optional spokes run from the base centre to the bottom rim, and optional lines from
// the base centre to the top rim. The top is offset by height times axis, so a non-unit axis also
// scales the height and the circle axes.
void CDebugInfo::AddCylinder(const D3DXVECTOR3& baseCentre, const D3DXVECTOR3& axis, float radius, float height,
                             bool linesToTop, bool spokes, const D3DXCOLOR& color, float startAngle)
{
    D3DXVECTOR3 u, v;
    CircleAxes(axis, &u, &v);
    const D3DXVECTOR3 lift = height * axis;
    float angle = startAngle;
    D3DXVECTOR3 bottom = baseCentre + radius * (u * std::cos(angle) + v * std::sin(angle));
    for (int i = 0; i < 80; ++i)
    {
        angle += CylinderStep;
        const D3DXVECTOR3 next = baseCentre + radius * (u * std::cos(angle) + v * std::sin(angle));
        AddLine(bottom, next, color);
        if (spokes)
            AddLine(baseCentre, next, color);
        AddLine(bottom + lift, next + lift, color);
        if (linesToTop)
            AddLine(baseCentre, next + lift, color);
        AddLine(next, next + lift, color);
        bottom = next;
    }
}

// Queued text waits for Render. Immediate text is cleared, added and drawn at once, under whatever
// device state is current at the call.
void CDebugInfo::DrawText(unsigned x, unsigned y, const std::string& text, const D3DXCOLOR& color, bool immediate)
{
    const D3DXVECTOR2 position(static_cast<float>(x), static_cast<float>(y));
    if (!immediate)
    {
        m_QueuedText.AddText(text, position, color, 1.0f);
        return;
    }
    m_ImmediateText.Clear();
    m_ImmediateText.AddText(text, position, color, 1.0f);
    m_ImmediateText.Render();
}

void CDebugInfo::DrawTextAligned(unsigned x, unsigned y, float horizontal, float vertical, const std::string& text,
                                 const D3DXCOLOR& color, bool immediate)
{
    const D3DXVECTOR2 position(static_cast<float>(x), static_cast<float>(y));
    const D3DXVECTOR2 alignment(horizontal, vertical);
    if (!immediate)
    {
        m_QueuedText.AddTextAligned(text, position, alignment, color, 1.0f);
        return;
    }
    m_ImmediateText.Clear();
    m_ImmediateText.AddTextAligned(text, position, alignment, color, 1.0f);
    m_ImmediateText.Render();
}

// Measured at scale 1 with the queued cache's font, which all caches share.
int CDebugInfo::GetTextWidth(const std::string& text)
{
    return static_cast<int>(m_QueuedText.GetTextWidth(text, 1.0f));
}

int CDebugInfo::GetFontHeight()
{
    return m_Font.GetLineHeight();
}

void CDebugInfo::AddLabel(const D3DXVECTOR3& position, const std::string& text, const D3DXCOLOR& color, float scale)
{
    m_Labels.push_back(Label{position, text, color, scale});
}

// Series only grow; Reset does not clear them.
void CDebugInfo::AddGraphValue(const std::string& name, float value)
{
    m_Graphs[name].push_back(value);
}

// Draws the named series as vertical bars with the newest at the right. The latest value sits at
// column x+width-2 and each older one a pixel further left, up to width-2 values. Bars start at
// the middle row and rise by scale times value pixels for positive values. Example: y 100 and
// height 20 give middle row 110, and value 2 with scale 5 draws from 110 up to 100. An unknown
// name creates an empty series, leaving only the name and the frame.
void CDebugInfo::DrawGraph(int x, int y, int width, int height, const std::string& name, float scale,
                           const D3DXCOLOR& color, const D3DXCOLOR& frameColor)
{
    m_QueuedText.AddText(name, D3DXVECTOR2(static_cast<float>(x + 1), static_cast<float>(y + 1)), color, 1.0f);
    const std::vector<float>& series = m_Graphs[name];
    const int middle = y + 1 + (height - 2) / 2;
    for (int i = 0; i < width - 2 && i < static_cast<int>(series.size()); ++i)
    {
        const float value = series[series.size() - 1 - i];
        const float column = static_cast<float>(x + width - 2 - i);
        AddLine2D(D3DXVECTOR2(column, static_cast<float>(middle)), D3DXVECTOR2(column, middle - scale * value),
                  color);
    }
    const float l = static_cast<float>(x), t = static_cast<float>(y);
    const float r = static_cast<float>(x + width), b = static_cast<float>(y + height);
    AddLine2D(D3DXVECTOR2(l, t), D3DXVECTOR2(r, t), frameColor);
    AddLine2D(D3DXVECTOR2(l, t), D3DXVECTOR2(l, b), frameColor);
    AddLine2D(D3DXVECTOR2(r, t), D3DXVECTOR2(r, b), frameColor);
    AddLine2D(D3DXVECTOR2(l, b), D3DXVECTOR2(r, b), frameColor);
}

// Sets the console origin and line spacing and rewinds the print position. The line height also
// spaces the lines of multi-line labels.
void CDebugInfo::SetConsole(int x, int y, int lineHeight)
{
    m_nConsoleX = x;
    m_nConsoleTop = y;
    m_nConsoleLineHeight = lineHeight;
    m_nConsoleY = y;
}

// Keeps a copy of the formatted line; Reset clears the kept lines.
void CDebugInfo::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_PrintedLines.push_back(FormatLine(format, args));
    va_end(args);
}

// The message is printed to the console on each Render until its seconds run out.
void CDebugInfo::AddTimedMessage(float seconds, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    m_TimedMessages.push_back(TimedMessage{seconds, FormatLine(format, args)});
    va_end(args);
}

// Queues the line at the current console position, moves down one line height and raises the
// recorded console width if this line is wider. Reset does not lower the width.
void CDebugInfo::PrintConsoleLine(const std::string& text)
{
    const float width = m_QueuedText.AddText(
        text, D3DXVECTOR2(static_cast<float>(m_nConsoleX), static_cast<float>(m_nConsoleY)),
        D3DXCOLOR(1.0f, 1.0f, 1.0f, 1.0f), 1.0f);
    m_nConsoleY += m_nConsoleLineHeight;
    if (static_cast<int>(width) > m_nConsoleWidth)
        m_nConsoleWidth = static_cast<int>(width);
}

// Does nothing until the device manager has a device; once found, the device is kept.
void CDebugInfo::Render()
{
    if (!m_pDevice)
        m_pDevice = m_pDeviceManager->GetDevice();
    if (!m_pDevice)
        return;
    CDeviceManager* dm = m_pDeviceManager;
    dm->PushStates();

    // First pass: untextured, unlit, opaque and depth-tested, with the vertex diffuse as colour.
    // The identity world matrix keeps world-line coordinates as given.
    m_pDevice->SetPixelShader(nullptr);
    dm->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    dm->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    dm->SetRenderState(D3DRS_FOGENABLE, FALSE);
    dm->SetRenderState(D3DRS_COLORVERTEX, TRUE);
    dm->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1);
    dm->SetRenderState(D3DRS_LIGHTING, FALSE);
    dm->SetRenderState(D3DRS_LASTPIXEL, TRUE);
    dm->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
    dm->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    dm->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    dm->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    m_pDevice->SetTexture(0, nullptr);
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    dm->SetTransform(D3DTS_WORLD, &identity);
    dm->SetRenderState(D3DRS_ZENABLE, TRUE);

    m_WorldLines.Render();
    m_ScreenLines.Render();

    // Second pass, for triangles: alpha blending from the vertex diffuse alpha, with culling off
    // so triangles show from both sides. Depth testing stays on from the first pass.
    m_pDevice->SetPixelShader(nullptr);
    dm->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    dm->SetRenderState(D3DRS_FOGENABLE, FALSE);
    dm->SetRenderState(D3DRS_COLORVERTEX, TRUE);
    dm->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1);
    dm->SetRenderState(D3DRS_LIGHTING, FALSE);
    dm->SetRenderState(D3DRS_LASTPIXEL, TRUE);
    dm->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    dm->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
    dm->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    dm->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
    dm->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    dm->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    dm->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    m_pDevice->SetTexture(0, nullptr);
    m_pDevice->SetTexture(1, nullptr);

    m_WorldTriangles.Render();

    // The timer's elapsed time is subtracted from each message. Expired messages are erased; the
    // rest are printed as console lines.
    const float elapsed = static_cast<float>(m_Timer.GetElapsedTime());
    for (std::list<TimedMessage>::iterator it = m_TimedMessages.begin(); it != m_TimedMessages.end();)
    {
        it->remaining -= elapsed;
        if (it->remaining > 0.0f)
        {
            PrintConsoleLine(it->text);
            ++it;
        }
        else
        {
            it = m_TimedMessages.erase(it);
        }
    }

    m_LabelText.Clear();
    for (const Label& label : m_Labels)
    {
        D3DXVECTOR3 screen;
        DXUtil::ProjectToScreen(&screen, &label.position);
        // Written as !(z > 0) so that points at or behind zero depth, and NaN results, are
        // skipped.
        if (!(screen.z > 0.0f))
            continue;
        size_t start = 0;
        // Splits the text on newlines and places each piece one console line height lower: a text
        // of a, newline, b puts a on the label's row and b one line below. Positions are floored
        // to whole pixels.
        for (int line = 0;; ++line)
        {
            const size_t end = label.text.find('\n', start);
            const std::string piece = label.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            m_LabelText.AddText(piece,
                                D3DXVECTOR2(std::floor(screen.x), std::floor(screen.y) + line * m_nConsoleLineHeight),
                                label.color, label.scale);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    m_LabelText.Render();

    // The background box is drawn only when a console line was printed since the last Reset, 5
    // pixels beyond the text on three sides and 3 below the last line. It comes after the timed
    // messages so their lines count, and before the queued text so the text lands on top.
    if (m_nConsoleY != m_nConsoleTop)
        DXUtil::DrawTexture(m_pDevice, m_nConsoleX - 5, m_nConsoleTop - 5, m_nConsoleX + m_nConsoleWidth + 5,
                            m_nConsoleY + 3, nullptr, 255, D3DBLEND_ONE, D3DBLEND_ZERO, false, 0);

    // Queued text is drawn last, after all batches and the background box.
    m_QueuedText.Render();
    dm->PopStates();
}

// Clears the frame's batches, labels, printed lines and console position. The immediate and label
// text caches are cleared where they are used.
void CDebugInfo::Reset()
{
    m_WorldLines.Clear();
    m_ScreenLines.Clear();
    m_WorldTriangles.Clear();
    m_QueuedText.Clear();
    m_Labels.clear();
    m_nConsoleY = m_nConsoleTop;
    m_PrintedLines.clear();
}
