/*
 * Runs the modal configuration dialog of the screen saver. On init it selects the interface
 * language and caches the handles of the controls listed in ControlIds. It loads defaults and then
 * the stored settings from the registry, lists the Direct3D adapters with their usable display
 * modes and monitors, and fills each control from the settings. Each control change goes at once
 * into m_Settings through SetInt, and only OK saves the whole tree to the registry; the
 * run-at-start checkbox is the exception and writes the Run value immediately. Per-monitor mode
 * values use a numeric suffix for monitors 1 and up and fall back to the unsuffixed name.
 * s_pCreateDirect3D is the replaceable creator used wherever a Direct3D object is needed.
 */
#include "SettingsDialog.h"

#include "PlaylistDialog.h"
#include "ScreenSaverProgram.h"
#include "SettingsAnalytics.h"
#include "SettingsResources.h"

#include "Engine/Languages.h"
#include "Engine/QualityDefaults.h"
#include "Engine/StringFormat.h"
#include "Engine/SystemHelpers.h"
#include "Engine/VideoMemory.h"

#include <commctrl.h>
#include <ddraw.h>
#include <shellapi.h>
#include <wbemidl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
// The per-user Run key; the value named below starts the main program at logon.
const char* const RunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const RunValue = "QuillfernAnimatedWallpaper";

// The controls whose handles OnInitDialog caches. Control() finds only these, so any other id
// gives nullptr, and Enable, SetCheck and GetCheck then do nothing.
const int ControlIds[21] = {IDC_MONITOR,    IDC_BLACK_SCREENS, IDC_VIDEO_MODE,    IDC_USE_DESKTOP, IDC_GAMMA,
                            IDC_GAMMA_TEXT, IDC_SOUNDS,        IDC_SOUNDS_VOLUME, IDC_SOUNDS_TEXT, IDC_MUSIC,
                            IDC_MUSIC_VOLUME, IDC_MUSIC_TEXT,  IDC_SHOW_FPS,      IDC_EXIT_ON_MOUSE, IDC_RUN_AT_START,
                            IDC_ASPECT,     IDC_WIDESCREEN,    IDC_PLAYLIST,      IDC_EDIT_PLAYLIST, IDC_QUALITY_TEXT,
                            IDC_QUALITY};

// The printf conversions of a format, in order ("%%" included).
std::vector<std::string> Conversions(const char* format)
{
    // "Volume: %.01i%%" gives {"%.01i", "%%"}. A '%' at the very end is kept as the last entry on
    // its own.
    std::vector<std::string> result;
    for (const char* p = format; *p; ++p)
    {
        if (*p != '%')
            continue;
        const char* start = p++;
        // Skips flags, width, precision and length letters; the next character is the conversion
        // letter and ends the entry.
        while (*p && strchr("-+ #0123456789.hlLqjzt", *p))
            ++p;
        if (!*p)
        {
            result.push_back(start);
            break;
        }
        result.push_back(std::string(start, p + 1));
    }
    return result;
}

std::string VFormatTranslated(const char* key, va_list arguments)
{
    std::string translated = g_Languages.Translate(key);
    // A translation whose conversions differ from the key's is never used as a format.
    const char* format = Conversions(translated.c_str()) == Conversions(key) ? translated.c_str() : key;
    // Longer output is cut to 1023 characters.
    char buffer[1024];
    int written = vsnprintf(buffer, sizeof(buffer), format, arguments);
    // A negative result means formatting failed, and the text is then empty.
    return written < 0 ? std::string() : std::string(buffer);
}

// Identifies a display mode so that duplicates can be found and the list sorted.
struct ModeKey
{
    UINT width, height;
    D3DFORMAT format;
};
} // namespace

void ShowRegistryWriteError(HWND owner)
{
    std::string caption = g_Languages.Translate("Error!");
    std::string text = g_Languages.Translate(
        "Error writing to the system registry. Please NOTE: You need to have sufficient administrative rights to "
        "run this program successfully.");
    MessageBoxA(owner, text.c_str(), caption.c_str(), MB_ICONERROR);
}

// A missing key or value counts as success because there is nothing to delete; it uses the 64-bit
// view like the other registry calls.
bool DeleteRegistryValue(HKEY root, const char* subKey, const char* valueName)
{
    HKEY key;
    LONG opened = RegOpenKeyExA(root, subKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
    if (opened == ERROR_FILE_NOT_FOUND)
        return true;
    if (opened != ERROR_SUCCESS)
        return false;
    LONG deleted = RegDeleteValueA(key, valueName);
    RegCloseKey(key);
    return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
}

std::string FormatTranslated(const char* key, ...)
{
    va_list arguments;
    va_start(arguments, key);
    std::string text = VFormatTranslated(key, arguments);
    va_end(arguments);
    return text;
}

std::string GammaLabel(int position)
{
    // Track bar positions map to gamma in steps of 0.01: 0 gives 0.50, 50 gives 1.00 and 100 gives
    // 1.50.
    float gamma = static_cast<float>(position) / 100.0f + 0.5f;
    return FormatTranslated("Gamma control: %.2f", static_cast<double>(gamma));
}

std::string SoundsVolumeLabel(int percent)
{
    // "%.01i" prints at least one digit and "%%" a percent sign, so 75 gives "Sounds volume: 75%".
    return FormatTranslated("Sounds volume: %.01i%%", percent);
}

std::string MusicVolumeLabel(int percent)
{
    return FormatTranslated("Music volume: %.01i%%", percent);
}

std::string GraphicsQualityLabel(int quality)
{
    static const char* const names[] = {"Minimal", "Low", "Middle", "High", "Maximal"};
    // A stored quality outside the scale shows its nearest end, like the track bar.
    quality = std::min(std::max(quality, 0), 4);
    std::string name = g_Languages.Translate(names[quality]);
    return FormatTranslated("Graphics quality: %s", name.c_str());
}

// Aspect values are those in FillAspectCombo. 0 and 1 always allow it. 4, autodetect, allows it
// only below a 1.59 ratio: 1280x1024 (1.25) does, 1920x1080 (1.78) does not, and a zero height
// does not. 2, 3 and 5 never do.
bool IsWidescreenEmulationAllowed(int aspect, UINT desktopWidth, UINT desktopHeight)
{
    switch (aspect)
    {
    case 0:
    case 1:
        return true;
    case 4:
        return desktopHeight != 0 &&
               static_cast<float>(desktopWidth) / static_cast<float>(desktopHeight) < 1.59f;
    default:
        return false;
    }
}

void SetDefaultSettingsFor(SettingsNode& settings, DWORD vendorId, DWORD shaderVersion, DWORD memoryMegabytes)
{
    // Overwrites these values in the node whether or not they were set before.
    auto set = [&settings](const char* name, int value) { settings.Get(name) = SettingsValue(value); };
    set("EnableMultiMonitorMode", 1);
    set("ShowBlackScreens", 1);
    set("ShowFPS", 0);
    set("GammaControl", 50);
    set("DisableOnMouseActivate", 1);
    set("SoundsVolumePercentage", 100);
    set("MusicVolumePercentage", 100);
    set("DisableSound", 0);
    set("DisableMusic", 0);
    set("MonitorAspectRatio", 4);
    set("WidescreenMode", 0);

    // The quality values are left to WriteAdapterQualityDefaults, which gets the vendor, the
    // shader version as major*10+minor and the video memory in megabytes.
    WriteAdapterQualityDefaults(settings, vendorId, shaderVersion, memoryMegabytes);
}

// Only the exact stored texts "3: de", "3: fr" and "3: ru" give other languages; any other text,
// or no value, gives "en".
std::string GetInterfaceLanguage()
{
    std::string stored;
    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, ProductKey, "Language", stored, true)))
        return "en";
    if (stored == "3: de")
        return "de";
    if (stored == "3: fr")
        return "fr";
    if (stored == "3: ru")
        return "ru";
    return "en";
}

