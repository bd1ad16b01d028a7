/*
 * Wraps a real Direct3D 9 device behind the whole IDirect3DDevice9 interface so tests can see and
 * steer what the code under test asks of it. Each override counts its kind in per-kind arrays
 * indexed by ECall and appends a TCall to an ordered log. Before reaching the device, it checks
 * the per-kind failure settings, the device-loss state and the forwarding switch. Tests first
 * configure the proxy through its control methods: failures, caps edits, forwarding, redundancy
 * tracking, hooks, tag source and device loss. They then hand it to the code under test in place
 * of the device, and afterwards read Count, GetCalls and RedundantCount, clearing them with
 * ResetCounts between phases.
 */
#pragma once

#include <d3d9.h>

#include <functional>
#include <vector>

// A forwarding proxy of IDirect3DDevice9 for tests: every call goes to the real
// device, is counted and logged (with the first arguments of the state, light,
// transform and buffer calls, and a 32-bit identity of the texture, shader, declaration,
// buffer and surface that a binding call sets), and any HRESULT call can be made to fail.
class CCountingDevice : public IDirect3DDevice9
{
public:
    // One enumerator per interface method, in the order the interface declares them, so every call
    // kind can index the per-kind arrays below.
    enum ECall
    {
        Call_QueryInterface,
        Call_AddRef,
        Call_Release,
        Call_TestCooperativeLevel,
        Call_GetAvailableTextureMem,
        Call_EvictManagedResources,
        Call_GetDirect3D,
        Call_GetDeviceCaps,
        Call_GetDisplayMode,
        Call_GetCreationParameters,
        Call_SetCursorProperties,
        Call_SetCursorPosition,
        Call_ShowCursor,
        Call_CreateAdditionalSwapChain,
        Call_GetSwapChain,
        Call_GetNumberOfSwapChains,
        Call_Reset,
        Call_Present,
        Call_GetBackBuffer,
        Call_GetRasterStatus,
        Call_SetDialogBoxMode,
        Call_SetGammaRamp,
        Call_GetGammaRamp,
        Call_CreateTexture,
        Call_CreateVolumeTexture,
        Call_CreateCubeTexture,
        Call_CreateVertexBuffer,
        Call_CreateIndexBuffer,
        Call_CreateRenderTarget,
        Call_CreateDepthStencilSurface,
        Call_UpdateSurface,
        Call_UpdateTexture,
        Call_GetRenderTargetData,
        Call_GetFrontBufferData,
        Call_StretchRect,
        Call_ColorFill,
        Call_CreateOffscreenPlainSurface,
        Call_SetRenderTarget,
        Call_GetRenderTarget,
        Call_SetDepthStencilSurface,
        Call_GetDepthStencilSurface,
        Call_BeginScene,
        Call_EndScene,
        Call_Clear,
        Call_SetTransform,
        Call_GetTransform,
        Call_MultiplyTransform,
        Call_SetViewport,
        Call_GetViewport,
        Call_SetMaterial,
        Call_GetMaterial,
        Call_SetLight,
        Call_GetLight,
        Call_LightEnable,
        Call_GetLightEnable,
        Call_SetClipPlane,
        Call_GetClipPlane,
        Call_SetRenderState,
        Call_GetRenderState,
        Call_CreateStateBlock,
        Call_BeginStateBlock,
        Call_EndStateBlock,
        Call_SetClipStatus,
        Call_GetClipStatus,
        Call_GetTexture,
        Call_SetTexture,
        Call_GetTextureStageState,
        Call_SetTextureStageState,
        Call_GetSamplerState,
        Call_SetSamplerState,
        Call_ValidateDevice,
        Call_SetPaletteEntries,
        Call_GetPaletteEntries,
        Call_SetCurrentTexturePalette,
        Call_GetCurrentTexturePalette,
        Call_SetScissorRect,
        Call_GetScissorRect,
        Call_SetSoftwareVertexProcessing,
        Call_GetSoftwareVertexProcessing,
        Call_SetNPatchMode,
        Call_GetNPatchMode,
        Call_DrawPrimitive,
        Call_DrawIndexedPrimitive,
        Call_DrawPrimitiveUP,
        Call_DrawIndexedPrimitiveUP,
        Call_ProcessVertices,
        Call_CreateVertexDeclaration,
        Call_SetVertexDeclaration,
        Call_GetVertexDeclaration,
        Call_SetFVF,
        Call_GetFVF,
        Call_CreateVertexShader,
        Call_SetVertexShader,
        Call_GetVertexShader,
        Call_SetVertexShaderConstantF,
        Call_GetVertexShaderConstantF,
        Call_SetVertexShaderConstantI,
        Call_GetVertexShaderConstantI,
        Call_SetVertexShaderConstantB,
        Call_GetVertexShaderConstantB,
        Call_SetStreamSource,
        Call_GetStreamSource,
        Call_SetStreamSourceFreq,
        Call_GetStreamSourceFreq,
        Call_SetIndices,
        Call_GetIndices,
        Call_CreatePixelShader,
        Call_SetPixelShader,
        Call_GetPixelShader,
        Call_SetPixelShaderConstantF,
        Call_GetPixelShaderConstantF,
        Call_SetPixelShaderConstantI,
        Call_GetPixelShaderConstantI,
        Call_SetPixelShaderConstantB,
        Call_GetPixelShaderConstantB,
        Call_DrawRectPatch,
        Call_DrawTriPatch,
        Call_DeletePatch,
        Call_CreateQuery,
        // Not a call but the number of kinds, which sizes m_Counts, m_FailResult, m_FailTimes,
        // m_FailSkips and m_Redundant; every query must pass a real kind, as those arrays hold
        // exactly CallCount entries, and a new kind has to go above this one.
        CallCount
    };

