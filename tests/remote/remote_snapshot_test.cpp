// The snapshot pass: downloads, links, removals of what the server lacks, the
// server-newer test, the session end, and replies the poller must not trust.

#include "remote/remote_fixture.h"

#include <QFileInfo>

#include <filesystem>

using namespace remote_test;
using fake_quorvel::Fault;
namespace fs = std::filesystem;

namespace {

// Drives the poller by hand: each cycle() runs to its end on the test's thread, so results can be
// checked right after it without waiting. The first cycle is a snapshot pass, later ones read the
// change feed. A test that wants another snapshot sets b_DidInitialSync back to false, as a new
// session would.
class Snapshot : public RemoteFixture {
protected:
    // One cycle on this thread, as the poll thread runs it.
    void cycle() { dev().u_Remote->met_PollOnce(); }
    // Plants a row in the root folder, not marked deleted, and returns its row id. No file is
    // written, so a test either writes the local file itself or uses the row as a record whose
    // file is missing.
    long long insertRecord(const QString& s_Name, const std::optional<QString>& s_Hash,
                           std::optional<long long> i_ServerId) {
        return dev().u_Sync->u_FileRepo.met_InsertWithServerFileId(s_Name, s_Hash, "txt", "", 1,
                                                                   "2024-01-01 00:00:00", 0, i_ServerId);
    }
};

// The server wins when either text is absent, empty or unparsable; otherwise only a strictly later
// time wins. No zone shift is applied: 10:00:00Z and a plain 10:00:00 count as equal, so the
// result doesn't depend on the zone of the machine.
TEST(ServerNewer, ComparesTheTwoTextsAsWritten) {
    struct Case {
        std::optional<QString> s_Server, s_Mark;
        bool b_ServerWins;
    };
    const Case a_Cases[] = {
        {"2024-05-01 10:00:00", std::nullopt, true},             // first sync
        {"2024-05-01 10:00:00", "", true},                       // no mark
        {std::nullopt, "2024-05-01 10:00:00", true},             // no server time
        {"2024-05-01 10:00:00", "2024-05-01 10:00:00", false},   // equal: local wins
        {"2024-05-01 10:00:01", "2024-05-01 10:00:00", true},    // one second later
        {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00", false},  // same moment, other form
        {"2024-05-01T10:00:01", "2024-05-01T10:00:00Z", true},
        {"2024-05-01T10:00:00.123Z", "2024-05-01 10:00:00", true},  // unparsable: server wins
        {"2024-04-30 23:59:59", "2024-05-01 10:00:00", false},
    };
    // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the printed pair
    // tells which row failed.
    for (const Case& c : a_Cases)
        EXPECT_EQ(RemoteSyncService::met_IsServerChangeNewer(c.s_Server, c.s_Mark), c.b_ServerWins)
            << c.s_Server.value_or("None").toStdString() << " vs " << c.s_Mark.value_or("None").toStdString();
}

TEST_F(Snapshot, FirstPassDownloadsEveryFileAndStoresTheMarkAsSent) {
    // The watcher has to be live before the downloads land, or the check for uploads at the end
    // would prove nothing.
    ASSERT_TRUE(dev().startWatcher());
    // The trailing Z makes the server's text differ from the plain stored form, so a mark that was
    // parsed and written anew would show up below.
    u_Server.met_SetTimeFormat(fake_quorvel::TimeFormat::IsoZ);
    const auto i_A = u_Server.met_AddFile("alice", "a.txt", "", "alpha");
    u_Server.met_AddFile("alice", "b.bin", "deep/er", "beta");
    test_support::PrintCapture u_Lines;
    cycle();
    EXPECT_EQ(dev().read("a.txt"), "alpha");
    EXPECT_EQ(dev().read("deep/er/b.bin"), "beta");
    const auto u_Rec = dev().record("a.txt");
    ASSERT_TRUE(u_Rec);
    EXPECT_EQ(u_Rec->i_ServerFileId, i_A);
    EXPECT_EQ(u_Rec->s_Hash, QString::fromStdString(md5("alpha")));
    EXPECT_EQ(dev().logRows(*u_Rec->i_Id, "Restored", "Downloaded from server"), 1);
    ASSERT_TRUE(dev().mark());
    EXPECT_TRUE(dev().mark()->endsWith('Z'));  // kept exactly as the server wrote it
    EXPECT_TRUE(dev().u_Remote->b_DidInitialSync.load());
    EXPECT_NE(u_Lines.met_Text().find("[RemoteSync] Initial sync completed"), std::string::npos);
    // Nothing the poller wrote comes back as an upload.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // idle() alone could already be true before the watcher has noticed the new files; the pause
    // before it gives their events time to arrive and queue whatever they would queue.
    EXPECT_TRUE(fun_WaitFor([&] { return dev().idle(); }));
    EXPECT_EQ(u_Server.met_RequestsTo("/api/files/upload").size(), 0u);
}

// One server text has to end up in two places: as the modification time of the file on disk and,
// unchanged, in the record.
TEST_F(Snapshot, ADownloadTakesTheServerTimeWhenItIsInTheStoredForm) {
    u_Server.met_SetTimeFormat(fake_quorvel::TimeFormat::Plain);
    // A fixed moment in the past can't be mistaken for the time of the download itself, which the
    // file would carry if its date were never set.
    u_Server.met_SetClock([] { return test_support::FixedClock::met_Local(2024, 5, 1, 10, 0, 0); });
    const auto i_Id = u_Server.met_AddFile("alice", "dated.txt", "", "x");
    const std::string s_Sent = u_Server.met_GetFileById(i_Id)->s_LastModified;
    cycle();
    const auto d_File = QFileInfo(dev().path("dated.txt")).lastModified();
    EXPECT_EQ(d_File.toString("yyyy-MM-dd HH:mm:ss").toStdString(), s_Sent);  // read as local time
    EXPECT_EQ(dev().record("dated.txt")->d_LastModified, QString::fromStdString(s_Sent));
}

// With a mark stored, an unlisted record is removed if it has a server id, or if it has a real
// hash and a "Synchronized" log row. A placeholder hash, no hash at all, or no such log row keeps
// both the file and the record.
TEST_F(Snapshot, RecordsTheServerLacksAreRemovedUnlessTheyNeverReachedIt) {
    u_Server.met_AddFile("alice", "kept.txt", "", "kept");
    // Without this pass there would be no mark, and an unlisted or missing file would be judged by
    // the first-sync rules instead.
    cycle();  // the first pass stores a mark
    ASSERT_TRUE(dev().mark());
    struct Case {
        QString s_Name;
        std::optional<QString> s_Hash;
        std::optional<long long> i_ServerId;
        bool b_Synchronized;
        bool b_Survives;
    };
    const Case a_Cases[] = {
        {"linked.txt", "h1", 9999, true, false},            // its server id is gone
        {"unlinked.txt", "h2", std::nullopt, true, false},  // was on the server, removed there
        {"placeholder.txt", QString(C_s_PlaceholderHash), std::nullopt, false, true},  // waits for its upload
        {"never.txt", "h3", std::nullopt, false, true},                                // never synchronized
        {"nohash.txt", std::nullopt, std::nullopt, true, true},                        // hash unknown
    };
    // Row ids in the order of a_Cases, so that index i means the same case in both lists after the
    // pass.
    std::vector<long long> a_Ids;
    for (const Case& c : a_Cases) {
        dev().write(c.s_Name, "local");
        const long long i_Id = insertRecord(c.s_Name, c.s_Hash, c.i_ServerId);
        // This log row is the only trace that an unlinked record once reached the server. It
        // separates unlinked.txt, which is removed, from never.txt, which stays, though both have
        // a hash and no server id.
        if (c.b_Synchronized)
            dev().u_Sync->u_LogRepo.met_Insert(i_Id, "Synchronized", "File synchronized successfully");
        // All five records are queued so that the clearing at the end of the pass has tasks to
        // count.
        dev().u_Sync->met_AddFileToSyncQueue(i_Id);
        a_Ids.push_back(i_Id);
    }
    // The next session starts with a snapshot pass again.
    dev().u_Remote->b_DidInitialSync.store(false);
    test_support::PrintCapture u_Lines;
    cycle();
    for (size_t i = 0; i < std::size(a_Cases); ++i) {
        const Case& c = a_Cases[i];
        EXPECT_EQ(dev().exists(c.s_Name), c.b_Survives) << c.s_Name.toStdString();
        // Removal keeps the row and only sets its deleted flag, so the lookup by id still finds
        // it.
        const auto u_Rec = dev().u_Sync->u_FileRepo.met_GetById(a_Ids[i]);
        EXPECT_EQ(u_Rec->b_Deleted, c.b_Survives ? 0 : 1) << c.s_Name.toStdString();
        if (!c.b_Survives) {
            EXPECT_EQ(dev().logRows(a_Ids[i], "Restored", "Deleted by remote sync"), 1);
        }
    }
    EXPECT_TRUE(dev().exists("kept.txt"));
    // Every snapshot pass ends with an empty upload queue.
    EXPECT_EQ(dev().u_Sync->met_GetSyncStatus().pending_files_count, 0);
    // Five tasks were queued and two of their records were removed, which leaves three for the
    // final clearing to count.
    EXPECT_NE(u_Lines.met_Text().find("[RemoteSync] Cleared 3 stale pending sync tasks after initial sync"),
              std::string::npos);
}

// The same state, a linked record without its file, is treated in two ways: before a mark exists
// the file is fetched again, afterwards its absence is respected.
TEST_F(Snapshot, FirstSyncKeepsUnlinkedFilesAndAMissingLinkedFileComesBack) {
    const auto i_Id = u_Server.met_AddFile("alice", "gone.txt", "", "server copy");
    // The record agrees with the server in id and hash and only the file on disk is missing, so
    // comparing hashes alone would find nothing to do.
    const long long i_Local = insertRecord("gone.txt", QString::fromStdString(md5("server copy")), i_Id);
    dev().write("mine.txt", "only here");
    insertRecord("mine.txt", "abc", std::nullopt);
    cycle();
    EXPECT_EQ(dev().read("gone.txt"), "server copy");  // no mark: missing means download again
    // The log says "Updated", not "Downloaded", because the file came back into an existing
    // record; a record made by the pass gets the other text.
    EXPECT_EQ(dev().logRows(i_Local, "Restored", "Updated from server"), 1);
    EXPECT_EQ(dev().read("mine.txt"), "only here");
    // With a mark stored, a missing linked file stays missing.
    QFile::remove(dev().path("gone.txt"));
    // The pass above stored a mark, so this second snapshot runs under the later rules.
    dev().u_Remote->b_DidInitialSync.store(false);
    cycle();
    EXPECT_FALSE(dev().exists("gone.txt"));
    // Leaving the file missing is not a removal: the record stays active.
    EXPECT_EQ(dev().u_Sync->u_FileRepo.met_GetById(i_Local)->b_Deleted, 0);
}

// Where contents differ, the server's time against the stored mark picks the side, first with a
// later server time, then with an equal one.
TEST_F(Snapshot, ServerNewerDecidesBetweenLocalAndServerContent) {
    ASSERT_TRUE(dev().startWatcher());
    const auto i_Id = u_Server.met_AddFile("alice", "doc.txt", "", "v1");
    cycle();
    const QString s_Mark = *dev().mark();
    // Changed on the server after the mark: the server wins.
    u_Server.met_UpdateFile(i_Id, "v2");
    dev().u_Remote->b_DidInitialSync.store(false);
    cycle();
    EXPECT_EQ(dev().read("doc.txt"), "v2");
    // A server time equal to the mark: the local side wins, nothing is downloaded.
    const auto a_Before = u_Server.met_RequestsTo("/api/sync/download").size();
    const auto u_Rec = dev().record("doc.txt");
    // Only the record changes; the file still holds "v2". The hash "other" differs from the
    // server's, so the two sides disagree and the times have to decide.
    dev().u_Sync->u_FileRepo.met_Update(*u_Rec->i_Id, "other", "txt", 2, "2024-01-01 00:00:00", 0);
    // Setting the mark to the file's own server time produces exact equality, the boundary at
    // which the server no longer wins.
    dev().u_Remote->u_SettingsRepo.met_SetLastSyncTimestamp(
        QString::fromStdString(u_Server.met_GetFileById(i_Id)->s_LastModified));
    dev().u_Remote->b_DidInitialSync.store(false);
    cycle();
    // Earlier passes already downloaded this file, so the count is compared with the one taken
    // before, not with zero.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), a_Before);
    EXPECT_EQ(dev().record("doc.txt")->s_Hash, "other");
    (void)s_Mark;
}

// A renamed file is matched by server id if its record is linked, else by content hash. In both
// cases the file moves and the record keeps its row id, so its log history stays attached.
TEST_F(Snapshot, RenamesOnTheServerMoveTheLocalFileFoundByIdOrByHash) {
    const auto i_ById = u_Server.met_AddFile("alice", "a.txt", "", "by id");
    cycle();
    const long long i_RecA = *dev().record("a.txt")->i_Id;
    // A local file whose content the server holds under another name, not yet linked.
    dev().write("old-b.txt", "by hash");
    // No server id is given, so the md5 of the content is the only thing that ties this record to
    // the server's sub/b.txt.
    const long long i_RecB = dev().u_Sync->u_FileRepo.met_Insert(
        "old-b.txt", QString::fromStdString(md5("by hash")), "txt", "", 7, "2024-01-01 00:00:00", 0);
    u_Server.met_RenameFile(i_ById, "a2.txt", "moved");
    const auto i_B = u_Server.met_AddFile("alice", "b.txt", "sub", "by hash");
    // Beside it, a record whose name the rename needs and whose file is gone.
    const long long i_Stale =
        dev().u_Sync->u_FileRepo.met_Insert("a2.txt", "zz", "txt", "moved", 1, "2024-01-01 00:00:00", 1);
    ASSERT_TRUE(dev().startWatcher());
    dev().u_Remote->b_DidInitialSync.store(false);
    cycle();
    EXPECT_FALSE(dev().exists("a.txt"));
    EXPECT_EQ(dev().read("moved/a2.txt"), "by id");
    EXPECT_EQ(dev().record("a2.txt", "moved")->i_Id, i_RecA);
    // The deleted record that held the target name is gone altogether, not just flagged; the
    // lookup by id finds no row.
    EXPECT_FALSE(dev().u_Sync->u_FileRepo.met_GetById(i_Stale));
    // The log text names only the files; the change of folder from the root to "moved" doesn't
    // appear in it.
    EXPECT_EQ(dev().logRows(i_RecA, "Restored", "Renamed by remote sync: a.txt -> a2.txt"), 1);
    EXPECT_FALSE(dev().exists("old-b.txt"));
    EXPECT_EQ(dev().read("sub/b.txt"), "by hash");
    EXPECT_EQ(dev().record("b.txt", "sub")->i_ServerFileId, i_B);
    EXPECT_EQ(dev().record("b.txt", "sub")->i_Id, i_RecB);
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), 1u);  // only the first pass's download
}

