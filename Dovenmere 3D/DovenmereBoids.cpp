// The bats: a flock of clones of "Bird01" steered by one boid area, its tuning, its frame step
// and its batch draw with one shared material.
#include "Dovenmere.h"

#include <Engine/Boids.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{
// Frames of the bat's wing beat.
const int WingBeatFrames = 18;
// Most bats a tuning value makes.
const int MaxBats = 100;
} // namespace

// Reads the value at a tuning path by dereferencing the pointer that the tuning store returns, so
// each call sees the current value and not a copy taken earlier.
float CDovenmere::BoidsTuning(const char* path)
{
    return *m_Tuning.GetValuePtr(path);
}

void CDovenmere::InitBoids()
{
    // The area is given its position and extent here, before any boid is added, and
    // RegisterBoidsTuning sets both again later from the same paths.
    m_pBoidArea.reset(new BoidArea(m_pMainScene));
    {
        const float z = BoidsTuning("Boids.AreaPosition.z"), y = BoidsTuning("Boids.AreaPosition.y"),
                    x = BoidsTuning("Boids.AreaPosition.x");
        m_pBoidArea->SetAreaPosition(D3DXVECTOR3(x, y, z));
    }
    {
        const float z = BoidsTuning("Boids.AreaDimension.z"), y = BoidsTuning("Boids.AreaDimension.y"),
                    x = BoidsTuning("Boids.AreaDimension.x");
        m_pBoidArea->SetAreaDimension(D3DXVECTOR3(x, y, z));
    }

    for (int i = 1; i <= 5; ++i)
    {
        char path[32];
        std::snprintf(path, sizeof(path), "Boids.NumBoids_%i", i);
        BoidsTuning(path);
    }
    char countPath[32];
    std::snprintf(countPath, sizeof(countPath), "Boids.NumBoids_%i", m_nBoidQuality);
    // Bounded, unlike the plain truncated value: the count comes from the tuning text and sizes the
    // clones and the flock (the shipped counts are 0 to 20).
    const int count = TunedCount(BoidsTuning(countPath), MaxBats);
    if (BoidsTuning(countPath) > static_cast<float>(MaxBats))
        PrintToLog(&g_Log, "Warning: %s is above %d bats; %d are made.\n", countPath, MaxBats, MaxBats);

    GeomObject* bat = m_pMainScene->GetGeomObject("Bird01");
    // A negative minimum wing speed becomes 0.
    const float minSpeed = std::max(0.0f, BoidsTuning("Boids.WingWaveSpeed.Min"));
    float maxSpeed = BoidsTuning("Boids.WingWaveSpeed.Max");
    // The maximum is kept above the minimum, so the random range is never reversed: for example,
    // min 2 and max 1 give a max of 2.01.
    if (maxSpeed < minSpeed)
        maxSpeed = minSpeed + 0.01f;

    if (!bat)
        PrintToLog(&g_Log, "Error while generating bats. no bat instance with name Bird01.\n");
    else
    {
        for (int i = 0; i < count; ++i)
        {
            char suffix[16];
            // The names start at "Bat02" for i = 0 and go up to "Bat101" at 100 bats, which still
            // fits in 16 characters.
            std::snprintf(suffix, sizeof(suffix), "Bat%02i", i + 2);
            GeomObject* clone = bat->Clone(suffix, m_pMainScene, m_pMainScene->GetRoot(), 0, true, true, true);
            // If the area refuses a clone, that clone gets no wing animation or heading. Otherwise
            // the boid just added is the last one, which is why it is read back by index count
            // minus one.
            if (!m_pBoidArea->AddBoid(clone->GetName(), clone->GetName()))
                continue;
            Boid* boid = m_pBoidArea->GetBoid(m_pBoidArea->GetNumBoids() - 1);
            clone->EnableAmbient(false, false);
            // Speed is the minimum plus a random share of the range: with min 1, max 3 and rand()
            // = 16383, the speed is about 1 + 2 × 0.5 = 2.0.
            const float speed = minSpeed + (maxSpeed - minSpeed) * static_cast<float>(std::rand()) / 32767.0f;
            // The animation end is 18 wing-beat frames times the template's frame time, scaled by
            // 1000: a frame time of 0.04 gives 720.
            const unsigned int end = static_cast<unsigned int>(WingBeatFrames * bat->GetFrameTime() * 1000.0f);
            clone->StartMeshAnimation(0, end, 0, speed, -1, false);
            const float a = static_cast<float>(std::rand());
            const float b = static_cast<float>(std::rand());
            // x and y each map a rand() value onto roughly −1 to 1, and z is a small fixed lift.
            // Normalizing then makes the direction unit length, so speed is left to the area's
            // speed setting.
            D3DXVECTOR3 heading(2.0f * b / 32767.0f - 1.0f, 2.0f * a / 32767.0f - 1.0f, 0.1f);
            D3DXVec3Normalize(&heading, &heading);
            boid->SetDirection(heading);
        }
        // The template is hidden only after all clones are made, so the visible flock is the
        // clones alone.
        bat->SetVisible(false, true);
    }

    RegisterBoidsTuning();
    // One update runs straight after set-up, so the flock already holds updated positions before
    // the first frame's step.
    UpdateBoids();
}

