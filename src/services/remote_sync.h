#pragma once

// The server-to-local service of one signed-in session: it polls the web
// application and applies what changed there to the synchronised folder and the
// local records. A run starts with a comparison of the server's whole file list
// (the snapshot) and then reads the change feed after each interval.

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "models/file_metadata.h"
#include "services/api_client.h"
#include "services/ignore_release.h"
#include "services/send_target.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "storage/settings_repository.h"
#include "utils/thread_utils.h"

class AuthService;
class EngineSession;
class FilesChangedSignal;
class FileSystemWatchHandler;
class SyncService;
class WriteGroup;

inline constexpr int C_i_PollIntervalSeconds = 30;
inline constexpr double C_f_IgnoreRemoveDelay = 2.0;
inline constexpr double C_f_IgnoreStableCheckInterval = 0.5;
inline constexpr int C_i_IgnoreStableRounds = 3;
inline constexpr double C_f_IgnoreStableTimeout = 30.0;
inline constexpr double C_f_DownloadIgnoreGrace = 6.0;
inline constexpr double C_f_PollStopJoinSeconds = 5.0;
// A snapshot that would remove the local files of more than this share of the synchronised
// records, and of at least C_i_MassRemovalMinimum of them (or of every one when there are
// fewer), comes from a server that lost or replaced its files: it removes none of them.
inline constexpr double C_f_MassRemovalShare = 0.5;
inline constexpr int C_i_MassRemovalMinimum = 5;

// The service's intervals. The program always uses the defaults; tests shorten them.
struct RemoteSyncTiming {
    double f_PollInterval = C_i_PollIntervalSeconds;
    double f_StopJoin = C_f_PollStopJoinSeconds;
    IgnoreReleaseTiming u_Release{C_f_IgnoreRemoveDelay, C_f_IgnoreStableCheckInterval,
                                  C_i_IgnoreStableRounds, C_f_IgnoreStableTimeout, C_f_DownloadIgnoreGrace};
    // The busy wait of the connection that groups a cycle's writes (only tests pass another).
    int i_BusyTimeoutMs = 5000;
    // How old the last reading of the change feed may be when a change goes out (tests that
    // place every reading themselves pass 0: a reading before every change).
    double f_ViewMaxAge = C_f_ServerViewMaxAge;
    // How soon after this device's upload another writer's version counts as one that crossed it.
    double f_CrossingWindow = C_f_CrossingWindowSeconds;
};

struct RemoteSyncStatus {
    bool sync_in_progress = false;
    bool is_running = false;
};

class RemoteSyncService : public std::enable_shared_from_this<RemoteSyncService> {
public:
    // The poll thread holds the service weakly and each cycle strongly, so it is
    // always made through here.
    static std::shared_ptr<RemoteSyncService> met_Create(std::shared_ptr<AuthService> u_AuthService,
                                                         RemoteSyncTiming u_Timing = {});
    RemoteSyncService(const RemoteSyncService&) = delete;
    RemoteSyncService& operator=(const RemoteSyncService&) = delete;

    // Wiring by the session's owner, before the start (the handler once the watcher runs).
    void met_SetEngineHost(std::weak_ptr<EngineSession> u_Host);
    void met_SetFilesChangedSignal(std::weak_ptr<FilesChangedSignal> u_Hub);
    void met_SetWatcherHandler(std::shared_ptr<FileSystemWatchHandler> u_Handler);

    void met_Start();
    // Stops polling and waits for a cycle under way, up to the join limit.
    void met_Stop();
    // Stops polling without waiting: a cycle under way ends by itself; it holds this service and
    // reaches the rest of the session only while its host lives (every such use tolerates none).
    void met_StopWithoutWaiting();
    RemoteSyncStatus met_GetSyncStatus() const;
    bool met_WaitForInitialSync(double f_Timeout = 30.0);
    bool met_CancelPendingFor(std::optional<long long> i_FileId, const std::optional<QString>& s_Name,
                              const std::optional<QString>& s_RelativePath);
    void met_DelayedRemoveIgnoredPath(const QString& s_Path);
    void met_DelayedRemoveIgnoredPathAfterStable(const QString& s_Path,
                                                 const std::optional<QString>& s_WrittenMd5 = std::nullopt);

