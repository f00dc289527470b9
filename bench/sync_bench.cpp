// 1 000 small files dropped into the watched folder at once, until every one is on the
// (fake, loopback) server: the watcher, the queue, the runs and the uploads together.
// Prints files per second and the whole time, with and without the wait before the first
// file is on the server (the files' wait to hold still, which the program keeps), beside curl
// hashing and posting the same files one after another (a fresh connection each) in the same
// run.
//
//   sync_bench [--files N] [--log FILE]   (--log: every console line, with its time, to FILE)

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_session.h"
#include "curl_posting.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "utils/console.h"

int main(int argc, char** argv) {
    int i_Files = 1000;
    const char* s_LogPath = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0) i_Files = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--log") == 0) s_LogPath = argv[i + 1];
    }
    std::FILE* u_Log = s_LogPath ? std::fopen(s_LogPath, "w") : nullptr;
    const auto d_Origin = std::chrono::steady_clock::now();
    if (u_Log)
        fun_SetPrintSink([&](std::string_view s_Line) {
            const double d_At =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Origin).count();
            std::fprintf(u_Log, "%9.3f %.*s\n", d_At, static_cast<int>(s_Line.size()), s_Line.data());
        });

    bench::Session u_Session;
    auto& u_Server = u_Session.u_Server;
    const QString& s_Root = u_Session.s_Root;
    const QString& s_Db = u_Session.s_Db;

    double d_Elapsed = 0;
    double d_Recorded = -1;
    // Until the first file is on the server: the files' wait to hold still, which the program
    // must keep, and the first upload.
    double d_First = -1;
    size_t i_OnServer = 0;
    {
        test_support::SilenceStdout u_Quiet;
        if (!u_Session.met_Start()) return 2;

        const auto d_Start = std::chrono::steady_clock::now();
        for (int i = 0; i < i_Files; ++i) {
            QFile u_File(s_Root + QStringLiteral("/small_%1.txt").arg(i, 4, 10, QLatin1Char('0')));
            u_File.open(QIODevice::WriteOnly);
            u_File.write(QByteArray::number(i).repeated(16));
        }
        const auto d_Limit = d_Start + std::chrono::minutes(30);
        while (std::chrono::steady_clock::now() < d_Limit) {
            i_OnServer = u_Server.met_ListFiles("bench").size();
            if (d_First < 0 && i_OnServer > 0)
                d_First = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
            if (d_Recorded < 0) {
                // The watcher's share: every file has its record (one event, one connection each).
                try {
                    Connection u_Conn(s_Db);
                    if (u_Conn.met_Query(QStringLiteral("SELECT COUNT(*) FROM tbl_FileMetadata"))[0][0]
                            .met_ToInt()
                            .value_or(0) >= i_Files)
                        d_Recorded =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
                } catch (const std::exception&) {
                    // Busy: counted at the next look.
                }
            }
            if (static_cast<int>(i_OnServer) >= i_Files) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(d_First < 0 ? 5 : 20));
        }
        d_Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
        u_Session.met_Stop();
    }
    if (u_Log) {
        fun_SetPrintSink({});
        std::fclose(u_Log);
    }
    const double f_Rate = d_Elapsed > 0 ? i_OnServer / d_Elapsed : 0.0;
    const double d_After = d_First >= 0 ? d_Elapsed - d_First : 0.0;
    const double f_RateAfter = d_After > 0 && i_OnServer > 0 ? (i_OnServer - 1) / d_After : 0.0;
    std::printf("files on the server: %zu of %d\n", i_OnServer, i_Files);
    std::printf(
        "whole time:          %.2f s, of which %.2f s before the first file was on the server "
        "(the files' wait to hold still) and %.2f s after it\n",
        d_Elapsed, d_First, d_After);
    std::printf("files per second:    %.1f, %.1f after the first file\n", f_Rate, f_RateAfter);
    std::printf("watcher: all recorded after %.1f s (%.1f events per second)\n", d_Recorded,
                d_Recorded > 0 ? i_Files / d_Recorded : 0.0);
    const std::size_t i_Before = u_Server.met_ListFiles("bench").size();
    const double d_Curl =
        bench::fun_CurlPosting(u_Server.met_BaseUrl(), u_Server.met_IssueToken("bench"), i_Files, 16);
    const std::size_t i_Posted = u_Server.met_ListFiles("bench").size() - i_Before;
    const double f_CurlRate = d_Curl > 0 ? i_Posted / d_Curl : 0.0;
    std::printf("curl posting:        %zu files in %.2f s (%.1f files per second)\n", i_Posted, d_Curl,
                f_CurlRate);
    std::printf(
        "figure: uploads %.1f files/s, %.1f files/s after the first file; reference: curl posting %.1f "
        "files/s, ratio %.2f, %.2f without the wait to hold still (goal >= 0.5 and >= 50 files/s, the "
        "wait counted apart)\n",
        f_Rate, f_RateAfter, f_CurlRate, f_CurlRate > 0 ? f_Rate / f_CurlRate : 0.0,
        f_CurlRate > 0 ? f_RateAfter / f_CurlRate : 0.0);
    return static_cast<int>(i_OnServer) == i_Files ? 0 : 1;
}
