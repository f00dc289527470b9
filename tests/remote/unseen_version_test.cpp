// Two devices on one account change the same files close together, with the server reporting
// every device's own changes back to it. Whatever the order, no upload or deletion replaces a
// version its device has not seen: every version a user saved survives on both devices and the
// server, one at the file's name and the others as conflict copies.
//
// The pollers run with an interval far longer than a test, so each reading of the change feed
// is one the test makes (or the upload run makes): the other device's change is made to reach
// the server while this device's change is on its way, by holding a server reply.

#include "remote/two_devices_fixture.h"

using namespace remote_test;

namespace {

class UnseenVersion : public TwoDevices {};

struct EditOrder {
    const char* s_Name;
    bool b_MakerFirst;  // the device that made the file saves and uploads first
};

class EditsASecondApart : public UnseenVersion, public ::testing::WithParamInterface<EditOrder> {};

// One device's edit reaches the server; a second later, before that device has its reply, the
// other device saves its own edit of the same file. Its upload would replace a version it has
// never seen: it takes that version first and keeps its own edit as a conflict copy, which
// then reaches the server and the first device.
TEST_P(EditsASecondApart, BothVersionsSurviveOnBothDevicesAndTheServer) {
    sharedFile("plan.txt", "v1");
    Device& u_First = GetParam().b_MakerFirst ? a() : b();
    Device& u_Second = GetParam().b_MakerFirst ? b() : a();
    duringNextUpload([&] {
        u_Second.write("plan.txt", "second device's edit");
        // Its change goes out while the first upload's reply is still on its way.
        fun_WaitFor([&] { return holds(serverFiles(), "second device's edit"); }, std::chrono::seconds(20));
    });
    u_First.write("plan.txt", "first device's edit");
    ASSERT_TRUE(fun_WaitFor([&] { return holds(serverFiles(), "second device's edit"); }));
    settle();

    const Contents a_Files = folderOf(a());
    EXPECT_TRUE(holds(a_Files, "first device's edit"));
    EXPECT_TRUE(holds(a_Files, "second device's edit"));
    EXPECT_EQ(conflictCopies(a_Files).size(), 1u);
    EXPECT_EQ(a_Files.size(), 2u);
    expectAllEqual();
}

// The same for an edit that only a folder comparison finds (saved while nothing watched): the
// comparison's upload would replace the other device's newer version; that version comes
// down first and the edit is kept and sent as a conflict copy.
TEST_F(UnseenVersion, AnEditFoundByAFolderComparisonTakesTheNewerServerVersionFirst) {
    sharedFile("plan.txt", "v1");
    a().u_Session->met_StopWatcher();
    a().write("plan.txt", "a's edit while nothing watched");
    b().write("plan.txt", "b's edit");
    ASSERT_TRUE(fun_WaitFor([&] { return holds(serverFiles(), "b's edit"); }));
    ASSERT_TRUE(a().startWatcher());
    a().u_Sync->met_RequestFolderPass();
    ASSERT_TRUE(fun_WaitFor([&] { return holds(serverFiles(), "a's edit while nothing watched"); }));
    settle();

    const Contents a_Files = folderOf(a());
    EXPECT_EQ(a_Files.at("plan.txt"), "b's edit");
    ASSERT_EQ(conflictCopies(a_Files).size(), 1u);
    EXPECT_EQ(a_Files.at(conflictCopies(a_Files)[0].toStdString()), "a's edit while nothing watched");
    expectAllEqual();
}

INSTANTIATE_TEST_SUITE_P(Orders, EditsASecondApart,
                         ::testing::Values(EditOrder{"MakerFirst", true}, EditOrder{"MakerSecond", false}),
                         [](const auto& u_Info) { return std::string(u_Info.param.s_Name); });

// A deletion queued here while the other device's newer edit is in the feed: the edit comes
// down instead, the deletion is dropped, and the edit exists everywhere.
TEST_F(UnseenVersion, ADeletionQueuedHereNeverRemovesTheOtherDevicesNewerEdit) {
    sharedFile("plan.txt", "v1");
    sharedFile("other.txt", "stays");
    // b's edit reaches the server; before its reply leaves, a deletes its copy of the file.
    duringNextUpload([&] {
        ASSERT_TRUE(QFile::remove(a().path("plan.txt")));
        fun_WaitFor([&] { return a().exists("plan.txt") || !u_Server.met_GetFile("alice", "plan.txt", ""); },
                    std::chrono::seconds(20));
        fun_WaitFor([&] { return quiet(a()); }, std::chrono::seconds(20));
    });
    b().write("plan.txt", "v2 from b");
    // b's watcher has heard the save once its upload is on the server; only then can the
    // devices be judged at rest.
    ASSERT_TRUE(fun_WaitFor([&] { return holds(serverFiles(), "v2 from b"); }, std::chrono::seconds(30)));
    ASSERT_TRUE(fun_WaitFor([&] { return quiet(a()) && quiet(b()); }, std::chrono::seconds(30)));
    settle();

    EXPECT_EQ(a().read("plan.txt"), "v2 from b");
    EXPECT_EQ(b().read("plan.txt"), "v2 from b");
    const auto u_OnServer = u_Server.met_GetFile("alice", "plan.txt", "");
    ASSERT_TRUE(u_OnServer);
    EXPECT_EQ(u_OnServer->a_Content, "v2 from b");
    expectAllEqual();
}

}  // namespace

