#pragma once

#include <windows.h>

#include <string>

enum class ScreenSaverMode
{
    Configure = 0,
    Preview = 1,
    Run = 2,
    Test = 3,
    ChangePassword = 4,
};

struct ScreenSaverCommand
{
    ScreenSaverMode m_Mode = ScreenSaverMode::Configure;
    // The window Windows names: the dialog's owner or the preview's parent.
    int m_nWindow = 0;
};

const char* const MainProgramFileName = "Dovenmere 3D Screensaver.exe";
const char* const ProductName = "Dovenmere 3D Screensaver";
const char* const ProductKey = "Software\\Quillfern\\Dovenmere 3D Screensaver";
const char* const UninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Dovenmere 3D Screensaver_is1";
const char* const UninstallKeyWithWallpaper =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Dovenmere 3D Screensaver and Animated Wallpaper_is1";

// The mode and window number of a screen-saver command line (program name first).
ScreenSaverCommand ParseCommandLine(const char* commandLine);

// The full path of the first existing candidate for the file, or "".
std::string FindMainProgram(const std::string& fileName);

// The path up to and including its last backslash, or "".
std::string GetFolderOfPath(const std::string& path);

// "AppPath", else the installer's "InstallLocation" (64-bit view); "" when neither is stored.
std::string ReadInstallationFolder();

// The folder the scene program starts in.
std::string ChooseWorkingFolder(const std::string& programPath);

// Replaces the first "%u" of a text with the number (the text is never used as a format).
std::string InsertErrorCode(const std::string& text, unsigned code);

// Starts the scene program and waits until it ends; message boxes on failure.
void RunMainProgram();

// Hands the password change to Windows.
void ChangeScreenSaverPassword();

// The whole program; returns the exit code.
int RunScreenSaverProgram(HINSTANCE instance, const char* commandLine);
