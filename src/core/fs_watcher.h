#pragma once

// The folder watcher's event handling: what to drop, and how each created,
// modified, deleted or moved file becomes a record, a log row and a queue entry.

#include <QRegularExpression>
#include <QString>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/dropped_saves.h"
#include "core/placeholder_hash.h"
#include "core/temporary_names.h"
#include "core/watched_paths.h"
#include "platform/fs_observer.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "utils/path_set.h"

class ChangeQueue;
class FilesChangedSignal;

// What the handler knows of a file on disk.
struct FileInfo {
    QString name;
    QString relative_path;
    QString hash = QString::fromLatin1(C_s_PlaceholderHash);
    QString type;
    long long size_bytes = 0;
    QString last_modified;
};

// An observer event as the handler reads it.
struct WatchEvent {
    QString src_path;
    QString dest_path;
    bool is_directory = false;
    static WatchEvent met_From(const FsEvent& u_Event);
};

// The watcher's database waits and graces. The program always uses the defaults; tests change them.
struct WatcherTiming {
    int i_BusyTimeoutMs = 5000;            // busy wait of each event's connection
    double f_DatabaseProbeInterval = 2.0;  // after a dropped event: pause between looks at the database
    double f_RenameGracePeriod = 2.0;      // seconds after a move in which a save is passed over
    double f_CreationGracePeriod = 2.0;    // likewise after a creation
};

class FileSystemWatchHandler : public std::enable_shared_from_this<FileSystemWatchHandler> {
public:
    FileSystemWatchHandler(QString s_DbPath, std::shared_ptr<ChangeQueue> u_SyncService = nullptr,
                           WatcherTiming u_Timing = {});
    ~FileSystemWatchHandler();
    FileSystemWatchHandler(const FileSystemWatchHandler&) = delete;
    FileSystemWatchHandler& operator=(const FileSystemWatchHandler&) = delete;

    // The temporary-name rules, shared with the folder comparison.
    static inline const auto& C_a_TempPrefixes = ::C_a_TempPrefixes;
    static inline const auto& C_a_TempExtensions = ::C_a_TempExtensions;
    static inline const auto& C_a_TempSuffixes = ::C_a_TempSuffixes;

    // Paths the server-to-local service is writing; compared normalised and lower-cased.
    void met_AddIgnoredPath(const QString& s_Path);
    void met_RemoveIgnoredPath(const QString& s_Path);
    bool met_IsIgnored(const QString& s_Path) const;
    // A file the server-to-local side wrote, as it stood at its release: a later event that
    // finds it so (size and time unchanged, an attribute change) is no local change.
    void met_NoteWrittenFile(const QString& s_Path);

    static bool met_IsTemporary(const QString& s_Path) { return fun_IsTemporaryName(s_Path); }
    bool met_ShouldIgnore(const WatchEvent& u_Event) const;
    static QString met_GetRelativePath(const QString& s_AbsPath, const QString& s_BaseFolder);
    // Throws std::runtime_error with the text printed. u_BeforeWait runs before each pause between
    // two attempts.
    FileInfo met_GetFileInfo(const QString& s_AbsPath, const QString& s_BaseFolder,
                             const std::function<void()>& u_BeforeWait = {}) const;
    // True when a row was written for the event and the change queued (or, for a paused file, kept).
    bool met_HandleEvent(const WatchEvent& u_Event, const QString& s_Action, const QString& s_BaseFolder);

    bool met_OnCreated(const WatchEvent& u_Event);
    bool met_OnModified(const WatchEvent& u_Event);
    bool met_OnDeleted(const WatchEvent& u_Event);
    bool met_OnMoved(const WatchEvent& u_Event);

    // Any thread: the grace maps have a lock of their own.
    void met_MarkAsRenamed(const QString& s_Path);
    bool met_IsRecentlyRenamed(const QString& s_Path);
    void met_MarkAsCreated(const QString& s_Path);
    bool met_IsRecentlyCreated(const QString& s_Path);

    // A save passed over at that path (within a grace, or while its upload read the file), looked
    // at again: a file that no longer matches its record (size and time, then the MD5) is handled
    // as modified and announced. None when done, else the seconds until the next look (the grace
    // still runs). The saves passed over are looked at on a worker thread of their own.
    std::optional<double> met_LookAgain(const QString& s_Path);
    // Every grace ends now, and the saves passed over in them are looked at (a test's step, for a
    // grace made long so that a save certainly falls within it).
    void met_EndGracesNow();
    // The session is over for the watcher: no save passed over is looked at any more.
    void met_StopLooks();
    // Saves passed over and not looked at again yet.
    std::size_t met_PendingLooks() const { return u_DroppedSaves->met_PendingCount(); }

    QString s_DbPath;
    FileMetadataRepository u_FileRepo;
    FileLogsRepository u_LogRepo;
    std::shared_ptr<ChangeQueue> u_SyncService;
    // Seconds (with fractions); a test may change them while events arrive.
    std::atomic<double> i_RenameGracePeriod;
    std::atomic<double> i_CreationGracePeriod;
    QString base_folder;
    // Where a change found by a second look is announced; set before the first event.
    std::weak_ptr<FilesChangedSignal> u_FilesChangedSignal;

    // Retry pauses of the status read; tests may shorten them.
    double f_StatRetryFirst = 0.1;
    double f_StatRetrySecond = 0.2;
    const WatcherTiming u_Timing;
    // The database and its side files, never recorded; the manager adds how the folder shows them.
    DatabaseFiles a_DatabaseFiles;

