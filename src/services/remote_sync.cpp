#include "services/remote_sync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/files_changed_signal.h"
#include "core/fs_watcher.h"
#include "core/placeholder_hash.h"
#include "core/watched_paths.h"
#include "services/auth.h"
#include "services/download_writer.h"
#include "services/engine_session.h"
#include "services/remote_sync_internal.h"
#include "services/sync.h"
#include "storage/base_repository.h"
#include "storage/write_group.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/native_files.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

namespace {

// What a pass found of one relative folder: refused (unsafe, or leading through a link), or
// the local path entries of it are built on. Without a base, each entry is worked out whole.
struct FolderLook {
    bool b_Refused = false;
    std::optional<QString> s_Base;
};

// The records as a snapshot pass began: for each server id the record a lookup by that id
// answers (the lowest record id, deleted records included), and the live records by id (a
// change-feed batch reads none ahead). And the database's own paths in the pass's folder, worked
// out once (they resolve links), and the folders of the entries, each looked at once per pass;
// whatever acts on a path looks at its links again right before.
struct KnownRecords {
    std::unordered_map<long long, long long> a_ByServerId;
    std::unordered_map<long long, FileMetadata> a_Live;
    QString s_Folder;
    DatabaseFiles u_DatabaseFiles;
    mutable QHash<QString, FolderLook> a_Folders;

    const FolderLook& met_Folder(const QString& s_RelFolder) const {
        auto it = a_Folders.find(s_RelFolder);
        if (it != a_Folders.end()) return *it;
        FolderLook u_Look;
        const QString s_Base = fun_JoinLocalPath(s_Folder, s_RelFolder, QString());
        if (s_Folder.isEmpty() || !fun_IsSafeRelativeFolder(s_RelFolder) ||
            (!s_RelFolder.isEmpty() && !fun_IsStrictlyInside(s_Base, s_Folder))) {
            u_Look.b_Refused = true;
        } else {
            if (fun_LeadsThroughLink(s_Folder, s_Base)) u_Look.b_Refused = true;
            // A base that is the bare root ("/") or not a path at all joins names differently.
            else if (!s_Base.isEmpty() && s_Base != QLatin1String(".") &&
                     !s_Base.endsWith(QLatin1Char('/')) && !s_Base.endsWith(QLatin1Char('\\')))
                u_Look.s_Base = s_Base;
        }
        return *a_Folders.insert(s_RelFolder, std::move(u_Look));
    }
};
// The pass of this thread, while its loop runs.
thread_local const KnownRecords* t_p_Known = nullptr;
struct KnownDuringLoop {
    explicit KnownDuringLoop(const KnownRecords& u_Known) { t_p_Known = &u_Known; }
    ~KnownDuringLoop() { t_p_Known = nullptr; }
    KnownDuringLoop(const KnownDuringLoop&) = delete;
    KnownDuringLoop& operator=(const KnownDuringLoop&) = delete;
};

// What a snapshot's pass will act on: every entry but those the records show in place.
RemoteSyncService::CyclePlan snapshotPlan(const std::vector<SnapshotEntry>& a_Files,
                                          const KnownRecords& u_Known) {
    RemoteSyncService::CyclePlan u_Planned;
    for (const SnapshotEntry& u_Entry : a_Files) {
        const QString s_Name = u_Entry.name.value_or(QString());
        // An entry the records show in place (live, same name, folder and hash) changes nothing.
        if (u_Entry.file_id) {
            const auto it = u_Known.a_ByServerId.find(*u_Entry.file_id);
            const auto u_Live =
                it == u_Known.a_ByServerId.end() ? u_Known.a_Live.end() : u_Known.a_Live.find(it->second);
            if (u_Live != u_Known.a_Live.end() && u_Live->second.s_Name.value_or(QString()) == s_Name &&
                u_Live->second.s_RelativePath.value_or(QString()) == u_Entry.file_path &&
                u_Live->second.s_Hash.value_or(QString()) == u_Entry.hash)
                continue;
        }
        u_Planned.a_Items.push_back({u_Entry.file_id, {s_Name, u_Entry.file_path}});
    }
    return u_Planned;
}

}  // namespace

QString fun_ConsoleText(const QString& s_Text) {
    QString s_Out;
    s_Out.reserve(s_Text.size());
    for (const QChar c : s_Text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7F)
            s_Out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            s_Out += c;
    }
    return s_Out;
}

namespace remote_internal {

void print(const QString& s_Line) {
    fun_Print(QStringLiteral("[RemoteSync] ") + s_Line);
}

QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

bool isFile(const QString& s_Path) {
    std::error_code u_Err;
    return fs::is_regular_file(fun_PathFromUtf8(s_Path.toStdString()), u_Err);
}

void makeParentFolder(const QString& s_Path) {
    const fs::path u_Folder = fun_PathFromUtf8(s_Path.toStdString()).parent_path();
    std::error_code u_Err;
    if (u_Folder.empty() || fs::is_directory(u_Folder, u_Err)) return;
    fs::create_directories(u_Folder);  // throws with the system's text
}

void moveNoReplace(const QString& s_From, const QString& s_To) {
    const fs::path u_From = fun_PathFromUtf8(s_From.toStdString());
    const fs::path u_To = fun_PathFromUtf8(s_To.toStdString());
    std::error_code u_Err;
    // A file at the target is never replaced; a name that differs only in letter case
    // on a case-blind disk is the same file and may be renamed.
    if (fs::exists(u_To, u_Err) && !fs::equivalent(u_From, u_To, u_Err))
        throw fs::filesystem_error("File exists", u_From, u_To, std::make_error_code(std::errc::file_exists));
    fs::rename(u_From, u_To);
}

std::optional<QString> discardLocalFile(const QString& s_Path) {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS) || \
    (defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN) && !defined(Q_OS_ANDROID) && !defined(Q_OS_WASM))
    // What the server side removed stays recoverable here. A trash that cannot take the file
    // (a mount with no trash of its own, none at home on the same disk) leaves it in place.
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    // The home trash is made inside the data folder, which a new account may not have yet;
    // without it the file would be "trashed" into the working folder.
    const QString s_DataFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (s_DataFolder.isEmpty() || !QDir().mkpath(s_DataFolder))
        throw std::runtime_error("cannot move to the trash: no data folder for it");
#endif
    QFile u_File(s_Path);
    if (!u_File.moveToTrash())
        throw std::runtime_error(
            QStringLiteral("cannot move to the trash: %1").arg(u_File.errorString()).toStdString());
    const QString s_InTrash = u_File.fileName();
    if (QFileInfo(s_InTrash).isRelative()) {
        QFile::rename(s_InTrash, s_Path);
        throw std::runtime_error("cannot move to the trash: no trash folder could be made");
    }
    return s_InTrash;
#else
    fs::remove(fun_PathFromUtf8(s_Path.toStdString()));  // throws with the system's text
    return std::nullopt;
#endif
}

QString idText(std::optional<long long> i_Id) {
    return i_Id ? QString::number(*i_Id) : QStringLiteral("None");
}

}  // namespace remote_internal

using namespace remote_internal;

// The rows of consecutive events or snapshot entries (downloads above all: each one's record and
// log rows) become durable together, one sync per group instead of one per statement. A crash
// loses at most the open group; its files are in place, and the next pass over the server's
// files records them again, while the feed mark and the views wait for the commit.
class RemoteSyncService::GroupedWrites {
public:
    explicit GroupedWrites(RemoteSyncService& u_Service)
        : u_Service(u_Service),
          u_Folders(std::in_place),
          u_Group(std::in_place, u_Service.s_DbPath, u_Service.u_Timing.i_BusyTimeoutMs,
                  [this] { u_Folders->met_Flush(); }) {
        u_Service.u_WriteGroup.store(&*u_Group);
        u_Service.a_LeftoversByFolder.emplace();
    }
    ~GroupedWrites() { met_End(); }
    GroupedWrites(const GroupedWrites&) = delete;
    GroupedWrites& operator=(const GroupedWrites&) = delete;

    void met_StepDone() {
        if (u_Group) u_Group->met_CommitIfDue();
    }
    // Makes the rows durable and ends the group (its waiting steps run); false when they could
    // not be committed.
    bool met_End() {
        if (!u_Group) return b_Durable;
        b_Durable = u_Group->met_Flush();
        u_Service.u_WriteGroup.store(nullptr);
        u_Service.a_LeftoversByFolder.reset();
        u_Group.reset();
        u_Folders.reset();
        return b_Durable;
    }

private:
    RemoteSyncService& u_Service;
    // The downloads' renames, made durable folder by folder right before each commit of the rows
    // that record them: a downloaded file's rows are never on disk before its name is.
    std::optional<FolderFlushes> u_Folders;
    std::optional<WriteGroup> u_Group;
    bool b_Durable = true;
};

void RemoteSyncService::met_AfterRowsDurable(std::function<void()> u_Step) {
    if (WriteGroup* u_Group = u_WriteGroup.load())
        u_Group->met_AfterCommit(std::move(u_Step));
    else
        u_Step();
}

