// The change feed's events and the download of one server file.

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <filesystem>

#include "core/fs_watcher.h"
#include "core/placeholder_hash.h"
#include "services/download_writer.h"
#include "services/remote_sync.h"
#include "services/remote_sync_internal.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "utils/date_time.h"
#include "utils/hash.h"
#include "utils/native_files.h"
#include "utils/paths.h"

namespace fs = std::filesystem;
using namespace remote_internal;

namespace {

// Gives a record found by server id and one found by name the same shape, so that the update
// handler can go on with either.
struct RecordRef {
    long long i_Id = 0;
    QString s_Hash;
};

// No row gives no reference. In a row that exists, a missing id becomes 0 and a missing hash an
// empty text.
std::optional<RecordRef> refOf(const std::optional<FileMetadataRow>& a_Row) {
    if (!a_Row) return std::nullopt;
    return RecordRef{a_Row->at(FileMetadataColumn::C_i_Id).met_ToInt().value_or(0),
                     a_Row->at(FileMetadataColumn::C_i_Hash).met_ToText().value_or(QString())};
}

// "{stem} (conflict {YYYY-MM-DD HHMMSS}){ext}", the extension by the same rule as the records'.
QString conflictName(const QString& s_Name) {
    // The extension comes without its dot, hence the 1 added or taken off. For "report.pdf" the
    // stem is the left 10 - 3 - 1 = 6 characters, "report", and the suffix the right 4, ".pdf". A
    // name without an extension is all stem.
    const QString s_Ext = fun_TypeByExtension(s_Name);
    const QString s_Stem = s_Ext.isEmpty() ? s_Name : s_Name.left(s_Name.size() - s_Ext.size() - 1);
    const QString s_Suffix = s_Ext.isEmpty() ? QString() : s_Name.right(s_Ext.size() + 1);
    QString s_Stamp = fun_FormatStored(fun_NowLocal());  // "YYYY-MM-DD HH:MM:SS"
    // Windows allows no colon in a file name, so 14:30:05 becomes 143005.
    s_Stamp.remove(QLatin1Char(':'));
    return QStringLiteral("%1 (conflict %2)%3").arg(s_Stem, s_Stamp, s_Suffix);
}

// Reads "%Y-%m-%d %H:%M:%S" as local time and gives the file that access and modification time.
// False when the text has another form; throws when the file refuses the time.
bool restoreFileTime(const QString& s_Path, const QString& s_ServerTime) {
    const auto d_Time = fun_ParseFormat(s_ServerTime, QString::fromLatin1(C_s_StoredFormat));
    if (!d_Time) return false;
    const auto i_Msecs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             fun_LocalToTimePoint(*d_Time).time_since_epoch())
                             .count();
    // The local time was already turned into a point in time, so the value is built as UTC;
    // reading it as local again would shift it by the zone's offset.
    const QDateTime u_When = QDateTime::fromMSecsSinceEpoch(i_Msecs, Qt::UTC);
    QFile u_File(s_Path);
    // ExistingOnly keeps the call from creating an empty file when the target has vanished since
    // the download.
    if (!u_File.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        throw std::runtime_error(u_File.errorString().toStdString());
    if (!u_File.setFileTime(u_When, QFileDevice::FileAccessTime) ||
        !u_File.setFileTime(u_When, QFileDevice::FileModificationTime))
        throw std::runtime_error(u_File.errorString().toStdString());
    return true;
}

// An event that reports the content a record already holds: what this device sent before it
// has all been reported back.
bool alreadyHeld(const std::shared_ptr<SyncService>& u_Sync, long long i_RecordId, const QString& s_Hash,
                 const QString& s_ReportedAt) {
    if (u_Sync) u_Sync->met_TakeSent(i_RecordId, s_Hash, s_ReportedAt);
    return false;
}

// The file holds exactly that content (an unreadable one holds none).
bool fileHolds(const QString& s_Path, const QString& s_Hash) {
    if (s_Hash.isEmpty()) return false;
    try {
        return fun_FileMd5(s_Path) == s_Hash;
    } catch (...) {
        return false;
    }
}

// The path was checked when the event came in; a link made since then leaves none.
bool unsafePath(const QString& s_Folder, const QString& s_Name) {
    // The result is false in every case, so that a handler can report the path and leave in one
    // statement.
    print(QStringLiteral("Unsafe server path, skipping: %1/%2")
              .arg(fun_ConsoleText(s_Folder), fun_ConsoleText(s_Name)));
    return false;
}

}  // namespace

// Checks the event's paths and passes it to the handler of its type. False covers quite different
// outcomes: no folder set, an unknown type, a refused path, an echo of this device's own change,
// or a failed step. A failed download is told apart by b_DownloadFailed.
bool RemoteSyncService::met_ProcessEvent(const ChangeEvent& u_Event) {
    const auto s_SyncFolder = u_Settings.u_Repo.met_GetFolderPath();
    if (!s_SyncFolder) return false;
    const QString s_Type = u_Event.event_type.value_or(QString());
    const bool b_Rename = s_Type == QLatin1String("rename");
    // Every name and folder the server sends must stay inside the synchronised folder.
    auto unsafe = [&](const QString& s_Folder, const QString& s_Name) {
        if (met_LocalPath(*s_SyncFolder, s_Folder, s_Name)) return false;
        print(QStringLiteral("Unsafe server path, skipping: %1/%2")
                  .arg(fun_ConsoleText(s_Folder), fun_ConsoleText(s_Name)));
        return true;
    };
    // An unknown type skips the path check, as its names are not used for a path; it ends in the
    // message at the bottom.
    const bool b_Known = s_Type == QLatin1String("create") || s_Type == QLatin1String("update") ||
                         s_Type == QLatin1String("delete") || b_Rename;
    if (b_Known) {
        if (unsafe(u_Event.file_path, u_Event.file_name)) return false;
        // A rename also takes a file away from its old place, so that place has to pass the same
        // check.
        if (b_Rename && unsafe(u_Event.old_path, u_Event.old_name)) return false;
    }
    if (s_Type == QLatin1String("create"))
        return met_HandleCreateEvent(u_Event.file_id, u_Event.file_name, u_Event.file_path, u_Event.file_hash,
                                     u_Event.file_size, u_Event.last_modified, *s_SyncFolder);
    if (s_Type == QLatin1String("update"))
        return met_HandleUpdateEvent(u_Event.file_id, u_Event.file_name, u_Event.file_path, u_Event.file_hash,
                                     u_Event.file_size, u_Event.last_modified, *s_SyncFolder);
    if (s_Type == QLatin1String("delete"))
        return met_HandleDeleteEvent(u_Event.file_id, u_Event.file_name, u_Event.file_path, *s_SyncFolder);
    if (b_Rename)
        return met_HandleRenameEvent(u_Event.file_id, u_Event.file_name, u_Event.file_path, u_Event.old_name,
                                     u_Event.old_path, u_Event.file_hash, u_Event.file_size,
                                     u_Event.last_modified, *s_SyncFolder);
    print(QStringLiteral("Unknown event type: %1")
              .arg(u_Event.event_type ? fun_ConsoleText(*u_Event.event_type) : QStringLiteral("None")));
    return false;
}

