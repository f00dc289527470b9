/*
 * Polls the session's services on a timer and turns the answers into the notices of the host's
 * activity panel. A poll goes from met_QueryEngineActivity to met_UpdateSyncStatus, which picks
 * the busy, just finished or idle state, sets the label and, when a busy period ends, runs the
 * settled callbacks. The labels, the pending flag and the time of the last change belong to the
 * host and are changed here through references. The panel's box must exist before a notice can be
 * made, and polling begins only with met_Start.
 */
#include "ui/qt/notification_manager.h"

#include <QBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <thread>

#include "services/sync.h"
#include "utils/console.h"

namespace {

QString fun_ErrorText(const std::exception& u_Error) {
    return QString::fromUtf8(u_Error.what());
}

// The local status, asked once more after a pause when the first query fails; idle after two failures.
std::optional<SyncStatus> fun_QueryLocalStatus(const std::shared_ptr<SyncService>& u_Service, bool b_Retry,
                                               int i_RetryDelay) {
    if (!u_Service) return std::nullopt;
    const int i_Tries = b_Retry ? 2 : 1;
    for (int i_Try = 0; i_Try < i_Tries; ++i_Try) {
        // This blocks the calling thread, and timer polls run on the page's thread, so the delay
        // has to stay short.
        if (i_Try > 0) std::this_thread::sleep_for(std::chrono::milliseconds(i_RetryDelay));
        try {
            return u_Service->met_GetSyncStatus();
        } catch (...) {
        }
    }
    return std::nullopt;
}

bool fun_IsShown(const QPointer<QLabel>& u_Label) {
    return u_Label && !u_Label->isHidden();
}

}  // namespace

NotificationManager::NotificationManager(NotificationHost* u_Host, NotificationTiming u_Timing)
    : u_MainWindow(u_Host), u_HostWindow(u_Host ? u_Host->met_HostWindow() : nullptr), u_Timing(u_Timing) {
    // Without a host window there is no timer: starting and stopping then do nothing, and
    // met_IsRunning answers false.
    if (!u_HostWindow) return;
    auto* u_Timer = new QTimer(u_HostWindow);
    u_Timer->setInterval(u_Timing.i_PollInterval);
    QObject::connect(u_Timer, &QTimer::timeout, u_Timer, [this] { met_UpdateSyncStatus(); });
    u_SyncStatusTimer = u_Timer;
}

NotificationManager::~NotificationManager() {
    // The manager goes before its page's children; its timer and scheduled hide go with it.
    delete u_SyncStatusTimer.data();
}

QWidget* NotificationManager::met_CreateActivityPanel(
    ActivityPanel& u_Panel, QBoxLayout* u_ParentLayout,
    const std::function<void()>& f_UpdateNoNotificationsLabel) {
    auto* u_Container = new QWidget();
    u_Container->setObjectName("notificationContainer");
    u_Container->setMinimumWidth(200);
    u_Container->setMaximumWidth(280);
    u_Container->setFixedHeight(110);
    auto* u_Layout = new QVBoxLayout(u_Container);
    u_Layout->setContentsMargins(0, 0, 0, 0);
    u_Layout->setSpacing(5);
    u_Layout->setAlignment(Qt::AlignTop);

    auto* u_Title = new QLabel("Activity:", u_Container);
    u_Title->setObjectName("notificationTitle");
    u_Layout->addWidget(u_Title);

    auto* u_Empty = new QLabel(C_s_NothingToDisplayText, u_Container);
    u_Empty->setObjectName("noNotificationsLabel");
    u_Empty->setAlignment(Qt::AlignCenter);
    u_Empty->hide();
    u_Layout->addWidget(u_Empty);

    if (u_ParentLayout) u_ParentLayout->addWidget(u_Container, 1);
    u_Panel.u_NotificationContainer = u_Container;
    u_Panel.u_NoNotificationsLabel = u_Empty;
    // The box and label are already recorded in the panel at this point, because the callback may
    // read them. If it throws, the finished panel is still returned.
    if (f_UpdateNoNotificationsLabel) {
        try {
            f_UpdateNoNotificationsLabel();
        } catch (...) {
        }
    }
    return u_Container;
}

// Needs a box from met_CreateActivityPanel. On null the caller's label pointer stays empty, so the
// next update tries again.
QLabel* NotificationManager::met_MakeNotice(ActivityPanel& u_Panel, const char* s_ObjectName) {
    QWidget* u_Container = u_Panel.u_NotificationContainer;
    if (!u_Container || !u_Container->layout()) return nullptr;
    auto* u_Label = new QLabel(u_Container);
    u_Label->setObjectName(s_ObjectName);
    u_Label->setAlignment(Qt::AlignCenter);
    u_Label->setFixedHeight(24);
    u_Label->setTextFormat(Qt::PlainText);
    u_Container->layout()->addWidget(u_Label);
    return u_Label;
}

