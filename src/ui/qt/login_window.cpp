/*
 * Shows the login card, runs one authentication attempt at a time on a separate thread and then
 * opens whatever follows a successful login. The window first reads whether a user name is already
 * bound to the device, because the card is laid out by it. A click or Enter disables the form and
 * starts the thread; its result comes back through the event loop, enables the form again and
 * leads to an error label, a first-login question, the folder selection or the main window. Error
 * texts pass through a table that picks both the wording and the label. With a navigator the next
 * page is requested from it; without one the window hides itself and opens the next windows on its
 * own.
 */
#include "ui/qt/login_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <array>

#include "ui/qt/auth_thread.h"
#include "ui/qt/card_page.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/keyboard_helpers.h"
#include "ui/qt/main_window.h"
#include "ui/qt/page_modal.h"
#include "ui/qt/page_navigator.h"
#include "ui/qt/post_login_reconciliation.h"
#include "ui/qt/select_folder_window.h"
#include "ui/qt/templates.h"
#include "ui/resources.h"
#include "utils/console.h"

namespace {

// The glyphs of the visibility toggle when its two images cannot both be shown.
const QString C_s_EyeGlyph = QStringLiteral(u"\U0001F441");
// Shown while the password is readable; the eye glyph above is shown while it is masked.
const QString C_s_HiddenGlyph = QStringLiteral(u"\U0001F6AB");

// One row of the error table: the exact text that is received, the label that shows it and the
// wording the user sees, where a line feed starts a second line.
struct ErrorEntry {
    const char16_t* s_Received;
    LoginErrorLabel e_Label;
    const char16_t* s_Shown;
};

// The texts on the left are compared whole and case-sensitively, so they must stay letter for
// letter what the sender produces, final full stops included. The count has to follow the rows: a
// sixteenth row does not compile with 15, while a missing one would leave an entry with null texts
// at the end. Rows whose two texts are equal read the same as an unlisted error would.
constexpr std::array<ErrorEntry, 15> C_a_ErrorTable{{
    {u"User account is disabled", LoginErrorLabel::General,
     u"Your account has been disabled\nPlease contact an administrator"},
    {u"User account has been deleted", LoginErrorLabel::General,
     u"Your account has been deleted\nYou can no longer access the system"},
    {u"Your session was displaced by another device", LoginErrorLabel::General,
     u"Your session was displaced by another device\nPlease log in again"},
    {u"IP address is not enabled", LoginErrorLabel::General,
     u"Your IP address is not enabled\nPlease enable it via the web application"},
    {u"IP address is blocked", LoginErrorLabel::General,
     u"Your IP address is blocked\nPlease wait a few minutes before trying again"},
    {u"Your session has expired. Please log in again", LoginErrorLabel::General,
     u"Your session has expired. Please log in again"},
    {u"System error. Please try again later", LoginErrorLabel::General,
     u"System error. Please try again later"},
    {u"HTTP Error 404: Not Found", LoginErrorLabel::General,
     u"Server not found\nPlease contact an administrator"},
    {u"Username, password, and IP address are required", LoginErrorLabel::General,
     u"Username, password, and IP address are required"},
    {u"Username, password, and IP address cannot be empty", LoginErrorLabel::General,
     u"Username, password, and IP address cannot be empty"},
    {u"Username does not exist", LoginErrorLabel::Username,
     u"Username does not exist. Please check your username"},
    {u"Invalid username. Login attempt rejected.", LoginErrorLabel::Username,
     u"Invalid username. This device is linked to another user"},
    {u"Incorrect password", LoginErrorLabel::Password, u"Incorrect password. Please check your password"},
    {u"Password has expired. Please contact administrator", LoginErrorLabel::Password,
     u"Your password has expired\nPlease click \"Recover it here\" to reset it"},
    {u"Please fill in all fields", LoginErrorLabel::General, u"Please fill in all fields"},
}};

// Has the same text as the key of the table's last row, so it passes through the lookup unchanged
// and lands in the general label.
const QString C_s_FillAllFields = QStringLiteral("Please fill in all fields");

// Builds a label that starts hidden and so takes no room in the card's layout until
// met_ShowProperError shows it. The parent owns it.
QLabel* errorLabel(const QString& s_ObjectName, QWidget* u_Parent) {
    auto* u_Label = new QLabel(u_Parent);
    u_Label->setObjectName(s_ObjectName);
    // Server texts: never read as markup.
    u_Label->setTextFormat(Qt::PlainText);
    // Word wrap lets a long message grow downwards instead of widening the card; the minimum
    // height of 40 keeps a one-line message from looking squeezed.
    u_Label->setAlignment(Qt::AlignCenter);
    u_Label->setWordWrap(true);
    u_Label->setMinimumHeight(40);
    u_Label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    u_Label->hide();
    return u_Label;
}

// An icon that can really be drawn: a missing image plug-in gives an empty one.
std::optional<QIcon> drawableIcon(const QString& s_Path) {
    if (!QFileInfo::exists(s_Path)) return std::nullopt;
    QIcon u_Icon(s_Path);
    // A QIcon made from a path is not null even when no plug-in can read the image, so a real 20
    // by 20 rendering is the test. That is also the size at which the toggle draws it.
    if (u_Icon.pixmap(20, 20).isNull()) return std::nullopt;
    return u_Icon;
}

}  // namespace

