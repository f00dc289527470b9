// The row widgets and the breadcrumb, driven as a user would.

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "ui/qt/components/breadcrumb_widget.h"
#include "ui/qt/components/elided_label.h"
#include "ui/qt/components/folder_item.h"
#include "ui/qt/components/sync_file_item.h"

namespace {

// Texts in child order, so the base comes first and the deepest level last. They are the stored
// texts, in which a literal ampersand is doubled.
QStringList fun_ButtonTexts(QWidget* u_Widget) {
    QStringList a_Texts;
    for (auto* u_Button : u_Widget->findChildren<QPushButton*>(QStringLiteral("breadcrumbBtn"))) {
        a_Texts.append(u_Button->text());
    }
    return a_Texts;
}

// Opens a row's options menu and answers with the action shown (triggering it when asked).
QString fun_UseRowMenu(SyncFileItem& u_Row, bool b_Trigger) {
    // Stays null when no menu opens, so a caller comparing the result with an action's text fails.
    QString s_Action;
    // Armed before the click because the menu runs its own event loop inside the click: mouseClick
    // does not return until the menu has closed. The callback runs in that loop, while the locals
    // it captures by reference are still alive.
    QTimer::singleShot(0, [&] {
        auto* u_Menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!u_Menu) return;
        EXPECT_EQ(u_Menu->objectName(), QStringLiteral("syncFileMenu"));
        ASSERT_EQ(u_Menu->actions().size(), 1);
        s_Action = u_Menu->actions().first()->text();
        if (b_Trigger) {
            u_Menu->actions().first()->trigger();
        }
        // trigger() activates the action but leaves the popup open, so the menu is closed in both
        // cases; otherwise its loop would go on and the click would not return.
        u_Menu->close();
    });
    QTest::mouseClick(u_Row.u_MenuButton, Qt::LeftButton);
    return s_Action;
}

}  // namespace

TEST(ElidedLabelTest, ShortensToItsWidthAndKeepsTheWholeText) {
    const QString s_Long = QStringLiteral("a very long file name that does not fit the column.txt");
    ElidedLabel u_Label(s_Long);
    EXPECT_EQ(u_Label.text(), s_Long);  // not laid out yet: width 0 shows it whole
    // Qt holds back the resize event of a hidden widget until it is shown, so the shortened text
    // is read only after show().
    u_Label.resize(80, 20);
    u_Label.show();
    const QString s_Narrow = u_Label.text();
    EXPECT_TRUE(s_Narrow.endsWith(QChar(0x2026))) << s_Narrow.toStdString();
    // The reference width is that of the contents, not of the widget: a frame or margins reduce
    // the room for text.
    EXPECT_EQ(s_Narrow,
              u_Label.fontMetrics().elidedText(s_Long, Qt::ElideRight, u_Label.contentsRect().width()));
    EXPECT_EQ(u_Label.s_FullText, s_Long);

    u_Label.resize(160, 20);  // widening shows more without setting the text again
    EXPECT_GT(u_Label.text().size(), s_Narrow.size());
    u_Label.resize(2000, 20);
    EXPECT_EQ(u_Label.text(), s_Long);

    // The inherited name must replace the stored full text too; otherwise the next resize would
    // bring the old name back.
    u_Label.setText(QStringLiteral("short"));
    EXPECT_EQ(u_Label.s_FullText, QStringLiteral("short"));
    EXPECT_EQ(u_Label.text(), QStringLiteral("short"));
    // Its hints never follow the text, so a long name cannot widen the row.
    u_Label.setMinimumWidth(150);
    // Even with three copies of the long name the hints stay at the minimum width of 150, so the
    // layout gets no reason to grow.
    u_Label.met_SetFullText(s_Long + s_Long + s_Long);
    EXPECT_EQ(u_Label.sizeHint().width(), 150);
    EXPECT_EQ(u_Label.minimumSizeHint().width(), 150);
}

