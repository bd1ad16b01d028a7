#pragma once

#include <windows.h>

#include <string>
#include <vector>

// What a crash report mail holds, as the loopback server received it.
std::string Base64Decode(const std::string& text);

// Splits a message into its header block and body.
void SplitMessage(const std::string& message, std::string& headers, std::string& body);

struct TPart
{
    std::string m_strHeaders;
    std::string m_strContent;
};

// The parts of a multipart body with the given boundary; false when the layout is broken.
bool SplitParts(const std::string& body, const std::string& boundary, std::vector<TPart>& parts);

// A header's value; "<missing>" when there is none.
std::string HeaderValue(const std::string& headers, const std::string& name);

struct TDumpFacts
{
    DWORD m_dwProcessId = 0;
    DWORD m_dwExceptionCode = 0;
};

// The process and the exception that a minidump records; 0 for what cannot be read.
TDumpFacts ReadDumpFacts(const std::string& dump);
