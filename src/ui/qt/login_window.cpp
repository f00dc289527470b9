#include "ui/qt/login_window.h"

#include "services/auth.h"

LoginWindow::LoginWindow(const std::optional<QString>& s_InitialError,
                         std::shared_ptr<AuthService> u_AuthService, PageNavigator* u_Navigator,
                         bool b_Embedded)
    : s_InitialError(s_InitialError),
      u_AuthService(u_AuthService ? std::move(u_AuthService) : std::make_shared<AuthService>()),
      u_Navigator(u_Navigator),
      b_Embedded(b_Embedded) {
    setObjectName(QStringLiteral("loginWindow"));
    setWindowTitle(QStringLiteral("Quorvel - Login"));
}
