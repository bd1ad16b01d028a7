/*
 * Wraps a real Direct3D 9 device so tests can count, log and change the calls made through it.
 * Almost every device method first calls Record, which adds one to a per-call counter and appends
 * a TCall log entry. It then asks ShouldFail whether an injected HRESULT should be returned
 * instead, and only after that forwards to the wrapped m_pDevice. Set methods can compare the new
 * value with what the wrapped device already holds and count matches in m_Redundant, and many
 * state and draw methods return D3D_OK without forwarding when m_bForward is false. LoseDevice,
 * TestCooperativeLevel, Reset and Present share m_nLostAnswers to script a lost-device sequence,
 * while GetDeviceCaps can mask or clamp the caps it reports.
 */
#include "CountingDevice.h"

#include <cstdint>
#include <cstring>

namespace
{
// A pointer folded to 32 bits: what the call log keeps of the object a call binds.
DWORD Identity(const void* object)
{
    // On a 64-bit build the high half is XORed into the low half before truncation. For example,
    // 0x0000000100000010 becomes 0x100000010 ^ 0x1 = 0x100000011, which truncates to 0x00000011.
    // Different pointers can therefore fold to the same value, so log entries identify objects
    // only loosely.
    const uintptr_t bits = reinterpret_cast<uintptr_t>(object);
    // On a 32-bit build the widened value shifted by 32 is 0, so the identity is the pointer value
    // itself. A null pointer folds to 0 on either build.
    return static_cast<DWORD>(bits ^ (uint64_t(bits) >> 32));
}

// Releases the reference a Get call handed out and tells whether it is the object being set.
bool SameObject(IUnknown* current, IUnknown* wanted)
{
    // The comparison is taken before the Release below, so the result never depends on a pointer
    // whose reference has just been dropped.
    const bool same = current == wanted;
    // A null from the getter needs no Release. In that case the result is true only when the
    // wanted object is also null.
    if (current)
        current->Release();
    return same;
}

// GetCallName indexes this table by ECall value, so the entries must stay in the same order as the
// enumerators.
const char* const CallNames[] = {
    "QueryInterface",
    "AddRef",
    "Release",
    "TestCooperativeLevel",
    "GetAvailableTextureMem",
    "EvictManagedResources",
    "GetDirect3D",
    "GetDeviceCaps",
    "GetDisplayMode",
    "GetCreationParameters",
    "SetCursorProperties",
    "SetCursorPosition",
    "ShowCursor",
    "CreateAdditionalSwapChain",
    "GetSwapChain",
    "GetNumberOfSwapChains",
    "Reset",
    "Present",
    "GetBackBuffer",
    "GetRasterStatus",
    "SetDialogBoxMode",
    "SetGammaRamp",
    "GetGammaRamp",
    "CreateTexture",
    "CreateVolumeTexture",
    "CreateCubeTexture",
    "CreateVertexBuffer",
    "CreateIndexBuffer",
    "CreateRenderTarget",
    "CreateDepthStencilSurface",
    "UpdateSurface",
    "UpdateTexture",
    "GetRenderTargetData",
    "GetFrontBufferData",
    "StretchRect",
    "ColorFill",
    "CreateOffscreenPlainSurface",
    "SetRenderTarget",
    "GetRenderTarget",
    "SetDepthStencilSurface",
    "GetDepthStencilSurface",
    "BeginScene",
    "EndScene",
    "Clear",
    "SetTransform",
    "GetTransform",
    "MultiplyTransform",
    "SetViewport",
    "GetViewport",
    "SetMaterial",
    "GetMaterial",
    "SetLight",
    "GetLight",
    "LightEnable",
    "GetLightEnable",
    "SetClipPlane",
    "GetClipPlane",
    "SetRenderState",
    "GetRenderState",
    "CreateStateBlock",
    "BeginStateBlock",
    "EndStateBlock",
    "SetClipStatus",
    "GetClipStatus",
    "GetTexture",
    "SetTexture",
    "GetTextureStageState",
    "SetTextureStageState",
    "GetSamplerState",
    "SetSamplerState",
    "ValidateDevice",
    "SetPaletteEntries",
    "GetPaletteEntries",
    "SetCurrentTexturePalette",
    "GetCurrentTexturePalette",
    "SetScissorRect",
    "GetScissorRect",
    "SetSoftwareVertexProcessing",
    "GetSoftwareVertexProcessing",
    "SetNPatchMode",
    "GetNPatchMode",
    "DrawPrimitive",
    "DrawIndexedPrimitive",
    "DrawPrimitiveUP",
    "DrawIndexedPrimitiveUP",
    "ProcessVertices",
    "CreateVertexDeclaration",
    "SetVertexDeclaration",
    "GetVertexDeclaration",
    "SetFVF",
    "GetFVF",
    "CreateVertexShader",
    "SetVertexShader",
    "GetVertexShader",
    "SetVertexShaderConstantF",
    "GetVertexShaderConstantF",
    "SetVertexShaderConstantI",
    "GetVertexShaderConstantI",
    "SetVertexShaderConstantB",
    "GetVertexShaderConstantB",
    "SetStreamSource",
    "GetStreamSource",
    "SetStreamSourceFreq",
    "GetStreamSourceFreq",
    "SetIndices",
    "GetIndices",
    "CreatePixelShader",
    "SetPixelShader",
    "GetPixelShader",
    "SetPixelShaderConstantF",
    "GetPixelShaderConstantF",
    "SetPixelShaderConstantI",
    "GetPixelShaderConstantI",
    "SetPixelShaderConstantB",
    "GetPixelShaderConstantB",
    "DrawRectPatch",
    "DrawTriPatch",
    "DeletePatch",
    "CreateQuery"
};
} // namespace

// m_nRefs starts at 1, so whoever constructs the wrapper owns the first reference and must Release
// it. When the count reaches zero the object is deleted.
CCountingDevice::CCountingDevice(IDirect3DDevice9* device)
    : m_pDevice(device), m_nRefs(1), m_DevCaps2Mask(0), m_MaxTexturesLimit(0), m_bTrackRedundant(false), m_bForward(true)
{
    // Holds its own reference to the wrapped device for the wrapper's lifetime. The destructor
    // releases it.
    m_pDevice->AddRef();
    // Zeroes the counters and the log, then clears every injected failure, so a new wrapper starts
    // with no recorded calls and no scripted failures.
    ResetCounts();
    StopFailing();
}

CCountingDevice::~CCountingDevice()
{
    // Drops the reference taken in the constructor. This runs only from Release reaching zero, so
    // the wrapped device outlives every call made through the wrapper.
    m_pDevice->Release();
}

DWORD CCountingDevice::GetObjectIdentity(const void* object)
{
    // Exposes the same folding that Set methods store in the log, so a test can compute the
    // expected argument for a given object and compare it with a TCall entry.
    return Identity(object);
}

