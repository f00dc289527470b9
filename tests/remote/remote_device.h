#pragma once

// One device of a headless session with both directions wired: its own HOME (so its
// own database), folder, login and engine session (sync service, folder watcher and
// remote poller). Used by the tests and the benchmark.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/files_changed_signal.h"
#include "services/auth.h"
#include "services/engine_session.h"
#include "services/post_login.h"
#include "services/remote_sync.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

namespace remote_test {

using test_support::fun_WaitFor;

// One device: its own HOME (so its own database), folder, login and engine.
struct Device {
    Device(fake_quorvel::FakeQuorvelServer& u_Server, SyncTiming u_SyncTiming,
           RemoteSyncTiming u_RemoteTiming, const std::string& s_User = "alice",
           const std::string& s_Password = "secret", WatcherTiming u_WatcherTiming = {})
        : p_Server(&u_Server),
          u_SyncTiming(u_SyncTiming),
          u_RemoteTiming(u_RemoteTiming),
          u_WatcherTiming(u_WatcherTiming),
          s_User(s_User),
          s_Password(s_Password) {
        s_Db = u_Home.met_CreateDatabase();
        s_Root = QDir(u_Folder.met_Path()).absolutePath();
        test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()), s_Root);
        open();
    }
    ~Device() { close(); }
    // The program ends and starts again on the same database and folder: a new login and engine,
    // whose poller's first pass is the session-start snapshot, then the pass after a login.
    void restart() {
        close();
        open();
        if (!startWatcher()) throw std::runtime_error("the watcher did not start again");
        u_Remote->met_Start();
        if (!u_Remote->met_WaitForInitialSync(20)) throw std::runtime_error("no snapshot after the restart");
        if (!fun_PerformOfflineReconciliation(u_Hub, u_Sync).success)
            throw std::runtime_error("the pass after the login failed");
    }
    // Starts the folder watcher, whose handler the session hands to the poller; false when it did not start.
    bool startWatcher() {
        u_Session->met_StartFsWatcher(s_Db, s_Root);
        return fun_WaitFor([this] { return u_Session->met_IsWatching(); });
    }
    QString path(const QString& s_Relative) const { return s_Root + QLatin1Char('/') + s_Relative; }
    void write(const QString& s_Relative, const QByteArray& a_Bytes) const {
        test_support::fun_WriteFile(path(s_Relative), a_Bytes);
    }
    QByteArray read(const QString& s_Relative) const {
        QFile u_File(path(s_Relative));
        if (!u_File.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
        return u_File.readAll();
    }
    bool exists(const QString& s_Relative) const { return QFile::exists(path(s_Relative)); }
    std::optional<FileMetadata> record(const QString& s_Name, const QString& s_Folder = QString()) const {
        const auto a_Row = u_Sync->u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder);
        if (!a_Row) return std::nullopt;
        return u_Sync->u_FileRepo.met_GetById(*a_Row->at(0).met_ToInt());
    }
    int logRows(long long i_Id, const QString& s_Action, const QString& s_Message) const {
        return test_support::fun_LogRowCount(s_Db, i_Id, s_Action, s_Message);
    }
    std::optional<QString> mark() const { return u_Remote->u_SettingsRepo.met_GetLastSyncTimestamp(); }
    bool idle() const { return !u_Sync->met_GetSyncStatus().is_active; }
    std::vector<QString> expired() {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        return a_Expired;
    }

    fake_quorvel::FakeQuorvelServer* p_Server;
    SyncTiming u_SyncTiming;
    RemoteSyncTiming u_RemoteTiming;
    WatcherTiming u_WatcherTiming;
    std::string s_User, s_Password;
    test_support::TempHome u_Home;
    test_support::TempDir u_Folder;
    QString s_Db, s_Root;
    std::shared_ptr<AuthService> u_Auth;
    std::shared_ptr<EngineSession> u_Session;
    std::shared_ptr<FilesChangedSignal> u_Hub;
    std::shared_ptr<SyncService> u_Sync;
    std::shared_ptr<RemoteSyncService> u_Remote;
    std::mutex u_Mutex;
    std::vector<QString> a_Expired;
    std::atomic<int> i_Refreshes{0};

private:
    void open() {
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = QString::fromStdString(p_Server->met_IpLookupUrl());
        u_Auth = std::make_shared<AuthService>(u_Options);
        if (!u_Auth->met_Authenticate(QString::fromStdString(s_User), QString::fromStdString(s_Password))
                 .success)
            throw std::runtime_error("login refused");
        EngineSessionTiming u_Timing;
        u_Timing.u_Sync = u_SyncTiming;
        u_Timing.u_Remote = u_RemoteTiming;
        u_Timing.u_Watcher = u_WatcherTiming;
        u_Session = EngineSession::met_Create(u_Auth, u_Timing);
        u_Hub = u_Session->met_GetFilesChangedSignal();
        QObject::connect(u_Hub.get(), &FilesChangedSignal::sessionExpired, [this](const QString& s_Text) {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            a_Expired.push_back(s_Text);
        });
        QObject::connect(u_Hub.get(), &FilesChangedSignal::uiRefresh, [this] { ++i_Refreshes; });
        u_Session->met_CreateServices();
        u_Sync = u_Session->met_GetSyncService();
        u_Remote = u_Session->met_GetRemoteSyncService();
    }
    void close() {
        if (u_Session) {  // a test may have let the session go already
            u_Session->met_StopForSessionEnd(true);
            u_Session->met_ForgetStopped(false);
            u_Session->met_Close();
        }
        fun_WaitFor([this] { return !u_Sync->b_SyncInProgress.load(); }, std::chrono::seconds(5));
        // A cycle still in hand finishes before the folder goes.
        std::lock_guard<std::mutex> u_Cycle(u_Remote->u_SyncLock);
    }
};

}  // namespace remote_test
