/*
 * Shows the log entries of the main page's database as a filterable table and keeps it current
 * while the engine works. Hub signals and search requests meet in met_QueueRefresh, whose
 * single-shot timer leads through met_RefreshFileList and met_RenderCurrentSearch to
 * met_LoadFilesFromDB, which filters a cached snapshot or a fresh read and rebuilds the rows. Two
 * flags carry what is owed between these steps: b_HasPendingTableUpdates for a change not yet
 * drawn, b_WaitingFinalRefresh for a last reload once the engine is idle. Showing the page
 * connects the hub and starts the monitor, hiding it undoes both, and the flags survive in
 * between. The proxy lets the notification manager read the main page's engine state while it
 * draws in this page's own panel.
 */
#include "ui/qt/sync_log_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include "assets/calendar_styles.h"
#include "core/files_changed_signal.h"
#include "services/auth.h"
#include "storage/file_logs_repository.h"
#include "ui/filtering.h"
#include "ui/qt/components/elided_label.h"
#include "ui/qt/components/row_list_keys.h"
#include "ui/qt/components/search_filter_bar.h"
#include "ui/qt/keyboard_helpers.h"
#include "ui/qt/modal_guard.h"
#include "ui/qt/page_navigator.h"
#include "ui/qt/session_page.h"
#include "ui/qt/storage_state_dialog.h"
#include "ui/qt/templates.h"
#include "ui/resources.h"
#include "ui/ui_helpers.h"
#include "utils/console.h"
#include "utils/date_time.h"
#include "utils/file_names.h"

namespace {

QString fun_ErrorText(const std::exception& u_Error) {
    return QString::fromUtf8(u_Error.what());
}

// A text shown in a tool tip exactly as written (tool tips read markup otherwise).
QString fun_PlainToolTip(const QString& s_Text) {
    // The text becomes escaped rich text, so a name such as a<b>c.txt keeps its angle brackets
    // instead of turning partly bold.
    return Qt::convertFromPlainText(s_Text, Qt::WhiteSpaceNoWrap);
}

// What one row shows for its entry's action.
struct RowLook {
    // The two texts are displayed as they stand; the two state strings become the labels' "state"
    // property, by which a style sheet can tell them apart. They point at string literals, so
    // nobody has to free them.
    QString s_Badge;
    const char* s_BadgeState;
    QString s_Information;
    const char* s_InformationState;
};

// Two actions have a look of their own; any other, a missing one included, gets the CORRECT badge
// and a text derived from its message.
RowLook fun_RowLook(const FileLog& u_Entry) {
    const QString s_Action = u_Entry.s_Action.value_or(QString());
    if (s_Action == QLatin1String("SyncError")) {
        // A failure shows its own message. One of blanks alone trims to nothing and takes the
        // "normal" state, so "  " gives an ERROR badge beside an empty, unmarked information cell.
        const QString s_Text = u_Entry.s_Message.value_or(QString()).trimmed();
        return {"ERROR", "paused", s_Text, s_Text.isEmpty() ? "normal" : "error"};
    }
    if (s_Action == QLatin1String("Restored")) return {"CORRECT", "active", "Restored succesfully", "normal"};
    return {"CORRECT", "active", SyncLogWindow::met_BuildInformationText(u_Entry.s_Message), "normal"};
}

// Suspends a widget's screen updates for a scope and repaints it however the scope ends.
class UpdatesSuspended {
public:
    // The end of the scope turns updates on without asking what they were before, so two of these
    // must not be nested on one widget: the inner one would resume the painting early.
    explicit UpdatesSuspended(QWidget* u_Widget) : u_Widget(u_Widget) {
        if (u_Widget) u_Widget->setUpdatesEnabled(false);
    }
    ~UpdatesSuspended() {
        // The guard reads null once the widget has been destroyed inside the scope.
        if (!u_Widget) return;
        u_Widget->setUpdatesEnabled(true);
        u_Widget->update();
    }
    // A copy would switch the updates back on when the first of the two ends.
    UpdatesSuspended(const UpdatesSuspended&) = delete;
    UpdatesSuspended& operator=(const UpdatesSuspended&) = delete;

private:
    QPointer<QWidget> u_Widget;
};

}  // namespace

// --- the proxy ---------------------------------------------------------------------

SyncLogNotificationProxy::SyncLogNotificationProxy(SyncLogWindow* u_Window, SessionPage* u_MainWindow)
    : u_Window(u_Window),
      u_MainWindow(u_MainWindow),
      u_MainWindowGuard(u_MainWindow ? u_MainWindow->met_HostWindow() : nullptr) {}

// The interface pointer cannot tell that its page was deleted, but the guard on that page's window
// can. The methods below ask here on each call and fall back to a neutral answer when the main
// page is gone.
SessionPage* SyncLogNotificationProxy::met_Main() const {
    return u_MainWindowGuard ? u_MainWindow : nullptr;
}

// The host window is the log page, not the main page, although the engine state comes from the
// latter.
QWidget* SyncLogNotificationProxy::met_HostWindow() {
    return u_Window;
}

std::shared_ptr<SyncService> SyncLogNotificationProxy::met_HostSyncService() {
    SessionPage* u_Main = met_Main();
    return u_Main ? u_Main->met_HostSyncService() : nullptr;
}

std::optional<bool> SyncLogNotificationProxy::met_HostRemoteSyncInProgress() {
    SessionPage* u_Main = met_Main();
    return u_Main ? u_Main->met_HostRemoteSyncInProgress() : std::nullopt;
}

