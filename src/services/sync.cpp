#include "services/sync.h"

#include <algorithm>
#include <cmath>

#include "services/auth.h"
#include "services/stability_sampler.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/paths.h"

namespace {

QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace

// The pause watcher starts only after the constructor has returned and a shared_ptr owns the
// object, so it never meets a half-built service.
std::shared_ptr<SyncService> SyncService::met_Create(std::shared_ptr<AuthService> u_AuthService,
                                                     SyncTiming u_Timing) {
    std::shared_ptr<SyncService> u_Service(new SyncService(std::move(u_AuthService), u_Timing));
    u_Service->met_StartPauseWatcher();
    return u_Service;
}

// The repositories are built from s_DbPath, which itself comes from u_Settings, so these members
// must stay declared in that order. The parameters shadow members of the same name.
SyncService::SyncService(std::shared_ptr<AuthService> u_AuthService, SyncTiming u_Timing)
    : u_AuthService(std::move(u_AuthService)),
      u_Settings(),
      s_DbPath(u_Settings.s_DbPath),
      u_FileRepo(s_DbPath),
      u_LogRepo(s_DbPath),
      u_PauseWatcherInterval(u_Timing.u_PauseWatcherInterval),
      u_Timing(u_Timing) {
    s_HostingUrl = u_Settings.met_GetHostingUrl().value_or(QString());
    // Needs this-> because the plain name is the parameter, which has already been moved from and
    // is empty here. Without an auth service or a token, s_Token becomes an empty string.
    s_Token = this->u_AuthService ? this->u_AuthService->met_GetToken().value_or(QString()) : QString();
    s_UploadUrl = s_HostingUrl + QStringLiteral("/api/files/upload");
    s_DeleteUrl = s_HostingUrl + QStringLiteral("/api/files/delete");
    s_RenameUrl = s_HostingUrl + QStringLiteral("/api/files/rename");
}

// Wakes the pause watcher with its stop event and cancels a waiting retry timer before the members
// are destroyed.
SyncService::~SyncService() {
    u_PauseWatcherStop->met_Set();
    std::lock_guard<std::mutex> u_Lock(u_RetryTimerLock);
    if (u_RetryTimer) u_RetryTimer->met_Cancel();
}

// Only the error text is lowered before the case-sensitive search, so the phrases in
// C_a_SessionExpiredErrors must be written in lower case to match. A missing or empty error does
// not count as an expired session.
bool SyncService::met_IsSessionExpiredError(const std::optional<QString>& s_Error) {
    if (!s_Error || s_Error->isEmpty()) return false;
    const QString s_Lower = s_Error->toLower();
    for (const char* s_Phrase : C_a_SessionExpiredErrors)
        if (s_Lower.contains(QLatin1String(s_Phrase))) return true;
    return false;
}

// A displaced session is recognised inside a longer text and gets a fixed message. A blank text
// gets the general one, and other texts are passed on trimmed.
QString SyncService::met_BuildSessionErrorLogMessage(const std::optional<QString>& s_Error) {
    const QString s_Trimmed = s_Error.value_or(QString()).trimmed();
    if (s_Trimmed.toLower().contains(QLatin1String("session displaced")))
        return QStringLiteral("Session displaced (logged in on another Quorvel Desktop device)");
    if (s_Trimmed.isEmpty()) return QStringLiteral("Your session has expired. Please log in again");
    return s_Trimmed;
}

// Each call hands over a new, higher number, also for an id that is already waiting, so a later
// request can be told from an earlier one. The caller holds u_SyncLock.
void SyncService::met_QueueLocked(long long i_FileId) {
    a_PendingFileIds.met_Set(i_FileId, ++i_VersionCounter);
}

bool SyncService::met_ReadyQueuedIdsSince(long long& i_Seen, std::vector<long long>& a_Ids) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    if (i_VersionCounter == i_Seen) return false;
    i_Seen = i_VersionCounter;
    const double d_Now = fun_WallSeconds();
    a_Ids.clear();
    for (long long i_Id : a_PendingFileIds.met_Ids()) {
        const auto it = a_RetryAfter.find(i_Id);
        if (it == a_RetryAfter.end() || it->second <= d_Now) a_Ids.push_back(i_Id);
    }
    return true;
}

