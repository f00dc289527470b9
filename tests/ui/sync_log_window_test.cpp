// The synchronisation log page over a real database and a real notification hub: its rows
// and badges, its search, change signals folded into one reload, nothing done while hidden,
// the final refresh after the engine settles, and the logout started from it.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/files_changed_signal.h"
#include "services/auth.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/components/elided_label.h"
#include "ui/qt/session_page.h"
#include "ui/qt/sync_log_window.h"
#include "ui_wait.h"

using namespace std::chrono_literals;
using namespace test_support;
using ui_wait::fun_Eventually;

namespace {

// The session's main page as the log page borrows from it: a real hub, a real sync service,
// the database path; the poller's state is the page's to set. Its logout confirms at once.
class SessionMainPage : public QMainWindow, public SessionPage {
public:
    // The parameters share the members' names. Inside each pair of parentheses the name means the
    // parameter, so the moves empty the arguments and not the members.
    SessionMainPage(QString s_DbPath, std::shared_ptr<SyncService> u_Sync)
        : s_DbPath(std::move(s_DbPath)), u_Sync(std::move(u_Sync)), u_Hub(fun_MakeFilesChangedSignal()) {}

    QWidget* met_HostWindow() override { return this; }
    std::shared_ptr<SyncService> met_HostSyncService() override { return u_Sync; }
    // Starts as a set false, meaning known and not applying. An empty optional would be a third
    // state, which the return type allows.
    std::optional<bool> met_HostRemoteSyncInProgress() override { return b_RemoteApplying; }
    // Handed out by reference, so the log page and this page work on one value. The panel test
    // sets the time here and then waits for the log page to empty it.
    std::optional<SteadyTimePoint>& met_LastSyncRequest() override { return d_LastSyncRequest; }
    int met_MinSyncDisplayTime() override { return 100; }
    // Also a reference. A test sets the flag before building the log page, which then shows the
    // pending notice from the start.
    bool& met_HasPendingChanges() override { return b_HasPendingChanges; }
    ActivityPanel& met_ActivityPanel() override { return u_Panel; }
    QString met_GetDatabasePath() override { return s_DbPath; }
    std::shared_ptr<FilesChangedSignal> met_HostFilesChangedSignal() override { return u_Hub; }
    void met_SetDialogParentOverride(QWidget* u_Parent) override { u_DialogParentOverride = u_Parent; }
    // Keeps only the latest callback. It stays stored when a logout is cancelled and is used up
    // when one is confirmed.
    void met_SetOnLogoutConfirmedCallback(std::function<void()> f_Callback) override {
        f_OnLogoutConfirmed = std::move(f_Callback);
    }
    // Notes the dialog parent before deciding anything, because the override is expected to be
    // null again once the click has been handled. A cancelled logout returns with the callback
    // still stored. On confirmation, std::exchange empties the member before the call, so the
    // callback runs once at most and is not destroyed while it runs, even if it registers another.
    void met_OnLogoutClicked() override {
        u_DialogParentAtLogout = u_DialogParentOverride;
        if (!b_ConfirmLogout) return;
        if (f_OnLogoutConfirmed) std::exchange(f_OnLogoutConfirmed, {})();
    }
    void met_OnSessionExpired(const QString& s_ServerError) override {
        a_SessionEnds.push_back(s_ServerError);
    }
    void met_ForgetSyncLogWindow(QWidget* u_Window) override { u_ForgotWindow = u_Window; }

