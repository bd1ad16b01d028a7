/*
 * Draws glow sprites, which are textured quads that either sit in screen space over a projected
 * world point and fade with occlusion, or stand in the world as billboards. GlowSpriteSet owns the
 * sprites and loads and caches their textures by name. Each frame it first decides every sprite's
 * visibility from an on-screen test, a distance limit and an occluding-pixel count, then asks each
 * sprite to draw. A GlowSprite keeps its own timer-based fade alpha and a jitter that wobbles its
 * size and position, blended over 100 ms steps. The set can drop all textures and reload them on
 * the next Render by the names stored in AddSprite.
 */
#include "Engine/LensFlares.h"

#include "Engine/Camera.h"
#include "Engine/DeviceManager.h"
#include "Engine/Effect/ControlEffect.h"
#include "Engine/Object.h"
#include "Engine/TexMap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{
// Two triangles, 0-1-2 and 3-2-1, over corners built in the order (-,-), (-,+), (+,-), (+,+); both
// draw paths rely on that corner order.
const WORD GlowQuadIndices[6] = {0, 1, 2, 3, 2, 1};
} // namespace

// Starts opaque with jitter and distance attenuation on and a size of 0, so the set's screen pass
// marks it not visible until SetSize gives more than 1 pixel.
GlowSprite::GlowSprite(IDirect3DTexture9* texture, const D3DXMATRIX& matrix, unsigned fadeOutMs, unsigned fadeInMs,
                       IDirect3DDevice9* device)
    : m_nVisible(0), m_Timer(1.0f, 0.0f, GetGlobalTimer()), m_bEnabled(true), m_bDistanceAttenuation(true),
      m_bJitter(true), m_nMaxAlpha(255), m_fAlpha(255.0f), m_nFadeOutMs(fadeOutMs), m_nFadeInMs(fadeInMs),
      m_fMaxDistance(0.0f), m_fScreenScale(1.0f), m_fRotationFactor(0.0f), m_fJitterSize(0.0f),
      m_fJitterSizePrevious(0.0f), m_fJitterSizeAmplitude(20.0f), m_fJitterX(0.0f), m_fJitterY(0.0f),
      m_fJitterXPrevious(0.0f), m_fJitterYPrevious(0.0f), m_fJitterXAmplitude(1.0f), m_fJitterYAmplitude(1.0f),
      m_fJitterBlend(0.0f), m_nSize(0), m_Matrix(matrix), m_pTexture(nullptr), m_pMaterial(nullptr),
      m_pEffect(nullptr), m_Vertices(4), m_Indices(GlowQuadIndices, GlowQuadIndices + 6), m_pDevice(nullptr),
      m_pAttachedObject(nullptr), m_bScreenMode(false), m_fRotationOffset(0.0f)
{
    // The device comes from the texture when there is one, otherwise from the argument with an
    // extra reference, so the destructor's single Release balances either path. It must be set
    // before SetTexture, which builds the effect only when a device exists.
    if (texture)
        texture->GetDevice(&m_pDevice);
    else if (device)
    {
        m_pDevice = device;
        m_pDevice->AddRef();
    }
    SetTexture(texture);
    if (m_pDevice)
    {
        IDirect3DSwapChain9* swapChain = nullptr;
        D3DDISPLAYMODE mode = {};
        // Screen scale is display width over 1024, so a 2048-pixel-wide mode gives 2.0 and doubles
        // sizes and jitter amplitudes. If the swap chain or mode can't be read, the scale stays 1.
        if (SUCCEEDED(m_pDevice->GetSwapChain(0, &swapChain)) && swapChain)
        {
            if (SUCCEEDED(swapChain->GetDisplayMode(&mode)))
                m_fScreenScale = mode.Width * 0.0009765625f;
            swapChain->Release();
        }
    }
    // Both timestamps start at construction, so the first fade step and jitter interval are
    // measured from here.
    m_nLastDrawMs = m_nLastJitterMs = NowMs();
}

GlowSprite::~GlowSprite()
{
    // The effect is built over the material, so both are owned here; the texture gets no Release
    // here, and GlowSpriteSet releases the ones it loads.
    delete m_pEffect;
    delete m_pMaterial;
    if (m_pDevice)
        m_pDevice->Release();
}

