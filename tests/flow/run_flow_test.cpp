// Sync runs: the folder pass, one run at a time, the retry timer, renames after a pause.

#include "flow/engine_fixture.h"
#include "support/queue_probe.h"

#include "core/fs_watcher.h"

using namespace flow;
using fake_quorvel::Fault;

namespace {

// No test here starts the watcher, so records, queue entries and log rows are made by hand, and a
// run begins only through runOnce, the retry timer or the overflow callback.
class RunFlow : public EngineFixture {
protected:
    // Inserts only the database row, with a fixed size of 1 whatever the file holds. The caller
    // writes the file and queues the returned id itself.
    long long record(const QString& s_Name, const QString& s_Folder = QString()) {
        return u_Sync->u_FileRepo.met_Insert(s_Name, QString(64, '0'), "txt", s_Folder, 1, fun_NowLocalText(),
                                             0);
    }
    // Backdates a log row by the given seconds, so that a test can set up a history without
    // waiting for it. The commit makes the row visible to the engine's own connections.
    void logAt(long long i_Id, const QString& s_Action, const QString& s_Message, double d_SecondsAgo) {
        Connection u_Conn(s_Db);
        u_Conn.met_Execute(
            QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action, s_Message) "
                           "VALUES (?, ?, ?, ?)"),
            {i_Id, fun_LocalBoundText(d_SecondsAgo), s_Action, s_Message});
        u_Conn.met_Commit();
    }
};

TEST_F(RunFlow, EmptyQueueComparesTheFolderAndUploadsWhatDiffers) {
    write("found/one.txt", "1");
    write("two.txt", "22");
    std::string s_Out;
    {
        // The inner scope ends this capture before the second run opens its own, so each search
        // sees the output of one run.
        test_support::PrintCapture u_Capture;
        runOnce();
        s_Out = u_Capture.met_Text();
    }
    EXPECT_NE(s_Out.find("No specific files queued, performing targeted sync via reconciliation..."),
              std::string::npos);
    EXPECT_NE(s_Out.find("Reconciliation found 2 changed files to sync"), std::string::npos);
    EXPECT_TRUE(serverFile("one.txt", "found"));
    EXPECT_TRUE(serverFile("two.txt"));

    // Nothing changed since: nothing to send.
    {
        test_support::PrintCapture u_Capture;
        runOnce();
        EXPECT_NE(u_Capture.met_Text().find("Reconciliation completed: No changes detected, nothing to sync"),
                  std::string::npos);
    }
    // Two is the total over both runs: one upload per file in the first and none in the second.
    EXPECT_EQ(requests("/api/files/upload"), 2u);
}

TEST_F(RunFlow, ObserverOverflowIsFollowedByAFolderComparison) {
    // Files the observer never reported (its queue overflowed) still reach the server.
    for (int i = 0; i < 5; ++i) write(QStringLiteral("missed_%1.txt").arg(i), QByteArray::number(i));
    // With an id queued, a run has specific files to handle and no reason of its own to compare
    // the folder. The overflow must therefore bring in the missed files as well: five of them plus
    // this one make the six awaited below.
    u_Sync->met_AddFileToSyncQueue(record("queued.txt"));
    write("queued.txt", "q");
    auto u_Handler = std::make_shared<FileSystemWatchHandler>(s_Db, u_Sync);
    u_Handler->base_folder = s_Root;
    WatcherAdapter u_Adapter(u_Handler, u_Hub);
    u_Adapter.on_overflow(FsOverflowReason::QueueOverflow, "queue overflow");
    ASSERT_TRUE(fun_WaitFor([&] { return u_Server.met_ListFiles("alice").size() == 6 && idle(); }));
}

TEST_F(RunFlow, OneRunAtATimeEvenAfterTheFlagWasClearedUnderIt) {
    write("slow.txt", "slow");
    u_Sync->met_AddFileToSyncQueue(record("slow.txt"));
    Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(700);
    u_Server.met_AddFault("/api/files/upload", u_Slow);
    std::thread u_First([&] { runOnce(); });
    // Once the request has reached the server, the first run is surely inside its delayed upload,
    // so clearing the flag next hits a run in progress.
    ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/files/upload") == 1; }));

    // The end of a session clears the flag while the first run is still inside its upload:
    // a second run must not start beside it.
    u_Sync->b_SyncInProgress = false;
    std::string s_Out;
    {
        test_support::PrintCapture u_Capture;
        runOnce();
        s_Out = u_Capture.met_Text();
    }
    u_First.join();
    EXPECT_NE(s_Out.find("Sync already in progress, skipping this call"), std::string::npos);
    // Checked after the join, when neither the skipped call nor the finished run may have left the
    // flag set, which would block later runs.
    EXPECT_FALSE(u_Sync->b_SyncInProgress.load());
    // Once the first run has ended, runs start again.
    test_support::PrintCapture u_Capture;
    runOnce();
    EXPECT_NE(u_Capture.met_Text().find("Starting sync worker"), std::string::npos);
}

