#pragma once

#include <Engine/Modifiers.h>
#include <Engine/Timer.h>

#include <d3dx9math.h>

#include <string>
#include <vector>

class GeomObject;
class Material;
class Object;
class TuningControl;

// One trip of a yacht: a dummy travels along a spline through the markers, the yacht (its child)
// rocks and bobs with noise, and its meshes wear one set of sail materials. Copied by value into
// the yacht set; the tuning links point at the copy that bound them.
class YachtTrip
{
public:
    YachtTrip();

    // Hides the yacht.
    void SetObjects(GeomObject* yacht, Object* dummy);
    void SetPath(const std::vector<D3DXVECTOR3>& points);
    void SetMaterials(const std::vector<Material*>& materials) { m_Materials = materials; }
    void SetSpeed(float speed) { m_PathMovement.SetSpeed(speed); }
    // Somewhere along the path instead of at its start.
    void SetRandomStartTime() { m_PathMovement.StartAtRandomPosition(); }
    void BindTuning(TuningControl* tuning, const std::string& prefix);
    void Start();
    // At the end of the path: the modifiers go, the yacht hides and the wait is drawn.
    void Update();
    bool IsReadyForNext();

    GeomObject* m_pYacht;
    Object* m_pDummy;
    std::vector<Material*> m_Materials;
    CSplinePathMovementModifier m_PathMovement;
    CNoiseRotation m_RotationNoise;
    CNoiseTranslation m_TranslationNoise;
    float m_fWaitMin;
    float m_fWaitMax;
    float m_fWait;
    CLocalTimer m_WaitTimer;
};