// Translates a received error into a label and a wording by a linear search for an exact match.
// For example, "Incorrect password" goes to the password label with a longer text, while
// "incorrect password" matches no row and falls through.
LoginErrorText fun_LoginErrorText(const QString& s_Error) {
    for (const ErrorEntry& u_Entry : C_a_ErrorTable) {
        if (s_Error == QStringView(u_Entry.s_Received))
            return {u_Entry.e_Label, QString::fromUtf16(u_Entry.s_Shown)};
    }
    // An unlisted text is shown as received, in the general label, so that a new server message
    // still reaches the user.
    return {LoginErrorLabel::General, s_Error};
}

// A null service is replaced by a new one, so the other methods use u_AuthService without a check.
// The page is built before the message is scheduled, since the message needs the labels created
// there. Inside the body the plain name s_InitialError means the parameter, hence the this-> for
// the member.
LoginWindow::LoginWindow(const std::optional<QString>& s_InitialError,
                         std::shared_ptr<AuthService> u_AuthService, PageNavigator* u_Navigator,
                         bool b_Embedded)
    : QMainWindow(nullptr),
      s_InitialError(s_InitialError),
      u_AuthService(u_AuthService ? std::move(u_AuthService) : std::make_shared<AuthService>()),
      u_Navigator(u_Navigator),
      b_Embedded(b_Embedded) {
    met_BuildPage();
    if (this->s_InitialError && !this->s_InitialError->isEmpty()) {
        QPointer<LoginWindow> u_Self(this);
        // The message waits 100 ms and comes from the event loop, after the constructor has
        // returned. The timer is bound to this window and dies with it. The lambda reads the
        // member, not the constructor's reference parameter, which may be gone by then.
        QTimer::singleShot(100, this, [u_Self] {
            if (!met_IsQtObjectAlive(u_Self.data())) return;
            try {
                u_Self->met_ShowProperError(*u_Self->s_InitialError);
            } catch (...) {
                // The page goes on without the message.
            }
        });
    }
}

LoginWindow::~LoginWindow() = default;

AuthThread* LoginWindow::met_AuthThread() const {
    return u_AuthThread.data();
}

// A plain null test. It tells whether an object still lives only when it is given the pointer from
// a QPointer, which turns null on destruction; a raw pointer kept elsewhere would pass even after
// its object was deleted.
bool LoginWindow::met_IsQtObjectAlive(const QObject* u_Object) {
    return u_Object != nullptr;
}

