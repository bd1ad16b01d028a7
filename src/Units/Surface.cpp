/*
 * Holds a grid of ground heights under a geometry object and answers height and node queries on
 * it. Generate casts a downward ray at each node of a grid spanning the object's bounding box.
 * Load instead reads a saved grid, and refuses it unless its header's fingerprint matches one
 * hashed from the object's vertex positions and its extents, cell counts and heights pass checks
 * that keep later slope maths finite. Both paths finish with BuildLinks and BuildNodeList and set
 * m_bBuilt, which GetSurfacePosition, ValidatePosition and GetNodeAt test before using the net.
 * Heights between nodes come from the plane of one of the two triangles that split each cell.
 */
#include "Engine/Surface.h"

#include "Engine/GeomObject.h"
#include "Engine/Geometry.h"
#include "Engine/Log.h"
#include "Engine/Mesh.h"
#include "Engine/Storage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// Starting words of every fingerprint; ComputeFingerprint returns them unchanged when the object
// is null or has no first mesh, and otherwise XORs vertex bits into them.
const uint32_t FingerprintSeeds[3] = {0x2F6A1C3Bu, 0x5D18E7A9u, 0x91C4B2F0u};

// Surface file layout.
const uint32_t HeaderSize = 52;
// The header is thirteen 4-byte words: format at 0, version at 4, fingerprint at 8 to 19, extents
// at 20 and 24, minimum corner at 36 and 40, cell counts at 44 and 48. A record holds a row at 0,
// a column at 4 and a height at 16.
const uint32_t RecordSize = 20;
// Larger grids than this are not surface files of ours.
const int MaxCells = 2048;
// Caps the node count, which is one more than the cell count on each axis: 2047 x 2047 cells give
// 2048 * 2048 = 4194304 nodes and pass, while 2048 x 2048 cells give 2049 * 2049 = 4198401 and are
// refused.
const int64_t MaxSlots = 4 * 1024 * 1024;
// The ground's heights come from cross products of cell sides and height steps: with positions
// and heights within MaxCoordinate and cell sides at least MinCellSize, and at least
// 1 / MinCellsPerPosition of their distance from the origin (so that neighbouring corners stay
// apart in float), those products neither overflow nor vanish and every height is finite.
const float MaxCoordinate = 1e9f;
const float MinCellSize = 1e-6f;
const float MinCellsPerPosition = 65536.0f;

bool CellTooSmall(float minimum, float extent, int cells)
{
    const float side = extent / static_cast<float>(cells);
    const float farthest = std::max(std::fabs(minimum), std::fabs(minimum + extent));
    return side < MinCellSize || side < farthest / MinCellsPerPosition;
}

