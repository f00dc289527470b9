// Local changes reaching the server: uploads, skips, deferrals and failures.

#include "flow/engine_fixture.h"
#include "support/queue_probe.h"

#include <QFile>

#include <sys/stat.h>

#include "core/offline_reconciler.h"
#include "core/placeholder_hash.h"
#include "utils/hash.h"

using namespace flow;
using fake_quorvel::Fault;

namespace {

class UploadFlow : public EngineFixture {};

// This case goes through the watcher, with nothing put in the queue by hand: the file is written
// after startWatcher(), so its record, its place in the queue and its upload must all follow from
// the change on disk.
TEST_F(UploadFlow, NewFileIsUploadedOnceAndItsRecordUpdated) {
    startWatcher();
    write("docs/report.txt", "quarterly numbers");
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("report.txt", "docs").has_value(); }));
    // The server can hold the file before the run has written its own rows, so the log and the
    // record are read once the engine is idle.
    ASSERT_TRUE(fun_WaitFor([&] { return idle(); }));
    const auto i_Id = recordId("report.txt", "docs");
    ASSERT_TRUE(i_Id);
    EXPECT_EQ(logRows(*i_Id, "Synchronized", QStringLiteral("File synchronized successfully")), 1);
    const auto u_Record = u_Sync->u_FileRepo.met_GetById(*i_Id);
    EXPECT_EQ(u_Record->s_Hash, fun_FileMd5(path("docs/report.txt")));
    // "quarterly numbers" is 9 + 1 + 7 = 17 bytes; the size and the hash must describe the file
    // that was sent.
    EXPECT_EQ(u_Record->i_SizeBytes, 17);
    EXPECT_EQ(serverFile("report.txt", "docs")->s_Hash, u_Record->s_Hash->toStdString());
    EXPECT_EQ(requests("/api/files/upload"), 1u);

    // The same content again is not sent a second time.
    u_Sync->b_SyncInProgress = true;
    // met_SyncFile is called directly here, outside runOnce(), so the test sets the in-progress
    // flag around the call itself. u_Record was read after the upload and carries the hash and
    // size that the skip compares with.
    test_support::PrintCapture u_Capture;
    u_Sync->met_SyncFile(*u_Record);
    const std::string s_Out = u_Capture.met_Text();
    u_Sync->b_SyncInProgress = false;
    EXPECT_NE(
        s_Out.find(
            "Skipping upload for report.txt: file hash and size are identical to database (already synced)"),
        std::string::npos);
    // The server's count covers the whole test, so a value still at 1 means that the second call
    // sent no request.
    EXPECT_EQ(requests("/api/files/upload"), 1u);
}

// The rows of a run's uploads become durable in groups while later uploads go on; a group never
// keeps the write lock through an upload that is under way.
TEST_F(UploadFlow, AnEarlierUploadsRowsBecomeDurableWhileALaterUploadIsUnderWay) {
    write("first.txt", "the first");
    write("second.txt", "the second");
    ASSERT_TRUE(OfflineReconciler(s_Db, s_Root).met_PerformReconciliation().success);
    const long long i_First = recordId("first.txt").value_or(-1);
    const long long i_Second = recordId("second.txt").value_or(-1);
    // Both start values would fail the expectations below, so the test cannot pass if the hold
    // does not run or its BEGIN IMMEDIATE fails.
    bool b_Written = false;
    int i_SyncedMeanwhile = -1;
    Fault u_HoldSecond;
    // Skipping one request lets first.txt through, and one use of the fault then holds second.txt
    // alone.
    u_HoldSecond.i_Skip = 1;
    u_HoldSecond.i_Times = 1;
    u_HoldSecond.u_Hold = [&] {
        // Another writer, with the second upload held here: it gets the write lock, and sees the
        // first upload's row, once the run's group is made durable.
        try {
            Connection u_Other(s_Db);
            // BEGIN IMMEDIATE asks for SQLite's write lock at once instead of at the first write.
            // It succeeds only when no other connection holds that lock; a plain BEGIN would
            // succeed either way and show nothing.
            u_Other.met_Execute(QStringLiteral("BEGIN IMMEDIATE"));
            b_Written = true;
            i_SyncedMeanwhile =
                test_support::fun_LogRowCount(s_Db, i_First, QStringLiteral("Synchronized"), std::nullopt);
            // The rollback gives the write lock back before the held upload is answered, so that
            // the run can write the rows of second.txt.
            u_Other.met_Rollback();
        } catch (const std::exception&) {
        }
    };
    u_Server.met_AddFault("/api/files/upload", u_HoldSecond);
    u_Sync->met_AddFilesToSyncQueue({i_First, i_Second});
    runOnce();
    EXPECT_TRUE(b_Written);
    // The count was taken while second.txt was still out and through a connection other than the
    // run's, so 1 means that the row was already committed.
    EXPECT_EQ(i_SyncedMeanwhile, 1);
    EXPECT_EQ(logRows(i_First, "Synchronized"), 1);
    EXPECT_EQ(logRows(i_Second, "Synchronized"), 1);
    EXPECT_EQ(u_Sync->u_FileRepo.met_GetById(i_Second)->s_Hash, fun_FileMd5(path("second.txt")));
}

