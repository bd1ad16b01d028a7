// The playlist editor driven under Wine, with the file chooser replaced, and
// the stored list read back the way the scene program reads it.
#include "PlaylistDialog.h"
#include "ScreenSaverProgram.h"
#include "SettingsDialog.h"
#include "SettingsResources.h"

#include "ModalDialogThread.h"

#include "Engine/Languages.h"
#include "Engine/SystemHelpers.h"
#include "Engine/TextLineList.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
const char* const RunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// What the replaced chooser answers and what it was asked.
struct ChooserScript
{
    // When false, FakeChooser answers as a cancelled chooser and copies nothing back.
    bool m_bChoose = false;
    // Copied as it stands into the caller's file buffer, so a multi-selection keeps its zero
    // separators and closing double zero.
    std::vector<char> m_Files; // the buffer's contents, zeros included
    // Index of the first file name within m_Files, handed back to the dialog as nFileOffset.
    WORD m_nFileOffset = 0;
    // Counts chooser calls since SetUp reset the script.
    int m_nCalls = 0;
    // A shallow copy of the request: its pointers lead into the dialog's own buffers, so the tests
    // read only its owner and numeric fields.
    OPENFILENAMEA m_Asked = {};
    // The filter split at each zero, so descriptions and patterns alternate: even indexes
    // describe, odd indexes list the patterns.
    std::vector<std::string> m_Filter;
    // "<null>" marks a request that named no default extension.
    std::string m_strDefaultExtension;
} g_Chooser;

// Stands in for the system open-file chooser through CPlaylistDlg::s_pChooseFiles: it records
// every request, then either refuses like a cancel or writes the scripted answer into the caller's
// buffer.
BOOL WINAPI FakeChooser(LPOPENFILENAMEA choice)
{
    ++g_Chooser.m_nCalls;
    g_Chooser.m_Asked = *choice;
    g_Chooser.m_Filter.clear();
    // The filter is a run of zero-terminated strings closed by an empty one; stepping strlen + 1
    // walks them, so "A\0*.a\0\0" yields "A" and then "*.a".
    for (const char* p = choice->lpstrFilter; p && *p; p += strlen(p) + 1)
        g_Chooser.m_Filter.push_back(p);
    g_Chooser.m_strDefaultExtension = choice->lpstrDefExt ? choice->lpstrDefExt : "<null>";
    // An answer longer than the caller's buffer is refused rather than copied past its end; for
    // this ANSI request nMaxFile counts bytes.
    if (!g_Chooser.m_bChoose || g_Chooser.m_Files.size() > choice->nMaxFile)
        return FALSE;
    // The zeros are copied too, so the dialog sees either one full path or a folder followed by
    // names, the two shapes the real chooser returns.
    memcpy(choice->lpstrFile, g_Chooser.m_Files.data(), g_Chooser.m_Files.size());
    choice->nFileOffset = g_Chooser.m_nFileOffset;
    return TRUE;
}

// The chooser's answer for one file.
void ChooseOne(const std::string& path)
{
    g_Chooser.m_bChoose = true;
    g_Chooser.m_Files.assign(path.begin(), path.end());
    g_Chooser.m_Files.push_back(0);
    // The offset points just past the last backslash, so for "C:\t\a.ogg" it is 5; a path without
    // a backslash makes rfind return npos, and npos + 1 wraps to 0, the whole string.
    g_Chooser.m_nFileOffset = static_cast<WORD>(path.rfind('\\') + 1);
}

// The chooser's answer for several files of one folder.
void ChooseSeveral(const std::string& folder, const std::vector<std::string>& names)
{
    g_Chooser.m_bChoose = true;
    g_Chooser.m_Files.assign(folder.begin(), folder.end());
    g_Chooser.m_Files.push_back(0);
    // With several files the folder stands alone, and the offset points one past its zero at the
    // first name: for folder "C:\t" it is 5.
    g_Chooser.m_nFileOffset = static_cast<WORD>(folder.size() + 1);
    for (const std::string& name : names)
    {
        g_Chooser.m_Files.insert(g_Chooser.m_Files.end(), name.begin(), name.end());
        g_Chooser.m_Files.push_back(0);
    }
    // This extra zero ends the list, giving the double zero a multi-selection buffer closes with.
    g_Chooser.m_Files.push_back(0);
}

