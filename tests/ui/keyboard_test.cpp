// The pages used without a mouse: where the focus starts (on the login page, after the
// login, after a page change), Enter on buttons, Tab into the file list, the arrow keys in
// the file list and in the log's table, Enter on a folder, the row menu from the keyboard,
// every tab stop showing its focus, and the focus coming back after a dialog.

#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>

#include "main_page_fixture.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "storage/settings_repository.h"
#include "ui/qt/app_shell_window.h"
#include "ui/qt/components/virtual_row_list.h"
#include "ui/qt/login_window.h"
#include "ui/qt/sync_log_window.h"

using namespace main_page;

namespace {

class KeyboardFixture : public MainPageFixture {
protected:
    KeyboardFixture() { b_WithFolder = false; }

    void met_Record(const QString& s_Name, const QString& s_Folder) {
        FileMetadataRepository(s_Db).met_Insert(s_Name, QStringLiteral("h"), QStringLiteral("txt"), s_Folder,
                                                10, QStringLiteral("2026-03-01 10:00:00"), 0);
    }
    static void met_Activate(QWidget* u_Window) {
        u_Window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(u_Window));
    }
    static VirtualRowList* met_FocusedList() {
        return qobject_cast<VirtualRowList*>(QApplication::focusWidget());
    }
    // Presses Tab until the file list has the focus; answers whether it came.
    static bool met_TabToList(QWidget* u_Window) {
        for (int i_Press = 0; i_Press < 40; ++i_Press) {
            if (met_FocusedList()) return true;
            QWidget* u_Focus = QApplication::focusWidget();
            QTest::keyClick(u_Focus ? u_Focus : u_Window, Qt::Key_Tab);
        }
        return met_FocusedList() != nullptr;
    }
    // The row the keyboard is on, as the list marks it.
    static QWidget* met_MarkedRow(VirtualRowList* u_List) {
        QWidget* u_Row = u_List->met_LiveRow(u_List->met_CurrentRow());
        return u_Row && u_Row->property("keyboardCurrent").toBool() ? u_Row : nullptr;
    }
    // Presses the key on the list; answers the texts of the menu it opened (closed again at once).
    static QStringList met_MenuFromKey(VirtualRowList* u_List, Qt::Key e_Key, Qt::KeyboardModifiers e_Mods,
                                       bool b_Trigger = false) {
        auto a_Texts = std::make_shared<QStringList>();
        QTimer::singleShot(0, [a_Texts, b_Trigger] {
            if (auto* u_Menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* u_Action : u_Menu->actions()) a_Texts->append(u_Action->text());
                if (b_Trigger && !u_Menu->actions().isEmpty()) u_Menu->actions().first()->trigger();
                u_Menu->close();
            }
        });
        QTest::keyClick(u_List, e_Key, e_Mods);
        return *a_Texts;
    }
};

QString fun_Name(QWidget* u_Widget) {
    if (!u_Widget) return QStringLiteral("nothing");
    return QString::fromLatin1(u_Widget->metaObject()->className()) + QLatin1Char('#') +
           u_Widget->objectName();
}

// The tab stops of the window, once round with Tab from the widget that has the focus now, whose
// place in the window looks the same right after Tab has brought the focus to them as right before.
std::string fun_StopsWithoutVisibleFocus(QWidget* u_Window) {
    QStringList a_Unseen;
    QWidget* u_Start = QApplication::focusWidget();
    QWidget* u_Last = u_Start;
    for (int i_Press = 0; i_Press < 60; ++i_Press) {
        const QImage u_Before = u_Window->grab().toImage();
        QTest::keyClick(u_Last ? u_Last : u_Window, Qt::Key_Tab);
        QTest::qWait(20);
        QWidget* u_Focus = QApplication::focusWidget();
        if (!u_Focus || u_Focus == u_Start) break;
        if (u_Focus == u_Last) continue;  // a label's second Tab, to its link
        u_Last = u_Focus;
        const QImage u_After = u_Window->grab().toImage();
        const qreal d_Ratio = u_After.devicePixelRatio();
        const QRect u_Place(u_Focus->mapTo(u_Window, QPoint(0, 0)) * d_Ratio, u_Focus->size() * d_Ratio);
        if (u_Before.copy(u_Place) == u_After.copy(u_Place)) a_Unseen << fun_Name(u_Focus);
    }
    return a_Unseen.join(QStringLiteral(", ")).toStdString();
}

