/*
 * Builds and queries a rectangular grid of navigation nodes. Init sizes rows of empty slots,
 * SetNode fills slots with positioned nodes, and BuildLinks joins each node to up to eight
 * neighbours and weights each link. The queries map world points to cells to find nearest,
 * directional or random nodes. FindPath runs a breadth-first wavefront over the links that stores
 * hop counts in each node's m_step, then TracePath walks those counts back from the target and
 * ThinPath can drop intermediate points. Named NodeCollections keep borrowed node pointers, and
 * the flat node list is built on first use and reused until Clear.
 */
#include "Engine/RegularNet.h"

#include "Engine/DebugInfo.h"
#include "Engine/Log.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace
{
// A float cell index truncated toward zero, kept within int range.
int TruncateIndex(float value)
{
    // NaN fails self-comparison and maps to INT_MIN / 2, which every bounds check rejects and
    // which stays far from overflow when callers add small offsets.
    if (!(value == value))
        return INT_MIN / 2;
    // Clamping first keeps the int cast defined for infinities and huge quotients; the cast then
    // truncates toward zero, so -0.7 becomes 0, not -1.
    value = std::max(-1.0e9f, std::min(1.0e9f, value));
    return static_cast<int>(value);
}

float Distance(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    const D3DXVECTOR3 d = a - b;
    return D3DXVec3Length(&d);
}
} // namespace

float Sign(float value)
{
    return value < 0.0f ? -1.0f : 1.0f;
}

void NodeCollection::AddNodesInRadius(const D3DXVECTOR3& centre, float radius)
{
    // The distance includes z, the node height, so a node above or below centre by more than
    // radius is left out; repeated calls append again without removing duplicates.
    for (NetNode* node : m_pNet->GetAllNodes())
        if (Distance(node->position, centre) <= radius)
            m_Nodes.push_back(node);
}

void NodeCollection::AddNodes(GeomObject*)
{
    PrintToLog(&g_Log, "NodeCollection::AddNodes(GeomObject* _pAreaBoundingBox) not implemented. \n");
}

RegularNet::RegularNet()
    : m_bNodeListBuilt(false), m_fExtentX(0.0f), m_fExtentY(0.0f), m_fCellSizeY(0.0f), m_fCellSizeX(0.0f),
      m_fMinX(0.0f), m_fMinY(0.0f), m_cellsY(0), m_cellsX(0), m_fMinHeight(FLT_MAX), m_fMaxHeight(-FLT_MAX),
      m_pFrontier(new std::vector<NetNode*>()), m_pNextFrontier(new std::vector<NetNode*>()), m_bPathFound(false)
{
}

RegularNet::~RegularNet()
{
    // Clear must run before the frontier vectors are deleted, because it clears them.
    Clear();
    delete m_pFrontier;
    delete m_pNextFrontier;
}

void RegularNet::Clear()
{
    // Collections hold pointers to nodes, so they are freed before the rows that own those nodes.
    for (NodeCollection* collection : m_collections)
        delete collection;
    m_collections.clear();
    for (std::vector<NetNode*>* row : m_rows)
    {
        for (NetNode* node : *row)
            delete node;
        delete row;
    }
    m_rows.clear();
    // m_allNodes only borrows the row pointers; resetting the flag makes the next query rebuild
    // it.
    m_allNodes.clear();
    m_bNodeListBuilt = false;
    m_pFrontier->clear();
    m_pNextFrontier->clear();
    // Extreme starting values so the first SetNode sets both the minimum and the maximum height.
    m_fMinHeight = FLT_MAX;
    m_fMaxHeight = -FLT_MAX;
}

void RegularNet::Init(float minX, float minY, float extentX, float extentY, int nodesX, int nodesY)
{
    // A net is laid out once; laying it out again starts from empty.
    Clear();
    m_fMinX = minX;
    m_fMinY = minY;
    m_fExtentX = extentX;
    m_fExtentY = extentY;
    // N nodes on an axis span N - 1 cells, e.g. extentX 100 with 11 nodes gives 10 cells of 10
    // units, with node columns at minX, minX + 10, ..., minX + 100.
    m_cellsX = nodesX - 1;
    m_cellsY = nodesY - 1;
    m_fCellSizeX = extentX / m_cellsX;
    m_fCellSizeY = extentY / m_cellsY;
    // With fewer than two nodes on an axis no rows are allocated, so every later lookup sees an
    // empty net.
    if (m_cellsX <= 0 || m_cellsY <= 0)
        return;
    m_rows.reserve(nodesY);
    for (int r = 0; r < nodesY; ++r)
        m_rows.push_back(new std::vector<NetNode*>(nodesX, nullptr));
}

