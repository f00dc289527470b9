// A paused file's change reaches the server when the pause ends while the poller runs and the
// server echoes the device's own uploads back: the echo changes nothing in the folder.

#include "remote/remote_fixture.h"

#include <QDir>

#include <thread>

#include "services/pause_manager.h"
#include "services/post_login.h"
#include "utils/hash.h"

using namespace remote_test;

namespace {

using PauseEndBothWays = RemoteFixture;

TEST_F(PauseEndBothWays, EditFoundAtLoginIsSentWhenThePauseEndsAndItsEchoChangesNothing) {
    dev().u_Session->met_StartRemoteSync();
    ASSERT_TRUE(dev().startWatcher());
    dev().write("doc.txt", "first");
    // Uploaded, and its echo seen by the poller (which links the record to the server's copy).
    ASSERT_TRUE(fun_WaitFor([&] {
        const auto u_Record = dev().record("doc.txt");
        return u_Server.met_GetFile("alice", "doc.txt", "") && u_Record && u_Record->i_ServerFileId &&
               dev().idle();
    }));
    const long long i_Id = *dev().record("doc.txt")->i_Id;
    const auto u_Pause = dev().u_Session->met_GetPauseManager();
    ASSERT_TRUE(u_Pause);
    ASSERT_TRUE(u_Pause->met_SetPause(i_Id, fun_FormatStored(fun_NowLocal().met_AddSeconds(600)), 10));

    // The program is closed (nothing watches) while the file is edited; the next login's
    // comparison finds the edit and keeps it for the pause's end.
    dev().u_Session->met_StopWatcher();
    dev().write("doc.txt", "second, edited while closed");
    ASSERT_TRUE(fun_PerformOfflineReconciliation(dev().u_Hub, dev().u_Sync).success);
    EXPECT_EQ(dev().record("doc.txt")->b_ChangedDuringPause, 1);

    EXPECT_TRUE(u_Pause->met_ResumeByUser(i_Id).queued);
    ASSERT_TRUE(fun_WaitFor([&] {
        const auto u_File = u_Server.met_GetFile("alice", "doc.txt", "");
        return u_File && u_File->a_Content == "second, edited while closed" && dev().idle();
    }));
    // A few poll cycles see the echo of that upload.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(dev().read("doc.txt"), "second, edited while closed");
    EXPECT_EQ(QDir(dev().s_Root).entryList(QDir::Files), QStringList{QStringLiteral("doc.txt")});
    EXPECT_EQ(dev().record("doc.txt")->s_Hash, fun_FileMd5(dev().path("doc.txt")));
}

}  // namespace
