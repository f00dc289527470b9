/*
 * Lets the user type or pick the folder to back up, and stores it once it has passed the checks
 * and been confirmed. Confirm and the Enter key both lead to met_OnOkClicked, which makes the path
 * absolute, checks it, asks, and only then hands it to the session service. From there the way
 * splits: with a navigator the shell takes over, without one the page emits finished and closes
 * itself. Logging out follows the same split.
 */
#include "ui/qt/select_folder_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "services/auth.h"
#include "ui/qt/card_page.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/keyboard_helpers.h"
#include "ui/qt/login_window.h"
#include "ui/qt/page_modal.h"
#include "ui/qt/page_navigator.h"
#include "ui/qt/templates.h"
#include "ui/resources.h"
#include "utils/console.h"

namespace {

const QString C_s_ProbeName = QStringLiteral(".quorvel_test");

}  // namespace

QString fun_AbsoluteFolderPath(const QString& s_Path) {
    // Resolves dots and doubled separators without needing the path to exist: with /home/u as
    // working folder, "docs/../pics/" becomes "/home/u/pics".
    return QDir::cleanPath(QFileInfo(s_Path).absoluteFilePath());
}

bool fun_ProbeFolderWritable(const QString& s_Folder) {
    const QString s_Probe = QDir(s_Folder).filePath(C_s_ProbeName);
    // A link of that name would have its target overwritten: count it as not writable.
    if (QFileInfo(s_Probe).isSymLink()) return false;
    QFile u_File(s_Probe);
    if (!u_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // A short write, a failed flush or an error reported only at close all fail the probe.
    const bool b_Written = u_File.write("test", 4) == 4 && u_File.flush();
    u_File.close();
    const bool b_Closed = u_File.error() == QFileDevice::NoError;
    // Removal is tried even after a failed write, so that no probe stays behind; a folder that
    // lets files be created but not deleted fails as well.
    const bool b_Removed = u_File.remove();
    return b_Written && b_Closed && b_Removed;
}

// The order matters: the probe writes to the disk, so it runs only on a path known to be an
// existing folder. The answer goes to the error label unchanged.
std::optional<QString> fun_CheckSyncFolder(const QString& s_AbsolutePath) {
    const QFileInfo u_Info(s_AbsolutePath);
    if (!u_Info.exists()) return QStringLiteral("The specified folder does not exist");
    if (!u_Info.isDir()) return QStringLiteral("The specified path is not a folder");
    if (!fun_ProbeFolderWritable(s_AbsolutePath))
        return QStringLiteral("You don't have permission to write to this folder");
    return std::nullopt;
}

// The navigator is a plain pointer that the page does not own, so it must outlive the page. It may
// be null, which selects the stand-alone flow.
SelectFolderWindow::SelectFolderWindow(QWidget* parent, std::shared_ptr<AuthService> service,
                                       PageNavigator* u_Navigator, bool b_Embedded)
    : QMainWindow(parent),
      u_AuthService(std::move(service)),
      u_Navigator(u_Navigator),
      b_Embedded(b_Embedded) {
    setWindowTitle(QStringLiteral("Quorvel - Select Folder"));
    setMinimumSize(fun_GetSafeMinimumSize(600, 680));
    met_BuildPage();
}

SelectFolderWindow::~SelectFolderWindow() = default;

void SelectFolderWindow::met_BuildPage() {
    fun_ApplyWindowIcon(this);
    fun_ApplyPageStylesheet(this, QStringLiteral("select_folder_window.qss"));
    fun_InstallKeyboardHelpers();

    CardPageHeader u_Header;
    u_Header.s_Title = QStringLiteral("Select Folder");
    u_Header.s_Variant = QStringLiteral("select");
    u_Header.s_ObjectName = QStringLiteral("header");
    u_Header.i_SideWidth = 120;
    u_Header.s_ButtonText = QStringLiteral("Log out");
    u_Header.s_ButtonName = QStringLiteral("logoutButton");
    u_Header.i_ButtonWidth = 92;
    u_Header.f_OnClick = [this] { met_OnLogoutClicked(); };
    // The body callback runs met_BuildCard, which sets the input, label and button members. They
    // are null until then, so the connections below have to come after this call.
    QAbstractButton* u_Logout = fun_BuildCardPage(this, u_Header, [this](QWidget* u_Central) {
        const PageMetrics u_Metrics = fun_PageMetrics();
        QWidget* u_Content = fun_CreateCardBody(u_Central, u_Metrics, met_BuildCard(u_Metrics));
        u_Content->setObjectName(QStringLiteral("syncContent"));
        return u_Content;
    });
    if (u_Logout) {
        // Keeps the logout button out of the Tab order and stops a click from taking the focus off
        // the path field.
        u_Logout->setFocusPolicy(Qt::NoFocus);
        u_Logout->setFixedHeight(36);
    }

    connect(u_ConfirmButton, &QPushButton::clicked, this, &SelectFolderWindow::met_OnOkClicked);
    connect(u_FolderInput, &QLineEdit::returnPressed, this, &SelectFolderWindow::met_OnOkClicked);
    connect(u_ExploreButton, &QPushButton::clicked, this, &SelectFolderWindow::met_OnExploreClicked);

    // An embedded page leaves its size and place to the shell.
    if (!b_Embedded) fun_ShowMaximisedOnPrimaryScreen(this);
}

QWidget* SelectFolderWindow::met_BuildCard(const PageMetrics& u_Metrics) {
    auto* u_Card = new QWidget();
    u_Card->setObjectName(QStringLiteral("loginCard"));
    fun_ApplyCardWidths(u_Card, u_Metrics);
    auto* u_CardLayout = new QVBoxLayout(u_Card);
    u_CardLayout->setSpacing(u_Metrics.i_Spacing);
    u_CardLayout->setContentsMargins(u_Metrics.i_Padding, u_Metrics.i_Padding, u_Metrics.i_Padding,
                                     u_Metrics.i_Padding);

    auto* u_Welcome = new QLabel(QStringLiteral("Welcome!"), u_Card);
    u_Welcome->setObjectName(QStringLiteral("welcomeTitle"));
    u_Welcome->setAlignment(Qt::AlignCenter);
    u_CardLayout->addWidget(u_Welcome);

    u_CardLayout->addWidget(fun_CreateBodyLogo(u_Card, QStringLiteral("bodyLogo"),
                                               {QStringLiteral("quorvel_blue.png")}, u_Metrics.i_LogoSize));

    auto* u_Instruction = new QLabel(
        QStringLiteral(
            "Please enter the path of the folder you want\nto back up to start the synchronization:"),
        u_Card);
    u_Instruction->setObjectName(QStringLiteral("instructionText"));
    u_Instruction->setAlignment(Qt::AlignCenter);
    u_Instruction->setWordWrap(true);
    u_CardLayout->addWidget(u_Instruction);

    auto* u_PathLabel = new QLabel(QStringLiteral("Folder Path"), u_Card);
    u_PathLabel->setObjectName(QStringLiteral("pathLabel"));
    u_CardLayout->addWidget(u_PathLabel);

    u_FolderInput = new QLineEdit(u_Card);
    u_FolderInput->setObjectName(QStringLiteral("pathInput"));
    u_FolderInput->setPlaceholderText(QStringLiteral("Example: C:/Documents/MyFolder"));
    u_CardLayout->addWidget(u_FolderInput);

    u_ErrorLabel = new QLabel(u_Card);
    u_ErrorLabel->setObjectName(QStringLiteral("u_FolderErrorLabel"));
    u_ErrorLabel->setTextFormat(Qt::PlainText);
    u_ErrorLabel->setWordWrap(true);
    u_ErrorLabel->setMinimumHeight(40);
    // A hidden label takes no room in the layout, so the card grows only when met_ShowError shows
    // it.
    u_ErrorLabel->hide();
    u_CardLayout->addWidget(u_ErrorLabel);

    u_CardLayout->addSpacing(15);

    auto* u_ButtonRow = new QHBoxLayout();
    u_ButtonRow->setSpacing(15);
    u_ExploreButton = new QPushButton(QStringLiteral("Explore"), u_Card);
    u_ExploreButton->setObjectName(QStringLiteral("exploreButton"));
    u_ConfirmButton = new QPushButton(QStringLiteral("Confirm"), u_Card);
    u_ConfirmButton->setObjectName(QStringLiteral("confirmButton"));
    u_ButtonRow->addWidget(u_ExploreButton);
    u_ButtonRow->addWidget(u_ConfirmButton);
    u_CardLayout->addLayout(u_ButtonRow);

    return u_Card;
}

void SelectFolderWindow::met_ShowError(const QString& s_Text) {
    u_ErrorLabel->setText(s_Text);
    u_ErrorLabel->show();
}

void SelectFolderWindow::met_OnExploreClicked() {
    const QString s_Typed = u_FolderInput->text().trimmed();
    const QString s_Start = s_Typed.isEmpty() ? QDir::homePath() : s_Typed;
    // Through the page's modal helper, as every dialog of the page: a page that goes while the
    // chooser is open is not touched afterwards.
    auto* u_Chooser = new QFileDialog(this, QStringLiteral("Select folder"), s_Start);
    u_Chooser->setFileMode(QFileDialog::Directory);
    u_Chooser->setOption(QFileDialog::ShowDirsOnly, true);
    QPointer<QFileDialog> u_Guard(u_Chooser);
    // A page deleted during the loop answers Rejected, so this return comes before any member is
    // used. On Accepted the chooser is only queued for deletion, and its selection can still be
    // read below.
    if (fun_RunPageModal(this, u_Chooser) != QDialog::Accepted || !u_Guard) return;
    const QStringList a_Picked = u_Guard->selectedFiles();
    const QString s_Picked = a_Picked.isEmpty() ? QString() : a_Picked.first();
    if (s_Picked.isEmpty()) return;
    u_FolderInput->setText(s_Picked);
    // The old message was about the path just replaced.
    u_ErrorLabel->hide();
}

void SelectFolderWindow::met_OnOkClicked() {
    const QString s_Typed = u_FolderInput->text().trimmed();
    u_ErrorLabel->hide();
    if (s_Typed.isEmpty()) {
        met_ShowError(QStringLiteral("Please enter a folder path"));
        return;
    }
    // Stored absolute, so that a later start with another working folder finds the same root.
    const QString s_Folder = fun_AbsoluteFolderPath(s_Typed);
    if (const auto s_Problem = fun_CheckSyncFolder(s_Folder)) {
        met_ShowError(*s_Problem);
        return;
    }
    // Asked after the checks and before the store, so a refusal leaves the session's folder as it
    // was. Rejected also covers a page that went away meanwhile, hence the return without touching
    // a member.
    if (fun_ExecModal<SelectFolderConfirmationDialog>(this) != QDialog::Accepted) return;
    // A missing service counts as a failed store and shows the same message.
    if (!u_AuthService || !u_AuthService->met_SetFolderPath(s_Folder)) {
        met_ShowError(QStringLiteral("Failed to set folder path. Please try a different location"));
        return;
    }
    // In the shell flow _selected_folder stays empty, finished is not emitted and the page does
    // not close itself: the navigator decides what comes next.
    if (u_Navigator) {
        u_Navigator->met_OnFolderSelected(s_Folder);
        return;
    }
    // Must be set before close(), because closeEvent quits the application when a stand-alone page
    // has no selection.
    _selected_folder = s_Folder;
    // An exception from a directly connected slot is printed and the page still closes, as the
    // folder is already stored.
    try {
        emit finished(s_Folder);
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error after folder selection: %1").arg(QString::fromUtf8(e.what())));
    }
    close();
}

void SelectFolderWindow::met_OnLogoutClicked() {
    if (fun_ExecModal<LogoutDialog>(this) != QDialog::Accepted) return;
    met_FinishLogout();
}

// Asks nothing itself, the confirmation being met_OnLogoutClicked's part. The service logs out
// before any login page appears.
void SelectFolderWindow::met_FinishLogout() {
    if (u_AuthService) u_AuthService->met_Logout();
    if (u_Navigator) {
        // The reset drops the session's pages, possibly this one too, so nothing of the page is
        // used after the call.
        u_Navigator->met_ShowLogin(std::nullopt, true);
        return;
    }
    // Hidden, not closed: a close without a selection would reach closeEvent and quit the
    // application before the login window could be used.
    hide();
    auto* u_Login = new LoginWindow();
    u_Login->show();
}

void SelectFolderWindow::closeEvent(QCloseEvent* u_Event) {
    // Only a stand-alone page that ends without a folder takes the application down; an embedded
    // one just closes.
    if (!b_Embedded && (!_selected_folder || _selected_folder->isEmpty())) {
        fun_Print(QStringLiteral("closing with no selection"));
        QCoreApplication::quit();
    }
    u_Event->accept();
}
