// The whole library of effect descriptions the scene program carries, read from
// this program's copy of the same resources: every description is found by its
// maps, compiles without a message, has its techniques and passes, falls back to
// each later technique, and draws a sphere on one contact sheet.
#include <Engine/Effect/Effect.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Storage.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "EffectDeviceFixture.h"
#include "LogCapture.h"
#include "RenderFrame.h"

namespace
{
// One row per effect description file. The first test compares every field with what the manager
// loads, so a change to a shipped description needs its row changed to match.
struct Description
{
    const char* file;
    const char* effect;
    // The maps in the order GetConditions reports them; the whole vector is compared with
    // EXPECT_EQ, so order matters here even though material lookups below pass the maps in other
    // orders.
    std::vector<std::string> conditions;
    // Each technique's name and pass count, in the effect's technique order. The fallback test
    // treats this order as the order in which the device is offered techniques.
    std::vector<std::pair<std::string, int>> techniques;
    // The expected IsMeta result. Find specialises meta effects with MetaValues before any test
    // reads them.
    bool meta;
};

// The vector is a function-local static built on the first call, so every call returns the same
// object. The fog test relies on this when it compares &d with &Library().front(). It holds 47
// rows, which gives (47 + 7) / 8 = 6 rows of 8 cells on the contact sheet.
const std::vector<Description>& Library()
{
    static const std::vector<Description> library = {
        {"ALPHAPROJECTION.XML", "BasicAlphaProjection", {"Alpha", "Projection"}, {{"First", 1}}, false},
        {"BUMPENVIRONMENT.XML", "EnvironmentBump", {"Bump", "Environment"}, {{"First", 1}}, false},
        {"DIFFUSE.XML", "BasicDiffuse", {"Diffuse"}, {{"Simple", 1}}, false},
        {"DIFFUSEALPHA.XML", "BasicDiffuseAlpha", {"Diffuse", "Alpha"}, {{"Simple", 1}}, false},
        {"DIFFUSEALPHALIGHT.XML", "BasicDiffuseAlphaLight", {"Diffuse", "Light", "Alpha"},
         {{"First", 1}, {"Without lightmap", 1}}, false},
        {"DIFFUSEBUMP.XML", "BasicDiffuseBumpOmni", {"Diffuse", "Bump"}, {{"OmniPass", 1}, {"Diffuse", 1}}, true},
        {"DIFFUSEBUMPLIGHT.XML", "BasicDiffuseBumpLightmapOmni", {"Diffuse", "Bump", "Light"},
         {{"OmniPass", 1}, {"DiffuseLightmap", 1}}, true},
        {"DIFFUSEBUMPPROJECTION.XML", "BasicDiffuseBumpProjection", {"Diffuse", "Bump", "Projection"}, {{"First", 1}},
         false},
        {"DIFFUSEBUMPSPECULAR.XML", "BasicDiffuseBumpSpecularOmni", {"Diffuse", "Bump", "EnvironmentAlpha"},
         {{"OmniPass", 1}, {"Diffuse", 1}}, false},
        {"DIFFUSEENVIRONMENT.XML", "BasicDiffuseEnvironment", {"Diffuse", "Environment"}, {{"First", 1}}, false},
        {"DIFFUSEENVIRONMENTALPHA.XML", "BasicDiffuseEnvironmentAlpha", {"Diffuse", "Environment", "EnvironmentAlpha"},
         {{"First", 1}, {"Second", 2}}, false},
        {"DIFFUSEENVIRONMENTBUMP.XML", "BasicDiffuseEnvironmentBump", {"Bump", "Environment", "Diffuse"},
         {{"ComplexTechnique", 2}}, true},
        {"DIFFUSEENVIRONMENTBUMPFRENSEL.XML", "BasicDiffuseEnvironmentBumpFrensel", {"Bump", "Environment", "Diffuse"},
         {{"First", 2}}, true},
        {"DIFFUSEENVIRONMENTSPECULAR.XML", "BasicDiffuseEnvironmentSpecular", {"Diffuse", "Environment", "Specular"},
         {{"First", 2}}, false},
        {"DIFFUSEENVIRONMENTSPECULARBUMP.XML", "BasicDiffuseEnvironmentSpecularBump",
         {"Bump", "Environment", "Specular", "Diffuse"}, {{"First", 3}}, true},
        {"DIFFUSEENVIRONMENTSPECULARBUMPALPHA.XML", "BasicDiffuseEnvironmentSpecularBumpAlpha",
         {"Bump", "Environment", "EnvironmentAlpha", "Specular", "Diffuse"}, {{"ComplexTechnique", 3}}, false},
        {"DIFFUSEENVIRONMENTSPECULARBUMPALPHAMOD.XML", "BasicDiffuseEnvironmentSpecularBumpAlphaMod",
         {"Bump", "Environment", "EnvironmentAlpha", "Specular", "Diffuse"}, {{"ComplexTechnique", 3}}, false},
        {"DIFFUSELIGHT.XML", "BasicDiffuseLight", {"Diffuse", "Light"}, {{"First", 1}}, false},
        {"DIFFUSELIGHTENVIRONMENT.XML", "BasicDiffuseLightEnvironment", {"Diffuse", "Light", "Environment"},
         {{"First", 2}}, false},
        {"DIFFUSELIGHTENVIRONMENTALPHA.XML", "BasicDiffuseLightEnvironmentAlpha",
         {"Diffuse", "Environment", "EnvironmentAlpha", "Light"}, {{"First", 3}, {"Second", 3}}, false},
        {"DIFFUSELIGHTENVIRONMENTBUMPFRENSEL.XML", "BasicDiffuseLightEnvironmentBumpFrensel",
         {"Bump", "Environment", "Diffuse", "Light"}, {{"First", 2}}, true},
        {"DIFFUSELIGHTENVIRONMENTSPECULAR.XML", "BasicDiffuseLightEnvironmentSpecular",
         {"Diffuse", "Light", "Environment", "Specular"}, {{"First", 4}, {"Simple", 1}, {"Very simple", 1}}, false},
        {"DIFFUSELIGHTENVIRONMENTSPECULARALPHA.XML", "BasicDiffuseLightEnvironmentSpecularAlpha",
         {"Diffuse", "Environment", "EnvironmentAlpha", "Light", "Specular"},
         {{"First", 5}, {"Simple", 1}, {"Very simple", 1}}, false},
        {"DIFFUSELIGHTENVIRONMENTSPECULARBUMPALPHA.XML", "BasicDiffuseLightEnvironmentSpecularBumpAlpha",
         {"Bump", "Environment", "EnvironmentAlpha", "Specular", "Diffuse", "Light"}, {{"ComplexTechnique", 5}}, false},
        {"DIFFUSELIGHTPROJECTION.XML", "BasicDiffuseLightProjection", {"Diffuse", "Light", "Projection"},
         {{"First", 1}, {"Second", 2}}, false},
        {"DIFFUSELIGHTSPECULARENVIRONMENTBUMP.XML", "BasicDiffuseLightSpecularEnvironmentBump",
         {"Bump", "Environment", "Diffuse", "Light", "Specular"},
         {{"Pixel shader 1.4", 3}, {"Pixel shader 1.1", 4}, {"Without shaders", 1}}, true},
        {"DIFFUSELIGHTSPECULARENVIRONMENTBUMPFRENSEL.XML", "BasicDiffuseLightSpecularEnvironmentBumpFrensel",
         {"Bump", "Environment", "Diffuse", "Light", "Specular"},
         {{"Pixel shader 1.4", 2}, {"Pixel shader 1.1", 3}, {"Without shaders", 1}}, true},
        {"DIFFUSEPROJECTION.XML", "BasicDiffuseProjection", {"Diffuse", "Projection"}, {{"First", 1}}, false},
        {"DIFFUSEPROJECTIONENVIRONMENTALPHA.XML", "BasicDiffuseProjectionEnvironmentAlpha",
         {"Diffuse", "Environment", "EnvironmentAlpha", "Projection"}, {{"First", 3}, {"Second", 3}}, false},
        // NoBump lists five passes, one of them switched off.
        {"DIFFUSEREFRACTIONBUMP.XML", "BasicDiffuseRefractionBump", {"Bump", "Projection", "Diffuse", "Environment"},
         {{"Bump14", 4}, {"Bump11", 4}, {"NoBump", 4}, {"NoCubeTex", 2}, {"Wrecking", 1}}, false},
        {"DIFFUSESKIN.XML", "DiffuseSkin", {"Diffuse"}, {{"First", 1}}, false},
        {"DIFFUSESKINSHADOW.XML", "DiffuseSkinShadow", {"Diffuse"}, {{"First", 1}}, false},
        {"DIFFUSESPECBUMP.XML", "BasicDiffuseSpecBump", {"Diffuse", "Bump", "Specular"},
         {{"Bump14", 2}, {"Bump11", 2}, {"NoBump", 2}, {"NoCubeTex", 1}}, false},
        {"EMPTY.XML", "BasicEmpty", {}, {{"Simple", 1}}, false},
        {"ENVIRONMENT.XML", "BasicEnvironment", {"Environment"}, {{"First", 1}}, false},
        {"FOUNTAINWATER.XML", "FountainWater", {"Bump", "Diffuse", "Specular", "Environment", "Projection"},
         {{"FountainWater", 1}}, false},
        {"MATDIFFMIX_DIFFUSE.XML", "MatDiffMix_Diffuse", {"Diffuse"}, {{"First", 1}}, true},
        {"MATDIFFMIX_DIFFUSEALPHALIGHT.XML", "MatDiffMix_DiffuseAlphaLight", {"Diffuse", "Alpha", "Light"},
         {{"First", 1}}, true},
        {"MATDIFFMIX_DIFFUSELIGHT.XML", "MatDiffMix_DiffuseLight", {"Diffuse", "Light"}, {{"First", 1}}, true},
        {"MATDIFFMIX_TWODIFFUSEALPHALIGHT.XML", "MatDiffMix_TwoDiffuseAlphaLight",
         {"Diffuse", "Diffuse2", "Alpha", "Light"}, {{"First", 1}}, true},
        {"MATDIFFMIX_TWODIFFUSELIGHTNORMALZMASK.XML", "MatDiffMix_TwoDiffuseLightNormalZMask",
         {"Diffuse", "Diffuse2", "Light"}, {{"ComplexTechnique", 1}}, true},
        {"PROJECTION.XML", "BasicProjection", {"Projection"}, {{"First", 1}}, false},
        {"PS2_DIFFUSEBUMPLIGHTENVIRONMENT.XML", "BasicDiffuseBumpLightEnviornment2.0",
         {"Diffuse", "Bump", "Environment", "EnvironmentAlpha", "Light"}, {{"ComplexTechnique", 1}}, true},
        {"PS2_GLASS.XML", "Glass2.0", {"Diffuse", "Environment"}, {{"ComplexTechnique", 1}}, false},
        {"PS2_PUDDLE.XML", "Puddle2.0", {"Diffuse", "Bump", "Environment"}, {{"ComplexTechnique", 1}}, true},
        {"SIMPLEGLASS.XML", "SimpleGlass", {"Diffuse", "Environment"}, {{"First", 1}}, false},
        {"WATERDEPTH.XML", "WaterDepth", {"Depth"}, {{"Depth", 1}}, false},
    };
    // Rows keep the storage's listing order. The material lookup test expects the first listed of
    // two files with the same maps to win, for example DIFFUSESKIN.XML before
    // DIFFUSESKINSHADOW.XML.
    return library;
}

// The effect name as a regular expression that matches it alone.
std::string Exactly(const std::string& name)
{
    // Each regular-expression metacharacter gets a backslash in front, so FindEffect treats the
    // name literally. For example, "Glass2.0" becomes "Glass2\.0", and its dot no longer matches
    // any character.
    std::string pattern;
    for (char c : name)
    {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The texture-coordinate indices, colour-mix mode and texture index that the
// script blocks of the meta descriptions read, as a material hands them over.
struct MetaValues
{
    int32_t diffuse = 0, bump = 0, light = 1, mixType = 2, mixIndex = 1;

    // The map holds pointers into this object's own fields, so it is valid only while this
    // MetaValues lives. Find builds it and uses it within the same call.
    MetaTextVariables Map() const
    {
        return {{"DiffuseTexCoordIndex", &diffuse},
                {"BumpTexCoordIndex", &bump},
                {"LightTexCoordIndex", &light},
                {"MatDiffMixType", &mixType},
                {"MatDiffMixIndex", &mixIndex}};
    }
};

// A fixture that gives each test an effect manager over the main storage on top of the device
// fixture.
class CShippedEffectsTest : public CEffectDeviceTest
{
protected:
    // The device is set up first; the manager's compiled effects hold device shaders.
    void SetUp() override
    {
        CEffectDeviceTest::SetUp();
        // Any manager left from an earlier test is deleted first, so every test loads and compiles
        // the descriptions afresh.
        EffectManager::DeleteInstance();
        m_pEffects = EffectManager::GetInstance(GetMainStorage());
    }

    void TearDown() override
    {
        // The compiled effects hold device shaders: gone before the device.
        EffectManager::DeleteInstance();
        // The base tears the device down only after the manager is gone.
        CEffectDeviceTest::TearDown();
    }

    // The manager's effect for the description, made concrete when it carries script blocks.
    Effect* Find(const Description& d, const MetaValues& values = MetaValues())
    {
        // FindEffect gets both the maps and the escaped name, so only the row's own effect can
        // match. A null result is returned unchanged.
        Effect* effect = m_pEffects->FindEffect(d.conditions, Exactly(d.effect).c_str());
        // Only meta effects are specialised. The map of texture-coordinate and mix values is built
        // into a local that outlives the call that reads it.
        if (effect && effect->IsMeta())
        {
            const MetaTextVariables map = values.Map();
            MakeMetaEffectWithoutStaticVariables(effect, &map);
        }
        return effect;
    }

    // Obtained from GetInstance and freed by DeleteInstance, never by this fixture. It is
    // reassigned wherever a test rebuilds the manager.
    EffectManager* m_pEffects = nullptr;
};

TEST_F(CShippedEffectsTest, EveryDescriptionIsFoundByItsMapsAndCompilesWithItsTechniques)
{
    // The capture collects every message logged during the test; the test ends by requiring it to
    // be empty.
    CLogCapture log;
    std::vector<std::string> listed;
    // The pattern selects every description the storage lists.
    ASSERT_TRUE(GetMainStorage()->FindFiles(".*\\.xml", &listed));
    // Equal counts mean that a description added to the resources without a row here fails the
    // test.
    EXPECT_EQ(Library().size(), listed.size());

    for (const Description& d : Library())
    {
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), d.file)) << d.file;
        // Find specialises meta rows with the default MetaValues, which put the light map on the
        // second coordinate set.
        Effect* effect = Find(d);
        ASSERT_NE(nullptr, effect) << d.file;
        EXPECT_EQ(d.file, effect->GetFileName()) << d.effect;
        EXPECT_EQ(d.meta, effect->IsMeta()) << d.file;
        EXPECT_EQ(d.effect, effect->GetName()) << d.file;
        std::vector<std::string> conditions;
        effect->GetConditions(conditions);
        EXPECT_EQ(d.conditions, conditions) << d.file;
        std::vector<std::pair<std::string, int>> techniques;
        // Builds the same (name, pass count) list as the row, in technique order, so that the
        // whole list is compared at once.
        for (int i = 0; i < effect->GetTechniqueCount(); ++i)
            techniques.emplace_back(effect->GetTechnique(i).GetName(), effect->GetTechnique(i).GetPassCount());
        EXPECT_EQ(d.techniques, techniques) << d.file;
        // Every map of the condition reaches a pass (the per-light techniques leave the light
        // map to the ambient pass; the water depth binds the diffuse texture).
        for (const std::string& map : d.conditions)
        {
            bool used = false;
            for (int i = 0; i < effect->GetTechniqueCount(); ++i)
                for (int pass = 0; pass < effect->GetTechnique(i).GetPassCount(); ++pass)
                    used |= effect->GetTechnique(i).IsVariableUsedInPass(pass, map == "Depth" ? "Diffuse" : map);
            EXPECT_TRUE(used) << d.file << " " << map;
        }
    }
    // Nothing to report: no compiler message, no script error.
    EXPECT_EQ("", log.Text());
}

