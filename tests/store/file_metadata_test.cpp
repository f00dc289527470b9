// File records: the unique name-and-folder pair, lookups, the folder and
// sub-folder match, expired pauses, the recently-deleted match and the writers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFileInfo>

#include <algorithm>

#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "store_test_util.h"
#include "support/test_support.h"

using namespace test_support;
using namespace store_test;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// Drives a FileMetadataRepository on a database file that starts out fresh for each test, then
// reads the outcome back through the same repository or through helpers that are given the
// database path. Tests in the fixture have the tables ready before their body runs. Two tests
// stand outside it because they need a path without tables: one shows that no file appears, the
// other that operations fail. Tests that depend on the time set a FixedClock first, so pauses and
// deletion windows are compared with a known local second. Tests that loop over cases either clear
// the table per pass or only read.
const QString C_s_Unique =
    QStringLiteral("UNIQUE constraint failed: tbl_FileMetadata.s_Name, tbl_FileMetadata.s_RelativePath");

// The framework builds a new fixture object for each test, so neither records nor ids carry over
// from one test to the next.
class FileMetadataTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so the repository already holds the path when the
    // tables are created. That order works because constructing a repository does not open the
    // database.
    void SetUp() override { fun_CreateDatabase(s_Db); }

    // A record with only the fields a test cares about.
    long long met_Add(const QString& s_Name, const std::optional<QString>& s_Folder = QString(),
                      long long b_Deleted = 0, std::optional<long long> i_Size = 10,
                      const std::optional<QString>& s_Modified = QStringLiteral("2024-05-01 09:00:00"),
                      const std::optional<QString>& s_Hash = QStringLiteral("h")) const {
        // The argument order differs from met_Add: the hash moves to the front and the deleted
        // flag to the end. A folder of QString() is the root folder and is found again as such,
        // while std::nullopt stores no folder at all; the lookups below treat the two differently.
        return u_Repo.met_Insert(s_Name, s_Hash, QStringLiteral("txt"), s_Folder, i_Size, s_Modified,
                                 b_Deleted);
    }
    static std::vector<long long> ids(const std::vector<FileMetadata>& a_Files) {
        std::vector<long long> a_Ids;
        // A record without an id turns into -1 instead of being dropped, so it makes the
        // comparison fail visibly.
        for (const auto& f : a_Files) a_Ids.push_back(f.i_Id.value_or(-1));
        return a_Ids;
    }

    // The order of these three fields matters: the path is built from the folder and the
    // repository from the path, and members are initialized in the order they are declared.
    TempDir u_Dir;
    QString s_Db = u_Dir.met_File(QStringLiteral("quorvel.db"));
    FileMetadataRepository u_Repo{s_Db};
};

}  // namespace

TEST_F(FileMetadataTest, InsertAnswersTheIdOfARecordWithNoPauseNoFlagAndNoServerLink) {
    const long long i_Id =
        u_Repo.met_Insert(QStringLiteral("a.txt"), QStringLiteral("abc"), QStringLiteral("txt"),
                          QStringLiteral("docs"), 12, QStringLiteral("2024-05-01 09:00:00"), 0);
    // Reading back by id checks the returned id and the stored columns together. The pause, the
    // flag and the server id were not passed in, so their values here are what a plain insert
    // leaves behind.
    const auto u_File = u_Repo.met_GetById(i_Id);
    // Stops the test here if nothing was found, because the lines below dereference the result.
    ASSERT_TRUE(u_File);
    EXPECT_EQ(u_File->i_Id, i_Id);
    EXPECT_EQ(u_File->s_Name, QStringLiteral("a.txt"));
    EXPECT_EQ(u_File->s_Hash, QStringLiteral("abc"));
    EXPECT_EQ(u_File->s_Type, QStringLiteral("txt"));
    EXPECT_EQ(u_File->s_RelativePath, QStringLiteral("docs"));
    EXPECT_EQ(u_File->i_SizeBytes, 12);
    EXPECT_EQ(u_File->d_LastModified, QStringLiteral("2024-05-01 09:00:00"));
    EXPECT_EQ(u_File->b_Deleted, 0);
    EXPECT_EQ(u_File->d_PauseExpiration, std::nullopt);
    EXPECT_EQ(u_File->b_ChangedDuringPause, 0);
    EXPECT_EQ(u_File->i_ServerFileId, std::nullopt);
    EXPECT_EQ(u_File->met_GetServerFileId(), std::nullopt);

    const long long i_Linked =
        u_Repo.met_InsertWithServerFileId(QStringLiteral("b.txt"), QStringLiteral("h"), QStringLiteral("txt"),
                                          QString(), 1, QStringLiteral("t"), 0, 77);
    // Ids rise with each insert, which the lookups that choose the lowest or highest id rely on as
    // a measure of age.
    EXPECT_GT(i_Linked, i_Id);
    EXPECT_EQ(u_Repo.met_GetById(i_Linked)->i_ServerFileId, 77);
    EXPECT_EQ(u_Repo.met_GetById(i_Linked)->d_PauseExpiration, std::nullopt);
}

