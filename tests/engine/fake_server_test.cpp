// The fake server's own promises, which every later engine test leans on: the
// change feed's marks, sessions and devices, chunk assembly and strict bodies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_fixture.h"
#include "net/http_request.h"
#include "utils/hash.h"

using namespace api_test;
using fake_quorvel::Fault;
using fake_quorvel::TimeFormat;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Flattens the events to "type name" strings in feed order, such as "create a.txt", so one matcher
// checks content and order together. A result without an event list gives an empty vector, and an
// event without a type shows as "?".
std::vector<std::string> namesOf(const ServerCallResult& r) {
    std::vector<std::string> a;
    if (r.events)
        for (const ChangeEvent& e : *r.events)
            a.push_back(e.event_type.value_or("?").toStdString() + " " + e.file_name.toStdString());
    return a;
}

// Adds raw POSTs to the fixture, so a test can send bodies of its own making. chunkBody builds the
// multipart text and met_Post sends it; the boundary given to the one must also stand in the
// content type given to the other.
class FakeServerTest : public ApiFixture {
protected:
    // Sends a_Body byte for byte under the fixture's token. Nothing here derives the content type
    // from the body, so the caller has to supply a matching one.
    HttpResult met_Post(const std::string& s_Path, const std::string& s_ContentType,
                        const std::string& a_Body) {
        HttpRequest u_Request("POST", u_Server.met_BaseUrl() + s_Path);
        u_Request.met_AddHeader("Authorization: Bearer " + s_Token);
        u_Request.met_AddHeader("Content-Type: " + s_ContentType);
        u_Request.met_SetBody(a_Body);
        return u_Request.met_Perform();
    }
    // Writes the three text fields first and the file part last. The text ends right at the
    // closing boundary with no line end after it, a form the strict body test below relies on as
    // its good case.
    static std::string chunkBody(const std::string& b, const std::string& s_Id, int i_Index, int i_Total,
                                 const std::string& a_Bytes) {
        // The line end after the value belongs to the delimiter that follows, so the value itself
        // is not lengthened by it.
        auto part = [&](const std::string& k, const std::string& v) {
            return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
        };
        return part("upload_id", s_Id) + part("chunk_index", std::to_string(i_Index)) +
               part("total_chunks", std::to_string(i_Total)) + "--" + b +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk_" +
               std::to_string(i_Index) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + a_Bytes +
               "\r\n--" + b + "--";
    }
};

TEST_F(FakeServerTest, TheChangeFeedAnswersEveryEventAfterAMarkUpToItsServerTime) {
    // A clock that stands still: every change happens in the same second.
    u_Server.met_SetClock(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714557600)); });
    const ApiClient c = met_Client();
    const std::int64_t i_A = u_Server.met_AddFile(C_s_User, "a.txt", "", "1");

    // No mark means the feed is read from its beginning, so the file added before the first call
    // is reported.
    const ServerCallResult u_First = c.met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt);
    ASSERT_TRUE(u_First.success);
    EXPECT_THAT(namesOf(u_First), ElementsAre("create a.txt"));
    // The fixed clock read as UTC: 1714557600 seconds after the epoch is 10:00:00 on 1 May 2024.
    EXPECT_EQ(u_First.server_time, QStringLiteral("2024-05-01 10:00:00"));

    // Three changes within the same frozen second as the first mark. A mark made from the clock
    // alone could not tell them from what was already reported.
    u_Server.met_AddFile(C_s_User, "b.txt", "d", "2");
    u_Server.met_UpdateFile(i_A, "11");
    u_Server.met_RenameFile(i_A, "c.txt", "e");
    const ServerCallResult u_Second = c.met_FetchSyncChanges(met_Base(), met_Token(), u_First.server_time);
    // Each event keeps the name the file had at that moment: the update still says a.txt although
    // the file is c.txt by the time the feed is read.
    EXPECT_THAT(namesOf(u_Second), ElementsAre("create b.txt", "update a.txt", "rename c.txt"));
    // The mark has to move on even though the clock does not. Comparing the texts is enough,
    // because the year-first, fixed-width form sorts in time order.
    EXPECT_GT(*u_Second.server_time, *u_First.server_time);
    const ChangeEvent& u_Rename = u_Second.events->back();
    EXPECT_EQ(u_Rename.old_name, QStringLiteral("a.txt"));
    // The file was at the root before the rename, and the root is written as an empty path here;
    // the new folder appears in file_path.
    EXPECT_EQ(u_Rename.old_path, QString());
    EXPECT_EQ(u_Rename.file_path, QStringLiteral("e"));

    u_Server.met_DeleteFile(i_A);
    const ServerCallResult u_Third = c.met_FetchSyncChanges(met_Base(), met_Token(), u_Second.server_time);
    EXPECT_THAT(namesOf(u_Third), ElementsAre("delete c.txt"));
    // With nothing new since the third mark, the same mark comes back, so repeated polling neither
    // skips nor repeats an event.
    const ServerCallResult u_Quiet = c.met_FetchSyncChanges(met_Base(), met_Token(), u_Third.server_time);
    EXPECT_TRUE(u_Quiet.events->empty());
    EXPECT_EQ(u_Quiet.server_time, u_Third.server_time);
}

