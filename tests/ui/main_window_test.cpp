// The backed-up files page over the real engine: what the list shows as the folder
// changes, folders and the breadcrumb, search, and pausing a file from its row.

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <thread>

#include "main_page_fixture.h"
#include "readable.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "utils/date_time.h"

using namespace main_page;

TEST_F(MainPageFixture, AFileCreatedInTheFolderAppearsAfterTheDebounce) {
    met_OpenPage();
    EXPECT_EQ(u_Page->windowTitle(), QStringLiteral("Quorvel - Backed up Files"));
    // The empty list is waited for first, so the file written below can reach the page only
    // through a later change.
    ASSERT_TRUE(met_Eventually([&] { return u_Page->findChild<QLabel*>(QStringLiteral("noFilesLabel")); }));
    // The page hears each change signal just before this receiver, connected after it: the
    // refresh that shows the file must come a debounce interval after the last one heard.
    const auto u_Hub = u_Page->met_GetFilesChangedSignal();
    // Restarted at each signal, so it measures from the last one heard and not from the first.
    QElapsedTimer u_SinceLastSignal;
    std::optional<qint64> i_ShownAfterMs;
    QObject u_Receiver;  // goes before the two above, taking its connections with it
    const auto f_Heard = [&] { u_SinceLastSignal.start(); };
    QObject::connect(u_Hub.get(), &FilesChangedSignal::filesChanged, &u_Receiver, f_Heard);
    QObject::connect(u_Hub.get(), &FilesChangedSignal::uiRefresh, &u_Receiver, f_Heard);
    QObject::connect(u_Page.data(), &MainWindow::listRefreshed, &u_Receiver, [&] {
        const auto& a_Shown = u_Page->a_FileMetadata;
        // Only the first refresh that holds the file is timed; later ones leave the value alone.
        // If no signal was heard before it, -1 is stored and the lower bound below fails.
        if (!i_ShownAfterMs && std::any_of(a_Shown.begin(), a_Shown.end(), [](const FileMetadata& u_File) {
                return u_File.s_Name == QStringLiteral("report.pdf");
            }))
            i_ShownAfterMs = u_SinceLastSignal.isValid() ? u_SinceLastSignal.elapsed() : -1;
    });
    met_Write(QStringLiteral("report.pdf"), QByteArray(1536, 'r'));
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("report.pdf")) != nullptr; }));
    ASSERT_TRUE(i_ShownAfterMs.has_value());
    // Half the interval leaves room for a stall between the two receivers on a loaded machine.
    EXPECT_GE(*i_ShownAfterMs, u_Timing.i_RefreshDebounceMs / 2);
    SyncFileItem* u_Row = met_FileRow(QStringLiteral("report.pdf"));
    EXPECT_EQ(u_Row->s_Icon, QStringLiteral(u"\U0001F4D5"));
    // 1536 / 1024 = 1.5.
    EXPECT_EQ(met_Label(u_Row, "fileSize"), QStringLiteral("1.5 KB"));
    EXPECT_EQ(met_Label(u_Row, "statusBadge"), QStringLiteral("ACTIVE"));
    // Today's date: the file's local time before its upload, the upload's UTC time after it,
    // which is another day for an hour around midnight.
    const QString s_Date = met_Label(u_Row, "fileDate");
    EXPECT_TRUE(s_Date.startsWith(fun_FormatDisplay(fun_NowLocal()).left(10)) ||
                s_Date.startsWith(fun_FormatDisplay(fun_ToUtc(fun_Now())).left(10)))
        << s_Date.toStdString();
    // And the real engine sends it.
    EXPECT_TRUE(met_Eventually([&] { return u_Server.met_GetFile("ana", "report.pdf", "").has_value(); }));
}