// Builds the whole page once, from the constructor. The bound user name has to be read before the
// card is built, because met_BuildCard decides by b_HasBoundUser whether to add the note.
void LoginWindow::met_BuildPage() {
    setWindowTitle(QStringLiteral("Quorvel - Login"));
    setMinimumSize(fun_GetSafeMinimumSize(600, 680));
    fun_ApplyWindowIcon(this);
    fun_ApplyPageStylesheet(this, QStringLiteral("login_window.qss"));
    // Each page may call this: the function returns at once when the helpers are already
    // installed.
    fun_InstallKeyboardHelpers();

    // The bound user name decides the single-user note; an unreadable database counts as none bound.
    try {
        const auto s_Bound = u_AuthService->u_Settings.u_Repo.met_GetUsername();
        b_HasBoundUser = s_Bound.has_value();
    } catch (const std::exception& e) {
        fun_Print(
            QStringLiteral("Error reading username from database: %1").arg(QString::fromUtf8(e.what())));
        b_HasBoundUser = false;
    }

    CardPageHeader u_Header;
    u_Header.s_Title = QStringLiteral("Login");
    u_Header.s_Variant = QStringLiteral("login");
    u_Header.s_ObjectName = QStringLiteral("loginHeader");
    u_Header.i_SideWidth = 115;
    u_Header.s_ButtonText = QStringLiteral("Help");
    u_Header.s_ButtonName = QStringLiteral("helpButton");
    u_Header.f_OnClick = [this] { met_ShowHelpDialog(); };
    QAbstractButton* u_HelpButton = fun_BuildCardPage(this, u_Header, [this](QWidget* u_Central) {
        const PageMetrics u_Metrics = fun_PageMetrics();
        auto* u_Scroll = new QScrollArea(u_Central);
        u_Scroll->setWidgetResizable(true);
        u_Scroll->setFrameShape(QFrame::NoFrame);
        u_Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Without a vertical bar a card taller than the window still scrolls with the wheel, and
        // QScrollArea brings a field into view when Tab moves to it.
        u_Scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        u_Scroll->setStyleSheet(QStringLiteral("margin: 0px;"));
        // The card's fields are the tab stops; the scroll area around them would be one that
        // shows no focus.
        u_Scroll->setFocusPolicy(Qt::NoFocus);
        // The body gets no parent here because setWidget below makes the scroll area its owner.
        QWidget* u_Body = fun_CreateCardBody(nullptr, u_Metrics, met_BuildCard(u_Metrics));
        u_Body->setStyleSheet(QStringLiteral("background-color: #f0f2f5;"));
        u_Scroll->setWidget(u_Body);
        return u_Scroll;
    });
    // The cast gives null for a null button and for one that is no QPushButton; the header's
    // button then keeps its look.
    if (auto* u_Button = qobject_cast<QPushButton*>(u_HelpButton)) met_AdjustHelpButton(u_Button);

    // Comes last because showing the window runs showEvent, which reads the input fields built
    // above. An embedded page is not shown from here.
    if (!b_Embedded) fun_ShowMaximisedOnPrimaryScreen(this);
}

