// A download meets the user's own work on the same file: an edit the server lacks, an edit or
// a removal saved while the body is on its way, a folder pass under way, a download that fails,
// a save right after the file arrived. Each runs with the real watcher, sync service and poller
// against the fake server; a held download opens the window between "look" and "replace".

#include "remote/remote_fixture.h"
#include "support/request_gate.h"

#include <condition_variable>
#include <thread>

#include "core/offline_reconciler.h"

using namespace remote_test;

namespace {

using test_support::Gate;

class DownloadWindow : public RemoteFixture {
protected:
    void SetUp() override {
        RemoteFixture::SetUp();
        ASSERT_TRUE(dev().startWatcher());
    }
    void TearDown() override {
        if (u_Gate) u_Gate->met_Open();
        if (u_Poll.joinable()) u_Poll.join();
        RemoteFixture::TearDown();
    }

    std::shared_ptr<FileSystemWatchHandler> handler() {
        return dev().u_Session->met_GetWatcherManager()->u_Handler;
    }
    void waitReleased(const QString& s_Relative) {
        ASSERT_TRUE(fun_WaitFor([&] { return !handler()->met_IsIgnored(dev().path(s_Relative)); }));
    }
    // A file on the server that arrived here with the session's snapshot.
    std::int64_t syncedFile(const std::string& s_Name, const std::string& s_Content) {
        const auto i_Id = u_Server.met_AddFile("alice", s_Name, "", s_Content);
        dev().u_Remote->met_PollOnce();
        EXPECT_EQ(dev().read(QString::fromStdString(s_Name)), QByteArray::fromStdString(s_Content));
        waitReleased(QString::fromStdString(s_Name));
        return i_Id;
    }
    bool serverHolds(const std::string& s_Content) {
        for (const auto& u_File : u_Server.met_ListFiles("alice"))
            if (u_File.a_Content == s_Content) return true;
        return false;
    }
    QStringList conflictCopies(const QString& s_Pattern) {
        return QDir(dev().s_Root).entryList({s_Pattern}, QDir::Files);
    }
    bool settled() { return dev().idle() && !dev().u_Remote->b_SyncInProgress.load(); }
    // The next download waits at the server until the gate opens; the cycle runs on its own thread.
    void pollWithHeldDownload() {
        u_Gate = std::make_shared<Gate>();
        fake_quorvel::Fault u_Fault;
        u_Fault.u_Hold = [u_Gate = u_Gate] { u_Gate->met_Hold(); };
        u_Fault.i_Times = 1;
        u_Server.met_AddFault("/api/sync/download", u_Fault);
        u_Poll = std::thread([this] { dev().u_Remote->met_PollOnce(); });
        ASSERT_TRUE(u_Gate->met_Reached());
    }
    void finishHeldPoll() {
        u_Gate->met_Open();
        u_Poll.join();
    }
    // A change made while the folder watcher was stopped: nothing records it until a comparison.
    void saveWhileNothingWatches(const std::function<void()>& f_Change) {
        dev().u_Session->met_StopWatcher();
        f_Change();
        ASSERT_TRUE(dev().startWatcher());
    }

