/*
 * Builds the frameless dialogs of the application: a family of two-button confirmations and a help
 * window, both with a title bar of their own that can be dragged. Construction runs in a fixed
 * order: window setup decides on translucency and sets the title, the structure step reads both to
 * build margin, shadow and title bar, and a first size is set last. Derived confirmations then
 * replace the placeholder texts and may add widgets. The final size is measured when the dialog is
 * shown, since by then texts and styles are in place. Answers leave as the dialog's result code.
 */
#include "ui/qt/dialogs.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <exception>

#include "ui/qt/translucency.h"
#include "ui/resources.h"

namespace {

// The application icon at the given logical size, sharp on the primary screen.
QPixmap fun_DialogLogo(int i_IconSize) {
    // Works in device pixels and then labels the result with the ratio: size 36 at ratio 1.5 gives
    // 54 pixels that are drawn as 36. A missing or unreadable file gives a null pixmap, which the
    // title bar leaves out.
    const QString s_Path = fun_GetIconPath();
    if (!QFileInfo(s_Path).isFile()) return QPixmap();
    qreal d_Ratio = 1.0;
    if (QScreen* u_Screen = QGuiApplication::primaryScreen()) d_Ratio = u_Screen->devicePixelRatio();
    const QSize u_Logical(i_IconSize, i_IconSize);
    QPixmap u_Pixmap = QIcon(s_Path).pixmap(u_Logical * d_Ratio);
    // Where the icon engine yields nothing, the file is read as a plain image instead.
    if (u_Pixmap.isNull()) {
        const QImage u_Image(s_Path);
        if (u_Image.isNull()) return QPixmap();
        u_Pixmap = QPixmap::fromImage(u_Image);
    }
    // The source may come in another size than asked for, so it is brought to the target here; an
    // icon that is not square is fitted inside the box.
    u_Pixmap = u_Pixmap.scaled(u_Logical * d_Ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    u_Pixmap.setDevicePixelRatio(d_Ratio);
    return u_Pixmap;
}

QString fun_DialogsSheet() {
    try {
        return fun_LoadStylesheet(QStringLiteral("dialogs.qss"));
    } catch (const std::exception&) {
        return QString();  // a sheet that cannot be read leaves Qt's default look
    }
}

QWidget* fun_MakeSection(QWidget* u_Parent, const QString& s_ObjectName) {
    auto* u_Section = new QWidget(u_Parent);
    if (!s_ObjectName.isEmpty()) u_Section->setObjectName(s_ObjectName);
    // Makes the plain widget draw the background the style sheet gives it. A section without a
    // name, such as the confirmation body, cannot be matched by a rule that goes by object name.
    u_Section->setAttribute(Qt::WA_StyledBackground, true);
    return u_Section;
}

QPushButton* fun_MakeButton(const QString& s_Text, const QString& s_ObjectName, QWidget* u_Parent) {
    auto* u_Button = new QPushButton(s_Text, u_Parent);
    u_Button->setObjectName(s_ObjectName);
    u_Button->setCursor(Qt::PointingHandCursor);
    return u_Button;
}

QLabel* fun_MakeWrappedLabel(const QString& s_Text, const QString& s_ObjectName, QWidget* u_Parent) {
    auto* u_Label = new QLabel(s_Text, u_Parent);
    u_Label->setObjectName(s_ObjectName);
    u_Label->setTextFormat(Qt::PlainText);
    // Wrapping makes the label's height depend on its width, which is why fun_PreferredSize
    // measures height for a given width. Line breaks in the text are kept, as it is plain text.
    u_Label->setWordWrap(true);
    return u_Label;
}

// The size the layout asks for: a word-wrapped text is measured by its height at the
// width the dialog takes, not by the width a wrapped label guesses.
QSize fun_PreferredSize(QDialog* u_Dialog, int i_MinWidth, int i_MaxWidth) {
    // Fonts and paddings from the sheet must be applied before measuring, or the hint would be
    // that of the unstyled dialog.
    u_Dialog->ensurePolished();
    // Texts set after the layouts were first measured leave stale heights behind.
    for (QLayout* u_Layout : u_Dialog->findChildren<QLayout*>()) u_Layout->invalidate();
    if (u_Dialog->layout() != nullptr) u_Dialog->layout()->activate();
    QSize u_Hint = u_Dialog->sizeHint();
    // The inner maximum keeps the upper bound from falling below the lower one, which std::clamp
    // does not allow.
    const int i_Width = std::clamp(u_Hint.width(), i_MinWidth, std::max(i_MinWidth, i_MaxWidth));
    if (u_Dialog->layout() != nullptr && u_Dialog->layout()->hasHeightForWidth()) {
        // Just the height is replaced. With a hint 300 wide and a minimum of 420, the height is
        // measured at 420 but the returned width is still 300, so callers clamp the width
        // themselves.
        u_Hint.setHeight(u_Dialog->layout()->totalHeightForWidth(i_Width));
    }
    return u_Hint;
}

}  // namespace

// Must run before the frame is built: fun_DialogShadowMargin and the shadow go by the translucency
// attribute set here, and the title bar copies the window title. The sheet is set on the dialog,
// so it also reaches children made afterwards.
void fun_SetupDialogWindow(QDialog* u_Dialog, const QString& s_Title, bool b_Modal) {
    u_Dialog->setWindowTitle(s_Title);
    u_Dialog->setModal(b_Modal);
    u_Dialog->setWindowFlags(Qt::FramelessWindowHint | Qt::Dialog);
    // Must be set before the window exists, or the margin around the frame is not transparent.
    // A display that cannot draw translucency gets the frame without margin or shadow.
    if (fun_CanDrawTranslucency()) {
        u_Dialog->setAttribute(Qt::WA_TranslucentBackground, true);
    } else {
        // The window is the frame itself: its corners take the frame's rounding.
        fun_KeepRoundedWindowMask(u_Dialog, 10);
    }
    const QString s_Sheet = fun_DialogsSheet();
    if (!s_Sheet.isEmpty()) u_Dialog->setStyleSheet(s_Sheet);
}

int fun_DialogShadowMargin(const QDialog* u_Dialog) {
    // The attribute stands for the decision taken in fun_SetupDialogWindow, so margin and shadow
    // cannot disagree; asking before that setup would give 0.
    return u_Dialog->testAttribute(Qt::WA_TranslucentBackground) ? 12 : 0;
}

// Makes the frame and the title bar and records both in u_Members, but places neither: the caller
// adds the title bar to the frame's layout and the frame to the dialog's own. The title is copied
// once, so a later window title does not reach the label.
QFrame* fun_CreateDialogFrameAndTitleBar(QDialog* u_Dialog, DialogFrameMembers& u_Members, int i_IconSize) {
    auto* u_Frame = new QFrame(u_Dialog);
    u_Frame->setObjectName(QStringLiteral("dialogFrame"));
    auto* u_FrameLayout = new QVBoxLayout(u_Frame);
    u_FrameLayout->setContentsMargins(0, 0, 0, 0);
    u_FrameLayout->setSpacing(0);
    // The shadow lies in the transparent margin; an opaque window has neither.
    if (u_Dialog->testAttribute(Qt::WA_TranslucentBackground)) {
        // The shadow is an ornament, so a failure to make it must not keep the dialog from
        // opening.
        try {
            auto* u_Shadow = new QGraphicsDropShadowEffect(u_Frame);
            u_Shadow->setBlurRadius(24);
            u_Shadow->setOffset(0, 6);
            u_Shadow->setColor(QColor(0, 0, 0, 120));
            u_Frame->setGraphicsEffect(u_Shadow);
        } catch (...) {
            // no shadow then
        }
    }

    auto* u_TitleBar = fun_MakeSection(u_Frame, QStringLiteral("customTitleBar"));
    // The bar leaves 4 pixels beyond the icon: an icon size of 36 gives a bar 40 high.
    u_TitleBar->setFixedHeight(i_IconSize + 4);
    auto* u_TitleLayout = new QHBoxLayout(u_TitleBar);
    u_TitleLayout->setContentsMargins(12, 0, 0, 0);
    u_TitleLayout->setSpacing(8);

    auto* u_Logo = new QLabel(u_TitleBar);
    // The fixed size holds the logo's place even without a picture, so the title text does not
    // shift.
    u_Logo->setFixedSize(i_IconSize, i_IconSize);
    const QPixmap u_Pixmap = fun_DialogLogo(i_IconSize);
    if (!u_Pixmap.isNull()) u_Logo->setPixmap(u_Pixmap);
    u_TitleLayout->addWidget(u_Logo, 0, Qt::AlignVCenter);

    auto* u_Title = new QLabel(u_Dialog->windowTitle(), u_TitleBar);
    u_Title->setObjectName(QStringLiteral("windowTitleLabel"));
    u_Title->setTextFormat(Qt::PlainText);
    u_TitleLayout->addWidget(u_Title, 0, Qt::AlignVCenter);
    u_TitleLayout->addStretch();

    auto* u_Close = new QPushButton(QStringLiteral("\u00D7"), u_TitleBar);
    u_Close->setObjectName(QStringLiteral("titleBarCloseBtn"));
    u_Close->setFixedSize(36, 36);
    u_Close->setFlat(true);
    u_Close->setFocusPolicy(Qt::NoFocus);
    // Push buttons in a dialog are candidates for the Enter key by default; this one opts out, and
    // it takes no focus either, so the keyboard does not close the dialog through it.
    u_Close->setAutoDefault(false);
    u_Close->setCursor(Qt::PointingHandCursor);
    u_TitleLayout->addWidget(u_Close, 0, Qt::AlignVCenter);
    // Going through close brings the click to the dialog's closeEvent, where each kind of dialog
    // decides what a close means.
    QObject::connect(u_Close, &QPushButton::clicked, u_Dialog, &QWidget::close);

    u_Members.u_DialogFrame = u_Frame;
    u_Members.u_DialogFrameLayout = u_FrameLayout;
    u_Members.u_TitleBar = u_TitleBar;
    u_Members.u_LogoLabel = u_Logo;
    u_Members.u_WindowTitleLabel = u_Title;
    u_Members.u_CloseButton = u_Close;
    return u_Frame;
}

// --- dragging ----------------------------------------------------------------

bool DraggableMixin::met_DragMousePress(QDialog* u_Dialog, QMouseEvent* u_Event) {
    // Returns true when the press was taken as the start of a drag. Before the title bar exists
    // there is nothing to grab, so the press is left to the caller.
    if (u_Event->button() != Qt::LeftButton || u_TitleBar == nullptr) return false;
    // The bar is nested inside the frame, while the event position is relative to the dialog, so
    // the bar's rectangle is first mapped to the dialog.
    const QRect u_BarRect(u_TitleBar->mapTo(u_Dialog, QPoint(0, 0)), u_TitleBar->size());
    if (!u_BarRect.contains(u_Event->position().toPoint())) return false;
    // Where the window system moves windows itself (Wayland), let it; elsewhere follow the pointer.
    QWindow* u_Window = u_Dialog->windowHandle();
    if (u_Window != nullptr && u_Window->startSystemMove()) {
        // Clearing the offset makes met_DragMouseMove ignore the pointer while the window system
        // does the moving.
        u_DragPosition.reset();
    } else {
        // Keeps the distance from the window's corner to the pointer. A press at (500, 300) on a
        // dialog at (420, 280) stores (80, 20); a pointer at (530, 310) then puts the dialog at
        // (450, 290).
        u_DragPosition = u_Event->globalPosition().toPoint() - u_Dialog->frameGeometry().topLeft();
    }
    u_Event->accept();
    return true;
}

bool DraggableMixin::met_DragMouseMove(QDialog* u_Dialog, QMouseEvent* u_Event) {
    // The left button must be the sole one held; a second button suspends the move, and the stored
    // offset lets it go on once that button is up.
    if (u_Event->buttons() != Qt::LeftButton || !u_DragPosition.has_value()) return false;
    u_Dialog->move(u_Event->globalPosition().toPoint() - *u_DragPosition);
    u_Event->accept();
    return true;
}

bool DraggableMixin::met_DragMouseRelease(QDialog*, QMouseEvent*) {
    // Ends a drag if there is one and does no harm otherwise. The result is false in either case,
    // so the release is not claimed as handled.
    u_DragPosition.reset();
    return false;
}

// --- BaseDialog ----------------------------------------------------------------

BaseDialog::BaseDialog(QWidget* parent, const QString& s_Title, bool b_Modal) : DraggableDialog(parent) {
    // The dialog is not visible yet, so the last step here sets no more than the minimum size;
    // showEvent does the real fit.
    setObjectName(QStringLiteral("appDialog"));
    fun_SetupDialogWindow(this, s_Title, b_Modal);
    met_SetupStructure();
    met_ApplyInitialSize(fun_PrimaryAvailableGeometry());
}

void BaseDialog::met_SetupStructure() {
    u_MainLayout = new QVBoxLayout(this);
    const int i_Margin = fun_DialogShadowMargin(this);
    u_MainLayout->setContentsMargins(i_Margin, i_Margin, i_Margin, i_Margin);
    u_MainLayout->setSpacing(0);

    // The dialog is passed twice: as the parent of the frame and as the holder of the members that
    // the helper fills in. The next line needs u_TitleBar and the frame layout from it.
    QFrame* u_Frame = fun_CreateDialogFrameAndTitleBar(this, *this);
    u_DialogFrameLayout->addWidget(u_TitleBar);

    u_Header = fun_MakeSection(u_Frame, QStringLiteral("dialogHeader"));
    u_HeaderLayout = new QHBoxLayout(u_Header);
    u_HeaderLayout->setContentsMargins(12, 8, 12, 8);
    // This text and the message below are placeholders until met_SetTexts replaces them.
    u_TitleLabel = new QLabel(QStringLiteral("Dialog Title"), u_Header);
    u_TitleLabel->setObjectName(QStringLiteral("dialogTitle"));
    u_TitleLabel->setTextFormat(Qt::PlainText);
    u_TitleLabel->setAlignment(Qt::AlignCenter);
    u_TitleLabel->setWordWrap(true);
    u_HeaderLayout->addWidget(u_TitleLabel);
    u_DialogFrameLayout->addWidget(u_Header);

    u_Body = fun_MakeSection(u_Frame, QString());
    u_BodyLayout = new QVBoxLayout(u_Body);
    u_BodyLayout->setContentsMargins(16, 12, 16, 12);
    u_MessageLabel = fun_MakeWrappedLabel(QStringLiteral("Dialog message goes here"),
                                          QStringLiteral("dialogMessage"), u_Body);
    u_MessageLabel->setAlignment(Qt::AlignCenter);
    u_BodyLayout->addWidget(u_MessageLabel);
    u_BodyLayout->addSpacing(8);
    // The body is the one part with a stretch, so extra height goes to it while title bar, header
    // and footer keep theirs.
    u_DialogFrameLayout->addWidget(u_Body, 1);

    u_Footer = fun_MakeSection(u_Frame, QStringLiteral("dialogFooter"));
    u_FooterLayout = new QHBoxLayout(u_Footer);
    u_FooterLayout->setContentsMargins(12, 8, 12, 12);
    // Equal stretches before, between and after the buttons spread them evenly across the footer.
    u_FooterLayout->addStretch();
    // Cancel comes first and takes the first focus, so Enter never confirms by accident.
    u_CancelButton = fun_MakeButton(QStringLiteral("Cancel"), QStringLiteral("btnCancel"), u_Footer);
    connect(u_CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    u_FooterLayout->addWidget(u_CancelButton);
    u_FooterLayout->addStretch();
    u_ConfirmButton = fun_MakeButton(QStringLiteral("OK"), QStringLiteral("confirmButton"), u_Footer);
    // accept is virtual, so this connection also reaches PauseSyncDialog::accept, which stores the
    // chosen duration first.
    connect(u_ConfirmButton, &QPushButton::clicked, this, &QDialog::accept);
    u_FooterLayout->addWidget(u_ConfirmButton);
    u_FooterLayout->addStretch();
    u_DialogFrameLayout->addWidget(u_Footer);

    u_MainLayout->addWidget(u_Frame);
    u_CancelButton->setFocus();
}

// Needs the labels and buttons from met_SetupStructure. It does not resize the dialog; texts set
// before showing are measured in showEvent.
void BaseDialog::met_SetTexts(const QString& s_Header, const QString& s_Message, const QString& s_Cancel,
                              const QString& s_Confirm) {
    u_TitleLabel->setText(s_Header);
    u_MessageLabel->setText(s_Message);
    u_CancelButton->setText(s_Cancel);
    u_ConfirmButton->setText(s_Confirm);
}

namespace {

// The largest and smallest size of a confirmation dialog on the given screen area.
std::pair<QSize, QSize> fun_BaseDialogLimits(const std::optional<QRect>& u_Available) {
    // Returns the minimum first and the maximum second. A 1920 by 1080 area gives 420 by 160 and
    // 1880 by 1000; a 400 by 200 area gives 360 by 120 for both. The minimum is cut to the
    // maximum, so the pair is fit for std::clamp.
    QSize u_Max(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (u_Available.has_value()) {
        u_Max = QSize(std::max(200, u_Available->width() - 40), std::max(120, u_Available->height() - 80));
    }
    return {QSize(std::min(420, u_Max.width()), std::min(160, u_Max.height())), u_Max};
}

}  // namespace

void BaseDialog::met_ApplyInitialSize(const std::optional<QRect>& u_Available) {
    // Kept because later fits, including the one on showing, work from the same area.
    u_SizingArea = u_Available;
    setMinimumSize(fun_BaseDialogLimits(u_Available).first);
    if (isVisible()) met_FitToContents();
}

void BaseDialog::met_FitToContents() {
    const auto [u_Min, u_Max] = fun_BaseDialogLimits(u_SizingArea);
    const QSize u_Hint = fun_PreferredSize(this, u_Min.width(), u_Max.width());
    // Also takes back a wider minimum that SelectFolderConfirmationDialog set in an earlier fit,
    // so each fit starts from the same limits.
    setMinimumSize(u_Min);
    resize(std::clamp(u_Hint.width(), u_Min.width(), u_Max.width()),
           std::clamp(u_Hint.height(), u_Min.height(), u_Max.height()));
}

// Runs on each showing, so texts and widgets that derived constructors added after the base was
// built are counted.
void BaseDialog::showEvent(QShowEvent* u_Event) {
    // The contents are visible from here on, so they can be measured.
    met_FitToContents();
    QDialog::showEvent(u_Event);
}

void BaseDialog::closeEvent(QCloseEvent* u_Event) {
    // Any close of the window counts as Cancel.
    setResult(QDialog::Rejected);
    // For a visible dialog Qt's handler calls reject, so the same signals go out as for the Cancel
    // button.
    QDialog::closeEvent(u_Event);
}

// --- the confirmation variants ---------------------------------------------------

LogoutDialog::LogoutDialog(QWidget* parent) : LogoutDialog(parent, QStringLiteral("Confirm Logout")) {
    met_SetTexts(QStringLiteral("Warning"), QStringLiteral("Are you sure you want to log out?"),
                 QStringLiteral("Cancel"), QStringLiteral("Log out"));
}

// Sets the title and leaves the placeholder texts in place; a constructor that delegates here or
// derives from it has to call met_SetTexts.
LogoutDialog::LogoutDialog(QWidget* parent, const QString& s_Title) : BaseDialog(parent, s_Title) {}

// Takes the title-only constructor, so the texts are set once and the plain logout question is not
// written first.
LogoutDialogWhileSync::LogoutDialogWhileSync(QWidget* parent)
    : LogoutDialog(parent, QStringLiteral("Warning: Sync in Progress")) {
    met_SetTexts(
        QStringLiteral("Warning"),
        QStringLiteral("There are files currently being synchronized. If you log out now, any pending "
                       "uploads will be interrupted and may not complete. Do you want to proceed with "
                       "logging out?"),
        QStringLiteral("Cancel"), QStringLiteral("Log out"));
}

// Differs from the base in its texts alone; the choice comes back as accepted or rejected.
FirstLoginDialog::FirstLoginDialog(QWidget* parent) : BaseDialog(parent, QStringLiteral("Important Notice")) {
    met_SetTexts(
        QStringLiteral("Warning: Single User Device"),
        QStringLiteral("This device can only be linked to a single account. After logging in with this "
                       "user, you won't be able to change to another account in the future. Do you want "
                       "to continue?"),
        QStringLiteral("Cancel"), QStringLiteral("Continue"));
}

SelectFolderConfirmationDialog::SelectFolderConfirmationDialog(QWidget* parent)
    : BaseDialog(parent, QStringLiteral("Important Notice")) {
    met_SetTexts(QStringLiteral("Warning: Folder Selection"),
                 QStringLiteral("1. The folder path cannot be changed after confirmation.\n"
                                "\n"
                                "2. The initial scanning and synchronization process may take\n"
                                "    several minutes depending on the folder size and content."),
                 QStringLiteral("Cancel"), QStringLiteral("Continue"));
    // The message indents its continuation lines with spaces, which line up under the text when it
    // is aligned left; centring would scatter them.
    u_MessageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    u_BodyLayout->setContentsMargins(12, 12, 12, 12);
}

// Widens the base fit so that the message's own line breaks have room. With a cap of 1880 and a
// preferred width of 480, the base gives 480 and this makes it 490. It does not narrow the dialog,
// and the height stays, as a wider text needs no more of it.
void SelectFolderConfirmationDialog::met_FitToContents() {
    BaseDialog::met_FitToContents();
    const int i_Cap = u_SizingArea.has_value() ? std::max(300, u_SizingArea->width() - 40) : QWIDGETSIZE_MAX;
    const int i_Wider = std::min(fun_PreferredSize(this, minimumWidth(), i_Cap).width() + 10, i_Cap);
    if (i_Wider > width()) {
        // The minimum goes up along with the size, so the dialog cannot be made narrower than its
        // text again.
        setMinimumWidth(i_Wider);
        resize(i_Wider, height());
    }
}

PauseSyncDialog::PauseSyncDialog(QWidget* parent, const QString& s_FileName)
    : BaseDialog(parent, QStringLiteral("Pause Synchronization")) {
    Q_UNUSED(s_FileName);
    // Replaces the name the base constructor gave, so sheet rules for this dialog go by the new
    // name and those for the old one no longer match.
    setObjectName(QStringLiteral("pauseSyncDialog"));
    met_SetTexts(
        QStringLiteral("Warning"),
        QStringLiteral("Pausing synchronization with the web application will temporarily stop updating "
                       "changes made to this file."),
        QStringLiteral("Cancel"), QStringLiteral("Pause"));
    u_BodyLayout->setContentsMargins(16, 6, 16, 12);
    u_BodyLayout->setSpacing(8);

    // Made without a parent, because inserting it into the body layout below gives it one. Index 1
    // there is right behind the message, which the base added first.
    auto* u_Row = new QHBoxLayout();
    u_Row->setContentsMargins(0, 6, 0, 0);
    u_Row->setSpacing(12);
    auto* u_Instruction = fun_MakeWrappedLabel(
        QStringLiteral("Please choose the pause duration\n(you can resume sync early if you wish):"),
        QStringLiteral("pauseInstrLabel"), u_Body);
    u_Row->addWidget(u_Instruction, 1);
    u_Combo = new QComboBox(u_Body);
    u_Combo->setObjectName(QStringLiteral("pauseDurationCombo"));
    u_Combo->setFixedWidth(125);
    // The minutes travel as item data beside the shown text, so the wording can change without
    // touching the value; "2 hours" carries 120.
    const std::pair<const char*, int> a_Items[] = {
        {"10 minutes", 10}, {"30 minutes", 30}, {"1 hour", 60}, {"2 hours", 120}, {"4 hours", 240}};
    for (const auto& [s_Text, i_Minutes] : a_Items) u_Combo->addItem(QString::fromLatin1(s_Text), i_Minutes);
    u_Combo->setCurrentIndex(0);
    u_Row->addWidget(u_Combo, 0, Qt::AlignRight);
    // The row goes between the message and the closing space.
    u_BodyLayout->insertLayout(1, u_Row);
}

void PauseSyncDialog::accept() {
    // Read before the base closes the dialog. Cancel and closing the window do not come through
    // here, so they leave i_SelectedMinutes as it was.
    i_SelectedMinutes = u_Combo->currentData().toInt();
    BaseDialog::accept();
}

// --- HelpDialog ----------------------------------------------------------------

HelpDialog::HelpDialog(QWidget* parent) : DraggableDialog(parent) {
    // Follows the same order as BaseDialog but does not derive from it, since this window has one
    // button and a fixed starting size.
    setObjectName(QStringLiteral("helpDialog"));
    fun_SetupDialogWindow(this, QStringLiteral("Help - Tavrix Quorvel Desktop"));
    met_SetupStructure();
    met_ApplyInitialSize(fun_PrimaryAvailableGeometry());
}

void HelpDialog::met_SetupStructure() {
    auto* u_MainLayout = new QVBoxLayout(this);
    const int i_Margin = fun_DialogShadowMargin(this);
    u_MainLayout->setContentsMargins(i_Margin, i_Margin, i_Margin, i_Margin);
    u_MainLayout->setSpacing(0);
    // As in BaseDialog, the helper fills the members, and the title bar and the frame are placed
    // by this method.
    QFrame* u_Frame = fun_CreateDialogFrameAndTitleBar(this, *this);
    u_DialogFrameLayout->addWidget(u_TitleBar);

    auto* u_Header = fun_MakeSection(u_Frame, QStringLiteral("dialogHeader"));
    auto* u_HeaderLayout = new QHBoxLayout(u_Header);
    u_HeaderLayout->setContentsMargins(12, 8, 12, 8);
    u_HeaderLayout->setSpacing(0);
    auto* u_Title = new QLabel(QStringLiteral("Welcome to Tavrix Quorvel Desktop!"), u_Header);
    u_Title->setObjectName(QStringLiteral("dialogTitle"));
    u_Title->setAlignment(Qt::AlignCenter);
    u_Title->setTextFormat(Qt::PlainText);
    u_HeaderLayout->addWidget(u_Title);
    u_DialogFrameLayout->addWidget(u_Header);

    auto* u_Body = fun_MakeSection(u_Frame, QStringLiteral("dialogBody"));
    auto* u_BodyLayout = new QVBoxLayout(u_Body);
    u_BodyLayout->setContentsMargins(16, 12, 16, 12);
    u_BodyLayout->setSpacing(0);
    u_BodyLayout->addWidget(fun_MakeWrappedLabel(
        QStringLiteral(
            "In this application, you can manage the synchronization of your files with the linked web "
            "application. To correctly access all the functionalities, please keep in mind the "
            "following:"),
        QStringLiteral("helpIntroText"), u_Body));
    u_BodyLayout->addSpacing(12);
    const QString a_Points[] = {
        QStringLiteral(
            "1. You must have an active account in the Tavrix Quorvel web application installed on the "
            "server provided during the installation process."),
        QStringLiteral(
            "2. To log in, in addition to your credentials, you need to access from a device whose IP "
            "address is enabled. If you haven't enabled it, please\ngo to the web application."),
        QStringLiteral("3. If you have additional login issues, please contact an administrator."),
    };
    // The bound has to match the number of entries in a_Points. The gap goes in before each point
    // but the first, which already has the space after the intro.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) u_BodyLayout->addSpacing(8);
        u_BodyLayout->addWidget(fun_MakeWrappedLabel(a_Points[i], QStringLiteral("helpPoint"), u_Body));
    }
    // Takes the spare height below the last point, so the texts stay together at the top when the
    // window is taller than they need.
    u_BodyLayout->addStretch();
    u_DialogFrameLayout->addWidget(u_Body, 1);

    auto* u_Footer = fun_MakeSection(u_Frame, QStringLiteral("dialogFooter"));
    auto* u_FooterLayout = new QHBoxLayout(u_Footer);
    u_FooterLayout->setContentsMargins(8, 4, 8, 8);
    u_FooterLayout->setSpacing(8);
    u_FooterLayout->addStretch();
    u_ConfirmButton = fun_MakeButton(QStringLiteral("Got it"), QStringLiteral("confirmButton"), u_Footer);
    u_ConfirmButton->setFixedSize(160, 36);
    connect(u_ConfirmButton, &QPushButton::clicked, this, &QDialog::accept);
    u_FooterLayout->addWidget(u_ConfirmButton);
    u_FooterLayout->addStretch();
    u_DialogFrameLayout->addWidget(u_Footer);
    u_MainLayout->addWidget(u_Frame);
}

void HelpDialog::met_ApplyInitialSize(const std::optional<QRect>& u_Available) {
    // Remembered for showEvent, which passes this very member back in; assigning it to itself then
    // changes nothing.
    u_SizingArea = u_Available;
    QSize u_Max(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (u_Available.has_value()) {
        u_Max = QSize(std::max(300, u_Available->width() - 40), std::max(240, u_Available->height() - 80));
    }
    setMinimumSize(420, 160);
    setMaximumSize(u_Max);
    // Aims at 520 by 320 and gives way on a small screen: an area 500 wide allows 460, so the
    // dialog is 460 wide. The inner maxima keep each upper bound at or above its lower one, as
    // std::clamp requires.
    resize(std::clamp(520, 420, std::max(420, u_Max.width())),
           std::clamp(320, 160, std::max(160, u_Max.height())));
    // In the constructor this part is skipped. Passing the current width as both limits measures
    // the height at exactly that width.
    if (isVisible()) {
        // The texts decide the height at the chosen width, so that no line is cut.
        const int i_Needed = fun_PreferredSize(this, width(), width()).height();
        // The height grows where the text needs it, up to the maximum, and is not reduced below
        // the size set above.
        if (i_Needed > height()) resize(width(), std::min(i_Needed, maximumHeight()));
    }
}

void HelpDialog::showEvent(QShowEvent* u_Event) {
    // Sizing again from the start is what brings in the measured height, because the dialog now
    // counts as visible.
    met_ApplyInitialSize(u_SizingArea);
    QDialog::showEvent(u_Event);
}

void HelpDialog::closeEvent(QCloseEvent* u_Event) {
    // Nobody reads the help dialog's answer; a close counts as acknowledged.
    setResult(QDialog::Accepted);
    u_Event->accept();
    // Finishes the dialog as accepted, with the matching signals. QDialog::closeEvent is not
    // called, because it would reject a visible dialog and undo that result.
    QDialog::done(QDialog::Accepted);
}
