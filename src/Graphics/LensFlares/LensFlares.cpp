/*
 * Renders a lens-flare chain for one sun position. The sun is projected to screen, and each
 * flare's billboard is placed on the line from the sun through the screen centre to the sun's
 * mirror point, turned toward the sun's direction and faded. Visibility comes from an occlusion
 * pixel count smoothed by timed hide and show fades. It is then multiplied by an angle factor that
 * hides the flares when the sun is near the view direction. An owned GlowSpriteSet is drawn each
 * frame before the flares, and tuning links let fade times, hide angles and per-flare values
 * follow live parameters.
 */
#include "Engine/LensFlares.h"

#include "Engine/Camera.h"
#include "Engine/TuningControl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// m_nSize starts at 0 although the billboard gets the requested size. A null texture name becomes
// an empty string, and the identity matrix is replaced each frame by Render.
LensFlare::LensFlare(IDirect3DDevice9* device, const char* textureName, unsigned size, float position,
                     bool alphaFromLuminance)
    : m_nSize(0), m_fPosition(position), m_fAlpha(1.0f)
{
    D3DXMATRIX matrix;
    D3DXMatrixIdentity(&matrix);
    m_pBillBoard = new BillBoard(device, textureName ? textureName : "", size, matrix, alphaFromLuminance);
}

LensFlare::~LensFlare()
{
    delete m_pBillBoard;
}

void LensFlare::SetSize(int size)
{
    m_nSize = size;
    // Negative sizes reach the billboard as 0, while m_nSize keeps the raw value.
    m_pBillBoard->SetSize(static_cast<unsigned>(std::max(0, size)));
}

LensFlaresSystem::LensFlaresSystem(IDirect3DDevice9* device, const D3DXMATRIX& sunMatrix, float hideTime,
                                   float showTime)
    : m_SunMatrix(sunMatrix), m_fHideTime(hideTime), m_fShowTime(showTime), m_nScreenCentreX(0),
      m_nScreenCentreY(0), m_pGlowSprites(nullptr), m_Timer(1.0f, 0.0f, GetGlobalTimer()), m_bFirstFrame(true),
      m_bHiding(false), m_bShowing(false), m_fVisibility(1.0f), m_bAlphaFromLuminance(true), m_pDevice(device),
      m_fHideAngleMin(0.05235988f), m_fHideAngleMax(0.17453294f), m_bShowDebugInfo(false), m_fLastFactor(0.0f),
      m_fLastAngle(0.0f)
{
    D3DVIEWPORT9 viewport = {};
    device->GetViewport(&viewport);
    // The screen centre is taken from the viewport here, so 800x600 gives (400, 300).
    m_nScreenCentreX = viewport.Width >> 1;
    m_nScreenCentreY = viewport.Height >> 1;
}

LensFlaresSystem::~LensFlaresSystem()
{
    for (LensFlare* flare : m_Flares)
        delete flare;
    delete m_pGlowSprites;
}

int LensFlaresSystem::AddFlare(const char* textureName, unsigned size, float position)
{
    // Flares take the system's current alpha-from-luminance setting; the return value is the
    // flare's index.
    m_Flares.push_back(new LensFlare(m_pDevice, textureName, size, position, m_bAlphaFromLuminance));
    return static_cast<int>(m_Flares.size()) - 1;
}

void LensFlaresSystem::SetFadeTimes(float hideTime, float showTime)
{
    m_fHideTime = hideTime;
    m_fShowTime = showTime;
}

void LensFlaresSystem::SetHideAngles(float minDegrees, float maxDegrees)
{
    // Angles arrive in degrees and are stored in radians.
    m_fHideAngleMin = minDegrees * 0.017453292f;
    m_fHideAngleMax = maxDegrees * 0.017453292f;
}

void LensFlaresSystem::SetSunMatrix(const D3DXMATRIX& matrix)
{
    m_SunMatrix = matrix;
    // Sprite 0 of the attached set moves with the sun.
    if (m_pGlowSprites && m_pGlowSprites->GetCount() > 0)
        m_pGlowSprites->GetSprite(0)->SetMatrix(matrix);
}

void LensFlaresSystem::AttachGlowSprites(GlowSpriteSet* sprites)
{
    // The system owns the attached set. A different set deletes the old one, and passing the same
    // pointer again keeps it.
    if (m_pGlowSprites != sprites)
        delete m_pGlowSprites;
    m_pGlowSprites = sprites;
}

