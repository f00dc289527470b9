/*
 * Runs one watching session at a time over the synchronised folder. A start wires a fresh handler,
 * adapter and observer together and leaves the observer's slow start to a detached thread, so its
 * outcome arrives later through a shared flag. Events then pass from the observer through the
 * adapter, which is built on the handler. Start, stop and the running query take one mutex; two
 * atomic flags per session link them to the starter thread.
 */
#include "core/watcher_manager.h"

#include <QFileInfo>

#include <atomic>
#include <thread>

#include "core/change_queue.h"
#include "utils/console.h"

FileWatcherManager::FileWatcherManager(QString s_DbPath, QString s_FolderPath,
                                       std::shared_ptr<ChangeQueue> u_SyncService,
                                       std::shared_ptr<FilesChangedSignal> u_FilesChangedSignal)
    : s_DbPath(std::move(s_DbPath)),
      s_FolderPath(std::move(s_FolderPath)),
      u_SyncService(std::move(u_SyncService)),
      u_FilesChangedSignal(std::move(u_FilesChangedSignal)) {}

// Does not join: the starter thread and the callbacks hold shared pointers to what they use, so
// they may outlive the manager.
FileWatcherManager::~FileWatcherManager() {
    if (u_Observer) u_Observer->stop();
    if (u_Handler) u_Handler->met_StopLooks();
}

bool FileWatcherManager::met_IsRunning() const {
    std::lock_guard<std::mutex> u_Lock(u_StartStopLock);
    // A start still walking the folder already counts as running; the answer turns false once the
    // starter thread reports failure.
    return b_Running && !(b_StartFailed && b_StartFailed->load());
}

void FileWatcherManager::met_Start() {
    std::lock_guard<std::mutex> u_Lock(u_StartStopLock);
    // After a start that failed nothing watched the folder: the next start that works asks
    // for a folder pass.
    const bool b_EarlierFailed = b_StartFailed && b_StartFailed->load();
    if (b_Running && !b_EarlierFailed) return;
    if (b_EarlierFailed && u_Observer) {
        try {
            u_Observer->stop();
        } catch (...) {
        }
    }
    // Returning here leaves the flags as they were, so a folder pass owed from an earlier failure
    // stays owed.
    if (s_FolderPath.isEmpty() || !QFileInfo(s_FolderPath).isDir()) {
        fun_Print(QStringLiteral("FileWatcherManager: invalid folder path: %1").arg(s_FolderPath));
        return;
    }
    try {
        auto u_NewHandler =
            std::make_shared<FileSystemWatchHandler>(s_DbPath, u_SyncService, u_WatcherTiming);
        u_NewHandler->base_folder = s_FolderPath;
        u_NewHandler->b_GroupEvents = true;  // the observer says when a burst has ended
        u_NewHandler->a_DatabaseFiles = DatabaseFiles(s_DbPath, s_FolderPath);
        u_NewHandler->u_FilesChangedSignal = u_FilesChangedSignal;
        auto u_Adapter = std::make_shared<WatcherAdapter>(u_NewHandler, u_FilesChangedSignal);
        FsObserverCallbacks u_Callbacks;
        // The callbacks capture the adapter, never the manager, so one still running after a
        // timed-out join touches no destroyed object.
        u_Callbacks.on_event = [u_Adapter](const FsEvent& u_Event) { u_Adapter->on_event(u_Event); };
        u_Callbacks.on_overflow = [u_Adapter](FsOverflowReason e_Reason, const std::string& s_Detail) {
            u_Adapter->on_overflow(e_Reason, s_Detail);
        };
        u_Callbacks.on_idle = [u_Adapter] { u_Adapter->on_idle(); };
        auto u_NewObserver = fun_CreateFileSystemObserver(std::move(u_Callbacks));
        // Stored before the thread begins, so a stop can reach an observer whose start() has not
        // run yet.
        u_Handler = u_NewHandler;
        u_Observer = u_NewObserver;
        // Starting the observer walks the whole folder: keep that off the caller's thread.
        // A stop that comes first makes this start do nothing.
        const std::string s_Root = s_FolderPath.toStdString();
        // Each start gets its own flags: after a quick stop and restart, the old starter thread
        // still sees its own stop and cannot mark the new session failed.
        auto b_Stopped = std::make_shared<std::atomic<bool>>(false);
        auto b_Failed = std::make_shared<std::atomic<bool>>(false);
        b_StartStopped = b_Stopped;
        b_StartFailed = b_Failed;
        const bool b_PassOwed = b_EarlierFailed;
        std::weak_ptr<ChangeQueue> u_Queue = u_SyncService;
        std::thread([u_NewObserver, s_Root, b_Stopped, b_Failed, b_PassOwed, u_Queue] {
            try {
                if (!u_NewObserver->start(s_Root)) {
                    // A stop that came first is no failure worth a line.
                    if (!b_Stopped->load()) {
                        b_Failed->store(true);
                        fun_Print(QStringLiteral("FileWatcherManager: failed to start watcher: %1")
                                      .arg(QString::fromStdString(u_NewObserver->last_error())));
                    }
                } else if (b_PassOwed) {
                    // Asked only once the observer reports changes, so nothing falls between the
                    // pass and the watching. Without a queue the request is dropped.
                    if (auto u_Sync = u_Queue.lock()) u_Sync->met_RequestFolderPass();
                }
            } catch (...) {
                // An exception leaving a thread's function would end the whole process.
                b_Failed->store(true);
            }
        }).detach();
        b_Running = true;
        fun_Print(QStringLiteral("FileWatcherManager: started watching %1").arg(s_FolderPath));
        if (u_NewHandler->a_DatabaseFiles.met_LiesInside())
            fun_Print(
                QStringLiteral("FileWatcherManager: the database %1 lies inside the watched folder; it and "
                               "its side files are not synchronised")
                    .arg(s_DbPath));
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("FileWatcherManager: failed to start watcher: %1")
                      .arg(QString::fromUtf8(e.what())));
        b_Running = false;
    }
}

void FileWatcherManager::met_Stop() {
    std::lock_guard<std::mutex> u_Lock(u_StartStopLock);
    try {
        // Set before stopping the observer: start() then answers false, and the starter thread
        // must already see that this was intended.
        if (b_StartStopped) b_StartStopped->store(true);
        if (u_Observer) {
            try {
                u_Observer->stop();
                u_Observer->join(u_JoinTimeout);
            } catch (...) {
            }
        }
        // Nothing the stopped watcher passed over is looked at for this session any more.
        if (u_Handler) u_Handler->met_StopLooks();
        // The failed flag is kept, so failed start, stop, start still asks for a folder pass.
        b_Running = false;
        fun_Print("FileWatcherManager: stopped watching");
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("FileWatcherManager: error stopping observer: %1")
                      .arg(QString::fromUtf8(e.what())));
    }
}
