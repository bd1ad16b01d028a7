// The scene program with one device reset after the first screenshot of a testing run: the frame's
// own path when the device answers that it may be reset (RestoreDeviceObjects), taken once, before
// the next frame's moves and draw. A test-only build of the scene program.
#include "Dovenmere.h"

#include <Engine/Log.h>

#include <windows.h>

#include <memory>
#include <string>

namespace
{
class CResetProbe : public CDovenmere
{
public:
    explicit CResetProbe(std::string commandLine) : CDovenmere(std::move(commandLine)) {}

    HRESULT FrameMove() override
    {
        // The testing run names its first screenshot "<program>01.jpg" in the working folder.
        if (!m_bResetDone && GetFileAttributesA((std::string(GetAppName()) + "01.jpg").c_str()) != INVALID_FILE_ATTRIBUTES)
        {
            m_bResetDone = true;
            PrintToLog(&g_Log, "Reset probe: resetting the device after the first screenshot\n");
            RestoreDeviceObjects();
        }
        return CDovenmere::FrameMove();
    }

private:
    bool m_bResetDone = false;
};
} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    std::unique_ptr<CResetProbe> app(new CResetProbe(commandLine ? commandLine : ""));
    int result = 0;
    if (SUCCEEDED(app->Create(instance)))
        result = app->Run();
    app->ShutdownAfterRun();
    return result;
}
