#pragma once

#include "WindowLib.h"

#include "Engine/Settings.h"

#include <d3d9.h>

#include <string>

struct ModeEntry
{
    UINT m_nWidth;
    UINT m_nHeight;
    D3DFORMAT m_Format;
    DWORD m_dwBehavior; // 0x40 hardware, 0x20 software vertex processing
    D3DFORMAT m_DepthStencilFormat;
};

struct DeviceEntry
{
    D3DDEVTYPE m_DeviceType;
    D3DCAPS9 m_Caps;
    char m_strDesc[16];
    bool m_bCanDoWindowed;
    DWORD m_dwNumModes;
    ModeEntry m_Modes[150];
    DWORD m_dwCurrentMode;
    bool m_bWindowed;
    D3DMULTISAMPLE_TYPE m_MultiSampleTypeWindowed;
    D3DMULTISAMPLE_TYPE m_MultiSampleTypeFullscreen;
};

struct AdapterEntry
{
    D3DADAPTER_IDENTIFIER9 m_Identifier;
    D3DDISPLAYMODE m_DesktopMode;
    DWORD m_dwNumDevices;
    DeviceEntry m_Devices[5];
    DWORD m_dwCurrentDevice;
};

struct MonitorEntry
{
    char m_strAdapterDescription[128];
    char m_strName[128];
    HMONITOR m_hMonitor;
    LONG m_nLeft, m_nTop, m_nRight, m_nBottom;
    int m_nAdapter;
};

const int MaxAdapters = 10;
const int MaxMonitors = 9;
const int MaxCollectedModes = 100;

// The settings program's dialog: every setting of the scene program in a
// control, written into the settings tree at once and to the registry on OK.
class CSettingsDlg : public WindowLib::CDialogImplBase
{
public:
    CSettingsDlg();
    ~CSettingsDlg() override;

    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    // Where the dialog gets Direct3D for its adapter lists (Direct3DCreate9); tests put a stand-in
    // here for adapters and modes that Wine cannot show.
    typedef IDirect3D9*(WINAPI* Direct3DCreator)(UINT sdkVersion);
    static Direct3DCreator s_pCreateDirect3D;

    // Accepts every device format.
    virtual HRESULT ConfirmDevice(const D3DCAPS9& caps, DWORD behavior, D3DFORMAT format);

    // Runs the dialog modally with the owner window.
    INT_PTR Run(HWND owner);

    BOOL OnInitDialog();
    // The title bar's icons at the dialog's DPI, again after a change of it.
    void SetIcons();
    void DestroyIcons();
    void OnHScroll(HWND control);
    void OnCommand(WORD id, WORD notification);
    void WriteSettings();

    void InitSettings();
    void SetDefaultSettings();
    HRESULT EnumerateAdapters();
    DWORD FindDisplayMode(DWORD position, UINT width, UINT height, D3DFORMAT format) const;
    void FillMonitorCombo();
    void FillModeCombo();
    // Starts the usage analytics once for the dialog, with the listed monitors.
    void StartAnalytics();

    SettingsNode m_Settings;
    AdapterEntry m_Adapters[MaxAdapters];
    DWORD m_dwNumAdapters = 0;
    MonitorEntry m_Monitors[MaxMonitors];
    DWORD m_dwNumMonitors = 0;
    D3DCAPS9 m_Adapter0Caps;

    // The maker's web site and its language variants ("Visit..."): the defaults of the string
    // settings "WebSiteAddress", "WebSiteAddressDe", "WebSiteAddressFr" and "WebSiteAddressRu".
    std::string m_strWebSite;
    std::string m_strWebSiteDe;
    std::string m_strWebSiteFr;
    std::string m_strWebSiteRu;
    // The address "Visit..." opens for the interface language.
    std::string GetVisitAddress();

private:
    int GetInt(const char* name) { return m_Settings.Get(name).GetInt(); }
    void SetInt(const std::string& name, int value) { m_Settings.Get(name) = SettingsValue(value); }
    void Enable(HWND control, bool enable);
    void SetCheck(HWND control, bool check);
    bool GetCheck(HWND control) const;
    // The track bar over the setting's range, at its value.
    void SetTrackBar(HWND control, const char* setting);
    void UpdateLabel(int id);
    void UpdateWidescreenEnable(int aspect);
    std::string RunAtStartCommand() const;
    void OnUseDesktop();
    void OnVideoMode();
    void OnMonitor();
    void OnRunAtStart();
    void OnVisit();
    void OnEditPlaylist();
    HWND Control(int id) const;

    struct ControlHandle
    {
        int m_nId;
        HWND m_hWnd;
    };
    ControlHandle m_Controls[21];
    // The title bar's icons at the dialog's DPI.
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    bool m_bAnalyticsStarted = false;
};

// Writes the defaults into the tree for an adapter of that vendor, pixel-shader
// version (major * 10 + minor) and video memory (whole megabytes).
void SetDefaultSettingsFor(SettingsNode& settings, DWORD vendorId, DWORD shaderVersion, DWORD memoryMegabytes);

// "de", "fr", "ru" or "en", from the stored "Language".
std::string GetInterfaceLanguage();

// Whether "Widescreen emulation" can be chosen for the aspect choice on a desktop of that size.
bool IsWidescreenEmulationAllowed(int aspect, UINT desktopWidth, UINT desktopHeight);

// The label texts, formatted from the translated formats.
std::string GammaLabel(int position);
std::string SoundsVolumeLabel(int percent);
std::string MusicVolumeLabel(int percent);
std::string GraphicsQualityLabel(int quality);

// Formats with the translation of key when it has the key's conversions, else with the key.
std::string FormatTranslated(const char* key, ...);

bool FindDepthStencilFormat(IDirect3D9* d3d, UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                            D3DFORMAT* depthFormat);
UINT64 GetAdapterVideoMemory();
std::string GetMonitorFriendlyName(const DISPLAY_DEVICEA& device);
// The second of the backslash-separated parts of a device id.
std::wstring ExtractMonitorModelId(const std::wstring& deviceId);
void FillAspectCombo(HWND combo, int storedAspect);

// The registry error box, owned by the window (texts translated).
void ShowRegistryWriteError(HWND owner);

// Deletes a value (64-bit view); true also when it did not exist.
bool DeleteRegistryValue(HKEY root, const char* subKey, const char* valueName);

// Opens the settings dialog once for the process.
void ShowSettingsDialog(HWND owner);
