/*
 * Loads the files named by a texture-map record into Direct3D 9 textures. LoadRecord looks each
 * name up in the scene cache; on a miss it takes the bytes from the image lookup or main storage
 * and hands them to the map kind's Load. Load picks a format the adapter supports and calls
 * LoadTextureFromMemory, which checks DDS and BMP headers, may drop the largest DXT mip levels,
 * creates the texture and adds its size to CResourceManager. Environment maps build cube textures
 * face by face and keep them in a table by map name for later maps. The load filter, per-kind mip
 * counts, the size modifier and the format-check cache are shared globals.
 */
#include <Engine/TexMap.h>

#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>
#include <Engine/StringFormat.h>
#include <Engine/TextureConversion.h>

#include <Engine/DXError.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_map>

// These are the mip level counts each map kind's Load asks for, and 1 gives single-level textures.
UINT DiffuseMipLevels = 1;
UINT DiffuseAlphaMipLevels = 1;
UINT AlphaMipLevels = 1;
UINT LightMipLevels = 1;
// This filter is used for every texture load in this file, and Map::SetTextureFilter swaps it and
// returns the old one.
DWORD TextureLoadFilter = D3DX_FILTER_TRIANGLE;

#undef LOG_ERROR_LINE // each source of a batch logs its own path
#define LOG_ERROR_LINE() PrintToLog(&g_Log, "Error in %s, line %u\n", __FILE__, unsigned(__LINE__))

namespace
{
// Not owned; set through Map::SetTextureSizeModifier, and null means sizes are left unchanged.
Map::CTextureSizeModifier* g_pTextureSizeModifier = nullptr;

// The environment maps' cubes by map name; every entry holds a reference until Clear or exit.
class CCubeTable
{
public:
    ~CCubeTable() { Clear(); }

    void Clear()
    {
        for (auto& entry : m_Cubes)
            if (entry.second)
                entry.second->Release();
        m_Cubes.clear();
    }

    // AddRef comes before the old entry is released, so setting the cube already stored keeps it
    // alive. A null cube is stored as well and replaces any earlier entry.
    void Set(const std::string& name, IDirect3DCubeTexture9* cube)
    {
        if (cube)
            cube->AddRef();
        IDirect3DCubeTexture9*& slot = m_Cubes[name];
        if (slot)
            slot->Release();
        slot = cube;
    }

