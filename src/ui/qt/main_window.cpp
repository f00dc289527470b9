/*
 * Shows the list of backed-up files and owns the sync session behind it. Engine signals, folder
 * clicks and timers lead to met_RefreshFileList, which reads the records on a background thread;
 * met_ApplyLoadedRecords takes them on the GUI thread and rebuilds the list from a_FileMetadata
 * and s_CurrentFolder. Three counters guard that delay: i_LoadGeneration drops outdated reads,
 * i_ChangeSerial reveals changes made meanwhile, i_LevelSerial disarms rows of a folder already
 * left. Pausing and resuming work in the background too and end in a refresh. Logout and session
 * expiry both stop the engine first, then meet in met_FinishLogout.
 */
#include "ui/qt/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <exception>
#include <unordered_map>

#include "assets/calendar_styles.h"
#include "core/files_changed_signal.h"
#include "services/auth.h"
#include "services/pause_manager.h"
#include "storage/file_metadata_repository.h"
#include "ui/filtering.h"
#include "ui/listing.h"
#include "ui/qt/background_task.h"
#include "ui/qt/components/breadcrumb_widget.h"
#include "ui/qt/components/folder_item.h"
#include "ui/qt/components/row_common.h"
#include "ui/qt/components/row_list_keys.h"
#include "ui/qt/components/search_filter_bar.h"
#include "ui/qt/components/sync_file_item.h"
#include "ui/qt/components/virtual_row_list.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/error_text.h"
#include "ui/qt/keyboard_helpers.h"
#include "ui/qt/login_window.h"
#include "ui/qt/page_modal.h"
#include "ui/qt/page_navigator.h"
#include "ui/qt/sync_log_window.h"
#include "ui/qt/templates.h"
#include "ui/resources.h"
#include "ui/ui_helpers.h"
#include "utils/console.h"
#include "utils/date_time.h"

namespace {

// One slot for the whole process, created on first use. The constructor copies its value into
// u_Timing, so a later change does not reach a window that already exists.
std::optional<MainWindowTiming>& fun_TestTiming() {
    static std::optional<MainWindowTiming> u_Timing;
    return u_Timing;
}

// Runs a step whose failure prints the given line followed by the error's text.
template <typename Step>
void fun_Guarded(const char* s_Line, Step&& f_Step) {
    // Catching everything lets the caller go on with its next step, which is what the constructor
    // and closeEvent rely on when one service fails.
    try {
        f_Step();
    } catch (...) {
        fun_Print(QString::fromUtf8(s_Line) + fun_CurrentErrorText());
    }
}

// Runs a step whose failure is ignored.
template <typename Step>
void fun_Quietly(Step&& f_Step) {
    // Wraps the bodies of timer and background callbacks as well: Qt does not support an exception
    // that leaves a handler called from its event loop.
    try {
        f_Step();
    } catch (...) {
    }
}

// A stored date-time in the pages' display form; an empty or unreadable text unchanged.
QString fun_DisplayDate(const QString& s_Stored) {
    if (s_Stored.isEmpty()) return s_Stored;
    const NaiveDateTime d_Value = fun_ParseDatetime(s_Stored);
    // The minimum date-time is taken as the mark of a text that could not be parsed, so the stored
    // text is shown in its place.
    return fun_IsMinimumDateTime(d_Value) ? s_Stored : fun_FormatDisplay(d_Value);
}

// What a background read hands to the GUI thread. When s_Error is set, a_Records is empty, because
// the assignment is reached only after a successful read.
struct LoadResult {
    std::vector<FileMetadata> a_Records;
    std::optional<QString> s_Error;
};

// Builds its own repository from the path, so it can run on a worker thread without touching the
// window. A failure comes back as a value, since the worker has no one to throw to.
LoadResult fun_LoadActiveFiles(const QString& s_DbPath) {
    LoadResult u_Result;
    try {
        u_Result.a_Records = FileMetadataRepository(s_DbPath).met_GetAllActiveFiles();
    } catch (...) {
        u_Result.s_Error = fun_CurrentErrorText();
    }
    return u_Result;
}

QLabel* fun_HeaderLabel(const QString& s_Text, QWidget* u_Parent) {
    auto* u_Label = new QLabel(s_Text, u_Parent);
    u_Label->setObjectName(QStringLiteral("headerLabel"));
    return u_Label;
}

// Puts the scroll bar of a list just built back where the list it replaces stood, once the new
// list's range allows it; a scroll by the user meanwhile wins.
void fun_RestoreScroll(QScrollArea* u_Scroll, int i_Value) {
    // A freshly built list may not have its full height yet, and setValue clamps to the current
    // range. So the value is set at once only if the range already reaches it; otherwise the
    // function waits for the range to grow.
    QScrollBar* u_Bar = u_Scroll->verticalScrollBar();
    if (u_Bar->maximum() >= i_Value) {
        u_Bar->setValue(i_Value);
        return;
    }
    // Both handles live on the heap because the lambdas need them before connect has returned
    // them, and whichever lambda finishes the wait has to cut both connections.
    auto u_Range = std::make_shared<QMetaObject::Connection>();
    auto u_User = std::make_shared<QMetaObject::Connection>();
    *u_Range = QObject::connect(u_Bar, &QScrollBar::rangeChanged, u_Bar,
                                [u_Bar, i_Value, u_Range, u_User](int, int i_Max) {
                                    // Each growth of the range moves the bar as near as it can
                                    // get. With a wanted value of 500, a first maximum of 300
                                    // gives 300 and the wait goes on; a later maximum of 800 gives
                                    // 500 and ends it.
                                    u_Bar->setValue(std::min(i_Value, i_Max));
                                    if (i_Max >= i_Value) {
                                        QObject::disconnect(*u_Range);
                                        QObject::disconnect(*u_User);
                                    }
                                });
    *u_User = QObject::connect(u_Bar, &QScrollBar::actionTriggered, u_Bar, [u_Range, u_User](int) {
        // actionTriggered comes from scrolling by the user and not from setValue, so the restoring
        // steps above do not end their own wait.
        QObject::disconnect(*u_Range);
        QObject::disconnect(*u_User);
    });
}

// A widget taken out of its layout is hidden first, or it paints over its successor
// until its deletion runs; it loses its name, so that a search by name finds only its successor.
void fun_Discard(QWidget* u_Widget, QLayout* u_Layout) {
    // Accepts a null widget and a null layout. The deletion is deferred to the event loop, so a
    // handler of this widget or of one of its children that is still on the stack keeps a valid
    // object.
    if (!u_Widget) return;
    if (u_Layout) u_Layout->removeWidget(u_Widget);
    u_Widget->hide();
    u_Widget->setObjectName(QString());
    u_Widget->deleteLater();
}

}  // namespace

// Must be called before the window is constructed to have an effect on it; std::nullopt brings
// back the default timing.
void MainWindow::met_SetTimingForTesting(const std::optional<MainWindowTiming>& u_Timing) {
    fun_TestTiming() = u_Timing;
}

