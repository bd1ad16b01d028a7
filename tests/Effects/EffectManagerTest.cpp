// The effect manager: file headers, lookups by name pattern and map kinds,
// the material set, the water-depth lookup, compile on first use, the meta
// effect cache, scripts through the manager's context and reloading files.
#include <Engine/Effect/EffectManager.h>
#include <Engine/Storage.h>

#include "LogCapture.h"
#include "MemoryStorage.h"

#include <gtest/gtest.h>

#include <sys/utime.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// A description with a name, condition kinds and one empty technique.
std::string Description(const std::string& name, const std::vector<std::string>& kinds, bool condition = true)
{
    // The XML declaration and a comment come before the root element, so the header reader has to
    // pass over both before it reaches Name and Condition.
    std::string text = "<?xml version=\"1.0\"?>\n<!-- effect -->\n<Effect>\n  <Name>" + name + "</Name>\n";
    // With condition false no Condition element is written at all. With true and no kinds an empty
    // Condition is written. The lookup tests treat both as a request for zero kinds.
    if (condition)
    {
        text += "  <Condition>";
        for (const std::string& kind : kinds)
            text += "<Texture Type=\"2D\">" + kind + "</Texture>";
        text += "</Condition>\n";
    }
    // Every description made here has one technique "T" with one empty pass, so a compiled plain
    // effect reports exactly one technique.
    return text + "  <Technique><Name>T</Name><Pass/></Technique>\n</Effect>\n";
}

// Each test starts and ends without a manager.
class EffectManagerTest : public testing::Test
{
protected:
    // Deleting the singleton on both sides means the first GetInstance of each test builds a new
    // manager over that test's storage. It also means no manager outlives the fixture's m_Storage.
    void SetUp() override { EffectManager::DeleteInstance(); }
    void TearDown() override { EffectManager::DeleteInstance(); }

    // Every helper call goes through GetInstance, and within a test it hands back the same
    // manager. That is why the file list and the search count carry over from one lookup to the
    // next.
    EffectManager* Manager() { return EffectManager::GetInstance(&m_Storage); }
    // A miss becomes the text "(none)", so each expected result, found or not, is one string
    // comparison.
    std::string Found(const std::vector<std::string>& kinds, const char* pattern)
    {
        Effect* effect = Manager()->FindEffect(kinds, pattern);
        return effect ? effect->GetName() : "(none)";
    }

    // The manager keeps this storage's files open, so TearDown deletes the manager while this
    // member still exists.
    CTestMemoryStorage m_Storage;
};

