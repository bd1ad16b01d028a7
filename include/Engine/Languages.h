#pragma once

#include <windows.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

// The table of translated interface texts ("Languages.xml"). Keys are the
// English texts; each text block holds every key in every language.
class CLanguageTable
{
public:
    // Loads the file at path when it exists, otherwise the RT_RCDATA resource
    // of the program, then selects "en".
    CLanguageTable(const std::string& path, int resourceId);
    ~CLanguageTable();

    CLanguageTable(const CLanguageTable&) = delete;
    CLanguageTable& operator=(const CLanguageTable&) = delete;

    void LoadLanguages(const std::string& path, int resourceId);

    bool SelectLanguage(const std::string& tag);
    bool SelectTextBlock(const std::string& tag);

    std::string GetLanguageTag() const;
    std::string GetLanguageName() const;
    unsigned GetLanguageCodepage() const;

    // The translation in the current language's code page, or the key.
    std::string Translate(const std::string& key);
    bool TryTranslate(const std::string& key, std::string& out);
    // Translates the text of the window and of its direct children.
    void TranslateWindow(HWND window);
    // "translate me!" when the key is missing.
    std::wstring TranslateWide(const std::string& key) const;
    std::string TranslateToCodepage(const std::string& key) const;

private:
    void InitLanguages(const std::string& path, int resourceId);
    void TranslateWindowText(HWND window);

    std::list<std::unique_ptr<TiXmlDocument>> m_Documents;
    std::vector<TiXmlElement*> m_Languages;
    std::vector<TiXmlElement*> m_TextBlocks;
    int m_nCurrentLanguage; // -1: none
    int m_nCurrentBlock;    // -1: none
};

// Text in the system ANSI code page to UTF-8.
std::string AnsiToUtf8(const std::string& text);
// UTF-8 to the code page; missing characters become the default character.
std::string Utf8ToCodepage(const std::string& text, unsigned codepage);

// The program's table, defined by each program with its own resource id.
extern CLanguageTable g_Languages;
