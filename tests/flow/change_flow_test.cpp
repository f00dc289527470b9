// Renames, moves, deletions and pauses reaching the server through the watcher.

#include "flow/engine_fixture.h"

#include <QFile>

#include "services/pause_manager.h"

using namespace flow;

namespace {

class ChangeFlow : public EngineFixture {};

TEST_F(ChangeFlow, RenameInOneFolderIsSentAsARename) {
    startWatcher();
    const long long i_Id = uploaded("docs/draft.txt", "text");
    // Kept from before the rename, because a deletion followed by a new upload would end with the
    // same name but another id.
    const auto i_ServerId = serverFile("draft.txt", "docs")->i_Id;
    ASSERT_TRUE(QFile::rename(path("docs/draft.txt"), path("docs/final.txt")));
    // Waiting for idle() as well as the new name lets the client finish its work, so the request
    // counts and log rows read afterwards are settled.
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("final.txt", "docs").has_value() && idle(); }));
    EXPECT_EQ(serverFile("final.txt", "docs")->i_Id, i_ServerId);  // the same server file, renamed
    EXPECT_FALSE(serverFile("draft.txt", "docs"));
    const auto a_Renames = u_Server.met_RequestsTo("/api/files/rename");
    // Exactly one request, and a stop if not, since the next lines index into the list.
    ASSERT_EQ(a_Renames.size(), 1u);
    EXPECT_EQ(a_Renames[0].met_Field("old_name"), "draft.txt");
    EXPECT_EQ(a_Renames[0].met_Field("new_name"), "final.txt");
    EXPECT_EQ(a_Renames[0].met_Field("relative_path"), "docs");
    EXPECT_EQ(logRows(i_Id, "Synchronized",
                      QStringLiteral("Rename synchronized successfully: draft.txt -> final.txt")),
              1);
}

// Unlike a rename within one folder, a change of folder is checked here through the delete request
// it causes: one deletion naming docs, while the file appears under archive.
TEST_F(ChangeFlow, MoveIsADeletionAtTheOldFolderThenAForcedUpload) {
    QDir().mkpath(path("archive"));  // watched before the move, so the move is seen as one
    startWatcher();
    uploaded("docs/a.txt", "moving");
    ASSERT_TRUE(QFile::rename(path("docs/a.txt"), path("archive/a.txt")));
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("a.txt", "archive").has_value() && idle(); }));
    EXPECT_FALSE(serverFile("a.txt", "docs"));
    const auto a_Deletes = u_Server.met_RequestsTo("/api/files/delete");
    ASSERT_EQ(a_Deletes.size(), 1u);
    EXPECT_EQ(a_Deletes[0].met_Field("relative_path"), "docs");
}

TEST_F(ChangeFlow, MoveWhoseOldCopyIsAlreadyGoneStillUploads) {
    QDir().mkpath(path("archive"));
    startWatcher();
    uploaded("docs/b.txt", "moving");
    // Removed on the server behind the client's back, so the deletion that belongs to the move
    // finds nothing there. That must not hold back the upload to the new folder.
    u_Server.met_DeleteFile(serverFile("b.txt", "docs")->i_Id);
    ASSERT_TRUE(QFile::rename(path("docs/b.txt"), path("archive/b.txt")));
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("b.txt", "archive").has_value() && idle(); }));
}

TEST_F(ChangeFlow, DeletionsOfAFileAndOfAFolder) {
    startWatcher();
    const long long i_Single = uploaded("single.txt", "1");
    uploaded("Docs/x.txt", "x");
    uploaded("Docs/sub/y.txt", "y");
    ASSERT_TRUE(QFile::remove(path("single.txt")));
    ASSERT_TRUE(fun_WaitFor([&] { return !serverFile("single.txt").has_value() && idle(); }));
    EXPECT_EQ(logRows(i_Single, "Synchronized", QStringLiteral("Deletion synchronized successfully")), 1);

    // Removes the whole tree at once. Both the direct child and the file one level deeper have to
    // disappear from the server.
    ASSERT_TRUE(QDir(path("Docs")).removeRecursively());
    ASSERT_TRUE(fun_WaitFor(
        [&] { return !serverFile("x.txt", "Docs") && !serverFile("y.txt", "Docs/sub") && idle(); }));
}

