#include "services/post_login.h"

#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_set>

#include "config/settings.h"
#include "core/files_changed_signal.h"
#include "core/placeholder_hash.h"
#include "services/auth.h"
#include "services/remote_sync.h"
#include "services/sync.h"
#include "storage/base_repository.h"
#include "storage/connection.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/paths.h"
#include "utils/py_format.h"

namespace {

QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// A missing folder or name counts as empty text. The answer is also false when fun_SafeLocalPath
// gives no path, and when a folder stands at the place instead of a file.
bool fileExists(const QString& s_Root, const FileMetadata& u_Row) {
    const auto s_Path =
        fun_SafeLocalPath(s_Root, u_Row.s_RelativePath.value_or(QString()), u_Row.s_Name.value_or(QString()));
    return s_Path && QFileInfo(*s_Path).isFile();
}

// Opens a connection of its own for the one query and reads column 0 of the rows, in the order the
// SQL gives. A row whose first column gives no integer is left out.
std::vector<long long> idsOf(const QString& s_DbPath, const QString& s_Sql) {
    Connection u_Conn(s_DbPath);
    std::vector<long long> a_Ids;
    for (const DbRow& a_Row : u_Conn.met_Query(s_Sql))
        if (auto i = a_Row.at(0).met_ToInt()) a_Ids.push_back(*i);
    return a_Ids;
}

// Work a session may have left owed to the server, whatever the records' hashes say:
// files never synchronized, files changed after their last synchronisation, deletions never sent.
struct OwedWork {
    std::vector<long long> a_NeverSynchronized;
    std::vector<long long> a_ChangedSince;  // uploaded with the forced mark
    std::vector<long long> a_DeletionsOwed;
};

// Takes the log's i_Id as the order of events: the greater id is the later action. Deleted and
// live records are kept apart by b_Deleted, so a deletion cannot share a list with an upload.
OwedWork owedWork(const QString& s_DbPath) {
    OwedWork u_Owed;
    // Both NULL and 0 stand for a record without a server id. One 'Synchronized' row at whatever
    // age is enough to leave the record out.
    u_Owed.a_NeverSynchronized =
        idsOf(s_DbPath,
              QStringLiteral("SELECT m.i_Id FROM tbl_FileMetadata m WHERE m.b_Deleted = 0 AND "
                             "(m.i_ServerFileId IS NULL OR m.i_ServerFileId = 0) AND NOT EXISTS (SELECT 1 "
                             "FROM tbl_FileLogs l WHERE l.i_FileMetadataId = m.i_Id AND l.s_Action = "
                             "'Synchronized') ORDER BY m.i_Id"));
    // Compares the newest 'Modified' row with the newest 'Synchronized' or 'Restored' one. With
    // Synchronized at log id 10 and Modified at 14 the file is owed; a Restored row at 15 settles
    // it. Without a settling row COALESCE gives 0, so one 'Modified' row suffices; without a
    // 'Modified' row the comparison is NULL and the record is left out.
    u_Owed.a_ChangedSince =
        idsOf(s_DbPath,
              QStringLiteral("SELECT m.i_Id FROM tbl_FileMetadata m WHERE m.b_Deleted = 0 AND "
                             "(SELECT MAX(l.i_Id) FROM tbl_FileLogs l WHERE l.i_FileMetadataId = m.i_Id AND "
                             "l.s_Action = 'Modified') > COALESCE((SELECT MAX(l.i_Id) FROM tbl_FileLogs l "
                             "WHERE l.i_FileMetadataId = m.i_Id AND l.s_Action IN ('Synchronized', "
                             "'Restored')), 0) ORDER BY m.i_Id"));
    // The newest of the three actions decides. A deletion that came from the server is followed by
    // a 'Restored' row, written by met_HandleDeleteEvent, so it is not sent back as a local one.
    u_Owed.a_DeletionsOwed =
        idsOf(s_DbPath,
              QStringLiteral("SELECT m.i_Id FROM tbl_FileMetadata m WHERE m.b_Deleted = 1 AND "
                             "m.i_ServerFileId IS NOT NULL AND m.i_ServerFileId != 0 AND (SELECT l.s_Action "
                             "FROM tbl_FileLogs l WHERE l.i_FileMetadataId = m.i_Id AND l.s_Action IN "
                             "('Deleted', 'Synchronized', 'Restored') ORDER BY l.i_Id DESC LIMIT 1) = "
                             "'Deleted' ORDER BY m.i_Id"));
    return u_Owed;
}

}  // namespace