// memcpy reads the 4 bytes at any alignment in the host's byte order; the caller keeps the offset
// plus 4 within the buffer.
int32_t ReadInt(const uint8_t* bytes)
{
    int32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

float ReadFloat(const uint8_t* bytes)
{
    float value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// Returns a reason for refusal or nullptr. The caller must already have made sure the buffer holds
// at least HeaderSize bytes, since the fields are read before any length test.
const char* CheckSurfaceHeader(const std::vector<uint8_t>& data)
{
    const float extentX = ReadFloat(&data[20]), extentY = ReadFloat(&data[24]);
    const float minX = ReadFloat(&data[36]), minY = ReadFloat(&data[40]);
    const int32_t cellsX = ReadInt(&data[44]), cellsY = ReadInt(&data[48]);
    if (!std::isfinite(extentX) || !std::isfinite(extentY) || !std::isfinite(minX) || !std::isfinite(minY))
        return "its extents are not finite";
    // The negated comparisons also refuse a NaN extent.
    if (!(extentX > 0.0f) || !(extentY > 0.0f))
        return "its extents are not positive";
    // The cell counts are range-checked here, before CellTooSmall divides by them.
    if (cellsX <= 0 || cellsY <= 0 || cellsX > MaxCells || cellsY > MaxCells ||
        static_cast<int64_t>(cellsX + 1) * (cellsY + 1) > MaxSlots)
        return "its cell counts are out of range";
    if (std::fabs(minX) > MaxCoordinate || std::fabs(minY) > MaxCoordinate ||
        std::fabs(minX + extentX) > MaxCoordinate || std::fabs(minY + extentY) > MaxCoordinate)
        return "its grid reaches beyond 1e9 units";
    if (CellTooSmall(minX, extentX, cellsX) || CellTooSmall(minY, extentY, cellsY))
        return "its cells are too small to give ground heights";
    // Every byte after the header must form whole records, and there may be no more records than
    // nodes: 52 + 200 bytes hold 10 records, which is too many for a 2 x 2 grid of 9 nodes.
    const uint32_t recordBytes = static_cast<uint32_t>(data.size()) - HeaderSize;
    if (recordBytes % RecordSize != 0 ||
        recordBytes / RecordSize > static_cast<uint64_t>(cellsX + 1) * static_cast<uint64_t>(cellsY + 1))
        return "its length does not fit its grid";
    return nullptr;
}
} // namespace

// Reads and checks the whole file before Init touches the net. A cellsX or cellsY of 0 accepts
// whatever count the file has on that axis. Records outside the grid are skipped with a warning
// rather than failing the load.
bool RegularNet::Load(const std::string& fileName, const uint32_t fingerprint[3], int cellsX, int cellsY)
{
    std::vector<uint8_t> data;
    if (!ReadMainStorageFile(fileName.c_str(), data))
        return false;

    if (data.size() < HeaderSize)
    {
        PrintToLog(&g_Log, "Error while loading surface, \"%s\" is shorter than a surface file header. \n",
                   fileName.c_str());
        return false;
    }
    if (ReadInt(&data[0]) != 0)
    {
        PrintToLog(&g_Log, "Error while loading surface, bad surface format. \n");
        return false;
    }
    if (ReadInt(&data[4]) != 1)
    {
        PrintToLog(&g_Log, "Error while loading surface, bad surface file header version. \n");
        return false;
    }
    const int32_t fileCellsX = ReadInt(&data[44]), fileCellsY = ReadInt(&data[48]);
    // The fingerprint words are compared before the cell counts. Both mismatches log the same
    // warning, so the log alone does not tell which one failed.
    for (int i = 0; i < 3; ++i)
        if (static_cast<uint32_t>(ReadInt(&data[8 + 4 * i])) != fingerprint[i])
        {
            PrintToLog(&g_Log,
                       "Warning trying to load surface, while object (to generate surface from) is different from "
                       "hashed. \n");
            return false;
        }
    if ((cellsX != 0 && cellsX != fileCellsX) || (cellsY != 0 && cellsY != fileCellsY))
    {
        PrintToLog(&g_Log,
                   "Warning trying to load surface, while object (to generate surface from) is different from "
                   "hashed. \n");
        return false;
    }
    if (const char* problem = CheckSurfaceHeader(data))
    {
        PrintToLog(&g_Log, "Error while loading surface \"%s\": %s. \n", fileName.c_str(), problem);
        return false;
    }
    // A height that is no number, or too far out to take a slope from, would stand a unit
    // nowhere: the file is refused.
    for (size_t offset = HeaderSize; offset + RecordSize <= data.size(); offset += RecordSize)
        if (!(std::fabs(ReadFloat(&data[offset + 16])) <= MaxCoordinate))
        {
            PrintToLog(&g_Log,
                       "Error while loading surface \"%s\": record %u has a height that is not finite or beyond 1e9 "
                       "units. \n",
                       fileName.c_str(), static_cast<unsigned>((offset - HeaderSize) / RecordSize));
            return false;
        }
    // Init takes the minimum corner, the extents and node counts, which are one more than the cell
    // counts: 4 cells across give 5 nodes.
    Init(ReadFloat(&data[36]), ReadFloat(&data[40]), ReadFloat(&data[20]), ReadFloat(&data[24]), fileCellsX + 1,
         fileCellsY + 1);
    unsigned outside = 0;
    // This second pass reads the same records, now known to have finite heights. Rows are checked
    // against the y count and columns against the x count.
    for (size_t offset = HeaderSize; offset + RecordSize <= data.size(); offset += RecordSize)
    {
        const int32_t row = ReadInt(&data[offset]), column = ReadInt(&data[offset + 4]);
        if (row < 0 || column < 0 || row > fileCellsY || column > fileCellsX)
            ++outside;
        else
            SetNode(row, column, ReadFloat(&data[offset + 16]));
    }
    if (outside)
        PrintToLog(&g_Log, "Warning while loading surface \"%s\": %u records outside its grid are left out. \n",
                   fileName.c_str(), outside);
    return true;
}

CSurface::CSurface() : m_pSourceObject(nullptr), m_bBuilt(false)
{
}

CSurface::~CSurface() = default;

// Hashes only the first mesh's vertex positions: the raw bits of x, y and z are XORed into words
// 0, 1 and 2. The order of vertices does not matter, and two identical vertices cancel each other
// out.
SurfaceFingerprint CSurface::ComputeFingerprint(GeomObject* object)
{
    SurfaceFingerprint print = {{FingerprintSeeds[0], FingerprintSeeds[1], FingerprintSeeds[2]}};
    if (!object || object->GetNumMeshes() == 0 || !object->GetMesh(0))
        return print;
    // An object with two or more meshes gets three zero words instead of a hash.
    if (object->GetNumMeshes() >= 2)
    {
        print.words[0] = print.words[1] = print.words[2] = 0;
        return print;
    }
    const Mesh* mesh = object->GetMesh(0);
    std::vector<D3DXVECTOR3> positions(mesh->GetNumVertices());
    if (!positions.empty())
        mesh->GetVertices(positions.data(), static_cast<unsigned int>(positions.size() * sizeof(D3DXVECTOR3)),
                          D3DFVF_XYZ);
    for (const D3DXVECTOR3& p : positions)
    {
        uint32_t bits[3];
        std::memcpy(bits, &p, sizeof(bits));
        for (int i = 0; i < 3; ++i)
            print.words[i] ^= bits[i];
    }
    return print;
}

// Casts rays from one unit above the box's top straight down at each node. A node whose ray misses
// the object is not set. Negative cell counts are not checked here.
bool CSurface::Generate(GeomObject* object, int cellsX, int cellsY)
{
    if (!object)
    {
        PrintToLog(&g_Log, "Error while generating surface. Object to generate surface does not exist.\n");
        return false;
    }
    if (cellsX > MaxCells || cellsY > MaxCells ||
        static_cast<int64_t>(cellsX + 1) * static_cast<int64_t>(cellsY + 1) > MaxSlots)
    {
        PrintToLog(&g_Log, "Error while generating surface. %d x %d cells are out of range.\n", cellsX,
                   cellsY);
        return false;
    }
    D3DXVECTOR3 high, low;
    object->GetBoundingBoxMax(&high, false);
    object->GetBoundingBoxMin(&low, false);
    m_pSourceObject = object;
    // The grid spans only the x and y extents of the object's box; z sets the rays' height.
    m_net.Init(low.x, low.y, high.x - low.x, high.y - low.y, cellsX + 1, cellsY + 1);
    const D3DXVECTOR3 down(0.0f, 0.0f, -1.0f);
    for (int row = 0; row <= cellsY; ++row)
        for (int column = 0; column <= cellsX; ++column)
        {
            const D3DXVECTOR3 origin(low.x + column * m_net.GetCellSizeX(), low.y + row * m_net.GetCellSizeY(),
                                     high.z + 1.0f);
            D3DXVECTOR3 hit;
            if (object->IntersectRay(&hit, origin, down))
                m_net.SetNode(row, column, hit.z);
        }
    // Links and the node list are built only after every node has had its ray, so they see the
    // final heights.
    m_net.BuildLinks();
    m_net.BuildNodeList();
    m_bBuilt = true;
    return true;
}

// Replaces the net from the file. m_pSourceObject changes only on success.
bool CSurface::Load(const std::string& fileName, GeomObject* object, int cellsX, int cellsY)
{
    const SurfaceFingerprint print = ComputeFingerprint(object);
    if (!m_net.Load(fileName, print.words, cellsX, cellsY))
    {
        // A damaged file may have laid out a grid: leave the net empty for a generation.
        m_net.Clear();
        return false;
    }
    m_net.BuildLinks();
    m_net.BuildNodeList();
    m_bBuilt = true;
    m_pSourceObject = object;
    return true;
}

// Returns true without writing point while no net is built, and returns false, with point left as
// it was, when any of the cell's four corner nodes is missing.
bool CSurface::GetSurfacePosition(float x, float y, D3DXVECTOR3* point)
{
    if (!m_bBuilt)
        return true;
    int row, column;
    m_net.GetCell(x, y, &row, &column);
    NetNode* a = m_net.GetNode(row, column);
    NetNode* b = m_net.GetNode(row, column + 1);
    NetNode* c = m_net.GetNode(row + 1, column + 1);
    NetNode* d = m_net.GetNode(row + 1, column);
    if (!a || !b || !c || !d)
        return false;
    const D3DXVECTOR3& A = a->position;
    const D3DXVECTOR3& C = c->position;
    D3DXVECTOR3 base, normal, e1, e2;
    // The cell is split along its A to C diagonal, and the point's distance from A on each axis,
    // scaled by the cell's aspect ratio, picks the triangle. With 10 x 10 cells, A at (0,0) and a
    // point at (3,7), 7 > 3 chooses the triangle through D.
    if (std::fabs(A.y - y) * (m_net.GetCellSizeX() / m_net.GetCellSizeY()) > std::fabs(A.x - x))
    {
        base = d->position;
        e1 = A - base;
        e2 = C - base;
    }
    else
    {
        base = b->position;
        e1 = A - base;
        e2 = C - base;
    }
    D3DXVec3Cross(&normal, &e1, &e2);
    D3DXVec3Normalize(&normal, &normal);
    // Solves the triangle's plane equation, with normal n through base, for z at (x, y).
    const float z = base.z - ((x - base.x) * normal.x + (y - base.y) * normal.y) / normal.z;
    *point = D3DXVECTOR3(x, y, z);
    return true;
}

// When the surface gives no height, the point as the caller passed it is accepted only if the
// nearest node lies within cellSizeX + cellSizeY of it; with 10 x 10 cells that is 20 units,
// measured in 3D. The point is then not moved.
bool CSurface::ValidatePosition(float x, float y, D3DXVECTOR3* point)
{
    if (!m_bBuilt)
        return true;
    if (GetSurfacePosition(x, y, point))
        return true;
    NetNode* nearest = m_net.GetNearestNode(*point);
    if (!nearest)
        return false;
    const D3DXVECTOR3 offset = nearest->position - *point;
    return D3DXVec3Length(&offset) <= m_net.GetCellSizeX() + m_net.GetCellSizeY();
}

// Checks a point given in space's coordinates by moving it into the world and back. The point is
// written back only if validation moved it, so an unmoved point keeps its exact input value
// instead of one passed through a matrix and its inverse.
bool CSurface::ValidatePositionIn(const D3DXMATRIX* space, D3DXVECTOR3* point)
{
    D3DXVECTOR3 world = TransformPointIn(*point, space);
    const D3DXVECTOR3 asked = world;
    const bool valid = ValidatePosition(world.x, world.y, &world);
    if (world != asked)
    {
        D3DXMATRIX inverse;
        // With no matrix, or one that cannot be inverted, the world position is written as it is.
        if (space && D3DXMatrixInverse(&inverse, nullptr, space))
            D3DXVec3TransformCoord(point, &world, &inverse);
        else
            *point = world;
    }
    return valid;
}

// Returns the cell's own node or else the first existing one among its eight neighbours, in the
// order of the offsets; these are row and column steps.
NetNode* CSurface::GetNodeAt(float x, float y)
{
    if (!m_bBuilt)
        return nullptr;
    int row, column;
    m_net.GetCell(x, y, &row, &column);
    const int offsets[9][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    for (const auto& o : offsets)
        if (NetNode* node = m_net.GetNode(row + o[0], column + o[1]))
            return node;
    return nullptr;
}