bool RemoteSyncService::met_HandleCreateEvent(std::optional<long long> i_FileId, const QString& s_Name,
                                              const QString& s_Folder, const QString& s_Hash,
                                              long long i_Size, const QString& s_ServerTime,
                                              const QString& s_SyncFolder) {
    const auto u_ById = i_FileId ? u_FileRepo.met_GetByServerFileId(i_FileId) : std::nullopt;
    if (u_ById && u_ById->b_Deleted == 0) {
        if (u_ById->s_Hash == s_Hash)
            alreadyHeld(met_HostSyncService(), u_ById->i_Id.value_or(0), s_Hash, s_EventTime);
        return false;
    }
    const auto u_AtName = u_ById ? std::nullopt : refOf(u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder));
    // The echo of a file this device sent under that name, renamed, moved or deleted here since:
    // the record is linked and nothing at the old name comes back.
    if (const auto i_Own = met_OwnRecordMovedOn(
            i_FileId, u_ById, u_AtName ? std::optional<long long>(u_AtName->i_Id) : std::nullopt, s_Name,
            s_Folder, s_Hash)) {
        if (i_FileId) u_FileRepo.met_SetServerFileId(*i_Own, i_FileId);
        print(
            QStringLiteral("Own change reported back, nothing to download: %1").arg(fun_ConsoleText(s_Name)));
        return false;
    }
    std::optional<long long> i_Reuse;
    if (u_ById) {
        i_Reuse = u_ById->i_Id;
    } else if (u_AtName) {
        print(QStringLiteral("Found existing DB record (ID %1) for %2, will reuse")
                  .arg(u_AtName->i_Id)
                  .arg(fun_ConsoleText(s_Name)));
        i_Reuse = u_AtName->i_Id;
    }
    print(QStringLiteral("Creating file from server: %1").arg(fun_ConsoleText(s_Name)));
    const auto s_Checked = met_LocalPath(s_SyncFolder, s_Folder, s_Name);
    if (!s_Checked) return unsafePath(s_Folder, s_Name);
    const QString& s_Path = *s_Checked;
    return met_DownloadAndSave(i_FileId, s_Path, s_Name, s_Folder, s_Hash, fun_TypeByLastDot(s_Name), i_Size,
                               s_ServerTime, i_Reuse);
}

bool RemoteSyncService::met_HandleUpdateEvent(std::optional<long long> i_FileId, const QString& s_Name,
                                              const QString& s_Folder, const QString& s_Hash,
                                              long long i_Size, const QString& s_ServerTime,
                                              const QString& s_SyncFolder) {
    std::optional<RecordRef> u_Record;
    const auto u_ById = i_FileId ? u_FileRepo.met_GetByServerFileId(i_FileId) : std::nullopt;
    if (u_ById) {
        u_Record = RecordRef{u_ById->i_Id.value_or(0), u_ById->s_Hash.value_or(QString())};
        if (u_Record->s_Hash == s_Hash)
            return alreadyHeld(met_HostSyncService(), u_Record->i_Id, s_Hash, s_EventTime);
    }
    const auto ownEcho = [&](std::optional<long long> i_AtName) {
        const auto i_Own = met_OwnRecordMovedOn(i_FileId, u_ById, i_AtName, s_Name, s_Folder, s_Hash);
        if (!i_Own) return false;
        if (i_FileId) u_FileRepo.met_SetServerFileId(*i_Own, i_FileId);
        print(
            QStringLiteral("Own change reported back, nothing to download: %1").arg(fun_ConsoleText(s_Name)));
        return true;
    };
    if (u_ById && ownEcho(std::nullopt)) return false;
    // Where the new content goes: the event's name, unless the user renamed or moved the file
    // here since (the rename still on its way to the server, or its echo still to come).
    QString s_AtName = s_Name;
    QString s_AtFolder = s_Folder;
    if (u_ById && u_ById->b_Deleted == 0 && u_ById->s_Name && !u_ById->s_Name->isEmpty() &&
        (*u_ById->s_Name != s_Name || u_ById->s_RelativePath.value_or(QString()) != s_Folder)) {
        const long long i_Id = u_Record->i_Id;
        const auto i_Renamed = u_LogRepo.met_GetLatestActionId(i_Id, QStringLiteral("Renamed"));
        if (i_Renamed &&
            *i_Renamed > u_LogRepo.met_GetLatestActionId(i_Id, QStringLiteral("Restored")).value_or(0)) {
            s_AtName = *u_ById->s_Name;
            s_AtFolder = u_ById->s_RelativePath.value_or(QString());
        }
    }
    if (!u_Record) {
        u_Record = refOf(u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder));
        if (ownEcho(u_Record ? std::optional<long long>(u_Record->i_Id) : std::nullopt)) return false;
        if (!u_Record)
            return met_HandleCreateEvent(i_FileId, s_Name, s_Folder, s_Hash, i_Size, s_ServerTime,
                                         s_SyncFolder);
        u_FileRepo.met_SetServerFileId(u_Record->i_Id, i_FileId);
    }
    if (u_Record->s_Hash == s_Hash)
        return alreadyHeld(met_HostSyncService(), u_Record->i_Id, s_Hash, s_EventTime);
    print(QStringLiteral("Updating file from server: %1").arg(fun_ConsoleText(s_Name)));
    const auto s_Checked = met_LocalPath(s_SyncFolder, s_AtFolder, s_AtName);
    if (!s_Checked) return unsafePath(s_AtFolder, s_AtName);
    const QString& s_Path = *s_Checked;
    return met_DownloadAndSave(i_FileId, s_Path, s_AtName, s_AtFolder, s_Hash, fun_TypeByLastDot(s_AtName),
                               i_Size, s_ServerTime, u_Record->i_Id);
}

