/*
 * Shows the user's storage use in a pop-up and renews it while the pop-up is open.
 * fun_OpenStorageStateDialog runs the whole course: it makes the dialog, registers it with the
 * page's notification manager, fetches once, fills the labels, runs the modal loop and queues the
 * deletion. Later, a settled synchronisation queue starts a short timer, and its timeout fetches
 * again. Both fetches pass a failure through the same session test, which can close the pop-up and
 * hand over to the session page. Page and dialog may disappear during these calls, so both are
 * held through guarded pointers.
 */
#include "ui/qt/storage_state_dialog.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

#include "services/api_client.h"
#include "ui/qt/error_text.h"
#include "ui/resources.h"
#include "utils/console.h"

namespace {

// A function-local static holds the one set of options for the process. The reference lets the
// setter at the end of the file write to it.
std::optional<ApiClientOptions>& fun_TestClientOptions() {
    static std::optional<ApiClientOptions> u_Options;
    return u_Options;
}

ApiClient fun_MakeStorageClient() {
    return ApiClient(fun_TestClientOptions().value_or(ApiClientOptions{}));
}

// "1,000,001": groups of three digits, whatever the locale.
QString fun_GroupThousands(long long i_Value) {
    const bool b_Negative = i_Value < 0;
    // Negated as unsigned, because the smallest long long has no positive counterpart: it comes
    // out as 9223372036854775808 without overflow.
    const unsigned long long i_Magnitude = b_Negative ? 0ULL - static_cast<unsigned long long>(i_Value)
                                                      : static_cast<unsigned long long>(i_Value);
    QString s_Digits = QString::number(i_Magnitude);
    // Works from the right, so an insertion does not shift the places still to come: "1000001"
    // gets a comma at 4, then at 1, giving "1,000,001". Three digits or fewer skip the loop.
    for (int i_At = s_Digits.size() - 3; i_At > 0; i_At -= 3) s_Digits.insert(i_At, QLatin1Char(','));
    return b_Negative ? QStringLiteral("-") + s_Digits : s_Digits;
}

int fun_PercentOf(const QVariant& u_Percent) {
    bool b_Ok = false;
    const double f_Value = u_Percent.toDouble(&b_Ok);
    // Text that is no number, an infinity or a NaN counts as 0.
    if (!b_Ok || !std::isfinite(f_Value)) return 0;
    // Clamped before the cast, since converting a double outside int's range is undefined. 69.9
    // gives 69, 120 gives 100 and -5 gives 0.
    return static_cast<int>(std::clamp(std::trunc(f_Value), 0.0, 100.0));
}

QLabel* fun_PlainLabel(const QString& s_Text, const QString& s_ObjectName, QWidget* u_Parent) {
    auto* u_Label = new QLabel(u_Parent);
    // Set before the text, so that markup in a server value is shown literally and not detected as
    // rich text.
    u_Label->setTextFormat(Qt::PlainText);
    u_Label->setText(s_Text);
    u_Label->setObjectName(s_ObjectName);
    return u_Label;
}

}  // namespace

// The limits belong to the upper level: 69 is normal, 70 and 89 are high, 90 is critical.
QString fun_GetStorageLevelFromPercent(int i_Percent) {
    if (i_Percent >= 90) return QStringLiteral("critical");
    if (i_Percent >= 70) return QStringLiteral("high");
    return QStringLiteral("normal");
}

void fun_ApplyStorageBarLevel(QProgressBar* u_Bar, int i_Percent) {
    const QString s_Level = fun_GetStorageLevelFromPercent(i_Percent);
    // A style sheet rule that selects on a property is not evaluated again when the property
    // changes, so the bar is unpolished and polished. A move within one level, such as 75 to 80,
    // skips that work.
    if (u_Bar->property("storageLevel").toString() != s_Level) {
        u_Bar->setProperty("storageLevel", s_Level);
        u_Bar->style()->unpolish(u_Bar);
        u_Bar->style()->polish(u_Bar);
    }
    u_Bar->update();
}

