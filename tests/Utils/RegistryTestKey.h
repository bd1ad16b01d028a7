#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

// A registry key under HKEY_LOCAL_MACHINE that belongs to one test of one
// process, removed with everything below it at the end of the test.
class RegistryTestKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_strKey = std::string("Software\\Dovenmere Tests\\") + info->test_suite_name() + "." + info->name() + "." +
                   std::to_string(GetCurrentProcessId());
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_strKey.c_str());
    }

    void TearDown() override { RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_strKey.c_str()); }

    std::string Path(const std::string& subKey) const { return subKey.empty() ? m_strKey : m_strKey + "\\" + subKey; }

    // Stores a raw value of any type, as another program would.
    void WriteRaw(const std::string& subKey, const char* name, DWORD type, const void* data, DWORD size) const
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, Path(subKey).c_str(), 0, nullptr, 0,
                                                 KEY_SET_VALUE, nullptr, &key, nullptr));
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size));
        RegCloseKey(key);
    }

    void WriteRawString(const std::string& subKey, const char* name, const std::string& text) const
    {
        WriteRaw(subKey, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
    }

    // The stored text, or "<missing>".
    std::string ReadRawString(const std::string& subKey, const char* name) const
    {
        char data[4096];
        DWORD size = sizeof(data);
        DWORD type = 0;
        if (RegGetValueA(HKEY_LOCAL_MACHINE, Path(subKey).c_str(), name, RRF_RT_ANY, &type, data, &size) !=
                ERROR_SUCCESS ||
            type != REG_SZ)
            return "<missing>";
        return std::string(data, strnlen(data, size));
    }

    bool KeyExists(const std::string& subKey) const
    {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Path(subKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

    std::string m_strKey;
};