// Removes the local file and marks its record deleted, unless the record was moved here, was never
// synchronized or holds an edit the server lacks. In the last case the file stays and the record
// is unlinked for a new upload.
bool RemoteSyncService::met_HandleDeleteEvent(std::optional<long long> i_FileId, const QString& s_Name,
                                              const QString& s_Folder, const QString& s_SyncFolder) {
    std::optional<long long> i_Id;
    if (const auto u_ById = i_FileId ? u_FileRepo.met_GetByServerFileId(i_FileId) : std::nullopt) {
        if (u_ById->b_Deleted != 0) return false;
        // Renamed or moved here since, the change sent or queued: the removal of the old copy is
        // this device's own move reported back, or is overtaken by it; the file stays.
        if (u_ById->s_Name.value_or(QString()) != s_Name ||
            u_ById->s_RelativePath.value_or(QString()) != s_Folder) {
            print(QStringLiteral("Own change reported back, nothing to download: %1")
                      .arg(fun_ConsoleText(s_Name)));
            return false;
        }
        // From here on the record is live and sits at the event's name and folder, so the path
        // built from the event is the record's own.
        i_Id = u_ById->i_Id;
    } else {
        const auto a_Row = u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder);
        // A file this device has no record of is left alone, even if one stands at that path.
        if (!a_Row) return false;
        i_Id = a_Row->at(FileMetadataColumn::C_i_Id).met_ToInt();
        const bool b_Live = a_Row->at(FileMetadataColumn::C_i_Deleted).met_ToInt().value_or(0) == 0;
        const QString s_Hash = a_Row->at(FileMetadataColumn::C_i_Hash).met_ToText().value_or(QString());
        // A server id this device never linked may name another file of the same name:
        // a local file that never reached the server is its only copy.
        if (b_Live && (s_Hash.isEmpty() || s_Hash == QLatin1String(C_s_PlaceholderHash) ||
                       !u_LogRepo.met_ExistsRecent(i_Id.value_or(0), QStringLiteral("Synchronized"),
                                                   C_f_EverWindowSeconds))) {
            print(
                QStringLiteral("Preserving local file never synchronized (delete event for server ID %1): %2")
                    .arg(idText(i_FileId), fun_ConsoleText(s_Name)));
            return false;
        }
    }
    const auto s_Checked = met_LocalPath(s_SyncFolder, s_Folder, s_Name);
    if (!s_Checked) return unsafePath(s_Folder, s_Name);
    const QString& s_Path = *s_Checked;
    // A local edit the server never got is no version the deleting device has seen: the file
    // stays, unlinked from the removed server copy, and goes up again as a new one.
    if (i_Id && isFile(s_Path)) {
        if (const auto u_Record = u_FileRepo.met_GetById(*i_Id)) {
            QString s_LocalMd5;
            try {
                s_LocalMd5 = fun_FileMd5(s_Path);
            } catch (...) {
                // Unreadable now: it cannot be compared, so it is kept like any unknown content.
            }
            // An empty hash means that the file could not be read, which counts as a local change:
            // keeping too much can be undone, deleting an unsent edit cannot.
            if (s_LocalMd5.isEmpty() || !met_LocalContentOnServer(*u_Record, s_Path, s_LocalMd5)) {
                print(QStringLiteral("Kept local changes of %1, deleted on the server: uploading it again")
                          .arg(fun_ConsoleText(s_Name)));
                met_UnlinkAndBackUp(*u_Record, true);
                // The upload depends on a folder pass finding the file again, so one is asked for
                // here.
                b_FolderPassOwed.store(true);
                // True although the file stays: the event has been dealt with and the record was
                // changed.
                return true;
            }
        }
    }
    // Both steps come before the disk is touched: a queued change must not go out for a file about
    // to vanish, and the watcher must not take this removal for the user's.
    met_CancelPendingFor(i_Id, s_Name, s_Folder);
    met_AddIgnored(s_Path);
    bool b_Result = false;
    try {
        // Stays true when no file stands at the path, so the record is still marked deleted. It
        // turns false just when a removal was tried and failed.
        bool b_Removed = true;
        if (isFile(s_Path)) {
            try {
                const auto s_InTrash = discardLocalFile(s_Path);
                print(QStringLiteral("Deleted local file: %1").arg(fun_ConsoleText(s_Name)) +
                      (s_InTrash
                           ? QStringLiteral(" (moved to the trash: %1)").arg(fun_ConsoleText(*s_InTrash))
                           : QString()));
            } catch (const std::exception& e) {
                print(QStringLiteral("Failed to delete file %1: %2")
                          .arg(fun_ConsoleText(s_Name), fun_ConsoleText(errorText(e))));
                // The file is still there, so the record stays live and the handler returns false.
                b_Removed = false;
            }
        }
        if (b_Removed) {
            // Nothing this device sent of the file is on the server any more: a file made there
            // again with the same content is no echo.
            if (const auto u_Sync = met_HostSyncService()) u_Sync->met_ForgetSentHash(i_Id.value_or(0));
            u_FileRepo.met_SetDeleted(i_Id.value_or(0));
            // As the newest action, 'Restored' tells the scan after a login that no deletion is
            // owed to the server, since that scan looks for 'Deleted' as the last word.
            u_LogRepo.met_Insert(i_Id.value_or(0), QStringLiteral("Restored"),
                                 QStringLiteral("Deleted by remote sync from server"));
            b_Result = true;
        }
    } catch (...) {
        // The ignore entry must be given back on this way out too, or later changes by the user at
        // that path would go unnoticed.
        met_DelayedRemoveIgnoredPath(s_Path);
        throw;
    }
    // Delayed, because the watcher may report the removal only after this function has returned.
    met_DelayedRemoveIgnoredPath(s_Path);
    return b_Result;
}

