// The folder comparison writes its records and log rows on one connection whose commits
// become durable in short groups. These cases show what that must not cost: a failure
// part-way loses nothing that was committed, and other writers are not locked out.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fs_watcher.h"
#include "core/offline_reconciler.h"
#include "storage/connection.h"
#include "support/test_support.h"

namespace {

using test_support::TempDir;

class ComparisonWrites : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A new folder and database.
    void fresh() {
        u_Root = std::make_unique<TempDir>();
        u_DbDir = std::make_unique<TempDir>();
        s_Db = u_DbDir->met_File(QStringLiteral("quorvel.db"));
        test_support::fun_CreateDatabase(s_Db);
        s_Root = QDir(u_Root->met_Path()).absolutePath();
    }
    void writeFiles(int i_Count) const {
        for (int i = 0; i < i_Count; ++i)
            test_support::fun_WriteFile(s_Root + QStringLiteral("/f%1.txt").arg(i, 3, 10, QLatin1Char('0')),
                                        QByteArray::number(i));
    }
    long long count(const QString& s_Sql) const {
        return Connection(s_Db).met_Query(s_Sql)[0][0].met_ToInt().value_or(-1);
    }
    // Every record has exactly one "Created" row and every "Created" row its record:
    // no file is left half recorded.
    void expectWholeFiles(long long i_Records) const {
        EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileMetadata"), i_Records);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileMetadata m WHERE (SELECT COUNT(*) FROM tbl_FileLogs l "
                        "WHERE l.i_FileMetadataId = m.i_Id AND l.s_Action = 'Created') != 1"),
                  0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileLogs l WHERE NOT EXISTS (SELECT 1 FROM "
                        "tbl_FileMetadata m WHERE m.i_Id = l.i_FileMetadataId)"),
                  0);
    }
    ReconciliationSummary compare(ReconcilerOptions u_Options = {}) const {
        return OfflineReconciler(s_Db, s_Root, std::move(u_Options)).met_PerformReconciliation();
    }

    std::unique_ptr<TempDir> u_Root, u_DbDir;
    QString s_Db, s_Root;
};

TEST_F(ComparisonWrites, FailurePartWayKeepsWhatWasCommittedAndTheNextComparisonFinishes) {
    // ABORT fails one statement; ROLLBACK also throws away everything not yet durable,
    // as a full disk or an I/O error does.
    for (const char* s_Raise : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(s_Raise);
        fresh();
        writeFiles(400);
        Connection(s_Db).met_ExecuteScript(
            QStringLiteral(
                "CREATE TRIGGER fail_midway BEFORE INSERT ON tbl_FileMetadata "
                "WHEN NEW.s_Name = 'f250.txt' BEGIN SELECT RAISE(%1, 'injected write failure'); END;")
                .arg(QLatin1String(s_Raise)));
        {
            test_support::PrintCapture u_Lines;
            EXPECT_TRUE(compare().success);
            EXPECT_NE(u_Lines.met_Text().find("f250.txt"), std::string::npos);
        }
        const long long i_Kept = count("SELECT COUNT(*) FROM tbl_FileMetadata");
        EXPECT_GE(i_Kept, 200);  // the earlier groups were committed
        EXPECT_LT(i_Kept, 400);
        expectWholeFiles(i_Kept);

        Connection(s_Db).met_ExecuteScript(QStringLiteral("DROP TRIGGER fail_midway;"));
        ReconciliationSummary u_Next;
        {
            test_support::PrintCapture u_Lines;
            u_Next = compare();
        }
        EXPECT_TRUE(u_Next.success);
        EXPECT_EQ(u_Next.new_files.value_or(-1), 400 - i_Kept);
        EXPECT_EQ(u_Next.unchanged_files.value_or(-1), i_Kept);
        expectWholeFiles(400);
    }
}

TEST_F(ComparisonWrites, WatcherEventDuringAComparisonIsRecorded) {
    writeFiles(240);
    // The comparison reads every 25th file only once the watcher has handled one more event,
    // so each event meets a comparison that is writing; a comparison that held the write lock
    // while it waited for a file would make the watcher drop the event after its busy wait.
    constexpr int C_i_Events = 8;
    constexpr auto C_u_Patience = std::chrono::seconds(60);  // only a broken comparison waits so long
    std::mutex u_Mutex;
    std::condition_variable u_Changed;
    int i_Reached = -1;  // the last held file whose read has begun
    int i_Handled = 0;   // events the watcher has handled
    ReconcilerOptions u_Options;
    u_Options.i_HashThreads = 2;
    u_Options.u_HashFile = [&](const QString& s_Path) {
        const int i_File = QFileInfo(s_Path).completeBaseName().mid(1).toInt();  // f025 -> 25
        if (i_File > 0 && i_File % 25 == 0 && i_File / 25 <= C_i_Events) {
            const int i_Event = i_File / 25 - 1;
            std::unique_lock<std::mutex> u_Lock(u_Mutex);
            i_Reached = std::max(i_Reached, i_Event);
            u_Changed.notify_all();
            u_Changed.wait_for(u_Lock, C_u_Patience, [&] { return i_Handled > i_Event; });
        }
        return QString(32, QLatin1Char('a'));
    };
    test_support::PrintCapture u_Lines;
    std::atomic<bool> b_Done{false};
    std::thread u_Comparison([&] {
        compare(u_Options);
        b_Done = true;
    });
    FileSystemWatchHandler u_Handler(s_Db);
    u_Handler.base_folder = s_Root;
    // Events of files the comparison does not know, while it writes.
    std::chrono::duration<double> d_Longest{0};
    for (int i = 0; i < C_i_Events; ++i) {
        {
            std::unique_lock<std::mutex> u_Lock(u_Mutex);
            if (!u_Changed.wait_for(u_Lock, C_u_Patience, [&] { return i_Reached >= i; })) {
                ADD_FAILURE() << "the comparison never read file " << (i + 1) * 25;
                break;
            }
        }
        EXPECT_FALSE(b_Done.load());
        const QString s_Path = s_Root + QStringLiteral("/during%1.txt").arg(i);
        test_support::fun_WriteFile(s_Path, "new");
        const auto d_Start = std::chrono::steady_clock::now();
        EXPECT_TRUE(u_Handler.met_OnCreated(WatchEvent{s_Path, QString(), false}));
        d_Longest =
            std::max<std::chrono::duration<double>>(d_Longest, std::chrono::steady_clock::now() - d_Start);
        {
            std::lock_guard<std::mutex> u_Lock(u_Mutex);
            i_Handled = i + 1;
        }
        u_Changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        i_Handled = C_i_Events;  // whatever happened above, nothing stays held
    }
    u_Changed.notify_all();
    u_Comparison.join();
    // Well under the watcher's 5 s busy wait, which is what must never run out.
    EXPECT_LT(d_Longest.count(), 3.0);
    EXPECT_EQ(u_Lines.met_Text().find("Database locked"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileMetadata WHERE s_Name LIKE 'during%'"), C_i_Events);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileMetadata"), 240 + C_i_Events);
}

}  // namespace
