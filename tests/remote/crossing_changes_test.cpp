// This device's upload meets another writer's change of the same file: an upload owed since an
// earlier refusal, a long run, a new file of the same name, a download of another file under way,
// an upload on its way when the other's version comes in, two uploads crossing each other. In
// each, both contents survive on both devices and on the server, one at the file's name and the
// other as a conflict copy; and what waits for the server's changes waits only for those of its
// own file.

#include <thread>

#include "core/placeholder_hash.h"
#include "remote/two_devices_fixture.h"
#include "support/request_gate.h"

using namespace remote_test;

namespace {

using test_support::Gate;

class Crossing : public TwoDevices {
protected:
    // Each scenario shows its own mend: no version is kept for having crossed another, unless a
    // fixture says so; every send reads the feed first, unless a fixture gives a bound.
    double f_CrossingWindow = 0;
    double f_ViewMaxAge = 0;
    RemoteSyncTiming remoteTiming() override {
        RemoteSyncTiming u_Timing = slowPolls();
        u_Timing.f_CrossingWindow = f_CrossingWindow;
        u_Timing.f_ViewMaxAge = f_ViewMaxAge;
        return u_Timing;
    }
    size_t uploads() { return u_Server.met_RequestsTo("/api/files/upload").size(); }
    std::optional<std::string> onServer(const std::string& s_Name) {
        const auto u_File = u_Server.met_GetFile("alice", s_Name, "");
        if (!u_File) return std::nullopt;
        return u_File->a_Content;
    }
    // The next request to the endpoint waits, before the server acts on it, until the gate opens.
    std::shared_ptr<Gate> holdNext(const std::string& s_Endpoint) {
        auto u_Gate = std::make_shared<Gate>();
        Fault u_Fault;
        u_Fault.i_Times = 1;
        u_Fault.u_Hold = [u_Gate] { u_Gate->met_Hold(); };
        u_Server.met_AddFault(s_Endpoint, u_Fault);
        return u_Gate;
    }
    // Device a's edit of plan.txt is refused (a full account), as often as it is tried, and stays
    // owed once the account has room again.
    void refusedEdit(const QByteArray& a_Content) {
        u_Server.met_AddFault("/api/files/upload", Fault::met_Status(413, "Storage quota exceeded"));
        const size_t i_Before = uploads();
        a().write("plan.txt", a_Content);
        ASSERT_TRUE(fun_WaitFor([&] {
            const auto u_Record = a().record("plan.txt");
            return uploads() > i_Before && quiet(a()) && u_Record &&
                   a().logRows(u_Record->i_Id.value_or(0), "SyncError", "Storage quota exceeded") > 0;
        }));
        u_Server.met_ClearFaults();
    }
    // Device a's upload of its edit of plan.txt is held at the server while device b's edit of it
    // lands there (device a reading the feed meanwhile, or not); then a's lands over it.
    void editsCrossing(bool b_PollWhileHeld) {
        sharedFile("plan.txt", "v1");
        const auto u_Upload = holdNext("/api/files/upload");
        a().write("plan.txt", "a's edit");
        ASSERT_TRUE(u_Upload->met_Reached());
        b().write("plan.txt", "b's edit");
        ASSERT_TRUE(fun_WaitFor([&] { return onServer("plan.txt") == "b's edit" && quiet(b()); }));
        if (b_PollWhileHeld) a().u_Remote->met_PollOnce();
        u_Upload->met_Open();
        ASSERT_TRUE(fun_WaitFor([&] { return onServer("plan.txt") == "a's edit"; }));
        settle();
    }
    void expectBothKept(const QByteArray& a_Here, const QByteArray& a_There) {
        const Contents a_Files = folderOf(a());
        EXPECT_TRUE(holds(a_Files, a_Here)) << ::testing::PrintToString(a_Files);
        EXPECT_TRUE(holds(a_Files, a_There)) << ::testing::PrintToString(a_Files);
        EXPECT_FALSE(conflictCopies(a_Files).isEmpty());
        expectAllEqual();
    }
};

// Refused once, the edit is owed its upload; the other device's edit reaches the server; then a
// folder pass sends what is owed. It reads the server's changes first.
TEST_F(Crossing, AnOwedUploadTakesTheOtherDevicesEditFirst) {
    sharedFile("plan.txt", "v1");
    refusedEdit("a's edit, refused at first");
    b().write("plan.txt", "b's edit");
    ASSERT_TRUE(fun_WaitFor([&] { return onServer("plan.txt") == "b's edit" && quiet(b()); }));
    // The folder pass of a run with nothing queued, here on the test's thread: no reading of the
    // feed but its own comes between.
    a().u_Sync->met_SyncWorker();
    settle();

    expectBothKept("a's edit, refused at first", "b's edit");
}

// The same while device a is still downloading the other device's edit: the owed upload waits
// for that download, which keeps a's edit aside.
TEST_F(Crossing, AnOwedUploadWaitsForTheDownloadOfItsFile) {
    sharedFile("plan.txt", "v1");
    refusedEdit("a's edit, refused at first");
    b().write("plan.txt", "b's edit");
    ASSERT_TRUE(fun_WaitFor([&] { return onServer("plan.txt") == "b's edit" && quiet(b()); }));
    const auto u_Download = holdNext("/api/sync/download");
    std::thread u_Poll([&] { a().u_Remote->met_PollOnce(); });
    ASSERT_TRUE(u_Download->met_Reached());
    {
        test_support::PrintCapture u_Capture;
        const size_t i_Before = uploads();
        a().u_Sync->met_RequestFolderPass();
        // Either the owed upload goes out beside the download, or it waits for it.
        EXPECT_TRUE(fun_WaitFor([&] {
            return uploads() > i_Before ||
                   u_Capture.met_Text().find("Waiting for the server's changes of plan.txt") !=
                       std::string::npos;
        }));
    }
    u_Download->met_Open();
    u_Poll.join();
    settle();

    expectBothKept("a's edit, refused at first", "b's edit");
}

// A run of several uploads: the other device's edit of plan.txt lands while the first of them is
// on its way. The run reads the server's changes again before it sends plan.txt.
TEST_F(Crossing, ALongRunReadsTheServersChangesBeforeEachUpload) {
    sharedFile("plan.txt", "v1");
    const auto u_Busy = holdNext("/api/files/upload");
    a().write("busy.txt", "a run is busy with this");
    ASSERT_TRUE(u_Busy->met_Reached());
    a().write("first.txt", "uploaded first");
    a().write("plan.txt", "a's edit");
    ASSERT_TRUE(fun_WaitFor([&] {
        const auto u_Plan = a().record("plan.txt");
        return a().record("first.txt") && u_Plan && u_Plan->s_Hash == QLatin1String(C_s_PlaceholderHash);
    }));
    duringNextUpload([&] {
        b().write("plan.txt", "b's edit");
        fun_WaitFor([&] { return onServer("plan.txt") == "b's edit"; }, std::chrono::seconds(20));
    });
    u_Busy->met_Open();
    ASSERT_TRUE(fun_WaitFor([&] { return onServer("plan.txt") == "b's edit"; }));
    settle();

    expectBothKept("a's edit", "b's edit");
}

// Both devices make idea.txt, with different content, within one poll interval: the second one's
// upload finds the first one's file and keeps its own as a conflict copy.
TEST_F(Crossing, TheSameNewNameOnBothDevicesKeepsBothFiles) {
    b().write("idea.txt", "b's idea");
    ASSERT_TRUE(fun_WaitFor([&] { return onServer("idea.txt") == "b's idea" && quiet(b()); }));
    a().write("idea.txt", "a's idea");
    ASSERT_TRUE(fun_WaitFor([&] { return holds(serverFiles(), "a's idea"); }));
    settle();

    expectBothKept("a's idea", "b's idea");
}

// A long download of another file is under way when device a saves plan.txt: the upload goes out
// beside it, without waiting for it.
TEST_F(Crossing, AnUploadWaitsForNoDownloadOfAnotherFile) {
    sharedFile("plan.txt", "v1");
    u_Server.met_AddFile("alice", "big.txt", "", "another file, slow to come down");
    const auto u_Download = holdNext("/api/sync/download");
    std::thread u_Poll([&] { a().u_Remote->met_PollOnce(); });
    ASSERT_TRUE(u_Download->met_Reached());
    a().write("plan.txt", "a's edit");
    EXPECT_TRUE(fun_WaitFor([&] { return onServer("plan.txt") == "a's edit"; }, std::chrono::seconds(20)));
    u_Download->met_Open();
    u_Poll.join();
    settle();

    EXPECT_EQ(a().read("plan.txt"), "a's edit");
    EXPECT_EQ(a().read("big.txt"), "another file, slow to come down");
    expectAllEqual();
}

// Device a's upload of its edit is on its way when the other device's edit of the same file comes
// in through the feed: that is no echo of a's upload, and is kept as a conflict copy.
TEST_F(Crossing, AnotherWritersEditOfAFileBeingUploadedIsKept) {
    editsCrossing(true);
    expectBothKept("a's edit", "b's edit");
}

// Both devices save plan.txt at once: both uploads are on their way before either device could see
// the other's, and the later one replaces the earlier on the server. The device whose version was
// replaced keeps it as a conflict copy.
class CrossingUploads : public Crossing {
protected:
    // However long the test takes between the two arrivals, they count as crossing.
    CrossingUploads() { f_CrossingWindow = 600; }
};

TEST_F(CrossingUploads, TheReplacedVersionIsKeptAsAConflictCopy) {
    editsCrossing(false);
    expectBothKept("a's edit", "b's edit");
    EXPECT_EQ(conflictCopies(folderOf(a())).size(), 1u);
}

}  // namespace

