#pragma once

#include <d3d9.h>

#include <Engine/Effect/ControlTechnique.h>
#include <Engine/TexMap.h>

// Small fixed-function effects over a combination of texture maps. Each class
// owns a technique text listing techniques from the richest to the plainest;
// its first construction parses the text and keeps the first technique the
// device runs (again at every construction while none is found). Every
// instance then fills that technique's placeholders from its own maps and
// applies its passes. The maps are not owned and must outlive the effect.
class CControlEffect
{
public:
    virtual ~CControlEffect() = default;
    // Sets the class technique's variables from this instance's maps and applies
    // the pass; does nothing while the class has no technique.
    virtual void ApplyPass(IDirect3DDevice9* device, int pass) = 0;
    virtual int GetPassCount() = 0;

    // Unbinds the textures of stages 0 to 3.
    static void ResetTextures(IDirect3DDevice9* device);
};

// Placeholders the control-effect texts use.
enum EControlEffectSlot
{
    ControlSlot_ATF,
    ControlSlot_Diff,
    ControlSlot_DTCC,
    ControlSlot_Alpha,
    ControlSlot_ATCC,
    ControlSlot_Light,
    ControlSlot_LTCC,
    ControlSlot_LightTCI,
    ControlSlot_Env,
    ControlSlot_EnvAlpha,
    ControlSlot_EATCC,
    ControlSlot_Projection,
    ControlSlotCount
};

// What a control-effect class keeps for all its instances.
struct CControlEffectClassState
{
    CControlEffectClassState();

    // Its parsed flag tells whether the class has a technique.
    CControlTechnique m_Technique;
    // Variable positions in the technique (the variable count when missing).
    int m_Positions[ControlSlotCount];
    // Stages of the texture variables (0 when missing).
    DWORD m_Stages[ControlSlotCount];
    // The texture variables themselves, null when missing.
    const CVariable* m_pVariables[ControlSlotCount];
};

// The class-wide state and the common operations of one class.
template <class Derived>
class CControlEffectClass : public CControlEffect
{
public:
    int GetPassCount() override { return State().m_Technique.GetPassCount(); }

    // The technique the class chose: no passes and not parsed while it has none.
    static const CControlTechnique& GetClassTechnique() { return State().m_Technique; }

protected:
    static CControlEffectClassState& State()
    {
        static CControlEffectClassState state;
        return state;
    }
};

class CDiffuseEffect : public CControlEffectClass<CDiffuseEffect>
{
public:
    CDiffuseEffect(IDirect3DDevice9* device, DiffuseMap* diffuse);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
};

class CDiffuseAlphaEffect : public CControlEffectClass<CDiffuseAlphaEffect>
{
public:
    CDiffuseAlphaEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, AlphaMap* alpha);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
    AlphaMap* m_pAlphaMap;
};

class CDiffuseLightEffect : public CControlEffectClass<CDiffuseLightEffect>
{
public:
    CDiffuseLightEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, LightMap* light);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
    LightMap* m_pLightMap;
};

class CDiffuseEnvironmentEffect : public CControlEffectClass<CDiffuseEnvironmentEffect>
{
public:
    // Without a cube texture the environment map passes over "t0".
    CDiffuseEnvironmentEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, EnvironmentMap* environment);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
    EnvironmentMap* m_pEnvironmentMap;
};

class CEnvironmentEffect : public CControlEffectClass<CEnvironmentEffect>
{
public:
    CEnvironmentEffect(IDirect3DDevice9* device, EnvironmentMap* environment);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    EnvironmentMap* m_pEnvironmentMap;
};

class CDiffuseEnvironmentAlphaEffect : public CControlEffectClass<CDiffuseEnvironmentAlphaEffect>
{
public:
    CDiffuseEnvironmentAlphaEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, EnvironmentMap* environment,
                                   AlphaMap* environmentAlpha);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
    EnvironmentMap* m_pEnvironmentMap;
    AlphaMap* m_pEnvironmentAlphaMap;
};

class CDiffuseProjectionEffect : public CControlEffectClass<CDiffuseProjectionEffect>
{
public:
    CDiffuseProjectionEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, ProjectionMap* projection);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
    ProjectionMap* m_pProjectionMap;
};

class CAlphaProjectionEffect : public CControlEffectClass<CAlphaProjectionEffect>
{
public:
    CAlphaProjectionEffect(IDirect3DDevice9* device, AlphaMap* alpha, ProjectionMap* projection);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    AlphaMap* m_pAlphaMap;
    ProjectionMap* m_pProjectionMap;
};

class CProjectionEffect : public CControlEffectClass<CProjectionEffect>
{
public:
    CProjectionEffect(IDirect3DDevice9* device, ProjectionMap* projection);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    ProjectionMap* m_pProjectionMap;
};

class CDiffuseProjectionEnvironmentAlphaEffect : public CControlEffectClass<CDiffuseProjectionEnvironmentAlphaEffect>
{
public:
    // Without a cube texture the environment map passes over "t0".
    CDiffuseProjectionEnvironmentAlphaEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, ProjectionMap* projection,
                                             EnvironmentMap* environment, AlphaMap* environmentAlpha);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
    ProjectionMap* m_pProjectionMap;
    EnvironmentMap* m_pEnvironmentMap;
    AlphaMap* m_pEnvironmentAlphaMap;
};

class CDiffuseLightEnvironmentEffect : public CControlEffectClass<CDiffuseLightEnvironmentEffect>
{
public:
    CDiffuseLightEnvironmentEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, LightMap* light,
                                   EnvironmentMap* environment);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
    LightMap* m_pLightMap;
    EnvironmentMap* m_pEnvironmentMap;
};

class CDiffuseLightProjectionEffect : public CControlEffectClass<CDiffuseLightProjectionEffect>
{
public:
    CDiffuseLightProjectionEffect(IDirect3DDevice9* device, DiffuseMap* diffuse, LightMap* light,
                                  ProjectionMap* projection);
    void ApplyPass(IDirect3DDevice9* device, int pass) override;

    static const char* const s_TechniqueText;

private:
    DiffuseMap* m_pDiffuseMap;
    LightMap* m_pLightMap;
    ProjectionMap* m_pProjectionMap;
};
