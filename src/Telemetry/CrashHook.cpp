#include <Engine/CrashHook.h>

CrashHookFunction OnCrashHook = nullptr;
