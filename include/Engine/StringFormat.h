#pragma once

#include <cstdarg>
#include <string>

// Longest text FormatString returns; longer results are cut to it.
const size_t FormatStringMaxLength = 4090;

// printf-style formatting into a string. A result longer than
// FormatStringMaxLength is cut to that length; a formatting failure gives "".
std::string FormatString(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(gnu_printf, 1, 2)))
#endif
    ;
std::string FormatStringV(const char* format, va_list arguments);
