/*
 * Reads a whole text file through the main storage and splits it into lines.
 */
#include "Engine/EngineHelpers.h"

#include "Engine/Log.h"
#include "Engine/Storage.h"

void LoadTextLines(const std::string& fileName, std::vector<std::string>& lines)
{
    Storage::IStorage* storage = GetMainStorage();
    Storage::IStorageFile* file = storage->OpenFile(fileName.c_str());
    uint32_t size = file ? file->GetSize() : 0;
    // An empty file is treated like a missing one; the error is logged and lines keeps its old
    // contents.
    if (size == 0)
    {
        PrintToLog(&g_Log, "Error: Failed to open strings file name \"%s\".\n", fileName.c_str());
        storage->CloseFile(file);
        return;
    }
    std::string text(size, '\0');
    file->Read(&text[0], size);
    storage->CloseFile(file);

    lines.clear();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Each CR and each LF ends a line on its own, so "a\r\nb\n" gives "a", "", "b", "".
        if (text[i] == '\r' || text[i] == '\n')
        {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    lines.push_back(text.substr(start));
}
