// The backed-up files page never freezes on a slow server and never shows a stale or wrong
// state: the requests it makes on the GUI thread end within their total limit, rows of a level
// being replaced act no more, the update notice waits for the changes a load did not cover,
// an upload's record reaches the list, and a refresh keeps the place the user scrolled to.
// Overlaps are made by a database lock the test holds, never by the clock.

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <memory>

#include "core/placeholder_hash.h"
#include "main_page_fixture.h"
#include "services/remote_sync.h"
#include "storage/file_metadata_repository.h"
#include "ui/qt/storage_state_dialog.h"

using namespace main_page;

namespace {

// Matches on the visible text and returns the first hit, or nullptr when no button carries it. The
// callers here click the result directly, so the text they pass has to equal the page's label.
QPushButton* fun_ButtonWithText(QWidget* u_Page, const QString& s_Text) {
    for (auto* u_Button : u_Page->findChildren<QPushButton*>()) {
        if (u_Button->text() == s_Text) return u_Button;
    }
    return nullptr;
}

// A reply the server sends one byte every 100 ms: each wait is short, the whole takes 30 s and more.
fake_quorvel::Fault fun_TrickledReply(const std::string& s_Json) {
    fake_quorvel::Fault u_Fault;
    u_Fault.i_Status = 200;
    // Trailing spaces are valid after a JSON value, so a client that waited for the whole body
    // could still parse it. The tests can therefore tell a cut request from one read to its end.
    u_Fault.s_Body = s_Json + std::string(300, ' ');
    u_Fault.s_ContentType = "application/json";
    u_Fault.u_TrickleEvery = 100ms;
    return u_Fault;
}
// A lower bound: 300 padding bytes at 100 ms each make 30 s, and the JSON's own bytes come on top.
constexpr auto C_u_TrickledReplyTakes = 30s;

class PageStateFixture : public MainPageFixture {
protected:
    // A test that stopped at a failed ASSERT may still hold the lock, so it is released before the
    // base class takes the page down. The client options are set through a free function and
    // outlive the fixture; clearing them keeps the 1 s limits out of the next test.
    void TearDown() override {
        met_ReleaseDatabase();
        fun_SetStorageStateClientOptionsForTesting(std::nullopt);
        MainPageFixture::TearDown();
    }
    // Writes a row straight into the database and returns its id. No file is made on disk, and an
    // empty folder means the top level.
    long long met_Record(const QString& s_Name, const QString& s_Folder, long long i_Size = 1,
                         const QString& s_Hash = QStringLiteral("h")) {
        return FileMetadataRepository(s_Db).met_Insert(s_Name, s_Hash, QStringLiteral("txt"), s_Folder,
                                                       i_Size, QStringLiteral("2024-01-01 00:00:00"), 0);
    }
    // Every reader and writer of the database waits while this is held.
    void met_HoldDatabase() {
        // The lock belongs to this connection's transaction, so the connection is kept in a member
        // and stays open until the release.
        u_Holder = std::make_unique<Connection>(s_Db);
        u_Holder->met_Execute(QStringLiteral("BEGIN EXCLUSIVE"));
    }
    // Does nothing when no lock is held, so TearDown may call it again after a test has released
    // the lock itself. The transaction wrote nothing, so the rollback loses nothing.
    void met_ReleaseDatabase() {
        if (!u_Holder) return;
        u_Holder->met_Rollback();
        u_Holder.reset();
    }
    // The poller's first snapshot pass is over, so the notice no longer waits for it.
    void met_WaitForInitialSync() {
        // The service is fetched anew at each try and may still be null early on. Both flags are
        // needed: one says a pass was completed, the other that none is running now.
        ASSERT_TRUE(met_Eventually([&] {
            const auto u_Remote = u_Page->met_GetRemoteSyncService();
            return u_Remote && u_Remote->b_DidInitialSync.load() && !u_Remote->b_SyncInProgress.load();
        }));
    }
    ApiClientOptions met_ShortTotalLimits() const {
        ApiClientOptions u_Options;
        // These options are built from scratch, so the address lookup has to be pointed at the
        // fake server here.
        u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        // Caps the request as a whole. At one byte every 100 ms about ten bytes arrive before the
        // cut, though no single wait comes near a second.
        u_Options.u_Limits.u_LogoutTotal = 1000ms;
        u_Options.u_Limits.u_StorageStateTotal = 1000ms;
        return u_Options;
    }

