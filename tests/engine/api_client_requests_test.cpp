// What goes on the wire: bodies byte for byte, headers, encodings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_fixture.h"

using namespace api_test;
using fake_quorvel::Fault;
using fake_quorvel::RecordedRequest;
using ::testing::ElementsAre;

namespace {

// Makes client calls against the fixture's fake server, then compares the requests the server
// recorded with the exact bytes, headers and queries expected. Tests usually fetch a recorded
// request by path through met_Only, which expects exactly one match. The request log and the fault
// list live on the server and build up during a test, so loops that use met_Only clear the log in
// each round. A login causes two requests: a lookup at /ip, then the login itself, whose body
// carries the address found. The encoding test at the end calls the two encoders directly, without
// a server.
class RequestsTest : public ApiFixture {
protected:
    RecordedRequest met_Only(const std::string& s_Path) const {
        // EXPECT is used because ASSERT needs a function returning void. With no match an empty
        // record comes back, since front() on an empty vector is undefined; the caller's own
        // checks then fail too.
        const auto a = u_Server.met_RequestsTo(s_Path);
        EXPECT_EQ(a.size(), 1u) << s_Path;
        return a.empty() ? RecordedRequest{} : a.front();
    }
};

TEST_F(RequestsTest, LoginBodyHasItsKeysInOrderAndTheLookedUpAddress) {
    const ServerCallResult r = met_Client().met_Authenticate(met_Url("/api/auth/login"), q(C_s_User),
                                                             q(C_s_Password), QStringLiteral("dev-9"));
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    EXPECT_EQ(r.message, QStringLiteral("Authentication successful"));
    // A login that succeeds leaves status_code empty although an HTTP reply arrived. Logout
    // differs and reports 200.
    EXPECT_FALSE(r.status_code.has_value());
    EXPECT_EQ(r.device_id, QStringLiteral("dev-9"));
    ASSERT_TRUE(r.token.has_value());
    EXPECT_EQ(r.token->size(), 64);
    ASSERT_TRUE(r.user.has_value());
    EXPECT_EQ((*r.user)["username"], "alice");

    const RecordedRequest u_Login = met_Only("/api/auth/login");
    EXPECT_EQ(u_Login.s_Method, "POST");
    // Compared as raw text, so key order and the absence of spaces between tokens count. In the
    // password the space and ampersand pass unchanged, and just the double quote gains a
    // backslash.
    EXPECT_EQ(
        u_Login.a_Body,
        R"({"username":"alice","password":"pa ss&w0rd\"secret","ip_address":"203.0.113.7","device_id":"dev-9"})");
    EXPECT_EQ(u_Login.met_Header("Content-Type"), "application/json");
    EXPECT_EQ(u_Login.met_Header("User-Agent"), "Quorvel-Desktop/1.0");
    // A header that was not sent tests as false, so these three checks demand absence, not an
    // empty value.
    EXPECT_FALSE(u_Login.met_Header("Authorization"));
    EXPECT_FALSE(u_Login.met_Header("Expect"));
    EXPECT_FALSE(u_Login.met_Header("Accept-Encoding"));
}

TEST_F(RequestsTest, LoginSendsTheDeviceIdOnlyWhenOneIsGiven) {
    // Two ways of giving no device id: an empty optional, and an optional that holds a null
    // QString. Both must leave the key out.
    for (const std::optional<QString>& s_Device :
         {std::optional<QString>(), std::optional<QString>(QString())}) {
        u_Server.met_ClearRequests();
        const ServerCallResult r =
            met_Client().met_Authenticate(met_Url("/api/auth/login"), q(C_s_User), q(C_s_Password), s_Device);
        ASSERT_TRUE(r.success);
        // The server hands out a new device id, which the reply carries.
        ASSERT_TRUE(r.device_id.has_value());
        EXPECT_TRUE(r.device_id->startsWith(QStringLiteral("qd-")));
        const auto u_Body = met_Only("/api/auth/login").met_JsonBody();
        ASSERT_TRUE(u_Body);
        std::vector<std::string> a_Keys;
        for (const auto& [k, v] : u_Body->items()) a_Keys.push_back(k);
        // ElementsAre checks order and count, so a device_id key would fail here even if its value
        // were null or empty.
        EXPECT_THAT(a_Keys, ElementsAre("username", "password", "ip_address"));
    }
}

