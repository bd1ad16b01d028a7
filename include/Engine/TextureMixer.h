#pragma once

#include <d3d9.h>

#include <functional>
#include <vector>

#include <Engine/DeviceObject.h>
#include <Engine/Timer.h>

// One corner of the mixer's full-target quad: pre-transformed position, two
// colours and the two scrolling coordinate sets.
struct TextureMixerVertex
{
    float x, y, z, rhw;
    D3DCOLOR diffuse;
    D3DCOLOR specular;
    float tu1, tv1;
    float tu2, tv2;
};

// Mixes two scrolling textures into a render-target texture through the
// fixed-function stages (or two blended passes), without shaders. The
// technique is chosen on the first Render and again after SetMixMode:
// mode 1 takes technique 4, mode 2 technique 5, any other technique 1, else 2.
//
// The target lives in the default pool. On device loss the mixer lets go of it
// (releasing it when it is its own) and tells its user through the target
// handler with null; an own target is made again by the next Render and handed
// over the same way, a borrowed one has to be given again with SetTargetTexture.
class TextureMixer : public CDeviceObject
{
public:
    static constexpr DWORD VertexFormat = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX2;
    static constexpr UINT VertexStride = sizeof(TextureMixerVertex);
    static constexpr BYTE DefaultMixAlpha = 128;

    typedef std::function<void(IDirect3DTexture9*)> TargetHandler;

    // Textures are not owned; texture 2 may be null. Without a target there is
    // no quad and Render fails.
    TextureMixer(IDirect3DTexture9* texture1, IDirect3DTexture9* texture2, IDirect3DTexture9* target, float scale1,
                 float scale2);
    // With a target of its own: one level of the size and format, render-target
    // usage, default pool, made on the device wrapper's device. Check
    // GetTargetTexture: null when it could not be made.
    TextureMixer(IDirect3DTexture9* texture1, IDirect3DTexture9* texture2, UINT width, UINT height,
                 D3DFORMAT format, float scale1, float scale2);
    ~TextureMixer() override;

    void OnDeviceLost() override;

    // Called with the new target whenever the mixer makes its own again, and
    // with null when the target goes with the device.
    void SetTargetHandler(const TargetHandler& handler) { m_TargetHandler = handler; }
    IDirect3DTexture9* GetTargetTexture() const { return m_pTarget; }
    bool OwnsTarget() const { return m_bOwnTarget; }

    // A target of the same size keeps the current coordinates; another size
    // rebuilds the quad.
    void SetTargetTexture(IDirect3DTexture9* texture);
    void SetMixMode(int mode);
    int GetMixMode() const { return m_nMixMode; }
    // Puts that texture's coordinates back to the tiled quad plus (du, dv).
    void SetOffset1(float du, float dv);
    void SetOffset2(float du, float dv);

    // Scrolls and mixes into the target; S_OK or E_FAIL.
    HRESULT Render(IDirect3DDevice9* device);
    // The target at twice its size, 600 pixels from the screen's left edge.
    void DrawPreview(IDirect3DDevice9* device);

    // 0 while none is chosen, else 1, 2, 4 or 5.
    int GetTechnique() const { return m_nTechnique; }
    bool IsChoiceRequested() const { return m_bChooseTechnique; }
    const std::vector<TextureMixerVertex>& GetVertices() const { return m_Vertices; }
    const D3DVIEWPORT9& GetViewport() const { return m_Viewport; }

    // Texture coordinates per second: tu1, tv1, tu2, tv2.
    float m_MoveSpeed[4];

private:
    void BuildQuad();
    bool CreateOwnTarget();
    bool ChooseTechnique(IDirect3DDevice9* device);
    bool Validate(IDirect3DDevice9* device, int technique);
    HRESULT ValidateStages(IDirect3DDevice9* device);
    void LogValidation(const char* format, HRESULT result);
    void Scroll(float dt);
    void SetupStage0(IDirect3DDevice9* device, IDirect3DTexture9* texture, DWORD coordinates, DWORD colourOp,
                     DWORD colourArg1, DWORD colourArg2, DWORD alphaOp, DWORD alphaArg1, DWORD alphaArg2);
    void DrawTechnique(IDirect3DDevice9* device);
    void DrawTwoPasses(IDirect3DDevice9* device, DWORD sourceBlend, DWORD destinationBlend);
    void DrawQuad(IDirect3DDevice9* device, const TextureMixerVertex* vertices);

    CLocalTimer m_Timer;
    IDirect3DTexture9* m_pTexture1;
    IDirect3DTexture9* m_pTexture2;
    IDirect3DTexture9* m_pTarget;
    D3DVIEWPORT9 m_Viewport;
    std::vector<TextureMixerVertex> m_Vertices;
    std::vector<WORD> m_Indices;
    float m_fScale1;
    float m_fScale2;
    BYTE m_MixAlpha;
    bool m_bChooseTechnique;
    int m_nTechnique;
    int m_nMixMode;
    // Own target: its description, kept to make it again after a device loss.
    bool m_bOwnTarget;
    UINT m_nOwnWidth;
    UINT m_nOwnHeight;
    D3DFORMAT m_OwnFormat;
    // A failed choice is logged once until the mode changes.
    bool m_bValidationLogged;
    TargetHandler m_TargetHandler;
};
