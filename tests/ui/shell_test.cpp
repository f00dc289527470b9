// The shell's pages and navigation: one page of each kind, embedded in the stack;
// every navigation operation; the fixed order of the session reset; the post-login
// reconciliation 500 ms after the main page is shown, skipped once the page is gone;
// the close.

#include <QApplication>
#include <QCloseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "main/startup.h"
#include "services/auth.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/app_shell_window.h"
#include "ui/resources.h"

namespace {

// Records the order in which pages receive their close.
class CloseRecorder : public QObject {
public:
    void met_Watch(QWidget* u_Page, const QString& s_Name) {
        // The filter sees each event before the page does. Qt drops a destroyed filter object by
        // itself, so a test can keep the recorder as a local that dies before the pages.
        u_Page->installEventFilter(this);
        u_Page->setProperty("recorderName", s_Name);
    }
    // One recorder can watch several pages: the name comes from the property set on the watched
    // page, and the list grows in the order of delivery. A page closed twice is listed twice.
    // Returning false lets the close go on to the page; true would swallow it and change what is
    // being tested.
    bool eventFilter(QObject* u_Watched, QEvent* u_Event) override {
        if (u_Event->type() == QEvent::Close) a_Closed << u_Watched->property("recorderName").toString();
        return false;
    }
    QStringList a_Closed;
};

// A signed-in user's machine: a database holding the server's address and a folder,
// and the server itself, so that real pages can be built.
class ShellTest : public ::testing::Test {
protected:
    // The order matters: the server has to run before its address is read, and the settings row
    // has to be in the database before the shell is built, because the shell makes its first page
    // while it is being constructed.
    void SetUp() override {
        u_Server.met_Start();
        u_Server.met_AddAccount("demo", "demo");
        const QString s_Db = u_Home.met_CreateDatabase();
        test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()),
                                           u_Folder.met_Path());
        // This callback stands in for the real reconciliation. It counts first and throws last, so
        // a failed start still shows as one start.
        u_Shell = std::make_unique<AppShellWindow>([this](AuthService& u_Auth, MainWindow& u_Page) {
            ++i_ReconciliationStarts;
            u_ReconciledAuth = &u_Auth;
            u_ReconciledPage = &u_Page;
            if (b_ReconciliationThrows) throw std::runtime_error("no thread could be started");
        });
    }
    void TearDown() override {
        // The shell goes while the server, the folder and the temporary home still exist.
        // Deletions it has put off are then carried out here, so that none is left over for the
        // next test.
        u_Shell.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A widget released with deleteLater() lives until its DeferredDelete event is delivered. This
    // delivers those events at once, for all receivers, so a test can check that an old page is
    // really gone.
    static void fun_FlushDeletions() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    QWidget* met_Current() const { return u_Shell->u_Stack->currentWidget(); }

    test_support::TempHome u_Home;
    test_support::TempDir u_Folder;
    fake_quorvel::FakeQuorvelServer u_Server;
    std::unique_ptr<AppShellWindow> u_Shell;
    int i_ReconciliationStarts = 0;
    bool b_ReconciliationThrows = false;
    // These two addresses are kept only to be compared with the expected objects. They own
    // nothing.
    AuthService* u_ReconciledAuth = nullptr;
    MainWindow* u_ReconciledPage = nullptr;
};

}  // namespace

TEST_F(ShellTest, StartsAtAnEmbeddedLoginPage) {
    EXPECT_EQ(u_Shell->windowTitle(), "Quorvel");
    // The expected size goes through the same helper with the same 1000 by 700, so the check holds
    // whatever the helper returns for the screen the test runs on.
    EXPECT_EQ(u_Shell->minimumSize(), fun_GetSafeMinimumSize(1000, 700));
    EXPECT_FALSE(u_Shell->windowIcon().isNull());
    EXPECT_TRUE(u_Shell->windowState().testFlag(Qt::WindowMaximized));
    EXPECT_EQ(u_Shell->centralWidget(), u_Shell->u_Stack);
    ASSERT_FALSE(u_Shell->u_LoginPage.isNull());
    EXPECT_EQ(met_Current(), u_Shell->u_LoginPage);
    EXPECT_EQ(u_Shell->u_Stack->count(), 1);
    // Two separate facts: the widget is a child inside the stack and not a top-level window, and
    // the page's own flag says that it is embedded.
    EXPECT_FALSE(u_Shell->u_LoginPage->isWindow());
    EXPECT_TRUE(u_Shell->u_LoginPage->b_Embedded);
    EXPECT_EQ(u_Shell->u_LoginPage->u_Navigator, u_Shell.get());
    EXPECT_EQ(u_Shell->u_LoginPage->u_AuthService, u_Shell->u_AuthService);
    EXPECT_TRUE(u_Shell->u_SelectFolderPage.isNull());
    EXPECT_TRUE(u_Shell->u_MainPage.isNull());
    EXPECT_TRUE(u_Shell->u_SyncLogPage.isNull());
    // No second login page while one exists.
    LoginWindow* u_First = u_Shell->u_LoginPage;
    u_Shell->met_ShowLogin();
    EXPECT_EQ(u_Shell->u_LoginPage, u_First);
    EXPECT_EQ(u_Shell->u_Stack->count(), 1);
}

