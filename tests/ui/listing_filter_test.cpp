// One folder level built from flat records, and the name, date and status filters.

#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"
#include "ui/filtering.h"
#include "ui/listing.h"

namespace {

// Builds a record with just the fields the listing and the filters read here. By default it has
// 100 bytes and no pause. An empty string for the date is a present but empty text, not a missing
// one.
FileMetadata fun_File(const QString& s_Name, const QString& s_Folder,
                      const std::optional<QString>& d_Modified, long long i_Size = 100,
                      const std::optional<QString>& d_Pause = std::nullopt) {
    FileMetadata u_File;
    u_File.s_Name = s_Name;
    u_File.s_RelativePath = s_Folder;
    u_File.d_LastModified = d_Modified;
    u_File.i_SizeBytes = i_Size;
    u_File.d_PauseExpiration = d_Pause;
    return u_File;
}

// Serves folder and file rows alike, as both have a name member. The order is kept, because the
// order is what the tests compare.
template <typename Row>
std::vector<std::string> fun_RowNames(const std::vector<Row>& a_Rows) {
    std::vector<std::string> a_Names;
    for (const Row& u_Row : a_Rows) a_Names.push_back(u_Row.name.toStdString());
    return a_Names;
}

// A listing is a pair: folders come first, files second.
std::vector<std::string> fun_FolderNames(const Listing& u_Listing) {
    return fun_RowNames(u_Listing.first);
}

std::vector<std::string> fun_FileNames(const Listing& u_Listing) {
    return fun_RowNames(u_Listing.second);
}

template <typename Item>
std::vector<std::string> fun_Names(const std::vector<Item>& a_Items) {
    std::vector<std::string> a_Names;
    for (const Item& u_Item : a_Items) {
        // The branch is chosen at compile time because the two types name their field differently;
        // with an ordinary if, both branches would have to compile for each type. A missing name
        // becomes an empty string, so the result keeps one entry per item.
        if constexpr (std::is_same_v<Item, FileMetadata>) {
            a_Names.push_back(u_Item.s_Name.value_or(QString()).toStdString());
        } else {
            a_Names.push_back(u_Item.s_FileName.value_or(QString()).toStdString());
        }
    }
    return a_Names;
}

}  // namespace

TEST(BuildListing, FoldersSummariseEveryDepthAndLevelsSeeOnlyTheirOwn) {
    // The paths are picked to be confusable: "x" is a prefix of "xy" without being its parent,
    // "x/y" is nested, and " xy " has spaces around it.
    const std::vector<FileMetadata> a_Records = {
        fun_File("a.txt", "", "2026-01-01 10:00:00", 10),
        fun_File("b.txt", "x", "2026-01-02 10:00:00", 1024),
        fun_File("c.txt", "x/y", "2026-01-05 10:00:00", 2048),
        fun_File("d.txt", "z", "2026-01-03 10:00:00", 5),
        fun_File("e.txt", " xy ", "2026-01-04 10:00:00", 1),
    };
    const Listing u_Root = fun_BuildListing(a_Records, "");
    EXPECT_EQ(fun_FileNames(u_Root), std::vector<std::string>{"a.txt"});
    // Newest first: x holds c.txt of the 5th, xy the 4th, z the 3rd.
    EXPECT_EQ(fun_FolderNames(u_Root), (std::vector<std::string>{"x", "xy", "z"}));
    const FolderListingRow& u_X = u_Root.first[0];
    EXPECT_EQ(u_X.relative_path, "x");
    // The size adds up every depth: b.txt in x and c.txt in x/y give 1024 + 2048 = 3072 bytes, or
    // 3.0 KB. The date below likewise comes from the nested c.txt.
    EXPECT_EQ(u_X.size, "3.0 KB");
    EXPECT_EQ(u_X.last_modified, "2026-01-05 10:00:00");
    EXPECT_EQ(u_Root.second[0].status, "active");
    EXPECT_EQ(u_Root.second[0].size, "10 B");
    EXPECT_EQ(u_Root.second[0].remaining_time, "");

    const Listing u_LevelX = fun_BuildListing(a_Records, "x");
    EXPECT_EQ(fun_FileNames(u_LevelX), std::vector<std::string>{"b.txt"});
    ASSERT_EQ(u_LevelX.first.size(), 1u);  // xy is not below x
    EXPECT_EQ(u_LevelX.first[0].name, "y");
    // A folder row carries the full path from the root, which is what the next fun_BuildListing
    // call needs to open that level.
    EXPECT_EQ(u_LevelX.first[0].relative_path, "x/y");

    const Listing u_LevelXY = fun_BuildListing(a_Records, "x/y");
    EXPECT_EQ(fun_FileNames(u_LevelXY), std::vector<std::string>{"c.txt"});
    EXPECT_TRUE(u_LevelXY.first.empty());
    // The path is trimmed, the current folder is not.
    EXPECT_EQ(fun_FileNames(fun_BuildListing(a_Records, "xy")), std::vector<std::string>{"e.txt"});
    EXPECT_TRUE(fun_BuildListing(a_Records, " xy").second.empty());
}