    // One log entry; Record takes exactly three DWORDs, so at most three arguments of a call are
    // kept.
    struct TCall
    {
        ECall m_Call;
        // A pointer does not fit a DWORD in a 64-bit build, so object arguments are stored as
        // their GetObjectIdentity value; a test compares against that value, not against the
        // pointer.
        DWORD m_Args[3];
        // What the tag source answered when the call was made (0 without one).
        unsigned m_nTag = 0;
    };

    // Takes a reference to the real device; the proxy starts with one reference.
    explicit CCountingDevice(IDirect3DDevice9* device);
    // Virtual, so a test subclass that overrides more methods is torn down fully when deleted
    // through this type.
    virtual ~CCountingDevice();

    // Maps a kind to a C string, so that any entry of the log can be printed by name.
    static const char* GetCallName(ECall call);
    // What a call records for an object argument (a texture, shader, surface or declaration).
    static DWORD GetObjectIdentity(const void* object);

    // Returns the wrapped device without taking a reference, so the caller must not Release it;
    // calls made straight on it bypass the proxy and are neither counted, logged nor made to fail.
    IDirect3DDevice9* GetRealDevice() const { return m_pDevice; }

    // Calls since the last ResetCounts.
    unsigned Count(ECall call) const { return m_Counts[call]; }
    // Totals all kinds, over the same span as Count.
    unsigned TotalCount() const;
    // Iterators into the log go stale when further calls are appended, so finish reading it, or
    // copy it, before driving the device again.
    const std::vector<TCall>& GetCalls() const { return m_Calls; }
    // Returns a new vector holding only the entries of one kind, in log order.
    std::vector<TCall> GetCalls(ECall call) const;
    // Call this after setup, so that the setup's own device calls do not show up in the counts a
    // test expects.
    void ResetCounts();

    // Counts the state, shader, buffer, texture and constant sets that give the device what it
    // already holds (each read back from the real device first); off by default.
    void TrackRedundantCalls(bool on) { m_bTrackRedundant = on; }
    // Grows only while TrackRedundantCalls is on, so a test that never turned tracking on reads
    // zero for every kind.
    unsigned RedundantCount(ECall call) const { return m_Redundant[call]; }
    // Sums the redundant sets of all kinds.
    unsigned TotalRedundantCount() const;

