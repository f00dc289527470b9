/*
 * Exercises the pause rules end to end against a database in a temporary home, with a fixed clock
 * where the time matters. A pause or resume goes through the manager, which shares the sync
 * service with the fixture, and the outcome is read back from the file record, the log rows and
 * the upload queue. A resume that owes an upload finishes on another thread, so the tests wait for
 * its last step before they read the queue. Setting the service's in-progress flag beforehand
 * keeps a triggered worker from emptying that queue.
 */
#include <gtest/gtest.h>

#include <thread>

#include "services/auth.h"
#include "services/pause_manager.h"
#include "services/sync.h"
#include "storage/connection.h"
#include "support/queue_probe.h"
#include "support/test_support.h"

using namespace test_support;

namespace {

class PauseTest : public ::testing::Test {
protected:
    // The database has to exist before the service is used on it. The use count is taken last, so
    // references held by the objects built here belong to the resting level that TearDown waits
    // for.
    void SetUp() override {
        u_Home.met_CreateDatabase();
        u_Sync = SyncService::met_Create(std::make_shared<AuthService>());
        u_Pause = std::make_unique<PauseManager>(u_Sync);
        i_File = u_Sync->u_FileRepo.met_Insert(QStringLiteral("a.txt"), QStringLiteral("abc"),
                                               QStringLiteral("txt"), QString(), 3,
                                               QStringLiteral("2024-05-01 09:00:00"), 0);
        l_BaseUses = u_Sync.use_count();
    }
    void TearDown() override {
        // A resume or a run started by the test holds the service on a thread of its own: let it
        // end before the folder, the database and the process go away under it.
        test_support::fun_WaitFor([this] { return u_Sync.use_count() <= l_BaseUses; });
        u_Sync->met_StopPauseWatcher();
    }

    // Counts log rows with this action; without a message, rows count whatever their message is.
    int rows(const QString& s_Action, const std::optional<QString>& s_Message = std::nullopt) {
        return test_support::fun_LogRowCount(u_Sync->s_DbPath, std::nullopt, s_Action, s_Message);
    }
    // The id must name a stored row, since the lookup result is dereferenced directly.
    FileMetadata record(long long i_Id) { return *u_Sync->u_FileRepo.met_GetById(i_Id); }

    TempHome u_Home;
    std::shared_ptr<SyncService> u_Sync;
    std::unique_ptr<PauseManager> u_Pause;
    long long i_File = 0;
    // Use count of u_Sync when no background thread holds it; a higher count means work is still
    // running.
    long l_BaseUses = 0;
};

TEST_F(PauseTest, PauseEndsOnAWholeMinuteAndRefusesThePastOrZeroMinutes) {
    FixedClock u_Clock(FixedClock::met_Local(2024, 5, 1, 10, 15, 40));
    // Refused for its 0 minutes alone: the end time itself lies ten minutes ahead.
    EXPECT_FALSE(u_Pause->met_SetPause(i_File, QStringLiteral("2024-05-01 10:25:40"), 0));
    EXPECT_FALSE(
        u_Pause->met_SetPause(i_File, QStringLiteral("2024-05-01 10:15:59"), 1));  // this minute: 10:15:00
    EXPECT_EQ(rows(QStringLiteral("Paused")), 0);
    EXPECT_FALSE(record(i_File).d_PauseExpiration.has_value());

    // Queued first, so that the empty queue below shows the pause withdrawing the file.
    u_Sync->met_AddFileToSyncQueue(i_File);
    EXPECT_TRUE(u_Pause->met_SetPause(i_File, QStringLiteral("2024-05-01 10:25:40"), 10));
    // The seconds are cut, not rounded: 10:25:40 is stored as 10:25:00.
    EXPECT_EQ(record(i_File).d_PauseExpiration, QStringLiteral("2024-05-01 10:25:00"));
    EXPECT_TRUE(test_support::fun_QueuedIds(*u_Sync).empty());
    EXPECT_EQ(rows(QStringLiteral("Paused"), QStringLiteral("Paused for 10 minutes")), 1);
    // Again within 2 s: no second row.
    EXPECT_TRUE(u_Pause->met_SetPause(i_File, QStringLiteral("2024-05-01 10:16:00"), 1));
    EXPECT_EQ(rows(QStringLiteral("Paused")), 1);
    // Later, one minute still reads "minutes".
    u_Clock.met_Advance(std::chrono::seconds(3));
    // The clock now reads 10:15:43, three seconds after the first row, so the 2 s window no longer
    // suppresses a new one.
    EXPECT_TRUE(u_Pause->met_SetPause(i_File, QStringLiteral("2024-05-01 10:17:00"), 1));
    EXPECT_EQ(rows(QStringLiteral("Paused"), QStringLiteral("Paused for 1 minutes")), 1);
}

TEST_F(PauseTest, ResumeQueuesOnlyAChangedFile) {
    FixedClock u_Clock(FixedClock::met_Local(2024, 5, 1, 10, 0, 0));
    // A run "in progress" keeps the worker that the resume triggers from taking the queue away.
    u_Sync->b_SyncInProgress = true;
    ASSERT_TRUE(u_Pause->met_SetPause(i_File, QStringLiteral("2024-05-01 11:00:00"), 60));
    ResumeResult u_Result = u_Pause->met_ResumeByUser(i_File);
    EXPECT_FALSE(u_Result.queued);
    EXPECT_FALSE(u_Result.changed);
    EXPECT_TRUE(test_support::fun_QueuedIds(*u_Sync).empty());
    EXPECT_FALSE(record(i_File).d_PauseExpiration.has_value());
    EXPECT_EQ(rows(QStringLiteral("Resumed"), QStringLiteral("Resumed by user")), 1);
    u_Pause->met_ResumeByUser(i_File);  // within 2 s: no second row
    EXPECT_EQ(rows(QStringLiteral("Resumed")), 1);

    // The flag is set by hand. The file's pause has already ended, so this second resume depends
    // on the flag and not on a running pause.
    u_Sync->u_FileRepo.met_SetChangedDuringPause(i_File, 1);
    u_Result = u_Pause->met_ResumeByUser(i_File);
    EXPECT_TRUE(u_Result.queued);
    EXPECT_TRUE(u_Result.changed);
    // The resume thread queues the file, then clears the flag.
    EXPECT_TRUE(test_support::fun_WaitFor([&] { return record(i_File).b_ChangedDuringPause == 0; }));
    // Reading the queue is meaningful just because the flag is already 0: queueing comes before
    // clearing.
    EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), std::vector<long long>{i_File});

    // An id without a record reports nothing queued instead of failing.
    EXPECT_EQ(u_Pause->met_ResumeByUser(999999).queued, false);
}

