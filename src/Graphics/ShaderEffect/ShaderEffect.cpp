/*
 * Builds a small effect object from a line-based text and drives it through Begin, BeginPass,
 * CommitChanges, EndPass and End, in the manner of a D3DX effect. CreateShaderEffect reads
 * parameter lines ("kind Name : Semantic = bindings"), one technique whose passes hold render
 * states and shader names, shader blocks for D3DXAssembleShader, and #ifdef/#ifndef/#else/#endif
 * lines tested against the given macros. A parameter handle is the address of its TParameter
 * entry. The setters store values on that entry, and Upload, run from BeginPass and CommitChanges,
 * packs every parameter into shader constant registers and sampler textures through
 * CDeviceManager. Unless told not to, Begin saves device states, shaders and sampler textures, and
 * End or the destructor puts them back.
 */
#include <Engine/ShaderEffect.h>

#include <Engine/DeviceManager.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace
{
// Returns text without leading and trailing spaces, tabs, CR and LF; for example "  pass P0 \r"
// gives "pass P0", and an empty or all-blank text gives an empty string.
std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The line without a trailing "//" comment.
std::string StripComment(const std::string& line)
{
    const size_t at = line.find("//");
    return at == std::string::npos ? line : line.substr(0, at);
}

// Splits text on whitespace by stream extraction; blank text gives an empty vector.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word)
        words.push_back(word);
    return words;
}

// Walks the macro array up to the entry whose Name is null; a null array counts as defining
// nothing. Only names are compared and macro values are ignored.
bool Defined(const D3DXMACRO* defines, const std::string& name)
{
    for (const D3DXMACRO* macro = defines; macro && macro->Name; ++macro)
        if (name == macro->Name)
            return true;
    return false;
}

// Pairs a state name accepted on the left of a pass's "State = Value" line with its render state.
struct TStateName
{
    const char* m_Name;
    D3DRENDERSTATETYPE m_State;
};

// Only these names are accepted as render states in a pass; any other name is reported as an
// error.
const TStateName s_States[] = {{"AlphaBlendEnable", D3DRS_ALPHABLENDENABLE},
                               {"AlphaTestEnable", D3DRS_ALPHATESTENABLE},
                               {"SrcBlend", D3DRS_SRCBLEND},
                               {"DestBlend", D3DRS_DESTBLEND},
                               {"BlendOp", D3DRS_BLENDOP},
                               {"ZEnable", D3DRS_ZENABLE},
                               {"ZWriteEnable", D3DRS_ZWRITEENABLE},
                               {"CullMode", D3DRS_CULLMODE},
                               {"FogEnable", D3DRS_FOGENABLE},
                               {"FillMode", D3DRS_FILLMODE}};

struct TValueName
{
    const char* m_Name;
    DWORD m_Value;
};

// Symbolic names for the right side of a state line. The lookup ignores which state is being set,
// so any name here is accepted for any state.
const TValueName s_Values[] = {{"FALSE", FALSE},
                               {"TRUE", TRUE},
                               {"ZERO", D3DBLEND_ZERO},
                               {"ONE", D3DBLEND_ONE},
                               {"SRCCOLOR", D3DBLEND_SRCCOLOR},
                               {"INVSRCCOLOR", D3DBLEND_INVSRCCOLOR},
                               {"SRCALPHA", D3DBLEND_SRCALPHA},
                               {"INVSRCALPHA", D3DBLEND_INVSRCALPHA},
                               {"DESTCOLOR", D3DBLEND_DESTCOLOR},
                               {"ADD", D3DBLENDOP_ADD},
                               {"NONE", D3DCULL_NONE},
                               {"CW", D3DCULL_CW},
                               {"CCW", D3DCULL_CCW},
                               {"SOLID", D3DFILL_SOLID},
                               {"WIREFRAME", D3DFILL_WIREFRAME}};

// Named values win; anything else must be a whole number in strtoul base 0, so "16", "0x10" and
// "020" all give 16, while "" or "5x" fail because nothing or a trailing character is left over.
bool ParseValue(const std::string& text, DWORD& value)
{
    for (const TValueName& name : s_Values)
        if (text == name.m_Name)
        {
            value = name.m_Value;
            return true;
        }
    char* end = nullptr;
    const unsigned long number = strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end)
        return false;
    value = DWORD(number);
    return true;
}