    QString s_DbPath;
    std::shared_ptr<SyncService> u_Sync;
    std::shared_ptr<FilesChangedSignal> u_Hub;
    std::optional<bool> b_RemoteApplying = false;
    std::optional<SteadyTimePoint> d_LastSyncRequest;
    bool b_HasPendingChanges = false;
    ActivityPanel u_Panel;
    // QPointer turns null when its widget is destroyed, so a stale parent reads as null here and
    // not as a dangling address.
    QPointer<QWidget> u_DialogParentOverride;
    QPointer<QWidget> u_DialogParentAtLogout;
    std::function<void()> f_OnLogoutConfirmed;
    bool b_ConfirmLogout = true;
    // A plain address, compared with the page but never dereferenced, so it may outlive the window
    // it names.
    QWidget* u_ForgotWindow = nullptr;
    QStringList a_SessionEnds;
};

// One shown row, read back from its widgets.
struct ShownRow {
    // The expected rows are filled by position, so the order of these fields matters. Those rows
    // leave the date and the tool tip blank, since the test works both out itself.
    QString s_Name;
    QString s_Date;
    QString s_Badge;
    QString s_BadgeState;
    QString s_Info;
    QString s_InfoState;
    QString s_InfoToolTip;
};

// Each test starts with its own home, database, services and main page, but without a log page.
// Rows can therefore be written first and the page built when the test is ready, with its show as
// a separate step.
class SyncLogWindowTest : public ::testing::Test {
protected:
    // The database comes first because the main page copies its path, and the sync service is
    // built on the same AuthService that makePage later gives the log page.
    void SetUp() override {
        s_DbPath = u_Home.met_CreateDatabase();
        u_Auth = std::make_shared<AuthService>();
        u_Sync = SyncService::met_Create(u_Auth);
        u_Main = std::make_unique<SessionMainPage>(s_DbPath, u_Sync);
        // The waits in the tests are multiples of these values, so change them with care. The
        // burst test sleeps half the refresh delay, 75 ms, between signals, and the search
        // debounce of 30 ms is well inside that delay.
        u_Timing.i_RefreshDelay = 150;
        u_Timing.i_MonitorInterval = 50;
        u_Timing.i_ViewUpdatedHide = 200;
        u_Timing.i_SearchDebounce = 30;
        u_Timing.u_Panel = NotificationTiming{40, 5, 250};
    }
    // The log page holds a raw pointer to the main page, so it must go first. The fixture still
    // owns a share of the sync service at the end, which is why its watcher can be stopped after
    // both pages are gone.
    void TearDown() override {
        u_Page.reset();
        u_Main.reset();
        u_Sync->met_StopPauseWatcher();
    }

    // Builds the page without showing it, since several tests check what holds before the first
    // show. The flag is true for a page inside the shell; the legacy window test builds its own
    // page with false.
    void makePage() {
        u_Page = std::make_unique<SyncLogWindow>(u_Auth, u_Main.get(), nullptr, true, u_Timing);
        u_Page->resize(1200, 800);
    }

    // Returns the new row's id, which addLog stores in i_FileMetadataId to tie a log entry to its
    // file name. The other values are the same for each file.
    long long addFile(const QString& s_Name) {
        return FileMetadataRepository(s_DbPath).met_Insert(s_Name, QString("abc"), QString("txt"), QString(),
                                                           10, QString("2024-01-01 00:00:00"), 0);
    }
    // A log row with its own time text, as the engine (or anything else) left it.
    void addLog(long long i_FileId, const QString& s_Action, const std::optional<QString>& s_Message,
                const QString& s_Time) {
        // Opens a connection of its own and commits before returning, so the row can be seen from
        // another connection as soon as the call ends.
        Connection u_Conn(s_DbPath);
        addLog(u_Conn, i_FileId, s_Action, s_Message, s_Time);
        u_Conn.met_Commit();
    }
    // Leaves the commit to the caller, so that many rows can share one transaction. Without that
    // commit the page would not see them.
    static void addLog(Connection& u_Conn, long long i_FileId, const QString& s_Action,
                       const std::optional<QString>& s_Message, const QString& s_Time) {
        // Written as plain SQL so that the time can be any text, even one that is no date. A
        // missing message is bound as a default DbValue and so stays distinct from an empty
        // string, which the badge test covers as a case of its own.
        u_Conn.met_Execute(
            "INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action, s_Message) VALUES (?, ?, ?, "
            "?)",
            {i_FileId, s_Time, s_Action, s_Message ? DbValue(*s_Message) : DbValue()});
    }