    // Returns a borrowed pointer without adding a reference.
    IDirect3DCubeTexture9* Get(const std::string& name) const
    {
        auto it = m_Cubes.find(name);
        return it == m_Cubes.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::string, IDirect3DCubeTexture9*> m_Cubes;
};

// A function-local static, so the table is destroyed at exit and releases every cube it still
// holds.
CCubeTable& GetCubeTable()
{
    static CCubeTable table;
    return table;
}

// The part of the name from its last "." on, or empty.
std::string Extension(const std::string& name)
{
    // Case is kept, so 'a.b.PNG' gives '.PNG'.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool EndsWithDdsIgnoringCase(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = char(tolower(static_cast<unsigned char>(c)));
    return tail == ".dds";
}

// The comparison is case-sensitive, so '.PNG' does not match.
bool IsPngTgaOrDds(const std::string& name)
{
    const std::string extension = Extension(name);
    return extension == ".png" || extension == ".tga" || extension == ".dds";
}

// Largest levels to drop when the requested width is a fraction of the stored one.
int LevelsToSkip(uint32_t recordWidth, uint32_t width)
{
    // The result is roughly log2 of the whole-number ratio, truncated. 1000 over 300 divides to 3,
    // whose log2 of about 1.58 gives one level, and 3000 over 300 gives 10 and three levels.
    if (width == 0 || width >= recordWidth)
        return 0;
    const float ratio = float(recordWidth / width);
    return int(std::log10(ratio) * 3.321928f);
}

// Reads four bytes little-endian, which is how the DDS and BMP header fields are read below.
uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteU32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// The name is passed on, but CResourceManager::AddTexture below only counts the texture's bytes.
void CountAndRegister(IDirect3DTexture9* texture, const std::string& name)
{
    CResourceManager::GetInstance()->AddTexture(name.c_str(), texture);
}

// The Direct3D object and the display mode of adapter 0, taken once.
struct TFormatCheck
{
    IDirect3D9* d3d = nullptr;
    D3DDISPLAYMODE mode = {};
    bool known = false;
};

TFormatCheck& GetFormatCheck()
{
    static TFormatCheck check;
    return check;
}

// The device's display mode picks the list: with an R5G6B5 mode the 16-bit candidates are tried in
// order, otherwise the others. With refreshFirst16 the first 16-bit check re-reads the cached
// adapter mode. D3DFMT_UNKNOWN comes back when no device is given or no candidate passes, and
// callers hand it on unchanged.
D3DFORMAT ChooseFormat(IDirect3DDevice9* device, const D3DFORMAT* candidates16, size_t count16,
                       const D3DFORMAT* candidates, size_t count, bool refreshFirst16)
{
    if (!device)
        return D3DFMT_UNKNOWN;
    D3DDISPLAYMODE mode = {};
    device->GetDisplayMode(0, &mode);
    const bool is16Bit = mode.Format == D3DFMT_R5G6B5;
    const D3DFORMAT* list = is16Bit ? candidates16 : candidates;
    const size_t n = is16Bit ? count16 : count;
    for (size_t i = 0; i < n; ++i)
        if (IsTextureFormatSupported(device, list[i], is16Bit && refreshFirst16 && i == 0))
            return list[i];
    return D3DFMT_UNKNOWN;
}

template <size_t N16, size_t N>
D3DFORMAT ChooseFormat(IDirect3DDevice9* device, const D3DFORMAT (&candidates16)[N16], const D3DFORMAT (&candidates)[N],
                       bool refreshFirst16)
{
    return ChooseFormat(device, candidates16, N16, candidates, N, refreshFirst16);
}

struct TPixelLayout
{
    unsigned bits;
    uint32_t alphaMask, alphaShift;
    uint32_t redMask, redShift;
    uint32_t greenMask, greenShift;
    uint32_t blueMask, blueShift;
};

// Gives masks and shifts for the packed formats whose alpha MakeAlphaFromLuminance can rewrite,
// and other formats report false. X8R8G8B8 shares the A8R8G8B8 layout, so its top byte is treated
// as alpha.
bool GetPixelLayout(D3DFORMAT format, TPixelLayout* layout)
{
    switch (format)
    {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
        *layout = {32, 0xFF000000, 24, 0xFF0000, 16, 0xFF00, 8, 0xFF, 0};
        return true;
    case D3DFMT_R5G6B5:
        *layout = {16, 0, 0, 0xF800, 11, 0x7E0, 5, 0x1F, 0};
        return true;
    case D3DFMT_X1R5G5B5:
        *layout = {16, 0, 0, 0x7C00, 10, 0x3E0, 5, 0x1F, 0};
        return true;
    case D3DFMT_A4R4G4B4:
        *layout = {16, 0xF000, 12, 0xF00, 8, 0xF0, 4, 0xF, 0};
        return true;
    case D3DFMT_A8:
        *layout = {8, 0xFF, 0, 0, 0, 0, 0, 0, 0};
        return true;
    case D3DFMT_A8R3G3B2:
        *layout = {16, 0xFF00, 8, 0xE0, 5, 0x1C, 2, 0x3, 0};
        return true;
    default:
        return false;
    }
}

uint32_t AlphaFromTexel(uint32_t texel, const TPixelLayout& layout, bool threshold)
{
    const uint32_t red = (texel & layout.redMask) >> layout.redShift;
    const uint32_t green = (texel & layout.greenMask) >> layout.greenShift;
    const uint32_t blue = (texel & layout.blueMask) >> layout.blueShift;
    // Each channel is averaged at its own bit width and the result is written into the alpha
    // field, cut to its mask. For A4R4G4B4 texel 0x0ABC, 10, 11 and 12 average to 11, giving
    // 0xBABC.
    uint32_t value = (red + green + blue) / 3;
    // The cutoff of 5 is the same for every channel width, and at or above it alpha is full, so
    // 0x0ABC becomes 0xFABC.
    if (threshold)
        value = value < 5 ? 0 : layout.alphaMask >> layout.alphaShift;
    return (texel & ~layout.alphaMask) | ((value << layout.alphaShift) & layout.alphaMask);
}
} // namespace

void Map::SetTextureSizeModifier(CTextureSizeModifier* modifier)
{
    g_pTextureSizeModifier = modifier;
}

Map::CTextureSizeModifier* Map::GetTextureSizeModifier()
{
    return g_pTextureSizeModifier;
}

DWORD Map::SetTextureFilter(DWORD filter)
{
    const DWORD previous = TextureLoadFilter;
    TextureLoadFilter = filter;
    return previous;
}

void ReleaseCubeTextures()
{
    GetCubeTable().Clear();
}

IDirect3DCubeTexture9* GetCubeTexture(const std::string& name)
{
    return GetCubeTable().Get(name);
}

// Only adds the texture's byte size to the running total. The name is unused and null textures are
// ignored.
void CResourceManager::AddTexture(const char* /*name*/, IDirect3DBaseTexture9* texture)
{
    if (!texture)
        return;
    const D3DRESOURCETYPE type = texture->GetType();
    if (type == D3DRTYPE_TEXTURE)
        m_nTotalBytes += CDeviceManager::GetTextureByteSize(static_cast<IDirect3DTexture9*>(texture));
    else if (type == D3DRTYPE_CUBETEXTURE)
        m_nTotalBytes += CDeviceManager::GetCubeTextureByteSize(static_cast<IDirect3DCubeTexture9*>(texture));
    else
        PrintToLog(&g_Log, "CResourceManager: unknown texture type: %u\n", unsigned(type));
}

void Map::LoadRecord(const TextureMapRecord& record, const TextureImageLookup& images, SceneTextureCache* scene,
                     const std::string& prefix)
{
    m_bChanged = true;
    // The map's name is the prefixed first texture name, which is also the key
    // EnvironmentMap::Load uses in the cube table.
    m_strName = record.textures.empty() ? std::string("Unloaded") : prefix + record.textures[0];
    const int kind = GetType();
    m_nAddressFlags = record.addressModes;
    // Bits 2-3 and 4-5 of the flags give the U and V modes minus one, so 0 means D3DTADDRESS_WRAP,
    // and flags 0x14 give 1 + 1, D3DTADDRESS_MIRROR, for both. Bit 0 is read by
    // DiffuseAlphaMap::Load.
    m_AddressU = D3DTEXTUREADDRESS(((m_nAddressFlags >> 2) & 3) + 1);
    m_AddressV = D3DTEXTUREADDRESS(((m_nAddressFlags >> 4) & 3) + 1);
    m_nTexCoordIndex = record.texCoordChannel;

    const int count = int(record.textures.size());
    for (int i = 0; i < count; ++i)
    {
        const std::string& name = record.textures[i];
        const std::string key = prefix + name;
        uint32_t width = record.width;
        uint32_t height = record.height;
        // The modifier sees the unprefixed name, and a smaller width then makes LevelsToSkip drop
        // DXT levels.
        if (g_pTextureSizeModifier)
            g_pTextureSizeModifier->ModifySize(name, &width, &height);

        // The cache key is the prefixed name plus the map kind. A hit is used as is, with no Load
        // call and no new reference.
        IDirect3DBaseTexture9* texture = scene ? scene->FindTexture(key, kind) : nullptr;
        if (texture)
        {
            m_bNewlyLoaded = false;
        }
        else
        {
            TextureLoadParameters parameters;
            parameters.width = width;
            parameters.height = height;
            parameters.name = name;
            parameters.count = count;
            parameters.index = i;
            parameters.levelsToSkip = LevelsToSkip(record.width, width);

            const void* data = nullptr;
            uint32_t size = 0;
            Storage::IStorageFile* file = nullptr;
            // The lookup is tried first, and when it is empty or fails the bytes come from main
            // storage.
            if (!images || !images(name, &data, &size))
            {
                data = nullptr;
                size = 0;
                file = GetMainStorage()->OpenFile(name.c_str());
                if (file)
                {
                    size = file->GetSize();
                    data = file->GetData(size);
                }
                else
                {
                    PrintToLog(&g_Log, "FAILED to find and load texture: %s\n", name.c_str());
                }
            }
            if (data && size)
            {
                // Without a scene, Load gets a null device, so format choice yields D3DFMT_UNKNOWN
                // and the texture goes into no cache.
                texture = Load(scene ? scene->GetDevice() : nullptr, data, size, parameters);
                if (texture && scene)
                    scene->AddTexture(key, kind, texture);
            }
            // This is set even when nothing was loaded, and it ends up describing the last texture
            // handled.
            m_bNewlyLoaded = true;
            // The file data is released only after Load returns, so Load must be done with the
            // bytes by then.
            if (file)
            {
                file->ReleaseData();
                GetMainStorage()->CloseFile(file);
            }
        }
        if (texture)
            AddTexture(texture);

        // For environment and specular maps, a cube already in the table under the first name is
        // taken over: the map stores it, marks it complete and stops before loading more faces.
        // The dynamic_cast is null for other map classes.
        if (i == 0 && (kind == MapKind_Environment || kind == MapKind_Specular))
        {
            EnvironmentMap* environment = dynamic_cast<EnvironmentMap*>(this);
            IDirect3DCubeTexture9* cube = GetCubeTable().Get(key);
            if (environment && cube)
            {
                environment->SetCubeTexture(cube);
                environment->SetCubeComplete(true);
                break;
            }
        }
    }
}

// The companion's name becomes the key prefix, so the same file loaded for different companions
// gets separate cache entries. Combining runs only when the last texture was freshly loaded rather
// than taken from the cache.
void Map::LoadRecordFromScene(const TextureMapRecord& record, const TextureImageLookup& images,
                              SceneTextureCache* scene, Map* companion)
{
    if (companion)
    {
        LoadRecord(record, images, scene, companion->GetName());
        if (m_bNewlyLoaded)
            CombineWith(companion);
    }
    else
    {
        LoadRecord(record, images, scene, std::string());
    }
}

// Pairs textures by index and needs equal, non-zero counts, skipping any pair with a null or
// non-2D texture. CopyTextureColours gets this map's texture first and the companion's second, and
// when it fails, differing level counts and top-level sizes are logged.
void Map::CombineWith(Map* companion)
{
    if (!companion || companion->m_Textures.size() != m_Textures.size() || m_Textures.empty())
        return;
    for (size_t i = 0; i < m_Textures.size(); ++i)
    {
        if (!m_Textures[i] || !companion->m_Textures[i] || m_Textures[i]->GetType() != D3DRTYPE_TEXTURE ||
            companion->m_Textures[i]->GetType() != D3DRTYPE_TEXTURE)
            continue;
        IDirect3DTexture9* texture = static_cast<IDirect3DTexture9*>(m_Textures[i]);
        IDirect3DTexture9* other = static_cast<IDirect3DTexture9*>(companion->m_Textures[i]);
        if (CopyTextureColours(texture, other))
            continue;
        PrintToLog(&g_Log, "Can't combine two textures: '%s' and '%s'. ", m_strName.c_str(),
                   companion->m_strName.c_str());
        const DWORD levels = texture->GetLevelCount();
        const DWORD otherLevels = other->GetLevelCount();
        if (levels != otherLevels)
            PrintToLog(&g_Log, "There are have different mipmap levels: %u and %u. ", unsigned(levels),
                       unsigned(otherLevels));
        D3DSURFACE_DESC desc = {}, otherDesc = {};
        texture->GetLevelDesc(0, &desc);
        other->GetLevelDesc(0, &otherDesc);
        if (desc.Width != otherDesc.Width || desc.Height != otherDesc.Height)
            PrintToLog(&g_Log, "There are have different sizes: (%u, %u) and (%u, %u).", desc.Width, desc.Height,
                       otherDesc.Width, otherDesc.Height);
        PrintToLog(&g_Log, "\n");
    }
}

IDirect3DBaseTexture9* DiffuseMap::Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                        const TextureLoadParameters& parameters)
{
    // DDS files pass D3DFMT_UNKNOWN, PNG and TGA get an alpha format and everything else gets an
    // opaque one. The extension test is case-sensitive.
    const std::string extension = Extension(parameters.name);
    D3DFORMAT format = D3DFMT_UNKNOWN;
    if (extension != ".dds")
        format = (extension == ".png" || extension == ".tga") ? ChooseAlphaTextureFormat(device)
                                                              : ChooseOpaqueTextureFormat(device);
    return LoadTextureFromMemory(data, size, parameters, DiffuseMipLevels, format);
}