// "vs c4", "ps c7.w" or "s2".
bool ParseBinding(const std::string& text, CShaderEffect::TBinding& binding)
{
    // Trace of "ps c7.w": two words, stage Pixel, target "7.w", component 3 (w), register 7. Trace
    // of "s2": one word, stage Sampler, register 2.
    std::vector<std::string> words = Words(text);
    std::string target;
    if (words.size() == 1 && words[0].size() > 1 && words[0][0] == 's')
    {
        binding.m_Stage = CShaderEffect::Stage_Sampler;
        target = words[0].substr(1);
    }
    else if (words.size() == 2 && (words[0] == "vs" || words[0] == "ps") && words[1].size() > 1 && words[1][0] == 'c')
    {
        binding.m_Stage = words[0] == "vs" ? CShaderEffect::Stage_Vertex : CShaderEffect::Stage_Pixel;
        target = words[1].substr(1);
    }
    else
        return false;
    // -1 means the whole four-float register; 0 to 3 pick x, y, z or w.
    binding.m_Component = -1;
    const size_t dot = target.find('.');
    if (dot != std::string::npos)
    {
        const std::string component = target.substr(dot + 1);
        static const char letters[] = "xyzw";
        // The suffix must be exactly one letter from xyzw; "c7.xy" or "c7." is rejected.
        if (component.size() != 1 || !strchr(letters, component[0]))
            return false;
        binding.m_Component = int(strchr(letters, component[0]) - letters);
        target = target.substr(0, dot);
    }
    char* end = nullptr;
    const unsigned long reg = strtoul(target.c_str(), &end, 10);
    // The register must be a plain decimal number from 0 to 255 with nothing after it.
    if (target.empty() || *end || reg > 255)
        return false;
    binding.m_Register = UINT(reg);
    return true;
}

// Releases only a non-null object and then nulls the pointer, so a second call on the same pointer
// does nothing.
template <class T>
void ReleaseObject(T*& object)
{
    if (object)
        object->Release();
    object = nullptr;
}
} // namespace

// Starts with one reference for the creator and holds its own reference on the device until
// destruction. A pass index of -1 means no pass is open.
CShaderEffect::CShaderEffect(IDirect3DDevice9* device)
    : m_nRefs(1), m_pDevice(device), m_nActivePass(-1), m_bBegun(false), m_bSaved(false),
      m_pSavedVertexShader(nullptr), m_pSavedPixelShader(nullptr)
{
    m_pDevice->AddRef();
}

CShaderEffect::~CShaderEffect()
{
    // Runs first so that an effect destroyed between Begin and End still puts back the device
    // state it saved.
    RestoreSaved();
    for (TParameter& parameter : m_Parameters)
        ReleaseObject(parameter.m_pTexture);
    for (TPass& pass : m_Passes)
    {
        ReleaseObject(pass.m_pVertexShader);
        ReleaseObject(pass.m_pPixelShader);
    }
    m_pDevice->Release();
}

ULONG CShaderEffect::AddRef()
{
    return ++m_nRefs;
}

ULONG CShaderEffect::Release()
{
    // The count is read into a local before the delete, so the return never touches freed memory.
    const ULONG left = --m_nRefs;
    if (left == 0)
        delete this;
    return left;
}

// The parent handle is ignored. The first parameter in declaration order whose semantic matches
// exactly wins, and a null semantic finds nothing.
D3DXHANDLE CShaderEffect::GetParameterBySemantic(D3DXHANDLE, const char* semantic)
{
    for (TParameter& parameter : m_Parameters)
        if (semantic && parameter.m_Semantic == semantic)
            return reinterpret_cast<D3DXHANDLE>(&parameter);
    return nullptr;
}

D3DXHANDLE CShaderEffect::GetParameterByName(D3DXHANDLE, const char* name)
{
    for (TParameter& parameter : m_Parameters)
        if (name && parameter.m_Name == name)
            return reinterpret_cast<D3DXHANDLE>(&parameter);
    return nullptr;
}

// Handles are entry addresses, so lookup is a linear scan comparing addresses; a null or foreign
// handle gives null.
CShaderEffect::TParameter* CShaderEffect::Find(D3DXHANDLE handle)
{
    for (TParameter& parameter : m_Parameters)
        if (reinterpret_cast<D3DXHANDLE>(&parameter) == handle)
            return &parameter;
    return nullptr;
}