    // Set exactly while the test holds the database lock.
    std::unique_ptr<Connection> u_Holder;
};

// Shows only what met_Record wrote. The flag is set in the constructor because GoogleTest runs
// SetUp after it.
class RecordsStateFixture : public PageStateFixture {
protected:
    RecordsStateFixture() { b_WithFolder = false; }
};

}  // namespace

TEST_F(PageStateFixture, ALogoutToATricklingServerEndsWithinItsTotalLimit) {
    u_Auth->u_ApiClient = ApiClient(met_ShortTotalLimits());
    u_Server.met_AddFault("/api/auth/logout", fun_TrickledReply(R"({"success": true})"));
    met_OpenPage(false);
    // Has to be armed before the click, which brings up the confirmation.
    NextModal u_Confirm(fun_Click("confirmButton"));
    const auto d_Start = std::chrono::steady_clock::now();
    u_Page->findChild<QPushButton*>(QStringLiteral("logoutButton"))->click();
    // The whole reply is 317 bytes, about 32 s. Waiting up to 60 s lets even an uncut logout
    // finish, so that the time check below reports it instead of this wait.
    ASSERT_TRUE(met_Eventually([&] { return !u_Navigator.met_Logins().empty(); }, 60s));
    // 15 s is far above the 1 s limit and far below the 30 s reply, which leaves room for a slow
    // machine on both sides.
    EXPECT_LT(std::chrono::steady_clock::now() - d_Start, C_u_TrickledReplyTakes / 2)
        << "the logout waited for the whole trickled reply";
    // One request means the timed-out logout was not tried again. The session ends locally even
    // though the server's answer was never read in full.
    EXPECT_EQ(u_Server.met_RequestsTo("/api/auth/logout").size(), 1u);
    EXPECT_FALSE(u_Auth->met_IsAuthenticated());
}

TEST_F(PageStateFixture, TheStorageRequestsToATricklingServerEndWithinTheirTotalLimit) {
    fun_SetStorageStateClientOptionsForTesting(met_ShortTotalLimits());
    met_OpenPage(false);
    // Figures unlike the placeholder's zeros, so a reply that was read after all would show in the
    // label.
    const std::string s_State = R"({"success": true, "username": "ana", "role": "user", "email": "a@b.c",)"
                                R"( "backed_up_files": 3, "usage_percent": 1, "usage_text": "3B of 1GB"})";

    {  // Opening: the cut request is a connection failure, so the placeholder shows.
        u_Server.met_AddFault("/api/storage/state", fun_TrickledReply(s_State));
        test_support::PrintCapture u_Lines;
        QString s_Usage;
        // The label is read while the pop-up is open; the confirm click that follows closes it.
        NextModal u_Popup([&](QWidget* u_Dialog) {
            s_Usage = met_Label(u_Dialog, "storageUsageLabel");
            fun_Click("confirmButton")(u_Dialog);
        });
        fun_ButtonWithText(u_Page, QStringLiteral("Storage state"))->click();
        ASSERT_TRUE(u_Popup.met_Seen());
        EXPECT_EQ(s_Usage, QStringLiteral("0B of 0B in use (0%)"));
        EXPECT_NE(
            u_Lines.met_Text().find("StorageStateDialog: API returned error: Connection error: Timed out. "
                                    "(total timeout=1)"),
            std::string::npos)
            << u_Lines.met_Text();
    }
    {  // A refresh while open: cut alike, and the pop-up keeps what it shows.
        // The pop-up opens on the server's ordinary answer this time. The fault is put back only
        // inside the handler, after the first label was read.
        u_Server.met_ClearFaults();
        test_support::PrintCapture u_Lines;
        QString s_Before, s_After;
        NextModal u_Popup([&](QWidget* u_Dialog) {
            s_Before = met_Label(u_Dialog, "storageUsageLabel");
            u_Server.met_AddFault("/api/storage/state", fun_TrickledReply(s_State));
            // Called directly, and the label is read as soon as it returns, so the refresh has to
            // run to its end within the call.
            qobject_cast<StorageStateDialog*>(u_Dialog)->met_RefreshStorageStateFromApi();
            s_After = met_Label(u_Dialog, "storageUsageLabel");
            fun_Click("confirmButton")(u_Dialog);
        });
        fun_ButtonWithText(u_Page, QStringLiteral("Storage state"))->click();
        ASSERT_TRUE(u_Popup.met_Seen());
        // Without this the next check could pass on a placeholder that merely stayed a
        // placeholder.
        EXPECT_NE(s_Before, QStringLiteral("0B of 0B in use (0%)"));
        EXPECT_EQ(s_After, s_Before);
        EXPECT_NE(
            u_Lines.met_Text().find("StorageStateDialog: sync-settled refresh failed: Connection error: "
                                    "Timed out. (total timeout=1)"),
            std::string::npos)
            << u_Lines.met_Text();
    }
    // Neither timeout may be taken for an ended session, which would send the user to the login
    // page.
    EXPECT_TRUE(u_Navigator.met_Logins().empty());
}

