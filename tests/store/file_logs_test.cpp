// The action log: the insert and its lines, time windows at their second
// boundaries, rename history, the latest action time and the log page's list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFileInfo>

#include "models/file_log.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "store_test_util.h"
#include "support/test_support.h"

using namespace test_support;
using namespace store_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Gives a test its own database in a temporary folder. Rows come in two ways: met_Row writes one
// directly with a stamp of the test's choosing, and met_Log goes through the repository, which
// takes the stamp from the clock.
class FileLogsTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the repository is constructed before the tables exist
    // and must not need them until its first query.
    void SetUp() override { fun_CreateDatabase(s_Db); }
    // Returns the new row's id. Ids grow in the order of the calls, and several tests below rest
    // on that order to tell a higher id from a later stamp.
    long long met_Row(long long i_File, const char* s_Stamp, const char* s_Action,
                      const std::optional<QString>& s_Message = std::nullopt) const {
        return fun_InsertLogRow(s_Db, i_File, QString::fromUtf8(s_Stamp), QString::fromUtf8(s_Action),
                                s_Message);
    }
    // Inserts through the repository with its console lines captured.
    std::string met_Log(long long i_File, const QString& s_Action,
                        const std::optional<QString>& s_Message = std::nullopt) const {
        // The capture has to exist before the insert, which prints while it runs, and its text is
        // taken before it goes out of scope.
        test_support::PrintCapture u_Capture;
        u_Repo.met_Insert(i_File, s_Action, s_Message);
        return u_Capture.met_Text();
    }
    // Keeps the order of the entries, so one comparison checks both which rows were chosen and how
    // they are sorted.
    static std::vector<long long> ids(const std::vector<RenameLogEntry>& a_Entries) {
        std::vector<long long> a;
        for (const auto& e : a_Entries) a.push_back(e.i_Id);
        return a;
    }

    // The order of these three members matters: the path is built from the folder and the
    // repository from the path, and members are initialized as they are declared.
    TempDir u_Dir;
    QString s_Db = u_Dir.met_File(QStringLiteral("quorvel.db"));
    FileLogsRepository u_Repo{s_Db};
};

// An instant on 1 May 2024 in local time, the day most stamps in these tests fall on.
TimePoint local(int h, int mi, int s, int us = 0) {
    return FixedClock::met_Local(2024, 5, 1, h, mi, s, us);
}

}  // namespace

TEST_F(FileLogsTest, InsertStampsTheLocalTimeAndPrintsItsLines) {
    // The fraction of 0.9 seconds must be cut from the stamp: the row is expected at 09:05:01, not
    // 09:05:02.
    FixedClock u_Clock(local(9, 5, 1, 900000));
    EXPECT_EQ(met_Log(7, QStringLiteral("Created")),
              "Logging action: Created for file ID: 7\nSuccessfully logged action: Created\n");
    met_Log(7, QStringLiteral("Renamed"), QStringLiteral("/r/a.txt -> /r/b.txt"));
    // Reads the table directly, so the check does not lean on the repository's own reading
    // methods. The row logged without a message must hold NULL, not an empty text.
    const auto a_Rows = fun_Query(
        s_Db, QStringLiteral("SELECT i_FileMetadataId, d_Timestamp, s_Action, s_Message FROM tbl_FileLogs "
                             "ORDER BY i_Id"));
    ASSERT_EQ(a_Rows.size(), 2u);
    EXPECT_EQ(a_Rows[0],
              (DbRow{7, QStringLiteral("2024-05-01 09:05:01"), QStringLiteral("Created"), nullptr}));
    EXPECT_EQ(a_Rows[1].at(3), DbValue(QStringLiteral("/r/a.txt -> /r/b.txt")));
}

// No file record has id 12345. The log must accept the row all the same, because its entries may
// outlive the record they speak of.
TEST_F(FileLogsTest, InsertForAFileWithoutARecordStillAppends) {
    met_Log(12345, QStringLiteral("Restored"), QStringLiteral("Deleted by remote sync"));
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileLogs")), 1);
}

