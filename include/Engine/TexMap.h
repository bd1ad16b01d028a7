#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <Engine/Singleton.h>
#include <Engine/Timer.h>

namespace ScenePack
{
class TextureImage;
class TextureMap;
} // namespace ScenePack

// Map kinds: the number a material gives a scene-file map record, and the
// texture cache's key beside the name.
enum EMapKind
{
    MapKind_Diffuse = 0,
    MapKind_Diffuse2 = 1,
    MapKind_Diffuse3 = 2,
    MapKind_Bump = 3,
    MapKind_Environment = 4,
    MapKind_Alpha = 5,
    MapKind_Light = 6,
    MapKind_DiffuseAlpha = 7,
    MapKind_EnvAlpha = 8,
    MapKind_Projection = 9,
    MapKind_Specular = 10,
    MapKind_Unknown = 11
};

// A camera as the texture maps see it: its view matrix, brought up to date on demand.
class IViewCamera
{
public:
    virtual ~IViewCamera() = default;
    virtual const D3DXMATRIX& GetViewMatrix() const = 0;
    virtual void UpdateView() = 0;
};

// Cameras read by environment and projection maps; null until set.
extern IViewCamera* g_pEnvironmentMapCamera;
extern IViewCamera* g_pProjectionMapCamera;
extern IViewCamera* g_pProjectorCamera;

// A scene's textures by (name, kind), ordered by the name and then the kind.
// Holds one reference of every texture and releases them all when destroyed.
class SceneTextureCache
{
public:
    typedef std::pair<std::string, int> Key;
    typedef std::map<Key, IDirect3DBaseTexture9*> Textures;

    explicit SceneTextureCache(IDirect3DDevice9* device = nullptr) : m_pDevice(device) {}
    virtual ~SceneTextureCache();

    IDirect3DDevice9* GetDevice() const { return m_pDevice; }
    void SetDevice(IDirect3DDevice9* device) { m_pDevice = device; }

    IDirect3DBaseTexture9* FindTexture(const std::string& name, int kind) const;
    // Takes over the caller's reference; a texture already under the key is released.
    void AddTexture(const std::string& name, int kind, IDirect3DBaseTexture9* texture);
    const Textures& GetTextures() const { return m_Textures; }
    void ReleaseTextures();

private:
    SceneTextureCache(const SceneTextureCache&) = delete;
    SceneTextureCache& operator=(const SceneTextureCache&) = delete;

    IDirect3DDevice9* m_pDevice;
    Textures m_Textures;
};

// Rotation, scroll and scale of a texture over time.
struct TextureTransformationParameters
{
    TextureTransformationParameters()
        : rotationSpeed(0), rotationCenterU(0), rotationCenterV(0), scrollSpeedU(0), scrollSpeedV(0), scaleU(1),
          scaleV(1)
    {
    }

    float rotationSpeed; // radians per second about the texture's Z axis
    float rotationCenterU;
    float rotationCenterV;
    float scrollSpeedU; // texture units per second
    float scrollSpeedV;
    float scaleU;
    float scaleV;
};

// Stage settings a map kind may keep; the map only stores and copies them.
struct MapStageParameters
{
    DWORD words[4];
    float first[3];
    float second[3];
    DWORD last;
};

// What a kind's Load gets for one texture name.
struct TextureLoadParameters
{
    TextureLoadParameters() : width(0), height(0), count(1), index(0), levelsToSkip(0) {}

    uint32_t width;  // requested, after the size hook
    uint32_t height;
    std::string name; // as the record gives it, without prefix
    int32_t count;    // number of names in the record
    int32_t index;    // position of this name
    int32_t levelsToSkip;
};

// A material's map record, as the loader reads it.
struct TextureMapRecord
{
    TextureMapRecord() : addressModes(0), texCoordChannel(0), width(0), height(0) {}

    uint16_t addressModes;
    uint16_t texCoordChannel;
    uint32_t width;
    uint32_t height;
    std::vector<std::string> textures;
};

// Finds an image's bytes by exact name; false when the table has none.
typedef std::function<bool(const std::string& name, const void** data, uint32_t* size)> TextureImageLookup;

