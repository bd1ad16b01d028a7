/*
 * Writes time-stamped lines to a log file and keeps a bounded copy of them in memory, all under
 * one recursive lock. PrintToLog formats into a shared buffer, stamps each new line and hands the
 * text to Write. Write applies a line budget: once it runs out, messages wait in a bounded queue
 * until SetMaxLines(-1) releases them. The memory copy is a head filled first, then a tail that
 * drops its oldest messages. GetTextSince reads both with positions counted over all bytes kept.
 */
#include "Engine/Log.h"

#include <windows.h>

#include <share.h>

#include <cstdarg>
#include <mutex>

namespace
{
// One lock for the shared message buffer and every log operation, so that
// messages of the sound threads and the main thread never interleave.
std::recursive_mutex& LogMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Shared by every PrintToLog call and used only while LogMutex is held.
char g_MessageBuffer[LogMessageBufferSize];

const char* const MaxLinesWarning = "WARNING! Maximum lines count was reached. Logging was suspended.\n";

// The time of day that starts every line.
std::string Stamp()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stamp[64];
    // Gives "hh:mm:ss:mmmm - " with milliseconds padded to four digits.
    snprintf(stamp, sizeof(stamp), "%02u:%02u:%02u:%04u - ", now.wHour, now.wMinute, now.wSecond,
             now.wMilliseconds);
    return stamp;
}
}

// Built before any other static object of the program so that their
// constructors may already log.
CLogFile g_Log __attribute__((init_priority(101)));

CLog::CLog()
    : m_bAtLineStart(true)
    , m_bOpen(false)
{
}

CLog::~CLog() = default;

bool CLog::Close()
{
    return true;
}

std::string CLog::GetText()
{
    return std::string();
}

std::string CLog::GetName()
{
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    return m_strName;
}

// -1 lines left means no limit; any positive count is used up one Write at a time.
CLogFile::CLogFile()
    : m_pFile(nullptr)
    , m_nTailSize(0)
    , m_nWritten(0)
    , m_nLinesLeft(-1)
    , m_nHeldCapacity(MaxHeldMessages)
{
}

CLogFile::~CLogFile()
{
    if (m_bOpen)
        Close();
}

