// Sync runs: the trigger, the worker that works off the queue, the retry timer
// and the folder pass that runs when the queue is empty.

#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <unordered_map>

#include "core/files_changed_signal.h"
#include "core/offline_reconciler.h"
#include "core/placeholder_hash.h"
#include "services/stability_sampler.h"
#include "services/sync.h"
#include "services/sync_internal.h"
#include "storage/base_repository.h"
#include "storage/write_group.h"
#include "utils/console.h"
#include "utils/native_files.h"
#include "utils/paths.h"
#include "utils/py_format.h"

namespace {

QString idList(const std::vector<long long>& a_Ids) {
    return fun_PyRepr(PyValue(a_Ids));
}

// The local path a record's upload would read, or "" when there is none to sample.
QString uploadPathOf(const QString& s_Root, const FileMetadata& u_File) {
    if (s_Root.isEmpty() || !u_File.s_Name || u_File.s_Name->isEmpty()) return QString();
    const QString s_Path =
        fun_JoinLocalPath(s_Root, u_File.s_RelativePath.value_or(QString()), *u_File.s_Name);
    return fun_IsStrictlyInside(s_Path, s_Root) ? s_Path : QString();
}

// How often a wait of the list looks for files queued meanwhile.
constexpr std::chrono::milliseconds C_u_QueueLookEvery{20};

}  // namespace

// While an upload list is worked through in order, the next files' size and time are sampled on
// a thread of their own, so that each file's stability wait finds most of its samples taken when
// its turn comes. Files queued while the list is worked through are sampled as well, for the run
// that takes them next: the sampler goes over to that run, so that files which held still
// meanwhile do not start their wait anew. The list's order, and everything each upload does,
// stay as they are.
class SyncService::UploadLookAhead {
public:
    // u_PathOf answers the local path of the list's entry j, or "" to sample nothing for it;
    // u_Skip, asked each time, leaves out entries that no longer want an upload. a_ListIds: the
    // records of the list; s_Root: the folder their paths lie in.
    UploadLookAhead(SyncService& u_ServiceIn, const std::vector<long long>& a_ListIds, QString s_RootIn,
                    std::function<QString(size_t)> u_PathOfIn, std::function<bool(size_t)> u_SkipIn = {})
        : u_Service(u_ServiceIn),
          d_Interval(u_ServiceIn.u_Timing.f_StableCheckInterval),
          // As many as the uploads can take within two intervals (at C_i_SampleAheadFiles a
          // second), so that a short interval does not turn the sampling of a long window into a
          // busy loop.
          i_Window(
              std::clamp(static_cast<int>(d_Interval * 2 * C_i_SampleAheadFiles), 256, C_i_SampleAheadFiles)),
          a_Paths(a_ListIds.size()),
          a_InList(a_ListIds.begin(), a_ListIds.end()),
          s_Root(std::move(s_RootIn)),
          u_PathOf(std::move(u_PathOfIn)),
          u_Skip(std::move(u_SkipIn)) {
        {
            std::lock_guard<std::mutex> u_Lock(u_Service.u_SyncLock);
            u_Sampler = std::move(u_Service.u_KeptSampler);
        }
        if (!u_Sampler) u_Sampler = std::make_unique<StabilitySampler>(d_Interval);
        t_u_AheadSampler = u_Sampler.get();
        f_WhileWaiting = [this] { met_LookAtQueue(); };
        t_f_WhileWaiting = &f_WhileWaiting;
        t_u_ListDatabaseFiles = &u_DatabaseFiles;
    }
    ~UploadLookAhead() {
        t_u_AheadSampler = nullptr;
        t_f_WhileWaiting = nullptr;
        t_u_ListDatabaseFiles = nullptr;
        // What was seen of the files queued meanwhile goes over to the run that takes them.
        if (a_Queued.empty() || u_Service.met_IsCancelled()) return;
        std::unique_ptr<StabilitySampler> u_Older;
        std::lock_guard<std::mutex> u_Lock(u_Service.u_SyncLock);
        if (u_Service.b_Closed.load()) return;
        u_Older = std::move(u_Service.u_KeptSampler);
        u_Service.u_KeptSampler = std::move(u_Sampler);
    }
    UploadLookAhead(const UploadLookAhead&) = delete;
    UploadLookAhead& operator=(const UploadLookAhead&) = delete;