// The script blocks follow the texture-coordinate sets: a light map on the first
// set needs one set in the vertex declaration, on the second set two.
TEST_F(CShippedEffectsTest, MetaDescriptionsFollowTheTextureCoordinateSets)
{
    CLogCapture log;
    // Two rounds: the light map on set 0, then on set 1.
    for (int32_t lightSet : {0, 1})
    {
        // A new manager for each round, so the effects specialised with set 0 are not the ones
        // looked up for set 1.
        EffectManager::DeleteInstance();
        m_pEffects = EffectManager::GetInstance(GetMainStorage());
        MetaValues values;
        values.light = lightSet;
        for (const Description& d : Library())
        {
            // Only meta rows that list Light are checked: nine rows, from DIFFUSEBUMPLIGHT.XML to
            // PS2_DIFFUSEBUMPLIGHTENVIRONMENT.XML.
            if (!d.meta || std::find(d.conditions.begin(), d.conditions.end(), "Light") == d.conditions.end())
                continue;
            Effect* effect = Find(d, values);
            ASSERT_NE(nullptr, effect) << d.file;
            // After specialisation the text must hold no script block.
            const std::string text = effect->GetMetaText().GetText();
            EXPECT_EQ(std::string::npos, text.find("<lua>")) << d.file;
            // With lightSet 1, both the declaration of texture set 1 on v3 and its move into oT1
            // must appear. With lightSet 0, both find calls must return npos.
            EXPECT_EQ(lightSet == 1, text.find("dcl_texcoord1 v3") != std::string::npos) << d.file << " " << lightSet;
            EXPECT_EQ(lightSet == 1, text.find("mov oT1.xy, v3") != std::string::npos) << d.file << " " << lightSet;
            ASSERT_GE(effect->GetTechniqueCount(), 1) << d.file;
            // The specialised first pass must still carry vertex shaders; an empty list would mean
            // the shader text produced nothing.
            Pass& pass = effect->GetTechnique(0).GetPass(0);
            ASSERT_FALSE(pass.GetVertexShaders().empty()) << d.file;
        }
    }
    EXPECT_EQ("", log.Text());
}

