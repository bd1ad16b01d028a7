#pragma once

#include <d3dx9math.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine/Timer.h"

class Camera;
class Object;
class ObjectModifier;

namespace ScenePack
{
class ObjectProperties;
class Matrix;
}

// Allocator for containers of SSE-aligned values.
template <class T, size_t Alignment = 16>
class AlignedAllocator
{
public:
    using value_type = T;
    template <class U>
    struct rebind
    {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&)
    {
    }

    T* allocate(size_t count)
    {
        if (count > static_cast<size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        void* memory = _aligned_malloc(count * sizeof(T), Alignment);
        if (!memory)
            throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, size_t) { _aligned_free(memory); }

    template <class U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const AlignedAllocator<U, Alignment>&) const
    {
        return false;
    }
};

using MatrixKeyVector = std::vector<D3DXMATRIX, AlignedAllocator<D3DXMATRIX>>;

// One timed callback of an animation; the time is in seconds.
struct AnimationEvent
{
    using Callback = std::function<void(void* data, Object* object, float time)>;

    float time;
    Callback callback;
    void* data;
};

// A key of a matrix animation: time in seconds and the local matrix.
struct ObjectMatrixFrame
{
    float time;
    D3DXMATRIX matrix;
};

// The camera billboards turn towards; the scene sets it to its active camera before
// every hierarchy update. Null until then.
extern Camera* g_pBillboardCamera;
// The camera that applied its view last.
extern Camera* g_pLastAppliedCamera;

// Element-wise a * (1 - t) + b * t over all 16 elements.
void LerpMatrix(D3DXMATRIX* out, const D3DXMATRIX& a, const D3DXMATRIX& b, float t);
// Scale factors are the lengths of the columns of the upper 3 x 3 block; the rotation is
// that block with the scale divided out; the translation is the fourth row. Any output may be null.
void DecomposeMatrix(const D3DXMATRIX& matrix, D3DXVECTOR3* scale, D3DXMATRIX* rotation,
    D3DXVECTOR3* translation);
class CLog;
void PrintMatrix(CLog* log, const D3DXMATRIX& matrix);
// Copies at most 16 values of a scene-file matrix; missing values come from the identity.
void MatrixFromRecord(D3DXMATRIX* out, const ScenePack::Matrix& record);

// A node of the scene graph: a named transform with parent, children, matrix key-frame
// animation, per-frame modifiers and billboard behaviour. Always 16-byte aligned.
class Object
{
public:
    explicit Object(const char* name);
    // A clone: shares the source's keys and hangs under the source's parent.
    Object(const Object& source, const std::string& name);
    explicit Object(const ScenePack::ObjectProperties& record);
    Object& operator=(const Object& other) = default;

    static void* operator new(size_t size);
    static void operator delete(void* memory);
    static void* operator new[](size_t size) = delete;

    // 3 plain object, 0 geometry object, 1 light, 2 camera.
    virtual int GetType() { return 3; }
    virtual bool HasGeometry() { return false; }
    virtual bool HasAlpha() { return false; }
    virtual void UpdateWorldMatrix(const D3DXMATRIX& parentWorld);
    virtual void UpdateMeshAnimation() {}
    virtual ~Object();
    virtual bool IsVisible() { return true; }
    virtual const D3DXVECTOR3* GetWorldPosition();
    virtual D3DXVECTOR3* GetLocalPosition();
    // Clears the static flag of the object and its whole subtree.
    virtual void MakeDynamic();
    virtual bool SetDrawDebugInfo(bool draw);
    virtual bool GetDrawDebugInfo();

    const std::string& GetName() const { return m_strName; }
    void SetName(const std::string& name) { m_strName = name; }
    Object* GetParent() const { return m_pParent; }
    const std::string& GetParentName() const { return m_strParentName; }

