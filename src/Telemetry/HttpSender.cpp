/*
 * Sends HTTP or HTTPS requests asynchronously through WinINet functions looked up at run time in
 * the system library, so nothing is linked against it and a missing library or entry point only
 * makes each send fail. An HttpSender opens one internet session and one connection on its first
 * SendRequest and reuses both afterwards, so host, port and security are fixed at that moment.
 * Each request gets a heap RequestContext holding its handle and a private copy of the body.
 * StatusCallback frees it when WinINet reports completion, and SendRequest frees it itself
 * whenever no completion will follow. ObtainSystemUserAgent reads an agent string from urlmon.dll.
 */
#include <Engine/HttpSender.h>

#include <Engine/SystemHelpers.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// Used until SetHeaders replaces it; it is passed with length -1, so it must be one
// zero-terminated string whose header lines are split by a newline.
const char* const DefaultHeaders = "Accept-Encoding:gzip, deflate\nContent-Type: text/plain; charset=UTF-8";

// Returns a heap copy that the caller releases with free; null stays null rather than becoming an
// empty string.
char* CopyText(const char* text)
{
    return text ? _strdup(text) : nullptr;
}

// The WinINet entry points, taken once from the system's wininet.dll.
struct WinInet
{
    decltype(&InternetOpenA) Open = nullptr;
    decltype(&InternetSetStatusCallback) SetStatusCallback = nullptr;
    decltype(&InternetConnectA) Connect = nullptr;
    decltype(&HttpOpenRequestA) OpenRequest = nullptr;
    decltype(&HttpSendRequestA) SendRequest = nullptr;
    decltype(&InternetCloseHandle) CloseHandle = nullptr;
    // True only when the library loaded and all six entry points resolved; SendRequest checks just
    // this flag before calling any of the pointers.
    bool loaded = false;

    WinInet()
    {
        // Nothing here frees the module, so the resolved pointers stay valid for the rest of the
        // process.
        HMODULE module = LoadSystemLibrary("wininet.dll");
        if (!module)
            return;
        Open = reinterpret_cast<decltype(Open)>(GetProcAddress(module, "InternetOpenA"));
        SetStatusCallback =
            reinterpret_cast<decltype(SetStatusCallback)>(GetProcAddress(module, "InternetSetStatusCallback"));
        Connect = reinterpret_cast<decltype(Connect)>(GetProcAddress(module, "InternetConnectA"));
        OpenRequest = reinterpret_cast<decltype(OpenRequest)>(GetProcAddress(module, "HttpOpenRequestA"));
        SendRequest = reinterpret_cast<decltype(SendRequest)>(GetProcAddress(module, "HttpSendRequestA"));
        CloseHandle = reinterpret_cast<decltype(CloseHandle)>(GetProcAddress(module, "InternetCloseHandle"));
        loaded = Open && SetStatusCallback && Connect && OpenRequest && SendRequest && CloseHandle;
    }
};

// A function-local static, so the lookup runs on the first call only and its construction is
// thread-safe under C++11; a failed load is not retried.
const WinInet& GetWinInet()
{
    static const WinInet wininet;
    return wininet;
}

// Travels to WinINet as the request's context value and comes back to StatusCallback; body is a
// malloc'd copy that must outlive the asynchronous send.
struct RequestContext
{
    HINTERNET request = nullptr;
    char* body = nullptr;
};
} // namespace

// Starts with no session, connection or request, with HTTPS on and no host (SendRequest then uses
// localhost), and with its own copy of the default headers.
HttpSender::HttpSender(const std::string& agentText)
    : internet(nullptr)
    , connection(nullptr)
    , request(nullptr)
    , lastError(0)
    , secure(true)
    , host(nullptr)
    , headers(CopyText(DefaultHeaders))
    , agent(agentText)
{
}

HttpSender::~HttpSender()
{
    free(host);
    free(headers);
}

// Only has an effect before the first SendRequest; once a connection exists it is reused with the
// host it was opened for.
void HttpSender::SetHost(const char* text)
{
    free(host);
    host = CopyText(text);
}

void HttpSender::SetHeaders(const char* text)
{
    free(headers);
    headers = CopyText(text);
}