// What materials find for their maps: the effect-name template narrows the
// choice among descriptions with the same condition, the first listed file wins.
TEST_F(CShippedEffectsTest, MaterialsFindTheSameEffectForTheSameMaps)
{
    // Unlike Find, these lookups pass the pattern as a real regular expression, so ".*" and
    // "Basic.*" choose among descriptions with equal maps.
    struct Case
    {
        std::vector<std::string> maps;
        const char* pattern;
        const char* effect;
    } cases[] = {
        {{"Diffuse"}, "Basic.*", "BasicDiffuse"},
        {{"Diffuse"}, "MatDiffMix.*", "MatDiffMix_Diffuse"},
        {{"Diffuse"}, "Diffuse.*", "DiffuseSkin"},
        {{"Diffuse", "Bump"}, "Basic.*", "BasicDiffuseBumpOmni"},
        {{"Bump", "Diffuse", "Light"}, "Basic.*", "BasicDiffuseBumpLightmapOmni"},
        {{"Diffuse", "Environment"}, "Basic.*", "BasicDiffuseEnvironment"},
        {{"Environment", "Diffuse"}, "Glass.*", "Glass2.0"},
        {{"Diffuse", "Environment"}, "Simple.*", "SimpleGlass"},
        {{"Diffuse", "Bump", "Environment"}, "Basic.*", "BasicDiffuseEnvironmentBump"},
        {{"Diffuse", "Bump", "Environment"}, "Puddle.*", "Puddle2.0"},
        {{"Diffuse", "Bump", "Environment", "Specular"}, "Basic.*", "BasicDiffuseEnvironmentSpecularBump"},
        {{"Diffuse", "Bump", "Environment", "Specular", "EnvironmentAlpha"}, "Basic.*",
         "BasicDiffuseEnvironmentSpecularBumpAlpha"},
        {{"Diffuse", "Bump", "Environment", "Light", "Specular"}, "Basic.*", "BasicDiffuseLightSpecularEnvironmentBump"},
        {{"Diffuse", "Bump", "Environment", "Light", "EnvironmentAlpha"}, "Basic.*",
         "BasicDiffuseBumpLightEnviornment2.0"},
        {{"Diffuse", "Bump", "Projection", "Environment"}, "Basic.*", "BasicDiffuseRefractionBump"},
        {{"Diffuse", "Bump", "Projection", "Environment", "Specular"}, "Fountain.*", "FountainWater"},
        {{"Diffuse", "Light"}, "MatDiffMix.*", "MatDiffMix_DiffuseLight"},
        {{"Diffuse", "Light", "Diffuse2"}, "MatDiffMix.*", "MatDiffMix_TwoDiffuseLightNormalZMask"},
        {{"Environment"}, "Basic.*", "BasicEnvironment"},
        {{"Bump", "Environment"}, ".*", "EnvironmentBump"},
        {{"Alpha", "Projection"}, "Basic.*", "BasicAlphaProjection"},
        {{}, "Basic.*", "BasicEmpty"},
    };
    for (const Case& c : cases)
    {
        // The lookup runs on the fixture's fresh manager with no meta specialisation, so only
        // names and maps are checked.
        Effect* effect = m_pEffects->FindEffect(c.maps, c.pattern);
        ASSERT_NE(nullptr, effect) << c.effect;
        EXPECT_EQ(c.effect, effect->GetName());
    }
    // No row lists exactly {Bump} or exactly {Diffuse, Specular}. Both lookups must return null
    // rather than a description with more or other maps.
    EXPECT_EQ(nullptr, m_pEffects->FindEffect({"Bump"}, "Basic.*"));
    EXPECT_EQ(nullptr, m_pEffects->FindEffect({"Diffuse", "Specular"}, "Basic.*"));
    // The water depth effect has its own lookup, separate from the map and pattern search.
    Effect* depth = m_pEffects->FindWaterDepthEffect();
    ASSERT_NE(nullptr, depth);
    EXPECT_EQ("WaterDepth", depth->GetName());
}