// The real shell, from its login page on: the user name is bound and the folder stored, so the
// login leads to the backed-up files; the folder holds files with their records and log rows.
class ShellKeyboardFixture : public MainPageFixture {
protected:
    void SetUp() override {
        MainPageFixture::SetUp();
        SettingsRepository(s_Db).met_StoreUsername(QStringLiteral("ana"));
        // The shell's own session service asks the fake server for the public address.
        qputenv("QUORVEL_IP_LOOKUP_URL", QByteArray::fromStdString(u_Server.met_IpLookupUrl()));
    }
    void TearDown() override {
        if (u_Shell) u_Shell->close();
        u_Shell.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        qunsetenv("QUORVEL_IP_LOOKUP_URL");
        MainPageFixture::TearDown();
    }
    void met_AddFiles(int i_Count) {
        FileMetadataRepository u_Files(s_Db);
        FileLogsRepository u_Logs(s_Db);
        for (int i = 0; i < i_Count; ++i) {
            const QString s_Name = QStringLiteral("file %1.txt").arg(i, 2, 10, QLatin1Char('0'));
            met_Write(s_Name, QByteArray("content ") + QByteArray::number(i));
            const long long i_Id =
                u_Files.met_Insert(s_Name, QStringLiteral("h"), QStringLiteral("txt"), QString(), 10,
                                   QStringLiteral("2026-03-01 10:00:00"), 0);
            u_Logs.met_Insert(i_Id, QStringLiteral("Synchronized"),
                              QStringLiteral("File synchronized successfully"));
        }
    }
    void met_OpenShell() {
        u_Shell = std::make_unique<AppShellWindow>([](AuthService&, MainWindow&) {});
        u_Shell->setWindowState(Qt::WindowNoState);
        u_Shell->setMinimumSize(0, 0);
        u_Shell->resize(1200, 800);
        u_Shell->show();
        u_Shell->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(u_Shell.get()));
    }
    // Types the name and password and presses Enter, as a user at the keyboard does.
    void met_LogInWithTheKeyboard() {
        ASSERT_EQ(QApplication::focusWidget(), u_Shell->u_LoginPage->findChild<QLineEdit*>("usernameInput"));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ana"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("secret"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(met_Eventually(
            [&] { return u_Shell->u_MainPage && u_Shell->u_Stack->currentWidget() == u_Shell->u_MainPage; }));
    }
    // Chooses a sidebar entry of the current page from the keyboard.
    void met_ChooseFromTheSidebar(const QString& s_Entry) {
        QPushButton* u_Entry = nullptr;
        for (auto* u_Button : u_Shell->u_Stack->currentWidget()->findChildren<QPushButton*>()) {
            if (u_Button->text() == s_Entry) u_Entry = u_Button;
        }
        ASSERT_NE(u_Entry, nullptr) << s_Entry.toStdString();
        u_Entry->setFocus(Qt::TabFocusReason);
        QTest::keyClick(u_Entry, Qt::Key_Space);
    }
    // The widget with the keyboard focus, once it lies in the page and satisfies the test.
    bool met_FocusSettlesOn(QWidget* u_Page, const std::function<bool(QWidget*)>& f_Is) {
        return met_Eventually(
            [&] {
                QWidget* u_Focus = QApplication::focusWidget();
                return u_Focus && u_Page->isAncestorOf(u_Focus) && f_Is(u_Focus);
            },
            10s);
    }
    static bool met_IsFileList(QWidget* u_Focus) {
        auto* u_List = qobject_cast<VirtualRowList*>(u_Focus);
        return u_List && u_List->met_RowCount() > 0;
    }
    static bool met_IsLogTable(QWidget* u_Focus) {
        return u_Focus->objectName() == QStringLiteral("syncLogRowsContainer");
    }

    std::unique_ptr<AppShellWindow> u_Shell;
};

}  // namespace