// The caller gets a reference it may write through, so both pages share one time of the last
// request. Without a main page a member of the proxy stands in, because a reference needs a living
// object.
std::optional<SteadyTimePoint>& SyncLogNotificationProxy::met_LastSyncRequest() {
    SessionPage* u_Main = met_Main();
    return u_Main ? u_Main->met_LastSyncRequest() : d_OrphanLastSyncRequest;
}

int SyncLogNotificationProxy::met_MinSyncDisplayTime() {
    SessionPage* u_Main = met_Main();
    return u_Main ? u_Main->met_MinSyncDisplayTime() : C_i_MinSyncDisplayTime;
}

// Shared by reference like the last request: a value written through either page is seen by both.
bool& SyncLogNotificationProxy::met_HasPendingChanges() {
    SessionPage* u_Main = met_Main();
    return u_Main ? u_Main->met_HasPendingChanges() : b_OrphanHasPendingChanges;
}

// Unlike the engine state, the panel is not borrowed: the labels drawn are those of the log page.
ActivityPanel& SyncLogNotificationProxy::met_ActivityPanel() {
    return u_Window ? u_Window->u_Panel : u_OrphanPanel;
}

// --- the page ------------------------------------------------------------------------

SyncLogWindow::SyncLogWindow(std::shared_ptr<AuthService> u_AuthService, QWidget* u_MainWindow,
                             PageNavigator* u_Navigator, bool b_Embedded, SyncLogTiming u_Timing)
    : QMainWindow(nullptr),
      u_AuthService(std::move(u_AuthService)),
      u_Navigator(u_Navigator),
      b_Embedded(b_Embedded),
      u_MainWindowRef(dynamic_cast<SessionPage*>(u_MainWindow)),
      u_MainWindowGuard(u_MainWindow),
      u_Timing(u_Timing) {
    // This comes before the timers that met_QueueRefresh uses. That works because emissions from
    // engine threads wait in the GUI thread's event queue while the constructor runs. A failed
    // connection is printed, and met_ActivateWindow tries again.
    met_ConnectToFilesChangedSignal();

    // Each request restarts this timer, so a burst ends in one refresh. Were the delay 300 ms,
    // requests at 0, 100 and 200 ms would give a single refresh at 500 ms.
    u_RefreshTimer = new QTimer(this);
    u_RefreshTimer->setSingleShot(true);
    u_RefreshTimer->setInterval(u_Timing.i_RefreshDelay);
    connect(u_RefreshTimer, &QTimer::timeout, this, &SyncLogWindow::met_RefreshFileList);

    // Repeats while the page is shown, looking for the moment the engine turns from busy to idle.
    // It is started in met_ActivateWindow, not here.
    u_SyncMonitorTimer = new QTimer(this);
    u_SyncMonitorTimer->setInterval(u_Timing.i_MonitorInterval);
    connect(u_SyncMonitorTimer, &QTimer::timeout, this, &SyncLogWindow::met_CheckSyncCompletionRefresh);

    u_ViewUpdatedHideTimer = new QTimer(this);
    u_ViewUpdatedHideTimer->setSingleShot(true);
    u_ViewUpdatedHideTimer->setInterval(u_Timing.i_ViewUpdatedHide);
    connect(u_ViewUpdatedHideTimer, &QTimer::timeout, this, &SyncLogWindow::met_HideViewUpdatedNotification);

    // The order matters: the interface creates the panel that the notification manager then works
    // on, and its search bar calls into the timers made above.
    met_SetupUi();
    met_SetupNotifications();
    // The first value for the monitor's comparison. It needs the proxy made by
    // met_SetupNotifications; without one the engine counts as idle.
    b_LastSyncActive = met_IsAnySyncActive();
}

SyncLogWindow::~SyncLogWindow() {
    // It reads the rows through this page, which is only a QWidget by the time its children go.
    delete u_RowKeys;
    // Deleting the helper by hand also takes it off its parent's list of children, so the base
    // destructor does not meet it a second time.
    u_RowKeys = nullptr;
    met_DisconnectFromFilesChangedSignal();
    // The manager holds the proxy; both go before the page's widgets.
    u_NotificationManager.reset();
    u_NotificationProxy.reset();
}

// None in two cases: the main page has been destroyed, or the widget given to the constructor was
// no SessionPage and the cast left a null pointer.
SessionPage* SyncLogWindow::met_GetMainWindowRef() const {
    return u_MainWindowGuard ? u_MainWindowRef : nullptr;
}

// --- building ----------------------------------------------------------------------

