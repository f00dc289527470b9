/*
 * Reads and writes single columns of the settings row. The getters share met_ReadColumn and a read
 * connection, while the writers take their connection from met_GetConn and finish with a commit
 * step. The folder path and sync timestamp are written to the row with id 1; username and device
 * id go to the first row found. An UPDATE that matches no row is no error in SQL, so the first two
 * need that row to exist beforehand.
 */
#include "storage/settings_repository.h"

#include "utils/console.h"

// A bound parameter can stand for a value but not for a column name, so the name is formatted into
// the statement.
std::optional<QString> SettingsRepository::met_ReadColumn(const char* s_Column) const {
    auto u_Conn = met_GetReadConn();
    // Column names are fixed by this class, never taken from outside.
    const auto a_Rows =
        u_Conn->met_Query(QStringLiteral("SELECT %1 FROM tbl_Settings LIMIT 1").arg(QLatin1String(s_Column)));
    if (a_Rows.empty()) return std::nullopt;
    auto s_Value = a_Rows.front().at(0).met_ToText();
    // Only truly empty text becomes none; text made of spaces is returned as stored.
    if (!s_Value || s_Value->isEmpty()) return std::nullopt;
    return s_Value;
}

// Trailing slashes go, so that a path can be appended with one slash: "host/app//" becomes
// "host/app". Text of slashes alone ends as an empty string, not as none.
std::optional<QString> SettingsRepository::met_GetHostingUrl() const {
    auto s_Url = met_ReadColumn("s_HostingUrl");
    if (!s_Url) return s_Url;
    while (s_Url->endsWith(QLatin1Char('/'))) s_Url->chop(1);
    return s_Url;
}

std::optional<QString> SettingsRepository::met_GetFolderPath() const {
    return met_ReadColumn("s_FolderPath");
}

void SettingsRepository::met_UpdateFolderPath(const QString& s_FolderPath) const {
    auto u_Conn = met_GetConn();  // a failure to open is reported by the caller alone
    try {
        u_Conn->met_Execute(QStringLiteral("UPDATE tbl_Settings SET s_FolderPath = ? WHERE i_Id = 1"),
                            {s_FolderPath});
        u_Conn->met_Commit();
    } catch (const std::exception& e) {
        fun_Print(QStringLiteral("Error updating folder path: %1").arg(QString::fromUtf8(e.what())));
        // Printing does not settle the failure: the caller must still learn that the path was not
        // confirmed as saved.
        throw;
    }
}

std::optional<QString> SettingsRepository::met_GetUsername() const {
    return met_ReadColumn("s_Username");
}

// Creates the row when the table is empty, so this also works before any settings exist.
void SettingsRepository::met_StoreUsername(const QString& s_Username) const {
    auto u_Conn = met_GetConn();
    const auto a_Rows = u_Conn->met_Query(QStringLiteral("SELECT i_Id FROM tbl_Settings LIMIT 1"));
    if (a_Rows.empty()) {
        u_Conn->met_Execute(QStringLiteral("INSERT INTO tbl_Settings (s_Username) VALUES (?)"), {s_Username});
    } else {
        u_Conn->met_Execute(QStringLiteral("UPDATE tbl_Settings SET s_Username = ? WHERE i_Id = ?"),
                            {s_Username, a_Rows.front().at(0)});
    }
    u_Conn->met_Commit();
}

std::optional<QString> SettingsRepository::met_GetDeviceId() const {
    return met_ReadColumn("s_DeviceId");
}

// Fills in the device id only while none is stored. With "abc" stored, a call with "xyz" leaves
// "abc" and still returns true; false means there is no settings row.
bool SettingsRepository::met_SetDeviceId(const QString& s_DeviceId) const {
    auto u_Conn = met_GetConn();
    const auto a_Rows =
        u_Conn->met_Query(QStringLiteral("SELECT i_Id, s_DeviceId FROM tbl_Settings LIMIT 1"));
    if (a_Rows.empty()) return false;
    const auto s_Stored = a_Rows.front().at(1).met_ToText();
    // Spaces alone count as unset here, although met_GetDeviceId would return them.
    if (!s_Stored || s_Stored->trimmed().isEmpty()) {
        u_Conn->met_Execute(QStringLiteral("UPDATE tbl_Settings SET s_DeviceId = ? WHERE i_Id = ?"),
                            {s_DeviceId, a_Rows.front().at(0)});
        u_Conn->met_Commit();
    }
    return true;
}

std::optional<QString> SettingsRepository::met_GetLastSyncTimestamp() const {
    return met_ReadColumn("d_LastRemoteSyncTimestamp");
}

void SettingsRepository::met_SetLastSyncTimestamp(const QString& s_Timestamp) const {
    auto u_Conn = met_GetConn();
    u_Conn->met_Execute(
        QStringLiteral("UPDATE tbl_Settings SET d_LastRemoteSyncTimestamp = ? WHERE i_Id = 1"),
        {s_Timestamp});
    met_CommitIfOwn(u_Conn);
}
