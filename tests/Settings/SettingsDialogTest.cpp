/*
 * Drives the screensaver settings dialog and its helpers: defaults chosen from adapter data, label
 * texts, the interface language and visit address read from the product key, and controls that
 * show stored values and write them back on OK. DialogRun runs CSettingsDlg::Run modally on a
 * thread of its own, finds the dialog window and works its controls by sending messages.
 * ReadProductKey then reads the string values left in the machine's key. FakeDirect3DScope points
 * CSettingsDlg::s_pCreateDirect3D at a factory returning the test's FakeDirect3D, so each test
 * describes adapters, modes, depth formats and monitors and can see which calls were made. The
 * fixture empties the product key and the user's copies before and after each test and restores
 * English, because the language object is global.
 */
#include "ScreenSaverProgram.h"
#include "SettingsDialog.h"
#include "SettingsResources.h"

#include "IconSize.h"
#include "RefusedWrites.h"
#include "ScreenCapture.h"

#include "Engine/Languages.h"
#include "Engine/SystemHelpers.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>
#include <string>

namespace
{
// The product key, and the user's copy of it, are emptied before and after each test that touches it;
// so are the user's copies of the analytics values, which a dialog run with the machine's key refused
// writes there.
void ClearProductKey()
{
    // Both trees go, the machine's key and the user's copy, so a case never reads a value that
    // another case left in either.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, ProductKey);
    RegDeleteTreeA(HKEY_CURRENT_USER, ProductKey);
    // The two analytics values sit directly under a key of their own in HKEY_CURRENT_USER rather
    // than under ProductKey, so they are removed one by one.
    for (const char* name : {"ClientGuid", "SessionCount"})
        RegDeleteKeyValueA(HKEY_CURRENT_USER, "Software\\Quillfern", name);
}

void Store(const char* name, const char* value)
{
    // The text goes in exactly as given, prefix and all, so tests can store well-formed values
    // such as "2: 30" as well as malformed ones.
    ASSERT_EQ(WriteRegistryString(HKEY_LOCAL_MACHINE, ProductKey, name, value, true), S_OK);
}

// A value of any registry type, as another program would store it.
void StoreRaw(const char* name, DWORD type, const void* data, DWORD size)
{
    // RegSetKeyValueA stores raw bytes under any type. That lets a test plant DWORD, QWORD or
    // binary values that the settings helpers would never write.
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, ProductKey, name, type, data, size), ERROR_SUCCESS);
}

std::map<std::string, std::string> ReadProductKey()
{
    std::map<std::string, std::string> values;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ProductKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return values;
    // Values are enumerated by index until RegEnumValueA reports anything but success. That also
    // happens when a name or its data does not fit the buffers.
    for (DWORD i = 0;; ++i)
    {
        char name[256];
        BYTE data[1024];
        // One byte of data is held back so the terminator written below always fits, even for a
        // string stored without one.
        DWORD nameLength = sizeof(name), dataLength = sizeof(data) - 1, type = 0;
        if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS)
            break;
        data[dataLength] = 0;
        // Only REG_SZ values enter the map, so a value of another type appears absent from it.
        if (type == REG_SZ)
            values[name] = reinterpret_cast<char*>(data);
    }
    RegCloseKey(key);
    return values;
}

std::string WindowText(HWND window)
{
    // Texts longer than 511 characters are cut off.
    char text[512] = {};
    GetWindowTextA(window, text, sizeof(text));
    return text;
}

// The dialog, run modally on a thread of its own as Windows' settings page would.
class DialogRun
{
public:
    DialogRun()
    {
        // The thread gets this, so m_Dialog lives in this object. The object must stay in place
        // until the destructor has waited for the thread.
        m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, &m_dwThreadId);
        // Polls every 25 ms, up to 1600 times (40 seconds), for the first dialog-class window the
        // thread owns. m_hDialog stays null if none appears, and the tests assert on that.
        for (int i = 0; i < 1600 && !m_hDialog; ++i)
        {
            Sleep(25);
            EnumThreadWindows(m_dwThreadId, FindDialog, reinterpret_cast<LPARAM>(&m_hDialog));
        }
        // The window exists before WM_INITDIALOG has run: a message answered by the dialog's
        // thread means its message loop is running, so the dialog is set up.
        DWORD_PTR answer = 0;
        // Up to 60 seconds are allowed for the answer.
        if (m_hDialog)
            SendMessageTimeoutA(m_hDialog, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer);
        // Let it finish painting.
        Sleep(500);
    }
    ~DialogRun()
    {
        // A dialog still open when a test ends, for example after a failed assertion, is closed so
        // the thread can end. The wait is bounded at 30 seconds.
        if (m_hDialog && IsWindow(m_hDialog))
            PostMessageA(m_hDialog, WM_CLOSE, 0, 0);
        WaitForSingleObject(m_hThread, 30000);
        CloseHandle(m_hThread);
    }

    HWND Dialog() const { return m_hDialog; }
    HWND Item(int id) const { return GetDlgItem(m_hDialog, id); }
    bool Checked(int id) const { return SendMessageA(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    void Click(int id) { SendMessageA(Item(id), BM_CLICK, 0, 0); }
    // TBM_SETPOS with TRUE redraws the thumb but does not tell the parent. So WM_HSCROLL is sent
    // as a drag would send it, and the dialog updates its label and value.
    void Slide(int id, int position)
    {
        SendMessageA(Item(id), TBM_SETPOS, TRUE, position);
        SendMessageA(m_hDialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, position), reinterpret_cast<LPARAM>(Item(id)));
    }
    void Choose(int id, LRESULT itemData, WORD notification)
    {
        // The entry is found by its item data, not its index; when no entry matches, the selection
        // is left and the notification is still sent. CB_SETCURSEL sends no notification of its
        // own, hence the WM_COMMAND.
        LRESULT count = SendMessageA(Item(id), CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i)
            if (SendMessageA(Item(id), CB_GETITEMDATA, i, 0) == itemData)
                SendMessageA(Item(id), CB_SETCURSEL, i, 0);
        SendMessageA(m_hDialog, WM_COMMAND, MAKEWPARAM(id, notification), reinterpret_cast<LPARAM>(Item(id)));
    }
    // Waits until the dialog has ended.
    bool Ended()
    {
        // True only if the thread ends within 30 seconds.
        return WaitForSingleObject(m_hThread, 30000) == WAIT_OBJECT_0;
    }
    // Waits until the dialog has ended (null) or a message box with the caption shows on its thread.
    HWND WaitForEndOrBox(const char* caption)
    {
        // Polls every 25 ms for up to 120 seconds. Null means the thread ended or the time ran
        // out.
        const DWORD start = GetTickCount();
        while (WaitForSingleObject(m_hThread, 25) == WAIT_TIMEOUT && GetTickCount() - start < 120000)
        {
            BoxSearch search = {caption, m_hDialog, nullptr};
            EnumThreadWindows(m_dwThreadId, FindBox, reinterpret_cast<LPARAM>(&search));
            if (search.found)
                return search.found;
        }
        return nullptr;
    }
    // Public so tests can read the dialog's lists and counts while it runs and after it ends.
    CSettingsDlg m_Dialog;

private:
    struct BoxSearch
    {
        const char* caption;
        HWND dialog;
        HWND found;
    };
    // Callback for EnumThreadWindows: returning TRUE skips a window. Returning FALSE stops the
    // search once a visible dialog-class window other than the settings dialog has the wanted
    // caption.
    static BOOL CALLBACK FindBox(HWND window, LPARAM context)
    {
        auto* search = reinterpret_cast<BoxSearch*>(context);
        char className[32] = {};
        GetClassNameA(window, className, sizeof(className));
        if (window == search->dialog || strcmp(className, "#32770") != 0 || !IsWindowVisible(window) ||
            WindowText(window) != search->caption)
            return TRUE;
        search->found = window;
        return FALSE;
    }
    // Takes the first window of the standard dialog class found on the thread and stops the
    // enumeration there.
    static BOOL CALLBACK FindDialog(HWND window, LPARAM found)
    {
        char className[32] = {};
        GetClassNameA(window, className, sizeof(className));
        if (strcmp(className, "#32770") == 0)
        {
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
        }
        return TRUE;
    }
    static DWORD WINAPI ThreadProc(void* context)
    {
        // COM is initialized on the dialog's thread for the length of the run and released after
        // it.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        static_cast<DialogRun*>(context)->m_Dialog.Run(nullptr);
        CoUninitialize();
        return 0;
    }

    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    HWND m_hDialog = nullptr;
};