// Creates the card from top to bottom, fills the widget members that the other methods use, and
// connects the signals once all the widgets exist. It must have run before any method that touches
// the fields or error labels.
QWidget* LoginWindow::met_BuildCard(const PageMetrics& u_Metrics) {
    auto* u_Card = new QWidget();
    u_Card->setObjectName(QStringLiteral("loginCard"));
    u_Card->setStyleSheet(QStringLiteral("background-color: white;"));
    fun_ApplyCardWidths(u_Card, u_Metrics);
    auto* u_CardLayout = new QVBoxLayout(u_Card);
    // 80 % of the page's spacing, cut to a whole number and never below 8: a spacing of 16 gives
    // 12, one of 9 gives 7 and so becomes 8.
    const int i_Spacing = std::max(8, static_cast<int>(0.8 * u_Metrics.i_Spacing));
    // Above and below, the card uses 60 % of the side padding with the same floor: a padding of 24
    // gives 14, one of 12 gives 7 and so becomes 8.
    const int i_PadY = std::max(8, static_cast<int>(0.6 * u_Metrics.i_Padding));
    u_CardLayout->setSpacing(i_Spacing);
    u_CardLayout->setContentsMargins(u_Metrics.i_Padding, i_PadY, u_Metrics.i_Padding, i_PadY);

    auto* u_Welcome = new QLabel(QStringLiteral("Welcome!"), u_Card);
    u_Welcome->setObjectName(QStringLiteral("u_WelcomeLabel"));
    u_Welcome->setAlignment(Qt::AlignCenter);
    u_Welcome->setContentsMargins(0, 4, 0, 8);
    u_Welcome->setStyleSheet(QStringLiteral("background-color: transparent;"));
    u_CardLayout->addWidget(u_Welcome);

    auto* u_Logo = fun_CreateBodyLogo(u_Card, QStringLiteral("u_LogoLabel"),
                                      {QStringLiteral("quorvel_blue.png"), QStringLiteral("quorvel_logo.png"),
                                       QStringLiteral("logo.png"), QStringLiteral("quorvel.png")},
                                      u_Metrics.i_LogoSize);
    u_Logo->setStyleSheet(QStringLiteral("background-color: transparent;"));
    u_CardLayout->addWidget(u_Logo);

    // Decided once, when the card is built; the note is not added or removed later.
    if (!b_HasBoundUser) {
        auto* u_Note =
            new QLabel(QStringLiteral("Note: This device can only be linked to one user account."), u_Card);
        u_Note->setObjectName(QStringLiteral("singleUserWarning"));
        u_Note->setAlignment(Qt::AlignCenter);
        u_Note->setWordWrap(true);
        u_Note->setStyleSheet(
            QStringLiteral("font-size: 12px; color: #6f7682; background-color: transparent; margin-top: 4px; "
                           "margin-bottom: 8px; padding: 4px 12px; border-radius: 4px;"));
        u_CardLayout->addWidget(u_Note);
    }

    // The general message stands above both fields, while the two field messages each stand
    // directly under the field they concern.
    u_GeneralErrorLabel = errorLabel(QStringLiteral("u_GeneralErrorLabel"), u_Card);
    u_GeneralErrorLabel->setStyleSheet(QStringLiteral("background-color: #ffebee;"));
    u_CardLayout->addWidget(u_GeneralErrorLabel);

    const QString s_FieldLabelStyle =
        QStringLiteral("font-size: 14px; font-weight: 500; color: #1b3047; background-color: transparent;");
    const QString s_FieldErrorStyle = QStringLiteral(
        "margin: 0px; color: #d32f2f; font-size: 13px; padding: 8px; background-color: #ffebee;");

    auto* u_UsernameLabel = new QLabel(QStringLiteral("Username"), u_Card);
    u_UsernameLabel->setObjectName(QStringLiteral("u_UsernameLabel"));
    u_UsernameLabel->setStyleSheet(s_FieldLabelStyle);
    u_CardLayout->addWidget(u_UsernameLabel);

    u_UsernameInput = new QLineEdit(u_Card);
    u_UsernameInput->setObjectName(QStringLiteral("usernameInput"));
    u_UsernameInput->setPlaceholderText(QStringLiteral("Enter username"));
    u_UsernameInput->setStyleSheet(QStringLiteral("background-color: white; padding: 7px 12px;"));
    u_CardLayout->addWidget(u_UsernameInput);

    u_UsernameErrorLabel = errorLabel(QStringLiteral("u_UsernameErrorLabel"), u_Card);
    u_UsernameErrorLabel->setStyleSheet(s_FieldErrorStyle);
    u_CardLayout->addWidget(u_UsernameErrorLabel);

    auto* u_PasswordLabel = new QLabel(QStringLiteral("Password"), u_Card);
    u_PasswordLabel->setObjectName(QStringLiteral("u_PasswordLabel"));
    u_PasswordLabel->setStyleSheet(s_FieldLabelStyle);
    u_CardLayout->addWidget(u_PasswordLabel);

    // The field and its toggle are placed by hand so that the toggle sits over the field's right end.
    u_PasswordWrapper = new QWidget(u_Card);
    // The wrapper has no layout, so it reports no height of its own; this minimum reserves the
    // room for the 44 pixel field placed in eventFilter.
    u_PasswordWrapper->setMinimumHeight(48);
    u_PasswordWrapper->setStyleSheet(QStringLiteral("background-color: transparent;"));
    u_PasswordInput = new QLineEdit(u_PasswordWrapper);
    u_PasswordInput->setObjectName(QStringLiteral("passwordInput"));
    u_PasswordInput->setEchoMode(QLineEdit::Password);
    u_PasswordInput->setPlaceholderText(QStringLiteral("Enter password"));
    // The 40 pixels of right padding keep the typed text clear of the toggle, whose left edge lies
    // 36 pixels from the field's right end.
    u_PasswordInput->setStyleSheet(QStringLiteral("padding: 7px 40px 7px 12px; background-color: white;"));
    u_PasswordToggleBtn = new QToolButton(u_PasswordWrapper);
    u_PasswordToggleBtn->setObjectName(QStringLiteral("passwordToggleButton"));
    u_PasswordToggleBtn->setCursor(Qt::PointingHandCursor);
    u_PasswordToggleBtn->setFixedSize(28, 28);
    u_PasswordToggleBtn->setIconSize(QSize(20, 20));
    u_PasswordToggleBtn->setStyleSheet(QStringLiteral(
        "QToolButton { background: transparent; } QToolButton:hover { background: rgba(0, 0, 0, "
        "0.05); } QToolButton:pressed { background: rgba(0, 0, 0, 0.1); }"));
    // Stays hidden until met_OnPasswordTextChanged sees the first character.
    u_PasswordToggleBtn->hide();
    const auto u_Open = drawableIcon(fun_GetImagePath(QStringLiteral("eye_open.svg")));
    const auto u_Closed = drawableIcon(fun_GetImagePath(QStringLiteral("eye_closed.svg")));
    // Both images or neither: with a single one the toggle would switch between a picture and a
    // glyph. The two members stay empty otherwise, and met_TogglePasswordVisibility tests them to
    // choose between icon and glyph.
    if (u_Open && u_Closed) {
        u_EyeOpenIcon = u_Open;
        u_EyeClosedIcon = u_Closed;
        u_PasswordToggleBtn->setIcon(*u_EyeOpenIcon);
    } else {
        u_PasswordToggleBtn->setText(C_s_EyeGlyph);
    }
    // The wrapper's resize events are what place the field and the toggle. The filter is installed
    // after both exist, because eventFilter uses them without a null check.
    u_PasswordWrapper->installEventFilter(this);
    u_CardLayout->addWidget(u_PasswordWrapper);

    u_PasswordErrorLabel = errorLabel(QStringLiteral("u_PasswordErrorLabel"), u_Card);
    u_PasswordErrorLabel->setStyleSheet(s_FieldErrorStyle);
    u_CardLayout->addWidget(u_PasswordErrorLabel);

    auto* u_ButtonRow = new QHBoxLayout();
    u_ButtonRow->addStretch();
    u_LoginButton = new QPushButton(QStringLiteral("Log in"), u_Card);
    u_LoginButton->setObjectName(QStringLiteral("u_LoginButton"));
    u_LoginButton->setCursor(Qt::PointingHandCursor);
    u_LoginButton->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #4CAF50; } QPushButton:hover { background-color: #45a049; "
        "} QPushButton:pressed { background-color: #3d8b40; } QPushButton:disabled { "
        "background-color: #cccccc; }"));
    u_ButtonRow->addWidget(u_LoginButton);
    u_ButtonRow->addStretch();
    u_CardLayout->addLayout(u_ButtonRow);

    auto* u_RecoverRow = new QHBoxLayout();
    u_RecoverRow->setSpacing(6);
    // Two stretches on the left against one on the right put the question and its button right of
    // the centre.
    u_RecoverRow->addStretch();
    u_RecoverRow->addStretch();
    auto* u_Forgot = new QLabel(QStringLiteral("Forgot your password?"), u_Card);
    u_Forgot->setObjectName(QStringLiteral("u_ForgotLabel"));
    u_Forgot->setStyleSheet(QStringLiteral("color: #666; font-size: 13px; background-color: transparent;"));
    u_RecoverRow->addWidget(u_Forgot);
    auto* u_Recover = new QPushButton(QStringLiteral("Recover it here"), u_Card);
    u_Recover->setObjectName(QStringLiteral("u_RecoverButton"));
    u_Recover->setFlat(true);
    u_Recover->setCursor(Qt::PointingHandCursor);
    // Keeps the button out of the tab order, and a click on it leaves the focus in the field being
    // typed in.
    u_Recover->setFocusPolicy(Qt::NoFocus);
    u_Recover->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #4a8fc7; } QPushButton:hover { background-color: #3a7fb5; }"));
    u_RecoverRow->addWidget(u_Recover);
    u_RecoverRow->addStretch();
    u_CardLayout->addLayout(u_RecoverRow);
    // On a narrow screen the card cannot hold the question and the button side by side:
    // the question then wraps instead of being cut.
    u_Forgot->ensurePolished();
    // Both widgets are polished first so that their size hints already count the style sheet's
    // font and padding.
    u_Recover->ensurePolished();
    // The width both need on one line. For example, 150 for the question, 6 of spacing and 110 for
    // the button make 266.
    const int i_RowWidth =
        u_Forgot->sizeHint().width() + u_RecoverRow->spacing() + u_Recover->sizeHint().width();
    // The widest the card's inside can be: a maximum width of 300 with a padding of 24 leaves 252,
    // so the 266 of the example would not fit and the question wraps.
    const int i_Room = u_Metrics.i_CardMaxWidth - 2 * u_Metrics.i_Padding;
    if (i_RowWidth > i_Room) u_Forgot->setWordWrap(true);

    // The button and Enter in either field share one slot, so the checks in met_OnLoginClicked
    // hold for every way of starting an attempt.
    connect(u_LoginButton, &QPushButton::clicked, this, &LoginWindow::met_OnLoginClicked);
    connect(u_UsernameInput, &QLineEdit::returnPressed, this, &LoginWindow::met_OnLoginClicked);
    connect(u_PasswordInput, &QLineEdit::returnPressed, this, &LoginWindow::met_OnLoginClicked);
    connect(u_PasswordInput, &QLineEdit::textChanged, this, &LoginWindow::met_OnPasswordTextChanged);
    connect(u_PasswordToggleBtn, &QToolButton::clicked, this, &LoginWindow::met_TogglePasswordVisibility);
    connect(u_Recover, &QPushButton::clicked, this, &LoginWindow::met_OnRecoverClicked);
    return u_Card;
}

