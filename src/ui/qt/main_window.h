#pragma once

// The backed-up files page, owner of one signed-in session's engine. (Minimal
// stand-in: the page itself is built on top of this shape; the shell relies only on
// the constructor, the three service getters and the close.)

#include <QMainWindow>

#include <memory>

class AuthService;
class FilesChangedSignal;
class PageNavigator;
class RemoteSyncService;
class SyncService;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(std::shared_ptr<AuthService> u_AuthService = nullptr,
                        bool b_ShowInitialLoadingNotification = false, PageNavigator* u_Navigator = nullptr,
                        bool b_Embedded = false);

    // What the shell hands to the post-login reconciliation; empty before the engine exists.
    std::shared_ptr<FilesChangedSignal> met_GetFilesChangedSignal() const { return u_FilesChangedSignal; }
    std::shared_ptr<SyncService> met_GetSyncService() const { return u_SyncService; }
    std::shared_ptr<RemoteSyncService> met_GetRemoteSyncService() const { return u_RemoteSyncService; }

    std::shared_ptr<AuthService> u_AuthService;
    PageNavigator* u_Navigator = nullptr;
    bool b_Embedded = false;
    // A list refresh is pending; starts as the constructor's b_ShowInitialLoadingNotification.
    bool b_HasPendingChanges = false;

protected:
    std::shared_ptr<FilesChangedSignal> u_FilesChangedSignal;
    std::shared_ptr<SyncService> u_SyncService;
    std::shared_ptr<RemoteSyncService> u_RemoteSyncService;
};
