#pragma once

#include <d3d9.h>
#include <d3dx9.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <Engine/RenderQueue.h>
#include <Engine/Timer.h>

class CDeviceManager;
class GeomObject;
class LeavesController;
class Scene;
class TuningControl;

// The scene's fog as the leaf shaders see it.
struct LeavesFog
{
    D3DCOLOR m_Color;
    int32_t m_nMode; // 0 none, 1 exponential, 2 squared exponential, 3 linear
    float m_fDensity;
    float m_fLinearStart;
    float m_fLinearEnd;
};

// A branch object drawn with a vertex shader that sways its vertices by four travelling
// sine waves whose amplitude follows a drifting wind strength.
class Leaves : public RenderQueueObject, public RenderQueueObjectPart
{
public:
    explicit Leaves(LeavesController* controller);

    unsigned int GetPartCount() override { return 1; }
    RenderQueueObjectPart* GetPart(unsigned int) override { return this; }
    void Render() override;
    void UpdateSortKey() override;

    // Takes over the object's drawing; false for an object without meshes.
    bool Init(Scene* scene, GeomObject* object, IDirect3DVertexShader9* shader, IDirect3DVertexDeclaration9* declaration);
    void UpdateWind();
    void SetShaderConstants();
    void SetProjShadowsShaderConstants();
    void SetEffectVariables();

    void SetWaveDistortX(const D3DXVECTOR4& value) { m_WaveDistortX = value; }
    void SetWaveDistortY(const D3DXVECTOR4& value) { m_WaveDistortY = value; }
    void SetWaveDistortZ(const D3DXVECTOR4& value) { m_WaveDistortZ = value; }
    void SetWaveDistort(float x, float y, float z);
    void SetWaveDirX(const D3DXVECTOR4& value) { m_WaveDirX = value; }
    void SetWaveDirY(const D3DXVECTOR4& value) { m_WaveDirY = value; }
    void SetWaveSpeed(const D3DXVECTOR4& value) { m_WaveSpeed = value; }
    void SetLightingWaveScale(const D3DXVECTOR4& value) { m_LightingWaveScale = value; }
    void SetLightingScaleBias(const D3DXVECTOR4& value) { m_LightingScaleBias = value; }
    void SetAmbientColor(const D3DXVECTOR4& value) { m_AmbientColor = value; }
    void SetWaveFrequency(float value) { m_fWaveFrequency = value; }
    void SetWindMaxScale(float value) { m_fWindMaxScale = value; }
    void SetWindMinScale(float value) { m_fWindMinScale = value; }
    void SetWindChangeFrequency(float value) { m_fWindChangeFrequency = value; }
    void SetProjShadowsMatrix(const D3DXMATRIX& value) { m_ProjShadowsMatrix = value; }
    void SetUseProjShadows(bool value) { m_bUseProjShadows = value; }
    void SetLighting(bool value)
    {
        m_bLighting = value;
        m_bChanged = true;
    }
    void SetUseEffects(bool value) { m_bUseEffects = value; }
    void SetVertexShader(IDirect3DVertexShader9* shader) { m_pVertexShader = shader; }
    void SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration) { m_pVertexDeclaration = declaration; }
    void SetProjShadowsVertexShader(IDirect3DVertexShader9* shader) { m_pProjShadowsVertexShader = shader; }
    void SetProjShadowsVertexDeclaration(IDirect3DVertexDeclaration9* declaration)
    {
        m_pProjShadowsVertexDeclaration = declaration;
    }

    const std::string& GetName() const { return m_strName; }
    GeomObject* GetObject() const { return m_pObject; }
    float GetSortKey() const { return m_fSortKey; }
    const D3DXVECTOR4& GetWaveDistortX() const { return m_WaveDistortX; }
    const D3DXVECTOR4& GetWaveDistortY() const { return m_WaveDistortY; }
    const D3DXVECTOR4& GetWaveDistortZ() const { return m_WaveDistortZ; }
    const D3DXVECTOR4& GetWaveDirX() const { return m_WaveDirX; }
    const D3DXVECTOR4& GetWaveDirY() const { return m_WaveDirY; }
    const D3DXVECTOR4& GetWaveSpeed() const { return m_WaveSpeed; }
    const D3DXVECTOR4& GetLightingWaveScale() const { return m_LightingWaveScale; }
    const D3DXVECTOR4& GetLightingScaleBias() const { return m_LightingScaleBias; }
    const D3DXVECTOR4& GetScaledWaveDistortX() const { return m_ScaledWaveDistortX; }
    float GetWaveFrequency() const { return m_fWaveFrequency; }
    float GetWindMaxScale() const { return m_fWindMaxScale; }
    float GetWindMinScale() const { return m_fWindMinScale; }
    float GetWindChangeFrequency() const { return m_fWindChangeFrequency; }
    bool IsLighting() const { return m_bLighting; }
    bool IsUsingEffects() const { return m_bUseEffects; }
    bool IsUsingProjShadows() const { return m_bUseProjShadows; }
    IDirect3DVertexShader9* GetVertexShader() const { return m_pVertexShader; }
    IDirect3DVertexDeclaration9* GetVertexDeclaration() const { return m_pVertexDeclaration; }
    IDirect3DVertexShader9* GetProjShadowsVertexShader() const { return m_pProjShadowsVertexShader; }
    CLocalTimer& GetTimer() { return m_Timer; }

