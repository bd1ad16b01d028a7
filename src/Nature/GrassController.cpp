/*
 * Builds and drives grass areas for a scene from tuning values. Generation scans the scene for
 * numbered surface and sample objects and creates one GrassArea for each surface/sample pair that
 * tuning enables. Each area gets a height map, sizes read from per-pair and per-surface keys, and
 * surface data from a cache keyed by object. Tuning links pass later value changes to every area
 * through a shared life token, so links that outlive the controller do nothing. Render orders the
 * areas far to near, and shaders and the vertex declaration are built on first use; a fog mode
 * change drops the shaders.
 */
#include <Engine/Grass.h>

#include <Engine/Camera.h>
#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/Surface.h>
#include <Engine/TuningControl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

// One stream of 24-byte vertices: a float3 position at offset 0, then a float3 texture coordinate
// at offset 12, right after the three position floats.
const D3DVERTEXELEMENT9 GrassController::s_VertexElements[3] = {
    {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
    {0, 12, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
    D3DDECL_END()};

// Creates no areas and registers no tuning links. The life token still points at this, so weak
// copies of it can tell when the controller is gone.
GrassController::GrassController(Scene* scene)
    : m_pTuning(nullptr), m_nQuality(0), m_pScene(scene), m_Fog(), m_SecondFog(), m_pCaps(nullptr),
      m_pGrassShader(nullptr), m_pProjShadowsShader(nullptr), m_pDeclaration(nullptr),
      m_pLifeToken(std::make_shared<GrassController*>(this))
{
}

GrassController::GrassController(Scene* scene, D3DCAPS9* caps, TuningControl* tuning, const std::string& name,
                                 int quality, const std::string& ambientPrefix)
    : m_pTuning(tuning), m_nQuality(quality), m_strName(name), m_strAmbientPrefix(ambientPrefix), m_pScene(scene),
      m_Fog(), m_SecondFog(), m_pCaps(caps), m_pGrassShader(nullptr), m_pProjShadowsShader(nullptr),
      m_pDeclaration(nullptr), m_pLifeToken(std::make_shared<GrassController*>(this))
{
    // Areas exist before the links are registered, so each link's handler has areas to forward to.
    GenerateAreas(quality);
    RegisterWaveTuning();
}

GrassController::~GrassController()
{
    // The life token is destroyed with the object, and from then on every tuning callback's lock
    // fails.
    Release();
}

// Frees areas, shaders, the declaration and the surface cache. Each pointer is reset, so a second
// call finds nothing to free.
void GrassController::Release()
{
    DeleteAreas();
    ReleaseShaders();
    if (m_pDeclaration)
        m_pDeclaration->Release();
    m_pDeclaration = nullptr;
    // Clearing the map destroys each cached CSurface through its unique_ptr.
    m_Surfaces.clear();
}

void GrassController::DeleteAreas()
{
    // Areas are raw pointers owned by this list.
    for (GrassArea* area : m_Areas)
        delete area;
    m_Areas.clear();
}

namespace
{
// Toward zero, kept inside the integer range.
int Truncate(float value)
{
    // NaN is the only value unequal to itself, and it maps to 0.
    if (!(value == value))
        return 0;
    // float(INT_MAX) rounds up to 2147483648, so values that would overflow int stop here.
    // Example: 3.9 gives 3 and -3.9 gives -3.
    if (value >= float(INT_MAX))
        return INT_MAX;
    if (value <= float(INT_MIN))
        return INT_MIN;
    return int(value);
}

// Formats one integer into a 64-character buffer. Example: ("Grass_Surface%02i", 3) gives
// "Grass_Surface03".
std::string Numbered(const char* format, int n)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, n);
    return text;
}

// The per-pair keys of one level, in registration order, with the defaults of registration.
const struct
{
    const char* suffix;
    float defaultValue;
} QualityKeys[] = {
    {".GrassPerCell", 1.0f}, {".MinHeight", 10.0f}, {".TotalScale", 100.0f}, {".MaxScaleDelta", 10.0f},
    {".UseSoftGrass", 0.0f},
};
} // namespace

// Reads the tuning value at path, passing the default, and returns the default when there is no
// tuning control. Callers that drop the result call it only for its effect on the tuning control.
float GrassController::Value(float defaultValue, const std::string& path)
{
    return m_pTuning ? *m_pTuning->GetValuePtrWithDefault(defaultValue, path) : defaultValue;
}