TEST_F(ShellKeyboardFixture, AfterTheLoginAndAfterEachPageChangeTheKeyboardIsOnThePagesWork) {
    met_AddFiles(3);
    ASSERT_NO_FATAL_FAILURE(met_OpenShell());
    ASSERT_NO_FATAL_FAILURE(met_LogInWithTheKeyboard());
    MainWindow* u_Main = u_Shell->u_MainPage;
    EXPECT_TRUE(met_FocusSettlesOn(u_Main, met_IsFileList))
        << "after the login the focus is on " << fun_Name(QApplication::focusWidget()).toStdString();
    // The row the keyboard is on shows at once; Space and Enter there open no dialog.
    auto* u_List = qobject_cast<VirtualRowList*>(QApplication::focusWidget());
    ASSERT_NE(u_List, nullptr);
    EXPECT_TRUE(met_Eventually([&] {
        QWidget* u_Row = u_List->met_LiveRow(u_List->met_CurrentRow());
        return u_Row && u_Row->property("keyboardCurrent").toBool();
    }));
    {
        NextModal u_Any(fun_Click("btnCancel"));
        QTest::keyClick(u_List, Qt::Key_Space);
        QTest::keyClick(u_List, Qt::Key_Return);
        QTest::qWait(100);
        EXPECT_FALSE(u_Any.met_Seen()) << u_Any.s_Class.toStdString();
    }
    // A refresh while the list has the keyboard: the new list keeps it.
    const int i_Rebuilds = u_Main->i_ListRebuilds;
    emit u_Main->met_GetFilesChangedSignal()->uiRefresh();
    ASSERT_TRUE(met_Eventually([&] { return u_Main->i_ListRebuilds > i_Rebuilds; }));
    EXPECT_TRUE(met_FocusSettlesOn(u_Main, met_IsFileList));

    ASSERT_NO_FATAL_FAILURE(met_ChooseFromTheSidebar(QStringLiteral("Synchronization log")));
    ASSERT_TRUE(met_Eventually([&] {
        return u_Shell->u_SyncLogPage && u_Shell->u_Stack->currentWidget() == u_Shell->u_SyncLogPage;
    }));
    EXPECT_TRUE(met_FocusSettlesOn(u_Shell->u_SyncLogPage, met_IsLogTable))
        << "on the log page the focus is on " << fun_Name(QApplication::focusWidget()).toStdString();

    ASSERT_NO_FATAL_FAILURE(met_ChooseFromTheSidebar(QStringLiteral("Backed up files")));
    ASSERT_TRUE(met_Eventually([&] { return u_Shell->u_Stack->currentWidget() == u_Main; }));
    EXPECT_TRUE(met_FocusSettlesOn(u_Main, met_IsFileList))
        << "back on the files the focus is on " << fun_Name(QApplication::focusWidget()).toStdString();
}

TEST_F(KeyboardFixture, WhileTheListHasNoRowsTheSearchFieldHasTheKeyboard) {
    met_OpenPage(false);
    met_Activate(u_Page);
    ASSERT_TRUE(met_Eventually([&] { return u_Page->i_ListRebuilds > 0; }));
    QTest::qWait(50);
    EXPECT_EQ(QApplication::focusWidget(), u_Page->u_SearchInput)
        << "the focus is on " << fun_Name(QApplication::focusWidget()).toStdString();
}

