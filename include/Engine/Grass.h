#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Engine/BufferManager.h>
#include <Engine/Timer.h>

class CDeviceManager;
class CSurface;
class GeomObject;
class GrassController;
class Material;
class Scene;
class TuningControl;

// The scene's fog as the grass programs see it.
struct GrassFogParameters
{
    D3DCOLOR m_Color;
    int32_t m_nMode; // 1 exponential, 2 squared exponential, 3 linear
    int32_t m_nReserved;
    float m_fDensity;
    float m_fLinearStart;
    float m_fLinearEnd;
};

// The generation settings of one surface-sample pair, with its height map.
class GrassGenerator
{
public:
    GrassGenerator();
    GrassGenerator(GeomObject* sample, GeomObject* surface, const std::string& heightMapFile, int widthCells,
                   int heightCells, float grassesPerCell, int widthSubAreas, int heightSubAreas, int minHeight,
                   float totalScale, float maxScaleDelta);

    bool Validate();
    bool LoadHeightMap();
    void ReleaseHeightMap();
    bool LockHeightMap();
    bool UnlockHeightMap();
    // The red channel at (u, v) in 0 to 1; 1 while the map is not locked.
    float SampleHeightMap(float u, float v) const;

    GeomObject* m_pSample;
    GeomObject* m_pSurface;
    CSurface* m_pPreparedSurface;
    int m_nHeightCells;
    int m_nWidthCells;
    float m_fGrassesPerCell;
    int m_nHeightSubAreas;
    int m_nWidthSubAreas;
    int m_nMinHeight;
    float m_fTotalScale;
    float m_fMaxScaleDelta;
    std::string m_strHeightMapFile;
    IDirect3DTexture9* m_pHeightMap;
    bool m_bLocked;
    D3DLOCKED_RECT m_LockedRect;
    D3DSURFACE_DESC m_Desc;
    IDirect3DSurface9* m_pLockedSurface;
};

// The generated grass of one surface-sample pair: every copy of the sample baked into one
// vertex and one index buffer, grouped by sub-areas that cull and draw on their own.
class GrassArea
{
public:
    struct Copy
    {
        float x, y, z, scale;
    };

    class SubArea
    {
    public:
        SubArea(Scene* scene, GrassArea* area);
        void ComputeCorners(float halfWidth, float height);

        Scene* m_pScene;
        GrassArea* m_pArea;
        int m_nCopies;
        std::vector<Copy> m_Copies;
        float m_fMinX, m_fMinY, m_fMinZ;
        float m_fMaxX, m_fMaxY, m_fMaxZ;
        std::vector<D3DXVECTOR3> m_Corners;
        bool m_bVisible;
        float m_fDistance;
    };

    GrassArea(GrassController* controller, Scene* scene, D3DCAPS9* caps);
    ~GrassArea();

    bool Generate(const GrassGenerator& settings);
    void Regenerate(const GrassGenerator& settings);
    void SetCameraPosition(const D3DXVECTOR3& camera);
    void Render();
    void DebugDraw();

    void SetWaveDistortX(const D3DXVECTOR4& v) { m_WaveDistortX = v; }
    void SetWaveDistortY(const D3DXVECTOR4& v) { m_WaveDistortY = v; }
    void SetWaveDistortZ(const D3DXVECTOR4& v) { m_WaveDistortZ = v; }
    void SetWaveDirX(const D3DXVECTOR4& v) { m_WaveDirX = v; }
    void SetWaveDirY(const D3DXVECTOR4& v) { m_WaveDirY = v; }
    void SetWaveSpeed(const D3DXVECTOR4& v) { m_WaveSpeed = v; }
    void SetLightingWaveScale(const D3DXVECTOR4& v) { m_LightingWaveScale = v; }
    void SetLightingScaleBias(const D3DXVECTOR4& v) { m_LightingScaleBias = v; }
    void SetAmbient(const D3DXVECTOR4& v) { m_Ambient = v; }
    void SetMaxDrawDistance(float distance) { m_fMaxDrawDistance = distance; }
    void SetUseFrustumCulling(bool use) { m_bUseFrustumCulling = use; }
    void SetUseProjectionShadows(bool use) { m_bUseProjectedShadows = use; }
    void SetUseDoublePassRendering(bool use) { m_bUseDoublePass = use; }
    void SetUseSoftGrass(bool use) { m_bSoftGrass = use; }
    void SetShadowTexture(IDirect3DBaseTexture9* texture) { m_pShadowTexture = texture; }
    void SetShadowMatrix(const D3DXMATRIX& matrix) { m_ShadowMatrix = matrix; }

