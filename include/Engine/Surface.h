#pragma once

#include "Engine/RegularNet.h"

#include <cstdint>
#include <string>

class GeomObject;

// Three words that identify an object's geometry, kept in the surface file made from it.
struct SurfaceFingerprint
{
    uint32_t words[3];
};

// The walkable ground: a scene object and the navigation grid built on it, by casting rays
// down at the object or from the object's surface file.
class CSurface
{
public:
    CSurface();
    ~CSurface();

    bool Generate(GeomObject* object, int cellsX, int cellsY);
    // Cells of 0 accept any size in the file.
    bool Load(const std::string& fileName, GeomObject* object, int cellsX, int cellsY);

    // The ground point under (x, y) on the cell's triangle; true and unchanged when not built.
    bool GetSurfacePosition(float x, float y, D3DXVECTOR3* point);
    bool ValidatePosition(float x, float y, D3DXVECTOR3* point);
    // ValidatePosition of a point given in a space (its matrix into the world; the world when null):
    // checked in the world, carried back only when the surface moved it.
    bool ValidatePositionIn(const D3DXMATRIX* space, D3DXVECTOR3* point);
    NetNode* GetNodeAt(float x, float y);

    float GetMaxX() const { return m_net.GetMaxX(); }
    float GetMaxY() const { return m_net.GetMaxY(); }
    float GetMaxHeight() const { return m_bBuilt ? m_net.GetMaxHeight() : 0.0f; }
    float GetMinHeight() const { return m_bBuilt ? m_net.GetMinHeight() : 0.0f; }
    bool IsBuilt() const { return m_bBuilt; }
    GeomObject* GetSourceObject() const { return m_pSourceObject; }
    RegularNet& GetNet() { return m_net; }

    static SurfaceFingerprint ComputeFingerprint(GeomObject* object);

private:
    GeomObject* m_pSourceObject;
    bool m_bBuilt;
    RegularNet m_net;

    CSurface(const CSurface&) = delete;
    CSurface& operator=(const CSurface&) = delete;
};
