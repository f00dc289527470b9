#include "ui/qt/app_shell_window.h"
#include "ui/qt/keyboard_helpers.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>

#include <exception>

#include "services/auth.h"
#include "ui/resources.h"
#include "utils/console.h"

namespace {

// When the main page is made current after a login, how long the post-login
// reconciliation waits before it starts.
constexpr int C_i_PostLoginReconciliationDelayMs = 500;

}  // namespace

AppShellWindow::AppShellWindow(PostLoginReconciliationStarter f_StartReconciliation, QWidget* parent)
    : QMainWindow(parent), f_StartReconciliation(std::move(f_StartReconciliation)) {
    setObjectName(QStringLiteral("appShellWindow"));
    fun_InstallKeyboardHelpers();
    u_Stack = new QStackedWidget(this);
    u_Stack->setObjectName(QStringLiteral("pageStack"));
    setCentralWidget(u_Stack);
    u_AuthService = std::make_shared<AuthService>();
    met_SetupUi();
    met_ShowLogin();
}

AppShellWindow::~AppShellWindow() = default;

void AppShellWindow::met_SetupUi() {
    setWindowTitle(QStringLiteral("Quorvel"));
    setMinimumSize(fun_GetSafeMinimumSize(1000, 700));
    const QString s_Icon = fun_GetIconPath();
    if (QFileInfo(s_Icon).isFile()) setWindowIcon(QIcon(s_Icon));
    if (const auto u_Available = fun_PrimaryAvailableGeometry()) setGeometry(*u_Available);
    setWindowState(windowState() | Qt::WindowMaximized);
}

void AppShellWindow::met_AddPage(QMainWindow* u_Page) {
    u_Page->setWindowFlags(Qt::Widget);
    u_Stack->addWidget(u_Page);
}

void AppShellWindow::met_MakeCurrent(QWidget* u_Page) {
    if (u_Page != nullptr && u_Stack->indexOf(u_Page) >= 0) u_Stack->setCurrentWidget(u_Page);
}

template <typename Page, typename Make>
void AppShellWindow::met_ShowPage(QPointer<Page>& u_Field, Make f_Make) {
    // At most one page of each kind: a page that exists is shown again.
    if (u_Field.isNull()) {
        Page* u_Page = f_Make();
        u_Field = u_Page;
        met_AddPage(u_Page);
    }
    met_MakeCurrent(u_Field);
}

template <typename Page>
void AppShellWindow::_met_RemovePage(QPointer<Page>& u_Field, bool b_CloseFirst) {
    Page* u_Page = u_Field.data();
    if (u_Page == nullptr) {
        u_Field = nullptr;
        return;
    }
    if (b_CloseFirst) {
        try {
            u_Page->close();
        } catch (...) {
            // the page goes all the same
        }
    }
    // The close may have removed or destroyed the page itself (the main page's close
    // removes the log page).
    if (!u_Field.isNull()) {
        try {
            if (u_Stack->indexOf(u_Page) >= 0) u_Stack->removeWidget(u_Page);
            u_Page->hide();
            u_Page->deleteLater();
        } catch (...) {
        }
    }
    u_Field = nullptr;
}

void AppShellWindow::met_ShowLogin(const std::optional<QString>& s_InitialError, bool b_ResetSession) {
    if (b_ResetSession) {
        // Fixed order: the log page uses the main page's services, so it goes first; the
        // main page's close stops the session's engine; the new service exists before the
        // new login page is built with it.
        met_CloseSyncLogPage();
        _met_RemovePage(u_MainPage, true);
        _met_RemovePage(u_SelectFolderPage, false);
        _met_RemovePage(u_LoginPage, false);
        u_AuthService = std::make_shared<AuthService>();
    }
    met_ShowPage(u_LoginPage, [&]() { return new LoginWindow(s_InitialError, u_AuthService, this, true); });
}

void AppShellWindow::met_ShowSelectFolder(std::shared_ptr<AuthService> u_GivenService) {
    if (u_GivenService) u_AuthService = std::move(u_GivenService);
    met_ShowPage(u_SelectFolderPage,
                 [&]() { return new SelectFolderWindow(nullptr, u_AuthService, this, true); });
}

void AppShellWindow::met_ShowMain(std::shared_ptr<AuthService> u_GivenService,
                                  bool b_ShowInitialLoadingNotification, bool b_RunPostLoginReconciliation) {
    if (u_GivenService) u_AuthService = std::move(u_GivenService);
    met_ShowPage(u_MainPage, [&]() {
        return new MainWindow(u_AuthService, b_ShowInitialLoadingNotification, this, true);
    });
    if (b_RunPostLoginReconciliation) {
        QTimer::singleShot(
            C_i_PostLoginReconciliationDelayMs, this,
            [this, u_Page = QPointer<MainWindow>(u_MainPage)]() { met_RunPostLoginReconciliation(u_Page); });
    }
}

void AppShellWindow::met_RunPostLoginReconciliation(const QPointer<MainWindow>& u_Page) {
    // A page removed by a reset in the meantime (destroyed, or only waiting for its
    // deletion) starts nothing.
    if (u_Page.isNull() || u_Page != u_MainPage) return;
    try {
        if (f_StartReconciliation) f_StartReconciliation(*u_AuthService, *u_Page);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Post-login reconciliation failed: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        fun_Print(QStringLiteral("Post-login reconciliation failed: unknown error"));
    }
}

void AppShellWindow::met_ShowSyncLog() {
    if (u_MainPage.isNull()) return;
    met_ShowPage(u_SyncLogPage, [&]() { return new SyncLogWindow(u_AuthService, u_MainPage, this, true); });
}

void AppShellWindow::met_ShowMainPage() {
    if (u_MainPage.isNull()) return;
    met_MakeCurrent(u_MainPage);
}

void AppShellWindow::met_OnFolderSelected(const QString& s_FolderPath) {
    if (s_FolderPath.isEmpty()) return;
    met_ShowMain(u_AuthService, true, true);
}

void AppShellWindow::met_CloseSyncLogPage() {
    _met_RemovePage(u_SyncLogPage, true);
}

void AppShellWindow::closeEvent(QCloseEvent* u_Event) {
    // The log page before the main page, whose close stops the session's engine. No
    // server logout: the next start begins at the login page anyway.
    // The log page goes out of the stack as it closes, so that the main page's close, which
    // removes it too, finds nothing left to close a second time.
    try {
        met_CloseSyncLogPage();
    } catch (...) {
    }
    if (u_MainPage != nullptr) {
        try {
            u_MainPage->close();
        } catch (...) {
        }
    }
    QMainWindow::closeEvent(u_Event);
}