TEST_F(RequestsTest, FailedAddressLookupStillLogsInWithANullAddress) {
    struct Case {
        const char* s_What;
        Fault u_Fault;
    };
    // Four of the five replies have status 200, so checking the status is not enough: the client
    // must also cope with a body that does not parse, is no object, lacks the key or holds a
    // number there. Two of them even contain the address, but in the wrong shape.
    const Case a_Cases[] = {
        {"status 500", Fault::met_Status(500, "down")},
        {"not JSON", Fault::met_RawBody(200, "203.0.113.7", "text/plain")},
        {"JSON but not an object", Fault::met_RawBody(200, R"(["203.0.113.7"])", "application/json")},
        {"no ip key", Fault::met_RawBody(200, R"({"address":"203.0.113.7"})", "application/json")},
        {"ip not a text", Fault::met_RawBody(200, R"({"ip":12})", "application/json")},
    };
    for (const Case& c : a_Cases) {
        SCOPED_TRACE(c.s_What);
        // Without this the fault of the previous case would still be registered for /ip beside the
        // new one.
        u_Server.met_ClearFaults();
        u_Server.met_ClearRequests();
        Fault u_Fault = c.u_Fault;
        u_Server.met_AddFault("/ip", u_Fault);
        const ServerCallResult r = met_Client().met_Authenticate(met_Url("/api/auth/login"), q(C_s_User),
                                                                 q(C_s_Password), std::nullopt);
        EXPECT_TRUE(r.success);
        const auto u_Body = met_Only("/api/auth/login").met_JsonBody();
        ASSERT_TRUE(u_Body);
        // The key must be present with a null value, not left out. This check also has to come
        // first, because indexing a const nlohmann object with a missing key is not allowed.
        ASSERT_TRUE(u_Body->contains("ip_address"));
        EXPECT_TRUE((*u_Body)["ip_address"].is_null());
    }

    // An unreachable lookup service: nothing listens on port 1.
    ApiClientOptions u_Options;
    // Just the lookup goes to the dead port; the login URL still points at the fake server. This
    // covers a failed connection, where the cases above all get a reply.
    u_Options.s_IpLookupUrl = QStringLiteral("http://127.0.0.1:1/ip");
    u_Server.met_ClearFaults();
    u_Server.met_ClearRequests();
    const ServerCallResult r = ApiClient(u_Options).met_Authenticate(met_Url("/api/auth/login"), q(C_s_User),
                                                                     q(C_s_Password), std::nullopt);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE((*met_Only("/api/auth/login").met_JsonBody())["ip_address"].is_null());
}

TEST_F(RequestsTest, AddressLookupIsAPlainRequestMadeForEveryLogin) {
    // One client serves both logins, so two recorded lookups show that the address is not kept
    // from the first login for the second.
    const ApiClient u_Client = met_Client();
    for (int i = 0; i < 2; ++i)
        u_Client.met_Authenticate(met_Url("/api/auth/login"), q(C_s_User), q(C_s_Password), std::nullopt);
    const auto a_Lookups = u_Server.met_RequestsTo("/ip");
    ASSERT_EQ(a_Lookups.size(), 2u);
    for (const RecordedRequest& r : a_Lookups) {
        EXPECT_EQ(r.s_Method, "GET");
        EXPECT_EQ(r.s_Query, "format=json");
        // The login request sends a User-Agent, but the lookup must send neither that nor a bearer
        // token.
        EXPECT_FALSE(r.met_Header("User-Agent"));
        EXPECT_FALSE(r.met_Header("Authorization"));
    }
}

