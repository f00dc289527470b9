// The storage pop-up against the fake server: what it shows, when it asks again,
// and how a reply that ends the session is handed on.

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/modal_guard.h"
#include "ui/qt/storage_state_dialog.h"

using fake_quorvel::FakeQuorvelServer;

namespace {

// A page that opens the pop-up: it ends sessions by recording their texts, and its real
// activity-panel driver runs the settled callbacks when told that the session went idle.
class HostPage : public QWidget, public StorageStateHost, public SessionPage {
public:
    HostPage() : u_Guard(this), u_Manager(this) {}
    NotificationManager* met_GetNotificationManager() override { return &u_Manager; }
    // The page is its own session handler, so a session end found by the pop-up or by the driver
    // arrives in met_OnSessionExpired below.
    SessionPage* met_GetSessionHandlerWindow() override { return this; }
    // The dialog runs through the page's real guard, and this call blocks until the dialog is
    // finished.
    int met_RunModal(QDialog* u_Dialog) override { return u_Guard.met_Run(u_Dialog); }
    void met_OnSessionExpired(const QString& s_ServerError) override {
        a_SessionEnds.append(s_ServerError);
        bool b_PopUpShown = false;
        // The list of top-level widgets also holds hidden ones, so a dialog counts only while it
        // is visible. Each session end adds one entry to both lists, and equal positions belong
        // together.
        for (QWidget* u_Top : QApplication::topLevelWidgets())
            b_PopUpShown = b_PopUpShown || (qobject_cast<StorageStateDialog*>(u_Top) && u_Top->isVisible());
        a_PopUpShownAtSessionEnd.append(b_PopUpShown);
    }
    // Raises the settled signal by hand, so a test can choose its moment without running a sync.
    void met_Settle() { u_Manager.met_EmitSyncQueueSettled(); }

    QWidget* met_HostWindow() override { return this; }
    // This host has no sync service, no known sync state and no files-changed signal behind it.
    // The answers from here on give the driver only what it needs to run.
    std::shared_ptr<SyncService> met_HostSyncService() override { return nullptr; }
    std::optional<bool> met_HostRemoteSyncInProgress() override { return std::nullopt; }
    // Returned by reference: the driver's state lives in this page, so each new HostPage starts
    // fresh.
    std::optional<SteadyTimePoint>& met_LastSyncRequest() override { return d_LastSyncRequest; }
    int met_MinSyncDisplayTime() override { return 2000; }
    bool& met_HasPendingChanges() override { return b_HasPendingChanges; }
    ActivityPanel& met_ActivityPanel() override { return u_Panel; }
    QString met_GetDatabasePath() override { return QString(); }
    std::shared_ptr<FilesChangedSignal> met_HostFilesChangedSignal() override { return nullptr; }
    void met_SetDialogParentOverride(QWidget*) override {}
    void met_SetOnLogoutConfirmedCallback(std::function<void()>) override {}
    void met_OnLogoutClicked() override {}
    void met_ForgetSyncLogWindow(QWidget*) override {}

