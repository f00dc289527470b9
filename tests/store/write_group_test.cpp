// WriteGroup's step before each durable commit: it runs before the rows it precedes are on disk,
// whichever thread commits (the owner at a flush, or the helper while the owner waits).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage/connection.h"
#include "storage/file_logs_repository.h"
#include "storage/write_group.h"
#include "support/test_support.h"

using namespace test_support;

namespace {

class WriteGroupTest : public ::testing::Test {
protected:
    void SetUp() override { fun_CreateDatabase(s_Db); }
    // Seen from a connection of its own: only durable rows.
    long long durableRows() const {
        Connection u_Conn(s_Db);
        return u_Conn.met_Query(QStringLiteral("SELECT COUNT(*) FROM tbl_FileLogs"))[0][0]
            .met_ToInt()
            .value_or(-1);
    }
    void writeRow() const {
        FileLogsRepository(s_Db).met_Insert(1, QStringLiteral("Restored"),
                                            QStringLiteral("Downloaded from server"));
    }

    TempDir u_Dir;
    QString s_Db = u_Dir.met_File(QStringLiteral("quorvel.db"));
};

TEST_F(WriteGroupTest, TheStepBeforeACommitRunsWhileItsRowsAreNotYetDurable) {
    std::vector<long long> a_SeenAtStep;
    std::atomic<int> i_Steps{0};
    {
        WriteGroup u_Group(s_Db, Connection::C_i_BusyTimeoutMs, [&] {
            a_SeenAtStep.push_back(durableRows());
            ++i_Steps;
        });
        writeRow();
        ASSERT_TRUE(u_Group.met_Flush());
        ASSERT_EQ(a_SeenAtStep, std::vector<long long>{0});
        EXPECT_EQ(durableRows(), 1);

        // The helper's commit, about one group age later, while the owner waits elsewhere.
        writeRow();
        const auto d_Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (durableRows() < 2 && std::chrono::steady_clock::now() < d_Until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(durableRows(), 2);
        ASSERT_EQ(i_Steps.load(), 2);
        EXPECT_EQ(a_SeenAtStep[1], 1);
    }
    // Nothing was left to commit at the end: no step for it.
    EXPECT_EQ(i_Steps.load(), 2);
}

}  // namespace
