// The settings row through SettingsRepository, and the Settings facade that
// never fails: its getters answer none and print a line instead.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include "config/settings.h"
#include "storage/settings_repository.h"
#include "store_test_util.h"
#include "support/test_support.h"

using namespace test_support;
using namespace store_test;
using ::testing::HasSubstr;

namespace {

// Runs the repository against a fresh database file for each test. The members depend on one
// another in the order of their declaration: the folder gives the path, and the path gives the
// repository.
class SettingsRepositoryTest : public ::testing::Test {
protected:
    // GoogleTest calls this after the members are built, so the repository exists before its
    // tables do.
    void SetUp() override { fun_CreateDatabase(s_Db); }
    // Fills the key and one column; the others stay NULL, which the whole-row comparisons below
    // count on. The column name is pasted into the statement because SQL cannot bind identifiers,
    // while the value is bound.
    void met_InsertRow(const QString& s_Column, const DbValue& u_Value, long long i_Id = 1) const {
        fun_Exec(s_Db, QStringLiteral("INSERT INTO tbl_Settings (i_Id, %1) VALUES (?, ?)").arg(s_Column),
                 {i_Id, u_Value});
    }
    // Reads the row past the repository, so a write is not checked by the getters under test.
    // Positions follow the SELECT: 0 URL, 1 folder, 2 username, 3 device id, 4 sync mark.
    DbRow met_Row(long long i_Id = 1) const {
        const auto a_Rows =
            fun_Query(s_Db,
                      QStringLiteral("SELECT s_HostingUrl, s_FolderPath, s_Username, s_DeviceId, "
                                     "d_LastRemoteSyncTimestamp FROM tbl_Settings WHERE i_Id = ?"),
                      {i_Id});
        // A missing row becomes an empty DbRow, which differs from any expected five-column row
        // and so fails the comparison.
        return a_Rows.empty() ? DbRow{} : a_Rows.front();
    }

    // Keep this first: members are initialised from top to bottom, and the two below need it.
    TempDir u_Dir;
    QString s_Db = u_Dir.met_File(QStringLiteral("quorvel.db"));
    SettingsRepository u_Repo{s_Db};
};

// Returns what was printed while the body ran. If the body throws, the text is lost with the
// exception, so callers catch expected errors inside the lambda.
std::string capture(const std::function<void()>& u_Body) {
    test_support::PrintCapture u_Capture;
    u_Body();
    return u_Capture.met_Text();
}

}  // namespace

// A stored "/" reads as an empty string, not as none, since the comparison with a plain QString
// fails for none. Emptiness is thus judged on the stored text, before the slashes are cut.
TEST_F(SettingsRepositoryTest, HostingUrlLosesEveryTrailingSlash) {
    const std::pair<const char*, const char*> a_Cases[] = {
        {"https://q.example", "https://q.example"},
        {"https://q.example/", "https://q.example"},
        {"https://q.example///", "https://q.example"},
        {"https://q.example/sub/", "https://q.example/sub"},
        {"/", ""},
        {"///", ""},
    };
    for (const auto& [s_Stored, s_Expected] : a_Cases) {
        SCOPED_TRACE(s_Stored);
        // Clears the previous case, so that the row inserted next is the sole one the getter can
        // find.
        fun_Exec(s_Db, QStringLiteral("DELETE FROM tbl_Settings"));
        met_InsertRow(QStringLiteral("s_HostingUrl"), QString::fromUtf8(s_Stored));
        EXPECT_EQ(u_Repo.met_GetHostingUrl(), QString::fromUtf8(s_Expected));
    }
}