TEST_F(ShellTest, LoginThenFolderThenMainWithTheLoginsService) {
    auto u_Session = std::make_shared<AuthService>();
    u_Shell->met_ShowSelectFolder(u_Session);
    // The shell takes over the service it is handed, and the pages built from here on must share
    // that same object.
    EXPECT_EQ(u_Shell->u_AuthService, u_Session);
    ASSERT_FALSE(u_Shell->u_SelectFolderPage.isNull());
    EXPECT_EQ(met_Current(), u_Shell->u_SelectFolderPage);
    EXPECT_EQ(u_Shell->u_SelectFolderPage->u_AuthService, u_Session);
    EXPECT_FALSE(u_Shell->u_SelectFolderPage->isWindow());
    EXPECT_TRUE(u_Shell->u_SelectFolderPage->b_Embedded);
    EXPECT_EQ(u_Shell->u_SelectFolderPage->u_Navigator, u_Shell.get());

    // An empty path counts as no choice: no main page is built and the folder page stays in front.
    u_Shell->met_OnFolderSelected(QString());
    EXPECT_TRUE(u_Shell->u_MainPage.isNull());
    EXPECT_EQ(met_Current(), u_Shell->u_SelectFolderPage);

    u_Shell->met_OnFolderSelected(u_Folder.met_Path());
    ASSERT_FALSE(u_Shell->u_MainPage.isNull());
    EXPECT_EQ(met_Current(), u_Shell->u_MainPage);
    EXPECT_EQ(u_Shell->u_MainPage->u_AuthService, u_Session);
    // A main page reached by choosing a folder starts with pending changes. One opened directly
    // through met_ShowMain does not, as the next test checks.
    EXPECT_TRUE(u_Shell->u_MainPage->b_HasPendingChanges);
    EXPECT_TRUE(u_Shell->u_MainPage->b_Embedded);
    EXPECT_FALSE(u_Shell->u_MainPage->isWindow());
    // The pages of the session stay in the stack, hidden behind the current one.
    EXPECT_EQ(u_Shell->u_Stack->count(), 3);

    // The delay is bounded from both sides: after 300 ms of the 500 nothing may have started, and
    // then one start has to come within two seconds. Keep this wait well below 500 ms.
    QTest::qWait(300);
    EXPECT_EQ(i_ReconciliationStarts, 0);
    QTRY_COMPARE_WITH_TIMEOUT(i_ReconciliationStarts, 1, 2000);
    EXPECT_EQ(u_ReconciledAuth, u_Session.get());
    EXPECT_EQ(u_ReconciledPage, u_Shell->u_MainPage.data());
}

TEST_F(ShellTest, ShowMainReusesThePageAndRunsTheReconciliationOnlyWhenAsked) {
    auto u_Session = std::make_shared<AuthService>();
    // With only a session given, the page is shown without a reconciliation.
    u_Shell->met_ShowMain(u_Session);
    MainWindow* u_Main = u_Shell->u_MainPage;
    ASSERT_NE(u_Main, nullptr);
    EXPECT_FALSE(u_Main->b_HasPendingChanges);
    // Without a session the shell keeps both the service and the page it already has.
    u_Shell->met_ShowMain();
    EXPECT_EQ(u_Shell->u_MainPage, u_Main);
    EXPECT_EQ(u_Shell->u_AuthService, u_Session);
    // 700 ms is longer than the 500 ms delay, so a count of zero means that neither call scheduled
    // a start.
    QTest::qWait(700);
    EXPECT_EQ(i_ReconciliationStarts, 0);

    // A failing start is printed and changes nothing.
    b_ReconciliationThrows = true;
    // The capture has to exist before the timer fires. Its lines are compared as a whole list, so
    // one extra printed line would fail the test as well.
    test_support::PrintCapture u_Capture;
    u_Shell->met_ShowMain(nullptr, true, true);
    QTRY_COMPARE_WITH_TIMEOUT(i_ReconciliationStarts, 1, 2000);
    EXPECT_EQ(u_Capture.met_Lines(),
              std::vector<std::string>{"Post-login reconciliation failed: no thread could be started"});
    EXPECT_EQ(met_Current(), u_Main);
}

