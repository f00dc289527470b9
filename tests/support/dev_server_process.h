#pragma once

// One run of the quorvel-dev-server program on a free port of 127.0.0.1 with a state
// folder, as the try-out starts it; stopped as Ctrl+C stops it.

#include <QRegularExpression>
#include <QString>

#include <chrono>
#include <memory>

#include "support/child_program.h"

namespace test_support {

class DevServerProcess {
public:
    DevServerProcess(const QString& s_Program, const QString& s_StateDir)
        : u_Process(std::make_unique<ChildProgram>(
              s_Program.toStdString(), std::vector<std::string>{"0", "--state", s_StateDir.toStdString()})) {
        const QRegularExpression u_Listening(QStringLiteral("listening on (http://\\S+)"));
        u_Process->met_WaitForOutput(
            [&](const std::string& s_Text) {
                return u_Listening.match(QString::fromStdString(s_Text)).hasMatch();
            },
            std::chrono::seconds(30));
        s_Output = QString::fromStdString(u_Process->met_Output());
        if (const auto m = u_Listening.match(s_Output); m.hasMatch()) s_Url = m.captured(1);
    }
    ~DevServerProcess() { met_Stop(); }
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    void met_Stop() {
        if (!u_Process) return;
        u_Process->met_Terminate();
        u_Process->met_Wait(std::chrono::seconds(10));
        u_Process.reset();
    }

    QString s_Url;     // empty when it did not start
    QString s_Output;  // what it printed until it listened

private:
    std::unique_ptr<ChildProgram> u_Process;
};

}  // namespace test_support
