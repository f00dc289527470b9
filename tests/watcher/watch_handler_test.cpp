// The watcher's event handling, driven with synthetic events so each rule is seen alone.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/files_changed_signal.h"
#include "core/fs_watcher.h"
#include "services/auth.h"
#include "services/ignore_release.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/queue_probe.h"
#include "support/test_support.h"
#include "utils/hash.h"

using namespace test_support;

namespace {

// Tests call the handler's event methods directly with hand-built events about real files in a
// temporary folder, then read the outcome back from three places: the file's row, its log rows and
// the sync queue. No observer runs here, so an event reaches the handler when a test or the ignore
// releaser passes it on, and time moves when a test calls passTime.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_Db = u_Home.met_CreateDatabase();
        // This one string becomes both the handler's base_folder and the prefix path() puts before
        // names, so an event's path and the root agree in spelling unless a test varies it on
        // purpose.
        s_Root = QDir(u_Folder.met_Path()).absolutePath();
        u_Sync = SyncService::met_Create(std::make_shared<AuthService>());
        u_Sync->b_SyncInProgress = true;  // keeps triggered runs from taking the queue away
        u_Handler = std::make_shared<FileSystemWatchHandler>(s_Db, u_Sync);
        u_Handler->base_folder = s_Root;
    }
    // The service is stopped while the database and the temporary folders still exist; the members
    // are destroyed after TearDown returns.
    void TearDown() override { u_Sync->met_StopPauseWatcher(); }

    // A plain join without any cleaning, so that a test can hand over spellings such as
    // "state//./x" and have them arrive unchanged.
    QString path(const QString& s_Relative) const { return s_Root + QLatin1Char('/') + s_Relative; }
    // Calling it again for the same name replaces the content, which is how the tests imitate a
    // save. It changes the disk alone: the handler learns of the file when the test passes it an
    // event.
    QString write(const QString& s_Relative, const QByteArray& a_Bytes = "hello") {
        fun_WriteFile(path(s_Relative), a_Bytes);
        return path(s_Relative);
    }
    // Events with one path leave s_Dest empty; a move fills both. b_Dir is what the event claims
    // about the path, whatever is on disk.
    static WatchEvent event(const QString& s_Src, const QString& s_Dest = QString(), bool b_Dir = false) {
        return WatchEvent{s_Src, s_Dest, b_Dir};
    }
    std::vector<long long> queue() { return test_support::fun_QueuedIds(*u_Sync); }
    // Opens a connection of its own for each count, so rows that the handler has not committed yet
    // do not show. COUNT(*) yields one row even when nothing matches, which is why [0][0] needs no
    // check.
    int logs(long long i_Id, const QString& s_Action) {
        Connection u_Conn(s_Db);
        return static_cast<int>(
            u_Conn
                .met_Query(
                    QStringLiteral(
                        "SELECT COUNT(*) FROM tbl_FileLogs WHERE i_FileMetadataId = ? AND s_Action = ?"),
                    {i_Id, s_Action})[0][0]
                .met_ToInt()
                .value_or(0));
    }
    // The row is read by position. The tests below rely on 0 being the id, 2 the hash, 3 the
    // extension, 4 the folder, 5 the size in bytes, 6 the stored time and 7 the deleted mark; a
    // change in the order of the columns breaks them.
    std::optional<FileMetadataRow> row(const QString& s_Name, const QString& s_Folder = QString()) {
        return u_Sync->u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder);
    }
    // The record must exist: the optional is dereferenced unchecked. The -1 covers an id that does
    // not read as a number, not a missing row.
    long long idOf(const QString& s_Name, const QString& s_Folder = QString()) {
        return row(s_Name, s_Folder)->at(0).met_ToInt().value_or(-1);
    }
    // Makes earlier grace-map entries and log rows old, without waiting.
    void passTime(int i_Seconds) { u_Clock.met_Advance(std::chrono::seconds(i_Seconds)); }

    // Declared first and so destroyed last: the fixture lets go of the handler and the service
    // before the folders and this clock go away.
    FixedClock u_Clock{std::chrono::system_clock::now()};
    TempHome u_Home;
    TempDir u_Folder;
    QString s_Db, s_Root;
    std::shared_ptr<SyncService> u_Sync;
    std::shared_ptr<FileSystemWatchHandler> u_Handler;
};

