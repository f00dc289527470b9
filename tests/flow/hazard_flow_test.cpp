// The synchronised folder's own hazards, with the real watcher and the fake server:
// the database inside the folder, a folder that is suddenly empty, a database that
// fails for a while, and links that lead out of the folder.

#include "flow/engine_fixture.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <string>

#include "core/offline_reconciler.h"
#include "support/full_disk.h"

using namespace flow;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int linesWith(const test_support::PrintCapture& u_Capture, const std::string& s_Part) {
    int n = 0;
    for (const std::string& s_Line : u_Capture.met_Lines())
        if (s_Line.find(s_Part) != std::string::npos) ++n;
    return n;
}

// Waits until no new line with the text has come for a while (the observer is done).
void waitQuiet(const test_support::PrintCapture& u_Capture, const std::string& s_Part) {
    int i_Last = -1;
    while (true) {
        const int i_Now = linesWith(u_Capture, s_Part);
        if (i_Now == i_Last) return;
        i_Last = i_Now;
        std::this_thread::sleep_for(600ms);
    }
}

int totalLogRows(const QString& s_Db) {
    Connection u_Conn(s_Db);
    return static_cast<int>(
        u_Conn.met_Query(QStringLiteral("SELECT COUNT(*) FROM tbl_FileLogs"))[0][0].met_ToInt().value_or(0));
}

// --- the database inside the folder ---------------------------------------------

class DatabaseInsideFolder : public EngineFixture {
protected:
    // The home folder, where the database lies under .config.
    QString chooseRoot() override { return QDir(u_Home.met_Home()).absolutePath(); }
};

TEST_F(DatabaseInsideFolder, IsNeverRecordedNorUploadedAndTheWatcherComesToRest) {
    test_support::PrintCapture u_Capture;
    startWatcher();
    EXPECT_EQ(linesWith(u_Capture, "lies inside the watched folder"), 1);
    for (int i = 0; i < 5; ++i) write(QStringLiteral("docs/f%1.txt").arg(i), "content");
    ASSERT_TRUE(fun_WaitFor([&] {
        for (int i = 0; i < 5; ++i)
            if (!serverFile("f" + std::to_string(i) + ".txt", "docs")) return false;
        return idle();
    }));

    // Each recorded event writes the database; were its writes recorded, this would never settle.
    const int i_Rows = totalLogRows(s_Db);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(totalLogRows(s_Db), i_Rows);
    EXPECT_LE(linesWith(u_Capture, "Added file ID"), 15);

    // A comparison of the whole folder leaves it out too; so does an upload of an old record of it.
    const long long i_Old = u_Sync->u_FileRepo.met_Insert(
        QStringLiteral("quorvel.db"), std::nullopt, QStringLiteral("db"), QStringLiteral(".config/Quorvel"),
        1, QStringLiteral("2020-01-01 00:00:00"), 0);
    runOnce();
    u_Sync->met_AddFileToSyncQueue(i_Old);
    runOnce();

    Connection u_Conn(s_Db);
    const auto a_Own = u_Conn.met_Query(
        QStringLiteral("SELECT COUNT(*) FROM tbl_FileMetadata WHERE s_Name LIKE 'quorvel.db%' AND i_Id <> ?"),
        {i_Old});
    EXPECT_EQ(a_Own[0][0].met_ToInt(), 0);
    for (const auto& u_File : u_Server.met_ListFiles("alice"))
        EXPECT_EQ(u_File.s_Name.rfind("quorvel.db", 0), std::string::npos) << u_File.s_Name;
    // No line per event either: the database's path is named by the start line alone.
    EXPECT_EQ(linesWith(u_Capture, "/.config/Quorvel/quorvel.db"), 1) << u_Capture.met_Text();
    EXPECT_EQ(logRows(i_Old, "Synchronized"), 0);
}

// --- a folder that is suddenly empty --------------------------------------------

