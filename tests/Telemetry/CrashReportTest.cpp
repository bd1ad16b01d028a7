// The crash report: base64, the MIME message, the read callback, delivery over
// STARTTLS to a loopback server, and the crash path of a program that crashes.
#include <Engine/CrashHook.h>
#include <Engine/CrashReport.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>

#include <dbghelp.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "CrashMail.h"
#include "MessageBoxWatcher.h"
#include "TlsTestServer.h"
#include "TestProcessStart.h"

namespace
{
std::string TempFolder(const char* name)
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

void WriteFile(const std::string& path, const std::string& content)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file) << path;
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

// The whole message as libcurl would read it, in buffers of size * count bytes; each
// call's length goes to lengths. No call may write past the buffer.
std::string ReadMessage(CrashReportMail& mail, size_t size, size_t count, std::vector<size_t>* lengths = nullptr)
{
    const size_t room = size * count;
    std::string message;
    std::vector<char> buffer(room + 8, '#');
    for (int calls = 0; calls < 10000000; ++calls)
    {
        const size_t length = CrashReportMail::ReadCallback(buffer.data(), size, count, &mail);
        if (length == 0)
            break;
        EXPECT_LE(length, room);
        if (buffer[room] != '#' || buffer[room + 7] != '#')
        {
            ADD_FAILURE() << "written past the buffer of " << room << " bytes";
            break;
        }
        if (lengths)
            lengths->push_back(length);
        message.append(buffer.data(), length);
    }
    return message;
}

// The delivery tests' recipient, sender and subject.
void AddressTestMail(CrashReportMail& mail)
{
    mail.SetRecipient("support@example.test");
    mail.SetSender("Sender", "sender@example.test");
    mail.SetSubject("Crash report data");
}

// The mail's checks of its total limit as the mail tells them, in milliseconds after a start, on
// the clock the mail reads its limit on. libcurl runs them about once a second while it waits and
// as data comes; on a busy machine they can come seconds apart.
struct TLimitChecks
{
    struct TCheck
    {
        long m_nAt;
        long m_nAnswer;
        bool m_bEnding;
    };

    explicit TLimitChecks(ULONGLONG start)
        : m_nStart(start)
    {
    }
    static void Observe(const CrashReportMail::TLimitCheck& check, void* context)
    {
        TLimitChecks* self = static_cast<TLimitChecks*>(context);
        self->m_nEnd = static_cast<long>(check.m_nEnd - self->m_nStart);
        self->m_Checks.push_back({static_cast<long>(check.m_nTick - self->m_nStart), check.m_nAnswer, check.m_bEnding});
    }
    // The first check that ended the exchange; null without one.
    const TCheck* Ending() const
    {
        for (const TCheck& check : m_Checks)
            if (check.m_bEnding)
                return &check;
        return nullptr;
    }
    // The first check at or after `at`, answered if asked; null without one.
    const TCheck* FirstFrom(long at, bool answered) const
    {
        for (const TCheck& check : m_Checks)
            if (check.m_nAt >= at && (!answered || check.m_nAnswer != 0))
                return &check;
        return nullptr;
    }
    // When the check came; -1 for none.
    static long At(const TCheck* check) { return check ? check->m_nAt : -1; }
    std::string Text() const
    {
        std::string text;
        for (const TCheck& check : m_Checks)
            text += " " + std::to_string(check.m_nAt) + (check.m_nAnswer ? "a" : "") + (check.m_bEnding ? "!" : "");
        return text;
    }

    ULONGLONG m_nStart;
    long m_nEnd = -1; // the limit's end
    std::vector<TCheck> m_Checks;
};

} // namespace

TEST(CrashReportBase64, EncodesGroupsAndPadding)
{
    const struct
    {
        const char* m_szInput;
        const char* m_szExpected;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szInput);
        EXPECT_EQ(c.m_szExpected,
                  Base64Encode(reinterpret_cast<const unsigned char*>(c.m_szInput), strlen(c.m_szInput)));
    }
}