void StorePlaylist(const std::string& text)
{
    // Writes the value directly, as an earlier session would have saved it.
    ASSERT_EQ(WriteRegistryString(HKEY_LOCAL_MACHINE, ProductKey, "PlayList", text, true), S_OK);
}

// The raw stored value, or "<missing>".
std::string StoredPlaylist()
{
    std::string text;
    // Any failed read, not only an absent value, comes back as "<missing>", so an empty stored
    // string stays distinguishable.
    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, ProductKey, "PlayList", text, true)))
        return "<missing>";
    return text;
}

// The stored list as the scene program takes it: lines naming existing files, in order.
std::vector<std::string> PlaylistAsTheSceneReadsIt()
{
    TextLineList lines;
    lines.AddExistingFiles("", StoredPlaylist());
    std::vector<std::string> paths;
    // Copied into plain strings so the result compares directly with the editor's items.
    for (int i = 0; i < lines.GetCount(); ++i)
        paths.push_back(lines.GetLine(i));
    return paths;
}

// Builds the stored form, each path followed by a newline including the last: {"x", "y"} gives
// "x\ny\n" and an empty list gives "".
std::string Joined(const std::vector<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths)
        text += path + "\n";
    return text;
}

// Each test starts from a removed product key, a fresh chooser script and five small files in a
// folder of its own, and TearDown undoes all three.
class PlaylistDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Removing the whole key first keeps a value left by an earlier test or run out of the
        // editor's list.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ProductKey);
        // The list view and bar classes must be registered before the dialog template can create
        // its controls.
        INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES | ICC_LISTVIEW_CLASSES};
        InitCommonControlsEx(&controls);
        // A fresh script resets the call count and leaves the chooser cancelling until a test
        // scripts an answer.
        g_Chooser = ChooserScript();
        CPlaylistDlg::s_pChooseFiles = &FakeChooser;

        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        // The process id in the name keeps concurrent test processes out of each other's files.
        m_strFolder = std::string(temp) + "PlaylistDialogTest_" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(m_strFolder.c_str(), nullptr);
        // Only their existence matters: the editor and the scene's reading both drop names of
        // missing files.
        for (const char* name : {"a.ogg", "b.mp3", "c.wav", "d.flac", "e.mid"})
            WriteFile(name, "sound");
    }
    void TearDown() override
    {
        // Restored first so no later code reaches FakeChooser after this fixture is gone.
        CPlaylistDlg::s_pChooseFiles = &GetOpenFileNameA;
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ProductKey);
        for (const std::string& file : m_Files)
            DeleteFileA(file.c_str());
        // Only files recorded by WriteFile are deleted, so the folder is removed only if nothing
        // else was left in it.
        RemoveDirectoryA(m_strFolder.c_str());
    }

    std::string Path(const char* name) const { return m_strFolder + "\\" + name; }
    void WriteFile(const char* name, const std::string& text)
    {
        FILE* file = fopen(Path(name).c_str(), "wb");
        ASSERT_NE(file, nullptr) << Path(name);
        fputs(text.c_str(), file);
        fclose(file);
        // Recorded only after a successful open, because a failed ASSERT_NE returns from this
        // helper before the push.
        m_Files.push_back(Path(name));
    }

    static HWND List(HWND dialog) { return GetDlgItem(dialog, IDC_PLAYLIST_LIST); }
    static std::vector<std::string> Items(HWND dialog)
    {
        std::vector<std::string> items;
        const LRESULT count = SendMessageA(List(dialog), LVM_GETITEMCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i)
        {
            // Room for two MAX_PATH paths; a longer item text is cut to fit the buffer.
            char text[MAX_PATH * 2] = {};
            LVITEMA item = {};
            item.iSubItem = 0;
            item.pszText = text;
            item.cchTextMax = sizeof(text);
            SendMessageA(List(dialog), LVM_GETITEMTEXTA, i, reinterpret_cast<LPARAM>(&item));
            items.push_back(text);
        }
        return items;
    }
    // Only sets selection and never clears any; indexes refer to the list as it stands at the
    // call.
    static void Select(HWND dialog, std::initializer_list<int> indexes)
    {
        for (int index : indexes)
        {
            LVITEMA item = {};
            item.stateMask = LVIS_SELECTED;
            item.state = LVIS_SELECTED;
            SendMessageA(List(dialog), LVM_SETITEMSTATE, index, reinterpret_cast<LPARAM>(&item));
        }
    }
    // Sent, so the click's command has been handled when this returns; a handler that opens a
    // modal box would block here, which is why the failed-write test posts its OK instead.
    static void Click(HWND dialog, int id) { SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

    // The editor alone on its thread.
    static ModalDialogThread* OpenEditor(SettingsNode& settings, const std::string& keyName = ProductName)
    {
        return new ModalDialogThread([&settings, keyName] {
            CPlaylistDlg dialog(keyName, settings);
            dialog.DoModal(IDD_PLAYLIST, nullptr, 0);
        });
    }

    std::string m_strFolder;
    std::vector<std::string> m_Files;
};
} // namespace