class EmptiedFolder : public EngineFixture {
protected:
    // Four files on the server, then the folder's entries moved away while nothing runs.
    void backUpThenMoveAway(const QStringList& a_Keep) {
        for (const char* s_File : {"a.txt", "b.txt", "c.txt", "sub/d.txt"})
            write(QString::fromLatin1(s_File), s_File);
        runOnce();
        ASSERT_EQ(u_Server.met_ListFiles("alice").size(), 4u);
        for (const QString& s_Entry :
             QDir(s_Root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            if (!a_Keep.contains(s_Entry)) {
                ASSERT_TRUE(QFile::rename(path(s_Entry), u_Away.met_File(s_Entry)));
            }
    }
    test_support::TempDir u_Away;
};

TEST_F(EmptiedFolder, WithNoEntryLeftIsTakenForUnavailable) {
    backUpThenMoveAway({});
    test_support::PrintCapture u_Capture;
    const ReconciliationSummary u_Summary = OfflineReconciler(s_Db, s_Root).met_PerformReconciliation();
    EXPECT_TRUE(u_Summary.success);
    EXPECT_EQ(u_Summary.deleted_files, 0);
    EXPECT_TRUE(u_Summary.affected_file_ids.empty());
    EXPECT_EQ(linesWith(u_Capture, ("Sync folder " + s_Root.toStdString() +
                                    " is empty while 4 files are recorded; treating it as unavailable")),
              1);
    runOnce();  // the pass a sync run makes
    EXPECT_EQ(u_Sync->u_FileRepo.met_GetAllActiveFiles().size(), 4u);
    EXPECT_EQ(u_Server.met_ListFiles("alice").size(), 4u);
    EXPECT_EQ(requests("/api/files/delete"), 0u);
}

TEST_F(EmptiedFolder, WithOneFileLeftIsComparedAsItStands) {
    backUpThenMoveAway({QStringLiteral("a.txt")});
    test_support::PrintCapture u_Capture;
    runOnce();
    EXPECT_EQ(linesWith(u_Capture, "treating it as unavailable"), 0);
    const auto a_Live = u_Sync->u_FileRepo.met_GetAllActiveFiles();
    ASSERT_EQ(a_Live.size(), 1u);
    EXPECT_EQ(a_Live[0].s_Name, QStringLiteral("a.txt"));
    EXPECT_EQ(logRows(*recordId("b.txt"), "Deleted", QStringLiteral("Detected offline deletion")), 1);
    // The pass sends what it found: the server holds what the folder holds.
    const auto a_Server = u_Server.met_ListFiles("alice");
    ASSERT_EQ(a_Server.size(), 1u);
    EXPECT_EQ(a_Server[0].s_Name, "a.txt");
}

// --- a database that fails for a while ------------------------------------------

class FailingDatabase : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        u_WatcherTiming.i_BusyTimeoutMs = 200;
        u_WatcherTiming.f_DatabaseProbeInterval = 0.1;
    }
    void backedUp(const QString& s_Name, const QByteArray& a_Bytes) {
        write(s_Name, a_Bytes);
        ASSERT_TRUE(fun_WaitFor([&] { return serverFile(s_Name.toStdString()).has_value() && idle(); }));
    }
    // Creates, changes, deletes and renames a file each while the database fails.
    void changeEverything() {
        write("new.txt", "created while the database failed");
        write("kept.txt", "changed while the database failed");
        ASSERT_TRUE(QFile::remove(path("gone.txt")));
        ASSERT_TRUE(QFile::rename(path("old-name.txt"), path("new-name.txt")));
        // Its event comes after all of the above, and the watcher handles them one at a time.
        write("marker.txt", "after every other change");
    }
    // Until the watcher has handled each of those changes (it is on the marker, the last one): under
    // load an event can come later than any quiet spell, and one handled after the database answers
    // again is no longer lost.
    void waitForEveryChangeHeard(const test_support::PrintCapture& u_Capture) {
        const std::string s_Move =
            ("Renamed: " + path("old-name.txt") + " -> " + path("new-name.txt")).toStdString();
        ASSERT_TRUE(fun_WaitFor([&] {
            return linesWith(u_Capture, path("new.txt").toStdString()) > 0 &&
                   linesWith(u_Capture, path("kept.txt").toStdString()) > 0 &&
                   linesWith(u_Capture, path("gone.txt").toStdString()) > 0 &&
                   linesWith(u_Capture, s_Move) > 0 &&
                   linesWith(u_Capture, path("marker.txt").toStdString()) > 0;
        })) << u_Capture.met_Text();
    }
    bool serverHoldsTheChanges() {
        const auto u_New = serverFile("new.txt");
        const auto u_Kept = serverFile("kept.txt");
        return u_New && u_Kept && u_Kept->a_Content == "changed while the database failed" &&
               !serverFile("gone.txt") && serverFile("new-name.txt") && !serverFile("old-name.txt") && idle();
    }
};

