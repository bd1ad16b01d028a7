#pragma once

#include <d3dx9.h>

#include <memory>
#include <vector>

#include <Engine/Timer.h>

class Mesh;
class Object;

// Animates the first mesh of a geometry object as a water surface: a few
// travelling sine waves appear and fade at random, and every update sets each
// vertex's height to their sum and recomputes the normals from the grid
// neighbours. The mesh's vertex format must carry a normal.
class WaveSurface
{
public:
    // One travelling wave on its own clock over the global timer.
    struct Wave
    {
        Wave();

        // Fade in over the first quarter of the duration, out over the last.
        static float ComputeEnvelope(float time, float duration);
        // Height at (x, y) at the time of the last UpdateTime.
        float GetHeight(float x, float y) const;
        // Reads the wave's clock and sets the envelope from it.
        void UpdateTime();

        CLocalTimer m_Timer;
        float m_fTime;
        float m_fDuration;
        float m_fEnvelope;
        float m_fAmplitude;
        float m_fAngularSpeed;
        float m_fWavelengthScale;
        D3DXVECTOR3 m_Direction;
        // 30 x 30 noise values; nothing reads them.
        std::vector<float> m_NoiseTable;
        float m_fNoiseSeed;
        float m_fNoiseStep;
        float m_fSpare;
    };

    struct Vertex
    {
        float x, y;
        float height;
        D3DXVECTOR3 normal;
        D3DXVECTOR3 tangent;
        D3DXVECTOR3 binormal;
        Vertex* xNeighbour;
        Vertex* yNeighbour;
    };

    static constexpr size_t MaxWaves = 4;

    // Every new wave takes the surface's amplitude.
    explicit WaveSurface(float amplitude = 1.0f);

    // The per-frame step; does nothing unless the object is a geometry object.
    void Update(Object* object);

    void SetAmplitude(float amplitude) { m_fAmplitude = amplitude; }
    float GetAmplitude() const { return m_fAmplitude; }
    const std::vector<Vertex>& GetVertices() const { return m_Vertices; }
    const std::vector<std::unique_ptr<Wave>>& GetWaves() const { return m_Waves; }

    // Byte offset of the normal in a vertex of the format; -1 when it has none.
    static int GetNormalOffset(DWORD format);

private:
    void BuildVertices(Mesh* mesh, const BYTE* vertices);
    void UpdateWaves();
    void AddRandomWave();
    void ComputeNormals();

    std::vector<Vertex> m_Vertices;
    std::vector<std::unique_ptr<Wave>> m_Waves;
    float m_fAmplitude;
    // The mesh the records were built from, and one refused without normals.
    Mesh* m_pMesh;
    Mesh* m_pRefusedMesh;
};
