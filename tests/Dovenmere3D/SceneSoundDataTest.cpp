// The scene program's sounds and music track as its resources: every sound the scene looks up
// is there under its id, and each decodes with libvorbis to the length the synthesis tool
// meant, stays below full scale and joins its end to its start without a click.
#include <windows.h>

#include <vorbis/vorbisfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// One line of the tool's list: what it meant each file to be.
struct ListedSound
{
    DWORD id = 0;
    std::string name;
    long rate = 0;
    int channels = 0;
    long long frames = 0;
    bool loops = false;
};

bool FindData(LPCSTR name, const unsigned char*& data, size_t& size)
{
    HRSRC info = FindResourceA(nullptr, name, MAKEINTRESOURCEA(10));
    if (!info)
        return false;
    HGLOBAL handle = LoadResource(nullptr, info);
    data = handle ? static_cast<const unsigned char*>(LockResource(handle)) : nullptr;
    size = SizeofResource(nullptr, info);
    return data != nullptr;
}

std::vector<ListedSound> ReadList()
{
    std::vector<ListedSound> list;
    const unsigned char* data = nullptr;
    size_t size = 0;
    if (!FindData("SOUNDS.TXT", data, size))
        return list;
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    ListedSound sound;
    int loops = 0;
    while (text >> sound.id >> sound.name >> sound.rate >> sound.channels >> sound.frames >> loops)
    {
        sound.loops = loops != 0;
        list.push_back(sound);
    }
    return list;
}

// libvorbisfile over a resource in memory.
struct MemoryFile
{
    const unsigned char* data;
    size_t size;
    size_t position;
};

size_t ReadMemory(void* buffer, size_t size, size_t count, void* source)
{
    MemoryFile* file = static_cast<MemoryFile*>(source);
    const size_t bytes = std::min(size * count, file->size - file->position);
    std::memcpy(buffer, file->data + file->position, bytes);
    file->position += bytes;
    return size ? bytes / size : 0;
}

int SeekMemory(void* source, ogg_int64_t offset, int whence)
{
    MemoryFile* file = static_cast<MemoryFile*>(source);
    ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? ogg_int64_t(file->position) : ogg_int64_t(file->size);
    if (base + offset < 0 || base + offset > ogg_int64_t(file->size))
        return -1;
    file->position = static_cast<size_t>(base + offset);
    return 0;
}

long TellMemory(void* source) { return static_cast<long>(static_cast<MemoryFile*>(source)->position); }

struct Decoded
{
    long rate = 0;
    int channels = 0;
    long long total = 0; // frames the stream says it holds
    std::vector<int16_t> pcm; // interleaved frames as decoded
};

bool Decode(DWORD id, Decoded& out)
{
    MemoryFile file = {nullptr, 0, 0};
    if (!FindData(MAKEINTRESOURCEA(id), file.data, file.size))
        return false;
    OggVorbis_File vf;
    ov_callbacks callbacks = {ReadMemory, SeekMemory, nullptr, TellMemory};
    if (ov_open_callbacks(&file, &vf, nullptr, 0, callbacks) != 0)
        return false;
    const vorbis_info* info = ov_info(&vf, -1);
    out.rate = info->rate;
    out.channels = info->channels;
    out.total = ov_pcm_total(&vf, -1);
    char buffer[8192];
    int section = 0;
    bool ok = true;
    for (;;)
    {
        const long got = ov_read(&vf, buffer, sizeof(buffer), 0, 2, 1, &section);
        if (got == 0)
            break;
        if (got < 0)
        {
            ok = false;
            break;
        }
        const size_t at = out.pcm.size();
        out.pcm.resize(at + static_cast<size_t>(got) / 2);
        std::memcpy(out.pcm.data() + at, buffer, static_cast<size_t>(got));
    }
    ov_clear(&vf);
    return ok;
}

// The step between neighbouring samples of one channel that 99 in 100 steps stay within.
int TypicalStep(const std::vector<int16_t>& pcm, int channels, int channel)
{
    std::vector<int> steps;
    for (size_t i = channel + channels; i < pcm.size(); i += channels)
        steps.push_back(std::abs(int(pcm[i]) - int(pcm[i - channels])));
    if (steps.empty())
        return 0;
    const size_t k = steps.size() * 99 / 100;
    std::nth_element(steps.begin(), steps.begin() + k, steps.end());
    return steps[k];
}
} // namespace

TEST(SceneSoundData, EverySoundTheSceneLooksUpIsAResourceUnderItsId)
{
    // The scene's sounds with their ids and file names, and the built-in music track.
    struct Case
    {
        DWORD id;
        const char* name;
        bool loops;
    };
    const Case cases[] = {
        {200, "music.ogg", true},          {201, "wind.ogg", true},           {223, "church01.ogg", true},
        {224, "bank01.ogg", true},         {225, "Post01.ogg", true},         {227, "school01.ogg", true},
        {228, "seashore01.ogg", true},     {215, "keys_dooropen.ogg", false}, {213, "door_open_01.ogg", false},
        {214, "door_close_01.ogg", false}, {212, "knocking_01.ogg", false},   {220, "dogs_1.ogg", false},
        {221, "dogs_3.ogg", false},        {222, "birds_01.ogg", false},
    };
    const std::vector<ListedSound> list = ReadList();
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), list.size()) << "the tool's list holds other sounds";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto listed = std::find_if(list.begin(), list.end(), [&](const ListedSound& s) { return s.id == c.id; });
        ASSERT_NE(list.end(), listed);
        EXPECT_EQ(c.name, listed->name);
        EXPECT_EQ(c.loops, listed->loops);
        const unsigned char* data = nullptr;
        size_t size = 0;
        ASSERT_TRUE(FindData(MAKEINTRESOURCEA(c.id), data, size));
        ASSERT_GT(size, 4u);
        EXPECT_EQ(0, std::memcmp(data, "OggS", 4));
    }
}

TEST(SceneSoundData, EverySoundDecodesToItsLengthBelowFullScaleAndLoopsWithoutAClick)
{
    const std::vector<ListedSound> list = ReadList();
    ASSERT_FALSE(list.empty());
    for (const ListedSound& sound : list)
    {
        SCOPED_TRACE(sound.name);
        Decoded decoded;
        ASSERT_TRUE(Decode(sound.id, decoded));
        EXPECT_EQ(sound.rate, decoded.rate);
        ASSERT_EQ(sound.channels, decoded.channels);
        EXPECT_EQ(sound.frames, decoded.total);
        ASSERT_EQ(static_cast<size_t>(sound.frames * sound.channels), decoded.pcm.size());

        int peak = 0;
        for (int16_t s : decoded.pcm)
            peak = std::max(peak, std::abs(int(s)));
        // Audible, and short of full scale by more than 1 dB, encoder overshoot included.
        EXPECT_GT(peak, 32768 / 10);
        EXPECT_LT(peak, 29200);

        const size_t last = decoded.pcm.size() - sound.channels;
        for (int c = 0; c < sound.channels; ++c)
        {
            SCOPED_TRACE(c);
            const int first = decoded.pcm[c];
            const int end = decoded.pcm[last + c];
            // Across the loop point the signal moves no more than between most neighbours inside it.
            EXPECT_LE(std::abs(end - first), std::max(TypicalStep(decoded.pcm, sound.channels, c), 64));
            if (!sound.loops)
            {
                // A sound played a few times in a row starts and ends in silence.
                EXPECT_LE(std::abs(first), 330);
                EXPECT_LE(std::abs(end), 330);
            }
        }
    }
}