void SyncLogWindow::met_SetupUi() {
    setWindowTitle("Quorvel - Synchronization log");
    setMinimumSize(fun_GetSafeMinimumSize(1000, 700));
    // Icon and style sheets are decoration: an error while loading either is swallowed and the
    // page is built without it.
    try {
        const QString s_Icon = fun_GetIconPath();
        if (QFileInfo::exists(s_Icon)) setWindowIcon(QIcon(s_Icon));
    } catch (...) {
    }
    // setStyleSheet replaces what was set before, so the page's sheet and the shared notification
    // block are joined first and applied in one call.
    try {
        QStringList a_Parts;
        const QString s_Page = fun_LoadStylesheet("sync_log_window.qss");
        const QString s_Block = fun_LoadStylesheetBlock("components.qss", "activity_notifications");
        if (!s_Page.isEmpty()) a_Parts << s_Page;
        if (!s_Block.isEmpty()) a_Parts << s_Block;
        if (!a_Parts.isEmpty()) setStyleSheet(a_Parts.join('\n'));
    } catch (...) {
    }

    auto* u_Central = new QWidget(this);
    auto* u_CentralLayout = new QVBoxLayout(u_Central);
    u_CentralLayout->setContentsMargins(0, 0, 0, 0);
    u_CentralLayout->setSpacing(0);

    HeaderButtonConfig u_Logout;
    u_Logout.text = "Log out";
    u_Logout.objectName = "logoutButton";
    // The header and sidebar callbacks hold this guarded pointer instead of a bare one, so a call
    // that comes after the page is gone does nothing.
    QPointer<SyncLogWindow> u_Self(this);
    u_Logout.callback = [u_Self] {
        if (u_Self) u_Self->met_OnLogoutClicked();
    };
    const HeaderParts u_Header = fun_CreateHeader(u_Central, "Synchronization log", u_Logout, true, "main",
                                                  60, QMargins(20, 10, 20, 10));
    u_CentralLayout->addWidget(u_Header.u_Header);

    auto* u_Body = new QWidget(u_Central);
    u_Body->setObjectName("mainContainer");
    auto* u_BodyLayout = new QHBoxLayout(u_Body);
    u_BodyLayout->setContentsMargins(0, 0, 0, 0);
    u_BodyLayout->setSpacing(0);
    // The sidebar gets actions for the two other destinations; this page's own entry has none.
    QMap<QString, std::function<void()>> a_Actions;
    a_Actions.insert(C_s_SidebarBackedUpFiles, [u_Self] {
        if (u_Self) u_Self->met_GoToBackedUpFiles();
    });
    a_Actions.insert(C_s_SidebarStorageState, [u_Self] {
        if (u_Self) u_Self->met_OpenStorageState();
    });
    u_BodyLayout->addWidget(
        fun_CreateSidebar(u_Body, 200, QString(C_s_SidebarSyncLog), "sidebar", a_Actions));

    auto* u_Content = new QWidget(u_Body);
    u_Content->setObjectName("syncContent");
    auto* u_ContentLayout = new QVBoxLayout(u_Content);
    u_ContentLayout->setContentsMargins(20, 20, 20, 20);
    u_ContentLayout->setSpacing(20);

    auto* u_SearchRow = new QHBoxLayout();
    u_SearchRow->setContentsMargins(0, 0, 0, 0);
    u_SearchRow->setSpacing(15);
    u_SearchBar =
        new SearchFilterBar(u_Content, QStringList{"Name", "Date", "Status"}, u_Timing.i_SearchDebounce,
                            CALENDAR_STYLESHEET, MONTH_COMBO_STYLESHEET, YEAR_COMBO_STYLESHEET);
    u_SearchRow->addWidget(u_SearchBar, 2);
    u_SearchRow->addSpacing(20);
    // The callback goes through met_UpdateNoNotificationsLabel, which checks for the manager,
    // because the panel is built before the manager exists.
    NotificationManager::met_CreateActivityPanel(u_Panel, u_SearchRow,
                                                 [this] { met_UpdateNoNotificationsLabel(); });
    // A new filter or search text changes what is shown, not what is stored, so the request is
    // marked as not change-driven and the refresh can use the cached snapshot.
    connect(u_SearchBar, &SearchFilterBar::C_u_FilterRequested, this, [this] { met_QueueRefresh(false); });
    u_ContentLayout->addLayout(u_SearchRow);
    u_ContentLayout->addWidget(met_BuildTableCard(), 1);

    u_BodyLayout->addWidget(u_Content, 1);
    u_CentralLayout->addWidget(u_Body, 1);
    u_CentralLayout->addWidget(fun_CreateFooter(u_Central));
    setCentralWidget(u_Central);

    // Only a window of its own places itself. The primary screen's area is set before the
    // maximised state, which is added to the window's other state flags rather than replacing
    // them.
    if (!b_Embedded) {
        if (const auto u_Area = fun_PrimaryAvailableGeometry()) setGeometry(*u_Area);
        setWindowState(windowState() | Qt::WindowMaximized);
    }
}