TEST(CrashReportMailMessage, LayoutFollowsTheNumberOfAttachments)
{
    const std::string folder = TempFolder("crash-mail-test");
    const std::string logPath = folder + "\\Program.log", dumpPath = folder + "\\dump.bin";
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += static_cast<char>(i * 7);
    WriteFile(logPath, hundred);
    WriteFile(dumpPath, std::string("MDMP\0\x01\x02", 7));

    for (int attachments = 0; attachments <= 2; ++attachments)
    {
        SCOPED_TRACE(attachments);
        CrashReportMail mail;
        mail.SetRecipient("support@example.test");
        mail.SetSender("Sender_1", "Sender_1@example.test");
        mail.SetSubject("Crash report data");
        if (attachments >= 1)
            mail.AddAttachment(logPath, "Program.txt");
        mail.AddAttachment(folder + "\\missing.dmp", "missing.dmp"); // left out
        if (attachments >= 2)
            mail.AddAttachment(dumpPath, "");
        EXPECT_EQ(static_cast<size_t>(attachments), mail.GetAttachmentCount());

        // A buffer smaller than the longest line: no read may overrun it, and the text stays whole.
        std::vector<size_t> lengths;
        const std::string message = ReadMessage(mail, 1, 40, &lengths);
        ASSERT_FALSE(lengths.empty());
        EXPECT_EQ(40u, *std::max_element(lengths.begin(), lengths.end()));
        for (const std::string& line : mail.GetLines())
            EXPECT_EQ(line.size() - 2, line.rfind("\r\n")) << line;

        std::string headers, body;
        SplitMessage(message, headers, body);
        EXPECT_EQ(0u, headers.find("To: <support@example.test>\r\nFrom: Sender_1 <Sender_1@example.test>\r\n"
                                   "Subject: Crash report data\r\nMIME-Version: 1.0\r\n"))
            << headers;
        if (attachments == 0)
        {
            EXPECT_EQ(std::string::npos, message.find("Content-Type"));
            continue;
        }
        if (attachments == 1)
        {
            EXPECT_EQ("application/x-msdownload; name=\"Program.txt\"", HeaderValue(headers, "Content-Type"));
            EXPECT_EQ("base64", HeaderValue(headers, "Content-Transfer-Encoding"));
            EXPECT_EQ("attachment; filename=\"Program.txt\"", HeaderValue(headers, "Content-Disposition"));
            EXPECT_EQ(std::string::npos, message.find("--=="));
            // 100 bytes: 136 characters in a line of 72 and one of 64.
            const size_t first = body.find("\r\n");
            EXPECT_EQ(72u, first);
            EXPECT_EQ(64u, body.find("\r\n", first + 2) - (first + 2));
            EXPECT_EQ(hundred, Base64Decode(body));
            continue;
        }
        const std::string boundary = std::string("==") + CrashReportMail::Boundary + "==";
        EXPECT_EQ("multipart/mixed; boundary=\"" + boundary + "\"", HeaderValue(headers, "Content-Type"));
        std::vector<TPart> parts;
        ASSERT_TRUE(SplitParts(body, boundary, parts)) << body;
        ASSERT_EQ(2u, parts.size());
        EXPECT_EQ("attachment; filename=\"Program.txt\"", HeaderValue(parts[0].m_strHeaders, "Content-Disposition"));
        EXPECT_EQ("attachment; filename=\"dump.bin\"", HeaderValue(parts[1].m_strHeaders, "Content-Disposition"));
        EXPECT_EQ(hundred, Base64Decode(parts[0].m_strContent));
        EXPECT_EQ(std::string("MDMP\0\x01\x02", 7), Base64Decode(parts[1].m_strContent));
    }
}