// The scene loader's images of a pack by name.
typedef std::map<std::string, const ScenePack::TextureImage*> TextureImageTable;

// A material's texture map: one texture or an animated sequence, with its
// stage settings and an optional texture transformation.
class Map
{
public:
    // The application's hook that may shrink the requested size of every texture.
    class CTextureSizeModifier
    {
    public:
        virtual ~CTextureSizeModifier() = default;
        virtual void ModifySize(const std::string& name, uint32_t* width, uint32_t* height) = 0;
    };

    Map();
    Map(const Map& other) = default;
    Map& operator=(const Map& other) = default;

    // Brings the texture matrix up to date; the result is not used.
    virtual int Apply(IDirect3DDevice9* device = nullptr, uint16_t stage = 0);
    // Creates a texture of this kind from a file's bytes; null on failure.
    virtual IDirect3DBaseTexture9* Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                        const TextureLoadParameters& parameters) = 0;
    virtual int GetType() const = 0;
    virtual unsigned GetCurrentFrameIndex();
    virtual void SetFrameRate(float rate);
    virtual void SetAnimationTime(float time);
    virtual void SetTextureTransformation(const TextureTransformationParameters& parameters, float startTime);
    virtual TextureTransformationParameters GetTextureTransformation() const;
    virtual void SetStageParameters(const MapStageParameters& parameters);
    virtual void AddTexture(IDirect3DBaseTexture9* texture);
    virtual DWORD GetTexCoordIndex() const;
    virtual ~Map();
    virtual DWORD GetTextureTransformFlags() const;
    virtual IDirect3DBaseTexture9* GetTexture();

    std::string GetName() const { return m_strName; }
    void SetTextureOffset(float u, float v);
    void SetTextureScale(float u, float v);
    void SetAddressModes(D3DTEXTUREADDRESS u, D3DTEXTUREADDRESS v);
    D3DTEXTUREADDRESS GetAddressU() const { return m_AddressU; }
    D3DTEXTUREADDRESS GetAddressV() const { return m_AddressV; }
    void SetTexCoordIndex(uint16_t index);
    void SetFixedFrame(int32_t index) { m_nFixedFrame = index; }
    void ChangeFrameRate(float rate);
    void ClearTextures();
    IDirect3DBaseTexture9* const* GetTextures() const { return m_Textures.empty() ? nullptr : &m_Textures[0]; }
    size_t GetTextureCount() const { return m_Textures.size(); }
    const D3DXMATRIX& GetTextureMatrix() const { return m_TextureMatrix; }
    uint16_t GetAddressFlags() const { return m_nAddressFlags; }
    bool IsNewlyLoaded() const { return m_bNewlyLoaded; }
    bool HasChanged();

    // Loads every name of a scene-file map record (a ScenePack::TextureMap)
    // through the cache, the pack's images and the main storage.
    template <class Record, class ImageTable>
    void LoadTextures(const Record& record, const ImageTable& table, SceneTextureCache* scene,
                      const std::string& prefix)
    {
        LoadRecord(ToRecord(record), MakeLookup(table), scene, prefix);
    }

    // With a companion: loads under the companion's name and, when the texture
    // is new, takes the companion's colour into it.
    template <class Record, class ImageTable>
    void LoadFromScene(const Record& record, const ImageTable& table, SceneTextureCache* scene, Map* companion)
    {
        LoadRecordFromScene(ToRecord(record), MakeLookup(table), scene, companion);
    }

    void LoadRecord(const TextureMapRecord& record, const TextureImageLookup& images, SceneTextureCache* scene,
                    const std::string& prefix);
    void LoadRecordFromScene(const TextureMapRecord& record, const TextureImageLookup& images,
                             SceneTextureCache* scene, Map* companion);

    // Copies the colour of the companion's textures into this map's textures.
    void CombineWith(Map* companion);

    static void SetTextureSizeModifier(CTextureSizeModifier* modifier);
    static CTextureSizeModifier* GetTextureSizeModifier();
    // Returns the previous filter.
    static DWORD SetTextureFilter(DWORD filter);

    template <class Record>
    static TextureMapRecord ToRecord(const Record& record)
    {
        TextureMapRecord result;
        result.addressModes = static_cast<uint16_t>(record.addressmodes());
        result.texCoordChannel = static_cast<uint16_t>(record.texcoordchannel());
        result.width = static_cast<uint32_t>(record.width());
        result.height = static_cast<uint32_t>(record.height());
        for (int i = 0; i < record.texture_size(); ++i)
            result.textures.push_back(record.texture(i));
        return result;
    }

    template <class ImageTable>
    static TextureImageLookup MakeLookup(const ImageTable& table)
    {
        return [&table](const std::string& name, const void** data, uint32_t* size) {
            auto it = table.find(name);
            if (it == table.end() || !Deref(it->second))
                return false;
            const std::string& bytes = Deref(it->second)->data();
            *data = bytes.data();
            *size = static_cast<uint32_t>(bytes.size());
            return true;
        };
    }

