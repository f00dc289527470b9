#pragma once

// Two devices on one account, the server reporting every device's own changes back to it, both
// directions running on each. The pollers run with an interval far longer than a test, and read
// the feed before every change they send: each reading is one the test or a send makes, and
// another writer's change is made to land inside a window by holding a server request.

#include <gtest/gtest.h>

#include <QDirIterator>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "flow/engine_fixture.h"
#include "remote/remote_fixture.h"

namespace remote_test {

using fake_quorvel::Fault;

inline RemoteSyncTiming slowPolls() {
    RemoteSyncTiming u_Timing = fastRemoteTiming();
    u_Timing.f_PollInterval = 3600;
    // Every change a device sends reads the feed first, so that every reading is one the test or
    // a send makes, whatever the time since the last.
    u_Timing.f_ViewMaxAge = 0;
    return u_Timing;
}

// Relative path -> content.
using Contents = std::map<std::string, std::string>;

class TwoDevices : public ::testing::Test {
protected:
    void SetUp() override {
        u_Server.met_Start();
        u_Server.met_AddAccount("alice", "secret");
        u_A = std::make_unique<Device>(u_Server, flow::fastTiming(), remoteTiming());
        u_B = std::make_unique<Device>(u_Server, flow::fastTiming(), remoteTiming());
        for (Device* p : {u_A.get(), u_B.get()}) {
            ASSERT_TRUE(p->startWatcher());
            // An edit right after a file arrived or was made is an edit like any other here.
            handler(*p)->i_CreationGracePeriod = 0;
            p->u_Remote->met_Start();
            ASSERT_TRUE(p->u_Remote->met_WaitForInitialSync(20));
        }
    }
    // The pollers' intervals; a fixture may choose others.
    virtual RemoteSyncTiming remoteTiming() { return slowPolls(); }
    void TearDown() override {
        u_B.reset();
        u_A.reset();
    }

    Device& a() { return *u_A; }
    Device& b() { return *u_B; }
    static std::shared_ptr<FileSystemWatchHandler> handler(Device& d) {
        return d.u_Session->met_GetWatcherManager()->u_Handler;
    }
    static Contents folderOf(const Device& d) {
        Contents a_Files;
        QDirIterator u_It(d.s_Root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (u_It.hasNext()) {
            const QString s_Path = u_It.next();
            QFile u_File(s_Path);
            u_File.open(QIODevice::ReadOnly);
            a_Files[QDir(d.s_Root).relativeFilePath(s_Path).toStdString()] = u_File.readAll().toStdString();
        }
        return a_Files;
    }
    Contents serverFiles() {
        Contents a_Files;
        for (const auto& u_File : u_Server.met_ListFiles("alice")) {
            a_Files[u_File.s_Folder.empty() ? u_File.s_Name : u_File.s_Folder + "/" + u_File.s_Name] =
                u_File.a_Content;
        }
        return a_Files;
    }
    static bool holds(const Contents& a_Files, const QByteArray& a_Content) {
        for (const auto& [s_Name, a_Bytes] : a_Files)
            if (a_Bytes == a_Content.toStdString()) return true;
        return false;
    }
    static QStringList conflictCopies(const Contents& a_Files) {
        QStringList a_Names;
        for (const auto& [s_Name, a_Bytes] : a_Files)
            if (s_Name.find(" (conflict ") != std::string::npos) a_Names << QString::fromStdString(s_Name);
        return a_Names;
    }
    // Nothing under way on the device: no run, no cycle, no file of the folder hidden from its watcher.
    static bool quiet(Device& d) {
        if (!d.idle() || d.u_Remote->b_SyncInProgress.load()) return false;
        const auto u_Handler = handler(d);
        for (const auto& [s_Name, a_Bytes] : folderOf(d))
            if (u_Handler->met_IsIgnored(d.path(QString::fromStdString(s_Name)))) return false;
        return true;
    }
    size_t activity() {
        size_t i_Count = u_Server.met_ListEvents("alice").size();
        for (const char* s_Path :
             {"/api/files/upload", "/api/files/delete", "/api/files/rename", "/api/sync/download"})
            i_Count += u_Server.met_RequestsTo(s_Path).size();
        return i_Count;
    }
    // Both devices read the feed in turns until two rounds in a row change nothing anywhere.
    void settle() {
        int i_Quiet = 0;
        for (int i_Round = 0; i_Round < 60 && i_Quiet < 2; ++i_Round) {
            ASSERT_TRUE(fun_WaitFor([&] { return quiet(a()) && quiet(b()); }, std::chrono::seconds(30)));
            const size_t i_Before = activity();
            a().u_Remote->met_PollOnce();
            b().u_Remote->met_PollOnce();
            ASSERT_TRUE(fun_WaitFor([&] { return quiet(a()) && quiet(b()); }, std::chrono::seconds(30)));
            i_Quiet = activity() == i_Before ? i_Quiet + 1 : 0;
        }
        ASSERT_EQ(i_Quiet, 2) << "the devices never came to rest";
    }
    void expectAllEqual() {
        const Contents a_InA = folderOf(a());
        EXPECT_EQ(a_InA, folderOf(b()));
        EXPECT_EQ(a_InA, serverFiles());
    }
    void waitReleased(Device& d, const QString& s_Relative) {
        ASSERT_TRUE(fun_WaitFor([&] { return !handler(d)->met_IsIgnored(d.path(s_Relative)); }));
    }
    // A file made on device a, uploaded, and downloaded by device b.
    void sharedFile(const QString& s_Name, const QByteArray& a_Content) {
        a().write(s_Name, a_Content);
        ASSERT_TRUE(fun_WaitFor([&] {
            const auto u_File = u_Server.met_GetFile("alice", s_Name.toStdString(), "");
            return u_File && u_File->a_Content == a_Content.toStdString();
        }));
        settle();
        ASSERT_EQ(b().read(s_Name), a_Content);
        waitReleased(b(), s_Name);
    }
    // The next upload reaches the server, which holds its content, and before the reply leaves,
    // f_Meanwhile runs.
    void duringNextUpload(std::function<void()> f_Meanwhile) {
        Fault u_Fault;
        u_Fault.i_Times = 1;
        u_Fault.f_BeforeSend = std::move(f_Meanwhile);
        u_Server.met_AddFault("/api/files/upload", u_Fault);
    }

    fake_quorvel::FakeQuorvelServer u_Server;
    std::unique_ptr<Device> u_A, u_B;
};

}  // namespace remote_test
