/*
 * Drives a LoginWindow with simulated keys and clicks, while the fixture's server supplies the
 * replies and a recording navigator stands in for the windows that follow a login. A test arranges
 * settings, accounts and server faults first, then builds the page, submits the form and runs the
 * event loop until a navigator call or an error label shows the outcome. Modal dialogs are
 * answered by a ModalAnswerer, which has to exist before the action that opens the dialog. One
 * test passes no navigator, so the page opens the folder window and the main window itself.
 */
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include "readable.h"
#include "session_page_fixture.h"
#include "storage/connection.h"
#include "support/test_support.h"
#include "ui/qt/auth_thread.h"
#include "ui/qt/login_window.h"
#include "ui/qt/main_window.h"
#include "ui/qt/select_folder_window.h"

using namespace session_pages;
using fake_quorvel::Fault;

namespace {

// Holds back the server's reply by the given number of milliseconds, so a test can look at the
// page while its request is still open.
Fault delayed(int i_Ms) {
    Fault u_Fault;
    u_Fault.u_Delay = std::chrono::milliseconds(i_Ms);
    return u_Fault;
}

// Records the addresses the page hands to the desktop instead of starting a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened; the size also tells how often the desktop was
    // asked.
    QList<QUrl> a_Urls;
public slots:
    // QDesktopServices finds this method by its name through the meta-object, so it has to stay a
    // slot called "handle" that takes a QUrl.
    void handle(const QUrl& u_Url) { a_Urls.push_back(u_Url); }
};

// Adds to the session fixture what the login tests share: building the page, submitting the form,
// waiting for the result and reading the error labels.
class LoginWindowTest : public SessionPageTest {
public:
    // Replaces u_Auth with a new service on each call and gives the page that same service. Tests
    // that need a bound user store the name beforehand, because the single-user warning is checked
    // as soon as the page is built. The page is shown here since Qt reports a child as visible
    // only while its ancestors are, and the label checks depend on that.
    std::unique_ptr<LoginWindow> met_MakePage(const std::optional<QString>& s_InitialError = std::nullopt) {
        u_Auth = met_MakeAuth();
        auto u_Page = std::make_unique<LoginWindow>(s_InitialError, u_Auth, &u_Navigator, true);
        u_Page->show();
        return u_Page;
    }

    // Types the credentials into the fields and clicks "Log in", as a user would.
    void met_LogIn(LoginWindow& u_Page, const QString& s_User, const QString& s_Password,
                   bool b_PressReturn = false) {
        // Clearing first lets a test submit the same page twice; otherwise the second user name
        // would be appended to the first.
        auto* u_UserField = met_Find<QLineEdit>(&u_Page, "usernameInput");
        auto* u_PasswordField = met_Find<QLineEdit>(&u_Page, "passwordInput");
        u_UserField->clear();
        u_PasswordField->clear();
        QTest::keyClicks(u_UserField, s_User);
        QTest::keyClicks(u_PasswordField, s_Password);
        // Return in the password field and a click on the button are two ways to submit the same
        // form.
        if (b_PressReturn)
            QTest::keyClick(u_PasswordField, Qt::Key_Return);
        else
            QTest::mouseClick(met_Find<QPushButton>(&u_Page, "u_LoginButton"), Qt::LeftButton);
    }

    // Waits until the attempt's result has reached the page.
    void met_WaitForResult(LoginWindow& u_Page) {
        auto* u_Button = met_Find<QPushButton>(&u_Page, "u_LoginButton");
        // Waits for both signs of a finished attempt: the page has no worker any more and the
        // button accepts clicks again. A failed ASSERT leaves only this helper, so the calling
        // test goes on to its own checks.
        ASSERT_TRUE(met_WaitFor([&] { return !u_Page.met_AuthThread() && u_Button->isEnabled(); }));
        // Runs the event loop a little longer, so that events queued by the end of the attempt are
        // handled before the labels are read.
        QTest::qWait(10);
    }

