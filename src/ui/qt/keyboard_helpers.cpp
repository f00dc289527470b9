#include "ui/qt/keyboard_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>

namespace {

class KeyboardHelpers : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* u_Watched, QEvent* u_Event) override {
        switch (u_Event->type()) {
            case QEvent::KeyPress:
                return met_EnterClicksButton(u_Watched, static_cast<QKeyEvent*>(u_Event));
            case QEvent::Show:
                if (auto* u_Dialog = qobject_cast<QDialog*>(u_Watched); u_Dialog && u_Dialog->isWindow()) {
                    QWidget* u_Focus = QApplication::focusWidget();
                    // No window active (a pop-up just closed): the control the parent window last focused.
                    if (!u_Focus && u_Dialog->parentWidget())
                        u_Focus = u_Dialog->parentWidget()->window()->focusWidget();
                    // The dialog's own controls are no opener (a dialog shown again keeps its first one).
                    if (u_Focus && !u_Dialog->isAncestorOf(u_Focus)) a_Openers.insert(u_Dialog, u_Focus);
                }
                break;
            case QEvent::Hide:
                if (auto* u_Dialog = qobject_cast<QDialog*>(u_Watched); u_Dialog && u_Dialog->isWindow()) {
                    met_ReturnFocus(u_Dialog);
                }
                break;
            default:
                break;
        }
        return false;
    }

private:
    // Each open dialog's opener.
    QHash<QObject*, QPointer<QWidget>> a_Openers;

    static bool met_EnterClicksButton(QObject* u_Watched, QKeyEvent* u_Key) {
        if (u_Key->key() != Qt::Key_Return && u_Key->key() != Qt::Key_Enter) return false;
        // The keypad's Enter carries KeypadModifier, so that flag is masked out. Ctrl+Enter and
        // the repeats of a held key go on to the widget, so holding Enter clicks once.
        if ((u_Key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || u_Key->isAutoRepeat())
            return false;
        auto* u_Button = qobject_cast<QAbstractButton*>(u_Watched);
        if (!u_Button || !u_Button->hasFocus() || !u_Button->isEnabled() || !u_Button->isVisible())
            return false;
        u_Button->click();
        return true;
    }

    void met_ReturnFocus(QDialog* u_Dialog) {
        // Taking the entry out keeps the table to open dialogs, and a later dialog at the same
        // address cannot inherit an old opener.
        const QPointer<QWidget> u_Opener = a_Openers.take(u_Dialog);
        if (!u_Opener) return;
        // After the dialog's window has gone, so that the activation that follows does not undo it.
        QTimer::singleShot(0, u_Opener, [u_Opener] {
            // Tested again because the opener may have been destroyed, hidden or disabled since
            // the timer was set.
            if (!u_Opener || !u_Opener->isVisible() || !u_Opener->isEnabled()) return;
            if (QWidget* u_Window = u_Opener->window(); u_Window && !u_Window->isActiveWindow()) {
                u_Window->activateWindow();
            }
            u_Opener->setFocus(Qt::OtherFocusReason);
        });
    }
};

}  // namespace

void fun_InstallKeyboardHelpers() {
    static QPointer<QObject> u_Installed;
    // The pointer empties when the application object deletes the helper, so a later application
    // gets a new one.
    if (u_Installed || !qApp) return;
    auto* u_Helpers = new KeyboardHelpers(qApp);
    qApp->installEventFilter(u_Helpers);
    u_Installed = u_Helpers;
}

void fun_FocusPageWork(QWidget* u_List, QWidget* u_SearchField) {
    // A page no longer shown takes nothing from the one that is.
    if (!u_SearchField || !u_SearchField->isVisible()) return;
    QWidget* u_Target = u_List && u_List->isEnabled() ? u_List : u_SearchField;
    if (u_Target && u_Target->isEnabled()) u_Target->setFocus(Qt::OtherFocusReason);
}