// Header and rows are separate layouts, so their columns line up only while both use the same
// numbers: side margins 20, spacing 15, stretches 4, 1, 1, 4, the extra 4 after the date, and
// equal width limits. A change here has to be repeated in met_AddFileRow.
QWidget* SyncLogWindow::met_BuildTableCard() {
    auto* u_Card = new QWidget();
    u_Card->setObjectName("syncLogTableCard");
    auto* u_CardLayout = new QVBoxLayout(u_Card);
    u_CardLayout->setContentsMargins(0, 0, 0, 0);
    u_CardLayout->setSpacing(0);

    auto* u_HeaderRow = new QWidget(u_Card);
    u_HeaderRow->setObjectName("syncLogTableHeader");
    auto* u_HeaderLayout = new QHBoxLayout(u_HeaderRow);
    u_HeaderLayout->setContentsMargins(20, 0, 20, 0);
    u_HeaderLayout->setSpacing(15);
    const auto fun_HeaderLabel = [u_HeaderRow](const char* s_Text) {
        auto* u_Label = new QLabel(s_Text, u_HeaderRow);
        u_Label->setObjectName("syncLogHeaderLabel");
        return u_Label;
    };
    QLabel* u_NameHeader = fun_HeaderLabel("File Name");
    u_NameHeader->setMinimumWidth(130);
    u_HeaderLayout->addWidget(u_NameHeader, 4);
    QLabel* u_DateHeader = fun_HeaderLabel("Date and Time");
    u_DateHeader->setMinimumWidth(130);
    u_DateHeader->setMaximumWidth(165);
    u_HeaderLayout->addWidget(u_DateHeader, 1);
    u_HeaderLayout->addSpacing(4);
    QLabel* u_StatusHeader = fun_HeaderLabel("Status");
    u_StatusHeader->setMinimumWidth(80);
    u_StatusHeader->setMaximumWidth(92);
    u_HeaderLayout->addWidget(u_StatusHeader, 1);
    QLabel* u_InfoHeader = fun_HeaderLabel("Information");
    u_InfoHeader->setMinimumWidth(220);
    u_HeaderLayout->addWidget(u_InfoHeader, 4);
    u_CardLayout->addWidget(u_HeaderRow);

    auto* u_Scroll = new RowScrollArea(u_Card);
    u_Scroll->setObjectName("syncLogScrollArea");
    u_Scroll->setWidgetResizable(true);
    u_Scroll->setStyleSheet("QScrollArea { border: none; background: white; }");
    // Made without a parent: the scroll area takes ownership in setWidget below.
    u_SyncLogRowsContainer = new QWidget();
    u_SyncLogRowsContainer->setObjectName("syncLogRowsContainer");
    u_SyncLogRowsLayout = new QVBoxLayout(u_SyncLogRowsContainer);
    u_SyncLogRowsLayout->setContentsMargins(0, 0, 0, 0);
    u_SyncLogRowsLayout->setSpacing(0);
    u_SyncLogEmptyLabel = new QLabel("No logs to display", u_SyncLogRowsContainer);
    u_SyncLogEmptyLabel->setObjectName("syncLogEmptyLabel");
    u_SyncLogEmptyLabel->setAlignment(Qt::AlignCenter);
    u_SyncLogEmptyLabel->setTextFormat(Qt::PlainText);
    // The label stays first and the stretch last for the life of the table, with rows going
    // between them. met_AddFileRow, met_ClearFileRows and met_ShownRows all count on these two
    // positions.
    u_SyncLogRowsLayout->addWidget(u_SyncLogEmptyLabel);
    u_SyncLogRowsLayout->addStretch();
    u_Scroll->setWidget(u_SyncLogRowsContainer);
    u_CardLayout->addWidget(u_Scroll, 1);
    // The rows are the table's one tab stop, walked with the arrow keys.
    u_RowKeys = new RowListKeys(u_SyncLogRowsContainer, u_Scroll, [this] { return met_ShownRows(); });
    // The rows lose the scroll bar's width when it shows; the header gives up the same, so
    // the columns stay over each other.
    QScrollBar* u_Bar = u_Scroll->verticalScrollBar();
    // Visibility is asked relative to the bar's parent, since isVisible would be false while the
    // page itself is hidden. A visible bar 12 pixels wide gives a right margin of 32, a hidden one
    // leaves 20.
    const auto fun_AlignHeader = [u_HeaderLayout, u_Bar] {
        u_HeaderLayout->setContentsMargins(
            20, 0, 20 + (u_Bar->isVisibleTo(u_Bar->parentWidget()) ? u_Bar->width() : 0), 0);
    };
    // The header row is the context object, so the connection ends with it and the captured layout
    // is not used afterwards.
    connect(u_Bar, &QScrollBar::rangeChanged, u_HeaderRow,
            [fun_AlignHeader](int, int) { fun_AlignHeader(); });
    return u_Card;
}

void SyncLogWindow::met_SetupNotifications() {
    try {
        // The proxy is made first because the manager keeps a plain pointer to it. If either step
        // throws, the page goes on without notifications, and the other methods test the manager
        // before using it.
        u_NotificationProxy = std::make_unique<SyncLogNotificationProxy>(this, u_MainWindowRef);
        u_NotificationManager =
            std::make_unique<NotificationManager>(u_NotificationProxy.get(), u_Timing.u_Panel);
        // This call can create or show the notice tested next. The test uses isHidden because
        // isVisible would be false for any label while the page has not been shown yet.
        u_NotificationManager->met_UpdatePendingChanges();
        // Changes the main page has pending are owed to this table too: the first show reads them.
        if (u_Panel.u_PendingChangesLabel && !u_Panel.u_PendingChangesLabel->isHidden())
            b_HasPendingTableUpdates = true;
        u_NotificationManager->met_UpdateSyncStatus();
        u_NotificationManager->met_UpdateNoNotificationsLabel();
    } catch (const std::exception& u_Error) {
        fun_Print("SyncLogWindow: could not set up notifications: " + fun_ErrorText(u_Error));
    }
}

// --- the hub ---------------------------------------------------------------------------

void SyncLogWindow::met_ConnectToFilesChangedSignal() {
    // A second pair of connections would answer each signal twice, and this method runs again on
    // each activation.
    if (b_FilesChangedSignalsConnected) return;
    try {
        SessionPage* u_Main = met_GetMainWindowRef();
        // Both throws end in the catch below: the reason is printed and the flag stays false, so
        // the next activation starts over.
        if (!u_Main) throw std::runtime_error("the main page is gone");
        const std::shared_ptr<FilesChangedSignal> u_Hub = u_Main->met_HostFilesChangedSignal();
        if (!u_Hub) throw std::runtime_error("the main page has no notification hub");
        // Emitted on engine threads; queued here to the GUI thread.
        u_FilesChangedConnection =
            connect(u_Hub.get(), &FilesChangedSignal::filesChanged, this, [this] { met_QueueRefresh(true); });
        // Both signals count as a change in the database, so the refresh they ask for reads it
        // anew.
        u_UiRefreshConnection =
            connect(u_Hub.get(), &FilesChangedSignal::uiRefresh, this, [this] { met_QueueRefresh(true); });
        b_FilesChangedSignalsConnected = true;
    } catch (const std::exception& u_Error) {
        fun_Print("SyncLogWindow: could not connect to FilesChangedSignal: " + fun_ErrorText(u_Error));
    }
}

