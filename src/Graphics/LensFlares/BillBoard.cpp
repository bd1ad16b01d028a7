/*
 * Draws lens-flare sprites as textured quads with fixed-function Direct3D 9. It also holds helpers
 * that project a world point to screen pixels and test whether it is visible with an occlusion
 * query. A BillBoard holds a texture reference that it releases on destruction. It draws either as
 * a screen-space quad centred on the pixel position in its matrix's translation row, or as a
 * world-space quad facing the camera. Both paths save device state, apply SetStates, draw two
 * indexed triangles from client memory, then restore state.
 */
#include "Engine/LensFlares.h"

#include "Engine/DXUtil.h"
#include "Engine/DeviceManager.h"
#include "Engine/Log.h"
#include "Engine/Object.h"
#include "Engine/TextureConversion.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace
{
// Two triangles sharing the diagonal between corners 1 and 2; both draw paths order their corners
// to match.
const WORD QuadIndices[6] = {0, 1, 2, 3, 2, 1};

// Returns the zero vector for a zero-length input instead of dividing by zero.
D3DXVECTOR3 NormalizedOrZero(const D3DXVECTOR3& v)
{
    const float length = D3DXVec3Length(&v);
    return length > 0.0f ? v / length : D3DXVECTOR3(0, 0, 0);
}
} // namespace

// Projects only the translation row of matrix, using the view and projection held by the device
// manager rather than read back from the device.
int ProjectToScreenVertex(IDirect3DDevice9* device, const D3DXMATRIX& matrix, ScreenVertex* vertex)
{
    D3DVIEWPORT9 viewport = {};
    device->GetViewport(&viewport);
    const float halfWidth = static_cast<float>(viewport.Width >> 1);
    const float halfHeight = static_cast<float>(viewport.Height >> 1);
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    D3DXMATRIX m;
    D3DXMatrixMultiply(&m, reinterpret_cast<const D3DXMATRIX*>(&wrapper->GetTransformSlot(D3DTS_VIEW)),
                       reinterpret_cast<const D3DXMATRIX*>(&wrapper->GetTransformSlot(D3DTS_PROJECTION)));
    const float px = matrix._41, py = matrix._42, pz = matrix._43;
    const float w = px * m._14 + py * m._24 + pz * m._34 + m._44;
    const float rhw = 1.0f / w;
    // Maps clip-space x from -1..1 onto the viewport; with an 800-pixel viewport at X = 0, x = 0
    // lands on pixel 400. y is flipped because screen rows grow downward.
    vertex->x = ((px * m._11 + py * m._21 + pz * m._31 + m._41) * rhw + 1.0f) * halfWidth + viewport.X;
    vertex->y = (1.0f - (px * m._12 + py * m._22 + pz * m._32 + m._42) * rhw) * halfHeight + viewport.Y;
    // Depth is capped at MaxZ; the result is always 0.
    vertex->z = std::min((px * m._13 + py * m._23 + pz * m._33 + m._43) * rhw, viewport.MaxZ);
    vertex->rhw = rhw;
    return 0;
}

bool IsVertexOnScreen(IDirect3DDevice9* device, const ScreenVertex& vertex)
{
    D3DVIEWPORT9 viewport;
    if (FAILED(device->GetViewport(&viewport)))
        return false;
    const float depth = vertex.z * vertex.rhw;
    // The x and y bounds are half-open, so x equal to X + Width counts as off screen.
    return viewport.X <= vertex.x && vertex.x < viewport.X + viewport.Width && viewport.Y <= vertex.y &&
           vertex.y < viewport.Y + viewport.Height && viewport.MinZ <= depth && depth <= viewport.MaxZ;
}

