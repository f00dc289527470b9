#pragma once

// The login page. (Minimal stand-in: the page itself is built on top of this shape;
// the shell relies only on the constructor below.)

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>

class AuthService;
class PageNavigator;

class LoginWindow : public QMainWindow {
    Q_OBJECT
public:
    // Without a service the page makes its own; without a navigator it is a top-level
    // window of the legacy flow. A non-empty initial error is shown 100 ms after construction.
    explicit LoginWindow(const std::optional<QString>& s_InitialError = std::nullopt,
                         std::shared_ptr<AuthService> u_AuthService = nullptr,
                         PageNavigator* u_Navigator = nullptr, bool b_Embedded = false);

    std::optional<QString> s_InitialError;
    std::shared_ptr<AuthService> u_AuthService;
    PageNavigator* u_Navigator = nullptr;
    bool b_Embedded = false;
};