const CShaderEffect::TParameter* CShaderEffect::Find(D3DXHANDLE handle) const
{
    return const_cast<CShaderEffect*>(this)->Find(handle);
}

HRESULT CShaderEffect::SetTexture(D3DXHANDLE handle, IDirect3DBaseTexture9* texture)
{
    // Only texture parameters take textures, and texture parameters take nothing else.
    TParameter* parameter = Find(handle);
    if (!parameter || parameter->m_Kind != Kind_Texture)
        return D3DERR_INVALIDCALL;
    // The new texture gets its reference before the old one is released, so setting the texture
    // the parameter already holds cannot drop it to zero. A null texture clears the slot.
    if (texture)
        texture->AddRef();
    ReleaseObject(parameter->m_pTexture);
    parameter->m_pTexture = texture;
    return D3D_OK;
}

HRESULT CShaderEffect::SetMatrix(D3DXHANDLE handle, const D3DXMATRIX* matrix)
{
    TParameter* parameter = Find(handle);
    // Any non-texture kind accepts a whole matrix. Floats and vectors read only the first row, so
    // the other rows are kept but not uploaded.
    if (!parameter || !matrix || parameter->m_Kind == Kind_Texture)
        return D3DERR_INVALIDCALL;
    parameter->m_Value = *matrix;
    return D3D_OK;
}

HRESULT CShaderEffect::SetVector(D3DXHANDLE handle, const D3DXVECTOR4* vector)
{
    TParameter* parameter = Find(handle);
    if (!parameter || !vector || parameter->m_Kind == Kind_Texture)
        return D3DERR_INVALIDCALL;
    // A vector is stored in the first matrix row (_11 to _14), where Upload and GetVector read it.
    memcpy(&parameter->m_Value._11, vector, sizeof(D3DXVECTOR4));
    return D3D_OK;
}

HRESULT CShaderEffect::SetFloat(D3DXHANDLE handle, FLOAT value)
{
    TParameter* parameter = Find(handle);
    if (!parameter || parameter->m_Kind == Kind_Texture)
        return D3DERR_INVALIDCALL;
    // Only _11 changes; a float bound to a whole register still sends the other three first-row
    // values as they were.
    parameter->m_Value._11 = value;
    return D3D_OK;
}

HRESULT CShaderEffect::GetVector(D3DXHANDLE handle, D3DXVECTOR4* vector) const
{
    const TParameter* parameter = Find(handle);
    // Reads back the first row, where vectors and floats are stored.
    if (!parameter || !vector || parameter->m_Kind == Kind_Texture)
        return D3DERR_INVALIDCALL;
    *vector = D3DXVECTOR4(&parameter->m_Value._11);
    return D3D_OK;
}

HRESULT CShaderEffect::GetMatrix(D3DXHANDLE handle, D3DXMATRIX* matrix) const
{
    const TParameter* parameter = Find(handle);
    if (!parameter || !matrix || parameter->m_Kind == Kind_Texture)
        return D3DERR_INVALIDCALL;
    *matrix = parameter->m_Value;
    return D3D_OK;
}

IDirect3DBaseTexture9* CShaderEffect::GetTexture(D3DXHANDLE handle) const
{
    const TParameter* parameter = Find(handle);
    // Gives null for an unknown handle and for a texture parameter with no texture set; no
    // reference is added.
    return parameter ? parameter->m_pTexture : nullptr;
}