void SyncLogWindow::met_DisconnectFromFilesChangedSignal() {
    // The stored handles are enough to disconnect without reaching the hub, which may be gone; a
    // handle that is empty or already ended is simply ignored.
    disconnect(u_FilesChangedConnection);
    disconnect(u_UiRefreshConnection);
    b_FilesChangedSignalsConnected = false;
}

// --- the engine ------------------------------------------------------------------------

bool SyncLogWindow::met_IsAnySyncActive() {
    // A failed query counts as idle, so an error here cannot hold the page in its waiting state.
    try {
        if (!u_NotificationProxy) return false;
        return NotificationManager::met_QueryEngineActivity(*u_NotificationProxy).met_IsBusy();
    } catch (...) {
        return false;
    }
}

QString SyncLogWindow::met_BuildInformationText(const std::optional<QString>& s_Message) {
    // Turns an engine message into the short text of the information column. "File deletion
    // synchronized successfully" gives "Deleted succesfully". The rename phrase is matched with
    // its exact case, the other two in any case, and an unmatched or missing message gives an
    // empty text.
    const QString s_Text = s_Message.value_or(QString());
    const QString s_Lower = s_Text.toLower();
    if (s_Lower.contains("deletion synchronized successfully")) return "Deleted succesfully";
    if (s_Text.contains("Rename synchronized successfully")) return "Renamed succesfully";
    if (s_Lower.contains("file synchronized successfully")) return "Uploaded succesfully";
    return QString();
}

// --- the table -------------------------------------------------------------------------

void SyncLogWindow::met_ShowEmptyState(const QString& s_Text) {
    // Touches the label alone; rows are removed by met_ClearFileRows, not here.
    u_SyncLogEmptyLabel->setText(s_Text);
    u_SyncLogEmptyLabel->show();
}

bool SyncLogWindow::met_ReloadSyncLogSnapshot(int i_Limit) {
    // False means that nothing was read and the label already says so. A missing main page, an
    // empty path and an absent file all end this way, with the old snapshot left as it was.
    SessionPage* u_Main = met_GetMainWindowRef();
    const QString s_DbPath = u_Main ? u_Main->met_GetDatabasePath() : QString();
    if (s_DbPath.isEmpty() || !fun_FileNameExists(s_DbPath)) {
        met_ShowEmptyState("Database file not found");
        return false;
    }
    // The assignment comes after the read, so an error thrown by the repository leaves the earlier
    // snapshot intact.
    a_SyncLogSnapshot = FileLogsRepository(s_DbPath).met_GetSyncLogEntries(i_Limit);
    return true;
}

bool SyncLogWindow::met_AddFileRow(const FileLog& u_Entry) {
    // An entry whose time is missing, empty or read as the minimum date gets no row. The false
    // answer tells the caller, which shows the empty text when no entry made a row.
    const NaiveDateTime d_Time = fun_ParseDatetime(u_Entry.d_Timestamp);
    if (!u_Entry.d_Timestamp || u_Entry.d_Timestamp->isEmpty() || fun_IsMinimumDateTime(d_Time)) return false;
    const RowLook u_Look = fun_RowLook(u_Entry);
    u_SyncLogEmptyLabel->hide();

    // The widths, margins and stretches below repeat those of the header in met_BuildTableCard.
    auto* u_Row = new QFrame(u_SyncLogRowsContainer);
    u_Row->setObjectName("syncLogRow");
    auto* u_RowLayout = new QHBoxLayout(u_Row);
    u_RowLayout->setContentsMargins(20, 0, 20, 0);
    u_RowLayout->setSpacing(15);

    const QString s_Name = u_Entry.s_FileName.value_or(QString());
    auto* u_Name = new ElidedLabel(s_Name, u_Row);
    u_Name->setObjectName("syncLogFileName");
    u_Name->setMinimumWidth(130);
    u_Name->setWordWrap(false);
    if (!s_Name.isEmpty()) u_Name->setToolTip(fun_PlainToolTip(s_Name));
    u_RowLayout->addWidget(u_Name, 4);

    auto* u_Date = new QLabel(fun_FormatDisplay(d_Time), u_Row);
    u_Date->setObjectName("syncLogDate");
    u_Date->setTextFormat(Qt::PlainText);
    u_Date->setMinimumWidth(130);
    u_Date->setMaximumWidth(165);
    u_RowLayout->addWidget(u_Date, 1);
    u_RowLayout->addSpacing(4);

    // The badge has a fixed size of 56 by 22 while its column is 80 to 92 wide, so a cell around
    // it takes the column's width and keeps the badge at the left.
    auto* u_StatusCell = new QWidget(u_Row);
    u_StatusCell->setObjectName("syncLogStatusCell");
    u_StatusCell->setMinimumWidth(80);
    u_StatusCell->setMaximumWidth(92);
    auto* u_StatusLayout = new QHBoxLayout(u_StatusCell);
    u_StatusLayout->setContentsMargins(0, 0, 0, 0);
    u_StatusLayout->setSpacing(0);
    auto* u_Badge = new QLabel(u_Look.s_Badge, u_StatusCell);
    u_Badge->setObjectName("statusBadge");
    u_Badge->setAlignment(Qt::AlignCenter);
    u_Badge->setFixedSize(56, 22);
    // Set before the row is first shown, so the style sheet sees the state when it is first
    // applied; a later change would need the label's style to be applied again.
    u_Badge->setProperty("state", u_Look.s_BadgeState);
    u_StatusLayout->addWidget(u_Badge, 0, Qt::AlignLeft | Qt::AlignVCenter);
    u_StatusLayout->addStretch();
    u_RowLayout->addWidget(u_StatusCell, 1, Qt::AlignVCenter);

    auto* u_Info = new ElidedLabel(u_Look.s_Information, u_Row);
    u_Info->setObjectName("syncLogInfo");
    u_Info->setProperty("state", u_Look.s_InformationState);
    u_Info->setWordWrap(false);
    u_Info->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    u_Info->setMinimumWidth(220);
    if (!u_Look.s_Information.isEmpty()) u_Info->setToolTip(fun_PlainToolTip(u_Look.s_Information));
    u_RowLayout->addWidget(u_Info, 4);

    // Before the closing stretch.
    u_SyncLogRowsLayout->insertWidget(u_SyncLogRowsLayout->count() - 1, u_Row);
    // Laid out now, unmarked, as the file list's rows are: a row first laid out with the
    // keyboard's mark kept the mark's inset once the mark had moved on.
    if (u_SyncLogRowsContainer->isVisible()) u_Row->show();
    return true;
}

