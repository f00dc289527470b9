#pragma once

// The folder watcher's event handling: what to drop, and how each created,
// modified, deleted or moved file becomes a record, a log row and a queue entry.

#include <QRegularExpression>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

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

// The watcher's database waits. The program always uses the defaults; tests shorten them.
struct WatcherTiming {
    int i_BusyTimeoutMs = 5000;            // busy wait of each event's connection
    double f_DatabaseProbeInterval = 2.0;  // after a dropped event: pause between looks at the database
};

class FileSystemWatchHandler {
public:
    FileSystemWatchHandler(QString s_DbPath, std::shared_ptr<ChangeQueue> u_SyncService = nullptr,
                           WatcherTiming u_Timing = {});

    // The temporary-name rules, shared with the folder comparison.
    static inline const auto& C_a_TempPrefixes = ::C_a_TempPrefixes;
    static inline const auto& C_a_TempExtensions = ::C_a_TempExtensions;
    static inline const auto& C_a_TempSuffixes = ::C_a_TempSuffixes;

    // Paths the server-to-local service is writing; compared normalised and lower-cased.
    void met_AddIgnoredPath(const QString& s_Path);
    void met_RemoveIgnoredPath(const QString& s_Path);
    bool met_IsIgnored(const QString& s_Path) const;

    static bool met_IsTemporary(const QString& s_Path) { return fun_IsTemporaryName(s_Path); }
    bool met_ShouldIgnore(const WatchEvent& u_Event) const;
    static QString met_GetRelativePath(const QString& s_AbsPath, const QString& s_BaseFolder);
    // Throws std::runtime_error with the text printed. u_BeforeWait runs before each pause between
    // two attempts.
    FileInfo met_GetFileInfo(const QString& s_AbsPath, const QString& s_BaseFolder,
                             const std::function<void()>& u_BeforeWait = {}) const;
    void met_HandleEvent(const WatchEvent& u_Event, const QString& s_Action, const QString& s_BaseFolder);

    bool met_OnCreated(const WatchEvent& u_Event);
    bool met_OnModified(const WatchEvent& u_Event);
    bool met_OnDeleted(const WatchEvent& u_Event);
    bool met_OnMoved(const WatchEvent& u_Event);

    void met_MarkAsRenamed(const QString& s_Path);
    bool met_IsRecentlyRenamed(const QString& s_Path);
    void met_MarkAsCreated(const QString& s_Path);
    bool met_IsRecentlyCreated(const QString& s_Path);

    QString s_DbPath;
    FileMetadataRepository u_FileRepo;
    FileLogsRepository u_LogRepo;
    std::shared_ptr<ChangeQueue> u_SyncService;
    bool b_FileProcessed = false;
    int i_RenameGracePeriod = 2;
    int i_CreationGracePeriod = 2;
    QString base_folder;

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
    static bool met_PurgeAndContains(std::map<QString, double>& a_Map, int i_Grace, const QString& s_Path);

    // Under u_DbLock.
    void met_FinishGroupLocked();
    void met_CommitGroupIfDueLocked();
    void met_RunAfterCommit(std::function<void()> u_Step);
    std::unique_ptr<Connection> u_Group;               // under u_DbLock
    std::vector<std::function<void()>> a_AfterCommit;  // under u_DbLock

    std::map<QString, double> a_RecentRenames;
    std::map<QString, double> a_RecentCreations;
    std::mutex u_DbLock;
    NormalizedPathSet a_IgnoredPaths;  // guarded by its own leaf lock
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
