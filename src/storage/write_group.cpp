#include "storage/write_group.h"

#include <chrono>

namespace {
// How often the helper looks whether the group is due: well below the group's age limit.
constexpr std::chrono::milliseconds C_u_LookEvery{10};

void runSteps(std::vector<std::function<void()>>& a_Steps) {
    for (auto& u_Step : a_Steps) {
        try {
            u_Step();
        } catch (...) {
            // One step's failure (no thread for a release, say) leaves the others to run.
        }
    }
}
}  // namespace

WriteGroup::WriteGroup(QString s_DbPath, int i_BusyTimeoutMs, std::function<void()> f_BeforeCommitIn)
    : f_BeforeCommit(std::move(f_BeforeCommitIn)),
      u_Scope(std::in_place, std::move(s_DbPath), ConnectionScope::Use::ReadsAndWrites, i_BusyTimeoutMs) {
    try {
        u_Helper = std::thread([this] { met_Watch(); });
    } catch (const std::exception&) {
        // Without a helper nothing commits while the owner waits: each of its steps commits.
    }
}

WriteGroup::~WriteGroup() {
    {
        std::lock_guard<std::mutex> u_Lock(u_WakeLock);
        b_Stop = true;
    }
    u_Wake.notify_all();
    if (u_Helper.joinable()) u_Helper.join();
    met_Flush();
    // Closing tries the commit once more; failing that, the rows are discarded with the group,
    // and the next pass over the server's files finds those files in place and records them.
    u_Scope.reset();
    std::vector<std::function<void()>> a_Left;
    {
        std::lock_guard<std::mutex> u_Lock(u_StepsLock);
        a_Left.swap(a_Steps);
    }
    runSteps(a_Left);
}

void WriteGroup::met_AfterCommit(std::function<void()> u_Step) {
    std::lock_guard<std::mutex> u_Lock(u_StepsLock);
    a_Steps.push_back(std::move(u_Step));
}

void WriteGroup::met_CommitIfDue() {
    met_Commit(u_Helper.joinable() ? Why::IfDue : Why::Now);
}

bool WriteGroup::met_Flush() {
    return met_Commit(Why::Now);
}

bool WriteGroup::met_Commit(Why e_Why) {
    std::unique_lock<std::recursive_mutex> u_Guard(u_Scope->met_Guard(), std::defer_lock);
    if (e_Why == Why::FromHelper) {
        // The owner is inside a call: it is not waiting, and commits itself when due.
        if (!u_Guard.try_lock()) return false;
    } else {
        u_Guard.lock();
    }
    // Taken before the commit, under the guard: every step here was added after its rows were
    // written, so the commit below covers them. Steps added later wait for the next one.
    std::vector<std::function<void()>> a_Due;
    {
        std::lock_guard<std::mutex> u_Lock(u_StepsLock);
        a_Due.swap(a_Steps);
    }
    bool b_Durable = true;
    Connection* u_Conn = u_Scope->met_ConnIfOpen();
    if (u_Conn && u_Conn->met_InTransaction()) {
        if (e_Why == Why::Now) {
            try {
                if (f_BeforeCommit) f_BeforeCommit();
                u_Conn->met_Flush();
            } catch (const std::exception&) {
                b_Durable = false;
            }
        } else if (u_Conn->met_GroupDue()) {
            if (f_BeforeCommit) f_BeforeCommit();
            b_Durable = u_Conn->met_CommitGroupIfDue();
        } else {
            b_Durable = false;
        }
    }
    if (!b_Durable) {
        std::lock_guard<std::mutex> u_Lock(u_StepsLock);
        a_Due.insert(a_Due.end(), std::make_move_iterator(a_Steps.begin()),
                     std::make_move_iterator(a_Steps.end()));
        a_Steps.swap(a_Due);
        return false;
    }
    u_Guard.unlock();
    runSteps(a_Due);
    return true;
}

void WriteGroup::met_Watch() {
    std::unique_lock<std::mutex> u_Lock(u_WakeLock);
    while (!b_Stop) {
        u_Wake.wait_for(u_Lock, C_u_LookEvery, [this] { return b_Stop; });
        if (b_Stop) break;
        u_Lock.unlock();
        met_Commit(Why::FromHelper);
        u_Lock.lock();
    }
}