TEST_F(MainPageFixture, ABurstOfChangesCostsOneRebuild) {
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return u_Page->i_ListRebuilds >= 1; }));
    // Lets refreshes left over from opening the page finish, so they do not count as part of the
    // burst.
    QTest::qWait(300);
    const int i_Before = u_Page->i_ListRebuilds;
    const auto u_Hub = u_Page->met_GetFilesChangedSignal();
    int i_Refreshed = 0;
    QObject::connect(u_Page, &MainWindow::listRefreshed, [&] { ++i_Refreshed; });
    // The event loop does not run between the signals (queued ones are delivered, timers are not):
    // however long the machine stalls between two, the debounce cannot run out in the middle.
    for (int i = 0; i < 50; ++i) {
        emit u_Hub->uiRefresh();
        // 50 signals at 8 ms spread the burst over at least 400 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        QCoreApplication::sendPostedEvents();
        // The notice is due with the first signal already; it does not wait for the debounce.
        if (i == 0) {
            EXPECT_EQ(met_PendingNotice(), QStringLiteral("Updating view, please wait..."));
        }
    }
    // Nothing may be rebuilt while the burst lasts. The single rebuild comes once the event loop
    // runs timers again.
    EXPECT_EQ(u_Page->i_ListRebuilds, i_Before);
    ASSERT_TRUE(met_Eventually([&] { return i_Refreshed == 1; }));
    EXPECT_EQ(u_Page->i_ListRebuilds, i_Before + 1);
    EXPECT_EQ(met_PendingNotice(), QStringLiteral("View updated successfully"));
    // A second refresh would be a non-event to wait for, so the test gives it a fixed time to show
    // up and then checks that the count is still 1.
    QTest::qWait(700);
    EXPECT_EQ(i_Refreshed, 1);
    ASSERT_TRUE(met_Eventually([&] { return met_PendingNotice().isEmpty(); }, 3s));
}

TEST_F(MainPageFixture, FoldersSummariseTheirFilesAndTheBreadcrumbGoesDownAndUp) {
    met_OpenPage(false);
    met_Write(QStringLiteral("top.txt"), "top");
    met_Write(QStringLiteral("docs/a.txt"), QByteArray(1024, 'a'));
    met_Write(QStringLiteral("docs/sub/b.txt"), QByteArray(2048, 'b'));
    // The size covers the whole subtree: 1024 + 2048 = 3072 bytes, 3.0 KB. Waiting for that figure
    // also skips the moments when only one of the two files in docs has been recorded.
    ASSERT_TRUE(met_Eventually([&] {
        FolderItem* u_Docs = met_FolderRow(QStringLiteral("docs"));
        return u_Docs && met_Label(u_Docs, "folderSize") == QStringLiteral("3.0 KB") &&
               met_FileRow(QStringLiteral("top.txt"));
    }));
    // Files deeper down are shown only through their folder's row.
    EXPECT_EQ(met_FileNames(), QStringList({"top.txt"}));
    EXPECT_EQ(met_Breadcrumb(), QStringList({s_Root}));

    QTest::mousePress(met_FolderRow(QStringLiteral("docs")), Qt::LeftButton, {}, QPoint(300, 10));
    // The breadcrumb changes with the click while the rows wait for their records, so the two are
    // waited for one after the other.
    ASSERT_TRUE(met_Eventually([&] { return met_Breadcrumb() == QStringList({s_Root, "docs"}); }));
    ASSERT_TRUE(met_Eventually([&] { return met_FileNames() == QStringList({"a.txt"}); }));
    ASSERT_NE(met_FolderRow(QStringLiteral("sub")), nullptr);
    // The path runs from the top level down, not just from the folder being shown; the next click
    // relies on it to open the right level.
    EXPECT_EQ(met_FolderRow(QStringLiteral("sub"))->s_FolderPath, QStringLiteral("docs/sub"));

    QTest::mousePress(met_FolderRow(QStringLiteral("sub")), Qt::LeftButton, {}, QPoint(300, 10));
    ASSERT_TRUE(met_Eventually([&] { return met_Breadcrumb() == QStringList({s_Root, "docs", "sub"}); }));
    ASSERT_TRUE(met_Eventually([&] { return met_FileNames() == QStringList({"b.txt"}); }));
    EXPECT_TRUE(met_FolderRows().empty());

    // Back to the top through the breadcrumb's first button.
    met_CurrentBreadcrumb()->findChildren<QPushButton*>(QStringLiteral("breadcrumbBtn")).first()->click();
    ASSERT_TRUE(met_Eventually([&] { return met_Breadcrumb() == QStringList({s_Root}); }))
        << met_Breadcrumb().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(met_Eventually([&] { return met_FileNames() == QStringList({"top.txt"}); }));
}

