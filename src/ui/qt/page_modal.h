#pragma once

// Running a page's dialogs and message boxes modally, safely: each is made on the
// heap with the page as parent, a dialog or page that goes away while the modal
// loop runs answers Rejected instead of being touched, and a surviving dialog is
// deleted once its answer has been read.

#include <QDialog>
#include <QString>
#include <QWidget>

#include <utility>

int fun_RunPageModal(QWidget* u_Page, QDialog* u_Dialog);

template <class T, class... Args>
int fun_ExecModal(QWidget* u_Page, Args&&... a_Args) {
    return fun_RunPageModal(u_Page, new T(u_Page, std::forward<Args>(a_Args)...));
}

class QMessageBox;

// A warning message box with one "OK" button, its text shown as plain text, made on the heap as
// a child of the page, in the dialogs' look whatever the page's own style sheet says.
QMessageBox* fun_MakeWarningBox(QWidget* u_Page, const QString& s_Title, const QString& s_Text);

// Runs such a box modally over the page.
void fun_ExecWarning(QWidget* u_Page, const QString& s_Title, const QString& s_Text);
