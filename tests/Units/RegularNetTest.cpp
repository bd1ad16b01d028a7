/*
 * Tests a grid net of nodes: its layout from counts and extents, its links and link weights,
 * nearest-node and next-step queries, random picks in a ring, named node collections, the Sign
 * helper, and path search. Fill builds each net from a text picture, calling Init, SetNode,
 * BuildLinks and BuildNodeList in that order before any query. BreadthFirstSteps gives a reference
 * route length that counts each link as one step, and FindPath results are checked against it.
 * Linked checks single links, for both the symmetry and the path-step checks.
 */
#include "Engine/RegularNet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
// A net over cells of size 1 from (0, 0) whose slots follow the picture: row 0 is the first
// string, '#' a slot without a node, anything else a node at height 0.
void Fill(RegularNet& net, const std::vector<std::string>& picture)
{
    // picture[0] is read, so the picture must hold at least one row, and every row is taken to be
    // as long as the first.
    const int rows = static_cast<int>(picture.size()), columns = static_cast<int>(picture[0].size());
    // An extent of columns - 1 across columns nodes gives cells of size 1, so node (r, c) sits at
    // x = c and y = r: a picture 4 wide spans x from 0 to 3.
    net.Init(0.0f, 0.0f, float(columns - 1), float(rows - 1), columns, rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            if (picture[r][c] != '#')
                net.SetNode(r, c, 0.0f);
    // Links and the node list are built only after every SetNode call, so they cover every placed
    // node.
    net.BuildLinks();
    net.BuildNodeList();
}

// Steps of the shortest route by a plain breadth-first search over the links; -1 when none.
int BreadthFirstSteps(NetNode* from, NetNode* to)
{
    // The map doubles as the visited set: emplace fails for a node already seen, so each node is
    // queued at most once, and breadth-first order makes its first count the smallest.
    std::map<NetNode*, int> steps{{from, 0}};
    std::deque<NetNode*> queue{from};
    while (!queue.empty())
    {
        NetNode* node = queue.front();
        queue.pop_front();
        // The check happens on dequeue, so from == to returns 0.
        if (node == to)
            return steps[node];
        for (const NetLink& link : node->m_links)
            if (steps.emplace(link.node, steps[node] + 1).second)
                queue.push_back(link.node);
    }
    // The queue ran dry without meeting to, so to cannot be reached over links.
    return -1;
}

// Looks only in a's list, so it tests one direction of a link.
bool Linked(NetNode* a, NetNode* b)
{
    for (const NetLink& link : a->m_links)
        if (link.node == b)
            return true;
    return false;
}
} // namespace

TEST(RegularNetTest, LayoutFromCountsAndSizes)
{
    // cellX and cellY follow extent / (nodes - 1): 200/200 = 1, 16/8 = 2, 30/3 = 10 and 30/6 = 5;
    // slots is false where an axis has a single node.
    const struct
    {
        float extentX, extentY;
        int nodesX, nodesY;
        float cellX, cellY;
        bool slots;
    } cases[] = {
        {200.0f, 100.0f, 201, 101, 1.0f, 1.0f, true},
        {16.0f, 8.0f, 9, 5, 2.0f, 2.0f, true},
        {30.0f, 30.0f, 4, 7, 10.0f, 5.0f, true},
        {10.0f, 10.0f, 1, 5, 0.0f, 0.0f, false},
        {10.0f, 10.0f, 5, 1, 0.0f, 0.0f, false},
    };
    for (const auto& c : cases)
    {
        RegularNet net;
        // The origin is (-5, 7), so the far corner is the origin plus the extent.
        net.Init(-5.0f, 7.0f, c.extentX, c.extentY, c.nodesX, c.nodesY);
        EXPECT_FLOAT_EQ(-5.0f + c.extentX, net.GetMaxX());
        EXPECT_FLOAT_EQ(7.0f + c.extentY, net.GetMaxY());
        // Height 3 here and -2 below are the expected maximum and minimum heights.
        net.SetNode(0, 0, 3.0f);
        if (!c.slots)
        {
            // With a one-node axis, SetNode leaves no node and every lookup returns null.
            EXPECT_EQ(nullptr, net.GetNode(0, 0)) << c.nodesX << "x" << c.nodesY;
            EXPECT_EQ(nullptr, net.GetNearestNode(D3DXVECTOR3(0, 0, 0)));
            EXPECT_EQ(nullptr, net.GetRandomNode());
            EXPECT_EQ(nullptr, net.GetRandomNodeInRing(D3DXVECTOR3(0, 0, 0), 0.0f, 100.0f));
            continue;
        }
        EXPECT_FLOAT_EQ(c.cellX, net.GetCellSizeX());
        EXPECT_FLOAT_EQ(c.cellY, net.GetCellSizeY());
        // SetNode and GetNode take the row (y) first and the column (x) second.
        net.SetNode(c.nodesY - 1, c.nodesX - 1, -2.0f);
        NetNode* last = net.GetNode(c.nodesY - 1, c.nodesX - 1);
        ASSERT_NE(nullptr, last);
        EXPECT_FLOAT_EQ(-5.0f + c.extentX, last->position.x);
        EXPECT_FLOAT_EQ(7.0f + c.extentY, last->position.y);
        // Row nodesY is one past the last row, so it is out of range, like row -1.
        EXPECT_EQ(nullptr, net.GetNode(c.nodesY, 0));
        EXPECT_EQ(nullptr, net.GetNode(-1, 0));
        EXPECT_FLOAT_EQ(-2.0f, net.GetMinHeight());
        EXPECT_FLOAT_EQ(3.0f, net.GetMaxHeight());
    }
}

