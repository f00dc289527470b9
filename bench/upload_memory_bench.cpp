// Resident memory of the client while a large folder uploads: the first folder comparison
// records every file, then one run uploads them all to the fake server, which runs in a
// child process so that its own records of files and requests stay out of the figure.
// Prints the resident memory after the comparison and at every tenth of the uploads, then the
// upload rate beside curl posting as many files to a fresh server (bench/curl_posting.h).
// With --session the whole engine of a signed-in session runs (the folder watcher, the poller
// with the server echoing the uploads, the hub) at the program's own intervals, and the
// comparison is the one after the login, which queues the files. The change feed is then read
// before the uploads at most once a second, and by the poller's own cycle every 30 s.
//
//   upload_memory_bench [--files N] [--session] [--log FILE]   (default 50 000 files; --log: every
//                                                              console line, with its time, to FILE)

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/files_changed_signal.h"
#include "core/offline_reconciler.h"
#include "curl_posting.h"
#include "services/auth.h"
#include "services/engine_session.h"
#include "services/post_login.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "utils/console.h"
#include "utils/heap_arenas.h"

namespace {

// What the heap holds in live allocations, all arenas together.
long heapKb() {
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

long rssKb() {
    std::ifstream u_In("/proc/self/status");
    std::string s_Line;
    while (std::getline(u_In, s_Line))
        if (s_Line.rfind("VmRSS:", 0) == 0) return std::atol(s_Line.c_str() + 6);
    return 0;
}

// The child: the server until its standard input closes. Its port, address-lookup URL and a
// token of the account go to the pipe.
[[noreturn]] void runServer(int i_Out, int i_In) {
    fake_quorvel::FakeQuorvelServer u_Server;
    u_Server.met_SetKeepContent(false);
    u_Server.met_SetRecordedBodyLimit(0);
    u_Server.met_AddAccount("bench", "bench", fake_quorvel::AccountOptions{"", "user", 1ull << 40});
    u_Server.met_Start();
    const std::string s_Line = u_Server.met_BaseUrl() + " " + u_Server.met_IpLookupUrl() + " " +
                               u_Server.met_IssueToken("bench") + "\n";
    [[maybe_unused]] ssize_t i_Written = write(i_Out, s_Line.data(), s_Line.size());
    close(i_Out);
    char c;
    // The requests it records are dropped now and then: only the client is measured.
    std::thread u_Trim([&u_Server] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            u_Server.met_ClearRequests();
        }
    });
    u_Trim.detach();
    while (read(i_In, &c, 1) > 0) {
    }
    u_Server.met_Stop();
    std::_Exit(0);
}

// The server in a child process of its own, started afresh for each measurement.
struct ServerChild {
    pid_t i_Pid = -1;
    int i_Down = -1;
    std::string s_BaseUrl, s_IpUrl, s_Token;

    bool met_Start() {
        int a_Up[2], a_Down[2];
        if (pipe(a_Up) != 0 || pipe(a_Down) != 0) return false;
        i_Pid = fork();
        if (i_Pid == 0) {
            close(a_Up[0]);
            close(a_Down[1]);
            runServer(a_Up[1], a_Down[0]);
        }
        close(a_Up[1]);
        close(a_Down[0]);
        i_Down = a_Down[1];
        std::string s_Hello;
        for (char c; read(a_Up[0], &c, 1) == 1 && c != '\n';) s_Hello += c;
        close(a_Up[0]);
        const auto i_First = s_Hello.find(' ');
        const auto i_Second = i_First == std::string::npos ? i_First : s_Hello.find(' ', i_First + 1);
        if (i_Second == std::string::npos) return false;
        s_BaseUrl = s_Hello.substr(0, i_First);
        s_IpUrl = s_Hello.substr(i_First + 1, i_Second - i_First - 1);
        s_Token = s_Hello.substr(i_Second + 1);
        return true;
    }
    void met_Stop() {
        if (i_Pid <= 0) return;
        close(i_Down);
        waitpid(i_Pid, nullptr, 0);
        i_Pid = -1;
    }
    ~ServerChild() { met_Stop(); }
};

}  // namespace