// Sizes the header's button to its text. The button is left out of the tab order, so that the
// keyboard stays with the card's fields.
void LoginWindow::met_AdjustHelpButton(QPushButton* u_Button) {
    try {
        u_Button->setCursor(Qt::PointingHandCursor);
        u_Button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        u_Button->setFixedHeight(36);
        u_Button->setFocusPolicy(Qt::NoFocus);
        // The widget's own sheet outranks the page's, so a minimum width set there cannot hold the
        // button wider than the width computed below.
        u_Button->setStyleSheet(QStringLiteral("min-width: 0px;"));
        // Measured after polish, so that the sheet's font is the one measured.
        u_Button->ensurePolished();
        const int i_TextWidth = QFontMetrics(u_Button->font()).horizontalAdvance(u_Button->text());
        // The text gets 34 pixels of room in all, and the button is at least 72 wide: a text of 50
        // gives 84, one of 30 gives 64 and so becomes 72.
        u_Button->setFixedWidth(std::max(72, i_TextWidth + 34));
    } catch (...) {
        // The button keeps its look from the header.
    }
}

// Chooses the starting field each time the window is shown. A control of this window that already
// has the focus keeps it; otherwise the user name field gets it when it is blank, and the password
// field when a name is there.
void LoginWindow::showEvent(QShowEvent* u_Event) {
    QMainWindow::showEvent(u_Event);
    if (QWidget* u_Focus = QApplication::focusWidget(); u_Focus && isAncestorOf(u_Focus)) return;
    QLineEdit* u_Field = u_UsernameInput->text().trimmed().isEmpty() ? u_UsernameInput : u_PasswordInput;
    // The fields are disabled while an attempt runs, and a window shown in that time leaves the
    // focus alone.
    if (u_Field->isEnabled()) u_Field->setFocus(Qt::OtherFocusReason);
}

