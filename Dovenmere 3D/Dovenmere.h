#pragma once

#include "ScreensaverAppInclude/ScreensaverApp.h"

#include "BillboardFader.h"
#include "CameraSelector.h"
#include "RandomSoundSet.h"
#include "YachtTrip.h"

#include <Engine/BirdFlock.h>
#include <Engine/BlurRender.h>
#include <Engine/Boids.h>
#include <Engine/Glow.h>
#include <Engine/Grass.h>
#include <Engine/LensFlares.h>
#include <Engine/RenderQueue.h>
#include <Engine/RenderToTexture.h>
#include <Engine/Scene.h>
#include <Engine/Shadows.h>
#include <Engine/TexMap.h>
#include <Engine/TextureMixer.h>
#include <Engine/UnitController.h>
#include <Engine/WaterfallPond.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// A tuned count truncated to an integer between 0 and the maximum; a value that is no number gives 0.
inline int TunedCount(float value, int maximum)
{
    if (!(value > 0.0f))
        return 0;
    return value >= static_cast<float>(maximum) ? maximum : static_cast<int>(value);
}

class BoidArea;
class Camera;
class CUnit;
class GeomObject;
class Leaves;
class LuaEventManager;
class LeavesController;
class Material;
class MaxNoiseModifier;
class Mesh;
class Object;
class ProjectionShadows;
class ShadowedObject;
class ShadowVolumesControl;
class SoundObject;

// One unit's projected shadow: the unit, every geometry object below the parent of its mesh
// object (collected once), and the shadowed object whose diffuse factor scales the shadow.
struct ShadowCaster
{
    ShadowCaster(CUnit* unit, Object* meshObject);

    CUnit* unit;
    std::vector<GeomObject*> objects;
    ShadowedObject* shadowedObject;
};

// A fog colour channel from a tuning value: clamped to [0, 1], then the product with 255 truncated.
// Clamped rather than keeping the low byte of the product: that wraps a value above 1 round to a
// dark channel (1.5 gives 126), and in the frame's colour it would carry into the next channel.
DWORD TruncatedFogChannel(float value);

class CDovenmere;

// Tells the scene class of the device's loss and of its reset, so that what it handed out of its
// targets' textures goes with them and the new ones are handed out again.
class CDovenmereDeviceNotice : public CDeviceObject
{
public:
    explicit CDovenmereDeviceNotice(CDovenmere* scene) : m_pScene(scene) {}
    void OnDeviceLost() override;
    void OnDeviceRestored() override;

private:
    CDovenmere* m_pScene;
};

// The product's scene class: its identity texts and defaults, the loading of
// the scene packs with every feature's set-up, and the frame's moves and draws.
class CDovenmere : public CScreensaverApp
{
public:
    explicit CDovenmere(std::string commandLine);
    ~CDovenmere() override;

    HRESULT FrameMove() override;
    HRESULT LoadScene() override;
    HRESULT DeleteSceneObjects() override;
    HRESULT RenderScene() override;
    void SetDefaultSettings() override;
    void OnChange(const std::string& path, const float& value) override;

    // Hides the geometry objects that the lines of "HiddenObjects.txt" match.
    void LoadHiddenObjects();
    // Glow of the objects of "glow_objects.txt", hidden by those of "glow_occluders.txt".
    void InitGlow();
    // The frame's states from tuning: ambient light, and fog.
    void ApplyAmbientTuning();
    void ApplyFogTuning();
    // Calls the function for every geometry object whose whole name matches the pattern, in
    // name order; a pattern that is no valid regular expression is logged and matches nothing.
    static bool ForEachGeomObject(Scene* scene, const std::string& pattern,
                                  const std::function<void(GeomObject*)>& function);
    // The frame's loading-progress interface; null while the frame has none.
    Scene::CLoadingProgressHandler* GetLoadingProgressHandler();

    // Cameras: fills the selector from the main scene's "Camera<group>_<seconds>" cameras.
    void InitCameras();
    void SelectInitialCamera();
    // The frame's camera step: the free camera, shots, or the fixed camera "CameraNo"; applies the camera.
    void ApplyControlledCameraTuning();

    // Sky box: loads the sky-box pack into the sky-box scene and draws it behind everything.
    void InitSkybox();
    void RenderSkybox();
    void DrawSkyboxObject(IDirect3DDevice9* device);

