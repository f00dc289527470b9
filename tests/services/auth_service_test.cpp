/*
 * Runs the login service against a fake server and a real temporary database, checking what it
 * sends, what it stores and which error text it returns. Each test starts with one account on the
 * server and the server's address in the settings row, from which the service learns where to log
 * in. The tests then change one side, the stored settings or the server's reply, and compare the
 * service's result with the requests the server recorded. The login token lives in the service
 * object, while the bound username and the device identifier live in the settings and outlast a
 * single login.
 */
#include <gtest/gtest.h>

#include "services/auth.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

using namespace test_support;
using fake_quorvel::FakeQuorvelServer;
using fake_quorvel::Fault;

namespace {

class AuthServiceTest : public ::testing::Test {
protected:
    // The database has to exist before setHostingUrl, which opens it through s_Db.
    void SetUp() override {
        s_Db = u_Home.met_CreateDatabase();
        u_Server.met_Start();
        u_Server.met_AddAccount("alice", "secret");
        setHostingUrl(QString::fromStdString(u_Server.met_BaseUrl()) + "/");
    }
    void setHostingUrl(const std::optional<QString>& s_Url) {
        Connection u_Conn(s_Db);
        // REPLACE drops the old row before inserting the new one, so the username and device
        // identifier are read back by the subqueries; without them, changing the address would
        // also clear both. With no row yet, the subqueries give NULL.
        u_Conn.met_Execute(
            QStringLiteral("INSERT OR REPLACE INTO tbl_Settings (i_Id, s_HostingUrl, s_Username, s_DeviceId) "
                           "VALUES (1, ?, (SELECT s_Username FROM tbl_Settings WHERE i_Id = 1), "
                           "(SELECT s_DeviceId FROM tbl_Settings WHERE i_Id = 1))"),
            {s_Url});
        u_Conn.met_Commit();
    }
    std::unique_ptr<AuthService> makeAuth() {
        ApiClientOptions u_Options;
        // The address lookup also goes to the fake server, so a login here does not depend on an
        // outside service.
        u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        return std::make_unique<AuthService>(u_Options);
    }
    size_t logins() { return u_Server.met_RequestsTo("/api/auth/login").size(); }

