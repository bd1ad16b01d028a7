#pragma once

#include "Engine/Timer.h"

#include <d3d9.h>
#include <d3dx9.h>

#include <map>
#include <string>
#include <vector>

class Camera;
class CDiffuseEffect;
class DiffuseAlphaMap;
class Object;
class TuningControl;

// Pre-transformed sprite vertex (D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX1).
struct ScreenVertex
{
    static const DWORD Fvf = 0x1C4;
    ScreenVertex() : x(0), y(0), z(0), rhw(1.0f), diffuse(0), specular(0), u(0), v(0) {}
    ScreenVertex(const D3DXVECTOR3& p, D3DCOLOR diffuseColour, D3DCOLOR specularColour, float tu, float tv)
        : x(p.x), y(p.y), z(p.z), rhw(1.0f), diffuse(diffuseColour), specular(specularColour), u(tu), v(tv)
    {
    }
    float x, y, z, rhw;
    D3DCOLOR diffuse, specular;
    float u, v;
};

// World sprite vertex (D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1).
struct WorldSpriteVertex
{
    static const DWORD Fvf = 0x112;
    WorldSpriteVertex() : position(0, 0, 0), normal(0, 0, 0), u(0), v(0) {}
    WorldSpriteVertex(const D3DXVECTOR3& p, const D3DXVECTOR3& n, float tu, float tv)
        : position(p), normal(n), u(tu), v(tv)
    {
    }
    D3DXVECTOR3 position;
    D3DXVECTOR3 normal;
    float u, v;
};

// Projects the translation row of a world matrix through the wrapper's cached view and
// projection into the viewport; returns 0.
int ProjectToScreenVertex(IDirect3DDevice9* device, const D3DXMATRIX& matrix, ScreenVertex* vertex);
// Inside the viewport in x, y and depth.
bool IsVertexOnScreen(IDirect3DDevice9* device, const ScreenVertex& vertex);
// Pixels of an invisible point drawn at the vertex that pass the depth test; -1 when the
// query cannot be made.
int CountVisiblePixels(IDirect3DDevice9* device, const ScreenVertex& vertex);

// A textured square drawn additively, in screen space (pixels) or as a world quad facing the camera.
class BillBoard
{
public:
    BillBoard(IDirect3DDevice9* device, std::string name, unsigned size, D3DXMATRIX matrix, bool alphaFromLuminance);
    virtual ~BillBoard();

    void SetVisible(bool visible) { m_bVisible = visible; }
    void SetSize(unsigned size) { m_nSize = size; }
    void SetMatrix(const D3DXMATRIX& matrix) { m_Matrix = matrix; }
    void SetAlpha(BYTE alpha) { m_Alpha = alpha; }
    void SetAngle(float radians) { m_fAngle = radians; }
    void SetDepthTest(bool on) { m_nDepthTest = on ? 1 : 0; }

    unsigned GetSize() const { return m_nSize; }
    BYTE GetAlpha() const { return m_Alpha; }
    float GetAngle() const { return m_fAngle; }
    const D3DXMATRIX& GetMatrix() const { return m_Matrix; }
    IDirect3DTexture9* GetTexture() const { return m_pTexture; }
    const std::vector<ScreenVertex>& GetVertices() const { return m_Vertices; }

    void Render();
    void RenderInWorld(Object* camera, float heightScale);

    // A texture read through the main storage; dark parts of a JPG or BMP picture made
    // transparent when asked. Null when it cannot be read.
    static IDirect3DTexture9* LoadSpriteTexture(const std::string& name, bool alphaFromLuminance);

private:
    void SetStates();

    IDirect3DTexture9* m_pTexture;
    bool m_bVisible;
    unsigned m_nSize;
    D3DXMATRIX m_Matrix;
    BYTE m_Alpha;
    int m_nDepthTest;
    float m_fAngle;
    std::vector<ScreenVertex> m_Vertices;
    std::vector<WORD> m_Indices;
    IDirect3DDevice9* m_pDevice;
};

// An additive sprite anchored in the world that fades in while its anchor is visible and out
// while it is hidden, with an optional flicker and shrinking with distance.
class GlowSprite
{
public:
    // The device comes from the texture; without a texture from the given device.
    GlowSprite(IDirect3DTexture9* texture, const D3DXMATRIX& matrix, unsigned fadeOutMs, unsigned fadeInMs,
               IDirect3DDevice9* device = nullptr);
    ~GlowSprite();

