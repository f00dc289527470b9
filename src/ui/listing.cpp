/*
 * Builds one folder level from flat records in a single pass. A record whose path equals the level
 * becomes a file row, one further down is added to the summary of its first sub-folder, and the
 * rest are skipped. Dates are kept in vectors parallel to the rows, because the rows hold only
 * text; both lists are then sorted by the same rule.
 */
#include "ui/listing.h"

#include <QHash>

#include <algorithm>
#include <optional>

#include "ui/ui_helpers.h"

namespace {

// What the rows are ordered by: undated first, then newest first, then the natural key.
struct SortKey {
    std::optional<TimePoint> d_When;  // none: no readable date
    NaturalKey u_Name;
};

// Turns the parser's minimum date-time into none, so that unreadable dates form their own group
// instead of sorting as the oldest.
std::optional<TimePoint> fun_ReadableInstant(const QString& s_Stored) {
    const NaiveDateTime d_Value = fun_ParseDatetime(s_Stored);
    if (fun_IsMinimumDateTime(d_Value)) return std::nullopt;
    return fun_DateTimeInstant(d_Value);
}

// The names decide only when both dates are missing or equal. The comparisons are strict, as the
// sort requires: two equal keys give false either way round.
bool fun_SortsBefore(const SortKey& a, const SortKey& b) {
    if (a.d_When.has_value() != b.d_When.has_value()) return !a.d_When.has_value();
    if (a.d_When.has_value() && *a.d_When != *b.d_When) return *a.d_When > *b.d_When;
    return a.u_Name < b.u_Name;
}

// Needs a_Dates to hold one entry per row, in the same order. Sorting keys with row positions
// builds each natural key once and leaves the rows in place until the order is known.
template <typename Row>
void fun_SortRows(std::vector<Row>& a_Rows, const std::vector<std::optional<TimePoint>>& a_Dates) {
    std::vector<std::pair<SortKey, size_t>> a_Keys;
    a_Keys.reserve(a_Rows.size());
    for (size_t i = 0; i < a_Rows.size(); ++i)
        a_Keys.push_back({SortKey{a_Dates[i], NaturalKey(a_Rows[i].name)}, i});
    // Stable, so rows with equal date and name keep their input order.
    std::stable_sort(a_Keys.begin(), a_Keys.end(),
                     [](const auto& a, const auto& b) { return fun_SortsBefore(a.first, b.first); });
    std::vector<Row> a_Sorted;
    a_Sorted.reserve(a_Rows.size());
    // Each position occurs once among the keys, so no row is moved from twice.
    for (const auto& u_Key : a_Keys) a_Sorted.push_back(std::move(a_Rows[u_Key.second]));
    a_Rows = std::move(a_Sorted);
}

// Running totals of one sub-folder. The size stays a number until the pass ends, as size texts
// could not be added up.
struct FolderSummary {
    QString s_Name;
    QString s_Path;
    long long i_TotalSize = 0;
    std::optional<TimePoint> d_Newest;
    QString s_NewestText;
};

}  // namespace

Listing fun_BuildListing(const std::vector<FileMetadata>& a_Records, const QString& s_CurrentFolder) {
    std::vector<FolderSummary> a_Folders;
    // Maps a folder path to its position in a_Folders. Positions stay valid when the vector grows,
    // where pointers would not.
    QHash<QString, size_t> a_FolderIndex;
    std::vector<FileListingRow> a_Files;
    std::vector<std::optional<TimePoint>> a_FileDates;

    const bool b_AtRoot = s_CurrentFolder.isEmpty();
    const QString s_Prefix = s_CurrentFolder + QLatin1Char('/');

    for (const FileMetadata& u_Record : a_Records) {
        const QString s_Path = u_Record.s_RelativePath.value_or(QString()).trimmed();
        const QString s_Name = u_Record.s_Name.value_or(QString());
        const QString s_Date = u_Record.d_LastModified.value_or(QString());
        const long long i_Size = u_Record.i_SizeBytes.value_or(0);

        QString s_FolderName;
        QString s_FolderPath;
        // Has to come before the folder branches: at the root, a file with an empty path would
        // otherwise produce a folder without a name.
        if (s_Path == s_CurrentFolder) {
            FileListingRow u_Row;
            u_Row.name = s_Name;
            u_Row.date = s_Date;
            u_Row.status = (u_Record.d_PauseExpiration.has_value() && !u_Record.d_PauseExpiration->isEmpty())
                               ? QStringLiteral("paused")
                               : QStringLiteral("active");
            u_Row.size = fun_FormatSizeBytes(QVariant::fromValue(i_Size));
            u_Row.relative_path = s_Path;
            a_Files.push_back(std::move(u_Row));
            // Added together with the row, which keeps the two vectors in step for fun_SortRows.
            a_FileDates.push_back(fun_ReadableInstant(s_Date));
            continue;
        }
        if (b_AtRoot) {
            s_FolderName = s_Path.section(QLatin1Char('/'), 0, 0);
            s_FolderPath = s_FolderName;
        } else if (s_Path.startsWith(s_Prefix)) {
            // At level "photos", the path "photos/2024/may" gives the name "2024" and the path
            // "photos/2024"; deeper segments only add to that folder.
            s_FolderName = s_Path.mid(s_Prefix.size()).section(QLatin1Char('/'), 0, 0);
            s_FolderPath = s_Prefix + s_FolderName;
        } else {
            continue;  // not below this level (photos2 is not under photos)
        }

        auto it = a_FolderIndex.constFind(s_FolderPath);
        const std::optional<TimePoint> d_When = fun_ReadableInstant(s_Date);
        if (it == a_FolderIndex.constEnd()) {
            a_FolderIndex.insert(s_FolderPath, a_Folders.size());
            // The first record's date text is kept even if unreadable, until a record with a
            // readable date replaces it.
            a_Folders.push_back(FolderSummary{s_FolderName, s_FolderPath, i_Size, d_When, s_Date});
            continue;
        }
        FolderSummary& u_Folder = a_Folders[it.value()];
        u_Folder.i_TotalSize += i_Size;
        // Undated records add their size but never replace the date. On equal dates the earlier
        // record's text stays.
        if (d_When.has_value() && (!u_Folder.d_Newest.has_value() || *d_When > *u_Folder.d_Newest)) {
            u_Folder.d_Newest = d_When;
            u_Folder.s_NewestText = s_Date;
        }
    }

    std::vector<FolderListingRow> a_FolderRows;
    std::vector<std::optional<TimePoint>> a_FolderDates;
    for (const FolderSummary& u_Folder : a_Folders) {
        a_FolderRows.push_back(FolderListingRow{
            u_Folder.s_Name, u_Folder.s_Path, fun_FormatSizeBytes(QVariant::fromValue(u_Folder.i_TotalSize)),
            u_Folder.s_NewestText});
        // None when no file below had a readable date, which puts the folder among the first rows.
        a_FolderDates.push_back(u_Folder.d_Newest);
    }
    fun_SortRows(a_FolderRows, a_FolderDates);
    fun_SortRows(a_Files, a_FileDates);
    return {std::move(a_FolderRows), std::move(a_Files)};
}