// libcurl offers its whole buffer (64 KB by default): the mail fills it, splitting lines where
// they do not fit, and the bytes are those of the built payload whatever the buffer's size.
// Measured with the crash probe's mail (a log and an 868 KB minidump, STARTTLS on loopback): one
// line per call took 16,105 calls and 15-18 s on two quiet cores; full buffers take 20 calls
// (CrashPath.SendMailsTheLogAndTheDumpOverStartTls prints the server's time for the data).
TEST(CrashReportMailMessage, ReadCallbackFillsEveryBufferWithTheBuiltPayload)
{
    const std::string folder = TempFolder("crash-mail-buffers");
    std::string log, dump;
    for (int i = 0; i < 300; ++i)
        log += "Line " + std::to_string(i) + " of the log\r\n";
    // 120,000 bytes: more than two 64 KB buffers of base64.
    for (int i = 0; i < 120000; ++i)
        dump += static_cast<char>((i * 31) ^ (i >> 8));
    WriteFile(folder + "\\Program.log", log);
    WriteFile(folder + "\\dump.bin", dump);
    auto compose = [&](CrashReportMail& mail) {
        mail.SetRecipient("support@example.test");
        mail.SetSender("Sender_1", "Sender_1@example.test");
        mail.SetSubject("Crash report data");
        mail.AddAttachment(folder + "\\Program.log", "Program.txt");
        mail.AddAttachment(folder + "\\dump.bin", "");
    };
    CrashReportMail built;
    compose(built);
    built.BuildPayload();
    std::string payload;
    for (const std::string& line : built.GetLines())
        payload += line;
    ASSERT_GT(payload.size(), 2u * 65536);
    const size_t lineSize = 72 + 2; // a whole base64 line

    const struct
    {
        size_t m_nSize, m_nCount;
    } buffers[] = {{1, 1}, {1, 5}, {3, 7}, {1, lineSize}, {1, 65536}};
    for (const auto& b : buffers)
    {
        SCOPED_TRACE(std::to_string(b.m_nSize) + " x " + std::to_string(b.m_nCount));
        CrashReportMail mail;
        compose(mail);
        char empty[16];
        // An empty buffer takes nothing and does not end the mail.
        EXPECT_EQ(0u, CrashReportMail::ReadCallback(empty, 0, sizeof(empty), &mail));
        EXPECT_EQ(0u, CrashReportMail::ReadCallback(empty, 1, 0, &mail));

        std::vector<size_t> lengths;
        const std::string message = ReadMessage(mail, b.m_nSize, b.m_nCount, &lengths);
        EXPECT_EQ(payload.size(), message.size());
        const auto difference = std::mismatch(payload.begin(), payload.end(), message.begin(), message.end());
        EXPECT_TRUE(difference.first == payload.end() && difference.second == message.end())
            << "first difference at byte " << (difference.first - payload.begin());
        // Every call but the last fills the buffer.
        size_t partial = 0;
        for (size_t i = 0; i + 1 < lengths.size(); ++i)
            partial += lengths[i] != b.m_nSize * b.m_nCount;
        EXPECT_EQ(0u, partial) << "of " << lengths.size() << " calls";
        EXPECT_EQ((payload.size() + b.m_nSize * b.m_nCount - 1) / (b.m_nSize * b.m_nCount), lengths.size());
        EXPECT_TRUE(mail.IsMailHandedOver());
        char after[8];
        EXPECT_EQ(0u, CrashReportMail::ReadCallback(after, 1, sizeof(after), &mail)) << "the end again";
    }
}

TEST(CrashReportMailDelivery, UntrustedCertificateSendsNothingAndLogsTheFailure)
{
    CTlsTestServer server("smtp", "untrusted");
    ASSERT_NE(0, server.GetPort());
    const std::string folder = TempFolder("crash-mail-untrusted");
    WriteFile(folder + "\\Program.log", "log text");

    CrashReportMail mail;
    AddressTestMail(mail);
    mail.AddAttachment(folder + "\\Program.log", "Program.txt");
    EXPECT_FALSE(mail.Send("smtp://localhost:" + std::to_string(server.GetPort())));

    const auto records = server.WaitForRecords(1, 20000);
    ASSERT_EQ(1u, records.size());
    // The handshake ends on the server's side; the client then leaves without a word.
    EXPECT_TRUE(records[0]["mail_from"].is_null()) << records[0].dump();
    EXPECT_TRUE(records[0]["data"].is_null()) << records[0].dump();
    EXPECT_NE(std::string::npos, g_Log.GetText().find("FAILED to send the crash report: ")) << g_Log.GetText();
}

TEST(CrashReportMailDelivery, ServerWithoutStartTlsGetsNoMail)
{
    CTlsTestServer server("smtp-plain", "trusted");
    ASSERT_NE(0, server.GetPort());
    CrashReportMail mail;
    AddressTestMail(mail);
    EXPECT_FALSE(mail.Send("smtp://localhost:" + std::to_string(server.GetPort())));
    const auto records = server.WaitForRecords(1, 20000);
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(records[0]["mail_from"].is_null()) << records[0].dump();
    EXPECT_TRUE(records[0]["data"].is_null()) << records[0].dump();
}

