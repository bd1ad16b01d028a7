/*
 * Runs one yacht trip: a dummy moved along a spline by a path modifier, and a model that carries
 * rotation and translation noise. SetObjects, SetPath, SetMaterials and BindTuning prepare the
 * trip before Start. Start attaches the modifiers, restarts the path, dresses and shows the model,
 * and holds the wait timer at 0. Update runs each frame; once the path is finished it detaches
 * everything, hides the model, starts the wait timer and draws a wait. IsReadyForNext reports true
 * once that wait has passed.
 */
#include "YachtTrip.h"

#include <Engine/GeomObject.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/ObjectModifier.h>
#include <Engine/TuningControl.h>

YachtTrip::YachtTrip()
    : m_pYacht(nullptr)
    , m_pDummy(nullptr)
    , m_fWaitMin(0.0f)
    , m_fWaitMax(0.0f)
    , m_fWait(0.0f)
    , m_WaitTimer(0.0f, 0.0f, GetGlobalTimer())
{
}

void YachtTrip::SetObjects(GeomObject* yacht, Object* dummy)
{
    m_pYacht = yacht;
    m_pDummy = dummy;
    // The model stays hidden until Start shows it.
    if (m_pYacht)
        m_pYacht->SetVisible(false, true);
}

void YachtTrip::SetPath(const std::vector<D3DXVECTOR3>& points)
{
    CSpline& path = m_PathMovement.GetPath();
    // Clearing first makes each call replace the path, which the reused template trip needs so
    // that paths do not pile up.
    path.Clear();
    for (const D3DXVECTOR3& point : points)
        path.AddPoint(point);
}

void YachtTrip::BindTuning(TuningControl* tuning, const std::string& prefix)
{
    const std::string rotation = prefix + ".Noise.Rotation.", translation = prefix + ".Noise.Translation.";
    CNoiseGenerator* rotationNoise = &m_RotationNoise.GetGenerator();
    CNoiseGenerator* translationNoise = &m_TranslationNoise.GetGenerator();
    // With the prefix "Yacht" this links "Yacht.Noise.Rotation.Strength.x/y/z". The lambdas keep
    // raw pointers to this trip's generators, so the trip must stay at its address while tuning
    // can call them.
    tuning->AddParameterLink3(rotation + "Strength.x", rotation + "Strength.y", rotation + "Strength.z",
                              [rotationNoise](float x, float y, float z) { rotationNoise->SetStrength(x, y, z); });
    tuning->AddParameterLink3(rotation + "Frequency.x", rotation + "Frequency.y", rotation + "Frequency.z",
                              [rotationNoise](float x, float y, float z) { rotationNoise->SetFrequency(x, y, z); });
    tuning->AddParameterLink3(
        translation + "Strength.x", translation + "Strength.y", translation + "Strength.z",
        [translationNoise](float x, float y, float z) { translationNoise->SetStrength(x, y, z); });
    tuning->AddParameterLink3(
        translation + "Frequency.x", translation + "Frequency.y", translation + "Frequency.z",
        [translationNoise](float x, float y, float z) { translationNoise->SetFrequency(x, y, z); });
    tuning->GetValuePtrWithDefault(100000.0f, prefix + ".Speed");
    tuning->AddParameterLink(prefix + ".Speed", [this](float speed) { SetSpeed(speed); });
    tuning->AddParameterLink2(prefix + ".WaitTime.Min", prefix + ".WaitTime.Max", [this](float min, float max) {
        m_fWaitMin = min;
        m_fWaitMax = max;
    });
}

void YachtTrip::Start()
{
    if (m_pDummy)
        m_pDummy->AddModifier(&m_PathMovement);
    if (m_pYacht)
    {
        m_pYacht->AddModifier(&m_RotationNoise);
        m_pYacht->AddModifier(&m_TranslationNoise);
    }
    m_PathMovement.Restart();
    if (m_pYacht)
    {
        const unsigned count = m_pYacht->GetNumMeshes();
        // Material i goes to mesh i only while both exist. Meshes beyond the material count keep
        // whatever material they already have.
        for (unsigned i = 0; i < count && i < m_Materials.size(); ++i)
            if (Mesh* mesh = m_pYacht->GetMesh(i))
                mesh->SetMaterial(m_Materials[i]);
        m_pYacht->SetVisible(true, true);
    }
    m_WaitTimer.SetTime(0.0f);
    // Speed 0 holds the timer at 0 for the whole sail, so the wait is measured only from the end
    // of the trip.
    m_WaitTimer.SetSpeed(0.0f);
}

void YachtTrip::Update()
{
    // The end-of-trip steps hide the model, so the visibility check makes them run once per trip.
    if (!m_PathMovement.IsFinished() || !m_pYacht || !m_pYacht->IsVisible())
        return;
    if (m_pDummy)
        m_pDummy->RemoveModifier(&m_PathMovement);
    m_pYacht->RemoveModifier(&m_RotationNoise);
    m_pYacht->RemoveModifier(&m_TranslationNoise);
    m_pYacht->SetVisible(false, true);
    m_WaitTimer.SetSpeed(1.0f);
    m_fWait = RandomFloat(m_fWaitMin, m_fWaitMax);
}

bool YachtTrip::IsReadyForNext()
{
    // UpdateYachts calls Update before this, so on the frame the path finishes the new wait has
    // already been drawn and the timer has just started from 0.
    return m_PathMovement.IsFinished() && m_WaitTimer.GetTime() >= m_fWait;
}