bool RemoteSyncService::met_HandleRenameEvent(std::optional<long long> i_FileId, const QString& s_NewName,
                                              const QString& s_NewFolder, const QString& s_OldName,
                                              const QString& s_OldFolder, const QString& s_HashIn,
                                              long long i_SizeIn, const QString& s_ServerTimeIn,
                                              const QString& s_SyncFolder) {
    std::optional<FileMetadata> u_Record =
        i_FileId ? u_FileRepo.met_GetByServerFileId(i_FileId) : std::nullopt;
    if (!u_Record) {
        const auto u_Row = refOf(u_FileRepo.met_GetByNameAndPath(s_OldName, s_OldFolder));
        if (!u_Row)
            return met_HandleCreateEvent(i_FileId, s_NewName, s_NewFolder, s_HashIn, i_SizeIn, s_ServerTimeIn,
                                         s_SyncFolder);
        u_FileRepo.met_SetServerFileId(u_Row->i_Id, i_FileId);
        u_Record = u_FileRepo.met_GetById(u_Row->i_Id);
        if (!u_Record) return false;
    }
    const long long i_Id = u_Record->i_Id.value_or(0);
    if (met_OwnRenameReportedBack(*u_Record, s_NewName, s_NewFolder, s_OldName, s_OldFolder, s_HashIn,
                                  i_SizeIn, s_ServerTimeIn, s_SyncFolder))
        return false;
    const long long i_Size = i_SizeIn != 0 ? i_SizeIn : u_Record->i_SizeBytes.value_or(0);
    const QString s_Hash = !s_HashIn.isEmpty() ? s_HashIn : u_Record->s_Hash.value_or(QString());
    const QString s_ServerTime =
        !s_ServerTimeIn.isEmpty() ? s_ServerTimeIn : u_Record->d_LastModified.value_or(fun_NowUtcText());
    const auto s_OldChecked = met_LocalPath(s_SyncFolder, s_OldFolder, s_OldName);
    if (!s_OldChecked) return unsafePath(s_OldFolder, s_OldName);
    const auto s_NewChecked = met_LocalPath(s_SyncFolder, s_NewFolder, s_NewName);
    if (!s_NewChecked) return unsafePath(s_NewFolder, s_NewName);
    const QString& s_OldPath = *s_OldChecked;
    const QString& s_NewPath = *s_NewChecked;
    // Looked at before anything is withdrawn: a change queued or on its way is a local change.
    // A record holding another content than the event's is a local edit only while that content
    // is one this device sent and the server has not reported back: otherwise it is the older
    // version here, and the server's newer one comes as an event of its own.
    const QString s_RecordHash = u_Record->s_Hash.value_or(QString());
    const auto u_Sync = met_HostSyncService();
    const bool b_LocalChange =
        !met_NoLocalChangeRecorded(*u_Record, s_OldPath) ||
        (s_RecordHash != s_Hash && u_Sync && u_Sync->met_SentNotReportedBack(i_Id, s_RecordHash));
    met_AddIgnored(s_OldPath);
    met_AddIgnored(s_NewPath);
    // A change withdrawn here is not replaced by the move: the file keeps its local content
    // under the new name, and a folder pass records and sends it.
    if (met_CancelPendingFor(i_Id, s_OldName, s_OldFolder)) b_FolderPassOwed.store(true);
    auto release = [&] {
        met_DelayedRemoveIgnoredPath(s_OldPath);
        met_DelayedRemoveIgnoredPath(s_NewPath);
    };
    try {
        if (isFile(s_OldPath)) {
            try {
                makeParentFolder(s_NewPath);
                moveNoReplace(s_OldPath, s_NewPath);
            } catch (const std::exception& e) {
                print(QStringLiteral("Failed to rename file: %1").arg(fun_ConsoleText(errorText(e))));
                release();
                return false;
            }
            print(QStringLiteral("Renamed file: %1 -> %2")
                      .arg(fun_ConsoleText(s_OldName), fun_ConsoleText(s_NewName)));
        }
        if (const auto u_Other = refOf(u_FileRepo.met_GetByNameAndPath(s_NewName, s_NewFolder));
            u_Other && u_Other->i_Id != i_Id) {
            print(QStringLiteral("Removing conflicting DB record (ID %1) to allow rename to %2")
                      .arg(u_Other->i_Id)
                      .arg(fun_ConsoleText(s_NewName)));
            u_FileRepo.met_Delete(u_Other->i_Id);
        }
        // A local edit moved along is no content of the server's: the record keeps none, and
        // the edit goes up at the new place (forced: an upload still on its way records its
        // hash, though it reached the server at the old place).
        const bool b_EditMoved = b_LocalChange && !fileHolds(s_NewPath, s_Hash);
        u_FileRepo.met_UpdateNameAndMetadata(i_Id, s_NewName, s_NewFolder,
                                             b_EditMoved ? QString::fromLatin1(C_s_PlaceholderHash) : s_Hash,
                                             fun_TypeByLastDot(s_NewName), i_Size, s_ServerTime, 0);
        u_LogRepo.met_Insert(i_Id, QStringLiteral("Restored"),
                             QStringLiteral("Renamed by remote sync: %1 -> %2").arg(s_OldName, s_NewName));
        if (b_EditMoved) met_SendLocalEditAgain(i_Id);
    } catch (...) {
        release();
        throw;
    }
    release();
    return true;
}