    // Consecutive events share one connection whose commits become durable in groups (at most
    // C_i_GroupEvents events or C_f_GroupSeconds, and whenever the observer has no more events):
    // a durable commit per event is what made bursts slow. The manager turns it on, as its observer
    // reports when a burst ends. An event's queue steps wait for its group's durable commit, so
    // that the upload side never reads a record before it is there, and no write lock is held
    // while the queue lock is awaited.
    bool b_GroupEvents = false;
    static constexpr int C_i_GroupEvents = 256;
    static constexpr double C_f_GroupSeconds = 0.05;
    // Makes the open group durable and carries out the queue steps that waited for it.
    void met_FinishGroup();
    // True while a handled event still waits for its group's durable commit.
    bool met_GroupPending();

private:
    // True for events that must record nothing: the watched folder itself, anything
    // outside it, and deletions while the watched folder is gone.
    bool met_IsOutsideWatch(const QString& s_Path, bool b_Deletion) const;
    bool met_FolderDeletionRule(const QString& s_Path);
    // An event was dropped because the database failed: once it answers again, one folder
    // pass finds what the event would have recorded. A burst of drops asks for one pass.
    void met_RequestPassWhenDatabaseAnswers();
    // Under u_GraceLock.
    static bool met_PurgeAndContains(std::map<QString, double>& a_Map, double f_Grace, const QString& s_Path);
    // Seconds until the path's graces are over; 0 when none runs.
    double met_GraceLeft(const QString& s_Path);
    void met_LookAgainAfterGrace(const QString& s_Path);
    void met_LookAgainAfterUpload(const QString& s_Path);
    // The handling of a modified event that passed the drop tests.
    bool met_RecordModified(const WatchEvent& u_Event);
    bool met_HasLiveRecord(const QString& s_Path);
    // The drop tests of a move (which may still ask for a folder pass and a look).
    bool met_MoveIsDropped(const WatchEvent& u_Event);
    // Whether the file differs from its record; none when the database cannot tell.
    std::optional<bool> met_DiffersFromRecord(const QString& s_Path);

    // The steps of one event, under u_DbLock.
    struct EventRow {
        std::optional<long long> i_FileId;
        bool b_Revival = false;  // a recently deleted row of the name was taken up
        bool b_Written = false;
    };
    std::optional<FileInfo> met_EventFileInfo(const QString& s_Path, const QString& s_Action,
                                              const QString& s_BaseFolder, bool b_Deletion);
    Connection& met_EventConnection(std::unique_ptr<Connection>& u_Own);
    // None when the name and folder turned out to be taken (printed).
    std::optional<EventRow> met_WriteEventRow(FileMetadataRepository& u_Files, FileLogsRepository& u_Logs,
                                              const FileInfo& u_Info, bool b_Deletion, const QString& s_Path,
                                              const QString& s_BaseFolder);
    void met_ReviveRow(FileMetadataRepository& u_Files, FileLogsRepository& u_Logs, long long i_Match,
                       const FileInfo& u_Info, const QString& s_BaseFolder);
    // The log row, the pause mark and the queue step; false when the file is paused.
    bool met_LogAndQueue(Connection& u_Conn, FileMetadataRepository& u_Files, FileLogsRepository& u_Logs,
                         const EventRow& u_Row, const QString& s_Action);

    // Under u_DbLock.
    void met_FinishGroupLocked();
    void met_CommitGroupIfDueLocked();
    void met_RunAfterCommit(std::function<void()> u_Step);
    std::unique_ptr<Connection> u_Group;               // under u_DbLock
    std::vector<std::function<void()>> a_AfterCommit;  // under u_DbLock

    std::mutex u_GraceLock;  // a leaf lock over the two grace maps
    std::map<QString, double> a_RecentRenames;
    std::map<QString, double> a_RecentCreations;
    std::shared_ptr<DroppedSaves> u_DroppedSaves = std::make_shared<DroppedSaves>();
    std::mutex u_DbLock;
    NormalizedPathSet a_IgnoredPaths;  // guarded by its own leaf lock
    // Whether the file is as the server-to-local side left it; a file that changed since loses its note.
    bool met_IsAsWritten(const QString& s_Path);
    struct WrittenFile {
        std::uintmax_t i_Size = 0;
        std::filesystem::file_time_type d_Time{};
    };
    std::mutex u_WrittenLock;  // a leaf lock
    std::map<QString, WrittenFile> a_WrittenFiles;
    std::shared_ptr<std::atomic<bool>> b_AwaitingDatabase = std::make_shared<std::atomic<bool>>(false);
};

// What the observer calls: forwards each event to the handler and announces what it recorded.
class WatcherAdapter {
public:
    WatcherAdapter(std::shared_ptr<FileSystemWatchHandler> u_Base,
                   std::shared_ptr<FilesChangedSignal> u_Signal);

    void on_created(const FsEvent& u_Event);
    void on_modified(const FsEvent& u_Event);
    void on_deleted(const FsEvent& u_Event);
    void on_moved(const FsEvent& u_Event);
    void on_event(const FsEvent& u_Event);
    // The observer may have missed changes: ask for a whole-folder comparison.
    void on_overflow(FsOverflowReason e_Reason, const std::string& s_Detail);

    std::shared_ptr<FileSystemWatchHandler> u_Base;
    std::shared_ptr<FilesChangedSignal> u_Signal;

    // The observer has delivered every event it holds: the group is finished.
    void on_idle();

private:
    // A recorded change whose announcement waits for its group's durable commit.
    bool b_SignalOwed = false;
    void met_Announce();
    void met_Forward(const char* s_Callback, bool (FileSystemWatchHandler::*f_Handle)(const WatchEvent&),
                     const FsEvent& u_Event);
};
