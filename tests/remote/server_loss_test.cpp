// A server that lost or replaced its files: the next session's snapshot must not cost the
// folder its files. Twenty files are synchronised; then the server comes back emptied,
// restarted with new ids, listing one of them, or listing eighteen. In the first three the
// folder keeps everything and backs it up again; in the last, the two files the server no
// longer lists leave the folder for the system trash.

#include "remote/remote_fixture.h"

#include <QDirIterator>

#include <functional>
#include <map>

using namespace remote_test;

namespace {

struct LossCase {
    const char* s_Name;
    // What happened to the server; answers the files it gained meanwhile (name -> content).
    std::function<std::map<QString, std::string>(fake_quorvel::FakeQuorvelServer&,
                                                 const std::vector<std::int64_t>&)>
        f_Loss;
    std::set<QString> a_Removed;  // files the server side legitimately removed
    bool b_Guarded;               // the snapshot removes none of the files
};

void PrintTo(const LossCase& c, std::ostream* p_Out) {
    *p_Out << c.s_Name;
}

QString fileName(int i) {
    return QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
}
QString relPath(int i) {
    // A few of them in a folder, as a real one has.
    return i % 4 == 0 ? QStringLiteral("docs/") + fileName(i) : fileName(i);
}
std::string content(int i) {
    return "content of file " + std::to_string(i);
}

class ServerLoss : public RemoteFixture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ServerLoss, TheFolderKeepsItsFilesAndTheServerGetsThemBack) {
    const LossCase& c = GetParam();
    std::vector<std::int64_t> a_Ids;
    for (int i = 1; i <= 20; ++i)
        a_Ids.push_back(
            u_Server.met_AddFile("alice", fileName(i).toStdString(), i % 4 == 0 ? "docs" : "", content(i)));
    ASSERT_TRUE(dev().startWatcher());
    dev().u_Remote->met_PollOnce();  // the first session's snapshot brings all twenty
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(dev().read(relPath(i)).toStdString(), content(i));
    ASSERT_TRUE(dev().mark());

    const std::map<QString, std::string> a_Gained = c.f_Loss(u_Server, a_Ids);

    // The next session: the poller's snapshot, then the comparison after the login, with
    // the watcher and the uploads running beside them.
    test_support::PrintCapture u_Lines;
    dev().u_Remote->met_Start();
    dev().u_Auth->met_PerformPostLoginReconciliation(dev().u_Hub, dev().u_Sync, dev().u_Remote, 0.2);
    ASSERT_TRUE(dev().u_Remote->met_WaitForInitialSync(20));

    auto serverHoldsTheFolder = [&] {
        for (int i = 1; i <= 20; ++i) {
            if (c.a_Removed.count(fileName(i))) continue;
            const auto u_File =
                u_Server.met_GetFile("alice", fileName(i).toStdString(), i % 4 == 0 ? "docs" : "");
            if (!u_File || u_File->a_Content != content(i)) return false;
        }
        return true;
    };
    ASSERT_TRUE(fun_WaitFor(serverHoldsTheFolder, std::chrono::seconds(30)));
    ASSERT_TRUE(fun_WaitFor([&] { return dev().idle() && !dev().u_Remote->b_SyncInProgress.load(); }));

    const QString s_Trash = dev().u_Home.met_TrashFiles();
    for (int i = 1; i <= 20; ++i) {
        const QString s_Name = fileName(i);
        if (c.a_Removed.count(s_Name)) {
            EXPECT_FALSE(dev().exists(relPath(i))) << s_Name.toStdString();
            QFile u_InTrash(s_Trash + QLatin1Char('/') + s_Name);
            ASSERT_TRUE(u_InTrash.open(QIODevice::ReadOnly))
                << s_Name.toStdString() << " is not in the trash";
            EXPECT_EQ(u_InTrash.readAll().toStdString(), content(i));
            EXPECT_TRUE(
                QFile::exists(dev().u_Home.met_Home() + "/.local/share/Trash/info/" + s_Name + ".trashinfo"));
            const auto u_Rec = dev().record(s_Name, i % 4 == 0 ? "docs" : "");
            ASSERT_TRUE(u_Rec);
            EXPECT_EQ(u_Rec->b_Deleted, 1);
            EXPECT_EQ(dev().logRows(*u_Rec->i_Id, "Restored", "Deleted by remote sync"), 1);
            EXPECT_FALSE(u_Server.met_GetFile("alice", s_Name.toStdString(), i % 4 == 0 ? "docs" : ""));
        } else {
            EXPECT_EQ(dev().read(relPath(i)).toStdString(), content(i)) << s_Name.toStdString();
            const auto u_Rec = dev().record(s_Name, i % 4 == 0 ? "docs" : "");
            ASSERT_TRUE(u_Rec);
            EXPECT_EQ(u_Rec->b_Deleted, 0);
        }
    }
    if (c.a_Removed.empty()) {
        EXPECT_FALSE(QDirIterator(s_Trash, QDir::Files | QDir::Hidden).hasNext()) << "something was trashed";
    }
    // Files the server gained meanwhile arrive beside the kept ones, with records of their own.
    for (const auto& [s_Name, a_Content] : a_Gained) {
        ASSERT_TRUE(fun_WaitFor([&] { return dev().read(s_Name).toStdString() == a_Content; }))
            << s_Name.toStdString();
    }
    const std::string s_Out = u_Lines.met_Text();
    EXPECT_EQ(s_Out.find("[RemoteSync] The server no longer lists ") != std::string::npos, c.b_Guarded)
        << s_Out;
}

