#include "storage/file_logs_repository.h"

#include "utils/console.h"

namespace {

// Reads columns by position, so a query passed here must select i_Id, i_FileMetadataId, s_Message,
// d_Timestamp in that order. An id without a value becomes 0 and a missing timestamp an empty
// string, but a missing message stays none.
std::vector<RenameLogEntry> toRenameEntries(const std::vector<DbRow>& a_Rows) {
    std::vector<RenameLogEntry> a_Entries;
    a_Entries.reserve(a_Rows.size());
    for (const auto& a_Row : a_Rows) {
        a_Entries.push_back(RenameLogEntry{a_Row.at(0).met_ToInt().value_or(0),
                                           a_Row.at(1).met_ToInt().value_or(0), a_Row.at(2).met_ToText(),
                                           a_Row.at(3).met_ToText().value_or(QString())});
    }
    return a_Entries;
}

}  // namespace

void FileLogsRepository::met_Insert(long long i_FileMetadataId, const QString& s_Action,
                                    const std::optional<QString>& s_Message) const {
    // Declared outside the try so that the handler can reach it. It is still empty when
    // met_GetConn itself throws, and then there is nothing to roll back.
    std::optional<ConnHandle> u_Conn;
    try {
        u_Conn.emplace(met_GetConn());
        fun_Print(QStringLiteral("Logging action: %1 for file ID: %2").arg(s_Action).arg(i_FileMetadataId));
        (*u_Conn)->met_Execute(
            QStringLiteral("INSERT INTO tbl_FileLogs (i_FileMetadataId, d_Timestamp, s_Action, "
                           "s_Message) VALUES (?, ?, ?, ?)"),
            {i_FileMetadataId, fun_NowLocalText(), s_Action, s_Message});
        // Commits the caller's earlier changes on a shared connection too.
        (*u_Conn)->met_Commit();
        fun_Print(QStringLiteral("Successfully logged action: %1").arg(s_Action));
    } catch (const std::exception& e) {
        if (dynamic_cast<const DatabaseError*>(&e)) {
            fun_Print(QStringLiteral("SQLite error in FileLog Insert: %1").arg(QString::fromUtf8(e.what())));
        } else {
            fun_Print(QStringLiteral("General error in FileLog Insert: %1").arg(QString::fromUtf8(e.what())));
        }
        if (u_Conn) {
            try {
                (*u_Conn)->met_Rollback();
            } catch (const std::exception&) {
                // The original failure is the one that matters to the caller.
            }
        }
        // Rethrows the exception from the outer try, even after a failed rollback was swallowed,
        // because the inner handler has ended by now.
        throw;
    }
}

// A row stamped exactly at the bound still counts. LIMIT 1 lets the search stop at the first
// match, since the result rests on whether a row came back and not on its content.
bool FileLogsRepository::met_ExistsRecent(long long i_FileMetadataId, const QString& s_Action,
                                          double i_DeltaSeconds) const {
    const QString s_Bound = fun_LocalBoundText(i_DeltaSeconds);
    auto u_Conn = met_GetReadConn();
    return !u_Conn
                ->met_Query(
                    QStringLiteral("SELECT 1 FROM tbl_FileLogs WHERE i_FileMetadataId = ? AND s_Action = ? "
                                   "AND d_Timestamp >= ? LIMIT 1"),
                    {i_FileMetadataId, s_Action, s_Bound})
                .empty();
}

// Gives at most one entry per file. The inner query takes the highest id among a file's renames
// inside the window: with renames 5 and 9 for one file and 7 for another, rows 9 and 7 are
// returned, ordered by time with the id breaking ties. The default of 2 minutes becomes a bound of
// 120 seconds.
std::vector<RenameLogEntry> FileLogsRepository::met_GetRecentRenameActions(double i_MinutesBack) const {
    const QString s_Bound = fun_LocalBoundText(i_MinutesBack * 60.0);
    auto u_Conn = met_GetReadConn();
    return toRenameEntries(u_Conn->met_Query(
        QStringLiteral(
            "SELECT i_Id, i_FileMetadataId, s_Message, d_Timestamp FROM tbl_FileLogs WHERE i_Id IN ("
            "SELECT MAX(i_Id) FROM tbl_FileLogs WHERE s_Action = 'Renamed' AND d_Timestamp >= ? "
            "GROUP BY i_FileMetadataId) ORDER BY d_Timestamp DESC, i_Id DESC"),
        {s_Bound}));
}

