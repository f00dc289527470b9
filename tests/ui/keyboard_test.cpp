// The pages used without a mouse: where the focus starts, Enter on buttons, Tab into the
// file list, the arrow keys, Enter on a folder, the row menu from the keyboard, and the
// focus coming back after a dialog.

#include <QComboBox>
#include <QLineEdit>

#include "main_page_fixture.h"
#include "storage/file_metadata_repository.h"
#include "ui/qt/components/virtual_row_list.h"
#include "ui/qt/login_window.h"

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

}  // namespace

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
