/*
 * Builds the engine objects of a session in stages and hands them out as shared pointers. The hub
 * exists from construction; met_CreateServices adds both synchronisation services and the pause
 * manager, and met_StartWatcher needs these before it can build the folder watcher. One mutex
 * covers the pointers, and the start and stop methods copy a pointer under it and call the object
 * once it is released. At a session end met_StopForSessionEnd stops the sources and may cancel the
 * queue, after which met_ForgetStopped drops the pointers.
 */
#include "ui/qt/page_engine.h"

#include <exception>

#include "core/files_changed_signal.h"
#include "core/watcher_manager.h"
#include "services/pause_manager.h"
#include "services/remote_sync.h"
#include "ui/qt/error_text.h"
#include "utils/console.h"

PageEngine::PageEngine(std::shared_ptr<AuthService> u_Auth, SyncTiming u_SyncTiming)
    : u_AuthService(std::move(u_Auth)),
      u_Timing(u_SyncTiming),
      u_FilesChangedSignal(fun_MakeFilesChangedSignal()) {}

std::shared_ptr<PageEngine> PageEngine::met_Create(std::shared_ptr<AuthService> u_AuthService,
                                                   SyncTiming u_Timing) {
    // Plain new, because make_shared cannot reach the private constructor.
    return std::shared_ptr<PageEngine>(new PageEngine(std::move(u_AuthService), u_Timing));
}

void PageEngine::met_CreateServices() {
    auto u_Sync = SyncService::met_Create(u_AuthService, u_Timing);
    // Weak, since this object owns the services and a shared reference back would form a cycle.
    // weak_from_this is empty inside a constructor, so this wiring needs a step of its own.
    u_Sync->met_SetEngineHost(weak_from_this());
    u_Sync->met_ConnectToSignal(u_FilesChangedSignal);
    auto u_Remote = RemoteSyncService::met_Create(u_AuthService);
    u_Remote->met_SetEngineHost(weak_from_this());
    u_Remote->met_SetFilesChangedSignal(u_FilesChangedSignal);
    auto u_Pause = std::make_shared<PauseManager>(u_Sync);
    // The services are published only once fully wired, so a getter on another thread sees either
    // null or a finished one.
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    u_SyncService = std::move(u_Sync);
    u_RemoteSyncService = std::move(u_Remote);
    u_PauseManager = std::move(u_Pause);
}

void PageEngine::met_StartWatcher(const QString& s_DbPath, const QString& s_FolderPath) {
    auto u_Watcher = std::make_shared<FileWatcherManager>(s_DbPath, s_FolderPath, met_GetSyncService(),
                                                          met_GetFilesChangedSignal());
    u_Watcher->met_Start();
    // The poller announces its own writes to the watcher, so that they are not taken for local changes.
    if (const auto u_Remote = met_GetRemoteSyncService(); u_Remote && u_Watcher->u_Handler) {
        u_Remote->met_SetWatcherHandler(u_Watcher->u_Handler);
    }
    // The non-recursive mutex is taken only here: the getters used above lock it themselves and
    // would deadlock.
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    u_FsWatcher = std::move(u_Watcher);
}

void PageEngine::met_StartRemote() {
    if (const auto u_Remote = met_GetRemoteSyncService()) u_Remote->met_Start();
}

std::shared_ptr<SyncService> PageEngine::met_GetSyncService() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_SyncService;
}

std::shared_ptr<FilesChangedSignal> PageEngine::met_GetFilesChangedSignal() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_FilesChangedSignal;
}

std::shared_ptr<RemoteSyncService> PageEngine::met_GetRemoteSyncService() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_RemoteSyncService;
}

std::shared_ptr<PauseManager> PageEngine::met_GetPauseManager() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_PauseManager;
}

bool PageEngine::met_HasWatcher() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_FsWatcher != nullptr;
}

bool PageEngine::met_IsWatching() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_FsWatcher && u_FsWatcher->u_Observer && u_FsWatcher->u_Observer->is_running();
}

std::optional<bool> PageEngine::met_RemoteApplying() const {
    const auto u_Remote = met_GetRemoteSyncService();
    // None means there is no poller, which callers can tell from false, a poller at rest.
    if (!u_Remote) return std::nullopt;
    return u_Remote->b_SyncInProgress.load();
}

bool PageEngine::met_InitialSyncUnderWay() const {
    const auto u_Remote = met_GetRemoteSyncService();
    // True in the first cycle only: a later one has both flags set and answers false.
    return u_Remote && u_Remote->b_SyncInProgress.load() && !u_Remote->b_DidInitialSync.load();
}

void PageEngine::met_StopRemote(std::optional<QString>* s_Error) {
    const auto u_Remote = met_GetRemoteSyncService();
    if (!u_Remote) return;
    try {
        u_Remote->met_Stop();
    } catch (...) {
        if (s_Error) *s_Error = fun_CurrentErrorText();
    }
}

void PageEngine::met_StopWatcher() {
    // The copy keeps the watcher alive while it stops outside the lock, so other threads' getters
    // need not wait for it.
    std::shared_ptr<FileWatcherManager> u_Watcher;
    {
        std::lock_guard<std::mutex> u_Guard(u_Lock);
        u_Watcher = u_FsWatcher;
    }
    if (u_Watcher) u_Watcher->met_Stop();
}

void PageEngine::met_StopPauseWatcher() {
    if (auto u_Sync = met_GetSyncService()) u_Sync->met_StopPauseWatcher();
}

SessionStopOutcome PageEngine::met_StopForSessionEnd(bool b_AlwaysCancel) {
    SessionStopOutcome u_Outcome;
    // Both sources of new work stop before the queue is asked, so the answer describes what they
    // left behind.
    met_StopWatcher();
    met_StopRemote(&u_Outcome.s_RemoteStopError);
    auto u_Sync = met_GetSyncService();
    if (!u_Sync) return u_Outcome;
    try {
        u_Outcome.b_WorkReported = u_Sync->met_IsSyncInProgress();
        // With an idle queue and b_AlwaysCancel false, u_Cancellation stays empty.
        if (b_AlwaysCancel || u_Outcome.b_WorkReported) {
            u_Outcome.u_Cancellation = u_Sync->met_CancelAllSynchronizations();
        }
    } catch (...) {
        u_Outcome.s_CancelError = fun_CurrentErrorText();
    }
    return u_Outcome;
}

void PageEngine::met_ForgetStopped(bool b_KeepRemote) {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    u_FsWatcher.reset();
    if (!b_KeepRemote) u_RemoteSyncService.reset();
}
