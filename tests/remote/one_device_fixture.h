#pragma once

// One device with both directions wired (the real watcher and sync service, and the poller,
// whose cycles the tests call directly), the fake server reporting the device's own changes
// back, and what the tests of local changes meeting the server's need: a request held at the
// server, the folder and the server's files side by side, one cycle at a time.

#include <QDirIterator>

#include <algorithm>
#include <string>
#include <vector>

#include "remote/remote_fixture.h"
#include "support/request_gate.h"

namespace remote_test {

using test_support::Gate;

class OneDevice : public RemoteFixture {
protected:
    void SetUp() override {
        RemoteFixture::SetUp();
        ASSERT_TRUE(dev().startWatcher());
        // The session's snapshot, which brings one file down.
        u_Server.met_AddFile("alice", "other.txt", "", "stays");
        dev().u_Remote->met_PollOnce();
        ASSERT_EQ(dev().read("other.txt"), "stays");
        ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    }
    void TearDown() override {
        if (u_Gate) u_Gate->met_Open();
        RemoteFixture::TearDown();
    }

    bool settled() { return dev().idle() && !dev().u_Remote->b_SyncInProgress.load(); }
    // The next request to the endpoint waits, before the server acts on it, until open().
    void holdNext(const std::string& s_Endpoint) {
        u_Gate = std::make_shared<Gate>();
        fake_quorvel::Fault u_Fault;
        u_Fault.u_Hold = [u_Gate = u_Gate] { u_Gate->met_Hold(); };
        u_Fault.i_Times = 1;
        u_Server.met_AddFault(s_Endpoint, u_Fault);
    }
    void open() {
        u_Gate->met_Open();
        u_Gate.reset();
    }
    std::optional<std::string> onServer(const std::string& s_Name, const std::string& s_Folder = "") {
        const auto u_File = u_Server.met_GetFile("alice", s_Name, s_Folder);
        if (!u_File) return std::nullopt;
        return u_File->a_Content;
    }
    // A local save, and its upload. The watcher passes over a save made within moments of the
    // file's creation or rename; the folder pass that follows finds it all the same.
    void saveAndSend(const QString& s_Relative, const std::string& s_Content) {
        dev().write(s_Relative, QByteArray::fromStdString(s_Content));
        dev().u_Sync->met_RequestFolderPass();
        const QString s_Folder = s_Relative.contains('/') ? s_Relative.section('/', 0, -2) : QString();
        const std::string s_Name = s_Relative.section('/', -1).toStdString();
        ASSERT_TRUE(fun_WaitFor([&] { return onServer(s_Name, s_Folder.toStdString()) == s_Content; },
                                std::chrono::seconds(20)));
        ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    }
    void rename(const QString& s_From, const QString& s_To) {
        ASSERT_TRUE(QFile::rename(dev().path(s_From), dev().path(s_To)));
    }
    // The folder (without folders) and the server, each as "folder/name=content" sorted.
    std::vector<std::string> localFiles() {
        std::vector<std::string> a_Files;
        QDirIterator u_It(dev().s_Root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (u_It.hasNext()) {
            const QString s_Path = u_It.next();
            const QString s_Relative = QDir(dev().s_Root).relativeFilePath(s_Path);
            a_Files.push_back(s_Relative.toStdString() + "=" + dev().read(s_Relative).toStdString());
        }
        std::sort(a_Files.begin(), a_Files.end());
        return a_Files;
    }
    std::vector<std::string> serverFiles() {
        std::vector<std::string> a_Files;
        for (const auto& u_File : u_Server.met_ListFiles("alice"))
            a_Files.push_back((u_File.s_Folder.empty() ? "" : u_File.s_Folder + "/") + u_File.s_Name + "=" +
                              u_File.a_Content);
        std::sort(a_Files.begin(), a_Files.end());
        return a_Files;
    }
    size_t downloads() { return u_Server.met_RequestsTo("/api/sync/download").size(); }
    size_t uploads() { return u_Server.met_RequestsTo("/api/files/upload").size(); }
    // One cycle of the poller, its console text kept.
    std::string pollOnce() {
        std::string s_Text;
        {
            test_support::PrintCapture u_Capture;
            dev().u_Remote->met_PollOnce();
            s_Text = u_Capture.met_Text();
        }
        a_PollText += s_Text;
        return s_Text;
    }
    // One cycle, then the engine at rest.
    std::string poll() {
        const std::string s_Text = pollOnce();
        EXPECT_TRUE(fun_WaitFor([&] { return settled(); }));
        return s_Text;
    }
    // Nothing is owed afterwards: a folder pass and another cycle send and bring nothing.
    void expectAtRest() {
        const size_t i_Uploads = uploads();
        const size_t i_Downloads = downloads();
        {
            test_support::PrintCapture u_Capture;
            dev().u_Sync->met_RequestFolderPass();
            ASSERT_TRUE(fun_WaitFor([&] {
                return u_Capture.met_Text().find("Reconciliation") != std::string::npos && settled();
            }));
        }
        poll();
        EXPECT_EQ(uploads(), i_Uploads);
        EXPECT_EQ(downloads(), i_Downloads);
    }
    void expectNoRenameFailure() {
        EXPECT_EQ(a_PollText.find("Failed to rename file"), std::string::npos) << a_PollText;
        EXPECT_EQ(a_PollText.find("(conflict "), std::string::npos) << a_PollText;
    }

    std::shared_ptr<Gate> u_Gate;
    std::string a_PollText;
};

}  // namespace remote_test
