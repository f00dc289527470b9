// The activity panel on a page of its own: the notices of a local run, of the poller
// applying server changes and of both at once, each kept for its minimum time and hidden
// after; the settled callbacks; a page that goes away under its poll.

#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "services/auth.h"
#include "services/remote_sync.h"
#include "services/sync.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/notification_manager.h"
#include "ui_wait.h"

using namespace std::chrono_literals;
using namespace test_support;
using ui_wait::fun_Eventually;

namespace {

// A page that hosts its own panel over a real sync service; the poller's state is the
// page's to set, as a main page reads it from its remote service.
class PanelPage : public QWidget, public NotificationHost {
public:
    explicit PanelPage(std::shared_ptr<SyncService> u_Sync) : u_Sync(std::move(u_Sync)) {
        auto* u_Layout = new QVBoxLayout(this);
        NotificationManager::met_CreateActivityPanel(u_Panel, u_Layout);
    }

    QWidget* met_HostWindow() override { return this; }
    std::shared_ptr<SyncService> met_HostSyncService() override { return u_Sync; }
    std::optional<bool> met_HostRemoteSyncInProgress() override {
        if (u_Remote) return u_Remote->met_GetSyncStatus().sync_in_progress;
        return b_RemoteApplying;
    }
    std::optional<SteadyTimePoint>& met_LastSyncRequest() override { return d_LastSyncRequest; }
    int met_MinSyncDisplayTime() override { return i_MinSyncDisplayTime; }
    bool& met_HasPendingChanges() override { return b_HasPendingChanges; }
    ActivityPanel& met_ActivityPanel() override { return u_Panel; }

    std::shared_ptr<SyncService> u_Sync;
    std::shared_ptr<RemoteSyncService> u_Remote;  // when set, the poller's own status
    std::optional<bool> b_RemoteApplying = false;
    std::optional<SteadyTimePoint> d_LastSyncRequest;
    int i_MinSyncDisplayTime = 300;
    bool b_HasPendingChanges = false;
    ActivityPanel u_Panel;
};

class ActivityPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        u_Home.met_CreateDatabase();
        u_Auth = std::make_shared<AuthService>();
        u_Sync = SyncService::met_Create(u_Auth);
        u_Page = std::make_unique<PanelPage>(u_Sync);
        u_Page->show();
        u_Manager = std::make_unique<NotificationManager>(u_Page.get(), u_Timing);
    }
    void TearDown() override {
        u_Manager.reset();
        u_Page.reset();
        u_Sync->met_StopPauseWatcher();
    }

    // The synchronisation notice as the user sees it: its text, or "" while hidden or not made.
    QString syncNotice() const {
        QLabel* u_Label = u_Page->u_Panel.u_SyncStatusLabel;
        return u_Label && !u_Label->isHidden() ? u_Label->text() : QString();
    }
    bool nothingToDisplay() const { return !u_Page->u_Panel.u_NoNotificationsLabel->isHidden(); }

    TempHome u_Home;
    std::shared_ptr<AuthService> u_Auth;
    std::shared_ptr<SyncService> u_Sync;
    std::unique_ptr<PanelPage> u_Page;
    NotificationTiming u_Timing{/*poll*/ 40, /*retry*/ 5, /*completed hide*/ 250};
    std::unique_ptr<NotificationManager> u_Manager;
};

