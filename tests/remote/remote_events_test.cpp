// The change feed: each kind of event applied to the folder and the records.

#include "remote/remote_fixture.h"

#include <atomic>
#include <fstream>

using namespace remote_test;
using fake_quorvel::Fault;

namespace {

class ChangeFeed : public RemoteFixture {
protected:
    void SetUp() override {
        RemoteFixture::SetUp();
        ASSERT_TRUE(dev().startWatcher());
        dev().u_Remote->met_PollOnce();  // the session-start snapshot
        ASSERT_TRUE(dev().mark());
    }
    void cycle() { dev().u_Remote->met_PollOnce(); }
};

TEST_F(ChangeFeed, ServerChangesArriveAsSuch) {
    const auto i_Id = u_Server.met_AddFile("alice", "notes.txt", "", "one");
    cycle();
    EXPECT_EQ(dev().read("notes.txt"), "one");
    const long long i_Local = *dev().record("notes.txt")->i_Id;
    EXPECT_EQ(dev().logRows(i_Local, "Restored", "Downloaded from server"), 1);

    u_Server.met_UpdateFile(i_Id, "two");
    cycle();
    EXPECT_EQ(dev().read("notes.txt"), "two");
    EXPECT_EQ(dev().logRows(i_Local, "Restored", "Updated from server"), 1);

    u_Server.met_RenameFile(i_Id, "moved.txt", "archive/2024");
    cycle();
    EXPECT_FALSE(dev().exists("notes.txt"));
    EXPECT_EQ(dev().read("archive/2024/moved.txt"), "two");
    EXPECT_EQ(dev().record("moved.txt", "archive/2024")->i_Id, i_Local);
    EXPECT_EQ(dev().logRows(i_Local, "Restored", "Renamed by remote sync: notes.txt -> moved.txt"), 1);

    u_Server.met_DeleteFile(i_Id);
    cycle();
    EXPECT_FALSE(dev().exists("archive/2024/moved.txt"));
    EXPECT_EQ(dev().u_Sync->u_FileRepo.met_GetById(i_Local)->b_Deleted, 1);
    EXPECT_EQ(dev().logRows(i_Local, "Restored", "Deleted by remote sync from server"), 1);

    // None of it comes back to the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(fun_WaitFor([&] { return dev().idle(); }));
    EXPECT_EQ(u_Server.met_RequestsTo("/api/files/upload").size(), 0u);
    EXPECT_EQ(u_Server.met_RequestsTo("/api/files/delete").size(), 0u);
    EXPECT_EQ(u_Server.met_RequestsTo("/api/files/rename").size(), 0u);
    EXPECT_GE(dev().i_Refreshes.load(), 4);
}

// An edit and then the file's deletion in one reply: the edit can no longer be downloaded, and
// that failure does not hold the mark.
TEST_F(ChangeFeed, AnEditDeletedLaterInTheSameReplyDoesNotHoldTheMark) {
    const auto i_Id = u_Server.met_AddFile("alice", "short-lived.txt", "", "one");
    cycle();
    ASSERT_EQ(dev().read("short-lived.txt"), "one");
    ASSERT_TRUE(u_Server.met_UpdateFile(i_Id, "two"));
    ASSERT_TRUE(u_Server.met_DeleteFile(i_Id));
    const QString s_Mark = *dev().mark();
    cycle();
    EXPECT_FALSE(dev().exists("short-lived.txt"));
    EXPECT_NE(dev().mark(), s_Mark);
    test_support::PrintCapture u_Lines;
    cycle();
    EXPECT_NE(u_Lines.met_Text().find("[RemoteSync] No new changes"), std::string::npos)
        << u_Lines.met_Text();
}

TEST_F(ChangeFeed, AFeedWithoutServerTimeAppliesItsEventsAndKeepsTheMark) {
    const QString s_Mark = *dev().mark();
    const auto i_Id = u_Server.met_AddFile("alice", "x.txt", "", "payload", false);
    u_Server.met_AddFault(
        "/api/sync/changes",
        Fault::met_RawBody(200,
                           R"({"success": true, "events": [{"event_type": "create", "file_id": )" +
                               std::to_string(i_Id) +
                               R"(, "file_name": "x.txt", "file_path": null, "file_hash": ")" +
                               md5("payload") + R"("}, {"event_type": "move", "file_id": 5}]})",
                           "application/json"));
    test_support::PrintCapture u_Lines;
    cycle();
    EXPECT_EQ(dev().read("x.txt"), "payload");
    EXPECT_EQ(dev().mark(), s_Mark);
    EXPECT_NE(u_Lines.met_Text().find("[RemoteSync] Unknown event type: move"), std::string::npos);
}

TEST_F(ChangeFeed, ADeleteEventNeverTakesAFileThatNeverReachedTheServer) {
    // A local file of the same name the server never had from us (its upload is still owed).
    dev().write("report.txt", "draft");
    ASSERT_TRUE(fun_WaitFor([&] { return dev().record("report.txt").has_value(); }));
    dev().u_Sync->met_CancelAllSynchronizations();  // keep it from uploading meanwhile
    const auto i_Other = u_Server.met_AddFile("alice", "report.txt", "", "theirs", false);
    u_Server.met_AddFault(
        "/api/sync/changes",
        Fault::met_RawBody(
            200,
            R"({"success": true, "events": [{"event_type": "delete", "file_id": )" + std::to_string(i_Other) +
                R"(, "file_name": "report.txt", "file_path": ""}], "server_time": "2099-01-01 00:00:00"})",
            "application/json"));
    cycle();
    EXPECT_EQ(dev().read("report.txt"), "draft");
    EXPECT_EQ(dev().record("report.txt")->b_Deleted, 0);
}

