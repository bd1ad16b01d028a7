#pragma once

#include <d3d9.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Engine/BoundedRegex.h>
#include <Engine/Effect/EffectUpdate.h>
#include <Engine/RenderQueue.h>
#include <Engine/TexMap.h>

class Camera;
class CLightList;
class COccluderManager;
class COctreeManager;
class GeomObject;
class Light;
class Material;
class Object;
class TuningControl;

namespace ScenePack
{
class Scene;
}

// The camera that the noise-deformation modifier measures its fade from; set by Scene::Render.
extern Camera* g_pNoiseCamera;

// True for a geometry object (kind 0).
bool IsGeomObject(Object* object);

// A forward range over a scene's object map: the objects whose whole name matches a pattern
// (and, for geometry objects, whose kind is 0), in name order. The map must not change while
// the range is walked.
template <class T, bool GeomOnly>
class ObjectPatternRange
{
public:
    typedef std::map<std::string, Object*> Map;

    class iterator
    {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef T* value_type;
        typedef std::ptrdiff_t difference_type;
        typedef T* const* pointer;
        typedef T* reference;

        iterator(Map::const_iterator at, Map::const_iterator end, const CBoundedRegex* pattern)
            : m_At(at), m_End(end), m_pPattern(pattern)
        {
            Skip();
        }
        T* operator*() const { return static_cast<T*>(m_At->second); }
        iterator& operator++()
        {
            ++m_At;
            Skip();
            return *this;
        }
        iterator operator++(int)
        {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& other) const { return m_At == other.m_At; }
        bool operator!=(const iterator& other) const { return m_At != other.m_At; }

    private:
        void Skip();

        Map::const_iterator m_At;
        Map::const_iterator m_End;
        const CBoundedRegex* m_pPattern;
    };

    ObjectPatternRange(const Map& objects, const std::string& pattern)
        : m_Objects(objects), m_pPattern(std::make_shared<CBoundedRegex>(pattern))
    {
    }
    iterator begin() const { return iterator(m_Objects.begin(), m_Objects.end(), m_pPattern.get()); }
    iterator end() const { return iterator(m_Objects.end(), m_Objects.end(), m_pPattern.get()); }

private:
    const Map& m_Objects;
    std::shared_ptr<CBoundedRegex> m_pPattern;
};

// The loaded scene: its objects by unique name under the root "SceneRoot", its materials and
// textures, lights, render queue and culling, drawn through the active camera.
// A copy of the name with every blank and "." replaced by "_", for tuning paths.
std::string MakeTuningName(const std::string& name);

class Scene : public EffectUpdateObserver, public SceneTextureCache
{
public:
    typedef std::map<std::string, Object*> ObjectMap;
    typedef std::map<std::string, Material*> MaterialMap;
    typedef ObjectPatternRange<Object, false> ObjectRange;
    typedef ObjectPatternRange<GeomObject, true> GeomObjectRange;
    typedef std::function<void(Object*, void*)> ObjectCallback;

    // Told after every element of a load: the elements done before it and the total.
    class CLoadingProgressHandler
    {
    public:
        virtual ~CLoadingProgressHandler() = default;
        virtual int OnProgress(int done, int total) = 0;
    };

    explicit Scene(IDirect3DDevice9* device);
    ~Scene() override;

    // Reads a pack into the pack cache; its element count, 0 when it cannot be opened or
    // read (out of memory included, logged).
    int ParseSceneFile(const std::string& name);
    // Builds the materials, lights, geometry objects and cameras of a pack and links them. A pack
    // that runs out of memory is logged and left where it failed.
    void Load(const std::string& name, CLoadingProgressHandler* handler);
    const std::string& GetFileName() const { return m_strFileName; }
    const std::string& GetMainPackName() const { return m_strMainPackName; }
    int GetElementTotal() const { return m_nElementTotal; }
    bool IsPackCached(const std::string& name) const { return m_PackCache.count(name) != 0; }

    void OnEffectsUpdated(std::weak_ptr<Effect> updatedEffect) override;

