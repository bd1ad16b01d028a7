#pragma once

#include <cstdio>
#include <deque>
#include <string>

// Abstract log: one text sink, stamped line by line through PrintToLog.
class CLog
{
public:
    CLog();
    virtual ~CLog();

    virtual bool Write(const std::string& text) = 0;
    virtual bool Close();
    virtual std::string GetText();
    virtual std::string GetName();

    bool m_bAtLineStart;
    bool m_bOpen;
    std::string m_strName;
};

// The program's log: a file flushed after every message, a copy in memory and a line budget
// with the last messages held back. The copy in memory is bounded: the first MaxHeadInMemory
// bytes of the run and the newest messages within MaxTailInMemory bytes; at the first message
// dropped between them a warning line takes their place.
class CLogFile : public CLog
{
public:
    static const int MaxHeldMessages = 10;
    static const size_t MaxHeadInMemory = 1u << 20;
    static const size_t MaxTailInMemory = 3u << 20;

    CLogFile();
    ~CLogFile() override;

    bool Write(const std::string& text) override;
    bool Close() override;
    std::string GetText() override;
    virtual void SetMaxLines(int count);

    // Bytes the copy in memory received since the start, dropped ones included: a position
    // for GetTextSince.
    size_t GetWrittenSize();
    // What the copy in memory received from the position on, as far as it still holds it (the
    // warning line where messages were dropped).
    std::string GetTextSince(size_t position);

    // The file stays readable to others while open, but refuses a second writer: one that finds it
    // so open fails, and inUse (when given) tells it that a running process writes the file.
    // Opening the file that is open already reopens it.
    bool OpenLogFile(const char* fileName, const char* mode, bool* inUse = nullptr);

private:
    void Output(const std::string& text);
    void Keep(const std::string& text);

    FILE* m_pFile;
    std::string m_strText; // the head
    std::deque<std::string> m_Tail;
    size_t m_nTailSize;
    size_t m_nWritten;
    std::string m_strDropped; // the warning line, once messages were dropped
    int m_nLinesLeft;
    int m_nHeldCapacity;
    std::deque<std::string> m_HeldMessages;
};

extern CLogFile g_Log;

// Size of the shared message buffer; a formatted message is cut three bytes short of it.
const size_t LogMessageBufferSize = 15000;

bool PrintToLog(CLog* log, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(gnu_printf, 2, 3)))
#endif
    ;