namespace
{
std::string FullPath(const char* fileName)
{
    char fullPath[MAX_PATH * 4];
    const DWORD length = GetFullPathNameA(fileName, sizeof(fullPath), fullPath, nullptr);
    // A path that fails to resolve or does not fit falls back to the name as given.
    return length > 0 && length < sizeof(fullPath) ? std::string(fullPath) : std::string(fileName);
}

// Whether another open of the file refuses writers (this test neither makes nor empties it).
bool IsOpenForWriting(const char* fileName)
{
    // Opening with every share mode succeeds unless another handle denies writers, in which case
    // the error is a sharing violation.
    HANDLE file = CreateFileA(fileName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
    {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}
} // namespace

bool CLogFile::OpenLogFile(const char* fileName, const char* mode, bool* inUse)
{
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    if (inUse)
        *inUse = false;
    const std::string fullPath = FullPath(fileName);
    // Our own open would refuse the new one.
    if (m_pFile && lstrcmpiA(fullPath.c_str(), m_strName.c_str()) == 0)
        Close();
    // _SH_DENYWR stops other opens from writing while this one is held; if the same path was
    // closed above and this open fails, the log stays closed.
    FILE* file = _fsopen(fileName, mode, _SH_DENYWR);
    if (!file)
    {
        if (inUse)
            *inUse = IsOpenForWriting(fileName);
        return false;
    }
    // A different file that was open is closed only once the new one has opened, so a failed
    // switch keeps logging to the old file.
    if (m_pFile)
        fclose(m_pFile);
    m_pFile = file;
    m_bOpen = true;
    m_strName = fullPath;
    return true;
}

void CLogFile::Keep(const std::string& text)
{
    m_nWritten += text.size();
    // The head grows only while the tail is empty; once one message does not fit, every later
    // message goes to the tail, even small ones.
    if (m_Tail.empty() && m_strText.size() + text.size() <= MaxHeadInMemory)
    {
        m_strText += text;
        return;
    }
    m_Tail.push_back(text);
    m_nTailSize += text.size();
    // At least one message always stays, so a single message larger than MaxTailInMemory is kept
    // whole.
    while (m_nTailSize > MaxTailInMemory && m_Tail.size() > 1)
    {
        m_nTailSize -= m_Tail.front().size();
        m_Tail.pop_front();
        if (m_strDropped.empty())
        {
            char warning[160];
            snprintf(warning, sizeof(warning),
                     "Warning: Messages were dropped here from the log's copy in memory, which keeps at most %u bytes\n",
                     unsigned(MaxHeadInMemory + MaxTailInMemory));
            // The marker is made once, at the first drop, and begins on a fresh line.
            m_strDropped = (m_strText.empty() || m_strText.back() == '\n' ? "" : "\n") + Stamp() + warning;
        }
    }
}

void CLogFile::Output(const std::string& text)
{
    Keep(text);
    if (m_bOpen && m_pFile)
    {
        fwrite(text.data(), 1, text.size(), m_pFile);
        fflush(m_pFile);
    }
}

bool CLogFile::Write(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    // Held messages are not kept in memory or counted in m_nWritten until they are released.
    if (m_nLinesLeft == 0)
    {
        if (static_cast<int>(m_HeldMessages.size()) >= m_nHeldCapacity)
            m_HeldMessages.pop_front();
        m_HeldMessages.push_back(text);
        return true;
    }
    Output(text);
    // Each Write counts as one line whatever it holds; the warning goes out right after the last
    // allowed message.
    if (m_nLinesLeft > 0 && --m_nLinesLeft == 0)
        Output(MaxLinesWarning);
    return true;
}

bool CLogFile::Close()
{
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    if (!m_bOpen)
        return true;
    if (m_pFile)
        fclose(m_pFile);
    m_pFile = nullptr;
    m_bOpen = false;
    return true;
}

std::string CLogFile::GetText()
{
    return GetTextSince(0);
}

size_t CLogFile::GetWrittenSize()
{
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    return m_nWritten;
}

std::string CLogFile::GetTextSince(size_t position)
{
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    std::string text;
    if (position < m_strText.size())
        text = m_strText.substr(position);
    // The tail holds the newest bytes; anything between the head and it was dropped.
    const size_t tailStart = m_nWritten - m_nTailSize;
    if (position < tailStart && !m_strDropped.empty())
        text += m_strDropped;
    // With a 100-byte head, 500 bytes written and a 150-byte tail, the tail starts at 350:
    // position 0 returns the head, the drop marker and the tail, and position 400 returns the tail
    // from its 50th byte.
    size_t at = tailStart;
    for (const std::string& message : m_Tail)
    {
        if (position < at + message.size())
            text.append(message, position > at ? position - at : 0, std::string::npos);
        at += message.size();
    }
    return text;
}

void CLogFile::SetMaxLines(int count)
{
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    m_nLinesLeft = count;
    // Only -1 releases the held messages, in order; any other value keeps them waiting.
    if (count != -1)
        return;
    for (const std::string& message : m_HeldMessages)
        Output(message);
    m_HeldMessages.clear();
}

bool PrintToLog(CLog* log, const char* format, ...)
{
    std::lock_guard<std::recursive_mutex> lock(LogMutex());

    va_list args;
    va_start(args, format);
    // At most LogMessageBufferSize - 3 characters; longer output is cut.
    int written = vsnprintf(g_MessageBuffer, LogMessageBufferSize - 2, format, args);
    va_end(args);
    const size_t limit = LogMessageBufferSize - 3;
    size_t length = 0;
    // A negative result from vsnprintf counts as an empty message.
    if (written > 0)
        length = (static_cast<size_t>(written) < limit) ? static_cast<size_t>(written) : limit;
    g_MessageBuffer[length] = '\0';
    const bool cut = written > 0 && static_cast<size_t>(written) > limit;

    const std::string stamp = Stamp();

    std::string text;
    text.reserve(length + 32);
    if (log->m_bAtLineStart)
        text += stamp;
    for (size_t i = 0; i < length; ++i)
    {
        text += g_MessageBuffer[i];
        // A newline that ends the message gets no stamp after it; the next call stamps it if
        // m_bAtLineStart is set.
        if (g_MessageBuffer[i] == '\n' && i + 1 < length)
            text += stamp;
    }
    // "a\nb" leaves the line open, so the next message continues it without a stamp.
    log->m_bAtLineStart = length > 0 && g_MessageBuffer[length - 1] == '\n';
    if (cut)
    {
        // The cut took the message's own line end: end the line here and say so, so that the next
        // message starts a line of its own.
        if (!log->m_bAtLineStart)
            text += '\n';
        char warning[128];
        snprintf(warning, sizeof(warning), "Warning: The log message above was cut at %u of its %d characters\n",
                 static_cast<unsigned>(limit), written);
        text += stamp;
        text += warning;
        log->m_bAtLineStart = true;
    }
    return log->Write(text);
}