// Clears the queue entry together with the retry time, attempt count and busy mark, so a later
// queueing of the same id starts without an old delay. met_RemoveFromSyncQueue, in contrast,
// leaves the retry state in place.
void SyncService::met_DropLocked(long long i_FileId) {
    a_PendingFileIds.met_Remove(i_FileId);
    a_RetryAfter.erase(i_FileId);
    a_RetryAttempts.erase(i_FileId);
    a_DeferredWhileBusyIds.erase(i_FileId);
}

// The inner block releases u_SyncLock before the retry is scheduled: met_ScheduleDeferredRetry
// takes the same non-recursive mutex and would otherwise block on its own thread.
void SyncService::met_DeferWhileBusy(long long i_FileId) {
    {
        std::lock_guard<std::mutex> u_Lock(u_SyncLock);
        a_DeferredWhileBusyIds.insert(i_FileId);
    }
    met_ScheduleDeferredRetry(i_FileId, QStringLiteral("database is locked"));
}

bool SyncService::met_WasDeferredWhileBusy(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    return a_DeferredWhileBusyIds.count(i_FileId) != 0;
}

void SyncService::met_AddFileToSyncQueue(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    met_QueueLocked(i_FileId);
}

// One lock covers the whole list, so other users of the queue see none or all of these ids,
// numbered upwards in list order.
void SyncService::met_AddFilesToSyncQueue(const std::vector<long long>& a_FileIds) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    for (long long i_Id : a_FileIds) met_QueueLocked(i_Id);
}

// Sets only the force mark; the ids are not queued by this call.
void SyncService::met_MarkForceUploadIds(const std::vector<long long>& a_FileIds) {
    if (a_FileIds.empty()) return;
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    a_ForceUploadIds.insert(a_FileIds.begin(), a_FileIds.end());
}

// Works once per mark: reading it also erases it, so a second call for the same id answers false
// until it is marked again.
bool SyncService::met_ConsumeForceUploadFlag(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    return a_ForceUploadIds.erase(i_FileId) != 0;
}

void SyncService::met_MarkPathProcessing(const QString& s_AbsPath) {
    a_PathsBeingProcessed.met_Add(s_AbsPath);
}
void SyncService::met_UnmarkPathProcessing(const QString& s_AbsPath) {
    a_PathsBeingProcessed.met_Remove(s_AbsPath);
    met_TellUploadEnded(s_AbsPath);
}
void SyncService::met_RemoveFromSyncQueue(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    a_PendingFileIds.met_Remove(i_FileId);
}

bool SyncService::met_IsPathBeingProcessed(const QString& s_AbsPath) const {
    return a_PathsBeingProcessed.met_Contains(s_AbsPath);
}

