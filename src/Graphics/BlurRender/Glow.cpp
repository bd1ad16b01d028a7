/*
 * Draws a chosen set of objects into an offscreen target, blurs that picture and adds the blur
 * back over the viewport to make a glow. Init sizes the target to match the back buffer and builds
 * the CRandomBlur on its texture, and RegisterTuning ties tuning keys to the setters. Render finds
 * a screen rectangle around the objects and zooms the projection so that the rectangle fills the
 * target. It then lays down occluder depth, draws the objects, blurs the result and draws the
 * blurred texture over the matching pixels. Until Init has built the blur and target, Render draws
 * nothing.
 */
#include <Engine/Glow.h>

#include <Engine/Camera.h>
#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/TexMap.h>
#include <Engine/TuningControl.h>

#include <algorithm>
#include <cfloat>

namespace
{
// A default material with its Direct3D colours and power zeroed.
Material* CreateDepthMaterial()
{
    Material* material = new Material();
    D3DMATERIAL9 colours = {};
    material->SetColours(colours);
    return material;
}

// Forces an object and its geometry children visible; returns the object's own flag.
bool ForceVisible(GeomObject* object)
{
    // The object's own flag is saved so RestoreVisible can put it back. Only children whose type
    // is 0 are cast to GeomObject and forced; other children are left untouched.
    const bool visible = object->IsVisible();
    object->SetVisible(true, false);
    for (unsigned i = 0; i < object->GetChildCount(); ++i)
    {
        Object* child = object->GetChild(i);
        if (child->GetType() == 0)
            static_cast<GeomObject*>(child)->SetVisible(true, true);
    }
    return visible;
}

// Undoes ForceVisible: the object gets its saved flag, and each type-0 child is given that same
// flag rather than a flag of its own.
void RestoreVisible(GeomObject* object, bool visible)
{
    object->SetVisible(visible, false);
    for (unsigned i = 0; i < object->GetChildCount(); ++i)
    {
        Object* child = object->GetChild(i);
        if (child->GetType() == 0)
            static_cast<GeomObject*>(child)->SetVisible(visible, true);
    }
}

// Gives the blur where each object's box can colour a picture of the whole
// viewport, drawn with the given view and projection.
bool AddObjectBounds(const std::vector<GeomObject*>& objects, const D3DXMATRIX& view, const D3DXMATRIX& projection,
                     CRandomBlur& blur)
{
    D3DXMATRIX viewProjection;
    // D3DX uses row vectors, so view times projection takes world points straight to clip space in
    // one matrix.
    D3DXMatrixMultiply(&viewProjection, &view, &projection);
    for (GeomObject* object : objects)
    {
        if (!object)
            continue;
        D3DXVECTOR3 low, high;
        object->GetBoundingBoxMin(&low, false);
        object->GetBoundingBoxMax(&high, false);
        // One box the blur refuses stops the loop with false, and the caller then clears all
        // bounds gathered so far.
        if (!blur.AddSourceBox(low, high, viewProjection))
            return false;
    }
    return true;
}
} // namespace

// Starts disabled until Init succeeds. The two depth materials are owned by the unique pointers,
// while the raw pointers are what rendering reads.
Glow::Glow()
    : m_bEnabled(false), m_pDepthMaterial(nullptr), m_pAlphaDepthMaterial(nullptr), m_bSharesDepth(false),
      m_nTotalBlur(0), m_nNumAdds(0), m_bAdvancedSettings(false), m_fDispersion(0.0f), m_nIterations(0),
      m_nSteps(0), m_bDrawSource(false), m_pBlurredTexture(nullptr), m_ViewportExtents{0.0f, 0.0f, 0.0f, 0.0f},
      m_bTextureSpaceOptimization(true), m_DestinationRect(), m_pDevice(nullptr)
{
    D3DXMatrixIdentity(&m_TextureSpaceMatrix);
    m_pOwnDepthMaterial.reset(CreateDepthMaterial());
    m_pDepthMaterial = m_pOwnDepthMaterial.get();
    m_pOwnAlphaDepthMaterial.reset(CreateDepthMaterial());
    m_pAlphaDepthMaterial = m_pOwnAlphaDepthMaterial.get();
    // The alpha variant samples a diffuse-alpha map so that occluders with cut-out textures write
    // depth only where their texels pass the alpha test. RenderOccluders refills this map for each
    // mesh.
    m_pAlphaDepthMaterial->SetMapUsed(MapKind_DiffuseAlpha, true);
}

