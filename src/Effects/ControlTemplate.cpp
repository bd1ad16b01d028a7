// Token reader, name tables and parser of the control-effect technique texts.
#include <Engine/Effect/ControlTechnique.h>

#include <cctype>
#include <cstdlib>
#include <limits>

namespace
{
// One buffer shared by every ReadControlToken call. The returned reference is overwritten by the
// next read, so a caller must copy the token or use it before reading again.
std::string s_Token;

template <class Row, class Type>
std::vector<Row> UpperRows(std::initializer_list<std::pair<const char*, Type>> rows)
{
    std::vector<Row> result;
    for (const auto& row : rows)
        result.push_back(Row{MakeUpperCopy(row.first), row.second});
    return result;
}

void AddValueRows(std::vector<StateValueName>& rows, int key,
                  std::initializer_list<std::pair<const char*, DWORD>> names)
{
    for (const auto& name : names)
        rows.push_back(StateValueName{MakeUpperCopy(name.first), key, name.second});
}

std::vector<StateValueName> BuildStateValueNames()
{
    // Row order matters because ResolveControlStateValue takes the first match. For example,
    // "DISABLE" for D3DTSS_TEXTURETRANSFORMFLAGS hits the keyed row at 315 (D3DTTFF_DISABLE)
    // before the -1 row of texture ops.
    std::vector<StateValueName> rows;
    for (int state : {D3DRS_ZWRITEENABLE, D3DRS_ALPHATESTENABLE, D3DRS_LASTPIXEL, D3DRS_DITHERENABLE,
                      D3DRS_ALPHABLENDENABLE, D3DRS_SPECULARENABLE, D3DRS_CLIPPING, D3DRS_LIGHTING})
        AddValueRows(rows, state, {{"TRUE", TRUE}, {"FALSE", FALSE}});
    // ZEnable has its own rows because its values come from D3DZB rather than TRUE/FALSE.
    // Mixed-case names such as "UseW" are upper-cased by AddValueRows.
    AddValueRows(rows, D3DRS_ZENABLE, {{"TRUE", D3DZB_TRUE}, {"FALSE", D3DZB_FALSE}, {"UseW", D3DZB_USEW}});
    for (int state : {D3DRS_SRCBLEND, D3DRS_DESTBLEND})
        AddValueRows(rows, state,
                     {{"ZERO", D3DBLEND_ZERO},
                      {"ONE", D3DBLEND_ONE},
                      {"SRCCOLOR", D3DBLEND_SRCCOLOR},
                      {"INVSRCCOLOR", D3DBLEND_INVSRCCOLOR},
                      {"SRCALPHA", D3DBLEND_SRCALPHA},
                      {"INVSRCALPHA", D3DBLEND_INVSRCALPHA},
                      {"DESTALPHA", D3DBLEND_DESTALPHA},
                      {"INVDESTALPHA", D3DBLEND_INVDESTALPHA},
                      {"DESTCOLOR", D3DBLEND_DESTCOLOR},
                      {"INVDESTCOLOR", D3DBLEND_INVDESTCOLOR},
                      {"SRCALPHASAT", D3DBLEND_SRCALPHASAT},
                      {"BOTHSRCALPHA", D3DBLEND_BOTHSRCALPHA},
                      {"BOTHINVSRCALPHA", D3DBLEND_BOTHINVSRCALPHA}});
    AddValueRows(rows, D3DRS_CULLMODE, {{"None", D3DCULL_NONE}, {"CW", D3DCULL_CW}, {"CCW", D3DCULL_CCW}});
    AddValueRows(rows, D3DTSS_TEXTURETRANSFORMFLAGS,
                 {{"DISABLE", D3DTTFF_DISABLE},
                  {"COUNT1", D3DTTFF_COUNT1},
                  {"COUNT2", D3DTTFF_COUNT2},
                  {"COUNT3", D3DTTFF_COUNT3},
                  {"COUNT4", D3DTTFF_COUNT4},
                  {"PROJECTED", D3DTTFF_PROJECTED},
                  {"COUNT3PROJECTED", D3DTTFF_COUNT3 | D3DTTFF_PROJECTED}});
    // Texture operations take key -1 and so resolve for any state. For example, "MODULATE" works
    // for ColorOp or AlphaOp.
    AddValueRows(rows, -1,
                 {{"DISABLE", D3DTOP_DISABLE},
                  {"SELECTARG1", D3DTOP_SELECTARG1},
                  {"SELECTARG2", D3DTOP_SELECTARG2},
                  {"MODULATE", D3DTOP_MODULATE},
                  {"MODULATE2X", D3DTOP_MODULATE2X},
                  {"MODULATE4X", D3DTOP_MODULATE4X},
                  {"ADD", D3DTOP_ADD},
                  {"ADDSIGNED", D3DTOP_ADDSIGNED},
                  {"ADDSIGNED2X", D3DTOP_ADDSIGNED2X},
                  {"SUBTRACT", D3DTOP_SUBTRACT},
                  {"ADDSMOOTH", D3DTOP_ADDSMOOTH},
                  {"BLENDDIFFUSEALPHA", D3DTOP_BLENDDIFFUSEALPHA},
                  {"BLENDTEXTUREALPHA", D3DTOP_BLENDTEXTUREALPHA},
                  {"BLENDFACTORALPHA", D3DTOP_BLENDFACTORALPHA},
                  {"BLENDTEXTUREALPHAPM", D3DTOP_BLENDTEXTUREALPHAPM},
                  {"BLENDCURRENTALPHA", D3DTOP_BLENDCURRENTALPHA},
                  {"PREMODULATE", D3DTOP_PREMODULATE},
                  {"MODULATEALPHA_ADDCOLOR", D3DTOP_MODULATEALPHA_ADDCOLOR},
                  {"MODULATECOLOR_ADDALPHA", D3DTOP_MODULATECOLOR_ADDALPHA},
                  {"MODULATEINVALPHA_ADDCOLOR", D3DTOP_MODULATEINVALPHA_ADDCOLOR},
                  {"MODULATEINVCOLOR_ADDALPHA", D3DTOP_MODULATEINVCOLOR_ADDALPHA},
                  {"DOTPRODUCT3", D3DTOP_DOTPRODUCT3},
                  {"MULTIPLYADD", D3DTOP_MULTIPLYADD},
                  {"LERP", D3DTOP_LERP}});
    // Argument names also take key -1. TEXTURECOMPLEMENT ORs the complement modifier onto the
    // texture argument.
    AddValueRows(rows, -1,
                 {{"CURRENT", D3DTA_CURRENT},
                  {"DIFFUSE", D3DTA_DIFFUSE},
                  {"SELECTMASK", D3DTA_SELECTMASK},
                  {"SPECULAR", D3DTA_SPECULAR},
                  {"TEMP", D3DTA_TEMP},
                  {"TEXTURE", D3DTA_TEXTURE},
                  {"TFACTOR", D3DTA_TFACTOR},
                  {"TEXTURECOMPLEMENT", D3DTA_TEXTURE | D3DTA_COMPLEMENT}});
    for (int state : {D3DSAMP_MAGFILTER, D3DSAMP_MINFILTER, D3DSAMP_MIPFILTER})
        AddValueRows(rows, state,
                     {{"NONE", D3DTEXF_NONE},
                      {"POINT", D3DTEXF_POINT},
                      {"LINEAR", D3DTEXF_LINEAR},
                      {"ANISOTROPIC", D3DTEXF_ANISOTROPIC}});
    AddValueRows(rows, D3DTSS_TEXCOORDINDEX,
                 {{"PASSTHRU", D3DTSS_TCI_PASSTHRU},
                  {"CAMERASPACENORMAL", D3DTSS_TCI_CAMERASPACENORMAL},
                  {"CAMERASPACEPOSITION", D3DTSS_TCI_CAMERASPACEPOSITION},
                  {"CAMERASPACEREFLECTIONVECTOR", D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR}});
    // Address modes take key -1, so they resolve for AddressU, AddressV and AddressW alike.
    AddValueRows(rows, -1,
                 {{"WRAP", D3DTADDRESS_WRAP},
                  {"MIRROR", D3DTADDRESS_MIRROR},
                  {"CLAMP", D3DTADDRESS_CLAMP},
                  {"BORDER", D3DTADDRESS_BORDER}});
    return rows;
}

const StateName* FindRenderState(const std::string& upper)
{
    // A linear exact search: the caller must pass an upper-cased name, since the table holds only
    // upper-case names.
    for (const StateName& row : g_RenderStateNames)
    {
        if (row.name == upper)
            return &row;
    }
    return nullptr;
}

const StageStateName* FindTextureStageState(const std::string& upper)
{
    for (const StageStateName& row : g_TextureStageStateNames)
    {
        if (row.name == upper)
            return &row;
    }
    return nullptr;
}

// What a statement assigns.
enum EStatement
{
    StatementRenderState,
    StatementTextureStageState,
    StatementSamplerState,
    StatementTexture
};
} // namespace