void SyncService::met_NoteSent(long long i_FileId, const QString& s_Hash, const QString& s_Name,
                               const QString& s_Folder) {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    std::vector<SentContent>& a_Versions = a_Sent[i_FileId];
    if (!a_Versions.empty() && a_Versions.back().s_Hash == s_Hash && a_Versions.back().s_Name == s_Name &&
        a_Versions.back().s_Folder == s_Folder)
        return;
    if (a_Versions.size() >= C_i_SentKept) {
        met_UnindexSentLocked(i_FileId, a_Versions.front().s_Hash);
        a_Versions.erase(a_Versions.begin());
    }
    a_Versions.push_back(SentContent{s_Hash, s_Name, s_Folder, std::nullopt});
    a_SentByHash.emplace(s_Hash, i_FileId);
}
void SyncService::met_NoteSending(long long i_FileId, const QString& s_Hash) {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    a_Sending[i_FileId] = s_Hash;
}
void SyncService::met_DoneSending(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    a_Sending.erase(i_FileId);
}
bool SyncService::met_IsBeingSent(long long i_FileId, const QString& s_Hash) const {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    const auto it = a_Sending.find(i_FileId);
    return it != a_Sending.end() && !s_Hash.isEmpty() && it->second == s_Hash;
}
bool SyncService::met_IsNewestSent(const QString& s_Hash) const {
    if (s_Hash.isEmpty()) return false;
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    for (auto [it, it_End] = a_SentByHash.equal_range(s_Hash); it != it_End; ++it) {
        const auto it_Versions = a_Sent.find(it->second);
        if (it_Versions != a_Sent.end() && !it_Versions->second.empty() &&
            it_Versions->second.back().s_Hash == s_Hash)
            return true;
    }
    return false;
}
bool SyncService::met_SentNotReportedBack(long long i_FileId, const QString& s_Hash) const {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    const auto it = a_Sent.find(i_FileId);
    if (it == a_Sent.end() || s_Hash.isEmpty()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const SentContent& u_Sent) {
        return u_Sent.s_Hash == s_Hash && !u_Sent.s_EchoedAt;
    });
}
std::optional<QString> SyncService::met_EchoedAt(long long i_FileId, const QString& s_Hash) const {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    const auto it = a_Sent.find(i_FileId);
    if (it == a_Sent.end()) return std::nullopt;
    for (auto it_Version = it->second.rbegin(); it_Version != it->second.rend(); ++it_Version)
        if (it_Version->s_Hash == s_Hash) return it_Version->s_EchoedAt;
    return std::nullopt;
}
void SyncService::met_UnindexSentLocked(long long i_FileId, const QString& s_Hash) {
    auto [it, it_End] = a_SentByHash.equal_range(s_Hash);
    for (; it != it_End; ++it)
        if (it->second == i_FileId) {
            a_SentByHash.erase(it);
            return;
        }
}
void SyncService::met_NoteRenameSent(long long i_FileId, const QString& s_Name, const QString& s_Folder) {
    QString s_Hash;
    {
        std::lock_guard<std::mutex> u_Lock(u_SentLock);
        const auto it = a_Sent.find(i_FileId);
        if (it != a_Sent.end() && !it->second.empty()) s_Hash = it->second.back().s_Hash;
    }
    met_NoteSent(i_FileId, s_Hash, s_Name, s_Folder);
}
void SyncService::met_ForgetSentHash(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    const auto it = a_Sent.find(i_FileId);
    if (it == a_Sent.end()) return;
    for (const SentContent& u_Sent : it->second) met_UnindexSentLocked(i_FileId, u_Sent.s_Hash);
    a_Sent.erase(it);
}
std::optional<QString> SyncService::met_LastSentHash(long long i_FileId) const {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    const auto it = a_Sent.find(i_FileId);
    if (it == a_Sent.end() || it->second.empty()) return std::nullopt;
    return it->second.back().s_Hash;
}
bool SyncService::met_TakeSent(long long i_FileId, const QString& s_Hash, const QString& s_ReportedAt) {
    if (s_Hash.isEmpty()) return false;
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    const auto it = a_Sent.find(i_FileId);
    if (it == a_Sent.end()) return false;
    std::vector<SentContent>& a_Versions = it->second;
    // The earliest match: the same content sent twice comes back twice.
    const auto it_Match = std::find_if(a_Versions.begin(), a_Versions.end(),
                                       [&](const SentContent& u_Sent) { return u_Sent.s_Hash == s_Hash; });
    if (it_Match == a_Versions.end()) return false;
    for (auto it_Old = a_Versions.begin(); it_Old != it_Match; ++it_Old)
        met_UnindexSentLocked(i_FileId, it_Old->s_Hash);
    a_Versions.erase(a_Versions.begin(), it_Match);
    if (!s_ReportedAt.isEmpty() && !a_Versions.front().s_EchoedAt)
        a_Versions.front().s_EchoedAt = s_ReportedAt;
    return true;
}
bool SyncService::met_WasSentAs(long long i_FileId, const QString& s_Name, const QString& s_Folder) const {
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    const auto it = a_Sent.find(i_FileId);
    if (it == a_Sent.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const SentContent& u_Sent) {
        return u_Sent.s_Name == s_Name && u_Sent.s_Folder == s_Folder;
    });
}
std::optional<long long> SyncService::met_RecordThatSent(const QString& s_Name, const QString& s_Folder,
                                                         const QString& s_Hash) const {
    if (s_Hash.isEmpty()) return std::nullopt;
    std::lock_guard<std::mutex> u_Lock(u_SentLock);
    auto [it, it_End] = a_SentByHash.equal_range(s_Hash);
    for (; it != it_End; ++it) {
        const auto it_Versions = a_Sent.find(it->second);
        if (it_Versions == a_Sent.end()) continue;
        for (const SentContent& u_Sent : it_Versions->second)
            if (u_Sent.s_Hash == s_Hash && u_Sent.s_Name == s_Name && u_Sent.s_Folder == s_Folder)
                return it->second;
    }
    return std::nullopt;
}