StorageStateDialog::StorageStateDialog(QWidget* u_Parent) : QDialog(u_Parent) {
    fun_SetupDialogWindow(this, QStringLiteral("Storage State"));
    setObjectName(QStringLiteral("storageStateDialog"));

    u_RefreshTimer = new QTimer(this);
    // Starting a running timer begins its 700 ms anew, so a burst gives one request: settlements
    // at 0, 300 and 600 ms lead to a single refresh at 1300 ms.
    u_RefreshTimer->setSingleShot(true);
    u_RefreshTimer->setInterval(700);
    connect(u_RefreshTimer, &QTimer::timeout, this, [this] { met_RefreshStorageStateFromApi(); });

    met_SetupStructure();

    // Comes after the structure, because it measures the finished layout.
    met_ApplyInitialSize(fun_PrimaryAvailableGeometry());
}

void StorageStateDialog::met_ApplyInitialSize(const std::optional<QRect>& u_Screen) {
    const QSize u_Available = u_Screen ? u_Screen->size() : QSize(1366, 768);
    setMinimumSize(340, 240);
    // The sheet's fonts and paddings apply at polish: measured after it, the pop-up is never
    // made smaller than its contents need, so that no line is cut.
    ensurePolished();
    if (layout()) layout()->activate();
    // 380 wide where the screen allows it, otherwise the screen less 40: a 400 pixel screen gives
    // 360. The height below starts the same way from 300 and is then raised to what the contents
    // need.
    const int i_Width = std::min(380, std::max(300, u_Available.width() - 40));
    int i_Height = std::min(300, std::max(200, u_Available.height() - 80));
    // The wrapped e-mail label makes the needed height depend on the width, so it is asked for the
    // width chosen above.
    if (layout() && layout()->hasHeightForWidth()) {
        i_Height = std::max(i_Height, layout()->totalHeightForWidth(i_Width));
    } else if (layout()) {
        i_Height = std::max(i_Height, layout()->totalMinimumSize().height());
    }
    resize(i_Width, i_Height);
}

StorageStateDialog::~StorageStateDialog() = default;