namespace {

// A page over records written straight into the database, without a folder to watch.
class RecordsFixture : public MainPageFixture {
protected:
    // Set in the constructor because GoogleTest runs SetUp after it.
    RecordsFixture() { b_WithFolder = false; }
    // An empty s_Folder puts the record at the top level. The pause end is no argument of the
    // insert, so it is written in a second step, and only when one is given.
    long long met_Record(const QString& s_Name, const QString& s_Folder, long long i_Size,
                         const QString& s_Time, const std::optional<QString>& s_PauseEnd = std::nullopt) {
        FileMetadataRepository u_Repo(s_Db);
        const long long i_Id = u_Repo.met_Insert(s_Name, QStringLiteral("h"), QStringLiteral("txt"), s_Folder,
                                                 i_Size, s_Time, 0);
        if (s_PauseEnd) u_Repo.met_SetPauseExpiration(i_Id, s_PauseEnd);
        return i_Id;
    }
    // Works the page's own widgets. The filter is chosen before Return is pressed, so the search
    // runs with both values in place; s_Filter has to be the text of an entry in the combo box.
    void met_Search(const QString& s_Filter, const QString& s_Query) {
        u_Page->u_FilterCombo->setCurrentText(s_Filter);
        u_Page->u_SearchInput->setText(s_Query);
        QTest::keyClick(u_Page->u_SearchInput, Qt::Key_Return);
        QTest::qWait(50);  // the rows in view are made once the new list is shown
    }
};

// A local time in the stored text form, so it can be written as a pause end. A negative count
// would give a pause that has already run out.
QString fun_InMinutes(int i_Minutes) {
    return fun_FormatStored(fun_NowLocal().met_AddSeconds(i_Minutes * 60.0));
}

}  // namespace

TEST_F(RecordsFixture, SearchByNameDateAndStatusReachesIntoFolders) {
    met_Record("report.txt", "", 10, "2020-01-02 10:00:00");
    met_Record("photo.png", "", 20, "2021-06-07 08:30:00", fun_InMinutes(30));
    // No record lies in docs itself. Its folder row at the top level comes from the first part of
    // this path.
    met_Record("deep report.txt", "docs/old", 30, "2019-03-04 09:00:00");
    met_Record("other.txt", "misc", 40, "2019-03-05 09:00:00");
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return met_FileNames().size() == 2; }));
    EXPECT_EQ(met_FolderRows().size(), 2u);
    // Stored with the year first, shown with the day first. The date search below works on the
    // shown form.
    EXPECT_EQ(met_Label(met_FileRow("photo.png"), "fileDate"), QStringLiteral("07-06-2021 08:30:00"));

    // Case does not matter, and a match inside a folder brings up that folder's row: "deep
    // report.txt" in docs/old shows as docs.
    met_Search("Name", "REPORT");
    EXPECT_EQ(met_FileNames(), QStringList({"report.txt"}));
    ASSERT_EQ(met_FolderRows().size(), 1u);  // only the folder that holds a match
    EXPECT_EQ(met_FolderRows().front()->s_FolderName, QStringLiteral("docs"));
    EXPECT_EQ(met_Label(met_FolderRows().front(), "folderSize"), QStringLiteral("30 B"));

    // Finds the record stored as 2020-01-02 and shown as 02-01-2020, so slashes in the query match
    // the dashes of the display.
    met_Search("Date", "02/01/2020");
    EXPECT_EQ(met_FileNames(), QStringList({"report.txt"}));
    EXPECT_TRUE(met_FolderRows().empty());
    met_Search("Date", "2020-01-02");  // year first never matches the display form
    EXPECT_TRUE(met_FileNames().isEmpty());
    // A search without a match shows the same label as an empty folder.
    EXPECT_NE(u_Page->findChild<QLabel*>(QStringLiteral("noFilesLabel")), nullptr);

    // Part of the word is enough. Only photo.png was given a pause end.
    met_Search("Status", "paus");
    EXPECT_EQ(met_FileNames(), QStringList({"photo.png"}));
    // A query stays in force across a refresh.
    emit u_Page->met_GetFilesChangedSignal()->uiRefresh();
    // Long enough for the debounce and the reload. A refresh that dropped the query would bring
    // report.txt back.
    QTest::qWait(700);
    EXPECT_EQ(met_FileNames(), QStringList({"photo.png"}));

    // An empty query lifts the search, and both files and both folders return.
    met_Search("Name", "");
    EXPECT_EQ(met_FileNames().size(), 2);
    EXPECT_EQ(met_FolderRows().size(), 2u);
}

