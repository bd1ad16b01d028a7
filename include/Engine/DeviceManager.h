#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <list>

#include <Engine/DeviceObject.h>
#include <Engine/Singleton.h>

class CLightList;

// The process-wide wrapper over the Direct3D 9 device: caches render,
// texture-stage and sampler states with save levels, transforms, the user
// clip plane and lights, creates counted resources and resets the device.
// Main thread only.
class CDeviceManager : public singleton<CDeviceManager>
{
public:
    static const unsigned RenderStateCount = 210;
    static const unsigned StageCount = 8;
    static const unsigned StageStateCount = 33;
    static const unsigned SamplerCount = 8;
    static const unsigned SamplerStateCount = 14;
    static const unsigned TextureStageEntries = StageCount * StageStateCount;
    static const unsigned SamplerEntries = SamplerCount * SamplerStateCount;
    static const unsigned LevelCount = 11;
    static const unsigned LightCount = 8;

    struct TLightSlot
    {
        BOOL m_bEnabled;
        D3DLIGHT9 m_Light;
        // The device holds m_Light (set through the wrapper since the device was attached).
        BOOL m_bKnown;
    };

    CDeviceManager();
    ~CDeviceManager();

    // Device attachment; SetDevice writes the default states into the caches.
    void SetDevice(IDirect3DDevice9* device);
    IDirect3DDevice9* GetDevice() const { return m_pd3dDevice; }

