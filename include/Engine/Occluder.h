#pragma once

#include <vector>

class Camera;
class GeomObject;

// The scene's occluder objects. Placeholder: it records the occluders and builds no
// occlusion volumes yet, so nothing is hidden behind them.
class COccluderManager
{
public:
    COccluderManager() : m_bEnabled(false) {}

    void AddOccluder(GeomObject* object)
    {
        m_Occluders.push_back(object);
        m_bEnabled = true;
    }
    void Test(Camera*) {}

    const std::vector<GeomObject*>& GetOccluders() const { return m_Occluders; }
    bool IsEnabled() const { return m_bEnabled; }

private:
    std::vector<GeomObject*> m_Occluders;
    bool m_bEnabled;
};