    // The one error label that shows, with its text; none when all are hidden.
    std::optional<std::pair<QString, QString>> met_ShownError(LoginWindow& u_Page) {
        // Also checks that hidden labels hold no text, so an error left over from an earlier
        // attempt is a failure even when nobody can see it. Call it only while the page itself is
        // shown: on a hidden page each label counts as hidden. If two labels show, the failure is
        // recorded and the later one in the list is returned.
        std::optional<std::pair<QString, QString>> u_Shown;
        for (const char* s_Name : {"u_GeneralErrorLabel", "u_UsernameErrorLabel", "u_PasswordErrorLabel"}) {
            auto* u_Label = met_Find<QLabel>(&u_Page, s_Name);
            if (u_Label->isVisible()) {
                EXPECT_FALSE(u_Shown) << "two labels show an error";
                u_Shown = std::make_pair(QString::fromLatin1(s_Name), u_Label->text());
            } else {
                EXPECT_TRUE(u_Label->text().isEmpty()) << s_Name;
            }
        }
        return u_Shown;
    }

    // Both helpers go through a service made for the call and not through u_Auth, so the name
    // travels by way of the stored settings, as it would between two runs of the program.
    void met_BindUser(const QString& s_User) { met_MakeAuth()->met_StoreUsername(s_User); }
    std::optional<QString> met_BoundUser() { return met_MakeAuth()->u_Settings.u_Repo.met_GetUsername(); }

    // The service of the page built last; tests compare it with the one handed to the next window
    // to see that the session is passed on.
    std::shared_ptr<AuthService> u_Auth;
};

TEST_F(LoginWindowTest, FirstLoginConfirmedBindsTheTrimmedNameAndLeadsToTheFolderChoice) {
    const QString s_Password = QStringLiteral("Tr0ub4dor&3");
    u_Server.met_AddAccount("alice", s_Password.toStdString());
    // Capturing starts before the page exists, so the password check at the end covers the
    // building of the page as well as the login.
    test_support::PrintCapture u_Console;
    auto u_Page = met_MakePage();
    EXPECT_TRUE(met_Find<QLabel>(u_Page.get(), "singleUserWarning")->isVisible());
    auto* u_Button = met_Find<QPushButton>(u_Page.get(), "u_LoginButton");
    // The delay keeps the login pending while the checks after the click look at the disabled
    // form.
    u_Server.met_AddFault("/api/auth/login", delayed(300));

    // Must be in place before the login, because the confirmation dialog opens while the test is
    // waiting for the navigator call.
    ModalAnswerer u_Answer(Answer::Accept);
    met_LogIn(*u_Page, "  alice  ", s_Password);
    // Requesting: the form is disabled and says so, while the window stays responsive.
    EXPECT_EQ(u_Button->text(), QStringLiteral("Authenticating"));
    EXPECT_FALSE(u_Button->isEnabled());
    EXPECT_FALSE(met_Find<QLineEdit>(u_Page.get(), "usernameInput")->isEnabled());
    EXPECT_FALSE(met_Find<QLineEdit>(u_Page.get(), "passwordInput")->isEnabled());

    ASSERT_TRUE(met_WaitFor([&] { return !u_Navigator.a_Calls.empty(); }));
    EXPECT_EQ(u_Answer.s_ClassName, "FirstLoginDialog");
    // Asserted, not just expected, because the next lines index the first call.
    ASSERT_EQ(u_Navigator.a_Calls.size(), 1u);
    EXPECT_EQ(u_Navigator.a_Calls[0].s_Operation, "ShowSelectFolder");
    EXPECT_EQ(u_Navigator.a_Calls[0].u_AuthService, u_Auth);
    EXPECT_EQ(met_BoundUser(), QStringLiteral("alice"));
    EXPECT_TRUE(u_Auth->met_IsAuthenticated());
    EXPECT_EQ(u_Button->text(), QStringLiteral("Log in"));

    // The blanks typed around the name are gone from the request, just as they are from the stored
    // name: "  alice  " is sent as "alice".
    const auto u_Body = u_Server.met_RequestsTo("/api/auth/login").back().met_JsonBody();
    ASSERT_TRUE(u_Body);
    EXPECT_EQ((*u_Body)["username"], "alice");
    EXPECT_EQ((*u_Body)["password"], s_Password.toStdString());
    // The password does not stay behind in the page it left, and nothing printed it.
    EXPECT_TRUE(met_Find<QLineEdit>(u_Page.get(), "passwordInput")->text().isEmpty());
    EXPECT_EQ(u_Console.met_Text().find(s_Password.toStdString()), std::string::npos);
}