bool RemoteSyncService::met_OwnRenameReportedBack(const FileMetadata& u_Record, const QString& s_NewName,
                                                  const QString& s_NewFolder, const QString& s_OldName,
                                                  const QString& s_OldFolder, const QString& s_HashIn,
                                                  long long i_SizeIn, const QString& s_ServerTimeIn,
                                                  const QString& s_SyncFolder) {
    const auto u_Sync = met_HostSyncService();
    if (!u_Sync) return false;
    const long long i_Id = u_Record.i_Id.value_or(0);
    const QString s_RecordName = u_Record.s_Name.value_or(QString());
    const QString s_RecordFolder = u_Record.s_RelativePath.value_or(QString());
    const QString s_RecordHash = u_Record.s_Hash.value_or(QString());
    const bool b_Live = u_Record.b_Deleted == 0;
    const bool b_AtOld = b_Live && s_RecordName == s_OldName && s_RecordFolder == s_OldFolder;
    const bool b_AtNew = b_Live && s_RecordName == s_NewName && s_RecordFolder == s_NewFolder;
    const bool b_Placeholder = s_RecordHash == QLatin1String(C_s_PlaceholderHash);
    const bool b_SameContent = s_HashIn.isEmpty() || s_HashIn == s_RecordHash || b_Placeholder ||
                               u_Sync->met_TakeSent(i_Id, s_HashIn, s_EventTime);
    // This device's own rename or move reported back, the record renamed, moved or deleted here
    // since (or already at the new place with that content): nothing on disk changes, and the
    // record keeps what it holds, newer than the event.
    if (b_AtOld || !(u_Sync->met_WasSentAs(i_Id, s_NewName, s_NewFolder) || (b_AtNew && b_SameContent)))
        return false;
    if (b_AtNew && b_Placeholder && !s_HashIn.isEmpty()) {
        const auto s_Path = met_LocalPath(s_SyncFolder, s_NewFolder, s_NewName);
        if (s_Path && fileHolds(*s_Path, s_HashIn)) {
            // A record still waiting for its content's hash after the local rename takes the
            // server's, that of the very file it renamed.
            u_FileRepo.met_UpdateNameAndMetadata(
                i_Id, s_NewName, s_NewFolder, s_HashIn, fun_TypeByLastDot(s_NewName),
                i_SizeIn != 0 ? i_SizeIn : u_Record.i_SizeBytes.value_or(0),
                !s_ServerTimeIn.isEmpty() ? s_ServerTimeIn
                                          : u_Record.d_LastModified.value_or(fun_NowUtcText()),
                0);
        } else if (s_Path && isFile(*s_Path)) {
            // Edited since: the server's hash is not the file's, and that edit is still to go up.
            met_SendLocalEditAgain(i_Id);
        }
    }
    print(
        QStringLiteral("Own change reported back, nothing to download: %1").arg(fun_ConsoleText(s_NewName)));
    return true;
}

void RemoteSyncService::met_SendLocalEditAgain(long long i_RecordId) {
    const auto u_Sync = met_HostSyncService();
    if (!u_Sync) return;
    u_Sync->met_MarkForceUploadIds({i_RecordId});
    a_QueueAfterCycle.insert(i_RecordId);
}

std::optional<long long> RemoteSyncService::met_OwnRecordMovedOn(std::optional<long long> i_FileId,
                                                                 const std::optional<FileMetadata>& u_ById,
                                                                 std::optional<long long> i_AtName,
                                                                 const QString& s_Name,
                                                                 const QString& s_Folder,
                                                                 const QString& s_Hash) {
    const auto u_Sync = met_HostSyncService();
    if (!u_Sync || s_Hash.isEmpty()) return std::nullopt;
    auto movedOn = [&](const FileMetadata& u_Record) {
        return u_Record.b_Deleted != 0 || u_Record.s_Name.value_or(QString()) != s_Name ||
               u_Record.s_RelativePath.value_or(QString()) != s_Folder;
    };
    if (u_ById) {
        const long long i_Id = u_ById->i_Id.value_or(0);
        if (movedOn(*u_ById) && u_Sync->met_TakeSent(i_Id, s_Hash, s_EventTime)) return i_Id;
        return std::nullopt;
    }
    // The record at the name sent that content itself: an echo for the download step to judge.
    if (i_AtName && u_Sync->met_TakeSent(*i_AtName, s_Hash, s_EventTime)) return std::nullopt;
    const auto i_Sender = u_Sync->met_RecordThatSent(s_Name, s_Folder, s_Hash);
    if (!i_Sender) return std::nullopt;
    const auto u_Sender = u_FileRepo.met_GetById(*i_Sender);
    if (!u_Sender || !movedOn(*u_Sender)) return std::nullopt;
    // A record linked to another server file is that file's.
    const long long i_Linked = u_Sender->i_ServerFileId.value_or(0);
    if (i_Linked != 0 && i_Linked != i_FileId.value_or(0)) return std::nullopt;
    return i_Sender;
}

// --- downloads -------------------------------------------------------------------------------

bool RemoteSyncService::met_LocalContentOnServer(const FileMetadata& u_Record, const QString& s_LocalPath,
                                                 const QString& s_LocalMd5) {
    const QString s_Hash = u_Record.s_Hash.value_or(QString());
    if (s_Hash.isEmpty() || s_Hash == QLatin1String(C_s_PlaceholderHash) || s_Hash != s_LocalMd5)
        return false;
    return met_NoLocalChangeRecorded(u_Record, s_LocalPath);
}

bool RemoteSyncService::met_NoLocalChangeRecorded(const FileMetadata& u_Record, const QString& s_LocalPath) {
    const long long i_Id = u_Record.i_Id.value_or(0);
    if (u_Record.s_Hash.value_or(QString()) == QLatin1String(C_s_PlaceholderHash)) return false;
    if (const auto u_Sync = met_HostSyncService()) {
        {
            std::lock_guard<std::mutex> u_Lock(u_Sync->u_SyncLock);
            if (u_Sync->a_PendingFileIds.met_Contains(i_Id) || u_Sync->a_ForceUploadIds.count(i_Id))
                return false;
        }
        if (u_Sync->met_IsPathBeingProcessed(s_LocalPath)) return false;
    }
    // The content went to the server from here, or came from it, and no change of the file
    // was recorded since (a comparison writes an edit's hash before its upload).
    auto newest = [&](const char* s_A, const char* s_B) {
        const auto i_A = u_LogRepo.met_GetLatestActionId(i_Id, QString::fromLatin1(s_A));
        const auto i_B = u_LogRepo.met_GetLatestActionId(i_Id, QString::fromLatin1(s_B));
        return std::max(i_A.value_or(0), i_B.value_or(0));
    };
    const long long i_Known = newest("Synchronized", "Restored");
    return i_Known > 0 && newest("Created", "Modified") < i_Known;
}