const std::vector<StateName> g_RenderStateNames = UpperRows<StateName, D3DRENDERSTATETYPE>({
    {"ZEnable", D3DRS_ZENABLE},
    {"ZWriteEnable", D3DRS_ZWRITEENABLE},
    {"AlphaTestEnable", D3DRS_ALPHATESTENABLE},
    {"SrcBlend", D3DRS_SRCBLEND},
    {"DestBlend", D3DRS_DESTBLEND},
    {"CullMode", D3DRS_CULLMODE},
    {"ZFunc", D3DRS_ZFUNC},
    {"AlphaFunc", D3DRS_ALPHAFUNC},
    {"AlphaBlendEnable", D3DRS_ALPHABLENDENABLE},
    {"SpecularEnable", D3DRS_SPECULARENABLE},
    {"DepthBias", D3DRS_DEPTHBIAS},
    {"RangeFogEnable", D3DRS_RANGEFOGENABLE},
    {"TextureFactor", D3DRS_TEXTUREFACTOR},
    {"Wrap0", D3DRS_WRAP0},
    {"Wrap1", D3DRS_WRAP1},
    {"Wrap2", D3DRS_WRAP2},
    {"Clipping", D3DRS_CLIPPING},
    {"Lighting", D3DRS_LIGHTING},
    {"Ambient", D3DRS_AMBIENT},
    {"BlendOp", D3DRS_BLENDOP},
});