TEST_F(HandlerTest, CreatedFileGetsARowALogRowAndAQueueEntry) {
    const QString s_File = write("report.pdf", QByteArray(1234, 'x'));
    EXPECT_TRUE(u_Handler->met_OnCreated(event(s_File)));
    const auto a_Row = row("report.pdf");
    ASSERT_TRUE(a_Row);
    // Recording a creation does not hash the content; the placeholder marks the hash as still
    // owed.
    EXPECT_EQ(a_Row->at(2).met_ToText(), QString::fromLatin1(C_s_PlaceholderHash));
    EXPECT_EQ(a_Row->at(3).met_ToText(), QStringLiteral("pdf"));
    EXPECT_EQ(a_Row->at(4).met_ToText(), QString());
    EXPECT_EQ(a_Row->at(5).met_ToInt(), 1234);
    // 19 is the length of a stored time such as "2024-01-01 00:00:00": ten characters of date, a
    // space and eight of time.
    EXPECT_EQ(a_Row->at(6).met_ToText()->size(), 19);
    const long long i_Id = a_Row->at(0).met_ToInt().value();
    EXPECT_EQ(logs(i_Id, "Created"), 1);
    EXPECT_EQ(queue(), std::vector<long long>{i_Id});

    // A file in a subfolder gets the "/"-separated folder.
    const QString s_Deep = write("a/b/notes.txt");
    EXPECT_TRUE(u_Handler->met_OnCreated(event(s_Deep)));
    EXPECT_TRUE(row("notes.txt", "a/b"));
}

TEST_F(HandlerTest, ModifiedRightAfterCreateOrMoveIsDroppedThenRecorded) {
    const QString s_File = write("a.txt");
    ASSERT_TRUE(u_Handler->met_OnCreated(event(s_File)));
    test_support::PrintCapture u_Capture;
    EXPECT_FALSE(u_Handler->met_OnModified(event(s_File)));
    EXPECT_NE(u_Capture.met_Text().find("Skipping Modified event for recently created file"),
              std::string::npos);

    // Three seconds take the file out of the grace that its creation opened; without this step the
    // next event would be dropped like the one above.
    passTime(3);
    write("a.txt", "changed content");
    EXPECT_TRUE(u_Handler->met_OnModified(event(s_File)));
    // The clock stands still between the two calls, so they fall in the same second however slow
    // the machine is. The one log row expected below depends on that.
    EXPECT_TRUE(u_Handler->met_OnModified(event(s_File)));  // same second: queued again, no second row
    const long long i_Id = idOf("a.txt");
    EXPECT_EQ(logs(i_Id, "Modified"), 1);
    // "changed content" has 15 bytes against the 5 of "hello", so the size shows that the record
    // was refreshed from the disk.
    EXPECT_EQ(row("a.txt")->at(5).met_ToInt(), 15);

    const QString s_Moved = path("b.txt");
    QFile::rename(s_File, s_Moved);
    ASSERT_TRUE(u_Handler->met_OnMoved(event(s_File, s_Moved)));
    // The move opens a grace of its own: a save reported right after it is dropped under the new
    // name and under the old one.
    EXPECT_FALSE(u_Handler->met_OnModified(event(s_Moved)));
    EXPECT_FALSE(u_Handler->met_OnModified(event(s_File)));
}

// The ignore releaser hands a download that changed before its release to the handler on its
// own thread, while the observer's thread goes on with events of its own: the grace maps and each
// event's outcome are shared by both. Every change is recorded, and each of the releaser's is
// announced once.
TEST_F(HandlerTest, TheReleasersThreadAndTheObserversThreadShareTheHandler) {
    IgnoreReleaser u_Releaser(IgnoreReleaseTiming{0.01, 0.01, 1, 5.0, 0.0});
    constexpr int C_i_Downloads = 40;
    std::vector<QString> a_Downloads;
    for (int i = 0; i < C_i_Downloads; ++i) {
        a_Downloads.push_back(write(QStringLiteral("down%1.txt").arg(i), "from the server"));
        // The order matters: the path is ignored and the hash of the server's content noted before
        // the file is overwritten. At its release the content therefore differs from the note,
        // which makes it a local change to be recorded.
        u_Handler->met_AddIgnoredPath(a_Downloads.back());
        ASSERT_TRUE(u_Releaser.met_NoteWritten(a_Downloads.back(), fun_FileMd5(a_Downloads.back())));
        write(QStringLiteral("down%1.txt").arg(i), "saved here before the release");
    }
    // Atomic because the callback counts on the releaser's thread while this thread reads it.
    std::atomic<int> i_Announced{0};
    for (const QString& s_File : a_Downloads)
        u_Releaser.met_ReleaseAfterStable(
            u_Handler, s_File, QStringLiteral("noted above"), [&] { ++i_Announced; }, true);
    // This thread stands for the observer's: creations, the saves right after them, and moves.
    int i_Local = 0;
    // Runs at least 20 rounds and goes on while releases are pending, so that both threads really
    // overlap. The number of rounds varies from run to run, hence i_Local outlives the loop and
    // bounds the check of the moved files.
    for (; i_Local < 20 || u_Releaser.met_PendingCount() > 0; ++i_Local) {
        const QString s_File = write(QStringLiteral("local%1.txt").arg(i_Local));
        EXPECT_TRUE(u_Handler->met_OnCreated(event(s_File)));
        // Has to stay false in each round even if the other thread records a change at that
        // moment: one event's outcome must not leak into another's.
        EXPECT_FALSE(u_Handler->met_OnModified(event(s_File)));
        const QString s_Moved = path(QStringLiteral("moved%1.txt").arg(i_Local));
        ASSERT_TRUE(QFile::rename(s_File, s_Moved));
        EXPECT_TRUE(u_Handler->met_OnMoved(event(s_File, s_Moved)));
    }
    ASSERT_TRUE(fun_WaitFor([&] { return i_Announced.load() == C_i_Downloads; }));
    for (int i = 0; i < C_i_Downloads; ++i) {
        const auto a_Row = row(QStringLiteral("down%1.txt").arg(i));
        ASSERT_TRUE(a_Row) << i;
        // 29 is the length of "saved here before the release"; the server's text has 15 bytes, so
        // a record made from the older content would show.
        EXPECT_EQ(a_Row->at(5).met_ToInt(), 29);
    }
    for (int i = 0; i < i_Local; ++i) EXPECT_TRUE(row(QStringLiteral("moved%1.txt").arg(i))) << i;
    // Read a second time after all the row checks: a release that announced itself twice would
    // have pushed the count past 40.
    EXPECT_EQ(i_Announced.load(), C_i_Downloads);
}