// The order of the steps matters: the hub is connected before the services exist, the folder is
// read before the breadcrumb needs it, and the page is built before the notification manager and
// the watchers start. Failures of the services are printed and the construction goes on.
MainWindow::MainWindow(std::shared_ptr<AuthService> u_Auth, bool b_ShowInitialLoadingNotification,
                       PageNavigator* u_Nav, bool b_IsEmbedded)
    : u_AuthService(std::move(u_Auth)),
      u_Navigator(u_Nav),
      b_Embedded(b_IsEmbedded),
      u_Timing(fun_TestTiming().value_or(MainWindowTiming{})),
      u_ModalGuard(this) {
    setObjectName(QStringLiteral("mainWindow"));
    fun_InstallKeyboardHelpers();
    // The session's hub first; the page connects to it before any service does.
    u_Engine = EngineSession::met_Create(u_AuthService, u_Timing.u_Engine);
    // The first refresh sees this flag as b_WasPending, so a page opened with the loading notice
    // can replace it with the "view updated" text once the records are in.
    b_HasPendingChanges = b_ShowInitialLoadingNotification;

    // Debounces the engine's signals: met_QueueRefresh restarts this single-shot timer each time,
    // so a burst of fifty changes ends in one refresh, one interval after the last of them.
    u_RefreshTimer = new QTimer(this);
    u_RefreshTimer->setSingleShot(true);
    u_RefreshTimer->setInterval(u_Timing.i_RefreshDebounceMs);
    connect(u_RefreshTimer, &QTimer::timeout, this,
            [this] { fun_Quietly([this] { met_RefreshFileList(); }); });

    met_ConnectHub();
    fun_Guarded("Failed to create sync services: ", [this] { u_Engine->met_CreateServices(); });

    // A database that cannot be read leaves the session without a folder; the page still works.
    try {
        s_BackingUpFolder = u_Settings.u_Repo.met_GetFolderPath().value_or(QString());
    } catch (...) {
        fun_Print(QStringLiteral("Error reading folder path from database: ") + fun_CurrentErrorText());
        s_BackingUpFolder.clear();
    }
    s_CurrentFolder.clear();

    // a_FileMetadata is still empty here, so the first list is the "No files or folders to
    // display" placeholder until the read below finishes.
    met_SetupUi();
    // The records come from the database off the GUI thread; the list fills when they arrive.
    const QString s_DbPath = u_Settings.s_DbPath;
    // The path is copied into the worker, which therefore reads no member of the window while the
    // GUI thread may be changing it.
    fun_RunInBackground<LoadResult>(
        this, [s_DbPath] { return fun_LoadActiveFiles(s_DbPath); },
        [this](LoadResult u_Result) {
            if (i_LoadGeneration != 0) return;  // a refresh already asked for newer records
            if (u_Result.s_Error)
                fun_Print(QStringLiteral("Error loading files from DB: ") + *u_Result.s_Error);
            a_FileMetadata = std::move(u_Result.a_Records);
            // Counts as the first rebuild, which also lets met_FocusWorkOnceLoaded move the
            // keyboard to the rows. This path does not emit listRefreshed and leaves the
            // pending-changes notice as it is.
            met_ReplaceFileList();
        });

    // The remaining pause times are texts worked out when the list is built, so they would stand
    // still without this repeating refresh.
    u_PauseDisplayTimer = new QTimer(this);
    u_PauseDisplayTimer->setInterval(u_Timing.i_PauseDisplayMs);
    connect(u_PauseDisplayTimer, &QTimer::timeout, this,
            [this] { fun_Quietly([this] { met_RefreshFileList(); }); });
    u_PauseDisplayTimer->start();

    // Created after met_SetupUi, which fills u_Panel. Until this line the activity panel methods
    // further down return at their null test.
    u_NotificationManager = std::make_unique<NotificationManager>(this, u_Timing.u_Notifications);

    // The window is the context object of this and the other single shots, so Qt drops the call if
    // the window is destroyed before the delay is over.
    if (b_ShowInitialLoadingNotification) {
        QTimer::singleShot(u_Timing.i_PendingNoticeMs, this,
                           [this] { fun_Quietly([this] { met_UpdatePendingChangesNotification(); }); });
    }

    // Comes last among the engine's steps, when the hub is connected and the page can show what
    // the watcher and the remote sync report. Each of the two starts even if the other fails.
    met_StartFsWatcher();
    fun_Guarded("Failed to start remote sync service: ", [this] { u_Engine->met_StartRemoteSync(); });

    QTimer::singleShot(u_Timing.i_NotificationsStartMs, this, [this] {
        fun_Quietly([this] {
            if (u_NotificationManager) u_NotificationManager->met_Start();
        });
    });
    // A delay of 0 runs the step on the next turn of the event loop, so the constructor returns
    // before the log window is built. An embedded page skips this.
    if (!b_Embedded) {
        QTimer::singleShot(0, this, [this] { fun_Quietly([this] { met_PrewarmSyncLogWindow(); }); });
    }
    // Empty means that no change has been reported yet; met_QueueRefresh stores the time of the
    // latest one.
    d_LastSyncRequest.reset();
    i_MinSyncDisplayTime = 2000;
}

// Defined in this source file, where the type held by u_NotificationManager is complete, as the
// deleter of a unique_ptr needs.
MainWindow::~MainWindow() = default;

// Must run before met_CreateServices, or signals sent while the services start would be lost.
// filesChanged and uiRefresh share one debounced refresh, so a mixture of both still costs a
// single read. With the window as context, the connections end when it is destroyed.
void MainWindow::met_ConnectHub() {
    const auto u_Hub = u_Engine->met_GetFilesChangedSignal();
    // Emitted on engine threads; queued to this page on the GUI thread.
    connect(u_Hub.get(), &FilesChangedSignal::filesChanged, this, [this] { met_QueueRefresh(); });
    connect(u_Hub.get(), &FilesChangedSignal::uiRefresh, this, [this] { met_QueueRefresh(); });
    connect(u_Hub.get(), &FilesChangedSignal::reconciliationFinished, this,
            [this](bool b_Changes) { met_OnReconciliationFinished(b_Changes); });
    connect(u_Hub.get(), &FilesChangedSignal::sessionExpired, this,
            [this](const QString& s_Error) { met_OnSessionExpired(s_Error); });
}

// Returns null when there is no engine, as do the two service getters below, so callers have to
// test the result.
std::shared_ptr<FilesChangedSignal> MainWindow::met_GetFilesChangedSignal() const {
    return u_Engine ? u_Engine->met_GetFilesChangedSignal() : nullptr;
}

std::shared_ptr<SyncService> MainWindow::met_GetSyncService() const {
    return u_Engine ? u_Engine->met_GetSyncService() : nullptr;
}

std::shared_ptr<RemoteSyncService> MainWindow::met_GetRemoteSyncService() const {
    return u_Engine ? u_Engine->met_GetRemoteSyncService() : nullptr;
}

bool MainWindow::met_IsWatchingFolder() const {
    return u_Engine && u_Engine->met_IsWatching();
}

// An empty result means that nothing is known, for example without an engine, and is distinct from
// false, which says that no remote change is being applied.
std::optional<bool> MainWindow::met_HostRemoteSyncInProgress() {
    return u_Engine ? u_Engine->met_RemoteApplying() : std::nullopt;
}

// --- layout ---------------------------------------------------------------------------

