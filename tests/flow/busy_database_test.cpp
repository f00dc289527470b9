// A database busy with another writer while a deletion or a move is worked out puts the change
// off; it never sends a deletion without looking at the folder, nor takes a move for no change.

#include "flow/owed_changes_fixture.h"

#include <QFile>

using namespace flow;

namespace {

class BusyDatabase : public OwedChanges {
protected:
    // Where the lock is met: every read of the step, or only its read of the sync folder
    // (the settings then read a copy of the database that another writer holds).
    enum class Held { Everything, FolderRead };

    // Runs f_Step while the database, or only the folder read, is held by another writer.
    template <typename F>
    void whileHeld(Held e_Held, F f_Step) {
        u_Sync->b_SyncInProgress = true;
        if (e_Held == Held::Everything) {
            HeldDatabase u_Lock(s_Db);
            EXPECT_NO_THROW(f_Step());  // waits out the busy timeout
        } else {
            const QString s_Copy = s_Db + QStringLiteral(".held");
            QFile::remove(s_Copy);
            EXPECT_TRUE(QFile::copy(s_Db, s_Copy));
            u_Sync->u_Settings.u_Repo.s_DbPath = s_Copy;
            {
                HeldDatabase u_Lock(s_Copy);
                EXPECT_NO_THROW(f_Step());
            }
            u_Sync->u_Settings.u_Repo.s_DbPath = s_Db;
        }
        u_Sync->b_SyncInProgress = false;
    }
    // The file's "Renamed" rows, as if the database had stayed busy past the sorting's window.
    void ageRenames(long long i_Id, int i_Seconds) {
        sqlite3* p_Db = nullptr;
        sqlite3_open(s_Db.toUtf8().constData(), &p_Db);
        const std::string s_Sql = "UPDATE tbl_FileLogs SET d_Timestamp = datetime(d_Timestamp, '-" +
                                  std::to_string(i_Seconds) + " seconds') WHERE s_Action = 'Renamed' AND " +
                                  "i_FileMetadataId = " + std::to_string(i_Id);
        EXPECT_EQ(sqlite3_exec(p_Db, s_Sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(p_Db);
    }
    // docs/<name> uploaded, then moved to archive/ under the same name, as the watcher records it.
    long long movedKeepingName(const QString& s_Name) {
        QDir().mkpath(path("docs"));
        QDir().mkpath(path("archive"));
        write("docs/" + s_Name, "moved content");
        const long long i_Id = u_Sync->u_FileRepo.met_Insert(s_Name, QString::fromLatin1(C_s_PlaceholderHash),
                                                             QStringLiteral("txt"), QStringLiteral("docs"),
                                                             13, fun_NowLocalText(), 0);
        u_Sync->met_AddFileToSyncQueue(i_Id);
        runOnce();
        EXPECT_EQ(serverContent(s_Name.toStdString(), "docs"), "moved content");
        EXPECT_TRUE(QFile::rename(path("docs/" + s_Name), path("archive/" + s_Name)));
        const auto u_File = u_Sync->u_FileRepo.met_GetById(i_Id);
        u_Sync->u_FileRepo.met_UpdateNameAndMetadata(i_Id, s_Name, QStringLiteral("archive"), u_File->s_Hash,
                                                     u_File->s_Type, u_File->i_SizeBytes,
                                                     u_File->d_LastModified, 0);
        u_Sync->u_LogRepo.met_Insert(i_Id, QStringLiteral("Renamed"),
                                     path("docs/" + s_Name) + " -> " + path("archive/" + s_Name));
        return i_Id;
    }
};

TEST_F(BusyDatabase, DeletionLooksAtTheFolderOnceTheDatabaseIsFree) {
    const struct {
        const char* s_Case;
        Held e_Held;
    } a_Cases[] = {{"whole database", Held::Everything}, {"folder read only", Held::FolderRead}};
    int i = 0;
    for (const auto& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Case);
        const QString s_Name = QStringLiteral("saved%1.txt").arg(++i);
        const long long i_Id = sent(s_Name, "kept");
        // A save that removed the file and put a new copy at its name: the record is marked
        // deleted, yet the file is there.
        u_Sync->u_FileRepo.met_SetDeleted(i_Id);
        test_support::PrintCapture u_Capture;
        whileHeld(u_Case.e_Held, [&] { u_Sync->met_SyncDelete(i_Id, s_Name, QString()); });
        EXPECT_EQ(requests("/api/files/delete"), 0u);
        EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), std::vector<long long>{i_Id});
        EXPECT_EQ(logRows(i_Id, "SyncError"), 0);
        // The retry finds the file and keeps the server copy.
        runOnce();
        EXPECT_TRUE(
            fun_WaitFor([&] { return u_Sync->u_FileRepo.met_GetById(i_Id)->b_Deleted == 0 && idle(); }));
        EXPECT_EQ(requests("/api/files/delete"), 0u);
        EXPECT_EQ(serverContent(s_Name.toStdString()), "kept");
        EXPECT_NE(u_Capture.met_Text().find("File still exists locally, uploading instead of deleting"),
                  std::string::npos);
    }
}

TEST_F(BusyDatabase, MoveKeepingItsNameIsSentOnceTheDatabaseIsFree) {
    const struct {
        const char* s_Case;
        bool b_WhileSorting;  // else in the rename step
        Held e_Held;
    } a_Cases[] = {{"rename step, whole database", false, Held::Everything},
                   {"rename step, folder read only", false, Held::FolderRead},
                   {"sorting, whole database", true, Held::Everything}};
    int i = 0;
    for (const auto& u_Case : a_Cases) {
        SCOPED_TRACE(u_Case.s_Case);
        const QString s_Name = QStringLiteral("m%1.txt").arg(++i);
        const long long i_Id = movedKeepingName(s_Name);
        if (u_Case.b_WhileSorting) {
            // The lock outlasts the sorting's own window for renames.
            ageRenames(i_Id, 30);
            u_Sync->met_AddFileToSyncQueue(i_Id);
            HeldDatabase u_Lock(s_Db);
            runOnce();
        } else {
            whileHeld(u_Case.e_Held, [&] { u_Sync->met_SyncRenameById(i_Id); });
            EXPECT_EQ(logRows(i_Id, "Synchronized", "No change required: " + s_Name), 0);
            EXPECT_EQ(test_support::fun_QueuedIds(*u_Sync), std::vector<long long>{i_Id});
            ageRenames(i_Id, 30);
            runOnce();
        }
        EXPECT_TRUE(fun_WaitFor([&] {
            return serverContent(s_Name.toStdString(), "archive") == "moved content" &&
                   !serverFile(s_Name.toStdString(), "docs") && idle();
        }));
        EXPECT_EQ(logRows(i_Id, "SyncError"), 0);
    }
}

TEST_F(BusyDatabase, OldLocationOfAMoveDuringAPauseIsNotTakenForTheRoot) {
    const long long i_Id = movedKeepingName(QStringLiteral("p.txt"));
    // The server also holds another file of that name at the root, which must stay.
    u_Server.met_AddFile("alice", "p.txt", "", "root copy", false);
    bool b_Attempted = true;
    whileHeld(Held::FolderRead, [&] { b_Attempted = u_Sync->met_HandlePendingMoveDuringPause(i_Id); });
    EXPECT_FALSE(b_Attempted);
    EXPECT_EQ(requests("/api/files/delete"), 0u);
    EXPECT_EQ(serverContent("p.txt"), "root copy");
}

}  // namespace
