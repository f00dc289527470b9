#pragma once

// The installer's one HTTP operation: a GET of the health endpoint.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

struct HttpAnswer {
    long i_Status = 0;   // the final status, 200 to 299
    std::string s_Body;  // the whole body as UTF-8, invalid bytes dropped
};

// Why a request gave no usable answer; what() is the description printed.
class HttpRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A health answer is a few hundred bytes; a server that streams without end
// must not keep the installer busy or fill its memory.
inline constexpr std::size_t C_i_MaxBodyBytes = 16 * 1024 * 1024;

// Prints "DEBUG: probing {url}", then GETs the URL (HTTP or HTTPS, certificate
// and host name verified, redirects followed). d_TimeLimit bounds connecting and
// every wait for data, not the whole transfer. A failure, a time-out or a final
// status outside 200-299 throws HttpRequestError. libcurl must be initialised.
HttpAnswer fun_PerformRequest(const std::string& s_Url, std::chrono::milliseconds d_TimeLimit);