TEST(RegularNetTest, LinksAndWeights)
{
    RegularNet net;
    // The only hole is at row 3, column 1.
    Fill(net, {"....", "....", "....", ".#.."});
    // Interior: four orthogonal and four diagonal links, orthogonal ones first.
    NetNode* interior = net.GetNode(1, 1);
    // The first four links run up, right, down and left; the diagonals follow.
    ASSERT_EQ(8u, interior->m_links.size());
    EXPECT_EQ(net.GetNode(0, 1), interior->m_links[0].node);
    EXPECT_EQ(net.GetNode(1, 2), interior->m_links[1].node);
    EXPECT_EQ(net.GetNode(2, 1), interior->m_links[2].node);
    EXPECT_EQ(net.GetNode(1, 0), interior->m_links[3].node);
    // Next to the hole at (3, 1): (2, 1) has no link down, and so no diagonals downwards.
    NetNode* aboveHole = net.GetNode(2, 1);
    // Of the 8 neighbour slots, (3, 1) is the hole and the diagonals (3, 0) and (3, 2) are dropped
    // with it, leaving 5.
    EXPECT_EQ(5u, aboveHole->m_links.size());
    EXPECT_FALSE(Linked(aboveHole, net.GetNode(3, 0)));
    EXPECT_FALSE(Linked(aboveHole, net.GetNode(3, 2)));
    // A corner node: three links; a link to it weighs 9 - 3.
    NetNode* corner = net.GetNode(0, 0);
    // Only (0, 1), (1, 0) and (1, 1) lie inside the net.
    EXPECT_EQ(3u, corner->m_links.size());
    for (const NetLink& link : net.GetNode(0, 1)->m_links)
    {
        if (link.node == corner)
        {
            EXPECT_FLOAT_EQ(6.0f, link.weight);
        }
        if (link.node == interior)
        {
            // By the same rule the interior node's eight links give 9 - 8 = 1.
            EXPECT_FLOAT_EQ(1.0f, link.weight);
        }
    }
    // Links are symmetric.
    for (NetNode* node : net.GetAllNodes())
        for (const NetLink& link : node->m_links)
            EXPECT_TRUE(Linked(link.node, node));
}

