// How replies become records: defaults for missing keys, the storage integers,
// truthiness, and what the change feed and snapshot hand on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_fixture.h"

using namespace api_test;
using fake_quorvel::Fault;
using Oj = nlohmann::ordered_json;

namespace {

// Feeds chosen JSON replies to the client and checks the records it builds from them, including
// what it fills in when keys are missing, null or of another type. Most tests queue a reply with
// met_Answer, make one call and inspect the result; met_StorageWith packs these steps together for
// the storage query. Some tests instead let the fake server answer from its own files and
// accounts, which requires that no canned reply is left for that path. The final test checks the
// truth and text conversions directly on JSON values, without client or server.
class ResultsTest : public ApiFixture {
protected:
    // The next request to the path is answered with this JSON body.
    void met_Answer(const std::string& s_Path, const Oj& u_Body, int i_Status = 200) {
        // Drops any earlier canned reply, so that one left unused cannot answer in place of the
        // new one.
        u_Server.met_ClearFaults();
        Fault u_Fault = Fault::met_RawBody(i_Status, u_Body.dump(), "application/json");
        // Good for one request, so each further call that needs a canned reply has to be preceded
        // by its own met_Answer.
        u_Fault.i_Times = 1;
        u_Server.met_AddFault(s_Path, u_Fault);
    }
    StorageStateResult met_StorageWith(const Oj& u_Fields) {
        // Starts from a successful reply, since a false or missing success would turn the result
        // into an error and hide the fields under test. A success key in u_Fields would replace
        // this one.
        Oj u_Body{{"success", true}};
        for (const auto& [k, v] : u_Fields.items()) u_Body[k] = v;
        met_Answer("/api/storage/state", u_Body);
        return met_Client().met_GetStorageState(met_Base(), met_Token());
    }
};

TEST_F(ResultsTest, StorageIntegersFollowTheConversionRule) {
    // Numbers are cut toward zero: 75.9 gives 75 and -3.7 gives -3. Text must be a whole integer,
    // with a sign and outer spaces allowed, so "75.5" and "1e3" give 0 rather than 75 or 1000.
    // Values beyond 64 bits also give 0 instead of the nearest limit; 1e300 has to be caught
    // before a cast, which would be undefined.
    const std::pair<Oj, std::int64_t> a_Cases[] = {
        {75, 75},
        {75.9, 75},
        {-3.7, -3},
        {"75", 75},
        {"  -12 ", -12},
        {"+7", 7},
        {"75.5", 0},
        {"1e3", 0},
        {"", 0},
        {nullptr, 0},
        {true, 1},
        {false, 0},
        {Oj::array({1}), 0},
        {Oj::object(), 0},
        {1e300, 0},
        {"9223372036854775807", 9223372036854775807LL},
        {"99999999999999999999", 0},
    };
    for (const auto& [u_Value, i_Expected] : a_Cases) {
        SCOPED_TRACE(u_Value.dump());
        // The same value goes into two fields to show that both use one rule, while quota_bytes is
        // left out to show its default.
        const StorageStateResult r = met_StorageWith(Oj{{"usage_percent", u_Value}, {"used_bytes", u_Value}});
        ASSERT_TRUE(r.success);
        EXPECT_EQ(r.usage_percent, i_Expected);
        EXPECT_EQ(r.used_bytes, i_Expected);
        EXPECT_EQ(r.quota_bytes, 0);  // absent
        EXPECT_FALSE(r.status_code.has_value());
    }
}

TEST_F(ResultsTest, StorageTextsDefaultTo0BWhenMissingOrFalse) {
    // Each row holds the value sent, the text expected for the two storage fields, and the one for
    // usage_text. Values that count as false become "0B" in the first two but empty in the last;
    // others are turned into text, so true reads "True".
    const std::tuple<Oj, const char*, const char*> a_Cases[] = {
        {0, "0B", ""},          {"", "0B", ""},      {false, "0B", ""},
        {nullptr, "0B", ""},    {0.0, "0B", ""},     {"1.5 MB", "1.5 MB", "1.5 MB"},
        {1024, "1024", "1024"}, {2.5, "2.5", "2.5"}, {true, "True", "True"},
    };
    for (const auto& [u_Value, s_Storage, s_Text] : a_Cases) {
        SCOPED_TRACE(u_Value.dump());
        const StorageStateResult r = met_StorageWith(
            Oj{{"used_storage", u_Value}, {"quota_storage", u_Value}, {"usage_text", u_Value}});
        EXPECT_EQ(r.used_storage, QString::fromUtf8(s_Storage));
        EXPECT_EQ(r.quota_storage, QString::fromUtf8(s_Storage));
        EXPECT_EQ(r.usage_text, QString::fromUtf8(s_Text));
    }
    // A reply without these keys must give the same defaults as the null row above.
    const StorageStateResult u_Absent = met_StorageWith(Oj::object());
    EXPECT_EQ(u_Absent.used_storage, QStringLiteral("0B"));
    // QString compares null and empty as equal, so this accepts either.
    EXPECT_EQ(u_Absent.usage_text, QString());
    EXPECT_EQ(u_Absent.username, QString());
}

TEST_F(ResultsTest, StorageStateFromTheServer) {
    // 1536 and 2 bytes add up to 1538, which is 1.502 KB and shows as "1.5 KB". The quota is
    // 1048576 bytes, so the usage is about 0.15 percent and the integer field reads 0.
    u_Server.met_AddFile(C_s_User, "a.txt", "", std::string(1536, 'a'));
    u_Server.met_AddFile(C_s_User, "b.txt", "x", "bb");
    u_Server.met_SetQuota(C_s_User, 1 << 20);
    const StorageStateResult r = met_Client().met_GetStorageState(met_Base(), met_Token());
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.username, QStringLiteral("alice"));
    EXPECT_EQ(r.email, QStringLiteral("alice@example.com"));
    EXPECT_EQ(r.role, QStringLiteral("user"));
    EXPECT_EQ(r.backed_up_files, 2);
    EXPECT_EQ(r.used_bytes, 1538);
    EXPECT_EQ(r.quota_bytes, 1 << 20);
    EXPECT_EQ(r.usage_percent, 0);
    EXPECT_EQ(r.used_storage, QStringLiteral("1.5 KB"));
    EXPECT_EQ(r.quota_storage, QStringLiteral("1.0 MB"));

