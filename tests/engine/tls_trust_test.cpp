// The client's certificate check against a server that is up and speaks HTTPS, but whose
// certificate no trusted authority signed: every operation must fail before a request is sent.

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "api_test_fixture.h"
#include "services/api_client.h"
#include "support/test_support.h"
#include "support/untrusted_https_server.h"

namespace {

using api_test::met_Metadata;
using api_test::q;

// One client operation behind a common signature, so a single loop can put operations with
// different arguments through the same checks.
struct Attempt {
    const char* s_Operation;
    // Returns success and the error text. A missing error becomes an empty string, which then
    // fails the check for the word "certificate" instead of passing unseen.
    std::function<std::pair<bool, QString>(const ApiClient&, const QString& s_Base)> f_Call;
};

TEST(UntrustedCertificate, NoOperationReachesAServerWhoseCertificateIsNotTrusted) {
    UntrustedHttpsServer u_Server;
    // The server answers a client that trusts its certificate: what follows is the client's refusal.
    ASSERT_EQ(u_Server.met_GetAsTrustingClient("/api/storage/state"), 200);
    // The trusting client's request is the only one that may ever be counted. Later checks compare
    // with this 1, so a request that slips through shows up even if the client reports a failure.
    ASSERT_EQ(u_Server.met_Requests(), 1u);

    test_support::TempDir u_Dir;
    const QString s_File = u_Dir.met_File(QStringLiteral("a.txt"));
    // The file must really exist, or the uploads could fail for want of it before any connection
    // is tried. Its text is 7 bytes long, the size given in the upload metadata.
    test_support::fun_WriteFile(s_File, "content");
    const QString s_Token = QStringLiteral("token");
    // The lambdas capture the file, token and folder by reference, so those locals have to outlive
    // the loop that calls them.
    const std::vector<Attempt> a_Attempts = {
        {"login",
         [&](const ApiClient& c, const QString& b) {
             const auto r = c.met_Authenticate(b + "/api/auth/login", "ana", "secret", std::nullopt);
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"logout",
         [&](const ApiClient& c, const QString& b) {
             const auto r = c.met_Logout(b, s_Token);
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"storage state",
         [&](const ApiClient& c, const QString& b) {
             const auto r = c.met_GetStorageState(b, s_Token);
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"upload",
         [&](const ApiClient& c, const QString& b) {
             const auto r =
                 c.met_UploadFile(b + "/api/files/upload", s_Token, s_File, met_Metadata("a.txt", 7));
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"chunked upload",
         [&](const ApiClient& c, const QString& b) {
             const auto r =
                 c.met_UploadFileChunked(b + "/api/files/upload", s_Token, s_File, met_Metadata("a.txt", 7));
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"delete",
         [&](const ApiClient& c, const QString& b) {
             const auto r = c.met_DeleteFile(b + "/api/files/delete", s_Token, "a.txt", "");
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"rename",
         [&](const ApiClient& c, const QString& b) {
             const auto r = c.met_RenameFile(b + "/api/files/rename", s_Token, "a.txt", "b.txt", "");
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"change feed",
         [&](const ApiClient& c, const QString& b) {
             const auto r = c.met_FetchSyncChanges(b, s_Token, std::nullopt);
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"snapshot",
         [&](const ApiClient& c, const QString& b) {
             const auto r = c.met_FetchSnapshot(b, s_Token);
             return std::pair(r.success, r.error.value_or(QString()));
         }},
        {"download",
         [&](const ApiClient& c, const QString& b) {
             const auto r = c.met_DownloadFile(b, s_Token, 1, u_Dir.met_File(QStringLiteral("down.txt")));
             return std::pair(r.success, r.error.value_or(QString()));
         }},
    };

    ApiClientOptions u_Options;
    // Points the address lookup at the same server, so that it meets the same certificate as the
    // other operations.
    u_Options.s_IpLookupUrl = q(u_Server.met_BaseUrl()) + QStringLiteral("/");
    const ApiClient u_Client(u_Options);
    const QString s_Base = q(u_Server.met_BaseUrl());
    for (const Attempt& u_Attempt : a_Attempts) {
        // Names the operation in a failure message, since the checks below are shared by all of
        // them.
        SCOPED_TRACE(u_Attempt.s_Operation);
        const auto [b_Success, s_Error] = u_Attempt.f_Call(u_Client, s_Base);
        EXPECT_FALSE(b_Success);
        // The cause matters, not just the failure: a refused connection or a bad token would also
        // give no success, but would not mention the certificate.
        EXPECT_TRUE(s_Error.contains(QStringLiteral("certificate"), Qt::CaseInsensitive))
            << s_Error.toStdString();
        // Still 1, so the client gave up during the handshake and no token or password was sent in
        // a request.
        EXPECT_EQ(u_Server.met_Requests(), 1u);
    }
    // The public-address lookup is refused the same way, and answers none.
    EXPECT_EQ(u_Client.met_LookupIpAddress(), std::nullopt);
    // Needed besides the empty answer, because a lookup that reached the server and got an
    // unusable reply could also yield no address.
    EXPECT_EQ(u_Server.met_Requests(), 1u);
    // The refused download must not leave a file at its target, not even an empty one.
    EXPECT_FALSE(QFile::exists(u_Dir.met_File(QStringLiteral("down.txt"))));
}

}  // namespace