// Adapters and modes that Wine cannot show, for the dialog's Direct3D.
struct FakeAdapter
{
    // The defaults describe a 32-bit 1280x1024 desktop with no modes listed, hardware vertex
    // processing, a group of one and two accepted depth formats. Tests fill in modes and change
    // fields per adapter.
    const char* description = "Fake Adapter";
    D3DDISPLAYMODE desktop = {1280, 1024, 60, D3DFMT_X8R8G8B8};
    std::map<D3DFORMAT, std::vector<D3DDISPLAYMODE>> modes;
    bool hardwareVertexProcessing = true;
    bool deviceTypeRefused = false;
    UINT adaptersInGroup = 1;
    std::vector<D3DFORMAT> depthFormats = {D3DFMT_D24S8, D3DFMT_D16};
};

// Release never frees the object: it lives on the test's stack, and the count is only kept.
class FakeDirect3D : public IDirect3D9
{
public:
    std::vector<FakeAdapter> m_Adapters;
    std::vector<UINT> m_MonitorsAsked;
    std::vector<D3DFORMAT> m_ModeFormatsAsked;

    // No other interface is offered.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_nRefs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_nRefs; }
    HRESULT STDMETHODCALLTYPE RegisterSoftwareDevice(void*) override { return E_NOTIMPL; }
    UINT STDMETHODCALLTYPE GetAdapterCount() override { return static_cast<UINT>(m_Adapters.size()); }
    HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT a, DWORD, D3DADAPTER_IDENTIFIER9* id) override
    {
        if (a >= m_Adapters.size())
            return D3DERR_INVALIDCALL;
        memset(id, 0, sizeof(*id));
        lstrcpynA(id->Description, m_Adapters[a].description, sizeof(id->Description));
        // Every adapter reports the same vendor id.
        id->VendorId = 0x10DE;
        return S_OK;
    }
    UINT STDMETHODCALLTYPE GetAdapterModeCount(UINT a, D3DFORMAT f) override
    {
        // Each format asked about is recorded, also for adapters out of range.
        m_ModeFormatsAsked.push_back(f);
        if (a >= m_Adapters.size() || !m_Adapters[a].modes.count(f))
            return 0;
        // count() was checked first, so operator[] here never inserts a format.
        return static_cast<UINT>(m_Adapters[a].modes[f].size());
    }
    HRESULT STDMETHODCALLTYPE EnumAdapterModes(UINT a, D3DFORMAT f, UINT m, D3DDISPLAYMODE* mode) override
    {
        if (a >= m_Adapters.size() || !m_Adapters[a].modes.count(f) || m >= m_Adapters[a].modes[f].size())
            return D3DERR_INVALIDCALL;
        *mode = m_Adapters[a].modes[f][m];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAdapterDisplayMode(UINT a, D3DDISPLAYMODE* mode) override
    {
        if (a >= m_Adapters.size())
            return D3DERR_INVALIDCALL;
        *mode = m_Adapters[a].desktop;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceType(UINT a, D3DDEVTYPE, D3DFORMAT, D3DFORMAT, BOOL) override
    {
        // An adapter with deviceTypeRefused fails every device-type check. The dialog then leaves
        // it out, as the mode-list test shows.
        return a < m_Adapters.size() && !m_Adapters[a].deviceTypeRefused ? S_OK : D3DERR_NOTAVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceFormat(UINT a, D3DDEVTYPE, D3DFORMAT, DWORD, D3DRESOURCETYPE,
                                                D3DFORMAT f) override
    {
        // Both depth checks go through DepthFormat, so an adapter with an empty depthFormats list
        // passes neither.
        return DepthFormat(a, f);
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceMultiSampleType(UINT, D3DDEVTYPE, D3DFORMAT, BOOL, D3DMULTISAMPLE_TYPE,
                                                         DWORD*) override
    {
        // Multisampling and format conversion are never available.
        return D3DERR_NOTAVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE CheckDepthStencilMatch(UINT a, D3DDEVTYPE, D3DFORMAT, D3DFORMAT, D3DFORMAT f) override
    {
        return DepthFormat(a, f);
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceFormatConversion(UINT, D3DDEVTYPE, D3DFORMAT, D3DFORMAT) override
    {
        return D3DERR_NOTAVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT a, D3DDEVTYPE, D3DCAPS9* caps) override
    {
        // caps is zeroed before the range check, so it is defined even for an invalid adapter.
        memset(caps, 0, sizeof(*caps));
        if (a >= m_Adapters.size())
            return D3DERR_INVALIDCALL;
        // This flag is the capability the mode lists reflect: the adapters with it show behavior
        // 0x40, the one without it 0x20.
        caps->DevCaps = m_Adapters[a].hardwareVertexProcessing ? D3DDEVCAPS_HWTRANSFORMANDLIGHT : 0;
        caps->NumberOfAdaptersInGroup = m_Adapters[a].adaptersInGroup;
        caps->PixelShaderVersion = D3DPS_VERSION(2, 0);
        caps->Caps2 = D3DCAPS2_FULLSCREENGAMMA;
        return S_OK;
    }
    // Every adapter shows on the one monitor Wine has.
    HMONITOR STDMETHODCALLTYPE GetAdapterMonitor(UINT a) override
    {
        // Each index asked about is recorded, in call order.
        m_MonitorsAsked.push_back(a);
        return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    }
    HRESULT STDMETHODCALLTYPE CreateDevice(UINT, D3DDEVTYPE, HWND, DWORD, D3DPRESENT_PARAMETERS*,
                                           IDirect3DDevice9**) override
    {
        // No device is ever created; the tests only exercise enumeration.
        return D3DERR_NOTAVAILABLE;
    }

private:
    // Returns S_OK when f is among the adapter's accepted depth formats and D3DERR_NOTAVAILABLE
    // otherwise. An adapter out of range gives D3DERR_INVALIDCALL.
    HRESULT DepthFormat(UINT a, D3DFORMAT f)
    {
        if (a >= m_Adapters.size())
            return D3DERR_INVALIDCALL;
        const std::vector<D3DFORMAT>& accepted = m_Adapters[a].depthFormats;
        return std::find(accepted.begin(), accepted.end(), f) != accepted.end() ? S_OK : D3DERR_NOTAVAILABLE;
    }
    ULONG m_nRefs = 1;
};

// Set only while a FakeDirect3DScope lives; CreateFakeDirect3D dereferences it.
FakeDirect3D* g_pFakeDirect3D = nullptr;

IDirect3D9* WINAPI CreateFakeDirect3D(UINT)
{
    // The SDK version argument is ignored. Each call adds a reference before handing out the same
    // object.
    g_pFakeDirect3D->AddRef();
    return g_pFakeDirect3D;
}

// Puts the stand-in in place of Direct3D for the life of the object.
class FakeDirect3DScope
{
public:
    // Scopes do not nest: the destructor restores Direct3DCreate9, not whatever pointer was set on
    // entry.
    explicit FakeDirect3DScope(FakeDirect3D& fake)
    {
        g_pFakeDirect3D = &fake;
        CSettingsDlg::s_pCreateDirect3D = &CreateFakeDirect3D;
    }
    ~FakeDirect3DScope()
    {
        CSettingsDlg::s_pCreateDirect3D = &Direct3DCreate9;
        g_pFakeDirect3D = nullptr;
    }
};

D3DDISPLAYMODE Mode(UINT width, UINT height, D3DFORMAT format, UINT refresh = 60)
{
    // The braces follow D3DDISPLAYMODE's member order (width, height, refresh rate, format), so
    // refresh goes third although it is the last parameter.
    return D3DDISPLAYMODE{width, height, refresh, format};
}

std::string ComboText(HWND combo, LRESULT index)
{
    // Entries are read into a 256-byte buffer.
    char text[256] = {};
    SendMessageA(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text));
    return text;
}

std::vector<std::string> ComboTexts(HWND combo)
{
    std::vector<std::string> texts;
    const LRESULT count = SendMessageA(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i)
        texts.push_back(ComboText(combo, i));
    return texts;
}

LRESULT SelectedData(HWND combo)
{
    const LRESULT selection = SendMessageA(combo, CB_GETCURSEL, 0, 0);
    // CB_ERR when nothing is selected, otherwise the selected entry's item data.
    return selection == CB_ERR ? CB_ERR : SendMessageA(combo, CB_GETITEMDATA, selection, 0);
}

class SettingsDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearProductKey();
        // ICC_BAR_CLASSES registers the trackbar class used by the dialog's sliders.
        INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES};
        InitCommonControlsEx(&controls);
    }
    void TearDown() override
    {
        ClearProductKey();
        // English is selected again because g_Languages is global and some tests switch it.
        g_Languages.SelectLanguage("en");
    }

    void KeepScreenshot(HWND dialog, const char* fileName)
    {
        // Forces a full repaint of the dialog and its children and waits, so the captured pixels
        // show the current controls.
        RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
        Sleep(300);
        int width = 0, height = 0;
        std::vector<DWORD> pixels = ReadWindowPixels(dialog, width, height);
        ASSERT_GT(width, 0);
        SavePng(fileName, pixels, width, height);
    }
};
} // namespace

