#include "ui/qt/select_folder_window.h"

#include "services/auth.h"

SelectFolderWindow::SelectFolderWindow(QWidget* parent, std::shared_ptr<AuthService> service,
                                       PageNavigator* u_Navigator, bool b_Embedded)
    : QMainWindow(parent),
      u_AuthService(std::move(service)),
      u_Navigator(u_Navigator),
      b_Embedded(b_Embedded) {
    setObjectName(QStringLiteral("selectFolderWindow"));
    setWindowTitle(QStringLiteral("Quorvel - Select Folder"));
}
