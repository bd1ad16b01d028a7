/*
 * Holds per-material texture maps. A Map keeps a list of frame textures, picks one by a frame-rate
 * timer, and on Apply rebuilds m_TextureMatrix from a separately timed scroll, scale and rotation.
 * EnvironmentMap and ProjectionMap run the base Apply and then replace that matrix using the
 * global cameras, skipping quietly while those are unset. Setters raise m_bChanged and HasChanged
 * hands it out once. SceneTextureCache owns one reference per texture, keyed by name and map kind,
 * so maps naming the same file share one texture.
 */
#include <Engine/TexMap.h>

#include <cmath>
#include <cstdlib>

// Set elsewhere; the environment and projection Apply return early while the ones they need are
// null.
IViewCamera* g_pEnvironmentMapCamera = nullptr;
IViewCamera* g_pProjectionMapCamera = nullptr;
IViewCamera* g_pProjectorCamera = nullptr;

SceneTextureCache::~SceneTextureCache()
{
    ReleaseTextures();
}

// Returns the stored pointer without adding a reference; the cache keeps ownership.
IDirect3DBaseTexture9* SceneTextureCache::FindTexture(const std::string& name, int kind) const
{
    auto it = m_Textures.find(Key(name, kind));
    return it == m_Textures.end() ? nullptr : it->second;
}

// Takes over the caller's reference. Replacing an entry with a different texture releases the old
// one, while storing the same pointer again changes nothing.
void SceneTextureCache::AddTexture(const std::string& name, int kind, IDirect3DBaseTexture9* texture)
{
    IDirect3DBaseTexture9*& slot = m_Textures[Key(name, kind)];
    if (slot && slot != texture)
        slot->Release();
    slot = texture;
}

void SceneTextureCache::ReleaseTextures()
{
    for (auto& entry : m_Textures)
        if (entry.second)
            entry.second->Release();
    m_Textures.clear();
}

Map::Map()
    : m_nTexCoordIndex(0), m_AnimationTimer(1.0f, 0.0f, GetGlobalTimer()), m_fFrameRate(0.0f), m_nAddressFlags(0),
      m_AddressU(D3DTADDRESS_WRAP), m_AddressV(D3DTADDRESS_WRAP), m_TransformationTimer(1.0f, 0.0f, GetGlobalTimer()),
      m_bTransformationOn(false), m_bStageParametersSet(false), m_fTextureOffsetU(0.0f), m_fTextureOffsetV(0.0f),
      m_fTextureScaleU(1.0f), m_fTextureScaleV(1.0f), m_bNewlyLoaded(false), m_bChanged(false), m_fFramePhase(0.0f),
      m_nFixedFrame(-1)
{
    for (DWORD& word : m_StageParameters.words)
        word = 0;
    m_StageParameters.last = 0;
    for (int i = 0; i < 3; ++i)
    {
        m_StageParameters.first[i] = float(rand()) / 32767.0f * 1000.0f;
        m_StageParameters.second[i] = float(rand()) / 32767.0f * 1000.0f;
    }
    D3DXMatrixIdentity(&m_TextureMatrix);
}

Map::~Map() = default;

// Returns 0 on every path, and device and stage are unused here. Without frames or an active
// transformation the matrix is left as it was.
int Map::Apply(IDirect3DDevice9* /*device*/, uint16_t /*stage*/)
{
    if (m_Textures.empty() || !m_bTransformationOn)
        return 0;
    const float t = float(m_TransformationTimer.GetTime());

    // The copied speed fields end up holding accumulated values, speed times elapsed time: a
    // rotation speed of 0.5 at t = 4 gives an angle of 2 radians.
    m_CurrentTransformation = m_TransformationParameters;
    m_CurrentTransformation.rotationSpeed = m_TransformationParameters.rotationSpeed * t;
    m_CurrentTransformation.scrollSpeedU = m_TransformationParameters.scrollSpeedU * t;
    m_CurrentTransformation.scrollSpeedV = m_TransformationParameters.scrollSpeedV * t;

    const float angle = m_CurrentTransformation.rotationSpeed;
    const D3DXVECTOR3 scaling(m_fTextureScaleU * m_CurrentTransformation.scaleU,
                              m_fTextureScaleV * m_CurrentTransformation.scaleV, 0.0f);
    const D3DXVECTOR3 centre(m_CurrentTransformation.rotationCenterU, m_CurrentTransformation.rotationCenterV, 0.0f);
    // Half-angle quaternion about the z axis, so the texture turns in its u-v plane around the
    // given centre.
    const D3DXQUATERNION rotation(0.0f, 0.0f, sinf(angle / 2.0f), cosf(angle / 2.0f));
    const D3DXVECTOR3 translation(m_fTextureOffsetU + m_CurrentTransformation.scrollSpeedU,
                                  m_fTextureOffsetV + m_CurrentTransformation.scrollSpeedV, 0.0f);
    D3DXMatrixTransformation(&m_TextureMatrix, nullptr, nullptr, &scaling, &centre, &rotation, &translation);

    // Texture coordinates are transformed as two components: the translation goes in the third row.
    m_TextureMatrix._31 = m_TextureMatrix._41;
    m_TextureMatrix._32 = m_TextureMatrix._42;
    m_bChanged = true;
    return 0;
}

