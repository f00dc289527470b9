// Two devices on one account, and the first sync into a folder that already holds files.

#include "remote/remote_fixture.h"

#include "services/post_login.h"

using namespace remote_test;

namespace {

// Puts a second device on the fixture's account, with watcher and poller running on both, so a
// change in one folder can reach the other only through the server. The base set-up has to come
// first, because the second device logs in to the server it starts.
class TwoDevices : public RemoteFixture {
protected:
    void SetUp() override {
        RemoteFixture::SetUp();
        // This server does not report a device's own changes back to it.
        u_Server.met_SetEchoOwnChanges(false);
        u_Other = fastDevice(u_Server);
        // Both first snapshots are complete before a test writes anything, so its changes travel
        // as later changes and not as part of a first sync.
        for (Device* p : {&dev(), u_Other.get()}) {
            ASSERT_TRUE(p->startWatcher());
            p->u_Remote->met_Start();
            ASSERT_TRUE(p->u_Remote->met_WaitForInitialSync(10));
        }
    }
    void TearDown() override {
        u_Other.reset();  // made last, its home goes first
        RemoteFixture::TearDown();
    }
    // Reads four flags one after another, so a true result holds only for that moment; the test
    // looks again after a quiet period.
    bool settled() {
        return dev().idle() && u_Other->idle() && !dev().u_Remote->b_SyncInProgress.load() &&
               !u_Other->u_Remote->b_SyncInProgress.load();
    }
    std::unique_ptr<Device> u_Other;
};

// Each step waits until B shows the result before A makes the next change, so that no two steps
// merge into one.
TEST_F(TwoDevices, ChangesInOneFolderArriveAsSuchInTheOther) {
    Device& a = dev();
    Device& b = *u_Other;
    // Made on A alone and ahead of time, so the later move is a plain rename into an existing
    // folder.
    QDir().mkpath(a.path("archive"));
    a.write("doc.txt", "first");
    ASSERT_TRUE(fun_WaitFor([&] { return b.read("doc.txt") == "first"; }, std::chrono::seconds(20)));

    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // past the watcher's creation grace
    a.write("doc.txt", "second");
    ASSERT_TRUE(fun_WaitFor([&] { return b.read("doc.txt") == "second"; }, std::chrono::seconds(20)));

    ASSERT_TRUE(QFile::rename(a.path("doc.txt"), a.path("renamed.txt")));
    // Both conditions are needed: the new name alone would also be true of a copy that left the
    // old file behind.
    ASSERT_TRUE(fun_WaitFor([&] { return b.exists("renamed.txt") && !b.exists("doc.txt"); },
                            std::chrono::seconds(20)));
    EXPECT_EQ(b.read("renamed.txt"), "second");

    ASSERT_TRUE(QFile::rename(a.path("renamed.txt"), a.path("archive/renamed.txt")));
    ASSERT_TRUE(fun_WaitFor([&] { return b.exists("archive/renamed.txt") && !b.exists("renamed.txt"); },
                            std::chrono::seconds(20)));

    ASSERT_TRUE(QFile::remove(a.path("archive/renamed.txt")));
    ASSERT_TRUE(fun_WaitFor([&] { return !b.exists("archive/renamed.txt"); }, std::chrono::seconds(20)));

    // Let both sides run a few more cycles: nothing echoes.
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    const size_t i_Uploads = u_Server.met_RequestsTo("/api/files/upload").size();
    const size_t i_Downloads = u_Server.met_RequestsTo("/api/sync/download").size();
    // With a poll interval of 0.3 s, two seconds leave room for about six cycles on each device.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(settled());
    EXPECT_EQ(u_Server.met_RequestsTo("/api/files/upload").size(), i_Uploads);
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), i_Downloads);
    EXPECT_TRUE(u_Server.met_ListFiles("alice").empty());
    EXPECT_TRUE(b.u_Sync->u_FileRepo.met_GetAllActiveFiles().empty());
    // The creation, the change and the move's new copy went up from A, and came down to B; B sent nothing.
    EXPECT_EQ(i_Uploads, 3u);
    // "first", "second" and the moved copy make three; the rename in place costs no transfer.
    EXPECT_EQ(i_Downloads, 3u);
}

// The local content survives under a conflict name, while the server's version takes the original
// name.
TEST_F(RemoteFixture, FirstSyncIntoAFolderWithFilesKeepsTheLocalCopy) {
    u_Server.met_AddFile("alice", "same.txt", "", "server content");
    u_Server.met_AddFile("alice", "only-server.txt", "", "from server");
    dev().write("same.txt", "local content");
    dev().write("only-local.txt", "from here");
    ASSERT_TRUE(dev().startWatcher());
    dev().u_Remote->met_Start();
    // The poller must already be running: the reconciliation waits for its first snapshot pass,
    // but goes ahead at once when there is no poller running.
    dev().u_Auth->met_PerformPostLoginReconciliation(dev().u_Hub, dev().u_Sync, dev().u_Remote, 0.2);
    auto serverHas = [&](const std::string& s_Name, const std::string& s_Content) {
        const auto u_File = u_Server.met_GetFile("alice", s_Name, "");
        return u_File && u_File->a_Content == s_Content;
    };
    ASSERT_TRUE(fun_WaitFor(
        [&] {
            const auto a_Copies = QDir(dev().s_Root).entryList({"same (conflict *).txt"}, QDir::Files);
            // The size check comes first and guards the index into the list.
            return a_Copies.size() == 1 && serverHas(a_Copies[0].toStdString(), "local content") &&
                   serverHas("only-local.txt", "from here");
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(dev().read("same.txt"), "server content");
    EXPECT_EQ(dev().read("only-server.txt"), "from server");
    EXPECT_TRUE(serverHas("same.txt", "server content"));
}

TEST_F(RemoteFixture, ALocalEditMadeWhileAnOlderServerVersionArrivesSurvivesAndIsUploaded) {
    const auto i_Id = u_Server.met_AddFile("alice", "plan.txt", "", "v1");
    ASSERT_TRUE(dev().startWatcher());
    dev().u_Remote->met_PollOnce();  // snapshot: v1 arrives
    ASSERT_EQ(dev().read("plan.txt"), "v1");
    // Leaves time for the ignore entry of v1's download to go, so the watcher takes the next write
    // for the user's edit and not for the download's echo.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // The server's v2 is on its way (the next cycle) while the user saves an edit.
    u_Server.met_UpdateFile(i_Id, "v2");
    {
        // The sync queue is guarded by this lock, so the edit is recorded but not sent while the
        // block lasts.
        std::lock_guard<std::mutex> u_HoldUploads(dev().u_Sync->u_SyncLock);
        dev().write("plan.txt", "my edit");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watcher records the edit
    }
    dev().u_Remote->met_PollOnce();
    ASSERT_TRUE(fun_WaitFor(
        [&] {
            // Upload and poll may finish in either order once the lock is free, so the edit is
            // accepted under whatever name it reached the server.
            for (const auto& u_File : u_Server.met_ListFiles("alice"))
                if (u_File.a_Content == "my edit") return true;
            return false;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(u_Server.met_GetFile("alice", "plan.txt", ""));
}

}  // namespace