TEST_F(RecordsFixture, PausedRowsShowTheirRemainingTime) {
    // Opening the page takes a moment, so slightly less than four hours remain when the row is
    // drawn. Rounding up still gives 4h: 14395 s / 3600 = 3.999.
    met_Record("a.txt", "", 1, "2024-01-01 00:00:00", fun_InMinutes(240));
    // A pause end in the past still counts as paused. The badge depends on whether an end is
    // stored; only the remaining time is left out.
    met_Record("b.txt", "", 1, "2024-01-01 00:00:00", QStringLiteral("2000-01-01 00:00:00"));
    met_Record("c.txt", "", 1, "2024-01-01 00:00:00");
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return met_FileNames().size() == 3; }));
    EXPECT_EQ(met_Label(met_FileRow("a.txt"), "remainingTimeLabel"), QStringLiteral("4h left"));
    EXPECT_EQ(met_Label(met_FileRow("b.txt"), "statusBadge"), QStringLiteral("PAUSED"));
    EXPECT_EQ(met_FileRow("b.txt")->findChild<QLabel*>(QStringLiteral("remainingTimeLabel")), nullptr);
    EXPECT_EQ(met_Label(met_FileRow("c.txt"), "statusBadge"), QStringLiteral("ACTIVE"));
}

TEST(MainWindowRemainingTest, UnitsAreRoundedUp) {
    // The end is computed here and compared with the current time inside the formatter. With a
    // running clock a single tick between the two would turn 61 s into 60 s, and "2min" into
    // "1min".
    test_support::FixedClock u_Clock(test_support::FixedClock::met_Local(2024, 5, 1, 10, 15, 0));
    struct Case {
        int i_Seconds;
        std::optional<QString> s_Shown;
    };
    // The cases sit on both sides of each step. 3599 s is still counted in minutes, 59.98 rounded
    // up to 60, and hours begin at 3600 s. One second more already makes 2h. At zero and below
    // there is nothing to show.
    for (const Case& u_Case : std::vector<Case>{{59, "1min"},
                                                {61, "2min"},
                                                {3599, "60min"},
                                                {3600, "1h"},
                                                {3601, "2h"},
                                                {0, std::nullopt},
                                                {-30, std::nullopt}}) {
        const QString s_End = fun_FormatStored(fun_NowLocal().met_AddSeconds(u_Case.i_Seconds));
        EXPECT_EQ(MainWindow::met_FormatPauseRemaining(s_End), u_Case.s_Shown) << u_Case.i_Seconds;
    }
    // Text that is no date and a missing end give no label either, just like a pause that has run
    // out.
    EXPECT_EQ(MainWindow::met_FormatPauseRemaining(QStringLiteral("soon")), std::nullopt);
    EXPECT_EQ(MainWindow::met_FormatPauseRemaining(std::nullopt), std::nullopt);
}

TEST_F(MainPageFixture, AFilePausedFromItsRowIsNotUploadedUntilResumed) {
    met_OpenPage(false);
    met_Write(QStringLiteral("notes.txt"), "first");
    // The first upload has to be complete before the pause. Otherwise "first" on the server could
    // not serve as the content that must stay unchanged.
    ASSERT_TRUE(met_Eventually([&] {
        const auto u_File = u_Server.met_GetFile("ana", "notes.txt", "");
        return u_File && u_File->a_Content == "first" && met_FileRow(QStringLiteral("notes.txt"));
    }));

    // Armed before the row's menu is opened. The duration has to be picked before the confirm
    // click closes the dialog.
    NextModal u_Pause([](QWidget* u_Dialog) {
        u_Dialog->findChild<QComboBox*>(QStringLiteral("pauseDurationCombo"))->setCurrentIndex(2);  // 1 hour
        fun_Click("confirmButton")(u_Dialog);
    });
    met_OpenRowMenu(met_FileRow(QStringLiteral("notes.txt")));
    // The row is looked up again at each try, because a refresh replaces the row widgets.
    ASSERT_TRUE(met_Eventually([&] {
        SyncFileItem* u_Row = met_FileRow(QStringLiteral("notes.txt"));
        return u_Row && met_Label(u_Row, "statusBadge") == QStringLiteral("PAUSED");
    }));
    EXPECT_EQ(u_Pause.s_Title, QStringLiteral("Pause Synchronization"));
    // A loaded machine may take a minute to get here: the hour's last minute is shown then.
    const QString s_Remaining = met_Label(met_FileRow(QStringLiteral("notes.txt")), "remainingTimeLabel");
    // By the time the row is drawn less than the full hour is left, so the text is in minutes:
    // 3599 s round up to 60min, 3540 s are 59min.
    EXPECT_TRUE(s_Remaining == QStringLiteral("60min left") || s_Remaining == QStringLiteral("59min left"))
        << s_Remaining.toStdString();
    EXPECT_EQ(met_LogRows(QStringLiteral("Paused")), 1);

    QTest::qWait(2100);  // past the watcher's window for changes right after a creation
    met_Write(QStringLiteral("notes.txt"), "second, while paused");
    // An upload that must not happen gives no event to wait for, so the engine gets a fixed time
    // in which it could have sent the file.
    QTest::qWait(1500);
    EXPECT_EQ(u_Server.met_GetFile("ana", "notes.txt", "")->a_Content, "first");

    // The file is not written again after this. The second content can reach the server only
    // because resuming takes up the change made during the pause.
    met_OpenRowMenu(met_FileRow(QStringLiteral("notes.txt")));  // "Resume Sync"
    ASSERT_TRUE(met_Eventually([&] {
        const auto u_File = u_Server.met_GetFile("ana", "notes.txt", "");
        return u_File && u_File->a_Content == "second, while paused";
    }));
    ASSERT_TRUE(met_Eventually([&] {
        SyncFileItem* u_Row = met_FileRow(QStringLiteral("notes.txt"));
        return u_Row && met_Label(u_Row, "statusBadge") == QStringLiteral("ACTIVE");
    }));
}