TEST_F(EffectManagerTest, FindEffectMatchesWholeNamesAndKindCounts)
{
    // Files are listed in the order they are added here. Among several effects that fit a request
    // the earlier one wins, for example BasicDiffuseAlpha before BasicDouble.
    m_Storage.Add("BASICDIFFUSEALPHA.XML", Description("BasicDiffuseAlpha", {"Diffuse", "Alpha"}));
    m_Storage.Add("DIFFUSESKIN.XML", Description("DiffuseSkin", {"Diffuse"}));
    m_Storage.Add("BASICDIFFUSE.XML", Description("BasicDiffuse", {"Diffuse"}));
    m_Storage.Add("BASICDIFFUSEBUMP.XML", Description("BasicDiffuseBump", {"Diffuse", "Bump"}));
    m_Storage.Add("BASICDOUBLE.XML", Description("BasicDouble", {"Diffuse", "Diffuse"}));
    m_Storage.Add("BASICDEB.XML", Description("BasicDEB", {"Diffuse", "Environment", "Bump"}));
    m_Storage.Add("BASICTEXTURELESS.XML", Description("BasicTextureless", {}, true));
    m_Storage.Add("BASICEMPTY.XML", Description("BasicEmpty", {}, false));
    m_Storage.Add("NIGHT.XML", Description("Night.BasicDiffuse", {"Diffuse"}));
    // README.TXT is not an XML file, so only nine of the ten entries are listed.
    m_Storage.Add("README.TXT", "not an effect");

    // Each case gives requested kinds, a name pattern and the effect expected. In these cases
    // kinds match by count and by membership: {"Diffuse","Diffuse"} is met by the first two-kind
    // effect holding Diffuse, BasicDiffuseAlpha, while {"Diffuse"} misses BasicDouble, which has
    // two. The pattern must cover the whole name, so "Basic" finds nothing and "Basic.*" misses
    // "Night.BasicDiffuse". The order of the kinds does not matter, but case does.
    struct Case
    {
        std::vector<std::string> kinds;
        const char* pattern;
        const char* found;
    } cases[] = {
        {{"Diffuse"}, "Basic.*", "BasicDiffuse"},
        {{"Diffuse"}, "Diffuse.*", "DiffuseSkin"},
        {{"Diffuse", "Alpha"}, "Basic.*", "BasicDiffuseAlpha"},
        {{"Alpha", "Diffuse"}, "Basic.*", "BasicDiffuseAlpha"},
        {{"Bump", "Environment", "Diffuse"}, "Basic.*", "BasicDEB"},
        // Counts decide with duplicates.
        {{"Diffuse", "Diffuse"}, "BasicDiffuseBump", "BasicDiffuseBump"},
        {{"Diffuse", "Diffuse"}, "Basic.*", "BasicDiffuseAlpha"},
        {{"Diffuse"}, "BasicDouble", "(none)"},
        // An empty request: a condition without Texture elements, or none at all.
        {{}, "Basic.*", "BasicTextureless"},
        {{}, "BasicEmpty", "BasicEmpty"},
        // Whole names and case.
        {{"Diffuse"}, "Basic", "(none)"},
        {{"Diffuse"}, "basic.*", "(none)"},
        {{"diffuse"}, "Basic.*", "(none)"},
        {{"Diffuse"}, "Night\\.Basic.*", "Night.BasicDiffuse"},
        // A pattern that is no regular expression finds nothing.
        {{"Diffuse"}, "Basic[", "(none)"},
        {{"Diffuse"}, nullptr, "(none)"},
    };
    // A null pattern is replaced in the failure message because inserting a null char pointer into
    // a stream is undefined.
    for (const Case& c : cases)
        EXPECT_EQ(c.found, Found(c.kinds, c.pattern)) << (c.pattern ? c.pattern : "null");

    // Listed once, with the names and kinds of the headers.
    EXPECT_EQ(1u, m_Storage.Searches().size());
    // The sixteen lookups above shared the single search checked just before.
    const auto& files = Manager()->GetEffectFiles();
    ASSERT_EQ(9u, files.size());
    EXPECT_EQ("BASICDIFFUSEALPHA.XML", files[0]->GetFileName());
    EXPECT_EQ((std::vector<std::string>{"Diffuse", "Alpha"}), files[0]->GetConditionKinds());
    // Files from the in-memory storage report that they were not on disk; the reload test shows
    // the opposite for disk files.
    EXPECT_FALSE(files[0]->ExistedOnDisk());
}

TEST_F(EffectManagerTest, MaterialSetNameIsPreferredWhereverItIsListed)
{
    m_Storage.Add("BASICDIFFUSE.XML", Description("BasicDiffuse", {"Diffuse"}));
    m_Storage.Add("NIGHTBUMP.XML", Description("Night.BasicBump", {"Bump"}));
    m_Storage.Add("NIGHT.XML", Description("Night.BasicDiffuse", {"Diffuse"}));
    // Before any set name is given, only the plain name matches "Basic.*" here.
    EXPECT_EQ("BasicDiffuse", Found({"Diffuse"}, "Basic.*"));

    CLogCapture log;
    // The first set name is taken silently. From then on, a name prefixed with "Night." is
    // preferred even though NIGHT.XML is listed last.
    Manager()->SetMaterialSetName("Night");
    EXPECT_EQ("", log.Text());
    EXPECT_EQ("Night.BasicDiffuse", Found({"Diffuse"}, "Basic.*"));
    // Without a set effect of the kinds, the plain one.
    m_Storage.Add("ALPHA.XML", Description("BasicAlpha", {"Alpha"}));
    // ALPHA.XML was added after the list was built, so it is never seen. This follows from the
    // single search, not from the set name.
    EXPECT_EQ("(none)", Found({"Alpha"}, "Basic.*")) << "the list is built once";

    // A second set name is still applied, as the getter shows, but the manager logs that materials
    // already loaded keep their effects.
    Manager()->SetMaterialSetName("Day");
    EXPECT_TRUE(log.Has("EffectManager::SetMaterialSetName(): Material set name is already set. Loaded materials "
                        "won't be changed.\n"));
    EXPECT_EQ("Day", Manager()->GetMaterialSetName());
    // No effect carries the prefix "Day.", so the lookup falls back to the plain BasicDiffuse.
    EXPECT_EQ("BasicDiffuse", Found({"Diffuse"}, "Basic.*"));
}

