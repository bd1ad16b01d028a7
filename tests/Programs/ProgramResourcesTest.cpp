// The application manifest and the icon of both built programs, read from their files as Windows
// reads them: the activation context Windows makes from the manifest at the program's start, and
// the icon group that LoadImage picks its sizes from.
#include <gtest/gtest.h>

#include <Engine/SystemHelpers.h>

#include "IconSize.h"

#include <windows.h>

#include <set>
#include <string>

namespace
{
struct TProgram
{
    const char* m_File;
    WORD m_nIcon;
};
const TProgram Programs[] = {{"Dovenmere 3D Screensaver.exe", 100}, {"Dovenmere 3D Screensaver.scr", 100}};

// The programs' folder beside the tests' (build/bin).
std::wstring ProgramPath(const char* file)
{
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path = module;
    path = path.substr(0, path.find_last_of(L"\\/"));
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"bin\\";
    for (const char* c = file; *c; ++c)
        path += static_cast<wchar_t>(*c);
    return path;
}

// A program's file loaded for its resources only.
struct CResourceFile
{
    explicit CResourceFile(const std::wstring& path)
        : m_hModule(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
    }
    ~CResourceFile()
    {
        if (m_hModule)
            FreeLibrary(m_hModule);
    }
    std::string Resource(LPCWSTR type, LPCWSTR name) const
    {
        HRSRC found = m_hModule ? FindResourceW(m_hModule, name, type) : nullptr;
        HGLOBAL loaded = found ? LoadResource(m_hModule, found) : nullptr;
        const char* data = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
        return data ? std::string(data, SizeofResource(m_hModule, found)) : std::string();
    }
    HMODULE m_hModule;
};

std::wstring Setting(HANDLE context, const wchar_t* nameSpace, const wchar_t* name)
{
    wchar_t value[128] = {};
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, context, nameSpace, name, value, 128, &written))
        return L"(none: " + std::to_wstring(GetLastError()) + L")";
    return value;
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}
} // namespace

// Windows 8.1 and later run a program per-monitor aware when its manifest says so: version 2 where
// Windows 10 has it, per-monitor before, and "true/pm" for Windows 8.1. Nothing else in the manifest
// changes how the system treats the program.
TEST(ProgramResources, BothProgramsDeclarePerMonitorDpiAwareness)
{
    for (const TProgram& program : Programs)
    {
        SCOPED_TRACE(program.m_File);
        const std::wstring path = ProgramPath(program.m_File);
        CResourceFile file(path);
        ASSERT_NE(nullptr, file.m_hModule) << Narrow(path);
        const std::string manifest = file.Resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
        ASSERT_FALSE(manifest.empty()) << "no manifest resource (type 24, id 1)";
        for (const char* entry : {"supportedOS", "dependency", "requestedExecutionLevel"})
            EXPECT_EQ(std::string::npos, manifest.find(entry)) << entry;

        ACTCTXW request = {};
        request.cbSize = sizeof(request);
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = path.c_str();
        request.lpResourceName = MAKEINTRESOURCEW(1);
        HANDLE context = CreateActCtxW(&request);
        ASSERT_NE(INVALID_HANDLE_VALUE, context) << "the manifest does not parse: " << GetLastError();
        EXPECT_EQ("PerMonitorV2, PerMonitor",
                  Narrow(Setting(context, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness")));
        EXPECT_EQ("true/pm", Narrow(Setting(context, nullptr, L"dpiAware")));
        ReleaseActCtx(context);
    }
}

// The icon holds each size that 100 to 200 % scaling asks for, so that none is stretched from
// another, and the programs load the size of the DPI they draw at.
TEST(ProgramResources, TheIconHoldsTheSizesOfEveryScale)
{
    for (const TProgram& program : Programs)
    {
        SCOPED_TRACE(program.m_File);
        CResourceFile file(ProgramPath(program.m_File));
        ASSERT_NE(nullptr, file.m_hModule);
        // GRPICONDIR: reserved, type, count; then 14 bytes an image: width, height (0 for 256), ...,
        // bit count at 6.
        const std::string group = file.Resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(program.m_nIcon));
        ASSERT_GE(group.size(), 6u);
        const unsigned count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
        ASSERT_EQ(group.size(), 6 + 14 * count);
        std::set<int> sizes;
        for (unsigned i = 0; i < count; ++i)
        {
            const char* entry = group.data() + 6 + 14 * i;
            const int width = static_cast<unsigned char>(entry[0]);
            EXPECT_EQ(width, static_cast<unsigned char>(entry[1]));
            EXPECT_EQ(32, static_cast<unsigned char>(entry[6]) | static_cast<unsigned char>(entry[7]) << 8);
            sizes.insert(width ? width : 256);
        }
        EXPECT_EQ((std::set<int>{16, 20, 24, 32, 48, 256}), sizes);

        const struct
        {
            UINT m_uDpi;
            bool m_bSmall;
            int m_nSize;
        } loads[] = {{96, true, 16}, {120, true, 20}, {144, true, 24}, {192, true, 32},
                     {96, false, 32}, {144, false, 48}};
        for (const auto& load : loads)
        {
            SCOPED_TRACE(std::to_string(load.m_uDpi) + (load.m_bSmall ? " dpi, small" : " dpi, large"));
            HICON icon = LoadIconForDpi(file.m_hModule, MAKEINTRESOURCEA(program.m_nIcon), load.m_bSmall, load.m_uDpi);
            ASSERT_NE(nullptr, icon);
            const SIZE size = IconSize(icon);
            DestroyIcon(icon);
            EXPECT_EQ(load.m_nSize, size.cx);
            EXPECT_EQ(load.m_nSize, size.cy);
        }
    }
}
