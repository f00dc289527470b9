#include "screenshots_main_page.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

#include "support/test_support.h"
#include "ui/qt/components/breadcrumb_widget.h"
#include "ui/qt/components/folder_item.h"
#include "ui/qt/components/search_filter_bar.h"
#include "ui/qt/components/virtual_row_list.h"
#include "ui/qt/main_window.h"
#include "ui/qt/page_modal.h"
#include "ui/qt/storage_state_dialog.h"

namespace {

void fun_WaitForRefresh(MainWindow* u_Main) {
    bool b_Done = false;
    const auto u_Connection = QObject::connect(u_Main, &MainWindow::listRefreshed, [&] { b_Done = true; });
    (void)QTest::qWaitFor([&] { return b_Done; }, 5000);
    QObject::disconnect(u_Connection);
    QTest::qWait(100);
}

FolderItem* fun_Folder(MainWindow* u_Main, const QString& s_Name) {
    QWidget* u_List = u_Main->findChild<QWidget*>(QStringLiteral("fileListContainer"));
    if (!u_List) return nullptr;
    for (auto* u_Row : u_List->findChildren<FolderItem*>()) {
        if (u_Row->s_FolderName == s_Name) return u_Row;
    }
    return nullptr;
}

}  // namespace

void fun_ShootMainPage(MainWindow* u_Main, QWidget* u_Shell, const ScreenshotSavers& u_Savers) {
    // The sample's pause ends at 16:30 that day: seen two hours before, the row shows its time left.
    test_support::FixedClock u_Clock(test_support::FixedClock::met_Local(2026, 3, 27, 14, 30, 45));
    u_Main->met_RefreshFileList();
    fun_WaitForRefresh(u_Main);
    u_Savers.f_SaveWidget(QStringLiteral("03a-main-paused-file"), u_Shell);

    if (FolderItem* u_Documents = fun_Folder(u_Main, QStringLiteral("Documents"))) {
        QTest::mousePress(u_Documents, Qt::LeftButton, {}, QPoint(200, 10));
        fun_WaitForRefresh(u_Main);
        u_Savers.f_SaveWidget(QStringLiteral("03b-main-sub-folder"), u_Shell);
        u_Main->met_OnBreadcrumbClicked(QString());
        fun_WaitForRefresh(u_Main);
    }

    u_Main->u_SearchInput->setText(QStringLiteral("pdf"));
    QTest::keyClick(u_Main->u_SearchInput, Qt::Key_Return);
    u_Savers.f_SaveWidget(QStringLiteral("03c-main-search"), u_Shell);

    // The date picker is a pop-up window of its own: drawn over the page where it opens.
    u_Main->u_FilterCombo->setCurrentText(QStringLiteral("Date"));
    // December: the longest month name the month choice must show whole.
    u_Main->u_SearchInput->setText(QStringLiteral("24-12-2025"));
    QTest::keyClick(u_Main->u_SearchInput, Qt::Key_Return);
    u_Main->u_SearchBar->u_CalendarButton->click();
    if (QCalendarWidget* u_Calendar = u_Main->u_SearchBar->u_CalendarPopup) {
        QTest::qWait(400);
        QImage u_Page = u_Shell->grab().toImage();
        const QImage u_Popup = u_Calendar->grab().toImage();
        {
            QPainter u_Painter(&u_Page);
            u_Painter.drawImage(u_Shell->mapFromGlobal(u_Calendar->pos()), u_Popup);
        }
        u_Savers.f_SaveImage(QStringLiteral("03d-main-date-picker"), u_Page);
        u_Calendar->close();
    }
    u_Main->u_FilterCombo->setCurrentText(QStringLiteral("Name"));
    fun_WaitForRefresh(u_Main);

    // A short window, so that the list scrolls: the values stay under their headers beside the
    // scroll bar; the keyboard is on one row (Tab, then Down) and the pointer over another.
    const QSize u_Full = u_Shell->size();
    u_Shell->resize(u_Full.width(), 600);
    QTest::qWait(200);
    if (auto* u_Rows = u_Main->findChild<VirtualRowList*>()) {
        u_Shell->activateWindow();
        (void)QTest::qWaitForWindowActive(u_Shell);
        u_Rows->setFocus(Qt::TabFocusReason);
        QTest::keyClick(u_Rows, Qt::Key_Down);
        if (QWidget* u_Hovered = u_Rows->met_LiveRow(3)) {
            u_Hovered->setAttribute(Qt::WA_UnderMouse, true);
            u_Hovered->update();
        }
        u_Savers.f_SaveWidget(QStringLiteral("03e-main-scrolled-keyboard-hover"), u_Shell);
        if (QWidget* u_Hovered = u_Rows->met_LiveRow(3)) u_Hovered->setAttribute(Qt::WA_UnderMouse, false);
        u_Rows->clearFocus();
    }
    u_Shell->resize(u_Full);
    QTest::qWait(200);

    // A pause of a file that went meanwhile.
    {
        std::unique_ptr<QMessageBox> u_Box(
            fun_MakeWarningBox(u_Main, QStringLiteral("Pause Failed"),
                               QStringLiteral("Could not locate file 'Budget 2026.xlsx' to pause.")));
        u_Savers.f_SaveDialog(QStringLiteral("18-message-box-pause-failed"), u_Box.get());
    }

    // The storage pop-up as the sidebar opens it, asked of the sample server.
    QTimer::singleShot(300, [&] {
        if (auto* u_Popup = qobject_cast<StorageStateDialog*>(QApplication::activeModalWidget())) {
            u_Savers.f_SaveDialog(QStringLiteral("16-dialog-storage-state"), u_Popup);
        }
    });
    for (auto* u_Button : u_Main->findChildren<QPushButton*>()) {
        if (u_Button->text() == QStringLiteral("Storage state")) {
            u_Button->click();
            break;
        }
    }
}
