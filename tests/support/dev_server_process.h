#pragma once

// One run of the quorvel-dev-server program on a free port of 127.0.0.1 with a state
// folder, as the try-out starts it; stopped as Ctrl+C stops it.

#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <chrono>

namespace test_support {

class DevServerProcess {
public:
    DevServerProcess(const QString& s_Program, const QString& s_StateDir) {
        u_Process.setProcessChannelMode(QProcess::MergedChannels);
        u_Process.start(s_Program, {QStringLiteral("0"), QStringLiteral("--state"), s_StateDir});
        const QRegularExpression u_Listening(QStringLiteral("listening on (http://\\S+)"));
        const auto d_Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (s_Url.isEmpty() && std::chrono::steady_clock::now() < d_Until &&
               u_Process.state() != QProcess::NotRunning) {
            u_Process.waitForReadyRead(100);
            s_Output += QString::fromUtf8(u_Process.readAll());
            if (const auto m = u_Listening.match(s_Output); m.hasMatch()) s_Url = m.captured(1);
        }
    }
    ~DevServerProcess() { met_Stop(); }
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    void met_Stop() {
        if (u_Process.state() == QProcess::NotRunning) return;
        u_Process.terminate();
        if (!u_Process.waitForFinished(10000)) u_Process.kill();
        u_Process.waitForFinished(5000);
    }

    QString s_Url;     // empty when it did not start
    QString s_Output;  // what it printed until it listened
    QProcess u_Process;
};

}  // namespace test_support
