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

#include "bench_session.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
    int i_Files = 1000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--files") == 0) i_Files = std::atoi(argv[i + 1]);

    bench::Session u_Session;
    auto& u_Server = u_Session.u_Server;
    const QString& s_Root = u_Session.s_Root;

    double d_Elapsed = 0;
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
            if (static_cast<int>(i_OnServer) >= i_Files) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        d_Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
        u_Session.met_Stop();
    }
    std::printf("files on the server: %zu of %d\n", i_OnServer, i_Files);
    std::printf("whole time:          %.1f s\n", d_Elapsed);
    std::printf("files per second:    %.1f\n", d_Elapsed > 0 ? i_OnServer / d_Elapsed : 0.0);
    return static_cast<int>(i_OnServer) == i_Files ? 0 : 1;
}
