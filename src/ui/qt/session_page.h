#pragma once

// The session's main page as the pages that borrow from it see it: the log page
// (database path, hub, services, logout) and the storage pop-up (the end of the session).

#include <QString>

#include <functional>
#include <memory>

#include "ui/qt/notification_manager.h"

class FilesChangedSignal;
class QWidget;

// The main page is its own activity host; it implements this next to its QMainWindow base.
class SessionPage : public NotificationHost {
public:
    // The database path of the page's own settings.
    virtual QString met_GetDatabasePath() = 0;
    // The session's notification hub, or none.
    virtual std::shared_ptr<FilesChangedSignal> met_HostFilesChangedSignal() = 0;
    // The logout of the session. The override places its confirmation dialog over another
    // page (none: over the main page); the callback runs once when a logout goes through.
    virtual void met_SetDialogParentOverride(QWidget* u_Parent) = 0;
    virtual void met_SetOnLogoutConfirmedCallback(std::function<void()> f_Callback) = 0;
    virtual void met_OnLogoutClicked() = 0;
    // The end of the session announced by the server's text.
    virtual void met_OnSessionExpired(const QString& s_ServerError) = 0;
    // Without a shell: the page forgets its log window when it is this one.
    virtual void met_ForgetSyncLogWindow(QWidget* u_Window) = 0;
};