    // size = pixels x screen scale; the maximum distance becomes ten times the size.
    void SetSize(unsigned pixels);
    unsigned GetSize() const { return m_nSize; }
    void SetMatrix(const D3DXMATRIX& matrix) { m_Matrix = matrix; }
    void GetMatrix(D3DXMATRIX* out) const { *out = m_Matrix; }
    void AttachTo(Object* object) { m_pAttachedObject = object; }
    void Detach() { m_pAttachedObject = nullptr; }
    void SetScreenMode(bool on) { m_bScreenMode = on; }
    void SetDistanceAttenuation(bool on) { m_bDistanceAttenuation = on; }
    bool IsDistanceAttenuated() const { return m_bDistanceAttenuation; }
    void SetMaxDistance(float distance) { m_fMaxDistance = distance; }
    float GetMaxDistance() const { return m_fMaxDistance; }
    void SetEnabled(bool on) { m_bEnabled = on; }
    bool IsEnabled() const { return m_bEnabled; }
    void SetJitter(bool on) { m_bJitter = on; }
    void SetJitterSize(float amplitude) { m_fJitterSizeAmplitude = amplitude; }
    void SetVisible(bool visible) { m_nVisible = visible ? 1 : 0; }
    bool IsVisible() const { return m_nVisible != 0; }
    float GetAlpha() const { return m_fAlpha; }
    void SetAlpha(float alpha) { m_fAlpha = alpha; }
    float GetScreenScale() const { return m_fScreenScale; }
    void SetRotation(float factor, float offset)
    {
        m_fRotationFactor = factor;
        m_fRotationOffset = offset;
    }
    const ScreenVertex& GetScreenVertex() const { return m_ScreenVertex; }
    const std::vector<ScreenVertex>& GetVertices() const { return m_Vertices; }
    D3DXVECTOR3 GetWorldPosition() const;

    bool UpdateScreenPosition();
    D3DXVECTOR3 GetCornerPosition(float offsetX, float offsetY) const;
    void RenderOnScreen(Camera* camera);
    void RenderInWorld(Camera* camera);
    // Draws with another texture from now on (not owned).
    void SetTexture(IDirect3DTexture9* texture);
    IDirect3DTexture9* GetTexture() const { return m_pTexture; }

private:
    unsigned NowMs();

    ScreenVertex m_ScreenVertex;
    ScreenVertex m_TestVertex;
    int m_nVisible;
    CLocalTimer m_Timer;
    bool m_bEnabled;
    bool m_bDistanceAttenuation;
    bool m_bJitter;
    int m_nMaxAlpha;
    float m_fAlpha;
    unsigned m_nFadeOutMs;
    unsigned m_nFadeInMs;
    unsigned m_nLastDrawMs;
    unsigned m_nLastJitterMs;
    float m_fMaxDistance;
    float m_fScreenScale;
    float m_fRotationFactor;
    float m_fJitterSize, m_fJitterSizePrevious, m_fJitterSizeAmplitude;
    float m_fJitterX, m_fJitterY, m_fJitterXPrevious, m_fJitterYPrevious;
    float m_fJitterXAmplitude, m_fJitterYAmplitude;
    float m_fJitterBlend;
    unsigned m_nSize;
    D3DXMATRIX m_Matrix;
    IDirect3DTexture9* m_pTexture;
    DiffuseAlphaMap* m_pMaterial;
    CDiffuseEffect* m_pEffect;
    std::vector<ScreenVertex> m_Vertices;
    std::vector<WORD> m_Indices;
    IDirect3DDevice9* m_pDevice;
    Object* m_pAttachedObject;
    bool m_bScreenMode;
    float m_fRotationOffset;

    GlowSprite(const GlowSprite&) = delete;
    GlowSprite& operator=(const GlowSprite&) = delete;
};

class GlowSpriteSet
{
public:
    explicit GlowSpriteSet(IDirect3DDevice9* device);
    ~GlowSpriteSet();

    int AddSprite(const std::string& name, const D3DXMATRIX& matrix, unsigned fadeOutMs, unsigned fadeInMs);
    void Render(Camera* camera);
    bool TestOcclusion(GlowSprite* sprite);

    void SetSpriteEnabled(int index, bool on);
    void SetSpriteJitter(int index, bool on);
    void SetSpriteJitterSize(int index, float amplitude);
    void SetSpriteMaxDistance(int index, float distance);
    float GetSpriteMaxDistance(int index) const;
    void SetScreenMode(bool on) { m_bScreenMode = on; }

