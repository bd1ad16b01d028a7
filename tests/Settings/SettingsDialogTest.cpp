#include "ScreenSaverProgram.h"
#include "SettingsDialog.h"
#include "SettingsResources.h"

#include "ScreenCapture.h"

#include "Engine/Languages.h"
#include "Engine/SystemHelpers.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{
// The product key is emptied before and after each test that touches it.
void ClearProductKey()
{
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, ProductKey);
}

void Store(const char* name, const char* value)
{
    ASSERT_EQ(WriteRegistryString(HKEY_LOCAL_MACHINE, ProductKey, name, value, true), S_OK);
}

std::map<std::string, std::string> ReadProductKey()
{
    std::map<std::string, std::string> values;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ProductKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return values;
    for (DWORD i = 0;; ++i)
    {
        char name[256];
        BYTE data[1024];
        DWORD nameLength = sizeof(name), dataLength = sizeof(data) - 1, type = 0;
        if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS)
            break;
        data[dataLength] = 0;
        if (type == REG_SZ)
            values[name] = reinterpret_cast<char*>(data);
    }
    RegCloseKey(key);
    return values;
}

std::string WindowText(HWND window)
{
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
        m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, &m_dwThreadId);
        for (int i = 0; i < 1600 && !m_hDialog; ++i)
        {
            Sleep(25);
            EnumThreadWindows(m_dwThreadId, FindDialog, reinterpret_cast<LPARAM>(&m_hDialog));
        }
        // The window exists before WM_INITDIALOG has run: a message answered by the dialog's
        // thread means its message loop is running, so the dialog is set up.
        DWORD_PTR answer = 0;
        if (m_hDialog)
            SendMessageTimeoutA(m_hDialog, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer);
        // Let it finish painting.
        Sleep(500);
    }
    ~DialogRun()
    {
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
    void Slide(int id, int position)
    {
        SendMessageA(Item(id), TBM_SETPOS, TRUE, position);
        SendMessageA(m_hDialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, position), reinterpret_cast<LPARAM>(Item(id)));
    }
    void Choose(int id, LRESULT itemData, WORD notification)
    {
        LRESULT count = SendMessageA(Item(id), CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i)
            if (SendMessageA(Item(id), CB_GETITEMDATA, i, 0) == itemData)
                SendMessageA(Item(id), CB_SETCURSEL, i, 0);
        SendMessageA(m_hDialog, WM_COMMAND, MAKEWPARAM(id, notification), reinterpret_cast<LPARAM>(Item(id)));
    }
    // Waits until the dialog has ended.
    bool Ended()
    {
        return WaitForSingleObject(m_hThread, 30000) == WAIT_OBJECT_0;
    }
    CSettingsDlg m_Dialog;

private:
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
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        static_cast<DialogRun*>(context)->m_Dialog.Run(nullptr);
        CoUninitialize();
        return 0;
    }

    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    HWND m_hDialog = nullptr;
};

class SettingsDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearProductKey();
        INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES};
        InitCommonControlsEx(&controls);
    }
    void TearDown() override
    {
        ClearProductKey();
        g_Languages.SelectLanguage("en");
    }

    void KeepScreenshot(HWND dialog, const char* fileName)
    {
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
    EXPECT_EQ(GammaLabel(50), "Gamma control: 1.00");
    EXPECT_EQ(GammaLabel(0), "Gamma control: 0.50");
    EXPECT_EQ(GammaLabel(100), "Gamma control: 1.50");
    EXPECT_EQ(SoundsVolumeLabel(40), "Sounds volume: 40%");
    EXPECT_EQ(MusicVolumeLabel(0), "Music volume: 0%");
    EXPECT_EQ(GraphicsQualityLabel(2), "Graphics quality: Middle");
    EXPECT_EQ(GraphicsQualityLabel(9), "Graphics quality: Maximal");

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
    const struct
    {
        const char* stored;
        const char* language;
    } cases[] = {{"3: de", "de"}, {"3: fr", "fr"}, {"3: ru", "ru"}, {"3: en", "en"},
                 {"3: es", "en"}, {"3:fr", "en"},  {"fr", "en"},    {"3: fr ", "en"}};
    EXPECT_EQ(GetInterfaceLanguage(), "en");
    for (const auto& c : cases)
    {
        Store("Language", c.stored);
        EXPECT_EQ(GetInterfaceLanguage(), c.language) << c.stored;
    }
}

