// The backed-up files page as the owner of its session: logout while idle and while
// files are synchronising, a session ended by the server, the storage pop-up opened
// from the sidebar, and the close that stops the session's engine threads.

#include <QDialog>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "main_page_fixture.h"
#include "services/remote_sync.h"
#include "support/queue_probe.h"
#include "support/request_gate.h"
#include "ui/qt/login_window.h"
#include "ui/qt/storage_state_dialog.h"
#include "ui/qt/sync_log_window.h"

using namespace main_page;

namespace {

QPushButton* fun_SidebarButton(QWidget* u_Page, const QString& s_Text) {
    for (auto* u_Button : u_Page->findChildren<QPushButton*>()) {
        if (u_Button->text() == s_Text) return u_Button;
    }
    return nullptr;
}

}  // namespace

TEST_F(MainPageFixture, LogoutWhileIdleAsksOnceAndReturnsToTheLoginPage) {
    met_OpenPage(false);
    const std::string s_Token = u_Auth->met_GetToken()->toStdString();

    // Cancel first: the session goes on.
    {
        NextModal u_Answer(fun_Click("btnCancel"));
        u_Page->findChild<QPushButton*>(QStringLiteral("logoutButton"))->click();
        EXPECT_EQ(u_Answer.s_Title, QStringLiteral("Confirm Logout"));
    }
    EXPECT_TRUE(u_Navigator.met_Logins().empty());
    EXPECT_TRUE(u_Server.met_IsTokenActive(s_Token));

    NextModal u_Answer(fun_Click("confirmButton"));
    u_Page->findChild<QPushButton*>(QStringLiteral("logoutButton"))->click();
    EXPECT_EQ(u_Answer.s_Class, QStringLiteral("LogoutDialog"));
    ASSERT_TRUE(met_Eventually([&] { return !u_Navigator.met_Logins().empty(); }));
    const NavigatorCall u_Login = u_Navigator.met_Logins().front();
    EXPECT_FALSE(u_Login.s_Text.has_value());
    EXPECT_TRUE(u_Login.b_Flag);  // the session is reset
    EXPECT_FALSE(u_Server.met_IsTokenActive(s_Token));
    EXPECT_FALSE(u_Auth->met_IsAuthenticated());
    EXPECT_EQ(met_LogRows(QStringLiteral("SyncError")), 0);
    // From the confirmation on, the page takes no input.
    EXPECT_FALSE(u_Page->centralWidget()->isEnabled());
    QTest::qWait(300);
    EXPECT_EQ(u_Navigator.met_Logins().size(), 1u);
}

TEST_F(MainPageFixture, LogoutWhileFilesSynchroniseCancelsThemWithRows) {
    fake_quorvel::Fault u_Slow;
    u_Slow.u_Delay = 5000ms;  // holds the run in its first upload
    u_Server.met_AddFault("/api/files/upload", u_Slow);
    met_OpenPage(false);
    test_support::PrintCapture u_Lines;
    // One file is being sent while two more wait in the queue: the logout must cancel those.
    met_Write(QStringLiteral("big0.bin"), QByteArray(4096, 'a'));
    ASSERT_TRUE(met_Eventually(
        [&] { return u_Lines.met_Text().find("Upload attempt 1/3 for ") != std::string::npos; }));
    for (int i = 1; i < 3; ++i)
        met_Write(QStringLiteral("big%1.bin").arg(i), QByteArray(4096, char('a' + i)));
    const auto u_Sync = u_Page->met_GetSyncService();
    ASSERT_TRUE(met_Eventually([&] { return test_support::fun_QueuedIds(*u_Sync).size() == 2; }));
    ASSERT_TRUE(u_Sync->met_IsSyncInProgress());

    NextModal u_Answer(fun_Click("confirmButton"));
    u_Page->findChild<QPushButton*>(QStringLiteral("logoutButton"))->click();
    EXPECT_EQ(u_Answer.s_Title, QStringLiteral("Warning: Sync in Progress"));
    ASSERT_TRUE(met_Eventually([&] { return !u_Navigator.met_Logins().empty(); }));
    EXPECT_FALSE(u_Navigator.met_Logins().front().s_Text.has_value());
    EXPECT_GE(
        met_LogRows(QStringLiteral("SyncError"), QStringLiteral("Synchronization cancelled due to logout")),
        1);
    EXPECT_NE(u_Lines.met_Text().find("All sync operations cancelled."), std::string::npos);
}

TEST_F(MainPageFixture, ADisplacedSessionReturnsToTheLoginPageWithItsMessage) {
    met_OpenPage(false);
    u_Server.met_DisplaceSessionsOf("ana");
    met_Write(QStringLiteral("after.txt"), "x");
    ASSERT_TRUE(met_Eventually([&] { return !u_Navigator.met_Logins().empty(); }));
    const NavigatorCall u_Login = u_Navigator.met_Logins().front();
    EXPECT_EQ(u_Login.s_Text, QStringLiteral("Your session was displaced by another device"));
    EXPECT_TRUE(u_Login.b_Flag);
    // The engine stopped: a later change records nothing.
    QTest::qWait(200);
    met_Write(QStringLiteral("later.txt"), "y");
    QTest::qWait(800);
    EXPECT_EQ(met_LogRows(QStringLiteral("Created")), 1);
}

