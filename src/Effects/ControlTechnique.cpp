// Passes, variables and techniques of the control effects, and the search for
// the first technique the device runs.
#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/ControlTechnique.h>
#include <Engine/Log.h>

#include <cstring>

namespace
{
// Looks up an equal entry or appends one (position -1), or overwrites the entry at the position.
template <class Entry, class Equal>
int SetEntry(std::vector<Entry>& entries, const Entry& entry, int position, Equal equal)
{
    // A position other than -1 is returned unchanged, whether or not it fits. Out of range (for
    // example 5 when there are 3 entries), nothing is written, and the caller still gets 5 back.
    if (position != -1)
    {
        if (position >= 0 && size_t(position) < entries.size())
            entries[position] = entry;
        return position;
    }
    // Equality here also compares the value. Two statements that set one state to different values
    // therefore make two entries, and Apply sends both in order.
    for (size_t i = 0; i < entries.size(); ++i)
    {
        if (equal(entries[i], entry))
            return int(i);
    }
    // The index of the new entry is its position in the vector. Callers store it and use it later
    // to overwrite that entry in place.
    entries.push_back(entry);
    return int(entries.size()) - 1;
}

bool ReadCaps(IDirect3DDevice9* device, D3DCAPS9& caps)
{
    // Zeroing first means a failed GetDeviceCaps leaves MaxSimultaneousTextures at 0. Callers do
    // not check the result, so every pass with a texture count above 0 then fails ValidatePass.
    memset(&caps, 0, sizeof(caps));
    return SUCCEEDED(device->GetDeviceCaps(&caps));
}

// The two device checks of one pass; the failures are logged.
bool ValidatePass(IDirect3DDevice9* device, const D3DCAPS9& caps, const CControlTechnique& technique, int pass)
{
    if (DWORD(technique.GetPasses()[pass].GetTextureCount()) > caps.MaxSimultaneousTextures)
    {
        PrintToLog(&g_Log, "Validation technique failed\n");
        return false;
    }
    // The pass is applied first because ValidateDevice checks the states currently set on the
    // device. The pass count it reports is not used here.
    technique.ApplyPass(device, pass);
    DWORD passes = 0;
    const HRESULT result = device->ValidateDevice(&passes);
    if (FAILED(result))
    {
        PrintToLog(&g_Log, "ValidateDevice on tech %s failed(Error: %s)\n", technique.GetName().c_str(),
                   DXGetErrorString(result));
        return false;
    }
    return true;
}

bool ValidateTechnique(IDirect3DDevice9* device, const D3DCAPS9& caps, const CControlTechnique& technique)
{
    // Stops at the first pass that fails. A technique with no passes counts as valid.
    for (int pass = 0; pass < technique.GetPassCount(); ++pass)
    {
        if (!ValidatePass(device, caps, technique, pass))
            return false;
    }
    return true;
}
} // namespace

int CControlPass::SetRenderState(D3DRENDERSTATETYPE state, DWORD value, int position)
{
    return SetEntry(m_RenderStates, RenderStateEntry{state, value}, position,
                    [](const RenderStateEntry& a, const RenderStateEntry& b) {
                        return a.state == b.state && a.value == b.value;
                    });
}

int CControlPass::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value, int position)
{
    return SetEntry(m_TextureStageStates, TextureStageStateEntry{stage, type, value}, position,
                    [](const TextureStageStateEntry& a, const TextureStageStateEntry& b) {
                        return a.stage == b.stage && a.type == b.type && a.value == b.value;
                    });
}

int CControlPass::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value, int position)
{
    return SetEntry(m_SamplerStates, SamplerStateEntry{sampler, type, value}, position,
                    [](const SamplerStateEntry& a, const SamplerStateEntry& b) {
                        return a.sampler == b.sampler && a.type == b.type && a.value == b.value;
                    });
}