// Before each upload this device's view of the server is brought up to date. A reading that is
// still fresh costs the upload nothing: its path stays marked as being sent and its rows stay in
// their group. Only a reading of the server's changes (or a wait for one) makes way: the rows
// before it are committed and the path is a file like any other meanwhile.
TEST_F(UploadFlow, AnUploadMakesWayOnlyForAReadingOfTheServersChanges) {
    for (const bool b_Reads : {false, true}) {
        SCOPED_TRACE(b_Reads ? "the changes are read" : "the reading is fresh");
        const QString s_First = b_Reads ? "read_1.txt" : "fresh_1.txt";
        const QString s_Second = b_Reads ? "read_2.txt" : "fresh_2.txt";
        write(s_First, "the first");
        write(s_Second, "the second");
        ASSERT_TRUE(OfflineReconciler(s_Db, s_Root).met_PerformReconciliation().success);
        const long long i_First = recordId(s_First).value_or(-1);
        const long long i_Second = recordId(s_Second).value_or(-1);
        std::optional<bool> b_MarkedMeanwhile;
        int i_FirstSyncedMeanwhile = -1;
        u_Sync->met_SetServerCatchUp([&](const SendTarget& u_Target,
                                         const std::function<void()>& f_BeforeApplying) {
            if (u_Target.s_Name != s_Second) return false;
            if (b_Reads) f_BeforeApplying();
            b_MarkedMeanwhile = u_Sync->met_IsPathBeingProcessed(path(s_Second));
            // Another connection sees only committed rows.
            i_FirstSyncedMeanwhile =
                test_support::fun_LogRowCount(s_Db, i_First, QStringLiteral("Synchronized"), std::nullopt);
            return b_Reads;
        });
        u_Sync->met_AddFilesToSyncQueue({i_First, i_Second});
        runOnce();
        u_Sync->met_SetServerCatchUp({});

        ASSERT_TRUE(b_MarkedMeanwhile.has_value());
        EXPECT_EQ(*b_MarkedMeanwhile, !b_Reads);
        if (b_Reads) {
            EXPECT_EQ(i_FirstSyncedMeanwhile, 1);
        }
        // Marked again for its upload, which goes on as before either way.
        EXPECT_FALSE(u_Sync->met_IsPathBeingProcessed(path(s_Second)));
        EXPECT_EQ(logRows(i_First, "Synchronized"), 1);
        EXPECT_EQ(logRows(i_Second, "Synchronized"), 1);
        EXPECT_TRUE(serverFile(s_Second.toStdString()).has_value());
    }
}

