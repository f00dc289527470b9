#pragma once

// The "Backed up files" page, owner of one signed-in session's engine: it makes the
// engine when it is built, shows the session's files folder by folder, lets the user
// pause and resume single files, and ends the session (logout, the end announced by
// the engine or the storage pop-up, the close).

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "config/settings.h"
#include "models/file_metadata.h"
#include "services/engine_session.h"
#include "services/sync.h"
#include "ui/qt/modal_guard.h"
#include "ui/qt/notification_manager.h"
#include "ui/qt/session_page.h"
#include "ui/qt/storage_state_dialog.h"

class AuthService;
class FilesChangedSignal;
class LoginWindow;
class PageNavigator;
class PauseManager;
class QComboBox;
class QLineEdit;
class QTimer;
class QVBoxLayout;
class RemoteSyncService;
class SearchFilterBar;
class SyncLogWindow;
class SyncService;

// The page's intervals. The program always uses the defaults; tests shorten them.
struct MainWindowTiming {
    int i_RefreshDebounceMs = 500;
    int i_PauseDisplayMs = 60000;
    int i_PendingNoticeMs = 100;
    int i_NotificationsStartMs = 1500;
    int i_ViewUpdatedHideMs = 2000;
    int i_LogoutFinishMs = 100;
    int i_SearchDebounceMs = 300;
    EngineSessionTiming u_Engine;
    NotificationTiming u_Notifications;
};

class MainWindow : public QMainWindow, public SessionPage, public StorageStateHost {
    Q_OBJECT
public:
    explicit MainWindow(std::shared_ptr<AuthService> u_AuthService = nullptr,
                        bool b_ShowInitialLoadingNotification = false, PageNavigator* u_Navigator = nullptr,
                        bool b_Embedded = false);
    ~MainWindow() override;

    // Pages built after this call use the given intervals (tests only).
    static void met_SetTimingForTesting(const std::optional<MainWindowTiming>& u_Timing);

    // What the shell hands to the post-login reconciliation.
    std::shared_ptr<FilesChangedSignal> met_GetFilesChangedSignal() const;
    std::shared_ptr<SyncService> met_GetSyncService() const;
    std::shared_ptr<RemoteSyncService> met_GetRemoteSyncService() const;
    // The folder watcher of the session is running.
    bool met_IsWatchingFolder() const;

    // --- session owner ----------------------------------------------------------
    void met_OnLogoutClicked() override;
    void met_OnSessionExpired(const QString& s_ServerError = QString()) override;
    void met_FinishLogout(const std::optional<QString>& s_ErrorMessage = std::nullopt);
    void met_OnReconciliationFinished(bool b_ChangesDetected);
    void met_GoToSyncLog();
    void met_CloseSecondaryWindows();
    void met_StartFsWatcher();
    static bool met_IsWindowAlive(const QPointer<QWidget>& u_Window) { return !u_Window.isNull(); }
    // The login page's message for a server's text of the session's end.
    static QString met_SessionEndMessage(const QString& s_ServerError);

    // --- file view ---------------------------------------------------------------
    void met_InitData();
    void met_QueueRefresh();
    void met_RefreshFileList();
    void met_ApplySearchFilter();
    void met_OnFolderClicked(const QString& s_FolderPath);
    void met_OnBreadcrumbClicked(const QString& s_RelativePath);
    // s_Folder: the folder the file lies in; none for the folder shown.
    void met_OnPauseFile(const QString& s_FileName, const std::optional<QString>& s_Folder = std::nullopt);
    void met_OnResumeFile(const QString& s_FileName, const std::optional<QString>& s_Folder = std::nullopt);
    static std::optional<QString> met_FormatPauseRemaining(const std::optional<QString>& s_Expiration);

    // --- activity panel host -----------------------------------------------------
    void met_UpdatePendingChangesNotification();
    void met_UpdateSyncStatus();
    void met_UpdateNoNotificationsLabel();
    void met_HidePendingChangesNotification();

    QWidget* met_HostWindow() override { return this; }
    std::shared_ptr<SyncService> met_HostSyncService() override { return met_GetSyncService(); }
    std::optional<bool> met_HostRemoteSyncInProgress() override;
    std::optional<SteadyTimePoint>& met_LastSyncRequest() override { return d_LastSyncRequest; }
    int met_MinSyncDisplayTime() override { return i_MinSyncDisplayTime; }
    bool& met_HasPendingChanges() override { return b_HasPendingChanges; }
    ActivityPanel& met_ActivityPanel() override { return u_Panel; }

