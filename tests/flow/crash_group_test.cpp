// A crash inside a group of commits: a child process records or uploads on the test's database
// and is killed after a group's statements and before its durable commit (the test holds a read
// lock, so no commit can go through meanwhile). After the next start nothing is lost and the
// server holds each file once; downloaded files are in place with their content and recorded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "services/post_login.h"
#include "services/remote_sync.h"
#include "support/request_gate.h"
#include "utils/hash.h"

namespace {

using namespace flow;

// The child's process, its output read line by line; killed when it goes out of scope.
class Child {
public:
    explicit Child(std::vector<std::string> a_Args) {
        int a_Out[2], a_In[2];
        if (pipe(a_Out) != 0 || pipe(a_In) != 0) return;
        i_Pid = fork();
        if (i_Pid == 0) {
            dup2(a_Out[1], 1);
            dup2(a_In[0], 0);
            close(a_Out[0]);
            close(a_Out[1]);
            close(a_In[0]);
            close(a_In[1]);
            std::vector<char*> a_Argv;
            a_Args.insert(a_Args.begin(), CRASH_CHILD);
            for (auto& s : a_Args) a_Argv.push_back(s.data());
            a_Argv.push_back(nullptr);
            execv(a_Argv[0], a_Argv.data());
            _exit(127);
        }
        close(a_Out[1]);
        close(a_In[0]);
        i_Out = a_Out[0];
        i_In = a_In[1];
    }
    ~Child() {
        met_Kill();
        if (i_Out >= 0) close(i_Out);
        if (i_In >= 0) close(i_In);
    }
    // Lets a child that waits for its input go on.
    void met_Go() { [[maybe_unused]] const ssize_t n = write(i_In, "\n", 1); }
    // Reads until i_Times lines hold s_Text or the output ends; true when they were seen.
    bool met_WaitForLine(const std::string& s_Text, int i_Times = 1) {
        for (;;) {
            int i_Seen = 0;
            for (auto i_At = s_Output.find(s_Text); i_At != std::string::npos;
                 i_At = s_Output.find(s_Text, i_At + 1))
                if (s_Output.find('\n', i_At) != std::string::npos) ++i_Seen;
            if (i_Seen >= i_Times) return true;
            pollfd u_Fd{i_Out, POLLIN, 0};
            if (poll(&u_Fd, 1, 60000) <= 0) return false;
            char a_Buffer[4096];
            const ssize_t n = read(i_Out, a_Buffer, sizeof a_Buffer);
            if (n <= 0) return false;
            s_Output.append(a_Buffer, static_cast<size_t>(n));
        }
    }
    // Kills it at once (SIGKILL: no clean-up of any kind) and reaps it; its status.
    int met_Kill() {
        if (i_Pid <= 0) return i_Status;
        kill(i_Pid, SIGKILL);
        waitpid(i_Pid, &i_Status, 0);
        i_Pid = -1;
        return i_Status;
    }
    int met_Wait() {
        if (i_Pid <= 0) return i_Status;
        waitpid(i_Pid, &i_Status, 0);
        i_Pid = -1;
        return i_Status;
    }
    std::string s_Output;

private:
    pid_t i_Pid = -1;
    int i_Out = -1;
    int i_In = -1;
    int i_Status = 0;
};

// A read transaction held on the database: a writer may write, but no commit can finish.
constexpr const char* C_s_HoldCommits = "BEGIN; SELECT COUNT(*) FROM tbl_FileMetadata;";

class CrashInsideGroup : public EngineFixture {
protected:
    long long count(const char* s_Sql) {
        Connection u_Conn(s_Db);
        return u_Conn.met_Query(QString::fromLatin1(s_Sql))[0][0].met_ToInt().value_or(-1);
    }
    QByteArray readFile(const QString& s_Relative) const {
        QFile u_File(path(s_Relative));
        return u_File.open(QIODevice::ReadOnly) ? u_File.readAll() : QByteArray("(missing)");
    }
    // The next start: the comparison after the login, then the runs until the queue is empty.
    void nextStart() {
        ASSERT_TRUE(fun_PerformOfflineReconciliation(nullptr, u_Sync).success);
        for (int i = 0; i < 3 && u_Sync->met_GetSyncStatus().pending_files_count > 0; ++i) runOnce();
    }
    // Every file of the folder: one live record with its content's hash, one "Synchronized" row,
    // and one server file with that content.
    void expectEverythingOnceEverywhere(const std::vector<QString>& a_Files) {
        const auto a_OnServer = u_Server.met_ListFiles("alice");
        EXPECT_EQ(a_OnServer.size(), a_Files.size());
        std::set<std::pair<std::string, std::string>> a_Pairs;
        for (const auto& u_File : a_OnServer) a_Pairs.insert({u_File.s_Folder, u_File.s_Name});
        EXPECT_EQ(a_Pairs.size(), a_OnServer.size()) << "a file is on the server twice";
        EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileMetadata WHERE b_Deleted = 0"),
                  static_cast<long long>(a_Files.size()));
        for (const QString& s_Relative : a_Files) {
            const QString s_Name = s_Relative.section('/', -1);
            const QString s_Folder = s_Relative.contains('/') ? s_Relative.section('/', 0, -2) : QString();
            const auto i_Id = recordId(s_Name, s_Folder);
            ASSERT_TRUE(i_Id) << s_Relative.toStdString();
            EXPECT_EQ(u_Sync->u_FileRepo.met_GetById(*i_Id)->s_Hash, fun_FileMd5(path(s_Relative)));
            EXPECT_EQ(logRows(*i_Id, "Synchronized"), 1) << s_Relative.toStdString();
            const auto u_OnServer = serverFile(s_Name.toStdString(), s_Folder.toStdString());
            ASSERT_TRUE(u_OnServer) << s_Relative.toStdString();
        }
    }
};

