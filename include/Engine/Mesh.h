#pragma once

#include <d3dx9.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Engine/BufferManager.h"
#include "Engine/Object.h"
#include "Engine/RefCounter.h"

class COccluderManager;
class EffectVariable;
class GeomObject;
class Material;
class Object;
class Scene;
class SoftwareMesh;
struct CCollisionNode;

namespace ScenePack
{
class Mesh;
}

// One renderable triangle list of a geometry object: fixed-function vertices, 16-bit
// indices, one material, pooled device buffers and an object-space bounding box.
class Mesh : public RefCounter
{
public:
    // Per vertex: three blend weights, then four bone indices (255 = no bone).
    struct TSkinData
    {
        float m_Weights[3];
        uint8_t m_Indices[4];
    };
    struct TBone
    {
        std::string m_strName;
        uint8_t m_nIndex;
    };

    // An empty mesh without buffers or material.
    Mesh();
    // From a scene-file record; singleFrame is true when the owner has exactly one mesh frame.
    Mesh(const ScenePack::Mesh& record, Scene* scene, GeomObject* owner, unsigned int meshIndex, bool singleFrame);
    // Member-wise: shares the data, buffers and material; its own count starts at 0.
    Mesh(const Mesh& other);
    ~Mesh() override;

    // A copy with its own vertex data and vertex buffer; the index buffer stays shared.
    Mesh* Clone();
    void SetOwner(GeomObject* owner, unsigned int meshIndex);

    void CreateBuffers(bool optimise);

    // Frustum test of the world-space box, cached on the frustum planes and world transform.
    bool IsVisible(bool update);
    // Sets the occluded flag against the scene's occluders.
    void IsOccluded(IDirect3DDevice9* device);
    // Draws every pass of the material.
    void Render(IDirect3DDevice9* device);
    // White wireframe and per-vertex normal lines (tangent lines when tangents exist).
    void RenderDebug();
    // Length of the debug vector lines of every mesh.
    static void SetDebugVectorsLength(float length);
    static float GetDebugVectorsLength();

    // The box of the vertex positions transformed by the matrix.
    D3DXVECTOR3 GetTransformedMin(const D3DXMATRIX& matrix) const;
    D3DXVECTOR3 GetTransformedMax(const D3DXMATRIX& matrix) const;

    // Copies the vertices, converted to format when it is not 0 and differs; never writes
    // beyond bytes (a short destination stops at the last whole vertex).
    void GetVertices(void* destination, unsigned int bytes, DWORD format) const;
    // The nearest hit of the line through origin along direction with the mesh placed by world,
    // from the vertex buffer's current positions; hit and face are untouched on a miss.
    bool IntersectRay(D3DXVECTOR3* hit, int* face, const D3DXVECTOR3& origin, const D3DXVECTOR3& direction,
                      const D3DXMATRIX& world) const;
    // Sorts the triangles for ray queries into an octree of object-space boxes; the tree is
    // built from the positions at the time of the call.
    void BuildCollisionTree();
    bool HasCollisionTree() const { return m_pCollisionTree != nullptr; }
    // Sorts the drawn triangles by distance from point (far to near or near to far) and marks
    // the index buffer for upload.
    void SortFaces(const D3DXVECTOR3& point, const D3DXMATRIX& world, bool farToNear);

    // Writes the blend of two keys (weight 1 - t and t) into the vertex buffer's positions and
    // normals; the vertex data keeps the first frame.
    void InterpolateFrames(float t, const SoftwareMesh* a, const SoftwareMesh* b);
    // Recreates the vertex buffer with another usage, which every later buffer takes too.
    void SetVertexBufferUsage(DWORD usage);

    // Tangent frames: built on first need, the mesh rebuilt in the generator's vertex order.
    void EnsureTangents();
    void ComputeTangents();
    const std::shared_ptr<CManagedVertexBuffer>& GetTangentBuffer() const { return m_pTangentBuffer; }
    // Puts another vertex buffer in place of the vertices; the vertex data follows it.
    void ReplaceVertexBuffer(const std::shared_ptr<CManagedVertexBuffer>& buffer, DWORD format);

