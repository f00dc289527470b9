#pragma once

// The one top-level window of the desktop program: a stack of pages (login, folder
// choice, backed-up files, synchronisation log), one of each kind at most, and the
// session service of the current session. Pages reach it only through PageNavigator.

#include <QMainWindow>
#include <QPointer>
#include <QStackedWidget>

#include <memory>

#include "ui/qt/login_window.h"
#include "ui/qt/main_window.h"
#include "ui/qt/page_navigator.h"
#include "ui/qt/post_login_reconciliation.h"
#include "ui/qt/select_folder_window.h"
#include "ui/qt/sync_log_window.h"

class AuthService;

class AppShellWindow : public QMainWindow, public PageNavigator {
    Q_OBJECT
public:
    // The starter is what runs the post-login reconciliation 500 ms after a login or a
    // folder confirmation showed the main page.
    explicit AppShellWindow(
        PostLoginReconciliationStarter f_StartReconciliation = fun_StartPostLoginReconciliation,
        QWidget* parent = nullptr);
    ~AppShellWindow() override;

    void met_ShowLogin(const std::optional<QString>& s_InitialError = std::nullopt,
                       bool b_ResetSession = false) override;
    void met_ShowSelectFolder(std::shared_ptr<AuthService> u_AuthService = nullptr) override;
    void met_ShowMain(std::shared_ptr<AuthService> u_AuthService = nullptr,
                      bool b_ShowInitialLoadingNotification = false,
                      bool b_RunPostLoginReconciliation = false) override;
    void met_ShowSyncLog() override;
    void met_ShowMainPage() override;
    void met_OnFolderSelected(const QString& s_FolderPath) override;
    void met_CloseSyncLogPage() override;

    // False for none and for a page whose widget has been destroyed.
    static bool met_IsPageAlive(const QPointer<QWidget>& u_Page) { return !u_Page.isNull(); }

    QStackedWidget* u_Stack = nullptr;
    std::shared_ptr<AuthService> u_AuthService;
    QPointer<LoginWindow> u_LoginPage;
    QPointer<SelectFolderWindow> u_SelectFolderPage;
    QPointer<MainWindow> u_MainPage;
    QPointer<SyncLogWindow> u_SyncLogPage;

protected:
    void closeEvent(QCloseEvent* u_Event) override;

private:
    void met_SetupUi();
    // Embeds a page (a QMainWindow is a window of its own until told otherwise).
    void met_AddPage(QMainWindow* u_Page);
    void met_MakeCurrent(QWidget* u_Page);
    // Creates the page with f_Make when there is none, then makes it current.
    template <typename Page, typename Make>
    void met_ShowPage(QPointer<Page>& u_Field, Make f_Make);
    template <typename Page>
    void _met_RemovePage(QPointer<Page>& u_Field, bool b_CloseFirst);
    void met_RunPostLoginReconciliation(const QPointer<MainWindow>& u_Page);

    PostLoginReconciliationStarter f_StartReconciliation;
};