TEST_F(RecordsFixture, APauseWhoseFileIsGoneWarnsAndPausesNothing) {
    const long long i_Id = met_Record("gone.txt", "", 1, "2024-01-01 00:00:00");
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("gone.txt")) != nullptr; }));
    {
        // Deletes the row behind the page's back, through a separate connection. Without the
        // commit the page's own connections would still see it.
        Connection u_Conn(s_Db);
        u_Conn.met_Execute(QStringLiteral("DELETE FROM tbl_FileMetadata WHERE i_Id = ?"), {i_Id});
        u_Conn.met_Commit();
    }
    // The loaded records still hold it; the page is told of the deletion only by the next refresh.
    u_Page->a_FileMetadata.clear();
    // Answers the pause dialog. The one created by the timer answers the warning that follows it.
    NextModal u_Pause(fun_Click("confirmButton"));
    std::unique_ptr<NextModal> u_Warning;
    // Armed later on purpose: two watchers set at the same time would both meet the pause dialog.
    // The timer can still fire while met_OnPauseFile is running, since a modal dialog runs an
    // event loop of its own.
    QTimer::singleShot(50, [&] {
        u_Warning = std::make_unique<NextModal>([](QWidget* u_Box) {
            // Readable over the page, in the dialogs' look.
            QTest::qWait(50);
            auto* u_Ok = u_Box->findChild<QPushButton*>();
            ASSERT_NE(u_Ok, nullptr);
            EXPECT_GE(readable::fun_TextContrast(u_Box, u_Ok), 4.5) << "the OK button";
            // Qt itself gives this object name to the text label of a QMessageBox.
            EXPECT_GE(readable::fun_TextContrast(u_Box, u_Box->findChild<QLabel*>("qt_msgbox_label")), 4.5);
            // Comes last, since accepting closes the box whose widgets are measured above.
            qobject_cast<QDialog*>(u_Box)->accept();
        });
    });
    u_Page->met_OnPauseFile(QStringLiteral("gone.txt"));
    // The watcher exists only after the timer has fired, so the pointer is tested before it is
    // used.
    ASSERT_TRUE(met_Eventually([&] { return u_Warning && u_Warning->met_Seen(); }));
    EXPECT_EQ(u_Warning->s_Title, QStringLiteral("Pause Failed"));
    // A failed pause leaves no entry in the log either.
    EXPECT_EQ(met_LogRows(QStringLiteral("Paused")), 0);
}

TEST_F(RecordsFixture, AManyThousandFileLevelMakesOnlyTheRowsInView) {
    {
        // All 3000 inserts share one connection and are committed once at the end, which is much
        // quicker than a commit for each row.
        Connection u_Conn(s_Db);
        for (int i = 0; i < 3000; ++i) {
            u_Conn.met_Execute(
                QStringLiteral("INSERT INTO tbl_FileMetadata (s_Name, s_RelativePath, i_SizeBytes, "
                               "d_LastModified, b_Deleted) VALUES (?, '', 1, ?, 0)"),
                {QStringLiteral("file %1.txt").arg(i, 4, 10, QLatin1Char('0')),
                 QStringLiteral("2024-01-01 00:00:00")});
        }
        u_Conn.met_Commit();
    }
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("file 0000.txt")) != nullptr; }));
    // A loose upper bound: more than a window shows at once, yet far below the 3000 a list without
    // this saving would make.
    EXPECT_LT(met_FileRows().size(), 200u);
    auto* u_Scroll = met_CurrentList()->findChild<QScrollArea*>(QStringLiteral("fileScrollArea"));
    ASSERT_NE(u_Scroll, nullptr);
    // Jumps straight to the end. The last row has to be made from the scroll position alone,
    // without passing through the rows between.
    u_Scroll->verticalScrollBar()->setValue(u_Scroll->verticalScrollBar()->maximum());
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("file 2999.txt")) != nullptr; }));
    // Rows that leave the view are given up, so scrolling does not add to their number.
    EXPECT_EQ(met_FileRow(QStringLiteral("file 0000.txt")), nullptr);
    EXPECT_LT(met_FileRows().size(), 200u);
}

