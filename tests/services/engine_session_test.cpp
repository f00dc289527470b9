// One signed-in session's engine made, started and stopped by its session object,
// against the fake server with a real folder, database and folder watcher.

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <memory>
#include <thread>

#include "core/files_changed_signal.h"
#include "core/watcher_manager.h"
#include "services/auth.h"
#include "services/engine_session.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

namespace {

using test_support::fun_WaitFor;
using Clock = std::chrono::steady_clock;

// Short intervals and limits; the logic is the program's.
EngineSessionTiming fastTiming() {
    EngineSessionTiming u_Timing;
    u_Timing.u_Sync.f_StableCheckInterval = 0.05;
    u_Timing.u_Sync.f_StableTimeout = 3.0;
    u_Timing.u_Sync.f_StatRetryInitial = 0.02;
    u_Timing.u_Sync.f_ReadRetryInitial = 0.02;
    u_Timing.u_Sync.f_HashRetryInitial = 0.02;
    u_Timing.u_Sync.f_PauseWatcherJoin = 0.5;
    u_Timing.u_Remote.f_PollInterval = 0.3;
    u_Timing.u_Remote.f_StopJoin = 0.5;
    u_Timing.u_Remote.u_Release = IgnoreReleaseTiming{0.2, 0.05, 3, 3.0, 0.3};
    u_Timing.u_WatcherJoin = std::chrono::milliseconds(500);
    return u_Timing;
}

class EngineSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_Db = u_Home.met_CreateDatabase();
        s_Root = QDir(u_Folder.met_Path()).absolutePath();
        u_Server.met_Start();
        u_Server.met_AddAccount("alice", "secret");
        test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()), s_Root);
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        u_Auth = std::make_shared<AuthService>(u_Options);
        ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
    }
    void TearDown() override {
        if (u_Sync) {
            u_Sync->met_CancelAllSynchronizations();
            fun_WaitFor([this] { return !u_Sync->b_SyncInProgress.load(); }, std::chrono::seconds(5));
        }
        // A cycle still in hand finishes before the folder goes.
        if (u_Remote) std::lock_guard<std::mutex> u_Cycle(u_Remote->u_SyncLock);
    }

    std::shared_ptr<EngineSession> started(const std::optional<QString>& s_Folder) {
        auto u_Session = EngineSession::met_Create(u_Auth, fastTiming());
        u_Session->met_Start(s_Db, s_Folder);
        u_Sync = u_Session->met_GetSyncService();
        u_Remote = u_Session->met_GetRemoteSyncService();
        return u_Session;
    }
    size_t requests(const std::string& s_Path) { return u_Server.met_RequestsTo(s_Path).size(); }
    size_t pollRequests() { return requests("/api/sync/snapshot") + requests("/api/sync/changes"); }

    test_support::TempHome u_Home;
    test_support::TempDir u_Folder;
    QString s_Db, s_Root;
    fake_quorvel::FakeQuorvelServer u_Server;
    std::shared_ptr<AuthService> u_Auth;
    // Held beside the session, as the pages hold them, to see what they do once it has stopped.
    std::shared_ptr<SyncService> u_Sync;
    std::shared_ptr<RemoteSyncService> u_Remote;
};

TEST_F(EngineSessionTest, StartedOnAFolderUploadsADroppedFileAndPolls) {
    auto u_Session = started(s_Root);
    ASSERT_TRUE(fun_WaitFor([&] { return u_Session->met_IsWatching(); }));
    ASSERT_TRUE(u_Remote->met_WaitForInitialSync(10));
    EXPECT_EQ(u_Sync->met_GetFilesChangedSignal(), u_Session->met_GetFilesChangedSignal());

    test_support::fun_WriteFile(s_Root + "/dropped.txt", "hello");
    EXPECT_TRUE(fun_WaitFor([&] { return u_Server.met_GetFile("alice", "dropped.txt", "").has_value(); }));
    EXPECT_TRUE(fun_WaitFor([&] { return requests("/api/sync/changes") > 0; }));
    u_Session->met_Close();
}

TEST_F(EngineSessionTest, WithoutAStoredFolderOnlyThePollerRuns) {
    const struct {
        std::optional<QString> s_Folder;
        QString s_Shown;
    } a_Cases[] = {{std::nullopt, "None"}, {s_Root + "/gone", s_Root + "/gone"}};
    for (const auto& u_Case : a_Cases) {
        test_support::PrintCapture u_Capture;
        auto u_Session = started(u_Case.s_Folder);
        const std::string s_Line = "Invalid folder path in settings: " + u_Case.s_Shown.toStdString();
        EXPECT_NE(u_Capture.met_Text().find(s_Line), std::string::npos) << u_Capture.met_Text();
        EXPECT_FALSE(u_Session->met_HasWatcher());
        EXPECT_TRUE(u_Remote->b_IsRunning.load());
        u_Session->met_Close();
    }
}