HRESULT CShaderEffect::Begin(UINT* passes, DWORD flags)
{
    // Only one Begin may be open at a time; End must come before the next Begin.
    if (m_bBegun)
        return D3DERR_INVALIDCALL;
    m_bBegun = true;
    // The pass count is reported even when state saving is skipped.
    if (passes)
        *passes = UINT(m_Passes.size());
    // With this flag nothing is saved, m_bSaved stays false, and End restores nothing.
    if (flags & D3DXFX_DONOTSAVESTATE)
        return D3D_OK;
    m_bSaved = true;
    // States are pushed on the device manager and popped again in RestoreSaved.
    CDeviceManager::GetInstance()->PushStates();
    // The saved bindings are what the device holds once the waiting ones are sent.
    CDeviceManager::GetInstance()->FlushStates();
    // The device Get calls add a reference to the returned shaders, and RestoreSaved releases
    // them.
    m_pDevice->GetVertexShader(&m_pSavedVertexShader);
    m_pDevice->GetPixelShader(&m_pSavedPixelShader);
    // The set of samplers to save is rebuilt from every sampler binding, then sorted and made
    // unique so each sampler is saved once; bindings s2, s0, s2 give 0 and 2.
    m_Samplers.clear();
    for (const TParameter& parameter : m_Parameters)
        for (const TBinding& binding : parameter.m_Bindings)
            if (binding.m_Stage == Stage_Sampler)
                m_Samplers.push_back(binding.m_Register);
    std::sort(m_Samplers.begin(), m_Samplers.end());
    m_Samplers.erase(std::unique(m_Samplers.begin(), m_Samplers.end()), m_Samplers.end());
    for (DWORD sampler : m_Samplers)
    {
        IDirect3DBaseTexture9* texture = nullptr;
        m_pDevice->GetTexture(sampler, &texture);
        m_SavedTextures.push_back({sampler, texture});
    }
    return D3D_OK;
}

HRESULT CShaderEffect::BeginPass(UINT pass)
{
    // Needs an open Begin, no pass already open, and an index below the pass count.
    if (!m_bBegun || m_nActivePass >= 0 || pass >= m_Passes.size())
        return D3DERR_INVALIDCALL;
    m_nActivePass = int(pass);
    const TPass& entry = m_Passes[pass];
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    // States are set in the order the pass listed them, so a later line for the same state wins.
    for (const auto& state : entry.m_States)
        wrapper->SetRenderState(state.first, state.second);
    // Both stages are always set, and a pass naming no shader for a stage sets null.
    wrapper->SetVertexShader(entry.m_pVertexShader);
    wrapper->SetPixelShader(entry.m_pPixelShader);
    // Parameter values go to the device after the pass's shaders are set.
    Upload();
    return D3D_OK;
}

HRESULT CShaderEffect::CommitChanges()
{
    // Only valid inside a pass; it re-sends every parameter, not only the changed ones.
    if (m_nActivePass < 0)
        return D3DERR_INVALIDCALL;
    Upload();
    return D3D_OK;
}

HRESULT CShaderEffect::EndPass()
{
    if (m_nActivePass < 0)
        return D3DERR_INVALIDCALL;
    // The pass's states and shaders stay on the device until End restores the saved ones.
    m_nActivePass = -1;
    return D3D_OK;
}

HRESULT CShaderEffect::End()
{
    if (!m_bBegun)
        return D3DERR_INVALIDCALL;
    // Also closes a pass left open, so End after BeginPass without EndPass is accepted.
    m_nActivePass = -1;
    m_bBegun = false;
    RestoreSaved();
    return D3D_OK;
}

void CShaderEffect::RestoreSaved()
{
    // Does nothing unless Begin saved state. The flag is cleared first, so End followed by the
    // destructor restores only once.
    if (!m_bSaved)
        return;
    m_bSaved = false;
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    // States come back through the pop, then the saved shaders and textures are set through the
    // wrapper and their references released.
    wrapper->PopStates();
    wrapper->SetVertexShader(m_pSavedVertexShader);
    wrapper->SetPixelShader(m_pSavedPixelShader);
    ReleaseObject(m_pSavedVertexShader);
    ReleaseObject(m_pSavedPixelShader);
    for (auto& saved : m_SavedTextures)
    {
        wrapper->SetTexture(saved.first, saved.second);
        ReleaseObject(saved.second);
    }
    m_SavedTextures.clear();
}

namespace
{
// The register's slot in a list sorted by register; a new one starts at zero.
D3DXVECTOR4& RegisterSlot(std::vector<std::pair<UINT, D3DXVECTOR4>>& table, UINT index)
{
    // The table stays sorted by register, so binary search finds a slot. Asking for 5 in [2, 7]
    // inserts a zero vector to give [2, 5, 7].
    auto before = [](const std::pair<UINT, D3DXVECTOR4>& entry, UINT wanted) { return entry.first < wanted; };
    auto at = std::lower_bound(table.begin(), table.end(), index, before);
    if (at == table.end() || at->first != index)
        at = table.insert(at, {index, D3DXVECTOR4(0, 0, 0, 0)});
    // The reference is used before the next call, since a later insert can move the entries.
    return at->second;
}
} // namespace