TEST(SettingsDefaultsTest, DefaultsByAdapter)
{
    // Rows that differ in one input show its effect. For vendor 0x10DE with shader 30, 512 MB
    // gives quality 4 with the desktop resolution, 256 gives 3, 128 gives 2 without it, and 8
    // gives 1 with format 23. Memory below 16 MB gives format 23 in every row, and all-zero input
    // gives quality 0 at 800x600.
    const struct
    {
        DWORD vendor, shader, megabytes;
        int quality, desktop, width, height, format;
    } cases[] = {
        {0x10DE, 30, 512, 4, 1, 1024, 768, 22},
        {0x10DE, 30, 256, 3, 1, 1024, 768, 22},
        {0x1002, 20, 257, 4, 1, 1024, 768, 22},
        {0x10DE, 30, 128, 2, 0, 1024, 768, 22},
        {0x10DE, 14, 65, 2, 0, 1024, 768, 22},
        {0x1002, 14, 64, 1, 0, 1024, 768, 22},
        {0x8086, 20, 128, 1, 0, 800, 600, 22},
        {0x8086, 20, 64, 0, 0, 800, 600, 22},
        {0x8086, 13, 512, 0, 0, 800, 600, 22},
        {0x1002, 13, 512, 0, 0, 800, 600, 22},
        {0x10DE, 30, 8, 1, 0, 1024, 768, 23},
        {0x8086, 20, 15, 0, 0, 800, 600, 23},
        {0, 0, 0, 0, 0, 800, 600, 23},
    };
    for (const auto& c : cases)
    {
        SettingsNode settings;
        // The settings checked after the mode must take the same values in every row.
        SetDefaultSettingsFor(settings, c.vendor, c.shader, c.megabytes);
        const std::string label = std::to_string(c.vendor) + "/" + std::to_string(c.shader) + "/" +
                                  std::to_string(c.megabytes);
        EXPECT_EQ(settings.Get("GraphicsQuality").GetInt(), c.quality) << label;
        EXPECT_EQ(settings.Get("UseDesktopRes").GetInt(), c.desktop) << label;
        EXPECT_EQ(settings.Get("ModeWidth").GetInt(), c.width) << label;
        EXPECT_EQ(settings.Get("ModeHeight").GetInt(), c.height) << label;
        EXPECT_EQ(settings.Get("ModeFormat").GetInt(), c.format) << label;
        EXPECT_EQ(settings.Get("MusicVolumePercentage").GetInt(), 20) << label;
        EXPECT_EQ(settings.Get("SoundsVolumePercentage").GetInt(), 100) << label;
        EXPECT_EQ(settings.Get("MonitorAspectRatio").GetInt(), 4) << label;
        EXPECT_EQ(settings.Get("DisableOnMouseActivate").GetInt(), 1) << label;
        EXPECT_EQ(settings.Get("GammaControl").GetInt(), 50) << label;
        EXPECT_EQ(settings.Get("GraphicsQuality").GetKind(), SettingsValue::KindInt) << label;
    }
}

TEST(SettingsDefaultsTest, GammaLabelsAndWidescreenRule)
{
    // Gamma 0 to 100 maps linearly onto 0.50 to 1.50: 50 reads 1.00, and in the dialog tests 30
    // reads 0.80 and 90 reads 1.40.
    EXPECT_EQ(GammaLabel(50), "Gamma control: 1.00");
    EXPECT_EQ(GammaLabel(0), "Gamma control: 0.50");
    EXPECT_EQ(GammaLabel(100), "Gamma control: 1.50");
    EXPECT_EQ(SoundsVolumeLabel(40), "Sounds volume: 40%");
    EXPECT_EQ(MusicVolumeLabel(0), "Music volume: 0%");
    EXPECT_EQ(GraphicsQualityLabel(2), "Graphics quality: Middle");
    EXPECT_EQ(GraphicsQualityLabel(9), "Graphics quality: Maximal");

    // Widescreen emulation is refused for aspects 2, 3 and 5 at 1280x1024 and allowed for 0 and 1
    // at 1920x1080. For aspect 4 it is allowed only at 1280x1024 and 1024x768 among the sizes
    // tried, and a 0x0 mode is refused.
    const struct
    {
        int aspect;
        UINT width, height;
        bool allowed;
    } cases[] = {
        {0, 1920, 1080, true}, {1, 1920, 1080, true}, {4, 1920, 1080, false}, {4, 1280, 1024, true},
        {4, 1440, 900, false}, {4, 1024, 768, true},  {2, 1280, 1024, false}, {3, 1280, 1024, false},
        {5, 1280, 1024, false}, {4, 0, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsWidescreenEmulationAllowed(c.aspect, c.width, c.height), c.allowed)
            << c.aspect << " " << c.width << "x" << c.height;
}

TEST_F(SettingsDialogTest, InterfaceLanguageFromTheStoredTag)
{
    // Only "3: " followed by a known tag is taken. A missing space, a missing prefix, a trailing
    // space or an unknown tag all give "en".
    const struct
    {
        const char* stored;
        const char* language;
    } cases[] = {{"3: de", "de"}, {"3: fr", "fr"}, {"3: ru", "ru"}, {"3: en", "en"},
                 {"3: es", "en"}, {"3:fr", "en"},  {"fr", "en"},    {"3: fr ", "en"}};
    // With nothing stored, the language is English.
    EXPECT_EQ(GetInterfaceLanguage(), "en");
    for (const auto& c : cases)
    {
        // Each case overwrites the same value, so no case depends on the one before.
        Store("Language", c.stored);
        EXPECT_EQ(GetInterfaceLanguage(), c.language) << c.stored;
    }
}

// "Visit..." goes to the maker's site in the interface language, or to the stored addresses.
TEST_F(SettingsDialogTest, VisitAddressesAreSettingsWithTheMakersSiteAsDefault)
{
    // The query is appended to every address, default or stored.
    const char* const query = "?source=dovenmere&url=settings_more";
    struct TCase
    {
        const char* m_Language;
        const char* m_Name; // the language's setting
        const char* m_Stored; // its stored value, or null
        const char* m_Expected;
    };
    // A stored "3: " with empty text counts as no address, and the language's default is used.
    const TCase cases[] = {
        {"en", "WebSiteAddress", nullptr, "https://quillfern.com/"},
        {"de", "WebSiteAddressDe", nullptr, "https://quillfern.com/de/"},
        {"fr", "WebSiteAddressFr", nullptr, "https://quillfern.com/fr/"},
        {"ru", "WebSiteAddressRu", nullptr, "https://quillfern.com/ru/"},
        {"en", "WebSiteAddress", "3: https://mirror.example/", "https://mirror.example/"},
        {"de", "WebSiteAddressDe", "3: https://mirror.example/de/", "https://mirror.example/de/"},
        {"ru", "WebSiteAddressRu", "3: ", "https://quillfern.com/ru/"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_Language) + " " + (c.m_Stored ? c.m_Stored : "default"));
        // Cleared for each case, so a stored address from the previous case is gone.
        ClearProductKey();
        if (c.m_Stored)
            Store(c.m_Name, c.m_Stored);
        ASSERT_TRUE(g_Languages.SelectLanguage(c.m_Language));
        CSettingsDlg dialog;
        // The address is asked of a dialog whose window was never opened, with settings loaded
        // straight from the key.
        dialog.m_Settings.LoadFromRegistry(HKEY_LOCAL_MACHINE, ProductKey);
        EXPECT_EQ(std::string(c.m_Expected) + query, dialog.GetVisitAddress());
    }
}