TEST(BuildListing, OrderUndatedFirstThenNewestThenNaturalNameThenInput) {
    // One date below is in UTC and the others name no zone, so their order depends on the local
    // zone. In UTC, 11:30Z would be older than the 12:00 pair and "utc" would fall behind it.
    const test_support::ScopedTimeZone u_Zone("Europe/Madrid");
    // Empty and unreadable dates count alike as undated, so the name decides between "garbled" and
    // "undated" although they come in the other order. "Report9" and "report10" share a date and
    // go by number, 9 before 10. The twins are equal in everything, and both must be kept.
    const std::vector<FileMetadata> a_Records = {
        fun_File("old", "", "2025-01-01 00:00:00"),
        fun_File("report10", "", "2026-02-01 12:00:00"),
        fun_File("undated", "", ""),
        fun_File("Report9", "", "2026-02-01 12:00:00"),
        fun_File("garbled", "", "not a date"),
        fun_File("twin", "", "2024-01-01 00:00:00"),
        fun_File("twin", "", "2024-01-01 00:00:00"),
        fun_File("utc", "", "2026-02-01T11:30:00Z"),
    };
    const Listing u_Listing = fun_BuildListing(a_Records, "");
    // In Europe/Madrid 11:30Z is 12:30 local: newer than the 12:00 pair.
    EXPECT_EQ(fun_FileNames(u_Listing), (std::vector<std::string>{"garbled", "undated", "utc", "Report9",
                                                                  "report10", "old", "twin", "twin"}));
    // Index 1 is "undated", whose date cell stays empty.
    EXPECT_EQ(u_Listing.second[1].date, "");
}

TEST(BuildListing, FolderDateTakesOnlyReadableStrictlyLaterTexts) {
    // The "dated" folder meets each case in turn: "bad" is skipped once a readable date turns up,
    // the equal date changes nothing, and the earlier one of February doesn't replace March.
    const std::vector<FileMetadata> a_Records = {
        fun_File("1", "nodates", "junk"),
        fun_File("2", "nodates", "more junk"),
        fun_File("3", "dated", "bad"),
        fun_File("4", "dated", "2026-03-01 08:00:00"),
        fun_File("5", "dated", "2026-03-01 08:00:00"),
        fun_File("6", "dated", "2026-02-01 08:00:00"),
        fun_File("7", "tens", "2026-01-01 00:00:00", 1024),
    };
    std::vector<FileMetadata> a_All = a_Records;
    // Nine more files of 1024 bytes make ten with file "7": 10240 bytes, or 10.0 KB. Their dates
    // of 2020 are older, so the folder keeps January 2026.
    for (int i = 0; i < 9; ++i)
        a_All.push_back(fun_File(QString::number(i), "tens", "2020-01-01 00:00:00", 1024));
    const Listing u_Listing = fun_BuildListing(a_All, "");
    // Folders sort as files do: the one without a readable date leads, then March comes before
    // January.
    EXPECT_EQ(fun_FolderNames(u_Listing), (std::vector<std::string>{"nodates", "dated", "tens"}));
    EXPECT_EQ(u_Listing.first[0].last_modified, "junk");  // the first file's text when none is readable
    EXPECT_EQ(u_Listing.first[1].last_modified, "2026-03-01 08:00:00");
    EXPECT_EQ(u_Listing.first[2].size, "10.0 KB");
}

TEST(BuildListing, PausedIsAnyPauseExpirationEvenAPastOne) {
    // The expiration of "p" is long past and still counts, so the status isn't compared with the
    // clock. For "q" the optional holds a null string, which means not paused. Both have the same
    // date, so the name puts "p" at index 0.
    const Listing u_Listing =
        fun_BuildListing({fun_File("p", "", "2026-01-01 00:00:00", 1, QStringLiteral("2000-01-01 00:00:00")),
                          fun_File("q", "", "2026-01-01 00:00:00", 1, QString())},
                         "");
    EXPECT_EQ(u_Listing.second[0].status, "paused");
    EXPECT_EQ(u_Listing.second[1].status, "active");
}

