#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <cstddef>
#include <vector>

class CManagedTexture;

// One standard normal value (Box-Muller over two uniform draws).
float GaussianRandom();

// Blurs one source texture into a pair of render targets of its own: every pass
// adds several copies of its input, each moved by an offset from a shared table
// of normally distributed values and weighted so that the copies average.
// Fixed-function only. The targets live in the default pool and are made again
// after a device reset on the next Render.
class CRandomBlur
{
public:
    static const unsigned OffsetCount = 10000;
    // More passes than this blur the whole targets, bounds or not.
    static const int MaxBoundedPasses = 64;

    // Non-zero height and width replace the source's size (taken as absolute values).
    CRandomBlur(IDirect3DDevice9* device, IDirect3DTexture9* source, int height, int width, bool useWeightFactor);
    CRandomBlur(IDirect3DDevice9* device, IDirect3DTexture9* source, int size, bool useWeightFactor);
    ~CRandomBlur();

    bool IsOK() const { return m_bOK; }

    // Passes, taps and offset scale from one strength value.
    void SetTotalBlur(int totalBlur);
    // Values below 1 turn passes and taps to 0; the scale is kept as given.
    void SetParameters(int passes, int taps, float scale);
    void SetWeightFactor(float factor) { m_fWeightFactor = factor; }
    void SetSource(IDirect3DTexture9* source) { m_pSource = source; }
    // Where the source may differ from the one colour it has everywhere else:
    // BeginSourceBounds, then rectangles in fractions of its size. The passes
    // then draw only as far as their taps carry the difference. With a black
    // outside the rest of each target keeps its clear, which is what the taps
    // make of black; otherwise the rest of the result gets the colour the passes
    // make of the uniform one, copied from a pixel they drew out there. The same
    // picture for fewer pixels. Kept until cleared.
    void BeginSourceBounds(bool blackOutside = true);
    void AddSourceBounds(float left, float top, float right, float bottom);
    // The bounds of the part of a world box before the near plane (its corners
    // there and its edges' crossings of that plane) as the view-projection matrix
    // projects it onto the source. False when a point of it projects at or behind
    // the eye: the source cannot be bounded then.
    bool AddSourceBox(const D3DXVECTOR3& low, const D3DXVECTOR3& high, const D3DXMATRIX& viewProjection);
    void ClearSourceBounds() { m_bSourceBounded = false; }

    // The blurred texture; the source itself when the blur is off; null once the
    // blur has failed. Render target, depth surface and viewport are left as found.
    IDirect3DTexture9* Render();

    int GetPasses() const { return m_nPasses; }
    int GetTaps() const { return m_nTaps; }
    float GetScale() const { return m_fScale; }
    int GetTotalBlur() const { return m_nTotalBlur; }
    int GetWidth() const { return m_Quad[2]; }
    int GetHeight() const { return m_Quad[3]; }
    int GetMaxTextures() const { return m_nMaxTextures; }
    CManagedTexture* GetTarget(unsigned index) const { return index < m_Targets.size() ? m_Targets[index] : nullptr; }

    // Shared by every blur; reset to 5, 4, 0.0001, 5 by every construction.
    static void SetLimits(int maxPasses, int maxTaps, float blurStep, int threshold);
    static DWORD GetTextureFVF(int count);
    static size_t GetOffsetTableSize();
    static void ClearOffsetTable();
    // Entry of the shared table: x is u, y is v.
    static const D3DXVECTOR2& GetOffset(size_t index);

private:
    CRandomBlur(const CRandomBlur&) = delete;
    CRandomBlur& operator=(const CRandomBlur&) = delete;

    void Construct(IDirect3DDevice9* device, IDirect3DTexture9* source, int height, int width, bool useWeightFactor);
    bool SaveDeviceState(bool log);
    bool RestoreDeviceState();
    HRESULT RenderPass(unsigned pass, IDirect3DTexture9* input, CManagedTexture* output, bool bounded);
    // rects: scissor rectangles to draw each tap's quad in, null for one draw over all.
    void DrawTaps(unsigned pass, IDirect3DTexture9* input, const std::vector<RECT>* rects);
    HRESULT DrawQuad(const void* vertices, UINT stride, const std::vector<RECT>* rects);
    void GetPassReach(unsigned pass, UINT inputWidth, UINT inputHeight, float* reachU, float* reachV) const;
    void PlanBoundedPasses();
    void GrowMask(int cellsX, int cellsY);
    bool FillUniform(IDirect3DTexture9* output);
    void MaskToRects(std::vector<RECT>& rects) const;
    D3DXVECTOR2 GetPassMean(unsigned pass) const;
    void GetTapOffset(unsigned pass, unsigned tap, const D3DXVECTOR2& mean, float* du, float* dv) const;
    HRESULT DrawSingleTap(float weight, float du, float dv, IDirect3DTexture9* input,
                          const std::vector<RECT>* rects);
    HRESULT DrawTapBatch(unsigned firstTap, unsigned count, unsigned pass, const D3DXVECTOR2& mean,
                         IDirect3DTexture9* input, float weight, const std::vector<RECT>* rects);

