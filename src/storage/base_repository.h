#pragma once

#include <QString>

#include <memory>
#include <mutex>

#include "storage/connection.h"

// One connection that the repository calls of this thread on one database share while
// the scope lives, instead of each opening its own.
//  - Reads: only reads take it. Reads begin no transaction, so nothing that another
//    connection can see changes; the opening and the page cache are paid once.
//  - ReadsAndWrites: writes take it too, with grouped commits (Connection::met_GroupCommits):
//    every call still commits or discards exactly its own work, as on a connection of its
//    own, and the durable commits come in short groups.
class ConnectionScope {
public:
    enum class Use { Reads, ReadsAndWrites };
    static constexpr int C_i_GroupOperations = 256;
    static constexpr double C_f_GroupSeconds = 0.05;

    // i_BusyTimeoutMs: the connection's busy wait (only tests pass another).
    ConnectionScope(QString s_DbPath, Use e_Use, int i_BusyTimeoutMs = Connection::C_i_BusyTimeoutMs);
    ~ConnectionScope();
    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;

    // Opened at first use; an opening that fails is tried again at the next.
    Connection& met_Conn();
    // Makes the writes committed so far durable (ReadsAndWrites), e.g. before a long wait.
    void met_Flush();
    // The same, once the group is due (its size or age); a failure leaves it for the next try.
    void met_FlushIfDue();
    // The innermost scope of this thread on that database that serves the kind of call.
    static ConnectionScope* met_Active(const QString& s_DbPath, bool b_Write);

    // Held by every call on the scope's connection, so that another thread may commit the
    // group between two calls (WriteGroup) while the owner waits on something else.
    std::recursive_mutex& met_Guard() { return u_Guard; }
    // The connection when it is open, else none (under the guard).
    Connection* met_ConnIfOpen() { return u_Conn.get(); }

private:
    QString s_DbPath;
    Use e_Use;
    int i_BusyTimeoutMs;
    std::recursive_mutex u_Guard;
    std::unique_ptr<Connection> u_Conn;
    ConnectionScope* u_Outer;
};

// Holds the database path and, optionally, a connection owned by the caller.
// Without one, every operation opens and closes a connection of its own.
class BaseRepository {
public:
    explicit BaseRepository(QString s_DbPath, Connection* u_Conn = nullptr);

    QString s_DbPath;
    Connection* u_ExternalConn;

protected:
    // The connection of one operation: the caller's, or a new one closed (and
    // so rolled back when uncommitted) when the handle goes.
    class ConnHandle {
    public:
        explicit ConnHandle(Connection* u_External) : u_Conn(u_External) {}
        explicit ConnHandle(std::unique_ptr<Connection> u_Own)
            : u_Owned(std::move(u_Own)), u_Conn(u_Owned.get()), b_ActsOwn(true) {}
        // A scope's connection: the call commits and rolls back as on its own connection, and
        // what it left open is discarded when it ends, as closing would.
        explicit ConnHandle(ConnectionScope& u_Scope)
            : u_Held(u_Scope.met_Guard()), u_Conn(&u_Scope.met_Conn()), b_ActsOwn(true), b_Scoped(true) {}
        ~ConnHandle() {
            if (b_Scoped) {
                try {
                    u_Conn->met_DiscardOpenOperation();
                } catch (...) {
                    // The group goes on; its next commit or the scope's end settles it.
                }
            }
        }
        ConnHandle(ConnHandle&& o) noexcept
            : u_Held(std::move(o.u_Held)),
              u_Owned(std::move(o.u_Owned)),
              u_Conn(o.u_Conn),
              b_ActsOwn(o.b_ActsOwn),
              b_Scoped(o.b_Scoped) {
            o.b_Scoped = false;
        }
        ConnHandle& operator=(ConnHandle&&) = delete;
        Connection* operator->() const { return u_Conn; }
        Connection& operator*() const { return *u_Conn; }
        bool met_IsOwn() const { return b_ActsOwn; }

    private:
        std::unique_lock<std::recursive_mutex> u_Held;  // a scope's guard, for the whole call
        std::unique_ptr<Connection> u_Owned;
        Connection* u_Conn;
        bool b_ActsOwn = false;
        bool b_Scoped = false;
    };

    // The connection of a call that writes (or reads and writes).
    ConnHandle met_GetConn() const;
    // The connection of a call that only reads: also a reads scope's.
    ConnHandle met_GetReadConn() const;
    bool met_IsShared() const { return u_ExternalConn != nullptr; }
    // Commits in own-connection mode only; a caller's connection is the caller's to commit.
    void met_CommitIfOwn(const ConnHandle& u_Conn) const;
};