void LensFlaresSystem::RegisterTuning(float scale, const std::string& prefix, TuningControl* tuning)
{
    // Each value is created with its default before being linked. The links keep raw pointers to
    // this system and to each flare, so they must not fire after either is destroyed.
    tuning->GetValuePtrWithDefault(1.0f, prefix + "HideTime");
    tuning->GetValuePtrWithDefault(1.0f, prefix + "ShowTime");
    tuning->AddParameterLink2(prefix + "HideTime", prefix + "ShowTime",
                              [this](float hide, float show) { SetFadeTimes(hide, show); });
    tuning->GetValuePtrWithDefault(0.5f, prefix + "HideAngleMin");
    tuning->GetValuePtrWithDefault(7.0f, prefix + "HideAngleMax");
    tuning->AddParameterLink2(prefix + "HideAngleMin", prefix + "HideAngleMax",
                              [this](float low, float high) { SetHideAngles(low, high); });
    for (size_t i = 0; i < m_Flares.size(); ++i)
    {
        char element[32];
        // Per-flare names use a two-digit index, so flare 3 becomes prefix + "Flare03.". Default
        // positions are 0.1, 0.2, 0.3 and so on along the chain, and sizes are multiplied by scale
        // before reaching the flare.
        std::snprintf(element, sizeof(element), "Flare%.02i.", static_cast<int>(i));
        const std::string base = prefix + element;
        tuning->GetValuePtrWithDefault(200.0f, base + "Size");
        tuning->GetValuePtrWithDefault((i + 1) * 0.1f, base + "Position");
        tuning->GetValuePtrWithDefault(1.0f, base + "Alpha");
        LensFlare* flare = m_Flares[i];
        tuning->AddParameterLink(base + "Size", [flare, scale](float size) { flare->SetSize(int(size * scale)); });
        tuning->AddParameterLink(base + "Position", [flare](float position) { flare->SetPosition(position); });
        tuning->AddParameterLink(base + "Alpha", [flare](float alpha) { flare->SetAlpha(alpha); });
    }
    // ShowDebugInfo gets no default, and any nonzero value turns it on.
    tuning->AddParameterLink(prefix + "ShowDebugInfo", [this](float value) { SetShowDebugInfo(value != 0.0f); });
}

float LensFlaresSystem::UpdateVisibility(const ScreenVertex& sunVertex)
{
    // A negative count reports visibility 0 for this frame without touching the fade state.
    const int pixels = CountVisiblePixels(m_pDevice, sunVertex);
    if (pixels < 0)
        return 0.0f;
    const bool visible = pixels != 0;
    // On the first frame the timer is set to the end of the matching fade, so the flares start
    // fully shown or fully hidden instead of fading.
    if (m_bFirstFrame)
    {
        if (visible)
            m_Timer.SetTime(m_fShowTime);
        else
        {
            m_Timer.SetTime(m_fHideTime);
            m_fVisibility = 0.0f;
        }
        m_bFirstFrame = false;
    }
    const float clock = static_cast<float>(m_Timer.GetTime());
    if (visible)
    {
        // Reversing mid-fade maps the hide progress onto the show timeline. Hiding 0.25 s into a 1
        // s hide leaves visibility 0.75; with a 2 s show the timer is set to 1.5 s, which again
        // gives 0.75.
        if (m_bHiding)
        {
            m_bHiding = false;
            m_bShowing = true;
            // Continue the fade from the value reached.
            m_Timer.SetTime(m_fHideTime > 0.0f ? (1.0f - clock / m_fHideTime) * m_fShowTime : 0.0f);
        }
        else if (!m_bShowing && m_fVisibility < 0.01f)
        {
            // A fresh show starts only from near-zero visibility; while m_bShowing, later frames
            // take the ramp below until the clock passes the show time.
            m_bShowing = true;
            m_Timer.SetTime(0.0f);
        }
        else if (m_fShowTime > 0.0f && clock <= m_fShowTime)
            m_fVisibility = clock / m_fShowTime;
        else
        {
            // No fade-in time: shown at once.
            m_fVisibility = 1.0f;
            m_bShowing = false;
        }
    }
    else
    {
        if (m_bShowing)
        {
            m_bShowing = false;
            m_bHiding = true;
            m_Timer.SetTime(m_fShowTime > 0.0f ? (1.0f - clock / m_fShowTime) * m_fHideTime : 0.0f);
        }
        else if (!m_bHiding && m_fVisibility > 0.01f)
        {
            // A fresh hide starts only from visible flares; later frames take the 1 - clock/hide
            // ramp.
            m_bHiding = true;
            m_Timer.SetTime(0.0f);
        }
        else if (m_fHideTime > 0.0f && clock <= m_fHideTime)
            m_fVisibility = 1.0f - clock / m_fHideTime;
        else
        {
            // Once the hide completes, or when the hide time is 0, visibility rests at 0 and the
            // hiding flag clears.
            m_fVisibility = 0.0f;
            m_bHiding = false;
        }
    }
    return m_fVisibility;
}

