#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Engine/Effect/EffectVariable.h>
#include <Engine/Effect/Pass.h>
#include <Engine/LuaMetaText.h>

class Material;
class TuningControl;

// An ordered list of passes with one variable per name shared by all of them.
// Every construction, copy, assignment and clear takes a new serial id.
class Technique
{
public:
    typedef std::function<void(Technique&)> PassCallback;
    typedef std::unordered_map<std::string, std::set<int>> UsageTable;
    // Finds the technique a tuning link writes to, at every change; null for none.
    typedef std::function<Technique*()> TechniqueFinder;

    Technique();
    Technique(const Technique& other);
    ~Technique();
    // Copies the passes and gives the copy its own named variables.
    Technique& operator=(const Technique& other);

    void Clear();

    int GetId() const { return m_id; }
    void SetName(const std::string& name) { m_name = name; }
    std::string GetName() const { return m_name; }
    void SetEffectName(const char* effectName);
    const std::string& GetEffectName() const { return m_effectName; }

    void AddPass(const Pass& pass) { m_passes.push_back(pass); }
    int GetPassCount() const { return int(m_passes.size()); }
    Pass& GetPass(int index) { return m_passes[index]; }
    void ApplyPass(int index);
    bool UsesTangents() const;

    // The first declaration of a name makes its variable and keeps its tuning names.
    void DeclareVariable(const std::string& name, int passIndex, const std::string& paramX = std::string(),
                         const std::string& paramY = std::string(), const std::string& paramZ = std::string(),
                         const std::string& paramW = std::string());
    // Never fails: an absent name gets a new variable that no pass reads.
    EffectVariable& GetVariable(const std::string& name);
    EffectVariablePtr GetVariablePtr(const std::string& name);
    bool IsVariableUsed(const std::string& name) const;
    bool IsVariableUsedInPass(int passIndex, const std::string& name) const;
    const VariableTable& GetVariables() const { return m_variables; }

    // Setters by name; an absent name is logged and nothing is created.
    void SetVariableDWORD(const std::string& name, DWORD value);
    void SetVariableVector(const std::string& name, const D3DXVECTOR4& value);
    void SetVariableMatrix(const std::string& name, const D3DXMATRIX& value);
    void SetVariableTexture(const std::string& name, IDirect3DBaseTexture9* texture);
    void SetVariableMatrixArray(const std::string& name, const D3DXMATRIX* matrices, unsigned count);
    void SetVariableVectorArray(const std::string& name, const D3DXVECTOR4* vectors, unsigned count);

    void PrintVariables() const;
    void SetPassCallback(const PassCallback& callback) { m_passCallback = callback; }

    // Binds every tunable vector component to the tuning value at prefix + its name.
    void AddParameterLinks(TuningControl* tuning, const std::string& prefix);
    // As above, writing to whatever technique the finder gives at each change.
    void AddParameterLinks(TuningControl* tuning, const std::string& prefix, const TechniqueFinder& finder);
    // As above, writing to the material's current technique at each change (prepared first
    // when the material is dirty), so the links follow recompiles, reloads and technique
    // switches; a link outliving the material does nothing.
    void AddMaterialParameterLinks(Material* material, TuningControl* tuning, const std::string& prefix);
    // Writes one component of a vector variable the technique uses; nothing otherwise.
    static void WriteTunedComponent(Technique* technique, const std::string& name, int component, float value);

private:
    VariableEntry* FindEntry(const std::string& name, bool logMissing);
    // The tunable vector components: variable name, tuning path (prefix + its tuning name), component.
    struct TunedComponentLink
    {
        std::string m_variable;
        std::string m_path;
        int m_component;
    };
    std::vector<TunedComponentLink> CollectTunedComponentLinks(const std::string& prefix) const;

    int m_id;
    std::vector<Pass> m_passes;
    VariableTable m_variables;
    UsageTable m_variableUsage;
    std::string m_name;
    std::string m_effectName;
    PassCallback m_passCallback;
    // Lives exactly as long as this technique; its own links check it before writing.
    std::shared_ptr<Technique*> m_pAlive;
};

// One compiled effect description: alternative techniques and the texture-map
// kinds under which it suits a material. Copies own their variables.
class Effect
{
public:
    typedef std::pair<std::string, std::string> Condition;

    Effect();
    ~Effect();

    void AddTechnique(const Technique& technique);
    int GetTechniqueCount() const { return int(m_techniques.size()); }
    Technique& GetTechnique(int index) { return m_techniques[index]; }
    // The first technique whose passes all validate on the device.
    Technique& GetValidTechnique();

    void SetName(const std::string& name) { m_name = name; }
    std::string GetName() const { return m_name; }
    void SetFileName(const std::string& fileName) { m_fileName = fileName; }
    std::string GetFileName() const { return m_fileName; }

    void AddCondition(const char* text, const char* type);
    void GetConditions(std::vector<std::string>& texts) const;
    const std::vector<Condition>& GetConditionPairs() const { return m_conditions; }
    // Exactly as many map kinds as conditions, and every condition among them.
    bool MatchesMaps(const std::vector<std::string>& maps) const;

    // Compiles an effect description file into this effect; false when the
    // file does not load or holds no Effect element.
    bool LoadFile(const char* fileName);

    // Keeps the text as the script source; true when it holds script blocks:
    // the effect is then a meta effect with only the name and the conditions
    // of its single-line Name and Condition blocks, to be evaluated before compiling.
    bool LoadMeta(const char* text, size_t length);
    // Reads one single-line top-level block ("Name" or "Condition") of the source.
    void LoadMetaBlock(const std::string& blockName);
    // Compiles the evaluated script text into this effect.
    void CompileMetaText();

    bool IsMeta() const { return m_isMeta; }
    bool IsCompiled() const { return m_isCompiled; }
    void ResetCompiled() { m_isCompiled = false; }
    CLuaMetaText& GetMetaText() { return m_metaText; }
    const CLuaMetaText& GetMetaText() const { return m_metaText; }

    std::vector<Technique> m_techniques;
    std::string m_name;
    std::vector<Condition> m_conditions;
    CLuaMetaText m_metaText;
    bool m_isMeta;
    bool m_isCompiled;
    std::string m_fileName;
};

// Evaluates and compiles a meta effect whose scripts read no variables; null
// variables mean an empty map. Nothing for null or ordinary effects.
void MakeMetaEffectWithoutStaticVariables(Effect* effect, const MetaTextVariables* variables);

// The file name of the meta effect whose scripts are about to run, for the
// scripts' log lines; the same string as the scripts' g_MetaTextName.
extern std::string& g_MetaEffectFileName;