bool RemoteSyncService::met_CrossedOwnUpload(const FileMetadata& u_Record, const QString& s_LocalMd5,
                                             const QString& s_ServerTime) {
    const auto u_Sync = met_HostSyncService();
    if (!u_Sync || s_ServerTime.isEmpty()) return false;
    // Both times are the server's, as its feed gives them: no clock of this device takes part.
    const auto s_EchoedAt = u_Sync->met_EchoedAt(u_Record.i_Id.value_or(0), s_LocalMd5);
    if (!s_EchoedAt) return false;
    auto parse = [](const QString& s_Text) -> std::optional<NaiveDateTime> {
        for (const char* s_Format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S"})
            if (auto d = fun_ParseFormat(s_Text, QLatin1String(s_Format))) return d;
        return std::nullopt;
    };
    const auto d_Sent = parse(*s_EchoedAt);
    const auto d_Replaced = parse(s_ServerTime);
    if (!d_Sent || !d_Replaced) return false;
    const double d_Apart =
        static_cast<double>(d_Replaced->met_FieldMicros() - d_Sent->met_FieldMicros()) / 1e6;
    return d_Apart >= 0 && d_Apart < u_Timing.f_CrossingWindow;
}

bool RemoteSyncService::met_KeepConflictCopy(const QString& s_LocalPath, const QString& s_Name,
                                             const QString& s_Folder, const QString& s_Hash,
                                             std::optional<long long> i_RecordId,
                                             const QString& s_ServerTime) {
    if (!isFile(s_LocalPath)) return true;
    QString s_LocalMd5;
    try {
        s_LocalMd5 = fun_FileMd5(s_LocalPath);
    } catch (...) {
        // Unreadable now: it cannot be compared, so it is kept aside like any unknown content.
    }
    if (!s_LocalMd5.isEmpty() && s_LocalMd5 == s_Hash) return true;
    std::optional<FileMetadata> u_Record;
    if (i_RecordId) {
        u_Record = u_FileRepo.met_GetById(*i_RecordId);
    } else if (const auto u_Row = refOf(u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder))) {
        u_Record = u_FileRepo.met_GetById(u_Row->i_Id);
    }
    // On the server already, unless another writer's version replaced it moments after it landed:
    // the two crossed on their way, and neither writer saw the other's.
    if (u_Record && !s_LocalMd5.isEmpty() && met_LocalContentOnServer(*u_Record, s_LocalPath, s_LocalMd5) &&
        !met_CrossedOwnUpload(*u_Record, s_LocalMd5, s_ServerTime))
        return true;
    const QString s_CopyName = conflictName(s_Name);
    const QString s_CopyPath = fun_JoinLocalPath(fun_DirName(s_LocalPath), QString(), s_CopyName);
    met_AddIgnored(s_LocalPath);
    met_AddIgnored(s_CopyPath);
    bool b_Kept = false;
    try {
        moveNoReplace(s_LocalPath, s_CopyPath);
        print(QStringLiteral("Kept local changes of %1 as %2")
                  .arg(fun_ConsoleText(s_Name), fun_ConsoleText(s_CopyName)));
        b_FolderPassOwed.store(true);
        b_Kept = true;
    } catch (const std::exception& e) {
        print(QStringLiteral("Could not keep local changes of %1, download skipped: %2")
                  .arg(fun_ConsoleText(s_Name), fun_ConsoleText(errorText(e))));
    }
    met_DelayedRemoveIgnoredPath(s_CopyPath);
    if (!b_Kept) met_DelayedRemoveIgnoredPath(s_LocalPath);
    return b_Kept;
}

// Deletes temporary files of earlier downloads that were broken off, limited to those whose name
// belongs to this target. It runs before the new transfer creates its own temporary file, which
// would fit the same test.
void RemoteSyncService::met_RemoveDownloadLeftovers(const QString& s_LocalPath) {
    const QString s_Target = fun_BaseName(s_LocalPath);
    const QString s_FolderPath = fun_DirName(s_LocalPath);
    QDir u_Folder(s_FolderPath);
    auto list = [&] {
        // The names begin with a dot, which makes them hidden on Unix; without QDir::Hidden they
        // would not be listed there.
        return u_Folder.entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden | QDir::System);
    };
    // A folder of many files is read once per cycle, not once per download into it.
    QStringList a_Fresh;
    QStringList* a_Names = &a_Fresh;
    // While a cache is set, the folder's list is taken from it, and read and stored on first use.
    // The pointer into it stays valid because nothing is inserted during the loop below.
    if (a_LeftoversByFolder) {
        auto it = a_LeftoversByFolder->find(s_FolderPath);
        if (it == a_LeftoversByFolder->end()) it = a_LeftoversByFolder->insert(s_FolderPath, list());
        a_Names = &*it;
    } else {
        a_Fresh = list();
    }
    for (auto it = a_Names->begin(); it != a_Names->end();) {
        const QString s_Leftover = *it;
        // The pattern ".*.part" also fits the downloads of other files in the folder, so the name
        // is checked against this target before anything is deleted.
        if (!fun_IsDownloadTempNameOf(s_Leftover.toStdString(), s_Target.toStdString())) {
            ++it;
            continue;
        }
        // Taken off the list before the removal is tried, so a cached list does not offer the same
        // name to the next download. erase gives the next position, which is why this branch does
        // not advance by itself.
        it = a_Names->erase(it);
        if (u_Folder.remove(s_Leftover))
            print(QStringLiteral("Removed an unfinished earlier download: %1")
                      .arg(fun_ConsoleText(s_Leftover)));
    }
}

