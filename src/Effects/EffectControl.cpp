/*
 * Drives one effect for drawing: it keeps a copy of the effect, chooses a technique whose passes
 * the device validates, and before each pass writes values into that technique's variables. Values
 * set by name live in m_vectorValues, m_textureValues and m_dwordValues and survive a change of
 * technique. For the chosen technique, only used names get a binding, with an index from each name
 * to its place in the binding list. Semantic binders compute matrices, the eye position and fog
 * values from current device state. Calls go SetEffect, then the value setters, then GetPassCount
 * and ApplyPass, which prepare on first use.
 */
#include <Engine/DeviceManager.h>
#include <Engine/Effect/EffectControl.h>
#include <Engine/Log.h>

#include <cstring>

#include "SemanticMatrices.h"

using SemanticMatrices::Inverse;
using SemanticMatrices::Transposed;

namespace
{
// Appends (variable, value) to the list, or updates the entry the index names, and
// writes the value into the variable. Only for names the technique uses.
template <class T, class Write>
void Bind(Technique& technique, const std::string& name, const T& value,
          std::vector<std::pair<EffectVariablePtr, T>>& bindings, std::map<std::string, size_t>& index, Write write)
{
    // Names the technique does not use are only kept in the caller's value map, and
    // RebuildBindings picks them up if a later technique uses them.
    if (!technique.IsVariableUsed(name))
        return;
    std::map<std::string, size_t>::iterator found = index.find(name);
    // The first set of a name appends a binding and records its position; later sets update that
    // binding in place. The value is written at once and also kept for UpdateVariables.
    if (found == index.end())
    {
        index[name] = bindings.size();
        bindings.emplace_back(technique.GetVariablePtr(name), value);
        found = index.find(name);
    }
    std::pair<EffectVariablePtr, T>& binding = bindings[found->second];
    binding.second = value;
    write(*binding.first, value);
}

void WriteVector(EffectVariable& variable, const D3DXVECTOR4& value)
{
    variable.SetVector(value);
}

void WriteTexture(EffectVariable& variable, IDirect3DBaseTexture9* texture)
{
    variable.SetTexture(texture);
}

void WriteDWORD(EffectVariable& variable, DWORD value)
{
    variable.SetDWORD(value);
}
} // namespace

CEffectControl::CEffectControl() : m_pDeviceManager(nullptr), m_isPrepared(false)
{
    D3DXMatrixIdentity(&m_mView);
    D3DXMatrixIdentity(&m_mProjection);
    D3DXMatrixIdentity(&m_mWorld);
    RegisterSemantics();
}

void CEffectControl::RegisterSemantics()
{
    // Matrices are sent transposed here and in the entries below.
    m_semanticBinders["WorldViewProjectionMatrix"] = [this](EffectVariablePtr& variable) {
        variable->SetMatrix(Transposed(m_mWorld * m_mView * m_mProjection));
    };
    // The camera position is the translation row of the inverse view matrix.
    m_semanticBinders["EyePosition"] = [this](EffectVariablePtr& variable) {
        const D3DXMATRIX eye = Inverse(m_mView);
        variable->SetVector(D3DXVECTOR4(eye._41, eye._42, eye._43, 1.0f));
    };
    m_semanticBinders["WorldMatrix"] = [this](EffectVariablePtr& variable) {
        variable->SetMatrix(Transposed(m_mWorld));
    };
    // The shader would get the transpose of the inverse transpose, which is the plain inverse, so
    // no transpose is applied here.
    m_semanticBinders["InverseTransposeWorldMatrix"] = [this](EffectVariablePtr& variable) {
        variable->SetMatrix(Inverse(m_mWorld));
    };
    m_semanticBinders["ViewProjectionMatrix"] = [this](EffectVariablePtr& variable) {
        variable->SetMatrix(Transposed(m_mView * m_mProjection));
    };
    m_semanticBinders["WorldViewMatrix"] = [this](EffectVariablePtr& variable) {
        variable->SetMatrix(Transposed(m_mWorld * m_mView));
    };
    m_semanticBinders["FogColor"] = [this](EffectVariablePtr& variable) {
        variable->SetDWORD(m_pDeviceManager->GetRenderState(D3DRS_FOGCOLOR));
    };
    // The render state holds the float's bits in a DWORD. memcpy reads them back as a float, which
    // fills all four components.
    m_semanticBinders["FogDensity"] = [this](EffectVariablePtr& variable) {
        const DWORD bits = m_pDeviceManager->GetRenderState(D3DRS_FOGDENSITY);
        float density;
        std::memcpy(&density, &bits, sizeof(density));
        variable->SetVector(D3DXVECTOR4(density, density, density, density));
    };
}

// The device manager is fetched only once. Clearing m_isPrepared makes the next GetPassCount or
// ApplyPass choose a technique for the new effect.
void CEffectControl::SetEffect(const Effect& effect)
{
    m_effect = effect;
    if (!m_pDeviceManager)
        m_pDeviceManager = CDeviceManager::GetInstance();
    m_isPrepared = false;
}

void CEffectControl::SetVector(const std::string& name, const D3DXVECTOR4& value)
{
    m_vectorValues[name] = value;
    Bind(m_technique, name, value, m_vectorBindings, m_vectorIndex, WriteVector);
}

void CEffectControl::SetTexture(const std::string& name, IDirect3DBaseTexture9* texture)
{
    m_textureValues[name] = texture;
    Bind(m_technique, name, texture, m_textureBindings, m_textureIndex, WriteTexture);
}

