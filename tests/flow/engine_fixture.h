#pragma once

// A headless session: a fake server with one account, a real folder, a real
// database, a logged-in session, the sync service with short intervals and the
// real folder watcher feeding it through the hub.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/files_changed_signal.h"
#include "core/watcher_manager.h"
#include "services/auth.h"
#include "services/pause_manager.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

namespace flow {

// Holds a lock on the database as another program would, until released: by default the
// write lock, which every reader and writer waits for.
class HeldDatabase {
public:
    explicit HeldDatabase(const QString& s_Db, const char* s_Begin = "BEGIN EXCLUSIVE") {
        sqlite3_open(s_Db.toUtf8().constData(), &p_Db);
        sqlite3_exec(p_Db, s_Begin, nullptr, nullptr, nullptr);
    }
    ~HeldDatabase() { met_Release(); }
    HeldDatabase(const HeldDatabase&) = delete;
    HeldDatabase& operator=(const HeldDatabase&) = delete;
    void met_Execute(const std::string& s_Sql) {
        sqlite3_exec(p_Db, s_Sql.c_str(), nullptr, nullptr, nullptr);
    }
    void met_Release() {
        if (!p_Db) return;
        sqlite3_exec(p_Db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(p_Db);
        p_Db = nullptr;
    }

private:
    sqlite3* p_Db = nullptr;
};

// Short intervals; the logic is the program's.
inline SyncTiming fastTiming() {
    SyncTiming u_Timing;
    u_Timing.f_StableCheckInterval = 0.05;
    u_Timing.f_StableTimeout = 3.0;
    u_Timing.f_DeferredRetryBaseDelay = 0.2;
    u_Timing.f_StatRetryInitial = 0.02;
    u_Timing.f_ReadRetryInitial = 0.02;
    u_Timing.f_HashRetryInitial = 0.02;
    u_Timing.f_UploadRetryInitial = 0.05;
    return u_Timing;
}

using test_support::fun_WaitFor;

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        s_Db = u_Home.met_CreateDatabase();
        s_Root = chooseRoot();
        u_Server.met_Start();
        u_Server.met_AddAccount("alice", "secret");
        test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()), s_Root);
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        u_Auth = std::make_shared<AuthService>(u_Options);
        ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
        u_Hub = fun_MakeFilesChangedSignal();
        QObject::connect(u_Hub.get(), &FilesChangedSignal::sessionExpired, [this](const QString& s_Text) {
            std::lock_guard<std::mutex> u_Lock(u_ExpiredLock);
            a_Expired.push_back(s_Text);
        });
        u_Sync = SyncService::met_Create(u_Auth, timing());
        u_Sync->met_ConnectToSignal(u_Hub);
    }

    void TearDown() override {
        if (u_Watcher) u_Watcher->met_Stop();
        u_Sync->met_CancelAllSynchronizations();
        u_Sync->met_StopPauseWatcher();
        // Let a run still inside an operation reach its end before the folder goes.
        fun_WaitFor([this] { return !u_Sync->b_SyncInProgress.load(); }, std::chrono::seconds(5));
    }

    // The sync service's intervals; a fixture may choose others.
    virtual SyncTiming timing() { return fastTiming(); }
    // The synchronised folder; a fixture may choose another one.
    virtual QString chooseRoot() { return QDir(u_Folder.met_Path()).absolutePath(); }

    void startWatcher() {
        u_Watcher = std::make_unique<FileWatcherManager>(s_Db, s_Root, u_Sync, u_Hub);
        u_Watcher->u_WatcherTiming = u_WatcherTiming;
        u_Watcher->met_Start();
        ASSERT_TRUE(
            fun_WaitFor([this] { return u_Watcher->u_Observer && u_Watcher->u_Observer->is_running(); }));
    }

    QString path(const QString& s_Relative) const { return s_Root + QLatin1Char('/') + s_Relative; }
    void write(const QString& s_Relative, const QByteArray& a_Bytes) {
        test_support::fun_WriteFile(path(s_Relative), a_Bytes);
    }

    std::optional<fake_quorvel::FileView> serverFile(const std::string& s_Name,
                                                     const std::string& s_Folder = "") {
        return u_Server.met_GetFile("alice", s_Name, s_Folder);
    }
    std::optional<long long> recordId(const QString& s_Name, const QString& s_Folder = QString()) {
        const auto a_Row = u_Sync->u_FileRepo.met_GetByNameAndPath(s_Name, s_Folder);
        if (!a_Row) return std::nullopt;
        return a_Row->at(0).met_ToInt();
    }
    int logRows(long long i_Id, const QString& s_Action,
                const std::optional<QString>& s_Message = std::nullopt) {
        return test_support::fun_LogRowCount(s_Db, i_Id, s_Action, s_Message);
    }
    size_t requests(const std::string& s_Path) { return u_Server.met_RequestsTo(s_Path).size(); }
    // Runs one sync run on this thread and waits for nothing else.
    void runOnce() { u_Sync->met_SyncWorker(); }
    bool idle() {
        const SyncStatus u_Status = u_Sync->met_GetSyncStatus();
        return !u_Status.is_active;
    }
    // Puts a file in the folder and waits until the server has it and the engine is idle.
    long long uploaded(const QString& s_Relative, const QByteArray& a_Bytes) {
        write(s_Relative, a_Bytes);
        const QString s_Name = s_Relative.section('/', -1);
        const QString s_Folder = s_Relative.contains('/') ? s_Relative.section('/', 0, -2) : QString();
        EXPECT_TRUE(fun_WaitFor(
            [&] { return serverFile(s_Name.toStdString(), s_Folder.toStdString()).has_value() && idle(); }));
        return recordId(s_Name, s_Folder).value_or(-1);
    }
    // Puts docs/m.txt on the server, pauses it for 10 minutes and moves it to archive/ meanwhile.
    long long movedWhilePaused(PauseManager& u_Pause) {
        QDir().mkpath(path("archive"));
        startWatcher();
        const long long i_Id = uploaded("docs/m.txt", "content");
        EXPECT_TRUE(u_Pause.met_SetPause(i_Id, fun_FormatStored(fun_NowLocal().met_AddSeconds(600)), 10));
        EXPECT_TRUE(QFile::rename(path("docs/m.txt"), path("archive/m.txt")));
        EXPECT_TRUE(
            fun_WaitFor([&] { return u_Sync->u_FileRepo.met_GetById(i_Id)->b_ChangedDuringPause == 1; }));
        return i_Id;
    }
    std::vector<QString> expired() {
        std::lock_guard<std::mutex> u_Lock(u_ExpiredLock);
        return a_Expired;
    }

    test_support::TempHome u_Home;
    test_support::TempDir u_Folder;
    QString s_Db, s_Root;
    fake_quorvel::FakeQuorvelServer u_Server;
    std::shared_ptr<AuthService> u_Auth;
    std::shared_ptr<FilesChangedSignal> u_Hub;
    std::shared_ptr<SyncService> u_Sync;
    std::unique_ptr<FileWatcherManager> u_Watcher;
    WatcherTiming u_WatcherTiming;
    std::mutex u_ExpiredLock;
    std::vector<QString> a_Expired;
};

}  // namespace flow