    // Reads the direct children of the container in child order, which the tests take as the order
    // from top to bottom. Visibility is not looked at, so a row still parented to the container
    // counts even when hidden. A page must have been built first.
    std::vector<ShownRow> rows() const {
        std::vector<ShownRow> a_Rows;
        auto* u_Container = u_Page->findChild<QWidget*>("syncLogRowsContainer");
        for (QFrame* u_Row : u_Container->findChildren<QFrame*>("syncLogRow", Qt::FindDirectChildrenOnly)) {
            ShownRow u_Shown;
            // Takes the full text and not what is drawn, so the result does not depend on how much
            // the label had to cut at its width.
            u_Shown.s_Name = u_Row->findChild<ElidedLabel*>("syncLogFileName")->s_FullText;
            u_Shown.s_Date = u_Row->findChild<QLabel*>("syncLogDate")->text();
            auto* u_Badge = u_Row->findChild<QLabel*>("statusBadge");
            u_Shown.s_Badge = u_Badge->text();
            u_Shown.s_BadgeState = u_Badge->property("state").toString();
            auto* u_Info = u_Row->findChild<ElidedLabel*>("syncLogInfo");
            u_Shown.s_Info = u_Info->s_FullText;
            u_Shown.s_InfoState = u_Info->property("state").toString();
            u_Shown.s_InfoToolTip = u_Info->toolTip();
            a_Rows.push_back(u_Shown);
        }
        return a_Rows;
    }
    std::vector<QString> names() const {
        std::vector<QString> a_Names;
        for (const ShownRow& u_Row : rows()) a_Names.push_back(u_Row.s_Name);
        return a_Names;
    }
    // isHidden asks whether the label itself was hidden, whereas isVisible would also be false
    // while the page around it is not shown. An empty result means the label is hidden or has no
    // text.
    QString emptyState() const {
        auto* u_Label = u_Page->findChild<QLabel*>("syncLogEmptyLabel");
        return u_Label->isHidden() ? QString() : u_Label->text();
    }
    // The label pointer can be null while the panel has had nothing to show, and that counts as no
    // notice. Using isHidden lets the tests read a notice before the page's first show.
    QString pendingNotice() const {
        QLabel* u_Label = u_Page->u_Panel.u_PendingChangesLabel;
        return u_Label && !u_Label->isHidden() ? u_Label->text() : QString();
    }
    // Clears the box and then sends one key at a time, so a single call causes several text
    // changes for the debounce to fold together. It does not wait for the result; callers poll
    // with fun_Eventually.
    void typeSearch(const QString& s_Text) {
        auto* u_Input = u_Page->findChild<QLineEdit*>("searchInput");
        u_Input->clear();
        QTest::keyClicks(u_Input, s_Text);
    }

