// Changes that must survive the windows between events, runs and server calls: each scenario
// opens its window on purpose with a slow or failing server.

#include "flow/engine_fixture.h"
#include "support/queue_probe.h"

#include <QFile>

#include <sqlite3.h>

#include <filesystem>

#include "core/fs_watcher.h"
#include "core/offline_reconciler.h"
#include "core/placeholder_hash.h"
#include "services/pause_manager.h"

using namespace flow;
using fake_quorvel::Fault;

namespace {

class KeptChanges : public EngineFixture {
protected:
    // Starts an upload that the server holds for a while, so that a run is busy meanwhile.
    void holdARun(std::chrono::milliseconds u_For) {
        Fault u_Slow;
        u_Slow.u_Delay = u_For;
        u_Slow.i_Times = 1;
        u_Server.met_AddFault("/api/files/upload", u_Slow);
        const size_t i_Before = requests("/api/files/upload");
        write("hold.txt", "holds the run");
        ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/files/upload") > i_Before; }));
    }
    std::string serverContent(const std::string& s_Name, const std::string& s_Folder = "") {
        const auto u_File = serverFile(s_Name, s_Folder);
        return u_File ? u_File->a_Content : std::string("<none>");
    }
};

TEST_F(KeptChanges, NewFileAtAnOldNameKeepsBothServerCopies) {
    const struct {
        const char* s_Case;
        QString s_MovedTo;
        std::string s_Name, s_Folder;
    } a_Cases[] = {{"renamed", "b.txt", "b.txt", ""}, {"moved", "sub/a.txt", "a.txt", "sub"}};
    QDir().mkpath(path("sub"));
    startWatcher();
    for (const auto& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Case);
        QFile::remove(path("hold.txt"));
        uploaded("a.txt", "old content");
        holdARun(std::chrono::milliseconds(1200));
        ASSERT_TRUE(QFile::rename(path("a.txt"), path(u_Case.s_MovedTo)));
        write("a.txt", "new content");
        ASSERT_TRUE(fun_WaitFor([&] {
            return serverContent(u_Case.s_Name, u_Case.s_Folder) == "old content" &&
                   serverContent("a.txt") == "new content" && idle();
        }));
        // A later pass finds nothing left to repair.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(serverContent("a.txt"), "new content");
        EXPECT_EQ(serverContent(u_Case.s_Name, u_Case.s_Folder), "old content");
        ASSERT_TRUE(QFile::remove(path(u_Case.s_MovedTo)));
        ASSERT_TRUE(QFile::remove(path("a.txt")));
        ASSERT_TRUE(fun_WaitFor([&] { return !serverFile("a.txt") && idle(); }));
    }
}

TEST_F(KeptChanges, FileMovedWhilePausedIsUploadedWhenItsPauseEndsDuringARun) {
    PauseManager u_Pause(u_Sync);
    const long long i_Id = movedWhilePaused(u_Pause);
    if (HasFailure()) return;

    // The pause ends while another file's upload holds a run; a slow server call for the moved
    // file lasts past that run's end.
    holdARun(std::chrono::milliseconds(600));
    Fault u_SlowDelete;
    u_SlowDelete.u_Delay = std::chrono::milliseconds(1200);
    u_SlowDelete.i_Skip = 1;
    u_SlowDelete.i_Times = 1;
    u_Server.met_AddFault("/api/files/delete", u_SlowDelete);
    u_Sync->u_FileRepo.met_SetPauseExpiration(i_Id, QStringLiteral("2000-01-01 00:00:00"));
    u_Sync->met_PauseWatcherCycle();
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("m.txt", "archive").has_value() && idle(); }));
    EXPECT_FALSE(serverFile("m.txt", "docs"));
    EXPECT_EQ(serverContent("m.txt", "archive"), "content");
}

TEST_F(KeptChanges, SaveThroughATemporaryFileKeepsTheServerCopy) {
    startWatcher();
    // Remove the file, then rename a temporary file onto its name.
    uploaded("report.txt", "first version");
    write("report.txt.tmp", "second version");
    ASSERT_TRUE(QFile::remove(path("report.txt")));
    ASSERT_TRUE(QFile::rename(path("report.txt.tmp"), path("report.txt")));
    ASSERT_TRUE(fun_WaitFor([&] { return serverContent("report.txt") == "second version" && idle(); }));
    EXPECT_EQ(u_Sync->u_FileRepo.met_GetById(*recordId("report.txt"))->b_Deleted, 0);

    // Rename a side file over the original: the move cannot be recorded under a name that has
    // a record, yet the new content reaches the server.
    uploaded("report.txt.new", "third version");
    std::filesystem::rename(path("report.txt.new").toStdString(), path("report.txt").toStdString());
    ASSERT_TRUE(fun_WaitFor([&] { return serverContent("report.txt") == "third version" && idle(); }));

    // A temporary file renamed onto a name that has no record yet.
    write("fresh.txt.tmp", "written aside");
    ASSERT_TRUE(QFile::rename(path("fresh.txt.tmp"), path("fresh.txt")));
    ASSERT_TRUE(fun_WaitFor([&] { return serverContent("fresh.txt") == "written aside" && idle(); }));
}

