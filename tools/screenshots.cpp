// quorvel-screenshots <folder>: renders every page and dialog of the desktop program in
// a fixed state with sample data (a signed-in session on an in-process dev server) to
// PNG files in the folder, so the whole program can be looked at at once.

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "core/files_changed_signal.h"
#include "main/startup.h"
#include "screenshots_main_page.h"
#include "services/auth.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/app_shell_window.h"
#include "ui/qt/dialogs.h"
#include "ui/qt/login_window.h"
#include "ui/qt/main_window.h"
#include "ui/qt/page_modal.h"
#include "ui/qt/select_folder_window.h"
#include "ui/qt/templates.h"

namespace {

QString s_OutDir;
int i_Failures = 0;

void fun_Save(const QString& s_Name, const QImage& u_Image) {
    const QString s_Path = QDir(s_OutDir).filePath(s_Name + QStringLiteral(".png"));
    if (u_Image.isNull() || !u_Image.save(s_Path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(s_Path));
        ++i_Failures;
        return;
    }
    std::printf("%s\n", qPrintable(s_Path));
}

void fun_Settle(int i_Ms = 400) {
    QTest::qWait(i_Ms);
}

void fun_SaveWidget(const QString& s_Name, QWidget* u_Widget) {
    fun_Settle();
    fun_Save(s_Name, u_Widget->grab().toImage());
}

// A dialog over a calm backdrop, so its transparent margin and shadow show as on a desktop.
void fun_SaveDialog(const QString& s_Name, QDialog* u_Dialog) {
    u_Dialog->show();
    fun_Settle();
    const QImage u_Dialog_Image = u_Dialog->grab().toImage();
    const qreal d_Ratio = u_Dialog_Image.devicePixelRatio();
    QImage u_Canvas(u_Dialog_Image.size() + QSize(48, 48) * d_Ratio, QImage::Format_ARGB32);
    u_Canvas.setDevicePixelRatio(d_Ratio);
    u_Canvas.fill(QColor(0xd5, 0xdb, 0xe3));
    {
        QPainter u_Painter(&u_Canvas);
        u_Painter.drawImage(QPointF(24, 24), u_Dialog_Image);
    }
    fun_Save(s_Name, u_Canvas);
    u_Dialog->done(QDialog::Rejected);
}

void fun_WriteSampleData(const QString& s_Db, const QString& s_Folder,
                         fake_quorvel::FakeQuorvelServer& u_Server) {
    struct Sample {
        const char* s_Name;
        const char* s_Folder;
        const char* s_Modified;
        int i_Size;
        bool b_Paused;
    };
    const Sample a_Samples[] = {
        {"Quarterly report Q1 2026.pdf", "", "2026-03-27 09:12:44", 482133, false},
        {"Budget 2026.xlsx", "", "2026-03-26 17:40:02", 91520, false},
        {"Meeting notes.md", "", "2026-03-25 11:03:19", 4210, true},
        {"deploy.sh", "", "2026-03-20 08:45:00", 1290, false},
        {"Beach.jpg", "Photos", "2026-03-22 19:21:07", 3481920, false},
        {"Family.png", "Photos/2025", "2025-12-24 21:10:55", 2219008, false},
        {"Contract signed.docx", "Documents", "2026-03-18 10:00:00", 58211, false},
        {"Invoice 10.pdf", "Documents/Invoices", "2026-03-02 09:00:00", 120400, false},
        {"Invoice 9.pdf", "Documents/Invoices", "2026-02-02 09:00:00", 118022, false},
    };
    FileMetadataRepository u_Files(s_Db);
    FileLogsRepository u_Logs(s_Db);
    test_support::FixedClock u_Clock(test_support::FixedClock::met_Local(2026, 3, 27, 14, 30, 45));
    int i_Minute = 0;
    for (const Sample& u_Sample : a_Samples) {
        const QString s_Relative = QString::fromUtf8(u_Sample.s_Folder);
        const QString s_Name = QString::fromUtf8(u_Sample.s_Name);
        const QByteArray a_Content(u_Sample.i_Size % 4096 + 16, 'q');
        test_support::fun_WriteFile(
            QDir(s_Folder).filePath(s_Relative.isEmpty() ? s_Name : s_Relative + "/" + s_Name), a_Content);
        const std::int64_t i_ServerId = u_Server.met_AddFile(
            "demo", u_Sample.s_Name, u_Sample.s_Folder, std::string(a_Content.constData(), a_Content.size()));
        // The record carries the server's hash, so the poller's first pass finds nothing to bring down.
        const auto u_OnServer = u_Server.met_GetFileById(i_ServerId);
        const QString s_Hash = u_OnServer ? QString::fromStdString(u_OnServer->s_Hash) : QString();
        const long long i_Id = u_Files.met_InsertWithServerFileId(
            s_Name, s_Hash, QStringLiteral("file"), s_Relative, u_Sample.i_Size,
            QString::fromUtf8(u_Sample.s_Modified), 0, i_ServerId);
        if (u_Sample.b_Paused) u_Files.met_SetPauseExpiration(i_Id, QStringLiteral("2026-03-27 16:30:00"));
        u_Clock.met_Advance(std::chrono::minutes(++i_Minute));
        u_Logs.met_Insert(i_Id, QStringLiteral("Synchronized"),
                          QStringLiteral("File synchronized successfully"));
    }
    // On disk and on the server like the others: a record without its file would have the
    // session's engine write a row of its own, dated by the real clock, during the capture.
    const QByteArray a_Roadmap(730112 % 4096 + 16, 'r');
    test_support::fun_WriteFile(QDir(s_Folder).filePath(QStringLiteral("Roadmap.pptx")), a_Roadmap);
    const std::int64_t i_RoadmapId = u_Server.met_AddFile(
        "demo", "Roadmap.pptx", "", std::string(a_Roadmap.constData(), a_Roadmap.size()));
    const auto u_Roadmap = u_Server.met_GetFileById(i_RoadmapId);
    const long long i_Renamed = u_Files.met_InsertWithServerFileId(
        QStringLiteral("Roadmap.pptx"), u_Roadmap ? QString::fromStdString(u_Roadmap->s_Hash) : QString(),
        QStringLiteral("file"), QString(), 730112, QStringLiteral("2026-03-27 12:00:00"), 0, i_RoadmapId);
    u_Logs.met_Insert(i_Renamed, QStringLiteral("Synchronized"),
                      QStringLiteral("Rename synchronized successfully: Roadmap draft.pptx -> Roadmap.pptx"));
    u_Logs.met_Insert(i_Renamed, QStringLiteral("Restored"), QStringLiteral("Downloaded from server"));
    u_Logs.met_Insert(i_Renamed, QStringLiteral("SyncError"),
                      QStringLiteral("File too large for your storage quota"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // A home of its own, so the sample database never meets the user's.
    QTemporaryDir u_Home;
    qputenv("HOME", u_Home.path().toUtf8());
    qunsetenv("APPDATA");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    fun_PrepareQt();
    QApplication u_App(argc, argv);
    s_OutDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(s_OutDir);

    fake_quorvel::FakeQuorvelServer u_Server;
    u_Server.met_Start();
    u_Server.met_AddAccount("demo", "demo");
    test_support::TempHome u_TempHome;  // the path rule's home for this run
    const QString s_Db = u_TempHome.met_CreateDatabase();
    // A folder of a fixed name, since the page shows its path: the pictures are the same on every run.
    // It stays after the run (the engine may still use it at the quick exit) and goes at the next one.
    const QString s_SampleRoot = QDir(QDir::tempPath()).filePath(QStringLiteral("quorvel-screenshots"));
    QDir(s_SampleRoot).removeRecursively();
    const QString s_Folder = QDir(s_SampleRoot).filePath(QStringLiteral("Backup"));
    QDir().mkpath(s_Folder);
    test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()), s_Folder);
    fun_WriteSampleData(s_Db, s_Folder, u_Server);

    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
    auto u_Session = std::make_shared<AuthService>(u_Options);
    if (!u_Session->met_Authenticate(QStringLiteral("demo"), QStringLiteral("demo")).success) {
        std::fprintf(stderr, "could not sign in to the sample server\n");
        return 1;
    }

    // The shell in a usual laptop window; the reconciliation is left out to keep the state fixed.
    AppShellWindow u_Shell([](AuthService&, MainWindow&) {});
    u_Shell.setWindowState(Qt::WindowNoState);
    u_Shell.setMinimumSize(0, 0);
    u_Shell.resize(1280, 800);
    u_Shell.show();
    fun_SaveWidget(QStringLiteral("01-login"), &u_Shell);
    // A failed attempt, typed and clicked as a user would: the message under its field.
    if (LoginWindow* u_Login = u_Shell.u_LoginPage) {
        QTest::keyClicks(u_Login->findChild<QLineEdit*>(QStringLiteral("usernameInput")),
                         QStringLiteral("demo"));
        QTest::keyClicks(u_Login->findChild<QLineEdit*>(QStringLiteral("passwordInput")),
                         QStringLiteral("wrong"));
        QTest::mouseClick(u_Login->findChild<QPushButton*>(QStringLiteral("u_LoginButton")), Qt::LeftButton);
        (void)QTest::qWaitFor([u_Login] { return !u_Login->met_AuthThread(); }, 15000);
        fun_SaveWidget(QStringLiteral("01b-login-error"), &u_Shell);
        // The message the page shows after the server ended a session.
        u_Shell.met_ShowLogin(QStringLiteral("Your session was displaced by another device"), true);
        fun_SaveWidget(QStringLiteral("01c-login-session-ended"), &u_Shell);
    }
    if (LoginWindow* u_Login = u_Shell.u_LoginPage) {
        // From the keyboard: the password typed, then Tab to its visibility toggle.
        u_Shell.activateWindow();
        (void)QTest::qWaitForWindowActive(&u_Shell);
        auto* u_Password = u_Login->findChild<QLineEdit*>(QStringLiteral("passwordInput"));
        u_Password->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(u_Password, QStringLiteral("secret"));
        QTest::keyClick(u_Password, Qt::Key_Tab);
        fun_SaveWidget(QStringLiteral("01d-login-keyboard-on-toggle"), &u_Shell);
        u_Password->clear();
        // "Recover it here" on a machine without a web browser, over the page whose sheet makes
        // its own buttons' text white.
        std::unique_ptr<QMessageBox> u_Box(fun_MakeWarningBox(
            u_Login, QStringLiteral("Error"),
            QStringLiteral("Could not open password reset page: no web browser could be started")));
        fun_SaveDialog(QStringLiteral("17-message-box-error"), u_Box.get());
    }
    u_Shell.met_ShowSelectFolder(u_Session);
    fun_SaveWidget(QStringLiteral("02-select-folder"), &u_Shell);
    if (SelectFolderWindow* u_Choice = u_Shell.u_SelectFolderPage) {
        auto* u_Path = u_Choice->findChild<QLineEdit*>(QStringLiteral("pathInput"));
        QTest::keyClicks(u_Path, QStringLiteral("/home/demo/Documents/Missing folder"));
        QTest::mouseClick(u_Choice->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
        fun_SaveWidget(QStringLiteral("02b-select-folder-error"), &u_Shell);
        u_Path->clear();
    }
    u_Shell.met_ShowMain(u_Session, false, false);
    fun_Settle(1500);
    fun_SaveWidget(QStringLiteral("03-main"), &u_Shell);
    if (MainWindow* u_Main = u_Shell.u_MainPage) {
        fun_ShootMainPage(u_Main, &u_Shell, {fun_SaveWidget, fun_SaveDialog, fun_Save});
    }
    u_Shell.met_ShowSyncLog();
    fun_Settle(800);
    fun_SaveWidget(QStringLiteral("04-sync-log"), &u_Shell);
    // The keyboard in the table, as the page change left it, two rows down.
    u_Shell.activateWindow();
    (void)QTest::qWaitForWindowActive(&u_Shell);
    if (QWidget* u_Table = QApplication::focusWidget()) {
        QTest::keyClick(u_Table, Qt::Key_Down);
        QTest::keyClick(u_Table, Qt::Key_Down);
        fun_SaveWidget(QStringLiteral("04a-sync-log-keyboard"), &u_Shell);
    }
    // Back with a click on the sidebar, as the way there was: the entry clicked then looks as
    // the other unselected one, and the keyboard is in the list.
    for (auto* u_Button : u_Shell.u_SyncLogPage->findChildren<QPushButton*>()) {
        if (u_Button->text() == QStringLiteral("Backed up files"))
            QTest::mouseClick(u_Button, Qt::LeftButton);
    }
    fun_SaveWidget(QStringLiteral("04b-main-after-the-log"), &u_Shell);
    u_Shell.met_ShowSyncLog();
    fun_Settle(400);
    // The log page's activity panel at work: a change signal, as the folder watcher sends one,
    // seen at the page's next once-a-second poll.
    if (MainWindow* u_Main = u_Shell.u_MainPage) {
        if (const auto u_Hub = u_Main->met_GetFilesChangedSignal()) emit u_Hub->filesChanged();
    }
    fun_Settle(700);
    fun_SaveWidget(QStringLiteral("04-sync-log-busy"), &u_Shell);
    u_Shell.met_ShowMainPage();

    // The chrome on its own: header with its logout button, sidebar and footer.
    {
        QWidget u_Chrome;
        u_Chrome.resize(1000, 360);
        auto* u_Layout = new QVBoxLayout(&u_Chrome);
        u_Layout->setContentsMargins(0, 0, 0, 0);
        u_Layout->setSpacing(0);
        HeaderButtonConfig u_Logout;
        u_Logout.text = QStringLiteral("Log out");
        u_Logout.objectName = QStringLiteral("logoutButton");
        u_Layout->addWidget(fun_CreateHeader(&u_Chrome, QStringLiteral("Backed up files"), u_Logout, true,
                                             QStringLiteral("main"))
                                .u_Header);
        auto* u_Row = new QHBoxLayout();
        u_Row->addWidget(fun_CreateSidebar(&u_Chrome, 200, QStringLiteral("Backed up files")));
        auto* u_Content = new QWidget(&u_Chrome);
        u_Content->setStyleSheet(QStringLiteral("background: #f0f2f5;"));
        u_Row->addWidget(u_Content, 1);
        u_Layout->addLayout(u_Row, 1);
        u_Layout->addWidget(fun_CreateFooter(&u_Chrome));
        u_Chrome.show();
        fun_SaveWidget(QStringLiteral("05-chrome"), &u_Chrome);
        // The keyboard on a sidebar entry, the footer, its link and the logout button: moved by
        // Tab keys, as styles mark the focus only once the keyboard has moved it.
        u_Chrome.activateWindow();
        (void)QTest::qWaitForWindowActive(&u_Chrome);
        for (auto* u_Button : u_Chrome.findChildren<QPushButton*>(QStringLiteral("sidebarBtn"))) {
            if (u_Button->text() == QStringLiteral("Storage state")) u_Button->setFocus(Qt::TabFocusReason);
        }
        for (const char* s_Name : {"05a-chrome-keyboard-on-sidebar", "05b-chrome-keyboard-on-footer",
                                   "05c-chrome-keyboard-on-footer-link", "05d-chrome-keyboard-on-log-out"}) {
            if (QWidget* u_Focus = QApplication::focusWidget()) QTest::keyClick(u_Focus, Qt::Key_Tab);
            fun_SaveWidget(QString::fromLatin1(s_Name), &u_Chrome);
        }
    }

    const std::vector<std::pair<QString, std::function<QDialog*()>>> a_Dialogs = {
        {QStringLiteral("10-dialog-logout"), [&] { return new LogoutDialog(&u_Shell); }},
        {QStringLiteral("11-dialog-logout-while-sync"), [&] { return new LogoutDialogWhileSync(&u_Shell); }},
        {QStringLiteral("12-dialog-first-login"), [&] { return new FirstLoginDialog(&u_Shell); }},
        {QStringLiteral("13-dialog-select-folder"),
         [&] { return new SelectFolderConfirmationDialog(&u_Shell); }},
        {QStringLiteral("14-dialog-pause-sync"),
         [&] { return new PauseSyncDialog(&u_Shell, QStringLiteral("Budget 2026.xlsx")); }},
        {QStringLiteral("15-dialog-help"), [&] { return new HelpDialog(&u_Shell); }},
    };
    for (const auto& [s_Name, f_Make] : a_Dialogs) {
        std::unique_ptr<QDialog> u_Dialog(f_Make());
        fun_SaveDialog(s_Name, u_Dialog.get());
    }

    u_Shell.close();
    std::fflush(stdout);
    // Engine threads of the sample session may still run; end here, as the program does.
    std::quick_exit(i_Failures == 0 ? 0 : 1);
}
