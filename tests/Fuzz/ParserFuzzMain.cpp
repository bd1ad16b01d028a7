// Feeds mutated copies of our own data files and test packs to every parser of the program:
// scene-pack containers, scene packs (also generated ones), translated texts, effect
// descriptions, scripts, tuning files, texture images (also through the storage helpers),
// fonts, surface files and the settings program's command line. Fails on a crash, an uncaught
// exception or an input that takes longer than the hang limit. Bounded by default; docs/fuzzing.md
// tells how to run it longer.
//
//   ParserFuzz [--seconds=S] [--seed=N] [--hang=S] [--replay=I] [--gtest_filter=*NAME]
//
// S seconds per parser times its share (by default about 30 seconds in all, split by the
// shares), hang limit S seconds of processor time per input (10; six times that in wall
// time). Every parser draws its inputs
// from its own generator seeded with the seed and its name, so --gtest_filter=*NAME --replay=I
// runs input I of that parser alone.
#include <Engine/BitmapFont.h>
#include <Engine/BufferManager.h>
#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Effect.h>
#include <Engine/Effect/EffectCompiler.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Languages.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaMetaText.h>
#include <Engine/Scene.h>
#include <Engine/SoundDevice.h>
#include <Engine/SoundRead.h>
#include <Engine/SoundStream.h>
#include <Engine/Storage.h>
#include <Engine/Surface.h>
#include <Engine/TexMap.h>
#include <Engine/TextLineList.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FontFiles.h"
#include "MemoryStorage.h"
#include "SceneObjectRange.h"
#include "Scene.pb.h"
#include "ScreenSaverProgram.h"
#include "TestDevice.h"

CLanguageTable g_Languages("", 111);