    int m_Quad[4];
    bool m_bOK;
    int m_nPasses;
    int m_nTaps;
    float m_fScale;
    IDirect3DDevice9* m_pDevice;
    IDirect3DTexture9* m_pSource;
    std::vector<CManagedTexture*> m_Targets;
    IDirect3DSurface9* m_pSavedDepthSurface;
    IDirect3DSurface9* m_pSavedRenderTarget;
    D3DVIEWPORT9 m_SavedViewport;
    D3DVIEWPORT9 m_BlurViewport;
    int m_nTotalBlur;
    bool m_bUseWeightFactor;
    float m_fWeightFactor;
    int m_nMaxTextures;
    std::vector<float> m_Vertices;
    int m_nVertexStride;
    int m_nFloatsPerVertex;
    bool m_bSourceBounded;
    std::vector<float> m_SourceBounds; // four fractions a rectangle
    // The plan of a bounded Render: a grid of cells over the targets and the
    // rectangles of cells each pass draws.
    int m_nCellsX, m_nCellsY;
    std::vector<unsigned char> m_Mask, m_Grown;
    std::vector<std::vector<RECT>> m_PassRects;
    std::vector<int> m_PassGrowth; // cells a pass's taps reach across, x and y
    // Without a black outside: the cell drawn through all passes whose pixel
    // gives the rest of the result its colour, and a 1 x 1 target to copy it through.
    bool m_bBlackOutside;
    std::vector<RECT> m_UniformCell; // that cell; empty when the bounds leave none
    CManagedTexture* m_pUniformPixel;
};

// Copies the bright parts of a texture into a render target: texture stages add
// a colour offset, subtract a threshold and turn the sum of the channels into a
// sharp mask that the source is multiplied by.
class CBrillianceSelector
{
public:
    CBrillianceSelector(IDirect3DDevice9* device, IDirect3DTexture9* source, IDirect3DTexture9* destination);
    ~CBrillianceSelector();

    // offset: red, green, blue, alpha; threshold: red, green, blue.
    void Setup(const float offset[4], const float threshold[3]);
    void SetTextures(IDirect3DTexture9* source, IDirect3DTexture9* destination)
    {
        m_pSource = source;
        m_pDestination = destination;
    }
    // The render target and depth surface are set back on every path.
    HRESULT Render();
    bool IsOK() const { return m_bOK; }
    CManagedTexture* GetThresholdTexture() const { return m_pThresholdTexture; }

    // Whether the device validates the stage set-up; asked once per process.
    static bool IsSupported();

private:
    CBrillianceSelector(const CBrillianceSelector&) = delete;
    CBrillianceSelector& operator=(const CBrillianceSelector&) = delete;

    static void SetupStages();
    void Draw(const RECT& rect);
    HRESULT Fail(HRESULT hr);

    bool m_bOK;
    IDirect3DDevice9* m_pDevice;
    IDirect3DTexture9* m_pSource;
    IDirect3DTexture9* m_pDestination;
    IDirect3DSurface9* m_pSavedDepthSurface;
    IDirect3DSurface9* m_pSavedRenderTarget;
    float m_ColourOffset[4];
    CManagedTexture* m_pThresholdTexture;
};

// A full-screen blur: the frame is drawn into a texture of its own, reduced to
// 512 x 512, optionally cut to its bright parts, blurred with shifted copies
// horizontally and then vertically, and laid over the frame.
class CScreenBlur
{
public:
    static const int WorkSize = 512;

    // size 0: the scene copy is as large as the frame; otherwise size x size.
    CScreenBlur(IDirect3DDevice9* device, bool additive, bool useSelector, int size);
    ~CScreenBlur();

    void SetParameters(int firstAlpha, int lastAlpha, int steps, int pixelStep, int compositeAlpha);
    void SetupSelector(const float offset[4], const float threshold[3]);

    // Before the frame is drawn: the frame goes into the scene copy.
    HRESULT BeginCapture();
    // After the frame is drawn: blurs and lays the result over the frame. The
    // frame's render target, depth surface and viewport are set back on every path.
    HRESULT Render(float red, float green, float blue, float alpha);

    IDirect3DTexture9* GetSceneTexture();
    IDirect3DTexture9* GetResultTexture();
    bool IsOK() const { return m_bOK; }
    CBrillianceSelector* GetSelector() const { return m_pSelector; }
    D3DFORMAT GetBlurFormat() const { return m_BlurFormat; }
    const D3DSURFACE_DESC& GetFrameDescription() const { return m_FrameDesc; }
    int GetSteps() const { return m_nSteps; }

private:
    CScreenBlur(const CScreenBlur&) = delete;
    CScreenBlur& operator=(const CScreenBlur&) = delete;

    HRESULT SetWorkTarget(CManagedTexture* texture, int line);
    HRESULT Fail(HRESULT hr, int line);
    void RestoreFrame();
    void DrawShiftedCopies(IDirect3DTexture9* texture, bool horizontal, D3DCOLOR colour);

    bool m_bAdditive;
    bool m_bUseSelector;
    D3DSURFACE_DESC m_FrameDesc;
    CManagedTexture* m_pSceneCopy;
    CManagedTexture* m_pReduced;
    CManagedTexture* m_pSelected;
    CBrillianceSelector* m_pSelector;
    CManagedTexture* m_pHorizontal;
    CManagedTexture* m_pResult;
    IDirect3DSurface9* m_pSavedRenderTarget;
    IDirect3DSurface9* m_pSavedDepthSurface;
    IDirect3DDevice9* m_pDevice;
    D3DVIEWPORT9 m_SavedViewport;
    D3DVIEWPORT9 m_WorkViewport;
    int m_nFirstAlpha;
    int m_nLastAlpha;
    int m_nSteps;
    int m_nCompositeAlpha;
    int m_nPixelStep;
    bool m_bOK;
    D3DFORMAT m_BlurFormat;
};