TEST(RegularNetTest, NearestNodeAndNextNodeTowards)
{
    RegularNet net;
    // The hole at row 1, column 2 is the empty slot that the point (2.2, 1.1) lands in.
    Fill(net, {".....", "..#..", ".....", "....."});
    // Its own slot wins over a closer neighbour.
    EXPECT_EQ(net.GetNode(0, 0), net.GetNearestNode(D3DXVECTOR3(0.9f, 0.9f, 0)));
    // An empty slot: the first node of the ring order.
    EXPECT_EQ(net.GetNode(0, 1), net.GetNearestNode(D3DXVECTOR3(2.2f, 1.1f, 0)));
    // Far outside: the node at the smallest distance.
    EXPECT_EQ(net.GetNode(3, 4), net.GetNearestNode(D3DXVECTOR3(100, 60, 0)));
    // The two far points fall to opposite corners: (3, 4) at position (4, 3) and (0, 0).
    EXPECT_EQ(net.GetNode(0, 0), net.GetNearestNode(D3DXVECTOR3(-100, -60, 0)));

    NetNode* target = net.GetNode(0, 4);
    EXPECT_EQ(nullptr, net.GetNextNodeTowards(target->position, target));
    EXPECT_EQ(net.GetNode(2, 1), net.GetNextNodeTowards(net.GetNode(2, 1)->position, target)) << "on a node";
    // (1.5, 0.5) lies in the cell spanning columns 1 to 2 of rows 0 to 1; the corner nearest the
    // target at x = 4, y = 0 is node (0, 2).
    EXPECT_EQ(net.GetNode(0, 2), net.GetNextNodeTowards(D3DXVECTOR3(1.5f, 0.5f, 0), target));
    // The target (3, 4) sits at x = 4, y = 3, so from (0.5, 2.5) the corner towards it is x = 1, y
    // = 3, which is node (3, 1).
    EXPECT_EQ(net.GetNode(3, 1), net.GetNextNodeTowards(D3DXVECTOR3(0.5f, 2.5f, 0), net.GetNode(3, 4)));
}

TEST(RegularNetTest, RandomNodesCollectionsAndSign)
{
    RegularNet net;
    Fill(net, {".....", ".....", ".....", ".....", "....."});
    std::srand(3);
    const D3DXVECTOR3 centre(2, 2, 0);
    // The inner radius 3 is larger than the outer radius 2, so the ring is empty.
    EXPECT_EQ(nullptr, net.GetRandomNodeInRing(centre, 3.0f, 2.0f));
    std::set<NetNode*> seen;
    for (int i = 0; i < 200; ++i)
    {
        // Within distance 1 of node (2, 2) lie only that node and its four orthogonal neighbours;
        // the diagonal neighbours are about 1.41 away.
        NetNode* node = net.GetRandomNodeInRing(centre, 0.0f, 1.0f);
        ASSERT_NE(nullptr, node);
        const D3DXVECTOR3 d = node->position - centre;
        // The 1e-5 margin allows for float rounding at exactly distance 1.
        EXPECT_LE(D3DXVec3Length(&d), 1.0f + 1e-5f);
        seen.insert(node);
    }
    EXPECT_EQ(5u, seen.size()) << "the centre's own slot and its four neighbours";

    net.AddNodesToCollectionByPosition("Door", centre, 1.0f);
    net.AddNodesToCollectionByPosition("Door", centre, 1.0f);
    ASSERT_NE(nullptr, net.FindNodeCollection("Door"));
    // Each call adds the same five nodes, and all ten entries stay, so duplicates are kept.
    EXPECT_EQ(10u, net.FindNodeCollection("Door")->GetNodes().size());
    // Lookup is case-sensitive.
    EXPECT_EQ(nullptr, net.FindNodeCollection("door"));
    EXPECT_EQ(nullptr, net.GetRandomNodeFromCollection("Missing"));
    // A null box adds no node, so the collection yields nothing to pick.
    net.AddNodesToCollectionByBoundingBox("Box", nullptr);
    EXPECT_EQ(nullptr, net.GetRandomNodeFromCollection("Box"));

    EXPECT_EQ(-1.0f, Sign(-0.5f));
    // Both -0.0 and NaN fail a test of x < 0, and both give 1.
    EXPECT_EQ(1.0f, Sign(-0.0f));
    EXPECT_EQ(1.0f, Sign(std::numeric_limits<float>::quiet_NaN()));
}