TEST_F(FileMetadataTest, NullColumnsReadBackAsNone) {
    // Every optional argument is none here. Each must come back as none and not as an empty string
    // or 0, since an empty folder means the root and a size of 0 is a real size.
    const long long i_Id = u_Repo.met_Insert(QStringLiteral("n"), std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, 0);
    const auto u_File = u_Repo.met_GetById(i_Id);
    EXPECT_EQ(u_File->s_Hash, std::nullopt);
    EXPECT_EQ(u_File->s_Type, std::nullopt);
    EXPECT_EQ(u_File->s_RelativePath, std::nullopt);
    EXPECT_EQ(u_File->i_SizeBytes, std::nullopt);
    EXPECT_EQ(u_File->d_LastModified, std::nullopt);
}

// A deleted record keeps its name and folder occupied. Each pass tries both insert methods against
// one existing record, first a live one and then a deleted one.
TEST_F(FileMetadataTest, TheNameAndFolderPairIsUniqueOverLiveAndDeletedRecords) {
    for (const long long b_FirstDeleted : {0LL, 1LL}) {
        SCOPED_TRACE(b_FirstDeleted);
        // Both passes use the same database, so without this the second pass would fail on its own
        // first insert.
        fun_Exec(s_Db, QStringLiteral("DELETE FROM tbl_FileMetadata"));
        met_Add(QStringLiteral("report.txt"), QStringLiteral("docs"), b_FirstDeleted);
        for (const bool b_WithServerId : {false, true}) {
            try {
                if (b_WithServerId)
                    u_Repo.met_InsertWithServerFileId(QStringLiteral("report.txt"), QStringLiteral("x"),
                                                      QStringLiteral("txt"), QStringLiteral("docs"), 1,
                                                      QStringLiteral("t"), 0, 5);
                else
                    met_Add(QStringLiteral("report.txt"), QStringLiteral("docs"));
                // Reached only when the insert did not throw. This records the failure without
                // leaving the test, so the remaining combinations still run.
                ADD_FAILURE() << "duplicate accepted";
            } catch (const DatabaseError& e) {
                EXPECT_TRUE(e.met_IsIntegrity());
                EXPECT_EQ(e.met_Kind(), DatabaseError::Kind::Integrity);
                // The text is the one SQLite itself produces, naming both columns, so it must
                // reach the caller unchanged.
                EXPECT_EQ(e.met_Message(), C_s_Unique);
            }
        }
        // Nothing of the failed calls stays, and they left no lock behind.
        EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileMetadata")), 1);
        // Other pairs: the root folder, another case of the name.
        EXPECT_NO_THROW(met_Add(QStringLiteral("report.txt"), QString()));
        // The pair is compared with regard to case, in the name and, on the next line, in the
        // folder.
        EXPECT_NO_THROW(met_Add(QStringLiteral("Report.txt"), QStringLiteral("docs")));
        EXPECT_NO_THROW(met_Add(QStringLiteral("report.txt"), QStringLiteral("Docs")));
        // One original record plus the three other pairs.
        EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileMetadata")), 4);
    }
}

TEST_F(FileMetadataTest, AFailedInsertLeavesTheDatabaseFreeForTheNextWriter) {
    met_Add(QStringLiteral("a.txt"));
    // The second insert has the same name and the same default root folder, so it breaks the
    // unique pair and must give up its transaction on the way out.
    EXPECT_THROW(met_Add(QStringLiteral("a.txt")), DatabaseError);
    // An open transaction left behind would hold this for the whole busy wait.
    Connection u_Conn(s_Db);
    // A steady clock is used so that a change of the system time cannot distort the measured span.
    const auto d_Start = std::chrono::steady_clock::now();
    u_Conn.met_Execute(QStringLiteral("UPDATE tbl_FileMetadata SET s_Hash = 'z'"));
    // The commit lies inside the measured span, because a write can also be held up at that point
    // by another connection's lock.
    u_Conn.met_Commit();
    EXPECT_LT(std::chrono::steady_clock::now() - d_Start, std::chrono::seconds(1));
}