    static bool met_IsSessionExpiredError(const std::optional<QString>& s_Error);
    static bool met_IsServerChangeNewer(const std::optional<QString>& s_ServerTime,
                                        const std::optional<QString>& s_LastSync);
    static bool met_ShouldPreserveMissingLocal(const std::optional<QString>& s_LastSync);

    // Steps of the poll thread; tests call one cycle directly.
    static void met_PollLoop(std::weak_ptr<RemoteSyncService> u_Weak, std::shared_ptr<Event> u_Stop,
                             double f_Interval);
    void met_PollOnce();
    // Before the local-to-server side sends a change of the target: reads the change feed and
    // applies it, as a cycle does, when the last reading is older than f_ViewMaxAge (unless
    // polling is stopped or no mark is stored yet). A cycle under way is waited for only when it
    // concerns the target, or, its reading too old, when the feed since the mark does; else the
    // change goes out beside it. True when it read the feed or waited for a cycle.
    // f_BeforeApplying runs right before it waits for a cycle, reads the feed or applies events.
    bool met_CatchUpBeforeSending(const SendTarget& u_Target,
                                  const std::function<void()>& f_BeforeApplying = {});
    void met_FetchAndApplyChanges();
    void met_FetchAndApplyChangesInternal();
    void met_PerformInitialSync();
    bool met_SyncFileFromServer(const SnapshotEntry& u_Entry, const QString& s_Folder,
                                const std::optional<QString>& s_LastSync);

    // Change events and downloads.
    bool met_ProcessEvent(const ChangeEvent& u_Event);
    bool met_HandleCreateEvent(std::optional<long long> i_FileId, const QString& s_Name,
                               const QString& s_Folder, const QString& s_Hash, long long i_Size,
                               const QString& s_ServerTime, const QString& s_SyncFolder);
    bool met_HandleUpdateEvent(std::optional<long long> i_FileId, const QString& s_Name,
                               const QString& s_Folder, const QString& s_Hash, long long i_Size,
                               const QString& s_ServerTime, const QString& s_SyncFolder);
    bool met_HandleDeleteEvent(std::optional<long long> i_FileId, const QString& s_Name,
                               const QString& s_Folder, const QString& s_SyncFolder);
    bool met_HandleRenameEvent(std::optional<long long> i_FileId, const QString& s_NewName,
                               const QString& s_NewFolder, const QString& s_OldName,
                               const QString& s_OldFolder, const QString& s_Hash, long long i_Size,
                               const QString& s_ServerTime, const QString& s_SyncFolder);
    bool met_DownloadAndSave(std::optional<long long> i_FileId, const QString& s_LocalPath,
                             const QString& s_Name, const QString& s_Folder, const QString& s_Hash,
                             const QString& s_Type, long long i_Size, const QString& s_ServerTime,
                             std::optional<long long> i_RecordId);

    std::shared_ptr<AuthService> u_AuthService;
    Settings u_Settings;
    QString s_DbPath;
    FileMetadataRepository u_FileRepo;
    FileLogsRepository u_LogRepo;
    SettingsRepository u_SettingsRepo;
    ApiClient u_ApiClient;
    std::optional<QString> s_HostingUrl;

    std::atomic<bool> b_IsRunning{false};
    std::atomic<bool> b_DidInitialSync{false};
    std::atomic<bool> b_SyncInProgress{false};
    std::mutex u_SyncLock;  // held for the whole of one cycle

    const RemoteSyncTiming u_Timing;

    // What a cycle concerns, once its reply is in: the server ids and the names and folders of
    // its events, or of the snapshot's entries not in place here.
    struct CyclePlan {
        bool b_Known = false;
        std::vector<std::pair<std::optional<long long>, std::pair<QString, QString>>> a_Items;
    };

private:
    RemoteSyncService(std::shared_ptr<AuthService> u_AuthService, RemoteSyncTiming u_Timing);