    // Hierarchy.
    void AddChild(Object* child);
    void RemoveChild(Object* child);
    unsigned int GetChildCount() const { return static_cast<unsigned int>(m_Children.size()); }
    Object* GetChild(unsigned int index) const;
    bool HasChild(const Object* object) const;
    bool HasChildren() const { return m_bHasChildren; }
    // Every descendant, each level of a subtree before the levels below it; not this object.
    void ForEachDescendant(const std::function<void(Object*)>& function);
    void PrintHierarchy(const std::string& indent);
    // The per-frame pass: modifiers, then each child's animation, world matrix and subtree.
    void UpdateHierarchy();

    // Modifiers (not owned).
    void AddModifier(ObjectModifier* modifier);
    // Joins the list after the next modifier pass; for modifiers added during the pass.
    void AddModifierDeferred(ObjectModifier* modifier);
    void RemoveModifier(ObjectModifier* modifier);
    int GetModifierCount() const { return static_cast<int>(m_Modifiers.size()); }
    ObjectModifier* GetModifier(int index) const;
    // The index-th modifier (counted from 0) among those named name, or null.
    ObjectModifier* FindModifier(const std::string& name, int index = 0) const;

    void SetStatic(bool value) { m_bStatic = value; }
    bool IsStatic() const { return m_bStatic; }
    void SetLocalPosition(const D3DXVECTOR3& position);
    float GetDistanceTo(float x, float y, float z);
    float GetLocalDistanceTo(float x, float y, float z);

    D3DXMATRIX& GetLocalMatrix() { return m_matLocal; }
    D3DXMATRIX& GetWorldMatrix() { return m_matWorld; }
    void SetLocalMatrix(const D3DXMATRIX& matrix) { m_matLocal = matrix; }
    void SetWorldMatrix(const D3DXMATRIX& matrix) { m_matWorld = matrix; }

    // Matrix animation; times in milliseconds unless named otherwise.
    void StartMatrixAnimation(unsigned int start, unsigned int end, float offset, float speed, int loops,
        bool recursive, bool returnToStart);
    void StartMatrixAnimationBlended(unsigned int start, unsigned int end, float offset, float speed,
        float blendSeconds, int loops, bool recursive, bool returnToStart);
    void StopMatrixAnimation(bool recursive, bool reset);
    bool IsAnimationStarted(bool recursive);
    void SetAnimationSpeed(float speed);
    float GetAnimationSpeed() { return m_Timer.GetSpeed(); }
    void SetStartAnimationFromParent(bool value, bool recursive);
    bool GetStartAnimationFromParent() const { return m_bStartFromParent; }
    float GetAnimationTime();
    float GetAnimationPhase();
    float GetFrameTime() const { return m_fFrameTime; }
    bool HasMatrixAnimation() const { return m_pKeyMatrices->size() >= 2; }
    unsigned int GetMatrixFrameCount() const { return static_cast<unsigned int>(m_pKeyMatrices->size()); }
    // One process-wide record, overwritten by every call.
    const ObjectMatrixFrame* GetFirstMatrixFrame() const;
    void AddMatrixFrame(unsigned int time, const D3DXMATRIX& matrix);
    void ClearMatrixFrames();
    void SetReversed(bool value);
    bool IsReversed() const { return m_bReversed; }
    void MakeMatrixFramesUnique();
    void AddAnimationEvent(float time, const AnimationEvent::Callback& callback, void* data);
    void ClearAnimationEvents() { m_AnimationEvents.clear(); }
    unsigned int GetAnimationStartTime() const { return m_nAnimationStartTime; }
    unsigned int GetAnimationEndTime() const { return m_nAnimationEndTime; }
    const MatrixKeyVector& GetKeyMatrices() const { return *m_pKeyMatrices; }
    const std::vector<float>& GetKeyTimes() const { return *m_pKeyTimes; }
    bool SharesKeysWith(const Object& other) const { return m_pKeyMatrices == other.m_pKeyMatrices; }
    float GetSlotStep() const { return m_fSlotStep; }
    const std::vector<int>& GetSlotTable() const { return m_SlotTable; }

    // Billboards.
    bool IsBillboard() const { return m_bBillboard; }
    bool IsUprightBillboard() const { return m_bUprightBillboard; }
    bool IsCameraUpBillboard() const { return m_bCameraUpBillboard; }
    void SetBillboard(bool value) { m_bBillboard = value; }
    void SetUprightBillboard(bool value) { m_bUprightBillboard = value; }
    void ClearUprightBillboard() { m_bUprightBillboard = false; }