void SyncLogWindow::met_ClearFileRows() {
    // Everything between the empty-state label (first) and the closing stretch (last).
    while (u_SyncLogRowsLayout->count() > 2) {
        // Taking an item moves the later ones up, so the next row is again at position 1. Three
        // rows make five items, and the loop ends after three turns with label and stretch left.
        QLayoutItem* u_Item = u_SyncLogRowsLayout->takeAt(1);
        if (QWidget* u_Widget = u_Item->widget()) {
            // Out of the tree at once, so a rebuild in the same turn never meets an old row.
            u_Widget->hide();
            // Leaving the tree is immediate, but the deletion waits for the event loop, in case
            // the row is still handling an event of its own.
            u_Widget->setParent(nullptr);
            u_Widget->deleteLater();
        }
        // takeAt hands over the layout item, which does not own the widget inside it.
        delete u_Item;
    }
    // The table is empty at this point; a caller that adds rows hides the label again.
    u_SyncLogEmptyLabel->show();
}

void SyncLogWindow::met_LoadFilesFromDB(const QString& s_Filter, const QString& s_SearchText,
                                        bool b_UseCached) {
    try {
        // The cache is used only when asked for and not empty, so an empty snapshot leads to
        // another read even for a plain search. A failed reload returns before the count, which
        // therefore covers completed reads.
        if (!(b_UseCached && !a_SyncLogSnapshot.empty())) {
            if (!met_ReloadSyncLogSnapshot()) return;
            ++i_DatabaseReloads;
        }
        // Filtering comes before the old rows are cleared, so an error in it does not leave the
        // table half rebuilt.
        const std::vector<FileLog> a_Shown =
            fun_FilterSyncLogEntries(a_SyncLogSnapshot, s_SearchText, s_Filter);
        // Held to the end of the block, the early return included, so clearing and refilling reach
        // the screen as one repaint.
        UpdatesSuspended u_Suspended(u_SyncLogRowsContainer);
        met_ClearFileRows();
        if (a_Shown.empty()) {
            met_ShowEmptyState("No logs to display");
            return;
        }
        u_SyncLogEmptyLabel->hide();
        bool b_AnyRow = false;
        // The row is added on the left of the "or" on purpose: with the flag first, the loop would
        // stop adding rows after the first success.
        for (const FileLog& u_Entry : a_Shown) b_AnyRow = met_AddFileRow(u_Entry) || b_AnyRow;
        if (!b_AnyRow) met_ShowEmptyState("No logs to display");
    } catch (const std::exception& u_Error) {
        // The error text is cut to its first 50 characters to keep the label short.
        met_ShowEmptyState("Error loading sync log: " + fun_ErrorText(u_Error).left(50));
    }
}

void SyncLogWindow::met_RenderCurrentSearch(bool b_UseCached) {
    // The search text is trimmed, so " report " searches for "report" and blanks alone count as no
    // search.
    met_LoadFilesFromDB(u_SearchBar->u_FilterCombo->currentText(),
                        u_SearchBar->u_SearchInput->text().trimmed(), b_UseCached);
    if (!u_RowKeys) return;
    // The old row widgets have just been replaced, so the keyboard helper has to be told before it
    // is used again.
    u_RowKeys->met_RowsChanged();
    // A table left without rows hands the keyboard to the search field.
    if (met_ShownRows().empty() && u_SyncLogRowsContainer->hasFocus())
        u_SearchBar->u_SearchInput->setFocus(Qt::OtherFocusReason);
}

std::vector<QWidget*> SyncLogWindow::met_ShownRows() const {
    // With three rows the layout counts five items and the loop visits 1 to 3; with none it counts
    // two and the loop does not run.
    std::vector<QWidget*> a_Rows;
    // Everything between the empty-state label (first) and the closing stretch (last).
    for (int i = 1; i + 1 < u_SyncLogRowsLayout->count(); ++i) {
        if (QWidget* u_Row = u_SyncLogRowsLayout->itemAt(i)->widget()) a_Rows.push_back(u_Row);
    }
    return a_Rows;
}

void SyncLogWindow::met_FocusPageWork() {
    fun_FocusPageWork(met_ShownRows().empty() ? nullptr : u_SyncLogRowsContainer, u_SearchBar->u_SearchInput);
}

// --- refreshes -------------------------------------------------------------------------