TEST_F(EffectManagerTest, WaterDepthPrefersTheSetsOwnThenTheFirstPlainOne)
{
    m_Storage.Add("A.XML", Description("WaterDepth", {"Diffuse"}));
    m_Storage.Add("B.XML", Description("WaterDepth", {}));
    m_Storage.Add("C.XML", Description(".WaterDepth", {"Bump"}));
    m_Storage.Add("D.XML", Description("Night.WaterDepth", {}));

    // With no set name the lookup prefers ".WaterDepth", which is the set's own name when the set
    // name is empty, over the two plain WaterDepth files. Its Bump kind does not hold it back, so
    // kinds play no part in this lookup.
    Effect* effect = Manager()->FindWaterDepthEffect();
    ASSERT_NE(nullptr, effect);
    EXPECT_EQ(".WaterDepth", effect->GetName());
    EXPECT_EQ("C.XML", effect->GetFileName());

    Manager()->SetMaterialSetName("Night");
    // With "Night" set, D.XML's Night.WaterDepth wins.
    EXPECT_EQ("Night.WaterDepth", Manager()->FindWaterDepthEffect()->GetName());
    Manager()->SetMaterialSetName("Day");
    // "Day" has no water-depth effect of its own, so the first plain one, A.XML, is chosen. This
    // happens even though A.XML has a Diffuse kind and B.XML has none.
    EXPECT_EQ("A.XML", Manager()->FindWaterDepthEffect()->GetFileName());
}

TEST_F(EffectManagerTest, EmptyStorageIsSearchedOnce)
{
    // Both lookups share the single search, even when it lists nothing.
    EXPECT_EQ(nullptr, Manager()->FindEffect({"Diffuse"}, "Basic.*"));
    EXPECT_EQ(nullptr, Manager()->FindWaterDepthEffect());
    EXPECT_EQ(1u, m_Storage.Searches().size());
    // The search pattern is a regular expression for names ending in ".xml".
    EXPECT_EQ(".*\\.xml", m_Storage.Searches()[0]);
}

