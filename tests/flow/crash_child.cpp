// The child of crash_group_test: does one step of the engine on the test's database and
// folder, then dies without any clean-up.
//   crash_child watcher DB ROOT        records a created event for each file of ROOT through
//                                       one group of the watcher, then kills itself before the
//                                       group's commit
//   crash_child upload DB IP_URL       logs in as alice, says so and waits for a line on its input,
//                                       then uploads every live record; the test kills it while the
//                                       rows of an upload are being committed
//   crash_child download DB IP_URL     logs in as alice, says so and waits for a line on its input,
//                                       then runs the poller's session-start pass over the server's
//                                       files; the test kills it while a download waits at the
//                                       server, the rows of the earlier ones not yet durable

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/fs_watcher.h"
#include "services/auth.h"
#include "services/remote_sync.h"
#include "services/sync.h"
#include "storage/connection.h"

namespace {

// Signs in as the test's user, says so, and waits for the test's go (a byte on stdin); null when
// the login or the wait failed.
std::shared_ptr<AuthService> logInAndWait(const char* s_IpLookupUrl) {
    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = QString::fromUtf8(s_IpLookupUrl);
    auto u_Auth = std::make_shared<AuthService>(u_Options);
    if (!u_Auth->met_Authenticate(QStringLiteral("alice"), QStringLiteral("secret")).success) return nullptr;
    std::printf("LOGGED IN\n");
    std::fflush(stdout);
    char c = 0;
    if (read(0, &c, 1) != 1) return nullptr;
    return u_Auth;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string s_Mode = argv[1];
    const QString s_Db = QString::fromUtf8(argv[2]);
    if (s_Mode == "watcher") {
        const QString s_Root = QString::fromUtf8(argv[3]);
        WatcherTiming u_Timing;
        u_Timing.i_BusyTimeoutMs = 50;  // a group commit the test holds off fails at once
        FileSystemWatchHandler u_Handler(s_Db, nullptr, u_Timing);
        u_Handler.base_folder = s_Root;
        u_Handler.b_GroupEvents = true;
        int i_Recorded = 0;
        QDirIterator u_It(s_Root, QDir::Files, QDirIterator::Subdirectories);
        while (u_It.hasNext())
            if (u_Handler.met_OnCreated(WatchEvent{u_It.next(), QString(), false})) ++i_Recorded;
        std::printf("RECORDED %d\n", i_Recorded);
        std::fflush(stdout);
        raise(SIGKILL);
    }
    if (s_Mode == "download") {
        const auto u_Auth = logInAndWait(argv[3]);
        if (!u_Auth) return 3;
        RemoteSyncTiming u_Timing;
        u_Timing.i_BusyTimeoutMs = 50;  // a group commit the test holds off fails at once
        auto u_Remote = RemoteSyncService::met_Create(u_Auth, u_Timing);
        u_Remote->met_PollOnce();
        std::printf("POLL ENDED\n");
        std::fflush(stdout);
        _exit(0);
    }
    if (s_Mode == "upload") {
        const auto u_Auth = logInAndWait(argv[3]);
        if (!u_Auth) return 3;
        SyncTiming u_Timing;
        u_Timing.f_StableCheckInterval = 0.05;
        auto u_Sync = SyncService::met_Create(u_Auth, u_Timing);
        std::vector<long long> a_Ids;
        {
            Connection u_Conn(s_Db);
            for (const auto& a_Row :
                 u_Conn.met_Query(QStringLiteral("SELECT i_Id FROM tbl_FileMetadata WHERE b_Deleted = 0")))
                a_Ids.push_back(a_Row[0].met_ToInt().value_or(0));
        }
        u_Sync->met_AddFilesToSyncQueue(a_Ids);
        u_Sync->met_SyncWorker();
        std::printf("RUN ENDED\n");
        std::fflush(stdout);
        _exit(0);
    }
    return 2;
}