const char* CCountingDevice::GetCallName(ECall call)
{
    // Values at or past CallCount get "?" instead of reading past the table.
    return call < CallCount ? CallNames[call] : "?";
}

unsigned CCountingDevice::TotalCount() const
{
    // Sums every per-call counter. Only recorded calls count, so QueryInterface, AddRef and
    // Release never contribute, since they do not call Record.
    unsigned total = 0;
    for (unsigned count : m_Counts)
        total += count;
    return total;
}

std::vector<CCountingDevice::TCall> CCountingDevice::GetCalls(ECall call) const
{
    // Returns a filtered copy in log order, so the result stays valid after later calls append to
    // m_Calls or ResetCounts clears it.
    std::vector<TCall> calls;
    for (const TCall& c : m_Calls)
        if (c.m_Call == call)
            calls.push_back(c);
    return calls;
}

unsigned CCountingDevice::TotalRedundantCount() const
{
    // Sums the per-call redundancy counters. These grow only while m_bTrackRedundant is set and
    // only in Set methods that perform a comparison.
    unsigned total = 0;
    for (unsigned count : m_Redundant)
        total += count;
    return total;
}

void CCountingDevice::ResetCounts()
{
    // Both arrays are zeroed with memset, which covers their whole declared size whatever
    // CallCount is.
    memset(m_Counts, 0, sizeof(m_Counts));
    memset(m_Redundant, 0, sizeof(m_Redundant));
    // Only counts and the log are cleared. Injected failures, the lost-device state, hooks and
    // caps edits are left as they are, so a test can reset counts between phases without disarming
    // a scripted failure.
    m_Calls.clear();
}

void CCountingDevice::FailCall(ECall call, HRESULT result, int times, int skip)
{
    // Overwrites any earlier setting for this call, so arming the same call twice keeps only the
    // last result, count and skip.
    m_FailResult[call] = result;
    m_FailTimes[call] = times;
    m_FailSkips[call] = skip;
}

void CCountingDevice::StopFailing()
{
    // Sets every call back to S_OK with zero times and zero skips. With zero times, ShouldFail
    // returns false at its first check for every call.
    for (unsigned i = 0; i < CallCount; ++i)
    {
        m_FailResult[i] = S_OK;
        m_FailTimes[i] = 0;
        m_FailSkips[i] = 0;
    }
}

void CCountingDevice::LoseDevice(int lostAnswers)
{
    // Negative requests are clamped to 0, so this never stores a negative count. Reset is the only
    // shown code that stores -1 there.
    m_nLostAnswers = lostAnswers > 0 ? lostAnswers : 0;
}

void CCountingDevice::Record(ECall call, DWORD a0, DWORD a1, DWORD a2)
{
    // Counting happens before any failure check in the callers, so calls that return an injected
    // failure are still counted and logged.
    ++m_Counts[call];
    // The tag comes from m_pTagSource when one is set, and is 0 otherwise. Each entry copies its
    // three arguments, so later changes to the objects do not alter the log.
    m_Calls.push_back(TCall{call, {a0, a1, a2}, m_pTagSource ? m_pTagSource() : 0u});
}

bool CCountingDevice::ShouldFail(ECall call, HRESULT* result)
{
    // A times value of 0 means the call is not armed, and skips are not consumed in that state.
    if (m_FailTimes[call] == 0)
        return false;
    // Skips are used up before any failure. For example, FailCall(Call_Present, E_FAIL, 2, 1) lets
    // the first Present through, fails the second and third, and lets the fourth through again.
    if (m_FailSkips[call] > 0)
    {
        --m_FailSkips[call];
        return false;
    }
    // A negative times value is never decremented, so the call keeps failing on every use after
    // its skips until StopFailing or FailCall changes it.
    if (m_FailTimes[call] > 0)
        --m_FailTimes[call];
    *result = m_FailResult[call];
    // The failure result is written through the out-parameter only on this path, so callers must
    // not read their failure variable when false is returned.
    return true;
}

HRESULT STDMETHODCALLTYPE CCountingDevice::QueryInterface(REFIID riid, void** object)
{
    // Answers the two interfaces the wrapper implements with itself and adds a reference, so
    // callers that re-query the device keep going through the counting layer.
    if (riid == IID_IUnknown || riid == IID_IDirect3DDevice9)
    {
        AddRef();
        *object = static_cast<IDirect3DDevice9*>(this);
        return S_OK;
    }
    // Every other interface is taken from the wrapped device directly. Calls made through that
    // pointer bypass counting, failure injection and forwarding control.
    return m_pDevice->QueryInterface(riid, object);
}

ULONG STDMETHODCALLTYPE CCountingDevice::AddRef()
{
    // Interlocked so that references taken and dropped on different threads do not lose updates.
    // The call is not recorded.
    return InterlockedIncrement(&m_nRefs);
}