void StorageStateDialog::met_SetupStructure() {
    auto* u_MainLayout = new QVBoxLayout(this);
    const int i_Margin = fun_DialogShadowMargin(this);
    u_MainLayout->setContentsMargins(i_Margin, i_Margin, i_Margin, i_Margin);
    u_MainLayout->setSpacing(0);

    // Has to run first: the frame, its layout and the title bar are used from the next line on.
    fun_CreateDialogFrameAndTitleBar(this, *this, 32);
    u_MainLayout->addWidget(u_DialogFrame);
    u_DialogFrameLayout->addWidget(u_TitleBar);

    auto* u_Header = new QWidget(u_DialogFrame);
    u_Header->setObjectName(QStringLiteral("dialogHeader"));
    auto* u_HeaderLayout = new QHBoxLayout(u_Header);
    u_HeaderLayout->setContentsMargins(12, 8, 12, 8);
    auto* u_Title = new QLabel(QStringLiteral("Storage State"), u_Header);
    u_Title->setObjectName(QStringLiteral("dialogTitle"));
    u_Title->setAlignment(Qt::AlignCenter);
    u_HeaderLayout->addWidget(u_Title);
    u_DialogFrameLayout->addWidget(u_Header);

    auto* u_Body = new QWidget(u_DialogFrame);
    u_Body->setObjectName(QStringLiteral("storageStateBody"));
    auto* u_BodyLayout = new QVBoxLayout(u_Body);
    u_BodyLayout->setContentsMargins(16, 12, 16, 16);
    u_BodyLayout->setSpacing(12);

    auto* u_Card = new QWidget(u_Body);
    u_Card->setObjectName(QStringLiteral("storageInfoCard"));
    auto* u_CardLayout = new QVBoxLayout(u_Card);
    u_CardLayout->setContentsMargins(14, 8, 14, 10);
    u_CardLayout->setSpacing(0);
    // Shown in the labels until met_LoadData fills them.
    const QString s_Dash = QStringLiteral(u"\u2014");
    u_UserNameLabel = fun_PlainLabel(s_Dash, QStringLiteral("storageUserName"), u_Card);
    u_UserNameLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    u_UserNameLabel->setContentsMargins(0, 0, 0, 6);
    u_EmailLabel = fun_PlainLabel(s_Dash, QStringLiteral("storageUserEmail"), u_Card);
    u_EmailLabel->setWordWrap(true);
    u_EmailLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    u_EmailLabel->setContentsMargins(0, 0, 0, 6);
    u_BackedFilesLabel = fun_PlainLabel(QStringLiteral("Backed up files: ") + s_Dash,
                                        QStringLiteral("storageBackedFiles"), u_Card);
    u_BackedFilesLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    u_BackedFilesLabel->setContentsMargins(0, 0, 0, 2);
    u_CardLayout->addWidget(u_UserNameLabel);
    u_CardLayout->addWidget(u_EmailLabel);
    u_CardLayout->addWidget(u_BackedFilesLabel);
    u_BodyLayout->addWidget(u_Card);

    u_ProgressBar = new QProgressBar(u_Body);
    u_ProgressBar->setObjectName(QStringLiteral("storageProgressBar"));
    u_ProgressBar->setRange(0, 100);
    u_ProgressBar->setValue(0);
    u_ProgressBar->setTextVisible(false);
    u_ProgressBar->setFixedHeight(18);
    // Matches the level of the initial 0, so the first load polishes the bar again only if it
    // lands on another level.
    u_ProgressBar->setProperty("storageLevel", QStringLiteral("normal"));
    u_BodyLayout->addWidget(u_ProgressBar);

    // arg replaces every %1 at once, so one dash fills all three places, and the last percent sign
    // stays as text.
    u_UsageLabel = fun_PlainLabel(QStringLiteral("%1 of %1 in use (%1%)").arg(s_Dash),
                                  QStringLiteral("storageUsageLabel"), u_Body);
    u_UsageLabel->setAlignment(Qt::AlignCenter);
    u_BodyLayout->addWidget(u_UsageLabel);
    u_DialogFrameLayout->addWidget(u_Body);

    auto* u_Footer = new QWidget(u_DialogFrame);
    u_Footer->setObjectName(QStringLiteral("dialogFooter"));
    auto* u_FooterLayout = new QHBoxLayout(u_Footer);
    u_FooterLayout->setContentsMargins(8, 4, 8, 8);
    u_FooterLayout->addStretch();
    auto* u_Confirm = new QPushButton(QStringLiteral("Got it"), u_Footer);
    u_Confirm->setObjectName(QStringLiteral("confirmButton"));
    u_Confirm->setFixedSize(140, 36);
    // accept ends in the done override below, which also stops the timer and drops the
    // registration.
    connect(u_Confirm, &QPushButton::clicked, this, &QDialog::accept);
    u_FooterLayout->addWidget(u_Confirm);
    u_FooterLayout->addStretch();
    u_DialogFrameLayout->addWidget(u_Footer);
}

void StorageStateDialog::met_SetRefreshContext(const std::optional<QString>& s_Url,
                                               const std::optional<QString>& s_SessionToken,
                                               QWidget* u_Source) {
    s_BaseUrl = s_Url;
    s_Token = s_SessionToken;
    // The old registration goes first, so a repeated call does not leave two behind.
    met_DisconnectSyncSettledCallback();
    QWidget* u_Page = u_Source ? u_Source : parentWidget();
    u_SourceWindow = u_Page;
    // The page interface is separate from QWidget, hence the dynamic cast. A page without it, or
    // without a manager, gets no automatic refresh; the data can still be loaded directly.
    auto* u_Host = dynamic_cast<ActivityPage*>(u_Page);
    NotificationManager* u_Notifier = u_Host ? u_Host->met_GetNotificationManager() : nullptr;
    if (!u_Notifier) return;
    try {
        QPointer<StorageStateDialog> u_Self(this);
        // The dialog's address is the key for unregistering. The callback goes through the guarded
        // pointer, so a late call after the dialog's deletion does nothing.
        u_Notifier->met_RegisterSyncQueueSettledCallback(this, [u_Self] {
            if (u_Self) u_Self->met_RequestRefreshAfterSyncQueueSettled();
        });
        // Recorded only after the registration went through, so that
        // met_DisconnectSyncSettledCallback has nothing to undo after a failure.
        u_SyncNotificationManager = u_Notifier;
        u_NotifierOwner = u_Page;
    } catch (...) {
        fun_Print(QStringLiteral("StorageStateDialog: failed to register sync-settled callback: ") +
                  fun_CurrentErrorText());
    }
}