bool FindDepthStencilFormat(IDirect3D9* d3d, UINT adapter, D3DDEVTYPE type, D3DFORMAT adapterFormat,
                            D3DFORMAT* depthFormat)
{
    // Tried in this order, so the first format that works both as a depth-stencil surface and with
    // the adapter format wins.
    static const D3DFORMAT formats[] = {D3DFMT_D32, D3DFMT_D24X8, D3DFMT_D24S8, D3DFMT_D24X4S4, D3DFMT_D16};
    for (D3DFORMAT format : formats)
    {
        if (SUCCEEDED(d3d->CheckDeviceFormat(adapter, type, adapterFormat, D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE,
                                             format)) &&
            SUCCEEDED(d3d->CheckDepthStencilMatch(adapter, type, adapterFormat, adapterFormat, format)))
        {
            *depthFormat = format;
            return true;
        }
    }
    return false;
}

UINT64 GetAdapterVideoMemory()
{
    if (IDirect3D9* d3d = CSettingsDlg::s_pCreateDirect3D(D3D_SDK_VERSION))
    {
        UINT adapter = 0;
        std::string stored;
        if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, ProductKey, "CurMonitor", stored, true)) &&
            stored.size() >= 2)
        {
            // The first two characters of the stored text are skipped before the number is read;
            // an index past the last adapter, or no adapters, gives adapter 0.
            unsigned n = static_cast<unsigned>(atoi(stored.c_str() + 2));
            UINT count = d3d->GetAdapterCount();
            adapter = count && n <= count - 1 ? n : 0;
        }
        DWORD bytes = 0;
        // WMI is asked first for the chosen adapter's monitor; zero bytes leads to the DirectDraw
        // query below.
        GetVideoMemoryViaWMI(d3d->GetAdapterMonitor(adapter), &bytes);
        d3d->Release();
        if (bytes)
            return bytes;
    }

    // DirectDraw from the system folder; the library stays loaded.
    char systemFolder[MAX_PATH] = {};
    UINT length = GetSystemDirectoryA(systemFolder, sizeof(systemFolder));
    if (!length || length >= sizeof(systemFolder))
        return 0;
    // The full system-folder path keeps the library from being loaded from anywhere else.
    HMODULE ddraw = LoadLibraryA((std::string(systemFolder) + "\\DDRAW.DLL").c_str());
    if (!ddraw)
        return 0;
    typedef HRESULT(WINAPI * DirectDrawCreateExFunction)(GUID*, void**, REFIID, IUnknown*);
    auto create = reinterpret_cast<DirectDrawCreateExFunction>(
        reinterpret_cast<void*>(GetProcAddress(ddraw, "DirectDrawCreateEx")));
    if (!create)
        return 0;
    IDirectDraw7* directDraw = nullptr;
    if (FAILED(create(nullptr, reinterpret_cast<void**>(&directDraw), IID_IDirectDraw7, nullptr)) || !directDraw)
        return 0;
    DDSCAPS2 caps = {};
    caps.dwCaps = DDSCAPS_VIDEOMEMORY;
    DWORD total = 0, available = 0;
    HRESULT hr = directDraw->GetAvailableVidMem(&caps, &total, &available);
    directDraw->Release();
    // Total video memory in bytes, or 0 on failure; SetDefaultSettings shifts it by 20 to get
    // megabytes.
    return SUCCEEDED(hr) ? total : 0;
}

// Returns the text between the first and second backslash: "A\B\C" gives "B", "A\B" gives "B", and
// text without a backslash gives "".
std::wstring ExtractMonitorModelId(const std::wstring& deviceId)
{
    size_t first = deviceId.find(L'\\');
    if (first == std::wstring::npos)
        return std::wstring();
    size_t second = deviceId.find(L'\\', first + 1);
    return deviceId.substr(first + 1, second == std::wstring::npos ? std::wstring::npos : second - first - 1);
}