// Picks the row by timestamp, not by id, so after the clock is set back it can be a different row
// from the one met_GetLatestActionId names. SQLite sorts NULL last in descending order, so a row
// without a time is chosen only when no matching row has one.
std::optional<NaiveDateTime> FileLogsRepository::met_GetLatestActionTimestamp(long long i_FileMetadataId,
                                                                              const QString& s_Action) const {
    auto u_Conn = met_GetReadConn();
    const auto a_Rows = u_Conn->met_Query(
        QStringLiteral("SELECT d_Timestamp FROM tbl_FileLogs WHERE i_FileMetadataId = ? AND "
                       "s_Action = ? ORDER BY d_Timestamp DESC, i_Id DESC LIMIT 1"),
        {i_FileMetadataId, s_Action});
    if (a_Rows.empty()) return std::nullopt;
    const auto s_Text = a_Rows.front().at(0).met_ToText();
    if (!s_Text || s_Text->isEmpty()) return std::nullopt;
    // The stored format is tried first, and text it does not accept gets a second chance as ISO.
    if (auto d_Value = fun_ParseStored(*s_Text)) return d_Value;
    return fun_ParseIso(*s_Text);
}

std::optional<long long> FileLogsRepository::met_GetLastId() const {
    auto u_Conn = met_GetReadConn();
    const auto a_Rows = u_Conn->met_Query(QStringLiteral("SELECT MAX(i_Id) FROM tbl_FileLogs"), {});
    // MAX without GROUP BY yields one row holding NULL even for an empty table, so none comes from
    // met_ToInt and not from this check.
    if (a_Rows.empty()) return std::nullopt;
    return a_Rows.front().at(0).met_ToInt();
}

std::optional<long long> FileLogsRepository::met_GetLatestActionId(long long i_FileMetadataId,
                                                                   const QString& s_Action) const {
    auto u_Conn = met_GetReadConn();
    const auto a_Rows = u_Conn->met_Query(
        QStringLiteral("SELECT MAX(i_Id) FROM tbl_FileLogs WHERE i_FileMetadataId = ? AND s_Action = ?"),
        {i_FileMetadataId, s_Action});
    if (a_Rows.empty()) return std::nullopt;
    return a_Rows.front().at(0).met_ToInt();
}

// The comparison is strict, so passing the id from met_GetLatestActionId returns just what was
// written later. A row without a message keeps its place as none, so the list has one element per
// row.
std::vector<std::optional<QString>> FileLogsRepository::met_GetMessagesAfter(long long i_FileMetadataId,
                                                                             const QString& s_Action,
                                                                             long long i_AfterId) const {
    auto u_Conn = met_GetReadConn();
    const auto a_Rows = u_Conn->met_Query(
        QStringLiteral(
            "SELECT s_Message FROM tbl_FileLogs WHERE i_FileMetadataId = ? AND s_Action = ? AND i_Id > ? "
            "ORDER BY i_Id"),
        {i_FileMetadataId, s_Action, i_AfterId});
    std::vector<std::optional<QString>> a_Messages;
    for (const auto& a_Row : a_Rows) a_Messages.push_back(a_Row.at(0).met_ToText());
    return a_Messages;
}

std::vector<RenameLogEntry> FileLogsRepository::met_GetRenamesSince(
    long long i_FileMetadataId, const std::optional<NaiveDateTime>& d_Since) const {
    // Without a starting time the answer is an empty list, not the whole history.
    if (!d_Since) return {};
    auto u_Conn = met_GetReadConn();
    return toRenameEntries(u_Conn->met_Query(
        QStringLiteral("SELECT i_Id, i_FileMetadataId, s_Message, d_Timestamp FROM tbl_FileLogs WHERE "
                       "i_FileMetadataId = ? AND s_Action = 'Renamed' AND d_Timestamp >= ? "
                       "ORDER BY d_Timestamp DESC, i_Id DESC"),
        {i_FileMetadataId, fun_FormatStored(*d_Since)}));
}