    const D3DXVECTOR4& GetWaveDistortX() const { return m_WaveDistortX; }
    const D3DXVECTOR4& GetWaveDistortY() const { return m_WaveDistortY; }
    const D3DXVECTOR4& GetWaveDistortZ() const { return m_WaveDistortZ; }
    const D3DXVECTOR4& GetWaveDirX() const { return m_WaveDirX; }
    const D3DXVECTOR4& GetWaveDirY() const { return m_WaveDirY; }
    const D3DXVECTOR4& GetWaveSpeed() const { return m_WaveSpeed; }
    const D3DXVECTOR4& GetLightingWaveScale() const { return m_LightingWaveScale; }
    const D3DXVECTOR4& GetLightingScaleBias() const { return m_LightingScaleBias; }
    const D3DXVECTOR4& GetAmbient() const { return m_Ambient; }
    float GetMaxDrawDistance() const { return m_fMaxDrawDistance; }
    bool GetUseFrustumCulling() const { return m_bUseFrustumCulling; }
    bool GetUseProjectionShadows() const { return m_bUseProjectedShadows; }
    bool GetUseDoublePassRendering() const { return m_bUseDoublePass; }
    bool GetUseSoftGrass() const { return m_bSoftGrass; }

    GrassGenerator& GetSettings() { return m_Settings; }
    CSurface* GetSurface() const { return m_pSurface; }
    bool IsVisible() const { return m_bVisible; }
    bool IsGenerated() const { return m_bGenerated; }
    float GetDistance() const { return m_fDistance; }
    int GetRenderedSubAreaCount() const { return m_nDrawn; }
    const std::vector<SubArea*>& GetSubAreas() const { return m_SubAreas; }
    const D3DXVECTOR3* GetCorners() const { return m_Corners; }
    unsigned GetVerticesPerCopy() const { return m_nVerticesPerCopy; }
    unsigned GetIndicesPerCopy() const { return m_nIndicesPerCopy; }
    unsigned GetTrianglesPerCopy() const { return m_nTrianglesPerCopy; }
    unsigned GetVertexCount() const { return m_nVertexCount; }
    unsigned GetTriangleCount() const { return m_nTriangleCount; }
    unsigned GetIndexBytes() const { return m_nIndexBytes; }
    unsigned GetIndexSize() const { return m_nIndexSize; }
    D3DFORMAT GetIndexFormat() const { return m_IndexFormat; }
    const std::shared_ptr<CManagedVertexBuffer>& GetVertexBuffer() const { return m_pVertexBuffer; }
    const std::shared_ptr<CManagedIndexBuffer>& GetIndexBuffer() const { return m_pIndexBuffer; }
    // The copies the budget allows for a sample, as placement cuts them (16-bit or 32-bit indices).
    static unsigned ComputeBudget(const GrassGenerator& settings, unsigned verticesPerCopy, unsigned trianglesPerCopy,
                                  const D3DCAPS9& caps, bool* index32);
    // Texture coordinates of a point in the height map: each folded into 0 to 1.
    static void MapCoordinates(float x, float y, float minX, float minY, float extentX, float extentY, float* u,
                               float* v);
    // Frustum test of eight corners against the planes of the camera applied last.
    static bool IsBoxVisible(const D3DXVECTOR3* corners, size_t count);

private:
    bool Prepare();
    bool Place();
    bool CreateBuffers();
    void FreeGenerationData();
    void EmitCopy(unsigned n, const Copy& copy);
    void SetShaderConstants();
    void SetShadowMatrixConstants();
    void DrawSubAreas();
    void RenderFixedFunction();
    // The two shadowed roads, taken while a shadow texture is set and projected shadows are on.
    void RenderProjectedShadows();
    void RenderShadowedSinglePass();
    void RenderShadowedDoublePass();
    // Stages 0 to 2: per channel the smaller of light map and shadow texture.
    void SetShadowedLightStages();
    void SetGrassMapStage(DWORD stage);
    void ComputeAreaCorners();