namespace
{
// The CTest run's time in all, split by the parsers' shares.
const double DefaultTotalSeconds = 30.0;

struct TOptions
{
    double seconds = 0.0; // per parser times its share; 0: the default total split by the shares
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

void AddSoundAndListParsers(std::vector<TParser>& parsers);
// ---------------------------------------------------------------------------
// Surface files, the storage texture helpers, the settings program's command line and generated
// scene packs; every effect description of the library seeds the effects parser.

const uint32_t SurfaceFingerprint[3] = {0x2F6A1C3Bu, 0x5D18E7A9u, 0x91C4B2F0u}; // of no object

void PutInt(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (8 * i));
}

void PutFloat(std::string& bytes, size_t at, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    PutInt(bytes, at, bits);
}

// A surface file over cellsX x cellsY cells of size 10 from (-20, -10), every lattice point set.
std::string SurfaceFile(int cellsX, int cellsY)
{
    std::string bytes(52, '\0');
    PutInt(bytes, 4, 1);
    for (int i = 0; i < 3; ++i)
        PutInt(bytes, 8 + 4 * i, SurfaceFingerprint[i]);
    PutFloat(bytes, 20, 10.0f * cellsX);
    PutFloat(bytes, 24, 10.0f * cellsY);
    PutFloat(bytes, 28, 10.0f);
    PutFloat(bytes, 32, 10.0f);
    PutFloat(bytes, 36, -20.0f);
    PutFloat(bytes, 40, -10.0f);
    PutInt(bytes, 44, uint32_t(cellsX));
    PutInt(bytes, 48, uint32_t(cellsY));
    for (int row = 0; row <= cellsY; ++row)
        for (int column = 0; column <= cellsX; ++column)
        {
            std::string record(20, '\0');
            PutInt(record, 0, uint32_t(row));
            PutInt(record, 4, uint32_t(column));
            PutFloat(record, 8, -20.0f + 10.0f * column);
            PutFloat(record, 12, -10.0f + 10.0f * row);
            PutFloat(record, 16, float(row * column % 7));
            bytes += record;
        }
    return bytes;
}

// Surface files: byte mutations, or a header count or a record's slot or height set to a
// boundary value (outside the grid, not finite).
std::string MutatedSurface(CMutator& mutator, const std::string& seed)
{
    if (mutator.Below(2) || seed.size() < 52 + 20)
        return mutator.Mutate(seed);
    std::string bytes = seed;
    static const uint32_t ints[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 2048, 2049, 100000};
    static const float floats[] = {0.0f, -1.0f, 1e-30f, 1e30f, INFINITY, -INFINITY, NAN};
    const size_t records = (bytes.size() - 52) / 20;
    const size_t record = 52 + 20 * size_t(mutator.Below(uint32_t(records)));
    switch (mutator.Below(5))
    {
    case 0: PutInt(bytes, 44 + 4 * mutator.Below(2), ints[mutator.Below(sizeof(ints) / sizeof(ints[0]))]); break;
    case 1: PutFloat(bytes, 20 + 4 * mutator.Below(6), floats[mutator.Below(sizeof(floats) / sizeof(floats[0]))]); break;
    case 2: PutInt(bytes, record + 4 * mutator.Below(2), ints[mutator.Below(sizeof(ints) / sizeof(ints[0]))]); break;
    case 3: PutFloat(bytes, record + 16, floats[mutator.Below(sizeof(floats) / sizeof(floats[0]))]); break;
    default: bytes.append(bytes, record, 20); break;
    }
    return bytes;
}

// Every effect description of our library, as the build copies them beside the program.
std::vector<std::string> EffectLibrarySeeds()
{
    std::vector<std::string> seeds;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("FuzzEffects\\*.XML", &found);
    if (search == INVALID_HANDLE_VALUE)
        return seeds;
    std::vector<std::string> names;
    do
        names.push_back(found.cFileName);
    while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        seeds.push_back(ReadFile("FuzzEffects\\" + name));
    return seeds;
}

const char* const CommandLineSeeds[] = {
    "\"C:\\Windows\\System32\\Dovenmere 3D Screensaver.scr\" /c:1234",
    "saver.scr /p 456",
    "saver.scr /s",
    "saver.scr -a 12",
    "\"C:\\x-y\\s.scr\" /P -1",
    "saver.scr /c 99999999999999999999",
    "saver.scr",
};

// A scene pack built around the fields that size tables or walks: key times far apart or out of
// order, deep and cyclic parent chains, many keys, objects and boundary counts.
std::string GeneratedScenePack(CMutator& mutator, const std::string& seed)
{
    ScenePack::Scene pack;
    if (!pack.ParseFromString(seed))
        pack.Clear();
    auto pick = [&mutator](std::initializer_list<int64_t> values) {
        return *(values.begin() + mutator.Below(uint32_t(values.size())));
    };
    auto identity = [](ScenePack::Matrix* matrix, float x) {
        for (int k = 0; k < 16; ++k)
            matrix->add_values(k % 5 == 0 ? 1.0f : (k == 12 ? x : 0.0f));
    };
    const int kind = int(mutator.Below(4));
    if (kind == 0)
    {
        // Key times: a few keys with gaps from 1 ms to the whole 32-bit range, in or out of order.
        const int objects = 1 + int(mutator.Below(4));
        for (int n = 0; n < objects; ++n)
        {
            ScenePack::ObjectProperties* object = pack.add_geomobject()->mutable_object();
            object->set_name("Keys" + std::to_string(n));
            object->set_animtimestart(0);
            const int keys = int(pick({2, 3, 5, 40, 1000, 70000}));
            int64_t time = pick({0, -1000, int32_t(0x80000000)});
            for (int k = 0; k < keys; ++k)
            {
                ScenePack::MatrixFrame* frame = object->add_matrixframe();
                frame->set_time(int32_t(time));
                identity(frame->mutable_matrix(), float(k));
                time += pick({33, 34, 1, 0, -5, 100, 100000, 100000000, 0x7FFFFFFF});
                time = std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, time));
            }
            object->set_animtimeend(int32_t(pick({0, 100, 100000, 0x7FFFFFFF, -1, time})));
        }
    }
    else if (kind == 1)
    {
        // Nesting depth: one chain, sometimes closed into a loop or hung from an object of the seed.
        const int depth = int(pick({2, 10, 100, 1000, 5000, 20000}));
        const bool loop = mutator.Below(2) != 0;
        const std::string first = pack.geomobject_size() && mutator.Below(2) ? pack.geomobject(0).object().name() : "";
        for (int n = 0; n < depth; ++n)
        {
            ScenePack::ObjectProperties* object = pack.add_geomobject()->mutable_object();
            object->set_name("Chain" + std::to_string(n));
            object->set_parentname(n == 0 ? (loop ? "Chain" + std::to_string(depth - 1) : first)
                                          : "Chain" + std::to_string(n - 1));
            identity(object->add_matrixframe()->mutable_matrix(), 1.0f);
        }
    }
    else if (kind == 2)
    {
        // Counts: many objects of the same name, lights and cameras, boundary mesh counts.
        const int copies = int(pick({2, 50, 2000}));
        for (int n = 0; n < copies; ++n)
        {
            ScenePack::GeomObject* object = pack.add_geomobject();
            object->mutable_object()->set_name(mutator.Below(2) ? "Same" : "Camera" + std::to_string(n) + "_10");
            object->mutable_object()->set_parentname(mutator.Below(2) ? "Same" : "");
            if (n % 7 == 0)
            {
                ScenePack::Mesh* mesh = object->add_meshframe()->add_mesh();
                mesh->set_vertexformat(int32_t(pick({0x112, 0x12, 0x1000, 0x7FFFFFFF})));
                mesh->set_numvertices(int32_t(pick({0, 3, -1, 0x7FFFFFFF, 65536})));
                mesh->set_vertices(std::string(size_t(pick({0, 32, 96})), '\0'));
                mesh->set_numindices(int32_t(pick({0, 3, -3, 0x7FFFFFFF})));
                mesh->set_indices(std::string(size_t(pick({0, 6})), '\0'));
            }
        }
        const int cameras = int(pick({0, 1, 3}));
        for (int n = 0; n < cameras; ++n)
        {
            ScenePack::Camera* camera = pack.add_camera();
            camera->mutable_object()->set_name("Camera" + std::to_string(pick({1, 99, 100, 2147483647})) + "_20");
            identity(camera->mutable_projectionmatrix(), 0.0f);
        }
    }
    else
    {
        // The seed's own objects re-parented at random, with far keys on some.
        const int objects = pack.geomobject_size();
        for (int n = 0; n < objects; ++n)
        {
            ScenePack::ObjectProperties* object = pack.mutable_geomobject(n)->mutable_object();
            if (mutator.Below(2))
                object->set_parentname(pack.geomobject(int(mutator.Below(uint32_t(objects)))).object().name());
            if (mutator.Below(4) == 0 && object->matrixframe_size() > 1)
                object->mutable_matrixframe(object->matrixframe_size() - 1)->set_time(0x7FFFFFFF);
        }
    }
    return pack.SerializePartialAsString();
}