void MainWindow::met_SetupUi() {
    setWindowTitle(QStringLiteral("Quorvel - Backed up Files"));
    setMinimumSize(fun_GetSafeMinimumSize(1000, 700));
    if (QFileInfo::exists(fun_GetIconPath())) setWindowIcon(QIcon(fun_GetIconPath()));
    // An embedded page leaves size and window state to its host. A standalone window gets the
    // screen's free area as its geometry and is then maximized.
    if (!b_Embedded) {
        if (const auto u_Available = fun_PrimaryAvailableGeometry()) setGeometry(*u_Available);
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    // The two sheets are loaded in separate guarded steps, so a missing one does not cost the page
    // the other. They are joined because setStyleSheet replaces the earlier sheet instead of
    // adding to it.
    QStringList a_Sheets;
    fun_Quietly([&] { a_Sheets.append(fun_LoadStylesheet(QStringLiteral("main_window.qss"))); });
    fun_Quietly([&] {
        a_Sheets.append(fun_LoadStylesheetBlock(QStringLiteral("components.qss"),
                                                QStringLiteral("activity_notifications")));
    });
    a_Sheets.removeAll(QString());
    if (!a_Sheets.isEmpty()) setStyleSheet(a_Sheets.join(QLatin1Char('\n')));

    auto* u_Central = new QWidget(this);
    auto* u_CentralLayout = new QVBoxLayout(u_Central);
    u_CentralLayout->setContentsMargins(0, 0, 0, 0);
    u_CentralLayout->setSpacing(0);

    HeaderButtonConfig u_Logout;
    u_Logout.text = QStringLiteral("Log out");
    u_Logout.objectName = QStringLiteral("logoutButton");
    u_Logout.callback = [this] { met_OnLogoutClicked(); };
    const HeaderParts u_Header = fun_CreateHeader(u_Central, QStringLiteral("Backed up files"), u_Logout,
                                                  true, QStringLiteral("main"), 60, QMargins(20, 10, 20, 10));
    u_CentralLayout->addWidget(u_Header.u_Header);

    auto* u_Main = new QWidget(u_Central);
    u_Main->setObjectName(QStringLiteral("mainContainer"));
    u_MainContainer = u_Main;
    auto* u_MainLayout = new QHBoxLayout(u_Main);
    u_MainLayout->setContentsMargins(0, 0, 0, 0);
    u_MainLayout->setSpacing(0);
    // Maps a sidebar entry to what its click does. The entry of this page is passed to
    // fun_CreateSidebar by name and has no action here.
    QMap<QString, std::function<void()>> a_Actions;
    a_Actions.insert(QString::fromLatin1(C_s_SidebarSyncLog), [this] { met_GoToSyncLog(); });
    a_Actions.insert(QString::fromLatin1(C_s_SidebarStorageState), [this] { met_OpenStorageState(); });
    u_MainLayout->addWidget(fun_CreateSidebar(u_Main, 200, QString::fromLatin1(C_s_SidebarBackedUpFiles),
                                              QStringLiteral("sidebar"), a_Actions));

    auto* u_SyncContent = new QWidget(u_Main);
    u_SyncContent->setObjectName(QStringLiteral("syncContent"));
    auto* u_ContentLayout = new QVBoxLayout(u_SyncContent);
    u_ContentLayout->setContentsMargins(20, 20, 20, 20);
    u_ContentLayout->setSpacing(20);
    // The order inside this layout is a contract: index 0 is the search row, 1 the breadcrumb, 2
    // the list. met_ReplaceFileList inserts its new breadcrumb at 1 and met_RebuildFileList
    // appends the new list at the end.
    u_SyncContentLayout = u_ContentLayout;

    auto* u_SearchRow = new QHBoxLayout();
    u_SearchRow->setContentsMargins(0, 0, 0, 0);
    u_SearchRow->setSpacing(15);
    u_SearchBar =
        new SearchFilterBar(u_SyncContent, QStringList{"Name", "Date", "Status"}, u_Timing.i_SearchDebounceMs,
                            QString::fromUtf8(CALENDAR_STYLESHEET), QString::fromUtf8(MONTH_COMBO_STYLESHEET),
                            QString::fromUtf8(YEAR_COMBO_STYLESHEET));
    // Shortcuts to widgets that belong to the search bar. met_CreateFileList reads the query and
    // the field through them, and the focus methods use the input.
    u_SearchInput = u_SearchBar->u_SearchInput;
    u_FilterCombo = u_SearchBar->u_FilterCombo;
    u_SearchRow->addWidget(u_SearchBar, 2);
    u_SearchRow->addSpacing(20);
    // The callback may already run here, before the notification manager exists;
    // met_UpdateNoNotificationsLabel then returns without doing anything.
    NotificationManager::met_CreateActivityPanel(u_Panel, u_SearchRow,
                                                 [this] { met_UpdateNoNotificationsLabel(); });
    u_ContentLayout->addLayout(u_SearchRow);
    // The signal's arguments are ignored because met_CreateFileList reads the current text and
    // field from the widgets itself, on this path as on a refresh.
    connect(u_SearchBar, &SearchFilterBar::C_u_FilterRequested, this,
            [this](const QString&, const QString&) { met_ApplySearchFilter(); });

    auto* u_Crumb = new BreadcrumbWidget(s_BackingUpFolder, QStringList(), u_SyncContent);
    connect(u_Crumb, &BreadcrumbWidget::folderClicked, this,
            [this](const QString& s_Path) { met_OnBreadcrumbClicked(s_Path); });
    u_Breadcrumb = u_Crumb;
    u_ContentLayout->addWidget(u_Crumb);
    // Has to follow the search bar, whose input and combo box the list reads. This first list does
    // not go through met_RebuildFileList, so i_ListRebuilds stays 0 and showEvent can tell that no
    // records have been shown yet.
    QWidget* u_List = met_CreateFileList();
    u_FileListContainer = u_List;
    u_ContentLayout->addWidget(u_List, 1);

    u_MainLayout->addWidget(u_SyncContent, 1);
    u_CentralLayout->addWidget(u_Main, 1);
    u_CentralLayout->addWidget(fun_CreateFooter(u_Central));
    // The window takes ownership. The refresh methods test centralWidget() and give up when there
    // is none.
    setCentralWidget(u_Central);
}

// The name column has stretch 3 against 1 for each of the three other labels. Blank widgets of 24
// and 30 pixels at the two ends keep the labels off the edges.
QWidget* MainWindow::met_CreateColumnHeader(QWidget* u_Parent) {
    auto* u_Header = new QWidget(u_Parent);
    u_Header->setObjectName(QStringLiteral("fileHeader"));
    u_Header->setFixedHeight(44);
    auto* u_Layout = new QHBoxLayout(u_Header);
    u_Layout->setContentsMargins(20, 10, 20, 10);
    u_Layout->setSpacing(15);
    auto* u_Glyph = new QWidget(u_Header);
    u_Glyph->setFixedWidth(24);
    u_Layout->addWidget(u_Glyph);
    auto* u_Name = fun_HeaderLabel(QStringLiteral("File Name"), u_Header);
    u_Name->setMinimumWidth(150);
    u_Layout->addWidget(u_Name, 3);
    auto* u_Date = fun_HeaderLabel(QStringLiteral("Last Modified"), u_Header);
    fun_SetColumnWidth(u_Date, 130, 180);
    u_Layout->addWidget(u_Date, 1);
    auto* u_Size = fun_HeaderLabel(QStringLiteral("File Size"), u_Header);
    fun_SetColumnWidth(u_Size, 50, 80);
    u_Layout->addWidget(u_Size, 1);
    auto* u_Status = fun_HeaderLabel(QStringLiteral("Status"), u_Header);
    fun_SetColumnWidth(u_Status, 110, 160);
    u_Layout->addWidget(u_Status, 1);
    auto* u_Menu = new QWidget(u_Header);
    u_Menu->setFixedWidth(30);
    u_Layout->addWidget(u_Menu);
    return u_Header;
}

// Builds a list for the current records, search and folder and returns it without a parent; the
// caller puts it into the layout, which then gives it one. It changes no member, so saving and
// restoring scroll position and focus is left to met_RebuildFileList.
QWidget* MainWindow::met_CreateFileList() {
    auto* u_Container = new QWidget();
    u_Container->setObjectName(QStringLiteral("fileListContainer"));
    auto* u_Layout = new QVBoxLayout(u_Container);
    u_Layout->setContentsMargins(0, 0, 0, 0);
    u_Layout->setSpacing(0);
    QWidget* u_Header = met_CreateColumnHeader(u_Container);
    u_Layout->addWidget(u_Header);

    auto* u_Scroll = new RowScrollArea(u_Container);
    u_Scroll->setObjectName(QStringLiteral("fileScrollArea"));
    u_Scroll->setWidgetResizable(true);
    u_Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    u_Scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    u_Scroll->setStyleSheet(QStringLiteral("background: white;"));
    fun_AlignHeaderWithScrollBar(u_Header, u_Scroll);
    std::vector<FileMetadata> a_Filtered;
    // If the filter fails, the page shows the unfiltered records instead of an empty list.
    try {
        const QString s_Query = u_SearchInput ? u_SearchInput->text().trimmed() : QString();
        QString s_Field = u_FilterCombo ? u_FilterCombo->currentText() : QString();
        // Without a combo box or a selection, the search goes by name.
        if (s_Field.isEmpty()) s_Field = QStringLiteral("Name");
        a_Filtered = fun_FilterFiles(a_FileMetadata, s_Query, s_Field);
    } catch (...) {
        fun_Print(QStringLiteral("Error filtering file metadata: ") + fun_CurrentErrorText());
        a_Filtered = a_FileMetadata;
    }
    // The first part holds the folders of this level and the second its files; folders are put
    // into the rows first.
    const Listing u_Listing = fun_BuildListing(a_Filtered, s_CurrentFolder);

    // This branch creates no VirtualRowList. met_RebuildFileList recognises an empty list by that
    // and hands the keyboard to the search field.
    if (u_Listing.first.empty() && u_Listing.second.empty()) {
        auto* u_Content = new QWidget();
        auto* u_Rows = new QVBoxLayout(u_Content);
        u_Rows->setContentsMargins(0, 0, 0, 0);
        u_Rows->setSpacing(0);
        u_Rows->setSizeConstraint(QLayout::SetMinimumSize);
        auto* u_None = new QLabel(QStringLiteral("No files or folders to display"), u_Content);
        u_None->setObjectName(QStringLiteral("noFilesLabel"));
        u_None->setAlignment(Qt::AlignCenter);
        u_Rows->addWidget(u_None);
        u_Rows->addStretch();
        u_Scroll->setWidget(u_Content);
        u_Layout->addWidget(u_Scroll);
        return u_Container;
    }

    // Every row's display texts, worked out now; the row widgets are made as they come into view.
    auto a_Rows = std::make_shared<std::vector<ListedRow>>();
    // The rows sit behind a shared pointer because the row factory below keeps using them after
    // this method has returned.
    a_Rows->reserve(u_Listing.first.size() + u_Listing.second.size());
    for (const FolderListingRow& u_Folder : u_Listing.first) {
        QString s_Path;
        // Inside a folder the path is put together, so "2024" within "docs" becomes "docs/2024".
        // At the top level the listing's own relative path is used, or the bare name when that is
        // empty.
        if (!s_CurrentFolder.isEmpty()) {
            s_Path = s_CurrentFolder + QLatin1Char('/') + u_Folder.name;
        } else {
            s_Path = u_Folder.relative_path.isEmpty() ? u_Folder.name : u_Folder.relative_path;
        }
        a_Rows->push_back({true, u_Folder.name, s_Path, fun_DisplayDate(u_Folder.last_modified),
                           u_Folder.size, QString(), std::nullopt});
    }
    // The pause end of each record by name and folder, for the rows' remaining time.
    std::unordered_map<QString, std::optional<QString>> a_PauseEnds;
    // Built only when there are files to show, and from the whole of a_FileMetadata. One pass here
    // replaces a search through all records for each row.
    if (!u_Listing.second.empty()) {
        for (const FileMetadata& u_Record : a_FileMetadata) {
            // The null character between the parts keeps keys apart that would otherwise be equal:
            // name "a" in folder "bc" and name "ab" in folder "c" would both read "abc". A file
            // name cannot contain it.
            const QString s_Key =
                u_Record.s_Name.value_or(QString()) + QChar(0) + u_Record.s_RelativePath.value_or(QString());
            // try_emplace keeps the first record when name and folder occur twice.
            a_PauseEnds.try_emplace(s_Key, u_Record.d_PauseExpiration);
        }
    }
    for (const FileListingRow& u_File : u_Listing.second) {
        // The folder ends up in the row's s_Path, which for a file means the folder that contains
        // it, while for a folder row it is the folder's own path.
        const QString s_Folder = u_File.relative_path.isEmpty() ? s_CurrentFolder : u_File.relative_path;
        std::optional<QString> s_Remaining;
        if (const auto it = a_PauseEnds.find(u_File.name + QChar(0) + s_Folder); it != a_PauseEnds.end()) {
            // Worked out once for this list; the text changes when a refresh builds the next one.
            s_Remaining = met_FormatPauseRemaining(it->second);
        }
        a_Rows->push_back({false, u_File.name, s_Folder, fun_DisplayDate(u_File.date), u_File.size,
                           u_File.status, s_Remaining});
    }

    // One height for each row, so the index that the list passes to the factory stays within
    // a_Rows.
    std::vector<int> a_Heights(a_Rows->size(), C_i_ListRowHeight);
    // Rows are made as they scroll into view, perhaps after the folder shown has changed:
    // each belongs to the level the list was built for.
    const long long i_Level = i_LevelSerial;
    auto* u_List = new VirtualRowList(
        std::move(a_Heights),
        [this, a_Rows, i_Level](int i_Index, QWidget* u_Parent) {
            return met_MakeRow(a_Rows->at(static_cast<std::size_t>(i_Index)), i_Level, u_Parent);
        },
        u_Scroll);
    u_List->setObjectName(QStringLiteral("fileRows"));
    u_Layout->addWidget(u_Scroll);
    return u_Container;
}

// i_Level is the level number the list was built with. If a folder click raises i_LevelSerial from
// 4 to 5, the rows still on screen carry 4, and so do rows made by scrolling after the click;
// their signals are ignored until the rebuilt list brings rows with 5.
QWidget* MainWindow::met_MakeRow(const ListedRow& u_Row, long long i_Level, QWidget* u_Parent) {
    // A folder click shows the old level's rows until the new records arrive: they do nothing
    // meanwhile, and a file row acts on the folder it was built for, not on the one now current.
    if (u_Row.b_Folder) {
        auto* u_Folder = new FolderItem(u_Row.s_Name, u_Row.s_Path, u_Row.s_Size, u_Row.s_Date, u_Parent);
        connect(u_Folder, &FolderItem::clicked, this, [this, i_Level](const QString& s_Clicked) {
            if (i_Level == i_LevelSerial) met_OnFolderClicked(s_Clicked);
        });
        return u_Folder;
    }
    auto* u_File = new SyncFileItem(u_Row.s_Name, u_Row.s_Date, u_Row.s_Status, u_Row.s_Size,
                                    u_Row.s_Remaining, u_Parent);
    // A copy for the lambdas, which outlive this call. The signals carry only the file's name, and
    // the name alone does not identify a file across folders.
    const QString s_Folder = u_Row.s_Path;
    connect(u_File, &SyncFileItem::C_u_PauseRequested, this,
            [this, i_Level, s_Folder](const QString& s_Name) {
                if (i_Level == i_LevelSerial) met_OnPauseFile(s_Name, s_Folder);
            });
    connect(u_File, &SyncFileItem::C_u_ResumeRequested, this,
            [this, i_Level, s_Folder](const QString& s_Name) {
                if (i_Level == i_LevelSerial) met_OnResumeFile(s_Name, s_Folder);
            });
    return u_File;
}

// Replaces the breadcrumb and the list after the records or the folder have changed. A changed
// search goes through met_ApplySearchFilter instead and keeps the breadcrumb.
void MainWindow::met_ReplaceFileList() {
    if (!u_SyncContentLayout) return;
    if (u_Breadcrumb) fun_Discard(u_Breadcrumb, u_SyncContentLayout);
    // Splitting an empty string would give one empty part, hence the test. "docs/2024" gives
    // "docs" and "2024".
    const QStringList a_Parts =
        s_CurrentFolder.isEmpty() ? QStringList() : s_CurrentFolder.split(QLatin1Char('/'));
    auto* u_Crumb = new BreadcrumbWidget(s_BackingUpFolder, a_Parts);
    connect(u_Crumb, &BreadcrumbWidget::folderClicked, this,
            [this](const QString& s_Path) { met_OnBreadcrumbClicked(s_Path); });
    // Between the search row at 0 and the list, which moved up to 1 when the old breadcrumb was
    // taken out.
    u_SyncContentLayout->insertWidget(1, u_Crumb);
    // Shown now, not by the layout's show on the next turn of the event loop: that one never comes
    // when the list below, which had the keyboard, is shown at once in the same rebuild.
    if (QWidget* u_Content = u_SyncContentLayout->parentWidget(); u_Content && u_Content->isVisible())
        u_Crumb->show();
    u_Breadcrumb = u_Crumb;
    // The scroll position is kept only if the list on screen belongs to the folder now current. A
    // refresh thus leaves the user in place, while a newly opened folder starts at the top.
    met_RebuildFileList(u_FileListContainer && s_ListedFolder == s_CurrentFolder);
}

// --- refresh ----------------------------------------------------------------------------

void MainWindow::met_InitData() {
    // Reads on the calling thread, so it blocks until the database answers, and it neither
    // rebuilds the list nor takes a new i_LoadGeneration. After an error the records are empty.
    const LoadResult u_Result = fun_LoadActiveFiles(u_Settings.s_DbPath);
    if (u_Result.s_Error) fun_Print(QStringLiteral("Error loading files from DB: ") + *u_Result.s_Error);
    a_FileMetadata = u_Result.a_Records;
}

void MainWindow::met_QueueRefresh() {
    // Lets met_ApplyLoadedRecords notice that a change arrived after its read had been requested.
    ++i_ChangeSerial;
    b_HasPendingChanges = true;
    met_UpdatePendingChangesNotification();
    d_LastSyncRequest = std::chrono::steady_clock::now();
    // start() on a running timer begins the interval anew, which is what merges a burst.
    u_RefreshTimer->start();
}

// Returns before the list has changed: the new rows appear when the worker is done and
// met_ApplyLoadedRecords runs.
void MainWindow::met_RefreshFileList() {
    if (!centralWidget()) return;
    // Remembered from the time of the request, because the flag may have changed by the time the
    // records arrive.
    const bool b_WasPending = b_HasPendingChanges;
    met_UpdateSyncStatus();
    // The records are read off the GUI thread; only the newest request's records are shown.
    const long long i_Generation = ++i_LoadGeneration;
    const long long i_Changes = i_ChangeSerial;
    const QString s_DbPath = u_Settings.s_DbPath;
    fun_RunInBackground<LoadResult>(
        this, [s_DbPath] { return fun_LoadActiveFiles(s_DbPath); },
        [this, i_Generation, b_WasPending, i_Changes](LoadResult u_Result) {
            // With requests 3 and 4 under way, the result of 3 is dropped even if it arrives last,
            // so older records cannot overwrite newer ones. A dropped result emits no
            // listRefreshed.
            if (i_Generation != i_LoadGeneration) return;
            met_ApplyLoadedRecords(std::move(u_Result.a_Records), u_Result.s_Error, b_WasPending, i_Changes);
        });
}

// Runs on the GUI thread with the records of the newest request. After a failed read the records
// are empty, and the list is rebuilt from them all the same.
void MainWindow::met_ApplyLoadedRecords(std::vector<FileMetadata> a_Records,
                                        const std::optional<QString>& s_Error, bool b_WasPending,
                                        long long i_ChangesAtRequest) {
    if (!centralWidget() || !u_MainContainer) return;
    if (s_Error) fun_Print(QStringLiteral("Error loading files from DB: ") + *s_Error);
    a_FileMetadata = std::move(a_Records);
    met_ReplaceFileList();

    const bool b_InitialSync = u_Engine && u_Engine->met_InitialSyncUnderWay();
    // A change that came while the records were read may not be in them: its own refresh is due.
    const bool b_ChangesSinceRequest = i_ChangeSerial != i_ChangesAtRequest;
    // If i_ChangeSerial was 7 at the request and is 8 now, the records may lack the latest change,
    // so the notice stays and the refresh already queued for change 8 decides again.
    if (b_InitialSync || b_ChangesSinceRequest) {
        b_HasPendingChanges = true;
        met_UpdatePendingChangesNotification();
    } else {
        b_HasPendingChanges = false;
        // Guarded because the label may be destroyed before the timer below fires.
        QPointer<QLabel> u_Pending = u_Panel.u_PendingChangesLabel;
        // Only a refresh that began with changes pending announces the updated view; the periodic
        // refresh for pause times would otherwise show the text again and again.
        if (b_WasPending && u_Pending) {
            u_Pending->setText(QString::fromLatin1(C_s_ViewUpdatedText));
            QTimer::singleShot(u_Timing.i_ViewUpdatedHideMs, this, [this, u_Pending] {
                if (u_Pending) u_Pending->hide();
                fun_Quietly([this] {
                    met_UpdateSyncStatus();
                    met_UpdateNoNotificationsLabel();
                });
            });
        } else {
            met_UpdatePendingChangesNotification();
        }
    }
    met_UpdateNoNotificationsLabel();
    // Sent last, when the list, the notice and the label already agree with each other.
    emit listRefreshed();
}

void MainWindow::met_ApplySearchFilter() {
    // Works on the records already in memory, without a database read. The result starts at the
    // top, since the old scroll position means nothing in a differently filtered list.
    met_RebuildFileList(false);
}

// Swaps the list in three stages: note scroll position, focus and current row of the old one,
// discard it, then build the new one and restore them. The notes have to come first, because
// hiding a widget takes the focus away from it.
void MainWindow::met_RebuildFileList(bool b_KeepScroll) {
    try {
        if (!u_SyncContentLayout) return;
        std::optional<int> i_Scroll;
        // A list that had the keyboard hands it to the new one, on the same row within the same level.
        bool b_HadFocus = false;
        int i_KeyboardRow = -1;
        bool b_ShowsPlace = false;
        if (u_FileListContainer) {
            if (b_KeepScroll) {
                if (auto* u_Old =
                        u_FileListContainer->findChild<QScrollArea*>(QStringLiteral("fileScrollArea")))
                    i_Scroll = u_Old->verticalScrollBar()->value();
            }
            QWidget* u_Focus = QApplication::focusWidget();
            b_HadFocus = u_Focus && u_FileListContainer->isAncestorOf(u_Focus);
            if (auto* u_Old = u_FileListContainer->findChild<VirtualRowList*>()) {
                b_ShowsPlace = u_Old->met_ShowsKeyboardPlace();
                // A row number has a meaning only within the same folder. After a change of level
                // it stays -1 and the new list keeps its own starting row.
                if (s_ListedFolder == s_CurrentFolder) i_KeyboardRow = u_Old->met_CurrentRow();
            }
            fun_Discard(u_FileListContainer, u_SyncContentLayout);
        }
        QWidget* u_List = met_CreateFileList();
        u_SyncContentLayout->addWidget(u_List, 1);
        u_FileListContainer = u_List;
        // Names the folder whose rows are on screen. s_CurrentFolder may run ahead of it while
        // records are being read.
        s_ListedFolder = s_CurrentFolder;
        // A hidden widget cannot take the focus at once, so a list that is to receive it is shown
        // before setFocus is called.
        if (b_HadFocus) u_List->show();
        if (auto* u_Rows = u_List->findChild<VirtualRowList*>()) {
            if (i_KeyboardRow >= 0) u_Rows->met_SetCurrentRow(i_KeyboardRow);
            u_Rows->met_SetShowsKeyboardPlace(b_ShowsPlace);
            if (b_HadFocus) u_Rows->setFocus(Qt::OtherFocusReason);
        } else if (b_HadFocus && u_SearchInput) {
            // A list left without rows has nothing to hold the keyboard: the search field takes it.
            u_SearchInput->setFocus(Qt::OtherFocusReason);
        }
        // Any value above 0 tells showEvent that the placeholder built by met_SetupUi has been
        // replaced.
        ++i_ListRebuilds;
        met_FocusWorkOnceLoaded();
        // A new list starts at 0, so there is nothing to restore for that value.
        if (i_Scroll && *i_Scroll > 0) {
            if (auto* u_New = u_List->findChild<QScrollArea*>(QStringLiteral("fileScrollArea")))
                fun_RestoreScroll(u_New, *i_Scroll);
        }
    } catch (...) {
        fun_Print(QStringLiteral("Error applying search filter to UI: ") + fun_CurrentErrorText());
    }
}

// The row list is null when the page shows no entries; the search field is passed along as the
// other place for the keyboard.
void MainWindow::met_FocusPageWork() {
    auto* u_Rows = u_FileListContainer ? u_FileListContainer->findChild<VirtualRowList*>() : nullptr;
    // The keyboard's place shows at once: the focus is never on something that does not show it.
    if (u_Rows) u_Rows->met_SetShowsKeyboardPlace(true);
    fun_FocusPageWork(u_Rows, u_SearchInput);
}

void MainWindow::met_FocusWorkOnceLoaded() {
    // Set by showEvent and cleared on the first rebuild after it, so the periodic refreshes later
    // on do not move the keyboard.
    if (!b_FocusWorkOnceLoaded) return;
    b_FocusWorkOnceLoaded = false;
    // The page was shown before its records came, so the search field took the keyboard; the
    // list takes it now, unless the user has moved it or begun a search meanwhile. (The window's
    // own focus child: without a window manager the window may never have become active.)
    // After the new list has been shown (on the next turn of the event loop): a window activated
    // while its focus child is hidden passes it by, to its first tab stop.
    QTimer::singleShot(0, this, [this] {
        if (u_SearchInput && window()->focusWidget() == u_SearchInput && u_SearchInput->text().isEmpty())
            met_FocusPageWork();
    });
}

void MainWindow::showEvent(QShowEvent* u_Event) {
    QMainWindow::showEvent(u_Event);
    // Shown by the program (after the login, or a page change; not a window restored): the
    // keyboard goes where the page's work is, never to the header's "Log out".
    if (u_Event->spontaneous()) return;
    // True when the page is shown before its first records have arrived, in which case the focus
    // is decided once more after the first rebuild.
    b_FocusWorkOnceLoaded = i_ListRebuilds == 0;
    met_FocusPageWork();
}

// Changes the folder at once but the rows only when the records arrive. The serial rises only for
// a different folder, so a click on the level already shown refreshes it without disarming its
// rows.
void MainWindow::met_ShowLevel(const QString& s_Folder) {
    if (s_Folder != s_CurrentFolder) ++i_LevelSerial;
    s_CurrentFolder = s_Folder;
    met_RefreshFileList();
}

void MainWindow::met_OnFolderClicked(const QString& s_FolderPath) {
    met_ShowLevel(s_FolderPath);
}

void MainWindow::met_OnBreadcrumbClicked(const QString& s_RelativePath) {
    met_ShowLevel(s_RelativePath);
}

// Minutes and hours are rounded up: 61 seconds give (61 + 59) / 60 = "2min", 3599 give "60min",
// 3600 give "1h" and 3601 give (3601 + 3599) / 3600 = "2h". An absent, unreadable or past end
// gives no text.
std::optional<QString> MainWindow::met_FormatPauseRemaining(const std::optional<QString>& s_Expiration) {
    try {
        if (!s_Expiration || s_Expiration->isEmpty()) return std::nullopt;
        const NaiveDateTime d_End = fun_ParseDatetime(*s_Expiration);
        if (fun_IsMinimumDateTime(d_End)) return std::nullopt;
        const auto d_Left = std::chrono::duration<double>(fun_DateTimeInstant(d_End) - fun_Now()).count();
        // Fractions are cut off, so a pause with 0.8 seconds left counts as over.
        const long long i_Seconds = static_cast<long long>(std::trunc(d_Left));
        if (i_Seconds <= 0) return std::nullopt;
        if (i_Seconds < 60) return QStringLiteral("1min");
        if (i_Seconds < 3600) return QString::number((i_Seconds + 59) / 60) + QStringLiteral("min");
        return QString::number((i_Seconds + 3599) / 3600) + QStringLiteral("h");
    } catch (...) {
        return std::nullopt;
    }
}

// --- pause and resume -----------------------------------------------------------------

std::optional<long long> MainWindow::met_FindLoadedFileId(const QString& s_FileName,
                                                          const QString& s_Folder) const {
    // Compares exactly, with absent names and folders read as empty, and skips records without an
    // id. An empty result makes the callers ask the database, because the loaded records may be
    // older than the row clicked.
    for (const FileMetadata& u_Record : a_FileMetadata) {
        if (u_Record.s_Name.value_or(QString()) == s_FileName &&
            u_Record.s_RelativePath.value_or(QString()) == s_Folder && u_Record.i_Id) {
            return u_Record.i_Id;
        }
    }
    return std::nullopt;
}

namespace {

// The id of a file by its name and folder as the database holds it; none on any error.
std::optional<long long> fun_LookUpFileId(const QString& s_DbPath, const QString& s_Name,
                                          const QString& s_Folder) {
    // Called on the worker thread with a repository of its own. An error looks the same to the
    // caller as a file that was not found.
    try {
        const auto a_Row = FileMetadataRepository(s_DbPath).met_GetByNameAndPath(s_Name, s_Folder);
        if (!a_Row || a_Row->empty()) return std::nullopt;
        return (*a_Row)[FileMetadataColumn::C_i_Id].met_ToInt();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void MainWindow::met_OnPauseFile(const QString& s_FileName, const std::optional<QString>& s_InFolder) {
    try {
        // Fixed before the dialog opens, because s_CurrentFolder may change while the dialog is
        // waiting.
        const QString s_Folder = s_InFolder.value_or(s_CurrentFolder);
        // The dialog runs its own event loop, in which the window or the dialog may be destroyed.
        // u_Self is tested before any member is used again.
        QPointer<MainWindow> u_Self(this);
        QPointer<PauseSyncDialog> u_Dialog = new PauseSyncDialog(this, s_FileName);
        const int i_Answer = u_ModalGuard.met_Run(u_Dialog);
        if (!u_Self || i_Answer != QDialog::Accepted) return;
        const int i_Minutes = u_Dialog ? u_Dialog->met_GetSelectedMinutes().value_or(0) : 0;

        // Looked up after the dialog has closed, so records loaded while it was open are taken
        // into account.
        const std::optional<long long> i_LoadedId = met_FindLoadedFileId(s_FileName, s_Folder);
        const auto u_Sync = met_GetSyncService();
        const QString s_DbPath = u_Sync ? u_Sync->s_DbPath : u_Settings.s_DbPath;
        // The end is cut to the full minute. A pause of 30 minutes chosen at 10:15:42 gives
        // 10:45:42 and is stored as 10:45:00, so it can end up to a minute early.
        NaiveDateTime d_End = fun_NowLocal().met_AddSeconds(i_Minutes * 60.0);
        d_End.i_Second = 0;
        d_End.i_Microsecond = 0;
        const QString s_End = fun_FormatStored(d_End);
        const auto u_Pauses = u_Engine->met_GetPauseManager();

        // The lookup and the pause's writes may wait on the database: off the GUI thread.
        fun_RunInBackground<bool>(
            this,
            [i_LoadedId, s_DbPath, s_FileName, s_Folder, s_End, i_Minutes, u_Pauses] {
                const auto i_Id = i_LoadedId ? i_LoadedId : fun_LookUpFileId(s_DbPath, s_FileName, s_Folder);
                if (!i_Id) return false;
                fun_Guarded("Error setting pause expiration: ", [&] {
                    if (u_Pauses) u_Pauses->met_SetPause(*i_Id, s_End, i_Minutes);
                });
                // True means that the file was found, not that the pause was stored: a failed
                // write has been printed by then and the list is refreshed anyway.
                return true;
            },
            [this, s_FileName](bool b_Found) {
                if (!b_Found) {
                    met_ShowPauseFailed(s_FileName);
                    return;
                }
                fun_Quietly([this] { met_RefreshFileList(); });
            });
    } catch (...) {
        fun_Print(QStringLiteral("Error showing pause dialog or persisting pause: ") +
                  fun_CurrentErrorText());
    }
}

void MainWindow::met_ShowPauseFailed(const QString& s_FileName) {
    // Goes through u_ModalGuard like the other dialogs here, the same object that
    // met_OnSessionExpired asks whether it has to wait.
    u_ModalGuard.met_Run(fun_MakeWarningBox(
        this, QStringLiteral("Pause Failed"),
        QStringLiteral("Could not locate file '") + s_FileName + QStringLiteral("' to pause.")));
}

// Works like met_OnPauseFile without a dialog, so there is no nested event loop to guard against.
// The worker gets its values as copies and does not use the window.
void MainWindow::met_OnResumeFile(const QString& s_FileName, const std::optional<QString>& s_InFolder) {
    try {
        const QString s_Folder = s_InFolder.value_or(s_CurrentFolder);
        const std::optional<long long> i_LoadedId = met_FindLoadedFileId(s_FileName, s_Folder);
        const auto u_Sync = met_GetSyncService();
        const QString s_DbPath = u_Sync ? u_Sync->s_DbPath : u_Settings.s_DbPath;
        const auto u_Pauses = u_Engine->met_GetPauseManager();
        // The resume reads and writes the database under the queue lock: off the GUI thread.
        fun_RunInBackground<bool>(
            this,
            [i_LoadedId, s_DbPath, s_FileName, s_Folder, u_Pauses] {
                const auto i_Id = i_LoadedId ? i_LoadedId : fun_LookUpFileId(s_DbPath, s_FileName, s_Folder);
                if (!i_Id) return false;
                try {
                    bool b_Queued = false;
                    try {
                        // The result is false without a pause manager too; no sync has been queued
                        // in that case either.
                        b_Queued = u_Pauses && u_Pauses->met_ResumeByUser(*i_Id).queued;
                    } catch (...) {
                        fun_Print(QStringLiteral("Error delegating resume to PauseManager: ") +
                                  fun_CurrentErrorText());
                    }
                    if (!b_Queued) {
                        fun_Print(QStringLiteral("Resume skipped sync for ") + s_FileName +
                                  QStringLiteral(" (no changes during pause)"));
                    }
                } catch (...) {
                    fun_Print(QStringLiteral("Error resuming file ") + s_FileName + QStringLiteral(": ") +
                              fun_CurrentErrorText());
                }
                // Reports that the file was found, whatever became of the resume, so the list is
                // read again and shows the state the database now holds.
                return true;
            },
            [this](bool b_Found) {
                // A file that cannot be found is passed over without a message box, unlike on
                // pausing.
                if (b_Found) fun_Quietly([this] { met_RefreshFileList(); });
            });
    } catch (...) {
        fun_Print(QStringLiteral("Error resuming file ") + s_FileName + QStringLiteral(": ") +
                  fun_CurrentErrorText());
    }
}

// --- activity panel host ----------------------------------------------------------------

void MainWindow::met_UpdatePendingChangesNotification() {
    // The manager is missing while the constructor builds the page, and the panel's callback can
    // already arrive then; this test and those in the next three methods cover that time.
    if (!u_NotificationManager) return;
    fun_Guarded("Error delegating pending changes notification: ",
                [this] { u_NotificationManager->met_UpdatePendingChanges(); });
}

void MainWindow::met_UpdateSyncStatus() {
    if (!u_NotificationManager) return;
    fun_Guarded("Error delegating sync status update: ",
                [this] { u_NotificationManager->met_UpdateSyncStatus(); });
}

void MainWindow::met_UpdateNoNotificationsLabel() {
    if (!u_NotificationManager) return;
    fun_Guarded("Error delegating no-notifications update: ",
                [this] { u_NotificationManager->met_UpdateNoNotificationsLabel(); });
}

void MainWindow::met_HidePendingChangesNotification() {
    if (!u_NotificationManager) return;
    fun_Guarded("Error delegating hide pending changes: ",
                [this] { u_NotificationManager->met_HidePendingChangesNotification(); });
}

// --- session owner ----------------------------------------------------------------------

void MainWindow::met_StartFsWatcher() {
    try {
        // Without a stored folder that exists the session runs without a watcher (the engine says so).
        u_Engine->met_StartFsWatcher(u_Settings.s_DbPath, u_Settings.met_GetFolderPath());
    } catch (...) {
        fun_Print(QStringLiteral("Failed to start file watcher: ") + fun_CurrentErrorText());
    }
}

// Address and token are read at each opening, so the dialog gets the current ones. Without an
// authentication service both are empty.
void MainWindow::met_OpenStorageState() {
    std::optional<QString> s_Url;
    std::optional<QString> s_Token;
    if (u_AuthService) {
        s_Url = u_AuthService->u_Settings.met_GetHostingUrl();
        s_Token = u_AuthService->met_GetToken();
    }
    fun_OpenStorageStateDialog(this, s_Url, s_Token);
}

// Only the central widget is disabled. The event loop goes on running, so the result of the
// background stop still arrives.
void MainWindow::met_MakeInert() {
    // From here to the session's reset the page takes no input.
    if (QWidget* u_Central = centralWidget()) u_Central->setEnabled(false);
    setCursor(Qt::WaitCursor);
}

void MainWindow::met_OnLogoutClicked() {
    // Covers a second click as well as a session that is already ending for another reason.
    if (b_LogoutConfirmed || b_SessionEnding || b_SessionEnded || b_Closed) return;
    QPointer<MainWindow> u_Self(this);
    QWidget* u_Parent = _u_DialogParentOverride ? _u_DialogParentOverride.data() : this;
    const auto u_Sync = met_GetSyncService();
    // Picks the dialog that warns of a running sync. The state is read once, before the dialog
    // opens.
    const bool b_Busy = u_Sync && u_Sync->met_IsSyncInProgress();
    QDialog* u_Dialog = b_Busy ? static_cast<QDialog*>(new LogoutDialogWhileSync(u_Parent))
                               : static_cast<QDialog*>(new LogoutDialog(u_Parent));
    const int i_Answer = u_ModalGuard.met_Run(u_Dialog);
    // The session flags are tested again because the session may have ended while the dialog was
    // open; the ending already under way then takes precedence.
    if (!u_Self || i_Answer != QDialog::Accepted || b_SessionEnding || b_SessionEnded) return;

    // From here on met_OnSessionExpired ignores what the server reports, so the login page appears
    // without an expiry message after the user's own logout.
    b_LogoutConfirmed = true;
    met_MakeInert();
    // The joins and the cancellation's writes may wait on the network and the database:
    // they run off the GUI thread while the page stays inert.
    const auto u_EngineRef = u_Engine;
    fun_RunInBackground<SessionStopOutcome>(
        this, [u_EngineRef] { return u_EngineRef->met_StopForSessionEnd(false); },
        [this](SessionStopOutcome u_Outcome) {
            if (u_Outcome.s_RemoteStopError) {
                fun_Print(QStringLiteral("Error stopping RemoteSyncService on logout: ") +
                          *u_Outcome.s_RemoteStopError);
            }
            u_Engine->met_ForgetStopped(u_Outcome.s_RemoteStopError.has_value());
            // There are three outcomes: nothing was cancelled and the logout ends at once; the
            // cancellation succeeded and it ends after a short delay; the cancellation failed and
            // the reason is printed first. Each of them leads to met_FinishLogout, so a failure
            // cannot hold the user on the inert page.
            if (!u_Outcome.u_Cancellation && !u_Outcome.s_CancelError) {
                met_FinishLogout();
                return;
            }
            if (u_Outcome.u_Cancellation && u_Outcome.u_Cancellation->success) {
                fun_Print("All sync operations cancelled.");
                QTimer::singleShot(u_Timing.i_LogoutFinishMs, this,
                                   [this] { fun_Quietly([this] { met_FinishLogout(); }); });
                return;
            }
            const QString s_Error = u_Outcome.u_Cancellation
                                        ? u_Outcome.u_Cancellation->error.value_or(QString())
                                        : u_Outcome.s_CancelError.value_or(QString());
            fun_Print(QStringLiteral("Failed to cancel sync operations: ") + s_Error);
            met_FinishLogout();
        });
}

// Looks for known phrases anywhere in the text, ignoring case, and the first match wins. "Error:
// Session Displaced" gives the message about another device; an empty or unknown text gives the
// general one about an expired session.
QString MainWindow::met_SessionEndMessage(const QString& s_ServerError) {
    const QString s_Lower = s_ServerError.toLower();
    if (s_Lower.contains(QLatin1String("user account is disabled")))
        return QStringLiteral("User account is disabled");
    if (s_Lower.contains(QLatin1String("user account has been deleted"))) {
        return QStringLiteral("User account has been deleted");
    }
    if (s_Lower.contains(QLatin1String("session displaced"))) {
        return QStringLiteral("Your session was displaced by another device");
    }
    if (s_Lower.contains(QLatin1String("invalid device session"))) {
        return QStringLiteral("Your device session is no longer valid\nPlease log in again");
    }
    return QStringLiteral("Your session has expired. Please log in again");
}

void MainWindow::met_OnSessionExpired(const QString& s_ServerError) {
    // A user's own logout, or a plain close of the window, has already ended this page's session.
    if (b_LogoutConfirmed || (b_Closed && !b_SessionEnded)) return;
    // The text waits while a dialog is open and then passes through this method from the start, so
    // the flags above are tested again with their values at that time.
    if (u_ModalGuard.met_MustDefer()) {
        QPointer<MainWindow> u_Self(this);
        u_ModalGuard.met_Defer(s_ServerError, [u_Self](const QString& s_Text) {
            if (u_Self) u_Self->met_OnSessionExpired(s_Text);
        });
        return;
    }
    // Appended before the test for a running end, so that met_EndSessionOnce finds the text when
    // it looks for further ones.
    a_SessionEndTexts.append(s_ServerError);
    if (b_SessionEnding) return;  // the one running takes this text when it is done
    met_StartSessionEnd();
}

// Takes the oldest waiting text, stops the engine and passes the text on to met_EndSessionOnce.
// The page stays inert throughout.
void MainWindow::met_StartSessionEnd() {
    if (a_SessionEndTexts.isEmpty()) return;
    const QString s_Text = a_SessionEndTexts.takeFirst();
    b_SessionEnding = true;
    met_MakeInert();
    fun_Print(QStringLiteral("Session/account error detected - initiating automatic logout (reason: ") +
              s_Text + QStringLiteral(")"));
    const auto u_EngineRef = u_Engine;
    // Used by both paths below. It runs on the GUI thread in either case, which it needs because
    // it ends in showing the login.
    auto f_Finish = [this, s_Text](const SessionStopOutcome& u_Outcome) {
        if (u_Outcome.s_WatcherStopError) {
            fun_Print(QStringLiteral("Error stopping FsWatcher on session expired: ") +
                      *u_Outcome.s_WatcherStopError);
        }
        if (u_Outcome.s_RemoteStopError) {
            fun_Print(QStringLiteral("Error stopping RemoteSyncService on session expired: ") +
                      *u_Outcome.s_RemoteStopError);
        }
        if (u_Outcome.s_CancelError) {
            fun_Print(QStringLiteral("Error cancelling syncs on session expired: ") +
                      *u_Outcome.s_CancelError);
        }
        u_Engine->met_ForgetStopped(false);
        met_EndSessionOnce(s_Text);
    };
    if (b_SessionEnded) {
        // A further end of the same session: everything is stopped already, so nothing here waits.
        f_Finish(u_EngineRef->met_StopForSessionEnd(true));
        return;
    }
    // The joins and the cancellation's writes run off the GUI thread while the page stays inert.
    fun_RunInBackground<SessionStopOutcome>(
        this, [u_EngineRef] { return u_EngineRef->met_StopForSessionEnd(true); }, f_Finish);
}

void MainWindow::met_EndSessionOnce(const QString& s_ServerError) {
    const QString s_Message = met_SessionEndMessage(s_ServerError);
    fun_Quietly([this] { met_CloseSecondaryWindows(); });
    // Set before met_FinishLogout, which may close this window: in met_OnSessionExpired, b_Closed
    // together with b_SessionEnded still lets later texts through, while b_Closed alone does not.
    b_SessionEnded = true;
    b_SessionEnding = false;
    // The callback or the navigator called from met_FinishLogout may destroy this window, so the
    // waiting texts are looked at only if it still exists.
    QPointer<MainWindow> u_Self(this);
    met_FinishLogout(s_Message);
    // Texts that came while this one ran each end the session once more, in order.
    if (u_Self && !a_SessionEndTexts.isEmpty()) met_StartSessionEnd();
}

// The common end of logout and expiry; the message, if there is one, appears on the login page. It
// can run several times for one window, once for each expiry text.
void MainWindow::met_FinishLogout(const std::optional<QString>& s_ErrorMessage) {
    if (_u_OnLogoutConfirmedCallback) {
        // Emptied before it is called, so the callback runs once even if this method runs again or
        // is entered from within the callback.
        auto f_Callback = std::exchange(_u_OnLogoutConfirmedCallback, nullptr);
        fun_Quietly(f_Callback);
    }
    fun_Quietly([this] { met_CloseSecondaryWindows(); });
    if (u_AuthService) u_AuthService->met_Logout();
    // With a navigator the login replaces this page and the window stays open. Without one, a
    // separate login window takes over.
    if (u_Navigator) {
        u_Navigator->met_ShowLogin(s_ErrorMessage, true);
        return;
    }
    auto* u_Login = new LoginWindow(s_ErrorMessage);
    u_LegacyLoginWindow = u_Login;
    // Shown before this window closes: by default Qt ends the application when its last visible
    // window is closed.
    u_Login->show();
    close();
}

void MainWindow::met_OnReconciliationFinished(bool b_ChangesDetected) {
    // With changes detected, the notice stays until a refresh has brought them into the list.
    if (b_ChangesDetected) return;
    met_HidePendingChangesNotification();
    fun_Quietly([this] { met_RefreshFileList(); });
    fun_Print("Notification hidden: No changes from reconciliation");
}

void MainWindow::met_GoToSyncLog() {
    if (u_Navigator) {
        u_Navigator->met_ShowSyncLog();
        return;
    }
    SyncLogWindow* u_Log = met_GetOrCreateSyncLogWindow();
    u_Log->show();
    u_Log->showMaximized();
    u_Log->raise();
    u_Log->activateWindow();
    // Hidden only after the log window is visible, so the application does not stand without a
    // window in between.
    hide();
}

SyncLogWindow* MainWindow::met_GetOrCreateSyncLogWindow() {
    // The pointer turns null by itself if the window is destroyed, so a new one is made on the
    // next request.
    if (u_SyncLogWindow) return u_SyncLogWindow;
    auto* u_Log = new SyncLogWindow(u_AuthService, this, nullptr, false);
    u_SyncLogWindow = u_Log;
    return u_Log;
}

// Builds the log window ahead of its first use and leaves it inactive and hidden, so that opening
// it later only has to show it. On failure, met_GoToSyncLog tries again.
void MainWindow::met_PrewarmSyncLogWindow() {
    if (u_SyncLogWindow) return;
    try {
        SyncLogWindow* u_Log = met_GetOrCreateSyncLogWindow();
        fun_Quietly([u_Log] { u_Log->met_DeactivateWindow(); });
        fun_Quietly([u_Log] { u_Log->hide(); });
    } catch (...) {
        fun_Print(QStringLiteral("Failed to prewarm SyncLogWindow: ") + fun_CurrentErrorText());
    }
}

void MainWindow::met_ForgetSyncLogWindow(QWidget* u_Window) {
    // The comparison protects a newer log window from being forgotten when an older one reports
    // its end.
    if (u_SyncLogWindow.data() == u_Window) u_SyncLogWindow.clear();
}

// May be called repeatedly during one logout, from met_EndSessionOnce, met_FinishLogout and
// closeEvent; after the first call the pointer is empty and nothing is left to close.
void MainWindow::met_CloseSecondaryWindows() {
    if (u_Navigator) {
        fun_Quietly([this] { u_Navigator->met_CloseSyncLogPage(); });
        u_SyncLogWindow.clear();
        return;
    }
    if (!u_SyncLogWindow) {
        u_SyncLogWindow.clear();
        return;
    }
    // A guarded copy, tested before each step, because stopping the notifications could already
    // destroy the window. The close is tried even if the stop fails.
    QPointer<SyncLogWindow> u_Log = u_SyncLogWindow;
    fun_Quietly([u_Log] {
        if (u_Log) u_Log->met_StopNotifications();
    });
    fun_Quietly([u_Log] {
        if (u_Log) u_Log->close();
    });
    u_SyncLogWindow.clear();
}

void MainWindow::closeEvent(QCloseEvent* u_Event) {
    // Set first, so that an expiry reported during the steps below is not taken as a reason to
    // open a login page.
    b_Closed = true;
    fun_Quietly([this] { met_CloseSecondaryWindows(); });
    // A search still waiting in the debounce would otherwise rebuild the list of a window that is
    // closing.
    fun_Quietly([this] {
        if (u_SearchBar) u_SearchBar->met_StopDebounce();
    });
    fun_Guarded("Error stopping NotificationManager on close: ", [this] {
        if (u_NotificationManager) u_NotificationManager->met_Stop();
    });
    // The poller (without waiting for a cycle under way), the watcher (2 s), the pause watcher
    // (1 s), each on its own.
    std::optional<QString> s_RemoteError;
    fun_Quietly([&] { s_RemoteError = u_Engine->met_Close(); });
    if (s_RemoteError) {
        fun_Print(QStringLiteral("Error stopping RemoteSyncService on close: ") + *s_RemoteError);
    }
    fun_Quietly([this] {
        if (u_PauseDisplayTimer) u_PauseDisplayTimer->stop();
    });
    // Accepted whatever failed above, so an error while stopping a service cannot keep the window
    // open.
    u_Event->accept();
}
