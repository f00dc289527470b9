// While a run works on one upload, the next files of its list are sampled ahead, and so are the
// files queued meanwhile, for the run that takes them next. These cases show that a sample taken
// ahead never lets a file through that the wait at its own turn would have held back, and that a
// file which held still while an earlier run was busy does not start its wait anew.

#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/offline_reconciler.h"
#include "engine_fixture.h"
#include "services/stability_sampler.h"
#include "services/sync_internal.h"
#include "utils/console.h"
#include "utils/date_time.h"

namespace flow {
namespace {

class SampledAhead : public EngineFixture {
protected:
    // Records the folder's files as the first comparison does and queues them in name order.
    std::vector<long long> recordAndQueue() {
        test_support::PrintCapture u_Quiet;
        const ReconciliationSummary u_Summary = OfflineReconciler(s_Db, s_Root).met_PerformReconciliation();
        u_Sync->met_AddFilesToSyncQueue(u_Summary.affected_file_ids);
        return u_Summary.affected_file_ids;
    }
    // Appends to a file every 20 ms until stopped, so that it never holds still.
    std::thread keepWriting(const QString& s_Relative, std::atomic<bool>& b_Stop) {
        return std::thread([this, s_Relative, &b_Stop] {
            while (!b_Stop) {
                QFile u_File(path(s_Relative));
                u_File.open(QIODevice::Append);
                u_File.write("x");
                u_File.close();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
};

TEST_F(SampledAhead, FileChangedAfterItsSamplesWaitsUntilItIsStableAgain) {
    const double d_Interval = fastTiming().f_StableCheckInterval;
    for (const bool b_Change : {false, true}) {
        SCOPED_TRACE(b_Change ? "changed after the samples" : "unchanged");
        const QString s_Path = path(b_Change ? "changed.txt" : "still.txt");
        test_support::fun_WriteFile(s_Path, "first");
        StabilitySampler u_Sampler(d_Interval);
        u_Sampler.met_Track({s_Path});
        // Enough samples ahead for the file to count as stable on its own.
        std::this_thread::sleep_for(std::chrono::duration<double>(d_Interval * 6));
        if (b_Change) test_support::fun_WriteFile(s_Path, "second, longer");

        u_Sync->b_SyncInProgress = true;
        t_u_AheadSampler = &u_Sampler;
        test_support::PrintCapture u_Lines;
        const auto d_Start = std::chrono::steady_clock::now();
        const bool b_Stable = u_Sync->met_WaitForFileStable(s_Path);
        const double d_Took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
        t_u_AheadSampler = nullptr;
        u_Sync->b_SyncInProgress = false;

        EXPECT_TRUE(b_Stable);
        const qint64 i_Size = QFileInfo(s_Path).size();
        EXPECT_NE(u_Lines.met_Text().find(
                      QStringLiteral("File stable: %1 (size=%2)").arg(s_Path).arg(i_Size).toStdString()),
                  std::string::npos)
            << u_Lines.met_Text();
        if (b_Change)
            EXPECT_GE(d_Took, d_Interval * 2);  // two more intervals with the new content
        else
            EXPECT_LT(d_Took, d_Interval);  // the samples taken ahead were enough
    }
}

// Each file's samples keep their own pace: one interval after its previous sample, not after
// the round that took in the latest file, so files written one after another become stable one
// after another. Still never two samples of a file less than an interval apart.
TEST_F(SampledAhead, EachFileIsSampledAgainOneIntervalAfterItsPreviousSample) {
    const double d_Interval = 0.5;
    write("early.txt", "early");
    write("late.txt", "late");
    StabilitySampler u_Sampler(d_Interval);
    const auto d_Tracked = std::chrono::steady_clock::now();
    u_Sampler.met_Track({path("early.txt")});
    std::this_thread::sleep_for(std::chrono::duration<double>(d_Interval / 2));
    u_Sampler.met_Track({path("early.txt"), path("late.txt")});  // a round for the new file
    std::this_thread::sleep_for(std::chrono::duration<double>(d_Interval * 1.3));
    const auto u_Early = u_Sampler.met_Take(path("early.txt"));
    ASSERT_TRUE(u_Early.has_value());
    EXPECT_EQ(u_Early->i_Repeats, 1);
    const double d_Second = std::chrono::duration<double>(u_Early->d_TakenAt - d_Tracked).count();
    EXPECT_GE(d_Second, d_Interval);
    // Not at the late file's pace, which would put it at 1.5 intervals.
    EXPECT_LT(d_Second, d_Interval * 1.25);
}

TEST_F(SampledAhead, FilePausedOrWithdrawnWhileSampledAheadIsNotUploaded) {
    write("a_busy.txt", "busy");
    write("b_paused.txt", "paused");
    write("c_withdrawn.txt", "withdrawn");
    write("d_plain.txt", "plain");
    const std::vector<long long> a_Ids = recordAndQueue();
    ASSERT_EQ(a_Ids.size(), 4u);

    std::atomic<bool> b_Stop{false};
    std::thread u_Writer = keepWriting("a_busy.txt", b_Stop);
    test_support::PrintCapture u_Lines;
    std::thread u_Run([this] { runOnce(); });
    // The run waits for a_busy.txt meanwhile, and samples the others ahead.
    ASSERT_TRUE(fun_WaitFor([&] {
        return u_Lines.met_Text().find("Waiting for file to stabilize: " +
                                       path("a_busy.txt").toStdString()) != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        PauseManager u_Pause(u_Sync);
        ASSERT_TRUE(u_Pause.met_SetPause(a_Ids[1], fun_FormatStored(fun_NowLocal().met_AddSeconds(600)), 10));
    }
    EXPECT_TRUE(u_Sync->met_CancelQueuedByFileId(a_Ids[2]));
    b_Stop = true;
    u_Writer.join();
    u_Run.join();

    EXPECT_TRUE(serverFile("a_busy.txt").has_value());
    EXPECT_TRUE(serverFile("d_plain.txt").has_value());
    EXPECT_FALSE(serverFile("b_paused.txt").has_value());
    EXPECT_FALSE(serverFile("c_withdrawn.txt").has_value());
    EXPECT_EQ(logRows(a_Ids[1], "Synchronized"), 0);
    EXPECT_EQ(logRows(a_Ids[2], "Synchronized"), 0);
    const std::string s_Text = u_Lines.met_Text();
    EXPECT_NE(s_Text.find("Skipping sync for paused file: b_paused.txt"), std::string::npos) << s_Text;
    EXPECT_NE(s_Text.find("Skipping upload of c_withdrawn.txt (ID: " + std::to_string(a_Ids[2]) +
                          ") - withdrawn from the queue"),
              std::string::npos);
}

// Longer intervals, so that a wait that starts over stands out from one that does not.
class SampledAcrossRuns : public SampledAhead {
protected:
    SyncTiming timing() override {
        SyncTiming u_Timing = fastTiming();
        u_Timing.f_StableCheckInterval = 0.25;
        return u_Timing;
    }
};

TEST_F(SampledAcrossRuns, FileQueuedWhileARunWaitsIsSampledForTheNextRun) {
    write("a_first.txt", "first");
    write("b_later.txt", "later");
    const std::vector<long long> a_Ids = [&] {
        test_support::PrintCapture u_Quiet;
        return OfflineReconciler(s_Db, s_Root).met_PerformReconciliation().affected_file_ids;
    }();
    ASSERT_EQ(a_Ids.size(), 2u);
    // When each line of the files' waits was printed.
    std::mutex u_TimesLock;
    std::map<std::string, std::chrono::steady_clock::time_point> a_At;
    fun_SetPrintSink([&](std::string_view s_Line) {
        std::lock_guard<std::mutex> u_Lock(u_TimesLock);
        a_At.emplace(std::string(s_Line), std::chrono::steady_clock::now());
    });
    const auto f_Seen = [&](const std::string& s_Line) {
        std::lock_guard<std::mutex> u_Lock(u_TimesLock);
        return a_At.count(s_Line) > 0;
    };
    const std::string s_WaitA =
        "Waiting for file to stabilize: " + path("a_first.txt").toStdString() + " (timeout 3.0s)";
    const std::string s_WaitB =
        "Waiting for file to stabilize: " + path("b_later.txt").toStdString() + " (timeout 3.0s)";
    const std::string s_StableB = "File stable: " + path("b_later.txt").toStdString() + " (size=5)";

    u_Sync->met_AddFileToSyncQueue(a_Ids[0]);
    std::thread u_Run([this] { runOnce(); });
    ASSERT_TRUE(fun_WaitFor([&] { return f_Seen(s_WaitA); }));
    // Queued while the run waits for a_first.txt: the next run takes it.
    u_Sync->met_AddFileToSyncQueue(a_Ids[1]);
    u_Run.join();
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("b_later.txt").has_value() && idle(); }));
    fun_SetPrintSink({});

    ASSERT_TRUE(f_Seen(s_WaitB) && f_Seen(s_StableB));
    // b_later.txt held still during the first run's wait: its own wait ends with one sample
    // instead of taking two intervals more.
    const double d_Took = std::chrono::duration<double>(a_At[s_StableB] - a_At[s_WaitB]).count();
    EXPECT_LT(d_Took, timing().f_StableCheckInterval);
    EXPECT_EQ(logRows(a_Ids[1], "Synchronized"), 1);
}

}  // namespace
}  // namespace flow