    // Links the lights and materials to tuning values under the prefix ("Scene.").
    void RegisterTuning(TuningControl* tuning, const std::string& prefix);
    void BindLightVariables(const std::string& prefix, TuningControl* tuning);
    void BindMaterialVariables(const std::string& prefix, TuningControl* tuning);
    TuningControl* GetTuning() const { return m_pTuning; }

    // Takes ownership of an object with a new name. An object whose name is taken is refused:
    // it is unlinked from its parent and kept, unused, until the scene is destroyed.
    void AddObject(Object* object);
    // Gives the object back to the caller; it stays in the hierarchy and its light in the lists.
    void RemoveObject(Object* object);

    GeomObject* GetGeomObject(const std::string& name);
    Camera* GetCamera(const std::string& name);
    // kind: 0 geometry object, 1 light, 2 camera, 3 any.
    Object* FindObject(const std::string& name, int kind);
    Material* GetMaterial(const std::string& name);
    // Takes ownership of the material under its name. A material that loses its name to it is
    // kept, unused, until the scene is destroyed: objects loaded earlier may still draw with it.
    void AddMaterial(Material* material);

    // Patterns are ECMAScript regular expressions over the whole name; walks in name order.
    void ForEachObjectMatching(const std::string& pattern, const ObjectCallback& callback, void* data);
    ObjectRange GetObjects(const std::string& pattern) const { return ObjectRange(m_Objects, pattern); }
    GeomObjectRange GetGeomObjects(const std::string& pattern) const { return GeomObjectRange(m_Objects, pattern); }

    // Once per frame: camera pointers, hierarchy, camera, culling, lights, render queue.
    void Render();

    const ObjectMap& GetObjectMap() const { return m_Objects; }
    const MaterialMap& GetMaterials() const { return m_Materials; }
    const std::vector<Light*>& GetLights() const { return m_Lights; }
    GeomObject* GetRoot() const { return m_pRoot; }
    Camera* GetActiveCamera() const { return m_pActiveCamera; }
    void SetActiveCamera(Camera* camera) { m_pActiveCamera = camera; }
    D3DCOLOR GetAmbientColor() const { return m_AmbientColor; }
    void SetAmbientColor(D3DCOLOR color) { m_AmbientColor = color; }
    RenderQueue& GetRenderQueue() { return m_RenderQueue; }
    CLightList* GetLightList() const { return m_pLightList; }
    COccluderManager* GetOccluderManager() const { return m_pOccluders; }
    COctreeManager* GetOctreeManager() const { return m_pOctree; }

protected:
    std::string m_strFileName;
    ObjectMap m_Objects;
    GeomObject* m_pRoot;
    MaterialMap m_Materials;
    std::vector<Light*> m_Lights;
    Camera* m_pActiveCamera;
    IDirect3DDevice9* m_pDevice;
    bool m_bOwnsLightList;
    CLightList* m_pLightList;
    D3DCOLOR m_AmbientColor;
    COccluderManager* m_pOccluders;
    COctreeManager* m_pOctree;
    RenderQueue m_RenderQueue;
    std::unordered_map<std::string, std::unique_ptr<ScenePack::Scene>> m_PackCache;
    int m_nElementTotal;
    TuningControl* m_pTuning;
    std::string m_strMainPackName;
    // Refused duplicates and displaced materials, freed with the scene.
    std::vector<Object*> m_RefusedObjects;
    std::vector<Material*> m_DisplacedMaterials;
    // Lives as long as the scene: the tuning links of its lights check it before they write.
    std::shared_ptr<Scene*> m_pLifeToken;

private:
    int ParsePack(const std::string& name);
    void LoadPack(const std::string& name, CLoadingProgressHandler* handler);

    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
};

template <class T, bool GeomOnly>
void ObjectPatternRange<T, GeomOnly>::iterator::Skip()
{
    while (m_At != m_End)
    {
        if (m_pPattern->Match(m_At->first) && (!GeomOnly || IsGeomObject(m_At->second)))
            return;
        ++m_At;
    }
}
