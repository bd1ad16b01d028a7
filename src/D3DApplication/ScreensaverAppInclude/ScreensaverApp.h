#pragma once

#include <Engine/BitmapFont.h>
#include <Engine/CachedText.h>
#include <Engine/D3DApp.h>
#include <Engine/Settings.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

#include <shellapi.h>

#include <string>
#include <vector>

class CDeviceManager;
class CMusicPlayer;
class Scene;
class SoundObject;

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
class CScreensaverApp : public CD3DApplication, public TuningControl::CChangeHandler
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
    virtual void OnKeyOrButton(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    virtual void OnMouseMove(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    virtual void OnMuteMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    virtual HRESULT LoadScene() = 0;
    virtual HRESULT ReadSettings();
    virtual void SetDefaultSettings();
    virtual void SetSoundsVolume(int percent, bool only3D);
    virtual void DeleteSounds();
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
    // Queues the tuning editor (header line and tree lines) into the text layer.
    void QueueTuningEditor();

    // The tuning tree's change handler: nothing here; the scene class re-applies its values.
    void OnChange(const std::string& path, const float& value) override;

    void SetupOverlayFont();
    // The settings key under HKEY_LOCAL_MACHINE: "Software\Quillfern\" + title.
    std::string GetSettingsKey() const;
    // Integer setting; 0 when absent or of another kind.
    int GetIntSetting(const std::string& path);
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

    // Frame statistics.
    int m_nStatFrames;
    float m_fStatLowestFPS;
    float m_fStatHighestFPS;
    float m_fStatStartTime;

    // Wallpaper and tray state.
    int m_nTrayRequest;
    NOTIFYICONDATAA m_TrayIcon;
    UINT m_uTaskbarCreatedMessage;
    bool m_bRunAtStartup;
    bool m_bRunAtStartupChanged;
    std::string m_strRememberedWallpaper;
    HANDLE m_hDesktopChangeEvent;
    HKEY m_hDesktopKey;

    // Program file of the settings program started by the S hotkey: the system
    // folder's copy of title + ".scr", the underscore form preferred on NTFS.
    static std::string FindSettingsProgram(const std::string& title);

private:
    bool m_bStartAtLogonSwitch;
    std::string m_strTranslated;
    std::string m_strLanguage;
    bool m_bLanguageSelected;
    bool m_bFirstRenderCall;
    bool m_bFirstRateSample;
};

// The crash hooks and the process helpers of the start-up.
[[noreturn]] void OnCrashRestart();
void OnCrashReportSent();
bool IsStartedByExplorer();
// Ends every other running copy of this program (same full image path).
void TerminateOtherInstances();
