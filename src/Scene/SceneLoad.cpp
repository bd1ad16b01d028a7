/*
 * Reads a scene pack, a protocol buffer message held in engine storage, and builds scene objects
 * from it. StorageFileInputStream feeds the storage file to protobuf in buffer-sized chunks.
 * ParseSceneFile parses the whole pack into m_PackCache and records the element count used for
 * progress. LoadPack parses on demand when no pack is cached, mounts a loose-texture folder for
 * the load, creates materials, lights, geometry and cameras, links each object to its parent while
 * refusing cycles, adds them to the scene and drops the cached pack. Both public wrappers catch
 * out-of-memory failures and discard the cache entry.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <unordered_map>

#include <google/protobuf/io/coded_stream.h>

#include "Engine/Camera.h"
#include "Engine/GeomObject.h"
#include "Engine/ImageTexture.h"
#include "Engine/Light.h"
#include "Engine/Log.h"
#include "Engine/Material.h"
#include "Engine/Scene.h"
#include "Engine/SceneLoading.h"
#include "Engine/Storage.h"
#include "Scene.pb.h"

// m_nBytesLeft starts at the file size and bounds every read.
StorageFileInputStream::StorageFileInputStream(Storage::IStorageFile* file)
    : m_pFile(file), m_Buffer(BufferSize, 0), m_nByteCount(0), m_nBytesLeft(file->GetSize())
{
}

StorageFileInputStream::~StorageFileInputStream() = default;

bool StorageFileInputStream::Next(const void** data, int* size)
{
    if (m_nBytesLeft == 0)
        return false;
    const uint32_t wanted = std::min<uint32_t>(BufferSize, m_nBytesLeft);
    const uint32_t before = m_pFile->Tell();
    m_pFile->Read(m_Buffer.data(), wanted);
    const uint32_t after = m_pFile->Tell();
    // The bytes delivered are measured by how far Tell moved, capped to the request. With 100
    // wanted and Tell moving by 60, 60 bytes are returned and the stream ends after them.
    const uint32_t got = after > before ? std::min(after - before, wanted) : 0;
    if (got == 0)
    {
        // Nothing more arrives from the file.
        m_nBytesLeft = 0;
        return false;
    }
    // A short read ends the stream after what arrived.
    m_nBytesLeft = got < wanted ? 0 : m_nBytesLeft - got;
    m_nByteCount += got;
    *data = m_Buffer.data();
    *size = static_cast<int>(got);
    return true;
}

void StorageFileInputStream::BackUp(int count)
{
    if (count <= 0)
        return;
    // protobuf hands back the tail of the last buffer, and seeking back makes the next Next read
    // those bytes again. count must not exceed the size last returned.
    m_pFile->Seek(m_pFile->Tell() - static_cast<uint32_t>(count));
    m_nByteCount -= count;
    m_nBytesLeft += count;
}

bool StorageFileInputStream::Skip(int count)
{
    // Skipping to exactly the end, or past it, returns false and moves nothing.
    if (count < 0 || static_cast<uint32_t>(count) >= m_nBytesLeft)
        return false;
    m_pFile->Seek(m_pFile->Tell() + static_cast<uint32_t>(count));
    m_nByteCount += count;
    m_nBytesLeft -= count;
    return true;
}

namespace
{
BYTE ColorByte(float value)
{
    if (value >= 1.0f)
        return 255;
    if (value <= 0.0f)
        return 0;
    // Rounds to the nearest value: 0.5 gives 127.5 + 0.5, stored as 128.
    return static_cast<BYTE>(value * 255.0f + 0.5f);
}

// The top of each tree that the links of one pack have built so far, found with path
// halving, so that checking every link for a cycle takes about linear time however deep
// the pack nests. Objects outside the pack are tops of their own.
class CLinkedTrees
{
public:
    // A link from the object (still a top) to the parent closes a cycle when the parent's
    // tree is the object's own.
    bool WouldCycle(Object* object, Object* parent) { return Top(parent) == object; }
    void Link(Object* object, Object* parent) { m_Up[object] = parent; }

private:
    // Uses path halving: each step points the entry at its grandparent before moving on. For a->b,
    // b->c, c->d with d unlinked, Top(a) rewrites a's entry to c and then returns d.
    Object* Top(Object* object)
    {
        for (;;)
        {
            auto up = m_Up.find(object);
            if (up == m_Up.end())
                return object;
            auto upper = m_Up.find(up->second);
            if (upper != m_Up.end())
                up->second = upper->second;
            object = up->second;
        }
    }
    std::unordered_map<Object*, Object*> m_Up;
};
} // namespace

int Scene::ParseSceneFile(const std::string& name)
{
    try
    {
        return ParsePack(name);
    }
    catch (const std::bad_alloc&)
    {
        // Out of memory drops any cache entry under this name and sets the count to zero, so there
        // is nothing to load.
        PrintToLog(&g_Log, "FAILED to parse scene file: %s, out of memory\n", name.c_str());
        m_PackCache.erase(name);
        m_nElementTotal = 0;
        return 0;
    }
}

int Scene::ParsePack(const std::string& name)
{
    Storage::CMainStorage* storage = GetMainStorage();
    Storage::IStorageFile* file = storage->OpenFile(name.c_str());
    m_nElementTotal = 0;
    // With no file there is no cache entry; LoadPack then finds a null entry and fails.
    if (!file)
        return 0;

    const uint32_t size = file->GetSize();
    std::unique_ptr<ScenePack::Scene> pack(new ScenePack::Scene());
    {
        StorageFileInputStream stream(file);
        google::protobuf::io::CodedInputStream coded(&stream);
        // Caps the bytes the coded stream will read; a longer pack fails the parse.
        coded.SetTotalBytesLimit(671088640);
        // A failed parse is only logged: whatever was read is still counted and cached.
        if (!pack->ParseFromCodedStream(&coded))
            PrintToLog(&g_Log, "FAILED to parse scene file: %s\n", name.c_str());
    }
    // The stream is gone by this point, so the file is closed after its last read.
    storage->CloseFile(file);

    m_nElementTotal = pack->textureimage_size() + pack->material_size() + pack->geomobject_size() +
                      pack->camera_size() + pack->light_size();
    // Loaded as it is, but an empty scene would only show black frames.
    if (m_nElementTotal == 0)
        PrintToLog(&g_Log, "Error: Scene file %s holds nothing to load (%u bytes, no images, materials, objects, "
                   "cameras or lights)\n", name.c_str(), static_cast<unsigned>(size));
    m_PackCache[name] = std::move(pack);
    return m_nElementTotal;
}

void Scene::Load(const std::string& name, CLoadingProgressHandler* handler)
{
    try
    {
        LoadPack(name, handler);
    }
    catch (const std::bad_alloc&)
    {
        PrintToLog(&g_Log, "FAILED to load scene file: %s, out of memory\n", name.c_str());
        m_PackCache.erase(name);
    }
}

void Scene::LoadPack(const std::string& name, CLoadingProgressHandler* handler)
{
    m_strFileName = name;
    if (m_strMainPackName.empty())
        m_strMainPackName = name;

    // The loose-texture folder beside the pack, searchable for the length of the load.
    std::unique_ptr<Storage::CDiskStorage> folder;
    {
        // The stem drops an extension only when the dot comes after the last slash.
        // "levels/town.pack" looks for "levels/town.textures", while "data.v2/town" looks for
        // "data.v2/town.textures".
        const size_t dot = name.find_last_of('.');
        const size_t slash = name.find_last_of("/\\");
        const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                                     ? name.substr(0, dot)
                                     : name;
        const std::string folderName = stem + ".textures";
        const DWORD attributes = GetFileAttributesA(folderName.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            folder.reset(new Storage::CDiskStorage());
            folder->SetRoot(folderName.c_str());
            GetMainStorage()->AddStorage(folder.get(), false);
        }
    }
    // Declared after folder, so on any exit, early return or exception included, the folder is
    // taken out of storage before the pointer frees it.
    struct Unmount
    {
        std::unique_ptr<Storage::CDiskStorage>& folder;
        ~Unmount()
        {
            if (folder)
                GetMainStorage()->RemoveStorage(folder.get());
        }
    } unmount{folder};

    if (m_PackCache.find(name) == m_PackCache.end())
        ParseSceneFile(name);
    // operator[] inserts a null entry when parsing stored nothing, and the check below reports it.
    std::unique_ptr<ScenePack::Scene>& entry = m_PackCache[name];
    if (!entry)
    {
        PrintToLog(&g_Log, "FAILED to load scene file: %s\n", name.c_str());
        return;
    }
    const ScenePack::Scene& pack = *entry;

    // Reports the count before raising it, so the first call reports 0 of m_nElementTotal.
    int progress = 0;
    auto step = [&]() {
        if (handler)
            handler->OnProgress(progress, m_nElementTotal);
        ++progress;
    };

    TextureImageTable images;
    // These pointers point into the cached pack, which stays alive until the erase at the end of
    // the load.
    std::vector<std::pair<const void*, uint32_t>> imageBytes;
    for (const ScenePack::TextureImage& image : pack.textureimage())
    {
        images[image.name()] = &image;
        imageBytes.emplace_back(image.data().data(), static_cast<uint32_t>(image.data().size()));
        step();
    }

    {
        // The materials load their textures: the pack's JPEG and PNG images are decoded on other threads
        // meanwhile.
        CImagePrefetch prefetch(imageBytes);
        for (const ScenePack::Material& record : pack.material())
        {
            Material* material = nullptr;
            try
            {
                material = new Material(record, images, this);
            }
            catch (const nlohmann::json::exception& error)
            {
                // The material is still wanted by its meshes: load it without its metadata.
                PrintToLog(&g_Log, "Error: material %s, invalid metadata: %s\n", record.name().c_str(), error.what());
                ScenePack::Material withoutMetadata(record);
                withoutMetadata.clear_metadata();
                material = new Material(withoutMetadata, images, this);
            }
            AddMaterial(material);
            step();
        }
    }

    bool hasEnvironment = pack.has_environment();
    bool hasAmbient = false;
    std::set<std::string> ambientExcluded;
    D3DCOLOR ambient = D3DCOLOR_ARGB(255, 0, 0, 0);
    if (hasEnvironment)
    {
        const ScenePack::Environment& environment = pack.environment();
        hasAmbient = environment.has_ambient();
        if (hasAmbient)
        {
            const ScenePack::Color& color = environment.ambient();
            ambient = D3DCOLOR_ARGB(255, ColorByte(color.r()), ColorByte(color.g()), ColorByte(color.b()));
        }
        else
            PrintToLog(&g_Log, "Scene file %s: environment without ambient colour, using black\n", name.c_str());
        // At most 65535 names are read from the exclusion list.
        const int excluded = std::min(environment.ambientexcludedobject_size(), 65535);
        for (int i = 0; i < excluded; ++i)
            ambientExcluded.insert(environment.ambientexcludedobject(i));
        // Without an environment, the scene's ambient colour is left as it was.
        m_AmbientColor = ambient;
    }

    // Objects of this pack by name; equal names keep their order of entry. Those not yet
    // linked into the scene go with a failed load.
    std::multimap<std::string, Object*> table;
    // Runs on every exit. After the linking loop has passed each object to AddChild, none should
    // be without a parent. An exception before that frees the objects made so far, and clears the
    // active camera if it was one of them.
    struct TUnlinked
    {
        Scene& scene;
        std::multimap<std::string, Object*>& table;
        ~TUnlinked()
        {
            for (auto& item : table)
                if (!item.second->GetParent())
                {
                    if (scene.m_pActiveCamera == item.second)
                        scene.m_pActiveCamera = nullptr;
                    delete item.second;
                }
        }
    } unlinked{*this, table};
    std::vector<Light*> lights;
    for (const ScenePack::Light& record : pack.light())
    {
        Light* light = new Light(record);
        table.emplace(light->GetName(), light);
        lights.push_back(light);
        step();
    }

    for (const ScenePack::GeomObject& record : pack.geomobject())
    {
        GeomObject* object = new GeomObject(record, this);
        // With an environment, every object gets the ambient colour except names on the exclusion
        // list when an ambient colour is given. With no ambient colour, every object gets black,
        // excluded or not.
        if (hasEnvironment && !(hasAmbient && ambientExcluded.count(object->GetName())))
            object->SetAmbientColor(ambient);
        for (Light* light : lights)
            if (std::find(light->m_ExcludedObjects.begin(), light->m_ExcludedObjects.end(), object->GetName()) !=
                light->m_ExcludedObjects.end())
                object->AddExcludedLight(light);
        table.emplace(object->GetName(), object);
        step();
    }

    for (const ScenePack::Camera& record : pack.camera())
    {
        Camera* camera = new Camera(record);
        table.emplace(camera->GetName(), camera);
        step();
        // The first camera loaded becomes active only if no camera is active yet.
        if (!m_pActiveCamera)
            m_pActiveCamera = camera;
    }

    CLinkedTrees trees;
    // Objects are linked in name order. A parent is looked up first in this pack, then in the
    // scene; if neither has it, the root is used.
    for (auto& item : table)
    {
        Object* object = item.second;
        const std::string& parentName = object->GetParentName();
        Object* parent = nullptr;
        auto inPack = table.find(parentName);
        if (inPack != table.end())
            parent = inPack->second;
        else
        {
            auto inScene = m_Objects.find(parentName);
            if (inScene != m_Objects.end() && inScene->second)
                parent = inScene->second;
        }
        if (!parent)
            parent = m_pRoot;
        // WouldCycle catches a link when the parent's tree top is the object itself. With A under
        // B and B under A, A links to B first; for B, Top(A) is B, so B goes under the root. An
        // object naming itself as parent goes there too.
        if (trees.WouldCycle(object, parent))
        {
            PrintToLog(&g_Log, "Object %s: parent %s would form a cycle, linked under the root\n",
                object->GetName().c_str(), parentName.c_str());
            parent = m_pRoot;
        }
        trees.Link(object, parent);
        parent->AddChild(object);
        // AddChild comes first, so AddObject sees a parent and does not hang the object under the
        // root again.
        AddObject(object);
    }

    // The parsed pack is dropped once used, so loading the same name again parses the file again.
    m_PackCache.erase(name);
    m_pRoot->UpdateHierarchy();
}