    // Entry i is next: sample it and the ones after it. The window moves on in steps, not with
    // every file, and the paths of the entries behind it are let go.
    void met_At(size_t i) {
        for (; i_Behind < i && i_Behind < a_Paths.size(); ++i_Behind) a_Paths[i_Behind] = QString();
        const bool b_Queued = met_LookedAtQueue();
        if (i < i_NextWindow && !b_Queued) return;
        if (i >= i_NextWindow) {
            i_NextWindow = i + i_Window / 8;
            a_Window.clear();
            for (size_t j = i; j < a_Paths.size() && a_Window.size() < size_t(i_Window); ++j) {
                if (u_Skip && u_Skip(j)) continue;
                if (!a_Paths[j]) a_Paths[j] = u_PathOf(j);
                if (!a_Paths[j]->isEmpty()) a_Window.push_back(*a_Paths[j]);
            }
        }
        met_Track();
    }
    void met_Forget(size_t i) {
        if (i < a_Paths.size() && a_Paths[i] && !a_Paths[i]->isEmpty()) u_Sampler->met_Drop(*a_Paths[i]);
        if (i < a_Paths.size()) a_Paths[i] = QString();
    }

private:
    // Called by the list's waits: files queued since the last look are sampled from now on.
    void met_LookAtQueue() {
        if (met_LookedAtQueue()) met_Track();
    }
    // True when the files queued beyond the list changed since the last look, which comes at
    // most every C_u_QueueLookEvery.
    bool met_LookedAtQueue() {
        const auto d_Now = std::chrono::steady_clock::now();
        if (d_Now - d_LastLook < C_u_QueueLookEvery) return false;
        d_LastLook = d_Now;
        return met_ReadQueue();
    }
    // True when the files queued beyond the list changed.
    bool met_ReadQueue() {
        std::vector<long long> a_Ready;
        if (!u_Service.met_ReadyQueuedIdsSince(i_SeenVersion, a_Ready)) return false;
        std::vector<std::pair<long long, QString>> a_Now;
        for (long long i_Id : a_Ready) {
            if (a_InList.count(i_Id)) continue;
            if (a_Now.size() + a_Window.size() >= size_t(C_i_SampleAheadFiles)) break;
            auto it = a_PathOfQueued.find(i_Id);
            if (it == a_PathOfQueued.end()) it = a_PathOfQueued.emplace(i_Id, met_PathOfRecord(i_Id)).first;
            if (!it->second.isEmpty()) a_Now.emplace_back(i_Id, it->second);
        }
        a_Queued.swap(a_Now);
        return true;
    }
    QString met_PathOfRecord(long long i_Id) {
        try {
            const auto u_File = u_Service.u_FileRepo.met_GetById(i_Id);
            return u_File && !u_File->b_Deleted ? uploadPathOf(s_Root, *u_File) : QString();
        } catch (const std::exception&) {
            return QString();  // busy: that file's wait takes all its samples itself
        }
    }
    void met_Track() {
        std::vector<QString> a_All = a_Window;
        for (const auto& [i_Id, s_Path] : a_Queued) a_All.push_back(s_Path);
        u_Sampler->met_Track(a_All);
    }

    SyncService& u_Service;
    const double d_Interval;
    const int i_Window;
    std::unique_ptr<StabilitySampler> u_Sampler;
    std::vector<std::optional<QString>> a_Paths;
    const std::set<long long> a_InList;
    const QString s_Root;
    std::function<QString(size_t)> u_PathOf;
    std::function<bool(size_t)> u_Skip;
    std::function<void()> f_WhileWaiting;
    ListDatabaseFiles u_DatabaseFiles;
    std::vector<QString> a_Window;                          // the list's entries sampled now
    std::vector<std::pair<long long, QString>> a_Queued;    // files queued beyond the list
    std::unordered_map<long long, QString> a_PathOfQueued;  // read once per record
    long long i_SeenVersion = -1;
    std::chrono::steady_clock::time_point d_LastLook{};
    size_t i_Behind = 0;      // entries before this one are done
    size_t i_NextWindow = 0;  // the entry at which the window is moved on
};

bool SyncService::met_WasWithdrawnDuringRun(long long i_FileId) {
    return met_LatestWithdrawal(i_FileId) != 0;
}

long long SyncService::met_WithdrawalCount() {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    return i_WithdrawalCounter;
}

long long SyncService::met_LatestWithdrawal(long long i_FileId) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    const auto it = a_WithdrawnDuringRun.find(i_FileId);
    return it == a_WithdrawnDuringRun.end() ? 0 : it->second;
}

bool SyncService::met_DeletionWithdrawn(const FileMetadata& u_File) {
    const long long i_Id = u_File.i_Id.value_or(0);
    if (!met_WasWithdrawnDuringRun(i_Id)) return false;
    // A newer version came down for it (or the server removed or renamed it meanwhile).
    fun_Print(QStringLiteral("Skipping deletion of %1 (ID: %2) - withdrawn from the queue")
                  .arg(u_File.s_Name.value_or(QString()), QString::number(i_Id)));
    return true;
}

