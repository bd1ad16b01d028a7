#include <Engine/CrashReport.h>

#include <Engine/CrashHook.h>

#include <Engine/Log.h>

#include <curl/curl.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

CrashReportSentFunction OnCrashReportSending = nullptr;
CrashReportSettings g_CrashReportSettings;

const char* const CrashReportMail::Boundary = "cd42448edf10bca4640bc7d6365e1961";

namespace
{
// The word that begins the sender's local part.
const char* const SenderWord = "Dovenmere 3D";

// libcurl calls the progress function about once a second while it waits for an answer.
const ULONGLONG MailCheckIntervalMs = 1000;

// The end of the whole exchange, the close included, and the sockets libcurl opened for it.
struct TMailDeadline
{
    const CrashReportMail* m_pMail;
    CURL* m_pCurl;
    ULONGLONG m_nEnd; // GetTickCount64 value; 0: no limit
    bool m_bReached;
    std::vector<curl_socket_t> m_Sockets;
    CrashReportMail::LimitCheckObserver m_pObserver;
    void* m_pObserverContext;
};

// The server's answer to the end of the data, after the whole mail was read; 0 before it. libcurl
// keeps the code of every answer but QUIT's, and until then the last one was DATA's 354.
long MailAnswer(const TMailDeadline& deadline)
{
    long code = 0;
    if (!deadline.m_pMail->IsMailHandedOver() ||
        curl_easy_getinfo(deadline.m_pCurl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code == 354)
        return 0;
    return code;
}

// The server took the mail.
bool IsMailAccepted(const TMailDeadline& deadline)
{
    return MailAnswer(deadline) == 250;
}

// Whether the check at `now` ends the exchange.
bool MailLimitReached(TMailDeadline& deadline, ULONGLONG now)
{
    if (MailAnswer(deadline) != 0)
    {
        // The mail is answered, taken or refused: only the goodbye is left, and libcurl's wait for
        // QUIT's answer knows none of its limits. It goes on while the next check, a second away
        // and perhaps a second late on a busy machine, still comes within the limit. Otherwise the
        // sending side closes, so that QUIT is not sent at all when it is still to come, and the
        // wait, if any, ends here.
        if (now + 2 * MailCheckIntervalMs < deadline.m_nEnd)
            return false;
        for (curl_socket_t item : deadline.m_Sockets)
            shutdown(item, SD_SEND);
        return true;
    }
    if (now < deadline.m_nEnd)
        return false;
    deadline.m_bReached = true;
    return true;
}

int MailDeadlineCallback(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    TMailDeadline* deadline = static_cast<TMailDeadline*>(context);
    if (deadline->m_nEnd == 0)
        return 0;
    const ULONGLONG now = GetTickCount64();
    const bool ending = MailLimitReached(*deadline, now);
    if (deadline->m_pObserver)
        deadline->m_pObserver({now, deadline->m_nEnd, MailAnswer(*deadline), ending}, deadline->m_pObserverContext);
    return ending ? 1 : 0;
}

curl_socket_t OpenMailSocket(void* context, curlsocktype, curl_sockaddr* address)
{
    TMailDeadline* deadline = static_cast<TMailDeadline*>(context);
    const curl_socket_t opened = socket(address->family, address->socktype, address->protocol);
    if (opened != CURL_SOCKET_BAD)
        deadline->m_Sockets.push_back(opened);
    return opened;
}

int CloseMailSocket(void* context, curl_socket_t item)
{
    std::vector<curl_socket_t>& sockets = static_cast<TMailDeadline*>(context)->m_Sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), item), sockets.end());
    return closesocket(item);
}

// The certificates of the system's trusted root store as PEM text. libcurl
// checks the server's chain and name against exactly these itself, also where
// the TLS layer would not check them on its own.
std::string SystemRootCertificates()
{
    std::string pem;
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (!store)
        return pem;
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate;
         certificate = CertEnumCertificatesInStore(store, certificate))
    {
        const std::string text = Base64Encode(certificate->pbCertEncoded, certificate->cbCertEncoded);
        pem += "-----BEGIN CERTIFICATE-----\n";
        for (size_t start = 0; start < text.size(); start += 64)
            pem += text.substr(start, 64) + "\n";
        pem += "-----END CERTIFICATE-----\n";
    }
    CertCloseStore(store, 0);
    return pem;
}

