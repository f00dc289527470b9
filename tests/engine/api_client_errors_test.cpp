// How each operation reports what went wrong: HTTP error statuses, unreadable
// replies, refused connections, silent servers, redirects and session ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "api_test_fixture.h"

using namespace api_test;
using fake_quorvel::Fault;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// What every operation's record says about a failure.
struct Outcome {
    bool b_Success = false;
    std::optional<QString> s_Error;
    std::optional<int> i_Status;
};

// The two result types share no base here, so one overload for each brings them to the same
// Outcome. That lets the operations stand in a single table and be checked by the same loops.
Outcome outcomeOf(const ServerCallResult& r) {
    return {r.success, r.error, r.status_code};
}
Outcome outcomeOf(const StorageStateResult& r) {
    return {r.success, r.error, r.status_code};
}

// One row of the table the tests loop over: how to call an operation, where to place a fault for
// it, and how it words its failures. The rows are filled by position, so a new field must go into
// every row at the same place.
struct Operation {
    const char* s_Name;
    // Faults are registered under this path. It must be the path the client really asks for, which
    // may differ from the address handed to the call.
    std::string s_Path;  // where its request goes
    std::function<Outcome(const ApiClient&, const QString& s_Base, const QString& s_Token,
                          const QString& s_File, const QString& s_Target)>
        u_Call;
    // Login words an HTTP error as "HTTP Error 500: ..." where the others say "HTTP 500: ...".
    bool b_Login = false;          // "HTTP Error ..." texts
    bool b_StatusOnError = false;  // status_code on an HTTP error status
    // Such operations report 0 when no usable reply came, which sets a local failure apart from a
    // status sent by the server. The others leave the status empty.
    bool b_StatusOnLocal = false;  // status_code 0 on a local failure
    const char* s_ConnectPrefix;   // text of a refused connection
    // Null means that the operation has no such failure; the tests on reply bodies skip the row.
    const char* s_NotJson;         // text of a 2xx reply that is not JSON (a prefix when it ends with ": ")
    const char* s_NotObject;       // the same for JSON that is not an object
};

// The lambdas take the base address, token, upload file and download target in that order and
// leave unnamed what they do not need. The table is built anew on each call, so a test cannot
// change it for another.
std::vector<Operation> operations() {
    return {
        {"login", "/api/auth/login",
         [](const ApiClient& c, const QString& b, const QString&, const QString&, const QString&) {
             // Login gets a full address, as upload, delete and rename do; logout, storage state,
             // the sync calls and download get only the base and leave the path to the client.
             return outcomeOf(c.met_Authenticate(b + "/api/auth/login", "alice", "pw", std::nullopt));
         },
         true, false, false, "Connection error: ", "Invalid server response", "Unexpected error: "},
        {"logout", "/api/auth/logout",
         [](const ApiClient& c, const QString& b, const QString& t, const QString&, const QString&) {
             return outcomeOf(c.met_Logout(b, t));
         },
         false, true, false, "Connection error: ", "Unexpected error: ", "Unexpected error: "},
        {"storage state", "/api/storage/state",
         [](const ApiClient& c, const QString& b, const QString& t, const QString&, const QString&) {
             return outcomeOf(c.met_GetStorageState(b, t));
         },
         false, true, false, "Connection error: ", "Invalid server response", "Unexpected error: "},
        {"upload", "/api/files/upload",
         [](const ApiClient& c, const QString& b, const QString& t, const QString& f, const QString&) {
             // 5 is the length of "hello", the content SetUp writes to the file.
             return outcomeOf(c.met_UploadFile(b + "/api/files/upload", t, f, met_Metadata("a.txt", 5)));
         },
         false, true, true, "Upload error: ", "Upload error: ", "Upload error: "},
        {"chunked upload", "/api/files/upload-chunk",
         [](const ApiClient& c, const QString& b, const QString& t, const QString& f, const QString&) {
             // The address given is the plain upload one, yet the request is expected at
             // upload-chunk. The fault path of this row therefore differs from the address in the
             // call.
             return outcomeOf(
                 c.met_UploadFileChunked(b + "/api/files/upload", t, f, met_Metadata("a.txt", 5)));
         },
         false, true, true, "Chunked upload error: ", "Chunked upload error: ", "Chunked upload error: "},
        {"delete", "/api/files/delete",
         [](const ApiClient& c, const QString& b, const QString& t, const QString&, const QString&) {
             return outcomeOf(c.met_DeleteFile(b + "/api/files/delete", t, "a.txt", ""));
         },
         false, true, true, "Delete error: ", "Delete error: ", "Delete error: "},
        {"rename", "/api/files/rename",
         [](const ApiClient& c, const QString& b, const QString& t, const QString&, const QString&) {
             return outcomeOf(c.met_RenameFile(b + "/api/files/rename", t, "a.txt", "b.txt", ""));
         },
         false, true, true, "Rename error: ", "Rename error: ", "Rename error: "},
        {"change feed", "/api/sync/changes",
         [](const ApiClient& c, const QString& b, const QString& t, const QString&, const QString&) {
             return outcomeOf(c.met_FetchSyncChanges(b, t, QStringLiteral("2024-05-01 10:00:00")));
         },
         false, true, false, "Sync changes error: ", "Sync changes error: ", "Sync changes error: "},
        {"snapshot", "/api/sync/snapshot",
         [](const ApiClient& c, const QString& b, const QString& t, const QString&, const QString&) {
             return outcomeOf(c.met_FetchSnapshot(b, t));
         },
         false, true, false, "Snapshot error: ", "Snapshot error: ", "Snapshot error: "},
        {"download", "/api/sync/download",
         [](const ApiClient& c, const QString& b, const QString& t, const QString&, const QString& d) {
             // Id 1 need not exist: the tests that run this row answer with a fault or have no
             // server to ask.
             return outcomeOf(c.met_DownloadFile(b, t, 1, d));
         },
         false, false, false, "Download error: ", nullptr, nullptr},
    };
}