void AddDataReaderParsers(std::vector<TParser>& parsers, CWorld& world)
{
    parsers.push_back({"surface", 0.5, [] { return std::vector<std::string>{SurfaceFile(4, 3), SurfaceFile(1, 1)}; },
        MutatedSurface, [](const std::string& input) {
            CTestMemoryStorage storage;
            storage.Add("Fuzz.bin", input);
            Storage::GetMainStorage()->AddStorage(&storage, true);
            CSurface surface;
            if (surface.Load("Fuzz.bin", nullptr, 0, 0))
            {
                D3DXVECTOR3 point(0, 0, 0);
                for (float x : {-25.0f, -15.0f, 0.0f, 5.0f, 1e30f})
                {
                    surface.GetSurfacePosition(x, x * 0.5f, &point);
                    surface.ValidatePosition(x, -x, &point);
                    surface.GetNodeAt(x, x);
                }
            }
            Storage::GetMainStorage()->RemoveStorage(&storage);
        }});

    parsers.push_back({"storagetexture", 0.5, TextureSeeds, Mutated, [](const std::string& input) {
        CTestMemoryStorage storage;
        storage.Add("fuzz.dds", input);
        Storage::GetMainStorage()->AddStorage(&storage, true);
        if (IDirect3DTexture9* texture =
                DXUtil::LoadTextureFromStorage("fuzz.dds", D3DX_DEFAULT, D3DX_DEFAULT, D3DX_DEFAULT, D3DFMT_UNKNOWN, nullptr))
            texture->Release();
        if (IDirect3DCubeTexture9* cube = DXUtil::LoadCubeTextureFromStorage("fuzz.dds"))
            cube->Release();
        Storage::GetMainStorage()->RemoveStorage(&storage);
    }});

    parsers.push_back({"commandline", 0.25,
        [] { return std::vector<std::string>(std::begin(CommandLineSeeds), std::end(CommandLineSeeds)); }, Mutated,
        [](const std::string& input) {
            const std::string text(input.c_str()); // as Windows hands it over, up to its end
            const ScreenSaverCommand command = ParseCommandLine(text.c_str());
            if (command.m_nWindow < 0)
                throw std::logic_error("negative window number");
        }});

    parsers.push_back({"scenegen", 2.0,
        [] { return std::vector<std::string>{ReadFile("FuzzQuad.Vexa"), ReadFile("FuzzScene.Vexa")}; },
        GeneratedScenePack, [&world](const std::string& input) {
            CTestMemoryStorage storage;
            storage.Add("Fuzz.Vexa", input);
            Storage::GetMainStorage()->AddStorage(&storage, true);
            {
                Scene scene(world.Device());
                scene.Load("Fuzz.Vexa", nullptr);
                Object* root = scene.GetRoot();
                root->SetStartAnimationFromParent(true, true);
                root->StartMatrixAnimation(0, 100000, 0, 1, -1, true, false);
                for (double t : {0.5, 1000.0, 5e6})
                {
                    GetGlobalTimer()->SetTime(float(t));
                    root->UpdateHierarchy();
                }
                if (SUCCEEDED(world.Device()->BeginScene()))
                {
                    scene.Render();
                    world.Device()->EndScene();
                }
            }
            Storage::GetMainStorage()->RemoveStorage(&storage);
        }});
}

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

    parsers.push_back({"effects", 1.5, EffectLibrarySeeds, Mutated, [](const std::string& input) {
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
    AddSoundAndListParsers(parsers);
    AddDataReaderParsers(parsers, world);
    return parsers;
}


// ---------------------------------------------------------------------------
// Sound files, name lists and the playlist

// Ogg data with every page's check sum made valid again, so that changed bytes reach the
// decoder instead of the page checks.
std::string WithOggChecksums(std::string ogg)
{
    size_t at = 0;
    while (at + 27 <= ogg.size() && ogg.compare(at, 4, "OggS") == 0)
    {
        const size_t segments = uint8_t(ogg[at + 26]);
        if (at + 27 + segments > ogg.size())
            break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i)
            body += uint8_t(ogg[at + 27 + i]);
        if (at + 27 + segments + body > ogg.size())
            break;
        ogg_page page;
        page.header = reinterpret_cast<unsigned char*>(&ogg[at]);
        page.header_len = long(27 + segments);
        page.body = reinterpret_cast<unsigned char*>(&ogg[at + 27 + segments]);
        page.body_len = long(body);
        ogg_page_checksum_set(&page);
        at += 27 + segments + body;
    }
    return ogg;
}

// Ogg: byte mutations with valid check sums, mostly in the header pages (the code books),
// or the identification header's channels and rate set to boundary values, or a second
// link of another format chained on.
std::string MutatedOgg(CMutator& mutator, const std::string& seed)
{
    switch (mutator.Below(8))
    {
    case 0:
        return mutator.Mutate(seed);
    case 1:
    {
        std::string ogg = seed;
        const size_t body = 27 + uint8_t(ogg[26]);
        static const uint32_t rates[] = {0, 1, 99, 100, 8000, 200000, 200001, 0x7FFFFFFF, 0xFFFFFFFF};
        static const uint8_t channels[] = {0, 1, 2, 8, 9, 255};
        if (ogg.size() > body + 16)
        {
            ogg[body + 11] = char(channels[mutator.Below(sizeof(channels))]);
            const uint32_t rate = rates[mutator.Below(sizeof(rates) / sizeof(rates[0]))];
            for (int i = 0; i < 4; ++i)
                ogg[body + 12 + i] = char(rate >> (8 * i));
        }
        return WithOggChecksums(ogg);
    }
    case 2:
    {
        // A chained link: the seed again with another serial number and its format changed.
        std::string link = seed;
        if (link.size() > 27 + 16)
        {
            link[14] = char(link[14] ^ 0x5A);
            const size_t body = 27 + uint8_t(link[26]);
            if (mutator.Below(2) && link.size() > body + 12)
                link[body + 11] = char(1 + mutator.Below(3));
        }
        std::string chained = seed + WithOggChecksums(link);
        // Every page of the second link carries the new serial number.
        for (size_t at = seed.size(); (at = chained.find("OggS", at)) != std::string::npos; at += 4)
            if (at + 18 <= chained.size())
                chained[at + 14] = link[14];
        return WithOggChecksums(chained);
    }
    default:
    {
        // The header pages end where the third page starts.
        size_t end = seed.find("OggS", 4);
        end = end == std::string::npos ? seed.size() : seed.find("OggS", end + 4);
        return WithOggChecksums(mutator.Mutate(seed, 0, end == std::string::npos ? seed.size() : end));
    }
    }
}

// Reads a sound as a looping sound does: to its end or first error, then from the start again.
void ReadLikeALoop(CSoundRead& reader)
{
    std::vector<BYTE> block(16384);
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int reads = 0; reads < 64; ++reads)
        {
            DWORD read = 0;
            if (FAILED(reader.Read(DWORD(block.size()), block.data(), &read)) || read == 0)
                break;
        }
        reader.Reset();
    }
    reader.GetSamplesLeft();
}