const std::vector<StageStateName> g_TextureStageStateNames = UpperRows<StageStateName, D3DTEXTURESTAGESTATETYPE>({
    {"ColorOp", D3DTSS_COLOROP},
    {"ColorArg0", D3DTSS_COLORARG0},
    {"ColorArg1", D3DTSS_COLORARG1},
    {"ColorArg2", D3DTSS_COLORARG2},
    {"AlphaOp", D3DTSS_ALPHAOP},
    {"AlphaArg1", D3DTSS_ALPHAARG1},
    {"AlphaArg2", D3DTSS_ALPHAARG2},
    {"TexCoordIndex", D3DTSS_TEXCOORDINDEX},
    {"TextureTransformFlags", D3DTSS_TEXTURETRANSFORMFLAGS},
});

// Keys here are written upper-case already because, unlike the other two tables, they do not pass
// through UpperRows.
const std::unordered_map<std::string, D3DSAMPLERSTATETYPE> g_SamplerStateNames = {
    {"ADDRESSU", D3DSAMP_ADDRESSU},
    {"ADDRESSV", D3DSAMP_ADDRESSV},
    {"ADDRESSW", D3DSAMP_ADDRESSW},
    {"BORDERCOLOR", D3DSAMP_BORDERCOLOR},
    {"MAGFILTER", D3DSAMP_MAGFILTER},
    {"MINFILTER", D3DSAMP_MINFILTER},
    {"MIPFILTER", D3DSAMP_MIPFILTER},
    {"MIPMAPLODBIAS", D3DSAMP_MIPMAPLODBIAS},
    {"MAXMIPLEVEL", D3DSAMP_MAXMIPLEVEL},
    {"MAXANISOTROPY", D3DSAMP_MAXANISOTROPY},
};

// Built during static initialisation, after the tables defined above it in this file.
const std::vector<StateValueName> g_StateValueNames = BuildStateValueNames();