// SQLite gives a plain integer key the highest existing id plus one, so removing the newest record
// is the case in which an id could come back. Log entries refer to files by id, and a reused id
// would attach old entries to an unrelated file.
TEST_F(FileMetadataTest, ARemovedNewestRecordsIdIsNotReused) {
    // Stays in the table so that the removal does not leave it empty.
    met_Add(QStringLiteral("keep.txt"));
    const long long i_Removed = met_Add(QStringLiteral("gone.txt"));
    FileLogsRepository u_Logs(s_Db);
    test_support::PrintCapture u_Capture;
    u_Logs.met_Insert(i_Removed, QStringLiteral("Synchronized"),
                      QStringLiteral("File synchronized successfully"));
    // Removes the row itself, unlike met_SetDeleted, which only marks it.
    u_Repo.met_Delete(i_Removed);
    EXPECT_EQ(u_Repo.met_GetById(i_Removed), std::nullopt);
    const long long i_New = met_Add(QStringLiteral("new.txt"));
    EXPECT_GT(i_New, i_Removed);
    // The removed record's history is not passed on to the new file.
    const auto a_Logs = u_Logs.met_GetSyncLogEntries();
    ASSERT_EQ(a_Logs.size(), 1u);
    // With the record gone there is no name to show, so the log entry falls back to the id. If the
    // id had been reused, new.txt would appear here.
    EXPECT_EQ(a_Logs[0].s_FileName, QStringLiteral("File #%1").arg(i_Removed));
    // Removing a file record leaves its log rows in place.
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileLogs")), 1);
}

TEST_F(FileMetadataTest, GetByNameAndPathMatchesExactlyAndAnswersTheWholeRow) {
    // Sets every column of this record, with the two pause columns filled in by the calls below,
    // so that a swapped or missing column shows in the row comparison.
    const long long i_Root = u_Repo.met_InsertWithServerFileId(QStringLiteral("a.txt"), QStringLiteral("h1"),
                                                               QStringLiteral("txt"), QString(), 3,
                                                               QStringLiteral("2024-05-01 09:00:00"), 1, 42);
    u_Repo.met_SetPauseExpiration(i_Root, QStringLiteral("2024-05-01 10:00:00"));
    u_Repo.met_SetChangedDuringPause(i_Root, 1);
    // This record and the next differ from the first only in the folder or in the case of the
    // name, so a loose match would pick up the wrong one.
    const long long i_Docs = met_Add(QStringLiteral("a.txt"), QStringLiteral("docs"));
    const long long i_Upper = met_Add(QStringLiteral("A.txt"), QString());
    met_Add(QStringLiteral("null-folder.txt"), std::nullopt);

    const auto a_Row = u_Repo.met_GetByNameAndPath(QStringLiteral("a.txt"), QString());
    ASSERT_TRUE(a_Row);
    // Positions in the declared column order; the deleted record is found too.
    EXPECT_EQ(*a_Row,
              (FileMetadataRow{i_Root, QStringLiteral("a.txt"), QStringLiteral("h1"), QStringLiteral("txt"),
                               QString(), 3, QStringLiteral("2024-05-01 09:00:00"), 1,
                               QStringLiteral("2024-05-01 10:00:00"), 1, 42}));

    struct Case {
        const char* s_Name;
        std::optional<QString> s_Folder;
        std::optional<long long> i_Expected;
    };
    // The last three cases fix how a missing folder behaves: searching with none finds nothing,
    // not even the record stored without a folder, and that record is not found under the root
    // either. This is SQL equality, where NULL equals nothing. A trailing slash also makes a
    // different folder, as nothing is normalized.
    const Case a_Cases[] = {
        {"a.txt", QStringLiteral("docs"), i_Docs},
        {"A.txt", QString(), i_Upper},
        {"a.TXT", QString(), std::nullopt},
        {"a.txt", QStringLiteral("Docs"), std::nullopt},
        {"a.txt", QStringLiteral("docs/"), std::nullopt},
        {"a.txt", std::nullopt, std::nullopt},
        {"null-folder.txt", std::nullopt, std::nullopt},
        {"null-folder.txt", QString(), std::nullopt},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(std::string(c.s_Name) + " in " + (c.s_Folder ? c.s_Folder->toStdString() : "<none>"));
        const auto a_Found = u_Repo.met_GetByNameAndPath(QString::fromUtf8(c.s_Name), c.s_Folder);
        // Reduces the row to its id, or to none when no row was found, so hits and misses are
        // compared in the same way.
        EXPECT_EQ(a_Found ? a_Found->at(FileMetadataColumn::C_i_Id).met_ToInt() : std::nullopt, c.i_Expected);
    }
}