    int GetCount() const { return static_cast<int>(m_Sprites.size()); }
    GlowSprite* GetSprite(int index) const;
    // Drops every cached texture (device loss, exit); sprites reload theirs on the next draw.
    void ReleaseTextures();

private:
    IDirect3DTexture9* GetTexture(const std::string& name);

    std::vector<GlowSprite*> m_Sprites;
    std::vector<std::string> m_SpriteTextureNames;
    CLocalTimer m_Timer;
    IDirect3DDevice9* m_pDevice;
    std::map<std::string, IDirect3DTexture9*> m_Textures;
    bool m_bScreenMode;
    bool m_bTexturesReleased;

    GlowSpriteSet(const GlowSpriteSet&) = delete;
    GlowSpriteSet& operator=(const GlowSpriteSet&) = delete;
};

// One element of a lens flare: a screen billboard at a place on the flare line.
class LensFlare
{
public:
    LensFlare(IDirect3DDevice9* device, const char* textureName, unsigned size, float position, bool alphaFromLuminance);
    ~LensFlare();

    void SetSize(int size);
    int GetSize() const { return m_nSize; }
    void SetPosition(float position) { m_fPosition = position; }
    float GetPosition() const { return m_fPosition; }
    void SetAlpha(float alpha) { m_fAlpha = alpha; }
    float GetAlpha() const { return m_fAlpha; }
    BillBoard* GetBillBoard() const { return m_pBillBoard; }
    void Render() { m_pBillBoard->Render(); }

private:
    BillBoard* m_pBillBoard;
    int m_nSize;
    float m_fPosition;
    float m_fAlpha;
};

// The lens flare of one sun: sprites on the screen line from the sun through the centre,
// fading by an occlusion query on the sun and by the angle between the view and the sun.
class LensFlaresSystem
{
public:
    LensFlaresSystem(IDirect3DDevice9* device, const D3DXMATRIX& sunMatrix, float hideTime, float showTime);
    ~LensFlaresSystem();

    int AddFlare(const char* textureName, unsigned size, float position);
    void RegisterTuning(float scale, const std::string& prefix, TuningControl* tuning);
    void Render(Camera* camera);
    float UpdateVisibility(const ScreenVertex& sunVertex);

    void SetFadeTimes(float hideTime, float showTime);
    void SetHideAngles(float minDegrees, float maxDegrees);
    void SetShowDebugInfo(bool on) { m_bShowDebugInfo = on; }
    void SetSunMatrix(const D3DXMATRIX& matrix);
    void AttachGlowSprites(GlowSpriteSet* sprites);
    GlowSpriteSet* GetGlowSprites() const { return m_pGlowSprites; }

    int GetCount() const { return static_cast<int>(m_Flares.size()); }
    LensFlare* GetFlare(int index) const { return m_Flares[index]; }
    float GetVisibility() const { return m_fVisibility; }
    float GetHideTime() const { return m_fHideTime; }
    float GetShowTime() const { return m_fShowTime; }
    float GetHideAngleMin() const { return m_fHideAngleMin; }
    float GetHideAngleMax() const { return m_fHideAngleMax; }
    bool GetShowDebugInfo() const { return m_bShowDebugInfo; }
    // The factor the elements were drawn with in the last Render (0 when nothing was drawn).
    float GetLastFactor() const { return m_fLastFactor; }
    // The angle of the flare line the elements were turned to in the last Render.
    float GetLastAngle() const { return m_fLastAngle; }

private:
    D3DXMATRIX m_SunMatrix;
    float m_fHideTime;
    float m_fShowTime;
    unsigned m_nScreenCentreX;
    unsigned m_nScreenCentreY;
    GlowSpriteSet* m_pGlowSprites;
    std::vector<LensFlare*> m_Flares;
    CLocalTimer m_Timer;
    bool m_bFirstFrame;
    bool m_bHiding;
    bool m_bShowing;
    float m_fVisibility;
    bool m_bAlphaFromLuminance;
    IDirect3DDevice9* m_pDevice;
    float m_fHideAngleMin;
    float m_fHideAngleMax;
    bool m_bShowDebugInfo;
    float m_fLastFactor;
    float m_fLastAngle;

    LensFlaresSystem(const LensFlaresSystem&) = delete;
    LensFlaresSystem& operator=(const LensFlaresSystem&) = delete;
};