int main(int argc, char** argv) {
    fun_ShareOneHeapArena();  // as the program does
    int i_Files = 50000;
    bool b_Session = false;
    const char* s_LogPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) s_LogPath = argv[i + 1];
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) i_Files = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--session") == 0) b_Session = true;
    }

    ServerChild u_Child;
    if (!u_Child.met_Start()) return 2;
    const QString s_BaseUrl = QString::fromStdString(u_Child.s_BaseUrl);
    const QString s_IpUrl = QString::fromStdString(u_Child.s_IpUrl);

    int i_Status = 1;
    double d_Uploads = 0;  // seconds until the last tenth of the uploads was seen
    {
        test_support::TempHome u_Home;
        const QString s_Db = u_Home.met_CreateDatabase();
        test_support::TempDir u_Folder;
        const QString s_Root = QDir(u_Folder.met_Path()).absolutePath();
        test_support::fun_WriteSettingsRow(s_Db, s_BaseUrl, s_Root);
        for (int i = 0; i < i_Files; ++i) {
            const QString s_Sub = QStringLiteral("d%1").arg(i % 100);
            if (i < 100) QDir().mkpath(s_Root + QLatin1Char('/') + s_Sub);
            QFile u_File(s_Root + QLatin1Char('/') + s_Sub +
                         QStringLiteral("/file_%1.txt").arg(i, 5, 10, QLatin1Char('0')));
            u_File.open(QIODevice::WriteOnly);
            u_File.write(QByteArray::number(i).repeated(8));
        }
        const long i_RssStart = rssKb();

        std::atomic<int> i_Uploaded{0};
        std::atomic<bool> b_Counting{false};
        std::FILE* u_Log = s_LogPath ? std::fopen(s_LogPath, "w") : nullptr;
        const auto d_Origin = std::chrono::steady_clock::now();
        fun_SetPrintSink([&](std::string_view s_Line) {
            if (b_Counting.load() && s_Line.rfind("Upload succeeded for", 0) == 0) ++i_Uploaded;
            if (u_Log)
                std::fprintf(
                    u_Log, "%9.3f %.*s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Origin).count(),
                    static_cast<int>(s_Line.size()), s_Line.data());
        });
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = s_IpUrl;
        auto u_Auth = std::make_shared<AuthService>(u_Options);
        if (!u_Auth->met_Authenticate(QStringLiteral("bench"), QStringLiteral("bench")).success) {
            std::printf("login failed\n");
            std::_Exit(2);
        }
        // Short holds for stillness: the memory of the run does not depend on them. The session
        // keeps the program's own intervals, as its rate is a figure too.
        SyncTiming u_Timing;
        if (!b_Session) {
            u_Timing.f_StableCheckInterval = 0.001;
            u_Timing.i_StableCheckRounds = 1;
        }
        std::shared_ptr<EngineSession> u_Engine;
        std::shared_ptr<SyncService> u_Sync;
        std::atomic<bool> b_RunEnded{false};
        std::thread u_Run;
        long i_RssCompared = 0;
        std::chrono::steady_clock::time_point d_Start;
        if (b_Session) {
            EngineSessionTiming u_EngineTiming;
            u_EngineTiming.u_Sync = u_Timing;
            u_Engine = EngineSession::met_Create(u_Auth, u_EngineTiming);
            u_Engine->met_Start(s_Db, s_Root);
            u_Sync = u_Engine->met_GetSyncService();
            while (!u_Engine->met_IsWatching()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            b_Counting = true;
            d_Start = std::chrono::steady_clock::now();
            fun_PerformOfflineReconciliation(u_Engine->met_GetFilesChangedSignal(), u_Sync);
            i_RssCompared = rssKb();
        } else {
            std::vector<long long> a_Ids;
            OfflineReconciler(s_Db, s_Root).met_PerformReconciliation();
            {
                Connection u_Conn(s_Db);
                for (const auto& a_Row :
                     u_Conn.met_Query(QStringLiteral("SELECT i_Id FROM tbl_FileMetadata")))
                    a_Ids.push_back(a_Row[0].met_ToInt().value_or(0));
            }
            i_RssCompared = rssKb();
            u_Sync = SyncService::met_Create(u_Auth, u_Timing);
            u_Sync->met_AddFilesToSyncQueue(a_Ids);
            b_Counting = true;
            d_Start = std::chrono::steady_clock::now();
            u_Run = std::thread([u_Sync, &b_RunEnded] {
                u_Sync->met_SyncWorker();
                b_RunEnded = true;
            });
        }

        std::printf("files: %d; resident memory at the start %ld MiB, after the comparison %ld MiB\n",
                    i_Files, i_RssStart / 1024, i_RssCompared / 1024);
        std::fflush(stdout);
        long i_RssLast = i_RssCompared;
        int i_NextTenth = 1;
        while (i_NextTenth <= 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (i_Uploaded.load() < i_Files * i_NextTenth / 10) {
                if (b_RunEnded.load()) break;
                if (std::chrono::steady_clock::now() - d_Start > std::chrono::hours(2)) break;
                continue;
            }
            i_RssLast = rssKb();
            d_Uploads = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
            std::printf("  %6d uploads after %6.1f s: %ld MiB (heap in use %ld MiB)\n", i_Uploaded.load(),
                        d_Uploads, i_RssLast / 1024, heapKb() / 1024);
            std::fflush(stdout);
            ++i_NextTenth;
        }
        if (u_Run.joinable()) u_Run.join();
        if (u_Engine) u_Engine->met_Close();
        const int i_Done = i_Uploaded.load();
        std::printf(
            "figure: resident memory after %d uploads %ld MiB; reference: after the comparison %ld MiB; "
            "growth %ld MiB (%.2f KiB per upload; goal at most 20 MiB)\n",
            i_Done, i_RssLast / 1024, i_RssCompared / 1024, (i_RssLast - i_RssCompared) / 1024,
            i_Done > 0 ? static_cast<double>(i_RssLast - i_RssCompared) / i_Done : 0.0);
        fun_SetPrintSink({});
        if (u_Log) std::fclose(u_Log);
        i_Status = i_Done == i_Files ? 0 : 1;
        QDir(s_Root).removeRecursively();
    }
    u_Child.met_Stop();
    if (i_Status == 0 && d_Uploads > 0) {
        // The same number of files posted by curl to a server as empty as the one the program met.
        ServerChild u_Fresh;
        if (!u_Fresh.met_Start()) return 2;
        const double d_Curl = bench::fun_CurlPosting(u_Fresh.s_BaseUrl, u_Fresh.s_Token, i_Files, 8);
        u_Fresh.met_Stop();
        const double f_Rate = i_Files / d_Uploads;
        const double f_CurlRate = d_Curl > 0 ? i_Files / d_Curl : 0.0;
        std::printf("curl posting:        %d files in %.2f s (%.1f files per second)\n", i_Files, d_Curl,
                    f_CurlRate);
        std::printf(
            "figure: uploads %.1f files/s (%d files in %.1f s from the %s to the last upload); reference: "
            "curl posting %.1f files/s, ratio %.2f (goal >= 0.5)\n",
            f_Rate, i_Files, d_Uploads, b_Session ? "login's comparison" : "queueing", f_CurlRate,
            f_CurlRate > 0 ? f_Rate / f_CurlRate : 0.0);
    }
    return i_Status;
}
