/*
 * Tests CLanguageTable. The table loads languages and blocks of texts from an XML file or, when no
 * file loads, from an embedded resource with the given id. It then translates keys into the
 * selected language within the selected block. The tests cover selection, fallbacks for missing
 * keys and missing tables, narrow, wide and code-page output, parsing details in a temporary file,
 * refusal of deeply nested documents, translation of window texts, and a consistency check of the
 * shipped resource itself. LogCapture shows what the table wrote to the global log while the
 * capture lived.
 */
#include "Engine/Languages.h"

#include "Engine/Log.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <windows.h>

#include <fstream>
#include <regex>

// The test program's own table, as each program defines one.
CLanguageTable g_Languages("", 111);

namespace
{
// The id of the shipped table. The tests also pass 112, 113 and 999, which load no table.
const int ShippedTable = 111;

size_t CountOccurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Each search restarts one past the last match, so overlapping matches are counted too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Lines that reach the log while the object lives.
class LogCapture
{
public:
    // Records how much the global log has written so far. Text then returns only what came after,
    // so a test can check the lines that one call produced.
    LogCapture()
        : m_nStart(g_Log.GetWrittenSize())
    {
    }
    std::string Text() const { return g_Log.GetTextSince(m_nStart); }

private:
    size_t m_nStart;
};

std::string WriteTempFile(const char* name, const std::string& content)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // The process id makes the name unique to the running test program.
    std::string path = std::string(folder) + name + std::to_string(GetCurrentProcessId()) + ".xml";
    // Binary mode writes the bytes as given, with no newline translation. The stream closes when
    // the function returns, so the file is complete before the caller loads it.
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

std::string ShippedDocument()
{
    // Type 10 is RT_RCDATA. An empty string comes back when the resource is missing.
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(ShippedTable), MAKEINTRESOURCEA(10));
    if (!resource)
        return std::string();
    HGLOBAL handle = LoadResource(nullptr, resource);
    // SizeofResource supplies the length, so the data need not end in a zero byte.
    return std::string(static_cast<const char*>(LockResource(handle)), SizeofResource(nullptr, resource));
}

// The printf conversions of a text, in order.
std::vector<std::string> Conversions(const std::string& text)
{
    // Matches flags, a width or *, a precision, a length modifier (including I64, I32 and I) and
    // the conversion letter. Because "%%" matches too, "Loading... %.1i%%" yields "%.1i" and then
    // "%%".
    static const std::regex conversion(R"(%[-+ #0]*(\d+|\*)?(\.(\d+|\*))?(hh|h|ll|l|L|z|j|t|I64|I32|I)?[diouxXeEfFgGaAcspn%])");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}
}

TEST(LanguagesTest, ShippedTableStartsInEnglish)
{
    // With an empty path the table comes straight from the resource, and English with code page
    // 1252 is selected at the start.
    CLanguageTable table("", ShippedTable);
    EXPECT_EQ("en", table.GetLanguageTag());
    EXPECT_EQ("English", table.GetLanguageName());
    EXPECT_EQ(1252u, table.GetLanguageCodepage());
    // The first block is current until one is chosen.
    EXPECT_EQ("Graphics quality: %s", table.Translate("Graphics quality: %s"));
    // Selecting a language is enough for the first block to translate.
    ASSERT_TRUE(table.SelectLanguage("de"));
    EXPECT_EQ("Grafikqualit\xE4t: %s", table.Translate("Graphics quality: %s"));

    // Selecting "ru" also switches the code page to 1251.
    ASSERT_TRUE(table.SelectLanguage("ru"));
    EXPECT_EQ("\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", table.GetLanguageName()); // as stored, in UTF-8
    EXPECT_EQ(1251u, table.GetLanguageCodepage());
}