// Only DWORD values force a new Prepare, because CompileMetaEffect feeds them into the meta text.
void CEffectControl::SetDWORD(const std::string& name, DWORD value)
{
    m_dwordValues[name] = value;
    Bind(m_technique, name, value, m_dwordBindings, m_dwordIndex, WriteDWORD);
    m_isPrepared = false;
}

int CEffectControl::GetPassCount()
{
    if (!m_isPrepared)
        Prepare();
    return m_technique.GetPassCount();
}

void CEffectControl::ApplyPass(int index)
{
    if (!m_isPrepared)
        Prepare();
    UpdateVariables();
    m_technique.ApplyPass(index);
}

void CEffectControl::Prepare()
{
    // Used before any effect was set: the wrapper is still needed for the values.
    if (!m_pDeviceManager)
        m_pDeviceManager = CDeviceManager::GetInstance();
    // Trial passes change device state, so everything from here runs between PushStates and
    // PopStates.
    m_pDeviceManager->PushStates();
    CompileMetaEffect();

    bool chosen = false;
    for (int t = 0; t < m_effect.GetTechniqueCount() && !chosen; ++t)
    {
        // Each candidate is a fresh copy whose bindings are rebuilt and values written before
        // validation, so states driven by variables count. Without a device, every technique
        // passes.
        m_technique = m_effect.GetTechnique(t);
        RebuildBindings();
        UpdateVariables();
        bool valid = true;
        for (int pass = 0; pass < m_technique.GetPassCount() && valid; ++pass)
        {
            m_technique.ApplyPass(pass);
            IDirect3DDevice9* device = m_pDeviceManager->m_pd3dDevice;
            DWORD passes = 0;
            valid = !device || device->ValidateDevice(&passes) >= 0;
        }
        chosen = valid;
    }
    // When none validates, m_technique is left as the last one tried; with no techniques it keeps
    // its previous content and nothing is logged. Either way the control counts as prepared until
    // a new effect or DWORD value arrives.
    if (!chosen && m_effect.GetTechniqueCount() > 0)
        PrintToLog(&g_Log, "FAILED to find valid technique: %s effect!\n", m_effect.GetName().c_str());

    m_isPrepared = true;
    m_pDeviceManager->PopStates();
}

// Runs only for meta effects. The DWORD values are handed over as pointers into m_dwordValues, and
// the effect's file name is set in the global before the text is updated and compiled.
void CEffectControl::CompileMetaEffect()
{
    if (!m_effect.IsMeta())
        return;
    CLuaMetaText& text = m_effect.GetMetaText();
    text.ClearResult();
    m_effect.ResetCompiled();

    MetaTextVariables variables;
    for (const std::pair<const std::string, DWORD>& value : m_dwordValues)
        variables[value.first] = reinterpret_cast<const int32_t*>(&value.second);
    g_MetaEffectFileName = m_effect.GetFileName();
    text.Update(variables);
    m_effect.CompileMetaText();
}

// Binding lists and indexes are rebuilt from scratch for the current technique, keeping only the
// names it uses.
void CEffectControl::RebuildBindings()
{
    m_semanticBindings.clear();
    m_vectorBindings.clear();
    m_textureBindings.clear();
    m_dwordBindings.clear();
    m_vectorIndex.clear();
    m_textureIndex.clear();
    m_dwordIndex.clear();

    for (const std::pair<const std::string, SemanticBinder>& binder : m_semanticBinders)
    {
        if (m_technique.IsVariableUsed(binder.first))
            m_semanticBindings.emplace_back(m_technique.GetVariablePtr(binder.first), binder.second);
    }
    for (const std::pair<const std::string, D3DXVECTOR4>& value : m_vectorValues)
    {
        if (!m_technique.IsVariableUsed(value.first))
            continue;
        m_vectorIndex[value.first] = m_vectorBindings.size();
        m_vectorBindings.emplace_back(m_technique.GetVariablePtr(value.first), value.second);
    }
    for (const std::pair<const std::string, IDirect3DBaseTexture9*>& value : m_textureValues)
    {
        if (!m_technique.IsVariableUsed(value.first))
            continue;
        m_textureIndex[value.first] = m_textureBindings.size();
        m_textureBindings.emplace_back(m_technique.GetVariablePtr(value.first), value.second);
    }
    for (const std::pair<const std::string, DWORD>& value : m_dwordValues)
    {
        if (!m_technique.IsVariableUsed(value.first))
            continue;
        m_dwordIndex[value.first] = m_dwordBindings.size();
        m_dwordBindings.emplace_back(m_technique.GetVariablePtr(value.first), value.second);
    }
}

// Transforms are read from the device on every call, so semantic matrices follow the current
// world, view and projection. Named values are written after semantics, so a name set with
// SetVector overrides a semantic value of the same name.
void CEffectControl::UpdateVariables()
{
    m_mView = m_pDeviceManager->GetTransformSlot(D3DTS_VIEW);
    m_mProjection = m_pDeviceManager->GetTransformSlot(D3DTS_PROJECTION);
    m_mWorld = m_pDeviceManager->GetTransformSlot(D3DTS_WORLD);
    for (std::pair<EffectVariablePtr, SemanticBinder>& binding : m_semanticBindings)
        binding.second(binding.first);
    for (std::pair<EffectVariablePtr, D3DXVECTOR4>& binding : m_vectorBindings)
        binding.first->SetVector(binding.second);
    for (std::pair<EffectVariablePtr, IDirect3DBaseTexture9*>& binding : m_textureBindings)
        binding.first->SetTexture(binding.second);
    for (std::pair<EffectVariablePtr, DWORD>& binding : m_dwordBindings)
        binding.first->SetDWORD(binding.second);
}