    // Environment-specular materials: the window, metal and paint groups with their tuning, the
    // lamp glass drawn after the main pass, the puddle and the wet stone.
    void InitEnvironmentSpecularObjects();
    // Sets a group's technique variable on every material of the group (tuning handler).
    void SetEnvSpecMaterialVariable(const std::string& variable, const std::string& group, float value);
    // The fountain: the shader water or its fallback by water quality, and the moving streams.
    void InitFountain();
    void InitFountainStreams();
    // Trees and fir branches in the wind, their tuning and the leaves' fog.
    void InitLeaves();
    void BindLeavesTuning(Leaves* leaves, const std::string& type);
    // Draws the leaves farthest first, with alpha blending and alpha test.
    void RenderLeaves();
    // Draws every mesh of every listed object, invisible ones too; each object is visible with
    // its geometry children for its draw and gets its own visibility back after it.
    void DrawObjectList(const std::vector<GeomObject*>& objects);
    // The subtree's visibility flags during one object's draw, kept between frames.
    std::vector<std::pair<GeomObject*, bool>> m_DrawListVisibility;
    // Before the main scene goes: unbinds the reflective groups, the streams and the leaves from
    // tuning and deletes the leaves; drops the lens flare and the bird flock's birds.
    void ReleaseSceneFeatures();

    // The frame's aspect ratio: the emulated one under widescreen emulation, else the back buffer's.
    float GetCurrentAspectRatio() const;

    CameraSelector m_CameraSelector;
    // "Environment.dds", "Environment_shadow.dds", the fountain's environment and "Specular.dds".
    IDirect3DCubeTexture9* m_pEnvironmentTextures[4];
    Glow m_Glow;
    bool m_bGlow;
    Scene* m_pSkyboxScene;
    bool m_bLargeSkybox;
    // The active camera of the previous camera step.
    Camera* m_pLastActiveCamera;
    bool m_bCameraStepDone;

    // Environment-specular groups by name, and the lamp-glass objects drawn after the main pass.
    std::map<std::string, std::set<Material*>> m_EnvSpecGroups;
    std::vector<GeomObject*> m_LampGlassObjects;
    // "Water_fountain01" at water quality 1 and 2, else null.
    GeomObject* m_pFountainObject;
    // The fountain water that the quality does not draw, taken out of the main scene: ours to delete.
    Object* m_pDroppedFountainWater;
    // The streams' texture transformations; the tuning links keep the records' addresses.
    std::vector<TextureTransformationParameters> m_StreamTransformations;
    // The leaves in the wind; null when the leaves are off.
    LeavesController* m_pLeavesController;

    // "Skybox01" of the sky-box scene, looked up at the first draw of the process.
    static GeomObject* s_pSkyboxObject;
    static bool s_bSkyboxObjectLookedUp;

    // Grass: the controller for the quality, its regeneration on "Grass.Generation" changes, and
    // the frame's step that hands it the fog kept from the first frame and draws it.
    void InitGrass();
    void RegenerateGrass();
    void ApplyFog();
    GrassController* m_pGrassController;
    bool m_bGrassFogRead;
    GrassFogParameters m_GrassFog;
    // Sounds and music: the scene's sounds on their objects, the random sound sets, the sounds
    // that doors and people's animations raise, and the music queue; once, while loading.
    void InitSound() override;
    // Starts the looping sounds once and updates the random sound sets; every frame.
    void StartSounds() override;
    // The frame's sound step: fade-in, music start, sound volume from the shots, sounds, music.
    HRESULT MoveSoundsAndMusic();
    void InitLoopSounds();
    // A changed "Sounds." value of one of the sound groups re-applied; false for any other path.
    bool ApplySoundTuning(const std::string& path);
    void InitAnimationSounds();
    void InitDogSounds();
    // The bird set's sounds, at the given places (the boids' objects).
    void InitBirdSounds(const std::vector<Object*>& birds);
    void QueueMusic();
    // A 3-D sound at a place with its distances from tuning.
    SoundObject* AddPlacedSound(DWORD id, const char* name, const D3DXVECTOR3& position, const char* maxKey,
                                const char* minKey);
    // An event at the frame of every object matching the pattern that plays one of two sounds.
    void AddAnimationSounds(const char* pattern, int frame, RandomChooser<SoundObject*>& sounds, DWORD id,
                            const char* name, const char* maxKey, const char* minKey);
    // The next sound of the list, following the object when there is one, played once.
    static void PlayAnimationSound(RandomChooser<SoundObject*>& sounds, Object* object);

    // Wind, church, bank, post office, school and seashore; owned by the frame's sound list.
    static const int LoopSoundCount = 6;
    SoundObject* m_pLoopSounds[LoopSoundCount];
    RandomSoundSet m_DogSounds;
    RandomSoundSet m_BirdSounds;
    RandomChooser<SoundObject*> m_KeySounds;
    RandomChooser<SoundObject*> m_DoorOpenSounds;
    RandomChooser<SoundObject*> m_DoorCloseSounds;
    RandomChooser<SoundObject*> m_KnockingSounds;
    // The looping sounds and the music start once per process.
    static bool s_bLoopSoundsStarted;
    static bool s_bMusicStarted;

    // The quality members from "GraphicsQuality", then the device's override.
    void ApplyGraphicsQuality();

