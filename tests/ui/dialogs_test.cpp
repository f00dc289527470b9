// The dialogs: texts, what each way of closing answers, the pause minutes, the size
// limits on small screens and dragging by the title bar only.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ui/qt/dialogs.h"

namespace {

// Runs the dialog modally and acts on it from inside its loop; answers exec's result.
int fun_ExecWith(QDialog& u_Dialog, std::function<void(QDialog&)> f_Act) {
    // exec() blocks until the dialog closes, so the action has to be queued beforehand: a zero
    // timer fires on the first turn of exec's own loop, when the dialog is already shown. f_Act
    // must close the dialog, or exec never returns and the test hangs. The dialog is also the
    // timer's context, so the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, &u_Dialog, [&u_Dialog, f_Act]() {
        // A failure is only recorded here. An ASSERT would return from the lambda before f_Act
        // closes the dialog and leave exec looping.
        if (QApplication::activeModalWidget() != &u_Dialog) ADD_FAILURE() << "dialog is not modal";
        f_Act(u_Dialog);
    });
    return u_Dialog.exec();
}

enum class Way { Confirm, Cancel, CloseButton, Escape, WindowClose };

// Buttons are looked up by object name, so renaming one in the dialogs breaks these paths.
// HelpDialog has no "btnCancel", so Way::Cancel must not be used with it.
void fun_Close(QDialog& u_Dialog, Way u_Way) {
    switch (u_Way) {
        case Way::Confirm:
            QTest::mouseClick(u_Dialog.findChild<QPushButton*>("confirmButton"), Qt::LeftButton);
            break;
        case Way::Cancel:
            QTest::mouseClick(u_Dialog.findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
            break;
        case Way::CloseButton:
            QTest::mouseClick(u_Dialog.findChild<QPushButton*>("titleBarCloseBtn"), Qt::LeftButton);
            break;
        // Escape reaches the dialog as a key and ends in QDialog's reject, while close() goes
        // through the close event. The two are separate ways because HelpDialog answers them
        // differently.
        case Way::Escape:
            QTest::keyClick(&u_Dialog, Qt::Key_Escape);
            break;
        case Way::WindowClose:
            u_Dialog.close();
            break;
    }
}

// One confirmation dialog and the texts it must show. It holds a factory, not a dialog, because a
// test may need several fresh ones and widgets can only be built once the application object
// exists. The plain pointers refer to string literals, which outlive every case.
struct DialogCase {
    const char* s_Class;
    std::function<std::unique_ptr<BaseDialog>()> f_Make;
    const char* s_WindowTitle;
    const char* s_Header;
    const char* s_Message;
    const char* s_Confirm;
};

// HelpDialog stays out of the table: it has no Cancel button, and closing its window accepts
// instead of rejecting.
std::vector<DialogCase> fun_Cases() {
    return {
        {"LogoutDialog", [] { return std::make_unique<LogoutDialog>(); }, "Confirm Logout", "Warning",
         "Are you sure you want to log out?", "Log out"},
        {"LogoutDialogWhileSync", [] { return std::make_unique<LogoutDialogWhileSync>(); },
         "Warning: Sync in Progress", "Warning",
         "There are files currently being synchronized. If you log out now, any pending uploads will be "
         "interrupted and may not complete. Do you want to proceed with logging out?",
         "Log out"},
        {"FirstLoginDialog", [] { return std::make_unique<FirstLoginDialog>(); }, "Important Notice",
         "Warning: Single User Device",
         "This device can only be linked to a single account. After logging in with this user, you won't be "
         "able "
         "to change to another account in the future. Do you want to continue?",
         "Continue"},
        {"SelectFolderConfirmationDialog", [] { return std::make_unique<SelectFolderConfirmationDialog>(); },
         "Important Notice", "Warning: Folder Selection",
         "1. The folder path cannot be changed after confirmation.\n\n2. The initial scanning and "
         "synchronization "
         "process may take\n    several minutes depending on the folder size and content.",
         "Continue"},
        {"PauseSyncDialog", [] { return std::make_unique<PauseSyncDialog>(nullptr, "a.txt"); },
         "Pause Synchronization", "Warning",
         "Pausing synchronization with the web application will temporarily stop updating changes made to "
         "this "
         "file.",
         "Pause"},
    };
}

}  // namespace

