#include "storage/connection.h"

#include <algorithm>

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <thread>

#include "utils/file_names.h"

namespace {

struct StatementDeleter {
    void operator()(sqlite3_stmt* u_Stmt) const { sqlite3_finalize(u_Stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

bool isDml(const QString& s_Sql) {
    // The first word, read by hand: this runs for every statement.
    qsizetype i_Begin = 0;
    while (i_Begin < s_Sql.size() && s_Sql[i_Begin].isSpace()) ++i_Begin;
    qsizetype i_End = i_Begin;
    while (i_End < s_Sql.size() && !s_Sql[i_End].isSpace()) ++i_End;
    const QString s_First = s_Sql.mid(i_Begin, i_End - i_Begin).toUpper();
    return s_First == QLatin1String("INSERT") || s_First == QLatin1String("UPDATE") ||
           s_First == QLatin1String("DELETE") || s_First == QLatin1String("REPLACE");
}

// Threads of this program now waiting for a database's write lock. A group of commits that
// holds the lock gives way to them: it is made durable at its next chance, and the next group
// waits until they have had their turn, so that back-to-back groups never starve other writers.
std::atomic<int> g_i_WritersWaiting{0};

// Counts this thread among the waiting writers while it lives, when it has to take the lock.
class WaitingWriter {
public:
    explicit WaitingWriter(bool b_WaitsIn) : b_Waits(b_WaitsIn) {
        if (b_Waits) g_i_WritersWaiting.fetch_add(1);
    }
    ~WaitingWriter() {
        if (b_Waits) g_i_WritersWaiting.fetch_sub(1);
    }
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;

private:
    bool b_Waits;
};

}  // namespace

DatabaseError::Kind fun_KindOfSqliteCode(int i_Code) {
    switch (i_Code & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            return DatabaseError::Kind::Integrity;
        case SQLITE_ERROR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_PROTOCOL:
        case SQLITE_INTERRUPT:
        case SQLITE_ABORT:
        case SQLITE_PERM:
        case SQLITE_SCHEMA:
        case SQLITE_NOLFS:
        case SQLITE_AUTH:
            return DatabaseError::Kind::Operational;
        default:
            return DatabaseError::Kind::Other;
    }
}

Connection::Connection(const QString& s_Path, int i_BusyTimeoutMs) {
    // SQLite takes UTF-8 on Windows and hands the bytes to the system elsewhere.
    const QByteArray s_Name = fun_EncodeFileName(s_Path);
    const int i_Rc =
        sqlite3_open_v2(s_Name.constData(), &u_Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (i_Rc != SQLITE_OK) {
        const std::string s_Message = u_Db ? sqlite3_errmsg(u_Db) : sqlite3_errstr(i_Rc);
        sqlite3_close(u_Db);
        u_Db = nullptr;
        throw DatabaseError(fun_KindOfSqliteCode(i_Rc), i_Rc, s_Message);
    }
    sqlite3_extended_result_codes(u_Db, 0);
    sqlite3_busy_timeout(u_Db, i_BusyTimeoutMs);
}

Connection::~Connection() {
    if (!u_Db) return;
    if (b_Grouped) {
        try {
            met_Flush();
        } catch (const std::exception&) {
            // What the group could not commit is rolled back below; the next comparison finds it again.
        }
    }
    if (!sqlite3_get_autocommit(u_Db)) sqlite3_exec(u_Db, "ROLLBACK", nullptr, nullptr, nullptr);
    for (const KeptStatement& u_Kept : std::as_const(a_Statements)) sqlite3_finalize(u_Kept.u_Stmt);
    sqlite3_close_v2(u_Db);
}

void Connection::met_Throw(int i_Code) const {
    throw DatabaseError(fun_KindOfSqliteCode(i_Code), i_Code, sqlite3_errmsg(u_Db));
}

std::vector<DbRow> Connection::met_Query(const QString& s_Sql, const DbParams& a_Params) {
    const QByteArray s_Utf8 = s_Sql.toUtf8();
    sqlite3_stmt* u_Raw = nullptr;
    bool b_Dml = false;
    int i_Rc = SQLITE_OK;
    if (const auto it = a_Statements.constFind(s_Utf8); it != a_Statements.constEnd()) {
        u_Raw = it->u_Stmt;
        b_Dml = it->b_Dml;
        a_Statements.erase(it);
    } else {
        i_Rc = sqlite3_prepare_v2(u_Db, s_Utf8.constData(), static_cast<int>(s_Utf8.size()), &u_Raw, nullptr);
        Statement u_Failed(u_Raw);
        if (i_Rc != SQLITE_OK) met_Throw(i_Rc);
        u_Failed.release();
        b_Dml = isDml(s_Sql);
    }
    // Whichever way this ends, the statement is reset and kept for the next use of its text.
    struct KeepOnExit {
        Connection& u_Conn;
        const QByteArray& s_Sql;
        sqlite3_stmt* u_Stmt;
        bool b_Dml;
        ~KeepOnExit() { u_Conn.met_KeepStatement(s_Sql, u_Stmt, b_Dml); }
    } u_Keep{*this, s_Utf8, u_Raw, b_Dml};
    // A write that has to take the lock may wait for it, here or in its first step (a group
    // counts itself only once it has given way, see met_BeginGroupedOperation).
    const WaitingWriter u_Waiting(b_Dml && !b_Grouped &&
                                  sqlite3_txn_state(u_Db, nullptr) != SQLITE_TXN_WRITE);
    // Begin only once the statement is known to be valid: a transaction opened for a statement
    // that never runs would turn every later read on this connection into a lock held until commit.
    if (b_Dml && b_Grouped) {
        met_BeginGroupedOperation();
    } else if (b_Dml && sqlite3_get_autocommit(u_Db)) {
        i_Rc = sqlite3_exec(u_Db, "BEGIN", nullptr, nullptr, nullptr);
        if (i_Rc != SQLITE_OK) met_Throw(i_Rc);
    }

    for (size_t i = 0; i < a_Params.size(); ++i) {
        const int i_Index = static_cast<int>(i) + 1;
        const auto& u_Var = a_Params[i].met_Variant();
        if (const auto* i_Val = std::get_if<long long>(&u_Var)) {
            i_Rc = sqlite3_bind_int64(u_Raw, i_Index, *i_Val);
        } else if (const auto* d_Val = std::get_if<double>(&u_Var)) {
            i_Rc = sqlite3_bind_double(u_Raw, i_Index, *d_Val);
        } else if (const auto* s_Val = std::get_if<QString>(&u_Var)) {
            const QByteArray s_Bytes = s_Val->toUtf8();
            i_Rc = sqlite3_bind_text(u_Raw, i_Index, s_Bytes.constData(), static_cast<int>(s_Bytes.size()),
                                     SQLITE_TRANSIENT);
        } else {
            i_Rc = sqlite3_bind_null(u_Raw, i_Index);
        }
        if (i_Rc != SQLITE_OK) met_Throw(i_Rc);
    }

    std::vector<DbRow> a_Rows;
    const int i_Columns = sqlite3_column_count(u_Raw);
    while (true) {
        i_Rc = sqlite3_step(u_Raw);
        if (i_Rc == SQLITE_DONE) break;
        if (i_Rc != SQLITE_ROW) {
            // The step's own code; sqlite3_errmsg carries the message text.
            met_Throw(sqlite3_errcode(u_Db));
        }
        DbRow a_Row;
        a_Row.reserve(static_cast<size_t>(i_Columns));
        for (int c = 0; c < i_Columns; ++c) {
            switch (sqlite3_column_type(u_Raw, c)) {
                case SQLITE_INTEGER:
                    a_Row.emplace_back(static_cast<long long>(sqlite3_column_int64(u_Raw, c)));
                    break;
                case SQLITE_FLOAT:
                    a_Row.emplace_back(sqlite3_column_double(u_Raw, c));
                    break;
                case SQLITE_NULL:
                    a_Row.emplace_back();
                    break;
                default: {
                    const auto* s_Text = reinterpret_cast<const char*>(sqlite3_column_text(u_Raw, c));
                    const int i_Len = sqlite3_column_bytes(u_Raw, c);
                    a_Row.emplace_back(QString::fromUtf8(s_Text, i_Len));
                }
            }
        }
        a_Rows.push_back(std::move(a_Row));
    }
    return a_Rows;
}

void Connection::met_KeepStatement(const QByteArray& s_Sql, sqlite3_stmt* u_Stmt, bool b_Dml) {
    if (!u_Stmt) return;
    sqlite3_reset(u_Stmt);
    sqlite3_clear_bindings(u_Stmt);
    if (a_Statements.size() >= C_i_KeptStatements || a_Statements.contains(s_Sql)) {
        sqlite3_finalize(u_Stmt);
        return;
    }
    a_Statements.insert(s_Sql, KeptStatement{u_Stmt, b_Dml});
}

void Connection::met_Execute(const QString& s_Sql, const DbParams& a_Params) {
    met_Query(s_Sql, a_Params);
}

void Connection::met_ExecuteScript(const QString& s_Sql) {
    met_Commit();
    char* s_Error = nullptr;
    const int i_Rc = sqlite3_exec(u_Db, s_Sql.toUtf8().constData(), nullptr, nullptr, &s_Error);
    if (i_Rc != SQLITE_OK) {
        const std::string s_Message = s_Error ? s_Error : sqlite3_errmsg(u_Db);
        sqlite3_free(s_Error);
        throw DatabaseError(fun_KindOfSqliteCode(i_Rc), i_Rc, s_Message);
    }
}

long long Connection::met_LastInsertId() const {
    return sqlite3_last_insert_rowid(u_Db);
}
int Connection::met_Changes() const {
    return sqlite3_changes(u_Db);
}
bool Connection::met_InTransaction() const {
    return !sqlite3_get_autocommit(u_Db);
}

void Connection::met_Exec(const char* s_Sql) {
    const int i_Rc = sqlite3_exec(u_Db, s_Sql, nullptr, nullptr, nullptr);
    if (i_Rc != SQLITE_OK) met_Throw(i_Rc);
}

void Connection::met_Commit() {
    if (sqlite3_get_autocommit(u_Db)) {
        b_OperationOpen = false;  // an error rolled the whole group back
        return;
    }
    if (!b_Grouped) {
        met_Exec("COMMIT");
        return;
    }
    if (b_OperationOpen) {
        met_Exec("RELEASE quorvel_operation");
        b_OperationOpen = false;
        ++i_GroupOperations;
    }
}

bool Connection::met_GroupDue() const {
    if (!b_Grouped || b_OperationOpen || sqlite3_get_autocommit(u_Db)) return false;
    const double d_Age =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - d_GroupStart).count();
    return i_GroupOperations >= i_MaxOperations || d_Age >= d_MaxSeconds || g_i_WritersWaiting.load() > 0;
}

bool Connection::met_CommitGroupIfDue() {
    if (!met_GroupDue()) return false;
    // A durable commit that fails (a reader holding on past the busy wait) leaves the group
    // open; the next one tries again, and what the operations committed is not lost meanwhile.
    if (sqlite3_exec(u_Db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    i_GroupOperations = 0;
    return true;
}

void Connection::met_Rollback() {
    if (sqlite3_get_autocommit(u_Db)) {
        b_OperationOpen = false;
        return;
    }
    if (!b_Grouped) {
        met_Exec("ROLLBACK");
        return;
    }
    met_DiscardOpenOperation();
}

void Connection::met_GroupCommits(int i_MaxOperationsIn, double d_MaxSecondsIn) {
    met_Commit();
    b_Grouped = true;
    i_MaxOperations = std::max(1, i_MaxOperationsIn);
    d_MaxSeconds = d_MaxSecondsIn;
}

void Connection::met_BeginGroupedOperation() {
    if (sqlite3_get_autocommit(u_Db)) {
        b_OperationOpen = false;
        // Writers that waited for the last group go first (for a while at most: a writer of
        // another process is not seen here, nor one that stopped waiting).
        const auto d_GiveWayUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (g_i_WritersWaiting.load() > 0 && std::chrono::steady_clock::now() < d_GiveWayUntil)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // IMMEDIATE: the write lock is taken here, under the busy wait, and not later by a
        // statement that already reads, which could only fail at once when another writer is busy.
        const WaitingWriter u_Waiting(true);
        met_Exec("BEGIN IMMEDIATE");
        i_GroupOperations = 0;
        d_GroupStart = std::chrono::steady_clock::now();
    }
    if (!b_OperationOpen) {
        met_Exec("SAVEPOINT quorvel_operation");
        b_OperationOpen = true;
    }
}

void Connection::met_DiscardOpenOperation() {
    if (!b_Grouped || !b_OperationOpen) return;
    b_OperationOpen = false;
    if (sqlite3_get_autocommit(u_Db)) return;
    met_Exec("ROLLBACK TO quorvel_operation");
    met_Exec("RELEASE quorvel_operation");
}

void Connection::met_Flush() {
    if (!b_Grouped) return;
    met_DiscardOpenOperation();
    if (sqlite3_get_autocommit(u_Db)) return;
    met_Exec("COMMIT");
    i_GroupOperations = 0;
}
