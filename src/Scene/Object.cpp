/*
 * Implements the scene node: each object holds a local and a world matrix, sits in a parent/child
 * tree, plays keyed matrix animation, can turn towards a camera as a billboard, runs attached
 * modifiers and draws debug overlays. An object built from a scene record gets its keys from
 * BuildKeys, which snaps key times onto a regular grid and fills a slot table that maps grid slots
 * to keys. Each frame, UpdateMatrixAnimation reads the timer, fires animation events, picks the
 * surrounding keys through that table or by searching the times, and interpolates them.
 * UpdateHierarchy visits a parent before its children, so each child's world matrix is built from
 * a parent world matrix already updated in the same pass.
 */
#include "Engine/Object.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <malloc.h>

#include "Engine/Camera.h"
#include "Engine/DXUtil.h"
#include "Engine/DebugInfo.h"
#include "Engine/DeviceManager.h"
#include "Engine/Geometry.h"
#include "Engine/Log.h"
#include "Engine/Noise.h"
#include "Engine/ObjectModifier.h"
#include "Scene.pb.h"

// Billboard objects turn towards this camera; while it is null, UpdateWorldMatrix skips the
// billboard step and leaves world matrices as the hierarchy gives them.
Camera* g_pBillboardCamera = nullptr;
// g_pLastAppliedCamera lives with the materials that read it (Effects library).

namespace
{
// Scene files give 30 keys per second with the times rounded down to whole milliseconds.
const float FrameLength30 = 33.333332f;
// Objects built from a scene record take this as their frame time; the other constructors leave
// the frame time at zero.
const float SceneFrameTime = 1.0f / 30.0f;
// Keys beyond this count are not used.
const int MaxMatrixFrames = 65535;
// Largest slot table: slots per key beyond a floor. Keys further apart are found by their times.
const int64_t SlotTableFloor = 4096;
// With 10 keys, for example, a table of up to 4096 + 64 * 10 = 4736 slots is built; more slots
// than that switch BuildKeys to finding keys by their times.
const int64_t MaxSlotsPerKey = 64;

D3DXMATRIX Identity()
{
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    return identity;
}

// std::lround rounds halves away from zero, so a grid time of 66.5 ms becomes 67 ms.
long Nearest(float x)
{
    return std::lround(x);
}

// The rotation whose columns are the given axes, inverted: maps local X, Y and Z to them.
D3DXMATRIX AxesRotation(const D3DXVECTOR3& x, const D3DXVECTOR3& y, const D3DXVECTOR3& z)
{
    D3DXMATRIX columns(
        x.x, y.x, z.x, 0.0f,
        x.y, y.y, z.y, 0.0f,
        x.z, y.z, z.z, 0.0f,
        0.0f, 0.0f, 0.0f, 1.0f);
    D3DXMATRIX rotation = Identity();
    D3DXMatrixInverse(&rotation, nullptr, &columns);
    return rotation;
}
}

// Blends all 16 entries separately: t = 0 gives a, t = 1 gives b, and t = 0.25 gives 0.75a +
// 0.25b. Each output entry is written only after the same entry of a and b has been read, so out
// may be a or b.
void LerpMatrix(D3DXMATRIX* out, const D3DXMATRIX& a, const D3DXMATRIX& b, float t)
{
    const float s = 1.0f - t;
    const float* pa = static_cast<const float*>(a);
    const float* pb = static_cast<const float*>(b);
    float* po = static_cast<float*>(*out);
    for (int i = 0; i < 16; ++i)
        po[i] = pa[i] * s + pb[i] * t;
}

// Scale is the lengths of the three columns of the upper 3x3 block and translation is the fourth
// row. The rotation divides each column by its length; a zero-length column gives a zero column
// instead of a division by zero. Any output pointer may be null to skip that part.
void DecomposeMatrix(const D3DXMATRIX& matrix, D3DXVECTOR3* scale, D3DXMATRIX* rotation,
    D3DXVECTOR3* translation)
{
    D3DXVECTOR3 lengths(
        std::sqrt(matrix._11 * matrix._11 + matrix._21 * matrix._21 + matrix._31 * matrix._31),
        std::sqrt(matrix._12 * matrix._12 + matrix._22 * matrix._22 + matrix._32 * matrix._32),
        std::sqrt(matrix._13 * matrix._13 + matrix._23 * matrix._23 + matrix._33 * matrix._33));
    if (scale)
        *scale = lengths;
    if (translation)
        *translation = D3DXVECTOR3(matrix._41, matrix._42, matrix._43);
    if (rotation)
    {
        *rotation = Identity();
        // Reads lengths as an array of three floats, x, y and z in order, so column[col] is the
        // length of column col.
        const float* column = &lengths.x;
        for (int row = 0; row < 3; ++row)
        {
            for (int col = 0; col < 3; ++col)
                rotation->m[row][col] = column[col] != 0.0f ? matrix.m[row][col] / column[col] : 0.0f;
        }
    }
}

// Writes one row of the matrix per log line, four values each.
void PrintMatrix(CLog* log, const D3DXMATRIX& matrix)
{
    for (int row = 0; row < 4; ++row)
    {
        PrintToLog(log, "%f %f %f %f\n", matrix.m[row][0], matrix.m[row][1], matrix.m[row][2],
            matrix.m[row][3]);
    }
}