// Pushes every boid setting from tuning into the area. It does nothing until InitBoids has created
// the area.
void CDovenmere::RegisterBoidsTuning()
{
    if (!m_pBoidArea)
        return;
    BoidArea& area = *m_pBoidArea;
    // Any tuning value above zero turns smoothed updating on.
    area.SetUsageSmoothedUpdate(BoidsTuning("Boids.SetUsageSmoothedUpdate") > 0.0f);
    area.SetMaxUpdateDelta(BoidsTuning("Boids.MaxUpdateDelta"));
    // The update count is truncated and held at 1 or more: 0 or −3 both give 1.
    area.SetMaxUpdates(std::max(1, static_cast<int>(BoidsTuning("Boids.MaxUpdates"))));
    area.SetCenterOfMassFactor(BoidsTuning("Boids.SetToAll.CenterOfMassFactor"));
    area.SetFlockSpeedFactor(BoidsTuning("Boids.SetToAll.FlockSpeedFactor"));
    area.SetCollisionFactor(BoidsTuning("Boids.SetToAll.CollisionFactor"));
    area.SetCollisionCheckRadius(BoidsTuning("Boids.SetToAll.CollisionCheckRadius"));
    area.SetAreaDimensionsFactor(BoidsTuning("Boids.SetToAll.AreaDimensionsFactor"));
    area.SetFlockDirectionFactor(BoidsTuning("Boids.SetToAll.FlockDirectionFactor"));
    area.SetFlockDirectionCheckRadius(BoidsTuning("Boids.SetToAll.FlockDirectionCheckRadius"));
    area.SetZAxisMovementFactor(BoidsTuning("Boids.SetToAll.ZAxizMovementFactor"));
    area.SetObstacleCheckDistance(BoidsTuning("Boids.SetToAll.ObstacleCheckDistance"));
    area.SetObstacleCorrectionFactor(BoidsTuning("Boids.SetToAll.ObstacleCorrectionFactor"));
    area.SetSpeed(BoidsTuning("Boids.SetToAll.Speed"));
    {
        const float z = BoidsTuning("Boids.AreaPosition.z"), y = BoidsTuning("Boids.AreaPosition.y"),
                    x = BoidsTuning("Boids.AreaPosition.x");
        area.SetAreaPosition(D3DXVECTOR3(x, y, z));
    }
    {
        const float z = BoidsTuning("Boids.AreaDimension.z"), y = BoidsTuning("Boids.AreaDimension.y"),
                    x = BoidsTuning("Boids.AreaDimension.x");
        area.SetAreaDimension(D3DXVECTOR3(x, y, z));
    }
    const float sx = BoidsTuning("Boids.Noise.Scale.x"), sy = BoidsTuning("Boids.Noise.Scale.y"),
                sz = BoidsTuning("Boids.Noise.Scale.z");
    area.SetNoiseScale(D3DXVECTOR3(sx, sy, sz));
    const float fx = BoidsTuning("Boids.Noise.Frequency.x"), fy = BoidsTuning("Boids.Noise.Frequency.y"),
                fz = BoidsTuning("Boids.Noise.Frequency.z");
    // The noise scale is set once for the whole area, but the frequency is set on each boid that
    // exists at this point.
    for (Boid* boid : area.GetBoids())
        boid->SetNoiseFrequency(D3DXVECTOR3(fx, fy, fz));
    area.EnableNoise();
}