// A save passed over in a grace is looked at again by the handler's own timer once the grace is
// over (the clock stands still here until the test moves it on), and one passed over during an
// upload once the sync service lets go of the path. A file that no longer matches its record is
// recorded as modified and announced; one that matches is left alone; a stop takes the looks
// still pending with it.
TEST_F(HandlerTest, SavesPassedOverAreLookedAtAgainOnceTheGraceOrTheUploadIsOver) {
    auto u_Hub = fun_MakeFilesChangedSignal();
    std::atomic<int> i_Announced{0};
    // Connected without a receiver object, the lambda runs directly on the thread that emits, here
    // the handler's worker, so the counter is atomic and no event loop is needed.
    QObject::connect(u_Hub.get(), &FilesChangedSignal::filesChanged, [&] { ++i_Announced; });
    u_Handler->u_FilesChangedSignal = u_Hub;
    // Shorter than the one second passTime moves the clock below, so that single step ends the
    // grace.
    u_Handler->i_CreationGracePeriod = 0.2;

    const QString s_New = write("new.txt", "one");
    ASSERT_TRUE(u_Handler->met_OnCreated(event(s_New)));
    write("new.txt", "one and more");
    EXPECT_FALSE(u_Handler->met_OnModified(event(s_New)));
    EXPECT_EQ(u_Handler->met_PendingLooks(), 1u);
    passTime(1);
    // The size goes from 3 bytes for "one" to 12 for "one and more". No further event is sent, so
    // the change can come only from the pending look.
    ASSERT_TRUE(fun_WaitFor([&] { return row("new.txt")->at(5).met_ToInt() == 12; }));
    EXPECT_EQ(logs(idOf("new.txt"), "Modified"), 1);
    EXPECT_TRUE(fun_WaitFor([&] { return i_Announced.load() == 1; }));

    // Uploaded (the records hold what was sent), then saved while the upload still holds the path:
    // one with new content of the same size, one as it was sent.
    const std::vector<std::pair<QString, QByteArray>> a_Sent = {{"same.txt", "as sent"},
                                                                {"edited.txt", "as sent"}};
    for (const auto& [s_Name, a_Bytes] : a_Sent) {
        const QString s_File = write(s_Name, a_Bytes);
        ASSERT_TRUE(u_Handler->met_OnCreated(event(s_File)));
        // Puts the real hash and size in place of the placeholder, as a finished upload would.
        // Without a real hash there would be nothing for same.txt to match, and it could not be
        // told apart from edited.txt.
        u_Sync->u_FileRepo.met_Update(idOf(s_Name), fun_FileMd5(s_File), "txt", 7, "2024-05-01 09:00:00", 0);
        u_Sync->met_MarkPathProcessing(s_File);
    }
    // Takes both files out of the creation grace, so the saves below are passed over because of
    // the upload mark and not because the files are new.
    passTime(3);
    // "changed" has 7 bytes, as "as sent" does: comparing sizes would miss this edit, so the look
    // has to compare content.
    write("edited.txt", "changed");
    for (const auto& a_Sent_File : a_Sent)
        EXPECT_FALSE(u_Handler->met_OnModified(event(path(a_Sent_File.first))));
    EXPECT_EQ(u_Handler->met_PendingLooks(), 2u);
    for (const auto& a_Sent_File : a_Sent) u_Sync->met_UnmarkPathProcessing(path(a_Sent_File.first));
    // One worker looks at them in turn: once the second is recorded, the first was looked at.
    ASSERT_TRUE(fun_WaitFor(
        [&] { return row("edited.txt")->at(2).met_ToText() == QString::fromLatin1(C_s_PlaceholderHash); }));
    EXPECT_EQ(logs(idOf("edited.txt"), "Modified"), 1);
    EXPECT_EQ(logs(idOf("same.txt"), "Modified"), 0);
    EXPECT_NE(row("same.txt")->at(2).met_ToText(), QString::fromLatin1(C_s_PlaceholderHash));
    // Two in all: one for new.txt and one for edited.txt. same.txt adds none.
    EXPECT_TRUE(fun_WaitFor([&] { return i_Announced.load() == 2; }));

    const QString s_Late = write("late.txt", "x");
    ASSERT_TRUE(u_Handler->met_OnCreated(event(s_Late)));
    EXPECT_FALSE(u_Handler->met_OnModified(event(s_Late)));
    EXPECT_EQ(u_Handler->met_PendingLooks(), 1u);
    // The clock has not moved since late.txt was created, so its look cannot have come due and is
    // still there to be dropped.
    u_Handler->met_StopLooks();
    EXPECT_EQ(u_Handler->met_PendingLooks(), 0u);
}

