#pragma once

// The local-to-server service of one signed-in session: the queue with its
// versions, the forced-upload set, the paths being uploaded, deferred retries,
// the status poll and the cancellation at the end of a session.

#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "config/settings.h"
#include "core/change_queue.h"
#include "models/file_metadata.h"
#include "services/api_client.h"
#include "services/send_target.h"
#include "services/sync_queue.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "utils/date_time.h"
#include "utils/path_set.h"
#include "utils/thread_utils.h"

class AuthService;
class FilesChangedSignal;
class StabilitySampler;

// Phrases (lower case) whose presence in an error text means the login or account has ended.
inline constexpr std::array<const char*, 11> C_a_SessionExpiredErrors = {"invalid or expired token",
                                                                         "invalid device session",
                                                                         "device not found",
                                                                         "no token hash stored",
                                                                         "invalid credentials for device",
                                                                         "session expired",
                                                                         "http 401",
                                                                         "401 unauthorized",
                                                                         "user account is disabled",
                                                                         "user account has been deleted",
                                                                         "session displaced"};

inline constexpr double C_f_StableCheckInterval = 0.5;
inline constexpr int C_i_StableCheckRounds = 2;
inline constexpr double C_f_StableTimeout = 60.0;
inline constexpr double C_f_DeferredRetryBaseDelay = 2.0;
inline constexpr double C_f_DeferredRetryMaxDelay = 300.0;
// How long an upload waits in its run for a file another program holds locked; then the file is
// put off (and waited for through its retries) so that the files behind it go on.
inline constexpr double C_f_LockedFileWait = 2.0;

// The service's intervals. The program always uses the defaults; tests shorten them.
struct SyncTiming {
    double f_StableCheckInterval = C_f_StableCheckInterval;
    int i_StableCheckRounds = C_i_StableCheckRounds;
    double f_StableTimeout = C_f_StableTimeout;
    double f_LockedFileWait = C_f_LockedFileWait;
    double f_DeferredRetryBaseDelay = C_f_DeferredRetryBaseDelay;
    double f_DeferredRetryMaxDelay = C_f_DeferredRetryMaxDelay;
    int u_PauseWatcherInterval = 60;
    double f_StatRetryInitial = 0.1;
    double f_StatRetryMax = 2.0;
    double f_ReadRetryInitial = 0.1;
    double f_ReadRetryMax = 2.0;
    int i_HashTries = 5;
    double f_HashRetryInitial = 0.1;
    double f_HashRetryMax = 2.0;
    int i_UploadAttempts = 3;
    double f_UploadRetryInitial = 0.5;
    double f_UploadRetryMax = 4.0;
    double f_PauseWatcherErrorSleep = 5.0;
    double f_PauseWatcherJoin = 1.0;
    double f_MinRetryTimerDelay = 0.1;
};

struct SyncStatus {
    bool sync_in_progress = false;
    long long pending_files_count = 0;
    std::vector<long long> pending_file_ids;
    bool is_active = false;
};

struct CancellationSummary {
    bool success = false;
    long long cancelled_count = 0;
    std::vector<long long> cancelled_file_ids;
    std::optional<QString> message;  // on success
    std::optional<QString> error;    // on failure
};

class SyncService : public ChangeQueue, public std::enable_shared_from_this<SyncService> {
public:
    // Engine threads hold the service by shared pointer, so it is always made through here.
    static std::shared_ptr<SyncService> met_Create(std::shared_ptr<AuthService> u_AuthService,
                                                   SyncTiming u_Timing = {});
    ~SyncService() override;
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // Session-end test and log text; use no instance state.
    static bool met_IsSessionExpiredError(const std::optional<QString>& s_Error);
    static QString met_BuildSessionErrorLogMessage(const std::optional<QString>& s_Error);