TEST_F(ChangeFeed, ADownloadOverUnsentLocalContentKeepsItAsAConflictCopy) {
    const auto i_Id = u_Server.met_AddFile("alice", "plan.txt", "", "server v1");
    cycle();
    ASSERT_EQ(dev().read("plan.txt"), "server v1");
    // The download's ignore entry has gone: the edit below is the user's, not the download's echo.
    const auto u_Watcher = dev().u_Session->met_GetWatcherManager();
    ASSERT_TRUE(u_Watcher && u_Watcher->u_Handler);
    ASSERT_TRUE(fun_WaitFor([&] { return !u_Watcher->u_Handler->met_IsIgnored(dev().path("plan.txt")); }));
    // The user edits while an older server version is on its way.
    dev().u_Sync->met_CancelAllSynchronizations();  // the edit is not uploaded before the event lands
    dev().write("plan.txt", "my edit");
    ASSERT_TRUE(fun_WaitFor([&] { return dev().record("plan.txt")->s_Hash == C_s_PlaceholderHash; }));
    u_Server.met_UpdateFile(i_Id, "server v2");
    cycle();
    EXPECT_EQ(dev().read("plan.txt"), "server v2");
    const QStringList a_Copies = QDir(dev().s_Root).entryList({"plan (conflict *).txt"}, QDir::Files);
    ASSERT_EQ(a_Copies.size(), 1);
    EXPECT_EQ(dev().read(a_Copies[0]), "my edit");
}

}  // namespace

namespace {

long threadCount() {
    std::ifstream u_In("/proc/self/status");
    std::string s_Line;
    while (std::getline(u_In, s_Line))
        if (s_Line.rfind("Threads:", 0) == 0) return std::stol(s_Line.substr(8));
    return -1;
}

#ifdef __SANITIZE_THREAD__
// ThreadSanitizer starts a thread of its own when the program starts its first one.
constexpr long C_i_SanitizerThreads = 1;
#else
constexpr long C_i_SanitizerThreads = 0;
#endif

TEST(IgnoreRelease, KeepsEachDelayAndServesThousandsWithOneThread) {
    test_support::TempHome u_Home;
    // In memory where the system has a folder for it: a write to a loaded disk can stall for
    // longer than the watch's checks, and the busy file would then hold still.
    QTemporaryDir u_Memory(QStringLiteral("/dev/shm/quorvel-release-XXXXXX"));
    test_support::TempDir u_Disk;
    const QString s_Folder = u_Memory.isValid() ? u_Memory.path() : u_Disk.met_Path();
    auto u_Handler = std::make_shared<FileSystemWatchHandler>(u_Home.met_CreateDatabase());
    IgnoreReleaser u_Releaser(IgnoreReleaseTiming{0.3, 0.15, 3, 1.0, 0.3});

    const QString s_Steady = s_Folder + QStringLiteral("/steady.txt");
    const QString s_Busy = s_Folder + QStringLiteral("/busy.txt");
    test_support::fun_WriteFile(s_Steady, "x");
    test_support::fun_WriteFile(s_Busy, "x");
    const long i_Before = threadCount();
    const auto d_Start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
    };
    std::vector<QString> a_Plain;
    for (int i = 0; i < 2000; ++i) {
        a_Plain.push_back(s_Folder + QStringLiteral("/gone%1.txt").arg(i));
        u_Handler->met_AddIgnoredPath(a_Plain.back());
        u_Releaser.met_ReleaseAfterDelay(u_Handler, a_Plain.back());
    }
    for (const QString& s : {s_Steady, s_Busy}) {
        u_Handler->met_AddIgnoredPath(s);
        u_Releaser.met_ReleaseAfterStable(u_Handler, s);
    }
    EXPECT_LE(threadCount(), i_Before + 1 + C_i_SanitizerThreads);

    // A file that keeps changing is watched until the watch's limit. It is written without a
    // pause until it is let go, so that two checks of it can agree only if this thread got no
    // time at all for two check intervals.
    std::atomic<bool> b_StopWriting{false};
    std::thread u_Writer([&] {
        for (int i = 0; !b_StopWriting; ++i)
            test_support::fun_WriteFile(s_Busy, QByteArray(i % 4096 + 2, 'y'));
    });
    struct StopAndJoin {
        std::atomic<bool>& b_Stop;
        std::thread& u_Thread;
        ~StopAndJoin() {
            b_Stop = true;
            u_Thread.join();
        }
    } u_StopWriter{b_StopWriting, u_Writer};
    // Seen released only after its delay (a poll sees a release late, never early).
    ASSERT_TRUE(
        fun_WaitFor([&] { return !u_Handler->met_IsIgnored(a_Plain.front()); }, std::chrono::seconds(5)));
    EXPECT_GE(elapsed(), 0.3);
    ASSERT_TRUE(
        fun_WaitFor([&] { return !u_Handler->met_IsIgnored(a_Plain.back()); }, std::chrono::seconds(5)));
    // Steady: three equal checks then the grace; busy: the 1.0 s watch, then the grace.
    ASSERT_TRUE(fun_WaitFor([&] { return !u_Handler->met_IsIgnored(s_Steady); }, std::chrono::seconds(5)));
    EXPECT_GE(elapsed(), 0.45);
    ASSERT_TRUE(fun_WaitFor([&] { return !u_Handler->met_IsIgnored(s_Busy); }, std::chrono::seconds(5)));
    EXPECT_GE(elapsed(), 1.3);
    EXPECT_TRUE(fun_WaitFor([&] { return u_Releaser.met_PendingCount() == 0; }));
}

}  // namespace