void SyncLogWindow::met_QueueRefresh(bool b_WantsPendingNotification) {
    // A "view updated" notice may be waiting to be hidden. Left running, its timer could take away
    // the "updating" notice that this request is about to show.
    if (u_ViewUpdatedHideTimer->isActive()) u_ViewUpdatedHideTimer->stop();
    b_LastRefreshWantsPendingNotification = b_WantsPendingNotification;
    if (!b_WantsPendingNotification) {
        // A change-driven refresh still pending stays owed: the refresh reads the database for it
        // and ends its notice, whatever kind of request came last.
        u_RefreshTimer->start();
        return;
    }
    b_HasPendingTableUpdates = true;
    // A change seen while the engine works is probably not the last, so a final reload is owed.
    // Setting b_LastSyncActive here matters when the work ends before the monitor's next tick: the
    // monitor still sees a change from busy to idle.
    if (met_IsAnySyncActive()) {
        b_LastSyncActive = true;
        b_WaitingFinalRefresh = true;
    }
    // The notice appears at once, while the reload waits for the timer.
    met_UpdateTableUpdateNotification();
    u_RefreshTimer->start();
}

void SyncLogWindow::met_UpdateTableUpdateNotification() {
    try {
        // A pending change shows the notice. Without one it is hidden, except while the final
        // reload is still owed, when it stays as it is.
        if (b_HasPendingTableUpdates) {
            met_ShowPendingStatusMessage(C_s_UpdatingViewText);
        } else if (u_Panel.u_PendingChangesLabel && !b_WaitingFinalRefresh) {
            u_Panel.u_PendingChangesLabel->hide();
            met_UpdateNoNotificationsLabel();
        }
    } catch (...) {
    }
}

void SyncLogWindow::met_ShowPendingStatusMessage(const QString& s_Text) {
    // The manager gets the first chance to create its label; the page makes one itself only if
    // there is still none.
    if (!u_Panel.u_PendingChangesLabel && u_NotificationManager)
        u_NotificationManager->met_UpdatePendingChanges();
    if (!u_Panel.u_PendingChangesLabel)
        u_Panel.u_PendingChangesLabel = NotificationManager::met_MakeNotice(u_Panel, "pendingChangesLabel");
    if (!u_Panel.u_PendingChangesLabel) return;
    u_Panel.u_PendingChangesLabel->setText(s_Text);
    u_Panel.u_PendingChangesLabel->show();
    met_UpdateNoNotificationsLabel();
}

void SyncLogWindow::met_RefreshFileList() {
    try {
        // Both flags count: after a database change followed by a search within the delay, the
        // last request says false but the pending flag is still true, so the database is read and
        // the change is not lost.
        const bool b_WasPending = b_HasPendingTableUpdates;
        const bool b_ChangeDriven = b_LastRefreshWantsPendingNotification || b_WasPending;
        // Cleared before the reload, so a signal handled after this refresh sets it again and gets
        // a refresh of its own.
        b_HasPendingTableUpdates = false;
        if (b_WasPending) met_UpdateTableUpdateNotification();
        met_UpdateSyncStatus();
        met_RenderCurrentSearch(!b_ChangeDriven);
        // Asked after the reload, so that work which ended during it already counts as finished.
        const bool b_Busy = met_IsAnySyncActive();
        if (b_WasPending && b_ChangeDriven && u_Panel.u_PendingChangesLabel) {
            // Still busy: the "updating" notice stays and the monitor queues the final reload.
            // Idle: nothing more is owed, and the "view updated" notice shows until its timer
            // hides it.
            if (b_Busy) {
                b_WaitingFinalRefresh = true;
                met_ShowPendingStatusMessage(C_s_UpdatingViewText);
            } else {
                b_WaitingFinalRefresh = false;
                met_ShowPendingStatusMessage(C_s_ViewUpdatedText);
                u_ViewUpdatedHideTimer->start();
            }
        } else {
            met_UpdateSyncStatus();
            met_UpdateNoNotificationsLabel();
        }
    } catch (const std::exception& u_Error) {
        fun_Print("Error refreshing sync log table: " + fun_ErrorText(u_Error));
    }
}

void SyncLogWindow::met_HideViewUpdatedNotification() {
    // With its notice gone, the panel's other lines are worked out again, since they may now be
    // the only ones left to show.
    if (u_Panel.u_PendingChangesLabel) u_Panel.u_PendingChangesLabel->hide();
    met_UpdateSyncStatus();
    met_UpdateNoNotificationsLabel();
}

void SyncLogWindow::met_CheckSyncCompletionRefresh() {
    const bool b_Busy = met_IsAnySyncActive();
    // Acts on the change from busy to idle, not on idleness itself. Over ticks busy, busy, idle,
    // idle, the reload is queued once, at the third; by the fourth b_LastSyncActive is false.
    if (b_WaitingFinalRefresh && b_LastSyncActive && !b_Busy) met_QueueRefresh(true);
    b_LastSyncActive = b_Busy;
}

// --- showing and hiding ----------------------------------------------------------------