void LensFlaresSystem::Render(Camera* camera)
{
    m_fLastFactor = 0.0f;
    ScreenVertex sun(D3DXVECTOR3(0, 0, 0), 0xFF787878, 0xFF787878, 0, 0);
    ProjectToScreenVertex(m_pDevice, m_SunMatrix, &sun);
    // The mirror point is the sun reflected through the screen centre: centre (400, 300) and sun
    // (500, 200) give (300, 400).
    const float mirrorX = static_cast<float>(2 * m_nScreenCentreX) - sun.x;
    const float mirrorY = static_cast<float>(2 * m_nScreenCentreY) - sun.y;

    D3DXVECTOR2 d(sun.x - m_nScreenCentreX, sun.y - m_nScreenCentreY);
    D3DXVec2Normalize(&d, &d);
    // The angle is asin of -dx, extended to the full circle by the sign of dy, so direction (0, 1)
    // gives 0, (-1, 0) gives pi/2 and (0, -1) gives -pi. The clamp keeps asin within its domain.
    const float g = std::min(std::max(-d.x, -1.0f), 1.0f);
    const float l = std::asin(g);
    float angle = l;
    if (d.y < 0.0f)
        angle = l > 0.0f ? 3.1415927f - l : -3.1415927f - l;
    m_fLastAngle = angle;

    // Updated every frame before any early return, so the fades keep advancing while the flares
    // are hidden.
    const float visibility = UpdateVisibility(sun);

    float t = 1.0f;
    if (camera)
    {
        D3DXVECTOR3 view = camera->GetViewDirection();
        D3DXVec3Normalize(&view, &view);
        D3DXVECTOR3 toSun = D3DXVECTOR3(m_SunMatrix._41, m_SunMatrix._42, m_SunMatrix._43) - *camera->GetWorldPosition();
        D3DXVec3Normalize(&toSun, &toSun);
        // a is the angle between the view and the direction to the sun. t is 0 at or below the
        // minimum hide angle and 1 at or above the maximum, linear between: with 0.05 and 0.15
        // radians, a = 0.1 gives t = 0.5. An empty or reversed band becomes a step at the minimum.
        const float a = std::acos(std::min(std::max(D3DXVec3Dot(&view, &toSun), -1.0f), 1.0f));
        const float band = m_fHideAngleMax - m_fHideAngleMin;
        t = band > 0.0f ? (a - m_fHideAngleMin) / band : (a > m_fHideAngleMin ? 1.0f : 0.0f);
        t = std::min(std::max(t, 0.0f), 1.0f);
    }
    // Glow sprites draw even when the flares are skipped below.
    if (m_pGlowSprites)
        m_pGlowSprites->Render(camera);
    const float factor = t * visibility;
    // At or below 0.01 no flare is drawn, and m_fLastFactor stays 0.
    if (factor <= 0.01f)
        return;
    m_fLastFactor = factor;
    D3DXMATRIX element(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (LensFlare* flare : m_Flares)
    {
        const float p = flare->GetPosition();
        // Position 0 puts the flare on the sun, 1 on the mirror point and 0.5 on the screen
        // centre; only the translation row of element is filled.
        element._41 = (1.0f - p) * sun.x + p * mirrorX;
        element._42 = (1.0f - p) * sun.y + p * mirrorY;
        BillBoard* billboard = flare->GetBillBoard();
        billboard->SetMatrix(element);
        // The frame factor times the flare's own alpha, clamped to 0..1 and scaled to 0..255.
        const float alpha = std::min(std::max(factor * flare->GetAlpha(), 0.0f), 1.0f);
        billboard->SetAlpha(static_cast<BYTE>(static_cast<int>(alpha * 255.0f)));
        billboard->SetAngle(angle);
        flare->Render();
    }
}