bool SyncService::met_UploadStillWanted(const FileMetadata& u_File) {
    const long long i_Id = u_File.i_Id.value_or(0);
    if (met_WasWithdrawnDuringRun(i_Id)) {
        fun_Print(QStringLiteral("Skipping upload of %1 (ID: %2) - withdrawn from the queue")
                      .arg(u_File.s_Name.value_or(QString()), QString::number(i_Id)));
        return false;
    }
    try {
        const auto u_Now = u_FileRepo.met_GetById(i_Id);
        if (u_Now && met_IsFilePaused(*u_Now)) {
            fun_Print(QStringLiteral("Skipping sync for paused file: %1 (ID: %2) - paused until %3")
                          .arg(u_Now->s_Name.value_or(QString()), QString::number(i_Id),
                               u_Now->d_PauseExpiration.value_or(QString())));
            return false;
        }
    } catch (const std::exception&) {
        // The record cannot be read again: the upload goes on as it was sorted.
    }
    return true;
}

bool SyncService::met_KnownToServer(const FileMetadata& u_File) const {
    if (u_File.i_ServerFileId && *u_File.i_ServerFileId != 0) return true;
    // Sent from here and not linked yet (a server that reports no own changes back).
    return u_File.i_Id && met_LastSentHash(*u_File.i_Id).has_value();
}

void SyncService::met_SetServerCatchUp(ServerCatchUp f_CatchUp) {
    std::lock_guard<std::mutex> u_Lock(u_HostLock);
    f_ServerCatchUp = std::move(f_CatchUp);
}

SendTarget SyncService::met_TargetOf(const FileMetadata& u_File,
                                     std::optional<std::pair<QString, QString>> u_OldPlace) {
    SendTarget u_Target;
    if (u_File.i_ServerFileId && *u_File.i_ServerFileId != 0) u_Target.i_ServerFileId = u_File.i_ServerFileId;
    u_Target.s_Name = u_File.s_Name.value_or(QString());
    u_Target.s_Folder = u_File.s_RelativePath.value_or(QString());
    u_Target.u_OldPlace = std::move(u_OldPlace);
    return u_Target;
}

bool SyncService::met_OvertakenByServer(const FileMetadata& u_File, const SendTarget& u_Target,
                                        long long i_Since, const QString& s_MarkedPath) {
    ServerCatchUp f_CatchUp;
    {
        std::lock_guard<std::mutex> u_Lock(u_HostLock);
        f_CatchUp = f_ServerCatchUp;
    }
    if (!f_CatchUp) return false;
    // Only when the server's side is about to write: no write of this thread's upload group
    // stays open meanwhile, and the file is one like any other while its changes come in
    // (another writer's version of it comes down, and this device's unsent content is kept aside).
    bool b_Unmarked = false;
    const auto f_BeforeApplying = [&] {
        if (ConnectionScope* u_Group = ConnectionScope::met_Active(s_DbPath, true)) {
            try {
                u_Group->met_Flush();
            } catch (const std::exception&) {
                // The group commits later; the server's side waits for the lock meanwhile.
            }
        }
        if (!s_MarkedPath.isEmpty() && !b_Unmarked) {
            met_UnmarkPathProcessing(s_MarkedPath);
            b_Unmarked = true;
        }
    };
    try {
        f_CatchUp(u_Target, f_BeforeApplying);
    } catch (...) {
        // The reading reports its own failures; the change goes on with what is known.
    }
    if (b_Unmarked) met_MarkPathProcessing(s_MarkedPath);
    return met_LatestWithdrawal(u_File.i_Id.value_or(0)) != i_Since;
}

void SyncService::met_ConnectToSignal(const std::shared_ptr<FilesChangedSignal>& u_Hub) {
    {
        std::lock_guard<std::mutex> u_Lock(u_HostLock);
        u_FilesChangedSignal = u_Hub;
    }
    if (!u_Hub) return;
    // No context object: the receiver runs on the emitting thread and only starts a worker.
    // It holds the service weakly, so a late emission never reaches a service that has gone.
    std::weak_ptr<SyncService> u_Weak = weak_from_this();
    QObject::connect(u_Hub.get(), &FilesChangedSignal::filesChanged, [u_Weak] {
        if (auto u_Self = u_Weak.lock()) u_Self->met_SyncAllChanges();
    });
}

void SyncService::met_ScheduleRetryTimer(std::optional<double> f_Delay) {
    if (!f_Delay) return;
    const double d_Delay = std::max(*f_Delay, u_Timing.f_MinRetryTimerDelay);
    const double d_Target = fun_WallSeconds() + d_Delay;
    std::lock_guard<std::mutex> u_Lock(u_RetryTimerLock);
    if (u_RetryTimer && u_RetryTimer->met_IsPending() && f_NextRetryAt && *f_NextRetryAt <= d_Target) return;
    if (u_RetryTimer) u_RetryTimer->met_Cancel();
    f_NextRetryAt = d_Target;
    const long long i_Timer = ++i_RetryTimerGeneration;
    std::weak_ptr<SyncService> u_Weak = weak_from_this();
    u_RetryTimer = std::make_unique<OneShotTimer>(d_Delay, [u_Weak, i_Timer] {
        try {
            auto u_Self = u_Weak.lock();
            if (!u_Self) return;
            {
                // A timer replaced while it fired must not clear its successor's aim.
                std::lock_guard<std::mutex> u_TimerLock(u_Self->u_RetryTimerLock);
                if (u_Self->i_RetryTimerGeneration == i_Timer) u_Self->f_NextRetryAt.reset();
            }
            u_Self->met_SyncAllChanges();
        } catch (...) {
            // A timer thread never ends the program.
        }
    });
    u_RetryTimer->met_Start();
}