// Servers that hold the mail back, each met by one of the mail's limits with the others off:
// the mail ends with a time-out while the server still holds it, which it would not do
// without that limit (the server gives up only after a minute, and libcurl's own waits are
// longer than that).
TEST(CrashReportMailDelivery, AStalledServerEndsTheMailWithinItsLimit)
{
    EXPECT_LE(CrashReportMail::DefaultConnectSeconds, 60);
    EXPECT_LE(CrashReportMail::DefaultTotalSeconds, 600);
    EXPECT_LE(CrashReportMail::DefaultLowSpeedSeconds, 120);

    // More than libcurl and the system can hold back in their buffers: the slow server is
    // still taking it when the total limit ends it.
    const std::string folder = TempFolder("crash-mail-slow");
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    WriteFile(folder + "\\Large.dmp", std::string(12 << 20, '\0'));

    const long Off = 0; // for libcurl: its own connection wait of 300 s, no total or low-speed limit
    const struct
    {
        const char* m_szServer;
        const char* m_szKind;
        const char* m_szHolding;
        long m_nConnect, m_nTotal, m_nLowSpeed;
        long m_nLimit; // the one that ends the mail
        bool m_bLargeMail;
    } cases[] = {
        {"never greets: the connection limit", "stall", "greeting", 2, Off, Off, 2, false},
        // The mail keeps moving, one TLS record a second (libcurl counts it in whole records), above
        // the low-speed threshold: only the total limit ends it.
        {"takes the mail slowly: the total limit", "slow-data", "data", 30, 8, 2, 8, true},
        {"answers the mail below the low-speed threshold: the low-speed limit", "slow-answer", "answer", 30, Off, 2, 2,
         false},
        {"takes the mail and never accepts it: the total limit", "slow-answer", "answer", 30, 8, Off, 8, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szServer);
        CTlsTestServer server(c.m_szKind, "trusted");
        ASSERT_NE(0, server.GetPort());
        CrashReportMail mail;
        AddressTestMail(mail);
        if (c.m_bLargeMail)
            mail.AddAttachment(folder + "\\Large.dmp", "");
        mail.SetTimeLimits(c.m_nConnect, c.m_nTotal, c.m_nLowSpeed);
        const size_t logStart = g_Log.GetText().size();
        const ULONGLONG start = GetTickCount64();
        TLimitChecks checks(start);
        mail.SetLimitCheckObserver(&TLimitChecks::Observe, &checks);
        EXPECT_FALSE(mail.Send("smtp://localhost:" + std::to_string(server.GetPort())));
        const long elapsed = static_cast<long>(GetTickCount64() - start);
        printf("%s: Send returned after %ld ms; the limit's end at %ld ms, checks at (a: answered, !: ending)%s\n",
               c.m_szServer, elapsed, checks.m_nEnd, checks.Text().c_str());

        // The server's lines as the mail ended: it held the mail, and had not given up.
        const auto records = server.WaitForRecords(1, 60000);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(c.m_szHolding, records[0].value("holding", "")) << records[0].dump();
        for (const auto& line : records)
            EXPECT_NE("patience", line.value("ended", "")) << "the server gave up first: " << line.dump();
        EXPECT_NE(std::string::npos,
                  g_Log.GetText().find("FAILED to send the crash report: Timeout was reached", logStart))
            << g_Log.GetText().substr(logStart);
        EXPECT_GE(elapsed + 500, c.m_nLimit * 1000) << "no sooner than its limit";
        // It ended instead of waiting for the server (a minute): twice the limit and ten seconds
        // leave room for a machine at half speed.
        EXPECT_LE(elapsed, 2 * c.m_nLimit * 1000 + 10000) << "the limit did not end the mail";
        // The total limit ends the exchange at the first of the mail's checks at or after its end,
        // unless libcurl's own total limit, checked first when it wakes, ended it before that check.
        const TLimitChecks::TCheck* ending = checks.Ending();
        if (c.m_nLimit == c.m_nTotal)
        {
            ASSERT_GE(checks.m_nEnd, 0) << "no check of the total limit";
            EXPECT_EQ(TLimitChecks::At(checks.FirstFrom(checks.m_nEnd, false)), TLimitChecks::At(ending))
                << "not ended at the first check past the limit's end:" << checks.Text();
        }
        else
        {
            EXPECT_EQ(nullptr, ending) << "the total limit is off, yet a check ended the exchange";
        }
    }
    DeleteFileA((folder + "\\Large.dmp").c_str());
}