IDirect3DBaseTexture9* DiffuseAlphaMap::Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                             const TextureLoadParameters& parameters)
{
    const D3DFORMAT format =
        EndsWithDdsIgnoringCase(parameters.name) ? D3DFMT_UNKNOWN : ChooseDiffuseAlphaTextureFormat(device);
    IDirect3DTexture9* texture = LoadTextureFromMemory(data, size, parameters, DiffuseAlphaMipLevels, format);
    // For files other than png, tga and dds, alpha is rebuilt from brightness, and bit 0 of the
    // address flags turns on the on-off threshold.
    if (texture && !IsPngTgaOrDds(parameters.name))
        MakeAlphaFromLuminance(texture, (m_nAddressFlags & 1) != 0);
    return texture;
}

IDirect3DBaseTexture9* AlphaMap::Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                      const TextureLoadParameters& parameters)
{
    const D3DFORMAT format =
        EndsWithDdsIgnoringCase(parameters.name) ? D3DFMT_UNKNOWN : ChooseAlphaTextureFormat(device);
    IDirect3DTexture9* texture = LoadTextureFromMemory(data, size, parameters, AlphaMipLevels, format);
    if (texture && !IsPngTgaOrDds(parameters.name))
        MakeAlphaFromLuminance(texture, false);
    return texture;
}

