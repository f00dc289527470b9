/*
 * Turns file events into database rows, log entries and upload requests. WatcherAdapter passes
 * each raw event to a FileSystemWatchHandler callback, which filters it; creations, changes and
 * deletions are then recorded by met_HandleEvent, while moves and inferred folder deletions do
 * their own writing. With b_GroupEvents set, events share one connection, and their queue steps
 * wait in a_AfterCommit until the group is committed. u_DbLock guards that group, and methods
 * ending in Locked expect it to be held. When the database is locked, a folder comparison is
 * requested once it takes writes again.
 */
#include "core/fs_watcher.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/change_queue.h"
#include "core/files_changed_signal.h"
#include "storage/connection.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/error_text.h"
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

// The parameter is moved into the member of the same name, so the later initialisers say
// this->s_DbPath. The bare name would mean the emptied parameter.
FileSystemWatchHandler::FileSystemWatchHandler(QString s_DbPath, std::shared_ptr<ChangeQueue> u_SyncService,
                                               WatcherTiming u_Timing)
    : s_DbPath(std::move(s_DbPath)),
      u_FileRepo(this->s_DbPath),
      u_LogRepo(this->s_DbPath),
      u_SyncService(std::move(u_SyncService)),
      u_Timing(u_Timing),
      a_DatabaseFiles(this->s_DbPath) {}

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

bool FileSystemWatchHandler::met_PurgeAndContains(std::map<QString, double>& a_Map, int i_Grace,
                                                  const QString& s_Path) {
    // Expired marks of all paths are dropped on each query, which keeps the map from growing. The
    // limit itself still counts: with a grace of 5, a mark set at 100 holds at 105 and is gone at
    // 106.
    const double d_Now = fun_WallSeconds();
    for (auto it = a_Map.begin(); it != a_Map.end();) {
        if (d_Now - it->second > i_Grace)
            it = a_Map.erase(it);
        else
            ++it;
    }
    return a_Map.count(s_Path) != 0;
}

void FileSystemWatchHandler::met_MarkAsRenamed(const QString& s_Path) {
    // Marking a path again overwrites its time, so the grace period starts anew.
    a_RecentRenames[s_Path] = fun_WallSeconds();
}
bool FileSystemWatchHandler::met_IsRecentlyRenamed(const QString& s_Path) {
    return met_PurgeAndContains(a_RecentRenames, i_RenameGracePeriod, s_Path);
}
void FileSystemWatchHandler::met_MarkAsCreated(const QString& s_Path) {
    a_RecentCreations[s_Path] = fun_WallSeconds();
}
bool FileSystemWatchHandler::met_IsRecentlyCreated(const QString& s_Path) {
    return met_PurgeAndContains(a_RecentCreations, i_CreationGracePeriod, s_Path);
}

// --- one event ------------------------------------------------------------------