// Servers that take the mail and never answer QUIT: libcurl's wait for that answer knows none of
// the limits, and without the mail's own end it lasts until the server gives up after a minute.
// A mail the server accepted was delivered, so Send succeeds; one it refused was not. Either way
// the whole exchange ends within the total limit, also when the answer to the mail comes in the
// limit's last second.
TEST(CrashReportMailDelivery, AServerThatNeverAnswersQuitEndsTheMailWithinItsTotalLimit)
{
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    const long Total = 8; // tools/tls-test-server.py's late-accept answers 0.7 s before it
    const struct
    {
        const char* m_szServer;
        const char* m_szKind;
        bool m_bAccepted;
    } cases[] = {
        {"accepts the mail at once", "silent-quit", true},
        {"accepts the mail 0.7 s before the limit", "late-accept", true},
        {"refuses the mail at once", "refuse-silent-quit", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szServer);
        CTlsTestServer server(c.m_szKind, "trusted");
        ASSERT_NE(0, server.GetPort());
        CrashReportMail mail;
        AddressTestMail(mail);
        mail.SetTimeLimits(30, Total, 0);
        const size_t logStart = g_Log.GetText().size();
        const ULONGLONG start = GetTickCount64();
        TLimitChecks checks(start);
        mail.SetLimitCheckObserver(&TLimitChecks::Observe, &checks);
        const bool sent = mail.Send("smtp://localhost:" + std::to_string(server.GetPort()));
        const long elapsed = static_cast<long>(GetTickCount64() - start);
        std::printf("%s: Send returned after %ld ms; the limit's end at %ld ms, checks at (a: answered, !: ending)%s\n",
                    c.m_szKind, elapsed, checks.m_nEnd, checks.Text().c_str());

        // The session's line with the mail, the hold at QUIT, and the hold's end: the mail ended the
        // goodbye, the server did not give up on it (after a minute).
        const auto records = server.WaitForRecords(3, 120000);
        ASSERT_EQ(3u, records.size());
        EXPECT_TRUE(records[0].value("starttls", false)) << records[0].dump();
        EXPECT_TRUE(records[0]["data"].is_string()) << records[0].dump();
        EXPECT_EQ("quit", records[1].value("holding", "")) << records[1].dump();
        EXPECT_EQ("client", records[2].value("ended", "")) << "the server gave up first: " << records[2].dump();
        EXPECT_LE(elapsed, 2 * Total * 1000 + 10000) << "the mail did not end";
        if (!c.m_bAccepted)
        {
            EXPECT_FALSE(sent);
            EXPECT_NE(std::string::npos, g_Log.GetText().find("FAILED to send the crash report: ", logStart))
                << g_Log.GetText().substr(logStart);
        }

        // On the mail's clock: once answered, the first check in the limit's last two seconds cuts
        // the goodbye, so that the exchange ends within the limit whenever the answer came before it.
        // (The servers that answer at once do so seconds before; a late answer on a busy machine may
        // come after the limit, which then ends the mail unanswered.)
        ASSERT_GE(checks.m_nEnd, 0) << "no check of the total limit";
        const TLimitChecks::TCheck* ending = checks.Ending();
        ASSERT_NE(nullptr, ending) << "no check cut the goodbye:" << checks.Text();
        if (std::string(c.m_szKind) != "late-accept")
        {
            ASSERT_NE(0, ending->m_nAnswer) << "the mail was not answered:" << checks.Text();
        }
        if (ending->m_nAnswer != 0)
        {
            EXPECT_EQ(TLimitChecks::At(checks.FirstFrom(checks.m_nEnd - 2000, true)), TLimitChecks::At(ending))
                << "the goodbye was not cut at the first answered check of the last two seconds:" << checks.Text();
            EXPECT_EQ(c.m_bAccepted ? 250 : 554, ending->m_nAnswer);
            EXPECT_EQ(ending->m_nAnswer == 250, sent) << "an accepted mail is delivered, a refused one is not";
            if (sent)
            {
                EXPECT_EQ(std::string::npos, g_Log.GetText().find("FAILED", logStart)) << g_Log.GetText().substr(logStart);
            }
        }
        else
        {
            EXPECT_EQ(TLimitChecks::At(checks.FirstFrom(checks.m_nEnd, false)), TLimitChecks::At(ending))
                << "unanswered, not ended at the first check past the limit's end:" << checks.Text();
        }
    }
}

