/*
 * Prepares a page that is ready to use and gives tests ways to act on it and read it. SetUp builds
 * the surroundings and logs in through the real service; the page appears when a test calls
 * met_OpenPage, and TearDown removes it. The page replaces its widgets while it runs, so the
 * finders search the widget tree anew on each call and skip replaced ones. Results of background
 * work are awaited with met_Eventually, which keeps events running. Modal dialogs and menus block
 * the code that opens them, so their helpers are set up before the triggering click.
 */
#pragma once

// The backed-up files page as a user meets it: an installed database in a temporary
// HOME, the fake server with one account, a real folder watched by the real engine,
// a logged-in session and a navigator that records what the page asks of the shell.

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files_changed_signal.h"
#include "services/auth.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/components/breadcrumb_widget.h"
#include "ui/qt/components/elided_label.h"
#include "ui/qt/components/folder_item.h"
#include "ui/qt/components/sync_file_item.h"
#include "ui/qt/main_window.h"
#include "ui/qt/page_navigator.h"

namespace main_page {

using namespace std::chrono_literals;

// s_Text holds the initial error for ShowLogin and the folder for OnFolderSelected. b_Flag has a
// meaning for ShowLogin alone, where it is the session reset; the other calls record false.
struct NavigatorCall {
    std::string s_Operation;
    std::optional<QString> s_Text;
    bool b_Flag = false;
};

class RecordingNavigator : public PageNavigator {
public:
    void met_ShowLogin(const std::optional<QString>& s_InitialError, bool b_ResetSession) override {
        a_Calls.push_back({"ShowLogin", s_InitialError, b_ResetSession});
    }
    void met_ShowSelectFolder(std::shared_ptr<AuthService>) override {
        a_Calls.push_back({"ShowSelectFolder", std::nullopt, false});
    }
    // The service and both flags are dropped here, so a test can see that the main page was
    // requested but not with which options.
    void met_ShowMain(std::shared_ptr<AuthService>, bool, bool) override {
        a_Calls.push_back({"ShowMain", std::nullopt, false});
    }
    void met_ShowSyncLog() override { a_Calls.push_back({"ShowSyncLog", std::nullopt, false}); }
    void met_ShowMainPage() override { a_Calls.push_back({"ShowMainPage", std::nullopt, false}); }
    void met_OnFolderSelected(const QString& s_Folder) override {
        a_Calls.push_back({"OnFolderSelected", s_Folder, false});
    }
    void met_CloseSyncLogPage() override { a_Calls.push_back({"CloseSyncLogPage", std::nullopt, false}); }

