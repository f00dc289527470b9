/*
 * Performs one blocking HTTP GET with libcurl and returns the status and decoded body, or throws
 * HttpRequestError for a failed transfer or a status outside 200 to 299. The callbacks run inside
 * curl_easy_perform and share one Transfer on the caller's stack, where they gather the body and
 * reason phrase and leave flags saying why they stopped the transfer. Time is limited in two
 * stages: libcurl limits the connecting, then the progress callback limits each silence. There is
 * no limit on the transfer as a whole.
 */
#include "http_request.h"

#include <curl/curl.h>

#include <memory>

#include "utf8_text.h"
#include "utils/console.h"

namespace {

using Clock = std::chrono::steady_clock;

// One redirect more than this makes the transfer fail.
constexpr long C_i_MaxRedirects = 10;

struct Transfer {
    std::string s_Body;
    std::string s_Reason;  // reason phrase of the last status line
    Clock::time_point d_LastActivity = Clock::now();
    std::chrono::milliseconds d_Limit{0};
    // -1 is no possible count, so the first progress call after connecting always sees a change
    // and restarts the wait.
    curl_off_t i_LastDown = -1;
    curl_off_t i_LastUp = -1;
    // This flag and the next tell the caller the real cause, as libcurl itself would report only
    // an aborted callback or a failed write.
    bool b_TimedOut = false;
    bool b_TooLarge = false;
    bool b_Connected = false;  // until then the connect limit applies, not the wait for data
};

size_t onBody(char* p_Data, size_t i_Size, size_t i_Count, void* p_User) {
    auto& u_T = *static_cast<Transfer*>(p_User);
    const size_t i_Bytes = i_Size * i_Count;
    u_T.d_LastActivity = Clock::now();
    // Checked before appending, so the body never grows past the limit; a body of exactly
    // C_i_MaxBodyBytes is still accepted.
    if (u_T.s_Body.size() + i_Bytes > C_i_MaxBodyBytes) {
        u_T.b_TooLarge = true;
        return 0;  // makes the transfer fail
    }
    u_T.s_Body.append(p_Data, i_Bytes);
    return i_Bytes;
}

size_t onHeader(char* p_Data, size_t i_Size, size_t i_Count, void* p_User) {
    auto& u_T = *static_cast<Transfer*>(p_User);
    const size_t i_Bytes = i_Size * i_Count;
    u_T.d_LastActivity = Clock::now();
    // The header data has no terminating zero, so its length must be carried along.
    std::string_view s_Line(p_Data, i_Bytes);
    // With redirects a status line arrives for each response, and the last one overwrites the
    // phrase.
    if (s_Line.rfind("HTTP/", 0) == 0) {
        // "HTTP/1.1 404 Not Found": the phrase follows the second blank.
        while (!s_Line.empty() && (s_Line.back() == '\r' || s_Line.back() == '\n')) s_Line.remove_suffix(1);
        // In the example the blanks are at 8 and 12, so the phrase starts at 13. A line such as
        // "HTTP/1.1 200" has no second blank and leaves the phrase empty.
        const size_t i_First = s_Line.find(' ');
        const size_t i_Second = i_First == std::string_view::npos ? i_First : s_Line.find(' ', i_First + 1);
        u_T.s_Reason =
            i_Second == std::string_view::npos ? std::string() : std::string(s_Line.substr(i_Second + 1));
    }
    return i_Bytes;
}

// The request is about to be sent on an open connection: the wait for data begins now.
int onPrereq(void* p_User, char*, char*, int, int) {
    auto& u_T = *static_cast<Transfer*>(p_User);
    // Not reset afterwards, so on a redirect the wait for data also covers opening the next
    // connection.
    u_T.b_Connected = true;
    u_T.d_LastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// The time limit applies to each wait: any byte moved restarts it.
int onProgress(void* p_User, curl_off_t, curl_off_t i_DlNow, curl_off_t, curl_off_t i_UlNow) {
    auto& u_T = *static_cast<Transfer*>(p_User);
    const auto d_Now = Clock::now();
    // Name lookup, connecting and the TLS handshake are left to the connect limit.
    if (!u_T.b_Connected) return 0;
    if (i_DlNow != u_T.i_LastDown || i_UlNow != u_T.i_LastUp) {
        u_T.i_LastDown = i_DlNow;
        u_T.i_LastUp = i_UlNow;
        u_T.d_LastActivity = d_Now;
        return 0;
    }
    // With a limit of 5 s and the last byte at 3 s, the transfer ends at about 8 s. libcurl calls
    // this roughly once a second when idle, so the end can come a little late.
    if (d_Now - u_T.d_LastActivity >= u_T.d_Limit) {
        u_T.b_TimedOut = true;
        return 1;
    }
    return 0;
}

// 5000 ms gives "5 s", 1500 ms gives "1500 ms".
std::string limitText(std::chrono::milliseconds d_Limit) {
    const auto i_Ms = d_Limit.count();
    return i_Ms % 1000 == 0 ? std::to_string(i_Ms / 1000) + " s" : std::to_string(i_Ms) + " ms";
}

struct EasyDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct ListDeleter {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

}  // namespace

HttpAnswer fun_PerformRequest(const std::string& s_Url, std::chrono::milliseconds d_TimeLimit) {
    fun_Print("DEBUG: probing " + s_Url);

    std::unique_ptr<CURL, EasyDeleter> u_Easy(curl_easy_init());
    if (!u_Easy) throw HttpRequestError("cannot create an HTTP request");
    CURL* h = u_Easy.get();
    // An empty "Expect:" keeps libcurl from waiting for a 100-continue.
    std::unique_ptr<curl_slist, ListDeleter> u_Headers(curl_slist_append(nullptr, "Expect:"));

    Transfer u_T;
    u_T.d_Limit = d_TimeLimit;
    char a_Error[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(h, CURLOPT_URL, s_Url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvel-Installer");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, u_Headers.get());
    // Other schemes such as file are refused, here for the first URL and below for redirect
    // targets.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, C_i_MaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 keeps the reason phrase that the failure text quotes.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to name the host asked for.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // The system's trusted authorities; a revocation server that cannot be reached is no failure.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS,
                     static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // A limit of 0 would select libcurl's own default here, while onProgress would give up at the
    // first call without movement.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d_TimeLimit.count()));
    // Without this libcurl never calls onProgress, and a silent server could hold the request
    // forever.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &u_T);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &u_T);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &u_T);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &u_T);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, a_Error);

    const CURLcode e_Code = curl_easy_perform(h);
    if (e_Code != CURLE_OK) {
        // The flags come before libcurl's own text, which would hide the cause. A timeout while
        // connecting does not set b_TimedOut and is reported in libcurl's words.
        if (u_T.b_TimedOut) throw HttpRequestError("timed out: no data for " + limitText(d_TimeLimit));
        if (u_T.b_TooLarge) throw HttpRequestError("response body too large");
        // The buffer holds the more detailed message but may be empty; the general text for the
        // code then stands in.
        throw HttpRequestError(a_Error[0] ? a_Error : curl_easy_strerror(e_Code));
    }
    long i_Status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &i_Status);
    // libcurl counts a 404 as a successful transfer, so the status is judged here. The message
    // reads "HTTP Error 404: Not Found", or ends after the number when the server sent no phrase.
    if (i_Status < 200 || i_Status > 299) {
        std::string s_Error = "HTTP Error " + std::to_string(i_Status);
        if (!u_T.s_Reason.empty()) s_Error += ": " + u_T.s_Reason;
        throw HttpRequestError(s_Error);
    }
    return HttpAnswer{i_Status, fun_DecodeUtf8Dropping(u_T.s_Body)};
}
