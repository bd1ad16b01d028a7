#pragma once

#include <string>
#include <vector>

// An ordered list of text lines, used as a list of file names (playlists).
class TextLineList
{
public:
    void Add(const std::string& line);
    void Remove(int index);
    int GetCount() const;
    std::string GetLine(int index) const;

    // Reads a list file; names relative to the file's folder are tried there first.
    bool ReadTextLines(const std::string& fileName);
    // Adds the lines of the text that name existing files; a folder or a missing file is skipped
    // with a log line; true when the list is not empty.
    bool AddExistingFiles(const std::string& baseFolder, const std::string& text);
    // Appends every line followed by "\n"; the text is not cleared first.
    void JoinLines(std::string& text) const;
    void WriteTextLines(const std::string& fileName) const;

private:
    std::vector<std::string> m_Lines;
};