TEST(SyncFileItemTest, PausedAndActiveRowsShowTheirBadgeTimeAndMenu) {
    struct Case {
        QString s_Status;
        std::optional<QString> s_Remaining;
        QString s_Badge;
        QString s_BadgeState;
        std::optional<QString> s_RemainingShown;
        QString s_Action;
    };
    // "5min" is shown as "5min left". The last case holds a value that is an empty string and must
    // give the same result as no value: no label at all.
    const std::vector<Case> a_Cases = {
        {"paused", QStringLiteral("5min"), "PAUSED", "paused", QStringLiteral("5min left"), "Resume Sync"},
        {"active", std::nullopt, "ACTIVE", "active", std::nullopt, "Pause Sync"},
        {"paused", QString(), "PAUSED", "paused", std::nullopt, "Resume Sync"},
    };
    for (const Case& u_Case : a_Cases) {
        SyncFileItem u_Row(QStringLiteral("report.pdf"), QStringLiteral("01-05-2024 10:00:00"),
                           u_Case.s_Status, QStringLiteral("1.5 KB"), u_Case.s_Remaining);
        u_Row.show();
        EXPECT_EQ(u_Row.objectName(), QStringLiteral("syncFileItem"));
        EXPECT_EQ(u_Row.height(), 50);
        auto* u_Badge = u_Row.findChild<QLabel*>(QStringLiteral("statusBadge"));
        ASSERT_NE(u_Badge, nullptr);
        EXPECT_EQ(u_Badge->text(), u_Case.s_Badge);
        // The property is separate from the visible text and in lower case, so a style sheet rule
        // that selects on it does not depend on the wording.
        EXPECT_EQ(u_Badge->property("state").toString(), u_Case.s_BadgeState);
        auto* u_Remaining = u_Row.findChild<QLabel*>(QStringLiteral("remainingTimeLabel"));
        if (u_Case.s_RemainingShown) {
            ASSERT_NE(u_Remaining, nullptr);
            EXPECT_EQ(u_Remaining->text(), *u_Case.s_RemainingShown);
        } else {
            // Without a time the label is not created, rather than created and hidden, so the
            // search finds nothing.
            EXPECT_EQ(u_Remaining, nullptr);
        }
        EXPECT_EQ(u_Row.findChild<QLabel*>(QStringLiteral("fileDate"))->text(), "01-05-2024 10:00:00");
        EXPECT_EQ(u_Row.findChild<QLabel*>(QStringLiteral("fileSize"))->text(), "1.5 KB");
        EXPECT_EQ(u_Row.u_MenuButton->text(), QString(QChar(0x22EF)));
        // This character lies outside the 16-bit range and takes two QChars, so it needs a string
        // literal where the menu button's text above fits in one QChar.
        EXPECT_EQ(u_Row.s_Icon, QStringLiteral(u"\U0001F4D5"));
        // Reads the action without triggering it, so no request comes from this row.
        EXPECT_EQ(fun_UseRowMenu(u_Row, false), u_Case.s_Action);
    }
}

TEST(SyncFileItemTest, MenuRequestArrivesAfterTheMenuHasClosed) {
    SyncFileItem u_Row(QStringLiteral("a.txt"), QString(), QStringLiteral("active"), QStringLiteral("0 B"));
    u_Row.show();
    // The spies must exist before the click, as they record only what is emitted after they
    // connect.
    QSignalSpy u_Pause(&u_Row, &SyncFileItem::C_u_PauseRequested);
    QSignalSpy u_Resume(&u_Row, &SyncFileItem::C_u_ResumeRequested);
    EXPECT_EQ(fun_UseRowMenu(u_Row, true), QStringLiteral("Pause Sync"));
    // Queued: a refresh inside the menu's loop may replace the row.
    EXPECT_EQ(u_Pause.count(), 0);
    // The queued signal needs a running event loop; this macro spins one until the count is 1 or
    // its timeout passes. Nothing may process events between the click and the zero check above,
    // or that check would see the signal.
    QTRY_COMPARE(u_Pause.count(), 1);
    EXPECT_EQ(u_Pause.first().first().toString(), QStringLiteral("a.txt"));
    EXPECT_EQ(u_Resume.count(), 0);

    // The same route for a paused row, which must ask for the opposite and name its own file.
    SyncFileItem u_Paused(QStringLiteral("b.txt"), QString(), QStringLiteral("paused"), QStringLiteral("0 B"),
                          QStringLiteral("2h"));
    u_Paused.show();
    QSignalSpy u_Resumed(&u_Paused, &SyncFileItem::C_u_ResumeRequested);
    fun_UseRowMenu(u_Paused, true);
    QTRY_COMPARE(u_Resumed.count(), 1);
    EXPECT_EQ(u_Resumed.first().first().toString(), QStringLiteral("b.txt"));
}

TEST(SyncFileItemTest, RowDeletedWhileItsMenuIsOpenIsNotTouched) {
    // On the heap because the timer deletes the row; an object on the stack would be destroyed a
    // second time at the end of the test.
    auto* u_Row = new SyncFileItem(QStringLiteral("a.txt"), QString(), QStringLiteral("active"), "0 B");
    u_Row->show();
    // Cleared by Qt when the row is destroyed, so it can be tested afterwards, while u_Row then
    // dangles and must not be used.
    QPointer<SyncFileItem> u_Guard(u_Row);
    // Fires inside the menu's event loop, which met_ShowOptionsMenu enters below; a zero delay
    // alone runs nothing until a loop spins.
    QTimer::singleShot(0, [u_Row] { delete u_Row; });
    u_Row->met_ShowOptionsMenu();  // returns although the row went while the menu was open
    EXPECT_TRUE(u_Guard.isNull());
}

TEST(SyncFileItemTest, NamesAreShownAsTextNeverAsMarkup) {
    const QString s_Name = QStringLiteral("<b>bold</b> & <img src=\"file:///x.png\">.txt");
    SyncFileItem u_Row(s_Name, QString(), QStringLiteral("active"), "0 B");
    auto* u_Name = u_Row.findChild<ElidedLabel*>(QStringLiteral("fileName"));
    ASSERT_NE(u_Name, nullptr);
    // Plain text format stops the label from guessing at markup. A tooltip has no such setting and
    // Qt guesses from its content, so the name must be escaped there: "<img" becomes "&lt;img".
    EXPECT_EQ(u_Name->textFormat(), Qt::PlainText);
    EXPECT_EQ(u_Name->s_FullText, s_Name);
    EXPECT_FALSE(u_Name->toolTip().contains(QStringLiteral("<img")));
    EXPECT_TRUE(u_Name->toolTip().contains(QStringLiteral("&lt;img")));
}