TEST_F(SettingsDialogTest, ControlsShowTheStoredSettingsAndOkWritesTheTree)
{
    // DisableOnMouseActivate 0 shows the exit-on-mouse box checked. DisableMusic 1 shows the music
    // box unchecked with its controls disabled, so these boxes show the inverse of the stored
    // values.
    Store("DisableOnMouseActivate", "2: 0");
    Store("DisableMusic", "2: 1");
    Store("UsePlaylist", "2: 1");
    Store("GammaControl", "2: 30");
    Store("MonitorAspectRatio", "2: 1");
    Store("CurMonitor", "2: 5");
    {
        DialogRun run;
        ASSERT_NE(run.Dialog(), nullptr);
        EXPECT_EQ(WindowText(run.Dialog()), "Dovenmere 3D Screensaver 1.0 Configuration");
        EXPECT_TRUE(run.Checked(IDC_EXIT_ON_MOUSE));
        EXPECT_FALSE(run.Checked(IDC_MUSIC));
        for (int id : {IDC_MUSIC_VOLUME, IDC_MUSIC_TEXT, IDC_PLAYLIST, IDC_EDIT_PLAYLIST})
            EXPECT_FALSE(run.Enabled(id)) << id;
        EXPECT_TRUE(run.Checked(IDC_SOUNDS));
        EXPECT_TRUE(run.Enabled(IDC_SOUNDS_VOLUME));
        // Stored gamma 30 puts the slider at 30 and the label at 0.80.
        EXPECT_EQ(WindowText(run.Item(IDC_GAMMA_TEXT)), "Gamma control: 0.80");
        EXPECT_EQ(SendMessageA(run.Item(IDC_GAMMA), TBM_GETPOS, 0, 0), 30);
        EXPECT_EQ(WindowText(run.Item(IDC_MUSIC_TEXT)), "Music volume: 20%");
        // 4:3 keeps widescreen emulation available.
        EXPECT_TRUE(run.Enabled(IDC_WIDESCREEN));
        LRESULT aspect = SendMessageA(run.Item(IDC_ASPECT), CB_GETCURSEL, 0, 0);
        // Stored aspect 1 selects the entry whose data is 1, among six entries.
        EXPECT_EQ(SendMessageA(run.Item(IDC_ASPECT), CB_GETITEMDATA, aspect, 0), 1);
        EXPECT_EQ(SendMessageA(run.Item(IDC_ASPECT), CB_GETCOUNT, 0, 0), 6);
        // One monitor: its combo and the blank-screens box are disabled and hold one entry.
        EXPECT_EQ(SendMessageA(run.Item(IDC_MONITOR), CB_GETCOUNT, 0, 0), 1);
        EXPECT_FALSE(run.Enabled(IDC_MONITOR));
        EXPECT_FALSE(run.Enabled(IDC_BLACK_SCREENS));
        // The mode list runs from the largest width down.
        HWND modes = run.Item(IDC_VIDEO_MODE);
        LRESULT modeCount = SendMessageA(modes, CB_GETCOUNT, 0, 0);
        ASSERT_GE(modeCount, 1);
        char first[64] = {}, last[64] = {};
        SendMessageA(modes, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(first));
        SendMessageA(modes, CB_GETLBTEXT, modeCount - 1, reinterpret_cast<LPARAM>(last));
        // atoi reads the leading width of an entry such as "1280 x 1024".
        EXPECT_GE(atoi(first), atoi(last)) << first << " / " << last;
        EXPECT_GE(atoi(last), 640);
        EXPECT_NE(strstr(first, " x "), nullptr) << first;
        EXPECT_EQ(run.m_Dialog.m_dwNumMonitors, 1u);
        EXPECT_NE(WindowText(run.Item(IDC_MONITOR)), "");
        KeepScreenshot(run.Dialog(), "SettingsDialog_en.png");

        // Each click toggles a box. Exit-on-mouse becomes unchecked, so OK writes
        // DisableOnMouseActivate 1. Music becomes checked, enabling its volume and playlist
        // editing. The playlist box becomes unchecked, which disables editing and writes
        // UsePlaylist 0.
        run.Click(IDC_EXIT_ON_MOUSE);
        run.Click(IDC_MUSIC);
        EXPECT_TRUE(run.Enabled(IDC_MUSIC_VOLUME));
        EXPECT_TRUE(run.Enabled(IDC_EDIT_PLAYLIST));
        run.Click(IDC_PLAYLIST);
        EXPECT_FALSE(run.Enabled(IDC_EDIT_PLAYLIST));
        run.Slide(IDC_SOUNDS_VOLUME, 40);
        EXPECT_EQ(WindowText(run.Item(IDC_SOUNDS_TEXT)), "Sounds volume: 40%");
        run.Slide(IDC_QUALITY, 3);
        EXPECT_EQ(WindowText(run.Item(IDC_QUALITY_TEXT)), "Graphics quality: High");
        // CBN_SELCHANGE alone updates the widescreen box. Aspect 2 disables it, as
        // IsWidescreenEmulationAllowed refuses aspect 2.
        run.Choose(IDC_ASPECT, 2, CBN_SELCHANGE);
        EXPECT_FALSE(run.Enabled(IDC_WIDESCREEN));
        run.Choose(IDC_ASPECT, 2, CBN_SELENDOK);
        // The mode entry is chosen by item data modeCount - 1, and OK then writes a width of at
        // least 640.
        run.Choose(IDC_VIDEO_MODE, modeCount - 1, CBN_SELENDOK);
        run.Click(IDOK);
        EXPECT_TRUE(run.Ended());
    }
    std::map<std::string, std::string> stored = ReadProductKey();
    EXPECT_EQ(stored["DisableOnMouseActivate"], "2: 1");
    EXPECT_EQ(stored["DisableMusic"], "2: 0");
    EXPECT_EQ(stored["UsePlaylist"], "2: 0");
    EXPECT_EQ(stored["SoundsVolumePercentage"], "2: 40");
    EXPECT_EQ(stored["GraphicsQuality"], "2: 3");
    EXPECT_EQ(stored["MonitorAspectRatio"], "2: 2");
    // Gamma, untouched in the dialog, is written back with its stored value.
    EXPECT_EQ(stored["GammaControl"], "2: 30");
    // The stored monitor beyond the list became 0; defaults are written back with the rest.
    EXPECT_EQ(stored["CurMonitor"], "2: 0");
    EXPECT_EQ(stored["EnableMultiMonitorMode"], "2: 1");
    EXPECT_EQ(stored["MusicVolumePercentage"], "2: 20");
    // ModeWidth comes back in the "2: " form.
    EXPECT_EQ(stored["ModeWidth"].rfind("2: ", 0), 0u);
    EXPECT_GE(atoi(stored["ModeWidth"].c_str() + 3), 640);
}

// Damaged stored values show in their ranges, or as their defaults, and OK writes them so: every
// value the reader could not use, of whatever type or form, is replaced in the settings' own form,
// and the next read finds nothing damaged.
TEST_F(SettingsDialogTest, DamagedStoredValuesShowAndAreWrittenInTheirRanges)
{
    // Traced to the written values below: quality 99 shows the top position 4, and a sounds volume
    // too large for an int shows 100. Gamma -500 shows 0, an unreadable music volume shows its
    // default 20, and aspect 9 shows 5. DisableOnMouseActivate -3 is written as 0, leaving the
    // exit box checked.
    Store("GraphicsQuality", "2: 99");
    Store("SoundsVolumePercentage", "2: 0x7fffffffff");
    Store("GammaControl", "2: -500");
    Store("MusicVolumePercentage", "2: garbage");
    Store("MonitorAspectRatio", "2: 9");
    Store("DisableOnMouseActivate", "2: -3");
    Store("HighQualityTextures", "2: ");
    Store("MusicInWallpaper", "3: yes");
    Store("ShowBlackScreens", "5");
    Store("ShowFPS", "");
    Store("UseDesktopRes", "2: 1");
    Store("UseDesktopRes1", "yes");
    // Values of registry types other than a string are planted directly; each comes back below as
    // "2: 0".
    const unsigned long long qword = 1;
    StoreRaw("SoundsInWallpaper", REG_QWORD, &qword, sizeof(qword));
    const DWORD dword = 7;
    StoreRaw("EnableAntialiasing", REG_DWORD, &dword, sizeof(dword));
    StoreRaw("DisableMonitorSleep", REG_BINARY, "\x01", 1);
    {
        DialogRun run;
        ASSERT_NE(run.Dialog(), nullptr);
        const struct
        {
            int slider, label;
            LRESULT position;
            const char* text;
        } shown[] = {
            {IDC_QUALITY, IDC_QUALITY_TEXT, 4, "Graphics quality: Maximal"},
            {IDC_SOUNDS_VOLUME, IDC_SOUNDS_TEXT, 100, "Sounds volume: 100%"},
            {IDC_GAMMA, IDC_GAMMA_TEXT, 0, "Gamma control: 0.50"},
            {IDC_MUSIC_VOLUME, IDC_MUSIC_TEXT, 20, "Music volume: 20%"},
        };
        for (const auto& c : shown)
        {
            EXPECT_EQ(SendMessageA(run.Item(c.slider), TBM_GETPOS, 0, 0), c.position) << c.text;
            EXPECT_EQ(WindowText(run.Item(c.label)), c.text);
        }
        // Stored aspect 9 leaves the combo at the entry with data 5.
        EXPECT_EQ(SelectedData(run.Item(IDC_ASPECT)), 5);
        EXPECT_TRUE(run.Checked(IDC_EXIT_ON_MOUSE));
        EXPECT_TRUE(run.Checked(IDC_BLACK_SCREENS));
        run.Click(IDOK);
        EXPECT_TRUE(run.Ended());
    }
    // Only string values are read back, so a non-string value that survived would be missing from
    // the map and fail its comparison.
    std::map<std::string, std::string> stored = ReadProductKey();
    const std::map<std::string, std::string> written = {
        {"GraphicsQuality", "2: 4"},
        {"SoundsVolumePercentage", "2: 100"},
        {"GammaControl", "2: 0"},
        {"MusicVolumePercentage", "2: 20"},
        {"MonitorAspectRatio", "2: 5"},
        {"DisableOnMouseActivate", "2: 0"},
        // Without a default in the dialog: 0, as the scene program reads them.
        {"HighQualityTextures", "2: 0"},
        {"MusicInWallpaper", "2: 0"},
        {"ShowBlackScreens", "2: 1"},
        {"ShowFPS", "2: 0"},
        // A per-adapter copy takes the plain setting's value, which the scene program used for it.
        {"UseDesktopRes1", "2: 1"},
        {"SoundsInWallpaper", "2: 0"},
        {"EnableAntialiasing", "2: 0"},
        {"DisableMonitorSleep", "2: 0"},
    };
    for (const auto& value : written)
        EXPECT_EQ(stored[value.first], value.second) << value.first;
    // Reading the key again with a warnings list shows that OK left no value the reader rejects.
    SettingsNode again;
    std::vector<std::string> warnings;
    ASSERT_TRUE(again.LoadFromRegistry(HKEY_LOCAL_MACHINE, ProductKey, &warnings));
    EXPECT_EQ(warnings, std::vector<std::string>());
}

