#pragma once

// An HTTPS server on 127.0.0.1 whose certificate nobody trusts: self-signed, made when
// the server starts, valid for the address 127.0.0.1 and for now, so that its issuer is
// the only thing a careful client can refuse. It answers every request with a JSON
// success and counts the requests that reached it.

#include <cstddef>
#include <memory>
#include <string>

class UntrustedHttpsServer {
public:
    UntrustedHttpsServer();  // starts it
    ~UntrustedHttpsServer();
    UntrustedHttpsServer(const UntrustedHttpsServer&) = delete;
    UntrustedHttpsServer& operator=(const UntrustedHttpsServer&) = delete;

    std::string met_BaseUrl() const;  // "https://127.0.0.1:{port}"
    std::size_t met_Requests() const;
    // A GET of the path by a client that trusts this one certificate: the HTTP status, 0 when
    // the exchange failed. Shows that the server itself works.
    int met_GetAsTrustingClient(const std::string& s_Path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> u_Impl;
};
