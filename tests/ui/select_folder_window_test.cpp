/*
 * Drives the folder selection page through its own widgets and checks what reaches the stored
 * settings, the session and the navigator. A test builds the page over the fixture's database,
 * types and clicks, then reads back the error label, the stored folder or the recorded navigator
 * calls. A dialog opened by a click holds that click until it is answered, so a ModalAnswerer is
 * set up beforehand and later tells which dialog it met. The closing tests run the page without a
 * navigator, as a window of its own that answers by signal, by closing or by opening a login
 * window.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <string>

#include "session_page_fixture.h"
#include "storage/connection.h"
#include "ui/qt/login_window.h"
#include "ui/qt/select_folder_window.h"

using namespace session_pages;

namespace {

class SelectFolderWindowTest : public SessionPageTest {
public:
    // Makes the embedded form of the page, with a navigator. Each call replaces u_Auth, so a test
    // that logs in or swaps the client must do so after this call to act on the service the page
    // uses.
    std::unique_ptr<SelectFolderWindow> met_MakePage() {
        u_Auth = met_MakeAuth();
        auto u_Page = std::make_unique<SelectFolderWindow>(nullptr, u_Auth, &u_Navigator, true);
        u_Page->show();
        return u_Page;
    }

    // Types the path into the field and clicks "Confirm", as a user would.
    void met_Confirm(SelectFolderWindow& u_Page, const QString& s_Path) {
        auto* u_Field = met_Find<QLineEdit>(&u_Page, "pathInput");
        // Key clicks add to the text already there, so the field is emptied first. For an empty
        // path no key is sent and the field stays blank.
        u_Field->clear();
        QTest::keyClicks(u_Field, s_Path);
        QTest::mouseClick(met_Find<QPushButton>(&u_Page, "confirmButton"), Qt::LeftButton);
    }

    // The message the page shows, none when its label is hidden.
    std::optional<QString> met_Message(SelectFolderWindow& u_Page) {
        auto* u_Label = met_Find<QLabel>(&u_Page, "u_FolderErrorLabel");
        // isVisible() is also false while the page itself is hidden, so the page must be on screen
        // for a message to count.
        if (!u_Label->isVisible()) return std::nullopt;
        return u_Label->text();
    }

    // Asks a newly made service instead of u_Auth, so the answer does not rest on what the page's
    // service holds.
    std::optional<QString> met_StoredFolder() { return met_MakeAuth()->met_GetFolderPath(); }

    std::shared_ptr<AuthService> u_Auth;
    test_support::TempDir u_Root;
};

TEST_F(SelectFolderWindowTest, EachCheckStopsWithItsMessageBeforeAnyConfirmation) {
    test_support::fun_WriteFile(u_Root.met_File("a-file.txt"), "x");
    // A probe that cannot be written, whoever runs the test: its name is taken by a folder.
    QDir(u_Root.met_Path()).mkpath("taken/.quorvel_test");
    struct Case {
        QString s_Typed;
        QString s_Message;
    };
    // The cases follow the order of the checks: blank, missing, not a folder, not writable. Each
    // path passes the checks before the one it is meant to fail; "taken" exists and is a folder,
    // so only the write probe can stop it.
    std::vector<Case> a_Cases = {
        {"", "Please enter a folder path"},
        {"    ", "Please enter a folder path"},
        {u_Root.met_File("missing"), "The specified folder does not exist"},
        {u_Root.met_File("a-file.txt"), "The specified path is not a folder"},
        {u_Root.met_File("taken"), "You don't have permission to write to this folder"},
    };
    // A file system that refuses new files even to the superuser.
    if (QFileInfo("/sys").isDir() && !QFile("/sys/.quorvel_test").open(QIODevice::WriteOnly))
        a_Cases.push_back({"/sys", "You don't have permission to write to this folder"});
    // The superuser is not held back by permission bits, so this case would pass the probe and is
    // left out.
    if (geteuid() != 0) {
        QDir(u_Root.met_Path()).mkdir("read-only");
        QFile::setPermissions(u_Root.met_File("read-only"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        a_Cases.push_back(
            {u_Root.met_File("read-only"), "You don't have permission to write to this folder"});
    }

    auto u_Page = met_MakePage();
    // Stands by to accept: a dialog opened by mistake would be answered and noticed by the checks
    // below instead of blocking the test.
    ModalAnswerer u_NoDialog(Answer::Accept);
    for (const Case& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Typed.toStdString());
        met_Confirm(*u_Page, u_Case.s_Typed);
        EXPECT_EQ(met_Message(*u_Page), u_Case.s_Message);
    }
    // Lets the event loop run briefly, so a dialog opened late would still be met.
    QTest::qWait(30);
    EXPECT_FALSE(u_NoDialog.met_Answered());
    EXPECT_FALSE(met_StoredFolder());
    EXPECT_TRUE(u_Navigator.a_Calls.empty());
    // Gives the folder its write permission back before clean-up. Under the superuser it was never
    // made, and the call just returns false.
    QFile::setPermissions(u_Root.met_File("read-only"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(SelectFolderWindowTest, ConfirmedFolderIsStoredAbsoluteAndLeadsToTheMainPage) {
    QDir(u_Root.met_Path()).mkpath("work/backup");
    const QString s_Previous = QDir::currentPath();
    // The typed path is relative, so the working directory decides what it means. With blanks
    // trimmed and dots resolved, it becomes work/backup under the temporary root.
    ASSERT_TRUE(QDir::setCurrent(u_Root.met_File("work")));
    auto u_Page = met_MakePage();

    ModalAnswerer u_Answer(Answer::Accept);
    met_Confirm(*u_Page, "  ./backup/../backup  ");
    // The working directory belongs to the whole process, so it is restored before any assertion
    // below can leave the test.
    QDir::setCurrent(s_Previous);
    EXPECT_EQ(u_Answer.s_ClassName, "SelectFolderConfirmationDialog");

    const QString s_Expected = QDir::cleanPath(u_Root.met_File("work/backup"));
    EXPECT_EQ(met_StoredFolder(), s_Expected);
    ASSERT_EQ(u_Navigator.a_Calls.size(), 1u);
    EXPECT_EQ(u_Navigator.a_Calls[0].s_Operation, "OnFolderSelected");
    EXPECT_EQ(u_Navigator.a_Calls[0].s_Text, s_Expected);
    EXPECT_FALSE(met_Message(*u_Page));
    // The write probe must not leave its file in the chosen folder.
    EXPECT_FALSE(QFileInfo::exists(s_Expected + "/.quorvel_test"));
}

TEST_F(SelectFolderWindowTest, DeclinedConfirmationStoresNothingAndConfirmingAgainChecksAgain) {
    const QString s_Folder = u_Root.met_Path();
    auto u_Page = met_MakePage();
    // Both ways of refusing must leave the field, the message, the setting and the navigator
    // alone, and the same page must then serve the next round.
    for (const Answer e_Answer : {Answer::Reject, Answer::CloseByTitleBar}) {
        ModalAnswerer u_Answer(e_Answer);
        met_Confirm(*u_Page, s_Folder);
        EXPECT_EQ(u_Answer.s_ClassName, "SelectFolderConfirmationDialog");
        EXPECT_FALSE(met_Message(*u_Page));
        EXPECT_EQ(met_Find<QLineEdit>(u_Page.get(), "pathInput")->text(), s_Folder);
        EXPECT_FALSE(met_StoredFolder());
        EXPECT_TRUE(u_Navigator.a_Calls.empty());
    }
    // Confirming again runs the checks again: a probe that now fails shows its message.
    QDir(s_Folder).mkdir(".quorvel_test");
    ModalAnswerer u_NoDialog(Answer::Accept);
    // Clicks without retyping, so the text is unchanged and only the state of the disk differs
    // from the rounds before.
    QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "confirmButton"), Qt::LeftButton);
    EXPECT_EQ(met_Message(*u_Page), QStringLiteral("You don't have permission to write to this folder"));
    QTest::qWait(30);
    EXPECT_FALSE(u_NoDialog.met_Answered());
}

TEST_F(SelectFolderWindowTest, AFolderThatCannotBeStoredSaysSo) {
    // The settings row cannot be written once its table is gone.
    {
        // The drop is committed and the connection closed at the end of this block, before the
        // page and its service are made.
        Connection u_Conn(s_Db);
        u_Conn.met_Execute(QStringLiteral("DROP TABLE tbl_Settings"));
        u_Conn.met_Commit();
    }
    auto u_Page = met_MakePage();
    // The folder passes every check and the user agrees, so the failure can only come from storing
    // it.
    ModalAnswerer u_Answer(Answer::Accept);
    met_Confirm(*u_Page, u_Root.met_Path());
    EXPECT_EQ(met_Message(*u_Page),
              QStringLiteral("Failed to set folder path. Please try a different location"));
    EXPECT_TRUE(u_Navigator.a_Calls.empty());
}

TEST_F(SelectFolderWindowTest, ExplorePicksAFolderAndHidesTheMessage) {
    QDir(u_Root.met_Path()).mkdir("picked");
    const QString s_Picked = QDir::cleanPath(u_Root.met_File("picked"));
    auto u_Page = met_MakePage();
    auto* u_Field = met_Find<QLineEdit>(u_Page.get(), "pathInput");
    // Provokes a message first, so there is one to keep on cancelling and to hide on picking.
    met_Confirm(*u_Page, u_Root.met_File("nowhere"));
    ASSERT_TRUE(met_Message(*u_Page));

    {  // Cancelling the chooser changes nothing.
        ModalAnswerer u_Cancel(Answer::Reject);
        QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "exploreButton"), Qt::LeftButton);
        EXPECT_EQ(u_Cancel.s_WindowTitle, QStringLiteral("Select folder"));
        EXPECT_EQ(u_Field->text(), u_Root.met_File("nowhere"));
        EXPECT_TRUE(met_Message(*u_Page));
    }
    ModalAnswerer u_Pick(Answer::Accept);
    // Runs on the open chooser before it is accepted. A failed assertion inside leaves only this
    // lambda; the test goes on to its own checks.
    u_Pick.f_BeforeAnswer = [&](QDialog* u_Dialog) {
        auto* u_Chooser = qobject_cast<QFileDialog*>(u_Dialog);
        ASSERT_NE(u_Chooser, nullptr);
        u_Chooser->setDirectory(s_Picked);
        u_Chooser->selectFile(s_Picked);
    };
    QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "exploreButton"), Qt::LeftButton);
    // Cleaned on both sides, so a trailing or doubled separator makes no difference.
    EXPECT_EQ(QDir::cleanPath(u_Field->text()), s_Picked);
    EXPECT_FALSE(met_Message(*u_Page));
}

TEST_F(SelectFolderWindowTest, ConfirmedLogoutEndsTheSessionAndReturnsToLogin) {
    u_Server.met_AddAccount("alice", "secret");
    auto u_Page = met_MakePage();
    ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
    // Copied before the logout, because the server is asked about this token once the client no
    // longer holds a session.
    const std::string s_Token = u_Auth->met_GetToken()->toStdString();

    {  // Declined: nothing happens.
        ModalAnswerer u_Decline(Answer::Reject);
        QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "logoutButton"), Qt::LeftButton);
        EXPECT_EQ(u_Decline.s_ClassName, "LogoutDialog");
        EXPECT_TRUE(u_Auth->met_IsAuthenticated());
        EXPECT_TRUE(u_Navigator.a_Calls.empty());
    }
    ModalAnswerer u_Accept(Answer::Accept);
    QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "logoutButton"), Qt::LeftButton);
    EXPECT_EQ(u_Accept.s_ClassName, "LogoutDialog");
    EXPECT_FALSE(u_Auth->met_IsAuthenticated());
    EXPECT_FALSE(u_Server.met_IsTokenActive(s_Token));
    ASSERT_EQ(u_Navigator.a_Calls.size(), 1u);
    EXPECT_EQ(u_Navigator.a_Calls[0].s_Operation, "ShowLogin");
    EXPECT_FALSE(u_Navigator.a_Calls[0].s_Text);
    EXPECT_TRUE(u_Navigator.a_Calls[0].b_FlagA);  // the session is reset
}

// The server's logout trickles its reply a byte every 100 ms (30 s and more in all): the page,
// which waits for it on the GUI thread, gives up at the total limit and still returns to login.
TEST_F(SelectFolderWindowTest, ALogoutToATricklingServerEndsWithinItsTotalLimit) {
    auto u_Page = met_MakePage();
    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
    u_Options.u_Limits.u_LogoutTotal = std::chrono::milliseconds(1000);
    // The page shares this service, so its logout uses the new client and the 1000 ms limit.
    u_Auth->u_ApiClient = ApiClient(u_Options);
    ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
    fake_quorvel::Fault u_Trickle;
    u_Trickle.i_Status = 200;
    // The reply is 17 characters of JSON and 300 blanks, which keep it valid. At 100 ms a byte it
    // takes about 31.7 s, and since bytes keep coming, a limit on silence alone would not end it.
    u_Trickle.s_Body = R"({"success": true})" + std::string(300, ' ');
    u_Trickle.u_TrickleEvery = std::chrono::milliseconds(100);
    u_Server.met_AddFault("/api/auth/logout", u_Trickle);

    ModalAnswerer u_Accept(Answer::Accept);
    const auto d_Start = std::chrono::steady_clock::now();
    QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "logoutButton"), Qt::LeftButton);
    // 15 s lies well between the 1 s limit and the 31.7 s of the full reply, with room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - d_Start, std::chrono::seconds(15))
        << "the logout waited for the whole trickled reply";
    EXPECT_FALSE(u_Auth->met_IsAuthenticated());
    ASSERT_EQ(u_Navigator.a_Calls.size(), 1u);
    EXPECT_EQ(u_Navigator.a_Calls[0].s_Operation, "ShowLogin");
}

// The folder chooser runs through the page's modal helper: a page that goes while it is open
// takes its chooser with it, and nothing touches the page afterwards.
TEST_F(SelectFolderWindowTest, APageThatGoesWhileItsFolderChooserIsOpenIsNotTouched) {
    auto u_Page = met_MakePage();
    QPointer<SelectFolderWindow> u_Guard(u_Page.get());
    QPointer<QFileDialog> u_Chooser;
    QTimer u_Watch;
    u_Watch.setInterval(5);
    // The click below does not return while the chooser is open, so the test acts from a timer
    // that fires inside the chooser's own event loop.
    QObject::connect(&u_Watch, &QTimer::timeout, [&] {
        auto* u_Open = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The chooser may not be up yet; the next tick, 5 ms later, looks again.
        if (!u_Open || !u_Open->isVisible()) return;
        // Stopped before the page is destroyed, so no later tick can run this again.
        u_Watch.stop();
        u_Chooser = u_Open;
        EXPECT_EQ(u_Open->parentWidget(), u_Guard.data());
        u_Page.reset();
    });
    u_Watch.start();
    // When this returns, the page and the clicked button are already gone, so only the guarded
    // pointers may be looked at.
    met_Find<QPushButton>(u_Page.get(), "exploreButton")->click();
    EXPECT_TRUE(u_Guard.isNull());
    EXPECT_TRUE(u_Chooser.isNull());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(SelectFolderWindowTest, LegacyWindowReportsTheStoredFolderAndCloses) {
    auto u_Auth = met_MakeAuth();
    // No navigator and a false flag make the stand-alone window, which reports its folder through
    // the finished signal.
    auto u_Page = std::make_unique<SelectFolderWindow>(nullptr, u_Auth, nullptr, false);
    u_Page->show();
    QStringList a_Finished;
    QObject::connect(u_Page.get(), &SelectFolderWindow::finished,
                     [&](const QString& s_Path) { a_Finished.push_back(s_Path); });
    test_support::PrintCapture u_Capture;
    ModalAnswerer u_Accept(Answer::Accept);
    met_Confirm(*u_Page, u_Root.met_Path());
    // Comparing the whole list also shows that the signal came exactly once.
    EXPECT_EQ(a_Finished, QStringList{QDir::cleanPath(u_Root.met_Path())});
    EXPECT_FALSE(u_Page->isVisible());
    // A window closed after storing its folder does not end the program.
    EXPECT_EQ(u_Capture.met_Text().find("closing with no selection"), std::string::npos);
}

TEST_F(SelectFolderWindowTest, LegacyWindowClosedWithoutAFolderEndsTheProgram) {
    auto u_Page = std::make_unique<SelectFolderWindow>(nullptr, met_MakeAuth(), nullptr, false);
    u_Page->show();
    test_support::PrintCapture u_Capture;
    u_Page->close();
    EXPECT_NE(u_Capture.met_Text().find("closing with no selection\n"), std::string::npos);

    // Embedded, a close is only a close.
    test_support::PrintCapture u_Embedded;
    // The temporary page is destroyed at the end of this statement, so anything printed while it
    // goes would be captured as well.
    met_MakePage()->close();
    EXPECT_TRUE(u_Embedded.met_Text().empty());
}

TEST_F(SelectFolderWindowTest, LegacyLogoutHidesTheWindowAndOpensANewLogin) {
    auto u_Auth = met_MakeAuth();
    auto u_Page = std::make_unique<SelectFolderWindow>(nullptr, u_Auth, nullptr, false);
    u_Page->show();
    ModalAnswerer u_Accept(Answer::Accept);
    QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "logoutButton"), Qt::LeftButton);
    EXPECT_FALSE(u_Page->isVisible());
    LoginWindow* u_Login = nullptr;
    // The new login window is not handed to anyone here, so it is searched for among the top-level
    // widgets; hidden ones are passed over.
    for (QWidget* u_Window : QApplication::topLevelWidgets())
        if (auto* u_Found = qobject_cast<LoginWindow*>(u_Window); u_Found && u_Found->isVisible())
            u_Login = u_Found;
    ASSERT_NE(u_Login, nullptr);
    // The new login starts with a service of its own, not the one just logged out.
    EXPECT_NE(u_Login->u_AuthService, u_Auth);
    // Left alive, the window would stay among the top-level widgets for the tests that follow.
    delete u_Login;
}

}  // namespace