TEST_F(CrashInsideGroup, AWatcherGroupCutBeforeItsCommitIsRecordedAgainAtTheNextStart) {
    std::vector<QString> a_Files;
    for (int i = 0; i < 40; ++i) {
        a_Files.push_back(QStringLiteral("%1f%2.txt").arg(i % 2 ? QStringLiteral("sub/") : QString()).arg(i));
        write(a_Files.back(), QByteArray::number(i).repeated(10));
    }
    {
        HeldDatabase u_Hold(s_Db, C_s_HoldCommits);
        Child u_Child({"watcher", s_Db.toStdString(), s_Root.toStdString()});
        ASSERT_TRUE(u_Child.met_WaitForLine("RECORDED 40")) << u_Child.s_Output;
        const int i_Status = u_Child.met_Wait();
        ASSERT_TRUE(WIFSIGNALED(i_Status) && WTERMSIG(i_Status) == SIGKILL);
    }
    // The group's rows died with it (its journal is rolled back by the next opening).
    EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileMetadata"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileLogs"), 0);

    nextStart();
    expectEverythingOnceEverywhere(a_Files);
}

TEST_F(CrashInsideGroup, AnUploadKilledBeforeItsRowsAreDurableIsNotSentTwice) {
    const std::vector<QString> a_Files{"report.txt"};
    write("report.txt", "the report");
    // The record a first comparison leaves.
    ASSERT_TRUE(OfflineReconciler(s_Db, s_Root).met_PerformReconciliation().success);
    const long long i_Id = recordId("report.txt").value_or(-1);
    {
        Child u_Child({"upload", s_Db.toStdString(), u_Server.met_IpLookupUrl()});
        // Once the child has logged in (which writes), the read lock holds off every commit of its run.
        ASSERT_TRUE(u_Child.met_WaitForLine("LOGGED IN")) << u_Child.s_Output;
        HeldDatabase u_Hold(s_Db, C_s_HoldCommits);
        u_Child.met_Go();
        ASSERT_TRUE(u_Child.met_WaitForLine("Persisted hash for file ID")) << u_Child.s_Output;
        u_Child.met_Kill();
        EXPECT_EQ(u_Child.s_Output.find("SQLite error"), std::string::npos) << u_Child.s_Output;
    }
    ASSERT_TRUE(serverFile("report.txt"));
    // The "Synchronized" row did not outlive the crash.
    EXPECT_EQ(logRows(i_Id, "Synchronized"), 0);

    nextStart();
    expectEverythingOnceEverywhere(a_Files);
}

