// The connection wrapper: implicit transactions, rollback on close, error
// kinds and texts, stored types, and the 5 s busy wait between connections.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "storage/connection.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "storage/settings_repository.h"
#include "store_test_util.h"
#include "support/test_support.h"

using namespace test_support;
using namespace store_test;
using std::chrono::steady_clock;

namespace {

// Gives each test a database file of its own with the schema in place, so rows and locks cannot
// carry over from one test to another.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { fun_CreateDatabase(s_Db); }
    // Goes by the path rather than through the connection under test, so it sees just what has
    // been committed. The two marker texts keep a missing row apart from a row whose name is null.
    QString met_Username() const {
        const auto a_Rows = fun_Query(s_Db, QStringLiteral("SELECT s_Username FROM tbl_Settings"));
        return a_Rows.empty() ? QStringLiteral("<no row>")
                              : a_Rows.front().at(0).met_ToText().value_or("<null>");
    }
    // Must stay above s_Db, whose initializer calls it.
    TempDir u_Dir;
    QString s_Db = u_Dir.met_File(QStringLiteral("quorvel.db"));
};

// Uses the steady clock, so a change of the system time cannot distort the measured waits.
double secondsSince(steady_clock::time_point d_Start) {
    return std::chrono::duration<double>(steady_clock::now() - d_Start).count();
}

}  // namespace

TEST_F(ConnectionTest, BeginsATransactionOnlyBeforeDataChanges) {
    // A committed row to compare with: the UPDATE and REPLACE cases would change this name if they
    // were ever committed.
    fun_Exec(s_Db, QStringLiteral("INSERT INTO tbl_Settings (i_Id, s_Username) VALUES (1, 'seed')"));
    struct Case {
        const char* s_Sql;
        bool b_Begins;
    };
    const Case a_Cases[] = {
        {"SELECT s_Username FROM tbl_Settings", false},
        {"  select count(*) from tbl_FileLogs", false},
        {"PRAGMA user_version", false},
        {"INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action) VALUES (1, 'x', 'Created')",
         true},
        {"insert into tbl_FileLogs (i_FileMetadataId) values (2)", true},
        {"\n\t UPDATE tbl_Settings SET s_Username = 'u' WHERE i_Id = 1", true},
        {"Delete FROM tbl_FileLogs", true},
        {"REPLACE INTO tbl_Settings (i_Id, s_Username) VALUES (1, 'r')", true},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Sql);
        // A connection for each case. Leaving the loop body closes it and rolls back; otherwise an
        // open transaction would carry over into the next case and make the check before the
        // statement fail.
        Connection u_Conn(s_Db);
        EXPECT_FALSE(u_Conn.met_InTransaction());
        u_Conn.met_Execute(QString::fromUtf8(c.s_Sql));
        EXPECT_EQ(u_Conn.met_InTransaction(), c.b_Begins);
    }
    // None of the changes above was committed.
    EXPECT_EQ(met_Username(), QStringLiteral("seed"));
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileLogs")), 0);
}