TEST_F(RecordsStateFixture, RowsOfALevelBeingReplacedDoNothingAndNewRowsActOnTheirOwnFolder) {
    // Both levels hold the same name, and the row's signal carries only the name. A pause that
    // went to the wrong level would show only in the folder column read at the end.
    met_Record(QStringLiteral("same.txt"), QString());
    met_Record(QStringLiteral("same.txt"), QStringLiteral("sub"));
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually(
        [&] { return met_FileRow(QStringLiteral("same.txt")) && met_FolderRow(QStringLiteral("sub")); }));
    // A QPointer turns null when its widget is deleted, so the check after the click proves that
    // the old row still exists while its signal is emitted.
    QPointer<SyncFileItem> u_RootRow = met_FileRow(QStringLiteral("same.txt"));
    QPointer<FolderItem> u_SubRow = met_FolderRow(QStringLiteral("sub"));

    // The click changes the level at once; its records wait for the database.
    met_HoldDatabase();
    QTest::mousePress(u_SubRow, Qt::LeftButton, {}, QPoint(300, 10));
    ASSERT_TRUE(u_RootRow);
    NextModal u_AnyDialog(fun_Click("confirmButton"));
    emit u_RootRow->C_u_PauseRequested(QStringLiteral("same.txt"));
    EXPECT_FALSE(u_AnyDialog.met_Seen())
        << "a row of the level left behind opened " << u_AnyDialog.s_Title.toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    met_ReleaseDatabase();

    // The file name alone proves nothing, as both levels have it. The missing folder row does: the
    // top level showed "sub".
    ASSERT_TRUE(met_Eventually([&] {
        return met_Breadcrumb().size() == 2 && met_Breadcrumb().last() == QStringLiteral("sub") &&
               met_FileRow(QStringLiteral("same.txt")) && met_FolderRows().empty();
    }));
    NextModal u_Pause(fun_Click("confirmButton"));
    met_OpenRowMenu(met_FileRow(QStringLiteral("same.txt")));
    ASSERT_TRUE(met_Eventually([&] { return met_LogRows(QStringLiteral("Paused")) == 1; }));
    Connection u_Read(s_Db);
    // Read from the table itself, since two rows of one name look alike in the list. Exactly one
    // may be paused, the one in "sub".
    const auto a_Paused = u_Read.met_Query(
        QStringLiteral("SELECT s_RelativePath FROM tbl_FileMetadata WHERE d_PauseExpiration IS NOT NULL"));
    ASSERT_EQ(a_Paused.size(), 1u);
    EXPECT_EQ(a_Paused[0][0].met_ToText().value_or(QString()), QStringLiteral("sub"));
}

TEST_F(RecordsStateFixture, AChangeThatCameDuringTheLoadKeepsTheNoticeUntilItsOwnRefresh) {
    u_Timing.i_RefreshDebounceMs = 50;
    met_Record(QStringLiteral("a.txt"), QString());
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("a.txt")) != nullptr; }));
    met_WaitForInitialSync();
    // The notice is read inside the signal, at the moment the list was refreshed, before later
    // events can change it.
    QStringList a_NoticeAtEachRefresh;
    QObject::connect(u_Page, &MainWindow::listRefreshed,
                     [&] { a_NoticeAtEachRefresh.append(met_PendingNotice()); });
    const auto u_Hub = u_Page->met_GetFilesChangedSignal();

    // Taken before the first signal, so the load it starts cannot finish and the second signal is
    // sure to fall within it.
    met_HoldDatabase();
    emit u_Hub->uiRefresh();
    // The debounce ran out: the records are asked for and wait for the database.
    ASSERT_TRUE(met_Eventually([&] { return !u_Page->u_RefreshTimer->isActive(); }));
    emit u_Hub->uiRefresh();         // a change while they are read
    u_Page->u_RefreshTimer->stop();  // its own refresh comes when the test lets it
    met_ReleaseDatabase();
    ASSERT_TRUE(met_Eventually([&] { return a_NoticeAtEachRefresh.size() == 1; }));
    EXPECT_EQ(a_NoticeAtEachRefresh[0], QStringLiteral("Updating view, please wait..."));
    // The load answered only the first signal. The second is still owed a refresh, so the flag
    // stays set and the success text is withheld.
    EXPECT_TRUE(u_Page->b_HasPendingChanges);

    u_Page->u_RefreshTimer->start();
    ASSERT_TRUE(met_Eventually([&] { return a_NoticeAtEachRefresh.size() == 2; }));
    EXPECT_EQ(a_NoticeAtEachRefresh[1], QStringLiteral("View updated successfully"));
    EXPECT_FALSE(u_Page->b_HasPendingChanges);
}