// A fixed frame wins even without a frame rate or textures and is not bounded here; GetTexture
// returns null when it lies past the list.
unsigned Map::GetCurrentFrameIndex()
{
    if (m_nFixedFrame >= 0)
        return unsigned(m_nFixedFrame);
    if (!(m_fFrameRate > 0.0f) || m_Textures.empty())
        return 0;
    // Rate 10, timer 2.35 and phase 0 give frame 23.5, truncated to 23, which is index 3 with 4
    // textures.
    const double frame = double(m_fFrameRate) * m_AnimationTimer.GetTime() + double(m_fFramePhase);
    return unsigned(int32_t(frame)) % unsigned(m_Textures.size());
}

IDirect3DBaseTexture9* Map::GetTexture()
{
    const unsigned index = GetCurrentFrameIndex();
    return index < m_Textures.size() ? m_Textures[index] : nullptr;
}

void Map::SetFrameRate(float rate)
{
    m_fFramePhase = 0.0f;
    m_AnimationTimer.SetTime(0.0f);
    m_fFrameRate = rate;
}

void Map::ChangeFrameRate(float rate)
{
    // Folds the frames shown so far into the phase before the timer restarts, so the index carries
    // on without a jump: rate 10 after 3 seconds leaves a phase of 30, and the new rate counts on
    // from there.
    m_fFramePhase = float(m_fFrameRate * m_AnimationTimer.GetTime() + m_fFramePhase);
    m_AnimationTimer.SetTime(0.0f);
    m_fFrameRate = rate;
}

void Map::SetAnimationTime(float time)
{
    m_AnimationTimer.SetTime(-time);
}

// The matrix stays identity until the next Apply builds it from the new parameters.
void Map::SetTextureTransformation(const TextureTransformationParameters& parameters, float startTime)
{
    m_bTransformationOn = true;
    m_TransformationTimer.SetTime(startTime);
    m_TransformationParameters = parameters;
    m_CurrentTransformation = TextureTransformationParameters();
    D3DXMatrixIdentity(&m_TextureMatrix);
    m_bChanged = true;
}

TextureTransformationParameters Map::GetTextureTransformation() const
{
    return m_TransformationParameters;
}

void Map::SetStageParameters(const MapStageParameters& parameters)
{
    m_StageParameters = parameters;
    m_bStageParametersSet = true;
}

void Map::AddTexture(IDirect3DBaseTexture9* texture)
{
    m_Textures.push_back(texture);
    m_bChanged = true;
}

DWORD Map::GetTexCoordIndex() const
{
    return m_nTexCoordIndex;
}

DWORD Map::GetTextureTransformFlags() const
{
    if (m_Textures.empty() || !m_bTransformationOn)
        return D3DTTFF_DISABLE;
    return D3DTTFF_COUNT2;
}

void Map::SetTextureOffset(float u, float v)
{
    m_fTextureOffsetU = u;
    m_fTextureOffsetV = v;
}

void Map::SetTextureScale(float u, float v)
{
    m_fTextureScaleU = u;
    m_fTextureScaleV = v;
}

void Map::SetAddressModes(D3DTEXTUREADDRESS u, D3DTEXTUREADDRESS v)
{
    m_AddressU = u;
    m_AddressV = v;
    m_bChanged = true;
}

void Map::SetTexCoordIndex(uint16_t index)
{
    m_nTexCoordIndex = index;
    m_bChanged = true;
}

void Map::ClearTextures()
{
    m_Textures.clear();
    m_bChanged = true;
}

// An animated map with frames always reports a change. Otherwise the flag is returned and cleared,
// so a second call gives false until something sets it again.
bool Map::HasChanged()
{
    if ((m_fFrameRate > 0.0f || m_nFixedFrame >= 0) && !m_Textures.empty())
        return true;
    const bool changed = m_bChanged;
    m_bChanged = false;
    return changed;
}

EnvironmentMap::EnvironmentMap() : m_pCubeTexture(nullptr), m_bCubeComplete(false)
{
}

// The copy shares the cube and takes its own reference on it, but starts marked incomplete.
EnvironmentMap::EnvironmentMap(const EnvironmentMap& other)
    : Map(other), m_pCubeTexture(other.m_pCubeTexture), m_bCubeComplete(false)
{
    if (m_pCubeTexture)
        m_pCubeTexture->AddRef();
}