TEST_F(LoginWindowTest, BoundUserWithAStoredFolderGoesStraightToTheMainPage) {
    test_support::TempDir u_Folder;
    // With a folder and a bound name both stored, neither the confirmation nor the folder choice
    // has anything left to ask.
    met_WriteSettings(QString::fromStdString(u_Server.met_BaseUrl()), u_Folder.met_Path());
    met_BindUser("alice");
    auto u_Page = met_MakePage();
    EXPECT_EQ(u_Page->findChild<QLabel*>("singleUserWarning"), nullptr);

    // Should a dialog appear after all, it is rejected instead of blocking the test, and
    // met_Answered() reports it.
    ModalAnswerer u_NoDialog(Answer::Reject);
    met_LogIn(*u_Page, "alice", "secret");
    ASSERT_TRUE(met_WaitFor([&] { return !u_Navigator.a_Calls.empty(); }));
    EXPECT_FALSE(u_NoDialog.met_Answered());
    const NavigatorCall& u_Call = u_Navigator.a_Calls.at(0);
    EXPECT_EQ(u_Call.s_Operation, "ShowMain");
    EXPECT_EQ(u_Call.u_AuthService, u_Auth);
    EXPECT_TRUE(u_Call.b_FlagA);  // the pending-changes notice
    EXPECT_TRUE(u_Call.b_FlagB);  // the post-login reconciliation
}

TEST_F(LoginWindowTest, DeclinedFirstLoginStoresNothingAndStays) {
    // The dialog's reject answer and its title bar must have the same effect. The second pass
    // needs no cleanup, because the first is expected to store nothing.
    for (const Answer e_Answer : {Answer::Reject, Answer::CloseByTitleBar}) {
        auto u_Page = met_MakePage();
        ModalAnswerer u_Answer(e_Answer);
        met_LogIn(*u_Page, "alice", "secret");
        ASSERT_TRUE(met_WaitFor([&] { return u_Answer.met_Answered(); }));
        met_WaitForResult(*u_Page);
        // The checks that follow are for things that must not happen, so a late navigator call or
        // error gets time to show up first.
        QTest::qWait(50);
        EXPECT_EQ(u_Answer.s_ClassName, "FirstLoginDialog");
        EXPECT_TRUE(u_Navigator.a_Calls.empty());
        EXPECT_FALSE(met_BoundUser());
        EXPECT_FALSE(met_ShownError(*u_Page));
        auto* u_Button = met_Find<QPushButton>(u_Page.get(), "u_LoginButton");
        EXPECT_TRUE(u_Button->isEnabled());
        EXPECT_EQ(u_Button->text(), QStringLiteral("Log in"));
        // The session keeps the token of this login; the server was told nothing.
        EXPECT_TRUE(u_Auth->met_IsAuthenticated());
    }
}

// One row of the failure table: how to prepare the server or the settings, what to type, and which
// label must then show which text.
struct ServerErrorCase {
    const char* s_Name;
    // Runs after the defaults are restored and before the page is built; null when the defaults
    // already cause the failure.
    std::function<void(LoginWindowTest&)> f_Arrange;
    QString s_User;
    QString s_Password;
    QString s_Label;
    QString s_Text;  // the label's text; a trailing "*" matches any rest
    // Whether a login request must have reached u_Server; false for attempts refused on the device
    // and for those aimed elsewhere.
    bool b_Requested;
};