IDirect3DBaseTexture9* LightMap::Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                      const TextureLoadParameters& parameters)
{
    const D3DFORMAT format = Extension(parameters.name) == ".dds" ? D3DFMT_UNKNOWN : ChooseLightTextureFormat(device);
    return LoadTextureFromMemory(data, size, parameters, LightMipLevels, format);
}

IDirect3DBaseTexture9* EnvironmentMap::Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                            const TextureLoadParameters& parameters)
{
    CDeviceManager* deviceManager = CDeviceManager::GetInstance();
    const size_t dot = parameters.name.rfind('.');
    // Keeps the text after the last dot, or the whole name when there is none, uppercased so that
    // 'sky.dds' and 'SKY.DDS' both count as DDS.
    std::string extension = dot == std::string::npos ? parameters.name : parameters.name.substr(dot + 1);
    for (char& c : extension)
        c = char(toupper(static_cast<unsigned char>(c)));

    std::string reason;
    if (!IsImageHeaderSane(data, size, &reason))
    {
        PrintToLog(&g_Log, "Error creating EnvironmentMap %s: %s\n", parameters.name.c_str(), reason.c_str());
        // A bad DDS still stores a null entry under the map name, replacing any earlier cube.
        if (extension == "DDS")
            GetCubeTable().Set(m_strName, nullptr);
        return nullptr;
    }

    if (extension == "DDS")
    {
        IDirect3DCubeTexture9* cube = nullptr;
        // SetCubeTexture takes its own reference, so the creation reference is dropped here, and
        // the table below adds another. On failure a null entry is stored.
        if (SUCCEEDED(deviceManager->CreateCubeTextureFromFileInMemory(data, size, &cube)))
        {
            CResourceManager::GetInstance()->AddTexture(parameters.name.c_str(), cube);
            SetCubeTexture(cube);
            cube->Release();
        }
        GetCubeTable().Set(m_strName, cube);
        // Returns null because a DDS cube adds no 2D texture to the map's frames.
        return nullptr;
    }

    // Once the cube is complete, or cube creation has failed, further face files are ignored.
    if (m_bCubeComplete)
        return nullptr;
    // More than six files means index 0 is a separate 2D texture and indices 1 to 6 are the faces.
    // With six or fewer, index 0 is both the 2D texture and face 0. With 7 files, index 3 fills
    // face 2.
    const bool extra = parameters.count > 6;
    const D3DFORMAT format = ChooseOpaqueTextureFormat(device);

    IDirect3DTexture9* texture = nullptr;
    if (parameters.index == 0)
    {
        // The 2D texture is created at the record's size with a single level.
        const HRESULT hr = deviceManager->CreateTextureFromFileInMemoryEx(
            data, size, parameters.width, parameters.height, 1, format, TextureLoadFilter, D3DX_DEFAULT, nullptr,
            &texture);
        if (FAILED(hr))
        {
            texture = nullptr;
            LOG_ERROR_LINE();
            PrintToLog(&g_Log, "Error creating EnvironmentMap %s: %s\n", parameters.name.c_str(),
                       DXGetErrorString(hr));
        }
        if (extra)
            return texture;
    }

    // The cube is created once, at the first face, with the record width as its edge. The creation
    // reference is kept and released in the destructor.
    if (!m_pCubeTexture)
    {
        IDirect3DCubeTexture9* cube = nullptr;
        if (FAILED(deviceManager->CreateCubeTexture(parameters.width, format, &cube)))
        {
            PrintToLog(&g_Log, "Warning: Can't create cube environment map!\n");
            m_bCubeComplete = true;
            return nullptr;
        }
        CResourceManager::GetInstance()->AddTexture(parameters.name.c_str(), cube);
        m_pCubeTexture = cube;
    }

    const int face = extra ? parameters.index - 1 : parameters.index;
    if (face >= 0 && face <= 5)
    {
        IDirect3DSurface9* surface = nullptr;
        HRESULT hr = m_pCubeTexture->GetCubeMapSurface(D3DCUBEMAP_FACES(face), 0, &surface);
        if (SUCCEEDED(hr))
        {
            hr = D3DXLoadSurfaceFromFileInMemory(surface, nullptr, nullptr, data, size, nullptr, D3DX_DEFAULT, 0,
                                                 nullptr);
            surface->Release();
        }
        if (FAILED(hr))
        {
            LOG_ERROR_LINE();
            PrintToLog(&g_Log, "Error: %s\n", DXGetErrorString(hr));
        }
        // The last face marks the cube complete and publishes it under the map name for later
        // maps.
        if (face == 5)
        {
            m_bCubeComplete = true;
            GetCubeTable().Set(m_strName, m_pCubeTexture);
        }
    }
    // Only index 0 returns its 2D texture, so face-only calls add nothing to the frame list.
    return parameters.index == 0 ? texture : nullptr;
}