    std::shared_ptr<Gate> u_Gate;
    std::thread u_Poll;
};

// An edit the server lacks (saved while nothing watched), then a download of the server's
// newer version that fails: nothing at the path changes and no conflict copy is left. The next
// cycle tries the download again; then the edit is kept aside and uploaded, the server's
// version takes the file's place, and nothing is deleted.
TEST_F(DownloadWindow, AFailedDownloadOverAnUnsentEditChangesNothingAndIsTriedAgain) {
    syncedFile("other.txt", "stays");
    const auto i_Id = syncedFile("plan.txt", "v1");
    saveWhileNothingWatches([&] { dev().write("plan.txt", "my edit"); });
    u_Server.met_UpdateFile(i_Id, "v2 from the other device");
    fake_quorvel::Fault u_Fault = fake_quorvel::Fault::met_Status(500);
    u_Fault.i_Times = 1;
    u_Server.met_AddFault("/api/sync/download", u_Fault);
    dev().u_Remote->met_PollOnce();

    EXPECT_EQ(dev().read("plan.txt"), "my edit");
    EXPECT_TRUE(conflictCopies("plan (conflict *).txt").isEmpty());

    dev().u_Remote->met_PollOnce();
    EXPECT_EQ(dev().read("plan.txt"), "v2 from the other device");
    const QStringList a_Copies = conflictCopies("plan (conflict *).txt");
    ASSERT_EQ(a_Copies.size(), 1);
    EXPECT_EQ(dev().read(a_Copies[0]), "my edit");
    ASSERT_TRUE(fun_WaitFor([&] { return serverHolds("my edit"); }, std::chrono::seconds(20)));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    ASSERT_TRUE(u_Server.met_GetFileById(i_Id));
    EXPECT_EQ(u_Server.met_GetFileById(i_Id)->a_Content, "v2 from the other device");
    EXPECT_TRUE(u_Server.met_RequestsTo("/api/files/delete").empty());
}

// A folder pass runs while the poller writes a file whose record has no file at its path yet:
// the pass takes nothing for deleted, and the server's copy survives.
TEST_F(DownloadWindow, AFolderPassDuringADownloadTakesNothingForDeleted) {
    syncedFile("other.txt", "stays");
    const auto i_Id = syncedFile("plan.txt", "v1");
    saveWhileNothingWatches([&] { ASSERT_TRUE(QFile::remove(dev().path("plan.txt"))); });
    u_Server.met_UpdateFile(i_Id, "v2 from the other device");
    pollWithHeldDownload();
    {
        test_support::PrintCapture u_Capture;
        dev().u_Sync->met_RequestFolderPass();
        ASSERT_TRUE(fun_WaitFor([&] {
            return u_Capture.met_Text().find("Reconciliation summary") != std::string::npos && dev().idle();
        }));
    }
    EXPECT_TRUE(u_Server.met_RequestsTo("/api/files/delete").empty());
    finishHeldPoll();

    EXPECT_EQ(dev().read("plan.txt"), "v2 from the other device");
    ASSERT_TRUE(u_Server.met_GetFileById(i_Id));
    EXPECT_EQ(u_Server.met_GetFileById(i_Id)->a_Content, "v2 from the other device");
    const auto u_Record = dev().record("plan.txt");
    ASSERT_TRUE(u_Record);
    EXPECT_EQ(u_Record->b_Deleted, 0);
}

// The user saves the file while the server's newer version downloads: the edit is kept (a
// conflict copy) and reaches the server; the server's version takes the file's place.
TEST_F(DownloadWindow, AnEditSavedDuringTheDownloadIsKeptAndUploaded) {
    const auto i_Id = syncedFile("plan.txt", "v1");
    u_Server.met_UpdateFile(i_Id, "v2 from the other device");
    pollWithHeldDownload();
    dev().write("plan.txt", "my edit");
    finishHeldPoll();

    EXPECT_EQ(dev().read("plan.txt"), "v2 from the other device");
    const QStringList a_Copies = conflictCopies("plan (conflict *).txt");
    ASSERT_EQ(a_Copies.size(), 1);
    EXPECT_EQ(dev().read(a_Copies[0]), "my edit");
    ASSERT_TRUE(fun_WaitFor([&] { return serverHolds("my edit"); }, std::chrono::seconds(20)));
    EXPECT_EQ(u_Server.met_GetFileById(i_Id)->a_Content, "v2 from the other device");
}

// The user removes the file while the server's older change downloads: the removal stands
// and goes to the server, as a local change that is newer does.
TEST_F(DownloadWindow, ARemovalMadeDuringTheDownloadStands) {
    syncedFile("other.txt", "stays");
    const auto i_Id = syncedFile("plan.txt", "v1");
    u_Server.met_UpdateFile(i_Id, "v2 from the other device");
    pollWithHeldDownload();
    ASSERT_TRUE(QFile::remove(dev().path("plan.txt")));
    finishHeldPoll();

    EXPECT_FALSE(dev().exists("plan.txt"));
    ASSERT_TRUE(fun_WaitFor([&] { return !u_Server.met_GetFileById(i_Id); }, std::chrono::seconds(20)));
    EXPECT_FALSE(dev().exists("plan.txt"));
    const auto u_Record = dev().record("plan.txt");
    ASSERT_TRUE(u_Record);
    EXPECT_NE(u_Record->b_Deleted, 0);
}

// A folder comparison records an edit (its hash and a "Modified" row) before any upload: that
// content is not on the server, so the server's next version keeps it as a conflict copy.
TEST_F(DownloadWindow, AnEditRecordedByAComparisonIsNotTakenForKnown) {
    const auto i_Id = syncedFile("plan.txt", "v1");
    dev().u_Session->met_StopWatcher();
    dev().write("plan.txt", "my edit");
    ASSERT_TRUE(OfflineReconciler(dev().s_Db, dev().s_Root).met_PerformReconciliation().success);
    ASSERT_EQ(dev().record("plan.txt")->s_Hash.value_or(QString()), QString::fromStdString(md5("my edit")));
    u_Server.met_UpdateFile(i_Id, "v2 from the other device");
    dev().u_Remote->met_PollOnce();

    EXPECT_EQ(dev().read("plan.txt"), "v2 from the other device");
    const QStringList a_Copies = conflictCopies("plan (conflict *).txt");
    ASSERT_EQ(a_Copies.size(), 1);
    EXPECT_EQ(dev().read(a_Copies[0]), "my edit");
}

// A new file whose download fails arrives with a later cycle: the feed mark waits before its
// event, and the repeated failure is reported once.
TEST_F(DownloadWindow, AFailedDownloadIsTriedAgainAndReportedOnce) {
    syncedFile("first.txt", "one");
    const auto s_Mark = dev().mark();
    ASSERT_TRUE(s_Mark);
    u_Server.met_AddFile("alice", "new.txt", "", "arrives late");
    fake_quorvel::Fault u_Fault = fake_quorvel::Fault::met_Status(500, std::string("Internal error"));
    u_Fault.i_Times = 2;
    u_Server.met_AddFault("/api/sync/download", u_Fault);
    std::vector<std::string> a_Lines;
    {
        test_support::PrintCapture u_Capture;
        dev().u_Remote->met_PollOnce();
        EXPECT_EQ(dev().mark(), s_Mark);
        dev().u_Remote->met_PollOnce();
        EXPECT_EQ(dev().mark(), s_Mark);
        EXPECT_FALSE(dev().exists("new.txt"));
        dev().u_Remote->met_PollOnce();
        a_Lines = u_Capture.met_Lines();
    }
    EXPECT_EQ(dev().read("new.txt"), "arrives late");
    EXPECT_NE(dev().mark(), s_Mark);
    int i_Reported = 0;
    for (const std::string& s_Line : a_Lines)
        if (s_Line.find("Download failed for new.txt") != std::string::npos) ++i_Reported;
    EXPECT_EQ(i_Reported, 1);
    // The events applied once are not applied again while the mark waited.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), 1u + 3u);
}

// The server reports this device's own uploads back (the fake server's default). A second save
// made while its upload runs is neither moved aside nor overwritten by the echo of the first.
TEST_F(DownloadWindow, TheEchoOfAnOwnUploadChangesNothing) {
    const auto i_Id = syncedFile("plan.txt", "v0");
    dev().write("plan.txt", "v1");
    ASSERT_TRUE(fun_WaitFor([&] { return u_Server.met_GetFileById(i_Id)->a_Content == "v1"; }));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));

    u_Gate = std::make_shared<Gate>();
    fake_quorvel::Fault u_Fault;
    u_Fault.u_Hold = [u_Gate = u_Gate] { u_Gate->met_Hold(); };
    u_Fault.i_Times = 1;
    u_Server.met_AddFault("/api/files/upload", u_Fault);
    dev().write("plan.txt", "v2");
    ASSERT_TRUE(u_Gate->met_Reached());
    std::atomic<bool> b_Polled{false};
    u_Poll = std::thread([&] {
        dev().u_Remote->met_PollOnce();  // the echo of v1 arrives while v2 goes up
        b_Polled = true;
    });
    EXPECT_TRUE(fun_WaitFor([&] { return b_Polled.load(); }));
    EXPECT_EQ(dev().read("plan.txt"), "v2");
    u_Gate->met_Open();
    u_Poll.join();
    ASSERT_TRUE(fun_WaitFor([&] { return u_Server.met_GetFileById(i_Id)->a_Content == "v2"; }));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    dev().u_Remote->met_PollOnce();  // the echo of v2
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));

    EXPECT_EQ(dev().read("plan.txt"), "v2");
    EXPECT_EQ(u_Server.met_GetFileById(i_Id)->a_Content, "v2");
    EXPECT_TRUE(conflictCopies("plan (conflict *).txt").isEmpty());
    // Only the first copy came down; every echo since left the folder alone.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), 1u);
}