void StorageStateDialog::met_DisconnectSyncSettledCallback() {
    NotificationManager* u_Notifier = u_SyncNotificationManager;
    // The manager is a plain pointer, so its owner page tells whether it may still be called. Once
    // the page is gone, the manager is not touched.
    const bool b_OwnerAlive = !u_NotifierOwner.isNull();
    // Cleared before the call, so a second disconnect, for instance from done after a session end,
    // returns early.
    u_SyncNotificationManager = nullptr;
    u_NotifierOwner.clear();
    if (!u_Notifier || !b_OwnerAlive) return;
    try {
        u_Notifier->met_UnregisterSyncQueueSettledCallback(this);
    } catch (...) {
        fun_Print(QStringLiteral("StorageStateDialog: failed to unregister sync-settled callback: ") +
                  fun_CurrentErrorText());
    }
}

void StorageStateDialog::met_LoadData(const QString& s_UserName, const QString& s_Role,
                                      const QString& s_Email, const QVariant& u_BackedUpFiles,
                                      const QString& s_UsedStorage, const QString& s_TotalStorage,
                                      const QVariant& u_UsagePercent, const QString& s_UsageText) {
    u_UserNameLabel->setText(s_UserName + QStringLiteral("  -  ") + s_Role);
    u_EmailLabel->setText(s_Email);
    u_BackedFilesLabel->setText(QStringLiteral("Backed up files: ") +
                                fun_GroupThousands(u_BackedUpFiles.toLongLong()));
    const int i_Percent = fun_PercentOf(u_UsagePercent);
    u_ProgressBar->setValue(i_Percent);
    fun_ApplyStorageBarLevel(u_ProgressBar, i_Percent);
    // The server's own wording wins, and blank text counts as missing. Without it, "1GB" used, an
    // empty total and 12.7 percent read "1GB of 0B in use (12%)".
    QString s_Usage = s_UsageText.trimmed();
    if (s_Usage.isEmpty()) {
        const QString s_Used = s_UsedStorage.isEmpty() ? QStringLiteral("0B") : s_UsedStorage;
        const QString s_Total = s_TotalStorage.isEmpty() ? QStringLiteral("0B") : s_TotalStorage;
        // Concatenated, so that a "%" in a server text is never taken for a placeholder.
        s_Usage = s_Used + QStringLiteral(" of ") + s_Total + QStringLiteral(" in use (") +
                  QString::number(i_Percent) + QStringLiteral("%)");
    }
    u_UsageLabel->setText(s_Usage);
}

void StorageStateDialog::met_LoadResult(const StorageStateResult& u_Result) {
    met_LoadData(u_Result.username, u_Result.role, u_Result.email,
                 QVariant::fromValue<qlonglong>(u_Result.backed_up_files),
                 u_Result.used_storage.isEmpty() ? QStringLiteral("0B") : u_Result.used_storage,
                 u_Result.quota_storage.isEmpty() ? QStringLiteral("0B") : u_Result.quota_storage,
                 QVariant::fromValue<qlonglong>(u_Result.usage_percent), u_Result.usage_text);
}

// The parent may be the session page itself or a page that can name it; with neither, the answer
// is null and a session end cannot be passed on.
SessionPage* StorageStateDialog::met_GetSessionHandlerWindow() const {
    QWidget* u_Page = parentWidget();
    if (auto* u_Handler = dynamic_cast<SessionPage*>(u_Page)) return u_Handler;
    if (auto* u_Host = dynamic_cast<StorageStateHost*>(u_Page)) return u_Host->met_GetSessionHandlerWindow();
    return nullptr;
}

bool StorageStateDialog::met_IsSessionTerminationError(const QString& s_Error,
                                                       std::optional<int> i_StatusCode) {
    const QString s_Lower = s_Error.toLower();
    // Only the error text is lowered, so a phrase in the list has to be in lower case to match.
    for (const char* s_Phrase : dialogs::C_a_SessionExpiredErrors) {
        if (s_Lower.contains(QLatin1String(s_Phrase))) return true;
    }
    // Status 401 ends the session whatever the text says.
    return i_StatusCode && *i_StatusCode == 401;
}

