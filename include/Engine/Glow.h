/*
 * Defines the glow pass's state: the glowing objects, the occluders, an off-screen
 * CRenderToTexture target and a CRandomBlur, plus the blur strength, add count, viewport extents
 * and texture-space switch that steer it. Two callback lists hold user drawing for the point after
 * the occluder pass and the point after the object pass. The depth materials are plain pointers
 * that SetDepthMaterial can redirect, while the two owned members keep materials alive for the
 * class itself. Objects and occluders are borrowed pointers, so they must outlive their place in
 * these lists.
 */
#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Engine/BlurRender.h>
#include <Engine/RenderToTexture.h>

class Camera;
class GeomObject;
class Material;
class TuningControl;

// Makes chosen objects shine: they are drawn once more into an off-screen target,
// hidden behind the occluders, blurred and added over the finished frame.
class Glow
{
public:
    typedef std::function<void()> Callback;

    Glow();
    ~Glow();

    // A width or height of 0 takes the back buffer's; the blur's targets are blurSize square.
    HRESULT Init(IDirect3DDevice9* device, uint32_t width, uint32_t height, int blurSize);

    // Unlike AddOccluder, nothing is checked here: every pointer is stored, duplicates included.
    void AddObject(GeomObject* object) { m_Objects.push_back(object); }
    // Objects without meshes are ignored.
    void AddOccluder(GeomObject* object);
    void RemoveOccluder(GeomObject* object);
    void RegisterTuning(TuningControl* tuning, const std::string& prefix);

    void Render();

    bool IsEnabled() const { return m_bEnabled; }
    IDirect3DTexture9* GetBlurredTexture() const { return m_pBlurredTexture; }
    const D3DXMATRIX& GetTextureSpaceMatrix() const { return m_TextureSpaceMatrix; }
    void SetDepthMaterial(Material* material) { m_pDepthMaterial = material; }
    void AddPostOccluderCallback(const Callback& callback) { m_PostOccluderCallbacks.push_back(callback); }
    void AddPostObjectCallback(const Callback& callback) { m_PostObjectCallbacks.push_back(callback); }

    // Both setters truncate the float toward zero, so 2.9 becomes 2 and -0.5 becomes 0.
    void SetTotalBlur(float value) { m_nTotalBlur = int(value); }
    void SetNumAdds(float value) { m_nNumAdds = int(value); }
    void SetUseAdvancedSettings(bool use) { m_bAdvancedSettings = use; }
    // These values are only stored here, and they are kept apart from the total-blur and add-count
    // pair.
    void SetBlurParameters(float dispersion, int iterations, int steps)
    {
        m_fDispersion = dispersion;
        m_nIterations = iterations;
        m_nSteps = steps;
    }
    void SetViewportExtents(float left, float top, float right, float bottom);
    void SetUseTextureSpaceOptimization(bool use) { m_bTextureSpaceOptimization = use; }
    void SetDrawSource(bool draw) { m_bDrawSource = draw; }

    const std::vector<GeomObject*>& GetObjects() const { return m_Objects; }
    const std::vector<GeomObject*>& GetOccluders() const { return m_Occluders; }
    CRenderToTexture& GetTarget() { return m_Target; }
    CRandomBlur* GetBlur() const { return m_pBlur.get(); }
    Material* GetDepthMaterial() const { return m_pDepthMaterial; }
    Material* GetAlphaDepthMaterial() const { return m_pAlphaDepthMaterial; }
    int GetTotalBlur() const { return m_nTotalBlur; }
    int GetNumAdds() const { return m_nNumAdds; }
    bool GetUseAdvancedSettings() const { return m_bAdvancedSettings; }
    bool GetUseTextureSpaceOptimization() const { return m_bTextureSpaceOptimization; }
    bool GetDrawSource() const { return m_bDrawSource; }
    const float* GetViewportExtents() const { return m_ViewportExtents; }
    // The destination rectangle of the last Render, in pixels.
    const RECT& GetDestinationRect() const { return m_DestinationRect; }

private:
    Glow(const Glow&) = delete;
    Glow& operator=(const Glow&) = delete;

    void RenderOccluders(IDirect3DDevice9* device);

    std::vector<GeomObject*> m_Objects;
    std::vector<GeomObject*> m_Occluders;
    CRenderToTexture m_Target;
    std::unique_ptr<CRandomBlur> m_pBlur;
    bool m_bEnabled;
    // Materials the class owns; the pointers below are the ones read, and m_pDepthMaterial may
    // point elsewhere after SetDepthMaterial.
    std::unique_ptr<Material> m_pOwnDepthMaterial;
    std::unique_ptr<Material> m_pOwnAlphaDepthMaterial;
    Material* m_pDepthMaterial;
    Material* m_pAlphaDepthMaterial;
    bool m_bSharesDepth;
    int m_nTotalBlur;
    int m_nNumAdds;
    bool m_bAdvancedSettings;
    float m_fDispersion;
    int m_nIterations;
    int m_nSteps;
    bool m_bDrawSource;
    IDirect3DTexture9* m_pBlurredTexture;
    std::vector<Callback> m_PostOccluderCallbacks;
    std::vector<Callback> m_PostObjectCallbacks;
    // Filled by SetViewportExtents in the order left, top, right, bottom.
    float m_ViewportExtents[4];
    bool m_bTextureSpaceOptimization;
    D3DXMATRIX m_TextureSpaceMatrix;
    // Overwritten by each Render, so it describes the last frame only.
    RECT m_DestinationRect;
    IDirect3DDevice9* m_pDevice;
};
