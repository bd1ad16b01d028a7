#include "Dovenmere.h"

#include <windows.h>

#include <memory>
#include <string>

namespace
{
int RunProgram(HINSTANCE instance, const char* commandLine)
{
    // The application object is large (tables for every adapter): kept off the stack.
    std::unique_ptr<CDovenmere> app(new CDovenmere(commandLine ? commandLine : ""));
    int result = 0;
    if (SUCCEEDED(app->Create(instance)))
        result = app->Run();
    app->ShutdownAfterRun();
    return result;
}
} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    return RunProgram(instance, commandLine);
}