    GrassController* m_pController;
    CSurface* m_pSurface;
    CDeviceManager* m_pWrapper;
    IDirect3DDevice9* m_pDevice;
    D3DCAPS9* m_pCaps;
    GrassGenerator m_Settings;
    D3DXVECTOR4 m_WaveDistortX, m_WaveDistortY, m_WaveDistortZ, m_WaveDirX, m_WaveDirY, m_WaveSpeed;
    D3DXVECTOR4 m_LightingWaveScale, m_LightingScaleBias;
    Scene* m_pScene;
    std::vector<uint8_t> m_SampleVertices;
    std::vector<uint8_t> m_Vertices;
    std::shared_ptr<CManagedVertexBuffer> m_pVertexBuffer;
    DWORD m_SampleFormat;
    DWORD m_GrassFormat;
    unsigned m_nTrianglesPerCopy, m_nTriangleCount, m_nSampleStride, m_nVertexSize, m_nVerticesPerCopy,
        m_nVertexCount, m_nVertexBytesPerCopy, m_nVertexBytes;
    std::vector<uint8_t> m_SampleIndices;
    std::vector<uint8_t> m_Indices;
    std::shared_ptr<CManagedIndexBuffer> m_pIndexBuffer;
    D3DFORMAT m_IndexFormat;
    unsigned m_nSampleIndexSize, m_nIndexSize, m_nIndicesPerCopy, m_nSampleIndexBytesPerCopy, m_nIndexBytes;
    Material* m_pGrassMaterial;
    Material* m_pSurfaceMaterial;
    bool m_bGenerated;
    D3DXVECTOR3 m_SurfacePosition;
    float m_fDistance;
    D3DXVECTOR3 m_CameraPosition;
    bool m_bUseProjectedShadows;
    bool m_bUseDoublePass;
    GrassFogParameters m_Fog[2];
    CLocalTimer m_Timer;
    float m_fTime;
    bool m_bUseFrustumCulling;
    bool m_bVisible;
    D3DXVECTOR3 m_Corners[8];
    std::vector<SubArea*> m_SubAreas;
    int m_nDrawn;
    bool m_bSoftGrass;
    float m_fMaxDrawDistance;
    IDirect3DBaseTexture9* m_pShadowTexture;
    D3DXMATRIX m_ShadowMatrix;
    D3DXVECTOR4 m_Ambient;
    // Half the sample's larger horizontal extent and its height, for the boxes.
    float m_fHalfWidth;
    float m_fSampleHeight;
};

// The scene's grass: one area for every switched-on pair of a grass surface ("Grass_Surface%02i")
// and a grass sample ("Grass_Sample%02i"), generated from tuning settings per quality level and
// drawn back to front with the wind, lighting and render values bound to tuning. It also keeps
// what every area shares: the scene's fog, the vertex programs of its fog mode, the grass vertex
// declaration and one placement surface per surface object.
class GrassController
{
public:
    // Serves the shared resources only: no tuning, no areas.
    explicit GrassController(Scene* scene);
    // Generates the areas for the quality, then binds the wave, lighting and render keys under
    // the name and the ambient colour under the ambient prefix.
    GrassController(Scene* scene, D3DCAPS9* caps, TuningControl* tuning, const std::string& name, int quality,
                    const std::string& ambientPrefix);
    ~GrassController();