TEST_F(RunFlow, FilesQueuedDuringARunAreHandledByTheNextOne) {
    write("a.txt", "a");
    const long long a = record("a.txt");
    u_Sync->met_AddFileToSyncQueue(a);
    Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(400);
    // Only the first upload is held back; the follow-up with the new content goes at normal speed.
    u_Slow.i_Times = 1;
    u_Server.met_AddFault("/api/files/upload", u_Slow);
    std::thread u_Run([&] { runOnce(); });
    ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/files/upload") == 1; }));
    write("a.txt", "a changed while it was sent");
    u_Sync->met_AddFileToSyncQueue(a);  // its version moves on: the run must not drop it
    u_Run.join();
    ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/files/upload") == 2 && idle(); }));
    // The second text is 27 bytes long and the first only 1, so this size shows that the later
    // content was the last to arrive.
    EXPECT_EQ(serverFile("a.txt")->i_Size, 27u);
}

TEST_F(RunFlow, RenameLongAfterAPauseIsUploadedNotDropped) {
    write("renamed.txt", "content");
    const long long i_Id = record("renamed.txt");
    // The rename is logged 300 seconds after the pause and 600 seconds before the run. The server
    // has never held old.txt, so the content itself has to be uploaded under the new name.
    logAt(i_Id, "Paused", "Paused for 10 minutes", 900);
    logAt(i_Id, "Renamed", path("old.txt") + " -> " + path("renamed.txt"), 600);
    u_Sync->met_AddFileToSyncQueue(i_Id);
    test_support::PrintCapture u_Capture;
    runOnce();
    const std::string s_Out = u_Capture.met_Text();
    EXPECT_NE(s_Out.find("File " + std::to_string(i_Id) + " added to upload queue (name: renamed.txt)"),
              std::string::npos);
    EXPECT_TRUE(serverFile("renamed.txt"));
}

TEST_F(RunFlow, RetryTimerAimsAtTheEarliestTimeAskedFor) {
    write("w.txt", "w");
    u_Sync->met_AddFileToSyncQueue(record("w.txt"));
    const auto d_Start = std::chrono::steady_clock::now();
    // Nothing calls runOnce here, so only the timer can start the upload. The 30-second request
    // lies far beyond the 5-second wait, so the test fails if it displaces the 0.3-second one.
    u_Sync->met_ScheduleRetryTimer(0.3);
    u_Sync->met_ScheduleRetryTimer(30.0);  // later: the armed timer stays
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("w.txt").has_value(); }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - d_Start, std::chrono::seconds(5));

    write("v.txt", "v");
    u_Sync->met_AddFileToSyncQueue(record("v.txt"));
    // The same check in the opposite order: if the first timer stayed armed, the file would come
    // 25 seconds too late for the wait below.
    u_Sync->met_ScheduleRetryTimer(30.0);
    u_Sync->met_ScheduleRetryTimer(0.1);  // earlier: replaces it
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("v.txt").has_value(); }, std::chrono::seconds(5)));
}

TEST_F(RunFlow, QueuedIdsWithoutRecordPausedOrOfficeTemporaryLeaveTheQueue) {
    const long long i_Paused = record("paused.txt");
    // An expiry 600 seconds ahead keeps the file paused for the whole test.
    u_Sync->u_FileRepo.met_SetPauseExpiration(i_Paused, fun_FormatStored(fun_NowLocal().met_AddSeconds(600)));
    const long long i_Office = record("~$report.docx");
    // Each id has to leave the queue for a different reason within one run: no record, a running
    // pause, and a name starting with "~$".
    u_Sync->met_AddFilesToSyncQueue({424242, i_Paused, i_Office});
    test_support::PrintCapture u_Capture;
    runOnce();
    const std::string s_Out = u_Capture.met_Text();
    EXPECT_NE(s_Out.find("File ID 424242 not found in database - removing from queue"), std::string::npos);
    EXPECT_NE(s_Out.find("Skipping sync for paused file: paused.txt"), std::string::npos);
    EXPECT_NE(s_Out.find("Skipping sync for temporary Office file: ~$report.docx"), std::string::npos);
    EXPECT_TRUE(test_support::fun_QueuedIds(*u_Sync).empty());
    // Counting every request, not just uploads, shows that none of the three ids caused any server
    // call.
    EXPECT_EQ(u_Server.met_Requests().size(), 2u);  // the IP lookup and the login only
}

}  // namespace