ULONG STDMETHODCALLTYPE CCountingDevice::Release()
{
    // The decremented value is kept in a local because the object may be deleted on the next line,
    // so m_nRefs must not be read afterwards.
    const LONG refs = InterlockedDecrement(&m_nRefs);
    if (refs == 0)
        delete this;
    return refs;
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetDeviceCaps(D3DCAPS9* a0)
{
    Record(Call_GetDeviceCaps, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetDeviceCaps, &failure))
        return failure;
    // Caps are altered only on success, so an error from the wrapped device leaves the caller's
    // buffer exactly as the device wrote it.
    const HRESULT hr = m_pDevice->GetDeviceCaps(a0);
    if (SUCCEEDED(hr))
    {
        // Each bit set in m_DevCaps2Mask is cleared from the reported DevCaps2. A mask of 0 leaves
        // the value unchanged.
        a0->DevCaps2 &= ~m_DevCaps2Mask;
        // A limit of 0 turns clamping off. With a limit of 2 and a device reporting 8, callers see
        // 2. A device reporting fewer than the limit is left as it is.
        if (m_MaxTexturesLimit && a0->MaxSimultaneousTextures > m_MaxTexturesLimit)
            a0->MaxSimultaneousTextures = m_MaxTexturesLimit;
        // The caps edit runs last, so it sees the masked and clamped values and can override them.
        if (m_CapsEdit)
            m_CapsEdit(*a0);
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE CCountingDevice::TestCooperativeLevel()
{
    Record(Call_TestCooperativeLevel, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_TestCooperativeLevel, &failure))
        return failure;
    // While lost, this answers from m_nLostAnswers without asking the wrapped device. After
    // LoseDevice(2) the answers are DEVICELOST, DEVICELOST, then DEVICENOTRESET on every further
    // call.
    if (IsLost())
    {
        if (m_nLostAnswers == 0)
            return D3DERR_DEVICENOTRESET;
        // Each lost answer consumes one count. This draining is what lets Reset below get past its
        // own m_nLostAnswers check.
        --m_nLostAnswers;
        return D3DERR_DEVICELOST;
    }
    return m_pDevice->TestCooperativeLevel();
}

// Methods that return a count, a flag or nothing have no HRESULT to inject, so FailCall settings
// for them have no effect. They are only counted and forwarded.
UINT STDMETHODCALLTYPE CCountingDevice::GetAvailableTextureMem()
{
    Record(Call_GetAvailableTextureMem, 0, 0, 0);
    return m_pDevice->GetAvailableTextureMem();
}

HRESULT STDMETHODCALLTYPE CCountingDevice::EvictManagedResources()
{
    Record(Call_EvictManagedResources, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_EvictManagedResources, &failure))
        return failure;
    return m_pDevice->EvictManagedResources();
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetDirect3D(IDirect3D9** a0)
{
    Record(Call_GetDirect3D, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetDirect3D, &failure))
        return failure;
    return m_pDevice->GetDirect3D(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetDisplayMode(UINT a0, D3DDISPLAYMODE* a1)
{
    Record(Call_GetDisplayMode, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetDisplayMode, &failure))
        return failure;
    return m_pDevice->GetDisplayMode(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS * a0)
{
    Record(Call_GetCreationParameters, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetCreationParameters, &failure))
        return failure;
    return m_pDevice->GetCreationParameters(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetCursorProperties(UINT a0, UINT a1, IDirect3DSurface9* a2)
{
    Record(Call_SetCursorProperties, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetCursorProperties, &failure))
        return failure;
    return m_pDevice->SetCursorProperties(a0, a1, a2);
}

// Counted and always forwarded, whatever m_bForward is set to.
void STDMETHODCALLTYPE CCountingDevice::SetCursorPosition(int a0, int a1, DWORD a2)
{
    Record(Call_SetCursorPosition, 0, 0, 0);
    m_pDevice->SetCursorPosition(a0, a1, a2);
}

WINBOOL STDMETHODCALLTYPE CCountingDevice::ShowCursor(WINBOOL a0)
{
    Record(Call_ShowCursor, 0, 0, 0);
    return m_pDevice->ShowCursor(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* a0, IDirect3DSwapChain9** a1)
{
    Record(Call_CreateAdditionalSwapChain, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateAdditionalSwapChain, &failure))
        return failure;
    return m_pDevice->CreateAdditionalSwapChain(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetSwapChain(UINT a0, IDirect3DSwapChain9** a1)
{
    Record(Call_GetSwapChain, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetSwapChain, &failure))
        return failure;
    return m_pDevice->GetSwapChain(a0, a1);
}

UINT STDMETHODCALLTYPE CCountingDevice::GetNumberOfSwapChains()
{
    Record(Call_GetNumberOfSwapChains, 0, 0, 0);
    return m_pDevice->GetNumberOfSwapChains();
}

HRESULT STDMETHODCALLTYPE CCountingDevice::Reset(D3DPRESENT_PARAMETERS* a0)
{
    // An injected failure is checked before the lost-device gate, so FailCall on Reset wins even
    // while the device is scripted as lost.
    Record(Call_Reset, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_Reset, &failure))
        return failure;
    // Reset keeps reporting DEVICELOST until TestCooperativeLevel has used up every lost answer.
    // For example, after LoseDevice(1), Reset fails until one TestCooperativeLevel call has
    // returned DEVICELOST.
    if (m_nLostAnswers > 0)
        return D3DERR_DEVICELOST;
    const HRESULT hr = m_pDevice->Reset(a0);
    // After a successful reset of the wrapped device, m_nLostAnswers is set to -1, a value
    // LoseDevice never stores.
    if (SUCCEEDED(hr))
        m_nLostAnswers = -1;
    return hr;
}

HRESULT STDMETHODCALLTYPE CCountingDevice::Present(const RECT * a0, const RECT * a1, HWND a2, const RGNDATA * a3)
{
    Record(Call_Present, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_Present, &failure))
        return failure;
    // A lost device refuses Present before the forwarding switch is consulted, so DEVICELOST is
    // returned even when forwarding is off.
    if (IsLost())
        return D3DERR_DEVICELOST;
    // With forwarding off, Present is counted and answers success, but nothing is shown on screen.
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->Present(a0, a1, a2, a3);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetBackBuffer(UINT a0, UINT a1, D3DBACKBUFFER_TYPE a2, IDirect3DSurface9** a3)
{
    Record(Call_GetBackBuffer, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetBackBuffer, &failure))
        return failure;
    return m_pDevice->GetBackBuffer(a0, a1, a2, a3);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetRasterStatus(UINT a0, D3DRASTER_STATUS* a1)
{
    Record(Call_GetRasterStatus, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetRasterStatus, &failure))
        return failure;
    return m_pDevice->GetRasterStatus(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetDialogBoxMode(WINBOOL a0)
{
    Record(Call_SetDialogBoxMode, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetDialogBoxMode, &failure))
        return failure;
    return m_pDevice->SetDialogBoxMode(a0);
}

void STDMETHODCALLTYPE CCountingDevice::SetGammaRamp(UINT a0, DWORD a1, const D3DGAMMARAMP * a2)
{
    Record(Call_SetGammaRamp, 0, 0, 0);
    m_pDevice->SetGammaRamp(a0, a1, a2);
}

void STDMETHODCALLTYPE CCountingDevice::GetGammaRamp(UINT a0, D3DGAMMARAMP* a1)
{
    Record(Call_GetGammaRamp, 0, 0, 0);
    m_pDevice->GetGammaRamp(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateTexture(UINT a0, UINT a1, UINT a2, DWORD a3, D3DFORMAT a4, D3DPOOL a5, IDirect3DTexture9** a6, HANDLE* a7)
{
    Record(Call_CreateTexture, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateTexture, &failure))
        return failure;
    return m_pDevice->CreateTexture(a0, a1, a2, a3, a4, a5, a6, a7);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateVolumeTexture(UINT a0, UINT a1, UINT a2, UINT a3, DWORD a4, D3DFORMAT a5, D3DPOOL a6, IDirect3DVolumeTexture9** a7, HANDLE* a8)
{
    Record(Call_CreateVolumeTexture, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateVolumeTexture, &failure))
        return failure;
    return m_pDevice->CreateVolumeTexture(a0, a1, a2, a3, a4, a5, a6, a7, a8);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateCubeTexture(UINT a0, UINT a1, DWORD a2, D3DFORMAT a3, D3DPOOL a4, IDirect3DCubeTexture9** a5, HANDLE* a6)
{
    Record(Call_CreateCubeTexture, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateCubeTexture, &failure))
        return failure;
    return m_pDevice->CreateCubeTexture(a0, a1, a2, a3, a4, a5, a6);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateVertexBuffer(UINT a0, DWORD a1, DWORD a2, D3DPOOL a3, IDirect3DVertexBuffer9** a4, HANDLE* a5)
{
    // The first argument, the requested buffer length, is logged in the first slot so tests can
    // check buffer sizes. Creation is forwarded even when m_bForward is false.
    Record(Call_CreateVertexBuffer, (DWORD)a0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateVertexBuffer, &failure))
        return failure;
    return m_pDevice->CreateVertexBuffer(a0, a1, a2, a3, a4, a5);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateIndexBuffer(UINT a0, DWORD a1, D3DFORMAT a2, D3DPOOL a3, IDirect3DIndexBuffer9** a4, HANDLE* a5)
{
    // Logs the requested length in the first slot, as CreateVertexBuffer does.
    Record(Call_CreateIndexBuffer, (DWORD)a0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateIndexBuffer, &failure))
        return failure;
    return m_pDevice->CreateIndexBuffer(a0, a1, a2, a3, a4, a5);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateRenderTarget(UINT a0, UINT a1, D3DFORMAT a2, D3DMULTISAMPLE_TYPE a3, DWORD a4, WINBOOL a5, IDirect3DSurface9** a6, HANDLE* a7)
{
    Record(Call_CreateRenderTarget, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateRenderTarget, &failure))
        return failure;
    return m_pDevice->CreateRenderTarget(a0, a1, a2, a3, a4, a5, a6, a7);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateDepthStencilSurface(UINT a0, UINT a1, D3DFORMAT a2, D3DMULTISAMPLE_TYPE a3, DWORD a4, WINBOOL a5, IDirect3DSurface9** a6, HANDLE* a7)
{
    Record(Call_CreateDepthStencilSurface, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateDepthStencilSurface, &failure))
        return failure;
    return m_pDevice->CreateDepthStencilSurface(a0, a1, a2, a3, a4, a5, a6, a7);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::UpdateSurface(IDirect3DSurface9 * a0, const RECT * a1, IDirect3DSurface9 * a2, const POINT * a3)
{
    Record(Call_UpdateSurface, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_UpdateSurface, &failure))
        return failure;
    // Copy and fill operations honour m_bForward, so with forwarding off the destination surface
    // is left unchanged while the call still reports success.
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->UpdateSurface(a0, a1, a2, a3);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::UpdateTexture(IDirect3DBaseTexture9* a0, IDirect3DBaseTexture9* a1)
{
    Record(Call_UpdateTexture, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_UpdateTexture, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->UpdateTexture(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetRenderTargetData(IDirect3DSurface9* a0, IDirect3DSurface9* a1)
{
    Record(Call_GetRenderTargetData, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetRenderTargetData, &failure))
        return failure;
    return m_pDevice->GetRenderTargetData(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetFrontBufferData(UINT a0, IDirect3DSurface9* a1)
{
    Record(Call_GetFrontBufferData, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetFrontBufferData, &failure))
        return failure;
    return m_pDevice->GetFrontBufferData(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::StretchRect(IDirect3DSurface9 * a0, const RECT * a1, IDirect3DSurface9 * a2, const RECT * a3, D3DTEXTUREFILTERTYPE a4)
{
    Record(Call_StretchRect, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_StretchRect, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->StretchRect(a0, a1, a2, a3, a4);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::ColorFill(IDirect3DSurface9 * a0, const RECT * a1, D3DCOLOR a2)
{
    Record(Call_ColorFill, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_ColorFill, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->ColorFill(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateOffscreenPlainSurface(UINT a0, UINT a1, D3DFORMAT a2, D3DPOOL a3, IDirect3DSurface9** a4, HANDLE* a5)
{
    Record(Call_CreateOffscreenPlainSurface, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateOffscreenPlainSurface, &failure))
        return failure;
    return m_pDevice->CreateOffscreenPlainSurface(a0, a1, a2, a3, a4, a5);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetRenderTarget(DWORD a0, IDirect3DSurface9* a1)
{
    // Logs the render target index and the folded surface identity, so a test can tell which
    // surface was bound to which slot.
    Record(Call_SetRenderTarget, (DWORD)a0, Identity(a1), 0);
    HRESULT failure;
    if (ShouldFail(Call_SetRenderTarget, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetRenderTarget(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetRenderTarget(DWORD a0, IDirect3DSurface9** a1)
{
    Record(Call_GetRenderTarget, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetRenderTarget, &failure))
        return failure;
    return m_pDevice->GetRenderTarget(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetDepthStencilSurface(IDirect3DSurface9* a0)
{
    // Logs only the folded identity of the depth surface. Unbinding with null logs 0.
    Record(Call_SetDepthStencilSurface, Identity(a0), 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetDepthStencilSurface, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetDepthStencilSurface(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetDepthStencilSurface(IDirect3DSurface9** a0)
{
    Record(Call_GetDepthStencilSurface, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetDepthStencilSurface, &failure))
        return failure;
    return m_pDevice->GetDepthStencilSurface(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::BeginScene()
{
    Record(Call_BeginScene, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_BeginScene, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->BeginScene();
}

HRESULT STDMETHODCALLTYPE CCountingDevice::EndScene()
{
    Record(Call_EndScene, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_EndScene, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->EndScene();
}

HRESULT STDMETHODCALLTYPE CCountingDevice::Clear(DWORD a0, const D3DRECT * a1, DWORD a2, D3DCOLOR a3, float a4, DWORD a5)
{
    // The hook runs before Record and before any injected failure. The counts it can observe
    // therefore do not yet include this Clear, and it runs even when the call then fails.
    if (m_ClearHook)
        m_ClearHook();
    Record(Call_Clear, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_Clear, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->Clear(a0, a1, a2, a3, a4, a5);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetTransform(D3DTRANSFORMSTATETYPE a0, const D3DMATRIX * a1)
{
    Record(Call_SetTransform, (DWORD)a0, 0, 0);
    // The redundancy check queries m_pDevice directly, so the lookup is neither counted nor
    // subject to failure injection. It also runs before ShouldFail, so a call that then returns an
    // injected failure can still be counted as redundant.
    if (m_bTrackRedundant && [&]() -> bool {
        D3DMATRIX v;
        // The match is byte for byte, so a matrix that differs only by a zero sign is not
        // redundant. A null matrix never counts as redundant.
        return a1 && SUCCEEDED(m_pDevice->GetTransform(a0, &v)) && memcmp(&v, a1, sizeof(v)) == 0;
    }())
        ++m_Redundant[Call_SetTransform];
    HRESULT failure;
    if (ShouldFail(Call_SetTransform, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetTransform(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetTransform(D3DTRANSFORMSTATETYPE a0, D3DMATRIX* a1)
{
    Record(Call_GetTransform, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetTransform, &failure))
        return failure;
    return m_pDevice->GetTransform(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::MultiplyTransform(D3DTRANSFORMSTATETYPE a0, const D3DMATRIX * a1)
{
    Record(Call_MultiplyTransform, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_MultiplyTransform, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->MultiplyTransform(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetViewport(const D3DVIEWPORT9 * a0)
{
    Record(Call_SetViewport, 0, 0, 0);
    // When forwarding is off, the wrapped device keeps the state it had before forwarding stopped,
    // so comparisons are made against that older state.
    if (m_bTrackRedundant && [&]() -> bool {
        D3DVIEWPORT9 v;
        return a0 && SUCCEEDED(m_pDevice->GetViewport(&v)) && memcmp(&v, a0, sizeof(v)) == 0;
    }())
        ++m_Redundant[Call_SetViewport];
    HRESULT failure;
    if (ShouldFail(Call_SetViewport, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetViewport(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetViewport(D3DVIEWPORT9* a0)
{
    Record(Call_GetViewport, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetViewport, &failure))
        return failure;
    return m_pDevice->GetViewport(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetMaterial(const D3DMATERIAL9 * a0)
{
    Record(Call_SetMaterial, 0, 0, 0);
    // Compares the whole material structure byte for byte after fetching it from the wrapped
    // device. The check is skipped for a null pointer.
    if (m_bTrackRedundant && [&]() -> bool {
        D3DMATERIAL9 v;
        return a0 && SUCCEEDED(m_pDevice->GetMaterial(&v)) && memcmp(&v, a0, sizeof(v)) == 0;
    }())
        ++m_Redundant[Call_SetMaterial];
    HRESULT failure;
    if (ShouldFail(Call_SetMaterial, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetMaterial(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetMaterial(D3DMATERIAL9* a0)
{
    Record(Call_GetMaterial, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetMaterial, &failure))
        return failure;
    return m_pDevice->GetMaterial(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetLight(DWORD a0, const D3DLIGHT9 * a1)
{
    Record(Call_SetLight, (DWORD)a0, 0, 0);
    // Compares against the light stored at the same index. If the getter fails, for example for an
    // index that was never set, the call is not counted as redundant.
    if (m_bTrackRedundant && [&]() -> bool {
        D3DLIGHT9 v;
        return a1 && SUCCEEDED(m_pDevice->GetLight(a0, &v)) && memcmp(&v, a1, sizeof(v)) == 0;
    }())
        ++m_Redundant[Call_SetLight];
    HRESULT failure;
    if (ShouldFail(Call_SetLight, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetLight(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetLight(DWORD a0, D3DLIGHT9* a1)
{
    Record(Call_GetLight, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetLight, &failure))
        return failure;
    return m_pDevice->GetLight(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::LightEnable(DWORD a0, WINBOOL a1)
{
    Record(Call_LightEnable, (DWORD)a0, (DWORD)a1, 0);
    if (m_bTrackRedundant && [&]() -> bool {
        WINBOOL v = FALSE;
        // Only truthiness is compared, so enabling with TRUE and then with any other nonzero value
        // counts as redundant.
        return SUCCEEDED(m_pDevice->GetLightEnable(a0, &v)) && (v != 0) == (a1 != 0);
    }())
        ++m_Redundant[Call_LightEnable];
    HRESULT failure;
    if (ShouldFail(Call_LightEnable, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->LightEnable(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetLightEnable(DWORD a0, WINBOOL* a1)
{
    Record(Call_GetLightEnable, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetLightEnable, &failure))
        return failure;
    return m_pDevice->GetLightEnable(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetClipPlane(DWORD a0, const float * a1)
{
    Record(Call_SetClipPlane, (DWORD)a0, 0, 0);
    if (m_bTrackRedundant && [&]() -> bool {
        // A clip plane is four floats, so exactly 16 bytes are compared.
        float v[4];
        return a1 && SUCCEEDED(m_pDevice->GetClipPlane(a0, v)) && memcmp(v, a1, sizeof(v)) == 0;
    }())
        ++m_Redundant[Call_SetClipPlane];
    HRESULT failure;
    if (ShouldFail(Call_SetClipPlane, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetClipPlane(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetClipPlane(DWORD a0, float* a1)
{
    Record(Call_GetClipPlane, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetClipPlane, &failure))
        return failure;
    return m_pDevice->GetClipPlane(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetRenderState(D3DRENDERSTATETYPE a0, DWORD a1)
{
    Record(Call_SetRenderState, (DWORD)a0, (DWORD)a1, 0);
    // Compares the raw DWORD value for the same state type. If the getter fails, the call is not
    // counted as redundant.
    if (m_bTrackRedundant && [&]() -> bool {
        DWORD v = 0;
        return SUCCEEDED(m_pDevice->GetRenderState(a0, &v)) && v == a1;
    }())
        ++m_Redundant[Call_SetRenderState];
    HRESULT failure;
    if (ShouldFail(Call_SetRenderState, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetRenderState(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetRenderState(D3DRENDERSTATETYPE a0, DWORD* a1)
{
    Record(Call_GetRenderState, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetRenderState, &failure))
        return failure;
    return m_pDevice->GetRenderState(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateStateBlock(D3DSTATEBLOCKTYPE a0, IDirect3DStateBlock9** a1)
{
    Record(Call_CreateStateBlock, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateStateBlock, &failure))
        return failure;
    return m_pDevice->CreateStateBlock(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::BeginStateBlock()
{
    Record(Call_BeginStateBlock, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_BeginStateBlock, &failure))
        return failure;
    return m_pDevice->BeginStateBlock();
}

HRESULT STDMETHODCALLTYPE CCountingDevice::EndStateBlock(IDirect3DStateBlock9** a0)
{
    Record(Call_EndStateBlock, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_EndStateBlock, &failure))
        return failure;
    return m_pDevice->EndStateBlock(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetClipStatus(const D3DCLIPSTATUS9 * a0)
{
    Record(Call_SetClipStatus, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetClipStatus, &failure))
        return failure;
    return m_pDevice->SetClipStatus(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetClipStatus(D3DCLIPSTATUS9* a0)
{
    Record(Call_GetClipStatus, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetClipStatus, &failure))
        return failure;
    return m_pDevice->GetClipStatus(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetTexture(DWORD a0, IDirect3DBaseTexture9** a1)
{
    Record(Call_GetTexture, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetTexture, &failure))
        return failure;
    return m_pDevice->GetTexture(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetTexture(DWORD a0, IDirect3DBaseTexture9* a1)
{
    Record(Call_SetTexture, (DWORD)a0, Identity(a1), 0);
    // Logs the stage and the folded texture identity, so test expectations can be built with
    // GetObjectIdentity.
    if (m_bTrackRedundant && [&]() -> bool {
        IDirect3DBaseTexture9* v = nullptr;
        // The getter's result is ignored. If it fails, v stays null, and SameObject then reports a
        // match only when null is being set.
        m_pDevice->GetTexture(a0, &v);
        // SameObject releases the reference GetTexture added, so the redundancy check leaves the
        // texture's reference count unchanged.
        return SameObject(v, a1);
    }())
        ++m_Redundant[Call_SetTexture];
    HRESULT failure;
    if (ShouldFail(Call_SetTexture, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetTexture(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetTextureStageState(DWORD a0, D3DTEXTURESTAGESTATETYPE a1, DWORD* a2)
{
    Record(Call_GetTextureStageState, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetTextureStageState, &failure))
        return failure;
    return m_pDevice->GetTextureStageState(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetTextureStageState(DWORD a0, D3DTEXTURESTAGESTATETYPE a1, DWORD a2)
{
    Record(Call_SetTextureStageState, (DWORD)a0, (DWORD)a1, (DWORD)a2);
    // Logs stage, state type and value, and treats a call as redundant only when the same stage
    // and type already hold that exact value.
    if (m_bTrackRedundant && [&]() -> bool {
        DWORD v = 0;
        return SUCCEEDED(m_pDevice->GetTextureStageState(a0, a1, &v)) && v == a2;
    }())
        ++m_Redundant[Call_SetTextureStageState];
    HRESULT failure;
    if (ShouldFail(Call_SetTextureStageState, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetTextureStageState(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetSamplerState(DWORD a0, D3DSAMPLERSTATETYPE a1, DWORD* a2)
{
    Record(Call_GetSamplerState, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetSamplerState, &failure))
        return failure;
    return m_pDevice->GetSamplerState(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetSamplerState(DWORD a0, D3DSAMPLERSTATETYPE a1, DWORD a2)
{
    Record(Call_SetSamplerState, (DWORD)a0, (DWORD)a1, (DWORD)a2);
    // Same rule as texture stage states, keyed by sampler index and state type.
    if (m_bTrackRedundant && [&]() -> bool {
        DWORD v = 0;
        return SUCCEEDED(m_pDevice->GetSamplerState(a0, a1, &v)) && v == a2;
    }())
        ++m_Redundant[Call_SetSamplerState];
    HRESULT failure;
    if (ShouldFail(Call_SetSamplerState, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetSamplerState(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::ValidateDevice(DWORD* a0)
{
    Record(Call_ValidateDevice, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_ValidateDevice, &failure))
        return failure;
    return m_pDevice->ValidateDevice(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetPaletteEntries(UINT a0, const PALETTEENTRY * a1)
{
    Record(Call_SetPaletteEntries, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetPaletteEntries, &failure))
        return failure;
    return m_pDevice->SetPaletteEntries(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetPaletteEntries(UINT a0, PALETTEENTRY* a1)
{
    Record(Call_GetPaletteEntries, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetPaletteEntries, &failure))
        return failure;
    return m_pDevice->GetPaletteEntries(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetCurrentTexturePalette(UINT a0)
{
    Record(Call_SetCurrentTexturePalette, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetCurrentTexturePalette, &failure))
        return failure;
    return m_pDevice->SetCurrentTexturePalette(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetCurrentTexturePalette(UINT * a0)
{
    Record(Call_GetCurrentTexturePalette, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetCurrentTexturePalette, &failure))
        return failure;
    return m_pDevice->GetCurrentTexturePalette(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetScissorRect(const RECT * a0)
{
    Record(Call_SetScissorRect, 0, 0, 0);
    // Compares all four rectangle fields byte for byte. A null rectangle is never redundant.
    if (m_bTrackRedundant && [&]() -> bool {
        RECT v;
        return a0 && SUCCEEDED(m_pDevice->GetScissorRect(&v)) && memcmp(&v, a0, sizeof(v)) == 0;
    }())
        ++m_Redundant[Call_SetScissorRect];
    HRESULT failure;
    if (ShouldFail(Call_SetScissorRect, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetScissorRect(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetScissorRect(RECT* a0)
{
    Record(Call_GetScissorRect, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetScissorRect, &failure))
        return failure;
    return m_pDevice->GetScissorRect(a0);
}

// This and the other Set methods here without a forwarding check reach the wrapped device even
// when m_bForward is false.
HRESULT STDMETHODCALLTYPE CCountingDevice::SetSoftwareVertexProcessing(WINBOOL a0)
{
    Record(Call_SetSoftwareVertexProcessing, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetSoftwareVertexProcessing, &failure))
        return failure;
    return m_pDevice->SetSoftwareVertexProcessing(a0);
}

WINBOOL STDMETHODCALLTYPE CCountingDevice::GetSoftwareVertexProcessing()
{
    Record(Call_GetSoftwareVertexProcessing, 0, 0, 0);
    return m_pDevice->GetSoftwareVertexProcessing();
}

// Always forwarded, and not checked for redundancy.
HRESULT STDMETHODCALLTYPE CCountingDevice::SetNPatchMode(float a0)
{
    Record(Call_SetNPatchMode, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetNPatchMode, &failure))
        return failure;
    return m_pDevice->SetNPatchMode(a0);
}

// Returns the wrapped device's float directly, with no failure injection possible.
float STDMETHODCALLTYPE CCountingDevice::GetNPatchMode()
{
    Record(Call_GetNPatchMode, 0, 0, 0);
    return m_pDevice->GetNPatchMode();
}

HRESULT STDMETHODCALLTYPE CCountingDevice::DrawPrimitive(D3DPRIMITIVETYPE a0, UINT a1, UINT a2)
{
    // The draw hook runs before counting and failure injection, as with Clear, and before the
    // forwarding check. The hook sees the bound state before this draw is recorded.
    if (m_DrawHook)
        m_DrawHook();
    Record(Call_DrawPrimitive, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_DrawPrimitive, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->DrawPrimitive(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::DrawIndexedPrimitive(D3DPRIMITIVETYPE a0, INT a1, UINT a2, UINT a3, UINT a4, UINT a5)
{
    if (m_DrawHook)
        m_DrawHook();
    Record(Call_DrawIndexedPrimitive, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_DrawIndexedPrimitive, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->DrawIndexedPrimitive(a0, a1, a2, a3, a4, a5);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::DrawPrimitiveUP(D3DPRIMITIVETYPE a0, UINT a1, const void * a2, UINT a3)
{
    if (m_DrawHook)
        m_DrawHook();
    Record(Call_DrawPrimitiveUP, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_DrawPrimitiveUP, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->DrawPrimitiveUP(a0, a1, a2, a3);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE a0, UINT a1, UINT a2, UINT a3, const void * a4, D3DFORMAT a5, const void * a6, UINT a7)
{
    if (m_DrawHook)
        m_DrawHook();
    Record(Call_DrawIndexedPrimitiveUP, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_DrawIndexedPrimitiveUP, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->DrawIndexedPrimitiveUP(a0, a1, a2, a3, a4, a5, a6, a7);
}

// Always forwarded, whatever m_bForward is, unlike the draw calls above.
HRESULT STDMETHODCALLTYPE CCountingDevice::ProcessVertices(UINT a0, UINT a1, UINT a2, IDirect3DVertexBuffer9* a3, IDirect3DVertexDeclaration9* a4, DWORD a5)
{
    Record(Call_ProcessVertices, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_ProcessVertices, &failure))
        return failure;
    return m_pDevice->ProcessVertices(a0, a1, a2, a3, a4, a5);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateVertexDeclaration(const D3DVERTEXELEMENT9 * a0, IDirect3DVertexDeclaration9 ** a1)
{
    Record(Call_CreateVertexDeclaration, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateVertexDeclaration, &failure))
        return failure;
    return m_pDevice->CreateVertexDeclaration(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetVertexDeclaration(IDirect3DVertexDeclaration9* a0)
{
    Record(Call_SetVertexDeclaration, Identity(a0), 0, 0);
    // The declaration the wrapped device holds is fetched with a new reference and compared by
    // pointer. SameObject drops that reference again.
    if (m_bTrackRedundant && [&]() -> bool {
        IDirect3DVertexDeclaration9* v = nullptr;
        m_pDevice->GetVertexDeclaration(&v);
        return SameObject(v, a0);
    }())
        ++m_Redundant[Call_SetVertexDeclaration];
    HRESULT failure;
    if (ShouldFail(Call_SetVertexDeclaration, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetVertexDeclaration(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetVertexDeclaration(IDirect3DVertexDeclaration9** a0)
{
    Record(Call_GetVertexDeclaration, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetVertexDeclaration, &failure))
        return failure;
    return m_pDevice->GetVertexDeclaration(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetFVF(DWORD a0)
{
    // The raw FVF code is logged in the first slot. Redundancy compares it with the code the
    // wrapped device currently reports.
    Record(Call_SetFVF, a0, 0, 0);
    if (m_bTrackRedundant && [&]() -> bool {
        DWORD v = 0;
        return SUCCEEDED(m_pDevice->GetFVF(&v)) && v == a0;
    }())
        ++m_Redundant[Call_SetFVF];
    HRESULT failure;
    if (ShouldFail(Call_SetFVF, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetFVF(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetFVF(DWORD* a0)
{
    Record(Call_GetFVF, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetFVF, &failure))
        return failure;
    return m_pDevice->GetFVF(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreateVertexShader(const DWORD * a0, IDirect3DVertexShader9 ** a1)
{
    Record(Call_CreateVertexShader, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateVertexShader, &failure))
        return failure;
    return m_pDevice->CreateVertexShader(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetVertexShader(IDirect3DVertexShader9* a0)
{
    Record(Call_SetVertexShader, Identity(a0), 0, 0);
    // Identity is by pointer, so a different shader object with the same bytecode is not counted
    // as redundant.
    if (m_bTrackRedundant && [&]() -> bool {
        IDirect3DVertexShader9* v = nullptr;
        m_pDevice->GetVertexShader(&v);
        return SameObject(v, a0);
    }())
        ++m_Redundant[Call_SetVertexShader];
    HRESULT failure;
    if (ShouldFail(Call_SetVertexShader, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetVertexShader(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetVertexShader(IDirect3DVertexShader9** a0)
{
    Record(Call_GetVertexShader, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetVertexShader, &failure))
        return failure;
    return m_pDevice->GetVertexShader(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetVertexShaderConstantF(UINT a0, const float * a1, UINT a2)
{
    Record(Call_SetVertexShaderConstantF, 0, 0, 0);
    // The local buffer holds 256 four-float registers. Larger counts skip the check rather than
    // overflow it, so those calls are never counted as redundant.
    if (m_bTrackRedundant && [&]() -> bool {
        float v[4 * 256];
        // Only the registers being written are compared, four floats each. For example, a count of
        // 3 compares 48 bytes starting at the given start register.
        return a1 && a2 <= 256 && SUCCEEDED(m_pDevice->GetVertexShaderConstantF(a0, v, a2)) && memcmp(v, a1, a2 * 4 * sizeof(float)) == 0;
    }())
        ++m_Redundant[Call_SetVertexShaderConstantF];
    HRESULT failure;
    if (ShouldFail(Call_SetVertexShaderConstantF, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetVertexShaderConstantF(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetVertexShaderConstantF(UINT a0, float* a1, UINT a2)
{
    Record(Call_GetVertexShaderConstantF, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetVertexShaderConstantF, &failure))
        return failure;
    return m_pDevice->GetVertexShaderConstantF(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetVertexShaderConstantI(UINT a0, const int * a1, UINT a2)
{
    // Integer and boolean constants are counted and obey m_bForward, but they get no redundancy
    // check.
    Record(Call_SetVertexShaderConstantI, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetVertexShaderConstantI, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetVertexShaderConstantI(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetVertexShaderConstantI(UINT a0, int* a1, UINT a2)
{
    Record(Call_GetVertexShaderConstantI, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetVertexShaderConstantI, &failure))
        return failure;
    return m_pDevice->GetVertexShaderConstantI(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetVertexShaderConstantB(UINT a0, const WINBOOL * a1, UINT a2)
{
    Record(Call_SetVertexShaderConstantB, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetVertexShaderConstantB, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetVertexShaderConstantB(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetVertexShaderConstantB(UINT a0, WINBOOL* a1, UINT a2)
{
    Record(Call_GetVertexShaderConstantB, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetVertexShaderConstantB, &failure))
        return failure;
    return m_pDevice->GetVertexShaderConstantB(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetStreamSource(UINT a0, IDirect3DVertexBuffer9* a1, UINT a2, UINT a3)
{
    Record(Call_SetStreamSource, (DWORD)a0, Identity(a1), (DWORD)a2);
    // Logs stream index, folded buffer identity and offset. The stride is not logged but is part
    // of the redundancy test.
    if (m_bTrackRedundant && [&]() -> bool {
        IDirect3DVertexBuffer9* v = nullptr;
        UINT offset = 0, stride = 0;
        m_pDevice->GetStreamSource(a0, &v, &offset, &stride);
        // SameObject is the left operand of the && chain, so it always runs and releases the
        // buffer reference even when offset or stride differ. Placing it after the other
        // comparisons would let short-circuiting skip that Release.
        return SameObject(v, a1) && offset == a2 && stride == a3;
    }())
        ++m_Redundant[Call_SetStreamSource];
    HRESULT failure;
    if (ShouldFail(Call_SetStreamSource, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetStreamSource(a0, a1, a2, a3);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetStreamSource(UINT a0, IDirect3DVertexBuffer9** a1, UINT* a2, UINT* a3)
{
    Record(Call_GetStreamSource, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetStreamSource, &failure))
        return failure;
    return m_pDevice->GetStreamSource(a0, a1, a2, a3);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetStreamSourceFreq(UINT a0, UINT a1)
{
    Record(Call_SetStreamSourceFreq, 0, 0, 0);
    // Compares the divider already set for the same stream. If the getter fails, the call is not
    // counted as redundant.
    if (m_bTrackRedundant && [&]() -> bool {
        UINT v = 0;
        return SUCCEEDED(m_pDevice->GetStreamSourceFreq(a0, &v)) && v == a1;
    }())
        ++m_Redundant[Call_SetStreamSourceFreq];
    HRESULT failure;
    if (ShouldFail(Call_SetStreamSourceFreq, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetStreamSourceFreq(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetStreamSourceFreq(UINT a0, UINT* a1)
{
    Record(Call_GetStreamSourceFreq, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetStreamSourceFreq, &failure))
        return failure;
    return m_pDevice->GetStreamSourceFreq(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetIndices(IDirect3DIndexBuffer9* a0)
{
    Record(Call_SetIndices, Identity(a0), 0, 0);
    // Compares the bound index buffer by pointer and releases the reference the getter added.
    if (m_bTrackRedundant && [&]() -> bool {
        IDirect3DIndexBuffer9* v = nullptr;
        m_pDevice->GetIndices(&v);
        return SameObject(v, a0);
    }())
        ++m_Redundant[Call_SetIndices];
    HRESULT failure;
    if (ShouldFail(Call_SetIndices, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetIndices(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetIndices(IDirect3DIndexBuffer9** a0)
{
    Record(Call_GetIndices, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetIndices, &failure))
        return failure;
    return m_pDevice->GetIndices(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::CreatePixelShader(const DWORD * a0, IDirect3DPixelShader9 ** a1)
{
    Record(Call_CreatePixelShader, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreatePixelShader, &failure))
        return failure;
    return m_pDevice->CreatePixelShader(a0, a1);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetPixelShader(IDirect3DPixelShader9* a0)
{
    Record(Call_SetPixelShader, Identity(a0), 0, 0);
    // Matches by object pointer, as SetVertexShader does.
    if (m_bTrackRedundant && [&]() -> bool {
        IDirect3DPixelShader9* v = nullptr;
        m_pDevice->GetPixelShader(&v);
        return SameObject(v, a0);
    }())
        ++m_Redundant[Call_SetPixelShader];
    HRESULT failure;
    if (ShouldFail(Call_SetPixelShader, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetPixelShader(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetPixelShader(IDirect3DPixelShader9** a0)
{
    Record(Call_GetPixelShader, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetPixelShader, &failure))
        return failure;
    return m_pDevice->GetPixelShader(a0);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetPixelShaderConstantF(UINT a0, const float * a1, UINT a2)
{
    Record(Call_SetPixelShaderConstantF, 0, 0, 0);
    // Same bounded comparison as vertex shader float constants: at most 256 registers, and four
    // floats per register.
    if (m_bTrackRedundant && [&]() -> bool {
        float v[4 * 256];
        return a1 && a2 <= 256 && SUCCEEDED(m_pDevice->GetPixelShaderConstantF(a0, v, a2)) && memcmp(v, a1, a2 * 4 * sizeof(float)) == 0;
    }())
        ++m_Redundant[Call_SetPixelShaderConstantF];
    HRESULT failure;
    if (ShouldFail(Call_SetPixelShaderConstantF, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetPixelShaderConstantF(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetPixelShaderConstantF(UINT a0, float* a1, UINT a2)
{
    Record(Call_GetPixelShaderConstantF, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetPixelShaderConstantF, &failure))
        return failure;
    return m_pDevice->GetPixelShaderConstantF(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetPixelShaderConstantI(UINT a0, const int * a1, UINT a2)
{
    // No redundancy tracking here, but the call still honours m_bForward.
    Record(Call_SetPixelShaderConstantI, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetPixelShaderConstantI, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetPixelShaderConstantI(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetPixelShaderConstantI(UINT a0, int* a1, UINT a2)
{
    Record(Call_GetPixelShaderConstantI, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetPixelShaderConstantI, &failure))
        return failure;
    return m_pDevice->GetPixelShaderConstantI(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::SetPixelShaderConstantB(UINT a0, const WINBOOL * a1, UINT a2)
{
    Record(Call_SetPixelShaderConstantB, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_SetPixelShaderConstantB, &failure))
        return failure;
    if (!m_bForward)
        return D3D_OK;
    return m_pDevice->SetPixelShaderConstantB(a0, a1, a2);
}

HRESULT STDMETHODCALLTYPE CCountingDevice::GetPixelShaderConstantB(UINT a0, WINBOOL* a1, UINT a2)
{
    Record(Call_GetPixelShaderConstantB, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_GetPixelShaderConstantB, &failure))
        return failure;
    return m_pDevice->GetPixelShaderConstantB(a0, a1, a2);
}

// Patch calls have no forwarding check, so with m_bForward false they still reach the wrapped
// device, unlike DrawPrimitive. They also do not run the draw hook.
HRESULT STDMETHODCALLTYPE CCountingDevice::DrawRectPatch(UINT a0, const float * a1, const D3DRECTPATCH_INFO * a2)
{
    Record(Call_DrawRectPatch, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_DrawRectPatch, &failure))
        return failure;
    return m_pDevice->DrawRectPatch(a0, a1, a2);
}

// Same as DrawRectPatch: counted, open to injected failure, always forwarded, and no draw hook.
HRESULT STDMETHODCALLTYPE CCountingDevice::DrawTriPatch(UINT a0, const float * a1, const D3DTRIPATCH_INFO * a2)
{
    Record(Call_DrawTriPatch, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_DrawTriPatch, &failure))
        return failure;
    return m_pDevice->DrawTriPatch(a0, a1, a2);
}

// Counted and open to injected failure before being forwarded.
HRESULT STDMETHODCALLTYPE CCountingDevice::DeletePatch(UINT a0)
{
    Record(Call_DeletePatch, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_DeletePatch, &failure))
        return failure;
    return m_pDevice->DeletePatch(a0);
}

// Query creation is always forwarded, so with forwarding off a created query still comes from the
// wrapped device.
HRESULT STDMETHODCALLTYPE CCountingDevice::CreateQuery(D3DQUERYTYPE a0, IDirect3DQuery9** a1)
{
    Record(Call_CreateQuery, 0, 0, 0);
    HRESULT failure;
    if (ShouldFail(Call_CreateQuery, &failure))
        return failure;
    return m_pDevice->CreateQuery(a0, a1);
}