// A mono 16-bit RIFF WAVE of a short tone.
std::string WaveSeed(uint16_t channels, uint32_t rate, uint16_t bits)
{
    const uint16_t align = uint16_t(channels * bits / 8);
    const uint32_t frames = 2000;
    std::string data(size_t(frames) * align, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 37) & 0xFF);
    std::string wave;
    auto put = [&wave](uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            wave += char(value >> (8 * i));
    };
    wave += "RIFF";
    put(uint32_t(36 + data.size()), 4);
    wave += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * align, 4);
    put(align, 2);
    put(bits, 2);
    wave += "data";
    put(uint32_t(data.size()), 4);
    return wave + data;
}

// WAVE: byte mutations, or one header field (format, channels, rate, byte rate, alignment,
// bits, the chunk sizes) set to a boundary value.
std::string MutatedWave(CMutator& mutator, const std::string& seed)
{
    if (mutator.Below(3) == 0 || seed.size() < 44)
        return mutator.Mutate(seed);
    static const struct
    {
        size_t at;
        int size;
    } fields[] = {{4, 4}, {16, 4}, {20, 2}, {22, 2}, {24, 4}, {28, 4}, {32, 2}, {34, 2}, {40, 4}};
    static const uint32_t values[] = {0, 1, 2, 3, 8, 9, 16, 24, 255, 0xFFFF, 99, 200001, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0};
    std::string wave = seed;
    const auto& field = fields[mutator.Below(sizeof(fields) / sizeof(fields[0]))];
    const uint32_t value = values[mutator.Below(sizeof(values) / sizeof(values[0]))];
    for (int i = 0; i < field.size; ++i)
        wave[field.at + i] = char(value >> (8 * i));
    return wave;
}