// Does by hand what a layout would do for the wrapper's children, at each change of its size. The
// event is then passed on to the base class and not consumed.
bool LoginWindow::eventFilter(QObject* u_Watched, QEvent* u_Event) {
    if (u_Watched == u_PasswordWrapper && u_Event->type() == QEvent::Resize) {
        const int i_Width = u_PasswordWrapper->width();
        u_PasswordInput->setGeometry(0, 0, i_Width, 44);
        // For a wrapper 300 wide the toggle starts at 264 and ends at 292, which leaves 8 pixels
        // to the right edge.
        u_PasswordToggleBtn->setGeometry(i_Width - 36, 10, 28, 28);
    }
    return QMainWindow::eventFilter(u_Watched, u_Event);
}

// Shows one message in the label the table names, with the general label as the default. It does
// not touch the other labels, so a caller that wants a single message on screen calls
// met_HideAllErrors first.
void LoginWindow::met_ShowProperError(const QString& s_Text) {
    const LoginErrorText u_Shown = fun_LoginErrorText(s_Text);
    QLabel* u_Label = u_GeneralErrorLabel;
    if (u_Shown.e_Label == LoginErrorLabel::Username) u_Label = u_UsernameErrorLabel;
    if (u_Shown.e_Label == LoginErrorLabel::Password) u_Label = u_PasswordErrorLabel;
    u_Label->setText(u_Shown.s_Text);
    u_Label->show();
}

void LoginWindow::met_HideAllErrors() {
    for (QLabel* u_Label : {u_GeneralErrorLabel, u_UsernameErrorLabel, u_PasswordErrorLabel}) {
        u_Label->hide();
        u_Label->clear();
    }
}

// Covers the two inputs and the login button. Help, password recovery and the visibility toggle
// stay usable during an attempt.
void LoginWindow::met_SetUiEnabled(bool b_Enabled) {
    u_UsernameInput->setEnabled(b_Enabled);
    u_PasswordInput->setEnabled(b_Enabled);
    u_LoginButton->setEnabled(b_Enabled);
}