// An expected text ending in ": " is only the start of the message, since what follows comes from
// a lower layer. "Upload error: " matches any upload failure with a description, while "Invalid
// server response" must match in full.
void expectText(const std::optional<QString>& s_Actual, const char* s_Expected) {
    ASSERT_TRUE(s_Actual.has_value());
    const std::string s(s_Expected);
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ": ") == 0) {
        EXPECT_THAT(s_Actual->toStdString(), StartsWith(s));
        // Without this a message that stops right after the prefix would pass.
        EXPECT_GT(s_Actual->size(), static_cast<qsizetype>(s.size()));  // the description follows
    } else {
        EXPECT_EQ(s_Actual->toStdString(), s);
    }
}

class ErrorsTest : public ApiFixture {
protected:
    void SetUp() override {
        // This override replaces the fixture's SetUp, so the fixture's own preparation runs only
        // because it is called here, before its helpers are used.
        ApiFixture::SetUp();
        s_File = met_WriteFile(QStringLiteral("a.txt"), "hello");
        // The target is only a path at this point; the file is not created here.
        s_Target = u_Dir.met_File(QStringLiteral("down/a.txt"));
    }
    Outcome met_Run(const Operation& u_Op, const ApiClient& c) const {
        return u_Op.u_Call(c, met_Base(), met_Token(), s_File, s_Target);
    }
    QString s_File;
    QString s_Target;
};

TEST_F(ErrorsTest, HttpErrorStatusesGiveTheServerTextOrTheStatusLine) {
    struct Case {
        const char* s_What;
        Fault u_Fault;
        const char* s_Text;  // "{P}" stands for "HTTP " or, on login, "HTTP Error "
    };
    // The cases cover each way to an error text: the server's own words, the status line when the
    // body is empty, is not JSON or is a list, and the bare number when the body is an object
    // without an error. The last form has no reason phrase, so "{P}400" is the whole text.
    const Case a_Cases[] = {
        {"500 with an error", Fault::met_Status(500, "Database unavailable"), "Database unavailable"},
        {"500 with an empty body", Fault::met_Status(500), "{P}500: Internal Server Error"},
        {"400 with an object without error",
         Fault::met_RawBody(400, R"({"success":false})", "application/json"), "{P}400"},
        {"404 with an HTML page", Fault::met_RawBody(404, "<html>Not here</html>"), "{P}404: Not Found"},
        {"503 with a JSON list", Fault::met_RawBody(503, "[1,2]", "application/json"),
         "{P}503: Service Unavailable"},
    };
    const ApiClient c = met_Client();
    for (const Operation& u_Op : operations()) {
        for (const Case& u_Case : a_Cases) {
            SCOPED_TRACE(std::string(u_Op.s_Name) + ", " + u_Case.s_What);
            u_Server.met_ClearFaults();
            // The cases are constant and shared by all operations, so the count is set on a copy.
            Fault u_Fault = u_Case.u_Fault;
            // One answer is enough, as each operation is expected to fail on its first request. A
            // silent retry would reach the real handler and give a different outcome.
            u_Fault.i_Times = 1;
            u_Server.met_AddFault(u_Op.s_Path, u_Fault);
            const Outcome u_Out = met_Run(u_Op, c);
            EXPECT_FALSE(u_Out.b_Success);
            // For the 404 case this makes "HTTP Error 404: Not Found" on login and "HTTP 404: Not
            // Found" on every other operation, download included.
            QString s_Expected = QString::fromLatin1(u_Case.s_Text);
            s_Expected.replace(QStringLiteral("{P}"),
                               u_Op.b_Login ? QStringLiteral("HTTP Error ") : QStringLiteral("HTTP "));
            EXPECT_EQ(u_Out.s_Error, s_Expected);
            // Login and download never give the status as a number here; for them the text is all
            // the caller gets.
            if (u_Op.b_StatusOnError)
                EXPECT_EQ(u_Out.i_Status, u_Case.u_Fault.i_Status);
            else
                EXPECT_FALSE(u_Out.i_Status.has_value());
        }
    }
}