    ModalGuard u_Guard;
    ActivityPanel u_Panel;
    std::optional<SteadyTimePoint> d_LastSyncRequest;
    bool b_HasPendingChanges = false;
    // Declared after the panel and the other state it reaches through the page, so it is built
    // after them and destroyed before them.
    NotificationManager u_Manager;
    QStringList a_SessionEnds;
    QList<bool> a_PopUpShownAtSessionEnd;  // for each session end: whether the pop-up was still shown
};

// What was read from the pop-up at one moment. A value with b_Shown false means that nothing was
// read, and the bar's -1 lies outside the 0 to 100 that the tests expect.
struct Shown {
    bool b_Shown = false;
    QString s_User, s_Email, s_Files, s_Usage, s_Level;
    int i_Bar = -1;
};

// Finds the widgets by object name, so renaming one in the dialog means changing it here as well.
// It also works on a dialog that is never shown, which the tests of met_LoadData rely on.
Shown fun_Read(StorageStateDialog* u_Dialog) {
    Shown u_Shown;
    u_Shown.b_Shown = true;
    u_Shown.s_User = u_Dialog->findChild<QLabel*>(QStringLiteral("storageUserName"))->text();
    u_Shown.s_Email = u_Dialog->findChild<QLabel*>(QStringLiteral("storageUserEmail"))->text();
    u_Shown.s_Files = u_Dialog->findChild<QLabel*>(QStringLiteral("storageBackedFiles"))->text();
    u_Shown.s_Usage = u_Dialog->findChild<QLabel*>(QStringLiteral("storageUsageLabel"))->text();
    auto* u_Bar = u_Dialog->findChild<QProgressBar*>(QStringLiteral("storageProgressBar"));
    u_Shown.i_Bar = u_Bar->value();
    // The level is stored on the bar as a dynamic property, apart from the bar's value.
    u_Shown.s_Level = u_Bar->property("storageLevel").toString();
    return u_Shown;
}

// Opens the pop-up; f_WhileOpen runs while it is shown, then "Got it" closes it.
Shown fun_Open(HostPage& u_Page, const std::optional<QString>& s_Url, const std::optional<QString>& s_Token,
               const std::function<void(StorageStateDialog*)>& f_WhileOpen = {}) {
    Shown u_Shown;
    // The look runs only while this call lasts: a pop-up that never opens leaves it pending,
    // and it must not fire later into these locals.
    QObject u_Scope;
    // Opening the pop-up blocks, so the look is queued beforehand and is run by the event loop
    // inside that call.
    QTimer::singleShot(0, &u_Scope, [&] {
        auto* u_Dialog = qobject_cast<StorageStateDialog*>(QApplication::activeModalWidget());
        // Without a pop-up the result keeps b_Shown false, which is how a test sees that none was
        // opened.
        if (!u_Dialog) return;
        // Read before f_WhileOpen runs, so the returned values are those at opening. A test that
        // wants later values has to read the dialog again itself.
        u_Shown = fun_Read(u_Dialog);
        if (f_WhileOpen) f_WhileOpen(u_Dialog);
        if (QPointer<StorageStateDialog>(u_Dialog) && u_Dialog->isVisible()) {
            u_Dialog->findChild<QPushButton*>(QStringLiteral("confirmButton"))->click();
        }
    });
    // Returns once the pop-up is closed, by the click above or by itself, or when none was shown.
    fun_OpenStorageStateDialog(&u_Page, s_Url, s_Token);
    return u_Shown;
}

class StorageStateDialogTest : public ::testing::Test {
protected:
    // The quota of 1000 bytes keeps the percentages easy to follow: a file of 250 bytes is 25%.
    // The token is issued by the server directly, so no login request is involved.
    void SetUp() override {
        u_Server.met_Start();
        fake_quorvel::AccountOptions u_Options;
        u_Options.s_Email = "ana@example.org";
        u_Options.s_Role = "admin";
        u_Options.i_QuotaBytes = 1000;
        u_Server.met_AddAccount("ana", "secret", u_Options);
        s_Token = QString::fromStdString(u_Server.met_IssueToken("ana"));
        s_Url = QString::fromStdString(u_Server.met_BaseUrl());
    }
    // The count covers the server's whole life, so tests that expect a refresh compare it with an
    // earlier count.
    std::size_t met_StorageRequests() const { return u_Server.met_RequestsTo("/api/storage/state").size(); }

    FakeQuorvelServer u_Server;
    QString s_Url;
    QString s_Token;
    // Declared after the server and so destroyed before it, together with the manager whose poll a
    // test may have started.
    HostPage u_Page;
};

}  // namespace

