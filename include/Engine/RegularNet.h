#pragma once

#include <d3dx9.h>

#include <cstdint>
#include <string>
#include <vector>

class GeomObject;
class RegularNet;

// -1 below 0, else 1 (so -0 and NaN give 1).
float Sign(float value);

struct NetNode;

struct NetLink
{
    float weight;
    NetNode* node;
};

// A lattice point on walkable ground: its world position, the path search's wavefront step
// (INT_MAX unvisited, -1 the start) and the links to its neighbours.
struct NetNode
{
    D3DXVECTOR3 position;
    int m_step;
    std::vector<NetLink> m_links;
};

// Named nodes of a net; not owned, repeats allowed.
class NodeCollection
{
public:
    NodeCollection(const std::string& name, RegularNet* net) : m_pNet(net), m_strName(name) {}
    const std::string& GetName() const { return m_strName; }
    const std::vector<NetNode*>& GetNodes() const { return m_Nodes; }
    // Appends every node of the net within the radius of the centre, in the net's order.
    void AddNodesInRadius(const D3DXVECTOR3& centre, float radius);
    // Not implemented: logs and adds nothing.
    void AddNodes(GeomObject* areaBoundingBox);

private:
    RegularNet* m_pNet;
    std::string m_strName;
    std::vector<NetNode*> m_Nodes;
};

// The units' navigation grid over the XY plane: rows by Y, columns by X, a node in every slot
// on walkable ground, linked to its up to eight neighbours. Holds the work state of the
// breadth-first grid path search.
class RegularNet
{
public:
    RegularNet();
    ~RegularNet();

    void Init(float minX, float minY, float extentX, float extentY, int nodesX, int nodesY);
    void SetNode(int row, int column, float height);
    void BuildLinks();
    void BuildNodeList();
    // Frees every node, row and collection; the net is empty again.
    void Clear();

    // Reads a surface file through the main storage. False without a message when the file is
    // missing; false with a log line when it is damaged, of another format or version, or made
    // for another object or cell count.
    bool Load(const std::string& fileName, const uint32_t fingerprint[3], int cellsX, int cellsY);

    NetNode* GetNode(int row, int column) const;
    NetNode* GetNearestNode(const D3DXVECTOR3& point);
    NetNode* GetNextNodeTowards(const D3DXVECTOR3& point, NetNode* target);
    NetNode* GetRandomNode();
    NetNode* GetRandomNodeInRing(const D3DXVECTOR3& centre, float innerRadius, float outerRadius);
    // The cell (row, column) of a point, truncated toward zero.
    void GetCell(float x, float y, int* row, int* column) const;

    float GetMinX() const { return m_fMinX; }
    float GetMinY() const { return m_fMinY; }
    float GetMaxX() const { return m_fMinX + m_fExtentX; }
    float GetMaxY() const { return m_fMinY + m_fExtentY; }
    float GetExtentX() const { return m_fExtentX; }
    float GetExtentY() const { return m_fExtentY; }
    float GetCellSizeX() const { return m_fCellSizeX; }
    float GetCellSizeY() const { return m_fCellSizeY; }
    int GetCellsX() const { return m_cellsX; }
    int GetCellsY() const { return m_cellsY; }
    float GetMinHeight() const { return m_fMinHeight; }
    float GetMaxHeight() const { return m_fMaxHeight; }
    const std::vector<NetNode*>& GetAllNodes();

    NodeCollection* FindNodeCollection(const std::string& name) const;
    NodeCollection* CreateNodeCollection(const std::string& name);
    void AddNodesToCollectionByPosition(const std::string& name, const D3DXVECTOR3& centre, float radius);
    void AddNodesToCollectionByBoundingBox(const std::string& name, GeomObject* object);
    NetNode* GetRandomNodeFromCollection(const std::string& name);

    // Grid path search: a breadth-first wavefront where every link is one step; the link
    // weights choose between equally short routes. Appends the path from start to target.
    bool FindPath(NetNode* start, NetNode* target, std::vector<NetNode*>& path, bool smooth);
    bool FindPathFromPosition(const D3DXVECTOR3& point, NetNode* target, std::vector<NetNode*>& path, bool smooth);
    void ExpandFrontier(int step, NetNode* target);
    void TracePath(NetNode* start, NetNode* target, std::vector<NetNode*>& path);
    void ResetSteps();
    void ThinPath(std::vector<NetNode*>& path) const;
    bool IsPathFound() const { return m_bPathFound; }

    // A debug line for every link between neighbouring nodes.
    void DebugDraw(void* unused1 = nullptr, int unused2 = 0);

private:
    std::vector<std::vector<NetNode*>*> m_rows;
    bool m_bNodeListBuilt;
    std::vector<NetNode*> m_allNodes;
    float m_fExtentX;
    float m_fExtentY;
    float m_fCellSizeY;
    float m_fCellSizeX;
    float m_fMinX;
    float m_fMinY;
    int m_cellsY;
    int m_cellsX;
    float m_fMinHeight;
    float m_fMaxHeight;
    std::vector<NetNode*>* m_pFrontier;
    std::vector<NetNode*>* m_pNextFrontier;
    bool m_bPathFound;
    std::vector<NodeCollection*> m_collections;

    RegularNet(const RegularNet&) = delete;
    RegularNet& operator=(const RegularNet&) = delete;
};