TEST_F(KeptChanges, TransientUploadFailuresAreTriedAgainLater) {
    // Three server errors in a row: the file waits for the back-off instead of being dropped.
    write("flaky.txt", "x");
    const long long i_Id =
        u_Sync->u_FileRepo.met_Insert("flaky.txt", QString(64, '0'), "txt", "", 1, fun_NowLocalText(), 0);
    Fault u_Fault = Fault::met_Status(503, "Service unavailable");
    u_Fault.i_Times = 3;
    u_Server.met_AddFault("/api/files/upload", u_Fault);
    u_Sync->met_AddFileToSyncQueue(i_Id);
    runOnce();
    EXPECT_EQ(logRows(i_Id, "SyncError", QStringLiteral("Service unavailable")), 1);
    EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), std::vector<long long>{i_Id});
    ASSERT_TRUE(fun_WaitFor([&] { return serverContent("flaky.txt") == "x" && idle(); }));

    // A database busy with another writer while the run sorts its queue: sorted again later.
    write("busy.txt", "y");
    const long long i_Busy =
        u_Sync->u_FileRepo.met_Insert("busy.txt", QString(64, '0'), "txt", "", 1, fun_NowLocalText(), 0);
    u_Sync->met_AddFileToSyncQueue(i_Busy);
    {
        HeldDatabase u_Lock(s_Db);
        runOnce();  // waits out the busy timeout
    }
    ASSERT_TRUE(fun_WaitFor([&] { return serverContent("busy.txt") == "y" && idle(); }));

    // A record still owed its first upload whose file matches it in size and time.
    write("owed.txt", "z");
    const FileInfo u_Info = FileSystemWatchHandler(s_Db, u_Sync).met_GetFileInfo(path("owed.txt"), s_Root);
    u_Sync->u_FileRepo.met_Insert("owed.txt", u_Info.hash, u_Info.type, "", u_Info.size_bytes,
                                  u_Info.last_modified, 0);
    runOnce();
    EXPECT_EQ(serverContent("owed.txt"), "z");
}

TEST_F(KeptChanges, ChangeQueuedDuringAFolderPassIsNotStranded) {
    write("found.txt", "found by the folder pass");
    startWatcher();
    Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(800);
    u_Slow.i_Times = 1;
    u_Server.met_AddFault("/api/files/upload", u_Slow);
    std::thread u_Pass([&] { runOnce(); });
    ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/files/upload") == 1; }));
    write("late.txt", "recorded while the pass ran");
    u_Pass.join();
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("late.txt").has_value() && idle(); }));
    EXPECT_TRUE(serverFile("found.txt"));

    // A file the pass had to defer is tried again by the retry timer.
    u_Watcher->met_Stop();
    write("deferred.txt", "server busy at first");
    Fault u_Busy = Fault::met_Status(503, "Service unavailable");
    u_Busy.i_Times = 3;
    u_Server.met_AddFault("/api/files/upload", u_Busy);
    runOnce();
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("deferred.txt").has_value() && idle(); }));
}

TEST_F(KeptChanges, FileRecordedDuringTheFolderComparisonIsNotTakenForDeleted) {
    // Another writer holds the database while the comparison starts; meanwhile a file appears
    // and is recorded, as the watcher does.
    write("other.txt", "already here");
    std::optional<HeldDatabase> u_Lock(std::in_place, s_Db);
    ReconciliationSummary u_Summary;
    std::thread u_Compare([&] { u_Summary = OfflineReconciler(s_Db, s_Root).met_PerformReconciliation(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    write("arrived.txt", "new");
    u_Lock->met_Execute(
        "INSERT INTO tbl_FileMetadata (s_Name, s_Hash, s_Type, s_RelativePath, i_SizeBytes, d_LastModified, "
        "b_Deleted) VALUES ('arrived.txt', '" +
        std::string(C_s_PlaceholderHash) + "', 'txt', '', 3, '2000-01-01 00:00:00', 0)");
    u_Lock.reset();
    u_Compare.join();
    ASSERT_TRUE(u_Summary.success);
    EXPECT_EQ(u_Summary.deleted_files, 0);
    const auto i_Id = recordId("arrived.txt");
    ASSERT_TRUE(i_Id);
    EXPECT_EQ(u_Sync->u_FileRepo.met_GetById(*i_Id)->b_Deleted, 0);
    EXPECT_EQ(logRows(*i_Id, "Deleted"), 0);
}

TEST_F(KeptChanges, ChangeSecondsAfterARenameIsSent) {
    startWatcher();
    for (const bool b_Delete : {false, true}) {
        SCOPED_TRACE(b_Delete ? "deleted" : "edited");
        const QString s_Old = b_Delete ? "r2.txt" : "r1.txt", s_New = b_Delete ? "s2.txt" : "s1.txt";
        uploaded(s_Old, "one");
        ASSERT_TRUE(QFile::rename(path(s_Old), path(s_New)));
        ASSERT_TRUE(fun_WaitFor([&] { return serverFile(s_New.toStdString()).has_value() && idle(); }));
        const long long i_Id = *recordId(s_New);
        // Past the watcher's own quiet time after a rename, well within the run's rename window.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        if (b_Delete) {
            ASSERT_TRUE(QFile::remove(path(s_New)));
            ASSERT_TRUE(fun_WaitFor([&] { return !serverFile(s_New.toStdString()) && idle(); }));
        } else {
            write(s_New, "two, edited");
            ASSERT_TRUE(
                fun_WaitFor([&] { return serverContent(s_New.toStdString()) == "two, edited" && idle(); }));
        }
        EXPECT_EQ(logRows(i_Id, "SyncError"), 0);
        EXPECT_EQ(requests("/api/files/rename"), b_Delete ? 2u : 1u);
    }
}

}  // namespace
