// How init's requests behave on the wire: time limits per wait, and HTTPS verification.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "health_server.h"
#include "init_fixture.h"

using namespace init_test;

namespace {

// Built from the same sources with an 800 ms limit in place of 10 s.
const std::string C_s_ShortLimitInit = QUORVEL_INIT_SHORT_LIMIT_BINARY;
// Serves both as the number in the expected message and as the lower bound for the slow body's
// duration.
constexpr int C_i_ShortLimitMs = QUORVEL_INIT_SHORT_LIMIT_MS;

class TimeLimit : public InitFixture {};

TEST_F(TimeLimit, ServerThatNeverAnswersTimesOut) {
    HealthServer u_Server;
    Reply u_Stall;
    u_Stall.u_Handler = [&u_Server](const httplib::Request&, httplib::Response& u_Res) {
        u_Server.met_WaitWhileRunning(std::chrono::seconds(20));
        u_Res.set_content("{}", "application/json");
    };
    u_Server.met_Route("/api/health", u_Stall);
    const auto d_Start = std::chrono::steady_clock::now();
    const InitRun u_Run = met_Run({"--probe-only", u_Server.met_Url()}, C_s_ShortLimitInit);
    const auto d_Took = std::chrono::steady_clock::now() - d_Start;
    EXPECT_EQ(u_Run.i_Exit, 4) << u_Run.met_Transcript();
    EXPECT_TRUE(u_Run.met_HasLine("ERROR: both probes failed; last error: timed out: no data for " +
                                  std::to_string(C_i_ShortLimitMs) + " ms"))
        << u_Run.met_Transcript();
    // Two probes that each wait 800 ms need about 1.6 s, well inside 5 s, while a single wait at
    // the normal 10 s limit would already exceed it.
    EXPECT_LT(d_Took, std::chrono::seconds(5));
}

// Shows that the limit restarts with each piece of data and does not cap the whole transfer.
TEST_F(TimeLimit, SlowBodyWithinTheLimitForEachWaitSucceeds) {
    HealthServer u_Server;
    const std::string s_Body = fun_GoodHealthBody();
    constexpr int C_i_Pieces = 10;  // 10 pieces 150 ms apart: longer than the limit in all
    Reply u_Trickle;
    u_Trickle.u_Handler = [s_Body](const httplib::Request&, httplib::Response& u_Res) {
        u_Res.set_chunked_content_provider(
            "application/json", [s_Body](std::size_t, httplib::DataSink& u_Sink) {
                // Adding 1 keeps the step above zero and the pieces at 10 or fewer: 95 bytes give
                // a step of 10 and ten pieces, the last of 5 bytes. The body must be long enough
                // for at least six pieces, since five take just 750 ms.
                const std::size_t i_Step = s_Body.size() / C_i_Pieces + 1;
                for (std::size_t i = 0; i < s_Body.size(); i += i_Step) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    const std::string s_Piece = s_Body.substr(i, i_Step);
                    // A failed write means the client has gone, and returning false abandons the
                    // response.
                    if (!u_Sink.write(s_Piece.data(), s_Piece.size())) return false;
                }
                u_Sink.done();
                return true;
            });
    };
    u_Server.met_Route("/api/health", u_Trickle);
    const auto d_Start = std::chrono::steady_clock::now();
    const InitRun u_Run = met_Run({"--probe-only", u_Server.met_Url()}, C_s_ShortLimitInit);
    EXPECT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
    // Ten pauses of 150 ms make 1500 ms. Without this check a body that arrived too quickly would
    // pass and prove nothing about the limit.
    EXPECT_GT(std::chrono::steady_clock::now() - d_Start, std::chrono::milliseconds(C_i_ShortLimitMs));
}

// A certificate that no authority signed, for 127.0.0.1.
struct SelfSigned {
    // The signature covers the key, names and dates, so X509_sign must come last. Version fields
    // count from zero, hence 2 for version 3, and using the subject as issuer makes the
    // certificate self-signed.
    SelfSigned() {
        p_Key = EVP_EC_gen("P-256");
        p_Cert = X509_new();
        X509_set_version(p_Cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(p_Cert), 1);
        // Validity starts an hour ago and lasts a day, so the refusal is due to the signer and not
        // to the dates.
        X509_gmtime_adj(X509_getm_notBefore(p_Cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(p_Cert), 24 * 3600);
        X509_set_pubkey(p_Cert, p_Key);
        X509_NAME* p_Name = X509_get_subject_name(p_Cert);
        X509_NAME_add_entry_by_txt(p_Name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(p_Cert, p_Name);
        X509_sign(p_Cert, p_Key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(p_Cert);
        EVP_PKEY_free(p_Key);
    }
    EVP_PKEY* p_Key = nullptr;
    X509* p_Cert = nullptr;
};

class Https : public InitFixture {};

TEST_F(Https, UntrustedCertificateIsRefused) {
    // Declared before the server so that the key and certificate are freed after the server is
    // destroyed.
    SelfSigned u_Cert;
    HealthServer u_Server(std::make_unique<httplib::SSLServer>(u_Cert.p_Cert, u_Cert.p_Key), "https");
    u_Server.met_Route("/api/health", Reply{200, fun_GoodHealthBody()});
    const InitRun u_Run = met_Run({u_Server.met_Url()});
    EXPECT_EQ(u_Run.i_Exit, 4) << u_Run.met_Transcript();
    // The text is matched only up to the general SSL reason, leaving the detail that follows it
    // free to vary.
    EXPECT_NE(u_Run.s_Out.find("ERROR: HTTP request failed for " + u_Server.met_Url("/api/health") +
                               ": SSL certificate problem"),
              std::string::npos)
        << u_Run.met_Transcript();
    // Certificate checking belongs to the TLS handshake, which precedes any HTTP request, so the
    // server's request list must stay empty.
    EXPECT_TRUE(u_Server.met_Requests().empty()) << "no request may reach an unverified server";
    EXPECT_FALSE(met_StoredUrls());
}

}  // namespace
