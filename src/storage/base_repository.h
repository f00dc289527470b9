#pragma once

#include <QString>

#include <memory>

#include "storage/connection.h"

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
            : u_Owned(std::move(u_Own)), u_Conn(u_Owned.get()) {}
        Connection* operator->() const { return u_Conn; }
        Connection& operator*() const { return *u_Conn; }
        bool met_IsOwn() const { return u_Owned != nullptr; }

    private:
        std::unique_ptr<Connection> u_Owned;
        Connection* u_Conn;
    };

    ConnHandle met_GetConn() const;
    bool met_IsShared() const { return u_ExternalConn != nullptr; }
    // Commits in own-connection mode only; a caller's connection is the caller's to commit.
    void met_CommitIfOwn(const ConnHandle& u_Conn) const;
};
