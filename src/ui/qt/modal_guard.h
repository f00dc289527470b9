#pragma once

// Runs a page's dialogs modally and keeps the end of a session out of their loops.
// A session end that arrives while a dialog or a menu of the page runs its own loop
// would delete the page under that loop's caller; it is recorded instead, the open
// dialogs are rejected, and it runs once every nested loop has returned.

#include <QDialog>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class ModalGuard {
public:
    explicit ModalGuard(QWidget* u_Page);

    // Runs a dialog made on the heap (a child of the page) and answers its result:
    // Rejected when the dialog or the page went meanwhile, or a session end was held
    // back during it. The dialog is deleted later; hold it by QPointer to read it.
    int met_Run(QDialog* u_Dialog);

    // Whether a session end must wait: a loop of a dialog or a menu runs above the page's own.
    bool met_MustDefer() const;
    // Records the text and rejects the open dialogs; f_Run then gets each held text, in order.
    void met_Defer(const QString& s_Text, std::function<void(const QString&)> f_Run);
    // Dialogs of the page now open through this guard.
    int met_OpenCount() const;

    // Shared with the loops and timers it runs, which may outlive the page.
    struct State;

private:
    std::shared_ptr<State> u_State;
};