// SQLite creates a missing database file when its folder exists, so opening succeeds here and the
// insert fails on the absent table. The "Logging action" line is therefore printed before the
// error line.
TEST(FileLogsErrors, AFailingInsertPrintsTheErrorAndPassesItOn) {
    TempDir u_Dir;
    FileLogsRepository u_Repo(u_Dir.met_File(QStringLiteral("empty.db")));
    test_support::PrintCapture u_Capture;
    // Caught by hand because the message is checked as well as the type. Without ADD_FAILURE, an
    // insert that throws nothing would slip past this block.
    try {
        u_Repo.met_Insert(3, QStringLiteral("Modified"));
        ADD_FAILURE() << "expected a failure";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "no such table: tbl_FileLogs");
    }
    EXPECT_EQ(u_Capture.met_Text(),
              "Logging action: Modified for file ID: 3\n"
              "SQLite error in FileLog Insert: no such table: tbl_FileLogs\n");
}

// Here the folder itself is missing, so SQLite cannot create the file. The "Logging action" line
// does not appear, which fixes the order inside the insert: open first, then announce, then write.
TEST(FileLogsErrors, AnInsertThatCannotOpenTheDatabasePrintsOnlyTheError) {
    TempDir u_Dir;
    FileLogsRepository u_Repo(u_Dir.met_File(QStringLiteral("missing/quorvel.db")));
    test_support::PrintCapture u_Capture;
    EXPECT_THROW(u_Repo.met_Insert(3, QStringLiteral("Modified")), DatabaseError);
    EXPECT_EQ(u_Capture.met_Text(), "SQLite error in FileLog Insert: unable to open database file\n");
}

// A row counts when its stamp is not before the bound, which is now less the window, cut to whole
// seconds. At 09:05:01.9 a window of 1 gives 09:05:00.9, cut to 09:05:00, and row 1 counts. At
// 09:05:02.0 the bound is 09:05:01 and it no longer does. A window of 1 thus reaches back almost
// two seconds when the clock is late in its second.
TEST_F(FileLogsTest, ExistsRecentAtTheSecondBoundaries) {
    met_Row(1, "2024-05-01 09:05:00", "Modified");
    met_Row(2, "2024-05-01 09:05:01", "Modified");
    struct Case {
        TimePoint d_Now;
        long long i_File;
        const char* s_Action;
        // The window is in seconds; the rename queries further down take minutes.
        double d_Window;
        bool b_Expected;
    };
    const Case a_Cases[] = {
        {local(9, 5, 1, 900000), 1, "Modified", 1, true},  // bound 09:05:00
        {local(9, 5, 2, 0), 1, "Modified", 1, false},      // bound 09:05:01
        {local(9, 5, 2, 0), 2, "Modified", 1, true},       // the previous whole second
        {local(9, 5, 3, 0), 2, "Modified", 1, false},      // two seconds earlier
        {local(9, 5, 2, 999999), 1, "Modified", 2, true}, {local(9, 5, 3, 0), 1, "Modified", 2, false},
        {local(9, 5, 1, 0), 1, "Created", 1, false},   // another action
        {local(9, 5, 1, 0), 3, "Modified", 1, false},  // another file
        {local(9, 5, 1, 0), 1, "modified", 1, false},  // actions compare exactly
        {local(9, 5, 0, 0), 2, "Modified", 1, true},   // a stamp after now still counts
    };
    FixedClock u_Clock(local(9, 0, 0));
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(fun_NowLocalText().toStdString() + " " + std::to_string(c.i_File) + " " + c.s_Action);
        // The repository asks the clock on each call, so moving it between cases is enough and one
        // repository serves them all.
        u_Clock.met_Set(c.d_Now);
        EXPECT_EQ(u_Repo.met_ExistsRecent(c.i_File, QString::fromUtf8(c.s_Action), c.d_Window), c.b_Expected)
            << "at " << fun_NowLocalText().toStdString();
    }
}