int CControlPass::SetTexture(DWORD stage, IDirect3DBaseTexture9* texture, int position)
{
    return SetEntry(m_Textures, TextureEntry{stage, texture}, position,
                    [](const TextureEntry& a, const TextureEntry& b) {
                        return a.stage == b.stage && a.texture == b.texture;
                    });
}

void CControlPass::Apply(IDirect3DDevice9* device) const
{
    // States always go through the manager's cached setters, whatever device is passed in.
    CDeviceManager* manager = CDeviceManager::GetInstance();
    for (const RenderStateEntry& entry : m_RenderStates)
    {
        // Casting to unsigned makes negative enum values fail the bound too. States outside the
        // manager's cache range are dropped without a log entry.
        if (unsigned(entry.state) < CDeviceManager::RenderStateCount)
            manager->SetRenderState(entry.state, entry.value);
    }
    // The wrapper caches 8 stages and samplers; a text may name others.
    for (const TextureStageStateEntry& entry : m_TextureStageStates)
    {
        if (entry.stage < CDeviceManager::StageCount && unsigned(entry.type) < CDeviceManager::StageStateCount)
            manager->SetTextureStageState(entry.stage, entry.type, entry.value);
    }
    for (const SamplerStateEntry& entry : m_SamplerStates)
    {
        if (entry.sampler < CDeviceManager::SamplerCount && unsigned(entry.type) < CDeviceManager::SamplerStateCount)
            manager->SetSamplerState(entry.sampler, entry.type, entry.value);
    }
    // Textures go through the manager only when it wraps the given device; otherwise they are
    // bound directly on that device.
    for (const TextureEntry& entry : m_Textures)
        if (manager->GetDevice() == device)
            manager->SetTexture(entry.stage, entry.texture);
        else
            device->SetTexture(entry.stage, entry.texture);
}

CVariable* FindControlVariable(const std::string& name, const CControlVariableList& variables)
{
    for (const std::unique_ptr<CVariable>& variable : variables)
    {
        // The name compare is case-sensitive and the first match wins, so a repeated name always
        // finds the earliest variable.
        if (variable->m_Name == name)
            return variable.get();
    }
    return nullptr;
}

CControlTechnique::CControlTechnique(const CControlTechnique& other)
    : m_Passes(other.m_Passes), m_Name(other.m_Name), m_bParsed(other.m_bParsed)
{
    // Each variable is cloned because the list owns its variables through unique_ptr, so a
    // member-wise copy is not possible.
    for (const std::unique_ptr<CVariable>& variable : other.m_Variables)
        m_Variables.emplace_back(variable->Clone());
}

CControlTechnique& CControlTechnique::operator=(const CControlTechnique& other)
{
    // The guard is needed because clearing m_Variables on self-assignment would destroy the very
    // variables about to be cloned.
    if (this == &other)
        return *this;
    m_Passes = other.m_Passes;
    m_Name = other.m_Name;
    m_bParsed = other.m_bParsed;
    m_Variables.clear();
    for (const std::unique_ptr<CVariable>& variable : other.m_Variables)
        m_Variables.emplace_back(variable->Clone());
    return *this;
}

void CControlTechnique::ApplyPass(IDirect3DDevice9* device, int pass) const
{
    // A pass index out of range is ignored and leaves the device unchanged.
    if (pass >= 0 && pass < GetPassCount())
        m_Passes[pass].Apply(device);
}

bool CControlTechnique::Validate(IDirect3DDevice9* device) const
{
    D3DCAPS9 caps;
    // The return value is ignored. On failure the zeroed caps from ReadCaps are used.
    ReadCaps(device, caps);
    return ValidateTechnique(device, caps, *this);
}

int CControlTechnique::GetVariableIndex(const std::string& name) const
{
    for (size_t i = 0; i < m_Variables.size(); ++i)
    {
        if (m_Variables[i]->m_Name == name)
            return int(i);
    }
    // An unknown name returns the count, one past the end. With 3 variables that is 3, which the
    // bounds check in SetVariable(int) and SetTexture(int) turns into a no-op.
    return int(m_Variables.size());
}