bool RemoteSyncService::met_DownloadAsConflictCopy(std::optional<long long> i_FileId,
                                                   const QString& s_LocalPath, const QString& s_Name) {
    const QString s_CopyName = conflictName(s_Name);
    const QString s_CopyPath = fun_JoinLocalPath(fun_DirName(s_LocalPath), QString(), s_CopyName);
    const auto u_Sync = met_HostSyncService();
    if (u_Sync) u_Sync->met_MarkPathDownloading(s_CopyPath);
    met_AddIgnored(s_CopyPath);
    std::vector<QString> a_TempPaths;
    const ServerCallResult u_Result = u_ApiClient.met_DownloadFile(
        s_HostingUrl.value_or(QString()), met_Token(), i_FileId.value_or(0), s_CopyPath,
        [&](const QString& s_Temp) {
            a_TempPaths.push_back(s_Temp);
            met_AddIgnored(s_Temp);
        },
        // A name stamped to the second may be taken: nothing of what stands there is replaced.
        [&](const QString&, const QString&) { return !isFile(s_CopyPath); });
    const bool b_Kept = u_Result.success && isFile(s_CopyPath);
    if (b_Kept) {
        print(QStringLiteral("Kept the server's version of %1 as %2, as this device sends its own")
                  .arg(fun_ConsoleText(s_Name), fun_ConsoleText(s_CopyName)));
        // No record yet: the folder pass records the copy and sends it as a file of its own.
        b_FolderPassOwed.store(true);
    } else {
        if (!u_Result.success)
            print(QStringLiteral("Download failed for %1: %2")
                      .arg(fun_ConsoleText(s_Name), fun_ConsoleText(u_Result.error.value_or(QString()))));
        b_DownloadFailed = true;
    }
    met_DelayedRemoveIgnoredPathAfterStable(s_CopyPath);
    for (const QString& s_Temp : a_TempPaths) met_DelayedRemoveIgnoredPath(s_Temp);
    if (u_Sync) met_AfterRowsDurable([u_Sync, s_CopyPath] { u_Sync->met_UnmarkPathDownloading(s_CopyPath); });
    return b_Kept;
}

std::optional<bool> RemoteSyncService::met_DownloadNotWanted(std::optional<long long> i_FileId,
                                                             const QString& s_LocalPath,
                                                             const QString& s_Name, const QString& s_Hash,
                                                             std::optional<long long> i_RecordId) {
    const auto u_Sync = met_HostSyncService();
    if (!u_Sync) return std::nullopt;
    // What this device itself sent, reported back (a content it sent of the record, or the one
    // an upload is sending right now), links the record and changes nothing on disk.
    if (i_RecordId && (u_Sync->met_TakeSent(*i_RecordId, s_Hash, s_EventTime) ||
                       u_Sync->met_IsBeingSent(*i_RecordId, s_Hash))) {
        u_FileRepo.met_SetServerFileId(*i_RecordId, i_FileId);
        print(
            QStringLiteral("Own change reported back, nothing to download: %1").arg(fun_ConsoleText(s_Name)));
        return false;
    }
    // Another writer's version of a file this device is uploading: the upload lands over it on
    // the server, so it is kept beside the file, under a conflict name, and sent as a file of its own.
    if (u_Sync->met_IsPathBeingProcessed(s_LocalPath))
        return met_DownloadAsConflictCopy(i_FileId, s_LocalPath, s_Name);
    return std::nullopt;
}

bool RemoteSyncService::met_MayReplace(const QString& s_LocalPath, const QString& s_Name,
                                       const QString& s_Folder, const QString& s_Hash,
                                       const QString& s_WrittenMd5, bool b_LocalBefore,
                                       std::optional<long long> i_RecordId, const QString& s_ServerTime) {
    const QString s_Shown = fun_ConsoleText(s_Name);
    try {
        if (!s_Hash.isEmpty() && s_Hash != s_WrittenMd5)
            print(QStringLiteral("Hash mismatch for %1: server=%2, local=%3")
                      .arg(s_Shown, fun_ConsoleText(s_Hash), s_WrittenMd5));
        if (b_LocalBefore && !isFile(s_LocalPath)) {
            print(QStringLiteral("Kept the local removal of %1 made during its download").arg(s_Shown));
            b_FolderPassOwed.store(true);
            return false;
        }
        return met_KeepConflictCopy(s_LocalPath, s_Name, s_Folder, s_WrittenMd5, i_RecordId, s_ServerTime);
    } catch (const std::exception& e) {
        print(QStringLiteral("Could not keep local changes of %1, download skipped: %2")
                  .arg(s_Shown, fun_ConsoleText(errorText(e))));
        return false;
    }
}

void RemoteSyncService::met_SettleWrittenFile(const QString& s_LocalPath, const QString& s_Name,
                                              const QString& s_ServerTime, long long& i_RecordSize,
                                              QString& s_RecordTime) {
    const fs::path u_Path = fun_PathFromUtf8(s_LocalPath.toStdString());
    if (!s_ServerTime.isEmpty() && isFile(s_LocalPath)) {
        try {
            restoreFileTime(s_LocalPath, s_ServerTime);
        } catch (const std::exception& e) {
            print(QStringLiteral("Error restoring timestamp for %1: %2")
                      .arg(fun_ConsoleText(s_Name), errorText(e)));
        }
    }
    std::error_code u_Err;
    const auto i_DiskSize = fs::file_size(u_Path, u_Err);
    const auto d_DiskTime = u_Err ? fs::file_time_type{} : fs::last_write_time(u_Path, u_Err);
    if (u_Err) return;
    i_RecordSize = static_cast<long long>(i_DiskSize);
    s_RecordTime = fun_FileTimeToLocalText(d_DiskTime);
}

