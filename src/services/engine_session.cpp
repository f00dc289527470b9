/*
 * Owns the parts that run for one login: the sync service, the poller for server changes, the
 * pause manager and the folder watcher. met_Start builds and wires the services, then starts the
 * watcher and the poller. The pointers are shared between threads under u_Lock, which is held just
 * long enough to copy or swap them, while calls into the parts run outside it. A session ends
 * through met_StopForSessionEnd, which reports what happened, or through met_Close and the
 * destructor, which set b_Closed so that nothing can be created or started afterwards.
 */
#include "services/engine_session.h"

#include <QFileInfo>

#include <exception>

#include "core/files_changed_signal.h"
#include "core/watcher_manager.h"
#include "services/pause_manager.h"
#include "utils/console.h"

namespace {

// Rethrows the stored exception to learn its type, so u_Error must not be null; the callers pass
// std::current_exception() from inside a catch block.
QString whatOf(const std::exception_ptr& u_Error) {
    try {
        std::rethrow_exception(u_Error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

// The object has to live in a shared pointer: met_CreateServices passes weak_from_this() to the
// poller, and that would be empty for an object held in another way.
std::shared_ptr<EngineSession> EngineSession::met_Create(std::shared_ptr<AuthService> u_AuthService,
                                                         EngineSessionTiming u_Timing) {
    return std::shared_ptr<EngineSession>(new EngineSession(std::move(u_AuthService), u_Timing));
}

EngineSession::EngineSession(std::shared_ptr<AuthService> u_Auth, EngineSessionTiming u_TimingIn)
    : u_AuthService(std::move(u_Auth)),
      u_Timing(u_TimingIn),
      u_FilesChangedSignal(fun_MakeFilesChangedSignal()) {}

EngineSession::~EngineSession() {
    // met_Close has already stopped the parts, so nothing is stopped twice.
    if (b_Closed.load()) return;
    // A page that stopped its parts one by one is not told twice of a stopped watcher.
    met_StopAll(true);
}

void EngineSession::met_CreateServices() {
    // The sync service alone tells whether the services exist. After met_ForgetStopped has
    // released the poller, a call here therefore does not make a new one.
    if (b_Closed.load() || met_GetSyncService()) return;
    const auto u_Hub = met_GetFilesChangedSignal();
    auto u_Sync = SyncService::met_Create(u_AuthService, u_Timing.u_Sync);
    u_Sync->met_ConnectToSignal(u_Hub);
    auto u_Remote = RemoteSyncService::met_Create(u_AuthService, u_Timing.u_Remote);
    u_Remote->met_SetEngineHost(weak_from_this());
    u_Remote->met_SetFilesChangedSignal(u_Hub);
    // Held weakly, so that neither service keeps the other alive.
    u_Sync->met_SetServerCatchUp(
        [u_Weak = std::weak_ptr<RemoteSyncService>(u_Remote)](const SendTarget& u_Target,
                                                              const std::function<void()>& f_BeforeApplying) {
            // The locked pointer keeps the poller alive for the length of the call. Once the
            // poller is gone, the answer is false.
            const auto u_Poller = u_Weak.lock();
            return u_Poller && u_Poller->met_CatchUpBeforeSending(u_Target, f_BeforeApplying);
        });
    auto u_Pause = std::make_shared<PauseManager>(u_Sync);
    // The three services are wired as locals and published together, so a getter on another thread
    // cannot meet one that is half connected, and an exception on the way leaves the members as
    // they were.
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    u_SyncService = std::move(u_Sync);
    u_RemoteSyncService = std::move(u_Remote);
    u_PauseManager = std::move(u_Pause);
}

// Needs met_CreateServices first, as the watcher is handed the sync service. A missing folder or
// an exception is printed and not passed on, so met_Start still reaches the poller.
void EngineSession::met_StartFsWatcher(const QString& s_DbPath, const std::optional<QString>& s_FolderPath) {
    if (b_Closed.load()) return;
    try {
        if (!s_FolderPath || !QFileInfo::exists(*s_FolderPath)) {
            fun_Print(QStringLiteral("Invalid folder path in settings: ") + s_FolderPath.value_or("None"));
            return;
        }
        auto u_Watcher = std::make_shared<FileWatcherManager>(s_DbPath, *s_FolderPath, met_GetSyncService(),
                                                              met_GetFilesChangedSignal());
        // The time limits are set before met_Start so that the watcher starts with them.
        u_Watcher->u_JoinTimeout = u_Timing.u_WatcherJoin;
        u_Watcher->u_WatcherTiming = u_Timing.u_Watcher;
        u_Watcher->met_Start();
        {
            // Stored after a successful start: if met_Start throws, met_GetWatcherManager does not
            // return the failed watcher.
            std::lock_guard<std::mutex> u_Guard(u_Lock);
            u_FsWatcher = u_Watcher;
        }
        // The poller announces its own writes to the watcher, so that they are not taken for local changes.
        const auto u_Remote = met_GetRemoteSyncService();
        if (u_Remote && u_Watcher->u_Handler) u_Remote->met_SetWatcherHandler(u_Watcher->u_Handler);
    } catch (...) {
        fun_Print(QStringLiteral("Failed to start file watcher: ") + whatOf(std::current_exception()));
    }
}

void EngineSession::met_StartRemoteSync() {
    if (b_Closed.load()) return;
    try {
        if (const auto u_Remote = met_GetRemoteSyncService()) u_Remote->met_Start();
    } catch (...) {
        fun_Print(QStringLiteral("Failed to start remote sync service: ") + whatOf(std::current_exception()));
    }
}

// The order matters: the watcher needs the sync service, and the poller should know the watcher's
// handler before it starts writing into the folder.
void EngineSession::met_Start(const QString& s_DbPath, const std::optional<QString>& s_FolderPath) {
    met_CreateServices();
    met_StartFsWatcher(s_DbPath, s_FolderPath);
    met_StartRemoteSync();
}

// This getter and those below return a copy of the shared pointer, so the caller's object stays
// alive even if met_ForgetStopped clears the member meanwhile.
std::shared_ptr<FilesChangedSignal> EngineSession::met_GetFilesChangedSignal() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_FilesChangedSignal;
}

std::shared_ptr<SyncService> EngineSession::met_GetSyncService() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_SyncService;
}

std::shared_ptr<RemoteSyncService> EngineSession::met_GetRemoteSyncService() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_RemoteSyncService;
}

std::shared_ptr<PauseManager> EngineSession::met_GetPauseManager() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_PauseManager;
}

