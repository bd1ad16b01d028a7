#pragma once

#include <gtest/gtest.h>

#include <windows.h>

// The frame tells the system that a screen saver runs when it is created as
// one, and only its window's WM_CLOSE takes that back: a testing run, or a
// frame deleted without closing its window, leaves the flag set for the rest
// of the Wine session, and a wallpaper started later draws nothing.
inline bool IsScreenSaverRunning()
{
    BOOL running = FALSE;
    return SystemParametersInfoA(SPI_GETSCREENSAVERRUNNING, 0, &running, 0) && running;
}

inline void SetScreenSaverRunning(bool running)
{
    BOOL previous = FALSE;
    SystemParametersInfoA(SPI_SETSCREENSAVERRUNNING, running ? TRUE : FALSE, &previous, 0);
}

// Registered by test programs that create frames or start programs on the
// frame: at the end no screen saver runs.
class CScreenSaverFlagEnvironment : public ::testing::Environment
{
public:
    void TearDown() override { SetScreenSaverRunning(false); }

    static ::testing::Environment* Register()
    {
        return ::testing::AddGlobalTestEnvironment(new CScreenSaverFlagEnvironment());
    }
};