// The names are chosen to trip up a match built on LIKE, which ignores ASCII case and reads _ and
// % as wildcards. There, do_s would also find docs and dots, and a% would find abc. The folders
// docs2 and docs_old share the letters of docs but lack the slash that makes a sub-folder.
TEST_F(FileMetadataTest, FolderMatchIsExactEqualityOrTheExactPrefix) {
    const std::vector<std::pair<long long, QString>> a_Records = [&] {
        std::vector<std::pair<long long, QString>> a;
        // The folder symbol takes two UTF-16 units in a QString but counts as one character in
        // SQLite. The prefix of the symbol plus a slash is therefore three units long here and two
        // characters there; a length taken on the wrong side would cut the comparison at the wrong
        // place.
        for (const char* s :
             {"docs", "docs/2024", "docs/2024/q1", "docs2", "Docs", "docs_old", "DOCS/2024", "do_s", "dots",
              "a%", "abc", "", "Übersicht", "Übersicht/alt", "📁", "📁/x", "📁x"})
            a.emplace_back(met_Add(QStringLiteral("f.txt"), QString::fromUtf8(s)), QString::fromUtf8(s));
        return a;
    }();
    // Expects a folder that is in a_Records: for an unknown one the search yields the end
    // iterator, which must not be dereferenced. A new expected folder below therefore has to be
    // added to the list above as well.
    auto idOf = [&](const char* s) {
        return std::find_if(a_Records.begin(), a_Records.end(),
                            [&](const auto& p) { return p.second == QString::fromUtf8(s); })
            ->first;
    };
    // Two deleted records in folders that do match, under another name because f.txt is already
    // taken there. They must not appear in any result below.
    met_Add(QStringLiteral("deleted.txt"), QStringLiteral("docs"), 1);
    met_Add(QStringLiteral("deleted.txt"), QStringLiteral("docs/2024"), 1);
    // No prefix can match a missing folder, so only the search from the root reaches this record.
    const long long i_NullFolder = met_Add(QStringLiteral("f.txt"), std::nullopt);

    struct Case {
        const char* s_Folder;
        std::vector<const char*> a_Expected;
    };
    // The case doc expects nothing although several folders begin with those letters, since a
    // match has to end at a slash or at the end of the folder.
    const Case a_Cases[] = {
        {"docs", {"docs", "docs/2024", "docs/2024/q1"}},
        {"docs/2024", {"docs/2024", "docs/2024/q1"}},
        {"Docs", {"Docs"}},
        {"do_s", {"do_s"}},
        {"a%", {"a%"}},
        {"doc", {}},
        {"Übersicht", {"Übersicht", "Übersicht/alt"}},
        {"📁", {"📁", "📁/x"}},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Folder);
        std::vector<long long> a_Expected;
        for (const char* s : c.a_Expected) a_Expected.push_back(idOf(s));
        // The ids are compared without regard to order, so callers cannot count on one.
        EXPECT_THAT(u_Repo.met_GetIdsByRelativePathOrSubfolder(QString::fromUtf8(c.s_Folder)),
                    UnorderedElementsAreArray(a_Expected));
    }
    // The root matches every live record, whatever its folder.
    std::vector<long long> a_All;
    // The 17 listed records and the one without a folder make 18 expected ids; the two deleted
    // ones stay out.
    for (const auto& p : a_Records) a_All.push_back(p.first);
    a_All.push_back(i_NullFolder);
    EXPECT_THAT(u_Repo.met_GetIdsByRelativePathOrSubfolder(QString()), UnorderedElementsAreArray(a_All));
}

TEST_F(FileMetadataTest, ActiveFilesAreTheLiveRecords) {
    const long long i_A = met_Add(QStringLiteral("a"));
    met_Add(QStringLiteral("b"), QString(), 1);
    const long long i_C = met_Add(QStringLiteral("c"), QStringLiteral("sub"));
    // Folder and sub-folder play no part here; only the deleted flag of b keeps it out.
    EXPECT_THAT(ids(u_Repo.met_GetAllActiveFiles()), UnorderedElementsAre(i_A, i_C));
}

// The records are added so that each expected answer has a competitor that would win if one
// condition were left out. The deleted record has the lowest id of all, and the last record
// differs only in the case of its hash.
TEST_F(FileMetadataTest, ActiveByHashTakesTheLowestIdAndCanSkipLinkedRecords) {
    met_Add(QStringLiteral("deleted"), QString(), 1, 1, QStringLiteral("t"), QStringLiteral("H"));
    const long long i_Linked = u_Repo.met_InsertWithServerFileId(
        QStringLiteral("linked"), QStringLiteral("H"), QString(), QString(), 1, QStringLiteral("t"), 0, 7);
    const long long i_Null =
        met_Add(QStringLiteral("null"), QString(), 0, 1, QStringLiteral("t"), QStringLiteral("H"));
    // A server id of 0 counts as not linked, the same as none.
    const long long i_Zero = u_Repo.met_InsertWithServerFileId(
        QStringLiteral("zero"), QStringLiteral("H"), QString(), QString(), 1, QStringLiteral("t"), 0, 0);
    met_Add(QStringLiteral("other"), QString(), 0, 1, QStringLiteral("t"), QStringLiteral("h"));

    EXPECT_EQ(u_Repo.met_GetActiveByHash(QStringLiteral("H"))->i_Id, i_Linked);
    // The second argument skips linked records, so the lowest id moves on from linked to null.
    EXPECT_EQ(u_Repo.met_GetActiveByHash(QStringLiteral("H"), true)->i_Id, i_Null);
    u_Repo.met_SetDeleted(i_Null);
    EXPECT_EQ(u_Repo.met_GetActiveByHash(QStringLiteral("H"), true)->i_Id, i_Zero);
    u_Repo.met_SetServerFileId(i_Zero, 8);
    // The live, unlinked record with the hash h is still there, so an answer of none also shows
    // that hashes are compared with regard to case.
    EXPECT_EQ(u_Repo.met_GetActiveByHash(QStringLiteral("H"), true), std::nullopt);
    EXPECT_EQ(u_Repo.met_GetActiveByHash(QStringLiteral("missing")), std::nullopt);
}