// A file made here and renamed before the next poll: the echoes of its creation and of its
// rename leave one file, at the new name, on both sides.
TEST_F(DownloadWindow, TheEchoOfACreationRenamedSinceBringsNothingBack) {
    syncedFile("other.txt", "stays");
    dev().write("draft.txt", "my new file");
    ASSERT_TRUE(fun_WaitFor([&] { return u_Server.met_GetFile("alice", "draft.txt", "").has_value(); }));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    ASSERT_TRUE(QFile::rename(dev().path("draft.txt"), dev().path("final.txt")));
    ASSERT_TRUE(fun_WaitFor([&] {
        return u_Server.met_GetFile("alice", "final.txt", "") &&
               !u_Server.met_GetFile("alice", "draft.txt", "");
    }));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    dev().u_Remote->met_PollOnce();
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    dev().u_Remote->met_PollOnce();
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));

    EXPECT_FALSE(dev().exists("draft.txt"));
    EXPECT_EQ(dev().read("final.txt"), "my new file");
    EXPECT_FALSE(u_Server.met_GetFile("alice", "draft.txt", ""));
    ASSERT_TRUE(u_Server.met_GetFile("alice", "final.txt", ""));
    EXPECT_EQ(u_Server.met_ListFiles("alice").size(), 2u);
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), 1u);
}

