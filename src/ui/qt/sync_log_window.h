#pragma once

// The "Synchronization log" page: the newest synchronisation outcomes of the session's
// folder, searchable by name, date or status, reloaded while shown whenever the engine
// reports changes, with an activity panel of its own. It owns no engine object: it
// borrows the main page's database path, hub, services and logout.

#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

#include "models/file_log.h"
#include "ui/qt/notification_manager.h"
#include "ui/qt/storage_state_dialog.h"

class AuthService;
class PageNavigator;
class QLabel;
class RowListKeys;
class QTimer;
class QVBoxLayout;
class SearchFilterBar;
class SessionPage;
class SyncLogWindow;

inline constexpr int C_i_SyncLogEntryLimit = 100;
inline constexpr int C_i_SyncLogRefreshDelay = 500;      // ms from the last request to the reload
inline constexpr int C_i_SyncLogMonitorInterval = 1000;  // ms between completion checks
inline constexpr int C_i_SyncLogViewUpdatedHide = 2000;  // ms "View updated successfully" stays
inline constexpr int C_i_SyncLogSearchDebounce = 400;    // ms the search bar waits after a key

// The page's intervals. The program uses the defaults; tests shorten them.
struct SyncLogTiming {
    int i_RefreshDelay = C_i_SyncLogRefreshDelay;
    int i_MonitorInterval = C_i_SyncLogMonitorInterval;
    int i_ViewUpdatedHide = C_i_SyncLogViewUpdatedHide;
    int i_SearchDebounce = C_i_SyncLogSearchDebounce;
    NotificationTiming u_Panel;
};

// The log page's activity host: its own panel with the main page's services, change
// time and pending flag, so both pages judge the engine from the same facts. A vanished
// main page reads as no services, idle and the default display time.
class SyncLogNotificationProxy : public NotificationHost {
public:
    SyncLogNotificationProxy(SyncLogWindow* u_Window, SessionPage* u_MainWindow);

    QWidget* met_HostWindow() override;
    std::shared_ptr<SyncService> met_HostSyncService() override;
    std::optional<bool> met_HostRemoteSyncInProgress() override;
    std::optional<SteadyTimePoint>& met_LastSyncRequest() override;
    int met_MinSyncDisplayTime() override;
    bool& met_HasPendingChanges() override;
    ActivityPanel& met_ActivityPanel() override;

private:
    SessionPage* met_Main() const;

    QPointer<SyncLogWindow> u_Window;
    SessionPage* u_MainWindow;
    QPointer<QWidget> u_MainWindowGuard;
    // Stand-ins once the main page has gone.
    std::optional<SteadyTimePoint> d_OrphanLastSyncRequest;
    bool b_OrphanHasPendingChanges = false;
    ActivityPanel u_OrphanPanel;
};

class SyncLogWindow : public QMainWindow, public StorageStateHost {
    Q_OBJECT
public:
    // u_MainWindow is the session's main page (a SessionPage); none of it is taken over.
    SyncLogWindow(std::shared_ptr<AuthService> u_AuthService, QWidget* u_MainWindow,
                  PageNavigator* u_Navigator = nullptr, bool b_Embedded = false, SyncLogTiming u_Timing = {});
    ~SyncLogWindow() override;

    // A refresh request: change-driven (the hub, the completion monitor, a re-activation)
    // or search-driven (the search bar).
    void met_QueueRefresh(bool b_WantsPendingNotification = true);
    void met_ActivateWindow(bool b_ForceReload = true);
    void met_DeactivateWindow();
    void met_StopNotifications();
    void met_UpdateSyncStatus();
    void met_UpdateNoNotificationsLabel();
    void met_OnLogoutConfirmed();
    void met_OnLogoutClicked();
    void met_GoToBackedUpFiles();

    // The engine is at work: a run, queued files, or the poller applying server changes.
    bool met_IsAnySyncActive();
    // The information cell of a "Synchronized" entry.
    static QString met_BuildInformationText(const std::optional<QString>& s_Message);

    // The main page the page borrows from, or none once it has gone.
    SessionPage* met_GetMainWindowRef() const;
    QWidget* met_GetMainWindowWidget() const { return u_MainWindowGuard; }
    NotificationManager* met_GetNotificationManager() override { return u_NotificationManager.get(); }
    SessionPage* met_GetSessionHandlerWindow() override { return met_GetMainWindowRef(); }
    // The pop-up runs under the main page's guard, which holds back a session end until
    // every dialog of the session's pages has returned.
    int met_RunModal(QDialog* u_Dialog) override;
    const std::vector<FileLog>& met_GetSnapshot() const { return a_SyncLogSnapshot; }
    // How many times the table body was rebuilt from a read of the database.
    int met_DatabaseReloadCount() const { return i_DatabaseReloads; }

    std::shared_ptr<AuthService> u_AuthService;
    PageNavigator* u_Navigator;
    bool b_Embedded;

    // The page's part of the activity host.
    ActivityPanel u_Panel;

protected:
    void showEvent(QShowEvent* u_Event) override;
    void hideEvent(QHideEvent* u_Event) override;
    void closeEvent(QCloseEvent* u_Event) override;

private:
    void met_SetupUi();
    void met_SetupNotifications();
    QWidget* met_BuildTableCard();
    void met_ConnectToFilesChangedSignal();
    void met_DisconnectFromFilesChangedSignal();
    bool met_ReloadSyncLogSnapshot(int i_Limit = C_i_SyncLogEntryLimit);
    void met_LoadFilesFromDB(const QString& s_Filter, const QString& s_SearchText, bool b_UseCached);
    bool met_AddFileRow(const FileLog& u_Entry);
    void met_ClearFileRows();
    void met_ShowEmptyState(const QString& s_Text);
    void met_RefreshFileList();
    void met_UpdateTableUpdateNotification();
    void met_ShowPendingStatusMessage(const QString& s_Text);
    void met_HideViewUpdatedNotification();
    void met_CheckSyncCompletionRefresh();
    void met_RenderCurrentSearch(bool b_UseCached);
    // The table's rows as shown now, top to bottom.
    std::vector<QWidget*> met_ShownRows() const;
    // The keyboard to the table, or to the search field while the table has no rows.
    void met_FocusPageWork();
    void met_OpenStorageState();

    SessionPage* u_MainWindowRef;
    QPointer<QWidget> u_MainWindowGuard;
    SyncLogTiming u_Timing;

    std::vector<FileLog> a_SyncLogSnapshot;
    bool b_HasPendingTableUpdates = false;
    bool b_LastRefreshWantsPendingNotification = true;
    bool b_WaitingFinalRefresh = false;
    bool b_LastSyncActive = false;
    bool b_FilesChangedSignalsConnected = false;
    int i_DatabaseReloads = 0;

    QTimer* u_RefreshTimer = nullptr;
    QTimer* u_SyncMonitorTimer = nullptr;
    QTimer* u_ViewUpdatedHideTimer = nullptr;
    QMetaObject::Connection u_FilesChangedConnection;
    QMetaObject::Connection u_UiRefreshConnection;

    std::unique_ptr<SyncLogNotificationProxy> u_NotificationProxy;
    std::unique_ptr<NotificationManager> u_NotificationManager;

    SearchFilterBar* u_SearchBar = nullptr;
    QWidget* u_SyncLogRowsContainer = nullptr;
    QVBoxLayout* u_SyncLogRowsLayout = nullptr;
    QLabel* u_SyncLogEmptyLabel = nullptr;
    RowListKeys* u_RowKeys = nullptr;  // a child of the table body
};