    QString met_Token() const;
    void met_ReadToken();
    std::shared_ptr<SyncService> met_HostSyncService() const;
    std::shared_ptr<FilesChangedSignal> met_Hub() const;
    std::shared_ptr<FileSystemWatchHandler> met_Handler() const;
    void met_AddIgnored(const QString& s_Path) const;
    void met_PollGuarded();
    // Sets the stop event; true when polling was running.
    bool met_SignalStop();
    // The local path of a (folder, name) pair, or none when it is unsafe, names the database
    // (or its side files) or leads through a link.
    std::optional<QString> met_LocalPath(const QString& s_SyncFolder, const QString& s_Folder,
                                         const QString& s_Name) const;
    std::shared_ptr<Event> met_StopEvent() const;
    // True once polling was told to stop: the cycle in hand applies nothing further.
    bool met_StopRequested() const;
    void met_EndSession(const QString& s_Error);
    void met_EmitUiRefresh();
    // A stored folder that is not an existing directory ends the cycle before any request.
    bool met_FolderMissing();

    // i_LogMark: the newest action-log row when the server's list was requested; a file
    // synchronised after it may be missing from that list.
    int met_RemoveRecordsServerLacks(const QString& s_Folder, const std::optional<QString>& s_LastSync,
                                     const std::set<long long>& a_ServerIds,
                                     const std::set<std::pair<QString, QString>>& a_ServerPairs,
                                     long long i_LogMark);
    bool met_RemoveRecord(const FileMetadata& u_Record, const QString& s_Path);
    // A record the server no longer knows by its id: its link goes, and a record whose file
    // is there owes that file's upload again (the server does not hold it).
    void met_UnlinkAndBackUp(const FileMetadata& u_Record, bool b_FileThere);
    void met_EmptySyncQueue();
    // The steps of one snapshot entry: the record linked to its id, a test that the id now names
    // another file, the entry's own record, or one of its name or content.
    struct SnapshotStep;
    std::optional<FileMetadata> met_SnapshotRecordOf(const SnapshotStep& u_Step);
    bool met_SnapshotServerNewer(const SnapshotStep& u_Step);
    bool met_SnapshotDownload(const SnapshotStep& u_Step, std::optional<long long> i_RecordId);
    // A record marked deleted, or whose file is gone: the outcome, none when neither.
    std::optional<bool> met_SnapshotDeletedOrMissing(const SnapshotStep& u_Step, long long i_Id,
                                                     bool b_Deleted, bool b_FileThere,
                                                     const QString& s_RecHash);
    // True when the record was unlinked from an id that names another file now.
    bool met_SnapshotIdNamesAnotherFile(const SnapshotStep& u_Step, const FileMetadata& u_Linked);
    bool met_SnapshotLinkedEntry(const SnapshotStep& u_Step, const FileMetadata& u_Local);
    bool met_SnapshotUnlinkedEntry(const SnapshotStep& u_Step);
    // The rename steps of the snapshot (found by server id, or by hash).
    bool met_RenameFromSnapshot(const FileMetadata& u_Record, const SnapshotEntry& u_Entry,
                                const QString& s_Target, const QString& s_SyncFolder, bool b_ByHash);
    // Before a download replaces a local file whose content the server may not hold,
    // that file is kept under a conflict name. False when it could not be kept.
    bool met_KeepConflictCopy(const QString& s_LocalPath, const QString& s_Name, const QString& s_Folder,
                              const QString& s_Hash, std::optional<long long> i_RecordId,
                              const QString& s_ServerTime);
    // The local content is what this device uploaded, reported back already, and another
    // writer's version (changed at s_ServerTime) replaced it within C_f_CrossingWindowSeconds.
    bool met_CrossedOwnUpload(const FileMetadata& u_Record, const QString& s_LocalMd5,
                              const QString& s_ServerTime);
    // Before a download: this device's own change reported back (false), or another writer's
    // version of a file being uploaded, kept aside (its outcome); none when the download goes on.
    std::optional<bool> met_DownloadNotWanted(std::optional<long long> i_FileId, const QString& s_LocalPath,
                                              const QString& s_Name, const QString& s_Hash,
                                              std::optional<long long> i_RecordId);
    // Right before the written body replaces the path: whether it may (the local file kept aside
    // when the server may lack it, a removal made meanwhile kept).
    bool met_MayReplace(const QString& s_LocalPath, const QString& s_Name, const QString& s_Folder,
                        const QString& s_Hash, const QString& s_WrittenMd5, bool b_LocalBefore,
                        std::optional<long long> i_RecordId, const QString& s_ServerTime);
    // After the replace: the server's time on the file, then the size and time the record takes.
    void met_SettleWrittenFile(const QString& s_LocalPath, const QString& s_Name, const QString& s_ServerTime,
                               long long& i_RecordSize, QString& s_RecordTime);
    // Another writer's version of a file being uploaded here goes next to it, under a conflict name.
    bool met_DownloadAsConflictCopy(std::optional<long long> i_FileId, const QString& s_LocalPath,
                                    const QString& s_Name);
    // Writes the record of a download whose body is in place. A file left without its record
    // counts as a failed download (b_DownloadFailed): its event comes again.
    bool met_RecordDownload(std::optional<long long> i_FileId, std::optional<long long> i_RecordId,
                            const QString& s_Name, const QString& s_Folder, const QString& s_Type,
                            const QString& s_RecordHash, long long i_RecordSize, const QString& s_RecordTime);
    // A download that the end of the program cut off leaves its temporary sibling behind.
    void met_RemoveDownloadLeftovers(const QString& s_LocalPath);
    bool met_LocalContentOnServer(const FileMetadata& u_Record, const QString& s_LocalPath,
                                  const QString& s_LocalMd5);
    // No change of the file is queued, forced, on its way or recorded since the server last had
    // its content, and the record holds a real hash: what it holds is taken for the file's.
    bool met_NoLocalChangeRecorded(const FileMetadata& u_Record, const QString& s_LocalPath);
    // An event that reports this device's own rename or move back: true when it changes nothing.
    bool met_OwnRenameReportedBack(const FileMetadata& u_Record, const QString& s_NewName,
                                   const QString& s_NewFolder, const QString& s_OldName,
                                   const QString& s_OldFolder, const QString& s_HashIn, long long i_SizeIn,
                                   const QString& s_ServerTimeIn, const QString& s_SyncFolder);
    // A local edit the server does not hold goes up (forced) with the next run, after this cycle.
    void met_SendLocalEditAgain(long long i_RecordId);
    // The record whose own upload an event at that name and folder with that content reports
    // back, when that record has since been renamed, moved or deleted here (the change sent or
    // queued). u_ById: the record linked to the event's server id; i_AtName: the record at the
    // name and folder, when the caller has looked it up.
    std::optional<long long> met_OwnRecordMovedOn(std::optional<long long> i_FileId,
                                                  const std::optional<FileMetadata>& u_ById,
                                                  std::optional<long long> i_AtName, const QString& s_Name,
                                                  const QString& s_Folder, const QString& s_Hash);
    // Applies one event of the feed; false when it could not be applied and must come again.
    bool met_ApplyFeedEvent(const ChangeEvent& u_Event, bool& b_Changed);
    // While a cycle applies events or snapshot entries, the rows they write become durable in
    // groups (WriteGroup); what must follow the rows waits for their commit here.
    class GroupedWrites;
    void met_AfterRowsDurable(std::function<void()> u_Step);
    std::atomic<WriteGroup*> u_WriteGroup{nullptr};
    // While a cycle applies its events or entries, the unfinished earlier downloads found in
    // each folder, listed once per folder (under u_SyncLock): no download of the cycle leaves one.
    std::optional<QHash<QString, QStringList>> a_LeftoversByFolder;