// Patterns built from their grammar: literals from object names, classes, groups nested to
// some depth, repetition (nested too), alternation and a rare syntax error.
std::string GeneratedPattern(CMutator& mutator, int depth)
{
    static const char* const atoms[] = {"a", "aa", "_", "0", "\\d", "\\w", ".", "[a-z]", "[^_]", "Tree", "bb_Ray",
        "Unit_", "\\.", "\\b", "$", "^", "(?:a)", "\\1"};
    static const char* const repeats[] = {"*", "+", "?", "*?", "+?", "{2}", "{1,3}", "{0,}", "{1000}", "{2,1}"};
    std::string pattern;
    const int parts = 1 + int(mutator.Below(4));
    for (int part = 0; part < parts; ++part)
    {
        if (depth > 0 && mutator.Below(2))
            pattern += (mutator.Below(4) ? "(" : "(?:") + GeneratedPattern(mutator, depth - 1) + ")";
        else
            pattern += atoms[mutator.Below(sizeof(atoms) / sizeof(atoms[0]))];
        if (mutator.Below(2))
            pattern += repeats[mutator.Below(sizeof(repeats) / sizeof(repeats[0]))];
        if (mutator.Below(8) == 0)
            pattern += "|";
    }
    if (mutator.Below(64) == 0)
        pattern += mutator.Below(2) ? "(" : "[";
    return pattern;
}