// Two records may carry the same server id, as nothing makes that column unique. The older one
// wins even though it is deleted and the newer one is live.
TEST_F(FileMetadataTest, ByServerFileIdTakesTheLowestIdDeletedIncluded) {
    const long long i_First = u_Repo.met_InsertWithServerFileId(QStringLiteral("a"), QString(), QString(),
                                                                QString(), 1, QString(), 1, 5);
    u_Repo.met_InsertWithServerFileId(QStringLiteral("b"), QString(), QString(), QString(), 1, QString(), 0,
                                      5);
    EXPECT_EQ(u_Repo.met_GetByServerFileId(5)->i_Id, i_First);
    EXPECT_EQ(u_Repo.met_GetByServerFileId(6), std::nullopt);
}

TEST(FileMetadataNoConnection, ByServerFileIdWithNoneOpensNothing) {
    TempDir u_Dir;
    const QString s_Path = u_Dir.met_File(QStringLiteral("never.db"));
    FileMetadataRepository u_Repo(s_Path);
    // A missing server id is answered before any connection is made, which also shows that
    // constructing the repository touches no file.
    EXPECT_EQ(u_Repo.met_GetByServerFileId(std::nullopt), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(s_Path));  // a connection would have created the file
}

TEST_F(FileMetadataTest, ExpiredPausesIncludeTheCurrentSecondAndDeletedRecords) {
    const long long i_AtNow = met_Add(QStringLiteral("at-now"));
    // Deletion does not end a pause, so this record is expected together with the one that expires
    // at the same second.
    const long long i_Deleted = met_Add(QStringLiteral("deleted"), QString(), 1);
    const long long i_Earlier = met_Add(QStringLiteral("earlier"));
    const long long i_Later = met_Add(QStringLiteral("later"));
    met_Add(QStringLiteral("not-paused"));
    u_Repo.met_SetPauseExpiration(i_AtNow, QStringLiteral("2024-05-01 10:00:00"));
    u_Repo.met_SetPauseExpiration(i_Deleted, QStringLiteral("2024-05-01 10:00:00"));
    u_Repo.met_SetPauseExpiration(i_Earlier, QStringLiteral("2024-04-30 23:59:00"));
    u_Repo.met_SetPauseExpiration(i_Later, QStringLiteral("2024-05-01 10:01:00"));

    // Has to be in place before the queries, which take the current time from it; met_Set then
    // moves it from case to case.
    FixedClock u_Clock(FixedClock::met_Local(2024, 5, 1, 10, 0, 0));
    // Pauses are stored to the second, and the fraction of the current time is dropped, not
    // rounded. At 09:59:59.999999 the pause until 10:00:00 still runs, because the time counts as
    // 09:59:59. At 10:00:00 it has expired, since equality is enough. At 10:00:59.9 the pause
    // until 10:01:00 still runs.
    const std::pair<TimePoint, std::vector<long long>> a_Cases[] = {
        {FixedClock::met_Local(2024, 5, 1, 9, 59, 59, 999999), {i_Earlier}},
        {FixedClock::met_Local(2024, 5, 1, 10, 0, 0), {i_AtNow, i_Deleted, i_Earlier}},
        {FixedClock::met_Local(2024, 5, 1, 10, 0, 59, 900000), {i_AtNow, i_Deleted, i_Earlier}},
        {FixedClock::met_Local(2024, 5, 1, 10, 1, 0), {i_AtNow, i_Deleted, i_Earlier, i_Later}},
    };
    for (const auto& [d_Now, a_Expected] : a_Cases) {
        SCOPED_TRACE(fun_FormatStored(fun_ToLocal(d_Now)).toStdString());
        u_Clock.met_Set(d_Now);
        EXPECT_THAT(ids(u_Repo.met_GetFilesWithExpiredPause()), UnorderedElementsAreArray(a_Expected));
    }
    // Ending the pause takes the record out.
    u_Repo.met_SetPauseExpiration(i_AtNow, std::nullopt);
    EXPECT_EQ(u_Repo.met_GetById(i_AtNow)->d_PauseExpiration, std::nullopt);
    // The clock still stands at 10:01:00 from the last case, which is why the later record is
    // expected here too.
    EXPECT_THAT(ids(u_Repo.met_GetFilesWithExpiredPause()),
                UnorderedElementsAre(i_Deleted, i_Earlier, i_Later));
}

