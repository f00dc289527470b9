#pragma once

// What the login and folder page tests share: an installed database in a
// temporary HOME, the fake server with one account, a session service pointed at
// it, a navigator that records what the pages ask of the shell, and a way to
// answer the next modal dialog as a user would.

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/auth.h"
#include "support/fake_quorvel_server.h"
#include "support/test_support.h"
#include "ui/qt/page_navigator.h"

namespace session_pages {

// One call a page made on the shell.
struct NavigatorCall {
    std::string s_Operation;
    std::shared_ptr<AuthService> u_AuthService;
    std::optional<QString> s_Text;
    bool b_FlagA = false;
    bool b_FlagB = false;
};

class RecordingNavigator : public PageNavigator {
public:
    void met_ShowLogin(const std::optional<QString>& s_InitialError, bool b_ResetSession) override {
        a_Calls.push_back({"ShowLogin", nullptr, s_InitialError, b_ResetSession, false});
    }
    void met_ShowSelectFolder(std::shared_ptr<AuthService> u_AuthService) override {
        a_Calls.push_back({"ShowSelectFolder", std::move(u_AuthService), std::nullopt, false, false});
    }
    void met_ShowMain(std::shared_ptr<AuthService> u_AuthService, bool b_ShowInitialLoadingNotification,
                      bool b_RunPostLoginReconciliation) override {
        a_Calls.push_back({"ShowMain", std::move(u_AuthService), std::nullopt,
                           b_ShowInitialLoadingNotification, b_RunPostLoginReconciliation});
    }
    void met_ShowSyncLog() override {
        a_Calls.push_back({"ShowSyncLog", nullptr, std::nullopt, false, false});
    }
    void met_ShowMainPage() override {
        a_Calls.push_back({"ShowMainPage", nullptr, std::nullopt, false, false});
    }
    void met_OnFolderSelected(const QString& s_FolderPath) override {
        a_Calls.push_back({"OnFolderSelected", nullptr, s_FolderPath, false, false});
    }
    void met_CloseSyncLogPage() override {
        a_Calls.push_back({"CloseSyncLogPage", nullptr, std::nullopt, false, false});
    }

    std::vector<NavigatorCall> a_Calls;
};

// How the user answers a dialog.
enum class Answer { Accept, Reject, CloseByTitleBar };

// Answers the next modal dialog once it is shown and remembers its class and text.
class ModalAnswerer : public QObject {
public:
    explicit ModalAnswerer(Answer e_Answer) : e_Answer(e_Answer) {
        u_Timer.setInterval(5);
        QObject::connect(&u_Timer, &QTimer::timeout, this, [this] { met_Try(); });
        u_Timer.start();
    }
    bool met_Answered() const { return !s_ClassName.empty(); }

    std::string s_ClassName;
    QString s_WindowTitle;
    // The text of a message box, when it was one.
    QString s_Text;
    // Runs just before the answer, with the dialog shown.
    std::function<void(QDialog*)> f_BeforeAnswer;

private:
    void met_Try() {
        auto* u_Dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!u_Dialog || !u_Dialog->isVisible()) return;
        u_Timer.stop();
        s_ClassName = u_Dialog->metaObject()->className();
        s_WindowTitle = u_Dialog->windowTitle();
        s_Text = u_Dialog->property("text").toString();
        if (f_BeforeAnswer) f_BeforeAnswer(u_Dialog);
        switch (e_Answer) {
            case Answer::Accept:
                u_Dialog->accept();
                break;
            case Answer::Reject:
                u_Dialog->reject();
                break;
            case Answer::CloseByTitleBar:
                u_Dialog->close();
                break;
        }
    }

    Answer e_Answer;
    QTimer u_Timer;
};

class SessionPageTest : public ::testing::Test {
public:
    void SetUp() override {
        s_Db = u_Home.met_CreateDatabase();
        u_Server.met_Start();
        u_Server.met_AddAccount("alice", "secret");
        met_WriteSettings(QString::fromStdString(u_Server.met_BaseUrl()), std::nullopt);
    }

    void met_WriteSettings(const std::optional<QString>& s_HostingUrl,
                           const std::optional<QString>& s_Folder) {
        test_support::fun_WriteSettingsRow(s_Db, s_HostingUrl, s_Folder);
    }

    std::shared_ptr<AuthService> met_MakeAuth() const {
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        return std::make_shared<AuthService>(u_Options);
    }

    std::size_t met_LoginRequests() const { return u_Server.met_RequestsTo("/api/auth/login").size(); }

    static bool met_WaitFor(const std::function<bool()>& f_Condition, int i_Ms = 15000) {
        return QTest::qWaitFor(f_Condition, i_Ms);
    }

    template <class T>
    static T* met_Find(QWidget* u_Page, const QString& s_ObjectName) {
        T* u_Found = u_Page->findChild<T*>(s_ObjectName);
        EXPECT_NE(u_Found, nullptr) << s_ObjectName.toStdString();
        return u_Found;
    }

    test_support::TempHome u_Home;
    QString s_Db;
    fake_quorvel::FakeQuorvelServer u_Server;
    RecordingNavigator u_Navigator;
};

}  // namespace session_pages
