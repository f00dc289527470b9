/*
 * Tests file records and log entries against a text query on their name, date or status. The two
 * list functions only supply accessors that turn an item into those three texts;
 * fun_FilterByAccessors prepares the query once and passes it with the texts to
 * fun_FilterItemMatches. Query and value must be normalised alike, or the substring test would
 * miss matches.
 */
#include "ui/filtering.h"

#include "ui/ui_helpers.h"

// A query "05/03" becomes "05-03" and is then found in "05-03-2024 10:00:00".
QString fun_NormalizeDateSeparators(const QString& s_Text) {
    return s_Text.trimmed().toLower().replace(QLatin1Char('/'), QLatin1Char('-'));
}

QString fun_BuildDateWithTime(const std::optional<QString>& s_Stored) {
    if (!s_Stored.has_value() || s_Stored->isEmpty()) return QString();
    const NaiveDateTime d_Value = fun_ParseDatetime(s_Stored);
    // The minimum date-time marks text that could not be parsed; such text stays searchable in its
    // stored form.
    if (!fun_IsMinimumDateTime(d_Value)) return fun_FormatDisplay(d_Value);
    return fun_NormalizeDateSeparators(*s_Stored);
}

QString fun_NormalizeFilterField(const QString& s_Field) {
    const QString s_Kind = s_Field.trimmed().toLower();
    return s_Kind.isEmpty() ? QStringLiteral("name") : s_Kind;
}

// Expects both queries and the field already normalised, since only the item's values are lowered
// here. A missing value counts as empty text, so it matches only an empty query, such as one that
// was all spaces before trimming.
bool fun_FilterItemMatches(const std::optional<QString>& s_Name, const std::optional<QString>& s_Date,
                           const std::optional<QString>& s_Status, const QString& s_TextQuery,
                           const QString& s_DateQuery, const QString& s_Field) {
    if (s_Field == QLatin1String("date")) {
        return fun_NormalizeDateSeparators(s_Date.value_or(QString())).contains(s_DateQuery);
    }
    if (s_Field == QLatin1String("status"))
        return s_Status.value_or(QString()).toLower().contains(s_TextQuery);
    if (s_Field == QLatin1String("name")) return s_Name.value_or(QString()).toLower().contains(s_TextQuery);
    // An unknown field matches no item.
    return false;
}

std::vector<FileMetadata> fun_FilterFiles(const std::vector<FileMetadata>& a_Records, const QString& s_Query,
                                          const QString& s_Field) {
    return fun_FilterByAccessors<FileMetadata>(
        a_Records, s_Query, s_Field, [](const FileMetadata& u_File) { return u_File.s_Name; },
        [](const FileMetadata& u_File) -> std::optional<QString> {
            return fun_BuildDateWithTime(u_File.d_LastModified);
        },
        [](const FileMetadata& u_File) -> std::optional<QString> {
            // Any expiration text counts as paused; it is not compared with the current time.
            const bool b_Paused =
                u_File.d_PauseExpiration.has_value() && !u_File.d_PauseExpiration->isEmpty();
            return b_Paused ? QStringLiteral("paused") : QStringLiteral("active");
        });
}

std::vector<FileLog> fun_FilterSyncLogEntries(const std::vector<FileLog>& a_Entries, const QString& s_Query,
                                              const QString& s_Field) {
    return fun_FilterByAccessors<FileLog>(
        a_Entries, s_Query, s_Field, [](const FileLog& u_Entry) { return u_Entry.s_FileName; },
        [](const FileLog& u_Entry) -> std::optional<QString> {
            return fun_BuildDateWithTime(u_Entry.d_Timestamp);
        },
        [](const FileLog& u_Entry) -> std::optional<QString> {
            const QString s_Action = u_Entry.s_Action.value_or(QString());
            // Both "error" and "syncerror" find a failed entry. Other actions get the word
            // "correct" in front, so that query keeps them all, even an entry with no action.
            if (s_Action == QLatin1String("SyncError")) return QStringLiteral("error syncerror");
            return QStringLiteral("correct ") + s_Action.toLower();
        });
}