    // States through the cache.
    void SetRenderState(D3DRENDERSTATETYPE state, DWORD value);
    DWORD GetRenderState(D3DRENDERSTATETYPE state) const { return m_RenderStates[state]; }
    void SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value);
    DWORD GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type) const
    {
        return m_TextureStageStates[stage * StageStateCount + type];
    }
    void SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value);
    DWORD GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type) const
    {
        return m_SamplerStates[sampler * SamplerStateCount + type];
    }

    // Save levels: at most 10 open at once, always paired.
    void PushStates();
    void PopStates();

    // Inside a binding scope the states go to the device only when something uses them: a draw
    // through the wrapper, FlushStates, or the scope's end; a state set and set back in between
    // costs nothing. Code that draws or validates on the device inside a scope calls FlushStates
    // first, code that clears FlushClearStates.
    void FlushStates();
    // Before a clear: the states a clear uses (the scissor test and sRGB writes), not the others.
    void FlushClearStates();
    // The first cached state the device does not answer, with both values; null when all agree.
    const char* FindStaleState() const;
    unsigned GetCurrentLevel() const { return m_nLevel; }

    // Transforms.
    HRESULT SetTransform(D3DTRANSFORMSTATETYPE type, const D3DMATRIX* matrix);
    D3DMATRIX& GetTransformSlot(D3DTRANSFORMSTATETYPE type);
    void SetDepthBias(float bias);
    float GetDepthBias() const { return m_fDepthBias; }

    // User clip plane 0, kept in world space.
    HRESULT SetClipPlane(DWORD index, const float* plane);
    bool UpdateClipPlane();
    bool ComputeClipSpacePlane();
    void ApplyClipSpacePlane();
    void ApplyWorldSpacePlane();
    void MarkWorldSpacePlane() { m_bWorldSpacePlane = 1; }
    void MarkClipPlaneDirty() { m_bClipPlaneDirty = 1; }
    bool IsClipPlaneEnabled() const { return (m_RenderStates[D3DRS_CLIPPLANEENABLE] & 1) != 0; }
    const float* GetWorldClipPlane() const { return m_WorldClipPlane; }
    const float* GetClipSpacePlane() const { return m_ClipSpacePlane; }

    // Bindings: textures, vertex streams, indices, shaders, the vertex declaration or format, the
    // material and shader constants. Inside a binding scope a set of what the device already
    // holds is skipped, and textures, streams, indices, shaders and the vertex input wait for the
    // next draw (as the states do); outside one every set goes to the device. A scope starts from
    // what the device answers it holds; code that binds on the device directly inside a scope
    // calls ForgetBindings afterwards, which asks the device again, or runs in a
    // CBindingScopeBreak. Scopes do not nest (CBindingScope opens one only where none is open).
    void BeginBindingScope();
    void EndBindingScope();
    bool IsInBindingScope() const { return m_bBindingScope; }
    void ForgetBindings();
    HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture9* texture);
    HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride);
    HRESULT SetIndices(IDirect3DIndexBuffer9* buffer);
    HRESULT SetVertexShader(IDirect3DVertexShader9* shader);
    HRESULT SetPixelShader(IDirect3DPixelShader9* shader);
    HRESULT SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration);
    HRESULT SetFVF(DWORD format);
    HRESULT SetMaterial(const D3DMATERIAL9* material);
    // The material the device holds: the scope's when it knows it, else the device's answer.
    HRESULT GetMaterial(D3DMATERIAL9* material) const;
    HRESULT SetVertexShaderConstantF(UINT first, const float* data, UINT count);
    HRESULT SetPixelShaderConstantF(UINT first, const float* data, UINT count);
    // Draws from user memory; the device unbinds stream 0 after them (and the indices after the
    // indexed one), and the scope learns it.
    HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* vertices, UINT stride);
    HRESULT DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex, UINT vertexCount, UINT count,
                                   const void* indices, D3DFORMAT indexFormat, const void* vertices, UINT stride);
    // The first binding the scope holds that the device does not answer, or one still waiting, by
    // name; null when all agree.
    const char* FindStaleBinding() const;

    // Lights 0 to 7.
    HRESULT LightEnable(DWORD index, BOOL enable);
    HRESULT SetLight(DWORD index, const D3DLIGHT9* light);
    HRESULT GetLight(DWORD index, D3DLIGHT9* light) const;
    bool IsLightEnabled(DWORD index) const { return m_Lights[index].m_bEnabled != 0; }
    int GetEnabledLightCount() const { return m_nEnabledLights; }
    void SetLightList(CLightList* list) { m_pLightList = list; }
    CLightList* GetLightList() const { return m_pLightList; }

    // Resource creation; on success the bytes are added to the counters.
    HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool, IDirect3DVertexBuffer9** buffer);
    HRESULT CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool, IDirect3DIndexBuffer9** buffer);
    HRESULT CreateRenderTargetTexture(UINT width, UINT height, D3DFORMAT format, IDirect3DTexture9** texture);
    HRESULT CreateRenderTargetTextureD3DX(UINT width, UINT height, D3DFORMAT format, IDirect3DTexture9** texture);
    HRESULT CreateCubeTexture(UINT edgeLength, D3DFORMAT format, IDirect3DCubeTexture9** texture);
    HRESULT CreateNormalizationCubeTexture();
    HRESULT CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format, IDirect3DSurface9** surface);
    HRESULT CreateTextureFromFileInMemoryEx(const void* data, UINT size, UINT width, UINT height, UINT mipLevels,
                                            D3DFORMAT format, DWORD filter, DWORD mipFilter, D3DXIMAGE_INFO* srcInfo,
                                            IDirect3DTexture9** texture);
    HRESULT CreateTextureFromFileInMemory(const void* data, UINT size, IDirect3DTexture9** texture);
    HRESULT CreateCubeTextureFromFileInMemory(const void* data, UINT size, IDirect3DCubeTexture9** texture);
    HRESULT CreateTextureFromFileEx(const char* fileName, D3DXIMAGE_INFO* srcInfo, IDirect3DTexture9** texture);
    HRESULT CreateTextureFromFile(const char* fileName, IDirect3DTexture9** texture);
    HRESULT CreateTextureFromResourceEx(const char* resourceName, D3DXIMAGE_INFO* srcInfo, IDirect3DTexture9** texture);
    HRESULT CreateTextureFromResource(HMODULE module, const char* resourceName, IDirect3DTexture9** texture);

    // Counters, in bytes.
    void ReleaseVertexBufferBytes(DWORD bytes);
    void ReleaseIndexBufferBytes(DWORD bytes);
    DWORD GetTotalBytes() const { return m_TotalBytes; }
    DWORD GetVertexBufferBytes() const { return m_VertexBufferBytes; }
    DWORD GetIndexBufferBytes() const { return m_IndexBufferBytes; }
    DWORD GetLoadedTextureBytes() const { return m_LoadedTextureBytes; }
    DWORD GetCreatedTextureBytes() const { return m_CreatedTextureBytes; }

    // Byte-size rules.
    static DWORD GetTextureByteSize(IDirect3DTexture9* texture);
    static DWORD GetCubeTextureByteSize(IDirect3DCubeTexture9* texture);
    static DWORD GetSurfaceByteSize(IDirect3DSurface9* surface);
    static DWORD GetBytesPerPixel(D3DFORMAT format);

    // Capabilities of the device, queried again at every call.
    D3DCAPS9* GetDeviceCaps();

    // Device reset and the device-object list: every object is told of the loss before the
    // reset, and of the restored device after one that succeeded.
    bool ResetDevice(D3DPRESENT_PARAMETERS* presentParameters);
    void ReleaseDeviceObjects();
    void RestoreDeviceObjects();
    void AddDeviceObject(CDeviceObject* object);
    void RemoveDeviceObject(CDeviceObject* object);
    const std::list<CDeviceObject*>& GetDeviceObjects() const { return m_DeviceObjects; }

    // The device comes first; later code reads it and the caches directly.
    IDirect3DDevice9* m_pd3dDevice;

    DWORD m_RenderStates[RenderStateCount];
    DWORD m_TextureStageStates[TextureStageEntries];
    DWORD m_SamplerStates[SamplerEntries];

    TLightSlot m_Lights[LightCount];
    int m_nEnabledLights;
    CLightList* m_pLightList;

    DWORD m_TotalBytes;
    DWORD m_VertexBufferBytes;
    DWORD m_IndexBufferBytes;
    DWORD m_LoadedTextureBytes;
    DWORD m_CreatedTextureBytes;