TEST_F(RequestsTest, LogoutPostsTheTokenInItsBodyAndNoBearer) {
    const ServerCallResult r = met_Client().met_Logout(met_Base(), met_Token());
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.status_code, 200);
    ASSERT_TRUE(r.data.has_value());
    EXPECT_EQ((*r.data)["message"], "Logged out successfully");
    const RecordedRequest u_Request = met_Only("/api/auth/logout");
    // The expected body is joined by hand from the fixture's token, so it also fixes the compact
    // form with a single key.
    EXPECT_EQ(u_Request.a_Body, "{\"token\":\"" + s_Token + "\"}");
    EXPECT_EQ(u_Request.met_Header("Content-Type"), "application/json");
    EXPECT_FALSE(u_Request.met_Header("Authorization"));
    // Asks the server itself whether the session ended, as a success reply alone would not prove
    // it.
    EXPECT_FALSE(u_Server.met_IsTokenActive(s_Token));
}

TEST_F(RequestsTest, WithoutTokenOrBaseLogoutAndStorageStateSendNothing) {
    const ApiClient u_Client = met_Client();
    // The first pair has a base but no token, the second a token but no base. Inside the loop
    // s_Token hides the fixture member of the same name.
    for (const auto& [s_Base, s_Token] :
         {std::pair{met_Base(), QString()}, std::pair{QString(), met_Token()}}) {
        const ServerCallResult u_Logout = u_Client.met_Logout(s_Base, s_Token);
        // The two calls judge missing input differently: logout succeeds with a message, while the
        // storage query fails with an error. Neither sets a status, as there was no reply to take
        // one from.
        EXPECT_TRUE(u_Logout.success);
        EXPECT_EQ(u_Logout.message, QStringLiteral("No token or base URL provided"));
        EXPECT_FALSE(u_Logout.status_code);
        const StorageStateResult u_State = u_Client.met_GetStorageState(s_Base, s_Token);
        EXPECT_FALSE(u_State.success);
        EXPECT_EQ(u_State.error, QStringLiteral("Missing base URL or token"));
        EXPECT_FALSE(u_State.status_code);
    }
    // Checked once after both rounds, so the log must not be cleared inside the loop.
    EXPECT_TRUE(u_Server.met_Requests().empty());
}

TEST_F(RequestsTest, EveryOtherOperationCarriesTheBearerAndTheUserAgent) {
    const ApiClient c = met_Client();
    const QString s_File = met_WriteFile(QStringLiteral("a.txt"), "abc");
    // Placed on the server directly so that the download at the end has a valid id, independent of
    // the uploads before it.
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "b.txt", "", "hello");
    c.met_GetStorageState(met_Base(), met_Token());
    c.met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_File, met_Metadata("a.txt", 3));
    // Gets the same upload URL as the plain call, yet the request is expected at
    // /api/files/upload-chunk. Three bytes fit in one chunk, hence a single entry in the list
    // below.
    c.met_UploadFileChunked(met_Url("/api/files/upload"), met_Token(), s_File, met_Metadata("c.txt", 3));
    c.met_RenameFile(met_Url("/api/files/rename"), met_Token(), "a.txt", "d.txt", "docs/2024");
    c.met_DeleteFile(met_Url("/api/files/delete"), met_Token(), "d.txt", "docs/2024");
    c.met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt);
    c.met_FetchSnapshot(met_Base(), met_Token());
    c.met_DownloadFile(met_Base(), met_Token(), i_Id, u_Dir.met_File("down/b.txt"));

    const auto a_Requests = u_Server.met_Requests();
    std::vector<std::string> a_Paths;
    for (const RecordedRequest& r : a_Requests) {
        a_Paths.push_back(r.s_Method + " " + r.s_Path);
        EXPECT_EQ(r.met_Header("Authorization"), "Bearer " + s_Token) << r.s_Path;
        EXPECT_EQ(r.met_Header("User-Agent"), "Quorvel-Desktop/1.0") << r.s_Path;
        EXPECT_FALSE(r.met_Header("Expect")) << r.s_Path;
        EXPECT_FALSE(r.met_Header("Accept-Encoding")) << r.s_Path;
    }
    // The list is exact and in call order, so a retry, an extra request or a changed method fails
    // the test. The results of the calls are not looked at.
    EXPECT_THAT(a_Paths, ElementsAre("GET /api/storage/state", "POST /api/files/upload",
                                     "POST /api/files/upload-chunk", "POST /api/files/rename",
                                     "POST /api/files/delete", "GET /api/sync/changes",
                                     "GET /api/sync/snapshot", "GET /api/sync/download"));
    // The download is called last, so back() is its request. Keep it last when adding operations.
    EXPECT_EQ(a_Requests.back().s_Query, "file_id=" + std::to_string(i_Id));
}