TEST_F(ConnectionTest, AStatementRunAgainTakesOnlyItsNewValuesAndHoldsNoLockBetweenRuns) {
    Connection u_Conn(s_Db);
    const QString s_Insert = QStringLiteral("INSERT INTO tbl_Settings (i_Id, s_Username) VALUES (?, ?)");
    const QString s_Select = QStringLiteral("SELECT s_Username FROM tbl_Settings WHERE i_Id = ?");
    // Another writer takes the database whole between two runs of this connection's statements.
    const auto anotherWriterGetsIn = [&] {
        Connection u_Other(s_Db, 0);
        // An exclusive transaction cannot start while another connection still holds a read lock,
        // so a statement left unfinished by u_Conn would make this throw.
        u_Other.met_Execute(QStringLiteral("BEGIN EXCLUSIVE"));
        // Ends a transaction that was begun by SQL text, so the commit must recognise more than
        // the implicit ones.
        u_Other.met_Commit();
    };
    u_Conn.met_Execute(s_Insert, {1LL, QStringLiteral("one")});
    u_Conn.met_Commit();
    // The same text again with a taken id fails, and then with a free one succeeds.
    EXPECT_THROW(u_Conn.met_Execute(s_Insert, {1LL, QStringLiteral("again")}), DatabaseError);
    // The failed insert had already begun a transaction; ending it lets the next insert start
    // afresh.
    u_Conn.met_Rollback();
    u_Conn.met_Execute(s_Insert, {2LL, QStringLiteral("two")});
    u_Conn.met_Commit();
    // Id 1 comes round a second time to show that the same statement follows its values back as
    // well as forward. After each read the other writer checks that no lock was left behind.
    for (const auto& [i_Id, s_Want] : {std::pair<long long, const char*>{1, "one"}, {2, "two"}, {1, "one"}}) {
        const auto a_Rows = u_Conn.met_Query(s_Select, {i_Id});
        ASSERT_EQ(a_Rows.size(), 1u);
        EXPECT_EQ(a_Rows.front().at(0).met_ToText(), QString::fromUtf8(s_Want));
        EXPECT_NO_THROW(anotherWriterGetsIn());
    }
    // A value given to an earlier run is not taken again when this run gives none.
    EXPECT_EQ(u_Conn.met_Query(QStringLiteral("SELECT ?"), {5LL}).front().at(0).met_ToInt(), 5);
    // SQLite keeps bound values when a statement is reset, so they have to be cleared between
    // runs. A parameter left without a value reads as null; without the clearing this would return
    // the earlier 5.
    EXPECT_FALSE(u_Conn.met_Query(QStringLiteral("SELECT ?")).front().at(0).met_ToInt().has_value());
    EXPECT_NO_THROW(anotherWriterGetsIn());
}

TEST_F(ConnectionTest, CommitAndRollbackWithoutATransactionDoNothing) {
    Connection u_Conn(s_Db);
    EXPECT_NO_THROW(u_Conn.met_Commit());
    EXPECT_NO_THROW(u_Conn.met_Rollback());
    // The table accepts a row without i_Id, and this insert opens the transaction that the
    // following commit closes.
    u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES ('a')"));
    u_Conn.met_Commit();
    EXPECT_FALSE(u_Conn.met_InTransaction());
    // The transaction is already over, so this commit has nothing to do and must not raise
    // SQLite's error for a commit outside a transaction.
    EXPECT_NO_THROW(u_Conn.met_Commit());
    EXPECT_EQ(met_Username(), QStringLiteral("a"));
}

TEST_F(ConnectionTest, ClosingWithoutCommitDiscardsTheChanges) {
    {
        Connection u_Conn(s_Db);
        u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES ('lost')"));
        // Another connection does not see the uncommitted row meanwhile.
        EXPECT_EQ(met_Username(), QStringLiteral("<no row>"));
    }
    EXPECT_EQ(met_Username(), QStringLiteral("<no row>"));

    {
        Connection u_Conn(s_Db);
        u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES ('kept')"));
        u_Conn.met_Commit();
        // The commit above closed the first transaction, so this update begins a second one.
        // Closing drops that one alone, and the name stays 'kept'.
        u_Conn.met_Execute(QStringLiteral("UPDATE tbl_Settings SET s_Username = 'after commit'"));
    }
    EXPECT_EQ(met_Username(), QStringLiteral("kept"));
}

TEST_F(ConnectionTest, AReadLeavesNoLockBehindForOtherWriters) {
    Connection u_Reader(s_Db);
    u_Reader.met_Query(QStringLiteral("SELECT * FROM tbl_Settings"));
    // Stops here if the read did begin a transaction, since the timing below would then just
    // repeat that failure slowly.
    ASSERT_FALSE(u_Reader.met_InTransaction());

    // Had the read begun a transaction, its shared lock would hold this commit for the whole busy wait.
    const auto d_Start = steady_clock::now();
    Connection u_Writer(s_Db);
    u_Writer.met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES ('w')"));
    EXPECT_NO_THROW(u_Writer.met_Commit());
    // One second is far below the 5 s busy wait, so even a commit that succeeded after waiting for
    // a lock would be noticed.
    EXPECT_LT(secondsSince(d_Start), 1.0);
}