TEST(LanguagesTest, TranslatesIntoTheSelectedLanguage)
{
    CLanguageTable table("", ShippedTable);
    ASSERT_TRUE(table.SelectTextBlock("Screensaver"));
    struct Case
    {
        const char* language;
        const char* key;
        const char* expected;
    };
    // Expected texts are bytes in each language's code page, not UTF-8. Keys may contain newlines
    // and printf conversions, and they are matched exactly.
    const Case cases[] = {
        {"en", "Error!", "Error!"},
        {"de", "Error!", "Fehler!"},
        {"de", "Not enough memory.", "Nicht gen\xFCgend Arbeitsspeicher."},
        {"fr", "Settings...", "Param\xE8tres..."},
        {"ru", "Error!", "\xCE\xF8\xE8\xE1\xEA\xE0!"},
        {"ru", "Loading... %.1i%%", "\xC7\xE0\xE3\xF0\xF3\xE7\xEA\xE0... %.1i%%"},
        {"de", "Could not find any compatible Direct3D devices.\nPlease refer to ",
         "Es wurde kein kompatibles Direct3D-Ger\xE4t gefunden.\nBitte lesen Sie "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.language) + ": " + c.key);
        ASSERT_TRUE(table.SelectLanguage(c.language));
        std::string out;
        // TryTranslate and Translate must agree on every row.
        EXPECT_TRUE(table.TryTranslate(c.key, out));
        EXPECT_EQ(c.expected, out);
        EXPECT_EQ(c.expected, table.Translate(c.key));
    }
}

TEST(LanguagesTest, MissingAndEmptyKeys)
{
    CLanguageTable table("", ShippedTable);
    ASSERT_TRUE(table.SelectTextBlock("Screensaver"));
    ASSERT_TRUE(table.SelectLanguage("de"));
    {
        LogCapture log;
        // An empty key comes back empty and writes no log line.
        EXPECT_EQ("", table.Translate(""));
        EXPECT_EQ("", log.Text());
    }
    {
        LogCapture log;
        std::string out;
        // For a missing key, TryTranslate returns false, still fills out with the key, and logs
        // one line quoting the key.
        EXPECT_FALSE(table.TryTranslate("No such text", out));
        EXPECT_EQ("No such text", out);
        EXPECT_EQ(1u, CountOccurrences(log.Text(), "Can't translate string \"No such text\"\n"));
        // Lookups search only the selected block. A key from the first block is therefore missing
        // here and logs a second line.
        EXPECT_EQ("Graphics quality: %s", table.Translate("Graphics quality: %s")); // other block's key
        EXPECT_EQ(2u, CountOccurrences(log.Text(), "Can't translate string"));
    }
}

TEST(LanguagesTest, UnknownTagsChangeNothing)
{
    CLanguageTable table("", ShippedTable);
    ASSERT_TRUE(table.SelectLanguage("fr"));
    ASSERT_TRUE(table.SelectTextBlock("Screensaver"));
    // Tags are matched case-sensitively. An unknown language or block leaves the previous
    // selection in force, so "fr" and "Screensaver" stay selected.
    EXPECT_FALSE(table.SelectLanguage("es"));
    EXPECT_FALSE(table.SelectLanguage("FR"));
    EXPECT_FALSE(table.SelectTextBlock("screensaver"));
    EXPECT_EQ("fr", table.GetLanguageTag());
    EXPECT_EQ("Quitter", table.Translate("Exit"));
}

TEST(LanguagesTest, WideTranslation)
{
    CLanguageTable table("", ShippedTable);
    ASSERT_TRUE(table.SelectTextBlock("Screensaver"));
    ASSERT_TRUE(table.SelectLanguage("ru"));
    // TranslateWide gives UTF-16, and TranslateToCodepage gives the same text as code page 1251
    // bytes.
    EXPECT_EQ(L"\x0412\x044B\x0445\x043E\x0434", table.TranslateWide("Exit"));
    EXPECT_EQ("\xC2\xFB\xF5\xEE\xE4", table.TranslateToCodepage("Exit"));
    {
        LogCapture log;
        // For a missing key both return the fixed text "translate me!" rather than the key, and
        // unlike Translate they log nothing.
        EXPECT_EQ(L"translate me!", table.TranslateWide("No such text"));
        EXPECT_EQ("translate me!", table.TranslateToCodepage("No such text"));
        EXPECT_EQ("", log.Text());
    }
    EXPECT_EQ(L"", table.TranslateWide(""));
    EXPECT_EQ("", table.TranslateToCodepage(""));
}

