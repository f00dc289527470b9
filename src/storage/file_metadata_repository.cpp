/*
 * Stores and finds the records of tbl_FileMetadata. Reads build their SQL with selectWhere or
 * select bare ids, run on a connection from met_GetReadConn, and mostly pass through met_QueryOne
 * or met_QueryAll, which turn rows into FileMetadata. Inserts go through met_InsertRow, updates
 * and deletes through met_Write. Both commit only when the connection is their own, so on a shared
 * one the change stays open until the caller commits. Deleting normally means setting b_Deleted,
 * and lookups that do not test that flag also return such records.
 */
#include "storage/file_metadata_repository.h"

#include <QList>

#include "utils/date_time.h"

namespace {

// The order fixes the position of each value in the rows given to FileMetadata::met_FromRow and
// returned raw by met_GetByNameAndPath. Moving or inserting a column here shifts those positions,
// so the readers must change with it.
const QString C_s_Columns = QStringLiteral(
    "i_Id, s_Name, s_Hash, s_Type, s_RelativePath, i_SizeBytes, d_LastModified, b_Deleted, "
    "d_PauseExpiration, b_ChangedDuringPause, i_ServerFileId");

// s_Where is pasted in as SQL and may carry ORDER BY and LIMIT after the condition. Values belong
// in ? placeholders, not in this text. The two-argument arg() fills both places in one pass, so a
// %1 inside s_Where would be left alone.
QString selectWhere(const QString& s_Where) {
    return QStringLiteral("SELECT %1 FROM tbl_FileMetadata WHERE %2").arg(C_s_Columns, s_Where);
}

}  // namespace

// Uses the first row and ignores the rest, so a condition that can match several records needs an
// ORDER BY and LIMIT 1 to make the choice definite.
std::optional<FileMetadata> FileMetadataRepository::met_QueryOne(const QString& s_Sql,
                                                                 const DbParams& a_Params) const {
    auto u_Conn = met_GetReadConn();
    const auto a_Rows = u_Conn->met_Query(s_Sql, a_Params);
    if (a_Rows.empty()) return std::nullopt;
    return FileMetadata::met_FromRow(a_Rows.front());
}

std::vector<FileMetadata> FileMetadataRepository::met_QueryAll(const QString& s_Sql,
                                                               const DbParams& a_Params) const {
    auto u_Conn = met_GetReadConn();
    std::vector<FileMetadata> a_Files;
    for (const auto& a_Row : u_Conn->met_Query(s_Sql, a_Params))
        a_Files.push_back(FileMetadata::met_FromRow(a_Row));
    return a_Files;
}

// Returns the raw row in the order of C_s_Columns, not a FileMetadata. Records marked deleted are
// found too.
std::optional<FileMetadataRow> FileMetadataRepository::met_GetByNameAndPath(
    const QString& s_Name, const std::optional<QString>& s_RelativePath) const {
    auto u_Conn = met_GetReadConn();
    // "= NULL" matches nothing, so a none folder finds no record, as intended.
    const auto a_Rows = u_Conn->met_Query(selectWhere(QStringLiteral("s_Name = ? AND s_RelativePath = ?")),
                                          {s_Name, s_RelativePath});
    if (a_Rows.empty()) return std::nullopt;
    return a_Rows.front();
}

std::optional<FileMetadata> FileMetadataRepository::met_GetById(long long i_Id) const {
    return met_QueryOne(selectWhere(QStringLiteral("i_Id = ?")), {i_Id});
}

std::vector<FileMetadata> FileMetadataRepository::met_GetAllActiveFiles() const {
    return met_QueryAll(selectWhere(QStringLiteral("b_Deleted = 0")), {});
}

