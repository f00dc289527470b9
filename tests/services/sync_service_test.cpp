/*
 * Checks the sync service's bookkeeping without running a real upload: the queue of pending ids,
 * retry delays, cancellation, forced uploads and paths being processed. Most cases put ids or
 * records in, call one operation and compare the status snapshot, the printed text or the log
 * table with exact expectations. The queue is shared state behind a mutex, which the tests take
 * themselves when they look inside it. Two further groups call static functions with tables of
 * inputs and need no database or service.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "services/auth.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/test_support.h"

using namespace test_support;

namespace {

class SyncServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        u_Home.met_CreateDatabase();
        u_Auth = std::make_shared<AuthService>();
        u_Sync = SyncService::met_Create(u_Auth);
    }

    // Hash, type, size and date are the same for all records made here; just the name and folder
    // vary. An empty folder stands for the root.
    long long addRecord(const QString& s_Name, const QString& s_Folder = QString()) {
        return u_Sync->u_FileRepo.met_Insert(s_Name, QStringLiteral("abc"), QStringLiteral("txt"), s_Folder,
                                             1, QStringLiteral("2024-01-01 00:00:00"), 0);
    }

    // Reads the queue directly, so it takes the lock that guards it; a caller already holding
    // u_SyncLock would deadlock. An id that is not queued gives -1, which makes the "greater than"
    // checks fail if the id has been lost.
    long long version(long long i_Id) {
        std::lock_guard<std::mutex> u_Lock(u_Sync->u_SyncLock);
        return u_Sync->a_PendingFileIds.met_Version(i_Id).value_or(-1);
    }

    // Declared first and therefore destroyed last: the fixture lets go of the service and the auth
    // object before the temporary home goes.
    TempHome u_Home;
    std::shared_ptr<AuthService> u_Auth;
    std::shared_ptr<SyncService> u_Sync;
};

TEST_F(SyncServiceTest, QueueKeepsPlaceOnRequeueAndVersionsNeverRepeat) {
    u_Sync->met_AddFileToSyncQueue(5);
    const long long v1 = version(5);
    // Id 5 is queued already, so here it gets a new version but stays in front of 6 and 7. The
    // queue takes bare ids; none of these has a record.
    u_Sync->met_AddFilesToSyncQueue({6, 5, 7});
    const long long v2 = version(5);
    EXPECT_GT(v2, v1);
    EXPECT_EQ(u_Sync->met_GetSyncStatus().pending_file_ids, (std::vector<long long>{5, 6, 7}));

    // An id withdrawn and queued again goes to the end with a version it never had.
    EXPECT_TRUE(u_Sync->met_CancelQueuedByFileId(5));
    u_Sync->met_AddFileToSyncQueue(5);
    EXPECT_GT(version(5), v2);
    const auto u_Status = u_Sync->met_GetSyncStatus();
    EXPECT_EQ(u_Status.pending_file_ids, (std::vector<long long>{6, 7, 5}));
    EXPECT_EQ(u_Status.pending_files_count, 3);
    // Waiting ids are enough to make the status active, even though no run is in progress.
    EXPECT_TRUE(u_Status.is_active);
    EXPECT_FALSE(u_Status.sync_in_progress);
}

TEST_F(SyncServiceTest, DeferralDelaysDoubleUpToTheCapAndResetAfterClear) {
    // With the clock fixed, all ten deferrals happen at 9:00:00, which makes the retry moment
    // exact.
    FixedClock u_Clock(FixedClock::met_Local(2024, 5, 1, 9, 0, 0));
    // The delay starts at 2 s and doubles: the eighth is 256 s, and the ninth would be 512 s but
    // is cut to the cap of 300 s.
    const std::vector<QString> a_Expected = {"2.0",  "4.0",   "8.0",   "16.0",  "32.0",
                                             "64.0", "128.0", "256.0", "300.0", "300.0"};
    for (const QString& s_Delay : a_Expected) {
        // A new capture for each round, so the text compared belongs to one deferral alone.
        test_support::PrintCapture u_Capture;
        u_Sync->met_ScheduleDeferredRetry(9, QStringLiteral("file busy"));
        const std::string s_Out = u_Capture.met_Text();
        EXPECT_EQ(s_Out,
                  "Deferring sync for file ID 9: file busy. Retrying in " + s_Delay.toStdString() + "s\n");
    }
    // The deferral queues the id; the retry time is 300 s away.
    EXPECT_EQ(u_Sync->met_GetSyncStatus().pending_file_ids, (std::vector<long long>{9}));
    // The last delay of 300 s ends at 9:05:00. At 9:04:59 the id is still held back, and at
    // exactly 9:05:00 it is ready.
    EXPECT_FALSE(u_Sync->met_IsRetryReady(9));
    u_Clock.met_Advance(std::chrono::seconds(299));
    EXPECT_FALSE(u_Sync->met_IsRetryReady(9));
    u_Clock.met_Advance(std::chrono::seconds(1));
    EXPECT_TRUE(u_Sync->met_IsRetryReady(9));
    // The time is used up, the count stays: the next deferral still waits 300 s.
    EXPECT_TRUE(u_Sync->met_IsRetryReady(9));
    {
        test_support::PrintCapture u_Capture;
        u_Sync->met_ScheduleDeferredRetry(9, QStringLiteral("again"));
        EXPECT_NE(u_Capture.met_Text().find("Retrying in 300.0s"), std::string::npos);
    }

    u_Sync->met_ClearRetryState(9);
    // An id without retry state counts as ready. The next deferral then starts over at 2 s, which
    // shows that clearing drops the count as well as the time.
    EXPECT_TRUE(u_Sync->met_IsRetryReady(9));
    {
        test_support::PrintCapture u_Capture;
        u_Sync->met_ScheduleDeferredRetry(9, QStringLiteral("after success"));
        EXPECT_NE(u_Capture.met_Text().find("Retrying in 2.0s"), std::string::npos);
    }

    // No id, or id 0: nothing at all.
    test_support::PrintCapture u_Capture;
    u_Sync->met_ScheduleDeferredRetry(std::nullopt, QStringLiteral("x"));
    u_Sync->met_ScheduleDeferredRetry(0, QStringLiteral("x"));
    EXPECT_EQ(u_Capture.met_Text(), "");
}

TEST_F(SyncServiceTest, StatusNeverWaitsForABusyQueueLock) {
    u_Sync->met_AddFilesToSyncQueue({1, 2});
    // Two promises fix the order: u_Held tells this thread that the lock is really taken, and
    // u_Release keeps it taken until the status has been read.
    std::promise<void> u_Held;
    std::promise<void> u_Release;
    std::thread u_Holder([&] {
        std::lock_guard<std::mutex> u_Lock(u_Sync->u_SyncLock);
        u_Held.set_value();
        u_Release.get_future().wait();
    });
    u_Held.get_future().wait();
    // If this call waited for the mutex, the release below would never be reached and the test
    // would hang rather than fail.
    const SyncStatus u_Status = u_Sync->met_GetSyncStatus();
    u_Release.set_value();
    u_Holder.join();
    // With the queue out of reach, the status reports a running sync and an empty list, although
    // ids 1 and 2 are queued. A count of 0 therefore does not prove an empty queue.
    EXPECT_TRUE(u_Status.sync_in_progress);
    EXPECT_TRUE(u_Status.is_active);
    EXPECT_EQ(u_Status.pending_files_count, 0);
    EXPECT_TRUE(u_Status.pending_file_ids.empty());
}

TEST_F(SyncServiceTest, CancellationLogsOnlyFilesWithoutARecentSynchronizedRow) {
    const long long i_Recent = addRecord(QStringLiteral("done.txt"));
    const long long i_Pending = addRecord(QStringLiteral("pending.txt"));
    const long long i_Old = addRecord(QStringLiteral("old.txt"));
    // Inserted through the repository just now, so it falls within the 30 s that make a file count
    // as already synchronized.
    u_Sync->u_LogRepo.met_Insert(i_Recent, QStringLiteral("Synchronized"),
                                 QStringLiteral("File synchronized successfully"));
    {
        // A "Synchronized" row older than 30 s does not count.
        Connection u_Conn(u_Sync->s_DbPath);
        // Written as plain SQL to give the row a timestamp far in the past.
        u_Conn.met_Execute(
            QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action) "
                           "VALUES (?, '2000-01-01 00:00:00', 'Synchronized')"),
            {i_Old});
        // Without the commit, closing the connection at the end of the block would discard the
        // row.
        u_Conn.met_Commit();
    }
    // Four ids, two cancellations: 999 has no record and i_Recent was just synchronized, which
    // leaves i_Pending and i_Old in queue order.
    u_Sync->met_AddFilesToSyncQueue({i_Pending, 999, i_Recent, i_Old});
    // Pretends a run is under way, so that the checks below can see the cancellation end it.
    u_Sync->b_SyncInProgress = true;

    test_support::PrintCapture u_Capture;
    const CancellationSummary u_Summary = u_Sync->met_CancelAllSynchronizations();
    const std::string s_Out = u_Capture.met_Text();

    EXPECT_TRUE(u_Summary.success);
    EXPECT_EQ(u_Summary.cancelled_count, 2);
    EXPECT_EQ(u_Summary.cancelled_file_ids, (std::vector<long long>{i_Pending, i_Old}));
    EXPECT_EQ(u_Summary.message, QStringLiteral("Cancelled 2 synchronizations"));
    EXPECT_FALSE(u_Sync->b_SyncInProgress.load());
    EXPECT_TRUE(u_Sync->met_IsClosed());
    EXPECT_FALSE(u_Sync->met_IsSyncInProgress());
    EXPECT_NE(s_Out.find("Cancellation flag set - sync operations will stop at next check point\n"),
              std::string::npos);
    EXPECT_NE(s_Out.find("Cancelled sync for file: pending.txt (ID: " + std::to_string(i_Pending) + ")"),
              std::string::npos);
    EXPECT_NE(s_Out.find("Skipping cancel log for already synchronized file: done.txt"), std::string::npos);
    EXPECT_NE(s_Out.find("Cancelled 2 pending synchronizations due to logout\n"), std::string::npos);
    // An id without a record is passed over silently, without even a skip message.
    EXPECT_EQ(s_Out.find("999"), std::string::npos);

    Connection u_Conn(u_Sync->s_DbPath);
    const auto a_Rows = u_Conn.met_Query(
        QStringLiteral("SELECT i_FileMetadataId FROM tbl_FileLogs WHERE s_Action = 'SyncError' AND "
                       "s_Message = 'Synchronization cancelled due to logout' ORDER BY i_Id"));
    // Exactly the two cancelled files get an error row. Sorting by i_Id gives the order of
    // insertion, which follows the queue.
    ASSERT_EQ(a_Rows.size(), 2u);
    EXPECT_EQ(a_Rows[0][0].met_ToInt(), i_Pending);
    EXPECT_EQ(a_Rows[1][0].met_ToInt(), i_Old);

    // Nothing queued: success with a count of 0.
    const CancellationSummary u_Empty = u_Sync->met_CancelAllSynchronizations();
    EXPECT_TRUE(u_Empty.success);
    EXPECT_EQ(u_Empty.cancelled_count, 0);
    EXPECT_EQ(u_Empty.message, QStringLiteral("Cancelled 0 synchronizations"));
}

TEST_F(SyncServiceTest, WithdrawalByIdAndByPath) {
    const long long i_Doc = addRecord(QStringLiteral("a.txt"), QStringLiteral("docs"));
    const long long i_Root = addRecord(QStringLiteral("b.txt"));
    u_Sync->met_AddFilesToSyncQueue({i_Doc, i_Root});

    test_support::PrintCapture u_Capture;
    // An id that is not queued returns false and prints nothing.
    EXPECT_FALSE(u_Sync->met_CancelQueuedByFileId(12345));
    EXPECT_EQ(u_Capture.met_Text(), "");

    // Folder and name lead to the record, and its id is withdrawn. The record stays, so the next
    // call returns false because of the queue, while missing.txt fails for want of a record.
    EXPECT_TRUE(u_Sync->met_CancelQueuedByPath(QStringLiteral("docs"), QStringLiteral("a.txt")));
    EXPECT_FALSE(
        u_Sync->met_CancelQueuedByPath(QStringLiteral("docs"), QStringLiteral("a.txt")));  // no longer queued
    EXPECT_FALSE(u_Sync->met_CancelQueuedByPath(QStringLiteral("docs"), QStringLiteral("missing.txt")));
    // A missing folder is the root.
    EXPECT_TRUE(u_Sync->met_CancelQueuedByPath(std::nullopt, QStringLiteral("b.txt")));
    EXPECT_TRUE(u_Sync->met_GetSyncStatus().pending_file_ids.empty());
}

TEST_F(SyncServiceTest, ForcedSetAndPathsBeingProcessed) {
    u_Sync->met_MarkForceUploadIds({3, 4});
    // Marking an empty list adds nothing and does not clear the ids marked before.
    u_Sync->met_MarkForceUploadIds({});
    // Asking takes the mark away, so a forced upload is granted once per marking; id 4 is not
    // affected by the requests for 3.
    EXPECT_TRUE(u_Sync->met_ConsumeForceUploadFlag(3));
    EXPECT_FALSE(u_Sync->met_ConsumeForceUploadFlag(3));
    EXPECT_TRUE(u_Sync->met_ConsumeForceUploadFlag(4));

    // Paths are compared in a normal form: "." and doubled slashes drop out, "sub/.." cancels
    // itself and case is ignored, which gives /data/sync/report.pdf. The whole path must match, so
    // the .bak name that merely begins the same way does not.
    u_Sync->met_MarkPathProcessing(QStringLiteral("/Data/Sync/./sub/../Report.PDF"));
    EXPECT_TRUE(u_Sync->met_IsPathBeingProcessed(QStringLiteral("/data//sync/report.pdf")));
    EXPECT_FALSE(u_Sync->met_IsPathBeingProcessed(QStringLiteral("/data/sync/report.pdf.bak")));
    u_Sync->met_UnmarkPathProcessing(QStringLiteral("/DATA/SYNC/REPORT.PDF"));
    EXPECT_FALSE(u_Sync->met_IsPathBeingProcessed(QStringLiteral("/data/sync/report.pdf")));
    u_Sync->met_UnmarkPathProcessing(QStringLiteral("/never/added"));  // no error
}

TEST(SyncServiceStatic, SessionEndPhrasesAndLogText) {
    struct Case {
        std::optional<QString> s_Error;
        bool b_Expired;
        QString s_LogText;
    };
    // The phrases are found anywhere in the text and in any case, and the log text is trimmed. A
    // displaced session gets a text of its own. Blank, empty and absent errors share the default
    // log text but do not count as an expired session, so that text alone must not be taken as a
    // sign of expiry.
    const std::vector<Case> a_Cases = {
        {QStringLiteral("Invalid or EXPIRED token"), true, QStringLiteral("Invalid or EXPIRED token")},
        {QStringLiteral("  HTTP 401: Unauthorized "), true, QStringLiteral("HTTP 401: Unauthorized")},
        {QStringLiteral("Your Session Displaced by device"), true,
         QStringLiteral("Session displaced (logged in on another Quorvel Desktop device)")},
        {QStringLiteral("User account has been deleted"), true,
         QStringLiteral("User account has been deleted")},
        {QStringLiteral("File too large"), false, QStringLiteral("File too large")},
        {QStringLiteral("   "), false, QStringLiteral("Your session has expired. Please log in again")},
        {QString(), false, QStringLiteral("Your session has expired. Please log in again")},
        {std::nullopt, false, QStringLiteral("Your session has expired. Please log in again")},
    };
    for (const Case& c : a_Cases) {
        // Names the failing row in the output, since all rows share the same two checks.
        SCOPED_TRACE(c.s_Error.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(SyncService::met_IsSessionExpiredError(c.s_Error), c.b_Expired);
        EXPECT_EQ(SyncService::met_BuildSessionErrorLogMessage(c.s_Error), c.s_LogText);
    }
}

TEST(SyncServiceStatic, PausedTestReadsStoredAndIsoTexts) {
    FixedClock u_Clock(FixedClock::met_Local(2024, 5, 1, 10, 0, 0));
    struct Case {
        std::optional<QString> s_End;
        bool b_Paused;
    };
    // Text that gives no usable local time means "not paused", so a damaged value cannot hold a
    // file back. The separator may be a space or a T.
    const std::vector<Case> a_Cases = {
        {QStringLiteral("2024-05-01 10:01:00"), true},
        {QStringLiteral("2024-05-01 10:00:00"), false},  // ends now: no longer paused
        {QStringLiteral("2024-05-01T10:05:00"), true},
        {QStringLiteral("2024-05-01T10:05:00Z"), false},  // a zoned time cannot be compared with local time
        {QStringLiteral("next tuesday"), false},
        {QString(), false},
        {std::nullopt, false},
    };
    for (const Case& c : a_Cases) {
        FileMetadata u_File;
        u_File.d_PauseExpiration = c.s_End;
        EXPECT_EQ(SyncService::met_IsFilePaused(u_File), c.b_Paused)
            << c.s_End.value_or("<none>").toStdString();
    }
}

}  // namespace
