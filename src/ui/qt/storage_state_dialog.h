#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <array>
#include <memory>
#include <optional>

#include "services/api_client.h"
#include "services/sync.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/notification_manager.h"
#include "ui/qt/session_page.h"

class ApiClient;
class QLabel;
class QProgressBar;
class QTimer;

namespace dialogs {
// The engine's session-end phrases and one more that only the storage request answers.
inline constexpr auto C_a_SessionExpiredErrors = [] {
    std::array<const char*, ::C_a_SessionExpiredErrors.size() + 1> a_Phrases{};
    for (std::size_t i = 0; i < ::C_a_SessionExpiredErrors.size(); ++i)
        a_Phrases[i] = ::C_a_SessionExpiredErrors[i];
    a_Phrases.back() = "missing or invalid token";
    return a_Phrases;
}();
}  // namespace dialogs

// A page that opens the storage pop-up (the main page, or the log page): its activity
// panel tells the pop-up when the session's queue has settled.
class StorageStateHost : public ActivityPage {
public:
    // The main page, which can end the session: the page itself, or the main page a log
    // page refers to; none without one.
    virtual SessionPage* met_GetSessionHandlerWindow() = 0;
    // Runs the pop-up modally over the page, guarded against the page going meanwhile.
    virtual int met_RunModal(QDialog* u_Dialog) = 0;
};

QString fun_GetStorageLevelFromPercent(int i_Percent);
void fun_ApplyStorageBarLevel(QProgressBar* u_Bar, int i_Percent);

class StorageStateDialog : public QDialog, public DraggableMixin {
    Q_OBJECT
public:
    explicit StorageStateDialog(QWidget* u_Parent = nullptr);
    ~StorageStateDialog() override;

    void met_SetRefreshContext(const std::optional<QString>& s_BaseUrl = std::nullopt,
                               const std::optional<QString>& s_Token = std::nullopt,
                               QWidget* u_SourceWindow = nullptr);
    void met_LoadData(const QString& s_UserName = QString(), const QString& s_Role = QString(),
                      const QString& s_Email = QString(), const QVariant& u_BackedUpFiles = QVariant(),
                      const QString& s_UsedStorage = QString(), const QString& s_TotalStorage = QString(),
                      const QVariant& u_UsagePercent = QVariant(), const QString& s_UsageText = QString());
    SessionPage* met_GetSessionHandlerWindow() const;
    static bool met_IsSessionTerminationError(const QString& s_Error, std::optional<int> i_StatusCode);
    bool met_HandleStorageStateApiError(const QString& s_Error, std::optional<int> i_StatusCode);
    bool met_TriggerSessionTermination(const QString& s_ServerText);
    void met_RequestRefreshAfterSyncQueueSettled();
    void met_RefreshStorageStateFromApi();
    void met_DisconnectSyncSettledCallback();
    // Fills the pop-up from a successful reply, with the defaults for missing fields.
    void met_LoadResult(const StorageStateResult& u_Result);

    std::optional<QString> s_BaseUrl;
    std::optional<QString> s_Token;
    std::unique_ptr<ApiClient> u_ApiClient;
    NotificationManager* u_SyncNotificationManager = nullptr;
    bool b_RefreshInFlight = false;
    bool b_SessionTerminationTriggered = false;
    QTimer* u_RefreshTimer = nullptr;

    QLabel* u_UserNameLabel = nullptr;
    QLabel* u_EmailLabel = nullptr;
    QLabel* u_BackedFilesLabel = nullptr;
    QProgressBar* u_ProgressBar = nullptr;
    QLabel* u_UsageLabel = nullptr;

    void done(int i_Result) override;
    // The size from the given available screen area (none: a common desktop's).
    void met_ApplyInitialSize(const std::optional<QRect>& u_Available);

protected:
    void closeEvent(QCloseEvent* u_Event) override;
    void mousePressEvent(QMouseEvent* u_Event) override;
    void mouseMoveEvent(QMouseEvent* u_Event) override;
    void mouseReleaseEvent(QMouseEvent* u_Event) override;

private:
    void met_SetupStructure();
    // The page whose driver holds the callback; the driver is reached only while it lives.
    QPointer<QWidget> u_NotifierOwner;
    // The page that opened the pop-up, for the session end.
    QPointer<QWidget> u_SourceWindow;
};

// Pop-ups opened after this call ask the server with these client options (tests only:
// shorter limits); none restores the defaults.
void fun_SetStorageStateClientOptionsForTesting(const std::optional<ApiClientOptions>& u_Options);

// The sidebar's "Storage state": asks the server on the GUI thread, then shows the pop-up.
void fun_OpenStorageStateDialog(QWidget* u_Parent = nullptr,
                                const std::optional<QString>& s_HostingUrl = std::nullopt,
                                const std::optional<QString>& s_Token = std::nullopt);
