// A server outage at the program's own sizes and intervals: a 300 MiB file is being sent
// in 20 MiB chunks when the (fake, loopback) server dies half-way; while it is away, 20
// small files are created; after 60 s it comes back with its state. Prints how long after
// its return everything was on the server, beside the retry back-off's ceiling (300 s).
// Takes a few minutes; the suite's scenario runs the same with short clocks and small chunks.
//
//   outage_bench [--mib N] [--outage-seconds S]

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench_session.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
    long long i_Mib = 300;
    double d_Outage = 60.0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0) i_Mib = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--outage-seconds") == 0) d_Outage = std::atof(argv[i + 1]);
    }
    const long long i_Bytes = i_Mib * 1024 * 1024;
    const long long i_Chunks = (i_Bytes + C_i_ChunkSizeBytes - 1) / C_i_ChunkSizeBytes;

    bench::Session u_Session;
    auto& u_Server = u_Session.u_Server;
    const QString& s_Root = u_Session.s_Root;
    u_Server.met_SetKeepContent(false);
    u_Server.met_SetRecordedBodyLimit(4096);
    const int i_Port = u_Server.met_Port();

    // The chunk half-way through is cut as the server dies.
    fake_quorvel::Fault u_Kill;
    u_Kill.i_Skip = static_cast<int>(i_Chunks / 2);
    u_Kill.i_Times = 1;
    u_Kill.u_Delay = std::chrono::milliseconds(400);
    u_Kill.i_DropAfterBytes = 0;
    u_Server.met_AddFault("/api/files/upload-chunk", u_Kill);

    double d_AfterReturn = -1;
    size_t i_OnServer = 0;
    int i_FirstIndexAfter = -1;
    {
        test_support::SilenceStdout u_Quiet;
        if (!u_Session.met_Start()) return 2;

        {
            QFile u_Big(s_Root + QStringLiteral("/big.bin"));
            u_Big.open(QIODevice::WriteOnly);
            const QByteArray a_Block(1024 * 1024, 'q');
            for (long long i = 0; i < i_Mib; ++i) u_Big.write(a_Block);
        }
        const auto chunks = [&] { return u_Server.met_RequestsTo("/api/files/upload-chunk"); };
        while (static_cast<long long>(chunks().size()) <= i_Chunks / 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        u_Server.met_Stop();
        const size_t i_Before = chunks().size();
        for (int i = 0; i < 20; ++i) {
            QFile u_File(s_Root + QStringLiteral("/during_%1.txt").arg(i));
            u_File.open(QIODevice::WriteOnly);
            u_File.write(QByteArray::number(i));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(d_Outage));
        u_Server.met_Start(i_Port);

        const auto d_Back = std::chrono::steady_clock::now();
        const auto d_Limit = d_Back + std::chrono::minutes(15);
        while (std::chrono::steady_clock::now() < d_Limit) {
            i_OnServer = u_Server.met_ListFiles("bench").size();
            if (i_OnServer >= 21) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        d_AfterReturn = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Back).count();
        const auto a_Chunks = chunks();
        if (a_Chunks.size() > i_Before)
            i_FirstIndexAfter = std::stoi(a_Chunks[i_Before].met_Field("chunk_index").value_or("-1"));
        u_Session.met_Stop();
    }
    std::printf("files on the server:        %zu of 21\n", i_OnServer);
    std::printf("after the server returned:  %.1f s (retry ceiling %.0f s)\n", d_AfterReturn,
                C_f_DeferredRetryMaxDelay);
    std::printf("first chunk sent again:     %d\n", i_FirstIndexAfter);
    return i_OnServer == 21 && i_FirstIndexAfter == 0 ? 0 : 1;
}