// The lower bounds belong to the higher level: 70 is already high and 90 is already critical.
TEST(StorageLevelTest, ThresholdsAndClamping) {
    EXPECT_EQ(fun_GetStorageLevelFromPercent(69), "normal");
    EXPECT_EQ(fun_GetStorageLevelFromPercent(70), "high");
    EXPECT_EQ(fun_GetStorageLevelFromPercent(89), "high");
    EXPECT_EQ(fun_GetStorageLevelFromPercent(90), "critical");
    StorageStateDialog u_Dialog;
    struct Case {
        QVariant u_Percent;
        int i_Bar;
        QString s_Level;
    };
    // 150 is cut to 100 and -3 raised to 0, text that is no number counts as 0, and 75.9 loses its
    // fraction and gives 75, not 76.
    for (const Case& u_Case : std::vector<Case>{{150, 100, "critical"},
                                                {QStringLiteral("abc"), 0, "normal"},
                                                {75.9, 75, "high"},
                                                {-3, 0, "normal"}}) {
        // The same dialog is loaded each time, so this also shows that a new level replaces the
        // old one, as when critical is followed by normal.
        u_Dialog.met_LoadData("ana", "user", "a@b", 1, "1B", "2B", u_Case.u_Percent, QString());
        const Shown u_Shown = fun_Read(&u_Dialog);
        EXPECT_EQ(u_Shown.i_Bar, u_Case.i_Bar);
        EXPECT_EQ(u_Shown.s_Level, u_Case.s_Level);
    }
}

TEST(StorageLoadDataTest, LinesAndComposedUsage) {
    StorageStateDialog u_Dialog;
    // The last argument is a ready-made usage text. One of blanks only counts as missing, so the
    // line is composed from the two sizes and the percentage.
    u_Dialog.met_LoadData("ana", QString(), "<b>ana</b>@example.org", 1000001, "1.2GB", "5GB", 24, "   ");
    Shown u_Shown = fun_Read(&u_Dialog);
    // A missing role leaves the separator and its spaces in place.
    EXPECT_EQ(u_Shown.s_User, QStringLiteral("ana  -  "));
    EXPECT_EQ(u_Shown.s_Email, QStringLiteral("<b>ana</b>@example.org"));
    // Plain text makes the tags in the address appear as typed instead of turning it bold.
    EXPECT_EQ(u_Dialog.findChild<QLabel*>(QStringLiteral("storageUserEmail"))->textFormat(), Qt::PlainText);
    EXPECT_EQ(u_Shown.s_Files, QStringLiteral("Backed up files: 1,000,001"));
    EXPECT_EQ(u_Shown.s_Usage, QStringLiteral("1.2GB of 5GB in use (24%)"));
    // A usage text that is given wins over the composed one. It is trimmed, and its %1 is shown as
    // it is.
    u_Dialog.met_LoadData("ana", "user", "", 5, "5%2GB", "", 1, " server says %1 ");
    EXPECT_EQ(fun_Read(&u_Dialog).s_Usage, QStringLiteral("server says %1"));
    // The "%2" inside the first size must survive composing; filling the placeholders one after
    // another with QString::arg would put the next value there. The empty second size becomes 0B.
    u_Dialog.met_LoadData("ana", "user", "", 5, "5%2GB", "", 1, "");
    EXPECT_EQ(fun_Read(&u_Dialog).s_Usage, QStringLiteral("5%2GB of 0B in use (1%)"));
}

TEST_F(StorageStateDialogTest, ShowsTheAccountAndStartsThePagePollAfterwards) {
    u_Server.met_AddFile("ana", "a.txt", "", std::string(250, 'x'));
    const Shown u_Shown = fun_Open(u_Page, s_Url, s_Token);
    ASSERT_TRUE(u_Shown.b_Shown);
    EXPECT_EQ(u_Shown.s_User, QStringLiteral("ana  -  admin"));
    EXPECT_EQ(u_Shown.s_Email, QStringLiteral("ana@example.org"));
    EXPECT_EQ(u_Shown.s_Files, QStringLiteral("Backed up files: 1"));
    EXPECT_EQ(u_Shown.i_Bar, 25);
    // The composed line says "in use", which does not contain " used", so this text is not the
    // composed one.
    EXPECT_TRUE(u_Shown.s_Usage.contains(QStringLiteral(" used"))) << u_Shown.s_Usage.toStdString();
    EXPECT_TRUE(u_Page.u_Manager.met_IsRunning());  // the page's poll was started
    EXPECT_TRUE(u_Page.a_SessionEnds.isEmpty());
}

