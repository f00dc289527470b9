// Saves the watcher passes over: one made moments after the file was created, renamed or moved
// into a folder, one made while the file's upload is under way after it has read the file, and
// an atomic save through a sibling file renamed over one made moments before. Each is looked at
// again once its grace or its upload is over, and the server ends holding the last content.
// Both directions run: the real watcher, the sync service and the poller (whose cycles the tests
// call). The graces are made long, so that a save certainly falls within one, and the test ends
// them itself once the save has been passed over.

#include "remote/remote_fixture.h"
#include "support/request_gate.h"

#include <filesystem>

using namespace remote_test;

namespace {

using test_support::Gate;

WatcherTiming longGraces() {
    WatcherTiming u_Timing;
    u_Timing.f_RenameGracePeriod = 3600;
    u_Timing.f_CreationGracePeriod = 3600;
    return u_Timing;
}

class PassedOverSave : public ::testing::Test {
protected:
    void SetUp() override {
        u_Server.met_Start();
        u_Server.met_AddAccount("alice", "secret");
        u_Device = std::make_unique<Device>(u_Server, flow::fastTiming(), fastRemoteTiming(), "alice",
                                            "secret", longGraces());
        ASSERT_TRUE(dev().startWatcher());
        poll();  // the session's snapshot
    }
    void TearDown() override {
        if (u_Gate) u_Gate->met_Open();
        u_Device.reset();
    }

    Device& dev() { return *u_Device; }
    std::shared_ptr<FileSystemWatchHandler> handler() {
        return dev().u_Session->met_GetWatcherManager()->u_Handler;
    }
    bool settled() { return dev().idle() && !dev().u_Remote->b_SyncInProgress.load(); }
    void poll() {
        dev().u_Remote->met_PollOnce();
        ASSERT_TRUE(fun_WaitFor([&] { return settled(); }));
    }
    std::optional<std::string> onServer(const QString& s_Relative) {
        const QString s_Folder = s_Relative.contains('/') ? s_Relative.section('/', 0, -2) : QString();
        const auto u_File =
            u_Server.met_GetFile("alice", s_Relative.section('/', -1).toStdString(), s_Folder.toStdString());
        if (!u_File) return std::nullopt;
        return u_File->a_Content;
    }
    // Waits until the server holds that content there and the engine is at rest.
    void expectOnServer(const QString& s_Relative, const std::string& s_Content) {
        ASSERT_TRUE(fun_WaitFor([&] { return onServer(s_Relative) == s_Content && settled(); },
                                std::chrono::seconds(30)))
            << s_Relative.toStdString() << " holds " << onServer(s_Relative).value_or("<nothing>");
    }
    // Writes the file and waits until the watcher has passed over its save with that line.
    void savePassedOver(const QString& s_Relative, const std::string& s_Content, const std::string& s_Skip) {
        test_support::PrintCapture u_Capture;
        dev().write(s_Relative, QByteArray::fromStdString(s_Content));
        const std::string s_Line = s_Skip + ": " + dev().path(s_Relative).toStdString();
        ASSERT_TRUE(fun_WaitFor([&] { return u_Capture.met_Text().find(s_Line) != std::string::npos; }))
            << "not passed over: " << s_Line;
    }
    // The server holds the last content for good: a cycle later, the record holds its hash.
    void expectKept(const QString& s_Relative, const std::string& s_Content) {
        expectOnServer(s_Relative, s_Content);
        poll();
        EXPECT_EQ(onServer(s_Relative), s_Content);
        EXPECT_EQ(dev().read(s_Relative).toStdString(), s_Content);
        const QString s_Folder = s_Relative.contains('/') ? s_Relative.section('/', 0, -2) : QString();
        const auto u_Record = dev().record(s_Relative.section('/', -1), s_Folder);
        ASSERT_TRUE(u_Record);
        EXPECT_EQ(
            u_Record->s_Hash.value_or(QString()),
            QCryptographicHash::hash(QByteArray::fromStdString(s_Content), QCryptographicHash::Md5).toHex());
    }

