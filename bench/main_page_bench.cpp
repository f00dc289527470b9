// The backed-up files page under load, on the offscreen platform:
//  1. the rebuild of one folder level holding 10 000 files (time per rebuild: the rows
//     made, then laid out and painted once);
//  2. the longest stall of the GUI event loop while 1 000 files dropped into the watched
//     folder are uploaded to the fake server and the list refreshes after each burst,
//     measured by the lateness of a 10 ms timer.
// Goals: a rebuild under 1 s; no stall over 100 ms.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "services/auth.h"
#include "storage/connection.h"
#include "storage/file_metadata_repository.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/main_window.h"
#include "ui/qt/page_navigator.h"

namespace {

class QuietNavigator : public PageNavigator {
public:
    void met_ShowLogin(const std::optional<QString>&, bool) override {}
    void met_ShowSelectFolder(std::shared_ptr<AuthService>) override {}
    void met_ShowMain(std::shared_ptr<AuthService>, bool, bool) override {}
    void met_ShowSyncLog() override {}
    void met_ShowMainPage() override {}
    void met_OnFolderSelected(const QString&) override {}
    void met_CloseSyncLogPage() override {}
};

void fun_InsertRecords(const QString& s_Db, int i_Count) {
    Connection u_Conn(s_Db);
    for (int i = 0; i < i_Count; ++i) {
        u_Conn.met_Execute(
            QStringLiteral("INSERT INTO tbl_FileMetadata (s_Name, s_Hash, s_Type, s_RelativePath, "
                           "i_SizeBytes, d_LastModified, b_Deleted) VALUES (?, ?, ?, ?, ?, ?, 0)"),
            {QStringLiteral("document %1.pdf").arg(i), QStringLiteral("h"), QStringLiteral("pdf"), QString(),
             1000LL + i,
             QStringLiteral("2026-03-%1 10:%2:00")
                 .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                 .arg(i % 60, 2, 10, QLatin1Char('0'))});
    }
    u_Conn.met_Commit();
}

double fun_Ms(const QElapsedTimer& u_Timer) {
    return u_Timer.nsecsElapsed() / 1e6;
}

void fun_RebuildBench() {
    test_support::TempHome u_Home;
    const QString s_Db = u_Home.met_CreateDatabase();
    test_support::fun_WriteSettingsRow(s_Db, std::nullopt, std::nullopt);
    const int i_Rows = qEnvironmentVariableIsSet("QUORVEL_BENCH_ROWS")
                           ? qEnvironmentVariableIntValue("QUORVEL_BENCH_ROWS")
                           : 10000;
    fun_InsertRecords(s_Db, i_Rows);
    auto u_Auth = std::make_shared<AuthService>();
    QuietNavigator u_Navigator;
    MainWindow u_Page(u_Auth, false, &u_Navigator, true);
    u_Page.resize(1280, 800);
    u_Page.show();
    QElapsedTimer u_First;
    u_First.start();
    (void)QTest::qWaitFor([&] { return u_Page.a_FileMetadata.size() == size_t(i_Rows); }, 600000);
    std::fprintf(stderr, "first list of %d rows after %.0f ms\n", i_Rows, fun_Ms(u_First));
    QTest::qWait(500);

    std::vector<double> a_Build, a_Shown;
    for (int i_Round = 0; i_Round < 5; ++i_Round) {
        QElapsedTimer u_Timer;
        u_Timer.start();
        u_Page.met_ApplySearchFilter();
        a_Build.push_back(fun_Ms(u_Timer));
        // The new list is shown, laid out and painted on the next turns of the loop.
        QCoreApplication::processEvents();
        u_Page.grab();
        a_Shown.push_back(fun_Ms(u_Timer));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::sort(a_Build.begin(), a_Build.end());
    std::sort(a_Shown.begin(), a_Shown.end());
    std::fprintf(stderr,
                 "list rebuild, one level of %d files: median %.0f ms to build the rows, %.0f ms built and "
                 "painted (best %.0f, worst %.0f); goal < 1000 ms\n",
                 i_Rows, a_Build[2], a_Shown[2], a_Shown.front(), a_Shown.back());
    u_Page.close();
}

void fun_StallBench() {
    test_support::TempHome u_Home;
    test_support::TempDir u_Folder;
    const QString s_Db = u_Home.met_CreateDatabase();
    const QString s_Root = QDir(u_Folder.met_Path()).absolutePath();
    fake_quorvel::FakeQuorvelServer u_Server;
    u_Server.met_Start();
    u_Server.met_AddAccount("bench", "bench");
    test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()), s_Root);
    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
    auto u_Auth = std::make_shared<AuthService>(u_Options);
    if (!u_Auth->met_Authenticate("bench", "bench").success) {
        std::fprintf(stderr, "could not sign in to the fake server\n");
        return;
    }
    // Short stability waits, so that the run takes minutes, not the program's quarter hour;
    // the GUI thread's work per change and per refresh is the program's.
    MainWindowTiming u_Timing;
    u_Timing.u_Engine.u_Sync.f_StableCheckInterval = 0.02;
    u_Timing.u_Engine.u_Sync.f_StatRetryInitial = 0.02;
    u_Timing.u_Engine.u_Sync.f_ReadRetryInitial = 0.02;
    u_Timing.u_Engine.u_Sync.f_HashRetryInitial = 0.02;
    MainWindow::met_SetTimingForTesting(u_Timing);
    QuietNavigator u_Navigator;
    auto* u_Page = new MainWindow(u_Auth, true, &u_Navigator, true);
    u_Page->resize(1280, 800);
    u_Page->show();
    (void)QTest::qWaitFor([&] { return u_Page->met_IsWatchingFolder(); }, 10000);