    const nlohmann::json& GetMetadata() const { return m_Metadata; }

    void DrawDebugInfo();

protected:
    Object();
    // Samples the matrix animation into the local matrix and fires the events it passes.
    void UpdateMatrixAnimation();
    void ApplyBillboard();

    D3DXMATRIX m_matLocal;
    D3DXMATRIX m_matWorld;
    D3DXMATRIX m_matBlendStart;
    bool m_bAnimationRunning;
    int m_nLoops;
    float m_fDuration;
    float m_fStart;
    bool m_bReturnToStart;
    float m_fLastClockTime;
    CLocalTimer m_Timer;
    bool m_bStartFromParent;
    bool m_bBlending;
    float m_fBlendTime;
    std::vector<Object*> m_Children;
    bool m_bStatic;
    std::string m_strName;
    std::vector<ObjectModifier*> m_Modifiers;
    std::vector<ObjectModifier*> m_PendingModifiers;
    Object* m_pParent;
    std::string m_strParentName;
    unsigned int m_nAnimationStartTime;
    unsigned int m_nAnimationEndTime;
    std::shared_ptr<MatrixKeyVector> m_pKeyMatrices;
    std::shared_ptr<std::vector<float>> m_pKeyTimes;
    float m_fSlotStep;
    std::vector<int> m_SlotTable;
    bool m_bHasChildren;
    bool m_bBillboard;
    bool m_bUprightBillboard;
    bool m_bCameraUpBillboard;
    float m_fFrameTime;
    float m_fLastAnimationTime;
    std::vector<AnimationEvent> m_AnimationEvents;
    bool m_bReversed;
    bool m_bDrawDebugInfo;
    nlohmann::json m_Metadata;

    // One object's part of MakeDynamic, before its flag clears.
    virtual void OnMakeDynamic() {}

private:
    void UpdateOwnModifiers();
    void StartOwnAnimation(unsigned int start, unsigned int end, float offset, float speed, float blendSeconds,
        int loops, bool returnToStart);
    void StartAnimation(unsigned int start, unsigned int end, float offset, float speed, float blendSeconds,
        int loops, bool recursive, bool returnToStart);
    void BuildKeys(const ScenePack::ObjectProperties& record);
};

// A stack whose first entries lie in the object itself, so that a walk kept on the call stack
// allocates nothing until it goes deeper than that.
template <class T, size_t FixedCount = 64>
class CShortStack
{
public:
    bool IsEmpty() const { return m_Count == 0; }
    void Push(const T& value)
    {
        if (m_Count < FixedCount)
            m_Fixed[m_Count] = value;
        else
            m_More.push_back(value);
        ++m_Count;
    }
    // Valid until the next Push.
    T& Top() { return m_Count <= FixedCount ? m_Fixed[m_Count - 1] : m_More.back(); }
    void Pop()
    {
        if (m_Count > FixedCount)
            m_More.pop_back();
        --m_Count;
    }

private:
    T m_Fixed[FixedCount];
    std::vector<T> m_More;
    size_t m_Count = 0;
};

// Calls visit(object) for the root and its descendants, each parent before its children and
// children in order, without recursion: a deep chain of parents must not use up the stack.
// visit returns whether to go below the object. It may walk other trees meanwhile. The stack
// is the call's own: in a thread_local one, the end of a thread other than the main one ran the
// vector's destructor on storage already freed, and it freed a pointer read from there. Its
// first entries are on the call stack, so that the walks a frame makes allocate nothing.
template <class Visit>
void WalkObjectTree(Object* root, Visit visit)
{
    CShortStack<Object*> stack;
    stack.Push(root);
    while (!stack.IsEmpty())
    {
        Object* object = stack.Top();
        stack.Pop();
        if (!object || !visit(object))
            continue;
        for (unsigned int i = object->GetChildCount(); i-- > 0;)
            stack.Push(object->GetChild(i));
    }
}