std::shared_ptr<FileWatcherManager> EngineSession::met_GetWatcherManager() const {
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    return u_FsWatcher;
}

// A stopped watcher still counts until met_ForgetStopped releases it; met_IsWatching tells whether
// it is running.
bool EngineSession::met_HasWatcher() const {
    return met_GetWatcherManager() != nullptr;
}

bool EngineSession::met_IsWatching() const {
    const auto u_Watcher = met_GetWatcherManager();
    return u_Watcher && u_Watcher->u_Observer && u_Watcher->u_Observer->is_running();
}

// None means there is no poller, which a caller can tell from false, a poller that is applying
// nothing.
std::optional<bool> EngineSession::met_RemoteApplying() const {
    const auto u_Remote = met_GetRemoteSyncService();
    if (!u_Remote) return std::nullopt;
    return u_Remote->b_SyncInProgress.load();
}

// True while a pass runs and the first one is not yet done. In a later pass both flags are true
// and the answer is false.
bool EngineSession::met_InitialSyncUnderWay() const {
    const auto u_Remote = met_GetRemoteSyncService();
    return u_Remote && u_Remote->b_SyncInProgress.load() && !u_Remote->b_DidInitialSync.load();
}

bool EngineSession::met_IsSyncInProgress() const {
    const auto u_Sync = met_GetSyncService();
    return u_Sync && u_Sync->met_IsSyncInProgress();
}

// None means there was no sync service to ask, as opposed to a summary of what was cancelled.
std::optional<CancellationSummary> EngineSession::met_CancelAllSynchronizations() {
    const auto u_Sync = met_GetSyncService();
    if (!u_Sync) return std::nullopt;
    return u_Sync->met_CancelAllSynchronizations();
}

// An exception from the stop goes through to the caller. The pointer is kept, so the watcher can
// still be queried.
void EngineSession::met_StopWatcher() {
    if (const auto u_Watcher = met_GetWatcherManager()) u_Watcher->met_Stop();
}

