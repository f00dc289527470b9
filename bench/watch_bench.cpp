// A burst of new files in the watched folder: the real observer and handler record
// every one. Prints the time until the last row is written and the events per second.
// When the observer's queue overflowed, the folder comparison that follows an overflow
// records the rest; its share is printed too.
//
//   watch_bench [--files N]

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/offline_reconciler.h"
#include "core/watcher_manager.h"
#include "storage/connection.h"
#include "support/test_support.h"

namespace {

// -1 while the database is too busy to answer.
long long countRows(const QString& s_Db) {
    try {
        Connection u_Conn(s_Db);
        return u_Conn
            .met_Query(QStringLiteral("SELECT COUNT(*) FROM tbl_FileMetadata WHERE b_Deleted = 0"))[0][0]
            .met_ToInt()
            .value_or(0);
    } catch (const DatabaseError&) {
        return -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int i_Files = 10000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--files") == 0) i_Files = std::atoi(argv[i + 1]);

    test_support::TempHome u_Home;
    const QString s_Db = u_Home.met_CreateDatabase();
    test_support::TempDir u_Folder;
    const QString s_Root = QDir(u_Folder.met_Path()).absolutePath();

    long long i_Recorded = 0;
    double d_Burst = 0, d_Recorded = 0, d_Total = 0;
    long long i_AfterComparison = 0;
    {
        test_support::SilenceStdout u_Quiet;
        FileWatcherManager u_Manager(s_Db, s_Root);
        u_Manager.met_Start();
        while (!(u_Manager.u_Observer && u_Manager.u_Observer->is_running()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        const auto d_Start = std::chrono::steady_clock::now();
        for (int i = 0; i < i_Files; ++i) {
            QFile u_File(s_Root + QStringLiteral("/burst_%1.dat").arg(i, 5, 10, QLatin1Char('0')));
            u_File.open(QIODevice::WriteOnly);
            u_File.write("x");
        }
        d_Burst = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();

        // Wait until the rows stop growing for two seconds (or all are there).
        long long i_Last = -1;
        auto d_LastGrowth = std::chrono::steady_clock::now();
        while (true) {
            const long long i_Count = countRows(s_Db);
            const auto d_Now = std::chrono::steady_clock::now();
            if (i_Count >= 0) i_Recorded = i_Count;  // else asked again at the next look
            if (i_Recorded != i_Last) {
                i_Last = i_Recorded;
                d_LastGrowth = d_Now;
                d_Recorded = std::chrono::duration<double>(d_Now - d_Start).count();
            }
            if (i_Recorded >= i_Files || d_Now - d_LastGrowth > std::chrono::seconds(2)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        u_Manager.met_Stop();
        // What the events missed (an overflowed queue), the folder comparison finds.
        if (i_Recorded < i_Files) OfflineReconciler(s_Db, s_Root).met_PerformReconciliation();
        i_AfterComparison = countRows(s_Db);
        d_Total = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
    }

    std::printf("files created:              %d in %.2f s\n", i_Files, d_Burst);
    std::printf("recorded from events:       %lld (last row after %.2f s, %.0f events/s)\n", i_Recorded,
                d_Recorded, d_Recorded > 0 ? i_Recorded / d_Recorded : 0.0);
    std::printf("recorded after comparison:  %lld (total %.2f s)\n", i_AfterComparison, d_Total);
    std::printf("lost:                       %lld\n", i_Files - i_AfterComparison);
    std::printf(
        "figure: watcher %.0f events/s, %lld recorded from events of %d, %lld lost; reference: none "
        "(goal >= 500, none lost)\n",
        d_Recorded > 0 ? i_Recorded / d_Recorded : 0.0, i_Recorded, i_Files, i_Files - i_AfterComparison);
    return i_AfterComparison == i_Files ? 0 : 1;
}
