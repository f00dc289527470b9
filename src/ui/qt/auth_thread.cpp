#include "ui/qt/auth_thread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "utils/console.h"

AuthThread::AuthThread(std::shared_ptr<AuthService> u_AuthService, const QString& s_Username,
                       const QString& s_Password)
    : QThread(nullptr),
      u_AuthService(std::move(u_AuthService)),
      s_Username(s_Username),
      s_Password(s_Password) {
    qRegisterMetaType<LoginResult>();
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    // At the end of the program a login still under way is waited for, with a limit;
    // past it the thread is left to the process's end rather than destroyed while it runs.
    if (auto* u_App = QCoreApplication::instance())
        connect(
            u_App, &QCoreApplication::aboutToQuit, this, [this] { wait(QDeadlineTimer(C_i_QuitWaitMs)); },
            Qt::DirectConnection);
}

// Only reached once the thread has finished (deleteLater after finished), or for a
// worker that was never started.
AuthThread::~AuthThread() = default;

void AuthThread::run() {
    LoginResult u_Result;
    try {
        u_Result = u_AuthService ? u_AuthService->met_Authenticate(s_Username, s_Password) : LoginResult{};
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Authentication error: %1").arg(QString::fromUtf8(e.what())));
        u_Result = LoginResult{};
        u_Result.error = QStringLiteral("System error. Please try again later");
    } catch (...) {
        u_Result = LoginResult{};
        u_Result.error = QStringLiteral("System error. Please try again later");
    }
    // The password is needed for this one request only.
    s_Password.clear();
    emit C_u_Finished(u_Result);
}