TEST_F(LoginWindowTest, EachFailureShowsItsWordingInItsLabel) {
    const std::vector<ServerErrorCase> a_Cases = {
        {"wrong password", nullptr, "alice", "nope", "u_PasswordErrorLabel",
         "Incorrect password. Please check your password", true},
        {"unknown user", nullptr, "bob", "x", "u_UsernameErrorLabel",
         "Username does not exist. Please check your username", true},
        {"deleted account",
         [](LoginWindowTest& t) {
             // The binding makes the difference: an unknown name on an unbound installation, like
             // bob above, gets the "does not exist" wording, while a bound name whose account is
             // gone is told that the account was deleted.
             t.met_BindUser("alice");
             t.u_Server.met_RemoveAccount("alice");
         },
         "alice", "secret", "u_GeneralErrorLabel",
         "Your account has been deleted\nYou can no longer access the system", true},
        {"bound installation, another user", [](LoginWindowTest& t) { t.met_BindUser("alice"); }, "mallory",
         "secret", "u_UsernameErrorLabel", "Invalid username. This device is linked to another user", false},
        {"disabled account", [](LoginWindowTest& t) { t.u_Server.met_SetAccountDisabled("alice", true); },
         "alice", "secret", "u_GeneralErrorLabel",
         "Your account has been disabled\nPlease contact an administrator", true},
        {"expired password", [](LoginWindowTest& t) { t.u_Server.met_SetPasswordExpired("alice", true); },
         "alice", "secret", "u_PasswordErrorLabel",
         "Your password has expired\nPlease click \"Recover it here\" to reset it", true},
        {"server not found",
         [](LoginWindowTest& t) {
             t.u_Server.met_AddFault("/api/auth/login", Fault::met_RawBody(404, "<html>missing</html>"));
         },
         "alice", "secret", "u_GeneralErrorLabel", "Server not found\nPlease contact an administrator", true},
        {"other HTTP status unchanged",
         [](LoginWindowTest& t) {
             t.u_Server.met_AddFault("/api/auth/login", Fault::met_RawBody(502, "<html>gateway</html>"));
         },
         "alice", "secret", "u_GeneralErrorLabel", "HTTP Error 502: Bad Gateway", true},
        {"unreachable server",
         [](LoginWindowTest& t) {
             // Starting a server and stopping it again yields a well-formed address at which
             // nothing answers any more. The text of the connection error can vary with the
             // platform, hence the "*" in the expected text.
             fake_quorvel::FakeQuorvelServer u_Gone;
             u_Gone.met_Start();
             const QString s_Url = QString::fromStdString(u_Gone.met_BaseUrl());
             u_Gone.met_Stop();
             t.met_WriteSettings(s_Url, std::nullopt);
         },
         "alice", "secret", "u_GeneralErrorLabel", "Connection error: *", false},
        {"no server address stored",
         [](LoginWindowTest& t) { t.met_WriteSettings(std::nullopt, std::nullopt); }, "alice", "secret",
         "u_GeneralErrorLabel", "System error. Please try again later", false},
        {"empty password", nullptr, "alice", "", "u_GeneralErrorLabel", "Please fill in all fields", false},
        {"blank user name", nullptr, "   ", "secret", "u_GeneralErrorLabel", "Please fill in all fields",
         false},
    };
    // The rows share one database and one server, so each pass first undoes what earlier rows
    // arranged: the bound name, the faults, the removed account and its two flags.
    for (const ServerErrorCase& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Name);
        met_WriteSettings(QString::fromStdString(u_Server.met_BaseUrl()), std::nullopt);
        {
            // Some rows bind alice. Without this reset, later rows would run on a bound
            // installation and no longer test what their names say. The inner scope ends the
            // connection before the page is built.
            Connection u_Conn(s_Db);
            u_Conn.met_Execute(QStringLiteral("UPDATE tbl_Settings SET s_Username = NULL"));
            u_Conn.met_Commit();
        }
        u_Server.met_ClearFaults();
        u_Server.met_AddAccount("alice", "secret");
        u_Server.met_SetAccountDisabled("alice", false);
        u_Server.met_SetPasswordExpired("alice", false);
        if (u_Case.f_Arrange) u_Case.f_Arrange(*this);
        // Cleared after the arrangement, so that the count checked below belongs to this row's
        // attempt alone.
        u_Server.met_ClearRequests();

        auto u_Page = met_MakePage();
        met_LogIn(*u_Page, u_Case.s_User, u_Case.s_Password);
        met_WaitForResult(*u_Page);
        const auto u_Shown = met_ShownError(*u_Page);
        ASSERT_TRUE(u_Shown);
        EXPECT_EQ(u_Shown->first, u_Case.s_Label);
        // "Connection error: *" loses its last character, and the label has to start with
        // "Connection error: "; texts without the star must match in full.
        if (u_Case.s_Text.endsWith('*'))
            EXPECT_TRUE(u_Shown->second.startsWith(u_Case.s_Text.chopped(1)))
                << u_Shown->second.toStdString();
        else
            EXPECT_EQ(u_Shown->second, u_Case.s_Text);
        EXPECT_EQ(met_LoginRequests() > 0, u_Case.b_Requested);
        EXPECT_TRUE(u_Navigator.a_Calls.empty());
        // After a failure the form has to accept input again, or the user could not correct the
        // entry.
        EXPECT_TRUE(met_Find<QLineEdit>(u_Page.get(), "usernameInput")->isEnabled());
    }
}

