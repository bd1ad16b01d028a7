#include <Engine/Surface.h>

#include <Engine/DebugInfo.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Storage.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace
{
const uint32_t FingerprintSeeds[3] = {0x9E3779B9u, 0x85EBCA6Bu, 0xC2B2AE35u};
const uint32_t HeaderSize = 52;
const uint32_t RecordSize = 20;
// Larger grids than any surface of the scene; a file asking for more is damaged.
const int MaxCells = 4096;

int32_t ReadInt(const uint8_t* data)
{
    int32_t value;
    memcpy(&value, data, 4);
    return value;
}

float ReadFloat(const uint8_t* data)
{
    float value;
    memcpy(&value, data, 4);
    return value;
}
} // namespace

// ---------------------------------------------------------------------------
// RegularNet

RegularNet::RegularNet()
    : m_bNodeListBuilt(false), m_fExtentX(0), m_fExtentY(0), m_fCellSizeY(0), m_fCellSizeX(0), m_fMinX(0), m_fMinY(0),
      m_cellsY(0), m_cellsX(0), m_fMinHeight(FLT_MAX), m_fMaxHeight(-FLT_MAX)
{
}

RegularNet::~RegularNet()
{
    Clear();
}

void RegularNet::Clear()
{
    for (std::vector<NetNode*>* row : m_rows)
    {
        for (NetNode* node : *row)
            delete node;
        delete row;
    }
    m_rows.clear();
    m_allNodes.clear();
    m_bNodeListBuilt = false;
    m_fMinHeight = FLT_MAX;
    m_fMaxHeight = -FLT_MAX;
}

void RegularNet::Init(float minX, float minY, float extentX, float extentY, int nodesX, int nodesY)
{
    Clear();
    m_fMinX = minX;
    m_fMinY = minY;
    m_fExtentX = extentX;
    m_fExtentY = extentY;
    m_cellsX = nodesX - 1;
    m_cellsY = nodesY - 1;
    m_fCellSizeX = extentX / float(m_cellsX);
    m_fCellSizeY = extentY / float(m_cellsY);
    if (m_cellsX <= 0 || m_cellsY <= 0)
        return;
    m_rows.resize(nodesY);
    for (auto& row : m_rows)
        row = new std::vector<NetNode*>(nodesX, nullptr);
}

NetNode* RegularNet::GetNode(int row, int column) const
{
    if (row < 0 || column < 0 || row >= int(m_rows.size()))
        return nullptr;
    const std::vector<NetNode*>& slots = *m_rows[row];
    if (column >= int(slots.size()))
        return nullptr;
    return slots[column];
}

void RegularNet::SetNode(int row, int column, float height)
{
    if (row < 0 || column < 0 || row >= int(m_rows.size()) || column >= int(m_rows[row]->size()))
        return;
    NetNode*& slot = (*m_rows[row])[column];
    delete slot;
    slot = new NetNode();
    slot->m_Position = D3DXVECTOR3(m_fMinX + column * m_fCellSizeX, m_fMinY + row * m_fCellSizeY, height);
    slot->m_step = 0;
    slot->m_links.reserve(8);
    m_fMinHeight = std::fmin(m_fMinHeight, height);
    m_fMaxHeight = std::fmax(m_fMaxHeight, height);
}

void RegularNet::BuildLinks()
{
    auto link = [](NetNode* from, NetNode* to) {
        const D3DXVECTOR3 d = to->m_Position - from->m_Position;
        from->m_links.push_back({D3DXVec3Length(&d), to});
    };
    for (int r = 0; r < int(m_rows.size()); ++r)
        for (int c = 0; c < int(m_rows[r]->size()); ++c)
        {
            NetNode* node = GetNode(r, c);
            if (!node)
                continue;
            NetNode* up = GetNode(r - 1, c);
            NetNode* right = GetNode(r, c + 1);
            NetNode* down = GetNode(r + 1, c);
            NetNode* left = GetNode(r, c - 1);
            for (NetNode* n : {up, right, down, left})
                if (n)
                    link(node, n);
            if (up)
            {
                if (left && GetNode(r - 1, c - 1))
                    link(node, GetNode(r - 1, c - 1));
                if (right && GetNode(r - 1, c + 1))
                    link(node, GetNode(r - 1, c + 1));
            }
            if (down)
            {
                if (left && GetNode(r + 1, c - 1))
                    link(node, GetNode(r + 1, c - 1));
                if (right && GetNode(r + 1, c + 1))
                    link(node, GetNode(r + 1, c + 1));
            }
        }
    for (std::vector<NetNode*>* row : m_rows)
        for (NetNode* node : *row)
            if (node)
                for (NetLink& l : node->m_links)
                    l.m_fWeight = 9.0f - float(l.m_pNode->m_links.size());
}