    void met_AddFileToSyncQueue(long long i_FileId) override;
    void met_RemoveFromSyncQueue(long long i_FileId) override;
    void met_AddFilesToSyncQueue(const std::vector<long long>& a_FileIds);
    void met_MarkForceUploadIds(const std::vector<long long>& a_FileIds);
    bool met_ConsumeForceUploadFlag(long long i_FileId);
    // The ids whose records are not marked deleted (an unreadable one counts as live).
    static std::vector<long long> met_LiveIds(FileMetadataRepository& u_Files,
                                              const std::vector<long long>& a_Ids);
    void met_MarkPathProcessing(const QString& s_AbsPath);
    void met_UnmarkPathProcessing(const QString& s_AbsPath);
    bool met_IsPathBeingProcessed(const QString& s_AbsPath) const override;
    // What this device sent of each record (by record id): the contents it uploaded and the
    // names and folders it put them under, the latest few; a download of the record forgets them.
    // An event that reports one of them back is this device's own echo.
    void met_NoteSent(long long i_FileId, const QString& s_Hash, const QString& s_Name,
                      const QString& s_Folder);
    // A rename or move sent: the content the server holds goes on under the new name.
    void met_NoteRenameSent(long long i_FileId, const QString& s_Name, const QString& s_Folder);
    void met_ForgetSentHash(long long i_FileId);
    std::optional<QString> met_LastSentHash(long long i_FileId) const;
    // This device sent that content of the record (not only the last time). The server reports
    // a device's uploads back in the order they were sent, so the versions sent before it are
    // forgotten: another device's later return to one of them is that device's change.
    // s_ReportedAt: the time the server gives the event that reports it (kept for the crossing rule).
    bool met_TakeSent(long long i_FileId, const QString& s_Hash, const QString& s_ReportedAt = QString());
    // The content an upload of the record is sending right now, from its hash to its reply: an
    // event that reports it is this device's own, not yet noted as sent.
    void met_NoteSending(long long i_FileId, const QString& s_Hash);
    void met_DoneSending(long long i_FileId);
    bool met_IsBeingSent(long long i_FileId, const QString& s_Hash) const;
    // The server's time of the event that reported this device's upload of that content of the
    // record back, while it is among the versions sent: an event after that one came after it.
    std::optional<QString> met_EchoedAt(long long i_FileId, const QString& s_Hash) const;
    // That content is the newest this device sent of some record.
    bool met_IsNewestSent(const QString& s_Hash) const;
    // This device sent that content of the record, and no event has reported it back yet.
    bool met_SentNotReportedBack(long long i_FileId, const QString& s_Hash) const;
    // This device put the record under that name and folder on the server.
    bool met_WasSentAs(long long i_FileId, const QString& s_Name, const QString& s_Folder) const;
    // A record that sent that content under that name and folder.
    std::optional<long long> met_RecordThatSent(const QString& s_Name, const QString& s_Folder,
                                                const QString& s_Hash) const;
    // Paths the server-to-local side is writing: no folder comparison takes one for deleted.
    void met_MarkPathDownloading(const QString& s_AbsPath);
    void met_UnmarkPathDownloading(const QString& s_AbsPath);
    bool met_IsPathDownloading(const QString& s_AbsPath) const;
    bool met_IsRetryReady(long long i_FileId);
    void met_ScheduleDeferredRetry(std::optional<long long> i_FileId, const QString& s_Reason);
    void met_ClearRetryState(long long i_FileId);
    bool met_IsSyncInProgress();
    CancellationSummary met_CancelAllSynchronizations();
    // The session is over, with nothing to cancel: no later run, retry or resume may act, and no row is
    // written.
    void met_MarkClosed();
    // True when a queued (or a folder pass's forced) upload of the id was withdrawn.
    bool met_CancelQueuedByFileId(long long i_FileId);
    bool met_CancelQueuedByPath(const std::optional<QString>& s_RelativePath, const QString& s_Name);
    SyncStatus met_GetSyncStatus();

