#include "storage/base_repository.h"

BaseRepository::BaseRepository(QString s_DbPath, Connection* u_Conn)
    : s_DbPath(std::move(s_DbPath)), u_ExternalConn(u_Conn) {}

BaseRepository::ConnHandle BaseRepository::met_GetConn() const {
    if (u_ExternalConn) return ConnHandle(u_ExternalConn);
    return ConnHandle(std::make_unique<Connection>(s_DbPath));
}

void BaseRepository::met_CommitIfOwn(const ConnHandle& u_Conn) const {
    if (u_Conn.met_IsOwn()) u_Conn->met_Commit();
}