    // Off: the drawing calls (state, binding, constant, draw, clear, copy, scene and present calls)
    // are counted and logged but not passed on, so the caller's own time stands apart from the
    // device's. Creation, lock and read-back calls always reach the device. On by default.
    void ForwardDrawing(bool on) { m_bForward = on; }

    // Makes the next `times` calls (or every call with times < 0) of a kind return `result`,
    // after letting `skip` calls of that kind through.
    void FailCall(ECall call, HRESULT result, int times = -1, int skip = 0);
    // Undoes what FailCall set up, for every kind at once.
    void StopFailing();

    // Bits cleared from DevCaps2 in GetDeviceCaps answers.
    void MaskDevCaps2(DWORD bits) { m_DevCaps2Mask = bits; }
    // Caps MaxSimultaneousTextures in GetDeviceCaps answers; 0 leaves it alone.
    void LimitSimultaneousTextures(DWORD count) { m_MaxTexturesLimit = count; }
    // Edits every GetDeviceCaps answer (shader versions, index limits); empty leaves them alone.
    void EditCaps(const std::function<void(D3DCAPS9&)>& edit) { m_CapsEdit = edit; }

    // The IUnknown methods are counted and logged like every other method.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // The real answer passes through the three edits set by MaskDevCaps2,
    // LimitSimultaneousTextures and EditCaps; with a limit of 4, a device reporting 8 textures
    // answers 4, while one reporting 2 still answers 2.
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS9* a0) override;
    // Steps through the loss set by LoseDevice: after LoseDevice(2), the first two calls answer
    // D3DERR_DEVICELOST and every later call answers D3DERR_DEVICENOTRESET until a Reset succeeds.
    HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override;
    UINT STDMETHODCALLTYPE GetAvailableTextureMem() override;
    HRESULT STDMETHODCALLTYPE EvictManagedResources() override;
    HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D9** a0) override;
    HRESULT STDMETHODCALLTYPE GetDisplayMode(UINT a0, D3DDISPLAYMODE* a1) override;
    HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS * a0) override;
    HRESULT STDMETHODCALLTYPE SetCursorProperties(UINT a0, UINT a1, IDirect3DSurface9* a2) override;
    void STDMETHODCALLTYPE SetCursorPosition(int a0, int a1, DWORD a2) override;
    WINBOOL STDMETHODCALLTYPE ShowCursor(WINBOOL a0) override;
    HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* a0, IDirect3DSwapChain9** a1) override;
    HRESULT STDMETHODCALLTYPE GetSwapChain(UINT a0, IDirect3DSwapChain9** a1) override;
    UINT STDMETHODCALLTYPE GetNumberOfSwapChains() override;
    // Only a successful Reset ends a loss and sets m_nLostAnswers back to -1; a Reset failed
    // through FailCall, or one made while lost answers remain, leaves IsLost true.
    HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* a0) override;
    // One of the drawing calls that ForwardDrawing(false) keeps from the device; it still answers
    // per LoseDevice while the device is lost.
    HRESULT STDMETHODCALLTYPE Present(const RECT * a0, const RECT * a1, HWND a2, const RGNDATA * a3) override;
    HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT a0, UINT a1, D3DBACKBUFFER_TYPE a2, IDirect3DSurface9** a3) override;
    HRESULT STDMETHODCALLTYPE GetRasterStatus(UINT a0, D3DRASTER_STATUS* a1) override;
    HRESULT STDMETHODCALLTYPE SetDialogBoxMode(WINBOOL a0) override;
    void STDMETHODCALLTYPE SetGammaRamp(UINT a0, DWORD a1, const D3DGAMMARAMP * a2) override;
    void STDMETHODCALLTYPE GetGammaRamp(UINT a0, D3DGAMMARAMP* a1) override;
    // Creation calls reach the device even with forwarding off, so the objects handed back are
    // real ones that can later be bound, locked and released.
    HRESULT STDMETHODCALLTYPE CreateTexture(UINT a0, UINT a1, UINT a2, DWORD a3, D3DFORMAT a4, D3DPOOL a5, IDirect3DTexture9** a6, HANDLE* a7) override;
    HRESULT STDMETHODCALLTYPE CreateVolumeTexture(UINT a0, UINT a1, UINT a2, UINT a3, DWORD a4, D3DFORMAT a5, D3DPOOL a6, IDirect3DVolumeTexture9** a7, HANDLE* a8) override;
    HRESULT STDMETHODCALLTYPE CreateCubeTexture(UINT a0, UINT a1, DWORD a2, D3DFORMAT a3, D3DPOOL a4, IDirect3DCubeTexture9** a5, HANDLE* a6) override;
    HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT a0, DWORD a1, DWORD a2, D3DPOOL a3, IDirect3DVertexBuffer9** a4, HANDLE* a5) override;
    HRESULT STDMETHODCALLTYPE CreateIndexBuffer(UINT a0, DWORD a1, D3DFORMAT a2, D3DPOOL a3, IDirect3DIndexBuffer9** a4, HANDLE* a5) override;
    HRESULT STDMETHODCALLTYPE CreateRenderTarget(UINT a0, UINT a1, D3DFORMAT a2, D3DMULTISAMPLE_TYPE a3, DWORD a4, WINBOOL a5, IDirect3DSurface9** a6, HANDLE* a7) override;
    HRESULT STDMETHODCALLTYPE CreateDepthStencilSurface(UINT a0, UINT a1, D3DFORMAT a2, D3DMULTISAMPLE_TYPE a3, DWORD a4, WINBOOL a5, IDirect3DSurface9** a6, HANDLE* a7) override;
    HRESULT STDMETHODCALLTYPE UpdateSurface(IDirect3DSurface9 * a0, const RECT * a1, IDirect3DSurface9 * a2, const POINT * a3) override;
    HRESULT STDMETHODCALLTYPE UpdateTexture(IDirect3DBaseTexture9* a0, IDirect3DBaseTexture9* a1) override;
    HRESULT STDMETHODCALLTYPE GetRenderTargetData(IDirect3DSurface9* a0, IDirect3DSurface9* a1) override;
    HRESULT STDMETHODCALLTYPE GetFrontBufferData(UINT a0, IDirect3DSurface9* a1) override;
    HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9 * a0, const RECT * a1, IDirect3DSurface9 * a2, const RECT * a3, D3DTEXTUREFILTERTYPE a4) override;
    HRESULT STDMETHODCALLTYPE ColorFill(IDirect3DSurface9 * a0, const RECT * a1, D3DCOLOR a2) override;
    HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT a0, UINT a1, D3DFORMAT a2, D3DPOOL a3, IDirect3DSurface9** a4, HANDLE* a5) override;
    // A binding call, so the log keeps the surface's identity rather than its pointer.
    HRESULT STDMETHODCALLTYPE SetRenderTarget(DWORD a0, IDirect3DSurface9* a1) override;
    HRESULT STDMETHODCALLTYPE GetRenderTarget(DWORD a0, IDirect3DSurface9** a1) override;
    HRESULT STDMETHODCALLTYPE SetDepthStencilSurface(IDirect3DSurface9* a0) override;
    HRESULT STDMETHODCALLTYPE GetDepthStencilSurface(IDirect3DSurface9** a0) override;
    HRESULT STDMETHODCALLTYPE BeginScene() override;
    HRESULT STDMETHODCALLTYPE EndScene() override;
    // Runs m_ClearHook before the clear is recorded or passed on, the same way draws run
    // m_DrawHook.
    HRESULT STDMETHODCALLTYPE Clear(DWORD a0, const D3DRECT * a1, DWORD a2, D3DCOLOR a3, float a4, DWORD a5) override;
    HRESULT STDMETHODCALLTYPE SetTransform(D3DTRANSFORMSTATETYPE a0, const D3DMATRIX * a1) override;
    HRESULT STDMETHODCALLTYPE GetTransform(D3DTRANSFORMSTATETYPE a0, D3DMATRIX* a1) override;
    HRESULT STDMETHODCALLTYPE MultiplyTransform(D3DTRANSFORMSTATETYPE a0, const D3DMATRIX * a1) override;
    HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT9 * a0) override;
    HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT9* a0) override;
    HRESULT STDMETHODCALLTYPE SetMaterial(const D3DMATERIAL9 * a0) override;
    HRESULT STDMETHODCALLTYPE GetMaterial(D3DMATERIAL9* a0) override;
    HRESULT STDMETHODCALLTYPE SetLight(DWORD a0, const D3DLIGHT9 * a1) override;
    HRESULT STDMETHODCALLTYPE GetLight(DWORD a0, D3DLIGHT9* a1) override;
    HRESULT STDMETHODCALLTYPE LightEnable(DWORD a0, WINBOOL a1) override;
    HRESULT STDMETHODCALLTYPE GetLightEnable(DWORD a0, WINBOOL* a1) override;
    HRESULT STDMETHODCALLTYPE SetClipPlane(DWORD a0, const float * a1) override;
    HRESULT STDMETHODCALLTYPE GetClipPlane(DWORD a0, float* a1) override;
    // With tracking on, the value is compared with what the real device holds for that state
    // before the set; setting the current value again adds one to
    // RedundantCount(Call_SetRenderState).
    HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE a0, DWORD a1) override;
    HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE a0, DWORD* a1) override;
    HRESULT STDMETHODCALLTYPE CreateStateBlock(D3DSTATEBLOCKTYPE a0, IDirect3DStateBlock9** a1) override;
    HRESULT STDMETHODCALLTYPE BeginStateBlock() override;
    HRESULT STDMETHODCALLTYPE EndStateBlock(IDirect3DStateBlock9** a0) override;
    HRESULT STDMETHODCALLTYPE SetClipStatus(const D3DCLIPSTATUS9 * a0) override;
    HRESULT STDMETHODCALLTYPE GetClipStatus(D3DCLIPSTATUS9* a0) override;
    HRESULT STDMETHODCALLTYPE GetTexture(DWORD a0, IDirect3DBaseTexture9** a1) override;
    // Both a binding call, logged by the texture's identity, and a set checked for redundancy
    // against the texture the stage already holds.
    HRESULT STDMETHODCALLTYPE SetTexture(DWORD a0, IDirect3DBaseTexture9* a1) override;
    HRESULT STDMETHODCALLTYPE GetTextureStageState(DWORD a0, D3DTEXTURESTAGESTATETYPE a1, DWORD* a2) override;
    HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD a0, D3DTEXTURESTAGESTATETYPE a1, DWORD a2) override;
    HRESULT STDMETHODCALLTYPE GetSamplerState(DWORD a0, D3DSAMPLERSTATETYPE a1, DWORD* a2) override;
    HRESULT STDMETHODCALLTYPE SetSamplerState(DWORD a0, D3DSAMPLERSTATETYPE a1, DWORD a2) override;
    HRESULT STDMETHODCALLTYPE ValidateDevice(DWORD* a0) override;
    HRESULT STDMETHODCALLTYPE SetPaletteEntries(UINT a0, const PALETTEENTRY * a1) override;
    HRESULT STDMETHODCALLTYPE GetPaletteEntries(UINT a0, PALETTEENTRY* a1) override;
    HRESULT STDMETHODCALLTYPE SetCurrentTexturePalette(UINT a0) override;
    HRESULT STDMETHODCALLTYPE GetCurrentTexturePalette(UINT * a0) override;
    HRESULT STDMETHODCALLTYPE SetScissorRect(const RECT * a0) override;
    HRESULT STDMETHODCALLTYPE GetScissorRect(RECT* a0) override;
    HRESULT STDMETHODCALLTYPE SetSoftwareVertexProcessing(WINBOOL a0) override;
    WINBOOL STDMETHODCALLTYPE GetSoftwareVertexProcessing() override;
    HRESULT STDMETHODCALLTYPE SetNPatchMode(float a0) override;
    float STDMETHODCALLTYPE GetNPatchMode() override;
    // m_DrawHook runs before this draw is recorded, so a hook that reads GetCalls sees only the
    // calls that came before it.
    HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE a0, UINT a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE DrawIndexedPrimitive(D3DPRIMITIVETYPE a0, INT a1, UINT a2, UINT a3, UINT a4, UINT a5) override;
    HRESULT STDMETHODCALLTYPE DrawPrimitiveUP(D3DPRIMITIVETYPE a0, UINT a1, const void * a2, UINT a3) override;
    HRESULT STDMETHODCALLTYPE DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE a0, UINT a1, UINT a2, UINT a3, const void * a4, D3DFORMAT a5, const void * a6, UINT a7) override;
    HRESULT STDMETHODCALLTYPE ProcessVertices(UINT a0, UINT a1, UINT a2, IDirect3DVertexBuffer9* a3, IDirect3DVertexDeclaration9* a4, DWORD a5) override;
    HRESULT STDMETHODCALLTYPE CreateVertexDeclaration(const D3DVERTEXELEMENT9 * a0, IDirect3DVertexDeclaration9 ** a1) override;
    HRESULT STDMETHODCALLTYPE SetVertexDeclaration(IDirect3DVertexDeclaration9* a0) override;
    HRESULT STDMETHODCALLTYPE GetVertexDeclaration(IDirect3DVertexDeclaration9** a0) override;
    HRESULT STDMETHODCALLTYPE SetFVF(DWORD a0) override;
    HRESULT STDMETHODCALLTYPE GetFVF(DWORD* a0) override;
    HRESULT STDMETHODCALLTYPE CreateVertexShader(const DWORD * a0, IDirect3DVertexShader9 ** a1) override;
    HRESULT STDMETHODCALLTYPE SetVertexShader(IDirect3DVertexShader9* a0) override;
    HRESULT STDMETHODCALLTYPE GetVertexShader(IDirect3DVertexShader9** a0) override;
    // Constant sets are among the sets compared with the device's current values when redundancy
    // tracking is on.
    HRESULT STDMETHODCALLTYPE SetVertexShaderConstantF(UINT a0, const float * a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE GetVertexShaderConstantF(UINT a0, float* a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE SetVertexShaderConstantI(UINT a0, const int * a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE GetVertexShaderConstantI(UINT a0, int* a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE SetVertexShaderConstantB(UINT a0, const WINBOOL * a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE GetVertexShaderConstantB(UINT a0, WINBOOL* a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE SetStreamSource(UINT a0, IDirect3DVertexBuffer9* a1, UINT a2, UINT a3) override;
    HRESULT STDMETHODCALLTYPE GetStreamSource(UINT a0, IDirect3DVertexBuffer9** a1, UINT* a2, UINT* a3) override;
    HRESULT STDMETHODCALLTYPE SetStreamSourceFreq(UINT a0, UINT a1) override;
    HRESULT STDMETHODCALLTYPE GetStreamSourceFreq(UINT a0, UINT* a1) override;
    HRESULT STDMETHODCALLTYPE SetIndices(IDirect3DIndexBuffer9* a0) override;
    HRESULT STDMETHODCALLTYPE GetIndices(IDirect3DIndexBuffer9** a0) override;
    HRESULT STDMETHODCALLTYPE CreatePixelShader(const DWORD * a0, IDirect3DPixelShader9 ** a1) override;
    HRESULT STDMETHODCALLTYPE SetPixelShader(IDirect3DPixelShader9* a0) override;
    HRESULT STDMETHODCALLTYPE GetPixelShader(IDirect3DPixelShader9** a0) override;
    HRESULT STDMETHODCALLTYPE SetPixelShaderConstantF(UINT a0, const float * a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE GetPixelShaderConstantF(UINT a0, float* a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE SetPixelShaderConstantI(UINT a0, const int * a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE GetPixelShaderConstantI(UINT a0, int* a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE SetPixelShaderConstantB(UINT a0, const WINBOOL * a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE GetPixelShaderConstantB(UINT a0, WINBOOL* a1, UINT a2) override;
    HRESULT STDMETHODCALLTYPE DrawRectPatch(UINT a0, const float * a1, const D3DRECTPATCH_INFO * a2) override;
    HRESULT STDMETHODCALLTYPE DrawTriPatch(UINT a0, const float * a1, const D3DTRIPATCH_INFO * a2) override;
    HRESULT STDMETHODCALLTYPE DeletePatch(UINT a0) override;
    // Queries are created objects, so this call reaches the device even with forwarding off.
    HRESULT STDMETHODCALLTYPE CreateQuery(D3DQUERYTYPE a0, IDirect3DQuery9** a1) override;

    // Tags every call recorded from now on with what the source answers (for example the frame's
    // current step); null for none.
    void SetTagSource(unsigned (*source)()) { m_pTagSource = source; }
    // Called at every draw, or every clear, before it is recorded or passed on; empty for none.
    void SetDrawHook(const std::function<void()>& hook) { m_DrawHook = hook; }
    // Both hooks are stored as std::function copies, so whatever a lambda captures by reference
    // must outlive every draw or clear made while the hook is set.
    void SetClearHook(const std::function<void()>& hook) { m_ClearHook = hook; }

    // A device loss as Windows makes one (Wine never loses a window's device): TestCooperativeLevel
    // answers D3DERR_DEVICELOST for the next `lostAnswers` calls, then D3DERR_DEVICENOTRESET until
    // a Reset succeeds; Present and a Reset before that answer D3DERR_DEVICELOST. A Reset made to
    // fail (FailCall) leaves the device not reset. Calls made through FailCall answer first.
    void LoseDevice(int lostAnswers);
    // Between LoseDevice and the Reset that ends the loss.
    bool IsLost() const { return m_nLostAnswers >= 0; }

private:
    // Adds one to the kind's count and appends a TCall with the three given values; when
    // m_pTagSource is set, the entry is tagged with its answer.
    void Record(ECall call, DWORD a0, DWORD a1, DWORD a2);
    // Decides from m_FailSkips, m_FailTimes and m_FailResult whether this call fails, and on true
    // gives the answer back through result. After FailCall(Call_Present, D3DERR_DEVICELOST, 2, 1),
    // the first Present passes, the second and third get D3DERR_DEVICELOST, and later ones pass
    // again.
    bool ShouldFail(ECall call, HRESULT* result);

    // The wrapped device, held through the reference the constructor takes; every forwarded call
    // goes through it.
    IDirect3DDevice9* m_pDevice;
    // The proxy's own reference count, kept apart from the real device's and starting at one.
    LONG m_nRefs;
    // Indexed by ECall; this is what Count reads.
    unsigned m_Counts[CallCount];
    // The log that GetCalls returns, in the order the calls were made.
    std::vector<TCall> m_Calls;
    // Per kind, the answer to give while failing.
    HRESULT m_FailResult[CallCount];
    // Per kind, the number of failures left; a negative value fails every call of that kind.
    int m_FailTimes[CallCount];
    // Per kind, the calls still to let through before failing starts.
    int m_FailSkips[CallCount];
    // Zero leaves DevCaps2 as the device reports it, since clearing no bits changes nothing.
    DWORD m_DevCaps2Mask;
    // Runs on every GetDeviceCaps answer when set; empty leaves the answer alone.
    std::function<void(D3DCAPS9&)> m_CapsEdit;
    // Zero means no cap on MaxSimultaneousTextures.
    DWORD m_MaxTexturesLimit;
    // While this is on, each checked set costs an extra read from the real device.
    bool m_bTrackRedundant;
    // While this is off, drawing calls are still counted and logged but never reach m_pDevice.
    bool m_bForward;
    // Per-kind counts of redundant sets, read by RedundantCount.
    unsigned m_Redundant[CallCount];
    // A plain function pointer carries no context, so the source has to find the current step
    // through state of its own, such as a global or static.
    unsigned (*m_pTagSource)() = nullptr;
    // Runs before each draw; it can inspect or change the test's state at exactly that point.
    std::function<void()> m_DrawHook;
    // Runs before each clear.
    std::function<void()> m_ClearHook;
    // -1: not lost; otherwise the D3DERR_DEVICELOST answers left before D3DERR_DEVICENOTRESET.
    int m_nLostAnswers = -1;
};
