// A change found while a file is paused waits for the pause's end and is then sent, however
// the program came to know of it and however the pause ends.

#include "flow/owed_changes_fixture.h"

#include <QFile>

#include "services/post_login.h"

using namespace flow;

namespace {

using PauseEnd = OwedChanges;

const struct {
    const char* s_Case;
    bool b_ByUser;
} a_Ends[] = {{"resumed by the user", true}, {"pause expired", false}};

TEST_F(PauseEnd, EditMadeWhileTheProgramWasClosedIsSent) {
    PauseManager u_Pause(u_Sync);
    int i = 0;
    for (const auto& u_End : a_Ends) {
        SCOPED_TRACE(u_End.s_Case);
        const QString s_Name = QStringLiteral("closed%1.txt").arg(++i);
        const long long i_Id = sent(s_Name, "first");
        pause(u_Pause, i_Id);
        // Edited while nothing watched; the comparison after the next login finds it.
        write(s_Name, "second, written while closed");
        ASSERT_TRUE(fun_PerformOfflineReconciliation(u_Hub, u_Sync).success);
        EXPECT_EQ(changedDuringPause(i_Id), 1);
        // The record already holds the new content's hash and size.
        EXPECT_EQ(u_Sync->u_FileRepo.met_GetById(i_Id)->s_Hash, fun_FileMd5(path(s_Name)));
        EXPECT_EQ(serverContent(s_Name.toStdString()), "first");

        endPause(u_Pause, i_Id, u_End.b_ByUser);
        EXPECT_TRUE(fun_WaitFor(
            [&] { return serverContent(s_Name.toStdString()) == "second, written while closed" && idle(); }));
    }
}

TEST_F(PauseEnd, ChangeStillQueuedWhenThePauseBeginsIsSent) {
    PauseManager u_Pause(u_Sync);
    int i = 0;
    for (const auto& u_End : a_Ends) {
        SCOPED_TRACE(u_End.s_Case);
        const QString s_Name = QStringLiteral("queued%1.txt").arg(++i);
        const long long i_Id = sent(s_Name, "first");
        write(s_Name, "second, found by the comparison");
        // A run is busy elsewhere: the change found is queued and waits.
        u_Sync->b_SyncInProgress = true;
        ASSERT_TRUE(fun_PerformOfflineReconciliation(nullptr, u_Sync).success);
        EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), std::vector<long long>{i_Id});
        pause(u_Pause, i_Id);
        EXPECT_TRUE(test_support::fun_QueuedIds(*u_Sync).empty());
        u_Sync->b_SyncInProgress = false;
        EXPECT_EQ(changedDuringPause(i_Id), 1);

        endPause(u_Pause, i_Id, u_End.b_ByUser);
        EXPECT_TRUE(fun_WaitFor([&] {
            return serverContent(s_Name.toStdString()) == "second, found by the comparison" && idle();
        }));
    }
}

TEST_F(PauseEnd, PausedFileSkippedAtLoginIsListedOnce) {
    PauseManager u_Pause(u_Sync);
    // Never uploaded, then changed while paused: more than one of the login's scans meets it.
    const long long i_Id = recorded("fresh.txt", "first");
    pause(u_Pause, i_Id);
    write("fresh.txt", "second, longer");
    test_support::PrintCapture u_Capture;
    ASSERT_TRUE(fun_PerformOfflineReconciliation(nullptr, u_Sync).success);
    const std::string s_Out = u_Capture.met_Text();
    EXPECT_NE(s_Out.find("Skipped enqueue for paused file IDs: [" + std::to_string(i_Id) + "]\n"),
              std::string::npos)
        << s_Out;
    EXPECT_TRUE(test_support::fun_QueuedIds(*u_Sync).empty());
}

TEST_F(PauseEnd, FolderPassSendsNothingOfAPausedFileUntilThePauseEnds) {
    PauseManager u_Pause(u_Sync);
    const long long i_Edited = sent("edited.txt", "first");
    const long long i_Removed = sent("removed.txt", "doomed");
    pause(u_Pause, i_Edited);
    pause(u_Pause, i_Removed);
    // Changes the watcher missed, found by the next run's folder pass.
    write("edited.txt", "second, during the pause");
    ASSERT_TRUE(QFile::remove(path("removed.txt")));
    const size_t i_Uploads = requests("/api/files/upload");
    runOnce();
    EXPECT_EQ(requests("/api/files/upload"), i_Uploads);
    EXPECT_EQ(requests("/api/files/delete"), 0u);
    EXPECT_EQ(serverContent("edited.txt"), "first");
    EXPECT_TRUE(serverFile("removed.txt"));
    EXPECT_EQ(changedDuringPause(i_Edited), 1);
    EXPECT_EQ(changedDuringPause(i_Removed), 1);

    endPause(u_Pause, i_Edited, false);
    endPause(u_Pause, i_Removed, false);
    EXPECT_TRUE(fun_WaitFor([&] {
        return serverContent("edited.txt") == "second, during the pause" && !serverFile("removed.txt") &&
               idle();
    }));
}

}  // namespace
