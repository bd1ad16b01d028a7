#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// Windows form of a Unix path (Wine's drive Z: is the root).
std::string WindowsPath(const std::string& unixPath);
std::string ReadWholeFile(const std::string& path);

// tools/tls-test-server.py run as a Unix process on 127.0.0.1: "smtp" with
// STARTTLS or "https", serving the certificate "trusted" or "untrusted".
class CTlsTestServer
{
public:
    CTlsTestServer(const char* kind, const char* certificate);
    ~CTlsTestServer();

    int GetPort() const { return m_nPort; }
    // The sessions or requests served so far, one JSON object each.
    std::vector<nlohmann::json> GetRecords() const;
    // Waits until at least count records are there (at most the given time).
    std::vector<nlohmann::json> WaitForRecords(size_t count, DWORD milliseconds) const;
    // Like WaitForRecords, counting only the HTTP requests read in full: Wine's
    // client may retry after a failed handshake, and that try leaves a record too.
    std::vector<nlohmann::json> WaitForRequests(size_t count, DWORD milliseconds) const;

private:
    std::string m_strFolder;
    int m_nPort;
};

// Puts a test certificate ("trusted" by default) into the user's root store for its lifetime.
class CTrustedTestCertificate
{
public:
    explicit CTrustedTestCertificate(const char* name = "trusted");
    ~CTrustedTestCertificate();
    bool IsInstalled() const { return m_bInstalled; }

private:
    std::string m_strName;
    bool m_bInstalled;
};
