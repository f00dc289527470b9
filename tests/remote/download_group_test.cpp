// The rows of one cycle's downloads become durable in groups. While the next body is on its way
// the group is committed all the same, so that nobody else waits on the write lock; a path goes
// back to the watcher and the folder pass only once its rows are durable; and a group that could
// not be committed, or a record that could not be written, holds the mark back, so that the next
// cycle records its files.

#include "remote/remote_fixture.h"
#include "support/request_gate.h"

#include <condition_variable>

#include "flow/engine_fixture.h"
#include "storage/connection.h"

using namespace remote_test;

namespace {

using test_support::Gate;

class DownloadGroup : public RemoteFixture {
protected:
    void TearDown() override {
        if (u_Gate) u_Gate->met_Open();
        if (u_Poll.joinable()) u_Poll.join();
        RemoteFixture::TearDown();
    }
    // Seen from a connection of its own: only durable rows.
    long long durableRecords(const QString& s_Name) {
        Connection u_Conn(dev().s_Db);
        return u_Conn
            .met_Query(
                QStringLiteral("SELECT COUNT(*) FROM tbl_FileMetadata WHERE s_Name = ? AND b_Deleted = 0"),
                {s_Name})[0][0]
            .met_ToInt()
            .value_or(-1);
    }

    std::shared_ptr<Gate> u_Gate;
    std::thread u_Poll;
};

// The second of two downloads waits at the server: the first one's rows become durable meanwhile,
// another writer gets through, and the first path is handed back only then (its release follows).
TEST_F(DownloadGroup, TheRowsOfADownloadAreCommittedWhileTheNextOneWaitsAtTheServer) {
    ASSERT_TRUE(dev().startWatcher());
    u_Server.met_AddFile("alice", "first.txt", "", "first body", false);
    u_Server.met_AddFile("alice", "second.txt", "", "second body", false);
    u_Gate = std::make_shared<Gate>();
    fake_quorvel::Fault u_Fault;
    u_Fault.u_Hold = [u_Gate = u_Gate] { u_Gate->met_Hold(); };
    u_Fault.i_Skip = 1;
    u_Fault.i_Times = 1;
    u_Server.met_AddFault("/api/sync/download", u_Fault);
    u_Poll = std::thread([this] { dev().u_Remote->met_PollOnce(); });
    ASSERT_TRUE(u_Gate->met_Reached());

    EXPECT_EQ(dev().read("first.txt"), "first body");
    ASSERT_TRUE(fun_WaitFor([&] { return durableRecords("first.txt") == 1; }, std::chrono::seconds(5)));
    // No write lock stays behind while the poller waits: a writer with a short wait gets through.
    {
        Connection u_Other(dev().s_Db, 1000);
        EXPECT_NO_THROW({
            u_Other.met_Execute(QStringLiteral("UPDATE tbl_Settings SET s_Username = s_Username"));
            u_Other.met_Commit();
        });
    }
    const auto u_Handler = dev().u_Session->met_GetWatcherManager()->u_Handler;
    EXPECT_TRUE(fun_WaitFor([&] { return !dev().u_Sync->met_IsPathDownloading(dev().path("first.txt")); }));
    EXPECT_TRUE(fun_WaitFor([&] { return !u_Handler->met_IsIgnored(dev().path("first.txt")); }));
    EXPECT_TRUE(dev().u_Sync->met_IsPathDownloading(dev().path("second.txt")));

    u_Gate->met_Open();
    u_Poll.join();
    EXPECT_EQ(dev().read("second.txt"), "second body");
    EXPECT_EQ(durableRecords("second.txt"), 1);
    EXPECT_TRUE(dev().mark().has_value());
    EXPECT_TRUE(u_Server.met_RequestsTo("/api/files/upload").empty());
}

// A cycle's rows cannot be committed (a reader holds the database past the group's busy wait):
// the file is in place, the mark stays where it was, and the next cycle records the file, once,
// without a conflict copy and without sending it back.
TEST_F(DownloadGroup, AGroupThatCouldNotBeCommittedHoldsTheMarkAndIsRecordedByTheNextCycle) {
    RemoteSyncTiming u_Timing = fastRemoteTiming();
    u_Timing.i_BusyTimeoutMs = 100;
    u_Device = std::make_unique<Device>(u_Server, flow::fastTiming(), u_Timing);
    u_Server.met_AddFile("alice", "first.txt", "", "first body");
    dev().u_Remote->met_PollOnce();
    ASSERT_EQ(dev().read("first.txt"), "first body");
    const auto s_Mark = dev().mark();
    ASSERT_TRUE(s_Mark);

    u_Server.met_AddFile("alice", "late.txt", "", "late body");
    {
        flow::HeldDatabase u_Hold(dev().s_Db, "BEGIN; SELECT COUNT(*) FROM tbl_FileMetadata;");
        dev().u_Remote->met_PollOnce();
    }
    EXPECT_EQ(dev().read("late.txt"), "late body");
    EXPECT_EQ(durableRecords("late.txt"), 0);
    EXPECT_EQ(dev().mark(), s_Mark);

    dev().u_Remote->met_PollOnce();
    EXPECT_EQ(durableRecords("late.txt"), 1);
    EXPECT_NE(dev().mark(), s_Mark);
    EXPECT_EQ(dev().read("late.txt"), "late body");
    EXPECT_TRUE(QDir(dev().s_Root).entryList({QStringLiteral("late (conflict *)*")}, QDir::Files).isEmpty());
    EXPECT_TRUE(u_Server.met_RequestsTo("/api/files/upload").empty());
}

// The database is locked when a download's record is written, after its body is in place, in the
// change feed and in the session's snapshot. The download counts as failed: the mark stays where it
// was, the file after it (whose body the server holds until the lock is gone) is recorded, and the
// next cycle records the file, once, without a conflict copy, without sending it back and without
// fetching the other file again.
TEST_F(DownloadGroup, ADownloadWhoseRecordCouldNotBeWrittenHoldsTheMarkAndIsRecordedByTheNextCycle) {
    u_Server.met_AddAccount("bob", "secret");
    for (const bool b_Feed : {true, false}) {
        SCOPED_TRACE(b_Feed ? "change feed" : "snapshot");
        // Each case on an account of its own, so that the other's files are not in its snapshot.
        const std::string s_User = b_Feed ? "alice" : "bob";
        RemoteSyncTiming u_Timing = fastRemoteTiming();
        u_Timing.i_BusyTimeoutMs = 100;
        u_Device.reset();
        u_Device = std::make_unique<Device>(u_Server, flow::fastTiming(), u_Timing, s_User, "secret");
        ASSERT_TRUE(dev().startWatcher());
        std::optional<QString> s_Mark;
        if (b_Feed) {
            u_Server.met_AddFile(s_User, "first.txt", "", "first body");
            dev().u_Remote->met_PollOnce();
            ASSERT_EQ(dev().read("first.txt"), "first body");
            s_Mark = dev().mark();
            ASSERT_TRUE(s_Mark);
        }
        u_Server.met_AddFile(s_User, "late.txt", "", "late body", b_Feed);
        u_Server.met_AddFile(s_User, "next.txt", "", "next body", b_Feed);
        u_Gate = std::make_shared<Gate>();
        fake_quorvel::Fault u_Fault;
        u_Fault.u_Hold = [u_Gate = u_Gate] { u_Gate->met_Hold(); };
        u_Fault.i_Skip = 1;  // late.txt's body passes, next.txt's waits
        u_Fault.i_Times = 1;
        u_Server.met_AddFault("/api/sync/download", u_Fault);
        const size_t i_DownloadsBefore = u_Server.met_RequestsTo("/api/sync/download").size();
        {
            // Another program holds the write lock while late.txt arrives; it lets go once the
            // poller has gone on to next.txt, so that the mark could be stored after the cycle.
            flow::HeldDatabase u_Hold(dev().s_Db, "BEGIN IMMEDIATE");
            u_Poll = std::thread([this] { dev().u_Remote->met_PollOnce(); });
            ASSERT_TRUE(u_Gate->met_Reached());
            EXPECT_EQ(dev().read("late.txt"), "late body");
        }
        u_Gate->met_Open();
        u_Poll.join();
        u_Gate.reset();
        EXPECT_EQ(durableRecords("late.txt"), 0);
        EXPECT_EQ(durableRecords("next.txt"), 1);
        EXPECT_EQ(dev().mark(), s_Mark);

        dev().u_Remote->met_PollOnce();
        EXPECT_EQ(durableRecords("late.txt"), 1);
        EXPECT_EQ(durableRecords("next.txt"), 1);
        EXPECT_TRUE(dev().mark().has_value());
        EXPECT_NE(dev().mark(), s_Mark);
        EXPECT_EQ(dev().read("late.txt"), "late body");
        EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), i_DownloadsBefore + 3);
        EXPECT_TRUE(QDir(dev().s_Root).entryList({QStringLiteral("* (conflict *)*")}, QDir::Files).isEmpty());
        ASSERT_TRUE(fun_WaitFor([&] { return dev().idle(); }));
        EXPECT_TRUE(u_Server.met_RequestsTo("/api/files/upload").empty());
    }
}

}  // namespace