    // Declared first and so destroyed last, which keeps the folder with the database in place
    // until the other members are gone.
    TempHome u_Home;
    QString s_DbPath;
    std::shared_ptr<AuthService> u_Auth;
    std::shared_ptr<SyncService> u_Sync;
    std::unique_ptr<SessionMainPage> u_Main;
    SyncLogTiming u_Timing;
    std::unique_ptr<SyncLogWindow> u_Page;
};

TEST_F(SyncLogWindowTest, RowsShowBadgesAndInformationByAction) {
    const long long i_Report = addFile("report.pdf");
    const long long i_Photo = addFile("photo <b>1</b>.png");
    struct Case {
        const char* s_Action;
        std::optional<QString> s_Message;
        ShownRow u_Expected;
    };
    // With "Synchronized" the start of the message picks the information text and case matters:
    // "Rename synchronized" gives a text, "rename synchronized" gives none. "Restored" has its
    // text without any message. An error shows its message trimmed, and the error state appears
    // only when there is text to show, so an empty message stays "normal".
    const Case a_Cases[] = {
        {"Synchronized",
         QString("File synchronized successfully"),
         {"report.pdf", "", "CORRECT", "active", "Uploaded succesfully", "normal", ""}},
        {"Synchronized",
         QString("Rename synchronized successfully: old.pdf -> report.pdf"),
         {"report.pdf", "", "CORRECT", "active", "Renamed succesfully", "normal", ""}},
        {"Synchronized",
         QString("rename synchronized successfully: lower case"),
         {"report.pdf", "", "CORRECT", "active", "", "normal", ""}},
        {"Synchronized",
         QString("Deletion synchronized successfully"),
         {"report.pdf", "", "CORRECT", "active", "Deleted succesfully", "normal", ""}},
        {"Synchronized",
         QString("No change required: old.pdf"),
         {"report.pdf", "", "CORRECT", "active", "", "normal", ""}},
        {"Restored",
         std::nullopt,
         {"photo <b>1</b>.png", "", "CORRECT", "active", "Restored succesfully", "normal", ""}},
        {"SyncError",
         QString("  Upload failed: <i>quota</i>  "),
         {"photo <b>1</b>.png", "", "ERROR", "paused", "Upload failed: <i>quota</i>", "error", ""}},
        {"SyncError", QString(), {"photo <b>1</b>.png", "", "ERROR", "paused", "", "normal", ""}},
    };
    // Oldest first in the database, so the page (newest first) shows them in reverse.
    int i_Second = 0;
    // Gives the eight cases the times 14:30:00 to 14:30:07. No two are equal, so sorting by time
    // leaves one possible order.
    for (const Case& u_Case : a_Cases) {
        const long long i_File = QString(u_Case.u_Expected.s_Name).startsWith("report") ? i_Report : i_Photo;
        addLog(i_File, u_Case.s_Action, u_Case.s_Message,
               QString("2026-03-27 14:30:%1").arg(i_Second++, 2, 10, QChar('0')));
    }
    // Later than the other readable times, so if this action were let through it would take the
    // top row and shift the rest.
    addLog(i_Report, "Modified", QString("not a sync outcome"), "2026-03-27 15:00:00");
    addLog(i_Report, "Synchronized", QString("File synchronized successfully"), "yesterday-ish");
    makePage();
    EXPECT_EQ(u_Page->met_DatabaseReloadCount(), 0);  // nothing read before the first show
    u_Page->show();

    // Read straight after show() without running the event loop: the first reload must be finished
    // when show() returns.
    const std::vector<ShownRow> a_Rows = rows();
    // Has to be an ASSERT. The loop indexes the cases with size - 1 - i, which would wrap around
    // below zero if there were more rows than cases.
    ASSERT_EQ(a_Rows.size(), std::size(a_Cases));  // the unreadable time and the other action are left out
    for (std::size_t i = 0; i < a_Rows.size(); ++i) {
        // The first row, i = 0, belongs to case 7 at 14:30:07, and the last, i = 7, to case 0 at
        // 14:30:00.
        const ShownRow& u_Want = a_Cases[std::size(a_Cases) - 1 - i].u_Expected;
        const ShownRow& u_Got = a_Rows[i];
        SCOPED_TRACE(u_Want.s_Badge.toStdString() + " " + u_Want.s_Info.toStdString());
        EXPECT_EQ(u_Got.s_Name, u_Want.s_Name);
        // The stored 2026-03-27 is shown day first, as 27-03-2026, with the time unchanged.
        EXPECT_EQ(u_Got.s_Date,
                  QString("27-03-2026 14:30:%1").arg(int(std::size(a_Cases) - 1 - i), 2, 10, QChar('0')));
        EXPECT_EQ(u_Got.s_Badge, u_Want.s_Badge);
        EXPECT_EQ(u_Got.s_BadgeState, u_Want.s_BadgeState);
        EXPECT_EQ(u_Got.s_Info, u_Want.s_Info);
        EXPECT_EQ(u_Got.s_InfoState, u_Want.s_InfoState);
        // Tool tips show the text as written, markup included.
        if (u_Want.s_Info.isEmpty()) {
            EXPECT_TRUE(u_Got.s_InfoToolTip.isEmpty());
        } else {
            EXPECT_EQ(u_Got.s_InfoToolTip, Qt::convertFromPlainText(u_Want.s_Info, Qt::WhiteSpaceNoWrap));
        }
    }
    EXPECT_EQ(emptyState(), "");
}

TEST_F(SyncLogWindowTest, ShowsTheNewestHundredAndSearchesThemWithoutReadingTheDatabase) {
    const long long i_Alpha = addFile("alpha.txt");
    const long long i_Beta = addFile("beta.txt");
    Connection u_Batch(s_DbPath);  // one transaction for all rows
    // Entry i lies i seconds after 10:00:00, so the last, 149, is at 10:02:29. Odd entries belong
    // to beta.txt and multiples of three are errors. The newest hundred are entries 50 to 149, and
    // the counts below follow from that range.
    for (int i = 0; i < 150; ++i) {
        addLog(u_Batch, i % 2 ? i_Beta : i_Alpha, i % 3 ? "Synchronized" : "SyncError",
               QString("File synchronized successfully"),
               QString("2026-01-01 10:%1:%2").arg(i / 60, 2, 10, QChar('0')).arg(i % 60, 2, 10, QChar('0')));
    }
    u_Batch.met_Commit();
    makePage();
    u_Page->show();
    ASSERT_EQ(rows().size(), 100u);
    EXPECT_EQ(rows().front().s_Date, "01-01-2026 10:02:29");  // the newest
    EXPECT_EQ(rows().back().s_Date, "01-01-2026 10:00:50");
    // Taken after the show, so any database read caused by the searches below would make the last
    // check fail.
    const int i_Reads = u_Page->met_DatabaseReloadCount();

    // Upper case against a lower-case file name shows that the search ignores case. Entries 50 to
    // 149 hold 50 odd numbers, hence 50 rows.
    typeSearch("BETA");
    ASSERT_TRUE(fun_Eventually([&] { return rows().size() == 50u; }));
    for (const QString& s_Name : names()) EXPECT_EQ(s_Name, "beta.txt");
    EXPECT_EQ(pendingNotice(), "");  // a search shows no notice

    auto* u_Filter = u_Page->findChild<QComboBox*>("filterDropdown");
    u_Filter->setCurrentText("Status");
    typeSearch("error");
    // all_of is true for an empty list, so the check for emptiness keeps a moment without rows
    // from passing as a match.
    ASSERT_TRUE(fun_Eventually([&] {
        const auto a = rows();
        return !a.empty() &&
               std::all_of(a.begin(), a.end(), [](const ShownRow& r) { return r.s_Badge == "ERROR"; });
    }));
    // The multiples of three from 51 to 147: (147 - 51) / 3 + 1 = 33. Errors older than entry 50
    // are not found, because the search covers only the hundred rows already loaded.
    EXPECT_EQ(rows().size(), 33u);

    typeSearch("nothing matches this");
    ASSERT_TRUE(fun_Eventually([&] { return rows().empty(); }));
    EXPECT_EQ(emptyState(), "No logs to display");

    u_Page->findChild<QLineEdit*>("searchInput")->clear();
    ASSERT_TRUE(fun_Eventually([&] { return rows().size() == 100u; }));
    EXPECT_EQ(u_Page->met_DatabaseReloadCount(), i_Reads);
}

TEST_F(SyncLogWindowTest, BurstOfChangeSignalsGivesOneReloadAfterTheLast) {
    const long long i_File = addFile("a.txt");
    makePage();
    u_Page->show();
    const int i_Reads = u_Page->met_DatabaseReloadCount();
    addLog(i_File, "Synchronized", QString("File synchronized successfully"), "2026-02-02 09:00:00");

    // Emitted from an engine thread, as the engine does; each within the refresh delay of the last.
    // Between them only queued signals are delivered, never a timer: however long the machine
    // stalls, the delay cannot run out in the middle of the burst.
    auto d_Last = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        // Sleeping blocks this thread, so no timer can fire meanwhile. At 75 ms it stays within
        // the 150 ms delay, which each signal is expected to start anew.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(u_Timing.i_RefreshDelay / 2));
        // Taken before the signal goes out, so the refresh timer starts later than this moment and
        // the measured time cannot come out shorter than the real delay.
        d_Last = std::chrono::steady_clock::now();
        // The thread has its own share of the hub and is joined before the test goes on. As the
        // signal comes from another thread, it waits in this thread's event queue until
        // sendPostedEvents delivers it.
        std::thread([u_Hub = u_Main->u_Hub] { emit u_Hub->filesChanged(); }).join();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(pendingNotice(), "Updating view, please wait...");
        EXPECT_EQ(u_Page->met_DatabaseReloadCount(), i_Reads);
    }
    ASSERT_TRUE(fun_Eventually([&] { return u_Page->met_DatabaseReloadCount() > i_Reads; }));
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(std::chrono::steady_clock::now() - d_Last,
              std::chrono::milliseconds(u_Timing.i_RefreshDelay * 9 / 10));
    EXPECT_EQ(names(), std::vector<QString>{"a.txt"});
    EXPECT_EQ(pendingNotice(), "View updated successfully");
    ASSERT_TRUE(fun_Eventually([&] { return pendingNotice().isEmpty(); }));
    // Twice the refresh delay is long enough for a second reload to show itself, had one of the
    // three signals left a timer behind.
    QTest::qWait(u_Timing.i_RefreshDelay * 2);
    EXPECT_EQ(u_Page->met_DatabaseReloadCount(), i_Reads + 1);

