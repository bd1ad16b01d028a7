#pragma once

#include <windows.h>

#include <string>

// Registry access. Each function returns S_OK or E_FAIL; out arguments are
// left unchanged on failure. With the 64-bit view flag set, a 32-bit process
// on 64-bit Windows reads and writes the 64-bit view.
HRESULT ReadRegistryDword(const char* subKey, const char* valueName, DWORD* value);
HRESULT ReadRegistryString(HKEY root, const char* subKey, const char* valueName, std::string& value,
                           bool use64BitView);
HRESULT WriteRegistryString(HKEY root, const char* subKey, const char* valueName, const std::string& text,
                            bool use64BitView);

// True for a 32-bit process on 64-bit Windows.
bool IsWow64();

// A system library ("ddraw.dll") loaded from the system folder only, never
// through the search path; null when it cannot be loaded.
HMODULE LoadSystemLibrary(const char* name);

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
