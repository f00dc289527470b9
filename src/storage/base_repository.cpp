#include "storage/base_repository.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

BaseRepository::BaseRepository(QString s_DbPath, Connection* u_Conn)
    : s_DbPath(std::move(s_DbPath)), u_ExternalConn(u_Conn) {}

namespace {
thread_local ConnectionScope* t_u_InnermostScope = nullptr;
}

// Makes the scope's open group durable once it is due, taking the connection between the
// owner's calls. It looks again whenever the owner has made a call, and otherwise sleeps until
// the group it saw falls due.
class ConnectionScope::Committer {
public:
    explicit Committer(ConnectionScope& u_ScopeIn) : u_Scope(u_ScopeIn) {
        u_Thread = std::thread([this] { met_Loop(); });
    }
    ~Committer() {
        {
            std::lock_guard<std::mutex> u_Lock(u_StateMutex);
            b_Stop = true;
        }
        u_Wake.notify_all();
        u_Thread.join();
    }
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    // The owner makes a call: a group may begin. Nothing to tell while the thread already
    // waits for an open group to fall due.
    void met_Poke() {
        {
            std::lock_guard<std::mutex> u_Lock(u_StateMutex);
            if (b_Poked || b_WaitingForDue) return;
            b_Poked = true;
        }
        u_Wake.notify_one();
    }

private:
    void met_Loop() {
        for (;;) {
            std::optional<std::chrono::steady_clock::time_point> d_Due;
            {
                std::lock_guard<std::recursive_mutex> u_Conn(u_Scope.u_ConnMutex);
                if (u_Scope.u_Conn) d_Due = u_Scope.u_Conn->met_GroupDueAt();
            }
            std::unique_lock<std::mutex> u_Lock(u_StateMutex);
            if (b_Stop) return;
            if (!d_Due) {
                u_Wake.wait(u_Lock, [this] { return b_Stop || b_Poked; });
                b_Poked = false;
                continue;
            }
            const auto d_Now = std::chrono::steady_clock::now();
            if (d_Now < *d_Due) {
                // Looked at again every few milliseconds: a writer that starts waiting makes it due.
                b_WaitingForDue = true;
                u_Wake.wait_until(u_Lock, std::min(*d_Due, d_Now + std::chrono::milliseconds(5)),
                                  [this] { return b_Stop; });
                b_WaitingForDue = false;
                continue;
            }
            u_Lock.unlock();
            bool b_Made = false;
            {
                std::lock_guard<std::recursive_mutex> u_Conn(u_Scope.u_ConnMutex);
                try {
                    b_Made = u_Scope.u_Conn && u_Scope.u_Conn->met_CommitGroupIfDue();
                } catch (...) {
                    // Tried again below.
                }
            }
            if (!b_Made) {
                // Readers held on past the busy wait: the group stays open, tried again shortly.
                u_Lock.lock();
                u_Wake.wait_for(u_Lock, std::chrono::duration<double>(C_f_GroupSeconds),
                                [this] { return b_Stop; });
            }
        }
    }

    ConnectionScope& u_Scope;
    std::mutex u_StateMutex;
    std::condition_variable u_Wake;
    bool b_Stop = false;
    bool b_Poked = false;
    bool b_WaitingForDue = false;
    std::thread u_Thread;
};

ConnectionScope::ConnectionScope(QString s_DbPathIn, Use e_UseIn, Commit e_Commit)
    : s_DbPath(std::move(s_DbPathIn)), e_Use(e_UseIn), u_Outer(t_u_InnermostScope) {
    t_u_InnermostScope = this;
    if (e_Use == Use::ReadsAndWrites && e_Commit == Commit::WhenDue)
        u_Committer = std::make_unique<Committer>(*this);
}

ConnectionScope::~ConnectionScope() {
    t_u_InnermostScope = u_Outer;
    u_Committer.reset();
    u_Conn.reset();  // a grouped connection makes its committed writes durable as it closes
}

std::unique_lock<std::recursive_mutex> ConnectionScope::met_Hold() {
    if (!u_Committer) return {};
    if (u_Conn) u_Committer->met_Poke();
    return std::unique_lock<std::recursive_mutex>(u_ConnMutex);
}

Connection& ConnectionScope::met_Conn() {
    if (!u_Conn) {
        u_Conn = std::make_unique<Connection>(s_DbPath);
        if (e_Use == Use::ReadsAndWrites) u_Conn->met_GroupCommits(C_i_GroupOperations, C_f_GroupSeconds);
    }
    return *u_Conn;
}

void ConnectionScope::met_Flush() {
    const auto u_Hold = met_Hold();
    if (u_Conn) u_Conn->met_Flush();
}

void ConnectionScope::met_FlushIfDue() {
    const auto u_Hold = met_Hold();
    if (u_Conn) u_Conn->met_CommitGroupIfDue();
}

ConnectionScope* ConnectionScope::met_Active(const QString& s_Path, bool b_Write) {
    for (ConnectionScope* u_Scope = t_u_InnermostScope; u_Scope; u_Scope = u_Scope->u_Outer) {
        if (u_Scope->s_DbPath != s_Path) continue;
        if (!b_Write || u_Scope->e_Use == Use::ReadsAndWrites) return u_Scope;
    }
    return nullptr;
}

BaseRepository::ConnHandle BaseRepository::met_GetConn() const {
    if (u_ExternalConn) return ConnHandle(u_ExternalConn);
    if (ConnectionScope* u_Scope = ConnectionScope::met_Active(s_DbPath, true)) return ConnHandle(*u_Scope);
    return ConnHandle(std::make_unique<Connection>(s_DbPath));
}

BaseRepository::ConnHandle BaseRepository::met_GetReadConn() const {
    if (u_ExternalConn) return ConnHandle(u_ExternalConn);
    if (ConnectionScope* u_Scope = ConnectionScope::met_Active(s_DbPath, false)) return ConnHandle(*u_Scope);
    return ConnHandle(std::make_unique<Connection>(s_DbPath));
}

void BaseRepository::met_CommitIfOwn(const ConnHandle& u_Conn) const {
    if (u_Conn.met_IsOwn()) u_Conn->met_Commit();
}