// Answers the error text of a failed stop; none covers both a clean stop and a missing poller.
// With b_Wait false it uses the poller's stop that does not wait.
std::optional<QString> EngineSession::met_StopRemoteSync(bool b_Wait) {
    try {
        if (const auto u_Remote = met_GetRemoteSyncService()) {
            if (b_Wait)
                u_Remote->met_Stop();
            else
                u_Remote->met_StopWithoutWaiting();
        }
    } catch (...) {
        return whatOf(std::current_exception());
    }
    return std::nullopt;
}

void EngineSession::met_StopPauseWatcher() {
    if (const auto u_Sync = met_GetSyncService()) u_Sync->met_StopPauseWatcher();
}

// Stops the watcher, then the poller, then deals with the sync service, and collects the error
// texts instead of throwing. It does not set b_Closed, so a later met_Close or the destructor
// still runs its own stops.
SessionStopOutcome EngineSession::met_StopForSessionEnd(bool b_AlwaysCancel) {
    SessionStopOutcome u_Outcome;
    // Each step on its own: a failing stop must not leave the session half ended.
    try {
        met_StopWatcher();
    } catch (...) {
        u_Outcome.s_WatcherStopError = whatOf(std::current_exception());
    }
    u_Outcome.s_RemoteStopError = met_StopRemoteSync();
    const auto u_Sync = met_GetSyncService();
    if (!u_Sync) return u_Outcome;
    try {
        // Asked before the cancellation, which could change the answer. With b_AlwaysCancel false,
        // running work is cancelled and an idle service is just marked closed, leaving
        // u_Cancellation unset; with true, an idle service is cancelled too.
        u_Outcome.b_WorkReported = u_Sync->met_IsSyncInProgress();
        if (b_AlwaysCancel || u_Outcome.b_WorkReported)
            u_Outcome.u_Cancellation = u_Sync->met_CancelAllSynchronizations();
        else
            // An idle logout cancels nothing, yet a pause-watcher cycle or a resume must not start a run
            // with the token the server logout is about to end.
            u_Sync->met_MarkClosed();
    } catch (...) {
        u_Outcome.s_CancelError = whatOf(std::current_exception());
    }
    return u_Outcome;
}

// Stops nothing itself, so the parts should be stopped first. The sync service and the pause
// manager stay.
void EngineSession::met_ForgetStopped(bool b_KeepRemote) {
    std::shared_ptr<FileWatcherManager> u_Watcher;
    std::shared_ptr<RemoteSyncService> u_Remote;
    {
        std::lock_guard<std::mutex> u_Guard(u_Lock);
        // Moved into locals declared outside the locked block, so a last reference dies after the
        // unlock. Otherwise a thread being waited for could block in a getter on the same lock,
        // and neither would go on.
        u_Watcher = std::move(u_FsWatcher);
        if (!b_KeepRemote) u_Remote = std::move(u_RemoteSyncService);
    }
    // Released outside the lock: their destructors may wait on their threads.
}

std::optional<QString> EngineSession::met_Close() {
    return met_StopAll(false);
}

std::optional<QString> EngineSession::met_StopAll(bool b_SkipStoppedWatcher) {
    // Set before the first stop, so that a start called from now on returns without doing
    // anything.
    b_Closed.store(true);
    std::optional<QString> s_RemoteError;
    try {
        // Not on the GUI thread's time: a download under way may take long to end.
        s_RemoteError = met_StopRemoteSync(false);
    } catch (...) {
    }
    try {
        const auto u_Watcher = met_GetWatcherManager();
        // Skipped only when the flag is set and the watcher is no longer running. met_Close passes
        // false and so calls met_Stop even on a stopped watcher.
        if (u_Watcher && !(b_SkipStoppedWatcher && !u_Watcher->met_IsRunning())) u_Watcher->met_Stop();
    } catch (...) {
    }
    // Each stop has its own try block, so a failure in one does not keep the next from running. Of
    // the errors, the poller's text alone is returned; the others are dropped, which also keeps
    // them from leaving the destructor.
    try {
        met_StopPauseWatcher();
    } catch (...) {
    }
    return s_RemoteError;
}