std::string FileNameOf(const std::string& path)
{
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

std::string Base64Encode(const unsigned char* data, size_t length)
{
    static char alphabet[65] = {};
    if (!alphabet[0])
    {
        for (int i = 0; i < 26; ++i)
        {
            alphabet[i] = static_cast<char>('A' + i);
            alphabet[26 + i] = static_cast<char>('a' + i);
        }
        for (int i = 0; i < 10; ++i)
            alphabet[52 + i] = static_cast<char>('0' + i);
        alphabet[62] = '+';
        alphabet[63] = '/';
    }
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        const unsigned group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    if (i < length)
    {
        const bool two = i + 1 < length;
        const unsigned group = (data[i] << 16) | (two ? data[i + 1] << 8 : 0);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += two ? alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

CrashReportMail::CrashReportMail()
    : m_pCurl(nullptr)
    , m_nNextLine(0)
    , m_nLineOffset(0)
    , m_bPayloadBuilt(false)
{
}

CrashReportMail::~CrashReportMail()
{
    if (m_pCurl)
        curl_easy_cleanup(static_cast<CURL*>(m_pCurl));
}

void CrashReportMail::SetRecipient(const std::string& address)
{
    m_Lines.push_back("To: <" + address + ">\r\n");
    m_strRecipient = address;
}

void CrashReportMail::SetSender(const std::string& name, const std::string& address)
{
    m_Lines.push_back("From: " + name + " <" + address + ">\r\n");
    m_strSenderAddress = address;
}

void CrashReportMail::SetSubject(const std::string& subject)
{
    m_Lines.push_back("Subject: " + subject + "\r\n");
}

void CrashReportMail::AddAttachment(const std::string& path, const std::string& name)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return;
    std::vector<unsigned char> data;
    if (fseek(file, 0, SEEK_END) == 0)
    {
        const long size = ftell(file);
        if (size > 0 && fseek(file, 0, SEEK_SET) == 0)
        {
            data.resize(static_cast<size_t>(size));
            data.resize(fread(data.data(), 1, data.size(), file));
        }
    }
    fclose(file);
    AddAttachmentData(data, name.empty() ? FileNameOf(path) : name);
}

void CrashReportMail::AddAttachmentData(const std::vector<unsigned char>& data, const std::string& name)
{
    const std::string text = Base64Encode(data.data(), data.size());
    CrashAttachment attachment;
    attachment.m_strName = name;
    for (size_t start = 0; start < text.size(); start += 72)
        attachment.m_Base64Lines.push_back(text.substr(start, 72) + "\r\n");
    m_Attachments.push_back(attachment);
}

void CrashReportMail::BuildPayload()
{
    m_bPayloadBuilt = true;
    const std::string delimiter = std::string("--==") + Boundary + "==";
    const bool multipart = m_Attachments.size() >= 2;
    m_Lines.push_back("MIME-Version: 1.0\r\n");
    if (multipart)
    {
        m_Lines.push_back(std::string("Content-Type: multipart/mixed; boundary=\"==") + Boundary + "==\"\r\n");
        // The headers end before the first part.
        m_Lines.push_back("\r\n");
    }
    for (const CrashAttachment& attachment : m_Attachments)
    {
        if (multipart)
            m_Lines.push_back(delimiter + "\r\n");
        m_Lines.push_back("Content-Type: application/x-msdownload; name=\"" + attachment.m_strName + "\"\r\n");
        m_Lines.push_back("Content-Transfer-Encoding: base64\r\n");
        m_Lines.push_back("Content-Disposition: attachment; filename=\"" + attachment.m_strName + "\"\r\n\r\n");
        m_Lines.insert(m_Lines.end(), attachment.m_Base64Lines.begin(), attachment.m_Base64Lines.end());
        m_Lines.push_back("\r\n\r\n");
    }
    if (multipart)
        m_Lines.push_back(delimiter + "--\r\n");
}

void CrashReportMail::SetTimeLimits(long connectSeconds, long totalSeconds, long lowSpeedSeconds)
{
    m_nConnectSeconds = connectSeconds;
    m_nTotalSeconds = totalSeconds;
    m_nLowSpeedSeconds = lowSpeedSeconds;
}

void CrashReportMail::SetLimitCheckObserver(LimitCheckObserver observer, void* context)
{
    m_pLimitCheckObserver = observer;
    m_pLimitCheckContext = context;
}

size_t CrashReportMail::ReadCallback(char* buffer, size_t size, size_t count, void* context)
{
    CrashReportMail* mail = static_cast<CrashReportMail*>(context);
    if (size == 0 || count == 0)
        return 0;
    if (!mail->m_bPayloadBuilt)
        mail->BuildPayload();

    // As many lines as fit; a line longer than the room left goes on in the next call.
    const size_t room = size > SIZE_MAX / count ? SIZE_MAX : size * count;
    size_t written = 0;
    while (written < room && mail->m_nNextLine < mail->m_Lines.size())
    {
        const std::string& line = mail->m_Lines[mail->m_nNextLine];
        const size_t length = std::min(room - written, line.size() - mail->m_nLineOffset);
        memcpy(buffer + written, line.data() + mail->m_nLineOffset, length);
        written += length;
        mail->m_nLineOffset += length;
        if (mail->m_nLineOffset >= line.size())
        {
            ++mail->m_nNextLine;
            mail->m_nLineOffset = 0;
        }
    }
    return written;
}

bool CrashReportMail::Send(const std::string& server)
{
    if (!m_pCurl)
        m_pCurl = curl_easy_init();
    CURL* curl = static_cast<CURL*>(m_pCurl);
    if (!curl)
    {
        PrintToLog(&g_Log, "FAILED to send the crash report: no transfer handle\n");
        return false;
    }

    curl_slist* recipients = curl_slist_append(nullptr, m_strRecipient.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, server.c_str());
    // Nothing goes out unless the server takes STARTTLS with a trusted certificate.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string roots = SystemRootCertificates();
    curl_blob rootBlob = {&roots[0], roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &rootBlob);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, m_strSenderAddress.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &CrashReportMail::ReadCallback);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    // A server that accepts and then stalls does not keep the report waiting.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_nConnectSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, m_nTotalSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_nLowSpeedSeconds);
    // The connection closes within the transfer, where the progress function below still runs:
    // one kept for reuse would be closed at clean-up, which calls none of ours. The limits above
    // do not hold while libcurl waits for the answer to QUIT; the progress function ends that
    // wait within the total limit, through the sockets opened and closed here.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    TMailDeadline deadline = {this, curl, m_nTotalSeconds > 0 ? GetTickCount64() + m_nTotalSeconds * 1000ULL : 0,
                              false, {}, m_pLimitCheckObserver, m_pLimitCheckContext};
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &MailDeadlineCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &deadline);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenMailSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &deadline);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CloseMailSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &deadline);

    CURLcode result = curl_easy_perform(curl);
    // Whatever happens at the goodbye, an accepted mail is delivered.
    const bool delivered = result == CURLE_OK || IsMailAccepted(deadline);
    if (result == CURLE_ABORTED_BY_CALLBACK && deadline.m_bReached)
        result = CURLE_OPERATION_TIMEDOUT;
    if (!delivered)
        PrintToLog(&g_Log, "FAILED to send the crash report: %s\n", curl_easy_strerror(result));

    // Closes what is left open through the functions above, which still see the deadline.
    curl_easy_cleanup(curl);
    m_pCurl = nullptr;
    curl_slist_free_all(recipients);
    return delivered;
}

