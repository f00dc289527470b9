#include "core/fs_watcher.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/change_queue.h"
#include "core/files_changed_signal.h"
#include "storage/connection.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/error_text.h"
#include "utils/hash.h"
#include "utils/native_files.h"
#include "utils/paths.h"

namespace {

// These texts are stored in the log and also steer met_HandleEvent, which compares its action with
// them.
const QString C_s_Created = QStringLiteral("Created");
const QString C_s_Modified = QStringLiteral("Modified");
const QString C_s_Deleted = QStringLiteral("Deleted");
const QString C_s_Renamed = QStringLiteral("Renamed");

// The watched folder, the folder and the name joined with the platform's separator.
QString joinWithSeparator(const QString& s_Base, const QString& s_Folder, const QString& s_Name) {
    // Empty parts add nothing, so a file directly in the watched folder gets no doubled separator:
    // "/sync", "" and "a.txt" give "/sync/a.txt" where the separator is a slash.
    QString s_Path = s_Base;
    for (const QString& s_Part : {s_Folder, s_Name}) {
        if (s_Part.isEmpty()) continue;
        if (!s_Path.isEmpty() && !s_Path.endsWith(QDir::separator()) && !s_Path.endsWith(QLatin1Char('/')))
            s_Path += QDir::separator();
        s_Path += s_Part;
    }
    return s_Path;
}

// An extension starts at the last dot, but leading dots start none (".env" has none, "a." has one).
bool hasExtension(const QString& s_Name) {
    int i_First = 0;
    while (i_First < s_Name.size() && s_Name[i_First] == QLatin1Char('.')) ++i_First;
    // Without a dot lastIndexOf gives -1, which is below i_First. For ".env" i_First is 1 and the
    // last dot is at 0, so the answer is no.
    return s_Name.lastIndexOf(QLatin1Char('.')) >= i_First;
}

bool isLocked(const std::exception& e) {
    // The lock is known only by its message, so this works for any exception type that carries the
    // text.
    return QString::fromUtf8(e.what()).contains(QLatin1String("database is locked"));
}

// A link leads out of the folder; what it points at is never read or recorded.
bool isLinkPath(const QString& s_Path, const QString& s_Root) {
    // Without a root only the path itself is tested; with one, the way from the root to the path
    // counts too.
    if (s_Root.isEmpty()) return fun_IsLink(fun_PathFromUtf8(s_Path.toStdString()));
    return fun_LeadsThroughLink(s_Root, s_Path);
}

// Whether the database takes a write again: a lock is free and the disk has room.
bool databaseAnswers(const QString& s_DbPath, int i_BusyTimeoutMs) {
    try {
        Connection u_Conn(s_DbPath, i_BusyTimeoutMs);
        // Sets the column to its own value: no data changes, but the statement needs the write
        // lock, which a plain read would not prove to be free.
        u_Conn.met_Execute(QStringLiteral("UPDATE tbl_Settings SET i_Id = i_Id"));
        u_Conn.met_Commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The event's type is not carried over; the callback that receives the result stands for it.
WatchEvent WatchEvent::met_From(const FsEvent& u_Event) {
    return WatchEvent{QString::fromStdString(u_Event.src_path), QString::fromStdString(u_Event.dest_path),
                      u_Event.is_directory};
}

FileSystemWatchHandler::FileSystemWatchHandler(QString s_DbPath, std::shared_ptr<ChangeQueue> u_SyncService,
                                               WatcherTiming u_Timing)
    : s_DbPath(std::move(s_DbPath)),
      u_FileRepo(this->s_DbPath),
      u_LogRepo(this->s_DbPath),
      u_SyncService(std::move(u_SyncService)),
      i_RenameGracePeriod(u_Timing.f_RenameGracePeriod),
      i_CreationGracePeriod(u_Timing.f_CreationGracePeriod),
      u_Timing(u_Timing),
      a_DatabaseFiles(this->s_DbPath) {
    // A save passed over while its upload read the file is looked at again once the upload is over.
    if (this->u_SyncService) {
        std::weak_ptr<DroppedSaves> u_Dropped = u_DroppedSaves;
        this->u_SyncService->met_ListenForUploadEnds([u_Dropped](const QString& s_Path) {
            if (const auto u_Saves = u_Dropped.lock()) u_Saves->met_UploadFinished(s_Path);
        });
    }
}

FileSystemWatchHandler::~FileSystemWatchHandler() {
    met_StopLooks();
    // Whichever thread lets go of the handler last (the observer's, a release's, a look's) takes
    // the locks the others wrote under before the members go.
    const std::scoped_lock u_Lock(u_DbLock, u_GraceLock, u_WrittenLock);
}

// --- ignore set -----------------------------------------------------------------

void FileSystemWatchHandler::met_AddIgnoredPath(const QString& s_Path) {
    a_IgnoredPaths.met_Add(s_Path);
}
void FileSystemWatchHandler::met_RemoveIgnoredPath(const QString& s_Path) {
    a_IgnoredPaths.met_Remove(s_Path);
}
bool FileSystemWatchHandler::met_IsIgnored(const QString& s_Path) const {
    return a_IgnoredPaths.met_Contains(s_Path);
}

namespace {

std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> sizeAndTime(const QString& s_Path) {
    std::error_code u_Err;
    const auto u_Path = fun_PathFromUtf8(s_Path.toStdString());
    const auto i_Size = std::filesystem::file_size(u_Path, u_Err);
    if (u_Err) return std::nullopt;
    const auto d_Time = std::filesystem::last_write_time(u_Path, u_Err);
    if (u_Err) return std::nullopt;
    return std::make_pair(i_Size, d_Time);
}

}  // namespace

void FileSystemWatchHandler::met_NoteWrittenFile(const QString& s_Path) {
    const auto u_Now = sizeAndTime(s_Path);
    std::lock_guard<std::mutex> u_Lock(u_WrittenLock);
    if (u_Now)
        a_WrittenFiles[fun_PathKey(s_Path)] = WrittenFile{u_Now->first, u_Now->second};
    else
        a_WrittenFiles.erase(fun_PathKey(s_Path));
}

bool FileSystemWatchHandler::met_IsAsWritten(const QString& s_Path) {
    const QString s_Key = fun_PathKey(s_Path);
    {
        std::lock_guard<std::mutex> u_Lock(u_WrittenLock);
        if (a_WrittenFiles.find(s_Key) == a_WrittenFiles.end()) return false;
    }
    const auto u_Now = sizeAndTime(s_Path);
    std::lock_guard<std::mutex> u_Lock(u_WrittenLock);
    const auto it = a_WrittenFiles.find(s_Key);
    if (it == a_WrittenFiles.end()) return false;
    if (u_Now && u_Now->first == it->second.i_Size && u_Now->second == it->second.d_Time) return true;
    a_WrittenFiles.erase(it);
    return false;
}

bool FileSystemWatchHandler::met_ShouldIgnore(const WatchEvent& u_Event) const {
    // Tests the source path only. A move has two paths to check, so met_OnMoved runs its own tests
    // and does not call this.
    if (u_Event.is_directory) return true;
    // Every handled event writes the database: recording its own files would never end.
    if (a_DatabaseFiles.met_Contains(u_Event.src_path)) return true;
    if (met_IsIgnored(u_Event.src_path)) {
        fun_Print(QStringLiteral("[Watcher] Ignoring remote-sync path: %1").arg(u_Event.src_path));
        return true;
    }
    return met_IsTemporary(u_Event.src_path);
}

bool FileSystemWatchHandler::met_IsOutsideWatch(const QString& s_Path, bool b_Deletion) const {
    // With no watched folder set, the test is switched off and every path passes.
    if (base_folder.isEmpty()) return false;
    if (!fun_IsStrictlyInside(s_Path, base_folder)) return true;
    // A drive that went away reports everything as deleted: nothing of that may count.
    return b_Deletion && !QFileInfo(base_folder).isDir();
}

QString FileSystemWatchHandler::met_GetRelativePath(const QString& s_AbsPath, const QString& s_BaseFolder) {
    // When no relative path can be given, the absolute one is returned unchanged.
    return fun_RelPath(s_AbsPath, s_BaseFolder).value_or(s_AbsPath);
}

FileInfo FileSystemWatchHandler::met_GetFileInfo(const QString& s_AbsPath, const QString& s_BaseFolder,
                                                 const std::function<void()>& u_BeforeWait) const {
    const auto u_Path = fun_PathFromUtf8(s_AbsPath.toStdString());
    std::error_code u_Err;
    // A file that is already gone fails at once; the retries below are for one that exists but
    // whose status cannot be read yet.
    if (!std::filesystem::exists(u_Path, u_Err)) {
        const QString s_Error = QStringLiteral("File not found: %1").arg(s_AbsPath);
        fun_Print(QStringLiteral("Error getting file info for %1: %2").arg(s_AbsPath, s_Error));
        throw std::runtime_error(s_Error.toStdString());
    }
    const double a_Pauses[] = {f_StatRetryFirst, f_StatRetrySecond};
    for (int i_Attempt = 0;; ++i_Attempt) {
        std::error_code u_StatErr;
        const auto i_Size = std::filesystem::file_size(u_Path, u_StatErr);
        std::filesystem::file_time_type d_Time;
        // The time is read only after the size succeeded, so one error code speaks for both, and a
        // record never mixes a good size with a failed time.
        if (!u_StatErr) d_Time = std::filesystem::last_write_time(u_Path, u_StatErr);
        if (!u_StatErr) {
            FileInfo u_Info;
            u_Info.name = fun_BaseName(s_AbsPath);
            u_Info.relative_path = fun_RelativeFolderOf(s_AbsPath, s_BaseFolder);
            u_Info.type = fun_TypeByExtension(u_Info.name);
            u_Info.size_bytes = static_cast<long long>(i_Size);
            u_Info.last_modified = fun_FileTimeToLocalText(d_Time);
            return u_Info;
        }
        // Makes three attempts in all. Attempts 0 and 1 use the two pauses, and attempt 2 throws
        // here, so a_Pauses is never read past its end.
        if (i_Attempt >= 2) {
            const QString s_Error = fun_OsErrorText(u_StatErr, s_AbsPath);
            fun_Print(QStringLiteral("Error getting file info for %1: %2").arg(s_AbsPath, s_Error));
            throw std::runtime_error(s_Error.toStdString());
        }
        // Runs before each sleep, which lets met_HandleEvent commit its group so that no write
        // lock is held during the pause.
        if (u_BeforeWait) u_BeforeWait();
        std::this_thread::sleep_for(std::chrono::duration<double>(a_Pauses[i_Attempt]));
    }
}

// --- grace maps -----------------------------------------------------------------

bool FileSystemWatchHandler::met_PurgeAndContains(std::map<QString, double>& a_Map, double f_Grace,
                                                  const QString& s_Path) {
    const double d_Now = fun_WallSeconds();
    for (auto it = a_Map.begin(); it != a_Map.end();) {
        if (d_Now - it->second > f_Grace)
            it = a_Map.erase(it);
        else
            ++it;
    }
    return a_Map.count(s_Path) != 0;
}

void FileSystemWatchHandler::met_MarkAsRenamed(const QString& s_Path) {
    std::lock_guard<std::mutex> u_Lock(u_GraceLock);
    a_RecentRenames[s_Path] = fun_WallSeconds();
}
bool FileSystemWatchHandler::met_IsRecentlyRenamed(const QString& s_Path) {
    std::lock_guard<std::mutex> u_Lock(u_GraceLock);
    return met_PurgeAndContains(a_RecentRenames, i_RenameGracePeriod, s_Path);
}
void FileSystemWatchHandler::met_MarkAsCreated(const QString& s_Path) {
    std::lock_guard<std::mutex> u_Lock(u_GraceLock);
    a_RecentCreations[s_Path] = fun_WallSeconds();
}
bool FileSystemWatchHandler::met_IsRecentlyCreated(const QString& s_Path) {
    std::lock_guard<std::mutex> u_Lock(u_GraceLock);
    return met_PurgeAndContains(a_RecentCreations, i_CreationGracePeriod, s_Path);
}

double FileSystemWatchHandler::met_GraceLeft(const QString& s_Path) {
    std::lock_guard<std::mutex> u_Lock(u_GraceLock);
    const double d_Now = fun_WallSeconds();
    double f_Left = 0;
    for (const auto& [a_Map, f_Grace] :
         {std::pair<const std::map<QString, double>&, double>{a_RecentRenames, i_RenameGracePeriod},
          {a_RecentCreations, i_CreationGracePeriod}}) {
        if (const auto it = a_Map.find(s_Path); it != a_Map.end())
            f_Left = std::max(f_Left, f_Grace - (d_Now - it->second));
    }
    return f_Left;
}

void FileSystemWatchHandler::met_EndGracesNow() {
    {
        std::lock_guard<std::mutex> u_Lock(u_GraceLock);
        a_RecentRenames.clear();
        a_RecentCreations.clear();
    }
    u_DroppedSaves->met_LookNow();
}

// --- saves passed over ----------------------------------------------------------

void FileSystemWatchHandler::met_LookAgainAfterGrace(const QString& s_Path) {
    u_DroppedSaves->met_LookAgainIn(weak_from_this(), s_Path, met_GraceLeft(s_Path));
}

void FileSystemWatchHandler::met_LookAgainAfterUpload(const QString& s_Path) {
    u_DroppedSaves->met_AwaitUpload(weak_from_this(), s_Path);
    // The upload may have let go of the path before it was waited for: look again right away then.
    if (!u_SyncService || !u_SyncService->met_IsPathBeingProcessed(s_Path))
        u_DroppedSaves->met_UploadFinished(s_Path);
}

void FileSystemWatchHandler::met_StopLooks() {
    u_DroppedSaves->met_Stop();
}

std::optional<double> FileSystemWatchHandler::met_LookAgain(const QString& s_Path) {
    if (u_SyncService && u_SyncService->met_IsClosed()) return std::nullopt;
    if (const double f_Left = met_GraceLeft(s_Path); f_Left > 0) return f_Left;
    if (u_SyncService && u_SyncService->met_IsPathBeingProcessed(s_Path)) {
        met_LookAgainAfterUpload(s_Path);
        return std::nullopt;
    }
    const WatchEvent u_Event{s_Path, QString(), false};
    if (met_ShouldIgnore(u_Event) || met_IsOutsideWatch(s_Path, false) || isLinkPath(s_Path, base_folder))
        return std::nullopt;
    // What the observer's events recorded so far is what the file is compared with.
    met_FinishGroup();
    const std::optional<bool> b_Differs = met_DiffersFromRecord(s_Path);
    if (!b_Differs) {
        met_RequestPassWhenDatabaseAnswers();
        return std::nullopt;
    }
    if (!*b_Differs) return std::nullopt;
    const bool b_Recorded = met_RecordModified(u_Event);
    // Not an event of the observer, which would end the burst: made durable and queued here.
    met_FinishGroup();
    if (const auto u_Hub = u_FilesChangedSignal.lock(); u_Hub && b_Recorded) {
        try {
            emit u_Hub->filesChanged();
        } catch (...) {
        }
    }
    return std::nullopt;
}

bool FileSystemWatchHandler::met_HasLiveRecord(const QString& s_Path) {
    try {
        const auto a_Row =
            u_FileRepo.met_GetByNameAndPath(fun_BaseName(s_Path), fun_RelativeFolderOf(s_Path, base_folder));
        return a_Row && a_Row->at(FileMetadataColumn::C_i_Deleted).met_ToInt().value_or(0) == 0;
    } catch (const std::exception&) {
        return false;  // the folder pass asked for looks at it all the same
    }
}

std::optional<bool> FileSystemWatchHandler::met_DiffersFromRecord(const QString& s_Path) {
    const auto u_Now = sizeAndTime(s_Path);
    if (!u_Now) return false;  // gone or unreadable: a deletion is an event of its own
    std::optional<FileMetadata> u_Record;
    try {
        Connection u_Conn(s_DbPath, u_Timing.i_BusyTimeoutMs);
        // The record is read holding the write lock (taken by a write that changes nothing), so
        // every write begun before this look is in it: an upload that has just let go of the path
        // may still be committing its record.
        u_Conn.met_Execute(QStringLiteral("UPDATE tbl_Settings SET i_Id = i_Id WHERE 0"));
        FileMetadataRepository u_Files(s_DbPath, &u_Conn);
        const auto a_Row =
            u_Files.met_GetByNameAndPath(fun_BaseName(s_Path), fun_RelativeFolderOf(s_Path, base_folder));
        u_Conn.met_Rollback();
        if (a_Row) u_Record = FileMetadata::met_FromRow(*a_Row);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!u_Record || u_Record->b_Deleted != 0) return true;
    if (u_Record->i_SizeBytes != static_cast<long long>(u_Now->first)) return true;
    // The time the record holds (after an upload, that of the content read) is the file's: not
    // written since.
    if (u_Record->d_LastModified == fun_FileTimeToLocalText(u_Now->second)) return false;
    // Not hashed yet: the upload still owed reads whatever is there, but the record is behind it.
    const QString s_Hash = u_Record->s_Hash.value_or(QString());
    if (s_Hash.isEmpty() || s_Hash == QLatin1String(C_s_PlaceholderHash)) return true;
    // Written since, or a time from elsewhere: the content decides.
    try {
        return fun_FileMd5(s_Path) != s_Hash;
    } catch (const std::exception&) {
        return true;  // unreadable now: the upload waits until it can read it
    }
}

// --- one event ------------------------------------------------------------------

std::optional<FileInfo> FileSystemWatchHandler::met_EventFileInfo(const QString& s_Path,
                                                                  const QString& s_Action,
                                                                  const QString& s_BaseFolder,
                                                                  bool b_Deletion) {
    FileInfo u_Info;
    if (b_Deletion) {
        u_Info.name = fun_BaseName(s_Path);
        u_Info.relative_path = fun_RelativeFolderOf(s_Path, s_BaseFolder);
        return u_Info;
    }
    try {
        // No group stays open while the file's status is awaited.
        return met_GetFileInfo(s_Path, s_BaseFolder, [this] {
            if (b_GroupEvents) met_FinishGroupLocked();
        });
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Skipping event %1 for %2: %3").arg(s_Action, s_Path, fun_ErrorText(e)));
        return std::nullopt;
    }
}

Connection& FileSystemWatchHandler::met_EventConnection(std::unique_ptr<Connection>& u_Own) {
    if (!b_GroupEvents) {
        u_Own = std::make_unique<Connection>(s_DbPath, u_Timing.i_BusyTimeoutMs);
        return *u_Own;
    }
    if (!u_Group) {
        u_Group = std::make_unique<Connection>(s_DbPath, u_Timing.i_BusyTimeoutMs);
        u_Group->met_GroupCommits(C_i_GroupEvents, C_f_GroupSeconds);
    }
    return *u_Group;
}

std::optional<FileSystemWatchHandler::EventRow> FileSystemWatchHandler::met_WriteEventRow(
    FileMetadataRepository& u_Files, FileLogsRepository& u_Logs, const FileInfo& u_Info, bool b_Deletion,
    const QString& s_Path, const QString& s_BaseFolder) {
    EventRow u_Row;
    if (const auto a_Row = u_Files.met_GetByNameAndPath(u_Info.name, u_Info.relative_path)) {
        u_Row.i_FileId = a_Row->at(FileMetadataColumn::C_i_Id).met_ToInt();
        if (b_Deletion)
            u_Files.met_SetDeleted(*u_Row.i_FileId);
        else
            u_Files.met_Update(*u_Row.i_FileId, u_Info.hash, u_Info.type, u_Info.size_bytes,
                               u_Info.last_modified, 0);
        u_Row.b_Written = true;
        return u_Row;
    }
    if (b_Deletion) return u_Row;
    std::optional<long long> i_Match;
    try {
        i_Match = u_Files.met_FindRecentlyDeleted(u_Info.name, u_Info.size_bytes, u_Info.last_modified, 30);
    } catch (const std::exception&) {
        i_Match.reset();
    }
    if (i_Match) {
        met_ReviveRow(u_Files, u_Logs, *i_Match, u_Info, s_BaseFolder);
        return EventRow{i_Match, true, true};
    }
    try {
        u_Row.i_FileId = u_Files.met_Insert(u_Info.name, u_Info.hash, u_Info.type, u_Info.relative_path,
                                            u_Info.size_bytes, u_Info.last_modified, 0);
        u_Row.b_Written = true;
        return u_Row;
    } catch (const DatabaseError& e) {
        if (!e.met_IsIntegrity()) throw;
        fun_Print(QStringLiteral("Database integrity error for %1: %2").arg(s_Path, e.met_Message()));
        return std::nullopt;
    }
}

void FileSystemWatchHandler::met_ReviveRow(FileMetadataRepository& u_Files, FileLogsRepository& u_Logs,
                                           long long i_Match, const FileInfo& u_Info,
                                           const QString& s_BaseFolder) {
    // Each step of a revival stands alone; a failing one is skipped.
    std::optional<FileMetadata> u_Old;
    try {
        u_Old = u_Files.met_GetById(i_Match);
    } catch (const std::exception&) {
    }
    try {
        const QString s_Hash = (u_Old && u_Old->s_Hash && !u_Old->s_Hash->isEmpty())
                                   ? *u_Old->s_Hash
                                   : QString::fromLatin1(C_s_PlaceholderHash);
        u_Files.met_UpdateNameAndMetadata(i_Match, u_Info.name, u_Info.relative_path, s_Hash, u_Info.type,
                                          u_Info.size_bytes, u_Info.last_modified, 0);
    } catch (const std::exception&) {
    }
    try {
        const QString s_New = joinWithSeparator(s_BaseFolder, u_Info.relative_path, u_Info.name);
        const QString s_Old = u_Old
                                  ? joinWithSeparator(s_BaseFolder, u_Old->s_RelativePath.value_or(QString()),
                                                      u_Old->s_Name.value_or(QString()))
                                  : s_New;
        u_Logs.met_Insert(i_Match, C_s_Renamed, QStringLiteral("%1 -> %2").arg(s_Old, s_New));
    } catch (const std::exception&) {
    }
    if (u_SyncService)
        met_RunAfterCommit([u_Queue = u_SyncService, i_Match] { u_Queue->met_RemoveFromSyncQueue(i_Match); });
}

bool FileSystemWatchHandler::met_LogAndQueue(Connection& u_Conn, FileMetadataRepository& u_Files,
                                             FileLogsRepository& u_Logs, const EventRow& u_Row,
                                             const QString& s_Action) {
    const long long i_Id = *u_Row.i_FileId;
    if (!(u_Row.b_Revival && s_Action == C_s_Created)) {
        if (!u_Logs.met_ExistsRecent(i_Id, s_Action)) u_Logs.met_Insert(i_Id, s_Action);
    }
    try {
        if (const auto u_File = u_Files.met_GetById(i_Id); u_File && ChangeQueue::met_IsFilePaused(*u_File))
            u_Files.met_SetChangedDuringPause(i_Id, 1);
    } catch (const std::exception&) {
        // The pause mark is best effort; the queue step below decides all the same.
    }
    // Commit before taking the queue lock: no write may stay open while waiting for it
    // (grouped, the queue steps wait for the group's durable commit).
    u_Conn.met_Commit();
    if (!u_SyncService) return true;
    bool b_Fallback = false;
    bool b_Paused = false;
    try {
        const auto u_File = u_Files.met_GetById(i_Id);
        b_Paused = u_File && ChangeQueue::met_IsFilePaused(*u_File);
    } catch (const std::exception&) {
        b_Fallback = true;
    }
    if (b_Paused) {
        fun_Print(
            QStringLiteral("Skipped enqueue for paused file ID %1 (action: %2); marked changed-during-pause")
                .arg(i_Id)
                .arg(s_Action));
        return false;
    }
    met_RunAfterCommit([u_Queue = u_SyncService, i_Id, s_Action, b_Fallback] {
        u_Queue->met_AddFileToSyncQueue(i_Id);
        fun_Print(QStringLiteral("Added file ID %1 to sync queue for action: %2%3")
                      .arg(i_Id)
                      .arg(s_Action, b_Fallback ? QStringLiteral(" (fallback)") : QString()));
    });
    return true;
}

bool FileSystemWatchHandler::met_HandleEvent(const WatchEvent& u_Event, const QString& s_Action,
                                             const QString& s_BaseFolder) {
    std::lock_guard<std::mutex> u_Lock(u_DbLock);
    const QString& s_Path = u_Event.src_path;
    const bool b_Deletion = s_Action == C_s_Deleted;
    const std::optional<FileInfo> u_Info = met_EventFileInfo(s_Path, s_Action, s_BaseFolder, b_Deletion);
    if (!u_Info) return false;

    // A failure further on keeps the outcome reached before it.
    bool b_Processed = false;
    try {
        std::unique_ptr<Connection> u_Own;
        Connection& u_Conn = met_EventConnection(u_Own);
        // What the event leaves uncommitted is discarded, as closing its own connection would.
        struct DiscardOpen {
            Connection& u_Conn;
            ~DiscardOpen() {
                try {
                    u_Conn.met_DiscardOpenOperation();
                } catch (...) {
                }
            }
        } u_Discard{u_Conn};
        FileMetadataRepository u_Files(s_DbPath, &u_Conn);
        FileLogsRepository u_Logs(s_DbPath, &u_Conn);

        const std::optional<EventRow> u_Row =
            met_WriteEventRow(u_Files, u_Logs, *u_Info, b_Deletion, s_Path, s_BaseFolder);
        if (!u_Row) return false;
        b_Processed = u_Row->b_Written;
        if (u_Row->i_FileId && !met_LogAndQueue(u_Conn, u_Files, u_Logs, *u_Row, s_Action))
            b_Processed = false;
        u_Conn.met_Commit();
        if (b_GroupEvents) met_CommitGroupIfDueLocked();
    } catch (const std::exception& e) {
        // A failure that ended the whole group took the earlier events with it: their queue steps
        // are void, and the folder pass requested below records them again.
        if (b_GroupEvents && u_Group && !u_Group->met_InTransaction()) {
            a_AfterCommit.clear();
            u_Group.reset();
        }
        if (isLocked(e))
            fun_Print(QStringLiteral("Database locked, skipping event %1 for %2").arg(s_Action, s_Path));
        else
            fun_Print(
                QStringLiteral("Error handling %1 event for %2: %3").arg(s_Action, s_Path, fun_ErrorText(e)));
        met_RequestPassWhenDatabaseAnswers();
    }
    return b_Processed;
}

// --- grouped events -------------------------------------------------------------

void FileSystemWatchHandler::met_RunAfterCommit(std::function<void()> u_Step) {
    // Grouped steps wait so that the queue never hears of an id whose row could still be rolled
    // back with the group.
    if (b_GroupEvents)
        a_AfterCommit.push_back(std::move(u_Step));
    else
        u_Step();
}

void FileSystemWatchHandler::met_CommitGroupIfDueLocked() {
    if (!u_Group) return;
    // An open group that is not due yet keeps its steps. With no transaction open there is nothing
    // to wait for, and they run now.
    if (u_Group->met_InTransaction() && !u_Group->met_CommitGroupIfDue()) return;
    // The list is emptied before the first step runs, so a step cannot run twice, and one that
    // adds to the list does not disturb the loop.
    auto a_Steps = std::move(a_AfterCommit);
    a_AfterCommit.clear();
    for (auto& u_Step : a_Steps) u_Step();
}

void FileSystemWatchHandler::met_FinishGroupLocked() {
    // Commits whether the group is due or not, unlike met_CommitGroupIfDueLocked. With no open
    // transaction only the waiting steps are run.
    if (u_Group && u_Group->met_InTransaction()) {
        try {
            u_Group->met_Flush();
        } catch (const std::exception& e) {
            // Nothing of the group is kept: no write lock may stay behind a failed commit while
            // the observer waits. A folder pass records its files again once the database answers.
            fun_Print(QStringLiteral("Error committing watcher events: %1").arg(fun_ErrorText(e)));
            // Dropping the connection gives up its transaction; the next grouped event opens a new
            // one. The steps go too, as they name rows that were not kept.
            u_Group.reset();
            a_AfterCommit.clear();
            met_RequestPassWhenDatabaseAnswers();
            return;
        }
    }
    auto a_Steps = std::move(a_AfterCommit);
    a_AfterCommit.clear();
    for (auto& u_Step : a_Steps) u_Step();
}

void FileSystemWatchHandler::met_FinishGroup() {
    // For callers that do not hold the lock. The mutex is not recursive, so code already inside
    // met_HandleEvent must call the Locked form or it would block on itself.
    std::lock_guard<std::mutex> u_Lock(u_DbLock);
    met_FinishGroupLocked();
}

bool FileSystemWatchHandler::met_GroupPending() {
    std::lock_guard<std::mutex> u_Lock(u_DbLock);
    // True while a write or a queue step is still outstanding; the adapter holds back its signal
    // for that long.
    return !a_AfterCommit.empty() || (u_Group && u_Group->met_InTransaction());
}

void FileSystemWatchHandler::met_RequestPassWhenDatabaseAnswers() {
    // The exchange lets one waiting thread run at a time: a second failure finds the flag set and
    // relies on the pass already awaited. Without a service the flag is not touched.
    if (!u_SyncService || b_AwaitingDatabase->exchange(true)) return;
    // The thread holds the service weakly: a session that ends takes the request with it.
    std::weak_ptr<ChangeQueue> u_Weak = u_SyncService;
    // The detached thread works on copies and never on this, because it may still be sleeping when
    // the handler is destroyed.
    auto b_Awaiting = b_AwaitingDatabase;
    const QString s_Db = s_DbPath;
    const WatcherTiming u_Wait = u_Timing;
    try {
        std::thread([u_Weak, b_Awaiting, s_Db, u_Wait] {
            try {
                for (;;) {
                    // Sleeps before each probe, the first included, since the database has only
                    // just failed.
                    std::this_thread::sleep_for(
                        std::chrono::duration<double>(u_Wait.f_DatabaseProbeInterval));
                    // A service that is gone or closed has no use for the pass, so the wait ends
                    // instead of probing for ever.
                    if (auto u_Sync = u_Weak.lock(); !u_Sync || u_Sync->met_IsClosed()) break;
                    if (!databaseAnswers(s_Db, u_Wait.i_BusyTimeoutMs)) continue;
                    // Cleared first: a drop from now on may need a pass after this one.
                    b_Awaiting->store(false);
                    fun_Print("[Watcher] The database answers again; a full folder comparison follows");
                    // Locked anew, because the session may have ended while the probe was waiting
                    // for the database.
                    if (auto u_Sync = u_Weak.lock()) u_Sync->met_RequestFolderPass();
                    return;
                }
            } catch (...) {
            }
            // Reached when the wait was given up or an exception broke it off. A flag left set
            // would keep later failures from starting another thread.
            b_Awaiting->store(false);
        }).detach();
    } catch (const std::exception&) {
        // Starting a thread can fail; the flag is cleared so that the next failure may try again.
        b_Awaiting->store(false);
    }
}

// --- event kinds ----------------------------------------------------------------

bool FileSystemWatchHandler::met_OnCreated(const WatchEvent& u_Event) {
    if (met_ShouldIgnore(u_Event) || met_IsOutsideWatch(u_Event.src_path, false)) return false;
    if (isLinkPath(u_Event.src_path, base_folder)) return false;
    fun_Print(QStringLiteral("Created: %1").arg(u_Event.src_path));
    const bool b_Recorded = met_HandleEvent(u_Event, C_s_Created, base_folder);
    met_MarkAsCreated(u_Event.src_path);
    return b_Recorded;
}

bool FileSystemWatchHandler::met_OnModified(const WatchEvent& u_Event) {
    if (met_ShouldIgnore(u_Event) || met_IsOutsideWatch(u_Event.src_path, false)) return false;
    if (isLinkPath(u_Event.src_path, base_folder)) return false;
    // Each save passed over here is looked at again once its grace or its upload is over.
    if (met_IsRecentlyRenamed(u_Event.src_path)) {
        fun_Print(
            QStringLiteral("Skipping Modified event for recently renamed file: %1").arg(u_Event.src_path));
        met_LookAgainAfterGrace(u_Event.src_path);
        return false;
    }
    if (met_IsRecentlyCreated(u_Event.src_path)) {
        fun_Print(
            QStringLiteral("Skipping Modified event for recently created file: %1").arg(u_Event.src_path));
        met_LookAgainAfterGrace(u_Event.src_path);
        return false;
    }
    if (u_SyncService && u_SyncService->met_IsPathBeingProcessed(u_Event.src_path)) {
        fun_Print(
            QStringLiteral("Skipping Modified event for file being processed: %1").arg(u_Event.src_path));
        met_LookAgainAfterUpload(u_Event.src_path);
        return false;
    }
    return met_RecordModified(u_Event);
}

bool FileSystemWatchHandler::met_RecordModified(const WatchEvent& u_Event) {
    if (met_IsAsWritten(u_Event.src_path)) {
        fun_Print(QStringLiteral("Skipping Modified event for file as downloaded: %1").arg(u_Event.src_path));
        return false;
    }
    fun_Print(QStringLiteral("Modified: %1").arg(u_Event.src_path));
    return met_HandleEvent(u_Event, C_s_Modified, base_folder);
}

bool FileSystemWatchHandler::met_OnDeleted(const WatchEvent& u_Event) {
    if (met_ShouldIgnore(u_Event) || met_IsOutsideWatch(u_Event.src_path, true)) return false;
    fun_Print(QStringLiteral("Deleted: %1").arg(u_Event.src_path));
    const bool b_Recorded = met_HandleEvent(u_Event, C_s_Deleted, base_folder);
    const bool b_Marked = met_FolderDeletionRule(u_Event.src_path);
    return b_Recorded || b_Marked;
}

bool FileSystemWatchHandler::met_FolderDeletionRule(const QString& s_Path) {
    const QString s_Relative = fun_RelativeItemPath(s_Path, base_folder);
    if (s_Relative.isEmpty() || s_Relative.startsWith(QLatin1String("..")))
        return false;  // never the root itself
    bool b_Folder = false;
    const QFileInfo u_Now(s_Path);
    if (u_Now.exists()) {
        b_Folder = u_Now.isDir();
    } else if (!hasExtension(fun_BaseName(s_Path))) {
        b_Folder = true;
    } else {
        try {
            b_Folder = !u_FileRepo.met_GetIdsByRelativePathOrSubfolder(s_Relative).empty();
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("Error checking for folder files: %1").arg(fun_ErrorText(e)));
            met_RequestPassWhenDatabaseAnswers();
        }
    }
    if (!b_Folder) return false;
    met_FinishGroup();  // its writes go through connections of their own
    fun_Print(
        QStringLiteral("Folder deleted (inferred), marking contained files as deleted: %1").arg(s_Path));
    std::vector<long long> a_Marked;
    try {
        for (long long i_Id : u_FileRepo.met_GetIdsByRelativePathOrSubfolder(s_Relative)) {
            u_FileRepo.met_SetDeleted(i_Id);
            u_LogRepo.met_Insert(i_Id, C_s_Deleted, QStringLiteral("Deleted by folder removal"));
            a_Marked.push_back(i_Id);
        }
        if (u_SyncService && !a_Marked.empty()) {
            for (long long i_Id : a_Marked) u_SyncService->met_AddFileToSyncQueue(i_Id);
            fun_Print(
                QStringLiteral("Added %1 files to sync queue for folder deletion").arg(a_Marked.size()));
        }
    } catch (const std::exception& e) {
        fun_Print(
            QStringLiteral("Error marking files deleted for folder %1: %2").arg(s_Path, fun_ErrorText(e)));
        met_RequestPassWhenDatabaseAnswers();
    }
    return !a_Marked.empty();
}

bool FileSystemWatchHandler::met_MoveIsDropped(const WatchEvent& u_Event) {
    if (u_Event.is_directory) return true;
    if (a_DatabaseFiles.met_Contains(u_Event.src_path) || a_DatabaseFiles.met_Contains(u_Event.dest_path))
        return true;
    if (met_IsIgnored(u_Event.src_path) || met_IsIgnored(u_Event.dest_path)) {
        fun_Print(QStringLiteral("[Watcher] Ignoring remote-sync rename: %1 -> %2")
                      .arg(u_Event.src_path, u_Event.dest_path));
        return true;
    }
    if (met_IsTemporary(u_Event.src_path)) {
        // A save through a temporary file renamed onto the real name changes that file without an
        // event of its own: a folder comparison finds the new content.
        if (!met_IsTemporary(u_Event.dest_path) && !met_IsOutsideWatch(u_Event.dest_path, false) &&
            u_SyncService) {
            met_FinishGroup();  // the comparison reads what the events before recorded
            u_SyncService->met_RequestFolderPass();
            // A recorded file is also compared with its record once its grace is over.
            if (met_HasLiveRecord(u_Event.dest_path)) met_LookAgainAfterGrace(u_Event.dest_path);
        }
        return true;
    }
    if (met_IsTemporary(u_Event.dest_path)) return true;
    if (met_IsOutsideWatch(u_Event.src_path, true) || met_IsOutsideWatch(u_Event.dest_path, false))
        return true;
    return isLinkPath(u_Event.dest_path, base_folder);
}

bool FileSystemWatchHandler::met_OnMoved(const WatchEvent& u_Event) {
    if (met_MoveIsDropped(u_Event)) return false;
    met_FinishGroup();  // a move writes through connections of its own
    fun_Print(QStringLiteral("Renamed: %1 -> %2").arg(u_Event.src_path, u_Event.dest_path));
    met_MarkAsRenamed(u_Event.src_path);
    met_MarkAsRenamed(u_Event.dest_path);
    try {
        const QString s_OldName = fun_BaseName(u_Event.src_path);
        const QString s_OldFolder = fun_RelativeFolderOf(u_Event.src_path, base_folder);
        const QString s_NewName = fun_BaseName(u_Event.dest_path);
        const QString s_NewFolder = fun_RelativeFolderOf(u_Event.dest_path, base_folder);
        auto a_Row = u_FileRepo.met_GetByNameAndPath(s_OldName, s_OldFolder);
#ifdef _WIN32
        if (!a_Row) {
            // Older records may hold the folder with the platform's own separators.
            QString s_NativeFolder = s_OldFolder;
            s_NativeFolder.replace(QLatin1Char('/'), QLatin1Char('\\'));
            if (s_NativeFolder != s_OldFolder)
                a_Row = u_FileRepo.met_GetByNameAndPath(s_OldName, s_NativeFolder);
        }
#endif
        if (!a_Row) return false;
        const long long i_Id = a_Row->at(FileMetadataColumn::C_i_Id).met_ToInt().value_or(0);
        // The new name and its "Renamed" row commit together: a run that read the one without
        // the other would send the rename as a new upload and leave the old copy on the server.
        Connection u_Move(s_DbPath, u_Timing.i_BusyTimeoutMs);
        FileMetadataRepository u_Files(s_DbPath, &u_Move);
        FileLogsRepository u_Logs(s_DbPath, &u_Move);
        try {
            const FileInfo u_New = met_GetFileInfo(u_Event.dest_path, base_folder);
            u_Files.met_UpdateNameAndMetadata(i_Id, s_NewName, s_NewFolder, u_New.hash, u_New.type,
                                              u_New.size_bytes, u_New.last_modified, 0);
        } catch (const DatabaseError&) {
            throw;
        } catch (const std::exception&) {
            // The destination cannot be read: the row keeps its own values, nulls included.
            using namespace FileMetadataColumn;
            u_Files.met_UpdateNameAndMetadata(i_Id, s_NewName, s_NewFolder, a_Row->at(C_i_Hash).met_ToText(),
                                              a_Row->at(C_i_Type).met_ToText(),
                                              a_Row->at(C_i_SizeBytes).met_ToInt(),
                                              a_Row->at(C_i_LastModified).met_ToText(), 0);
        }
        u_Logs.met_Insert(i_Id, C_s_Renamed,
                          QStringLiteral("%1 -> %2").arg(u_Event.src_path, u_Event.dest_path));
        const auto u_Row = u_FileRepo.met_GetById(i_Id);
        if (u_Row && ChangeQueue::met_IsFilePaused(*u_Row)) {
            u_FileRepo.met_SetChangedDuringPause(i_Id, 1);
            fun_Print(
                QStringLiteral("Skipped enqueue for paused file ID %1 on move; marked changed-during-pause")
                    .arg(i_Id));
            return false;
        }
        if (u_SyncService) u_SyncService->met_AddFileToSyncQueue(i_Id);
        return true;
    } catch (const DatabaseError& e) {
        // The new name already has a record (a save through a side file renamed over the original):
        // the move cannot be recorded, so a folder comparison brings the new content over, and the
        // file is compared with its record once its grace is over.
        if (e.met_IsIntegrity() && u_SyncService) {
            u_SyncService->met_RequestFolderPass();
            met_LookAgainAfterGrace(u_Event.dest_path);
        } else
            met_RequestPassWhenDatabaseAnswers();  // locked or failing: once it answers again
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// --- adapter --------------------------------------------------------------------

WatcherAdapter::WatcherAdapter(std::shared_ptr<FileSystemWatchHandler> u_Base,
                               std::shared_ptr<FilesChangedSignal> u_Signal)
    : u_Base(std::move(u_Base)), u_Signal(std::move(u_Signal)) {}

void WatcherAdapter::met_Forward(const char* s_Callback,
                                 bool (FileSystemWatchHandler::*f_Handle)(const WatchEvent&),
                                 const FsEvent& u_Event) {
    // All four callbacks come through here, so an exception from the handler ends in a printed
    // line and does not reach the observer. A signal owed for earlier events stays owed.
    bool b_Recorded = false;
    try {
        b_Recorded = ((*u_Base).*f_Handle)(WatchEvent::met_From(u_Event));
    } catch (const std::exception& e) {
        fun_Print(
            QStringLiteral("WatcherAdapter %1 error: %2").arg(QLatin1String(s_Callback), fun_ErrorText(e)));
        return;
    }
    // The debt adds up over a group: if three events are recorded before one commit, a single
    // signal follows once nothing is pending.
    b_SignalOwed = b_SignalOwed || b_Recorded;
    // Announced once the change is durable and queued: a run it starts finds it.
    if (b_SignalOwed && !u_Base->met_GroupPending()) met_Announce();
}

void WatcherAdapter::met_Announce() {
    // Cleared before the emission and also when there is no hub, so one debt is never announced
    // twice.
    b_SignalOwed = false;
    if (!u_Signal) return;
    try {
        // A directly connected receiver runs inside this call, on the watcher's thread; what it
        // throws is swallowed so that watching goes on.
        emit u_Signal->filesChanged();
    } catch (...) {
    }
}

void WatcherAdapter::on_idle() {
    // Commits a group that has not reached its limits. Without this the last events of a burst
    // would stay uncommitted until another one arrived.
    u_Base->met_FinishGroup();
    if (b_SignalOwed) met_Announce();
}

void WatcherAdapter::on_created(const FsEvent& u_Event) {
    met_Forward("on_created", &FileSystemWatchHandler::met_OnCreated, u_Event);
}
void WatcherAdapter::on_modified(const FsEvent& u_Event) {
    met_Forward("on_modified", &FileSystemWatchHandler::met_OnModified, u_Event);
}
void WatcherAdapter::on_deleted(const FsEvent& u_Event) {
    met_Forward("on_deleted", &FileSystemWatchHandler::met_OnDeleted, u_Event);
}
void WatcherAdapter::on_moved(const FsEvent& u_Event) {
    met_Forward("on_moved", &FileSystemWatchHandler::met_OnMoved, u_Event);
}

void WatcherAdapter::on_event(const FsEvent& u_Event) {
    switch (u_Event.type) {
        case FsEventType::Created:
            on_created(u_Event);
            break;
        case FsEventType::Modified:
            on_modified(u_Event);
            break;
        case FsEventType::Deleted:
            on_deleted(u_Event);
            break;
        case FsEventType::Moved:
            on_moved(u_Event);
            break;
    }
}

void WatcherAdapter::on_overflow(FsOverflowReason, const std::string& s_Detail) {
    u_Base->met_FinishGroup();  // the comparison it asks for reads what the events recorded
    fun_Print(QStringLiteral("[Watcher] Changes may have been missed (%1); a full folder comparison follows")
                  .arg(QString::fromStdString(s_Detail)));
    // Asked for directly, without waiting for the database to answer, because here events were
    // missed and no write has failed.
    if (u_Base->u_SyncService) u_Base->u_SyncService->met_RequestFolderPass();
    // Sent even when no signal is owed, since the missed changes are unknown.
    met_Announce();  // also for what the finished group recorded
}