TEST_F(RecordsFixture, TheNoticeAfterALoginGoesWhenTheReconciliationFoundNothing) {
    // Opened as after a login, unlike the other tests here, so the notice is up before any change
    // signal.
    met_OpenPage(true);
    ASSERT_TRUE(met_Eventually(
        [&] { return met_PendingNotice() == QStringLiteral("Updating view, please wait..."); }));
    test_support::PrintCapture u_Lines;
    // Emitted by hand with the value for "nothing found". No refresh follows that could clear the
    // notice, so this signal has to do it.
    emit u_Page->met_GetFilesChangedSignal()->reconciliationFinished(false);
    ASSERT_TRUE(met_Eventually([&] { return met_PendingNotice().isEmpty(); }));
    EXPECT_FALSE(u_Page->b_HasPendingChanges);
    EXPECT_NE(u_Lines.met_Text().find("Notification hidden: No changes from reconciliation"),
              std::string::npos);
    // With changes, the reconciliation's own change signal drives the refresh: nothing happens here.
    QTest::qWait(300);  // the refresh above has applied its records
    // Set by hand, so that a handler that cleared the flag for either value would be noticed.
    u_Page->b_HasPendingChanges = true;
    emit u_Page->met_GetFilesChangedSignal()->reconciliationFinished(true);
    QTest::qWait(100);
    EXPECT_TRUE(u_Page->b_HasPendingChanges);
}

TEST_F(RecordsFixture, AChangeRightAfterTheUpdateNoticeIsHiddenWithItAllTheSame) {
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return u_Page->i_ListRebuilds >= 1; }));
    const auto u_Hub = u_Page->met_GetFilesChangedSignal();
    emit u_Hub->uiRefresh();
    ASSERT_TRUE(
        met_Eventually([&] { return met_PendingNotice() == QStringLiteral("View updated successfully"); }));
    // Places the second change about halfway through the first notice's 2 s, leaving roughly one
    // second of it.
    QTest::qWait(1000);
    emit u_Hub->uiRefresh();
    // Read right after the emit, without a wait: the text changes while the signal is being
    // delivered.
    EXPECT_EQ(met_PendingNotice(), QStringLiteral("Updating view, please wait..."));
    // The second refresh shows "View updated successfully" again, and the first notice's 2 s, which are
    // not cancelled, take the label away all the same.
    ASSERT_TRUE(
        met_Eventually([&] { return met_PendingNotice() == QStringLiteral("View updated successfully"); }));
    // Tells the two timers apart. The first has under a second left and fits into 1500 ms, whereas
    // 2 s counted from the second notice would not.
    ASSERT_TRUE(met_Eventually([&] { return met_PendingNotice().isEmpty(); }, 1500ms));
}

TEST_F(RecordsFixture, AStoredFolderThatIsGoneLeavesTheSessionWithoutAWatcher) {
    const QString s_Gone = s_Root + QStringLiteral("/gone");
    // Has to be stored before the page opens, which is when the folder is read. The path is never
    // created on disk.
    test_support::fun_WriteSettingsRow(s_Db, QString::fromStdString(u_Server.met_BaseUrl()), s_Gone);
    met_Record("kept.txt", "", 5, "2024-01-01 00:00:00");
    // Started before the page opens, because the message is printed during the opening.
    test_support::PrintCapture u_Lines;
    met_OpenPage(false);
    // The list comes from the database, so the records are shown even though the folder does not
    // exist.
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("kept.txt")) != nullptr; }));
    EXPECT_NE(u_Lines.met_Text().find(("Invalid folder path in settings: " + s_Gone).toStdString()),
              std::string::npos);
    EXPECT_FALSE(u_Page->met_IsWatchingFolder());
    // The page keeps the stored path as its root and names it in the breadcrumb, even with nothing
    // being watched.
    EXPECT_EQ(met_Breadcrumb(), QStringList({s_Gone}));
}
