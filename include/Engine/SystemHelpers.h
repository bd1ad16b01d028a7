#pragma once

#include <windows.h>

#include <functional>
#include <string>

// Registry access. Each function returns S_OK or E_FAIL; out arguments are
// left unchanged on failure. With the 64-bit view flag set, a 32-bit process
// on 64-bit Windows reads and writes the 64-bit view.
HRESULT ReadRegistryDword(const char* subKey, const char* valueName, DWORD* value);
HRESULT ReadRegistryString(HKEY root, const char* subKey, const char* valueName, std::string& value,
                           bool use64BitView);
HRESULT WriteRegistryString(HKEY root, const char* subKey, const char* valueName, const std::string& text,
                            bool use64BitView);

// The product's keys: HKEY_LOCAL_MACHINE "Software\Quillfern" and below. A user who may not write
// there keeps a copy under HKEY_CURRENT_USER at the same sub-key path. For these keys
// `ReadRegistryString` reads the user's copy first and the machine's value where the user has none;
// `WriteRegistryString` writes the machine's key where allowed, else the user's copy, and keeps a
// user copy that exists in step. It fails when both refuse, and also when the machine's key was
// written but a user copy that exists refused: that copy, read first, still holds the old value.
// Other keys are used as given.
bool IsProductMachineKey(HKEY root, const char* subKey);
bool RegistryKeyExists(HKEY root, const char* subKey, bool use64BitView);
// That write rule for a product key: `write` writes under the root it is given. False when both
// refuse, or when the machine's key was written and the existing user copy refused.
bool WriteMachineOrUserCopy(const std::function<bool(HKEY root)>& write, bool userCopyExists);

// Test only: Wine does not enforce access rights, so tests set the environment variable
// "DOVENMERE_TEST_REFUSE_WRITES" to a comma-separated list of places whose writes then fail as for a
// standard user: "HKLM" and "HKCU" (the product's keys), "LOG" (the log's own folder); and, for
// the wallpaper's give-back, "PICTURE" (the desktop picture change through SystemParametersInfo),
// "DESKTOP" (values under HKCU "Control Panel\Desktop", such as the style) and "RECORD" (the
// record of the user's desktop); "LOCK" makes the wallpaper's single-instance lock refuse to be
// opened (access denied), as a wallpaper running with other rights does. True when the place is
// listed; nothing in the programs sets the variable.
bool IsWriteRefusedForTests(const char* place);

// True for a 32-bit process on 64-bit Windows.
bool IsWow64();

// A system library ("ddraw.dll") loaded from the system folder only, never
// through the search path; null when it cannot be loaded.
HMODULE LoadSystemLibrary(const char* name);

// Display scaling. The programs declare per-monitor DPI awareness: every size they read or set is
// in real pixels, and what is drawn at a size of its own (icons) follows its monitor's DPI.
// The DPI of the monitor a window is on; for null, of the primary monitor, where the notification
// area is. 96 where the system cannot tell.
UINT GetWindowDpi(HWND window);
// GetSystemMetrics at a DPI, also on systems older than GetSystemMetricsForDpi.
int GetSystemMetricForDpi(int index, UINT dpi);
// An icon resource at the system's small-icon (SM_CXSMICON) or icon (SM_CXICON) size for a DPI;
// the caller destroys it.
HICON LoadIconForDpi(HINSTANCE instance, LPCSTR name, bool smallIcon, UINT dpi);

// Processor clock in megahertz, measured against the performance counter.
void MeasureCpuFrequency();
int GetCpuFrequency();

// Starts a program, through the password-protection helper of the system
// folder when the screen saver is secure and the helper is installed.
bool LaunchProgram(const std::string& programFile, const std::string& parameters, bool useShell);

bool Is24HourTime();
bool IsUserAdmin();
// Size of a file in bytes, 0 when it cannot be opened; opened (when given)
// tells whether it could.
int GetFileSize(const char* fileName, bool* opened = nullptr);
bool IsOutsideUsAndBelize();
