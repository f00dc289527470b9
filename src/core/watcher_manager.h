#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/fs_watcher.h"
#include "platform/fs_observer.h"

class ChangeQueue;
class FilesChangedSignal;

// Owns the recursive observer on the synchronised folder and starts and stops it.
class FileWatcherManager {
public:
    FileWatcherManager(QString s_DbPath, QString s_FolderPath,
                       std::shared_ptr<ChangeQueue> u_SyncService = nullptr,
                       std::shared_ptr<FilesChangedSignal> u_FilesChangedSignal = nullptr);
    ~FileWatcherManager();

    void met_Start();
    void met_Stop();
    // False also when the observer failed to start on its starter thread.
    bool met_IsRunning() const;

    QString s_DbPath;
    QString s_FolderPath;
    std::shared_ptr<ChangeQueue> u_SyncService;
    std::shared_ptr<FilesChangedSignal> u_FilesChangedSignal;
    std::shared_ptr<FileSystemObserver> u_Observer;
    std::shared_ptr<FileSystemWatchHandler> u_Handler;
    bool b_Running = false;

    // How long a stop waits for the observer's thread.
    std::chrono::milliseconds u_JoinTimeout{2000};
    // Handed to each start's handler.
    WatcherTiming u_WatcherTiming;

private:
    mutable std::mutex u_StartStopLock;
    std::shared_ptr<std::atomic<bool>> b_StartStopped;  // set by a stop, read by the starter thread
    std::shared_ptr<std::atomic<bool>> b_StartFailed;   // set by the starter thread when the observer failed
};