TEST_F(SettingsRepositoryTest, EmptyTextNullAndNoRowAllReadAsNone) {
    using Getter = std::optional<QString> (SettingsRepository::*)() const;
    // Pairs each column with its getter as a member pointer, so one loop covers them alike. The
    // sync timestamp is read as text too.
    const std::pair<const char*, Getter> a_Columns[] = {
        {"s_HostingUrl", &SettingsRepository::met_GetHostingUrl},
        {"s_FolderPath", &SettingsRepository::met_GetFolderPath},
        {"s_Username", &SettingsRepository::met_GetUsername},
        {"s_DeviceId", &SettingsRepository::met_GetDeviceId},
        {"d_LastRemoteSyncTimestamp", &SettingsRepository::met_GetLastSyncTimestamp},
    };
    for (const auto& [s_Column, u_Getter] : a_Columns) {
        SCOPED_TRACE(s_Column);
        fun_Exec(s_Db, QStringLiteral("DELETE FROM tbl_Settings"));
        // The four states build on each other: no row, empty text, NULL in that same row, then a
        // real value.
        EXPECT_EQ((u_Repo.*u_Getter)(), std::nullopt) << "no row";
        met_InsertRow(QString::fromUtf8(s_Column), QString());
        EXPECT_EQ((u_Repo.*u_Getter)(), std::nullopt) << "empty text";
        fun_Exec(s_Db, QStringLiteral("UPDATE tbl_Settings SET %1 = NULL").arg(QString::fromUtf8(s_Column)));
        EXPECT_EQ((u_Repo.*u_Getter)(), std::nullopt) << "null";
        fun_Exec(s_Db, QStringLiteral("UPDATE tbl_Settings SET %1 = 'v'").arg(QString::fromUtf8(s_Column)));
        // Shows that the getter reads this very column; one that answered none every time would
        // pass the checks above.
        EXPECT_EQ((u_Repo.*u_Getter)(), QStringLiteral("v"));
    }
}

// The higher key goes in first, so a getter that followed the order of insertion would answer
// "second".
TEST_F(SettingsRepositoryTest, GettersReadTheRowWithTheLowestKey) {
    met_InsertRow(QStringLiteral("s_Username"), QStringLiteral("second"), 7);
    met_InsertRow(QStringLiteral("s_Username"), QStringLiteral("first"), 3);
    EXPECT_EQ(u_Repo.met_GetUsername(), QStringLiteral("first"));
}

// These two writes address key 1, while the getters read the lowest key. With row 2 alone in the
// table, a write matches nothing and reports nothing, so success here does not mean that the value
// was stored.
TEST_F(SettingsRepositoryTest, FolderPathAndSyncMarkGoToRowOneOnly) {
    met_InsertRow(QStringLiteral("s_Username"), QStringLiteral("u"), 2);
    // No row 1: nothing changes and nothing fails.
    EXPECT_NO_THROW(u_Repo.met_UpdateFolderPath(QStringLiteral("/data")));
    EXPECT_NO_THROW(u_Repo.met_SetLastSyncTimestamp(QStringLiteral("t")));
    EXPECT_EQ(u_Repo.met_GetFolderPath(), std::nullopt);
    EXPECT_EQ(u_Repo.met_GetLastSyncTimestamp(), std::nullopt);

    // Row 1 now exists and is also the lowest key, so writes and getters meet in the same row.
    met_InsertRow(QStringLiteral("s_Username"), QStringLiteral("one"), 1);
    u_Repo.met_UpdateFolderPath(QStringLiteral("/data"));
    u_Repo.met_SetLastSyncTimestamp(QStringLiteral("2024-05-01T10:00:00.123456Z"));
    // Comparing the whole row also shows that the username stayed and the other columns are still
    // NULL, written as nullptr.
    EXPECT_EQ(met_Row(1), (DbRow{nullptr, QStringLiteral("/data"), QStringLiteral("one"), nullptr,
                                 QStringLiteral("2024-05-01T10:00:00.123456Z")}));
    // Row 2 must come through both writes untouched.
    EXPECT_EQ(met_Row(2), (DbRow{nullptr, nullptr, QStringLiteral("u"), nullptr, nullptr}));
}

// Unlike the folder and sync-mark writes, storing a username creates the row when there is none.
// It must get key 1, because the later writes look for that key.
TEST_F(SettingsRepositoryTest, StoreUsernameOnAnEmptyTableInsertsRowOne) {
    u_Repo.met_StoreUsername(QStringLiteral("alice"));
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_Settings")), 1);
    EXPECT_EQ(met_Row(1), (DbRow{nullptr, nullptr, QStringLiteral("alice"), nullptr, nullptr}));
    // Later writes by key 1 reach that row.
    u_Repo.met_UpdateFolderPath(QStringLiteral("/sync"));
    u_Repo.met_SetLastSyncTimestamp(QStringLiteral("mark"));
    EXPECT_EQ(u_Repo.met_GetFolderPath(), QStringLiteral("/sync"));
    EXPECT_EQ(u_Repo.met_GetLastSyncTimestamp(), QStringLiteral("mark"));
}

// The update goes to the lowest key, whatever its number. A fixed key 1 would miss row 4 and
// either lose the name or add a second row; the count and the kept URL rule that out.
TEST_F(SettingsRepositoryTest, StoreUsernameUpdatesTheFirstRowByItsOwnKey) {
    met_InsertRow(QStringLiteral("s_HostingUrl"), QStringLiteral("http://h"), 4);
    u_Repo.met_StoreUsername(QStringLiteral("bob"));
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_Settings")), 1);
    EXPECT_EQ(met_Row(4),
              (DbRow{QStringLiteral("http://h"), nullptr, QStringLiteral("bob"), nullptr, nullptr}));
}

