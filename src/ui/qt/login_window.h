#pragma once

// The login page: user name and password, the login on a worker thread, the
// failure worded for the user, the first-login binding, and the way on to the
// folder choice or the main page.

#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include "services/auth.h"

class AuthThread;
class MainWindow;
class PageNavigator;
struct PageMetrics;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QWidget;
class SelectFolderWindow;

// Where the error table puts a message.
enum class LoginErrorLabel { General, Username, Password };

struct LoginErrorText {
    LoginErrorLabel e_Label;
    QString s_Text;
};

// The user's wording of a login failure: whole, case-sensitive matches; any other
// text goes unchanged into the general label.
LoginErrorText fun_LoginErrorText(const QString& s_Error);

class LoginWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit LoginWindow(const std::optional<QString>& s_InitialError = std::nullopt,
                         std::shared_ptr<AuthService> u_AuthService = nullptr,
                         PageNavigator* u_Navigator = nullptr, bool b_Embedded = false);
    ~LoginWindow() override;

    void met_ShowProperError(const QString& s_Text);
    void met_HideAllErrors();
    void met_SetUiEnabled(bool b_Enabled);
    // The liveness test of deferred callbacks, given a guarded pointer's target
    // (null once its object has been destroyed).
    static bool met_IsQtObjectAlive(const QObject* u_Object);

    // The worker of the latest attempt while it exists (it deletes itself once finished).
    AuthThread* met_AuthThread() const;

    std::optional<QString> s_InitialError;
    std::shared_ptr<AuthService> u_AuthService;
    PageNavigator* u_Navigator = nullptr;
    bool b_Embedded = false;

public slots:
    void met_OnLoginClicked();
    void met_OnAuthFinished(const LoginResult& u_Result);
    void met_OnFolderSelectionFinished(const QString& s_FolderPath);
    void met_TogglePasswordVisibility();
    void met_OnPasswordTextChanged(const QString& s_Text);
    void met_ShowHelpDialog();
    void met_OnRecoverClicked();
    void met_RunPostLoginReconciliationSafely();

protected:
    bool eventFilter(QObject* u_Watched, QEvent* u_Event) override;
    // Typing goes to the form at once: the user name field, or the password when the name is there.
    void showEvent(QShowEvent* u_Event) override;

private:
    void met_BuildPage();
    QWidget* met_BuildCard(const PageMetrics& u_Metrics);
    void met_AdjustHelpButton(QPushButton* u_Button);
    void met_ShowWarning(const QString& s_Text);
    void met_OpenLegacyMainWindow();

    bool b_HasBoundUser = false;

    QPointer<AuthThread> u_AuthThread;
    QPointer<MainWindow> u_MainWindow;
    QPointer<SelectFolderWindow> u_FolderDialog;

    QLineEdit* u_UsernameInput = nullptr;
    QLineEdit* u_PasswordInput = nullptr;
    QToolButton* u_PasswordToggleBtn = nullptr;
    QPushButton* u_LoginButton = nullptr;
    QWidget* u_PasswordWrapper = nullptr;
    QLabel* u_GeneralErrorLabel = nullptr;
    QLabel* u_UsernameErrorLabel = nullptr;
    QLabel* u_PasswordErrorLabel = nullptr;
    std::optional<QIcon> u_EyeOpenIcon;
    std::optional<QIcon> u_EyeClosedIcon;
    // The widget that had the focus when an attempt disabled the form.
    QPointer<QWidget> u_FocusBeforeAttempt;
};
