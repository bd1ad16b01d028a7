// Stands in for the scene program in the run-mode tests: writes its command
// line and working folder beside itself, stays a moment, then notes its end.
#include <windows.h>

#include <cstdio>
#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string folder = module;
    folder = folder.substr(0, folder.find_last_of('\\') + 1);
    char current[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, current);

    FILE* file = fopen((folder + "started.txt").c_str(), "w");
    if (!file)
        return 1;
    fprintf(file, "%s\n%s\n", GetCommandLineA(), current);
    fclose(file);
    Sleep(700);
    file = fopen((folder + "ended.txt").c_str(), "w");
    if (file)
        fclose(file);
    return 0;
}