// An id is written only over NULL or text that is blank after trimming, tabs and newlines
// included. Once "old-id" is stored, "new-id" is ignored.
TEST_F(SettingsRepositoryTest, DeviceIdFirstOneWins) {
    struct Case {
        const char* s_Label;
        DbValue u_Stored;
        const char* s_Expected;
    };
    const Case a_Cases[] = {
        {"null", nullptr, "new-id"},
        {"empty", QString(), "new-id"},
        {"three spaces", QStringLiteral("   "), "new-id"},
        {"tab and newline", QStringLiteral("\t\n"), "new-id"},
        {"stored id", QStringLiteral("old-id"), "old-id"},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Label);
        fun_Exec(s_Db, QStringLiteral("DELETE FROM tbl_Settings"));
        // Key 5 shows that this write, too, finds the first row and does not insist on key 1.
        met_InsertRow(QStringLiteral("s_DeviceId"), c.u_Stored, 5);
        // True is also the answer when the old id stays, so it does not tell the caller which id
        // is stored. That has to be read back.
        EXPECT_TRUE(u_Repo.met_SetDeviceId(QStringLiteral("new-id")));
        EXPECT_EQ(met_Row(5).at(3), DbValue(QString::fromUtf8(c.s_Expected)));
    }
}

// Setting the id never creates a row, so something else, such as storing a username, has to do so
// first.
TEST_F(SettingsRepositoryTest, DeviceIdOnAnEmptyTableAnswersFalseAndWritesNothing) {
    EXPECT_FALSE(u_Repo.met_SetDeviceId(QStringLiteral("id")));
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_Settings")), 0);
}

// A plain TEST, because the fixture would create the tables that have to be missing here.
TEST(SettingsRepositoryErrors, EveryOperationButTheFolderUpdateFailsSilentlyOnMissingTables) {
    TempDir u_Dir;
    SettingsRepository u_Repo(u_Dir.met_File(QStringLiteral("empty.db")));
    // The five calls share one capture; a line from any of them would break the check for silence
    // below.
    const std::string s_Out = capture([&] {
        EXPECT_THROW(u_Repo.met_GetHostingUrl(), DatabaseError);
        EXPECT_THROW(u_Repo.met_GetUsername(), DatabaseError);
        EXPECT_THROW(u_Repo.met_StoreUsername(QStringLiteral("u")), DatabaseError);
        EXPECT_THROW(u_Repo.met_SetDeviceId(QStringLiteral("d")), DatabaseError);
        EXPECT_THROW(u_Repo.met_SetLastSyncTimestamp(QStringLiteral("t")), DatabaseError);
    });
    EXPECT_EQ(s_Out, "");
    // The folder update prints its own line and then lets the same exception go on. The catch is
    // written out to check the message as well as the type.
    const std::string s_Update = capture([&] {
        try {
            u_Repo.met_UpdateFolderPath(QStringLiteral("/x"));
            ADD_FAILURE() << "expected a failure";
        } catch (const DatabaseError& e) {
            // The exception carries the bare SQLite message; the prefix belongs to the printed
            // line alone.
            EXPECT_STREQ(e.what(), "no such table: tbl_Settings");
        }
    });
    EXPECT_EQ(s_Update, "Error updating folder path: no such table: tbl_Settings\n");
}

// --- the facade ----------------------------------------------------------------

namespace {

// Settings takes no path and finds its database through the home directory. The member is built
// before the test body, so construct Settings inside the body, never earlier.
class SettingsFacadeTest : public ::testing::Test {
protected:
    TempHome u_Home;
};

}  // namespace

TEST_F(SettingsFacadeTest, ConstructionAppliesThePathRuleAndCreatesOnlyTheFolder) {
    Settings u_Settings;
    EXPECT_EQ(u_Settings.s_DbPath, u_Home.met_DbPath());
    EXPECT_EQ(u_Settings.u_Repo.s_DbPath, u_Home.met_DbPath());
    // Looks at the parent folder of the database file, which the constructor has to create.
    EXPECT_TRUE(QFileInfo(QFileInfo(u_Home.met_DbPath()).path()).isDir());
    // Construction does not touch the database itself; the file is still absent afterwards.
    EXPECT_FALSE(QFileInfo::exists(u_Home.met_DbPath()));
}

