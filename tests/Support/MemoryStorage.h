#pragma once

#include <Engine/BoundedRegex.h>
#include <Engine/Storage.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A storage of named texts held in the test, listed in the order added. It
// counts searches and keeps track of the files still open.
class CTestMemoryStorage : public Storage::IStorage
{
public:
    ~CTestMemoryStorage() override
    {
        for (Storage::IStorageFile* file : m_Open)
            delete file;
    }

    void Add(const std::string& name, const std::string& text, int64_t time = 0)
    {
        for (auto& file : m_Files)
        {
            if (file.first == name)
            {
                file.second = text;
                m_Times[name] = time;
                return;
            }
        }
        m_Files.push_back({name, text});
        m_Times[name] = time;
    }

    Storage::IStorageFile* OpenFile(const char* name) override
    {
        for (const auto& file : m_Files)
        {
            if (file.first == name)
            {
                auto* opened = new CFile(file.second, file.first);
                m_Open.push_back(opened);
                return opened;
            }
        }
        return nullptr;
    }

    void CloseFile(Storage::IStorageFile* file) override
    {
        for (size_t i = 0; i < m_Open.size(); ++i)
        {
            if (m_Open[i] == file)
            {
                m_Open.erase(m_Open.begin() + i);
                delete file;
                return;
            }
        }
    }

    bool FindFiles(const char* pattern, std::vector<std::string>* names = nullptr) override
    {
        m_Searches.push_back(pattern);
        const CBoundedRegex expression(pattern, CBoundedRegex::IgnoreCase);
        bool found = false;
        for (const auto& file : m_Files)
        {
            if (!expression.Match(file.first))
                continue;
            found = true;
            if (names)
                names->push_back(file.first);
        }
        return found;
    }

    int64_t GetFileTime(const char* name) override
    {
        auto found = m_Times.find(name);
        return found == m_Times.end() ? 0 : found->second;
    }

    size_t OpenCount() const { return m_Open.size(); }
    const std::vector<std::string>& Searches() const { return m_Searches; }

private:
    struct CText
    {
        std::string m_Text;
    };
    // Reads its own copy, so a text replaced while open stays readable.
    struct CFile : private CText, public Storage::CMemoryFile
    {
        CFile(const std::string& text, const std::string& name)
            : CText{text}
            , Storage::CMemoryFile(reinterpret_cast<const uint8_t*>(m_Text.data()), uint32_t(m_Text.size()), name)
        {
        }
    };

    std::vector<std::pair<std::string, std::string>> m_Files;
    std::map<std::string, int64_t> m_Times;
    std::vector<Storage::IStorageFile*> m_Open;
    std::vector<std::string> m_Searches;
};
