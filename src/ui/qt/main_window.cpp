#include "ui/qt/main_window.h"

#include "services/auth.h"

MainWindow::MainWindow(std::shared_ptr<AuthService> u_AuthService, bool b_ShowInitialLoadingNotification,
                       PageNavigator* u_Navigator, bool b_Embedded)
    : u_AuthService(std::move(u_AuthService)),
      u_Navigator(u_Navigator),
      b_Embedded(b_Embedded),
      b_HasPendingChanges(b_ShowInitialLoadingNotification) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Quorvel"));
}
