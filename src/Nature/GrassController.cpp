#include <Engine/Grass.h>

#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>
#include <Engine/Surface.h>

#include <vector>

const D3DVERTEXELEMENT9 GrassController::s_VertexElements[3] = {
    {0, 0, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_POSITION, 0},
    {0, 12, D3DDECLTYPE_FLOAT3, D3DDECLMETHOD_DEFAULT, D3DDECLUSAGE_TEXCOORD, 0},
    D3DDECL_END()};

GrassController::GrassController(Scene* scene)
    : m_pScene(scene), m_Fog(), m_SecondFog(), m_pGrassShader(nullptr), m_pProjShadowsShader(nullptr),
      m_pDeclaration(nullptr)
{
}

GrassController::~GrassController()
{
    ReleaseShaders();
    if (m_pDeclaration)
        m_pDeclaration->Release();
    m_pDeclaration = nullptr;
}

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
    if (fog.m_nMode != m_Fog.m_nMode)
        ReleaseShaders();
    m_Fog = fog;
}

void GrassController::ClearSurfaces()
{
    m_Surfaces.clear();
}

CSurface* GrassController::GetSurface(GeomObject* object, int widthCells, int heightCells)
{
    auto found = m_Surfaces.find(object);
    if (found != m_Surfaces.end() && found->second.m_pSurface)
        return found->second.m_pSurface.get();
    if (!object)
    {
        PrintToLog(&g_Log, "Error while generating grass. Unable to generate surface at GrassController::GetSurface.\n");
        return nullptr;
    }
    std::unique_ptr<CSurface> surface(new CSurface());
    const std::string fileName = object->GetName() + ".bin";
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
    SurfaceCacheEntry& entry = m_Surfaces[object];
    entry.m_pSurface = std::move(surface);
    entry.m_nWidthCells = widthCells;
    entry.m_nHeightCells = heightCells;
    return entry.m_pSurface.get();
}

namespace
{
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
    const HRESULT hr = device ? device->CreateVertexDeclaration(s_VertexElements, &m_pDeclaration) : E_FAIL;
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "FAILED to create grass vertex declaration: %s\n", DXGetErrorString(hr));
        m_pDeclaration = nullptr;
    }
    return m_pDeclaration;
}

IDirect3DVertexShader9* CreateGrassVertexShader(const std::string& fileName)
{
    IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
    if (!device)
        return nullptr;
    D3DCAPS9 caps = {};
    if (FAILED(device->GetDeviceCaps(&caps)) || caps.VertexShaderVersion < D3DVS_VERSION(1, 1))
        return nullptr;
    Storage::IStorage* storage = GetMainStorage();
    Storage::IStorageFile* file = storage->OpenFile(fileName.c_str());
    if (!file)
    {
        PrintToLog(&g_Log, "Error while generating grass. Failed to open file with shader \"%s\". \n", fileName.c_str());
        return nullptr;
    }
    const uint32_t size = file->GetSize();
    std::vector<char> text(size + 1, '\0');
    if (size > 0)
        file->Read(text.data(), size);
    storage->CloseFile(file);

    ID3DXBuffer* code = nullptr;
    ID3DXBuffer* errors = nullptr;
    if (FAILED(D3DXAssembleShader(text.data(), size, nullptr, nullptr, 0, &code, &errors)) || !code)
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
    code->Release();
    if (FAILED(hr) || !shader)
    {
        PrintToLog(&g_Log, "Error while generating grass. Failed to create vertex shader \"%s\".\n", fileName.c_str());
        return nullptr;
    }
    return shader;
}