    // A change followed at once by a search: one refresh, which still reads the database for the
    // change and ends its notice.
    addLog(i_File, "Restored", std::nullopt, "2026-02-02 10:00:00");
    // Emitted on this thread, so no event loop is needed to deliver it. The request on the next
    // line passes false, and it must not cancel the database read this signal already asked for.
    emit u_Main->u_Hub->uiRefresh();
    u_Page->met_QueueRefresh(false);  // the search bar's request, within the refresh delay
    ASSERT_TRUE(fun_Eventually([&] { return u_Page->met_DatabaseReloadCount() == i_Reads + 2; }));
    EXPECT_EQ(names(), (std::vector<QString>{"a.txt", "a.txt"}));
    EXPECT_EQ(pendingNotice(), "View updated successfully");
    ASSERT_TRUE(fun_Eventually([&] { return pendingNotice().isEmpty(); }));
    QTest::qWait(u_Timing.i_RefreshDelay * 3);
    EXPECT_EQ(u_Page->met_DatabaseReloadCount(), i_Reads + 2);

    // A search alone works on the snapshot.
    typeSearch("a.");
    // 450 ms covers the 30 ms debounce and the 150 ms refresh delay, so the search has finished
    // when the counter is checked.
    QTest::qWait(u_Timing.i_RefreshDelay * 3);
    EXPECT_EQ(u_Page->met_DatabaseReloadCount(), i_Reads + 2);
    EXPECT_EQ(pendingNotice(), "");
}

