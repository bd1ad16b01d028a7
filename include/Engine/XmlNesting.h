#pragma once

#include <cstddef>
#include <cstring>

// TinyXML parses nested elements recursively; a document nested far deeper than any of ours
// is refused before it reaches the parser.
const size_t MaxXmlNestingDepth = 256;

// The deepest element nesting of an XML text, read the way TinyXML splits it into nodes
// (comments, CDATA, declarations and end tags, quoted attribute values). Never less than what
// the parser would reach; malformed text may count deeper.
inline size_t XmlNestingDepth(const char* text, size_t length)
{
    if (!text)
        return 0;
    auto startsWith = [&](size_t at, const char* prefix) {
        const size_t n = strlen(prefix);
        return length - at >= n && memcmp(text + at, prefix, n) == 0;
    };
    // The position after the first `end` at or after `from`, or the end of the text.
    auto skipPast = [&](size_t from, const char* end) {
        const size_t n = strlen(end);
        for (size_t at = from; at + n <= length; ++at)
            if (memcmp(text + at, end, n) == 0)
                return at + n;
        return length;
    };
    auto isNameStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c & 0x80); };
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };

    size_t depth = 0;
    size_t deepest = 0;
    size_t at = 0;
    while (at < length)
    {
        if (text[at] != '<')
        {
            ++at;
            continue;
        }
        if (startsWith(at, "<!--"))
            at = skipPast(at + 4, "-->");
        else if (startsWith(at, "<![CDATA["))
            at = skipPast(at + 9, "]]>");
        else if (startsWith(at, "</"))
        {
            if (depth)
                --depth;
            at = skipPast(at + 2, ">");
        }
        else if (at + 1 < length && isNameStart(text[at + 1]))
        {
            // A start tag; quoted attribute values may hold '>'.
            size_t p = at + 1;
            bool closed = false;
            bool empty = false;
            while (p < length && !closed)
            {
                const char c = text[p];
                if (c == '=')
                {
                    ++p;
                    while (p < length && isBlank(text[p]))
                        ++p;
                    if (p < length && (text[p] == '"' || text[p] == '\''))
                    {
                        const char quote = text[p];
                        ++p;
                        while (p < length && text[p] != quote)
                            ++p;
                        if (p < length)
                            ++p;
                    }
                    continue;
                }
                if (c == '>')
                {
                    closed = true;
                    empty = p > at + 1 && text[p - 1] == '/';
                }
                ++p;
            }
            if (!empty)
            {
                ++depth;
                if (depth > deepest)
                    deepest = depth;
            }
            at = p;
        }
        else
            at = skipPast(at + 1, ">"); // declarations, processing instructions, unknown nodes
    }
    return deepest;
}
