// Renames and moves made here reach the server as renames and moves, whatever they waited for:
// a run busy with a long upload, a wait for the file to hold still, an edit queued just before
// or made just after, a folder renamed on the server meanwhile, the end of the program. After
// quiet the folder and the server hold the same files with the same content, nothing is left at
// a place the file has left, and the next start of the program changes nothing.

#include <atomic>
#include <thread>

#include "core/placeholder_hash.h"
#include "remote/one_device_fixture.h"
#include "storage/connection.h"
#include "utils/date_time.h"

using namespace remote_test;

namespace {

const std::string C_s_Long = "long.bin=the upload a run is busy with";

class Relocations : public OneDevice {
protected:
    void SetUp() override {
        OneDevice::SetUp();
        // An edit right after a file was made here is an edit like any other here.
        handler()->i_CreationGracePeriod = 0;
    }
    // A run busy with an upload the server holds until open().
    void holdARun() {
        holdNext("/api/files/upload");
        dev().write("long.bin", "the upload a run is busy with");
        ASSERT_TRUE(u_Gate->met_Reached());
    }
    // The watcher's renames were recorded that long ago: the run waited all that while.
    void ageRenames(int i_Seconds) {
        Connection u_Conn(dev().s_Db);
        u_Conn.met_Execute(
            QStringLiteral("UPDATE tbl_FileLogs SET d_Timestamp = ? WHERE s_Action = 'Renamed'"),
            {fun_FormatStored(fun_NowLocal().met_AddSeconds(-i_Seconds))});
        u_Conn.met_Commit();
    }
    std::shared_ptr<FileSystemWatchHandler> handler() {
        return dev().u_Session->met_GetWatcherManager()->u_Handler;
    }
    bool recorded(const QString& s_Name, const QString& s_Folder = QString()) {
        const auto u_Record = dev().record(s_Name, s_Folder);
        return u_Record && u_Record->b_Deleted == 0;
    }
    int rows(const QString& s_Action) {
        return test_support::fun_LogRowCount(dev().s_Db, std::nullopt, s_Action, std::nullopt);
    }
    void rename(const QString& s_From, const QString& s_To) {
        ASSERT_TRUE(QDir(dev().s_Root).rename(s_From, s_To)) << s_From.toStdString();
    }
    // Everything sent, every echo read, nothing owed.
    void settle() {
        ASSERT_TRUE(fun_WaitFor([&] { return settled(); }, std::chrono::seconds(30)));
        poll();
        poll();
        expectAtRest();
    }
    void expectInStep(std::vector<std::string> a_Expected) {
        std::sort(a_Expected.begin(), a_Expected.end());
        EXPECT_EQ(localFiles(), a_Expected);
        EXPECT_EQ(serverFiles(), a_Expected);
    }
    size_t changeRequests() {
        size_t i_Count = 0;
        for (const char* s_Path :
             {"/api/files/upload", "/api/files/delete", "/api/files/rename", "/api/sync/download"})
            i_Count += u_Server.met_RequestsTo(s_Path).size();
        return i_Count;
    }
    // The program ends and starts again: the session's snapshot and the pass after the login
    // bring nothing back and send nothing.
    void expectRestartChangesNothing() {
        const auto a_Local = localFiles();
        const auto a_Server = serverFiles();
        const size_t i_Requests = changeRequests();
        dev().restart();
        ASSERT_TRUE(fun_WaitFor([&] { return settled(); }, std::chrono::seconds(20)));
        poll();
        EXPECT_EQ(localFiles(), a_Local);
        EXPECT_EQ(serverFiles(), a_Server);
        EXPECT_EQ(changeRequests(), i_Requests);
    }
};

// Renamed or moved while a run was busy, and left waiting longer than the quick rename tests
// look back.
struct Waited {
    const char* s_Label;
    std::vector<std::pair<const char*, const char*>> a_Files;  // relative path, content
    const char* s_From;
    const char* s_To;
    std::vector<std::string> a_After;
};

class RenameThatWaited : public Relocations, public ::testing::WithParamInterface<Waited> {};

TEST_P(RenameThatWaited, IsSentAsARenameAndLeavesNothingAtTheOldPlace) {
    const Waited& u_Case = GetParam();
    ASSERT_TRUE(QDir(dev().s_Root).mkpath("sub"));
    for (const auto& [s_Path, s_Content] : u_Case.a_Files) saveAndSend(s_Path, s_Content);
    poll();
    holdARun();
    rename(u_Case.s_From, u_Case.s_To);
    const QString s_Last = QString::fromLatin1(u_Case.a_Files.back().first)
                               .replace(QLatin1String(u_Case.s_From), QLatin1String(u_Case.s_To));
    ASSERT_TRUE(fun_WaitFor([&] {
        return recorded(s_Last.section('/', -1),
                        s_Last.contains('/') ? s_Last.section('/', 0, -2) : QString());
    }));
    ageRenames(10);
    open();
    settle();

    std::vector<std::string> a_Expected = u_Case.a_After;
    a_Expected.push_back(C_s_Long);
    a_Expected.push_back("other.txt=stays");
    expectInStep(a_Expected);
    expectRestartChangesNothing();
}

INSTANTIATE_TEST_SUITE_P(
    Relocations, RenameThatWaited,
    ::testing::Values(Waited{"FileRenamed", {{"a.txt", "one"}}, "a.txt", "b.txt", {"b.txt=one"}},
                      Waited{"MovedIntoAFolder", {{"a.txt", "one"}}, "a.txt", "sub/a.txt", {"sub/a.txt=one"}},
                      Waited{"FolderRenamed",
                             {{"docs/p.txt", "p"}, {"docs/q.txt", "q"}, {"docs/r.txt", "r"}},
                             "docs",
                             "archive",
                             {"archive/p.txt=p", "archive/q.txt=q", "archive/r.txt=r"}}),
    [](const auto& u_Info) { return std::string(u_Info.param.s_Label); });

// Rewritten, and moved into a folder while its upload waits for it to hold still: the wait ends
// when the file is gone (its limit here is far beyond the test's patience), and the move goes
// to the server with the newest content.
class MovedDuringTheWait : public Relocations {
protected:
    SyncTiming syncTiming() override {
        SyncTiming u_Timing = flow::fastTiming();
        u_Timing.f_StableTimeout = 600;
        return u_Timing;
    }
};

TEST_F(MovedDuringTheWait, TheMoveGoesUpFromTheFilesNewPlace) {
    ASSERT_TRUE(QDir(dev().s_Root).mkpath("sub"));
    saveAndSend("c.txt", "v1");
    poll();
    // The file keeps changing until its upload waits for it, and is moved at once then.
    std::atomic<int> i_Writes{0};
    std::thread u_Writer([&] {
        for (int i = 0; i < 20000; ++i) {
            dev().write("c.txt", QByteArray("v2 ") + QByteArray(i % 50 + 1, 'x'));
            i_Writes = i + 1;
            if (dev().u_Sync->met_IsPathBeingProcessed(dev().path("c.txt"))) {
                QFile::rename(dev().path("c.txt"), dev().path("sub/c.txt"));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    u_Writer.join();
    ASSERT_TRUE(dev().exists("sub/c.txt"));
    const std::string s_Content = dev().read("sub/c.txt").toStdString();
    ASSERT_TRUE(fun_WaitFor([&] { return onServer("c.txt", "sub") == s_Content && !onServer("c.txt"); },
                            std::chrono::seconds(30)))
        << ::testing::PrintToString(serverFiles());
    settle();

    expectInStep({"other.txt=stays", "sub/c.txt=" + s_Content});
    expectRestartChangesNothing();
}

// An edit and a rename of the same file, both made while a run is busy: the rename goes to the
// server, and the edit after it, whichever came first.
enum class Order { EditThenRename, RenameThenEdit };

class EditAndRename : public Relocations, public ::testing::WithParamInterface<Order> {};

TEST_P(EditAndRename, BothReachTheServer) {
    // An edit right after a rename is an edit like any other here.
    handler()->i_RenameGracePeriod = 0;
    saveAndSend("x.txt", "x1");
    poll();
    const long long i_Id = dev().record("x.txt")->i_Id.value_or(0);
    holdARun();
    // Recorded once the record waits for the new content's hash.
    auto edit = [&](const QString& s_Name) {
        dev().write(s_Name, "x2, edited here");
        ASSERT_TRUE(fun_WaitFor([&] {
            const auto u_Record = dev().u_Sync->u_FileRepo.met_GetById(i_Id);
            return u_Record && u_Record->s_Hash == QLatin1String(C_s_PlaceholderHash);
        }));
    };
    auto renameIt = [&] {
        rename("x.txt", "y.txt");
        ASSERT_TRUE(fun_WaitFor([&] { return recorded("y.txt"); }));
    };
    if (GetParam() == Order::EditThenRename) {
        edit("x.txt");
        renameIt();
    } else {
        renameIt();
        edit("y.txt");
    }
    open();
    settle();

    expectInStep({C_s_Long, "other.txt=stays", "y.txt=x2, edited here"});
    expectRestartChangesNothing();
}

INSTANTIATE_TEST_SUITE_P(Relocations, EditAndRename,
                         ::testing::Values(Order::EditThenRename, Order::RenameThenEdit),
                         [](const auto& u_Info) {
                             return u_Info.param == Order::EditThenRename ? "EditThenRename"
                                                                          : "RenameThenEdit";
                         });

// The folder of a file is renamed on the server while this device's upload of an edit of that
// file is on its way; the next reading of the feed comes after the upload, or while it is still
// on its way. The edit ends on the server at the file's new place; a copy at the old place, on
// both sides, is all that may be left besides.
class FolderRenamedThere : public Relocations, public ::testing::WithParamInterface<bool> {};

TEST_P(FolderRenamedThere, TheEditEndsAtTheFilesNewPlaceOnBothSides) {
    const bool b_PollDuringUpload = GetParam();
    saveAndSend("docs/report.txt", "r1");
    poll();
    const auto u_File = u_Server.met_GetFile("alice", "report.txt", "docs");
    ASSERT_TRUE(u_File);
    holdNext("/api/files/upload");
    dev().write("docs/report.txt", "r2, edited here");
    ASSERT_TRUE(u_Gate->met_Reached());
    ASSERT_TRUE(u_Server.met_RenameFile(u_File->i_Id, "report.txt", "archive"));
    if (b_PollDuringUpload) pollOnce();
    open();
    settle();

    EXPECT_EQ(localFiles(), serverFiles());
    EXPECT_EQ(onServer("report.txt", "archive"), "r2, edited here");
    EXPECT_EQ(dev().read("archive/report.txt"), "r2, edited here");
    for (const std::string& s_File : serverFiles())
        EXPECT_TRUE(s_File == "other.txt=stays" || s_File.ends_with("report.txt=r2, edited here")) << s_File;
    expectRestartChangesNothing();
}

INSTANTIATE_TEST_SUITE_P(Relocations, FolderRenamedThere, ::testing::Bool(), [](const auto& u_Info) {
    return u_Info.param ? "PollDuringUpload" : "PollAfterUpload";
});

// Renamed here, and the program ends before the rename is sent: the next start sends it and
// brings nothing back at the old name.
TEST_F(Relocations, ARenameTheProgramEndedBeforeSendingIsSentAtTheNextStart) {
    saveAndSend("a.txt", "one");
    poll();
    holdARun();
    rename("a.txt", "b.txt");
    ASSERT_TRUE(fun_WaitFor([&] { return recorded("b.txt"); }));
    dev().u_Sync->met_CancelAllSynchronizations();
    open();
    ASSERT_TRUE(fun_WaitFor([&] { return !dev().u_Sync->b_SyncInProgress.load(); }));
    ASSERT_TRUE(onServer("a.txt"));
    dev().restart();
    settle();

    expectInStep({C_s_Long, "b.txt=one", "other.txt=stays"});
    expectRestartChangesNothing();
}

}  // namespace