// The main page had changes pending when the log page was built: the notice it shows then ends
// with the first show's reload, as a change-driven refresh's does.
TEST_F(SyncLogWindowTest, TheNoticeTakenFromTheMainPageEndsWithTheFirstShow) {
    addLog(addFile("d.txt"), "Synchronized", QString("File synchronized successfully"),
           "2026-02-02 09:00:00");
    // Must be set before makePage: the notice is checked while the page has not been shown yet.
    u_Main->b_HasPendingChanges = true;
    makePage();
    EXPECT_EQ(pendingNotice(), "Updating view, please wait...");
    u_Page->show();
    // No waiting here: both the rows and the changed notice must be in place when show() returns.
    EXPECT_EQ(names(), std::vector<QString>{"d.txt"});
    EXPECT_EQ(pendingNotice(), "View updated successfully");
    ASSERT_TRUE(fun_Eventually([&] { return pendingNotice().isEmpty(); }));
}

TEST_F(SyncLogWindowTest, HiddenPageDoesNothingAndShowingReloadsAtOnce) {
    const long long i_File = addFile("b.txt");
    makePage();
    u_Page->show();
    u_Page->hide();
    // Counted after hiding, so the reload of the first show is already included.
    const int i_Reads = u_Page->met_DatabaseReloadCount();
    addLog(i_File, "Restored", std::nullopt, "2026-02-02 09:00:00");
    emit u_Main->u_Hub->filesChanged();
    emit u_Main->u_Hub->uiRefresh();
    // 300 ms, twice the refresh delay, so a reload wrongly queued by either signal would have run
    // by now.
    QTest::qWait(u_Timing.i_RefreshDelay * 2);
    EXPECT_EQ(u_Page->met_DatabaseReloadCount(), i_Reads);
    EXPECT_EQ(pendingNotice(), "");
    EXPECT_FALSE(u_Page->met_GetNotificationManager()->met_IsRunning());
    // findChildren searches the whole tree below the page, so timers of nested widgets are checked
    // as well.
    for (QTimer* u_Timer : u_Page->findChildren<QTimer*>()) EXPECT_FALSE(u_Timer->isActive()) << u_Timer;

    u_Page->show();
    // The two signals missed while hidden add up to one reload, done inside show() and not after
    // the refresh delay.
    EXPECT_EQ(u_Page->met_DatabaseReloadCount(), i_Reads + 1);
    EXPECT_EQ(names(), std::vector<QString>{"b.txt"});
    EXPECT_TRUE(u_Page->met_GetNotificationManager()->met_IsRunning());
}

