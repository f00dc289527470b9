#pragma once

// The engine objects of one signed-in session as the main page makes, wires, starts
// and stops them: the hub, the local-to-server service with its pause watcher, the
// server-to-local poller, the pause manager and the folder watcher. The page holds exactly one by shared
// pointer; the engine reaches the page's side only through this object, its host.

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

#include "core/engine_host.h"
#include "services/sync.h"

class AuthService;
class FileWatcherManager;
class FilesChangedSignal;
class PauseManager;
class RemoteSyncService;

// What a stop of the watcher and the poller, and the cancellation after it, found.
struct SessionStopOutcome {
    std::optional<QString> s_RemoteStopError;  // the poller's stop failed; it stays set
    bool b_WorkReported = false;               // the queue still had work after the stops
    std::optional<CancellationSummary> u_Cancellation;
    std::optional<QString> s_CancelError;  // the cancellation raised an error
};

class PageEngine : public EngineHost, public std::enable_shared_from_this<PageEngine> {
public:
    // The hub alone: the page connects to it before any service does.
    static std::shared_ptr<PageEngine> met_Create(std::shared_ptr<AuthService> u_AuthService,
                                                  SyncTiming u_Timing);

    // The sync service (its pause watcher starts), wired to the hub after the page; the pause manager.
    void met_CreateServices();
    // The folder watcher on the folder; false (with the line printed) when it cannot start.
    void met_StartWatcher(const QString& s_DbPath, const QString& s_FolderPath);
    // The remote poller: a first cycle at once, then one every 30 s.
    void met_StartRemote();

    std::shared_ptr<SyncService> met_GetSyncService() const override;
    std::shared_ptr<FilesChangedSignal> met_GetFilesChangedSignal() const override;
    std::shared_ptr<RemoteSyncService> met_GetRemoteSyncService() const;
    std::shared_ptr<PauseManager> met_GetPauseManager() const;
    bool met_HasWatcher() const;
    // The folder's observer is running (its start happens on a thread of its own).
    bool met_IsWatching() const;
    // The remote service is applying server changes / has finished its first snapshot; none without one.
    std::optional<bool> met_RemoteApplying() const;
    bool met_InitialSyncUnderWay() const;

    // Any thread. Stops the watcher (up to 2 s) and the poller (up to 5 s); then, when
    // b_AlwaysCancel or the queue still has work, cancels the queue.
    SessionStopOutcome met_StopForSessionEnd(bool b_AlwaysCancel);
    // The close: poller and watcher stopped (their fields stay), then the pause watcher.
    void met_StopRemote(std::optional<QString>* s_Error = nullptr);
    void met_StopWatcher();
    void met_StopPauseWatcher();
    // After a stop for the session end: the watcher and the poller are gone.
    void met_ForgetStopped(bool b_KeepRemote);

private:
    PageEngine(std::shared_ptr<AuthService> u_AuthService, SyncTiming u_Timing);

    std::shared_ptr<AuthService> u_AuthService;
    const SyncTiming u_Timing;
    mutable std::mutex u_Lock;  // over the shared pointers below
    std::shared_ptr<FilesChangedSignal> u_FilesChangedSignal;
    std::shared_ptr<SyncService> u_SyncService;
    std::shared_ptr<RemoteSyncService> u_RemoteSyncService;
    std::shared_ptr<PauseManager> u_PauseManager;
    std::shared_ptr<FileWatcherManager> u_FsWatcher;
};
