// The reconciliation after a login: when it runs, and what it queues.

#include "remote/remote_fixture.h"

#include "services/post_login.h"
#include "utils/hash.h"

using namespace remote_test;
using fake_quorvel::Fault;

namespace {

class PostLogin : public RemoteFixture {
protected:
    bool lineSeen(const test_support::PrintCapture& u_Lines, const std::string& s_Line) {
        return u_Lines.met_Text().find(s_Line) != std::string::npos;
    }
    std::vector<long long> queued() {
        std::lock_guard<std::mutex> u_Lock(dev().u_Sync->u_SyncLock);
        return dev().u_Sync->a_PendingFileIds.met_Ids();
    }
    std::set<long long> forced() {
        std::lock_guard<std::mutex> u_Lock(dev().u_Sync->u_SyncLock);
        return dev().u_Sync->a_ForceUploadIds;
    }
};

TEST_F(PostLogin, WaitsForTheFirstSnapshotPassBeforeItQueues) {
    dev().write("new.txt", "local");
    Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(800);
    u_Server.met_AddFault("/api/sync/snapshot", u_Slow);
    test_support::PrintCapture u_Lines;
    dev().u_Remote->met_Start();
    // No watcher and no hub, so no run: the queue shows exactly what the reconciliation queued.
    dev().u_Auth->met_PerformPostLoginReconciliation(nullptr, dev().u_Sync, dev().u_Remote, 0.2);
    ASSERT_TRUE(
        fun_WaitFor([&] { return lineSeen(u_Lines, "Reconciliation completed: 1 changes detected"); }));
    const std::string s_Text = u_Lines.met_Text();
    EXPECT_LT(s_Text.find("[RemoteSync] Initial sync: 0 files on server"),
              s_Text.find("Starting post-login reconciliation in background thread..."));
    EXPECT_NE(s_Text.find("RemoteSync initial sync completed, proceeding with reconciliation"),
              std::string::npos);
    const auto u_Rec = dev().record("new.txt");
    ASSERT_TRUE(u_Rec);
    EXPECT_EQ(queued(), std::vector<long long>{*u_Rec->i_Id});  // not emptied by the snapshot pass
}

TEST_F(PostLogin, GoesAheadAtOnceWhenThePollerIsNotRunning) {
    test_support::PrintCapture u_Lines;
    dev().u_Auth->met_PerformPostLoginReconciliation(dev().u_Hub, dev().u_Sync, dev().u_Remote, 5.0);
    ASSERT_TRUE(fun_WaitFor([&] { return lineSeen(u_Lines, "Reconciliation completed: 0 changes"); },
                            std::chrono::seconds(3)));
    EXPECT_TRUE(lineSeen(u_Lines, "RemoteSync is not running; proceeding with reconciliation"));
}

TEST_F(PostLogin, EndsWhenTheUserLogsOutWhileItWaits) {
    // A failed session-start snapshot with a mark stored never completes a snapshot pass.
    dev().u_Remote->u_SettingsRepo.met_SetLastSyncTimestamp("2024-01-01 00:00:00");
    u_Server.met_AddFault("/api/sync/snapshot", Fault::met_Status(500, "Server busy"));
    dev().write("new.txt", "local");
    test_support::PrintCapture u_Lines;
    dev().u_Remote->met_Start();
    dev().u_Auth->met_PerformPostLoginReconciliation(dev().u_Hub, dev().u_Sync, dev().u_Remote, 0.2);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(lineSeen(u_Lines, "Starting post-login reconciliation"));
    dev().u_Auth->met_Logout();
    ASSERT_TRUE(fun_WaitFor(
        [&] { return lineSeen(u_Lines, "Reconciliation aborted: user is no longer authenticated"); },
        std::chrono::seconds(3)));
    EXPECT_FALSE(dev().record("new.txt"));  // no comparison ran
}

TEST_F(PostLogin, QueuesWhatTheServerIsOwedWithOrWithoutTheForcedMark) {
    auto& u_Repo = dev().u_Sync->u_FileRepo;
    auto& u_Log = dev().u_Sync->u_LogRepo;
    // A file new to the records: queued with the forced mark.
    dev().write("new.txt", "new");
    // A record whose file went while nothing watched: queued without it.
    const long long i_Gone = u_Repo.met_Insert("gone.txt", "h", "txt", "", 1, "2024-01-01 00:00:00", 0);
    u_Log.met_Insert(i_Gone, "Synchronized", "File synchronized successfully");
    // Unchanged rows still owed an upload: the placeholder, and one never synchronized.
    dev().write("pending.txt", "p");
    dev().write("never.txt", "n");
    auto recordAsOnDisk = [&](const QString& s_Name, const QString& s_Hash) {
        const QFileInfo u_Info(dev().path(s_Name));
        return u_Repo.met_Insert(s_Name, s_Hash, "txt", "", u_Info.size(),
                                 fun_FileTimeToLocalText(std::filesystem::last_write_time(
                                     std::filesystem::path(dev().path(s_Name).toStdString()))),
                                 0);
    };
    const long long i_Pending = recordAsOnDisk("pending.txt", C_s_PlaceholderHash);
    const long long i_Never = recordAsOnDisk("never.txt", fun_FileMd5(dev().path("never.txt")));
    // A synchronized, unchanged file: nothing to do.
    dev().write("done.txt", "d");
    const long long i_Done = recordAsOnDisk("done.txt", fun_FileMd5(dev().path("done.txt")));
    u_Log.met_Insert(i_Done, "Synchronized", "File synchronized successfully");
    // A paused file changed offline: marked, not queued.
    dev().write("paused.txt", "changed");
    const long long i_Paused = u_Repo.met_Insert("paused.txt", "old", "txt", "", 1, "2024-01-01 00:00:00", 0);
    u_Repo.met_SetPauseExpiration(i_Paused, "2999-01-01 00:00:00");

    test_support::PrintCapture u_Lines;
    // Without the hub no run starts, so the queue and the forced set stay as the reconciliation left them.
    const ReconciliationSummary u_Summary = fun_PerformOfflineReconciliation(nullptr, dev().u_Sync);
    ASSERT_TRUE(u_Summary.success);
    const long long i_New = *dev().record("new.txt")->i_Id;
    const std::vector<long long> a_Queued = queued();
    const std::set<long long> a_Set(a_Queued.begin(), a_Queued.end());
    EXPECT_EQ(a_Set, (std::set<long long>{i_New, i_Gone, i_Pending, i_Never}));
    EXPECT_EQ(u_Summary.effective_changes, 4);
    EXPECT_EQ(forced(), std::set<long long>{i_New});
    EXPECT_EQ(u_Repo.met_GetById(i_Paused)->b_ChangedDuringPause, 1);
    EXPECT_TRUE(lineSeen(u_Lines, "Added 1 pending uploads with placeholder hash to sync queue"));
    EXPECT_TRUE(lineSeen(u_Lines, "Added 1 never-synchronized files to sync queue"));
    EXPECT_TRUE(lineSeen(u_Lines, "Added 4 changed files to sync queue after reconciliation"));
}

TEST_F(PostLogin, AFolderThatDoesNotExistIsRefusedBeforeAnyComparison) {
    test_support::fun_WriteSettingsRow(dev().s_Db, QString::fromStdString(u_Server.met_BaseUrl()),
                                       dev().s_Root + "/missing");
    const ReconciliationSummary u_Summary = fun_PerformOfflineReconciliation(nullptr, dev().u_Sync);
    EXPECT_FALSE(u_Summary.success);
    EXPECT_EQ(u_Summary.error, "Invalid folder path in settings");
}

}  // namespace