void SyncService::met_MarkPathDownloading(const QString& s_AbsPath) {
    a_PathsBeingDownloaded.met_Add(s_AbsPath);
}
void SyncService::met_UnmarkPathDownloading(const QString& s_AbsPath) {
    a_PathsBeingDownloaded.met_Remove(s_AbsPath);
}
bool SyncService::met_IsPathDownloading(const QString& s_AbsPath) const {
    return a_PathsBeingDownloaded.met_Contains(s_AbsPath);
}

// An id without a retry time is ready at once. A time that has passed is erased, so later calls
// answer true until another deferral.
bool SyncService::met_IsRetryReady(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    const auto it = a_RetryAfter.find(i_FileId);
    if (it == a_RetryAfter.end()) return true;
    if (fun_WallSeconds() >= it->second) {
        // Keeping the count makes the next deferral wait longer; met_ClearRetryState resets it.
        a_RetryAfter.erase(it);  // the attempt count stays
        return true;
    }
    return false;
}

// Doubles the wait with each attempt up to a maximum and queues the id again. With a base of 2 s
// and a maximum of 10 s, attempts one to five wait 2, 4, 8, 10 and 10 s. A missing or zero id is
// ignored. Only the earliest time is stored here; no timer is started.
void SyncService::met_ScheduleDeferredRetry(std::optional<long long> i_FileId, const QString& s_Reason) {
    if (!i_FileId || *i_FileId == 0) return;
    double d_Delay = 0;
    {
        std::lock_guard<std::mutex> u_Lock(u_SyncLock);
        const int n = ++a_RetryAttempts[*i_FileId];
        d_Delay = std::min(u_Timing.f_DeferredRetryBaseDelay * std::pow(2.0, n - 1),
                           u_Timing.f_DeferredRetryMaxDelay);
        a_RetryAfter[*i_FileId] = fun_WallSeconds() + d_Delay;
        met_QueueLocked(*i_FileId);
    }
    fun_Print(QStringLiteral("Deferring sync for file ID %1: %2. Retrying in %3s")
                  .arg(*i_FileId)
                  .arg(s_Reason, QString::number(d_Delay, 'f', 1)));
}

void SyncService::met_ClearRetryState(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    a_RetryAfter.erase(i_FileId);
    a_RetryAttempts.erase(i_FileId);
}

// Files that merely wait in the queue, including those sitting out a retry delay, count as in
// progress too.
bool SyncService::met_IsSyncInProgress() {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    return b_SyncInProgress.load() || !a_PendingFileIds.met_IsEmpty();
}

// Closes the service and drops the pending timer but leaves the queue as it is, unlike
// met_CancelAllSynchronizations.
void SyncService::met_MarkClosed() {
    b_Closed.store(true);
    std::lock_guard<std::mutex> u_TimerLock(u_RetryTimerLock);
    if (u_RetryTimer) u_RetryTimer->met_Cancel();
    u_RetryTimer.reset();
    f_NextRetryAt.reset();
}

CancellationSummary SyncService::met_CancelAllSynchronizations() {
    CancellationSummary u_Summary;
    // Samples kept for a next run that will not come; stopped once the queue lock is let go.
    std::unique_ptr<StabilitySampler> u_Dropped;
    // The session is over for this service: no later run, retry or resume may act.
    b_Closed.store(true);
    {
        std::lock_guard<std::mutex> u_TimerLock(u_RetryTimerLock);
        if (u_RetryTimer) u_RetryTimer->met_Cancel();
        u_RetryTimer.reset();
        f_NextRetryAt.reset();
    }
    try {
        std::lock_guard<std::mutex> u_Lock(u_SyncLock);
        const std::vector<long long> a_Ids = a_PendingFileIds.met_Ids();
        a_PendingFileIds.met_Clear();
        u_Dropped = std::move(u_KeptSampler);
        b_SyncInProgress.store(false);
        i_CancelGeneration.fetch_add(1);
        fun_Print("Cancellation flag set - sync operations will stop at next check point");
        for (long long i_Id : a_Ids) {
            try {
                const auto u_File = u_FileRepo.met_GetById(i_Id);
                if (!u_File) continue;
                const QString s_Name = u_File->s_Name.value_or(QString());
                if (!met_WasAlreadySynchronized(i_Id)) {
                    u_LogRepo.met_Insert(i_Id, QStringLiteral("SyncError"),
                                         QStringLiteral("Synchronization cancelled due to logout"));
                    ++u_Summary.cancelled_count;
                    u_Summary.cancelled_file_ids.push_back(i_Id);
                    fun_Print(QStringLiteral("Cancelled sync for file: %1 (ID: %2)")
                                  .arg(s_Name, QString::number(i_Id)));
                } else {
                    fun_Print(QStringLiteral("Skipping cancel log for already synchronized file: %1 (ID: %2)")
                                  .arg(s_Name, QString::number(i_Id)));
                }
            } catch (const std::exception& e) {
                fun_Print(QStringLiteral("Error logging cancellation for file ID %1: %2")
                              .arg(i_Id)
                              .arg(errorText(e)));
            }
        }
        fun_Print(QStringLiteral("Cancelled %1 pending synchronizations due to logout")
                      .arg(u_Summary.cancelled_count));
        u_Summary.success = true;
        u_Summary.message = QStringLiteral("Cancelled %1 synchronizations").arg(u_Summary.cancelled_count);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error cancelling synchronizations: %1").arg(errorText(e)));
        u_Summary.success = false;
        u_Summary.error = QStringLiteral("Error during cancellation: %1").arg(errorText(e));
    }
    return u_Summary;
}