void GlowSprite::SetTexture(IDirect3DTexture9* texture)
{
    // Rebuilds the material and effect on every call, including with a null texture after the set
    // releases textures. Without a device the effect stays null and neither draw path renders.
    delete m_pEffect;
    delete m_pMaterial;
    m_pTexture = texture;
    m_pMaterial = new DiffuseAlphaMap();
    m_pMaterial->SetAlpha(255);
    m_pMaterial->AddTexture(texture);
    m_pEffect = m_pDevice ? new CDiffuseEffect(m_pDevice, m_pMaterial) : nullptr;
}

unsigned GlowSprite::NowMs()
{
    return static_cast<unsigned>(m_Timer.GetTime() * 1000.0);
}

void GlowSprite::SetSize(unsigned pixels)
{
    // Pixels are scaled by the screen scale, and the distance limit becomes ten times the result:
    // 100 pixels at scale 1.0 gives size 100 and a max distance of 1000. Any earlier
    // m_fMaxDistance is overwritten.
    m_nSize = static_cast<unsigned>(pixels * m_fScreenScale);
    m_fMaxDistance = m_nSize * 10.0f;
}

D3DXVECTOR3 GlowSprite::GetWorldPosition() const
{
    // Uses the attached object's current matrix when there is one, else the stored matrix; only
    // the translation row is read.
    const D3DXMATRIX& matrix = m_pAttachedObject ? m_pAttachedObject->GetWorldMatrix() : m_Matrix;
    return D3DXVECTOR3(matrix._41, matrix._42, matrix._43);
}

bool GlowSprite::UpdateScreenPosition()
{
    // The projected vertex keeps its fractional position for drawing, while a floored copy is used
    // for the on-screen test. The set's occlusion test reads the screen vertex, so this must run
    // before TestOcclusion and RenderOnScreen.
    if (m_pAttachedObject)
        m_Matrix = m_pAttachedObject->GetWorldMatrix();
    m_ScreenVertex = ScreenVertex(D3DXVECTOR3(0, 0, 0), 0xFF787878, 0xFF787878, 0, 0);
    ProjectToScreenVertex(m_pDevice, m_Matrix, &m_ScreenVertex);
    m_TestVertex = m_ScreenVertex;
    m_TestVertex.x = std::floor(m_TestVertex.x);
    m_TestVertex.y = std::floor(m_TestVertex.y);
    return IsVertexOnScreen(m_pDevice, m_TestVertex);
}

D3DXVECTOR3 GlowSprite::GetCornerPosition(float offsetX, float offsetY) const
{
    // The angle grows with the sprite's screen x times m_fRotationFactor, plus a fixed offset;
    // with a factor of 0 the quad is turned only by the offset. The rotated corner offset is then
    // added to the screen position.
    const float angle = m_fRotationFactor * 0.017444444f * m_ScreenVertex.x + m_fRotationOffset;
    D3DXMATRIX rotation;
    D3DXMatrixRotationZ(&rotation, angle);
    const D3DXVECTOR2 offset(offsetX, offsetY);
    D3DXVECTOR4 turned;
    D3DXVec2Transform(&turned, &offset, &rotation);
    return D3DXVECTOR3(turned.x + m_ScreenVertex.x, turned.y + m_ScreenVertex.y, 0.0f);
}