std::vector<long long> FileMetadataRepository::met_GetIdsByRelativePathOrSubfolder(
    const QString& s_RelativePath) const {
    auto u_Conn = met_GetReadConn();
    std::vector<DbRow> a_Rows;
    // An empty folder stands for the root, so the ids of all active records are returned, whatever
    // their folder.
    if (s_RelativePath.isEmpty()) {
        a_Rows = u_Conn->met_Query(QStringLiteral("SELECT i_Id FROM tbl_FileMetadata WHERE b_Deleted = 0"));
    } else {
        // Exact equality or the exact prefix "folder/": LIKE would ignore case and treat _ and % as
        // wildcards.
        const QString s_Prefix = s_RelativePath + QLatin1Char('/');
        // SQLite's substr counts characters, while QString::size() counts UTF-16 units, in which a
        // character outside the basic plane takes two. The length is therefore taken from the
        // UCS-4 form; one too large would keep the prefix from ever matching. For "docs" the
        // prefix is "docs/" with length 5: "docs/a" matches, while "docs2" does not.
        const long long i_PrefixLen = static_cast<long long>(s_Prefix.toUcs4().size());
        a_Rows = u_Conn->met_Query(QStringLiteral("SELECT i_Id FROM tbl_FileMetadata WHERE b_Deleted = 0 AND "
                                                  "(s_RelativePath = ? OR substr(s_RelativePath, 1, ?) = ?)"),
                                   {s_RelativePath, i_PrefixLen, s_Prefix});
    }
    std::vector<long long> a_Ids;
    for (const auto& a_Row : a_Rows) a_Ids.push_back(a_Row.at(0).met_ToInt().value_or(0));
    return a_Ids;
}

// When several active records share the hash, the one with the lowest id wins.
std::optional<FileMetadata> FileMetadataRepository::met_GetActiveByHash(const QString& s_Hash,
                                                                        bool b_ExcludeLinked) const {
    QString s_Where = QStringLiteral("b_Deleted = 0 AND s_Hash = ?");
    // Both NULL and 0 count as not linked. The condition has to be added before the ORDER BY is
    // appended below.
    if (b_ExcludeLinked) s_Where += QStringLiteral(" AND (i_ServerFileId IS NULL OR i_ServerFileId = 0)");
    return met_QueryOne(selectWhere(s_Where + QStringLiteral(" ORDER BY i_Id ASC LIMIT 1")), {s_Hash});
}

// A pause that ends exactly now counts as expired. The comparison is on text, so
// met_SetPauseExpiration must be given the format of fun_NowLocalText. Deleted records are not
// filtered out.
std::vector<FileMetadata> FileMetadataRepository::met_GetFilesWithExpiredPause() const {
    return met_QueryAll(
        selectWhere(QStringLiteral("d_PauseExpiration IS NOT NULL AND d_PauseExpiration <= ?")),
        {fun_NowLocalText()});
}

// Runs up to three searches among deleted records of that name, from strict to loose, and returns
// the first hit, the highest id within each search. With deleted records 4 (10 bytes) and 7 (20
// bytes), both modified after the bound, a call giving 10 bytes and a modification time returns 4,
// and a call without a size returns 7.
std::optional<long long> FileMetadataRepository::met_FindRecentlyDeleted(
    const QString& s_Name, std::optional<long long> i_SizeBytes, const std::optional<QString>& s_LastModified,
    int i_SecondsWindow) const {
    const QString s_Bound = fun_LocalBoundText(i_SecondsWindow);
    auto u_Conn = met_GetReadConn();
    // s_Extra lands right after the name condition, so a_Params must start with the name, followed
    // by the values for s_Extra in order.
    auto firstId = [&](const QString& s_Extra, const DbParams& a_Params) -> std::optional<long long> {
        const auto a_Rows = u_Conn->met_Query(
            QStringLiteral("SELECT i_Id FROM tbl_FileMetadata WHERE b_Deleted = 1 AND s_Name = ?%1 "
                           "ORDER BY i_Id DESC LIMIT 1")
                .arg(s_Extra),
            a_Params);
        if (a_Rows.empty()) return std::nullopt;
        return a_Rows.front().at(0).met_ToInt();
    };
    if (i_SizeBytes && s_LastModified && !s_LastModified->isEmpty()) {
        if (auto i_Id = firstId(QStringLiteral(" AND i_SizeBytes = ? AND d_LastModified >= ?"),
                                {s_Name, *i_SizeBytes, s_Bound}))
            return i_Id;
    }
    if (auto i_Id = firstId(QStringLiteral(" AND d_LastModified >= ?"), {s_Name, s_Bound})) return i_Id;
    // The last search has no time bound, so i_SecondsWindow sets a preference and not a limit.
    return firstId(QString(), {s_Name});
}