TEST_F(HandlerTest, MoveRewritesTheRecordAndLogsBothReportedPaths) {
    const QString s_Old = write("docs/old.txt");
    ASSERT_TRUE(u_Handler->met_OnCreated(event(s_Old)));
    const long long i_Id = idOf("old.txt", "docs");
    // A newly created record already holds the placeholder; a different hash is stored first so
    // that the check after the move proves the move reset it.
    u_Sync->u_FileRepo.met_Update(i_Id, QStringLiteral("realhash"), QStringLiteral("txt"), 5,
                                  QStringLiteral("2024-01-01 00:00:00"), 0);
    const QString s_New = path("archive/new.txt");
    // Renaming a file does not create the target folder, so it has to exist beforehand.
    QDir().mkpath(path("archive"));
    QFile::rename(s_Old, s_New);
    EXPECT_TRUE(u_Handler->met_OnMoved(event(s_Old, s_New)));
    const auto a_Row = u_Sync->u_FileRepo.met_GetById(i_Id);
    EXPECT_EQ(a_Row->s_Name, QStringLiteral("new.txt"));
    EXPECT_EQ(a_Row->s_RelativePath, QStringLiteral("archive"));
    EXPECT_EQ(a_Row->s_Hash,
              QString::fromLatin1(C_s_PlaceholderHash));  // readable destination: hash owed again
    const auto a_Renames = u_Sync->u_LogRepo.met_GetRecentRenameActions();
    ASSERT_EQ(a_Renames.size(), 1u);
    EXPECT_EQ(a_Renames[0].s_Message, s_Old + " -> " + s_New);

    // A move of a file nobody recorded records nothing.
    const QString s_Stray = write("stray.txt");
    // The source decides: never.txt has no record, so there is none to carry over to the new name,
    // although the destination is a readable file.
    EXPECT_FALSE(u_Handler->met_OnMoved(event(path("never.txt"), s_Stray)));
    // Moves to or from a temporary name record nothing.
    const QString s_Final = write("report.pdf");
    EXPECT_FALSE(u_Handler->met_OnMoved(event(path("report.pdf.crdownload"), s_Final)));
    EXPECT_FALSE(row("report.pdf"));
}

