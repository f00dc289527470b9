#include "support/untrusted_https_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};

// Subject and issuer are the same certificate, as it signs itself. X509_add_ext stores a copy, so
// the extension is freed here.
void addExtension(X509* p_Cert, int i_Nid, const char* s_Value) {
    X509V3_CTX u_Ctx;
    X509V3_set_ctx_nodb(&u_Ctx);
    X509V3_set_ctx(&u_Ctx, p_Cert, p_Cert, nullptr, nullptr, 0);
    X509_EXTENSION* p_Ext = X509V3_EXT_conf_nid(nullptr, &u_Ctx, i_Nid, s_Value);
    if (!p_Ext || X509_add_ext(p_Cert, p_Ext, -1) != 1) throw std::runtime_error("cannot add an extension");
    X509_EXTENSION_free(p_Ext);
}

}  // namespace

struct UntrustedHttpsServer::Impl {
    std::unique_ptr<EVP_PKEY, KeyFree> u_Key;
    std::unique_ptr<X509, CertFree> u_Cert;
    std::unique_ptr<httplib::SSLServer> u_Server;
    std::thread u_Thread;
    int i_Port = 0;
    // Atomic because handlers run on the server's worker threads while the test reads the count.
    std::atomic<std::size_t> i_Requests{0};
};

UntrustedHttpsServer::UntrustedHttpsServer() : u_Impl(std::make_unique<Impl>()) {
    Impl& u = *u_Impl;
    u.u_Key.reset(EVP_EC_gen("P-256"));
    u.u_Cert.reset(X509_new());
    if (!u.u_Key || !u.u_Cert) throw std::runtime_error("cannot make a key");
    X509* p_Cert = u.u_Cert.get();
    // The field counts from zero: 2 means X.509 version 3, which extensions need.
    X509_set_version(p_Cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p_Cert), 1);
    // Valid from one hour ago until 24 hours ahead, so a slightly differing clock does no harm.
    X509_gmtime_adj(X509_getm_notBefore(p_Cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(p_Cert), 24 * 3600);
    X509_set_pubkey(p_Cert, u.u_Key.get());
    X509_NAME* p_Name = X509_get_subject_name(p_Cert);
    X509_NAME_add_entry_by_txt(p_Name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(p_Cert, p_Name);
    addExtension(p_Cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(p_Cert, NID_subject_alt_name, "IP:127.0.0.1");
    // Comes after all fields and extensions, since the signature covers them and a later change
    // would break it.
    if (X509_sign(p_Cert, u.u_Key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");

    u.u_Server = std::make_unique<httplib::SSLServer>(p_Cert, u.u_Key.get());
    if (!u.u_Server->is_valid()) throw std::runtime_error("cannot set up the HTTPS server");
    const auto f_Answer = [this](const httplib::Request&, httplib::Response& u_Response) {
        // Counts requests, not connections: a client that breaks off the handshake over the
        // certificate adds nothing.
        ++u_Impl->i_Requests;
        u_Response.set_content(R"({"success": true, "ip": "127.0.0.1"})", "application/json");
    };
    u.u_Server->Get(".*", f_Answer);
    u.u_Server->Post(".*", f_Answer);
    u.i_Port = u.u_Server->bind_to_any_port("127.0.0.1");
    if (u.i_Port <= 0) throw std::runtime_error("cannot bind the HTTPS server");
    // Started last, so a throw further up leaves no running thread behind, and the port is already
    // known.
    u.u_Thread = std::thread([&u] { u.u_Server->listen_after_bind(); });
}

UntrustedHttpsServer::~UntrustedHttpsServer() {
    // Makes listen_after_bind return; joining first would wait forever.
    u_Impl->u_Server->stop();
    if (u_Impl->u_Thread.joinable()) u_Impl->u_Thread.join();
}

std::string UntrustedHttpsServer::met_BaseUrl() const {
    return "https://127.0.0.1:" + std::to_string(u_Impl->i_Port);
}

std::size_t UntrustedHttpsServer::met_Requests() const {
    return u_Impl->i_Requests.load();
}

int UntrustedHttpsServer::met_GetAsTrustingClient(const std::string& s_Path) const {
    httplib::SSLClient u_Client("127.0.0.1", u_Impl->i_Port);
    X509_STORE* p_Store = X509_STORE_new();  // the client takes it over
    X509_STORE_add_cert(p_Store, u_Impl->u_Cert.get());
    u_Client.set_ca_cert_store(p_Store);
    u_Client.enable_server_certificate_verification(true);
    u_Client.set_connection_timeout(10);
    const auto u_Result = u_Client.Get(s_Path);
    // 0 stands for no answer at all, such as a failed connection or handshake.
    return u_Result ? u_Result->status : 0;
}