EnvironmentMap& EnvironmentMap::operator=(const EnvironmentMap& other)
{
    if (this != &other)
    {
        Map::operator=(other);
        SetCubeTexture(other.m_pCubeTexture);
    }
    return *this;
}

EnvironmentMap::~EnvironmentMap()
{
    if (m_pCubeTexture)
        m_pCubeTexture->Release();
}

// AddRef comes before Release, so setting the cube already held does not free it.
void EnvironmentMap::SetCubeTexture(IDirect3DCubeTexture9* cube)
{
    if (cube)
        cube->AddRef();
    if (m_pCubeTexture)
        m_pCubeTexture->Release();
    m_pCubeTexture = cube;
}

// Runs the base Apply for its bookkeeping and then overwrites the matrix: with a cube transform
// when a cube is set, otherwise with sphere-map coordinates.
int EnvironmentMap::Apply(IDirect3DDevice9* device, uint16_t stage)
{
    Map::Apply(device, stage);
    if (m_pCubeTexture)
    {
        if (!g_pEnvironmentMapCamera)
            return 0;
        // Rotation about X by -pi/2, then the z flip, made once.
        static const D3DXMATRIX rotationAndScale = [] {
            D3DXMATRIX r, s, rs;
            D3DXMatrixRotationX(&r, -1.5707964f);
            D3DXMatrixScaling(&s, 1.0f, 1.0f, -1.0f);
            D3DXMatrixMultiply(&rs, &r, &s);
            return rs;
        }();
        D3DXMATRIX inverseView;
        D3DXMatrixInverse(&inverseView, nullptr, &g_pEnvironmentMapCamera->GetViewMatrix());
        // Clearing the translation leaves only the camera's rotation, so reflection vectors are
        // turned from camera space into world directions.
        inverseView._41 = inverseView._42 = inverseView._43 = 0.0f;
        D3DXMatrixMultiply(&m_TextureMatrix, &inverseView, &rotationAndScale);
    }
    else
    {
        // Camera-space normals to sphere-map coordinates.
        m_TextureMatrix = D3DXMATRIX(0.5f, 0.0f, 0.0f, 0.0f, 0.0f, -0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.5f,
                                     0.5f, 0.0f, 1.0f);
    }
    m_bChanged = true;
    return 0;
}

// Cube maps use the camera-space reflection vector with three components and sphere maps the
// camera-space normal with two, matching GetTextureTransformFlags.
DWORD EnvironmentMap::GetTexCoordIndex() const
{
    return m_pCubeTexture ? D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR : D3DTSS_TCI_CAMERASPACENORMAL;
}

DWORD EnvironmentMap::GetTextureTransformFlags() const
{
    return m_pCubeTexture ? D3DTTFF_COUNT3 : D3DTTFF_COUNT2;
}

IDirect3DBaseTexture9* EnvironmentMap::GetTexture()
{
    if (m_pCubeTexture)
        return m_pCubeTexture;
    return m_Textures.empty() ? nullptr : m_Textures[0];
}

// Map::Apply must run first, because the bias reads ._31 and ._32 of m_TextureMatrix, which it has
// just filled with the scroll offset when a transformation is on.
int ProjectionMap::Apply(IDirect3DDevice9* device, uint16_t stage)
{
    Map::Apply(device, stage);
    if (!g_pProjectorCamera || !g_pProjectionMapCamera)
        return 0;
    g_pProjectorCamera->UpdateView();
    g_pProjectionMapCamera->UpdateView();

    // Projector x and y are scaled by 0.5 over the projection extent and shifted by 0.5 plus that
    // offset: with width 2, x = 2 gives u = 1 and x = -2 gives u = 0, and y is flipped the same
    // way.
    const D3DXMATRIX bias(0.5f / m_fProjectionWidth, 0.0f, 0.0f, 0.0f, 0.0f, -0.5f / m_fProjectionHeight, 0.0f, 0.0f,
                          0.0f, 0.0f, 1.0f, 0.0f, m_TextureMatrix._31 + 0.5f, m_TextureMatrix._32 + 0.5f, 0.0f, 1.0f);
    D3DXMATRIX inverseView, product;
    // Camera space goes back to world space through the inverse view, then into projector view
    // space, then through the bias.
    D3DXMatrixInverse(&inverseView, nullptr, &g_pProjectionMapCamera->GetViewMatrix());
    D3DXMatrixMultiply(&product, &inverseView, &g_pProjectorCamera->GetViewMatrix());
    D3DXMatrixMultiply(&m_TextureMatrix, &product, &bias);
    m_bChanged = true;
    return 0;
}
