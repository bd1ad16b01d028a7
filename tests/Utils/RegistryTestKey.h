#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

// A registry key under HKEY_LOCAL_MACHINE that belongs to one test of one
// process, removed with everything below it at the end of the test, together
// with a user's copy of it under HKEY_CURRENT_USER.
class RegistryTestKey : public ::testing::Test
{
protected:
    explicit RegistryTestKey(const char* parent = "Software\\Dovenmere Tests")
        : m_strParent(parent)
    {
    }

    void SetUp() override
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_strKey = m_strParent + "\\" + info->test_suite_name() + "." + info->name() + "." +
                   std::to_string(GetCurrentProcessId());
        Remove();
    }

    void TearDown() override
    {
        Remove();
        // The shared parent goes once no other test's key is left under it.
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
            RegDeleteKeyA(root, m_strParent.c_str());
    }

    void Remove() const
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_strKey.c_str());
        RegDeleteTreeA(HKEY_CURRENT_USER, m_strKey.c_str());
    }

    std::string Path(const std::string& subKey) const { return subKey.empty() ? m_strKey : m_strKey + "\\" + subKey; }

    // Stores a raw value of any type, as another program would.
    void WriteRaw(const std::string& subKey, const char* name, DWORD type, const void* data, DWORD size,
                  HKEY root = HKEY_LOCAL_MACHINE) const
    {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExA(root, Path(subKey).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr));
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size));
        RegCloseKey(key);
    }

    void WriteRawString(const std::string& subKey, const char* name, const std::string& text,
                        HKEY root = HKEY_LOCAL_MACHINE) const
    {
        WriteRaw(subKey, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1), root);
    }

    // The stored text, or "<missing>".
    std::string ReadRawString(const std::string& subKey, const char* name, HKEY root = HKEY_LOCAL_MACHINE) const
    {
        char data[4096];
        DWORD size = sizeof(data);
        DWORD type = 0;
        if (RegGetValueA(root, Path(subKey).c_str(), name, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            return "<missing>";
        return std::string(data, strnlen(data, size));
    }

    bool KeyExists(const std::string& subKey, HKEY root = HKEY_LOCAL_MACHINE) const
    {
        HKEY key;
        if (RegOpenKeyExA(root, Path(subKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

    std::string m_strParent;
    std::string m_strKey;
};

// A key among the product's own, under HKEY_LOCAL_MACHINE "Software\Quillfern", where each user may
// keep a copy of the values under HKEY_CURRENT_USER.
class ProductTestKey : public RegistryTestKey
{
protected:
    ProductTestKey()
        : RegistryTestKey("Software\\Quillfern\\Dovenmere Tests")
    {
    }
};