TEST_F(StorageStateDialogTest, WithoutTokenOrUrlShowsThePlaceholderAndNeverAsks) {
    // The loop's names hide the fixture's members of the same name, but the list is still built
    // from those members. Each round leaves out one of the two values.
    for (const auto& [s_Url, s_Token] :
         std::vector<std::pair<std::optional<QString>, std::optional<QString>>>{{s_Url, std::nullopt},
                                                                                {std::nullopt, s_Token}}) {
        const Shown u_Shown = fun_Open(u_Page, s_Url, s_Token, [&](StorageStateDialog*) {
            u_Page.met_Settle();
            // 900 ms outlasts the 700 ms that a refresh waits after a settle, so a request
            // scheduled by mistake would show up in the count.
            QTest::qWait(900);
        });
        ASSERT_TRUE(u_Shown.b_Shown);
        EXPECT_EQ(u_Shown.s_Usage, QStringLiteral("0B of 0B in use (0%)"));
        EXPECT_EQ(u_Shown.s_Files, QStringLiteral("Backed up files: 0"));
        EXPECT_EQ(u_Shown.s_Email, QString());
        EXPECT_EQ(u_Shown.s_User, QStringLiteral("  -  "));
    }
    EXPECT_EQ(met_StorageRequests(), 0u);
}

TEST_F(StorageStateDialogTest, FollowsTheUploadsOnceTheQueueSettles) {
    std::size_t i_RequestsWhileOpen = 0;
    QString s_After;
    const Shown u_Shown = fun_Open(u_Page, s_Url, s_Token, [&](StorageStateDialog* u_Dialog) {
        // Added after the first look, so the returned values still say 0 files and only a refresh
        // can bring the 1.
        u_Server.met_AddFile("ana", "b.txt", "", std::string(500, 'y'));
        const std::size_t i_Before = met_StorageRequests();
        for (int i = 0; i < 3; ++i) {  // settles within 700 ms give one request
            u_Page.met_Settle();
            QTest::qWait(200);
        }
        // The loop has taken about 600 ms, less than the 700 ms delay, so no request may have been
        // sent yet.
        EXPECT_EQ(met_StorageRequests(), i_Before);
        QTRY_COMPARE(met_StorageRequests(), i_Before + 1);
        // Waits past another full delay, so that a second request from the three settles would be
        // counted too.
        QTest::qWait(900);
        i_RequestsWhileOpen = met_StorageRequests() - i_Before;
        s_After = fun_Read(u_Dialog).s_Files;
    });
    ASSERT_TRUE(u_Shown.b_Shown);
    EXPECT_EQ(u_Shown.s_Files, QStringLiteral("Backed up files: 0"));
    EXPECT_EQ(s_After, QStringLiteral("Backed up files: 1"));
    EXPECT_EQ(i_RequestsWhileOpen, 1u);
    // Closed: a settle asks nothing.
    const std::size_t i_Closed = met_StorageRequests();
    u_Page.met_Settle();
    QTest::qWait(900);
    EXPECT_EQ(met_StorageRequests(), i_Closed);
}

