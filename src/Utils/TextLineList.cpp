/*
 * Holds a list of lines, here paths of files, read from a list file or added one by one.
 * ReadTextLines gathers the file's lines and passes them to AddExistingFiles, which keeps only
 * lines naming existing files, trying each against the list file's folder first, and logs the
 * skipped ones. Lines accumulate across calls until removed, and WriteTextLines writes them back
 * one per line.
 */
#include "Engine/TextLineList.h"

#include "Engine/Log.h"

#include <windows.h>

#include <cstdio>
#include <fstream>

namespace
{
// A line may hold at most LineBufferSize - 1 characters.
const std::streamsize LineBufferSize = 2023;

// Missing files named in the log, one line each; any more are counted in one line.
const size_t NamedMissingLines = 10;

enum class TPathKind
{
    Missing,
    File,
    Folder
};

// Missing covers any path whose attributes cannot be read.
TPathKind KindOfPath(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return TPathKind::Missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TPathKind::Folder : TPathKind::File;
}
}

void TextLineList::Add(const std::string& line)
{
    m_Lines.push_back(line);
}

void TextLineList::Remove(int index)
{
    m_Lines.erase(m_Lines.begin() + index);
}

int TextLineList::GetCount() const
{
    return static_cast<int>(m_Lines.size());
}

std::string TextLineList::GetLine(int index) const
{
    return m_Lines[index];
}

bool TextLineList::ReadTextLines(const std::string& fileName)
{
    std::string text;
    std::ifstream in(fileName); // text mode: CR LF becomes "\n"
    if (in.is_open())
    {
        char buffer[LineBufferSize];
        // getline fails on a line too long for the buffer, which ends the reading.
        while (in.getline(buffer, LineBufferSize))
        {
            text += buffer;
            text += '\n';
        }
    }
    // The base folder ends at the last backslash, so "C:\Lists\songs.txt" gives "C:\Lists\"; a
    // forward slash does not count, and a file that does not open gives empty text.
    size_t slash = fileName.rfind('\\');
    std::string baseFolder = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
    return AddExistingFiles(baseFolder, text);
}

bool TextLineList::AddExistingFiles(const std::string& baseFolder, const std::string& text)
{
    size_t folders = 0;
    size_t missing = 0;
    std::string firstFolder;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        // Empty lines and lines starting with '#' are skipped without a log line.
        if (piece.empty() || piece[0] == '#')
            continue;
        std::string combined = baseFolder + piece;
        const TPathKind combinedKind = KindOfPath(combined);
        // A line is tried against the base folder first and as given only when that is no file, so
        // an absolute path still resolves.
        const TPathKind pieceKind = combinedKind == TPathKind::File ? TPathKind::Missing : KindOfPath(piece);
        if (combinedKind == TPathKind::File)
            m_Lines.push_back(combined);
        else if (pieceKind == TPathKind::File)
            m_Lines.push_back(piece);
        else if (combinedKind == TPathKind::Folder || pieceKind == TPathKind::Folder)
        {
            if (folders++ == 0)
                firstFolder = piece;
        }
        else if (missing++ < NamedMissingLines)
            PrintToLog(&g_Log, "The list line \"%s\" names a file that is not there: skipped.\n", piece.c_str());
    }
    if (missing > NamedMissingLines)
        PrintToLog(&g_Log, "%u more list lines name files that are not there: skipped.\n",
                   unsigned(missing - NamedMissingLines));
    // One line for the whole list, however many lines name folders.
    if (folders == 1)
        PrintToLog(&g_Log, "The list line \"%s\" names a folder, not a file: skipped.\n", firstFolder.c_str());
    else if (folders > 1)
        PrintToLog(&g_Log, "%u list lines name folders, not files: skipped (the first: \"%s\").\n", unsigned(folders),
                   firstFolder.c_str());
    // True when the list holds any line, including lines added before this call.
    return !m_Lines.empty();
}

// Appends to text without clearing it.
void TextLineList::JoinLines(std::string& text) const
{
    for (const std::string& line : m_Lines)
    {
        text += line;
        text += '\n';
    }
}

void TextLineList::WriteTextLines(const std::string& fileName) const
{
    FILE* file = fopen(fileName.c_str(), "w");
    if (!file)
        return;
    for (const std::string& line : m_Lines)
    {
        fputs(line.c_str(), file);
        fputs("\n", file);
        fflush(file);
    }
    fclose(file);
}
