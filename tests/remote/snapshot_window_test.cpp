// What the snapshot pass sees may be older than the folder: a file uploaded while the
// server's list was on its way, and a file deleted here while the program was stopped but
// changed on the server meanwhile. Neither costs the user a version.

#include "remote/remote_fixture.h"

using namespace remote_test;
using fake_quorvel::Fault;

namespace {

TEST_F(RemoteFixture, AFileUploadedWhileTheServersListIsOnItsWayStaysInTheFolder) {
    // This server does not report a device's own uploads back to it.
    u_Server.met_SetEchoOwnChanges(false);
    u_Server.met_AddFile("alice", "kept.txt", "", "kept");
    ASSERT_TRUE(dev().startWatcher());
    dev().u_Remote->met_PollOnce();  // the first pass stores a mark
    ASSERT_TRUE(dev().mark());

    // The next session's list is made before new.txt reaches the server, and arrives after.
    Fault u_Hold;
    u_Hold.i_Times = 1;
    u_Hold.f_BeforeSend = [&] {
        dev().write("new.txt", "made during the snapshot");
        fun_WaitFor([&] {
            const auto u_Rec = dev().record("new.txt");
            return u_Rec && test_support::fun_LogRowCount(dev().s_Db, *u_Rec->i_Id, "Synchronized") > 0;
        });
    };
    u_Server.met_AddFault("/api/sync/snapshot", u_Hold);
    dev().u_Remote->b_DidInitialSync.store(false);
    dev().u_Remote->met_PollOnce();

    const auto u_Rec = dev().record("new.txt");
    ASSERT_TRUE(u_Rec);
    ASSERT_GT(test_support::fun_LogRowCount(dev().s_Db, *u_Rec->i_Id, "Synchronized"), 0);
    EXPECT_EQ(dev().read("new.txt"), "made during the snapshot");
    EXPECT_EQ(u_Rec->b_Deleted, 0);
    EXPECT_EQ(dev().logRows(*u_Rec->i_Id, "Restored", "Deleted by remote sync"), 0);
    ASSERT_TRUE(u_Server.met_GetFile("alice", "new.txt", ""));
    EXPECT_EQ(u_Server.met_GetFile("alice", "new.txt", "")->a_Content, "made during the snapshot");
}

TEST_F(RemoteFixture, AFileDeletedHereWhileStoppedAndChangedThereComesBackInsteadOfBeingDeleted) {
    const auto i_Edited = u_Server.met_AddFile("alice", "plan.txt", "", "v1");
    const auto i_Unchanged = u_Server.met_AddFile("alice", "old.txt", "", "old");
    u_Server.met_AddFile("alice", "stays.txt", "", "stays");  // the folder is not taken for unplugged
    dev().u_Remote->met_PollOnce();                           // the last session: both arrive
    ASSERT_EQ(dev().read("plan.txt"), "v1");

    // While the program is stopped: both are deleted here, and plan.txt is edited elsewhere.
    ASSERT_TRUE(QFile::remove(dev().path("plan.txt")));
    ASSERT_TRUE(QFile::remove(dev().path("old.txt")));
    ASSERT_TRUE(u_Server.met_UpdateFile(i_Edited, "v2 from the other device"));

    // The next session: the snapshot, then the comparison after the login.
    ASSERT_TRUE(dev().startWatcher());
    dev().u_Remote->met_Start();
    dev().u_Auth->met_PerformPostLoginReconciliation(dev().u_Hub, dev().u_Sync, dev().u_Remote, 0.2);
    ASSERT_TRUE(dev().u_Remote->met_WaitForInitialSync(20));
    // The deletion of the file nobody changed reaches the server, as before.
    ASSERT_TRUE(fun_WaitFor([&] { return !u_Server.met_GetFileById(i_Unchanged); }));
    ASSERT_TRUE(fun_WaitFor([&] { return dev().idle() && !dev().u_Remote->b_SyncInProgress.load(); }));
    // The other device's edit is on both sides.
    EXPECT_EQ(dev().read("plan.txt"), "v2 from the other device");
    const auto u_OnServer = u_Server.met_GetFileById(i_Edited);
    ASSERT_TRUE(u_OnServer);
    EXPECT_EQ(u_OnServer->a_Content, "v2 from the other device");
    EXPECT_EQ(dev().record("plan.txt")->b_Deleted, 0);
    EXPECT_FALSE(dev().exists("old.txt"));
    EXPECT_EQ(dev().read("stays.txt"), "stays");
}

}  // namespace