TEST_F(SettingsDialogTest, CancelWritesNothing)
{
    Store("GammaControl", "2: 30");
    // before holds the whole key, so any value written on cancel, not only the changed ones, fails
    // the comparison.
    const std::map<std::string, std::string> before = ReadProductKey();
    {
        DialogRun run;
        ASSERT_NE(run.Dialog(), nullptr);
        run.Click(IDC_EXIT_ON_MOUSE);
        run.Slide(IDC_GAMMA, 90);
        EXPECT_EQ(WindowText(run.Item(IDC_GAMMA_TEXT)), "Gamma control: 1.40");
        run.Click(IDCANCEL);
        EXPECT_TRUE(run.Ended());
    }
    EXPECT_EQ(ReadProductKey(), before);
}

// A standard user may not write the machine's key: OK saves into the user's copy without a message,
// and the scene program's next start reads the new values. When the user's copy refuses as well, OK
// shows the registry error and nothing changes. The error shows too when the machine's key takes
// the values but the user's existing copy, which counts first, refuses them: the scene program
// still reads the old values.
TEST_F(SettingsDialogTest, OkWithoutRightsToTheMachineKeySavesTheUsersCopy)
{
    // refused names the hives whose writes fail, and userCopy makes a user copy exist before the
    // run. saved says whether the scene program sees the new values, and machineChanged whether
    // the machine's key changes.
    const struct
    {
        const char* refused;
        bool userCopy;
        bool saved;
        bool machineChanged;
    } cases[] = {{"HKLM", false, true, false}, {"HKLM,HKCU", false, false, false}, {"HKCU", true, false, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.refused) + (c.userCopy ? " with a user copy" : ""));
        ClearProductKey();
        Store("GammaControl", "2: 30");
        Store("DisableOnMouseActivate", "2: 1");
        if (c.userCopy)
            for (const char* name : {"GammaControl", "DisableOnMouseActivate"})
            {
                // The user copy holds the same values as the machine's key, so the old values are
                // known whichever copy is read.
                const std::string value = name[0] == 'G' ? "2: 30" : "2: 1";
                ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueA(HKEY_CURRENT_USER, ProductKey, name, REG_SZ, value.c_str(),
                                                         static_cast<DWORD>(value.size() + 1)));
            }
        const std::map<std::string, std::string> before = ReadProductKey();
        // The refusals hold from here to the end of this case, dialog run included.
        CRefusedWrites refused(c.refused);
        std::string boxText;
        HWND box = nullptr;
        {
            DialogRun run;
            ASSERT_NE(run.Dialog(), nullptr);
            // The dialog's changes turn exit-on-mouse off, so DisableOnMouseActivate becomes 0,
            // and move gamma to 90.
            run.Click(IDC_EXIT_ON_MOUSE);
            run.Slide(IDC_GAMMA, 90);
            // Posted, not sent: the OK handler may show a modal message box. A sent message would
            // keep this thread blocked until the box closed, so the test could never find and
            // close it.
            PostMessageA(run.Dialog(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            box = run.WaitForEndOrBox("Error!");
            if (box)
            {
                char text[512] = {};
                GetDlgItemTextA(box, 0xFFFF, text, sizeof(text));
                boxText = text;
                // Pressing the box's OK lets the dialog's handler go on and the dialog end.
                PostMessageA(box, WM_COMMAND, IDOK, 0);
            }
            EXPECT_TRUE(run.Ended());
        }
        // Only the case with HKCU refused expects the machine's key to change; in the others it
        // must match before.
        if (c.machineChanged)
            EXPECT_NE(ReadProductKey(), before);
        else
            EXPECT_EQ(ReadProductKey(), before);
        // As the scene program reads its settings at start.
        SettingsNode scene;
        ASSERT_TRUE(scene.LoadFromRegistry(HKEY_LOCAL_MACHINE, ProductKey));
        // Saved means no box and the new values: exit-on-mouse off reads as 0 and gamma as 90.
        if (c.saved)
        {
            EXPECT_EQ(box, nullptr) << boxText;
            EXPECT_EQ(scene.Get("DisableOnMouseActivate").GetInt(), 0);
            EXPECT_EQ(scene.Get("GammaControl").GetInt(), 90);
        }
        else
        {
            EXPECT_NE(box, nullptr);
            EXPECT_EQ(boxText, "Error writing to the system registry. Please NOTE: You need to have sufficient "
                               "administrative rights to run this program successfully.");
            EXPECT_EQ(scene.Get("DisableOnMouseActivate").GetInt(), 1);
            EXPECT_EQ(scene.Get("GammaControl").GetInt(), 30);
            HKEY userCopy;
            // When there was no user copy before the run, none may exist after a refused OK.
            if (!c.userCopy)
            {
                EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, ProductKey, 0, KEY_READ, &userCopy), ERROR_SUCCESS);
            }
        }
    }
}

// Russian texts need the ANSI code page 1251: CTest runs this test in a Russian locale.
TEST_F(SettingsDialogTest, RussianInterfaceFromTheStoredLanguage)
{
    // Asserting first stops the test with a hint instead of failing later on garbled texts.
    ASSERT_EQ(1251u, GetACP()) << "the Russian interface needs Wine in the ru_RU.UTF-8 locale "
                                  "(tools/install.sh makes it)";
    Store("Language", "3: ru");
    DialogRun run;
    ASSERT_NE(run.Dialog(), nullptr);
    // The stored "3: ru" selected the language when the dialog started.
    EXPECT_EQ(g_Languages.GetLanguageTag(), "ru");
    // Texts are in code page 1251.
    EXPECT_EQ(WindowText(run.Item(IDCANCEL)), Utf8ToCodepage("Отмена", 1251));
    // Window texts are ANSI, so the expected UTF-8 text is converted to code page 1251 before
    // comparing.
    EXPECT_EQ(WindowText(run.Item(IDC_EXIT_ON_MOUSE)), Utf8ToCodepage("Выход при движении мыши", 1251));
    // The sounds label shows the default volume, 100.
    EXPECT_NE(WindowText(run.Item(IDC_SOUNDS_TEXT)).find("100%"), std::string::npos);
    KeepScreenshot(run.Dialog(), "SettingsDialog_ru.png");
    run.Click(IDCANCEL);
    EXPECT_TRUE(run.Ended());
}