namespace {

// A send's own reading of the feed applies only the events of its file: the download of another
// file the reading holds is the poller's cycle's, and the upload does not wait for it.
TEST_F(Crossing, ASendsReadingDownloadsNoOtherFile) {
    sharedFile("plan.txt", "v1");
    u_Server.met_AddFile("alice", "big.txt", "", "another file, slow to come down");
    const auto u_Download = holdNext("/api/sync/download");
    a().write("plan.txt", "a's edit");
    EXPECT_TRUE(fun_WaitFor([&] { return onServer("plan.txt") == "a's edit"; }, std::chrono::seconds(20)));
    u_Download->met_Open();
    settle();

    EXPECT_EQ(a().read("big.txt"), "another file, slow to come down");
    expectAllEqual();
}

// While the mark waits for the poller's cycle (the reading before each send applies only its own
// file's events), each send's reading asks only for what came after the last one ended, not again
// for every event since the mark.
TEST_F(Crossing, EachSendsReadingGoesOnFromWhereTheLastOneEnded) {
    const std::string s_Bearer = "Bearer " + a().u_Auth->met_GetToken().value_or(QString()).toStdString();
    const size_t i_Before = u_Server.met_RequestsTo("/api/sync/changes").size();
    constexpr int C_i_Files = 4;
    for (int i = 0; i < C_i_Files; ++i) a().write(QStringLiteral("g%1.txt").arg(i), "content");
    ASSERT_TRUE(fun_WaitFor(
        [&] { return u_Server.met_ListFiles("alice").size() >= size_t(C_i_Files) && quiet(a()); }));
    std::vector<std::string> a_Since;
    const auto a_Requests = u_Server.met_RequestsTo("/api/sync/changes");
    for (size_t i = i_Before; i < a_Requests.size(); ++i)
        for (const auto& [s_Key, s_Value] : a_Requests[i].a_Headers)
            if (s_Key == "Authorization" && s_Value == s_Bearer) a_Since.push_back(a_Requests[i].s_Query);
    ASSERT_GE(a_Since.size(), size_t(C_i_Files));
    // The first reading finds nothing and moves the mark to its end; from the second on, the
    // readings hold the echoes of the uploads before them, and each asks from where the one before
    // ended: never from an earlier point, and later as the uploads move the server's time on.
    for (size_t i = 1; i < a_Since.size(); ++i) EXPECT_GE(a_Since[i], a_Since[i - 1]);
    EXPECT_GT(a_Since.back(), a_Since[1]) << ::testing::PrintToString(a_Since);
    settle();
    expectAllEqual();
}

// The feed does not answer: a run of many uploads asks it at most once per bound, not once per file.
// (A bound shorter than the program's, so that the test's few seconds hold many.)
constexpr double C_f_ShortViewBound = 0.05;

class FeedDown : public Crossing {
protected:
    FeedDown() { f_ViewMaxAge = C_f_ShortViewBound; }
};

TEST_F(FeedDown, ARunAsksAFailingFeedAtMostOncePerBound) {
    u_Server.met_AddFault("/api/sync/changes", Fault::met_Status(500, "feed down"));
    const size_t i_Before = u_Server.met_RequestsTo("/api/sync/changes").size();
    const auto d_Start = std::chrono::steady_clock::now();
    constexpr int C_i_Files = 30;
    for (int i = 0; i < C_i_Files; ++i)
        a().write(QStringLiteral("f%1.txt").arg(i), QByteArray("content ") + QByteArray::number(i));
    ASSERT_TRUE(fun_WaitFor([&] { return u_Server.met_ListFiles("alice").size() == size_t(C_i_Files); }));
    const double d_Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
    const size_t i_Asked = u_Server.met_RequestsTo("/api/sync/changes").size() - i_Before;
    EXPECT_GT(i_Asked, 0u);
    EXPECT_LE(i_Asked, static_cast<size_t>(d_Seconds / C_f_ShortViewBound) + 2)
        << i_Asked << " readings in " << d_Seconds << " s";
}

}  // namespace