TEST(MainWindowMessageTest, TheFirstMatchingPhraseGivesTheLoginMessage) {
    struct Case {
        QString s_Server;
        QString s_Message;
    };
    for (const Case& u_Case : std::vector<Case>{
             {"User account is disabled; session displaced", "User account is disabled"},
             {"USER ACCOUNT HAS BEEN DELETED", "User account has been deleted"},
             {"Session Displaced by login elsewhere", "Your session was displaced by another device"},
             {"Invalid device session", "Your device session is no longer valid\nPlease log in again"},
             {"", "Your session has expired. Please log in again"},
             {"Invalid or expired token", "Your session has expired. Please log in again"}}) {
        EXPECT_EQ(MainWindow::met_SessionEndMessage(u_Case.s_Server), u_Case.s_Message);
    }
}

TEST_F(MainPageFixture, TwoSessionEndsBackToBackResetTheSessionOncePerText) {
    met_OpenPage(false);
    const auto u_Hub = u_Page->met_GetFilesChangedSignal();
    emit u_Hub->sessionExpired(QStringLiteral("Invalid or expired token"));
    emit u_Hub->sessionExpired(QStringLiteral("Session displaced"));
    ASSERT_TRUE(met_Eventually([&] { return u_Navigator.met_Logins().size() == 2; }));
    EXPECT_EQ(u_Navigator.met_Logins()[0].s_Text,
              QStringLiteral("Your session has expired. Please log in again"));
    EXPECT_EQ(u_Navigator.met_Logins()[1].s_Text,
              QStringLiteral("Your session was displaced by another device"));
    EXPECT_EQ(u_Server.met_RequestsTo("/api/auth/logout").size(), 1u);  // the token was cleared by the first
}

TEST_F(MainPageFixture, ASessionEndDuringADialogWaitsUntilTheDialogHasClosed) {
    met_OpenPage(false);
    bool b_DialogOpenWhenEnded = false;
    NextModal u_Answer([&](QWidget*) {
        emit u_Page->met_GetFilesChangedSignal()->sessionExpired(QStringLiteral("Session displaced"));
        QTest::qWait(100);
        b_DialogOpenWhenEnded = !u_Navigator.met_Logins().empty();
    });
    u_Page->findChild<QPushButton*>(QStringLiteral("logoutButton"))
        ->click();  // the dialog is rejected for it
    EXPECT_FALSE(b_DialogOpenWhenEnded);
    ASSERT_TRUE(met_Eventually([&] { return u_Navigator.met_Logins().size() == 1; }));
    EXPECT_EQ(u_Navigator.met_Logins()[0].s_Text,
              QStringLiteral("Your session was displaced by another device"));
}

TEST_F(MainPageFixture, TheStoragePopUpShowsTheAccountFollowsUploadsAndClosesOnASessionEnd) {
    met_OpenPage(false);
    QString s_User, s_FilesBefore, s_FilesAfter;
    bool b_ClosedBySessionEnd = false;
    NextModal u_Popup([&](QWidget* u_Dialog) {
        QPointer<QWidget> u_Guard(u_Dialog);
        s_User = met_Label(u_Dialog, "storageUserName");
        s_FilesBefore = met_Label(u_Dialog, "storageBackedFiles");
        met_Write(QStringLiteral("counted.txt"), "counted");
        // Once the upload is done and the activity panel sees the session idle, the pop-up asks again.
        met_Eventually([&] {
            return u_Guard && met_Label(u_Guard, "storageBackedFiles").endsWith(QStringLiteral(": 1"));
        });
        if (u_Guard) s_FilesAfter = met_Label(u_Guard, "storageBackedFiles");
        // A reply that ends the session closes it.
        u_Server.met_DisplaceSessionsOf("ana");
        emit u_Page->met_GetFilesChangedSignal()->uiRefresh();  // work, then idle: the next settle
        b_ClosedBySessionEnd = met_Eventually([&] { return !u_Guard || !u_Guard->isVisible(); });
    });
    fun_SidebarButton(u_Page, QStringLiteral("Storage state"))->click();
    EXPECT_EQ(u_Popup.s_Class, QStringLiteral("StorageStateDialog"));
    EXPECT_EQ(s_User, QStringLiteral("ana  -  user"));
    EXPECT_EQ(s_FilesBefore, QStringLiteral("Backed up files: 0"));
    EXPECT_EQ(s_FilesAfter, QStringLiteral("Backed up files: 1"));
    EXPECT_TRUE(b_ClosedBySessionEnd);
    ASSERT_TRUE(met_Eventually([&] { return !u_Navigator.met_Logins().empty(); }));
    EXPECT_EQ(u_Navigator.met_Logins().front().s_Text,
              QStringLiteral("Your session was displaced by another device"));
}