// Matches the display device to a WMI monitor by the ID segment both names share and returns its
// readable name; on any failure it returns "", and the caller then uses the device string.
std::string GetMonitorFriendlyName(const DISPLAY_DEVICEA& device)
{
    // As many wide characters as the ANSI field has bytes, so every character fits.
    wchar_t wideId[sizeof(device.DeviceID)] = {};
    MultiByteToWideChar(CP_ACP, 0, device.DeviceID, -1, wideId, static_cast<int>(sizeof(device.DeviceID)));
    // Forces a terminator even if the conversion filled the buffer.
    wideId[sizeof(device.DeviceID) - 1] = 0;
    const std::wstring key = ExtractMonitorModelId(wideId);

    std::string name;
    IWbemLocator* locator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator))))
        return name;
    IWbemServices* services = nullptr;
    BSTR nameSpace = SysAllocString(L"ROOT\\WMI");
    HRESULT hr = locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(nameSpace);
    if (SUCCEEDED(hr) && services)
    {
        // Sets the proxy's security so the query runs with impersonation.
        CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                          RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        BSTR language = SysAllocString(L"WQL");
        BSTR query = SysAllocString(L"SELECT * FROM WmiMonitorID");
        IEnumWbemClassObject* objects = nullptr;
        hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                 &objects);
        SysFreeString(language);
        SysFreeString(query);
        if (SUCCEEDED(hr) && objects)
        {
            for (;;)
            {
                IWbemClassObject* object = nullptr;
                ULONG returned = 0;
                // Next returns something other than S_OK at the end of the results or on failure,
                // which ends the loop.
                if (objects->Next(WBEM_INFINITE, 1, &object, &returned) != S_OK || !returned)
                    break;
                VARIANT instance;
                VariantInit(&instance);
                bool match = SUCCEEDED(object->Get(L"InstanceName", 0, &instance, nullptr, nullptr)) &&
                             instance.vt == VT_BSTR && instance.bstrVal &&
                             ExtractMonitorModelId(instance.bstrVal) == key;
                VariantClear(&instance);
                if (match)
                {
                    VARIANT length, codes;
                    VariantInit(&length);
                    VariantInit(&codes);
                    LONG count = 0;
                    // The length starts at 0, so a monitor without a readable length gives an
                    // empty name.
                    if (SUCCEEDED(object->Get(L"UserFriendlyNameLength", 0, &length, nullptr, nullptr)) &&
                        length.vt != VT_NULL)
                    {
                        VARIANT asLong;
                        VariantInit(&asLong);
                        if (SUCCEEDED(VariantChangeType(&asLong, &length, 0, VT_I4)))
                            count = asLong.lVal;
                    }
                    if (SUCCEEDED(object->Get(L"UserFriendlyName", 0, &codes, nullptr, nullptr)) &&
                        (codes.vt & VT_ARRAY) && codes.parray)
                    {
                        SAFEARRAY* array = codes.parray;
                        LONG lower = 0, upper = -1;
                        SafeArrayGetLBound(array, 1, &lower);
                        SafeArrayGetUBound(array, 1, &upper);
                        // Reads at most the reported length, 64 codes and the array's size,
                        // whichever is smallest.
                        LONG n = std::min<LONG>(std::min<LONG>(count, 64), upper - lower + 1);
                        for (LONG i = 0; i < n; ++i)
                        {
                            VARIANT element;
                            VariantInit(&element);
                            LONG index = lower + i;
                            long value = 0;
                            // The codes come either as VARIANTs, which are converted to integers,
                            // or as plain integers copied out directly.
                            if ((codes.vt & VT_TYPEMASK) == VT_VARIANT)
                            {
                                if (SUCCEEDED(SafeArrayGetElement(array, &index, &element)) &&
                                    SUCCEEDED(VariantChangeType(&element, &element, 0, VT_I4)))
                                    value = element.lVal;
                            }
                            else
                            {
                                long raw[2] = {};
                                // Copies only elements of up to 8 bytes, so the copy cannot pass
                                // the end of raw; an element that does not fit reads as 0 and ends
                                // the name.
                                if (SafeArrayGetElemsize(array) <= sizeof(raw))
                                    SafeArrayGetElement(array, &index, raw);
                                value = raw[0];
                            }
                            VariantClear(&element);
                            // Each code's low byte is one character, and a zero ends the name:
                            // codes 65, 66, 0 give "AB".
                            char c = static_cast<char>(value & 0xFF);
                            if (!c)
                                break;
                            name.push_back(c);
                        }
                    }
                    VariantClear(&length);
                    VariantClear(&codes);
                    object->Release();
                    // Stops at the first matching monitor.
                    break;
                }
                object->Release();
            }
            objects->Release();
        }
        services->Release();
    }
    locator->Release();
    return name;
}

// Each item keeps its aspect value as item data, because autodetect (4) is listed last and the
// list index is not the value. A stored value that is not listed selects the first added item.
void FillAspectCombo(HWND combo, int storedAspect)
{
    static const struct
    {
        const char* text;
        int value;
    } entries[] = {{"5:4 (most LCDs 17-19\")", 0},       {"4:3 (CRT, most LCDs 15, 20-21\")", 1},
                   {"16:9 (widescreen LCDs)", 2},          {"16:10 (most widescreen LCDs)", 3},
                   {"21:9 (ultra widescreen LCDs)", 5},    {"Autodetect", 4}};
    LRESULT selected = -1, first = -1;
    for (const auto& entry : entries)
    {
        std::string text = g_Languages.Translate(entry.text);
        LRESULT index = SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        SendMessageA(combo, CB_SETITEMDATA, index, entry.value);
        if (first < 0)
            first = index;
        if (entry.value == storedAspect)
            selected = index;
    }
    SendMessageA(combo, CB_SETCURSEL, selected >= 0 ? selected : first, 0);
}

// Direct3DCreate9 is the default; InitSettings, EnumerateAdapters, FillModeCombo and
// GetAdapterVideoMemory all create through this pointer.
CSettingsDlg::Direct3DCreator CSettingsDlg::s_pCreateDirect3D = &Direct3DCreate9;

CSettingsDlg::CSettingsDlg()
    : m_strWebSite("https://quillfern.com/")
    , m_strWebSiteDe("https://quillfern.com/de/")
    , m_strWebSiteFr("https://quillfern.com/fr/")
    , m_strWebSiteRu("https://quillfern.com/ru/")
{
    memset(m_Adapters, 0, sizeof(m_Adapters));
    memset(m_Monitors, 0, sizeof(m_Monitors));
    memset(&m_Adapter0Caps, 0, sizeof(m_Adapter0Caps));
    // Only the ids are set here; the handles stay null until OnInitDialog looks them up.
    for (int i = 0; i < 21; ++i)
        m_Controls[i] = {ControlIds[i], nullptr};
}

CSettingsDlg::~CSettingsDlg() = default;

// Accepts every device and format, so the vertex processing choice in EnumerateAdapters depends
// only on the hardware transform and lighting cap.
HRESULT CSettingsDlg::ConfirmDevice(const D3DCAPS9&, DWORD, D3DFORMAT)
{
    return S_OK;
}

INT_PTR CSettingsDlg::Run(HWND owner)
{
    // Returns when EndDialog is called; every path here ends with 0.
    return DoModal(IDD_SETTINGS, owner, 0);
}

HWND CSettingsDlg::Control(int id) const
{
    // A linear search over the 21 cached entries; before OnInitDialog every handle is null.
    for (const ControlHandle& control : m_Controls)
        if (control.m_nId == id)
            return control.m_hWnd;
    return nullptr;
}

void CSettingsDlg::Enable(HWND control, bool enable)
{
    if (control)
        EnableWindow(control, enable ? TRUE : FALSE);
}

