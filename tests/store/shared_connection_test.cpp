// The caller's connection (the watcher's mode): record writers leave their
// changes in the caller's transaction, the log insert commits them, and a
// failing log insert rolls all of them back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/connection.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "storage/settings_repository.h"
#include "store_test_util.h"
#include "support/test_support.h"

using namespace test_support;
using namespace store_test;
using ::testing::HasSubstr;

namespace {

// Each test starts from a new database with one record, a.txt with hash h0, and the record tests
// change that hash to h1 through a Connection of their own. met_StoredHash then reads past that
// connection: h1 means the change was committed, h0 that it is still pending or was undone.
class SharedConnectionTest : public ::testing::Test {
protected:
    // The insert is given no caller's connection, so the record is already stored when a test
    // opens its own.
    void SetUp() override {
        fun_CreateDatabase(s_Db);
        i_Id = FileMetadataRepository(s_Db).met_Insert(QStringLiteral("a.txt"), QStringLiteral("h0"),
                                                       QStringLiteral("txt"), QString(), 1,
                                                       QStringLiteral("t0"), 0);
    }
    // The stored hash as a fresh connection sees it.
    std::optional<QString> met_StoredHash() const {
        return FileMetadataRepository(s_Db).met_GetById(i_Id)->s_Hash;
    }
    void met_UpdateHash(FileMetadataRepository& u_Repo, const QString& s_Hash) const {
        u_Repo.met_Update(i_Id, s_Hash, QStringLiteral("txt"), 2, QStringLiteral("t1"), 0);
    }

    // u_Dir must stay above s_Db: members are initialised in order of declaration, and the path is
    // built from the folder.
    TempDir u_Dir;
    QString s_Db = u_Dir.met_File(QStringLiteral("quorvel.db"));
    long long i_Id = 0;
};

}  // namespace

TEST_F(SharedConnectionTest, WritersLeaveTheirChangesInTheCallersTransaction) {
    Connection u_Conn(s_Db);
    FileMetadataRepository u_Files(s_Db, &u_Conn);
    met_UpdateHash(u_Files, QStringLiteral("h1"));
    u_Files.met_SetPauseExpiration(i_Id, QStringLiteral("2024-05-01 10:00:00"));
    u_Files.met_SetServerFileId(i_Id, 9);
    EXPECT_TRUE(u_Conn.met_InTransaction());
    // The same connection sees its own changes, another one does not yet.
    EXPECT_EQ(u_Files.met_GetById(i_Id)->s_Hash, QStringLiteral("h1"));
    // Reads h0 because an uncommitted change is visible only to the connection that made it. The
    // commit below is the test's own, as none of the three writers made one.
    EXPECT_EQ(met_StoredHash(), QStringLiteral("h0"));
    u_Conn.met_Commit();
    EXPECT_EQ(met_StoredHash(), QStringLiteral("h1"));
    EXPECT_EQ(FileMetadataRepository(s_Db).met_GetById(i_Id)->i_ServerFileId, 9);
}

TEST_F(SharedConnectionTest, ALogInsertCommitsTheEarlierRecordChange) {
    {
        // The inner scope closes the connection before the checks, so they see only what a commit
        // has stored.
        Connection u_Conn(s_Db);
        FileMetadataRepository u_Files(s_Db, &u_Conn);
        FileLogsRepository u_Logs(s_Db, &u_Conn);
        met_UpdateHash(u_Files, QStringLiteral("h1"));
        u_Logs.met_Insert(i_Id, QStringLiteral("Modified"));
        EXPECT_FALSE(u_Conn.met_InTransaction());
        // The caller closes without a commit of its own.
    }
    EXPECT_EQ(met_StoredHash(), QStringLiteral("h1"));
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileLogs")), 1);
}

TEST_F(SharedConnectionTest, ARecordChangeWithoutALaterLogInsertIsLostOnClose) {
    {
        Connection u_Conn(s_Db);
        FileMetadataRepository u_Files(s_Db, &u_Conn);
        FileLogsRepository u_Logs(s_Db, &u_Conn);
        u_Logs.met_Insert(i_Id, QStringLiteral("Modified"));  // commits nothing that comes after it
        // Starts a new transaction after the log's commit, and the end of the scope drops it. The
        // log row stays, hence the count of 1, while the hash is h0 again and the record is not
        // deleted.
        met_UpdateHash(u_Files, QStringLiteral("h1"));
        u_Files.met_SetDeleted(i_Id);
    }
    EXPECT_EQ(met_StoredHash(), QStringLiteral("h0"));
    EXPECT_EQ(FileMetadataRepository(s_Db).met_GetById(i_Id)->b_Deleted, 0);
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileLogs")), 1);
}