// 315360000 seconds are 3650 days, which puts the bound at 2014-05-04 12:00:00, before the 2015
// row. The window of 30 seconds shows that the same row is not found merely for existing.
TEST_F(FileLogsTest, TenYearsFindsAnySynchronizedRow) {
    FixedClock u_Clock(local(12, 0, 0));
    met_Row(1, "2015-01-01 00:00:00", "Synchronized");
    EXPECT_TRUE(u_Repo.met_ExistsRecent(1, QStringLiteral("Synchronized"), 315360000));
    EXPECT_FALSE(u_Repo.met_ExistsRecent(1, QStringLiteral("Synchronized"), 30));
    EXPECT_FALSE(u_Repo.met_ExistsRecent(2, QStringLiteral("Synchronized"), 315360000));
}

// The window applies first, then the highest id within it is taken for each file, and the chosen
// rows are sorted by stamp. With 60 minutes the bound is 09:00:00, so file 3's later row now
// counts and replaces i_C although its stamp is older. It then sorts behind file 2's row of
// 09:57:59.
TEST_F(FileLogsTest, RecentRenamesTakeTheHighestIdPerFileWithinTheWindow) {
    FixedClock u_Clock(local(10, 0, 0, 500000));  // default window bound: 09:58:00
    // Has the newer stamp but the lower id of file 1's two renames, so choosing by stamp would
    // wrongly pick it over i_A2.
    const long long i_A1 = met_Row(1, "2024-05-01 09:59:50", "Renamed", QStringLiteral("a -> b"));
    const long long i_A2 = met_Row(1, "2024-05-01 09:59:40", "Renamed", QStringLiteral("b -> c"));
    // Newer than both renames and with a higher id, yet it must not hide them, since other actions
    // are left out before the choice is made.
    met_Row(1, "2024-05-01 09:59:55", "Modified");
    const long long i_B = met_Row(2, "2024-05-01 09:57:59", "Renamed");   // only older than the window
    const long long i_C = met_Row(3, "2024-05-01 09:58:00", "Renamed");   // exactly the bound
    // Taking file 3's highest id before applying the window would pick this row, then drop it, and
    // lose the file altogether.
    const long long i_C2 = met_Row(3, "2024-05-01 09:00:00", "Renamed");  // higher id, outside: not chosen
    const long long i_D = met_Row(4, "2024-05-01 09:59:40", "Renamed");   // ties with i_A2's stamp

    const auto a_Entries = u_Repo.met_GetRecentRenameActions();
    // Newest stamp first; equal stamps by the higher id.
    EXPECT_THAT(ids(a_Entries), ElementsAre(i_D, i_A2, i_C));
    ASSERT_EQ(a_Entries.size(), 3u);
    EXPECT_EQ(a_Entries[1].i_FileMetadataId, 1);
    EXPECT_EQ(a_Entries[1].s_Message, QStringLiteral("b -> c"));
    EXPECT_EQ(a_Entries[1].d_Timestamp, QStringLiteral("2024-05-01 09:59:40"));
    // i_D was inserted without a message, and a NULL in the column comes back as no value.
    EXPECT_EQ(a_Entries[0].s_Message, std::nullopt);
    (void)i_A1;

    // A longer window reaches file 2, and file 3's later row.
    EXPECT_THAT(ids(u_Repo.met_GetRecentRenameActions(60)), ElementsAre(i_D, i_A2, i_B, i_C2));
}