TEST(SettingsDefaultsTest, TranslationsWithOtherConversionsAreNeverFormats)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // A language file is written to the temp directory and loaded in place of the built-in texts.
    const std::string path = std::string(temp) + "HostileLanguages.xml";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Each Var tag is the key text with its format. The gamma translation uses conversions other
    // than the key's "%.2f", while the sounds translation keeps the key's "%.01i%%".
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Root><Languages>"
          "<Language Tag=\"xx\" Codepage=\"1252\" Name=\"Test\"/></Languages>"
          "<TextBlock Tag=\"Hostile\">"
          "<Var Tag=\"Gamma control: %.2f\"><String Lang=\"xx\" Text=\"Gamma %s%s%n\"/></Var>"
          "<Var Tag=\"Sounds volume: %.01i%%\"><String Lang=\"xx\" Text=\"Lautst&#228;rke: %.01i%%\"/></Var>"
          "</TextBlock></Root>",
          file);
    fclose(file);
    g_Languages.LoadLanguages(path, 11);
    // Both the language and the text block must be selected before the labels read the file's
    // texts.
    ASSERT_TRUE(g_Languages.SelectLanguage("xx"));
    ASSERT_TRUE(g_Languages.SelectTextBlock("Hostile"));
    // The hostile translation falls back to the key; a faithful one is used.
    EXPECT_EQ(GammaLabel(50), "Gamma control: 1.00");
    // The translation with the key's conversions is used, its "ä" converted to code page 1252, the
    // language's Codepage.
    EXPECT_EQ(SoundsVolumeLabel(7), Utf8ToCodepage("Lautstärke: 7%", 1252));
    // Loading the empty path and selecting English and the dialog's text block brings back the
    // texts the other tests expect, as the last gamma check shows.
    g_Languages.LoadLanguages("", 11);
    g_Languages.SelectLanguage("en");
    g_Languages.SelectTextBlock("Screensaver Settings Dialog");
    EXPECT_EQ(GammaLabel(50), "Gamma control: 1.00");
    DeleteFileA(path.c_str());
}

TEST(SettingsDisplayModesTest, AdaptersListTheirUsableModesLargestFirst)
{
    FakeDirect3D fake;
    // Plain lists eight 32-bit modes: 1280x1024 at three refresh rates, 1280x960, 800x600,
    // 640x480, and the smaller 320x240 and 640x400.
    FakeAdapter plain;
    plain.description = "Plain Adapter";
    plain.modes[D3DFMT_X8R8G8B8] = {Mode(800, 600, D3DFMT_X8R8G8B8),  Mode(1280, 1024, D3DFMT_X8R8G8B8),
                                    Mode(640, 480, D3DFMT_X8R8G8B8),  Mode(1280, 960, D3DFMT_X8R8G8B8),
                                    Mode(1280, 1024, D3DFMT_X8R8G8B8, 75), Mode(320, 240, D3DFMT_X8R8G8B8),
                                    Mode(640, 400, D3DFMT_X8R8G8B8),  Mode(1280, 1024, D3DFMT_X8R8G8B8, 85)};
    // The 16-bit modes of an adapter that has 32-bit ones are never offered.
    plain.modes[D3DFMT_R5G6B5] = {Mode(1600, 1200, D3DFMT_R5G6B5)};
    FakeAdapter sixteen;
    sixteen.description = "Sixteen-bit Adapter";
    sixteen.desktop = Mode(1024, 768, D3DFMT_R5G6B5);
    sixteen.modes[D3DFMT_R5G6B5] = {Mode(800, 600, D3DFMT_R5G6B5), Mode(1024, 768, D3DFMT_R5G6B5)};
    sixteen.hardwareVertexProcessing = false;
    sixteen.depthFormats = {D3DFMT_D16};
    // Copies of plain that each differ in one field, so leaving one out shows that field's effect.
    FakeAdapter refused = plain;
    refused.description = "Refused Adapter";
    refused.deviceTypeRefused = true;
    FakeAdapter noDepth = plain;
    noDepth.description = "No Depth Adapter";
    noDepth.depthFormats = {};
    FakeAdapter many;
    many.description = "Many Modes Adapter";
    // 130 modes 640 to 769 wide, more than the collection limit.
    for (UINT i = 0; i < 130; ++i)
        many.modes[D3DFMT_X8R8G8B8].push_back(Mode(640 + i, 480, D3DFMT_X8R8G8B8));
    fake.m_Adapters = {plain, refused, sixteen, noDepth, many};
    FakeDirect3DScope scope(fake);

    auto dialog = std::make_unique<CSettingsDlg>();
    // The stored 800x600 32-bit mode must become the first adapter's current mode.
    dialog->m_Settings.Get("CurMonitor") = SettingsValue(0);
    dialog->m_Settings.Get("ModeWidth") = SettingsValue(800);
    dialog->m_Settings.Get("ModeHeight") = SettingsValue(600);
    dialog->m_Settings.Get("ModeFormat") = SettingsValue(static_cast<int>(D3DFMT_X8R8G8B8));
    ASSERT_EQ(dialog->EnumerateAdapters(), S_OK);

    // The adapters without a usable device are left out; the list positions close up.
    ASSERT_EQ(dialog->m_dwNumAdapters, 3u);
    // Refused and No Depth are dropped, so Sixteen-bit moves to position 1 and Many Modes to 2.
    ASSERT_EQ(dialog->m_dwNumMonitors, 3u);
    EXPECT_STREQ(dialog->m_Adapters[0].m_Identifier.Description, "Plain Adapter");
    EXPECT_STREQ(dialog->m_Adapters[1].m_Identifier.Description, "Sixteen-bit Adapter");
    EXPECT_STREQ(dialog->m_Adapters[2].m_Identifier.Description, "Many Modes Adapter");
    for (DWORD i = 0; i < 3; ++i)
        EXPECT_STREQ(dialog->m_Monitors[i].m_strAdapterDescription, dialog->m_Adapters[i].m_Identifier.Description);
    // Monitors are asked by list position.
    EXPECT_EQ(fake.m_MonitorsAsked, (std::vector<UINT>{0, 1, 2}));

    // For plain, the refresh-rate copies of 1280x1024 become one entry and 320x240 and 640x400 are
    // gone. That leaves four modes sorted by width, then height, with behavior 0x40 and the first
    // accepted depth format, D24S8; 800x600 sits at index 2.
    const struct
    {
        UINT width, height;
        D3DFORMAT format;
        DWORD behavior;
        D3DFORMAT depth;
    } plainModes[] = {{1280, 1024, D3DFMT_X8R8G8B8, 0x40, D3DFMT_D24S8},
                      {1280, 960, D3DFMT_X8R8G8B8, 0x40, D3DFMT_D24S8},
                      {800, 600, D3DFMT_X8R8G8B8, 0x40, D3DFMT_D24S8},
                      {640, 480, D3DFMT_X8R8G8B8, 0x40, D3DFMT_D24S8}},
      sixteenModes[] = {{1024, 768, D3DFMT_R5G6B5, 0x20, D3DFMT_D16}, {800, 600, D3DFMT_R5G6B5, 0x20, D3DFMT_D16}};
    const DeviceEntry& first = dialog->m_Adapters[0].m_Devices[0];
    EXPECT_EQ(dialog->m_Adapters[0].m_dwNumDevices, 1u);
    EXPECT_STREQ(first.m_strDesc, "HAL");
    EXPECT_TRUE(first.m_bCanDoWindowed);
    ASSERT_EQ(first.m_dwNumModes, 4u);
    for (DWORD m = 0; m < 4; ++m)
    {
        EXPECT_EQ(first.m_Modes[m].m_nWidth, plainModes[m].width) << m;
        EXPECT_EQ(first.m_Modes[m].m_nHeight, plainModes[m].height) << m;
        EXPECT_EQ(first.m_Modes[m].m_Format, plainModes[m].format) << m;
        EXPECT_EQ(first.m_Modes[m].m_dwBehavior, plainModes[m].behavior) << m;
        EXPECT_EQ(first.m_Modes[m].m_DepthStencilFormat, plainModes[m].depth) << m;
    }
    // The stored mode is the current one.
    EXPECT_EQ(first.m_dwCurrentMode, 2u);
    const DeviceEntry& second = dialog->m_Adapters[1].m_Devices[0];
    // The 16-bit adapter keeps its 16-bit modes, largest first, with behavior 0x20 and D16, its
    // only depth format.
    ASSERT_EQ(second.m_dwNumModes, 2u);
    for (DWORD m = 0; m < 2; ++m)
    {
        EXPECT_EQ(second.m_Modes[m].m_nWidth, sixteenModes[m].width) << m;
        EXPECT_EQ(second.m_Modes[m].m_Format, sixteenModes[m].format) << m;
        EXPECT_EQ(second.m_Modes[m].m_dwBehavior, sixteenModes[m].behavior) << m;
        EXPECT_EQ(second.m_Modes[m].m_DepthStencilFormat, sixteenModes[m].depth) << m;
    }
    // At most 100 modes are collected; the widest of them come first.
    const DeviceEntry& third = dialog->m_Adapters[2].m_Devices[0];
    // Modes are collected in enumeration order until 100 are held (640 to 739 wide) and only then
    // sorted. So 739 comes first, 640 last, and the wider modes beyond were never seen.
    ASSERT_EQ(third.m_dwNumModes, 100u);
    EXPECT_EQ(third.m_Modes[0].m_nWidth, 739u);
    EXPECT_EQ(third.m_Modes[99].m_nWidth, 640u);
    // A stored monitor inside the list stays.
    EXPECT_EQ(dialog->m_Settings.Get("CurMonitor").GetInt(), 0);
}

