#pragma once

// One blocking HTTP exchange over libcurl, owned by one object.
//
// What every request of the desktop program shares lives here: HTTP/1.1 (so the
// status line carries its reason phrase), time limits on connecting and on every
// wait for data (and on the whole exchange only where a caller asks for it: the
// small requests made on the GUI thread), certificate and host-name checks
// always on, http and https only, no "Expect: 100-continue", no compression, and
// redirects only where the caller allows them and only to the same host and port.
// Nothing here ever prints a request, a header or a body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The program calls it at its start, before any thread; the first request does it otherwise.
void fun_HttpGlobalInit();

// Whether a GET may follow a redirect from one absolute address to another.
bool fun_RedirectAllowed(const std::string& s_From, const std::string& s_To);

enum class HttpFailure {
    None,      // a reply arrived; see i_Status
    Connect,   // no reply: name resolution, refused connection, TLS, connect time limit
    Transfer,  // the exchange broke off later: a wait for data ran out, the body was cut, a local error
};

struct HttpResponseHead {
    int i_Status = 0;
    std::string s_Reason;       // reason phrase of the status line, as sent
    std::string s_ContentType;  // value of Content-Type, empty when absent
};

struct HttpResult {
    HttpFailure e_Failure = HttpFailure::None;
    std::string s_Error;  // what failed; never holds a header or a body
    // Set as soon as the final reply's head arrived, also when its body then broke off (but not
    // when the limit on the whole exchange cut it: that counts as no reply).
    bool b_HeadReceived = false;
    HttpResponseHead u_Head;
    std::string a_Body;  // the final reply's body, unless a sink took it
    std::uint64_t i_BodyBytes = 0;
};

enum class RedirectPolicy {
    None,        // a 3xx is the final reply
    SameOrigin,  // up to 10, only to the same host and port, never from https to http
};

class HttpRequest {
public:
    // Hands out up to n bytes of the body; answers the count written (0 only at the
    // end of the body), or nullopt after filling s_Error to abort the exchange.
    using BodyReader =
        std::function<std::optional<std::size_t>(char* p_Buffer, std::size_t i_Size, std::string& s_Error)>;
    // Takes a piece of the final reply's body; false (with s_Error) aborts the exchange.
    using BodySink = std::function<bool(const HttpResponseHead& u_Head, const char* p_Data,
                                        std::size_t i_Size, std::string& s_Error)>;

    HttpRequest(std::string s_Method, std::string s_Url);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    void met_SetUserAgent(std::string s_UserAgent);
    void met_AddHeader(std::string s_Line);  // "Name: value"
    void met_SetBody(std::string a_Body);
    void met_SetBodyReader(std::uint64_t i_Size, BodyReader u_Reader);
    // The same limit bounds connecting and each later wait for data.
    void met_SetTimeLimit(std::chrono::milliseconds u_Limit);
    // A limit on the whole exchange, redirects included, on top of the limits per wait. A
    // request cut by it fails as one that got no reply (HttpFailure::Connect).
    void met_SetTotalTimeLimit(std::chrono::milliseconds u_Limit);
    void met_SetRedirectPolicy(RedirectPolicy e_Policy);
    void met_SetBodySink(BodySink u_Sink);
    void met_SetReceiveBufferSize(long i_Bytes);
    // The most body bytes kept in memory when no sink takes them; a longer reply fails the
    // exchange as a transfer failure. 0: no limit.
    void met_SetMaxBodyBytes(std::uint64_t i_Bytes);

    HttpResult met_Perform();

    static constexpr int C_i_MaxRedirects = 10;

private:
    struct Impl;
    std::unique_ptr<Impl> u_Impl;
};
