/*
 * Formats printf-style text into a fixed buffer, keeping at most FormatStringMaxLength characters
 * of longer output and giving an empty string on a formatting error.
 */
#include "Engine/StringFormat.h"

#include <cstdio>

std::string FormatStringV(const char* format, va_list arguments)
{
    char buffer[FormatStringMaxLength + 1] = {};
    int length = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    if (length < 0)
        return std::string();
    return std::string(buffer, size_t(length) < FormatStringMaxLength ? size_t(length) : FormatStringMaxLength);
}

std::string FormatString(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatStringV(format, arguments);
    va_end(arguments);
    return text;
}
