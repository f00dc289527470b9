#pragma once

// The engine of one signed-in session: the hub, the local-to-server service with its
// pause watcher, the server-to-local poller, the pause manager and the folder watcher.
// This object creates them in the order the main page needs, wires them, starts and
// stops them, and is the host through which the poller reaches the sync service.
// The page holds exactly one by shared pointer; engine threads hold it only weakly.

#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/fs_watcher.h"
#include "services/remote_sync.h"
#include "services/sync.h"

class AuthService;
class FileWatcherManager;
class FilesChangedSignal;
class PauseManager;

// The session's intervals. The program always uses the defaults; tests shorten them.
struct EngineSessionTiming {
    SyncTiming u_Sync;
    RemoteSyncTiming u_Remote;
    std::chrono::milliseconds u_WatcherJoin{2000};
    WatcherTiming u_Watcher;
};

// What a stop of the watcher and the poller, and the cancellation after it, found.
struct SessionStopOutcome {
    std::optional<QString> s_WatcherStopError;  // the watcher's stop failed; the poller's still ran
    std::optional<QString> s_RemoteStopError;   // the poller's stop failed; it stays set
    bool b_WorkReported = false;                // the queue still had work after the stops
    std::optional<CancellationSummary> u_Cancellation;
    std::optional<QString> s_CancelError;  // the cancellation raised an error
};

class EngineSession : public std::enable_shared_from_this<EngineSession> {
public:
    // Only the hub: the page connects to it before any service does.
    static std::shared_ptr<EngineSession> met_Create(std::shared_ptr<AuthService> u_AuthService,
                                                     EngineSessionTiming u_Timing = {});
    // Whatever is still running stops as the close stops it.
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // The sync service (its pause watcher starts) with this session as host, connected to the
    // hub after the page; the remote poller with this host and the hub; the pause manager.
    void met_CreateServices();
    // The folder watcher on the stored folder; its handler goes to the poller. Without a
    // folder that exists it prints "Invalid folder path in settings: ..." and the session
    // runs without a watcher.
    void met_StartFsWatcher(const QString& s_DbPath, const std::optional<QString>& s_FolderPath);
    // The poller's first cycle at once, then one per interval; a failure is printed.
    void met_StartRemoteSync();
    // The services (unless made already), the watcher and the poller, in that order: for a
    // session with no page to connect to the hub first.
    void met_Start(const QString& s_DbPath, const std::optional<QString>& s_FolderPath);

    std::shared_ptr<FilesChangedSignal> met_GetFilesChangedSignal() const;
    std::shared_ptr<SyncService> met_GetSyncService() const;
    std::shared_ptr<RemoteSyncService> met_GetRemoteSyncService() const;
    std::shared_ptr<PauseManager> met_GetPauseManager() const;
    std::shared_ptr<FileWatcherManager> met_GetWatcherManager() const;
    bool met_HasWatcher() const;
    // The folder's observer is running (its start happens on a thread of its own).
    bool met_IsWatching() const;
    // The poller is applying server changes; none without a poller.
    std::optional<bool> met_RemoteApplying() const;
    // The poller is applying server changes and its first snapshot pass has not finished.
    bool met_InitialSyncUnderWay() const;

    // A run is active or files are queued; false without a sync service.
    bool met_IsSyncInProgress() const;
    // Empties the queue and stops the active run; none without a sync service.
    std::optional<CancellationSummary> met_CancelAllSynchronizations();

    // Each stop waits at most its own limit: the watcher 2 s, the poller 5 s, the pause watcher 1 s.
    void met_StopWatcher();
    // The error text when the poller's stop failed. b_Wait: wait for a cycle under way, up to
    // its limit; otherwise the cycle ends by itself.
    std::optional<QString> met_StopRemoteSync(bool b_Wait = true);
    void met_StopPauseWatcher();
    // Any thread. Stops the watcher and the poller; then, when b_AlwaysCancel or the queue
    // still has work, cancels the queue.
    SessionStopOutcome met_StopForSessionEnd(bool b_AlwaysCancel);
    // After a stop for the session's end: the watcher and (unless its stop failed) the poller are gone.
    void met_ForgetStopped(bool b_KeepRemote);
    // The close: poller, watcher and pause watcher stopped, each on its own; no start acts afterwards.
    // It does not wait for a poller's cycle under way, which ends by itself.
    // The error text when the poller's stop failed.
    std::optional<QString> met_Close();
    bool met_IsClosed() const { return b_Closed.load(); }

private:
    EngineSession(std::shared_ptr<AuthService> u_AuthService, EngineSessionTiming u_Timing);
    std::optional<QString> met_StopAll(bool b_SkipStoppedWatcher);

    std::shared_ptr<AuthService> u_AuthService;
    const EngineSessionTiming u_Timing;
    std::atomic<bool> b_Closed{false};
    mutable std::mutex u_Lock;  // over the shared pointers below; never held while one of them works
    std::shared_ptr<FilesChangedSignal> u_FilesChangedSignal;
    std::shared_ptr<SyncService> u_SyncService;
    std::shared_ptr<RemoteSyncService> u_RemoteSyncService;
    std::shared_ptr<PauseManager> u_PauseManager;
    std::shared_ptr<FileWatcherManager> u_FsWatcher;
};