TEST(FilterFiles, NameDateAndStatusQueries) {
    // The filter works on the flat records, so Report.pdf is found although it lies in a folder.
    const std::vector<FileMetadata> a_Records = {
        fun_File("Report.pdf", "docs", "2026-03-27 09:00:00", 1, QStringLiteral("2026-03-27 10:00:00")),
        fun_File("photo.JPG", "", "2026-03-28 14:30:45"),
        fun_File("odd.txt", "", "27/03/2026 maybe"),
    };
    struct Case {
        const char* s_Query;
        const char* s_Field;
        std::vector<std::string> a_Expected;
    };
    // Case and outer spaces of the field don't matter, and an empty field searches names. Dates
    // are matched as shown, day first with dashes: "27/03/2026" finds Report.pdf, while
    // "2026-03-27" finds nothing. An unreadable date is still searched as text, hence "maybe". The
    // last case shows that an unknown field doesn't fall back to names, since "odd.txt" does
    // contain an x.
    const Case a_Cases[] = {
        {"", "Name", {"Report.pdf", "photo.JPG", "odd.txt"}},
        {"report", "Name", {"Report.pdf"}},
        {"JPG", "", {"photo.JPG"}},
        {"PAUSED", "Status", {"Report.pdf"}},
        {"pause", " status ", {"Report.pdf"}},
        {"active", "STATUS", {"photo.JPG", "odd.txt"}},
        {"27/03/2026", "Date", {"Report.pdf", "odd.txt"}},
        {"27-03", "Date", {"Report.pdf", "odd.txt"}},
        {"2026-03-27", "Date", {}},
        {"14:30", "Date", {"photo.JPG"}},
        {"03-2026", "date", {"Report.pdf", "photo.JPG", "odd.txt"}},
        {"maybe", "Date", {"odd.txt"}},
        {"x", "Size", {}},
    };
    for (const Case& u_Case : a_Cases) {
        EXPECT_EQ(fun_Names(fun_FilterFiles(a_Records, u_Case.s_Query, u_Case.s_Field)), u_Case.a_Expected)
            << u_Case.s_Query << " / " << u_Case.s_Field;
    }
}

TEST(FilterSyncLogEntries, StatusWordsOfTheActions) {
    const std::vector<FileLog> a_Entries = {
        FileLog(1, 1, QStringLiteral("2026-03-27 14:30:45"), QStringLiteral("Synchronized"), std::nullopt,
                QStringLiteral("a.txt")),
        FileLog(2, 2, QStringLiteral("2026-03-26 10:00:00"), QStringLiteral("Restored"), std::nullopt,
                QStringLiteral("b.txt")),
        FileLog(3, 3, QStringLiteral("2026-03-25 10:00:00"), QStringLiteral("SyncError"), std::nullopt,
                QStringLiteral("c.txt")),
    };
    // "correct" appears in neither action name, so the filter must add a status word of its own
    // for Synchronized and Restored.
    EXPECT_EQ(fun_Names(fun_FilterSyncLogEntries(a_Entries, "correct", "Status")),
              (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(fun_Names(fun_FilterSyncLogEntries(a_Entries, "error", "Status")),
              std::vector<std::string>{"c.txt"});
    // The action name itself is searched too: "sync" is in Synchronized and SyncError but not in
    // Restored, so an entry can match whether it succeeded or not.
    EXPECT_EQ(fun_Names(fun_FilterSyncLogEntries(a_Entries, "sync", "Status")),
              (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(fun_Names(fun_FilterSyncLogEntries(a_Entries, "27-03-2026 14:30:45", "Date")),
              std::vector<std::string>{"a.txt"});
    EXPECT_EQ(fun_Names(fun_FilterSyncLogEntries(a_Entries, "B.TXT", "Name")),
              std::vector<std::string>{"b.txt"});
}

TEST(DateWithTime, DisplayFormOrTheNormalisedText) {
    EXPECT_EQ(fun_BuildDateWithTime(QStringLiteral("2026-03-27 14:30:45")), "27-03-2026 14:30:45");
    // The offset is dropped, not applied: 14:30:45 stays as written whatever the local zone is.
    EXPECT_EQ(fun_BuildDateWithTime(QStringLiteral("2026-03-27T14:30:45+05:00")), "27-03-2026 14:30:45");
    // A text that is no date is trimmed, put in lower case and given dashes for slashes, so that
    // it can still be searched.
    EXPECT_EQ(fun_BuildDateWithTime(QStringLiteral(" Some/Day ")), "some-day");
    EXPECT_EQ(fun_BuildDateWithTime(QString()), "");
    EXPECT_EQ(fun_BuildDateWithTime(std::nullopt), "");
    // Only the separators and outer spaces change here; the order of day, month and year is left
    // alone.
    EXPECT_EQ(fun_NormalizeDateSeparators(QStringLiteral(" 27/03/2026 ")), "27-03-2026");
}