    // One-file operations and the tests that sort the queue.
    void met_SyncFile(const FileMetadata& u_File, bool b_Forced = false);
    void met_SyncRenameById(long long i_FileId);
    void met_SyncDelete(long long i_FileId, const QString& s_Name,
                        const std::optional<QString>& s_RelativePath);
    bool met_HandlePendingMoveDuringPause(long long i_FileId);
    bool met_HasRecentCreation(long long i_FileId);
    bool met_HasRecentRename(long long i_FileId);
    bool met_HasRecentRenameSincePause(long long i_FileId);
    bool met_IsRecentFolderMove(long long i_FileId);
    // A "Renamed" row within the rename step's window (2 minutes).
    bool met_HasRenameInRenameWindow(long long i_FileId);
    // The file reached its new name or place on the server after its newest "Renamed" row.
    bool met_RenameAlreadySynchronized(long long i_FileId) const;
    // A live record other than this one holds that name in that folder.
    bool met_IsHeldByAnotherRecord(long long i_FileId, const QString& s_Name, const QString& s_Folder) const;
    // Sends the deletion of a file at that name and folder, unless a file is there again.
    void met_SendDeletion(long long i_FileId, const QString& s_Name, const QString& s_Folder);
    // A "Synchronized" row of the file within the last 30 s.
    bool met_WasAlreadySynchronized(long long i_FileId) const;
    static bool met_IsTemporaryOfficeFile(const FileMetadata& u_File);
    bool met_WaitForFileStable(const QString& s_Path);
    // A file this user may not read is not waited for: false at once, its error in s_Denied.
    bool met_WaitForFileReadable(const QString& s_Path, std::optional<double> f_Limit = std::nullopt,
                                 QString* s_Denied = nullptr);

    // Runs.
    void met_ConnectToSignal(const std::shared_ptr<FilesChangedSignal>& u_Hub);
    void met_ScheduleRetryTimer(std::optional<double> f_Delay);
    void met_SyncAllChanges();
    void met_SyncWorker();

    // The pause watcher.
    void met_StartPauseWatcher();
    void met_PauseWatcherLoop();
    void met_PauseWatcherCycle();  // one cycle, without the waits around it
    void met_StopPauseWatcher();

    // True when the run (or the operation) on this thread must stop: the run flag is
    // cleared, or a cancellation came after the run began.
    bool met_IsCancelled() const;

    // The folder watcher may have missed changes: make sure a whole-folder comparison follows.
    void met_RequestFolderPass() override;

    // What brings in the server's changes not applied here yet (the change feed since the stored
    // mark), set by the session's owner. Called before every upload, rename or deletion (on the
    // sending thread, with no lock of this service held), so that none replaces a version this
    // device has not seen; it reads the feed only when the last reading is older than
    // C_f_ServerViewMaxAge, and answers whether it read or waited for one.
    // Its second argument runs right before it waits, reads or applies anything.
    using ServerCatchUp = std::function<bool(const SendTarget&, const std::function<void()>&)>;
    void met_SetServerCatchUp(ServerCatchUp f_CatchUp);

    // A rename message "old -> new" read into names and folders under the sync folder.
    struct RenameSides {
        QString s_OldName, s_OldFolder, s_NewName, s_NewFolder;
        bool b_FoldersKnown = true;  // false without a stored sync folder: both count as the root
    };
    std::optional<RenameSides> met_ReadRenameMessage(const std::optional<QString>& s_Message) const;
    // A rename or move made here that the server has not carried out yet, however long ago it
    // was made: from where the server holds the file (the first "Renamed" row after the newest
    // row that placed it there) to where it is now (the newest row's new side). None when the
    // server holds no copy of the record's file, or nothing was renamed since.
    std::optional<RenameSides> met_UnsentRelocation(const FileMetadata& u_File);
    // A content change that no upload carried yet: the file differs from what this device last
    // sent of it, or, with nothing sent this session, a change was recorded after the server last
    // had its content.
    bool met_ContentChangedSinceSent(const FileMetadata& u_File, const QString& s_Path);
    // After a rename or move sent without the content: the content goes up when it changed.
    void met_UploadChangeAfterRename(long long i_FileId, bool b_Forced);
    // True once the session has ended for this service: no run, timer or resume acts any more.
    bool met_IsClosed() const override { return b_Closed.load(); }