void GrassController::GenerateAreas(int quality)
{
    m_nQuality = quality;
    // Without a scene, only the quality is recorded.
    if (!m_pScene)
        return;
    const std::string generation = m_strName + ".Generation.";
    // Surfaces are gathered once, so Regenerate reuses the list even after some were removed from
    // the scene.
    if (m_SurfaceObjects.empty())
    {
        // Scanning stops at the first missing number. With Surface01, 02 and 04, only two are
        // found.
        for (int n = 1;; ++n)
        {
            GeomObject* surface = m_pScene->GetGeomObject(Numbered("Grass_Surface%02i", n));
            if (!surface)
                break;
            m_SurfaceObjects.push_back(surface);
        }
        // ShowSurface defaults to 0, so surfaces stay hidden and leave the scene unless tuning
        // sets the key to 0.5 or more.
        for (GeomObject* surface : m_SurfaceObjects)
            if (Value(0.0f, generation + surface->GetName() + ".ShowSurface") < 0.5f)
            {
                m_pScene->RemoveObject(surface);
                surface->SetVisible(false, true);
            }
    }
    // Every sample found is taken out of the scene and kept only in this list.
    if (m_SampleObjects.empty())
    {
        for (int n = 1;; ++n)
        {
            GeomObject* sample = m_pScene->GetGeomObject(Numbered("Grass_Sample%02i", n));
            if (!sample)
                break;
            m_SampleObjects.push_back(sample);
            m_pScene->RemoveObject(sample);
        }
    }
    Storage::IStorage* storage = GetMainStorage();
    for (size_t j = 0; j < m_SurfaceObjects.size(); ++j)
    {
        GeomObject* surface = m_SurfaceObjects[j];
        for (size_t k = 0; k < m_SampleObjects.size(); ++k)
        {
            GeomObject* sample = m_SampleObjects[k];
            // A pair is on only when its key is above 0.5. The default 0 and NaN both skip it.
            if (!(Value(0.0f, generation + surface->GetName() + "." + sample->GetName()) > 0.5f))
                continue;
            // The numbers are 1-based list positions, and these match the scanned names because
            // each list is in scan order.
            const int surfaceNumber = int(j) + 1, sampleNumber = int(k) + 1;
            // Registers keys for all five quality levels, not just the current one.
            RegisterQualitySettings(surface->GetName() + Numbered("_%02i", sampleNumber));
            char pairMap[64];
            std::snprintf(pairMap, sizeof(pairMap), "Grass_Surface%02i_%02i.jpg", surfaceNumber, sampleNumber);
            // Prefers a pair-specific height map and falls back to the surface's _01 map. For
            // surface 2, sample 3 it tries Grass_Surface02_03.jpg, then Grass_Surface02_01.jpg.
            Storage::IStorageFile* probe = storage->OpenFile(pairMap);
            const std::string heightMap = probe ? pairMap : Numbered("Grass_Surface%02i_01.jpg", surfaceNumber);
            GenerateArea(surface, sample, sampleNumber, heightMap, m_nQuality);
            // The probe stays open across GenerateArea and is closed only if it opened.
            if (probe)
                storage->CloseFile(probe);
        }
    }
}

// Example: name "Grass" and pair "Grass_Surface01_02" at level 0 give keys such as
// "Grass.Generation.Quality0.Grass_Surface01_02.GrassPerCell".
void GrassController::RegisterQualitySettings(const std::string& pairName)
{
    for (int q = 0; q <= 4; ++q)
    {
        const std::string prefix = m_strName + ".Generation.Quality" + std::to_string(q) + "." + pairName;
        for (const auto& key : QualityKeys)
            Value(key.defaultValue, prefix + key.suffix);
    }
}