void SyncService::met_SyncAllChanges() {
    if (b_Closed.load()) return;
    std::shared_ptr<SyncService> u_Self = shared_from_this();
    try {
        std::thread([u_Self] {
            try {
                u_Self->met_SyncWorker();
            } catch (...) {
                fun_Print("Sync error: unexpected failure");
            }
        }).detach();
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Sync error: %1").arg(fun_ErrorText(e)));
    }
}

SyncService::QueueOutlook SyncService::met_QueueOutlookLocked() const {
    QueueOutlook u_Outlook;
    const double d_Now = fun_WallSeconds();
    std::optional<double> d_Earliest;
    for (long long i_Id : a_PendingFileIds.met_Ids()) {
        const auto it = a_RetryAfter.find(i_Id);
        if (it == a_RetryAfter.end() || it->second <= d_Now) {
            u_Outlook.b_Ready = true;
            return u_Outlook;
        }
        d_Earliest = d_Earliest ? std::min(*d_Earliest, it->second) : it->second;
    }
    if (d_Earliest) u_Outlook.d_Delay = std::max(u_Timing.f_MinRetryTimerDelay, *d_Earliest - d_Now);
    return u_Outlook;
}

void SyncService::met_EndRun(long long i_RunId, bool b_StartNext, bool b_LookAgain) {
    const bool b_Stopped = met_IsCancelled();
    {
        std::lock_guard<std::mutex> u_Lock(u_SyncLock);
        // Only the run that owns the flag may clear it: a cancelled run must not
        // end a run that started after it.
        long long i_Expected = i_RunId;
        const bool b_Owned = i_ActiveRunId.compare_exchange_strong(i_Expected, 0);
        if (b_Owned) b_SyncInProgress.store(false);
        // Triggers that came while this run held the flag were turned away: whatever they
        // queued is taken up now, by the next run or by the retry timer.
        if (b_Owned && b_LookAgain && !b_Stopped && !b_StartNext && !b_Closed.load()) {
            const QueueOutlook u_Outlook = met_QueueOutlookLocked();
            if (u_Outlook.b_Ready)
                b_StartNext = true;
            else if (u_Outlook.d_Delay)
                met_ScheduleRetryTimer(*u_Outlook.d_Delay);
        }
    }
    // A run that was stopped (a cancellation, the end of the session) never starts the next one.
    if (b_StartNext && !b_Stopped) met_SyncAllChanges();
}

void SyncService::met_SyncWorker() {
    if (b_Closed.load()) return;
    long long i_RunId = 0;
    std::vector<PendingQueue::Entry> a_Snapshot;
    std::vector<long long> a_Ids;
    if (!met_BeginRun(i_RunId, a_Snapshot, a_Ids)) return;
    struct GenerationReset {
        ~GenerationReset() { t_i_RunGeneration = -1; }
    } u_Reset;

    if (a_Ids.empty()) {
        met_RunFolderPass(i_RunId);
        return;
    }

    bool b_StartNext = false;
    bool b_Escaped = false;
    try {
        fun_Print(QStringLiteral("Syncing %1 specific files from queue...").arg(a_Ids.size()));
        if (met_StoppedAt(i_RunId, "Sync cancelled before file categorization")) return;
        SortedQueue u_Sorted;
        if (!met_SortQueue(i_RunId, a_Ids, u_Sorted)) return;
        if (!met_RunOperations(i_RunId, u_Sorted)) return;
        b_StartNext = met_PruneHandled(a_Snapshot, u_Sorted.a_Handled);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Sync error: %1").arg(fun_ErrorText(e)));
        b_StartNext = false;
        b_Escaped = true;
    }
    met_EndRun(i_RunId, b_StartNext, !b_Escaped);
}

// Under the queue lock: takes the run flag and a snapshot of the queue, unless a run holds it.
bool SyncService::met_BeginRun(long long& i_RunId, std::vector<PendingQueue::Entry>& a_Snapshot,
                               std::vector<long long>& a_Ids) {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    // A cancelled run that has not reached its end yet still counts as active.
    if (b_SyncInProgress.load() || i_ActiveRunId.load() != 0) {
        fun_Print("Sync already in progress, skipping this call");
        return false;
    }
    b_SyncInProgress.store(true);
    i_RunId = ++i_RunCounter;
    i_ActiveRunId.store(i_RunId);
    t_i_RunGeneration = i_CancelGeneration.load();
    a_Snapshot = a_PendingFileIds.met_Snapshot();
    a_WithdrawnDuringRun.clear();
    for (const auto& u_Entry : a_Snapshot) a_Ids.push_back(u_Entry.first);
    fun_Print(QStringLiteral("Starting sync worker with %1 files in queue: %2")
                  .arg(a_Ids.size())
                  .arg(idList(a_Ids)));
    return true;
}

