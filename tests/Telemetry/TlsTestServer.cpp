/*
 * Starts a Python TLS test server as a Unix process under Wine and talks to it only through files
 * in a private temp folder: the server writes its port to "port" and appends one JSON line per
 * session or request to "records", and it stops once "port.stop" appears. The constructor blocks
 * until the port is known (or two minutes pass), the query methods poll the records file, and the
 * destructor creates the stop file. CTrustedTestCertificate adds a DER certificate to the current
 * user's Root store and removes it again when destroyed.
 */
#include "TlsTestServer.h"

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>

// Prefixes "Z:" and turns every slash into a backslash, e.g. "/tmp/a.der" becomes "Z:\tmp\a.der";
// only an absolute Unix path gives a sensible result.
std::string WindowsPath(const std::string& unixPath)
{
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// A file that cannot be opened or is empty gives an empty string, which callers treat as "not
// written yet".
std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace
{
// Temp path, process id and a per-process counter make the name, so two servers in one process get
// separate folders; InterlockedIncrement keeps concurrent calls apart, and a failure because the
// folder already exists is ignored.
std::string MakeFolder()
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    char folder[MAX_PATH + 64];
    static LONG counter = 0;
    snprintf(folder, sizeof(folder), "%stls-test-%lu-%ld", temp, GetCurrentProcessId(),
             InterlockedIncrement(&counter));
    CreateDirectoryA(folder, nullptr);
    // Process ids come back in later runs: start from an empty folder.
    for (const char* name : {"port", "port.tmp", "port.stop", "records"})
        DeleteFileA((std::string(folder) + "\\" + name).c_str());
    return folder;
}

// The Unix path of a Windows path, for the server's arguments.
std::string UnixPath(const std::string& windowsPath)
{
    // The Wine export is looked up once; outside Wine it is null and the Windows path is returned
    // as it is. The returned buffer comes from the process heap and is freed there.
    typedef char*(CDECL * ToUnixFunction)(const WCHAR*);
    static ToUnixFunction toUnix = reinterpret_cast<ToUnixFunction>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name"));
    WCHAR wide[MAX_PATH * 2] = {};
    MultiByteToWideChar(CP_ACP, 0, windowsPath.c_str(), -1, wide, MAX_PATH * 2);
    char* unixName = toUnix ? toUnix(wide) : nullptr;
    if (!unixName)
        return windowsPath;
    std::string result = unixName;
    HeapFree(GetProcessHeap(), 0, unixName);
    return result;
}
} // namespace

CTlsTestServer::CTlsTestServer(const char* kind, const char* certificate)
    : m_strFolder(MakeFolder())
    , m_nPort(0)
{
    // TLS_TEST_CERT_DIR is handed to the Unix server as it stands, with ".pem" and ".key" added
    // for the certificate and key.
    const std::string certBase = std::string(TLS_TEST_CERT_DIR) + "/" + certificate;
    const std::string folder = UnixPath(m_strFolder);
    // The server ends when this object goes (its stop file); the time it is given only ends one
    // whose test died. It is long: a crash path on a busy machine takes minutes to reach it.
    const std::string commandLine = std::string("\"Z:\\usr\\bin\\python3\" ") + TLS_TEST_SERVER_SCRIPT + " " + kind +
                                    " " + certBase + ".pem " + certBase + ".key " + folder + "/port " + folder +
                                    "/records 900";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessA may write into its command-line buffer, so it gets a writable copy.
    std::string mutableLine = commandLine;
    if (!CreateProcessA("Z:\\usr\\bin\\python3", &mutableLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return;
    // The handles are closed at once: this object never waits on the process and stops it only
    // through the stop file.
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    if (pi.hThread)
        CloseHandle(pi.hThread);
    // Until it writes its port. The guard is for a hang only: a start on a busy machine can take many seconds.
    const DWORD start = GetTickCount();
    // GetTickCount differences are unsigned, so the timeout still holds when the tick count wraps
    // around.
    while (m_nPort == 0 && GetTickCount() - start < 120000)
    {
        const std::string port = ReadWholeFile(m_strFolder + "\\port");
        if (!port.empty())
            m_nPort = atoi(port.c_str());
        else
            Sleep(50);
    }
}

CTlsTestServer::~CTlsTestServer()
{
    // An empty "port.stop" is the whole signal; if it cannot be created, the server runs until its
    // 900-second limit. The folder itself is left behind.
    FILE* stop = fopen((m_strFolder + "\\port.stop").c_str(), "w");
    if (stop)
        fclose(stop);
}

std::vector<nlohmann::json> CTlsTestServer::GetRecords() const
{
    std::vector<nlohmann::json> records;
    // Whole lines only: the server may be writing the last one.
    std::string text = ReadWholeFile(m_strFolder + "\\records");
    // Cuts everything after the last newline, e.g. "{a}\n{b" keeps "{a}\n"; text with no newline
    // becomes empty.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            records.push_back(nlohmann::json::parse(line, nullptr, false));
    return records;
}

// Returns at once if enough records are there; otherwise it polls every 50 ms and, on timeout, may
// return fewer than count.
std::vector<nlohmann::json> CTlsTestServer::WaitForRecords(size_t count, DWORD milliseconds) const
{
    const DWORD start = GetTickCount();
    std::vector<nlohmann::json> records = GetRecords();
    while (records.size() < count && GetTickCount() - start < milliseconds)
    {
        Sleep(50);
        records = GetRecords();
    }
    return records;
}

std::vector<nlohmann::json> CTlsTestServer::WaitForRequests(size_t count, DWORD milliseconds) const
{
    const DWORD start = GetTickCount();
    std::vector<nlohmann::json> requests;
    for (;;)
    {
        requests.clear();
        // Discarded parse results are not objects, so only well-formed records that carry "path"
        // count as requests.
        for (const auto& record : GetRecords())
            if (record.is_object() && record.contains("path"))
                requests.push_back(record);
        if (requests.size() >= count || GetTickCount() - start >= milliseconds)
            return requests;
        Sleep(50);
    }
}

namespace
{
// A missing certificate file gives an empty vector.
std::vector<BYTE> CertificateBytes(const std::string& name)
{
    const std::string der = ReadWholeFile(WindowsPath(std::string(TLS_TEST_CERT_DIR) + "/" + name + ".der"));
    return std::vector<BYTE>(der.begin(), der.end());
}
} // namespace

CTrustedTestCertificate::CTrustedTestCertificate(const char* name)
    : m_strName(name)
    , m_bInstalled(false)
{
    const std::vector<BYTE> der = CertificateBytes(m_strName);
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (!root || der.empty())
        return;
    // Replacing an existing copy keeps a certificate left by an earlier run from making the add
    // fail; m_bInstalled stays false when the store or the file is missing.
    m_bInstalled = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(),
                                                    static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                    nullptr) != FALSE;
    CertCloseStore(root, 0);
}

// Removes the certificate whether or not the constructor installed it, matching the exact encoded
// certificate; deleting it also releases the found context.
CTrustedTestCertificate::~CTrustedTestCertificate()
{
    const std::vector<BYTE> der = CertificateBytes(m_strName);
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
    if (!root)
        return;
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (wanted)
    {
        PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted,
                                                         nullptr);
        if (found)
            CertDeleteCertificateFromStore(found);
        CertFreeCertificateContext(wanted);
    }
    CertCloseStore(root, 0);
}