TEST_F(PauseTest, WatcherCycleEndsExpiredPausesAndQueuesWhatOwesAnUpload) {
    FixedClock u_Clock(FixedClock::met_Local(2024, 5, 1, 10, 0, 0));
    const long long i_Placeholder = u_Sync->u_FileRepo.met_Insert(
        QStringLiteral("b.txt"), QString(64, QLatin1Char('0')), QStringLiteral("txt"), QString(), 1,
        QStringLiteral("2024-05-01 09:00:00"), 0);
    const long long i_Later =
        u_Sync->u_FileRepo.met_Insert(QStringLiteral("c.txt"), QStringLiteral("abc"), QStringLiteral("txt"),
                                      QString(), 1, QStringLiteral("2024-05-01 09:00:00"), 0);
    // The three ends surround the clock's 10:00:00. An end equal to now has expired, one a minute
    // earlier has too, and one a minute later must survive the cycle untouched.
    u_Sync->u_FileRepo.met_SetPauseExpiration(i_File, QStringLiteral("2024-05-01 10:00:00"));
    u_Sync->u_FileRepo.met_SetPauseExpiration(i_Placeholder, QStringLiteral("2024-05-01 09:59:00"));
    u_Sync->u_FileRepo.met_SetPauseExpiration(i_Later, QStringLiteral("2024-05-01 10:01:00"));
    // The unchanged file is not queued; the placeholder file is, though its flag is 0.
    // (A run "in progress" keeps the triggered worker from taking the queue away.)
    u_Sync->b_SyncInProgress = true;
    u_Sync->met_PauseWatcherCycle();
    EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), (std::vector<long long>{i_Placeholder}));
    EXPECT_FALSE(record(i_File).d_PauseExpiration.has_value());
    EXPECT_FALSE(record(i_Placeholder).d_PauseExpiration.has_value());
    EXPECT_EQ(record(i_Later).d_PauseExpiration, QStringLiteral("2024-05-01 10:01:00"));
    // Both ended pauses are logged, including that of the file which was not queued.
    EXPECT_EQ(rows(QStringLiteral("Resumed"), QStringLiteral("Pause expired")), 2);
}

TEST_F(PauseTest, StoppingTheWatcherDuringItsWaitEndsItAtOnce) {
    const auto d_Start = std::chrono::steady_clock::now();
    // A stop that sat out a wait of a second or more would break the 900 ms bound. TearDown stops
    // the watcher again, so a second stop must be harmless.
    u_Sync->met_StopPauseWatcher();
    EXPECT_LT(std::chrono::steady_clock::now() - d_Start, std::chrono::milliseconds(900));
}

}  // namespace
