#pragma once

// Installed by the application at start-up; prepares the crash report and may
// end the process. Null until installed.
typedef void (*CrashHookFunction)();
extern CrashHookFunction OnCrashHook;