TEST_F(PlaylistDialogTest, OpensTranslatedWithTheExistingStoredFilesAndAsksTheChooserForAudioFiles)
{
    // Missing files, comments and empty lines vanish.
    StorePlaylist(Path("a.ogg") + "\n# comment\n\n" + Path("missing.ogg") + "\n" + Path("b.mp3") + "\n");
    SettingsNode settings;
    std::unique_ptr<ModalDialogThread> run(OpenEditor(settings));
    HWND dialog = run->Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(ModalDialogThread::WindowText(dialog), "Playlist");
    EXPECT_EQ(ModalDialogThread::WindowText(GetDlgItem(dialog, IDC_PLAYLIST_ADD)), "Add...");
    EXPECT_EQ(Items(dialog), (std::vector<std::string>{Path("a.ogg"), Path("b.mp3")}));
    const LONG style = GetWindowLongA(List(dialog), GWL_STYLE);
    EXPECT_EQ(style & LVS_TYPEMASK, LVS_REPORT);
    // Multi-selection must stay allowed: the removal tests select two items, and a
    // single-selection list would keep only the last.
    EXPECT_EQ(style & LVS_SINGLESEL, 0);
    EXPECT_NE(style & LVS_NOCOLUMNHEADER, 0);
    EXPECT_NE(GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);

    // Cancelling the chooser changes nothing.
    Click(dialog, IDC_PLAYLIST_ADD);
    ASSERT_EQ(g_Chooser.m_nCalls, 1);
    EXPECT_EQ(Items(dialog).size(), 2u);
    const OPENFILENAMEA& asked = g_Chooser.m_Asked;
    EXPECT_EQ(asked.hwndOwner, dialog);
    // The flag word is compared whole, so any flag added or dropped fails here.
    EXPECT_EQ(asked.Flags, 0x81A00u);
    EXPECT_EQ(asked.nMaxFile, 65535u);
    EXPECT_EQ(asked.nMaxFileTitle, 261u);
    EXPECT_EQ(asked.nFilterIndex, 1u);
    EXPECT_EQ(g_Chooser.m_strDefaultExtension, "*.*");
    // Twenty strings make ten description and pattern pairs; only the first, second and last pairs
    // are checked by text.
    ASSERT_EQ(g_Chooser.m_Filter.size(), 20u);
    EXPECT_EQ(g_Chooser.m_Filter[0], "All supported files (*.m3u,*.pls;*.mp3;*.wma;*.aac;*.ogg;*.m4a;*.flac;*.wav;*.mid)");
    EXPECT_EQ(g_Chooser.m_Filter[1], "*.m3u;*.pls;*.mp3;*.wma;*.aac;*.ogg;*.m4a;*.flac;*.wav;*.mid");
    EXPECT_EQ(g_Chooser.m_Filter[2], "Playlist Files (*.m3u,*.pls)");
    EXPECT_EQ(g_Chooser.m_Filter[18], "MIDI File (*.mid)");
    EXPECT_EQ(g_Chooser.m_Filter[19], "*.mid");

    Click(dialog, IDCANCEL);
    EXPECT_TRUE(run->Ended());
    // Cancel keeps the stored text as it was.
    EXPECT_EQ(StoredPlaylist(), Path("a.ogg") + "\n# comment\n\n" + Path("missing.ogg") + "\n" + Path("b.mp3") + "\n");
}

