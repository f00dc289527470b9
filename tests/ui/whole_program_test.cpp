// The whole program, as a user meets it: the installer's `init` against the server, then the
// desktop program's own root window, driven by object name only. Log in with the demo account,
// choose the folder, drop files in, find them on the server, in the file list and in the log;
// log out; at the next login the server's changes arrive in the folder and a file written
// meanwhile reaches the server; log out.

#include <QApplication>
#include <QDialog>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "main/startup.h"
#include "services/api_client.h"
#include "support/child_program.h"
#include "support/dev_server_process.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/components/elided_label.h"
#include "ui_wait.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {
// A whole program's steps cross the network and the engine's own waits.
bool fun_Eventually(const std::function<bool()>& f_Condition) {
    return ui_wait::fun_Eventually(f_Condition, std::chrono::seconds(30));
}
}  // namespace
using fake_quorvel::FakeQuorvelServer;

namespace {

// Answers the modal dialogs a user is asked, by clicking their confirm button, as they come.
class DialogAnswerer : public QObject {
public:
    DialogAnswerer() {
        u_Timer.setInterval(20);
        connect(&u_Timer, &QTimer::timeout, this, [this] {
            auto* u_Dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!u_Dialog) return;
            const QString s_Class = u_Dialog->metaObject()->className();
            if (!a_Expected.count(s_Class)) return;
            if (auto* u_Button = u_Dialog->findChild<QPushButton*>("confirmButton")) {
                a_Answered.push_back(s_Class);
                u_Button->click();
            }
        });
        u_Timer.start();
    }
    std::set<QString> a_Expected;
    std::vector<QString> a_Answered;

private:
    QTimer u_Timer;
};

// The visible widget of a type and object name under the root, if any.
template <typename Widget>
Widget* fun_Visible(QWidget* u_Root, const QString& s_Name) {
    for (Widget* u_Widget : u_Root->findChildren<Widget*>(s_Name)) {
        if (u_Widget->isVisible()) return u_Widget;
    }
    return nullptr;
}

QPushButton* fun_VisibleButtonWithText(QWidget* u_Root, const QString& s_Text) {
    for (QPushButton* u_Button : u_Root->findChildren<QPushButton*>()) {
        if (u_Button->isVisible() && u_Button->text() == s_Text) return u_Button;
    }
    return nullptr;
}

std::vector<QString> fun_VisibleTexts(QWidget* u_Root, const QString& s_Name) {
    std::vector<QString> a_Texts;
    for (ElidedLabel* u_Label : u_Root->findChildren<ElidedLabel*>(s_Name)) {
        if (u_Label->isVisible()) a_Texts.push_back(u_Label->s_FullText);
    }
    return a_Texts;
}

bool fun_Contains(const std::vector<QString>& a_Texts, const QString& s_Text) {
    return std::find(a_Texts.begin(), a_Texts.end(), s_Text) != a_Texts.end();
}

// The installer's step against the server at s_Url.
void fun_RunInit(const QString& s_Url) {
    ChildProgram u_Init(QUORVEL_INIT_PROGRAM, {s_Url.toStdString()});
    const std::optional<int> i_Exit = u_Init.met_Wait(std::chrono::seconds(30));
    ASSERT_EQ(i_Exit, 0) << u_Init.met_Output();
}

// The first login as "demo": the first-login dialog is answered, then, when s_Folder is given,
// the folder is typed and confirmed.
void fun_FirstLogin(QWidget* w, DialogAnswerer& u_Answerer, const std::optional<QString>& s_Folder) {
    ASSERT_TRUE(fun_Eventually([&] { return fun_Visible<QLineEdit>(w, "usernameInput") != nullptr; }));
    QTest::keyClicks(fun_Visible<QLineEdit>(w, "usernameInput"), "demo");
    QTest::keyClicks(fun_Visible<QLineEdit>(w, "passwordInput"), "demo");
    u_Answerer.a_Expected = {"FirstLoginDialog"};
    fun_Visible<QPushButton>(w, "u_LoginButton")->click();
    if (!s_Folder) return;
    ASSERT_TRUE(fun_Eventually([&] { return fun_Visible<QLineEdit>(w, "pathInput") != nullptr; }));
    EXPECT_EQ(u_Answerer.a_Answered, std::vector<QString>{"FirstLoginDialog"});
    QTest::keyClicks(fun_Visible<QLineEdit>(w, "pathInput"), *s_Folder);
    u_Answerer.a_Expected = {"SelectFolderConfirmationDialog"};
    fun_Visible<QPushButton>(w, "confirmButton")->click();
}