protected:
    template <class T>
    static const T* Deref(const T* p)
    {
        return p;
    }
    template <class T>
    static const T* Deref(const T& p)
    {
        return &p;
    }

    std::string m_strName;
    uint16_t m_nTexCoordIndex;
    std::vector<IDirect3DBaseTexture9*> m_Textures;
    CLocalTimer m_AnimationTimer;
    float m_fFrameRate;
    uint16_t m_nAddressFlags;
    D3DTEXTUREADDRESS m_AddressU;
    D3DTEXTUREADDRESS m_AddressV;
    CLocalTimer m_TransformationTimer;
    bool m_bTransformationOn;
    bool m_bStageParametersSet;
    TextureTransformationParameters m_TransformationParameters;
    MapStageParameters m_StageParameters;
    TextureTransformationParameters m_CurrentTransformation;
    float m_fTextureOffsetU;
    float m_fTextureOffsetV;
    float m_fTextureScaleU;
    float m_fTextureScaleV;
    D3DXMATRIX m_TextureMatrix;
    bool m_bNewlyLoaded;
    bool m_bChanged;
    float m_fFramePhase;
    int32_t m_nFixedFrame;
};

// Kind 0 (and 1 to 3 for the materials): a diffuse texture with an alpha byte
// that the material sends as the texture factor's alpha.
class DiffuseMap : public Map
{
public:
    DiffuseMap() : m_nAlpha(255) {}

    IDirect3DBaseTexture9* Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                const TextureLoadParameters& parameters) override;
    int GetType() const override { return MapKind_Diffuse; }

    virtual void SetAlpha(uint8_t alpha) { m_nAlpha = alpha; }
    virtual uint8_t GetAlpha() const { return m_nAlpha; }

protected:
    uint8_t m_nAlpha;
};

// Kind 7: a diffuse texture that carries its own alpha.
class DiffuseAlphaMap : public DiffuseMap
{
public:
    IDirect3DBaseTexture9* Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                const TextureLoadParameters& parameters) override;
    int GetType() const override { return MapKind_DiffuseAlpha; }
};

// Kind 6.
class LightMap : public Map
{
public:
    IDirect3DBaseTexture9* Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                const TextureLoadParameters& parameters) override;
    int GetType() const override { return MapKind_Light; }
};

// Alpha maps ("Alpha" and "EnvAlpha" records) report the stored kind, 5.
class AlphaMap : public Map
{
public:
    AlphaMap() : m_nType(MapKind_Alpha) {}

    IDirect3DBaseTexture9* Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                const TextureLoadParameters& parameters) override;
    int GetType() const override { return m_nType; }

protected:
    int32_t m_nType;
};

// Kind 4: a cube reflection map, or a sphere map without a cube texture.
class EnvironmentMap : public Map
{
public:
    EnvironmentMap();
    EnvironmentMap(const EnvironmentMap& other);
    EnvironmentMap& operator=(const EnvironmentMap& other);
    ~EnvironmentMap() override;