TEST_F(PlaylistDialogTest, AddedFilesAndLowerCaseM3uEntriesAreStoredAsTheSceneReadsThem)
{
    // A playlist: a name relative to its folder, an absolute name, a comment, a missing file.
    const std::string playlist = "# mine\na.ogg\n" + Path("c.wav") + "\nmissing.ogg\n\n";
    WriteFile("list.m3u", playlist);
    // Both hold the same text, so the two additions below differ only in the case of the
    // extension.
    WriteFile("LIST.M3U", playlist);

    SettingsNode settings;
    std::unique_ptr<ModalDialogThread> run(OpenEditor(settings));
    HWND dialog = run->Dialog();
    ASSERT_NE(dialog, nullptr);
    std::vector<std::string> expected;

    // Three files of one folder: joined with one backslash, also when the folder ends with one.
    ChooseSeveral(m_strFolder, {"a.ogg", "b.mp3", "d.flac"});
    Click(dialog, IDC_PLAYLIST_ADD);
    expected.insert(expected.end(), {Path("a.ogg"), Path("b.mp3"), Path("d.flac")});
    EXPECT_EQ(Items(dialog), expected);
    ChooseSeveral(m_strFolder + "\\", {"e.mid", "a.ogg"});
    Click(dialog, IDC_PLAYLIST_ADD);
    expected.insert(expected.end(), {Path("e.mid"), Path("a.ogg")});
    EXPECT_EQ(Items(dialog), expected);

    // A lower-case m3u adds the files it names; an upper-case M3U is one entry.
    ChooseOne(Path("list.m3u"));
    Click(dialog, IDC_PLAYLIST_ADD);
    // The relative "a.ogg" comes out joined to the playlist's folder, the absolute c.wav stays as
    // written, and the comment, the missing file and the empty line are dropped; a.ogg is now
    // listed three times, as duplicates are kept.
    expected.insert(expected.end(), {Path("a.ogg"), Path("c.wav")});
    EXPECT_EQ(Items(dialog), expected);
    ChooseOne(Path("LIST.M3U"));
    Click(dialog, IDC_PLAYLIST_ADD);
    // Added as a plain entry naming the playlist file itself.
    expected.push_back(Path("LIST.M3U"));
    EXPECT_EQ(Items(dialog), expected);
    // An unreadable playlist adds nothing.
    ChooseOne(Path("gone.m3u"));
    Click(dialog, IDC_PLAYLIST_ADD);
    EXPECT_EQ(Items(dialog), expected);

    Click(dialog, IDOK);
    EXPECT_TRUE(run->Ended());
    // Stored exactly as Joined builds it, and the scene's reading gives back the same list.
    EXPECT_EQ(StoredPlaylist(), Joined(expected));
    EXPECT_EQ(PlaylistAsTheSceneReadsIt(), expected);
}