TEST_F(EngineSessionTest, StoppingEndsEveryThreadWithinItsLimits) {
    auto u_Session = started(s_Root);
    ASSERT_TRUE(fun_WaitFor([&] { return u_Session->met_IsWatching(); }));
    ASSERT_TRUE(u_Remote->met_WaitForInitialSync(10));
    const auto u_Watcher = u_Session->met_GetWatcherManager();
    // A poll cycle is in hand, waiting on the server, when the session stops.
    fake_quorvel::Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(4000);
    u_Server.met_AddFault("/api/sync/changes", u_Slow);
    const size_t i_Before = requests("/api/sync/changes");
    ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/sync/changes") > i_Before; }));

    const auto d_Start = Clock::now();
    const SessionStopOutcome u_Outcome = u_Session->met_StopForSessionEnd(false);
    u_Session->met_ForgetStopped(u_Outcome.s_RemoteStopError.has_value());
    EXPECT_FALSE(u_Session->met_Close());
    // The watcher's, the poller's and the pause watcher's limits, and some slack; not the server's delay.
    EXPECT_LT(Clock::now() - d_Start, std::chrono::milliseconds(2500));

    EXPECT_FALSE(u_Outcome.s_RemoteStopError);
    EXPECT_FALSE(u_Outcome.b_WorkReported);
    EXPECT_FALSE(u_Outcome.u_Cancellation);
    EXPECT_FALSE(u_Session->met_HasWatcher());
    EXPECT_FALSE(u_Session->met_GetRemoteSyncService());
    EXPECT_FALSE(u_Watcher->u_Observer->is_running());
    EXPECT_FALSE(u_Remote->b_IsRunning.load());
    EXPECT_TRUE(u_Sync->u_PauseWatcherStop->met_IsSet());

    // The cycle in hand ends with the server's answer, and no further cycle follows.
    { std::lock_guard<std::mutex> u_Cycle(u_Remote->u_SyncLock); }
    const size_t i_Polls = pollRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(pollRequests(), i_Polls);

    // A started session that was closed starts nothing again.
    u_Session->met_StartFsWatcher(s_Db, s_Root);
    u_Session->met_StartRemoteSync();
    EXPECT_FALSE(u_Session->met_HasWatcher());
    EXPECT_FALSE(u_Remote->b_IsRunning.load());
}

TEST_F(EngineSessionTest, NothingTouchesTheSessionAfterItIsDestroyed) {
    auto u_Session = started(s_Root);
    ASSERT_TRUE(fun_WaitFor([&] { return u_Session->met_IsWatching(); }));
    ASSERT_TRUE(u_Remote->met_WaitForInitialSync(10));
    const auto u_Watcher = u_Session->met_GetWatcherManager();
    // A cycle waits on the server while the session goes; it comes back to a service whose host is gone.
    fake_quorvel::Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(1500);
    u_Server.met_AddFault("/api/sync/changes", u_Slow);
    u_Server.met_AddFile("alice", "from-server.txt", "", "remote");
    const size_t i_Before = requests("/api/sync/changes");
    ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/sync/changes") > i_Before; }));

    std::weak_ptr<EngineSession> u_Gone = u_Session;
    u_Session.reset();
    EXPECT_TRUE(u_Gone.expired());
    EXPECT_FALSE(u_Watcher->u_Observer->is_running());
    EXPECT_FALSE(u_Remote->b_IsRunning.load());
    EXPECT_TRUE(u_Sync->u_PauseWatcherStop->met_IsSet());

    test_support::fun_WriteFile(s_Root + "/after.txt", "late");
    { std::lock_guard<std::mutex> u_Cycle(u_Remote->u_SyncLock); }
    const size_t i_Polls = pollRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(pollRequests(), i_Polls);
    EXPECT_FALSE(u_Server.met_GetFile("alice", "after.txt", "").has_value());
    EXPECT_FALSE(QFile::exists(s_Root + "/from-server.txt"));
    EXPECT_TRUE(u_Sync->met_GetSyncStatus().pending_file_ids.empty());
}

}  // namespace