TEST_F(ShellTest, LogPageNeedsAMainPageAndIsBuiltOnce) {
    // Without a main page both requests are ignored: no log page is built and the login page stays
    // current.
    u_Shell->met_ShowSyncLog();
    EXPECT_TRUE(u_Shell->u_SyncLogPage.isNull());
    u_Shell->met_ShowMainPage();
    EXPECT_EQ(met_Current(), u_Shell->u_LoginPage);

    u_Shell->met_ShowMain(std::make_shared<AuthService>(), true, true);
    u_Shell->met_ShowSyncLog();
    SyncLogWindow* u_Log = u_Shell->u_SyncLogPage;
    ASSERT_NE(u_Log, nullptr);
    EXPECT_EQ(met_Current(), u_Log);
    EXPECT_EQ(u_Log->met_GetMainWindowWidget(), static_cast<QWidget*>(u_Shell->u_MainPage.data()));
    EXPECT_EQ(u_Log->u_AuthService, u_Shell->u_AuthService);
    EXPECT_TRUE(u_Log->b_Embedded);
    EXPECT_FALSE(u_Log->isWindow());

    // Going back to the main page only changes the current widget. The log page is kept, and the
    // next request shows the same object again.
    u_Shell->met_ShowMainPage();
    EXPECT_EQ(met_Current(), u_Shell->u_MainPage);
    u_Shell->met_ShowSyncLog();
    EXPECT_EQ(u_Shell->u_SyncLogPage, u_Log);
    EXPECT_EQ(met_Current(), u_Log);

    CloseRecorder u_Recorder;
    u_Recorder.met_Watch(u_Log, "log");
    // A QPointer turns null when its object is destroyed. That separates the two stages checked
    // below: the page leaves the shell and the stack at once, and its deletion is confirmed after
    // the flush.
    QPointer<SyncLogWindow> u_Guard(u_Log);
    u_Shell->met_CloseSyncLogPage();
    EXPECT_EQ(u_Recorder.a_Closed, QStringList{"log"});
    EXPECT_TRUE(u_Shell->u_SyncLogPage.isNull());
    EXPECT_EQ(u_Shell->u_Stack->indexOf(u_Guard), -1);
    fun_FlushDeletions();
    EXPECT_TRUE(u_Guard.isNull());
    u_Shell->met_CloseSyncLogPage();  // nothing left to remove
}

