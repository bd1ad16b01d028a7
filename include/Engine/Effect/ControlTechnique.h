#pragma once

#include <d3d9.h>

#include <istream>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// The small technique language of the fixed-function control effects:
//
//   tech t0 { pass p0 { TextureFactor=<ATF>; ColorOp[0]=Modulate; Texture[0]=<Diff>; } }
//
// A text holds techniques, a technique passes, a pass assignments of render,
// texture-stage and sampler states and stage textures. A value in angle
// brackets is a placeholder: it becomes a variable through which the owner sets
// that entry before the pass is applied.

// ---- Token reader and name tables -------------------------------------------

// The next token of the stream: a run of letters and digits, or one other
// character; "//" comments run to the end of the line. Returns the shared token
// string (overwritten by every call), empty at the end of the stream.
std::string& ReadControlToken(std::istream& stream);

std::string MakeUpperCopy(const std::string& text);
// -1, 0 or 1 by the upper-cased characters; a common prefix makes the shorter one smaller.
int CompareNoCase(const std::string& a, const std::string& b);

struct StateName
{
    std::string name; // upper case
    D3DRENDERSTATETYPE state;
};

struct StageStateName
{
    std::string name; // upper case
    D3DTEXTURESTAGESTATETYPE state;
};

struct StateValueName
{
    std::string name; // upper case
    int key;          // the number of the state the row is for, -1 for any
    DWORD value;
};

extern const std::vector<StateName> g_RenderStateNames;
extern const std::vector<StageStateName> g_TextureStageStateNames;
extern const std::unordered_map<std::string, D3DSAMPLERSTATETYPE> g_SamplerStateNames;
extern const std::vector<StateValueName> g_StateValueNames;

// The value a name gives the state of that number: the first row of the value
// table with the name and a matching key, else the leading decimal digits.
DWORD ResolveControlStateValue(const std::string& token, int state);

// ---- Passes ----------------------------------------------------------------

// One pass: lists of assignments, applied in order. Entries are never removed
// or moved, so their positions stay valid in the pass and its copies.
class CControlPass
{
public:
    struct RenderStateEntry
    {
        D3DRENDERSTATETYPE state;
        DWORD value;
    };
    struct TextureStageStateEntry
    {
        DWORD stage;
        D3DTEXTURESTAGESTATETYPE type;
        DWORD value;
    };
    struct SamplerStateEntry
    {
        DWORD sampler;
        D3DSAMPLERSTATETYPE type;
        DWORD value;
    };
    struct TextureEntry
    {
        DWORD stage;
        IDirect3DBaseTexture9* texture; // not owned, may be null
    };

    // With position -1: the position of an equal entry, appended when there is
    // none. Otherwise the entry at the position is overwritten.
    int SetRenderState(D3DRENDERSTATETYPE state, DWORD value, int position = -1);
    int SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value, int position = -1);
    int SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value, int position = -1);
    int SetTexture(DWORD stage, IDirect3DBaseTexture9* texture, int position = -1);

    int GetTextureCount() const { return int(m_Textures.size()); }

    // States through the device wrapper's caches, textures straight to the device.
    void Apply(IDirect3DDevice9* device) const;

    const std::vector<RenderStateEntry>& GetRenderStates() const { return m_RenderStates; }
    const std::vector<TextureStageStateEntry>& GetTextureStageStates() const { return m_TextureStageStates; }
    const std::vector<SamplerStateEntry>& GetSamplerStates() const { return m_SamplerStates; }
    const std::vector<TextureEntry>& GetTextures() const { return m_Textures; }

private:
    std::vector<RenderStateEntry> m_RenderStates;
    std::vector<TextureStageStateEntry> m_TextureStageStates;
    std::vector<SamplerStateEntry> m_SamplerStates;
    std::vector<TextureEntry> m_Textures;
};

// ---- Variables ---------------------------------------------------------------

// A placeholder of a technique: which entry of which pass it stands for.
struct CVariable
{
    enum Kind
    {
        KindTexture = 0,
        KindTextureStageState = 1,
        KindRenderState = 2,
        KindSamplerState = 3
    };

    CVariable(const std::string& name, int pass, int entry) : m_Name(name), m_nPass(pass), m_nEntry(entry) {}
    virtual ~CVariable() = default;
    virtual int GetKind() const = 0;
    // A new copy owned by the caller.
    virtual CVariable* Clone() const = 0;

    std::string m_Name;
    int m_nPass;
    int m_nEntry; // in the pass's list of this variable's kind
};