// Checks the input, remembers the focus, locks the form and starts the thread. The work goes on in
// met_OnAuthFinished, which undoes the lock whatever the result.
void LoginWindow::met_OnLoginClicked() {
    // One attempt at a time: the form is disabled while one runs, and a direct call waits its turn too.
    if (u_AuthThread && u_AuthThread->isRunning()) return;
    const QString s_Username = u_UsernameInput->text().trimmed();
    // Not trimmed, unlike the user name: spaces at either end may belong to the password.
    const QString s_Password = u_PasswordInput->text();
    // Runs before the check for empty fields, so that a message from the last attempt does not
    // stand beside the new one.
    met_HideAllErrors();
    if (s_Username.isEmpty() || s_Password.isEmpty()) {
        met_ShowProperError(C_s_FillAllFields);
        return;
    }
    // The window's own focus child, not the application's focus widget: without a window manager
    // the window may never have been made active, and the application's is then none. The fields
    // are disabled next, which hands that child on to the next tab stop, where the typing after
    // a failed attempt would go.
    QWidget* u_Focus = window()->focusWidget();
    // A focus outside this page, such as in another part of the window that embeds it, is not
    // remembered, and a failed attempt then leaves the focus where it is.
    u_FocusBeforeAttempt = u_Focus && isAncestorOf(u_Focus) ? u_Focus : nullptr;
    met_SetUiEnabled(false);
    u_LoginButton->setText(QStringLiteral("Authenticating"));

    auto* u_Thread = new AuthThread(u_AuthService, s_Username, s_Password);
    // The queued connection runs the slot from this window's event loop, as widgets may be touched
    // only in the GUI thread. It is made before the thread starts so that even an immediate result
    // is not missed.
    connect(u_Thread, &AuthThread::C_u_Finished, this, &LoginWindow::met_OnAuthFinished,
            Qt::QueuedConnection);
    // Stored before the start, so that the check at the top of this method sees the running
    // thread.
    u_AuthThread = u_Thread;
    u_Thread->start();
}

