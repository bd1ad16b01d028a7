#pragma once

#include <Engine/BitmapFont.h>
#include <Engine/CachedText.h>
#include <Engine/D3DApp.h>
#include <Engine/Scene.h>
#include <Engine/Settings.h>
#include <Engine/SoundObject.h>
#include <Engine/TexMap.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

#include <shellapi.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CDeviceManager;
class CMusicPlayer;
class Scene;
class SoundObject;

// One entry of the hotkey table.
struct HotkeyEntry
{
    int m_nKey;
    UINT m_uMessage;
    std::function<bool(void*)> m_Callback;
    std::string m_strKeyText;
    std::string m_strDescription;
    void* m_pArgument;
};

// Name of the value under the Windows Run key that starts the wallpaper at log-on.
extern const std::string g_strRunValueName;

// Named kernel objects shared by the instances of the two modes.
extern const char* const ScreensaverMutexName;
extern const char* const WallpaperMutexName;
extern const char* const ScreensaverQuitEventName;
extern const char* const WallpaperQuitEventName;
extern const char* const WallpaperPauseEventName;

// The application layer between the Direct3D frame and the product's scene
// class: identity texts, single instance, settings, tuning tree, overlay text
// and the per-frame overlays. The scene class supplies the scene itself.
class CScreensaverApp : public CD3DApplication,
                        public TuningControl::CChangeHandler,
                        public Scene::CLoadingProgressHandler,
                        public Map::CTextureSizeModifier
{
public:
    explicit CScreensaverApp(std::string commandLine);
    ~CScreensaverApp() override;

    // Frame slots.
    HRESULT OneTimeSceneInit() override;
    HRESULT InitDeviceObjects() override;
    HRESULT RestoreDeviceObjects() override;
    HRESULT FrameMove() override = 0;
    HRESULT Render() override;
    HRESULT DeleteDeviceObjects() override;
    void PollInstanceEvents() override;
    void SelectDisplayMode(UINT adapter) override;
    HRESULT Create(HINSTANCE instance) override;
    int Run() override;
    LRESULT MsgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
    const char* Translate(const char* text) override;
    const char* GetAppName() override;
    const char* GetProductId() override;
    const char* GetAppVersion() override;
    const char* GetLanguage() override;
    const char* GetBuildHash() override;

    // Application slots.
    virtual void StartSounds() {}
    // Adds the increment to the loaded items and draws a loading frame when one is due.
    virtual void DrawLoadingScreen(unsigned increment);
    // More drawing into the loading frame, after the progress bar.
    virtual void DrawLoadingExtras() {}
    // Queues the hotkey list at a position of the 1024 x 768 layout.
    virtual void DrawHotkeyList(D3DCOLOR color, unsigned x, unsigned y, unsigned lineHeight);
    // Opacity 0..255 of the first on-screen message; 0 without one.
    virtual int GetHelpAlpha();
    virtual void ShowHelp();
    virtual bool OnKeyOrButton(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    virtual bool OnMouseMove(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    virtual bool OnMuteMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    virtual HRESULT LoadScene() = 0;
    virtual HRESULT ReadSettings();
    virtual void SetDefaultSettings();
    virtual void SetSoundsVolume(int percent, bool only3D);
    virtual void DeleteSounds();
    // Deletes the process-wide holders of device resources (the debug overlays, the buffer pools,
    // the effects, the normalisation cube, the environment maps' cubes) and releases what the
    // device objects hold: after it, nothing of the application's keeps a reference to the device.
    static void ReleaseManagers();
    // Starts the sound device and the music player, each once.
    virtual void InitSound();
    // Per frame while sound runs: the sounds, then the listener at the camera.
    virtual void UpdateSounds();
    // One sound of the application's list; never null (silent without sound).
    SoundObject* AddSound(DWORD id, const std::string& name, bool is3D, bool frequencyControl);
    // Wallpaper mode: sounds and music stay audible when their setting is above 0.
    bool IsSoundsInWallpaper();
    bool IsMusicInWallpaper();
    void ToggleSoundsInWallpaper();
    void ToggleMusicInWallpaper();
    virtual HRESULT DeleteSceneObjects() = 0;
    virtual HRESULT RenderScene() = 0;
    virtual void ApplyTextureFiltering();
    // The callback of every built-in hotkey; the argument is the key code.
    virtual bool OnHotkey(void* argument);
    virtual void AddHotkey(int key, UINT message, const std::string& keyText, const std::string& description,
                           const std::function<bool(void*)>& callback, void* argument);

    // Loading progress of the scene: one loading-screen step, then the message queue.
    int OnProgress(int done, int total) override;
    // Halves the texture sizes when high-quality textures are off.
    void ModifySize(const std::string& name, uint32_t* width, uint32_t* height) override;

    // Aspect ratio of the physical monitor from the MonitorAspectRatio setting.
    float GetMonitorAspectRatio();
    // The emulation viewport, the spanning state and the aspect ratio in use from the
    // device's viewport and the settings.
    void SetupWidescreenEmulation();
    // Gamma from GammaControl; the ramp is set unless it is 50.
    void ApplyGamma();
    // One entry of the gamma ramp: scaled for gamma up to 1, a power curve above.
    static WORD GammaCurve(WORD entry, float gamma);
    // High-quality-textures flag from GraphicsQuality (when stored) or HighQualityTextures.
    void ApplyTextureQuality();
    void RegisterHotkeys();
    // Frame-rate limit from the plain value CustomFPSLimit.
    void ApplyCustomFrameRateLimit();
    // Logo rectangle in back-buffer pixels for an image size; lowest bottom edge given.
    static RECT PlaceLogo(UINT imageWidth, UINT imageHeight, UINT backBufferWidth, UINT backBufferHeight,
                          float monitorAspect, float lowestBottom);
    // The loading text: the translation when its conversions are the English text's ones.
    std::string FormatLoadingText(unsigned percent);
    static std::string FormatLoadingText(const std::string& translated, unsigned percent);
    // Queues the tuning editor (header line and tree lines) into the text layer.
    void QueueTuningEditor();

    // The tuning tree's change handler: nothing here; the scene class re-applies its values.
    void OnChange(const std::string& path, const float& value) override;

    void SetupOverlayFont();
    // The settings key under HKEY_LOCAL_MACHINE: "Software\Quillfern\" + title.
    std::string GetSettingsKey() const;
    // Integer setting; 0 when absent or of another kind.
    int GetIntSetting(const std::string& path);
    // A text setting; empty when absent or of another kind.
    std::string GetStringSetting(const std::string& path);
    // Line-spacing factor for a back-buffer width.
    float GetLineSpacing(UINT backBufferWidth) const;

    // Identity texts.
    std::string m_strAppName;
    std::string m_strTitle;
    std::string m_strWallpaperTitle;
    std::string m_strProductId;
    std::string m_strVersion;
    std::string m_strBuildHash;

    // Instance objects.
    HANDLE m_hInstanceMutex;
    int m_bPausedByScreensaver;
    HANDLE m_hQuitEvent;
    HANDLE m_hPauseEvent;

    // Overlay text.
    BitmapFont m_Font;
    CachedText m_Text;
    // Scale and colour of the overlay texts.
    float m_TextScale;
    D3DXCOLOR m_TextColor;

    Scene* m_pMainScene;
    bool m_bSplashWanted;

    // The application's sounds, in creation order, and the music player; owned.
    std::vector<SoundObject*> m_Sounds;
    CMusicPlayer* m_pMusicPlayer;

    // Sound state.
    bool m_bMusicStartPending;
    bool m_bMusicRunning;
    bool m_bSoundStartPending;
    bool m_bSoundRunning;
    bool m_bSoundsMutedWhileStopped;
    bool m_bMusicMutedWhileStopped;
    bool m_bTraySound;
    bool m_bTrayMusic;

    SettingsNode m_Settings;
    // What reading the settings found damaged, as logged.
    std::set<std::string> m_SettingWarnings;
    float m_fGamma;
    int m_nShowFPS;
    bool m_bFPSChanged;
    bool m_bWidescreenChanged;
    CDeviceManager* m_pDeviceManager;
    CLocalTimer m_Timer;
    bool m_bNoWidescreenHotkey;
    bool m_bFPSAllowed;
    unsigned m_nLoadedItems;
    unsigned m_nExpectedItems;
    float m_fMonitorAspectRatio;
    bool m_bWidescreenEmulation;
    float m_fEmulatedAspectRatio;
    bool m_bSpanning;
    D3DVIEWPORT9 m_FullViewport;
    D3DVIEWPORT9 m_EmulationViewport;
    int m_nHelpOffset;
    float m_LineSpacing[4];
    D3DCOLOR m_ClearColor;
    bool m_bFirstFrameDrawn;
    int m_bHighQualityTextures;
    bool m_bOpenSettingsOnExit;
    bool m_bTuningOverlay;
    TuningControl m_Tuning;
    int m_nLastMouseX;
    int m_nLastMouseY;
    std::vector<HotkeyEntry> m_Hotkeys;

    // Frame statistics, all from the application clock m_Timer: the frames drawn since the first,
    // its time, and the lowest and highest of the rates over about a second that were above 1.
    // Counts one drawn frame.
    void CountStatisticsFrame();
    // The "Average FPS" line of the shutdown.
    void LogFrameStatistics();
    int m_nStatFrames;
    float m_fStatLowestFPS;
    float m_fStatHighestFPS;
    float m_fStatStartTime;
    // The rate being measured: its start and the frames since.
    float m_fStatRateStart;
    int m_nStatRateFrames;

    // Wallpaper mode: stop and start drawing to the desktop, restart the
    // program, end it; the user's wallpaper watch; the wallpaper part of the
    // window procedure (0 when handled, -1 to go on).
    void StopWallpaper();
    void StartWallpaper();
    // reason: a word of the restart switch ("display", "shell", "tray", "start").
    void RestartWallpaper(const char* reason = "tray");
    void ExitWallpaper();
    bool HasDesktopWallpaperChanged();
    int HandleWallpaperMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // "\"<program path>\" /w".
    static std::string GetWallpaperCommandLine();
    // What a restarted copy is told by its switch "/RESTART=<reason>[,stopped]": why it was
    // restarted, and that the user had stopped the wallpaper. No switch (or an unknown reason): an
    // empty reason.
    struct TRestartSwitch
    {
        std::string m_strReason;
        bool m_bStopped = false;
    };
    static TRestartSwitch ParseRestartSwitch(const std::string& commandLine);
    static std::string FormatRestartSwitch(const TRestartSwitch& restart);
    // The new copy's switches, "/w" and the restart switch, and its whole command line.
    std::string GetRestartSwitches() const;
    std::string GetRestartCommandLine() const;
    // A restarted copy, before its frame: while the user had stopped it (until Start) or while a
    // screen saver runs, it loads nothing and waits with its tray icon. False when it is to end
    // instead (its quit event, Exit, the session's end).
    bool HoldRestartedCopy();
    // The system's screen-saver flag, or this program's screen saver holds its lock.
    static bool IsScreenSaverRunning();
    // Waits without a frame, answering messages, until ready() holds; ends earlier on the quit
    // event, a WM_QUIT or the session's end, or after bound milliseconds.
    enum EWaitEnd
    {
        WaitReady,
        WaitQuit,
        WaitSessionEnd,
        WaitTimedOut
    };
    EWaitEnd WaitWithoutFrame(const std::function<bool()>& ready, DWORD bound, HANDLE quit);
    // The log line of a wait for the shell that ended; back: the line when a shell came.
    static void LogShellWaitEnd(EWaitEnd end, const char* back);
    // No layer at the start: waits for a shell as a copy that lost its layer does.
    bool WaitForDesktopLayer(bool* quiet) override;
    // The tray icon on a window of the program, and its removal.
    void AddTrayIcon(HWND window);
    void RemoveTrayIcon();
    // The tray icon at the small-icon size of the notification area's DPI, loaded again when that
    // DPI changed; show: the shell takes the new icon.
    void UpdateTrayIconDpi(bool show);
    // Desktop composition switched while the wallpaper runs.
    void OnCompositionChanged();
    // Stops the wallpaper with the balloon when the user changed the desktop wallpaper.
    void CheckDesktopWallpaper();
    // Device-object start in wallpaper mode: tray icon and the desktop wallpaper watch.
    void SetupWallpaperMode();
    // After the loop: start-up value, tray icon, desktop and composition.
    void TeardownWallpaperMode();
    // The wallpaper's end after its frame: the teardown; for a layer gone with its shell, the wait
    // for a shell, then a restart once one is back; the restart asked for, if any.
    void FinishWallpaperMode();
    // After the teardown, when a restart was asked for: gives up the single-instance lock and
    // starts the new copy, which then finds the user's desktop.
    void StartRestartedCopy();
    // Overlay method: the user's desktop and composition back, or the key-colour picture and
    // key colour on the desktop with composition off.
    void GiveDesktopBack();
    void TakeDesktop();
    // WM_QUERYENDSESSION and WM_ENDSESSION: the desktop comes back before the answer, since the
    // process may be ended right after it; a cancelled end takes it again.
    LRESULT OnSessionEnd(UINT msg, WPARAM wParam);
    // At start: gives back the desktop a copy left replaced (crashed, killed).
    void GiveBackRecordedDesktop();
    // The names of the logs: the application name's (screen saver) and the wallpaper title's.
    std::vector<std::string> LogNames() const;
    // Opens this mode's log afresh; a log in use by a running copy gives way to the next name.
    // The path of the log found in use, else empty.
    std::string OpenLog();

    // The program's own state lets it draw: not stopped by the user, not paused for a screen saver,
    // not closing; the monitor's return reads it.
    bool IsDrawingChosen() override;
    // Asks the frame to close: through the main window, or through the broadcast window when the
    // main window has gone with the shell.
    void PostCloseRequest();

    // The shell and the display. The desktop-layer method's window is a child of the shell's layer:
    // a hidden top-level window of the program gets the broadcasts ("TaskbarCreated",
    // WM_DISPLAYCHANGE, the session's end) for it.
    void CreateBroadcastWindow();
    void DestroyBroadcastWindow();
    virtual LRESULT OnBroadcastMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // The layer (and with it the main window) went with the shell: the frame closes and the copy
    // waits for the shell (WaitForShell).
    void OnDesktopLayerLost();
    // After the frame closed for a lost layer: true once a shell is back (the copy then starts
    // again as at its Restart); false when its quit event, the session's end or the time-out
    // (GetShellReturnMilliseconds) came first.
    bool WaitForShell();
    // A new display size (the message's size, or a layer that no longer matches the window):
    // the copy starts again as at its Restart.
    void OnDisplayChange(LPARAM lParam);
    // Whether a shell with its program manager and taskbar runs.
    static bool IsShellRunning();

    // Tray icon, menu and the start-up value.
    void ShowBalloon(const std::string& text, float seconds);
    // Read once, in Create before any tray icon; written from the first toggle on, and at exit.
    void ReadRunAtStartup();
    void WriteRunAtStartup();
    void OpenSettingsProgram();
    // Carries out a tray menu command on the main thread; unknown ids do nothing.
    void OnTrayCommand(UINT id);
    // Appends the tray menu's items with their grey and check states of now.
    void FillTrayMenu(HMENU menu);
    static DWORD WINAPI TrayMenuThread(void* application);

    // Wallpaper and tray state.
    HWND m_hTrayRequest;
    bool m_bTrayIconAdded;
    bool m_bRestartPending;
    // The query of a session end gave the replaced desktop back.
    bool m_bDesktopGivenForSessionEnd;
    // The menu texts, translated on the main thread.
    std::vector<std::string> m_TrayTexts;
    NOTIFYICONDATAA m_TrayIcon;
    // The DPI the tray icon was loaded for.
    UINT m_uTrayIconDpi;
    UINT m_uTaskbarCreatedMessage;
    bool m_bRunAtStartup;
    bool m_bRunAtStartupChanged;
    std::string m_strRememberedWallpaper;
    HANDLE m_hDesktopChangeEvent;
    HKEY m_hDesktopKey;
    // The user stopped the wallpaper (tray Stop, a picture of the user's, composition switched).
    bool m_bWallpaperStopped;
    // The hidden top-level window for the broadcasts; null unless the desktop-layer method runs.
    HWND m_hBroadcastWindow;
    // The layer went with the shell; the copy waits for a shell after its frame closed.
    bool m_bShellLost;
    // The quit event, kept open for the wait after the frame closed its own handle.
    HANDLE m_hShellWaitQuitEvent;
    // The frame's poll took the quit event (it resets itself): a wait for the shell after that ends.
    bool m_bQuitEventTaken;
    // The session ends while the copy waits for the shell.
    bool m_bShellWaitEnded;
    // This copy's restart switch, and the reason of the restart it asks for.
    TRestartSwitch m_Restarted;
    std::string m_strRestartReason;
    // A restarted copy holds before its frame (HoldRestartedCopy).
    bool m_bHolding;
    // The start's wait for a shell with a layer: begun, and when.
    bool m_bLayerWaitStarted;
    DWORD m_dwLayerWaitStart;

    // How long a copy whose layer went waits for a shell to come back: 3 minutes.
    virtual DWORD GetShellReturnMilliseconds();

    // Program file of the settings program started by the S hotkey: the system
    // folder's copy of title + ".scr", the underscore form preferred on NTFS.
    static std::string FindSettingsProgram(const std::string& title);

    // Loading-screen state, kept from the first loading frame on.
    struct TLoadingState
    {
        bool m_bColorsRead = false;
        D3DXCOLOR m_Help, m_ProgressText, m_BarBackground, m_BarForeground;
        BYTE m_nLastPercent = 255;
        bool m_bTimeSet = false;
        float m_fLastDrawTime = 0.0f;
        IDirect3DTexture9* m_pLogo = nullptr;
        bool m_bLogoLoaded = false;
        RECT m_LogoRect = {0, 0, 0, 0};
        bool m_bLowestBottomSet = false;
        float m_fLowestBottom = 0.0f;
        // Loading frames drawn (presented or into the splash target).
        unsigned m_nFramesDrawn = 0;
    };
    TLoadingState m_Loading;

    // Loading progress of the sounds, passed on to the application's.
    class CSoundLoadingProgress : public SoundObject::CLoadingProgressHandler
    {
    public:
        explicit CSoundLoadingProgress(CScreensaverApp* app) : m_pApp(app) {}
        void OnProgress(int done, int total) override { m_pApp->OnProgress(done, total); }

    private:
        CScreensaverApp* m_pApp;
    };
    CSoundLoadingProgress m_SoundLoadingProgress{this};

    // Help state: the help clock and what a further line would get.
    std::unique_ptr<CLocalTimer> m_pHelpClock;
    bool m_bHelpFirstShow = true;
    float m_fHelpDelay = 0.0f;
    float m_fHelpDuration = 7.0f;

private:
    bool m_bStartAtLogonSwitch;
    std::string m_strTranslated;
    std::string m_strLanguage;
    bool m_bLanguageSelected;
    bool m_bFirstRenderCall;
    bool m_bFirstRateSample;
};

// The program title for the crash hooks, which run without the object; Create sets it.
extern std::string g_strTitleCopy;
// Set while this process holds the wallpaper's single-instance lock.
extern volatile bool g_bHoldsWallpaperLock;
// The crash hooks and the process helpers of the start-up. GiveBackDesktopAfterCrash, the
// filter's first hook, gives back the desktop this copy replaced, or one that a copy no longer
// running left recorded, with registry and system-parameter calls only.
void GiveBackDesktopAfterCrash();
// Whether the crash path has begun in this process: our windows then only pass messages on.
bool IsCrashPathStarted();
[[noreturn]] void OnCrashRestart();
void OnCrashReportSent();
bool IsStartedByExplorer();
// Ends every other running copy of this program (same full image path).
void TerminateOtherInstances();
// The report copy's log: the one the crashed copy names after "/SHOWEXCEPTION", in double quotes.
// False when it names none; a name that is too long or no log of the given names (in the log
// folder or the user's own one) gives an empty path: no log to mail.
bool ReportedLogPath(const std::string& commandLine, const std::vector<std::string>& names, std::string& path);