std::shared_ptr<RemoteSyncService> RemoteSyncService::met_Create(std::shared_ptr<AuthService> u_AuthService,
                                                                 RemoteSyncTiming u_Timing) {
    return std::shared_ptr<RemoteSyncService>(new RemoteSyncService(std::move(u_AuthService), u_Timing));
}

RemoteSyncService::RemoteSyncService(std::shared_ptr<AuthService> u_AuthServiceIn,
                                     RemoteSyncTiming u_TimingIn)
    : u_AuthService(std::move(u_AuthServiceIn)),
      u_Settings(),
      s_DbPath(u_Settings.s_DbPath),
      u_FileRepo(s_DbPath),
      u_LogRepo(s_DbPath),
      u_SettingsRepo(s_DbPath),
      u_Timing(u_TimingIn),
      u_Releaser(u_TimingIn.u_Release) {
    s_HostingUrl = u_Settings.met_GetHostingUrl();
    if (u_AuthService) s_Token = u_AuthService->met_GetToken();
}

void RemoteSyncService::met_SetEngineHost(std::weak_ptr<EngineSession> u_Host) {
    std::lock_guard<std::mutex> u_Lock(u_HostLock);
    u_MainWindow = std::move(u_Host);
}

void RemoteSyncService::met_SetFilesChangedSignal(std::weak_ptr<FilesChangedSignal> u_Hub) {
    std::lock_guard<std::mutex> u_Lock(u_HostLock);
    u_FilesChangedSignal = std::move(u_Hub);
}

void RemoteSyncService::met_SetWatcherHandler(std::shared_ptr<FileSystemWatchHandler> u_Handler) {
    std::lock_guard<std::mutex> u_Lock(u_HostLock);
    u_WatcherHandler = std::move(u_Handler);
}

std::shared_ptr<SyncService> RemoteSyncService::met_HostSyncService() const {
    std::shared_ptr<EngineSession> u_Host;
    {
        std::lock_guard<std::mutex> u_Lock(u_HostLock);
        u_Host = u_MainWindow.lock();
    }
    return u_Host ? u_Host->met_GetSyncService() : nullptr;
}

std::shared_ptr<FilesChangedSignal> RemoteSyncService::met_Hub() const {
    std::lock_guard<std::mutex> u_Lock(u_HostLock);
    return u_FilesChangedSignal.lock();
}

std::shared_ptr<FileSystemWatchHandler> RemoteSyncService::met_Handler() const {
    std::lock_guard<std::mutex> u_Lock(u_HostLock);
    return u_WatcherHandler;
}

void RemoteSyncService::met_AddIgnored(const QString& s_Path) const {
    if (auto u_Handler = met_Handler()) u_Handler->met_AddIgnoredPath(s_Path);
}

QString RemoteSyncService::met_Token() const {
    std::lock_guard<std::mutex> u_Lock(u_TokenLock);
    return s_Token.value_or(QString());
}

void RemoteSyncService::met_ReadToken() {
    std::optional<QString> s_New = u_AuthService ? u_AuthService->met_GetToken() : std::nullopt;
    std::lock_guard<std::mutex> u_Lock(u_TokenLock);
    s_Token = std::move(s_New);
}

std::shared_ptr<Event> RemoteSyncService::met_StopEvent() const {
    std::lock_guard<std::mutex> u_Lock(u_HostLock);
    return u_StopEvent;
}

bool RemoteSyncService::met_StopRequested() const {
    return met_StopEvent()->met_IsSet();
}

std::optional<QString> RemoteSyncService::met_LocalPath(const QString& s_SyncFolder, const QString& s_Folder,
                                                        const QString& s_Name) const {
    const bool b_Known = t_p_Known && t_p_Known->s_Folder == s_SyncFolder;
    if (b_Known) {
        // The same answer as below, the folder's part of it worked out once per pass.
        const FolderLook& u_Look = t_p_Known->met_Folder(s_Folder);
        if (u_Look.b_Refused) return std::nullopt;
        if (u_Look.s_Base) {
            if (!fun_IsSafeName(s_Name)) return std::nullopt;
            const QChar c_Sep =
                C_e_NativeFlavor == PathFlavor::Windows ? QLatin1Char('\\') : QLatin1Char('/');
            QString s_Path = *u_Look.s_Base + c_Sep + s_Name;
            if (t_p_Known->u_DatabaseFiles.met_MayBeNamed(s_Name) &&
                t_p_Known->u_DatabaseFiles.met_Contains(s_Path))
                return std::nullopt;
            if (fun_IsLink(fun_PathFromUtf8(s_Path.toStdString()))) return std::nullopt;
            return s_Path;
        }
    }
    auto s_Path = fun_SafeLocalPath(s_SyncFolder, s_Folder, s_Name);
    if (!s_Path) return s_Path;
    // The program's own database may lie in the folder, and a link inside it leads out of it:
    // neither is ever written, moved or deleted for the server.
    const bool b_Database = b_Known ? t_p_Known->u_DatabaseFiles.met_Contains(*s_Path)
                                    : DatabaseFiles(s_DbPath, s_SyncFolder).met_Contains(*s_Path);
    if (b_Database || fun_LeadsThroughLink(s_SyncFolder, *s_Path)) return std::nullopt;
    return s_Path;
}

// --- start, stop, status ----------------------------------------------------------------

void RemoteSyncService::met_Start() {
    std::lock_guard<std::mutex> u_Lock(u_StartStopLock);
    if (b_IsRunning.load()) {
        print(QStringLiteral("Already running"));
        return;
    }
    b_IsRunning.store(true);
    // A new stop event per run: a poll thread of an earlier run that has not ended yet
    // keeps waiting on its own and never runs beside this one.
    auto u_Stop = std::make_shared<Event>();
    {
        std::lock_guard<std::mutex> u_HostGuard(u_HostLock);
        u_StopEvent = u_Stop;
    }
    b_DidInitialSync.store(false);
    u_InitialSyncDone.met_Clear();
    std::weak_ptr<RemoteSyncService> u_Weak = weak_from_this();
    const double f_Interval = u_Timing.f_PollInterval;
    u_PollThread.met_Start([u_Weak, u_Stop, f_Interval] { met_PollLoop(u_Weak, u_Stop, f_Interval); });
    print(QStringLiteral("Started polling every %1 seconds").arg(u_Timing.f_PollInterval));
}

bool RemoteSyncService::met_SignalStop() {
    if (!b_IsRunning.load()) return false;
    met_StopEvent()->met_Set();
    b_IsRunning.store(false);
    return true;
}

void RemoteSyncService::met_Stop() {
    std::lock_guard<std::mutex> u_Lock(u_StartStopLock);
    if (!met_SignalStop()) return;
    u_PollThread.met_Join(u_Timing.f_StopJoin);
    print(QStringLiteral("Stopped polling"));
}

void RemoteSyncService::met_StopWithoutWaiting() {
    std::lock_guard<std::mutex> u_Lock(u_StartStopLock);
    if (!met_SignalStop()) return;
    print(QStringLiteral("Stopped polling"));
}

RemoteSyncStatus RemoteSyncService::met_GetSyncStatus() const {
    return RemoteSyncStatus{b_SyncInProgress.load(), b_IsRunning.load()};
}

bool RemoteSyncService::met_WaitForInitialSync(double f_Timeout) {
    if (!b_IsRunning.load()) return false;
    return u_InitialSyncDone.met_WaitFor(f_Timeout);
}

// --- the loop and one cycle ------------------------------------------------------------

// The thread holds the service only while a cycle runs, so a session that has gone
// ends the loop instead of being kept alive by it.
void RemoteSyncService::met_PollLoop(std::weak_ptr<RemoteSyncService> u_Weak, std::shared_ptr<Event> u_Stop,
                                     double f_Interval) {
    while (!u_Stop->met_IsSet()) {
        {
            auto u_Self = u_Weak.lock();
            if (!u_Self) return;
            u_Self->met_PollGuarded();
        }
        if (u_Stop->met_WaitFor(f_Interval)) return;
    }
}

void RemoteSyncService::met_PollGuarded() {
    try {
        met_PollOnce();
    } catch (const std::exception& e) {
        print(QStringLiteral("Error during poll: %1").arg(fun_ConsoleText(errorText(e))));
    } catch (...) {
        print(QStringLiteral("Error during poll: unknown error"));
    }
}

void RemoteSyncService::met_PollOnce() {
    met_FetchAndApplyChanges();
}

// A cycle holds u_SyncLock from its begin to its end; meanwhile it tells what its reply concerns,
// so that a change about to be sent waits for it only when it must.
class RemoteSyncService::CycleUnderWay {
public:
    explicit CycleUnderWay(RemoteSyncService& u_Service) : u_Service(u_Service) {
        std::lock_guard<std::mutex> u_Lock(u_Service.u_PlanLock);
        u_Service.u_Plan.emplace();
    }
    ~CycleUnderWay() {
        {
            std::lock_guard<std::mutex> u_Lock(u_Service.u_PlanLock);
            u_Service.u_Plan.reset();
        }
        u_Service.u_PlanChanged.notify_all();
        u_Service.b_SyncInProgress.store(false);
    }
    CycleUnderWay(const CycleUnderWay&) = delete;
    CycleUnderWay& operator=(const CycleUnderWay&) = delete;

private:
    RemoteSyncService& u_Service;
};