Glow::~Glow() = default;

HRESULT Glow::Init(IDirect3DDevice9* device, uint32_t width, uint32_t height, int blurSize)
{
    m_pDevice = device;
    D3DFORMAT format = D3DFMT_UNKNOWN;
    IDirect3DSurface9* backBuffer = nullptr;
    // With no device, or if the back-buffer query fails, the format stays D3DFMT_UNKNOWN and is
    // passed on to the target as is.
    if (device && SUCCEEDED(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer)))
    {
        D3DSURFACE_DESC desc = {};
        if (SUCCEEDED(backBuffer->GetDesc(&desc)))
            format = desc.Format;
        // GetBackBuffer adds a reference, which is dropped here once the format is read.
        backBuffer->Release();
    }
    const HRESULT hr = m_Target.Create(device, true, width, height, format);
    if (FAILED(hr))
        return hr;
    // A second Init replaces the earlier blur. m_bEnabled is set only after both the target and
    // the blur have been created.
    m_pBlur.reset(new CRandomBlur(device, m_Target.GetTexture(), blurSize, blurSize, true));
    if (!m_pBlur->IsOK())
        return E_FAIL;
    // When the target shares the device's depth buffer, the scene's depth already holds the
    // occluders. Render then neither clears Z nor draws them again.
    m_bSharesDepth = m_Target.GetUseDeviceDepth();
    m_bEnabled = true;
    return S_OK;
}

void Glow::AddOccluder(GeomObject* object)
{
    // Meshless objects are ignored. Duplicates are kept, and RemoveOccluder erases only the first
    // match, so an object added twice must be removed twice.
    if (object && object->GetNumMeshes() > 0)
        m_Occluders.push_back(object);
}

void Glow::RemoveOccluder(GeomObject* object)
{
    const auto found = std::find(m_Occluders.begin(), m_Occluders.end(), object);
    if (found != m_Occluders.end())
        m_Occluders.erase(found);
}

// Fractions of the viewport that Render adds outward on each side, only when the texture-space
// optimisation is on. For example, a left value of 0.1 moves a left edge at 0.3 to 0.2.
void Glow::SetViewportExtents(float left, float top, float right, float bottom)
{
    m_ViewportExtents[0] = left;
    m_ViewportExtents[1] = top;
    m_ViewportExtents[2] = right;
    m_ViewportExtents[3] = bottom;
}

