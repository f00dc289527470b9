#pragma once

// A thin SQLite connection with implicit transactions: a deferred BEGIN is
// issued before the first INSERT, UPDATE, DELETE or REPLACE when none is open,
// reads begin nothing, and closing without commit() discards what is open.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "models/db_value.h"

struct sqlite3;
struct sqlite3_stmt;

class DatabaseError : public std::runtime_error {
public:
    enum class Kind { Integrity, Operational, Other };
    DatabaseError(Kind e_Kind, int i_Code, const std::string& s_Message)
        : std::runtime_error(s_Message), e_Kind(e_Kind), i_Code(i_Code) {}
    Kind met_Kind() const { return e_Kind; }
    bool met_IsIntegrity() const { return e_Kind == Kind::Integrity; }
    int met_Code() const { return i_Code; }
    QString met_Message() const { return QString::fromUtf8(what()); }

private:
    Kind e_Kind;
    int i_Code;
};

class Connection {
public:
    // Opens (creating the file when missing) with a 5 s busy wait and no pragmas.
    // Only tests pass another busy wait, so that a locked database need not be waited out.
    explicit Connection(const QString& s_Path, int i_BusyTimeoutMs = C_i_BusyTimeoutMs);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::vector<DbRow> met_Query(const QString& s_Sql, const DbParams& a_Params = {});
    // Runs one statement that returns no rows; DML begins a transaction first.
    void met_Execute(const QString& s_Sql, const DbParams& a_Params = {});
    // Runs a multi-statement script as it stands (in autocommit mode, after committing).
    void met_ExecuteScript(const QString& s_Sql);
    long long met_LastInsertId() const;
    int met_Changes() const;
    bool met_InTransaction() const;
    void met_Commit();    // nothing to do when no transaction is open
    void met_Rollback();  // likewise

    // Grouped commits, for one caller that makes many short writes in a row. Each operation's
    // commit and rollback still take or discard exactly that operation's changes, but they
    // become durable together, when the caller asks at a point where that suits it: once
    // i_MaxOperations operations were committed or d_MaxSeconds passed since the group began,
    // so that other writers never wait long for the write lock. A group takes the write lock
    // when it begins, under the busy wait, as other writers do.
    void met_GroupCommits(int i_MaxOperations, double d_MaxSeconds);
    // Whether the group holds committed operations and is due for its durable commit.
    bool met_GroupDue() const;
    // The durable commit, when the group is due; true when it was made.
    bool met_CommitGroupIfDue();
    // Makes what the operations committed durable now; an operation still open is discarded.
    void met_Flush();
    // Discards the changes of the operation still open, if any (grouped commits only).
    void met_DiscardOpenOperation();

    static constexpr int C_i_BusyTimeoutMs = 5000;

private:
    [[noreturn]] void met_Throw(int i_Code) const;
    void met_Exec(const char* s_Sql);
    void met_BeginGroupedOperation();
    // Puts a statement run to its end back among the kept ones (or finalizes it).
    void met_KeepStatement(const QByteArray& s_Sql, sqlite3_stmt* u_Stmt, bool b_Dml);
    sqlite3* u_Db = nullptr;

    // Statements are prepared once per connection and text: preparing is most of what a short
    // write costs. A kept statement is reset, so it holds no lock and no read open.
    struct KeptStatement {
        sqlite3_stmt* u_Stmt = nullptr;
        bool b_Dml = false;
    };
    static constexpr int C_i_KeptStatements = 64;
    QHash<QByteArray, KeptStatement> a_Statements;

    bool b_Grouped = false;
    bool b_OperationOpen = false;
    int i_MaxOperations = 0;
    double d_MaxSeconds = 0;
    int i_GroupOperations = 0;
    std::chrono::steady_clock::time_point d_GroupStart;
};

DatabaseError::Kind fun_KindOfSqliteCode(int i_Code);