TEST(WholeProgram, BackUpAFolderThenFollowTheServer) {
    TempHome u_Home;
    TempDir u_Folder;
    FakeQuorvelServer u_Server;
    u_Server.met_Start();
    u_Server.met_AddAccount("demo", "demo");
    // The program's own public-address lookup asks the fake server, never the outside world.
    qputenv("QUORVEL_IP_LOOKUP_URL", QByteArray::fromStdString(u_Server.met_IpLookupUrl()));
    struct UnsetLookup {
        ~UnsetLookup() { qunsetenv("QUORVEL_IP_LOOKUP_URL"); }
    } u_UnsetLookup;

    // The installer's step.
    ASSERT_NO_FATAL_FAILURE(fun_RunInit(QString::fromStdString(u_Server.met_BaseUrl())));
    ASSERT_TRUE(QFile::exists(u_Home.met_DbPath()));

    DialogAnswerer u_Answerer;
    std::unique_ptr<QWidget> u_Root = fun_CreateRootWindow();
    u_Root->show();
    QWidget* w = u_Root.get();

    // Log in, then choose and confirm the folder.
    ASSERT_NO_FATAL_FAILURE(fun_FirstLogin(w, u_Answerer, u_Folder.met_Path()));
    ASSERT_TRUE(fun_Eventually([&] { return fun_Visible<QWidget>(w, "fileListContainer") != nullptr; }));

    // Drop files into the folder.
    fun_WriteFile(u_Folder.met_File("notes.txt"), "first notes");
    fun_WriteFile(u_Folder.met_File("photos/beach.png"), QByteArray(2048, 'b'));
    ASSERT_TRUE(fun_Eventually([&] {
        return u_Server.met_GetFile("demo", "notes.txt", "") &&
               u_Server.met_GetFile("demo", "beach.png", "photos");
    }));
    EXPECT_EQ(u_Server.met_GetFile("demo", "notes.txt", "")->a_Content, "first notes");

    // The file list shows the root's file and the folder.
    ASSERT_TRUE(fun_Eventually([&] {
        return fun_Contains(fun_VisibleTexts(w, "fileName"), "notes.txt") &&
               fun_Contains(fun_VisibleTexts(w, "folderName"), "photos");
    }));

    // The log shows both uploads.
    fun_VisibleButtonWithText(w, "Synchronization log")->click();
    ASSERT_TRUE(fun_Eventually([&] {
        const auto a_Names = fun_VisibleTexts(w, "syncLogFileName");
        return fun_Contains(a_Names, "notes.txt") && fun_Contains(a_Names, "beach.png");
    }));
    for (QLabel* u_Badge :
         fun_Visible<QWidget>(w, "syncLogRowsContainer")->findChildren<QLabel*>("statusBadge"))
        EXPECT_EQ(u_Badge->text(), "CORRECT");
    EXPECT_TRUE(fun_Contains(fun_VisibleTexts(w, "syncLogInfo"), "Uploaded succesfully"));

    // Log out from the log page: back at an empty login page.
    u_Answerer.a_Expected = {"LogoutDialog", "LogoutDialogWhileSync"};
    fun_Visible<QPushButton>(w, "logoutButton")->click();
    ASSERT_TRUE(fun_Eventually([&] {
        auto* u_User = fun_Visible<QLineEdit>(w, "usernameInput");
        return u_User && u_User->text().isEmpty();
    }));
    EXPECT_TRUE(u_Answerer.a_Answered.back().startsWith("LogoutDialog"));
    EXPECT_FALSE(fun_Visible<QWidget>(w, "syncLogRowsContainer"));

    // Changes made on the server (an edit, a new file) while this device is away.
    const std::int64_t i_Id = u_Server.met_GetFile("demo", "notes.txt", "")->i_Id;
    ASSERT_TRUE(u_Server.met_UpdateFile(i_Id, "notes edited on the web"));
    u_Server.met_AddFile("demo", "from the web.txt", "", "made on the server");
    // And one made here while the program was not watching.
    fun_WriteFile(u_Folder.met_File("written offline.txt"), "while logged out");

    // Back in: the folder is known, so the main page follows at once, and the server's
    // changes arrive in the folder.
    QTest::keyClicks(fun_Visible<QLineEdit>(w, "usernameInput"), "demo");
    QTest::keyClicks(fun_Visible<QLineEdit>(w, "passwordInput"), "demo");
    u_Answerer.a_Expected = {};
    fun_Visible<QPushButton>(w, "u_LoginButton")->click();
    ASSERT_TRUE(fun_Eventually([&] { return fun_Visible<QWidget>(w, "fileListContainer") != nullptr; }));
    const auto fun_Content = [&](const QString& s_Name) {
        QFile u_File(u_Folder.met_File(s_Name));
        return u_File.open(QIODevice::ReadOnly) ? u_File.readAll() : QByteArray();
    };
    ASSERT_TRUE(fun_Eventually([&] {
        return fun_Content("notes.txt") == "notes edited on the web" &&
               fun_Content("from the web.txt") == "made on the server";
    }));
    ASSERT_TRUE(
        fun_Eventually([&] { return fun_Contains(fun_VisibleTexts(w, "fileName"), "from the web.txt"); }));
    // The comparison after the login finds the file written meanwhile and sends it.
    ASSERT_TRUE(fun_Eventually([&] {
        const auto u_File = u_Server.met_GetFile("demo", "written offline.txt", "");
        return u_File && u_File->a_Content == "while logged out";
    }));
    fun_VisibleButtonWithText(w, "Synchronization log")->click();
    ASSERT_TRUE(fun_Eventually(
        [&] { return fun_Contains(fun_VisibleTexts(w, "syncLogInfo"), "Restored succesfully"); }));
    // The server still holds its own edit.
    EXPECT_EQ(u_Server.met_GetFile("demo", "notes.txt", "")->a_Content, "notes edited on the web");

    // Log out again, from the log page.
    u_Answerer.a_Expected = {"LogoutDialog", "LogoutDialogWhileSync"};
    fun_Visible<QPushButton>(w, "logoutButton")->click();
    ASSERT_TRUE(fun_Eventually([&] {
        auto* u_User = fun_Visible<QLineEdit>(w, "usernameInput");
        return u_User && u_User->text().isEmpty();
    }));
    EXPECT_FALSE(fun_Visible<QWidget>(w, "syncLogRowsContainer"));
    u_Root->close();
    u_Root.reset();
}