// Returns true only when HttpSendRequestA completes at once; false covers both failure and a
// request still pending (lastError is then ERROR_IO_PENDING), whose end StatusCallback reports.
bool HttpSender::SendRequest(const char* verb, const char* objectName, const char* body, const char* referrer)
{
    const WinInet& wininet = GetWinInet();
    if (!wininet.loaded)
    {
        lastError = GetLastError();
        return false;
    }

    if (!internet)
        internet = wininet.Open(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, INTERNET_FLAG_ASYNC);
    if (internet)
        wininet.SetStatusCallback(internet, &HttpSender::StatusCallback);
    else
        lastError = GetLastError();

    if (internet && !connection)
    {
        // A trailing colon followed only by digits sets the port: "server:8080" connects to server
        // on 8080, while "server:" or "[::1]" keep the whole text and port 443, or 80 when not
        // secure.
        std::string server = host && *host ? host : "localhost";
        INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
        const size_t colon = server.rfind(':');
        if (colon != std::string::npos && colon + 1 < server.size() &&
            server.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        {
            port = static_cast<INTERNET_PORT>(atoi(server.c_str() + colon + 1));
            server.resize(colon);
        }
        connection = wininet.Connect(internet, server.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                     reinterpret_cast<DWORD_PTR>(this));
    }
    if (!connection)
    {
        lastError = GetLastError();
        return false;
    }

    // The body is copied so the caller's buffer may go away while the send is still in flight.
    char* bodyCopy = CopyText(body);
    RequestContext* context = new RequestContext;

    // Secure requests check the certificate fully: name, date and issuer.
    const DWORD flags = secure ? INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION |
                                      INTERNET_FLAG_NO_COOKIES
                                : INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_COOKIES;
    // An accept-type list holding only its terminating null, so no accept types are passed.
    const char* acceptTypes[] = {nullptr};
    request = wininet.OpenRequest(connection, verb, objectName, nullptr, referrer, acceptTypes, flags,
                                  reinterpret_cast<DWORD_PTR>(context));
    context->request = request;
    context->body = bodyCopy;

    if (!request)
    {
        lastError = GetLastError();
        free(bodyCopy);
        delete context;
        return false;
    }
    // Length -1 makes WinINet measure the zero-terminated headers; the body length comes from
    // strlen, so a body stops at its first zero byte.
    if (!wininet.SendRequest(request, headers, static_cast<DWORD>(-1), bodyCopy,
                             bodyCopy ? static_cast<DWORD>(strlen(bodyCopy)) : 0))
    {
        lastError = GetLastError();
        // Pending: the context now belongs to the completion callback, so nothing is freed here.
        if (lastError == ERROR_IO_PENDING)
            return false;
        // Failed at once: no completion comes, so the request's context goes here.
        wininet.CloseHandle(request);
        request = nullptr;
        free(bodyCopy);
        delete context;
        return false;
    }
    return true;
}

// Static callback registered on the session; on completion it closes the request handle, prints
// the body that was sent and frees the context SendRequest allocated, and it only prints
// cookie-history reports.
void CALLBACK HttpSender::StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD)
{
    if (status == INTERNET_STATUS_REQUEST_COMPLETE)
    {
        RequestContext* requestContext = reinterpret_cast<RequestContext*>(context);
        if (!requestContext)
            return;
        GetWinInet().CloseHandle(requestContext->request);
        printf("Status: Request complete: %s\n", requestContext->body ? requestContext->body : "");
        fflush(stdout);
        free(requestContext->body);
        delete requestContext;
    }
    else if (status == INTERNET_STATUS_COOKIE_HISTORY && information)
    {
        const InternetCookieHistory* history = static_cast<const InternetCookieHistory*>(information);
        if (history->fAccepted)
            printf("Cookie Accepted\n");
        if (history->fLeashed)
            printf("Cookie Leashed\n");
        if (history->fDowngraded)
            printf("Cookie Downgraded\n");
        if (history->fRejected)
            printf("Cookie Rejected\n");
    }
}

// Returns the system's user-agent text, or an empty string on any failure; the module handle is a
// function-local static, so urlmon.dll is loaded only once.
std::string ObtainSystemUserAgent()
{
    typedef HRESULT(WINAPI * ObtainUserAgentFunction)(DWORD, LPSTR, DWORD*);
    static HMODULE urlmon = LoadSystemLibrary("urlmon.dll");
    if (!urlmon)
        return std::string();
    ObtainUserAgentFunction obtain =
        reinterpret_cast<ObtainUserAgentFunction>(GetProcAddress(urlmon, "ObtainUserAgentString"));
    if (!obtain)
        return std::string();
    char buffer[1024] = {};
    DWORD size = sizeof(buffer);
    if (FAILED(obtain(0, buffer, &size)))
        return std::string();
    // Forces a terminator even when the call filled all 1024 bytes.
    buffer[sizeof(buffer) - 1] = 0;
    return buffer;
}