// Each source of work keeps "Synchronizing with server..." while it lasts; the first poll after
// all of it ended says "Synchronization completed" and runs the settled callbacks once.
TEST_F(ActivityPanelTest, RunServerChangeAndBothShowBusyUntilAllEnds) {
    struct Case {
        const char* s_Name;
        bool b_Local;
        bool b_Remote;
    };
    const Case a_Cases[] = {
        {"a local run", true, false}, {"a server-side change", false, true}, {"both", true, true}};
    int i_Settled = 0;
    QObject u_Owner;
    u_Manager->met_RegisterSyncQueueSettledCallback(&u_Owner, [&] { ++i_Settled; });

    u_Manager->met_UpdateSyncStatus();
    EXPECT_EQ(syncNotice(), "");
    EXPECT_TRUE(nothingToDisplay());
    for (const Case& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Name);
        i_Settled = 0;
        if (u_Case.b_Local) u_Sync->met_AddFileToSyncQueue(41);  // queued, no run yet
        u_Page->b_RemoteApplying = u_Case.b_Remote;
        u_Manager->met_UpdateSyncStatus();
        EXPECT_EQ(syncNotice(), "Synchronizing with server...");
        EXPECT_FALSE(nothingToDisplay());

        // With both at work, the end of one alone changes nothing.
        if (u_Case.b_Local && u_Case.b_Remote) {
            u_Page->b_RemoteApplying = false;
            u_Manager->met_UpdateSyncStatus();
            EXPECT_EQ(syncNotice(), "Synchronizing with server...");
        }
        u_Sync->met_CancelQueuedByFileId(41);
        u_Page->b_RemoteApplying = false;
        u_Manager->met_UpdateSyncStatus();
        EXPECT_EQ(syncNotice(), "Synchronization completed");
        EXPECT_EQ(i_Settled, 1);
        u_Manager->met_UpdateSyncStatus();
        EXPECT_EQ(syncNotice(), "");
        EXPECT_TRUE(nothingToDisplay());
        EXPECT_EQ(i_Settled, 1);
    }
}

// A run in progress (the run flag, or the queue lock held by a run's end) counts as work.
TEST_F(ActivityPanelTest, ActiveRunCountsAsWork) {
    u_Sync->b_SyncInProgress = true;
    u_Manager->met_UpdateSyncStatus();
    EXPECT_EQ(syncNotice(), "Synchronizing with server...");
    u_Sync->b_SyncInProgress = false;
    // A thread holding the queue lock, as the end of a run does.
    std::mutex u_Go;
    std::unique_lock<std::mutex> u_Hold(u_Go);
    std::thread u_Holder([&] {
        std::lock_guard<std::mutex> u_Queue(u_Sync->u_SyncLock);
        std::lock_guard<std::mutex> u_Wait(u_Go);
    });
    ASSERT_TRUE(fun_Eventually([&] { return u_Sync->met_GetSyncStatus().sync_in_progress; }));
    u_Manager->met_UpdateSyncStatus();
    EXPECT_EQ(syncNotice(), "Synchronizing with server...");
    u_Hold.unlock();
    u_Holder.join();
    u_Manager->met_UpdateSyncStatus();
    EXPECT_EQ(syncNotice(), "Synchronization completed");
}

// A change signal with nothing else to do: busy for the minimum display time, seen at the
// poll's steps, then completed for one poll, then hidden; the settled callbacks run once.
TEST_F(ActivityPanelTest, ChangeSignalShowsBusyForItsMinimumTimeThenCompletedThenNothing) {
    int i_Settled = 0;
    QObject u_Owner;
    u_Manager->met_RegisterSyncQueueSettledCallback(&u_Owner, [&] { ++i_Settled; });
    const auto d_Signal = std::chrono::steady_clock::now();
    u_Page->d_LastSyncRequest = d_Signal;
    u_Manager->met_Start();

    ASSERT_TRUE(fun_Eventually([&] { return syncNotice() == "Synchronizing with server..."; }));
    ASSERT_TRUE(fun_Eventually([&] { return syncNotice() != "Synchronizing with server..."; }));
    const auto d_Busy = std::chrono::steady_clock::now() - d_Signal;
    EXPECT_GE(d_Busy, std::chrono::milliseconds(u_Page->i_MinSyncDisplayTime));
    EXPECT_EQ(syncNotice(), "Synchronization completed");
    EXPECT_EQ(i_Settled, 1);
    EXPECT_FALSE(u_Page->d_LastSyncRequest.has_value());

    ASSERT_TRUE(fun_Eventually([&] { return syncNotice().isEmpty(); }));
    EXPECT_TRUE(nothingToDisplay());
    QTest::qWait(150);
    EXPECT_EQ(i_Settled, 1);
    EXPECT_TRUE(u_Manager->met_IsRunning());
}