// The search works in steps, and a later step runs only if the earlier ones found nothing. Step 1
// needs a size and a modification time and takes a recent deleted record of that size, step 2
// takes any recent one, and step 3 takes any deleted one. Where several fit steps 2 or 3, the
// highest id wins.
TEST_F(FileMetadataTest, RecentlyDeletedMatchTakesTheFirstStepThatFindsARecord) {
    // The fraction tests the bound: 12:00:00.7 less 30 seconds would be 11:59:30.7 and leave out
    // s_Recent. The clock counts as 12:00:00, so 11:59:30 is just inside and 11:59:29 just
    // outside.
    FixedClock u_Clock(FixedClock::met_Local(2024, 5, 1, 12, 0, 0, 700000));
    const QString s_Recent = QStringLiteral("2024-05-01 11:59:30");  // exactly the 30 s bound
    const QString s_JustOld = QStringLiteral("2024-05-01 11:59:29");
    const QString s_HourAgo = QStringLiteral("2024-05-01 11:00:00");
    const QString s_Name = QStringLiteral("report.txt");
    // Recency is judged by the stored modification time. Records within a case need different
    // folders, because they share one name and the pair must be unique.
    struct Record {
        const char* s_Folder;
        long long b_Deleted;
        long long i_Size;
        QString s_Modified;
    };
    struct Case {
        const char* s_Label;
        std::vector<Record> a_Records;
        std::optional<long long> i_Size;
        std::optional<QString> s_Modified;
        std::optional<int> i_ExpectedIndex;  // index into a_Records
        // Window in seconds, used by each case that does not give its own.
        int i_Window = 30;
    };
    // Equal to no stored time, yet step 1 succeeds with it. The time passed in only decides
    // whether step 1 runs and is not compared with the records.
    const QString s_Any = QStringLiteral("2024-05-01 11:59:59");
    // In the last case the window of 3600 seconds puts the bound at 11:00:00, so the first record
    // is just inside and the second, at 10:59:59, just outside. Step 2 therefore takes the first;
    // with a window of 30 neither would be recent, and step 3 would give the second for its higher
    // id.
    const Case a_Cases[] = {
        {"step 3: one deleted record in another folder, modified an hour ago",
         {{"elsewhere", 1, 10, s_HourAgo}},
         std::nullopt,
         std::nullopt,
         0},
        {"step 3: two old deleted records, the higher id",
         {{"a", 1, 10, s_HourAgo}, {"b", 1, 10, s_HourAgo}},
         std::nullopt,
         std::nullopt,
         1},
        {"step 2 beats a higher id that only fulfils step 3",
         {{"a", 1, 10, s_Recent}, {"b", 1, 10, s_JustOld}},
         std::nullopt,
         std::nullopt,
         0},
        {"step 1: the size decides among recent records",
         {{"a", 1, 10, s_Recent}, {"b", 1, 20, s_Recent}},
         10,
         s_Any,
         0},
        {"step 1 finds nothing for this size: step 2, higher id",
         {{"a", 1, 10, s_Recent}, {"b", 1, 20, s_Recent}},
         99,
         s_Any,
         1},
        {"an empty modification time skips step 1",
         {{"a", 1, 10, s_Recent}, {"b", 1, 20, s_Recent}},
         10,
         QString(),
         1},
        {"no size skips step 1", {{"a", 1, 10, s_Recent}, {"b", 1, 20, s_Recent}}, std::nullopt, s_Any, 1},
        {"step 1 needs the record to be recent too",
         {{"a", 1, 10, s_JustOld}, {"b", 1, 20, s_Recent}},
         10,
         s_Any,
         1},
        {"live records never match", {{"a", 0, 10, s_Recent}}, 10, s_Any, std::nullopt},
        {"a wider window",
         {{"a", 1, 10, s_HourAgo}, {"b", 1, 10, QStringLiteral("2024-05-01 10:59:59")}},
         std::nullopt,
         std::nullopt,
         0,
         3600},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Label);
        // Cases reuse the same name and folders, so leftovers would break the unique pair or be
        // found in place of the case's own records.
        fun_Exec(s_Db, QStringLiteral("DELETE FROM tbl_FileMetadata"));
        // Deleted, recent and of size 10, so it would turn up wherever the name was not checked,
        // above all in the case that expects none.
        met_Add(QStringLiteral("other-name.txt"), QString(), 1, 10, s_Recent);
        std::vector<long long> a_Ids;
        for (const auto& r : c.a_Records)
            a_Ids.push_back(
                met_Add(s_Name, QString::fromUtf8(r.s_Folder), r.b_Deleted, r.i_Size, r.s_Modified));
        const auto i_Found = u_Repo.met_FindRecentlyDeleted(s_Name, c.i_Size, c.s_Modified, c.i_Window);
        // The case gives a position in its list because ids are known only after the insert. Ids
        // follow that order, so position 1 has the higher id.
        EXPECT_EQ(i_Found,
                  c.i_ExpectedIndex ? std::optional<long long>(a_Ids[*c.i_ExpectedIndex]) : std::nullopt);
    }
    // Uses the defaults for size, time and window, while deleted records of other names are still
    // in the table.
    EXPECT_EQ(u_Repo.met_FindRecentlyDeleted(QStringLiteral("unknown.txt")), std::nullopt);
}