// A check point: a cancelled run says where it stopped and ends without pruning.
bool SyncService::met_StoppedAt(long long i_RunId, const char* s_Where) {
    if (!met_IsCancelled()) return false;
    fun_Print(s_Where);
    met_EndRun(i_RunId, false);
    return true;
}

// A run with nothing queued compares the whole folder instead.
void SyncService::met_RunFolderPass(long long i_RunId) {
    bool b_PassFailed = false;
    try {
        met_FolderPass();
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Sync error: %1").arg(fun_ErrorText(e)));
        b_PassFailed = true;
    }
    // An overflow reported while this pass ran owes another one.
    met_EndRun(i_RunId, b_FolderPassOwed.load() && !met_IsCancelled(), !b_PassFailed);
}

// Sorts the queued ids into uploads, renames and deletions; false when the run was cancelled meanwhile.
bool SyncService::met_SortQueue(long long i_RunId, const std::vector<long long>& a_Ids,
                                SortedQueue& u_Sorted) {
    // The sorting only reads: its many small queries share one connection.
    std::optional<ConnectionScope> u_SortReads(std::in_place, s_DbPath, ConnectionScope::Use::Reads);
    for (long long i_Id : a_Ids) {
        if (met_StoppedAt(i_RunId, "Sync cancelled during file categorization")) return false;
        if (!met_IsRetryReady(i_Id)) {
            met_PrintDeferral(i_Id);
            continue;
        }
        u_Sorted.a_Handled.insert(i_Id);
        met_SortOne(i_Id, u_Sorted);
    }
    u_SortReads.reset();
    fun_Print(QStringLiteral("Categorization complete - Upload: %1, Rename: %2, Delete: %3")
                  .arg(u_Sorted.a_Uploads.size())
                  .arg(u_Sorted.a_Renames.size())
                  .arg(u_Sorted.a_Deletes.size()));
    return true;
}

void SyncService::met_PrintDeferral(long long i_Id) {
    std::optional<double> d_Wait;
    {
        std::lock_guard<std::mutex> u_Lock(u_SyncLock);
        const auto it = a_RetryAfter.find(i_Id);
        if (it != a_RetryAfter.end()) d_Wait = std::max(0.0, it->second - fun_WallSeconds());
    }
    if (d_Wait)
        fun_Print(QStringLiteral("Deferring file ID %1 for %2s before next retry")
                      .arg(i_Id)
                      .arg(QString::number(*d_Wait, 'f', 1)));
    else
        fun_Print(QStringLiteral("Deferring file ID %1 until next retry window").arg(i_Id));
}

