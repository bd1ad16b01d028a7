#pragma once

#include <vector>

// One drawable piece of a render-queue object. Lower priority draws first; within one
// priority, lower sort key draws first. The part refreshes its key every frame.
class RenderQueueObjectPart
{
public:
    RenderQueueObjectPart() : m_nPriority(0), m_fSortKey(0.0f) {}
    virtual ~RenderQueueObjectPart() = default;
    // True when the part binds textures, buffers, shaders and constants only through the device
    // wrapper, so the queue may keep what it bound across the part.
    virtual bool BindsThroughWrapper() const { return false; }

    virtual void Render() = 0;
    virtual void UpdateSortKey() = 0;

    int m_nPriority;
    float m_fSortKey;
};

// Anything that draws through a render queue: a source of parts it owns.
class RenderQueueObject
{
public:
    virtual ~RenderQueueObject() = default;

    virtual unsigned int GetPartCount() = 0;
    // May create the part on first request; the object keeps it for its lifetime.
    virtual RenderQueueObjectPart* GetPart(unsigned int index) = 0;
};

// The parts of the queued objects in drawing order; the queue does not own them.
class RenderQueue
{
public:
    // Appends every part, even one already queued.
    void AddObject(RenderQueueObject* object);
    // Erases the first occurrence of every part of the object.
    void RemoveObject(RenderQueueObject* object);
    // Refreshes the keys, sorts (unstable) and draws every part.
    void Render();

    static bool ComparePart(const RenderQueueObjectPart* a, const RenderQueueObjectPart* b);

    const std::vector<RenderQueueObjectPart*>& GetParts() const { return m_Parts; }
    bool IsEmpty() const { return m_Parts.empty(); }

private:
    std::vector<RenderQueueObjectPart*> m_Parts;
};