TEST_F(ShellTest, ResetFromTheLogPageClosesLogThenMainAndBuildsANewSession) {
    auto u_Session = std::make_shared<AuthService>();
    // Going through the folder page makes all four kinds of page exist at the reset and leaves a
    // reconciliation waiting for the main page.
    u_Shell->met_ShowSelectFolder(u_Session);
    u_Shell->met_OnFolderSelected(u_Folder.met_Path());
    u_Shell->met_ShowSyncLog();
    ASSERT_EQ(met_Current(), u_Shell->u_SyncLogPage);

    CloseRecorder u_Recorder;
    // The shell's own pointers are cleared or replaced by the reset, so the old pages are followed
    // through separate ones.
    QPointer<QWidget> u_OldLogin = u_Shell->u_LoginPage.data();
    QPointer<QWidget> u_OldFolder = u_Shell->u_SelectFolderPage.data();
    QPointer<QWidget> u_OldMain = u_Shell->u_MainPage.data();
    QPointer<QWidget> u_OldLog = u_Shell->u_SyncLogPage.data();
    u_Recorder.met_Watch(u_OldLogin, "login");
    u_Recorder.met_Watch(u_OldFolder, "folder");
    u_Recorder.met_Watch(u_OldMain, "main");
    u_Recorder.met_Watch(u_OldLog, "log");

    u_Shell->met_ShowLogin(QStringLiteral("Your session has expired. Please log in again"), true);

    // All four pages are watched and the whole list is compared, so this also proves that the
    // login and folder pages get no close and that the log page gets just one.
    EXPECT_EQ(u_Recorder.a_Closed, (QStringList{"log", "main"}));
    EXPECT_NE(u_Shell->u_AuthService, u_Session);
    ASSERT_FALSE(u_Shell->u_LoginPage.isNull());
    // If the old page were already deleted, its QPointer would be null, so a reused address cannot
    // make the two look equal.
    EXPECT_NE(u_Shell->u_LoginPage.data(), u_OldLogin.data());
    EXPECT_EQ(u_Shell->u_LoginPage->u_AuthService, u_Shell->u_AuthService);
    EXPECT_EQ(u_Shell->u_LoginPage->s_InitialError,
              QStringLiteral("Your session has expired. Please log in again"));
    EXPECT_EQ(met_Current(), u_Shell->u_LoginPage);
    EXPECT_TRUE(u_Shell->u_SelectFolderPage.isNull());
    EXPECT_TRUE(u_Shell->u_MainPage.isNull());
    EXPECT_TRUE(u_Shell->u_SyncLogPage.isNull());
    EXPECT_EQ(u_Shell->u_Stack->count(), 1);
    fun_FlushDeletions();
    for (const QPointer<QWidget>& u_Old : {u_OldLogin, u_OldFolder, u_OldMain, u_OldLog})
        EXPECT_TRUE(u_Old.isNull());

    // The reconciliation owed to the old main page never starts.
    QTest::qWait(700);
    EXPECT_EQ(i_ReconciliationStarts, 0);
}

TEST_F(ShellTest, ReconciliationSkippedWhenTheMainPageGoesWithinHalfASecond) {
    u_Shell->met_ShowMain(std::make_shared<AuthService>(), true, true);
    // The reset comes 100 ms into the 500 ms delay, while the start is still waiting.
    QTest::qWait(100);
    u_Shell->met_ShowLogin(std::nullopt, true);
    EXPECT_EQ(u_Shell->u_LoginPage->s_InitialError, std::nullopt);
    // Even before the old page's deletion has run.
    QTest::qWait(700);
    EXPECT_EQ(i_ReconciliationStarts, 0);

    // The next session gets its own.
    u_Shell->met_ShowMain(std::make_shared<AuthService>(), true, true);
    // Cancelling belongs to the page that went away. A later main page has its own delay and its
    // own single start.
    QTRY_COMPARE_WITH_TIMEOUT(i_ReconciliationStarts, 1, 2000);
}

TEST_F(ShellTest, LogoutFromTheFolderPageDropsItWithoutAClose) {
    u_Shell->met_ShowSelectFolder(std::make_shared<AuthService>());
    CloseRecorder u_Recorder;
    u_Recorder.met_Watch(u_Shell->u_SelectFolderPage, "folder");
    // The login page is watched too, because the reset also has to pass it by without a close
    // event.
    u_Recorder.met_Watch(u_Shell->u_LoginPage, "login");
    u_Shell->met_ShowLogin(std::nullopt, true);
    EXPECT_TRUE(u_Recorder.a_Closed.isEmpty());
    EXPECT_TRUE(u_Shell->u_SelectFolderPage.isNull());
    EXPECT_EQ(met_Current(), u_Shell->u_LoginPage);
}