TEST(SettingsDisplayModesTest, ListsStopAtTheirFixedSizes)
{
    FakeDirect3D fake;
    FakeAdapter adapter;
    adapter.modes[D3DFMT_X8R8G8B8] = {Mode(1024, 768, D3DFMT_X8R8G8B8)};
    // Twelve identical usable adapters, more than the lists hold.
    fake.m_Adapters.assign(12, adapter);
    FakeDirect3DScope scope(fake);
    auto dialog = std::make_unique<CSettingsDlg>();
    dialog->m_Settings.Get("CurMonitor") = SettingsValue(8);
    ASSERT_EQ(dialog->EnumerateAdapters(), S_OK);
    EXPECT_EQ(dialog->m_dwNumMonitors, static_cast<DWORD>(MaxMonitors));
    EXPECT_EQ(dialog->m_dwNumAdapters, static_cast<DWORD>(MaxMonitors));
    // A stored monitor of 8 is kept with the lists full.
    EXPECT_EQ(dialog->m_Settings.Get("CurMonitor").GetInt(), 8);

    // No usable adapter: a failure, the stored monitor untouched.
    fake.m_Adapters.assign(2, FakeAdapter());
    // A default FakeAdapter lists no modes, so neither adapter is usable. EnumerateAdapters fails
    // without touching CurMonitor.
    auto empty = std::make_unique<CSettingsDlg>();
    empty->m_Settings.Get("CurMonitor") = SettingsValue(3);
    EXPECT_EQ(empty->EnumerateAdapters(), E_FAIL);
    EXPECT_EQ(empty->m_dwNumAdapters, 0u);
    EXPECT_EQ(empty->m_Settings.Get("CurMonitor").GetInt(), 3);
}

TEST(SettingsDisplayModesTest, MonitorNamesComeFromTheActiveDisplayDevice)
{
    // In these cases the model id is the text between the first and second backslash, or to the
    // end when there is no second one. An id without a backslash gives an empty text.
    const struct
    {
        const wchar_t* id;
        const wchar_t* model;
    } cases[] = {{L"MONITOR\\DEL4064\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001", L"DEL4064"},
                 {L"MONITOR\\Default_Monitor", L"Default_Monitor"},
                 {L"DISPLAY\\ABC1234\\5&1a2b3c&0&UID4352", L"ABC1234"},
                 {L"MONITOR", L""},
                 {L"", L""}};
    for (const auto& c : cases)
    {
        const std::wstring model = ExtractMonitorModelId(c.id);
        EXPECT_TRUE(model == c.model) << c.id;
    }

    // The real monitor: its name is the active display device's friendly name or device text, never the
    // GDI device name of the monitor.
    FakeDirect3D fake;
    FakeAdapter adapter;
    adapter.modes[D3DFMT_X8R8G8B8] = {Mode(1024, 768, D3DFMT_X8R8G8B8)};
    fake.m_Adapters = {adapter};
    FakeDirect3DScope scope(fake);
    auto dialog = std::make_unique<CSettingsDlg>();
    ASSERT_EQ(dialog->EnumerateAdapters(), S_OK);
    // The primary monitor's GDI name is looked up, and its display devices are walked until an
    // active one is found.
    MONITORINFOEXA info = {};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
    DISPLAY_DEVICEA display = {};
    display.cb = sizeof(display);
    bool active = false;
    for (DWORD i = 0; !active && EnumDisplayDevicesA(info.szDevice, i, &display, 0); ++i)
        active = (display.StateFlags & DISPLAY_DEVICE_ACTIVE) != 0;
    const MonitorEntry& monitor = dialog->m_Monitors[0];
    if (active)
    {
        const std::string friendly = GetMonitorFriendlyName(display);
        // The expected name is the device's friendly name, or its device text when that name is
        // empty. Without an active device, the GDI name is expected.
        EXPECT_EQ(std::string(monitor.m_strName), friendly.empty() ? std::string(display.DeviceString) : friendly);
        EXPECT_NE(std::string(monitor.m_strName), std::string(info.szDevice));
    }
    else
        EXPECT_EQ(std::string(monitor.m_strName), std::string(info.szDevice));
    // Only the sizes are compared, not the position.
    EXPECT_EQ(monitor.m_nRight - monitor.m_nLeft, info.rcMonitor.right - info.rcMonitor.left);
    EXPECT_EQ(monitor.m_nBottom - monitor.m_nTop, info.rcMonitor.bottom - info.rcMonitor.top);
    EXPECT_EQ(monitor.m_nAdapter, -1);
}

TEST_F(SettingsDialogTest, VideoMemoryIsAskedForTheStoredMonitor)
{
    FakeDirect3D fake;
    fake.m_Adapters.assign(3, FakeAdapter());
    FakeDirect3DScope scope(fake);
    // A stored CurMonitor inside the three adapters asks that adapter for video memory. A missing
    // value, one out of range, a negative one or "2" without a number all ask adapter 0.
    const struct
    {
        const char* stored;
        UINT adapter;
    } cases[] = {{nullptr, 0}, {"2: 2", 2}, {"2: 3", 0}, {"2: -1", 0}, {"2", 0}};
    for (const auto& c : cases)
    {
        ClearProductKey();
        if (c.stored)
            Store("CurMonitor", c.stored);
        // Cleared so that only this call's question is compared.
        fake.m_MonitorsAsked.clear();
        GetAdapterVideoMemory();
        EXPECT_EQ(fake.m_MonitorsAsked, std::vector<UINT>{c.adapter}) << (c.stored ? c.stored : "none");
    }
}

