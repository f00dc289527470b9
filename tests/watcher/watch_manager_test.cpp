// The watcher end to end: the real observer on a real folder feeding the handler.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <thread>

#include "core/files_changed_signal.h"
#include "core/watcher_manager.h"
#include "services/auth.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/queue_probe.h"
#include "support/test_support.h"

using namespace test_support;

namespace {

using test_support::fun_WaitFor;

// Runs the whole chain on a real folder: the observer's events pass through the handler into the
// database and the queue, and the hub's signal raises i_Changed. This happens asynchronously, so
// the tests wait for a result with fun_WaitFor instead of checking at once. SetUp builds the
// manager without starting it, which lets a test put files and rows in place before calling
// start().
class WatchManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_Db = u_Home.met_CreateDatabase();
        s_Root = QDir(u_Folder.met_Path()).absolutePath();
        u_Sync = SyncService::met_Create(std::make_shared<AuthService>());
        u_Sync->b_SyncInProgress = true;  // no run takes the queue away
        u_Hub = fun_MakeFilesChangedSignal();
        // The lambda has no receiver object and so runs in whichever thread emits; this is why
        // i_Changed is atomic.
        QObject::connect(u_Hub.get(), &FilesChangedSignal::filesChanged, [this] { ++i_Changed; });
        u_Manager = std::make_unique<FileWatcherManager>(s_Db, s_Root, u_Sync, u_Hub);
    }
    // The manager stops first, while the counter and the service its events reach still exist. It
    // is called even after a test has stopped the manager or never started it, so met_Stop must
    // bear both.
    void TearDown() override {
        u_Manager->met_Stop();
        u_Sync->met_StopPauseWatcher();
    }
    // Waits until the observer runs, since a change made earlier could be missed. A failed ASSERT
    // leaves this helper alone, not the test that called it.
    void start() {
        u_Manager->met_Start();
        ASSERT_TRUE(
            fun_WaitFor([this] { return u_Manager->u_Observer && u_Manager->u_Observer->is_running(); }));
    }
    QString path(const QString& s_Relative) const { return s_Root + QLatin1Char('/') + s_Relative; }
    std::optional<FileMetadataRow> row(const QString& s_Name, const QString& s_Folder = QString()) {
        return u_Sync->u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder);
    }

    TempHome u_Home;
    TempDir u_Folder;
    QString s_Db, s_Root;
    std::shared_ptr<SyncService> u_Sync;
    std::shared_ptr<FilesChangedSignal> u_Hub;
    std::unique_ptr<FileWatcherManager> u_Manager;
    std::atomic<int> i_Changed{0};
};

TEST_F(WatchManagerTest, NewFileIsRecordedQueuedAndAnnouncedOnce) {
    start();
    // Write the file elsewhere and move it in whole, so that exactly one event is due.
    TempDir u_Outside;
    fun_WriteFile(u_Outside.met_File("new.txt"), "content");
    ASSERT_TRUE(QFile::rename(u_Outside.met_File("new.txt"), path("new.txt")));
    // Waits for the row and the signal together, because one can be seen before the other.
    ASSERT_TRUE(fun_WaitFor([&] { return row("new.txt").has_value() && i_Changed.load() == 1; }));
    const long long i_Id = row("new.txt")->at(0).met_ToInt().value();
    EXPECT_EQ(row("new.txt")->at(2).met_ToText(), QString::fromLatin1(C_s_PlaceholderHash));
    EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), std::vector<long long>{i_Id});
    Connection u_Conn(s_Db);
    EXPECT_EQ(
        u_Conn.met_Query(QStringLiteral("SELECT COUNT(*) FROM tbl_FileLogs WHERE s_Action = 'Created'"))[0][0]
            .met_ToInt(),
        1);
    // Leaves time for a surplus second signal to arrive before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(i_Changed.load(), 1);
}

TEST_F(WatchManagerTest, FolderRenamedWithFilesInsideMovesEachRecord) {
    fun_WriteFile(path("old/a.txt"), "a");
    fun_WriteFile(path("old/deep/b.txt"), "b");
    // The rows are inserted by hand and the files written before the start, so the rename is the
    // one change the observer has to report.
    u_Sync->u_FileRepo.met_Insert("a.txt", "h1", "txt", "old", 1, "2024-01-01 00:00:00", 0);
    u_Sync->u_FileRepo.met_Insert("b.txt", "h2", "txt", "old/deep", 1, "2024-01-01 00:00:00", 0);
    start();
    ASSERT_TRUE(QDir(s_Root).rename("old", "new"));
    ASSERT_TRUE(
        fun_WaitFor([&] { return row("a.txt", "new").has_value() && row("b.txt", "new/deep").has_value(); }));
    // The old places must be empty too, otherwise the records were copied and not moved.
    EXPECT_FALSE(row("a.txt", "old"));
    EXPECT_FALSE(row("b.txt", "old/deep"));
}

TEST_F(WatchManagerTest, StartTwiceDoesNothingAndStopIsPrompt) {
    start();
    // Holding the pointer keeps the first observer alive after the manager lets go of it, so its
    // state can still be asked and a new observer cannot get the same address.
    const auto u_First = u_Manager->u_Observer;
    u_Manager->met_Start();
    EXPECT_EQ(u_Manager->u_Observer, u_First);
    const auto d_Start = std::chrono::steady_clock::now();
    u_Manager->met_Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - d_Start, std::chrono::milliseconds(2500));
    EXPECT_FALSE(u_Manager->met_IsRunning());
    // Polled, because met_Stop may return before the observer has come to rest.
    EXPECT_TRUE(fun_WaitFor([&] { return !u_First->is_running(); }));

    // A start after a stop makes a new handler and observer.
    start();
    EXPECT_NE(u_Manager->u_Observer, u_First);
}

TEST_F(WatchManagerTest, StopRightAfterStartLeavesNoObserverRunning) {
    // Stops without waiting for the observer to run, and repeats it because the outcome depends on
    // thread timing.
    for (int i = 0; i < 5; ++i) {
        u_Manager->met_Start();
        u_Manager->met_Stop();
        const auto u_Observer = u_Manager->u_Observer;
        ASSERT_TRUE(u_Observer);
        // Gives an observer that starts late, after the stop, time to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(u_Observer->is_running());
    }
}

TEST_F(WatchManagerTest, MissingFolderStartsNothing) {
    // Uses a manager of its own on a folder that was never created; the fixture's stays unstarted.
    FileWatcherManager u_Bad(s_Db, path("does-not-exist"), u_Sync, u_Hub);
    test_support::PrintCapture u_Capture;
    u_Bad.met_Start();
    EXPECT_NE(u_Capture.met_Text().find("FileWatcherManager: invalid folder path: "), std::string::npos);
    EXPECT_FALSE(u_Bad.met_IsRunning());
}

}  // namespace