TEST_F(ShellKeyboardFixture, TheLogTableIsOneTabStopWalkedWithTheArrowKeys) {
    met_AddFiles(40);
    ASSERT_NO_FATAL_FAILURE(met_OpenShell());
    ASSERT_NO_FATAL_FAILURE(met_LogInWithTheKeyboard());
    ASSERT_NO_FATAL_FAILURE(met_ChooseFromTheSidebar(QStringLiteral("Synchronization log")));
    ASSERT_TRUE(met_Eventually([&] { return u_Shell->u_SyncLogPage != nullptr; }));
    SyncLogWindow* u_Log = u_Shell->u_SyncLogPage;
    ASSERT_TRUE(met_FocusSettlesOn(u_Log, met_IsLogTable))
        << "the focus is on " << fun_Name(QApplication::focusWidget()).toStdString();
    QWidget* u_Table = QApplication::focusWidget();
    auto* u_Scroll = u_Log->findChild<QScrollArea*>(QStringLiteral("syncLogScrollArea"));
    QScrollBar* u_Bar = u_Scroll->verticalScrollBar();
    ASSERT_TRUE(met_Eventually([&] { return u_Bar->maximum() > 0; }))
        << "the table must be longer than its view";
    const auto fun_Rows = [&] {
        std::vector<QWidget*> a_Rows;
        for (auto* u_Row :
             u_Table->findChildren<QFrame*>(QStringLiteral("syncLogRow"), Qt::FindDirectChildrenOnly))
            a_Rows.push_back(u_Row);
        std::sort(a_Rows.begin(), a_Rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        return a_Rows;
    };
    const auto fun_Marked = [&] {
        const auto a_Rows = fun_Rows();
        for (std::size_t i = 0; i < a_Rows.size(); ++i)
            if (a_Rows[i]->property("keyboardCurrent").toBool()) return int(i);
        return -1;
    };
    const auto fun_InView = [&](int i_Row) {
        const QWidget* u_Row = fun_Rows().at(std::size_t(i_Row));
        const QRect u_Seen(-u_Table->pos(), u_Scroll->viewport()->size());
        return u_Seen.contains(u_Row->geometry().center());
    };
    ASSERT_EQ(fun_Rows().size(), 40u);
    EXPECT_EQ(fun_Marked(), 0);
    QTest::keyClick(u_Table, Qt::Key_Down);
    QTest::keyClick(u_Table, Qt::Key_Down);
    EXPECT_EQ(fun_Marked(), 2);
    // The mark moves nothing in the rows: every name stands where the others do.
    QTest::qWait(50);
    for (QWidget* u_Row : fun_Rows()) {
        const auto* u_Name = u_Row->findChild<QWidget*>(QStringLiteral("syncLogFileName"));
        EXPECT_EQ(u_Name->mapTo(u_Table, QPoint(0, 0)).x(),
                  fun_Rows()
                      .back()
                      ->findChild<QWidget*>(QStringLiteral("syncLogFileName"))
                      ->mapTo(u_Table, QPoint(0, 0))
                      .x());
    }
    QTest::keyClick(u_Table, Qt::Key_End);
    EXPECT_EQ(fun_Marked(), 39);
    EXPECT_TRUE(fun_InView(39));
    EXPECT_EQ(u_Bar->value(), u_Bar->maximum());
    QTest::keyClick(u_Table, Qt::Key_PageUp);
    const int i_AfterPage = fun_Marked();
    EXPECT_LT(i_AfterPage, 39 - 3);
    EXPECT_TRUE(fun_InView(i_AfterPage));
    QTest::keyClick(u_Table, Qt::Key_Home);
    EXPECT_EQ(fun_Marked(), 0);
    EXPECT_EQ(u_Bar->value(), 0);
    QTest::keyClick(u_Table, Qt::Key_Up);  // held at the first row
    EXPECT_EQ(fun_Marked(), 0);
    // A refresh of the table keeps the keyboard on it, on the same row.
    QTest::keyClick(u_Table, Qt::Key_Down);
    emit u_Shell->u_MainPage->met_GetFilesChangedSignal()->uiRefresh();
    ASSERT_TRUE(met_Eventually([&] { return u_Log->met_DatabaseReloadCount() >= 2 && fun_Marked() == 1; }));
    EXPECT_EQ(QApplication::focusWidget(), u_Table);
}

TEST_F(KeyboardFixture, TabIntoAndOutOfALongFileListLeavesItsScrollAlone) {
    for (int i = 0; i < 40; ++i)
        met_Record(QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')), QString());
    met_OpenPage(false);
    met_Activate(u_Page);
    ASSERT_TRUE(met_Eventually([&] { return met_FileRows().size() > 3; }));
    auto* u_Scroll = u_Page->findChild<QScrollArea*>(QStringLiteral("fileScrollArea"));
    ASSERT_GT(u_Scroll->verticalScrollBar()->maximum(), 0);
    // From the breadcrumb one Tab reaches the rows: nothing between them takes the focus unseen.
    auto* u_Crumb = met_CurrentBreadcrumb()->findChild<QPushButton*>(QStringLiteral("breadcrumbBtn"));
    u_Crumb->setFocus(Qt::TabFocusReason);
    QTest::keyClick(u_Crumb, Qt::Key_Tab);
    VirtualRowList* u_List = met_FocusedList();
    ASSERT_NE(u_List, nullptr) << "the Tab after the breadcrumb went to "
                               << fun_Name(QApplication::focusWidget()).toStdString();
    EXPECT_EQ(u_List->met_CurrentRow(), 0);
    EXPECT_EQ(u_Scroll->verticalScrollBar()->value(), 0) << "the first row lies under the header";
    QTest::keyClick(u_List, Qt::Key_Down);
    QTest::keyClick(u_List, Qt::Key_Tab);
    EXPECT_EQ(u_Scroll->verticalScrollBar()->value(), 0) << "leaving the list scrolled it";
}

TEST_F(ShellKeyboardFixture, EveryTabStopOfThePagesShowsWhenItHasTheFocus) {
    met_AddFiles(30);
    ASSERT_NO_FATAL_FAILURE(met_OpenShell());
    // The login page, with a password typed so that its visibility toggle shows.
    LoginWindow* u_Login = u_Shell->u_LoginPage;
    QTest::keyClicks(u_Login->findChild<QLineEdit*>("passwordInput"), QStringLiteral("pw"));
    ASSERT_TRUE(u_Login->findChild<QToolButton*>("passwordToggleButton")->isVisible());
    EXPECT_EQ(fun_StopsWithoutVisibleFocus(u_Shell.get()), "") << "login page";
    u_Login->findChild<QLineEdit*>("passwordInput")->clear();
    u_Login->findChild<QLineEdit*>("usernameInput")->setFocus();

    ASSERT_NO_FATAL_FAILURE(met_LogInWithTheKeyboard());
    ASSERT_TRUE(met_FocusSettlesOn(u_Shell->u_MainPage, met_IsFileList));
    EXPECT_EQ(fun_StopsWithoutVisibleFocus(u_Shell.get()), "") << "backed-up files";

    ASSERT_NO_FATAL_FAILURE(met_ChooseFromTheSidebar(QStringLiteral("Synchronization log")));
    ASSERT_TRUE(met_Eventually([&] { return u_Shell->u_SyncLogPage != nullptr; }));
    ASSERT_TRUE(met_FocusSettlesOn(u_Shell->u_SyncLogPage, met_IsLogTable));
    EXPECT_EQ(fun_StopsWithoutVisibleFocus(u_Shell.get()), "") << "synchronisation log";
}

TEST_F(ShellKeyboardFixture, ASidebarEntryClickedEarlierLooksUnselectedWhenItsPageComesBack) {
    met_AddFiles(3);
    ASSERT_NO_FATAL_FAILURE(met_OpenShell());
    ASSERT_NO_FATAL_FAILURE(met_LogInWithTheKeyboard());
    const auto fun_Entry = [&](QWidget* u_Page, const QString& s_Text) -> QPushButton* {
        for (auto* u_Button : u_Page->findChildren<QPushButton*>())
            if (u_Button->text() == s_Text) return u_Button;
        return nullptr;
    };
    MainWindow* u_Main = u_Shell->u_MainPage;
    QPushButton* u_ToLog = fun_Entry(u_Main, QStringLiteral("Synchronization log"));
    ASSERT_NE(u_ToLog, nullptr);
    QTest::qWait(50);
    const QImage u_Unselected = u_ToLog->grab().toImage();

    QTest::mouseClick(u_ToLog, Qt::LeftButton);
    ASSERT_TRUE(met_Eventually([&] { return u_Shell->u_Stack->currentWidget() == u_Shell->u_SyncLogPage; }));
    QTest::mouseClick(fun_Entry(u_Shell->u_SyncLogPage, QStringLiteral("Backed up files")), Qt::LeftButton);
    ASSERT_TRUE(met_Eventually([&] { return u_Shell->u_Stack->currentWidget() == u_Main; }));
    QTest::qWait(50);
    EXPECT_FALSE(u_ToLog->hasFocus());
    EXPECT_EQ(u_ToLog->grab().toImage(), u_Unselected) << "the entry clicked before still looks picked out";
}

TEST_F(KeyboardFixture, TheLoginPageStartsInTheNameFieldAndEnterPressesTheFocusedButton) {
    LoginWindow u_Login(std::nullopt, u_Auth, &u_Navigator, true);
    u_Login.show();
    met_Activate(&u_Login);
    auto* u_User = u_Login.findChild<QLineEdit*>(QStringLiteral("usernameInput"));
    EXPECT_EQ(QApplication::focusWidget(), u_User);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ana"));
    EXPECT_EQ(u_User->text(), QStringLiteral("ana"));

    // Enter on the focused "Log in" button tries the login: without a password the form says so.
    auto* u_Button = u_Login.findChild<QPushButton*>(QStringLiteral("u_LoginButton"));
    u_Button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(u_Button->hasFocus());
    QTest::keyClick(u_Button, Qt::Key_Return);
    auto* u_General = u_Login.findChild<QLabel*>(QStringLiteral("u_GeneralErrorLabel"));
    EXPECT_TRUE(u_General->isVisible());
    EXPECT_EQ(u_General->text(), QStringLiteral("Please fill in all fields"));
}

TEST_F(KeyboardFixture, TheFileListIsReachedWithTabWalkedWithArrowsAndOpensFoldersAndMenus) {
    met_Record(QStringLiteral("inside.txt"), QStringLiteral("docs"));
    met_Record(QStringLiteral("a.txt"), QString());
    met_Record(QStringLiteral("b.txt"), QString());
    met_OpenPage(false);
    met_Activate(u_Page);
    ASSERT_TRUE(
        met_Eventually([&] { return met_FolderRow(QStringLiteral("docs")) && met_FileRows().size() == 2; }));

    // The search box shows the focus of its frameless text box.
    auto* u_SearchBox = u_Page->findChild<QWidget*>(QStringLiteral("searchBox"));
    u_Page->u_SearchInput->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(u_SearchBox->property("inputFocus").toBool());
    ASSERT_TRUE(met_TabToList(u_Page));
    EXPECT_FALSE(u_SearchBox->property("inputFocus").toBool());
    VirtualRowList* u_List = met_FocusedList();
    EXPECT_EQ(u_List->met_CurrentRow(), 0);
    EXPECT_EQ(met_MarkedRow(u_List), met_FolderRow(QStringLiteral("docs")));

    QTest::keyClick(u_List, Qt::Key_Down);
    EXPECT_EQ(u_List->met_CurrentRow(), 1);
    EXPECT_EQ(qobject_cast<SyncFileItem*>(met_MarkedRow(u_List)), met_FileRow(QStringLiteral("a.txt")));
    EXPECT_FALSE(met_FolderRow(QStringLiteral("docs"))->property("keyboardCurrent").toBool());
    QTest::keyClick(u_List, Qt::Key_End);
    EXPECT_EQ(qobject_cast<SyncFileItem*>(met_MarkedRow(u_List)), met_FileRow(QStringLiteral("b.txt")));
    QTest::keyClick(u_List, Qt::Key_Down);  // held at the last row
    EXPECT_EQ(u_List->met_CurrentRow(), 2);

    // The menu key and Shift+F10 open the row's menu; Enter on a file row opens nothing.
    EXPECT_EQ(met_MenuFromKey(u_List, Qt::Key_Menu, Qt::NoModifier),
              QStringList{QStringLiteral("Pause Sync")});
    EXPECT_EQ(met_MenuFromKey(u_List, Qt::Key_F10, Qt::ShiftModifier),
              QStringList{QStringLiteral("Pause Sync")});
    QTest::keyClick(u_List, Qt::Key_Return);
    QTest::qWait(50);
    EXPECT_EQ(met_Breadcrumb().size(), 1);

    // Enter on the folder row opens it, and the new level's list keeps the keyboard.
    QTest::keyClick(u_List, Qt::Key_Home);
    QTest::keyClick(u_List, Qt::Key_Return);
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("inside.txt")) != nullptr; }));
    EXPECT_EQ(met_Breadcrumb().size(), 2);
    ASSERT_TRUE(met_Eventually([&] { return met_FocusedList() && met_FocusedList() != u_List; }));
    u_List = met_FocusedList();
    EXPECT_EQ(qobject_cast<SyncFileItem*>(met_MarkedRow(u_List)), met_FileRow(QStringLiteral("inside.txt")));

    // "Pause Sync" from the keyboard opens the pause dialog; once it closes, the list has the focus again.
    NextModal u_Pause(fun_Click("btnCancel"));
    EXPECT_EQ(met_MenuFromKey(u_List, Qt::Key_F10, Qt::ShiftModifier, true),
              QStringList{QStringLiteral("Pause Sync")});
    ASSERT_TRUE(met_Eventually([&] { return u_Pause.met_Seen(); }));
    EXPECT_EQ(u_Pause.s_Title, QStringLiteral("Pause Synchronization"));
    ASSERT_TRUE(met_Eventually([&] { return QApplication::activeModalWidget() == nullptr; }));
    EXPECT_TRUE(met_Eventually([&] { return met_FocusedList() == u_List; }))
        << "focus is on "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "nothing");
}

TEST_F(KeyboardFixture, FocusGoesBackToTheButtonThatOpenedADialog) {
    met_OpenPage(false);
    met_Activate(u_Page);
    auto* u_Logout = u_Page->findChild<QPushButton*>(QStringLiteral("logoutButton"));
    u_Logout->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(u_Logout->hasFocus());
    NextModal u_Confirm(fun_Click("btnCancel"));
    QTest::keyClick(u_Logout, Qt::Key_Return);  // Enter on the focused button opens the confirmation
    ASSERT_TRUE(met_Eventually([&] { return u_Confirm.met_Seen(); }));
    EXPECT_EQ(u_Confirm.s_Title, QStringLiteral("Confirm Logout"));
    ASSERT_TRUE(met_Eventually([&] { return QApplication::activeModalWidget() == nullptr; }));
    EXPECT_TRUE(met_Eventually([&] { return u_Logout->hasFocus(); }));
    EXPECT_TRUE(u_Navigator.met_Logins().empty());
}