    // Rebuilds every area for the quality, then hands them the current tuning values.
    void Regenerate(int quality);
    // Draws the areas farthest from the scene's active camera first.
    void Render();
    // Deletes the areas and every shared resource.
    void Release();
    // Creates the per-quality keys of a pair for all five levels.
    void RegisterQualitySettings(const std::string& pairName);
    void RegisterWaveTuning();

    // Tuning handlers: each writes into every area.
    void SetWaveDistort(const D3DXVECTOR3& distort);
    void SetWaveDirX(const D3DXVECTOR4& direction);
    void SetWaveDirY(const D3DXVECTOR4& direction);
    void SetWaveSpeed(const D3DXVECTOR4& speed);
    void SetLightingWaveScale(const D3DXVECTOR4& scale);
    void SetLightingScaleBias(const D3DXVECTOR4& scaleBias);
    void SetMaxDrawDistance(float distance);
    void SetUseFrustumCulling(float value);
    void SetUseProjectionShadows(float value);
    void SetUseDoublePassRendering(float value);
    void SetAmbient(const D3DXVECTOR4& ambient);

    void SetFogParameters(const GrassFogParameters& fog);
    const GrassFogParameters& GetFogParameters() const { return m_Fog; }
    const GrassFogParameters& GetSecondFogParameters() const { return m_SecondFog; }
    CSurface* GetSurface(GeomObject* object, int widthCells, int heightCells);
    IDirect3DVertexShader9* GetGrassVertexShader();
    IDirect3DVertexShader9* GetProjShadowsVertexShader();
    IDirect3DVertexDeclaration9* GetGrassVertexDeclaration();
    // Empties the surface cache, so that changed cell counts take effect.
    void ClearSurfaces();
    size_t GetSurfaceCount() const { return m_Surfaces.size(); }
    Scene* GetScene() const { return m_pScene; }
    int GetQuality() const { return m_nQuality; }
    const std::vector<GrassArea*>& GetAreas() const { return m_Areas; }
    const std::vector<GeomObject*>& GetSurfaceObjects() const { return m_SurfaceObjects; }
    const std::vector<GeomObject*>& GetSampleObjects() const { return m_SampleObjects; }

    static const D3DVERTEXELEMENT9 s_VertexElements[3];

private:
    struct SurfaceCacheEntry
    {
        std::unique_ptr<CSurface> m_pSurface;
        int m_nWidthCells;
        int m_nHeightCells;
    };

    void GenerateAreas(int quality);
    void GenerateArea(GeomObject* surface, GeomObject* sample, int sampleNumber, const std::string& heightMap,
                      int quality);
    void DeleteAreas();
    void ReleaseShaders();
    // The value under the path, created with the default when missing, and marked used.
    float Value(float defaultValue, const std::string& path);
    // Every bound key, in the order a regeneration announces them.
    std::vector<std::string> BoundKeys() const;

    TuningControl* m_pTuning;
    int m_nQuality;
    std::string m_strName;
    std::string m_strAmbientPrefix;
    Scene* m_pScene;
    GrassFogParameters m_Fog;
    GrassFogParameters m_SecondFog;
    D3DCAPS9* m_pCaps;
    std::vector<GrassArea*> m_Areas;
    IDirect3DVertexShader9* m_pGrassShader;
    IDirect3DVertexShader9* m_pProjShadowsShader;
    IDirect3DVertexDeclaration9* m_pDeclaration;
    std::map<GeomObject*, SurfaceCacheEntry> m_Surfaces;
    std::vector<GeomObject*> m_SurfaceObjects;
    std::vector<GeomObject*> m_SampleObjects;
    // The tuning links reach the controller through this token, so that they outlive it safely.
    std::shared_ptr<GrassController*> m_pLifeToken;
};

// Assembles one grass vertex program from the main storage; null on failure.
IDirect3DVertexShader9* CreateGrassVertexShader(const std::string& fileName);
