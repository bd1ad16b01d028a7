// The application layer with a scene that only clears to one colour, for the
// wallpaper-mode tests: started with "/w" it runs behind the stand-in shell's
// desktop icons. "--shell" runs that shell on a thread of this process first
// (record "shell.txt" in the working folder, layer colour 283C50): Wine shows
// what a window draws only when its top-level window belongs to the same
// process. The window property "WallpaperFrames" counts the drawn frames.
#include "ScreensaverAppInclude/ScreensaverApp.h"

#include "FakeShellWindows.h"

#include <cstring>

#include <cstdint>
#include <memory>

namespace
{
class CWallpaperApp : public CScreensaverApp
{
public:
    explicit CWallpaperApp(const std::string& commandLine) : CScreensaverApp(commandLine) {}

    HRESULT FrameMove() override { return S_OK; }
    HRESULT LoadScene() override { return S_OK; }
    HRESULT DeleteSceneObjects() override { return S_OK; }
    HRESULT RenderScene() override
    {
        ++m_nFrames;
        SetPropA(m_hWnd, "WallpaperFrames", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(m_nFrames)));
        return m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(220, 120, 30), 1.0f, 0);
    }

private:
    unsigned m_nFrames = 0;
};
} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    if (commandLine && strstr(commandLine, "--shell") && !StartFakeShellThread("shell.txt", false, RGB(0x28, 0x3C, 0x50)))
        return 4;
    std::unique_ptr<CWallpaperApp> app(new CWallpaperApp(commandLine ? commandLine : ""));
    int result = 0;
    if (SUCCEEDED(app->Create(instance)))
        result = app->Run();
    app->ShutdownAfterRun();
    return result;
}