    // Fields shared with the other engine parts, which take u_SyncLock themselves.
    std::shared_ptr<AuthService> u_AuthService;
    Settings u_Settings;
    QString s_DbPath;
    FileMetadataRepository u_FileRepo;
    FileLogsRepository u_LogRepo;
    ApiClient u_ApiClient;
    QString s_HostingUrl;
    QString s_Token;
    QString s_UploadUrl;
    QString s_DeleteUrl;
    QString s_RenameUrl;
    PendingQueue a_PendingFileIds;
    std::mutex u_SyncLock;
    std::set<long long> a_ForceUploadIds;
    std::atomic<bool> b_SyncInProgress{false};
    // The session's hub, kept by met_ConnectToSignal: the one way this service reaches it.
    std::weak_ptr<FilesChangedSignal> u_FilesChangedSignal;  // under u_HostLock
    std::shared_ptr<FilesChangedSignal> met_GetFilesChangedSignal() const;
    int u_PauseWatcherInterval;
    // Shared with the watcher thread, which holds the service only while a cycle runs.
    std::shared_ptr<Event> u_PauseWatcherStop = std::make_shared<Event>();

    // Under u_SyncLock: queue an id (or raise its version) with the next version.
    void met_QueueLocked(long long i_FileId);
    // Under u_SyncLock: an id leaves the queue together with its retry state.
    void met_DropLocked(long long i_FileId);

    const SyncTiming u_Timing;

protected:
    SyncService(std::shared_ptr<AuthService> u_AuthService, SyncTiming u_Timing);

    NormalizedPathSet a_PathsBeingProcessed;   // guarded by its own leaf lock
    NormalizedPathSet a_PathsBeingDownloaded;  // guarded by its own leaf lock
    mutable std::mutex u_SentLock;             // a leaf lock
    struct SentContent {
        QString s_Hash, s_Name, s_Folder;
        std::optional<QString> s_EchoedAt;  // the server's time of the event that reported it back
    };
    std::unordered_map<long long, QString> a_Sending;  // under u_SentLock
    // Oldest first, at most C_i_SentKept of each record; and the records by the contents sent.
    std::unordered_map<long long, std::vector<SentContent>> a_Sent;
    std::unordered_multimap<QString, long long> a_SentByHash;
    void met_UnindexSentLocked(long long i_FileId, const QString& s_Hash);
    static constexpr size_t C_i_SentKept = 8;
    // Ids whose record the server's side wrote since the active run began (their queued change
    // withdrawn, or none queued), each with the number of its latest withdrawal. Under u_SyncLock.
    std::unordered_map<long long, long long> a_WithdrawnDuringRun;
    long long i_WithdrawalCounter = 0;  // under u_SyncLock
    bool met_WasWithdrawnDuringRun(long long i_FileId);
    long long met_LatestWithdrawal(long long i_FileId);
    long long met_WithdrawalCount();
    // The server holds a version of the file that this device sent or received.
    bool met_KnownToServer(const FileMetadata& u_File) const;
    // Brings this device's view of the server up to date before a change of the file goes out;
    // true when the server's side wrote the record meanwhile, so that the change sorted for it
    // is void (the local content was kept aside as a conflict copy). b_PathMarked: the upload's
    // path is marked as being sent, and is unmarked while the server's changes come in.
    // i_Since: the record's latest withdrawal when the change was taken up (met_LatestWithdrawal).
    bool met_OvertakenByServer(const FileMetadata& u_File, const SendTarget& u_Target, long long i_Since,
                               const QString& s_MarkedPath = QString());
    ServerCatchUp f_ServerCatchUp;  // under u_HostLock
    // The target of a change of that record, at its place (and from its old one).
    static SendTarget met_TargetOf(const FileMetadata& u_File,
                                   std::optional<std::pair<QString, QString>> u_OldPlace = std::nullopt);
    // Whether the upload the run sorted for this file still stands: not withdrawn since,
    // and not paused since (printing the paused line then).
    bool met_UploadStillWanted(const FileMetadata& u_File);
    // The deletion the run sorted for this file was withdrawn since (printing a line then).
    bool met_DeletionWithdrawn(const FileMetadata& u_File);
    std::unordered_map<long long, double> a_RetryAfter;  // wall-clock seconds
    std::unordered_map<long long, int> a_RetryAttempts;
    // Ids put off by a busy database before their change was sent: their retry, which may come
    // after the sorting's rename window, still takes a rename the rename step can act on for
    // theirs. Under u_SyncLock; leaves with the queue entry.
    std::set<long long> a_DeferredWhileBusyIds;
    void met_DeferWhileBusy(long long i_FileId);
    bool met_WasDeferredWhileBusy(long long i_FileId);
    std::unique_ptr<OneShotTimer> u_RetryTimer;
    std::optional<double> f_NextRetryAt;
    long long i_RetryTimerGeneration = 0;  // under u_RetryTimerLock
    std::mutex u_RetryTimerLock;

