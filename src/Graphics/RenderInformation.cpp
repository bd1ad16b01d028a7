/*
 * Writes the Direct3D 9 device's current pipeline state to text and bitmap files in a chosen
 * directory, for inspection. Two tables pair numeric render-state and texture-stage-state
 * identifiers with display names. The RenderInformation name and value functions turn an
 * identifier and its raw DWORD into readable text, formatting it as a boolean, hex, float bits or
 * an enumeration label depending on the identifier. OutRenderInformation walks both tables and
 * queries the device held by CDeviceManager for each entry. It then writes the manager's cached
 * transform matrices, saves the surfaces of bound textures as BMPs, and records the material and
 * the bound shader pointers.
 */
#include "Engine/RenderInformation.h"

#include <d3d9.h>
#include <d3dx9.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "Engine/DeviceManager.h"

namespace
{
// Maps a raw state value to its label. The value functions build a fresh table from an initializer
// list on each call to Lookup.
typedef std::map<DWORD, const char*> TNameTable;

// The row order here is the order in which RenderStates.txt is written. The rows are not sorted
// (195 sits between 38 and 48); lookups scan linearly, so the order does not affect naming.
const struct
{
    unsigned state;
    const char* name;
} RenderStates[] = {
    {7, "ZEnable"}, {8, "FillMode"}, {9, "ShadeMode"}, {14, "ZWriteEnable"}, {15, "AlphaTestEnable"},
    {16, "LastPixel"}, {19, "SrcBlend"}, {20, "DestBlend"}, {22, "CullMode"}, {23, "ZFunc"}, {24, "AlphaRef"},
    {25, "AlphaFunc"}, {26, "DitherEnable"}, {27, "AlphaBlendEnable"}, {28, "FogEnable"}, {29, "SpecularEnable"},
    {34, "FogColor"}, {35, "FogTableMode"}, {36, "FogStart"}, {37, "FogEnd"}, {38, "FogDensity"},
    {195, "DepthBias"}, {48, "RangeFogEnable"}, {52, "StencilEnable"}, {53, "StencilFail"}, {54, "StencilZFail"},
    {55, "StencilPass"}, {56, "StencilFunc"}, {57, "StencilRef"}, {58, "StencilMask"}, {59, "StencilWriteMask"},
    {60, "TextureFactor"}, {128, "Wrap0"}, {129, "Wrap1"}, {130, "Wrap2"}, {131, "Wrap3"}, {132, "Wrap4"},
    {133, "Wrap5"}, {134, "Wrap6"}, {135, "Wrap7"}, {136, "Clipping"}, {137, "Lighting"}, {139, "Ambient"},
    {140, "FogVertexMode"}, {141, "ColorVertex"}, {142, "LocalViewer"}, {143, "NormalizeNormals"},
    {145, "DiffuseMaterialSource"}, {146, "SpecularMaterialSource"}, {147, "AmbientMaterialSource"},
    {148, "EmissiveMaterialSource"}, {151, "VertexBlend"}, {152, "ClipPlaneEnable"}, {154, "PointSize"},
    {155, "PointSizeMin"}, {156, "PointSpriteEnable"}, {157, "PointScaleEnable"}, {158, "PointScaleA"},
    {159, "PointScaleB"}, {160, "PointScaleC"}, {161, "MultisampleAntialias"}, {162, "MustisampleMask"},
    {163, "PatchEdgeStyle"}, {165, "DebugMonitorToken"}, {166, "PointSizeMax"}, {167, "IndexedVertexBlendEnable"},
    {168, "ColorWriteEnable"}, {170, "TweenFactor"}, {171, "BlendOp"}};

// Each row is queried once for each of the eight stages in TextureStageStates.txt.
const struct
{
    unsigned state;
    const char* name;
} StageStates[] = {{1, "ColorOp"},       {2, "ColorArg1"},      {3, "ColorArg2"},      {4, "AlphaOp"},
                   {5, "AlphaArg1"},     {6, "AlphaArg2"},      {7, "BumpenvMat00"},   {8, "BumpenvMat01"},
                   {9, "BumpenvMat10"},  {10, "BumpenvMat11"},  {11, "TexcoordIndex"}, {22, "BumpenvScale"},
                   {23, "BumpenvLoffSet"}, {24, "TextureTransformFlags"}, {26, "ColorArg0"}, {27, "AlphaArg0"},
                   {28, "ResultArg"}};

// Returns an empty string when the value has no entry, so the output line ends after "= ". For
// example, FillMode with value 0 prints nothing after the equals sign.
std::string Lookup(const TNameTable& table, DWORD value)
{
    TNameTable::const_iterator it = table.find(value);
    return it == table.end() ? std::string() : std::string(it->second);
}

// Output longer than 255 characters is cut short by vsnprintf, which still null-terminates the
// buffer. The result is copied into the returned string before the buffer goes out of scope.
std::string Format(const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Float-valued states are stored as the bit pattern of a DWORD. memcpy reinterprets the bits
// without numeric conversion, so 0x3F800000 becomes 1.0f rather than 1065353216.0f.
float AsFloat(DWORD value)
{
    float f;
    memcpy(&f, &value, sizeof(f));
    return f;
}

// Linear scan; the lists are short and built at the call site.
bool IsIn(unsigned state, std::initializer_list<unsigned> states)
{
    for (unsigned s : states)
        if (s == state)
            return true;
    return false;
}

// Writes one row per line, four values each, with a trailing space before the newline.
void WriteMatrix(FILE* file, const D3DMATRIX& m)
{
    for (int r = 0; r < 4; ++r)
        fprintf(file, "%f %f %f %f \n", m.m[r][0], m.m[r][1], m.m[r][2], m.m[r][3]);
}

// Takes over the caller's reference: the surface is released after saving, so callers pass the
// reference they got from GetSurfaceLevel or GetCubeMapSurface and do not release it themselves. A
// null surface from a failed fetch is skipped.
void SaveSurface(const std::string& fileName, IDirect3DSurface9* surface)
{
    if (!surface)
        return;
    D3DXSaveSurfaceToFileA(fileName.c_str(), D3DXIFF_BMP, surface, nullptr, nullptr);
    surface->Release();
}
}

// An identifier missing from the table yields "Undefined: N", where N is the identifier.
std::string RenderInformation::RenderStateName(unsigned state)
{
    for (const auto& entry : RenderStates)
        if (entry.state == state)
            return entry.name;
    return Format("Undefined: %u", state);
}

// Three identifier groups are tested before the switch, and each identifier appears in at most one
// place. For example, state 36 (FogStart) with value 0x3F800000 gives "1.000000", and state 24
// (AlphaRef) with value 128 gives "0x00000080". An identifier found nowhere gives "Undefined:
// <state>", which reports the state and not the value.
std::string RenderInformation::RenderStateValue(unsigned state, DWORD value)
{
    // Any nonzero value counts as "True".
    if (IsIn(state, {7, 14, 15, 16, 26, 27, 28, 29, 48, 52, 136, 137, 141, 142, 143, 152, 156, 157, 161, 165, 167, 168}))
        return value ? "True" : "False";
    // Colours, masks, references and wrap flags are shown as eight-digit hex.
    if (IsIn(state, {24, 34, 57, 58, 59, 60, 128, 129, 130, 131, 132, 133, 134, 135, 139, 162, 195}))
        return Format("0x%08x", value);
    // These states hold floats in DWORD bits; see AsFloat.
    if (IsIn(state, {36, 37, 38, 154, 155, 158, 159, 160, 166, 170}))
        return Format("%f", AsFloat(value));
    // States that share an enumeration share one table, such as SrcBlend/DestBlend (19/20) and
    // ZFunc/AlphaFunc/StencilFunc (23/25/56).
    switch (state)
    {
    case 8:
        return Lookup({{1, "Point"}, {2, "WireFrame"}, {3, "Solid"}}, value);
    case 9:
        return Lookup({{1, "Flat"}, {2, "Gouraud"}, {3, "Phong"}}, value);
    case 19:
    case 20:
        return Lookup({{1, "Zero"}, {2, "One"}, {3, "SrcColor"}, {4, "InvSrcColor"}, {5, "SrcAlpha"},
                       {6, "InvSrcAlpha"}, {7, "DestAlpha"}, {8, "InvDestAlpha"}, {9, "DestColor"},
                       {10, "InvDestColor"}, {11, "SrcAlphaSat"}, {12, "BothSrcAlpha"}, {13, "BothInvSrcAlpha"}},
                      value);
    case 22:
        return Lookup({{1, "None"}, {2, "Front"}, {3, "Back"}}, value);
    case 23:
    case 25:
    case 56:
        return Lookup({{1, "Never"}, {2, "Less"}, {3, "Equal"}, {4, "LessEqual"}, {5, "Greater"}, {6, "NotEqual"},
                       {7, "GreaterEqual"}, {8, "Always"}},
                      value);
    case 35:
    case 140:
        // The fog mode tables start at 0 ("None"), unlike most others here, which start at 1.
        return Lookup({{0, "None"}, {1, "Exp"}, {2, "Exp2"}, {3, "Linear"}}, value);
    case 53:
    case 54:
    case 55:
        return Lookup({{1, "Keep"}, {2, "Zero"}, {3, "Replace"}, {4, "IncrSat"}, {5, "DecrSat"}, {6, "Invert"},
                       {7, "Incr"}, {8, "Decr"}},
                      value);
    case 145:
    case 146:
    case 147:
    case 148:
        return Lookup({{0, "Material"}, {1, "Diffuse"}, {2, "Specular"}}, value);
    case 151:
        return Lookup({{0, "Disable"}, {1, "1Weights"}, {2, "2Weights"}, {3, "3Weights"}, {255, "Tweening"},
                       {256, "0Weights"}},
                      value);
    case 163:
        return Lookup({{0, "Discrete"}, {1, "Continuous"}}, value);
    case 171:
        return Lookup({{1, "Add"}, {2, "Subtract"}, {3, "RevSubtract"}, {4, "Min"}, {5, "Max"}}, value);
    default:
        return Format("Undefined: %u", state);
    }
}

std::string RenderInformation::TextureStageStateName(unsigned state)
{
    for (const auto& entry : StageStates)
        if (entry.state == state)
            return entry.name;
    return Format("Undefined: %u", state);
}

std::string RenderInformation::TextureStageStateValue(unsigned state, DWORD value)
{
    switch (state)
    {
    case 1:
    case 4:
        return Lookup({{1, "Disable"}, {2, "SelectArg1"}, {3, "SelectArg2"}, {4, "Modulate"}, {5, "Modulate2x"},
                       {6, "Modulate4x"}, {7, "Add"}, {8, "AddSigned"}, {9, "AddSigned2x"}, {10, "Subtract"},
                       {11, "AddSmooth"}, {12, "BlendDiffuseAlpha"}, {13, "BlendTextureAlpha"},
                       {14, "BlendFactorAlpha"}, {15, "BlendTextureAlphaPM"}, {16, "BlendCurrentAlpha"},
                       {17, "Premodulate"}, {18, "ModulateAlpha_AddColor"}, {19, "ModulateAlpha_AddAlpha"},
                       {20, "ModulateInvAlpha_AddColor"}, {21, "ModulateInvColor_AddAlpha"}, {22, "BumpenvMap"},
                       {23, "BumpenvMapLuminance"}, {24, "DotProduct3"}, {25, "MultiplyAdd"}, {26, "Lerp"}},
                      value);
    // Only exact matches are named. A value that combines a source with a modifier, such as
    // Texture (2) with Complement (16) giving 18, finds no entry and prints an empty string.
    case 2:
    case 3:
    case 5:
    case 6:
    case 26:
    case 27:
    case 28:
        return Lookup({{0, "Diffuse"}, {1, "Current"}, {2, "Texture"}, {3, "TFactor"}, {4, "Specular"}, {5, "Temp"},
                       {15, "SelectMask"}, {16, "Complement"}, {32, "AlphaReplicate"}},
                      value);
    case 7:
    case 8:
    case 9:
    case 10:
    case 22:
    case 23:
        // The bump-environment matrix, scale and offset are float bit patterns.
        return Format("%f", AsFloat(value));
    case 11:
        return Format("0x%08x", value);
    case 24:
        return Lookup({{0, "Disable"}, {1, "Count1"}, {2, "Count2"}, {3, "Count3"}, {4, "Count4"}, {256, "Projected"}},
                      value);
    default:
        return Format("Undefined: %u", state);
    }
}

// Does nothing if the device manager has no device. Each output file is opened on its own in
// truncating text mode, so a file that fails to open is skipped without affecting the others.
void OutRenderInformation(const std::string& directory)
{
    using namespace RenderInformation;
    CDeviceManager* manager = CDeviceManager::GetInstance();
    IDirect3DDevice9* device = manager->GetDevice();
    if (!device)
        return;
    // The return value is not checked, so an existing directory is reused and its files are
    // overwritten.
    CreateDirectoryA(directory.c_str(), nullptr);

    // Each render state is read from the device one at a time, in table order.
    if (FILE* file = fopen((directory + "\\RenderStates.txt").c_str(), "wt"))
    {
        for (const auto& entry : RenderStates)
        {
            DWORD value = 0;
            device->GetRenderState(static_cast<D3DRENDERSTATETYPE>(entry.state), &value);
            fprintf(file, "%s = %s\n", RenderStateName(entry.state).c_str(),
                    RenderStateValue(entry.state, value).c_str());
        }
        fclose(file);
    }

    if (FILE* file = fopen((directory + "\\TextureStageStates.txt").c_str(), "wt"))
    {
        // Stages 0 to 7 are written in turn, each followed by its full list of stage states.
        for (unsigned stage = 0; stage < 8; ++stage)
        {
            fprintf(file, "Stage: %u\n", stage);
            for (const auto& entry : StageStates)
            {
                DWORD value = 0;
                device->GetTextureStageState(stage, static_cast<D3DTEXTURESTAGESTATETYPE>(entry.state), &value);
                fprintf(file, "\t%s = %s\n", TextureStageStateName(entry.state).c_str(),
                        TextureStageStateValue(entry.state, value).c_str());
            }
        }
        fclose(file);
    }

    // The matrices come from the device manager's GetTransformSlot, not from the device.
    if (FILE* file = fopen((directory + "\\Matrices.txt").c_str(), "wt"))
    {
        fprintf(file, "World:\n");
        WriteMatrix(file, manager->GetTransformSlot(D3DTS_WORLD));
        fprintf(file, "View:\n");
        WriteMatrix(file, manager->GetTransformSlot(D3DTS_VIEW));
        fprintf(file, "Projections:\n");
        WriteMatrix(file, manager->GetTransformSlot(D3DTS_PROJECTION));
        // The eight texture transforms are reached by offsetting from D3DTS_TEXTURE0.
        for (int i = 0; i < 8; ++i)
        {
            fprintf(file, "Texture%02i:\n", i);
            WriteMatrix(file, manager->GetTransformSlot(static_cast<D3DTRANSFORMSTATETYPE>(D3DTS_TEXTURE0 + i)));
        }
        fclose(file);
    }

    // The order follows D3DCUBEMAP_FACES (0 to 5), so the loop index can be cast directly to a
    // face.
    static const char* const Faces[6] = {"PosX", "NegX", "PosY", "NegY", "PosZ", "NegZ"};
    // Stops at the first stage with no texture, so textures in later stages are not saved.
    // GetTexture adds a reference, which is released at the end of each pass.
    for (unsigned stage = 0; stage < 8; ++stage)
    {
        IDirect3DBaseTexture9* texture = nullptr;
        device->GetTexture(stage, &texture);
        if (!texture)
            break;
        // Only 2D and cube textures are saved; any other type writes nothing but is still
        // released.
        const D3DRESOURCETYPE type = texture->GetType();
        const DWORD levels = texture->GetLevelCount();
        char name[64];
        if (type == D3DRTYPE_TEXTURE)
        {
            IDirect3DTexture9* plain = static_cast<IDirect3DTexture9*>(texture);
            for (DWORD level = 0; level < levels; ++level)
            {
                IDirect3DSurface9* surface = nullptr;
                plain->GetSurfaceLevel(level, &surface);
                // For example, stage 2, level 0 gives "\Texture_2_0.bmp" inside the directory.
                snprintf(name, sizeof(name), "\\Texture_%u_%u.bmp", stage, static_cast<unsigned>(level));
                SaveSurface(directory + name, surface);
            }
        }
        else if (type == D3DRTYPE_CUBETEXTURE)
        {
            IDirect3DCubeTexture9* cube = static_cast<IDirect3DCubeTexture9*>(texture);
            for (DWORD level = 0; level < levels; ++level)
            {
                for (int face = 0; face < 6; ++face)
                {
                    IDirect3DSurface9* surface = nullptr;
                    // A cube texture writes six files per level, such as "\Texture_1_NegY_3.bmp"
                    // for stage 1, face 3, level 3.
                    cube->GetCubeMapSurface(static_cast<D3DCUBEMAP_FACES>(face), level, &surface);
                    snprintf(name, sizeof(name), "\\Texture_%u_%s_%u.bmp", stage, Faces[face],
                             static_cast<unsigned>(level));
                    SaveSurface(directory + name, surface);
                }
            }
        }
        // Releases the reference added by GetTexture; each surface was already released inside
        // SaveSurface.
        texture->Release();
    }

    if (FILE* file = fopen((directory + "\\Material.txt").c_str(), "wt"))
    {
        D3DMATERIAL9 material;
        // Zeroing first means a failed GetMaterial writes zeros rather than garbage.
        memset(&material, 0, sizeof(material));
        device->GetMaterial(&material);
        const D3DCOLORVALUE* colours[4] = {&material.Ambient, &material.Diffuse, &material.Emissive,
                                           &material.Specular};
        const char* names[4] = {"Ambient", "Diffuse", "Emissive", "Specular"};
        for (int i = 0; i < 4; ++i)
            fprintf(file, "%s: R:%f G:%f B:%f A:%f\n", names[i], colours[i]->r, colours[i]->g, colours[i]->b,
                    colours[i]->a);
        fprintf(file, "Power: %f\n", material.Power);
        fclose(file);
    }

    // Only the shader object addresses are written, which is enough to tell which shaders are
    // bound. Each Get adds a reference, released after printing.
    if (FILE* file = fopen((directory + "\\Shaders.txt").c_str(), "wt"))
    {
        IDirect3DVertexShader9* vertexShader = nullptr;
        IDirect3DPixelShader9* pixelShader = nullptr;
        device->GetVertexShader(&vertexShader);
        device->GetPixelShader(&pixelShader);
        fprintf(file, "VertexShader: 0x%p\n", static_cast<void*>(vertexShader));
        fprintf(file, "PixelShader: 0x%p\n", static_cast<void*>(pixelShader));
        if (vertexShader)
            vertexShader->Release();
        if (pixelShader)
            pixelShader->Release();
        fclose(file);
    }
}