TEST_F(FakeServerTest, SnapshotAndChangesUseTheChosenTimeFormAndRootForm) {
    u_Server.met_SetTimeFormat(TimeFormat::IsoZ);
    // Set before the snapshot is fetched, so the file added at the empty path is answered with a
    // null folder.
    u_Server.met_SetRootFolderAsNull(true);
    u_Server.met_AddFile(C_s_User, "a.txt", "", "hello");
    const ApiClient c = met_Client();
    const ServerCallResult u_Snapshot = c.met_FetchSnapshot(met_Base(), met_Token());
    ASSERT_TRUE(u_Snapshot.success);
    // Stops the test unless there is exactly one entry, since front() on an empty list is
    // undefined.
    ASSERT_EQ(u_Snapshot.files->size(), 1u);
    const SnapshotEntry& e = u_Snapshot.files->front();
    // The raw JSON is checked because the point is the null on the wire, not how the client
    // presents it.
    EXPECT_TRUE(e.u_Raw["file_path"].is_null());
    // The MD5 of the five bytes "hello", so hash and size both describe the content passed in
    // above.
    EXPECT_EQ(e.hash, QStringLiteral("5d41402abc4b2a76b9719d911017c592"));
    EXPECT_EQ(e.type, QStringLiteral("txt"));
    EXPECT_EQ(e.file_size, 5);
    EXPECT_TRUE(u_Snapshot.server_time->endsWith(QLatin1Char('Z')));
    // The Z form is read back as a mark.
    const ServerCallResult u_Changes =
        c.met_FetchSyncChanges(met_Base(), met_Token(), u_Snapshot.server_time);
    EXPECT_TRUE(u_Changes.success) << u_Changes.error.value_or("").toStdString();
    EXPECT_TRUE(u_Changes.events->empty());
}

TEST_F(FakeServerTest, ADeviceSeesItsOwnChangesOnlyWhileEchoesAreOn) {
    const ApiClient c = met_Client();
    const QString s_File = met_WriteFile(QStringLiteral("a.txt"), "abc");
    // The change goes through a client upload rather than met_AddFile, so that it carries the
    // device belonging to the token.
    c.met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_File, met_Metadata("a.txt", 3));
    EXPECT_THAT(namesOf(c.met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt)),
                ElementsAre("create a.txt"));
    u_Server.met_SetEchoOwnChanges(false);
    // The event was recorded while echoes were on and is asked for from the beginning again, yet
    // it is left out: the setting acts when the feed is read, not when the change is stored.
    EXPECT_TRUE(c.met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt).events->empty());
    // A second token for the same user under another device id; to that device the upload is
    // someone else's change and stays visible.
    const QString s_Other = q(u_Server.met_IssueToken(C_s_User, "device-2"));
    EXPECT_THAT(namesOf(c.met_FetchSyncChanges(met_Base(), s_Other, std::nullopt)),
                ElementsAre("create a.txt"));
    // The server's own list still holds the event with its origin, which shows that the feed
    // filtered it and did not drop it.
    const auto a_Events = u_Server.met_ListEvents(C_s_User);
    ASSERT_EQ(a_Events.size(), 1u);
    EXPECT_EQ(a_Events[0].s_DeviceId, "device-1");
}

