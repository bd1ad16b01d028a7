// The scene's objects whose whole name matches a pattern, in name order, filtered by kind:
// how the scene class finds the objects of its features.
#pragma once

#include <Engine/BoundedRegex.h>
#include <Engine/Camera.h>
#include <Engine/GeomObject.h>
#include <Engine/Scene.h>

#include <memory>
#include <string>

struct SceneObjectRange
{
    // Compiles the pattern once (ECMAScript, case-sensitive); a bad one matches nothing
    // (pattern->IsValid() tells), and so does a name whose match the work limit stopped
    // (pattern->WasStopped() tells).
    SceneObjectRange(const Scene::ObjectMap* map, const std::string& text)
        : objects(map), pattern(std::make_shared<const CBoundedRegex>(text))
    {
    }

    const Scene::ObjectMap* objects;
    std::shared_ptr<const CBoundedRegex> pattern;
};

// The range over the scene's objects; without a scene it is empty.
inline SceneObjectRange MatchSceneObjects(const Scene* scene, const std::string& pattern)
{
    return SceneObjectRange(scene ? &scene->GetObjectMap() : nullptr, pattern);
}

// Visits the entries of a range whose whole name matches, whose object is set and of the kind
// (any kind when Kind is negative).
template <class T, int Kind>
class SceneObjectRangeIterator
{
public:
    explicit SceneObjectRangeIterator(const SceneObjectRange& range) : m_pObjects(range.objects), m_pPattern(range.pattern)
    {
        if (m_pObjects)
        {
            m_At = m_pObjects->begin();
            Skip();
        }
    }

    bool AtEnd() const { return !m_pObjects || m_At == m_pObjects->end(); }
    void Advance()
    {
        if (AtEnd())
            return;
        ++m_At;
        Skip();
    }
    T* Current() const { return AtEnd() ? nullptr : static_cast<T*>(m_At->second); }

private:
    void Skip()
    {
        while (m_At != m_pObjects->end() && !Acceptable())
            ++m_At;
    }
    bool Acceptable() const
    {
        Object* object = m_At->second;
        return object && (Kind < 0 || object->GetType() == Kind) && m_pPattern->Match(m_At->first);
    }

    const Scene::ObjectMap* m_pObjects;
    std::shared_ptr<const CBoundedRegex> m_pPattern;
    Scene::ObjectMap::const_iterator m_At;
};

typedef SceneObjectRangeIterator<Object, -1> SceneObjectIterator;
typedef SceneObjectRangeIterator<Camera, 2> SceneCameraIterator;
typedef SceneObjectRangeIterator<GeomObject, 0> SceneGeomObjectIterator;
