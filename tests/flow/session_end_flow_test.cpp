// The end of a session, reported by the server in the middle of a run or arriving after the
// service was closed: nothing more is sent with the ended login, and it is reported once.

#include "flow/owed_changes_fixture.h"

#include <QFile>

#include <thread>

using namespace flow;
using fake_quorvel::Fault;

namespace {

using SessionEnd = OwedChanges;

// The server answers this endpoint's next request, after a while, with the end of the session,
// and takes every token of the account from then on.
Fault endsTheSession(std::chrono::milliseconds u_After) {
    Fault u_Fault = Fault::met_Status(401, "Invalid or expired token");
    u_Fault.u_Delay = u_After;
    u_Fault.i_Times = 1;
    return u_Fault;
}

TEST_F(SessionEnd, ReportedByTheLastOperationOfARunStartsNoFurtherRun) {
    const long long i_First = recorded("first.txt", "one");
    const long long i_Second = recorded("second.txt", "two");
    u_Server.met_AddFault("/api/files/upload", endsTheSession(std::chrono::milliseconds(600)));
    u_Sync->met_AddFileToSyncQueue(i_First);
    std::thread u_Run([&] { runOnce(); });
    ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/files/upload") == 1; }));
    u_Server.met_ExpireTokensOf("alice");
    // Queued while the run's last upload is out.
    u_Sync->met_AddFileToSyncQueue(i_Second);
    u_Run.join();
    ASSERT_TRUE(fun_WaitFor([&] { return expired().size() == 1; }));
    EXPECT_EQ(logRows(i_First, "SyncError", QStringLiteral("Invalid or expired token")), 1);
    // The ended session's one series of attempts for the first file, nothing for the second.
    const size_t i_Uploads = requests("/api/files/upload");
    for (const auto& u_Request : u_Server.met_RequestsTo("/api/files/upload"))
        EXPECT_EQ(u_Request.met_Field("name"), "first.txt");

    // Nothing starts again before the page has ended the session: no trigger, no retry.
    u_Sync->met_SyncAllChanges();
    u_Sync->met_ScheduleRetryTimer(0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(requests("/api/files/upload"), i_Uploads);
    EXPECT_EQ(expired().size(), 1u);
    EXPECT_EQ(logRows(i_Second, "SyncError"), 0);
    EXPECT_FALSE(u_Sync->b_SyncInProgress.load());
}

TEST_F(SessionEnd, DeletionInFlightWhenTheServiceClosesRecordsNothing) {
    const struct {
        const char* s_Case;
        bool b_WithWork;  // a logout that cancels queued work, else an idle one
    } a_Cases[] = {{"logout cancelling the queue", true}, {"idle logout", false}};
    int i = 0;
    for (const auto& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Case);
        if (i > 0) {
            // A new login: a new service.
            u_Sync->met_StopPauseWatcher();
            ASSERT_TRUE(u_Auth->met_Authenticate("alice", "secret").success);
            u_Sync = SyncService::met_Create(u_Auth, timing());
            u_Sync->met_ConnectToSignal(u_Hub);
        }
        const QString s_Name = QStringLiteral("gone%1.txt").arg(++i);
        const long long i_Id = sent(s_Name, "doomed");
        ASSERT_TRUE(QFile::remove(path(s_Name)));
        u_Sync->u_FileRepo.met_SetDeleted(i_Id);
        u_Server.met_AddFault("/api/files/delete", endsTheSession(std::chrono::milliseconds(600)));
        const size_t i_Deletes = requests("/api/files/delete");
        u_Sync->met_AddFileToSyncQueue(i_Id);
        std::thread u_Run([&] { runOnce(); });
        ASSERT_TRUE(fun_WaitFor([&] { return requests("/api/files/delete") == i_Deletes + 1; }));
        // The user logs out while the deletion is out; the server logout ends the token.
        if (u_Case.b_WithWork)
            u_Sync->met_CancelAllSynchronizations();
        else
            u_Sync->met_MarkClosed();
        u_Server.met_ExpireTokensOf("alice");
        u_Run.join();
        EXPECT_TRUE(expired().empty());
        EXPECT_EQ(logRows(i_Id, "SyncError", QStringLiteral("Invalid or expired token")), 0);
        EXPECT_EQ(logRows(i_Id, "Synchronized", QStringLiteral("Deletion synchronized successfully")), 0);
    }
}

}  // namespace