IDirect3DTexture9* LoadTextureFromMemory(const void* data, uint32_t size, const TextureLoadParameters& parameters,
                                         UINT mipLevels, D3DFORMAT format)
{
    std::string reason;
    if (!IsImageHeaderSane(data, size, &reason))
    {
        PrintToLog(&g_Log, "Error loading texture %s: %s\n", parameters.name.c_str(), reason.c_str());
        return nullptr;
    }
    // bytes differs from data only when SkipDdsMipLevels made a shortened copy, and that copy is
    // freed before returning.
    const void* bytes = data;
    uint32_t byteCount = size;
    if (parameters.levelsToSkip != 0)
        bytes = SkipDdsMipLevels(data, size, parameters.levelsToSkip, &byteCount);

    CDeviceManager* deviceManager = CDeviceManager::GetInstance();
    D3DXIMAGE_INFO info;
    IDirect3DTexture9* texture = nullptr;
    HRESULT hr = deviceManager->CreateTextureFromFileInMemoryEx(bytes, byteCount, parameters.width,
                                                                parameters.height, mipLevels, format,
                                                                TextureLoadFilter, D3DX_DEFAULT, &info, &texture);
    if (SUCCEEDED(hr))
    {
        CountAndRegister(texture, parameters.name);
    }
    else
    {
        texture = nullptr;
        PrintToLog(&g_Log, "Error loading texture %s: %s\n", parameters.name.c_str(), DXGetErrorString(hr));
        // A large image that fails is retried once at half size, so 4096 x 2048 is tried again as
        // 2048 x 1024.
        if (parameters.width >= 2048 || parameters.height >= 2048)
        {
            hr = deviceManager->CreateTextureFromFileInMemoryEx(bytes, byteCount, parameters.width >> 1,
                                                                parameters.height >> 1, mipLevels, format,
                                                                TextureLoadFilter, D3DX_DEFAULT, &info, &texture);
            if (SUCCEEDED(hr))
            {
                CountAndRegister(texture, parameters.name);
                PrintToLog(&g_Log, "Trying to load half sized texture: %s\n", "SUCCEEDED");
            }
            else
            {
                texture = nullptr;
                PrintToLog(&g_Log, "Trying to load half sized texture: %s\n", "FAILED");
                PrintToLog(&g_Log, "Error: %s\n", DXGetErrorString(hr));
            }
        }
    }
    if (bytes != data)
        delete[] static_cast<const uint8_t*>(bytes);
    return texture;
}