    // With no error text in the reply the client supplies its own.
    met_Answer("/api/storage/state", Oj{{"success", false}});
    EXPECT_EQ(met_Client().met_GetStorageState(met_Base(), met_Token()).error,
              QStringLiteral("Unknown error"));
    // The number 0 counts as false just as the boolean does, and an error text in the reply wins
    // over the default.
    met_Answer("/api/storage/state", Oj{{"success", 0}, {"error", "Quota service down"}});
    EXPECT_EQ(met_Client().met_GetStorageState(met_Base(), met_Token()).error,
              QStringLiteral("Quota service down"));
}

TEST_F(ResultsTest, LoginRepliesAndTheirDefaults) {
    const ApiClient c = met_Client();
    const QString s_Url = met_Url("/api/auth/login");

    // Any non-empty text counts as true, so "yes" means success. The missing token stays without a
    // value instead of becoming empty text, and the numeric device id is turned into "12".
    met_Answer("/api/auth/login", Oj{{"success", "yes"}, {"user", {{"id", 3}}}, {"device_id", 12}});
    ServerCallResult r = c.met_Authenticate(s_Url, "alice", "pw", std::nullopt);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.token.has_value());
    EXPECT_EQ(r.user, (Oj{{"id", 3}}));
    EXPECT_EQ(r.device_id, QStringLiteral("12"));
    EXPECT_FALSE(r.status_code.has_value());

    met_Answer("/api/auth/login", Oj{{"success", false}});
    r = c.met_Authenticate(s_Url, "alice", "pw", std::nullopt);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, QStringLiteral("Unknown authentication error"));

    // From here the server checks the credentials itself, so the error texts are its own. A
    // refused login, like a successful one, carries no status.
    u_Server.met_ClearFaults();
    r = c.met_Authenticate(s_Url, "alice", "wrong", std::nullopt);
    EXPECT_EQ(r.error, QStringLiteral("Incorrect password"));
    EXPECT_FALSE(r.status_code.has_value());
    r = c.met_Authenticate(s_Url, "bob", "pw", std::nullopt);
    EXPECT_EQ(r.error, QStringLiteral("Username does not exist"));
}