// 0.1 minute is 6 seconds, so 10:00:10.5 gives 10:00:04.5, cut to 10:00:04. Rounded to 0 minutes,
// the window would find none of the four rows; rounded to 1, it would find them all.
TEST_F(FileLogsTest, FractionalRenameWindowIsNeverRounded) {
    FixedClock u_Clock(local(10, 0, 10, 500000));  // 0.1 minute: bound 10:00:04
    const long long i_FiveAgo = met_Row(1, "2024-05-01 10:00:05", "Renamed");
    met_Row(2, "2024-05-01 10:00:02", "Renamed");  // eight seconds ago
    const long long i_AtBound = met_Row(3, "2024-05-01 10:00:04", "Renamed");
    // One second before the bound, so it marks the lower edge together with i_AtBound.
    met_Row(4, "2024-05-01 10:00:03", "Renamed");
    EXPECT_THAT(ids(u_Repo.met_GetRecentRenameActions(0.1)), ElementsAre(i_FiveAgo, i_AtBound));
}

// Unlike the recent renames, this answers all of one file's renames from the given time on, not
// just one. Equal stamps are ordered by the higher id, which puts i_Tie before i_Later.
TEST_F(FileLogsTest, RenamesSinceListTheFilesRenamedRowsNewestFirst) {
    const long long i_Old = met_Row(1, "2024-05-01 09:00:00", "Renamed");
    const long long i_At = met_Row(1, "2024-05-01 10:00:00", "Renamed");
    const long long i_Later = met_Row(1, "2024-05-01 11:00:00", "Renamed", QStringLiteral("x -> y"));
    const long long i_Tie = met_Row(1, "2024-05-01 11:00:00", "Renamed");
    // This row and the next are newer than the expected ones, and would head the list if the
    // action or the file were not checked.
    met_Row(1, "2024-05-01 11:30:00", "Modified");
    met_Row(2, "2024-05-01 11:30:00", "Renamed");
    NaiveDateTime d_Since;
    d_Since.i_Year = 2024;
    d_Since.i_Month = 5;
    d_Since.i_Day = 1;
    d_Since.i_Hour = 10;
    // Compared with the fraction kept, the bound would sort after "2024-05-01 10:00:00" and i_At
    // would be lost.
    d_Since.i_Microsecond = 500000;  // written without the fraction: 10:00:00 counts
    EXPECT_THAT(ids(u_Repo.met_GetRenamesSince(1, d_Since)), ElementsAre(i_Tie, i_Later, i_At));
    (void)i_Old;
}

// Opening would leave a new file behind, as SQLite creates a missing database, so the absence of
// the file shows that no connection was made.
TEST(FileLogsNoConnection, RenamesSinceNoneOpensNothing) {
    TempDir u_Dir;
    const QString s_Path = u_Dir.met_File(QStringLiteral("never.db"));
    EXPECT_TRUE(FileLogsRepository(s_Path).met_GetRenamesSince(1, std::nullopt).empty());
    EXPECT_FALSE(QFileInfo::exists(s_Path));
}

// The newest stamp is chosen by comparing texts, and the chosen text is then read in the stored
// form or as ISO. An empty or unreadable text answers none, the same as having no row.
TEST_F(FileLogsTest, LatestActionTimeReadsStoredAndIsoTexts) {
    struct Case {
        const char* s_Label;
        std::vector<const char*> a_Stamps;  // inserted in this order
        std::optional<QString> s_Expected;  // read back in the stored form
    };
    const Case a_Cases[] = {
        {"no row", {}, std::nullopt},
        {"stored form", {"2024-05-01 09:05:00"}, QStringLiteral("2024-05-01 09:05:00")},
        {"newest by text",
         {"2024-05-01 10:00:00", "2024-05-01 09:00:00"},
         QStringLiteral("2024-05-01 10:00:00")},
        {"ISO text", {"2024-05-01T10:20:30Z"}, QStringLiteral("2024-05-01 10:20:30")},
        {"ISO with fraction", {"2024-05-01T10:20:30.5"}, QStringLiteral("2024-05-01 10:20:30")},
        {"empty text", {""}, std::nullopt},
        {"unreadable text", {"yesterday"}, std::nullopt},
    };
    long long i_File = 100;
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Label);
        // Each case gets its own file id, from 101 up, so the rows of earlier cases stay in the
        // database without affecting later ones.
        ++i_File;
        // The "newest by text" case inserts its later stamp first, so picking the highest id would
        // give 09:00:00 and fail.
        for (const char* s : c.a_Stamps) met_Row(i_File, s, "Paused");
        met_Row(i_File, "2030-01-01 00:00:00", "Resumed");  // another action never counts
        const auto d_Got = u_Repo.met_GetLatestActionTimestamp(i_File, QStringLiteral("Paused"));
        // Formatting drops the fraction and the offset, so "10:20:30Z" must come back as 10:20:30
        // whatever the local zone: the fields are kept as written, not converted.
        EXPECT_EQ(d_Got ? std::optional<QString>(fun_FormatStored(*d_Got)) : std::nullopt, c.s_Expected);
    }
}