struct CVariableTexture : CVariable
{
    CVariableTexture(const std::string& name, int pass, int entry, DWORD stage)
        : CVariable(name, pass, entry), m_Stage(stage)
    {
    }
    int GetKind() const override { return KindTexture; }
    CVariable* Clone() const override { return new CVariableTexture(*this); }

    DWORD m_Stage;
};

struct CVariableRenderState : CVariable
{
    CVariableRenderState(const std::string& name, int pass, int entry, D3DRENDERSTATETYPE state)
        : CVariable(name, pass, entry), m_State(state), m_Value(0)
    {
    }
    int GetKind() const override { return KindRenderState; }
    CVariable* Clone() const override { return new CVariableRenderState(*this); }

    D3DRENDERSTATETYPE m_State;
    DWORD m_Value;
};

struct CVariableTextureStageState : CVariable
{
    CVariableTextureStageState(const std::string& name, int pass, int entry, D3DTEXTURESTAGESTATETYPE type,
                               DWORD stage)
        : CVariable(name, pass, entry), m_Type(type), m_Stage(stage), m_Value(0)
    {
    }
    int GetKind() const override { return KindTextureStageState; }
    CVariable* Clone() const override { return new CVariableTextureStageState(*this); }

    D3DTEXTURESTAGESTATETYPE m_Type;
    DWORD m_Stage;
    DWORD m_Value;
};

struct CVariableSamplerState : CVariable
{
    CVariableSamplerState(const std::string& name, int pass, int entry, D3DSAMPLERSTATETYPE type, DWORD sampler)
        : CVariable(name, pass, entry), m_Type(type), m_Sampler(sampler), m_Value(0)
    {
    }
    int GetKind() const override { return KindSamplerState; }
    CVariable* Clone() const override { return new CVariableSamplerState(*this); }

    D3DSAMPLERSTATETYPE m_Type;
    DWORD m_Sampler;
    DWORD m_Value;
};

typedef std::vector<std::unique_ptr<CVariable>> CControlVariableList;

// The first variable of the name (case-sensitive), or null.
CVariable* FindControlVariable(const std::string& name, const CControlVariableList& variables);

// ---- Techniques --------------------------------------------------------------

class CControlTechnique
{
public:
    CControlTechnique() : m_bParsed(0) {}
    // Copies own clones of the source's variables, which address the copy's passes.
    CControlTechnique(const CControlTechnique& other);
    CControlTechnique& operator=(const CControlTechnique& other);

    // Reads "name { ... }" after the keyword; returns the error text, empty on success.
    std::string Parse(std::istream& stream);

    void ApplyPass(IDirect3DDevice9* device, int pass) const;
    int GetPassCount() const { return int(m_Passes.size()); }
    bool IsParsed() const { return m_bParsed != 0; }
    std::string GetName() const { return m_Name; }

    // True when every pass fits the device's texture stages and validates.
    bool Validate(IDirect3DDevice9* device) const;

    // Position of the first variable of the name; the variable count when there is none.
    int GetVariableIndex(const std::string& name) const;
    // With position -1 the variable of that name (null when missing), else the one at the position.
    CVariable* GetVariable(const std::string& name, int position = -1) const;
    int GetVariableCount() const { return int(m_Variables.size()); }

    // Writes a state value through a variable; texture variables are left alone.
    void SetVariable(int position, DWORD value);
    bool SetVariable(const std::string& name, DWORD value);
    // Writes the texture of a texture variable.
    void SetTexture(int position, IDirect3DBaseTexture9* texture);
    bool SetTexture(const std::string& name, IDirect3DBaseTexture9* texture);

    const std::vector<CControlPass>& GetPasses() const { return m_Passes; }
    const CControlVariableList& GetVariables() const { return m_Variables; }

private:
    std::string ParseStatement(std::istream& stream, const std::string& statement);

    std::vector<CControlPass> m_Passes;
    CControlVariableList m_Variables;
    std::string m_Name;
    BYTE m_bParsed;
};

// The techniques of one text, in text order.
class CControlTechniqueList
{
public:
    // Returns the error texts of broken techniques, one line each; empty when all parsed.
    std::string Parse(std::istream& stream);

    // A technique of this name is passed over by the search.
    void ExcludeTechnique(const std::string& name) { m_Excluded.insert(name); }

    // A copy of the first technique whose passes all fit and validate on the
    // device and that is not excluded; a default technique when none does.
    // The device keeps the states of the last pass tried.
    CControlTechnique FindValidTechnique(IDirect3DDevice9* device) const;

    const std::vector<std::unique_ptr<CControlTechnique>>& GetTechniques() const { return m_Techniques; }

private:
    std::vector<std::unique_ptr<CControlTechnique>> m_Techniques;
    std::set<std::string> m_Excluded;
};