EngineActivity NotificationManager::met_QueryEngineActivity(NotificationHost& u_Host, bool b_RetryLocal,
                                                            int i_RetryDelay) {
    EngineActivity u_Activity;
    std::shared_ptr<SyncService> u_Service;
    // The two services are asked in separate try blocks, so a failure of one counts only that one
    // as idle and keeps the other's answer.
    try {
        u_Service = u_Host.met_HostSyncService();
    } catch (...) {
    }
    if (const auto u_Local = fun_QueryLocalStatus(u_Service, b_RetryLocal, i_RetryDelay)) {
        u_Activity.b_LocalRunning = u_Local->sync_in_progress;
        u_Activity.i_PendingFiles = u_Local->pending_files_count;
    }
    try {
        u_Activity.b_RemoteApplying = u_Host.met_HostRemoteSyncInProgress().value_or(false);
    } catch (...) {
        u_Activity.b_RemoteApplying = false;
    }
    return u_Activity;
}

void NotificationManager::met_Start() {
    try {
        // Starting a running QTimer again would restart its interval and put off the next poll, so
        // an active one is left alone. The first poll comes one full interval after the start.
        if (u_SyncStatusTimer && !u_SyncStatusTimer->isActive()) u_SyncStatusTimer->start();
    } catch (const std::exception& u_Error) {
        fun_Print("NotificationManager: failed to start timer: " + fun_ErrorText(u_Error));
    }
}

void NotificationManager::met_Stop() {
    try {
        if (u_SyncStatusTimer && u_SyncStatusTimer->isActive()) u_SyncStatusTimer->stop();
    } catch (const std::exception& u_Error) {
        fun_Print("NotificationManager: failed to stop timer: " + fun_ErrorText(u_Error));
    }
}

bool NotificationManager::met_IsRunning() const {
    return u_SyncStatusTimer && u_SyncStatusTimer->isActive();
}

// b_SyncWasActive carries the state from one poll to the next. A busy poll sets it, the first idle
// poll after that announces completion and clears it, and further idle polls just hide the label.
void NotificationManager::met_UpdateSyncStatus() {
    if (!met_IsHostAlive()) {
        met_Stop();
        return;
    }
    const EngineActivity u_Activity = met_QueryEngineActivity(*u_MainWindow, true, u_Timing.i_RetryDelay);
    try {
        ActivityPanel& u_Panel = u_MainWindow->met_ActivityPanel();
        if (!u_Panel.u_SyncStatusLabel)
            u_Panel.u_SyncStatusLabel = met_MakeNotice(u_Panel, "syncStatusLabel");
        QLabel* u_Label = u_Panel.u_SyncStatusLabel;

        std::optional<SteadyTimePoint>& d_LastSyncRequest = u_MainWindow->met_LastSyncRequest();
        // A recent change counts as work even while both services report idle. With a display time
        // of 2000 ms, a change at 10.0 s keeps the panel busy for polls before 12.0 s; a poll at
        // exactly 12.0 s no longer counts it.
        const bool b_RecentChange =
            d_LastSyncRequest &&
            std::chrono::steady_clock::now() <
                *d_LastSyncRequest + std::chrono::milliseconds(u_MainWindow->met_MinSyncDisplayTime());

        if (u_Activity.met_IsBusy() || b_RecentChange) {
            if (u_Label) {
                u_Label->setText(C_s_SynchronizingText);
                u_Label->show();
            }
            // Set even when no label could be made, so the settled callbacks still run for a panel
            // without a box.
            u_Panel.b_SyncWasActive = true;
        } else if (u_Panel.b_SyncWasActive) {
            if (u_Label) {
                u_Label->setText(C_s_SynchronizationCompletedText);
                u_Label->show();
            }
            // Not cancelled by a later busy poll: the hide only takes away what the last poll showed.
            if (u_SyncStatusTimer) {
                // With the default intervals an idle poll one second later hides the label before
                // this 3000 ms delay ends, so the delayed hide matters when polling has stopped
                // meanwhile. The timer object is its context, so deleting the timer cancels it.
                QTimer::singleShot(u_Timing.i_CompletedHideDelay, u_SyncStatusTimer.data(), [this] {
                    if (!met_IsHostAlive()) return;
                    ActivityPanel& u_HidePanel = u_MainWindow->met_ActivityPanel();
                    if (u_HidePanel.u_SyncStatusLabel) u_HidePanel.u_SyncStatusLabel->hide();
                    met_UpdateNoNotificationsLabel();
                });
            }
            // Both are cleared before the callbacks run, so a callback that leads back into this
            // method while the engine is idle does not announce the same end twice.
            u_Panel.b_SyncWasActive = false;
            d_LastSyncRequest.reset();
            met_EmitSyncQueueSettled();
        } else {
            if (u_Label) u_Label->hide();
            // Reached only when the stored time is absent or past its display time, so no live
            // request is lost.
            d_LastSyncRequest.reset();
        }
        met_UpdateNoNotificationsLabel();
    } catch (const std::exception& u_Error) {
        fun_Print("NotificationManager: Error updating sync status: " + fun_ErrorText(u_Error));
    }
}