void SyncLogWindow::met_ActivateWindow(bool b_ForceReload) {
    try {
        // Hiding the page cut these connections, so signals sent meanwhile never reached it; the
        // reload on showing makes up for them.
        met_ConnectToFilesChangedSignal();
        if (u_NotificationManager) u_NotificationManager->met_Start();
        met_UpdateSyncStatus();
        met_UpdateNoNotificationsLabel();
        const bool b_Busy = met_IsAnySyncActive();
        // The monitor compares with the present state, not with the one from before the page was
        // hidden.
        b_LastSyncActive = b_Busy;
        if (!u_SyncMonitorTimer->isActive()) u_SyncMonitorTimer->start();
        // The engine finished while the page was hidden. The monitor will not notice, as it now
        // starts from idle, so the owed reload is queued here and replaces the forced one.
        if (b_WaitingFinalRefresh && !b_Busy) {
            met_QueueRefresh(true);
        } else if (b_ForceReload && b_HasPendingTableUpdates) {
            // The notice shown since the page was built (the main page had changes pending) ends
            // with this reload, as a change-driven refresh ends it.
            met_RefreshFileList();
        } else if (b_ForceReload) {
            // Nothing is owed, but the snapshot may be old after a time without signals, so the
            // database is read again without a notice.
            met_RenderCurrentSearch(false);
        }
    } catch (...) {
    }
}

void SyncLogWindow::met_DeactivateWindow() {
    try {
        // Undoes met_ActivateWindow. Flags for owed reloads are kept, so a refresh cut short here
        // is made good at the next show. Repeating it is harmless, which matters because leaving
        // or closing the page calls it and the hide event then calls it again.
        if (u_SearchBar) u_SearchBar->met_StopDebounce();
        u_RefreshTimer->stop();
        u_SyncMonitorTimer->stop();
        u_ViewUpdatedHideTimer->stop();
        if (u_Panel.u_PendingChangesLabel) u_Panel.u_PendingChangesLabel->hide();
        met_DisconnectFromFilesChangedSignal();
        met_StopNotifications();
    } catch (...) {
    }
}

void SyncLogWindow::met_StopNotifications() {
    if (u_NotificationManager) u_NotificationManager->met_Stop();
}

void SyncLogWindow::met_UpdateSyncStatus() {
    // Called from timers and event handlers, where an exception must not pass into Qt's event
    // loop, so an error leaves the status as it was.
    try {
        if (u_NotificationManager) u_NotificationManager->met_UpdateSyncStatus();
    } catch (...) {
    }
}

void SyncLogWindow::met_UpdateNoNotificationsLabel() {
    try {
        if (u_NotificationManager) u_NotificationManager->met_UpdateNoNotificationsLabel();
    } catch (...) {
    }
}

void SyncLogWindow::showEvent(QShowEvent* u_Event) {
    QMainWindow::showEvent(u_Event);
    // A forced reload, since the table may have missed changes while it was out of sight.
    met_ActivateWindow(true);
    // Shown by the program (a page change, not a window restored): the keyboard goes to the table.
    if (!u_Event->spontaneous()) met_FocusPageWork();
}

void SyncLogWindow::hideEvent(QHideEvent* u_Event) {
    QMainWindow::hideEvent(u_Event);
    met_DeactivateWindow();
}

void SyncLogWindow::closeEvent(QCloseEvent* u_Event) {
    met_DeactivateWindow();
    // The main page drops its reference to this window before the close is accepted; an error
    // there does not stop the close.
    if (SessionPage* u_Main = met_GetMainWindowRef()) {
        try {
            u_Main->met_ForgetSyncLogWindow(this);
        } catch (...) {
        }
    }
    u_Event->accept();
}

// --- actions -----------------------------------------------------------------------------

void SyncLogWindow::met_GoToBackedUpFiles() {
    met_DeactivateWindow();
    // With a navigator the change of page belongs to the shell. Without one the main page is a
    // window of its own, brought up before this one hides.
    if (u_Navigator) {
        u_Navigator->met_ShowMainPage();
        return;
    }
    if (QWidget* u_Main = u_MainWindowGuard) u_Main->showMaximized();
    hide();
}

void SyncLogWindow::met_OpenStorageState() {
    // Without a session service both values are passed as absent.
    const std::optional<QString> s_Url =
        u_AuthService ? u_AuthService->u_Settings.met_GetHostingUrl() : std::optional<QString>();
    const std::optional<QString> s_Token =
        u_AuthService ? u_AuthService->met_GetToken() : std::optional<QString>();
    fun_OpenStorageStateDialog(this, s_Url, s_Token);
}

void SyncLogWindow::met_OnLogoutClicked() {
    SessionPage* u_Main = met_GetMainWindowRef();
    // The logout belongs to the main page, so without one the button does nothing.
    if (!u_Main) return;
    QPointer<SyncLogWindow> u_Self(this);
    // A copy on the stack, because the logout may destroy this page: after met_OnLogoutClicked
    // returns, only local variables are used, no member of this object.
    QPointer<QWidget> u_MainGuard = u_MainWindowGuard;
    // Parent and callback are handed over before the logout starts, so its confirmation can open
    // over this page and a confirmed logout can close it.
    u_Main->met_SetDialogParentOverride(this);
    u_Main->met_SetOnLogoutConfirmedCallback([u_Self] {
        if (u_Self) u_Self->met_OnLogoutConfirmed();
    });
    u_Main->met_OnLogoutClicked();
    // The logout may have closed either page by now.
    if (u_MainGuard) u_Main->met_SetDialogParentOverride(nullptr);
}

int SyncLogWindow::met_RunModal(QDialog* u_Dialog) {
    // The cast goes across from the widget to a separate interface. A main page that offers it
    // runs the dialog; otherwise this page does so with a guard of its own.
    if (auto* u_Main = dynamic_cast<StorageStateHost*>(u_MainWindowGuard.data()))
        return u_Main->met_RunModal(u_Dialog);
    return ModalGuard(this).met_Run(u_Dialog);
}

void SyncLogWindow::met_OnLogoutConfirmed() {
    // Closing runs closeEvent, which stops the timers and signals and makes the main page forget
    // this window.
    close();
}