// Without a further poll (the page's poll stopped), "Synchronization completed" goes after its
// own delay; the hide is not cancelled by a later busy poll.
TEST_F(ActivityPanelTest, CompletedNoticeHidesOnItsOwnWhenNoPollFollows) {
    u_Sync->met_AddFileToSyncQueue(7);
    u_Manager->met_UpdateSyncStatus();
    u_Sync->met_CancelQueuedByFileId(7);
    u_Manager->met_UpdateSyncStatus();
    ASSERT_EQ(syncNotice(), "Synchronization completed");
    const auto d_Shown = std::chrono::steady_clock::now();
    QTest::qWait(u_Timing.i_CompletedHideDelay / 2);
    EXPECT_EQ(syncNotice(), "Synchronization completed");
    ASSERT_TRUE(fun_Eventually([&] { return syncNotice().isEmpty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - d_Shown,
              std::chrono::milliseconds(u_Timing.i_CompletedHideDelay * 9 / 10));
    EXPECT_TRUE(nothingToDisplay());

    // Completed again, then busy again within the delay: the hide still takes the notice away.
    u_Sync->met_AddFileToSyncQueue(7);
    u_Manager->met_UpdateSyncStatus();
    u_Sync->met_CancelQueuedByFileId(7);
    u_Manager->met_UpdateSyncStatus();
    u_Sync->met_AddFileToSyncQueue(7);
    u_Manager->met_UpdateSyncStatus();
    EXPECT_EQ(syncNotice(), "Synchronizing with server...");
    ASSERT_TRUE(fun_Eventually([&] { return syncNotice().isEmpty(); }));
    u_Manager->met_UpdateSyncStatus();
    EXPECT_EQ(syncNotice(), "Synchronizing with server...");
}

// The pending notice follows the page's flag; "Nothing to display" shows exactly when no notice does.
TEST_F(ActivityPanelTest, PendingNoticeFollowsThePagesFlag) {
    // A new panel shows only its title until the first update.
    EXPECT_TRUE(u_Page->u_Panel.u_NoNotificationsLabel->isHidden());
    u_Page->b_HasPendingChanges = true;
    u_Manager->met_UpdatePendingChanges();
    ASSERT_TRUE(u_Page->u_Panel.u_PendingChangesLabel);
    EXPECT_EQ(u_Page->u_Panel.u_PendingChangesLabel->text(), "Updating view, please wait...");
    EXPECT_FALSE(u_Page->u_Panel.u_PendingChangesLabel->isHidden());
    EXPECT_FALSE(nothingToDisplay());
    EXPECT_EQ(u_Page->u_Panel.u_PendingChangesLabel->objectName(), "pendingChangesLabel");

    u_Manager->met_HidePendingChangesNotification();
    EXPECT_FALSE(u_Page->b_HasPendingChanges);
    EXPECT_TRUE(u_Page->u_Panel.u_PendingChangesLabel->isHidden());
    EXPECT_TRUE(nothingToDisplay());

    // A destroyed notice is forgotten and made again when needed.
    delete u_Page->u_Panel.u_PendingChangesLabel.data();
    u_Page->b_HasPendingChanges = true;
    u_Manager->met_UpdatePendingChanges();
    ASSERT_TRUE(u_Page->u_Panel.u_PendingChangesLabel);
    EXPECT_FALSE(u_Page->u_Panel.u_PendingChangesLabel->isHidden());
}

// Settled callbacks: one per owner, in order, once per busy period; one that fails does not
// stop the others; an owner that has gone is dropped.
TEST_F(ActivityPanelTest, SettledCallbacksRunOncePerBusyPeriod) {
    PrintCapture u_Capture;
    std::vector<QString> a_Calls;
    QObject u_First;
    auto u_Second = std::make_unique<QObject>();
    QObject u_Failing;
    u_Manager->met_RegisterSyncQueueSettledCallback(&u_Failing, [] { throw std::runtime_error("boom"); });
    u_Manager->met_RegisterSyncQueueSettledCallback(&u_First, [&] { a_Calls.push_back("first"); });
    u_Manager->met_RegisterSyncQueueSettledCallback(&u_First, [&] { a_Calls.push_back("first again"); });
    u_Manager->met_RegisterSyncQueueSettledCallback(u_Second.get(), [&] { a_Calls.push_back("second"); });
    u_Manager->met_RegisterSyncQueueSettledCallback(&u_First, {});

    const auto fun_BusyPeriod = [&] {
        u_Sync->met_AddFileToSyncQueue(3);
        u_Manager->met_UpdateSyncStatus();
        u_Sync->met_CancelQueuedByFileId(3);
        u_Manager->met_UpdateSyncStatus();
        u_Manager->met_UpdateSyncStatus();  // an idle poll after idle runs nothing
    };
    fun_BusyPeriod();
    EXPECT_EQ(a_Calls, (std::vector<QString>{"first", "second"}));
    EXPECT_NE(u_Capture.met_Text().find("NotificationManager: sync-settled callback error: boom"),
              std::string::npos);

    u_Second.reset();
    u_Manager->met_UnregisterSyncQueueSettledCallback(&u_Failing);
    u_Manager->met_UnregisterSyncQueueSettledCallback(&u_Failing);  // absent: no error
    fun_BusyPeriod();
    EXPECT_EQ(a_Calls, (std::vector<QString>{"first", "second", "first"}));
}

// The poller gone (stopped at logout): the local status alone decides. A failing remote query is idle.
TEST_F(ActivityPanelTest, MissingRemoteServiceCountsAsIdle) {
    u_Page->b_RemoteApplying = std::nullopt;
    u_Manager->met_UpdateSyncStatus();
    EXPECT_EQ(syncNotice(), "");
    u_Sync->met_AddFileToSyncQueue(5);
    u_Manager->met_UpdateSyncStatus();
    EXPECT_EQ(syncNotice(), "Synchronizing with server...");
}

// A page destroyed under a running poll and a scheduled hide: nothing runs into it.
TEST_F(ActivityPanelTest, DestroyedPageStopsThePoll) {
    u_Sync->met_AddFileToSyncQueue(9);
    u_Manager->met_Start();
    ASSERT_TRUE(fun_Eventually([&] { return syncNotice() == "Synchronizing with server..."; }));
    u_Sync->met_CancelQueuedByFileId(9);
    ASSERT_TRUE(fun_Eventually([&] { return syncNotice() == "Synchronization completed"; }));
    u_Page.reset();
    QTest::qWait(u_Timing.i_CompletedHideDelay + 100);
    EXPECT_FALSE(u_Manager->met_IsRunning());
    EXPECT_FALSE(u_Manager->met_IsHostAlive());
    u_Manager->met_UpdateSyncStatus();
    u_Manager->met_UpdatePendingChanges();
    u_Manager->met_Start();
    EXPECT_FALSE(u_Manager->met_IsRunning());
}

// The real poller downloading a file the server has: busy while it applies the change, completed
// once it has, then nothing.
TEST_F(ActivityPanelTest, PollerApplyingServerChangesShowsBusy) {
    fake_quorvel::FakeQuorvelServer u_Server;
    u_Server.met_Start();
    u_Server.met_AddAccount("demo", "demo");
    TempDir u_Folder;
    fun_WriteSettingsRow(u_Home.met_DbPath(), QString::fromStdString(u_Server.met_BaseUrl()),
                         u_Folder.met_Path());
    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
    auto u_Session = std::make_shared<AuthService>(u_Options);
    ASSERT_TRUE(u_Session->met_Authenticate("demo", "demo").success);
    u_Server.met_AddFile("demo", "from the web.txt", "", "made on the server");
    fake_quorvel::Fault u_Slow;
    u_Slow.u_Delay = std::chrono::milliseconds(600);
    u_Server.met_AddFault("/api/sync/download", u_Slow);

    RemoteSyncTiming u_RemoteTiming;
    u_RemoteTiming.f_PollInterval = 60;  // one cycle is enough here
    u_Page->u_Remote = RemoteSyncService::met_Create(u_Session, u_RemoteTiming);
    u_Page->u_Remote->met_Start();
    u_Manager->met_Start();
    ASSERT_TRUE(fun_Eventually([&] { return syncNotice() == "Synchronizing with server..."; }));
    ASSERT_TRUE(fun_Eventually([&] { return syncNotice() == "Synchronization completed"; }));
    EXPECT_TRUE(QFile::exists(u_Folder.met_File("from the web.txt")));
    ASSERT_TRUE(fun_Eventually([&] { return syncNotice().isEmpty(); }));
    u_Page->u_Remote->met_Stop();
}

}  // namespace