// One queued id to its list, or passed over with a line.
void SyncService::met_SortOne(long long i_Id, SortedQueue& u_Sorted) {
    try {
        const auto u_File = u_FileRepo.met_GetById(i_Id);
        if (!u_File) {
            fun_Print(QStringLiteral("File ID %1 not found in database - removing from queue").arg(i_Id));
            return;
        }
        const QString s_Name = u_File->s_Name.value_or(QString());
        if (met_IsTemporaryOfficeFile(*u_File)) {
            fun_Print(QStringLiteral("Skipping sync for temporary Office file: %1 (ID: %2)")
                          .arg(s_Name, QString::number(i_Id)));
            return;
        }
        if (met_IsFilePaused(*u_File)) {
            fun_Print(QStringLiteral("Skipping sync for paused file: %1 (ID: %2) - paused until %3")
                          .arg(s_Name, QString::number(i_Id), u_File->d_PauseExpiration.value_or(QString())));
            return;
        }
        if (u_File->b_Deleted) {
            u_Sorted.a_Deletes.push_back(*u_File);
            return;
        }
        // A rename since the last pause counts only while the rename step can still
        // act on it; older ones go to the upload list so the file is not lost.
        bool b_Renamed = met_HasRecentRenameSincePause(i_Id) && met_HasRenameInRenameWindow(i_Id);
        if (!b_Renamed) b_Renamed = met_HasRecentRename(i_Id);
        // A rename put off by a busy database is retried as the rename it is.
        if (!b_Renamed) b_Renamed = met_WasDeferredWhileBusy(i_Id) && met_HasRenameInRenameWindow(i_Id);
        // A rename or move the server has not carried out stays one, however long it waited
        // in the queue: sent as an upload, it would leave the old copy on the server.
        const auto u_Unsent = met_UnsentRelocation(*u_File);
        if (!b_Renamed) b_Renamed = u_Unsent.has_value();
        // The server holds no copy of it: a rename could only reach someone else's file at the
        // old name, so it goes up as a new file.
        if (b_Renamed && !u_Unsent && !met_KnownToServer(*u_File)) b_Renamed = false;
        // A rename the server has already carried out is not sent again: the change is
        // what came after it.
        if (b_Renamed && met_RenameAlreadySynchronized(i_Id)) b_Renamed = false;
        if (!b_Renamed) {
            fun_Print(QStringLiteral("File %1 added to upload queue (name: %2)").arg(i_Id).arg(s_Name));
            u_Sorted.a_Uploads.push_back(*u_File);
            return;
        }
        const bool b_Created = met_HasRecentCreation(i_Id);
        const bool b_Moved =
            met_IsRecentFolderMove(i_Id) || (u_Unsent && u_Unsent->s_OldFolder != u_Unsent->s_NewFolder);
        // A file the server holds at its old place is renamed there, not uploaded anew.
        const bool b_Synced = met_WasAlreadySynchronized(i_Id) || u_Unsent.has_value();
        if (b_Moved) {
            fun_Print(
                QStringLiteral("File %1 was moved between folders - treating as folder move").arg(i_Id));
            u_Sorted.a_Renames.push_back(*u_File);
        } else if (b_Created && !b_Synced) {
            fun_Print(
                QStringLiteral("File %1 was created then renamed (never synced) - treating as new upload")
                    .arg(i_Id));
            u_Sorted.a_Uploads.push_back(*u_File);
        } else if (b_Created) {
            fun_Print(QStringLiteral("File %1 was created then renamed (already synced) - treating as rename")
                          .arg(i_Id));
            u_Sorted.a_Renames.push_back(*u_File);
        } else {
            fun_Print(QStringLiteral("File %1 was simply renamed - treating as rename").arg(i_Id));
            u_Sorted.a_Renames.push_back(*u_File);
        }
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error categorizing file ID %1: %2").arg(i_Id).arg(fun_ErrorText(e)));
        // A busy database is no verdict on the file: it is sorted again later.
        if (fun_IsDatabaseLocked(e)) met_DeferWhileBusy(i_Id);
    }
}

// Uploads, renames, deletions, in that order; false when the run was cancelled meanwhile.
bool SyncService::met_RunOperations(long long i_RunId, const SortedQueue& u_Sorted) {
    const QString s_UploadRoot =
        u_Sorted.a_Uploads.empty() ? QString() : u_Settings.met_GetFolderPath().value_or(QString());
    std::vector<long long> a_UploadIds;
    for (const FileMetadata& u_File : u_Sorted.a_Uploads) a_UploadIds.push_back(u_File.i_Id.value_or(0));
    UploadLookAhead u_Ahead(
        *this, a_UploadIds, s_UploadRoot,
        [&](size_t j) { return uploadPathOf(s_UploadRoot, u_Sorted.a_Uploads[j]); },
        [&](size_t j) { return met_WasWithdrawnDuringRun(u_Sorted.a_Uploads[j].i_Id.value_or(0)); });
    bool b_Cancelled = false;
    if (!u_Sorted.a_Uploads.empty()) {
        // The uploads' rows share one connection and become durable in groups, also while an
        // upload waits on the network: a crash loses at most the last group, which the next
        // comparison records again. The group ends (durable) before the run does.
        WriteGroup u_Rows(s_DbPath);
        for (size_t i = 0; i < u_Sorted.a_Uploads.size(); ++i) {
            const FileMetadata& u_File = u_Sorted.a_Uploads[i];
            if (met_IsCancelled()) {
                b_Cancelled = true;
                break;
            }
            u_Ahead.met_At(i);
            const long long i_Id = u_File.i_Id.value_or(0);
            if (!met_UploadStillWanted(u_File)) {
                u_Ahead.met_Forget(i);
                continue;
            }
            fun_Print(QStringLiteral("Processing upload for file: %1 (ID: %2)")
                          .arg(u_File.s_Name.value_or(QString()), QString::number(i_Id)));
            const bool b_Forced = met_ConsumeForceUploadFlag(i_Id);
            if (b_Forced)
                fun_Print(QStringLiteral("Forcing upload for file ID %1 due to reconciliation").arg(i_Id));
            met_SyncFile(u_File, b_Forced);
            u_Rows.met_CommitIfDue();
        }
    }
    if (b_Cancelled && met_StoppedAt(i_RunId, "Sync cancelled during upload processing")) return false;
    for (const FileMetadata& u_File : u_Sorted.a_Renames) {
        if (met_StoppedAt(i_RunId, "Sync cancelled during rename processing")) return false;
        const long long i_Id = u_File.i_Id.value_or(0);
        fun_Print(QStringLiteral("Processing rename for file ID: %1").arg(i_Id));
        met_SyncRenameById(i_Id);
    }
    for (const FileMetadata& u_File : u_Sorted.a_Deletes) {
        if (met_StoppedAt(i_RunId, "Sync cancelled during delete processing")) return false;
        const long long i_Id = u_File.i_Id.value_or(0);
        if (met_DeletionWithdrawn(u_File)) continue;
        fun_Print(QStringLiteral("Processing deletion for file: %1 (ID: %2)")
                      .arg(u_File.s_Name.value_or(QString()), QString::number(i_Id)));
        met_SyncDelete(i_Id, u_File.s_Name.value_or(QString()), u_File.s_RelativePath);
    }
    return true;
}