// A change-driven refresh that finds work queued keeps "Updating view, please wait..."; once the
// engine settles, one more reload follows and ends with "View updated successfully".
TEST_F(SyncLogWindowTest, RefreshWhileBusyOwesAFinalRefresh) {
    const long long i_File = addFile("c.txt");
    makePage();
    u_Page->show();
    // The queued file is what makes the engine count as busy. It stays in the queue until the test
    // cancels it further down.
    u_Sync->met_AddFileToSyncQueue(i_File);
    const int i_Reads = u_Page->met_DatabaseReloadCount();
    emit u_Main->u_Hub->filesChanged();
    ASSERT_TRUE(fun_Eventually([&] { return u_Page->met_DatabaseReloadCount() == i_Reads + 1; }));
    // Three monitor intervals of 50 ms: the page has had time to look at the engine again and must
    // neither reload nor drop the notice while the file is queued.
    QTest::qWait(u_Timing.i_MonitorInterval * 3);
    EXPECT_EQ(pendingNotice(), "Updating view, please wait...");
    EXPECT_EQ(u_Page->met_DatabaseReloadCount(), i_Reads + 1);

    // The row goes in before the queue is emptied. The other way round, the final reload could run
    // first and find nothing to show.
    addLog(i_File, "Synchronized", QString("File synchronized successfully"), "2026-02-02 09:00:00");
    u_Sync->met_CancelQueuedByFileId(i_File);
    ASSERT_TRUE(fun_Eventually([&] { return u_Page->met_DatabaseReloadCount() == i_Reads + 2; }));
    EXPECT_EQ(names(), std::vector<QString>{"c.txt"});
    EXPECT_EQ(pendingNotice(), "View updated successfully");
    ASSERT_TRUE(fun_Eventually([&] { return pendingNotice().isEmpty(); }));
}

