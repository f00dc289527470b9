// The pause watcher: ends expired pauses once a minute and sends on what changed.

#include <thread>

#include "core/files_changed_signal.h"
#include "core/placeholder_hash.h"
#include "services/sync.h"
#include "services/sync_internal.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/py_format.h"

namespace {

// The loop holds the service weakly: a session that drops its service ends its watcher too.
void runPauseWatcher(const std::weak_ptr<SyncService>& u_Weak, const std::shared_ptr<Event>& u_Stop) {
    const NaiveDateTime d_Now = fun_NowLocal();
    const double d_First = 60.0 - (d_Now.i_Second + d_Now.i_Microsecond / 1e6);
    if (u_Stop->met_WaitFor(d_First)) return;
    while (!u_Stop->met_IsSet()) {
        double d_Wait = 60.0;
        {
            auto u_Self = u_Weak.lock();
            if (!u_Self || u_Self->met_IsClosed()) return;
            const auto d_Start = std::chrono::steady_clock::now();
            try {
                u_Self->met_PauseWatcherCycle();
            } catch (const std::exception& e) {
                fun_Print(QStringLiteral("PauseWatcher unexpected error: %1").arg(fun_ErrorText(e)));
                const double d_Sleep = u_Self->u_Timing.f_PauseWatcherErrorSleep;
                u_Self.reset();
                std::this_thread::sleep_for(std::chrono::duration<double>(d_Sleep));
                continue;
            }
            const double d_Took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
            d_Wait = std::max(0.0, static_cast<double>(u_Self->u_PauseWatcherInterval) - d_Took);
        }
        if (u_Stop->met_WaitFor(d_Wait)) return;
    }
}

}  // namespace

void SyncService::met_StartPauseWatcher() {
    std::weak_ptr<SyncService> u_Weak = weak_from_this();
    std::shared_ptr<Event> u_Stop = u_PauseWatcherStop;
    u_PauseWatcherThread.met_Start([u_Weak, u_Stop] { runPauseWatcher(u_Weak, u_Stop); });
}

void SyncService::met_PauseWatcherLoop() {
    runPauseWatcher(weak_from_this(), u_PauseWatcherStop);
}

void SyncService::met_PauseWatcherCycle() {
    FileMetadataRepository u_Files(s_DbPath);
    FileLogsRepository u_Logs(s_DbPath);
    std::vector<FileMetadata> a_Expired;
    try {
        a_Expired = u_Files.met_GetFilesWithExpiredPause();
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("PauseWatcher: error querying expired pauses: %1").arg(fun_ErrorText(e)));
        a_Expired.clear();
    }
    if (a_Expired.empty()) return;

    std::vector<long long> a_ExpiredIds;
    std::vector<long long> a_Changed;
    met_EndExpiredPauses(u_Files, u_Logs, a_Expired, a_ExpiredIds, a_Changed);
    const std::vector<long long> a_ToQueue = met_QueueChangedAfterPause(u_Files, a_Changed);
    met_NotifyPausesEnded(a_ExpiredIds, a_Changed, a_ToQueue);
}

// Each expired pause is cleared and logged; files changed meanwhile (or never uploaded) are kept aside.
void SyncService::met_EndExpiredPauses(FileMetadataRepository& u_Files, FileLogsRepository& u_Logs,
                                       const std::vector<FileMetadata>& a_Expired,
                                       std::vector<long long>& a_ExpiredIds,
                                       std::vector<long long>& a_Changed) {
    for (const FileMetadata& u_File : a_Expired) {
        try {
            const long long i_Id = u_File.i_Id.value_or(0);
            a_ExpiredIds.push_back(i_Id);
            try {
                u_Files.met_SetPauseExpiration(i_Id, std::nullopt);
            } catch (const std::exception& e) {
                fun_Print(QStringLiteral("PauseWatcher: failed clearing pause for %1: %2")
                              .arg(i_Id)
                              .arg(fun_ErrorText(e)));
            }
            try {
                u_Logs.met_Insert(i_Id, QStringLiteral("Resumed"), QStringLiteral("Pause expired"));
            } catch (const std::exception& e) {
                fun_Print(QStringLiteral("PauseWatcher: failed inserting Resumed log for %1: %2")
                              .arg(i_Id)
                              .arg(fun_ErrorText(e)));
            }
            if (u_File.b_ChangedDuringPause || u_File.s_Hash == QLatin1String(C_s_PlaceholderHash)) {
                a_Changed.push_back(i_Id);
                u_Files.met_SetChangedDuringPause(i_Id, 0);
            }
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("PauseWatcher: error processing expired row: %1").arg(fun_ErrorText(e)));
        }
    }
}