CVariable* CControlTechnique::GetVariable(const std::string& name, int position) const
{
    // With -1 the lookup is by name; any other position ignores the name and indexes directly.
    if (position == -1)
        return FindControlVariable(name, m_Variables);
    return position >= 0 && position < GetVariableCount() ? m_Variables[position].get() : nullptr;
}

void CControlTechnique::SetVariable(int position, DWORD value)
{
    if (position < 0 || position >= GetVariableCount())
        return;
    CVariable* variable = m_Variables[position].get();
    // The variable's pass index and entry index both come from ParseStatement, which takes them
    // from the pass list and entry vector as they were at that time.
    if (variable->m_nPass < 0 || variable->m_nPass >= GetPassCount())
        return;
    CControlPass& pass = m_Passes[variable->m_nPass];
    switch (variable->GetKind())
    {
    case CVariable::KindTextureStageState:
    {
        const CVariableTextureStageState* state = static_cast<const CVariableTextureStageState*>(variable);
        // m_nEntry is the index SetEntry returned during parsing, so this overwrites that entry's
        // value in place instead of searching for it.
        pass.SetTextureStageState(state->m_Stage, state->m_Type, value, state->m_nEntry);
        break;
    }
    case CVariable::KindRenderState:
    {
        const CVariableRenderState* state = static_cast<const CVariableRenderState*>(variable);
        pass.SetRenderState(state->m_State, value, state->m_nEntry);
        break;
    }
    case CVariable::KindSamplerState:
    {
        const CVariableSamplerState* state = static_cast<const CVariableSamplerState*>(variable);
        pass.SetSamplerState(state->m_Sampler, state->m_Type, value, state->m_nEntry);
        break;
    }
    // Texture variables land here and are ignored; SetTexture handles them.
    default:
        break;
    }
}

bool CControlTechnique::SetVariable(const std::string& name, DWORD value)
{
    CVariable* variable = FindControlVariable(name, m_Variables);
    // Returns false for an unknown name or a texture variable. After that the call always reports
    // true, even if the variable's pass index is out of range and SetVariable(int) writes nothing.
    if (!variable || variable->GetKind() == CVariable::KindTexture)
        return false;
    SetVariable(GetVariableIndex(name), value);
    return true;
}

void CControlTechnique::SetTexture(int position, IDirect3DBaseTexture9* texture)
{
    if (position < 0 || position >= GetVariableCount())
        return;
    const CVariable* variable = m_Variables[position].get();
    // Only a texture variable addresses a texture entry.
    if (variable->GetKind() != CVariable::KindTexture || variable->m_nPass < 0 || variable->m_nPass >= GetPassCount())
        return;
    const CVariableTexture* textureVariable = static_cast<const CVariableTexture*>(variable);
    // A null texture is stored as-is, which unbinds the stage on the next Apply.
    m_Passes[variable->m_nPass].SetTexture(textureVariable->m_Stage, texture, textureVariable->m_nEntry);
}

bool CControlTechnique::SetTexture(const std::string& name, IDirect3DBaseTexture9* texture)
{
    CVariable* variable = FindControlVariable(name, m_Variables);
    if (!variable || variable->GetKind() != CVariable::KindTexture)
        return false;
    SetTexture(GetVariableIndex(name), texture);
    return true;
}

CControlTechnique CControlTechniqueList::FindValidTechnique(IDirect3DDevice9* device) const
{
    D3DCAPS9 caps;
    ReadCaps(device, caps);
    for (const std::unique_ptr<CControlTechnique>& technique : m_Techniques)
    {
        // Validation comes before the exclusion check, so excluded techniques still have their
        // passes applied to the device during validation.
        if (!ValidateTechnique(device, caps, *technique))
            continue;
        if (m_Excluded.count(technique->GetName()))
            continue;
        // Returns a copy, which clones the technique's variables.
        return *technique;
    }
    // If no technique validates, a default-constructed technique is returned.
    return CControlTechnique();
}