NetNode* RegularNet::GetNode(int row, int column) const
{
    // Out-of-range coordinates, including the far negative index produced for NaN, give null
    // instead of indexing past the rows.
    if (row < 0 || column < 0 || row >= static_cast<int>(m_rows.size()))
        return nullptr;
    const std::vector<NetNode*>& slots = *m_rows[row];
    if (column >= static_cast<int>(slots.size()))
        return nullptr;
    return slots[column];
}

void RegularNet::SetNode(int row, int column, float height)
{
    if (row < 0 || column < 0 || row >= static_cast<int>(m_rows.size()) ||
        column >= static_cast<int>(m_rows[row]->size()))
        return;
    NetNode*& slot = (*m_rows[row])[column];
    // A slot set twice keeps the later node.
    delete slot;
    slot = new NetNode();
    // x and y come from the grid slot and z is the given height, e.g. column 3 with minX 0 and
    // cell size 10 gives x 30.
    slot->position = D3DXVECTOR3(m_fMinX + column * m_fCellSizeX, m_fMinY + row * m_fCellSizeY, height);
    slot->m_step = 0;
    // Eight is the most links BuildLinks can add to one node.
    slot->m_links.reserve(8);
    m_fMinHeight = std::min(m_fMinHeight, height);
    m_fMaxHeight = std::max(m_fMaxHeight, height);
}

void RegularNet::BuildLinks()
{
    for (int r = 0; r < static_cast<int>(m_rows.size()); ++r)
        for (int c = 0; c < static_cast<int>(m_rows[r]->size()); ++c)
        {
            NetNode* node = GetNode(r, c);
            if (!node)
                continue;
            // Each link points one way, from node to neighbour; the neighbour adds the reverse
            // link on its own turn, so every edge is stored twice.
            auto link = [node](NetNode* neighbour) {
                if (neighbour)
                    node->m_links.push_back(NetLink{Distance(node->position, neighbour->position), neighbour});
            };
            NetNode* up = GetNode(r - 1, c);
            NetNode* right = GetNode(r, c + 1);
            NetNode* down = GetNode(r + 1, c);
            NetNode* left = GetNode(r, c - 1);
            link(up);
            link(right);
            link(down);
            link(left);
            // A diagonal is linked only when both orthogonal neighbours beside it exist, so no
            // link cuts a corner past a hole.
            if (up)
            {
                if (left)
                    link(GetNode(r - 1, c - 1));
                if (right)
                    link(GetNode(r - 1, c + 1));
            }
            if (down)
            {
                if (left)
                    link(GetNode(r + 1, c - 1));
                if (right)
                    link(GetNode(r + 1, c + 1));
            }
        }
    // A second pass is needed because a weight uses the final link count of the node the link
    // points to: 9 minus that count, so an interior node with 8 links costs 1 and a grid corner
    // with 3 links costs 6.
    for (std::vector<NetNode*>* row : m_rows)
        for (NetNode* node : *row)
            if (node)
                for (NetLink& link : node->m_links)
                    link.weight = 9.0f - static_cast<float>(link.node->m_links.size());
}

void RegularNet::BuildNodeList()
{
    // Built once; nodes set after this are not added until Clear resets the flag.
    if (m_bNodeListBuilt)
        return;
    for (std::vector<NetNode*>* row : m_rows)
        for (NetNode* node : *row)
            if (node)
                m_allNodes.push_back(node);
    m_bNodeListBuilt = true;
}

const std::vector<NetNode*>& RegularNet::GetAllNodes()
{
    BuildNodeList();
    return m_allNodes;
}

