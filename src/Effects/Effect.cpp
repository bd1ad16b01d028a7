/*
 * Technique holds a list of passes and a table of named shader variables, which are created on
 * first request and shared by pointer with the passes that use them. It also records which pass
 * indices declared each name. Effect keeps copies of techniques and the texture conditions under
 * which it applies, and picks a technique by applying each pass and asking the device to validate
 * it. Copying a technique deep-copies its variables and rebinds the copied passes to them, so two
 * copies never write into each other. Tuning links reach a technique or material through a weak
 * token, so a handler whose target is gone does nothing.
 */
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Effect.h>
#include <Engine/Effect/Material.h>
#include <Engine/Log.h>
#include <Engine/TuningControl.h>

#include <algorithm>

namespace
{
// Counter behind every technique id. Ids start at 1 and only grow, so no id is handed out twice
// while the int does not wrap.
int g_nextTechniqueId = 1;

int TakeTechniqueId()
{
    return g_nextTechniqueId++;
}
} // namespace

// m_pAlive holds a pointer to this object. Links keep only weak references to it, and destroying
// the technique releases it, which makes those links do nothing.
Technique::Technique() : m_id(TakeTechniqueId()), m_pAlive(std::make_shared<Technique*>(this))
{
}

// Delegates to the default constructor so the copy gets its own life token rather than the
// source's, because operator= never copies m_pAlive. Tuning links made for the source therefore do
// not follow the copy.
Technique::Technique(const Technique& other) : Technique()
{
    *this = other;
    m_id = TakeTechniqueId();
}

Technique::~Technique()
{
}

Technique& Technique::operator=(const Technique& other)
{
    // Self-assignment must return early: otherwise clearing m_variables below would empty the very
    // table being copied, and every variable would be lost.
    if (&other == this)
        return *this;

    // The copied passes still hold the source's variables until rebound below.
    m_passes = other.m_passes;
    m_name = other.m_name;
    m_effectName = other.m_effectName;
    m_passCallback = other.m_passCallback;
    m_variableUsage = other.m_variableUsage;

    m_variables.clear();
    // Each variable is cloned into a new object. An entry without a variable keeps its component
    // names but stays empty, and FindEntry treats it as missing.
    for (const VariableTable::value_type& source : other.m_variables)
    {
        VariableEntry& entry = m_variables[source.first];
        if (source.second.m_pVariable)
            entry.m_pVariable = std::make_shared<EffectVariable>(*source.second.m_pVariable);
        entry.ParamX = source.second.ParamX;
        entry.ParamY = source.second.ParamY;
        entry.ParamZ = source.second.ParamZ;
        entry.ParamW = source.second.ParamW;
    }
    for (Pass& pass : m_passes)
        pass.RebindVariables(m_variables);

    // A fresh id marks the assigned technique as different from both its previous contents and the
    // source.
    m_id = TakeTechniqueId();
    return *this;
}

// The effect name, pass callback and life token are kept. A new id is taken because the contents
// change.
void Technique::Clear()
{
    m_name.clear();
    m_passes.clear();
    m_variables.clear();
    m_variableUsage.clear();
    m_id = TakeTechniqueId();
}

// A null name is stored as empty. The name is pushed into every existing variable, and variables
// created later take it in DeclareVariable and GetVariablePtr.
void Technique::SetEffectName(const char* effectName)
{
    m_effectName = effectName ? effectName : "";
    for (VariableTable::value_type& entry : m_variables)
    {
        if (entry.second.m_pVariable)
            entry.second.m_pVariable->SetEffectName(m_effectName.c_str());
    }
}

// The callback runs first, so it can set variables before the pass reads them. It runs even for an
// index outside 0..GetPassCount()-1, which then applies nothing.
void Technique::ApplyPass(int index)
{
    if (m_passCallback)
        m_passCallback(*this);
    if (index >= 0 && index < GetPassCount())
        m_passes[index].Apply();
}

bool Technique::UsesTangents() const
{
    return std::any_of(m_passes.begin(), m_passes.end(), [](const Pass& pass) { return pass.UsesTangents(); });
}

// Only the first declaration of a name creates the variable and sets its component names; later
// ones just add their pass. Example: "Tint" declared in pass 0 with ParamX "Red" and again in pass
// 2 with ParamX "Hue" keeps "Red" and has usage {0, 2}.
void Technique::DeclareVariable(const std::string& name, int passIndex, const std::string& paramX,
                                const std::string& paramY, const std::string& paramZ, const std::string& paramW)
{
    VariableTable::iterator found = m_variables.find(name);
    if (found == m_variables.end())
    {
        VariableEntry& entry = m_variables[name];
        entry.m_pVariable = std::make_shared<EffectVariable>(name.c_str(), m_effectName.c_str());
        entry.ParamX = paramX;
        entry.ParamY = paramY;
        entry.ParamZ = paramZ;
        entry.ParamW = paramW;
    }
    m_variableUsage[name].insert(passIndex);
}