TEST_F(MainPageFixture, ClosingTheWindowStopsTheEngineThreadsWithinTheirLimits) {
    met_OpenPage(false);
    const auto u_Sync = u_Page->met_GetSyncService();
    const auto d_Start = std::chrono::steady_clock::now();
    u_Page->close();
    const auto d_Took = std::chrono::steady_clock::now() - d_Start;
    EXPECT_LT(d_Took, 8s);  // watcher 2 s, poller 5 s, pause watcher 1 s at most
    EXPECT_FALSE(u_Page->met_IsWatchingFolder());
    EXPECT_TRUE(u_Sync->u_PauseWatcherStop->met_IsSet());
    EXPECT_TRUE(u_Navigator.met_Logins().empty());  // a close is no logout
    EXPECT_TRUE(u_Auth->met_IsAuthenticated());
    met_Write(QStringLiteral("unseen.txt"), "x");
    QTest::qWait(600);
    EXPECT_EQ(met_LogRows(QStringLiteral("Created")), 0);
}

TEST_F(MainPageFixture, AWindowClosedDuringADownloadReturnsAtOnceAndTheCycleTouchesNothingGone) {
    // However long the poller's join limit, the close must not wait for a cycle held at the server.
    u_Timing.u_Engine.u_Remote.f_StopJoin = 600.0;
    MainWindow::met_SetTimingForTesting(u_Timing);
    auto u_Gate = std::make_shared<test_support::Gate>();
    fake_quorvel::Fault u_Held;
    u_Held.u_Hold = [u_Gate] { u_Gate->met_Hold(); };
    u_Held.i_Times = 1;
    u_Server.met_AddFault("/api/sync/download", u_Held);
    u_Server.met_AddFile("ana", "held.txt", "", "held content");
    met_OpenPage(false);
    ASSERT_TRUE(u_Gate->met_Reached());  // the first cycle's download is under way
    const std::weak_ptr<RemoteSyncService> u_Poller = u_Page->met_GetRemoteSyncService();

    // Only a close that waits for the held download lets this guard open the gate: the close
    // must have returned while the download was still held.
    std::mutex u_Mutex;
    std::condition_variable u_Wake;
    bool b_CloseReturned = false;
    std::atomic<bool> b_OpenedByGuard{false};
    std::thread u_Guard([&] {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        if (!u_Wake.wait_for(u_Lock, 20s, [&] { return b_CloseReturned; })) {
            b_OpenedByGuard = true;
            u_Gate->met_Open();
        }
    });
    u_Page->close();
    {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        b_CloseReturned = true;
    }
    u_Wake.notify_all();
    u_Guard.join();
    EXPECT_FALSE(b_OpenedByGuard) << "the close waited for the download held at the server";
    EXPECT_FALSE(u_Page->met_IsWatchingFolder());

    // The page and its engine go while the cycle is still held; then the download ends. The
    // cycle goes on with what it holds, finds its host gone, and ends by itself (the sanitizer
    // build sees any use of an object that is gone).
    delete u_Page.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    u_Gate->met_Open();
    EXPECT_TRUE(met_Eventually([&] { return u_Poller.expired(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(MainPageFixture, LegacyFlowPrewarmsItsLogWindowAndOpensANewLoginWindowAtLogout) {
    u_Page = new MainWindow(u_Auth, false, nullptr, false);
    u_Page->show();
    ASSERT_TRUE(met_Eventually([&] { return !u_Page->u_SyncLogWindow.isNull(); }));
    EXPECT_FALSE(u_Page->u_SyncLogWindow->isVisible());
    QPointer<SyncLogWindow> u_Log = u_Page->u_SyncLogWindow.data();
    // Open, as after a visit to the log: the logout must close it, not merely leave it hidden.
    u_Log->show();
    ASSERT_TRUE(u_Log->isVisible());

    NextModal u_Answer(fun_Click("confirmButton"));
    u_Page->findChild<QPushButton*>(QStringLiteral("logoutButton"))->click();
    LoginWindow* u_Login = nullptr;
    ASSERT_TRUE(met_Eventually([&] {
        for (QWidget* u_Top : QApplication::topLevelWidgets()) {
            if (auto* u_Window = qobject_cast<LoginWindow*>(u_Top); u_Window && u_Window->isVisible()) {
                u_Login = u_Window;
            }
        }
        return u_Login != nullptr;
    }));
    EXPECT_FALSE(u_Page->isVisible());
    EXPECT_TRUE(u_Log.isNull() || !u_Log->isVisible());
    EXPECT_TRUE(u_Page->u_SyncLogWindow.isNull());  // the page let go of it
    EXPECT_FALSE(u_Auth->met_IsAuthenticated());
    u_Login->close();
    delete u_Login;
}
