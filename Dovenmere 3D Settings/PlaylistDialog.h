#pragma once

#include "WindowLib.h"

#include "Engine/Settings.h"
#include "Engine/TextLineList.h"

#include <commdlg.h>

#include <string>

// The editor of the user's music list: shows the stored "PlayList", adds chosen
// files (an M3U playlist adds the files it names), removes the selected entries
// and stores the list at once on OK.
class CPlaylistDlg : public WindowLib::CDialogImplBase
{
public:
    // The file chooser: the system's open dialog unless replaced.
    typedef BOOL(WINAPI* FileChooser)(LPOPENFILENAMEA);
    static FileChooser s_pChooseFiles;

    // keyName: the product's key name under "Software\Quillfern\".
    CPlaylistDlg(const std::string& keyName, SettingsNode& settings);
    ~CPlaylistDlg() override = default;

    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    void OnFinalMessage(HWND window) override;

    BOOL OnInitDialog();
    void OnAdd();
    void OnRemove();
    void OnOK();
    void AddEntry(const std::string& path);

    const TextLineList& GetPaths() const { return m_Paths; }

private:
    void InsertItem(const std::string& path);

    std::string m_strKeyName;
    SettingsNode& m_Settings;
    HWND m_hList = nullptr;
    TextLineList m_Paths;
};

// The registry key that holds "PlayList".
std::string PlaylistKey(const std::string& keyName);
