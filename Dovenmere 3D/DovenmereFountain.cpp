// The fountain: the shader-lit water or its plain fallback by water quality, and the streams and
// basins whose water textures scroll and turn at speeds from tuning.
#include "Dovenmere.h"

#include <Engine/DXUtil.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>
#include <Engine/TuningControl.h>

#include <algorithm>
#include <vector>


// Stores the value in one field of the stream's record, then hands the whole record to the map, so
// the map sees every field at once. With no map, the value is only stored.
void ApplyTextureTransformationValue(TextureTransformationParameters* record, Map* map, float* field, float value)
{
    *field = value;
    if (map)
        map->SetTextureTransformation(*record, 0.0f);
}

void CDovenmere::InitFountain()
{
    if (!m_pMainScene)
        return;
    const char* dropped = "Water_fountain01";
    // Nonzero water quality sets up the shader water on "Water_fountain01" and drops
    // "Water_fountain02". Quality 0 drops "Water_fountain01" instead and keeps the other.
    if (m_nWaterQuality != 0)
    {
        m_pFountainObject = m_pMainScene->GetGeomObject("Water_fountain01");
        Material* water = nullptr;
        if (m_pFountainObject && m_pFountainObject->GetNumMeshes() > 0 && m_pFountainObject->GetMesh(0))
            water = m_pFountainObject->GetMesh(0)->GetMaterial();
        if (water)
        {
            for (int kind : {MapKind_Bump, MapKind_Environment, MapKind_Specular, MapKind_Projection})
                water->SetMapUsed(kind, true);
            // The reference writes the new cube texture back into slot 2 of the array. Any texture
            // already there is released first, so calling this again does not hold the old one.
            IDirect3DCubeTexture9*& environment = m_pEnvironmentTextures[2];
            if (environment)
                environment->Release();
            environment = DXUtil::LoadCubeTextureFromStorage("Environment_fountain.dds");
            // The water set-up's textures; a missing one adds no frame to the map.
            if (m_pBumpTexture)
                water->GetMap(MapKind_Bump)->AddTexture(m_pBumpTexture);
            water->SetMapCubeTexture(MapKind_Environment, environment);
            water->SetMapCubeTexture(MapKind_Specular, m_pEnvironmentTextures[3]);
            // Only a projector places the pond's reflection on the water: without one (no projection
            // shadows) the map has no picture to give, and the water no projected term.
            // The map follows the target through device resets (SetFountainReflection).
            m_pFountainReflection = nullptr;
            m_bFountainShowsReflection = g_pProjectorCamera != nullptr;
            if (m_bFountainShowsReflection)
                SetFountainReflection(m_ReflectionTarget.IsValid() ? m_ReflectionTarget.GetTexture() : nullptr);
            water->SetEffectNameTemplate("FountainWater");
        }
        dropped = "Water_fountain02";
    }
    // The dropped object is taken out of the scene but kept in m_pDroppedFountainWater rather than
    // deleted.
    if (Object* object = m_pMainScene->FindObject(dropped, 3))
    {
        m_pMainScene->RemoveObject(object);
        m_pDroppedFountainWater = object;
    }
    InitFountainStreams();
}

// Rebuilds the projection map's texture list: it copies the list, removes the previous reflection,
// adds back the rest in order and appends the new texture. For example, [A, old, B] with new R
// becomes [A, B, R]. A null texture only removes.
void CDovenmere::SetFountainReflection(IDirect3DTexture9* texture)
{
    Material* water = nullptr;
    if (m_pFountainObject && m_pFountainObject->GetNumMeshes() > 0 && m_pFountainObject->GetMesh(0))
        water = m_pFountainObject->GetMesh(0)->GetMaterial();
    Map* map = water ? water->GetMap(MapKind_Projection) : nullptr;
    if (!map)
    {
        m_pFountainReflection = nullptr;
        return;
    }
    // The map's other textures stay, in their order.
    std::vector<IDirect3DBaseTexture9*> textures;
    if (map->GetTextureCount())
        textures.assign(map->GetTextures(), map->GetTextures() + map->GetTextureCount());
    textures.erase(std::remove(textures.begin(), textures.end(), m_pFountainReflection), textures.end());
    map->ClearTextures();
    for (IDirect3DBaseTexture9* other : textures)
        map->AddTexture(other);
    if (texture)
        map->AddTexture(texture);
    m_pFountainReflection = texture;
}

void CDovenmere::InitFountainStreams()
{
    struct Stream
    {
        const char* material;
        const char* path;
        // A pointer to member picks which field the tuning drives: vertical scroll for the
        // streams, rotation for the flat basins. A centre of 0.5 turns the basins about the
        // texture's middle.
        float TextureTransformationParameters::*field;
        float centre;
    };
    static const Stream streams[] = {
        {"Fontan_water 01", "Fountain.Streams.Stream01_speed", &TextureTransformationParameters::scrollSpeedV, 0.0f},
        {"Fontan_water 02", "Fountain.Streams.Stream02_speed", &TextureTransformationParameters::scrollSpeedV, 0.0f},
        {"Fontan_flat_water 01", "Fountain.Streams.Water01_rot_speed", &TextureTransformationParameters::rotationSpeed,
         0.5f},
        {"Fontan_flat_water 02", "Fountain.Streams.Water02_rot_speed", &TextureTransformationParameters::rotationSpeed,
         0.5f},
    };
    Material* materials[4] = {};
    for (int i = 0; i < 4; ++i)
        materials[i] = m_pMainScene ? m_pMainScene->GetMaterial(streams[i].material) : nullptr;
    // The links keep the records' addresses: the list never grows past its capacity.
    if (m_StreamTransformations.capacity() < 10)
        m_StreamTransformations.reserve(10);
    for (int i = 0; i < 4; ++i)
    {
        const Stream& stream = streams[i];
        Material* material = materials[i];
        // Once the list reaches its capacity, further streams are skipped. For example, a third
        // call with 8 records stored adds only two more.
        if (!material || m_StreamTransformations.size() >= m_StreamTransformations.capacity())
        {
            if (!material)
                PrintToLog(&g_Log, "Failed to find material %s\n", stream.material);
            continue;
        }
        m_StreamTransformations.emplace_back();
        TextureTransformationParameters* record = &m_StreamTransformations.back();
        record->rotationCenterU = stream.centre;
        record->rotationCenterV = stream.centre;
        float* field = &(record->*stream.field);
        for (int kind : {MapKind_Diffuse, MapKind_Alpha})
        {
            Map* map = material->GetMap(kind);
            // Each stream path gets two links, one for the diffuse map and one for the alpha map.
            // Both share the same record and field, so one tuning change writes the field twice
            // and updates both maps.
            m_Tuning.AddParameterLink(stream.path, [record, map, field](float value) {
                ApplyTextureTransformationValue(record, map, field, value);
            });
        }
    }
}
