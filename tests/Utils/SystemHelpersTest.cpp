/*
 * Exercises the registry, file, process and machine helpers against the live system. In the
 * registry fixtures, values are planted with WriteRaw and WriteRawString under whichever root each
 * call names, and CRefusedWrites makes the roots it lists refuse writes for its lifetime. That
 * lets ReadRegistryString and WriteRegistryString be checked for how they move between the machine
 * root and the user root. Other tests cover IsProductMachineKey's key matching, GetFileSize, and
 * LaunchProgram both directly and through the shell. Temporary files carry the process id, so
 * separate processes never share them.
 */
#include "Engine/SystemHelpers.h"

#include "RefusedWrites.h"
#include "RegistryTestKey.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
std::string TempFile(const std::string& name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + name + std::to_string(GetCurrentProcessId());
}

// A program's start under Wine on a busy machine can take many seconds: two minutes guard a hang only.
bool WaitForFile(const std::string& name)
{
    const DWORD start = GetTickCount();
    // The unsigned subtraction keeps the elapsed time right even if GetTickCount wraps during the
    // wait.
    while (GetTickCount() - start < 120000)
    {
        if (GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        Sleep(50);
    }
    // One last look after the deadline, so a file that appeared during the final sleep still
    // counts.
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A full path to cmd.exe in the system folder, so the launch does not depend on the search path.
std::string CommandPath()
{
    char folder[MAX_PATH];
    GetSystemDirectoryA(folder, MAX_PATH);
    return std::string(folder) + "\\cmd.exe";
}
}

using SystemRegistryTest = RegistryTestKey;

TEST_F(SystemRegistryTest, StringRoundTrip)
{
    ASSERT_EQ(S_OK, WriteRegistryString(HKEY_LOCAL_MACHINE, m_strKey.c_str(), "Text", "hello world", true));
    std::string text = "old";
    // The same value must be found whether the last argument is true or false.
    EXPECT_EQ(S_OK, ReadRegistryString(HKEY_LOCAL_MACHINE, m_strKey.c_str(), "Text", text, true));
    EXPECT_EQ("hello world", text);
    EXPECT_EQ(S_OK, ReadRegistryString(HKEY_LOCAL_MACHINE, m_strKey.c_str(), "Text", text, false));
    EXPECT_EQ("hello world", text);

    // A 5000-character value checks that a long value is read back whole.
    std::string longText(5000, 'z');
    ASSERT_EQ(S_OK, WriteRegistryString(HKEY_LOCAL_MACHINE, m_strKey.c_str(), "Long", longText, false));
    EXPECT_EQ(S_OK, ReadRegistryString(HKEY_LOCAL_MACHINE, m_strKey.c_str(), "Long", text, false));
    EXPECT_EQ(longText, text);
}

TEST_F(SystemRegistryTest, ReadStringFailuresLeaveTextUnchanged)
{
    DWORD number = 5;
    WriteRaw("", "Number", REG_DWORD, &number, sizeof(number));
    // A size of 0 stores a REG_SZ value with no data at all, not even a terminating zero.
    WriteRaw("", "Empty", REG_SZ, "", 0);
    const char withZero[] = "before\0after";
    // sizeof counts both the embedded zero and the final one, so the stored data holds text after
    // the first terminator.
    WriteRaw("", "WithZero", REG_SZ, withZero, sizeof(withZero));

    struct Case
    {
        const char* subKey;
        const char* name;
        HRESULT result;
        const char* text;
    };
    // A wrong type, a missing value and a missing key all fail and leave the text alone. An empty
    // value succeeds yet still leaves it unchanged, and data with an embedded zero is read only up
    // to that zero, giving "before".
    const Case cases[] = {
        {"", "Number", E_FAIL, "unchanged"},
        {"", "Missing", E_FAIL, "unchanged"},
        {"Missing", "Number", E_FAIL, "unchanged"},
        {"", "Empty", S_OK, "unchanged"},
        {"", "WithZero", S_OK, "before"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string text = "unchanged";
        EXPECT_EQ(c.result, ReadRegistryString(HKEY_LOCAL_MACHINE, Path(c.subKey).c_str(), c.name, text, true));
        EXPECT_EQ(c.text, text);
    }
}

TEST_F(SystemRegistryTest, ReadDword)
{
    DWORD number = 0x12345678;
    WriteRaw("", "Number", REG_DWORD, &number, sizeof(number));
    // A REG_SZ "1" must not be taken as a number.
    WriteRawString("", "Text", "1");
    // Seeding 7 shows that none of the three failing reads below writes to value; this is checked
    // once, at the end.
    DWORD value = 7;
    EXPECT_EQ(S_OK, ReadRegistryDword(m_strKey.c_str(), "Number", &value));
    EXPECT_EQ(0x12345678u, value);
    value = 7;
    EXPECT_EQ(E_FAIL, ReadRegistryDword(m_strKey.c_str(), "Text", &value));
    EXPECT_EQ(E_FAIL, ReadRegistryDword(m_strKey.c_str(), "Missing", &value));
    EXPECT_EQ(E_FAIL, ReadRegistryDword((m_strKey + "\\Missing").c_str(), "Number", &value));
    EXPECT_EQ(7u, value);
}

using ProductRegistryTest = ProductTestKey;

// An administrator's value under the machine's key counts until the user has a copy of it; keys
// outside the product's are read as given.
TEST_F(ProductRegistryTest, ReadingGivesTheUsersCopyFirstAndTheMachineValueWhereTheUserHasNone)
{
    WriteRawString("", "Admin", "machine");
    WriteRawString("", "Both", "machine");
    WriteRawString("", "Both", "user", HKEY_CURRENT_USER);
    WriteRawString("Sub", "Deep", "user below", HKEY_CURRENT_USER);
    DWORD number = 1;
    WriteRawString("", "NotText", "machine");
    // The user copy has the same name but type REG_DWORD, so it is passed over and the machine's
    // text is read.
    WriteRaw("", "NotText", REG_DWORD, &number, sizeof(number), HKEY_CURRENT_USER);
    // A key outside the product's, named after the last part of the fixture's key so that it is
    // unique to this run.
    const std::string other = "Software\\Dovenmere Tests\\" + m_strKey.substr(m_strKey.rfind('\\') + 1);
    // The byte counts 8 and 5 include the terminating zero of "machine" and "user".
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueA(HKEY_LOCAL_MACHINE, other.c_str(), "Value", REG_SZ, "machine", 8));
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueA(HKEY_CURRENT_USER, other.c_str(), "Value", REG_SZ, "user", 5));

    const struct
    {
        std::string key;
        const char* name;
        HRESULT result;
        const char* text;
    } cases[] = {
        {m_strKey, "Admin", S_OK, "machine"},
        {m_strKey, "Both", S_OK, "user"},
        {Path("Sub"), "Deep", S_OK, "user below"},
        {m_strKey, "NotText", S_OK, "machine"},
        {m_strKey, "Missing", E_FAIL, "unchanged"},
        {other, "Value", S_OK, "machine"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string text = "unchanged";
        EXPECT_EQ(c.result, ReadRegistryString(HKEY_LOCAL_MACHINE, c.key.c_str(), c.name, text, true));
        EXPECT_EQ(c.text, text);
    }
    // These keys lie outside the fixture's, so they are removed here by hand.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, other.c_str());
    RegDeleteTreeA(HKEY_CURRENT_USER, other.c_str());
}

// Writing goes to the machine's key where allowed, else to the user's copy without an error; a user
// copy that exists is kept in step, so that what was written is what is read. It fails when both
// refuse, or when the existing user copy refuses while the machine's key takes the value.
TEST_F(ProductRegistryTest, WritingFallsBackToTheUsersCopyAndFailsWhenWhatIsReadStaysOld)
{
    const struct
    {
        // refused lists the roots that CRefusedWrites makes fail; machine and user are the raw
        // values read afterwards.
        const char* refused;
        bool userCopy;
        HRESULT result;
        const char* machine;
        const char* user;
    } cases[] = {
        {"", false, S_OK, "new", "<missing>"},
        {"", true, S_OK, "new", "new"},
        {"HKLM", false, S_OK, "old", "new"},
        {"HKLM", true, S_OK, "old", "new"},
        {"HKLM,HKCU", true, E_FAIL, "old", "old"},
        // The machine's key takes it, but the user's copy, read first, still holds the old value.
        {"HKCU", true, E_FAIL, "new", "old"},
        {"HKCU", false, S_OK, "new", "<missing>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.refused) + (c.userCopy ? " with a user copy" : ""));
        // Each case starts again from a key holding "old" at the machine root, plus a user copy of
        // "old" when userCopy is set.
        Remove();
        WriteRawString("", "Value", "old");
        if (c.userCopy)
            WriteRawString("", "Value", "old", HKEY_CURRENT_USER);
        {
            // Scoped so that the refusal ends before the raw reads check what each root holds.
            CRefusedWrites refused(c.refused);
            EXPECT_EQ(c.result, WriteRegistryString(HKEY_LOCAL_MACHINE, m_strKey.c_str(), "Value", "new", true));
        }
        EXPECT_EQ(c.machine, ReadRawString("", "Value"));
        EXPECT_EQ(c.user, ReadRawString("", "Value", HKEY_CURRENT_USER));
        std::string text;
        EXPECT_EQ(S_OK, ReadRegistryString(HKEY_LOCAL_MACHINE, m_strKey.c_str(), "Value", text, true));
        // The final read through the helper shows that success means readers see "new", and
        // failure means they still see "old".
        EXPECT_EQ(c.result == S_OK ? "new" : "old", text);
    }
}

// The product's keys are "Software\Quillfern" and the keys below it, under the machine's root only,
// in any letter case; a key whose name only begins the same is another product's.
TEST(ProductKeys, OnlyTheProductKeyAndItsSubKeysUnderTheMachineRoot)
{
    const struct
    {
        HKEY root;
        const char* subKey;
        bool product;
    } cases[] = {
        {HKEY_LOCAL_MACHINE, "Software\\Quillfern", true},
        {HKEY_LOCAL_MACHINE, "Software\\Quillfern\\Dovenmere 3D Screensaver", true},
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\quillfern\\Saved Desktop", true},
        {HKEY_LOCAL_MACHINE, "Software\\QuillfernOther", false},
        {HKEY_LOCAL_MACHINE, "Software\\QuillfernOther\\Dovenmere 3D Screensaver", false},
        {HKEY_LOCAL_MACHINE, "Software\\Quill", false},
        {HKEY_LOCAL_MACHINE, "Software", false},
        {HKEY_LOCAL_MACHINE, nullptr, false},
        {HKEY_CURRENT_USER, "Software\\Quillfern", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.subKey ? c.subKey : "(null)");
        EXPECT_EQ(c.product, IsProductMachineKey(c.root, c.subKey));
    }
}

TEST(SystemHelpersTest, SixtyFourBitProcessIsNotWow64)
{
    // The test process is expected to be 64-bit, so IsWow64 must report false.
    EXPECT_FALSE(IsWow64());
}

TEST(SystemHelpersTest, CpuFrequencyIsPlausible)
{
    int mhz = GetCpuFrequency();
    // The bounds of 100 and 20000 MHz only catch a reading far out of range, such as zero.
    EXPECT_GT(mhz, 100);
    EXPECT_LT(mhz, 20000);
}

TEST(SystemHelpersTest, FileSize)
{
    std::string name = TempFile("FileSize");
    FILE* file = fopen(name.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    fwrite("0123456789", 1, 10, file);
    fclose(file);
    bool opened = false;
    // The file was just written with 10 bytes. After it is deleted, both forms of the call return
    // 0 and opened turns false.
    EXPECT_EQ(10, GetFileSize(name.c_str(), &opened));
    EXPECT_TRUE(opened);
    DeleteFileA(name.c_str());
    EXPECT_EQ(0, GetFileSize(name.c_str(), &opened));
    EXPECT_FALSE(opened);
    EXPECT_EQ(0, GetFileSize(name.c_str()));
}

TEST(SystemHelpersTest, WineUserIsAdministrator)
{
    // Expects the account that runs the tests to have administrator rights.
    EXPECT_TRUE(IsUserAdmin());
}

// The secure-screen-saver flag without the helper library installed falls
// back to the normal start, both through CreateProcess and the shell.
TEST(SystemHelpersTest, LaunchProgramStartsWithoutHelperLibrary)
{
    std::string secure;
    // The user's ScreenSaverIsSecure value is saved here and restored, or deleted, at the end,
    // because the test sets it to "1".
    bool hadSecure = SUCCEEDED(
        ReadRegistryString(HKEY_CURRENT_USER, "Control Panel\\Desktop", "ScreenSaverIsSecure", secure, false));
    ASSERT_EQ(S_OK, WriteRegistryString(HKEY_CURRENT_USER, "Control Panel\\Desktop", "ScreenSaverIsSecure", "1", false));

    std::string direct = TempFile("LaunchDirect");
    std::string shell = TempFile("LaunchShell");
    DeleteFileA(direct.c_str());
    DeleteFileA(shell.c_str());
    // For the direct launch, the command line begins with the program name; for the shell launch
    // it holds the arguments only. Each run writes a file through cmd's redirection, and that file
    // appearing proves the program started.
    EXPECT_TRUE(LaunchProgram(CommandPath(), "cmd.exe /c echo started>\"" + direct + "\"", false));
    EXPECT_TRUE(WaitForFile(direct));
    EXPECT_TRUE(LaunchProgram(CommandPath(), "/c echo started>\"" + shell + "\"", true));
    EXPECT_TRUE(WaitForFile(shell));
    // A program that does not exist must fail on both paths.
    EXPECT_FALSE(LaunchProgram("C:\\no\\such\\program.exe", "", false));
    EXPECT_FALSE(LaunchProgram("C:\\no\\such\\program.exe", "", true));

    if (hadSecure)
        WriteRegistryString(HKEY_CURRENT_USER, "Control Panel\\Desktop", "ScreenSaverIsSecure", secure, false);
    else
        RegDeleteKeyValueA(HKEY_CURRENT_USER, "Control Panel\\Desktop", "ScreenSaverIsSecure");
    Sleep(200); // let cmd close the files before they go
    DeleteFileA(direct.c_str());
    DeleteFileA(shell.c_str());
}