    fake_quorvel::FakeQuorvelServer u_Server;
    std::unique_ptr<Device> u_Device;
    std::shared_ptr<Gate> u_Gate;
};

// Saved again once the first content is on the server, while the grace of the file's creation or
// of its move still runs.
struct GraceCase {
    const char* s_Label;
    const char* s_MovedTo;  // none: the save follows the creation
    const char* s_Skip;
};

class SaveInAGrace : public PassedOverSave, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(SaveInAGrace, ReachesTheServerOnceTheGraceIsOver) {
    const GraceCase& u_Case = GetParam();
    ASSERT_TRUE(QDir(dev().s_Root).mkpath("docs"));
    dev().write("report.txt", "first");
    expectOnServer("report.txt", "first");
    QString s_Saved = QStringLiteral("report.txt");
    if (u_Case.s_MovedTo) {
        s_Saved = QString::fromLatin1(u_Case.s_MovedTo);
        ASSERT_TRUE(QFile::rename(dev().path("report.txt"), dev().path(s_Saved)));
        expectOnServer(s_Saved, "first");
        ASSERT_TRUE(fun_WaitFor([&] { return !onServer("report.txt") && settled(); }));
    }
    savePassedOver(s_Saved, "saved again a moment later", u_Case.s_Skip);
    handler()->met_EndGracesNow();
    expectKept(s_Saved, "saved again a moment later");
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveInAGrace,
                         ::testing::Values(GraceCase{"AfterTheCreation", nullptr,
                                                     "Skipping Modified event for recently created file"},
                                           GraceCase{"AfterARename", "report final.txt",
                                                     "Skipping Modified event for recently renamed file"},
                                           GraceCase{"AfterAMoveIntoAFolder", "docs/report.txt",
                                                     "Skipping Modified event for recently renamed file"}),
                         [](const auto& u_Info) { return std::string(u_Info.param.s_Label); });

// Saved while its upload is under way, after the upload has read the file (the upload's request
// is held at the server meanwhile).
TEST_F(PassedOverSave, ASaveWhileItsUploadIsUnderWayReachesTheServerAfterIt) {
    dev().write("report.txt", "first");
    expectOnServer("report.txt", "first");
    handler()->met_EndGracesNow();  // the next save is an edit like any other

    u_Gate = std::make_shared<Gate>();
    fake_quorvel::Fault u_Hold;
    u_Hold.u_Hold = [u_Gate = u_Gate] { u_Gate->met_Hold(); };
    u_Hold.i_Times = 1;
    u_Server.met_AddFault("/api/files/upload", u_Hold);
    dev().write("report.txt", "second");
    ASSERT_TRUE(u_Gate->met_Reached());
    savePassedOver("report.txt", "third, saved during the upload",
                   "Skipping Modified event for file being processed");
    u_Gate->met_Open();
    expectKept("report.txt", "third, saved during the upload");
}

// An editor's atomic save moments after the file was made: the new content, of the same size, goes
// to a sibling file, which is renamed over the original. The sibling's name may be one the watcher
// takes for temporary or one it records.
class AtomicSave : public PassedOverSave, public ::testing::WithParamInterface<const char*> {};

TEST_P(AtomicSave, ThroughASiblingFileReachesTheServer) {
    const QString s_Sibling = QString::fromLatin1(GetParam());
    dev().write("report.txt", "first");
    expectOnServer("report.txt", "first");
    dev().write(s_Sibling, "fresh");
    std::error_code u_Err;
    std::filesystem::rename(dev().path(s_Sibling).toStdString(), dev().path("report.txt").toStdString(),
                            u_Err);
    ASSERT_FALSE(u_Err) << u_Err.message();
    // The move itself leaves nothing to wait for: the graces are ended until the save is found,
    // whenever the watcher takes the move up.
    ASSERT_TRUE(fun_WaitFor(
        [&] {
            handler()->met_EndGracesNow();
            return onServer("report.txt") == "fresh";
        },
        std::chrono::seconds(30)));
    expectKept("report.txt", "fresh");
    EXPECT_FALSE(onServer(s_Sibling));
}

INSTANTIATE_TEST_SUITE_P(Saves, AtomicSave, ::testing::Values("report.txt.new", "report.txt.tmp"),
                         [](const auto& u_Info) {
                             return QString::fromLatin1(u_Info.param).section('.', -1).toStdString();
                         });

}  // namespace