// Copies up to 16 values in the matrix's memory order, row after row. A record with fewer values
// keeps identity entries for the rest, so 12 values leave the fourth row as 0 0 0 1; values beyond
// 16 are ignored.
void MatrixFromRecord(D3DXMATRIX* out, const ScenePack::Matrix& record)
{
    *out = Identity();
    const int count = std::min(record.values_size(), 16);
    float* values = static_cast<float*>(*out);
    for (int i = 0; i < count; ++i)
        values[i] = record.values(i);
}

// ---------------------------------------------------------------------------
// Construction

void* Object::operator new(size_t size)
{
    // Objects are placed on 16-byte boundaries by the CRT aligned allocator, so operator delete
    // must free them with the matching _aligned_free. A failed allocation throws std::bad_alloc,
    // as plain new does.
    void* memory = _aligned_malloc(size, 16);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void Object::operator delete(void* memory)
{
    _aligned_free(memory);
}

// The key and time vectors are created empty here, never null, so later code dereferences them
// without checks. An object made this way stays unanimated until keys are added.
Object::Object()
    : m_matLocal(Identity())
    , m_matWorld(Identity())
    , m_matBlendStart(Identity())
    , m_bAnimationRunning(false)
    , m_nLoops(0)
    , m_fDuration(0.0f)
    , m_fStart(0.0f)
    , m_bReturnToStart(false)
    , m_fLastClockTime(0.0f)
    , m_Timer(1.0f, 0.0f, GetGlobalTimer())
    , m_bStartFromParent(true)
    , m_bBlending(false)
    , m_fBlendTime(0.0f)
    , m_bStatic(false)
    , m_pParent(nullptr)
    , m_nAnimationStartTime(0)
    , m_nAnimationEndTime(0)
    , m_pKeyMatrices(std::make_shared<MatrixKeyVector>())
    , m_pKeyTimes(std::make_shared<std::vector<float>>())
    , m_fSlotStep(0.0f)
    , m_bHasChildren(false)
    , m_bBillboard(false)
    , m_bUprightBillboard(false)
    , m_bCameraUpBillboard(false)
    , m_fFrameTime(0.0f)
    , m_fLastAnimationTime(0.0f)
    , m_bReversed(false)
    , m_bDrawDebugInfo(false)
{
}

Object::Object(const char* name)
    : Object()
{
    m_strName = name ? name : "";
}

// Copies every field of source, then drops the copied children and modifiers so the new object
// owns none of the source's. It joins the source's parent as a sibling under the given name.
Object::Object(const Object& source, const std::string& name)
    : Object()
{
    *this = source;
    m_strName = name;
    m_Children.clear();
    m_bHasChildren = false;
    m_Modifiers.clear();
    m_PendingModifiers.clear();
    if (source.m_pParent)
        source.m_pParent->AddChild(this);
}

// Objects built from a record get the scene frame time and the upright billboard flag. They act as
// billboards only if their name starts with bb3, and then the camera-up mode takes precedence over
// upright in ApplyBillboard.
Object::Object(const ScenePack::ObjectProperties& record)
    : Object()
{
    m_fFrameTime = SceneFrameTime;
    m_bUprightBillboard = true;
    m_strName = record.name();
    // compare on the first three characters returns nonzero for any shorter name, so names under
    // three characters are never billboards.
    if (m_strName.compare(0, 3, "bb3") == 0)
    {
        m_bBillboard = true;
        m_bCameraUpBillboard = true;
    }
    m_strParentName = record.parentname();
    m_nAnimationStartTime = static_cast<unsigned int>(record.animtimestart());
    m_nAnimationEndTime = static_cast<unsigned int>(record.animtimeend());
    BuildKeys(record);

    if (record.has_metadata())
    {
        try
        {
            // The arguments ask nlohmann::json to throw on bad input and not to accept comments.
            // The catch logs the error and leaves the metadata as a null JSON value.
            m_Metadata = nlohmann::json::parse(record.metadata(), nullptr, true, false);
        }
        catch (const std::exception& error)
        {
            PrintToLog(&g_Log, "Error: metadata of object \"%s\" is not valid JSON: %s\n", m_strName.c_str(),
                error.what());
            m_Metadata = nlohmann::json();
        }
    }
}

// Fills the key matrices and times from the record and builds the slot table, which maps each grid
// slot to the key in force there. Key 0 always sits at time 0 whatever its recorded time; the
// other keys are re-timed from their slot numbers. Record times are in milliseconds, stored times
// are in seconds, and m_fSlotStep is in milliseconds per slot.
void Object::BuildKeys(const ScenePack::ObjectProperties& record)
{
    const int count = std::min(record.matrixframe_size(), MaxMatrixFrames);
    MatrixKeyVector& keys = *m_pKeyMatrices;
    std::vector<float>& times = *m_pKeyTimes;
    keys.assign(count, Identity());
    times.assign(count, 0.0f);
    // A one-entry table maps every slot to key 0 for objects with fewer than two keys.
    m_SlotTable.assign(1, 0);
    if (count == 0)
        return;

    MatrixFromRecord(&keys[0], record.matrixframe(0).matrix());
    m_matLocal = keys[0];
    if (count < 2)
        return;

    // Keys lie on a regular grid; d is its spacing.
    int64_t smallest = INT64_MAX;
    for (int i = 1; i < count; ++i)
    {
        // The difference is taken in 64 bits, so a pair of keys out of order shows up as a gap of
        // zero or less instead of a huge one.
        const int64_t gap = int64_t(record.matrixframe(i).time()) - record.matrixframe(i - 1).time();
        smallest = std::min(smallest, gap);
    }
    if (smallest <= 0)
    {
        PrintToLog(&g_Log, "Error: matrix frame times of object \"%s\" do not increase; the object is not animated\n",
            m_strName.c_str());
        // Only the first key is kept, which StartOwnAnimation treats as nothing to play.
        keys.resize(1);
        times.resize(1);
        return;
    }

    // A smallest gap of 32, 33 or 34 ms is read as 30 keys per second with rounded times, so the
    // true frame length of 33.333 ms is used. Any other gap is taken as the frame length itself.
    const float frameLength = std::llabs(smallest - 33) <= 1 ? FrameLength30 : static_cast<float>(smallest);
    std::vector<int64_t> slotsPerKey(count, 0);
    int64_t slotCount = 1;
    for (int i = 1; i < count; ++i)
    {
        const int64_t gap = int64_t(record.matrixframe(i).time()) - record.matrixframe(i - 1).time();
        // Counts the grid frames between this key and the previous one, at least one. At 30 keys
        // per second, a gap of 34 ms gives round(1.02) = 1 slot and a gap of 67 ms gives
        // round(2.01) = 2.
        slotsPerKey[i] = std::max<int64_t>(1, std::llround(static_cast<double>(gap) / frameLength));
        slotCount += slotsPerKey[i];
    }
    // Only a smallest gap of exactly 33 ms keeps the 30-per-second step. Otherwise the step
    // spreads the recorded end time evenly over the slots: an end time of 80 ms over 3 slots gives
    // 40 ms per slot.
    if (smallest == 33)
        m_fSlotStep = FrameLength30;
    else
        m_fSlotStep = static_cast<float>(m_nAnimationEndTime) / static_cast<float>(slotCount - 1);

    // Keys far apart in time would make a huge table: those keys are found by their times.
    if (slotCount > SlotTableFloor + MaxSlotsPerKey * static_cast<int64_t>(count))
    {
        // An empty slot table tells UpdateMatrixAnimation to find keys by binary search on their
        // times. The times here round slot * step to the nearest millisecond, halves upward.
        m_SlotTable.clear();
        int64_t slot = 0;
        for (int i = 1; i < count; ++i)
        {
            slot += slotsPerKey[i];
            MatrixFromRecord(&keys[i], record.matrixframe(i).matrix());
            times[i] = static_cast<float>(std::floor(static_cast<double>(slot) * m_fSlotStep + 0.5) * 0.001);
        }
        return;
    }
    // Slot 0 belongs to key 0; the loop below fills slots 1 to slotCount - 1.
    m_SlotTable.assign(static_cast<size_t>(slotCount), 0);

    // Re-time the keys onto the grid: key i lies at nearest(step * its slot) ms.
    size_t slot = 1;
    float accumulator = m_fSlotStep;
    for (int i = 1; i < count; ++i)
    {
        // The slots a key spans beyond its own are skipped frames. They map to the previous key,
        // so interpolation runs from key i - 1 across them. With 2 slots for key 1, slot 1 maps to
        // key 0 and slot 2 to key 1.
        for (int64_t extra = 1; extra < slotsPerKey[i]; ++extra)
        {
            m_SlotTable[slot++] = i - 1;
            accumulator += m_fSlotStep;
        }
        m_SlotTable[slot++] = i;
        MatrixFromRecord(&keys[i], record.matrixframe(i).matrix());
        // With the 33.333 ms step, keys at slots 1, 2 and 3 land at 33, 67 and 100 ms, stored as
        // 0.033, 0.067 and 0.1 s.
        times[i] = static_cast<float>(static_cast<double>(static_cast<int>(Nearest(accumulator))) * 0.001);
        accumulator += m_fSlotStep;
    }
}

Object::~Object() = default;

// ---------------------------------------------------------------------------
// Virtual operations

const D3DXVECTOR3* Object::GetWorldPosition()
{
    // The pointer aims into the translation row of the matrix itself, so it follows later updates.
    // Writing through GetLocalPosition moves the object without clearing the static flag, unlike
    // SetLocalPosition.
    return reinterpret_cast<const D3DXVECTOR3*>(&m_matWorld._41);
}

D3DXVECTOR3* Object::GetLocalPosition()
{
    return reinterpret_cast<D3DXVECTOR3*>(&m_matLocal._41);
}

// Clears the static flag on the objects WalkObjectTree reaches from here, calling each one's
// OnMakeDynamic hook before its flag changes.
void Object::MakeDynamic()
{
    WalkObjectTree(this, [](Object* object) {
        object->OnMakeDynamic();
        object->m_bStatic = false;
        return true;
    });
}

bool Object::SetDrawDebugInfo(bool draw)
{
    m_bDrawDebugInfo = draw;
    return true;
}

bool Object::GetDrawDebugInfo()
{
    return m_bDrawDebugInfo;
}

// Static objects keep their last world matrix. Otherwise the animation first sets the local
// matrix, then the world matrix becomes local times parent; with D3DX row vectors, the local
// transform applies first. The billboard turn comes last because it works from the finished world
// matrix.
void Object::UpdateWorldMatrix(const D3DXMATRIX& parentWorld)
{
    if (m_bStatic)
        return;
    UpdateMatrixAnimation();
    D3DXMatrixMultiply(&m_matWorld, &m_matLocal, &parentWorld);
    if (m_bBillboard && g_pBillboardCamera)
        ApplyBillboard();
}

// Chooses one of three modes: camera-up first, then upright, then full facing. The first two
// multiply a rotation in front of the world matrix, turning the object in its own space; the third
// rebuilds the world matrix from scratch.
void Object::ApplyBillboard()
{
    Camera* camera = g_pBillboardCamera;
    const D3DXVECTOR3 zAxis(0.0f, 0.0f, 1.0f);
    D3DXMATRIX inverseWorld = Identity();
    D3DXMatrixInverse(&inverseWorld, nullptr, &m_matWorld);

    if (m_bCameraUpBillboard)
    {
        // Camera-up: takes the camera position, and a point above it along the view's up axis at
        // the camera's distance from the world origin, into object space. Their difference is the
        // camera's up as the object sees it.
        const D3DXMATRIX& cameraWorld = camera->GetWorldMatrix();
        const D3DXVECTOR3 eye(cameraWorld._41, cameraWorld._42, cameraWorld._43);
        const float distance = D3DXVec3Length(&eye);
        const D3DXMATRIX& view = camera->GetViewMatrix();
        const D3DXVECTOR3 viewUp(view._12, view._22, view._32);
        const D3DXVECTOR3 above = eye + viewUp * distance;
        D3DXVECTOR3 a, b;
        D3DXVec3TransformCoord(&a, &eye, &inverseWorld);
        D3DXVec3TransformCoord(&b, &above, &inverseWorld);
        D3DXVECTOR3 up = b - a;
        D3DXVec3Normalize(&up, &up);
        D3DXVECTOR3 right, newUp;
        // Two cross products with local Z give axes that both lie in the local XY plane, so the
        // object turns only about its own Z axis.
        D3DXVec3Cross(&right, &zAxis, &up);
        D3DXVec3Normalize(&right, &right);
        D3DXVec3Cross(&newUp, &zAxis, &right);
        D3DXVec3Normalize(&newUp, &newUp);
        const D3DXMATRIX rotation = AxesRotation(right, newUp, zAxis);
        m_matWorld = rotation * m_matWorld;
    }
    else if (m_bUprightBillboard)
    {
        // Upright: the camera's world matrix times the object's inverse world puts the camera in
        // object space. Its X and Y give the direction to the camera in the local XY plane; local
        // Y is turned to face it while Z stays.
        const D3DXMATRIX local = camera->GetWorldMatrix() * inverseWorld;
        D3DXVECTOR3 towards(local._41, local._42, 0.0f);
        D3DXVec3Normalize(&towards, &towards);
        // (y, -x) is that direction turned a quarter turn about Z, and it becomes the new X axis.
        D3DXVECTOR3 side(local._42, -local._41, 0.0f);
        D3DXVec3Normalize(&side, &side);
        const D3DXMATRIX rotation = AxesRotation(side, towards, zAxis);
        m_matWorld = rotation * m_matWorld;
    }
    else
    {
        // Full facing: local Y points from the object to the camera in world space, and X and Z
        // are built from the camera's up vector by cross products.
        const D3DXVECTOR3 position(m_matWorld._41, m_matWorld._42, m_matWorld._43);
        D3DXVECTOR3 towards = *camera->GetWorldPosition() - position;
        D3DXVec3Normalize(&towards, &towards);
        const D3DXVECTOR3 cameraUp = camera->GetUpVector();
        D3DXVECTOR3 x, y;
        D3DXVec3Cross(&x, &towards, &cameraUp);
        D3DXVec3Normalize(&x, &x);
        D3DXVec3Cross(&y, &x, &towards);
        D3DXVec3Normalize(&y, &y);
        const D3DXMATRIX rotation = AxesRotation(x, towards, y);
        D3DXVECTOR3 scale, translation;
        // The object's own world rotation is dropped; only its world scale and position are kept,
        // and they apply after the new rotation.
        DecomposeMatrix(m_matWorld, &scale, nullptr, &translation);
        D3DXMATRIX scaling, moving;
        D3DXMatrixScaling(&scaling, scale.x, scale.y, scale.z);
        D3DXMatrixTranslation(&moving, translation.x, translation.y, translation.z);
        m_matWorld = rotation * scaling * moving;
    }
}

// ---------------------------------------------------------------------------
// Hierarchy

void Object::AddChild(Object* child)
{
    // An object is a child of at most one parent, so it leaves its old parent's list first.
    // Re-adding a child of this object moves it to the end of the list.
    if (child->m_pParent)
        child->m_pParent->RemoveChild(child);
    m_bHasChildren = true;
    child->m_pParent = this;
    child->m_strParentName = m_strName;
    m_Children.push_back(child);
}

void Object::RemoveChild(Object* child)
{
    auto found = std::find(m_Children.begin(), m_Children.end(), child);
    if (found == m_Children.end())
        return;
    m_Children.erase(found);
    // The flag mirrors whether the list is non-empty, because UpdateHierarchy tests the flag and
    // not the list.
    m_bHasChildren = !m_Children.empty();
}

Object* Object::GetChild(unsigned int index) const
{
    return index < m_Children.size() ? m_Children[index] : nullptr;
}

bool Object::HasChild(const Object* object) const
{
    return std::find(m_Children.begin(), m_Children.end(), object) != m_Children.end();
}

// Calls function once per child of each object the walk visits, so only objects below this one are
// passed, never this object itself.
void Object::ForEachDescendant(const std::function<void(Object*)>& function)
{
    WalkObjectTree(this, [&function](Object* object) {
        for (Object* child : object->m_Children)
            function(child);
        return true;
    });
}

void Object::PrintHierarchy(const std::string& indent)
{
    // Indented by depth, at most by this much more.
    const size_t MaxIndent = 64;
    // Uses an explicit stack of (object, depth) pairs. Children are pushed in reverse so they pop
    // and print in list order, each line after its parent's.
    std::vector<std::pair<Object*, size_t>> stack{{this, 0}};
    while (!stack.empty())
    {
        const std::pair<Object*, size_t> entry = stack.back();
        stack.pop_back();
        PrintToLog(&g_Log, "%s%s%s\n", indent.c_str(), std::string(std::min(entry.second, MaxIndent), '\t').c_str(),
            entry.first->m_strName.c_str());
        for (size_t i = entry.first->m_Children.size(); i-- > 0;)
            stack.emplace_back(entry.first->m_Children[i], entry.second + 1);
    }
}

void Object::UpdateOwnModifiers()
{
    if (m_bDrawDebugInfo)
        DrawDebugInfo();
    // By index: a modifier may remove itself while it runs.
    for (size_t i = 0; i < m_Modifiers.size(); ++i)
        m_Modifiers[i]->Update(this);
    if (!m_PendingModifiers.empty())
    {
        // Modifiers added deferred during the pass join only now, so they first run on the next
        // update.
        m_Modifiers.insert(m_Modifiers.end(), m_PendingModifiers.begin(), m_PendingModifiers.end());
        m_PendingModifiers.clear();
    }
}

// The root only runs its modifiers; its own animation and world matrix are not updated here.
void Object::UpdateHierarchy()
{
    UpdateOwnModifiers();
    if (!m_bHasChildren)
        return;
    // Depth first without recursion: each entry is a parent and its next child. The stack is
    // the call's own (a modifier may update another hierarchy meanwhile), never thread_local (see
    // WalkObjectTree); its first levels are on the call stack, so that a frame allocates nothing.
    typedef std::pair<Object*, size_t> Entry;
    CShortStack<Entry> stack;
    stack.Push(Entry(this, 0));
    while (!stack.IsEmpty())
    {
        Object* parent = stack.Top().first;
        const size_t index = stack.Top().second;
        if (!parent->m_bHasChildren || index >= parent->m_Children.size())
        {
            stack.Pop();
            continue;
        }
        // The stored index is advanced before the child is handled, so once the child's subtree is
        // popped, the walk resumes at the parent's next child.
        stack.Top().second = index + 1;
        Object* child = parent->m_Children[index];
        // Order matters: the child's world matrix uses the parent's world matrix from this same
        // pass, and its modifiers see the updated matrices.
        child->UpdateMeshAnimation();
        child->UpdateWorldMatrix(parent->m_matWorld);
        child->UpdateOwnModifiers();
        if (child->m_bHasChildren)
            stack.Push(Entry(child, 0));
    }
}

// ---------------------------------------------------------------------------
// Modifiers

void Object::AddModifier(ObjectModifier* modifier)
{
    m_Modifiers.push_back(modifier);
}

void Object::AddModifierDeferred(ObjectModifier* modifier)
{
    m_PendingModifiers.push_back(modifier);
}

void Object::RemoveModifier(ObjectModifier* modifier)
{
    auto found = std::find(m_Modifiers.begin(), m_Modifiers.end(), modifier);
    if (found != m_Modifiers.end())
        m_Modifiers.erase(found);
}

ObjectModifier* Object::GetModifier(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_Modifiers.size())
        return nullptr;
    return m_Modifiers[index];
}