void CSettingsDlg::SetCheck(HWND control, bool check)
{
    if (control)
        SendMessageA(control, BM_SETCHECK, check ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool CSettingsDlg::GetCheck(HWND control) const
{
    return control && SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void CSettingsDlg::SetTrackBar(HWND control, const char* setting)
{
    const SettingRange* range = FindSettingRange(setting);
    if (!control || !range)
        return;
    // The range comes from the setting's own limits, packed as two 16-bit words; a setting without
    // a range leaves the bar as it is.
    SendMessageA(control, TBM_SETRANGE, TRUE, MAKELPARAM(range->m_nMinimum, range->m_nMaximum));
    SendMessageA(control, TBM_SETPOS, TRUE, GetInt(setting));
}

void CSettingsDlg::UpdateLabel(int id)
{
    std::string text;
    switch (id)
    {
    case IDC_GAMMA_TEXT:
        text = GammaLabel(GetInt("GammaControl"));
        break;
    case IDC_SOUNDS_TEXT:
        text = SoundsVolumeLabel(GetInt("SoundsVolumePercentage"));
        break;
    case IDC_MUSIC_TEXT:
        text = MusicVolumeLabel(GetInt("MusicVolumePercentage"));
        break;
    case IDC_QUALITY_TEXT:
        text = GraphicsQualityLabel(GetInt("GraphicsQuality"));
        break;
    default:
        return;
    }
    if (HWND control = Control(id))
        SetWindowTextA(control, text.c_str());
}

void CSettingsDlg::UpdateWidescreenEnable(int aspect)
{
    // A CurMonitor past the listed adapters leaves the size at 0x0, and autodetect then disables
    // widescreen.
    DWORD monitor = static_cast<DWORD>(GetInt("CurMonitor"));
    UINT width = 0, height = 0;
    if (monitor < m_dwNumAdapters)
    {
        width = m_Adapters[monitor].m_DesktopMode.Width;
        height = m_Adapters[monitor].m_DesktopMode.Height;
    }
    Enable(Control(IDC_WIDESCREEN), IsWidescreenEmulationAllowed(aspect, width, height));
}

std::string CSettingsDlg::RunAtStartCommand() const
{
    const std::string folder = ReadInstallationFolder();
    if (folder.empty())
        return std::string();
    // The quoted path of the main program in the install folder, followed by " /w"; OnInitDialog
    // compares the stored Run value with exactly this text.
    return "\"" + folder + "\\" + MainProgramFileName + "\" /w";
}

BOOL CSettingsDlg::OnInitDialog()
{
    // The language and text block are chosen before the window is translated and before any label
    // is formatted.
    g_Languages.SelectLanguage(GetInterfaceLanguage());
    g_Languages.SelectTextBlock("Screensaver Settings Dialog");
    g_Languages.TranslateWindow(m_hWnd);

    for (ControlHandle& control : m_Controls)
        control.m_hWnd = GetDlgItem(m_hWnd, control.m_nId);

    // Settings must be loaded first, because EnumerateAdapters reads CurMonitor and the mode
    // values from them.
    InitSettings();
    EnumerateAdapters();

    SetCheck(Control(IDC_SHOW_FPS), GetInt("ShowFPS") != 0);
    // The box means exit on mouse, so it is checked when "DisableOnMouseActivate" is 0.
    SetCheck(Control(IDC_EXIT_ON_MOUSE), GetInt("DisableOnMouseActivate") == 0);

    // Gamma support is taken from adapter 0's caps only, whichever monitor is chosen.
    const bool gamma = (m_Adapter0Caps.Caps2 & D3DCAPS2_FULLSCREENGAMMA) != 0;
    Enable(Control(IDC_GAMMA), gamma);
    Enable(Control(IDC_GAMMA_TEXT), gamma);
    SetTrackBar(Control(IDC_GAMMA), "GammaControl");
    UpdateLabel(IDC_GAMMA_TEXT);

    SetCheck(Control(IDC_WIDESCREEN), GetInt("WidescreenMode") != 0);
    UpdateWidescreenEnable(GetInt("MonitorAspectRatio"));
    if (HWND aspect = Control(IDC_ASPECT))
        FillAspectCombo(aspect, GetInt("MonitorAspectRatio"));

    const bool sound = GetInt("DisableSound") == 0;
    SetCheck(Control(IDC_SOUNDS), sound);
    SetTrackBar(Control(IDC_SOUNDS_VOLUME), "SoundsVolumePercentage");
    UpdateLabel(IDC_SOUNDS_TEXT);
    if (!sound)
    {
        Enable(Control(IDC_SOUNDS_VOLUME), false);
        Enable(Control(IDC_SOUNDS_TEXT), false);
    }

    std::string stored;
    if (FAILED(ReadRegistryString(HKEY_CURRENT_USER, RunKey, RunValue, stored, true)))
        stored.clear();
    // Checked only when the stored Run command equals the current one character for character.
    SetCheck(Control(IDC_RUN_AT_START), stored == RunAtStartCommand());

    const bool music = GetInt("DisableMusic") == 0;
    SetCheck(Control(IDC_MUSIC), music);
    SetCheck(Control(IDC_PLAYLIST), GetInt("UsePlaylist") != 0);
    SetTrackBar(Control(IDC_MUSIC_VOLUME), "MusicVolumePercentage");
    UpdateLabel(IDC_MUSIC_TEXT);
    // The playlist editor is only usable while a playlist is in use.
    if (GetInt("UsePlaylist") == 0)
        Enable(Control(IDC_EDIT_PLAYLIST), false);
    if (!music)
    {
        Enable(Control(IDC_MUSIC_VOLUME), false);
        Enable(Control(IDC_MUSIC_TEXT), false);
        Enable(Control(IDC_PLAYLIST), false);
        Enable(Control(IDC_EDIT_PLAYLIST), false);
    }

    SetTrackBar(Control(IDC_QUALITY), "GraphicsQuality");
    UpdateLabel(IDC_QUALITY_TEXT);

    // The monitor list goes first; the mode list is built for the CurMonitor value.
    FillMonitorCombo();
    FillModeCombo();

    std::string caption = FormatTranslated("%s %s Configuration", ProductName, "1.0");
    SendMessageA(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(caption.c_str()));

    ShowWindow(m_hWnd, SW_SHOWNORMAL);
    SetIcons();
    return TRUE;
}

// Loads both icon sizes for the window's current DPI. The old icons are destroyed only after the
// new ones are set, so the window never holds a destroyed icon.
void CSettingsDlg::SetIcons()
{
    HINSTANCE instance = WindowLib::g_Module.GetModuleInstance() ? WindowLib::g_Module.GetModuleInstance()
                                                                 : GetModuleHandleA(nullptr);
    const UINT dpi = GetWindowDpi(m_hWnd);
    HICON icon = LoadIconForDpi(instance, MAKEINTRESOURCEA(IDI_PROGRAM), false, dpi);
    HICON smallIcon = LoadIconForDpi(instance, MAKEINTRESOURCEA(IDI_PROGRAM), true, dpi);
    SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
    DestroyIcons();
    m_hIcon = icon;
    m_hSmallIcon = smallIcon;
}

void CSettingsDlg::DestroyIcons()
{
    // Handles are nulled after destruction, so a second call, for example from WM_DESTROY after a
    // DPI change, destroys nothing twice.
    for (HICON* icon : {&m_hIcon, &m_hSmallIcon})
    {
        if (*icon)
            DestroyIcon(*icon);
        *icon = nullptr;
    }
}

// Defaults come first and stored values then overwrite them; adapter 0's caps and identifier must
// be read before SetDefaultSettings uses them.
void CSettingsDlg::InitSettings()
{
    if (IDirect3D9* d3d = CSettingsDlg::s_pCreateDirect3D(D3D_SDK_VERSION))
    {
        d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &m_Adapter0Caps);
        d3d->GetAdapterIdentifier(0, 0, &m_Adapters[0].m_Identifier);
        d3d->Release();
    }
    SetDefaultSettings();
    std::vector<std::string> damaged;
    m_Settings.LoadFromRegistry(HKEY_LOCAL_MACHINE, ProductKey, nullptr, &damaged);
    // A stored value that does not read takes the value read in its place (the default, the plain
    // name's for a per-adapter copy, else 0), so that OK replaces it in the settings' own form.
    for (const std::string& name : damaged)
    {
        if (m_Settings.HasValue(name, SettingsValue::KindInt))
            continue;
        const SettingRange* range = FindSettingRange(name);
        // For a per-monitor name such as "ModeWidth1" whose range is named "ModeWidth", the
        // fallback is the "ModeWidth" value.
        const std::string plain = range && name != range->m_szName ? range->m_szName : name;
        SetInt(name, m_Settings.GetWithFallback(name, plain).GetInt());
    }
}

void CSettingsDlg::SetDefaultSettings()
{
    // Bytes to megabytes: 268435456 bytes give 256.
    DWORD memory = static_cast<DWORD>(GetAdapterVideoMemory() >> 20);
    // Pixel shader 3.0 gives 30 and 2.0 gives 20.
    DWORD shader = D3DSHADER_VERSION_MAJOR(m_Adapter0Caps.PixelShaderVersion) * 10 +
                   D3DSHADER_VERSION_MINOR(m_Adapter0Caps.PixelShaderVersion);
    SetDefaultSettingsFor(m_Settings, m_Adapters[0].m_Identifier.VendorId, shader, memory);
}

// Returns the mode's index in its device list. An adapter position past the table, or no matching
// mode, also gives 0, which selects the first and largest mode.
DWORD CSettingsDlg::FindDisplayMode(DWORD position, UINT width, UINT height, D3DFORMAT format) const
{
    if (position >= static_cast<DWORD>(MaxAdapters))
        return 0;
    const AdapterEntry& adapter = m_Adapters[position];
    for (DWORD d = 0; d < adapter.m_dwNumDevices && d < 5; ++d)
    {
        const DeviceEntry& device = adapter.m_Devices[d];
        for (DWORD m = 0; m < device.m_dwNumModes; ++m)
        {
            const ModeEntry& mode = device.m_Modes[m];
            if (mode.m_nWidth == width && mode.m_nHeight == height && mode.m_Format == format)
                return m;
        }
    }
    return 0;
}

HRESULT CSettingsDlg::EnumerateAdapters()
{
    IDirect3D9* d3d = CSettingsDlg::s_pCreateDirect3D(D3D_SDK_VERSION);
    if (!d3d)
        return E_FAIL;
    d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &m_Adapter0Caps);

    m_dwNumAdapters = 0;
    m_dwNumMonitors = 0;
    const UINT adapterCount = d3d->GetAdapterCount();
    // Collects at most MaxAdapters entries; adapters without modes do not take an entry.
    for (UINT a = 0; a < adapterCount && m_dwNumAdapters < static_cast<DWORD>(MaxAdapters); ++a)
    {
        AdapterEntry& entry = m_Adapters[m_dwNumAdapters];
        memset(&entry, 0, sizeof(entry));
        d3d->GetAdapterIdentifier(a, 0, &entry.m_Identifier);
        d3d->GetAdapterDisplayMode(a, &entry.m_DesktopMode);

        // The desktop format is always first, so formats[0] is the one tested for windowed use
        // below.
        std::vector<D3DFORMAT> formats = {entry.m_DesktopMode.Format};
        std::vector<ModeKey> modes;
        for (D3DFORMAT format : {D3DFMT_X8R8G8B8, D3DFMT_R5G6B5})
        {
            // 16-bit modes are gathered only when no 32-bit mode was found.
            if (format == D3DFMT_R5G6B5 && !modes.empty())
                break;
            const UINT count = d3d->GetAdapterModeCount(a, format);
            for (UINT i = 0; i < count && modes.size() < static_cast<size_t>(MaxCollectedModes); ++i)
            {
                D3DDISPLAYMODE mode;
                // Modes below 640x480 are skipped.
                if (FAILED(d3d->EnumAdapterModes(a, format, i, &mode)) || mode.Width < 640 || mode.Height < 480)
                    continue;
                bool known = std::any_of(modes.begin(), modes.end(), [&](const ModeKey& k) {
                    return k.width == mode.Width && k.height == mode.Height && k.format == mode.Format;
                });
                if (known)
                    continue;
                modes.push_back({mode.Width, mode.Height, mode.Format});
                if (std::find(formats.begin(), formats.end(), mode.Format) == formats.end())
                    formats.push_back(mode.Format);
            }
        }
        // Sorted by width, then height, both largest first, then by format, so index 0 is the
        // largest mode.
        std::sort(modes.begin(), modes.end(), [](const ModeKey& l, const ModeKey& r) {
            if (l.width != r.width)
                return l.width > r.width;
            if (l.height != r.height)
                return l.height > r.height;
            return l.format < r.format;
        });

        DeviceEntry& device = entry.m_Devices[0];
        device.m_DeviceType = D3DDEVTYPE_HAL;
        lstrcpynA(device.m_strDesc, "HAL", sizeof(device.m_strDesc));
        d3d->GetDeviceCaps(a, D3DDEVTYPE_HAL, &device.m_Caps);

        std::vector<D3DFORMAT> confirmed;
        std::vector<DWORD> behaviors;
        std::vector<D3DFORMAT> depthFormats;
        for (D3DFORMAT format : formats)
        {
            // Each format must work as both display and back-buffer format in full screen.
            if (FAILED(d3d->CheckDeviceType(a, D3DDEVTYPE_HAL, format, format, FALSE)))
                continue;
            DWORD behavior = 0;
            if ((device.m_Caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) &&
                SUCCEEDED(ConfirmDevice(device.m_Caps, D3DCREATE_HARDWARE_VERTEXPROCESSING, format)))
                behavior = D3DCREATE_HARDWARE_VERTEXPROCESSING;
            else if (SUCCEEDED(ConfirmDevice(device.m_Caps, D3DCREATE_SOFTWARE_VERTEXPROCESSING, format)))
                behavior = D3DCREATE_SOFTWARE_VERTEXPROCESSING;
            D3DFORMAT depth = D3DFMT_UNKNOWN;
            // Formats that have no vertex processing or no depth-stencil format are dropped, and
            // so are all their modes.
            if (behavior && FindDepthStencilFormat(d3d, a, D3DDEVTYPE_HAL, format, &depth))
            {
                confirmed.push_back(format);
                behaviors.push_back(behavior);
                depthFormats.push_back(depth);
            }
        }
        for (const ModeKey& mode : modes)
        {
            for (size_t f = 0; f < confirmed.size(); ++f)
            {
                // A device lists at most 150 modes.
                if (confirmed[f] != mode.format || device.m_dwNumModes >= 150)
                    continue;
                device.m_Modes[device.m_dwNumModes++] = {mode.width, mode.height, mode.format, behaviors[f],
                                                         depthFormats[f]};
            }
        }
        // Windowed use is allowed only when the desktop format itself passed the checks.
        if (!confirmed.empty() && confirmed[0] == formats[0])
        {
            device.m_bCanDoWindowed = true;
            device.m_bWindowed = true;
        }
        if (device.m_dwNumModes)
        {
            entry.m_dwNumDevices = 1;
            DWORD position = static_cast<DWORD>(GetInt("CurMonitor"));
            if (position > m_dwNumAdapters)
                position = 0;
            device.m_dwCurrentMode =
                FindDisplayMode(position, static_cast<UINT>(GetInt("ModeWidth")), static_cast<UINT>(GetInt("ModeHeight")),
                                static_cast<D3DFORMAT>(GetInt("ModeFormat")));
        }
        // m_dwNumAdapters advances only here, so an adapter without modes is counted neither as
        // adapter nor as monitor, and the next usable adapter reuses its entry.
        if (entry.m_dwNumDevices && m_dwNumMonitors < static_cast<DWORD>(MaxMonitors))
        {
            HMONITOR monitor = d3d->GetAdapterMonitor(m_dwNumAdapters);
            MONITORINFOEXA info = {};
            info.cbSize = sizeof(info);
            GetMonitorInfoA(monitor, &info);
            MonitorEntry& monitorEntry = m_Monitors[m_dwNumMonitors];
            memset(&monitorEntry, 0, sizeof(monitorEntry));
            lstrcpynA(monitorEntry.m_strAdapterDescription, entry.m_Identifier.Description,
                      sizeof(monitorEntry.m_strAdapterDescription));
            lstrcpynA(monitorEntry.m_strName, info.szDevice, sizeof(monitorEntry.m_strName));
            DISPLAY_DEVICEA display;
            for (DWORD i = 0;; ++i)
            {
                memset(&display, 0, sizeof(display));
                display.cb = sizeof(display);
                // The first active display device under the adapter names the monitor; the
                // adapter's device name stays when none is active.
                if (!EnumDisplayDevicesA(info.szDevice, i, &display, 0))
                    break;
                if (display.StateFlags & DISPLAY_DEVICE_ACTIVE)
                {
                    std::string name = GetMonitorFriendlyName(display);
                    lstrcpynA(monitorEntry.m_strName, name.empty() ? display.DeviceString : name.c_str(),
                              sizeof(monitorEntry.m_strName));
                    break;
                }
            }
            monitorEntry.m_hMonitor = monitor;
            monitorEntry.m_nLeft = info.rcMonitor.left;
            monitorEntry.m_nTop = info.rcMonitor.top;
            monitorEntry.m_nRight = info.rcMonitor.right;
            monitorEntry.m_nBottom = info.rcMonitor.bottom;
            monitorEntry.m_nAdapter = -1;
            ++m_dwNumMonitors;
            ++m_dwNumAdapters;
        }
    }
    if (!m_dwNumAdapters)
    {
        d3d->Release();
        return E_FAIL;
    }
    d3d->Release();
    // A stored monitor that no longer exists falls back to monitor 0.
    if (static_cast<unsigned>(GetInt("CurMonitor")) >= m_dwNumMonitors)
        SetInt("CurMonitor", 0);
    // Analytics start only once the monitors are known, because their rectangles are reported.
    StartAnalytics();
    return S_OK;
}

void CSettingsDlg::FillMonitorCombo()
{
    HWND combo = Control(IDC_MONITOR);
    if (combo)
        SendMessageA(combo, CB_RESETCONTENT, 0, 0);
    SetCheck(Control(IDC_BLACK_SCREENS), GetInt("ShowBlackScreens") != 0);
    // With one monitor the black-screens option and the monitor list are disabled.
    Enable(Control(IDC_BLACK_SCREENS), m_dwNumMonitors > 1);
    Enable(combo, m_dwNumMonitors > 1);
    if (!combo)
        return;

    const int current = GetInt("CurMonitor");
    for (DWORD i = 0; i < m_dwNumMonitors; ++i)
    {
        if (!m_Adapters[i].m_Devices[0].m_dwNumModes)
            continue;
        LRESULT index = SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m_Monitors[i].m_strName));
        // The item data is the monitor index; OnMonitor reads it back.
        SendMessageA(combo, CB_SETITEMDATA, index, i);
        if (static_cast<int>(i) == current)
            SendMessageA(combo, CB_SETCURSEL, index, 0);
    }
    // Multi-monitor entries are added only when adapter 0 leads a group of more than one adapter.
    if (m_dwNumMonitors > 1 && m_Adapter0Caps.NumberOfAdaptersInGroup > 1)
    {
        LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
        for (LRESULT k = 0; k < count; ++k)
        {
            LRESULT monitor = SendMessageA(combo, CB_GETITEMDATA, k, 0);
            if (monitor < 0 || monitor >= static_cast<LRESULT>(m_dwNumMonitors))
                continue;
            std::string text = FormatTranslated("Multi-monitor: %s master", m_Monitors[monitor].m_strName);
            LRESULT index = SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
            // Multi-monitor entries carry the monitor index plus 1000: monitor 1 gives 1001, which
            // OnMonitor decodes.
            SendMessageA(combo, CB_SETITEMDATA, index, monitor + 1000);
            // In multi-monitor mode the master entry is selected, and black screens stay disabled.
            if (GetInt("EnableMultiMonitorMode") != 0 && current == monitor)
            {
                SendMessageA(combo, CB_SETCURSEL, index, 0);
                Enable(Control(IDC_BLACK_SCREENS), false);
            }
        }
    }
}