TEST_F(SettingsDialogTest, TwoMonitorsOfOneGroupOfferTheMultiMonitorEntries)
{
    FakeDirect3D fake;
    FakeAdapter left;
    left.description = "Left Head";
    // Both heads report a group of two, so the dialog offers multi-monitor entries. The fake maps
    // both to the same monitor, so every entry carries one name.
    left.adaptersInGroup = 2;
    left.desktop = Mode(1280, 1024, D3DFMT_X8R8G8B8);
    left.modes[D3DFMT_X8R8G8B8] = {Mode(1024, 768, D3DFMT_X8R8G8B8), Mode(1280, 1024, D3DFMT_X8R8G8B8),
                                   Mode(800, 600, D3DFMT_X8R8G8B8)};
    FakeAdapter right = left;
    right.description = "Right Head";
    right.desktop = Mode(1600, 1200, D3DFMT_X8R8G8B8);
    right.modes[D3DFMT_X8R8G8B8] = {Mode(1600, 1200, D3DFMT_X8R8G8B8), Mode(1024, 768, D3DFMT_X8R8G8B8)};
    fake.m_Adapters = {left, right};
    FakeDirect3DScope scope(fake);
    // A stored mode that the first adapter does not list selects its largest one.
    Store("ModeWidth", "2: 1152");
    // The stored 1152x864 is not in the first head's list.
    Store("ModeHeight", "2: 864");
    Store("ModeFormat", "2: 22");
    Store("UseDesktopRes", "2: 0");
    Store("ShowBlackScreens", "2: 1");
    Store("EnableMultiMonitorMode", "2: 0");
    {
        DialogRun run;
        ASSERT_NE(run.Dialog(), nullptr);
        HWND monitors = run.Item(IDC_MONITOR);
        HWND modes = run.Item(IDC_VIDEO_MODE);
        const std::string name = run.m_Dialog.m_Monitors[0].m_strName;
        const std::vector<std::string> expected = {name, name, "Multi-monitor: " + name + " master",
                                                   "Multi-monitor: " + name + " master"};
        EXPECT_EQ(ComboTexts(monitors), expected);
        // The single-monitor entries carry data 0 and 1, the multi-monitor ones 1000 and 1001.
        const LRESULT data[] = {0, 1, 1000, 1001};
        for (LRESULT i = 0; i < 4; ++i)
            EXPECT_EQ(SendMessageA(monitors, CB_GETITEMDATA, i, 0), data[i]) << i;
        EXPECT_TRUE(run.Enabled(IDC_MONITOR));
        EXPECT_TRUE(run.Enabled(IDC_BLACK_SCREENS));
        EXPECT_TRUE(run.Checked(IDC_BLACK_SCREENS));
        EXPECT_EQ(SelectedData(monitors), 0);
        // The first head's modes, largest first, with the largest selected because the stored mode
        // is missing.
        EXPECT_EQ(ComboTexts(modes), (std::vector<std::string>{"1280 x 1024", "1024 x 768", "800 x 600"}));
        EXPECT_EQ(SelectedData(modes), 0);
        EXPECT_TRUE(run.Enabled(IDC_VIDEO_MODE));

        // The second monitor as master: its own modes; the blank-screens box is off.
        run.Choose(IDC_MONITOR, 1001, CBN_SELENDOK);
        EXPECT_FALSE(run.Enabled(IDC_BLACK_SCREENS));
        EXPECT_EQ(ComboTexts(modes), (std::vector<std::string>{"1600 x 1200", "1024 x 768"}));
        // Its mode is stored under its own names.
        run.Choose(IDC_VIDEO_MODE, 1, CBN_SELENDOK);
        // The desktop's own mode, chosen for the second monitor, selects its desktop size.
        run.Click(IDC_USE_DESKTOP);
        // With the desktop mode on, the mode combo is disabled and its selection moves to data 0,
        // the second head's 1600x1200 desktop.
        EXPECT_FALSE(run.Enabled(IDC_VIDEO_MODE));
        EXPECT_EQ(SelectedData(modes), 0);
        run.Click(IDC_USE_DESKTOP);
        EXPECT_TRUE(run.Enabled(IDC_VIDEO_MODE));
        // Turning it off brings back 1024x768, chosen before.
        EXPECT_EQ(SelectedData(modes), 1);
        // A third click turns it on again, and that value is kept for the second monitor.
        run.Click(IDC_USE_DESKTOP);
        // Back to the first monitor alone: its modes, with the plain names' values.
        run.Choose(IDC_MONITOR, 0, CBN_SELENDOK);
        EXPECT_TRUE(run.Enabled(IDC_BLACK_SCREENS));
        EXPECT_EQ(ComboTexts(modes), (std::vector<std::string>{"1280 x 1024", "1024 x 768", "800 x 600"}));
        EXPECT_TRUE(run.Enabled(IDC_VIDEO_MODE));
        EXPECT_FALSE(run.Checked(IDC_USE_DESKTOP));
        run.Choose(IDC_MONITOR, 1001, CBN_SELENDOK);
        // The per-monitor value holds for the second monitor.
        EXPECT_TRUE(run.Checked(IDC_USE_DESKTOP));
        EXPECT_FALSE(run.Enabled(IDC_VIDEO_MODE));
        run.Click(IDOK);
        EXPECT_TRUE(run.Ended());
    }
    std::map<std::string, std::string> stored = ReadProductKey();
    EXPECT_EQ(stored["EnableMultiMonitorMode"], "2: 1");
    EXPECT_EQ(stored["CurMonitor"], "2: 1");
    // Choices for the second monitor are stored under names ending in 1, while the plain names
    // keep theirs. UseDesktopRes stays 0, and the unlisted 1152 width is written back unchanged.
    EXPECT_EQ(stored["ModeWidth1"], "2: 1024");
    EXPECT_EQ(stored["ModeHeight1"], "2: 768");
    EXPECT_EQ(stored["ModeFormat1"], "2: 22");
    EXPECT_EQ(stored["UseDesktopRes1"], "2: 1");
    EXPECT_EQ(stored["UseDesktopRes"], "2: 0");
    EXPECT_EQ(stored["ModeWidth"], "2: 1152");
}

TEST_F(SettingsDialogTest, StoredMultiMonitorChoiceAndDesktopModeAreShown)
{
    FakeDirect3D fake;
    FakeAdapter head;
    head.adaptersInGroup = 2;
    head.desktop = Mode(1024, 768, D3DFMT_X8R8G8B8);
    head.modes[D3DFMT_X8R8G8B8] = {Mode(1280, 1024, D3DFMT_X8R8G8B8), Mode(1024, 768, D3DFMT_X8R8G8B8)};
    // Two identical heads with a 1024x768 desktop, which lists second after 1280x1024.
    fake.m_Adapters = {head, head};
    FakeDirect3DScope scope(fake);
    Store("CurMonitor", "2: 1");
    Store("EnableMultiMonitorMode", "2: 1");
    Store("UseDesktopRes", "2: 1");
    DialogRun run;
    ASSERT_NE(run.Dialog(), nullptr);
    // Stored CurMonitor 1 with multi-monitor mode selects entry data 1001.
    EXPECT_EQ(SelectedData(run.Item(IDC_MONITOR)), 1001);
    EXPECT_FALSE(run.Enabled(IDC_BLACK_SCREENS));
    // The per-monitor value is missing: the plain one holds; the desktop mode is selected.
    EXPECT_TRUE(run.Checked(IDC_USE_DESKTOP));
    EXPECT_FALSE(run.Enabled(IDC_VIDEO_MODE));
    // The desktop's 1024x768 is the entry with data 1.
    EXPECT_EQ(SelectedData(run.Item(IDC_VIDEO_MODE)), 1);
    run.Click(IDCANCEL);
    EXPECT_TRUE(run.Ended());
}

// At the display's scale (tools/high-dpi-tests.sh runs this again at 144 dpi, 150 %) every control
// lies inside the dialog's client area, and the title bar's icons have the scale's icon sizes.
TEST_F(SettingsDialogTest, EveryControlLiesInsideTheClientAreaAtTheDisplaysScale)
{
    const UINT dpi = GetDpiForSystem();
    // When set, the environment variable must match the system DPI, so a run meant for a scale
    // fails instead of passing at another.
    if (const char* expected = getenv("DOVENMERE_TEST_DPI"))
    {
        ASSERT_EQ(static_cast<UINT>(atoi(expected)), dpi) << "the Wine prefix runs at another DPI";
    }
    DialogRun run;
    HWND dialog = run.Dialog();
    ASSERT_NE(dialog, nullptr);
    RECT client = {};
    GetClientRect(dialog, &client);
    // The client corners are turned into screen coordinates, the ones GetWindowRect gives for each
    // control.
    MapWindowPoints(dialog, nullptr, reinterpret_cast<POINT*>(&client), 2);

    struct TSearch
    {
        RECT client;
        int controls;
        std::vector<std::string> outside;
    } search = {client, 0, {}};
    EnumChildWindows(
        dialog,
        [](HWND control, LPARAM parameter) -> BOOL {
            TSearch* search = reinterpret_cast<TSearch*>(parameter);
            // Hidden controls are neither counted nor checked.
            if (!IsWindowVisible(control))
                return TRUE;
            ++search->controls;
            RECT rc = {};
            GetWindowRect(control, &rc);
            const RECT& client = search->client;
            // A control outside the client area is listed with its id, text and rectangle.
            if (rc.left < client.left || rc.top < client.top || rc.right > client.right || rc.bottom > client.bottom)
                search->outside.push_back(std::to_string(GetDlgCtrlID(control)) + " \"" + WindowText(control) +
                                          "\" " + std::to_string(rc.left) + "," + std::to_string(rc.top) + "-" +
                                          std::to_string(rc.right) + "," + std::to_string(rc.bottom));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    // Requiring more than 20 visible controls catches a search that found almost nothing.
    EXPECT_GT(search.controls, 20);
    for (const std::string& control : search.outside)
        ADD_FAILURE() << "outside the client area " << client.left << "," << client.top << "-" << client.right
                      << "," << client.bottom << ": " << control;

    const struct
    {
        WPARAM m_Which;
        int m_nMetric;
    } icons[] = {{ICON_BIG, SM_CXICON}, {ICON_SMALL, SM_CXSMICON}};
    for (const auto& icon : icons)
    {
        SCOPED_TRACE(icon.m_Which == ICON_BIG ? "big icon" : "small icon");
        HICON handle = reinterpret_cast<HICON>(SendMessageA(dialog, WM_GETICON, icon.m_Which, 0));
        ASSERT_NE(handle, nullptr);
        // Each icon's width must match its metric at the system DPI.
        EXPECT_EQ(IconSize(handle).cx, GetSystemMetricsForDpi(icon.m_nMetric, dpi));
    }
    // The file name carries the DPI, so runs at different scales keep separate pictures.
    KeepScreenshot(dialog, ("SettingsDialog" + std::to_string(dpi) + "dpi.png").c_str());
}