// Each later technique is what the device gets when it refuses the ones before.
TEST_F(CShippedEffectsTest, EveryFallbackTechniqueValidatesWhenTheEarlierOnesAreRefused)
{
    CLogCapture log;
    // Counts the techniques that are reached only after refusing earlier ones.
    int fallbacks = 0;
    for (const Description& d : Library())
    {
        Effect* effect = Find(d);
        ASSERT_NE(nullptr, effect) << d.file;
        // The counts must match before d.techniques is indexed against the effect's techniques.
        ASSERT_EQ(int(d.techniques.size()), effect->GetTechniqueCount()) << d.file;
        // refused is how many leading techniques the device rejects; it runs from 0, where nothing
        // is refused, to the last technique.
        for (size_t refused = 0; refused < d.techniques.size(); ++refused)
        {
            // A refused technique is abandoned at its first pass.
            m_pDevice->FailCall(Dev::Call_ValidateDevice, D3DERR_UNSUPPORTEDTEXTUREFILTER, int(refused));
            EXPECT_EQ(d.techniques[refused].first, effect->GetValidTechnique().GetName()) << d.file;
            // Failures are cleared before the next count or row, so nothing carries over between
            // iterations.
            m_pDevice->StopFailing();
            // The bool adds 1 for every refused count above zero.
            fallbacks += refused > 0;
        }
    }
    // 23 is the sum over the rows of technique count minus one. DIFFUSEREFRACTIONBUMP adds 4,
    // DIFFUSESPECBUMP 3, each of the four three-technique rows 2, and each of the nine
    // two-technique rows 1.
    EXPECT_EQ(23, fallbacks);
    // Even the last technique of each row must validate once the earlier ones are refused.
    EXPECT_EQ(0u, log.CountOf("Can't find valid technique"));
}

// Whether the shader's code writes the fog output: its instructions walked token by token (shader
// model 1 has no instruction lengths: parameter tokens carry the top bit, a def four raw values).
bool WritesFog(IDirect3DVertexShader9* shader)
{
    // The first GetFunction call, with no buffer, only reports the code size in bytes.
    UINT size = 0;
    // A null shader, a failed call, or fewer than two DWORDs (the version token plus one more)
    // counts as not writing fog.
    if (!shader || FAILED(shader->GetFunction(nullptr, &size)) || size < 8)
        return false;
    std::vector<DWORD> code(size / sizeof(DWORD));
    if (FAILED(shader->GetFunction(code.data(), &size)))
        return false;
    // The version token is code[0]. From shader model 2 on, each opcode token carries its own
    // instruction length.
    const bool lengths = D3DSHADER_VERSION_MAJOR(code[0]) >= 2;
    // Walking starts after the version token and stops at the end token or at the end of the
    // buffer.
    for (size_t i = 1; i < code.size() && code[i] != D3DSIO_END;)
    {
        const DWORD token = code[i];
        const DWORD opcode = token & D3DSI_OPCODE_MASK;
        if (opcode == D3DSIO_COMMENT)
        {
            // A comment token gives its size in DWORDs; the token and its payload are skipped
            // together.
            i += 1 + ((token & D3DSI_COMMENTSIZE_MASK) >> D3DSI_COMMENTSIZE_SHIFT);
            continue;
        }
        size_t length = 0;
        if (lengths)
            length = (token & D3DSI_INSTLENGTH_MASK) >> D3DSI_INSTLENGTH_SHIFT;
        else if (opcode == D3DSIO_DEF)
            length = 5;
        else
            while (i + 1 + length < code.size() && (code[i + 1 + length] & 0x80000000u))
                ++length;
        // The first parameter of def is a constant register and the first of dcl is a usage token,
        // so neither is checked as a written output.
        if (length > 0 && opcode != D3DSIO_DEF && opcode != D3DSIO_DCL)
        {
            // For other instructions with parameters, the first parameter token is read as the
            // destination.
            const DWORD destination = code[i + 1];
            // The register type is split over two bit fields and is put back together before the
            // comparison.
            const DWORD type = ((destination & D3DSP_REGTYPE_MASK) >> D3DSP_REGTYPE_SHIFT) |
                               ((destination & D3DSP_REGTYPE_MASK2) >> D3DSP_REGTYPE_SHIFT2);
            // The fog output is the rasteriser output register whose number is D3DSRO_FOG.
            if (type == D3DSPR_RASTOUT && (destination & D3DSP_REGNUM_MASK) == D3DSRO_FOG)
                return true;
        }
        // The walk steps over the opcode token and its parameters. An instruction with no
        // parameters advances by one token.
        i += 1 + length;
    }
    return false;
}

// The scene draws in fog: a vertex shader that leaves the fog value unwritten has its pixels
// drawn wholly in the fog colour. Every vertex shader of every pass writes it from the density
// the pass binds.
TEST_F(CShippedEffectsTest, EveryVertexShaderWritesTheFogValue)
{
    CLogCapture log;
    // Counts every vertex shader that is checked, across both rounds.
    int shaders = 0;
    // The meta descriptions with the light map on either coordinate set: a fresh library each time.
    for (int light : {0, 1})
        for (const Description& d : Library())
        {
            // The address comparison finds the first row of each round, where the manager is
            // rebuilt so that round specialises fresh effects.
            if (&d == &Library().front())
            {
                EffectManager::DeleteInstance();
                m_pEffects = EffectManager::GetInstance(GetMainStorage());
            }
            MetaValues values;
            values.light = light;
            Effect* effect = Find(d, values);
            ASSERT_NE(nullptr, effect) << d.file;
            for (int t = 0; t < effect->GetTechniqueCount(); ++t)
                for (int p = 0; p < effect->GetTechnique(t).GetPassCount(); ++p)
                {
                    const Pass& pass = effect->GetTechnique(t).GetPass(p);
                    // Passes without vertex shaders are skipped; the fixed-function pipeline
                    // computes fog itself.
                    if (pass.GetVertexShaders().empty())
                        continue;
                    bool density = false;
                    // The pass must bind some vertex shader constant to a variable named
                    // FogDensity.
                    for (const Pass::ShaderConstantEntry& constant : pass.GetVertexShaderConstants())
                        density |= constant.m_pVariable && constant.m_pVariable->GetName() == "FogDensity";
                    EXPECT_TRUE(density) << d.file << " " << effect->GetTechnique(t).GetName() << " pass " << p;
                    // A pass can carry several vertex shaders. m_matchValue is printed to identify
                    // which one failed.
                    for (const Pass::VertexShaderEntry& entry : pass.GetVertexShaders())
                    {
                        ++shaders;
                        EXPECT_TRUE(WritesFog(entry.m_pShader.Get()))
                            << d.file << " " << effect->GetTechnique(t).GetName() << " pass " << p << " shader "
                            << entry.m_matchValue;
                    }
                }
        }
    // More than 100 shaders must have been checked, so the test cannot pass by finding almost
    // nothing.
    EXPECT_GT(shaders, 100);
    EXPECT_EQ("", log.Text());
}