TEST_F(LoginWindowTest, ASecondAttemptReplacesTheFirstError) {
    auto u_Page = met_MakePage();
    met_LogIn(*u_Page, "alice", "nope");
    met_WaitForResult(*u_Page);
    EXPECT_EQ(met_ShownError(*u_Page)->first, QStringLiteral("u_PasswordErrorLabel"));
    // An empty password is refused without asking the server, so the new error is read straight
    // after the click, with no wait. met_ShownError() also fails if the password label still holds
    // the first error's text.
    met_LogIn(*u_Page, "alice", "");
    EXPECT_EQ(*met_ShownError(*u_Page), std::make_pair(QStringLiteral("u_GeneralErrorLabel"),
                                                       QStringLiteral("Please fill in all fields")));
}

TEST_F(LoginWindowTest, InAWindowNeverMadeActiveTheTypingAfterAWrongPasswordGoesToThePasswordField) {
    // Without a window manager nothing activates the window: the keys the display sends it go to
    // the window's own focus child, and the application has no focus widget at all.
    auto u_Page = met_MakePage();
    // A second window takes the activation, which leaves the page visible but inactive.
    QWidget u_Elsewhere;
    u_Elsewhere.show();
    u_Elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&u_Elsewhere));
    ASSERT_FALSE(u_Page->isActiveWindow());
    QWindow* u_Window = u_Page->windowHandle();
    auto* u_User = met_Find<QLineEdit>(u_Page.get(), "usernameInput");
    auto* u_Password = met_Find<QLineEdit>(u_Page.get(), "passwordInput");
    u_User->setText(QStringLiteral("alice"));
    // In an inactive window this sets only the window's own focus child, which is the state the
    // test needs.
    u_Password->setFocus();
    ASSERT_EQ(u_Page->focusWidget(), u_Password);
    // The keys go to the QWindow and not to the field, so Qt chooses the receiver from the
    // window's focus child; sending them to the field directly would hide a lost focus.
    for (const char c_Key : std::string("nope")) QTest::keyClick(u_Window, c_Key);
    QTest::keyClick(u_Window, Qt::Key_Return);
    met_WaitForResult(*u_Page);
    ASSERT_EQ(met_ShownError(*u_Page)->first, QStringLiteral("u_PasswordErrorLabel"));

    // The fields are disabled during an attempt, and Qt moves the focus away from a widget that
    // gets disabled, so the page has to give it back once the attempt has failed.
    EXPECT_EQ(u_Page->focusWidget(), u_Password);
    for (const char c_Key : std::string("!!")) QTest::keyClick(u_Window, c_Key);
    // The result shows two things: the rejected password was kept, and the new keys were added at
    // its end instead of replacing it.
    EXPECT_EQ(u_Password->text(), QStringLiteral("nope!!"))
        << "the typing went to " << u_Page->focusWidget()->objectName().toStdString();
}

