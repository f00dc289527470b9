#pragma once

// The folder choice page. (Minimal stand-in: the page itself is built on top of this
// shape; the shell relies only on the constructor below.)

#include <QMainWindow>

#include <memory>

class AuthService;
class PageNavigator;

class SelectFolderWindow : public QMainWindow {
    Q_OBJECT
public:
    SelectFolderWindow(QWidget* parent, std::shared_ptr<AuthService> service,
                       PageNavigator* u_Navigator = nullptr, bool b_Embedded = false);

    std::shared_ptr<AuthService> u_AuthService;
    PageNavigator* u_Navigator = nullptr;
    bool b_Embedded = false;
};