TEST_F(FakeServerTest, LoginsSessionsAndDevices) {
    const ApiClient c = met_Client();
    const QString s_Url = met_Url("/api/auth/login");
    u_Server.met_SetSingleDeviceSessions(true);
    const ServerCallResult u_A =
        c.met_Authenticate(s_Url, q(C_s_User), q(C_s_Password), QStringLiteral("dev-A"));
    ASSERT_TRUE(u_A.success);
    // The first token must work before the second login, or its later refusal would prove nothing
    // about displacement.
    EXPECT_TRUE(c.met_FetchSnapshot(met_Base(), *u_A.token).success);
    const ServerCallResult u_B =
        c.met_Authenticate(s_Url, q(C_s_User), q(C_s_Password), QStringLiteral("dev-B"));
    ASSERT_TRUE(u_B.success);
    const ServerCallResult u_Old = c.met_FetchSnapshot(met_Base(), *u_A.token);
    EXPECT_THAT(u_Old.error->toLower().toStdString(), HasSubstr("session displaced"));
    EXPECT_TRUE(c.met_FetchSnapshot(met_Base(), *u_B.token).success);
    // Displacing a session does not forget its device: both ids stay listed. A superset is asked
    // for, so further devices of this user do not matter.
    EXPECT_THAT(u_Server.met_DeviceIdsOf(C_s_User), ::testing::IsSupersetOf({"dev-A", "dev-B"}));

    u_Server.met_SetAccountDisabled(C_s_User, true);
    // Disabling reaches a session that is already open, not just new logins.
    EXPECT_EQ(c.met_FetchSnapshot(met_Base(), *u_B.token).status_code, 403);
    EXPECT_EQ(c.met_Authenticate(s_Url, q(C_s_User), q(C_s_Password), std::nullopt).error,
              QStringLiteral("User account is disabled"));
    // Enabled again before removal, so the next refusal comes from the deletion and not from the
    // disabled state.
    u_Server.met_SetAccountDisabled(C_s_User, false);
    u_Server.met_RemoveAccount(C_s_User);
    EXPECT_EQ(c.met_FetchSnapshot(met_Base(), *u_B.token).error,
              QStringLiteral("User account has been deleted"));

    // A new account is needed because the previous user has just been removed.
    u_Server.met_AddAccount("carol", "pw");
    u_Server.met_SetRequireIpAddress(true);
    // The address lookup now answers 500, so the client has no address to send with the login
    // while the server insists on one.
    u_Server.met_AddFault("/ip", Fault::met_Status(500));
    EXPECT_EQ(c.met_Authenticate(s_Url, "carol", "pw", std::nullopt).error,
              QStringLiteral("Username, password, and IP address cannot be empty"));
}

TEST_F(FakeServerTest, ChunksMustComeInOrderUnderOneUploadId) {
    const std::string b = "0123456789abcdef0123456789abcdef";
    const std::string s_Type = "multipart/form-data; boundary=" + b;
    // No upload is open under u1 yet, and only chunk 0 can open one.
    EXPECT_EQ(met_Post("/api/files/upload-chunk", s_Type, chunkBody(b, "u1", 1, 3, "x")).u_Head.i_Status,
              400);
    EXPECT_EQ(met_Post("/api/files/upload-chunk", s_Type, chunkBody(b, "u1", 0, 3, "x")).u_Head.i_Status,
              200);
    // After chunk 0 the next index is 1, so 2 is refused. The refusal leaves the upload open and
    // still waiting for 1.
    const HttpResult u_Skip = met_Post("/api/files/upload-chunk", s_Type, chunkBody(b, "u1", 2, 3, "x"));
    EXPECT_EQ(u_Skip.u_Head.i_Status, 400);
    EXPECT_THAT(u_Skip.a_Body, HasSubstr("Chunk out of order: expected 1, got 2"));
    // The index is the expected one this time, but the total changed from 3 to 4, so the refusal
    // is about the total alone.
    const HttpResult u_Total = met_Post("/api/files/upload-chunk", s_Type, chunkBody(b, "u1", 1, 4, "x"));
    EXPECT_THAT(u_Total.a_Body, HasSubstr("total_chunks does not match"));
    EXPECT_EQ(u_Server.met_OpenChunkUploads(), 1u);  // abandoned, as the client leaves it
}

