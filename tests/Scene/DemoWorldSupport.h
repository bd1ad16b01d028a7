#pragma once

// Reading the world from the test program's resources, and stand-in effects for the map sets
// whose effect description the library does not hold yet.
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/EngineHelpers.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "MemoryStorage.h"
#include "Scene.pb.h"

inline std::string ReadStorageFile(const char* name)
{
    Storage::IStorageFile* file = GetMainStorage()->OpenFile(name);
    if (!file)
        return std::string();
    std::string bytes(file->GetSize(), '\0');
    if (!bytes.empty())
        file->Read(&bytes[0], file->GetSize());
    GetMainStorage()->CloseFile(file);
    return bytes;
}

// The effect names of a material's maps, as the material's effect choice sees them.
inline std::vector<std::string> MapNames(const ScenePack::Material& record)
{
    std::vector<std::string> names;
    for (const ScenePack::TextureMap& map : record.texturemap())
        names.push_back(GetMapEntryName(MapKindFromTypeName(map.typename_())));
    std::sort(names.begin(), names.end());
    return names;
}

// Stand-in descriptions for map sets whose effect the library does not hold yet: a copy of the
// diffuse (with light map or alpha map where the set has one) description under the set's
// condition. Sets with a real description keep it.
class CStandInEffects
{
public:
    void AddMissing(const std::string& packName)
    {
        ScenePack::Scene pack;
        const std::string bytes = ReadStorageFile(packName.c_str());
        ASSERT_TRUE(pack.ParseFromString(bytes)) << packName;
        std::set<std::vector<std::string>> sets;
        for (const ScenePack::Material& record : pack.material())
            sets.insert(MapNames(record));
        EffectManager* manager = EffectManager::GetInstance(GetMainStorage());
        for (const std::vector<std::string>& set : sets)
        {
            if (manager->FindEffect(set, "Basic.*"))
                continue;
            const bool light = std::count(set.begin(), set.end(), "Light") != 0;
            const bool alpha = std::count(set.begin(), set.end(), "Alpha") != 0;
            std::string text = ReadStorageFile(light ? (alpha ? "DIFFUSEALPHALIGHT.XML" : "DIFFUSELIGHT.XML")
                                                     : (alpha ? "DIFFUSEALPHA.XML" : "DIFFUSE.XML"));
            ASSERT_FALSE(text.empty());
            std::string name = "BasicStandIn", condition = "<Condition>";
            for (const std::string& map : set)
            {
                name += map;
                condition += "<Texture>" + map + "</Texture>";
            }
            condition += "</Condition>";
            // The first "<Name>Basic<letters></Name>" renamed, every condition block replaced.
            for (size_t at = text.find("<Name>Basic"); at != std::string::npos; at = text.find("<Name>Basic", at + 1))
            {
                size_t end = at + 11;
                while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])))
                    ++end;
                if (text.compare(end, 7, "</Name>") == 0)
                {
                    text.replace(at, end + 7 - at, "<Name>" + name + "</Name>");
                    break;
                }
            }
            for (size_t at = text.find("<Condition>"); at != std::string::npos; at = text.find("<Condition>", at))
            {
                const size_t end = text.find("</Condition>", at);
                if (end == std::string::npos)
                    break;
                text.replace(at, end + 12 - at, condition);
                at += condition.size();
            }
            m_Storage.Add("STANDIN_" + std::to_string(m_nCount++) + ".XML", text);
            m_Sets.push_back(set);
        }
    }
    // From here on the effect manager lists the stand-ins after the program's own descriptions.
    void Mount()
    {
        EffectManager::DeleteInstance();
        GetMainStorage()->AddStorage(&m_Storage, false);
    }
    ~CStandInEffects()
    {
        EffectManager::DeleteInstance();
        GetMainStorage()->RemoveStorage(&m_Storage);
    }
    const std::vector<std::vector<std::string>>& GetSets() const { return m_Sets; }

private:
    CTestMemoryStorage m_Storage;
    std::vector<std::vector<std::string>> m_Sets;
    int m_nCount = 0;
};