TEST_F(PlaylistDialogTest, RemovingAndReaddingReordersTheStoredList)
{
    const std::vector<std::string> stored = {Path("a.ogg"), Path("b.mp3"), Path("c.wav"), Path("d.flac"),
                                             Path("e.mid")};
    StorePlaylist(Joined(stored));
    SettingsNode settings;
    std::unique_ptr<ModalDialogThread> run(OpenEditor(settings));
    HWND dialog = run->Dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(Items(dialog), stored);

    // Nothing selected: nothing removed.
    Click(dialog, IDC_PLAYLIST_REMOVE);
    EXPECT_EQ(Items(dialog), stored);
    // Two separated entries, then two neighbours.
    Select(dialog, {1, 3});
    Click(dialog, IDC_PLAYLIST_REMOVE);
    EXPECT_EQ(Items(dialog), (std::vector<std::string>{Path("a.ogg"), Path("c.wav"), Path("e.mid")}));
    // Indexes follow the shrunken list: 0 and 1 are now a.ogg and c.wav.
    Select(dialog, {0, 1});
    Click(dialog, IDC_PLAYLIST_REMOVE);
    EXPECT_EQ(Items(dialog), (std::vector<std::string>{Path("e.mid")}));
    // Adding them back puts them at the end: the list is now in a new order.
    ChooseSeveral(m_strFolder, {"c.wav", "a.ogg"});
    Click(dialog, IDC_PLAYLIST_ADD);
    const std::vector<std::string> reordered = {Path("e.mid"), Path("c.wav"), Path("a.ogg")};
    EXPECT_EQ(Items(dialog), reordered);

    Click(dialog, IDOK);
    EXPECT_TRUE(run->Ended());
    EXPECT_EQ(StoredPlaylist(), Joined(reordered));
    EXPECT_EQ(PlaylistAsTheSceneReadsIt(), reordered);

    // Opened again, the editor shows the same order.
    std::unique_ptr<ModalDialogThread> again(OpenEditor(settings));
    ASSERT_NE(again->Dialog(), nullptr);
    EXPECT_EQ(Items(again->Dialog()), reordered);
    Click(again->Dialog(), IDCANCEL);
    EXPECT_TRUE(again->Ended());
}

TEST_F(PlaylistDialogTest, OkStoresAnEmptyListAsEmptyTextWhileCancelAndCloseStoreNothing)
{
    const struct
    {
        const char* m_szName;
        UINT m_nMessage;
        WPARAM m_wParam;
        // "<kept>" means the value stored before opening must be unchanged.
        const char* m_szStored;
    } closings[] = {
        {"OK", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), ""},
        {"Cancel", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), "<kept>"},
        {"close", WM_CLOSE, 0, "<kept>"},
    };
    for (const auto& closing : closings)
    {
        SCOPED_TRACE(closing.m_szName);
        const std::string before = Path("a.ogg") + "\n";
        StorePlaylist(before);
        SettingsNode settings;
        std::unique_ptr<ModalDialogThread> run(OpenEditor(settings));
        HWND dialog = run->Dialog();
        ASSERT_NE(dialog, nullptr);
        Select(dialog, {0});
        Click(dialog, IDC_PLAYLIST_REMOVE);
        EXPECT_TRUE(Items(dialog).empty());
        // Sent to the dialog directly, so the close message takes the same route as the two button
        // commands.
        SendMessageA(dialog, closing.m_nMessage, closing.m_wParam, 0);
        EXPECT_TRUE(run->Ended());
        // For OK the empty list is stored as "", not deleted, since a deleted value would read as
        // "<missing>".
        EXPECT_EQ(StoredPlaylist(), std::string(closing.m_szStored) == "<kept>" ? before : closing.m_szStored);
    }
}