TEST_F(ConnectionTest, AStatementThatFailsToPrepareBeginsNoTransaction) {
    Connection u_Conn(s_Db);
    // A missing table is found while preparing. The transaction must therefore begin after a
    // successful prepare; begun earlier, it would stay open with no change in it.
    EXPECT_THROW(u_Conn.met_Execute(QStringLiteral("UPDATE tbl_Missing SET x = 1")), DatabaseError);
    EXPECT_FALSE(u_Conn.met_InTransaction());
    // A read afterwards therefore runs outside a transaction and keeps no lock.
    u_Conn.met_Query(QStringLiteral("SELECT * FROM tbl_Settings"));
    EXPECT_FALSE(u_Conn.met_InTransaction());
}

TEST_F(ConnectionTest, AFailedStatementInsideATransactionKeepsTheEarlierChanges) {
    Connection u_Conn(s_Db);
    u_Conn.met_Execute(
        QStringLiteral("INSERT INTO tbl_FileMetadata (s_Name, s_RelativePath) VALUES ('a', '')"));
    // The same name in the same folder is refused. SQLite undoes the failing statement alone and
    // leaves the transaction open, so the first row can still be committed.
    EXPECT_THROW(u_Conn.met_Execute(QStringLiteral(
                     "INSERT INTO tbl_FileMetadata (s_Name, s_RelativePath) VALUES ('a', '')")),
                 DatabaseError);
    EXPECT_TRUE(u_Conn.met_InTransaction());
    u_Conn.met_Commit();
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileMetadata")), 1);
}

TEST_F(ConnectionTest, ValuesComeBackWithTheirStoredTypes) {
    Connection u_Conn(s_Db);
    // Covers the value kinds in one row: nullptr becomes null, QString() an empty text, and true
    // the integer 1. The size is 2 to the power of 32, which would be lost if it passed through a
    // 32-bit integer.
    u_Conn.met_Execute(
        QStringLiteral("INSERT INTO tbl_FileMetadata (s_Name, s_Hash, s_RelativePath, i_SizeBytes, "
                       "d_LastModified, b_Deleted) VALUES (?, ?, ?, ?, ?, ?)"),
        {QStringLiteral("ü.txt"), nullptr, QString(), 4294967296LL, QStringLiteral("2024-05-01 09:05:00"),
         true});
    // Numeric text bound to an INTEGER column is stored as an integer.
    u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_FileMetadata (s_Name, s_RelativePath, i_SizeBytes, "
                                      "b_Deleted) VALUES ('b', '', ?, 0)"),
                       {QStringLiteral("42")});
    const auto a_Rows = u_Conn.met_Query(QStringLiteral(
        "SELECT s_Name, s_Hash, s_RelativePath, i_SizeBytes, d_LastModified, b_Deleted FROM tbl_FileMetadata "
        "ORDER BY i_Id"));
    ASSERT_EQ(a_Rows.size(), 2u);
    const DbRow& a_First = a_Rows[0];
    EXPECT_EQ(a_First[0], DbValue(QStringLiteral("ü.txt")));
    EXPECT_TRUE(a_First[1].met_IsNull());
    EXPECT_EQ(a_First[2], DbValue(QString()));  // an empty text is not null
    EXPECT_EQ(a_First[3], DbValue(4294967296LL));
    EXPECT_TRUE(a_First[4].met_IsText());
    EXPECT_EQ(a_First[5], DbValue(1));
    EXPECT_TRUE(a_Rows[1][3].met_IsInt());
    EXPECT_EQ(a_Rows[1][3].met_ToInt(), 42);
    // A plain int given as a parameter is compared as a number and finds the row whose 42 was
    // supplied as text.
    EXPECT_EQ(
        u_Conn.met_Query(QStringLiteral("SELECT i_Id FROM tbl_FileMetadata WHERE i_SizeBytes = ?"), {42})
            .size(),
        1u);
}

TEST_F(ConnectionTest, LastInsertIdIsTheNewRowsKey) {
    Connection u_Conn(s_Db);
    u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId) VALUES (1)"));
    const long long i_First = u_Conn.met_LastInsertId();
    u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId) VALUES (1)"));
    // The id is known before any commit. Both inserts run in one transaction with no other writer,
    // so the keys follow directly on each other.
    EXPECT_EQ(u_Conn.met_LastInsertId(), i_First + 1);
}

