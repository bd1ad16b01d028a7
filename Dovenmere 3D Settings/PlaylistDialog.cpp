/*
 * Edits the playlist stored as the "PlayList" registry string. On init the dialog reads the stored
 * list into a one-column list view. Add and Remove change it through a file chooser or by deleting
 * the selected rows. OK writes the joined list back. The list view and m_Paths are kept in the
 * same order, so a row index in the control is also the index of its path; in the shown code
 * InsertItem and OnRemove are the only places that change both. ProcessWindowMessage routes dialog
 * messages to the handlers, and s_pChooseFiles can be replaced to change what OnAdd calls to pick
 * files.
 */
#include "PlaylistDialog.h"

#include "SettingsDialog.h"
#include "SettingsResources.h"

#include "Engine/Languages.h"
#include "Engine/SystemHelpers.h"

#include <commctrl.h>

#include <vector>

namespace
{
// Capacity handed to the chooser for the chosen path or paths; OnAdd's vector gets one byte more
// as a guard.
const DWORD FileBufferSize = 65535;
// Capacity of the chooser's file-title buffer, in characters.
const DWORD FileTitleSize = 261;
} // namespace

// The system open dialog is the default; OnAdd calls whatever this points to.
CPlaylistDlg::FileChooser CPlaylistDlg::s_pChooseFiles = &GetOpenFileNameA;

// Prefixes the maker's software key to the name and is used under HKEY_LOCAL_MACHINE, so the
// dialog's reads and writes go to one key per product.
std::string PlaylistKey(const std::string& keyName)
{
    return "Software\\Quillfern\\" + keyName;
}

// The settings node is held by reference, so it must outlive the dialog.
CPlaylistDlg::CPlaylistDlg(const std::string& keyName, SettingsNode& settings)
    : m_strKeyName(keyName)
    , m_Settings(settings)
{
}

void CPlaylistDlg::OnFinalMessage(HWND)
{
}

void CPlaylistDlg::InsertItem(const std::string& path)
{
    // The item goes where its path goes: the list view and the paths keep one order.
    LVITEMA item = {};
    item.mask = LVIF_TEXT;
    // The row index is the path count before the add, so every new row goes at the end, matching
    // m_Paths.Add below.
    item.iItem = m_Paths.GetCount();
    // LVITEMA takes a non-const text pointer, although the insert only reads it here.
    item.pszText = const_cast<char*>(path.c_str());
    SendMessageA(m_hList, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    // The path is appended after the row is inserted, so the count used as the index above was
    // still the old one.
    m_Paths.Add(path);
}

BOOL CPlaylistDlg::OnInitDialog()
{
    // InsertItem and OnRemove use this handle, so it must be set before the stored entries are
    // inserted below.
    m_hList = GetDlgItem(m_hWnd, IDC_PLAYLIST_LIST);

    // The heading is padded with 98 spaces so that its measured width, not only the word, sets how
    // wide the column starts.
    std::string heading = "FileName" + std::string(98, ' ');
    LVCOLUMNA column = {};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    column.fmt = LVCFMT_LEFT;
    // Column width is the padded heading's pixel width plus a 15-pixel margin.
    column.cx = static_cast<int>(SendMessageA(m_hList, LVM_GETSTRINGWIDTHA, 0,
                                              reinterpret_cast<LPARAM>(heading.c_str()))) + 15;
    column.pszText = &heading[0];
    SendMessageA(m_hList, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));

    std::string stored;
    ReadRegistryString(HKEY_LOCAL_MACHINE, PlaylistKey(m_strKeyName).c_str(), "PlayList", stored, true);
    TextLineList existing;
    // Each line that TextLineList keeps from the stored text becomes one row, in stored order.
    existing.AddExistingFiles("", stored);
    for (int i = 0; i < existing.GetCount(); ++i)
        InsertItem(existing.GetLine(i));

    // Uses the settings dialog's text block, so both dialogs share their translations.
    g_Languages.SelectTextBlock("Screensaver Settings Dialog");
    g_Languages.TranslateWindow(m_hWnd);
    // TRUE lets the dialog manager set the default keyboard focus.
    return TRUE;
}

void CPlaylistDlg::AddEntry(const std::string& path)
{
    // Only the last three characters are compared, case-sensitively: "mix.m3u" is expanded, while
    // "MIX.M3U" and "mix.pls" are added as single entries.
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, "m3u") == 0)
    {
        TextLineList entries;
        // Each line of the playlist becomes an entry through InsertItem, not AddEntry, so a
        // playlist named inside it is not expanded again.
        entries.ReadTextLines(path);
        for (int i = 0; i < entries.GetCount(); ++i)
            InsertItem(entries.GetLine(i));
        return;
    }
    InsertItem(path);
}