namespace
{
const uint32_t DdsHeaderSize = 128;
const uint32_t DdsCapsCubeMap = 0x200;
const uint32_t DdsCapsCubeFaces = 0xFC00;
const uint32_t DdsCapsVolume = 0x200000;
const uint32_t DdsFlagDepth = 0x800000;
const uint32_t DdsPixelFourCC = 0x4;

// DXT1 to DXT5: the bytes of one 4x4 block, 0 for any other code.
uint32_t DxtBlockBytes(const uint8_t* fourCC)
{
    if (memcmp(fourCC, "DXT", 3) != 0 || fourCC[3] < '1' || fourCC[3] > '5')
        return 0;
    return fourCC[3] == '1' ? 8 : 16;
}

// Bytes of one level of a DXT image: whole blocks, at least one each way.
uint64_t DxtLevelBytes(uint32_t width, uint32_t height, uint32_t blockBytes)
{
    // For example, 10 x 6 in DXT1 needs 3 x 2 blocks of 8 bytes, which is 48 bytes.
    return uint64_t(std::max(1u, (width + 3) / 4)) * std::max(1u, (height + 3) / 4) * blockBytes;
}

uint32_t Half(uint32_t edge)
{
    return std::max(1u, edge / 2);
}

// Faces stored one after the other in a DDS file.
uint32_t DdsFaceCount(const uint8_t* bytes)
{
    const uint32_t caps2 = ReadU32(bytes + 112);
    if (!(caps2 & DdsCapsCubeMap))
        return 1;
    uint32_t faces = 0;
    // Counts the face bits by clearing the lowest set bit on each pass. A cube flag with no face
    // bits still counts as one face.
    for (uint32_t bit = caps2 & DdsCapsCubeFaces; bit; bit &= bit - 1)
        ++faces;
    return std::max(1u, faces);
}

// Bits per pixel of an uncompressed DDS pixel format, or of a FourCC that names a plain
// format; 0 when the format is unknown.
uint32_t DdsBitsPerPixel(const uint8_t* bytes)
{
    const uint32_t flags = ReadU32(bytes + 80);
    if (!(flags & DdsPixelFourCC))
    {
        const uint32_t bits = ReadU32(bytes + 88);
        return bits == 8 || bits == 16 || bits == 24 || bits == 32 ? bits : 0;
    }
    const uint8_t* code = bytes + 84;
    if (!memcmp(code, "UYVY", 4) || !memcmp(code, "YUY2", 4) || !memcmp(code, "RGBG", 4) || !memcmp(code, "GRGB", 4))
        return 16;
    switch (ReadU32(code))
    {
    case 111: return 16;  // R16F
    case 112: case 114: return 32;  // G16R16F, R32F
    case 36: case 110: case 113: case 115: return 64;  // 16-bit four-channel formats, G32R32F
    case 116: return 128;  // A32B32G32R32F
    default: return 0;
    }
}

bool Refuse(std::string* reason, const std::string& text)
{
    if (reason)
        *reason = text;
    return false;
}

bool IsDdsHeaderSane(const uint8_t* bytes, uint32_t size, std::string* reason)
{
    // This check also ensures size is at least 128, so size - DdsHeaderSize below cannot wrap.
    if (size < DdsHeaderSize || ReadU32(bytes + 4) != 124)
        return Refuse(reason, "DDS header cut short or of a wrong size");
    const uint32_t height = ReadU32(bytes + 12);
    const uint32_t width = ReadU32(bytes + 16);
    const bool volume = (ReadU32(bytes + 8) & DdsFlagDepth) && (ReadU32(bytes + 112) & DdsCapsVolume);
    const uint32_t depth = volume ? ReadU32(bytes + 24) : 1;
    if (width == 0 || height == 0 || depth == 0 || width > MaxTextureFileDimension ||
        height > MaxTextureFileDimension || depth > MaxTextureFileDimension)
        return Refuse(reason, FormatString("DDS size %u x %u x %u out of range", width, height, depth));
    uint32_t maxLevels = 1;
    // Adds one level per halving of the largest edge: 256 x 64 halves eight times down to 1, so at
    // most 9 levels.
    for (uint32_t edge = std::max(std::max(width, height), depth); edge > 1; edge /= 2)
        ++maxLevels;
    // A declared count of 0 is read as 1.
    const uint32_t levels = std::max(1u, ReadU32(bytes + 28));
    if (levels > maxLevels)
        return Refuse(reason, FormatString("DDS declares %u mip levels, a %u x %u image has at most %u",
            ReadU32(bytes + 28), width, height, maxLevels));

    const uint32_t blockBytes = (ReadU32(bytes + 80) & DdsPixelFourCC) ? DxtBlockBytes(bytes + 84) : 0;
    const uint32_t bits = blockBytes ? 0 : DdsBitsPerPixel(bytes);
    if (!blockBytes && !bits)
        return Refuse(reason, "DDS pixel format not supported");
    uint64_t needed = 0;
    uint32_t w = width, h = height, d = depth;
    for (uint32_t level = 0; level < levels; ++level)
    {
        // Sizes are summed in 64 bits, so very large declared dimensions cannot overflow before
        // the comparison.
        const uint64_t slice = blockBytes ? DxtLevelBytes(w, h, blockBytes) : (uint64_t(w) * bits + 7) / 8 * h;
        needed += slice * d;
        w = Half(w);
        h = Half(h);
        d = Half(d);
    }
    // Each cube face holds the whole mip chain, so the total is multiplied by the face count.
    needed *= DdsFaceCount(bytes);
    if (needed > size - DdsHeaderSize)
        return Refuse(reason, FormatString("DDS data of %u bytes is shorter than the %llu its header declares",
            size - DdsHeaderSize, static_cast<unsigned long long>(needed)));
    return true;
}

bool IsBmpHeaderSane(const uint8_t* bytes, uint32_t size, std::string* reason)
{
    if (size < 26)
        return Refuse(reason, "BMP header cut short");
    const uint32_t dataOffset = ReadU32(bytes + 10);
    const uint32_t infoSize = ReadU32(bytes + 14);
    int64_t width, height;
    uint32_t bits, compression = 0;
    // A 12-byte info header has 16-bit sizes and no compression field. One of 40 bytes or more has
    // signed 32-bit sizes and needs the 54 bytes read here.
    if (infoSize == 12)
    {
        width = bytes[18] | bytes[19] << 8;
        height = bytes[20] | bytes[21] << 8;
        bits = bytes[24] | bytes[25] << 8;
    }
    else if (infoSize >= 40 && size >= 54)
    {
        width = int32_t(ReadU32(bytes + 18));
        height = int32_t(ReadU32(bytes + 22));
        bits = bytes[28] | bytes[29] << 8;
        compression = ReadU32(bytes + 30);
    }
    else
        return Refuse(reason, "BMP header cut short or of a wrong size");
    // A negative height marks rows stored top-down, and only the magnitude counts.
    if (height < 0)
        height = -height;
    if (width <= 0 || height == 0 || width > MaxTextureFileDimension || height > MaxTextureFileDimension)
        return Refuse(reason, FormatString("BMP size %lld x %lld out of range", static_cast<long long>(width),
            static_cast<long long>(height)));
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return Refuse(reason, FormatString("BMP with %u bits per pixel", bits));
    // The pixel data must start after the 14-byte file header and the info header, and must lie
    // inside the file.
    if (dataOffset < 14 + infoSize || dataOffset > size)
        return Refuse(reason, "BMP pixel data outside the file");
    // Uncompressed rows are padded to four bytes; compressed data has no fixed size.
    if (compression == 0 || compression == 3)
    {
        // For example, width 10 at 24 bits is 240 bits, rounded up to 8 words or 32 bytes a row,
        // so 5 rows need 160 bytes.
        const uint64_t needed = (uint64_t(width) * bits + 31) / 32 * 4 * uint64_t(height);
        if (needed > size - dataOffset)
            return Refuse(reason, FormatString("BMP pixel data of %u bytes is shorter than the %llu its header declares",
                size - dataOffset, static_cast<unsigned long long>(needed)));
    }
    return true;
}
} // namespace