// Runs the real poll thread. A 401 has to end the loop by itself, with one report and no further
// request.
TEST_F(Snapshot, ASessionEndEndsPollingAndIsReportedOnce) {
    u_Server.met_AddFault("/api/sync/snapshot", Fault::met_Status(401, "Invalid or expired token"));
    dev().u_Remote->met_Start();
    ASSERT_TRUE(fun_WaitFor([&] { return !dev().u_Remote->b_IsRunning.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // more than two poll intervals
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(dev().expired().size(), 1u);
    EXPECT_EQ(dev().expired()[0], "Invalid or expired token");
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/snapshot").size(), 1u);
    // The session ended before a snapshot succeeded, so a caller waiting for the initial sync gets
    // false instead of hanging.
    EXPECT_FALSE(dev().u_Remote->met_WaitForInitialSync(0.1));
    dev().u_Remote->met_Stop();  // finds it stopped and returns at once
}

TEST_F(Snapshot, AStopWaitsBoundedlyAndASessionEndAfterItIsNotReported) {
    Fault u_Late = Fault::met_Status(401, "Invalid or expired token");
    u_Late.u_Delay = std::chrono::milliseconds(1500);
    u_Server.met_AddFault("/api/sync/snapshot", u_Late);
    RemoteSyncTiming u_Timing = fastRemoteTiming();
    u_Timing.f_StopJoin = 0.3;
    // A service of its own, since the timing is handed over at creation and the shorter stop limit
    // must not affect the fixture's one.
    auto u_Remote = RemoteSyncService::met_Create(dev().u_Auth, u_Timing);
    u_Remote->met_SetFilesChangedSignal(dev().u_Hub);
    u_Remote->met_Start();
    // The stop has to meet a request already in flight; stopping earlier would test an idle
    // thread.
    ASSERT_TRUE(fun_WaitFor([&] { return !u_Server.met_RequestsTo("/api/sync/snapshot").empty(); }));
    const auto d_Start = std::chrono::steady_clock::now();
    u_Remote->met_Stop();
    // One second lies between the 0.3 s limit and the 1.5 s reply, so this holds only if the stop
    // gave up waiting for the cycle.
    EXPECT_LT(std::chrono::steady_clock::now() - d_Start, std::chrono::milliseconds(1000));
    u_Remote.reset();  // the cycle in hand keeps the service until it ends
    // Outlasts the delayed reply; checked sooner, the list would be empty merely because the 401
    // had not come yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_TRUE(dev().expired().empty());
}

// The reply claims success and carries a time but has no "files" key. Reading that as an empty
// list would make linked.txt look deleted on the server.
TEST_F(Snapshot, AReplyWithoutAFileListRemovesNothingAndStoresNoMark) {
    // A stored mark puts the pass under the rules that can remove linked files, and gives the last
    // check a value that must not turn into the 2030 one.
    dev().u_Remote->u_SettingsRepo.met_SetLastSyncTimestamp("2024-01-01 00:00:00");
    dev().write("linked.txt", "mine");
    insertRecord("linked.txt", "h", 42);
    u_Server.met_AddFault(
        "/api/sync/snapshot",
        Fault::met_RawBody(200, R"({"success": true, "server_time": "2030-01-01 00:00:00"})",
                           "application/json"));
    cycle();
    EXPECT_TRUE(dev().exists("linked.txt"));
    EXPECT_EQ(dev().record("linked.txt")->b_Deleted, 0);
    EXPECT_EQ(dev().mark(), "2024-01-01 00:00:00");
}

// Sends names and folders that lead out of the synchronized folder through both channels, the
// snapshot list and the change feed. Each entry must be skipped before any request, write, move or
// record is made for it.
TEST_F(Snapshot, HostileNamesTouchNothingOutsideTheFolder) {
    test_support::TempDir u_Outside;
    const QString s_Victim = u_Outside.met_File("victim.txt");
    test_support::fun_WriteFile(s_Victim, "precious");
    // The absolute path is spliced into the JSON as a file_path, to cover folders that don't start
    // from the root.
    const std::string s_Out = QDir(u_Outside.met_Path()).absolutePath().toStdString();
    // A linked local file whose server entry is refused must not be removed for it.
    dev().write("linked.txt", "mine");
    insertRecord("linked.txt", QString::fromStdString(md5("mine")), 77);
    dev().u_Remote->u_SettingsRepo.met_SetLastSyncTimestamp("2024-01-01 00:00:00");
    const std::string s_Files =
        R"([{"file_id": 77, "name": "../../victim.txt", "file_path": "", "hash": "x", "file_size": 3, "type": "txt", "last_modified": "2030-01-01 00:00:00"},)"
        R"({"file_id": 78, "name": "victim.txt", "file_path": ")" +
        s_Out +
        R"(", "hash": "x", "type": "txt"},)"
        R"({"file_id": 79, "name": "..", "file_path": "", "hash": "x"},)"
        R"({"file_id": 80, "name": "a\\b.txt", "file_path": "", "hash": "x"},)"
        R"({"file_id": 81, "name": "nul\u0000.txt", "file_path": "", "hash": "x"},)"
        R"({"file_id": 82, "name": "bell\u0007.txt", "file_path": "", "hash": "x"},)"
        R"({"file_id": 83, "name": "", "file_path": "", "hash": "x"},)"
        R"({"file_id": 84, "name": "x.txt", "file_path": "sub/../..", "hash": "x"},)"
        R"({"file_id": 85, "name": "victim.txt", "file_path": "out", "hash": "x"}])";
    u_Server.met_AddFault(
        "/api/sync/snapshot",
        Fault::met_RawBody(
            200, R"({"success": true, "files": )" + s_Files + R"(, "server_time": "2030-01-01 00:00:00"})",
            "application/json"));
    // The feed repeats the attempts as events. The two renames cover both ends: id 77 has a target
    // outside the folder, id 92 a source outside it.
    const std::string s_Events =
        R"([{"event_type": "create", "file_id": 90, "file_name": "victim.txt", "file_path": "../..", "file_hash": "x"},)"
        R"({"event_type": "delete", "file_id": 91, "file_name": "victim.txt", "file_path": ")" +
        s_Out +
        R"("},)"
        R"({"event_type": "create", "file_id": 94, "file_name": "victim.txt", "file_path": "out", "file_hash": "x"},)"
        R"({"event_type": "rename", "file_id": 77, "file_name": "../escaped.txt", "file_path": "", "old_name": "linked.txt", "old_path": ""},)"
        R"({"event_type": "rename", "file_id": 92, "file_name": "in.txt", "file_path": "", "old_name": "victim.txt", "old_path": "../"},)"
        R"({"event_type": "update", "file_id": 93, "file_name": "", "file_path": "", "file_hash": "x"}])";
    u_Server.met_AddFault(
        "/api/sync/changes",
        Fault::met_RawBody(
            200, R"({"success": true, "events": )" + s_Events + R"(, "server_time": "2030-01-01 00:00:01"})",
            "application/json"));
    // A link inside the folder that leads out of it.
    ASSERT_TRUE(QFile::link(u_Outside.met_Path(), dev().path("out")));
    ASSERT_TRUE(dev().startWatcher());
    test_support::PrintCapture u_Lines;
    cycle();  // the snapshot
    cycle();  // the change feed
    EXPECT_EQ(QDir(u_Outside.met_Path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"victim.txt"});
    QFile u_File(s_Victim);
    ASSERT_TRUE(u_File.open(QIODevice::ReadOnly));
    EXPECT_EQ(u_File.readAll(), "precious");
    EXPECT_EQ(dev().read("linked.txt"), "mine");
    EXPECT_EQ(dev().record("linked.txt")->b_Deleted, 0);
    // Only the linked file and the link itself are in the folder, so no refused entry was saved
    // under a shortened or altered name either.
    EXPECT_EQ(QDir(dev().s_Root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name),
              (QStringList{"linked.txt", "out"}));
    EXPECT_EQ(dev().u_Sync->u_FileRepo.met_GetAllActiveFiles().size(), 1u);
    // Entries are refused before their content is asked for, not after it has arrived.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), 0u);
    EXPECT_NE(u_Lines.met_Text().find("[RemoteSync] Unsafe server path, skipping"), std::string::npos);
    // The bell comes from the name of id 82; the warning about that entry must not carry it to the
    // terminal.
    EXPECT_EQ(u_Lines.met_Text().find('\a'), std::string::npos);  // control characters are not printed raw
}