private:
    // One save level: a changed flag per entry and the first old values, in order.
    struct TSaveLevel
    {
        BYTE m_RenderChanged[RenderStateCount];
        BYTE m_StageChanged[TextureStageEntries];
        BYTE m_SamplerChanged[SamplerEntries];
        DWORD m_RenderRecords[(RenderStateCount + 1) * 2];
        DWORD m_StageRecords[(TextureStageEntries + 1) * 3];
        DWORD m_SamplerRecords[(SamplerEntries + 1) * 3];
        DWORD* m_pRenderTop;
        DWORD* m_pStageTop;
        DWORD* m_pSamplerTop;

        void Clear();
    };

    // What the binding scope has bound; an entry counts only while its known flag is set.
    struct TBindings
    {
        static const unsigned StreamCount = 4;
        static const unsigned VertexConstantCount = 256;
        static const unsigned PixelConstantCount = 224;

        IDirect3DBaseTexture9* m_Textures[SamplerCount];
        IDirect3DVertexBuffer9* m_Streams[StreamCount];
        UINT m_StreamOffsets[StreamCount];
        UINT m_StreamStrides[StreamCount];
        IDirect3DIndexBuffer9* m_pIndices;
        IDirect3DVertexShader9* m_pVertexShader;
        IDirect3DPixelShader9* m_pPixelShader;
        IDirect3DVertexDeclaration9* m_pDeclaration;
        DWORD m_Format;
        D3DMATERIAL9 m_Material;
        float m_VertexConstants[VertexConstantCount][4];
        float m_PixelConstants[PixelConstantCount][4];

        bool m_TextureKnown[SamplerCount];
        bool m_StreamKnown[StreamCount];
        bool m_bIndicesKnown;
        bool m_bVertexShaderKnown;
        bool m_bPixelShaderKnown;
        bool m_bDeclarationKnown;
        bool m_bFormatKnown;
        bool m_bMaterialKnown;
        bool m_VertexConstantKnown[VertexConstantCount];
        bool m_PixelConstantKnown[PixelConstantCount];

        // Bindings set inside the scope that wait for the next draw.
        IDirect3DBaseTexture9* m_WantTextures[SamplerCount];
        IDirect3DVertexBuffer9* m_WantStreams[StreamCount];
        UINT m_WantStreamOffsets[StreamCount];
        UINT m_WantStreamStrides[StreamCount];
        IDirect3DIndexBuffer9* m_pWantIndices;
        IDirect3DVertexShader9* m_pWantVertexShader;
        IDirect3DPixelShader9* m_pWantPixelShader;
        IDirect3DVertexDeclaration9* m_pWantDeclaration;
        DWORD m_WantFormat;
        bool m_bWantDeclaration;
        bool m_TexturePending[SamplerCount];
        bool m_StreamPending[StreamCount];
        bool m_bIndicesPending;
        bool m_bVertexShaderPending;
        bool m_bPixelShaderPending;
        bool m_bInputPending;
    };

    // What the device holds of each state, and the states whose cached value it does not hold yet.
    struct TDeviceStates
    {
        DWORD m_Render[RenderStateCount];
        DWORD m_Stage[TextureStageEntries];
        DWORD m_Sampler[SamplerEntries];
        BYTE m_RenderPending[RenderStateCount];
        BYTE m_StagePending[TextureStageEntries];
        BYTE m_SamplerPending[SamplerEntries];
        WORD m_PendingRender[RenderStateCount];
        WORD m_PendingStage[TextureStageEntries];
        WORD m_PendingSampler[SamplerEntries];
        unsigned m_nPendingRender;
        unsigned m_nPendingStage;
        unsigned m_nPendingSampler;
    };
    void WriteRenderState(DWORD index, DWORD value);
    void WriteStageState(DWORD index, DWORD value);
    void WriteSamplerState(DWORD index, DWORD value);
    void SendRenderState(DWORD state);
    void SendStageState(DWORD index);
    void SendSamplerState(DWORD index);

    void ReadBackBindings();
    void FlushBindings();
    void DropWaitingBindings();
    void UnbindStreamZero(bool drawn);
    // The slot's known flag for transforms the wrapper tracks, else null.
    bool* TransformKnownFlag(D3DTRANSFORMSTATETYPE type);
    void AddCreatedTextureBytes(DWORD bytes);
    void AddLoadedTextureBytes(DWORD bytes);

    TSaveLevel* m_pLevels;
    unsigned m_nLevel;

    D3DMATRIX m_View;
    D3DMATRIX m_Projection;
    D3DMATRIX m_World[4];
    D3DMATRIX m_Texture[8];
    D3DMATRIX m_OtherTransform;
    // The device holds the slot's matrix: view, projection, world 0-3, texture 0-7.
    bool m_TransformKnown[14];
    float m_fDepthBias;

    bool m_bBindingScope;
    TBindings* m_pBindings;
    TDeviceStates* m_pDeviceStates;

    float m_WorldClipPlane[4];
    float m_ClipSpacePlane[4];
    BYTE m_bClipPlaneDirty;
    BYTE m_bWorldSpacePlane;

    std::list<CDeviceObject*> m_DeviceObjects;
};