void RegularNet::GetCell(float x, float y, int* row, int* column) const
{
    // An empty net reports -1 for both indices, which GetNode rejects.
    if (m_rows.empty())
    {
        *row = *column = -1;
        return;
    }
    *row = TruncateIndex((y - m_fMinY) / m_fCellSizeY);
    *column = TruncateIndex((x - m_fMinX) / m_fCellSizeX);
}

NetNode* RegularNet::GetNearestNode(const D3DXVECTOR3& point)
{
    BuildNodeList();
    if (m_allNodes.empty())
        return nullptr;
    int row, column;
    GetCell(point.x, point.y, &row, &column);
    // Outside the cell range, m is how many cells the point lies beyond the grid on its farther
    // axis; once m squared reaches the node count, e.g. 10 cells out with 100 nodes, a linear scan
    // is used instead of the ring search.
    if (row < 0 || row >= m_cellsY || column < 0 || column >= m_cellsX)
    {
        const int64_t dRow = row < 0 ? -static_cast<int64_t>(row) : static_cast<int64_t>(row) - m_cellsY;
        const int64_t dColumn =
            column < 0 ? -static_cast<int64_t>(column) : static_cast<int64_t>(column) - m_cellsX;
        const int64_t m = std::max(dRow, dColumn);
        if (m * m >= static_cast<int64_t>(m_allNodes.size()))
        {
            NetNode* best = nullptr;
            float bestDistance = FLT_MAX;
            for (NetNode* node : m_allNodes)
            {
                const float distance = Distance(node->position, point);
                if (!best || distance < bestDistance)
                {
                    best = node;
                    bestDistance = distance;
                }
            }
            return best;
        }
    }
    // The slot at the truncated indices is the cell's lower corner; if it is filled it is returned
    // without any search.
    if (NetNode* node = GetNode(row, column))
        return node;
    // Ring k is the square border k cells from the start slot: the first loop covers its top and
    // bottom rows (2k + 1 slots each) and the second its sides without corners (2k - 1 each). The
    // first filled slot wins, so the result is nearest by ring rather than by exact distance.
    const int rings = std::max(m_cellsX, m_cellsY) + 1;
    for (int k = 1; k <= rings; ++k)
    {
        for (int m = 0; m <= 2 * k; ++m)
        {
            if (NetNode* node = GetNode(row - k, column - k + m))
                return node;
            if (NetNode* node = GetNode(row + k, column - k + m))
                return node;
        }
        for (int n = 1; n <= 2 * k - 1; ++n)
        {
            if (NetNode* node = GetNode(row - k + n, column - k))
                return node;
            if (NetNode* node = GetNode(row - k + n, column + k))
                return node;
        }
    }
    return nullptr;
}

NetNode* RegularNet::GetNextNodeTowards(const D3DXVECTOR3& point, NetNode* target)
{
    if (!target)
        return nullptr;
    int row, column;
    GetCell(point.x, point.y, &row, &column);
    const D3DXVECTOR3 towards = target->position - point;
    const float towardsLength = D3DXVec3Length(&towards);
    // A point exactly at the target has no direction, so there is no next node.
    if (towardsLength == 0.0f)
        return nullptr;
    // The four corner nodes of the point's cell, taken in order around the cell.
    NetNode* corners[4] = {GetNode(row, column), GetNode(row, column + 1), GetNode(row + 1, column + 1),
                           GetNode(row + 1, column)};
    NetNode* taken = nullptr;
    float best = 0.0f;
    for (int i = 0; i < 4; ++i)
    {
        NetNode* corner = corners[i];
        if (!corner)
            continue;
        if (corner->position == point)
            return corner;
        const D3DXVECTOR3 offset = corner->position - point;
        // The score is the cosine between the corner offset and the target direction, from -1 to
        // 1. Starting best at 0 admits only corners not behind the point, and >= lets a later
        // corner win a tie; with no such corner the nearest node is used.
        const float score = D3DXVec3Dot(&offset, &towards) / (D3DXVec3Length(&offset) * towardsLength);
        if (score >= best)
        {
            best = score;
            taken = corner;
        }
    }
    return taken ? taken : GetNearestNode(point);
}