ObjectModifier* Object::FindModifier(const std::string& name, int index) const
{
    if (index < 0)
        return nullptr;
    for (ObjectModifier* modifier : m_Modifiers)
    {
        // index counts down only on name matches, because && stops early; index 1 returns the
        // second modifier with that name.
        if (modifier->GetName() == name && index-- == 0)
            return modifier;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Position

void Object::SetLocalPosition(const D3DXVECTOR3& position)
{
    // Only the translation row changes. The object becomes dynamic so that UpdateWorldMatrix picks
    // up the move.
    m_matLocal._41 = position.x;
    m_matLocal._42 = position.y;
    m_matLocal._43 = position.z;
    m_bStatic = false;
}

float Object::GetDistanceTo(float x, float y, float z)
{
    const float dx = m_matWorld._41 - x;
    const float dy = m_matWorld._42 - y;
    const float dz = m_matWorld._43 - z;
    const float squared = dx * dx + dy * dy + dz * dz;
    // Measures from the world translation to the given point; GetLocalDistanceTo below does the
    // same with the local translation.
    return squared == 0.0f ? 0.0f : TableSqrt(squared);
}

float Object::GetLocalDistanceTo(float x, float y, float z)
{
    const float dx = m_matLocal._41 - x;
    const float dy = m_matLocal._42 - y;
    const float dz = m_matLocal._43 - z;
    const float squared = dx * dx + dy * dy + dz * dz;
    return squared == 0.0f ? 0.0f : TableSqrt(squared);
}

// ---------------------------------------------------------------------------
// Matrix animation

void Object::UpdateMatrixAnimation()
{
    if (!m_bAnimationRunning)
        return;
    // The timer runs in seconds, as StartOwnAnimation sets it from milliseconds times 0.001. A
    // clock that has not moved by more than 1e-5 s ends the update early, so calling twice at the
    // same time fires no event twice.
    float t = static_cast<float>(m_Timer.GetTime());
    if (std::fabs(m_fLastClockTime - t) <= 1e-5f)
        return;
    m_fLastClockTime = t;

    // Once the blend time has passed, the timer is wound back by that amount so the clip itself
    // starts from zero: with a 0.5 s blend, a clock of 0.52 s becomes 0.02 s into the clip.
    if (m_bBlending && t > m_fBlendTime)
    {
        m_Timer.SetTime(t - m_fBlendTime);
        m_bBlending = false;
        m_fBlendTime = 0.0f;
        m_matBlendStart = Identity();
        t = static_cast<float>(m_Timer.GetTime());
        m_fLastClockTime = t;
    }

    float position = 0.0f;
    if (!m_bBlending)
    {
        // A start past the last key can leave no time for a pass: then the start is held.
        if (m_fDuration > 0.0f)
        {
            // fmod keeps the sign of t, so a negative clock is moved up into the range 0 to
            // duration: -0.5 with a 2 s duration gives 1.5.
            double wrapped = std::fmod(static_cast<double>(t), static_cast<double>(m_fDuration));
            if (wrapped < 0.0)
                wrapped += m_fDuration;
            position = static_cast<float>(wrapped);
        }
        // Loops of -1 plays forever. Otherwise, after that many whole passes the animation stops
        // and holds the clip's start (with return to start) or its end. With loops 1 and a 2 s
        // duration, t = 2.1 gives floor(1.05) = 1, so it stops at position 2.
        if (m_nLoops != -1 && std::floor(t / m_fDuration) >= m_nLoops)
        {
            m_bAnimationRunning = false;
            position = m_bReturnToStart ? 0.0f : m_fDuration;
        }
    }
    // While blending, position stays 0, so current is the clip's start time.
    const float current = position + m_fStart;

    const float last = m_fLastAnimationTime;
    // By index: a callback may add or clear events.
    for (size_t i = 0; i < m_AnimationEvents.size(); ++i)
    {
        // Events outside the played range are ignored. An event fires when current passes it since
        // last. Forward: last 0.5 and current 0.6 fire 0.55. After a wrap in a clip from 0 to 2,
        // last 1.9 and current 0.1 fire both 1.95 and 0.05.
        const float e = m_AnimationEvents[i].time;
        if (e < m_fStart || e > m_fStart + m_fDuration)
            continue;
        const bool forward = last < current && last < e && e <= current;
        const bool wrapped = current < last && (e > last || e <= current);
        if (forward || wrapped || e == current)
        {
            // The event is copied before its callback runs, so a callback that changes the list
            // cannot invalidate the entry in use.
            AnimationEvent event = m_AnimationEvents[i];
            event.callback(event.data, this, current);
        }
    }
    m_fLastAnimationTime = current;

    const MatrixKeyVector& keys = *m_pKeyMatrices;
    const std::vector<float>& times = *m_pKeyTimes;
    if (keys.empty())
        return;
    const size_t lastKey = keys.size() - 1;
    // At or past the end time, converted here to seconds, the pose is the last key.
    if (current >= static_cast<float>(m_nAnimationEndTime) * 0.001f)
    {
        m_matLocal = keys[lastKey];
        return;
    }

    size_t key = 0;
    if (m_SlotTable.empty())
    {
        // Keyed by time alone: the last key at or before the current time.
        const auto after = std::upper_bound(times.begin(), times.end(), current);
        key = after == times.begin() ? 0 : static_cast<size_t>(after - times.begin()) - 1;
    }
    else
    {
        // The end time may lie beyond the last key's slot: stay on the table.
        const float slotPosition = current / m_fSlotStep * 1000.0f;
        // Seconds times 1000 over milliseconds per slot gives the slot: 0.05 s at 33.333 ms per
        // slot is 1.5, truncated to slot 1. Negative positions use slot 0.
        size_t slot = 0;
        if (slotPosition >= static_cast<float>(m_SlotTable.size()))
            slot = m_SlotTable.size() - 1;
        else if (slotPosition > 0.0f)
            slot = static_cast<size_t>(slotPosition);
        // Negative table entries are treated as key 0.
        key = static_cast<size_t>(std::max(m_SlotTable[slot], 0));
    }
    if (key >= lastKey)
    {
        m_matLocal = keys[lastKey];
        return;
    }
    if (!m_bBlending)
    {
        // Takes the fraction of the way from key to key + 1. Keys with equal times give fraction
        // 0, which is the earlier pose.
        const float span = times[key + 1] - times[key];
        const float f = span > 0.0f ? (current - times[key]) / span : 0.0f;
        LerpMatrix(&m_matLocal, keys[key], keys[key + 1], f);
    }
    else
    {
        // The blend runs from the pose held at its start to the key after the current one, by
        // elapsed timer time over blend time, clamped to 0 to 1.
        double b = m_Timer.GetTime() / m_fBlendTime;
        b = std::min(1.0, std::max(0.0, b));
        LerpMatrix(&m_matLocal, m_matBlendStart, keys[key + 1], static_cast<float>(b));
    }
}

void Object::StartAnimation(unsigned int start, unsigned int end, float offset, float speed, float blendSeconds,
    int loops, bool recursive, bool returnToStart)
{
    // The children that start with their parent, and theirs.
    WalkObjectTree(this, [&](Object* object) {
        // The object the call is made on always starts. A descendant that does not start from its
        // parent is skipped, and the returned value decides whether the walk goes on below the
        // object just started.
        if (object != this && !object->m_bStartFromParent)
            return false;
        object->StartOwnAnimation(start, end, offset, speed, blendSeconds, loops, returnToStart);
        if (object->m_bStatic)
            object->MakeDynamic();
        return recursive;
    });
}

void Object::StartOwnAnimation(unsigned int start, unsigned int end, float offset, float speed, float blendSeconds,
    int loops, bool returnToStart)
{
    // Blends under 5 ms are treated as none, and the clip starts at once. With fewer than two
    // keys, or start equal to end, nothing changes.
    const bool blended = blendSeconds >= 0.005f;
    if (m_pKeyMatrices->size() >= 2 && start != end)
    {
        m_nLoops = loops;
        m_fStart = start * 0.001f;
        // Times are milliseconds on the key timeline. An end before the start gives the last key
        // time minus the gap: start 1000, end 400 and a last key at 2.0 s give 2.0 - 0.6 = 1.4 s.
        if (end > start)
            m_fDuration = (end - start) * 0.001f;
        else
            m_fDuration = m_pKeyTimes->back() - (start - end) * 0.001f;
        m_Timer.SetSpeed(speed);
        m_bAnimationRunning = true;
        m_Timer.SetTime(offset * 0.001f);
        m_bReturnToStart = returnToStart;
        m_fLastAnimationTime = m_fStart;
        m_bBlending = false;
        m_fBlendTime = 0.0f;
        if (blended)
        {
            // The current local pose becomes the blend's starting pose, so the clip eases in from
            // wherever the object was.
            m_matBlendStart = m_matLocal;
            m_bBlending = true;
            m_fBlendTime = blendSeconds;
        }
    }
}

void Object::StartMatrixAnimation(unsigned int start, unsigned int end, float offset, float speed, int loops,
    bool recursive, bool returnToStart)
{
    StartAnimation(start, end, offset, speed, 0.0f, loops, recursive, returnToStart);
}

void Object::StartMatrixAnimationBlended(unsigned int start, unsigned int end, float offset, float speed,
    float blendSeconds, int loops, bool recursive, bool returnToStart)
{
    StartAnimation(start, end, offset, speed, blendSeconds, loops, recursive, returnToStart);
}

void Object::StopMatrixAnimation(bool recursive, bool reset)
{
    // Reset restores the first key only for animated objects, and a static object is made dynamic
    // so the reset pose is drawn. With recursive set, every object under each child is stopped on
    // its own, without further recursion.
    if (m_pKeyMatrices->size() >= 2 && reset)
    {
        m_matLocal = m_pKeyMatrices->front();
        if (m_bStatic)
            MakeDynamic();
    }
    m_bAnimationRunning = false;
    if (recursive)
    {
        for (Object* child : m_Children)
            WalkObjectTree(child, [reset](Object* object) {
                object->StopMatrixAnimation(false, reset);
                return true;
            });
    }
}

bool Object::IsAnimationStarted(bool recursive)
{
    if (m_bAnimationRunning)
        return true;
    bool started = false;
    // Without recursive, only this object's flag counts.
    if (recursive)
        WalkObjectTree(this, [&started](Object* object) {
            started = started || object->m_bAnimationRunning;
            return !started;
        });
    return started;
}

void Object::SetAnimationSpeed(float speed)
{
    WalkObjectTree(this, [speed](Object* object) {
        object->m_Timer.SetSpeed(speed);
        return true;
    });
}

void Object::SetStartAnimationFromParent(bool value, bool recursive)
{
    WalkObjectTree(this, [value, recursive](Object* object) {
        object->m_bStartFromParent = value;
        return recursive;
    });
}

float Object::GetAnimationTime()
{
    if (!m_bAnimationRunning)
        return 0.0f;
    const double t = m_Timer.GetTime();
    const double wrapped = m_fDuration > 0.0f ? std::fmod(t, static_cast<double>(m_fDuration)) : 0.0;
    return static_cast<float>((wrapped + m_fStart) * 1000.0);
}

// Returns the fraction of the current pass, clamped to 0 to 1; the numbers above give 1.5 / 2 =
// 0.75.
float Object::GetAnimationPhase()
{
    if (!m_bAnimationRunning)
        return 0.0f;
    if (m_fDuration <= 0.0f)
        return 0.0f;
    const double t = m_Timer.GetTime();
    const double phase = std::fmod(t, static_cast<double>(m_fDuration)) / m_fDuration;
    return static_cast<float>(std::min(1.0, std::max(0.0, phase)));
}

const ObjectMatrixFrame* Object::GetFirstMatrixFrame() const
{
    // One frame is shared by all objects and rewritten on every call, so the result must be copied
    // before the next call.
    static ObjectMatrixFrame first;
    if (m_pKeyMatrices->empty())
    {
        first.time = 0.0f;
        first.matrix = Identity();
    }
    else
    {
        first.time = m_pKeyTimes->empty() ? 0.0f : m_pKeyTimes->front();
        first.matrix = m_pKeyMatrices->front();
    }
    return &first;
}

// The time is given in milliseconds and stored in seconds. The key is appended to vectors that
// other objects may share until MakeMatrixFramesUnique is called.
void Object::AddMatrixFrame(unsigned int time, const D3DXMATRIX& matrix)
{
    m_pKeyMatrices->push_back(matrix);
    m_pKeyTimes->push_back(time * 0.001f);
}

void Object::ClearMatrixFrames()
{
    // Times and the slot table go too, so that new keys stay in step.
    m_pKeyMatrices->clear();
    m_pKeyTimes->clear();
    m_SlotTable.assign(1, 0);
    m_bReversed = false;
}

void Object::SetReversed(bool value)
{
    if (value == m_bReversed)
        return;
    std::reverse(m_pKeyMatrices->begin(), m_pKeyMatrices->end());
    std::vector<float>& times = *m_pKeyTimes;
    if (!times.empty())
    {
        const float lastTime = times.back();
        std::reverse(times.begin(), times.end());
        // Times are mirrored about the last time after reversing, so they rise again: 0, 0.1, 0.3
        // become 0, 0.2, 0.3, with the poses in reverse order.
        for (float& time : times)
            time = lastTime - time;
    }
    m_bReversed = value;
}

void Object::MakeMatrixFramesUnique()
{
    // Gives this object private copies of its keys and times, so later edits leave other objects
    // that hold the old vectors unchanged.
    m_pKeyMatrices = std::make_shared<MatrixKeyVector>(*m_pKeyMatrices);
    m_pKeyTimes = std::make_shared<std::vector<float>>(*m_pKeyTimes);
}

void Object::AddAnimationEvent(float time, const AnimationEvent::Callback& callback, void* data)
{
    m_AnimationEvents.push_back(AnimationEvent{time, callback, data});
}

// ---------------------------------------------------------------------------
// Debug drawing

void Object::DrawDebugInfo()
{
    // Draws the world axes as 10-unit arrows (red, green and blue for X, Y and Z), the name as a
    // label, and a path through the key positions.
    CDebugInfo* info = CDebugInfo::GetInstance();
    const D3DXVECTOR3 position = *GetWorldPosition();

    static const D3DXCOLOR AxisColours[3] = {D3DXCOLOR(1, 0, 0, 1), D3DXCOLOR(0, 1, 0, 1), D3DXCOLOR(0, 0, 1, 1)};
    for (int axis = 0; axis < 3; ++axis)
    {
        const D3DXVECTOR3 unit(axis == 0 ? 1.0f : 0.0f, axis == 1 ? 1.0f : 0.0f, axis == 2 ? 1.0f : 0.0f);
        D3DXVECTOR3 direction;
        D3DXVec3TransformNormal(&direction, &unit, &m_matWorld);
        D3DXVec3Normalize(&direction, &direction);
        info->AddArrow(position, position + 10.0f * direction, 0.5f, 0.1f, AxisColours[axis]);
    }

    D3DVIEWPORT9 viewport = {};
    // Without a device the viewport stays zero-sized, so the label always takes the off-screen
    // path.
    if (IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice())
        device->GetViewport(&viewport);
    const float width = static_cast<float>(viewport.Width);
    const float height = static_cast<float>(viewport.Height);
    D3DXVECTOR3 screen;
    DXUtil::ProjectToScreen(&screen, &position);
    // A point counts as on screen when it projects inside the viewport with positive depth.
    if (screen.x >= 0.0f && screen.x < width && screen.y >= 0.0f && screen.y < height && screen.z > 0.0f)
        info->DrawText(static_cast<unsigned>(screen.x), static_cast<unsigned>(screen.y), m_strName,
                       D3DXCOLOR(1, 1, 1, 1), false);
    else
    {
        // Off screen: at the side the object lies towards (mirrored behind the camera), at the
        // height of its direction seen along the camera's heading.
        const bool leftHalf = screen.x < width * 0.5f;
        // Behind the camera the projection mirrors x, so the side is swapped.
        const bool onLeft = screen.z >= 0.0f ? leftHalf : !leftHalf;
        const int textWidth = info->GetTextWidth(m_strName);
        float x = 0.0f;
        if (!onLeft)
            x = std::max(0.0f, width - static_cast<float>(textWidth));
        float y = screen.y;
        if (g_pLastAppliedCamera)
        {
            const D3DXVECTOR3 eye = *g_pLastAppliedCamera->GetWorldPosition();
            const D3DXVECTOR3 toObject = position - eye;
            float pitch = 0.0f, heading = 0.0f;
            // The label height combines the object's pitch as seen from the camera with the
            // camera's own heading. A point 1000 units away in that direction is projected, and
            // its screen y is used.
            DirectionToYawPitch(toObject, nullptr, &pitch);
            const D3DXMATRIX& view = g_pLastAppliedCamera->GetViewMatrix();
            D3DXMATRIX inverseView;
            D3DXVECTOR3 look(0, 0, 1);
            if (D3DXMatrixInverse(&inverseView, nullptr, &view))
                D3DXVec3TransformNormal(&look, &look, &inverseView);
            DirectionToYawPitch(look, &heading, nullptr);
            const D3DXVECTOR3 ahead = eye + 1000.0f * YawPitchToDirection(heading, pitch);
            D3DXVECTOR3 projected;
            DXUtil::ProjectToScreen(&projected, &ahead);
            y = projected.y;
        }
        // A point on the camera plane projects to no number.
        y = std::isnan(y) ? 0.0f : std::min(std::max(y, 0.0f), height);
        info->DrawText(static_cast<unsigned>(x), static_cast<unsigned>(y), m_strName, D3DXCOLOR(1, 0.7f, 0.7f, 1),
                       false);
    }

    if (m_pKeyMatrices->size() >= 2)
    {
        // Keys are local matrices, so each is placed in the world with the parent's current world
        // matrix, or identity for a root. The line starts at the object's current position.
        const D3DXMATRIX parentWorld = m_pParent ? m_pParent->GetWorldMatrix() : Identity();
        const D3DXCOLOR colour(1, 1, 1, 0.5f);
        D3DXVECTOR3 previous = position;
        for (const D3DXMATRIX& key : *m_pKeyMatrices)
        {
            D3DXMATRIX keyWorld;
            D3DXMatrixMultiply(&keyWorld, &key, &parentWorld);
            const D3DXVECTOR3 point(keyWorld._41, keyWorld._42, keyWorld._43);
            info->AddLine(previous, point, colour);
            previous = point;
        }
    }
}