void CSettingsDlg::FillModeCombo()
{
    HWND combo = Control(IDC_VIDEO_MODE);
    if (combo)
        SendMessageA(combo, CB_RESETCONTENT, 0, 0);
    const int monitor = GetInt("CurMonitor");
    // Monitor 2 reads "ModeWidth2" and the other suffixed names, falling back to the plain names;
    // monitor 0 uses the plain names only.
    const std::string suffix = monitor >= 1 ? std::to_string(monitor) : std::string();
    const int useDesktop = m_Settings.GetWithFallback("UseDesktopRes" + suffix, "UseDesktopRes").GetInt();
    UINT width = static_cast<UINT>(m_Settings.GetWithFallback("ModeWidth" + suffix, "ModeWidth").GetInt());
    UINT height = static_cast<UINT>(m_Settings.GetWithFallback("ModeHeight" + suffix, "ModeHeight").GetInt());
    D3DFORMAT format = static_cast<D3DFORMAT>(m_Settings.GetWithFallback("ModeFormat" + suffix, "ModeFormat").GetInt());
    // With desktop resolution on, the adapter's current display mode replaces the stored one for
    // choosing the selection.
    if (useDesktop)
    {
        if (IDirect3D9* d3d = CSettingsDlg::s_pCreateDirect3D(D3D_SDK_VERSION))
        {
            D3DDISPLAYMODE mode = {};
            if (SUCCEEDED(d3d->GetAdapterDisplayMode(static_cast<UINT>(monitor), &mode)))
            {
                width = mode.Width;
                height = mode.Height;
                format = mode.Format;
            }
            d3d->Release();
        }
    }
    const DWORD found = FindDisplayMode(static_cast<DWORD>(monitor), width, height, format);
    SetCheck(Control(IDC_USE_DESKTOP), useDesktop != 0);
    Enable(combo, useDesktop == 0);
    // Only a listed adapter's modes can be shown.
    if (!combo || monitor < 0 || monitor >= MaxAdapters)
        return;
    const DeviceEntry& device = m_Adapters[monitor].m_Devices[0];
    for (DWORD m = 0; m < device.m_dwNumModes; ++m)
    {
        char text[64];
        snprintf(text, sizeof(text), "%ld x %ld", static_cast<long>(device.m_Modes[m].m_nWidth),
                 static_cast<long>(device.m_Modes[m].m_nHeight));
        LRESULT index = SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        // The item data is the mode index, so the selection survives any sorting of the combo.
        SendMessageA(combo, CB_SETITEMDATA, index, m);
        if (m == found)
            SendMessageA(combo, CB_SETCURSEL, index, 0);
    }
}