// One sphere per description on a contact sheet ("ShippedEffects.png"), drawn
// with its first technique, lit by one light, with made-up textures for its maps.
class CShippedEffectsDrawTest : public CShippedEffectsTest
{
protected:
    // Each cell is 64 pixels square. With 8 columns and 6 rows, the sheet is 512 by 384.
    static const UINT Cell = 64;
    static const UINT Columns = 8;

    // Matches the D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX2 layout that DrawCell sets: position,
    // normal and two coordinate pairs, 40 bytes in all.
    struct Vertex
    {
        float x, y, z;
        float nx, ny, nz;
        float u, v;
        float u2, v2;
    };

    // Blend weights and bone indices of the skinning stream.
    struct BoneVertex
    {
        float w0, w1, w2;
        BYTE bones[4];
    };

    void SetUp() override
    {
        CShippedEffectsTest::SetUp();
        // If the base setup failed with an assertion, no buffers or textures are made.
        if (HasFatalFailure())
            return;
        MakeSphere();
        MakeTextures();
    }

    void TearDown() override
    {
        // The manager is deleted, then every kept object is released, then the base tears down the
        // device. Each of these steps must come before the next.
        EffectManager::DeleteInstance();
        for (IUnknown* object : m_Objects)
            object->Release();
        m_Objects.clear();
        CShippedEffectsTest::TearDown();
    }

    // Records the object so TearDown releases it once; null is passed through without being
    // recorded.
    template <class T> T* Keep(T* object)
    {
        if (object)
            m_Objects.push_back(object);
        return object;
    }

    // A UV sphere of 17 rings of 25 vertices each, 425 in all. The first and last vertex of each
    // ring share a position, so the coordinates can run to the end of the texture.
    void MakeSphere()
    {
        const int rings = 16, segments = 24;
        std::vector<Vertex> vertices;
        for (int r = 0; r <= rings; ++r)
        {
            // theta runs from 0 to pi, from the top pole to the bottom.
            const float theta = float(D3DX_PI) * r / rings;
            for (int s = 0; s <= segments; ++s)
            {
                const float phi = 2.0f * float(D3DX_PI) * s / segments;
                const float nx = std::sin(theta) * std::cos(phi), ny = std::sin(theta) * std::sin(phi),
                            nz = std::cos(theta);
                // On a unit sphere the position equals the normal. The first coordinate pair's u
                // runs from 0 to 2, so the diffuse checker goes round the sphere twice; the second
                // pair, used by the light map, runs from 0 to 1.
                vertices.push_back({nx, ny, nz, nx, ny, nz, 2.0f * s / segments, float(r) / rings,
                                    float(s) / segments, float(r) / rings});
            }
        }
        std::vector<WORD> indices;
        for (int r = 0; r < rings; ++r)
        {
            for (int s = 0; s < segments; ++s)
            {
                // a is vertex (r, s) and b is the same segment on the next ring. The highest index
                // is 424, which fits in 16 bits.
                const WORD a = WORD(r * (segments + 1) + s), b = WORD(a + segments + 1);
                // Two triangles per quad. 16 times 24 quads gives 768 triangles and 2304 indices.
                for (WORD i : {a, b, WORD(a + 1), WORD(a + 1), b, WORD(b + 1)})
                    indices.push_back(i);
            }
        }
        m_VertexCount = UINT(vertices.size());
        m_TriangleCount = UINT(indices.size() / 3);
        // Every vertex gives bone 0 the full weight. Feed sets every bone to identity, so skinning
        // leaves the sphere unchanged.
        std::vector<BoneVertex> bones(vertices.size(), BoneVertex{1, 0, 0, {0, 0, 0, 0}});
        m_pVertices = Keep(MakeBuffer<IDirect3DVertexBuffer9>(vertices));
        m_pBones = Keep(MakeBuffer<IDirect3DVertexBuffer9>(bones));
        IDirect3DIndexBuffer9* buffer = nullptr;
        // Two bytes per index for D3DFMT_INDEX16.
        ASSERT_EQ(D3D_OK, Real()->CreateIndexBuffer(UINT(indices.size() * 2), 0, D3DFMT_INDEX16, D3DPOOL_MANAGED,
                                                    &buffer, nullptr));
        void* data = nullptr;
        buffer->Lock(0, 0, &data, 0);
        memcpy(data, indices.data(), indices.size() * 2);
        buffer->Unlock();
        m_pIndices = Keep(buffer);
    }

    // Creates a managed vertex buffer with no FVF and copies the items into it. The caller keeps
    // the result; null is returned if creation fails.
    template <class B, class V> B* MakeBuffer(const std::vector<V>& items)
    {
        IDirect3DVertexBuffer9* buffer = nullptr;
        EXPECT_EQ(D3D_OK, Real()->CreateVertexBuffer(UINT(items.size() * sizeof(V)), 0, 0, D3DPOOL_MANAGED, &buffer,
                                                     nullptr));
        if (!buffer)
            return nullptr;
        void* data = nullptr;
        buffer->Lock(0, 0, &data, 0);
        memcpy(data, items.data(), items.size() * sizeof(V));
        buffer->Unlock();
        return buffer;
    }