void GrassController::GenerateArea(GeomObject* surface, GeomObject* sample, int sampleNumber,
                                   const std::string& heightMap, int quality)
{
    // Keys exist only for levels 0 to 4, so a higher level creates no area.
    if (quality > 4)
        return;
    const std::string pair = m_strName + ".Generation.Quality" + std::to_string(quality) + "." + surface->GetName() +
                             Numbered("_%02i", sampleNumber);
    // Subdivision keys belong to the surface, so all its samples and quality levels share them.
    const std::string subdivisions = m_strName + ".Generation." + surface->GetName() + ".Subdivisions";
    // Percentages become fractions: 20 becomes 0.2.
    const float maxScaleDelta = Value(20.0f, pair + ".MaxScaleDelta") * 0.01f;
    const float totalScale = Value(100.0f, pair + ".TotalScale") * 0.01f;
    const int minHeight = Truncate(Value(30.0f, pair + ".MinHeight"));
    const int heightSubAreas = Truncate(Value(3.0f, subdivisions + ".HeightSubAreas"));
    const int widthSubAreas = Truncate(Value(3.0f, subdivisions + ".WidthSubAreas"));
    const float grassPerCell = Value(3.0f, pair + ".GrassPerCell");
    const int heightCells = Truncate(Value(10.0f, subdivisions + ".HeightCells"));
    const int widthCells = Truncate(Value(10.0f, subdivisions + ".WidthCells"));

    GrassGenerator record;
    record.m_pSample = sample;
    record.m_pSurface = surface;
    record.m_pPreparedSurface = nullptr;
    record.m_nHeightCells = heightCells;
    record.m_nWidthCells = widthCells;
    record.m_fGrassesPerCell = grassPerCell;
    // A zero or negative sub-area count becomes 1.
    record.m_nHeightSubAreas = heightSubAreas <= 0 ? 1 : heightSubAreas;
    record.m_nWidthSubAreas = widthSubAreas <= 0 ? 1 : widthSubAreas;
    // Minimum height is kept within 0 to 255, so 300 becomes 255.
    record.m_nMinHeight = std::min(255, std::max(0, minHeight));
    // Total scale is floored at 0 with no upper bound, while the scale delta is held to 0 to 1.
    record.m_fTotalScale = totalScale < 0.0f ? 0.0f : totalScale;
    record.m_fMaxScaleDelta = std::min(1.0f, std::max(0.0f, maxScaleDelta));
    record.m_strHeightMapFile = heightMap;
    // The height map is loaded before the area is created and handed the record.
    record.LoadHeightMap();

    // The area takes the record's height map over and releases it.
    GrassArea* area = new GrassArea(this, m_pScene, m_pCaps);
    // A failed area is freed and never listed, so no setter reaches it.
    if (!area->Generate(record))
    {
        delete area;
        return;
    }
    m_Areas.push_back(area);
    // Soft grass is set only on areas that were kept.
    area->SetUseSoftGrass(Value(0.0f, pair + ".UseSoftGrass") > 0.5f);
}

void GrassController::Regenerate(int quality)
{
    // Areas go before the surface cache is cleared, and generation then runs at the new quality.
    DeleteAreas();
    ClearSurfaces();
    GenerateAreas(quality);
    if (!m_pTuning)
        return;
    // Notifies the tuning control of every bound key, in the order BoundKeys lists them.
    for (const std::string& key : BoundKeys())
        m_pTuning->Notify(key);
}

// Returns 30 keys: three WaveDistort axes, four axes for each of five vector groups, four single
// flags or values, and the three ambient channels under the ambient prefix.
std::vector<std::string> GrassController::BoundKeys() const
{
    std::vector<std::string> keys;
    const std::string& n = m_strName;
    for (const char* axis : {".X", ".Y", ".Z"})
        keys.push_back(n + ".WaveDistort" + axis);
    for (const char* group : {".WaveDirX", ".WaveDirY", ".WaveSpeed", ".LightingWaveScale", ".LightingScaleBias"})
        for (const char* axis : {".X", ".Y", ".Z", ".W"})
            keys.push_back(n + group + axis);
    for (const char* single : {".MaxDrawDistance", ".UseFrustumCulling", ".UseProjectionShadows",
                               ".UseDoublePassRendering"})
        keys.push_back(n + single);
    for (const char* channel : {".R", ".G", ".B"})
        keys.push_back(m_strAmbientPrefix + channel);
    return keys;
}