TEST_F(ChangeFlow, QueuedDeletionOfARevivedFileIsSkipped) {
    // The record is inserted as an ordinary one and never marked deleted, which is the state a
    // deletion finds when its file has come back while it was queued.
    const long long i_Id =
        u_Sync->u_FileRepo.met_Insert("back.txt", "h", "txt", "", 1, fun_NowLocalText(), 0);
    // The step is called directly and not from a sync run, so the flag a run would hold is set by
    // hand and cleared afterwards.
    u_Sync->b_SyncInProgress = true;
    // Has to exist before the call, because the skip is recognised by the printed message.
    test_support::PrintCapture u_Capture;
    u_Sync->met_SyncDelete(i_Id, "back.txt", QString());
    const std::string s_Out = u_Capture.met_Text();
    u_Sync->b_SyncInProgress = false;
    EXPECT_NE(s_Out.find("Skipping deletion for file ID " + std::to_string(i_Id) +
                         ": file is no longer marked deleted"),
              std::string::npos);
    EXPECT_EQ(requests("/api/files/delete"), 0u);
}

TEST_F(ChangeFlow, ChangeDuringAPauseIsSentWhenThePauseExpires) {
    startWatcher();
    const long long i_Id = uploaded("p.txt", "before");
    PauseManager u_Pause(u_Sync);
    // 600 seconds from now, matching the 10 minutes passed as the duration.
    ASSERT_TRUE(u_Pause.met_SetPause(i_Id, fun_FormatStored(fun_NowLocal().met_AddSeconds(600)), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the watcher's 2 s creation window
    write("p.txt", "after the pause");
    ASSERT_TRUE(fun_WaitFor([&] { return u_Sync->u_FileRepo.met_GetById(i_Id)->b_ChangedDuringPause == 1; }));
    // The server still has the 6 bytes of "before"; the new text has 15, so the size alone tells
    // which version was sent.
    EXPECT_EQ(serverFile("p.txt")->i_Size, 6u);  // nothing sent while paused

    // Moves the expiry into the past instead of waiting ten minutes; the cycle called next then
    // finds the pause expired.
    u_Sync->u_FileRepo.met_SetPauseExpiration(i_Id, QStringLiteral("2000-01-01 00:00:00"));
    u_Sync->met_PauseWatcherCycle();
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("p.txt")->i_Size == 15u && idle(); }));
    EXPECT_EQ(logRows(i_Id, "Resumed", QStringLiteral("Pause expired")), 1);
}

TEST_F(ChangeFlow, FileMovedWhilePausedLosesItsOldServerCopyOnResume) {
    PauseManager u_Pause(u_Sync);
    const long long i_Id = movedWhilePaused(u_Pause);
    // A fatal check inside the helper leaves only the helper, so the test has to stop here itself
    // or go on with a half-made state.
    if (HasFailure()) return;
    // While the pause lasts the server keeps the copy at the old folder; removing it is left to
    // the resume.
    EXPECT_TRUE(serverFile("m.txt", "docs"));

    const ResumeResult u_Result = u_Pause.met_ResumeByUser(i_Id);
    EXPECT_TRUE(u_Result.changed);
    EXPECT_TRUE(u_Result.queued);
    ASSERT_TRUE(fun_WaitFor([&] { return serverFile("m.txt", "archive").has_value() && idle(); }));
    EXPECT_FALSE(serverFile("m.txt", "docs"));
    // The log writes the old location with the platform's own separator, so the expected text is
    // built the same way.
    const QString s_Old = QStringLiteral("docs") + QDir::separator() + "m.txt";
    EXPECT_EQ(logRows(i_Id, "Synchronized", "Deleted old location: " + s_Old), 1);
}

}  // namespace
