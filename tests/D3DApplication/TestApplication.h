#pragma once

#include <Engine/D3DApp.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// One CreateDevice call seen by the proxy.
struct TCreateAttempt
{
    UINT m_Adapter;
    D3DDEVTYPE m_Type;
    DWORD m_Behavior;
    BOOL m_bWindowed;
    UINT m_Interval;
    UINT m_Width;
    UINT m_Height;
    D3DFORMAT m_Format;
    D3DSWAPEFFECT m_SwapEffect;
};

// A forwarding IDirect3D9 that can refuse device creation and depth formats
// and records what it was asked.
class CProxyDirect3D : public IDirect3D9
{
public:
    explicit CProxyDirect3D(IDirect3D9* real) : m_pReal(real) {}
    virtual ~CProxyDirect3D() = default;

    // S_OK forwards; anything else is returned by every CreateDevice.
    HRESULT m_Refusal = S_OK;
    bool m_bRefuseDepthFormats = false;
    std::vector<TCreateAttempt> m_Attempts;
    std::vector<D3DFORMAT> m_DepthFormatsAsked;
    std::function<void(const TCreateAttempt&)> m_OnAttempt;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        return m_pReal->QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_nRefs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG refs = --m_nRefs;
        if (refs == 0)
        {
            m_pReal->Release();
            delete this;
        }
        return refs;
    }
    HRESULT STDMETHODCALLTYPE RegisterSoftwareDevice(void* init) override
    {
        return m_pReal->RegisterSoftwareDevice(init);
    }
    UINT STDMETHODCALLTYPE GetAdapterCount() override { return m_pReal->GetAdapterCount(); }
    HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT a, DWORD f, D3DADAPTER_IDENTIFIER9* id) override
    {
        return m_pReal->GetAdapterIdentifier(a, f, id);
    }
    UINT STDMETHODCALLTYPE GetAdapterModeCount(UINT a, D3DFORMAT f) override
    {
        return m_pReal->GetAdapterModeCount(a, f);
    }
    HRESULT STDMETHODCALLTYPE EnumAdapterModes(UINT a, D3DFORMAT f, UINT m, D3DDISPLAYMODE* mode) override
    {
        return m_pReal->EnumAdapterModes(a, f, m, mode);
    }
    HRESULT STDMETHODCALLTYPE GetAdapterDisplayMode(UINT a, D3DDISPLAYMODE* mode) override
    {
        return m_pReal->GetAdapterDisplayMode(a, mode);
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceType(UINT a, D3DDEVTYPE t, D3DFORMAT d, D3DFORMAT b, BOOL w) override
    {
        return m_pReal->CheckDeviceType(a, t, d, b, w);
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceFormat(UINT a, D3DDEVTYPE t, D3DFORMAT af, DWORD u, D3DRESOURCETYPE r,
                                                D3DFORMAT f) override
    {
        if (u & D3DUSAGE_DEPTHSTENCIL)
        {
            m_DepthFormatsAsked.push_back(f);
            if (m_bRefuseDepthFormats)
                return D3DERR_NOTAVAILABLE;
        }
        return m_pReal->CheckDeviceFormat(a, t, af, u, r, f);
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceMultiSampleType(UINT a, D3DDEVTYPE t, D3DFORMAT f, BOOL w,
                                                         D3DMULTISAMPLE_TYPE m, DWORD* q) override
    {
        return m_pReal->CheckDeviceMultiSampleType(a, t, f, w, m, q);
    }
    HRESULT STDMETHODCALLTYPE CheckDepthStencilMatch(UINT a, D3DDEVTYPE t, D3DFORMAT af, D3DFORMAT rf,
                                                     D3DFORMAT df) override
    {
        return m_pReal->CheckDepthStencilMatch(a, t, af, rf, df);
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceFormatConversion(UINT a, D3DDEVTYPE t, D3DFORMAT s, D3DFORMAT d) override
    {
        return m_pReal->CheckDeviceFormatConversion(a, t, s, d);
    }
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT a, D3DDEVTYPE t, D3DCAPS9* caps) override
    {
        return m_pReal->GetDeviceCaps(a, t, caps);
    }
    HMONITOR STDMETHODCALLTYPE GetAdapterMonitor(UINT a) override { return m_pReal->GetAdapterMonitor(a); }
    HRESULT STDMETHODCALLTYPE CreateDevice(UINT a, D3DDEVTYPE t, HWND focus, DWORD behavior,
                                           D3DPRESENT_PARAMETERS* pp, IDirect3DDevice9** device) override
    {
        const TCreateAttempt attempt = {a,
                                        t,
                                        behavior,
                                        pp->Windowed,
                                        pp->PresentationInterval,
                                        pp->BackBufferWidth,
                                        pp->BackBufferHeight,
                                        pp->BackBufferFormat,
                                        pp->SwapEffect};
        m_Attempts.push_back(attempt);
        if (m_OnAttempt)
            m_OnAttempt(attempt);
        if (m_Refusal != S_OK)
            return m_Refusal;
        return m_pReal->CreateDevice(a, t, focus, behavior, pp, device);
    }

private:
    IDirect3D9* m_pReal;
    ULONG m_nRefs = 1;
};

// The frame with knobs for the tests.
class CTestApplication : public CD3DApplication
{
public:
    explicit CTestApplication(const char* commandLine = "") : CD3DApplication(commandLine)
    {
        m_strWindowTitle = "Frame Test";
    }

    HRESULT m_ConfirmResult = S_OK;
    HRESULT m_Refusal = S_OK;
    bool m_bUseProxy = false;
    // Replaces the first adapter's description before the device is made.
    std::string m_strAdapterDescription;
    bool m_bGoFullscreen = false;
    std::function<void(const TCreateAttempt&)> m_OnAttempt;
    std::function<void()> m_OnOneTimeSceneInit;
    CProxyDirect3D* m_pProxy = nullptr;
    int m_nInitDeviceObjects = 0;
    int m_nFinalCleanup = 0;
    std::string m_strTranslationSuffix;

    HRESULT ConfirmDevice(D3DCAPS9*, DWORD, D3DFORMAT) override { return m_ConfirmResult; }

    HRESULT OneTimeSceneInit() override
    {
        if (m_bGoFullscreen)
            m_bWindowed = 0;
        if (m_OnOneTimeSceneInit)
            m_OnOneTimeSceneInit();
        return S_OK;
    }

    HRESULT PreInitialize3DEnvironment() override
    {
        if (!m_strAdapterDescription.empty())
            lstrcpynA(m_Adapters[0].d3dAdapterIdentifier.Description, m_strAdapterDescription.c_str(),
                      sizeof(m_Adapters[0].d3dAdapterIdentifier.Description));
        if (m_Refusal != S_OK || m_bUseProxy)
        {
            m_pProxy = new CProxyDirect3D(m_pD3D);
            m_pProxy->m_Refusal = m_Refusal;
            m_pProxy->m_OnAttempt = m_OnAttempt;
            m_pD3D = m_pProxy;
        }
        return S_OK;
    }

    HRESULT InitDeviceObjects() override
    {
        ++m_nInitDeviceObjects;
        return S_OK;
    }

    HRESULT FinalCleanup() override
    {
        ++m_nFinalCleanup;
        return S_OK;
    }

    const char* Translate(const char* text) override
    {
        if (m_strTranslationSuffix.empty())
            return text;
        m_Translations.push_back(std::string(text) + m_strTranslationSuffix);
        return m_Translations.back().c_str();
    }

private:
    std::deque<std::string> m_Translations;
};