void GrassController::RegisterWaveTuning()
{
    // Without a tuning control, no defaults or links are registered.
    if (!m_pTuning)
        return;
    const std::string& n = m_strName;
    const std::string& a = m_strAmbientPrefix;
    const struct
    {
        const char* group;
        float x, y, z, w;
    } vectors[] = {
        {".WaveDistort", 1.0f, 1.0f, 1.0f, 0.0f},
        {".WaveDirX", -0.004f, 0.001f, 0.005f, 0.008f},
        {".WaveDirY", 0.004f, 0.001f, 0.005f, -0.002f},
        {".WaveSpeed", 0.3f, 0.3f, 0.3f, 0.3f},
        {".LightingWaveScale", 0.1f, 0.1f, 0.1f, 0.1f},
        {".LightingScaleBias", 0.5f, 0.9f, 0.4f, 0.4f},
    };
    for (const auto& v : vectors)
    {
        const std::string group = n + v.group;
        Value(v.x, group + ".X");
        Value(v.y, group + ".Y");
        Value(v.z, group + ".Z");
        // WaveDistort gets no W default because its link takes only three values.
        if (std::string(v.group) != ".WaveDistort")
            Value(v.w, group + ".W");
    }
    // Only MaxDrawDistance and ambient get defaults here. The three Use flags are linked without
    // one.
    Value(1000.0f, n + ".MaxDrawDistance");
    for (const char* channel : {".R", ".G", ".B"})
        Value(0.25f, a + channel);

    // Every link reaches the controller through its token and does nothing once it is gone.
    const std::weak_ptr<GrassController*> life = m_pLifeToken;
    // n is captured by reference only while registering. The stored callback holds copies of life
    // and the handler.
    auto link4 = [this, &n, life](const char* group, void (GrassController::*handler)(const D3DXVECTOR4&)) {
        const std::string g = n + group;
        m_pTuning->AddParameterLink4(g + ".X", g + ".Y", g + ".Z", g + ".W",
                                     [life, handler](float x, float y, float z, float w) {
                                         // lock keeps the token alive for the length of the call,
                                         // or skips the call once the controller is destroyed.
                                         if (auto self = life.lock())
                                             ((*self)->*handler)(D3DXVECTOR4(x, y, z, w));
                                     });
    };
    auto link1 = [this, &n, life](const char* key, void (GrassController::*handler)(float)) {
        m_pTuning->AddParameterLink(n + key, [life, handler](float value) {
            if (auto self = life.lock())
                ((*self)->*handler)(value);
        });
    };
    m_pTuning->AddParameterLink3(n + ".WaveDistort.X", n + ".WaveDistort.Y", n + ".WaveDistort.Z",
                                 [life](float x, float y, float z) {
                                     if (auto self = life.lock())
                                         (*self)->SetWaveDistort(D3DXVECTOR3(x, y, z));
                                 });
    link4(".WaveDirX", &GrassController::SetWaveDirX);
    link4(".WaveDirY", &GrassController::SetWaveDirY);
    link4(".WaveSpeed", &GrassController::SetWaveSpeed);
    link4(".LightingWaveScale", &GrassController::SetLightingWaveScale);
    link4(".LightingScaleBias", &GrassController::SetLightingScaleBias);
    // The blue key fills both the third and fourth slots, so the fourth ambient component always
    // equals blue.
    m_pTuning->AddParameterLink4(a + ".R", a + ".G", a + ".B", a + ".B", [life](float r, float g, float b, float b2) {
        if (auto self = life.lock())
            (*self)->SetAmbient(D3DXVECTOR4(r, g, b, b2));
    });
    link1(".MaxDrawDistance", &GrassController::SetMaxDrawDistance);
    link1(".UseFrustumCulling", &GrassController::SetUseFrustumCulling);
    link1(".UseProjectionShadows", &GrassController::SetUseProjectionShadows);
    link1(".UseDoublePassRendering", &GrassController::SetUseDoublePassRendering);
}

// Each component is spread across a whole vector. Example: (1,2,3) gives X (1,1,1,1), Y (2,2,2,2)
// and Z (3,3,3,3).
void GrassController::SetWaveDistort(const D3DXVECTOR3& distort)
{
    for (GrassArea* area : m_Areas)
    {
        area->SetWaveDistortX(D3DXVECTOR4(distort.x, distort.x, distort.x, distort.x));
        area->SetWaveDistortY(D3DXVECTOR4(distort.y, distort.y, distort.y, distort.y));
        area->SetWaveDistortZ(D3DXVECTOR4(distort.z, distort.z, distort.z, distort.z));
    }
}

void GrassController::SetWaveDirX(const D3DXVECTOR4& direction)
{
    for (GrassArea* area : m_Areas)
        area->SetWaveDirX(direction);
}