    // A 10 ms timer: how late each tick comes is how long the loop was held.
    QElapsedTimer u_Clock;
    u_Clock.start();
    qint64 i_Last = 0;
    double f_Worst = 0;
    std::vector<double> a_Late;
    QTimer u_Tick;
    u_Tick.setTimerType(Qt::PreciseTimer);
    u_Tick.setInterval(10);
    QObject::connect(&u_Tick, &QTimer::timeout, [&] {
        const qint64 i_Now = u_Clock.nsecsElapsed();
        const double f_Late = (i_Now - i_Last) / 1e6 - 10.0;
        if (i_Last != 0) {
            a_Late.push_back(f_Late);
            f_Worst = std::max(f_Worst, f_Late);
        }
        i_Last = i_Now;
    });
    int i_Refreshes = 0;
    QObject::connect(u_Page, &MainWindow::listRefreshed, [&] { ++i_Refreshes; });
    u_Tick.start();

    const int i_Files = 1000;
    const auto d_Start = std::chrono::steady_clock::now();
    for (int i = 0; i < i_Files; ++i) {
        test_support::fun_WriteFile(s_Root + QStringLiteral("/small %1.txt").arg(i),
                                    QByteArray("content of file ") + QByteArray::number(i));
        if (i % 50 == 49) QTest::qWait(20);
    }
    const bool b_All = QTest::qWaitFor(
        [&] { return u_Server.met_ListFiles("bench").size() >= size_t(i_Files); }, 20 * 60 * 1000);
    QTest::qWait(1500);  // the last refresh
    const double f_Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
    u_Tick.stop();
    std::sort(a_Late.begin(), a_Late.end());
    const double f_P99 = a_Late.empty() ? 0 : a_Late[a_Late.size() * 99 / 100];
    std::fprintf(stderr,
                 "GUI stall while %d files upload (%s in %.0f s, %d list refreshes): longest %.0f ms, "
                 "99th percentile %.0f ms over %zu ticks; goal no stall > 100 ms\n",
                 i_Files, b_All ? "all on the server" : "NOT all on the server", f_Seconds, i_Refreshes,
                 f_Worst, f_P99, a_Late.size());
    u_Page->close();
    delete u_Page;
    MainWindow::met_SetTimingForTesting(std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication u_App(argc, argv);
    test_support::SilenceStdout u_Quiet;
    // "rebuild" or "stall" runs one of the two; without an argument both run.
    const QString s_Only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (s_Only.isEmpty() || s_Only == QLatin1String("rebuild")) fun_RebuildBench();
    if (s_Only.isEmpty() || s_Only == QLatin1String("stall")) fun_StallBench();
    std::fflush(stdout);
    std::quick_exit(0);
}
