/*
 * Helpers shared by the tuning tests. LogWatch remembers how much the global log held when it was
 * built and reads or counts only what came after. CaptureWrites runs a writer against a temporary
 * file and returns the bytes it wrote. SaveLines uses it to save a control's values and then its
 * open state. Parts splits a dotted path into names.
 */
#pragma once

#include "Engine/Log.h"
#include "Engine/TuningControl.h"

#include <cstdio>
#include <string>
#include <vector>

// What the global log received since construction.
class LogWatch
{
public:
    LogWatch()
        : m_Start(g_Log.GetWrittenSize())
    {
    }

    std::string Text() const
    {
        return g_Log.GetTextSince(m_Start);
    }

    int Count(const std::string& piece) const
    {
        std::string text = Text();
        int count = 0;
        // Counts matches that do not overlap, since each search restarts just past the previous
        // match.
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
            ++count;
        return count;
    }

private:
    size_t m_Start;
};

// Everything a write function puts into a binary scratch file.
template <class WriteFn>
std::string CaptureWrites(WriteFn write)
{
    FILE* file = tmpfile();
    write(file);
    fflush(file);
    // Once the file is flushed, the position equals the number of bytes written. The rewind is
    // needed before the read.
    long size = ftell(file);
    rewind(file);
    std::string text(static_cast<size_t>(size), '\0');
    size_t read = fread(&text[0], 1, text.size(), file);
    // Keeps only the bytes fread actually returned.
    text.resize(read);
    fclose(file);
    return text;
}

inline std::string SaveLines(TuningControl& control)
{
    return CaptureWrites([&control](FILE* file) {
        // Values are written first and the open state after them, which is the order the saved
        // text has.
        control.GetRoot().Save(file, std::string());
        control.GetRoot().SaveOpenState(file, std::string());
    });
}

inline std::vector<std::string> Parts(const std::string& path)
{
    return SplitTuningPath(path);
}