ReconciliationSummary fun_PerformOfflineReconciliation(std::shared_ptr<FilesChangedSignal> u_Hub,
                                                       std::shared_ptr<SyncService> u_SyncService) {
    try {
        Settings u_Settings;
        const auto s_Folder = u_Settings.met_GetFolderPath();
        if (!s_Folder || !QFileInfo(*s_Folder).isDir())
            return ReconciliationSummary::met_Failure(QStringLiteral("Invalid folder path in settings"));
        ReconcilerOptions u_Options;
        if (u_SyncService)
            u_Options.u_BeingWritten = [u_SyncService](const QString& s_Path) {
                return u_SyncService->met_IsPathDownloading(s_Path);
            };
        ReconciliationSummary u_Summary =
            OfflineReconciler(u_Settings.s_DbPath, *s_Folder, u_Options).met_PerformReconciliation();
        if (!u_Summary.success || !u_SyncService) {
            u_Summary.effective_changes = 0;
            return u_Summary;
        }
        std::vector<long long> a_ToQueue;
        std::unordered_set<long long> a_Queued;  // the ids of a_ToQueue
        std::vector<long long> a_Forced;
        std::vector<long long> a_SkippedPaused;
        auto queued = [&](long long i_Id) { return a_Queued.count(i_Id) > 0; };
        auto enqueue = [&](long long i_Id) {
            if (a_Queued.insert(i_Id).second) a_ToQueue.push_back(i_Id);
        };
        // The many small reads below share one connection.
        std::optional<ConnectionScope> u_Reads(std::in_place, u_Settings.s_DbPath,
                                               ConnectionScope::Use::Reads);
        auto markPaused = [&](long long i_Id) {
            try {
                u_SyncService->u_FileRepo.met_SetChangedDuringPause(i_Id, 1);
            } catch (...) {
            }
            // A file met by several of the scans below is still one skipped file.
            if (std::find(a_SkippedPaused.begin(), a_SkippedPaused.end(), i_Id) == a_SkippedPaused.end())
                a_SkippedPaused.push_back(i_Id);
        };
        try {
            for (long long i_Id : u_Summary.affected_file_ids) {
                std::optional<FileMetadata> u_Row;
                try {
                    u_Row = u_SyncService->u_FileRepo.met_GetById(i_Id);
                } catch (...) {
                    enqueue(i_Id);
                    continue;
                }
                if (u_Row && SyncService::met_IsFilePaused(*u_Row)) {
                    markPaused(i_Id);
                    continue;
                }
                enqueue(i_Id);
                if (!u_Row || u_Row->b_Deleted == 0) a_Forced.push_back(i_Id);
            }

            try {
                const QString s_Root = u_Settings.met_GetFolderPath().value_or(QString());
                const auto a_Live = u_SyncService->u_FileRepo.met_GetAllActiveFiles();
                int i_Added = 0;
                for (const FileMetadata& u_Row : a_Live) {
                    const long long i_Id = u_Row.i_Id.value_or(0);
                    if (u_Row.s_Hash.value_or(QString()) != QLatin1String(C_s_PlaceholderHash) ||
                        !fileExists(s_Root, u_Row))
                        continue;
                    if (SyncService::met_IsFilePaused(u_Row)) {
                        markPaused(i_Id);
                    } else if (!queued(i_Id)) {
                        enqueue(i_Id);
                        ++i_Added;
                    }
                }
                if (i_Added > 0)
                    fun_Print(QStringLiteral("Added %1 pending uploads with placeholder hash to sync queue")
                                  .arg(i_Added));

                // Queue and forced set live in memory only: what an earlier session left
                // unsent is found again through the action log.
                const OwedWork u_Owed = owedWork(u_Settings.s_DbPath);
                auto take = [&](const std::vector<long long>& a_Ids, bool b_Forced, bool b_NeedsFile) {
                    int n = 0;
                    for (long long i_Id : a_Ids) {
                        if (queued(i_Id)) continue;
                        const auto u_Row = u_SyncService->u_FileRepo.met_GetById(i_Id);
                        if (!u_Row || (b_NeedsFile && !fileExists(s_Root, *u_Row))) continue;
                        if (SyncService::met_IsFilePaused(*u_Row)) {
                            markPaused(i_Id);
                            continue;
                        }
                        enqueue(i_Id);
                        if (b_Forced) a_Forced.push_back(i_Id);
                        ++n;
                    }
                    return n;
                };
                const int i_Never = take(u_Owed.a_NeverSynchronized, false, true);
                if (i_Never > 0)
                    fun_Print(QStringLiteral("Added %1 never-synchronized files to sync queue").arg(i_Never));
                const int i_Unsent =
                    take(u_Owed.a_ChangedSince, true, true) + take(u_Owed.a_DeletionsOwed, false, false);
                if (i_Unsent > 0)
                    fun_Print(
                        QStringLiteral("Added %1 files with unsent changes to sync queue").arg(i_Unsent));
            } catch (const std::exception& e) {
                fun_Print(QStringLiteral("Error scanning placeholder-hash files for enqueue: %1")
                              .arg(errorText(e)));
            }

            u_Reads.reset();
            if (!a_ToQueue.empty()) {
                try {
                    u_SyncService->met_MarkForceUploadIds(a_Forced);
                } catch (...) {
                }
                u_SyncService->met_AddFilesToSyncQueue(a_ToQueue);
                fun_Print(QStringLiteral("Added %1 changed files to sync queue after reconciliation")
                              .arg(a_ToQueue.size()));
                if (u_Hub) {
                    try {
                        emit u_Hub->filesChanged();
                    } catch (...) {
                    }
                    fun_Print("Emitting filesChanged signal because changes were detected");
                }
            } else {
                if (!u_Summary.affected_file_ids.empty())
                    fun_Print(
                        "All reconciled changes are for paused files; marked changed-during-pause and did "
                        "not enqueue");
                else
                    fun_Print("No files were changed during reconciliation, sync queue remains empty");
                if (!a_SkippedPaused.empty())
                    fun_Print(QStringLiteral("Skipped enqueue for paused file IDs: %1")
                                  .arg(fun_PyRepr(a_SkippedPaused)));
                fun_Print("Skipping filesChanged signal emission - no changes detected");
            }
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("Error adding reconciled files to sync queue: %1").arg(errorText(e)));
        }
        u_Summary.effective_changes = static_cast<long long>(a_ToQueue.size());
        return u_Summary;
    } catch (const std::exception& e) {
        return ReconciliationSummary::met_Failure(
            QStringLiteral("Failed to initialize reconciliation: %1").arg(errorText(e)));
    }
}