TEST_F(ErrorsTest, LoginAtAWrongAddressGivesTheTextTheLoginPageKnows) {
    // No fault is set, so the server answers for a path it does not serve. The text must match to
    // the letter, because the login page recognises it.
    const ServerCallResult r =
        met_Client().met_Authenticate(met_Url("/no/such/api/auth/login"), "alice", "pw", std::nullopt);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, QStringLiteral("HTTP Error 404: Not Found"));
    EXPECT_FALSE(r.status_code.has_value());
}

TEST_F(ErrorsTest, RefusedConnectionsAreConnectionErrors) {
    // The client is the usual one; only the base address passed to each call leads nowhere.
    const ApiClient c = met_Client();
    for (const Operation& u_Op : operations()) {
        SCOPED_TRACE(u_Op.s_Name);
        // Nothing listens on port 1 of the loopback address.
        const Outcome u_Out =
            u_Op.u_Call(c, QStringLiteral("http://127.0.0.1:1"), met_Token(), s_File, s_Target);
        EXPECT_FALSE(u_Out.b_Success);
        expectText(u_Out.s_Error, u_Op.s_ConnectPrefix);
        // The description has to name the host, so a user can see which address was tried.
        EXPECT_THAT(u_Out.s_Error->toStdString(), HasSubstr("127.0.0.1"));
        // No reply came, so uploads, delete and rename report status 0 and the others none.
        if (u_Op.b_StatusOnLocal)
            EXPECT_EQ(u_Out.i_Status, 0);
        else
            EXPECT_FALSE(u_Out.i_Status.has_value());
    }
}

TEST_F(ErrorsTest, RepliesThatAreNotJsonOrNotAnObject) {
    const ApiClient c = met_Client();
    for (const Operation& u_Op : operations()) {
        if (!u_Op.s_NotJson) continue;  // a download's body is the file
        // The first body cannot be parsed; the second is valid JSON of the wrong kind. Login and
        // storage state tell the two apart by their texts, the other operations use the same
        // prefix for both.
        for (const auto& [s_Body, s_Expected] :
             {std::pair{std::string("<html>maintenance</html>"), u_Op.s_NotJson},
              std::pair{std::string("[\"a\", 1]"), u_Op.s_NotObject}}) {
            SCOPED_TRACE(std::string(u_Op.s_Name) + ", " + s_Body);
            u_Server.met_ClearFaults();
            // Both bodies claim to be JSON, so the client has to find out from the content and
            // cannot rely on the type.
            Fault u_Fault = Fault::met_RawBody(200, s_Body, "application/json");
            u_Fault.i_Times = 1;
            u_Server.met_AddFault(u_Op.s_Path, u_Fault);
            const Outcome u_Out = met_Run(u_Op, c);
            EXPECT_FALSE(u_Out.b_Success);
            expectText(u_Out.s_Error, s_Expected);
            // The status was 200, but the reply was of no use, so this counts as a local failure
            // and 200 must not be reported.
            if (u_Op.b_StatusOnLocal)
                EXPECT_EQ(u_Out.i_Status, 0);
            else
                EXPECT_FALSE(u_Out.i_Status.has_value());
        }
    }
}

