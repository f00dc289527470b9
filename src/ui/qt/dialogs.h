#pragma once

// One look and one behaviour for every dialog: a frameless modal window with a
// transparent margin around a shadowed frame that carries its own title bar
// (icon, title, close button) and is moved by dragging that title bar.

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QVBoxLayout>

#include <optional>

// The members the frame builder attaches to its dialog.
struct DialogFrameMembers {
    QFrame* u_DialogFrame = nullptr;
    QVBoxLayout* u_DialogFrameLayout = nullptr;
    QWidget* u_TitleBar = nullptr;
    QLabel* u_LogoLabel = nullptr;
    QLabel* u_WindowTitleLabel = nullptr;
    QPushButton* u_CloseButton = nullptr;
};

// Builds the frame and its title bar for the dialog (whose window title must be set
// already) and fills the members; the caller adds the title bar to the frame's layout
// first and the frame to its own main layout.
QFrame* fun_CreateDialogFrameAndTitleBar(QDialog* u_Dialog, DialogFrameMembers& u_Members,
                                         int i_IconSize = 32);

// Dragging a frameless dialog by its title bar. The dialog forwards its three mouse
// events here; each answers whether it consumed the event.
class DraggableMixin : public DialogFrameMembers {
protected:
    bool met_DragMousePress(QDialog* u_Dialog, QMouseEvent* u_Event);
    bool met_DragMouseMove(QDialog* u_Dialog, QMouseEvent* u_Event);
    bool met_DragMouseRelease(QDialog* u_Dialog, QMouseEvent* u_Event);

public:
    // The offset of the press from the dialog's top-left corner during a drag.
    std::optional<QPoint> u_DragPosition;
};

// A dialog dragged by its title bar: forwards its mouse events to the drag first.
template <typename DialogBase>
class DraggableDialog : public DialogBase, public DraggableMixin {
public:
    using DialogBase::DialogBase;

protected:
    void mousePressEvent(QMouseEvent* u_Event) override {
        if (!met_DragMousePress(this, u_Event)) DialogBase::mousePressEvent(u_Event);
    }
    void mouseMoveEvent(QMouseEvent* u_Event) override {
        if (!met_DragMouseMove(this, u_Event)) DialogBase::mouseMoveEvent(u_Event);
    }
    void mouseReleaseEvent(QMouseEvent* u_Event) override {
        met_DragMouseRelease(this, u_Event);
        DialogBase::mouseReleaseEvent(u_Event);
    }
};

// The window set-up shared by every dialog: title, modal, frameless, translucent
// margin, the dialogs' style sheet.
void fun_SetupDialogWindow(QDialog* u_Dialog, const QString& s_Title, bool b_Modal = true);
// The transparent margin around the frame that holds its shadow: 12 px, or none where the
// display cannot draw translucency (the window is then the frame itself).
int fun_DialogShadowMargin(const QDialog* u_Dialog);

// The confirmation dialog: title bar, header, message and Cancel / confirm buttons.
class BaseDialog : public DraggableDialog<QDialog> {
    Q_OBJECT
public:
    explicit BaseDialog(QWidget* parent = nullptr, const QString& s_Title = QStringLiteral("Dialog"),
                        bool b_Modal = true);

    // The initial size from the given available screen area (none: no clamp). The
    // minimum applies at once; the size follows the contents when the dialog is shown,
    // since hidden contents cannot be measured.
    void met_ApplyInitialSize(const std::optional<QRect>& u_Available);

    QVBoxLayout* u_MainLayout = nullptr;
    QWidget* u_Header = nullptr;
    QHBoxLayout* u_HeaderLayout = nullptr;
    QLabel* u_TitleLabel = nullptr;
    QWidget* u_Body = nullptr;
    QVBoxLayout* u_BodyLayout = nullptr;
    QLabel* u_MessageLabel = nullptr;
    QWidget* u_Footer = nullptr;
    QHBoxLayout* u_FooterLayout = nullptr;
    QPushButton* u_CancelButton = nullptr;
    QPushButton* u_ConfirmButton = nullptr;

protected:
    virtual void met_FitToContents();
    void showEvent(QShowEvent* u_Event) override;
    std::optional<QRect> u_SizingArea;

    void met_SetupStructure();
    void met_SetTexts(const QString& s_Header, const QString& s_Message, const QString& s_Cancel,
                      const QString& s_Confirm);
    void closeEvent(QCloseEvent* u_Event) override;
};

class LogoutDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit LogoutDialog(QWidget* parent = nullptr);

protected:
    LogoutDialog(QWidget* parent, const QString& s_Title);
};

class LogoutDialogWhileSync : public LogoutDialog {
    Q_OBJECT
public:
    explicit LogoutDialogWhileSync(QWidget* parent = nullptr);
};

class FirstLoginDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit FirstLoginDialog(QWidget* parent = nullptr);
};

class SelectFolderConfirmationDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit SelectFolderConfirmationDialog(QWidget* parent = nullptr);

protected:
    void met_FitToContents() override;
};

class PauseSyncDialog : public BaseDialog {
    Q_OBJECT
public:
    // The file's name is taken and not shown: the message speaks of "this file".
    PauseSyncDialog(QWidget* parent, const QString& s_FileName);
    void accept() override;
    // The chosen minutes, none unless the dialog was accepted.
    std::optional<int> met_GetSelectedMinutes() const { return i_SelectedMinutes; }

    QComboBox* u_Combo = nullptr;
    std::optional<int> i_SelectedMinutes;
};

class HelpDialog : public DraggableDialog<QDialog> {
    Q_OBJECT
public:
    explicit HelpDialog(QWidget* parent = nullptr);
    // As for the confirmation dialogs: limits at once, the size when shown.
    void met_ApplyInitialSize(const std::optional<QRect>& u_Available);

    QPushButton* u_ConfirmButton = nullptr;

protected:
    void met_SetupStructure();
    void showEvent(QShowEvent* u_Event) override;
    void closeEvent(QCloseEvent* u_Event) override;

private:
    std::optional<QRect> u_SizingArea;
};