TEST_F(EffectManagerTest, FilesCompileOnFirstUseOnceAndMetaFilesStayUncompiled)
{
    m_Storage.Add("BASICDIFFUSE.XML", Description("BasicDiffuse", {"Diffuse"}));
    // BAD.XML sets an unknown render state, so its compile produces messages; the lookup below
    // still returns it.
    m_Storage.Add("BAD.XML", "<Effect><Name>BasicBad</Name><Condition><Texture>Bump</Texture></Condition>"
                             "<Technique><Pass><RenderState State=\"Nonsense\" Value=\"1\"/></Pass></Technique>"
                             "</Effect>");
    // A description holding a lua block is a meta effect. The Technique inside the script's string
    // is output for later, not part of this header.
    m_Storage.Add("META.XML", "<Effect>\n<Name>BasicMeta</Name>\n<Condition><Texture>Alpha</Texture></Condition>\n"
                              "<lua>print('<Technique/>')</lua>\n</Effect>");
    // UNNAMED.XML has no Name and no closing tag. Its header still yields the kind Light, and the
    // whole-name pattern ".*" matches even an empty name.
    m_Storage.Add("UNNAMED.XML", "<Effect><Condition><Texture>Light</Texture></Condition>");

    CLogCapture log;
    // Only this lookup's result gets compiled; the loop below checks that every other file is
    // still just a header.
    Manager()->FindEffect({"Light"}, ".*");
    const auto& files = Manager()->GetEffectFiles();
    for (const auto& file : files)
        EXPECT_EQ(file->GetFileName() == "UNNAMED.XML", file->IsCompiled()) << file->GetFileName();

    Effect* first = Manager()->FindEffect({"Diffuse"}, "Basic.*");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, first->GetTechniqueCount());
    EXPECT_EQ("BASICDIFFUSE.XML", first->GetFileName());
    // A second lookup with another pattern returns the same object, so the file is compiled once
    // and kept.
    EXPECT_EQ(first, Manager()->FindEffect({"Diffuse"}, "BasicD.*"));

    // BAD.XML has not been compiled yet, so none of its messages exist until it is looked up.
    EXPECT_FALSE(log.Has("Messages on load effect file"));
    ASSERT_NE(nullptr, Manager()->FindEffect({"Bump"}, "Basic.*"));
    EXPECT_TRUE(log.Has("Messages on load effect file BAD.XML:\n"));

    CLogCapture metaLog;
    // A meta effect is found like any other but stays uncompiled, with no techniques, until a
    // material evaluates its script.
    Effect* meta = Manager()->FindEffect({"Alpha"}, "Basic.*");
    ASSERT_NE(nullptr, meta);
    EXPECT_TRUE(meta->IsMeta());
    EXPECT_FALSE(meta->IsCompiled());
    EXPECT_EQ(0, meta->GetTechniqueCount());
    EXPECT_EQ("BasicMeta", meta->GetName());
    // The meta text runs in the manager's shared Lua context, not in one of its own.
    EXPECT_EQ(Manager()->GetLuaContext(), meta->GetMetaText().GetContext());
    EXPECT_EQ("", metaLog.Text());

    // The headers keep their files open for the compile step; the manager hands them back.
    EXPECT_EQ(4u, m_Storage.OpenCount());
    EffectManager::DeleteInstance();
    // Deleting the manager hands every file back to the storage.
    EXPECT_EQ(0u, m_Storage.OpenCount());
}

// What a material does for a meta effect: evaluate with its values, supply
// the names the scripts ask for, then take the cached compile or make one.
TEST_F(EffectManagerTest, MetaEffectsCompileOncePerSetOfStaticValues)
{
    // The script prints a technique whose name ends with the value of DiffuseTexCoordIndex, so
    // index 2 yields technique "T2".
    m_Storage.Add("BASICMETA.XML",
                  "<Effect>\n<Name>BasicMeta</Name>\n<Condition><Texture>Diffuse</Texture></Condition>\n"
                  "<lua>print('<Technique><Name>T', Variable.DiffuseTexCoordIndex, '</Name><Pass/></Technique>')"
                  "</lua>\n</Effect>");
    Effect* meta = Manager()->FindEffect({"Diffuse"}, "Basic.*");
    ASSERT_NE(nullptr, meta);

    int compiles = 0;
    std::vector<std::string> techniques;
    // Five hundred materials cycle through five index values, 0 to 4.
    for (int material = 0; material < 500; ++material)
    {
        int32_t index = material % 5;
        // Each material works on its own copy, so the found effect itself stays an uncompiled meta
        // effect.
        Effect effect = *meta;
        // The global is set for the evaluation and cleared after the loop so it does not reach
        // later tests.
        g_MetaEffectFileName = effect.GetFileName();
        MetaTextVariables variables;
        // Update returns the names the scripts read but were not given. The loop supplies those
        // names and runs Update again until nothing is missing.
        std::set<std::string> missing = effect.GetMetaText().Update(variables);
        while (!missing.empty())
        {
            for (const std::string& name : missing)
                variables[name] = name == "DiffuseTexCoordIndex" ? &index : nullptr;
            missing = effect.GetMetaText().Update(variables);
        }
        std::map<std::string, int32_t> values;
        for (const auto& variable : variables)
            values[variable.first] = variable.second ? *variable.second : 0;

        if (Effect* cached = Manager()->FindCompiledMetaEffect(effect.GetFileName(), values))
        {
            // A hit replaces the copy with the cached compile and skips CompileMetaText.
            effect = *cached;
        }
        else
        {
            effect.CompileMetaText();
            Manager()->AddCompiledMetaEffect(effect.GetFileName(), values, effect);
            ++compiles;
        }
        ASSERT_EQ(1, effect.GetTechniqueCount());
        // The first five materials record T0 to T4. Every later material must get the same name as
        // the first one with its index: material 7 has index 2 and must get "T2".
        if (material < 5)
            techniques.push_back(effect.GetTechnique(0).GetName());
        else
            EXPECT_EQ(techniques[index], effect.GetTechnique(0).GetName());
    }
    g_MetaEffectFileName.clear();
    // Five distinct value sets across 500 materials give five compiles and five cache entries.
    EXPECT_EQ(5, compiles);
    EXPECT_EQ(5u, Manager()->GetCompiledMetaEffectCount());
    EXPECT_EQ((std::vector<std::string>{"T0", "T1", "T2", "T3", "T4"}), techniques);
    // Another file name, or the right file with no values, is a miss.
    EXPECT_EQ(nullptr, Manager()->FindCompiledMetaEffect("OTHER.XML", {{"DiffuseTexCoordIndex", 0}}));
    EXPECT_EQ(nullptr, Manager()->FindCompiledMetaEffect("BASICMETA.XML", {}));
}