TEST_F(Snapshot, AFolderThatBecomesALinkDuringThePassIsNeitherWrittenNorEmptied) {
    // The pass looks at each folder once; what writes or removes looks again. Folder "d" is seen
    // as a real folder (d/z.txt in place), then, while a download elsewhere is on its way, it is
    // swapped for a link that leads out of the folder.
    test_support::TempDir u_Outside;
    // Has the same name as the record that will be removed, so a delete that followed the swapped
    // link would hit exactly this file.
    test_support::fun_WriteFile(u_Outside.met_File("gone.txt"), "precious");
    const auto i_Z = u_Server.met_AddFile("alice", "z.txt", "d", "z");
    u_Server.met_AddFile("alice", "a.txt", "e", "a");
    u_Server.met_AddFile("alice", "b.txt", "d", "b");
    // z.txt matches the server and needs no work. gone.txt is linked to an id the server doesn't
    // list, so the pass wants to remove it.
    for (const auto& [s_Name, i_Id] : {std::pair<QString, long long>{"z.txt", i_Z}, {"gone.txt", 9999}}) {
        dev().write("d/" + s_Name, s_Name == "z.txt" ? "z" : "mine");
        dev().u_Sync->u_FileRepo.met_InsertWithServerFileId(s_Name, QString::fromStdString(md5("z")), "txt",
                                                            "d", 1, "2024-01-01 00:00:00", 0, i_Id);
    }
    // Without a mark the pass would not remove gone.txt, and the delete half of the test would
    // never be reached.
    dev().u_Remote->u_SettingsRepo.met_SetLastSyncTimestamp("2024-01-01 00:00:00");
    Fault u_Swap;
    // Runs while the first download is being answered, after the pass has looked at "d" and before
    // it writes b.txt or removes gone.txt there.
    u_Swap.f_BeforeSend = [&] {
        fs::rename(fs::path(dev().path("d").toStdString()), fs::path(dev().path("d-moved").toStdString()));
        fs::create_directory_symlink(fs::path(u_Outside.met_Path().toStdString()),
                                     fs::path(dev().path("d").toStdString()));
    };
    // Once only: a second run would try to rename "d" again, which by then is the link.
    u_Swap.i_Times = 1;
    u_Server.met_AddFault("/api/sync/download", u_Swap);
    test_support::PrintCapture u_Lines;
    cycle();
    ASSERT_TRUE(QFileInfo(dev().path("d")).isSymLink());
    EXPECT_EQ(dev().read("e/a.txt"), "a");
    EXPECT_EQ(QDir(u_Outside.met_Path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"gone.txt"});
    QFile u_Victim(u_Outside.met_File("gone.txt"));
    ASSERT_TRUE(u_Victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(u_Victim.readAll(), "precious");
    // The one request is for e/a.txt. d/b.txt is refused before its download, which also means
    // that e/a.txt has to come first for the swap to happen in time.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), 1u);
    EXPECT_NE(u_Lines.met_Text().find("[RemoteSync] Unsafe server path, skipping: d/b.txt"),
              std::string::npos);
    EXPECT_NE(u_Lines.met_Text().find("[RemoteSync] Error deleting file d/gone.txt: unsafe path"),
              std::string::npos);
}

TEST_F(Snapshot, TheProgramsOwnDatabaseInsideTheFolderIsNeverWritten) {
    // The folder is the one that holds the database.
    const QString s_DataFolder = QFileInfo(dev().s_Db).absolutePath();
    // Points the synchronized folder at the database's own directory. The fixture's s_Root no
    // longer applies, so the checks build their paths from s_DataFolder.
    test_support::fun_WriteSettingsRow(dev().s_Db, QString::fromStdString(u_Server.met_BaseUrl()),
                                       s_DataFolder);
    u_Server.met_AddFile("alice", "quorvel.db", "", "not a database");
    // SQLite keeps its rollback journal under this name and may replay one it finds beside the
    // database, so writing it could damage the data as much as overwriting the database file.
    u_Server.met_AddFile("alice", "quorvel.db-journal", "", "nor this");
    u_Server.met_AddFile("alice", "fine.txt", "", "ok");
    cycle();
    // Only fine.txt is requested; the two database names are dropped before any download.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/sync/download").size(), 1u);
    EXPECT_TRUE(QFileInfo::exists(s_DataFolder + "/fine.txt"));
    EXPECT_FALSE(QFileInfo::exists(s_DataFolder + "/quorvel.db-journal"));
    EXPECT_TRUE(dev().record("fine.txt", ""));  // the database still answers
}

// A new version reaches its final name only once it is complete. A broken transfer leaves the old
// content and the old hash, so the record still describes the file on disk.
TEST_F(Snapshot, ADownloadCutOffLeavesTheOldLocalFile) {
    const auto i_Id = u_Server.met_AddFile("alice", "big.bin", "", std::string(200000, 'n'));
    // The hash of "old" differs from the server's and no mark is stored, so the server wins and a
    // download is attempted.
    const long long i_Local = insertRecord("big.bin", QString::fromStdString(md5("old")), i_Id);
    dev().u_Sync->u_LogRepo.met_Insert(i_Local, "Synchronized", "File synchronized successfully");
    dev().write("big.bin", "old");
    // The leftover has the form dot, file name, dot, twelve hex digits, ".part". The next file has
    // "mine" in place of the digits, so it doesn't fit the pattern and must survive the cleaning.
    dev().write(".big.bin.0123456789ab.part", "left by a download the end of the program cut off");
    dev().write(".big.bin.mine.part", "a user's file of a like name");
    Fault u_Cut;
    // Breaks the connection after a quarter of the 200000 bytes, when part of the new content has
    // already been sent.
    u_Cut.i_DropAfterBytes = 50000;
    u_Server.met_AddFault("/api/sync/download", u_Cut);
    ASSERT_TRUE(dev().startWatcher());
    cycle();
    EXPECT_EQ(dev().read("big.bin"), "old");
    EXPECT_EQ(dev().record("big.bin")->s_Hash, QString::fromStdString(md5("old")));
    // No temporary file is left in the folder, the earlier one included.
    EXPECT_EQ(
        QDir(dev().s_Root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name),
        (QStringList{".big.bin.mine.part", "big.bin"}));
}

}  // namespace