NetNode* RegularNet::GetRandomNode()
{
    BuildNodeList();
    if (m_allNodes.empty())
        return nullptr;
    return m_allNodes[std::rand() % m_allNodes.size()];
}

NetNode* RegularNet::GetRandomNodeInRing(const D3DXVECTOR3& centre, float innerRadius, float outerRadius)
{
    if (m_rows.empty())
        return nullptr;
    // The search box reaches outerRadius in cells from the centre's cell on each side and is
    // clipped to indices 0 .. cellsX - 1 and 0 .. cellsY - 1.
    const int cc = TruncateIndex((centre.x - m_fMinX) / m_fCellSizeX);
    const int cr = TruncateIndex((centre.y - m_fMinY) / m_fCellSizeY);
    const int firstColumn = std::max(0, TruncateIndex(cc - outerRadius / m_fCellSizeX));
    const int lastColumn = std::min(TruncateIndex(cc + outerRadius / m_fCellSizeX), m_cellsX - 1);
    const int firstRow = std::max(0, TruncateIndex(cr - outerRadius / m_fCellSizeY));
    const int lastRow = std::min(TruncateIndex(cr + outerRadius / m_fCellSizeY), m_cellsY - 1);
    std::vector<NetNode*> candidates;
    for (int column = firstColumn; column <= lastColumn; ++column)
        for (int row = firstRow; row <= lastRow; ++row)
        {
            NetNode* node = GetNode(row, column);
            if (!node)
                continue;
            // Distance is measured between cell indices scaled by cell size, ignoring height, e.g.
            // cell size 10, centre cell (5,5) and a node at row 8, column 5 give d 30, kept for
            // radii 20 to 40.
            const float dy = (cr - row) * m_fCellSizeY, dx = (cc - column) * m_fCellSizeX;
            const float d = std::sqrt(dy * dy + dx * dx);
            if (innerRadius <= d && d <= outerRadius)
                candidates.push_back(node);
        }
    if (candidates.empty())
        return nullptr;
    return candidates[std::rand() % candidates.size()];
}

NodeCollection* RegularNet::FindNodeCollection(const std::string& name) const
{
    for (NodeCollection* collection : m_collections)
        if (collection->GetName() == name)
            return collection;
    return nullptr;
}

NodeCollection* RegularNet::CreateNodeCollection(const std::string& name)
{
    NodeCollection* collection = new NodeCollection(name, this);
    m_collections.push_back(collection);
    return collection;
}

void RegularNet::AddNodesToCollectionByPosition(const std::string& name, const D3DXVECTOR3& centre, float radius)
{
    // Collections are found by name or created on demand, so calls with one name accumulate nodes
    // in one collection.
    NodeCollection* collection = FindNodeCollection(name);
    if (!collection)
        collection = CreateNodeCollection(name);
    collection->AddNodesInRadius(centre, radius);
}

void RegularNet::AddNodesToCollectionByBoundingBox(const std::string& name, GeomObject* object)
{
    NodeCollection* collection = FindNodeCollection(name);
    if (!collection)
        collection = CreateNodeCollection(name);
    collection->AddNodes(object);
}

NetNode* RegularNet::GetRandomNodeFromCollection(const std::string& name)
{
    NodeCollection* collection = FindNodeCollection(name);
    if (!collection || collection->GetNodes().empty())
        return nullptr;
    return collection->GetNodes()[std::rand() % collection->GetNodes().size()];
}

void RegularNet::ResetSteps()
{
    // INT_MAX marks a node the wavefront has not reached yet.
    for (std::vector<NetNode*>* row : m_rows)
        for (NetNode* node : *row)
            if (node)
                node->m_step = INT_MAX;
}

bool RegularNet::FindPath(NetNode* start, NetNode* target, std::vector<NetNode*>& path, bool smooth)
{
    // With start equal to target this returns false; FindPathFromPosition handles that case
    // itself.
    if (!start || !target || start == target)
        return false;
    m_bPathFound = false;
    ResetSteps();
    m_pFrontier->clear();
    m_pNextFrontier->clear();
    m_pFrontier->push_back(start);
    // The start gets -1, so it never counts as unvisited; its neighbours get step 1, no node gets
    // step 0, and TracePath reaches the start through its explicit link check.
    start->m_step = -1;
    // Every node enters the wavefront once, so the steps end with the grid.
    for (int step = 1; !m_pFrontier->empty(); ++step)
        ExpandFrontier(step, target);
    if (!m_bPathFound)
        return false;
    // The path is appended to, not cleared, and runs from start to target.
    TracePath(start, target, path);
    if (smooth)
        ThinPath(path);
    return true;
}