TEST_F(FakeServerTest, RestartsOnItsPortWithItsStateKept) {
    const ApiClient c = met_Client();
    u_Server.met_AddFile(C_s_User, "kept.txt", "", "content");
    // Read while the server runs, because the restart has to take the same port for the client's
    // address to stay valid.
    const int i_Port = u_Server.met_Port();
    u_Server.met_Stop();
    EXPECT_FALSE(c.met_FetchSnapshot(met_Base(), met_Token()).status_code);  // nobody listens
    u_Server.met_Start(i_Port);
    const ServerCallResult u_After = c.met_FetchSnapshot(met_Base(), met_Token());
    ASSERT_TRUE(u_After.success) << u_After.error.value_or(QString()).toStdString();
    EXPECT_TRUE(u_Server.met_GetFile(C_s_User, "kept.txt", ""));
}

// Starts from one well-formed body and breaks a single detail in each case. The message is checked
// along with the status, since a chunk out of order also answers 400.
TEST_F(FakeServerTest, MultipartBodiesAreCheckedToTheByte) {
    const std::string b = "0123456789abcdef0123456789abcdef";
    const std::string s_Type = "multipart/form-data; boundary=" + b;
    const std::string a_Good = chunkBody(b, "u2", 0, 1, "x");
    // The third case cuts the closing boundary, which is the boundary plus four dashes: 32 + 4 =
    // 36 bytes off the end.
    const std::pair<const char*, std::string> a_Bad[] = {
        {"a line end after the closing boundary", a_Good + "\r\n"},
        {"a line end before the first boundary", "\r\n" + a_Good},
        {"no closing boundary", a_Good.substr(0, a_Good.size() - b.size() - 4)},
        {"a bare LF ending part headers",
         [&] {
             std::string s = a_Good;
             // Changes the first blank line only, so one part has a faulty header end and the
             // others keep theirs.
             s.replace(s.find("\r\n\r\n"), 4, "\r\n\n");
             return s;
         }()},
    };
    for (const auto& [s_What, a_Body] : a_Bad) {
        const HttpResult r = met_Post("/api/files/upload-chunk", s_Type, a_Body);
        EXPECT_EQ(r.u_Head.i_Status, 400) << s_What;
        EXPECT_THAT(r.a_Body, HasSubstr("Malformed multipart body")) << s_What;
    }
}

TEST_F(FakeServerTest, GeneratedFilesDownloadWithTheirHash) {
    // 9 MiB plus 5 bytes, 9437189 in all, so the size is not a whole number of MiB and a lost tail
    // would show.
    const std::uint64_t i_Size = (9u << 20) + 5;  // large enough to be flushed while it arrives
    const std::int64_t i_Id = u_Server.met_AddGeneratedFile(C_s_User, "gen.bin", "", i_Size);
    const QString s_Target = u_Dir.met_File(QStringLiteral("gen.bin"));
    const ServerCallResult r = met_Client().met_DownloadFile(met_Base(), met_Token(), i_Id, s_Target);
    ASSERT_TRUE(r.success) << r.error.value_or("").toStdString();
    EXPECT_EQ(r.file_size, static_cast<std::int64_t>(i_Size));
    // Hashes the file as it lies on disk, so the check covers what was written and not only what
    // was received.
    EXPECT_EQ(fun_FileMd5(s_Target).toStdString(), u_Server.met_GetFileById(i_Id)->s_Hash);
}

TEST_F(FakeServerTest, HealthEndpointAnswersWhatItIsGiven) {
    u_Server.met_SetHealth(nlohmann::ordered_json{{"configured", false}, {"php_version", 8.1}});
    // No Authorization header is added: the health answer needs no login.
    HttpRequest u_Request("GET", u_Server.met_BaseUrl() + "/api/health");
    u_Request.met_SetUserAgent("Quorvel-Installer");
    const HttpResult r = u_Request.met_Perform();
    EXPECT_EQ(r.u_Head.i_Status, 200);
    // Compared as text, which works because ordered_json keeps the keys in the order they were
    // given.
    EXPECT_EQ(r.a_Body, R"({"configured":false,"php_version":8.1})");
    EXPECT_EQ(u_Server.met_RequestsTo("/api/health").at(0).met_Header("User-Agent"), "Quorvel-Installer");
}

}  // namespace