// Ids 1 and 2 named f01.txt and f02.txt; the restarted server gives them to other files.
std::map<QString, std::string> restartWithNewIds(fake_quorvel::FakeQuorvelServer& u_Server,
                                                 const std::vector<std::int64_t>&) {
    u_Server.met_LoseAllFiles(true);
    EXPECT_EQ(u_Server.met_AddFile("alice", "Welcome.txt", "", "welcome"), 1);
    EXPECT_EQ(u_Server.met_AddFile("alice", "fresh.txt", "docs", "made on the new server"), 2);
    return {{"Welcome.txt", "welcome"}, {"docs/fresh.txt", "made on the new server"}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerLoss,
    ::testing::Values(
        LossCase{"Emptied",
                 [](fake_quorvel::FakeQuorvelServer& s, const std::vector<std::int64_t>&) {
                     s.met_LoseAllFiles(false);
                     return std::map<QString, std::string>{};
                 },
                 {},
                 true},
        LossCase{"RestartedWithNewIds", restartWithNewIds, {}, true},
        LossCase{"ListsOneOfTwenty",
                 [](fake_quorvel::FakeQuorvelServer& s, const std::vector<std::int64_t>& a_Ids) {
                     s.met_LoseFiles(std::vector<std::int64_t>(a_Ids.begin() + 1, a_Ids.end()));
                     return std::map<QString, std::string>{};
                 },
                 {},
                 true},
        LossCase{"ListsEighteenOfTwenty",
                 [](fake_quorvel::FakeQuorvelServer& s, const std::vector<std::int64_t>& a_Ids) {
                     s.met_LoseFiles({a_Ids[18], a_Ids[19]});
                     return std::map<QString, std::string>{};
                 },
                 {"f19.txt", "f20.txt"},
                 false}),
    [](const ::testing::TestParamInfo<LossCase>& u_Info) { return std::string(u_Info.param.s_Name); });

// A record linked to an id that the server now gives to a file of another name and content
// is unlinked and kept: never renamed, overwritten or deleted through that id.
TEST_F(RemoteFixture, AReusedServerIdNeitherRenamesNorOverwritesTheRecordItNamedBefore) {
    const auto i_Old = u_Server.met_AddFile("alice", "mine.txt", "", "my text");
    ASSERT_TRUE(dev().startWatcher());
    dev().u_Remote->met_PollOnce();
    const auto u_Before = dev().record("mine.txt");
    ASSERT_TRUE(u_Before);
    ASSERT_EQ(u_Before->i_ServerFileId, i_Old);

    u_Server.met_LoseAllFiles(true);
    ASSERT_EQ(u_Server.met_AddFile("alice", "other.txt", "elsewhere", "another file"), i_Old);
    dev().u_Remote->b_DidInitialSync.store(false);
    dev().u_Remote->met_PollOnce();

    EXPECT_EQ(dev().read("mine.txt"), "my text");
    EXPECT_EQ(dev().read("elsewhere/other.txt"), "another file");
    const auto u_Mine = dev().record("mine.txt");
    ASSERT_TRUE(u_Mine);
    EXPECT_EQ(u_Mine->i_Id, u_Before->i_Id);
    EXPECT_FALSE(u_Mine->i_ServerFileId);                     // unlinked
    EXPECT_EQ(u_Mine->s_Hash, QString(C_s_PlaceholderHash));  // owes its upload again
    const auto u_Other = dev().record("other.txt", "elsewhere");
    ASSERT_TRUE(u_Other);
    EXPECT_NE(u_Other->i_Id, u_Mine->i_Id);
    EXPECT_EQ(u_Other->i_ServerFileId, i_Old);
    EXPECT_EQ(dev().logRows(*u_Mine->i_Id, "Restored", "Renamed by remote sync: mine.txt -> other.txt"), 0);

    // The next folder pass backs it up again.
    dev().u_Sync->met_RequestFolderPass();
    ASSERT_TRUE(fun_WaitFor([&] {
        const auto u_File = u_Server.met_GetFile("alice", "mine.txt", "");
        return u_File && u_File->a_Content == "my text";
    }));
}

// A file the server deleted goes to the trash, and the line says where.
TEST_F(RemoteFixture, AFileDeletedOnTheServerGoesToTheTrash) {
    const auto i_Id = u_Server.met_AddFile("alice", "report.txt", "", "quarterly numbers");
    ASSERT_TRUE(dev().startWatcher());
    dev().u_Remote->met_PollOnce();
    ASSERT_EQ(dev().read("report.txt"), "quarterly numbers");
    ASSERT_TRUE(u_Server.met_DeleteFile(i_Id));
    test_support::PrintCapture u_Lines;
    dev().u_Remote->met_PollOnce();  // the change feed's delete event
    EXPECT_FALSE(dev().exists("report.txt"));
    const QString s_InTrash = dev().u_Home.met_TrashFiles() + "/report.txt";
    QFile u_InTrash(s_InTrash);
    ASSERT_TRUE(u_InTrash.open(QIODevice::ReadOnly));
    EXPECT_EQ(u_InTrash.readAll(), "quarterly numbers");
    EXPECT_NE(u_Lines.met_Text().find("[RemoteSync] Deleted local file: report.txt (moved to the trash: " +
                                      s_InTrash.toStdString() + ")"),
              std::string::npos)
        << u_Lines.met_Text();
    const auto u_Rec = dev().record("report.txt");
    ASSERT_TRUE(u_Rec);
    EXPECT_EQ(u_Rec->b_Deleted, 1);
    EXPECT_EQ(dev().logRows(*u_Rec->i_Id, "Restored", "Deleted by remote sync from server"), 1);
}

}  // namespace
