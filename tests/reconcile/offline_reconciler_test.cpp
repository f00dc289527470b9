/*
 * Each test lays out a folder and a SQLite database, runs OfflineReconciler over the pair and
 * checks four results against each other: the returned summary, the file rows, the log rows and
 * the printed lines. State passes from one run to the next through the folder and the database
 * alone, since each run builds a new reconciler. Many tests therefore run once to record a
 * baseline, change the disk, and run again. Console text is replaced by each run, so it must be
 * checked before the next one. Failing hashes, failing listings and half-written files are
 * injected through ReconcilerOptions, while the permission tests compare in a child process.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/offline_reconciler.h"
#include "core/placeholder_hash.h"
#include "storage/connection.h"
#include "support/test_support.h"
#include "utils/date_time.h"
#include "utils/hash.h"

// Readable failure messages for texts (gtest looks the printer up next to the type).
inline void PrintTo(const QString& s_Text, std::ostream* u_Out) {
    *u_Out << '"' << s_Text.toStdString() << '"';
}

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// The expected hash is computed here by Qt from the bytes the test wrote, independently of what
// was stored. toHex gives 32 lowercase digits, so a stored hash in upper case would not match.
QString md5Of(const QByteArray& a_Bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(a_Bytes, QCryptographicHash::Md5).toHex());
}

// toStdString yields UTF-8, which std::filesystem on Linux takes as raw path bytes.
fs::path nativePath(const QString& s_Path) {
    return fs::path(s_Path.toStdString());
}

// The message is optional so that a NULL column stays distinct from an empty text. The defaulted
// comparison lets whole histories be compared as vectors in one EXPECT_EQ.
struct LogRow {
    QString s_Action;
    std::optional<QString> s_Message;
    bool operator==(const LogRow&) const = default;
};
// gtest finds this printer by argument-dependent lookup, so it has to stay in the same namespace
// as LogRow. A missing message is shown as None.
void PrintTo(const LogRow& u_Row, std::ostream* u_Out) {
    *u_Out << u_Row.s_Action.toStdString() << "/" << u_Row.s_Message.value_or("None").toStdString();
}

const LogRow C_u_Created{"Created", QStringLiteral("Detected offline creation")};

// A synchronised folder and a database made from the schema script.
class Reconcile : public ::testing::Test {
protected:
    // The database lives in a directory of its own. Inside u_Root its file would be scanned like
    // the others and would upset the exact counts and ids the tests expect.
    void SetUp() override {
        s_Db = u_DbDir.met_File(QStringLiteral("quorvel.db"));
        test_support::fun_CreateDatabase(s_Db);
    }

    QString path(const QString& s_Rel) const { return u_Root.met_File(s_Rel); }
    void write(const QString& s_Rel, const QByteArray& a_Bytes) const {
        test_support::fun_WriteFile(path(s_Rel), a_Bytes);
    }
    // Reads the time from the disk at the moment of the call, so call it after the last write or
    // shift. last_write_time throws when the file is gone.
    QString mtimeText(const QString& s_Rel) const {
        return fun_FileTimeToLocalText(fs::last_write_time(nativePath(path(s_Rel))));
    }
    // Changes the time stamp while leaving content and size alone, which gives a metadata-only
    // difference without waiting for the clock to move on.
    void shiftMtime(const QString& s_Rel, std::chrono::seconds d_By) const {
        const fs::path u_Path = nativePath(path(s_Rel));
        fs::last_write_time(u_Path, fs::last_write_time(u_Path) + d_By);
    }

    FileMetadataRepository repo() const { return FileMetadataRepository(s_Db); }
    // A file directly in the synchronised folder has the folder text "". An empty result means no
    // row at all; a deleted file still has its row, with b_Deleted set to 1.
    std::optional<FileMetadata> row(const QString& s_Name, const QString& s_Folder) const {
        const auto a_Row = repo().met_GetByNameAndPath(s_Name, s_Folder);
        if (!a_Row) return std::nullopt;
        return FileMetadata::met_FromRow(*a_Row);
    }
    // Gives -1 when there is no row, so a wrong expectation shows up as a failed comparison
    // instead of a read of an empty optional.
    long long idOf(const QString& s_Name, const QString& s_Folder) const {
        const auto u_Row = row(s_Name, s_Folder);
        return u_Row ? u_Row->i_Id.value_or(-1) : -1;
    }
    // Ordered by row id, so a test can compare the full history of a file as a list and take
    // back() as the latest entry. A NULL message comes back as an empty optional.
    std::vector<LogRow> logs(long long i_Id) const {
        Connection u_Conn(s_Db);
        std::vector<LogRow> a_Out;
        for (const auto& a_Row : u_Conn.met_Query(
                 QStringLiteral(
                     "SELECT s_Action, s_Message FROM tbl_FileLogs WHERE i_FileMetadataId = ? ORDER BY i_Id"),
                 {i_Id}))
            a_Out.push_back({a_Row[0].met_ToText().value_or(QString()), a_Row[1].met_ToText()});
        return a_Out;
    }
    void exec(const QString& s_Sql) const { Connection(s_Db).met_ExecuteScript(s_Sql); }

    // Runs one comparison, keeping its console lines in s_Console.
    ReconciliationSummary run(ReconcilerOptions u_Options = {}) {
        return runOn(s_Db, u_Root.met_Path(), std::move(u_Options));
    }
    // The text has to be taken from u_Capture before it goes out of scope at the end of this
    // function. s_Console is overwritten here, so a test that needs the output of an earlier run
    // must copy it first.
    ReconciliationSummary runOn(const QString& s_DbPath, const QString& s_Folder,
                                ReconcilerOptions u_Options = {}) {
        test_support::PrintCapture u_Capture;
        ReconciliationSummary u_Summary =
            OfflineReconciler(s_DbPath, s_Folder, std::move(u_Options)).met_PerformReconciliation();
        s_Console = QString::fromStdString(u_Capture.met_Text());
        return u_Summary;
    }
    // Compares complete lines, not parts of them: a line with anything added before or after the
    // expected text does not count. Use s_Console.contains for a partial match.
    bool printed(const QString& s_Line) const { return s_Console.split(QLatin1Char('\n')).contains(s_Line); }

    TempDir u_Root;
    TempDir u_DbDir;
    QString s_Db;
    QString s_Console;
};

ReconcilerOptions withThreads(int i_Threads) {
    ReconcilerOptions u_Options;
    u_Options.i_HashThreads = i_Threads;
    return u_Options;
}

// Turns every field that met_ToPy reports into one text, so it serves both to find the printed
// line and to compare two summaries in a single check.
QString summaryLine(const ReconciliationSummary& u_Summary) {
    return QStringLiteral("Reconciliation summary: ") + fun_PyRepr(u_Summary.met_ToPy());
}

// The order of a_Files is itself an expectation: ids are handed out in scan order. The files of a
// folder come first, sorted by character code ('.' before '1' before 'M' before 'a'), then its
// subfolders. So docs/b.pdf precedes docs/2024/c.TXT, and .git/config comes after the top-level
// a.txt.
TEST_F(Reconcile, FirstComparisonRecordsEveryFileWithItsMd5InScanOrder) {
    struct File {
        QString s_Rel;
        QString s_Name;
        QString s_Folder;
        QString s_Type;
        QByteArray a_Bytes;
    };
    // The list also covers two files called a.txt in different folders, which need separate rows,
    // and an empty file, which still gets the MD5 of no bytes. The type is the lowercased
    // extension, while the name keeps its case: c.TXT has the type txt.
    const std::vector<File> a_Files = {
        {".htaccess", ".htaccess", "", "", "deny"},
        {"1A2B3C4D", "1A2B3C4D", "", "", "office-like name"},
        {"Makefile", "Makefile", "", "", "all:"},
        {"a.txt", "a.txt", "", "txt", "alpha"},
        {".git/config", "config", ".git", "", "[core]"},  // folder names are never tested
        {"docs/a.txt", "a.txt", "docs", "txt", "alpha in docs"},
        {"docs/b.pdf", "b.pdf", "docs", "pdf", QByteArray(8193, 'b')},
        {"docs/2024/c.TXT", "c.TXT", "docs/2024", "txt", ""},
    };
    // Writing in reverse makes sure that the expected ids cannot come from the order in which the
    // files were created.
    for (auto it = a_Files.rbegin(); it != a_Files.rend(); ++it) write(it->s_Rel, it->a_Bytes);
    for (const char* s_Temp : {"~$Report.docx", ".hidden", "notes.txt~", "data.TMP", "docs/x.part"})
        write(s_Temp, "tmp");

    // Several hashing threads may finish in any order, yet rows and ids must still follow the scan
    // order.
    const ReconciliationSummary u_Summary = run(withThreads(4));
    const QString s_FirstConsole = s_Console;

    ASSERT_TRUE(u_Summary.success);
    std::vector<long long> a_Ids;
    for (const File& u_File : a_Files) {
        SCOPED_TRACE(u_File.s_Rel.toStdString());
        const auto u_Row = row(u_File.s_Name, u_File.s_Folder);
        ASSERT_TRUE(u_Row);
        a_Ids.push_back(*u_Row->i_Id);
        EXPECT_EQ(u_Row->s_Hash, md5Of(u_File.a_Bytes));
        EXPECT_EQ(u_Row->s_Type, u_File.s_Type);
        EXPECT_EQ(u_Row->i_SizeBytes, u_File.a_Bytes.size());
        EXPECT_EQ(u_Row->d_LastModified, mtimeText(u_File.s_Rel));
        EXPECT_EQ(u_Row->b_Deleted, 0);
        EXPECT_EQ(logs(*u_Row->i_Id), std::vector<LogRow>{C_u_Created});
    }
    // Both lists are in a_Files order, so this checks the order of the ids as well as their
    // presence.
    EXPECT_EQ(u_Summary.affected_file_ids, a_Ids);
    EXPECT_EQ(repo().met_GetAllActiveFiles().size(), a_Files.size());  // no temporary name recorded
    // In a fresh database the eight files take the ids 1 to 8. total_db_files is 0 although eight
    // rows exist by now, so it tells how many rows there were before the run. The five temporary
    // files do not appear in total_folder_files.
    EXPECT_EQ(
        summaryLine(u_Summary),
        "Reconciliation summary: {'success': True, 'new_files': 8, 'deleted_files': 0, 'modified_files': 0, "
        "'unchanged_files': 0, 'metadata_only_updates': 0, 'total_folder_files': 8, 'total_db_files': 0, "
        "'affected_file_ids': [1, 2, 3, 4, 5, 6, 7, 8]}");
    EXPECT_TRUE(printed(summaryLine(u_Summary)));
    EXPECT_TRUE(printed("Added new file: config"));
    EXPECT_TRUE(printed("Found 8 files in folder"));
    EXPECT_TRUE(printed("Reconciliation completed: 8 changes applied"));

    // Hashing on one thread gives the same rows, ids and console lines.
    TempDir u_OtherDbDir;
    // The comparison needs an empty database of its own. With the first one every file would
    // already be known and nothing would be hashed.
    const QString s_OtherDb = u_OtherDbDir.met_File("quorvel.db");
    test_support::fun_CreateDatabase(s_OtherDb);
    const ReconciliationSummary u_Serial = runOn(s_OtherDb, u_Root.met_Path(), withThreads(1));
    EXPECT_EQ(summaryLine(u_Serial), summaryLine(u_Summary));
    // The two databases have different paths, so the second path is swapped for the first before
    // the texts are compared. replace changes s_Console itself, which is fine because the next run
    // overwrites it.
    EXPECT_EQ(s_Console.replace(s_OtherDb, s_Db), s_FirstConsole);

    // A second comparison finds nothing to do and reads no file.
    ReconcilerOptions u_NoReads;
    // Any call fails the test, which proves that a file whose size and time match its row is
    // accepted without its content being opened for hashing.
    u_NoReads.u_HashFile = [](const QString& s_Path) -> QString {
        ADD_FAILURE() << "hashed " << s_Path.toStdString();
        return QString();
    };
    const ReconciliationSummary u_Again = run(u_NoReads);
    EXPECT_EQ(u_Again.unchanged_files, 8);
    EXPECT_EQ(u_Again.total_db_files, 8);
    EXPECT_TRUE(u_Again.affected_file_ids.empty());
    // One log row per file means that the second run added none.
    for (long long i_Id : a_Ids) EXPECT_EQ(logs(i_Id).size(), 1u);
}

// A run with nothing to compare is still a success: every count is printed as 0 rather than left
// out, and the id list is printed as empty brackets.
TEST_F(Reconcile, EmptyFolderAndNoRowsGiveZeroCounts) {
    const ReconciliationSummary u_Summary = run();
    EXPECT_TRUE(
        printed("Reconciliation summary: {'success': True, 'new_files': 0, 'deleted_files': 0, "
                "'modified_files': 0, 'unchanged_files': 0, 'metadata_only_updates': 0, "
                "'total_folder_files': 0, 'total_db_files': 0, 'affected_file_ids': []}"))
        << s_Console.toStdString();
    EXPECT_TRUE(u_Summary.success);
}

TEST_F(Reconcile, OfflineModificationMetadataChangeAndDeletion) {
    write("keep.txt", "same");
    write("edit.txt", "old text");
    write("touch.txt", "untouched content");
    write("sub/gone.txt", "bye");
    run();
    const long long i_Edit = idOf("edit.txt", ""), i_Touch = idOf("touch.txt", ""),
                    i_Gone = idOf("gone.txt", "sub");

    // The size goes from 8 to 16 bytes, so the change shows even if both writes happen close
    // together in time.
    write("edit.txt", "new, longer text");
    // The new time makes the file a candidate, but its hash turns out equal. Only the row's
    // metadata is then updated: there is no log row, no affected id, and the file is not among the
    // 2 changes in the final line.
    shiftMtime("touch.txt", std::chrono::seconds(10));
    ASSERT_TRUE(QFile::remove(path("sub/gone.txt")));
    const ReconciliationSummary u_Summary = run();

    EXPECT_EQ(u_Summary.modified_files, 1);
    EXPECT_EQ(u_Summary.metadata_only_updates, 1);
    EXPECT_EQ(u_Summary.deleted_files, 1);
    EXPECT_EQ(u_Summary.unchanged_files, 1);
    EXPECT_EQ(u_Summary.total_folder_files, 3);
    EXPECT_EQ(u_Summary.total_db_files, 4);
    EXPECT_EQ(u_Summary.affected_file_ids, (std::vector<long long>{i_Gone, i_Edit}));  // deletions come first

    const auto u_Edited = row("edit.txt", "");
    EXPECT_EQ(u_Edited->s_Hash, md5Of("new, longer text"));
    EXPECT_EQ(u_Edited->i_SizeBytes, 16);
    EXPECT_EQ(logs(i_Edit),
              (std::vector<LogRow>{C_u_Created, {"Modified", "Detected offline modification"}}));

    const auto u_Touched = row("touch.txt", "");
    EXPECT_EQ(u_Touched->d_LastModified, mtimeText("touch.txt"));
    EXPECT_EQ(logs(i_Touch), std::vector<LogRow>{C_u_Created});

    // Deletion only sets the flag. The row and its history stay, so the id can still be looked up.
    EXPECT_EQ(row("gone.txt", "sub")->b_Deleted, 1);
    EXPECT_EQ(logs(i_Gone), (std::vector<LogRow>{C_u_Created, {"Deleted", "Detected offline deletion"}}));

    for (const char* s_Line : {"Silently updated metadata for: touch.txt", "Updated modified file: edit.txt",
                               "Marked deleted: gone.txt", "Reconciliation completed: 2 changes applied"})
        EXPECT_TRUE(printed(s_Line)) << s_Line;
}

// A row marked as deleted is used again when a file of that name and folder reappears. The id and
// the history carry on, so the run counts the file as new while the log calls it Modified.
TEST_F(Reconcile, NewFileOverDeletedRowRevivesIt) {
    // The hash, size and time are deliberately unlike those of the file written below, so the
    // checks can tell whether the row was really refreshed. The final 1 marks it as deleted.
    const long long i_Id = repo().met_Insert("a.txt", QStringLiteral("0123"), QStringLiteral("txt"),
                                             QString(), 1, QStringLiteral("2020-01-01 00:00:00"), 1);
    write("a.txt", "back again");
    const ReconciliationSummary u_Summary = run();

    EXPECT_EQ(u_Summary.new_files, 1);
    EXPECT_EQ(u_Summary.affected_file_ids, std::vector<long long>{i_Id});
    const auto u_Row = row("a.txt", "");
    EXPECT_EQ(u_Row->i_Id, i_Id);
    EXPECT_EQ(u_Row->b_Deleted, 0);
    EXPECT_EQ(u_Row->s_Hash, md5Of("back again"));
    EXPECT_EQ(u_Row->d_LastModified, mtimeText("a.txt"));
    EXPECT_EQ(logs(i_Id), (std::vector<LogRow>{{"Modified", "Updated during reconciliation"}}));
    EXPECT_TRUE(printed("File already exists in DB, updating: a.txt"));
    EXPECT_TRUE(printed("Updated existing file: a.txt"));
}

// Both files are changed in the same way and differ only in the pause, which ends an hour ahead
// for one and ended an hour ago for the other. The new hash and the log row are recorded in spite
// of a running pause; the pause only adds the mark.
TEST_F(Reconcile, PausedFileChangedOfflineIsMarked) {
    write("paused.txt", "v1");
    write("free.txt", "v1");
    run();
    const long long i_Paused = idOf("paused.txt", ""), i_Free = idOf("free.txt", "");
    repo().met_SetPauseExpiration(i_Paused, fun_FormatStored(fun_NowLocal().met_AddSeconds(3600)));
    repo().met_SetPauseExpiration(i_Free, fun_FormatStored(fun_NowLocal().met_AddSeconds(-3600)));
    write("paused.txt", "version 2");
    write("free.txt", "version 2");

    const ReconciliationSummary u_Summary = run();
    // Scan order again: free.txt sorts before paused.txt, whatever order they were written in.
    EXPECT_EQ(u_Summary.affected_file_ids, (std::vector<long long>{i_Free, i_Paused}));
    EXPECT_EQ(repo().met_GetById(i_Paused)->b_ChangedDuringPause, 1);
    EXPECT_EQ(repo().met_GetById(i_Paused)->s_Hash, md5Of("version 2"));
    EXPECT_EQ(logs(i_Paused).back(), (LogRow{"Modified", "Detected offline modification"}));
    EXPECT_EQ(repo().met_GetById(i_Free)->b_ChangedDuringPause, 0);  // its pause is over
}

TEST_F(Reconcile, PauseMarkReadsStoredAndIsoTexts) {
    // With the clock held at 10:00:00, an end at 10:30:00 is still ahead and gives 1. An end at
    // exactly 10:00:00 already counts as over and gives 0, so the comparison is strict.
    test_support::FixedClock u_Clock(test_support::FixedClock::met_Local(2024, 5, 1, 10, 0, 0));
    const struct {
        std::optional<QString> s_Expiration;
        long long i_Expected;
    } a_Cases[] = {
        {QStringLiteral("2024-05-01 10:30:00"), 1},
        {QStringLiteral("2024-05-01 10:00:00"), 0},
        {QStringLiteral("2024-05-01 09:59:00"), 0},
        {QStringLiteral("2024-05-01T10:30:00"), 1},
        {QStringLiteral("2024-05-01T09:30"), 0},
        {QStringLiteral("not a date"), 0},
        {std::nullopt, 0},
    };
    const OfflineReconciler u_Reconciler(s_Db, u_Root.met_Path());
    int i = 0;
    for (const auto& u_Case : a_Cases) {
        // Each case gets a row of its own, named f0, f1 and so on, so that no mark from an earlier
        // case can be mistaken for the result of a later one.
        const long long i_Id = repo().met_Insert(QStringLiteral("f%1").arg(i++), QString(), QString(),
                                                 QString(), 0, QString(), 0);
        repo().met_SetPauseExpiration(i_Id, u_Case.s_Expiration);
        u_Reconciler.met_MarkChangedDuringPauseIfPaused(i_Id);
        // Unreadable text and a missing end are treated as no pause: the mark stays 0 and nothing
        // is thrown.
        EXPECT_EQ(repo().met_GetById(i_Id)->b_ChangedDuringPause, u_Case.i_Expected)
            << u_Case.s_Expiration.value_or("None").toStdString();
    }
    u_Reconciler.met_MarkChangedDuringPauseIfPaused(9999);  // no row: nothing happens
}

// The recorded size, 18 bytes, and the time agree with the disk, so the file counts as unchanged
// and its hash is not compared. The placeholder therefore survives the run, and the file gets
// neither a log row nor a place among the affected ids.
TEST_F(Reconcile, PlaceholderRowOfUnchangedFileIsLeftAlone) {
    write("p.txt", "waiting for upload");
    const long long i_Id = repo().met_Insert("p.txt", QString::fromLatin1(C_s_PlaceholderHash),
                                             QStringLiteral("txt"), QString(), 18, mtimeText("p.txt"), 0);
    const ReconciliationSummary u_Summary = run();
    EXPECT_EQ(u_Summary.unchanged_files, 1);
    EXPECT_TRUE(u_Summary.affected_file_ids.empty());
    EXPECT_EQ(repo().met_GetById(i_Id)->s_Hash, QString::fromLatin1(C_s_PlaceholderHash));
    EXPECT_TRUE(logs(i_Id).empty());
}

// Only the last part of the path is judged, so /x/~$dir/file.txt is an ordinary file while
// /x/dir/.hidden is temporary. A leading dot makes a name temporary, with .htaccess as an
// exception. Endings are matched as written: .tmp and .TMP count, but Report.Tmp does not.
TEST(ReconcileNames, TemporaryNameTest) {
    // The name test needs neither the database nor the folder, so paths that do not exist will do
    // here.
    const OfflineReconciler u_Reconciler(QStringLiteral("unused.db"), QStringLiteral("/unused"));
    const struct {
        const char* s_Path;
        bool b_Temporary;
    } a_Cases[] = {
        {"~$Report.docx", true},      {".hidden", true},        {".gitignore", true},
        {"$RECYCLE", true},           {"notes.txt~", true},     {"data.TMP", true},
        {"data.tmp", true},           {"a.swp", true},          {"a.swx", true},
        {"x.DS_Store", true},         {"a.bak", true},          {"a.part", true},
        {"a.crdownload", true},       {"a.lnk", true},          {"WRL0451.tmp", true},
        {".htaccess", false},         {"Report.Tmp", false},    {"1A2B3C4D", false},
        {"pptBA12.TMP", true},        {"Budget.xlsx", false},   {"/x/.git/config", false},
        {"/x/~$dir/file.txt", false}, {"/x/dir/.hidden", true},
    };
    for (const auto& u_Case : a_Cases)
        EXPECT_EQ(u_Reconciler.met_IsTemporaryFile(QString::fromUtf8(u_Case.s_Path)), u_Case.b_Temporary)
            << u_Case.s_Path;
}

TEST_F(Reconcile, SkippedTemporaryFileKeepsItsRowWhileItExists) {
    // A dotfile can reach the records through a download; it is not scanned, and must not count as deleted.
    write("keep.txt", "k");  // a folder that still holds a file is compared as it stands
    write(".env", "KEY=1");
    const long long i_Id =
        repo().met_Insert(".env", md5Of("KEY=1"), QString(), QString(), 5, mtimeText(".env"), 0);
    ReconciliationSummary u_Summary = run();
    EXPECT_EQ(u_Summary.deleted_files, 0);
    // This one is the .env row, kept because its file still exists. keep.txt has no row yet and is
    // counted as new instead.
    EXPECT_EQ(u_Summary.unchanged_files, 1);
    EXPECT_EQ(repo().met_GetById(i_Id)->b_Deleted, 0);

    // Once the file is really gone the row is marked like any other. It is the only affected id,
    // since the previous run already recorded keep.txt.
    ASSERT_TRUE(QFile::remove(path(".env")));
    u_Summary = run();
    EXPECT_EQ(u_Summary.affected_file_ids, std::vector<long long>{i_Id});
    EXPECT_EQ(repo().met_GetById(i_Id)->b_Deleted, 1);
}

// std::nullopt stores no folder at all, unlike the empty text that stands for the top folder. The
// two never match, so the file on disk gets a second row while the old one is marked as deleted.
TEST_F(Reconcile, RowWithoutFolderNeverMatchesAndCountsAsDeleted) {
    write("a.txt", "x");
    const long long i_Null =
        repo().met_Insert("a.txt", md5Of("x"), QStringLiteral("txt"), std::nullopt, 1, mtimeText("a.txt"), 0);
    const ReconciliationSummary u_Summary = run();
    EXPECT_EQ(u_Summary.deleted_files, 1);
    EXPECT_EQ(u_Summary.new_files, 1);
    EXPECT_EQ(repo().met_GetById(i_Null)->b_Deleted, 1);
    // This lookup asks for the empty folder text and so finds the new row, not the one stored
    // without a folder.
    EXPECT_EQ(row("a.txt", "")->b_Deleted, 0);
}

// Rows in and below a folder that could not be listed stay as they are; the rest is compared as usual.
TEST(ReconcileUnlisted, RecordsAtOrBelowAnUnlistedFolderAreKept) {
    // Only rows outside the failing folder may be marked. With docs failing, docs/a.txt and
    // docs/2024/b.txt are kept, but docs2/gone.txt is deleted: docs2 merely starts with the same
    // letters and is not below docs. With docs/2024 failing, docs/a.txt is deleted too. With the
    // top folder failing, nothing is.
    const struct {
        const char* s_Failing;  // relative folder whose listing fails
        std::vector<QString> a_Deleted;
    } a_Cases[] = {
        {"docs", {"gone.txt|docs2"}},
        {"docs/2024", {"a.txt|docs", "gone.txt|docs2"}},
        {"", {}},
    };
    for (const auto& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Failing);
        TempDir u_Root, u_DbDir;
        const QString s_Db = u_DbDir.met_File("quorvel.db");
        test_support::fun_CreateDatabase(s_Db);
        for (const char* s_Rel : {"top.txt", "docs/a.txt", "docs/2024/b.txt", "docs2/gone.txt"})
            test_support::fun_WriteFile(u_Root.met_File(s_Rel), s_Rel);
        test_support::PrintCapture u_Capture;
        // The first run has no fault and records all four files, which gives the second run rows
        // that it could wrongly delete.
        OfflineReconciler(s_Db, u_Root.met_Path()).met_PerformReconciliation();
        // Everything but top.txt disappears from view: removed, or behind the failing listing.
        for (const char* s_Rel : {"docs/a.txt", "docs/2024/b.txt", "docs2/gone.txt"})
            ASSERT_TRUE(QFile::remove(u_Root.met_File(s_Rel)));

        // The same clean-up is applied to the path handed to the callback, so a trailing slash, as
        // the empty case may produce, cannot make equal folders look different.
        const QString s_FailingDir = QDir::cleanPath(u_Root.met_File(u_Case.s_Failing));
        ReconcilerOptions u_Options;
        // A non-empty error code makes the listing of that folder fail; the default one lets it
        // proceed. The lambda refers to s_FailingDir, which outlives the run below.
        u_Options.u_ListFault = [&](const fs::path& u_Dir) {
            return QDir::cleanPath(QString::fromStdString(u_Dir.string())) == s_FailingDir
                       ? std::make_error_code(std::errc::permission_denied)
                       : std::error_code();
        };
        const ReconciliationSummary u_Summary =
            OfflineReconciler(s_Db, u_Root.met_Path(), u_Options).met_PerformReconciliation();
        const QString s_Console = QString::fromStdString(u_Capture.met_Text());

        EXPECT_TRUE(s_Console.contains(
            QStringLiteral("Error listing folder %1: [Errno 13] Permission denied: '%1'").arg(s_FailingDir)))
            << s_Console.toStdString();
        std::vector<QString> a_Deleted;
        Connection u_Conn(s_Db);
        for (const auto& a_Row : u_Conn.met_Query("SELECT s_Name || '|' || s_RelativePath FROM "
                                                  "tbl_FileMetadata WHERE b_Deleted = 1 ORDER BY i_Id"))
            a_Deleted.push_back(*a_Row[0].met_ToText());
        EXPECT_EQ(a_Deleted, u_Case.a_Deleted);
        EXPECT_EQ(u_Summary.deleted_files, static_cast<long long>(u_Case.a_Deleted.size()));
        // Each of the four recorded files must end up either deleted or unchanged, because kept
        // rows count as unchanged. With docs failing that is 3 unchanged plus 1 deleted.
        EXPECT_EQ(*u_Summary.unchanged_files + *u_Summary.deleted_files, 4);
    }
}

TEST_F(Reconcile, FolderWithoutReadPermissionKeepsItsRecords) {
    write("locked/a.txt", "a");
    write("open.txt", "b");
    // Records both files while the folder can still be read, so there is a row that could later be
    // lost.
    run();
    const QString s_Locked = path("locked");
    ASSERT_EQ(::chmod(s_Locked.toUtf8().constData(), 0), 0);
    // Root lists any folder (CI runs as root): the comparison runs in a child process that has
    // given up root, so that only the folder's own bits refuse it.
    const auto f_CompareUnprivileged = [&] {
        // std::_Exit ends the child without running destructors, so its copies of the TempDir
        // members are not torn down while the parent still needs the folders. Code 2 makes the
        // exit check below fail.
        if (!test_support::fun_DropRootInChild({u_Root.met_Path(), u_DbDir.met_Path()})) std::_Exit(2);
        if (test_support::fun_PermissionsIgnored(s_Locked, true))
            test_support::fun_ChildFails("this user can list any folder");
        const ReconciliationSummary u_Summary = run();
        // Proves that the listing really failed. Otherwise the test would pass without having
        // tried the refused folder at all.
        if (!s_Console.contains(QStringLiteral("Error listing folder ") + s_Locked))
            test_support::fun_ChildFails("no listing error in: " + s_Console.toStdString());
        if (u_Summary.deleted_files != 0) test_support::fun_ChildFails("files were counted as deleted");
        std::fprintf(stderr, "compared\n");
        std::_Exit(0);
    };
    // The child's s_Console and summary are lost when it exits, so it reports through its exit
    // code and the word on stderr. Its writes to the database file do remain, and the parent
    // checks those rows below.
    EXPECT_EXIT(f_CompareUnprivileged(), ::testing::ExitedWithCode(0), "compared");
    ::chmod(s_Locked.toUtf8().constData(), 0755);
    EXPECT_EQ(row("a.txt", "locked")->b_Deleted, 0);
    EXPECT_EQ(row("open.txt", "")->b_Deleted, 0);
}

TEST_F(Reconcile, FilesThatCannotBeReadKeepTheirRecords) {
    TempDir u_Outside;
    const QString s_Target = u_Outside.met_File("target");
    write("locked.txt", "v1");
    test_support::fun_WriteFile(s_Target, "t");
    // Links are skipped by the scan, so the first run records locked.txt alone. The row for
    // link.txt has to be inserted by hand afterwards.
    fs::create_symlink(nativePath(s_Target), nativePath(path("link.txt")));
    run();
    const long long i_Locked = idOf("locked.txt", "");
    // A record of that name from before links were left out.
    const long long i_Link = repo().met_Insert("link.txt", md5Of("t"), QStringLiteral("txt"), QString(), 1,
                                               mtimeText("locked.txt"), 0);

    // A link whose target went away, and content unreadable: a failing hash.
    ASSERT_TRUE(QFile::remove(s_Target));
    // Growing from 2 to 11 bytes forces a new hash. With size and time unchanged the file would be
    // accepted without hashing, and the failure would not be reached.
    write("locked.txt", "v1 and more");
    write("new.bin", "n");
    ReconcilerOptions u_Options;
    u_Options.u_HashFile = [](const QString& s_Path) -> QString {
        throw FileError(false, "[Errno 13] Permission denied: '" + s_Path.toStdString() + "'");
    };
    const ReconciliationSummary u_Summary = run(u_Options);

    EXPECT_TRUE(printed(QStringLiteral("Skipping link %1").arg(path("link.txt")))) << s_Console.toStdString();
    EXPECT_TRUE(printed(QStringLiteral("Hash calculation failed for %1: [Errno 13] Permission denied: '%1'")
                            .arg(path("locked.txt"))));
    EXPECT_EQ(u_Summary.deleted_files, 0);
    // The two are locked.txt, whose hash failed, and link.txt, whose link entry still exists
    // although its target is gone.
    EXPECT_EQ(u_Summary.unchanged_files, 2);
    EXPECT_EQ(repo().met_GetById(i_Link)->b_Deleted, 0);
    const auto u_Locked = repo().met_GetById(i_Locked);
    EXPECT_EQ(u_Locked->b_Deleted, 0);
    EXPECT_EQ(u_Locked->s_Hash, md5Of("v1"));  // left as it was, to be compared again next time
    EXPECT_EQ(logs(i_Locked), std::vector<LogRow>{C_u_Created});
    // A new file that cannot be hashed is recorded without a hash.
    EXPECT_EQ(u_Summary.affected_file_ids, std::vector<long long>{idOf("new.bin", "")});
    EXPECT_EQ(row("new.bin", "")->s_Hash, std::nullopt);
}

TEST_F(Reconcile, NameThatIsNotUtf8IsLeftOut) {
    write("good.txt", "g");
    // The byte 0xff cannot occur in valid UTF-8. The name is built as a std::string and opened
    // with the plain system call so that the raw byte reaches the disk without a conversion
    // through QString.
    const std::string s_Bad = u_Root.met_Path().toStdString() + "/bad\xff.txt";
    const int i_Fd = ::open(s_Bad.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(i_Fd, 0);
    ::close(i_Fd);
    const ReconciliationSummary u_Summary = run();
    ::unlink(s_Bad.c_str());
    EXPECT_TRUE(s_Console.contains("file name is not valid UTF-8")) << s_Console.toStdString();
    // Only good.txt counts. The other name is reported and left out, and the run goes on with the
    // rest of the folder.
    EXPECT_EQ(u_Summary.total_folder_files, 1);
    EXPECT_EQ(repo().met_GetAllActiveFiles().size(), 1u);
}

TEST_F(Reconcile, FileWithoutReadPermissionKeepsItsRecord) {
    write("secret.txt", "v1");
    run();
    // The longer content makes the row differ from the disk, so the reconciler has to hash the
    // file and meets the refused read.
    write("secret.txt", "v1 changed");
    const QString s_File = path("secret.txt");
    ASSERT_EQ(::chmod(s_File.toUtf8().constData(), 0), 0);
    // Root reads any file: the comparison runs in a child process that has given up root.
    const auto f_CompareUnprivileged = [&] {
        if (!test_support::fun_DropRootInChild({u_Root.met_Path(), u_DbDir.met_Path()})) std::_Exit(2);
        if (test_support::fun_PermissionsIgnored(s_File, false))
            test_support::fun_ChildFails("this user can read any file");
        const ReconciliationSummary u_Summary = run();
        if (!s_Console.contains(QStringLiteral("Hash calculation failed for ") + s_File))
            test_support::fun_ChildFails("no hash failure in: " + s_Console.toStdString());
        // A file that is present but unreadable must be neither modified nor deleted, which leaves
        // unchanged as its count.
        if (u_Summary.unchanged_files != 1 || u_Summary.deleted_files != 0)
            test_support::fun_ChildFails("the file was not kept as unchanged");
        std::fprintf(stderr, "compared\n");
        std::_Exit(0);
    };
    EXPECT_EXIT(f_CompareUnprivileged(), ::testing::ExitedWithCode(0), "compared");
    ::chmod(s_File.toUtf8().constData(), 0644);
    const auto u_Row = row("secret.txt", "");
    ASSERT_TRUE(u_Row);
    // The old hash is still there, so a failed read did not overwrite it with an empty value or
    // the hash of nothing.
    EXPECT_EQ(u_Row->s_Hash, md5Of("v1"));
    EXPECT_EQ(u_Row->b_Deleted, 0);
}

// There are two kinds of link here: a folder link leading outside the synchronised folder, and a
// file link to a recorded file inside it. Following either would record content under a second
// path.
TEST_F(Reconcile, LinksAreNeitherFollowedNorRecordedAndRecordsBehindThemKept) {
    TempDir u_Outside;
    test_support::fun_WriteFile(u_Outside.met_File("x.txt"), "outside");
    fs::create_directory_symlink(nativePath(u_Outside.met_Path()), nativePath(path("linked")));
    write("real.txt", "target of a file link");
    fs::create_symlink(nativePath(path("real.txt")), nativePath(path("filelink.txt")));
    // A row whose file can only be reached through the folder link. The scan does not go there, so
    // the file is not seen, yet that must not be taken for a deletion.
    const long long i_Behind =
        repo().met_Insert("x.txt", md5Of("outside"), QStringLiteral("txt"), QStringLiteral("linked"), 7,
                          QStringLiteral("2020-01-01 00:00:00"), 0);

    const ReconciliationSummary u_Summary = run();
    EXPECT_EQ(u_Summary.total_folder_files, 1);  // real.txt alone
    EXPECT_EQ(u_Summary.deleted_files, 0);
    EXPECT_EQ(repo().met_GetById(i_Behind)->b_Deleted, 0);
    EXPECT_FALSE(row("filelink.txt", ""));
    EXPECT_TRUE(printed(QStringLiteral("Skipping link ") + path("linked"))) << s_Console.toStdString();
    EXPECT_TRUE(printed(QStringLiteral("Skipping link ") + path("filelink.txt")));
}

// a.txt is scanned first in a fresh database and gets id 1, the id whose log rows the first
// trigger refuses. The second trigger raises the text of a uniqueness error for b.txt although no
// such row exists, so looking for the conflicting row finds nothing.
TEST_F(Reconcile, ErrorsOfOneFileSkipOnlyThatFile) {
    // The log refuses rows for the first file; a second one meets an integrity error
    // for a pair that never becomes visible.
    exec(
        "CREATE TRIGGER refuse_log BEFORE INSERT ON tbl_FileLogs WHEN NEW.i_FileMetadataId = 1 "
        "BEGIN SELECT RAISE(ABORT, 'log refused'); END;"
        "CREATE TRIGGER refuse_race BEFORE INSERT ON tbl_FileMetadata WHEN NEW.s_Name = 'b.txt' "
        "BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: tbl_FileMetadata.s_Name, "
        "tbl_FileMetadata.s_RelativePath'); END;");
    write("a.txt", "a");
    write("b.txt", "b");
    write("c.txt", "c");
    const ReconciliationSummary u_Summary = run();

    EXPECT_TRUE(printed("Error processing new file a.txt: log refused")) << s_Console.toStdString();
    EXPECT_TRUE(
        printed("Integrity error for file b.txt: UNIQUE constraint failed: tbl_FileMetadata.s_Name, "
                "tbl_FileMetadata.s_RelativePath"));
    EXPECT_TRUE(printed("Could not resolve conflict for: b.txt"));
    // Reaching c.txt shows that neither of the two earlier failures ended the run.
    EXPECT_TRUE(printed("Added new file: c.txt"));
    // a.txt's row is written, so it is reported and will be uploaded although its log row failed.
    EXPECT_EQ(u_Summary.affected_file_ids, (std::vector<long long>{idOf("a.txt", ""), idOf("c.txt", "")}));
    // The trigger aborts the insert before it takes place, so b.txt is left without a row and
    // without an affected id.
    EXPECT_FALSE(row("b.txt", ""));
    EXPECT_TRUE(printed("Reconciliation completed: 2 changes applied"));
}

// The poller writes a new file and a newer version of a recorded one; their rows may not be
// durable yet. A comparison meanwhile records neither (it would take the server's own content
// for local changes and send it back); once the poller is done, a comparison sees them as usual.
TEST_F(Reconcile, FilesThePollerIsWritingAreLeftToIt) {
    write("kept.txt", "old");
    ASSERT_TRUE(run().success);
    const long long i_Kept = idOf("kept.txt", "");
    write("kept.txt", "the server's newer version");
    // Together with the new size this makes kept.txt look like a local edit, so only the callback
    // keeps it from being recorded.
    shiftMtime("kept.txt", std::chrono::seconds(5));
    write("arriving.txt", "a new file from the server");
    ReconcilerOptions u_Writing;
    // Paths are cleaned on both sides, so a different spelling of the same path still matches.
    u_Writing.u_BeingWritten = [&](const QString& s_Path) {
        return QDir::cleanPath(s_Path) == QDir::cleanPath(path("kept.txt")) ||
               QDir::cleanPath(s_Path) == QDir::cleanPath(path("arriving.txt"));
    };
    const ReconciliationSummary u_During = run(u_Writing);
    EXPECT_TRUE(u_During.success);
    // An id listed here would stand for a local change, so it has to stay empty for both the new
    // and the changed file.
    EXPECT_TRUE(u_During.affected_file_ids.empty());
    EXPECT_FALSE(row("arriving.txt", ""));
    EXPECT_EQ(row("kept.txt", "")->s_Hash, md5Of("old"));
    EXPECT_EQ(logs(i_Kept), (std::vector<LogRow>{C_u_Created}));

    // Without the callback both files are picked up as one new and one modified, which shows that
    // the earlier run left nothing behind that would hide them.
    const ReconciliationSummary u_After = run();
    EXPECT_EQ(u_After.new_files, 1);
    EXPECT_EQ(u_After.modified_files, 1);
    EXPECT_EQ(row("kept.txt", "")->s_Hash, md5Of("the server's newer version"));
    EXPECT_TRUE(row("arriving.txt", ""));
}

TEST(ReconcileFailure, MissingFolderReadsAndWritesNothing) {
    TempDir u_DbDir;
    const QString s_Db = u_DbDir.met_File("never-created.db");
    const QString s_AFile = u_DbDir.met_File("a-file");
    test_support::fun_WriteFile(s_AFile, "not a folder");
    // Three unusable folders give the same result: one that does not exist, an empty path and a
    // path that leads to a file.
    for (const QString& s_Folder : {u_DbDir.met_File("missing"), QString(), s_AFile}) {
        test_support::PrintCapture u_Capture;
        const ReconciliationSummary u_Summary = OfflineReconciler(s_Db, s_Folder).met_PerformReconciliation();
        EXPECT_FALSE(u_Summary.success);
        EXPECT_EQ(u_Summary.error, QStringLiteral("Invalid folder path in settings"));
        // A failed summary carries the error in place of the counts, which are left out rather
        // than shown as 0.
        EXPECT_EQ(fun_PyRepr(u_Summary.met_ToPy()),
                  "{'success': False, 'error': 'Invalid folder path in settings', 'affected_file_ids': []}");
        // The folder is checked before the database is opened, since opening it could already
        // create the file.
        EXPECT_FALSE(QFile::exists(s_Db));
    }
}

}  // namespace
