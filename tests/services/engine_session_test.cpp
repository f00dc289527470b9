// One signed-in session's engine made, started and stopped by its session object,
// against the fake server with a real folder, database and folder watcher.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/watcher_manager.h"
#include "remote/remote_fixture.h"

using namespace remote_test;

namespace {

using Clock = std::chrono::steady_clock;

class EngineSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        u_Server.met_Start();
        u_Server.met_AddAccount("alice", "secret");
        // The poller's stop waits half a second, so that a stop beside a slow cycle shows its limit.
        RemoteSyncTiming u_Remote = fastRemoteTiming();
        u_Remote.f_StopJoin = 0.5;
        u_Device = std::make_unique<Device>(u_Server, flow::fastTiming(), u_Remote);
    }
    void TearDown() override { u_Device.reset(); }

    Device& dev() { return *u_Device; }
    EngineSession& session() { return *dev().u_Session; }
    // The session's start as the page makes it, on the stored folder.
    void start() {
        session().met_Start(dev().s_Db, dev().s_Root);
        ASSERT_TRUE(fun_WaitFor([&] { return session().met_IsWatching(); }));
        ASSERT_TRUE(dev().u_Remote->met_WaitForInitialSync(10));
    }
    // A poll cycle is in hand, waiting this long on the server's answer.
    void slowCycleInHand(std::chrono::milliseconds u_Delay) {
        fake_quorvel::Fault u_Slow;
        u_Slow.u_Delay = u_Delay;
        u_Server.met_AddFault("/api/sync/changes", u_Slow);
        const size_t i_Before = requests("/api/sync/changes");
        ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/sync/changes") > i_Before; }));
    }
    size_t requests(const std::string& s_Path) { return u_Server.met_RequestsTo(s_Path).size(); }
    // Once the cycle in hand has ended, no further cycle follows.
    void expectNoFurtherPolls() {
        { std::lock_guard<std::mutex> u_Cycle(dev().u_Remote->u_SyncLock); }
        const auto f_Polls = [&] { return requests("/api/sync/snapshot") + requests("/api/sync/changes"); };
        const size_t i_Polls = f_Polls();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(f_Polls(), i_Polls);
    }

    fake_quorvel::FakeQuorvelServer u_Server;
    std::unique_ptr<Device> u_Device;
};

TEST_F(EngineSessionTest, StartedOnAFolderUploadsADroppedFileAndPolls) {
    start();
    EXPECT_EQ(dev().u_Sync->met_GetFilesChangedSignal(), session().met_GetFilesChangedSignal());
    dev().write("dropped.txt", "hello");
    EXPECT_TRUE(fun_WaitFor([&] { return u_Server.met_GetFile("alice", "dropped.txt", "").has_value(); }));
    EXPECT_TRUE(fun_WaitFor([&] { return requests("/api/sync/changes") > 0; }));
}

TEST_F(EngineSessionTest, WithoutAStoredFolderOnlyThePollerRuns) {
    const struct {
        std::optional<QString> s_Folder;
        QString s_Shown;
    } a_Cases[] = {{std::nullopt, "None"}, {dev().path("gone"), dev().path("gone")}};
    for (const auto& u_Case : a_Cases) {
        test_support::PrintCapture u_Capture;
        session().met_StartFsWatcher(dev().s_Db, u_Case.s_Folder);
        session().met_StartRemoteSync();
        const std::string s_Line = "Invalid folder path in settings: " + u_Case.s_Shown.toStdString();
        EXPECT_NE(u_Capture.met_Text().find(s_Line), std::string::npos) << u_Capture.met_Text();
        EXPECT_FALSE(session().met_HasWatcher());
        EXPECT_TRUE(dev().u_Remote->b_IsRunning.load());
    }
}

TEST_F(EngineSessionTest, StoppingEndsEveryThreadWithinItsLimits) {
    start();
    const auto u_Watcher = session().met_GetWatcherManager();
    slowCycleInHand(std::chrono::milliseconds(4000));

    const auto d_Start = Clock::now();
    const SessionStopOutcome u_Outcome = session().met_StopForSessionEnd(false);
    session().met_ForgetStopped(u_Outcome.s_RemoteStopError.has_value());
    EXPECT_FALSE(session().met_Close());
    // The watcher's, the poller's and the pause watcher's limits, and some slack; not the server's delay.
    EXPECT_LT(Clock::now() - d_Start, std::chrono::milliseconds(2500));

    EXPECT_FALSE(u_Outcome.s_RemoteStopError);
    EXPECT_FALSE(u_Outcome.b_WorkReported);
    EXPECT_FALSE(u_Outcome.u_Cancellation);
    // Nothing was cancelled, yet the service is closed: a file queued now starts no run.
    EXPECT_TRUE(dev().u_Sync->met_IsClosed());
    const size_t i_Uploads = requests("/api/files/upload");
    dev().u_Sync->met_SyncAllChanges();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(dev().u_Sync->b_SyncInProgress.load());
    EXPECT_EQ(requests("/api/files/upload"), i_Uploads);
    EXPECT_FALSE(session().met_HasWatcher());
    EXPECT_FALSE(session().met_GetRemoteSyncService());
    EXPECT_FALSE(u_Watcher->u_Observer->is_running());
    EXPECT_FALSE(dev().u_Remote->b_IsRunning.load());
    EXPECT_TRUE(dev().u_Sync->u_PauseWatcherStop->met_IsSet());
    expectNoFurtherPolls();

    // A closed session starts nothing again.
    session().met_StartFsWatcher(dev().s_Db, dev().s_Root);
    session().met_StartRemoteSync();
    EXPECT_FALSE(session().met_HasWatcher());
    EXPECT_FALSE(dev().u_Remote->b_IsRunning.load());
}

TEST_F(EngineSessionTest, NothingTouchesTheSessionAfterItIsDestroyed) {
    start();
    const auto u_Watcher = session().met_GetWatcherManager();
    // The cycle waits on the server while the session goes; it comes back to a service whose host is gone.
    u_Server.met_AddFile("alice", "from-server.txt", "", "remote");
    slowCycleInHand(std::chrono::milliseconds(1500));

    std::weak_ptr<EngineSession> u_Gone = dev().u_Session;
    dev().u_Session.reset();
    EXPECT_TRUE(u_Gone.expired());
    EXPECT_FALSE(u_Watcher->u_Observer->is_running());
    EXPECT_FALSE(dev().u_Remote->b_IsRunning.load());
    EXPECT_TRUE(dev().u_Sync->u_PauseWatcherStop->met_IsSet());

    dev().write("after.txt", "late");
    expectNoFurtherPolls();
    EXPECT_FALSE(u_Server.met_GetFile("alice", "after.txt", "").has_value());
    EXPECT_FALSE(dev().exists("from-server.txt"));
    EXPECT_TRUE(dev().u_Sync->met_GetSyncStatus().pending_file_ids.empty());
}

}  // namespace
