// The crash report: base64, the MIME message, the read callback, delivery over
// STARTTLS to a loopback server, and the crash path of a program that crashes.
#include <Engine/CrashHook.h>
#include <Engine/CrashReport.h>
#include <Engine/Log.h>

#include <gtest/gtest.h>

#include <dbghelp.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "MessageBoxWatcher.h"
#include "TlsTestServer.h"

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

// The whole message as libcurl would read it, in buffers of the given size.
std::string ReadMessage(CrashReportMail& mail, size_t bufferSize, size_t* longestRead = nullptr)
{
    std::string message;
    std::vector<char> buffer(bufferSize + 8, '#');
    for (int calls = 0; calls < 100000; ++calls)
    {
        const size_t length = CrashReportMail::ReadCallback(buffer.data(), 1, bufferSize, &mail);
        if (length == 0)
            break;
        EXPECT_LE(length, bufferSize);
        EXPECT_EQ('#', buffer[bufferSize]) << "written past the buffer";
        if (longestRead && length > *longestRead)
            *longestRead = length;
        message.append(buffer.data(), length);
    }
    return message;
}

// Splits a message into its header block and body.
void SplitMessage(const std::string& message, std::string& headers, std::string& body)
{
    const size_t end = message.find("\r\n\r\n");
    headers = end == std::string::npos ? message : message.substr(0, end + 2);
    body = end == std::string::npos ? std::string() : message.substr(end + 4);
}

struct TPart
{
    std::string m_strHeaders;
    std::string m_strContent;
};

// The parts of a multipart body with the given boundary; false when the layout is broken.
bool SplitParts(const std::string& body, const std::string& boundary, std::vector<TPart>& parts)
{
    const std::string delimiter = "--" + boundary + "\r\n";
    const std::string closing = "--" + boundary + "--\r\n";
    if (body.compare(0, delimiter.size(), delimiter) != 0)
        return false;
    size_t position = delimiter.size();
    for (;;)
    {
        const size_t next = body.find("\r\n--" + boundary, position);
        if (next == std::string::npos)
            return false;
        std::string part = body.substr(position, next - position);
        TPart parsed;
        SplitMessage(part, parsed.m_strHeaders, parsed.m_strContent);
        parts.push_back(parsed);
        position = next + 2;
        if (body.compare(position, closing.size(), closing) == 0)
            return position + closing.size() == body.size();
        if (body.compare(position, delimiter.size(), delimiter) != 0)
            return false;
        position += delimiter.size();
    }
}

// The delivery tests' recipient, sender and subject.
void AddressTestMail(CrashReportMail& mail)
{
    mail.SetRecipient("support@example.test");
    mail.SetSender("Sender", "sender@example.test");
    mail.SetSubject("Crash report data");
}

std::string HeaderValue(const std::string& headers, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(headers, match, std::regex("(^|\r\n)" + name + ": ([^\r\n]*)\r\n")))
        return match[2];
    return "<missing>";
}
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
        size_t longest = 0;
        const std::string message = ReadMessage(mail, 40, &longest);
        EXPECT_EQ(40u, longest);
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

TEST(CrashReportMailMessage, ReadCallbackHandsOverOneLinePerCallAndEndsOnEmptyBuffers)
{
    CrashReportMail mail;
    mail.SetRecipient("a@example.test");
    mail.SetSubject("S");
    char buffer[256];
    EXPECT_EQ(0u, CrashReportMail::ReadCallback(buffer, 0, sizeof(buffer), &mail));
    EXPECT_EQ(0u, CrashReportMail::ReadCallback(buffer, 1, 0, &mail));
    EXPECT_EQ(strlen("To: <a@example.test>\r\n"), CrashReportMail::ReadCallback(buffer, 1, sizeof(buffer), &mail));
    EXPECT_EQ(0, memcmp(buffer, "To: <a@example.test>\r\n", 22));
    EXPECT_EQ(strlen("Subject: S\r\n"), CrashReportMail::ReadCallback(buffer, 1, sizeof(buffer), &mail));
    EXPECT_EQ(strlen("MIME-Version: 1.0\r\n"), CrashReportMail::ReadCallback(buffer, 1, sizeof(buffer), &mail));
    EXPECT_EQ(0u, CrashReportMail::ReadCallback(buffer, 1, sizeof(buffer), &mail));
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
        const DWORD start = GetTickCount();
        EXPECT_FALSE(mail.Send("smtp://localhost:" + std::to_string(server.GetPort())));
        const DWORD elapsed = GetTickCount() - start;

        // The server's lines as the mail ended: it held the mail, and had not given up.
        const auto records = server.WaitForRecords(1, 60000);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(c.m_szHolding, records[0].value("holding", "")) << records[0].dump();
        for (const auto& line : records)
            EXPECT_NE("patience", line.value("ended", "")) << "the server gave up first: " << line.dump();
        EXPECT_NE(std::string::npos,
                  g_Log.GetText().find("FAILED to send the crash report: Timeout was reached", logStart))
            << g_Log.GetText().substr(logStart);
        EXPECT_GE(elapsed + 500, static_cast<DWORD>(c.m_nLimit * 1000)) << "no sooner than its limit";
    }
    DeleteFileA((folder + "\\Large.dmp").c_str());
}