TEST_F(FailingDatabase, HeldExclusivelyTheChangesArriveOnceReleasedWithOnePass) {
    startWatcher();
    backedUp("kept.txt", "v1");
    backedUp("gone.txt", "bye");
    backedUp("old-name.txt", "moving");
    test_support::PrintCapture u_Capture;
    {
        Connection u_Holder(s_Db);
        u_Holder.met_Execute(QStringLiteral("BEGIN EXCLUSIVE"));
        changeEverything();
        ASSERT_TRUE(fun_WaitFor([&] { return linesWith(u_Capture, "Database locked, skipping event") > 0; }));
        waitForEveryChangeHeard(u_Capture);
        waitQuiet(u_Capture, "Database locked, skipping event");
        EXPECT_EQ(linesWith(u_Capture, "The database answers again"), 0);
    }  // released
    ASSERT_TRUE(fun_WaitFor([&] { return serverHoldsTheChanges(); })) << u_Capture.met_Text();
    EXPECT_EQ(linesWith(u_Capture, "The database answers again"), 1);
}

TEST_F(FailingDatabase, OnAFullDiskTheChangesArriveOnceThereIsRoom) {
    test_support::FullDiskSwitch u_Disk;
    startWatcher();
    backedUp("kept.txt", "v1");
    backedUp("gone.txt", "bye");
    backedUp("old-name.txt", "moving");
    test_support::PrintCapture u_Capture;
    u_Disk.met_SetFull(true);
    changeEverything();
    ASSERT_TRUE(fun_WaitFor([&] { return linesWith(u_Capture, "database or disk is full") > 0; }));
    waitForEveryChangeHeard(u_Capture);
    waitQuiet(u_Capture, "database or disk is full");
    EXPECT_EQ(linesWith(u_Capture, "The database answers again"), 0);
    u_Disk.met_SetFull(false);
    ASSERT_TRUE(fun_WaitFor([&] { return serverHoldsTheChanges(); })) << u_Capture.met_Text();
    EXPECT_EQ(linesWith(u_Capture, "The database answers again"), 1);
}

// --- links that lead out of the folder ------------------------------------------

TEST_F(EngineFixture, LinksOutOfTheFolderAreNeitherFollowedNorRecorded) {
    test_support::TempDir u_Outside;
    const QString s_Secret = u_Outside.met_File("id_key");
    test_support::fun_WriteFile(s_Secret, "SECRET-KEY");
    test_support::fun_WriteFile(u_Outside.met_File("dir/x.txt"), "outside");
    const auto d_SecretTime = QFileInfo(s_Secret).lastModified();
    startWatcher();
    test_support::PrintCapture u_Capture;
    fs::create_symlink(fs::path(s_Secret.toStdString()), fs::path(path("key.txt").toStdString()));
    fs::create_directory_symlink(fs::path(u_Outside.met_File("dir").toStdString()),
                                 fs::path(path("linked").toStdString()));
    write("marker.txt", "inside");
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("marker.txt").has_value() && idle(); }));

    // A whole-folder comparison, and an upload of a record that names the link.
    runOnce();
    EXPECT_EQ(linesWith(u_Capture, "Skipping link " + path("key.txt").toStdString()), 1)
        << u_Capture.met_Text();
    EXPECT_EQ(linesWith(u_Capture, "Skipping link " + path("linked").toStdString()), 1);
    EXPECT_FALSE(recordId("key.txt"));
    EXPECT_FALSE(recordId("x.txt", "linked"));
    const long long i_Stale =
        u_Sync->u_FileRepo.met_Insert(QStringLiteral("key.txt"), std::nullopt, QStringLiteral("txt"),
                                      QString(), 10, QStringLiteral("2020-01-01 00:00:00"), 0);
    u_Sync->met_AddFileToSyncQueue(i_Stale);
    runOnce();

    const auto a_Server = u_Server.met_ListFiles("alice");
    ASSERT_EQ(a_Server.size(), 1u);
    EXPECT_EQ(a_Server[0].s_Name, "marker.txt");
    for (const auto& u_Request : u_Server.met_RequestsTo("/api/files/upload"))
        EXPECT_EQ(u_Request.a_Body.find("SECRET-KEY"), std::string::npos);
    // Nothing outside was touched.
    EXPECT_EQ(QFileInfo(s_Secret).lastModified(), d_SecretTime);
    EXPECT_EQ(QDir(u_Outside.met_Path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
    EXPECT_EQ(QDir(u_Outside.met_File("dir")).entryList(QDir::Files).size(), 1);
}

}  // namespace