// Splits the text into runs of letters and digits, with each other non-space character as a
// one-character token. For example, "ColorOp[0]=MODULATE;" gives ColorOp, [, 0, ], =, MODULATE and
// ;.
std::string& ReadControlToken(std::istream& stream)
{
    for (;;)
    {
        s_Token.clear();
        for (;;)
        {
            const int c = stream.get();
            // At end of input the token built so far is returned; if nothing was read it is empty,
            // which the parsers treat as end of text.
            if (c == std::char_traits<char>::eof())
                break;
            if (std::isspace(c))
            {
                // Leading whitespace is skipped. Whitespace after a token ends it and is consumed.
                if (s_Token.empty())
                    continue;
                break;
            }
            if (std::isalnum(c))
            {
                s_Token += char(c);
                continue;
            }
            // Punctuation is a token only when it comes first. Otherwise it is pushed back, so
            // "0]" yields "0" now and "]" on the next call.
            if (s_Token.empty())
                s_Token += char(c);
            else
                stream.unget();
            break;
        }

        // Only "/" directly followed by "/" starts a comment; a lone "/" is returned as a token.
        // The loop then reads the first token of the next line.
        if (s_Token != "/" || stream.peek() != '/')
            return s_Token;
        // A comment: drop the rest of the line and read on.
        stream.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
}

std::string MakeUpperCopy(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

int CompareNoCase(const std::string& a, const std::string& b)
{
    // Compares upper-cased characters up to the shorter length, then the shorter string sorts
    // first. For example, "pass" against "PASSES" gives -1.
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i)
    {
        const int ca = std::toupper(static_cast<unsigned char>(a[i]));
        const int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

DWORD ResolveControlStateValue(const std::string& token, int state)
{
    const std::string upper = MakeUpperCopy(token);
    for (const StateValueName& row : g_StateValueNames)
    {
        // The first row whose name matches and whose key is -1 or equals the state wins. The key
        // is compared as a plain int, whichever state enum it came from.
        if (row.name == upper && (row.key == -1 || row.key == state))
            return row.value;
    }
    // Names not in the table fall back to atoi, so "16" gives 16 and a non-numeric word such as
    // "0x10" gives 0.
    return DWORD(std::atoi(token.c_str()));
}

std::string CControlTechniqueList::Parse(std::istream& stream)
{
    std::string errors;
    for (;;)
    {
        // A reference into the shared buffer; the nested Parse overwrites it, but token is not
        // read after that call.
        const std::string& token = ReadControlToken(stream);
        if (token.empty())
            return errors;
        // Any token other than "Tech" (in any case) is skipped, so text between techniques is
        // ignored.
        if (CompareNoCase(token, "Tech") != 0)
            continue;
        // The technique is kept in the list even when its Parse fails.
        m_Techniques.emplace_back(new CControlTechnique());
        errors += m_Techniques.back()->Parse(stream);
        // Once any error text exists, a newline is added after every later technique, including
        // ones that parsed without error.
        if (!errors.empty())
            errors += "\n";
    }
}

std::string CControlTechnique::Parse(std::istream& stream)
{
    // The name is a single token, so a name with punctuation is cut at the first non-alphanumeric
    // character.
    m_Name = ReadControlToken(stream);
    if (ReadControlToken(stream) != "{")
        return "\"{\" not found";

    // Inner braces only change the depth. For "pass p0 { ZEnable = TRUE; }", the "{" raises the
    // depth to 2 and its "}" lowers it back to 1.
    int depth = 1;
    for (;;)
    {
        const std::string token = ReadControlToken(stream);
        if (token.empty())
            return "\"}\" not found"; // the text ended inside the technique
        if (token == "{")
        {
            ++depth;
            continue;
        }
        if (token == "}")
        {
            if (--depth == 0)
            {
                // m_bParsed is set only when the closing brace is reached. On any error return it
                // keeps its earlier value.
                m_bParsed = 1;
                return std::string();
            }
            continue;
        }
        if (CompareNoCase(token, "pass") == 0)
        {
            // Every later statement goes to this newest pass. A pass name such as "p0" reaches
            // ParseStatement and is skipped as an unknown name.
            m_Passes.push_back(CControlPass());
            continue;
        }
        const std::string error = ParseStatement(stream, token);
        if (!error.empty())
            return error;
    }
}

// One statement from its first token; unknown names are skipped.
std::string CControlTechnique::ParseStatement(std::istream& stream, const std::string& statement)
{
    const std::string upper = MakeUpperCopy(statement);
    EStatement kind;
    int state = 0;
    // Names are tried in order: render states, then stage states, then sampler states, then
    // "Texture". Only the statement name has been consumed at this point.
    if (const StateName* row = FindRenderState(upper))
    {
        kind = StatementRenderState;
        state = row->state;
    }
    else if (const StageStateName* row = FindTextureStageState(upper))
    {
        kind = StatementTextureStageState;
        state = row->state;
    }
    else if (g_SamplerStateNames.count(upper))
    {
        kind = StatementSamplerState;
        state = g_SamplerStateNames.at(upper);
    }
    else if (CompareNoCase(statement, "Texture") == 0)
        kind = StatementTexture;
    else
        return std::string();

    // A statement needs a pass to go to.
    if (m_Passes.empty())
        return "\"pass\" not found";

    // Render states take no index. The other kinds need "[n]", and atoi turns a non-numeric index
    // into 0.
    DWORD index = 0;
    if (kind != StatementRenderState)
    {
        if (ReadControlToken(stream) != "[")
            return "\"[\" not found";
        index = DWORD(std::atoi(ReadControlToken(stream).c_str()));
        if (ReadControlToken(stream) != "]")
            return "\"]\" not found";
    }
    if (ReadControlToken(stream) != "=")
        return "\"=\" not found";

    // The pass and entry indices are stored in the variable so SetVariable and SetTexture can
    // later reach the entry in place.
    const int passPosition = int(m_Passes.size()) - 1;
    CControlPass& pass = m_Passes.back();
    const std::string value = ReadControlToken(stream);
    // "<name>" makes a runtime variable. The entry is created with value 0, or a null texture,
    // until the variable is set.
    if (value == "<")
    {
        const std::string name = ReadControlToken(stream);
        if (ReadControlToken(stream) != ">")
            return "\">\" not found";
        switch (kind)
        {
        case StatementRenderState:
        {
            const D3DRENDERSTATETYPE type = D3DRENDERSTATETYPE(state);
            const int entry = pass.SetRenderState(type, 0);
            m_Variables.emplace_back(new CVariableRenderState(name, passPosition, entry, type));
            break;
        }
        case StatementTextureStageState:
        {
            const D3DTEXTURESTAGESTATETYPE type = D3DTEXTURESTAGESTATETYPE(state);
            const int entry = pass.SetTextureStageState(index, type, 0);
            m_Variables.emplace_back(new CVariableTextureStageState(name, passPosition, entry, type, index));
            break;
        }
        case StatementSamplerState:
        {
            const D3DSAMPLERSTATETYPE type = D3DSAMPLERSTATETYPE(state);
            const int entry = pass.SetSamplerState(index, type, 0);
            m_Variables.emplace_back(new CVariableSamplerState(name, passPosition, entry, type, index));
            break;
        }
        case StatementTexture:
        {
            const int entry = pass.SetTexture(index, nullptr);
            m_Variables.emplace_back(new CVariableTexture(name, passPosition, entry, index));
            break;
        }
        }
    }
    else
    {
        switch (kind)
        {
        case StatementRenderState:
            // The value is resolved against this statement's state number, so keyed names such as
            // "CCW" only resolve for CullMode.
            pass.SetRenderState(D3DRENDERSTATETYPE(state), ResolveControlStateValue(value, state));
            break;
        case StatementTextureStageState:
            pass.SetTextureStageState(index, D3DTEXTURESTAGESTATETYPE(state), ResolveControlStateValue(value, state));
            break;
        case StatementSamplerState:
            pass.SetSamplerState(index, D3DSAMPLERSTATETYPE(state), ResolveControlStateValue(value, state));
            break;
        case StatementTexture:
            // Any value but a placeholder unbinds the stage.
            pass.SetTexture(index, nullptr);
            break;
        }
    }

    // Every statement must end with ";". The token after the value is checked here, so a value
    // made of several tokens fails.
    if (ReadControlToken(stream) != ";")
        return "\";\" not found";
    return std::string();
}