TEST_F(UploadFlow, FileStillBeingWrittenIsDeferredThenSent) {
    write("growing.log", "start");
    // The stored hash has 64 digits and an MD5 has 32, so the record cannot match the file and the
    // upload is not skipped as already synced. Other cases here insert their records in the same
    // way.
    const long long i_Id =
        u_Sync->u_FileRepo.met_Insert("growing.log", QString(64, '0'), "log", "", 5, fun_NowLocalText(), 0);
    std::atomic<bool> b_Writing{true};
    std::thread u_Writer([&] {
        int i = 0;
        // An append every 20 ms keeps changing the size, so the stability wait does not see the
        // file at rest while this loop runs.
        while (b_Writing) {
            QFile u_File(path("growing.log"));
            u_File.open(QIODevice::Append);
            u_File.write(QByteArray::number(++i));
            u_File.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    u_Sync->met_AddFileToSyncQueue(i_Id);
    test_support::PrintCapture u_Capture;
    runOnce();  // stability wait runs out (3 s here): deferred, no error row
    const std::string s_Out = u_Capture.met_Text();
    // The writer stops after runOnce() has returned. Stopping it earlier could let the file settle
    // within the wait, and it would be sent instead of deferred.
    b_Writing = false;
    u_Writer.join();
    EXPECT_NE(s_Out.find("Deferring sync for file ID " + std::to_string(i_Id) +
                         ": file still being written (stability). Retrying in 0.2s"),
              std::string::npos);
    EXPECT_EQ(logRows(i_Id, "SyncError"), 0);
    // A deferred file stays in the queue, which is where the later retry finds it.
    EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), std::vector<long long>{i_Id});
    // The retry timer sends it once it has settled.
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("growing.log").has_value() && idle(); }));
    EXPECT_EQ(logRows(i_Id, "Synchronized"), 1);
}

TEST_F(UploadFlow, RefusedAsTooLargeIsNotRetried) {
    write("huge.bin", "pretend this is big");
    const long long i_Id =
        u_Sync->u_FileRepo.met_Insert("huge.bin", QString(64, '0'), "bin", "", 1, fun_NowLocalText(), 0);
    u_Server.met_AddFault("/api/files/upload", Fault::met_Status(413, "File too large"));
    u_Sync->met_AddFileToSyncQueue(i_Id);
    runOnce();
    // One request shows that a 413 ends the attempts at once, unlike the status 500 in the next
    // case.
    EXPECT_EQ(requests("/api/files/upload"), 1u);
    EXPECT_EQ(logRows(i_Id, "SyncError", QStringLiteral("File too large")), 1);
    // The refused file has also left the queue, so a later run does not pick it up again as it
    // would a deferred one.
    EXPECT_TRUE(test_support::fun_QueuedIds(*u_Sync).empty());
}

TEST_F(UploadFlow, TransientFailuresAreRetriedThreeTimes) {
    write("flaky.txt", "x");
    const long long i_Id =
        u_Sync->u_FileRepo.met_Insert("flaky.txt", QString(64, '0'), "txt", "", 1, fun_NowLocalText(), 0);
    Fault u_Fault = Fault::met_Status(500);
    // Two requests fail and the third gets through, which makes 2 + 1 = 3 uploads. The failed
    // attempts leave no SyncError row because the file succeeds within the same run.
    u_Fault.i_Times = 2;
    u_Server.met_AddFault("/api/files/upload", u_Fault);
    u_Sync->met_AddFileToSyncQueue(i_Id);
    runOnce();
    EXPECT_EQ(requests("/api/files/upload"), 3u);
    EXPECT_EQ(logRows(i_Id, "Synchronized"), 1);
    EXPECT_EQ(logRows(i_Id, "SyncError"), 0);
}

TEST_F(UploadFlow, ExpiredTokenEndsTheSessionOnce) {
    write("a.txt", "a");
    write("b.txt", "b");
    const long long a =
        u_Sync->u_FileRepo.met_Insert("a.txt", QString(64, '0'), "txt", "", 1, fun_NowLocalText(), 0);
    const long long b =
        u_Sync->u_FileRepo.met_Insert("b.txt", QString(64, '0'), "txt", "", 1, fun_NowLocalText(), 0);
    // The token is ended on the server alone. The client still holds it and learns of the end from
    // the answer to its first request, so a.txt gets the error row.
    u_Server.met_ExpireToken(u_Auth->met_GetToken()->toStdString());
    u_Sync->met_AddFilesToSyncQueue({a, b});
    runOnce();
    EXPECT_EQ(expired(), std::vector<QString>{QStringLiteral("Invalid or expired token")});
    EXPECT_EQ(logRows(a, "SyncError", QStringLiteral("Invalid or expired token")), 1);
    // The run stopped at its next check: the second file was not tried.
    EXPECT_EQ(logRows(b, "SyncError"), 0);
    EXPECT_FALSE(u_Sync->b_SyncInProgress.load());
}