TEST_F(ErrorsTest, AReplyThatNeverComesEndsAtTheLimitAsAReadFailure) {
    // The server waits 1.5 s before it answers, five times the limit, so a slow machine does not
    // blur the result.
    const ApiClient c = met_Client(uniformLimits(std::chrono::milliseconds(300)));
    Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(1500);
    u_Slow.i_Times = 1;
    // The same delay is set on two paths to compare two wordings: login treats a timeout as
    // unexpected, not as a connection error, and upload adds its own prefix and status 0.
    u_Server.met_AddFault("/api/auth/login", u_Slow);
    u_Server.met_AddFault("/api/files/upload", u_Slow);

    const ServerCallResult u_Login =
        c.met_Authenticate(met_Url("/api/auth/login"), "alice", "pw", std::nullopt);
    // The connection itself succeeded, so "Connection error: " would be the wrong prefix here.
    EXPECT_EQ(u_Login.error, QStringLiteral("Unexpected error: Read timed out. (read timeout=0.3)"));

    const ServerCallResult u_Upload =
        c.met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_File, met_Metadata("a.txt", 5));
    EXPECT_EQ(u_Upload.error, QStringLiteral("Upload error: Read timed out. (read timeout=0.3)"));
    EXPECT_EQ(u_Upload.status_code, 0);
}

TEST_F(ErrorsTest, TheLimitBoundsEachWaitNotTheWholeTransfer) {
    // Two pauses of 0.8 s each, 1.6 s in all, under a 1.2 s limit per wait.
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "big.bin", "", std::string(3 << 20, 'x'));
    Fault u_Fault;
    // The first pause comes before the reply and the second after 1 MiB of the 3 MiB body. Each
    // stays 0.4 s under the limit, but a clock running over the whole download would expire during
    // the second.
    u_Fault.u_Delay = std::chrono::milliseconds(800);
    u_Fault.i_StallAfterBytes = 1 << 20;
    u_Fault.u_Stall = std::chrono::milliseconds(800);
    u_Server.met_AddFault("/api/sync/download", u_Fault);
    const ServerCallResult r = met_Client(uniformLimits(std::chrono::milliseconds(1200)))
                                   .met_DownloadFile(met_Base(), met_Token(), i_Id, s_Target);
    EXPECT_TRUE(r.success) << r.error.value_or("").toStdString();
    // The size shows that the download went on after the pause: all 3145728 bytes arrived.
    EXPECT_EQ(r.file_size, 3 << 20);
}

TEST_F(ErrorsTest, PostsFollowNoRedirect) {
    // The second server exists to record requests. Any request it receives means that the client
    // followed a redirect away from the first.
    fake_quorvel::FakeQuorvelServer u_Other;
    u_Other.met_Start();
    // A 307 asks for the same method and body at the new address, so following it would turn a
    // delete into a request to rename. The target lies on the same server, which shows that posts
    // stay put even there.
    u_Server.met_AddFault("/api/files/delete", Fault::met_Redirect(307, "/api/files/rename"));
    u_Server.met_AddFault("/api/auth/login",
                          Fault::met_Redirect(302, u_Other.met_BaseUrl() + "/api/auth/login"));
    const ApiClient c = met_Client();

    const ServerCallResult u_Delete =
        c.met_DeleteFile(met_Url("/api/files/delete"), met_Token(), "a.txt", "");
    // The redirect is reported as an HTTP error like any other status outside the 2xx range, with
    // its number.
    EXPECT_EQ(u_Delete.error, QStringLiteral("HTTP 307: Temporary Redirect"));
    EXPECT_EQ(u_Delete.status_code, 307);
    // The request log is the real proof; the error text alone would not show that nothing was sent
    // on.
    EXPECT_TRUE(u_Server.met_RequestsTo("/api/files/rename").empty());

    const ServerCallResult u_Login =
        c.met_Authenticate(met_Url("/api/auth/login"), "alice", "pw", std::nullopt);
    EXPECT_EQ(u_Login.error, QStringLiteral("HTTP Error 302: Found"));
    EXPECT_TRUE(u_Other.met_Requests().empty());  // the password went nowhere else
}