void CDovenmere::UpdateBoids()
{
    if (!m_pBoidArea)
        return;
    // Re-read every frame: editing it needs no change handler.
    m_pBoidArea->SetCollisionCheckRadius(BoidsTuning("Boids.SetToAll.CollisionCheckRadius"));
    // The area steps after the radius is refreshed, so an edit takes effect in the same frame.
    m_pBoidArea->Update();
    if (BoidsTuning("Boids.RenderAreaBoundingBox") > 0.0f)
        m_pBoidArea->DrawDebug();
    if (BoidsTuning("Boids.DrawObstacles") > 0.0f)
        for (IObstacle* obstacle : m_pBoidArea->GetObstacles())
            obstacle->Draw();
}

void CDovenmere::DrawBoids()
{
    if (!m_pBoidArea || !m_pDeviceManager)
        return;
    // On the first draw each boid's object is moved out of the scene into m_BoidObjects, so the
    // scene no longer draws it and only this batch does.
    if (!m_bBoidsCollected)
    {
        // From now on the bats belong to the area and this draw alone.
        m_bBoidsCollected = true;
        m_pBoidMaterial = nullptr;
        for (int i = 0; i < m_pBoidArea->GetNumBoids(); ++i)
        {
            GeomObject* object = m_pBoidArea->GetBoid(i)->GetGeometryObject();
            m_BoidObjects.push_back(object);
            m_pMainScene->RemoveObject(object);
            // The shared material comes from the first boid's first mesh only. Each mesh's own
            // material is switched off, so the material applied once below holds for every bat.
            if (i == 0 && !m_pBoidMaterial && object->GetNumMeshes() > 0)
                m_pBoidMaterial = object->GetMesh(0)->GetMaterial();
            for (unsigned int m = 0; m < object->GetNumMeshes(); ++m)
                object->GetMesh(m)->m_bUseMaterial = false;
        }
    }
    // The blend states are pushed and popped around the batch, so the rest of the frame keeps its
    // own states.
    m_pDeviceManager->PushStates();
    m_pDeviceManager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    m_pDeviceManager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    m_pDeviceManager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    // With no shared material, the bats draw with whatever material is already bound.
    if (m_pBoidMaterial)
        m_pBoidMaterial->Apply(m_pd3dDevice, 0);
    for (GeomObject* object : m_BoidObjects)
        for (unsigned int m = 0; m < object->GetNumMeshes(); ++m)
            object->RenderMesh(m_pd3dDevice, m);
    m_pDeviceManager->PopStates();
}

void CDovenmere::DeleteBoids()
{
    // The bats taken out of the scene are ours; they go before the buffers they draw from.
    for (GeomObject* object : m_BoidObjects)
    {
        // Each bat is detached from any parent before it is deleted, so no parent keeps a pointer
        // to freed memory.
        if (Object* parent = object->GetParent())
            parent->RemoveChild(object);
        delete object;
    }
    m_BoidObjects.clear();
    // Clearing the flag lets a later DrawBoids collect bats again from a new area.
    m_bBoidsCollected = false;
    m_pBoidMaterial = nullptr;
    m_pBoidArea.reset();
}