namespace
{
struct TProbeRun
{
    DWORD m_dwExitCode = STILL_ACTIVE;
    std::vector<CMessageBoxWatcher::TMessage> m_Messages;
};

// Runs the crash probe (with its optional mode) and answers its report dialog with the given button.
TProbeRun RunCrashProbe(const std::string& folder, const std::string& server, int button, const char* mode = "")
{
    TProbeRun run;
    char directory[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, directory, MAX_PATH);
    std::string program = directory;
    program = program.substr(0, program.rfind('\\')) + "\\CrashProbe.exe";
    std::string commandLine = "\"" + program + "\" \"" + folder + "\" " + server + " " + mode;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateTestProcess(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    {
        ADD_FAILURE() << "CrashProbe.exe did not start: " << GetLastError();
        return run;
    }
    {
        CMessageBoxWatcher watcher(
            [button](const CMessageBoxWatcher::TMessage& message) {
                PostMessageA(message.m_hWindow, WM_COMMAND, button, 0);
            },
            pi.dwProcessId);
        if (WaitForSingleObject(pi.hProcess, 240000) != WAIT_OBJECT_0)
        {
            ADD_FAILURE() << "the crash probe did not end";
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        run.m_Messages = watcher.GetMessages();
    }
    GetExitCodeProcess(pi.hProcess, &run.m_dwExitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return run;
}

// The exception code recorded in a minidump; 0 when it cannot be read.
DWORD DumpExceptionCode(const std::string& path)
{
    return ReadDumpFacts(ReadWholeFile(path)).m_dwExceptionCode;
}
} // namespace

// The probe's crash; a crash whose first hook faults in turn: the filter, entered again from
// inside that hook, runs no hook twice and dumps the original exception; two threads that crash at
// once, also when the first hook faults on the thread that comes second: one pass, whose thread
// runs each hook once and writes the one dump with its own exception, whole and readable by the
// crash hook, while the other thread waits for the process to end with it.
TEST(CrashPath, DumpAndLogAreKeptAndDontSendEndsWithExitCodeOne)
{
    const DWORD MainException = static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION);
    const DWORD SecondException = static_cast<DWORD>(EXCEPTION_INT_DIVIDE_BY_ZERO);
    const struct
    {
        const char* m_szMode;
        DWORD m_dwMainException; // the main thread's, the first
        bool m_bTwoThreads;
    } cases[] = {
        {"", MainException, false},
        {"first-hook-faults", SecondException, false},
        {"two-threads", MainException, true},
        {"two-threads-second-faults", MainException, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(*c.m_szMode ? c.m_szMode : "plain crash");
        const std::string folder = TempFolder("crash-probe-dont-send");
        for (const char* marker : {"report-sent", "first-hook", "crash-hook"})
            DeleteFileA((folder + "\\" + marker).c_str());
        DeleteFileA(GetMiniDumpPath().c_str());
        CTlsTestServer server("smtp", "trusted");
        ASSERT_NE(0, server.GetPort());

        const DWORD start = GetTickCount();
        const TProbeRun run = RunCrashProbe(folder, "smtp://localhost:" + std::to_string(server.GetPort()),
                                            IDC_CRASH_DONT_SEND, c.m_szMode);
        std::printf("%s: the probe ended after %lu ms\n", *c.m_szMode ? c.m_szMode : "plain crash",
                    static_cast<unsigned long>(GetTickCount() - start));
        EXPECT_EQ(1u, run.m_dwExitCode);
        EXPECT_EQ(1u, run.m_Messages.size());
        if (!run.m_Messages.empty())
        {
            EXPECT_EQ("Error", run.m_Messages[0].m_strCaption);
            EXPECT_NE(std::string::npos, run.m_Messages[0].m_strText.find("error report"))
                << run.m_Messages[0].m_strText;
        }

        // The first hook ran once, before the dump was written, on the thread of the pass; with two
        // threads either may come first.
        const std::string firstHook = ReadWholeFile(folder + "\\first-hook");
        const bool second = c.m_bTwoThreads && firstHook == "second: dump absent\n";
        if (!second)
        {
            EXPECT_EQ("main: dump absent\n", firstHook);
        }
        EXPECT_EQ(second ? SecondException : c.m_dwMainException, DumpExceptionCode(GetMiniDumpPath()));
        // The crash hook ran once on that thread, and read the dump whole.
        const std::string dump = ReadWholeFile(GetMiniDumpPath());
        EXPECT_LT(0u, dump.size());
        EXPECT_EQ(std::string(second ? "second" : "main") + ": dump read, " + std::to_string(dump.size()) +
                      " bytes\n",
                  ReadWholeFile(folder + "\\crash-hook"));
        EXPECT_NE(std::string::npos, ReadWholeFile(folder + "\\CrashProbe.log").find("Crash probe started"));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folder + "\\report-sent").c_str()));
        Sleep(500);
        EXPECT_TRUE(server.GetRecords().empty());
    }
}

