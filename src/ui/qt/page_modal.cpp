/*
 * Both functions end in one nested event loop: fun_ExecWarning only fills a message box and passes
 * it to fun_RunPageModal.
 */
#include "ui/qt/page_modal.h"

#include <QMessageBox>
#include <QPointer>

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

void fun_ExecWarning(QWidget* u_Page, const QString& s_Title, const QString& s_Text) {
    auto* u_Box = new QMessageBox(u_Page);
    u_Box->setIcon(QMessageBox::Warning);
    u_Box->setWindowTitle(s_Title);
    u_Box->setTextFormat(Qt::PlainText);
    u_Box->setText(s_Text);
    u_Box->setStandardButtons(QMessageBox::Ok);
    fun_RunPageModal(u_Page, u_Box);
}