TEST(LanguagesTest, BrokenOrMissingTablesStayEmpty)
{
    // These ids load no table. The tag stays empty, the code page is 0 and no selection succeeds.
    // Lookups then fail without logging: Translate returns the key and TranslateWide returns the
    // fixed placeholder.
    for (int id : {112, 113, 999})
    {
        SCOPED_TRACE(id);
        CLanguageTable table("", id);
        EXPECT_EQ("", table.GetLanguageTag());
        EXPECT_EQ(0u, table.GetLanguageCodepage());
        EXPECT_FALSE(table.SelectLanguage("en"));
        EXPECT_FALSE(table.SelectTextBlock("Screensaver"));
        LogCapture log;
        std::string out;
        EXPECT_FALSE(table.TryTranslate("Error!", out));
        EXPECT_EQ("Error!", table.Translate("Error!"));
        EXPECT_EQ(L"translate me!", table.TranslateWide("Error!"));
        EXPECT_EQ("", log.Text());
    }
}

TEST(LanguagesTest, FileTableWithDuplicatesAndLongTexts)
{
    std::string longKey(1500, 'k');
    std::string longText;
    for (int i = 0; i < 3000; ++i)
        longText += "\xC3\xA9"; // e acute, 6000 bytes of UTF-8
    // The document starts with a UTF-8 byte order mark and has an unrelated element between the
    // languages and the block. The "Twice" entry carries two French strings, one key uses entities
    // for quotes and a newline, and the long key and text run to 1500 and 6000 bytes.
    std::string document = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<Root><Languages>"
                           "<Language Tag=\"en\" Codepage=\"1252\" Name=\"English\"/>"
                           "<Language Tag=\"fr\" Codepage=\"1252\" Name=\"Fran\xC3\xA7" "ais\"/>"
                           "</Languages>"
                           "<Other/>"
                           "<TextBlock Tag=\"Block\">"
                           "<Var Tag=\"Twice\"><String Lang=\"en\" Text=\"Twice\"/>"
                           "<String Lang=\"fr\" Text=\"first\"/><String Lang=\"fr\" Text=\"second\"/></Var>"
                           "<Var Tag=\"Quote &quot;q&quot;&#xa;\"><String Lang=\"en\" Text=\"x\"/>"
                           "<String Lang=\"fr\" Text=\"guillemet\"/></Var>"
                           "<Var Tag=\"" + longKey + "\"><String Lang=\"en\" Text=\"e\"/>"
                           "<String Lang=\"fr\" Text=\"" + longText + "\"/></Var>"
                           "<Var Tag=\"\"><String Lang=\"en\" Text=\"\"/><String Lang=\"fr\" Text=\"\"/></Var>"
                           "</TextBlock></Root>";
    std::string path = WriteTempFile("Languages", document);
    CLanguageTable table(path, 999);
    // The file is deleted right after construction, so every check below uses what the table has
    // already loaded.
    DeleteFileA(path.c_str());
    EXPECT_EQ("en", table.GetLanguageTag());
    ASSERT_TRUE(table.SelectLanguage("fr"));
    EXPECT_EQ("Fran\xC3\xA7" "ais", table.GetLanguageName()); // as stored, in UTF-8

    // With duplicate strings, the narrow lookup returns the later one and the wide lookup returns
    // the earlier one.
    EXPECT_EQ("second", table.Translate("Twice"));
    EXPECT_EQ(L"first", table.TranslateWide("Twice"));
    // The key is matched after entities are decoded: &quot; becomes a quote and &#xa; becomes a
    // newline.
    EXPECT_EQ("guillemet", table.Translate("Quote \"q\"\n"));
    // The 3000 two-byte UTF-8 characters become 3000 single bytes of 0xE9 in code page 1252, and
    // 3000 UTF-16 units, so nothing is cut at these lengths.
    EXPECT_EQ(std::string(3000, '\xE9'), table.Translate(longKey));
    EXPECT_EQ(std::wstring(3000, L'\xE9'), table.TranslateWide(longKey));
    EXPECT_EQ(std::string(3000, '\xE9'), table.TranslateToCodepage(longKey));
}

