#pragma once

// The activity panel of a page: the box titled "Activity:" with up to two notices
// (the page's own view updates, and whether the engine is at work), fed by a
// once-a-second poll of both synchronisation services' status.

#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QBoxLayout;
class QLabel;
class QObject;
class QTimer;
class QWidget;
class SyncService;
struct SyncStatus;

using SteadyTimePoint = std::chrono::steady_clock::time_point;

inline constexpr int C_i_SyncStatusPollInterval = 1000;  // ms between polls
inline constexpr int C_i_SyncStatusRetryDelay = 50;      // ms before a failed status query is asked again
inline constexpr int C_i_SyncCompletedHideDelay =
    3000;                                            // ms "Synchronization completed" stays without a poll
inline constexpr int C_i_MinSyncDisplayTime = 2000;  // ms a change signal counts as work

inline constexpr const char* C_s_SynchronizingText = "Synchronizing with server...";
inline constexpr const char* C_s_SynchronizationCompletedText = "Synchronization completed";
inline constexpr const char* C_s_UpdatingViewText = "Updating view, please wait...";
inline constexpr const char* C_s_ViewUpdatedText = "View updated successfully";
inline constexpr const char* C_s_NothingToDisplayText = "Nothing to display";

// The manager's intervals. The program uses the defaults; tests shorten them.
struct NotificationTiming {
    int i_PollInterval = C_i_SyncStatusPollInterval;
    int i_RetryDelay = C_i_SyncStatusRetryDelay;
    int i_CompletedHideDelay = C_i_SyncCompletedHideDelay;
};

// One page's panel: its box, its labels (notices made on first need) and whether
// its last poll saw the engine at work. Guarded pointers: a destroyed label reads as none.
struct ActivityPanel {
    QPointer<QWidget> u_NotificationContainer;
    QPointer<QLabel> u_NoNotificationsLabel;
    QPointer<QLabel> u_PendingChangesLabel;
    QPointer<QLabel> u_SyncStatusLabel;
    bool b_SyncWasActive = false;
};

// What the manager reads and writes on the page it works for. The main page is its
// own host; the log page hands its manager a proxy that mixes its own panel with the
// main page's services and shared facts.
class NotificationHost {
public:
    virtual ~NotificationHost() = default;
    // The page whose life decides the host's; the poll timer lives and dies with it.
    virtual QWidget* met_HostWindow() = 0;
    // The session's local-to-server service, or none.
    virtual std::shared_ptr<SyncService> met_HostSyncService() = 0;
    // Whether the server-to-local service is applying server changes; none when the host
    // has no such service (it was stopped by logout). May throw when the query fails.
    virtual std::optional<bool> met_HostRemoteSyncInProgress() = 0;
    // The time of the page's last change signal (monotonic clock), or none.
    virtual std::optional<SteadyTimePoint>& met_LastSyncRequest() = 0;
    // How long, in ms, a change signal keeps the engine counted as at work.
    virtual int met_MinSyncDisplayTime() = 0;
    // A list refresh is pending on the main page.
    virtual bool& met_HasPendingChanges() = 0;
    virtual ActivityPanel& met_ActivityPanel() = 0;
};

// What the status queries found: each service's part of "the engine is at work".
struct EngineActivity {
    bool b_LocalRunning = false;  // a run is active, or the queue lock is taken
    long long i_PendingFiles = 0;
    bool b_RemoteApplying = false;
    bool met_IsBusy() const { return b_LocalRunning || i_PendingFiles > 0 || b_RemoteApplying; }
};

// Drives one page's activity panel. A plain member of its page; the poll timer is a
// child of the host's page, so it goes with the page.
class NotificationManager {
public:
    explicit NotificationManager(NotificationHost* u_Host, NotificationTiming u_Timing = {});
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // Builds the panel on a page into its layout (stretch 1), records its box and empty-state
    // label in the panel, then runs the page's empty-state update when one is given.
    static QWidget* met_CreateActivityPanel(ActivityPanel& u_Panel, QBoxLayout* u_ParentLayout,
                                            const std::function<void()>& f_UpdateNoNotificationsLabel = {});
    // A notice label (centred, 24 px high) appended to the panel's box; none without a box.
    static QLabel* met_MakeNotice(ActivityPanel& u_Panel, const char* s_ObjectName);

    // Both services' status through the host; a service that is absent or whose query fails
    // counts as idle. With b_RetryLocal a failed local query is asked once more after a short pause.
    static EngineActivity met_QueryEngineActivity(NotificationHost& u_Host, bool b_RetryLocal = false,
                                                  int i_RetryDelay = C_i_SyncStatusRetryDelay);

    void met_Start();
    void met_Stop();
    bool met_IsRunning() const;

    void met_UpdateSyncStatus();
    void met_UpdatePendingChanges();
    void met_HidePendingChangesNotification();
    void met_UpdateNoNotificationsLabel();

    // Settled callbacks, keyed by the object they belong to: one per owner, skipped and
    // dropped once the owner is gone. They run once at each end of a busy period.
    void met_RegisterSyncQueueSettledCallback(QObject* u_Owner, std::function<void()> f_Callback);
    void met_UnregisterSyncQueueSettledCallback(QObject* u_Owner);
    void met_EmitSyncQueueSettled();

    bool met_IsHostAlive() const { return !u_HostWindow.isNull(); }

private:
    struct SettledCallback {
        QPointer<QObject> u_Owner;
        std::function<void()> f_Callback;
    };

    NotificationHost* u_MainWindow;  // not owned
    QPointer<QWidget> u_HostWindow;
    NotificationTiming u_Timing;
    QPointer<QTimer> u_SyncStatusTimer;
    std::vector<SettledCallback> a_SyncQueueSettledCallbacks;
};

// A page with an activity panel, as the storage pop-up finds the manager to register its
// settled callback with (the pop-up's parent page).
class ActivityPage {
public:
    virtual ~ActivityPage() = default;
    virtual NotificationManager* met_GetNotificationManager() = 0;
};