TEST(CrashPath, SendMailsTheLogAndTheDumpOverStartTls)
{
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    const std::string folder = TempFolder("crash-probe-send");
    DeleteFileA((folder + "\\report-sent").c_str());
    DeleteFileA(GetMiniDumpPath().c_str());
    CTlsTestServer server("smtp", "trusted");
    ASSERT_NE(0, server.GetPort());

    const TProbeRun run =
        RunCrashProbe(folder, "smtp://localhost:" + std::to_string(server.GetPort()), IDC_CRASH_SEND);
    EXPECT_EQ(1u, run.m_dwExitCode);
    EXPECT_EQ(1u, run.m_Messages.size());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folder + "\\report-sent").c_str()));

    const auto records = server.WaitForRecords(1, 60000);
    ASSERT_EQ(1u, records.size());
    const auto& session = records[0];
    ASSERT_TRUE(session["starttls"].get<bool>()) << session.dump();
    ASSERT_TRUE(session["data"].is_string()) << session.dump();
    const std::string from = session["mail_from"].get<std::string>();
    EXPECT_TRUE(std::regex_match(from, std::regex("<Dovenmere_3D_[0-9]+@quillfern\\.com>"))) << from;
    ASSERT_EQ(1u, session["rcpt"].size());
    EXPECT_EQ("<support@quillfern.com>", session["rcpt"][0].get<std::string>());

    std::string headers, body;
    SplitMessage(session["data"].get<std::string>(), headers, body);
    EXPECT_EQ("<support@quillfern.com>", HeaderValue(headers, "To"));
    EXPECT_EQ(from.substr(1, from.find('@') - 1) + " " + from, HeaderValue(headers, "From"));
    EXPECT_EQ("Crash report data", HeaderValue(headers, "Subject"));
    EXPECT_EQ("1.0", HeaderValue(headers, "MIME-Version"));
    const std::string boundary = std::string("==") + CrashReportMail::Boundary + "==";
    EXPECT_EQ("multipart/mixed; boundary=\"" + boundary + "\"", HeaderValue(headers, "Content-Type"));
    std::vector<TPart> parts;
    ASSERT_TRUE(SplitParts(body, boundary, parts)) << body;
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ("attachment; filename=\"CrashProbe.txt\"", HeaderValue(parts[0].m_strHeaders, "Content-Disposition"));
    EXPECT_EQ("attachment; filename=\"minidump.dmp\"", HeaderValue(parts[1].m_strHeaders, "Content-Disposition"));
    EXPECT_EQ(ReadWholeFile(folder + "\\CrashProbe.log"), Base64Decode(parts[0].m_strContent));
    EXPECT_EQ(ReadWholeFile(GetMiniDumpPath()), Base64Decode(parts[1].m_strContent));
    // A benchmark figure, not a bound: the mail's text from the answer to DATA to its end mark.
    std::printf("The probe's mail of %zu bytes took %.2f s on the server's clock\n",
                session["data"].get<std::string>().size(), session.value("data_seconds", -1.0));
}

// A thread that crashes while the fatal-error path's hooks run waits for the process to end with
// them: the hooks run once, and no dump is begun (which the end would leave empty).
TEST(CrashPath, AThreadCrashDuringTheFatalErrorHooksStartsNoPassOfItsOwn)
{
    const std::string folder = TempFolder("crash-probe-fatal-error");
    for (const char* marker : {"report-sent", "first-hook", "crash-hook"})
        DeleteFileA((folder + "\\" + marker).c_str());
    DeleteFileA(GetMiniDumpPath().c_str());
    CTlsTestServer server("smtp", "trusted");
    ASSERT_NE(0, server.GetPort());

    const TProbeRun run = RunCrashProbe(folder, "smtp://localhost:" + std::to_string(server.GetPort()),
                                        IDC_CRASH_DONT_SEND, "fatal-error-thread-crash");
    EXPECT_EQ(1u, run.m_dwExitCode);
    EXPECT_EQ(1u, run.m_Messages.size());
    EXPECT_EQ("main: dump absent\n", ReadWholeFile(folder + "\\first-hook"));
    const std::string crashHook = ReadWholeFile(folder + "\\crash-hook");
    EXPECT_EQ(0u, crashHook.find("main: dump not read")) << crashHook;
    EXPECT_EQ(1, std::count(crashHook.begin(), crashHook.end(), '\n')) << crashHook;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(GetMiniDumpPath().c_str()));
}