// Returns -1 if the query cannot be created. Otherwise it returns the pixels of the point at
// vertex that pass the depth test, so 0 means the point is hidden.
int CountVisiblePixels(IDirect3DDevice9* device, const ScreenVertex& vertex)
{
    IDirect3DQuery9* query = nullptr;
    if (FAILED(device->CreateQuery(D3DQUERYTYPE_OCCLUSION, &query)) || !query)
        return -1;
    query->Issue(D3DISSUE_BEGIN);
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    wrapper->PushStates();
    device->SetFVF(ScreenVertex::Fvf);
    device->SetVertexShader(nullptr);
    wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    wrapper->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_FOGENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    // ZERO/ONE blending and no depth writes leave both buffers unchanged, so the point only feeds
    // the query.
    wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ZERO);
    wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    device->SetTexture(0, nullptr);
    device->SetTexture(1, nullptr);
    device->SetPixelShader(nullptr);
    wrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_DISABLE);
    wrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    device->DrawPrimitiveUP(D3DPT_POINTLIST, 1, &vertex, sizeof(ScreenVertex));
    wrapper->PopStates();
    query->Issue(D3DISSUE_END);
    DWORD pixels = 0;
    // Yields the thread until the result is ready; the flush flag submits queued commands so the
    // query can finish.
    while (query->GetData(&pixels, sizeof(pixels), D3DGETDATA_FLUSH) == S_FALSE)
        Sleep(0);
    query->Release();
    return static_cast<int>(pixels);
}

IDirect3DTexture9* BillBoard::LoadSpriteTexture(const std::string& name, bool alphaFromLuminance)
{
    IDirect3DTexture9* texture =
        DXUtil::LoadTextureFromStorage(name.c_str(), D3DX_DEFAULT, D3DX_DEFAULT, D3DX_DEFAULT, D3DFMT_A8R8G8B8, nullptr);
    if (!texture || !alphaFromLuminance)
        return texture;
    if (name.size() < 3)
    {
        PrintToLog(&g_Log, "Warning: sprite texture name \"%s\" too short to tell its kind\n", name.c_str());
        return texture;
    }
    // Checks the last three characters, ignoring case, so "flare.jpg" matches and a ".jpeg" name
    // does not.
    std::string kind = name.substr(name.size() - 3);
    for (char& c : kind)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kind == "JPG" || kind == "BMP")
        SetAlphaFromLuminance(texture);
    return texture;
}

BillBoard::BillBoard(IDirect3DDevice9* device, std::string name, unsigned size, D3DXMATRIX matrix,
                     bool alphaFromLuminance)
    : m_pTexture(LoadSpriteTexture(name, alphaFromLuminance)), m_bVisible(true), m_nSize(size), m_Matrix(matrix),
      m_Alpha(255), m_nDepthTest(0), m_fAngle(0.0f), m_Vertices(4), m_Indices(QuadIndices, QuadIndices + 6),
      m_pDevice(device)
{
}

BillBoard::~BillBoard()
{
    if (m_pTexture)
        m_pTexture->Release();
}

void BillBoard::SetStates()
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    wrapper->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    wrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_TFACTOR);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    wrapper->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
    wrapper->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
    wrapper->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    wrapper->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    // m_Alpha fills the top byte above white; m_Alpha = 128 gives 0x80FFFFFF, which halves the
    // texture's alpha.
    wrapper->SetRenderState(D3DRS_TEXTUREFACTOR, (static_cast<DWORD>(m_Alpha) << 24) | 0x00FFFFFF);
    m_pDevice->SetTexture(0, m_pTexture);
    wrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    wrapper->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    wrapper->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    // Adds the sprite onto the scene weighted by its alpha, so overlapping flares brighten instead
    // of covering each other.
    wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    wrapper->SetRenderState(D3DRS_ZENABLE, m_nDepthTest ? TRUE : FALSE);
    // Depth is never written, so sprites do not hide later geometry.
    wrapper->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
}