void GlowSprite::RenderOnScreen(Camera* camera)
{
    // elapsed is the time in ms since the last draw and drives the fade step: with a 500 ms
    // fade-out, a 20 ms frame removes 20/500*255 = 10.2 from alpha. Fade-in climbs toward
    // m_nMaxAlpha rather than 255.
    const double now = m_Timer.GetTime() * 1000.0;
    const double elapsed = now - m_nLastDrawMs;
    // Alpha is kept as a float so that slow fades advance; a fade time of 0 is immediate.
    if (!m_nVisible && m_fAlpha != 0.0f)
    {
        m_fAlpha = m_nFadeOutMs ? m_fAlpha - static_cast<float>(elapsed / m_nFadeOutMs * 255.0) : 0.0f;
        m_fAlpha = std::max(m_fAlpha, 0.0f);
    }
    else if (m_nVisible && m_fAlpha != static_cast<float>(m_nMaxAlpha))
    {
        m_fAlpha = m_nFadeInMs ? m_fAlpha + static_cast<float>(elapsed / m_nFadeInMs * 255.0)
                               : static_cast<float>(m_nMaxAlpha);
        m_fAlpha = std::min(m_fAlpha, static_cast<float>(m_nMaxAlpha));
    }
    if (m_bEnabled && m_fAlpha > 0.0f)
    {
        float s = static_cast<float>(m_nSize);
        if (m_bJitter)
        {
            // New jitter targets are picked once more than 100 ms has passed since the last pick.
            // The old targets are kept so the next 100 ms can blend from them.
            if (m_nLastDrawMs - m_nLastJitterMs > 100u)
            {
                m_fJitterSizePrevious = m_fJitterSize;
                m_fJitterXPrevious = m_fJitterX;
                m_fJitterYPrevious = m_fJitterY;
                // Size jitter uses rand()/32767 - 1, which lies in -1..0 for rand values in
                // 0..32767, while x and y use 2*rand()/32767 - 1, which lies in -1..1. All three
                // are scaled by the screen scale.
                m_fJitterSize = m_fJitterSizeAmplitude * m_fScreenScale * (std::rand() / 32767.0f - 1.0f);
                m_fJitterX = m_fJitterXAmplitude * m_fScreenScale * (2.0f * std::rand() / 32767.0f - 1.0f);
                m_fJitterY = m_fJitterYAmplitude * m_fScreenScale * (2.0f * std::rand() / 32767.0f - 1.0f);
                m_nLastJitterMs = m_nLastDrawMs;
            }
            // f runs from 0 just after a pick up to at most 1, because a gap over 100 ms triggers
            // a new pick first; at 50 ms the offset is half the old target plus half the new.
            const float f = (m_nLastDrawMs - m_nLastJitterMs) / 100.0f;
            m_fJitterBlend = f;
            s += f * m_fJitterSize + (1.0f - f) * m_fJitterSizePrevious;
            m_ScreenVertex.x += f * m_fJitterX + (1.0f - f) * m_fJitterXPrevious;
            m_ScreenVertex.y += f * m_fJitterY + (1.0f - f) * m_fJitterYPrevious;
        }
        if (m_bDistanceAttenuation)
        {
            const D3DXVECTOR3 p = GetWorldPosition();
            const float d = camera ? camera->GetDistanceTo(p.x, p.y, p.z) : 0.0f;
            // Beyond the max distance nothing is drawn. Between half and full distance the size
            // falls linearly to zero: at 0.75 of the max, s is multiplied by 2 - 1.5 = 0.5.
            if (d > m_fMaxDistance)
                return;
            if (d > m_fMaxDistance * 0.5f)
                s *= 2.0f - d / (m_fMaxDistance * 0.5f);
        }
        // Quads smaller than one pixel are skipped.
        if (s >= 1.0f && m_pEffect)
        {
            const float h = s / 2.0f;
            const float offsets[4][2] = {{-h, -h}, {-h, h}, {h, -h}, {h, h}};
            const float uv[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
            for (int i = 0; i < 4; ++i)
            {
                m_Vertices[i] = ScreenVertex(GetCornerPosition(offsets[i][0], offsets[i][1]), 0xFFFFFFFF, 0,
                                             uv[i][0], uv[i][1]);
            }
            // The fade alpha goes into the material, keeping only its low 8 bits.
            m_pMaterial->SetAlpha(static_cast<BYTE>(static_cast<int>(m_fAlpha) & 0xFF));
            m_pEffect->ApplyPass(m_pDevice, 0);
            CDeviceManager* wrapper = CDeviceManager::GetInstance();
            // PopStates undoes the additive blend (source alpha, destination one), the disabled
            // culling and the disabled depth test after the draw; the world transform is set to
            // identity.
            wrapper->PushStates();
            wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
            wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
            wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
            wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
            wrapper->SetRenderState(D3DRS_ZENABLE, FALSE);
            D3DXMATRIX identity;
            D3DXMatrixIdentity(&identity);
            wrapper->SetTransform(D3DTS_WORLD, &identity);
            m_pDevice->SetFVF(ScreenVertex::Fvf);
            m_pDevice->SetVertexShader(nullptr);
            // Draws pretransformed screen vertices from user memory with no vertex shader, as two
            // triangles.
            m_pDevice->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, m_Indices.data(), D3DFMT_INDEX16,
                                              m_Vertices.data(), sizeof(ScreenVertex));
            wrapper->PopStates();
        }
    }
    // Stamped at the end of each call, so the next frame's elapsed time and jitter blend are
    // measured from here.
    m_nLastDrawMs = NowMs();
}