TEST_F(SettingsFacadeTest, ApiUrlIsTheHostingUrlWithTheLoginPath) {
    u_Home.met_CreateDatabase();
    const std::pair<const char*, std::optional<QString>> a_Cases[] = {
        {"http://127.0.0.1:8000", QStringLiteral("http://127.0.0.1:8000/api/auth/login")},
        {"http://127.0.0.1:8000//", QStringLiteral("http://127.0.0.1:8000/api/auth/login")},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [s_Stored, s_Expected] : a_Cases) {
        SCOPED_TRACE(s_Stored);
        fun_Exec(u_Home.met_DbPath(), QStringLiteral("DELETE FROM tbl_Settings"));
        fun_Exec(u_Home.met_DbPath(), QStringLiteral("INSERT INTO tbl_Settings (s_HostingUrl) VALUES (?)"),
                 {QString::fromUtf8(s_Stored)});
        // A new instance for each case; that a living instance sees later changes is tested
        // further down.
        EXPECT_EQ(Settings().met_GetApiUrl(), s_Expected);
    }
    fun_Exec(u_Home.met_DbPath(), QStringLiteral("DELETE FROM tbl_Settings"));
    EXPECT_EQ(Settings().met_GetApiUrl(), std::nullopt);
}

TEST_F(SettingsFacadeTest, GettersAnswerNoneAndPrintWhenTheTablesAreMissing) {
    Settings u_Settings;  // nothing created the tables
    // Starting from "x" proves that none comes from the calls and is not just the initial state.
    std::optional<QString> s_Url = QStringLiteral("x"), s_Api = QStringLiteral("x"),
                           s_Folder = QStringLiteral("x");
    const std::string s_Out = capture([&] {
        s_Url = u_Settings.met_GetHostingUrl();
        s_Folder = u_Settings.met_GetFolderPath();
    });
    EXPECT_EQ(s_Url, std::nullopt);
    EXPECT_EQ(s_Folder, std::nullopt);
    EXPECT_EQ(s_Out,
              "Error reading hosting URL from database: no such table: tbl_Settings\n"
              "Error reading folder path from database: no such table: tbl_Settings\n");
    // The API URL is built on the hosting URL getter, so a failure prints that getter's line once
    // and adds none of its own.
    const std::string s_ApiOut = capture([&] { s_Api = u_Settings.met_GetApiUrl(); });
    EXPECT_EQ(s_Api, std::nullopt);
    EXPECT_EQ(s_ApiOut, "Error reading hosting URL from database: no such table: tbl_Settings\n");
}