// True means the session's end has been taken over, so the caller neither logs nor shows anything
// more. False leaves the failure to the caller, including an expired session for which no session
// page was found.
bool StorageStateDialog::met_HandleStorageStateApiError(const QString& s_Error,
                                                        std::optional<int> i_StatusCode) {
    if (!met_IsSessionTerminationError(s_Error, i_StatusCode)) return false;
    const QString s_Text = s_Error.trimmed();
    return met_TriggerSessionTermination(s_Text.isEmpty() ? QStringLiteral("Invalid or expired token")
                                                          : s_Text);
}

bool StorageStateDialog::met_TriggerSessionTermination(const QString& s_ServerText) {
    // A second expired answer counts as handled without announcing the end again.
    if (b_SessionTerminationTriggered) return true;
    SessionPage* u_Handler = met_GetSessionHandlerWindow();
    // Returns before the flag is set, so a later error can try again.
    if (!u_Handler) return false;
    b_SessionTerminationTriggered = true;
    u_RefreshTimer->stop();
    met_DisconnectSyncSettledCallback();
    // The pop-up closes before the session page reacts, so that it does not stay over the page's
    // own dialogs. During the first fetch it is not yet visible and there is nothing to close.
    if (isVisible()) done(QDialog::Rejected);
    try {
        // The session page may delete this dialog during the call, so no member is used after it.
        u_Handler->met_OnSessionExpired(s_ServerText);
        return true;
    } catch (...) {
        fun_Print(QStringLiteral("StorageStateDialog: failed to trigger session-expired flow: ") +
                  fun_CurrentErrorText());
        return false;
    }
}

void StorageStateDialog::met_RequestRefreshAfterSyncQueueSettled() {
    // Without a URL, a token or a visible pop-up there is nothing to renew, and the event is
    // dropped.
    if (!isVisible() || !s_BaseUrl || !s_Token) return;
    u_RefreshTimer->start();
}

void StorageStateDialog::met_RefreshStorageStateFromApi() {
    // A timeout that arrives during a running request is dropped, not queued. Visibility is tested
    // again because the pop-up may have closed since the timer started.
    if (b_RefreshInFlight || !s_BaseUrl || !s_Token || !isVisible()) return;
    b_RefreshInFlight = true;
    QPointer<StorageStateDialog> u_Self(this);
    try {
        // Made at the first refresh and kept for later ones, so it also keeps the options in force
        // at that moment.
        if (!u_ApiClient) u_ApiClient = std::make_unique<ApiClient>(fun_MakeStorageClient());
        const StorageStateResult u_Result = u_ApiClient->met_GetStorageState(*s_BaseUrl, *s_Token);
        if (!u_Result.success) {
            const QString s_Error = u_Result.error.value_or(QString());
            if (!met_HandleStorageStateApiError(s_Error, u_Result.status_code)) {
                fun_Print(QStringLiteral("StorageStateDialog: sync-settled refresh failed: ") +
                          (u_Result.error ? *u_Result.error : QStringLiteral("Unknown error")));
            }
        } else {
            met_LoadResult(u_Result);
        }
    } catch (...) {
        fun_Print(QStringLiteral("StorageStateDialog: sync-settled refresh error: ") +
                  fun_CurrentErrorText());
    }
    // Handling an expired session may have deleted the dialog, so the flag is reset through the
    // guard. The reset also follows an exception, which would otherwise block later refreshes.
    if (u_Self) u_Self->b_RefreshInFlight = false;
}

// Accepting, rejecting and a session end all pass through here, so no refresh or callback stays
// pending once the modal loop ends.
void StorageStateDialog::done(int i_Result) {
    u_RefreshTimer->stop();
    met_DisconnectSyncSettledCallback();
    QDialog::done(i_Result);
}

void StorageStateDialog::closeEvent(QCloseEvent* u_Event) {
    // The title bar's close counts as "Got it".
    u_Event->accept();
    // The base handler is not called, as it would answer Rejected. The visibility test keeps a
    // dialog that has already finished from finishing twice.
    if (isVisible()) done(QDialog::Accepted);
}