    int Apply(IDirect3DDevice9* device = nullptr, uint16_t stage = 0) override;
    IDirect3DBaseTexture9* Load(IDirect3DDevice9* device, const void* data, uint32_t size,
                                const TextureLoadParameters& parameters) override;
    int GetType() const override { return MapKind_Environment; }
    DWORD GetTexCoordIndex() const override;
    DWORD GetTextureTransformFlags() const override;
    IDirect3DBaseTexture9* GetTexture() override;

    IDirect3DCubeTexture9* GetCubeTexture() const { return m_pCubeTexture; }
    // The map takes a reference of its own, in place of any cube it held.
    void SetCubeTexture(IDirect3DCubeTexture9* cube);
    bool IsCubeComplete() const { return m_bCubeComplete; }
    void SetCubeComplete(bool complete) { m_bCubeComplete = complete; }

protected:
    IDirect3DCubeTexture9* m_pCubeTexture;
    bool m_bCubeComplete;
};

// Kind 9: a diffuse texture projected from the projector camera.
class ProjectionMap : public DiffuseMap
{
public:
    ProjectionMap() : m_fProjectionWidth(1024.0f), m_fProjectionHeight(768.0f) {}

    int Apply(IDirect3DDevice9* device = nullptr, uint16_t stage = 0) override;
    int GetType() const override { return MapKind_Projection; }

    void SetProjectionSize(float width, float height)
    {
        m_fProjectionWidth = width;
        m_fProjectionHeight = height;
    }

protected:
    float m_fProjectionWidth;
    float m_fProjectionHeight;
};

// Mip levels of each kind's textures, set by the application.
extern UINT DiffuseMipLevels;
extern UINT DiffuseAlphaMipLevels;
extern UINT AlphaMipLevels;
extern UINT LightMipLevels;
// Filter of every texture created from memory here.
extern DWORD TextureLoadFilter;

// Creates a managed texture from file bytes, dropping the largest DDS levels
// as the parameters ask; a failed texture of 2048 or more is retried at half size.
IDirect3DTexture9* LoadTextureFromMemory(const void* data, uint32_t size, const TextureLoadParameters& parameters,
                                         UINT mipLevels, D3DFORMAT format);

// A copy of a DXT DDS file without its `levels` largest levels (delete[] it),
// or the data itself when nothing can be skipped. *newSize is the returned size.
const void* SkipDdsMipLevels(const void* data, uint32_t size, int levels, uint32_t* newSize);

// Largest texture edge a file may declare.
const uint32_t MaxTextureFileDimension = 16384;
// Checks the header of a DDS or BMP image (dimensions, level count, sizes against the data)
// before the bytes go to D3DX; other formats pass. False with the reason when it is refused.
bool IsImageHeaderSane(const void* data, uint32_t size, std::string* reason);

bool IsTextureFormatSupported(IDirect3DDevice9* device, D3DFORMAT format, bool refresh);
D3DFORMAT ChooseAlphaTextureFormat(IDirect3DDevice9* device);
D3DFORMAT ChooseDiffuseAlphaTextureFormat(IDirect3DDevice9* device);
D3DFORMAT ChooseOpaqueTextureFormat(IDirect3DDevice9* device);
D3DFORMAT ChooseLightTextureFormat(IDirect3DDevice9* device);

// Alpha of every level from the mean of the raw colour fields; with the
// threshold, 0 below 5 and full elsewhere.
void MakeAlphaFromLuminance(IDirect3DTexture9* texture, bool threshold);

// The environment maps' cubes by map name; null when there is none.
IDirect3DCubeTexture9* GetCubeTexture(const std::string& name);
// Releases the cubes of that table (the references they keep on their device).
void ReleaseCubeTextures();

// The total bytes of registered textures, for diagnostics.
class CResourceManager : public singleton<CResourceManager>
{
public:
    CResourceManager() : m_nTotalBytes(0) {}

    // The name is not used.
    void AddTexture(const char* name, IDirect3DBaseTexture9* texture);
    uint32_t GetTotalBytes() const { return m_nTotalBytes; }

private:
    uint32_t m_nTotalBytes;
};
