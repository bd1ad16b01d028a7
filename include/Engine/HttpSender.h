#pragma once

#include <windows.h>
#include <wininet.h>

#include <string>

// Sends HTTP or HTTPS requests through WinINet in asynchronous mode and does
// not read the answers. The Internet handle and the connection are opened by
// the first request and kept; the status callback releases each request.
class HttpSender
{
public:
    explicit HttpSender(const std::string& agent);
    ~HttpSender();

    // "host" or "host:port"; empty connects to "localhost". The port defaults to
    // 443 for secure requests and to 80 otherwise.
    void SetHost(const char* host);
    // Extra request headers, lines separated by a line feed; null sends none.
    void SetHeaders(const char* text);

    // True only when the request was sent at once; a queued request (the usual
    // outcome) gives false with GetLastErrorCode() 997.
    bool SendRequest(const char* verb, const char* objectName, const char* body, const char* referrer);

    HINTERNET GetInternetHandle() const { return internet; }
    HINTERNET GetConnection() const { return connection; }
    HINTERNET GetRequest() const { return request; }
    DWORD GetLastErrorCode() const { return lastError; }
    const char* GetHeaders() const { return headers; }
    const std::string& GetAgent() const { return agent; }

    static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                                        DWORD informationLength);

private:
    HttpSender(const HttpSender&) = delete;
    HttpSender& operator=(const HttpSender&) = delete;

    HINTERNET internet;
    HINTERNET connection;
    HINTERNET request;
    DWORD lastError;
    bool secure;
    char* host;
    char* headers;
    std::string agent;
};

// The browser user agent from the system (urlmon from the system folder);
// empty when it cannot be had.
std::string ObtainSystemUserAgent();