// Should several records carry the same server id, the lowest i_Id is returned, deleted or not.
std::optional<FileMetadata> FileMetadataRepository::met_GetByServerFileId(
    std::optional<long long> i_ServerFileId) const {
    if (!i_ServerFileId) return std::nullopt;
    return met_QueryOne(selectWhere(QStringLiteral("i_ServerFileId = ? ORDER BY i_Id ASC LIMIT 1")),
                        {*i_ServerFileId});
}

// a_Values must hold eight values in placeholder order: seven from s_Name to b_Deleted, then
// i_ServerFileId. A new record starts with no pause and an unset change flag, which are written as
// constants.
long long FileMetadataRepository::met_InsertRow(const DbParams& a_Values) const {
    auto u_Conn = met_GetConn();
    try {
        u_Conn->met_Execute(
            QStringLiteral("INSERT INTO tbl_FileMetadata (s_Name, s_Hash, s_Type, s_RelativePath, "
                           "i_SizeBytes, d_LastModified, b_Deleted, d_PauseExpiration, "
                           "b_ChangedDuringPause, i_ServerFileId) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, 0, ?)"),
            a_Values);
    } catch (const DatabaseError& e) {
        // On a shared connection a rollback would also throw away the caller's earlier changes, so
        // that decision is left to the caller, who gets the exception either way.
        if (e.met_IsIntegrity() && u_Conn.met_IsOwn()) u_Conn->met_Rollback();
        throw;
    }
    // The last insert id belongs to the connection, so it is read before anything else can insert
    // on it.
    const long long i_NewId = u_Conn->met_LastInsertId();
    met_CommitIfOwn(u_Conn);
    return i_NewId;
}

long long FileMetadataRepository::met_Insert(const QString& s_Name, const std::optional<QString>& s_Hash,
                                             const std::optional<QString>& s_Type,
                                             const std::optional<QString>& s_RelativePath,
                                             std::optional<long long> i_SizeBytes,
                                             const std::optional<QString>& s_LastModified,
                                             long long b_Deleted) const {
    // The closing nullptr fills the i_ServerFileId placeholder, so the record starts without a
    // server id.
    return met_InsertRow(
        {s_Name, s_Hash, s_Type, s_RelativePath, i_SizeBytes, s_LastModified, b_Deleted, nullptr});
}

long long FileMetadataRepository::met_InsertWithServerFileId(
    const QString& s_Name, const std::optional<QString>& s_Hash, const std::optional<QString>& s_Type,
    const std::optional<QString>& s_RelativePath, std::optional<long long> i_SizeBytes,
    const std::optional<QString>& s_LastModified, long long b_Deleted,
    std::optional<long long> i_ServerFileId) const {
    return met_InsertRow(
        {s_Name, s_Hash, s_Type, s_RelativePath, i_SizeBytes, s_LastModified, b_Deleted, i_ServerFileId});
}

// An id that matches no record is not an error: the statement changes nothing and the caller is
// not told. The parameters follow the placeholders, so the id for the WHERE clause comes last.
void FileMetadataRepository::met_Write(const QString& s_Sql, const DbParams& a_Params) const {
    auto u_Conn = met_GetConn();
    u_Conn->met_Execute(s_Sql, a_Params);
    met_CommitIfOwn(u_Conn);
}