TEST(ConfirmationDialogs, TextsObjectNamesAndFrame) {
    // The vector is a temporary, but the range-for keeps it alive until the loop ends, so the
    // reference to each case stays valid.
    for (const DialogCase& u_Case : fun_Cases()) {
        SCOPED_TRACE(u_Case.s_Class);
        auto u_Dialog = u_Case.f_Make();
        EXPECT_EQ(u_Dialog->windowTitle(), u_Case.s_WindowTitle);
        EXPECT_EQ(u_Dialog->u_WindowTitleLabel->text(), u_Case.s_WindowTitle);
        EXPECT_EQ(u_Dialog->u_WindowTitleLabel->objectName(), "windowTitleLabel");
        EXPECT_EQ(u_Dialog->u_TitleLabel->objectName(), "dialogTitle");
        EXPECT_EQ(u_Dialog->u_TitleLabel->text(), u_Case.s_Header);
        EXPECT_EQ(u_Dialog->u_MessageLabel->objectName(), "dialogMessage");
        EXPECT_EQ(u_Dialog->u_MessageLabel->text(), QString::fromUtf8(u_Case.s_Message));
        // Plain text keeps the line breaks and the leading spaces of the folder message, which
        // rich text would collapse.
        EXPECT_EQ(u_Dialog->u_MessageLabel->textFormat(), Qt::PlainText);
        EXPECT_EQ(u_Dialog->u_CancelButton->text(), "Cancel");
        EXPECT_EQ(u_Dialog->u_ConfirmButton->text(), u_Case.s_Confirm);
        // The std::string makes this a comparison of characters; two const char pointers would be
        // compared by address. The spelling must match s_Class in fun_Cases, or the pause dialog
        // would be expected to be called "appDialog".
        EXPECT_EQ(u_Dialog->objectName(),
                  std::string(u_Case.s_Class) == "PauseSyncDialog" ? "pauseSyncDialog" : "appDialog");
        EXPECT_TRUE(u_Dialog->isModal());
        EXPECT_TRUE(u_Dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_TRUE(u_Dialog->testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_FALSE(u_Dialog->styleSheet().isEmpty());
        EXPECT_EQ(u_Dialog->u_DialogFrame->objectName(), "dialogFrame");
        EXPECT_EQ(u_Dialog->u_TitleBar->objectName(), "customTitleBar");
        // The dialog has not been shown, so no layout pass has run yet: the height must already be
        // set when the constructor returns.
        EXPECT_EQ(u_Dialog->u_TitleBar->height(), 36);
        EXPECT_FALSE(u_Dialog->u_LogoLabel->pixmap().isNull());
        // The text is the multiplication sign U+00D7, not the letter x.
        EXPECT_EQ(u_Dialog->u_CloseButton->text(), QString::fromUtf16(u"\u00D7"));
        // Without focus the close button stays out of the Tab order and can't take the keyboard
        // from the dialog's other controls.
        EXPECT_EQ(u_Dialog->u_CloseButton->focusPolicy(), Qt::NoFocus);
        // The name lookup and the member must lead to the same widget, which also shows that the
        // header is really placed inside the dialog.
        EXPECT_EQ(u_Dialog->findChild<QWidget*>("dialogHeader"), u_Dialog->u_Header);
        EXPECT_EQ(u_Dialog->findChild<QWidget*>("dialogFooter"), u_Dialog->u_Footer);
        // The drag position is empty while no drag is running; a new dialog must start that way.
        EXPECT_FALSE(u_Dialog->u_DragPosition.has_value());
    }
    SelectFolderConfirmationDialog u_Folder;
    // The folder message is a numbered list whose wrapped line is indented with spaces; centring
    // each line would pull that indentation apart.
    EXPECT_EQ(u_Folder.u_MessageLabel->alignment(), Qt::AlignLeft | Qt::AlignTop);
    // The temporary dialog lives until the end of the whole expression, so its label is still
    // valid when the alignment is read.
    EXPECT_EQ(LogoutDialog().u_MessageLabel->alignment(), Qt::AlignCenter);
}

TEST(ConfirmationDialogs, OnlyTheConfirmButtonAccepts) {
    const std::pair<Way, int> a_Ways[] = {{Way::Confirm, QDialog::Accepted},
                                          {Way::Cancel, QDialog::Rejected},
                                          {Way::CloseButton, QDialog::Rejected},
                                          {Way::Escape, QDialog::Rejected},
                                          {Way::WindowClose, QDialog::Rejected}};
    for (const DialogCase& u_Case : fun_Cases()) {
        for (const auto& [u_Way, i_Expected] : a_Ways) {
            SCOPED_TRACE(std::string(u_Case.s_Class) + " way " + std::to_string(static_cast<int>(u_Way)));
            // Each pairing of dialog and way gets a new dialog, so no result or focus is carried
            // over from the previous exec.
            auto u_Dialog = u_Case.f_Make();
            // The init capture copies the way under its own name, since C++17 doesn't let a lambda
            // capture a structured binding directly.
            EXPECT_EQ(fun_ExecWith(*u_Dialog, [u_Way = u_Way](QDialog& d) { fun_Close(d, u_Way); }),
                      i_Expected);
            // Closing must only hide the dialog. The unique_ptr still owns it, so a dialog that
            // deleted itself on close would be read here after its end and then deleted twice.
            EXPECT_FALSE(u_Dialog->isVisible());
        }
    }
}

TEST(ConfirmationDialogs, FirstFocusIsCancelSoEnterNeverConfirms) {
    LogoutDialog u_Dialog;
    EXPECT_EQ(fun_ExecWith(u_Dialog,
                           [](QDialog& d) {
                               // The dialog's own focusWidget() names the child that has or would
                               // get the focus, so the check doesn't depend on the window being
                               // active.
                               EXPECT_EQ(d.focusWidget(), d.findChild<QPushButton*>("btnCancel"));
                               // The key goes to whatever holds the focus, as a user's Enter
                               // would. The Rejected result then shows that it pressed Cancel.
                               QTest::keyClick(d.focusWidget(), Qt::Key_Return);
                           }),
              QDialog::Rejected);
}

TEST(PauseSyncDialog, MinutesOnlyAfterAcceptance) {
    PauseSyncDialog u_Probe(nullptr, "report.pdf");
    ASSERT_NE(u_Probe.u_Combo, nullptr);
    EXPECT_EQ(u_Probe.u_Combo->objectName(), "pauseDurationCombo");
    EXPECT_EQ(u_Probe.u_Combo->width(), 125);
    QStringList a_Items;
    // The order of the entries matters as much as their texts, because the minutes follow from the
    // chosen index.
    for (int i = 0; i < u_Probe.u_Combo->count(); ++i) a_Items << u_Probe.u_Combo->itemText(i);
    EXPECT_EQ(a_Items, (QStringList{"10 minutes", "30 minutes", "1 hour", "2 hours", "4 hours"}));
    EXPECT_EQ(u_Probe.u_Combo->currentIndex(), 0);
    auto* u_Instruction = u_Probe.findChild<QLabel*>("pauseInstrLabel");
    ASSERT_NE(u_Instruction, nullptr);
    EXPECT_EQ(u_Instruction->text(),
              "Please choose the pause duration\n(you can resume sync early if you wish):");
    // The file name given to the constructor doesn't show up in the message, which speaks of "this
    // file".
    EXPECT_FALSE(u_Probe.u_MessageLabel->text().contains("report.pdf"));

    // Minutes by combo index, in the order of the texts above: index 2 is "1 hour" and gives 60,
    // index 4 is "4 hours" and gives 240.
    const int a_Minutes[] = {10, 30, 60, 120, 240};
    for (int i = 0; i < 5; ++i) {
        PauseSyncDialog u_Dialog(nullptr, "f");
        EXPECT_EQ(fun_ExecWith(u_Dialog,
                               [i](QDialog& d) {
                                   d.findChild<QComboBox*>("pauseDurationCombo")->setCurrentIndex(i);
                                   fun_Close(d, Way::Confirm);
                               }),
                  QDialog::Accepted);
        // The minutes are read after exec has returned, so the answer has to outlast the closing
        // of the dialog.
        EXPECT_EQ(u_Dialog.met_GetSelectedMinutes(), a_Minutes[i]);
    }
    for (Way u_Way : {Way::Cancel, Way::CloseButton, Way::Escape}) {
        PauseSyncDialog u_Dialog(nullptr, "f");
        fun_ExecWith(u_Dialog, [u_Way](QDialog& d) {
            // Index 3 would give 120 minutes if the combo alone decided. The empty result below
            // shows that a choice counts only once the dialog is accepted.
            d.findChild<QComboBox*>("pauseDurationCombo")->setCurrentIndex(3);
            fun_Close(d, u_Way);
        });
        EXPECT_EQ(u_Dialog.met_GetSelectedMinutes(), std::nullopt);
    }
}

TEST(HelpDialog, TextsAndAnyCloseButEscapeAccepts) {
    HelpDialog u_Help;
    EXPECT_EQ(u_Help.objectName(), "helpDialog");
    EXPECT_EQ(u_Help.windowTitle(), "Help - Tavrix Quorvel Desktop");
    EXPECT_EQ(u_Help.findChild<QLabel*>("dialogTitle")->text(), "Welcome to Tavrix Quorvel Desktop!");
    EXPECT_TRUE(
        u_Help.findChild<QLabel*>("helpIntroText")->text().startsWith("In this application, you can"));
    const QList<QLabel*> a_Points = u_Help.findChildren<QLabel*>("helpPoint");
    // The points are told apart by their position among the children, so this must stop the test
    // before an index goes out of range.
    ASSERT_EQ(a_Points.size(), 3);
    EXPECT_TRUE(
        a_Points[1]->text().endsWith("If you haven't enabled it, please\ngo to the web application."));
    EXPECT_EQ(a_Points[2]->text(),
              "3. If you have additional login issues, please contact an administrator.");
    EXPECT_EQ(u_Help.u_ConfirmButton->text(), "Got it");
    EXPECT_EQ(u_Help.u_ConfirmButton->size(), QSize(160, 36));
    EXPECT_EQ(u_Help.findChild<QPushButton*>("btnCancel"), nullptr);

    // Closing a help text by its button, the title bar or the window counts as having read it.
    // Escape still takes QDialog's own reject path, so callers can't treat every close as
    // accepted.
    const std::pair<Way, int> a_Ways[] = {{Way::Confirm, QDialog::Accepted},
                                          {Way::CloseButton, QDialog::Accepted},
                                          {Way::WindowClose, QDialog::Accepted},
                                          {Way::Escape, QDialog::Rejected}};
    for (const auto& [u_Way, i_Expected] : a_Ways) {
        HelpDialog u_Dialog;
        EXPECT_EQ(fun_ExecWith(u_Dialog, [u_Way = u_Way](QDialog& d) { fun_Close(d, u_Way); }), i_Expected);
        EXPECT_FALSE(u_Dialog.isVisible());
    }
}

TEST(DialogSize, ClampsToSmallScreensAndFitsTheTexts) {
    LogoutDialog u_Dialog;
    // The dialog keeps 40 pixels of the screen's width free: 400 - 40 = 360. That is below the
    // usual minimum of 420, so the minimum has to shrink too.
    u_Dialog.met_ApplyInitialSize(QRect(0, 0, 400, 700));
    EXPECT_EQ(u_Dialog.minimumWidth(), 360);
    u_Dialog.show();
    // Showing runs the layout, which could widen the dialog to suit its contents; the clamp must
    // survive that.
    EXPECT_EQ(u_Dialog.width(), 360);
    EXPECT_EQ(u_Dialog.minimumWidth(), 360);
    u_Dialog.hide();

    // A second call must undo the first: on the large screen the minimum goes back from 360 to
    // 420, and the width may grow up to 1920 - 40 = 1880.
    u_Dialog.met_ApplyInitialSize(QRect(0, 0, 1920, 1040));
    EXPECT_EQ(u_Dialog.minimumSize(), QSize(420, 160));
    EXPECT_GE(u_Dialog.width(), 420);
    EXPECT_LE(u_Dialog.width(), 1880);

    // Long messages are sized by their height at the chosen width: nothing is cut.
    for (BaseDialog* u_Long : std::initializer_list<BaseDialog*>{
             new LogoutDialogWhileSync(), new FirstLoginDialog(), new SelectFolderConfirmationDialog(),
             new PauseSyncDialog(nullptr, "f")}) {
        // An initializer_list gives only const elements, so a unique_ptr couldn't be moved out of
        // it. Each raw pointer gets its owner when its turn comes, so the loop must run to the
        // end: keep to EXPECT, as an ASSERT would leave the remaining dialogs without an owner.
        std::unique_ptr<BaseDialog> u_Owner(u_Long);
        u_Long->met_ApplyInitialSize(QRect(0, 0, 1920, 1040));
        u_Long->show();
        EXPECT_GE(u_Long->height(), u_Long->layout()->totalHeightForWidth(u_Long->width()));
        // The label is checked on its own, because a dialog that is tall enough in total could
        // still give the message too little of that height.
        EXPECT_GE(u_Long->u_MessageLabel->height(),
                  u_Long->u_MessageLabel->heightForWidth(u_Long->u_MessageLabel->width()));
    }

    SelectFolderConfirmationDialog u_Folder;
    u_Folder.met_ApplyInitialSize(QRect(0, 0, 1920, 1040));
    u_Folder.show();
    // The width it opens with is also its minimum, so the user can't narrow it and make the text
    // wrap into more lines than were measured.
    EXPECT_EQ(u_Folder.minimumWidth(), u_Folder.width());
    u_Folder.hide();
    u_Folder.met_ApplyInitialSize(QRect(0, 0, 330, 700));
    u_Folder.show();
    // With the same 40 pixels kept free, 330 leaves 290, which is within this bound.
    EXPECT_LE(u_Folder.width(), 300);

    HelpDialog u_Help;
    u_Help.met_ApplyInitialSize(QRect(0, 0, 1920, 1040));
    EXPECT_EQ(u_Help.minimumSize(), QSize(420, 160));
    // The largest size leaves 40 pixels of the width and 80 of the height: 1920 - 40 = 1880 and
    // 1040 - 80 = 960.
    EXPECT_EQ(u_Help.maximumSize(), QSize(1880, 960));
    u_Help.show();
    EXPECT_EQ(u_Help.width(), 520);
    EXPECT_GE(u_Help.height(), 320);
    EXPECT_GE(u_Help.height(), u_Help.layout()->totalHeightForWidth(520));
}

TEST(DialogDrag, OnlyTheTitleBarMovesTheDialog) {
    LogoutDialog u_Dialog;
    u_Dialog.move(100, 100);
    u_Dialog.show();
    // The position is only dependable once the window system has really put the window up, and
    // everything below is measured from it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&u_Dialog));
    const QPoint u_Start = u_Dialog.pos();

    // A press in the transparent margin starts nothing.
    QTest::mousePress(&u_Dialog, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(u_Dialog.u_DragPosition.has_value());
    QTest::mouseRelease(&u_Dialog, Qt::LeftButton, {}, QPoint(4, 4));

    // A press on the title (its label passes it on) starts a drag; the move follows the pointer.
    QWidget* u_Title = u_Dialog.u_WindowTitleLabel;
    QTest::mousePress(u_Title, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(u_Dialog.u_DragPosition.has_value());
    // The move is built by hand so that the left button counts as held. Its global point lies (50,
    // 20) beyond where the local point (40, 30) is on screen, and the dialog must follow the
    // global one.
    QMouseEvent u_Move(QEvent::MouseMove, QPointF(40, 30),
                       u_Dialog.mapToGlobal(QPointF(40, 30)) + QPointF(50, 20), Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
    QApplication::sendEvent(&u_Dialog, &u_Move);
    // The grabbed point stays under the pointer: new position = global pointer - offset of the
    // press inside the dialog. If that offset were (30, 20), the dialog would move by (90, 50) -
    // (30, 20) = (60, 30). Window systems may move a window late, hence the retry; the expected
    // value uses the saved start and a relative offset, so it doesn't shift meanwhile.
    QTRY_COMPARE(u_Dialog.pos(),
                 u_Start + QPoint(50, 20) + QPoint(40, 30) - (u_Title->mapTo(&u_Dialog, QPoint(2, 2))));
    QTest::mouseRelease(u_Title, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(u_Dialog.u_DragPosition.has_value());

    // The close button handles its own press.
    QTest::mousePress(u_Dialog.u_CloseButton, Qt::LeftButton);
    EXPECT_FALSE(u_Dialog.u_DragPosition.has_value());
    // Press and release on the same button make a full click, which closes the dialog.
    QTest::mouseRelease(u_Dialog.u_CloseButton, Qt::LeftButton);
    EXPECT_FALSE(u_Dialog.isVisible());
}