TEST_F(SharedConnectionTest, AFailingLogInsertRollsBackTheCallersEarlierChange) {
    // A trigger makes the log insert itself fail, after the record change went through.
    fun_Exec(s_Db, QStringLiteral("CREATE TRIGGER refuse_logs BEFORE INSERT ON tbl_FileLogs "
                                  "BEGIN SELECT RAISE(ABORT, 'log refused'); END"));
    Connection u_Conn(s_Db);
    FileMetadataRepository u_Files(s_Db, &u_Conn);
    FileLogsRepository u_Logs(s_Db, &u_Conn);
    met_UpdateHash(u_Files, QStringLiteral("h1"));
    // A second change in the same transaction. RAISE(ABORT) undoes only the failing statement and
    // leaves the transaction open, so the loss of both h1 and b.txt has to come from a rollback by
    // the log repository.
    const long long i_Other =
        u_Files.met_Insert(QStringLiteral("b.txt"), QString(), QString(), QString(), 0, QString(), 0);

    test_support::PrintCapture u_Capture;
    EXPECT_THROW(u_Logs.met_Insert(i_Id, QStringLiteral("Modified")), DatabaseError);
    const std::string s_Out = u_Capture.met_Text();
    EXPECT_THAT(s_Out, HasSubstr("Logging action: Modified for file ID: " + std::to_string(i_Id) + "\n"));
    EXPECT_THAT(s_Out, HasSubstr("SQLite error in FileLog Insert: log refused\n"));
    EXPECT_THAT(s_Out, ::testing::Not(HasSubstr("Successfully logged")));

    // The caller's connection stays open and usable, its transaction is gone.
    EXPECT_FALSE(u_Conn.met_InTransaction());
    EXPECT_EQ(u_Files.met_GetById(i_Id)->s_Hash, QStringLiteral("h0"));
    EXPECT_EQ(u_Files.met_GetById(i_Other), std::nullopt);
    // Would store the changes if they were still pending; the hash staying h0 shows that they were
    // dropped.
    u_Conn.met_Commit();
    EXPECT_EQ(met_StoredHash(), QStringLiteral("h0"));
}

TEST_F(SharedConnectionTest, ADuplicateInsertOnTheCallersConnectionKeepsItsEarlierChanges) {
    Connection u_Conn(s_Db);
    FileMetadataRepository u_Files(s_Db, &u_Conn);
    met_UpdateHash(u_Files, QStringLiteral("h1"));
    try {
        // Repeats the name that SetUp stored. SQLite undoes just the refused statement on a
        // constraint error, so h1 stays pending in the open transaction.
        u_Files.met_Insert(QStringLiteral("a.txt"), QString(), QString(), QString(), 0, QString(), 0);
        FAIL() << "duplicate pair accepted";
    } catch (const DatabaseError& e) {
        EXPECT_TRUE(e.met_IsIntegrity());
    }
    // Only the log insert rolls a caller's connection back; the caller decides here.
    EXPECT_TRUE(u_Conn.met_InTransaction());
    // This insert succeeds and commits, which carries the pending h1 with it.
    FileLogsRepository(s_Db, &u_Conn).met_Insert(i_Id, QStringLiteral("Modified"));
    EXPECT_EQ(met_StoredHash(), QStringLiteral("h1"));
}

TEST_F(SharedConnectionTest, TheSyncMarkIsNotCommittedOnACallersConnection) {
    // The row is committed first on a connection of its own, so that only the time stamp is
    // pending when u_Conn closes.
    fun_Exec(s_Db, QStringLiteral("INSERT INTO tbl_Settings (i_Id) VALUES (1)"));
    {
        Connection u_Conn(s_Db);
        SettingsRepository(s_Db, &u_Conn).met_SetLastSyncTimestamp(QStringLiteral("2024-05-01T10:00:00Z"));
        EXPECT_TRUE(u_Conn.met_InTransaction());
    }
    // Nothing was stored, since the scope ended without a commit. The same setter without a
    // caller's connection does store its value, as the last two lines check.
    EXPECT_EQ(SettingsRepository(s_Db).met_GetLastSyncTimestamp(), std::nullopt);
    SettingsRepository(s_Db).met_SetLastSyncTimestamp(QStringLiteral("2024-05-01T10:00:00Z"));
    EXPECT_EQ(SettingsRepository(s_Db).met_GetLastSyncTimestamp(), QStringLiteral("2024-05-01T10:00:00Z"));
}