TEST(ConnectionErrors, OpeningAMissingFileCreatesAnEmptyDatabase) {
    TempDir u_Dir;
    const QString s_Db = u_Dir.met_File(QStringLiteral("fresh.db"));
    {
        Connection u_Conn(s_Db);
        // The file appears on opening, even before a statement has run. An existing file is
        // therefore no proof of a usable schema.
        EXPECT_TRUE(QFileInfo::exists(s_Db));
        try {
            // Opening raised nothing; the missing table shows up at the first statement that needs
            // it. FAIL leaves the test at once, so reaching the handler means that the error was
            // thrown.
            u_Conn.met_Query(QStringLiteral("SELECT s_HostingUrl FROM tbl_Settings"));
            FAIL() << "expected no such table";
        } catch (const DatabaseError& e) {
            EXPECT_STREQ(e.what(), "no such table: tbl_Settings");
            EXPECT_EQ(e.met_Kind(), DatabaseError::Kind::Operational);
            EXPECT_FALSE(e.met_IsIntegrity());
        }
    }
    // The repositories pass the same error on.
    SettingsRepository u_Repo(s_Db);
    try {
        u_Repo.met_GetHostingUrl();
        FAIL() << "expected no such table";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.met_Message(), QStringLiteral("no such table: tbl_Settings"));
    }
    // A later run of the schema script completes the empty file.
    fun_CreateDatabase(s_Db);
    // The table exists now but has no row, and that is reported as no value rather than as an
    // error.
    EXPECT_EQ(u_Repo.met_GetHostingUrl(), std::nullopt);
}

TEST(ConnectionErrors, OpenAndFileFailuresAreOperationalOrOther) {
    TempDir u_Dir;
    try {
        // SQLite creates a missing file but not a missing folder, so here the constructor itself
        // throws.
        Connection u_Conn(u_Dir.met_File(QStringLiteral("missing-folder/quorvel.db")));
        FAIL() << "a database in a missing folder cannot be opened";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "unable to open database file");
        EXPECT_EQ(e.met_Kind(), DatabaseError::Kind::Operational);
    }

    const QString s_NotDb = u_Dir.met_File(QStringLiteral("not-a-db"));
    fun_WriteFile(s_NotDb, QByteArray(4096, 'x'));
    try {
        // SQLite may not look at the contents until the first read, so opening and querying share
        // one try block and either may throw.
        Connection u_Conn(s_NotDb);
        u_Conn.met_Query(QStringLiteral("SELECT 1 FROM tbl_Settings"));
        FAIL() << "a file that is no database cannot be read";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "file is not a database");
        EXPECT_EQ(e.met_Kind(), DatabaseError::Kind::Other);
    }

    const QString s_Db = u_Dir.met_File(QStringLiteral("ok.db"));
    fun_CreateDatabase(s_Db);
    Connection u_Conn(s_Db);
    try {
        u_Conn.met_Query(QStringLiteral("SELEC nonsense"));
        FAIL() << "a syntax error must fail";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.met_Kind(), DatabaseError::Kind::Operational);
        // Checks a part of the message, because the full text also quotes the offending word.
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    }
}

TEST(ConnectionErrors, ResultCodesMapToKinds) {
    using K = DatabaseError::Kind;
    // Extended codes must land in the same kind as their primary code, which sits in the low byte:
    // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 modulo 256 is 19, which is SQLITE_CONSTRAINT.
    // SQLITE_IOERR_WRITE works likewise, 778 giving 10.
    const std::pair<int, K> a_Cases[] = {
        {SQLITE_CONSTRAINT, K::Integrity}, {SQLITE_CONSTRAINT_UNIQUE, K::Integrity},
        {SQLITE_MISMATCH, K::Integrity},   {SQLITE_BUSY, K::Operational},
        {SQLITE_LOCKED, K::Operational},   {SQLITE_ERROR, K::Operational},
        {SQLITE_IOERR, K::Operational},    {SQLITE_IOERR_WRITE, K::Operational},
        {SQLITE_CANTOPEN, K::Operational}, {SQLITE_FULL, K::Operational},
        {SQLITE_READONLY, K::Operational}, {SQLITE_CORRUPT, K::Other},
        {SQLITE_NOTADB, K::Other},         {SQLITE_MISUSE, K::Other},
    };
    for (const auto& [i_Code, e_Kind] : a_Cases) {
        SCOPED_TRACE(i_Code);
        EXPECT_EQ(fun_KindOfSqliteCode(i_Code), e_Kind);
    }
}

