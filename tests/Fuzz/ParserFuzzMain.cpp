// Feeds mutated copies of our own data files and test packs to every parser of the program:
// scene-pack containers, scene packs, translated texts, effect descriptions, scripts, tuning
// files, texture images and fonts. Fails on a crash, an uncaught exception or an input that
// takes longer than the hang limit. Bounded by default; README.md tells how to run it longer.
//
//   ParserFuzz [--seconds=S] [--seed=N] [--hang=S] [--replay=I] [--gtest_filter=*NAME]
//
// S seconds per parser (3.5, twice that for scene packs), hang limit S seconds of processor
// time per input (10; six times that in wall time). Every parser draws its inputs
// from its own generator seeded with the seed and its name, so --gtest_filter=*NAME --replay=I
// runs input I of that parser alone.
#include <Engine/BitmapFont.h>
#include <Engine/BufferManager.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Effect.h>
#include <Engine/Effect/EffectCompiler.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Languages.h>
#include <Engine/Log.h>
#include <Engine/LuaMetaText.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/TexMap.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FontFiles.h"
#include "MemoryStorage.h"
#include "Scene.pb.h"
#include "TestDevice.h"

CLanguageTable g_Languages("", 111);

namespace
{
struct TOptions
{
    double seconds = 3.5; // per parser, twice that for scene packs
    uint32_t seed = 1;
    double hang = 10.0;
    long long replay = -1;
};

// What runs now, for the watchdog and the crash handlers.
std::atomic<ULONGLONG> g_nStarted(0);
std::atomic<ULONGLONG> g_nStartedCpu(0);
HANDLE g_hFuzzThread = nullptr;
std::atomic<bool> g_bBusy(false);
const char* g_pParser = "";
long long g_nIteration = 0;
std::string g_Input;
double g_fHangSeconds = 10.0;

void SaveInput(const char* what)
{
    const std::string name = std::string("fuzz-") + what + "-" + g_pParser + ".bin";
    std::ofstream out(name, std::ios::binary);
    out.write(g_Input.data(), std::streamsize(g_Input.size()));
    fprintf(stderr, "ParserFuzz: %s in parser '%s' at input %lld; the input is in %s\n", what, g_pParser,
        g_nIteration, name.c_str());
    fflush(stderr);
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info)
{
    fprintf(stderr, "ParserFuzz: exception 0x%08lX\n", info ? info->ExceptionRecord->ExceptionCode : 0ul);
    SaveInput("crash");
    TerminateProcess(GetCurrentProcess(), 2);
    return EXCEPTION_EXECUTE_HANDLER;
}

void OnTerminate()
{
    SaveInput("uncaught-exception");
    TerminateProcess(GetCurrentProcess(), 2);
}

// Milliseconds of processor time the fuzzing thread has used.
ULONGLONG FuzzThreadCpu()
{
    FILETIME created, exited, kernel, user;
    if (!g_hFuzzThread || !GetThreadTimes(g_hFuzzThread, &created, &exited, &kernel, &user))
        return 0;
    auto ms = [](const FILETIME& time) { return ((ULONGLONG(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000; };
    return ms(kernel) + ms(user);
}

// An input hangs when it takes the limit in processor time of the fuzzing thread (a loaded
// machine slows it without counting), or six times the limit in wall time.
DWORD WINAPI Watchdog(void*)
{
    for (;;)
    {
        Sleep(100);
        if (!g_bBusy)
            continue;
        // The start marks first: read after the clocks, a mark of the next input would be
        // later than the reading, and the unsigned difference would wrap into a false hang.
        const ULONGLONG startedCpu = g_nStartedCpu;
        const ULONGLONG started = g_nStarted;
        const ULONGLONG nowCpu = FuzzThreadCpu();
        const ULONGLONG now = GetTickCount64();
        const double cpu = nowCpu > startedCpu ? double(nowCpu - startedCpu) : 0.0;
        const double wall = now > started ? double(now - started) : 0.0;
        if (cpu > g_fHangSeconds * 1000.0 || wall > 6 * g_fHangSeconds * 1000.0)
        {
            fprintf(stderr, "ParserFuzz: %.1f s of processor time, %.1f s in all\n", cpu / 1000.0, wall / 1000.0);
            SaveInput("hang");
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
}

std::string ReadFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& name, const std::string& bytes)
{
    std::ofstream out(name, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Mutations of a seed input: bit flips, boundary numbers over bytes and words, cuts, repeats
// of a piece (which builds deep nesting from a tag), removals and random insertions.
class CMutator
{
public:
    explicit CMutator(uint32_t seed) : m_Random(seed) {}

    uint32_t Below(uint32_t limit) { return limit ? std::uniform_int_distribution<uint32_t>(0, limit - 1)(m_Random) : 0; }

    // Mutates bytes from `from` on only (a header may be kept, or only a header mutated).
    std::string Mutate(std::string input, size_t from = 0, size_t to = std::string::npos)
    {
        const int steps = 1 + int(Below(4));
        for (int step = 0; step < steps; ++step)
        {
            to = std::min(to, input.size());
            if (from >= to)
                break;
            const size_t span = to - from;
            const size_t at = from + Below(uint32_t(span));
            switch (Below(8))
            {
            case 0:
                input[at] = char(input[at] ^ (1 << Below(8)));
                break;
            case 1:
            {
                static const unsigned char bytes[] = {0, 1, 0x7F, 0x80, 0xFF, '<', '>', '.', '"', '\n'};
                input[at] = char(bytes[Below(sizeof(bytes))]);
                break;
            }
            case 2:
            {
                static const uint32_t words[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFF, 0x10000, 0x1000, 4096};
                const uint32_t word = words[Below(sizeof(words) / sizeof(words[0]))];
                const size_t aligned = at & ~size_t(3);
                for (size_t i = 0; i < 4 && aligned + i < to; ++i)
                    input[aligned + i] = char(word >> (8 * i));
                break;
            }
            case 3:
                if (to == input.size())
                    input.resize(at);
                break;
            case 4:
            {
                const size_t length = 1 + Below(uint32_t(std::min<size_t>(16, to - at)));
                const std::string piece = input.substr(at, length);
                std::string repeated;
                for (uint32_t n = 1 + Below(Below(2) ? 8 : 3000); n > 0; --n)
                    repeated += piece;
                input.insert(at, repeated);
                to += repeated.size();
                break;
            }
            case 5:
            {
                const size_t length = 1 + Below(uint32_t(std::min<size_t>(64, to - at)));
                input.erase(at, length);
                to -= length;
                break;
            }
            case 6:
            {
                std::string random(1 + Below(8), '\0');
                for (char& c : random)
                    c = char(Below(256));
                input.insert(at, random);
                to += random.size();
                break;
            }
            default:
                input[at] = char(Below(256));
                break;
            }
        }
        return input;
    }

    std::mt19937& Random() { return m_Random; }

private:
    std::mt19937 m_Random;
};

// One parser: its seeds and how an input is fed to it.
struct TParser
{
    const char* name;
    double share; // of the time per parser
    std::function<std::vector<std::string>()> seeds;
    std::function<std::string(CMutator&, const std::string&)> mutate;
    std::function<void(const std::string&)> run;
};

std::string Mutated(CMutator& mutator, const std::string& seed)
{
    return mutator.Mutate(seed);
}

// Scene packs: byte mutations, or the parsed message with one mesh field set to a boundary value.
std::string MutatedScenePack(CMutator& mutator, const std::string& seed)
{
    ScenePack::Scene pack;
    if (mutator.Below(2) || !pack.ParseFromString(seed) || pack.geomobject_size() == 0)
        return mutator.Mutate(seed);
    ScenePack::GeomObject* object = pack.mutable_geomobject(int(mutator.Below(uint32_t(pack.geomobject_size()))));
    if (object->meshframe_size() == 0 || object->meshframe(0).mesh_size() == 0)
        return mutator.Mutate(seed);
    ScenePack::Mesh* mesh = object->mutable_meshframe(0)->mutable_mesh(0);
    static const int32_t values[] = {0, -1, 0x7FFFFFFF, int32_t(0x80000000), 100000000, 0x1000, 0x100C, 0x1112, 7};
    const int32_t value = values[mutator.Below(sizeof(values) / sizeof(values[0]))];
    switch (mutator.Below(6))
    {
    case 0: mesh->set_vertexformat(value); break;
    case 1: mesh->set_numvertices(value); break;
    case 2: mesh->set_numindices(value); break;
    case 3: mesh->mutable_vertices()->resize(mesh->vertices().size() / (1 + mutator.Below(4))); break;
    case 4: mesh->set_indices(mutator.Mutate(mesh->indices())); break;
    default: object->mutable_object()->set_parentname(object->object().name()); break;
    }
    return pack.SerializeAsString();
}

// The font file's header, glyph records and kerning pairs; its page image is D3DX's to read.
std::string MutatedFontHeader(CMutator& mutator, const std::string& seed)
{
    if (seed.size() < 32)
        return mutator.Mutate(seed);
    auto readInt = [&seed](size_t at) {
        return int32_t(uint32_t(uint8_t(seed[at])) | uint32_t(uint8_t(seed[at + 1])) << 8 |
                       uint32_t(uint8_t(seed[at + 2])) << 16 | uint32_t(uint8_t(seed[at + 3])) << 24);
    };
    const size_t tables = 32 + size_t(readInt(24)) * 32 + size_t(readInt(28)) * 8;
    std::string result = mutator.Mutate(seed, 0, std::min(tables, seed.size()));
    return result;
}

const char* const ScriptSeeds[] = {
    "<lua>print('a', 1, Variable.Count) PrintToLog('x')</lua> plain <lua>for i = 1, 3 do print(i) end</lua>",
    "<lua>local t = {} for i = 1, 10 do t[#t + 1] = string.format('%d;', i * Variable.Lights) end "
    "print(table.concat(t))</lua>",
    "<lua>require('Library') print(Helper(2))</lua><lua>print(math.floor(2.5), os.time() > 0)</lua>",
    "<lua>local s = '' while #s < 100 do s = s .. 'ab' end print(s:rep(2))</lua>",
    "<lua>print(pcall(function() error('x') end)) print(loadstring('return 1')())</lua>",
};

const char* const FontDescriptionSeed =
    "info face=x\n"
    "common lineHeight=24 base=20 scaleW=256 scaleH=128 pages=1\n"
    "char id=65 x=16 y=32 width=10 height=12 xoffset=1 yoffset=10 xadvance=11 page=0\n"
    "char id=66 x=40 y=32 width=10 height=12 xoffset=1 yoffset=10 xadvance=11 page=0\n";

// DXT and plain DDS files, a cube, and a BMP: the image headers we check ourselves.
std::vector<std::string> TextureSeeds()
{
    auto put = [](std::string& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char(value >> (8 * i));
    };
    auto dds = [&put](uint32_t width, uint32_t height, uint32_t levels, const char* fourCC, bool cube) {
        std::string bytes(128, '\0');
        memcpy(&bytes[0], "DDS ", 4);
        put(bytes, 4, 124);
        put(bytes, 8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000);
        put(bytes, 12, height);
        put(bytes, 16, width);
        put(bytes, 28, levels);
        put(bytes, 76, 32);
        uint32_t bits = 0, block = 0;
        if (fourCC)
        {
            put(bytes, 80, 0x4);
            memcpy(&bytes[84], fourCC, 4);
            block = fourCC[3] == '1' ? 8 : 16;
        }
        else
        {
            put(bytes, 80, 0x41);
            bits = 32;
            put(bytes, 88, 32);
            put(bytes, 92, 0xFF0000);
            put(bytes, 96, 0xFF00);
            put(bytes, 100, 0xFF);
            put(bytes, 104, 0xFF000000);
        }
        put(bytes, 112, cube ? 0xFE00 : 0);
        for (int face = 0; face < (cube ? 6 : 1); ++face)
        {
            uint32_t w = width, h = height;
            for (uint32_t level = 0; level < levels; ++level)
            {
                const size_t size = block ? size_t(std::max(1u, (w + 3) / 4)) * std::max(1u, (h + 3) / 4) * block
                                          : size_t(w) * h * bits / 8;
                bytes.append(size, char(0x40 + level));
                w = std::max(1u, w / 2);
                h = std::max(1u, h / 2);
            }
        }
        return bytes;
    };
    const std::vector<unsigned char> bmp = FontFiles::WhiteBmp(8, 6);
    return {dds(32, 32, 6, "DXT1", false), dds(16, 8, 5, "DXT5", false), dds(8, 8, 4, "DXT5", true),
        dds(8, 4, 2, nullptr, false), std::string(bmp.begin(), bmp.end())};
}

// The device, the buffer managers and the effect manager that the scene and effects need.
class CWorld
{
public:
    bool Start()
    {
        m_pDevice.reset(new CTestDevice());
        if (!m_pDevice->IsValid())
            return false;
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        CDeviceManager::GetInstance()->SetDevice(m_pDevice->GetRealDevice());
        EffectManager::GetInstance(Storage::GetMainStorage());
        return true;
    }
    void Stop()
    {
        EffectManager::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CDeviceManager::DeleteInstance();
        m_pDevice.reset();
    }
    IDirect3DDevice9* Device() const { return m_pDevice->GetRealDevice(); }

private:
    std::unique_ptr<CTestDevice> m_pDevice;
};

std::vector<TParser> Parsers(CWorld& world);
std::vector<TParser> Parsers(CWorld& world)
{
    std::vector<TParser> parsers;

    parsers.push_back({"pack", 1.0, [] { return std::vector<std::string>{ReadFile("FuzzDirectory.Vexa")}; }, Mutated,
        [](const std::string& input) {
            CTestMemoryStorage source;
            source.Add("Fuzz.pack", input);
            Storage::CVexaFileStorage pack;
            if (!pack.Open(&source, "Fuzz.pack"))
                return;
            std::vector<std::string> keys;
            pack.FindFiles(".*", &keys);
            for (const std::string& key : keys)
                if (Storage::IStorageFile* file = pack.OpenFile(key.c_str()))
                {
                    file->GetData(file->GetSize());
                    pack.CloseFile(file);
                }
        }});

    parsers.push_back({"scene", 2.0,
        [] { return std::vector<std::string>{ReadFile("FuzzQuad.Vexa"), ReadFile("FuzzScene.Vexa")}; },
        MutatedScenePack, [&world](const std::string& input) {
            CTestMemoryStorage storage;
            storage.Add("Fuzz.Vexa", input);
            Storage::GetMainStorage()->AddStorage(&storage, true);
            {
                Scene scene(world.Device());
                scene.Load("Fuzz.Vexa", nullptr);
                if (SUCCEEDED(world.Device()->BeginScene()))
                {
                    scene.Render();
                    world.Device()->EndScene();
                }
            }
            Storage::GetMainStorage()->RemoveStorage(&storage);
        }});

    parsers.push_back({"languages", 1.0, [] { return std::vector<std::string>{ReadFile("FuzzLanguages.xml")}; }, Mutated,
        [](const std::string& input) {
            WriteFile("fuzz-languages.xml", input);
            CLanguageTable table("fuzz-languages.xml", 999);
            table.SelectLanguage("de");
            table.SelectTextBlock("Screensaver");
            table.Translate("Exit");
            table.TranslateWide("Exit");
        }});

    parsers.push_back({"effects", 1.0,
        [] {
            std::vector<std::string> seeds;
            for (const char* name : {"DIFFUSE.XML", "DIFFUSEALPHA.XML", "DIFFUSEALPHALIGHT.XML", "DIFFUSELIGHT.XML"})
                seeds.push_back(ReadFile(std::string("Fuzz") + name));
            return seeds;
        },
        Mutated, [](const std::string& input) {
            Effect effect;
            EffectCompiler compiler;
            compiler.Compile(input.data(), input.size(), effect);
            Effect meta;
            if (meta.LoadMeta(input.data(), input.size()))
                meta.CompileMetaText();
        }});

    parsers.push_back({"scripts", 1.0,
        [] { return std::vector<std::string>(std::begin(ScriptSeeds), std::end(ScriptSeeds)); }, Mutated,
        [](const std::string& input) {
            static CTestMemoryStorage libraries;
            static CLuaContext context;
            static bool ready = false;
            if (!ready)
            {
                libraries.Add("Library.lua", "function Helper(x) return x * 2 end");
                context.SetVariableTable("Variable");
                context.RegisterFunction(LuaPrintToLog, "PrintToLog");
                context.RegisterFunction(LoadLuaLibraries, "require");
                context.RegisterFunction(LuaPrint, "print");
                AddLuaLibraryPath("?.lua");
                AddLuaLibraryPath("?");
                ready = true;
            }
            SetLuaLibraryStorage(&libraries);
            const int32_t lights = 2;
            MetaTextVariables variables{{"Lights", &lights}};
            CLuaMetaText text;
            text.SetContext(&context);
            text.SetText(input);
            text.Parse();
            text.Update(variables);
            SetLuaLibraryStorage(nullptr);
        }});

    parsers.push_back({"tuning", 1.0, [] { return std::vector<std::string>{ReadFile("FuzzValues.txt")}; }, Mutated,
        [](const std::string& input) {
            WriteFile("fuzz-values.txt", input);
            {
                TuningControl control;
                control.LoadFromFile("fuzz-values.txt", 2);
                control.Save("fuzz-saved.txt");
            }
            TuningControl reread;
            reread.LoadFromFile("fuzz-saved.txt", 0);
        }});

    parsers.push_back({"textures", 1.0, TextureSeeds, Mutated, [&world](const std::string& input) {
        for (int skip = 0; skip < 3; ++skip)
        {
            TextureLoadParameters parameters;
            parameters.width = 0; // the file's own size
            parameters.height = 0;
            parameters.name = "fuzz.dds";
            parameters.levelsToSkip = skip;
            if (IDirect3DTexture9* texture =
                    LoadTextureFromMemory(input.data(), uint32_t(input.size()), parameters, 0, D3DFMT_UNKNOWN))
                texture->Release();
        }
        EnvironmentMap cube;
        TextureLoadParameters parameters;
        parameters.width = 16;
        parameters.height = 16;
        parameters.name = "fuzz.dds";
        cube.Load(world.Device(), input.data(), uint32_t(input.size()), parameters);
    }});

    parsers.push_back({"fonts", 1.0,
        [] {
            const std::vector<unsigned char> small =
                FontFiles::Make('0', 12, 64, 64, {{'A', 1, 2, 0, 0, 8, 10, 10}, {'V', 0, 2, 8, 0, 8, 10, 9}},
                    {{'A', 'V', -2}}, FontFiles::WhiteBmp(64, 64));
            return std::vector<std::string>{std::string(small.begin(), small.end()), ReadFile("FuzzNewFont.fnt"),
                FontDescriptionSeed};
        },
        [](CMutator& mutator, const std::string& seed) {
            return seed.compare(0, 4, "fnt0") == 0 ? MutatedFontHeader(mutator, seed) : mutator.Mutate(seed);
        },
        [](const std::string& input) {
            if (input.compare(0, 4, "fnt0") == 0)
            {
                BitmapFont font;
                font.LoadFromMemory(input.data(), input.size());
                return;
            }
            Font font;
            font.ParseDescription(input);
        }});
    return parsers;
}

TOptions g_Options;
CWorld g_World;
std::vector<TParser> g_Parsers;

bool ParseOptions(int argc, char** argv, TOptions& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        auto value = [&argument](const char* key) {
            const std::string prefix = std::string(key) + "=";
            return argument.compare(0, prefix.size(), prefix) == 0 ? argument.substr(prefix.size()) : std::string();
        };
        if (!value("--seconds").empty())
            options.seconds = atof(value("--seconds").c_str());
        else if (!value("--seed").empty())
            options.seed = uint32_t(strtoul(value("--seed").c_str(), nullptr, 10));
        else if (!value("--hang").empty())
            options.hang = atof(value("--hang").c_str());
        else if (!value("--replay").empty())
            options.replay = atoll(value("--replay").c_str());
        else
        {
            fprintf(stderr, "usage: ParserFuzz [--seconds=S] [--seed=N] [--hang=S] [--replay=I] [--gtest_filter=*NAME]\n");
            return false;
        }
    }
    return true;
}

// Runs the seeds of a parser, then mutations of them, until its time is up (or only input
// --replay=I).
void Fuzz(TParser& parser)
{
    g_pParser = parser.name;
    const std::vector<std::string> seeds = parser.seeds();
    bool usable = false;
    for (const std::string& seed : seeds)
        usable = usable || !seed.empty();
    ASSERT_TRUE(usable) << "no seed input for " << parser.name;
    CMutator mutator(g_Options.seed ^ uint32_t(std::hash<std::string>()(parser.name)));
    const ULONGLONG start = GetTickCount64();
    long long count = 0;
    const bool replaying = g_Options.replay >= 0;
    for (long long i = 0;; ++i)
    {
        if (replaying ? i > g_Options.replay : double(GetTickCount64() - start) > g_Options.seconds * parser.share * 1000.0)
            break;
        const std::string& seed = seeds[size_t(i) % seeds.size()];
        std::string input = size_t(i) < seeds.size() ? seed : parser.mutate(mutator, seed);
        if (replaying && i != g_Options.replay)
            continue;
        g_Input = std::move(input);
        g_nIteration = i;
        g_nStarted = GetTickCount64();
        g_nStartedCpu = FuzzThreadCpu();
        g_bBusy = true;
        parser.run(g_Input);
        g_bBusy = false;
        ++count;
    }
    printf("ParserFuzz: %-9s seed %u, %lld inputs in %.1f s\n", parser.name, g_Options.seed, count,
        double(GetTickCount64() - start) / 1000.0);
    fflush(stdout);
}

class ParserFuzz : public testing::TestWithParam<size_t>
{
};

TEST_P(ParserFuzz, SurvivesMutatedInputs)
{
    Fuzz(g_Parsers[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Parsers, ParserFuzz, testing::Range(size_t(0), size_t(8)),
    [](const testing::TestParamInfo<size_t>& info) { return std::string(g_Parsers[info.param].name); });
} // namespace

int main(int argc, char** argv)
{
    g_Parsers = Parsers(g_World); // before the tests are named after them
    testing::InitGoogleTest(&argc, argv);
    if (!ParseOptions(argc, argv, g_Options))
        return 1;
    g_fHangSeconds = g_Options.hang;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_hFuzzThread, 0, FALSE,
        DUPLICATE_SAME_ACCESS);
    SetUnhandledExceptionFilter(OnCrash);
    std::set_terminate(OnTerminate);
    // The inputs are meant to fail: the log keeps a bounded number of their lines.
    g_Log.SetMaxLines(2000);
    CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
    if (!g_World.Start())
    {
        fprintf(stderr, "ParserFuzz: no Direct3D device\n");
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    g_World.Stop();
    return result;
}
