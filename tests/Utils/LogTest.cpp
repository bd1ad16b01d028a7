/*
 * Tests CLogFile and PrintToLog. Each line start gets a time stamp, and a budget on messages holds
 * back later ones and releases the newest when it is lifted. Overlong messages are cut with a
 * warning. The copy in memory keeps its start and its newest text while an open file gets every
 * message, and the tests also cover opening, closing, a second writer and concurrent threads.
 * Stamp is a pattern for the stamp, and StampLength is its size. The tests read m_bAtLineStart and
 * m_bOpen directly.
 */
#include "Engine/Log.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
// hh:mm:ss:ffff followed by " - " makes 2+1+2+1+2+1+4+3 = 16 characters, matching StampLength.
const std::string Stamp = R"(\d\d:\d\d:\d\d:\d{4} - )";
const size_t StampLength = 16;

void ExpectMatches(const std::string& text, const std::string& pattern)
{
    // regex_match needs the whole text to match, so stray characters before or after fail.
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "text: \"" << text << "\"\npattern: " << pattern;
}

std::string TempFolder()
{
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    return path;
}

std::string ReadFile(const std::string& name)
{
    std::ifstream in(name); // text mode: the log is a Windows text file
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
}

TEST(LogTest, StampsEveryLineStart)
{
    struct Case
    {
        std::vector<const char*> messages;
        std::string pattern;
        bool atLineStart;
    };
    // A stamp goes only where a line starts. A message without a final newline leaves its line
    // open, and the next message continues it unstamped, while "a\n\n" gives the empty second line
    // its own stamp. Even an empty message writes a stamp.
    const Case cases[] = {
        {{"a", "b\n"}, Stamp + "ab\n", true},
        {{"a\nb"}, Stamp + "a\n" + Stamp + "b", false},
        {{"a\nb", "c\n"}, Stamp + "a\n" + Stamp + "bc\n", true},
        {{"a\n\n"}, Stamp + "a\n" + Stamp + "\n", true},
        {{""}, Stamp, false},
        {{"x\n", "y\n"}, Stamp + "x\n" + Stamp + "y\n", true},
    };
    for (const Case& c : cases)
    {
        CLogFile log;
        for (const char* message : c.messages)
            EXPECT_TRUE(PrintToLog(&log, "%s", message));
        ExpectMatches(log.GetText(), c.pattern);
        EXPECT_EQ(c.atLineStart, log.m_bAtLineStart) << c.pattern;
    }
}

TEST(LogTest, OneStampTimeForEveryLineOfAMessage)
{
    CLogFile log;
    PrintToLog(&log, "1\n2\n3\n");
    std::string text = log.GetText();
    // Each line is the 16-character stamp, one digit and a newline, so 3 * 18 = 54.
    ASSERT_EQ(3u * (StampLength + 2), text.size());
    // The stamps at 0, 18 and 36 are identical, because one time serves the whole message.
    EXPECT_EQ(text.substr(0, StampLength), text.substr(StampLength + 2, StampLength));
    EXPECT_EQ(text.substr(0, StampLength), text.substr(2 * (StampLength + 2), StampLength));
}

TEST(LogTest, WriteAddsNoStampAndKeepsLineState)
{
    CLogFile log;
    // Write adds no stamp and leaves m_bAtLineStart unchanged. The following "x" therefore gets a
    // stamp although no newline preceded it, and after Write("\n") the line still counts as open.
    EXPECT_TRUE(log.Write("raw text"));
    EXPECT_TRUE(log.m_bAtLineStart);
    PrintToLog(&log, "x");
    EXPECT_FALSE(log.m_bAtLineStart);
    log.Write("\n");
    EXPECT_FALSE(log.m_bAtLineStart);
    ExpectMatches(log.GetText(), "raw text" + Stamp + "x\n");
}

