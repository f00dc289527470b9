// The desktop program sets libcurl up once, at its start, before any thread exists: its
// global set-up is not safe while other threads run, and the toolkit starts threads of its own.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>

#include "support/test_support.h"

TEST(CurlGlobalInit, TheProgramSetsLibcurlUpOnceBeforeAnyThread) {
    test_support::TempDir u_Home;
    const QString s_Record = u_Home.met_File(QStringLiteral("curl-init.txt"));
    QProcess u_Program;
    QProcessEnvironment u_Env = QProcessEnvironment::systemEnvironment();
    u_Env.insert(QStringLiteral("HOME"), u_Home.met_Path());
    u_Env.remove(QStringLiteral("APPDATA"));
    u_Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    u_Env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUORVEL_CURL_INIT_PROBE_LIBRARY));
    u_Env.insert(QStringLiteral("QUORVEL_CURL_INIT_PROBE"), s_Record);
    // The sanitizer build's runtime would refuse a library loaded ahead of it.
    u_Env.insert(QStringLiteral("ASAN_OPTIONS"),
                 u_Env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    u_Program.setProcessEnvironment(u_Env);
    u_Program.setProcessChannelMode(QProcess::ForwardedChannels);
    u_Program.start(QStringLiteral(QUORVEL_DESKTOP_PROGRAM), {});
    ASSERT_TRUE(u_Program.waitForStarted(30000));
    // No request is made without a login: only the start-up can have called it.
    const bool b_Recorded = test_support::fun_WaitFor(
        [&] {
            QFile u_File(s_Record);
            return u_File.open(QIODevice::ReadOnly) && u_File.readAll().endsWith('\n');
        },
        std::chrono::seconds(60));
    // Let the program run on a moment, so that a later call would show too.
    const bool b_StillRunning = !u_Program.waitForFinished(500);
    u_Program.kill();
    u_Program.waitForFinished(30000);
    ASSERT_TRUE(b_Recorded) << "libcurl was not set up at the program's start";
    EXPECT_TRUE(b_StillRunning) << "the program ended on its own";
    QFile u_File(s_Record);
    ASSERT_TRUE(u_File.open(QIODevice::ReadOnly));
    EXPECT_EQ(u_File.readAll(), QByteArray("threads=1\n"));
}