void GlowSprite::RenderInWorld(Camera* camera)
{
    // World mode does nothing when the sprite is disabled or has no effect, and it has no
    // visibility or fade logic.
    if (!m_bEnabled || !m_pEffect)
        return;
    if (m_pAttachedObject)
        m_Matrix = m_pAttachedObject->GetWorldMatrix();
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    wrapper->SetTransform(D3DTS_WORLD, &identity);
    const D3DXVECTOR3 p(m_Matrix._41, m_Matrix._42, m_Matrix._43);
    const float size = static_cast<float>(m_nSize);
    D3DXVECTOR3 right, up;
    if (camera)
    {
        // With a camera, right is horizontal and perpendicular to the camera-to-sprite vector in
        // the XY plane, and up is world z, so the quad turns about the vertical axis to face the
        // camera.
        const D3DXVECTOR3 d = p - *camera->GetWorldPosition();
        right = D3DXVECTOR3(-d.y, d.x, 0.0f);
        D3DXVec3Normalize(&right, &right);
        right *= size;
        up = D3DXVECTOR3(0.0f, 0.0f, size);
    }
    else
    {
        // Without a camera, the first two columns of view times projection give the screen's right
        // and up directions in world space, so the quad faces the screen.
        D3DXMATRIX m;
        D3DXMatrixMultiply(&m, reinterpret_cast<const D3DXMATRIX*>(&wrapper->GetTransformSlot(D3DTS_VIEW)),
                           reinterpret_cast<const D3DXMATRIX*>(&wrapper->GetTransformSlot(D3DTS_PROJECTION)));
        right = D3DXVECTOR3(m._11, m._21, m._31);
        up = D3DXVECTOR3(m._12, m._22, m._32);
        D3DXVec3Normalize(&right, &right);
        D3DXVec3Normalize(&up, &up);
        right *= size;
        up *= size;
    }
    const D3DXVECTOR3 normal(0.0f, 0.0f, 1.0f);
    // Corners sit at p - right, p + up, p - up and p + right, so with the shared indices the quad
    // is a diamond whose half-diagonals equal the size.
    const WorldSpriteVertex vertices[4] = {WorldSpriteVertex(p - right, normal, 0, 0),
                                           WorldSpriteVertex(p + up, normal, 0, 1),
                                           WorldSpriteVertex(p - up, normal, 1, 0),
                                           WorldSpriteVertex(p + right, normal, 1, 1)};
    // Uses the maximum alpha, not the fade alpha.
    m_pMaterial->SetAlpha(static_cast<BYTE>(m_nMaxAlpha & 0xFF));
    m_pEffect->ApplyPass(m_pDevice, 0);
    wrapper->PushStates();
    wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    // Blending is additive as in screen mode; depth writes are off but depth testing stays on, so
    // scene geometry can hide the glow. A white material keeps fixed-function lighting from
    // tinting it.
    wrapper->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    D3DMATERIAL9 material = {};
    material.Diffuse = material.Ambient = material.Specular = material.Emissive = D3DXCOLOR(1, 1, 1, 1);
    m_pDevice->SetMaterial(&material);
    m_pDevice->SetFVF(WorldSpriteVertex::Fvf);
    m_pDevice->SetVertexShader(nullptr);
    m_pDevice->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, GlowQuadIndices, D3DFMT_INDEX16, vertices,
                                      sizeof(WorldSpriteVertex));
    wrapper->PopStates();
    m_nLastDrawMs = NowMs();
}

GlowSpriteSet::GlowSpriteSet(IDirect3DDevice9* device)
    : m_Timer(1.0f, 0.0f, GetGlobalTimer()), m_pDevice(device), m_bScreenMode(true), m_bTexturesReleased(false)
{
}

GlowSpriteSet::~GlowSpriteSet()
{
    // Sprites are deleted before the textures are released, so ReleaseTextures finds m_Sprites
    // empty.
    for (GlowSprite* sprite : m_Sprites)
        delete sprite;
    m_Sprites.clear();
    ReleaseTextures();
}

IDirect3DTexture9* GlowSpriteSet::GetTexture(const std::string& name)
{
    // A null entry left by a failed load is tried again on every call rather than treated as a
    // hit. The map holds the loaded reference until ReleaseTextures.
    auto found = m_Textures.find(name);
    if (found != m_Textures.end() && found->second)
        return found->second;
    IDirect3DTexture9* texture = BillBoard::LoadSpriteTexture(name, true);
    m_Textures[name] = texture;
    return texture;
}

