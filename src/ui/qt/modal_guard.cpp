/*
 * Runs a page's dialogs and holds back session-end texts that arrive while a nested event loop is
 * running. met_Run lists its dialog in a State shared with the pending timers; met_Defer stores a
 * text there, rejects the listed dialogs and schedules fun_RunHeld. That function looks again
 * every 10 ms until met_MustDefer answers false, then passes the texts to the stored callback in
 * order of arrival.
 */
#include "ui/qt/modal_guard.h"

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

struct ModalGuard::State {
    QPointer<QWidget> u_Page;
    int i_BaseLoopLevel = 0;
    QList<QPointer<QDialog>> a_Open;
    QStringList a_Held;
    std::function<void(const QString&)> f_Run;
    bool b_Scheduled = false;

    // A popup counts even though it was not opened through this guard, because it too runs above
    // the page's code.
    bool met_MustDefer() {
        const int i_Level = QThread::currentThread()->loopLevel();
        // The page may have been built inside a nested loop; its own level is the lowest seen.
        i_BaseLoopLevel = std::min(i_BaseLoopLevel, i_Level);
        a_Open.removeAll(QPointer<QDialog>());
        return !a_Open.isEmpty() || i_Level > i_BaseLoopLevel || QApplication::activePopupWidget() != nullptr;
    }
};

namespace {

void fun_RunHeld(const std::shared_ptr<ModalGuard::State>& u_State);

void fun_ScheduleHeld(const std::shared_ptr<ModalGuard::State>& u_State, int i_DelayMs) {
    // One timer at a time serves all held texts. With the page as its context, the timer is
    // dropped when the page dies.
    if (u_State->b_Scheduled || u_State->a_Held.isEmpty() || !u_State->u_Page) return;
    u_State->b_Scheduled = true;
    QTimer::singleShot(i_DelayMs, u_State->u_Page, [u_State] { fun_RunHeld(u_State); });
}

void fun_RunHeld(const std::shared_ptr<ModalGuard::State>& u_State) {
    u_State->b_Scheduled = false;
    if (u_State->met_MustDefer()) {
        fun_ScheduleHeld(u_State, 10);
        return;
    }
    // The list is emptied first, so a text deferred by the callback waits for a new round. The
    // callback is copied because met_Defer may replace the stored one meanwhile, and the page is
    // checked before each call because the previous call may have deleted it.
    const QStringList a_Texts = std::exchange(u_State->a_Held, {});
    const auto f_Run = u_State->f_Run;
    for (const QString& s_Text : a_Texts) {
        if (!u_State->u_Page || !f_Run) return;
        f_Run(s_Text);
    }
}

}  // namespace

ModalGuard::ModalGuard(QWidget* u_Page) : u_State(std::make_shared<State>()) {
    u_State->u_Page = u_Page;
    u_State->i_BaseLoopLevel = QThread::currentThread()->loopLevel();
}

int ModalGuard::met_Run(QDialog* u_Dialog) {
    // Local copies: the guard belongs to the page, which may be gone when exec() returns.
    const std::shared_ptr<State> u_Local = u_State;
    QPointer<QDialog> u_Guarded(u_Dialog);
    if (!u_Local->u_Page || !u_Guarded) {
        if (u_Guarded) u_Guarded->deleteLater();
        return QDialog::Rejected;
    }
    u_Local->a_Open.append(u_Guarded);
    // A text held during exec() overrides the user's answer: with 0 texts before and 1 after, even
    // an accepted dialog returns Rejected.
    const int i_HeldBefore = static_cast<int>(u_Local->a_Held.size());
    int i_Result = u_Guarded->exec();
    u_Local->a_Open.removeAll(u_Guarded);
    u_Local->a_Open.removeAll(QPointer<QDialog>());
    if (!u_Guarded || !u_Local->u_Page || u_Local->a_Held.size() > i_HeldBefore) i_Result = QDialog::Rejected;
    if (u_Guarded) u_Guarded->deleteLater();
    // Even a delay of 0 goes through the event loop, so the caller of met_Run gets its result
    // before any held text runs.
    fun_ScheduleHeld(u_Local, 0);
    return i_Result;
}

bool ModalGuard::met_MustDefer() const {
    return u_State->met_MustDefer();
}

void ModalGuard::met_Defer(const QString& s_Text, std::function<void(const QString&)> f_Run) {
    u_State->a_Held.append(s_Text);
    u_State->f_Run = std::move(f_Run);
    // Walks a copy, since handlers triggered by reject() may change the list.
    for (const QPointer<QDialog>& u_Dialog : QList<QPointer<QDialog>>(u_State->a_Open)) {
        if (u_Dialog) u_Dialog->reject();
    }
    if (QWidget* u_Popup = QApplication::activePopupWidget()) u_Popup->close();
    fun_ScheduleHeld(u_State, 0);
}

int ModalGuard::met_OpenCount() const {
    u_State->a_Open.removeAll(QPointer<QDialog>());
    return static_cast<int>(u_State->a_Open.size());
}
