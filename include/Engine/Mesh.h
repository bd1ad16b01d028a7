#pragma once

#include "Engine/RefCounter.h"

class COccluderManager;

// A renderable mesh of a geometry object. Placeholder: it carries what the scene sets on it
// (the occluder manager) and its transparency, and draws nothing yet.
class Mesh : public RefCounter
{
public:
    Mesh() : m_pOccluderManager(nullptr), m_bTransparent(false) {}

    void SetOccluderManager(COccluderManager* manager) { m_pOccluderManager = manager; }
    COccluderManager* GetOccluderManager() const { return m_pOccluderManager; }
    bool IsTransparent() const { return m_bTransparent; }
    void SetTransparent(bool transparent) { m_bTransparent = transparent; }

private:
    COccluderManager* m_pOccluderManager;
    bool m_bTransparent;
};