void CSettingsDlg::OnUseDesktop()
{
    const int monitor = GetInt("CurMonitor");
    const bool check = GetCheck(Control(IDC_USE_DESKTOP));
    // Monitor 0 writes "UseDesktopRes" and monitor 1 writes "UseDesktopRes1".
    SetInt(monitor < 1 ? std::string("UseDesktopRes") : "UseDesktopRes" + std::to_string(monitor), check ? 1 : 0);
    SetCheck(Control(IDC_USE_DESKTOP), check);
    HWND combo = Control(IDC_VIDEO_MODE);
    Enable(combo, !check);
    if (monitor < 0 || monitor >= MaxAdapters || !combo)
        return;
    const AdapterEntry& adapter = m_Adapters[monitor];
    // Checked selects the desktop mode's item, and unchecked returns to the last chosen mode.
    DWORD index = check ? FindDisplayMode(static_cast<DWORD>(monitor), adapter.m_DesktopMode.Width,
                                          adapter.m_DesktopMode.Height, adapter.m_DesktopMode.Format)
                        : adapter.m_Devices[0].m_dwCurrentMode;
    LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i)
        if (SendMessageA(combo, CB_GETITEMDATA, i, 0) == static_cast<LRESULT>(index))
            SendMessageA(combo, CB_SETCURSEL, i, 0);
}

