// Keeps the test session's Wine desktop in use from the session's start to its end.
// Wine closes a desktop a second after its last user is gone and starts its desktop process again
// for the next program; on a busy machine that start can outlast the new program's wait for it,
// and the program then has no window driver ("The explorer process failed to start"). One
// hidden window held for the whole session keeps the desktop open.
//   DesktopKeeper.exe READY_FILE
// Writes READY_FILE once its window exists; exits with 2 when no window could be made.
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = "DovenmereTestDesktopKeeper";
    RegisterClassA(&windowClass);
    // Never shown: nothing of it is drawn on the session's screen.
    HWND window = CreateWindowExA(WS_EX_TOOLWINDOW, windowClass.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr,
                                  nullptr, instance, nullptr);
    if (!window)
        return 2;
    HANDLE ready = CreateFileA(commandLine, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE)
        CloseHandle(ready);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
        DispatchMessageA(&message);
    return 0;
}