TEST_F(StorageStateDialogTest, AFirstReplyThatEndsTheSessionShowsNoPopUp) {
    struct Case {
        std::function<void()> f_Arrange;
        QString s_Handed;
    };
    const std::vector<Case> a_Cases = {
        {[&] { u_Server.met_DisplaceSessionsOf("ana"); }, QString()},
        {[&] {
             // The sessions were displaced in the case before, yet this one expects the text that
             // goes with the fault.
             u_Server.met_AddFault("/api/storage/state", fake_quorvel::Fault::met_Status(401, std::string()));
         },
         QStringLiteral("Invalid or expired token")},
    };
    for (const Case& u_Case : a_Cases) {
        // A new host for each case starts with empty lists and a poll that is not running, so the
        // checks below see this case alone.
        HostPage u_Host;
        // Has to come before f_Arrange, or it would remove the fault that the case has just added.
        u_Server.met_ClearFaults();
        u_Case.f_Arrange();
        test_support::PrintCapture u_Lines;
        const Shown u_Shown = fun_Open(u_Host, s_Url, s_Token);
        EXPECT_FALSE(u_Shown.b_Shown);
        ASSERT_EQ(u_Host.a_SessionEnds.size(), 1);
        if (u_Case.s_Handed.isEmpty()) {
            EXPECT_TRUE(u_Host.a_SessionEnds.first().toLower().contains(QStringLiteral("session displaced")));
        } else {
            EXPECT_EQ(u_Host.a_SessionEnds.first(), u_Case.s_Handed);
        }
        // Unlike after a normal pop-up, the page's poll must not be started for a session that has
        // ended.
        EXPECT_FALSE(u_Host.u_Manager.met_IsRunning());
        // The end of a session is handed to the page and not also printed as an ordinary API
        // error.
        EXPECT_EQ(u_Lines.met_Text().find("API returned error"), std::string::npos);
    }
}

TEST_F(StorageStateDialogTest, OtherFailuresShowThePlaceholderWithALine) {
    // A status 500 is a failure that leaves the session alone: its text goes to the printed line,
    // while the pop-up opens with the placeholder.
    u_Server.met_AddFault("/api/storage/state", fake_quorvel::Fault::met_Status(500, std::string("Boom")));
    test_support::PrintCapture u_Lines;
    const Shown u_Shown = fun_Open(u_Page, s_Url, s_Token);
    ASSERT_TRUE(u_Shown.b_Shown);
    EXPECT_EQ(u_Shown.s_Usage, QStringLiteral("0B of 0B in use (0%)"));
    EXPECT_NE(u_Lines.met_Text().find("StorageStateDialog: API returned error: Boom"), std::string::npos);
    EXPECT_TRUE(u_Page.a_SessionEnds.isEmpty());
}

TEST_F(StorageStateDialogTest, ARefreshThatEndsTheSessionClosesThePopUpFirstAndOnlyOnce) {
    bool b_ClosedBeforeHandOver = false;
    const Shown u_Shown = fun_Open(u_Page, s_Url, s_Token, [&](StorageStateDialog* u_Dialog) {
        QPointer<StorageStateDialog> u_Guard(u_Dialog);
        // The token was still good when the pop-up opened and is made invalid only now, so it is
        // the refresh after the settle that fails.
        u_Server.met_InvalidateDevice(s_Token.toStdString());
        u_Page.met_Settle();
        QTRY_VERIFY(u_Guard.isNull() || !u_Guard->isVisible());
        // Reached only if the pop-up closed in time, because QTRY_VERIFY otherwise returns from
        // the lambda. The flag carries that result to the gtest check below.
        b_ClosedBeforeHandOver = true;
    });
    // Still true from the look at opening, although the pop-up has since closed itself.
    ASSERT_TRUE(u_Shown.b_Shown);
    EXPECT_TRUE(b_ClosedBeforeHandOver);
    ASSERT_EQ(u_Page.a_SessionEnds.size(), 1);
    EXPECT_TRUE(u_Page.a_SessionEnds.first().toLower().contains(QStringLiteral("invalid device session")));
    EXPECT_EQ(u_Page.a_PopUpShownAtSessionEnd, QList<bool>{false});  // closed first, then handed on
    const std::size_t i_Requests = met_StorageRequests();
    u_Page.met_Settle();  // its callback was removed: nothing more is asked
    QTest::qWait(900);
    EXPECT_EQ(met_StorageRequests(), i_Requests);
}