// An entry takes its file name from the file's record, and falls back to "File #" with the id when
// the record is gone or its name is NULL. Log rows must therefore stay in the list even when no
// record matches them.
TEST_F(FileLogsTest, SyncLogListsOnlyOutcomesNewestFirst) {
    FileMetadataRepository u_Files(s_Db);
    const long long i_Kept =
        u_Files.met_Insert(QStringLiteral("kept.txt"), QString(), QString(), QString(), 1, QString(), 0);
    const long long i_Removed =
        u_Files.met_Insert(QStringLiteral("removed.txt"), QString(), QString(), QString(), 1, QString(), 0);
    const long long i_NullName =
        u_Files.met_Insert(QStringLiteral("tmp"), QString(), QString(), QString(), 1, QString(), 0);
    // Written with SQL because met_Insert is handed a name as a QString, and this case needs a
    // true NULL in the column.
    fun_Exec(s_Db, QStringLiteral("UPDATE tbl_FileMetadata SET s_Name = NULL WHERE i_Id = ?"), {i_NullName});
    // Stamped later than all the outcome rows, so any of these six that got through the filter
    // would push an expected entry out of its place.
    for (const char* s_Action : {"Created", "Modified", "Deleted", "Renamed", "Paused", "Resumed"})
        met_Row(i_Kept, "2024-05-01 12:00:00", s_Action);
    const long long i_Sync = met_Row(i_Kept, "2024-05-01 10:00:00", "Synchronized", QStringLiteral("ok"));
    const long long i_Error = met_Row(i_Kept, "2024-05-01 10:00:00", "SyncError", QStringLiteral("boom"));
    const long long i_Restored = met_Row(i_Removed, "2024-05-01 09:00:00", "Restored");
    const long long i_Null = met_Row(i_NullName, "2024-05-01 08:00:00", "Synchronized");
    // Deleted after its log row was written. The row must remain and be listed, but its name can
    // no longer be looked up.
    u_Files.met_Delete(i_Removed);

    const auto a_Logs = u_Repo.met_GetSyncLogEntries();
    ASSERT_EQ(a_Logs.size(), 4u);
    // Equal stamps: the higher id first.
    EXPECT_EQ(a_Logs[0].i_Id, i_Error);
    EXPECT_EQ(a_Logs[1].i_Id, i_Sync);
    EXPECT_EQ(a_Logs[2].i_Id, i_Restored);
    EXPECT_EQ(a_Logs[3].i_Id, i_Null);

    EXPECT_EQ(a_Logs[0].s_FileName, QStringLiteral("kept.txt"));
    EXPECT_EQ(a_Logs[0].s_Action, QStringLiteral("SyncError"));
    EXPECT_EQ(a_Logs[0].s_Message, QStringLiteral("boom"));
    EXPECT_EQ(a_Logs[0].d_Timestamp, QStringLiteral("2024-05-01 10:00:00"));
    EXPECT_EQ(a_Logs[0].i_FileMetadataId, i_Kept);
    // The flag follows the action: SyncError sets it, while Synchronized and Restored do not.
    EXPECT_TRUE(a_Logs[0].b_IsError);
    EXPECT_FALSE(a_Logs[1].b_IsError);
    EXPECT_FALSE(a_Logs[2].b_IsError);
    EXPECT_EQ(a_Logs[2].s_FileName, QStringLiteral("File #%1").arg(i_Removed));
    EXPECT_EQ(a_Logs[3].s_FileName, QStringLiteral("File #%1").arg(i_NullName));
}