TEST_F(LoginWindowTest, ErrorTableMatchesWholeTextsOnly) {
    EXPECT_EQ(fun_LoginErrorText("Incorrect password").e_Label, LoginErrorLabel::Password);
    // A different case or a trailing blank is enough to miss the table; such a text goes to the
    // general label exactly as it came.
    const LoginErrorText u_Other = fun_LoginErrorText("incorrect password");
    EXPECT_EQ(u_Other.e_Label, LoginErrorLabel::General);
    EXPECT_EQ(u_Other.s_Text, QStringLiteral("incorrect password"));
    EXPECT_EQ(fun_LoginErrorText("Incorrect password ").s_Text, QStringLiteral("Incorrect password "));
}

TEST_F(LoginWindowTest, APasswordOfBlanksIsSentAsTypedOnReturn) {
    u_Server.met_AddAccount("alice", "   ");
    // With the name bound there is no first-login dialog, so this test needs no ModalAnswerer.
    met_BindUser("alice");
    auto u_Page = met_MakePage();
    // Blanks count as content in a password but not in a user name: a name of three blanks is
    // refused as an empty field, while this password is sent untrimmed.
    met_LogIn(*u_Page, "alice", "   ", true);
    ASSERT_TRUE(met_WaitFor([&] { return !u_Navigator.a_Calls.empty(); }));
    const auto u_Body = u_Server.met_RequestsTo("/api/auth/login").back().met_JsonBody();
    EXPECT_EQ((*u_Body)["password"], "   ");
}

TEST_F(LoginWindowTest, InitialErrorAppearsShortlyAfterThePageIsBuilt) {
    const QString s_Message = QStringLiteral("Your device session is no longer valid\nPlease log in again");
    auto u_Page = met_MakePage(s_Message);
    auto* u_General = met_Find<QLabel>(u_Page.get(), "u_GeneralErrorLabel");
    // The message is not there yet when the constructor returns; it needs the event loop, which
    // the wait below runs.
    EXPECT_FALSE(u_General->isVisible());
    ASSERT_TRUE(met_WaitFor([&] { return u_General->isVisible(); }, 2000));
    EXPECT_EQ(u_General->text(), s_Message);

    // This message gains a second line asking for a new login, whereas the first one, which
    // already ends that way, is shown unchanged.
    auto u_Displaced = met_MakePage(QStringLiteral("Your session was displaced by another device"));
    ASSERT_TRUE(met_WaitFor([&] { return met_ShownError(*u_Displaced).has_value(); }, 2000));
    EXPECT_EQ(met_ShownError(*u_Displaced)->second,
              QStringLiteral("Your session was displaced by another device\nPlease log in again"));
}

TEST_F(LoginWindowTest, ServerTextsAreShownAsPlainText) {
    // The text is in no table, so it reaches the general label as the server sent it, markup
    // included.
    u_Server.met_AddFault("/api/auth/login", Fault::met_Status(401, "<b>bold</b> <img src=\"file:///x\">"));
    auto u_Page = met_MakePage();
    met_LogIn(*u_Page, "alice", "secret");
    met_WaitForResult(*u_Page);
    auto* u_General = met_Find<QLabel>(u_Page.get(), "u_GeneralErrorLabel");
    EXPECT_EQ(u_General->text(), QStringLiteral("<b>bold</b> <img src=\"file:///x\">"));
    // The text comparison alone would also pass for a label that renders the markup, because
    // text() returns the source either way; the format is what decides how it is displayed.
    EXPECT_EQ(u_General->textFormat(), Qt::PlainText);
}

TEST_F(LoginWindowTest, PasswordToggleFollowsTheFieldAndSwitchesTheEchoMode) {
    auto u_Page = met_MakePage();
    auto* u_Field = met_Find<QLineEdit>(u_Page.get(), "passwordInput");
    auto* u_Toggle = met_Find<QToolButton>(u_Page.get(), "passwordToggleButton");
    EXPECT_FALSE(u_Toggle->isVisible());
    QTest::keyClicks(u_Field, "pw");
    EXPECT_TRUE(u_Toggle->isVisible());
    QTest::mouseClick(u_Toggle, Qt::LeftButton);
    EXPECT_EQ(u_Field->echoMode(), QLineEdit::Normal);
    // Emptying the field hides the toggle but leaves the echo mode alone. The next password
    // therefore starts out readable, and the following click switches to hidden, not to readable
    // again.
    u_Field->clear();
    EXPECT_FALSE(u_Toggle->isVisible());
    EXPECT_EQ(u_Field->echoMode(), QLineEdit::Normal);
    QTest::keyClicks(u_Field, "p");
    QTest::mouseClick(u_Toggle, Qt::LeftButton);
    EXPECT_EQ(u_Field->echoMode(), QLineEdit::Password);
}

