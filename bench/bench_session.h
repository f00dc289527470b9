#pragma once

// One signed-in headless session for the benchmarks: a temporary home with the database,
// a folder, the fake server with the account "bench", the sync service at the program's
// own intervals and the real folder watcher feeding it.

#include <QDir>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/files_changed_signal.h"
#include "core/watcher_manager.h"
#include "services/auth.h"
#include "services/sync.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

namespace bench {

class Session {
public:
    Session() {
        s_Db = u_Home.met_CreateDatabase();
        s_Root = QDir(u_Folder.met_Path()).absolutePath();
        u_Server.met_Start();
        u_Server.met_AddAccount("bench", "bench");
        test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()), s_Root);
    }
    ~Session() { met_Stop(); }

    // False when the login fails. Returns once the watcher observes the folder.
    bool met_Start() {
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        auto u_Auth = std::make_shared<AuthService>(u_Options);
        if (!u_Auth->met_Authenticate(QStringLiteral("bench"), QStringLiteral("bench")).success) return false;
        u_Hub = fun_MakeFilesChangedSignal();
        // The program's own intervals: every upload waits for its file to hold still.
        u_Sync = SyncService::met_Create(u_Auth);
        u_Sync->met_ConnectToSignal(u_Hub);
        u_Watcher = std::make_unique<FileWatcherManager>(s_Db, s_Root, u_Sync, u_Hub);
        u_Watcher->met_Start();
        while (!(u_Watcher->u_Observer && u_Watcher->u_Observer->is_running()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }
    // Once; a later call does nothing.
    void met_Stop() {
        if (u_Watcher) u_Watcher->met_Stop();
        u_Watcher.reset();
        if (!u_Sync) return;
        u_Sync->met_CancelAllSynchronizations();
        u_Sync->met_StopPauseWatcher();
        u_Sync.reset();
    }

    test_support::TempHome u_Home;
    test_support::TempDir u_Folder;
    fake_quorvel::FakeQuorvelServer u_Server;
    QString s_Db, s_Root;
    std::shared_ptr<FilesChangedSignal> u_Hub;
    std::shared_ptr<SyncService> u_Sync;
    std::unique_ptr<FileWatcherManager> u_Watcher;
};

}  // namespace bench