TEST(ConnectionSchema, TheScriptCanRunAgainWithoutTouchingRows) {
    TempDir u_Dir;
    const QString s_Db = u_Dir.met_File(QStringLiteral("quorvel.db"));
    fun_CreateDatabase(s_Db);
    fun_Exec(s_Db, QStringLiteral("INSERT INTO tbl_Settings (s_HostingUrl, s_FolderPath, s_Username) "
                                  "VALUES ('http://h', '/f', 'u')"));
    fun_Exec(s_Db,
             QStringLiteral(
                 "INSERT INTO tbl_FileMetadata (s_Name, s_RelativePath, b_Deleted) VALUES ('a', '', 0)"));
    fun_InsertLogRow(s_Db, 1, QStringLiteral("2024-05-01 09:00:00"), QStringLiteral("Created"));
    // The second run meets existing tables with a row in each. The counts show that nothing was
    // dropped or doubled, and the settings row shows that its values were not reset.
    fun_CreateDatabase(s_Db);
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_Settings")), 1);
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileMetadata")), 1);
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileLogs")), 1);
    const auto a_Row =
        fun_Query(s_Db, QStringLiteral("SELECT s_HostingUrl, s_FolderPath, s_Username FROM tbl_Settings"));
    EXPECT_EQ(a_Row.at(0), (DbRow{QStringLiteral("http://h"), QStringLiteral("/f"), QStringLiteral("u")}));
}

// --- the busy wait between connections ---------------------------------------

namespace {

// Holds the write lock on another thread (its own connection) until released.
class LockHolder {
public:
    // Returns once the other thread's insert has taken the write lock, so a test can rely on the
    // lock being held from its next line on.
    explicit LockHolder(const QString& s_Db) {
        std::promise<void> u_Locked;
        auto u_LockedFuture = u_Locked.get_future();
        // The promise is moved into the thread because it cannot be copied, and setting it there
        // is why the lambda is mutable. The release promise stays a member, so the object must
        // outlive the thread; the destructor joins it.
        u_Thread = std::thread([this, s_Db, p = std::move(u_Locked)]() mutable {
            Connection u_Conn(s_Db);
            u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES ('holder')"));
            p.set_value();
            u_Release.get_future().wait();
            // The release commits rather than rolls back, so the holder's row stays and counts in
            // later totals.
            u_Conn.met_Commit();
        });
        u_LockedFuture.wait();
    }
    void met_Release() {
        // A promise can be set once and throws the second time. The flag lets the destructor call
        // this again after an earlier release.
        if (!b_Released) u_Release.set_value();
        b_Released = true;
    }
    // Returns at once and releases from a second thread, so the caller can run into the lock
    // meanwhile. Meant for one call per object, since assigning over a joinable thread ends the
    // process.
    void met_ReleaseAfter(std::chrono::milliseconds d_Delay) {
        u_Timer = std::thread([this, d_Delay] {
            std::this_thread::sleep_for(d_Delay);
            met_Release();
        });
    }
    // The timer is joined first, so its release is finished before this thread looks at the flag,
    // which has no lock of its own. The release must come before the last join, because the holder
    // thread waits for it.
    ~LockHolder() {
        if (u_Timer.joinable()) u_Timer.join();
        met_Release();
        u_Thread.join();
    }

private:
    std::promise<void> u_Release;
    bool b_Released = false;
    std::thread u_Thread;
    std::thread u_Timer;
};

}  // namespace

TEST_F(ConnectionTest, AWriterWaitsForAShortLockAndThenSucceeds) {
    const auto d_Start = steady_clock::now();
    {
        LockHolder u_Lock(s_Db);
        // The lock goes after 400 ms, well within the busy wait, so the insert below should be
        // delayed but not fail.
        u_Lock.met_ReleaseAfter(std::chrono::milliseconds(400));
        Connection u_Conn(s_Db);
        u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES ('waiter')"));
        u_Conn.met_Commit();
        // The lower bound proves that the writer really waited, with 50 ms of slack below the 400.
        // The upper bound stays under 5 s, so a wait that ran its full length does not pass.
        EXPECT_GE(secondsSince(d_Start), 0.35);
        EXPECT_LT(secondsSince(d_Start), 4.0);
    }
    // One row from the holder and one from the waiter: neither write replaced the other.
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_Settings")), 2);
}

