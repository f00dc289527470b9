/*
 * Picks the connection for a repository call: the caller's if given, else that of this thread's
 * nearest fitting scope, else a new one that closes with its handle. Scopes form a per-thread
 * stack linked through u_Outer, so they must end in reverse order of construction, on the thread
 * that made them. Each scope's guard keeps flushes from another thread out of a running call.
 */
#include "storage/base_repository.h"

BaseRepository::BaseRepository(QString s_DbPath, Connection* u_Conn)
    : s_DbPath(std::move(s_DbPath)), u_ExternalConn(u_Conn) {}

namespace {
thread_local ConnectionScope* t_u_InnermostScope = nullptr;
}

ConnectionScope::ConnectionScope(QString s_DbPathIn, Use e_UseIn, int i_BusyTimeoutMsIn)
    : s_DbPath(std::move(s_DbPathIn)),
      e_Use(e_UseIn),
      i_BusyTimeoutMs(i_BusyTimeoutMsIn),
      u_Outer(t_u_InnermostScope) {
    t_u_InnermostScope = this;
}

ConnectionScope::~ConnectionScope() {
    t_u_InnermostScope = u_Outer;
    std::lock_guard<std::recursive_mutex> u_Lock(u_Guard);
    u_Conn.reset();  // a grouped connection makes its committed writes durable as it closes
}

Connection& ConnectionScope::met_Conn() {
    std::lock_guard<std::recursive_mutex> u_Lock(u_Guard);
    if (!u_Conn) {
        u_Conn = std::make_unique<Connection>(s_DbPath, i_BusyTimeoutMs);
        if (e_Use == Use::ReadsAndWrites) u_Conn->met_GroupCommits(C_i_GroupOperations, C_f_GroupSeconds);
    }
    return *u_Conn;
}

void ConnectionScope::met_Flush() {
    std::lock_guard<std::recursive_mutex> u_Lock(u_Guard);
    // An operation still open is discarded here, not committed.
    if (u_Conn) u_Conn->met_Flush();
}

void ConnectionScope::met_FlushIfDue() {
    std::lock_guard<std::recursive_mutex> u_Lock(u_Guard);
    if (u_Conn) u_Conn->met_CommitGroupIfDue();
}

ConnectionScope* ConnectionScope::met_Active(const QString& s_Path, bool b_Write) {
    for (ConnectionScope* u_Scope = t_u_InnermostScope; u_Scope; u_Scope = u_Scope->u_Outer) {
        if (u_Scope->s_DbPath != s_Path) continue;
        // With a Reads scope inside a ReadsAndWrites one on the same path, a read gets the inner,
        // a write the outer.
        if (!b_Write || u_Scope->e_Use == Use::ReadsAndWrites) return u_Scope;
    }
    return nullptr;
}

BaseRepository::ConnHandle BaseRepository::met_GetConn() const {
    if (u_ExternalConn) return ConnHandle(u_ExternalConn);
    // The handle holds the guard while met_Conn locks it again, hence the recursive mutex.
    if (ConnectionScope* u_Scope = ConnectionScope::met_Active(s_DbPath, true)) return ConnHandle(*u_Scope);
    return ConnHandle(std::make_unique<Connection>(s_DbPath));
}

BaseRepository::ConnHandle BaseRepository::met_GetReadConn() const {
    if (u_ExternalConn) return ConnHandle(u_ExternalConn);
    if (ConnectionScope* u_Scope = ConnectionScope::met_Active(s_DbPath, false)) return ConnHandle(*u_Scope);
    return ConnHandle(std::make_unique<Connection>(s_DbPath));
}

void BaseRepository::met_CommitIfOwn(const ConnHandle& u_Conn) const {
    // On a scope's grouped connection this only releases the savepoint; the durable COMMIT comes
    // with the group.
    if (u_Conn.met_IsOwn()) u_Conn->met_Commit();
}
