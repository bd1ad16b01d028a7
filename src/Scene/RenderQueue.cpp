#include "Engine/RenderQueue.h"

#include <Engine/DeviceManager.h>
#include <Engine/FramePhases.h>

#include <algorithm>
#include <cmath>

namespace
{
// The order of ComparePart, with a NaN key after every number of its priority: ComparePart
// leaves such a part unordered against everything, which the sort must not be given.
bool SortOrder(const RenderQueueObjectPart* a, const RenderQueueObjectPart* b)
{
    if (a->m_nPriority != b->m_nPriority)
        return a->m_nPriority < b->m_nPriority;
    const bool aNaN = std::isnan(a->m_fSortKey), bNaN = std::isnan(b->m_fSortKey);
    if (aNaN || bNaN)
        return !aNaN && bNaN;
    return a->m_fSortKey < b->m_fSortKey;
}
} // namespace

void RenderQueue::AddObject(RenderQueueObject* object)
{
    for (unsigned int i = 0; i < object->GetPartCount(); ++i)
        m_Parts.push_back(object->GetPart(i));
}

void RenderQueue::RemoveObject(RenderQueueObject* object)
{
    for (unsigned int i = 0; i < object->GetPartCount(); ++i)
    {
        auto found = std::find(m_Parts.begin(), m_Parts.end(), object->GetPart(i));
        if (found != m_Parts.end())
            m_Parts.erase(found);
    }
}

bool RenderQueue::ComparePart(const RenderQueueObjectPart* a, const RenderQueueObjectPart* b)
{
    if (a->m_nPriority != b->m_nPriority)
        return a->m_nPriority < b->m_nPriority;
    return a->m_fSortKey < b->m_fSortKey;
}

void RenderQueue::Render()
{
    {
        CFramePhaseScope phase(FramePhase_Sort);
        for (RenderQueueObjectPart* part : m_Parts)
            part->UpdateSortKey();
        std::sort(m_Parts.begin(), m_Parts.end(), SortOrder);
    }
    CFramePhaseScope phase(FramePhase_Draw);
    // Parts that draw through the meshes skip bindings the queue already made; a part that binds
    // on the device itself draws outside the scope, which then asks the device again.
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    CBindingScope bindings(wrapper);
    for (RenderQueueObjectPart* part : m_Parts)
    {
        CBindingScopeBreak direct(part->BindsThroughWrapper() ? nullptr : wrapper);
        part->Render();
    }
}