TEST_F(PageStateFixture, AnUploadsRecordUpdateReachesTheList) {
    // With the echo off, the list is to learn of the upload from the client's own record update.
    u_Server.met_SetEchoOwnChanges(false);
    // On disk before the watcher runs, recorded with the size it had when first seen.
    met_Write(QStringLiteral("big.bin"), QByteArray(3000, 'b'));
    // Size 0 makes the row start at "0 B", which the real 3000 bytes can be told from.
    const long long i_Id =
        met_Record(QStringLiteral("big.bin"), QString(), 0, QString::fromLatin1(C_s_PlaceholderHash));
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] {
        SyncFileItem* u_Row = met_FileRow(QStringLiteral("big.bin"));
        return u_Row && met_Label(u_Row, "fileSize") == QStringLiteral("0 B");
    }));
    met_WaitForInitialSync();
    const auto u_Sync = u_Page->met_GetSyncService();
    u_Sync->met_AddFileToSyncQueue(i_Id);
    u_Sync->met_SyncAllChanges();
    // Checked before the list, so a failure further down points at the record's way to the page
    // and not at the transfer.
    ASSERT_TRUE(met_Eventually([&] { return u_Server.met_GetFile("ana", "big.bin", "").has_value(); }));
    EXPECT_TRUE(met_Eventually([&] {
        SyncFileItem* u_Row = met_FileRow(QStringLiteral("big.bin"));
        // 3000 / 1024 = 2.93, shown with one decimal.
        return u_Row && met_Label(u_Row, "fileSize") == QStringLiteral("2.9 KB");
    }));
}

TEST_F(RecordsStateFixture, ARefreshOfTheSameLevelKeepsTheScrollPositionAndTheRowUnderThePointer) {
    for (int i = 0; i < 60; ++i)
        met_Record(QStringLiteral("file %1.txt").arg(i, 2, 10, QLatin1Char('0')), QString());
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("file 00.txt")) != nullptr; }));
    // Looks the bar up at each call, because a refresh replaces the list widget and its scroll bar
    // with it.
    const auto fun_Bar = [&] {
        return met_CurrentList()
            ->findChild<QScrollArea*>(QStringLiteral("fileScrollArea"))
            ->verticalScrollBar();
    };
    // A scroll bar clamps setValue to its maximum, so the position 600 can be set only once the
    // layout reaches that far.
    ASSERT_TRUE(met_Eventually([&] { return fun_Bar()->maximum() >= 12 * 50; }));
    fun_Bar()->setValue(12 * 50);
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("file 12.txt")) != nullptr; }));
    SyncFileItem* u_Row = met_FileRow(QStringLiteral("file 12.txt"));
    // Kept in the page's coordinates: the page outlives the refresh, while the row does not.
    const QPoint u_Pointer = u_Row->mapTo(u_Page, QPoint(300, 25));
    QTest::mouseMove(u_Page, u_Pointer);

    const QWidget* u_OldList = met_CurrentList();
    emit u_Page->met_GetFilesChangedSignal()->uiRefresh();
    ASSERT_TRUE(met_Eventually([&] { return met_CurrentList() != u_OldList; }));
    ASSERT_TRUE(met_Eventually([&] { return fun_Bar()->value() == 12 * 50; })) << fun_Bar()->value();
    // childAt gives the innermost widget, which may be a label inside the row, so the search
    // climbs the parents until it meets a row. It yields nullptr when the point is on none.
    const auto fun_RowAt = [&]() -> SyncFileItem* {
        for (QWidget* u_At = u_Page->childAt(u_Pointer); u_At; u_At = u_At->parentWidget()) {
            if (auto* u_Item = qobject_cast<SyncFileItem*>(u_At)) return u_Item;
        }
        return nullptr;
    };
    ASSERT_TRUE(met_Eventually([&] { return fun_RowAt() && !fun_RowAt()->isHidden(); }));
    EXPECT_EQ(fun_RowAt()->s_Name, QStringLiteral("file 12.txt"));
}