TEST(LogTest, LineBudgetHoldsTheLastTenMessages)
{
    CLogFile log;
    // The budget counts messages. m0 and m1 pass, the third message writes the warning once, and
    // m2 to m13 are held.
    log.SetMaxLines(2);
    PrintToLog(&log, "m0\n");
    PrintToLog(&log, "m1\n");
    for (int i = 2; i < 14; ++i)
        PrintToLog(&log, "m%d\n", i);
    std::string expected = Stamp + "m0\n" + Stamp + "m1\n" +
                           "WARNING! Maximum lines count was reached\\. Logging was suspended\\.\n";
    ExpectMatches(log.GetText(), expected);

    // Lifting the budget releases only the newest ten of the twelve held messages, m4 to m13; m2
    // and m3 are gone.
    log.SetMaxLines(-1);
    for (int i = 4; i < 14; ++i)
        expected += Stamp + "m" + std::to_string(i) + "\n";
    ExpectMatches(log.GetText(), expected);

    // Unlimited again: everything goes straight through.
    PrintToLog(&log, "after\n");
    ExpectMatches(log.GetText(), expected + Stamp + "after\n");
}

TEST(LogTest, BudgetCountsMessagesNotLines)
{
    CLogFile log;
    log.SetMaxLines(1);
    // A three-line message uses one unit of a budget of 1, and the next message is held behind the
    // warning.
    PrintToLog(&log, "a\nb\nc\n");
    PrintToLog(&log, "held\n");
    ExpectMatches(log.GetText(), Stamp + "a\n" + Stamp + "b\n" + Stamp + "c\n" + "WARNING!.*\n");
}

TEST(LogTest, ZeroBudgetHoldsUntilUnlimited)
{
    CLogFile log;
    // Nothing is held yet, so this writes nothing.
    log.SetMaxLines(-1); // nothing held: only the budget changes
    EXPECT_EQ("", log.GetText());
    log.SetMaxLines(0);
    PrintToLog(&log, "held\n");
    EXPECT_EQ("", log.GetText());
    // Only -1 releases held messages. A new budget lets "next" through but keeps "held" back.
    log.SetMaxLines(5); // not -1: stays held
    EXPECT_EQ("", log.GetText());
    PrintToLog(&log, "next\n");
    ExpectMatches(log.GetText(), Stamp + "next\n");
    log.SetMaxLines(-1);
    // Released messages follow whatever was written in the meantime, so "held" comes after "next".
    ExpectMatches(log.GetText(), Stamp + "next\n" + Stamp + "held\n");
}

TEST(LogTest, LongMessageIsCutAtBufferLimit)
{
    // Cut at the limit, the message still ends its line, a warning says so, and the next
    // message starts a line of its own.
    CLogFile log;
    std::string longText(20000, 'x');
    // Of 20000 characters with no newline, the first 14997 are kept. A newline then closes the
    // line, and a stamped warning gives both lengths.
    PrintToLog(&log, "%s", longText.c_str());
    PrintToLog(&log, "next\n");
    ExpectMatches(log.GetText(), Stamp + std::string(14997, 'x') + "\n" + Stamp +
                                     "Warning: The log message above was cut at 14997 of its 20000 characters\n" +
                                     Stamp + "next\n");

    // A message of exactly the limit passes whole, newlines still stamped.
    CLogFile log2;
    std::string lines;
    for (int i = 0; i < 1000; ++i)
        lines += "0123456789abc\n";
    PrintToLog(&log2, "%s", lines.c_str());
    // 1000 lines of 14 characters, each with its own stamp, make 1000 * (16 + 14) = 30000, with
    // nothing cut.
    EXPECT_EQ(1000u * (StampLength + 14), log2.GetText().size());
    EXPECT_TRUE(log2.m_bAtLineStart);
}