TEST_F(ShellTest, WindowCloseClosesLogThenMainAndNothingElse) {
    // The lookup address points at the fake server, so the sign-in below does not depend on an
    // outside service.
    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
    auto u_Session = std::make_shared<AuthService>(u_Options);
    // A real sign-in is needed here: the closing checks on the token would mean nothing for a
    // session that never had one.
    ASSERT_TRUE(u_Session->met_Authenticate("demo", "demo").success);
    // The shell is shown so that the later check for a hidden window has something to prove.
    u_Shell->show();
    u_Shell->met_ShowSelectFolder(u_Session);
    u_Shell->met_OnFolderSelected(u_Folder.met_Path());
    u_Shell->met_ShowSyncLog();
    CloseRecorder u_Recorder;
    u_Recorder.met_Watch(u_Shell->u_LoginPage, "login");
    u_Recorder.met_Watch(u_Shell->u_SelectFolderPage, "folder");
    u_Recorder.met_Watch(u_Shell->u_MainPage, "main");
    u_Recorder.met_Watch(u_Shell->u_SyncLogPage, "log");
    // close() delivers its event directly and returns whether the window accepted it, so the
    // recorder can be read on the next line.
    EXPECT_TRUE(u_Shell->close());
    // The main page's own close removes the log page once more, closing it again.
    EXPECT_EQ(u_Recorder.a_Closed.mid(0, 2), (QStringList{"log", "main"}));
    // The whole list is searched because entries after the first two are left open: log, main, log
    // is a valid result.
    EXPECT_FALSE(u_Recorder.a_Closed.contains("login"));
    EXPECT_FALSE(u_Recorder.a_Closed.contains("folder"));
    EXPECT_FALSE(u_Shell->isVisible());
    // No server logout: the session's token stays as it was.
    EXPECT_TRUE(u_Session->met_IsAuthenticated());
    // The line above covers the local state; this one shows that no logout request was sent
    // either.
    EXPECT_TRUE(u_Server.met_RequestsTo("/api/auth/logout").empty());
}

// The value is compared exactly, without trimming or reading it as a number, so " 1" and "01" do
// not count. An unset variable is passed as nullopt, apart from an empty one, and both give false.
TEST(LegacyWindowFlow, OnlyExactlyOneSelectsIt) {
    const std::pair<std::optional<QByteArray>, bool> a_Cases[] = {
        {std::nullopt, false},       {QByteArray("1"), true},   {QByteArray("0"), false},
        {QByteArray("true"), false}, {QByteArray(" 1"), false}, {QByteArray("1 "), false},
        {QByteArray(""), false},     {QByteArray("01"), false},
    };
    for (const auto& [s_Value, b_Legacy] : a_Cases) {
        EXPECT_EQ(fun_IsLegacyWindowFlowValue(s_Value), b_Legacy)
            << (s_Value ? s_Value->constData() : "(unset)");
    }
}

TEST(LegacyWindowFlow, TheRootWindowFollowsTheVariable) {
    test_support::TempHome u_Home;
    u_Home.met_CreateDatabase();
    // For an unset variable qgetenv returns an empty array, the same as for an empty one. The flag
    // below keeps the two apart for the restore at the end.
    const QByteArray s_Saved = qgetenv("QUORVEL_LEGACY_WINDOW_FLOW");
    const bool b_WasSet = qEnvironmentVariableIsSet("QUORVEL_LEGACY_WINDOW_FLOW");

    qputenv("QUORVEL_LEGACY_WINDOW_FLOW", "1");
    {
        std::unique_ptr<QWidget> u_Root = fun_CreateRootWindow();
        auto* u_Login = qobject_cast<LoginWindow*>(u_Root.get());
        ASSERT_NE(u_Login, nullptr);
        // In the legacy flow the login window stands alone: there is no navigator to call, it is a
        // window of its own, and it brings its own service.
        EXPECT_EQ(u_Login->u_Navigator, nullptr);
        EXPECT_FALSE(u_Login->b_Embedded);
        EXPECT_NE(u_Login->u_AuthService, nullptr);
        EXPECT_TRUE(u_Login->isWindow());
    }
    // The same rule is checked through the real environment: near misses of "1" build the shell.
    for (const char* s_Value : {"true", " 1", "0"}) {
        qputenv("QUORVEL_LEGACY_WINDOW_FLOW", s_Value);
        std::unique_ptr<QWidget> u_Root = fun_CreateRootWindow();
        EXPECT_NE(qobject_cast<AppShellWindow*>(u_Root.get()), nullptr) << s_Value;
    }
    qunsetenv("QUORVEL_LEGACY_WINDOW_FLOW");
    // The unnamed root window lives until the comparison is finished, so the cast pointer is still
    // valid when it is checked.
    EXPECT_NE(qobject_cast<AppShellWindow*>(fun_CreateRootWindow().get()), nullptr);
    // A variable that was unset before is already unset again here, so only a former value has to
    // be put back.
    if (b_WasSet) qputenv("QUORVEL_LEGACY_WINDOW_FLOW", s_Saved);
    // Deletions put off by the root windows run here, while the temporary home still exists.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