private:
    // The constants both shader variants read, c0 to c25 without c18 and c19.
    void SetCommonConstants();

    LeavesController* m_pController;
    CDeviceManager* m_pWrapper;
    IDirect3DDevice9* m_pDevice;
    bool m_bInitialised;
    IDirect3DVertexDeclaration9* m_pVertexDeclaration;
    IDirect3DVertexShader9* m_pVertexShader;
    CLocalTimer m_Timer;
    Scene* m_pScene;
    GeomObject* m_pObject;
    D3DXVECTOR4 m_WaveDistortX;
    D3DXVECTOR4 m_WaveDistortY;
    D3DXVECTOR4 m_WaveDistortZ;
    D3DXVECTOR4 m_WaveDirX;
    D3DXVECTOR4 m_WaveDirY;
    D3DXVECTOR4 m_WaveSpeed;
    D3DXVECTOR4 m_LightingWaveScale;
    D3DXVECTOR4 m_LightingScaleBias;
    std::string m_strName;
    bool m_bChanged;
    bool m_bReady;
    float m_fWaveFrequency;
    float m_fWindMaxScale;
    float m_fWindMinScale;
    float m_fWindChangeFrequency;
    D3DXVECTOR4 m_ScaledWaveDistortX;
    D3DXVECTOR4 m_ScaledWaveDistortY;
    D3DXVECTOR4 m_ScaledWaveDistortZ;
    D3DXMATRIX m_ProjShadowsMatrix;
    IDirect3DVertexDeclaration9* m_pProjShadowsVertexDeclaration;
    IDirect3DVertexShader9* m_pProjShadowsVertexShader;
    bool m_bUseProjShadows;
    D3DXVECTOR4 m_AmbientColor;
    bool m_bLighting;
    bool m_bUseEffects;
    // Effect variables already reported missing, by effect and variable name.
    std::set<std::string> m_ReportedVariables;
};

// The scene's leaves: every branch object it took over, the fog, and the shaders of
// each fog mode, shared by all leaves.
class LeavesController
{
public:
    explicit LeavesController(Scene* scene);
    ~LeavesController();

    Leaves* AddLeaves(const std::string& objectName);
    void SetFog(LeavesFog fog);
    LeavesFog GetFog() const { return m_Fog; }
    unsigned GetLeavesCount() const { return static_cast<unsigned>(m_Leaves.size()); }
    Leaves* GetLeaves(unsigned index) const { return index < m_Leaves.size() ? m_Leaves[index] : nullptr; }
    Leaves* FindLeaves(const std::string& name) const;
    void SetWaveFrequency(float frequency);
    void SetLighting(bool lighting);
    void SetUseEffects(bool useEffects);
    // Sorts far to near and draws every leaves object.
    void RenderAll();

    bool LoadLeavesShader(IDirect3DVertexShader9** shader, IDirect3DVertexDeclaration9** declaration,
                          const std::string& fileName);
    bool LoadLeavesProjShadowsShader(IDirect3DVertexShader9** shader, IDirect3DVertexDeclaration9** declaration,
                                     const std::string& fileName);

    // Slots: plain linear, exponential, squared exponential, then the same three with
    // projected shadows.
    enum
    {
        SlotLinear,
        SlotExp,
        SlotExp2,
        SlotProjShadowsLinear,
        SlotProjShadowsExp,
        SlotProjShadowsExp2,
        SlotCount
    };
    IDirect3DVertexShader9* GetSlotShader(int slot) const { return m_Slots[slot].m_pShader; }
    IDirect3DVertexDeclaration9* GetSlotDeclaration(int slot) const { return m_Slots[slot].m_pDeclaration; }

    // The vertex layout every leaf shader reads: position, normal, two texture sets.
    static const D3DVERTEXELEMENT9 s_VertexElements[5];

private:
    struct Slot
    {
        IDirect3DVertexDeclaration9* m_pDeclaration;
        IDirect3DVertexShader9* m_pShader;
    };

    bool LoadShader(IDirect3DVertexShader9** shader, IDirect3DVertexDeclaration9** declaration,
                    const std::string& fileName, const char* noFileMessage, const char* createMessage);

    Scene* m_pScene;
    LeavesFog m_Fog;
    std::vector<Leaves*> m_Leaves;
    Slot m_Slots[SlotCount];
    bool m_bLighting;
    bool m_bUseEffects;
};

// The scene's leaves set-up: takes over every "Snow_fir_branch<n>" (group "Fir") and
// "Tree_branch<n>" (group "Tree") geometry object, binds each group's wave keys under
// "Leaves.<group>" and the fog keys. The fog handlers call SetFog once at once.
void AddSceneLeaves(LeavesController* controller, Scene* scene, TuningControl* tuning);
// Binds the wave keys of one leaves object under "Leaves." + group.
void BindLeavesTuning(Leaves* leaves, TuningControl* tuning, const std::string& group);