TEST_F(FileMetadataTest, UpdateKeepsNameFolderPauseAndServerLink) {
    const long long i_Id =
        u_Repo.met_InsertWithServerFileId(QStringLiteral("a.txt"), QStringLiteral("h"), QStringLiteral("txt"),
                                          QStringLiteral("docs"), 1, QStringLiteral("t0"), 1, 9);
    u_Repo.met_SetPauseExpiration(i_Id, QStringLiteral("2024-05-01 10:00:00"));
    u_Repo.met_SetChangedDuringPause(i_Id, 1);
    // Overwrites the content columns and the deleted flag, so passing 0 brings a deleted record
    // back to life without touching its pause or its server link.
    u_Repo.met_Update(i_Id, QStringLiteral("h2"), QStringLiteral("md"), 2, QStringLiteral("t1"), 0);
    // Comparing the whole row covers the columns that must stay as well as those that must change.
    EXPECT_EQ(*u_Repo.met_GetByNameAndPath(QStringLiteral("a.txt"), QStringLiteral("docs")),
              (FileMetadataRow{i_Id, QStringLiteral("a.txt"), QStringLiteral("h2"), QStringLiteral("md"),
                               QStringLiteral("docs"), 2, QStringLiteral("t1"), 0,
                               QStringLiteral("2024-05-01 10:00:00"), 1, 9}));
}

TEST_F(FileMetadataTest, UpdateNameAndMetadataKeepsPauseFlagAndServerLink) {
    const long long i_Id =
        u_Repo.met_InsertWithServerFileId(QStringLiteral("a.txt"), QStringLiteral("h"), QStringLiteral("txt"),
                                          QStringLiteral("docs"), 1, QStringLiteral("t0"), 1, 9);
    u_Repo.met_SetPauseExpiration(i_Id, QStringLiteral("2024-05-01 10:00:00"));
    u_Repo.met_SetChangedDuringPause(i_Id, 1);
    // Note the order: the folder comes right after the name.
    u_Repo.met_UpdateNameAndMetadata(i_Id, QStringLiteral("b.md"), QStringLiteral("notes/2024"),
                                     QStringLiteral("h2"), QStringLiteral("md"), 2, QStringLiteral("t1"), 0);
    // The same row has moved, so its old pair no longer finds anything.
    EXPECT_EQ(u_Repo.met_GetByNameAndPath(QStringLiteral("a.txt"), QStringLiteral("docs")), std::nullopt);
    EXPECT_EQ(*u_Repo.met_GetByNameAndPath(QStringLiteral("b.md"), QStringLiteral("notes/2024")),
              (FileMetadataRow{i_Id, QStringLiteral("b.md"), QStringLiteral("h2"), QStringLiteral("md"),
                               QStringLiteral("notes/2024"), 2, QStringLiteral("t1"), 0,
                               QStringLiteral("2024-05-01 10:00:00"), 1, 9}));
    // Moving onto a pair that is taken is an integrity error.
    const long long i_Other = met_Add(QStringLiteral("c.md"), QStringLiteral("notes/2024"));
    try {
        // The target pair belongs to the record moved above. The update is subject to the same
        // unique pair as an insert.
        u_Repo.met_UpdateNameAndMetadata(i_Other, QStringLiteral("b.md"), QStringLiteral("notes/2024"),
                                         std::nullopt, std::nullopt, 0, std::nullopt, 0);
        FAIL() << "duplicate pair accepted";
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.met_IsIntegrity());
    }
    // The refused update has changed nothing: the record still has its own name.
    EXPECT_EQ(u_Repo.met_GetById(i_Other)->s_Name, QStringLiteral("c.md"));
}

