// A move put off by a busy database reaches the server as a move while the poller runs and the
// server echoes the device's own changes back: the echo changes nothing in the folder.

#include "remote/remote_fixture.h"

#include <QDir>

#include <thread>

#include "flow/owed_changes_fixture.h"

using namespace remote_test;

namespace {

using BusyMoveBothWays = RemoteFixture;

TEST_F(BusyMoveBothWays, MoveSortedWhileTheDatabaseIsBusyIsSentAsAMoveAndItsEchoChangesNothing) {
    dev().u_Session->met_StartRemoteSync();
    ASSERT_TRUE(dev().startWatcher());
    QDir().mkpath(dev().path("docs"));
    QDir().mkpath(dev().path("archive"));
    dev().write("docs/m.txt", "moved content");
    ASSERT_TRUE(fun_WaitFor([&] {
        const auto u_Record = dev().record("m.txt", "docs");
        return u_Server.met_GetFile("alice", "m.txt", "docs") && u_Record && u_Record->i_ServerFileId &&
               dev().idle();
    }));
    const auto u_File = dev().record("m.txt", "docs");
    const long long i_Id = *u_File->i_Id;

    // The move as the watcher records it, its "Renamed" row older than the sorting's own rename
    // window, as when the database stayed busy that long.
    dev().u_Session->met_StopWatcher();
    ASSERT_TRUE(QFile::rename(dev().path("docs/m.txt"), dev().path("archive/m.txt")));
    dev().u_Sync->u_FileRepo.met_UpdateNameAndMetadata(i_Id, "m.txt", QStringLiteral("archive"),
                                                       u_File->s_Hash, u_File->s_Type, u_File->i_SizeBytes,
                                                       u_File->d_LastModified, 0);
    dev().u_Sync->u_LogRepo.met_Insert(i_Id, QStringLiteral("Renamed"),
                                       dev().path("docs/m.txt") + " -> " + dev().path("archive/m.txt"));
    {
        Connection u_Conn(dev().s_Db);
        u_Conn.met_Execute(
            QStringLiteral("UPDATE tbl_FileLogs SET d_Timestamp = datetime(d_Timestamp, "
                           "'-30 seconds') WHERE s_Action = 'Renamed'"));
        u_Conn.met_Commit();
    }
    {
        test_support::PrintCapture u_Capture;
        flow::HeldDatabase u_Held(dev().s_Db);
        dev().u_Sync->met_AddFileToSyncQueue(i_Id);
        dev().u_Sync->met_SyncAllChanges();
        ASSERT_TRUE(fun_WaitFor(
            [&] { return u_Capture.met_Text().find("Error categorizing file ID") != std::string::npos; },
            std::chrono::seconds(20)));
    }
    ASSERT_TRUE(fun_WaitFor([&] {
        const auto u_Moved = u_Server.met_GetFile("alice", "m.txt", "archive");
        return u_Moved && u_Moved->a_Content == "moved content" &&
               !u_Server.met_GetFile("alice", "m.txt", "docs") && dev().idle();
    }));
    // A few poll cycles see the echo of that deletion and upload.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(dev().read("archive/m.txt"), "moved content");
    EXPECT_FALSE(dev().exists("docs/m.txt"));
    EXPECT_TRUE(dev().record("m.txt", "archive"));
}

}  // namespace