    // Members are destroyed in reverse order, so the server goes before the temporary home that
    // was made first.
    TempHome u_Home;
    QString s_Db;
    FakeQuorvelServer u_Server;
};

TEST_F(AuthServiceTest, BoundUsernameIsEnforcedBeforeAnyRequest) {
    auto u_Auth = makeAuth();
    u_Auth->met_StoreUsername("alice");
    // The comparison is case-sensitive: "Alice" is refused while "alice" is bound.
    const LoginResult u_Result = u_Auth->met_Authenticate("Alice", "secret");
    EXPECT_FALSE(u_Result.success);
    EXPECT_EQ(u_Result.error, QStringLiteral("Invalid username. Login attempt rejected."));
    EXPECT_EQ(logins(), 0u);

    // The bound name itself logs in; the binding happened only through met_StoreUsername.
    const LoginResult u_Ok = u_Auth->met_Authenticate("alice", "secret");
    EXPECT_TRUE(u_Ok.success);
    EXPECT_EQ(u_Ok.message, QStringLiteral("Authentication successful"));
    EXPECT_TRUE(u_Auth->met_IsAuthenticated());
    EXPECT_TRUE(u_Server.met_IsTokenActive(u_Auth->met_GetToken()->toStdString()));
}

TEST_F(AuthServiceTest, NoHostingUrlIsASystemErrorWithoutARequest) {
    setHostingUrl(std::nullopt);
    const LoginResult u_Result = makeAuth()->met_Authenticate("alice", "secret");
    EXPECT_EQ(u_Result.error, QStringLiteral("System error. Please try again later"));
    EXPECT_EQ(logins(), 0u);
}

TEST_F(AuthServiceTest, DeletedAccountTextOnlyForTheBoundUsername) {
    u_Server.met_RemoveAccount("alice");
    auto u_Auth = makeAuth();
    // The unbound attempt has to come first: the server's state is the same for both calls, and
    // only the stored name changes the text.
    EXPECT_EQ(u_Auth->met_Authenticate("alice", "secret").error, QStringLiteral("Username does not exist"));
    u_Auth->met_StoreUsername("alice");
    EXPECT_EQ(u_Auth->met_Authenticate("alice", "secret").error,
              QStringLiteral("User account has been deleted"));
}

TEST_F(AuthServiceTest, FirstDeviceIdIsStoredAndSentWithLaterLogins) {
    auto u_Auth = makeAuth();
    ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
    const auto s_Stored = u_Auth->u_Settings.u_Repo.met_GetDeviceId();
    ASSERT_TRUE(s_Stored);
    // back() is the latest login request. It carries no device_id because nothing was stored when
    // it was sent.
    const auto u_First = u_Server.met_RequestsTo("/api/auth/login").back().met_JsonBody();
    ASSERT_TRUE(u_First);
    EXPECT_FALSE(u_First->contains("device_id"));
    EXPECT_TRUE(u_First->contains("ip_address"));

    // A later reply with another identifier does not replace the stored one.
    u_Server.met_AddFault(
        "/api/auth/login",
        Fault::met_RawBody(200,
                           R"({"success": true, "token": "t2", "user": {"id": 1}, "device_id": "other"})",
                           "application/json"));
    ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
    EXPECT_EQ(u_Auth->u_Settings.u_Repo.met_GetDeviceId(), s_Stored);
    const auto u_Second = u_Server.met_RequestsTo("/api/auth/login").back().met_JsonBody();
    EXPECT_EQ(u_Second->value("device_id", std::string()), s_Stored->toStdString());
}

TEST_F(AuthServiceTest, ReplyWithoutTokenSucceedsButIsNotALogin) {
    u_Server.met_AddFault(
        "/api/auth/login",
        Fault::met_RawBody(200, R"({"success": true, "user": {"id": 1}})", "application/json"));
    auto u_Auth = makeAuth();
    const LoginResult u_Result = u_Auth->met_Authenticate("alice", "secret");
    // Success follows the reply's own flag, whereas being logged in needs a token, so callers
    // cannot treat the two as the same.
    EXPECT_TRUE(u_Result.success);
    EXPECT_FALSE(u_Result.token.has_value());
    EXPECT_FALSE(u_Auth->met_IsAuthenticated());
}

TEST_F(AuthServiceTest, FailedLoginKeepsTheEarlierOne) {
    auto u_Auth = makeAuth();
    ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
    // Kept from before the failed attempt, to show that the wrong password neither clears nor
    // replaces the token.
    const auto s_Token = u_Auth->met_GetToken();
    const LoginResult u_Bad = u_Auth->met_Authenticate("alice", "wrong");
    EXPECT_FALSE(u_Bad.success);
    EXPECT_TRUE(u_Bad.error.has_value());
    EXPECT_EQ(u_Auth->met_GetToken(), s_Token);
    EXPECT_TRUE(u_Auth->met_IsAuthenticated());
}

TEST_F(AuthServiceTest, LogoutAlwaysEndsTheLoginInMemory) {
    auto u_Auth = makeAuth();
    // Nobody logged in: no request at all.
    u_Auth->met_Logout();
    EXPECT_TRUE(u_Server.met_RequestsTo("/api/auth/logout").empty());

    ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
    // The token is copied before the logout, since the service no longer has it afterwards and the
    // server is asked about it by value.
    const std::string s_Token = u_Auth->met_GetToken()->toStdString();
    u_Auth->met_Logout();
    EXPECT_FALSE(u_Auth->met_IsAuthenticated());
    EXPECT_FALSE(u_Server.met_IsTokenActive(s_Token));

    // A server that cannot be reached: the login still ends.
    ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
    // Stopped only after the login has succeeded, so that the logout alone meets the missing
    // server.
    u_Server.met_Stop();
    u_Auth->met_Logout();
    EXPECT_FALSE(u_Auth->met_GetToken().has_value());
}

}  // namespace