TEST(FolderItemTest, LeftPressOpensTheFolderOtherButtonsDoNothing) {
    FolderItem u_Row(QStringLiteral("photos"), QStringLiteral("docs/photos"), QStringLiteral("10.0 KB"),
                     QStringLiteral("01-05-2024 10:00:00"));
    u_Row.resize(800, 40);
    u_Row.show();
    EXPECT_EQ(u_Row.objectName(), QStringLiteral("folderItem"));
    EXPECT_EQ(u_Row.findChild<ElidedLabel*>(QStringLiteral("folderName"))->s_FullText,
              QStringLiteral("photos"));
    EXPECT_EQ(u_Row.findChild<QLabel*>(QStringLiteral("folderSize"))->text(), QStringLiteral("10.0 KB"));
    EXPECT_EQ(u_Row.findChild<QLabel*>(QStringLiteral("folderDate"))->text(),
              QStringLiteral("01-05-2024 10:00:00"));
    QSignalSpy u_Clicked(&u_Row, &FolderItem::clicked);
    // Presses without a release, at the middle of the 800 by 40 row: the folder opens on the press
    // itself. The other buttons go first, while the count can still be compared with 0.
    QTest::mousePress(&u_Row, Qt::RightButton, {}, QPoint(400, 20));
    QTest::mousePress(&u_Row, Qt::MiddleButton, {}, QPoint(400, 20));
    EXPECT_EQ(u_Clicked.count(), 0);
    QTest::mousePress(&u_Row, Qt::LeftButton, {}, QPoint(400, 20));
    ASSERT_EQ(u_Clicked.count(), 1);
    // The signal carries the path, not the shown name "photos", so folders with equal names in
    // different places stay distinct.
    EXPECT_EQ(u_Clicked.first().first().toString(), QStringLiteral("docs/photos"));
}

TEST(BreadcrumbWidgetTest, EachLevelLeadsToItsJoinedPrefix) {
    BreadcrumbWidget u_Crumb(QStringLiteral("/home/ana/Backup"), {"a", "b", "c"});
    EXPECT_EQ(fun_ButtonTexts(&u_Crumb), QStringList({"/home/ana/Backup", "a", "b", "c"}));
    // Four buttons have three gaps, and each gap gets one separator.
    EXPECT_EQ(u_Crumb.findChildren<QLabel*>(QStringLiteral("breadcrumbSeparator")).size(), 3);
    EXPECT_EQ(u_Crumb.findChild<QLabel*>(QStringLiteral("pathTitle"))->text(),
              QStringLiteral("Current path:"));
    QSignalSpy u_Clicked(&u_Crumb, &BreadcrumbWidget::folderClicked);
    const auto a_Buttons = u_Crumb.findChildren<QPushButton*>(QStringLiteral("breadcrumbBtn"));
    for (auto* u_Button : a_Buttons) u_Button->click();
    ASSERT_EQ(u_Clicked.count(), 4);
    // The base button sends an empty path and the levels send paths relative to the base: "a",
    // then "a/b", then "a/b/c". The base directory itself is never part of the signal.
    EXPECT_EQ(u_Clicked.at(0).first().toString(), QString());
    EXPECT_EQ(u_Clicked.at(1).first().toString(), QStringLiteral("a"));
    EXPECT_EQ(u_Clicked.at(2).first().toString(), QStringLiteral("a/b"));
    EXPECT_EQ(u_Clicked.at(3).first().toString(), QStringLiteral("a/b/c"));
}

TEST(BreadcrumbWidgetTest, EmptyBaseAndAmpersandsShowAsTheyAre) {
    BreadcrumbWidget u_Crumb(QString(), {"R&D"});
    const auto a_Buttons = u_Crumb.findChildren<QPushButton*>(QStringLiteral("breadcrumbBtn"));
    // An empty base still gets its button, so index 0 is the base here as well and the first level
    // stays at index 1.
    ASSERT_EQ(a_Buttons.size(), 2);
    EXPECT_EQ(a_Buttons[0]->text(), QString());
    EXPECT_EQ(a_Buttons[1]->text(), QStringLiteral("R&&D"));  // shown as "R&D", no shortcut
    QSignalSpy u_Clicked(&u_Crumb, &BreadcrumbWidget::folderClicked);
    a_Buttons[0]->click();
    a_Buttons[1]->click();
    EXPECT_EQ(u_Clicked.at(0).first().toString(), QString());
    // The path keeps the single ampersand: it is built from the folder's name, not from the
    // button's text, where the doubling serves display only.
    EXPECT_EQ(u_Clicked.at(1).first().toString(), QStringLiteral("R&D"));
}