// Takes a failed attempt back to the form, or a successful one through the binding of the user
// name and the folder check to the next page. The form is enabled first because a disabled field
// could not take the focus back.
void LoginWindow::met_OnAuthFinished(const LoginResult& u_Result) {
    met_SetUiEnabled(true);
    u_LoginButton->setText(QStringLiteral("Log in"));

    if (!u_Result.success) {
        // A missing error and an empty one are treated alike. The substitute text has no row in
        // the table and so appears unchanged in the general label.
        QString s_Error = u_Result.error.value_or(QString());
        if (s_Error.isEmpty()) s_Error = QStringLiteral("Unknown authentication error");
        met_ShowProperError(s_Error);
        if (u_FocusBeforeAttempt && u_FocusBeforeAttempt->isEnabled())
            u_FocusBeforeAttempt->setFocus(Qt::OtherFocusReason);
        return;
    }

    // Read anew instead of relying on b_HasBoundUser, which dates from the building of the page. A
    // read that throws leaves this empty and takes the same path as no bound name.
    std::optional<QString> s_Bound;
    try {
        s_Bound = u_AuthService->u_Settings.u_Repo.met_GetUsername();
    } catch (const std::exception& e) {
        fun_Print(
            QStringLiteral("Error reading username from database: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!s_Bound) {
        // The name is stored after the user accepts the dialog. Any other answer ends here, with
        // nothing stored and the form ready for another attempt.
        if (fun_ExecModal<FirstLoginDialog>(this) != QDialog::Accepted) return;
        u_AuthService->met_StoreUsername(u_UsernameInput->text().trimmed());
    }

    const auto s_Folder = u_AuthService->met_GetFolderPath();
    // No stored path and an empty one both mean that a folder has still to be chosen.
    const bool b_FolderMissing = !s_Folder || s_Folder->isEmpty();
    // The password has done its work; the page leaves the screen from here on.
    u_PasswordInput->clear();

    // With a navigator this window opens nothing itself; the code below is the path for a window
    // that stands alone.
    if (u_Navigator) {
        if (b_FolderMissing)
            u_Navigator->met_ShowSelectFolder(u_AuthService);
        else
            u_Navigator->met_ShowMain(u_AuthService, true, true);
        return;
    }

    // Hidden, not destroyed: the slot for the folder selection and the delayed reconciliation both
    // still run on this object.
    hide();
    if (b_FolderMissing) {
        auto* u_Folder = new SelectFolderWindow(this, u_AuthService, nullptr, false);
        u_FolderDialog = u_Folder;
        // Connected before the folder window is shown, so that its result always finds the slot.
        connect(u_Folder, &SelectFolderWindow::finished, this, &LoginWindow::met_OnFolderSelectionFinished);
        u_Folder->show();
    } else {
        met_OpenLegacyMainWindow();
    }
}

void LoginWindow::met_OnFolderSelectionFinished(const QString& s_FolderPath) {
    // An empty path means that no folder was chosen, and the main window is not opened.
    if (s_FolderPath.isEmpty()) return;
    met_OpenLegacyMainWindow();
}

void LoginWindow::met_OpenLegacyMainWindow() {
    u_MainWindow = new MainWindow(u_AuthService, true);
    u_MainWindow->show();
    QPointer<LoginWindow> u_Self(this);
    // Half a second lets the event loop show the main window before the reconciliation begins. The
    // timer belongs to this window, so the reconciliation does not start if this window is
    // destroyed first.
    QTimer::singleShot(500, this, [u_Self] {
        if (u_Self) u_Self->met_RunPostLoginReconciliationSafely();
    });
}

void LoginWindow::met_RunPostLoginReconciliationSafely() {
    // The main window may have gone during the delay, and it is passed on by reference below, so
    // it has to exist.
    if (!met_IsQtObjectAlive(u_MainWindow.data())) return;
    try {
        fun_StartPostLoginReconciliation(*u_AuthService, *u_MainWindow);
    } catch (const std::exception& e) {
        // A failure is written to the console and the user keeps the main window that is already
        // open.
        fun_Print(QStringLiteral("Post-login reconciliation failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

void LoginWindow::met_TogglePasswordVisibility() {
    // The state before the switch. It also picks the new picture: a masked password becomes
    // readable and the toggle then shows the closed eye.
    const bool b_Masked = u_PasswordInput->echoMode() == QLineEdit::Password;
    u_PasswordInput->setEchoMode(b_Masked ? QLineEdit::Normal : QLineEdit::Password);
    if (u_EyeOpenIcon && u_EyeClosedIcon)
        u_PasswordToggleBtn->setIcon(b_Masked ? *u_EyeClosedIcon : *u_EyeOpenIcon);
    else
        u_PasswordToggleBtn->setText(b_Masked ? C_s_HiddenGlyph : C_s_EyeGlyph);
    // Typing goes on in the field, however the toggle was pressed.
    u_PasswordInput->setFocus();
}

// Also runs when the code itself changes the text, so clearing the field after a login hides the
// toggle too.
void LoginWindow::met_OnPasswordTextChanged(const QString& s_Text) {
    u_PasswordToggleBtn->setVisible(!s_Text.isEmpty());
}

void LoginWindow::met_ShowHelpDialog() {
    fun_ExecModal<HelpDialog>(this);
}

void LoginWindow::met_ShowWarning(const QString& s_Text) {
    fun_ExecWarning(this, QStringLiteral("Error"), s_Text);
}

// Builds the reset page's address from the stored server address and opens it in the desktop's
// browser. Each failure along the way ends in a warning, and the login form stays as it was.
void LoginWindow::met_OnRecoverClicked() {
    try {
        const auto s_Hosting = u_AuthService->u_Settings.met_GetHostingUrl();
        if (!s_Hosting || s_Hosting->isEmpty()) {
            met_ShowWarning(QStringLiteral("Server URL not configured. Cannot open password reset page."));
            return;
        }
        // A copy, whose closing slashes are all removed so that exactly one separates it from the
        // path: a base ending in "/app//" ends in "/app/password-reset".
        QString s_Base = *s_Hosting;
        while (s_Base.endsWith(QLatin1Char('/'))) s_Base.chop(1);
        // The address comes from the database: only a web address is handed to the desktop.
        const QUrl u_Url(s_Base + QStringLiteral("/password-reset"), QUrl::StrictMode);
        const QString s_Scheme = u_Url.scheme().toLower();
        // A valid parse is not enough: an address stored without its scheme, a file address or one
        // without a host is refused here as well.
        if (!u_Url.isValid() || (s_Scheme != QLatin1String("http") && s_Scheme != QLatin1String("https")) ||
            u_Url.host().isEmpty()) {
            met_ShowWarning(QStringLiteral("Could not open password reset page: unsupported URL"));
            return;
        }
        // False means that the desktop could not hand the address to a browser; true says nothing
        // about whether the page loads.
        if (!QDesktopServices::openUrl(u_Url))
            met_ShowWarning(
                QStringLiteral("Could not open password reset page: no web browser could be started"));
    } catch (const std::exception& e) {
        met_ShowWarning(QStringLiteral("Could not open password reset page: ") + QString::fromUtf8(e.what()));
    }
}
