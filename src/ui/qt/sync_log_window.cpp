#include "ui/qt/sync_log_window.h"

#include "services/auth.h"
#include "ui/qt/main_window.h"

SyncLogWindow::SyncLogWindow(std::shared_ptr<AuthService> u_AuthService, MainWindow* u_MainWindow,
                             PageNavigator* u_Navigator, bool b_Embedded)
    : u_AuthService(std::move(u_AuthService)),
      u_MainWindowRef(u_MainWindow),
      u_Navigator(u_Navigator),
      b_Embedded(b_Embedded) {
    setObjectName(QStringLiteral("syncLogWindow"));
    setWindowTitle(QStringLiteral("Quorvel - Synchronization log"));
}

QWidget* SyncLogWindow::met_GetMainWindowWidget() const {
    return u_MainWindowRef.data();
}
