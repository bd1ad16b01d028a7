/*
 * Maps scene map type names to map kinds and effect entry names, keeps a global per-kind enable
 * switch, and fills a MaterialEffect's maps from a scene material record. The same kind index is
 * used by the name table, by GetMap and by the map entry list. This lets LoadMaps load into the
 * member that GetMap returns and set the used flag on the entry that effect searches read.
 */
#include <Engine/Effect/Material.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/Log.h>

#include "Scene.pb.h"

#include <map>

namespace
{
// typeName is matched against scene records; entryName is the prefix under which effects name the
// map's variables.
struct KindName
{
    const char* typeName;
    const char* entryName;
};

// Indexed by map kind. DiffuseAlpha shares the entry name Diffuse, so effects treat it as the
// diffuse map.
const KindName s_Kinds[MaterialMapKindCount] = {
    {"Diffuse", "Diffuse"},
    {"Diffuse2", "Diffuse2"},
    {"Diffuse3", "Diffuse3"},
    {"Bump", "Bump"},
    {"Environment", "Environment"},
    {"Alpha", "Alpha"},
    {"Light", "Light"},
    {"DiffuseAlpha", "Diffuse"},
    {"EnvAlpha", "EnvironmentAlpha"},
    {"Projection", "Projection"},
    {"Specular", "Specular"},
};

// Function-local static, so the table exists on first use no matter when a caller runs.
std::map<int, bool>& KindSwitch()
{
    static std::map<int, bool> table;
    return table;
}
} // namespace

// Linear search. Names not found in the table give MapKind_Unknown.
int MapKindFromTypeName(const std::string& typeName)
{
    for (int kind = 0; kind < MaterialMapKindCount; ++kind)
    {
        if (typeName == s_Kinds[kind].typeName)
            return kind;
    }
    return MapKind_Unknown;
}

const char* GetMapEntryName(int kind)
{
    return kind >= 0 && kind < MaterialMapKindCount ? s_Kinds[kind].entryName : "";
}

void SetMapKindEnabled(int kind, bool enabled)
{
    KindSwitch()[kind] = enabled;
}

// Kinds that were never set default to enabled, so only kinds explicitly disabled are skipped.
bool IsMapKindEnabled(int kind)
{
    auto it = KindSwitch().find(kind);
    return it == KindSwitch().end() || it->second;
}

// The const_cast lets const callers obtain a writable Map pointer. Unknown kinds give null.
Map* MaterialEffect::GetMap(int kind) const
{
    MaterialEffect* self = const_cast<MaterialEffect*>(this);
    switch (kind)
    {
    case MapKind_Diffuse:
        return &self->m_DiffuseMap;
    case MapKind_Diffuse2:
        return &self->m_Diffuse2Map;
    case MapKind_Diffuse3:
        return &self->m_Diffuse3Map;
    case MapKind_Bump:
        return &self->m_BumpMap;
    case MapKind_Environment:
        return &self->m_EnvironmentMap;
    case MapKind_Alpha:
        return &self->m_AlphaMap;
    case MapKind_Light:
        return &self->m_LightMap;
    case MapKind_DiffuseAlpha:
        return &self->m_DiffuseAlphaMap;
    case MapKind_EnvAlpha:
        return &self->m_EnvAlphaMap;
    case MapKind_Projection:
        return &self->m_ProjectionMap;
    case MapKind_Specular:
        return &self->m_SpecularMap;
    default:
        return nullptr;
    }
}

// Entries are indexed by kind and point at this object's map members, so the list must be rebuilt
// after entries are copied from another object.
void MaterialEffect::BuildMapList()
{
    m_MapEntries.resize(MaterialMapKindCount);
    for (int kind = 0; kind < MaterialMapKindCount; ++kind)
    {
        m_MapEntries[kind].m_name = s_Kinds[kind].entryName;
        m_MapEntries[kind].m_pMap = GetMap(kind);
    }
}

// Loads each enabled map record into the map for its kind and marks the entry used when textures
// were loaded. Records are handled in order, so an Alpha record is merged into the diffuse map
// only if a Diffuse record came before it.
void MaterialEffect::LoadMaps(const ScenePack::Material& record, const TextureImageTable& images,
                              SceneTextureCache* scene)
{
    for (int i = 0; i < record.texturemap_size(); ++i)
    {
        const ScenePack::TextureMap& mapRecord = record.texturemap(i);
        const int kind = MapKindFromTypeName(mapRecord.typename_());
        if (!IsMapKindEnabled(kind))
            continue;

        switch (kind)
        {
        case MapKind_Diffuse:
        case MapKind_Diffuse2:
        case MapKind_Diffuse3:
        case MapKind_Bump:
        case MapKind_Light:
        case MapKind_EnvAlpha:
        {
            Map* map = GetMap(kind);
            map->LoadTextures(mapRecord, images, scene, std::string());
            m_MapEntries[kind].m_bUsed = map->GetTextureCount() > 0;
            break;
        }
        case MapKind_Environment:
            m_EnvironmentMap.LoadTextures(mapRecord, images, scene, std::string());
            // The environment entry also counts as used when the map holds a texture even though
            // its texture count is zero.
            m_MapEntries[kind].m_bUsed = m_EnvironmentMap.GetTextureCount() > 0 || m_EnvironmentMap.GetTexture();
            break;
        case MapKind_Alpha:
            // When the diffuse map is used and bit value 2 is set in its address flags, the alpha
            // texture is combined into the DiffuseAlpha map. The plain Diffuse entry is then
            // switched off, so effects see a single diffuse map.
            if (m_MapEntries[MapKind_Diffuse].m_bUsed && (m_DiffuseMap.GetAddressFlags() & 2))
            {
                // The alpha texture goes into the diffuse texture.
                m_DiffuseAlphaMap.LoadFromScene(mapRecord, images, scene, &m_DiffuseMap);
                m_MapEntries[MapKind_Diffuse].m_bUsed = false;
                m_MapEntries[MapKind_DiffuseAlpha].m_bUsed = m_DiffuseAlphaMap.GetTextureCount() > 0;
            }
            else
            {
                m_AlphaMap.LoadTextures(mapRecord, images, scene, std::string());
                m_MapEntries[kind].m_bUsed = m_AlphaMap.GetTextureCount() > 0;
            }
            break;
        case MapKind_DiffuseAlpha:
            m_DiffuseAlphaMap.LoadFromScene(mapRecord, images, scene, nullptr);
            m_MapEntries[kind].m_bUsed = m_DiffuseAlphaMap.GetTextureCount() > 0;
            break;
        // Kinds without a case, Projection and Specular included, are logged as unknown and left
        // unused.
        default:
            PrintToLog(&g_Log, "ERROR: material %s, unknown map id %s\n", OwnerName(),
                       mapRecord.typename_().c_str());
            break;
        }
    }
}