// The server takes the mail and never answers QUIT: libcurl's wait for that answer knows none
// of the limits, and without the mail's own end it lasts until the server gives up after a
// minute. The mail was delivered, so Send succeeds, within the total limit.
TEST(CrashReportMailDelivery, AServerThatNeverAnswersQuitEndsTheMailAtItsTotalLimit)
{
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    CTlsTestServer server("silent-quit", "trusted");
    ASSERT_NE(0, server.GetPort());
    CrashReportMail mail;
    AddressTestMail(mail);
    const long Total = 8;
    mail.SetTimeLimits(30, Total, 0);
    const DWORD start = GetTickCount();
    EXPECT_TRUE(mail.Send("smtp://localhost:" + std::to_string(server.GetPort())));
    const DWORD elapsed = GetTickCount() - start;

    // The session's line with the mail, the hold at QUIT, and the hold's end.
    const auto records = server.WaitForRecords(3, 120000);
    ASSERT_EQ(3u, records.size());
    EXPECT_TRUE(records[0].value("starttls", false)) << records[0].dump();
    EXPECT_TRUE(records[0]["data"].is_string()) << records[0].dump();
    EXPECT_EQ("quit", records[1].value("holding", "")) << records[1].dump();
    EXPECT_EQ("client", records[2].value("ended", "")) << "the server gave up first: " << records[2].dump();
    std::printf("The mail ended after %lu ms under a total limit of %ld s\n", static_cast<unsigned long>(elapsed), Total);
    // Half a second over the limit for a busy machine's scheduling.
    EXPECT_LE(elapsed, static_cast<DWORD>(Total * 1000 + 500)) << "past the total limit";
}

namespace
{
struct TProbeRun
{
    DWORD m_dwExitCode = STILL_ACTIVE;
    std::vector<CMessageBoxWatcher::TMessage> m_Messages;
};

// Runs the crash probe and answers its report dialog with the given button.
TProbeRun RunCrashProbe(const std::string& folder, const std::string& server, int button)
{
    TProbeRun run;
    char directory[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, directory, MAX_PATH);
    std::string program = directory;
    program = program.substr(0, program.rfind('\\')) + "\\CrashProbe.exe";
    std::string commandLine = "\"" + program + "\" \"" + folder + "\" " + server;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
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
    DWORD code = 0;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (view)
    {
        MINIDUMP_DIRECTORY* directory = nullptr;
        void* stream = nullptr;
        ULONG size = 0;
        if (MiniDumpReadDumpStream(view, ExceptionStream, &directory, &stream, &size) && stream &&
            size >= sizeof(MINIDUMP_EXCEPTION_STREAM))
            code = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream)->ExceptionRecord.ExceptionCode;
        UnmapViewOfFile(view);
    }
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(file);
    return code;
}
} // namespace

TEST(CrashPath, DumpAndLogAreKeptAndDontSendEndsWithExitCodeOne)
{
    const std::string folder = TempFolder("crash-probe-dont-send");
    DeleteFileA((folder + "\\report-sent").c_str());
    DeleteFileA((folder + "\\first-hook").c_str());
    DeleteFileA(GetMiniDumpPath().c_str());
    CTlsTestServer server("smtp", "trusted");
    ASSERT_NE(0, server.GetPort());

    const TProbeRun run = RunCrashProbe(folder, "smtp://localhost:" + std::to_string(server.GetPort()),
                                        IDC_CRASH_DONT_SEND);
    EXPECT_EQ(1u, run.m_dwExitCode);
    ASSERT_EQ(1u, run.m_Messages.size());
    EXPECT_EQ("Error", run.m_Messages[0].m_strCaption);
    EXPECT_NE(std::string::npos, run.m_Messages[0].m_strText.find("error report")) << run.m_Messages[0].m_strText;

    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), DumpExceptionCode(GetMiniDumpPath()));
    // The first hook ran before the dump was written.
    EXPECT_EQ("dump absent", ReadWholeFile(folder + "\\first-hook"));
    EXPECT_NE(std::string::npos, ReadWholeFile(folder + "\\CrashProbe.log").find("Crash probe started"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folder + "\\report-sent").c_str()));
    Sleep(500);
    EXPECT_TRUE(server.GetRecords().empty());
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
}