void CPlaylistDlg::OnAdd()
{
    // Pairs of shown text and pattern, each ended by a zero, the list by a second zero.
    std::string filter;
    auto addFilter = [&filter](const std::string& text, const char* pattern) {
        filter += text;
        filter += '\0';
        filter += pattern;
        filter += '\0';
    };
    // nFilterIndex 1 below selects this first pair, because filter indexes start at 1.
    addFilter(g_Languages.Translate("All supported files") +
                  " (*.m3u,*.pls;*.mp3;*.wma;*.aac;*.ogg;*.m4a;*.flac;*.wav;*.mid)",
              "*.m3u;*.pls;*.mp3;*.wma;*.aac;*.ogg;*.m4a;*.flac;*.wav;*.mid");
    addFilter(g_Languages.Translate("Playlist Files") + " (*.m3u,*.pls)", "*.m3u;*.pls");
    addFilter("MP3 (*.mp3)", "*.mp3");
    addFilter("Windows Media Audio (*.wma)", "*.wma");
    addFilter("Advanced Audio Coding (*.aac)", "*.aac");
    addFilter("Ogg Vorbis (*.ogg)", "*.ogg");
    addFilter("Advanced Audio Coding (*.m4a)", "*.m4a");
    addFilter("FLAC (*.flac)", "*.flac");
    addFilter("Windows Audio File (*.wav)", "*.wav");
    addFilter("MIDI File (*.mid)", "*.mid");
    // This extra zero ends the list; std::string keeps embedded zeros, and c_str adds one more
    // after it.
    filter += '\0';

    // One byte beyond nMaxFile acts as a guard, so the name scan below always meets a zero.
    std::vector<char> files(FileBufferSize + 1, 0);
    std::vector<char> title(FileTitleSize, 0);
    OPENFILENAMEA choice = {};
    choice.lStructSize = sizeof(choice);
    choice.hwndOwner = m_hWnd;
    choice.lpstrFilter = filter.c_str();
    choice.nFilterIndex = 1;
    choice.lpstrFile = files.data();
    // The guard byte is left out of the size the chooser may fill.
    choice.nMaxFile = FileBufferSize;
    choice.lpstrFileTitle = title.data();
    choice.nMaxFileTitle = FileTitleSize;
    choice.lpstrDefExt = "*.*";
    // With OFN_EXPLORER a multiple selection comes back as zero-separated names, which is the
    // layout parsed below.
    choice.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT;
    // False when the user cancels or the chooser fails; nothing is added then.
    if (!s_pChooseFiles(&choice))
    {
        CommDlgExtendedError();
        return;
    }
    // The chooser never fills the guard character after its buffer.
    files[FileBufferSize] = 0;

    // An empty result adds nothing.
    if (!files[0])
        return;
    // nFileOffset points at the first name. For "C:\Music\a.mp3" it is 9 and files[8] is a
    // backslash, so one file. For "C:\Music", zero, "a.mp3", zero, "b.mp3", zero, zero, it is 9
    // and files[8] is zero, so a list.
    const WORD offset = choice.nFileOffset;
    // An offset past the buffer or no zero before the name means a single full path.
    if (offset == 0 || offset > FileBufferSize || files[offset - 1] != 0)
    {
        AddEntry(files.data());
        return;
    }
    // Several files: the folder, then each name, each ended by a zero; a second zero ends the list.
    std::string folder = files.data();
    // A root folder such as "C:\" already ends in a backslash; other folders get one, so folder
    // plus name is a full path.
    if (folder.empty() || folder.back() != '\\')
        folder += '\\';
    // Stops at the empty name made by the second zero, or at the buffer end.
    for (size_t position = offset; position < FileBufferSize && files[position];)
    {
        const std::string name = files.data() + position;
        AddEntry(folder + name);
        // Moves past the name and its terminating zero to the next name.
        position += name.size() + 1;
    }
}

void CPlaylistDlg::OnRemove()
{
    // Nothing is selected, so the row walk is skipped.
    if (SendMessageA(m_hList, LVM_GETSELECTEDCOUNT, 0, 0) <= 0)
        return;
    // The index does not advance after a delete because the following rows move up one. With rows
    // 0 to 2 and rows 0 and 1 selected, row 0 is deleted, the old row 1 is now at 0 and is tested
    // again.
    for (int index = 0; index < m_Paths.GetCount();)
    {
        if (SendMessageA(m_hList, LVM_GETITEMSTATE, index, LVIS_SELECTED) & LVIS_SELECTED)
        {
            SendMessageA(m_hList, LVM_DELETEITEM, index, 0);
            m_Paths.Remove(index);
        }
        else
            ++index;
    }
}

void CPlaylistDlg::OnOK()
{
    std::string text;
    m_Paths.JoinLines(text);
    // A failed write shows the error, but the dialog still closes and the edits are lost.
    if (FAILED(WriteRegistryString(HKEY_LOCAL_MACHINE, PlaylistKey(m_strKeyName).c_str(), "PlayList", text, true)))
        ShowRegistryWriteError(m_hWnd);
    // OK and Cancel both end with 0, so the caller cannot tell them apart by the result.
    EndDialog(0);
}

// TRUE means handled and result is used; FALSE leaves the message to the default dialog handling.
BOOL CPlaylistDlg::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM, LRESULT& result)
{
    switch (message)
    {
    case WM_INITDIALOG:
        result = OnInitDialog();
        return TRUE;
    case WM_COMMAND:
        // Only button clicks are handled; other notifications fall through to default handling.
        if (HIWORD(wParam) != BN_CLICKED)
            return FALSE;
        switch (LOWORD(wParam))
        {
        case IDC_PLAYLIST_ADD:
            OnAdd();
            result = 0;
            return TRUE;
        case IDC_PLAYLIST_REMOVE:
            OnRemove();
            result = 1;
            return TRUE;
        case IDOK:
            OnOK();
            result = 0;
            return TRUE;
        case IDCANCEL:
            EndDialog(0);
            result = 0;
            return TRUE;
        default:
            return FALSE;
        }
    // Closing the window ends the dialog like Cancel, without writing the list.
    case WM_CLOSE:
        EndDialog(0);
        result = 0;
        return TRUE;
    default:
        return FALSE;
    }
}