// The new name and its "Renamed" row are one write: when the row cannot be written, the record
// keeps its old name (a run that read the new name without the row would upload the file anew).
TEST_F(HandlerTest, AMoveWhoseRenamedRowFailsLeavesTheRecordWhereItWas) {
    const QString s_Old = write("old.txt");
    ASSERT_TRUE(u_Handler->met_OnCreated(event(s_Old)));
    const long long i_Id = idOf("old.txt");
    {
        Connection u_Conn(s_Db);
        // The trigger refuses log rows with the action "Renamed" and lets others through, so the
        // move fails at its log step and not earlier.
        u_Conn.met_Execute(QStringLiteral(
            "CREATE TRIGGER refuse_renamed BEFORE INSERT ON tbl_FileLogs WHEN NEW.s_Action = 'Renamed' "
            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
        // Schema changes are seen by other connections once committed; without this the handler's
        // move would succeed.
        u_Conn.met_Commit();
    }
    const QString s_New = path("new.txt");
    ASSERT_TRUE(QFile::rename(s_Old, s_New));
    EXPECT_FALSE(u_Handler->met_OnMoved(event(s_Old, s_New)));
    // The file on disk already has its new name; the record alone stays behind, since the name
    // change was rolled back together with the refused row.
    EXPECT_EQ(u_Sync->u_FileRepo.met_GetById(i_Id)->s_Name, QStringLiteral("old.txt"));
    EXPECT_FALSE(row("new.txt"));
}

TEST_F(HandlerTest, RevivalOfADeletedRecordHereAndElsewhere) {
    // Same name and folder: the deleted row comes back live; "Created", no "Renamed".
    const QString s_File = write("same.txt");
    // The last argument marks the row as deleted. Its date lies far back, which does not hinder a
    // revival under the same name and folder.
    const long long i_Same =
        u_Sync->u_FileRepo.met_Insert("same.txt", "oldhash", "txt", "", 5, "2024-01-01 00:00:00", 1);
    EXPECT_TRUE(u_Handler->met_OnCreated(event(s_File)));
    EXPECT_EQ(u_Sync->u_FileRepo.met_GetById(i_Same)->b_Deleted, 0);
    EXPECT_EQ(logs(i_Same, "Created"), 1);
    EXPECT_EQ(logs(i_Same, "Renamed"), 0);

    // Another folder: the recently deleted row of that name moves here and keeps its hash.
    const long long i_Other =
        u_Sync->u_FileRepo.met_Insert("moved.txt", "keephash", "txt", "elsewhere", 5, fun_NowLocalText(), 1);
    // The id is queued before the event, so the count at the end shows that the revival does not
    // add it a second time.
    u_Sync->met_AddFileToSyncQueue(i_Other);
    const QString s_Moved = write("here/moved.txt");
    EXPECT_TRUE(u_Handler->met_OnCreated(event(s_Moved)));
    const auto a_Revived = u_Sync->u_FileRepo.met_GetById(i_Other);
    EXPECT_EQ(a_Revived->s_RelativePath, QStringLiteral("here"));
    EXPECT_EQ(a_Revived->s_Hash, QStringLiteral("keephash"));
    EXPECT_EQ(a_Revived->b_Deleted, 0);
    EXPECT_EQ(logs(i_Other, "Created"), 0);
    ASSERT_EQ(logs(i_Other, "Renamed"), 1);
    // The message spells paths with the platform's separator, while the record keeps "/" between
    // folders.
    const QString s_Sep = QDir::separator();
    EXPECT_EQ(u_Sync->u_LogRepo.met_GetRecentRenameActions()[0].s_Message,
              s_Root + s_Sep + "elsewhere" + s_Sep + "moved.txt -> " + s_Root + s_Sep + "here" + s_Sep +
                  "moved.txt");
    const auto a_Queue = queue();
    EXPECT_EQ(std::count(a_Queue.begin(), a_Queue.end(), i_Other), 1);
}

// Near misses sit beside the matches. "ABCDEF12" is eight hexadecimal digits and counts as
// temporary, "ghijklmn" has eight letters that are not, and "ABCDEF12.txt" has an extension.
// ".tmp" and ".TMP" match but the mixed ".Tmp" does not, and ".gitignore" matches while
// ".htaccess" does not.
TEST_F(HandlerTest, TemporaryNames) {
    const std::vector<std::pair<QString, bool>> a_Cases = {
        {"~$report.docx", true}, {".gitignore", true}, {"$temp", true},        {"notes.txt~", true},
        {"movie.part", true},    {"ABCDEF12", true},   {"abcdef12", true},     {"WRL0451.tmp", true},
        {"pptBA12.TMP", true},   {"0x12abcd", true},   {"x.swp", true},        {".htaccess", false},
        {"Report.Tmp", false},   {"ghijklmn", false},  {"Budget.xlsx", false}, {"ABCDEF12.txt", false},
    };
    for (const auto& [s_Name, b_Temp] : a_Cases)
        EXPECT_EQ(FileSystemWatchHandler::met_IsTemporary(path(s_Name)), b_Temp) << s_Name.toStdString();
}

TEST_F(HandlerTest, PausedFileIsMarkedChangedButNotQueued) {
    const QString s_File = write("paused.txt");
    const long long i_Id =
        u_Sync->u_FileRepo.met_Insert("paused.txt", "h", "txt", "", 5, "2024-01-01 00:00:00", 0);
    u_Sync->u_FileRepo.met_SetPauseExpiration(i_Id, fun_FormatStored(fun_NowLocal().met_AddSeconds(600)));
    // False here does not mean that nothing was written: the pause mark and the "Modified" row are
    // stored, but nothing is queued.
    EXPECT_FALSE(u_Handler->met_OnModified(event(s_File)));
    EXPECT_EQ(u_Sync->u_FileRepo.met_GetById(i_Id)->b_ChangedDuringPause, 1);
    EXPECT_EQ(logs(i_Id, "Modified"), 1);
    EXPECT_TRUE(queue().empty());
}

TEST_F(HandlerTest, FolderDeletionReportedAsAFileMarksEverythingBelowIt) {
    auto& u_Files = u_Sync->u_FileRepo;
    const long long a = u_Files.met_Insert("a.txt", "h", "txt", "Docs", 1, "2024-01-01 00:00:00", 0);
    const long long b = u_Files.met_Insert("b.txt", "h", "txt", "Docs/2024", 1, "2024-01-01 00:00:00", 0);
    // "Docs2" starts with the text "Docs" without lying below it. A match on the bare prefix would
    // delete this record too; the folder has to be equal or continue with "/".
    const long long c = u_Files.met_Insert("c.txt", "h", "txt", "Docs2", 1, "2024-01-01 00:00:00", 0);
    u_Files.met_SetPauseExpiration(b, fun_FormatStored(fun_NowLocal().met_AddSeconds(600)));
    // The event is not flagged as a directory and no record is called "Docs", so the handler has
    // to find out from the records below it that a folder is gone.
    EXPECT_TRUE(u_Handler->met_OnDeleted(event(path("Docs"))));
    EXPECT_EQ(u_Files.met_GetById(a)->b_Deleted, 1);
    EXPECT_EQ(u_Files.met_GetById(b)->b_Deleted, 1);
    EXPECT_EQ(u_Files.met_GetById(c)->b_Deleted, 0);
    EXPECT_EQ(logs(a, "Deleted"), 1);
    EXPECT_EQ(queue(), (std::vector<long long>{a, b}));  // paused files too

    // A name without an extension and nothing below it: nothing more.
    EXPECT_FALSE(u_Handler->met_OnDeleted(event(path("Empty"))));
}

TEST_F(HandlerTest, EventsForTheRootOrOutsideItRecordNothing) {
    u_Sync->u_FileRepo.met_Insert("a.txt", "h", "txt", "", 1, "2024-01-01 00:00:00", 0);
    // The watched folder itself reported as deleted must not take every record with it.
    EXPECT_FALSE(u_Handler->met_OnDeleted(event(s_Root)));
    // As text this path begins with the root, but "/.." leads out again, so a check of the prefix
    // before the path is resolved would let it in.
    EXPECT_FALSE(u_Handler->met_OnDeleted(event(s_Root + "/../outside.txt")));
    EXPECT_FALSE(u_Handler->met_OnMoved(event(path("a.txt"), s_Root + "/../a.txt")));
    // Column 7 is the deleted mark: the record survived all three events.
    EXPECT_EQ(row("a.txt")->at(7).met_ToInt(), 0);
    EXPECT_TRUE(queue().empty());
}

TEST_F(HandlerTest, IgnoreSetMatchesAnyCaseAndSeparator) {
    const QString s_File = write("Sub/Down.TXT");
    // Resolves step by step to root/sub/down.txt: the double slash collapses, "./" falls away and
    // "x/.." cancels out. What remains differs from the file's path in case alone.
    u_Handler->met_AddIgnoredPath(s_Root + "//sub/./x/../down.txt");
    test_support::PrintCapture u_Capture;
    EXPECT_FALSE(u_Handler->met_OnCreated(event(s_File)));
    EXPECT_NE(u_Capture.met_Text().find("[Watcher] Ignoring remote-sync path: " + s_File.toStdString()),
              std::string::npos);
    EXPECT_FALSE(row("Down.TXT", "Sub"));
    // Removal has to normalise the path as adding does; otherwise an entry could stay behind and
    // keep the file ignored.
    u_Handler->met_RemoveIgnoredPath(s_File.toUpper());
    EXPECT_FALSE(u_Handler->met_IsIgnored(s_File));
    EXPECT_TRUE(u_Handler->met_OnCreated(event(s_File)));
}

TEST_F(HandlerTest, DirectoryEventsRecordNothing) {
    QDir().mkpath(path("folder"));
    EXPECT_FALSE(u_Handler->met_OnCreated(event(path("folder"), {}, true)));
    EXPECT_FALSE(u_Handler->met_OnModified(event(path("folder"), {}, true)));
    // The target folder does not exist; the directory flag alone is enough for the event to be
    // passed over.
    EXPECT_FALSE(u_Handler->met_OnMoved(event(path("folder"), path("folder2"), true)));
    EXPECT_TRUE(queue().empty());
}

TEST_F(HandlerTest, LockedDatabaseDropsTheEvent) {
    const QString s_File = write("locked.txt");
    Connection u_Blocker(s_Db);
    // The insert is left uncommitted on purpose. SQLite allows one writer at a time, so the
    // handler cannot write until the rollback below.
    u_Blocker.met_Execute(
        QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES ('x')"));  // holds the write lock
    test_support::PrintCapture u_Capture;
    EXPECT_FALSE(u_Handler->met_OnCreated(event(s_File)));
    const std::string s_Out = u_Capture.met_Text();
    EXPECT_NE(s_Out.find("Database locked, skipping event Created for " + s_File.toStdString()),
              std::string::npos);
    u_Blocker.met_Rollback();
    // The event is gone for good: releasing the lock does not bring it back, and the file stays
    // unrecorded.
    EXPECT_FALSE(row("locked.txt"));
}

TEST_F(HandlerTest, TheDatabaseAndItsSideFilesRecordNothingWhateverTheSpelling) {
    const QString s_InnerDb = path("state/quorvel.db");
    fun_CreateDatabase(s_InnerDb);
    // A second handler, because the fixture's database lies outside the watched folder. It shares
    // the sync service, so queue() would show an id it let through.
    auto u_Inner = std::make_shared<FileSystemWatchHandler>(s_InnerDb, u_Sync);
    u_Inner->base_folder = s_Root;
    // Starts with the full name of a side file but goes on with ".txt". It serves as the ordinary
    // end of the moves below and, last of all, as the file that must be recorded.
    const QString s_Control = write("state/quorvel.db-journal.txt");
    const QString a_Spellings[] = {s_InnerDb, path("state//./quorvel.db-journal"),
                                   path("STATE/Quorvel.DB-WAL"), path("other/../state/quorvel.db-shm")};
    PrintCapture u_Capture;
    for (const QString& s_Path : a_Spellings) {
        // The other spellings get an empty file on disk, so a refusal is not due to the file being
        // absent. The database itself is left out, since writing to it would destroy its content.
        if (QDir::cleanPath(s_Path) != s_InnerDb) fun_WriteFile(QDir::cleanPath(s_Path), "");
        EXPECT_FALSE(u_Inner->met_OnCreated(event(s_Path))) << s_Path.toStdString();
        EXPECT_FALSE(u_Inner->met_OnModified(event(s_Path)));
        EXPECT_FALSE(u_Inner->met_OnDeleted(event(s_Path)));
        EXPECT_FALSE(u_Inner->met_OnMoved(event(s_Control, s_Path)));
        EXPECT_FALSE(u_Inner->met_OnMoved(event(s_Path, s_Control)));
    }
    // These paths are passed over without a printed line, unlike the ignored paths, which are
    // reported.
    EXPECT_TRUE(u_Capture.met_Lines().empty()) << u_Capture.met_Text();
    Connection u_Conn(s_InnerDb);
    EXPECT_EQ(u_Conn.met_Query(QStringLiteral("SELECT COUNT(*) FROM tbl_FileMetadata"))[0][0].met_ToInt(), 0);
    EXPECT_TRUE(queue().empty());
    // A name that only begins like the database's is a file like any other.
    EXPECT_TRUE(u_Inner->met_OnCreated(event(s_Control)));
}

TEST(DatabaseFilesTest, KnowsTheDatabaseUnderAFolderReachedThroughALink) {
    TempDir u_Real, u_Links;
    const QString s_Db = u_Real.met_File(".config/Quorvel/quorvel.db");
    fun_WriteFile(s_Db, "");
    const QString s_Through = u_Links.met_File("home");
    std::filesystem::create_directory_symlink(u_Real.met_Path().toStdString(), s_Through.toStdString());
    // The database is given by its real path and the watched folder by the link, so comparing the
    // two as text would find nothing in common. Both have to be resolved first, and afterwards
    // either spelling is recognised.
    const DatabaseFiles u_Files(s_Db, s_Through);
    EXPECT_TRUE(u_Files.met_LiesInside());
    EXPECT_TRUE(u_Files.met_Contains(s_Through + "/.config/Quorvel/quorvel.db-wal"));
    EXPECT_TRUE(u_Files.met_Contains(s_Db + "-journal"));
    EXPECT_FALSE(u_Files.met_Contains(s_Through + "/.config/Quorvel/other.db"));
    EXPECT_FALSE(DatabaseFiles(s_Db, u_Links.met_Path() + "/elsewhere").met_LiesInside());
}

TEST_F(HandlerTest, LinksRecordNothing) {
    TempDir u_Outside;
    const QString s_Target = u_Outside.met_File("id_key");
    fun_WriteFile(s_Target, "SECRET");
    const QString s_Link = path("key.txt");
    std::filesystem::create_symlink(s_Target.toStdString(), s_Link.toStdString());
    std::filesystem::create_directory_symlink(u_Outside.met_Path().toStdString(),
                                              path("linked").toStdString());
    EXPECT_FALSE(u_Handler->met_OnCreated(event(s_Link)));
    EXPECT_FALSE(u_Handler->met_OnModified(event(s_Link)));
    EXPECT_FALSE(u_Handler->met_OnCreated(event(path("linked"))));
    // The file at the end is an ordinary one; it is a folder on the way to it that is a link.
    // Checking the last part of the path alone would not be enough.
    EXPECT_FALSE(u_Handler->met_OnCreated(event(path("linked/id_key"))));
    // Renames the link itself and leaves its target alone, so the destination of the move is again
    // a link.
    std::filesystem::rename(s_Link.toStdString(), path("renamed.txt").toStdString());
    EXPECT_FALSE(u_Handler->met_OnMoved(event(s_Link, path("renamed.txt"))));
    EXPECT_FALSE(row("key.txt"));
    EXPECT_FALSE(row("renamed.txt"));
    EXPECT_FALSE(row("id_key", "linked"));
    EXPECT_TRUE(queue().empty());
}

TEST(WatcherAdapterTest, EmitsOnceForARecordedEventAndNeverForADroppedOne) {
    TempHome u_Home;
    const QString s_Db = u_Home.met_CreateDatabase();
    TempDir u_Folder;
    // Built without a sync service: recording an event and announcing it must work with no queue
    // behind the handler.
    auto u_Handler = std::make_shared<FileSystemWatchHandler>(s_Db);
    u_Handler->base_folder = u_Folder.met_Path();
    auto u_Hub = fun_MakeFilesChangedSignal();
    std::atomic<int> i_Emitted{0};
    QObject::connect(u_Hub.get(), &FilesChangedSignal::filesChanged, [&] { ++i_Emitted; });
    WatcherAdapter u_Adapter(u_Handler, u_Hub);
    fun_WriteFile(u_Folder.met_File("x.txt"), "1");
    u_Adapter.on_event(FsEvent{FsEventType::Created, u_Folder.met_File("x.txt").toStdString(), {}, false});
    u_Adapter.on_event(FsEvent{FsEventType::Created, u_Folder.met_File("~$x.txt").toStdString(), {}, false});
    // Read without waiting, because the signal runs its lambda within the call to on_event. The
    // one emission belongs to x.txt; the name starting with "~$" is temporary and is dropped.
    EXPECT_EQ(i_Emitted.load(), 1);
}

// Grouped, as the manager runs it: an event's queue steps wait for its group's durable commit,
// so that the upload side, reading through a connection of its own, never takes an id whose
// record it cannot see.
TEST(GroupedEvents, ReachTheQueueOnlyOnceTheirRowsAreDurable) {
    // Takes the sync service's place and plays the upload side: for each id handed over it looks
    // for the row through a new connection, which sees committed rows alone, and counts the ids
    // that came too early.
    struct SeeingQueue : ChangeQueue {
        QString s_Db;
        std::vector<long long> a_Queued;
        int i_Unseen = 0;
        void met_AddFileToSyncQueue(long long i_Id) override {
            Connection u_Own(s_Db);
            if (u_Own.met_Query(QStringLiteral("SELECT 1 FROM tbl_FileMetadata WHERE i_Id = ?"), {i_Id})
                    .empty())
                ++i_Unseen;
            a_Queued.push_back(i_Id);
        }
        void met_RemoveFromSyncQueue(long long) override {}
        // No path is ever busy and the queue is not closed, so neither can hold an event back and
        // the grouping alone decides when ids arrive.
        bool met_IsPathBeingProcessed(const QString&) const override { return false; }
        void met_RequestFolderPass() override {}
        bool met_IsClosed() const override { return false; }
    };
    TempHome u_Home;
    TempDir u_Folder;
    auto u_Queue = std::make_shared<SeeingQueue>();
    u_Queue->s_Db = u_Home.met_CreateDatabase();
    FileSystemWatchHandler u_Handler(u_Queue->s_Db, u_Queue);
    u_Handler.base_folder = QDir(u_Folder.met_Path()).absolutePath();
    u_Handler.b_GroupEvents = true;
    // The -1 for an unreadable count can never equal the size of the queue, so a failed read fails
    // the comparison.
    const auto visibleRows = [&] {
        Connection u_Own(u_Queue->s_Db);
        return u_Own.met_Query(QStringLiteral("SELECT COUNT(*) FROM tbl_FileMetadata"))[0][0]
            .met_ToInt()
            .value_or(-1);
    };
    for (int i = 0; i < 20; ++i) {
        const QString s_File = u_Handler.base_folder + QStringLiteral("/f%1.txt").arg(i);
        fun_WriteFile(s_File, "x");
        EXPECT_TRUE(u_Handler.met_OnCreated(WatchEvent{s_File, QString(), false}));
        // Rows become visible and ids queued together, at a group's durable commit.
        EXPECT_EQ(visibleRows(), static_cast<long long>(u_Queue->a_Queued.size()));
    }
    // The last group may still be open after the loop; finishing it commits its rows and hands
    // over its ids, which brings both counts to 20.
    u_Handler.met_FinishGroup();  // the observer has no more events
    EXPECT_FALSE(u_Handler.met_GroupPending());
    EXPECT_EQ(u_Queue->a_Queued.size(), 20u);
    EXPECT_EQ(visibleRows(), 20);
    EXPECT_EQ(u_Queue->i_Unseen, 0);
}

}  // namespace
