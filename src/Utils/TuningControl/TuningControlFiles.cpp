/*
 * Loads the tuning tree from a disk file, a file read through LoadTextLines, or a CONTROLFILE
 * resource of the program, feeding each line to the struct loader, and saves it back. Every load
 * ends in AfterLoad, which opens the root and moves the editor cursor to the path the loader read.
 * The loaders differ in where they stop: the resource loaders, Load and LoadFromStorage stop at
 * the first rejected line, while LoadFromFile reads on. Save writes a temporary file, keeps five
 * numbered backups and replaces the file last.
 */
#include "Engine/EngineHelpers.h"
#include "Engine/Log.h"
#include "Engine/TuningControl.h"

#include <windows.h>

#include <cstring>

namespace
{
const char* const ControlFileResourceType = "CONTROLFILE";

// Reads one line the way fgets does with a buffer of the given size: up to
// size - 1 characters, the line end kept.
bool ReadLine(FILE* file, std::string* line, size_t bufferSize)
{
    // A line longer than bufferSize - 1 comes back in pieces, each parsed as its own line: at
    // 1024, 2000 characters and a line end give 1023, then 978 with the line end.
    std::vector<char> buffer(bufferSize);
    if (!fgets(buffer.data(), static_cast<int>(bufferSize), file))
        return false;
    line->assign(buffer.data(), strlen(buffer.data()));
    return true;
}

// The text of resource "CONTROLFILE" id of the program's module; false when missing.
bool ReadControlResource(int resourceId, std::string* text)
{
    // A null module handle searches the program's own resources; the text is copied by its size,
    // so it need not end in a zero.
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(resourceId), ControlFileResourceType);
    if (!resource)
        return false;
    HGLOBAL handle = LoadResource(nullptr, resource);
    if (!handle)
        return false;
    const char* data = static_cast<const char*>(LockResource(handle));
    DWORD size = SizeofResource(nullptr, resource);
    if (!data)
    {
        FreeResource(handle);
        return false;
    }
    text->assign(data, size);
    FreeResource(handle);
    return true;
}

// Moves source onto target, replacing it. A missing source is no failure.
bool MoveReplacing(const std::string& source, const std::string& target, bool* sourceMissing)
{
    *sourceMissing = false;
    if (MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    DWORD error = GetLastError();
    // A missing source counts as success, so gaps in the backup numbers do not stop the rotation.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    {
        *sourceMissing = true;
        return true;
    }
    PrintToLog(&g_Log, "Warning: Failed to rename '%s' to '%s' (error %lu)\n", source.c_str(), target.c_str(),
               static_cast<unsigned long>(error));
    return false;
}

// "tune.txt" with 3 gives "tune.txt.bak3".
std::string BackupName(const std::string& fileName, int number)
{
    char suffix[16];
    snprintf(suffix, sizeof(suffix), ".bak%i", number);
    return fileName + suffix;
}

// Every loader reports a line the reader rejects the same way; whether it reads on after
// it is the loader's own rule.
void LogBadLine(int number, const std::string& line)
{
    // At most 1024 characters of the line are logged.
    PrintToLog(&g_Log, "ошибка описания параметра в строке %i '%s'\n", number, line.substr(0, 1024).c_str());
}
}

// Stops at the first rejected line and returns its 1-based number, or 0 when every line parses: a
// failure on the third line returns 3.
size_t TuningControl::ParseLines(const std::vector<std::string>& lines, int mode)
{
    size_t number = 0;
    for (const std::string& line : lines)
    {
        ++number;
        if (!m_pLoader->ParseLine(line, mode))
        {
            LogBadLine(static_cast<int>(number), line);
            return number;
        }
    }
    return 0;
}

// Runs after every load, whether it succeeded or not.
void TuningControl::AfterLoad()
{
    m_Root.SetOpen(true);
    SelectPath(m_pLoader->GetCursorPath(), -1);
}