TEST(GridPathSearchTest, ShortestRoutesAroundWallsAndUnreachableGoals)
{
    RegularNet net;
    // (7, 9) is closed in by walls at (6, 8), (6, 9) and (7, 8).
    Fill(net, {"..........",
               ".####.....",
               "....#.###.",
               "....#...#.",
               "..#.#.#.#.",
               "..#...#...",
               "......####",
               "........#."});
    std::vector<NetNode*> path;
    EXPECT_FALSE(net.FindPath(nullptr, net.GetNode(0, 0), path, false));
    // A start equal to the goal counts as failure and leaves path empty.
    EXPECT_FALSE(net.FindPath(net.GetNode(0, 0), net.GetNode(0, 0), path, false));
    EXPECT_TRUE(path.empty());
    // (7, 9) is walled in: the wavefront runs out.
    EXPECT_FALSE(net.FindPath(net.GetNode(0, 0), net.GetNode(7, 9), path, false));
    EXPECT_TRUE(path.empty());

    // Each entry is from-row, from-column, to-row, to-column.
    const int pairs[][4] = {{0, 0, 3, 5}, {7, 0, 0, 9}, {3, 7, 5, 0}, {2, 0, 5, 9}, {0, 9, 7, 7}};
    for (const auto& p : pairs)
    {
        NetNode* from = net.GetNode(p[0], p[1]);
        NetNode* to = net.GetNode(p[2], p[3]);
        path.clear();
        ASSERT_TRUE(net.FindPath(from, to, path, false)) << p[0] << p[1] << p[2] << p[3];
        EXPECT_EQ(from, path.front());
        EXPECT_EQ(to, path.back());
        // The path holds both ends, so its size is the step count plus 1, with diagonal links
        // counted as one step.
        EXPECT_EQ(static_cast<size_t>(BreadthFirstSteps(from, to) + 1), path.size()) << "as short as can be";
        for (size_t i = 1; i < path.size(); ++i)
            EXPECT_TRUE(Linked(path[i - 1], path[i])) << "every step follows a link";

        // Thinned, the ends stay and fewer nodes remain.
        std::vector<NetNode*> thin;
        // The thinned route goes into its own vector so it can be compared with the full one.
        ASSERT_TRUE(net.FindPath(from, to, thin, true));
        EXPECT_EQ(from, thin.front());
        EXPECT_EQ(to, thin.back());
        EXPECT_LE(thin.size(), path.size());
    }
}

TEST(GridPathSearchTest, DiagonalRoutesThinningAndStartsFromPositions)
{
    RegularNet net;
    Fill(net, {"......", "......", "......", "......", "......", "......"});
    std::vector<NetNode*> path;
    ASSERT_TRUE(net.FindPath(net.GetNode(0, 0), net.GetNode(5, 5), path, false));
    // Five diagonal steps from (0, 0) to (5, 5) give 6 nodes.
    ASSERT_EQ(6u, path.size());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(net.GetNode(i, i), path[i]) << "diagonal links count as one step";

    // A straight row with cells of size 1: about every second node stays.
    path.clear();
    ASSERT_TRUE(net.FindPath(net.GetNode(2, 0), net.GetNode(2, 5), path, true));
    EXPECT_EQ(net.GetNode(2, 0), path.front());
    EXPECT_EQ(net.GetNode(2, 5), path.back());
    // Six nodes along row 2 thin to 4, both ends included.
    EXPECT_EQ(4u, path.size());
    // Two nodes are never thinned away.
    path.clear();
    ASSERT_TRUE(net.FindPath(net.GetNode(2, 0), net.GetNode(2, 1), path, true));
    // With only the two ends, nothing is removed.
    EXPECT_EQ(2u, path.size());

    // From a point whose cell corner towards the target is the target itself.
    path.clear();
    ASSERT_TRUE(net.FindPathFromPosition(D3DXVECTOR3(3.5f, 3.5f, 0), net.GetNode(4, 4), path, false));
    // The target is the start's corner towards itself, so the path is that single node.
    ASSERT_EQ(1u, path.size());
    EXPECT_EQ(net.GetNode(4, 4), path[0]);
    path.clear();
    EXPECT_TRUE(net.FindPathFromPosition(D3DXVECTOR3(0.2f, 0.2f, 0), net.GetNode(5, 0), path, false));
    // Only the end is checked: the target at x = 0, y = 5.
    EXPECT_EQ(net.GetNode(5, 0), path.back());
}
