// A stand-in for the optional outside audio library, built by the tests: it
// keeps its streams in memory, plays nothing and records every call. Built
// once with every entry point and once without BASS_ChannelGetLength.
#include <windows.h>

#include <cstring>
#include <map>
#include <string>

namespace
{
struct Stream
{
    std::string name;
    bool active = false;
    bool loop = false;
    int polls = 0;
};
// Open streams by handle. Handles start at 100 and only grow, so a freed handle is never handed
// out again and 0 stays free as the failure value.
std::map<DWORD, Stream> g_Streams;
DWORD g_NextStream = 100;
DWORD g_Volume = 10000;
// Last error, read by BASS_ErrorGetCode; a failure sets it and no later success clears it.
int g_Error = 0;
// Each call is written with a trailing ";", so a test can search for a whole entry such as "Init
// -1 44100 0;".
std::string g_Calls;

void Record(const std::string& call)
{
    g_Calls += call + ";";
}
}

extern "C" {
__declspec(dllexport) DWORD WINAPI BASS_GetVersion()
{
    return 0x02041100;
}
__declspec(dllexport) BOOL WINAPI BASS_Init(int device, DWORD frequency, DWORD flags, HWND, const GUID*)
{
    Record("Init " + std::to_string(device) + " " + std::to_string(frequency) + " " + std::to_string(flags));
    return TRUE;
}
__declspec(dllexport) BOOL WINAPI BASS_Free()
{
    Record("Free");
    return TRUE;
}
__declspec(dllexport) BOOL WINAPI BASS_SetConfig(DWORD option, DWORD value)
{
    // Only option 5 is kept, and FakeBass_Volume reports it; every other option is accepted and
    // dropped, and no config call is recorded.
    if (option == 5)
        g_Volume = value;
    return TRUE;
}
__declspec(dllexport) DWORD WINAPI BASS_GetConfig(DWORD option)
{
    return option == 5 ? g_Volume : 0;
}
// Memory: data that starts like an Ogg or RIFF file; files: names with "bass" in them.
__declspec(dllexport) DWORD WINAPI BASS_StreamCreateFile(BOOL memory, const void* file, unsigned long long,
                                                         unsigned long long length, DWORD)
{
    std::string name;
    if (memory)
    {
        const char* data = static_cast<const char*>(file);
        // The length test runs first, so memcmp never reads past data shorter than four bytes.
        if (length < 4 || (memcmp(data, "OggS", 4) != 0 && memcmp(data, "RIFF", 4) != 0))
        {
            g_Error = 41;
            return 0;
        }
        name = "memory";
    }
    else
    {
        name = static_cast<const char*>(file);
        // A file whose name lacks "bass" fails with error 2, which the tests expect the player to
        // log before it falls back to its own players.
        if (name.find("bass") == std::string::npos)
        {
            g_Error = 2;
            return 0;
        }
    }
    Record("Create " + name);
    // operator[] creates the entry with its defaults: not playing and not looping.
    g_Streams[g_NextStream].name = name;
    return g_NextStream++;
}
__declspec(dllexport) BOOL WINAPI BASS_StreamFree(DWORD stream)
{
    Record("Free " + std::to_string(stream));
    // The free is recorded even for an unknown handle, which then returns FALSE.
    return g_Streams.erase(stream) != 0;
}
// A stream plays for three polls, or for ever when looping; names with "silent" never play.
__declspec(dllexport) BOOL WINAPI BASS_ChannelPlay(DWORD stream, BOOL restart)
{
    auto found = g_Streams.find(stream);
    // Only a call that restarts plays; one with restart FALSE fails without being recorded.
    if (found == g_Streams.end() || !restart)
        return FALSE;
    // The play is recorded before the "silent" test, so a stream that never plays still leaves one
    // Play entry, which the tests count.
    Record("Play " + found->second.name + (found->second.loop ? " looped" : ""));
    if (found->second.name.find("silent") != std::string::npos)
    {
        g_Error = 37;
        return FALSE;
    }
    found->second.active = true;
    found->second.polls = 3;
    return TRUE;
}
__declspec(dllexport) BOOL WINAPI BASS_ChannelStop(DWORD stream)
{
    auto found = g_Streams.find(stream);
    if (found == g_Streams.end())
        return FALSE;
    Record("Stop " + found->second.name);
    found->second.active = false;
    return TRUE;
}
__declspec(dllexport) int WINAPI BASS_ErrorGetCode()
{
    return g_Error;
}
__declspec(dllexport) DWORD WINAPI BASS_ChannelIsActive(DWORD stream)
{
    auto found = g_Streams.find(stream);
    if (found == g_Streams.end() || !found->second.active)
        return 0;
    // A stream that does not loop counts down on each check that finds it playing. From 3 polls
    // the third check still answers 1 but clears the active flag, so the fourth answers 0.
    if (!found->second.loop && --found->second.polls <= 0)
        found->second.active = false;
    return 1;
}
__declspec(dllexport) DWORD WINAPI BASS_ChannelFlags(DWORD stream, DWORD flags, DWORD mask)
{
    auto found = g_Streams.find(stream);
    if (found == g_Streams.end())
        return static_cast<DWORD>(-1);
    // Only bit 4 of the mask changes the loop state; the return reports it either way, and an
    // unknown handle gives -1.
    if (mask & 4)
        found->second.loop = (flags & 4) != 0;
    return found->second.loop ? 4 : 0;
}
__declspec(dllexport) DWORD WINAPI BASS_PluginLoad(const char*, DWORD)
{
    // Every plugin fails with error 2, which the tests expect logged for each plugin the player
    // tries.
    g_Error = 2;
    return 0;
}
__declspec(dllexport) unsigned long long WINAPI BASS_ChannelGetPosition(DWORD, DWORD)
{
    return 0;
}
__declspec(dllexport) double WINAPI BASS_ChannelBytes2Seconds(DWORD, unsigned long long)
{
    return 0.0;
}
#ifndef FAKE_BASS_PARTIAL
// Left out when FAKE_BASS_PARTIAL is defined; the tests then expect the player to refuse the
// library.
__declspec(dllexport) unsigned long long WINAPI BASS_ChannelGetLength(DWORD, DWORD)
{
    return 0;
}
#endif

// For the tests: every call so far, and the global stream volume.
__declspec(dllexport) const char* FakeBass_Calls()
{
    // The pointer points into g_Calls and is valid only until the next recorded call.
    return g_Calls.c_str();
}
__declspec(dllexport) DWORD FakeBass_Volume()
{
    return g_Volume;
}
}
