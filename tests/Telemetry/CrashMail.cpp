/*
 * Parses what a loopback mail server received for a crash report: Base64 text back into bytes, a
 * message into headers and body, a multipart body into its parts, a header's value by name, and a
 * minidump's exception code and process id through dbghelp. The functions share no state and can
 * be chained, from the raw mail down to the attached dump.
 */
#include "CrashMail.h"

#include <dbghelp.h>

#include <regex>

// Skips any character outside the alphabet, '=' and line breaks included. Each 6-bit value is
// shifted into group, and a byte is taken whenever 8 bits are ready: "TWE=" gives "Ma", and the
// leftover bits are dropped.
std::string Base64Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned group = 0;
    int bits = 0;
    for (char c : text)
    {
        const size_t value = alphabet.find(c);
        if (value == std::string::npos)
            continue;
        group = (group << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 0xFF);
        }
    }
    return bytes;
}

void SplitMessage(const std::string& message, std::string& headers, std::string& body)
{
    const size_t end = message.find("\r\n\r\n");
    // The header block keeps its last CRLF (end + 2), so HeaderValue's pattern, which needs a
    // trailing CRLF, also finds the last header. Without a blank line, the whole message counts as
    // headers.
    headers = end == std::string::npos ? message : message.substr(0, end + 2);
    body = end == std::string::npos ? std::string() : message.substr(end + 4);
}

bool SplitParts(const std::string& body, const std::string& boundary, std::vector<TPart>& parts)
{
    const std::string delimiter = "--" + boundary + "\r\n";
    const std::string closing = "--" + boundary + "--\r\n";
    if (body.compare(0, delimiter.size(), delimiter) != 0)
        return false;
    size_t position = delimiter.size();
    for (;;)
    {
        // A part ends at the CRLF before the next "--boundary"; position then moves past that CRLF
        // to either the next delimiter or the closing line.
        const size_t next = body.find("\r\n--" + boundary, position);
        if (next == std::string::npos)
            return false;
        std::string part = body.substr(position, next - position);
        TPart parsed;
        SplitMessage(part, parsed.m_strHeaders, parsed.m_strContent);
        parts.push_back(parsed);
        position = next + 2;
        // The closing delimiter must end the body exactly; anything after it makes the layout
        // broken.
        if (body.compare(position, closing.size(), closing) == 0)
            return position + closing.size() == body.size();
        if (body.compare(position, delimiter.size(), delimiter) != 0)
            return false;
        position += delimiter.size();
    }
}

std::string HeaderValue(const std::string& headers, const std::string& name)
{
    std::smatch match;
    // name is placed into the pattern unescaped, and the match is case-sensitive and takes the
    // first occurrence.
    if (std::regex_search(headers, match, std::regex("(^|\r\n)" + name + ": ([^\r\n]*)\r\n")))
        return match[2];
    return "<missing>";
}

TDumpFacts ReadDumpFacts(const std::string& dump)
{
    TDumpFacts facts;
    // Too short to hold a header, so both facts stay 0.
    if (dump.size() < sizeof(MINIDUMP_HEADER))
        return facts;
    void* base = const_cast<char*>(dump.data());
    MINIDUMP_DIRECTORY* directory = nullptr;
    void* stream = nullptr;
    ULONG size = 0;
    // Each stream is used only when it is present and at least as large as its structure; the
    // process id is taken only when Flags1 marks it as valid.
    if (MiniDumpReadDumpStream(base, ExceptionStream, &directory, &stream, &size) && stream &&
        size >= sizeof(MINIDUMP_EXCEPTION_STREAM))
        facts.m_dwExceptionCode = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream)->ExceptionRecord.ExceptionCode;
    if (MiniDumpReadDumpStream(base, MiscInfoStream, &directory, &stream, &size) && stream &&
        size >= sizeof(MINIDUMP_MISC_INFO))
    {
        const MINIDUMP_MISC_INFO* info = static_cast<const MINIDUMP_MISC_INFO*>(stream);
        if (info->Flags1 & MINIDUMP_MISC1_PROCESS_ID)
            facts.m_dwProcessId = info->ProcessId;
    }
    return facts;
}
