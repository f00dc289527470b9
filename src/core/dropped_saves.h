#pragma once

// Saves the folder watcher passed over: a modified event within the grace after the path's
// creation or move, or while the path's upload reads the file. Each is a promise to look at the
// path again, once its grace has ended or its upload has finished. One worker thread serves every
// pending look from a queue ordered by due time, so a burst of drops never starts a thread per
// path; it holds the handler weakly, so a handler that goes takes its looks with it, and it ends
// whenever nothing is pending.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class FileSystemWatchHandler;

class DroppedSaves {
public:
    DroppedSaves();
    ~DroppedSaves();  // no look happens afterwards
    DroppedSaves(const DroppedSaves&) = delete;
    DroppedSaves& operator=(const DroppedSaves&) = delete;

    // The handler looks at the path again after f_Seconds; a look of it already due sooner stands.
    void met_LookAgainIn(const std::weak_ptr<FileSystemWatchHandler>& u_Handler, const QString& s_Path,
                         double f_Seconds);
    // The handler looks at the path again once an upload has let go of it.
    void met_AwaitUpload(const std::weak_ptr<FileSystemWatchHandler>& u_Handler, const QString& s_Path);
    // An upload let go of the path: a save passed over meanwhile is looked at now.
    void met_UploadFinished(const QString& s_Path);
    // Every pending look is due now.
    void met_LookNow();
    // The session is over for the watcher: nothing pending is looked at, nothing later is taken.
    void met_Stop();
    // Looks still to come, those awaiting an upload included.
    std::size_t met_PendingCount() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Look {
        std::weak_ptr<FileSystemWatchHandler> u_Handler;
        QString s_Path;
        std::multimap<Clock::time_point, QString>::iterator it_Due;
    };
    struct Awaiting {
        std::weak_ptr<FileSystemWatchHandler> u_Handler;
        QString s_Path;
    };
    struct State {
        std::mutex u_Mutex;  // a leaf lock
        std::condition_variable u_Wake;
        std::multimap<Clock::time_point, QString> a_Due;  // path keys by due time
        std::map<QString, Look> a_Looks;                  // one look per path key
        std::map<QString, Awaiting> a_AwaitingUpload;     // by path key
        bool b_Stopped = false;
        bool b_WorkerRunning = false;
    };

    // Under the state's lock.
    static void met_ScheduleLocked(State& u_State, const std::weak_ptr<FileSystemWatchHandler>& u_Handler,
                                   const QString& s_Path, Clock::time_point d_Due);
    static void met_StartWorkerLocked(const std::shared_ptr<State>& u_State);
    static void met_Work(std::shared_ptr<State> u_State);

    std::shared_ptr<State> u_State;
};