TEST_F(UploadFlow, CancellationDuringAnUploadRecordsNothingForIt) {
    write("slow.txt", "slow");
    const long long i_Id =
        u_Sync->u_FileRepo.met_Insert("slow.txt", QString(64, '0'), "txt", "", 1, fun_NowLocalText(), 0);
    Fault u_Slow;
    // The delay keeps the upload unanswered long enough for the cancellation to arrive while it is
    // out.
    u_Slow.u_Delay = std::chrono::milliseconds(800);
    u_Server.met_AddFault("/api/files/upload", u_Slow);
    u_Sync->met_AddFileToSyncQueue(i_Id);
    std::thread u_Run([&] { runOnce(); });
    // Cancelling before the server has seen the request would test a queued file instead of an
    // upload in flight.
    ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/files/upload") == 1; }));
    const CancellationSummary u_Summary = u_Sync->met_CancelAllSynchronizations();
    u_Run.join();
    // The file being uploaded counts as cancelled too, although its request had already left.
    EXPECT_EQ(u_Summary.cancelled_file_ids, std::vector<long long>{i_Id});
    EXPECT_EQ(logRows(i_Id, "Synchronized"), 0);
    EXPECT_EQ(logRows(i_Id, "SyncError"), 1);  // only the cancellation row
    EXPECT_EQ(logRows(i_Id, "SyncError", QStringLiteral("Synchronization cancelled due to logout")), 1);
    // The session is over: a late trigger starts nothing.
    u_Sync->met_AddFileToSyncQueue(i_Id);
    u_Sync->met_SyncAllChanges();
    // That nothing starts can only be seen by giving a wrongly started run time to reach the
    // server.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(requests("/api/files/upload"), 1u);
}

TEST_F(UploadFlow, ChunksOnlyAboveTheThreshold) {
    // The two files come to about 200 MiB and the expectations need their sizes, so the server is
    // told not to keep the content.
    u_Server.met_SetKeepContent(false);
    for (const auto& [s_Name, i_Size] :
         {std::pair<QString, qint64>{"exact.bin", C_i_ChunkedThresholdBytes},
          std::pair<QString, qint64>{"over.bin", C_i_ChunkedThresholdBytes + 1}}) {
        QFile u_File(path(s_Name));
        ASSERT_TRUE(u_File.open(QIODevice::WriteOnly));
        ASSERT_TRUE(u_File.resize(i_Size));  // sparse: no need to write 100 MiB
        u_File.close();
        u_Sync->met_AddFileToSyncQueue(u_Sync->u_FileRepo.met_Insert(s_Name, QString(64, '0'), "bin", "",
                                                                     i_Size, fun_NowLocalText(), 0));
    }
    runOnce();
    // The single plain upload is exact.bin: a file of just the threshold size still goes in one
    // request, and one byte more switches to chunks.
    EXPECT_EQ(requests("/api/files/upload"), 1u);
    EXPECT_EQ(requests("/api/files/upload-chunk"), 6u);  // 5 full chunks of 20 MiB and one of 1 byte
    EXPECT_EQ(serverFile("exact.bin")->i_Size, static_cast<std::uint64_t>(C_i_ChunkedThresholdBytes));
    EXPECT_EQ(serverFile("over.bin")->i_Size, static_cast<std::uint64_t>(C_i_ChunkedThresholdBytes + 1));
}