    // When the last good reading of the server (feed or snapshot) was asked for, in steady-clock
    // nanoseconds; 0 before the first.
    std::atomic<long long> i_LastReadingAt{0};
    double met_ReadingAge() const;
    std::mutex u_PlanLock;
    std::condition_variable u_PlanChanged;
    std::optional<CyclePlan> u_Plan;
    // The cycle's begin and end (it holds u_SyncLock), and its reply's plan.
    class CycleUnderWay;
    void met_PublishPlan(CyclePlan u_Known);
    enum class Concern { CycleEnded, No, Yes };
    // Waits until the cycle under way has its reply (or ends), then tells whether it concerns the target.
    Concern met_CycleConcerns(const SendTarget& u_Target);
    // Reads the feed since the stored mark without applying it: whether an event concerns the
    // target (an unreadable feed does). A fresh enough earlier look is reused.
    bool met_FeedConcerns(const SendTarget& u_Target);
    static void met_AddToPlan(CyclePlan& u_Plan, const ChangeEvent& u_Event);
    // The last reading of the feed (under u_SyncLock), its events applied by the poller's cycle,
    // or those of one file ahead of the others by a change about to be sent.
    struct FeedReading {
        QString s_Mark, s_ServerTime;
        std::vector<ChangeEvent> a_Events;
        // The events' positions by server id and by folder and name (a rename's old place too):
        // a send finds the events of its file without going through all of them.
        std::unordered_multimap<long long, std::size_t> a_ById;
        std::unordered_multimap<QString, std::size_t> a_ByPlace;
        static QString met_PlaceKey(const QString& s_Folder, const QString& s_Name) {
            return s_Folder + QChar(0) + s_Name;
        }
        void met_Index(std::size_t i_From);  // the events from that position on
        // Events left out (a send's reading keeps no report of this device's newest uploads): the
        // reading then never moves the mark, which the poller's own whole reading does.
        bool b_LeftOut = false;
    };
    std::optional<FeedReading> u_LastReading;
    long long i_LastAttemptAt = 0;  // a catch-up's last try to read (under u_SyncLock)
    // Reads the feed since the mark into u_LastReading; false when the reading failed (said).
    // b_CarryOn: a reading since the same mark is carried on from its end (a send's reading).
    bool met_ReadFeed(const QString& s_Mark, const QString& s_Token, bool b_CarryOn = false);
    // Applies the last reading's events not applied yet (only those about p_Only, when given), and
    // stores its mark once every one of them is applied.
    void met_ApplyReading(const SendTarget* p_Only);
    bool met_ReadingHasUnapplied(const SendTarget& u_Target) const;
    static bool met_EventIsAbout(const ChangeEvent& u_Event, const SendTarget& u_Target);
    // A creation or update with the newest content this device sent of some record: its own
    // upload reported back, which changes nothing here.
    bool met_ReportsNewestOwnUpload(const ChangeEvent& u_Event) const;
    std::mutex u_PeekLock;
    long long i_LastPeekAt = 0;  // under u_PeekLock
    CyclePlan a_LastPeek;        // under u_PeekLock