std::optional<FileLog> FileLogsRepository::met_GetNewestPlaceRow(long long i_FileMetadataId) const {
    auto u_Conn = met_GetReadConn();
    const auto a_Rows = u_Conn->met_Query(
        QStringLiteral(
            "SELECT i_Id, d_Timestamp, s_Action, s_Message FROM tbl_FileLogs WHERE i_FileMetadataId = ? "
            "AND (s_Action = 'Synchronized' OR (s_Action = 'Restored' AND "
            "(s_Message IS NULL OR s_Message <> 'Updated from server'))) ORDER BY i_Id DESC LIMIT 1"),
        {i_FileMetadataId});
    if (a_Rows.empty()) return std::nullopt;
    const auto& a_Row = a_Rows.front();
    return FileLog(a_Row.at(0).met_ToInt(), i_FileMetadataId, a_Row.at(1).met_ToText(),
                   a_Row.at(2).met_ToText(), a_Row.at(3).met_ToText(), std::nullopt);
}

std::optional<long long> FileLogsRepository::met_GetLatestRowId(long long i_FileMetadataId,
                                                                const QString& s_Action,
                                                                const QStringList& a_Messages) const {
    if (a_Messages.isEmpty()) return std::nullopt;
    DbParams a_Params{i_FileMetadataId, s_Action};
    QStringList a_Marks;
    for (const QString& s_Message : a_Messages) {
        a_Params.push_back(s_Message);
        a_Marks << QStringLiteral("?");
    }
    auto u_Conn = met_GetReadConn();
    const auto a_Rows = u_Conn->met_Query(
        QStringLiteral("SELECT MAX(i_Id) FROM tbl_FileLogs WHERE i_FileMetadataId = ? AND s_Action = ? AND "
                       "s_Message IN (%1)")
            .arg(a_Marks.join(QStringLiteral(", "))),
        a_Params);
    if (a_Rows.empty()) return std::nullopt;
    return a_Rows.front().at(0).met_ToInt();
}

std::vector<RenameLogEntry> FileLogsRepository::met_GetRenamesAfter(long long i_FileMetadataId,
                                                                    long long i_AfterId) const {
    auto u_Conn = met_GetReadConn();
    return toRenameEntries(u_Conn->met_Query(
        QStringLiteral("SELECT i_Id, i_FileMetadataId, s_Message, d_Timestamp FROM tbl_FileLogs WHERE "
                       "i_FileMetadataId = ? AND s_Action = 'Renamed' AND i_Id > ? ORDER BY i_Id"),
        {i_FileMetadataId, i_AfterId}));
}

// The LEFT JOIN keeps entries whose metadata record is gone. SQLite reads a negative limit as no
// limit, and 0 returns nothing.
std::vector<FileLog> FileLogsRepository::met_GetSyncLogEntries(int i_Limit) const {
    auto u_Conn = met_GetReadConn();
    const auto a_Rows = u_Conn->met_Query(
        QStringLiteral("SELECT l.i_Id, l.i_FileMetadataId, l.d_Timestamp, l.s_Action, l.s_Message, m.s_Name "
                       "FROM tbl_FileLogs l LEFT JOIN tbl_FileMetadata m ON m.i_Id = l.i_FileMetadataId "
                       "WHERE l.s_Action IN ('Synchronized', 'Restored', 'SyncError') "
                       "ORDER BY l.d_Timestamp DESC, l.i_Id DESC LIMIT ?"),
        {i_Limit});
    std::vector<FileLog> a_Logs;
    a_Logs.reserve(a_Rows.size());
    for (const auto& a_Row : a_Rows) {
        const auto i_FileId = a_Row.at(1).met_ToInt();
        auto s_Name = a_Row.at(5).met_ToText();
        // Stands in for the name of a file that has no metadata record: id 12 gives "File #12", a
        // row without an id "File #None".
        if (!s_Name)
            s_Name = QStringLiteral("File #%1")
                         .arg(i_FileId ? QString::number(*i_FileId) : QStringLiteral("None"));
        const auto s_Action = a_Row.at(3).met_ToText();
        a_Logs.emplace_back(a_Row.at(0).met_ToInt(), i_FileId, a_Row.at(2).met_ToText(), s_Action,
                            a_Row.at(4).met_ToText(), s_Name,
                            s_Action && *s_Action == QLatin1String("SyncError"));
    }
    return a_Logs;
}