TEST_F(ErrorsTest, GetsFollowRedirectsOnlyToTheSameHostAndPort) {
    fake_quorvel::FakeQuorvelServer u_Other;
    u_Other.met_Start();
    u_Other.met_AddAccount(C_s_User, C_s_Password);
    const ApiClient c = met_Client();

    // Another port of the same host: refused, the bearer stays home.
    u_Server.met_AddFault("/api/sync/snapshot",
                          Fault::met_Redirect(302, u_Other.met_BaseUrl() + "/api/sync/snapshot"));
    // Both servers run on this machine, so the port is what differs. Comparing host names alone
    // would let the token go to the other server.
    const ServerCallResult u_Away = c.met_FetchSnapshot(met_Base(), met_Token());
    EXPECT_FALSE(u_Away.success);
    EXPECT_EQ(u_Away.error, QStringLiteral("HTTP 302: Found"));
    EXPECT_EQ(u_Away.status_code, 302);
    // Must be empty: one recorded request would mean that the redirect was followed.
    EXPECT_TRUE(u_Other.met_Requests().empty());

    // The same origin: followed, with the bearer, through two hops back to the feed.
    u_Server.met_AddFile(C_s_User, "a.txt", "", "hello");
    // The redirect set on the snapshot path is dropped before the second half sets up its own.
    u_Server.met_ClearFaults();
    Fault u_First = Fault::met_Redirect(301, "/api/sync/moved");
    // The redirect applies once, so the second visit to the same path reaches the real feed.
    // Without the count the two addresses would send the client round in a circle.
    u_First.i_Times = 1;
    u_Server.met_AddFault("/api/sync/changes", u_First);
    // This hop uses a full address where the first used a bare path, so both ways of writing a
    // target are covered.
    u_Server.met_AddFault("/api/sync/moved",
                          Fault::met_Redirect(308, met_Url("/api/sync/changes").toStdString()));
    // Earlier requests are dropped so that the count below covers this call alone.
    u_Server.met_ClearRequests();
    const ServerCallResult u_Home = c.met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt);
    EXPECT_TRUE(u_Home.success) << u_Home.error.value_or("").toStdString();
    ASSERT_TRUE(u_Home.events.has_value());
    // The single event belongs to a.txt, added above, so the answer is the real feed and not an
    // empty reply.
    EXPECT_EQ(u_Home.events->size(), 1u);
    const auto a_Requests = u_Server.met_Requests();
    // The three are the feed, the moved path and the feed again.
    ASSERT_EQ(a_Requests.size(), 3u);
    // The header has to be present on every hop; losing it on the way would make the last request
    // fail for want of a session.
    for (const auto& r : a_Requests)
        EXPECT_EQ(r.met_Header("Authorization"), "Bearer " + s_Token) << r.s_Path;
}

TEST_F(ErrorsTest, EndlessRedirectsStopAfterTen) {
    // No count is set, so the path keeps redirecting to itself.
    u_Server.met_AddFault("/api/sync/changes", Fault::met_Redirect(302, "/api/sync/changes"));
    const ServerCallResult r = met_Client().met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt);
    EXPECT_EQ(r.error, QStringLiteral("Sync changes error: Exceeded 10 redirects."));
    // The last reply did carry a 302, but giving up is the client's own decision, so no status is
    // reported.
    EXPECT_FALSE(r.status_code.has_value());
    // Eleven requests: the first one and the ten redirects that were followed.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/changes").size(), 11u);
}

TEST_F(ErrorsTest, AnEndedSessionIsReportedInTheServersWords) {
    const ApiClient c = met_Client();
    // The token itself stays the same; the server merely stops accepting it because its session
    // has been displaced.
    u_Server.met_DisplaceSessionsOf(C_s_User);
    const ServerCallResult u_Displaced = c.met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt);
    EXPECT_EQ(u_Displaced.status_code, 401);
    // The text is lower-cased before the search, so the check holds on to the words and not to
    // their capitals.
    EXPECT_THAT(u_Displaced.error->toLower().toStdString(), HasSubstr("session displaced"));

    // The fixture's token is already displaced, so expiry needs a fresh one; otherwise the server
    // would still report the displacement.
    const std::string s_Other = u_Server.met_IssueToken(C_s_User, "device-2");
    u_Server.met_ExpireToken(s_Other);
    const ServerCallResult u_Expired =
        c.met_DeleteFile(met_Url("/api/files/delete"), q(s_Other), QStringLiteral("a.txt"), QString());
    EXPECT_EQ(u_Expired.error, QStringLiteral("Invalid or expired token"));
    EXPECT_EQ(u_Expired.status_code, 401);

    // A token the server never issued gives the same text and status as an expired one, so a
    // caller cannot tell these two cases apart.
    const StorageStateResult u_NoToken = c.met_GetStorageState(met_Base(), QStringLiteral("bogus"));
    EXPECT_EQ(u_NoToken.error, QStringLiteral("Invalid or expired token"));
    EXPECT_EQ(u_NoToken.status_code, 401);
}