void NotificationManager::met_UpdatePendingChanges() {
    if (!met_IsHostAlive()) {
        met_Stop();
        return;
    }
    ActivityPanel& u_Panel = u_MainWindow->met_ActivityPanel();
    if (!u_Panel.u_PendingChangesLabel)
        u_Panel.u_PendingChangesLabel = met_MakeNotice(u_Panel, "pendingChangesLabel");
    if (QLabel* u_Label = u_Panel.u_PendingChangesLabel) {
        if (u_MainWindow->met_HasPendingChanges()) {
            u_Label->setText(C_s_UpdatingViewText);
            u_Label->show();
        } else {
            u_Label->hide();
        }
    }
    met_UpdateNoNotificationsLabel();
}

void NotificationManager::met_HidePendingChangesNotification() {
    if (!met_IsHostAlive()) {
        met_Stop();
        return;
    }
    // Writes the host's own flag through the reference. Hiding the label alone would not last,
    // since the next met_UpdatePendingChanges would show it again.
    u_MainWindow->met_HasPendingChanges() = false;
    ActivityPanel& u_Panel = u_MainWindow->met_ActivityPanel();
    if (u_Panel.u_PendingChangesLabel) u_Panel.u_PendingChangesLabel->hide();
    met_UpdateNoNotificationsLabel();
}

// The empty-state text and the notices exclude each other, so this has to run after any change to
// a notice's visibility, as the methods above do.
void NotificationManager::met_UpdateNoNotificationsLabel() {
    if (!met_IsHostAlive()) {
        met_Stop();
        return;
    }
    ActivityPanel& u_Panel = u_MainWindow->met_ActivityPanel();
    if (!u_Panel.u_NoNotificationsLabel) return;
    // A notice counts by its own visibility flag, so that a page not on screen keeps its panel right.
    const bool b_AnyNotice =
        fun_IsShown(u_Panel.u_PendingChangesLabel) || fun_IsShown(u_Panel.u_SyncStatusLabel);
    u_Panel.u_NoNotificationsLabel->setVisible(!b_AnyNotice);
}

void NotificationManager::met_RegisterSyncQueueSettledCallback(QObject* u_Owner,
                                                               std::function<void()> f_Callback) {
    if (!u_Owner || !f_Callback) return;
    for (const SettledCallback& u_Entry : a_SyncQueueSettledCallbacks) {
        // The first callback of an owner stays and the new one is dropped; to replace it,
        // unregister the owner first. A destroyed owner's entry reads as null and cannot block a
        // new object at the same address.
        if (u_Entry.u_Owner == u_Owner) return;
    }
    a_SyncQueueSettledCallbacks.push_back({QPointer<QObject>(u_Owner), std::move(f_Callback)});
}

void NotificationManager::met_UnregisterSyncQueueSettledCallback(QObject* u_Owner) {
    std::erase_if(a_SyncQueueSettledCallbacks,
                  [u_Owner](const SettledCallback& u_Entry) { return u_Entry.u_Owner == u_Owner; });
}

void NotificationManager::met_EmitSyncQueueSettled() {
    std::erase_if(a_SyncQueueSettledCallbacks,
                  [](const SettledCallback& u_Entry) { return !u_Entry.u_Owner; });
    // A copy: a callback may register or unregister while the list is walked.
    const std::vector<SettledCallback> a_Callbacks = a_SyncQueueSettledCallbacks;
    for (const SettledCallback& u_Entry : a_Callbacks) {
        // An owner destroyed by an earlier callback of this walk is skipped here. One that was
        // merely unregistered during the walk still gets this call, because the copy holds its
        // entry.
        if (!u_Entry.u_Owner) continue;
        // Caught per callback, so one that throws does not keep the later ones from running.
        try {
            u_Entry.f_Callback();
        } catch (const std::exception& u_Error) {
            fun_Print("NotificationManager: sync-settled callback error: " + fun_ErrorText(u_Error));
        } catch (...) {
            fun_Print("NotificationManager: sync-settled callback error: unknown error");
        }
    }
}