void BillBoard::Render()
{
    if (!m_bVisible)
        return;
    D3DXMATRIX rotation;
    const D3DXVECTOR3 axis(0.0f, 0.0f, 1.0f);
    D3DXMatrixRotationAxis(&rotation, &axis, m_fAngle);
    // With m_nSize = 64, corners span -32..+32 and turn about the screen normal by m_fAngle.
    const float h = m_nSize * 0.5f;
    const D3DXVECTOR3 corners[4] = {{-h, -h, 0}, {-h, h, 0}, {h, -h, 0}, {h, h, 0}};
    const float uv[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (int i = 0; i < 4; ++i)
    {
        D3DXVECTOR3 p;
        D3DXVec3TransformCoord(&p, &corners[i], &rotation);
        m_Vertices[i] = ScreenVertex(D3DXVECTOR3(p.x + m_Matrix._41, p.y + m_Matrix._42, 0.0f), 0xFFFFFFFF,
                                     0xFF000000, uv[i][0], uv[i][1]);
    }
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    wrapper->PushStates();
    SetStates();
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    wrapper->SetTransform(D3DTS_WORLD, &identity);
    m_pDevice->SetFVF(ScreenVertex::Fvf);
    m_pDevice->SetVertexShader(nullptr);
    m_pDevice->SetPixelShader(nullptr);
    m_pDevice->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, m_Indices.data(), D3DFMT_INDEX16, m_Vertices.data(),
                                      sizeof(ScreenVertex));
    wrapper->PopStates();
}

void BillBoard::RenderInWorld(Object* camera, float heightScale)
{
    if (!m_bVisible)
        return;
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    wrapper->SetTransform(D3DTS_WORLD, &identity);
    const D3DXVECTOR3 p(m_Matrix._41, m_Matrix._42, m_Matrix._43);
    D3DXVECTOR3 right, up, axis;
    const float size = static_cast<float>(m_nSize);
    if (camera)
    {
        // With a camera, right is horizontal and perpendicular to the camera-to-sprite direction,
        // up is world Z, and the rotation turns about that direction. For example, a camera at the
        // origin and a sprite at (10,0,0) give right = (0, size, 0). heightScale is not applied
        // here.
        const D3DXVECTOR3 d = p - *camera->GetWorldPosition();
        right = NormalizedOrZero(D3DXVECTOR3(-d.y, d.x, 0.0f)) * size;
        up = D3DXVECTOR3(0.0f, 0.0f, size);
        axis = d;
    }
    else
    {
        D3DXMATRIX view, projection, m;
        m_pDevice->GetTransform(D3DTS_VIEW, &view);
        m_pDevice->GetTransform(D3DTS_PROJECTION, &projection);
        D3DXMatrixMultiply(&m, &view, &projection);
        // Without a camera, the first two columns of view * projection give the screen's right and
        // up directions in world space; only up is scaled by heightScale.
        right = NormalizedOrZero(D3DXVECTOR3(m._11, m._21, m._31)) * size;
        up = NormalizedOrZero(D3DXVECTOR3(m._12, m._22, m._32)) * size * heightScale;
        axis = D3DXVECTOR3(m._13, m._23, m._33);
    }
    if (std::fabs(m_fAngle) > 1e-6f)
    {
        D3DXMATRIX rotation;
        D3DXMatrixRotationAxis(&rotation, &axis, m_fAngle);
        D3DXVec3TransformNormal(&right, &right, &rotation);
        D3DXVec3TransformNormal(&up, &up, &rotation);
    }
    const D3DXVECTOR3 normal(0.0f, 0.0f, 1.0f);
    // Corners sit at distance size from p along right and up, making a diamond with diagonals 2 *
    // size long; texture (0,0) is at p - right and (1,1) at p + right.
    const WorldSpriteVertex vertices[4] = {WorldSpriteVertex(p - right, normal, 0, 0),
                                           WorldSpriteVertex(p + up, normal, 0, 1),
                                           WorldSpriteVertex(p - up, normal, 1, 0),
                                           WorldSpriteVertex(p + right, normal, 1, 1)};
    wrapper->PushStates();
    SetStates();
    D3DMATERIAL9 material = {};
    // An all-white material keeps lighting, if enabled, from tinting the sprite.
    material.Diffuse = material.Ambient = material.Specular = material.Emissive = D3DXCOLOR(1, 1, 1, 1);
    m_pDevice->SetMaterial(&material);
    m_pDevice->SetFVF(WorldSpriteVertex::Fvf);
    m_pDevice->SetVertexShader(nullptr);
    m_pDevice->SetPixelShader(nullptr);
    wrapper->SetRenderState(D3DRS_FOGENABLE, FALSE);
    m_pDevice->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, QuadIndices, D3DFMT_INDEX16, vertices,
                                      sizeof(WorldSpriteVertex));
    wrapper->PopStates();
}
