// The server reports this device's own changes back (the fake server's default) after the file
// has moved on here: renamed, moved, renamed again or deleted, the change sent already or still
// waiting to go. Each echo links the record and changes nothing in the folder; the server ends
// holding what the folder holds. Both directions run: the real watcher and sync service, and the
// poller, whose cycles the tests call directly.

#include "remote/one_device_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

using namespace remote_test;

namespace {

class OwnEcho : public OneDevice {};

// A file made here, renamed, and edited a moment later; the echoes of its creation, its rename
// and its edits come in one cycle or spread over several. One file at the new name with the
// newest content on both sides; the record holds that content's hash, so nothing goes up or
// comes down again.
enum class PollAt { End, AfterCreation, AfterRename };

class EditAfterRename : public OwnEcho, public ::testing::WithParamInterface<PollAt> {};

TEST_P(EditAfterRename, LeavesOneFileWithTheEditOnBothSides) {
    const size_t i_Downloads = downloads();
    saveAndSend("a.txt", "first");
    if (GetParam() == PollAt::AfterCreation) poll();
    rename("a.txt", "b.txt");
    ASSERT_TRUE(fun_WaitFor([&] { return onServer("b.txt") && !onServer("a.txt"); }));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    if (GetParam() == PollAt::AfterRename) poll();
    saveAndSend("b.txt", "edited after the rename");
    poll();

    EXPECT_FALSE(dev().exists("a.txt"));
    EXPECT_EQ(dev().read("b.txt"), "edited after the rename");
    EXPECT_EQ(localFiles(), (std::vector<std::string>{"b.txt=edited after the rename", "other.txt=stays"}));
    EXPECT_EQ(serverFiles(), localFiles());
    EXPECT_EQ(downloads(), i_Downloads);
    expectNoRenameFailure();
    const auto u_Record = dev().record("b.txt");
    ASSERT_TRUE(u_Record);
    EXPECT_EQ(u_Record->s_Hash.value_or(QString()), QString::fromStdString(md5("edited after the rename")));
    EXPECT_FALSE(dev().record("a.txt") && dev().record("a.txt")->b_Deleted == 0);
    expectAtRest();
    EXPECT_EQ(serverFiles(), localFiles());
}

INSTANTIATE_TEST_SUITE_P(Echoes, EditAfterRename,
                         ::testing::Values(PollAt::End, PollAt::AfterCreation, PollAt::AfterRename),
                         [](const auto& u_Info) {
                             switch (u_Info.param) {
                                 case PollAt::AfterCreation:
                                     return "PollAfterCreation";
                                 case PollAt::AfterRename:
                                     return "PollAfterRename";
                                 default:
                                     return "OnePoll";
                             }
                         });

// Renamed or moved here while that change waits to go (its request held before the server acts):
// the echoes of the file's earlier uploads bring nothing back at the old name, and once the
// change is sent its echoes leave the file where it is.
struct Relocation {
    const char* s_Label;
    const char* s_Target;    // the file's new place in the folder
    const char* s_Endpoint;  // the request that carries the change to the server
};

class RelocationQueued : public OwnEcho, public ::testing::WithParamInterface<Relocation> {};

TEST_P(RelocationQueued, TheOlderEchoesBringNothingBack) {
    const Relocation& u_Case = GetParam();
    const QString s_Target = QString::fromLatin1(u_Case.s_Target);
    if (s_Target.contains('/')) {
        ASSERT_TRUE(QDir(dev().s_Root).mkpath(s_Target.section('/', 0, -2)));
    }
    const size_t i_Downloads = downloads();
    saveAndSend("a.txt", "first");
    saveAndSend("a.txt", "second");
    holdNext(u_Case.s_Endpoint);
    rename("a.txt", s_Target);
    ASSERT_TRUE(u_Gate->met_Reached());
    pollOnce();  // the creation and the update, both at the old name

    EXPECT_FALSE(dev().exists("a.txt"));
    EXPECT_EQ(dev().read(s_Target), "second");

    open();
    const std::string s_Name = s_Target.section('/', -1).toStdString();
    const std::string s_Folder = s_Target.contains('/') ? s_Target.section('/', 0, -2).toStdString() : "";
    ASSERT_TRUE(fun_WaitFor([&] { return onServer(s_Name, s_Folder) == "second" && !onServer("a.txt"); },
                            std::chrono::seconds(20)));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    poll();  // the echoes of the rename or of the move

    EXPECT_FALSE(dev().exists("a.txt"));
    EXPECT_EQ(dev().read(s_Target), "second");
    const auto u_Record = dev().record(QString::fromStdString(s_Name), QString::fromStdString(s_Folder));
    ASSERT_TRUE(u_Record);
    EXPECT_EQ(u_Record->b_Deleted, 0);
    EXPECT_EQ(serverFiles(), localFiles());
    EXPECT_EQ(downloads(), i_Downloads);
    expectNoRenameFailure();
    expectAtRest();
    EXPECT_EQ(serverFiles(), localFiles());
    EXPECT_EQ(localFiles().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Echoes, RelocationQueued,
                         ::testing::Values(Relocation{"Rename", "b.txt", "/api/files/rename"},
                                           Relocation{"Move", "sub/a.txt", "/api/files/delete"}),
                         [](const auto& u_Info) { return std::string(u_Info.param.s_Label); });

// Deleted here, the deletion waiting to go or sent already: the echoes of the file's earlier
// uploads do not bring it back, and the deletion stands on the server.
class DeletedHere : public OwnEcho, public ::testing::WithParamInterface<bool> {};

TEST_P(DeletedHere, TheEchoesOfEarlierUploadsBringNothingBack) {
    const bool b_Sent = GetParam();
    const size_t i_Downloads = downloads();
    saveAndSend("a.txt", "first");
    saveAndSend("a.txt", "second");
    if (!b_Sent) holdNext("/api/files/delete");
    ASSERT_TRUE(QFile::remove(dev().path("a.txt")));
    if (b_Sent) {
        ASSERT_TRUE(fun_WaitFor([&] { return !onServer("a.txt"); }, std::chrono::seconds(20)));
        ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    } else {
        ASSERT_TRUE(u_Gate->met_Reached());
    }
    const auto s_Mark = dev().mark();
    pollOnce();

    EXPECT_FALSE(dev().exists("a.txt"));
    if (!b_Sent) open();
    ASSERT_TRUE(fun_WaitFor([&] { return !onServer("a.txt"); }, std::chrono::seconds(20)));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    poll();

    EXPECT_FALSE(dev().exists("a.txt"));
    EXPECT_FALSE(onServer("a.txt"));
    EXPECT_NE(dev().mark(), s_Mark);  // no echo is held back as a download still owed
    EXPECT_EQ(downloads(), i_Downloads);
    const auto u_Record = dev().record("a.txt");
    ASSERT_TRUE(u_Record);
    EXPECT_NE(u_Record->b_Deleted, 0);
    expectAtRest();
    EXPECT_EQ(serverFiles(), localFiles());
    EXPECT_FALSE(dev().exists("a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Echoes, DeletedHere, ::testing::Bool(),
                         [](const auto& u_Info) { return u_Info.param ? "Sent" : "Queued"; });

// Renamed a -> b and sent, then renamed b -> c (waiting to go, or sent too): the echo of the
// first rename leaves c where it is and brings no b.
class RenamedAgain : public OwnEcho, public ::testing::WithParamInterface<bool> {};

TEST_P(RenamedAgain, TheEchoOfTheFirstRenameLeavesTheSecond) {
    const bool b_Sent = GetParam();
    const size_t i_Downloads = downloads();
    saveAndSend("a.txt", "content");
    rename("a.txt", "b.txt");
    ASSERT_TRUE(fun_WaitFor([&] { return onServer("b.txt") && !onServer("a.txt"); }));
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    if (!b_Sent) holdNext("/api/files/rename");
    rename("b.txt", "c.txt");
    if (b_Sent) {
        ASSERT_TRUE(fun_WaitFor([&] { return onServer("c.txt") && !onServer("b.txt"); }));
        ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    } else {
        ASSERT_TRUE(u_Gate->met_Reached());
    }
    pollOnce();

    EXPECT_FALSE(dev().exists("a.txt"));
    EXPECT_FALSE(dev().exists("b.txt"));
    EXPECT_EQ(dev().read("c.txt"), "content");
    // The record stays with its file: the echo does not take it back to the name it had.
    const auto u_Record = dev().record("c.txt");
    ASSERT_TRUE(u_Record) << a_PollText;
    EXPECT_EQ(u_Record->b_Deleted, 0);
    EXPECT_FALSE(dev().record("b.txt")) << a_PollText;
    if (!b_Sent) {
        open();
        ASSERT_TRUE(fun_WaitFor([&] { return onServer("c.txt") && !onServer("b.txt"); }));
        ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
        poll();
    }

    EXPECT_EQ(localFiles(), (std::vector<std::string>{"c.txt=content", "other.txt=stays"}));
    EXPECT_EQ(serverFiles(), localFiles());
    EXPECT_EQ(downloads(), i_Downloads);
    expectNoRenameFailure();
    expectAtRest();
    EXPECT_EQ(serverFiles(), localFiles());
}

INSTANTIATE_TEST_SUITE_P(Echoes, RenamedAgain, ::testing::Bool(),
                         [](const auto& u_Info) { return u_Info.param ? "Sent" : "Queued"; });

// Another device's edit of a file renamed here, the rename still waiting to go: that is no echo.
// The other device's version comes down, and ends on the server as well.
TEST_F(OwnEcho, AnotherDevicesEditOfAFileRenamedHereStillComesDown) {
    const auto i_Id = u_Server.met_AddFile("alice", "a.txt", "", "shared");
    poll();
    ASSERT_EQ(dev().read("a.txt"), "shared");
    ASSERT_TRUE(fun_WaitFor([&] {
        return !dev().u_Session->met_GetWatcherManager()->u_Handler->met_IsIgnored(dev().path("a.txt"));
    }));
    holdNext("/api/files/rename");
    rename("a.txt", "b.txt");
    ASSERT_TRUE(u_Gate->met_Reached());
    u_Server.met_UpdateFile(i_Id, "edited on the other device");
    const std::string s_Text = pollOnce();

    EXPECT_EQ(s_Text.find("Own change reported back"), std::string::npos) << s_Text;
    auto holds = [](const std::vector<std::string>& a_Files, const std::string& s_Content) {
        return std::any_of(a_Files.begin(), a_Files.end(), [&](const std::string& s_File) {
            return s_File.size() > s_Content.size() && s_File.ends_with("=" + s_Content);
        });
    };
    EXPECT_TRUE(holds(localFiles(), "edited on the other device")) << ::testing::PrintToString(localFiles());
    open();
    ASSERT_TRUE(fun_WaitFor([&] { return settled(); }, std::chrono::seconds(20)));
    poll();
    EXPECT_TRUE(holds(localFiles(), "edited on the other device")) << ::testing::PrintToString(localFiles());
    EXPECT_TRUE(holds(serverFiles(), "edited on the other device"))
        << ::testing::PrintToString(serverFiles());
}

// Deleted on another device, then made there again with the same content: the new file is no
// echo of what this device once sent, and comes down.
TEST_F(OwnEcho, AFileDeletedThereAndMadeAgainWithTheSameContentComesDown) {
    saveAndSend("a.txt", "the same words");
    poll();
    const auto u_First = u_Server.met_GetFile("alice", "a.txt", "");
    ASSERT_TRUE(u_First);
    ASSERT_TRUE(u_Server.met_DeleteFile(u_First->i_Id));
    poll();
    ASSERT_FALSE(dev().exists("a.txt"));
    u_Server.met_AddFile("alice", "a.txt", "", "the same words");
    poll();

    EXPECT_EQ(dev().read("a.txt"), "the same words") << a_PollText;
    const auto u_Record = dev().record("a.txt");
    ASSERT_TRUE(u_Record);
    EXPECT_EQ(u_Record->b_Deleted, 0);
}

// Two saves sent and their echoes back; then another device (or a restore on the web) returns
// the file to the first content. That is the other device's change, and comes down.
TEST_F(OwnEcho, AnotherDevicesReturnToAContentSentEarlierComesDown) {
    saveAndSend("a.txt", "v1");
    saveAndSend("a.txt", "version two");
    poll();
    ASSERT_EQ(dev().read("a.txt"), "version two");
    const auto u_File = u_Server.met_GetFile("alice", "a.txt", "");
    ASSERT_TRUE(u_File);
    ASSERT_TRUE(u_Server.met_UpdateFile(u_File->i_Id, "v1"));
    poll();

    EXPECT_EQ(dev().read("a.txt"), "v1") << a_PollText;
    EXPECT_EQ(onServer("a.txt"), "v1");
}

}  // namespace