// Only DDS and BMP headers are checked, and any other data passes unchecked.
bool IsImageHeaderSane(const void* data, uint32_t size, std::string* reason)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (!data)
        return Refuse(reason, "no data");
    if (size >= 4 && memcmp(bytes, "DDS ", 4) == 0)
        return IsDdsHeaderSane(bytes, size, reason);
    if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M')
        return IsBmpHeaderSane(bytes, size, reason);
    return true;
}

// Only DXT files are cut. In every other case, including when nothing can be dropped, the original
// pointer comes back with *newSize equal to size. A returned copy comes from new[], and the caller
// frees it when the pointer differs.
const void* SkipDdsMipLevels(const void* data, uint32_t size, int levels, uint32_t* newSize)
{
    *newSize = size;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (!data || size < DdsHeaderSize || memcmp(bytes, "DDS ", 4) != 0)
        return data;
    const uint32_t blockBytes = DxtBlockBytes(bytes + 84);
    if (!blockBytes)
        return data;

    const uint32_t height = ReadU32(bytes + 12);
    const uint32_t width = ReadU32(bytes + 16);
    const uint32_t mipCount = ReadU32(bytes + 28);
    if (width == 0 || height == 0 || mipCount > 32)
        return data;
    uint32_t h = height, w = width, m = mipCount;
    uint64_t skipped = 0;
    // The m > 1 test always leaves at least one level.
    for (int i = 0; i < levels && m > 1; ++i)
    {
        // For a 256 x 256 DXT1 file with 9 levels and 2 to skip, 32768 plus 8192 bytes go, and the
        // copy declares 64 x 64 with 7 levels.
        skipped += DxtLevelBytes(w, h, blockBytes);
        h = Half(h);
        w = Half(w);
        --m;
    }
    // Every face holds all its levels; the same largest levels go from each.
    uint64_t faceBytes = skipped;
    for (uint32_t level = 0, lw = w, lh = h; level < m; ++level, lw = Half(lw), lh = Half(lh))
        faceBytes += DxtLevelBytes(lw, lh, blockBytes);
    const uint32_t faces = DdsFaceCount(bytes);
    // Nothing to drop, or a file that does not hold the levels it declares.
    if (skipped == 0 || faceBytes * faces > size - DdsHeaderSize)
        return data;

    const uint64_t keptPerFace = faceBytes - skipped;
    const uint32_t remaining = uint32_t(DdsHeaderSize + keptPerFace * faces);
    uint8_t* copy = new uint8_t[remaining];
    memcpy(copy, bytes, DdsHeaderSize);
    // Only the height, width and mip count fields of the copied header are rewritten.
    WriteU32(copy + 12, h);
    WriteU32(copy + 16, w);
    WriteU32(copy + 28, m);
    for (uint32_t face = 0; face < faces; ++face)
        memcpy(copy + DdsHeaderSize + face * keptPerFace, bytes + DdsHeaderSize + face * faceBytes + skipped,
            size_t(keptPerFace));
    *newSize = remaining;
    return copy;
}