// Name-list lines: our own lines mutated, or generated patterns nested up to a few levels
// (now and then as deep as the line allows).
std::string MutatedNameLine(CMutator& mutator, const std::string& seed)
{
    if (mutator.Below(3) == 0)
        return mutator.Mutate(seed);
    if (mutator.Below(16) == 0)
    {
        const size_t depth = 1 + mutator.Below(150);
        std::string deep;
        for (size_t i = 0; i < depth; ++i)
            deep += "(";
        deep += "a";
        for (size_t i = 0; i < depth; ++i)
            deep += mutator.Below(2) ? ")" : ")*";
        return deep;
    }
    return GeneratedPattern(mutator, 1 + int(mutator.Below(4)));
}

// The names a list line is matched against: the names of our lists and of generated objects.
std::vector<std::string> g_ListNames;

void AddSoundAndListParsers(std::vector<TParser>& parsers)
{
    parsers.push_back({"ogg", 0.3,
        [] { return std::vector<std::string>{ReadFile("FuzzDoorClose.ogg"), ReadFile("FuzzKnocking.ogg")}; },
        MutatedOgg, [](const std::string& input) {
            WriteFile("fuzz-sound.ogg", input);
            COggSoundRead reader;
            if (SUCCEEDED(reader.Open(0, "fuzz-sound.ogg")))
                ReadLikeALoop(reader);
        }});

    parsers.push_back({"wave", 0.3,
        [] { return std::vector<std::string>{WaveSeed(1, 22050, 16), WaveSeed(2, 44100, 16), WaveSeed(1, 8000, 8)}; },
        MutatedWave, [](const std::string& input) {
            WriteFile("fuzz-sound.wav", input);
            CWaveSoundRead reader;
            if (SUCCEEDED(reader.Open(0, "fuzz-sound.wav")))
                ReadLikeALoop(reader);
        }});

    // The music stream: the reader, the ring sized from the file's format, a few blocks queued.
    parsers.push_back({"music", 0.3, [] { return std::vector<std::string>{ReadFile("FuzzKnocking.ogg")}; }, MutatedOgg,
        [](const std::string& input) {
            WriteFile("fuzz-music.ogg", input);
            COggStream stream;
            if (!stream.Init() || !stream.Open(0, "fuzz-music.ogg"))
                return;
            for (int i = 0; i < 4; ++i)
                stream.Decode();
        }});

    parsers.push_back({"namelists", 0.3,
        [] {
            std::vector<std::string> lines;
            for (const char* name : {"FuzzHiddenObjects.txt", "FuzzShadowed.txt", "FuzzGlowObjects.txt"})
            {
                std::istringstream list(ReadFile(name));
                for (std::string line; std::getline(list, line);)
                    if (!line.empty())
                        lines.push_back(line);
            }
            // As many names as our pack holds: the lists' own and names of its kinds.
            g_ListNames = lines;
            for (int i = 0; g_ListNames.size() < 197; ++i)
            {
                static const char* const kinds[] = {"Tree_branch%02d", "bb_Ray%02d", "Unit_f%02d_Bip01",
                    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%d", "Shadow_box%d"};
                char name[64];
                snprintf(name, sizeof(name), kinds[i % 5], i);
                g_ListNames.push_back(name);
            }
            return lines;
        },
        MutatedNameLine, [](const std::string& input) {
            static Scene::ObjectMap map;
            static std::vector<std::unique_ptr<Object>> objects;
            if (objects.empty())
            {
                for (const std::string& name : g_ListNames)
                {
                    objects.emplace_back(new GeomObject(name.c_str()));
                    map[name] = objects.back().get();
                }
            }
            size_t count = 0;
            for (SceneGeomObjectIterator it(SceneObjectRange(&map, input)); !it.AtEnd(); it.Advance())
                ++count;
        }});

    // The playlist: lines naming files, folders, missing and odd paths.
    parsers.push_back({"playlist", 0.3,
        [] {
            CreateDirectoryA("fuzz-folder", nullptr);
            WriteFile("fuzz-track.ogg", ReadFile("FuzzKnocking.ogg"));
            return std::vector<std::string>{"fuzz-track.ogg\nfuzz-folder\nmissing.ogg\n\n# comment\nfuzz-folder\\\\\n",
                "fuzz-folder\\fuzz-track.ogg\r\nfuzz-track.ogg\n"};
        },
        Mutated, [](const std::string& input) {
            TextLineList list;
            list.AddExistingFiles("", input);
            for (int i = 0; i < list.GetCount() && i < 4; ++i)
            {
                COggSoundRead reader;
                if (SUCCEEDED(reader.Open(0, list.GetLine(i).c_str())))
                    ReadLikeALoop(reader);
            }
        }});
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
    double shares = 0.0;
    for (const TParser& each : g_Parsers)
        shares += each.share;
    const double seconds =
        (g_Options.seconds > 0.0 ? g_Options.seconds : DefaultTotalSeconds / shares) * parser.share;
    const ULONGLONG start = GetTickCount64();
    long long count = 0;
    const bool replaying = g_Options.replay >= 0;
    for (long long i = 0;; ++i)
    {
        if (replaying ? i > g_Options.replay : double(GetTickCount64() - start) > seconds * 1000.0)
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
    printf("ParserFuzz: %-14s seed %u, %lld inputs in %.1f s\n", parser.name, g_Options.seed, count,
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

INSTANTIATE_TEST_SUITE_P(Parsers, ParserFuzz, testing::Range(size_t(0), g_Parsers.size()),
    [](const testing::TestParamInfo<size_t>& info) { return std::string(g_Parsers[info.param].name); });
} // namespace

int main(int argc, char** argv)
{
    g_Parsers = Parsers(g_World); // before the tests are named after them
    EnableTestingTimer(); // generated packs set the clock themselves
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
    // The music stream sizes its ring on the sound device when there is one.
    if (FAILED(InitDirectSound(GetDesktopWindow())))
        fprintf(stderr, "ParserFuzz: no sound device; the music stream stops at its reader\n");
    const int result = RUN_ALL_TESTS();
    ReleaseDirectSound();
    g_World.Stop();
    return result;
}