    // Returns copies in call order, so the result stays valid when further calls are recorded.
    std::vector<NavigatorCall> met_Logins() const {
        std::vector<NavigatorCall> a_Logins;
        for (const auto& u_Call : a_Calls) {
            if (u_Call.s_Operation == "ShowLogin") a_Logins.push_back(u_Call);
        }
        return a_Logins;
    }
    std::vector<NavigatorCall> a_Calls;
};

// Acts on the next modal dialog once it is shown; remembers its window title.
class NextModal : public QObject {
public:
    // Must exist before the action that opens the dialog. The opening code is blocked while the
    // dialog runs, but timers still fire in its event loop, so polling every 5 ms gets through.
    explicit NextModal(std::function<void(QWidget*)> f_OnShown) : f_Act(std::move(f_OnShown)) {
        u_Timer.setInterval(5);
        QObject::connect(&u_Timer, &QTimer::timeout, this, [this] {
            QWidget* u_Modal = QApplication::activeModalWidget();
            // A modal widget can be active before it is on screen; the next tick tries again.
            if (!u_Modal || !u_Modal->isVisible()) return;
            // Stopped before acting, because f_Act may run events itself and the timer would then
            // act a second time.
            u_Timer.stop();
            // Title and class are copied first, since acting on the dialog may close and destroy
            // it.
            s_Title = u_Modal->windowTitle();
            s_Class = u_Modal->metaObject()->className();
            f_Act(u_Modal);
        });
        u_Timer.start();
    }
    // Tests the class name and not the title, as a dialog may have an empty title but its class
    // has a name.
    bool met_Seen() const { return !s_Class.isEmpty(); }
    QString s_Title;
    QString s_Class;

private:
    std::function<void(QWidget*)> f_Act;
    QTimer u_Timer;
};

// Clicks the dialog's button with the given object name.
inline std::function<void(QWidget*)> fun_Click(const char* s_Button) {
    // Keeps the pointer and not a copy of the text, so the name must outlive the returned
    // function, as a string literal does. Without a matching button nothing is clicked and the
    // dialog stays open.
    return [s_Button](QWidget* u_Dialog) {
        if (auto* u_Button = u_Dialog->findChild<QPushButton*>(QString::fromLatin1(s_Button)))
            u_Button->click();
    };
}

// Sets short intervals so tests need not sit through longer ones. The stability timeout of 3.0 is
// 60 times the check interval of 0.05. Fields not named here keep their defaults.
inline MainWindowTiming fun_FastTiming() {
    MainWindowTiming u_Timing;
    u_Timing.u_Engine.u_Sync.f_StableCheckInterval = 0.05;
    u_Timing.u_Engine.u_Sync.f_StableTimeout = 3.0;
    u_Timing.u_Engine.u_Sync.f_DeferredRetryBaseDelay = 0.2;
    u_Timing.u_Engine.u_Sync.f_StatRetryInitial = 0.02;
    u_Timing.u_Engine.u_Sync.f_ReadRetryInitial = 0.02;
    u_Timing.u_Engine.u_Sync.f_HashRetryInitial = 0.02;
    u_Timing.u_Engine.u_Sync.f_UploadRetryInitial = 0.05;
    u_Timing.u_Notifications.i_PollInterval = 100;
    u_Timing.i_NotificationsStartMs = 100;
    return u_Timing;
}

class MainPageFixture : public ::testing::Test {
protected:
    // The order matters: the database must exist before its settings row, and the server must run
    // with its account before its address is stored and the login is made.
    void SetUp() override {
        s_Db = u_Home.met_CreateDatabase();
        s_Root = QDir(u_Folder.met_Path()).absolutePath();
        u_Server.met_Start();
        fake_quorvel::AccountOptions u_Options;
        u_Options.s_Email = "ana@example.org";
        u_Server.met_AddAccount("ana", "secret", u_Options);
        // b_WithFolder is read here, so a derived fixture has to change it before this SetUp runs,
        // for instance in its constructor.
        test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()),
                                           b_WithFolder ? std::optional<QString>(s_Root) : std::nullopt);
        ApiClientOptions u_ClientOptions;
        // Sends the service's IP lookup to the fake server as well.
        u_ClientOptions.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        u_Auth = std::make_shared<AuthService>(u_ClientOptions);
        ASSERT_TRUE(u_Auth->met_Authenticate("ana", "secret").success);
        // Applies to the class and not to one window, so it is set before met_OpenPage creates the
        // page and withdrawn in TearDown.
        MainWindow::met_SetTimingForTesting(u_Timing);
    }

    void TearDown() override {
        // Null when no page was opened or the test has already deleted it.
        if (u_Page) {
            u_Page->close();
            delete u_Page.data();
        }
        MainWindow::met_SetTimingForTesting(std::nullopt);
        // Let engine work still running reach its end before the folder and database go.
        QTest::qWait(50);
    }

    void met_OpenPage(bool b_ShowInitialNotice = true) {
        u_Page = new MainWindow(u_Auth, b_ShowInitialNotice, &u_Navigator, true);
        u_Page->resize(1200, 800);
        u_Page->show();
        // Files written before the observer runs would be found only by the next login's comparison.
        if (b_WithFolder) {
            ASSERT_TRUE(met_Eventually([&] { return u_Page->met_IsWatchingFolder(); }));
        }
    }

    QString met_Path(const QString& s_Relative) const { return s_Root + QLatin1Char('/') + s_Relative; }
    void met_Write(const QString& s_Relative, const QByteArray& a_Bytes) {
        test_support::fun_WriteFile(met_Path(s_Relative), a_Bytes);
    }

    // The list the page shows now; a replaced one is hidden until its deletion runs.
    QWidget* met_CurrentList() const {
        // The page may be gone already. Returning null makes the row finders below answer with
        // empty lists.
        if (!u_Page) return nullptr;
        return u_Page->findChild<QWidget*>(QStringLiteral("fileListContainer"));
    }
    // The rows of one kind as the list shows them now (found again after every rebuild); a row
    // scrolled out of view is hidden until its deletion runs.
    template <typename Row>
    std::vector<Row*> met_Rows() const {
        std::vector<Row*> a_Rows;
        if (QWidget* u_List = met_CurrentList()) {
            for (auto* u_Row : u_List->findChildren<Row*>()) {
                // isHidden looks at the row itself, so a row stays in the result when just a
                // window above it is hidden; isVisible would drop it.
                if (!u_Row->isHidden()) a_Rows.push_back(u_Row);
            }
        }
        return a_Rows;
    }
    std::vector<SyncFileItem*> met_FileRows() const { return met_Rows<SyncFileItem>(); }
    std::vector<FolderItem*> met_FolderRows() const { return met_Rows<FolderItem>(); }
    // Gives the first row whose name matches exactly, or null. The pointer holds until the list is
    // rebuilt, so look the row up again after waiting.
    SyncFileItem* met_FileRow(const QString& s_Name) const {
        for (auto* u_Row : met_FileRows()) {
            if (u_Row->s_Name == s_Name) return u_Row;
        }
        return nullptr;
    }
    FolderItem* met_FolderRow(const QString& s_Name) const {
        for (auto* u_Row : met_FolderRows()) {
            if (u_Row->s_FolderName == s_Name) return u_Row;
        }
        return nullptr;
    }
    // The names come in the order of the widget search, which need not be the order on screen.
    QStringList met_FileNames() const {
        QStringList a_Names;
        for (auto* u_Row : met_FileRows()) a_Names.append(u_Row->s_Name);
        return a_Names;
    }
    // The breadcrumb shown now (a replaced one was hidden on purpose).
    BreadcrumbWidget* met_CurrentBreadcrumb() const {
        for (auto* u_Crumb : u_Page->findChildren<BreadcrumbWidget*>()) {
            // A child that has not been shown yet counts as hidden too. The attribute tells it
            // apart from one hidden by an explicit call, so a fresh breadcrumb is accepted and a
            // replaced one skipped.
            if (!(u_Crumb->isHidden() && u_Crumb->testAttribute(Qt::WA_WState_ExplicitShowHide)))
                return u_Crumb;
        }
        return nullptr;
    }
    QStringList met_Breadcrumb() const {
        QStringList a_Texts;
        if (BreadcrumbWidget* u_Crumb = met_CurrentBreadcrumb()) {
            for (auto* u_Button : u_Crumb->findChildren<QPushButton*>(QStringLiteral("breadcrumbBtn"))) {
                a_Texts.append(u_Button->text());
            }
        }
        return a_Texts;
    }
    // A missing label gives an empty string, the same as a label without text.
    QString met_Label(QWidget* u_Row, const char* s_Name) const {
        auto* u_Label = u_Row->findChild<QLabel*>(QString::fromLatin1(s_Name));
        return u_Label ? u_Label->text() : QString();
    }
    // Empty both when there is no notice label and when it is hidden, so a leftover text is not
    // taken for a notice.
    QString met_PendingNotice() const {
        QLabel* u_Label = u_Page->u_Panel.u_PendingChangesLabel;
        return u_Label && !u_Label->isHidden() ? u_Label->text() : QString();
    }
    // Waits while events run; answers the condition's last value.
    static bool met_Eventually(const std::function<bool()>& f_Condition,
                               std::chrono::milliseconds u_Limit = 60s) {
        const auto d_End = std::chrono::steady_clock::now() + u_Limit;
        // The condition is tested before the clock, so one that already holds returns at once, and
        // the limit is an upper bound and not a delay.
        while (!f_Condition()) {
            if (std::chrono::steady_clock::now() > d_End) return false;
            // Waiting through qWait lets timers and signals from other threads be handled; a sleep
            // would keep the condition from changing.
            QTest::qWait(10);
        }
        return true;
    }
    int met_LogRows(const QString& s_Action, const std::optional<QString>& s_Message = std::nullopt) const {
        return test_support::fun_LogRowCount(s_Db, std::nullopt, s_Action, s_Message);
    }
    void met_OpenRowMenu(SyncFileItem* u_Row) {
        // Queued before the click, because the menu may hold the click in its own event loop,
        // where this timer still fires. It triggers the first action and closes the menu so that
        // the click can return.
        QTimer::singleShot(0, [] {
            if (auto* u_Menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                if (!u_Menu->actions().isEmpty()) u_Menu->actions().first()->trigger();
                u_Menu->close();
            }
        });
        QTest::mouseClick(u_Row->u_MenuButton, Qt::LeftButton);
    }

    bool b_WithFolder = true;
    MainWindowTiming u_Timing = fun_FastTiming();
    // Members are destroyed in reverse order, so the auth service goes before the server and the
    // two temporary directories go after both.
    test_support::TempHome u_Home;
    test_support::TempDir u_Folder;
    QString s_Db, s_Root;
    fake_quorvel::FakeQuorvelServer u_Server;
    std::shared_ptr<AuthService> u_Auth;
    RecordingNavigator u_Navigator;
    // Clears itself when the page is deleted, which TearDown and met_CurrentList rely on.
    QPointer<MainWindow> u_Page;
};

}  // namespace main_page
