/*
 * Turns postponed looks at a path into timed calls of the handler's met_LookAgain on a single
 * detached worker. A look enters either with a delay or by waiting in a_AwaitingUpload until the
 * upload's end moves it to the timed queue. a_Looks and a_Due mirror each other: each look holds
 * the iterator of its due entry, so both change together under u_Mutex. Scheduling comes before
 * starting the worker, which ends as soon as it finds a_Due empty.
 */
#include "core/dropped_saves.h"

#include <thread>

#include "core/fs_watcher.h"
#include "utils/paths.h"

DroppedSaves::DroppedSaves() : u_State(std::make_shared<State>()) {}

DroppedSaves::~DroppedSaves() {
    met_Stop();
}

// Keeps one look per path, the sooner one. With a look due in 2 s, a request for 5 s changes
// nothing, while one for 1 s replaces it.
void DroppedSaves::met_ScheduleLocked(State& u_State, const std::weak_ptr<FileSystemWatchHandler>& u_Handler,
                                      const QString& s_Path, Clock::time_point d_Due) {
    const QString s_Key = fun_PathKey(s_Path);
    const auto it = u_State.a_Looks.find(s_Key);
    if (it != u_State.a_Looks.end()) {
        if (it->second.it_Due->first <= d_Due) return;
        // The due entry goes first, because its iterator is stored in the look erased next.
        u_State.a_Due.erase(it->second.it_Due);
        u_State.a_Looks.erase(it);
    }
    const auto it_Due = u_State.a_Due.emplace(d_Due, s_Key);
    u_State.a_Looks.emplace(s_Key, Look{u_Handler, s_Path, it_Due});
}

void DroppedSaves::met_StartWorkerLocked(const std::shared_ptr<State>& u_State) {
    if (u_State->b_WorkerRunning) {
        // The new look may be due before the one the worker is sleeping towards.
        u_State->u_Wake.notify_one();
        return;
    }
    u_State->b_WorkerRunning = true;
    try {
        // The thread owns a share of the state, so the mutex and maps outlive this object, whose
        // destructor does not join.
        std::thread(&DroppedSaves::met_Work, u_State).detach();
    } catch (...) {
        // No thread now: the next drop tries again to start one.
        u_State->b_WorkerRunning = false;
    }
}

void DroppedSaves::met_LookAgainIn(const std::weak_ptr<FileSystemWatchHandler>& u_Handler,
                                   const QString& s_Path, double f_Seconds) {
    if (u_Handler.expired()) return;
    const auto d_Due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(0.0, f_Seconds)));
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    if (u_State->b_Stopped) return;
    met_ScheduleLocked(*u_State, u_Handler, s_Path, d_Due);
    met_StartWorkerLocked(u_State);
}

void DroppedSaves::met_AwaitUpload(const std::weak_ptr<FileSystemWatchHandler>& u_Handler,
                                   const QString& s_Path) {
    if (u_Handler.expired()) return;
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    if (u_State->b_Stopped) return;
    // Several saves during one upload collapse into this one entry.
    u_State->a_AwaitingUpload[fun_PathKey(s_Path)] = Awaiting{u_Handler, s_Path};
}

void DroppedSaves::met_UploadFinished(const QString& s_Path) {
    const QString s_Key = fun_PathKey(s_Path);
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    const auto it = u_State->a_AwaitingUpload.find(s_Key);
    // Uploads during which no save was passed over end here, as does a second report of the same
    // end.
    if (it == u_State->a_AwaitingUpload.end()) return;
    const Awaiting u_Awaiting = std::move(it->second);
    u_State->a_AwaitingUpload.erase(it);
    if (u_State->b_Stopped) return;
    met_ScheduleLocked(*u_State, u_Awaiting.u_Handler, u_Awaiting.s_Path, Clock::now());
    met_StartWorkerLocked(u_State);
}

void DroppedSaves::met_LookNow() {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    if (u_State->b_Stopped || u_State->a_Due.empty()) return;
    const auto d_Now = Clock::now();
    std::multimap<Clock::time_point, QString> a_Now;
    // Swapping multimaps keeps iterators valid, so each it_Due set here points into a_Due
    // afterwards.
    for (auto& [s_Key, u_Look] : u_State->a_Looks) u_Look.it_Due = a_Now.emplace(d_Now, s_Key);
    u_State->a_Due.swap(a_Now);
    met_StartWorkerLocked(u_State);
}

void DroppedSaves::met_Stop() {
    {
        std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
        u_State->b_Stopped = true;
        u_State->a_Due.clear();
        u_State->a_Looks.clear();
        u_State->a_AwaitingUpload.clear();
    }
    u_State->u_Wake.notify_all();
}

std::size_t DroppedSaves::met_PendingCount() const {
    std::lock_guard<std::mutex> u_Lock(u_State->u_Mutex);
    // A look the worker is carrying out is in neither map and is not counted; a path in both
    // counts twice.
    return u_State->a_Looks.size() + u_State->a_AwaitingUpload.size();
}

void DroppedSaves::met_Work(std::shared_ptr<State> u_State) {
    std::unique_lock<std::mutex> u_Lock(u_State->u_Mutex);
    while (!u_State->b_Stopped && !u_State->a_Due.empty()) {
        const auto it_Due = u_State->a_Due.begin();
        // A copy: the entry may go while the lock is let go during the wait.
        const Clock::time_point d_Due = it_Due->first;
        if (Clock::now() < d_Due) {
            u_State->u_Wake.wait_until(u_Lock, d_Due);
            // Starts over from the front: an earlier look may have arrived, or the queue may have
            // been stopped or emptied.
            continue;
        }
        const auto it_Look = u_State->a_Looks.find(it_Due->second);
        Look u_Look = std::move(it_Look->second);
        u_State->a_Looks.erase(it_Look);
        u_State->a_Due.erase(it_Due);
        // met_LookAgain can call back into met_AwaitUpload and met_UploadFinished, which take this
        // same mutex.
        u_Lock.unlock();
        std::optional<double> f_Next;
        try {
            // The handler is let go before the lock is taken again: its end stops this queue.
            if (const auto u_Handler = u_Look.u_Handler.lock())
                f_Next = u_Handler->met_LookAgain(u_Look.s_Path);
        } catch (...) {
            // One path that cannot be looked at never stops the others.
        }
        u_Lock.lock();
        // met_Stop may have run during the look; rescheduling then would refill the cleared maps.
        if (f_Next && !u_State->b_Stopped)
            met_ScheduleLocked(*u_State, u_Look.u_Handler, u_Look.s_Path,
                               Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(std::max(0.0, *f_Next))));
    }
    // Cleared under the same lock hold that saw the queue empty, so a look added later starts a
    // new worker instead of notifying one that is ending.
    u_State->b_WorkerRunning = false;
}