void RegularNet::BuildNodeList()
{
    if (m_bNodeListBuilt)
        return;
    for (std::vector<NetNode*>* row : m_rows)
        for (NetNode* node : *row)
            if (node)
                m_allNodes.push_back(node);
    m_bNodeListBuilt = true;
}

void RegularNet::GetCell(float x, float y, int* row, int* column) const
{
    const float r = (y - m_fMinY) / m_fCellSizeY;
    const float c = (x - m_fMinX) / m_fCellSizeX;
    // Points far outside (or not numbers) land outside the grid.
    *row = std::isfinite(r) && std::fabs(r) < 1e9f ? int(r) : -1;
    *column = std::isfinite(c) && std::fabs(c) < 1e9f ? int(c) : -1;
}

bool RegularNet::Load(const std::string& fileName, const SurfaceFingerprint& fingerprint, int cellsX, int cellsY)
{
    Storage::IStorage* storage = GetMainStorage();
    Storage::IStorageFile* file = storage->OpenFile(fileName.c_str());
    if (!file)
        return false;
    const uint32_t size = file->GetSize();
    std::vector<uint8_t> data(size);
    if (size > 0)
        file->Read(data.data(), size);
    storage->CloseFile(file);

    if (size < HeaderSize)
    {
        PrintToLog(&g_Log, "Error while loading surface, surface file is shorter than its header. \n");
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
    SurfaceFingerprint stored;
    memcpy(stored.m_Words, &data[8], 12);
    const int fileCellsX = ReadInt(&data[44]);
    const int fileCellsY = ReadInt(&data[48]);
    if (!(stored == fingerprint) || (cellsX != 0 && cellsX != fileCellsX) || (cellsY != 0 && cellsY != fileCellsY))
    {
        PrintToLog(&g_Log, "Warning trying to load surface, while object (to generate surface from) is different "
                           "from hashed. \n");
        return false;
    }
    const float extentX = ReadFloat(&data[20]), extentY = ReadFloat(&data[24]);
    const float minX = ReadFloat(&data[36]), minY = ReadFloat(&data[40]);
    if (fileCellsX <= 0 || fileCellsY <= 0 || fileCellsX > MaxCells || fileCellsY > MaxCells ||
        !std::isfinite(extentX) || !std::isfinite(extentY) || !std::isfinite(minX) || !std::isfinite(minY) ||
        !(extentX > 0.0f) || !(extentY > 0.0f))
    {
        PrintToLog(&g_Log, "Error while loading surface, bad surface grid. \n");
        return false;
    }
    Init(minX, minY, extentX, extentY, fileCellsX + 1, fileCellsY + 1);
    for (uint32_t at = HeaderSize; at + RecordSize <= size; at += RecordSize)
        SetNode(ReadInt(&data[at]), ReadInt(&data[at + 4]), ReadFloat(&data[at + 16]));
    return true;
}

void RegularNet::DebugDraw(CDebugInfo* info, int, int)
{
    if (!info)
        return;
    const D3DXCOLOR colour(1, 1, 1, 1);
    for (std::vector<NetNode*>* row : m_rows)
        for (NetNode* node : *row)
            if (node)
                for (const NetLink& l : node->m_links)
                    info->AddLine(node->m_Position, l.m_pNode->m_Position, colour);
}

// ---------------------------------------------------------------------------
// CSurface

CSurface::CSurface() : m_pSourceObject(nullptr), m_bBuilt(false) {}

CSurface::~CSurface()
{
    m_net.Clear();
}

SurfaceFingerprint CSurface::ComputeFingerprint(GeomObject* object)
{
    SurfaceFingerprint print = {{FingerprintSeeds[0], FingerprintSeeds[1], FingerprintSeeds[2]}};
    if (!object || object->GetNumMeshes() == 0 || !object->GetMesh(0))
        return print;
    Mesh* mesh = object->GetMesh(0);
    std::vector<D3DXVECTOR3> positions(mesh->GetNumVertices());
    if (!positions.empty())
        mesh->GetVertices(positions.data(), unsigned(positions.size() * sizeof(D3DXVECTOR3)), D3DFVF_XYZ);
    for (const D3DXVECTOR3& p : positions)
    {
        uint32_t bits[3];
        memcpy(bits, &p, 12);
        for (int i = 0; i < 3; ++i)
            print.m_Words[i] ^= bits[i];
    }
    if (object->GetNumMeshes() > 1)
        print = {{0, 0, 0}};
    return print;
}

bool CSurface::Generate(GeomObject* object, int cellsX, int cellsY)
{
    if (!object)
    {
        PrintToLog(&g_Log, "Error while generating surface. Object to generate surface does not exist.\n");
        return false;
    }
    D3DXVECTOR3 low, high;
    object->GetBoundingBoxMin(&low, false);
    object->GetBoundingBoxMax(&high, false);
    m_pSourceObject = object;
    m_net.Init(low.x, low.y, high.x - low.x, high.y - low.y, cellsX + 1, cellsY + 1);
    const D3DXVECTOR3 down(0, 0, -1);
    for (int row = 0; row <= cellsY; ++row)
        for (int column = 0; column <= cellsX; ++column)
        {
            const D3DXVECTOR3 origin(low.x + column * m_net.GetCellSizeX(), low.y + row * m_net.GetCellSizeY(),
                                     high.z + 1.0f);
            D3DXVECTOR3 hit;
            if (object->IntersectRay(&hit, origin, down))
                m_net.SetNode(row, column, hit.z);
        }
    m_net.BuildLinks();
    m_net.BuildNodeList();
    m_bBuilt = true;
    return true;
}

bool CSurface::Load(const std::string& fileName, GeomObject* object, int cellsX, int cellsY)
{
    if (!m_net.Load(fileName, ComputeFingerprint(object), cellsX, cellsY))
    {
        m_net.Clear();
        return false;
    }
    m_net.BuildLinks();
    m_net.BuildNodeList();
    m_bBuilt = true;
    m_pSourceObject = object;
    return true;
}

bool CSurface::GetSurfacePosition(float x, float y, D3DXVECTOR3* point) const
{
    if (!m_bBuilt)
        return true;
    int row, column;
    m_net.GetCell(x, y, &row, &column);
    const NetNode* a = m_net.GetNode(row, column);
    const NetNode* b = m_net.GetNode(row, column + 1);
    const NetNode* c = m_net.GetNode(row + 1, column + 1);
    const NetNode* d = m_net.GetNode(row + 1, column);
    if (!a || !b || !c || !d)
        return false;
    const D3DXVECTOR3& A = a->m_Position;
    const D3DXVECTOR3& C = c->m_Position;
    const bool upper = std::fabs(A.y - y) * (m_net.GetCellSizeX() / m_net.GetCellSizeY()) > std::fabs(A.x - x);
    const D3DXVECTOR3& base = upper ? d->m_Position : b->m_Position;
    D3DXVECTOR3 e1 = A - base, e2 = C - base, normal;
    D3DXVec3Cross(&normal, &e1, &e2);
    D3DXVec3Normalize(&normal, &normal);
    const float z = base.z - ((x - base.x) * normal.x + (y - base.y) * normal.y) / normal.z;
    *point = D3DXVECTOR3(x, y, z);
    return true;
}