void GrassController::SetWaveDirY(const D3DXVECTOR4& direction)
{
    for (GrassArea* area : m_Areas)
        area->SetWaveDirY(direction);
}

void GrassController::SetWaveSpeed(const D3DXVECTOR4& speed)
{
    for (GrassArea* area : m_Areas)
        area->SetWaveSpeed(speed);
}

void GrassController::SetLightingWaveScale(const D3DXVECTOR4& scale)
{
    for (GrassArea* area : m_Areas)
        area->SetLightingWaveScale(scale);
}

void GrassController::SetLightingScaleBias(const D3DXVECTOR4& scaleBias)
{
    for (GrassArea* area : m_Areas)
        area->SetLightingScaleBias(scaleBias);
}

void GrassController::SetMaxDrawDistance(float distance)
{
    for (GrassArea* area : m_Areas)
        area->SetMaxDrawDistance(distance);
}

// Float flags become true only above 0.5, so 0.5 itself is false. The other Use setters work the
// same way.
void GrassController::SetUseFrustumCulling(float value)
{
    for (GrassArea* area : m_Areas)
        area->SetUseFrustumCulling(value > 0.5f);
}

void GrassController::SetUseProjectionShadows(float value)
{
    for (GrassArea* area : m_Areas)
        area->SetUseProjectionShadows(value > 0.5f);
}

void GrassController::SetUseDoublePassRendering(float value)
{
    for (GrassArea* area : m_Areas)
        area->SetUseDoublePassRendering(value > 0.5f);
}

void GrassController::SetAmbient(const D3DXVECTOR4& ambient)
{
    for (GrassArea* area : m_Areas)
        area->SetAmbient(ambient);
}

void GrassController::Render()
{
    // Drawing needs areas, a scene and an active camera.
    if (m_Areas.empty() || !m_pScene)
        return;
    Camera* camera = m_pScene->GetActiveCamera();
    if (!camera)
        return;
    const D3DXVECTOR3 position = *camera->GetWorldPosition();
    for (GrassArea* area : m_Areas)
        area->SetCameraPosition(position);
    // Areas are sorted by distance, farthest first, after each gets the camera position. The sort
    // reorders m_Areas itself, so later setters walk the areas in this order.
    std::sort(m_Areas.begin(), m_Areas.end(),
              [](const GrassArea* a, const GrassArea* b) { return a->GetDistance() > b->GetDistance(); });
    for (GrassArea* area : m_Areas)
        area->Render();
}

// Pointers are reset so the getters rebuild the shaders on next use.
void GrassController::ReleaseShaders()
{
    if (m_pGrassShader)
        m_pGrassShader->Release();
    if (m_pProjShadowsShader)
        m_pProjShadowsShader->Release();
    m_pGrassShader = nullptr;
    m_pProjShadowsShader = nullptr;
}

void GrassController::SetFogParameters(const GrassFogParameters& fog)
{
    // Shader choice depends only on fog mode, so other fog changes keep the current shaders.
    if (fog.m_nMode != m_Fog.m_nMode)
        ReleaseShaders();
    m_Fog = fog;
}

void GrassController::ClearSurfaces()
{
    m_Surfaces.clear();
}

// A cached surface is returned whatever cell counts are passed. ClearSurfaces empties the cache.
CSurface* GrassController::GetSurface(GeomObject* object, int widthCells, int heightCells)
{
    auto found = m_Surfaces.find(object);
    if (found != m_Surfaces.end() && found->second.m_pSurface)
        return found->second.m_pSurface.get();
    // Reached only on a cache miss, so a null object logs and returns null.
    if (!object)
    {
        PrintToLog(&g_Log, "Error while generating grass. Unable to generate surface at GrassController::GetSurface.\n");
        return nullptr;
    }
    std::unique_ptr<CSurface> surface(new CSurface());
    const std::string fileName = object->GetName() + ".bin";
    // Tries the object's ".bin" file first, then builds a fresh CSurface from the object. On a
    // build failure nothing is cached, so the next call tries again.
    if (!surface->Load(fileName, object, widthCells, heightCells))
    {
        PrintToLog(&g_Log, "Error loading grass surface %s at GrassController::GetSurface.\n", fileName.c_str());
        surface.reset(new CSurface());
        if (!surface->Generate(object, widthCells, heightCells))
        {
            PrintToLog(&g_Log,
                       "Error while generating grass. Unable to generate surface at GrassController::GetSurface.\n");
            return nullptr;
        }
    }
    // Stored only after load or build succeeds. The map owns the surface, and callers get a
    // pointer that lives until the cache is cleared.
    SurfaceCacheEntry& entry = m_Surfaces[object];
    entry.m_pSurface = std::move(surface);
    entry.m_nWidthCells = widthCells;
    entry.m_nHeightCells = heightCells;
    return entry.m_pSurface.get();
}

