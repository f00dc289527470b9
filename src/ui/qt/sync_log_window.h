#pragma once

// The synchronisation log page; it borrows the main page's services. (Minimal
// stand-in: the page itself is built on top of this shape; the shell relies only on
// the constructor and the close.)

#include <QMainWindow>
#include <QPointer>

#include <memory>

class AuthService;
class MainWindow;
class PageNavigator;

class SyncLogWindow : public QMainWindow {
    Q_OBJECT
public:
    SyncLogWindow(std::shared_ptr<AuthService> u_AuthService, MainWindow* u_MainWindow,
                  PageNavigator* u_Navigator = nullptr, bool b_Embedded = false);

    // The main page whose services the log borrows, or none once it has gone.
    QWidget* met_GetMainWindowWidget() const;

    std::shared_ptr<AuthService> u_AuthService;
    QPointer<MainWindow> u_MainWindowRef;
    PageNavigator* u_Navigator = nullptr;
    bool b_Embedded = false;
};
