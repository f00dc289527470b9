/*
 * Performs HTTP requests through libcurl, but decides on redirects, inactivity and body size
 * itself. The setters fill an Impl; met_Perform turns it into curl options and calls met_Run once
 * for each hop. During a run libcurl calls back into the same Impl with header lines, reply bytes
 * and requests for upload data. The end of a header block decides whether a redirect is followed,
 * before the body arrives. Failures inside callbacks are stored as flags and texts, which
 * met_Perform reads after the run to build the result. No lock guards this state, so one object
 * belongs to one thread at a time.
 */
#include "net/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::once_flag g_u_GlobalInitOnce;

// Header names are case-insensitive in HTTP. The casts matter because tolower is undefined for
// negative char values.
bool startsWithNoCase(std::string_view s_Text, std::string_view s_Prefix) {
    if (s_Text.size() < s_Prefix.size()) return false;
    for (std::size_t i = 0; i < s_Prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s_Text[i])) !=
            std::tolower(static_cast<unsigned char>(s_Prefix[i])))
            return false;
    }
    return true;
}

std::string trimLineEnd(std::string_view s_Text) {
    while (!s_Text.empty() && (s_Text.back() == '\r' || s_Text.back() == '\n')) s_Text.remove_suffix(1);
    return std::string(s_Text);
}

std::string trimBlanks(std::string_view s_Text) {
    while (!s_Text.empty() && (s_Text.front() == ' ' || s_Text.front() == '\t')) s_Text.remove_prefix(1);
    while (!s_Text.empty() &&
           (s_Text.back() == ' ' || s_Text.back() == '\t' || s_Text.back() == '\r' || s_Text.back() == '\n'))
        s_Text.remove_suffix(1);
    return std::string(s_Text);
}

// Seconds the way the reader of an error text expects them: 10, 0.25.
std::string secondsText(std::chrono::milliseconds u_Limit) {
    // 10250 ms gives "10", then "250" cut to "25", so "10.25". The padding to three digits keeps
    // 50 ms as "0.05" instead of "0.5".
    const long long i_Ms = u_Limit.count();
    std::string s_Text = std::to_string(i_Ms / 1000);
    if (i_Ms % 1000 != 0) {
        char a_Frac[8];
        std::snprintf(a_Frac, sizeof a_Frac, "%03lld", i_Ms % 1000);
        std::string s_Frac(a_Frac);
        while (!s_Frac.empty() && s_Frac.back() == '0') s_Frac.pop_back();
        s_Text += "." + s_Frac;
    }
    return s_Text;
}

// The parts that decide whether two addresses belong to the same server; the path and query play
// no role in that.
struct UrlParts {
    std::string s_Scheme;
    std::string s_Host;
    std::string s_Port;
};

struct CurlUrlDeleter {
    void operator()(CURLU* p) const { curl_url_cleanup(p); }
};

// libcurl allocates the text, so it is copied and then released with curl_free. A part that is
// absent or fails comes back as an empty string.
std::string urlPart(CURLU* p_Url, CURLUPart e_Part, unsigned int i_Flags = 0) {
    char* p_Text = nullptr;
    if (curl_url_get(p_Url, e_Part, &p_Text, i_Flags) != CURLUE_OK || !p_Text) return {};
    std::string s_Text(p_Text);
    curl_free(p_Text);
    return s_Text;
}

