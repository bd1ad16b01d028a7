/*
 * Loads a translation table from Languages.xml and looks up strings in it. The table is read from
 * the given file when it parses, and from an embedded resource otherwise. Language elements and
 * TextBlock elements are kept as raw pointers into the parsed document, which m_Documents keeps
 * alive. A lookup takes the Var whose Tag matches the key in the selected block, then its String
 * for the selected language tag. The UTF-8 text is then converted to the language's codepage or to
 * wide characters. InitLanguages must run before any lookup and selects "en" when it exists.
 */
#include "Engine/Languages.h"

#include "Engine/Log.h"
#include "Engine/XmlNesting.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace
{
const char* const DocumentName = "Languages.xml";
const wchar_t* const MissingWideText = L"translate me!";

bool ReadWholeFile(const std::string& path, std::string* text)
{
    // The file is read only for the nesting check; LoadFile below reads it again for parsing.
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char chunk[4096];
    size_t read;
    while ((read = fread(chunk, 1, sizeof(chunk), file)) > 0)
        text->append(chunk, read);
    fclose(file);
    return true;
}

// The parser recurses per level: a document nested deeper than any real one is not parsed.
bool IsNestingSane(const std::string& text, const std::string& name)
{
    if (XmlNestingDepth(text.data(), text.size()) <= MaxXmlNestingDepth)
        return true;
    PrintToLog(&g_Log, "Error: %s is nested deeper than %u levels and is not read\n", name.c_str(),
        static_cast<unsigned>(MaxXmlNestingDepth));
    return false;
}

std::string Attribute(const TiXmlElement* element, const char* name)
{
    const char* value = element->Attribute(name);
    return value ? value : "";
}

// Conversions are sized from the text itself, so no text is cut.
std::wstring ToWide(const std::string& text, unsigned codepage)
{
    if (text.empty())
        return std::wstring();
    int length = MultiByteToWideChar(codepage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(length, L'\0');
    MultiByteToWideChar(codepage, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string FromWide(const std::wstring& wide, unsigned codepage)
{
    if (wide.empty())
        return std::string();
    int length =
        WideCharToMultiByte(codepage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string text(length, '\0');
    WideCharToMultiByte(codepage, 0, wide.data(), static_cast<int>(wide.size()), &text[0], length, nullptr, nullptr);
    return text;
}
}

std::string AnsiToUtf8(const std::string& text)
{
    // ANSI is turned into UTF-16 and then UTF-8; a conversion that fails yields an empty string.
    return FromWide(ToWide(text, CP_ACP), CP_UTF8);
}

std::string Utf8ToCodepage(const std::string& text, unsigned codepage)
{
    return FromWide(ToWide(text, CP_UTF8), codepage);
}

CLanguageTable::CLanguageTable(const std::string& path, int resourceId)
    : m_nCurrentLanguage(-1)
    , m_nCurrentBlock(-1)
{
    InitLanguages(path, resourceId);
}

CLanguageTable::~CLanguageTable() = default;

void CLanguageTable::InitLanguages(const std::string& path, int resourceId)
{
    // All pointers are dropped together with the documents they point into, so none is left
    // dangling.
    m_Documents.clear();
    m_Languages.clear();
    m_TextBlocks.clear();
    m_nCurrentLanguage = -1;
    m_nCurrentBlock = -1;
    LoadLanguages(path, resourceId);
    // When no language has the tag "en", the first Language read stays selected.
    SelectLanguage("en");
}

void CLanguageTable::LoadLanguages(const std::string& path, int resourceId)
{
    std::unique_ptr<TiXmlDocument> document(new TiXmlDocument(DocumentName));
    m_nCurrentLanguage = -1;
    m_nCurrentBlock = -1;

    DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
    bool loaded = false;
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        std::string text;
        // Any failure here, whether reading, too deep or failing to parse, falls back to the
        // embedded resource with a fresh document.
        loaded = ReadWholeFile(path, &text) && IsNestingSane(text, path) &&
                 document->LoadFile(path, TIXML_ENCODING_UTF8);
    }
    if (!loaded)
    {
        document.reset(new TiXmlDocument(DocumentName));
        HMODULE module = GetModuleHandleA(nullptr);
        HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(resourceId), MAKEINTRESOURCEA(10)); // RT_RCDATA
        if (!resource)
            return;
        HGLOBAL handle = LoadResource(module, resource);
        DWORD size = SizeofResource(module, resource);
        const void* bytes = handle ? LockResource(handle) : nullptr;
        if (!bytes || size == 0)
        {
            if (handle)
                FreeResource(handle);
            return;
        }
        // The resource bytes are copied so that Parse gets a NUL-terminated string.
        std::string text(static_cast<const char*>(bytes), size);
        if (!IsNestingSane(text, DocumentName))
        {
            FreeResource(handle);
            return;
        }
        try
        {
            document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        }
        catch (...)
        {
            FreeResource(handle);
            return;
        }
        FreeResource(handle);
        if (document->Error())
            return;
    }

    // Without a Root/Languages/Language path nothing is stored, and the document is freed on
    // return because no pointer refers to it.
    TiXmlElement* root = document->FirstChildElement("Root");
    TiXmlElement* languages = root ? root->FirstChildElement("Languages") : nullptr;
    TiXmlElement* language = languages ? languages->FirstChildElement("Language") : nullptr;
    if (!language)
        return;
    for (; language; language = language->NextSiblingElement("Language"))
        m_Languages.push_back(language);
    m_nCurrentLanguage = 0;

    for (TiXmlElement* block = root->FirstChildElement("TextBlock"); block;
         block = block->NextSiblingElement("TextBlock"))
        m_TextBlocks.push_back(block);
    // -1 means there is no block, which makes every lookup fail until another load succeeds.
    m_nCurrentBlock = m_TextBlocks.empty() ? -1 : 0;

    // The document is kept only here, after the pointers into it have been taken.
    m_Documents.push_back(std::move(document));
}

bool CLanguageTable::SelectLanguage(const std::string& tag)
{
    // The first Language with a matching Tag wins; on no match the current selection is kept.
    for (size_t i = 0; i < m_Languages.size(); ++i)
    {
        if (Attribute(m_Languages[i], "Tag") == tag)
        {
            m_nCurrentLanguage = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

bool CLanguageTable::SelectTextBlock(const std::string& tag)
{
    for (size_t i = 0; i < m_TextBlocks.size(); ++i)
    {
        if (Attribute(m_TextBlocks[i], "Tag") == tag)
        {
            m_nCurrentBlock = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

std::string CLanguageTable::GetLanguageTag() const
{
    return m_nCurrentLanguage < 0 ? std::string() : Attribute(m_Languages[m_nCurrentLanguage], "Tag");
}

std::string CLanguageTable::GetLanguageName() const
{
    return m_nCurrentLanguage < 0 ? std::string() : Attribute(m_Languages[m_nCurrentLanguage], "Name");
}

unsigned CLanguageTable::GetLanguageCodepage() const
{
    if (m_nCurrentLanguage < 0)
        return 0;
    std::string codepage = Attribute(m_Languages[m_nCurrentLanguage], "Codepage");
    // A missing or non-numeric value gives 0, which the Windows conversions treat as the system
    // ANSI codepage; "1251" gives 1251.
    if (codepage.empty() || codepage[0] < '0' || codepage[0] > '9')
        return 0;
    return static_cast<unsigned>(strtoul(codepage.c_str(), nullptr, 10));
}

bool CLanguageTable::TryTranslate(const std::string& key, std::string& out)
{
    // The key is stored first, so every failure path hands back the key itself.
    out = key;
    if (m_nCurrentLanguage < 0 || m_nCurrentBlock < 0)
        return false;
    try
    {
        const std::string language = GetLanguageTag();
        // Tags in the XML are UTF-8, so the ANSI key is converted before comparing.
        const std::string utf8Key = AnsiToUtf8(key);
        for (const TiXmlElement* var = m_TextBlocks[m_nCurrentBlock]->FirstChildElement("Var"); var;
             var = var->NextSiblingElement("Var"))
        {
            if (Attribute(var, "Tag") != utf8Key)
                continue;
            // By language; of two strings with one language the later counts.
            std::map<std::string, const TiXmlElement*> strings;
            for (const TiXmlElement* text = var->FirstChildElement("String"); text;
                 text = text->NextSiblingElement("String"))
                strings[Attribute(text, "Lang")] = text;
            auto found = strings.find(language);
            // A Var with a matching Tag but no String in this language is skipped, and a later Var
            // with the same Tag may still match.
            if (found == strings.end())
                continue;
            out = Utf8ToCodepage(Attribute(found->second, "Text"), GetLanguageCodepage());
            return true;
        }
    }
    catch (...)
    {
        return false;
    }
    // Only reached when nothing matched; the early returns and exceptions above are not logged.
    PrintToLog(&g_Log, "Can't translate string \"%s\"\n", key.c_str());
    return false;
}

std::string CLanguageTable::Translate(const std::string& key)
{
    std::string result;
    TryTranslate(key, result);
    return result;
}

void CLanguageTable::TranslateWindowText(HWND window)
{
    int length = GetWindowTextLengthA(window);
    // One extra char is made room for the terminator that GetWindowTextA writes, and the resize
    // drops it again.
    std::string text(length > 0 ? length + 1 : 1, '\0');
    int copied = GetWindowTextA(window, &text[0], static_cast<int>(text.size()));
    text.resize(copied > 0 ? copied : 0);
    std::string translated;
    if (TryTranslate(text, translated))
        SetWindowTextA(window, translated.c_str());
}

void CLanguageTable::TranslateWindow(HWND window)
{
    TranslateWindowText(window);
    // Only the window and its direct children are translated; grandchildren are not visited.
    for (HWND child = GetTopWindow(window); child; child = GetWindow(child, GW_HWNDNEXT))
        TranslateWindowText(child);
}

std::wstring CLanguageTable::TranslateWide(const std::string& key) const
{
    if (m_nCurrentLanguage < 0 || m_nCurrentBlock < 0)
        return MissingWideText;
    const std::string language = GetLanguageTag();
    for (const TiXmlElement* var = m_TextBlocks[m_nCurrentBlock]->FirstChildElement("Var"); var;
         var = var->NextSiblingElement("Var"))
    {
        // Unlike TryTranslate, the key is compared as given, without conversion to UTF-8.
        if (Attribute(var, "Tag") != key)
            continue;
        for (const TiXmlElement* text = var->FirstChildElement("String"); text;
             text = text->NextSiblingElement("String"))
        {
            // Here the first String with the language wins, while TryTranslate takes the last one.
            if (Attribute(text, "Lang") == language)
                return ToWide(Attribute(text, "Text"), CP_UTF8);
        }
    }
    return MissingWideText;
}

std::string CLanguageTable::TranslateToCodepage(const std::string& key) const
{
    std::wstring wide = TranslateWide(key);
    // A missing key still yields the placeholder text, so an empty result comes only from an empty
    // Text or a failed conversion.
    if (wide.empty())
        return std::string();
    return FromWide(wide, GetLanguageCodepage());
}