bool TuningControl::LoadFromResource(int resourceId)
{
    std::string text;
    bool result = false;
    if (!ReadControlResource(resourceId, &text))
        PrintToLog(&g_Log, "Error: The built-in tuning file (%s %d) is missing: no tuning value is loaded\n",
                   ControlFileResourceType, resourceId);
    else
    {
        std::vector<std::string> lines;
        // Splits at each "\n" and keeps the piece after the last: "a\nb\n" gives {"a", "b", ""},
        // not cut, count 2; "a\nb" gives {"a", "b"}, cut, count 2; an empty text gives {""}, count
        // 0.
        size_t start = 0;
        for (;;)
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
            {
                lines.push_back(text.substr(start));
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // Our own file ends with a line end: a last line without one was cut short.
        const bool cut = !lines.back().empty();
        const size_t count = cut ? lines.size() : lines.size() - 1;
        if (count == 0)
            PrintToLog(&g_Log, "Error: The built-in tuning file (%s %d) is empty: no tuning value is loaded\n",
                       ControlFileResourceType, resourceId);
        else if (cut)
            PrintToLog(&g_Log, "Warning: The built-in tuning file (%s %d) ends inside its line %u: it is cut short\n",
                       ControlFileResourceType, resourceId, static_cast<unsigned>(count));
        // Every piece is parsed in mode 2, the trailing empty one too, even when count is 0 or the
        // text was cut.
        const size_t failed = ParseLines(lines, 2);
        if (failed != 0)
            PrintToLog(&g_Log,
                       "Error: The built-in tuning file (%s %d) stops at its damaged line %u of %u: the lines after "
                       "it are not read\n",
                       ControlFileResourceType, resourceId, static_cast<unsigned>(failed),
                       static_cast<unsigned>(count));
        result = failed == 0;
    }
    AfterLoad();
    return result;
}

bool TuningControl::Load(const std::string& fileName, int resourceId, int mode)
{
    bool result = true;
    // The resource is read only when the file cannot be opened, and with neither the result stays
    // true. File lines keep their line end; resource lines do not.
    if (FILE* file = fopen(fileName.c_str(), "rb"))
    {
        std::string line;
        int number = 0;
        while (ReadLine(file, &line, 1024))
        {
            ++number;
            if (!m_pLoader->ParseLine(line, mode))
            {
                LogBadLine(number, line);
                result = false;
                break;
            }
        }
        fclose(file);
    }
    else
    {
        std::string text;
        if (ReadControlResource(resourceId, &text))
        {
            // Lines of at most 1022 characters; "\n" ends a line and is dropped.
            std::vector<std::string> lines;
            size_t start = 0;
            while (start < text.size())
            {
                size_t end = text.find('\n', start);
                size_t length = (end == std::string::npos ? text.size() : end) - start;
                // A longer line is cut into pieces of 1022: 2500 characters give 1022, 1022 and
                // 456.
                if (length > 1022)
                {
                    lines.push_back(text.substr(start, 1022));
                    start += 1022;
                    continue;
                }
                lines.push_back(text.substr(start, length));
                // A last line without "\n" sets start one past the end, which ends the loop.
                start += length + 1;
            }
            result = ParseLines(lines, mode) == 0;
        }
    }
    AfterLoad();
    return result;
}

// Unlike Load, reads on after a rejected line, logging each one, and returns false if any was
// rejected.
bool TuningControl::LoadFromFile(const std::string& fileName, int mode)
{
    FILE* file = fopen(fileName.c_str(), "rb");
    if (!file)
    {
        PrintToLog(&g_Log, "ERROR: File '%s' not found\n", fileName.c_str());
        AfterLoad();
        return false;
    }
    bool result = true;
    std::string line;
    int number = 0;
    while (ReadLine(file, &line, 1024))
    {
        ++number;
        if (!m_pLoader->ParseLine(line, mode))
        {
            LogBadLine(number, line);
            result = false;
        }
    }
    fclose(file);
    AfterLoad();
    return result;
}

bool TuningControl::LoadFromStorage(const std::string& fileName, int mode)
{
    // An opened file always gives at least one piece; no pieces: it did not open.
    std::vector<std::string> lines;
    LoadTextLines(fileName, lines);
    bool result = !lines.empty() && ParseLines(lines, mode) == 0;
    AfterLoad();
    return result;
}

void TuningControl::SaveCursor(FILE* file)
{
    // Writes the cursor line only when a cursor path is set.
    if (!m_strCursorPath.empty())
        fprintf(file, "(%s) \n", m_strCursorPath.c_str());
}

bool TuningControl::Save(const std::string& fileName)
{
    std::string tempName = fileName + ".tmp";
    // New values go to fileName.tmp first; ferror and fclose are both checked, and the temporary
    // file is deleted when either fails.
    FILE* file = fopen(tempName.c_str(), "wt");
    if (!file)
        return false;
    m_Root.Save(file, std::string());
    m_Root.SaveOpenState(file, std::string());
    SaveCursor(file);
    bool written = !ferror(file);
    if (fclose(file) != 0)
        written = false;
    if (!written)
    {
        PrintToLog(&g_Log, "Error: Failed to write '%s'\n", tempName.c_str());
        DeleteFileA(tempName.c_str());
        return false;
    }

    // Rotate the backups: 5 is dropped, 4..1 move up by one, the file becomes 1.
    std::string oldest = BackupName(fileName, 5);
    if (!DeleteFileA(oldest.c_str()))
    {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            PrintToLog(&g_Log, "Warning: Failed to delete '%s' (error %lu)\n", oldest.c_str(),
                       static_cast<unsigned long>(error));
    }
    bool missing = false;
    for (int number = 4; number >= 1; --number)
        MoveReplacing(BackupName(fileName, number), BackupName(fileName, number + 1), &missing);

    // The new file must not replace the old one unless the old one is kept as backup 1.
    if (!MoveReplacing(fileName, BackupName(fileName, 1), &missing))
    {
        PrintToLog(&g_Log, "Error: '%s' was not replaced; the new values stay in '%s'\n", fileName.c_str(),
                   tempName.c_str());
        return false;
    }
    // A missing original, as on a first save, lets the move above succeed; the temporary file now
    // takes the name.
    if (!MoveFileExA(tempName.c_str(), fileName.c_str(), MOVEFILE_REPLACE_EXISTING))
    {
        PrintToLog(&g_Log, "Error: Failed to rename '%s' to '%s' (error %lu)\n", tempName.c_str(), fileName.c_str(),
                   static_cast<unsigned long>(GetLastError()));
        return false;
    }
    return true;
}