// The copy in memory keeps the start of the run and the newest messages, says once where it
// dropped the others, and still gives what came since a position; the file gets everything.
TEST(LogTest, MemoryKeepsTheStartAndTheNewestMessages)
{
    std::string name = TempFolder() + "DovenmereLogBoundTest.log";
    const std::string body(10000, 'x');
    // About twice as many messages of more than 10000 characters as the memory copy holds, so the
    // middle ones must be dropped.
    const int count = int((CLogFile::MaxHeadInMemory + CLogFile::MaxTailInMemory) / body.size()) * 2;
    size_t beforeLast = 0;
    {
        CLogFile log;
        ASSERT_TRUE(log.OpenLogFile(name.c_str(), "w+"));
        for (int i = 0; i < count; ++i)
        {
            // The written size before the last message, used with GetTextSince below.
            beforeLast = log.GetWrittenSize();
            PrintToLog(&log, "message %d %s\n", i, body.c_str());
        }
        const std::string text = log.GetText();
        // Head plus tail, plus 200 characters of slack for the warning line.
        EXPECT_LE(text.size(), CLogFile::MaxHeadInMemory + CLogFile::MaxTailInMemory + 200);
        // Position 0 gives the same text as GetText.
        EXPECT_EQ(log.GetTextSince(0), text);
        ExpectMatches(text.substr(0, 30), Stamp + "message 0 x+");
        EXPECT_EQ(std::string::npos, text.find("message " + std::to_string(count / 2) + " "));
        // A position taken before the drop still gives the newest message whole: a stamp, 13
        // characters of fixed wording, number, space and newline, and then the body.
        const std::string last = log.GetTextSince(beforeLast);
        ExpectMatches(last.substr(0, 30), Stamp + "message " + std::to_string(count - 1) + " x+");
        EXPECT_EQ(StampLength + 13 + body.size(), last.size());
        const size_t warning = text.find("Warning: Messages were dropped here from the log's copy in memory");
        ASSERT_NE(std::string::npos, warning);
        // The first and the last "Warning:" coincide, so there is only one warning.
        EXPECT_EQ(warning, text.rfind("Warning:")) << "one warning line";
        EXPECT_LT(warning, CLogFile::MaxHeadInMemory + 100);
        // The warning starts a line of its own with a stamp.
        ExpectMatches(text.substr(warning - StampLength - 1, StampLength + 1), "\n" + Stamp);
    }
    std::ifstream in(name);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    in.close();
    // The file got every message on a line of its own, with nothing dropped.
    EXPECT_EQ(count, lines);
    DeleteFileA(name.c_str());
}

TEST(LogTest, NeverOpenedLogKeepsTextInMemory)
{
    CLogFile log;
    PrintToLog(&log, "only in memory\n");
    EXPECT_EQ("", log.GetName());
    // Closing a log that was never opened succeeds, the name stays empty, and the text stays in
    // memory.
    EXPECT_TRUE(log.Close());
    EXPECT_FALSE(log.m_bOpen);
    ExpectMatches(log.GetText(), Stamp + "only in memory\n");
}

TEST(LogTest, FileGetsEveryMessageFlushedAtOnce)
{
    std::string name = TempFolder() + "DovenmereLogTest.log";
    DeleteFileA(name.c_str());
    {
        CLogFile log;
        // Written before the file is opened, so it reaches memory only.
        PrintToLog(&log, "before open\n");
        ASSERT_TRUE(log.OpenLogFile(name.c_str(), "w+"));
        EXPECT_TRUE(log.m_bOpen);
        char full[MAX_PATH];
        GetFullPathNameA(name.c_str(), MAX_PATH, full, nullptr);
        // GetName returns the full path rather than the name as passed.
        EXPECT_EQ(std::string(full), log.GetName());

        PrintToLog(&log, "first %d\n", 1);
        // The file is read while still open, so each message reaches it at once.
        ExpectMatches(ReadFile(name), Stamp + "first 1\n");
        ExpectMatches(log.GetText(), Stamp + "before open\n" + Stamp + "first 1\n");

        EXPECT_TRUE(log.Close());
        // After Close, messages reach memory only.
        PrintToLog(&log, "after close\n");
        ExpectMatches(ReadFile(name), Stamp + "first 1\n");
    }
    {
        // "w+" starts every run with an empty file.
        CLogFile log;
        ASSERT_TRUE(log.OpenLogFile(name.c_str(), "w+"));
        PrintToLog(&log, "second run\n");
    } // the destructor closes the file
    // The first run's lines are gone from the file.
    ExpectMatches(ReadFile(name), Stamp + "second run\n");
    DeleteFileA(name.c_str());
}