bool SyncService::met_CancelQueuedByFileId(long long i_FileId) {
    try {
        std::lock_guard<std::mutex> u_Lock(u_SyncLock);
        const bool b_Queued = a_PendingFileIds.met_Remove(i_FileId);
        // The folder pass's forced upload of the file is withdrawn the same way.
        const bool b_Forced = a_ForceUploadIds.erase(i_FileId) != 0;
        // The server's side writes the record: a change the run sorted for it, queued or owed
        // (the folder pass's), is void from now on.
        a_WithdrawnDuringRun[i_FileId] = ++i_WithdrawalCounter;
        if (!b_Queued && !b_Forced) return false;
        if (!b_Queued) return true;
        fun_Print(QStringLiteral("Cancelled queued sync for file ID: %1").arg(i_FileId));
        return true;
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error cancelling queued file ID %1: %2").arg(i_FileId).arg(errorText(e)));
        return false;
    }
}

// Finds the record by name and folder, a missing folder counting as the empty one, and cancels by
// its id. False covers a missing record, an id that was not waiting and a failed lookup alike.
bool SyncService::met_CancelQueuedByPath(const std::optional<QString>& s_RelativePath,
                                         const QString& s_Name) {
    const QString s_Folder = s_RelativePath.value_or(QString());
    try {
        const auto a_Row = u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder);
        if (!a_Row) return false;
        const auto i_Id = a_Row->at(FileMetadataColumn::C_i_Id).met_ToInt();
        if (!i_Id) return false;
        return met_CancelQueuedByFileId(*i_Id);
    } catch (const std::exception& e) {
        fun_Print(
            QStringLiteral("Error cancelling queued by path %1/%2: %3").arg(s_Folder, s_Name, errorText(e)));
        return false;
    }
}

SyncStatus SyncService::met_GetSyncStatus() {
    SyncStatus u_Status;
    try {
        // Only tries the lock, so a caller asking for the status is not held up by a long
        // cancellation. When the lock is taken, the answer is busy with an empty id list and a
        // count of 0, which then does not mean an empty queue.
        std::unique_lock<std::mutex> u_Lock(u_SyncLock, std::try_to_lock);
        if (!u_Lock.owns_lock()) {
            u_Status.sync_in_progress = true;
            u_Status.is_active = true;
            return u_Status;
        }
        u_Status.sync_in_progress = b_SyncInProgress.load();
        u_Status.pending_file_ids = a_PendingFileIds.met_Ids();
        u_Status.pending_files_count = static_cast<long long>(u_Status.pending_file_ids.size());
        u_Status.is_active = u_Status.sync_in_progress || !u_Status.pending_file_ids.empty();
    } catch (...) {
        // Returns a fresh status so that a partly filled one is not handed out.
        return SyncStatus{};
    }
    return u_Status;
}

// The signal is held weakly: the result is null once its owner has released it, and otherwise
// keeps it alive while the caller uses it.
std::shared_ptr<FilesChangedSignal> SyncService::met_GetFilesChangedSignal() const {
    std::lock_guard<std::mutex> u_Lock(u_HostLock);
    return u_FilesChangedSignal.lock();
}