    // Versions come from one counter that only grows, so a requeued id never
    // repeats a version a running pass still holds.
    long long i_VersionCounter = 0;

    // Run identity: 0 while idle. A cancellation raises the generation; a run that
    // started in an older generation stops at its next check.
    std::atomic<long long> i_ActiveRunId{0};
    std::atomic<long long> i_CancelGeneration{0};
    std::atomic<long long> i_RunCounter{0};
    std::atomic<bool> b_Closed{false};
    std::atomic<bool> b_FolderPassOwed{false};

    JoinableTask u_PauseWatcherThread;

    // The steps of a run: taking the flag and the queue, a check point, the folder pass of an
    // empty queue, the sorting, the operations in their order, and the pruning of what it handled.
    struct SortedQueue {
        std::vector<FileMetadata> a_Uploads, a_Renames, a_Deletes;
        std::set<long long> a_Handled;
    };
    bool met_BeginRun(long long& i_RunId, std::vector<PendingQueue::Entry>& a_Snapshot,
                      std::vector<long long>& a_Ids);
    bool met_StoppedAt(long long i_RunId, const char* s_Where);
    void met_RunFolderPass(long long i_RunId);
    bool met_SortQueue(long long i_RunId, const std::vector<long long>& a_Ids, SortedQueue& u_Sorted);
    void met_PrintDeferral(long long i_Id);
    void met_SortOne(long long i_Id, SortedQueue& u_Sorted);
    bool met_RunOperations(long long i_RunId, const SortedQueue& u_Sorted);
    bool met_PruneHandled(const std::vector<PendingQueue::Entry>& a_Snapshot,
                          const std::set<long long>& a_Handled);
    // The steps of an upload: the path it may read, the waits until the file holds still and
    // can be read, the test for a file already on the server, the hash sent, the attempts,
    // and what is recorded of a success or a failure.
    struct UploadOutcome {
        bool b_Finished = false;  // uploaded, or cancelled: nothing more to record
        QString s_LastText;
        int i_LastStatus = 0;
    };
    std::optional<QString> met_UploadPathOf(const FileMetadata& u_File);
    // The server's side wrote the record while its changes were read before the upload (a line
    // says so): the upload is void.
    bool met_UploadOvertaken(const FileMetadata& u_File, const QString& s_Path, long long i_Since);
    bool met_WaitUntilUploadable(long long i_Id, const QString& s_Path, bool b_Forced);
    // A file this user may not read: its "SyncError" row, and the run goes on without it.
    void met_RecordUnreadable(long long i_Id, const QString& s_Error, bool b_Forced);
    // Defers an upload, keeping its forced mark for the retry.
    void met_DeferUpload(long long i_Id, const QString& s_Reason, bool b_Forced);
    // No "SyncError" row of the file since its newest "Synchronized" row.
    bool met_IsFirstFailureSinceSuccess(long long i_Id) const;
    bool met_IsAlreadyUploaded(const FileMetadata& u_File, bool b_Forced);
    void met_HashForSending(const QString& s_Path, QString& s_Hash);
    // s_RecordTime: the time the record takes after a success; i_Since: the record's latest
    // withdrawal when the upload began.
    UploadOutcome met_SendUpload(const FileMetadata& u_File, const QString& s_Path,
                                 const UploadMetadata& u_Meta, const QString& s_RecordTime,
                                 long long i_Since);
    void met_RecordUpload(const FileMetadata& u_File, const QString& s_Path, const UploadMetadata& u_Meta,
                          const QString& s_RecordTime);
    void met_RecordUploadFailure(long long i_Id, const QString& s_Path, const UploadOutcome& u_Outcome,
                                 bool b_Forced);
    // The two halves of the rename step: a move to another folder, a new name in the same one.
    void met_SyncFolderMove(long long i_FileId, const FileMetadata& u_File, const RenameSides& u_Sides);
    void met_SyncSimpleRename(long long i_FileId, const FileMetadata& u_File, const RenameSides& u_Sides);
    void met_EmitSessionExpired(const QString& s_Text);
    // An operation's failure named the end of the session: its row, the run flag cleared, the
    // service closed and one sessionExpired; nothing at all once the service is closed.
    void met_ReportSessionEnd(long long i_FileId, const QString& s_SessionText);
    void met_ClearRunFlagForSessionEnd();
    void met_LogQuietly(long long i_FileId, const QString& s_Action, const std::optional<QString>& s_Message);
    void met_FolderPass();
    // A paused file whose change the folder pass found: marked changed during its pause, not sent.
    void met_KeepForPauseEnd(const FileMetadata& u_File);
    // The steps of one pause-watcher cycle.
    void met_EndExpiredPauses(FileMetadataRepository& u_Files, FileLogsRepository& u_Logs,
                              const std::vector<FileMetadata>& a_Expired,
                              std::vector<long long>& a_ExpiredIds, std::vector<long long>& a_Changed);
    std::vector<long long> met_QueueChangedAfterPause(FileMetadataRepository& u_Files,
                                                      const std::vector<long long>& a_Changed);
    void met_NotifyPausesEnded(const std::vector<long long>& a_ExpiredIds,
                               const std::vector<long long>& a_Changed,
                               const std::vector<long long>& a_ToQueue);
    // Uploads the records in order (not forced), sampling the next ones ahead.
    void met_UploadInOrder(const std::vector<FileMetadata>& a_Files, const QString& s_Root);
    // Live records still holding the placeholder whose file is there, not paused, not among the ids given.
    std::vector<FileMetadata> met_RecordsOwedAnUpload(const QString& s_Folder,
                                                      const std::vector<long long>& a_Except);
    // Ends a run; unless it failed, it takes up what was queued while it held the flag.
    void met_EndRun(long long i_RunId, bool b_StartNext, bool b_LookAgain = true);
    // Under u_SyncLock: whether a queued id may go now, else how long until the earliest may.
    struct QueueOutlook {
        bool b_Ready = false;
        std::optional<double> d_Delay;
    };
    QueueOutlook met_QueueOutlookLocked() const;

    // Samples the next files of an upload list ahead of their turn, and the files queued
    // meanwhile for the next run (sync_runs.cpp).
    class UploadLookAhead;
    // The ids queued now whose retry time, if any, has come (taken under the queue lock); false,
    // with nothing taken, when nothing was queued since i_Seen, which it moves on.
    bool met_ReadyQueuedIdsSince(long long& i_Seen, std::vector<long long>& a_Ids);
    // The samples an upload list took of files queued for the next run, which takes them over.
    // Under u_SyncLock.
    std::unique_ptr<StabilitySampler> u_KeptSampler;

    mutable std::mutex u_HostLock;
};