    // Bones and hardware skinning.
    void CreateBoneInfoBuffer();
    void SetEnableHardwareSkinning(bool on);
    bool IsHardwareSkinningEnabled() const { return m_bHardwareSkinning; }
    void AppendBoneNameSuffix(const std::string& suffix);
    void ResolveBones();
    // Sets the bone constants and binds the bone stream; returns the next free stream.
    unsigned BindBoneStream(IDirect3DDevice9* device, unsigned stream);
    const std::shared_ptr<CManagedVertexBuffer>& GetBoneInfoBuffer() const { return m_pBoneInfoBuffer; }
    bool AreBonesResolved() const { return m_bBonesResolved; }
    const std::vector<Object*>& GetBoneObjects() const { return m_BoneObjects; }
    const std::vector<D3DXMATRIX, AlignedAllocator<D3DXMATRIX>>& GetBoneOffsets() const { return m_BoneOffsets; }
    // What moves a vertex with bone k: its offset, then the bone's world matrix
    // (the offset alone when the bone's object is missing). Bones resolved, k in range.
    D3DXMATRIX GetBoneMatrix(size_t k) const;
    const std::vector<D3DXVECTOR4>& GetBoneConstants() const { return m_BoneConstants; }

    Material* GetMaterial() const { return m_pMaterial; }
    void SetMaterial(Material* material);
    // Drops the material pointer and keeps the render flags it set.
    void DetachMaterial() { m_pMaterial = nullptr; }
    bool IsTransparent() const { return m_bTransparent; }
    void SetTransparent(bool transparent) { m_bTransparent = transparent; }

    void SetOccluderManager(COccluderManager* manager) { m_pOccluderManager = manager; }
    COccluderManager* GetOccluderManager() const { return m_pOccluderManager; }
    bool IsOccludedFlag() const { return m_bOccluded; }

    const std::shared_ptr<BYTE>& GetVertexData() const { return m_pVertexData; }
    const std::shared_ptr<uint16_t>& GetIndexData() const { return m_pIndexData; }
    uint32_t GetNumVertices() const { return m_nVertexCount; }
    uint32_t GetNumFaces() const { return m_nFaceCount; }
    DWORD GetVertexFormat() const { return m_VertexFormat; }
    uint32_t GetStride() const { return m_nStride; }
    const std::vector<TSkinData>& GetSkinData() const { return m_SkinData; }
    const std::vector<TBone>& GetBones() const { return m_Bones; }
    const std::shared_ptr<CManagedVertexBuffer>& GetVertexBuffer() const { return m_pVertexBuffer; }
    const std::shared_ptr<CManagedIndexBuffer>& GetIndexBuffer() const { return m_pIndexBuffer; }
    const D3DXVECTOR3& GetBoundingBoxMin() const { return m_BoxMin; }
    const D3DXVECTOR3& GetBoundingBoxMax() const { return m_BoxMax; }
    const D3DXVECTOR3* GetCorners() const { return m_Corners; }
    GeomObject* GetOwner() const { return m_pOwner; }
    unsigned int GetMeshIndex() const { return m_nMeshIndex; }
    Scene* GetScene() const { return m_pScene; }

    bool m_bVisibilityTest;
    bool m_bFixedFunctionSetup;
    bool m_bUseMaterial;
    bool m_bUsageOverride;
    DWORD m_UsageOverride;
    // Cull mode given by the owner (0 = none) and the render-information dump switch.
    DWORD m_CullMode;
    bool m_bRenderInfoDump;

private:
    Mesh& operator=(const Mesh&) = delete;

    std::string GetOwnerName() const;
    std::string GetBufferName(const char* suffix) const;
    DWORD GetVertexUsage() const;
    void ComputeBounds();