    // Builds a 64 by 64 ARGB texture with one level. colour receives each texel's corner position
    // in [0, 1) and returns a packed colour.
    template <class F> IDirect3DTexture9* Texture(F colour)
    {
        const UINT size = 64;
        IDirect3DTexture9* texture = nullptr;
        EXPECT_EQ(D3D_OK, Real()->CreateTexture(size, size, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr));
        if (!texture)
            return nullptr;
        D3DLOCKED_RECT locked;
        texture->LockRect(0, &locked, nullptr, 0);
        for (UINT y = 0; y < size; ++y)
            for (UINT x = 0; x < size; ++x)
                reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch)[x] =
                    colour(float(x) / size, float(y) / size);
        texture->UnlockRect(0);
        return Keep(texture);
    }

    // Builds a 32 by 32 cube texture with one level. colour receives the unit direction through
    // each texel of each face.
    template <class F> IDirect3DCubeTexture9* Cube(F colour)
    {
        const UINT size = 32;
        IDirect3DCubeTexture9* cube = nullptr;
        EXPECT_EQ(D3D_OK,
                  Real()->CreateCubeTexture(size, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &cube, nullptr));
        if (!cube)
            return nullptr;
        // The faces are indexed in D3DCUBEMAP_FACES order: +X, -X, +Y, -Y, +Z, -Z.
        for (int face = 0; face < 6; ++face)
        {
            D3DLOCKED_RECT locked;
            cube->LockRect(D3DCUBEMAP_FACES(face), 0, &locked, nullptr, 0);
            for (UINT y = 0; y < size; ++y)
                for (UINT x = 0; x < size; ++x)
                {
                    // The direction through the texel, as Direct3D lays out the faces.
                    const float s = 2.0f * (x + 0.5f) / size - 1.0f, t = 2.0f * (y + 0.5f) / size - 1.0f;
                    D3DXVECTOR3 d;
                    switch (face)
                    {
                    case 0: d = D3DXVECTOR3(1, -t, -s); break;
                    case 1: d = D3DXVECTOR3(-1, -t, s); break;
                    case 2: d = D3DXVECTOR3(s, 1, t); break;
                    case 3: d = D3DXVECTOR3(s, -1, -t); break;
                    case 4: d = D3DXVECTOR3(s, -t, 1); break;
                    default: d = D3DXVECTOR3(-s, -t, -1); break;
                    }
                    D3DXVec3Normalize(&d, &d);
                    reinterpret_cast<DWORD*>(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch)[x] = colour(d);
                }
            cube->UnlockRect(D3DCUBEMAP_FACES(face), 0);
        }
        return Keep(cube);
    }

    // Clamps each channel to [0, 1] and rounds it to a byte, then packs alpha, red, green and
    // blue. For example, 0.85 becomes 216.75 + 0.5, which truncates to 217.
    static DWORD Rgb(float r, float g, float b, float a = 1.0f)
    {
        auto byte = [](float v) { return DWORD(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f); };
        return byte(a) << 24 | byte(r) << 16 | byte(g) << 8 | byte(b);
    }

    // The map names double as variable names and as prefixes for the per-map states Feed sets.
    // Only these nine maps are ever bound.
    void MakeTextures()
    {
        // Diffuse: an orange and cream checker; the second diffuse: green leaves over half of it.
        m_Textures["Diffuse"] = Texture([](float u, float v) {
            // The parity of the two cell indices gives a 4 by 4 checker over the texture.
            return (int(u * 4) + int(v * 4)) % 2 ? Rgb(0.85f, 0.5f, 0.2f) : Rgb(0.9f, 0.85f, 0.7f);
        });
        m_Textures["Diffuse2"] = Texture([](float u, float v) {
            return Rgb(0.2f, 0.7f, 0.25f, std::sin(u * 25.0f) * std::sin(v * 25.0f) > 0 ? 1.0f : 0.0f);
        });
        // Light map: bright above, dim below, in the second coordinate set.
        m_Textures["Light"] = Texture([](float, float v) { return Rgb(1.0f - 0.6f * v, 1.0f - 0.6f * v, 1.0f - 0.5f * v); });
        // Eight vertical stripes alternate between opaque and 0.35 alpha.
        m_Textures["Alpha"] = Texture([](float u, float) { return Rgb(1, 1, 1, int(u * 8) % 2 ? 1.0f : 0.35f); });
        // The top half is opaque; the bottom half has 0.4 alpha.
        m_Textures["EnvironmentAlpha"] = Texture([](float, float v) { return Rgb(1, 1, 1, v < 0.5f ? 1.0f : 0.4f); });
        m_Textures["Projection"] = Texture([](float u, float v) {
            return int(u * 6) % 2 ? Rgb(1.0f, 0.95f, 0.8f) : Rgb(0.35f + 0.3f * v, 0.45f, 0.9f);
        });
        // Bump: a normal map of round bumps; its alpha marks puddles on the left half.
        m_Textures["Bump"] = Texture([](float u, float v) {
            // nx and ny stay within [-0.6, 0.6]. Their squares sum to at most 0.72, so the z
            // component keeps the normal at unit length.
            const float nx = 0.6f * std::cos(u * 37.7f), ny = 0.6f * std::cos(v * 37.7f);
            const float nz = std::sqrt(std::max(0.0f, 1.0f - nx * nx - ny * ny));
            // Each component in [-1, 1] is moved to [0, 1] with * 0.5 + 0.5.
            return Rgb(nx * 0.5f + 0.5f, ny * 0.5f + 0.5f, nz * 0.5f + 0.5f, u < 0.5f ? 1.0f : 0.0f);
        });
        // Environment: blue sky above (cube y), a green-brown ground below, a red sun to one side.
        m_Textures["Environment"] = Cube([](const D3DXVECTOR3& d) {
            // Directions with x above 0.85 make the sun.
            if (d.x > 0.85f)
                return Rgb(1.0f, 0.2f, 0.1f);
            // The sky brightens towards the horizon: (0.3, 0.55, 1) straight up and (0.6, 0.85, 1)
            // at y near 0.
            return d.y > 0 ? Rgb(0.3f + 0.3f * (1 - d.y), 0.55f + 0.3f * (1 - d.y), 1.0f) : Rgb(0.3f, 0.35f, 0.1f);
        });
        // Specular: black with one bright spot.
        m_Textures["Specular"] = Cube([](const D3DXVECTOR3& d) {
            // The vector is not unit length; its length is about 0.9975, so the spot peaks just
            // under 1 before the power is applied.
            const D3DXVECTOR3 towards(-0.45f, 0.55f, -0.7f);
            const float spot = std::pow(std::max(0.0f, D3DXVec3Dot(&d, &towards)), 24.0f);
            return Rgb(spot, spot, spot * 0.9f);
        });
    }

    // Sets every value the descriptions read: the camera, one light, the maps. Only the
    // variables the technique declares are set; an array variable takes the arrays.
    struct Values
    {
        Technique& technique;
        // A variable counts as present only where the technique uses it; every setter checks this
        // first.
        bool Has(const std::string& name) const { return technique.IsVariableUsed(name); }
        // An array variable has more than one element. The scalar setters skip array variables, so
        // a skin technique with a LightPosition array gets only the array call.
        bool IsArray(const std::string& name) const { return Has(name) && technique.GetVariable(name).GetArraySize() > 1; }
        void SetVariableDWORD(const std::string& name, DWORD value)
        {
            if (Has(name))
                technique.SetVariableDWORD(name, value);
        }
        void SetVariableVector(const std::string& name, const D3DXVECTOR4& value)
        {
            if (Has(name) && !IsArray(name))
                technique.SetVariableVector(name, value);
        }
        void SetVariableMatrix(const std::string& name, const D3DXMATRIX& value)
        {
            if (Has(name) && !IsArray(name))
                technique.SetVariableMatrix(name, value);
        }
        void SetVariableTexture(const std::string& name, IDirect3DBaseTexture9* texture)
        {
            if (Has(name))
                technique.SetVariableTexture(name, texture);
        }
        void SetVariableVectorArray(const std::string& name, const D3DXVECTOR4* vectors, unsigned count)
        {
            if (IsArray(name))
                technique.SetVariableVectorArray(name, vectors, count);
        }
        void SetVariableMatrixArray(const std::string& name, const D3DXMATRIX* matrices, unsigned count)
        {
            if (IsArray(name))
                technique.SetVariableMatrixArray(name, matrices, count);
        }
    };

    // Sets every variable the shipped descriptions read, plus the fixed-function transforms.
    // Variables the technique does not use are passed over by Values.
    void Feed(Technique& target)
    {
        Values technique{target};
        D3DXMATRIX world, view, projection, product;
        D3DXMatrixIdentity(&world);
        // The camera stands in front of and above the origin, with z up.
        const D3DXVECTOR3 eye(0, -3.2f, 0.8f), at(0, 0, 0), up(0, 0, 1);
        D3DXMatrixLookAtLH(&view, &eye, &at, &up);
        // A 45 degree field of view and aspect ratio 1 to match the square cells.
        D3DXMatrixPerspectiveFovLH(&projection, float(D3DX_PI) / 4, 1.0f, 0.5f, 10.0f);
        // Shader-bound matrices are passed transposed. The projection and texture transform
        // matrices below are passed as built.
        auto transposed = [](const D3DXMATRIX& m) {
            D3DXMATRIX t;
            D3DXMatrixTranspose(&t, &m);
            return t;
        };
        // world is identity, so the product is the view times the projection.
        product = world * view * projection;
        technique.SetVariableMatrix("WorldViewProjectionMatrix", transposed(product));
        technique.SetVariableMatrix("ViewProjectionMatrix", transposed(view * projection));
        technique.SetVariableMatrix("WorldViewMatrix", transposed(world * view));
        technique.SetVariableMatrix("WorldMatrix", transposed(world));
        technique.SetVariableVector("EyePosition", D3DXVECTOR4(eye.x, eye.y, eye.z, 0));
        // The light shines from the upper left front; the point light stands there.
        D3DXVECTOR3 direction(0.5f, 0.6f, -0.6f);
        D3DXVec3Normalize(&direction, &direction);
        technique.SetVariableVector("LightDirection", D3DXVECTOR4(direction.x, direction.y, direction.z, 0));
        technique.SetVariableVector("LightPosition", D3DXVECTOR4(-2.5f, -3, 3, 0));
        technique.SetVariableVector("LightMaterialDiffuse", D3DXVECTOR4(1, 1, 1, 1));
        technique.SetVariableVector("LightMaterialAmbient", D3DXVECTOR4(0.2f, 0.2f, 0.2f, 1));
        technique.SetVariableVector("LightMaterialSpecular", D3DXVECTOR4(1, 1, 1, 1));
        technique.SetVariableVector("MaterialDiffuse", D3DXVECTOR4(0.2f, 0.45f, 0.9f, 1));
        technique.SetVariableVector("Time", D3DXVECTOR4(0, 0, 0, 0));
        // Projected from the camera: camera space to texture space.
        D3DXMATRIX bias(0.5f, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0, 1);
        technique.SetVariableMatrix("ProjectionTransformMatrix", projection * bias);
        // The skin's arrays: the light in slot 0, every bone where the mesh is.
        static D3DXVECTOR4 positions[8] = {D3DXVECTOR4(-2.5f, -3, 3, 0)};
        static D3DXVECTOR4 diffuse[8] = {D3DXVECTOR4(1, 1, 1, 1)};
        // Three registers per bone: the first three columns of its skinning matrix.
        static D3DXVECTOR4 bones[33 * 3];
        for (int bone = 0; bone < 33; ++bone)
            for (int row = 0; row < 3; ++row)
                bones[bone * 3 + row] = D3DXVECTOR4(row == 0, row == 1, row == 2, 0);
        technique.SetVariableVectorArray("LightPosition", positions, 8);
        technique.SetVariableVectorArray("LightMaterialDiffuse", diffuse, 8);
        technique.SetVariableVectorArray("BoneMatrices", bones, 33 * 3);
        // The water depth: the water level above the sphere's top, nothing clipped.
        technique.SetVariableVector("DepthFactor", D3DXVECTOR4(0.5f, 0, 0, 0));
        technique.SetVariableVector("WaterPosition", D3DXVECTOR4(0, 0, 1.5f, 0));
        technique.SetVariableVector("ClipPlane", D3DXVECTOR4(0, 0, 0, 1));
        // A full texture factor: the diffuse map's alpha byte at 255.
        technique.SetVariableVector("TextureFactorAlpha", D3DXVECTOR4(1, 1, 1, 1));
        // std::map visits the maps in name order. Each map gets its texture, its coordinate set (1
        // for Light, the u2/v2 pair; 0 otherwise), no texture transform, and wrap addressing.
        for (const auto& map : m_Textures)
        {
            technique.SetVariableTexture(map.first, map.second);
            technique.SetVariableDWORD(map.first + "TexCoordIndex", map.first == "Light" ? 1 : 0);
            technique.SetVariableDWORD(map.first + "TransformFlags", D3DTTFF_DISABLE);
            technique.SetVariableMatrix(map.first + "TransformMatrix", world);
            technique.SetVariableDWORD(map.first + "AddressU", D3DTADDRESS_WRAP);
            technique.SetVariableDWORD(map.first + "AddressV", D3DTADDRESS_WRAP);
        }
        // The fixed-function environment: reflection vectors in camera space turned back into the world.
        D3DXMATRIX back = view, cube;
        // Without its translation, the view is a rotation, and its transpose is its inverse:
        // camera space back to world space.
        back._41 = back._42 = back._43 = 0;
        D3DXMatrixTranspose(&back, &back);
        // Swaps y and z, so the world's z-up lands on the cube's y, where the sky is painted.
        cube = D3DXMATRIX(1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1);
        technique.SetVariableDWORD("EnvironmentTexCoordIndex", D3DTSS_TCI_CAMERASPACEREFLECTIONVECTOR);
        technique.SetVariableDWORD("EnvironmentTransformFlags", D3DTTFF_COUNT3);
        technique.SetVariableMatrix("EnvironmentTransformMatrix", back * cube);
        // Set on the manager for passes that draw with the fixed-function pipeline.
        m_pManager->SetTransform(D3DTS_WORLD, &world);
        m_pManager->SetTransform(D3DTS_VIEW, &view);
        m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
    }

    // Draws the sphere with every pass of the technique into one cell of the frame.
    void DrawCell(Technique& technique, int cell, D3DCOLOR backdrop)
    {
        // The cell's column is cell % Columns and its row is cell / Columns. For example, cell 9
        // is drawn at (64, 64).
        D3DVIEWPORT9 viewport = {DWORD(cell % Columns * Cell), DWORD(cell / Columns * Cell), Cell, Cell, 0, 1};
        Real()->SetViewport(&viewport);
        // A backdrop of 0 leaves the cell as cleared at the start of the frame.
        if (backdrop)
            Real()->Clear(0, nullptr, D3DCLEAR_TARGET, backdrop, 1.0f, 0);
        // A fixed-function light in the direction of the shader light, for passes without vertex
        // shaders.
        D3DLIGHT9 light = {};
        light.Type = D3DLIGHT_DIRECTIONAL;
        light.Diffuse = {1, 1, 1, 1};
        light.Direction = D3DXVECTOR3(0.5f, 0.6f, -0.6f);
        m_pManager->SetLight(0, &light);
        m_pManager->LightEnable(0, TRUE);
        D3DMATERIAL9 material = {};
        material.Diffuse = material.Ambient = {1, 1, 1, 1};
        Real()->SetMaterial(&material);
        // Ambient of 0x33 is 0.2, the same as LightMaterialAmbient.
        m_pManager->SetRenderState(D3DRS_AMBIENT, 0xFF333333);
        for (int pass = 0; pass < technique.GetPassCount(); ++pass)
        {
            // Each pass is drawn between PushStates and PopStates on the manager.
            m_pManager->PushStates();
            // Resets to no shader and the sphere's FVF before the pass is applied. A pass that
            // sets its own shader or declaration replaces these.
            Real()->SetVertexShader(nullptr);
            Real()->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX2);
            technique.ApplyPass(pass);
            Real()->SetStreamSource(0, m_pVertices, 0, sizeof(Vertex));
            // The bone stream is bound for every pass, whether or not its shader reads stream 1.
            Real()->SetStreamSource(1, m_pBones, 0, sizeof(BoneVertex));
            Real()->SetIndices(m_pIndices);
            EXPECT_EQ(D3D_OK, Real()->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, m_VertexCount, 0, m_TriangleCount))
                << technique.GetName() << " " << pass;
            m_pManager->PopStates();
        }
        // Stream 1 is unbound after the cell so it is left bound to nothing.
        Real()->SetStreamSource(1, nullptr, 0, 0);
    }

    // Each pointer holds one reference, released in TearDown.
    std::vector<IUnknown*> m_Objects;
    // These textures are also in m_Objects through Keep, so they are not released separately.
    std::map<std::string, IDirect3DBaseTexture9*> m_Textures;
    IDirect3DVertexBuffer9* m_pVertices = nullptr;
    IDirect3DVertexBuffer9* m_pBones = nullptr;
    IDirect3DIndexBuffer9* m_pIndices = nullptr;
    UINT m_VertexCount = 0;
    UINT m_TriangleCount = 0;
};