TEST_F(SettingsDialogTest, ControlsShowTheStoredSettingsAndOkWritesTheTree)
{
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
        EXPECT_EQ(WindowText(run.Item(IDC_GAMMA_TEXT)), "Gamma control: 0.80");
        EXPECT_EQ(SendMessageA(run.Item(IDC_GAMMA), TBM_GETPOS, 0, 0), 30);
        EXPECT_EQ(WindowText(run.Item(IDC_MUSIC_TEXT)), "Music volume: 20%");
        // 4:3 keeps widescreen emulation available.
        EXPECT_TRUE(run.Enabled(IDC_WIDESCREEN));
        LRESULT aspect = SendMessageA(run.Item(IDC_ASPECT), CB_GETCURSEL, 0, 0);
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
        EXPECT_GE(atoi(first), atoi(last)) << first << " / " << last;
        EXPECT_GE(atoi(last), 640);
        EXPECT_NE(strstr(first, " x "), nullptr) << first;
        EXPECT_EQ(run.m_Dialog.m_dwNumMonitors, 1u);
        EXPECT_NE(WindowText(run.Item(IDC_MONITOR)), "");
        KeepScreenshot(run.Dialog(), "SettingsDialog_en.png");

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
        run.Choose(IDC_ASPECT, 2, CBN_SELCHANGE);
        EXPECT_FALSE(run.Enabled(IDC_WIDESCREEN));
        run.Choose(IDC_ASPECT, 2, CBN_SELENDOK);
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
    EXPECT_EQ(stored["GammaControl"], "2: 30");
    // The stored monitor beyond the list became 0; defaults are written back with the rest.
    EXPECT_EQ(stored["CurMonitor"], "2: 0");
    EXPECT_EQ(stored["EnableMultiMonitorMode"], "2: 1");
    EXPECT_EQ(stored["MusicVolumePercentage"], "2: 20");
    EXPECT_EQ(stored["ModeWidth"].rfind("2: ", 0), 0u);
    EXPECT_GE(atoi(stored["ModeWidth"].c_str() + 3), 640);
}

TEST_F(SettingsDialogTest, CancelWritesNothing)
{
    Store("GammaControl", "2: 30");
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

// Russian texts need the ANSI code page 1251: CTest runs this test again in a Russian locale.
TEST_F(SettingsDialogTest, RussianInterfaceFromTheStoredLanguage)
{
    if (GetACP() != 1251)
        GTEST_SKIP() << "ANSI code page " << GetACP();
    Store("Language", "3: ru");
    DialogRun run;
    ASSERT_NE(run.Dialog(), nullptr);
    EXPECT_EQ(g_Languages.GetLanguageTag(), "ru");
    // Texts are in code page 1251.
    EXPECT_EQ(WindowText(run.Item(IDCANCEL)), Utf8ToCodepage("Отмена", 1251));
    EXPECT_EQ(WindowText(run.Item(IDC_EXIT_ON_MOUSE)), Utf8ToCodepage("Выход при движении мыши", 1251));
    EXPECT_NE(WindowText(run.Item(IDC_SOUNDS_TEXT)).find("100%"), std::string::npos);
    KeepScreenshot(run.Dialog(), "SettingsDialog_ru.png");
    run.Click(IDCANCEL);
    EXPECT_TRUE(run.Ended());
}

TEST(SettingsDefaultsTest, TranslationsWithOtherConversionsAreNeverFormats)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string path = std::string(temp) + "HostileLanguages.xml";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Root><Languages>"
          "<Language Tag=\"xx\" Codepage=\"1252\" Name=\"Test\"/></Languages>"
          "<TextBlock Tag=\"Hostile\">"
          "<Var Tag=\"Gamma control: %.2f\"><String Lang=\"xx\" Text=\"Gamma %s%s%n\"/></Var>"
          "<Var Tag=\"Sounds volume: %.01i%%\"><String Lang=\"xx\" Text=\"Lautst&#228;rke: %.01i%%\"/></Var>"
          "</TextBlock></Root>",
          file);
    fclose(file);
    g_Languages.LoadLanguages(path, 11);
    ASSERT_TRUE(g_Languages.SelectLanguage("xx"));
    ASSERT_TRUE(g_Languages.SelectTextBlock("Hostile"));
    // The hostile translation falls back to the key; a faithful one is used.
    EXPECT_EQ(GammaLabel(50), "Gamma control: 1.00");
    EXPECT_EQ(SoundsVolumeLabel(7), Utf8ToCodepage("Lautstärke: 7%", 1252));
    g_Languages.LoadLanguages("", 11);
    g_Languages.SelectLanguage("en");
    g_Languages.SelectTextBlock("Screensaver Settings Dialog");
    EXPECT_EQ(GammaLabel(50), "Gamma control: 1.00");
    DeleteFileA(path.c_str());
}