// The try-out's steps (scripts/run.sh without a URL) twice in a row: the dev server on its
// state folder, init, the program with its own home; files dropped in at the first run are
// all there at the second. Then a third run against a new, empty dev server (what the
// try-out did before it kept its server): the folder stays whole and goes back up.
TEST(WholeProgram, TheTryOutTwiceInARowFindsTheFolderIntact) {
    TempHome u_Home;  // the trial's home: its database and its trash
    TempDir u_Trial;
    const QString s_Folder = u_Home.met_Home() + "/Quorvel";
    ASSERT_TRUE(QDir().mkpath(s_Folder));
    std::map<QString, QByteArray> a_Files = {{"Welcome.txt", QByteArray()}};
    for (int i = 1; i <= 6; ++i)
        a_Files[QStringLiteral("draft %1.txt").arg(i)] = QByteArray("draft number ") + QByteArray::number(i);
    a_Files["pictures/cat.png"] = QByteArray(4096, 'c');

    auto folderHolds = [&] {
        for (const auto& [s_Path, a_Bytes] : a_Files) {
            QFile u_File(s_Folder + "/" + s_Path);
            if (!u_File.open(QIODevice::ReadOnly)) return false;
            if (!a_Bytes.isEmpty() && u_File.readAll() != a_Bytes) return false;
        }
        return true;
    };
    // What the server lists, seen as another device of the account sees it.
    auto serverHolds = [&](const QString& s_Url) {
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = s_Url + "/ip";
        const ApiClient c(u_Options);
        const ServerCallResult u_Login =
            c.met_Authenticate(s_Url + "/api/auth/login", "demo", "demo", "checker");
        if (!u_Login.success) return false;
        const ServerCallResult u_Snapshot = c.met_FetchSnapshot(s_Url, u_Login.token.value_or(""));
        if (!u_Snapshot.success || !u_Snapshot.files) return false;
        std::set<QString> a_Listed;
        for (const SnapshotEntry& e : *u_Snapshot.files)
            a_Listed.insert(e.file_path.isEmpty() ? e.name.value_or("")
                                                  : e.file_path + "/" + e.name.value_or(""));
        for (const auto& [s_Path, a_Bytes] : a_Files)
            if (!a_Listed.count(s_Path)) return false;
        return true;
    };

    // One run of the try-out; f_Steps acts once the main page shows the files.
    auto tryOut = [&](const QString& s_StateDir, bool b_ChooseFolder,
                      const std::function<void(const QString&)>& f_Steps) {
        test_support::DevServerProcess u_Server(QStringLiteral(QUORVEL_DEV_SERVER_PROGRAM), s_StateDir);
        ASSERT_FALSE(u_Server.s_Url.isEmpty()) << u_Server.s_Output.toStdString();
        qputenv("QUORVEL_IP_LOOKUP_URL", (u_Server.s_Url + "/ip").toUtf8());
        ASSERT_NO_FATAL_FAILURE(fun_RunInit(u_Server.s_Url));

        PrintCapture u_Lines;
        DialogAnswerer u_Answerer;
        std::unique_ptr<QWidget> u_Root = fun_CreateRootWindow();
        u_Root->show();
        QWidget* w = u_Root.get();
        ASSERT_NO_FATAL_FAILURE(
            fun_FirstLogin(w, u_Answerer, b_ChooseFolder ? std::optional<QString>(s_Folder) : std::nullopt));
        ASSERT_TRUE(fun_Eventually([&] { return fun_Visible<QWidget>(w, "fileListContainer") != nullptr; }));
        // The session's snapshot pass has compared the folder with the server.
        ASSERT_TRUE(fun_Eventually([&] {
            return u_Lines.met_Text().find("[RemoteSync] Initial sync completed") != std::string::npos;
        }));
        f_Steps(u_Server.s_Url);
        // The user closes the window; the script then stops the dev server.
        u_Root->close();
        u_Root.reset();
    };

    const QString s_State = u_Trial.met_File("server");
    tryOut(s_State, true, [&](const QString& s_Url) {
        for (const auto& [s_Path, a_Bytes] : a_Files)
            if (!a_Bytes.isEmpty()) fun_WriteFile(s_Folder + "/" + s_Path, a_Bytes);
        ASSERT_TRUE(fun_Eventually([&] { return folderHolds() && serverHolds(s_Url); }));
    });
    ASSERT_FALSE(HasFatalFailure());
    tryOut(s_State, false, [&](const QString& s_Url) {
        EXPECT_TRUE(folderHolds());
        EXPECT_TRUE(serverHolds(s_Url));
    });
    ASSERT_FALSE(HasFatalFailure());
    tryOut(u_Trial.met_File("a new server"), false, [&](const QString& s_Url) {
        EXPECT_TRUE(folderHolds());
        EXPECT_TRUE(fun_Eventually([&] { return serverHolds(s_Url); }));
        EXPECT_TRUE(folderHolds());
    });
    EXPECT_FALSE(QDirIterator(u_Home.met_TrashFiles(), QDir::Files | QDir::Hidden).hasNext());
    qunsetenv("QUORVEL_IP_LOOKUP_URL");
}

}  // namespace