void CShaderEffect::Upload()
{
    // Registers are assembled from every parameter bound to them, then set once each in
    // register order.
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    // Tables are emptied first, so only registers that some parameter binds in this upload are
    // sent.
    for (auto& table : m_Registers)
        table.clear();
    for (const TParameter& parameter : m_Parameters)
        for (const TBinding& binding : parameter.m_Bindings)
        {
            // A sampler binding sets the texture at once, null included, with no packing.
            if (binding.m_Stage == Stage_Sampler)
            {
                wrapper->SetTexture(binding.m_Register, parameter.m_pTexture);
                continue;
            }
            // Index 0 collects vertex-shader registers and index 1 pixel-shader registers.
            auto& table = m_Registers[binding.m_Stage == Stage_Vertex ? 0 : 1];
            // A matrix bound to c4 is transposed and fills c4 to c7, one row of the transpose per
            // register.
            if (parameter.m_Kind == Kind_Matrix)
            {
                D3DXMATRIX transposed;
                D3DXMatrixTranspose(&transposed, &parameter.m_Value);
                for (UINT row = 0; row < 4; ++row)
                    memcpy(&RegisterSlot(table, binding.m_Register + row), transposed.m[row], sizeof(D3DXVECTOR4));
            }
            else if (binding.m_Component >= 0)
                (&RegisterSlot(table, binding.m_Register).x)[binding.m_Component] = parameter.m_Value._11;
            else
                RegisterSlot(table, binding.m_Register) = D3DXVECTOR4(&parameter.m_Value._11);
        }
    // Each assembled register goes out as one four-float constant, in rising register order. When
    // bindings overlap, the parameter declared later overwrites the earlier one's floats.
    for (const auto& entry : m_Registers[0])
        wrapper->SetVertexShaderConstantF(entry.first, &entry.second.x, 1);
    for (const auto& entry : m_Registers[1])
        wrapper->SetPixelShaderConstantF(entry.first, &entry.second.x, 1);
}

namespace
{
// A shader block's text, kept for the assembler, and the line of its header, used in error
// messages.
struct TShaderText
{
    std::string m_Text;
    int m_Line;
};

void AddError(std::string& errors, int line, const std::string& message)
{
    // Each message becomes "line N: text" plus a newline; any message at all makes creation fail.
    errors += "line " + std::to_string(line) + ": " + message + "\n";
}

HRESULT HandBackErrors(const std::string& text, ID3DXBuffer** errors)
{
    // A caller that passes no buffer pointer gets no messages.
    if (!errors)
        return D3D_OK;
    *errors = nullptr;
    // The buffer size includes the terminating zero, so callers can read the buffer as a C string.
    if (FAILED(D3DXCreateBuffer(DWORD(text.size() + 1), errors)) || !*errors)
        return E_OUTOFMEMORY;
    memcpy((*errors)->GetBufferPointer(), text.c_str(), text.size() + 1);
    return D3D_OK;
}
} // namespace

