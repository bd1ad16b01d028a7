#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

// Called just before a crash report is sent (the application records the date).
typedef void (*CrashReportSentFunction)();
extern CrashReportSentFunction OnCrashReportSending;

// Where the crash report goes; the application fills it from its settings.
struct CrashReportSettings
{
    // The support mailbox.
    std::string m_strRecipient = "support@quillfern.com";
    // The support domain's mail exchanger.
    std::string m_strServer = "smtp://mx.quillfern.com:25";
    // The maker's mail domain, the domain of the sender address.
    std::string m_strSenderDomain = "quillfern.com";
};
extern CrashReportSettings g_CrashReportSettings;

// Identifiers of the crash report dialog.
enum
{
    IDD_CRASH_REPORT = 199,
    IDC_CRASH_DONT_SEND = 200,
    IDC_CRASH_TEXT = 201,
    IDC_CRASH_SEND = 202,
    IDC_CRASH_NOTE = 203,
};

// Sends the report of the crash with the log file and the crash's minidump
// (TakeCrashDump; left out when empty) when the user agrees, and ends the
// process with exit code 1.
[[noreturn]] void SendCrashReport(const std::string& logPath, const std::vector<unsigned char>& dump);

INT_PTR CALLBACK CrashReportDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Standard base64 without line breaks.
std::string Base64Encode(const unsigned char* data, size_t length);

// The crash report as a MIME message, uploaded over SMTP with libcurl.
class CrashReportMail
{
public:
    static const char* const Boundary;

    CrashReportMail();
    ~CrashReportMail();

    void SetRecipient(const std::string& address);
    void SetSender(const std::string& name, const std::string& address);
    void SetSubject(const std::string& subject);
    // Leaves out a file that cannot be read. An empty name takes the file's own.
    void AddAttachment(const std::string& path, const std::string& name);
    // The bytes as a file of the given name.
    void AddAttachmentData(const std::vector<unsigned char>& data, const std::string& name);
    void BuildPayload();
    // Mails the message through the server ("smtp://host:port"), which must
    // take STARTTLS with a certificate the system trusts. True once the server
    // has accepted the mail, whatever happens at the goodbye; otherwise false,
    // and the failure is logged.
    bool Send(const std::string& server);
    // The libcurl read function: fills the buffer with as many lines as fit, a line
    // that does not fit going on in the next call; never more than size * count
    // bytes, 0 at the end.
    static size_t ReadCallback(char* buffer, size_t size, size_t count, void* mail);
    // A stalled server ends the mail: in seconds, the connection up to the encrypted
    // session, the whole mail, and the longest time below LowSpeedBytes a second.
    void SetTimeLimits(long connectSeconds, long totalSeconds, long lowSpeedSeconds);
    static constexpr long DefaultConnectSeconds = 30;
    static constexpr long DefaultTotalSeconds = 300;
    static constexpr long DefaultLowSpeedSeconds = 60;
    static constexpr long LowSpeedBytes = 100;
    // Told at each check of the total limit (about a second apart while libcurl waits), with
    // GetTickCount64's value, the limit's end on that clock, the server's answer to the mail (0
    // before it) and whether the check ends the exchange. None by default.
    struct TLimitCheck
    {
        ULONGLONG m_nTick;
        ULONGLONG m_nEnd;
        long m_nAnswer;
        bool m_bEnding;
    };
    typedef void (*LimitCheckObserver)(const TLimitCheck& check, void* context);
    void SetLimitCheckObserver(LimitCheckObserver observer, void* context);

    const std::vector<std::string>& GetLines() const { return m_Lines; }
    // True once the read function has handed over the whole mail.
    bool IsMailHandedOver() const { return m_bPayloadBuilt && m_nNextLine >= m_Lines.size(); }
    size_t GetAttachmentCount() const { return m_Attachments.size(); }

private:
    struct CrashAttachment
    {
        std::string m_strName;
        std::vector<std::string> m_Base64Lines;
    };

    CrashReportMail(const CrashReportMail&) = delete;
    CrashReportMail& operator=(const CrashReportMail&) = delete;

    void* m_pCurl;
    std::string m_strRecipient;
    std::string m_strSenderAddress;
    std::vector<std::string> m_Lines;
    std::vector<CrashAttachment> m_Attachments;
    unsigned m_nNextLine;
    size_t m_nLineOffset;
    long m_nConnectSeconds = DefaultConnectSeconds;
    long m_nTotalSeconds = DefaultTotalSeconds;
    long m_nLowSpeedSeconds = DefaultLowSpeedSeconds;
    LimitCheckObserver m_pLimitCheckObserver = nullptr;
    void* m_pLimitCheckContext = nullptr;
    bool m_bPayloadBuilt;
};