// Prunes what this run handled, unless its entry changed meanwhile; true when the next run should start.
bool SyncService::met_PruneHandled(const std::vector<PendingQueue::Entry>& a_Snapshot,
                                   const std::set<long long>& a_Handled) {
    bool b_StartNext = false;
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    if (b_Closed.load() || t_i_RunGeneration != i_CancelGeneration.load()) {
        // Cancelled during the last operation: the cancellation has already emptied the queue.
    } else {
        for (const auto& [i_Id, i_Version] : a_Snapshot) {
            if (!a_Handled.count(i_Id)) continue;
            if (a_PendingFileIds.met_Version(i_Id) == i_Version) met_DropLocked(i_Id);
        }
        if (a_PendingFileIds.met_IsEmpty()) {
            fun_Print("Sync completed. Queue is empty.");
            // Changes the watcher may have missed are found by the folder pass of the next run.
            if (b_FolderPassOwed.load()) b_StartNext = true;
        } else {
            const QueueOutlook u_Outlook = met_QueueOutlookLocked();
            const std::vector<long long> a_Left = a_PendingFileIds.met_Ids();
            if (u_Outlook.b_Ready) {
                fun_Print(QStringLiteral("Sync completed. %1 files remain in queue: %2")
                              .arg(a_Left.size())
                              .arg(idList(a_Left)));
                b_StartNext = true;
            } else {
                const double d_Delay = u_Outlook.d_Delay.value_or(u_Timing.f_MinRetryTimerDelay);
                fun_Print(QStringLiteral("Sync completed. %1 files deferred; retrying in %2s")
                              .arg(a_Left.size())
                              .arg(QString::number(d_Delay, 'f', 1)));
                met_ScheduleRetryTimer(d_Delay);
            }
        }
    }
    return b_StartNext;
}

void SyncService::met_RequestFolderPass() {
    b_FolderPassOwed.store(true);
    met_SyncAllChanges();
}