int GlowSpriteSet::AddSprite(const std::string& name, const D3DXMATRIX& matrix, unsigned fadeOutMs,
                             unsigned fadeInMs)
{
    // New sprites take the set's current mode. The name is stored at the same index as the sprite
    // for reloading, and the returned index is the handle for the per-sprite setters.
    GlowSprite* sprite = new GlowSprite(GetTexture(name), matrix, fadeOutMs, fadeInMs, m_pDevice);
    sprite->SetScreenMode(m_bScreenMode);
    m_Sprites.push_back(sprite);
    m_SpriteTextureNames.push_back(name);
    return static_cast<int>(m_Sprites.size()) - 1;
}

void GlowSpriteSet::ReleaseTextures()
{
    // Releases every cached texture and leaves each sprite with a null texture; the flag makes the
    // next Render reload them by name.
    for (auto& entry : m_Textures)
        if (entry.second)
            entry.second->Release();
    m_Textures.clear();
    for (GlowSprite* sprite : m_Sprites)
        sprite->SetTexture(nullptr);
    m_bTexturesReleased = true;
}

GlowSprite* GlowSpriteSet::GetSprite(int index) const
{
    // Out-of-range indices give null; each setter below then does nothing, and
    // GetSpriteMaxDistance returns 0.
    return index >= 0 && index < GetCount() ? m_Sprites[index] : nullptr;
}

bool GlowSpriteSet::TestOcclusion(GlowSprite* sprite)
{
    // A sprite counts as unoccluded only when the pixel count at its screen vertex is above zero.
    return CountVisiblePixels(m_pDevice, sprite->GetScreenVertex()) > 0;
}

void GlowSpriteSet::Render(Camera* camera)
{
    if (m_bTexturesReleased)
    {
        // Textures come back after a device loss.
        for (size_t i = 0; i < m_Sprites.size(); ++i)
            m_Sprites[i]->SetTexture(GetTexture(m_SpriteTextureNames[i]));
        m_bTexturesReleased = false;
    }
    // In screen mode each sprite's visibility is settled before any drawing. It must be enabled,
    // larger than 1 pixel, on screen, within its max distance when attenuated, and pass the
    // occlusion test. A failing sprite fades out rather than vanishing.
    if (m_bScreenMode)
        for (GlowSprite* sprite : m_Sprites)
        {
            bool visible = false;
            if (sprite->IsEnabled() && sprite->GetSize() > 1 && sprite->UpdateScreenPosition())
            {
                if (sprite->IsDistanceAttenuated())
                {
                    const D3DXVECTOR3 p = sprite->GetWorldPosition();
                    const float distance = camera ? camera->GetDistanceTo(p.x, p.y, p.z) : 0.0f;
                    visible = distance < sprite->GetMaxDistance() && TestOcclusion(sprite);
                }
                else
                    visible = TestOcclusion(sprite);
            }
            sprite->SetVisible(visible);
        }
    // World mode skips the visibility pass and hands every sprite to RenderInWorld.
    for (GlowSprite* sprite : m_Sprites)
    {
        if (m_bScreenMode)
            sprite->RenderOnScreen(camera);
        else
            sprite->RenderInWorld(camera);
    }
}

void GlowSpriteSet::SetSpriteEnabled(int index, bool on)
{
    if (GlowSprite* sprite = GetSprite(index))
        sprite->SetEnabled(on);
}

void GlowSpriteSet::SetSpriteJitter(int index, bool on)
{
    if (GlowSprite* sprite = GetSprite(index))
        sprite->SetJitter(on);
}

void GlowSpriteSet::SetSpriteJitterSize(int index, float amplitude)
{
    if (GlowSprite* sprite = GetSprite(index))
        sprite->SetJitterSize(amplitude);
}

void GlowSpriteSet::SetSpriteMaxDistance(int index, float distance)
{
    if (GlowSprite* sprite = GetSprite(index))
        sprite->SetMaxDistance(distance);
}

float GlowSpriteSet::GetSpriteMaxDistance(int index) const
{
    const GlowSprite* sprite = GetSprite(index);
    return sprite ? sprite->GetMaxDistance() : 0.0f;
}