TEST_F(ErrorsTest, AddressesThatAreNotHttpFailBeforeAnyRequest) {
    const ApiClient c = met_Client();
    // The scheme is refused before a connection is tried, and upload reports it under its own
    // prefix with status 0.
    const ServerCallResult u_Upload = c.met_UploadFile(QStringLiteral("ftp://127.0.0.1/api/files/upload"),
                                                       met_Token(), s_File, met_Metadata("a", 5));
    EXPECT_THAT(u_Upload.error->toStdString(), StartsWith("Upload error: Invalid URL"));
    EXPECT_EQ(u_Upload.status_code, 0);
    // This address has no scheme at all. Login reports it as unexpected, as it does with timeouts,
    // and not as a connection error.
    const ServerCallResult u_Login =
        c.met_Authenticate(QStringLiteral("127.0.0.1/login"), "a", "b", std::nullopt);
    EXPECT_THAT(u_Login.error->toStdString(), StartsWith("Unexpected error: Invalid URL"));
    // Here the address is valid and the file is missing, so the failure comes from opening the
    // file. Errno 2 is the system's number for a missing file.
    const ServerCallResult u_Missing = c.met_UploadFile(met_Url("/api/files/upload"), met_Token(),
                                                        u_Dir.met_File("gone.txt"), met_Metadata("a", 5));
    EXPECT_THAT(u_Missing.error->toStdString(),
                StartsWith("Upload error: [Errno 2] No such file or directory"));
    EXPECT_EQ(u_Missing.status_code, 0);
    // The log shows that the missing file was noticed before a request was sent, so the server
    // never saw an upload without content.
    EXPECT_TRUE(u_Server.met_RequestsTo("/api/files/upload").empty());
}

}  // namespace

// Each operation gets the same body under both caps, so the size is the only thing that can decide
// the outcome. The token and the user are in it so that login can succeed as well when the reply
// is read.
TEST_F(ErrorsTest, AReplyOverTheSizeCapIsRefusedAndOneUnderItIsRead) {
    // A well-formed reply, padded past a small cap; the same reply under a larger cap is read.
    const std::string s_Body = R"({"success": true, "token": "t", "user": {"name": "alice"}, "pad": ")" +
                               std::string(80 * 1024, 'x') + R"("})";
    for (const Operation& u_Op : operations()) {
        if (!u_Op.s_NotJson) continue;  // a download's body is the file, written as it comes
        // The body is a little over 80 KiB, so 64 KiB is too small for it and 128 KiB is enough.
        for (const std::uint64_t i_Cap : {std::uint64_t{64 * 1024}, std::uint64_t{128 * 1024}}) {
            SCOPED_TRACE(std::string(u_Op.s_Name) + ", cap " + std::to_string(i_Cap));
            u_Server.met_ClearFaults();
            Fault u_Fault = Fault::met_RawBody(200, s_Body, "application/json");
            u_Fault.i_Times = 1;
            u_Server.met_AddFault(u_Op.s_Path, u_Fault);
            // The options come from the fixture's client, so everything but the cap stays as in
            // the other tests.
            ApiClientOptions u_Options = met_Client().met_Options();
            u_Options.i_MaxReplyBytes = i_Cap;
            const Outcome u_Out = met_Run(u_Op, ApiClient(u_Options));
            // True only for 128 KiB. This round has to succeed; otherwise the refusal below could
            // be due to the content and not to its size.
            if (i_Cap > s_Body.size()) {
                EXPECT_TRUE(u_Out.b_Success) << u_Out.s_Error.value_or("").toStdString();
                continue;
            }
            EXPECT_FALSE(u_Out.b_Success);
            // s_NotObject serves as the prefix because it ends in ": " in each row that gets here.
            // s_NotJson would not do: on login and storage state it is a complete sentence. The
            // number is the 64 KiB cap in bytes.
            EXPECT_EQ(u_Out.s_Error, QString::fromLatin1(u_Op.s_NotObject) +
                                         QStringLiteral("The reply is larger than 65536 bytes"));
            // A reply refused for its size counts as a local failure although the server sent 200,
            // so the status is 0 or missing, as with a reply that cannot be parsed.
            if (u_Op.b_StatusOnLocal)
                EXPECT_EQ(u_Out.i_Status, 0);
            else
                EXPECT_FALSE(u_Out.i_Status.has_value());
        }
    }
}