TEST_F(RequestsTest, FormBodiesUseTheFormEncoding) {
    u_Server.met_AddFile(C_s_User, "my file & notes+1.txt", "a/b c", "x");
    const ApiClient c = met_Client();
    const ServerCallResult u_Rename =
        c.met_RenameFile(met_Url("/api/files/rename"), met_Token(), QStringLiteral("my file & notes+1.txt"),
                         QStringLiteral("caf\u00e9~_.-.txt"), QStringLiteral("a/b c"));
    // Success means the server decoded the fields back to the stored name and folder. The delete
    // below then relies on the new name being in place.
    EXPECT_TRUE(u_Rename.success);
    const ServerCallResult u_Delete =
        c.met_DeleteFile(met_Url("/api/files/delete"), met_Token(), QStringLiteral("caf\u00e9~_.-.txt"),
                         QStringLiteral("a/b c"));
    EXPECT_TRUE(u_Delete.success);

    const RecordedRequest u_R = met_Only("/api/files/rename");
    // A space becomes a plus, so a real plus has to become %2B: "notes+1" is sent as "notes%2B1".
    // The accented letter goes out as its two UTF-8 bytes, %C3%A9, while tilde, underscore, dot
    // and hyphen stay.
    EXPECT_EQ(u_R.a_Body,
              "old_name=my+file+%26+notes%2B1.txt&new_name=caf%C3%A9~_.-.txt&relative_path=a%2Fb+c");
    EXPECT_EQ(u_R.met_Header("Content-Type"), "application/x-www-form-urlencoded");
    const RecordedRequest u_D = met_Only("/api/files/delete");
    EXPECT_EQ(u_D.a_Body, "name=caf%C3%A9~_.-.txt&relative_path=a%2Fb+c");
    EXPECT_EQ(u_D.met_Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(RequestsTest, TheSyncMarkIsEncodedWithItsOwnRule) {
    struct Case {
        std::optional<QString> s_Mark;
        std::string s_Query;
    };
    // Here a space turns into %20 and a slash stays, unlike in the form bodies. A null text and an
    // empty optional both give an empty query, so the since key is dropped altogether rather than
    // sent without a value.
    const Case a_Cases[] = {
        {QStringLiteral("2024-05-01 10:00:00"), "since=2024-05-01%2010%3A00%3A00"},
        {QStringLiteral("2024-05-01T10:00:00Z"), "since=2024-05-01T10%3A00%3A00Z"},
        {QStringLiteral("a/b+c&d"), "since=a/b%2Bc%26d"},
        {QString(), ""},
        {std::nullopt, ""},
    };
    const ApiClient c = met_Client();
    for (const Case& u_Case : a_Cases) {
        u_Server.met_ClearRequests();
        c.met_FetchSyncChanges(met_Base(), met_Token(), u_Case.s_Mark);
        EXPECT_EQ(met_Only("/api/sync/changes").s_Query, u_Case.s_Query);
    }
}

// The sample mixes reserved characters, a percent sign, unreserved marks and a non-ASCII letter.
// The two results differ in two places: "a b/c" becomes "a+b%2Fc" for forms and "a%20b/c" for
// queries.
TEST(EncodingTest, FormAndQueryEncodingsDifferOnlyInSpaceAndSlash) {
    const QString s_Text = QStringLiteral("a b/c:d+e&f=g%h~i_j.k-l\u00fc");
    EXPECT_EQ(fun_FormEncode(s_Text), "a+b%2Fc%3Ad%2Be%26f%3Dg%25h~i_j.k-l%C3%BC");
    EXPECT_EQ(fun_QueryEncode(s_Text), "a%20b/c%3Ad%2Be%26f%3Dg%25h~i_j.k-l%C3%BC");
}

}  // namespace