// Creates the entry and its variable on demand but records no usage, so a name only fetched here
// still fails IsVariableUsed.
EffectVariablePtr Technique::GetVariablePtr(const std::string& name)
{
    VariableEntry& entry = m_variables[name];
    if (!entry.m_pVariable)
        entry.m_pVariable = std::make_shared<EffectVariable>(name.c_str(), m_effectName.c_str());
    return entry.m_pVariable;
}

EffectVariable& Technique::GetVariable(const std::string& name)
{
    return *GetVariablePtr(name);
}

bool Technique::IsVariableUsed(const std::string& name) const
{
    return m_variableUsage.count(name) != 0;
}

bool Technique::IsVariableUsedInPass(int passIndex, const std::string& name) const
{
    UsageTable::const_iterator found = m_variableUsage.find(name);
    return found != m_variableUsage.end() && found->second.count(passIndex) != 0;
}

// An entry whose variable is null counts as missing. Logging is optional so that callers probing
// for a name can stay quiet.
VariableEntry* Technique::FindEntry(const std::string& name, bool logMissing)
{
    VariableTable::iterator found = m_variables.find(name);
    if (found != m_variables.end() && found->second.m_pVariable)
        return &found->second;
    if (logMissing)
        PrintToLog(&g_Log, "Error: Can't find variable \"%s\" in effect \"%s\"\n", name.c_str(), m_effectName.c_str());
    return nullptr;
}

// Each setter below writes only to an existing variable and logs a missing name instead of
// creating it, unlike GetVariable.
void Technique::SetVariableDWORD(const std::string& name, DWORD value)
{
    if (VariableEntry* entry = FindEntry(name, true))
        entry->m_pVariable->SetDWORD(value);
}

void Technique::SetVariableVector(const std::string& name, const D3DXVECTOR4& value)
{
    if (VariableEntry* entry = FindEntry(name, true))
        entry->m_pVariable->SetVector(value);
}

void Technique::SetVariableMatrix(const std::string& name, const D3DXMATRIX& value)
{
    if (VariableEntry* entry = FindEntry(name, true))
        entry->m_pVariable->SetMatrix(value);
}

void Technique::SetVariableTexture(const std::string& name, IDirect3DBaseTexture9* texture)
{
    if (VariableEntry* entry = FindEntry(name, true))
        entry->m_pVariable->SetTexture(texture);
}

void Technique::SetVariableMatrixArray(const std::string& name, const D3DXMATRIX* matrices, unsigned count)
{
    if (VariableEntry* entry = FindEntry(name, true))
        entry->m_pVariable->SetMatrixArray(matrices, count);
}

void Technique::SetVariableVectorArray(const std::string& name, const D3DXVECTOR4* vectors, unsigned count)
{
    if (VariableEntry* entry = FindEntry(name, true))
        entry->m_pVariable->SetVectorArray(vectors, count);
}

// Dumps every entry, including those without a variable, which print only their name.
void Technique::PrintVariables() const
{
    PrintToLog(&g_Log, "Variables========================= \n");
    for (const VariableTable::value_type& entry : m_variables)
    {
        PrintToLog(&g_Log, ">>> %s >>>", entry.first.c_str());
        if (entry.second.m_pVariable)
            entry.second.m_pVariable->Print();
        PrintToLog(&g_Log, "\n");
    }
    PrintToLog(&g_Log, "================================== \n");
}

// The target is resolved through the weak token on each call, so links made here always write into
// this object and never into later copies of it.
void Technique::AddParameterLinks(TuningControl* tuning, const std::string& prefix)
{
    // The tuning tree keeps its handlers for good; a link outliving this technique does nothing.
    std::weak_ptr<Technique*> alive = m_pAlive;
    AddParameterLinks(tuning, prefix, [alive]() -> Technique* {
        std::shared_ptr<Technique*> self = alive.lock();
        return self ? *self : nullptr;
    });
}

void Technique::AddMaterialParameterLinks(Material* material, TuningControl* tuning, const std::string& prefix)
{
    if (!material || !tuning)
        return;
    // The material keeps the values and writes them again into every technique it prepares;
    // its links are tagged with it, so that binding again replaces them.
    std::weak_ptr<Material*> alive = material->GetLifeToken();
    // Handlers write into the material, not into this technique, and only the material's token is
    // checked.
    for (const TunedComponentLink& link : CollectTunedComponentLinks(prefix))
    {
        std::string name = link.m_variable;
        int component = link.m_component;
        tuning->AddParameterLink(link.m_path, TuningControl::Owned(material, [alive, name, component](float value) {
                                     std::shared_ptr<Material*> self = alive.lock();
                                     if (self)
                                         (*self)->SetTunedComponent(name, component, value);
                                 }));
    }
}