TEST_F(ConnectionTest, AWriterGivesUpAfterTheFiveSecondBusyWait) {
    LockHolder u_Lock(s_Db);
    Connection u_Conn(s_Db);
    // Reading while another connection writes is fine and does not wait.
    EXPECT_NO_THROW(u_Conn.met_Query(QStringLiteral("SELECT * FROM tbl_Settings")));
    // Started after the read, so the measured time is that of the blocked write alone.
    const auto d_Start = steady_clock::now();
    try {
        // The lock is missed when the write begins and not at a commit, so the error surfaces in
        // this call.
        u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES ('late')"));
        FAIL() << "the write should have timed out";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "database is locked");
        EXPECT_EQ(e.met_Kind(), DatabaseError::Kind::Operational);
    }
    const double d_Waited = secondsSince(d_Start);
    // Allows half a second below the nominal 5 s and is generous above it, as a loaded machine may
    // return late.
    EXPECT_GE(d_Waited, 4.5);
    EXPECT_LT(d_Waited, 9.0);
}

TEST_F(ConnectionTest, WritersOnManyThreadsTakeTurnsWithoutLosingARow) {
    // One connection per call on every thread; SQLite's locking with the busy wait is the only arbitration.
    // That arbitration is what is shown, not the disk's speed: on a loaded machine the durable commits
    // of a file on disk can keep one writer waiting past its busy wait. A folder in memory, where the
    // system has one, takes the disk out of it.
    QTemporaryDir u_Memory(QStringLiteral("/dev/shm/quorvel-connection-XXXXXX"));
    // Hides the fixture's path of the same name. Where no such folder can be made, the test falls
    // back to the fixture's file on disk, which already has its schema; this is why the next line
    // creates one just for the folder in memory.
    const QString s_Db = u_Memory.isValid() ? u_Memory.filePath(QStringLiteral("quorvel.db")) : this->s_Db;
    if (u_Memory.isValid()) fun_CreateDatabase(s_Db);
    constexpr int C_i_Threads = 8;
    constexpr int C_i_PerThread = 10;
    std::vector<std::thread> a_Threads;
    std::atomic<int> i_Failures{0};
    for (int t = 0; t < C_i_Threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. It is part
        // of the file name, f3-7 for instance, which keeps all 80 names distinct.
        a_Threads.emplace_back([&, t] {
            FileMetadataRepository u_Files(s_Db);
            FileLogsRepository u_Logs(s_Db);
            for (int i = 0; i < C_i_PerThread; ++i) {
                try {
                    const long long i_Id =
                        u_Files.met_Insert(QStringLiteral("f%1-%2").arg(t).arg(i), std::nullopt, std::nullopt,
                                           QString(), i, std::nullopt, 0);
                    u_Logs.met_Insert(i_Id, QStringLiteral("Created"));
                    u_Files.met_SetDeleted(i_Id);
                } catch (const std::exception&) {
                    // Counted instead of passed on: an exception that leaves a thread's function
                    // would end the whole process. A busy wait that ran out would show up here.
                    ++i_Failures;
                }
            }
        });
    }
    test_support::PrintCapture u_Capture;
    for (auto& u_Thread : a_Threads) u_Thread.join();
    // Checked along with the row counts, as a failure can strike after the file row was written.
    // With 8 threads of 10 rounds, 80 rows are expected in both tables.
    EXPECT_EQ(i_Failures.load(), 0);
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileMetadata")), C_i_Threads * C_i_PerThread);
    EXPECT_EQ(fun_Count(s_Db, QStringLiteral("tbl_FileLogs")), C_i_Threads * C_i_PerThread);
    // Covers the third write of each round: a lost update would leave the row counts right but
    // fewer than 80 rows marked as deleted.
    EXPECT_EQ(fun_Query(s_Db, QStringLiteral("SELECT COUNT(*) FROM tbl_FileMetadata WHERE b_Deleted = 1"))
                  .at(0)
                  .at(0),
              DbValue(C_i_Threads * C_i_PerThread));
}