void StorageStateDialog::mousePressEvent(QMouseEvent* u_Event) {
    // Presses the drag helper does not take go on to the normal dialog handling; moves and
    // releases below work alike.
    if (!met_DragMousePress(this, u_Event)) QDialog::mousePressEvent(u_Event);
}

void StorageStateDialog::mouseMoveEvent(QMouseEvent* u_Event) {
    if (!met_DragMouseMove(this, u_Event)) QDialog::mouseMoveEvent(u_Event);
}

void StorageStateDialog::mouseReleaseEvent(QMouseEvent* u_Event) {
    if (!met_DragMouseRelease(this, u_Event)) QDialog::mouseReleaseEvent(u_Event);
}

void fun_SetStorageStateClientOptionsForTesting(const std::optional<ApiClientOptions>& u_Options) {
    // Affects clients made from now on; none restores the default options.
    fun_TestClientOptions() = u_Options;
}

void fun_OpenStorageStateDialog(QWidget* u_Parent, const std::optional<QString>& s_HostingUrl,
                                const std::optional<QString>& s_Token) {
    // Both are guarded because the request's error handling and the modal loop can delete either
    // one.
    QPointer<QWidget> u_Page(u_Parent);
    QPointer<StorageStateDialog> u_Dialog(new StorageStateDialog(u_Parent));
    try {
        // A failure here costs only the automatic refresh: the first fetch below uses the
        // function's own arguments.
        u_Dialog->met_SetRefreshContext(s_HostingUrl, s_Token, u_Parent);
    } catch (...) {
        fun_Print(QStringLiteral("StorageStateDialog: failed to set refresh context: ") +
                  fun_CurrentErrorText());
    }

    // Stays false after a missing URL or token, an API error or an exception, and the zeros below
    // are then shown.
    bool b_Filled = false;
    if (s_HostingUrl && s_Token) {
        try {
            const StorageStateResult u_Result =
                fun_MakeStorageClient().met_GetStorageState(*s_HostingUrl, *s_Token);
            if (u_Result.success) {
                u_Dialog->met_LoadResult(u_Result);
                b_Filled = true;
            } else {
                const QString s_ApiLine =
                    QStringLiteral("StorageStateDialog: API returned error: ") +
                    (u_Result.error ? *u_Result.error : QStringLiteral("Unknown error"));
                bool b_Ended = false;
                try {
                    // Runs before the modal loop, so an ended session can return below without the
                    // pop-up ever appearing.
                    b_Ended = u_Dialog->met_HandleStorageStateApiError(u_Result.error.value_or(QString()),
                                                                       u_Result.status_code);
                } catch (...) {
                    fun_Print(QStringLiteral("StorageStateDialog: failed to process auth error: ") +
                              fun_CurrentErrorText());
                }
                if (b_Ended) {
                    // The session is ending: no pop-up, and the page's poll is left alone.
                    if (u_Dialog) u_Dialog->deleteLater();
                    return;
                }
                fun_Print(s_ApiLine);
            }
        } catch (...) {
            fun_Print(QStringLiteral("StorageStateDialog: failed to load API data: ") +
                      fun_CurrentErrorText());
        }
    }
    if (!b_Filled && u_Dialog) {
        u_Dialog->met_LoadData(QString(), QString(), QString(), 0, QStringLiteral("0B"), QStringLiteral("0B"),
                               0, QStringLiteral("0B of 0B in use (0%)"));
    }

    // A page that can host the pop-up runs the modal loop itself; otherwise the dialog runs its
    // own. A page deleted meanwhile casts to null and takes the second way.
    if (auto* u_Host = dynamic_cast<StorageStateHost*>(u_Page.data())) {
        u_Host->met_RunModal(u_Dialog);
    } else if (u_Dialog) {
        u_Dialog->exec();
    }

    // Tested again, since the page may have gone during the modal loop. An exception from the
    // notifier is dropped, so that the dialog's deletion below is still reached.
    if (u_Page) {
        try {
            if (auto* u_Host = dynamic_cast<ActivityPage*>(u_Page.data())) {
                if (NotificationManager* u_Notifier = u_Host->met_GetNotificationManager())
                    u_Notifier->met_Start();
            }
        } catch (...) {
        }
    }
    if (u_Dialog) u_Dialog->deleteLater();
}