// A downloaded file whose attributes change later (the watcher hears a modification) is not
// sent back: its content is what came down. A real edit afterwards still goes up.
TEST_F(DownloadWindow, ADownloadedFileIsNotReportedBackAsALocalChange) {
    const auto i_Id = syncedFile("plan.txt", "from the other device");
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    const size_t i_Uploads = u_Server.met_RequestsTo("/api/files/upload").size();
    {
        test_support::PrintCapture u_Capture;
        ASSERT_TRUE(QFile::setPermissions(dev().path("plan.txt"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        const std::string s_Heard = dev().path("plan.txt").toStdString();
        ASSERT_TRUE(fun_WaitFor([&] {
            const std::string s_Text = u_Capture.met_Text();
            return s_Text.find("Modified: " + s_Heard) != std::string::npos ||
                   s_Text.find("Skipping Modified event for file as downloaded: " + s_Heard) !=
                       std::string::npos;
        }));
    }
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    EXPECT_EQ(u_Server.met_RequestsTo("/api/files/upload").size(), i_Uploads);

    dev().write("plan.txt", "my later edit");
    ASSERT_TRUE(fun_WaitFor([&] { return u_Server.met_GetFileById(i_Id)->a_Content == "my later edit"; }));
}

// A file arrives and the user saves it a moment later, while its path is still in the ignore
// set: the release compares the file with what was written and hands the save to the watcher.
TEST_F(RemoteFixture, AnEditSavedRightAfterADownloadIsUploaded) {
    RemoteSyncTiming u_Timing = fastRemoteTiming();
    u_Timing.u_Release.f_DownloadGrace = 3.0;  // a window wide enough to save in
    u_Device = std::make_unique<Device>(u_Server, flow::fastTiming(), u_Timing);
    ASSERT_TRUE(dev().startWatcher());
    const auto i_Id = u_Server.met_AddFile("alice", "note.txt", "", "from the other device");
    dev().u_Remote->met_PollOnce();
    ASSERT_EQ(dev().read("note.txt"), "from the other device");
    dev().write("note.txt", "my edit right after");
    ASSERT_TRUE(dev().u_Session->met_GetWatcherManager()->u_Handler->met_IsIgnored(dev().path("note.txt")));

    ASSERT_TRUE(
        fun_WaitFor([&] { return u_Server.met_GetFileById(i_Id)->a_Content == "my edit right after"; },
                    std::chrono::seconds(20)));
    EXPECT_EQ(dev().read("note.txt"), "my edit right after");
}

}  // namespace
