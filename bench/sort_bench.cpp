// A first start with a very large folder: 50 000 recorded files, each with its "Created"
// row, all queued at once. Times the run's sorting of the queue (per file) and the time
// from the start of the run to its first finished upload, against the fake server.
//
//   sort_bench [--files N]

#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bench_session.h"
#include "services/auth.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "utils/console.h"
#include "utils/date_time.h"

int main(int argc, char** argv) {
    int i_Files = 50000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--files") == 0) i_Files = std::atoi(argv[i + 1]);

    // The database, folder and server of a session; the run below is made by hand.
    bench::Session u_Session;
    auto& u_Server = u_Session.u_Server;
    const QString& s_Root = u_Session.s_Root;
    const QString& s_Db = u_Session.s_Db;

    // The records and rows a first comparison leaves, written in one go.
    std::vector<long long> a_Ids;
    {
        Connection u_Conn(s_Db);
        const QString s_Now = fun_NowLocalText();
        for (int i = 0; i < i_Files; ++i) {
            const QString s_Name = QStringLiteral("file_%1.txt").arg(i, 5, 10, QLatin1Char('0'));
            const QString s_Sub = QStringLiteral("d%1").arg(i % 100);
            if (i < 100) QDir().mkpath(s_Root + QLatin1Char('/') + s_Sub);
            QFile u_File(s_Root + QLatin1Char('/') + s_Sub + QLatin1Char('/') + s_Name);
            u_File.open(QIODevice::WriteOnly);
            u_File.write(QByteArray::number(i).repeated(8));
            u_File.close();
            u_Conn.met_Execute(
                QStringLiteral("INSERT INTO tbl_FileMetadata (s_Name, s_Hash, s_Type, s_RelativePath, "
                               "i_SizeBytes, d_LastModified, b_Deleted, b_ChangedDuringPause) "
                               "VALUES (?, NULL, 'txt', ?, ?, ?, 0, 0)"),
                {s_Name, s_Sub, static_cast<long long>(u_File.size()), s_Now});
            const long long i_Id = u_Conn.met_LastInsertId();
            a_Ids.push_back(i_Id);
            u_Conn.met_Execute(QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, "
                                              "s_Action, s_Message) VALUES (?, ?, 'Created', "
                                              "'Detected offline creation')"),
                               {i_Id, s_Now});
        }
        u_Conn.met_Commit();
    }

    using Clock = std::chrono::steady_clock;
    std::mutex u_Lock;
    std::optional<Clock::time_point> d_Sorted, d_FirstUpload;
    fun_SetPrintSink([&](std::string_view s_Line) {
        const bool b_Sorted = s_Line.rfind("Categorization complete", 0) == 0;
        const bool b_Uploaded = s_Line.rfind("Upload succeeded for", 0) == 0;
        if (!b_Sorted && !b_Uploaded) return;
        std::lock_guard<std::mutex> u_Guard(u_Lock);
        if (b_Sorted && !d_Sorted) d_Sorted = Clock::now();
        if (b_Uploaded && !d_FirstUpload) d_FirstUpload = Clock::now();
    });

    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
    auto u_Auth = std::make_shared<AuthService>(u_Options);
    if (!u_Auth->met_Authenticate("bench", "bench").success) return 2;
    // The program's own intervals.
    auto u_Sync = SyncService::met_Create(u_Auth);
    u_Sync->met_AddFilesToSyncQueue(a_Ids);

    const auto d_Start = Clock::now();
    std::thread([u_Sync] { u_Sync->met_SyncWorker(); }).detach();
    const auto d_Limit = d_Start + std::chrono::minutes(30);
    while (Clock::now() < d_Limit) {
        {
            std::lock_guard<std::mutex> u_Guard(u_Lock);
            if (d_FirstUpload) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The run goes on; its lines are dropped from here on.
    fun_SetPrintSink([](std::string_view) {});
    std::lock_guard<std::mutex> u_Guard(u_Lock);
    const auto seconds = [&](const std::optional<Clock::time_point>& d) {
        return d ? std::chrono::duration<double>(*d - d_Start).count() : -1.0;
    };
    const double d_Sort = seconds(d_Sorted);
    std::printf("queued files:             %d\n", i_Files);
    std::printf("sorting:                  %.2f s  (%.3f ms per file; goal: at most 1 ms)\n", d_Sort,
                d_Sort * 1000.0 / i_Files);
    std::printf("start to first upload:    %.2f s\n", seconds(d_FirstUpload));
    std::fflush(stdout);
    // The run is left behind: cancelling it would write a row for each of the queued files.
    QDir(s_Root).removeRecursively();
    std::_Exit(d_FirstUpload ? 0 : 1);
}