TEST_F(LoginWindowTest, RecoverOpensThePasswordResetPageOfTheStoredServer) {
    UrlRecorder u_Recorder;
    // The handler applies to the whole process, so it is removed at the end of the test while
    // u_Recorder still exists.
    QDesktopServices::setUrlHandler("http", &u_Recorder, "handle");
    // The address is stored with a trailing slash to check that the joined one has a single slash
    // before "password-reset".
    met_WriteSettings(QString::fromStdString(u_Server.met_BaseUrl()) + "/", std::nullopt);
    auto u_Page = met_MakePage();
    QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "u_RecoverButton"), Qt::LeftButton);
    ASSERT_EQ(u_Recorder.a_Urls.size(), 1);
    EXPECT_EQ(u_Recorder.a_Urls[0].toString(),
              QString::fromStdString(u_Server.met_BaseUrl()) + QStringLiteral("/password-reset"));

    // Without an address, or with one that is not a web address, a warning instead.
    for (const auto& [s_Stored, s_Warning] : std::vector<std::pair<std::optional<QString>, QString>>{
             {std::nullopt, "Server URL not configured. Cannot open password reset page."},
             {QString(), "Server URL not configured. Cannot open password reset page."},
             {QStringLiteral("file:///usr/bin/xterm"),
              "Could not open password reset page: unsupported URL"}}) {
        // The page built above stays in use, so each click has to read the stored address anew.
        met_WriteSettings(s_Stored, std::nullopt);
        ModalAnswerer u_Box(Answer::Accept);
        // Over the page whose sheet makes every button's text white: still read as the dialogs are.
        u_Box.f_BeforeAnswer = [&](QDialog* u_Dialog) {
            // Gives the dialog time to be drawn before its colours are measured.
            QTest::qWait(50);
            auto* u_Ok = u_Dialog->findChild<QPushButton*>();
            ASSERT_NE(u_Ok, nullptr);
            EXPECT_GE(readable::fun_TextContrast(u_Dialog, u_Ok), 4.5) << "the OK button";
            EXPECT_GE(readable::fun_TextContrast(u_Dialog, u_Dialog->findChild<QLabel*>("qt_msgbox_label")),
                      4.5)
                << "the message";
        };
        // The warning is modal: the click returns only after the box has been answered, so its
        // title and text can be read at once.
        QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "u_RecoverButton"), Qt::LeftButton);
        EXPECT_TRUE(u_Box.met_Answered());
        EXPECT_EQ(u_Box.s_WindowTitle, QStringLiteral("Error"));
        EXPECT_EQ(u_Box.s_Text, s_Warning);
    }
    // Still the one address from the first click: none of the three warnings opened another web
    // page.
    EXPECT_EQ(u_Recorder.a_Urls.size(), 1);
    QDesktopServices::unsetUrlHandler("http");
}

TEST_F(LoginWindowTest, HelpOpensTheHelpDialog) {
    auto u_Page = met_MakePage();
    ModalAnswerer u_Answer(Answer::Accept);
    QTest::mouseClick(met_Find<QPushButton>(u_Page.get(), "helpButton"), Qt::LeftButton);
    EXPECT_EQ(u_Answer.s_ClassName, "HelpDialog");
}

TEST_F(LoginWindowTest, AnUnreadableDatabaseCountsAsNoUserBound) {
    // The file has to go before the page is built, because the bound name is read during
    // construction; the failed read is printed, and the page behaves as on a new installation.
    QFile::remove(s_Db);
    test_support::PrintCapture u_Capture;
    auto u_Page = met_MakePage();
    EXPECT_TRUE(met_Find<QLabel>(u_Page.get(), "singleUserWarning")->isVisible());
    EXPECT_NE(u_Capture.met_Text().find("Error reading username from database: "), std::string::npos);
}

