// 1 000 small files dropped into the watched folder at once, until every one is on the
// (fake, loopback) server: the watcher, the queue, the runs and the uploads together.
// Prints files per second and the whole time.
//
//   sync_bench [--files N]

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/files_changed_signal.h"
#include "core/watcher_manager.h"
#include "services/auth.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
    int i_Files = 1000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--files") == 0) i_Files = std::atoi(argv[i + 1]);

    test_support::TempHome u_Home;
    const QString s_Db = u_Home.met_CreateDatabase();
    test_support::TempDir u_Folder;
    const QString s_Root = QDir(u_Folder.met_Path()).absolutePath();
    fake_quorvel::FakeQuorvelServer u_Server;
    u_Server.met_Start();
    u_Server.met_AddAccount("bench", "bench");
    test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()), s_Root);

    double d_Elapsed = 0;
    size_t i_OnServer = 0;
    {
        test_support::SilenceStdout u_Quiet;
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        auto u_Auth = std::make_shared<AuthService>(u_Options);
        if (!u_Auth->met_Authenticate("bench", "bench").success) return 2;
        auto u_Hub = fun_MakeFilesChangedSignal();
        // The program's own intervals: every upload waits for its file to hold still.
        auto u_Sync = SyncService::met_Create(u_Auth);
        u_Sync->met_ConnectToSignal(u_Hub);
        FileWatcherManager u_Watcher(s_Db, s_Root, u_Sync, u_Hub);
        u_Watcher.met_Start();
        while (!(u_Watcher.u_Observer && u_Watcher.u_Observer->is_running()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        const auto d_Start = std::chrono::steady_clock::now();
        for (int i = 0; i < i_Files; ++i) {
            QFile u_File(s_Root + QStringLiteral("/small_%1.txt").arg(i, 4, 10, QLatin1Char('0')));
            u_File.open(QIODevice::WriteOnly);
            u_File.write(QByteArray::number(i).repeated(16));
        }
        const auto d_Limit = d_Start + std::chrono::minutes(30);
        while (std::chrono::steady_clock::now() < d_Limit) {
            i_OnServer = u_Server.met_ListFiles("bench").size();
            if (static_cast<int>(i_OnServer) >= i_Files) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        d_Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
        u_Watcher.met_Stop();
        u_Sync->met_CancelAllSynchronizations();
        u_Sync->met_StopPauseWatcher();
    }
    std::printf("files on the server: %zu of %d\n", i_OnServer, i_Files);
    std::printf("whole time:          %.1f s\n", d_Elapsed);
    std::printf("files per second:    %.1f\n", d_Elapsed > 0 ? i_OnServer / d_Elapsed : 0.0);
    return static_cast<int>(i_OnServer) == i_Files ? 0 : 1;
}