TEST_F(CrashInsideGroup, UploadsWhoseRowsWaitForTheirGroupAreRecordedAgainAfterACrash) {
    // Later uploads go on while the rows of earlier ones wait for their group's commit, which the
    // read lock holds off: the crash comes with uploads on the server and none of their rows durable.
    std::vector<QString> a_Files;
    for (int i = 0; i < 6; ++i) {
        a_Files.push_back(QStringLiteral("part%1.txt").arg(i));
        write(a_Files.back(), QByteArray::number(i).repeated(12));
    }
    ASSERT_TRUE(OfflineReconciler(s_Db, s_Root).met_PerformReconciliation().success);
    {
        Child u_Child({"upload", s_Db.toStdString(), u_Server.met_IpLookupUrl()});
        ASSERT_TRUE(u_Child.met_WaitForLine("LOGGED IN")) << u_Child.s_Output;
        HeldDatabase u_Hold(s_Db, C_s_HoldCommits);
        u_Child.met_Go();
        // A second upload has finished after the first one's rows were written.
        ASSERT_TRUE(u_Child.met_WaitForLine("Upload succeeded", 2)) << u_Child.s_Output;
        u_Child.met_Kill();
        EXPECT_EQ(u_Child.s_Output.find("SQLite error"), std::string::npos) << u_Child.s_Output;
    }
    EXPECT_GE(u_Server.met_ListFiles("alice").size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileLogs WHERE s_Action = 'Synchronized'"), 0);

    nextStart();
    expectEverythingOnceEverywhere(a_Files);
}

using test_support::Gate;

TEST_F(CrashInsideGroup, DownloadsKilledBeforeTheirRowsAreDurableAreRecordedAgainWithoutAnUpload) {
    constexpr int C_i_Files = 12;
    std::vector<std::pair<QString, std::string>> a_Files;  // relative path, content
    for (int i = 0; i < C_i_Files; ++i) {
        const std::string s_Folder = i % 3 == 0 ? "sub" : "";
        const std::string s_Name = "d" + std::to_string(i) + ".txt";
        const std::string a_Content = "from the server " + std::to_string(i);
        u_Server.met_AddFile("alice", s_Name, s_Folder, a_Content, false);
        a_Files.emplace_back(QString::fromStdString(s_Folder.empty() ? s_Name : s_Folder + "/" + s_Name),
                             a_Content);
    }
    // The last download waits at the server: the others are in place by then, their rows open.
    auto u_Gate = std::make_shared<Gate>();
    fake_quorvel::Fault u_Fault;
    u_Fault.u_Hold = [u_Gate] { u_Gate->met_Hold(); };
    u_Fault.i_Skip = C_i_Files - 1;
    u_Fault.i_Times = 1;
    u_Server.met_AddFault("/api/sync/download", u_Fault);
    {
        Child u_Child({"download", s_Db.toStdString(), u_Server.met_IpLookupUrl()});
        ASSERT_TRUE(u_Child.met_WaitForLine("LOGGED IN")) << u_Child.s_Output;
        HeldDatabase u_Hold(s_Db, C_s_HoldCommits);
        u_Child.met_Go();
        ASSERT_TRUE(u_Gate->met_Reached(std::chrono::seconds(60))) << u_Child.s_Output;
        u_Child.met_Kill();
        u_Gate->met_Open();
    }
    // The bodies are durable and in place; their rows died with the group.
    for (int i = 0; i + 1 < C_i_Files; ++i)
        EXPECT_EQ(readFile(a_Files[i].first), QByteArray::fromStdString(a_Files[i].second))
            << a_Files[i].first.toStdString();
    EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileMetadata"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileLogs"), 0);

    // The next start: the poller's pass over the server's files, then the comparison and the runs.
    auto u_Remote = RemoteSyncService::met_Create(u_Auth);
    u_Remote->met_PollOnce();
    ASSERT_TRUE(u_Remote->b_DidInitialSync.load());
    nextStart();

    EXPECT_TRUE(u_Server.met_RequestsTo("/api/files/upload").empty()) << "a downloaded file was sent back";
    EXPECT_EQ(u_Server.met_ListFiles("alice").size(), static_cast<size_t>(C_i_Files));
    EXPECT_EQ(count("SELECT COUNT(*) FROM tbl_FileMetadata WHERE b_Deleted = 0"), C_i_Files);
    for (const auto& [s_Relative, a_Content] : a_Files) {
        EXPECT_EQ(readFile(s_Relative), QByteArray::fromStdString(a_Content)) << s_Relative.toStdString();
        const QString s_Name = s_Relative.section('/', -1);
        const QString s_Folder = s_Relative.contains('/') ? s_Relative.section('/', 0, -2) : QString();
        const auto i_Id = recordId(s_Name, s_Folder);
        ASSERT_TRUE(i_Id) << s_Relative.toStdString();
        const auto u_Record = u_Sync->u_FileRepo.met_GetById(*i_Id);
        const auto u_OnServer = serverFile(s_Name.toStdString(), s_Folder.toStdString());
        ASSERT_TRUE(u_OnServer) << s_Relative.toStdString();
        EXPECT_EQ(u_Record->s_Hash, QString::fromStdString(u_OnServer->s_Hash)) << s_Relative.toStdString();
        EXPECT_EQ(u_Record->i_ServerFileId.value_or(0), u_OnServer->i_Id) << s_Relative.toStdString();
        EXPECT_EQ(logRows(*i_Id, "Restored"), 1) << s_Relative.toStdString();
    }
    EXPECT_TRUE(QDir(s_Root).entryList({QStringLiteral("* (conflict *)*")}, QDir::Files).isEmpty());
}

}  // namespace