    // Quality members, written once by ApplyGraphicsQuality (the large sky box is m_bLargeSkybox).
    bool m_bProjectionShadows;
    int m_nHighShadowQuality;
    int m_nPeopleQuality;
    int m_nBoidQuality;
    bool m_bLeaves;
    bool m_bEnvBumpOff;
    bool m_bLowestQuality;
    bool m_bSunRays;
    int m_nWaterQuality;

    // The pond (DovenmereWater.cpp): its set-up in "Init water", the pass targets at a size that
    // follows the water quality, and the frame's refraction, reflection and specular passes.
    void InitWater();
    // Quality 1: the ".LowQuality." sizes; any other: the full sizes. Negative when a target fails.
    HRESULT CreatePondTextures(int quality);
    // Water quality 0: a texture mixer scrolls the water texture for "Water02" and "Water_fountain02".
    void InitPondTextureMixer();
    void RenderPondRefraction();
    void RenderPondReflection();
    void RenderPondSpecular();
    // The three passes and the pond's draw; nothing at water quality 0.
    void RenderPond();
    // The mixer and "Water02", at water quality 0 only.
    void RenderLowQualityWater();
    void DrawSpecularOccluders();
    void DeleteWaterObjects();
    float WaterTuning(const char* path);
    // Scales the active camera's projection for a pass; the camera's own projection is returned.
    D3DXMATRIX ScalePondProjection(Camera* camera);
    // Mirrors the camera's view in the water plane.
    void MirrorPondCamera(Camera* camera);
    // The holders of the targets' textures (the fountain water's projection map, the pond, the
    // blurs' sources, the projection shadows): none while the device is lost, the new ones after
    // the reset.
    void ReleaseTargetHolders();
    void RestoreTargetHolders();
    // Puts the texture in the place of the reflection the fountain water's projection map holds
    // (adds it when it holds none; removes the old one for null).
    void SetFountainReflection(IDirect3DTexture9* texture);

    GeomObject* m_pWaterSurface = nullptr;
    GeomObject* m_pLowQualityWater = nullptr;
    IDirect3DTexture9* m_pBumpTexture = nullptr;
    IDirect3DCubeTexture9* m_pWaterEnvironment = nullptr;
    CRenderToTexture m_RefractionTarget;
    CRenderToTexture m_ReflectionTarget;
    CRenderToTexture m_SpecularTarget;
    CWaterfallPond m_Pond;
    std::unique_ptr<TextureMixer> m_pTextureMixer;
    std::vector<GeomObject*> m_UnderwaterObjects;
    std::vector<GeomObject*> m_AbovewaterObjects;
    std::vector<GeomObject*> m_SpecularObjects;
    std::vector<GeomObject*> m_SpecularOccluders;
    std::unique_ptr<CRandomBlur> m_pWaterBlur;
    std::unique_ptr<Material> m_pBlackMaterial;
    D3DXPLANE m_AboveWaterClipPlane{0, 0, 0, 1};
    // The reflection target's texture on the fountain water's projection map; null when none.
    IDirect3DBaseTexture9* m_pFountainReflection = nullptr;
    // Whether the fountain water shows the reflection (a projector exists at its set-up).
    bool m_bFountainShowsReflection = false;
    CDovenmereDeviceNotice m_DeviceNotice{this};

    // Textured smoke (DovenmereSmoke.cpp), sun rays (DovenmereSunRays.cpp), yachts and clock hands
    // (DovenmereYachts.cpp).
    void InitTexturedSmoke();
    void InitSunRays();
    // With the sun rays off: their objects are neither drawn nor queued.
    void HideSunRays();
    void InitYachts();
    // The frame's yacht step: the current trip, then the next one when it is ready.
    void UpdateYachts();
    void InitClockHands();
    void UpdateClockHands();
    // Gives the first mesh a copy of its material named its name + suffix; the scene class keeps it.
    Material* GivePrivateMaterial(GeomObject* object, const std::string& suffix);
    // Deletes the copies (and the textures of their maps), after the smoke's links to the maps;
    // each mesh gets its scene material back.
    void ReleasePrivateMaterials();

    struct ClockHand
    {
        D3DXMATRIX initial;
        Object* object;
    };
    // A mesh's own copy of its scene material.
    struct PrivateMaterial
    {
        Mesh* mesh;
        Material* source;
        std::unique_ptr<Material> copy;
    };
    std::vector<PrivateMaterial> m_PrivateMaterials;
    std::vector<std::shared_ptr<MaxNoiseModifier>> m_NoiseModifiers;
    std::vector<GeomObject*> m_SmokeObjects;
    RandomChooser<YachtTrip> m_Yachts;
    YachtTrip* m_pCurrentYachtTrip = nullptr;
    BillboardFader m_SunRayFader;
    RenderQueue m_SunRayQueue;
    std::vector<ClockHand> m_HourHands;
    std::vector<ClockHand> m_MinuteHands;