void CSettingsDlg::OnVideoMode()
{
    HWND combo = Control(IDC_VIDEO_MODE);
    const int monitor = GetInt("CurMonitor");
    LRESULT selection = combo ? SendMessageA(combo, CB_GETCURSEL, 0, 0) : CB_ERR;
    if (selection == CB_ERR || monitor < 0 || monitor >= MaxAdapters)
        return;
    DeviceEntry& device = m_Adapters[monitor].m_Devices[0];
    const DWORD j = static_cast<DWORD>(SendMessageA(combo, CB_GETITEMDATA, selection, 0));
    // Item data outside the device's modes is ignored.
    if (j >= device.m_dwNumModes)
        return;
    device.m_dwCurrentMode = j;
    // The chosen mode is written under the monitor's suffixed names, the same names FillModeCombo
    // reads first.
    const std::string suffix = monitor >= 1 ? std::to_string(monitor) : std::string();
    SetInt("ModeWidth" + suffix, static_cast<int>(device.m_Modes[j].m_nWidth));
    SetInt("ModeHeight" + suffix, static_cast<int>(device.m_Modes[j].m_nHeight));
    SetInt("ModeFormat" + suffix, static_cast<int>(device.m_Modes[j].m_Format));
}

void CSettingsDlg::OnMonitor()
{
    HWND combo = Control(IDC_MONITOR);
    LRESULT selection = combo ? SendMessageA(combo, CB_GETCURSEL, 0, 0) : CB_ERR;
    if (selection == CB_ERR)
        return;
    const int d = static_cast<int>(SendMessageA(combo, CB_GETITEMDATA, selection, 0));
    // Data below 1000 is a plain monitor and turns multi-monitor mode off; 1001 turns it on with
    // CurMonitor 1.
    if (d < 1000)
    {
        SetInt("EnableMultiMonitorMode", 0);
        SetInt("CurMonitor", d);
    }
    else
    {
        SetInt("EnableMultiMonitorMode", 1);
        SetInt("CurMonitor", d - 1000);
    }
    // The mode list is rebuilt for the newly chosen monitor.
    FillModeCombo();
    Enable(Control(IDC_BLACK_SCREENS), GetInt("EnableMultiMonitorMode") == 0);
}

void CSettingsDlg::OnRunAtStart()
{
    bool written;
    // Written at once, unlike the other settings that wait for OK.
    if (GetCheck(Control(IDC_RUN_AT_START)))
        written = SUCCEEDED(WriteRegistryString(HKEY_CURRENT_USER, RunKey, RunValue, RunAtStartCommand(), true));
    else
        written = DeleteRegistryValue(HKEY_CURRENT_USER, RunKey, RunValue);
    if (!written)
        ShowRegistryWriteError(m_hWnd);
}

void CSettingsDlg::OnEditPlaylist()
{
    // The playlist dialog writes its own registry value when its OK is pressed, independent of
    // this dialog's OK.
    CPlaylistDlg dialog(ProductName, m_Settings);
    dialog.DoModal(IDD_PLAYLIST, GetActiveWindow(), 0);
}

void CSettingsDlg::StartAnalytics()
{
    // Runs once per dialog object, even if adapters are enumerated again.
    if (m_bAnalyticsStarted)
        return;
    m_bAnalyticsStarted = true;
    std::vector<RECT> monitors;
    for (DWORD i = 0; i < m_dwNumMonitors; ++i)
        monitors.push_back({m_Monitors[i].m_nLeft, m_Monitors[i].m_nTop, m_Monitors[i].m_nRight,
                            m_Monitors[i].m_nBottom});
    AnalyticsEndpoint endpoint;
    // The host and measurement id come from settings only when they are stored as strings;
    // otherwise the endpoint keeps its defaults.
    if (m_Settings.HasValue("AnalyticsEndpoint", SettingsValue::KindString))
        endpoint.m_strHost = m_Settings.Get("AnalyticsEndpoint").GetString();
    if (m_Settings.HasValue("AnalyticsMeasurementId", SettingsValue::KindString))
        endpoint.m_strMeasurementId = m_Settings.Get("AnalyticsMeasurementId").GetString();
    ::StartAnalytics(monitors, endpoint);
}