// Documents nested deeper than any real one never reach the recursive parser. Nesting hidden
// from a plain scan (a quoted comment opener or '>') still counts; nesting inside comments and
// CDATA does not.
TEST(LanguagesTest, DeeplyNestedDocumentsAreRefusedBeforeParsing)
{
    // Builds the given number of opening tags with no closing tags.
    auto nest = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += "<a>";
        return text;
    };
    const std::string languages =
        "<Languages><Language Tag=\"en\" Codepage=\"1252\" Name=\"English\"/></Languages>";
    const std::string valid = "<Root>" + languages + "</Root>";
    // Every refused row exceeds the 256-level limit: 20000 levels, or 300 levels after a
    // declaration and a DOCTYPE, which do not reset the count. The depth scan reads quoted
    // attribute values as values, so a quoted "<!--" or '>' neither opens a comment nor ends the
    // tag. Tags inside a comment or CDATA are not counted, and 20000 flat siblings stay two levels
    // deep.
    const struct
    {
        const char* name;
        std::string document;
        bool refused;
    } cases[] = {
        {"closed", "<Root>" + nest(20000) + std::string(20000 * 4, ' ') + "</Root>", true},
        {"unclosed", nest(20000), true},
        {"after a quoted comment opener", "<Root x=\"<!--\">" + nest(20000) + "-->", true},
        {"after a quoted '>'", "<Root x='>'>" + nest(20000), true},
        {"after a declaration", "<?xml version=\"1.0\"?><!DOCTYPE x>" + nest(300), true},
        {"inside a comment", "<!--" + nest(20000) + "-->" + valid, false},
        {"inside CDATA", "<Root><![CDATA[" + nest(20000) + "]]>" + languages + "</Root>", false},
        {"flat siblings", "<Root>" + languages + std::string() + [] {
             std::string flat;
             for (int i = 0; i < 20000; ++i)
                 flat += "<b/>";
             return flat;
         }() + "</Root>", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTempFile("Nested", c.document);
        LogCapture log;
        // Id 999 loads no resource, so "en" can come only from an accepted file.
        CLanguageTable table(path, 999);
        DeleteFileA(path.c_str());
        // A refusal logs exactly one line naming the limit.
        EXPECT_EQ(c.refused ? 1u : 0u, CountOccurrences(log.Text(), "is nested deeper than 256 levels"));
        EXPECT_EQ(c.refused ? "" : "en", table.GetLanguageTag());
    }

    // A refused file falls back to the resource like any file that does not load.
    const std::string path = WriteTempFile("Nested", "<Root>" + nest(5000));
    CLanguageTable table(path, ShippedTable);
    DeleteFileA(path.c_str());
    ASSERT_TRUE(table.SelectLanguage("de"));
    EXPECT_TRUE(table.SelectTextBlock("Screensaver"));
    // The German text comes from resource 111, so the fallback loaded after the refusal.
    EXPECT_EQ("Beenden", table.Translate("Exit"));
}

TEST(LanguagesTest, MissingFileFallsBackToResource)
{
    // A path that does not exist falls back to the resource just as a refused file does.
    CLanguageTable table("C:\\no\\such\\Languages.xml", ShippedTable);
    ASSERT_TRUE(table.SelectTextBlock("Screensaver"));
    ASSERT_TRUE(table.SelectLanguage("de"));
    EXPECT_EQ("Beenden", table.Translate("Exit"));
}

TEST(LanguagesTest, TranslateWindowReachesDirectChildrenOnly)
{
    CLanguageTable table("", ShippedTable);
    ASSERT_TRUE(table.SelectTextBlock("Screensaver"));
    ASSERT_TRUE(table.SelectLanguage("de"));

    // A parent popup, three direct children and one grandchild under first. None is visible, since
    // WS_VISIBLE is not set.
    HWND dialog = CreateWindowExA(0, "STATIC", "Error!", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, dialog);
    HWND first = CreateWindowExA(0, "STATIC", "Stop", WS_CHILD, 0, 0, 50, 20, dialog, nullptr, nullptr, nullptr);
    HWND second = CreateWindowExA(0, "BUTTON", "Exit", WS_CHILD, 0, 20, 50, 20, dialog, nullptr, nullptr, nullptr);
    HWND unknown = CreateWindowExA(0, "STATIC", "Unknown text", WS_CHILD, 0, 40, 50, 20, dialog, nullptr, nullptr,
                                   nullptr);
    HWND nested = CreateWindowExA(0, "STATIC", "Restart", WS_CHILD, 0, 0, 50, 20, first, nullptr, nullptr, nullptr);

    // Translates the text of the window and of each direct child. Texts with no translation, and
    // windows one level further down, keep their text.
    table.TranslateWindow(dialog);

    auto text = [](HWND window) {
        // 256 bytes cover every text here, and the zeroed buffer turns a failed read into an empty
        // string.
        char buffer[256] = {};
        GetWindowTextA(window, buffer, sizeof(buffer));
        return std::string(buffer);
    };
    EXPECT_EQ("Fehler!", text(dialog));
    EXPECT_EQ("Anhalten", text(first));
    EXPECT_EQ("Beenden", text(second));
    EXPECT_EQ("Unknown text", text(unknown));
    EXPECT_EQ("Restart", text(nested));
    // Destroying the parent also destroys its children.
    DestroyWindow(dialog);
}