TEST_F(PlaylistDialogTest, AFailedWriteIsReportedAndTheEditorStillCloses)
{
    // A key name longer than the registry allows cannot be created.
    const std::string keyName(300, 'k');
    SettingsNode settings;
    std::unique_ptr<ModalDialogThread> run(OpenEditor(settings, keyName));
    HWND dialog = run->Dialog();
    ASSERT_NE(dialog, nullptr);
    ChooseOne(Path("a.ogg"));
    Click(dialog, IDC_PLAYLIST_ADD);
    // Posted, because the failed write shows a modal box on the editor's thread and a sent message
    // would not return until it closed.
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);

    // The error box is found by its caption, waiting up to 20 seconds.
    HWND box = run->WaitForDialog("Error!", 20000);
    ASSERT_NE(box, nullptr);
    std::string text;
    // The message text is gathered from all static children, so the check does not depend on which
    // one holds it.
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    {
        char className[32] = {};
        GetClassNameA(child, className, sizeof(className));
        if (lstrcmpiA(className, "Static") == 0)
            text += ModalDialogThread::WindowText(child);
    }
    EXPECT_NE(text.find("Error writing to the system registry."), std::string::npos) << text;
    // Dismissing the box lets the editor finish closing.
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(run->Ended());
    std::string stored;
    // Nothing was stored under the key the long name would have made.
    EXPECT_TRUE(FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, PlaylistKey(keyName).c_str(), "PlayList", stored, true)));
}

TEST_F(PlaylistDialogTest, TheSettingsDialogOpensTheEditorWhoseListStaysStoredAfterCancel)
{
    // With this stored value the settings dialog is expected to enable its playlist button, which
    // the next assertion requires.
    ASSERT_EQ(WriteRegistryString(HKEY_LOCAL_MACHINE, ProductKey, "UsePlaylist", "2: 1", true), S_OK);
    CSettingsDlg settingsDialog;
    ModalDialogThread run([&settingsDialog] { settingsDialog.Run(nullptr); });
    ASSERT_NE(run.Dialog(), nullptr);
    HWND button = GetDlgItem(run.Dialog(), IDC_EDIT_PLAYLIST);
    ASSERT_TRUE(IsWindowEnabled(button));
    // Posted: the editor runs its own modal loop on the dialog's thread.
    PostMessageA(run.Dialog(), WM_COMMAND, MAKEWPARAM(IDC_EDIT_PLAYLIST, BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
    // The editor is located by its caption once its own modal loop has created it.
    HWND editor = run.WaitForDialog("Playlist", 20000);
    ASSERT_NE(editor, nullptr);
    ChooseSeveral(m_strFolder, {"b.mp3", "a.ogg"});
    Click(editor, IDC_PLAYLIST_ADD);
    Click(editor, IDOK);
    // Its thread destroys it after the click; on a busy machine that can take seconds.
    const DWORD start = GetTickCount();
    while (IsWindow(editor) && GetTickCount() - start < 60000)
        Sleep(25);
    EXPECT_FALSE(IsWindow(editor));
    // Cancelling the settings dialog after the editor's OK must leave the playlist the editor
    // already stored.
    SendMessageA(run.Dialog(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_TRUE(run.Ended());
    EXPECT_EQ(StoredPlaylist(), Joined({Path("b.mp3"), Path("a.ogg")}));
    // The settings themselves were not written.
    std::string gamma;
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, ProductKey, "GammaControl", gamma, true), E_FAIL);
}

TEST_F(PlaylistDialogTest, UncheckingRunAtStartDeletesTheRunValue)
{
    // A value under the startup key stands for an earlier choice to run at start.
    ASSERT_EQ(WriteRegistryString(HKEY_CURRENT_USER, RunKey, "QuillfernAnimatedWallpaper", "\"C:\\x.exe\" /w", true),
              S_OK);
    CSettingsDlg settingsDialog;
    ModalDialogThread run([&settingsDialog] { settingsDialog.Run(nullptr); });
    ASSERT_NE(run.Dialog(), nullptr);
    // The template has no such box: its command reads as unchecked.
    SendMessageA(run.Dialog(), WM_COMMAND, MAKEWPARAM(IDC_RUN_AT_START, BN_CLICKED), 0);
    std::string value;
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, RunKey, "QuillfernAnimatedWallpaper", value, true), E_FAIL)
        << value;
    // Unchecking again with no value left is no failure: no error box blocks the dialog.
    SendMessageA(run.Dialog(), WM_COMMAND, MAKEWPARAM(IDC_RUN_AT_START, BN_CLICKED), 0);
    SendMessageA(run.Dialog(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_TRUE(run.Ended());
}