namespace {

// Both devices edit, rename and delete the same files, each change made while the other
// device's change of that file is on its way to the server. In the end both folders and the
// server hold the same files, and every version a user saved and did not remove is among them.
TEST_F(UnseenVersion, EditsRenamesAndDeletionsOfTheSameFilesCrossingEachOtherLoseNoVersion) {
    for (const char* s_Name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"})
        sharedFile(s_Name, QByteArray(s_Name).replace(".txt", "0"));
    // The next request to the endpoint reaches the server, which carries it out, and before its
    // reply leaves, device d makes its change and goes on until f_Arrived holds.
    auto meanwhile = [&](const std::string& s_Endpoint, Device& d, std::function<void()> f_Change,
                         std::function<bool()> f_Arrived) {
        Fault u_Fault;
        u_Fault.i_Times = 1;
        u_Fault.f_BeforeSend = [&d, f_Change, f_Arrived] {
            f_Change();
            fun_WaitFor(f_Arrived, std::chrono::seconds(20));
            fun_WaitFor([&] { return quiet(d); }, std::chrono::seconds(20));
        };
        u_Server.met_AddFault(s_Endpoint, u_Fault);
    };
    auto serverHolds = [&](const QByteArray& a_Content) {
        return [&, a_Content] { return holds(serverFiles(), a_Content); };
    };

    // An edit against an edit.
    meanwhile(
        "/api/files/upload", b(), [&] { b().write("a.txt", "a by b"); }, serverHolds("a by b"));
    a().write("a.txt", "a by a");
    ASSERT_TRUE(fun_WaitFor(serverHolds("a by b")));
    settle();

    // An edit against a rename made on the other device.
    meanwhile(
        "/api/files/rename", a(), [&] { a().write("b.txt", "b by a"); }, serverHolds("b by a"));
    ASSERT_TRUE(QFile::rename(b().path("b.txt"), b().path("b renamed by b.txt")));
    ASSERT_TRUE(fun_WaitFor(serverHolds("b by a")));
    settle();

    // A deletion against an edit made on the other device.
    meanwhile(
        "/api/files/upload", a(), [&] { QFile::remove(a().path("c.txt")); },
        [&] { return a().exists("c.txt") || !u_Server.met_GetFile("alice", "c.txt", ""); });
    b().write("c.txt", "c by b");
    ASSERT_TRUE(fun_WaitFor(serverHolds("c by b")));
    settle();

    // A rename against an edit made on the other device.
    meanwhile(
        "/api/files/upload", b(), [&] { QFile::rename(b().path("d.txt"), b().path("d2.txt")); },
        [&] { return u_Server.met_GetFile("alice", "d2.txt", "").has_value(); });
    a().write("d.txt", "d by a");
    ASSERT_TRUE(fun_WaitFor(serverHolds("d by a")));
    settle();

    // An edit against a deletion made on the other device.
    meanwhile(
        "/api/files/delete", b(), [&] { b().write("e.txt", "e by b"); }, serverHolds("e by b"));
    ASSERT_TRUE(QFile::remove(a().path("e.txt")));
    ASSERT_TRUE(fun_WaitFor([&] { return !u_Server.met_RequestsTo("/api/files/delete").empty(); }));
    settle();

    // An edit against a move into another folder made on the other device.
    QDir().mkpath(b().path("sub"));
    meanwhile(
        "/api/files/upload", b(), [&] { QFile::rename(b().path("f.txt"), b().path("sub/f.txt")); },
        [&] { return u_Server.met_GetFile("alice", "f.txt", "sub").has_value(); });
    a().write("f.txt", "f by a");
    ASSERT_TRUE(fun_WaitFor([&] { return u_Server.met_GetFile("alice", "f.txt", "sub").has_value(); }));
    settle();

    const Contents a_Files = folderOf(a());
    for (const char* s_Saved : {"a by a", "a by b", "b by a", "c by b", "d by a", "e by b", "f by a"})
        EXPECT_TRUE(holds(a_Files, s_Saved)) << s_Saved;
    expectAllEqual();
}

}  // namespace