// The flags argument is unused. On success *effect holds the new effect with one reference. On
// failure it stays null and the messages go to *errors when asked for.
HRESULT CreateShaderEffect(IDirect3DDevice9* device, const void* text, UINT length, const D3DXMACRO* defines, DWORD,
                           CShaderEffect** effect, ID3DXBuffer** errors)
{
    if (errors)
        *errors = nullptr;
    if (!effect)
        return D3DERR_INVALIDCALL;
    *effect = nullptr;
    if (!device || !text)
        return D3DERR_INVALIDCALL;

    std::vector<std::string> lines;
    {
        // The text is cut at its first zero byte, so a length that counts a terminator gives the
        // same result.
        std::string all(static_cast<const char*>(text), length);
        const size_t zero = all.find('\0');
        if (zero != std::string::npos)
            all.resize(zero);
        std::istringstream stream(all);
        std::string line;
        while (std::getline(stream, line))
            lines.push_back(line);
    }

    // Built up while parsing, and released again if any message was recorded.
    CShaderEffect* result = new CShaderEffect(device);
    std::string messages;
    std::map<std::string, TShaderText> shaders;
    // Shader names and the header line for each pass; entry i belongs to m_Passes[i].
    struct TPassShaders
    {
        std::string m_Vertex;
        std::string m_Pixel;
        int m_Line;
    };
    std::vector<TPassShaders> passShaders;
    // Each open condition: whether its lines count, and whether an #else was seen.
    std::vector<std::pair<bool, bool>> conditions;
    // A line counts only when every open condition counts, so anything nested inside a false block
    // is skipped.
    auto active = [&conditions]() {
        for (const auto& condition : conditions)
            if (!condition.first)
                return false;
        return true;
    };
    std::string shaderName;
    TShaderText* shader = nullptr;
    bool inTechnique = false;

    for (size_t index = 0; index < lines.size(); ++index)
    {
        const int number = int(index) + 1;
        const std::string& raw = lines[index];
        // Directive lines are trimmed and lose trailing "//" comments, while lines inside a shader
        // block are checked only for "endshader".
        const std::string line = Trim(shader ? raw : StripComment(raw));
        if (shader)
        {
            // Shader lines go to the assembler as they are, conditions included.
            if (line == "endshader")
                shader = nullptr;
            else
                shader->m_Text += raw + "\n";
            continue;
        }
        // Blank lines and lines that were only a comment are skipped.
        if (line.empty())
            continue;
        const std::vector<std::string> words = Words(line);
        // Conditions are tracked even inside skipped regions so that nesting stays balanced. A
        // condition with no macro name counts as not defined.
        if (words[0] == "#ifdef" || words[0] == "#ifndef")
        {
            if (words.size() != 2)
                AddError(messages, number, "condition needs one macro name");
            const bool defined = words.size() == 2 && Defined(defines, words[1]);
            conditions.push_back({words[0] == "#ifdef" ? defined : !defined, false});
            continue;
        }
        if (words[0] == "#else")
        {
            // A second #else in the same condition is reported; otherwise the condition flips and
            // is marked as having seen its #else.
            if (conditions.empty() || conditions.back().second)
                AddError(messages, number, "#else without #ifdef");
            else
                conditions.back() = {!conditions.back().first, true};
            continue;
        }
        if (words[0] == "#endif")
        {
            if (conditions.empty())
                AddError(messages, number, "#endif without #ifdef");
            else
                conditions.pop_back();
            continue;
        }
        // A skipped shader block is consumed up to its "endshader" line, so shader text is never
        // read as a directive.
        if (!active())
        {
            // A skipped shader block is skipped whole.
            if (words[0] == "shader")
                while (++index < lines.size() && Trim(lines[index]) != "endshader")
                {
                }
            // Leaves index on the "endshader" line, and the loop's increment moves past it.
            continue;
        }

        if (words[0] == "shader")
        {
            // A missing or repeated name is reported, and the block is still collected under "?"
            // so its lines are consumed.
            if (words.size() != 2 || shaders.count(words[1]))
            {
                AddError(messages, number, "shader needs one new name");
                shaderName = "?";
            }
            else
                shaderName = words[1];
            shader = &shaders[shaderName];
            shader->m_Line = number;
            continue;
        }
        if (words[0] == "technique")
        {
            // A second technique is reported, but its name replaces the first.
            if (inTechnique || words.size() != 2)
                AddError(messages, number, "one technique with a name is allowed");
            inTechnique = true;
            result->m_TechniqueName = words.size() > 1 ? words[1] : std::string();
            continue;
        }
        if (words[0] == "pass")
        {
            // A misplaced or unnamed pass is reported but still appended, so the lines after it
            // are read as state lines.
            if (!inTechnique || words.size() != 2)
                AddError(messages, number, "pass needs a name inside the technique");
            CShaderEffect::TPass pass;
            pass.m_Name = words.size() > 1 ? words[1] : std::string();
            pass.m_pVertexShader = nullptr;
            pass.m_pPixelShader = nullptr;
            result->m_Passes.push_back(pass);
            passShaders.push_back({std::string(), std::string(), number});
            continue;
        }
        // Once any pass exists, every other line is read as "State = Value", so parameters must be
        // declared before the first pass.
        if (!result->m_Passes.empty())
        {
            // "State = Value" inside a pass.
            const size_t equals = line.find('=');
            const std::string name = Trim(line.substr(0, equals));
            const std::string value = equals == std::string::npos ? std::string() : Trim(line.substr(equals + 1));
            if (equals == std::string::npos || value.empty())
            {
                AddError(messages, number, "expected State = Value in a pass");
                continue;
            }
            // Shader names are only recorded here and resolved after parsing; a repeated line
            // keeps the last name.
            if (name == "VertexShader")
            {
                passShaders.back().m_Vertex = value;
                continue;
            }
            if (name == "PixelShader")
            {
                passShaders.back().m_Pixel = value;
                continue;
            }
            const TStateName* state = nullptr;
            for (const TStateName& entry : s_States)
                if (name == entry.m_Name)
                    state = &entry;
            DWORD number_value = 0;
            if (!state || !ParseValue(value, number_value))
            {
                AddError(messages, number, "unknown render state or value: " + line);
                continue;
            }
            // States keep their order, and BeginPass applies them in that order.
            result->m_Passes.back().m_States.push_back({state->m_State, number_value});
            continue;
        }

        // "kind Name : Semantic [= binding, binding]"
        static const struct
        {
            const char* m_Word;
            CShaderEffect::EKind m_Kind;
        } kinds[] = {{"float", CShaderEffect::Kind_Float},
                     {"float4", CShaderEffect::Kind_Vector},
                     {"matrix", CShaderEffect::Kind_Matrix},
                     {"texture", CShaderEffect::Kind_Texture},
                     {"cubetexture", CShaderEffect::Kind_Texture}};
        // Trace of "matrix World : WORLDVIEW = vs c0, vs c4": head is ["matrix", "World"],
        // semantic "WORLDVIEW", bindings "vs c0" and "vs c4". Both "texture" and "cubetexture"
        // give Kind_Texture.
        const size_t colon = line.find(':');
        const size_t equals = line.find('=');
        const std::vector<std::string> head = Words(line.substr(0, colon));
        const std::string semantic =
            colon == std::string::npos ? std::string() : Trim(line.substr(colon + 1, equals == std::string::npos
                                                                                          ? std::string::npos
                                                                                          : equals - colon - 1));
        int kind = -1;
        for (const auto& entry : kinds)
            if (!head.empty() && head[0] == entry.m_Word)
                kind = entry.m_Kind;
        // Rejects an unknown kind, a name that is missing or more than one word, a missing or
        // multi-word semantic, and a "=" before the ":".
        if (kind < 0 || head.size() != 2 || semantic.empty() || Words(semantic).size() != 1 ||
            (equals != std::string::npos && equals < colon))
        {
            AddError(messages, number, "expected a parameter: kind Name : Semantic = bindings");
            continue;
        }
        CShaderEffect::TParameter parameter;
        parameter.m_Name = head[1];
        parameter.m_Semantic = semantic;
        parameter.m_Kind = CShaderEffect::EKind(kind);
        // The identity with its diagonal zeroed leaves every element at zero.
        D3DXMatrixIdentity(&parameter.m_Value);
        parameter.m_Value._11 = parameter.m_Value._22 = parameter.m_Value._33 = parameter.m_Value._44 = 0.0f;
        parameter.m_pTexture = nullptr;
        if (equals != std::string::npos)
        {
            // Each comma-separated binding must fit its kind: sampler bindings only for textures,
            // textures only on samplers, and a .x/.y/.z/.w suffix only for float. "float4 Tint :
            // TINT = ps c7.w" is reported and that binding dropped.
            std::istringstream list(line.substr(equals + 1));
            std::string item;
            while (std::getline(list, item, ','))
            {
                CShaderEffect::TBinding binding;
                const bool parsed = ParseBinding(item, binding);
                const bool sampler = parsed && binding.m_Stage == CShaderEffect::Stage_Sampler;
                const bool fits = parsed && sampler == (kind == CShaderEffect::Kind_Texture) &&
                                  (binding.m_Component < 0 || kind == CShaderEffect::Kind_Float);
                if (!fits)
                    AddError(messages, number, "bad binding \"" + Trim(item) + "\" for " + parameter.m_Name);
                else
                    parameter.m_Bindings.push_back(binding);
            }
        }
        // A repeated name is reported, but the entry is still added, so name lookup finds the
        // first one.
        for (const CShaderEffect::TParameter& other : result->m_Parameters)
            if (other.m_Name == parameter.m_Name)
                AddError(messages, number, "parameter " + parameter.m_Name + " declared twice");
        result->m_Parameters.push_back(parameter);
    }
    // End-of-text checks run whatever happened before. A shader block left open reports the line
    // of its header.
    if (shader)
        AddError(messages, shader->m_Line, "shader without endshader");
    if (!conditions.empty())
        AddError(messages, int(lines.size()), "#ifdef without #endif");
    if (result->m_Passes.empty())
        AddError(messages, int(lines.size()), "no pass");

    // The shaders each pass names, assembled once each with the same macros.
    std::map<std::string, std::pair<IDirect3DVertexShader9*, IDirect3DPixelShader9*>> made;
    HRESULT deviceError = D3D_OK;
    // Shaders are assembled only while no message has been recorded, so a bad pass stops work on
    // the passes after it.
    for (size_t i = 0; messages.empty() && i < passShaders.size(); ++i)
    {
        for (const std::string* name : {&passShaders[i].m_Vertex, &passShaders[i].m_Pixel})
        {
            if (name->empty())
                continue;
            const bool vertex = name == &passShaders[i].m_Vertex;
            auto found = shaders.find(*name);
            if (found == shaders.end())
            {
                AddError(messages, passShaders[i].m_Line, "no shader named " + *name);
                continue;
            }
            // Each named shader is assembled once, with the same macros as the effect text,
            // however many passes use it.
            if (!made.count(*name))
            {
                ID3DXBuffer* code = nullptr;
                ID3DXBuffer* assembly = nullptr;
                const std::string& source = found->second.m_Text;
                HRESULT hr = D3DXAssembleShader(source.c_str(), UINT(source.size()), defines, nullptr, 0, &code,
                                                &assembly);
                std::pair<IDirect3DVertexShader9*, IDirect3DPixelShader9*> objects(nullptr, nullptr);
                if (FAILED(hr) || !code)
                {
                    std::string detail = assembly && assembly->GetBufferPointer()
                                              ? static_cast<const char*>(assembly->GetBufferPointer())
                                              : "assembly failed";
                    AddError(messages, found->second.m_Line, "shader " + *name + ": " + Trim(detail));
                }
                else
                {
                    const DWORD* tokens = static_cast<const DWORD*>(code->GetBufferPointer());
                    // The top 16 bits of the first token mark the shader type: 0xFFFF is taken as
                    // a pixel shader and anything else as a vertex shader.
                    const bool isPixel = (tokens[0] >> 16) == 0xFFFF;
                    hr = isPixel ? device->CreatePixelShader(tokens, &objects.second)
                                 : device->CreateVertexShader(tokens, &objects.first);
                    if (FAILED(hr))
                    {
                        // Kept so that creation returns the device's own error code instead of
                        // E_FAIL.
                        deviceError = hr;
                        AddError(messages, found->second.m_Line, "the device refused shader " + *name);
                    }
                }
                ReleaseObject(code);
                ReleaseObject(assembly);
                // A failed shader is stored as two nulls, so it is neither assembled again nor
                // reported twice.
                made[*name] = objects;
            }
            const auto& objects = made[*name];
            // A shader named in the wrong slot is reported. When both pointers are null, the
            // assembly error has already been reported.
            if (vertex ? !objects.first && objects.second : !objects.second && objects.first)
                AddError(messages, passShaders[i].m_Line, "shader " + *name + " is of the other stage");
            CShaderEffect::TPass& pass = result->m_Passes[i];
            if (vertex && objects.first)
            {
                // Each pass takes its own reference, because the map's references are released
                // below.
                objects.first->AddRef();
                pass.m_pVertexShader = objects.first;
            }
            if (!vertex && objects.second)
            {
                objects.second->AddRef();
                pass.m_pPixelShader = objects.second;
            }
        }
    }
    for (auto& entry : made)
    {
        ReleaseObject(entry.second.first);
        ReleaseObject(entry.second.second);
    }

    if (!messages.empty())
    {
        result->Release();
        HandBackErrors(messages, errors);
        // The device's error code wins over E_FAIL when the device refused a shader.
        return FAILED(deviceError) ? deviceError : E_FAIL;
    }
    *effect = result;
    return D3D_OK;
}