namespace {

long long steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void RemoteSyncService::met_PublishPlan(CyclePlan u_Known) {
    u_Known.b_Known = true;
    {
        std::lock_guard<std::mutex> u_Lock(u_PlanLock);
        if (u_Plan) *u_Plan = std::move(u_Known);
    }
    u_PlanChanged.notify_all();
}

double RemoteSyncService::met_ReadingAge() const {
    const long long i_At = i_LastReadingAt.load();
    if (i_At == 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(steadyNow() - i_At) / 1e9;
}

void RemoteSyncService::met_FetchAndApplyChanges() {
    std::lock_guard<std::mutex> u_Lock(u_SyncLock);
    CycleUnderWay u_Cycle(*this);
    met_FetchAndApplyChangesInternal();
}

bool RemoteSyncService::met_CatchUpBeforeSending(const SendTarget& u_Target,
                                                 const std::function<void()>& f_BeforeApplying) {
    std::unique_lock<std::mutex> u_Lock(u_SyncLock, std::defer_lock);
    bool b_Waited = false;
    // The caller holds no lock of the sync service: a cycle under way, which takes that service's
    // queue lock, can end. It is waited for only when it concerns the file; else the feed since
    // the mark is looked at when the cycle's reading is too old, and the change goes out beside it.
    for (;;) {
        if (!b_IsRunning.load() || met_StopRequested()) return b_Waited;
        if (u_Lock.try_lock()) break;
        const Concern e_Concern = met_CycleConcerns(u_Target);
        if (e_Concern == Concern::CycleEnded) continue;
        if (e_Concern == Concern::No &&
            (met_ReadingAge() <= u_Timing.f_ViewMaxAge || !met_FeedConcerns(u_Target)))
            return false;
        print(QStringLiteral("Waiting for the server's changes of %1 before sending it")
                  .arg(fun_ConsoleText(u_Target.s_Name)));
        if (f_BeforeApplying) f_BeforeApplying();
        u_Lock.lock();
        b_Waited = true;
        break;
    }
    if (!b_IsRunning.load() || met_StopRequested() || !b_DidInitialSync.load()) return b_Waited;
    try {
        const auto s_Mark = u_SettingsRepo.met_GetLastSyncTimestamp();
        if (!s_Mark) return b_Waited;
        std::optional<CycleUnderWay> u_Cycle;
        // A reading that failed is not asked for again before the next is due: the change goes
        // out with what is known, as it would without a server to ask.
        const long long i_Now = steadyNow();
        if (met_ReadingAge() > u_Timing.f_ViewMaxAge &&
            (i_LastAttemptAt == 0 ||
             static_cast<double>(i_Now - i_LastAttemptAt) / 1e9 > u_Timing.f_ViewMaxAge)) {
            i_LastAttemptAt = i_Now;
            if (f_BeforeApplying) f_BeforeApplying();
            u_Cycle.emplace(*this);
            met_ReadToken();
            if (!met_ReadFeed(*s_Mark, met_Token(), true)) return true;
            b_Waited = true;
            if (u_LastReading && u_LastReading->a_Events.empty()) met_ApplyReading(nullptr);
        }
        // Only the reading's events of this file are applied here: the others, downloads of
        // files this change has nothing to do with, are the poller's own cycle's.
        if (!u_LastReading || u_LastReading->s_Mark != *s_Mark || !met_ReadingHasUnapplied(u_Target))
            return b_Waited;
        if (f_BeforeApplying) f_BeforeApplying();
        if (!u_Cycle) u_Cycle.emplace(*this);
        met_ApplyReading(&u_Target);
    } catch (const std::exception& e) {
        print(QStringLiteral("Error during poll: %1").arg(fun_ConsoleText(errorText(e))));
    }
    return true;
}

RemoteSyncService::Concern RemoteSyncService::met_CycleConcerns(const SendTarget& u_Target) {
    std::unique_lock<std::mutex> u_Lock(u_PlanLock);
    // A cycle about to begin or end has no plan: a short wait, then the lock is tried again.
    if (!u_PlanChanged.wait_for(u_Lock, std::chrono::milliseconds(50),
                                [&] { return u_Plan && u_Plan->b_Known; }))
        return Concern::CycleEnded;
    for (const auto& [i_Id, u_Place] : u_Plan->a_Items)
        if (u_Target.met_IsAbout(i_Id, u_Place.first, u_Place.second)) return Concern::Yes;
    return Concern::No;
}

bool RemoteSyncService::met_FeedConcerns(const SendTarget& u_Target) {
    std::lock_guard<std::mutex> u_Lock(u_PeekLock);
    if (i_LastPeekAt == 0 || static_cast<double>(steadyNow() - i_LastPeekAt) / 1e9 > u_Timing.f_ViewMaxAge) {
        const auto s_Mark = u_SettingsRepo.met_GetLastSyncTimestamp();
        // Before the first mark nothing tells what is new: the cycle's plan is all there is.
        if (!s_Mark) return false;
        const long long i_Asked = steadyNow();
        const ServerCallResult u_Reply =
            u_ApiClient.met_FetchSyncChanges(s_HostingUrl.value_or(QString()), met_Token(), s_Mark);
        a_LastPeek.b_Known = u_Reply.success;
        a_LastPeek.a_Items.clear();
        if (u_Reply.events)
            for (const ChangeEvent& u_Event : *u_Reply.events) met_AddToPlan(a_LastPeek, u_Event);
        i_LastPeekAt = i_Asked;
    }
    // A feed that could not be read may hold anything.
    if (!a_LastPeek.b_Known) return true;
    for (const auto& [i_Id, u_Place] : a_LastPeek.a_Items)
        if (u_Target.met_IsAbout(i_Id, u_Place.first, u_Place.second)) return true;
    return false;
}

void RemoteSyncService::met_AddToPlan(CyclePlan& u_Plan, const ChangeEvent& u_Event) {
    u_Plan.a_Items.push_back({u_Event.file_id, {u_Event.file_name, u_Event.file_path}});
    if (u_Event.event_type == QLatin1String("rename"))
        u_Plan.a_Items.push_back({u_Event.file_id, {u_Event.old_name, u_Event.old_path}});
}

bool RemoteSyncService::met_FolderMissing() {
    const auto s_Folder = u_Settings.u_Repo.met_GetFolderPath();
    if (!s_Folder || QFileInfo(*s_Folder).isDir()) return false;
    print(QStringLiteral("Sync folder not found, skipping cycle: %1").arg(*s_Folder));
    return true;
}

void RemoteSyncService::met_FetchAndApplyChangesInternal() {
    met_ReadToken();
    const QString s_CycleToken = met_Token();
    if (s_CycleToken.isEmpty()) {
        print(QStringLiteral("No auth token, skipping sync"));
        return;
    }
    if (met_FolderMissing()) return;
    if (!b_DidInitialSync.load()) {
        print(QStringLiteral("Session start: performing snapshot sync to detect missing files"));
        met_PerformInitialSync();
        b_DidInitialSync.store(true);
        return;
    }
    const auto s_Mark = u_SettingsRepo.met_GetLastSyncTimestamp();
    if (!s_Mark) {
        print(QStringLiteral("No timestamp after initial sync, re-syncing"));
        met_PerformInitialSync();
        return;
    }
    if (!met_ReadFeed(*s_Mark, s_CycleToken)) return;
    met_ApplyReading(nullptr);
}

bool RemoteSyncService::met_ReadFeed(const QString& s_Mark, const QString& s_Token, bool b_CarryOn) {
    // The feed answers every event after a time up to its reply's server time: a reading since the
    // mark still held is carried on from where it ended, and only what came since is read again.
    const bool b_From = b_CarryOn && u_LastReading && u_LastReading->s_Mark == s_Mark &&
                        !u_LastReading->s_ServerTime.isEmpty();
    const QString s_Since = b_From ? u_LastReading->s_ServerTime : s_Mark;
    print(QStringLiteral("Fetching changes since %1").arg(s_Since));
    const long long i_Asked = steadyNow();
    const ServerCallResult u_Reply =
        u_ApiClient.met_FetchSyncChanges(s_HostingUrl.value_or(QString()), s_Token, s_Since);
    if (!u_Reply.success) {
        const QString s_Error = u_Reply.error.value_or(QString());
        print(QStringLiteral("Failed to fetch changes: %1").arg(fun_ConsoleText(s_Error)));
        if (met_IsSessionExpiredError(s_Error)) met_EndSession(s_Error);
        return false;
    }
    if (!b_From) u_LastReading.emplace(FeedReading{s_Mark, QString(), {}, {}, {}, false});
    FeedReading& u_Reading = *u_LastReading;
    u_Reading.s_ServerTime = u_Reply.server_time.value_or(QString());
    const std::size_t i_New = u_Reading.a_Events.size();
    // A send's reading keeps no report of this device's newest uploads: they change nothing here,
    // and a long run's would fill it until the poller's cycle applies them (its reading is whole).
    for (const ChangeEvent& u_Event : u_Reply.events ? *u_Reply.events : std::vector<ChangeEvent>{}) {
        if (b_CarryOn && met_ReportsNewestOwnUpload(u_Event))
            u_Reading.b_LeftOut = true;
        else
            u_Reading.a_Events.push_back(u_Event);
    }
    u_Reading.met_Index(i_New);
    {
        CyclePlan u_Planned;
        for (const ChangeEvent& u_Event : u_Reading.a_Events) met_AddToPlan(u_Planned, u_Event);
        met_PublishPlan(std::move(u_Planned));
    }
    i_LastReadingAt.store(i_Asked);
    return true;
}

void RemoteSyncService::FeedReading::met_Index(std::size_t i_From) {
    for (std::size_t i = i_From; i < a_Events.size(); ++i) {
        const ChangeEvent& u_Event = a_Events[i];
        if (u_Event.file_id) a_ById.emplace(*u_Event.file_id, i);
        a_ByPlace.emplace(met_PlaceKey(u_Event.file_path, u_Event.file_name), i);
        if (u_Event.event_type == QLatin1String("rename"))
            a_ByPlace.emplace(met_PlaceKey(u_Event.old_path, u_Event.old_name), i);
    }
}

bool RemoteSyncService::met_ReadingHasUnapplied(const SendTarget& u_Target) const {
    if (!u_LastReading) return false;
    const FeedReading& u_Reading = *u_LastReading;
    // Every event about the target carries its id or one of its places.
    std::vector<std::size_t> a_Candidates;
    if (u_Target.i_ServerFileId)
        for (auto [it, it_End] = u_Reading.a_ById.equal_range(*u_Target.i_ServerFileId); it != it_End; ++it)
            a_Candidates.push_back(it->second);
    const auto f_AtPlace = [&](const QString& s_Folder, const QString& s_Name) {
        for (auto [it, it_End] = u_Reading.a_ByPlace.equal_range(FeedReading::met_PlaceKey(s_Folder, s_Name));
             it != it_End; ++it)
            a_Candidates.push_back(it->second);
    };
    f_AtPlace(u_Target.s_Folder, u_Target.s_Name);
    if (u_Target.u_OldPlace) f_AtPlace(u_Target.u_OldPlace->second, u_Target.u_OldPlace->first);
    for (std::size_t i : a_Candidates) {
        const ChangeEvent& u_Event = u_Reading.a_Events[i];
        if (!met_EventIsAbout(u_Event, u_Target)) continue;
        if (s_HeldMark != u_Reading.s_Mark ||
            !a_AppliedSinceHeldMark.count(QString::fromStdString(u_Event.u_Raw.dump())))
            return true;
    }
    return false;
}

bool RemoteSyncService::met_ReportsNewestOwnUpload(const ChangeEvent& u_Event) const {
    if (u_Event.event_type != QLatin1String("create") && u_Event.event_type != QLatin1String("update"))
        return false;
    const auto u_Sync = met_HostSyncService();
    return u_Sync && u_Sync->met_IsNewestSent(u_Event.file_hash);
}

bool RemoteSyncService::met_EventIsAbout(const ChangeEvent& u_Event, const SendTarget& u_Target) {
    return u_Target.met_IsAbout(u_Event.file_id, u_Event.file_name, u_Event.file_path) ||
           (u_Event.event_type == QLatin1String("rename") &&
            u_Target.met_IsAbout(u_Event.file_id, u_Event.old_name, u_Event.old_path));
}

void RemoteSyncService::met_ApplyReading(const SendTarget* p_Only) {
    if (!u_LastReading) return;
    const FeedReading& u_Reading = *u_LastReading;
    const std::vector<ChangeEvent>& a_Events = u_Reading.a_Events;
    if (a_Events.empty()) {
        if (u_Reading.b_LeftOut) return;  // the poller's cycle applies what was left out, and moves the mark
        print(QStringLiteral("No new changes"));
        if (!u_Reading.s_ServerTime.isEmpty())
            u_SettingsRepo.met_SetLastSyncTimestamp(u_Reading.s_ServerTime);
        u_LastReading.reset();
        return;
    }
    // Events applied after a failed one, or ahead of the others for a change about to be sent,
    // while the mark stays before them, are not applied twice.
    if (s_HeldMark != u_Reading.s_Mark) {
        s_HeldMark.clear();
        a_AppliedSinceHeldMark.clear();
    }
    auto taken = [&](const ChangeEvent& u_Event) {
        return !a_AppliedSinceHeldMark.count(QString::fromStdString(u_Event.u_Raw.dump())) &&
               (!p_Only || met_EventIsAbout(u_Event, *p_Only));
    };
    const auto i_Taken = std::count_if(a_Events.begin(), a_Events.end(), taken);
    if (i_Taken == 0) return;
    b_SyncInProgress.store(true);
    print(QStringLiteral("Processing %1 events").arg(p_Only ? i_Taken : static_cast<long>(a_Events.size())));
    // Where each file's last deletion stands in the reply: a download of a version the server
    // deleted afterwards fails for good, and waiting for it would hold the mark forever.
    std::map<std::int64_t, std::size_t> a_DeletedAt;
    for (std::size_t i = 0; i < a_Events.size(); ++i)
        if (a_Events[i].file_id && a_Events[i].event_type == QLatin1String("delete"))
            a_DeletedAt[*a_Events[i].file_id] = i;
    auto deletedLater = [&](const ChangeEvent& u_Event, std::size_t i) {
        if (!u_Event.file_id) return false;
        const auto u_At = a_DeletedAt.find(*u_Event.file_id);
        return u_At != a_DeletedAt.end() && u_At->second > i;
    };
    bool b_Changed = false;
    bool b_AllApplied = true;
    {
        // The database's own paths in the folder, and the events' folders, worked out once for
        // the batch as a snapshot pass does; no record is read ahead, each event looks its own up.
        KnownRecords u_Known;
        if (const auto s_Folder = u_Settings.u_Repo.met_GetFolderPath()) {
            u_Known.s_Folder = *s_Folder;
            u_Known.u_DatabaseFiles = DatabaseFiles(s_DbPath, *s_Folder);
        }
        const KnownDuringLoop u_During(u_Known);
        GroupedWrites u_Writes(*this);
        for (std::size_t i = 0; i < a_Events.size(); ++i) {
            const ChangeEvent& u_Event = a_Events[i];
            // After a stop nothing further is applied; the next session starts with a snapshot.
            if (met_StopRequested()) return;
            const QString s_Key = QString::fromStdString(u_Event.u_Raw.dump());
            if (a_AppliedSinceHeldMark.count(s_Key)) continue;
            if (!taken(u_Event)) {
                b_AllApplied = false;  // left for the poller's own cycle
                continue;
            }
            if (met_ApplyFeedEvent(u_Event, b_Changed) || deletedLater(u_Event, i))
                a_AppliedSinceHeldMark.insert(s_Key);
            else
                b_AllApplied = false;
            u_Writes.met_StepDone();
        }
        // The mark covers only events whose rows are durable.
        if (!u_Writes.met_End()) {
            b_AllApplied = false;
            a_AppliedSinceHeldMark.clear();
        }
    }
    // The mark never moves past an event that was not applied: the next cycle, or the next
    // session's snapshot, tries it again.
    if (b_AllApplied && !u_Reading.b_LeftOut) {
        s_HeldMark.clear();
        a_AppliedSinceHeldMark.clear();
        if (!u_Reading.s_ServerTime.isEmpty())
            u_SettingsRepo.met_SetLastSyncTimestamp(u_Reading.s_ServerTime);
        u_LastReading.reset();
    } else {
        s_HeldMark = u_Reading.s_Mark;
    }
    if (b_Changed) {
        try {
            met_EmitUiRefresh();
        } catch (...) {
        }
    }
    met_HandOverOwedWork();
}

bool RemoteSyncService::met_RenamedHereFrom(const FileMetadata& u_Record, const QString& s_Name,
                                            const QString& s_Folder) {
    const auto u_Sync = met_HostSyncService();
    if (!u_Sync) return false;
    const auto u_Sides = u_Sync->met_UnsentRelocation(u_Record);
    return u_Sides && u_Sides->s_OldName == s_Name && u_Sides->s_OldFolder == s_Folder;
}

void RemoteSyncService::met_HandOverOwedWork() {
    const auto u_Sync = met_HostSyncService();
    std::vector<long long> a_Ids(a_QueueAfterCycle.begin(), a_QueueAfterCycle.end());
    a_QueueAfterCycle.clear();
    if (!u_Sync) return;
    if (!a_Ids.empty()) u_Sync->met_AddFilesToSyncQueue(a_Ids);
    if (b_FolderPassOwed.exchange(false))
        u_Sync->met_RequestFolderPass();
    else if (!a_Ids.empty())
        u_Sync->met_SyncAllChanges();
}

bool RemoteSyncService::met_ApplyFeedEvent(const ChangeEvent& u_Event, bool& b_Changed) {
    b_DownloadFailed = false;
    s_EventTime = u_Event.last_modified;
    try {
        if (met_ProcessEvent(u_Event)) b_Changed = true;
    } catch (const std::exception& e) {
        print(QStringLiteral("Error processing event: %1").arg(fun_ConsoleText(errorText(e))));
        return false;
    }
    return !b_DownloadFailed;
}

void RemoteSyncService::met_EmitUiRefresh() {
    if (met_StopRequested()) return;
    if (auto u_Hub = met_Hub()) emit u_Hub->uiRefresh();
}

void RemoteSyncService::met_EndSession(const QString& s_Error) {
    print(QStringLiteral("Session expired detected - triggering logout"));
    // A poller already told to stop reports no session end: its owner has ended the session.
    const auto u_Stop = met_StopEvent();
    const bool b_AlreadyStopped = u_Stop->met_IsSet();
    u_Stop->met_Set();
    b_IsRunning.store(false);
    if (b_AlreadyStopped) return;
    try {
        if (auto u_Hub = met_Hub()) emit u_Hub->sessionExpired(s_Error);
    } catch (const std::exception& e) {
        print(QStringLiteral("Error emitting sessionExpired signal: %1").arg(errorText(e)));
    }
}

bool RemoteSyncService::met_IsSessionExpiredError(const std::optional<QString>& s_Error) {
    return SyncService::met_IsSessionExpiredError(s_Error);
}

// --- the snapshot ------------------------------------------------------------------------

void RemoteSyncService::met_PerformInitialSync() {
    met_ReadToken();
    const QString s_SnapshotToken = met_Token();
    if (s_SnapshotToken.isEmpty()) return;
    if (met_FolderMissing()) return;
    // Read before the request: an upload that ends while the server's list is on its way
    // writes its row after this one.
    const long long i_LogMark = u_LogRepo.met_GetLastId().value_or(0);
    const long long i_Asked = steadyNow();
    const ServerCallResult u_Reply =
        u_ApiClient.met_FetchSnapshot(s_HostingUrl.value_or(QString()), s_SnapshotToken);
    if (!u_Reply.success) {
        const QString s_Error = u_Reply.error.value_or(QString());
        print(QStringLiteral("Initial sync failed: %1").arg(fun_ConsoleText(s_Error)));
        if (met_IsSessionExpiredError(s_Error)) met_EndSession(s_Error);
        return;
    }
    static const std::vector<SnapshotEntry> C_a_None;
    const std::vector<SnapshotEntry>& a_Files = u_Reply.files ? *u_Reply.files : C_a_None;
    const QString s_ServerTime = u_Reply.server_time.value_or(QString());
    print(QStringLiteral("Initial sync: %1 files on server").arg(a_Files.size()));

    const auto s_Folder = u_Settings.u_Repo.met_GetFolderPath();
    if (!s_Folder) {
        print(QStringLiteral("No folder path configured, skipping initial sync"));
        return;
    }
    const auto s_Mark = u_SettingsRepo.met_GetLastSyncTimestamp();
    if (!s_Mark) print(QStringLiteral("First sync detected - will not delete unlinked local files"));

    // Every id the server sent counts, also of entries refused below, so that a refused
    // entry never takes its linked local file with it.
    std::set<long long> a_ServerIds;
    std::set<std::pair<QString, QString>> a_ServerPairs;
    for (const SnapshotEntry& u_Entry : a_Files) {
        if (u_Entry.file_id) a_ServerIds.insert(*u_Entry.file_id);
        if (u_Entry.name && !u_Entry.name->isEmpty()) a_ServerPairs.emplace(*u_Entry.name, u_Entry.file_path);
    }

    // The records are read once; an entry they show to be in place needs no look at the database.
    // Every other entry looks its record up afresh, as before. One connection serves the reads.
    ConnectionScope u_Reads(s_DbPath, ConnectionScope::Use::Reads);
    KnownRecords u_Known;
    u_Known.s_Folder = *s_Folder;
    u_Known.u_DatabaseFiles = DatabaseFiles(s_DbPath, *s_Folder);
    try {
        for (const auto& a_Row : u_Reads.met_Conn().met_Query(
                 QStringLiteral("SELECT i_ServerFileId, MIN(i_Id) FROM tbl_FileMetadata WHERE i_ServerFileId "
                                "IS NOT NULL GROUP BY i_ServerFileId")))
            u_Known.a_ByServerId.emplace(a_Row.at(0).met_ToInt().value_or(0),
                                         a_Row.at(1).met_ToInt().value_or(0));
        for (FileMetadata& u_Record : u_FileRepo.met_GetAllActiveFiles())
            if (u_Record.i_Id) u_Known.a_Live.emplace(*u_Record.i_Id, std::move(u_Record));
    } catch (const std::exception&) {
        // Every entry then looks its record up on its own.
        u_Known.a_ByServerId.clear();
        u_Known.a_Live.clear();
    }
    const KnownDuringLoop u_During(u_Known);
    met_PublishPlan(snapshotPlan(a_Files, u_Known));
    i_LastReadingAt.store(i_Asked);

    bool b_Changed = false;
    bool b_AllApplied = true;
    GroupedWrites u_Writes(*this);
    for (const SnapshotEntry& u_Entry : a_Files) {
        if (met_StopRequested()) return;
        u_Writes.met_StepDone();
        const QString s_Name = fun_ConsoleText(u_Entry.name.value_or(QStringLiteral("unknown")));
        print(QStringLiteral("Processing server file: %1 (ID: %2)").arg(s_Name, idText(u_Entry.file_id)));
        s_EventTime = u_Entry.last_modified;
        b_DownloadFailed = false;
        try {
            const bool b_Applied = met_SyncFileFromServer(u_Entry, *s_Folder, s_Mark);
            if (b_DownloadFailed) b_AllApplied = false;
            if (b_Applied) {
                b_Changed = true;
                print(QStringLiteral("Changes applied for: %1").arg(s_Name));
            } else {
                print(QStringLiteral("No changes needed for: %1").arg(s_Name));
            }
        } catch (const std::exception& e) {
            print(QStringLiteral("Error syncing file: %1").arg(fun_ConsoleText(errorText(e))));
            b_AllApplied = false;
        }
    }
    // The removals below read and write on their own, after the entries' rows are durable.
    if (!u_Writes.met_End()) b_AllApplied = false;
    // A reply without a file list says nothing about what the server lacks.
    if (u_Reply.b_FilesListed) {
        if (met_RemoveRecordsServerLacks(*s_Folder, s_Mark, a_ServerIds, a_ServerPairs, i_LogMark) > 0)
            b_Changed = true;
        // A file that did not arrive keeps the mark where it was, so that the feed, or the next
        // session's snapshot, still sees its change as newer.
        if (!s_ServerTime.isEmpty() && b_AllApplied) u_SettingsRepo.met_SetLastSyncTimestamp(s_ServerTime);
    }
    met_EmptySyncQueue();
    u_InitialSyncDone.met_Set();
    print(QStringLiteral("Initial sync completed"));
    if (b_Changed) met_EmitUiRefresh();
    met_HandOverOwedWork();
}

// One snapshot entry as the steps below see it: where it goes, and what the pass knows of it.
struct RemoteSyncService::SnapshotStep {
    const SnapshotEntry& u_Entry;
    const QString& s_SyncFolder;
    const std::optional<QString>& s_LastSync;
    QString s_Name, s_Shown;
    const QString& s_Folder;
    QString s_Target;
    bool b_TargetExists = false;
    bool b_MarkStored = false;
};

bool RemoteSyncService::met_SyncFileFromServer(const SnapshotEntry& u_Entry, const QString& s_SyncFolder,
                                               const std::optional<QString>& s_LastSync) {
    const QString s_Name = u_Entry.name.value_or(QString());
    const auto s_Target = met_LocalPath(s_SyncFolder, u_Entry.file_path, s_Name);
    if (!s_Target) {
        print(QStringLiteral("Unsafe server path, skipping: %1/%2")
                  .arg(fun_ConsoleText(u_Entry.file_path), fun_ConsoleText(s_Name)));
        return false;
    }
    const SnapshotStep u_Step{u_Entry,
                              s_SyncFolder,
                              s_LastSync,
                              s_Name,
                              fun_ConsoleText(s_Name),
                              u_Entry.file_path,
                              *s_Target,
                              isFile(*s_Target),
                              met_ShouldPreserveMissingLocal(s_LastSync)};
    std::optional<FileMetadata> u_Linked = met_SnapshotRecordOf(u_Step);
    if (u_Linked && u_Linked->i_Id && met_SnapshotIdNamesAnotherFile(u_Step, *u_Linked)) u_Linked.reset();
    if (u_Linked && u_Linked->i_Id) return met_SnapshotLinkedEntry(u_Step, *u_Linked);
    return met_SnapshotUnlinkedEntry(u_Step);
}

std::optional<FileMetadata> RemoteSyncService::met_SnapshotRecordOf(const SnapshotStep& u_Step) {
    const SnapshotEntry& u_Entry = u_Step.u_Entry;
    // The record as the pass read it, when it shows the file in place: live, same name, folder and
    // hash, the file there. That outcome changes nothing; any other looks the record up afresh.
    std::optional<FileMetadata> u_Local;
    if (t_p_Known && u_Entry.file_id) {
        const auto it = t_p_Known->a_ByServerId.find(*u_Entry.file_id);
        const auto u_Live = it == t_p_Known->a_ByServerId.end() ? t_p_Known->a_Live.end()
                                                                : t_p_Known->a_Live.find(it->second);
        if (u_Live != t_p_Known->a_Live.end() && u_Step.b_TargetExists &&
            u_Live->second.s_Name.value_or(QString()) == u_Step.s_Name &&
            u_Live->second.s_RelativePath.value_or(QString()) == u_Step.s_Folder &&
            u_Live->second.s_Hash.value_or(QString()) == u_Entry.hash)
            u_Local = u_Live->second;
    }
    if (!u_Local && u_Entry.file_id) u_Local = u_FileRepo.met_GetByServerFileId(u_Entry.file_id);
    print(QStringLiteral("Checking %1: ServerID=%2, LocalFile found=%3")
              .arg(u_Step.s_Shown, idText(u_Entry.file_id), fun_BoolText(u_Local.has_value())));
    if (u_Local) {
        print(QStringLiteral("  LocalFile: ID=%1, Deleted=%2, Path exists=%3")
                  .arg(idText(u_Local->i_Id))
                  .arg(u_Local->b_Deleted)
                  .arg(fun_BoolText(u_Step.b_TargetExists)));
    }
    return u_Local;
}

bool RemoteSyncService::met_SnapshotServerNewer(const SnapshotStep& u_Step) {
    return met_IsServerChangeNewer(u_Step.u_Entry.last_modified, u_Step.s_LastSync);
}

bool RemoteSyncService::met_SnapshotDownload(const SnapshotStep& u_Step,
                                             std::optional<long long> i_RecordId) {
    const SnapshotEntry& u_Entry = u_Step.u_Entry;
    // The folders were looked at once for the whole pass; a link made since is seen here.
    if (fun_LeadsThroughLink(u_Step.s_SyncFolder, u_Step.s_Target)) {
        print(QStringLiteral("Unsafe server path, skipping: %1/%2")
                  .arg(fun_ConsoleText(u_Step.s_Folder), u_Step.s_Shown));
        return false;
    }
    return met_DownloadAndSave(u_Entry.file_id, u_Step.s_Target, u_Step.s_Name, u_Step.s_Folder, u_Entry.hash,
                               u_Entry.type, u_Entry.file_size, u_Entry.last_modified, i_RecordId);
}

// Shared by a deleted record and a missing local file, found either way.
std::optional<bool> RemoteSyncService::met_SnapshotDeletedOrMissing(const SnapshotStep& u_Step,
                                                                    long long i_Id, bool b_Deleted,
                                                                    bool b_FileThere,
                                                                    const QString& s_RecHash) {
    if (b_Deleted) {
        if (met_SnapshotServerNewer(u_Step)) {
            print(QStringLiteral("Restoring deleted file (server change is newer): %1").arg(u_Step.s_Shown));
            return met_SnapshotDownload(u_Step, i_Id);
        }
        print(QStringLiteral("Preserving local deletion (local change is newer): %1").arg(u_Step.s_Shown));
        return false;
    }
    if (b_FileThere) return std::nullopt;
    // A deletion made here never costs a version this device never had: one changed on the server
    // since this device last had the file comes down instead.
    const bool b_ServerHasOther = !s_RecHash.isEmpty() && s_RecHash != QLatin1String(C_s_PlaceholderHash) &&
                                  s_RecHash != u_Step.u_Entry.hash;
    if (u_Step.b_MarkStored && !(b_ServerHasOther && met_SnapshotServerNewer(u_Step))) {
        print(QStringLiteral("File missing locally - preserving local deletion: %1").arg(u_Step.s_Shown));
        return false;
    }
    print(QStringLiteral("Re-downloading missing file (server change is newer): %1").arg(u_Step.s_Shown));
    return met_SnapshotDownload(u_Step, i_Id);
}

bool RemoteSyncService::met_SnapshotIdNamesAnotherFile(const SnapshotStep& u_Step,
                                                       const FileMetadata& u_Linked) {
    // A server that lost its files hands their ids out again, to other files. An id that now names
    // another file with other content is not this record's any more: the record is unlinked and
    // kept (its file owes an upload again), and the entry is looked up by name and by content like
    // any other. A rename made here and not sent yet is no other file.
    const QString s_RecName = u_Linked.s_Name.value_or(QString());
    const QString s_RecFolder = u_Linked.s_RelativePath.value_or(QString());
    if ((s_RecName == u_Step.s_Name && s_RecFolder == u_Step.s_Folder) ||
        u_Linked.s_Hash.value_or(QString()) == u_Step.u_Entry.hash ||
        met_RenamedHereFrom(u_Linked, u_Step.s_Name, u_Step.s_Folder))
        return false;
    const auto s_RecPath = met_LocalPath(u_Step.s_SyncFolder, s_RecFolder, s_RecName);
    const bool b_Live = u_Linked.b_Deleted == 0;
    auto shown = [](const QString& s_In, const QString& s_Of) {
        return fun_ConsoleText(s_In.isEmpty() ? s_Of : s_In + QLatin1Char('/') + s_Of);
    };
    print(QStringLiteral("Server ID %1 now names another file (%2); unlinking local record %3: %4")
              .arg(idText(u_Step.u_Entry.file_id), shown(u_Step.s_Folder, u_Step.s_Name),
                   idText(u_Linked.i_Id), shown(s_RecFolder, s_RecName)));
    met_UnlinkAndBackUp(u_Linked, b_Live && s_RecPath && isFile(*s_RecPath));
    return true;
}

bool RemoteSyncService::met_SnapshotLinkedEntry(const SnapshotStep& u_Step, const FileMetadata& u_Local) {
    const long long i_Id = *u_Local.i_Id;
    const QString s_RecName = u_Local.s_Name.value_or(QString());
    const QString s_RecFolder = u_Local.s_RelativePath.value_or(QString());
    // Mostly the record names the entry's own path, already looked at above.
    const bool b_SamePath = s_RecName == u_Step.s_Name && s_RecFolder == u_Step.s_Folder;
    const auto s_RecPath = b_SamePath ? std::optional<QString>(u_Step.s_Target)
                                      : met_LocalPath(u_Step.s_SyncFolder, s_RecFolder, s_RecName);
    const bool b_RecFileThere = b_SamePath ? u_Step.b_TargetExists : s_RecPath && isFile(*s_RecPath);
    if (auto b = met_SnapshotDeletedOrMissing(u_Step, i_Id, u_Local.b_Deleted != 0, b_RecFileThere,
                                              u_Local.s_Hash.value_or(QString())))
        return *b;
    if (!b_SamePath) {
        if (met_SnapshotServerNewer(u_Step)) {
            print(QStringLiteral("Renaming/moving file (server change is newer): %1 -> %2")
                      .arg(fun_ConsoleText(s_RecName), u_Step.s_Shown));
            return met_RenameFromSnapshot(u_Local, u_Step.u_Entry, u_Step.s_Target, u_Step.s_SyncFolder,
                                          false);
        }
        print(QStringLiteral("Preserving local rename/move (local change is newer): %1")
                  .arg(fun_ConsoleText(s_RecName)));
        // Not sent yet (the program ended first): the rename goes to the server now.
        if (met_RenamedHereFrom(u_Local, u_Step.s_Name, u_Step.s_Folder)) a_QueueAfterCycle.insert(i_Id);
        return false;
    }
    if (u_Local.s_Hash.value_or(QString()) == u_Step.u_Entry.hash) return false;
    if (met_SnapshotServerNewer(u_Step)) {
        print(QStringLiteral("Updating file (server change is newer): %1").arg(u_Step.s_Shown));
        return met_SnapshotDownload(u_Step, i_Id);
    }
    print(QStringLiteral("Preserving local file (local change is newer): %1").arg(u_Step.s_Shown));
    return false;
}

bool RemoteSyncService::met_SnapshotUnlinkedEntry(const SnapshotStep& u_Step) {
    const SnapshotEntry& u_Entry = u_Step.u_Entry;
    if (const auto a_Row = u_FileRepo.met_GetByNameAndPath(u_Step.s_Name, u_Step.s_Folder)) {
        const long long i_Id = a_Row->at(FileMetadataColumn::C_i_Id).met_ToInt().value_or(0);
        const QString s_Hash = a_Row->at(FileMetadataColumn::C_i_Hash).met_ToText().value_or(QString());
        const bool b_Deleted = a_Row->at(FileMetadataColumn::C_i_Deleted).met_ToInt().value_or(0) != 0;
        u_FileRepo.met_SetServerFileId(i_Id, u_Entry.file_id);
        if (auto b = met_SnapshotDeletedOrMissing(u_Step, i_Id, b_Deleted, u_Step.b_TargetExists, s_Hash))
            return *b;
        if (s_Hash == u_Entry.hash) return false;
        if (met_SnapshotServerNewer(u_Step)) {
            print(QStringLiteral("Updating linked file (server change is newer): %1").arg(u_Step.s_Shown));
            return met_SnapshotDownload(u_Step, i_Id);
        }
        print(QStringLiteral("Preserving local file (local change is newer): %1").arg(u_Step.s_Shown));
        return false;
    }
    if (const auto u_ByHash = u_FileRepo.met_GetActiveByHash(u_Entry.hash, true);
        u_ByHash && u_ByHash->i_Id) {
        const QString s_RecName = fun_ConsoleText(u_ByHash->s_Name.value_or(QString()));
        if (!met_SnapshotServerNewer(u_Step)) {
            u_FileRepo.met_SetServerFileId(*u_ByHash->i_Id, u_Entry.file_id);
            print(QStringLiteral("Preserving local rename (local change is newer): %1 (linking server ID %2)")
                      .arg(s_RecName, idText(u_Entry.file_id)));
            // A rename made here and not sent yet goes to the server now.
            if (const auto u_Linked = u_FileRepo.met_GetById(*u_ByHash->i_Id);
                u_Linked && met_RenamedHereFrom(*u_Linked, u_Step.s_Name, u_Step.s_Folder))
                a_QueueAfterCycle.insert(*u_ByHash->i_Id);
            return false;
        }
        print(QStringLiteral("Detected rename by hash (server change is newer): %1 -> %2")
                  .arg(s_RecName, u_Step.s_Shown));
        return met_RenameFromSnapshot(*u_ByHash, u_Entry, u_Step.s_Target, u_Step.s_SyncFolder, true);
    }
    print(QStringLiteral("Downloading new file: %1").arg(u_Step.s_Shown));
    return met_SnapshotDownload(u_Step, std::nullopt);
}

bool RemoteSyncService::met_RenameFromSnapshot(const FileMetadata& u_Record, const SnapshotEntry& u_Entry,
                                               const QString& s_Target, const QString& s_SyncFolder,
                                               bool b_ByHash) {
    const long long i_Id = u_Record.i_Id.value_or(0);
    const QString s_OldName = u_Record.s_Name.value_or(QString());
    const QString s_OldFolder = u_Record.s_RelativePath.value_or(QString());
    const QString s_Name = u_Entry.name.value_or(QString());
    const auto s_OldPath = met_LocalPath(s_SyncFolder, s_OldFolder, s_OldName);
    const QString s_ErrorLine = b_ByHash ? QStringLiteral("Error renaming file by hash: %1")
                                         : QStringLiteral("Error renaming file: %1");
    if (!s_OldPath) {
        print(s_ErrorLine.arg(QStringLiteral("unsafe local path %1/%2")
                                  .arg(fun_ConsoleText(s_OldFolder), fun_ConsoleText(s_OldName))));
        return false;
    }
    // The folders were looked at once for the whole pass; a link made since is seen here.
    if (fun_LeadsThroughLink(s_SyncFolder, *s_OldPath)) {
        print(s_ErrorLine.arg(QStringLiteral("unsafe local path %1/%2")
                                  .arg(fun_ConsoleText(s_OldFolder), fun_ConsoleText(s_OldName))));
        return false;
    }
    if (fun_LeadsThroughLink(s_SyncFolder, s_Target)) {
        print(QStringLiteral("Unsafe server path, skipping: %1/%2")
                  .arg(fun_ConsoleText(u_Entry.file_path), fun_ConsoleText(s_Name)));
        return false;
    }
    met_AddIgnored(*s_OldPath);
    met_AddIgnored(s_Target);
    met_CancelPendingFor(i_Id, s_OldName, s_OldFolder);
    bool b_Done = false;
    try {
        makeParentFolder(s_Target);
        if (isFile(*s_OldPath)) moveNoReplace(*s_OldPath, s_Target);
        if (const auto a_Other = u_FileRepo.met_GetByNameAndPath(s_Name, u_Entry.file_path)) {
            const long long i_Other = a_Other->at(FileMetadataColumn::C_i_Id).met_ToInt().value_or(0);
            if (i_Other != i_Id) {
                print(QStringLiteral("Removing conflicting DB record (ID %1) to allow rename to %2")
                          .arg(i_Other)
                          .arg(fun_ConsoleText(s_Name)));
                u_FileRepo.met_Delete(i_Other);
            }
        }
        u_FileRepo.met_UpdateNameAndMetadata(i_Id, s_Name, u_Entry.file_path, u_Entry.hash,
                                             b_ByHash ? u_Entry.type : fun_TypeByLastDot(s_Name),
                                             u_Entry.file_size, u_Entry.last_modified, 0);
        if (b_ByHash) u_FileRepo.met_SetServerFileId(i_Id, u_Entry.file_id);
        u_LogRepo.met_Insert(i_Id, QStringLiteral("Restored"),
                             QStringLiteral("Renamed by remote sync: %1 -> %2").arg(s_OldName, s_Name));
        b_Done = true;
    } catch (const std::exception& e) {
        print(s_ErrorLine.arg(fun_ConsoleText(errorText(e))));
    }
    met_DelayedRemoveIgnoredPath(*s_OldPath);
    met_DelayedRemoveIgnoredPath(s_Target);
    return b_Done;
}

int RemoteSyncService::met_RemoveRecordsServerLacks(
    const QString& s_SyncFolder, const std::optional<QString>& s_LastSync,
    const std::set<long long>& a_ServerIds, const std::set<std::pair<QString, QString>>& a_ServerPairs,
    long long i_LogMark) {
    const bool b_FirstSync = !s_LastSync || s_LastSync->isEmpty();
    struct Removal {
        FileMetadata u_Record;
        std::optional<QString> s_Path;
        QString s_Line;
        bool b_FileThere = false;
    };
    // First what the rule would remove, then whether to remove it: a server that comes back
    // empty or replaced must not cost the folder its files.
    std::vector<Removal> a_Removals;
    int i_Synchronised = 0;
    for (FileMetadata& u_Record : u_FileRepo.met_GetAllActiveFiles()) {
        if (met_StopRequested()) return 0;
        const QString s_Name = u_Record.s_Name.value_or(QString());
        const QString s_Folder = u_Record.s_RelativePath.value_or(QString());
        const QString s_Shown = fun_ConsoleText(s_Name);
        // Worked out only for a record the server may lack: most are listed and need no path.
        std::optional<QString> s_Path;
        const bool b_Linked = u_Record.i_ServerFileId && *u_Record.i_ServerFileId != 0;
        QString s_Line;
        if (b_Linked) {
            ++i_Synchronised;
            if (a_ServerIds.count(*u_Record.i_ServerFileId)) continue;
            s_Path = met_LocalPath(s_SyncFolder, s_Folder, s_Name);
            s_Line = QStringLiteral("Deleting file removed from server (by ID): %1").arg(s_Shown);
        } else {
            if (b_FirstSync) continue;
            if (a_ServerPairs.count({s_Name, s_Folder})) {
                ++i_Synchronised;
                continue;
            }
            s_Path = met_LocalPath(s_SyncFolder, s_Folder, s_Name);
            const bool b_FileThere = s_Path && isFile(*s_Path);
            const QString s_Hash = u_Record.s_Hash.value_or(QString());
            if (s_Hash == QLatin1String(C_s_PlaceholderHash) && b_FileThere) {
                print(QStringLiteral("Preserving local pending upload (placeholder hash): %1").arg(s_Shown));
                continue;
            }
            // A file that never reached the server is its only copy.
            if (b_FileThere &&
                (s_Hash.isEmpty() ||
                 !u_LogRepo.met_ExistsRecent(u_Record.i_Id.value_or(0), QStringLiteral("Synchronized"),
                                             C_f_EverWindowSeconds))) {
                print(
                    QStringLiteral("Preserving local pending upload (never synchronized): %1").arg(s_Shown));
                continue;
            }
            ++i_Synchronised;
            s_Line = QStringLiteral("Deleting file not on server (by path): %1").arg(s_Shown);
        }
        // The list was taken before this file reached the server.
        if (u_LogRepo.met_GetLatestActionId(u_Record.i_Id.value_or(0), QStringLiteral("Synchronized"))
                .value_or(0) > i_LogMark) {
            print(QStringLiteral("Keeping file synchronized after the server's list was taken: %1")
                      .arg(s_Shown));
            continue;
        }
        const bool b_FileThere = s_Path && isFile(*s_Path);
        a_Removals.push_back(Removal{std::move(u_Record), std::move(s_Path), std::move(s_Line), b_FileThere});
    }

    const int i_WithFiles = static_cast<int>(
        std::count_if(a_Removals.begin(), a_Removals.end(), [](const Removal& r) { return r.b_FileThere; }));
    const bool b_MassRemoval = i_WithFiles > 0 && i_WithFiles > C_f_MassRemovalShare * i_Synchronised &&
                               (i_WithFiles >= C_i_MassRemovalMinimum || i_WithFiles == i_Synchronised);
    if (b_MassRemoval)
        print(QStringLiteral("The server no longer lists %1 of %2 synchronised files: removing none of them, "
                             "they are backed up again")
                  .arg(i_WithFiles)
                  .arg(i_Synchronised));

    int i_Changes = 0;
    for (const Removal& u_Removal : a_Removals) {
        if (met_StopRequested()) break;
        if (b_MassRemoval && u_Removal.b_FileThere) {
            try {
                met_UnlinkAndBackUp(u_Removal.u_Record, true);
            } catch (const std::exception& e) {
                print(QStringLiteral("Error syncing file: %1").arg(fun_ConsoleText(errorText(e))));
            }
            continue;
        }
        print(u_Removal.s_Line);
        // The folders were looked at once for the whole pass; a link made since is seen here.
        if (!u_Removal.s_Path || fun_LeadsThroughLink(s_SyncFolder, *u_Removal.s_Path)) {
            print(QStringLiteral("Error deleting file %1/%2: unsafe path")
                      .arg(fun_ConsoleText(u_Removal.u_Record.s_RelativePath.value_or(QString())),
                           fun_ConsoleText(u_Removal.u_Record.s_Name.value_or(QString()))));
            continue;
        }
        if (met_RemoveRecord(u_Removal.u_Record, *u_Removal.s_Path)) ++i_Changes;
    }
    return i_Changes;
}

void RemoteSyncService::met_UnlinkAndBackUp(const FileMetadata& u_Record, bool b_FileThere) {
    const long long i_Id = u_Record.i_Id.value_or(0);
    u_FileRepo.met_SetServerFileId(i_Id, std::nullopt);
    // Nothing of what this device sent of it is known to be on the server any more.
    if (const auto u_Sync = met_HostSyncService()) u_Sync->met_ForgetSentHash(i_Id);
    // The placeholder hash marks a file owed its first upload: kept by the removal rule,
    // sent by the next folder pass and by the pass after a login.
    if (b_FileThere)
        u_FileRepo.met_Update(i_Id, QString::fromLatin1(C_s_PlaceholderHash), u_Record.s_Type,
                              u_Record.i_SizeBytes, u_Record.d_LastModified, 0);
}

bool RemoteSyncService::met_RemoveRecord(const FileMetadata& u_Record, const QString& s_Path) {
    const long long i_Id = u_Record.i_Id.value_or(0);
    met_CancelPendingFor(i_Id, u_Record.s_Name, u_Record.s_RelativePath);
    met_AddIgnored(s_Path);
    bool b_Done = false;
    try {
        if (isFile(s_Path)) {
            if (const auto s_InTrash = discardLocalFile(s_Path))
                print(QStringLiteral("Moved to the trash: %1 -> %2")
                          .arg(fun_ConsoleText(s_Path), fun_ConsoleText(*s_InTrash)));
        }
        u_FileRepo.met_SetDeleted(i_Id);
        u_LogRepo.met_Insert(i_Id, QStringLiteral("Restored"), QStringLiteral("Deleted by remote sync"));
        b_Done = true;
    } catch (const std::exception& e) {
        print(QStringLiteral("Error deleting file %1: %2").arg(s_Path, fun_ConsoleText(errorText(e))));
    }
    met_DelayedRemoveIgnoredPath(s_Path);
    return b_Done;
}

void RemoteSyncService::met_EmptySyncQueue() {
    try {
        const auto u_Sync = met_HostSyncService();
        if (!u_Sync) return;
        std::size_t i_Count = 0;
        {
            std::lock_guard<std::mutex> u_Lock(u_Sync->u_SyncLock);
            i_Count = u_Sync->a_PendingFileIds.met_Size();
            u_Sync->a_PendingFileIds.met_Clear();
        }
        if (i_Count > 0)
            print(QStringLiteral("Cleared %1 stale pending sync tasks after initial sync").arg(i_Count));
    } catch (const std::exception& e) {
        print(QStringLiteral("Error clearing sync queue: %1").arg(errorText(e)));
    }
}

// --- tests of time and state ---------------------------------------------------------------

bool RemoteSyncService::met_IsServerChangeNewer(const std::optional<QString>& s_ServerTime,
                                                const std::optional<QString>& s_LastSync) {
    const QString s_Server = s_ServerTime ? fun_ConsoleText(*s_ServerTime) : QStringLiteral("None");
    const QString s_Mark = s_LastSync ? fun_ConsoleText(*s_LastSync) : QStringLiteral("None");
    print(QStringLiteral("Comparing timestamps: Server=%1, LastSync=%2").arg(s_Server, s_Mark));
    const QString s_Arrow = QStringLiteral("  \u2192 ");
    if (!s_LastSync || s_LastSync->isEmpty()) {
        print(s_Arrow + QStringLiteral("Server wins (first sync)"));
        return true;
    }
    if (!s_ServerTime || s_ServerTime->isEmpty()) {
        print(s_Arrow + QStringLiteral("Server wins (no server timestamp)"));
        return true;
    }
    auto parse = [](const QString& s_Text) -> std::optional<NaiveDateTime> {
        for (const char* s_Format : {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S"})
            if (auto d = fun_ParseFormat(s_Text, QLatin1String(s_Format))) return d;
        return std::nullopt;
    };
    const auto d_Server = parse(*s_ServerTime);
    const auto d_Mark = parse(*s_LastSync);
    if (!d_Server || !d_Mark) {
        print(s_Arrow +
              QStringLiteral("Server wins (parse failed: Server=%1, LastSync=%2)").arg(s_Server, s_Mark));
        return true;
    }
    const QString s_S = fun_FormatStored(*d_Server), s_L = fun_FormatStored(*d_Mark);
    if (*d_Server > *d_Mark) {
        print(s_Arrow + QStringLiteral("Server wins (Server %1 > LastSync %2)").arg(s_S, s_L));
        return true;
    }
    print(s_Arrow + QStringLiteral("Local wins (Server %1 <= LastSync %2)").arg(s_S, s_L));
    return false;
}

bool RemoteSyncService::met_ShouldPreserveMissingLocal(const std::optional<QString>& s_LastSync) {
    return s_LastSync && !s_LastSync->isEmpty();
}

// --- the local-to-server side and the ignore set --------------------------------------------

bool RemoteSyncService::met_CancelPendingFor(std::optional<long long> i_FileId,
                                             const std::optional<QString>& s_Name,
                                             const std::optional<QString>& s_RelativePath) {
    try {
        const auto u_Sync = met_HostSyncService();
        if (!u_Sync) return false;
        if (i_FileId && *i_FileId != 0) return u_Sync->met_CancelQueuedByFileId(*i_FileId);
        if (s_Name) return u_Sync->met_CancelQueuedByPath(s_RelativePath.value_or(QString()), *s_Name);
        return false;
    } catch (const std::exception& e) {
        print(QStringLiteral("Error cancelling pending sync: %1").arg(errorText(e)));
        return false;
    }
}

// The watcher gets a path back only once the rows written for it are durable: before, its own
// look at the records would find them as they were.
void RemoteSyncService::met_DelayedRemoveIgnoredPath(const QString& s_Path) {
    auto u_Handler = met_Handler();
    if (!u_Handler) return;
    met_AfterRowsDurable([this, u_Handler = std::move(u_Handler), s_Path]() mutable {
        u_Releaser.met_ReleaseAfterDelay(std::move(u_Handler), s_Path);
    });
}

void RemoteSyncService::met_DelayedRemoveIgnoredPathAfterStable(const QString& s_Path,
                                                                const std::optional<QString>& s_WrittenMd5) {
    auto u_Handler = met_Handler();
    if (!u_Handler) return;
    // A save that the ignore set hid reaches the sync service as any recorded change does.
    std::weak_ptr<FilesChangedSignal> u_Hub;
    {
        std::lock_guard<std::mutex> u_Lock(u_HostLock);
        u_Hub = u_FilesChangedSignal;
    }
    // What was written is taken now, so that a save made before the rows' commit still counts.
    const bool b_Noted = s_WrittenMd5 && u_Releaser.met_NoteWritten(s_Path, *s_WrittenMd5);
    met_AfterRowsDurable(
        [this, u_Handler = std::move(u_Handler), s_Path, s_WrittenMd5, b_Noted, u_Hub]() mutable {
            u_Releaser.met_ReleaseAfterStable(
                std::move(u_Handler), s_Path, b_Noted ? s_WrittenMd5 : std::nullopt,
                [u_Hub] {
                    if (auto u_Signal = u_Hub.lock()) emit u_Signal->filesChanged();
                },
                b_Noted);
        });
}
