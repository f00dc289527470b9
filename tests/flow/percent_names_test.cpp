// File names that look like text placeholders ("%1", "%2 %1", "100%") go through creation,
// rename and deletion unchanged: on the server, in the action log and on the console.

#include "flow/owed_changes_fixture.h"

#include <QFile>

using namespace flow;

namespace {

using PercentNames = OwedChanges;

// One watcher serves all three cases, and each case takes a single record through upload, rename
// and deletion. The names matter because QString::arg also replaces markers inside text that an
// earlier arg inserted: "%1 (ID: %2)" given "%1.txt" and then 7 ends as "7.txt (ID: %2)".
TEST_F(PercentNames, CreateRenameAndDeleteKeepTheNames) {
    const struct {
        QString s_Name, s_Renamed;
    } a_Cases[] = {
        {QStringLiteral("%1.txt"), QStringLiteral("%1 renamed.txt")},
        {QStringLiteral("%2 %1.txt"), QStringLiteral("%1 %2.txt")},
        {QStringLiteral("100%.txt"), QStringLiteral("100% done.txt")},
    };
    startWatcher();
    for (const auto& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Name.toStdString());
        // Starts before the upload so that its console line is caught, and afresh for each case so
        // that the searches below cannot match an earlier case's output.
        test_support::PrintCapture u_Capture;
        const long long i_Id = uploaded(u_Case.s_Name, "content");
        ASSERT_GT(i_Id, 0);
        EXPECT_EQ(serverContent(u_Case.s_Name.toStdString()), "content");
        const std::string s_Id = std::to_string(i_Id);
        EXPECT_NE(u_Capture.met_Text().find("Processing upload for file: " + u_Case.s_Name.toStdString() +
                                            " (ID: " + s_Id + ")"),
                  std::string::npos);

        ASSERT_TRUE(QFile::rename(path(u_Case.s_Name), path(u_Case.s_Renamed)));
        // Waiting for idle as well as for the server's new state lets the run finish its own
        // bookkeeping before the log rows are counted.
        ASSERT_TRUE(fun_WaitFor([&] {
            return serverFile(u_Case.s_Renamed.toStdString()).has_value() &&
                   !serverFile(u_Case.s_Name.toStdString()) && idle();
        }));
        // The first row holds full paths, the second bare names, so both message forms are
        // checked. The expected texts are joined with +, which leaves percent signs alone.
        EXPECT_EQ(logRows(i_Id, "Renamed", path(u_Case.s_Name) + " -> " + path(u_Case.s_Renamed)), 1);
        EXPECT_EQ(logRows(i_Id, "Synchronized",
                          "Rename synchronized successfully: " + u_Case.s_Name + " -> " + u_Case.s_Renamed),
                  1);

        ASSERT_TRUE(QFile::remove(path(u_Case.s_Renamed)));
        ASSERT_TRUE(fun_WaitFor([&] { return !serverFile(u_Case.s_Renamed.toStdString()) && idle(); }));
        EXPECT_EQ(logRows(i_Id, "Synchronized", QStringLiteral("Deletion synchronized successfully")), 1);
        EXPECT_NE(u_Capture.met_Text().find("Processing deletion for file: " +
                                            u_Case.s_Renamed.toStdString() + " (ID: " + s_Id + ")"),
                  std::string::npos);
        EXPECT_EQ(logRows(i_Id, "SyncError"), 0);
    }
}

}  // namespace
