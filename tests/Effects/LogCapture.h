/*
 * Captures what the global log receives after a point: the constructor records the written size,
 * and Text, Has and CountOf read only what came later.
 */
#pragma once

#include <Engine/Log.h>

#include <string>

// What the global log received since construction.
class CLogCapture
{
public:
    CLogCapture() : m_nStart(g_Log.GetWrittenSize()) {}
    std::string Text() const { return g_Log.GetTextSince(m_nStart); }
    bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }
    size_t CountOf(const std::string& text) const
    {
        std::string all = Text();
        size_t count = 0;
        // Counts non-overlapping matches, resuming after each one.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++count;
        return count;
    }

private:
    size_t m_nStart;
};