// The default limit is 100 entries, and it must count outcome rows alone. The file ids 0 to 149
// have no records here, which must not shorten the list either.
TEST_F(FileLogsTest, SyncLogAnswersTheNewestHundredOfMore) {
    // 150 outcome rows over 150 distinct seconds, inserted oldest first, plus noise.
    Connection u_Conn(s_Db);
    // Holds the outcome ids in insertion order, which is also stamp order, so the last element is
    // the newest entry.
    std::vector<long long> a_Ids;
    // Dereferenced without a check because the text is a fixed one in the stored form.
    NaiveDateTime d_Stamp = *fun_ParseStored(QStringLiteral("2024-05-01 08:00:00"));
    const char* a_Actions[] = {"Synchronized", "Restored", "SyncError"};
    for (int i = 0; i < 150; ++i) {
        u_Conn.met_Execute(
            QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action) "
                           "VALUES (?, ?, ?)"),
            {i, fun_FormatStored(d_Stamp.met_AddSeconds(i)), QString::fromUtf8(a_Actions[i % 3])});
        a_Ids.push_back(u_Conn.met_LastInsertId());
        // One row of noise per outcome, stamped 2099. If the limit were applied before the filter
        // on actions, these would fill all 100 places and leave an empty list.
        u_Conn.met_Execute(
            QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action) "
                           "VALUES (?, '2099-01-01 00:00:00', 'Modified')"),
            {i});
    }
    // The repository reads over a connection of its own, so the rows must be committed before it
    // can see them.
    u_Conn.met_Commit();
    const auto a_Logs = u_Repo.met_GetSyncLogEntries();
    ASSERT_EQ(a_Logs.size(), 100u);
    // Entry 0 must be the last id inserted, a_Ids[149], and entry 99 must be a_Ids[50]. The fifty
    // oldest are cut off.
    for (size_t i = 0; i < a_Logs.size(); ++i) EXPECT_EQ(a_Logs[i].i_Id, a_Ids[149 - i]) << i;
    EXPECT_EQ(u_Repo.met_GetSyncLogEntries(5).size(), 5u);
    // A smaller limit must still cut from the old end, so the newest entry stays in front.
    EXPECT_EQ(u_Repo.met_GetSyncLogEntries(5).front().i_Id, a_Ids.back());
}

// A flag that is given wins over the action, in both directions: SyncError with false is no error,
// and Synchronized with true is one. Without a flag the action decides by an exact, case-sensitive
// match with "SyncError", and a missing action is no error.
TEST(FileLogModel, ErrorFlagRule) {
    struct Case {
        std::optional<QString> s_Action;
        std::optional<bool> b_Flag;
        bool b_Expected;
    };
    const Case a_Cases[] = {
        {QStringLiteral("SyncError"), std::nullopt, true},
        {QStringLiteral("syncerror"), std::nullopt, false},
        {QStringLiteral("Synchronized"), std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        {QStringLiteral("SyncError"), false, false},
        {QStringLiteral("Synchronized"), true, true},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Action.value_or("<none>").toStdString());
        const FileLog u_Log(1, 2, QStringLiteral("t"), c.s_Action, std::nullopt, std::nullopt, c.b_Flag);
        EXPECT_EQ(u_Log.b_IsError, c.b_Expected);
    }
    // The default entry has no id and no name, but its error flag is a plain false, so callers
    // need not test whether it is set.
    const FileLog u_Empty;
    EXPECT_FALSE(u_Empty.b_IsError);
    EXPECT_EQ(u_Empty.i_Id, std::nullopt);
    EXPECT_EQ(u_Empty.s_FileName, std::nullopt);
}
