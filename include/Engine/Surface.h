#pragma once

#include <d3dx9.h>

#include <cstdint>
#include <string>
#include <vector>

class CDebugInfo;
class GeomObject;
struct NetNode;

// A link to a neighbouring node and the cost of stepping there.
struct NetLink
{
    float m_fWeight;
    NetNode* m_pNode;
};

// A grid point on the ground: its world position and links to its neighbours.
struct NetNode
{
    D3DXVECTOR3 m_Position;
    int m_step;
    std::vector<NetLink> m_links;
};

// Three words that identify a surface object's geometry.
struct SurfaceFingerprint
{
    uint32_t m_Words[3];
    bool operator==(const SurfaceFingerprint& other) const
    {
        return m_Words[0] == other.m_Words[0] && m_Words[1] == other.m_Words[1] && m_Words[2] == other.m_Words[2];
    }
};

// A regular lattice over the XY plane; slots on the ground hold nodes. Rows follow Y,
// columns X.
class RegularNet
{
public:
    RegularNet();
    ~RegularNet();

    void Init(float minX, float minY, float extentX, float extentY, int nodesX, int nodesY);
    void SetNode(int row, int column, float height);
    void BuildLinks();
    void BuildNodeList();
    void Clear();
    // Reads the grid from a surface cache file through the main storage.
    bool Load(const std::string& fileName, const SurfaceFingerprint& fingerprint, int cellsX, int cellsY);

    NetNode* GetNode(int row, int column) const;
    // The cell of a point, truncated toward zero.
    void GetCell(float x, float y, int* row, int* column) const;
    float GetMaxX() const { return m_fMinX + m_fExtentX; }
    float GetMaxY() const { return m_fMinY + m_fExtentY; }
    float GetMinX() const { return m_fMinX; }
    float GetMinY() const { return m_fMinY; }
    float GetExtentX() const { return m_fExtentX; }
    float GetExtentY() const { return m_fExtentY; }
    float GetCellSizeX() const { return m_fCellSizeX; }
    float GetCellSizeY() const { return m_fCellSizeY; }
    int GetCellsX() const { return m_cellsX; }
    int GetCellsY() const { return m_cellsY; }
    float GetMinHeight() const { return m_fMinHeight; }
    float GetMaxHeight() const { return m_fMaxHeight; }
    const std::vector<NetNode*>& GetAllNodes() const { return m_allNodes; }
    // A line for every link between neighbouring nodes.
    void DebugDraw(CDebugInfo* info, int, int);

private:
    RegularNet(const RegularNet&) = delete;
    RegularNet& operator=(const RegularNet&) = delete;

    std::vector<std::vector<NetNode*>*> m_rows;
    bool m_bNodeListBuilt;
    std::vector<NetNode*> m_allNodes;
    float m_fExtentX, m_fExtentY;
    float m_fCellSizeY, m_fCellSizeX;
    float m_fMinX, m_fMinY;
    int m_cellsY, m_cellsX;
    float m_fMinHeight, m_fMaxHeight;
};

// The ground of a surface object as a grid, built by casting rays down onto the object or
// read from its cache file.
class CSurface
{
public:
    CSurface();
    ~CSurface();

    bool Generate(GeomObject* object, int cellsX, int cellsY);
    // Cells 0 accepts any grid size of the file.
    bool Load(const std::string& fileName, GeomObject* object, int cellsX, int cellsY);
    // The ground point under (x, y); true and the point untouched when not built.
    bool GetSurfacePosition(float x, float y, D3DXVECTOR3* point) const;

    float GetMaxX() const { return m_net.GetMaxX(); }
    float GetMaxY() const { return m_net.GetMaxY(); }
    float GetMaxHeight() const { return m_bBuilt ? m_net.GetMaxHeight() : 0.0f; }
    bool IsBuilt() const { return m_bBuilt; }
    GeomObject* GetSourceObject() const { return m_pSourceObject; }
    RegularNet& GetNet() { return m_net; }
    const RegularNet& GetNet() const { return m_net; }

    static SurfaceFingerprint ComputeFingerprint(GeomObject* object);

private:
    GeomObject* m_pSourceObject;
    bool m_bBuilt;
    RegularNet m_net;
};
