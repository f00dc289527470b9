#pragma once

// Changes the engine has already seen that must reach the server within the same login:
// helpers shared by the scenarios that open each window on purpose.

#include "flow/engine_fixture.h"

#include <sqlite3.h>

#include <string>

#include "core/placeholder_hash.h"
#include "services/pause_manager.h"
#include "support/queue_probe.h"
#include "utils/hash.h"

namespace flow {

class OwedChanges : public EngineFixture {
protected:
    std::string serverContent(const std::string& s_Name, const std::string& s_Folder = "") {
        const auto u_File = serverFile(s_Name, s_Folder);
        return u_File ? u_File->a_Content : std::string("<none>");
    }
    // A file recorded as the watcher records a new one, without a watcher running.
    long long recorded(const QString& s_Name, const QByteArray& a_Bytes) {
        write(s_Name, a_Bytes);
        return u_Sync->u_FileRepo.met_Insert(s_Name, QString::fromLatin1(C_s_PlaceholderHash),
                                             QStringLiteral("txt"), QString(), a_Bytes.size(),
                                             fun_NowLocalText(), 0);
    }
    // A file recorded and uploaded by one run on this thread.
    long long sent(const QString& s_Name, const QByteArray& a_Bytes) {
        const long long i_Id = recorded(s_Name, a_Bytes);
        u_Sync->met_AddFileToSyncQueue(i_Id);
        runOnce();
        EXPECT_EQ(serverContent(s_Name.toStdString()), a_Bytes.toStdString());
        return i_Id;
    }
    void pause(PauseManager& u_Pause, long long i_Id) {
        EXPECT_TRUE(u_Pause.met_SetPause(i_Id, fun_FormatStored(fun_NowLocal().met_AddSeconds(600)), 10));
    }
    // Ends a pause as the user does, or as the pause watcher does once it has run out.
    void endPause(PauseManager& u_Pause, long long i_Id, bool b_ByUser) {
        if (b_ByUser) {
            EXPECT_TRUE(u_Pause.met_ResumeByUser(i_Id).queued);
        } else {
            u_Sync->u_FileRepo.met_SetPauseExpiration(i_Id, QStringLiteral("2000-01-01 00:00:00"));
            u_Sync->met_PauseWatcherCycle();
        }
    }
    long long changedDuringPause(long long i_Id) {
        return u_Sync->u_FileRepo.met_GetById(i_Id)->b_ChangedDuringPause;
    }
};

}  // namespace flow
