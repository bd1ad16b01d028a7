/*
 * Maps the upper-case names used in effect descriptions to Direct3D 9 values, and reads the text
 * of a state's value. Private name tables (texture operations, blends, compare functions and so
 * on) feed the public state tables. In those, each StateInfo either points at the name table its
 * value is read from, or says which kind of number or flag the value is. ParseStateValue chooses
 * by that kind: Find for names, or ParseInteger, ParseFloatBits and ParseBoolean for the other
 * kinds, and on failure it writes a readable list of what would have been accepted. Every table is
 * a function-local static, built on its first call, so the table pointers stored in StateInfo stay
 * valid for the rest of the process.
 */
#include "Effects/EffectTables.h"

#include <d3d9.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace EffectTables
{
namespace
{
// Stringizes the name and pastes it to the prefix, so NAME(D3DTOP_, ADD) becomes {"ADD",
// DWORD(D3DTOP_ADD)}. The keys are therefore the upper-case suffixes of the Direct3D constants,
// which is what Find needs, because it looks up an upper-cased copy of the text.
#define NAME(prefix, name) {#name, DWORD(prefix##name)}

const NameTable& TextureOperations()
{
    // Constants whose suffix contains an underscore are written out by hand with the underscore
    // dropped. D3DTOP_MODULATEALPHA_ADDCOLOR is read as "MODULATEALPHAADDCOLOR", not as the name
    // NAME would produce.
    static const NameTable table = {
        NAME(D3DTOP_, DISABLE), NAME(D3DTOP_, SELECTARG1), NAME(D3DTOP_, SELECTARG2), NAME(D3DTOP_, MODULATE),
        NAME(D3DTOP_, MODULATE2X), NAME(D3DTOP_, MODULATE4X), NAME(D3DTOP_, ADD), NAME(D3DTOP_, ADDSIGNED),
        NAME(D3DTOP_, ADDSIGNED2X), NAME(D3DTOP_, SUBTRACT), NAME(D3DTOP_, ADDSMOOTH),
        NAME(D3DTOP_, BLENDDIFFUSEALPHA), NAME(D3DTOP_, BLENDTEXTUREALPHA), NAME(D3DTOP_, BLENDFACTORALPHA),
        NAME(D3DTOP_, BLENDTEXTUREALPHAPM), NAME(D3DTOP_, BLENDCURRENTALPHA), NAME(D3DTOP_, PREMODULATE),
        {"MODULATEALPHAADDCOLOR", D3DTOP_MODULATEALPHA_ADDCOLOR}, {"MODULATECOLORADDALPHA", D3DTOP_MODULATECOLOR_ADDALPHA},
        {"MODULATEINVALPHAADDCOLOR", D3DTOP_MODULATEINVALPHA_ADDCOLOR}, {"MODULATEINVCOLORADDALPHA", D3DTOP_MODULATEINVCOLOR_ADDALPHA},
        NAME(D3DTOP_, BUMPENVMAP), NAME(D3DTOP_, BUMPENVMAPLUMINANCE), NAME(D3DTOP_, DOTPRODUCT3),
        NAME(D3DTOP_, MULTIPLYADD), NAME(D3DTOP_, LERP)};
    return table;
}

const NameTable& Arguments()
{
    // Each argument is one name. Find matches the whole text, so a combination written with '|' is
    // not found in this table.
    static const NameTable table = {NAME(D3DTA_, CURRENT), NAME(D3DTA_, DIFFUSE), NAME(D3DTA_, SELECTMASK),
                                    NAME(D3DTA_, SPECULAR), NAME(D3DTA_, TEMP),    NAME(D3DTA_, TEXTURE),
                                    NAME(D3DTA_, TFACTOR)};
    return table;
}

const NameTable& TransformFlags()
{
    // Find does not split on '|', so each combination is its own whole-text key.
    // "count2|projected" upper-cases to "COUNT2|PROJECTED" and yields D3DTTFF_COUNT2 |
    // D3DTTFF_PROJECTED. Any other spelling, such as "PROJECTED|COUNT2" or a space around the bar,
    // is not found.
    static const NameTable table = {
        NAME(D3DTTFF_, DISABLE), NAME(D3DTTFF_, COUNT1), NAME(D3DTTFF_, COUNT2), NAME(D3DTTFF_, COUNT3),
        NAME(D3DTTFF_, COUNT4), NAME(D3DTTFF_, PROJECTED),
        {"COUNT1|PROJECTED", D3DTTFF_COUNT1 | D3DTTFF_PROJECTED},
        {"COUNT2|PROJECTED", D3DTTFF_COUNT2 | D3DTTFF_PROJECTED},
        {"COUNT3|PROJECTED", D3DTTFF_COUNT3 | D3DTTFF_PROJECTED},
        {"COUNT4|PROJECTED", D3DTTFF_COUNT4 | D3DTTFF_PROJECTED}};
    return table;
}

const NameTable& AddressModes()
{
    static const NameTable table = {NAME(D3DTADDRESS_, WRAP), NAME(D3DTADDRESS_, MIRROR), NAME(D3DTADDRESS_, CLAMP),
                                    NAME(D3DTADDRESS_, BORDER), NAME(D3DTADDRESS_, MIRRORONCE)};
    return table;
}

const NameTable& Filters()
{
    static const NameTable table = {NAME(D3DTEXF_, NONE), NAME(D3DTEXF_, POINT), NAME(D3DTEXF_, LINEAR),
                                    NAME(D3DTEXF_, ANISOTROPIC)};
    return table;
}

const NameTable& DepthBufferModes()
{
    // These FALSE and TRUE are names in this table, not ParseBoolean. Because ZENABLE is read
    // through this table, it also accepts USEW.
    static const NameTable table = {NAME(D3DZB_, FALSE), NAME(D3DZB_, TRUE), NAME(D3DZB_, USEW)};
    return table;
}

const NameTable& FillModes()
{
    static const NameTable table = {NAME(D3DFILL_, POINT), NAME(D3DFILL_, WIREFRAME), NAME(D3DFILL_, SOLID)};
    return table;
}

const NameTable& ShadeModes()
{
    static const NameTable table = {NAME(D3DSHADE_, FLAT), NAME(D3DSHADE_, GOURAUD), NAME(D3DSHADE_, PHONG)};
    return table;
}

const NameTable& Blends()
{
    static const NameTable table = {
        NAME(D3DBLEND_, ZERO),         NAME(D3DBLEND_, ONE),          NAME(D3DBLEND_, SRCCOLOR),
        NAME(D3DBLEND_, INVSRCCOLOR),  NAME(D3DBLEND_, SRCALPHA),     NAME(D3DBLEND_, INVSRCALPHA),
        NAME(D3DBLEND_, DESTALPHA),    NAME(D3DBLEND_, INVDESTALPHA), NAME(D3DBLEND_, DESTCOLOR),
        NAME(D3DBLEND_, INVDESTCOLOR), NAME(D3DBLEND_, SRCALPHASAT),  NAME(D3DBLEND_, BOTHSRCALPHA),
        NAME(D3DBLEND_, BOTHINVSRCALPHA)};
    return table;
}

const NameTable& CullModes()
{
    static const NameTable table = {NAME(D3DCULL_, NONE), NAME(D3DCULL_, CW), NAME(D3DCULL_, CCW)};
    return table;
}

const NameTable& CompareFunctions()
{
    static const NameTable table = {NAME(D3DCMP_, NEVER),   NAME(D3DCMP_, LESS),     NAME(D3DCMP_, EQUAL),
                                    NAME(D3DCMP_, LESSEQUAL), NAME(D3DCMP_, GREATER), NAME(D3DCMP_, NOTEQUAL),
                                    NAME(D3DCMP_, GREATEREQUAL), NAME(D3DCMP_, ALWAYS)};
    return table;
}

const NameTable& FogModes()
{
    static const NameTable table = {NAME(D3DFOG_, NONE), NAME(D3DFOG_, EXP), NAME(D3DFOG_, EXP2),
                                    NAME(D3DFOG_, LINEAR)};
    return table;
}

const NameTable& StencilOperations()
{
    static const NameTable table = {NAME(D3DSTENCILOP_, KEEP),    NAME(D3DSTENCILOP_, ZERO),
                                    NAME(D3DSTENCILOP_, REPLACE), NAME(D3DSTENCILOP_, INCRSAT),
                                    NAME(D3DSTENCILOP_, DECRSAT), NAME(D3DSTENCILOP_, INVERT),
                                    NAME(D3DSTENCILOP_, INCR),    NAME(D3DSTENCILOP_, DECR)};
    return table;
}

const NameTable& MaterialSources()
{
    static const NameTable table = {NAME(D3DMCS_, MATERIAL), NAME(D3DMCS_, COLOR1), NAME(D3DMCS_, COLOR2)};
    return table;
}

const NameTable& VertexBlends()
{
    // The map keeps its keys in byte order, not in the order written here. JoinNames on this table
    // gives "0WEIGHTS, 1WEIGHTS, 2WEIGHTS, 3WEIGHTS, DISABLE, TWEENING".
    static const NameTable table = {NAME(D3DVBF_, DISABLE), {"1WEIGHTS", D3DVBF_1WEIGHTS},
                                    {"2WEIGHTS", D3DVBF_2WEIGHTS}, {"3WEIGHTS", D3DVBF_3WEIGHTS},
                                    NAME(D3DVBF_, TWEENING), {"0WEIGHTS", D3DVBF_0WEIGHTS}};
    return table;
}

const NameTable& PatchEdgeStyles()
{
    static const NameTable table = {NAME(D3DPATCHEDGE_, DISCRETE), NAME(D3DPATCHEDGE_, CONTINUOUS)};
    return table;
}

const NameTable& DebugMonitorTokens()
{
    static const NameTable table = {NAME(D3DDMT_, ENABLE), NAME(D3DDMT_, DISABLE)};
    return table;
}

const NameTable& BlendOperations()
{
    static const NameTable table = {NAME(D3DBLENDOP_, ADD), NAME(D3DBLENDOP_, SUBTRACT),
                                    NAME(D3DBLENDOP_, REVSUBTRACT), NAME(D3DBLENDOP_, MIN), NAME(D3DBLENDOP_, MAX)};
    return table;
}

#undef NAME

// Stores the address of the table, so the argument must outlive every use of the StateInfo. The
// static tables above do.
StateInfo Names(DWORD state, const NameTable& values)
{
    return StateInfo{state, ValueNames, &values};
}

// m_pValues stays null; ParseStateValue dereferences it only for ValueNames.
StateInfo Kind(DWORD state, ValueKind kind)
{
    return StateInfo{state, kind, nullptr};
}
} // namespace

const StateTable& TextureStageStates()
{
    // Several states share one name table: COLOROP and ALPHAOP both read TextureOperations, and
    // all argument states read Arguments. The bump-environment entries are ValueFloat, so their
    // DWORD is the float's bit pattern rather than a rounded integer.
    static const StateTable table = {
        {"COLOROP", Names(D3DTSS_COLOROP, TextureOperations())},
        {"ALPHAOP", Names(D3DTSS_ALPHAOP, TextureOperations())},
        {"COLORARG0", Names(D3DTSS_COLORARG0, Arguments())},
        {"COLORARG1", Names(D3DTSS_COLORARG1, Arguments())},
        {"COLORARG2", Names(D3DTSS_COLORARG2, Arguments())},
        {"ALPHAARG0", Names(D3DTSS_ALPHAARG0, Arguments())},
        {"ALPHAARG1", Names(D3DTSS_ALPHAARG1, Arguments())},
        {"ALPHAARG2", Names(D3DTSS_ALPHAARG2, Arguments())},
        {"RESULTARG", Names(D3DTSS_RESULTARG, Arguments())},
        {"BUMPENVMAT00", Kind(D3DTSS_BUMPENVMAT00, ValueFloat)},
        {"BUMPENVMAT01", Kind(D3DTSS_BUMPENVMAT01, ValueFloat)},
        {"BUMPENVMAT10", Kind(D3DTSS_BUMPENVMAT10, ValueFloat)},
        {"BUMPENVMAT11", Kind(D3DTSS_BUMPENVMAT11, ValueFloat)},
        {"BUMPENVLSCALE", Kind(D3DTSS_BUMPENVLSCALE, ValueFloat)},
        {"BUMPENVLOFFSET", Kind(D3DTSS_BUMPENVLOFFSET, ValueFloat)},
        {"TEXCOORDINDEX", Kind(D3DTSS_TEXCOORDINDEX, ValueTexCoordIndex)},
        {"TEXTURETRANSFORMFLAGS", Names(D3DTSS_TEXTURETRANSFORMFLAGS, TransformFlags())}};
    return table;
}

const StateTable& SamplerStates()
{
    // BORDERCOLOR is read as an integer, so a colour written in hex such as 0xff808080 goes
    // through ParseInteger with all 32 bits kept.
    static const StateTable table = {
        {"ADDRESSU", Names(D3DSAMP_ADDRESSU, AddressModes())},
        {"ADDRESSV", Names(D3DSAMP_ADDRESSV, AddressModes())},
        {"ADDRESSW", Names(D3DSAMP_ADDRESSW, AddressModes())},
        {"MAGFILTER", Names(D3DSAMP_MAGFILTER, Filters())},
        {"MINFILTER", Names(D3DSAMP_MINFILTER, Filters())},
        {"MIPFILTER", Names(D3DSAMP_MIPFILTER, Filters())},
        {"MIPMAPLODBIAS", Kind(D3DSAMP_MIPMAPLODBIAS, ValueFloat)},
        {"BORDERCOLOR", Kind(D3DSAMP_BORDERCOLOR, ValueInteger)},
        {"MAXMIPLEVEL", Kind(D3DSAMP_MAXMIPLEVEL, ValueInteger)},
        {"MAXANISOTROPY", Kind(D3DSAMP_MAXANISOTROPY, ValueInteger)}};
    return table;
}

const StateTable& RenderStates()
{
// RS(ZWRITEENABLE, BOOL_) expands to {"ZWRITEENABLE", Kind(D3DRS_ZWRITEENABLE, ValueBoolean)}. The
// key is the stringized suffix, so it matches the constant name exactly.
#define RS(name, how) {#name, how(D3DRS_##name)}
// RSN(CULLMODE, CullModes()) expands to {"CULLMODE", Names(D3DRS_CULLMODE, CullModes())}.
#define RSN(name, values) {#name, Names(D3DRS_##name, values)}
#define BOOL_(state) Kind(state, ValueBoolean)
#define INT_(state) Kind(state, ValueInteger)
#define FLOAT_(state) Kind(state, ValueFloat)
    // The POINTSIZE_MIN, POINTSCALE_* and POINTSIZE_MAX states are written out by hand so that
    // their keys drop the constant's underscore, as in "POINTSIZEMIN". DEPTHBIAS is read as a
    // float, so its value is the float's bits.
    static const StateTable table = {
        RSN(ZENABLE, DepthBufferModes()),
        RSN(FILLMODE, FillModes()),
        RSN(SHADEMODE, ShadeModes()),
        RS(ZWRITEENABLE, BOOL_),
        RS(ALPHATESTENABLE, BOOL_),
        RS(LASTPIXEL, BOOL_),
        RSN(SRCBLEND, Blends()),
        RSN(DESTBLEND, Blends()),
        RSN(CULLMODE, CullModes()),
        RSN(ZFUNC, CompareFunctions()),
        RS(ALPHAREF, INT_),
        RSN(ALPHAFUNC, CompareFunctions()),
        RS(DITHERENABLE, BOOL_),
        RS(ALPHABLENDENABLE, BOOL_),
        RS(FOGENABLE, BOOL_),
        RS(SPECULARENABLE, BOOL_),
        RS(FOGCOLOR, INT_),
        RSN(FOGTABLEMODE, FogModes()),
        RS(FOGSTART, FLOAT_),
        RS(FOGEND, FLOAT_),
        RS(FOGDENSITY, FLOAT_),
        RS(DEPTHBIAS, FLOAT_),
        RS(RANGEFOGENABLE, BOOL_),
        RS(STENCILENABLE, BOOL_),
        RSN(STENCILFAIL, StencilOperations()),
        RSN(STENCILZFAIL, StencilOperations()),
        RSN(STENCILPASS, StencilOperations()),
        RSN(STENCILFUNC, CompareFunctions()),
        RS(STENCILREF, INT_),
        RS(STENCILMASK, INT_),
        RS(STENCILWRITEMASK, INT_),
        RS(TEXTUREFACTOR, INT_),
        RS(WRAP0, INT_),
        RS(WRAP1, INT_),
        RS(WRAP2, INT_),
        RS(WRAP3, INT_),
        RS(WRAP4, INT_),
        RS(WRAP5, INT_),
        RS(WRAP6, INT_),
        RS(WRAP7, INT_),
        RS(CLIPPING, BOOL_),
        RS(LIGHTING, BOOL_),
        RS(AMBIENT, INT_),
        RSN(FOGVERTEXMODE, FogModes()),
        RS(COLORVERTEX, BOOL_),
        RS(LOCALVIEWER, BOOL_),
        RS(NORMALIZENORMALS, BOOL_),
        RSN(DIFFUSEMATERIALSOURCE, MaterialSources()),
        RSN(SPECULARMATERIALSOURCE, MaterialSources()),
        RSN(AMBIENTMATERIALSOURCE, MaterialSources()),
        RSN(EMISSIVEMATERIALSOURCE, MaterialSources()),
        RSN(VERTEXBLEND, VertexBlends()),
        RS(CLIPPLANEENABLE, INT_),
        RS(POINTSIZE, FLOAT_),
        {"POINTSIZEMIN", FLOAT_(D3DRS_POINTSIZE_MIN)},
        RS(POINTSPRITEENABLE, BOOL_),
        RS(POINTSCALEENABLE, BOOL_),
        {"POINTSCALEA", FLOAT_(D3DRS_POINTSCALE_A)},
        {"POINTSCALEB", FLOAT_(D3DRS_POINTSCALE_B)},
        {"POINTSCALEC", FLOAT_(D3DRS_POINTSCALE_C)},
        RS(MULTISAMPLEANTIALIAS, BOOL_),
        RS(MULTISAMPLEMASK, INT_),
        RSN(PATCHEDGESTYLE, PatchEdgeStyles()),
        RSN(DEBUGMONITORTOKEN, DebugMonitorTokens()),
        {"POINTSIZEMAX", FLOAT_(D3DRS_POINTSIZE_MAX)},
        RS(INDEXEDVERTEXBLENDENABLE, BOOL_),
        RS(COLORWRITEENABLE, INT_),
        RS(TWEENFACTOR, FLOAT_),
        RSN(BLENDOP, BlendOperations())};
#undef RS
#undef RSN
#undef BOOL_
#undef INT_
#undef FLOAT_
    return table;
}

const NameTable& Transforms()
{
    // Only VIEW, PROJECTION and TEXTURE0 to TEXTURE7 are accepted as transform names.
    static const NameTable table = {
        {"VIEW", D3DTS_VIEW},         {"PROJECTION", D3DTS_PROJECTION}, {"TEXTURE0", D3DTS_TEXTURE0},
        {"TEXTURE1", D3DTS_TEXTURE1}, {"TEXTURE2", D3DTS_TEXTURE2},     {"TEXTURE3", D3DTS_TEXTURE3},
        {"TEXTURE4", D3DTS_TEXTURE4}, {"TEXTURE5", D3DTS_TEXTURE5},     {"TEXTURE6", D3DTS_TEXTURE6},
        {"TEXTURE7", D3DTS_TEXTURE7}};
    return table;
}

const NameTable& TexCoordGenerations()
{
    // ParseStateValue consults these names for TEXCOORDINDEX only after an integer reading has
    // failed.
    static const NameTable table = {{"CAMERASPACENORMAL", D3DTSS_TCI_CAMERASPACENORMAL},
                                    {"CAMERASPACEPOSITION", D3DTSS_TCI_CAMERASPACEPOSITION},
                                    {"CAMERASPACEREFLECTIONVECTOR", D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR}};
    return table;
}

const NameTable& DeclarationTypes()
{
    // "COLOR" here means D3DDECLTYPE_D3DCOLOR. The usage table below has its own "COLOR" key,
    // which is independent because the two are separate maps.
    static const NameTable table = {
        {"FLOAT1", D3DDECLTYPE_FLOAT1}, {"FLOAT2", D3DDECLTYPE_FLOAT2}, {"FLOAT3", D3DDECLTYPE_FLOAT3},
        {"FLOAT4", D3DDECLTYPE_FLOAT4}, {"COLOR", D3DDECLTYPE_D3DCOLOR}, {"UBYTE4", D3DDECLTYPE_UBYTE4},
        {"SHORT2", D3DDECLTYPE_SHORT2}, {"SHORT4", D3DDECLTYPE_SHORT4}};
    return table;
}

const NameTable& DeclarationUsages()
{
    static const NameTable table = {
        {"POSITION", D3DDECLUSAGE_POSITION}, {"BLENDWEIGHT", D3DDECLUSAGE_BLENDWEIGHT},
        {"BLENDINDICES", D3DDECLUSAGE_BLENDINDICES}, {"NORMAL", D3DDECLUSAGE_NORMAL},
        {"TEXCOORD", D3DDECLUSAGE_TEXCOORD}, {"TANGENT", D3DDECLUSAGE_TANGENT},
        {"BINORMAL", D3DDECLUSAGE_BINORMAL}, {"COLOR", D3DDECLUSAGE_COLOR}};
    return table;
}

std::string ToUpper(const char* text)
{
    // Works on a copy, so the caller's text is untouched. text must not be null.
    std::string upper(text);
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

bool EqualNoCase(const char* a, const char* b)
{
    // Compares before it tests for the end. If one string ends first, its '\0' differs from the
    // other's character and the result is false, so "TRU" against "TRUE" fails. Both strings
    // ending at the same step gives true, so "true" against "TRUE" matches. Both pointers must be
    // non-null.
    for (;; ++a, ++b)
    {
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
        if (*a == '\0')
            return true;
    }
}

bool ParseInteger(const char* text, DWORD& value)
{
    // Read wide so that colours such as 0xff808080 keep all their bits.
    long long number = 0;
    // %lli accepts decimal, 0x hex and leading-zero octal, so "010" reads as 8. Trailing text
    // after the number is ignored, so "12abc" gives 12. The cast keeps the low 32 bits, so "-1"
    // becomes 0xFFFFFFFF.
    if (std::sscanf(text, "%lli", &number) == 1)
    {
        value = DWORD(number);
        return true;
    }
    unsigned hex = 0;
    if (std::sscanf(text, "0x%x", &hex) == 1)
    {
        value = hex;
        return true;
    }
    return false;
}

bool ParseFloatBits(const char* text, DWORD& value)
{
    float number = 0.0f;
    // Leading spaces are skipped and trailing text is ignored, as with %lli; on failure value is
    // left unchanged.
    if (std::sscanf(text, "%f", &number) != 1)
        return false;
    // Copies the float's bits rather than converting its value. "1.0" stores 0x3F800000, not 1.
    std::memcpy(&value, &number, sizeof(value));
    return true;
}

bool ParseBoolean(const char* text, DWORD& value)
{
    // Only the whole words are accepted, in any case. "1", "0" or "yes" fail.
    if (EqualNoCase(text, "FALSE"))
        value = FALSE;
    else if (EqualNoCase(text, "TRUE"))
        value = TRUE;
    else
        return false;
    return true;
}

bool ParseStateValue(const StateInfo& state, const char* text, DWORD& value, std::string& expected)
{
    // value is written only on success, and expected only on failure, so the caller's values
    // survive the other path.
    switch (state.m_kind)
    {
    case ValueNames:
        if (const DWORD* found = Find(*state.m_pValues, text))
        {
            value = *found;
            return true;
        }
        // Lists the accepted names in byte order. A bad CULLMODE value reports "CCW, CW, NONE".
        expected = JoinNames(*state.m_pValues);
        return false;
    case ValueInteger:
        if (ParseInteger(text, value))
            return true;
        expected = "dec or hex number";
        return false;
    case ValueFloat:
        if (ParseFloatBits(text, value))
            return true;
        expected = "float number";
        return false;
    case ValueBoolean:
        if (ParseBoolean(text, value))
            return true;
        expected = "TRUE or FALSE";
        return false;
    case ValueTexCoordIndex:
        // An integer is tried first, so "0" is a coordinate index even though the names are also
        // accepted. A name stores only the generation flag, which leaves the index part zero.
        if (ParseInteger(text, value))
            return true;
        if (const DWORD* found = Find(TexCoordGenerations(), text))
        {
            value = *found;
            return true;
        }
        expected = "Dec or Hex number or " + JoinNames(TexCoordGenerations());
        return false;
    }
    // Reached only when m_kind holds a value outside ValueKind; expected is left as it was.
    return false;
}
} // namespace EffectTables