namespace
{
// Mode 1 selects exponential fog and mode 2 squared exponential. Any other mode selects linear
// fog.
const char* ShaderFile(int mode, bool shadows)
{
    if (mode == 1)
        return shadows ? "GrassProjShadowsFogExp.vsh" : "GrassFogExp.vsh";
    if (mode == 2)
        return shadows ? "GrassProjShadowsFogExp2.vsh" : "GrassFogExp2.vsh";
    return shadows ? "GrassProjShadowsFogLinear.vsh" : "GrassFogLinear.vsh";
}
} // namespace

IDirect3DVertexShader9* GrassController::GetGrassVertexShader()
{
    if (!m_pGrassShader)
        m_pGrassShader = CreateGrassVertexShader(ShaderFile(m_Fog.m_nMode, false));
    return m_pGrassShader;
}

IDirect3DVertexShader9* GrassController::GetProjShadowsVertexShader()
{
    if (!m_pProjShadowsShader)
        m_pProjShadowsShader = CreateGrassVertexShader(ShaderFile(m_Fog.m_nMode, true));
    return m_pProjShadowsShader;
}

IDirect3DVertexDeclaration9* GrassController::GetGrassVertexDeclaration()
{
    if (m_pDeclaration)
        return m_pDeclaration;
    IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
    // With no device the call fails with E_FAIL. A failure leaves the pointer null, so the next
    // call tries again.
    const HRESULT hr = device ? device->CreateVertexDeclaration(s_VertexElements, &m_pDeclaration) : E_FAIL;
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "FAILED to create grass vertex declaration: %s\n", DXGetErrorString(hr));
        m_pDeclaration = nullptr;
    }
    return m_pDeclaration;
}

// Returns null unless the device supports vertex shader 1.1 and the file can be read, assembled
// and created. The caller owns the returned reference.
IDirect3DVertexShader9* CreateGrassVertexShader(const std::string& fileName)
{
    IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
    if (!device)
        return nullptr;
    D3DCAPS9 caps = {};
    if (FAILED(device->GetDeviceCaps(&caps)) || caps.VertexShaderVersion < D3DVS_VERSION(1, 1))
        return nullptr;
    std::vector<uint8_t> text;
    if (!ReadMainStorageFile(fileName.c_str(), text))
    {
        PrintToLog(&g_Log, "Error while generating grass. Failed to open file with shader \"%s\". \n", fileName.c_str());
        return nullptr;
    }

    ID3DXBuffer* code = nullptr;
    ID3DXBuffer* errors = nullptr;
    // The text is assembled with no macros, no include handler and no flags. Failure also covers a
    // success code that returns no code buffer.
    if (FAILED(D3DXAssembleShader(reinterpret_cast<const char*>(text.data()), UINT(text.size()), nullptr, nullptr, 0,
                                  &code, &errors)) ||
        !code)
    {
        PrintToLog(&g_Log, "Error while generating grass. Failed to assemble shader from file \"%s\": %s\n",
                   fileName.c_str(),
                   errors && errors->GetBufferPointer() ? static_cast<const char*>(errors->GetBufferPointer())
                                                        : "no error text");
        if (errors)
            errors->Release();
        if (code)
            code->Release();
        return nullptr;
    }
    if (errors)
        errors->Release();
    IDirect3DVertexShader9* shader = nullptr;
    const HRESULT hr = device->CreateVertexShader(static_cast<const DWORD*>(code->GetBufferPointer()), &shader);
    // The code buffer is released once the create call returns, whether or not it succeeded.
    code->Release();
    if (FAILED(hr) || !shader)
    {
        PrintToLog(&g_Log, "Error while generating grass. Failed to create vertex shader \"%s\".\n", fileName.c_str());
        return nullptr;
    }
    return shader;
}