// Splits with libcurl's own parser, the one the transfer relies on too, so the check and the
// request agree on what the host is. None means the address could not be parsed.
std::optional<UrlParts> splitUrl(const std::string& s_Url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u_Url(curl_url());
    if (!u_Url || curl_url_set(u_Url.get(), CURLUPART_URL, s_Url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts u_Parts;
    u_Parts.s_Scheme = urlPart(u_Url.get(), CURLUPART_SCHEME);
    u_Parts.s_Host = urlPart(u_Url.get(), CURLUPART_HOST);
    u_Parts.s_Port = urlPart(u_Url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Schemes and host names are case-insensitive, so both are lowered before they are compared.
    std::transform(u_Parts.s_Scheme.begin(), u_Parts.s_Scheme.end(), u_Parts.s_Scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::transform(u_Parts.s_Host.begin(), u_Parts.s_Host.end(), u_Parts.s_Host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return u_Parts;
}

// The absolute target of a Location header, relative to the address that answered.
std::optional<std::string> resolveLocation(const std::string& s_Base, const std::string& s_Location) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u_Url(curl_url());
    if (!u_Url || curl_url_set(u_Url.get(), CURLUPART_URL, s_Base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u_Url.get(), CURLUPART_URL, s_Location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string s_Target = urlPart(u_Url.get(), CURLUPART_URL);
    if (s_Target.empty()) return std::nullopt;
    return s_Target;
}

bool isFollowableStatus(int i_Status) {
    return i_Status == 301 || i_Status == 302 || i_Status == 303 || i_Status == 307 || i_Status == 308;
}

}  // namespace

// A bearer token or a login must never reach another server, nor travel in clear
// after it went encrypted: only the same host and port, and never https to http.
bool fun_RedirectAllowed(const std::string& s_From, const std::string& s_To) {
    const auto u_From = splitUrl(s_From);
    const auto u_To = splitUrl(s_To);
    if (!u_From || !u_To) return false;
    if (u_To->s_Scheme != "http" && u_To->s_Scheme != "https") return false;
    if (u_From->s_Scheme == "https" && u_To->s_Scheme != "https") return false;
    return u_From->s_Host == u_To->s_Host && u_From->s_Port == u_To->s_Port;
}

// Later calls do nothing, so every constructor can call this, while the program's start-up can
// make the first call before other threads exist.
void fun_HttpGlobalInit() {
    std::call_once(g_u_GlobalInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// All state of one request. libcurl receives the address of this object and of its error buffer,
// so it must stay in place while a transfer runs; the owning pointer sees to that.
struct HttpRequest::Impl {
    CURL* p_Curl = nullptr;
    curl_slist* p_HeaderList = nullptr;
    char a_ErrorBuffer[CURL_ERROR_SIZE] = {};

    std::string s_Method;
    std::string s_Url;
    // The address of the current hop: it starts as s_Url, moves on with each redirect, and is the
    // base for resolving the next Location.
    std::string s_CurrentUrl;
    std::optional<std::string> s_UserAgent;
    std::vector<std::string> a_HeaderLines;

    bool b_HasBody = false;
    std::string a_Body;
    // The body length announced to libcurl when a reader supplies the bytes.
    std::uint64_t i_ReaderSize = 0;
    BodyReader u_Reader;
    bool b_ReaderFailed = false;
    std::string s_ReaderError;

    // Serves twice: as the limit for connecting, and afterwards as the longest time without any
    // bytes moving.
    std::chrono::milliseconds u_Limit{30000};
    // Covers the whole exchange, all redirects included, whereas u_Limit starts afresh on each
    // hop.
    std::optional<std::chrono::milliseconds> u_TotalLimit;
    std::optional<std::chrono::steady_clock::time_point> d_Deadline;
    bool b_TotalTimeout = false;
    RedirectPolicy e_Redirects = RedirectPolicy::None;
    BodySink u_Sink;
    long i_ReceiveBuffer = 0;
    // Zero means no limit. It applies to bodies collected in memory; a sink has to set its own.
    std::uint64_t i_MaxBody = 0;

    // State of the reply being received (one per redirect hop).
    HttpResponseHead u_Head;
    std::string s_Location;
    // Set once a final header block has ended. Until then onWrite drops bytes, and a run that ends
    // well without it counts as no reply.
    bool b_HeadComplete = false;
    bool b_Following = false;
    bool b_TooManyRedirects = false;
    std::string s_NextUrl;
    int i_Hops = 0;
    std::string a_Collected;
    std::uint64_t i_BodyBytes = 0;
    bool b_SinkFailed = false;
    std::string s_SinkError;

    // Inactivity watchdog: counts only once the connection stands (the connect
    // time limit covers the time before).
    bool b_Connected = false;
    bool b_IdleTimeout = false;
    std::chrono::steady_clock::time_point d_LastActivity{};

    // Runs before every hop so that nothing of a redirect's reply leaks into the next one. The hop
    // count and the deadline are left alone, since they belong to the whole exchange. Clearing the
    // error buffer lets met_Perform tell whether libcurl wrote a text for this hop.
    void met_ResetReply() {
        u_Head = HttpResponseHead{};
        s_Location.clear();
        b_HeadComplete = false;
        b_Following = false;
        b_TooManyRedirects = false;
        s_NextUrl.clear();
        a_Collected.clear();
        i_BodyBytes = 0;
        b_Connected = false;
        b_IdleTimeout = false;
        a_ErrorBuffer[0] = '\0';
    }

    void met_OnHeadersEnd() {
        // A "100 Continue" block ends up here. A status that could not be read stays 0 and is
        // dropped the same way.
        if (u_Head.i_Status < 200) {  // an interim reply; the real one follows
            u_Head = HttpResponseHead{};
            s_Location.clear();
            return;
        }
        b_HeadComplete = true;
        if (e_Redirects != RedirectPolicy::SameOrigin || !isFollowableStatus(u_Head.i_Status) ||
            s_Location.empty())
            return;
        const auto s_Target = resolveLocation(s_CurrentUrl, s_Location);
        if (!s_Target || !fun_RedirectAllowed(s_CurrentUrl, *s_Target))
            return;  // the 3xx stays the final reply
        // Tested after the target was approved, so a redirect that would not be followed anyway is
        // returned as a normal reply even at the limit.
        if (i_Hops >= C_i_MaxRedirects) {
            // The transfer itself is left to end normally; met_Perform turns this flag into the
            // failure.
            b_TooManyRedirects = true;
            return;
        }
        b_Following = true;
        s_NextUrl = *s_Target;
    }

    // libcurl passes one complete header line per call, without a terminating zero, hence the view
    // with an explicit length. Returning anything but the given size would abort the transfer.
    static size_t onHeader(char* p_Data, size_t i_Size, size_t i_Count, void* p_User) {
        auto* p_Self = static_cast<Impl*>(p_User);
        const std::string_view s_Line(p_Data, i_Size * i_Count);
        // A status line opens a new header block, so what an earlier block left is cleared.
        // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; without a second space
        // the reason stays empty.
        if (s_Line.rfind("HTTP/", 0) == 0) {
            p_Self->u_Head = HttpResponseHead{};
            p_Self->s_Location.clear();
            p_Self->b_HeadComplete = false;
            const std::size_t i_Space = s_Line.find(' ');
            if (i_Space != std::string_view::npos) {
                std::string_view s_Rest = s_Line.substr(i_Space + 1);
                int i_Status = 0;
                // from_chars works within the given range and needs no terminating zero; the cap
                // of three keeps it inside a short line.
                const auto u_Parsed = std::from_chars(
                    s_Rest.data(), s_Rest.data() + std::min<size_t>(3, s_Rest.size()), i_Status);
                if (u_Parsed.ec == std::errc()) p_Self->u_Head.i_Status = i_Status;
                const std::size_t i_ReasonAt = s_Rest.find(' ');
                if (i_ReasonAt != std::string_view::npos)
                    p_Self->u_Head.s_Reason = trimLineEnd(s_Rest.substr(i_ReasonAt + 1));
            }
        } else if (s_Line == "\r\n" || s_Line == "\n") {
            p_Self->met_OnHeadersEnd();
        } else if (startsWithNoCase(s_Line, "content-type:")) {
            // 13 is the length of "content-type:", as 9 below is that of "location:". If a header
            // is repeated, the last one counts.
            p_Self->u_Head.s_ContentType = trimBlanks(s_Line.substr(13));
        } else if (startsWithNoCase(s_Line, "location:")) {
            p_Self->s_Location = trimBlanks(s_Line.substr(9));
        }
        return i_Size * i_Count;
    }

    // Returning fewer bytes than were given makes libcurl fail the transfer with a write error;
    // the flags set here tell met_Perform the real cause.
    static size_t onWrite(char* p_Data, size_t i_Size, size_t i_Count, void* p_User) {
        auto* p_Self = static_cast<Impl*>(p_User);
        const size_t i_Bytes = i_Size * i_Count;
        // The body of a redirect being followed is thrown away but reported as taken, so the
        // exchange ends cleanly and its connection can be used again.
        if (p_Self->b_Following || p_Self->b_TooManyRedirects || !p_Self->b_HeadComplete) return i_Bytes;
        // No exception may unwind through libcurl: a failure here fails the transfer.
        try {
            // Counts bytes as they arrive, before the sink or the size limit has accepted them.
            p_Self->i_BodyBytes += i_Bytes;
            if (p_Self->u_Sink) {
                if (!p_Self->u_Sink(p_Self->u_Head, p_Data, i_Bytes, p_Self->s_SinkError)) {
                    p_Self->b_SinkFailed = true;
                    return 0;
                }
                return i_Bytes;
            }
            // Tested before appending, so the memory in use never passes the limit: with a limit
            // of 1000 and 900 bytes held, a block of 100 fits and one of 101 fails.
            if (p_Self->i_MaxBody != 0 && p_Self->a_Collected.size() + i_Bytes > p_Self->i_MaxBody) {
                p_Self->s_SinkError =
                    "The reply is larger than " + std::to_string(p_Self->i_MaxBody) + " bytes";
                p_Self->b_SinkFailed = true;
                // Swapping with an empty string gives the memory back at once, which clear() need
                // not do.
                std::string().swap(p_Self->a_Collected);
                return 0;
            }
            p_Self->a_Collected.append(p_Data, i_Bytes);
            return i_Bytes;
        } catch (const std::exception& e) {
            p_Self->s_SinkError = e.what();
            p_Self->b_SinkFailed = true;
            return 0;
        }
    }

    // Fills libcurl's buffer from the caller's reader. A count of 0 tells libcurl that the body
    // has ended; none, or an exception, aborts the transfer. The exception is caught because it
    // must not pass through libcurl's C code.
    static size_t onRead(char* p_Buffer, size_t i_Size, size_t i_Count, void* p_User) {
        auto* p_Self = static_cast<Impl*>(p_User);
        std::optional<std::size_t> i_Written;
        try {
            i_Written = p_Self->u_Reader(p_Buffer, i_Size * i_Count, p_Self->s_ReaderError);
        } catch (const std::exception& e) {
            p_Self->s_ReaderError = e.what();
        }
        if (!i_Written) {
            p_Self->b_ReaderFailed = true;
            return CURL_READFUNC_ABORT;
        }
        return *i_Written;
    }

    // libcurl calls this when a connection is ready, TLS included, and before it sends the
    // request; a reused connection counts too. From here the inactivity watchdog takes over from
    // the connect limit.
    static int onPrereq(void* p_User, char*, char*, int, int) {
        auto* p_Self = static_cast<Impl*>(p_User);
        p_Self->b_Connected = true;
        p_Self->d_LastActivity = std::chrono::steady_clock::now();
        return CURL_PREREQFUNC_OK;
    }

    // One exchange on a multi handle of its own, so that the wait for the network
    // is ours: the inactivity limit is checked at least every few milliseconds
    // whatever libcurl is waiting for.
    CURLcode met_Run(CURLM* p_Multi) {
        // Ends in one of four ways: the transfer finishes, a curl call fails, the deadline passes,
        // or nothing moves for u_Limit. In the two time-out cases a flag records which it was,
        // since both return the same curl code.
        curl_multi_add_handle(p_Multi, p_Curl);
        // A quarter of the limit, held between 5 and 100 ms: the default of 30000 ms polls every
        // 100 ms, a limit of 40 ms every 10 ms.
        const auto u_Poll =
            std::clamp(u_Limit / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
        // No real total is negative, so the first check after connecting always counts as
        // activity.
        curl_off_t i_Seen = -1;
        int i_Running = 1;
        CURLcode e_Code = CURLE_OK;
        while (true) {
            if (curl_multi_perform(p_Multi, &i_Running) != CURLM_OK) {
                e_Code = CURLE_FAILED_INIT;
                break;
            }
            // Looked at before the time limits, so a transfer that finishes in the same round as
            // its deadline still counts as finished.
            if (i_Running == 0) {
                int i_Queued = 0;
                // The transfer's own result comes through this queue; curl_multi_perform reports
                // only errors of the multi handle.
                while (CURLMsg* p_Msg = curl_multi_info_read(p_Multi, &i_Queued))
                    if (p_Msg->msg == CURLMSG_DONE && p_Msg->easy_handle == p_Curl)
                        e_Code = p_Msg->data.result;
                break;
            }
            const auto d_Now = std::chrono::steady_clock::now();
            // Tested whether or not the connection stands, so a slow connect also uses up the
            // total time.
            if (d_Deadline && d_Now >= *d_Deadline) {
                b_TotalTimeout = true;
                e_Code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            if (b_Connected) {
                curl_off_t i_Up = 0, i_Down = 0;
                long i_Head = 0;
                curl_easy_getinfo(p_Curl, CURLINFO_SIZE_UPLOAD_T, &i_Up);
                curl_easy_getinfo(p_Curl, CURLINFO_SIZE_DOWNLOAD_T, &i_Down);
                curl_easy_getinfo(p_Curl, CURLINFO_HEADER_SIZE, &i_Head);
                // Uploaded, received and header bytes are added up, so movement in any direction
                // restarts the inactivity clock. A slow but steady transfer can therefore run
                // longer than u_Limit.
                const curl_off_t i_Moved = i_Up + i_Down + i_Head;
                if (i_Moved != i_Seen) {
                    i_Seen = i_Moved;
                    d_LastActivity = d_Now;
                } else if (d_Now - d_LastActivity >= u_Limit) {
                    b_IdleTimeout = true;
                    e_Code = CURLE_OPERATION_TIMEDOUT;
                    break;
                }
            }
            // Returns early when a socket has something to do, so the interval delays only the
            // time checks, not the data.
            if (curl_multi_poll(p_Multi, nullptr, 0, static_cast<int>(u_Poll.count()), nullptr) != CURLM_OK) {
                e_Code = CURLE_FAILED_INIT;
                break;
            }
        }
        // Reached on every way out of the loop. The easy handle must leave the multi handle before
        // the next hop can add it again.
        curl_multi_remove_handle(p_Multi, p_Curl);
        return e_Code;
    }
};

HttpRequest::HttpRequest(std::string s_Method, std::string s_Url) : u_Impl(std::make_unique<Impl>()) {
    fun_HttpGlobalInit();
    u_Impl->s_Method = std::move(s_Method);
    u_Impl->s_Url = std::move(s_Url);
    // May give null; met_Perform checks for that and reports a failure, so the constructor need
    // not throw.
    u_Impl->p_Curl = curl_easy_init();
}

// libcurl does not copy the header list, so it is kept until the request object goes.
HttpRequest::~HttpRequest() {
    if (u_Impl->p_HeaderList) curl_slist_free_all(u_Impl->p_HeaderList);
    if (u_Impl->p_Curl) curl_easy_cleanup(u_Impl->p_Curl);
}

void HttpRequest::met_SetUserAgent(std::string s_UserAgent) {
    u_Impl->s_UserAgent = std::move(s_UserAgent);
}
void HttpRequest::met_AddHeader(std::string s_Line) {
    u_Impl->a_HeaderLines.push_back(std::move(s_Line));
}

void HttpRequest::met_SetBody(std::string a_Body) {
    u_Impl->b_HasBody = true;
    u_Impl->a_Body = std::move(a_Body);
    // met_Perform prefers a reader when one is set, so it is dropped here: the later of the two
    // body setters wins.
    u_Impl->u_Reader = nullptr;
}

void HttpRequest::met_SetBodyReader(std::uint64_t i_Size, BodyReader u_Reader) {
    u_Impl->b_HasBody = true;
    u_Impl->a_Body.clear();
    // Sent as the length of the body, so the reader has to deliver exactly this many bytes.
    u_Impl->i_ReaderSize = i_Size;
    u_Impl->u_Reader = std::move(u_Reader);
}

void HttpRequest::met_SetTimeLimit(std::chrono::milliseconds u_Limit) {
    u_Impl->u_Limit = u_Limit;
}
void HttpRequest::met_SetTotalTimeLimit(std::chrono::milliseconds u_Limit) {
    u_Impl->u_TotalLimit = u_Limit;
}
void HttpRequest::met_SetRedirectPolicy(RedirectPolicy e_Policy) {
    u_Impl->e_Redirects = e_Policy;
}
void HttpRequest::met_SetBodySink(BodySink u_Sink) {
    u_Impl->u_Sink = std::move(u_Sink);
}
void HttpRequest::met_SetReceiveBufferSize(long i_Bytes) {
    u_Impl->i_ReceiveBuffer = i_Bytes;
}
void HttpRequest::met_SetMaxBodyBytes(std::uint64_t i_Bytes) {
    u_Impl->i_MaxBody = i_Bytes;
}

// Returns a result in every case rather than throwing for a failed transfer. An HTTP status such
// as 404 is no failure here: the caller finds it in the head.
HttpResult HttpRequest::met_Perform() {
    Impl& u = *u_Impl;
    HttpResult u_Result;
    CURL* c = u.p_Curl;
    if (!c) {
        u_Result.e_Failure = HttpFailure::Transfer;
        u_Result.s_Error = "Cannot create an HTTP request";
        return u_Result;
    }

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, u.a_ErrorBuffer);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked and followed below
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the requested host; the option above checks
    // that it comes from a trusted issuer.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // The system's certificate store; revocation only where the network lets it be checked.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS,
                     static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(u.u_Limit.count()));
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Impl::onPrereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &u);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &u);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &u);
    if (u.i_ReceiveBuffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, u.i_ReceiveBuffer);
    if (u.s_UserAgent) curl_easy_setopt(c, CURLOPT_USERAGENT, u.s_UserAgent->c_str());

    // Suppressing the header costs nothing; sending it stalls large bodies for a second.
    u.a_HeaderLines.push_back("Expect:");
    // curl_slist_append copies the text and returns the list's head. A line with a name and
    // nothing after the colon, as in "Expect:", removes a header libcurl would add by itself.
    for (const std::string& s_Line : u.a_HeaderLines)
        u.p_HeaderList = curl_slist_append(u.p_HeaderList, s_Line.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, u.p_HeaderList);

    // A body goes out with POST; any other method text is sent as a GET.
    if (u.s_Method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (u.u_Reader) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(u.i_ReaderSize));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &Impl::onRead);
            curl_easy_setopt(c, CURLOPT_READDATA, &u);
            curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
        } else {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(u.a_Body.size()));
            // libcurl keeps this pointer without copying, so a_Body must not change until the
            // transfer ends. The size set before it lets the body contain zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, u.a_Body.data());
        }
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    struct MultiDeleter {
        void operator()(CURLM* p) const { curl_multi_cleanup(p); }
    };
    // One multi handle serves all hops and holds the connection cache, so a redirect to the same
    // server can reuse the open connection.
    std::unique_ptr<CURLM, MultiDeleter> u_Multi(curl_multi_init());
    if (!u_Multi) {
        u_Result.e_Failure = HttpFailure::Transfer;
        u_Result.s_Error = "Cannot create an HTTP request";
        return u_Result;
    }

    u.s_CurrentUrl = u.s_Url;
    u.i_Hops = 0;
    u.b_TotalTimeout = false;
    // Fixed once before the loop, so redirects share the time: with a total of 10 s and a first
    // hop of 4 s, 6 s remain.
    if (u.u_TotalLimit) u.d_Deadline = std::chrono::steady_clock::now() + *u.u_TotalLimit;
    while (true) {
        u.met_ResetReply();
        curl_easy_setopt(c, CURLOPT_URL, u.s_CurrentUrl.c_str());
        const CURLcode e_Code = u.met_Run(u_Multi.get());

        if (e_Code == CURLE_OK) {
            if (u.b_TooManyRedirects) {
                u_Result.e_Failure = HttpFailure::Transfer;
                u_Result.s_Error = "Exceeded " + std::to_string(C_i_MaxRedirects) + " redirects.";
                return u_Result;
            }
            if (u.b_Following) {
                // Leads to another round with the same options and headers; fun_RedirectAllowed
                // has already made sure that the server is the same one.
                u.s_CurrentUrl = u.s_NextUrl;
                ++u.i_Hops;
                continue;
            }
            u_Result.b_HeadReceived = u.b_HeadComplete;
            u_Result.u_Head = u.u_Head;
            u_Result.a_Body = std::move(u.a_Collected);
            u_Result.i_BodyBytes = u.i_BodyBytes;
            // libcurl may report success although no final header block was seen; without this
            // test the caller would get status 0 as if it were a reply.
            if (!u.b_HeadComplete) {
                u_Result.e_Failure = HttpFailure::Transfer;
                u_Result.s_Error = "The server sent no HTTP reply";
            }
            return u_Result;
        }

        if (u.b_TotalTimeout) {
            // Cut short by the limit on the whole exchange: whatever had arrived is no reply.
            u_Result.e_Failure = HttpFailure::Connect;
            u_Result.s_Error = "Timed out. (total timeout=" + secondsText(*u.u_TotalLimit) + ")";
            return u_Result;
        }
        // The head of a redirect being followed is not the reply the caller asked for, so it does
        // not count as received. Body bytes that had arrived are still passed on.
        u_Result.b_HeadReceived = u.b_HeadComplete && !u.b_Following && !u.b_TooManyRedirects;
        u_Result.u_Head = u.u_Head;
        u_Result.a_Body = std::move(u.a_Collected);
        u_Result.i_BodyBytes = u.i_BodyBytes;
        // The buffer usually holds the more precise text; when it is empty, the general text for
        // the code is used.
        const std::string s_CurlText =
            u.a_ErrorBuffer[0] ? std::string(u.a_ErrorBuffer) : curl_easy_strerror(e_Code);

        // The flags come before the curl code because libcurl knows just that a callback gave up;
        // the sink or reader holds the actual reason.
        if (u.b_SinkFailed) {
            u_Result.e_Failure = HttpFailure::Transfer;
            u_Result.s_Error = u.s_SinkError.empty() ? s_CurlText : u.s_SinkError;
        } else if (u.b_ReaderFailed) {
            u_Result.e_Failure = HttpFailure::Transfer;
            u_Result.s_Error = u.s_ReaderError.empty() ? s_CurlText : u.s_ReaderError;
        } else if (u.b_IdleTimeout) {
            u_Result.e_Failure = HttpFailure::Transfer;
            u_Result.s_Error = "Read timed out. (read timeout=" + secondsText(u.u_Limit) + ")";
        } else {
            // Connect stands for failures before a reply could begin, such as name lookup,
            // connecting, TLS and certificates. Transfer covers the rest, for example a body that
            // ends too early.
            switch (e_Code) {
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_COULDNT_CONNECT:
                case CURLE_OPERATION_TIMEDOUT:  // only the connect limit is set
                case CURLE_SSL_CONNECT_ERROR:
                case CURLE_PEER_FAILED_VERIFICATION:
                case CURLE_SSL_CACERT_BADFILE:
                case CURLE_SSL_CERTPROBLEM:
                case CURLE_SSL_CIPHER:
                case CURLE_SSL_ISSUER_ERROR:
                case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
                case CURLE_SSL_INVALIDCERTSTATUS:
                case CURLE_SSL_CRL_BADFILE:
                case CURLE_SSL_ENGINE_NOTFOUND:
                case CURLE_SSL_ENGINE_SETFAILED:
                case CURLE_SSL_ENGINE_INITFAILED:
                case CURLE_USE_SSL_FAILED:
                    u_Result.e_Failure = HttpFailure::Connect;
                    break;
                case CURLE_SEND_ERROR:
                case CURLE_RECV_ERROR:
                case CURLE_GOT_NOTHING:
                    // Dropped before any reply arrived: the connection failed.
                    u_Result.e_Failure = u.b_HeadComplete ? HttpFailure::Transfer : HttpFailure::Connect;
                    break;
                default:
                    u_Result.e_Failure = HttpFailure::Transfer;
                    break;
            }
            u_Result.s_Error = s_CurlText;
        }
        return u_Result;
    }
}