    mutable std::mutex u_TokenLock;
    std::optional<QString> s_Token;
    std::shared_ptr<Event> u_StopEvent = std::make_shared<Event>();
    Event u_InitialSyncDone;
    JoinableTask u_PollThread;
    std::mutex u_StartStopLock;
    // A conflict copy was made, or a local removal won over a download: a folder pass records it.
    std::atomic<bool> b_FolderPassOwed{false};
    // Records whose change the local-to-server side owes: queued at the cycle's end, after the
    // snapshot's emptying of the queue (poll thread, under u_SyncLock).
    std::set<long long> a_QueueAfterCycle;
    // The record was renamed or moved here from that name and folder, and the server has not
    // carried it out yet: the server's copy there is this record's, not another file.
    bool met_RenamedHereFrom(const FileMetadata& u_Record, const QString& s_Name, const QString& s_Folder);
    // At a cycle's end: the owed queue entries, then a folder pass or a run.
    void met_HandOverOwedWork();
    // The server's time of the event being applied, for what it reports back (under u_SyncLock).
    QString s_EventTime;
    // Set by a download that failed and is to be tried again (under u_SyncLock).
    bool b_DownloadFailed = false;
    // Downloads whose failure was already reported: a repeat says nothing (under u_SyncLock).
    std::set<QString> a_ReportedFailures;
    // The feed mark that a failed event holds back, and the events after it already applied
    // (their texts), which the next reading of the feed skips (under u_SyncLock).
    QString s_HeldMark;
    std::set<QString> a_AppliedSinceHeldMark;

    mutable std::mutex u_HostLock;
    std::weak_ptr<EngineSession> u_MainWindow;
    std::weak_ptr<FilesChangedSignal> u_FilesChangedSignal;
    std::shared_ptr<FileSystemWatchHandler> u_WatcherHandler;

    IgnoreReleaser u_Releaser;
};

// The session-end phrases are those of the local-to-server service; the server's texts
// printed on the console have their control characters escaped.
QString fun_ConsoleText(const QString& s_Text);