std::string CSettingsDlg::GetVisitAddress()
{
    const std::string tag = g_Languages.GetLanguageTag();
    const char* name = tag == "de" ? "WebSiteAddressDe"
                       : tag == "fr" ? "WebSiteAddressFr"
                       : tag == "ru" ? "WebSiteAddressRu"
                                     : "WebSiteAddress";
    // The tag "fr" with no stored "WebSiteAddressFr" gives the French default site.
    std::string address = tag == "de" ? m_strWebSiteDe
                          : tag == "fr" ? m_strWebSiteFr
                          : tag == "ru" ? m_strWebSiteRu
                                        : m_strWebSite;
    // A stored address replaces the maker's site; the defaults stay out of the tree that OK writes.
    if (m_Settings.HasValue(name, SettingsValue::KindString) && !m_Settings.Get(name).GetString().empty())
        address = m_Settings.Get(name).GetString();
    // The same query is appended to stored and default addresses alike.
    return address + "?source=dovenmere&url=settings_more";
}

void CSettingsDlg::OnVisit()
{
    // The event is sent before the browser opens.
    SendVisitWebsiteEvent();
    const std::string address = GetVisitAddress();
    ShellExecuteA(nullptr, nullptr, address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CSettingsDlg::OnCommand(WORD id, WORD notification)
{
    // Buttons act on clicks only; the combos act on their own notifications below.
    const bool clicked = notification == BN_CLICKED;
    switch (id)
    {
    case IDC_SHOW_FPS:
        if (clicked)
            SetInt("ShowFPS", GetCheck(Control(id)) ? 1 : 0);
        break;
    case IDC_EXIT_ON_MOUSE:
        if (clicked)
            SetInt("DisableOnMouseActivate", GetCheck(Control(id)) ? 0 : 1);
        break;
    case IDC_WIDESCREEN:
        if (clicked)
            SetInt("WidescreenMode", GetCheck(Control(id)) ? 1 : 0);
        break;
    case IDC_BLACK_SCREENS:
        if (clicked)
            SetInt("ShowBlackScreens", GetCheck(Control(id)) ? 1 : 0);
        break;
    case IDC_SOUNDS:
        if (clicked)
        {
            SetInt("DisableSound", GetCheck(Control(id)) ? 0 : 1);
            const bool enabled = GetInt("DisableSound") == 0;
            Enable(Control(IDC_SOUNDS_VOLUME), enabled);
            Enable(Control(IDC_SOUNDS_TEXT), enabled);
        }
        break;
    case IDC_MUSIC:
        if (clicked)
        {
            SetInt("DisableMusic", GetCheck(Control(id)) ? 0 : 1);
            const bool enabled = GetInt("DisableMusic") == 0;
            Enable(Control(IDC_MUSIC_VOLUME), enabled);
            Enable(Control(IDC_MUSIC_TEXT), enabled);
            Enable(Control(IDC_PLAYLIST), enabled);
            Enable(Control(IDC_EDIT_PLAYLIST), enabled && GetInt("UsePlaylist") != 0);
        }
        break;
    case IDC_PLAYLIST:
        if (clicked)
        {
            SetInt("UsePlaylist", GetCheck(Control(id)) ? 1 : 0);
            Enable(Control(IDC_EDIT_PLAYLIST), GetInt("UsePlaylist") != 0);
        }
        break;
    case IDC_ASPECT:
        if (HWND combo = Control(id))
        {
            LRESULT selection = SendMessageA(combo, CB_GETCURSEL, 0, 0);
            if (selection == CB_ERR)
                break;
            const int aspect = static_cast<int>(SendMessageA(combo, CB_GETITEMDATA, selection, 0));
            // While browsing the list only the widescreen box follows the highlighted aspect; the
            // value is stored when the choice is confirmed.
            if (notification == CBN_SELCHANGE)
                UpdateWidescreenEnable(aspect);
            else if (notification == CBN_SELENDOK)
                SetInt("MonitorAspectRatio", aspect);
        }
        break;
    case IDC_USE_DESKTOP:
        if (clicked)
            OnUseDesktop();
        break;
    case IDC_VIDEO_MODE:
        if (notification == CBN_SELENDOK)
            OnVideoMode();
        break;
    case IDC_MONITOR:
        if (notification == CBN_SELENDOK)
            OnMonitor();
        break;
    case IDC_RUN_AT_START:
        if (clicked)
            OnRunAtStart();
        break;
    case IDC_VISIT:
        if (clicked)
            OnVisit();
        break;
    case IDC_EDIT_PLAYLIST:
        if (clicked)
            OnEditPlaylist();
        break;
    case IDOK:
        if (clicked)
        {
            // Saves and then closes even if the save failed and its error was shown.
            WriteSettings();
            EndDialog(0);
        }
        break;
    case IDCANCEL:
        if (clicked)
            EndDialog(0);
        break;
    default:
        break;
    }
}

void CSettingsDlg::OnHScroll(HWND control)
{
    if (!control)
        return;
    // Every track bar's position is stored directly, and its label is updated to match.
    const int position = static_cast<int>(SendMessageA(control, TBM_GETPOS, 0, 0));
    if (control == Control(IDC_SOUNDS_VOLUME))
    {
        SetInt("SoundsVolumePercentage", position);
        UpdateLabel(IDC_SOUNDS_TEXT);
    }
    else if (control == Control(IDC_MUSIC_VOLUME))
    {
        SetInt("MusicVolumePercentage", position);
        UpdateLabel(IDC_MUSIC_TEXT);
    }
    else if (control == Control(IDC_GAMMA))
    {
        SetInt("GammaControl", position);
        UpdateLabel(IDC_GAMMA_TEXT);
    }
    else if (control == Control(IDC_QUALITY))
    {
        SetInt("GraphicsQuality", position);
        UpdateLabel(IDC_QUALITY_TEXT);
    }
}

void CSettingsDlg::WriteSettings()
{
    // The whole settings tree is written under the product key in one call.
    if (!m_Settings.SaveToRegistry(HKEY_LOCAL_MACHINE, ProductKey))
        ShowRegistryWriteError(m_hWnd);
}

BOOL CSettingsDlg::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message)
    {
    case WM_INITDIALOG:
        result = OnInitDialog();
        return TRUE;
    case WM_HSCROLL:
        OnHScroll(reinterpret_cast<HWND>(lParam));
        result = 0;
        return TRUE;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        result = 0;
        return TRUE;
    case WM_CLOSE:
        EndDialog(0);
        result = 0;
        return TRUE;
    // Returns FALSE so default handling still resizes the dialog; only the icons are reloaded
    // here.
    case WM_DPICHANGED:
        // The dialog's own handling scales it for the new monitor.
        SetIcons();
        return FALSE;
    case WM_DESTROY:
        // Icons are freed and the quit message ends the loop around the dialog.
        DestroyIcons();
        PostQuitMessage(0);
        result = 0;
        return TRUE;
    default:
        return FALSE;
    }
}

void ShowSettingsDialog(HWND owner)
{
    // One dialog object for the process.
    static std::unique_ptr<CSettingsDlg> dialog(new CSettingsDlg);
    dialog->Run(owner);
}