bool RemoteSyncService::met_DownloadAndSave(std::optional<long long> i_FileId, const QString& s_LocalPath,
                                            const QString& s_Name, const QString& s_Folder,
                                            const QString& s_Hash, const QString& s_Type, long long i_Size,
                                            const QString& s_ServerTime,
                                            std::optional<long long> i_RecordId) {
    b_SyncInProgress.store(true);
    if (const auto b_Done = met_DownloadNotWanted(i_FileId, s_LocalPath, s_Name, s_Hash, i_RecordId))
        return *b_Done;
    const QString s_FailureKey = s_LocalPath + QLatin1Char('|') + s_Hash;
    const auto u_Sync = met_HostSyncService();
    // No folder pass takes the path for deleted while it is written here.
    if (u_Sync) u_Sync->met_MarkPathDownloading(s_LocalPath);
    // Whether a file stood at the path before the transfer: one gone at its end was removed
    // or renamed by the user meanwhile.
    const bool b_LocalBefore = isFile(s_LocalPath);
    met_CancelPendingFor(i_RecordId, s_Name, s_Folder);
    met_AddIgnored(s_LocalPath);
    std::vector<QString> a_TempPaths;
    std::optional<QString> s_WrittenMd5;
    // Each waits for the rows written here: no folder pass takes the path as its own before then.
    auto release = [&] {
        met_DelayedRemoveIgnoredPathAfterStable(s_LocalPath, s_WrittenMd5);
        for (const QString& s_Temp : a_TempPaths) met_DelayedRemoveIgnoredPath(s_Temp);
        if (u_Sync)
            met_AfterRowsDurable([u_Sync, s_LocalPath] { u_Sync->met_UnmarkPathDownloading(s_LocalPath); });
    };
    try {
        makeParentFolder(s_LocalPath);
        met_RemoveDownloadLeftovers(s_LocalPath);
        QString s_RecordHash = s_Hash;
        bool b_Kept = true;
        bool b_Replaced = false;
        // Nothing at the path changes before the whole body is on disk; then the local file is
        // looked at again, right before the replace, and kept aside when the server may lack it.
        const ServerCallResult u_Result = u_ApiClient.met_DownloadFile(
            s_HostingUrl.value_or(QString()), met_Token(), i_FileId.value_or(0), s_LocalPath,
            [&](const QString& s_Temp) {
                a_TempPaths.push_back(s_Temp);
                met_AddIgnored(s_Temp);
            },
            [&](const QString&, const QString& s_WrittenBodyMd5) {
                s_RecordHash = s_WrittenBodyMd5;
                b_Kept = met_MayReplace(s_LocalPath, s_Name, s_Folder, s_Hash, s_WrittenBodyMd5,
                                        b_LocalBefore, i_RecordId, s_ServerTime);
                b_Replaced = b_Kept;
                return b_Kept;
            });
        if (!u_Result.success || !b_Kept) {
            // A repeat of the same failure is not reported again; the event is tried again later.
            if (!u_Result.success && a_ReportedFailures.insert(s_FailureKey).second)
                print(QStringLiteral("Download failed for %1: %2")
                          .arg(fun_ConsoleText(s_Name), fun_ConsoleText(u_Result.error.value_or(QString()))));
            b_DownloadFailed = true;
            release();
            return false;
        }
        a_ReportedFailures.erase(s_FailureKey);
        if (!b_Replaced) {
            release();
            return false;
        }
        s_WrittenMd5 = s_RecordHash;
        long long i_RecordSize = i_Size;
        QString s_RecordTime = s_ServerTime;
        met_SettleWrittenFile(s_LocalPath, s_Name, s_ServerTime, i_RecordSize, s_RecordTime);
        const bool b_Result = met_RecordDownload(i_FileId, i_RecordId, s_Name, s_Folder, s_Type, s_RecordHash,
                                                 i_RecordSize, s_RecordTime);
        release();
        return b_Result;
    } catch (...) {
        release();
        throw;
    }
}

// The record of a download whose body is in place: the existing row (given, or the one at the name
// and folder) rewritten, else a new one. False when the record could not be written.
bool RemoteSyncService::met_RecordDownload(std::optional<long long> i_FileId,
                                           std::optional<long long> i_RecordId, const QString& s_Name,
                                           const QString& s_Folder, const QString& s_Type,
                                           const QString& s_RecordHash, long long i_RecordSize,
                                           const QString& s_RecordTime) {
    const QString s_Shown = fun_ConsoleText(s_Name);
    const auto u_Sync = met_HostSyncService();
    std::optional<long long> i_Record = i_RecordId;
    if (!i_Record) {
        try {
            if (const auto u_Row = refOf(u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder))) {
                print(QStringLiteral("Reusing existing DB row (ID %1) for %2").arg(u_Row->i_Id).arg(s_Shown));
                i_Record = u_Row->i_Id;
            }
        } catch (...) {
        }
    }
    auto rewrite = [&](long long i_Id) {
        if (u_Sync) u_Sync->met_ForgetSentHash(i_Id);
        u_FileRepo.met_Update(i_Id, s_RecordHash, s_Type, i_RecordSize, s_RecordTime, 0);
        u_FileRepo.met_SetServerFileId(i_Id, i_FileId);
        u_LogRepo.met_Insert(i_Id, QStringLiteral("Restored"), QStringLiteral("Updated from server"));
    };
    bool b_Result = true;
    if (i_Record) {
        rewrite(*i_Record);
    } else {
        long long i_New = 0;
        bool b_Inserted = false;
        try {
            i_New = u_FileRepo.met_InsertWithServerFileId(s_Name, s_RecordHash, s_Type, s_Folder,
                                                          i_RecordSize, s_RecordTime, 0, i_FileId);
            b_Inserted = true;
        } catch (const std::exception& e) {
            print(QStringLiteral("Insert failed for %1: %2. Trying to reuse existing row.")
                      .arg(s_Shown, errorText(e)));
            bool b_Recorded = false;
            try {
                if (const auto u_Row = refOf(u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder))) {
                    rewrite(u_Row->i_Id);
                    b_Recorded = true;
                }
            } catch (const std::exception& e2) {
                print(QStringLiteral("Failed reusing row for %1: %2").arg(s_Shown, errorText(e2)));
            }
            if (!b_Recorded) {
                // A file in place without its record (the database busy, say) is a failed
                // download: the event is tried again, and the mark waits for it.
                print(QStringLiteral("Download of %1 not recorded; it is tried again").arg(s_Shown));
                b_DownloadFailed = true;
                b_Result = false;
            }
        }
        if (b_Inserted)
            u_LogRepo.met_Insert(i_New, QStringLiteral("Restored"), QStringLiteral("Downloaded from server"));
    }
    return b_Result;
}