// Caches the Direct3D object and adapter 0's display mode on first use or when refresh is set,
// keeping the reference from GetDirect3D and releasing the one before. The test asks for a HAL
// texture of that format on adapter 0, with the cached mode's format as the adapter format.
bool IsTextureFormatSupported(IDirect3DDevice9* device, D3DFORMAT format, bool refresh)
{
    TFormatCheck& check = GetFormatCheck();
    if (!check.known || refresh)
    {
        IDirect3D9* d3d = nullptr;
        // Without a device the cache cannot be filled, so the format counts as unsupported.
        if (!device || FAILED(device->GetDirect3D(&d3d)))
            return false;
        if (check.d3d)
            check.d3d->Release();
        check.d3d = d3d; // keeps the reference
        d3d->GetAdapterDisplayMode(0, &check.mode);
        check.known = true;
    }
    return SUCCEEDED(
        check.d3d->CheckDeviceFormat(0, D3DDEVTYPE_HAL, check.mode.Format, 0, D3DRTYPE_TEXTURE, format));
}

D3DFORMAT ChooseAlphaTextureFormat(IDirect3DDevice9* device)
{
    // Each list is tried in order, and the first format the adapter accepts is used.
    static const D3DFORMAT formats16[] = {D3DFMT_A4R4G4B4, D3DFMT_A8R3G3B2, D3DFMT_A8R8G8B8};
    static const D3DFORMAT formats[] = {D3DFMT_A8R8G8B8, D3DFMT_A8R3G3B2, D3DFMT_A4R4G4B4};
    return ChooseFormat(device, formats16, formats, false);
}

D3DFORMAT ChooseDiffuseAlphaTextureFormat(IDirect3DDevice9* device)
{
    static const D3DFORMAT formats16[] = {D3DFMT_A4R4G4B4, D3DFMT_A8R3G3B2};
    static const D3DFORMAT formats[] = {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4, D3DFMT_A8R3G3B2};
    return ChooseFormat(device, formats16, formats, false);
}

D3DFORMAT ChooseOpaqueTextureFormat(IDirect3DDevice9* device)
{
    static const D3DFORMAT formats16[] = {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5, D3DFMT_X4R4G4B4};
    static const D3DFORMAT formats[] = {D3DFMT_X8R8G8B8, D3DFMT_R8G8B8, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5,
                                        D3DFMT_X4R4G4B4};
    // Opaque and light formats re-read the adapter mode at their first 16-bit check.
    return ChooseFormat(device, formats16, formats, true);
}

D3DFORMAT ChooseLightTextureFormat(IDirect3DDevice9* device)
{
    static const D3DFORMAT formats16[] = {D3DFMT_A8R8G8B8, D3DFMT_A4R4G4B4, D3DFMT_R5G6B5, D3DFMT_X1R5G5B5,
                                          D3DFMT_X4R4G4B4};
    static const D3DFORMAT formats[] = {D3DFMT_A8R8G8B8, D3DFMT_X8R8G8B8};
    return ChooseFormat(device, formats16, formats, true);
}

// Rewrites alpha level by level. A format with no layout stops the whole pass, while a level that
// will not lock is skipped. Only 16- and 32-bit layouts with an alpha field change, so R5G6B5,
// X1R5G5B5 and A8 textures are locked and unlocked untouched.
void MakeAlphaFromLuminance(IDirect3DTexture9* texture, bool threshold)
{
    if (!texture)
        return;
    const DWORD levels = texture->GetLevelCount();
    for (DWORD level = 0; level < levels; ++level)
    {
        D3DSURFACE_DESC desc;
        TPixelLayout layout;
        if (FAILED(texture->GetLevelDesc(level, &desc)) || !GetPixelLayout(desc.Format, &layout))
        {
            LOG_ERROR_LINE();
            return;
        }
        D3DLOCKED_RECT locked;
        if (FAILED(texture->LockRect(level, &locked, nullptr, 0)))
        {
            LOG_ERROR_LINE();
            continue;
        }
        if (layout.alphaMask && (layout.bits == 32 || layout.bits == 16))
        {
            for (UINT y = 0; y < desc.Height; ++y)
            {
                // Rows are stepped by the locked pitch, which can be wider than the width times
                // the texel size.
                uint8_t* row = static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch;
                for (UINT x = 0; x < desc.Width; ++x)
                {
                    if (layout.bits == 32)
                    {
                        uint32_t* texel = reinterpret_cast<uint32_t*>(row) + x;
                        *texel = AlphaFromTexel(*texel, layout, threshold);
                    }
                    else
                    {
                        uint16_t* texel = reinterpret_cast<uint16_t*>(row) + x;
                        *texel = uint16_t(AlphaFromTexel(*texel, layout, threshold));
                    }
                }
            }
        }
        texture->UnlockRect(level);
    }
}
