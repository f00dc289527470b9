/*
 * Sets and lifts the pause of a single file in the database and keeps the sync queue in step with
 * it. A pause takes the file out of the queue and remembers in the changed flag that it still owed
 * an upload. A resume reads that flag and, when it is set, has a thread of its own queue the file
 * and run the sync, so the caller does not wait for the upload.
 */
#include "services/pause_manager.h"

#include <thread>

#include "services/sync.h"
#include "utils/console.h"
#include "utils/date_time.h"

namespace {
// Checked inside the initialiser list, because the next member already reads the database path
// through this pointer.
const std::shared_ptr<SyncService>& requireService(const std::shared_ptr<SyncService>& u_Service) {
    if (!u_Service) throw std::invalid_argument("PauseManager needs a sync service");
    return u_Service;
}
}  // namespace

PauseManager::PauseManager(std::shared_ptr<SyncService> u_SyncService)
    : u_SyncService(requireService(u_SyncService)),
      s_DbPath(this->u_SyncService->s_DbPath),
      u_FileRepo(s_DbPath),
      u_LogRepo(s_DbPath) {}

bool PauseManager::met_SetPause(long long i_FileId, const QString& s_PauseEnd, std::optional<int> i_Minutes) {
    try {
        // The minutes serve only this check and the log text; the end of the pause comes from
        // s_PauseEnd.
        if (i_Minutes && *i_Minutes < 1) return false;
        QString s_End = s_PauseEnd;
        if (auto d_End = fun_ParseStored(s_PauseEnd)) {
            // Ends are kept to the whole minute and compared after the cut: at 14:30:20 an end of
            // 14:30:45 becomes 14:30:00 and is refused. Text that cannot be parsed skips this
            // block and is stored as it came.
            d_End->i_Second = 0;
            d_End->i_Microsecond = 0;
            if (!(*d_End > fun_NowLocal())) return false;
            s_End = fun_FormatStored(*d_End);
        }
        try {
            u_FileRepo.met_SetPauseExpiration(i_FileId, s_End);
        } catch (const std::exception&) {
            // Only a failure to store the end makes the call fail; errors in the later steps are
            // passed over and the pause stands.
            return false;
        }
        // A file still queued owes the server a change: the pause keeps it as changed during the
        // pause, so that the pause's end sends it.
        bool b_WasQueued = false;
        try {
            std::lock_guard<std::mutex> u_Lock(u_SyncService->u_SyncLock);
            b_WasQueued = u_SyncService->a_PendingFileIds.met_Remove(i_FileId);
        } catch (const std::exception&) {
        }
        try {
            // Written in both cases, so that a flag left from an earlier pause does not carry over
            // into this one.
            u_FileRepo.met_SetChangedDuringPause(i_FileId, b_WasQueued ? 1 : 0);
        } catch (const std::exception&) {
        }
        try {
            if (!u_LogRepo.met_ExistsRecent(i_FileId, QStringLiteral("Paused"), 2)) {
                u_LogRepo.met_Insert(i_FileId, QStringLiteral("Paused"),
                                     i_Minutes ? std::optional<QString>(
                                                     QStringLiteral("Paused for %1 minutes").arg(*i_Minutes))
                                               : std::optional<QString>(QStringLiteral("Paused")));
            }
        } catch (const std::exception&) {
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

ResumeResult PauseManager::met_ResumeByUser(long long i_FileId) {
    try {
        const auto u_File = u_FileRepo.met_GetById(i_FileId);
        // An unknown file gives a result with both flags false.
        if (!u_File) return {};
        ResumeResult u_Result;
        // Read before the thread starts, since the thread clears the flag.
        u_Result.changed = u_File->b_ChangedDuringPause != 0;
        {
            std::lock_guard<std::mutex> u_Lock(u_SyncService->u_SyncLock);
            try {
                u_FileRepo.met_SetPauseExpiration(i_FileId, std::nullopt);
            } catch (const std::exception&) {
            }
            try {
                if (!u_LogRepo.met_ExistsRecent(i_FileId, QStringLiteral("Resumed"), 2))
                    u_LogRepo.met_Insert(i_FileId, QStringLiteral("Resumed"),
                                         QStringLiteral("Resumed by user"));
            } catch (const std::exception&) {
            }
        }
        // A file that did not change needs no upload: its pause is lifted and no thread starts.
        if (u_Result.changed) {
            // The resume thread holds the service, so it never outlives what it touches.
            std::shared_ptr<SyncService> u_Sync = u_SyncService;
            const QString s_DbPath = this->s_DbPath;
            try {
                std::thread([u_Sync, s_DbPath, i_FileId] {
                    // The thread opens its own repository from a copied path, because this manager
                    // may be gone before the sync ends.
                    FileMetadataRepository u_Repo(s_DbPath);
                    try {
                        if (!u_Sync->met_IsClosed()) {
                            // The order counts: the pending move is handled and the upload forced
                            // before the file is queued, and the sync starts last so that it finds
                            // the file.
                            u_Sync->met_HandlePendingMoveDuringPause(i_FileId);
                            // The change may already stand in the record (a comparison wrote the
                            // new hash and size): the upload must not take the file for sent.
                            u_Sync->met_MarkForceUploadIds(u_Sync->met_LiveIds(u_Repo, {i_FileId}));
                            u_Sync->met_AddFileToSyncQueue(i_FileId);
                            u_Sync->met_SyncAllChanges();
                        }
                    } catch (...) {
                        // Passed over: the flag is cleared below in every case.
                    }
                    try {
                        u_Repo.met_SetChangedDuringPause(i_FileId, 0);
                    } catch (...) {
                    }
                }).detach();
                // Says only that the thread started, not that the upload succeeded.
                u_Result.queued = true;
            } catch (const std::exception&) {
                // No thread could be started; the stored flag stays set, so the change is not
                // forgotten.
                u_Result.queued = false;
            }
        }
        return u_Result;
    } catch (const std::exception&) {
        return {};
    }
}