// Other database errors still end as a printed line and none. A lock is passed on, so the caller
// can tell "try again later" from "no folder set".
TEST_F(SettingsFacadeTest, FolderReadThatMayWaitLetsOnlyALockedDatabaseThrough) {
    {
        Settings u_Settings;  // nothing created the tables: none, as the plain getter answers
        std::optional<QString> s_Folder = QStringLiteral("x");
        const std::string s_Out = capture([&] { s_Folder = u_Settings.met_GetFolderPathOrThrowIfLocked(); });
        EXPECT_EQ(s_Folder, std::nullopt);
        EXPECT_EQ(s_Out, "Error reading folder path from database: no such table: tbl_Settings\n");
    }
    u_Home.met_CreateDatabase();
    fun_Exec(u_Home.met_DbPath(), QStringLiteral("INSERT INTO tbl_Settings (s_FolderPath) VALUES ('/sync')"));
    Settings u_Settings;
    EXPECT_EQ(u_Settings.met_GetFolderPathOrThrowIfLocked(), QStringLiteral("/sync"));
    // Another writer holds the database past the busy wait.
    sqlite3* p_Db = nullptr;
    // A second, raw connection plays the other writer, outside the classes under test.
    sqlite3_open(u_Home.met_DbPath().toUtf8().constData(), &p_Db);
    // EXCLUSIVE takes the lock at once, not at the first write, so nothing has to be changed to
    // block the read.
    sqlite3_exec(p_Db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    // The call returns only after the busy wait has run out, so this test takes at least that
    // long.
    const std::string s_Out = capture([&] {
        try {
            u_Settings.met_GetFolderPathOrThrowIfLocked();
            ADD_FAILURE() << "expected the lock to reach the caller";
        } catch (const DatabaseError& e) {
            EXPECT_STREQ(e.what(), "database is locked");
        }
    });
    // A failed EXPECT or ADD_FAILURE does not end the test, so the lock is still released and the
    // connection closed.
    sqlite3_exec(p_Db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(p_Db);
    // The line is printed even though the error is also thrown.
    EXPECT_EQ(s_Out, "Error reading folder path from database: database is locked\n");
}

TEST_F(SettingsFacadeTest, SetFolderPathRejectsWhatIsNoFolder) {
    u_Home.met_CreateDatabase();
    // The folder write changes row 1 and inserts nothing, so without this row the successful call
    // at the end would store nothing.
    fun_Exec(u_Home.met_DbPath(), QStringLiteral("INSERT INTO tbl_Settings (i_Id) VALUES (1)"));
    TempDir u_Data;
    const QString s_File = u_Data.met_File(QStringLiteral("file.txt"));
    fun_WriteFile(s_File, "x");
    const QString s_Missing = u_Data.met_File(QStringLiteral("missing"));
    Settings u_Settings;
    // A file, a missing path and an empty string are refused by the same check and with the same
    // message; for the empty string the line ends after the colon and a blank.
    for (const QString& s_Path : {s_File, s_Missing, QString()}) {
        SCOPED_TRACE(s_Path.toStdString());
        bool b_Result = true;
        const std::string s_Out = capture([&] { b_Result = u_Settings.met_SetFolderPath(s_Path); });
        EXPECT_FALSE(b_Result);
        EXPECT_EQ(s_Out, "Provided folder path is not a valid directory: " + s_Path.toStdString() + "\n");
        // The refusal comes before any write, so the column is still NULL.
        EXPECT_EQ(u_Settings.met_GetFolderPath(), std::nullopt);
    }
    EXPECT_TRUE(u_Settings.met_SetFolderPath(u_Data.met_Path()));
    EXPECT_EQ(u_Settings.met_GetFolderPath(), u_Data.met_Path());
}

// The folder is valid, so the call gets as far as the database. The repository prints the first
// line and rethrows; the facade catches the error, prints the second and answers false.
TEST_F(SettingsFacadeTest, SetFolderPathAnswersFalseAfterBothLinesWhenTheDatabaseFails) {
    TempDir u_Data;
    Settings u_Settings;  // no tables
    bool b_Result = true;
    const std::string s_Out = capture([&] { b_Result = u_Settings.met_SetFolderPath(u_Data.met_Path()); });
    EXPECT_FALSE(b_Result);
    EXPECT_EQ(s_Out,
              "Error updating folder path: no such table: tbl_Settings\n"
              "Error updating folder path in database: no such table: tbl_Settings\n");
}

TEST_F(SettingsFacadeTest, SetFolderPathAnswersFalseWhenTheDatabaseCannotBeOpened) {
    TempDir u_Data;
    Settings u_Settings;
    // A folder where the database file should be: the open itself fails.
    ASSERT_TRUE(QDir().mkpath(u_Settings.s_DbPath));
    bool b_Result = true;
    const std::string s_Out = capture([&] { b_Result = u_Settings.met_SetFolderPath(u_Data.met_Path()); });
    EXPECT_FALSE(b_Result);
    // The open fails before any statement, so only the facade's line is printed.
    EXPECT_EQ(s_Out, "Error updating folder path in database: unable to open database file\n");
}

// Neither object may cache: each read has to go to the file, or one instance would miss what the
// other wrote.
TEST_F(SettingsFacadeTest, TwoInstancesSeeEachOthersWritesAtOnce) {
    u_Home.met_CreateDatabase();
    // No key is given, so SQLite numbers the first row 1, the key the folder writes need.
    fun_Exec(u_Home.met_DbPath(),
             QStringLiteral("INSERT INTO tbl_Settings (s_HostingUrl) VALUES ('http://h/')"));
    TempDir u_First, u_Second;
    Settings u_A;
    Settings u_B;
    // ASSERT stops the test here, because the reads that follow mean nothing if the write failed.
    ASSERT_TRUE(u_A.met_SetFolderPath(u_First.met_Path()));
    EXPECT_EQ(u_B.met_GetFolderPath(), u_First.met_Path());
    ASSERT_TRUE(u_B.met_SetFolderPath(u_Second.met_Path()));
    EXPECT_EQ(u_A.met_GetFolderPath(), u_Second.met_Path());
    u_B.u_Repo.met_StoreUsername(QStringLiteral("carol"));
    EXPECT_EQ(u_A.u_Repo.met_GetUsername(), QStringLiteral("carol"));
    // The URL outlives the three writes to the same row, and its trailing slash is cut on reading.
    EXPECT_EQ(u_A.met_GetHostingUrl(), QStringLiteral("http://h"));
}