void FileSystemWatchHandler::met_HandleEvent(const WatchEvent& u_Event, const QString& s_Action,
                                             const QString& s_BaseFolder) {
    // The outcome is reported through this member, not a return value. Clearing it first means
    // that an early return counts as nothing recorded, and the callbacks read it after the call.
    b_FileProcessed = false;
    std::lock_guard<std::mutex> u_Lock(u_DbLock);
    const QString& s_Path = u_Event.src_path;
    const bool b_Deletion = s_Action == C_s_Deleted;

    FileInfo u_Info;
    if (!b_Deletion) {
        try {
            // No group stays open while the file's status is awaited.
            u_Info = met_GetFileInfo(s_Path, s_BaseFolder, [this] {
                if (b_GroupEvents) met_FinishGroupLocked();
            });
        } catch (const std::exception& e) {
            fun_Print(QStringLiteral("Skipping event %1 for %2: %3").arg(s_Action, s_Path, fun_ErrorText(e)));
            // Nothing has been written for this event yet, so leaving here needs no clean-up. A
            // file that vanished before it could be read ends up here.
            return;
        }
    } else {
        // A deleted file has no status to read; the name and folder are enough to find its record.
        u_Info.name = fun_BaseName(s_Path);
        u_Info.relative_path = fun_RelativeFolderOf(s_Path, s_BaseFolder);
    }

    try {
        std::unique_ptr<Connection> u_Own;
        // The first grouped event opens the shared connection and later ones reuse it until it is
        // reset. Ungrouped, the event gets a connection that closes when this block ends.
        if (b_GroupEvents && !u_Group) {
            u_Group = std::make_unique<Connection>(s_DbPath, u_Timing.i_BusyTimeoutMs);
            u_Group->met_GroupCommits(C_i_GroupEvents, C_f_GroupSeconds);
        }
        if (!b_GroupEvents) u_Own = std::make_unique<Connection>(s_DbPath, u_Timing.i_BusyTimeoutMs);
        Connection& u_Conn = b_GroupEvents ? *u_Group : *u_Own;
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
        // Both repositories get the event's connection, so the row, its log entry and the pause
        // mark belong to the same piece of work.
        FileMetadataRepository u_Files(s_DbPath, &u_Conn);
        FileLogsRepository u_Logs(s_DbPath, &u_Conn);

        std::optional<long long> i_FileId;
        bool b_Revival = false;
        // Name and folder together identify a record. A known one is updated or marked deleted in
        // place and so keeps its id.
        const auto a_Row = u_Files.met_GetByNameAndPath(u_Info.name, u_Info.relative_path);
        if (a_Row) {
            i_FileId = a_Row->at(FileMetadataColumn::C_i_Id).met_ToInt();
            if (b_Deletion)
                u_Files.met_SetDeleted(*i_FileId);
            else
                u_Files.met_Update(*i_FileId, u_Info.hash, u_Info.type, u_Info.size_bytes,
                                   u_Info.last_modified, 0);
            b_FileProcessed = true;
        } else if (!b_Deletion) {
            // A path without a record may be a deleted file that came back in another folder. The
            // search goes by name, size and time; if it fails, that counts as no match and a new
            // record is inserted.
            std::optional<long long> i_Match;
            try {
                i_Match =
                    u_Files.met_FindRecentlyDeleted(u_Info.name, u_Info.size_bytes, u_Info.last_modified, 30);
            } catch (const std::exception&) {
                i_Match.reset();
            }
            if (i_Match) {
                b_Revival = true;
                i_FileId = i_Match;
                // Read before the update below overwrites the record, since the log entry needs
                // the old folder and name.
                std::optional<FileMetadata> u_Old;
                try {
                    u_Old = u_Files.met_GetById(*i_Match);
                } catch (const std::exception&) {
                }
                try {
                    // The old hash is kept while there is one, and the placeholder fills in when
                    // it is missing or empty.
                    const QString s_Hash = (u_Old && u_Old->s_Hash && !u_Old->s_Hash->isEmpty())
                                               ? *u_Old->s_Hash
                                               : QString::fromLatin1(C_s_PlaceholderHash);
                    u_Files.met_UpdateNameAndMetadata(*i_Match, u_Info.name, u_Info.relative_path, s_Hash,
                                                      u_Info.type, u_Info.size_bytes, u_Info.last_modified,
                                                      0);
                } catch (const std::exception&) {
                    // Each step of a revival stands alone; a failing one is skipped.
                }
                try {
                    const QString s_New = joinWithSeparator(s_BaseFolder, u_Info.relative_path, u_Info.name);
                    // If the old record could not be read, the new path stands on both sides of
                    // the arrow.
                    const QString s_Old =
                        u_Old ? joinWithSeparator(s_BaseFolder, u_Old->s_RelativePath.value_or(QString()),
                                                  u_Old->s_Name.value_or(QString()))
                              : s_New;
                    u_Logs.met_Insert(*i_Match, C_s_Renamed, QStringLiteral("%1 -> %2").arg(s_Old, s_New));
                } catch (const std::exception&) {
                }
                // Takes out what was queued under this id before. The common step further down
                // queues the id again unless the file is paused, and the steps run in the order
                // they were added.
                if (u_SyncService)
                    met_RunAfterCommit([u_Queue = u_SyncService, i_Id = *i_Match] {
                        u_Queue->met_RemoveFromSyncQueue(i_Id);
                    });
                b_FileProcessed = true;
            } else {
                try {
                    i_FileId = u_Files.met_Insert(u_Info.name, u_Info.hash, u_Info.type, u_Info.relative_path,
                                                  u_Info.size_bytes, u_Info.last_modified, 0);
                    b_FileProcessed = true;
                } catch (const DatabaseError& e) {
                    // An integrity failure ends this event alone. Other database errors go to the
                    // outer handler, which asks for a folder pass.
                    if (!e.met_IsIntegrity()) throw;
                    fun_Print(
                        QStringLiteral("Database integrity error for %1: %2").arg(s_Path, e.met_Message()));
                    return;
                }
            }
        }

        // There is no id when a file without a record is deleted; then nothing is logged or
        // queued.
        if (i_FileId) {
            const long long i_Id = *i_FileId;
            // A revival was already logged as a rename, so its Created entry is left out. For the
            // rest, met_ExistsRecent keeps a burst of equal events from filling the log.
            if (!(b_Revival && s_Action == C_s_Created)) {
                if (!u_Logs.met_ExistsRecent(i_Id, s_Action)) u_Logs.met_Insert(i_Id, s_Action);
            }
            try {
                if (const auto u_Row = u_Files.met_GetById(i_Id);
                    u_Row && ChangeQueue::met_IsFilePaused(*u_Row))
                    u_Files.met_SetChangedDuringPause(i_Id, 1);
            } catch (const std::exception&) {
                // The pause mark is best effort; the queue step below decides all the same.
            }
            // Commit before taking the queue lock: no write may stay open while waiting for it
            // (grouped, the queue steps wait for the group's durable commit).
            u_Conn.met_Commit();
            if (u_SyncService) {
                bool b_Fallback = false;
                bool b_Paused = false;
                try {
                    // Asked again after the commit, separately from the mark above. If the read
                    // fails, the file is queued anyway: an upload too many is preferred to a lost
                    // change.
                    const auto u_Row = u_Files.met_GetById(i_Id);
                    b_Paused = u_Row && ChangeQueue::met_IsFilePaused(*u_Row);
                } catch (const std::exception&) {
                    b_Fallback = true;
                }
                if (b_Paused) {
                    // The row was written, but the callback reports nothing processed, so this
                    // event alone causes no filesChanged signal.
                    b_FileProcessed = false;
                    fun_Print(
                        QStringLiteral(
                            "Skipped enqueue for paused file ID %1 (action: %2); marked changed-during-pause")
                            .arg(i_Id)
                            .arg(s_Action));
                } else {
                    // The step may run long after this call has returned, so it holds copies of
                    // the id and the action and a shared pointer that keeps the service alive.
                    met_RunAfterCommit([u_Queue = u_SyncService, i_Id, s_Action, b_Fallback] {
                        u_Queue->met_AddFileToSyncQueue(i_Id);
                        fun_Print(QStringLiteral("Added file ID %1 to sync queue for action: %2%3")
                                      .arg(i_Id)
                                      .arg(s_Action, b_Fallback ? QStringLiteral(" (fallback)") : QString()));
                    });
                }
            }
        }
        // Also serves events that ended without an id and so never reached the commit above.
        u_Conn.met_Commit();
        // Runs the waiting queue steps if the group has just become durable; otherwise they stay
        // for a later event or for on_idle.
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
        // The event's change is not in the database now, so the comparison has to find it again.
        met_RequestPassWhenDatabaseAnswers();
    }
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
    met_HandleEvent(u_Event, C_s_Created, base_folder);
    // Marked after the handling, so the grace period starts when the record is done and covers the
    // Modified events that tend to follow a creation.
    met_MarkAsCreated(u_Event.src_path);
    return b_FileProcessed;
}

