#pragma once

// The writes of one thread that makes short ones between long waits (the poller, between its
// downloads): every repository call of the thread on the database still commits or discards
// exactly its own work, but the durable commits come in groups, as on a ReadsAndWrites
// ConnectionScope. A group commits once it holds ConnectionScope::C_i_GroupOperations operations
// or is ConnectionScope::C_f_GroupSeconds old, also while the thread waits on the network, a
// lock or a file: a helper thread commits it between two calls then, so that other writers
// never wait long for the write lock. What must not happen before the rows are durable (a
// path handed back to the watcher, the views told) waits in the group until its commit.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "storage/base_repository.h"

class WriteGroup {
public:
    // f_BeforeCommit, when given, runs right before each durable commit, on the thread that makes
    // it: what must be on disk before the rows that tell of it.
    explicit WriteGroup(QString s_DbPath, int i_BusyTimeoutMs = Connection::C_i_BusyTimeoutMs,
                        std::function<void()> f_BeforeCommit = {});
    // Makes the rows durable (or, when that fails, discards them, as a closing connection
    // does), then runs the steps still waiting.
    ~WriteGroup();
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;

    // Runs u_Step once the rows written so far are durable: at once when none is pending.
    // Any thread may call it.
    void met_AfterCommit(std::function<void()> u_Step);
    // Commits when the group is due; the owner calls it between two of its steps.
    void met_CommitIfDue();
    // Makes the rows written so far durable now; false when the commit failed (they stay
    // pending, and the next commit tries again).
    bool met_Flush();

private:
    enum class Why { IfDue, Now, FromHelper };
    bool met_Commit(Why e_Why);
    void met_Watch();

    const std::function<void()> f_BeforeCommit;
    std::optional<ConnectionScope> u_Scope;
    std::mutex u_StepsLock;
    std::vector<std::function<void()>> a_Steps;  // under u_StepsLock
    std::mutex u_WakeLock;
    std::condition_variable u_Wake;
    bool b_Stop = false;  // under u_WakeLock
    std::thread u_Helper;
};