std::vector<long long> SyncService::met_LiveIds(FileMetadataRepository& u_Files,
                                                const std::vector<long long>& a_Ids) {
    std::vector<long long> a_Live;
    for (long long i_Id : a_Ids) {
        try {
            const auto u_File = u_Files.met_GetById(i_Id);
            if (u_File && !u_File->b_Deleted) a_Live.push_back(i_Id);
        } catch (const std::exception&) {
            // Unreadable now: its upload is still sent forced, as an unknown change.
            a_Live.push_back(i_Id);
        }
    }
    return a_Live;
}

// The changed files go to the queue, a pending move first, with the forced mark for live files;
// the ids queued are answered.
std::vector<long long> SyncService::met_QueueChangedAfterPause(FileMetadataRepository& u_Files,
                                                               const std::vector<long long>& a_Changed) {
    std::vector<long long> a_ToQueue;
    try {
        for (long long i_Id : a_Changed) {
            met_HandlePendingMoveDuringPause(i_Id);
            // Always through the queue, never beside an active run: an upload started here
            // would stop when that run ends, and the change would be lost.
            a_ToQueue.push_back(i_Id);
            try {
                u_Files.met_SetChangedDuringPause(i_Id, 0);
            } catch (const std::exception&) {
            }
        }
        if (!a_ToQueue.empty()) {
            // A change recorded during a pause may already stand in the record (a comparison
            // writes the file's new hash and size): the upload must not take the file for sent.
            met_MarkForceUploadIds(met_LiveIds(u_Files, a_ToQueue));
            met_AddFilesToSyncQueue(a_ToQueue);
            met_SyncAllChanges();
        }
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("PauseWatcher: error processing changed expired files inline: %1")
                      .arg(fun_ErrorText(e)));
    }
    return a_ToQueue;
}

// The interface hears of the resumed files; without a hub the changed ones are sent all the same.
void SyncService::met_NotifyPausesEnded(const std::vector<long long>& a_ExpiredIds,
                                        const std::vector<long long>& a_Changed,
                                        const std::vector<long long>& a_ToQueue) {
    const auto u_Hub = met_GetFilesChangedSignal();
    if (u_Hub) {
        try {
            if (!a_ToQueue.empty()) {
                fun_Print(QStringLiteral("PauseWatcher: notifying UI+sync for expired enqueued IDs: %1")
                              .arg(fun_PyRepr(PyValue(a_Changed))));
                emit u_Hub->filesChanged();
            } else {
                fun_Print(QStringLiteral("PauseWatcher: notifying UI (no enqueue) for expired IDs: %1")
                              .arg(fun_PyRepr(PyValue(a_ExpiredIds))));
                try {
                    emit u_Hub->reconciliationFinished(false);
                } catch (...) {
                }
            }
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("PauseWatcher: failed emitting UI signals: %1").arg(fun_ErrorText(e)));
        }
    } else if (!a_Changed.empty()) {
        met_SyncAllChanges();
    }
}

void SyncService::met_StopPauseWatcher() {
    try {
        u_PauseWatcherStop->met_Set();
        u_PauseWatcherThread.met_Join(u_Timing.f_PauseWatcherJoin);
    } catch (...) {
    }
}
