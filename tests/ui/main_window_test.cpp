// The backed-up files page over the real engine: what the list shows as the folder
// changes, folders and the breadcrumb, search, and pausing a file from its row.

#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>

#include "main_page_fixture.h"
#include "storage/file_logs_repository.h"
#include "storage/file_metadata_repository.h"
#include "utils/date_time.h"

using namespace main_page;

TEST_F(MainPageFixture, AFileCreatedInTheFolderAppearsAfterTheDebounce) {
    met_OpenPage();
    EXPECT_EQ(u_Page->windowTitle(), QStringLiteral("Quorvel - Backed up Files"));
    ASSERT_TRUE(met_Eventually([&] { return u_Page->findChild<QLabel*>(QStringLiteral("noFilesLabel")); }));
    met_Write(QStringLiteral("report.pdf"), QByteArray(1536, 'r'));
    ASSERT_TRUE(met_Eventually([&] { return met_FileRow(QStringLiteral("report.pdf")) != nullptr; }));
    SyncFileItem* u_Row = met_FileRow(QStringLiteral("report.pdf"));
    EXPECT_EQ(u_Row->s_Icon, QStringLiteral(u"\U0001F4D5"));
    EXPECT_EQ(met_Label(u_Row, "fileSize"), QStringLiteral("1.5 KB"));
    EXPECT_EQ(met_Label(u_Row, "statusBadge"), QStringLiteral("ACTIVE"));
    const QString s_Date = met_Label(u_Row, "fileDate");
    EXPECT_TRUE(s_Date.startsWith(fun_FormatDisplay(fun_NowLocal()).left(10))) << s_Date.toStdString();
    // And the real engine sends it.
    EXPECT_TRUE(met_Eventually([&] { return u_Server.met_GetFile("ana", "report.pdf", "").has_value(); }));
}

TEST_F(MainPageFixture, ABurstOfChangesCostsOneRebuild) {
    met_OpenPage(false);
    ASSERT_TRUE(met_Eventually([&] { return u_Page->i_ListRebuilds >= 1; }));
    QTest::qWait(300);
    const int i_Before = u_Page->i_ListRebuilds;
    const auto u_Hub = u_Page->met_GetFilesChangedSignal();
    int i_Refreshed = 0;
    QObject::connect(u_Page, &MainWindow::listRefreshed, [&] { ++i_Refreshed; });
    for (int i = 0; i < 50; ++i) {
        emit u_Hub->uiRefresh();
        QTest::qWait(8);
        if (i == 0) {
            EXPECT_EQ(met_PendingNotice(), QStringLiteral("Updating view, please wait..."));
        }
    }
    EXPECT_EQ(u_Page->i_ListRebuilds, i_Before);
    ASSERT_TRUE(met_Eventually([&] { return i_Refreshed == 1; }));
    EXPECT_EQ(u_Page->i_ListRebuilds, i_Before + 1);
    EXPECT_EQ(met_PendingNotice(), QStringLiteral("View updated successfully"));
    QTest::qWait(700);
    EXPECT_EQ(i_Refreshed, 1);
    ASSERT_TRUE(met_Eventually([&] { return met_PendingNotice().isEmpty(); }, 3s));
}

TEST_F(MainPageFixture, FoldersSummariseTheirFilesAndTheBreadcrumbGoesDownAndUp) {
    met_OpenPage(false);
    met_Write(QStringLiteral("top.txt"), "top");
    met_Write(QStringLiteral("docs/a.txt"), QByteArray(1024, 'a'));
    met_Write(QStringLiteral("docs/sub/b.txt"), QByteArray(2048, 'b'));
    ASSERT_TRUE(met_Eventually([&] {
        FolderItem* u_Docs = met_FolderRow(QStringLiteral("docs"));
        return u_Docs && met_Label(u_Docs, "folderSize") == QStringLiteral("3.0 KB") &&
               met_FileRow(QStringLiteral("top.txt"));
    }));
    EXPECT_EQ(met_FileNames(), QStringList({"top.txt"}));
    EXPECT_EQ(met_Breadcrumb(), QStringList({s_Root}));

    QTest::mousePress(met_FolderRow(QStringLiteral("docs")), Qt::LeftButton, {}, QPoint(300, 10));
    ASSERT_TRUE(met_Eventually([&] { return met_Breadcrumb() == QStringList({s_Root, "docs"}); }));
    ASSERT_TRUE(met_Eventually([&] { return met_FileNames() == QStringList({"a.txt"}); }));
    ASSERT_NE(met_FolderRow(QStringLiteral("sub")), nullptr);
    EXPECT_EQ(met_FolderRow(QStringLiteral("sub"))->s_FolderPath, QStringLiteral("docs/sub"));

    QTest::mousePress(met_FolderRow(QStringLiteral("sub")), Qt::LeftButton, {}, QPoint(300, 10));
    ASSERT_TRUE(met_Eventually([&] { return met_Breadcrumb() == QStringList({s_Root, "docs", "sub"}); }));
    ASSERT_TRUE(met_Eventually([&] { return met_FileNames() == QStringList({"b.txt"}); }));
    EXPECT_TRUE(met_FolderRows().empty());

    // Back to the top through the breadcrumb's first button.
    u_Page->findChildren<QPushButton*>(QStringLiteral("breadcrumbBtn")).first()->click();
    ASSERT_TRUE(met_Eventually([&] { return met_Breadcrumb() == QStringList({s_Root}); }));
    ASSERT_TRUE(met_Eventually([&] { return met_FileNames() == QStringList({"top.txt"}); }));
}
