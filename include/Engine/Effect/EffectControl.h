#pragma once

#include <d3d9.h>
#include <d3dx9math.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <Engine/Effect/Effect.h>

class CDeviceManager;

// An effect drawn by a scene feature without a material: engine values reach
// the effect's variables by semantic name, the feature's own values by name,
// and the technique is the first whose passes the device validates. State
// values are also the static variables of a meta effect.
class CEffectControl
{
public:
    typedef std::function<void(EffectVariablePtr&)> SemanticBinder;

    CEffectControl();
    CEffectControl(const CEffectControl&) = delete;
    CEffectControl& operator=(const CEffectControl&) = delete;

    // Copies the effect in; the next use chooses its technique again.
    void SetEffect(const Effect& effect);

    // Values by name, kept for every later technique and written at once
    // when the current technique uses the name. A state value also makes the
    // next use prepare again, so that a meta effect is regenerated with it.
    void SetVector(const std::string& name, const D3DXVECTOR4& value);
    void SetTexture(const std::string& name, IDirect3DBaseTexture9* texture);
    void SetDWORD(const std::string& name, DWORD value);

    int GetPassCount();
    // Feeds every value to the technique, then applies the pass; the feature
    // sets the world transform through the device wrapper first.
    void ApplyPass(int index);

    bool IsPrepared() const { return m_isPrepared; }
    Effect& GetEffect() { return m_effect; }
    Technique& GetTechnique() { return m_technique; }
    size_t GetSemanticBindingCount() const { return m_semanticBindings.size(); }
    size_t GetVectorBindingCount() const { return m_vectorBindings.size(); }
    size_t GetTextureBindingCount() const { return m_textureBindings.size(); }
    size_t GetDWORDBindingCount() const { return m_dwordBindings.size(); }

private:
    void RegisterSemantics();
    void Prepare();
    void CompileMetaEffect();
    void RebuildBindings();
    void UpdateVariables();

    std::map<std::string, SemanticBinder> m_semanticBinders;
    Effect m_effect;
    Technique m_technique;
    std::vector<std::pair<EffectVariablePtr, SemanticBinder>> m_semanticBindings;
    std::vector<std::pair<EffectVariablePtr, D3DXVECTOR4>> m_vectorBindings;
    std::vector<std::pair<EffectVariablePtr, IDirect3DBaseTexture9*>> m_textureBindings;
    std::vector<std::pair<EffectVariablePtr, DWORD>> m_dwordBindings;
    CDeviceManager* m_pDeviceManager;
    D3DXMATRIX m_mView;
    D3DXMATRIX m_mProjection;
    D3DXMATRIX m_mWorld;
    std::map<std::string, D3DXVECTOR4> m_vectorValues;
    std::map<std::string, IDirect3DBaseTexture9*> m_textureValues;
    std::map<std::string, DWORD> m_dwordValues;
    std::map<std::string, size_t> m_vectorIndex;
    std::map<std::string, size_t> m_textureIndex;
    std::map<std::string, size_t> m_dwordIndex;
    bool m_isPrepared;
};