// Makes one link per non-empty component name, with component index 0 to 3 for X to W. Example:
// entry "Tint" with ParamX "Red", ParamW "Alpha" and prefix "Fx/" gives ("Tint", "Fx/Red", 0) and
// ("Tint", "Fx/Alpha", 3).
std::vector<Technique::TunedComponentLink> Technique::CollectTunedComponentLinks(const std::string& prefix) const
{
    std::vector<TunedComponentLink> links;
    for (const VariableTable::value_type& entry : m_variables)
    {
        const std::string* params[4] = {&entry.second.ParamX, &entry.second.ParamY, &entry.second.ParamZ,
                                        &entry.second.ParamW};
        for (int i = 0; i < 4; ++i)
        {
            if (!params[i]->empty())
                links.push_back({entry.first, prefix + *params[i], i});
        }
    }
    return links;
}

// Read-modify-write of one component: the other three keep the variable's current vector value.
// Names that no pass declared are skipped, so a handler never creates a variable through
// GetVariable.
void Technique::WriteTunedComponent(Technique* technique, const std::string& name, int component, float value)
{
    if (!technique || !technique->IsVariableUsed(name))
        return;
    EffectVariable& variable = technique->GetVariable(name);
    D3DXVECTOR4 vector = variable.m_vValue;
    (&vector.x)[component] = value;
    variable.SetVector(vector);
}

void Technique::AddParameterLinks(TuningControl* tuning, const std::string& prefix, const TechniqueFinder& finder)
{
    if (!tuning)
        return;
    // Collect first: a handler runs at once and may add names to a table.
    for (const TunedComponentLink& link : CollectTunedComponentLinks(prefix))
    {
        std::string name = link.m_variable;
        int component = link.m_component;
        // The finder is copied into each handler and called every time a value arrives, so the
        // technique is looked up at that moment and may be null.
        tuning->AddParameterLink(link.m_path, [finder, name, component](float value) {
            WriteTunedComponent(finder(), name, component, value);
        });
    }
}

Effect::Effect() : m_isMeta(false), m_isCompiled(false)
{
}

Effect::~Effect()
{
}

// The stored copy, not the argument, takes the effect's name as it is at this call.
void Effect::AddTechnique(const Technique& technique)
{
    m_techniques.push_back(technique);
    m_techniques.back().SetEffectName(m_name.c_str());
}

void Effect::AddCondition(const char* text, const char* type)
{
    m_conditions.push_back(Condition(text ? text : "", type ? type : ""));
}

// Appends to texts without clearing it.
void Effect::GetConditions(std::vector<std::string>& texts) const
{
    for (const Condition& condition : m_conditions)
        texts.push_back(condition.first);
}

// True when the counts are equal and each condition text occurs in maps; order does not matter.
// Duplicates are not paired, so conditions "a","a" match maps "a","b".
bool Effect::MatchesMaps(const std::vector<std::string>& maps) const
{
    if (maps.size() != m_conditions.size())
        return false;
    for (const Condition& condition : m_conditions)
    {
        if (std::find(maps.begin(), maps.end(), condition.first) == maps.end())
            return false;
    }
    return true;
}

// The first technique with no passes is returned at once, without validation. Otherwise each pass
// is applied between PushStates and PopStates, so the trials leave device state as it was.
// ValidateDevice must succeed (a non-negative HRESULT) for every pass, and the first failing pass
// rejects the technique.
Technique& Effect::GetValidTechnique()
{
    CDeviceManager* manager = nullptr;
    for (Technique& technique : m_techniques)
    {
        if (technique.GetPassCount() == 0)
            return technique;
        // The device manager is fetched only once a technique actually needs validating.
        if (!manager)
            manager = CDeviceManager::GetInstance();
        bool valid = true;
        for (int pass = 0; pass < technique.GetPassCount() && valid; ++pass)
        {
            manager->PushStates();
            technique.ApplyPass(pass);
            DWORD passes = 0;
            HRESULT result = manager->m_pd3dDevice->ValidateDevice(&passes);
            manager->PopStates();
            valid = result >= 0;
        }
        if (valid)
            return technique;
    }
    PrintToLog(&g_Log, "Error: Can't find valid technique in effect %s\n", m_name.c_str());
    // One default-constructed technique is returned by every effect that finds none, so a caller
    // that changes it changes it for all.
    static Technique s_emptyTechnique;
    return s_emptyTechnique;
}