// Waits long enough that a file waited for shows as a test that does not end.
class UnreadableUpload : public EngineFixture {
protected:
    SyncTiming timing() override {
        SyncTiming u_Timing = fastTiming();
        u_Timing.f_StableTimeout = 3600;
        u_Timing.f_LockedFileWait = 3600;
        return u_Timing;
    }
};

// A file this user may not read (mode 000) is no locked file: queued in front of three others, it
// holds none of them up, gets one "SyncError" row however often it is met, and is not put off.
// Once it may be read again, the change of its permissions takes it to the server.
TEST_F(UnreadableUpload, AFileThatCannotBeReadHoldsNoQueueAndGoesUpOnceReadable) {
#ifdef __SANITIZE_THREAD__
    // The run goes on in a child forked from this process with threads, and starts threads of its
    // own there: ThreadSanitizer cannot follow such a child. The other builds run this test.
    GTEST_SKIP() << "a forked child with threads of its own";
#endif
    const QString s_Placeholder = QString::fromLatin1(C_s_PlaceholderHash);
    std::vector<long long> a_Ids;
    for (const char* s_Name : {"secret.txt", "a.txt", "b.txt", "c.txt"}) {
        write(s_Name, QByteArray("content of ") + s_Name);
        a_Ids.push_back(
            u_Sync->u_FileRepo.met_Insert(s_Name, s_Placeholder, "txt", "", 1, fun_NowLocalText(), 0));
    }
    const long long i_Secret = a_Ids.front();
    const QString s_Secret = path("secret.txt");
    ASSERT_EQ(::chmod(QFile::encodeName(s_Secret).constData(), 0), 0);
    // Root reads any file (CI runs as root): the run goes on in a child process that has given up
    // root, so that only the file's own bits refuse it. The server goes on serving in this one.
    const auto f_RunUnprivileged = [&] {
        if (!test_support::fun_DropRootInChild({u_Home.met_Home(), u_Folder.met_Path()})) std::_Exit(2);
        if (test_support::fun_PermissionsIgnored(s_Secret, false))
            test_support::fun_ChildFails("this user can read any file");
        u_Sync->met_AddFilesToSyncQueue(a_Ids);
        std::thread u_Run([&] { runOnce(); });
        const bool b_Others = fun_WaitFor([&] {
            for (size_t i = 1; i < a_Ids.size(); ++i)
                if (logRows(a_Ids[i], "Synchronized") != 1) return false;
            return true;
        });
        if (!b_Others) test_support::fun_ChildFails("the files behind the unreadable one were held up");
        u_Run.join();
        if (u_Sync->met_GetSyncStatus().pending_files_count != 0)
            test_support::fun_ChildFails("the unreadable file was put off");
        // A folder pass meets it again (its record still waits for a first upload): no second row.
        runOnce();
        if (logRows(i_Secret, "SyncError") != 1) test_support::fun_ChildFails("not one SyncError row");
        if (u_Sync->met_GetSyncStatus().pending_files_count != 0)
            test_support::fun_ChildFails("the folder pass put it off");
        std::fprintf(stderr, "went on\n");
        std::_Exit(0);
    };
    EXPECT_EXIT(f_RunUnprivileged(), ::testing::ExitedWithCode(0), "went on");
    for (const char* s_Name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_EQ(serverFile(s_Name)->a_Content, std::string("content of ") + s_Name) << s_Name;
    EXPECT_FALSE(serverFile("secret.txt"));
    EXPECT_EQ(
        logRows(i_Secret, "SyncError",
                QStringLiteral("File cannot be read: [Errno 13] Permission denied: '%1'").arg(s_Secret)),
        1);
    EXPECT_EQ(logRows(i_Secret, "Synchronized"), 0);

    startWatcher();
    ASSERT_EQ(::chmod(QFile::encodeName(s_Secret).constData(), 0644), 0);
    EXPECT_TRUE(fun_WaitFor([&] { return serverFile("secret.txt").has_value() && idle(); }));
    EXPECT_EQ(serverFile("secret.txt")->a_Content, "content of secret.txt");
    EXPECT_EQ(logRows(i_Secret, "Synchronized"), 1);
}

}  // namespace
