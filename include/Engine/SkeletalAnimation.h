#pragma once

#include <d3dx9math.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Engine/Object.h"
#include "Engine/ObjectModifier.h"
#include "Engine/Timer.h"

class GeomObject;
class Scene;

// The parts of a fixed-function vertex format the skinning reads.
struct FvfVertexLayout
{
    explicit FvfVertexLayout(DWORD format);

    uint32_t size;
    bool hasPosition;
    bool hasNormal;
    bool hasDiffuse;
    bool hasSpecular;
    uint32_t normalOffset;
    uint32_t diffuseOffset;
    uint32_t specularOffset;
    uint32_t texCoordSets;
    uint32_t texCoordFloats[8];
    uint32_t texCoordOffsets[8];
};

// Deforms a geometry object's meshes on the processor by a skeleton of scene objects found
// by name: every update blends up to four bone matrices per vertex and writes world-space
// positions, normals and texture coordinates (and tangent frames) into the vertex buffers.
class SkeletalAnimationModifierSSE : public ObjectModifier
{
public:
    static const int BoneSlots = 255;

    // The record the kernels read; 64 bytes, or 80 with the second and third texture sets.
    struct TSkinVertex
    {
        float position[4];
        float normal[4];
        float weights[4];
        float texCoord1[2];
        int32_t count;
        uint8_t indices[4];
        float texCoord2[2];
        float texCoord3[2];
    };
    struct TBone
    {
        D3DXMATRIX offset;
        Object* object;
    };
    struct TMeshSkin
    {
        std::vector<BYTE, AlignedAllocator<BYTE>> vertices;
        std::vector<BYTE, AlignedAllocator<BYTE>> tangentFrames;
        int stride;
        // The mesh of the object's list this skin belongs to.
        unsigned meshIndex;
    };

    explicit SkeletalAnimationModifierSSE(Scene* scene);

    void Update(Object* object) override;
    std::string GetName() override { return "SkeletalAnimationModifierSSE"; }
    void Setup(GeomObject* object);

    void SetEnabled(bool enabled) { m_bEnabled = enabled; }
    bool IsEnabled() const { return m_bEnabled; }
    bool IsSetUp() const { return m_bSetUp; }
    int GetBoneCount() const { return m_nBoneCount; }
    const TBone& GetBone(int index) const { return m_Bones[index]; }
    const D3DXMATRIX* GetPalette() const { return m_Palette.data(); }
    const std::vector<TMeshSkin>& GetSkins() const { return m_Skins; }
    CLocalTimer& GetTimer() { return m_Timer; }

    // Skins count vertices; the destination receives position, normal and texture set 1
    // (32 bytes), and sets 2 and 3 (16 more) when the source stride is above 64.
    static void SkinVertices(unsigned count, const BYTE* source, unsigned sourceStride, BYTE* destination,
                             unsigned destinationStride, const D3DXMATRIX* palette);
    static void SkinVerticesWithTangents(unsigned count, const BYTE* source, unsigned sourceStride,
                                         const BYTE* sourceTangents, BYTE* destination, unsigned destinationStride,
                                         BYTE* destinationTangents, const D3DXMATRIX* palette);
    // The same work in plain floating point, the reference the vector kernels are held to.
    static void SkinVerticesReference(unsigned count, const BYTE* source, unsigned sourceStride,
                                      const BYTE* sourceTangents, BYTE* destination, unsigned destinationStride,
                                      BYTE* destinationTangents, const D3DXMATRIX* palette);

private:
    std::vector<TMeshSkin> m_Skins;
    std::vector<TBone, AlignedAllocator<TBone>> m_Bones;
    std::vector<D3DXMATRIX, AlignedAllocator<D3DXMATRIX>> m_Palette;
    int m_nBoneCount;
    bool m_bSetUp;
    Scene* m_pScene;
    bool m_bEnabled;
    CLocalTimer m_Timer;
    // Meshes already reported as not writable, so that the log line comes once.
    std::vector<const void*> m_Refused;
};