TEST_F(EffectManagerTest, ScriptsRequireLibrariesThroughTheManagersPatterns)
{
    // "BumpVS" is found as BUMPVS.LUA, without its extension and in a different case, while
    // "PhotoshopMathFP.lua" is found by its full name.
    m_Storage.Add("BUMPVS.LUA", "function BumpVS(index) return 'vs' .. index end");
    m_Storage.Add("PhotoshopMathFP.lua", "function Blend() return 'blend' end");
    m_Storage.Add("META.XML", "<Effect><Name>M</Name><lua>require('BumpVS') require('PhotoshopMathFP.lua') "
                              "print(BumpVS(Variable.Index), Blend())</lua></Effect>");
    Effect* meta = Manager()->FindEffect({}, "M");
    ASSERT_NE(nullptr, meta);
    int32_t index = 3;
    CLogCapture log;
    meta->GetMetaText().Update({{"Index", &index}});
    // Each lua block is replaced by what it printed. Here that is "vs3" and "blend" side by side,
    // with no separator between the print arguments.
    EXPECT_EQ("<Effect><Name>M</Name>vs3blend</Effect>", meta->GetMetaText().GetText());
    EXPECT_EQ("", log.Text());
}

TEST_F(EffectManagerTest, AScriptCallingForCommandsOrFilesFailsAndTheProgramGoesOn)
{
    // The first two blocks try to run a command and to open a file. Each fails with a logged
    // error, and the third block still runs.
    m_Storage.Add("META.XML", "<Effect><Name>M</Name><lua>os.execute('calc')</lua><lua>io.open('x', 'w')</lua>"
                              "<lua>print('<Technique><Name>T</Name></Technique>')</lua></Effect>");
    Effect* meta = Manager()->FindEffect({}, "M");
    ASSERT_NE(nullptr, meta);
    CLogCapture log;
    // There are two errors, yet the effect compiles with the technique the third block printed.
    MakeMetaEffectWithoutStaticVariables(meta, nullptr);
    EXPECT_EQ(2u, log.CountOf("Error CLuaMetaText::Update in block:\n"));
    EXPECT_TRUE(meta->IsCompiled());
    EXPECT_EQ(1, meta->GetTechniqueCount());
}