bool FileSystemWatchHandler::met_OnModified(const WatchEvent& u_Event) {
    if (met_ShouldIgnore(u_Event) || met_IsOutsideWatch(u_Event.src_path, false)) return false;
    if (isLinkPath(u_Event.src_path, base_folder)) return false;
    // A rename or creation has already recorded the file's current state, so the Modified event
    // that comes with it would queue the same content again.
    if (met_IsRecentlyRenamed(u_Event.src_path)) {
        fun_Print(
            QStringLiteral("Skipping Modified event for recently renamed file: %1").arg(u_Event.src_path));
        return false;
    }
    if (met_IsRecentlyCreated(u_Event.src_path)) {
        fun_Print(
            QStringLiteral("Skipping Modified event for recently created file: %1").arg(u_Event.src_path));
        return false;
    }
    if (u_SyncService && u_SyncService->met_IsPathBeingProcessed(u_Event.src_path)) {
        fun_Print(
            QStringLiteral("Skipping Modified event for file being processed: %1").arg(u_Event.src_path));
        return false;
    }
    fun_Print(QStringLiteral("Modified: %1").arg(u_Event.src_path));
    met_HandleEvent(u_Event, C_s_Modified, base_folder);
    return b_FileProcessed;
}

bool FileSystemWatchHandler::met_OnDeleted(const WatchEvent& u_Event) {
    // Passing true also drops deletions reported while the watched folder itself is missing, so an
    // unplugged drive does not mark its files as deleted.
    if (met_ShouldIgnore(u_Event) || met_IsOutsideWatch(u_Event.src_path, true)) return false;
    fun_Print(QStringLiteral("Deleted: %1").arg(u_Event.src_path));
    met_HandleEvent(u_Event, C_s_Deleted, base_folder);
    // Deletions can be reported without saying that the path was a folder, so the file handling is
    // followed by a check for contained records. The rule may set b_FileProcessed itself, hence
    // the member is read after it.
    const bool b_Marked = met_FolderDeletionRule(u_Event.src_path);
    return b_FileProcessed || b_Marked;
}