TEST_F(ResultsTest, LogoutAndFileOperationsPassTheReplyOn) {
    const ApiClient c = met_Client();
    met_Answer("/api/auth/logout", Oj{{"success", false}, {"error", "already out"}});
    const ServerCallResult u_Logout = c.met_Logout(met_Base(), met_Token());
    // Success follows the body, not the HTTP status: the reply came with 200 but says false. The
    // whole body is kept in data.
    EXPECT_FALSE(u_Logout.success);
    EXPECT_EQ(u_Logout.status_code, 200);
    EXPECT_EQ(u_Logout.data, (Oj{{"success", false}, {"error", "already out"}}));

    met_Answer("/api/files/delete", Oj{{"message", "no success key"}});
    const ServerCallResult u_Delete = c.met_DeleteFile(met_Url("/api/files/delete"), met_Token(), "a", "");
    EXPECT_FALSE(u_Delete.success);
    EXPECT_EQ(u_Delete.status_code, 200);
    // A missing success key counts as failure, yet no default error is made up here, unlike for
    // login or the storage query.
    EXPECT_FALSE(u_Delete.error.has_value());
    EXPECT_EQ(u_Delete.data, (Oj{{"message", "no success key"}}));

    u_Server.met_ClearFaults();
    const ServerCallResult u_Missing =
        c.met_DeleteFile(met_Url("/api/files/delete"), met_Token(), "gone.txt", "");
    // Now the server's own reply is used, and both its 404 status and its error text reach the
    // result.
    EXPECT_EQ(u_Missing.status_code, 404);
    EXPECT_EQ(u_Missing.error, QStringLiteral("File not found"));
}

TEST_F(ResultsTest, ChangeFeedEventsWithTheirDefaults) {
    // nlohmann reads a braced list as an object if all its elements are pairs starting with a
    // text, otherwise as an array. The events therefore form an array of three: a full one, one
    // with just a zero id, and a plain text.
    met_Answer("/api/sync/changes", Oj{{"success", true},
                                       {"events",
                                        {{{"event_type", "rename"},
                                          {"file_id", 7},
                                          {"file_name", "new.txt"},
                                          {"file_path", nullptr},
                                          {"old_name", "old.txt"},
                                          {"old_path", "x/y"},
                                          {"file_hash", "abc"},
                                          {"file_size", "12"},
                                          {"last_modified", "2024-05-01T10:00:00Z"}},
                                         {{"file_id", 0}},
                                         "not an object"}},
                                       {"server_time", "2024-05-01T10:00:01Z"}});
    const ServerCallResult r = met_Client().met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.server_time, QStringLiteral("2024-05-01T10:00:01Z"));  // kept exactly
    // The reply has no has_more key, which reads as false.
    EXPECT_EQ(r.has_more, false);
    EXPECT_FALSE(r.status_code.has_value());
    ASSERT_TRUE(r.events.has_value());
    // The text entry is not dropped, so positions in the result match those in the reply.
    ASSERT_EQ(r.events->size(), 3u);
    const ChangeEvent& e = (*r.events)[0];
    EXPECT_EQ(e.event_type, QStringLiteral("rename"));
    EXPECT_EQ(e.file_id, 7);
    EXPECT_EQ(e.file_name, QStringLiteral("new.txt"));
    // A null path reads as empty text, whereas the missing event_type further down stays without a
    // value.
    EXPECT_EQ(e.file_path, QString());
    EXPECT_EQ(e.old_name, QStringLiteral("old.txt"));
    EXPECT_EQ(e.old_path, QStringLiteral("x/y"));
    // The size was sent as the text "12" and passes through an integer conversion.
    EXPECT_EQ(e.file_size, 12);
    EXPECT_EQ(e.last_modified, QStringLiteral("2024-05-01T10:00:00Z"));
    const ChangeEvent& u_Bare = (*r.events)[1];
    EXPECT_FALSE(u_Bare.event_type.has_value());
    // An id of 0 was sent, but it is treated as no id at all.
    EXPECT_FALSE(u_Bare.file_id.has_value());
    EXPECT_EQ(u_Bare.file_size, 0);
    // The original JSON stays in u_Raw, so an entry that is no object can still be recognised.
    EXPECT_TRUE((*r.events)[2].u_Raw.is_string());

    met_Answer("/api/sync/changes", Oj{{"success", true}, {"events", nullptr}, {"has_more", 1}});
    const ServerCallResult u_Null = met_Client().met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt);
    // A null event list still yields a list, just an empty one, and the call counts as a success.
    // The number 1 for has_more reads as true.
    EXPECT_TRUE(u_Null.events->empty());
    EXPECT_FALSE(u_Null.server_time.has_value());
    EXPECT_EQ(u_Null.has_more, true);

    met_Answer("/api/sync/changes", Oj{{"success", false}});
    EXPECT_EQ(met_Client().met_FetchSyncChanges(met_Base(), met_Token(), std::nullopt).error,
              QStringLiteral("Unknown error fetching sync changes"));
}