// Every material loads its own copy of an effect; a block of the description that reached a
// limit runs in the first copy only, and every copy gets what it printed.
TEST_F(EffectManagerTest, ABlockAtItsLimitRunsInOneCopyOfTheEffectOnly)
{
    m_Storage.Add("META.XML", "<Effect><Name>M</Name><lua>PrintToLog('ran') "
                              "print('<Technique><Name>T</Name></Technique>') while true do end</lua></Effect>");
    // The instruction budget is lowered so the endless loop stops; the block prints before it
    // reaches the limit.
    Manager()->GetLuaContext()->SetLimits(100000, CLuaContext::DefaultMemoryLimit);
    CLogCapture log;
    // Three copies are made, each loaded fresh from the file.
    for (int copy = 0; copy < 3; ++copy)
    {
        std::shared_ptr<Effect> effect = Manager()->LoadEffectFile("META.XML");
        ASSERT_TRUE(effect);
        MakeMetaEffectWithoutStaticVariables(effect.get(), nullptr);
        EXPECT_TRUE(effect->IsCompiled()) << copy;
        EXPECT_EQ(1, effect->GetTechniqueCount()) << copy;
    }
    // One "ran" and one error across three copies show the block ran a single time.
    EXPECT_EQ(1u, log.CountOf("- ran \n")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("Error CLuaMetaText::Update in block:\n")) << log.Text();
    // The defaults are put back so the lowered budget does not stay on the context.
    Manager()->GetLuaContext()->SetLimits(CLuaContext::DefaultInstructionBudget, CLuaContext::DefaultMemoryLimit);
}

TEST_F(EffectManagerTest, LoadEffectFileGivesAnEffectTheManagerDoesNotKeep)
{
    m_Storage.Add("PLAIN.XML", Description("Plain", {"Diffuse"}));
    m_Storage.Add("META.XML", "<Effect><Name>M</Name><lua></lua></Effect>");
    m_Storage.Add("NOEFFECT.XML", "<Material/>");
    std::shared_ptr<Effect> plain = Manager()->LoadEffectFile("PLAIN.XML");
    ASSERT_TRUE(plain);
    EXPECT_EQ(1, plain->GetTechniqueCount());
    EXPECT_EQ("PLAIN.XML", plain->GetFileName());
    std::shared_ptr<Effect> meta = Manager()->LoadEffectFile("META.XML");
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->IsMeta());
    // A file whose root is not Effect, or a file that does not exist, gives an empty pointer.
    EXPECT_FALSE(Manager()->LoadEffectFile("NOEFFECT.XML"));
    EXPECT_FALSE(Manager()->LoadEffectFile("MISSING.XML"));
    // Loaded files are closed again and never enter the manager's list, unlike the headers from a
    // lookup.
    EXPECT_EQ(0u, m_Storage.OpenCount());
    EXPECT_TRUE(Manager()->GetEffectFiles().empty());
}

class Recorder : public EffectUpdateObserver
{
public:
    // The effect arrives as a weak pointer; if it is already gone, the recorder notes "(none)".
    void OnEffectsUpdated(std::weak_ptr<Effect> updated) override
    {
        std::shared_ptr<Effect> effect = updated.lock();
        m_Names.push_back(effect ? effect->GetName() : "(none)");
    }
    std::vector<std::string> m_Names;
};

// One folder per process under the temp path, so parallel runs do not share files. The path is
// returned with a trailing backslash so file names can be appended.
std::string MakeFolder()
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string folder = std::string(temp) + "EffectManagerTest_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder + "\\";
}

// Both the access and modification times are set explicitly, so change detection here depends on
// the stamps given, not on the clock.
void WriteFile(const std::string& path, const std::string& text, __time64_t time)
{
    std::ofstream(path, std::ios::binary) << text;
    __utimbuf64 times = {time, time};
    _utime64(path.c_str(), &times);
}