bool FileSystemWatchHandler::met_FolderDeletionRule(const QString& s_Path) {
    const QString s_Relative = fun_RelativeItemPath(s_Path, base_folder);
    if (s_Relative.isEmpty() || s_Relative.startsWith(QLatin1String("..")))
        return false;  // never the root itself
    // Decided in three steps: a path that exists again is asked directly, a name without an
    // extension such as "docs" counts as a folder, and one like "v1.2" counts as a folder only if
    // records lie beneath it.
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
    // Takes u_DbLock, which met_HandleEvent has released by now. An open group would otherwise
    // hold the write lock against the repositories used below.
    met_FinishGroup();  // its writes go through connections of their own
    fun_Print(
        QStringLiteral("Folder deleted (inferred), marking contained files as deleted: %1").arg(s_Path));
    std::vector<long long> a_Marked;
    try {
        // Ids are collected one by one and queued only after the loop has finished. If a write
        // fails midway, none is queued here and the folder pass requested below takes over, while
        // the return value still reports the records already marked.
        for (long long i_Id : u_FileRepo.met_GetIdsByRelativePathOrSubfolder(s_Relative)) {
            u_FileRepo.met_SetDeleted(i_Id);
            u_LogRepo.met_Insert(i_Id, C_s_Deleted, QStringLiteral("Deleted by folder removal"));
            a_Marked.push_back(i_Id);
        }
        if (u_SyncService && !a_Marked.empty()) {
            for (long long i_Id : a_Marked) u_SyncService->met_AddFileToSyncQueue(i_Id);
            b_FileProcessed = true;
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

bool FileSystemWatchHandler::met_OnMoved(const WatchEvent& u_Event) {
    if (u_Event.is_directory) return false;
    // Either end may be one of the database's own files, for example when a journal is renamed,
    // and recording that would cause further writes.
    if (a_DatabaseFiles.met_Contains(u_Event.src_path) || a_DatabaseFiles.met_Contains(u_Event.dest_path))
        return false;
    if (met_IsIgnored(u_Event.src_path) || met_IsIgnored(u_Event.dest_path)) {
        fun_Print(QStringLiteral("[Watcher] Ignoring remote-sync rename: %1 -> %2")
                      .arg(u_Event.src_path, u_Event.dest_path));
        return false;
    }
    if (met_IsTemporary(u_Event.src_path)) {
        // A save through a temporary file renamed onto the real name changes that file without an
        // event of its own: a folder comparison finds the new content.
        if (!met_IsTemporary(u_Event.dest_path) && !met_IsOutsideWatch(u_Event.dest_path, false) &&
            u_SyncService) {
            met_FinishGroup();  // the comparison reads what the events before recorded
            u_SyncService->met_RequestFolderPass();
        }
        return false;
    }
    if (met_IsTemporary(u_Event.dest_path)) return false;
    // The source is judged like a deletion, so a move reported while the watched folder is missing
    // is dropped as well.
    if (met_IsOutsideWatch(u_Event.src_path, true) || met_IsOutsideWatch(u_Event.dest_path, false))
        return false;
    if (isLinkPath(u_Event.dest_path, base_folder)) return false;
    met_FinishGroup();  // a move writes through connections of its own
    fun_Print(QStringLiteral("Renamed: %1 -> %2").arg(u_Event.src_path, u_Event.dest_path));
    // Both names are marked before any database work, so Modified events that trail the move are
    // skipped for the old and the new path alike.
    met_MarkAsRenamed(u_Event.src_path);
    met_MarkAsRenamed(u_Event.dest_path);
    try {
        const QString s_OldName = fun_BaseName(u_Event.src_path);
        const QString s_OldFolder = fun_RelativeFolderOf(u_Event.src_path, base_folder);
        const QString s_NewName = fun_BaseName(u_Event.dest_path);
        const QString s_NewFolder = fun_RelativeFolderOf(u_Event.dest_path, base_folder);
        // The record is found by its old name and keeps its id through the move, so its log
        // entries stay attached to it.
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
        // Separates two kinds of failure: a database error is passed to the outer handler, while
        // any other one means that the destination could not be read. The DatabaseError clause has
        // to stand first, or the general one could take it.
        try {
            const FileInfo u_New = met_GetFileInfo(u_Event.dest_path, base_folder);
            u_FileRepo.met_UpdateNameAndMetadata(i_Id, s_NewName, s_NewFolder, u_New.hash, u_New.type,
                                                 u_New.size_bytes, u_New.last_modified, 0);
        } catch (const DatabaseError&) {
            throw;
        } catch (const std::exception&) {
            // The destination cannot be read: the row keeps its own values, nulls included.
            using namespace FileMetadataColumn;
            u_FileRepo.met_UpdateNameAndMetadata(
                i_Id, s_NewName, s_NewFolder, a_Row->at(C_i_Hash).met_ToText(),
                a_Row->at(C_i_Type).met_ToText(), a_Row->at(C_i_SizeBytes).met_ToInt(),
                a_Row->at(C_i_LastModified).met_ToText(), 0);
        }
        u_LogRepo.met_Insert(i_Id, C_s_Renamed,
                             QStringLiteral("%1 -> %2").arg(u_Event.src_path, u_Event.dest_path));
        // Read after the update, so the pause test sees the current row. A paused file is marked
        // and not queued, and false keeps the adapter from announcing it.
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
        // the move cannot be recorded, so a folder comparison brings the new content over.
        if (e.met_IsIntegrity() && u_SyncService)
            u_SyncService->met_RequestFolderPass();
        else
            met_RequestPassWhenDatabaseAnswers();  // locked or failing: once it answers again
        // Nothing is reported as recorded, so the adapter owes no signal for this event.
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