    // The bats (DovenmereBoids.cpp): clones of "Bird01" flocking in one boid area, drawn in one
    // batch with the first bat's material once the first draw has taken them out of the scene.
    void InitBoids();
    void RegisterBoidsTuning();
    void UpdateBoids();
    void DrawBoids();
    void DeleteBoids();
    float BoidsTuning(const char* path);
    std::unique_ptr<BoidArea> m_pBoidArea;
    std::vector<GeomObject*> m_BoidObjects;
    Material* m_pBoidMaterial = nullptr;
    // The bats of this scene are out of it and in m_BoidObjects; cleared with them.
    bool m_bBoidsCollected = false;

    // Bridge volumes, projection shadows and shadow boxes (DovenmereShadows.cpp).
    void InitBridgeVolume();
    void InitProjectionShadows();
    void BoundShadowBlur();
    void RenderProjectionShadows();
    // A unit's caster; the unit set-up adds one per unit.
    void AddShadowCaster(CUnit* unit, Object* meshObject);
    void InitShadowBoxes();
    // The unit's shadowed object, placed by its root object, also scales its caster's shadow.
    void LinkUnitShadow(CUnit* unit, const std::string& meshObjectName, const std::string& rootObjectName);
    // The frame's fading of the shadowed objects in the shadow boxes.
    void UpdateShadowBoxes();
    void DeleteShadows();
    // 0 inside a bridge volume, rising to 1 over the fade distance outside; 1 without volumes.
    static float BridgeShadowStrength(const D3DXVECTOR3& position, const std::vector<std::vector<D3DXPLANE>>& volumes,
                                      float fadeDistance);
    // The caster's colour at strength s, between the shadow colour (1) and the faded grey (0).
    static D3DCOLOR ShadowCasterColour(float s, const float colour[3]);
    // The planes of a bridge volume that the inside test reads.
    static const size_t BridgeVolumePlanes = 6;

    std::vector<std::vector<D3DXPLANE>> m_BridgeVolumes;
    CRenderToTexture m_ShadowTarget;
    Camera* m_pShadowCamera = nullptr;
    std::unique_ptr<Material> m_pShadowMaterial;
    std::unique_ptr<CRandomBlur> m_pShadowBlur;
    std::unique_ptr<ProjectionShadows> m_pProjectionShadows;
    std::vector<std::unique_ptr<GeomObject>> m_ShadowReceivers;
    std::vector<ShadowCaster> m_ShadowCasters;
    std::unique_ptr<ShadowVolumesControl> m_pShadowVolumes;
    // The shadow colour and the bridge fade distance, read once per process.
    static bool s_bShadowColourRead;
    static float s_ShadowColour[3];
    static bool s_bBridgeFadeRead;
    static float s_fBridgeFadeDistance;

    // The units (DovenmereUnits.cpp): the people count, the unit packs and the unit controller,
    // the skin-shadow material, the animated duck and swan dummies and the script event manager.
    void InitUnits();
    void InitAnimatedObjects();
    void AddAnimatedObject(const std::string& name);
    void ApplyAnimatedObjectsTuning();
    void UpdateUnits();
    void DeleteUnits();
    // Publishes "EventManager" into the units' script state and runs its "InitLuaEventManager".
    void InitEventManager();
    // Resumes the running handlers, then raises the frame-render event.
    void UpdateEventManager();

    std::unique_ptr<UnitController> m_pUnitController;
    std::unique_ptr<Material> m_pSkinShadowMaterial;
    std::vector<Object*> m_AnimatedObjects;
    LuaEventManager* m_pLuaEventManager = nullptr;

    // The lens flare of the sun "bb_Sun01" and the bird flock (DovenmereSky.cpp). The loading calls
    // neither set-up nor the flock's frame step; the frame draws the flare whenever it exists.
    void InitLensFlares();
    void RenderLensFlares();
    void InitBirdFlock();
    // Moves the flock 25 seconds ahead of the frame timer and draws it.
    void UpdateBirdFlock();
    std::unique_ptr<LensFlaresSystem> m_pLensFlares;
    BirdFlock m_BirdFlock;

protected:
    // The adapter's vendor, pixel-shader version (major * 10 + minor) and video memory in
    // megabytes, from which the defaults are chosen.
    virtual void GetAdapterQualityInputs(DWORD& vendorId, DWORD& shaderVersion, DWORD& memoryMegabytes);
};

// Tuning handler of a fountain stream: stores the value into the record's field, then hands the
// whole record to the map, whose transformation clock starts again at 0.
void ApplyTextureTransformationValue(TextureTransformationParameters* record, Map* map, float* field, float value);