TEST_F(EffectManagerTest, ReloadRecompilesChangedDiskFilesAndTellsTheObservers)
{
    const std::string folder = MakeFolder();
    // A fixed stamp; the rewrite later uses this plus 60 seconds.
    const __time64_t then = 1600000000;
    WriteFile(folder + "Depth.xml", Description("WaterDepth", {}), then);
    WriteFile(folder + "Diffuse.xml", Description("BasicDiffuse", {"Diffuse"}), then);
    Storage::CDiskStorage disk;
    disk.SetRoot(folder.c_str());
    Storage::CMetaStorage storage;
    // The combined storage reads both the memory storage and the disk folder; the flag passed
    // differs between the two.
    storage.AddStorage(&m_Storage, false);
    storage.AddStorage(&disk, true);
    // Added after the storage is assembled but before the manager lists, so it becomes the third
    // file.
    m_Storage.Add("RESOURCE.XML", Description("BasicAlpha", {"Alpha"}));

    EffectManager* manager = EffectManager::GetInstance(&storage);
    Recorder first, second;
    // Constructing the two recorders registers them; the manager reports both with no further
    // call.
    ASSERT_EQ(2u, manager->GetObservers().size());

    CLogCapture log;
    // Reloading before any list exists logs nothing.
    manager->ReloadChangedFiles();
    EXPECT_EQ("", log.Text());

    Effect* depth = manager->FindWaterDepthEffect();
    ASSERT_NE(nullptr, depth);
    ASSERT_EQ(3u, manager->GetEffectFiles().size());
    // Depth.xml comes first and reports being on disk; RESOURCE.XML, from memory, comes last and
    // does not.
    EXPECT_TRUE(manager->GetEffectFiles()[0]->ExistedOnDisk());
    EXPECT_FALSE(manager->GetEffectFiles()[2]->ExistedOnDisk());
    Effect cached;
    // A cache entry is planted so the test can see which reloads clear the cache.
    manager->AddCompiledMetaEffect("X.XML", {}, cached);

    // Nothing changed on disk, so nothing is logged and the entry stays.
    manager->ReloadChangedFiles();
    EXPECT_EQ("", log.Text());
    EXPECT_EQ(1u, manager->GetCompiledMetaEffectCount());

    // Rewritten while the manager holds it open for the compile step.
    WriteFile(folder + "Depth.xml", Description("WaterDepth2", {}), then + 60);
    // The newer stamp marks Depth.xml as changed. It is recompiled, logged under the name it had
    // before, and the cache is emptied.
    manager->ReloadChangedFiles();
    EXPECT_EQ(1u, log.CountOf("Update effect file: "));
    EXPECT_TRUE(log.Has("Update effect file: WaterDepth\n"));
    EXPECT_EQ(0u, manager->GetCompiledMetaEffectCount());
    // Each observer is told once, and the effect it receives already carries the new name.
    EXPECT_EQ((std::vector<std::string>{"WaterDepth2"}), first.m_Names);
    EXPECT_EQ((std::vector<std::string>{"WaterDepth2"}), second.m_Names);
    // After the reload no effect is named WaterDepth, so the water-depth lookup finds nothing.
    EXPECT_EQ(nullptr, manager->FindWaterDepthEffect());
    EXPECT_EQ(1, manager->FindEffect({}, "WaterDepth2")->GetTechniqueCount());

    // The stamp has not moved since, so a further reload does nothing and no observer hears again.
    manager->ReloadChangedFiles();
    EXPECT_EQ(1u, log.CountOf("Update effect file: "));
    EXPECT_EQ(1u, first.m_Names.size());

    // The manager is deleted first so the files it holds open are released before they are
    // deleted.
    EffectManager::DeleteInstance();
    storage.RemoveStorage(&disk);
    DeleteFileA((folder + "Depth.xml").c_str());
    DeleteFileA((folder + "Diffuse.xml").c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST(SafeFileName, ReducesANameToOneComponent)
{
    // Each case gives a name and the single path component expected. Separators, colons and the
    // other characters Windows forbids in file names become "_", so "C:/x" gives "C__x". A leading
    // dot and a trailing dot or space are replaced, so ".." gives "__", and an empty name gives
    // "_". Reserved device names, with or without an extension and in any case, get a leading "_";
    // COM10 is not reserved.
    struct Case
    {
        const char* name;
        const char* safe;
    } cases[] = {
        {"BasicDiffuse", "BasicDiffuse"},
        {"Night.BasicDiffuse", "Night.BasicDiffuse"},
        {"..\\..\\Windows\\win.ini", "_._.._Windows_win.ini"},
        {"C:/x", "C__x"},
        {"a<b>|c?*\"", "a_b__c___"},
        {"", "_"},
        {"..", "__"},
        {".", "_"},
        {"name. ", "name._"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"com1", "_com1"},
        {"COM10", "COM10"},
        {"tab\there", "tab_here"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.safe, MakeSafeFileNameComponent(c.name)) << c.name;
    // Names longer than 200 characters are cut to 200.
    EXPECT_EQ(200u, MakeSafeFileNameComponent(std::string(300, 'a')).size());
}
} // namespace