    std::shared_ptr<BYTE> m_pVertexData;
    uint32_t m_nVertexCount;
    std::shared_ptr<uint16_t> m_pIndexData;
    uint32_t m_nIndexCount;
    uint32_t m_nFaceCount;
    Material* m_pMaterial;
    DWORD m_VertexFormat;
    std::vector<TSkinData> m_SkinData;
    bool m_bTransparent;
    std::shared_ptr<CManagedVertexBuffer> m_pVertexBuffer;
    uint32_t m_nStride;
    std::shared_ptr<CManagedIndexBuffer> m_pIndexBuffer;
    D3DXVECTOR3 m_BoxMin;
    D3DXVECTOR3 m_BoxMax;
    D3DXVECTOR3 m_Corners[8];
    D3DXPLANE m_CachedPlanes[6];
    D3DXMATRIX m_CachedWorld;
    bool m_bCacheValid;
    bool m_bVisibleResult;
    std::vector<TBone> m_Bones;
    GeomObject* m_pOwner;
    unsigned int m_nMeshIndex;
    COccluderManager* m_pOccluderManager;
    bool m_bOccluded;
    Scene* m_pScene;
    std::shared_ptr<CCollisionNode> m_pCollisionTree;
    const SoftwareMesh* m_pLastKeyA;
    const SoftwareMesh* m_pLastKeyB;
    float m_fLastBlend;
    bool m_bBlendMismatchLogged;
    std::shared_ptr<CManagedVertexBuffer> m_pTangentBuffer;
    std::shared_ptr<CManagedVertexBuffer> m_pBoneInfoBuffer;
    std::vector<D3DXMATRIX, AlignedAllocator<D3DXMATRIX>> m_BoneOffsets;
    std::vector<Object*> m_BoneObjects;
    std::vector<D3DXVECTOR4> m_BoneConstants;
    bool m_bHardwareSkinning;
    Material* m_pConstantsMaterial;
    std::weak_ptr<EffectVariable> m_pBoneConstantVariable;
    bool m_bBonesResolved;
};

// The object's world matrix at its first matrix frame, through its ancestors' first frames.
D3DXMATRIX GetBindPoseWorldMatrix(Object* object);

// One key of a vertex animation: the position and normal of every vertex.
class SoftwareMesh : public RefCounter
{
public:
    struct TVertex
    {
        D3DXVECTOR3 m_Position;
        D3DXVECTOR3 m_Normal;
    };

    // From a later mesh frame's record; a short vertex string keeps the vertices it holds.
    explicit SoftwareMesh(const ScenePack::Mesh& record);

    const std::vector<TVertex>& GetVertices() const { return m_Vertices; }
    uint32_t GetNumVertices() const { return static_cast<uint32_t>(m_Vertices.size()); }

private:
    std::vector<TVertex> m_Vertices;
};

// One vertex of the tangent-frame generator.
struct TangentVertex
{
    D3DXVECTOR3 position;
    D3DXVECTOR3 normal;
    float s, t;
    D3DXVECTOR3 tangent;
    D3DXVECTOR3 binormal;
};

// Builds a tangent and binormal per vertex, orthogonal to the vertex normal, from the faces
// around the vertex's position (faces sharing a position are neighbours). Corners of one vertex
// whose faces' tangents, binormals or normals diverge by 90 degrees or more get vertices of
// their own: vertices becomes the output vertices, indices draws the same triangles over them
// and mapping names the source vertex of every output vertex.
void GenerateTangentFrames(std::vector<TangentVertex>& vertices, std::vector<uint32_t>& indices,
                           std::vector<uint32_t>& mapping);

// Moller-Trumbore against the whole line through origin: hits behind the origin count too.
bool IntersectRayTriangle(D3DXVECTOR3* hit, const D3DXVECTOR3& a, const D3DXVECTOR3& b, const D3DXVECTOR3& c,
                          const D3DXVECTOR3& origin, const D3DXVECTOR3& direction);

// Sorts index triples by the mean distance of their corners (transformed by matrix) from point.
void SortTrianglesByDistance(const D3DXVECTOR3& point, const D3DXMATRIX& matrix, bool farToNear,
                             const D3DXVECTOR3* firstPosition, unsigned int vertexCount, unsigned int stride,
                             uint16_t* triples, unsigned int faceCount);

// Splits the blend block (weights and bone indices) out of vertices of a blended format.
// Returns the new format; vertices becomes the position-normal-texture layout, skin gets one
// record per vertex (weights the format lacks stay 0, missing indices 255).
DWORD SplitBlendData(DWORD format, uint32_t vertexCount, std::vector<BYTE>& vertices,
    std::vector<Mesh::TSkinData>& skin);