TEST_F(FileMetadataTest, ChangedDuringPauseStoresTheTruthOfTheFlag) {
    const long long i_Id = met_Add(QStringLiteral("a"));
    // Any value other than 0 is stored as 1, negative ones included, and none is stored as 0. The
    // value 1 << 40 has only zeros in its lower 32 bits, so narrowing it to a 32-bit integer
    // before the test would wrongly give 0.
    const std::pair<std::optional<long long>, long long> a_Cases[] = {
        {5, 1}, {0, 0}, {1, 1}, {std::nullopt, 0}, {-1, 1}, {1LL << 40, 1}};
    for (const auto& [i_Flag, b_Stored] : a_Cases) {
        SCOPED_TRACE(i_Flag ? std::to_string(*i_Flag) : "none");
        u_Repo.met_SetChangedDuringPause(i_Id, 1 - b_Stored);  // start from the other value
        u_Repo.met_SetChangedDuringPause(i_Id, i_Flag);
        EXPECT_EQ(u_Repo.met_GetById(i_Id)->b_ChangedDuringPause, b_Stored);
    }
}

TEST_F(FileMetadataTest, SetDeletedKeepsTheRecordAndServerIdsCanBeCleared) {
    const long long i_Id = u_Repo.met_InsertWithServerFileId(QStringLiteral("a"), QStringLiteral("h"),
                                                             QString(), QString(), 1, QString(), 0, 3);
    // Only the flag changes: the record stays readable by id with its hash, which the search by
    // name for recently deleted files depends on.
    u_Repo.met_SetDeleted(i_Id);
    const auto u_File = u_Repo.met_GetById(i_Id);
    ASSERT_TRUE(u_File);
    EXPECT_EQ(u_File->b_Deleted, 1);
    EXPECT_EQ(u_File->s_Hash, QStringLiteral("h"));
    // None removes the link, so the column goes back to the state after a plain insert.
    u_Repo.met_SetServerFileId(i_Id, std::nullopt);
    EXPECT_EQ(u_Repo.met_GetById(i_Id)->i_ServerFileId, std::nullopt);
}

TEST_F(FileMetadataTest, WritersWithAnUnknownIdChangeNothingAndDoNotFail) {
    const long long i_Id = met_Add(QStringLiteral("a"));
    // The table holds a single record, so this id cannot exist.
    const long long i_Unknown = i_Id + 100;
    // An update or delete that meets no row is a success in SQL, and the writers pass that on
    // without an error. A caller that must know whether the record exists has to look it up first.
    EXPECT_NO_THROW({
        u_Repo.met_Update(i_Unknown, QStringLiteral("x"), QString(), 1, QString(), 0);
        u_Repo.met_UpdateNameAndMetadata(i_Unknown, QStringLiteral("x"), QString(), QString(), QString(), 1,
                                         QString(), 0);
        u_Repo.met_SetDeleted(i_Unknown);
        u_Repo.met_SetPauseExpiration(i_Unknown, QStringLiteral("t"));
        u_Repo.met_SetChangedDuringPause(i_Unknown, 1);
        u_Repo.met_SetServerFileId(i_Unknown, 1);
        u_Repo.met_Delete(i_Unknown);
    });
    EXPECT_EQ(u_Repo.met_GetById(i_Unknown), std::nullopt);
    // The count shows that no writer created a row for the unknown id, and the next line that none
    // of them hit the existing record instead.
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileMetadata")), 1);
    EXPECT_EQ(u_Repo.met_GetById(i_Id)->s_Hash, QStringLiteral("h"));
}

TEST(FileMetadataErrors, EveryOperationFailsOnMissingTables) {
    TempDir u_Dir;
    // Opening the path gives an empty database, so the failure comes from the statement and not
    // from the connection.
    FileMetadataRepository u_Repo(u_Dir.met_File(QStringLiteral("empty.db")));
    try {
        u_Repo.met_GetAllActiveFiles();
        FAIL() << "expected a failure";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "no such table: tbl_FileMetadata");
        // A missing table must not look like a duplicate pair, since callers tell the two apart by
        // this answer.
        EXPECT_FALSE(e.met_IsIntegrity());
    }
    // Inserting, updating and searching are tried once each, so the error is shown to pass through
    // writers as well as readers.
    EXPECT_THROW(u_Repo.met_Insert(QStringLiteral("a"), QString(), QString(), QString(), 1, QString(), 0),
                 DatabaseError);
    EXPECT_THROW(u_Repo.met_SetDeleted(1), DatabaseError);
    EXPECT_THROW(u_Repo.met_FindRecentlyDeleted(QStringLiteral("a")), DatabaseError);
}
