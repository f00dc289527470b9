// Tokens and passwords never reach the console or an error text, whatever fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_fixture.h"

using namespace api_test;
using fake_quorvel::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class SecretsTest : public ApiFixture {};

TEST_F(SecretsTest, NoTokenOrPasswordInAnyOutput) {
    const ApiClient c = met_Client(uniformLimits(std::chrono::milliseconds(400)));
    const QString s_File = met_WriteFile(QStringLiteral("a.txt"), "abc");
    const std::int64_t i_Id = u_Server.met_AddFile(C_s_User, "b.bin", "", std::string(1 << 20, 'b'));
    std::vector<std::optional<QString>> a_Texts;

    test_support::PrintCapture u_Capture;
    const ServerCallResult u_Login =
        c.met_Authenticate(met_Url("/api/auth/login"), q(C_s_User), q(C_s_Password), {});
    ASSERT_TRUE(u_Login.success);
    const std::string s_LoginToken = u_Login.token->toStdString();
    a_Texts.push_back(c.met_Authenticate(met_Url("/api/auth/login"), q(C_s_User), "wrong-secret", {}).error);
    a_Texts.push_back(
        c.met_Authenticate("http://127.0.0.1:1/api/auth/login", q(C_s_User), q(C_s_Password), {}).error);
    Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(1200);
    u_Slow.i_Times = 1;
    u_Server.met_AddFault("/api/auth/login", u_Slow);
    a_Texts.push_back(c.met_Authenticate(met_Url("/api/auth/login"), q(C_s_User), q(C_s_Password), {}).error);

    u_Server.met_AddFault("/api/files/upload", Fault::met_Status(500));
    u_Server.met_AddFault("/api/files/upload-chunk", Fault::met_RawBody(200, "not json", "text/plain"));
    a_Texts.push_back(
        c.met_UploadFile(met_Url("/api/files/upload"), met_Token(), s_File, met_Metadata("a", 3)).error);
    a_Texts.push_back(
        c.met_UploadFileChunked(met_Url("/api/files/upload"), met_Token(), s_File, met_Metadata("a", 3))
            .error);
    Fault u_Cut;
    u_Cut.i_DropAfterBytes = 1000;
    u_Server.met_AddFault("/api/sync/download", u_Cut);
    a_Texts.push_back(c.met_DownloadFile(met_Base(), met_Token(), i_Id, u_Dir.met_File("b.bin")).error);
    u_Server.met_ExpireToken(s_Token);
    a_Texts.push_back(
        c.met_FetchSyncChanges(met_Base(), met_Token(), QStringLiteral("2024-05-01 10:00:00")).error);
    a_Texts.push_back(c.met_GetStorageState(met_Base(), met_Token()).error);
    a_Texts.push_back(c.met_FetchSnapshot("http://127.0.0.1:1", met_Token()).error);
    a_Texts.push_back(c.met_Logout("http://127.0.0.1:1", q(s_LoginToken)).error);
    const std::string s_Out = u_Capture.met_Text();

    for (const std::string& s_Secret :
         {s_Token, s_LoginToken, std::string(C_s_Password), std::string("wrong-secret")}) {
        EXPECT_THAT(s_Out, Not(HasSubstr(s_Secret)));
        for (const auto& s_Text : a_Texts) {
            ASSERT_TRUE(s_Text.has_value());
            EXPECT_THAT(s_Text->toStdString(), Not(HasSubstr(s_Secret)));
        }
    }
}

}  // namespace

namespace {

class HostileReplyTest : public ApiFixture {};

TEST_F(HostileReplyTest, ReplyNestedWithoutEndIsUnreadableNotACrash) {
    const std::string s_Deep =
        "{\"success\": false, \"error\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    u_Server.met_AddFault("/api/auth/login", Fault::met_RawBody(200, s_Deep, "application/json"));
    const ServerCallResult u_Login =
        met_Client().met_Authenticate(met_Url("/api/auth/login"), q(C_s_User), q(C_s_Password), {});
    EXPECT_FALSE(u_Login.success);
    EXPECT_EQ(u_Login.error, QStringLiteral("Invalid server response"));
}

TEST_F(HostileReplyTest, TokenWithLineBreaksAddsNoHeader) {
    const QString s_Bad = met_Token() + QStringLiteral("\r\nX-Injected: 1");
    met_Client().met_GetStorageState(met_Base(), s_Bad);
    const auto a_Requests = u_Server.met_RequestsTo("/api/storage/state");
    ASSERT_EQ(a_Requests.size(), 1u);
    EXPECT_FALSE(a_Requests[0].met_Header("X-Injected").has_value());
}

TEST_F(HostileReplyTest, AddressPasswordIsNotRepeatedInErrors) {
    const ServerCallResult u_Result =
        met_Client().met_FetchSnapshot(QStringLiteral("ftp://user:hunter2@example.invalid"), met_Token());
    EXPECT_FALSE(u_Result.success);
    EXPECT_THAT(u_Result.error->toStdString(), Not(HasSubstr("hunter2")));
}

}  // namespace