TEST_F(ResultsTest, SnapshotTellsAMissingFileListFromAnEmptyOne) {
    met_Answer("/api/sync/snapshot", Oj{{"success", true}, {"server_time", "2024-05-01 10:00:00"}});
    const ServerCallResult u_NoList = met_Client().met_FetchSnapshot(met_Base(), met_Token());
    ASSERT_TRUE(u_NoList.success);
    EXPECT_TRUE(u_NoList.files->empty());
    // The files list is empty here, which alone could also mean that the server holds no files.
    // This flag tells that the key was missing.
    EXPECT_FALSE(u_NoList.b_FilesListed);
    EXPECT_EQ(u_NoList.total_count, 0);

    met_Answer(
        "/api/sync/snapshot",
        Oj{{"success", true},
           {"files",
            {{{"file_id", nullptr}, {"file_path", nullptr}, {"hash", "h"}},
             {{"file_id", 9}, {"name", "a.txt"}, {"file_path", "d"}, {"file_size", 5.0}, {"type", "txt"}}}},
           {"total_count", 2}});
    const ServerCallResult r = met_Client().met_FetchSnapshot(met_Base(), met_Token());
    ASSERT_TRUE(r.b_FilesListed);
    ASSERT_EQ(r.files->size(), 2u);
    // Null and missing differ by field: the null file_id and the absent name have no value, while
    // the null file_path compares equal to empty text.
    EXPECT_FALSE((*r.files)[0].file_id.has_value());
    EXPECT_FALSE((*r.files)[0].name.has_value());
    EXPECT_EQ((*r.files)[0].file_path, QString());
    EXPECT_EQ((*r.files)[1].file_id, 9);
    EXPECT_EQ((*r.files)[1].name, QStringLiteral("a.txt"));
    // Sent as 5.0, stored as the integer 5.
    EXPECT_EQ((*r.files)[1].file_size, 5);
    EXPECT_EQ(r.total_count, 2);
    EXPECT_FALSE(r.server_time.has_value());

    met_Answer("/api/sync/snapshot", Oj{{"success", false}});
    EXPECT_EQ(met_Client().met_FetchSnapshot(met_Base(), met_Token()).error,
              QStringLiteral("Unknown error fetching snapshot"));
}

TEST(JsonValuesTest, TruthAndText) {
    // Emptiness and zero decide, not meaning: the texts "false" and "0" are true because they have
    // characters, and an array or object is true once it has an element, even a zero.
    const std::pair<Oj, bool> a_Truth[] = {
        {false, false},       {nullptr, false},
        {0, false},           {0.0, false},
        {-0.0, false},        {"", false},
        {Oj::array(), false}, {Oj::object(), false},
        {true, true},         {"false", true},
        {"0", true},          {-1, true},
        {0.1, true},          {Oj::array({0}), true},
        {Oj{{"a", 0}}, true},
    };
    for (const auto& [v, b] : a_Truth) EXPECT_EQ(fun_JsonTruthy(v), b) << v.dump();

    // Text comes out without the quotes that dump() would add.
    EXPECT_EQ(fun_JsonValueText(Oj("t\u00e9xt")), QStringLiteral("t\u00e9xt"));
    EXPECT_EQ(fun_JsonValueText(Oj(true)), QStringLiteral("True"));
    EXPECT_EQ(fun_JsonValueText(Oj(8)), QStringLiteral("8"));
    // A float keeps its fraction, so 8.0 stays apart from the integer 8, and 1e16 is written with
    // an exponent.
    EXPECT_EQ(fun_JsonValueText(Oj(8.0)), QStringLiteral("8.0"));
    EXPECT_EQ(fun_JsonValueText(Oj(8.1)), QStringLiteral("8.1"));
    EXPECT_EQ(fun_JsonValueText(Oj(1e16)), QStringLiteral("1e+16"));
    // Null gives no text at all rather than a word for it, which leaves the caller to choose a
    // default.
    EXPECT_FALSE(fun_JsonValueText(Oj(nullptr)).has_value());
}

}  // namespace