bool RegularNet::FindPathFromPosition(const D3DXVECTOR3& point, NetNode* target, std::vector<NetNode*>& path,
                                      bool smooth)
{
    // The first node is picked by direction toward the target, not by distance alone.
    NetNode* start = GetNextNodeTowards(point, target);
    if (!start)
        return false;
    if (start == target)
    {
        path.push_back(target);
        return true;
    }
    return FindPath(start, target, path, smooth);
}

void RegularNet::ExpandFrontier(int step, NetNode* target)
{
    // Each call handles one hop level; a node gets the step at which it is first reached, so
    // m_step counts hops from the start.
    for (NetNode* node : *m_pFrontier)
        for (const NetLink& link : node->m_links)
        {
            NetNode* neighbour = link.node;
            if (neighbour->m_step != INT_MAX)
                continue;
            neighbour->m_step = step;
            m_pNextFrontier->push_back(neighbour);
            if (neighbour == target)
            {
                // Emptying both buffers makes FindPath's loop stop after this return.
                m_pFrontier->clear();
                m_pNextFrontier->clear();
                m_bPathFound = true;
                return;
            }
        }
    // Double buffering: the next level becomes current and the old current vector is reused for
    // the following level.
    std::swap(m_pFrontier, m_pNextFrontier);
    m_pNextFrontier->clear();
}

void RegularNet::TracePath(NetNode* start, NetNode* target, std::vector<NetNode*>& path)
{
    // Only the part appended here is reversed, so earlier contents of path stay in front.
    const size_t first = path.size();
    NetNode* current = target;
    // The backtrack is at most as long as the wavefront was; a broken step chain ends it.
    for (int guard = target->m_step + 1; current != start && guard >= 0; --guard)
    {
        path.push_back(current);
        NetNode* predecessor = nullptr;
        float best = FLT_MAX;
        for (const NetLink& link : current->m_links)
        {
            if (link.node == start)
            {
                predecessor = start;
                break;
            }
            // Among neighbours one hop closer to the start, the lowest link weight wins, which
            // favours better-connected nodes; a direct link to the start ends the search at once.
            if (link.node->m_step == current->m_step - 1 && link.weight < best)
            {
                best = link.weight;
                predecessor = link.node;
            }
        }
        if (!predecessor)
            break;
        current = predecessor;
    }
    path.push_back(start);
    std::reverse(path.begin() + first, path.end());
}

void RegularNet::ThinPath(std::vector<NetNode*>& path) const
{
    if (path.size() < 3)
        return;
    // With unit cells the threshold is 3, so a straight run at x 0,1,2,3,4 drops 1 (0 to 2 is 2),
    // keeps 2 (0 to 3 is 3), then drops 3 (2 to 4 is 2), leaving 0,2,4. The first and last nodes
    // are never removed.
    const float threshold = 1.5f * (m_fCellSizeX + m_fCellSizeY);
    size_t anchor = 0, k = 1;
    // anchor is always k - 1; an erase keeps k, so the next node is tested against the same
    // anchor.
    while (k + 1 < path.size())
    {
        if (Distance(path[anchor]->position, path[k + 1]->position) < threshold)
            path.erase(path.begin() + k);
        else
        {
            anchor = k;
            ++k;
        }
    }
}

void RegularNet::DebugDraw(void*, int)
{
    CDebugInfo* debug = CDebugInfo::GetInstance();
    const D3DXCOLOR colour(1.0f, 1.0f, 1.0f, 1.0f);
    // Every stored link is drawn as a white line, so each edge, stored in both directions, is
    // drawn twice.
    for (std::vector<NetNode*>* row : m_rows)
        for (NetNode* node : *row)
            if (node)
                for (const NetLink& link : node->m_links)
                    debug->AddLine(node->position, link.node->position, colour);
}
