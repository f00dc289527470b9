// Uploads put off for later (a busy server, a busy database) go out later with everything
// they needed, and an outage leaves one error in the log, not one per retry.

#include "flow/owed_changes_fixture.h"

#include "services/post_login.h"

using namespace flow;
using fake_quorvel::Fault;

namespace {

using Deferral = OwedChanges;

Fault unavailable(int i_Times) {
    Fault u_Fault = Fault::met_Status(503, "Service unavailable");
    u_Fault.i_Times = i_Times;
    return u_Fault;
}

TEST_F(Deferral, ForcedUploadDeferredOnceIsStillSent) {
    const struct {
        const char* s_Case;
        bool b_AfterLogin;  // else the folder pass of a run with nothing queued
    } a_Cases[] = {{"comparison after login", true}, {"folder pass", false}};
    int i = 0;
    for (const auto& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Case);
        const QString s_Name = QStringLiteral("forced%1.txt").arg(++i);
        const long long i_Id = sent(s_Name, "first");
        // Changed while nothing watched: the comparison writes its new hash and size into the record.
        write(s_Name, "second, longer than the first");
        // One series of upload attempts fails; the deferred retry must still send the file.
        u_Server.met_AddFault("/api/files/upload", unavailable(3));
        if (u_Case.b_AfterLogin)
            ASSERT_TRUE(fun_PerformOfflineReconciliation(u_Hub, u_Sync).success);
        else
            runOnce();
        EXPECT_TRUE(fun_WaitFor([&] {
            return serverContent(s_Name.toStdString()) == "second, longer than the first" && idle();
        }));
        // The log's last word on the file is its success.
        EXPECT_EQ(logRows(i_Id, "SyncError"), 1);
        EXPECT_EQ(logRows(i_Id, "Synchronized"), 2);
    }
}

TEST_F(Deferral, LockedDatabaseWhileTheUploadReadsTheFolderDefersTheFile) {
    const long long i_Id = sent("busy.txt", "first");
    write("busy.txt", "second, while another writer holds the database");
    ASSERT_TRUE(fun_PerformOfflineReconciliation(nullptr, u_Sync).success);
    const auto u_Record = u_Sync->u_FileRepo.met_GetById(i_Id);
    ASSERT_TRUE(u_Record);
    u_Sync->b_SyncInProgress = true;
    // The run took the forced mark and calls the upload step, which reads the folder first.
    ASSERT_TRUE(u_Sync->met_ConsumeForceUploadFlag(i_Id));
    {
        HeldDatabase u_Held(s_Db);
        u_Sync->met_SyncFile(*u_Record, true);  // waits out the busy timeout
    }
    u_Sync->b_SyncInProgress = false;
    EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), std::vector<long long>{i_Id});
    EXPECT_EQ(logRows(i_Id, "SyncError"), 0);
    runOnce();
    EXPECT_TRUE(fun_WaitFor([&] {
        return serverContent("busy.txt") == "second, while another writer holds the database" && idle();
    }));
}

TEST_F(Deferral, OutageWritesOneErrorRowPerEpisode) {
    const long long i_Id = recorded("outage.txt", "one");
    // Three failed series in a row, then the server answers again.
    u_Server.met_AddFault("/api/files/upload", unavailable(9));
    test_support::PrintCapture u_Capture;
    u_Sync->met_AddFileToSyncQueue(i_Id);
    runOnce();
    ASSERT_TRUE(fun_WaitFor([&] { return serverContent("outage.txt") == "one" && idle(); }));
    EXPECT_EQ(requests("/api/files/upload"), 10u);
    EXPECT_EQ(logRows(i_Id, "SyncError"), 1);
    EXPECT_EQ(logRows(i_Id, "SyncError", QStringLiteral("Service unavailable")), 1);
    // Every series still shows on the console.
    const std::string s_Out = u_Capture.met_Text();
    size_t i_Series = 0;
    for (size_t at = 0; (at = s_Out.find("Upload failed after 3 attempts", at)) != std::string::npos; ++at)
        ++i_Series;
    EXPECT_EQ(i_Series, 3u);

    // After a success, the next outage is a new episode with a row of its own.
    write("outage.txt", "two, after the success");
    u_Sync->u_FileRepo.met_Update(i_Id, QString::fromLatin1(C_s_PlaceholderHash), QStringLiteral("txt"), 22,
                                  fun_NowLocalText(), 0);
    u_Server.met_AddFault("/api/files/upload", unavailable(6));
    u_Sync->met_AddFileToSyncQueue(i_Id);
    runOnce();
    ASSERT_TRUE(
        fun_WaitFor([&] { return serverContent("outage.txt") == "two, after the success" && idle(); }));
    EXPECT_EQ(logRows(i_Id, "SyncError"), 2);
    EXPECT_EQ(logRows(i_Id, "Synchronized"), 2);
}

}  // namespace
