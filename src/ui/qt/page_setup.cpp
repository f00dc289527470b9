/*
 * Gives a page window its icon, style sheet and screen placement, each step skipping what is
 * unavailable.
 */
#include "ui/qt/page_setup.h"

#include <QFileInfo>
#include <QIcon>
#include <QWidget>

#include "ui/resources.h"
#include "utils/console.h"

void fun_ApplyWindowIcon(QWidget* u_Window) {
    const QString s_Icon = fun_GetIconPath();
    if (QFileInfo::exists(s_Icon)) u_Window->setWindowIcon(QIcon(s_Icon));
}

void fun_ApplyPageStylesheet(QWidget* u_Page, const QString& s_SheetName) {
    try {
        const QString s_Sheet = fun_LoadStylesheet(s_SheetName);
        // An empty sheet leaves the style already set untouched.
        if (!s_Sheet.isEmpty()) u_Page->setStyleSheet(s_Sheet);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error loading stylesheet '%1': %2")
                      .arg(s_SheetName, QString::fromUtf8(e.what())));
    }
}

void fun_ShowMaximisedOnPrimaryScreen(QWidget* u_Window) {
    // The geometry comes first, to put the window on the primary screen before it is maximised
    // there.
    if (const auto u_Available = fun_PrimaryAvailableGeometry()) u_Window->setGeometry(*u_Available);
    u_Window->setWindowState(Qt::WindowMaximized);
}