void SyncService::met_FolderPass() {
    b_FolderPassOwed.store(false);
    fun_Print("No specific files queued, performing targeted sync via reconciliation...");
    const QString s_Folder = u_Settings.met_GetFolderPath().value_or(QString());
    ReconcilerOptions u_Options;
    u_Options.u_BeingWritten = [this](const QString& s_Path) { return met_IsPathDownloading(s_Path); };
    const ReconciliationSummary u_Summary =
        OfflineReconciler(s_DbPath, s_Folder, u_Options).met_PerformReconciliation();
    // What the server's side wrote before the comparison is in what the comparison found.
    const long long i_Compared = met_WithdrawalCount();
    // Records never uploaded yet look unchanged to the comparison, yet still owe their upload.
    const std::vector<FileMetadata> a_Owed =
        u_Summary.success ? met_RecordsOwedAnUpload(s_Folder, u_Summary.affected_file_ids)
                          : std::vector<FileMetadata>{};
    std::vector<FileMetadata> a_Deletes;
    if (u_Summary.success && !u_Summary.affected_file_ids.empty()) {
        fun_Print(QStringLiteral("Reconciliation found %1 changed files to sync")
                      .arg(u_Summary.affected_file_ids.size()));
        met_MarkForceUploadIds(u_Summary.affected_file_ids);
        const std::vector<long long>& a_Ids = u_Summary.affected_file_ids;
        // The uploads' rows become durable in groups, as in a run.
        std::optional<WriteGroup> u_Rows(std::in_place, s_DbPath);
        // The record is still read at each file's turn; the look-ahead reads it only for its path.
        UploadLookAhead u_Ahead(*this, a_Ids, s_Folder, [&](size_t j) {
            try {
                const auto u_File = u_FileRepo.met_GetById(a_Ids[j]);
                return u_File && !u_File->b_Deleted ? uploadPathOf(s_Folder, *u_File) : QString();
            } catch (const std::exception&) {
                return QString();
            }
        });
        for (size_t i = 0; i < a_Ids.size(); ++i) {
            u_Ahead.met_At(i);
            const long long i_Id = a_Ids[i];
            auto u_File = u_FileRepo.met_GetById(i_Id);
            if (!u_File || met_IsTemporaryOfficeFile(*u_File)) continue;
            // A download replaced the file meanwhile: its change is no longer this device's to send.
            if (met_LatestWithdrawal(i_Id) > i_Compared) {
                met_ConsumeForceUploadFlag(i_Id);
                continue;
            }
            if (met_IsFilePaused(*u_File)) {
                // Nothing of a paused file goes out, a deletion included: the change waits for
                // the pause's end, which sends it.
                met_ConsumeForceUploadFlag(i_Id);
                met_KeepForPauseEnd(*u_File);
                continue;
            }
            if (u_File->b_Deleted) {
                // A deletion the watcher could not record: no later comparison would see it again.
                met_ConsumeForceUploadFlag(i_Id);
                a_Deletes.push_back(*u_File);
                continue;
            }
            met_SyncFile(*u_File, met_ConsumeForceUploadFlag(i_Id));
            u_Rows->met_CommitIfDue();
        }
    } else if (u_Summary.success && a_Owed.empty()) {
        fun_Print("Reconciliation completed: No changes detected, nothing to sync");
    }
    if (u_Summary.success) {
        if (!a_Owed.empty())
            fun_Print(QStringLiteral("Uploading %1 files still owed their first upload").arg(a_Owed.size()));
        met_UploadInOrder(a_Owed, s_Folder);
        // Deletions last, as in a run.
        for (const FileMetadata& u_File : a_Deletes) {
            if (met_IsCancelled()) break;
            if (met_DeletionWithdrawn(u_File)) continue;
            met_SyncDelete(u_File.i_Id.value_or(0), u_File.s_Name.value_or(QString()), u_File.s_RelativePath);
        }
    } else {
        fun_Print(QStringLiteral("Reconciliation failed: %1")
                      .arg(u_Summary.error && !u_Summary.error->isEmpty() ? *u_Summary.error
                                                                          : QStringLiteral("Unknown error")));
        fun_Print("Falling back to traditional full sync...");
        std::vector<FileMetadata> a_All;
        for (FileMetadata& u_File : u_FileRepo.met_GetAllActiveFiles())
            if (!met_IsTemporaryOfficeFile(u_File) && !met_IsFilePaused(u_File))
                a_All.push_back(std::move(u_File));
        met_UploadInOrder(a_All, s_Folder);
    }
}

void SyncService::met_KeepForPauseEnd(const FileMetadata& u_File) {
    const long long i_Id = u_File.i_Id.value_or(0);
    fun_Print(QStringLiteral("Skipping sync for paused file: %1 (ID: %2) - paused until %3")
                  .arg(u_File.s_Name.value_or(QString()), QString::number(i_Id),
                       u_File.d_PauseExpiration.value_or(QString())));
    try {
        u_FileRepo.met_SetChangedDuringPause(i_Id, 1);
    } catch (const std::exception&) {
        // The comparison has marked it already when it could; the file is not sent either way.
    }
}

void SyncService::met_UploadInOrder(const std::vector<FileMetadata>& a_Files, const QString& s_Root) {
    if (a_Files.empty()) return;
    WriteGroup u_Rows(s_DbPath);  // the uploads' rows become durable in groups, as in a run
    std::vector<long long> a_Ids;
    for (const FileMetadata& u_File : a_Files) a_Ids.push_back(u_File.i_Id.value_or(0));
    UploadLookAhead u_Ahead(*this, a_Ids, s_Root, [&](size_t j) { return uploadPathOf(s_Root, a_Files[j]); });
    for (size_t i = 0; i < a_Files.size(); ++i) {
        u_Ahead.met_At(i);
        met_SyncFile(a_Files[i], false);
        u_Rows.met_CommitIfDue();
    }
}

std::vector<FileMetadata> SyncService::met_RecordsOwedAnUpload(const QString& s_Folder,
                                                               const std::vector<long long>& a_Except) {
    std::vector<FileMetadata> a_Owed;
    if (s_Folder.isEmpty()) return a_Owed;
    const std::set<long long> a_Skip(a_Except.begin(), a_Except.end());
    for (const FileMetadata& u_File : u_FileRepo.met_GetAllActiveFiles()) {
        if (u_File.s_Hash != QLatin1String(C_s_PlaceholderHash) || !u_File.s_Name) continue;
        if (a_Skip.count(u_File.i_Id.value_or(0)) || met_IsTemporaryOfficeFile(u_File) ||
            met_IsFilePaused(u_File))
            continue;
        const QString s_Path =
            fun_JoinLocalPath(s_Folder, u_File.s_RelativePath.value_or(QString()), *u_File.s_Name);
        std::error_code u_Err;
        if (fun_IsStrictlyInside(s_Path, s_Folder) &&
            std::filesystem::is_regular_file(fun_PathFromUtf8(s_Path.toStdString()), u_Err))
            a_Owed.push_back(u_File);
    }
    return a_Owed;
}