TEST_F(CShippedEffectsDrawTest, ContactSheetShowsWhatEachFamilyAdds)
{
    CLogCapture log;
    const std::vector<Description>& library = Library();
    // Rounds up: (47 + 7) / 8 gives 6 rows.
    const UINT rows = UINT(library.size() + Columns - 1) / Columns;
    CRenderFrame frame(m_pDevice, Columns * Cell, rows * Cell);
    ASSERT_TRUE(frame.IsValid());
    // The frame starts opaque black, so cells without a backdrop keep black around the sphere.
    frame.Begin(0xFF000000);
    // No culling, so either winding of the sphere's triangles is drawn.
    m_pManager->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    m_pManager->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
    for (size_t i = 0; i < library.size(); ++i)
    {
        // Each row uses its first technique. Meta rows are specialised with the default values,
        // which put the light map on coordinate set 1, where Feed binds it.
        Effect* effect = Find(library[i]);
        ASSERT_NE(nullptr, effect) << library[i].file;
        ASSERT_GE(effect->GetTechniqueCount(), 1) << library[i].file;
        Technique& technique = effect->GetTechnique(0);
        Feed(technique);
        // The shadow's flat colour on a grey ground.
        DrawCell(technique, int(i), std::string(library[i].effect) == "DiffuseSkinShadow" ? 0xFF808080 : 0);
    }
    ASSERT_TRUE(frame.End());
    ASSERT_TRUE(frame.Save("ShippedEffects.png"));

    // A cell's mean colour over the sphere's middle, and how far two cells differ pixel by pixel.
    auto index = [&](const char* effect) {
        for (size_t i = 0; i < library.size(); ++i)
            if (std::string(library[i].effect) == effect)
                return int(i);
        return -1;
    };
    auto mean = [&](int cell) {
        double sum[3] = {0, 0, 0};
        int count = 0;
        // Covers the middle half of the cell, pixels 16 to 47 on each axis: 1024 pixels.
        for (UINT y = Cell / 4; y < 3 * Cell / 4; ++y)
            for (UINT x = Cell / 4; x < 3 * Cell / 4; ++x)
            {
                const DWORD p = frame.Pixel(cell % Columns * Cell + x, cell / Columns * Cell + y);
                for (int c = 0; c < 3; ++c)
                    sum[c] += (p >> (16 - 8 * c)) & 0xFF;
                ++count;
            }
        return std::vector<double>{sum[0] / count, sum[1] / count, sum[2] / count};
    };
    auto differing = [&](int a, int b) {
        int count = 0;
        for (UINT y = 0; y < Cell; ++y)
            for (UINT x = 0; x < Cell; ++x)
            {
                const DWORD p = frame.Pixel(a % Columns * Cell + x, a / Columns * Cell + y);
                const DWORD q = frame.Pixel(b % Columns * Cell + x, b / Columns * Cell + y);
                // A pixel counts once if any of blue, green or red differs by more than 24.
                for (int shift = 0; shift < 24; shift += 8)
                    if (std::abs(int((p >> shift) & 0xFF) - int((q >> shift) & 0xFF)) > 24)
                    {
                        ++count;
                        break;
                    }
            }
        return count;
    };

    // Every description draws its sphere; the skin's shadow is a dark shape on its grey ground.
    const int shadow = index("DiffuseSkinShadow");
    int shaded = 0;
    // Counts the pixels of the shadow cell that fall below 0x606060.
    for (UINT y = 0; y < Cell; ++y)
        for (UINT x = 0; x < Cell; ++x)
            shaded += frame.Pixel(shadow % Columns * Cell + x, shadow / Columns * Cell + y) < 0x606060;
    // More than 256 of the 4096 pixels must be shaded.
    EXPECT_GT(shaded, int(Cell * Cell / 16));
    // The cell's top-left corner must stay the plain grey ground.
    EXPECT_EQ(0x808080u, frame.Pixel(shadow % Columns * Cell, shadow / Columns * Cell));
    for (size_t i = 0; i < library.size(); ++i)
        if (int(i) != shadow)
        {
            // More than 512 of the cell's 4096 pixels must be above brightness 24, as counted by
            // CountBright.
            EXPECT_GT(frame.CountBright(int(i % Columns * Cell), int(i / Columns * Cell), int(i % Columns * Cell + Cell),
                                    int(i / Columns * Cell + Cell), 24),
                  int(Cell * Cell / 8))
            << library[i].file;
        }

    // Where a family adds an environment, highlights or bumps, its sphere differs from the plain diffuse one.
    const int diffuse = index("BasicDiffuse");
    for (size_t i = 0; i < library.size(); ++i)
    {
        const std::vector<std::string>& maps = library[i].conditions;
        auto has = [&](const char* map) { return std::find(maps.begin(), maps.end(), map) != maps.end(); };
        // Rows that add an environment, highlights or bumps to a diffuse map. BasicDiffuse lists
        // only Diffuse, so it is never compared with itself.
        if (has("Diffuse") && (has("Environment") || has("Specular") || has("Bump")))
        {
            // More than 409 pixels, a tenth of the cell, must differ from the plain diffuse
            // sphere.
            EXPECT_GT(differing(int(i), diffuse), int(Cell * Cell / 10)) << library[i].file;
        }
    }

    // Representative families by colour: the diffuse sphere is warm, the light map darkens it,
    // the environment alone is mostly sky blue, the colour mix pulls it towards the blue material.
    const std::vector<double> plain = mean(diffuse);
    // The orange and cream checker has more red than blue.
    EXPECT_GT(plain[0], plain[2]);
    const std::vector<double> lightMapped = mean(index("BasicDiffuseLight"));
    // The light map can only darken, so the channel sum must fall.
    EXPECT_LT(lightMapped[0] + lightMapped[1] + lightMapped[2], plain[0] + plain[1] + plain[2]);
    const std::vector<double> environment = mean(index("BasicEnvironment"));
    // More blue than red: mostly sky from the environment.
    EXPECT_GT(environment[2], environment[0]);
    const std::vector<double> mixed = mean(index("MatDiffMix_Diffuse"));
    // The blue-minus-red gap must grow towards MaterialDiffuse (0.2, 0.45, 0.9).
    EXPECT_GT(mixed[2] - mixed[0], plain[2] - plain[0]);
    // The water depth writes red alone.
    const std::vector<double> depth = mean(index("WaterDepth"));
    // Red must average above 16 while green and blue together stay below 1.
    EXPECT_GT(depth[0], 16.0);
    EXPECT_LT(depth[1] + depth[2], 1.0);
    EXPECT_EQ("", log.Text());
}
} // namespace