// Leaves name, folder, pause and server id as they are. A none argument writes NULL and does not
// mean "keep the old value", so callers must pass the full set. Passing 0 for b_Deleted makes a
// deleted record active again.
void FileMetadataRepository::met_Update(long long i_Id, const std::optional<QString>& s_Hash,
                                        const std::optional<QString>& s_Type,
                                        std::optional<long long> i_SizeBytes,
                                        const std::optional<QString>& s_LastModified,
                                        long long b_Deleted) const {
    met_Write(QStringLiteral("UPDATE tbl_FileMetadata SET s_Hash = ?, s_Type = ?, i_SizeBytes = ?, "
                             "d_LastModified = ?, b_Deleted = ? WHERE i_Id = ?"),
              {s_Hash, s_Type, i_SizeBytes, s_LastModified, b_Deleted, i_Id});
}

// Does the work of met_Update and also sets name and folder under the same id, so a renamed or
// moved file keeps its record, server id and pause state.
void FileMetadataRepository::met_UpdateNameAndMetadata(long long i_Id, const QString& s_Name,
                                                       const std::optional<QString>& s_RelativePath,
                                                       const std::optional<QString>& s_Hash,
                                                       const std::optional<QString>& s_Type,
                                                       std::optional<long long> i_SizeBytes,
                                                       const std::optional<QString>& s_LastModified,
                                                       long long b_Deleted) const {
    met_Write(
        QStringLiteral("UPDATE tbl_FileMetadata SET s_Name = ?, s_RelativePath = ?, s_Hash = ?, s_Type = ?, "
                       "i_SizeBytes = ?, d_LastModified = ?, b_Deleted = ? WHERE i_Id = ?"),
        {s_Name, s_RelativePath, s_Hash, s_Type, i_SizeBytes, s_LastModified, b_Deleted, i_Id});
}

// The row stays in the table, which is what lets met_FindRecentlyDeleted find it later.
void FileMetadataRepository::met_SetDeleted(long long i_Id) const {
    met_Write(QStringLiteral("UPDATE tbl_FileMetadata SET b_Deleted = 1 WHERE i_Id = ?"), {i_Id});
}

// None clears the pause, which also takes the record out of met_GetFilesWithExpiredPause.
void FileMetadataRepository::met_SetPauseExpiration(long long i_Id,
                                                    const std::optional<QString>& s_DatetimeStr) const {
    met_Write(QStringLiteral("UPDATE tbl_FileMetadata SET d_PauseExpiration = ? WHERE i_Id = ?"),
              {s_DatetimeStr, i_Id});
}

void FileMetadataRepository::met_SetChangedDuringPause(long long i_Id,
                                                       std::optional<long long> i_Flag) const {
    // Stores just 0 or 1: none and 0 give 0, while 5 or -1 gives 1.
    const long long b_Flag = (i_Flag && *i_Flag != 0) ? 1 : 0;
    met_Write(QStringLiteral("UPDATE tbl_FileMetadata SET b_ChangedDuringPause = ? WHERE i_Id = ?"),
              {b_Flag, i_Id});
}

// None removes the link, after which met_GetActiveByHash treats the record as unlinked again.
void FileMetadataRepository::met_SetServerFileId(long long i_Id,
                                                 std::optional<long long> i_ServerFileId) const {
    met_Write(QStringLiteral("UPDATE tbl_FileMetadata SET i_ServerFileId = ? WHERE i_Id = ?"),
              {i_ServerFileId, i_Id});
}

// Removes the row itself, unlike met_SetDeleted, so no later lookup here can find it.
void FileMetadataRepository::met_Delete(long long i_Id) const {
    met_Write(QStringLiteral("DELETE FROM tbl_FileMetadata WHERE i_Id = ?"), {i_Id});
}
