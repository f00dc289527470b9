// The dev server that the try-out starts, with a state folder: stopped and started again,
// it still holds the accounts, files, ids and sessions it had, so that the program's
// records still match it.

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "services/api_client.h"
#include "support/dev_server_process.h"
#include "support/test_support.h"
#include "utils/hash.h"

namespace {

// The login asks the dev server for the public address too, never the outside world.
ApiClient clientOf(const QString& s_Url) {
    ApiClientOptions u_Options;
    u_Options.s_IpLookupUrl = s_Url + "/ip";
    return ApiClient(u_Options);
}

class DevServer : public test_support::DevServerProcess {
public:
    explicit DevServer(const QString& s_StateDir)
        : DevServerProcess(QStringLiteral(QUORVEL_DEV_SERVER_PROGRAM), s_StateDir) {}
};

TEST(DevServerState, ARestartKeepsFilesIdsAndSessions) {
    test_support::TempDir u_State;
    test_support::TempDir u_Files;
    QString s_Token, s_Device;
    std::int64_t i_Uploaded = 0;
    QString s_Mark;
    {
        DevServer u_First(u_State.met_Path());
        ASSERT_FALSE(u_First.s_Url.isEmpty()) << u_First.s_Output.toStdString();
        EXPECT_TRUE(u_First.s_Output.contains("(new)"));
        const ApiClient c = clientOf(u_First.s_Url);
        const ServerCallResult u_Login =
            c.met_Authenticate(u_First.s_Url + "/api/auth/login", "demo", "demo", std::nullopt);
        ASSERT_TRUE(u_Login.success) << u_Login.error.value_or("").toStdString();
        s_Token = u_Login.token.value_or("");
        s_Device = u_Login.device_id.value_or("");
        const QString s_Path = u_Files.met_File("mine.txt");
        test_support::fun_WriteFile(s_Path, "kept across restarts");
        UploadMetadata u_Meta{"mine.txt", fun_FileMd5(s_Path), "txt", "notes", 20, "2024-05-01 10:00:00"};
        const ServerCallResult u_Up =
            c.met_UploadFile(u_First.s_Url + "/api/files/upload", s_Token, s_Path, u_Meta);
        ASSERT_TRUE(u_Up.success) << u_Up.error.value_or("").toStdString();
        const ServerCallResult u_Snapshot = c.met_FetchSnapshot(u_First.s_Url, s_Token);
        ASSERT_TRUE(u_Snapshot.success && u_Snapshot.files);
        ASSERT_EQ(u_Snapshot.files->size(), 2u);  // Welcome.txt and the upload
        for (const SnapshotEntry& e : *u_Snapshot.files)
            if (e.name == QStringLiteral("mine.txt")) i_Uploaded = e.file_id.value_or(0);
        ASSERT_NE(i_Uploaded, 0);
        s_Mark = u_Snapshot.server_time.value_or("");
    }

    DevServer u_Second(u_State.met_Path());
    ASSERT_FALSE(u_Second.s_Url.isEmpty()) << u_Second.s_Output.toStdString();
    EXPECT_TRUE(u_Second.s_Output.contains("(restored)"));
    const ApiClient c = clientOf(u_Second.s_Url);
    // The session of the first run still answers, with the same files under the same ids.
    const ServerCallResult u_Snapshot = c.met_FetchSnapshot(u_Second.s_Url, s_Token);
    ASSERT_TRUE(u_Snapshot.success) << u_Snapshot.error.value_or("").toStdString();
    ASSERT_TRUE(u_Snapshot.files);
    ASSERT_EQ(u_Snapshot.files->size(), 2u);
    const QString s_Back = u_Files.met_File("back.txt");
    ASSERT_TRUE(c.met_DownloadFile(u_Second.s_Url, s_Token, i_Uploaded, s_Back).success);
    QFile u_Back(s_Back);
    ASSERT_TRUE(u_Back.open(QIODevice::ReadOnly));
    EXPECT_EQ(u_Back.readAll(), "kept across restarts");
    // Nothing happened meanwhile, so the change feed has nothing after the mark.
    const ServerCallResult u_Feed = c.met_FetchSyncChanges(u_Second.s_Url, s_Token, s_Mark);
    ASSERT_TRUE(u_Feed.success);
    EXPECT_TRUE(!u_Feed.events || u_Feed.events->empty());
    // The device keeps its id, and a new file takes a new id, never one handed out before.
    const ServerCallResult u_Again =
        c.met_Authenticate(u_Second.s_Url + "/api/auth/login", "demo", "demo", s_Device);
    ASSERT_TRUE(u_Again.success);
    EXPECT_EQ(u_Again.device_id.value_or(""), s_Device);
    const QString s_Other = u_Files.met_File("other.txt");
    test_support::fun_WriteFile(s_Other, "new");
    UploadMetadata u_Meta{"other.txt", fun_FileMd5(s_Other), "txt", "", 3, "2024-05-01 10:00:00"};
    ASSERT_TRUE(c.met_UploadFile(u_Second.s_Url + "/api/files/upload", s_Token, s_Other, u_Meta).success);
    const ServerCallResult u_After = c.met_FetchSnapshot(u_Second.s_Url, s_Token);
    ASSERT_TRUE(u_After.success && u_After.files);
    for (const SnapshotEntry& e : *u_After.files)
        if (e.name == QStringLiteral("other.txt")) {
            EXPECT_GT(e.file_id.value_or(0), i_Uploaded);
        }
}

}  // namespace
