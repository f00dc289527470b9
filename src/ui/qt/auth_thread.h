#pragma once

// The worker of one login attempt: runs the session service's login off the
// GUI thread and hands the result back by a queued signal.

#include <QMetaType>
#include <QString>
#include <QThread>

#include <memory>

#include "services/auth.h"

Q_DECLARE_METATYPE(LoginResult)

class AuthThread : public QThread {
    Q_OBJECT

public:
    // Made without a Qt parent: a running thread must never be destroyed along with
    // the page that started it. It deletes itself once it has finished.
    AuthThread(std::shared_ptr<AuthService> u_AuthService, const QString& s_Username,
               const QString& s_Password);
    ~AuthThread() override;

    // How long the end of the program waits for a login still under way: the
    // address lookup's and the login request's time limits, with a margin.
    static constexpr int C_i_QuitWaitMs = 16000;

signals:
    void C_u_Finished(const LoginResult& u_Result);

protected:
    void run() override;

private:
    std::shared_ptr<AuthService> u_AuthService;
    QString s_Username;
    QString s_Password;
};