void Glow::RegisterTuning(TuningControl* tuning, const std::string& prefix)
{
    struct
    {
        const char* m_Suffix;
        float m_Default;
    } const defaults[] = {{".TotalBlur", 10.0f},
                          {".NumAdds", 3.0f},
                          {".ViewportExtents.Left", 0.1f},
                          {".ViewportExtents.Top", 0.1f},
                          {".ViewportExtents.Right", 0.1f},
                          {".ViewportExtents.Bottom", 0.1f},
                          {".UseTextureSpaceOptimization", 1.0f},
                          {".DrawSource", 0.0f},
                          {".ModulateFactor", 1.0f}};
    // Each key gets its default before the links are made. The advanced keys (UseAdvancedSettings,
    // Disp, IterNum, StepNum) get no default here.
    for (const auto& key : defaults)
        tuning->GetValuePtrWithDefault(key.m_Default, prefix + key.m_Suffix);

    tuning->AddParameterLink(prefix + ".TotalBlur", [this](float value) { SetTotalBlur(value); });
    tuning->AddParameterLink(prefix + ".NumAdds", [this](float value) { SetNumAdds(value); });
    tuning->AddParameterLink(prefix + ".UseAdvancedSettings",
                             [this](float value) { SetUseAdvancedSettings(value != 0.0f); });
    tuning->AddParameterLink3(prefix + ".Disp", prefix + ".IterNum", prefix + ".StepNum",
                              [this](float dispersion, float iterations, float steps) {
                                  // Iterations and steps arrive as floats and are truncated by
                                  // int(), so 2.9 becomes 2.
                                  SetBlurParameters(dispersion, int(iterations), int(steps));
                              });
    tuning->AddParameterLink4(prefix + ".ViewportExtents.Left", prefix + ".ViewportExtents.Top",
                              prefix + ".ViewportExtents.Right", prefix + ".ViewportExtents.Bottom",
                              [this](float left, float top, float right, float bottom) {
                                  SetViewportExtents(left, top, right, bottom);
                              });
    tuning->AddParameterLink(prefix + ".UseTextureSpaceOptimization",
                             [this](float value) { SetUseTextureSpaceOptimization(value != 0.0f); });
    tuning->AddParameterLink(prefix + ".DrawSource", [this](float value) { SetDrawSource(value > 0.5f); });
    tuning->AddParameterLink(prefix + ".ModulateFactor", [this](float value) {
        // Before Init has created the blur, changes to this value are dropped.
        if (m_pBlur)
            m_pBlur->SetWeightFactor(value);
    });
}

// Writes occluder depth only. Colour writes are off and the ZERO/ONE blend leaves colour
// untouched. Culling is off so both faces write depth, which lets occluders hide glowing objects
// behind them.
void Glow::RenderOccluders(IDirect3DDevice9* device)
{
    CDeviceManager* dm = CDeviceManager::GetInstance();
    dm->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    dm->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ZERO);
    dm->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    dm->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    dm->SetRenderState(D3DRS_COLORWRITEENABLE, 0);
    dm->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);

    for (GeomObject* occluder : m_Occluders)
    {
        if (!occluder)
            continue;
        const bool visible = ForceVisible(occluder);
        for (unsigned i = 0; i < occluder->GetNumMeshes(); ++i)
        {
            Mesh* mesh = occluder->GetMesh(i);
            Material* own = mesh->GetMaterial();
            Map* alphaSource = nullptr;
            // A diffuse-alpha map takes precedence over a plain alpha map as the source of cut-out
            // holes.
            if (own && own->IsMapUsed(MapKind_DiffuseAlpha))
                alphaSource = own->GetMap(MapKind_DiffuseAlpha);
            else if (own && own->IsMapUsed(MapKind_Alpha))
                alphaSource = own->GetMap(MapKind_Alpha);

            if (alphaSource)
            {
                // The one shared alpha material is rewritten for each mesh: its first texture,
                // texture coordinate set and alpha reference are copied, so it matches only the
                // mesh drawn next.
                Map& target = m_pAlphaDepthMaterial->GetMaterialEffect().GetDiffuseAlphaMap();
                target.ClearTextures();
                if (alphaSource->GetTextureCount() > 0)
                    target.AddTexture(alphaSource->GetTextures()[0]);
                target.SetTexCoordIndex(uint16_t(alphaSource->GetTexCoordIndex()));
                m_pAlphaDepthMaterial->SetAlphaRef(own->GetAlphaRef());
            }
            Material* replacement = alphaSource ? m_pAlphaDepthMaterial : m_pDepthMaterial;
            // A mesh skinned in the vertex shader needs its own effect to be posed.
            if (replacement && !mesh->IsHardwareSkinningEnabled())
                mesh->SetMaterial(replacement);
            occluder->RenderMesh(device, i);
            // The mesh's own material is put back even when it is null, and the transparent flag
            // is then re-derived from that material's alpha map.
            mesh->SetMaterial(own);
            if (own)
                mesh->SetTransparent(own->HasAlphaMap());
        }
        RestoreVisible(occluder, visible);
    }
    for (const Callback& callback : m_PostOccluderCallbacks)
    {
        // Callbacks run after every occluder, each in its own break scope, for the same reason
        // given inside Render.
        CBindingScopeBreak direct(dm);
        callback();
    }
}