TEST_F(LoginWindowTest, APageClosedDuringTheLoginLeavesItsWorkerToFinish) {
    // Keeps the worker busy long enough for the page to be destroyed in the middle of the request.
    u_Server.met_AddFault("/api/auth/login", delayed(400));
    auto u_Page = met_MakePage();
    met_LogIn(*u_Page, "alice", "secret");
    // A QPointer turns null when the worker is deleted, which lets the test see its end without
    // touching a dead object.
    QPointer<AuthThread> u_Thread = u_Page->met_AuthThread();
    ASSERT_TRUE(u_Thread);
    EXPECT_TRUE(u_Thread->isRunning());
    // Destroying a QThread that is still running aborts the program, so the page must not take its
    // worker along.
    u_Page.reset();
    // The worker finishes on its own, then goes; its result reaches nobody.
    ASSERT_TRUE(met_WaitFor([&] { return u_Thread.isNull(); }));
    EXPECT_TRUE(u_Navigator.a_Calls.empty());
}

// Returns the first visible top-level window of class T, or null if there is none. The caller does
// not become its owner, and T needs Q_OBJECT for the cast.
template <class T>
T* visibleTopLevel() {
    for (QWidget* u_Window : QApplication::topLevelWidgets())
        if (auto* u_Found = qobject_cast<T*>(u_Window); u_Found && u_Found->isVisible()) return u_Found;
    return nullptr;
}

TEST_F(LoginWindowTest, StandAloneLoginOpensTheFolderWindowThenTheMainWindow) {
    test_support::TempDir u_Folder;
    u_Auth = met_MakeAuth();
    // A null navigator makes the page open the next windows itself.
    LoginWindow u_Page(std::nullopt, u_Auth, nullptr, false);
    u_Page.show();
    {
        // The scope ends this answerer before u_Confirm takes over the dialog of the next step.
        ModalAnswerer u_FirstLogin(Answer::Accept);
        met_LogIn(u_Page, "alice", "secret");
        // The folder window is a child of the login page, so the page is only hidden and has to
        // outlive it.
        ASSERT_TRUE(met_WaitFor([&] { return u_Page.findChild<SelectFolderWindow*>() != nullptr; }));
    }
    EXPECT_FALSE(u_Page.isVisible());
    auto* u_Choice = u_Page.findChild<SelectFolderWindow*>();
    EXPECT_TRUE(u_Choice->isVisible());
    EXPECT_EQ(u_Choice->u_AuthService, u_Auth);

    ModalAnswerer u_Confirm(Answer::Accept);
    QTest::keyClicks(met_Find<QLineEdit>(u_Choice, "pathInput"), u_Folder.met_Path());
    QElapsedTimer u_SinceConfirm;  // started before the reconciliation's delay is
    u_SinceConfirm.start();
    QTest::mouseClick(met_Find<QPushButton>(u_Choice, "confirmButton"), Qt::LeftButton);
    EXPECT_FALSE(u_Choice->isVisible());
    MainWindow* u_Main = visibleTopLevel<MainWindow>();
    ASSERT_NE(u_Main, nullptr);
    EXPECT_EQ(u_Main->u_AuthService, u_Auth);
    EXPECT_TRUE(u_Main->b_HasPendingChanges);  // the pending-changes notice was asked for
    EXPECT_EQ(u_Main->u_Navigator, nullptr);
    // Starts before the main window is deleted, so anything printed during the deletion or by the
    // deferred work afterwards is caught.
    test_support::PrintCapture u_Console;
    delete u_Main;
    // The deferred reconciliation comes due while the main window is gone: once the event loop
    // has run after its 500 ms, it has run, found nothing to reconcile for, and started nothing.
    while (u_SinceConfirm.elapsed() < 700) QTest::qWait(50);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    const std::string s_Printed = u_Console.met_Text();
    EXPECT_EQ(s_Printed.find("reconciliation"), std::string::npos) << s_Printed;
}

}  // namespace

#include "login_window_test.moc"