namespace {

// Body of the background thread. f_WaitRound bounds one wait for the poller, so a logout during a
// long first pass is noticed after the current round instead of at its end.
void fun_AsyncReconciliation(std::shared_ptr<AuthService> u_Auth, std::shared_ptr<FilesChangedSignal> u_Hub,
                             std::shared_ptr<SyncService> u_Sync, std::shared_ptr<RemoteSyncService> u_Remote,
                             double f_WaitRound) {
    // A session that has ended counts as logged out: nothing is queued into it.
    auto loggedIn = [&] { return u_Auth->met_IsAuthenticated() && !(u_Sync && u_Sync->met_IsClosed()); };
    try {
        if (u_Remote) {
            fun_Print("Waiting for RemoteSync initial sync to complete before reconciliation...");
            while (true) {
                if (u_Remote->met_WaitForInitialSync(f_WaitRound)) {
                    fun_Print("RemoteSync initial sync completed, proceeding with reconciliation");
                    break;
                }
                // Checked before the poller's state: when a logout also stopped the poller, this
                // ends in an abort and not in a reconciliation for a session that is gone.
                if (!loggedIn()) {
                    fun_Print("Reconciliation aborted: user is no longer authenticated");
                    return;
                }
                if (!u_Remote->b_IsRunning.load()) {
                    fun_Print("RemoteSync is not running; proceeding with reconciliation");
                    break;
                }
            }
        }
        // Needed although the loop checks too: the login may have ended during the round that
        // succeeded, and without a remote service no check has been made yet.
        if (!loggedIn()) {
            fun_Print("Reconciliation aborted: user is no longer authenticated");
            return;
        }
        fun_Print("Starting post-login reconciliation in background thread...");
        const ReconciliationSummary u_Summary = fun_PerformOfflineReconciliation(u_Hub, u_Sync);
        if (u_Summary.success) {
            const long long i_Total = u_Summary.effective_changes.value_or(0);
            fun_Print(
                QStringLiteral("Reconciliation completed: %1 changes detected and updated").arg(i_Total));
            if (u_Hub) {
                try {
                    // The flag tells listeners whether ids were gathered for upload, not whether
                    // the reconciler found differences; with paused files alone it is false.
                    emit u_Hub->reconciliationFinished(i_Total > 0);
                } catch (const std::exception& e) {
                    fun_Print(QStringLiteral("Error emitting reconciliation signal: %1").arg(errorText(e)));
                }
            }
        } else {
            const QString s_Error = u_Summary.error.value_or(QString());
            fun_Print(QStringLiteral("Reconciliation failed: %1")
                          .arg(s_Error.isEmpty() ? QStringLiteral("Unknown error") : s_Error));
        }
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Post-login reconciliation error: %1").arg(errorText(e)));
    } catch (...) {
        // An exception that leaves a thread's function ends the program through std::terminate, so
        // other types than std::exception are caught as well.
        fun_Print("Post-login reconciliation error: unknown error");
    }
}

}  // namespace

// Returns true at once, also when the thread could not be started; the outcome is told by
// reconciliationFinished and the console.
bool AuthService::met_PerformPostLoginReconciliation(std::shared_ptr<FilesChangedSignal> u_Hub,
                                                     std::shared_ptr<SyncService> u_Sync,
                                                     std::shared_ptr<RemoteSyncService> u_Remote,
                                                     double f_WaitRound) {
    // The service must already be owned by a shared_ptr, or shared_from_this throws, here outside
    // the try. The thread's copy keeps the service alive until the work ends.
    auto u_Self = shared_from_this();
    try {
        std::thread(fun_AsyncReconciliation, std::move(u_Self), std::move(u_Hub), std::move(u_Sync),
                    std::move(u_Remote), f_WaitRound)
            .detach();
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Post-login reconciliation error: %1").arg(errorText(e)));
    }
    return true;
}