// A log that is open refuses a second writer, which learns that the file is in use, and stays as
// it was, while readers read it; a file that is missing or was closed is no file in use. Reopening
// its own file starts it afresh.
TEST(LogTest, AnOpenLogRefusesASecondWriter)
{
    const std::string name = TempFolder() + "DovenmereLogInUseTest.log";
    DeleteFileA(name.c_str());
    {
        CLogFile log;
        ASSERT_TRUE(log.OpenLogFile(name.c_str(), "w+"));
        PrintToLog(&log, "first copy\n");

        CLogFile second;
        bool inUse = false;
        // The second log fails, sets inUse, and stays closed and nameless while the first log
        // keeps writing.
        EXPECT_FALSE(second.OpenLogFile(name.c_str(), "w+", &inUse));
        EXPECT_TRUE(inUse);
        EXPECT_FALSE(second.m_bOpen);
        EXPECT_EQ("", second.GetName());
        PrintToLog(&log, "still first\n");
        ExpectMatches(ReadFile(name), Stamp + "first copy\n" + Stamp + "still first\n");

        // The owner may reopen its own file, and "w+" empties it again.
        ASSERT_TRUE(log.OpenLogFile(name.c_str(), "w+"));
        PrintToLog(&log, "reopened\n");
        ExpectMatches(ReadFile(name), Stamp + "reopened\n");
        log.Close();
        // Once closed, the file is free: the second log opens it and inUse is cleared.
        EXPECT_TRUE(second.OpenLogFile(name.c_str(), "w+", &inUse));
        EXPECT_FALSE(inUse);
    }
    bool inUse = true;
    CLogFile log;
    // A missing folder is a failure but not a file in use, so inUse, preset to true, comes back
    // false.
    EXPECT_FALSE(log.OpenLogFile((TempFolder() + "no such folder\\x.log").c_str(), "w+", &inUse));
    EXPECT_FALSE(inUse);
    DeleteFileA(name.c_str());
}

TEST(LogTest, OpenFailureLeavesLogClosed)
{
    CLogFile log;
    std::string name = TempFolder() + "no such folder\\x.log";
    // A failed open leaves the log closed and nameless, and messages still go to memory.
    EXPECT_FALSE(log.OpenLogFile(name.c_str(), "w+"));
    EXPECT_FALSE(log.m_bOpen);
    EXPECT_EQ("", log.GetName());
    PrintToLog(&log, "still kept\n");
    ExpectMatches(log.GetText(), Stamp + "still kept\n");
}

TEST(LogTest, ConcurrentWritersNeverInterleave)
{
    CLogFile log;
    const int threads = 4, messages = 300;
    std::vector<std::thread> workers;
    // Four threads each write 300 messages through the same log.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&log, t] {
            for (int i = 0; i < messages; ++i)
                PrintToLog(&log, "thread %d message %d part one, part two\n", t, i);
        });
    for (std::thread& w : workers)
        w.join();

    std::istringstream lines(log.GetText());
    std::string line;
    int count = 0;
    // Each line must match the whole form, a stamp and then one complete message, so no message
    // was split or mixed with another.
    std::regex form(Stamp + R"(thread \d message \d+ part one, part two)");
    while (std::getline(lines, line))
    {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        ++count;
    }
    // 1200 lines, so no message was lost.
    EXPECT_EQ(threads * messages, count);
}

TEST(LogTest, GlobalLogExistsBeforeMain)
{
    // g_Log exists from static initialisation and is not open, so this message lands only in
    // memory.
    EXPECT_FALSE(g_Log.m_bOpen);
    PrintToLog(&g_Log, "global\n");
    EXPECT_NE(std::string::npos, g_Log.GetText().find("global\n"));
}