void Glow::Render()
{
    // Falls back on the device manager's device when Init was given none.
    IDirect3DDevice9* device = m_pDevice ? m_pDevice : CDeviceManager::GetInstance()->GetDevice();
    if (!device)
        return;
    CDeviceManager* dm = CDeviceManager::GetInstance();
    D3DPERF_BeginEvent(0, L"Glow_render");
    D3DVIEWPORT9 v = {};
    device->GetViewport(&v);

    // Union of the objects' screen rectangles. For example, (100,50,300,200) and (250,100,400,300)
    // give (100,50,400,300).
    float left = FLT_MAX, top = FLT_MAX, right = FLT_MIN, bottom = FLT_MIN;
    if (m_bTextureSpaceOptimization && !m_Objects.empty() && g_pLastAppliedCamera)
    {
        for (GeomObject* object : m_Objects)
        {
            if (!object)
                continue;
            float l, t, r, b;
            object->GetScreenRect(g_pLastAppliedCamera, &l, &t, &r, &b);
            left = std::min(left, l);
            top = std::min(top, t);
            right = std::max(right, r);
            bottom = std::max(bottom, b);
        }
    }
    // No rectangle from the objects (none given, or none that the camera sees): the whole viewport.
    if (!(left < right && top < bottom))
    {
        left = 0.0f;
        top = 0.0f;
        right = float(v.Width);
        bottom = float(v.Height);
    }

    // The rectangle becomes fractions of the viewport: on an 800-wide viewport, a left edge at 100
    // gives 0.125.
    float l = left / float(v.Width), r = right / float(v.Width);
    float t = top / float(v.Height), b = bottom / float(v.Height);
    if (m_bTextureSpaceOptimization)
    {
        l -= m_ViewportExtents[0];
        t -= m_ViewportExtents[1];
        r += m_ViewportExtents[2];
        b += m_ViewportExtents[3];
    }

    if (m_pBlur && m_Target.IsValid() && SUCCEEDED(m_Target.BeginRender(false)))
    {
        const D3DXMATRIX projection(dm->GetTransformSlot(D3DTS_PROJECTION));
        D3DXMATRIX scaling, translation;
        // Maps the [l,r]×[t,b] window onto the whole target in clip space, translating first and
        // then scaling. Example: l=0, r=0.5 gives a scale of 2 and a shift of 0.5, so clip x -1
        // goes to (-1+0.5)·2 = -1 and clip x 0 goes to (0+0.5)·2 = 1.
        D3DXMatrixScaling(&scaling, 1.0f / (r - l), 1.0f / (b - t), 1.0f);
        D3DXMatrixTranslation(&translation, 1.0f - l - r, b + t - 1.0f, 0.0f);
        // Kept in a member so the same zoom stays readable after Render.
        m_TextureSpaceMatrix = translation * scaling;
        const D3DXMATRIX zoomed = projection * m_TextureSpaceMatrix;
        dm->SetTransform(D3DTS_PROJECTION, &zoomed);

        dm->PushStates();
        dm->FlushClearStates();
        // Clears colour to transparent black. Z is cleared only when the target has its own depth
        // buffer.
        device->Clear(0, nullptr, m_bSharesDepth ? D3DCLEAR_TARGET : D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
        // The meshes bind through the wrapper, so within the picture it drops what the device holds;
        // the callbacks, which may bind on the device itself, run outside the scope.
        {
            CBindingScope bindings(dm);
            if (!m_bSharesDepth)
                RenderOccluders(device);

            // Objects are drawn alpha-blended with red, green and blue written but not alpha, so
            // the target's alpha keeps its cleared value.
            dm->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
            dm->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
            dm->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
            dm->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
            dm->SetRenderState(D3DRS_COLORWRITEENABLE,
                               D3DCOLORWRITEENABLE_RED | D3DCOLORWRITEENABLE_GREEN | D3DCOLORWRITEENABLE_BLUE);
            for (GeomObject* object : m_Objects)
            {
                if (!object)
                    continue;
                const bool visible = ForceVisible(object);
                for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
                    object->RenderMesh(device, i);
                RestoreVisible(object, visible);
            }
            for (const Callback& callback : m_PostObjectCallbacks)
            {
                CBindingScopeBreak direct(dm);
                callback();
            }
        }

        m_Target.EndRender();
        // The unzoomed projection is restored before the source bounds are gathered, so object
        // boxes are measured against the real viewport.
        dm->SetTransform(D3DTS_PROJECTION, &projection);

        // Advanced mode sets iterations, steps and dispersion directly; otherwise the single
        // total-blur value is handed to the blur.
        if (m_bAdvancedSettings)
            m_pBlur->SetParameters(m_nIterations, m_nSteps, m_fDispersion);
        else
            m_pBlur->SetTotalBlur(m_nTotalBlur);
        m_pBlur->SetSource(m_Target.GetTexture());
        // The blur works only around the objects, outside them the picture is
        // black; not with the picture zoomed (objects off the screen still reach
        // it) nor with callbacks (they may draw anywhere).
        m_pBlur->ClearSourceBounds();
        if (!m_bTextureSpaceOptimization && m_PostObjectCallbacks.empty())
        {
            m_pBlur->BeginSourceBounds();
            if (!AddObjectBounds(m_Objects, D3DXMATRIX(dm->GetTransformSlot(D3DTS_VIEW)),
                                 D3DXMATRIX(dm->GetTransformSlot(D3DTS_PROJECTION)), *m_pBlur))
                m_pBlur->ClearSourceBounds();
        }
        m_pBlurredTexture = m_pBlur->Render();

        dm->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
        dm->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
        dm->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);

        // Turns the fractions back into pixels, offset by the viewport origin: l=0.125 on an
        // 800-wide viewport at X=0 gives 100. With extents added, the edges may fall outside the
        // viewport.
        m_DestinationRect.left = LONG(float(v.Width) * l + float(v.X));
        m_DestinationRect.top = LONG(float(v.Height) * t + float(v.Y));
        m_DestinationRect.right = LONG(float(v.Width) * r + float(v.X));
        m_DestinationRect.bottom = LONG(float(v.Height) * b + float(v.Y));
        const RECT& rect = m_DestinationRect;
        if (m_bDrawSource)
            DXUtil::DrawTexture(device, rect.left, rect.top, rect.right, rect.bottom, m_Target.GetTexture(), 255,
                                D3DBLEND_SRCALPHA, D3DBLEND_ONE, true, 0xFFFFFFFF);
        // The blurred texture is drawn m_nNumAdds times to build up brightness; zero or a negative
        // count draws no glow.
        if (m_pBlurredTexture)
            for (int i = 0; i < m_nNumAdds; ++i)
                DXUtil::DrawTexture(device, rect.left, rect.top, rect.right, rect.bottom, m_pBlurredTexture, 255,
                                    D3DBLEND_SRCALPHA, D3DBLEND_ONE, true, 0xFFFFFFFF);
        // Matches the PushStates above, inside the same branch, so states are pushed and popped
        // only when the target began rendering.
        dm->PopStates();
    }
    // The saved viewport is set back whether or not the target could be drawn.
    device->SetViewport(&v);
    D3DPERF_EndEvent();
}