TEST(LanguagesTest, ProgramTableIsBuiltBeforeMain)
{
    // g_Languages is built during static initialisation from resource 111, and English is already
    // selected when the tests run.
    EXPECT_EQ("en", g_Languages.GetLanguageTag());
    EXPECT_EQ("Error!", g_Languages.Translate("Error!"));
}

// Translations are used as printf formats: each must take the same arguments
// as its key, exist in every language and fit its language's code page.
TEST(LanguagesTest, ShippedTranslationsAreComplete)
{
    // Parses the resource with TinyXML directly, independent of CLanguageTable.
    TiXmlDocument document;
    std::string text = ShippedDocument();
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(document.Error()) << document.ErrorDesc();
    TiXmlElement* root = document.FirstChildElement("Root");
    ASSERT_NE(nullptr, root);

    std::map<std::string, unsigned> codepages;
    // Maps each Language tag to its code page.
    for (TiXmlElement* language = root->FirstChildElement("Languages")->FirstChildElement("Language"); language;
         language = language->NextSiblingElement("Language"))
        codepages[language->Attribute("Tag")] = static_cast<unsigned>(atoi(language->Attribute("Codepage")));
    EXPECT_EQ((std::map<std::string, unsigned>{{"de", 1252}, {"en", 1252}, {"fr", 1252}, {"ru", 1251}}), codepages);

    std::vector<std::string> blocks;
    for (TiXmlElement* block = root->FirstChildElement("TextBlock"); block;
         block = block->NextSiblingElement("TextBlock"))
    {
        blocks.push_back(block->Attribute("Tag"));
        // Starts non-empty so that a block with no Var fails the check at its end.
        std::string lastKey = "-";
        for (TiXmlElement* var = block->FirstChildElement("Var"); var; var = var->NextSiblingElement("Var"))
        {
            std::string key = var->Attribute("Tag");
            lastKey = key;
            SCOPED_TRACE(blocks.back() + ": " + key);
            std::map<std::string, std::string> strings;
            for (TiXmlElement* string = var->FirstChildElement("String"); string;
                 string = string->NextSiblingElement("String"))
                strings[string->Attribute("Lang")] = string->Attribute("Text");
            // There must be exactly one String per language. A duplicated Lang collapses in the
            // map, and either that or a missing one makes the map smaller than the language count.
            ASSERT_EQ(codepages.size(), strings.size());
            // The English text must equal its key.
            EXPECT_EQ(key, strings["en"]);
            for (const auto& entry : strings)
            {
                SCOPED_TRACE(entry.first);
                // The translation must have the same conversions in the same order as the key, so
                // it can take the key's arguments.
                EXPECT_EQ(Conversions(key), Conversions(entry.second));
                // UTF-8 never needs more UTF-16 units than bytes, so the byte count plus 1 holds
                // the result and its terminator.
                std::wstring wide(entry.second.size() + 1, L'\0');
                // MB_ERR_INVALID_CHARS makes invalid UTF-8 return 0, which fails the next check.
                int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, entry.second.c_str(), -1, &wide[0],
                                                 static_cast<int>(wide.size()));
                EXPECT_GT(length, 0);
                BOOL usedDefault = FALSE;
                char narrow[4096];
                // usedDefault is set when a character has no form in the language's code page.
                WideCharToMultiByte(codepages[entry.first], 0, wide.c_str(), -1, narrow, sizeof(narrow), nullptr,
                                    &usedDefault);
                EXPECT_FALSE(usedDefault);
            }
        }
        EXPECT_EQ("", lastKey) << "a block ends with the empty text";
    }
    // Both blocks must be present, in document order.
    EXPECT_EQ((std::vector<std::string>{"Screensaver Settings Dialog", "Screensaver"}), blocks);
}