TEST_F(SyncLogWindowTest, MissingDatabaseKeepsTheRows) {
    addLog(addFile("d.txt"), "Synchronized", QString("File synchronized successfully"),
           "2026-02-02 09:00:00");
    makePage();
    u_Page->show();
    ASSERT_EQ(rows().size(), 1u);
    // Changes only the main page's path, which met_GetDatabasePath returns afresh on each call.
    // The page was built with a good path, so the reload has to ask again to notice the change.
    u_Main->s_DbPath = u_Home.met_Home() + "/gone/quorvel.db";
    emit u_Main->u_Hub->filesChanged();
    ASSERT_TRUE(fun_Eventually([&] { return emptyState() == "Database file not found"; }));
    // The message uses the same label as an empty list, yet the row read earlier stays beside it.
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(SyncLogWindowTest, PanelSharesTheMainPagesFactsButKeepsItsOwnLabels) {
    u_Main->b_HasPendingChanges = true;
    makePage();
    // Set up with the main page's pending flag: the notice shows at once.
    EXPECT_EQ(pendingNotice(), "Updating view, please wait...");
    u_Page->show();
    // No file with this id was added. The panel reacts to the queue having an entry, not to what
    // the entry is.
    u_Sync->met_AddFileToSyncQueue(1);
    // This local label hides the fixture's member of the same name, which is why the service is
    // reached through this-> further down. The label is fetched again on each try, since it may
    // not exist yet.
    QLabel* u_Sync = nullptr;
    ASSERT_TRUE(fun_Eventually([&] {
        u_Sync = u_Page->u_Panel.u_SyncStatusLabel;
        return u_Sync && !u_Sync->isHidden() && u_Sync->text() == "Synchronizing with server...";
    }));
    EXPECT_EQ(u_Main->u_Panel.u_SyncStatusLabel, nullptr);  // the main page's panel is its own
    this->u_Sync->met_CancelQueuedByFileId(1);
    ASSERT_TRUE(fun_Eventually(
        [&] { return u_Page->u_Panel.u_SyncStatusLabel->text() == "Synchronization completed"; }));
    // An idle poll of the log page empties the shared change time.
    u_Main->d_LastSyncRequest = std::chrono::steady_clock::now() - 1s;
    // The log page writes through the reference from met_LastSyncRequest, so the reset appears in
    // the main page's own field.
    ASSERT_TRUE(fun_Eventually([&] { return !u_Main->d_LastSyncRequest.has_value(); }));
}

TEST_F(SyncLogWindowTest, LogoutFromTheLogPageOpensOverItAndClosesIt) {
    makePage();
    u_Page->show();
    u_Main->b_ConfirmLogout = false;
    u_Page->findChild<QPushButton*>("logoutButton")->click();
    EXPECT_EQ(u_Main->u_DialogParentAtLogout, u_Page.get());
    // The override must be taken back even when the logout is cancelled, or later dialogs of the
    // main page would still open over the log page.
    EXPECT_EQ(u_Main->u_DialogParentOverride, nullptr);
    EXPECT_TRUE(u_Page->isVisible());  // cancelled: the page stays

    // Confirming runs the stored callback inside the click, so the results below can be checked
    // without waiting.
    u_Main->b_ConfirmLogout = true;
    u_Page->findChild<QPushButton*>("logoutButton")->click();
    EXPECT_FALSE(u_Page->isVisible());
    EXPECT_EQ(u_Main->u_ForgotWindow, u_Page.get());
}

// Without a shell the page is a window of its own: "Backed up files" brings the main window
// back and hides the log; closing the log tells the main page to forget it.
TEST_F(SyncLogWindowTest, LegacyWindowSwapsWithTheMainWindow) {
    // Built here and not through makePage, because the fourth argument must be false to get a
    // separate window.
    u_Page = std::make_unique<SyncLogWindow>(u_Auth, u_Main.get(), nullptr, false, u_Timing);
    EXPECT_TRUE(u_Page->isWindow());
    EXPECT_EQ(u_Page->windowTitle(), "Quorvel - Synchronization log");
    u_Page->show();
    QPushButton* u_Files = nullptr;
    // The sidebar buttons share one object name, so the wanted one is picked by its text.
    for (QPushButton* u_Button : u_Page->findChildren<QPushButton*>("sidebarBtn"))
        if (u_Button->text() == "Backed up files") u_Files = u_Button;
    ASSERT_NE(u_Files, nullptr);
    u_Files->click();
    EXPECT_TRUE(u_Main->isVisible());
    EXPECT_FALSE(u_Page->isVisible());
    EXPECT_FALSE(u_Page->met_GetNotificationManager()->met_IsRunning());

    u_Page->show();
    // Closing keeps the object alive, as u_Page still owns it, so the address can be compared
    // afterwards.
    u_Page->close();
    EXPECT_EQ(u_Main->u_ForgotWindow, u_Page.get());
}

// The storage pop-up opened from the log page hands an ended session to the main page and never shows.
TEST_F(SyncLogWindowTest, StoragePopUpHandsAnEndedSessionToTheMainPage) {
    fake_quorvel::FakeQuorvelServer u_Server;
    u_Server.met_Start();
    u_Server.met_AddAccount("demo", "demo");
    // The settings row brings the fake server's address into the database, and it is written
    // before the login that depends on it.
    fun_WriteSettingsRow(s_DbPath, QString::fromStdString(u_Server.met_BaseUrl()), std::nullopt);
    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
    // Replaces the fixture's service before makePage, which passes on whatever u_Auth holds at
    // that time. The sync service keeps the one it was created with.
    u_Auth = std::make_shared<AuthService>(u_Options);
    ASSERT_TRUE(u_Auth->met_Authenticate("demo", "demo").success);
    // Done after the login, so the client still believes it has a session and learns otherwise
    // only from the server's answer.
    u_Server.met_DisplaceSessionsOf("demo");
    makePage();
    u_Page->show();
    for (QPushButton* u_Button : u_Page->findChildren<QPushButton*>("sidebarBtn"))
        if (u_Button->text() == "Storage state") u_Button->click();
    // Checked right after the click: the expired session must be reported once, before the click
    // returns.
    ASSERT_EQ(u_Main->a_SessionEnds.size(), 1);
    EXPECT_TRUE(u_Main->a_SessionEnds.front().toLower().contains("session displaced"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