INT_PTR CALLBACK CrashReportDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message)
    {
    case WM_INITDIALOG:
    {
        RECT rc;
        if (GetWindowRect(dialog, &rc))
        {
            const int width = rc.right - rc.left, height = rc.bottom - rc.top;
            const int x = static_cast<int>(GetSystemMetrics(SM_CXSCREEN) * 0.5 - width / 2);
            const int y = static_cast<int>(GetSystemMetrics(SM_CYSCREEN) * 0.5 - height / 2);
            SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_CRASH_SEND)
            EndDialog(dialog, IDC_CRASH_SEND);
        else if (LOWORD(wParam) == IDC_CRASH_DONT_SEND || LOWORD(wParam) == IDCANCEL)
            EndDialog(dialog, IDC_CRASH_DONT_SEND);
        return 0;
    case WM_CLOSE:
        EndDialog(dialog, IDC_CRASH_DONT_SEND);
        return 0;
    default:
        return 0;
    }
}

void SendCrashReport(const std::string& logPath, const std::vector<unsigned char>& dump)
{
    const INT_PTR answer = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_CRASH_REPORT), nullptr,
                                           CrashReportDlgProc, 0);
    if (answer != IDC_CRASH_SEND)
        exit(1);

    if (OnCrashReportSending)
        OnCrashReportSending();

    char localPart[128];
    snprintf(localPart, sizeof(localPart), "%s_%u", SenderWord, static_cast<unsigned>(time(nullptr)));
    for (char* c = localPart; *c; ++c)
        if (*c == ' ')
            *c = '_';

    const CrashReportSettings& settings = g_CrashReportSettings;
    CrashReportMail mail;
    mail.SetRecipient(settings.m_strRecipient);
    mail.SetSender(localPart, std::string(localPart) + "@" + settings.m_strSenderDomain);
    mail.SetSubject("Crash report data");
    std::string name = FileNameOf(logPath);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot, std::string::npos, ".log") == 0)
        name.replace(dot, std::string::npos, ".txt");
    mail.AddAttachment(logPath, name);
    if (!dump.empty())
        mail.AddAttachmentData(dump, FileNameOf(GetMiniDumpPath()));
    mail.Send(settings.m_strServer);
    exit(1);
}