// A binding scope over a block, unless one is open already (the outer one then holds the block).
class CBindingScope
{
public:
    explicit CBindingScope(CDeviceManager* wrapper)
        : m_pWrapper(wrapper && wrapper->GetDevice() && !wrapper->IsInBindingScope() ? wrapper : nullptr)
    {
        if (m_pWrapper)
            m_pWrapper->BeginBindingScope();
    }
    ~CBindingScope()
    {
        if (m_pWrapper)
            m_pWrapper->EndBindingScope();
    }
    CBindingScope(const CBindingScope&) = delete;
    CBindingScope& operator=(const CBindingScope&) = delete;

private:
    CDeviceManager* m_pWrapper;
};

// A block that binds on the device itself: an open scope is closed over it and opened again after.
class CBindingScopeBreak
{
public:
    explicit CBindingScopeBreak(CDeviceManager* wrapper)
        : m_pWrapper(wrapper && wrapper->IsInBindingScope() ? wrapper : nullptr)
    {
        if (m_pWrapper)
            m_pWrapper->EndBindingScope();
    }
    ~CBindingScopeBreak()
    {
        if (m_pWrapper)
            m_pWrapper->BeginBindingScope();
    }
    CBindingScopeBreak(const CBindingScopeBreak&) = delete;
    CBindingScopeBreak& operator=(const CBindingScopeBreak&) = delete;

private:
    CDeviceManager* m_pWrapper;
};

// The cube of normalised direction vectors that the materials fill and bind.
extern IDirect3DCubeTexture9* g_pNormalizationCubeTexture;