    // --- what the log page and the storage pop-up borrow -------------------------
    QString met_GetDatabasePath() override { return u_Settings.s_DbPath; }
    std::shared_ptr<FilesChangedSignal> met_HostFilesChangedSignal() override {
        return met_GetFilesChangedSignal();
    }
    void met_SetDialogParentOverride(QWidget* u_Parent) override { _u_DialogParentOverride = u_Parent; }
    void met_SetOnLogoutConfirmedCallback(std::function<void()> f_Callback) override {
        _u_OnLogoutConfirmedCallback = std::move(f_Callback);
    }
    void met_ForgetSyncLogWindow(QWidget* u_Window) override;
    NotificationManager* met_GetNotificationManager() override { return u_NotificationManager.get(); }
    SessionPage* met_GetSessionHandlerWindow() override { return this; }
    int met_RunModal(QDialog* u_Dialog) override { return u_ModalGuard.met_Run(u_Dialog); }

    std::shared_ptr<AuthService> u_AuthService;
    PageNavigator* u_Navigator = nullptr;
    bool b_Embedded = false;
    Settings u_Settings;
    QPointer<SyncLogWindow> u_SyncLogWindow;
    QPointer<QWidget> _u_DialogParentOverride;
    std::function<void()> _u_OnLogoutConfirmedCallback;
    std::unique_ptr<NotificationManager> u_NotificationManager;

    QString s_BackingUpFolder;
    QString s_CurrentFolder;
    std::vector<FileMetadata> a_FileMetadata;
    QTimer* u_RefreshTimer = nullptr;
    QTimer* u_PauseDisplayTimer = nullptr;
    SearchFilterBar* u_SearchBar = nullptr;
    QLineEdit* u_SearchInput = nullptr;
    QComboBox* u_FilterCombo = nullptr;

    bool b_HasPendingChanges = false;
    std::optional<SteadyTimePoint> d_LastSyncRequest;
    int i_MinSyncDisplayTime = 2000;
    ActivityPanel u_Panel;

    // How many times the list was rebuilt (the list container replaced).
    int i_ListRebuilds = 0;

signals:
    // A list refresh has been applied (records loaded and the list rebuilt).
    void listRefreshed();

protected:
    void closeEvent(QCloseEvent* u_Event) override;
    void showEvent(QShowEvent* u_Event) override;

private:
    // One row of the list, ready to be shown.
    struct ListedRow {
        bool b_Folder = false;
        QString s_Name;
        QString
            s_Path;  // folders: their path; files: their folder (both relative to the synchronised folder)
        QString s_Date;
        QString s_Size;
        QString s_Status;  // files: "active" or "paused"
        std::optional<QString> s_Remaining;
    };
    QWidget* met_MakeRow(const ListedRow& u_Row, long long i_Level, QWidget* u_Parent);

    void met_SetupUi();
    void met_ConnectHub();
    QWidget* met_CreateFileList();
    QWidget* met_CreateColumnHeader(QWidget* u_Parent);
    void met_ReplaceFileList();
    // b_KeepScroll: a refresh of the level shown keeps its scroll position.
    void met_RebuildFileList(bool b_KeepScroll);
    void met_ApplyLoadedRecords(std::vector<FileMetadata> a_Records, const std::optional<QString>& s_Error,
                                bool b_WasPending, long long i_ChangesAtRequest);
    void met_ShowPauseFailed(const QString& s_FileName);
    std::optional<long long> met_FindLoadedFileId(const QString& s_FileName, const QString& s_Folder) const;
    void met_ShowLevel(const QString& s_Folder);
    // The keyboard to the list, or to the search field while the list has no rows.
    void met_FocusPageWork();
    // After a rebuild: the first records of a page shown before they came take the keyboard.
    void met_FocusWorkOnceLoaded();
    void met_OpenStorageState();
    void met_StartSessionEnd();
    void met_EndSessionOnce(const QString& s_ServerError);
    void met_MakeInert();
    void met_PrewarmSyncLogWindow();
    SyncLogWindow* met_GetOrCreateSyncLogWindow();

    MainWindowTiming u_Timing;
    // The session's engine: the page holds exactly this one.
    std::shared_ptr<EngineSession> u_Engine;
    ModalGuard u_ModalGuard;
    QPointer<QWidget> u_MainContainer;
    QPointer<QVBoxLayout> u_SyncContentLayout;
    QPointer<QWidget> u_Breadcrumb;
    QPointer<QWidget> u_FileListContainer;
    // Loads in flight: only the newest one's records are shown.
    long long i_LoadGeneration = 0;
    // Counts the change signals: a load answers for those that came before it was asked for.
    long long i_ChangeSerial = 0;
    // Counts the changes of the folder shown: rows built for an earlier one act no more.
    long long i_LevelSerial = 0;
    // The folder the list on screen was built for.
    QString s_ListedFolder;
    // The page was shown before its first records came.
    bool b_FocusWorkOnceLoaded = false;
    bool b_LogoutConfirmed = false;
    bool b_SessionEnding = false;
    bool b_SessionEnded = false;
    bool b_Closed = false;
    QStringList a_SessionEndTexts;
    QPointer<LoginWindow> u_LegacyLoginWindow;
};
