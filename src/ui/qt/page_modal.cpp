#include "ui/qt/page_modal.h"

#include <QMessageBox>
#include <QPointer>

#include "ui/resources.h"

int fun_RunPageModal(QWidget* u_Page, QDialog* u_Dialog) {
    QPointer<QWidget> u_PageGuard(u_Page);
    QPointer<QDialog> u_DialogGuard(u_Dialog);
    const int i_Answer = u_Dialog->exec();
    if (!u_DialogGuard || (u_Page && !u_PageGuard)) return QDialog::Rejected;
    // Deferred deletion: the caller can still read the dialog's fields until control returns to
    // the event loop.
    u_DialogGuard->deleteLater();
    return i_Answer;
}

QMessageBox* fun_MakeWarningBox(QWidget* u_Page, const QString& s_Title, const QString& s_Text) {
    auto* u_Box = new QMessageBox(u_Page);
    u_Box->setObjectName(QStringLiteral("messageBox"));
    // The page's sheet reaches the box as one of its children (the login page's makes every
    // button's text white); the box's own sheet wins over it.
    try {
        const QString s_Sheet =
            fun_LoadStylesheetBlock(QStringLiteral("dialogs.qss"), QStringLiteral("message_box"));
        if (!s_Sheet.isEmpty()) u_Box->setStyleSheet(s_Sheet);
    } catch (...) {
        // Qt's own look, then: readable too.
    }
    u_Box->setIcon(QMessageBox::Warning);
    u_Box->setWindowTitle(s_Title);
    u_Box->setTextFormat(Qt::PlainText);
    u_Box->setText(s_Text);
    u_Box->setStandardButtons(QMessageBox::Ok);
    return u_Box;
}

void fun_ExecWarning(QWidget* u_Page, const QString& s_Title, const QString& s_Text) {
    fun_RunPageModal(u_Page, fun_MakeWarningBox(u_Page, s_Title, s_Text));
}