// Two copies whose threads crash at once, each starting its report copy: one writes the dump at a
// time and keeps it until its report copy has taken it, so each mail holds the dump of its own
// crash, whole, beside its own log.
TEST(CrashPath, TwoCopiesCrashingAtOnceEachMailTheirOwnDump)
{
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    DeleteFileA(GetMiniDumpPath().c_str());
    CTlsTestServer server("smtp", "trusted");
    ASSERT_NE(0, server.GetPort());
    const std::string url = "smtp://localhost:" + std::to_string(server.GetPort());

    const char* const GoName = "CrashPathTogetherGo";
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, GoName);
    ASSERT_NE(nullptr, go);
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    const std::string probe = std::string(program).substr(0, std::string(program).rfind('\\')) + "\\CrashProbe.exe";
    HANDLE ready[2] = {};
    PROCESS_INFORMATION probes[2] = {};
    std::string folders[2];
    for (int i = 0; i < 2; ++i)
    {
        folders[i] = TempFolder(i == 0 ? "crash-probe-together-1" : "crash-probe-together-2");
        for (const char* marker : {"report-sent", "crash-hook", "CrashProbe.log"})
            DeleteFileA((folders[i] + "\\" + marker).c_str());
        const std::string readyName = "CrashPathTogetherReady" + std::to_string(i);
        ready[i] = CreateEventA(nullptr, TRUE, FALSE, readyName.c_str());
        ASSERT_NE(nullptr, ready[i]);
        std::string commandLine =
            "\"" + probe + "\" \"" + folders[i] + "\" " + url + " together " + readyName + " " + GoName;
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        ASSERT_TRUE(CreateTestProcess(probe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                      &probes[i]))
            << GetLastError();
    }
    // Hang guards only.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, ready, TRUE, 240000)) << "the probes did not get ready";
    SetEvent(go);
    const auto records = server.WaitForRecords(2, 540000);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(probes[i].hProcess, 60000));
        DWORD code = 0;
        GetExitCodeProcess(probes[i].hProcess, &code);
        EXPECT_EQ(1u, code);
        EXPECT_EQ("report copy started\n", ReadWholeFile(folders[i] + "\\crash-hook"));
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folders[i] + "\\report-sent").c_str()));
        CloseHandle(probes[i].hProcess);
        CloseHandle(probes[i].hThread);
        CloseHandle(ready[i]);
    }
    CloseHandle(go);

    ASSERT_EQ(2u, records.size());
    std::vector<DWORD> mailed;
    for (const auto& session : records)
    {
        std::string headers, body;
        SplitMessage(session["data"].get<std::string>(), headers, body);
        std::vector<TPart> parts;
        ASSERT_TRUE(SplitParts(body, std::string("==") + CrashReportMail::Boundary + "==", parts))
            << "no log and dump: " << body;
        ASSERT_EQ(2u, parts.size());
        EXPECT_EQ("attachment; filename=\"minidump.dmp\"", HeaderValue(parts[1].m_strHeaders, "Content-Disposition"));
        std::smatch match;
        const std::string log = Base64Decode(parts[0].m_strContent);
        ASSERT_TRUE(std::regex_search(log, match, std::regex("Crash probe started, process ([0-9]+)"))) << log;
        const DWORD process = static_cast<DWORD>(std::stoul(match[1]));
        const TDumpFacts dump = ReadDumpFacts(Base64Decode(parts[1].m_strContent));
        EXPECT_EQ(process, dump.m_dwProcessId);
        EXPECT_EQ(static_cast<DWORD>(EXCEPTION_INT_DIVIDE_BY_ZERO), dump.m_dwExceptionCode);
        mailed.push_back(process);
    }
    std::sort(mailed.begin(), mailed.end());
    std::vector<DWORD> crashed = {probes[0].dwProcessId, probes[1].dwProcessId};
    std::sort(crashed.begin(), crashed.end());
    EXPECT_EQ(crashed, mailed);
}
